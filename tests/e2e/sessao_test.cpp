/*
 * Runs the installed quiral as a separate process against a simulated handset, and judges it only
 * from outside. A test changes the scene held in memory, writes it to the scenario file and waits
 * for "/estado" to report the phase that should follow. What reached the agent is read from its
 * diary, and what is left running is read from /proc. The scene must be written before each wait,
 * and the program must be started before the first one.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "os/processo.hpp"
#include "ci.hpp"
#include "quiral_instalado.hpp"
#include "rede_privada.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One identifier for three uses: the key of the handset in the scene, the udid expected from
// "/estado", and the value given to the browser script.
const std::string kId = "00008110-E2E0000000000000";

// Processes whose command line mentions this installation's folder (the
// device-tool runs and the agent, whose config lives there).
std::vector<int> processosDe(const fs::path& raiz) {
  std::vector<int> pids;
  for (auto& d : fs::directory_iterator("/proc")) {
    std::string nome = d.path().filename().string();
    // /proc also holds entries that are not processes, such as "meminfo". The cast matters because
    // isdigit is undefined for negative char values.
    if (nome.empty() || !std::isdigit(static_cast<unsigned char>(nome[0]))) continue;
    std::string cmd = teste::lerArquivo(d.path() / "cmdline");
    std::string st = teste::lerArquivo(d.path() / "stat");
    auto fecha = st.rfind(')');
    // The state letter comes two characters after the ")" that closes the command name. The name
    // may itself contain ")", as in "12 (a) b) Z 1", hence the search from the end. Zombies are
    // skipped: they have ended and only wait to be reaped.
    if (fecha != std::string::npos && fecha + 2 < st.size() && st[fecha + 2] == 'Z') continue;
    // The second condition leaves out quiral itself, so the counts in the tests are of the
    // processes around it.
    if (cmd.find(raiz.string()) != std::string::npos && cmd.find("/prog/quiral") == std::string::npos) {
      pids.push_back(std::stoi(nome));
    }
  }
  return pids;
}

// Counts the entries of /proc/PID/fd. With the error-code overloads, a folder that cannot be
// opened gives 0 instead of an exception.
size_t descritoresAbertos(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Holds the installation and the in-memory copies of the two JSON files. Editing cena or agente
// changes nothing for the running programs until gravar or gravarAgente writes it out.
struct PontaAPonta : testing::Test {
  teste::QuiralInstalado q;
  json cena;
  json agente;

  void SetUp() override {
    // The port is fixed, so two runs on the same network would collide; a private network makes
    // the check needless. Skipping here also keeps the test body from running.
    if (!teste::redePrivada() && !teste::portaLivre(47821)) GTEST_SKIP() << "portas fixas ocupadas";
    q.comAvelo();
    q.ambiente["QUIRAL_SEM_JANELA"] = "1";
    agente = {{"tela", {{"largura", 390}, {"altura", 844}}},
              {"elementos", json::array({"Enviar"})},
              {"apps", json::array({"net.whatsapp.WhatsApp"})},
              {"diario", q.diarioAgente().string()}};
    gravarAgente();
    cena = {{"aparelhos", json::object()},
            {"agente", teste::programa("tests/sim/agente/agente").string()},
            {"agente_config", q.configAgente().string()}};
    gravar();
  }

  void gravar() { teste::QuiralInstalado::escreverAtomico(q.cenario(), cena.dump(2)); }
  void gravarAgente() { teste::QuiralInstalado::escreverAtomico(q.configAgente(), agente.dump(2)); }
  // Returns a reference into cena, and operator[] creates the entry when it is absent, so the
  // first assignment through it is what plugs the handset in.
  json& aparelho() { return cena["aparelhos"][kId]; }
  // The simulated handset's own services, which the forwards reach.
  static json portas() { return {{"8100", 18100}, {"9100", 19100}}; }

  // A failed request or a status other than 200 gives an empty object, so a polling caller sees no
  // phase and tries again.
  json estado() {
    auto [r, e] = q.get("/estado");
    if (e || r.status != 200) return json::object();
    return json::parse(r.corpo, nullptr, false);
  }

  // Waits for the phase; fails with the last status seen.
  bool esperarFase(const std::string& fase, std::chrono::seconds limite = 30s) {
    auto fim = std::chrono::steady_clock::now() + limite;
    json e;
    while (std::chrono::steady_clock::now() < fim) {
      e = estado();
      if (e.value("fase", "") == fase) return true;
      std::this_thread::sleep_for(100ms);
    }
    // Records the failure without ending the test, so callers wrap the call in ASSERT_TRUE when
    // later steps depend on the phase.
    ADD_FAILURE() << "fase " << fase << " não chegou; último estado: " << e.dump();
    return false;
  }

  // Reads one JSON value per line. A last line caught half written does not parse and is dropped;
  // the next call reads the file from the start and finds it whole.
  std::vector<json> diario(const fs::path& p) {
    std::vector<json> linhas;
    std::ifstream f(p);
    std::string l;
    while (std::getline(f, l)) {
      auto j = json::parse(l, nullptr, false);
      if (!j.is_discarded()) linhas.push_back(j);
    }
    return linhas;
  }

  // Looks through the whole diary each time, so an entry written before the call counts too. A
  // timeout only returns false; the caller turns it into a failure.
  bool esperarNoAgente(std::function<bool(const json&)> f, std::chrono::seconds limite = 20s) {
    auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
      for (auto& l : diario(q.diarioAgente()))
        if (f(l)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::pair<http::RespostaCliente, os::Erro> post(const std::string& caminho, const std::string& tipo,
                                                  const std::string& corpo) {
    http::Cliente c(30s);
    http::Pedido p;
    p.metodo = "POST";
    p.url = "http://127.0.0.1:47821" + caminho;
    p.cabecalhos.definir("Content-Type", tipo);
    p.corpo = corpo;
    p.comCorpo = true;
    return c.fazer(os::Contexto::fundo(), p);
  }

  // Builds the multipart body by hand. The line break before the closing boundary belongs to the
  // boundary, not to the file, and bytes must not contain the boundary text.
  std::pair<http::RespostaCliente, os::Erro> enviarIPA(const std::string& bytes) {
    std::string b = "----quiralteste";
    std::string corpo = "--" + b +
                        "\r\nContent-Disposition: form-data; name=\"ipa\"; filename=\"BrascaQuiral.ipa\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n" +
                        bytes + "\r\n--" + b + "--\r\n";
    return post("/api/ipa", "multipart/form-data; boundary=" + b, corpo);
  }

  // A handset that is ready for a session as soon as quiral prepares it.
  void aparelhoPronto() {
    // The runner is already among the apps, so the session gets to "pronto" without a package
    // being sent.
    aparelho() = {{"confiado", true},
                  {"devmode", true},
                  {"imagem", {{"montada", true}}},
                  {"apps", json::array({"br.brasca.quiral.pelvetrunner"})},
                  {"portas", portas()}};
    gravar();
  }
};

}  // namespace

// Each step removes one obstacle and waits for the next phase, in the order sem_quillo, conexao,
// devmode, imagem, sem_app, pronto. Removing two at once could let a phase pass between polls
// unseen.
TEST_F(PontaAPonta, DoCaboAoEspelhoEDeVolta) {
  q.iniciarEEsperar();
  ASSERT_TRUE(esperarFase("sem_quillo"));

  // Plugged in, not trusted yet: the secure connection is awaited.
  aparelho() = {{"confiado", false}, {"devmode", false}, {"devmode_habilita", false},
                {"imagem", {{"montada", false}, {"montavel", false}}}, {"portas", portas()}};
  gravar();
  ASSERT_TRUE(esperarFase("conexao"));
  EXPECT_EQ(estado()["detalhe"], "abrindo a conexão segura com o Quillo…");
  EXPECT_EQ(estado()["udid"], kId);

  aparelho()["confiado"] = true;
  gravar();
  ASSERT_TRUE(esperarFase("devmode"));
  EXPECT_EQ(estado()["detalhe"], "");

  aparelho()["devmode"] = true;
  gravar();
  ASSERT_TRUE(esperarFase("imagem"));
  EXPECT_NE(estado()["detalhe"].get<std::string>().find("avelo image"), std::string::npos);

  // montada stays false: the phase has to move on from an image that can be mounted, not from one
  // already mounted.
  aparelho()["imagem"]["montavel"] = true;
  gravar();
  ASSERT_TRUE(esperarFase("sem_app"));
  EXPECT_EQ(estado()["tem_ipa"], false);

  // A package of 1004 bytes: the four that open a ZIP file, then filler.
  auto [r, e] = enviarIPA(std::string("PK\x03\x04", 4) + std::string(1000, 'z'));
  ASSERT_FALSE(e) << e.mensagem();
  ASSERT_EQ(r.status, 204) << r.corpo;
  ASSERT_TRUE(esperarFase("pronto", 40s));
  EXPECT_EQ(estado()["pronto"], true);
  EXPECT_EQ(estado()["servicos"]["wda"], "ligando");

  // The first messaging app is not installed; the second opens.
  EXPECT_TRUE(esperarNoAgente([](const json& l) {
    return l.value("rota", "") == "/wda/apps/activate" && l.value("app", "") == "net.whatsapp.WhatsApp" &&
           l.value("ativado", false);
  }));
  // A tap in the middle of the picture lands in the middle of the screen.
  auto [g, eg] = post("/api/gesto", "application/json", R"({"x1":0.5,"y1":0.5,"x2":0.5,"y2":0.5,"ms":80})");
  ASSERT_FALSE(eg);
  EXPECT_EQ(g.status, 204) << g.corpo;
  // The agent's screen was set to 390 by 844, so 0.5 of each gives 195 and 422. Equal start and
  // end points make the gesture a tap.
  EXPECT_TRUE(esperarNoAgente([](const json& l) {
    return l.contains("gesto") && l["gesto"].value("tipo", "") == "toque" && l["gesto"].value("x", -1) == 195 &&
           l["gesto"].value("y", -1) == 422;
  }));
  // Without processes here, the count after unplugging would prove nothing.
  EXPECT_FALSE(processosDe(q.raiz()).empty());

  // Unplugged: back to the start, and the session's processes end.
  aparelho()["listado"] = false;
  // Only listado changed; the entry keeps its other settings.
  gravar();
  ASSERT_TRUE(esperarFase("sem_quillo"));
  std::vector<int> vivos;
  // Up to 50 rounds with 100 ms pauses, about five seconds. vivos keeps the last reading for the
  // check after the loop.
  for (int i = 0; i < 50; ++i) {
    vivos = processosDe(q.raiz());
    // Only the tunnel keeper's process stays.
    if (vivos.size() <= 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(vivos.size(), 1u);
  EXPECT_NE(teste::lerArquivo(q.dados() / "quiral.log").find("sessão encerrada: Quillo desligado do cabo"),
            std::string::npos);
}

TEST_F(PontaAPonta, SIGKILLNoQuiralLevaTodosOsProcessos) {
  aparelhoPronto();
  q.iniciarEEsperar();
  ASSERT_TRUE(esperarFase("pronto", 40s));
  auto antes = processosDe(q.raiz());
  ASSERT_GE(antes.size(), 4u);  // tunnel, runwda, two forwards (and the agent)
  ::kill(q.pid(), SIGKILL);
  // SIGKILL cannot be caught, so no cleanup code of quiral runs; the other processes have this
  // second to end without its help.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(processosDe(q.raiz()), std::vector<int>{});
  q.matar();
}

TEST_F(PontaAPonta, RecuperaSozinhoDeQuedasDoAgenteDoForwardEDoTunel) {
  aparelhoPronto();
  q.iniciarEEsperar();
  ASSERT_TRUE(esperarFase("pronto", 40s));
  std::this_thread::sleep_for(3s);
  // The baseline is taken after a pause, so that processes still starting do not distort the
  // counts compared at the end.
  size_t processos = processosDe(q.raiz()).size();
  size_t fds = descritoresAbertos(q.pid());

  // Kills every process whose command line contains the text, so "forward" brings down both
  // forwards at once.
  auto matarPorArgumento = [&](const std::string& trecho) {
    for (int pid : processosDe(q.raiz())) {
      std::string cmd = teste::lerArquivo("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmd.find(trecho) != std::string::npos) ::kill(pid, SIGKILL);
    }
  };
  for (std::string trecho : {std::string("--tela"), std::string("forward"), std::string("tunnel")}) {
    SCOPED_TRACE(trecho);
    matarPorArgumento(trecho);
    // Back on its own: every kept process runs again and the agent answers.
    std::this_thread::sleep_for(1500ms);
    // The pause before this gives quiral time to notice the loss; otherwise the old phase could be
    // taken for a recovery. The count is awaited first, then the phase.
    auto fim = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < fim && processosDe(q.raiz()).size() != processos)
      std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(esperarFase("pronto", 60s));
    std::this_thread::sleep_for(3s);
  }
  // Nothing leaks: once things settle, as many processes and descriptors as
  // before (a restarted keeper may still be reaping its old run for a moment).
  auto fim = std::chrono::steady_clock::now() + 30s;
  // The process count must match exactly, while descriptors may exceed the baseline by two: from
  // 20, 22 passes and 23 does not.
  while (std::chrono::steady_clock::now() < fim &&
         (processosDe(q.raiz()).size() != processos || descritoresAbertos(q.pid()) > fds + 2))
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(processosDe(q.raiz()).size(), processos);
  EXPECT_LE(descritoresAbertos(q.pid()), fds + 2);
}

// The same road from the page, in headless Chromium: the app sent through the
// page's file chooser, real frames in the picture, a click that lands as a tap.
TEST_F(PontaAPonta, NoNavegador) {
  std::string node = os::procurarNoPath("node");
  std::string chromium = os::procurarNoPath("chromium");
  fs::path browser = fs::path(QUIRAL_SOURCE_DIR) / "tests" / "browser";
  if (node.empty() || chromium.empty() || !fs::exists(browser / "node_modules" / "playwright-core")) {
    const char* falta = "node, chromium ou playwright-core ausentes (scripts/setup.sh)";
    if (teste::emCI()) FAIL() << falta;
    GTEST_SKIP() << falta;
  }
  // No apps are listed, so preparation stops at "sem_app" and the page has to send the package.
  aparelho() = {{"confiado", true}, {"devmode", true}, {"imagem", {{"montada", true}}}, {"portas", portas()}};
  gravar();
  q.iniciarEEsperar();
  ASSERT_TRUE(esperarFase("sem_app"));

  fs::path artefatos = teste::programa("artefatos");
  fs::create_directories(artefatos);
  auto ipa = q.raiz() / "BrascaQuiral.ipa";
  teste::escreverArquivo(ipa, std::string("PK\x03\x04", 4) + std::string(4096, 'q'));

  os::Comando c;
  c.programa = node;
  c.args = {(fs::path(QUIRAL_SOURCE_DIR) / "tests" / "e2e" / "espelho.mjs").string()};
  c.saida = os::Saida::capturar();
  c.ambienteExtra = {{"CHROMIUM", chromium}, {"ARTEFATOS", artefatos.string()}, {"DIARIO", q.diarioAgente().string()},
                     {"UDID", kId}, {"IPA", ipa.string()}};
  auto [p, e] = os::Processo::iniciar(c);
  ASSERT_FALSE(e) << e.mensagem();
  std::string saida;
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), 150s);
  // The output is gathered as it arrives, so a script that fails or passes the 150 second limit
  // still shows how far it got.
  os::Erro fim = p->esperar(ctx, [&](std::string_view s) { saida.append(s); });
  EXPECT_FALSE(fim) << saida;
  // A clean exit is not enough: the script must also have printed its closing line.
  EXPECT_NE(saida.find("espelho: tudo certo"), std::string::npos) << saida;
  EXPECT_EQ(estado()["fase"], "pronto");
}
