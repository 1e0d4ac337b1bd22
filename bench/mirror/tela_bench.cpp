// The "/tela" relay against the simulated agent's screen stream on loopback:
// the latency from a frame's creation in the agent to its arrival at a
// client, read through the relay and straight from the agent in the same run
// (p50/p99 of each, and the relay's share), and the relay's CPU time per
// frame at 20 and 60 frames a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "painel/tela.hpp"
#include "simulador.hpp"
#include "wda/wda.hpp"

using nlohmann::json;

namespace {

int64_t agoraUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double percentil(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Medida {
  std::vector<double> latenciasUs;  // arrival - creation, per frame
  double cpuS = 0;                  // this process's CPU time while reading
};

// Reads n frames of an MJPEG stream and times each one's arrival (its last
// byte) against the creation time the agent stamped on it.
bool lerQuadros(const std::string& url, int n, Medida& m) {
  http::Pedido p;
  p.url = url;
  auto [f, e] = http::abrirFluxo(os::Contexto::fundo(), p);
  if (e || f->status() != 200) return false;
  std::string buf;
  std::vector<char> b(1 << 16);
  std::clock_t cpu0 = std::clock();
  int lidos = 0;
  while (lidos < n) {
    size_t cab = buf.find("\r\n\r\n");
    if (cab != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      size_t cr = buf.find("X-Criado-Us: ");
      if (cl == std::string::npos || cr == std::string::npos || cl > cab || cr > cab) return false;
      size_t tamanho = std::stoul(buf.substr(cl + 16));
      if (buf.size() >= cab + 4 + tamanho + 2) {
        int64_t criado = std::stoll(buf.substr(cr + 13));
        if (lidos > 0) m.latenciasUs.push_back(static_cast<double>(agoraUs() - criado));  // the first waits for the connection
        buf.erase(0, cab + 4 + tamanho + 2);
        ++lidos;
        continue;
      }
    }
    auto [k, el] = f->ler(b.data(), b.size());
    if (el || k == 0) return false;
    buf.append(b.data(), k);
  }
  m.cpuS = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  return true;
}

struct Bancada {
  agente_teste::Simulador agente{AGENTE_PROGRAMA, json{{"tela", {{"largura", 390}, {"altura", 844}}}, {"densidade", 2}}};
  painel::Tela tela{agente.urlTela()};
  int fdEscuta = -1;
  std::unique_ptr<http::Servidor> servidor;
  std::thread thread;
  int porta = 0;

  Bancada() {
    porta = agente_teste::portaLivre();
    auto [fd, e] = os::escutarTCP("127.0.0.1", static_cast<uint16_t>(porta));
    if (e) throw std::runtime_error(e.mensagem());
    servidor = std::make_unique<http::Servidor>(fd, tela.manipulador());
    thread = std::thread([this] { servidor->servir(); });
  }
  ~Bancada() {
    servidor->parar();
    thread.join();
  }
  std::string urlRele() const { return "http://127.0.0.1:" + std::to_string(porta) + "/tela?t=1"; }
};

Bancada& bancada() {
  static Bancada b;
  return b;
}

void BM_TelaRele(benchmark::State& st) {
  auto& b = bancada();
  int fps = static_cast<int>(st.range(0));
  auto c = wda::Novo(b.agente.urlHttp());
  if (auto e = c->AjustarImagem(fps, 60, 50)) {
    st.SkipWithError(e.mensagem().c_str());
    return;
  }
  const int n = fps * 4;  // four seconds of frames each way
  Medida direto, rele;
  for (auto _ : st) {
    if (!lerQuadros(b.agente.urlTela() + "/", n, direto) || !lerQuadros(b.urlRele(), n, rele)) {
      st.SkipWithError("fluxo");
      return;
    }
  }
  st.counters["direto_p50_us"] = percentil(direto.latenciasUs, 0.50);
  st.counters["direto_p99_us"] = percentil(direto.latenciasUs, 0.99);
  st.counters["rele_p50_us"] = percentil(rele.latenciasUs, 0.50);
  st.counters["rele_p99_us"] = percentil(rele.latenciasUs, 0.99);
  st.counters["acrescimo_p50_us"] = st.counters["rele_p50_us"] - st.counters["direto_p50_us"];
  st.counters["acrescimo_p99_us"] = st.counters["rele_p99_us"] - st.counters["direto_p99_us"];
  // This process holds the relay and the reading client: the relay's share
  // is what reading through it costs beyond reading straight.
  st.counters["cpu_rele_us_por_quadro"] = (rele.cpuS - direto.cpuS) * 1e6 / n;
  st.counters["cpu_cliente_us_por_quadro"] = direto.cpuS * 1e6 / n;
}
BENCHMARK(BM_TelaRele)->Arg(20)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
