// Runs the page tests (node scripts beside this file, with playwright-core
// driving Debian's chromium) against the running programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <iostream>
#include <regex>
#include <thread>

#include "os/processo.hpp"
#include "os/sistema.hpp"
#include "ci.hpp"
#include "pasta_temp.hpp"
#include "quiral_instalado.hpp"
#include "rede_privada.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Ferramentas {
  std::string node, chromium;
  fs::path pasta = fs::path(QUIRAL_SOURCE_DIR) / "tests" / "browser";
  fs::path artefatos = fs::path(QUIRAL_BUILD_DIR) / "artefatos";
};

// node, chromium and playwright-core, or the reason they are missing.
std::string procurar(Ferramentas& f) {
  f.node = os::procurarNoPath("node");
  f.chromium = os::procurarNoPath("chromium");
  if (f.chromium.empty()) f.chromium = os::procurarNoPath("chromium-browser");
  if (f.node.empty()) return "node não está no PATH";
  if (f.chromium.empty()) return "chromium não está no PATH";
  if (!fs::exists(f.pasta / "node_modules" / "playwright-core")) return "playwright-core não instalado (scripts/setup.sh)";
  return {};
}

}  // namespace

// Ends the test when a tool is missing: a failure in CI, else a skip. A
// macro, since GTEST_SKIP and FAIL only return from the function they are in.
#define EXIGIR_FERRAMENTAS(f)                \
  do {                                       \
    std::string falta_ = procurar(f);        \
    if (!falta_.empty()) {                   \
      if (teste::emCI()) FAIL() << falta_;   \
      GTEST_SKIP() << falta_;                \
    }                                        \
  } while (0)

namespace {

void parar(std::unique_ptr<os::Processo>& p) {
  if (!p) return;
  p->matar();
  p->esperar(os::Contexto::fundo());
  p.reset();
}

// Runs one script to its end; its exit status decides.
void rodarNode(const Ferramentas& f, const std::string& script, std::map<std::string, std::string> ambiente) {
  fs::create_directories(f.artefatos);
  os::Comando c;
  c.programa = f.node;
  c.args = {(f.pasta / script).string()};
  c.pasta = f.pasta.string();
  c.saida = os::Saida::herdar();
  c.ambienteExtra = std::move(ambiente);
  c.ambienteExtra["CHROMIUM"] = f.chromium;
  c.ambienteExtra["ARTEFATOS"] = f.artefatos.string();
  auto [p, e] = os::Processo::iniciar(c);
  ASSERT_FALSE(e) << e.mensagem();
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), 180s);
  os::Erro fim = p->esperar(ctx);
  if (ctx.terminado()) p->matar();
  EXPECT_FALSE(fim) << script << ": " << fim.mensagem();
}

// A program started with its output in a file, and the ports it said it
// listens on: its line starting with "<nome>: <a> 127.0.0.1:P <b> 127.0.0.1:Q",
// written once both listen.
struct Escutando {
  std::unique_ptr<os::Processo> processo;
  fs::path saida;
  int portaA = 0, portaB = 0;
};

Escutando iniciarEscutando(const std::string& programa, std::vector<std::string> args, const fs::path& saida,
                           const std::string& nome, const std::string& a, const std::string& b) {
  Escutando r;
  r.saida = saida;
  int fd = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(saida.string() + ": " + std::strerror(errno));
  os::Comando c;
  c.programa = programa;
  c.args = std::move(args);
  c.saida = os::Saida::para(fd);
  auto [p, e] = os::Processo::iniciar(c);
  ::close(fd);
  if (e) throw std::runtime_error(programa + ": " + e.mensagem());
  r.processo = std::move(p);
  const std::regex linha("(^|\n)" + nome + ": " + a + " 127\\.0\\.0\\.1:([0-9]+) " + b + " 127\\.0\\.0\\.1:([0-9]+)\n");
  const auto fim = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const std::string texto = teste::lerArquivo(saida);
    std::smatch m;
    if (std::regex_search(texto, m, linha)) {
      r.portaA = std::stoi(m[2]);
      r.portaB = std::stoi(m[3]);
      return r;
    }
    if (r.processo->esperarPor(20ms) || std::chrono::steady_clock::now() > fim)
      throw std::runtime_error(nome + " não disse onde escuta:\n" + texto);
  }
}

}  // namespace

// The page against quiral's routes wired as in the program, the simulated
// agent and its screen stream, with the phases set from outside.
TEST(Pagina, NaBancadaComOAgenteSimulado) {
  Ferramentas f;
  EXIGIR_FERRAMENTAS(f);
  teste::PastaTemp tmp;
  fs::create_directories(tmp / "dados");
  teste::escreverArquivo(tmp / "agente.json", R"({"tela": {"largura": 390, "altura": 844}, "densidade": 3})");
  // Every port picked by the system: nothing else on the machine can take
  // one between a check and the bind.
  auto agente = iniciarEscutando(teste::programa("tests/sim/agente/agente").string(),
                                 {"--http", "127.0.0.1:0", "--tela", "127.0.0.1:0", "--config",
                                  (tmp / "agente.json").string(), "--diario", (tmp / "diario.jsonl").string()},
                                 tmp / "agente.txt", "agente", "http", "tela");
  auto bancada = iniciarEscutando(teste::programa("tests/browser/bancada").string(),
                                  {"--dados", (tmp / "dados").string(), "--agente", std::to_string(agente.portaA),
                                   "--tela", std::to_string(agente.portaB)},
                                  tmp / "bancada.txt", "bancada", "painel", "controle");
  rodarNode(f, "bancada.mjs",
            {{"PAINEL", "http://127.0.0.1:" + std::to_string(bancada.portaA) + "/"},
             {"CONTROLE", "http://127.0.0.1:" + std::to_string(bancada.portaB)},
             {"DIARIO", (tmp / "diario.jsonl").string()},
             {"DADOS", (tmp / "dados").string()},
             {"BANCADA_PID", std::to_string(bancada.processo->pid())}});
  parar(bancada.processo);
  parar(agente.processo);
  if (HasFailure()) {
    std::cerr << "--- agente\n" << teste::lerArquivo(agente.saida) << "--- bancada\n" << teste::lerArquivo(bancada.saida);
  }
}

// The real program with the simulated device tool and agent: a handset
// plugged in and prepared step by step, the package sent through the page,
// the live picture and a tap, the handset unplugged, the program stopped.
TEST(Pagina, QuiralDeVerdadeComOsSimuladores) {
  Ferramentas f;
  EXIGIR_FERRAMENTAS(f);
  if (!teste::redePrivada() && !teste::portaLivre(47821)) GTEST_SKIP() << "127.0.0.1:47821 ocupada";
  teste::QuiralInstalado q;
  q.comAvelo();
  q.ambiente.insert_or_assign("QUIRAL_SEM_JANELA", std::string(1, '1'));
  nlohmann::json agente = {{"tela", {{"largura", 390}, {"altura", 844}}},
                           {"apps", nlohmann::json::array({"net.whatsapp.WhatsApp"})},
                           {"diario", q.diarioAgente().string()}};
  teste::QuiralInstalado::escreverAtomico(q.configAgente(), agente.dump(2));
  nlohmann::json cena = {{"aparelhos", nlohmann::json::object()},
                         {"agente", teste::programa("tests/sim/agente/agente").string()},
                         {"agente_config", q.configAgente().string()}};
  teste::QuiralInstalado::escreverAtomico(q.cenario(), cena.dump(2));
  q.iniciarEEsperar();
  rodarNode(f, "quiral.mjs",
            {{"QUIRAL_PID", std::to_string(q.pid())},
             {"CENARIO", q.cenario().string()},
             {"DIARIO", q.diarioAgente().string()},
             {"DADOS", q.dados().string()}});
}
