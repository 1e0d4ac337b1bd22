/*
 * Starts the program and holds the helpers for that: log, package lookup, browser window and
 * child-process hooks. executar binds the panel's port first, and the bind doubles as the
 * single-instance check: when the address is in use, it opens the running panel, if windows are
 * wanted, and leaves with 0. Otherwise it sets up log and configuration, runs the session loop on
 * a detached thread and serves HTTP on the calling one. Both sides share the agent client and the
 * status record that executar holds.
 */
#include "inicio.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "config.hpp"
#include "estado.hpp"
#include "http/http.hpp"
#include "orquestrar.hpp"
#include "os/log.hpp"
#include "os/sistema.hpp"
#include "rotas.hpp"
#include "wda/wda.hpp"

namespace quiral {

namespace fs = std::filesystem;

void esconderJanela(os::Comando& cmd) {
  cmd.janelaOculta = true;
  cmd.flagsCriacao = 0x08000000;  // CREATE_NO_WINDOW
}

void prenderAoJob(const os::Processo& p) {
  // Without a job there is nothing to join; a failed join is only logged and the process keeps
  // running.
  if (!os::Job::existe() || p.pid() <= 0) return;
  if (auto e = os::Job::adicionar(p)) os::log::logf("job: %s", e.mensagem().c_str());
}

void abrirJanela(const std::string& endereco) {
#ifdef _WIN32
  os::Comando c;
  c.programa = "cmd";
  c.args = {"/c", "start", "", "msedge", "--app=" + endereco, "--start-fullscreen", "--new-window"};
  esconderJanela(c);
  c.desacoplado = true;  // the window outlives us
  c.saida = os::Saida::nula();
  auto [p, e] = os::Processo::iniciar(c);
  bool ok = !e && !p->esperar(os::Contexto::fundo());
  if (!ok) {
    os::Comando r;
    r.programa = "rundll32";
    r.args = {"url.dll,FileProtocolHandler", endereco};
    r.saida = os::Saida::nula();
    r.desacoplado = true;
    auto [q, e2] = os::Processo::iniciar(r);
    if (!e2) q->esperar(os::Contexto::fundo());
  }
#else
  // The first Edge- or Chromium-family browser on PATH, in app mode; a
  // browser that is still running after a moment has opened its window.
  static const char* const kNavegadores[] = {"microsoft-edge", "microsoft-edge-stable", "msedge", "chromium",
                                            "chromium-browser", "google-chrome", "google-chrome-stable"};
  std::string navegador;
  for (const char* n : kNavegadores) {
    navegador = os::procurarNoPath(n);
    if (!navegador.empty()) break;
  }
  bool ok = false;
  if (!navegador.empty()) {
    std::vector<std::string> args = {"--app=" + endereco, "--start-fullscreen", "--new-window"};
    if (os::ehAdministrador()) args.push_back("--no-sandbox");  // Chromium refuses to start as root otherwise
    os::Comando c;
    c.programa = navegador;
    c.args = args;
    c.saida = os::Saida::nula();
    c.desacoplado = true;
    auto [p, e] = os::Processo::iniciar(c);
    if (!e) {
      auto fim = p->esperarPor(std::chrono::seconds(3));
      ok = !fim || !*fim;  // still running, or exited with status 0
    }
  }
  if (!ok) {
    os::Comando r;
    r.programa = "xdg-open";
    r.args = {endereco};
    r.saida = os::Saida::nula();
    auto [q, e2] = os::Processo::iniciar(r);
    if (!e2) q->esperar(os::Contexto::fundo());
  }
#endif
}

void abrirLog(const std::string& dados) {
  std::string caminho = os::juntar(dados, "quiral.log");
  std::error_code ec;
  // Paths are UTF-8 texts; the file system wants its own form of them.
  auto tamanho = fs::file_size(os::caminhoDe(caminho), ec);
  // Strictly above the limit: a log of exactly 5242880 bytes is still appended to. A missing log
  // sets ec, so no rename is tried.
  if (!ec && tamanho > 5242880) fs::rename(os::caminhoDe(caminho), os::caminhoDe(caminho + ".old"), ec);
  auto [fd, e] = os::abrirParaAcrescentar(caminho, 0644);
  if (!e) os::log::definirSaida(fd);
}

std::string caminhoIPA(const std::string& dados, const std::string& pastaPrograma) {
  for (const auto& pasta : {dados, pastaPrograma}) {
    if (pasta.empty()) continue;
    std::string c = os::juntar(pasta, "BrascaQuiral.ipa");
    std::error_code ec;
    // An empty or missing file falls through to the next folder, so a zero-byte package in dados
    // does not hide a good one beside the program. On error file_size returns the largest value,
    // which passes the > 0 test, hence the check of ec after it.
    if (fs::is_regular_file(os::caminhoDe(c), ec) && fs::file_size(os::caminhoDe(c), ec) > 0 && !ec) return c;
  }
  return {};
}

int executar() {
  auto [pastaPrograma, ep] = os::pastaDoExecutavel();
  auto [cache, ec] = os::pastaCacheUsuario();
  // Without a user cache folder the data goes to a relative path under the working directory.
  std::string dados = ec ? std::string("BrascaQuiral") : os::juntar(cache, "BrascaQuiral");
  os::criarPastas(dados, 0755);
  os::criarPastas(os::juntar(dados, "pareamento"), 0755);
  os::criarPastas(os::juntar(dados, "imagens"), 0755);

  bool comJanela = os::variavel("QUIRAL_SEM_JANELA").empty();
  // Bound before the log and the configuration are touched, so a second instance neither rotates
  // the log nor seeds config.json.
  auto [escuta, el] = os::escutarTCP(kEscuta, kPorta);
  if (el) {
    if (!os::eh(el, os::ErrEnderecoEmUso)) {
      // Not another instance: something is wrong with this machine.
      os::log::logf("quiral: %s", el.mensagem().c_str());
      return 1;
    }
    if (comJanela) abrirJanela(kEnderecoPainel);
    return 0;
  }

  abrirLog(dados);
  Config cfg = lerConfig(dados, pastaPrograma);
  std::string avelo = os::juntar(pastaPrograma, kNomeAvelo);
  auto agente = wda::Novo(kBaseAgente);
  Estado estado(dados, pastaPrograma);

  // The loop holds estado by reference and the client by raw pointer, so both must outlive it; the
  // paths and cfg are copied.
  std::thread([=, &estado, cliente = agente.get(), pastaPrograma = pastaPrograma] {
    orquestrar(os::Contexto::fundo(), avelo, dados, pastaPrograma, cfg, *cliente, estado);
  })
      .detach();

  // The panel's routes in front of the router ("/", "/tela", "/estado").
  Rotas rotas(*agente, cfg, estado, dados);

  if (comJanela) {
    std::thread([] {
      // Gives servir below a moment to start answering before the browser asks for the page.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      abrirJanela(kEnderecoPainel);
    }).detach();
  }
  os::log::logf("Brasca Quiral no ar em %s:%d (dados em %s)", kEscuta, kPorta, dados.c_str());
  http::Servidor servidor(escuta, rotas.manipulador());
  // Blocks while the panel is served; a return from it counts as a failure, hence status 1.
  os::Erro e = servidor.servir();
  os::log::logf("%s", e.mensagem().c_str());
  return 1;
}

}  // namespace quiral
