/*
 * Wires the panel to the agent client and gives it two callbacks, one for requests it passes on
 * and one for uploads. Both capture this, so a Rotas must stay in place while the server uses it.
 */
#include "rotas.hpp"

#include "ipa.hpp"
#include "web/web.hpp"

namespace quiral {

Rotas::Rotas(wda::Cliente& agente, const Config& cfg, Estado& estado, std::string dados, std::string origemTela)
    : tela_(std::move(origemTela)), telefone_(agente), estado_(estado), dados_(std::move(dados)) {
  painel_ = painel::Novo(
      telefone_, cfg.WhatsApp, [this](http::Requisicao& q, http::Resposta& r) { rotear(q, r); },
      [this](painel::Leitor& pacote) { return guardarIPA(dados_, estado_, pacote); });
}

void Rotas::rotear(http::Requisicao& req, http::Resposta& resp) {
  if (req.caminho == "/tela") return tela_.servir(req, resp);
  if (req.caminho == "/estado") return estado_.servirEstado(req, resp);
  web::servir(req, resp);
}

}  // namespace quiral
