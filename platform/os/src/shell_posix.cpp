// The shell's folders below a machine root, files mapped read-only, searches
// by pattern and the WOW64 question from a setting.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/shell.hpp"

namespace os {

// The length is kept beside the address because munmap needs both.
struct ArquivoDados {
  void* base = nullptr;
  std::size_t tamanho = 0;
};

// Holds just a name: buscarArquivo closes the directory before it returns, so no system handle
// lives here.
struct BuscaArquivo {
  std::string nome;
};

namespace {

std::string barras(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// The return value says whether the question could be answered, and *sob carries the answer.
// "fail" returns false and leaves *sob untouched; "1" answers true; unset or anything else answers
// false.
bool wow64(bool* sob) {
  const char* v = std::getenv("REGISTRY_WOW64");
  if (v && std::strcmp(v, "fail") == 0) return false;
  if (sob) *sob = v && std::strcmp(v, "1") == 0;
  return true;
}

}  // namespace

// An empty OS_MACHINE_ROOT counts as unset. Trailing slashes go because callers append "/...":
// "/srv/m//" becomes "/srv/m", while a lone "/" stays.
std::string raizMaquina() {
  const char* r = std::getenv("OS_MACHINE_ROOT");
  std::string raiz = r && *r ? r : "/opt/ostrel/machine";
  while (raiz.size() > 1 && raiz.back() == '/') raiz.pop_back();
  return raiz;
}

std::string caminhoNaMaquina(const std::string& caminhoWindows) {
  const std::string& w = caminhoWindows;
  // The drive letter is checked, then dropped, so C: and D: share one tree: "C:\Dados\x.ini"
  // becomes the root plus "/Dados/x.ini". A path without a drive only has its backslashes turned.
  bool drive = w.size() >= 2 && w[1] == ':' && ((w[0] >= 'A' && w[0] <= 'Z') || (w[0] >= 'a' && w[0] <= 'z'));
  if (!drive) return barras(w);
  std::string resto = barras(w.substr(2));
  if (resto.empty() || resto[0] != '/') resto.insert(resto.begin(), '/');
  return raizMaquina() + resto;
}

std::pair<std::string, Erro> pastaShell(int numero) {
  switch (numero) {
    case kPastaProgramas: return {raizMaquina() + "/Program Files", {}};
    case kPastaProgramasComuns: return {raizMaquina() + "/Program Files/Common Files", {}};
    default: return {"", Erro::novo("pasta do shell desconhecida: " + std::to_string(numero))};
  }
}

ArquivoDados* carregarComoDados(const std::string& caminho) {
  std::string p = barras(caminho);
  auto barra = p.rfind('/');
  // Only the last component is searched for a dot: "/a.b/res" becomes "/a.b/res.dll", while
  // "res.dat" is left alone.
  if (p.find('.', barra == std::string::npos ? 0 : barra + 1) == std::string::npos) p += ".dll";
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // mmap refuses a length of zero, so an empty file is turned away along with folders and devices.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  auto n = static_cast<std::size_t>(st.st_size);
  // The mapping stays valid after the descriptor is closed; liberarDados ends it.
  void* base = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return nullptr;
  return new ArquivoDados{base, n};
}

bool liberarDados(ArquivoDados* a) {
  if (!a) return false;
  // The record is deleted even if munmap fails, so the pointer is dead after this call either way.
  bool ok = ::munmap(a->base, a->tamanho) == 0;
  delete a;
  return ok;
}

BuscaArquivo* buscarArquivo(const std::string& padrao) {
  std::string p = barras(padrao);
  auto barra = p.rfind('/');
  std::string pasta = barra == std::string::npos ? "." : barra == 0 ? "/" : p.substr(0, barra);
  std::string nome = barra == std::string::npos ? p : p.substr(barra + 1);
  if (nome.empty()) return nullptr;
  // Without a wildcard, a stat is enough and the name comes back as it was asked for.
  if (nome.find_first_of("*?") == std::string::npos) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return nullptr;
    return new BuscaArquivo{nome};
  }
  DIR* d = ::opendir(pasta.c_str());
  if (!d) return nullptr;
  BuscaArquivo* achou = nullptr;
  while (dirent* e = ::readdir(d)) {
    // FNM_PERIOD makes a leading dot need an explicit match, so "*" skips "." and "..". The first
    // match in readdir order wins, which is not sorted.
    if (::fnmatch(nome.c_str(), e->d_name, FNM_PERIOD) == 0) {
      achou = new BuscaArquivo{e->d_name};
      break;
    }
  }
  ::closedir(d);
  return achou;
}

std::string nomeEncontrado(const BuscaArquivo* b) { return b ? b->nome : std::string(); }

bool fecharBusca(BuscaArquivo* b) {
  if (!b) return false;
  delete b;
  return true;
}

// "none" acts as a system that lacks the function, unlike "fail", where the function exists but
// its call fails.
FuncaoWow64 procurarIsWow64Process() {
  const char* v = std::getenv("REGISTRY_WOW64");
  if (v && std::strcmp(v, "none") == 0) return nullptr;
  return &wow64;
}

void* procurarFuncaoCarregada(const std::string& biblioteca, const char* nome) {
  if (biblioteca.empty() || !nome) return nullptr;
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so nothing is loaded here.
  void* h = ::dlopen(("lib" + biblioteca + ".so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* f = ::dlsym(h, nome);
  ::dlclose(h);  // only the count NOLOAD raised
  return f;
}

}  // namespace os
