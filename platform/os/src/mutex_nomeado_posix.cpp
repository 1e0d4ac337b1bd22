// Named mutexes over file locks. Per name two files in the folder:
// "<name>.mutex", on which every handle holds a shared lock (the mutex exists
// while someone holds one), and "<name>.owner", whose exclusive lock is the
// ownership and whose first byte says whether an owner holds it ('1') or
// released it ('0'): a waiter that gets the lock and reads '1' took over an
// abandoned mutex. Creating, opening and the last close decide under one
// folder-wide lock, so no one sees a mutex half made or half gone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "os/mutex_nomeado.hpp"
#include "pasta_privada.hpp"

namespace os {

struct MutexNomeado {
  std::string base;  // folder + "/" + encoded name, without the extension
  int alca = -1;     // shared lock on base.mutex
  std::mutex mu;
  int dono = -1;  // exclusive lock on base.owner while a thread owns it
  std::thread::id donoThread;
  unsigned contagem = 0;
};

namespace {

bool ehSeguro(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
         c == u'-' || c == u'_';
}

// A file name for any name: safe characters as they are, others as "%XXXX"
// of their UTF-16 unit; a long result keeps its start and a hash of the whole.
std::string nomeDeArquivo(std::u16string_view nome) {
  static const char hex[] = "0123456789abcdef";
  std::string r;
  for (char16_t c : nome) {
    if (ehSeguro(c)) {
      r += static_cast<char>(c);
    } else {
      r += '%';
      for (int s = 12; s >= 0; s -= 4) r += hex[(c >> s) & 0xF];
    }
  }
  if (r.size() <= 200) return r;
  std::uint64_t h = 1469598103934665603ull;
  for (char16_t c : nome) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::size_t corte = 160;
  auto pct = r.rfind('%', corte);
  if (pct != std::string::npos && pct + 5 > corte) corte = pct;
  r.resize(corte);
  r += '~';
  for (int s = 60; s >= 0; s -= 4) r += hex[(h >> s) & 0xF];
  return r;
}

bool travar(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The folder-wide lock, held for its scope.
class Guarda {
 public:
  explicit Guarda(const std::string& pasta) {
    fd_ = ::open((pasta + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && !travar(fd_, LOCK_EX)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Guarda(const Guarda&) = delete;
  Guarda& operator=(const Guarda&) = delete;
  ~Guarda() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

int abrirArquivo(const std::string& caminho, bool criar, bool truncar = false) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (criar) flags |= O_CREAT;
  if (truncar) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(caminho.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

char lerMarca(int fd) {
  char c = '0';
  if (::pread(fd, &c, 1, 0) != 1) return '0';
  return c;
}

void escreverMarca(int fd, char c) { (void)!::pwrite(fd, &c, 1, 0); }

// Under the guard: with nobody holding the name, its files go.
void removerSeAbandonado(const std::string& base) {
  int fd = abrirArquivo(base + ".mutex", false);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink((base + ".mutex").c_str());
    ::unlink((base + ".owner").c_str());
  }
  ::close(fd);
}

// A name's files without the extension, with the folder's guard taken into
// g; empty when the name is empty or the folder or its guard cannot be had.
std::string baseSobGuarda(std::u16string_view nome, std::optional<Guarda>& g) {
  if (nome.empty()) return "";
  std::string pasta = pastaMutexes();
  if (pasta.empty()) return "";
  g.emplace(pasta);
  if (!g->ok()) return "";
  return pasta + "/" + nomeDeArquivo(nome);
}

}  // namespace

std::string pastaMutexes() { return pastaPrivada("OS_MUTEX_DIR", "ostrel-mutexes"); }

MutexNomeado* criarMutex(std::u16string_view nome, bool* jaExistia) {
  if (jaExistia) *jaExistia = false;
  std::optional<Guarda> g;
  std::string base = baseSobGuarda(nome, g);
  if (base.empty()) return nullptr;
  int fd = abrirArquivo(base + ".mutex", true);
  if (fd < 0) return nullptr;
  auto* m = new MutexNomeado;
  m->base = base;
  m->alca = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: a new mutex, owned by us from the start.
    int dono = abrirArquivo(base + ".owner", true, true);
    if (dono < 0 || !travar(dono, LOCK_EX | LOCK_NB)) {
      if (dono >= 0) ::close(dono);
      ::close(fd);
      delete m;
      return nullptr;
    }
    escreverMarca(dono, '1');
    m->dono = dono;
    m->donoThread = std::this_thread::get_id();
    m->contagem = 1;
    // Under the guard nobody looks between the two locks.
    travar(fd, LOCK_SH);
    return m;
  }
  if (errno != EWOULDBLOCK || !travar(fd, LOCK_SH)) {
    ::close(fd);
    delete m;
    return nullptr;
  }
  if (jaExistia) *jaExistia = true;
  return m;
}

MutexNomeado* abrirMutex(std::u16string_view nome) {
  std::optional<Guarda> g;
  std::string base = baseSobGuarda(nome, g);
  if (base.empty()) return nullptr;
  int fd = abrirArquivo(base + ".mutex", false);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Left behind by holders that are gone.
    ::unlink((base + ".mutex").c_str());
    ::unlink((base + ".owner").c_str());
    ::close(fd);
    return nullptr;
  }
  if (errno != EWOULDBLOCK || !travar(fd, LOCK_SH)) {
    ::close(fd);
    return nullptr;
  }
  auto* m = new MutexNomeado;
  m->base = base;
  m->alca = fd;
  return m;
}

Espera esperarMutex(MutexNomeado* m, std::optional<Duracao> limite) {
  if (!m) return Espera::Falhou;
  {
    std::lock_guard<std::mutex> l(m->mu);
    if (m->contagem > 0 && m->donoThread == std::this_thread::get_id()) {
      ++m->contagem;
      return Espera::Adquirido;
    }
  }
  // A descriptor of its own, so other threads of this process that own the
  // mutex through the same handle still hold us off.
  int fd = abrirArquivo(m->base + ".owner", true);
  if (fd < 0) return Espera::Falhou;
  const auto fim = limite ? Relogio::now() + *limite : Relogio::time_point::max();
  auto pausa = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || Relogio::now() >= fim) {
      ::close(fd);
      return errno == EWOULDBLOCK ? Espera::Esgotado : Espera::Falhou;
    }
    auto resta = fim - Relogio::now();
    std::this_thread::sleep_for(std::min<Duracao>(pausa, resta));
    pausa = std::min(pausa * 2, std::chrono::milliseconds(20));
  }
  bool abandonado = lerMarca(fd) == '1';
  escreverMarca(fd, '1');
  std::lock_guard<std::mutex> l(m->mu);
  m->dono = fd;
  m->donoThread = std::this_thread::get_id();
  m->contagem = 1;
  return abandonado ? Espera::Abandonado : Espera::Adquirido;
}

bool liberarMutex(MutexNomeado* m) {
  if (!m) return false;
  std::lock_guard<std::mutex> l(m->mu);
  if (m->contagem == 0 || m->donoThread != std::this_thread::get_id()) return false;
  if (--m->contagem == 0) {
    escreverMarca(m->dono, '0');
    ::close(m->dono);
    m->dono = -1;
    m->donoThread = {};
  }
  return true;
}

bool fecharMutex(MutexNomeado* m) {
  if (!m) return false;
  // An ownership still held ends here with its mark left: abandoned.
  if (m->dono >= 0) ::close(m->dono);
  ::close(m->alca);
  std::string pasta = m->base.substr(0, m->base.rfind('/'));
  {
    Guarda g(pasta);
    if (g.ok()) removerSeAbandonado(m->base);
  }
  delete m;
  return true;
}

}  // namespace os
