#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "painel/tela.hpp"
#include "servidor_teste.hpp"

namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// The frame's number at both ends of a fixed filling, so that a frame
// spliced from two shows.
std::string conteudoQuadro(uint64_t n, size_t tamanho) {
  static const std::string recheio = [] {
    std::string r;
    for (size_t i = 0; i < (1u << 20); ++i) r += static_cast<char>('a' + (i * 7) % 26);
    return r;
  }();
  std::string ini = "Q" + std::to_string(n) + ":", fim = ":" + std::to_string(n) + "Q";
  return ini + recheio.substr(0, tamanho - ini.size() - fim.size()) + fim;
}

// A screen stream like the agent's: numbered frames at a steady rate, each
// written in odd-sized pieces so that delimiters straddle the writes.
struct Origem {
  std::atomic<int> fps{50};
  std::atomic<size_t> tamanho{10000};
  std::atomic<int> abertos{0};
  std::atomic<int> fechados{0};
  std::atomic<uint64_t> enviados{0};
  std::mutex mu;
  std::vector<std::string> alvos;
  const std::string fronteira = "--BoundaryString";

  void atender(http::Requisicao& req, http::Resposta& resp) {
    {
      std::lock_guard<std::mutex> l(mu);
      alvos.push_back(req.alvo);
    }
    if (req.caminho != "/") {
      resp.erro(404, "404 page not found");
      return;
    }
    resp.cabecalhos.definir("Content-Type", "multipart/x-mixed-replace; boundary=" + fronteira);
    resp.cabecalhos.definir("Cache-Control", "no-cache, private");
    ++abertos;
    if (resp.iniciarFluxo(200)) return;
    auto proximo = Relogio::now();
    for (uint64_t n = 1;; ++n) {
      std::string corpo = conteudoQuadro(n, tamanho);
      std::string parte = "--" + fronteira + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                          std::to_string(corpo.size()) + "\r\nX-Quadro: " + std::to_string(n) + "\r\n\r\n" + corpo +
                          "\r\n";
      size_t cortes[] = {1, 3, 17, parte.size()};
      size_t pos = 0;
      bool saiu = false;
      for (size_t c : cortes) {
        size_t k = std::min(c, parte.size() - pos);
        if (k == 0) break;
        if (resp.enviar(std::string_view(parte).substr(pos, k))) {
          saiu = true;
          break;
        }
        pos += k;
      }
      if (saiu) break;
      ++enviados;
      if (fps == 0) {
        // One frame, then silence until the relay lets go.
        while (!resp.clienteFoiEmbora()) std::this_thread::sleep_for(10ms);
        break;
      }
      proximo += std::chrono::microseconds(1000000 / fps);
      std::this_thread::sleep_until(proximo);
    }
    ++fechados;
  }
};

// Reads MJPEG parts from a stream.
struct LeitorQuadros {
  std::unique_ptr<http::Fluxo> fluxo;
  std::string buf;
  std::string delim;

  // The next frame's number and content; error on a broken part.
  std::pair<uint64_t, std::string> proximo() {
    for (;;) {
      size_t d = buf.find(delim);
      if (d != std::string::npos) {
        size_t cab = buf.find("\r\n\r\n", d);
        if (cab != std::string::npos) {
          std::string cabecalhos = buf.substr(d, cab - d);
          size_t cl = cabecalhos.find("Content-Length: ");
          size_t xq = cabecalhos.find("X-Quadro: ");
          EXPECT_NE(cl, std::string::npos);
          EXPECT_NE(xq, std::string::npos);
          if (cl == std::string::npos || xq == std::string::npos) return {0, ""};
          size_t n = std::stoul(cabecalhos.substr(cl + 16));
          if (buf.size() >= cab + 4 + n + 2) {
            std::string corpo = buf.substr(cab + 4, n);
            EXPECT_EQ(buf.substr(cab + 4 + n, 2), "\r\n");
            uint64_t q = std::stoull(cabecalhos.substr(xq + 10));
            buf.erase(0, cab + 4 + n + 2);
            return {q, corpo};
          }
        }
      }
      char b[65536];
      auto [n, e] = fluxo->ler(b, sizeof b);
      if (e || n == 0) return {0, ""};
      buf.append(b, n);
    }
  }
};

// One whole reply from the relay t, served for the call.
http::RespostaCliente pedirTela(const painel::Tela& t, const std::string& caminho) {
  teste::ServidorLocal s(t.manipulador());
  http::Cliente c(5s);
  http::Pedido p;
  p.url = s.url(caminho);
  auto [r, e] = c.fazer(os::Contexto::fundo(), p);
  EXPECT_FALSE(e) << e.mensagem();
  return r;
}

class Retransmissao : public ::testing::Test {
 protected:
  Retransmissao()
      : srvOrigem_([this](http::Requisicao& q, http::Resposta& r) { origem.atender(q, r); }),
        tela_(srvOrigem_.url()),
        srvTela_(tela_.manipulador()) {}

  LeitorQuadros abrir(const os::Contexto& ctx = os::Contexto::fundo()) {
    http::Pedido p;
    p.url = srvTela_.url("/tela?t=1712345678901");
    auto [f, e] = http::abrirFluxo(ctx, p);
    EXPECT_FALSE(e) << e.mensagem();
    LeitorQuadros l;
    if (!f) return l;
    EXPECT_EQ(f->status(), 200);
    EXPECT_EQ(painel::fronteiraMjpeg(f->cabecalhos().obter("Content-Type")), origem.fronteira);
    l.fluxo = std::move(f);
    l.delim = "--" + origem.fronteira;
    return l;
  }

  static bool esperarAte(const std::function<bool()>& f, std::chrono::milliseconds limite = 5s) {
    auto fim = Relogio::now() + limite;
    while (Relogio::now() < fim) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  Origem origem;
  teste::ServidorLocal srvOrigem_;
  painel::Tela tela_;
  teste::ServidorLocal srvTela_;
};

TEST_F(Retransmissao, QuadrosChegamLogoESeguemInteiros) {
  auto t0 = Relogio::now();
  auto l = abrir();
  ASSERT_TRUE(l.fluxo);
  auto [q1, c1] = l.proximo();
  EXPECT_LT(Relogio::now() - t0, 1s);
  ASSERT_GT(q1, 0u);
  EXPECT_EQ(c1, conteudoQuadro(q1, 10000));
  uint64_t anterior = q1;
  int saltos = 0;
  for (int i = 0; i < 30; ++i) {
    auto [q, c] = l.proximo();
    ASSERT_GT(q, anterior);
    EXPECT_EQ(c, conteudoQuadro(q, 10000));
    if (q != anterior + 1) ++saltos;
    anterior = q;
  }
  // A client that keeps up loses nothing, short of a hiccup of the machine.
  EXPECT_LE(saltos, 2);
  // The page's cache-busting query never reaches the agent.
  std::lock_guard<std::mutex> g(origem.mu);
  EXPECT_EQ(origem.alvos, std::vector<std::string>{"/"});
}

TEST_F(Retransmissao, ClienteQueSaiFechaAOrigem) {
  {
    auto l = abrir();
    ASSERT_TRUE(l.fluxo);
    ASSERT_GT(l.proximo().first, 0u);
    EXPECT_EQ(origem.abertos, 1);
    EXPECT_EQ(origem.fechados, 0);
  }  // the client goes
  EXPECT_TRUE(esperarAte([&] { return origem.fechados == 1; })) << "a origem seguiu aberta";
  // Also while the stream has nothing to send: the screen does not change,
  // and the relay must still let go of the agent.
  origem.fps = 0;
  {
    auto l = abrir();
    ASSERT_GT(l.proximo().first, 0u);
  }
  EXPECT_TRUE(esperarAte([&] { return origem.fechados == 2; }, 3s)) << "a origem calada seguiu aberta";
}

TEST_F(Retransmissao, ClienteLentoRecebeQuadrosNovosSemFilaSemFim) {
  origem.fps = 200;
  origem.tamanho = 200000;
  tela_.limiteFila = 1 << 20;
  auto l = abrir();
  ASSERT_TRUE(l.fluxo);
  auto [q1, c1] = l.proximo();
  ASSERT_GT(q1, 0u);
  // The client reads nothing while the stream sends far more than the
  // relay's queue and the socket buffers hold: only dropping lets it go on.
  uint64_t antes = origem.enviados;
  EXPECT_TRUE(esperarAte([&] { return origem.enviados - antes >= 150; }, 15s))
      << "o fluxo parou em " << (origem.enviados - antes) << " quadros";
  std::vector<uint64_t> numeros;
  for (int i = 0; i < 40; ++i) {
    auto [q, c] = l.proximo();
    ASSERT_GT(q, 0u);
    EXPECT_EQ(c, conteudoQuadro(q, 200000)) << "quadro " << q << " partido";
    numeros.push_back(q);
  }
  for (size_t i = 1; i < numeros.size(); ++i) EXPECT_GT(numeros[i], numeros[i - 1]);
  // What arrives after the pause is recent: old frames were dropped.
  EXPECT_GT(numeros.back() - q1, 100u);
}

// A client that keeps up, stalls, catches up and stalls again: each time
// the relay goes from writing as it reads to queueing for a waiting write
// and back. Frames stay whole and in order, those it has not begun are
// dropped, and the agent's stream is read on while it stalls.
TEST_F(Retransmissao, ClienteQueParaEVoltaRecebeQuadrosInteirosENovos) {
  origem.fps = 200;
  origem.tamanho = 200000;
  tela_.limiteFila = 1 << 20;
  auto l = abrir();
  ASSERT_TRUE(l.fluxo);
  uint64_t anterior = 0, saltado = 0;
  auto lerQuadros = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto [q, c] = l.proximo();
      ASSERT_GT(q, anterior);
      EXPECT_EQ(c, conteudoQuadro(q, 200000)) << "quadro " << q << " partido";
      if (anterior > 0) saltado += q - anterior - 1;
      anterior = q;
    }
  };
  for (int rodada = 0; rodada < 5; ++rodada) {
    SCOPED_TRACE(rodada);
    ASSERT_NO_FATAL_FAILURE(lerQuadros(20));
    // More than the socket buffers hold goes by while the client reads nothing.
    uint64_t antes = origem.enviados;
    ASSERT_TRUE(esperarAte([&] { return origem.enviados - antes >= 150; }, 15s))
        << "o fluxo parou em " << (origem.enviados - antes) << " quadros";
  }
  ASSERT_NO_FATAL_FAILURE(lerQuadros(20));
  EXPECT_GT(saltado, 100u) << "nenhum quadro velho foi largado";
}

TEST_F(Retransmissao, OrigemForaDoArDa502) {
  int porta;
  {
    teste::ServidorLocal s([](http::Requisicao&, http::Resposta&) {});
    porta = s.porta();
  }
  auto r = pedirTela(painel::Tela("http://127.0.0.1:" + std::to_string(porta)), "/tela?t=1");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.corpo.rfind("sem imagem do Quillo: ", 0), 0u) << r.corpo;
}

TEST_F(Retransmissao, OrigemMudaNaoResponde) {
  // Accepts and never answers: the relay gives up after its head limit.
  teste::ServidorLocal mudo([](http::Requisicao&, http::Resposta&) { std::this_thread::sleep_for(3s); });
  painel::Tela t(mudo.url());
  t.limiteCabecalho = 300ms;
  auto t0 = Relogio::now();
  auto r = pedirTela(t, "/tela");
  EXPECT_EQ(r.status, 502);
  EXPECT_LT(Relogio::now() - t0, 2s);
}

TEST_F(Retransmissao, RespostaQueNaoEFluxoPassaComoVeio) {
  teste::ServidorLocal outra([](http::Requisicao&, http::Resposta& r) {
    r.cabecalhos.definir("Content-Type", "text/plain");
    r.escrever(503, "ocupado");
  });
  auto r = pedirTela(painel::Tela(outra.url()), "/tela");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.corpo, "ocupado");
  EXPECT_EQ(r.cabecalhos.obter("Content-Type"), "text/plain");
}

TEST(DivisorMjpeg, QualquerCorteAchaOsMesmosQuadros) {
  const std::string f = "--Bx";  // the content below never holds an "x"
  std::string fluxo;
  std::vector<std::string> partes;
  std::mt19937 g(7);
  for (int i = 0; i < 30; ++i) {
    std::string corpo;
    size_t n = g() % 300;
    for (size_t k = 0; k < n; ++k) corpo += "\n-B\r"[g() % 4];  // near misses of the delimiter
    std::string p = "--" + f + "\r\nContent-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo + "\r\n";
    partes.push_back(p);
    fluxo += p;
  }
  for (size_t passo : {1, 2, 3, 4, 5, 7, 64, 100000}) {
    SCOPED_TRACE(passo);
    painel::DivisorMjpeg d(f);
    std::vector<std::string> achados;
    std::string antes;  // bytes before the first frame start
    bool comecou = false;
    auto parte = [&](std::string_view b) {
      if (!comecou) antes.append(b);
      else achados.back().append(b);
    };
    auto inicio = [&] {
      comecou = true;
      achados.emplace_back();
    };
    for (size_t i = 0; i < fluxo.size(); i += passo) d.passar(std::string_view(fluxo).substr(i, passo), parte, inicio);
    d.terminar(parte);
    EXPECT_EQ(antes, "");
    EXPECT_EQ(achados, partes);
  }
  // Without a boundary all is one frame; a held-back tail comes out at the end.
  painel::DivisorMjpeg semFronteira("");
  std::string tudo;
  semFronteira.passar("abc\n----", [&](std::string_view b) { tudo.append(b); }, [] { FAIL(); });
  EXPECT_EQ(tudo, "abc\n----");
  painel::DivisorMjpeg d(f);
  std::string visto;
  int inicios = 0;
  d.passar("xy\n--", [&](std::string_view b) { visto.append(b); }, [&] { ++inicios; });
  EXPECT_EQ(visto, "xy\n");
  d.terminar([&](std::string_view b) { visto.append(b); });
  EXPECT_EQ(visto, "xy\n--");
  EXPECT_EQ(inicios, 0);
}

// Streams dense with whole and cut delimiters, in and out of line starts,
// against the definition: a frame begins wherever the delimiter stands at the
// stream's start or right after a line feed.
TEST(DivisorMjpeg, DelimitadorSoNoInicioDeLinhaEmQualquerCorte) {
  std::mt19937 g(11);
  for (const std::string f : {"B", "--Bx", "a-b-a-b"}) {
    const std::string delim = "--" + f;
    for (int rodada = 0; rodada < 40; ++rodada) {
      std::string fluxo;
      size_t n = g() % 400;
      const std::string pecas[] = {"\n", "-", "B", "x", "a", "b", "\r", delim, "\n" + delim, delim.substr(0, 3)};
      while (fluxo.size() < n) fluxo += pecas[g() % 10];
      std::vector<size_t> inicios;
      for (size_t p = 0; p + delim.size() <= fluxo.size(); ++p)
        if ((p == 0 || fluxo[p - 1] == '\n') && fluxo.compare(p, delim.size(), delim) == 0) inicios.push_back(p);
      std::string antesEsperado = fluxo.substr(0, inicios.empty() ? fluxo.size() : inicios[0]);
      std::vector<std::string> esperados;
      for (size_t i = 0; i < inicios.size(); ++i)
        esperados.push_back(fluxo.substr(inicios[i], (i + 1 < inicios.size() ? inicios[i + 1] : fluxo.size()) - inicios[i]));
      for (size_t passo : {1, 2, 3, 5, 8, 13, 100000}) {
        SCOPED_TRACE(f + " " + std::to_string(rodada) + " " + std::to_string(passo));
        painel::DivisorMjpeg d(f);
        std::vector<std::string> achados;
        std::string antes;
        auto parte = [&](std::string_view b) { (achados.empty() ? antes : achados.back()).append(b); };
        for (size_t i = 0; i < fluxo.size(); i += passo)
          d.passar(std::string_view(fluxo).substr(i, passo), parte, [&] { achados.emplace_back(); });
        d.terminar(parte);
        EXPECT_EQ(antes, antesEsperado);
        EXPECT_EQ(achados, esperados);
      }
    }
  }
}

}  // namespace
