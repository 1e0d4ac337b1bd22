/*
 * Chooses a handset, takes its preparation as far as it goes, and names and steadies the key of
 * its connection. Preparar stops at the first step that fails and returns the phase reached with
 * the error; a new call checks everything from the start. Only ChaveEstavel keeps state between
 * calls: the settled key and one candidate.
 */
#include "orquestrador/orquestrador.hpp"

namespace orquestrador {

const os::Erro ErrDevModeDesligado = os::Erro::novo("Modo de Desenvolvedor desligado");
const os::Erro ErrAppAusente = os::Erro::novo("app Brasca Quiral não instalado no Quillo");

std::string EscolherAparelho(const std::vector<std::string>& ids, const std::string& preferido) {
  if (!preferido.empty()) {
    for (auto& id : ids)
      if (id == preferido) return id;
  }
  return ids.empty() ? std::string() : ids.front();
}

std::pair<Fase, os::Erro> Preparar(const os::Contexto& ctx, const Passos& passos, const std::string& pacote,
                                   bool reinstalar) {
  auto [ligado, e1] = passos.DevModeLigado(ctx);
  if (e1) return {"conexao", e1};
  if (!ligado) {
    // The result is dropped, since the phase and the error are the same either way.
    passos.RevelarDevMode(ctx);
    return {"devmode", ErrDevModeDesligado};
  }
  auto [montada, e2] = passos.ImagemMontada(ctx);
  if (e2) return {"imagem", e2};
  if (!montada) {
    if (auto e = passos.MontarImagem(ctx)) return {"imagem", e};
  }
  auto [instalado, e3] = passos.AppInstalado(ctx);
  if (e3) return {"sem_app", e3};
  // Without a package, reinstalar changes nothing: an installed app is left alone and an absent
  // one ends in ErrAppAusente.
  if (!instalado || (reinstalar && !pacote.empty())) {
    if (pacote.empty()) return {"sem_app", ErrAppAusente};
    if (auto e = passos.InstalarApp(ctx, pacote)) return {"sem_app", os::Erro::embrulhar("instalar o app: ", e)};
  }
  return {"pronto", {}};
}

std::string ChaveSessao(const std::string& udid, const std::vector<vimbo::Tunel>& tuneis) {
  // The first tunnel with this id wins.
  for (auto& t : tuneis) {
    if (t.Udid == udid) {
      return udid + "|" + t.Endereco + "|" + std::to_string(t.PortaRSD) + "|" + std::to_string(t.PortaUserspace);
    }
  }
  return udid + "|usb";
}

// With A settled, B and B again switch to B, while B, A, B stays at A because the A clears the
// candidate. A failed read changes neither field, so it does not break a pair.
std::string ChaveEstavel::Observar(const std::string& chave, bool lido) {
  if (!lido) return estavel.empty() ? chave : estavel;
  if (estavel.empty()) {
    estavel = chave;
  } else if (chave == estavel) {
    candidata.clear();
  } else if (chave == candidata) {
    estavel = chave;
    candidata.clear();
  } else {
    candidata = chave;
  }
  return estavel;
}

void ChaveEstavel::Zerar() {
  estavel.clear();
  candidata.clear();
}

}  // namespace orquestrador
