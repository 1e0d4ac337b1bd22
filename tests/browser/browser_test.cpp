// Runs the page tests (node scripts beside this file, with playwright-core
// driving Debian's chromium) against the running programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

// Whether something listens on 127.0.0.1:porta, by connecting: a probe by
// bind would hold the port the program is about to take.
bool escuta(int porta) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(porta));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool esperarPorta(int porta, std::chrono::milliseconds limite = 10s) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (escuta(porta)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::unique_ptr<os::Processo> iniciar(const std::string& programa, std::vector<std::string> args) {
  os::Comando c;
  c.programa = programa;
  c.args = std::move(args);
  c.saida = os::Saida::herdar();
  auto [p, e] = os::Processo::iniciar(c);
  if (e) {
    std::string msg = programa;
    msg.append(": ").append(e.mensagem());
    throw std::runtime_error(msg);
  }
  return std::move(p);
}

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

bool portasFixasLivres() {
  for (int porta : {47821, 47822, 8100, 9100})
    if (!teste::portaLivre(porta)) return false;
  return true;
}

}  // namespace

// The page against quiral's routes wired as in the program, the simulated
// agent and its screen stream, with the phases set from outside.
TEST(Pagina, NaBancadaComOAgenteSimulado) {
  Ferramentas f;
  EXIGIR_FERRAMENTAS(f);
  if (!portasFixasLivres()) GTEST_SKIP() << "portas 47821, 47822, 8100 ou 9100 ocupadas";
  teste::PastaTemp tmp;
  fs::create_directories(tmp / "dados");
  teste::escreverArquivo(tmp / "agente.json", R"({"tela": {"largura": 390, "altura": 844}, "densidade": 3})");
  auto agente = iniciar(teste::programa("tests/sim/agente/agente").string(),
                        {"--http", "127.0.0.1:8100", "--tela", "127.0.0.1:9100", "--config",
                         (tmp / "agente.json").string(), "--diario", (tmp / "diario.jsonl").string()});
  auto bancada = iniciar(teste::programa("tests/browser/bancada").string(), {"--dados", (tmp / "dados").string()});
  ASSERT_TRUE(esperarPorta(8100) && esperarPorta(9100) && esperarPorta(47821) && esperarPorta(47822));
  rodarNode(f, "bancada.mjs",
            {{"DIARIO", (tmp / "diario.jsonl").string()},
             {"DADOS", (tmp / "dados").string()},
             {"BANCADA_PID", std::to_string(bancada->pid())}});
  parar(bancada);
  parar(agente);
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
