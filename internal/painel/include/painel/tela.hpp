#pragma once
// The "/tela" relay: the agent's screen stream (an endless MJPEG reply)
// passed on to the page as it comes.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <string>
#include <functional>
#include <string_view>

#include "http/http.hpp"
#include "os/contexto.hpp"

namespace painel {

// The upstream request for a "/tela" request: the origin's "/" without the
// page's query.
http::Pedido dirigirTela(const http::Requisicao& req, const std::string& origem);

// The boundary of a "multipart/x-mixed-replace; boundary=..." type; empty for
// any other type.
std::string fronteiraMjpeg(std::string_view contentType);

// Finds where the frames of an MJPEG stream begin: the delimiter "--"
// boundary at the stream's start or right after a line feed. Bytes that may
// begin a delimiter are held back until the next piece tells; nothing else is.
class DivisorMjpeg {
 public:
  // An empty boundary: one endless frame.
  explicit DivisorMjpeg(const std::string& fronteira);
  // Calls parte with frame content and inicio at each frame start, in order.
  void passar(std::string_view pedaco, const std::function<void(std::string_view)>& parte,
              const std::function<void()>& inicio);
  // The end of the stream: whatever was held back is content.
  void terminar(const std::function<void(std::string_view)>& parte);

 private:
  static size_t depoisDeNovaLinha(std::string_view d, size_t de);
  size_t acharDelimitador(std::string_view d, size_t de) const;
  std::string delim_;
  // How far the search may skip on each last byte (Horspool): frames are
  // mostly image bytes that hold no line feed worth stopping at.
  std::array<uint8_t, 256> salto_{};
  std::string guardado_;
  bool linhaAntes_ = true;  // the stream's start counts as a line start
};

class Tela {
 public:
  explicit Tela(std::string origem = "http://127.0.0.1:9100") : origem(std::move(origem)) {}

  // Relays one client for as long as both ends stay. Pieces go out as they
  // arrive; while the client is slower than the stream, frames that it has
  // not started to receive are dropped for newer ones, and the bytes held
  // for it never pass limiteFila.
  void servir(http::Requisicao& req, http::Resposta& resp) const;
  http::Manipulador manipulador() const {
    return [this](http::Requisicao& q, http::Resposta& r) { servir(q, r); };
  }

  std::string origem;
  size_t limiteFila = 8u << 20;
  os::Duracao limiteCabecalho = std::chrono::seconds(10);
};

}  // namespace painel
