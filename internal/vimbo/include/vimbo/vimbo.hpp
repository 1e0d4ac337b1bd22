#pragma once
// Driver of the outside device tool: runs it with a time limit, turns its
// status and output into results and errors, reads the tunnel agent's list
// and offers the handset operations the preparation needs.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/contexto.hpp"
#include "os/erro.hpp"
#include "os/processo.hpp"

namespace vimbo {

// Output kept of one run: its last 1 MiB.
inline constexpr size_t LimiteSaida = 1u << 20;

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs the tool with these arguments; the output is given back also when
  // the run failed.
  virtual std::pair<std::string, os::Erro> Rodar(const os::Contexto& ctx,
                                                 const std::vector<std::string>& args) const = 0;
};

class ExecutorReal : public Executor {
 public:
  std::string Avelo;                                   // path of the tool
  std::string Dir;                                     // working folder
  std::function<void(os::Comando&)> Preparar;          // before the start
  std::function<void(const os::Processo&)> Depois;     // right after the start
  os::Duracao Limite = os::Duracao::zero();            // zero = 120 s

  ExecutorReal() = default;
  ExecutorReal(std::string avelo, std::string dir, std::function<void(os::Comando&)> preparar,
               std::function<void(const os::Processo&)> depois, os::Duracao limite)
      : Avelo(std::move(avelo)),
        Dir(std::move(dir)),
        Preparar(std::move(preparar)),
        Depois(std::move(depois)),
        Limite(limite) {}

  std::pair<std::string, os::Erro> Rodar(const os::Contexto& ctx,
                                         const std::vector<std::string>& args) const override;
};

// The last non-blank line of a run's output, at most 300 bytes, never cut
// inside a UTF-8 character.
std::string ultimaLinha(std::string_view texto);

// Handset ids of "list".
std::pair<std::vector<std::string>, os::Erro> Listar(const os::Contexto& ctx, const Executor& ex);

struct Tunel {
  std::string Udid;         // "udid"
  std::string Endereco;     // "address"
  int64_t PortaRSD = 0;     // "rsdPort"
  int64_t PortaUserspace = 0;  // "userspaceTunPort"

  bool operator==(const Tunel&) const = default;
};

// GET base + "/tunnels" within 3 s. The flag says whether the list was read
// at all.
std::pair<std::vector<Tunel>, bool> lerTuneis(const std::string& base);
// The tunnel reader the session loop calls: lerTuneis, unless a test put its
// own in place.
extern std::function<std::pair<std::vector<Tunel>, bool>(const std::string& base)> Tuneis;

std::vector<std::string> ParseLista(std::string_view texto);
std::vector<Tunel> ParseTuneis(std::string_view bytes);
bool ParseDevMode(std::string_view texto);
bool ImagemMontadaSaida(std::string_view texto);
bool AppNaLista(std::string_view texto, std::string_view bundleId);

// One handset, reached through the tool.
struct Aparelho {
  const Executor* Ex = nullptr;
  std::string Udid;
  std::string Imagens;  // folder for developer disk images
  std::string Runner;   // bundle id of the runner app

  std::pair<bool, os::Erro> DevModeLigado(const os::Contexto& ctx) const;
  os::Erro RevelarDevMode(const os::Contexto& ctx) const;
  std::pair<bool, os::Erro> ImagemMontada(const os::Contexto& ctx) const;
  os::Erro MontarImagem(const os::Contexto& ctx) const;
  std::pair<bool, os::Erro> AppInstalado(const os::Contexto& ctx) const;
  os::Erro InstalarApp(const os::Contexto& ctx, const std::string& pacote) const;

 private:
  // Adds "--udid=" + Udid as the last argument.
  std::pair<std::string, os::Erro> rodar(const os::Contexto& ctx, std::vector<std::string> args) const;
};

}  // namespace vimbo
