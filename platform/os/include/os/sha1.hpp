#pragma once
// Incremental SHA-1. One object serves one computation: after terminar it
// takes no more bytes.
#include <array>
#include <cstddef>
#include <cstdint>

namespace os {

class Sha1 {
 public:
  static constexpr std::size_t tamanho = 20;
  using Resumo = std::array<std::uint8_t, tamanho>;

  // Throws std::runtime_error when the digest cannot be set up.
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // Throws std::logic_error after terminar, std::runtime_error on a failure.
  void atualizar(const void* bytes, std::size_t quantos);
  Resumo terminar();

 private:
  void* contexto_ = nullptr;
  bool terminado_ = false;
};

}  // namespace os
