#pragma once
#include <memory>
#include <string>

#include "config.hpp"
#include "estado.hpp"
#include "http/http.hpp"
#include "inicio.hpp"
#include "painel/painel.hpp"
#include "painel/tela.hpp"
#include "wda/wda.hpp"

namespace quiral {

// The local HTTP surface: the panel's control routes in front of the router
// ("/tela" the screen relay, "/estado" the status, anything else the page).
class Rotas {
 public:
  Rotas(wda::Cliente& agente, const Config& cfg, Estado& estado, std::string dados,
        std::string origemTela = kOrigemTela);
  http::Manipulador manipulador() { return painel_->manipulador(); }
  painel::Painel& painel() { return *painel_; }

 private:
  void rotear(http::Requisicao& req, http::Resposta& resp);

  painel::Tela tela_;
  painel::TelefoneDe<wda::Cliente> telefone_;
  Estado& estado_;
  std::string dados_;
  std::unique_ptr<painel::Painel> painel_;
};

}  // namespace quiral
