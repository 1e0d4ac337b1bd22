#pragma once
// The session loop's decisions that touch neither processes nor timing:
// which handset, how far its preparation got, and the keys that name a
// session's connection.
#include <string>
#include <utility>
#include <vector>

#include "os/contexto.hpp"
#include "os/erro.hpp"
#include "vimbo/vimbo.hpp"

namespace orquestrador {

using Fase = std::string;

extern const os::Erro ErrDevModeDesligado;  // "Modo de Desenvolvedor desligado"
extern const os::Erro ErrAppAusente;        // "app Brasca Quiral não instalado no Quillo"

// The six handset operations of the preparation.
class Passos {
 public:
  virtual ~Passos() = default;
  virtual std::pair<bool, os::Erro> DevModeLigado(const os::Contexto& ctx) const = 0;
  virtual os::Erro RevelarDevMode(const os::Contexto& ctx) const = 0;
  virtual std::pair<bool, os::Erro> ImagemMontada(const os::Contexto& ctx) const = 0;
  virtual os::Erro MontarImagem(const os::Contexto& ctx) const = 0;
  virtual std::pair<bool, os::Erro> AppInstalado(const os::Contexto& ctx) const = 0;
  virtual os::Erro InstalarApp(const os::Contexto& ctx, const std::string& pacote) const = 0;
};

// Any value with those six operations (vimbo::Aparelho) as Passos.
template <class T>
class PassosDe : public Passos {
 public:
  explicit PassosDe(const T& t) : t_(t) {}
  std::pair<bool, os::Erro> DevModeLigado(const os::Contexto& c) const override { return t_.DevModeLigado(c); }
  os::Erro RevelarDevMode(const os::Contexto& c) const override { return t_.RevelarDevMode(c); }
  std::pair<bool, os::Erro> ImagemMontada(const os::Contexto& c) const override { return t_.ImagemMontada(c); }
  os::Erro MontarImagem(const os::Contexto& c) const override { return t_.MontarImagem(c); }
  std::pair<bool, os::Erro> AppInstalado(const os::Contexto& c) const override { return t_.AppInstalado(c); }
  os::Erro InstalarApp(const os::Contexto& c, const std::string& p) const override { return t_.InstalarApp(c, p); }

 private:
  const T& t_;
};

// The preferred id when listed, else the first, else "".
std::string EscolherAparelho(const std::vector<std::string>& ids, const std::string& preferido);

// Moves the handset on as far as it goes. With reinstalar, a package that
// just arrived is installed even when an app of the runner's id is already
// there (the new package replaces it).
std::pair<Fase, os::Erro> Preparar(const os::Contexto& ctx, const Passos& passos, const std::string& pacote,
                                   bool reinstalar = false);

// "id|address|rsd|userspace" for the handset's tunnel, else "id|usb".
std::string ChaveSessao(const std::string& udid, const std::vector<vimbo::Tunel>& tuneis);

// A key replaces the stable one only after two reads in a row agree.
class ChaveEstavel {
 public:
  std::string Observar(const std::string& chave, bool lido);
  void Zerar();

 private:
  std::string estavel;
  std::string candidata;
};

}  // namespace orquestrador
