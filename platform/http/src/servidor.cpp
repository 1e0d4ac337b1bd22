#include <atomic>
#include <utility>  // before asio: its headers use std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#ifndef _WIN32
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

// Wakes, from another thread, an accept or read blocked on s, and makes the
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

#ifdef _WIN32
// A listening socket ignores shutdown, and an accept that is about to start
// would miss the cancellation: a connection of our own makes it return.
static void acordarAceitador(Socket s) {
  sockaddr_in a{};
  int n = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return;
  if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SOCKET c = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (c == INVALID_SOCKET) return;
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::closesocket(c);
}
#endif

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

struct Conexao {
  tcp::socket sock;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  bool quebrada = false;

  explicit Conexao(tcp::socket s) : sock(std::move(s)) {}
  static void atender(Conexao& c, const Manipulador& m);

  std::pair<size_t, os::Erro> ler(char* buf, size_t n) {
    // A read may parse only framing (a chunk header): go on until some body
    // bytes came or the body ended, so that 0 always means the end.
    for (;;) {
      if (!parser || parser->is_done() || n == 0) return {0, {}};
      auto& corpo = parser->get().body();
      corpo.data = buf;
      corpo.size = n;
      beast::error_code ec;
      bhttp::read_some(sock, buffer, *parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t lidos = n - corpo.size;
      if (ec) {
        quebrada = true;
        return {lidos, os::Erro::novo("leitura do corpo: " + ec.message())};
      }
      if (lidos > 0) return {lidos, {}};
    }
  }

  os::Erro escreverTudo(std::string_view dados) {
    beast::error_code ec;
    asio::write(sock, asio::buffer(dados.data(), dados.size()), ec);
    if (ec) {
      quebrada = true;
      return os::Erro::novo("escrita: " + ec.message());
    }
    return {};
  }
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

bool Resposta::clienteFoiEmbora() {
  auto& s = conexao_->sock;
  if (conexao_->quebrada || !s.is_open()) return true;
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
}

struct Servidor::Dados {
  asio::io_context ioc;
  tcp::acceptor aceitador{ioc};
  Manipulador manipulador;
  std::atomic<bool> parando{false};
  std::mutex mu;
  std::condition_variable cv;
  int ativas = 0;
  std::set<Socket> abertas;  // connections now served
};

Servidor::Servidor(int fd, Manipulador m) : d_(std::make_unique<Dados>()) {
  d_->manipulador = std::move(m);
  beast::error_code ec;
  d_->aceitador.assign(tcp::v4(), fd, ec);
}

Servidor::~Servidor() {
  parar();
  std::unique_lock<std::mutex> l(d_->mu);
  d_->cv.wait(l, [&] { return d_->ativas == 0; });
}

void Servidor::parar() {
  if (d_->parando.exchange(true)) return;
  // shutdown wakes a blocked accept on Linux; close alone may not.
  interromper(d_->aceitador.native_handle());
#ifdef _WIN32
  acordarAceitador(d_->aceitador.native_handle());
#endif
  std::lock_guard<std::mutex> l(d_->mu);
  for (Socket fd : d_->abertas) interromper(fd);
}

void Conexao::atender(Conexao& c, const Manipulador& m) {
  for (;;) {
    c.parser.emplace();
    c.parser->header_limit(64 * 1024);
    c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    bhttp::read_header(c.sock, c.buffer, *c.parser, ec);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset) {
        std::string r = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        c.escreverTudo(r);
      }
      return;
    }
    auto& h = c.parser->get();
    Requisicao req;
    req.conexao_ = &c;
    req.metodo = std::string(h.method_string());
    req.alvo = std::string(h.target());
    auto q = req.alvo.find('?');
    req.caminho = req.alvo.substr(0, q);
    if (q != std::string::npos) req.consulta = req.alvo.substr(q + 1);
    for (auto& campo : h) req.cabecalhos.adicionar(std::string(campo.name_string()), std::string(campo.value()));
    beast::error_code e2;
    auto remoto = c.sock.remote_endpoint(e2);
    if (!e2) req.enderecoRemoto = remoto.address().to_string() + ":" + std::to_string(remoto.port());

    Resposta resp;
    resp.conexao_ = &c;
    try {
      m(req, resp);
    } catch (...) {
      if (!resp.enviada()) resp.erro(500, "erro interno");
      return;
    }
    if (!resp.enviada()) resp.escrever(200, "");
    if (resp.fluxo_ || c.quebrada || !c.parser->keep_alive()) return;
    // Drain a small unread body so the connection can be reused.
    char lixo[8192];
    size_t drenado = 0;
    while (!c.parser->is_done()) {
      auto [n, e] = c.ler(lixo, sizeof lixo);
      if (e || n == 0 || (drenado += n) > (1u << 20)) return;
    }
  }
}

os::Erro Servidor::servir() {
  for (;;) {
    beast::error_code ec;
    tcp::socket s(d_->ioc);
    d_->aceitador.accept(s, ec);
    if (d_->parando) return os::Erro::novo("servidor parado");
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return os::Erro::novo("accept: " + ec.message());
    }
    s.set_option(tcp::no_delay(true), ec);
    Socket fd = s.native_handle();
    {
      std::lock_guard<std::mutex> l(d_->mu);
      ++d_->ativas;
      d_->abertas.insert(fd);
    }
    std::thread([d = d_.get(), fd, sock = std::move(s)]() mutable {
      {
        Conexao c(std::move(sock));
        try {
          Conexao::atender(c, d->manipulador);
        } catch (...) {
        }
        beast::error_code e;
        c.sock.shutdown(tcp::socket::shutdown_both, e);
        std::lock_guard<std::mutex> l(d->mu);
        d->abertas.erase(fd);
        c.sock.close(e);
      }
      std::lock_guard<std::mutex> l(d->mu);
      --d->ativas;
      d->cv.notify_all();
    }).detach();
  }
}

}  // namespace http
