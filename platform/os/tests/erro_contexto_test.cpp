/*
 * Tests how errors keep their identity when wrapped, and how contexts end: by cancellation, by
 * deadline, and with callbacks registered through aoTerminar. The timing cases use wide margins so
 * that a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/contexto.hpp"
#include "os/erro.hpp"

using namespace std::chrono_literals;

TEST(Erro, IdentidadeAtravesDoEmbrulho) {
  const os::Erro sentinela = os::Erro::novo("falhou");
  // Same text from a separate call to novo, which must not match: eh compares identity.
  const os::Erro mesmoTexto = os::Erro::novo("falhou");
  os::Erro e = os::Erro::embrulhar("passo 2: ", os::Erro::embrulhar("passo 1: ", sentinela));
  EXPECT_EQ(e.mensagem(), "passo 2: passo 1: falhou");
  EXPECT_TRUE(os::eh(e, sentinela));
  EXPECT_FALSE(os::eh(e, mesmoTexto));
  EXPECT_FALSE(os::eh(os::Erro(), sentinela));
  EXPECT_FALSE(static_cast<bool>(os::Erro()));
}

TEST(Contexto, CancelarChegaAosFilhosENaoAoPai) {
  auto [pai, cancelarPai] = os::Contexto::comCancelamento(os::Contexto::fundo());
  auto [filho, cancelarFilho] = os::Contexto::comCancelamento(pai);
  // With an hour left on its own limit, neto can only have ended through filho.
  auto [neto, cancelarNeto] = os::Contexto::comLimite(filho, 1h);
  cancelarFilho();
  EXPECT_TRUE(filho.terminado());
  EXPECT_TRUE(neto.terminado());
  EXPECT_TRUE(os::eh(neto.erro(), os::ErrCancelado));
  EXPECT_FALSE(pai.terminado());
  cancelarPai();
  EXPECT_TRUE(pai.terminado());
}

TEST(Contexto, PrazoTerminaComErroProprio) {
  auto inicio = os::Relogio::now();
  auto [ctx, c] = os::Contexto::comLimite(os::Contexto::fundo(), 50ms);
  // False means the context ended before the wait did. The bounds show that the 50 ms deadline,
  // not the 5 s wait, ended it.
  EXPECT_FALSE(ctx.esperar(5s));
  auto passou = os::Relogio::now() - inicio;
  EXPECT_GE(passou, 45ms);
  EXPECT_LT(passou, 2s);
  EXPECT_TRUE(os::eh(ctx.erro(), os::ErrPrazoEsgotado));
  // A child inherits the parent's nearer deadline.
  auto [filho, cf] = os::Contexto::comLimite(ctx, 1h);
  EXPECT_TRUE(filho.terminado());
}

TEST(Contexto, AoTerminarUmaVezEEsperaChamadaEmCurso) {
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  std::atomic<int> chamadas{0};
  std::atomic<bool> dentro{false}, saiu{false};
  auto r = ctx.aoTerminar([&] {
    dentro = true;
    std::this_thread::sleep_for(100ms);
    ++chamadas;
    saiu = true;
  });
  // The callback runs inside the cancelling call, so a second thread is needed for soltar to meet
  // it halfway.
  std::thread t([c = cancelar] { c(); });
  while (!dentro) std::this_thread::yield();
  r.soltar();  // must wait for the running callback
  // saiu is set last in the callback, so it would still be false had soltar returned early.
  EXPECT_TRUE(saiu);
  t.join();
  cancelar();
  EXPECT_EQ(chamadas, 1);
  int depois = 0;
  auto r2 = ctx.aoTerminar([&] { ++depois; });  // already ended: runs now
  EXPECT_EQ(depois, 1);
}

TEST(Contexto, RegistroSoltoNaoEChamado) {
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  int n = 0;
  { auto r = ctx.aoTerminar([&] { ++n; }); }
  // r has left its scope by now, which withdrew the callback before the cancellation.
  cancelar();
  EXPECT_EQ(n, 0);
}
