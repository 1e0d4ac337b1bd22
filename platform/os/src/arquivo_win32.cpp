/*
 * Writes a new file under a temporary name and moves it over its destination once it is complete.
 * The order is criar, escrever as often as needed, then colocarEm once; after that the handle is
 * closed and further writes are refused. Until the move succeeds the object owns the temporary
 * file, and descartar, also run by the destructor, deletes it.
 */
#include "arquivo_nome.hpp"
#include "os/arquivo.hpp"
#include "os/sistema.hpp"
#include "win32.hpp"

namespace os {

namespace {

HANDLE alca(std::intptr_t a) { return reinterpret_cast<HANDLE>(a); }

}  // namespace

std::pair<std::unique_ptr<ArquivoNovo>, Erro> ArquivoNovo::criar(const std::string& pasta, const std::string& prefixo,
                                                                  unsigned) {
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    std::string c = juntar(pasta, prefixo + detalhe::sufixoUnico());
    // CREATE_NEW refuses a taken name, which leads to another suffix. Share mode 0 keeps others
    // from opening the file while it is being written. The permission bits have no use here.
    HANDLE h = ::CreateFileW(win32::utf16(c).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      return {nullptr, win32::erroSistema("open " + c, e)};
    }
    std::unique_ptr<ArquivoNovo> a(new ArquivoNovo());
    a->alca_ = reinterpret_cast<std::intptr_t>(h);
    a->caminho_ = c;
    return {std::move(a), Erro()};
  }
  return {nullptr, Erro::novo("open " + juntar(pasta, prefixo) + "*: nenhum nome livre")};
}

ArquivoNovo::~ArquivoNovo() { descartar(); }

Erro ArquivoNovo::escrever(std::string_view dados) {
  // -1 is INVALID_HANDLE_VALUE as an integer and marks a file already closed.
  if (alca_ == -1) return Erro::novo("write " + caminho_ + ": arquivo fechado");
  if (!win32::escreverTudo(alca(alca_), dados)) return win32::erroSistema("write " + caminho_, ::GetLastError());
  return {};
}

Erro ArquivoNovo::colocarEm(const std::string& destino) {
  if (alca_ == -1) return Erro::novo("rename " + caminho_ + ": arquivo fechado");
  if (!::FlushFileBuffers(alca(alca_))) {
    Erro e = win32::erroSistema("fsync " + caminho_, ::GetLastError());
    descartar();
    return e;
  }
  HANDLE h = alca(alca_);
  alca_ = -1;
  std::wstring origem = win32::utf16(caminho_);
  // The handle must be closed before the move: it was opened without sharing, so Windows would
  // refuse to rename the file while it is open.
  if (!::CloseHandle(h)) {
    Erro e = win32::erroSistema("close " + caminho_, ::GetLastError());
    ::DeleteFileW(origem.c_str());
    return e;
  }
  // While another writer is replacing the same file, Windows refuses for a
  // moment: try again briefly.
  std::wstring para = win32::utf16(destino);
  DWORD falha = 0;
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    if (::MoveFileExW(origem.c_str(), para.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // An earlier attempt may have left its error here; without the reset a late success would be
      // taken for a failure.
      falha = 0;
      break;
    }
    falha = ::GetLastError();
    // Only these three errors are worth another attempt. With 100 attempts and 20 ms between them,
    // the wait is about 2 seconds before the last error is reported.
    if (falha != ERROR_ACCESS_DENIED && falha != ERROR_SHARING_VIOLATION && falha != ERROR_LOCK_VIOLATION) break;
    ::Sleep(20);
  }
  if (falha) {
    Erro e = win32::erroSistema("rename " + caminho_ + " " + destino, falha);
    ::DeleteFileW(origem.c_str());
    return e;
  }
  colocado_ = true;
  return {};
}

void ArquivoNovo::descartar() {
  if (alca_ != -1) {
    ::CloseHandle(alca(alca_));
    alca_ = -1;
  }
  if (!colocado_ && !caminho_.empty()) {
    ::DeleteFileW(win32::utf16(caminho_).c_str());
    // Nothing is left to remove, so a later call, such as the destructor's, does nothing.
    colocado_ = true;
  }
}

}  // namespace os
