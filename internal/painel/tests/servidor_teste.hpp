#pragma once
// A handler served on a free loopback port for the length of a test, and a
// raw client for requests the ordinary one cannot make.
#include <utility>  // before asio: its headers use std::exchange
#include <boost/asio.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/http.hpp"
#include "os/sistema.hpp"

namespace teste {

class ServidorLocal {
 public:
  explicit ServidorLocal(http::Manipulador m, int porta = 0) {
    auto [fd, e] = os::escutarTCP("127.0.0.1", static_cast<uint16_t>(porta));
    if (e) throw std::runtime_error(e.mensagem());
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc);
    a.assign(boost::asio::ip::tcp::v4(), fd);
    porta_ = a.local_endpoint().port();
    a.release();
    servidor_ = std::make_unique<http::Servidor>(fd, std::move(m));
    thread_ = std::thread([this] { servidor_->servir(); });
  }
  ~ServidorLocal() {
    servidor_->parar();
    thread_.join();
    servidor_.reset();
  }
  int porta() const { return porta_; }
  std::string url(const std::string& caminho = "") const {
    return "http://127.0.0.1:" + std::to_string(porta_) + caminho;
  }

 private:
  int porta_ = 0;
  std::unique_ptr<http::Servidor> servidor_;
  std::thread thread_;
};

// A request written as raw bytes; the whole reply until the server closes or
// the limit passes.
inline std::string trocaCrua(int porta, const std::string& pedido,
                             std::chrono::milliseconds limite = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta)});
  asio::write(s, asio::buffer(pedido));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string r;
  char buf[4096];
  auto fim = std::chrono::steady_clock::now() + limite;
  boost::system::error_code ec;
  while (std::chrono::steady_clock::now() < fim) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    r.append(buf, n);
  }
  return r;
}

}  // namespace teste
