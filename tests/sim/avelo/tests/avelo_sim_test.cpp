// The simulated tool driven through the real Aparelho operations and keepers.
#include <tuple>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.hpp"
#include "os/sistema.hpp"
#include "pasta_temp.hpp"
#include "rede_privada.hpp"
#include "supervisor/supervisor.hpp"
#include "vimbo/vimbo.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// The bundle id the tests give to both the Aparelho operations and the session services. A
// scenario counts it as installed only when it is listed under the device's "apps".
constexpr const char* Runner = "br.brasca.quiral.pelvetrunner";

// Calls pronto about every 20 ms until it holds or limite runs out. The last call after the
// deadline catches a condition that came true during the final sleep. As pronto may run many
// times, it must bear repeating; several tests use it to keep the latest reply in a captured
// variable.
bool esperarAte(const std::function<bool()>& pronto, std::chrono::milliseconds limite = 5000ms) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (pronto()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pronto();
}

// A process has ended when its stat entry is gone or its state is Z, a zombie that its parent has
// not collected yet. The command name stands in parentheses and may itself hold a ')', so the
// search runs from the end: in "12 (a) b) Z 1" the last ')' is followed by a space and then the
// state.
bool processoAcabou(const std::string& pid) {
  std::string stat = teste::lerArquivo("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  auto fecha = stat.rfind(')');
  return fecha != std::string::npos && fecha + 2 < stat.size() && stat[fecha + 2] == 'Z';
}

// The tool's fixed ports. In our own network only our earlier tests used
// them (their closed connections may still wait out TIME_WAIT, which the
// tool's listeners do not mind).
bool livre(int porta) { return teste::redePrivada() || teste::portaLivre(porta); }

// Drops newlines and spaces from the end only, such as the newline echo leaves in the files the
// test scripts write.
std::string aparar(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Fixture that gives each test a temporary folder with its scenario, journal, log and data
// directory. The environment variables tie the tool to that scenario and journal, whether it is
// run through ex or by a Guardiao, so a test steers the tool by rewriting the scenario and checks
// it through results, journal and log.
class Sim : public testing::Test {
 protected:
  void SetUp() override {
    dados = pasta / "dados";
    fs::create_directories(dados / "imagens");
    fs::create_directories(dados / "pareamento");
    // Must be set before the tool is first started, as child processes take their environment from
    // this one. The final 1 overwrites the paths a previous test in the same process left behind.
    setenv("AVELO_SIM_CENARIO", (pasta / "cenario.json").c_str(), 1);
    setenv("AVELO_SIM_DIARIO", (pasta / "diario.jsonl").c_str(), 1);
    ex.Avelo = avelo();
    ex.Dir = dados.string();
    ex.Limite = 20s;
    // Append mode sends each write to the end of the file, which matters when several keepers are
    // given this descriptor.
    log = std::fopen((pasta / "quiral.log").c_str(), "ab");
  }
  // Runs after the test body has ended, so its local Guardiao objects have already joined their
  // threads and none still needs the descriptor.
  void TearDown() override { std::fclose(log); }

  static std::string avelo() { return teste::programa("tests/sim/avelo/avelo").string(); }

  // Replaces the scenario in one step: the text goes to a second name in the same folder and is
  // then renamed over the old one. A tool that is running and rereads the file finds either the
  // old scenario or the new one, not half of it. In the braces callers pass, a list made up of
  // pairs headed by a string becomes a JSON object, and other lists become arrays.
  void cenario(const json& j) {
    auto tmp = pasta / "cenario.json.novo";
    teste::escreverArquivo(tmp, j.dump());
    fs::rename(tmp, pasta / "cenario.json");
  }

  // Reads the journal anew at each call, one JSON value per line, and keeps the file's order, so
  // tests can pick entries by index. For "{}\n{}\n" the first entry spans 0 to 2 and the second
  // starts at 3.
  std::vector<json> diario() const {
    std::vector<json> r;
    std::string t = teste::lerArquivo(pasta / "diario.jsonl");
    size_t ini = 0;
    while (ini < t.size()) {
      size_t fim = t.find('\n', ini);
      r.push_back(json::parse(t.substr(ini, fim - ini)));
      ini = fim + 1;
    }
    return r;
  }

  std::string textoLog() const {
    std::fflush(log);
    return teste::lerArquivo(pasta / "quiral.log");
  }

  // The Aparelho gets the address of the fixture's ex, so it must not outlive the test.
  vimbo::Aparelho aparelho(const std::string& id) const {
    return {&ex, id, (dados / "imagens").string(), Runner};
  }

  // A keeper on its own thread, as the session loop runs them.
  struct Guardiao {
    os::Contexto ctx;
    os::Cancelar cancelar;
    // Guards estados, which the keeper's callback fills while the test thread reads it through
    // vistos.
    std::mutex mu;
    std::vector<std::string> estados;
    std::thread t;

    // Builds the context and the starter first and the thread last, so the thread finds everything
    // ready. The name is copied into the lambda because s may be a temporary, as in the tunnel
    // test. The lambda also holds this, so a Guardiao has to stay at one address.
    Guardiao(const supervisor::Servico& s, const std::string& dir, int fd) {
      std::tie(ctx, cancelar) = os::Contexto::comCancelamento(os::Contexto::fundo());
      auto iniciar = supervisor::Iniciador(avelo(), s.Args, dir, fd, nullptr, nullptr);
      t = std::thread([this, iniciar, nome = s.Nome] {
        supervisor::Manter(ctx, nome, iniciar, supervisor::Espera, [this](const std::string&, const std::string& e) {
          std::lock_guard<std::mutex> l(mu);
          estados.push_back(e);
        });
      });
    }
    // A failed ASSERT returns from the test early; stopping here keeps the thread from being
    // destroyed while joinable, which would terminate the program.
    ~Guardiao() { parar(); }
    // Cancels, then waits for Manter to return, so the reports are final afterwards. Tests call it
    // and the destructor calls it again; the joinable check makes the second join a no-op.
    void parar() {
      cancelar();
      if (t.joinable()) t.join();
    }
    // Returns a copy made under the lock, so a test can compare it while the keeper is still
    // adding reports.
    std::vector<std::string> vistos() {
      std::lock_guard<std::mutex> l(mu);
      return estados;
    }
  };

  teste::PastaTemp pasta;
  fs::path dados;
  vimbo::ExecutorReal ex;
  FILE* log = nullptr;
  os::Contexto ctx = os::Contexto::fundo();
};

// Takes one device from nothing to ready: developer mode, image, app. Each step is checked before
// and after, which shows that the simulated tool keeps its state between separate runs. An
// os::Erro converts to true when there is an error, so EXPECT_FALSE on one means success.
TEST_F(Sim, PreparacaoCompletaDeUmAparelhoNovo) {
  cenario({{"aparelhos", {{"Q1", {{"devmode", false}, {"imagem", {{"montada", false}}}, {"apps", {"com.ostrel.Mapas"}}}}}}});
  auto ap = aparelho("Q1");

  auto [ligado, e1] = ap.DevModeLigado(ctx);
  EXPECT_FALSE(e1) << e1.mensagem();
  EXPECT_FALSE(ligado);
  EXPECT_FALSE(ap.RevelarDevMode(ctx));
  EXPECT_TRUE(ap.DevModeLigado(ctx).first);

  EXPECT_FALSE(ap.ImagemMontada(ctx).first);
  os::Erro em = ap.MontarImagem(ctx);
  EXPECT_FALSE(em) << em.mensagem();
  EXPECT_TRUE(ap.ImagemMontada(ctx).first);
  EXPECT_TRUE(fs::exists(dados / "imagens" / "DeveloperDiskImage.dmg"));

  EXPECT_FALSE(ap.AppInstalado(ctx).first);
  // Plain text without the zip signature, to get the refusal from the tool itself; the following
  // check shows that the failed install left nothing installed.
  teste::escreverArquivo(pasta / "falso.ipa", "não sou zip");
  os::Erro ei = ap.InstalarApp(ctx, (pasta / "falso.ipa").string());
  ASSERT_TRUE(ei);
  EXPECT_EQ(ei.mensagem(), "avelo install: código de saída 1: error: install: " + (pasta / "falso.ipa").string() +
                               " is not an ipa (zip) archive");
  EXPECT_FALSE(ap.AppInstalado(ctx).first);
  // Only the four signature bytes are those of a zip; the text after them is enough for the
  // simulated install.
  teste::escreverArquivo(pasta / "BrascaQuiral.ipa", std::string("PK\x03\x04", 4) + "resto do pacote");
  EXPECT_FALSE(ap.InstalarApp(ctx, (pasta / "BrascaQuiral.ipa").string()));
  EXPECT_TRUE(ap.AppInstalado(ctx).first);

  // Every call is in the journal, run in dados, with the id last.
  auto d = diario();
  std::vector<std::vector<std::string>> args;
  for (auto& l : d) {
    EXPECT_EQ(l["fase"], "fim");
    // The temporary path may pass through symbolic links, so it is resolved before being compared
    // with the folder the tool reports.
    EXPECT_EQ(l["pasta"], fs::canonical(dados).string());
    EXPECT_GT(l["pid"].get<int>(), 0);
    args.push_back(l["args"].get<std::vector<std::string>>());
    EXPECT_EQ(args.back().back(), "--udid=Q1");
    // Status 1 is expected only for the install of falso.ipa, and 0 for the other calls.
    EXPECT_EQ(l["status"].get<int>(), args.back()[0] == "install" && args.back()[1].find("falso") != std::string::npos ? 1 : 0);
  }
  // Eleven operations ran above but twelve calls are expected. "image auto" sits at index 4, right
  // where the fifth operation begins, so the extra call comes after it.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[1], (std::vector<std::string>{"devmode", "enable", "--enable-post-restart", "--udid=Q1"}));
  EXPECT_EQ(args[4], (std::vector<std::string>{"image", "auto", "--basedir=" + (dados / "imagens").string(), "--udid=Q1"}));
}

// When enable is refused, RevelarDevMode falls back to reveal and reports success if that works,
// although the mode is still off. Callers therefore have to ask DevModeLigado again. The three
// entries are enable, reveal and that query.
TEST_F(Sim, DevModeQueNaoHabilitaCaiNoReveal) {
  cenario({{"aparelhos", {{"Q1", {{"devmode", false}, {"devmode_habilita", false}}}}}});
  auto ap = aparelho("Q1");
  EXPECT_FALSE(ap.RevelarDevMode(ctx));
  EXPECT_FALSE(ap.DevModeLigado(ctx).first);
  auto d = diario();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["args"][1], "enable");
  EXPECT_EQ(d[0]["status"], 1);
  EXPECT_EQ(d[1]["args"], json({"devmode", "reveal", "--udid=Q1"}));
  EXPECT_EQ(d[1]["status"], 0);

  // An entry under "comandos" replaces the tool's answer for that command with a fixed status and
  // output. With both enable and reveal refused, the error carries the status and text of the
  // second.
  cenario({{"aparelhos", {{"Q1", {{"devmode", false}, {"devmode_habilita", false}}}}},
           {"comandos", {{"devmode reveal", {{"status", 4}, {"linhas", {"reveal recusado"}}}}}}});
  os::Erro e = ap.RevelarDevMode(ctx);
  EXPECT_EQ(e.mensagem(), "avelo devmode: código de saída 4: reveal recusado");
}

// Exit status 0 is not taken as proof of mounting: the first case still gives an error, built from
// the last line printed, "montagem adiada", and not from "baixando imagem". In the second the tool
// itself fails, so the message has the exit code form.
TEST_F(Sim, MontarImagemQueNaoMonta) {
  cenario({{"aparelhos", {{"Q1", json::object()}}},
           {"comandos", {{"image auto", {{"status", 0}, {"linhas", {"baixando imagem", "montagem adiada"}}}}}}});
  EXPECT_EQ(aparelho("Q1").MontarImagem(ctx).mensagem(), "imagem de desenvolvedor não montou: montagem adiada");

  cenario({{"aparelhos", {{"Q1", {{"imagem", {{"montavel", false}}}}}}}});
  EXPECT_EQ(aparelho("Q1").MontarImagem(ctx).mensagem(),
            "avelo image: código de saída 1: error: mount image: device refused the developer disk image");
}

TEST_F(Sim, ListarSegueOCenarioRelido) {
  // Written by hand: the tool lists in the file's order, which a sorted
  // JSON object would lose.
  teste::escreverArquivo(pasta / "cenario.json",
                         R"({"aparelhos": {"Q2": {}, "Q1": {}, "Q3": {"listado": false}}})");
  auto [ids, erro] = vimbo::Listar(ctx, ex);
  EXPECT_FALSE(erro) << erro.mensagem();
  EXPECT_EQ(ids, (std::vector<std::string>{"Q2", "Q1"}));

  // An unlisted device disappears from the list, and commands aimed at it fail as not found.
  cenario({{"aparelhos", {{"Q1", {{"listado", false}}}}}});
  EXPECT_TRUE(vimbo::Listar(ctx, ex).first.empty());
  auto [ligado, e] = aparelho("Q1").DevModeLigado(ctx);
  EXPECT_EQ(e.mensagem(), "avelo devmode: código de saída 1: error: device not found: Q1");

  // The last line is empty, and the message must use the last one with text, "falha no cabo".
  cenario({{"comandos", {{"list", {{"status", 2}, {"linhas", {"falha no cabo", ""}}}}}}});
  auto [ids2, e2] = vimbo::Listar(ctx, ex);
  EXPECT_TRUE(ids2.empty());
  EXPECT_EQ(e2.mensagem(), "avelo list: código de saída 2: falha no cabo");
}

TEST_F(Sim, AgenteDeTunelMantidoParadoERelancado) {
  if (!livre(28100)) GTEST_SKIP() << "127.0.0.1:28100 ocupada";
  cenario({{"aparelhos", {{"Q1", {{"confiado", true}, {"tunel", {{"address", "fd00::5"}, {"rsdPort", 1234}}}}},
                          {"Q2", json::object()}}}});
  Guardiao g(supervisor::ServicoTunel((dados / "pareamento").string()), dados.string(), fileno(log));
  std::vector<vimbo::Tunel> tuneis;
  ASSERT_TRUE(esperarAte([&] {
    auto [t, lido] = vimbo::Tuneis("http://127.0.0.1:28100");
    tuneis = t;
    return lido;
  }));
  // Q2 is absent because the scenario does not mark it "confiado"; the address and port of Q1 come
  // from its "tunel" entry.
  EXPECT_EQ(tuneis, (std::vector<vimbo::Tunel>{{"Q1", "fd00::5", 1234, 60105}}));
  // A second agent cannot take the port from the running one.
  auto [s2, e2] = ex.Rodar(ctx, supervisor::ServicoTunel((dados / "pareamento").string()).Args);
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after the
  // port free to vary.
  EXPECT_EQ(e2.mensagem().rfind("avelo tunnel: código de saída 1: error: tunnel agent: listen tcp 127.0.0.1:28100: ", 0), 0u)
      << e2.mensagem();

  // The same running agent has to notice the change: Q2 is now trusted and gets a tunnel too, and
  // a pairing record exists for each device.
  cenario({{"aparelhos", {{"Q1", {{"confiado", true}}}, {"Q2", {{"confiado", true}}}}}});
  EXPECT_EQ(vimbo::Tuneis("http://127.0.0.1:28100").first.size(), 2u);
  EXPECT_TRUE(fs::exists(dados / "pareamento" / "Q1.plist"));
  EXPECT_TRUE(fs::exists(dados / "pareamento" / "Q2.plist"));
  // The agent still runs but answers 503, which Tuneis must report as not read instead of as an
  // empty list. This scenario stays in force during the relaunch below, so there the restart is
  // seen through the keeper's reports, and HTTP is asked only once the 503 is removed.
  cenario({{"aparelhos", {{"Q1", {{"confiado", true}}}}}, {"agente_tunel", {{"status", 503}}}});
  auto [t503, lido503] = vimbo::Tuneis("http://127.0.0.1:28100");
  EXPECT_FALSE(lido503);

  // stopagent ends it; the keeper sees "parou" and starts it again.
  vimbo::ExecutorReal curto = ex;
  curto.Limite = 20s;
  auto [s, e] = curto.Rodar(ctx, {"tunnel", "stopagent"});
  EXPECT_FALSE(e) << e.mensagem();
  ASSERT_TRUE(esperarAte([&] { return g.vistos().size() >= 3; }, 5000ms));
  EXPECT_EQ(g.vistos(), (std::vector<std::string>{"ligando", "parou", "ligando"}));
  cenario({{"aparelhos", {{"Q1", {{"confiado", true}}}}}});
  EXPECT_TRUE(esperarAte([&] { return vimbo::Tuneis("http://127.0.0.1:28100").second; }));

  g.parar();
  // The agent died with its keeper.
  EXPECT_FALSE(vimbo::Tuneis("http://127.0.0.1:28100").second);
  EXPECT_EQ(g.vistos().size(), 3u);  // no report after the cancel
  std::string l = textoLog();
  EXPECT_NE(l.find("[tunnel start --userspace --pair-record-path=" + (dados / "pareamento").string() + "]\n"
                   "tunnel agent listening on 127.0.0.1:28100\n"),
            std::string::npos)
      << l;
  // A second stopagent with none running is fine.
  EXPECT_FALSE(curto.Rodar(ctx, {"tunnel", "stopagent"}).second);
}

// A handset-side service: "/ola" answers, "/" streams until the test ends.
class ServicoDoAparelho {
 public:
  // Opens the listening socket before starting the thread, so a client can connect as soon as the
  // constructor returns. A failed listen throws before there is a thread to join.
  explicit ServicoDoAparelho(int porta) {
    std::tie(fim_, acabar_) = os::Contexto::comCancelamento(os::Contexto::fundo());
    auto [fd, erro] = os::escutarTCP("127.0.0.1", static_cast<uint16_t>(porta));
    if (erro) throw std::runtime_error(erro.mensagem());
    servidor_ = std::make_unique<http::Servidor>(fd, [this](http::Requisicao& req, http::Resposta& resp) {
      if (req.caminho == "/ola") {
        resp.escrever(200, "olá");
        return;
      }
      // Sends a frame roughly every 50 ms until fim_ is cancelled or enviar returns an error.
      resp.iniciarFluxo(200);
      while (!fim_.terminado() && !resp.enviar("quadro\n")) fim_.esperar(50ms);
    });
    t_ = std::thread([this] { servidor_->servir(); });
  }
  // The order matters: cancelling fim_ lets open stream handlers leave their loop, parar then
  // stops the server, and only after that is the thread running servir joined.
  ~ServicoDoAparelho() {
    acabar_();
    servidor_->parar();
    t_.join();
  }

 private:
  os::Contexto fim_;
  os::Cancelar acabar_;
  std::unique_ptr<http::Servidor> servidor_;
  std::thread t_;
};

// Tries 100 ports from inicio and returns the first free one, or 0 when none is. Callers start at
// 18100, 18200 and 19200, so their ranges do not overlap.
int portaLivreDesde(int inicio) {
  for (int p = inicio; p < inicio + 100; ++p)
    if (teste::portaLivre(p)) return p;
  return 0;
}

TEST_F(Sim, ForwardRepassaEMorrerCortaALigacao) {
  if (!livre(8100)) GTEST_SKIP() << "127.0.0.1:8100 ocupada";
  int porta = portaLivreDesde(18100);
  ServicoDoAparelho servico(porta);
  cenario({{"aparelhos", {{"Q1", {{"portas", {{"8100", porta}}}}}}}});
  auto servicos = supervisor::ServicosDoAparelho("Q1", Runner, "W.pelvet");
  // Of the services for a device, index 0 is runwda, 1 the forward of 8100 and 2 the forward of
  // 9100.
  Guardiao g(servicos[1], dados.string(), fileno(log));

  http::Cliente cliente(2s);
  http::Pedido ola;
  ola.url = "http://127.0.0.1:8100/ola";
  ASSERT_TRUE(esperarAte([&] {
    auto [r, e] = cliente.fazer(ctx, ola);
    return !e && r.status == 200 && r.corpo == "olá";
  }));

  http::Pedido fluxo;
  fluxo.url = "http://127.0.0.1:8100/";
  auto [f, ef] = http::abrirFluxo(ctx, fluxo);
  ASSERT_FALSE(ef) << ef.mensagem();
  char buf[256];
  // Reading once proves that data flows through the forward before it is cut, so the end seen
  // later has to come from its death.
  auto [n, en] = f->ler(buf, sizeof buf);
  ASSERT_FALSE(en);
  EXPECT_GT(n, 0u);

  // Unplugged: new connections are refused while the forward runs on.
  cenario({{"aparelhos", {{"Q1", {{"listado", false}, {"portas", {{"8100", porta}}}}}}}});
  EXPECT_TRUE(cliente.fazer(ctx, ola).second);
  cenario({{"aparelhos", {{"Q1", {{"portas", {{"8100", porta}}}}}}}});
  EXPECT_FALSE(cliente.fazer(ctx, ola).second);

  g.parar();
  // The open stream is cut: reading ends (with an error or at the end) soon.
  auto t0 = std::chrono::steady_clock::now();
  // Frames already buffered may still arrive after the forward has died, so reads go on until an
  // error or zero bytes. The 3 s limit is checked after each read that brought data.
  for (;;) {
    auto [m, em] = f->ler(buf, sizeof buf);
    if (em || m == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 3s) << "a ligação seguiu depois do forward morrer";
  }
  auto [r, e] = cliente.fazer(ctx, ola);
  EXPECT_TRUE(e);
  EXPECT_EQ(g.vistos(), (std::vector<std::string>{"ligando"}));

  auto d = diario();
  ASSERT_FALSE(d.empty());
  // A start entry is written before the outcome is known, hence the null status; the calls in the
  // preparation test are read from their "fim" entries.
  EXPECT_EQ(d[0]["fase"], "inicio");
  EXPECT_EQ(d[0]["args"], json({"forward", "8100", "8100", "--udid=Q1"}));
  EXPECT_TRUE(d[0]["status"].is_null());
}

// With no mapping for 9100 the forward exits by itself. The keeper reports this as "caiu" with the
// code, unlike the "parou" seen after stopagent.
TEST_F(Sim, ForwardSemPortaNoAparelhoCai) {
  cenario({{"aparelhos", {{"Q1", json::object()}}}});
  auto servicos = supervisor::ServicosDoAparelho("Q1", Runner, "W.pelvet");
  Guardiao g(servicos[2], dados.string(), fileno(log));
  ASSERT_TRUE(esperarAte([&] { return g.vistos().size() >= 2; }));
  g.parar();
  // Looks at the second report only, as the keeper may have started the service again before parar
  // took effect.
  EXPECT_EQ(g.vistos()[1], "caiu: código de saída 1");
  EXPECT_NE(textoLog().find("error: forward: device port 9100 unreachable"), std::string::npos);
}

TEST_F(Sim, RunwdaIniciaOAgenteEOLevaJunto) {
  auto roteiro = pasta / "agente.sh";
  // The pid file is written after args.txt, so once it has content the arguments are complete.
  // exec turns the shell into sleep under the same pid, which makes the recorded pid the one that
  // must die with runwda.
  teste::escreverArquivo(roteiro, "#!/bin/sh\necho \"$@\" > \"" + (pasta / "args.txt").string() + "\"\necho $$ > \"" +
                                      (pasta / "agente.pid").string() + "\"\necho agente no ar\nexec sleep 30\n");
  fs::permissions(roteiro, fs::perms::owner_all);
  cenario({{"agente", roteiro.string()},
           {"agente_config", "/cfg/agente.json"},
           {"agente_args", {"--diario", "/d/a.jsonl"}},
           {"aparelhos", {{"Q1", {{"apps", {Runner}}, {"portas", {{"8100", 18111}, {"9100", 19111}}}}}}}});
  auto servicos = supervisor::ServicosDoAparelho("Q1", Runner, "W.pelvet");
  Guardiao g(servicos[0], dados.string(), fileno(log));
  ASSERT_TRUE(esperarAte([&] { return !aparar(teste::lerArquivo(pasta / "agente.pid")).empty(); }));
  std::string pid = aparar(teste::lerArquivo(pasta / "agente.pid"));
  EXPECT_EQ(aparar(teste::lerArquivo(pasta / "args.txt")),
            "--http 127.0.0.1:18111 --tela 127.0.0.1:19111 --config /cfg/agente.json --diario /d/a.jsonl");
  EXPECT_FALSE(processoAcabou(pid));

  g.parar();
  EXPECT_TRUE(esperarAte([&] { return processoAcabou(pid); }, 3000ms)) << "o agente sobreviveu ao runwda";
  EXPECT_EQ(g.vistos(), (std::vector<std::string>{"ligando"}));
  std::string l = textoLog();
  EXPECT_NE(l.find("[runwda --bundleid=" + std::string(Runner)), std::string::npos);
  EXPECT_NE(l.find("agente no ar\n"), std::string::npos) << l;
}

// Both causes make runwda exit with 1, even when the agent itself ended with 4, so the keeper's
// report cannot tell them apart and the log line must. The log is shared by both rounds, which is
// why each case looks for a different text.
TEST_F(Sim, RunwdaQueFalha) {
  auto roteiro = pasta / "agente.sh";
  teste::escreverArquivo(roteiro, "#!/bin/sh\necho agente quebrou\nexit 4\n");
  fs::permissions(roteiro, fs::perms::owner_all);
  struct Caso {
    const char* nome;
    json cenario;
    std::string linha;
  } casos[] = {
      {"runner ausente", {{"aparelhos", {{"Q1", json::object()}}}},
       "error: runwda: app " + std::string(Runner) + " not installed"},
      {"agente falha", {{"agente", roteiro.string()}, {"aparelhos", {{"Q1", {{"apps", {Runner}}}}}}},
       "error: runwda: test runner ended: código de saída 4"},
  };
  for (const auto& c : casos) {
    cenario(c.cenario);
    auto servicos = supervisor::ServicosDoAparelho("Q1", Runner, "W.pelvet");
    Guardiao g(servicos[0], dados.string(), fileno(log));
    ASSERT_TRUE(esperarAte([&] { return g.vistos().size() >= 2; })) << c.nome;
    g.parar();
    EXPECT_EQ(g.vistos()[1], "caiu: código de saída 1") << c.nome;
    EXPECT_NE(textoLog().find(c.linha), std::string::npos) << c.nome << "\n" << textoLog();
  }
}

TEST_F(Sim, RunwdaSemAgenteRodaAteSerMorto) {
  cenario({{"aparelhos", {{"Q1", {{"apps", {Runner}}}}}}});
  // Without an "agente" the runner does not end by itself, so the limit is cut from 20 s to 500 ms
  // to have the executor kill it. The error must then match ErrPrazoEsgotado and still carry the
  // last line printed.
  ex.Limite = 500ms;
  auto args = supervisor::ServicosDoAparelho("Q1", Runner, "W.pelvet")[0].Args;
  auto [saida, erro] = ex.Rodar(ctx, args);
  EXPECT_TRUE(os::eh(erro, os::ErrPrazoEsgotado));
  EXPECT_EQ(erro.mensagem(), "avelo runwda: processo morto: prazo esgotado: running test runner " + std::string(Runner));
}

}  // namespace

namespace {

// runwda and the two forwards together bring up the simulated agent at the
// addresses quiral uses, and cancelling the session takes it all down.
TEST_F(Sim, SessaoComOAgenteSimulado) {
  if (!livre(8100) || !livre(9100)) GTEST_SKIP() << "8100 ou 9100 ocupada";
  // The local variable http hides the namespace of that name, yet http::Cliente below still works,
  // because lookup before :: ignores variables.
  int http = portaLivreDesde(18200), tela = portaLivreDesde(19200);
  cenario({{"agente", teste::programa("tests/sim/agente/agente").string()},
           {"aparelhos", {{"Q1", {{"apps", {Runner}}, {"portas", {{"8100", http}, {"9100", tela}}}}}}}});
  // Held by pointer because a Guardiao cannot be moved: it owns a mutex, and its thread keeps its
  // address.
  std::vector<std::unique_ptr<Guardiao>> sessao;
  for (auto& s : supervisor::ServicosDoAparelho("Q1", Runner, "W.pelvet"))
    sessao.push_back(std::make_unique<Guardiao>(s, dados.string(), fileno(log)));

  http::Cliente cliente(2s);
  http::Pedido status;
  status.url = "http://127.0.0.1:8100/status";
  std::string corpo;
  ASSERT_TRUE(esperarAte([&] {
    auto [r, e] = cliente.fazer(ctx, status);
    corpo = r.corpo;
    return !e && r.status == 200;
  }, 10000ms)) << textoLog();
  // With exceptions turned off, bad JSON gives a discarded value that is not an object, so the
  // next check fails and shows the body.
  json j = json::parse(corpo, nullptr, false);
  ASSERT_TRUE(j.is_object()) << corpo;

  // The 9100 forward is a process of its own and may come up a moment later.
  http::Pedido stream;
  stream.url = "http://127.0.0.1:9100/";
  std::unique_ptr<http::Fluxo> f;
  os::Erro ef;
  ASSERT_TRUE(esperarAte([&] {
    std::tie(f, ef) = http::abrirFluxo(ctx, stream);
    return !ef;
  }, 10000ms)) << ef.mensagem();
  EXPECT_EQ(f->status(), 200);
  f->fechar();

  // Goes to the agent's own port, past the forward. It must answer now and refuse later, which
  // separates the agent's death from the mere loss of the forward.
  http::Pedido direto;
  direto.url = "http://127.0.0.1:" + std::to_string(http) + "/status";
  EXPECT_FALSE(cliente.fazer(ctx, direto).second);

  for (auto& g : sessao) g->parar();
  auto [r, e] = cliente.fazer(ctx, status);
  EXPECT_TRUE(e) << r.status;
  // Not only the forward is gone: the agent itself died with runwda.
  EXPECT_TRUE(esperarAte([&] { return static_cast<bool>(cliente.fazer(ctx, direto).second); }, 3000ms));
  for (auto& g : sessao) EXPECT_EQ(g->vistos(), (std::vector<std::string>{"ligando"}));
}

}  // namespace
