/*
 * Writes a new file under a temporary name and then renames it onto its destination, so a reader
 * there finds either the old content or the whole new one. The calls run in order: criar, escrever
 * as often as needed, then colocarEm once. The object owns the descriptor and the temporary file
 * until the rename succeeds; descartar, which the destructor also calls, closes and removes
 * whatever is left.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "arquivo_nome.hpp"
#include "os/arquivo.hpp"
#include "os/sistema.hpp"

namespace os {

namespace {

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the answer can always be opened as a
// folder.
std::string pastaDe(const std::string& caminho) {
  auto barra = caminho.rfind('/');
  if (barra == std::string::npos) return ".";
  return barra == 0 ? "/" : caminho.substr(0, barra);
}

}  // namespace

std::pair<std::unique_ptr<ArquivoNovo>, Erro> ArquivoNovo::criar(const std::string& pasta, const std::string& prefixo,
                                                                  unsigned modo) {
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    std::string c = juntar(pasta, prefixo + detalhe::sufixoUnico());
    // O_EXCL makes the creation fail on a taken name, even a symbolic link, so no existing file is
    // overwritten; EEXIST only leads to another suffix.
    int fd = ::open(c.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(modo));
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return {nullptr, Erro::novo("open " + c + ": " + std::strerror(errno))};
    std::unique_ptr<ArquivoNovo> a(new ArquivoNovo());
    a->alca_ = fd;
    a->caminho_ = c;
    return {std::move(a), Erro()};
  }
  return {nullptr, Erro::novo("open " + juntar(pasta, prefixo) + "*: nenhum nome livre")};
}

ArquivoNovo::~ArquivoNovo() { descartar(); }

Erro ArquivoNovo::escrever(std::string_view dados) {
  if (alca_ < 0) return Erro::novo("write " + caminho_ + ": arquivo fechado");
  if (auto e = escreverTudo(static_cast<int>(alca_), dados)) return Erro::embrulhar(caminho_ + ": ", e);
  return {};
}

Erro ArquivoNovo::colocarEm(const std::string& destino) {
  if (alca_ < 0) return Erro::novo("rename " + caminho_ + ": arquivo fechado");
  int fd = static_cast<int>(alca_);
  // The data must reach the disk before the rename; otherwise a power cut could leave the
  // destination's name on an incomplete file.
  if (::fsync(fd) != 0) {
    Erro e = Erro::novo("fsync " + caminho_ + ": " + std::strerror(errno));
    descartar();
    return e;
  }
  // Cleared before close, because Linux gives up the descriptor even when close reports an error;
  // a second close could hit a number already used again.
  alca_ = -1;
  if (::close(fd) != 0) {
    Erro e = Erro::novo("close " + caminho_ + ": " + std::strerror(errno));
    ::unlink(caminho_.c_str());
    return e;
  }
  // rename replaces an existing destination in one step, but only within one file system, so the
  // temporary folder must be on the destination's.
  if (::rename(caminho_.c_str(), destino.c_str()) != 0) {
    Erro e = Erro::novo("rename " + caminho_ + " " + destino + ": " + std::strerror(errno));
    ::unlink(caminho_.c_str());
    return e;
  }
  colocado_ = true;
  // The rename itself survives a power cut only once the folder is flushed.
  int dir = ::open(pastaDe(destino).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void ArquivoNovo::descartar() {
  if (alca_ >= 0) {
    ::close(static_cast<int>(alca_));
    alca_ = -1;
  }
  if (!colocado_ && !caminho_.empty()) {
    ::unlink(caminho_.c_str());
    colocado_ = true;  // nothing left to remove
  }
}

}  // namespace os
