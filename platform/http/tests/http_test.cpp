#include <gtest/gtest.h>

#include <utility>  // before asio: its headers use std::exchange
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "http/http.hpp"
#include "os/sistema.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A server on a free loopback port, served on its own thread.
struct ServidorTeste {
  explicit ServidorTeste(http::Manipulador m, http::LimitesServidor lim = {}) {
    auto [fd, e] = os::escutarTCP("127.0.0.1", 0);
    EXPECT_FALSE(e);
    porta = os::portaLocal(fd);
    servidor = std::make_unique<http::Servidor>(fd, std::move(m), lim);
    t = std::thread([this] { servidor->servir(); });
  }
  ~ServidorTeste() {
    servidor->parar();
    t.join();
  }
  std::string url(const std::string& caminho) const { return "http://127.0.0.1:" + std::to_string(porta) + caminho; }
  int porta = 0;
  std::unique_ptr<http::Servidor> servidor;
  std::thread t;
};

// A client that writes raw bytes, for what the ordinary client never sends.
struct Cru {
  asio::io_context ioc;
  tcp::socket s{ioc};
  os::Relogio::time_point inicio = os::Relogio::now();
  std::string recebido;

  explicit Cru(int porta, int bufferRecepcao = 0) {
    s.open(tcp::v4());
    if (bufferRecepcao > 0) s.set_option(asio::socket_base::receive_buffer_size(bufferRecepcao));
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta)});
    s.non_blocking(true);
  }
  // False when the server has already closed.
  bool enviar(std::string_view d) {
    boost::system::error_code ec;
    while (!d.empty()) {
      size_t n = s.write_some(asio::buffer(d.data(), d.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) return false;
      d.remove_prefix(n);
    }
    return true;
  }
  // Reads what is there without waiting; true once the server has closed.
  bool fechada() {
    char buf[65536];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
      if (ec) return true;
      recebido.append(buf, n);
    }
  }
  // How long after the start the server closed, or nothing within limite.
  std::optional<os::Duracao> esperarFim(os::Duracao limite = 5s) {
    auto fim = os::Relogio::now() + limite;
    while (os::Relogio::now() < fim) {
      if (fechada()) return os::Relogio::now() - inicio;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
};

// Deadlines short enough for a test, far enough apart to tell apart.
http::LimitesServidor limitesCurtos() {
  http::LimitesServidor l;
  l.prazoCabecalho = 300ms;
  l.prazoOcioso = 2500ms;
  l.prazoCorpo = 300ms;
  l.prazoEscrita = 300ms;
  return l;
}

http::RespostaCliente pedirEstado(const ServidorTeste& s, os::Duracao limite = 3s) {
  http::Cliente c(limite);
  http::Pedido p;
  p.url = s.url("/estado");
  auto [r, e] = c.fazer(os::Contexto::fundo(), p);
  EXPECT_FALSE(e) << e.mensagem();
  return r;
}

std::string ms(os::Duracao d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

TEST(Http, IdaEVoltaComCorpoECabecalhos) {
  ServidorTeste s([](http::Requisicao& req, http::Resposta& resp) {
    auto [corpo, e] = req.lerTudo(1 << 20);
    resp.cabecalhos.definir("Content-Type", "application/json");
    resp.escrever(201, req.metodo + " " + req.caminho + " " + req.consulta + " " + req.cabecalhos.obter("x-teste") + " " + corpo);
  });
  http::Cliente c;
  http::Pedido p;
  p.metodo = "POST";
  p.url = s.url("/api/x?t=1");
  p.cabecalhos.definir("X-Teste", "sim");
  p.corpo = "{\"a\":1}";
  p.comCorpo = true;
  auto [r, e] = c.fazer(os::Contexto::fundo(), p);
  ASSERT_FALSE(e) << e.mensagem();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.cabecalhos.obter("content-type"), "application/json");
  EXPECT_EQ(r.corpo, "POST /api/x t=1 sim {\"a\":1}");
}

TEST(Http, LimiteTotalDoClienteContraServidorMudo) {
  ServidorTeste s([](http::Requisicao&, http::Resposta& resp) {
    std::this_thread::sleep_for(1s);
    resp.escrever(200, "tarde");
  });
  http::Cliente c(300ms);
  http::Pedido p;
  p.url = s.url("/");
  auto inicio = os::Relogio::now();
  auto [r, e] = c.fazer(os::Contexto::fundo(), p);
  EXPECT_LT(os::Relogio::now() - inicio, 2s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(os::eh(e, os::ErrPrazoEsgotado)) << e.mensagem();
}

TEST(Http, CancelarOContextoInterrompeOFluxo) {
  ServidorTeste s([](http::Requisicao&, http::Resposta& resp) {
    resp.cabecalhos.definir("Content-Type", "text/plain");
    if (resp.iniciarFluxo(200)) return;
    for (int i = 0; i < 1000; ++i) {
      if (resp.enviar("pedaco " + std::to_string(i) + "\n")) return;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  http::Pedido p;
  p.url = s.url("/tela");
  auto [f, e] = http::abrirFluxo(ctx, p);
  ASSERT_FALSE(e) << e.mensagem();
  EXPECT_EQ(f->status(), 200);
  char buf[64];
  auto [n, e1] = f->ler(buf, sizeof buf);
  ASSERT_FALSE(e1);
  EXPECT_EQ(std::string(buf, n).substr(0, 8), "pedaco 0");
  std::thread([c = cancelar] {
    std::this_thread::sleep_for(50ms);
    c();
  }).detach();
  os::Erro fim;
  for (int i = 0; i < 1000 && !fim; ++i) fim = f->ler(buf, sizeof buf).second;
  EXPECT_TRUE(os::eh(fim, os::ErrCancelado)) << fim.mensagem();
}

// A stream that goes quiet after its first piece: a read waiting on it must
// end when the context does, whether it ended before the read or during it.
TEST(Http, FluxoCaladoTerminaComOContexto) {
  struct Caso {
    const char* nome;
    bool prazo;          // a deadline, or a cancel
    bool antesDeLer;     // the context ends before the read begins
    const os::Erro* esperado;
  };
  const Caso casos[] = {
      {"prazo durante a leitura", true, false, &os::ErrPrazoEsgotado},
      {"cancelado durante a leitura", false, false, &os::ErrCancelado},
      {"cancelado antes da leitura", false, true, &os::ErrCancelado},
  };
  std::atomic<bool> fim{false};
  ServidorTeste s([&](http::Requisicao&, http::Resposta& resp) {
    if (resp.iniciarFluxo(200) || resp.enviar("um")) return;
    while (!fim && !resp.clienteFoiEmbora()) std::this_thread::sleep_for(5ms);
  });
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto [ctx, cancelar] = c.prazo ? os::Contexto::comLimite(os::Contexto::fundo(), 2s)
                                   : os::Contexto::comCancelamento(os::Contexto::fundo());
    http::Pedido p;
    p.url = s.url("/");
    auto [f, e] = http::abrirFluxo(ctx, p);
    ASSERT_FALSE(e) << e.mensagem();
    char buf[64];
    auto [n, e1] = f->ler(buf, sizeof buf);
    ASSERT_FALSE(e1) << e1.mensagem();
    EXPECT_EQ(std::string(buf, n), "um");
    if (c.antesDeLer) cancelar();
    std::thread cancelador;
    if (!c.prazo && !c.antesDeLer) cancelador = std::thread([c = cancelar] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto inicio = os::Relogio::now();
    auto [n2, e2] = f->ler(buf, sizeof buf);
    if (cancelador.joinable()) cancelador.join();
    EXPECT_LT(os::Relogio::now() - inicio, 5s);
    EXPECT_EQ(n2, 0u);
    EXPECT_TRUE(os::eh(e2, *c.esperado)) << e2.mensagem();
  }
  fim = true;
}

// A read with a wait of its own says "nothing yet" on a quiet stream, and
// the stream goes on after it: later bytes, then its end.
TEST(Http, LerComEsperaDizNadaAindaEOFluxoSegue) {
  std::mutex mu;
  std::condition_variable cv;
  bool segue = false;
  ServidorTeste s([&](http::Requisicao&, http::Resposta& resp) {
    if (resp.iniciarFluxo(200) || resp.enviar("um")) return;
    {
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, 10s, [&] { return segue; })) return;
    }
    resp.enviar("dois");
  });
  http::Pedido p;
  p.url = s.url("/");
  auto [f, e] = http::abrirFluxo(os::Contexto::fundo(), p);
  ASSERT_FALSE(e) << e.mensagem();
  char buf[64];
  auto [n1, e1] = f->ler(buf, sizeof buf, 5s);
  ASSERT_FALSE(e1) << e1.mensagem();
  EXPECT_EQ(std::string(buf, n1), "um");
  auto inicio = os::Relogio::now();
  for (int i = 0; i < 3; ++i) {
    auto [n2, e2] = f->ler(buf, sizeof buf, 50ms);
    EXPECT_EQ(n2, 0u);
    EXPECT_TRUE(os::eh(e2, http::ErrNadaAinda)) << e2.mensagem();
  }
  EXPECT_LT(os::Relogio::now() - inicio, 5s);
  {
    std::lock_guard<std::mutex> l(mu);
    segue = true;
  }
  cv.notify_all();
  std::string resto;
  for (auto fim = os::Relogio::now() + 10s; resto.size() < 4 && os::Relogio::now() < fim;) {
    auto [n, e3] = f->ler(buf, sizeof buf, 100ms);
    if (os::eh(e3, http::ErrNadaAinda)) continue;
    ASSERT_FALSE(e3) << e3.mensagem();
    ASSERT_GT(n, 0u);
    resto.append(buf, n);
  }
  EXPECT_EQ(resto, "dois");
  // The end is the end, with a wait or without.
  auto [n4, e4] = f->ler(buf, sizeof buf, 5s);
  EXPECT_EQ(n4, 0u);
  EXPECT_FALSE(e4) << e4.mensagem();
  auto [n5, e5] = f->ler(buf, sizeof buf);
  EXPECT_EQ(n5, 0u);
  EXPECT_FALSE(e5) << e5.mensagem();
}

// A write without waiting takes what the connection holds and no more, in
// order, says 0 once it is full, and sees a client that left.
TEST(Http, EnviarSemEsperarTomaOQueCabeEVeOClienteSair) {
#ifdef _WIN32
  GTEST_SKIP() << "escrita sem espera só onde o socket a dá";
#endif
  std::mutex mu;
  std::condition_variable cv;
  std::string tomado;
  bool cedoFalhou = false, cheio = false, depoisDeCheio = false, fechou = false, viuSaida = false, pronto = false;
  ServidorTeste s([&](http::Requisicao&, http::Resposta& resp) {
    auto [n0, e0] = resp.enviarSemEsperar("cedo");
    bool falhou = n0 == 0 && e0;
    if (resp.iniciarFluxo(200)) return;
    std::string t;
    bool encheu = false;
    for (int i = 0; i < 100000 && !encheu; ++i) {
      std::string p(65536, static_cast<char>('a' + i % 26));
      auto [k, e] = resp.enviarSemEsperar(p);
      if (e) break;
      t.append(p, 0, k);
      encheu = k < p.size();
    }
    // Acknowledgements still arriving can make room for a little more: what
    // is taken is kept in order, until a write says 0.
    bool zero = false, erro = false;
    for (int i = 0; i < 100000 && encheu && !zero && !erro; ++i) {
      auto [k2, e2] = resp.enviarSemEsperar("y");
      erro = static_cast<bool>(e2);
      if (k2) t.append("y");
      zero = k2 == 0 && !e2;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      cedoFalhou = falhou;
      tomado = t;
      cheio = encheu;
      depoisDeCheio = zero;
      pronto = true;
    }
    cv.notify_all();
    {
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, 10s, [&] { return fechou; })) return;
    }
    // The client is gone: a write soon fails, without waiting.
    bool saiu = false;
    for (auto fim = os::Relogio::now() + 10s; !saiu && os::Relogio::now() < fim;) {
      saiu = static_cast<bool>(resp.enviarSemEsperar("z").second);
      if (!saiu) std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> l(mu);
    viuSaida = saiu;
    cv.notify_all();
  });
  Cru c(s.porta, 4096);
  c.enviar("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string esperado;
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return pronto; })) << "uma escrita esperou pelo cliente";
    EXPECT_TRUE(cedoFalhou);
    EXPECT_TRUE(cheio);
    EXPECT_TRUE(depoisDeCheio);
    esperado = tomado;
  }
  auto fim = os::Relogio::now() + 10s;
  auto corpo = [&] {
    size_t h = c.recebido.find("\r\n\r\n");
    return h == std::string::npos ? std::string() : c.recebido.substr(h + 4);
  };
  while (corpo().size() < esperado.size() && !c.fechada() && os::Relogio::now() < fim)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c.recebido.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(corpo() == esperado) << corpo().size() << " bytes de " << esperado.size();
  c.s.close();
  std::unique_lock<std::mutex> l(mu);
  fechou = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(l, 15s, [&] { return viuSaida; })) << "a saída do cliente passou despercebida";
}

TEST(Http, ConexaoReaproveitadaEPararFechaFluxosAbertos) {
  std::atomic<int> pedidos{0};
  auto s = std::make_unique<ServidorTeste>([&](http::Requisicao& req, http::Resposta& resp) {
    ++pedidos;
    if (req.caminho == "/fluxo") {
      resp.iniciarFluxo(200);
      while (!resp.enviar("x")) std::this_thread::sleep_for(5ms);
      return;
    }
    resp.escrever(200, "ok");
  });
  http::Cliente c;
  for (int i = 0; i < 3; ++i) {
    http::Pedido p;
    p.url = s->url("/");
    auto [r, e] = c.fazer(os::Contexto::fundo(), p);
    ASSERT_FALSE(e);
    EXPECT_EQ(r.corpo, "ok");
  }
  http::Pedido p;
  p.url = s->url("/fluxo");
  auto [f, e] = http::abrirFluxo(os::Contexto::fundo(), p);
  ASSERT_FALSE(e);
  auto inicio = os::Relogio::now();
  s.reset();  // must not hang on the open stream
  EXPECT_LT(os::Relogio::now() - inicio, 2s);
  EXPECT_EQ(pedidos, 4);
}

// What the handlers of the limit tests saw.
struct Vistos {
  std::mutex mu;
  std::vector<std::string> erros;  // "<path> <error>"
  std::atomic<int> atendendo{0}, maximo{0}, entradas{0};

  void anotar(const std::string& caminho, const os::Erro& e) {
    std::lock_guard<std::mutex> l(mu);
    erros.push_back(caminho + " " + (os::eh(e, os::ErrPrazoEsgotado) ? "prazo" : e ? e.mensagem() : "ok"));
  }
  bool viu(const std::string& item) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(erros.begin(), erros.end(), item) != erros.end();
  }
  void entrar() {
    ++entradas;
    int agora = ++atendendo;
    int m = maximo.load();
    while (agora > m && !maximo.compare_exchange_weak(m, agora)) {
    }
  }
};

http::Manipulador rotasDeTeste(Vistos& v, std::function<void()> lento = {}) {
  return [&v, lento](http::Requisicao& req, http::Resposta& resp) {
    v.entrar();
    if (req.caminho == "/lento" && lento) lento();
    if (req.caminho == "/corpo") {
      auto [corpo, e] = req.lerTudo(1 << 20);
      v.anotar(req.caminho, e);
      if (!e) resp.escrever(200, std::to_string(corpo.size()));
    } else if (req.caminho == "/fluxo") {
      // Pieces for as long as the client takes them, a pause between each.
      os::Erro e = resp.iniciarFluxo(200);
      std::string pedaco(std::stoul(req.consulta.empty() ? "65536" : req.consulta), 'x');
      for (int i = 0; !e && i < 100000; ++i) {
        e = resp.enviar(pedaco);
        if (req.cabecalhos.tem("X-Pausa")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.cabecalhos.obter("X-Pausa"))));
        if (req.cabecalhos.tem("X-Pedacos") && i + 1 >= std::stoi(req.cabecalhos.obter("X-Pedacos"))) break;
      }
      v.anotar(req.caminho, e);
    } else {
      resp.escrever(200, "ok");
    }
    --v.atendendo;
  };
}

// Each kind of slow or silent client is dropped once its deadline passes,
// not before, while an ordinary request is still answered.
TEST(HttpLimites, ClientesLentosEMudosCaemNoPrazo) {
  Vistos v;
  http::LimitesServidor lim = limitesCurtos();
  ServidorTeste s(rotasDeTeste(v), lim);
  const std::string pedido = "GET /estado HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Caso {
    std::string nome;
    std::function<void(Cru&)> agir;  // what the client does before it waits
    os::Duracao espera;              // when the server should drop it
  } casos[] = {
      {"mudo", [](Cru&) {}, lim.prazoCabecalho},
      {"cabeçalho gota a gota",
       [](Cru& c) {
         c.enviar("GET /estado HTTP/1.1\r\nHost: x\r\nX-A: ");
         // A byte now and then does not reset the deadline of the head.
         for (int i = 0; i < 40 && c.enviar("a"); ++i) std::this_thread::sleep_for(25ms);
       },
       lim.prazoCabecalho},
      {"ocioso depois de um pedido", [&](Cru& c) { c.enviar(pedido); }, lim.prazoOcioso},
      {"cabeçalho lento depois de ocioso",
       [&](Cru& c) {
         c.enviar(pedido);
         std::this_thread::sleep_for(lim.prazoCabecalho + 150ms);
         c.enviar("GET / HTTP/1.1\r\n");
       },
       lim.prazoCabecalho + 150ms + lim.prazoCabecalho},
      {"corpo parado",
       [](Cru& c) { c.enviar("POST /corpo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"); },
       lim.prazoCorpo},
  };
  std::vector<std::optional<os::Duracao>> fins(std::size(casos));
  std::vector<std::string> recebidos(std::size(casos));
  std::vector<std::thread> clientes;
  for (size_t i = 0; i < std::size(casos); ++i) {
    clientes.emplace_back([&, i] {
      Cru c(s.porta);
      casos[i].agir(c);
      fins[i] = c.esperarFim(casos[i].espera + 3s);
      recebidos[i] = c.recebido;
    });
  }
  std::this_thread::sleep_for(100ms);
  auto antes = os::Relogio::now();
  EXPECT_EQ(pedirEstado(s).status, 200);
  // Served while the others are held: long before the idle one is let go
  // (a server that waited on them would take the idle deadline at least).
  // Not the head deadline: a loaded machine or Wine takes more than 300 ms.
  EXPECT_LT(os::Relogio::now() - antes, lim.prazoOcioso / 2);
  for (auto& t : clientes) t.join();
  for (size_t i = 0; i < std::size(casos); ++i) {
    SCOPED_TRACE(casos[i].nome);
    ASSERT_TRUE(fins[i]) << "not dropped";
    EXPECT_GE(*fins[i], casos[i].espera - 50ms) << ms(*fins[i]);
    EXPECT_LT(*fins[i], casos[i].espera + 1000ms) << ms(*fins[i]);
  }
  EXPECT_EQ(recebidos[2].rfind("HTTP/1.1 200", 0), 0u) << recebidos[2];
  EXPECT_TRUE(v.viu("/corpo prazo"));
}

// A client that stops reading a stream lets go of its handler once a write
// has made no progress for the write deadline.
TEST(HttpLimites, LeitorParadoSoltaOFluxo) {
  Vistos v;
  http::LimitesServidor lim = limitesCurtos();
  ServidorTeste s(rotasDeTeste(v), lim);
  Cru c(s.porta, 4096);
  c.enviar("GET /fluxo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto fim = os::Relogio::now() + 10s;
  while (!v.viu("/fluxo prazo") && os::Relogio::now() < fim) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(v.viu("/fluxo prazo"));
  EXPECT_TRUE(c.esperarFim(5s));
}

// Streams and uploads that keep moving run far past every deadline: the
// deadlines bound a wait, not a transfer.
TEST(HttpLimites, FluxoEUploadQueAndamPassamDosPrazos) {
  Vistos v;
  http::LimitesServidor lim = limitesCurtos();
  ServidorTeste s(rotasDeTeste(v), lim);

  http::Pedido p;
  p.url = s.url("/fluxo?1000");
  p.cabecalhos.definir("X-Pausa", "100");
  p.cabecalhos.definir("X-Pedacos", "15");
  auto [f, e] = http::abrirFluxo(os::Contexto::fundo(), p);
  ASSERT_FALSE(e) << e.mensagem();
  size_t total = 0;
  char buf[4096];
  for (;;) {
    auto [n, el] = f->ler(buf, sizeof buf);
    ASSERT_FALSE(el) << el.mensagem();
    if (n == 0) break;
    total += n;
  }
  EXPECT_EQ(total, 15000u);

  Cru c(s.porta);
  c.enviar("POST /corpo HTTP/1.1\r\nHost: x\r\nContent-Length: 1500\r\n\r\n");
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.enviar(std::string(100, 'y')));
  }
  auto fim = os::Relogio::now() + 5s;
  while (c.recebido.find("\r\n\r\n1500") == std::string::npos && !c.fechada() && os::Relogio::now() < fim)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(c.recebido.find("\r\n\r\n1500"), std::string::npos) << c.recebido;
  EXPECT_TRUE(v.viu("/corpo ok"));
  EXPECT_TRUE(v.viu("/fluxo ok"));
}

// Requests the server answers on its own, without calling the handler.
TEST(HttpLimites, RecusasDoProprioServidor) {
  Vistos v;
  http::LimitesServidor lim;
  lim.limiteCorpo = 1000;
  lim.limiteCabecalho = 4096;
  ServidorTeste s(rotasDeTeste(v), lim);
  struct Caso {
    std::string pedido;
    std::string status;
  } casos[] = {
      {"POST /corpo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "413"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Grande: " + std::string(5000, 'g') + "\r\n\r\n", "431"},
      {"GET / HTTP/1.1\r\nHost: x\r\nsem dois pontos\r\n\r\n", "400"},
      {"POST /corpo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + std::string(1000, 'z'),
       "200"},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.pedido.substr(0, 60));
    Cru cru(s.porta);
    cru.enviar(c.pedido);
    EXPECT_TRUE(cru.esperarFim(5s));
    EXPECT_EQ(cru.recebido.substr(0, 12), "HTTP/1.1 " + c.status) << cru.recebido;
  }
  EXPECT_EQ(v.entradas, 1);

  // A chunked body past the limit fails its read instead.
  Cru cru(s.porta);
  cru.enviar("POST /corpo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 3; ++i) cru.enviar("190\r\n" + std::string(400, 'c') + "\r\n");
  cru.enviar("0\r\n\r\n");
  EXPECT_TRUE(cru.esperarFim(5s));
  std::lock_guard<std::mutex> l(v.mu);
  ASSERT_EQ(v.erros.size(), 2u);
  EXPECT_NE(v.erros[1].find("/corpo leitura do corpo: "), std::string::npos) << v.erros[1];
}

// Beyond the cap of requests handled at once, requests get 503 at once; the
// ones handled finish, and then the server answers again.
TEST(HttpLimites, LimiteDeAtendimentoSimultaneo) {
  Vistos v;
  std::mutex mu;
  std::condition_variable cv;
  bool solto = false;
  http::LimitesServidor lim;
  lim.maxAtendendo = 4;
  ServidorTeste s(rotasDeTeste(v,
                               [&] {
                                 std::unique_lock<std::mutex> l(mu);
                                 cv.wait(l, [&] { return solto; });
                               }),
                  lim);
  constexpr int kPedidos = 20;
  std::vector<int> status(kPedidos);
  std::vector<std::string> corpos(kPedidos);
  std::vector<std::thread> ts;
  for (int i = 0; i < kPedidos; ++i) {
    ts.emplace_back([&, i] {
      http::Cliente c(10s);
      http::Pedido p;
      p.url = s.url("/lento");
      auto [r, e] = c.fazer(os::Contexto::fundo(), p);
      EXPECT_FALSE(e) << e.mensagem();
      {
        std::lock_guard<std::mutex> l(mu);
        status[i] = r.status;
        corpos[i] = r.corpo;
      }
      if (r.status == 503) {
        EXPECT_EQ(r.corpo, "servidor ocupado\n");
        EXPECT_EQ(r.cabecalhos.obter("Retry-After"), "1");
      }
    });
  }
  // Every request beyond the cap is answered while the cap is held.
  auto fim = os::Relogio::now() + 10s;
  auto respondidos = [&] {
    std::lock_guard<std::mutex> l(mu);
    return std::count(status.begin(), status.end(), 503);
  };
  // The four admitted ones may still be on their way into the handler.
  while ((respondidos() < kPedidos - 4 || v.atendendo < 4) && os::Relogio::now() < fim)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(v.atendendo, 4);
  {
    std::lock_guard<std::mutex> l(mu);
    solto = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 4);
  EXPECT_EQ(std::count(status.begin(), status.end(), 503), kPedidos - 4);
  EXPECT_EQ(v.maximo, 4);
  EXPECT_EQ(pedirEstado(s).status, 200);
}

// The process's threads; -1 where they cannot be counted.
int threadsDoProcesso() {
#ifdef _WIN32
  return -1;
#else
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind("Threads:", 0) == 0) return std::stoi(linha.substr(8));
  return -1;
#endif
}

// Room for about n descriptors more; how many the test may open.
int descritoresPara(int n) {
#ifdef _WIN32
  return n;
#else
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  rlim_t queria = std::min<rlim_t>(r.rlim_max, static_cast<rlim_t>(n) + 1024);
  if (r.rlim_cur < queria) {
    r.rlim_cur = queria;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return static_cast<int>(std::min<rlim_t>(n, r.rlim_cur > 700 ? r.rlim_cur - 700 : 0));
#endif
}

// Thousands of connections that send half a request head hold no thread
// each and no more connections than the cap; the server keeps answering.
TEST(HttpLimites, EnxurradaDeCabecalhosPelaMetade) {
#ifdef _WIN32
  // Wine's server walks every socket it holds on each wait: a third of the
  // flood already shows the cap, and keeps the check short beside other tests.
  const int kConexoes = descritoresPara(1000);
  const os::Duracao kEspera = 20s;
#else
  const int kConexoes = descritoresPara(3000);
  const os::Duracao kEspera = 5s;
#endif
  ASSERT_GE(kConexoes, 1000) << "too few descriptors";

  Vistos v;
  http::LimitesServidor lim;
  lim.prazoCabecalho = 60s;  // the flood is held for the whole check
  lim.maxAtendendo = 8;
  lim.maxConexoes = 256;
  ServidorTeste s(rotasDeTeste(v), lim);
  EXPECT_EQ(pedirEstado(s).status, 200);
  int threadsAntes = threadsDoProcesso();

  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> enxurrada;
  const std::string metade = "GET /estado HTTP/1.1\r\nHost: x\r\n";
  int maxThreads = 0;
  for (int i = 0; i < kConexoes; ++i) {
    auto so = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    so->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.porta)}, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    asio::write(*so, asio::buffer(metade), ec);  // a reset here is the server making room
    enxurrada.push_back(std::move(so));
    if (i % 100 == 0) maxThreads = std::max(maxThreads, threadsDoProcesso());
  }
  // Answered while the newest of the flood still wait (counted below).
  EXPECT_EQ(pedirEstado(s, kEspera).status, 200);
  maxThreads = std::max(maxThreads, threadsDoProcesso());
  // The client's own threads (its exchange) come and go: a few at most.
  if (threadsAntes > 0) {
    EXPECT_LE(maxThreads, threadsAntes + 4) << "threads before " << threadsAntes;
  }

  // All but the newest maxConexoes were closed by the server.
  int abertas = 0;
  for (auto& so : enxurrada) {
    so->non_blocking(true);
    char c;
    boost::system::error_code ec;
    so->read_some(asio::buffer(&c, 1), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ++abertas;
  }
  EXPECT_LE(abertas, static_cast<int>(lim.maxConexoes));
  EXPECT_GT(abertas, 0);
  EXPECT_EQ(v.maximo, 1);  // none of the flood reached a handler
}
