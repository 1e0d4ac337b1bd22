/*
 * Runs the loop quiral::orquestrarCom against a simulated world. Mundo supplies the outside
 * actions as lambdas in quiral::Laco, answers from its fields and records what was asked; its
 * clock advances when the loop sleeps, so waits of 25 or 90 seconds finish at once. A test sets up
 * the world, changes it in antesDoPasso before chosen passes, calls rodar with a number of passes,
 * then reads the counters, the log file and the phase in Estado. The loop sleeps 2 seconds before
 * each pass, so pass p happens at 2p seconds.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "orquestrar.hpp"
#include "os/log.hpp"
#include "os/sistema.hpp"
#include "pasta_temp.hpp"

using namespace std::chrono_literals;
using quiral::Config;
using quiral::Estado;

namespace {

// The world the loop sees, changed by the test between passes, on a clock
// that only moves when the loop sleeps.
struct Mundo {
  os::Relogio::time_point agora{};
  std::vector<std::string> listados;
  std::vector<vimbo::Tunel> tuneis;
  bool tuneisLidos = true;
  std::function<std::pair<std::string, os::Erro>(const std::string&)> preparar = [](const std::string&) {
    return std::pair<std::string, os::Erro>{"pronto", {}};
  };
  bool pronto = false;
  os::Erro erroAjuste;
  std::deque<os::Erro> errosApp;  // one per try; empty = success

  // What the loop did.
  std::vector<std::string> preparados;  // "udid pacote reinstalar"
  // The context is kept with the service so that a test can ask later whether the loop ended it.
  struct Mantido {
    os::Contexto ctx;
    supervisor::Servico servico;
  };
  std::vector<Mantido> mantidos;
  int ajustes = 0, aberturas = 0, esquecimentos = 0;
  std::string pacote;

  int passo = 0;
  std::function<void(int)> antesDoPasso;  // passo counts from 1
  int passos = 0;                         // stop after this many

  quiral::Laco laco() {
    quiral::Laco l;
    l.agora = [this] { return agora; };
    l.dormir = [this](const os::Contexto&, os::Duracao d) {
      // Returning false ends the loop, so rodar(n) gives n passes. The clock and passo move before
      // the hook runs, and the hook therefore sees what the previous pass left and alters what the
      // next one reads.
      if (passo >= passos) return false;
      agora += d;
      ++passo;
      if (antesDoPasso) antesDoPasso(passo);
      return true;
    };
    l.pastaPareamento = "/dados/pareamento";
    l.pararAgenteAntigo = [](const os::Contexto&) {};
    // No process starts; the request is merely recorded.
    l.manter = [this](const os::Contexto& c, const supervisor::Servico& s) { mantidos.push_back({c, s}); };
    l.listar = [this](const os::Contexto&) { return std::pair<std::vector<std::string>, os::Erro>{listados, {}}; };
    l.tuneis = [this] { return std::pair<std::vector<vimbo::Tunel>, bool>{tuneis, tuneisLidos}; };
    l.preparar = [this](const os::Contexto&, const std::string& udid, const std::string& p, bool re) {
      // An empty package leaves two spaces in a row, which is why tests expect "A  nao".
      preparados.push_back(udid + " " + p + " " + (re ? "sim" : "nao"));
      auto [f, e] = preparar(udid);
      return std::pair<orquestrador::Fase, os::Erro>{f, e};
    };
    l.pacote = [this] { return pacote; };
    l.pronto = [this] { return pronto; };
    l.ajustarImagem = [this](int, int, int) {
      ++ajustes;
      return erroAjuste;
    };
    l.esquecerTamanho = [] {};
    l.esquecer = [this] { ++esquecimentos; };
    l.abrirWhatsApp = [this] {
      ++aberturas;
      if (errosApp.empty()) return os::Erro();
      auto e = errosApp.front();
      errosApp.pop_front();
      return e;
    };
    return l;
  }

  int sessoesVivas() const {
    int n = 0;
    // A session is counted by its service named wda, as long as the context given with it has not
    // ended.
    for (auto& m : mantidos)
      if (m.servico.Nome == "wda" && !m.ctx.terminado()) ++n;
    return n;
  }
};

struct Laco : testing::Test {
  // pasta comes before estado because members are built in order and estado takes its path.
  teste::PastaTemp pasta;
  Estado estado{pasta.caminho().string(), ""};
  Config cfg;
  Mundo m;
  int fdLog = -1;

  void SetUp() override {
    fdLog = os::abrirParaAcrescentar((pasta / "log").string(), 0644).first;
    os::log::definirSaida(fdLog);
  }
  // Detaches the log from this test's file before the next test begins.
  void TearDown() override { os::log::definirSaida(-1); }
  std::string log() { return teste::lerArquivo(pasta / "log"); }
  void rodar(int passos) {
    m.passos = passos;
    quiral::orquestrarCom(os::Contexto::fundo(), cfg, estado, m.laco());
  }
  std::string fase() { return estado.fase(); }
  static vimbo::Tunel tunel(const std::string& udid, const std::string& end) { return {udid, end, 58783, 60105}; }
};

size_t contar(const std::string& texto, const std::string& trecho) {
  size_t n = 0;
  for (size_t i = texto.find(trecho); i != std::string::npos; i = texto.find(trecho, i + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(Laco, SemAparelhoEOTunelParaSempre) {
  rodar(2);
  EXPECT_EQ(fase(), "sem_quillo");
  // Two passes without a device, yet the tunnel service is started once.
  ASSERT_EQ(m.mantidos.size(), 1u);
  EXPECT_EQ(m.mantidos[0].servico.Nome, "tunel");
  EXPECT_EQ(m.mantidos[0].servico.Args.back(), "--pair-record-path=/dados/pareamento");
}

TEST_F(Laco, EsperaOTunelAte25sDepoisPreparaPeloCabo) {
  m.listados = {"A"};
  std::vector<std::string> fases;
  m.antesDoPasso = [&](int p) {
    // The hook of pass 1 runs before the first pass has set a phase.
    if (p > 1) fases.push_back(fase());
  };
  // 2 + 25 = 27 s falls between passes, so the 14th, at 28 s, is the first that may prepare.
  rodar(14);  // 2 s a pass: listed at 2 s, prepared on the pass 25 s later
  EXPECT_EQ(fases.front(), "conexao");
  EXPECT_NE(log().find("fase conexao A abrindo a conexão segura com o Quillo…"), std::string::npos);
  ASSERT_EQ(m.preparados.size(), 1u);
  EXPECT_EQ(m.preparados[0], "A  nao");
  EXPECT_EQ(fase(), "iniciando");
  EXPECT_EQ(m.sessoesVivas(), 1);
}

TEST_F(Laco, MudancaDeTunelSoEncerraDepoisDeDuasLeituras) {
  m.listados = {"A"};
  m.tuneis = {tunel("A", "fd00::1")};
  m.pronto = true;
  m.antesDoPasso = [&](int p) {
    if (p == 4) m.tuneis = {tunel("A", "fd00::2")};  // once
    // The old address is back by the next reading, so the single change must be ignored.
    if (p == 5) m.tuneis = {tunel("A", "fd00::1")};
    // The second reading of the same new address, in pass 8, is what ends the session.
    if (p == 7 || p == 8) m.tuneis = {tunel("A", "fd00::3")};  // twice in a row
    if (p == 6) {
      EXPECT_EQ(contar(log(), "sessão encerrada"), 0u);
    }
  };
  rodar(9);
  EXPECT_EQ(contar(log(), "sessão encerrada: ligação mudou"), 1u);
  // Prepared again in the same pass and a new session started.
  EXPECT_EQ(m.preparados.size(), 2u);
  EXPECT_EQ(m.sessoesVivas(), 1);
}

TEST_F(Laco, PacoteNovoDuranteSessaoProntaReinstalaNoMesmoPasso) {
  m.listados = {"A"};
  m.tuneis = {tunel("A", "fd00::1")};
  m.pronto = true;
  m.pacote = "/dados/BrascaQuiral.ipa";
  m.antesDoPasso = [&](int p) {
    if (p == 4) estado.pedirRefazer();
  };
  // Pass 4 is the last, so ending, preparing and starting again must all fit in it.
  rodar(4);
  EXPECT_EQ(contar(log(), "sessão encerrada: ligação mudou"), 1u);
  ASSERT_EQ(m.preparados.size(), 2u);
  EXPECT_EQ(m.preparados[1], "A /dados/BrascaQuiral.ipa sim");
  EXPECT_EQ(fase(), "iniciando");
}

TEST_F(Laco, PacoteChegadoSemAparelhoFicaPendente) {
  m.antesDoPasso = [&](int p) {
    // The request comes with no device listed and has to outlive two passes before one appears.
    if (p == 1) estado.pedirRefazer();
    if (p == 3) {
      m.listados = {"A"};
      m.tuneis = {tunel("A", "fd00::1")};
      m.preparar = [](const std::string&) { return std::pair<std::string, os::Erro>{"devmode", orquestrador::ErrDevModeDesligado}; };
    }
    if (p == 5) m.preparar = [](const std::string&) { return std::pair<std::string, os::Erro>{"pronto", {}}; };
  };
  m.pacote = "/p.ipa";
  rodar(7);
  ASSERT_GE(m.preparados.size(), 2u);
  EXPECT_EQ(m.preparados[0], "A /p.ipa sim");
  // Still owed after a preparation that stopped early, then installed.
  EXPECT_EQ(m.preparados[1], "A /p.ipa sim");
  EXPECT_EQ(fase(), "iniciando");
  // Developer mode off is shown without a detail text.
  EXPECT_NE(log().find("fase devmode A \n"), std::string::npos) << log();
}

TEST_F(Laco, DoisAparelhosEOPreferido) {
  // B is preferred and must win although A is listed first.
  cfg.Udid = "B";
  m.listados = {"A", "B"};
  m.tuneis = {tunel("A", "fd00::1"), tunel("B", "fd00::2")};
  m.pronto = true;
  m.antesDoPasso = [&](int p) {
    if (p == 4) m.listados = {"A"};
  };
  rodar(7);
  EXPECT_EQ(m.preparados.front(), "B  nao");
  // Changing to the other device counts as a change of link, not as an unplugging.
  EXPECT_EQ(contar(log(), "Quillo desligado do cabo"), 0u);
  EXPECT_EQ(contar(log(), "sessão encerrada: ligação mudou"), 1u);
  EXPECT_EQ(m.preparados.back(), "A  nao");
}

TEST_F(Laco, DesligarEncerraASessaoEMataSeusProcessos) {
  m.listados = {"A"};
  m.tuneis = {tunel("A", "fd00::1")};
  m.pronto = true;
  m.antesDoPasso = [&](int p) {
    if (p == 4) m.listados = {};
  };
  rodar(4);
  EXPECT_EQ(fase(), "sem_quillo");
  EXPECT_EQ(contar(log(), "sessão encerrada: Quillo desligado do cabo"), 1u);
  int sessao = 0;
  // The tunnel outlives the session; the other three services end with it.
  for (auto& mm : m.mantidos) {
    if (mm.servico.Nome == "tunel") {
      EXPECT_FALSE(mm.ctx.terminado());
    } else {
      ++sessao;
      EXPECT_TRUE(mm.ctx.terminado()) << mm.servico.Nome;
    }
  }
  EXPECT_EQ(sessao, 3);
}

TEST_F(Laco, AgenteQueParaDeResponderEncerraEm20s) {
  m.listados = {"A"};
  m.tuneis = {tunel("A", "fd00::1")};
  m.pronto = true;
  std::vector<std::string> fases;
  m.antesDoPasso = [&](int p) {
    // fases[i] holds the phase left by pass i, because the push happens before pass i + 1.
    fases.push_back(fase());
    if (p == 4) m.pronto = false;
  };
  // The agent goes silent at 8 s and the last pass is at 32 s, which covers the 20 s limit but
  // leaves no time for a second ending.
  rodar(16);
  EXPECT_EQ(fases[3], "pronto");
  EXPECT_EQ(fases[5], "iniciando");
  EXPECT_EQ(contar(log(), "sessão encerrada: o app do Quillo parou de responder"), 1u);
}

TEST_F(Laco, AgenteQueNuncaRespondeEncerraEm90s) {
  m.listados = {"A"};
  m.tuneis = {tunel("A", "fd00::1")};
  // 48 passes reach 96 s: enough for one limit of 90 s, too short for a second.
  rodar(48);
  EXPECT_EQ(contar(log(), "sessão encerrada: o app do Quillo não abriu em 90 s"), 1u);
}

TEST_F(Laco, AjustesRepetidosEWhatsAppSoDepoisDeles) {
  m.listados = {"A"};
  m.tuneis = {tunel("A", "fd00::1")};
  m.pronto = true;
  m.erroAjuste = os::Erro::novo("wda POST /appium/settings: 500");
  m.antesDoPasso = [&](int p) {
    if (p == 5) {
      // Three refusals so far, and the app stays closed until the settings are accepted.
      EXPECT_EQ(m.ajustes, 3);
      EXPECT_EQ(m.aberturas, 0);
      m.erroAjuste = os::Erro();
    }
  };
  rodar(6);
  EXPECT_EQ(m.ajustes, 4);  // not asked again once accepted
  EXPECT_EQ(m.aberturas, 1);
}

TEST_F(Laco, WhatsAppTentadoNoMaximoTresVezes) {
  m.listados = {"A"};
  m.tuneis = {tunel("A", "fd00::1")};
  m.pronto = true;
  // Five errors are queued, more than the three tries allowed, so the limit and not a success is
  // what stops them.
  for (int i = 0; i < 5; ++i) m.errosApp.push_back(os::Erro::novo("app ausente"));
  rodar(8);
  EXPECT_EQ(m.aberturas, 3);
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(log().find("abrir WhatsApp (tentativa " + std::to_string(i) + "): app ausente"), std::string::npos);
  // Failing to open the app does not take the session out of its ready phase.
  EXPECT_EQ(fase(), "pronto");
}

TEST_F(Laco, FalhaDePreparoMostraDetalhe) {
  m.listados = {"A"};
  m.tuneis = {tunel("A", "fd00::1")};
  m.preparar = [](const std::string&) {
    return std::pair<std::string, os::Erro>{"imagem", os::Erro::novo("avelo image: código de saída 1: sem rede")};
  };
  rodar(5);
  EXPECT_EQ(fase(), "imagem");
  // Every 6 s at most: passes at 2, 4, 6, 8, 10 s prepare at 2 and 8.
  EXPECT_EQ(m.preparados.size(), 2u);
  EXPECT_NE(log().find("fase imagem A avelo image: código de saída 1: sem rede"), std::string::npos);
}
