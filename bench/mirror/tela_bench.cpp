// The "/tela" relay on loopback, in a process of its own, fed by a source
// that sends every frame to two clients at the same instant: one reads the
// source straight, the other through the relay. Each frame is thus seen twice
// and the relay's added latency is the difference of its two arrivals, frame
// by frame (p50/p99 of those differences). The relay's CPU time per frame is
// its own process's (every thread's run time from /proc), beside its context
// switches per frame (steadier on a shared machine); its memory is its
// resident size. Frames are the simulated agent's JPEGs, taken once.
//
//   QUIRAL_TELA_QUADROS  frames measured per case (default 1200)
//   QUIRAL_TELA_CPU      a core to pin the relay's process to
//   QUIRAL_TELA_ENVOLTORIO  a command (words split at spaces) the relay's
//                        process runs under, say an instruction counter
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "painel/tela.hpp"
#include "simulador.hpp"
#include "wda/wda.hpp"

using nlohmann::json;

namespace {

const char* const kFronteira = "--BoundaryString";

int64_t agoraUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double percentil(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

int quadrosPorCaso() {
  const char* v = std::getenv("QUIRAL_TELA_QUADROS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 1200;
}

// ---- the relay's process ----

int servirRele(const std::string& origem, int porta) {
  if (const char* cpu = std::getenv("QUIRAL_TELA_CPU")) {
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(std::atoi(cpu), &s);
    sched_setaffinity(0, sizeof s, &s);
  }
  auto [fd, e] = os::escutarTCP("127.0.0.1", static_cast<uint16_t>(porta));
  if (e) {
    std::fprintf(stderr, "rele: %s\n", e.mensagem().c_str());
    return 1;
  }
  painel::Tela tela(origem);
  http::Servidor servidor(fd, tela.manipulador());
  servidor.servir();
  return 0;
}

// Run time of every thread of a process so far, in nanoseconds.
double tempoDeCpuNs(int pid) {
  double total = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total += ns;
  }
  return total;
}

// Context switches of every thread of a process so far.
double trocasDeContexto(int pid) {
  double total = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    for (std::string l; std::getline(f, l);)
      if (l.find("ctxt_switches:") != std::string::npos) total += std::atof(l.c_str() + l.find(':') + 1);
  }
  return total;
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
double memoriaKb(int pid, const std::string& campo) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(f, l))
    if (l.compare(0, campo.size() + 1, campo + ":") == 0) return std::atof(l.c_str() + campo.size() + 1);
  return 0;
}

// ---- the source ----

// Sends the current frame to every client as soon as it is made; a client
// that is behind gets the newest frame next.
class Fonte {
 public:
  explicit Fonte(std::vector<std::string> jpegs) : jpegs_(std::move(jpegs)) {}

  void servir(http::Requisicao& req, http::Resposta& resp) {
    resp.cabecalhos.definir("Content-Type", std::string("multipart/x-mixed-replace; boundary=") + kFronteira);
    resp.cabecalhos.definir("Cache-Control", "no-cache, private");
    if (resp.iniciarFluxo(200) || req.metodo == "HEAD") return;
    std::unique_lock<std::mutex> l(mu_);
    ++clientes_;
    cv_.notify_all();
    uint64_t visto = geracao_;
    for (;;) {
      cv_.wait(l, [&] { return geracao_ != visto || fim_; });
      if (fim_) return;
      visto = geracao_;
      auto parte = parte_;
      l.unlock();
      if (resp.enviar(*parte)) return;
      l.lock();
    }
  }

  // Makes frames at fps from number primeiro on until parar(), calling
  // aoQuadro(number) just before each one goes out.
  void produzir(int fps, uint64_t primeiro, const std::function<void(uint64_t)>& aoQuadro) {
    auto periodo = std::chrono::microseconds(1000000 / fps);
    auto proximo = std::chrono::steady_clock::now();
    for (uint64_t k = primeiro;; ++k) {
      {
        std::unique_lock<std::mutex> l(mu_);
        if (cv_.wait_until(l, proximo, [&] { return fim_; })) return;
      }
      aoQuadro(k);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (fim_) return;
      }
      const std::string& jpeg = jpegs_[k % jpegs_.size()];
      auto parte = std::make_shared<std::string>(
          std::string("--") + kFronteira + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
          std::to_string(jpeg.size()) + "\r\nX-Quadro: " + std::to_string(k) +
          "\r\nX-Criado-Us: " + std::to_string(agoraUs()) + "\r\n\r\n" + jpeg + "\r\n");
      {
        std::lock_guard<std::mutex> l(mu_);
        parte_ = std::move(parte);
        ++geracao_;
      }
      cv_.notify_all();
      proximo += periodo;
    }
  }

  // Before the clients of a round come in.
  void abrir() {
    std::lock_guard<std::mutex> l(mu_);
    fim_ = false;
    clientes_ = 0;
  }
  // Until n clients are in (false after the limit).
  bool esperarClientes(int n, os::Duracao limite) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limite, [&] { return clientes_ >= n; });
  }

  void parar() {
    {
      std::lock_guard<std::mutex> l(mu_);
      fim_ = true;
    }
    cv_.notify_all();
  }

  double bytesPorQuadro() const {
    double t = 0;
    for (auto& j : jpegs_) t += static_cast<double>(j.size());
    return t / static_cast<double>(jpegs_.size());
  }

 private:
  std::vector<std::string> jpegs_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t geracao_ = 0;
  int clientes_ = 0;
  std::shared_ptr<const std::string> parte_;
  bool fim_ = false;
};

// The agent's frames at the bench's size and quality.
std::vector<std::string> quadrosDoAgente(int n) {
  agente_teste::Simulador agente(AGENTE_PROGRAMA, json{{"tela", {{"largura", 390}, {"altura", 844}}}, {"densidade", 2}},
                                 false);
  auto c = wda::Novo(agente.urlHttp());
  if (auto e = c->AjustarImagem(60, 60, 50)) throw std::runtime_error(e.mensagem());
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(30));
  auto [leitor, e] = agente_teste::abrirTela(ctx, agente.urlTela());
  if (e) throw std::runtime_error(e.mensagem());
  std::vector<std::string> jpegs;
  agente_teste::LeitorQuadros::Parte p;
  while (static_cast<int>(jpegs.size()) < n + 2 && leitor->proximo(p)) jpegs.push_back(p.jpeg);
  if (static_cast<int>(jpegs.size()) < n + 2) throw std::runtime_error("agente: fluxo curto");
  leitor->fechar();
  jpegs.erase(jpegs.begin(), jpegs.begin() + 2);  // the first came before the settings
  return jpegs;
}

struct Bancada {
  Fonte fonte{quadrosDoAgente(60)};
  std::unique_ptr<http::Servidor> servidor;
  std::thread thread;
  int portaFonte = 0, portaRele = 0;
  std::unique_ptr<os::Processo> rele;

  Bancada() {
    portaFonte = agente_teste::portaLivre();
    auto [fd, e] = os::escutarTCP("127.0.0.1", static_cast<uint16_t>(portaFonte));
    if (e) throw std::runtime_error(e.mensagem());
    servidor = std::make_unique<http::Servidor>(
        fd, [this](http::Requisicao& q, http::Resposta& r) { fonte.servir(q, r); });
    thread = std::thread([this] { servidor->servir(); });
    portaRele = agente_teste::portaLivre();
    os::Comando c;
    c.programa = std::filesystem::read_symlink("/proc/self/exe").string();
    c.args = {"--rele", urlFonte(), std::to_string(portaRele)};
    if (const char* env = std::getenv("QUIRAL_TELA_ENVOLTORIO")) {
      std::vector<std::string> palavras;
      std::istringstream ss(env);
      for (std::string w; ss >> w;) palavras.push_back(w);
      if (!palavras.empty()) {
        c.args.insert(c.args.begin(), c.programa);
        c.args.insert(c.args.begin(), palavras.begin() + 1, palavras.end());
        c.programa = palavras.front();
      }
    }
    c.saida = os::Saida::herdar();
    auto [p, ep] = os::Processo::iniciar(c);
    if (ep) throw std::runtime_error("rele: " + ep.mensagem());
    rele = std::move(p);
  }
  ~Bancada() {
    // Asked first, so that a wrapper can write what it counted.
    ::kill(rele->pid(), SIGTERM);
    if (!rele->esperarPor(std::chrono::seconds(20))) rele->matar();
    rele->esperar(os::Contexto::fundo());
    fonte.parar();
    servidor->parar();
    thread.join();
  }
  std::string urlFonte() const { return "http://127.0.0.1:" + std::to_string(portaFonte); }
  std::string urlRele() const { return "http://127.0.0.1:" + std::to_string(portaRele) + "/tela?t=1"; }
};

Bancada& bancada() {
  static Bancada b;
  return b;
}

// Reads a stream until its end, noting each frame's arrival by its number
// (looked at once the reader's thread has ended).
struct Leitor {
  std::map<uint64_t, int64_t> chegada;
  std::map<uint64_t, int64_t> criado;
  bool falhou = false;

  void ler(const std::string& url) {
    std::unique_ptr<agente_teste::LeitorQuadros> leitor;
    for (int i = 0; i < 500 && !leitor; ++i) {  // the relay's process may still be starting
      auto [l, e] = agente_teste::abrirTela(os::Contexto::fundo(), url);
      if (!e) leitor = std::move(l);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!leitor) {
      falhou = true;
      return;
    }
    agente_teste::LeitorQuadros::Parte p;
    while (leitor->proximo(p)) {
      chegada[p.numero] = p.recebidoUs;
      criado[p.numero] = p.criadoUs;
    }
  }
};

void BM_TelaRele(benchmark::State& st) {
  auto& b = bancada();
  const int fps = static_cast<int>(st.range(0));
  const int n = quadrosPorCaso();
  const uint64_t aquecimento = 30;  // both streams are open and steady
  std::vector<double> acrescimo, direto;
  double cpuNs = 0, trocas = 0;
  int perdidos = 0;
  for (auto _ : st) {
    Leitor reto, rele;
    b.fonte.abrir();
    std::thread tReto([&] { reto.ler(b.urlFonte() + "/"); });
    std::thread tRele([&] { rele.ler(b.urlRele()); });
    // Frames start once the straight reader and the relay are both in.
    bool dentro = b.fonte.esperarClientes(2, std::chrono::seconds(10));
    const uint64_t fim = aquecimento + static_cast<uint64_t>(n);
    double cpu0 = 0, cpu1 = 0, trocas0 = 0, trocas1 = 0;
    if (dentro) {
      b.fonte.produzir(fps, 0, [&](uint64_t k) {
        if (k == aquecimento) {
          cpu0 = tempoDeCpuNs(b.rele->pid());
          trocas0 = trocasDeContexto(b.rele->pid());
        }
        if (k == fim) {
          cpu1 = tempoDeCpuNs(b.rele->pid());
          trocas1 = trocasDeContexto(b.rele->pid());
          st.counters["rss_rele_kb"] = memoriaKb(b.rele->pid(), "VmRSS");
          st.counters["pico_rele_kb"] = memoriaKb(b.rele->pid(), "VmHWM");
          b.fonte.parar();  // the streams end: the readers finish
        }
      });
    }
    b.fonte.parar();
    tReto.join();
    tRele.join();
    if (!dentro) reto.falhou = true;
    if (reto.falhou || rele.falhou) {
      st.SkipWithError("fluxo");
      return;
    }
    for (uint64_t k = aquecimento; k < fim; ++k) {
      auto d = reto.chegada.find(k), r = rele.chegada.find(k);
      if (d == reto.chegada.end()) continue;
      if (r == rele.chegada.end()) {
        ++perdidos;
        continue;
      }
      acrescimo.push_back(static_cast<double>(r->second - d->second));
      direto.push_back(static_cast<double>(d->second - reto.criado[k]));
    }
    cpuNs += cpu1 - cpu0;
    trocas += trocas1 - trocas0;
  }
  if (acrescimo.empty()) {
    st.SkipWithError("nenhum par de quadros");
    return;
  }
  st.counters["pares"] = static_cast<double>(acrescimo.size());
  st.counters["perdidos_no_rele"] = perdidos;
  st.counters["bytes_por_quadro"] = b.fonte.bytesPorQuadro();
  st.counters["direto_p50_us"] = percentil(direto, 0.50);
  st.counters["direto_p99_us"] = percentil(direto, 0.99);
  st.counters["acrescimo_p50_us"] = percentil(acrescimo, 0.50);
  st.counters["acrescimo_p99_us"] = percentil(acrescimo, 0.99);
  const double quadros = static_cast<double>(n) * static_cast<double>(st.iterations());
  st.counters["cpu_rele_us_por_quadro"] = cpuNs / 1e3 / quadros;
  st.counters["trocas_rele_por_quadro"] = trocas / quadros;
}
BENCHMARK(BM_TelaRele)->Arg(20)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--rele") return servirRele(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
