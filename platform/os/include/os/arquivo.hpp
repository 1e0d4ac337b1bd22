#pragma once
// A file written aside under a name of its own and then put in place of
// another in one rename, so a reader never sees half of it and two writers
// never mix their bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "os/erro.hpp"

namespace os {

class ArquivoNovo {
 public:
  // Creates a new file in pasta named prefixo followed by a unique suffix
  // (never an existing file), with the permission bits modo.
  static std::pair<std::unique_ptr<ArquivoNovo>, Erro> criar(const std::string& pasta, const std::string& prefixo,
                                                              unsigned modo);
  // Removes the file unless it was put in place.
  ~ArquivoNovo();
  ArquivoNovo(const ArquivoNovo&) = delete;
  ArquivoNovo& operator=(const ArquivoNovo&) = delete;

  const std::string& caminho() const { return caminho_; }
  Erro escrever(std::string_view dados);
  // Flushes the bytes to disk, closes the file and renames it to destino,
  // replacing what was there. On failure the file is removed.
  Erro colocarEm(const std::string& destino);
  // Closes and removes the file.
  void descartar();

 private:
  ArquivoNovo() = default;
  std::intptr_t alca_ = -1;  // a descriptor (POSIX) or a HANDLE (Windows)
  std::string caminho_;
  bool colocado_ = false;
};

}  // namespace os
