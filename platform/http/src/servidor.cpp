#include <utility>  // before asio: its headers use std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include "http/http.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace http {

#ifdef _WIN32
using Socket = SOCKET;
#else
using Socket = int;
#endif

// Wakes, from another thread, a read or write blocked on s, and makes the
// next one fail at once.
static void interromper(Socket s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
  // A blocked call is not woken by shutdown alone here.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

static bool iguaisSemCaixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Cabecalhos::obter(std::string_view nome) const {
  for (auto& [k, v] : itens_)
    if (iguaisSemCaixa(k, nome)) return v;
  return {};
}

bool Cabecalhos::tem(std::string_view nome) const {
  for (auto& [k, v] : itens_)
    if (iguaisSemCaixa(k, nome)) return true;
  return false;
}

void Cabecalhos::definir(std::string nome, std::string valor) {
  std::erase_if(itens_, [&](auto& p) { return iguaisSemCaixa(p.first, nome); });
  itens_.emplace_back(std::move(nome), std::move(valor));
}

void Cabecalhos::adicionar(std::string nome, std::string valor) { itens_.emplace_back(std::move(nome), std::move(valor)); }

std::string textoStatus(int status) {
  return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

using Instante = os::Relogio::rep;

static Instante agora() { return os::Relogio::now().time_since_epoch().count(); }

// One client connection. Between requests it belongs to the server's event
// thread; while a request is handled, to that request's thread.
struct Conexao {
  tcp::socket sock;
  Socket fd;
  const LimitesServidor& lim;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  bool quebrada = false;

  // Event thread: the deadline of the wait for a request, and the place in
  // the list of connections that wait.
  asio::steady_timer relogio;
  unsigned geracao = 0;
  bool ocioso = false;
  bool naFila = false;
  bool descartada = false;
  std::list<std::shared_ptr<Conexao>>::iterator posicao;

  // Handler's thread: the instant by which the read or write now under way
  // must end (0: none), and whether the watchdog cut it off.
  std::atomic<Instante> prazo{0};
  std::atomic<bool> esgotada{false};

  Conexao(tcp::socket s, const LimitesServidor& l)
      : sock(std::move(s)), fd(sock.native_handle()), lim(l), relogio(sock.get_executor()) {
#ifdef _WIN32
    // A second bound on the handler's blocking reads and writes, past the
    // watchdog's: a cut-off that does not wake the blocked call (seen under
    // Wine) would hold the handler, and the server's end, for ever.
    auto limite = [&](int opcao, os::Duracao d) {
      if (d <= os::Duracao::zero()) return;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(2 * d).count();
      DWORD v = static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7fffffff));
      ::setsockopt(fd, SOL_SOCKET, opcao, reinterpret_cast<const char*>(&v), sizeof v);
    };
    limite(SO_RCVTIMEO, lim.prazoCorpo);
    limite(SO_SNDTIMEO, lim.prazoEscrita);
#endif
  }

  void armar(os::Duracao d) {
    if (d > os::Duracao::zero()) prazo.store(agora() + d.count());
  }
  void desarmar() { prazo.store(0); }

  os::Erro falha(const char* onde, const beast::error_code& ec) {
    quebrada = true;
    bool prazo = esgotada;
#ifdef _WIN32
    prazo = prazo || ec == asio::error::timed_out;  // the socket's own bound
#endif
    if (prazo) return os::Erro::embrulhar(std::string(onde) + ": ", os::ErrPrazoEsgotado);
    return os::Erro::novo(std::string(onde) + ": " + ec.message());
  }

  std::pair<size_t, os::Erro> ler(char* buf, size_t n) {
    // A read may parse only framing (a chunk header): go on until some body
    // bytes came or the body ended, so that 0 always means the end.
    for (;;) {
      if (!parser || parser->is_done() || n == 0) return {0, {}};
      if (quebrada) return {0, os::Erro::novo("leitura do corpo: conexão interrompida")};
      auto& corpo = parser->get().body();
      corpo.data = buf;
      corpo.size = n;
      beast::error_code ec;
      armar(lim.prazoCorpo);
      bhttp::read_some(sock, buffer, *parser, ec);
      desarmar();
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t lidos = n - corpo.size;
      if (ec) return {lidos, falha("leitura do corpo", ec)};
      if (lidos > 0) return {lidos, {}};
    }
  }

  os::Erro escreverTudo(std::string_view dados) {
    while (!dados.empty()) {
      if (quebrada) return os::Erro::novo("escrita: conexão interrompida");
      beast::error_code ec;
      armar(lim.prazoEscrita);
      size_t n = sock.write_some(asio::buffer(dados.data(), dados.size()), ec);
      desarmar();
      if (ec) return falha("escrita", ec);
      dados.remove_prefix(n);
    }
    return {};
  }

  std::pair<size_t, os::Erro> escreverSemEsperar(std::string_view dados) {
    if (quebrada) return {0, os::Erro::novo("escrita: conexão interrompida")};
    if (dados.empty()) return {0, {}};
#ifdef _WIN32
    // Not without switching the socket's mode, which a blocking write in
    // another thread could see: the caller writes the usual way.
    return {0, {}};
#else
    for (;;) {
      ssize_t n = ::send(fd, dados.data(), dados.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
      return {0, falha("escrita", beast::error_code(errno, beast::system_category()))};
    }
#endif
  }

  // One request whose head is read: true when the connection can take the
  // next one.
  bool atender(const Manipulador& m);
};

std::pair<size_t, os::Erro> Requisicao::ler(char* buf, size_t n) { return conexao_->ler(buf, n); }

bool Requisicao::corpoTerminado() const { return !conexao_->parser || conexao_->parser->is_done(); }

std::pair<std::string, os::Erro> Requisicao::lerTudo(size_t limite) {
  std::string tudo;
  char buf[16384];
  for (;;) {
    auto [n, e] = ler(buf, sizeof buf);
    tudo.append(buf, n);
    if (e) return {tudo, e};
    if (tudo.size() > limite) return {tudo, os::Erro::novo("corpo grande demais")};
    if (n == 0) return {tudo, {}};
  }
}

static std::string cabecalhoResposta(int status, const Cabecalhos& c, bool fechar) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + textoStatus(status) + "\r\n";
  for (auto& [k, v] : c.itens()) h += k + ": " + v + "\r\n";
  if (fechar) h += "Connection: close\r\n";
  return h;
}

os::Erro Resposta::escrever(int status, std::string_view corpo) {
  if (enviada_) return os::Erro::novo("resposta já enviada");
  enviada_ = true;
  bool fechar = !conexao_->parser || !conexao_->parser->keep_alive();
  std::string h = cabecalhoResposta(status, cabecalhos, fechar);
  bool semCorpo = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!semCorpo) h += "Content-Length: " + std::to_string(corpo.size()) + "\r\n";
  h += "\r\n";
  if (!semCorpo) h.append(corpo);
  return conexao_->escreverTudo(h);
}

os::Erro Resposta::erro(int status, const std::string& mensagem) {
  cabecalhos.definir("Content-Type", "text/plain; charset=utf-8");
  cabecalhos.definir("X-Content-Type-Options", "nosniff");
  return escrever(status, mensagem + "\n");
}

os::Erro Resposta::iniciarFluxo(int status) {
  if (enviada_) return os::Erro::novo("resposta já enviada");
  enviada_ = true;
  fluxo_ = true;
  std::string h = cabecalhoResposta(status, cabecalhos, true) + "\r\n";
  return conexao_->escreverTudo(h);
}

os::Erro Resposta::enviar(std::string_view pedaco) {
  if (!fluxo_) return os::Erro::novo("fluxo não iniciado");
  return conexao_->escreverTudo(pedaco);
}

std::pair<size_t, os::Erro> Resposta::enviarSemEsperar(std::string_view pedaco) {
  if (!fluxo_) return {0, os::Erro::novo("fluxo não iniciado")};
  return conexao_->escreverSemEsperar(pedaco);
}

bool Resposta::clienteFoiEmbora() {
  auto& s = conexao_->sock;
  if (conexao_->quebrada || !s.is_open()) return true;
#ifndef _WIN32
  // One look without waiting, the socket's mode left alone.
  char c;
  for (;;) {
    ssize_t n = ::recv(conexao_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;  // the client sent something; it is still there
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    conexao_->quebrada = true;
    return true;
  }
#else
  beast::error_code ec;
  s.non_blocking(true, ec);
  if (ec) return false;
  char c;
  size_t n = s.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  beast::error_code ignorado;
  s.non_blocking(false, ignorado);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) return false;
  if (ec || n == 0) {
    conexao_->quebrada = true;
    return true;
  }
  return false;  // the client sent something; it is still there
#endif
}

bool Conexao::atender(const Manipulador& m) {
  auto& h = parser->get();
  Requisicao req;
  req.conexao_ = this;
  req.metodo = std::string(h.method_string());
  req.alvo = std::string(h.target());
  auto q = req.alvo.find('?');
  req.caminho = req.alvo.substr(0, q);
  if (q != std::string::npos) req.consulta = req.alvo.substr(q + 1);
  for (auto& campo : h) req.cabecalhos.adicionar(std::string(campo.name_string()), std::string(campo.value()));
  beast::error_code e2;
  auto remoto = sock.remote_endpoint(e2);
  if (!e2) req.enderecoRemoto = remoto.address().to_string() + ":" + std::to_string(remoto.port());

  Resposta resp;
  resp.conexao_ = this;
  try {
    m(req, resp);
  } catch (...) {
    if (!resp.enviada()) resp.erro(500, "erro interno");
    return false;
  }
  if (!resp.enviada()) resp.escrever(200, "");
  if (resp.fluxo_ || quebrada || !parser->keep_alive()) return false;
  // Drain a small unread body so the connection can be reused.
  char lixo[8192];
  size_t drenado = 0;
  while (!parser->is_done()) {
    auto [n, e] = ler(lixo, sizeof lixo);
    if (e || n == 0 || (drenado += n) > (1u << 20)) return false;
  }
  return true;
}

// The descriptors a server may hold: below the process's limit, so that the
// rest of the program can still open files and pipes under a flood.
static size_t tetoDeConexoes(size_t pedido) {
  pedido = std::max<size_t>(pedido, 1);
#ifndef _WIN32
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    size_t teto = std::max<size_t>(16, static_cast<size_t>(r.rlim_cur) / 4 * 3);
    pedido = std::min(pedido, teto);
  }
#endif
  return pedido;
}

struct Servidor::Dados {
  asio::io_context ioc{1};
  tcp::acceptor aceitador{ioc};
  asio::steady_timer vigia{ioc};
  asio::steady_timer pausa{ioc};
  Manipulador manipulador;
  LimitesServidor lim;
  size_t maxConexoes;
  std::atomic<bool> parando{false};

  // Event thread only.
  std::list<std::shared_ptr<Conexao>> esperando;  // waiting for a request, longest first
  size_t abertas = 0;
  bool aceitando = false;  // an accept is pending or being handled
  os::Erro erroFatal;

  // Shared with the handlers' threads.
  std::mutex mu;
  std::condition_variable cv;
  std::set<Conexao*> atendidas;  // connections whose request is being handled
  int ativas = 0;                // handlers' threads not yet ended
  bool servindo = false;

  Dados(Manipulador m, LimitesServidor l)
      : manipulador(std::move(m)), lim(l), maxConexoes(tetoDeConexoes(l.maxConexoes)) {
    lim.maxAtendendo = std::max<size_t>(lim.maxAtendendo, 1);
  }

  void aceitar() {
    if (parando || aceitando) return;
    // Every connection is being handled: the rest wait in the listen queue.
    if (abertas >= maxConexoes && esperando.empty()) return;
    aceitando = true;
    aceitador.async_accept([this](beast::error_code ec, tcp::socket s) { aceitou(ec, std::move(s)); });
  }

  void aceitou(beast::error_code ec, tcp::socket s) {
    if (parando) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == beast::errc::too_many_files_open_in_system) {
        // Out of descriptors for now: try again shortly.
        pausa.expires_after(std::chrono::milliseconds(50));
        pausa.async_wait([this](beast::error_code e) {
          aceitando = false;
          if (!e) aceitar();
        });
        return;
      }
      if (ec != asio::error::connection_aborted && ec != asio::error::interrupted &&
          ec != asio::error::would_block && ec != asio::error::try_again &&
          ec != asio::error::connection_reset) {
        erroFatal = os::Erro::novo("accept: " + ec.message());
        encerrar();
        return;
      }
    } else {
      beast::error_code e;
      s.set_option(tcp::no_delay(true), e);
      auto c = std::make_shared<Conexao>(std::move(s), lim);
      ++abertas;
      // At the cap the connection that has waited longest makes room: on a
      // local server a real client sends its request at once.
      if (abertas > maxConexoes && !esperando.empty()) descartar(esperando.front());
      esperarPedido(c, false);
    }
    aceitando = false;
    aceitar();
  }

  void armarRelogio(const std::shared_ptr<Conexao>& c, os::Duracao d) {
    unsigned g = ++c->geracao;
    if (d <= os::Duracao::zero()) {
      c->relogio.cancel();
      return;
    }
    c->relogio.expires_after(d);
    c->relogio.async_wait([this, c, g](beast::error_code ec) {
      if (!ec && g == c->geracao) descartar(c);
    });
  }

  void entrarNaFila(const std::shared_ptr<Conexao>& c) {
    c->posicao = esperando.insert(esperando.end(), c);
    c->naFila = true;
  }

  void sairDaFila(const std::shared_ptr<Conexao>& c) {
    if (!c->naFila) return;
    c->naFila = false;
    esperando.erase(c->posicao);
  }

  // A connection now waits for its next request: a new one (the head's
  // deadline from now) or a kept-alive one (idle until its first byte).
  void esperarPedido(const std::shared_ptr<Conexao>& c, bool manter) {
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(lim.limiteCabecalho, UINT32_MAX)));
    c->parser->body_limit(lim.limiteCorpo);
    c->esgotada = false;
    c->ocioso = manter && c->buffer.size() == 0;
    entrarNaFila(c);
    armarRelogio(c, c->ocioso ? lim.prazoOcioso : lim.prazoCabecalho);
    lerCabecalho(c);
    aceitar();  // one that waits can make room, should accepts have paused
  }

  void lerCabecalho(const std::shared_ptr<Conexao>& c) {
    if (c->buffer.size() > 0) {
      beast::error_code ec;
      size_t n = c->parser->put(c->buffer.data(), ec);
      c->buffer.consume(n);
      if (ec && ec != bhttp::error::need_more) {
        int status = ec == bhttp::error::body_limit ? 413 : ec == bhttp::error::header_limit ? 431 : 400;
        recusar(c, status);
        return;
      }
      if (c->parser->is_header_done()) {
        cabecalhoPronto(c);
        return;
      }
    }
    c->sock.async_read_some(c->buffer.prepare(8192), [this, c](beast::error_code ec, size_t n) {
      c->buffer.commit(n);
      if (c->descartada) return;
      if (ec) {
        descartar(c);
        return;
      }
      if (c->ocioso) {
        c->ocioso = false;
        armarRelogio(c, lim.prazoCabecalho);
      }
      lerCabecalho(c);
    });
  }

  void cabecalhoPronto(const std::shared_ptr<Conexao>& c) {
    armarRelogio(c, os::Duracao::zero());
    sairDaFila(c);
    bool ocupado = false;
    {
      std::lock_guard<std::mutex> l(mu);
      if (parando) return;  // encerrar() closes it
      if (atendidas.size() >= lim.maxAtendendo) {
        ocupado = true;
      } else {
        atendidas.insert(c.get());
        ++ativas;
      }
    }
    if (!ocupado) {
      try {
        // The thread's own copy goes into trabalhar, which lets go of it
        // before the server may end. An init-capture: a plain [c] of a
        // const reference is a const copy, which std::move would only copy
        // again, leaving the closure holding the connection past the end.
        std::thread([this, dono = std::shared_ptr<Conexao>(c)]() mutable { trabalhar(std::move(dono)); }).detach();
        return;
      } catch (...) {
        std::lock_guard<std::mutex> l(mu);
        atendidas.erase(c.get());
        --ativas;
        cv.notify_all();
      }
    }
    recusar(c, 503);
  }

  // A reply the server gives on its own, then the connection closes: what
  // the client still sends is read and dropped for a while, so that it sees
  // the reply rather than a reset.
  void recusar(const std::shared_ptr<Conexao>& c, int status) {
    std::string corpo = status == 503 ? "servidor ocupado\n" : "";
    auto r = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " + textoStatus(status) +
                                           "\r\nConnection: close\r\n");
    if (status == 503) *r += "Retry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n";
    *r += "Content-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo;
    if (!c->naFila) entrarNaFila(c);  // may make room for others
    os::Duracao espera = std::chrono::seconds(5);
    if (lim.prazoCabecalho > os::Duracao::zero()) espera = std::min(espera, lim.prazoCabecalho);
    armarRelogio(c, espera);
    asio::async_write(c->sock, asio::buffer(*r), [this, c, r](beast::error_code ec, size_t) {
      if (c->descartada) return;
      if (ec) {
        descartar(c);
        return;
      }
      beast::error_code e;
      c->sock.shutdown(tcp::socket::shutdown_send, e);
      descartarResto(c);
    });
  }

  void descartarResto(const std::shared_ptr<Conexao>& c) {
    c->buffer.clear();
    c->sock.async_read_some(c->buffer.prepare(65536), [this, c](beast::error_code ec, size_t) {
      if (c->descartada) return;
      if (ec) descartar(c);
      else descartarResto(c);
    });
  }

  // Closes a connection the event thread holds. By value: the caller's
  // pointer may be the one in the list of those that wait.
  void descartar(std::shared_ptr<Conexao> c) {
    if (c->descartada) return;
    c->descartada = true;
    sairDaFila(c);
    ++c->geracao;
    c->relogio.cancel();
    beast::error_code e;
    c->sock.shutdown(tcp::socket::shutdown_both, e);
    c->sock.close(e);
    --abertas;
    aceitar();
  }

  // The handler's thread.
  void trabalhar(std::shared_ptr<Conexao> c) {
    bool manter = false;
    try {
      manter = c->atender(manipulador);
    } catch (...) {
    }
    c->desarmar();
    {
      std::lock_guard<std::mutex> l(mu);
      atendidas.erase(c.get());
    }
    if (!manter) {
      beast::error_code e;
      c->sock.shutdown(tcp::socket::shutdown_both, e);
      c->sock.close(e);
    }
    asio::post(ioc, [this, c, manter] {
      if (manter && !parando) esperarPedido(c, true);
      else descartar(c);
    });
    c.reset();
    std::lock_guard<std::mutex> l(mu);
    --ativas;
    cv.notify_all();
  }

  // Cuts off the reads and writes of handlers that ran past their deadline.
  // It sleeps until the nearest deadline armed now: one armed later ends no
  // sooner than the shortest deadline from now, so it looks again by then.
  void vigiar() {
    os::Duracao menor = os::Duracao::max();
    for (os::Duracao d : {lim.prazoCorpo, lim.prazoEscrita})
      if (d > os::Duracao::zero()) menor = std::min(menor, d);
    if (menor == os::Duracao::max() || parando) return;
    Instante t = agora();
    Instante proximo = t + std::min<os::Duracao>(menor, std::chrono::hours(1)).count();
    {
      std::lock_guard<std::mutex> l(mu);
      for (Conexao* c : atendidas) {
        Instante p = c->prazo.load();
        if (p == 0) continue;
        if (p <= t) {
          if (!c->esgotada.exchange(true)) interromper(c->fd);
        } else {
          proximo = std::min(proximo, p);
        }
      }
    }
    vigia.expires_at(os::Relogio::time_point(os::Duracao(proximo)));
    vigia.async_wait([this](beast::error_code ec) {
      if (!ec) vigiar();
    });
  }

  // Stops accepting and ends every connection (the handlers' from outside).
  void encerrar() {
    parando = true;
    {
      std::lock_guard<std::mutex> l(mu);
      for (Conexao* c : atendidas) interromper(c->fd);
    }
    ioc.stop();
  }

  // After the event loop: closes what it held.
  void fecharTudo() {
    beast::error_code e;
    aceitador.close(e);
    vigia.cancel();
    pausa.cancel();
    while (!esperando.empty()) descartar(esperando.front());
  }
};

Servidor::Servidor(int fd, Manipulador m, LimitesServidor limites)
    : d_(std::make_unique<Dados>(std::move(m), limites)) {
  beast::error_code ec;
  d_->aceitador.assign(tcp::v4(), fd, ec);
}

Servidor::~Servidor() {
  parar();
  std::unique_lock<std::mutex> l(d_->mu);
  d_->cv.wait(l, [&] { return d_->ativas == 0 && !d_->servindo; });
}

void Servidor::parar() {
  if (d_->parando.exchange(true)) return;
  d_->encerrar();
}

os::Erro Servidor::servir() {
  {
    std::lock_guard<std::mutex> l(d_->mu);
    d_->servindo = true;
  }
  if (!d_->parando) {
    d_->aceitar();
    d_->vigiar();
    for (;;) {
      try {
        d_->ioc.run();
        break;
      } catch (...) {
        // A handler of ours threw (out of memory, say): go on serving.
      }
    }
  }
  d_->fecharTudo();
  os::Erro e = d_->erroFatal ? d_->erroFatal : os::Erro::novo("servidor parado");
  std::lock_guard<std::mutex> l(d_->mu);
  d_->servindo = false;
  d_->cv.notify_all();
  return e;
}

}  // namespace http
