// bancada --dados FOLDER
// quiral's HTTP surface as the program wires it (the panel's routes, the
// "/tela" relay to 127.0.0.1:9100, "/estado", the page, the upload into the
// data folder, the agent client on 127.0.0.1:8100), on 127.0.0.1:47821, with
// the status set from outside instead of by the session loop: POST
// 127.0.0.1:47822/fixar {"fase", "detalhe", "udid", "pronto"}; GET
// 127.0.0.1:47822/refazer tells and clears the re-prepare request.
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "estado.hpp"
#include "inicio.hpp"
#include "os/sistema.hpp"
#include "rotas.hpp"
#include "wda/wda.hpp"

int main(int argc, char** argv) {
  std::string dados;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--dados") dados = argv[++i];
  if (dados.empty()) {
    std::fprintf(stderr, "uso: bancada --dados PASTA\n");
    return 2;
  }
  quiral::Config cfg = quiral::configPadrao();
  auto agente = wda::Novo(quiral::kBaseAgente);
  quiral::Estado estado(dados, "");
  quiral::Rotas rotas(*agente, cfg, estado, dados);

  auto [fdPainel, e1] = os::escutarTCP(quiral::kEscuta, quiral::kPorta);
  auto [fdControle, e2] = os::escutarTCP(quiral::kEscuta, quiral::kPorta + 1);
  if (e1 || e2) {
    std::fprintf(stderr, "bancada: %s\n", (e1 ? e1 : e2).mensagem().c_str());
    return 1;
  }
  bool pronto = false;
  http::Servidor controle(fdControle, [&](http::Requisicao& req, http::Resposta& resp) {
    if (req.caminho == "/refazer") {
      resp.escrever(200, estado.tomarRefazer() ? "true" : "false");
      return;
    }
    auto [corpo, e] = req.lerTudo(1 << 20);
    auto j = nlohmann::json::parse(corpo, nullptr, false);
    if (req.caminho != "/fixar" || e || !j.is_object()) {
      resp.erro(400, "pedido inválido");
      return;
    }
    bool agora = j.value("pronto", false);
    // As the session loop does once the agent answers: the stream settings.
    if (agora && !pronto) {
      if (auto ea = agente->AjustarImagem(cfg.FPS, cfg.Escala, cfg.Qualidade)) {
        resp.erro(502, ea.mensagem());
        return;
      }
    }
    pronto = agora;
    estado.fixar(j.value("fase", ""), j.value("detalhe", ""), j.value("udid", ""), agora);
    resp.escrever(204, "");
  });
  std::thread tControle([&] { controle.servir(); });
  http::Servidor servidor(fdPainel, rotas.manipulador());
  os::Erro e = servidor.servir();
  std::fprintf(stderr, "bancada: %s\n", e.mensagem().c_str());
  controle.parar();
  tControle.join();
  return 1;
}
