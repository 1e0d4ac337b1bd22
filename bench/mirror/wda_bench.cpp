// The agent client against the simulated agent on loopback: commands per
// second and tap round trips (p50/p99), beside the bare HTTP round trip of
// the same request, so the client's own share shows; and the screen stream's
// frame latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "controle/controle.hpp"
#include "simulador.hpp"
#include "wda/wda.hpp"

using nlohmann::json;

namespace {

// Times taps, typing, button presses, readiness checks and stream frames against one simulator,
// built on first use and shared by the benchmarks here. Apart from the concurrent and stream
// cases, each benchmark hands medir a callable that does one operation and returns true on
// success. medir times each call by itself, and percentis turns the samples into counters. The
// stream case takes its samples from the time stamps carried by the frames instead.
agente_teste::Simulador& simulador() {
  static agente_teste::Simulador s(AGENTE_PROGRAMA, json{{"elementos", {"Send"}}, {"apps", {"app.um"}}}, false);
  return s;
}

// Sorts the caller's samples in place. With no samples, as after an early failure, it adds no
// counters.
void percentis(benchmark::State& st, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // The index is q times the count, rounded down: with 60 samples p50 reads index 30 and p99 index
  // 59, the slowest one.
  auto p = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  st.counters["p50_us"] = p(0.50);
  st.counters["p99_us"] = p(0.99);
}

template <class F>
void medir(benchmark::State& st, F&& f) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f()) {
      st.SkipWithError("falhou");
      break;
    }
    // The clock is read before push_back runs, so growing the vector is not part of a sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  st.SetItemsProcessed(st.iterations());
  percentis(st, us);
}

void BM_ToqueCliente(benchmark::State& st) {
  auto c = wda::Novo(simulador().urlHttp());
  auto acoes = controle::AcoesToque(195, 422, 60);
  // An untimed tap first keeps any first-use work out of the samples; if it fails, the loop in
  // medir does not run.
  if (c->Acoes(acoes)) st.SkipWithError("agente");
  medir(st, [&] { return !c->Acoes(acoes); });
}
BENCHMARK(BM_ToqueCliente)->UseRealTime();

// The same request with the bare HTTP client and a session made beforehand.
void BM_ToqueHttpCru(benchmark::State& st) {
  auto& s = simulador();
  http::Cliente cli;
  http::Pedido p;
  p.metodo = "POST";
  p.url = s.urlHttp() + "/session";
  p.cabecalhos.definir("Content-Type", "application/json");
  p.corpo = R"({"capabilities":{"alwaysMatch":{}}})";
  p.comCorpo = true;
  auto [r, e] = cli.fazer(os::Contexto::fundo(), p);
  if (e) {
    st.SkipWithError("sessão");
    return;
  }
  std::string id = json::parse(r.corpo)["Value"]["SessionId"];
  p.url = s.urlHttp() + "/session/" + id + "/actions";
  // Serialised once, outside the loop, so the samples hold no JSON work for the request.
  p.corpo = controle::AcoesToque(195, 422, 60).dump();
  medir(st, [&] {
    auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(15));
    auto [resp, erro] = cli.fazer(ctx, p);
    return !erro && resp.status == 200;
  });
}
BENCHMARK(BM_ToqueHttpCru)->UseRealTime();

// Several callers at once: the command queue serialises them.
void BM_ToqueConcorrente(benchmark::State& st) {
  static std::unique_ptr<wda::Cliente> c;
  // Thread 0 makes the shared client before its loop, and the library holds the threads at the
  // loop start until all have arrived.
  if (st.thread_index() == 0) c = wda::Novo(simulador().urlHttp());
  auto acoes = controle::AcoesToque(10, 10, 60);
  for (auto _ : st)
    if (c->Acoes(acoes)) st.SkipWithError("falhou");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ToqueConcorrente)->Threads(4)->UseRealTime();

void BM_Digitar200(benchmark::State& st) {
  auto c = wda::Novo(simulador().urlHttp());
  std::string texto;
  // Five characters forty times give 200 characters, or 280 bytes in UTF-8, since two of the five
  // take two bytes.
  for (int i = 0; i < 40; ++i) texto += "ação!";
  medir(st, [&] { return !c->Digitar(texto); });
}
BENCHMARK(BM_Digitar200)->UseRealTime();

void BM_TocarBotao(benchmark::State& st) {
  auto c = wda::Novo(simulador().urlHttp());
  medir(st, [&] { return !c->TocarBotao({"Enviar", "Send"}); });
}
BENCHMARK(BM_TocarBotao)->UseRealTime();

void BM_Pronto(benchmark::State& st) {
  auto c = wda::Novo(simulador().urlHttp());
  // Pronto itself returns true for success, so it is not negated as the error results above are.
  medir(st, [&] { return c->Pronto(); });
}
BENCHMARK(BM_Pronto)->UseRealTime();

// Creation to arrival of stream frames at the quiral defaults (20 fps, 60 %,
// quality 50); frames skipped by the agent are counted as drops.
void BM_QuadroLatencia(benchmark::State& st) {
  auto& s = simulador();
  auto c = wda::Novo(s.urlHttp());
  if (c->AjustarImagem(20, 60, 50)) {
    st.SkipWithError("ajustes");
    return;
  }
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  auto [leitor, e] = agente_teste::abrirTela(ctx, s.urlTela());
  if (e) {
    st.SkipWithError("tela");
    return;
  }
  agente_teste::LeitorQuadros::Parte q;
  std::vector<double> us;
  uint64_t primeiro = 0, ultimo = 0, n = 0;
  for (auto _ : st) {
    if (!leitor->proximo(q)) {
      st.SkipWithError("fluxo acabou");
      break;
    }
    // Zero stands for no frame seen yet.
    if (!primeiro) primeiro = q.numero;
    ultimo = q.numero;
    ++n;
    us.push_back(static_cast<double>(q.recebidoUs - q.criadoUs));
  }
  leitor->fechar();
  // If the first number is 10 and the last 71, the span is 62 frames; with 60 received, 2 were
  // lost.
  st.counters["perdidos"] = static_cast<double>(ultimo - primeiro + 1 - n);
  st.SetItemsProcessed(st.iterations());
  percentis(st, us);
}
BENCHMARK(BM_QuadroLatencia)->Iterations(60)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
