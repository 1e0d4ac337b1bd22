// The environment, the user and his folders, file times and the debugger
// output, elsewhere than on Windows.
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/ambiente.hpp"

namespace os {

std::optional<std::string> lerVariavel(const std::string& nome) {
  const char* v = std::getenv(nome.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// An empty name or one holding "=" is refused, since "=" ends the name in the environment block.
// No value removes the variable; an empty value keeps it set.
bool definirVariavel(const std::string& nome, const std::optional<std::string>& valor) {
  if (nome.empty() || nome.find('=') != std::string::npos) return false;
  if (!valor) return ::unsetenv(nome.c_str()) == 0;
  return ::setenv(nome.c_str(), valor->c_str(), 1) == 0;
}

std::string nomeUsuario(int* erro) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* achado = nullptr;
  int r = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &achado);
  // getpwuid_r answers 0 with a null result when the user has no entry, so that case is told apart
  // and reported as ENOENT.
  if (r != 0 || !achado || !achado->pw_name) {
    if (erro) *erro = r != 0 ? r : ENOENT;
    return "";
  }
  return achado->pw_name;
}

std::optional<std::u16string> nomeFamiliaPacote() { return std::nullopt; }

// Takes the first that fits: XDG_DATA_HOME when it is an absolute path (a relative one is
// ignored), then HOME, then the home folder of the user database, the last two with
// "/.local/share" added. None when no home is known.
std::optional<std::string> pastaDadosRoaming() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  if (home.empty()) {
    int e = 0;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* achado = nullptr;
    e = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &achado);
    if (e == 0 && achado && achado->pw_dir) home = achado->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return home + "/.local/share";
}

std::string caminhoExecutavel(int* erro) {
  std::vector<char> buf(4097);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path silently and adds no terminator. A completely filled buffer
  // therefore counts as too long, and the text is built from n.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
    if (erro) *erro = n <= 0 ? errno : ENAMETOOLONG;
    return "";
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

char separadorPastas() { return '/'; }

std::optional<Instante> tempoCriacao(const std::string& caminho, int* erro) {
  struct statx sx{};
  if (::statx(AT_FDCWD, caminho.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    if (erro) *erro = errno;
    return std::nullopt;
  }
  // Not every file system records a birth time. stx_mask tells whether it was filled in; if not,
  // the last modification time stands in for it.
  if (sx.stx_mask & STATX_BTIME) return Instante{sx.stx_btime.tv_sec, static_cast<std::int32_t>(sx.stx_btime.tv_nsec)};
  return Instante{sx.stx_mtime.tv_sec, static_cast<std::int32_t>(sx.stx_mtime.tv_nsec)};
}

bool horaLocal(std::time_t t, std::tm* saida) { return ::localtime_r(&t, saida) != nullptr; }

unsigned milissegundosAgora() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // Only the part within the current second, 0 to 999: 987654 microseconds give 987.
  return static_cast<unsigned>(tv.tv_usec / 1000);
}

// Writes to standard error, going on after short writes and interruptions. Any other failure drops
// the rest of the text silently.
void saidaDepurador(std::string_view texto) {
  const char* p = texto.data();
  size_t resta = texto.size();
  while (resta > 0) {
    ssize_t n = ::write(2, p, resta);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    resta -= static_cast<size_t>(n);
  }
}

int ultimoErro() { return errno; }

}  // namespace os

namespace os {

bool depuradorAnexado() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  // One byte stays free for the terminator that strstr and strtol need.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* t = std::strstr(buf, "TracerPid:");
  if (!t) return false;
  // Skips the 10 characters of "TracerPid:"; strtol passes over the blank after it. The number is
  // 0 when no process traces this one.
  return std::strtol(t + 10, nullptr, 10) != 0;
}

void pararNoDepurador() { ::raise(SIGTRAP); }

bool bytesAleatorios(void* destino, std::size_t n) {
  auto* p = static_cast<unsigned char*>(destino);
  while (n > 0) {
    // getrandom may give fewer bytes than asked for, so the loop moves on by what came. On false
    // the buffer may be partly filled.
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace os
