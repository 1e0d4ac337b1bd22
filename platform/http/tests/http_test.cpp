#include <gtest/gtest.h>

#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "http/http.hpp"
#include "os/sistema.hpp"

using namespace std::chrono_literals;

namespace {

// A server on a free loopback port, served on its own thread.
struct ServidorTeste {
  explicit ServidorTeste(http::Manipulador m) {
    auto [fd, e] = os::escutarTCP("127.0.0.1", 0);
    EXPECT_FALSE(e);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    porta = ntohs(a.sin_port);
    servidor = std::make_unique<http::Servidor>(fd, std::move(m));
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
