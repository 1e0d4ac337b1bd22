// quiral.exe under Wine: start-up in the local application-data folder, the
// single instance, the window (through stand-ins for cmd and rundll32 found
// first on PATH), and the device-tool simulator kept alive and ended through
// the job when quiral.exe is terminated.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filho.hpp"
#include "http/http.hpp"
#include "os/processo.hpp"
#include "os/sistema.hpp"
#include "pasta_temp.hpp"
#include "rede_privada.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// quiral.exe with avelo.exe beside it, as built.
fs::path pastaQuiral() { return fs::path(QUIRAL_BUILD_DIR) / "cmd" / "quiral"; }

bool esperarQue(const std::function<bool()>& f, std::chrono::milliseconds limite) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

std::pair<http::RespostaCliente, os::Erro> get(int porta, const std::string& caminho) {
  http::Cliente c(3s);
  http::Pedido p;
  p.url = "http://127.0.0.1:" + std::to_string(porta) + caminho;
  return c.fazer(os::Contexto::fundo(), p);
}

bool responde(int porta, const std::string& caminho) { return !get(porta, caminho).second; }

std::vector<std::string> linhas(const fs::path& p) {
  std::vector<std::string> r;
  std::ifstream f(p);
  for (std::string l; std::getline(f, l);)
    if (!l.empty()) r.push_back(l);
  return r;
}

struct QuiralExe : testing::Test {
  teste::PastaTemp pasta;
  fs::path dados;
  std::unique_ptr<os::Processo> quiral;

  void SetUp() override {
    if (!teste::redePrivada() && !teste::portaLivre(47821)) GTEST_SKIP() << "127.0.0.1:47821 ocupada";
    auto [cache, e] = os::pastaCacheUsuario();
    ASSERT_FALSE(e) << e.mensagem();
    dados = os::caminhoDe(os::juntar(cache, "BrascaQuiral"));
    std::error_code ec;
    fs::remove_all(dados, ec);
    // The stand-ins, first on quiral's PATH.
    fs::create_directories(pasta / "bin");
    for (auto* nome : {"cmd.exe", "rundll32.exe"})
      fs::copy_file(teste::programa("tests/win32/registrador"), pasta / "bin" / nome);
  }

  void TearDown() override {
    if (quiral && !quiral->terminou()) {
      quiral->matar();
      quiral->esperar(os::Contexto::fundo());
    }
  }

  fs::path registro() const { return pasta / "registro.txt"; }
  fs::path diarioAvelo() const { return pasta / "avelo.jsonl"; }

  fs::path programa = pastaQuiral() / "quiral.exe";

  os::Comando comando(bool semJanela) const {
    os::Comando c;
    c.programa = programa.string();
    c.pasta = pasta.caminho().string();
    c.saida = os::Saida::nula();
    // Outside every job of ours: terminating it must not reach its tools
    // through any job but its own.
    c.desacoplado = true;
    c.ambienteExtra["PATH"] = (pasta / "bin").string() + ";" + os::variavel("PATH");
    c.ambienteExtra["QUIRAL_REGISTRO"] = registro().string();
    c.ambienteExtra["QUIRAL_SEM_JANELA"] = semJanela ? "1" : "";
    c.ambienteExtra["AVELO_SIM_CENARIO"] = (pasta / "cenario.json").string();
    c.ambienteExtra["AVELO_SIM_DIARIO"] = diarioAvelo().string();
    return c;
  }

  void iniciar(bool semJanela) {
    auto [p, e] = os::Processo::iniciar(comando(semJanela));
    ASSERT_FALSE(e) << e.mensagem();
    quiral = std::move(p);
    ASSERT_TRUE(esperarQue([] { return responde(47821, "/estado"); }, 20s)) << "o painel não respondeu";
  }

  os::Erro rodarSegunda(bool semJanela, std::map<std::string, std::string> extra = {}) {
    auto c = comando(semJanela);
    for (auto& [k, v] : extra) c.ambienteExtra[k] = v;
    auto [p, e] = os::Processo::iniciar(c);
    if (e) return e;
    auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), 20s);
    return p->esperar(ctx);
  }

  json estado() {
    auto [r, e] = get(47821, "/estado");
    if (e || r.status != 200) return json::object();
    return json::parse(r.corpo, nullptr, false);
  }

  // The pids of the device-tool runs that started, by sub-command.
  std::multimap<std::string, int> ferramentas() {
    std::multimap<std::string, int> r;
    for (auto& l : linhas(diarioAvelo())) {
      auto j = json::parse(l, nullptr, false);
      if (j.is_discarded() || j.value("fase", "") != "inicio" || !j["args"].is_array() || j["args"].empty()) continue;
      r.emplace(j["args"][0].get<std::string>(), j.value("pid", 0));
    }
    return r;
  }
};

// The command interpreter starts hidden; the default handler as it likes.
const std::string kJanela = "cmd[oculta]|/c|start||msedge|--app=http://127.0.0.1:47821|--start-fullscreen|--new-window";

TEST_F(QuiralExe, IniciaNaPastaDeDadosLocalESegundaInstanciaSaiComZero) {
  teste::escreverArquivo(pasta / "cenario.json", R"({"aparelhos": {}})");
  ASSERT_NO_FATAL_FAILURE(iniciar(true));
  auto e = estado();
  EXPECT_EQ(e.value("fase", ""), "sem_quillo") << e.dump();
  EXPECT_EQ(e.value("pronto", true), false);
  for (auto* sub : {"pareamento", "imagens"}) EXPECT_TRUE(fs::is_directory(dados / sub)) << sub;
  EXPECT_NE(teste::lerArquivo(dados / "quiral.log").find("Brasca Quiral no ar em 127.0.0.1:47821"), std::string::npos);

  // A second start leaves at once with status 0: no window while suppressed,
  // the panel's window otherwise (and the default handler when that fails).
  EXPECT_FALSE(rodarSegunda(true));
  EXPECT_TRUE(linhas(registro()).empty());
  EXPECT_FALSE(rodarSegunda(false));
  EXPECT_EQ(linhas(registro()), std::vector<std::string>{kJanela});
  fs::remove(registro());
  EXPECT_FALSE(rodarSegunda(false, {{"QUIRAL_REGISTRO_STATUS_cmd", "1"}}));
  EXPECT_EQ(linhas(registro()),
            (std::vector<std::string>{kJanela, "rundll32|url.dll,FileProtocolHandler|http://127.0.0.1:47821"}));
  // None of them logged a start (the first one's keepers write on).
  std::string log = teste::lerArquivo(dados / "quiral.log");
  EXPECT_EQ(log.find("Brasca Quiral no ar"), log.rfind("Brasca Quiral no ar")) << log;
  EXPECT_TRUE(quiral->esperarPor(0ms) == std::nullopt) << "a primeira instância parou";
}

TEST_F(QuiralExe, JanelaDoPainelLogoDepoisDeIniciar) {
  teste::escreverArquivo(pasta / "cenario.json", R"({"aparelhos": {}})");
  ASSERT_NO_FATAL_FAILURE(iniciar(false));
  EXPECT_TRUE(esperarQue([&] { return !linhas(registro()).empty(); }, 10s));
  EXPECT_EQ(linhas(registro()), std::vector<std::string>{kJanela});
}

TEST_F(QuiralExe, SemJanelaNenhumaJanelaAbre) {
  teste::escreverArquivo(pasta / "cenario.json", R"({"aparelhos": {}})");
  ASSERT_NO_FATAL_FAILURE(iniciar(true));
  std::this_thread::sleep_for(1500ms);  // the window would open 300 ms after start
  EXPECT_TRUE(linhas(registro()).empty());
}

// Every device-tool run starts with its window hidden, from the program's
// folder, with the tunnel's pair records in the data folder.
TEST_F(QuiralExe, FerramentaIniciaOcultaComOsArgumentos) {
  fs::create_directories(pasta / "prog");
  fs::copy_file(programa, pasta / "prog" / "quiral.exe");
  fs::copy_file(teste::programa("tests/win32/registrador"), pasta / "prog" / "avelo.exe");
  programa = pasta / "prog" / "quiral.exe";
  ASSERT_NO_FATAL_FAILURE(iniciar(true));
  std::string tunel = "avelo[oculta]|tunnel|start|--userspace|--pair-record-path=" + (dados / "pareamento").string();
  auto visto = [&](const std::string& l) {
    auto ls = linhas(registro());
    return std::find(ls.begin(), ls.end(), l) != ls.end();
  };
  EXPECT_TRUE(esperarQue([&] { return visto(tunel) && visto("avelo[oculta]|list"); }, 15s))
      << teste::lerArquivo(registro());
  for (auto& l : linhas(registro())) EXPECT_EQ(l.rfind("avelo[oculta]|", 0), 0u) << l;
}

// With a handset ready: the tunnel, the runner with the agent and the two
// forwards run; terminating quiral.exe ends every one of them.
TEST_F(QuiralExe, TerminarOQuiralEncerraTodaFerramentaPeloJob) {
  json agente = {{"tela", {{"largura", 390}, {"altura", 844}}}, {"apps", json::array({"net.whatsapp.WhatsApp"})}};
  teste::escreverArquivo(pasta / "agente.json", agente.dump());
  json cena = {{"aparelhos",
                {{"Q1",
                  {{"confiado", true},
                   {"devmode", true},
                   {"imagem", {{"montada", true}}},
                   {"apps", json::array({"br.brasca.quiral.pelvetrunner"})},
                   {"portas", {{"8100", 18100}, {"9100", 19100}}}}}}},
               {"agente", teste::programa("tests/sim/agente/agente").string()},
               {"agente_config", (pasta / "agente.json").string()}};
  teste::escreverArquivo(pasta / "cenario.json", cena.dump());
  ASSERT_NO_FATAL_FAILURE(iniciar(true));
  json e;
  bool pronto = esperarQue(
      [&] {
        e = estado();
        return e.value("fase", "") == "pronto";
      },
      60s);
  ASSERT_TRUE(pronto) << e.dump();
  EXPECT_EQ(e["servicos"].value("tunel", ""), "ligando") << e.dump();
  EXPECT_TRUE(responde(28100, "/tunnels"));
  EXPECT_TRUE(responde(8100, "/status"));
  EXPECT_TRUE(responde(18100, "/status"));

  // Held from here on: the ids of tools that end can name other programs of
  // the prefix soon after.
  std::vector<std::pair<std::string, teste::ProcessoRegistrado>> vivas;
  std::set<std::string> subs;
  auto antes = ferramentas();
  for (auto& [sub, pid] : antes) {
    teste::ProcessoRegistrado p(pid, {"avelo"});
    if (p.vivo()) {
      subs.insert(sub);
      vivas.emplace_back(sub, std::move(p));
    }
  }
  EXPECT_EQ(subs, (std::set<std::string>{"forward", "runwda", "tunnel"}));
  EXPECT_EQ(antes.count("forward"), 2u);

  quiral->matar();  // TerminateProcess on quiral.exe alone
  quiral->esperar(os::Contexto::fundo());
  EXPECT_TRUE(esperarQue(
      [&] {
        for (auto& [sub, p] : vivas)
          if (p.vivo()) return false;
        return true;
      },
      10s));
  for (auto& [sub, p] : vivas) {
    EXPECT_FALSE(p.vivo()) << sub;
    // A tool left behind would hold the test run open.
    p.matar();
  }
  // The agent the runner started went too.
  EXPECT_TRUE(esperarQue([] { return !responde(18100, "/status") && !responde(28100, "/tunnels"); }, 10s));
}

}  // namespace
