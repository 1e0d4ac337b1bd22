// Libraries through dlopen, the system folder below the machine root.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include "os/modulo.hpp"
#include "os/shell.hpp"

namespace os {

struct Modulo {
  void* alca;
};

// Only absolute paths, because dlopen searches the library folders for a name without a slash.
Modulo* carregarModulo(const std::string& caminho, int* erro) {
  if (caminho.empty() || caminho[0] != '/') {
    if (erro) *erro = EINVAL;
    return nullptr;
  }
  // dlopen reports failures only as text, so stat supplies the errno for a missing or unreachable
  // file; later load failures all become ENOEXEC.
  struct stat st{};
  if (::stat(caminho.c_str(), &st) != 0) {
    if (erro) *erro = errno;
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here and not at their first call.
  void* h = ::dlopen(caminho.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (erro) *erro = ENOEXEC;
    return nullptr;
  }
  // Our stand-in for a DLL entry point that refuses the process.
  using AoCarregar = int (*)();
  // The hook is optional; a nonzero result unloads the library and becomes the error code.
  if (auto f = reinterpret_cast<AoCarregar>(::dlsym(h, "OsModuloAoCarregar"))) {
    if (int e = f(); e != 0) {
      ::dlclose(h);
      if (erro) *erro = e;
      return nullptr;
    }
  }
  return new Modulo{h};
}

void* procurarFuncao(Modulo* m, const char* nome) {
  if (!m || !nome) return nullptr;
  return ::dlsym(m->alca, nome);
}

// The Modulo is deleted even when dlclose fails, so m must not be used again.
bool liberarModulo(Modulo* m) {
  if (!m) return false;
  bool ok = ::dlclose(m->alca) == 0;
  delete m;
  return ok;
}

std::string pastaSistema(int* erro) {
  std::string raiz = raizMaquina();
  if (raiz.empty()) {
    if (erro) *erro = ENOENT;
    return "";
  }
  return raiz + "/Windows/System32";
}

std::string caminhoDoModuloDe(const void* endereco) {
  Dl_info info{};
  if (!::dladdr(endereco, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

// Anything but a directory counts, with symbolic links followed.
bool arquivoExiste(const std::string& caminho) {
  struct stat st{};
  return ::stat(caminho.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

char separadorLista() { return ':'; }

int erroFormatoModulo() { return ENOEXEC; }

}  // namespace os
