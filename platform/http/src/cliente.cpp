#include <utility>  // before asio: its headers use std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <limits>
#include <optional>
#include <cerrno>
#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "http/http.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace http {

const os::Erro ErrNadaAinda = os::Erro::novo("nada ainda");

namespace {

// True when s has bytes (or its end, or an error) to read within espera.
bool prontoParaLer(tcp::socket& s, os::Duracao espera) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(espera, os::Duracao::zero())).count();
  int t = static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = s.native_handle();
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, t) != 0;
#else
  pollfd p{s.native_handle(), POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, t);
  while (r < 0 && errno == EINTR);
  return r != 0;
#endif
}

constexpr size_t kLeituraFluxo = 64 * 1024;

struct Url {
  std::string host, porta, alvo;
};

std::pair<Url, os::Erro> analisarUrl(const std::string& url) {
  const std::string esquema = "http://";
  if (url.compare(0, esquema.size(), esquema) != 0) return {{}, os::Erro::novo("url sem http://: " + url)};
  std::string resto = url.substr(esquema.size());
  auto barra = resto.find_first_of("/?");
  std::string autoridade = resto.substr(0, barra);
  Url u;
  u.alvo = barra == std::string::npos ? "/" : resto.substr(barra);
  if (!u.alvo.empty() && u.alvo[0] == '?') u.alvo = "/" + u.alvo;
  auto dois = autoridade.rfind(':');
  if (dois == std::string::npos) {
    u.host = autoridade;
    u.porta = "80";
  } else {
    u.host = autoridade.substr(0, dois);
    u.porta = autoridade.substr(dois + 1);
  }
  if (u.host.empty()) return {{}, os::Erro::novo("url sem host: " + url)};
  return {u, {}};
}

// One exchange: its own io_context, a deadline for the whole exchange, and
// the context's end cancels whatever is pending.
struct Troca {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  os::Contexto ctx;
  os::Registro registro;
  bool temPrazo = false;
  asio::steady_timer::time_point prazo;
  // Set once the exchange reads with plain blocking calls: the context's end
  // then shuts the socket down, which wakes a pending read.
  std::atomic<bool> bloqueante{false};
  // Set by the context's end before it shuts the socket down: a read looks
  // here, not at the context (whose look takes a lock).
  std::atomic<bool> terminou{false};
  os::Duracao esperaDoSocket = os::Duracao::zero();  // its receive timeout; zero: none

#ifndef _WIN32
  // A blocking receive then gives up after d (zero: never).
  void esperaDeLeitura(os::Duracao d) {
    if (d == esperaDoSocket) return;
    auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
    if (::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0)
      esperaDoSocket = d;
  }
#endif

  Troca(const os::Contexto& c, os::Duracao limite) : ctx(c) {
    auto p = ctx.prazo();
    if (limite > os::Duracao::zero()) {
      auto q = os::Relogio::now() + limite;
      if (!p || q < *p) p = q;
    }
    if (p) {
      temPrazo = true;
      prazo = *p;
    }
    registro = ctx.aoTerminar([this] {
      terminou.store(true);
#ifndef _WIN32
      if (bloqueante.load()) ::shutdown(stream.socket().native_handle(), SHUT_RDWR);
#endif
      asio::post(ioc, [this] {
        beast::error_code e;
        stream.socket().cancel(e);
        stream.socket().close(e);
      });
    });
  }

  void armar() {
    if (temPrazo) stream.expires_at(prazo);
    else stream.expires_never();
  }

  // Runs until the handler has set done.
  void rodar(bool& feito) {
    ioc.restart();
    while (!feito && ioc.run_one() > 0) {
    }
  }

  os::Erro erroDe(const beast::error_code& ec, const std::string& onde) {
    if (ctx.terminado()) return os::Erro::embrulhar(onde + ": ", ctx.erro());
    if (ec == beast::error::timeout) return os::Erro::embrulhar(onde + ": ", os::ErrPrazoEsgotado);
    return os::Erro::novo(onde + ": " + ec.message());
  }

  os::Erro conectarEEnviar(const Url& u, const Pedido& p) {
    if (ctx.terminado()) return os::Erro::embrulhar(p.metodo + " " + p.url + ": ", ctx.erro());
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto fim = resolver.resolve(u.host, u.porta, tcp::resolver::numeric_service, ec);
    if (ec) return os::Erro::novo(p.metodo + " " + p.url + ": " + ec.message());
    armar();
    bool feito = false;
    stream.async_connect(fim, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      feito = true;
    });
    rodar(feito);
    if (ec) return erroDe(ec, p.metodo + " " + p.url);
    beast::error_code ignorado;
    stream.socket().set_option(tcp::no_delay(true), ignorado);

    bhttp::request<bhttp::string_body> req;
    req.method_string(p.metodo);
    req.target(u.alvo);
    req.version(11);
    req.set(bhttp::field::host, u.host + ":" + u.porta);
    for (auto& [k, v] : p.cabecalhos.itens()) req.set(k, v);
    if (p.comCorpo) req.body() = p.corpo;
    req.prepare_payload();
    feito = false;
    bhttp::async_write(stream, req, [&](beast::error_code e, size_t) {
      ec = e;
      feito = true;
    });
    rodar(feito);
    if (ec) return erroDe(ec, p.metodo + " " + p.url);
    return {};
  }
};

void copiarCabecalhos(const bhttp::fields& f, Cabecalhos& c) {
  for (auto& campo : f) c.adicionar(std::string(campo.name_string()), std::string(campo.value()));
}

}  // namespace

std::pair<RespostaCliente, os::Erro> Cliente::fazer(const os::Contexto& ctx, const Pedido& p,
                                                   size_t limiteCorpo) const {
  auto [u, eu] = analisarUrl(p.url);
  if (eu) return {{}, eu};
  Troca t(ctx, limite_);
  if (auto e = t.conectarEEnviar(u, p)) return {{}, e};
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(limiteCorpo);
  if (p.metodo == "HEAD") parser.skip(true);
  beast::error_code ec;
  bool feito = false;
  t.armar();
  bhttp::async_read(t.stream, t.buffer, parser, [&](beast::error_code e, size_t) {
    ec = e;
    feito = true;
  });
  t.rodar(feito);
  if (ec) return {{}, t.erroDe(ec, p.metodo + " " + p.url)};
  RespostaCliente r;
  r.status = static_cast<int>(parser.get().result_int());
  copiarCabecalhos(parser.get().base(), r.cabecalhos);
  r.corpo = std::move(parser.get().body());
  beast::error_code e;
  t.stream.socket().shutdown(tcp::socket::shutdown_both, e);
  return {std::move(r), {}};
}

struct Fluxo::Dados {
  std::unique_ptr<Troca> troca;
  bhttp::response_parser<bhttp::buffer_body> parser;
  int status = 0;
  Cabecalhos cabecalhos;
  std::string url;
};

Fluxo::~Fluxo() { fechar(); }
int Fluxo::status() const { return d_->status; }
const Cabecalhos& Fluxo::cabecalhos() const { return d_->cabecalhos; }

namespace {

// A stream's read; with espera, bytes are waited for no longer than that.
std::pair<size_t, os::Erro> lerFluxo(Fluxo::Dados& d, char* buf, size_t n, std::optional<os::Duracao> espera) {
  auto& p = d.parser;
  auto& t = *d.troca;
  // Taken when first needed: the socket keeps the plain read's wait.
  std::optional<os::Relogio::time_point> limite;
  auto limiteDaEspera = [&] {
    if (espera && !limite) limite = os::Relogio::now() + *espera;
    return limite;
  };
  // A read may parse only framing (a chunk header): go on until some body
  // bytes came or the body ended, so that 0 always means the end.
  for (;;) {
    if (p.is_done() || n == 0) return {0, {}};
    p.get().body().data = buf;
    p.get().body().size = n;
    beast::error_code ec;
#ifndef _WIN32
    if (t.bloqueante && t.buffer.size() == 0 && p.is_header_done() && p.need_eof() && !p.chunked() &&
        !p.content_length()) {
      // A body that runs to the connection's end has no framing to parse:
      // straight into the caller's buffer, a wait of its own kept by the
      // socket (no system call more per read).
      t.esperaDeLeitura(espera ? std::max(*espera, os::Duracao(std::chrono::microseconds(1))) : os::Duracao::zero());
      ssize_t k;
      do k = ::recv(t.stream.socket().native_handle(), buf, n, 0);
      while (k < 0 && errno == EINTR);
      if (k < 0) ec = beast::error_code(errno, beast::system_category());
      if (t.terminou.load()) return {k > 0 ? static_cast<size_t>(k) : 0, t.erroDe(ec, "GET " + d.url)};
      if (k > 0) return {static_cast<size_t>(k), {}};
      if (k == 0) {
        beast::error_code e2;
        p.put_eof(e2);
        return {0, {}};
      }
      if (ec == beast::errc::resource_unavailable_try_again || ec == beast::errc::operation_would_block) {
        if (espera) return {0, ErrNadaAinda};
        continue;
      }
      return {0, t.erroDe(ec, "GET " + d.url)};
    }
#endif
    if (espera && t.buffer.size() == 0 && !prontoParaLer(t.stream.socket(), *limiteDaEspera() - os::Relogio::now()))
      return {0, ErrNadaAinda};
    if (t.bloqueante) {
      // One system call per read: it sleeps until bytes come.
      bhttp::read_some(t.stream.socket(), t.buffer, p, ec);
      if (t.ctx.terminado()) return {n - p.get().body().size, t.erroDe(ec, "GET " + d.url)};
    } else {
      bool feito = false;
      t.armar();
      bhttp::async_read_some(t.stream, t.buffer, p, [&](beast::error_code e, size_t) {
        ec = e;
        feito = true;
      });
      t.rodar(feito);
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t lidos = n - p.get().body().size;
    if (ec) return {lidos, t.erroDe(ec, "GET " + d.url)};
    if (lidos > 0) return {lidos, {}};
  }
}

}  // namespace

std::pair<size_t, os::Erro> Fluxo::ler(char* buf, size_t n) {
  if (!d_ || !d_->troca) return {0, os::Erro::novo("fluxo fechado")};
  return lerFluxo(*d_, buf, n, std::nullopt);
}

std::pair<size_t, os::Erro> Fluxo::ler(char* buf, size_t n, os::Duracao espera) {
  if (!d_ || !d_->troca) return {0, os::Erro::novo("fluxo fechado")};
  return lerFluxo(*d_, buf, n, espera);
}

void Fluxo::fechar() {
  if (!d_ || !d_->troca) return;
  // No shutdown from the context once the descriptor may be another's.
  d_->troca->registro.soltar();
  beast::error_code e;
  d_->troca->stream.socket().shutdown(tcp::socket::shutdown_both, e);
  d_->troca->stream.socket().close(e);
  d_->troca.reset();
}

std::pair<std::unique_ptr<Fluxo>, os::Erro> abrirFluxo(const os::Contexto& ctx, const Pedido& p) {
  auto [u, eu] = analisarUrl(p.url);
  if (eu) return {nullptr, eu};
  std::unique_ptr<Fluxo> f(new Fluxo());
  f->d_ = std::make_unique<Fluxo::Dados>();
  f->d_->url = p.url;
  f->d_->troca = std::make_unique<Troca>(ctx, os::Duracao::zero());
  auto& t = *f->d_->troca;
  if (auto e = t.conectarEEnviar(u, p)) return {nullptr, e};
  auto& parser = f->d_->parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Beast reads no more than the buffer's free room (at least 512 bytes): a
  // stream read through a small buffer costs a read per 512 bytes.
  t.buffer.reserve(kLeituraFluxo);
  beast::error_code ec;
  bool feito = false;
  t.armar();
  bhttp::async_read_header(t.stream, t.buffer, parser, [&](beast::error_code e, size_t) {
    ec = e;
    feito = true;
  });
  t.rodar(feito);
  if (ec) return {nullptr, t.erroDe(ec, p.metodo + " " + p.url)};
  f->d_->status = static_cast<int>(parser.get().result_int());
  copiarCabecalhos(parser.get().base(), f->d_->cabecalhos);
#ifndef _WIN32
  // The body is read with blocking calls: a stream's reader sleeps in its
  // read, not in an event loop and a retry (two system calls fewer per read,
  // and no event bookkeeping). Without a deadline of its own: the context's
  // end, deadline included, shuts the socket down.
  beast::error_code eb;
  t.stream.socket().native_non_blocking(false, eb);
  if (!eb) {
    t.bloqueante = true;
    // An end that came before the flag was seen: shut down here.
    if (t.ctx.terminado()) ::shutdown(t.stream.socket().native_handle(), SHUT_RDWR);
  }
#endif
  return {std::move(f), os::Erro()};
}

}  // namespace http
