// Manter with an injected clock and start function.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "supervisor/supervisor.hpp"

namespace {

using namespace std::chrono_literals;
using supervisor::Manter;

// The wait doubles from 1 s: 1, 2, 4, 8. The fifth step would be 16 s, so the 15 s cap takes over
// there. The count 1000 checks that the cap also holds where a plain shift by n would overflow.
TEST(Espera, Tabela) {
  std::pair<int, os::Duracao> casos[] = {{0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 15s}, {5, 15s}, {6, 15s}, {1000, 15s}};
  for (auto [n, d] : casos) EXPECT_EQ(supervisor::Espera(n), d) << n;
}

// A clock that moves only when a run lasts or a pause passes.
struct Cena {
  os::Relogio::time_point agora{};
  std::vector<std::chrono::seconds> pausas;
  std::vector<std::pair<std::string, std::string>> relatos;
  // The fake pause compares after recording itself, so a value of 6 ends the scene at the sixth
  // pause. The default 0 would cancel at the first one.
  size_t pausasAteCancelar = 0;
  os::Contexto ctx;
  os::Cancelar cancelar;

  // The pair goes into existing members, hence std::tie rather than a structured binding.
  Cena() { std::tie(ctx, cancelar) = os::Contexto::comCancelamento(os::Contexto::fundo()); }

  // Both lambdas capture this, so the Cena has to stay in place and outlive the Manter call that
  // uses them.
  supervisor::Tempo tempo() {
    return {[this] { return agora; },
            [this](const os::Contexto& c, os::Duracao d) {
              pausas.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
              agora += d;
              // The pause is recorded and the clock moved before the cancel, so the last pause
              // still counts. The value returned after that is false, which tells Manter the pause
              // was cut and no further run may start.
              if (pausas.size() >= pausasAteCancelar) cancelar();
              return !c.terminado();
            }};
  }
  supervisor::Relatar relatar() {
    return [this](const std::string& nome, const std::string& estado) { relatos.emplace_back(nome, estado); };
  }
};

using Pausas = std::vector<std::chrono::seconds>;

TEST(Manter, FalhasSeguidasEsperamCadaVezMais) {
  Cena c;
  c.pausasAteCancelar = 6;
  int partidas = 0;
  // The run does not move the fake clock, so it lasts 0 s and the count of failures in a row keeps
  // growing.
  Manter(c.ctx, "wda", [&](const os::Contexto&) { ++partidas; return os::Erro::novo("código de saída 1"); },
         supervisor::Espera, c.relatar(), c.tempo());
  EXPECT_EQ(c.pausas, (Pausas{1s, 2s, 4s, 8s, 15s, 15s}));
  EXPECT_EQ(partidas, 6);
  // Six runs with two reports apiece, one at the start and one at the fall.
  ASSERT_EQ(c.relatos.size(), 12u);
  for (size_t i = 0; i < c.relatos.size(); i += 2) {
    EXPECT_EQ(c.relatos[i], (std::pair<std::string, std::string>{"wda", "ligando"}));
    EXPECT_EQ(c.relatos[i + 1], (std::pair<std::string, std::string>{"wda", "caiu: código de saída 1"}));
  }
}

TEST(Manter, RodadaLongaZeraAContagem) {
  // A run of more than 60 s zeroes the count before its own pause is chosen. For 0, 0, 61, 0 the
  // counts are 0, 1, 0, 1, giving 1, 2, 1, 2 s. Exactly 60 s does not reset, while 60.5 s does, so
  // the duration must not be truncated to whole seconds before the comparison.
  struct Caso {
    const char* nome;
    std::vector<os::Duracao> duracoes;
    Pausas esperadas;
  } casos[] = {
      {"61 s zera", {0s, 0s, 61s, 0s}, {1s, 2s, 1s, 2s}},
      {"primeira de 61 s", {61s, 0s}, {1s, 2s}},
      {"60 s não zera", {0s, 60s, 0s}, {1s, 2s, 4s}},
      {"60,5 s zera", {0s, 60500ms, 0s}, {1s, 1s, 2s}},
  };
  for (const auto& k : casos) {
    Cena c;
    // One pause follows each run, so the cancel falls on the last duration and i stays inside the
    // vector.
    c.pausasAteCancelar = k.duracoes.size();
    size_t i = 0;
    Manter(c.ctx, "tunel",
           [&](const os::Contexto&) {
             // Moving the clock inside the run is what gives the run its length in Manter's eyes.
             c.agora += k.duracoes[i++];
             return os::Erro::novo("x");
           },
           supervisor::Espera, c.relatar(), c.tempo());
    EXPECT_EQ(c.pausas, k.esperadas) << k.nome;
  }
}

// A run that ends without error is restarted too, with the same growing pauses as a failure. The
// state reported is "parou" instead of "caiu: ".
TEST(Manter, SaidaNormalEParouEReinicia) {
  Cena c;
  c.pausasAteCancelar = 3;
  int partidas = 0;
  Manter(c.ctx, "porta8100", [&](const os::Contexto&) { ++partidas; return os::Erro(); }, supervisor::Espera,
         c.relatar(), c.tempo());
  EXPECT_EQ(partidas, 3);
  EXPECT_EQ(c.pausas, (Pausas{1s, 2s, 4s}));
  std::vector<std::pair<std::string, std::string>> esperado;
  for (int k = 0; k < 3; ++k) {
    esperado.emplace_back("porta8100", "ligando");
    esperado.emplace_back("porta8100", "parou");
  }
  EXPECT_EQ(c.relatos, esperado);
}

TEST(Manter, CancelarDuranteARodadaVoltaSemRelato) {
  Cena c;
  // High enough that the fake pause cannot cancel; the thread has to do it while the run is still
  // blocked.
  c.pausasAteCancelar = 100;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    c.cancelar();
  });
  // Real time is measured here, because the Cena's own clock would stand still.
  auto t0 = std::chrono::steady_clock::now();
  Manter(c.ctx, "wda",
         [](const os::Contexto& ctx) {
           ctx.esperarFim();
           return os::Erro::embrulhar("processo morto: ", ctx.erro());
         },
         supervisor::Espera, c.relatar(), c.tempo());
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(c.pausas.empty());
  // The run returns an error, yet neither "caiu" nor a pause follows: a context that ended during
  // the run outranks the run's result.
  EXPECT_EQ(c.relatos, (std::vector<std::pair<std::string, std::string>>{{"wda", "ligando"}}));
}

TEST(Manter, CancelarDuranteAPausaVoltaNaHora) {
  // The real clock and sleep: the pause is long, the cancel comes early.
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  std::vector<std::string> estados;
  int partidas = 0;
  // The thread works on its own copy of the cancel function.
  std::thread t([c = cancelar] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  Manter(ctx, "tunel", [&](const os::Contexto&) { ++partidas; return os::Erro::novo("falhou"); },
         [](int) { return std::chrono::duration_cast<os::Duracao>(30s); },
         [&](const std::string&, const std::string& e) { estados.push_back(e); });
  t.join();
  // The pause asked for is 30 s, so returning within 2 s shows the cancel woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(partidas, 1);
  EXPECT_EQ(estados, (std::vector<std::string>{"ligando", "caiu: falhou"}));
}

TEST(Manter, ContextoJaTerminadoNaoInicia) {
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  cancelar();
  // Starts and reports share this counter, so zero proves that neither happened.
  int chamadas = 0;
  Manter(ctx, "x", [&](const os::Contexto&) { ++chamadas; return os::Erro(); }, supervisor::Espera,
         [&](const std::string&, const std::string&) { ++chamadas; });
  EXPECT_EQ(chamadas, 0);
}

// The tunnel service takes the pairing record and no handset id, while the three handset services
// end with "--udid=". Their order in the list is part of the expectation.
TEST(Servicos, ArgumentosDaFerramenta) {
  using supervisor::Servico;
  EXPECT_EQ(supervisor::ServicoTunel("/d/pareamento"),
            (Servico{"tunel", {"tunnel", "start", "--userspace", "--pair-record-path=/d/pareamento"}}));
  auto s = supervisor::ServicosDoAparelho("U1", "br.runner", "W.pelvet");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (Servico{"wda",
                           {"runwda", "--bundleid=br.runner", "--testrunnerbundleid=br.runner",
                            "--pelvetconfig=W.pelvet", "--udid=U1"}}));
  EXPECT_EQ(s[1], (Servico{"porta8100", {"forward", "8100", "8100", "--udid=U1"}}));
  EXPECT_EQ(s[2], (Servico{"porta9100", {"forward", "9100", "9100", "--udid=U1"}}));
}

}  // namespace
