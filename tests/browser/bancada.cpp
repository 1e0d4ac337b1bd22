// bancada --dados FOLDER [--agente PORT] [--tela PORT]
// quiral's HTTP surface as the program wires it (the panel's routes, the
// "/tela" relay to the agent's screen stream, "/estado", the page, the upload
// into the data folder, the agent client), with the status set from outside
// instead of by the session loop. The agent is looked for on 127.0.0.1:PORT
// (8100 and 9100 as in the program when not given). The panel and the
// control listen on 127.0.0.1 on ports the system picks, told once both
// listen as the line "bancada: painel 127.0.0.1:P controle 127.0.0.1:Q" on
// standard error. Control: POST /fixar {"fase", "detalhe", "udid",
// "pronto"}; GET /refazer tells and clears the re-prepare request.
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
  std::string dados, portaAgente = "8100", portaTela = "9100";
  bool ok = true;
  for (int i = 1; ok && i < argc; ++i) {
    std::string a = argv[i];
    std::string* valor = a == "--dados" ? &dados : a == "--agente" ? &portaAgente : a == "--tela" ? &portaTela : nullptr;
    ok = valor && i + 1 < argc;
    if (ok) *valor = argv[++i];
  }
  if (!ok || dados.empty()) {
    std::fprintf(stderr, "uso: bancada --dados PASTA [--agente PORTA] [--tela PORTA]\n");
    return 2;
  }
  quiral::Config cfg = quiral::configPadrao();
  auto agente = wda::Novo("http://127.0.0.1:" + portaAgente);
  quiral::Estado estado(dados, "");
  quiral::Rotas rotas(*agente, cfg, estado, dados, "http://127.0.0.1:" + portaTela);

  auto [fdPainel, e1] = os::escutarTCP(quiral::kEscuta, 0);
  auto [fdControle, e2] = os::escutarTCP(quiral::kEscuta, 0);
  if (e1 || e2) {
    std::fprintf(stderr, "bancada: %s\n", (e1 ? e1 : e2).mensagem().c_str());
    return 1;
  }
  const int portaPainel = os::portaLocal(fdPainel), portaControle = os::portaLocal(fdControle);
  // The Host check stays on, for the port the panel got.
  rotas.painel().hosts = {"127.0.0.1:" + std::to_string(portaPainel), "localhost:" + std::to_string(portaPainel)};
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
  std::fprintf(stderr, "bancada: painel %s:%d controle %s:%d\n", quiral::kEscuta, portaPainel, quiral::kEscuta, portaControle);
  os::Erro e = servidor.servir();
  std::fprintf(stderr, "bancada: %s\n", e.mensagem().c_str());
  controle.parar();
  tControle.join();
  return 1;
}
