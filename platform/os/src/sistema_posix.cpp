/*
 * Wraps the POSIX calls for user and program folders, environment variables, a listening IPv4
 * socket, and writing files and folders. Most failures come back as an Erro, alone or paired with
 * a result, and a default Erro means success. Descriptors returned by escutarTCP and
 * abrirParaAcrescentar belong to the caller, who can write with escreverTudo and close with
 * fecharDescritor; escreverArquivo opens and closes its own. Where a descriptor must be closed on
 * a failure path, errno is copied first because close may change it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/sistema.hpp"

namespace os {

// escutarTCP wraps this value when bind or listen reports EADDRINUSE, which keeps that case apart
// from other socket failures.
const Erro ErrEnderecoEmUso = Erro::novo("endereço já em uso");

std::pair<std::string, Erro> pastaCacheUsuario() {
  std::string xdg = variavel("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored and the home folder is used instead.
  if (!xdg.empty() && xdg[0] == '/') return {xdg, {}};
  std::string home = variavel("HOME");
  if (home.empty()) {
    // getpwuid returns storage that a later call may overwrite, so the folder is copied into home
    // at once.
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return {"", Erro::novo("nem $XDG_CACHE_HOME nem $HOME estão definidos")};
  return {home + "/.cache", {}};
}

std::pair<std::string, Erro> pastaDoExecutavel() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {"", Erro::novo(std::string("readlink /proc/self/exe: ") + std::strerror(errno))};
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string p(buf.data(), static_cast<size_t>(n));
  auto barra = p.rfind('/');
  if (barra == std::string::npos) return {".", {}};
  // "/opt/x/app" gives "/opt/x", and "/app" gives "/" rather than an empty string.
  return {barra == 0 ? "/" : p.substr(0, barra), {}};
}

std::string variavel(const std::string& nome) {
  const char* v = std::getenv(nome.c_str());
  return v ? v : "";
}

// Only the end of a is looked at: "a" and "b" give "a/b", "a" and "" give "a/", and an empty a
// returns b without a slash.
std::string juntar(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// After a bind to port 0 this tells which port the kernel chose. A failed call or a socket that is
// not IPv4 gives -1.
int portaLocal(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

std::pair<int, Erro> escutarTCP(const std::string& host, uint16_t porta) {
  std::string onde = "listen tcp " + host + ":" + std::to_string(porta) + ": ";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  // Only dotted IPv4 text passes, so "localhost" and "::1" end here, before there is a socket to
  // close.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return {-1, Erro::novo(onde + "endereço inválido")};
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {-1, Erro::novo(onde + std::strerror(errno))};
  // The bind is the single-instance lock, so no SO_REUSEPORT (it would let
  // a second listener in). SO_REUSEADDR still refuses while anyone listens
  // here, but lets a new start past the connections a killed instance left
  // in TIME_WAIT, which no one listens on.
  int um = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um) != 0) {
    int e = errno;
    ::close(s);
    return {-1, Erro::novo(onde + std::strerror(e))};
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(s);
    if (e == EADDRINUSE) return {-1, Erro::embrulhar(onde, ErrEnderecoEmUso)};
    return {-1, Erro::novo(onde + std::strerror(e))};
  }
  // With SO_REUSEADDR, two sockets can both bind the port while neither listens, so the loser may
  // learn of the clash only here.
  if (::listen(s, SOMAXCONN) != 0) {
    int e = errno;
    ::close(s);
    if (e == EADDRINUSE) return {-1, Erro::embrulhar(onde, ErrEnderecoEmUso)};
    return {-1, Erro::novo(onde + std::strerror(e))};
  }
  return {s, {}};
}

void fecharDescritor(int fd) {
  if (fd >= 0) ::close(fd);
}

// write may take only part of the data: if 4 of 10 bytes go out, the next call offers the other 6.
// An interrupted call is repeated, and empty data succeeds without a write.
Erro escreverTudo(int fd, std::string_view dados) {
  const char* p = dados.data();
  size_t resta = dados.size();
  while (resta > 0) {
    ssize_t n = ::write(fd, p, resta);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Erro::novo(std::string("write: ") + std::strerror(errno));
    if (n == 0) return Erro::novo("write: nada escrito");
    p += n;
    resta -= static_cast<size_t>(n);
  }
  return {};
}

int idProcesso() { return static_cast<int>(::getpid()); }

}  // namespace os

namespace os {
// The effective user counts, so a setuid-root program answers true for an ordinary user.
bool ehAdministrador() { return ::geteuid() == 0; }
}  // namespace os

#include <fcntl.h>
#include <sys/stat.h>

namespace os {

std::pair<int, Erro> abrirParaAcrescentar(const std::string& caminho, unsigned modo) {
  // O_APPEND puts each write at the file's current end. modo matters only when the file is
  // created, and the umask still trims it.
  int fd = ::open(caminho.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(modo));
  if (fd < 0) return {-1, Erro::novo("open " + caminho + ": " + std::strerror(errno))};
  return {fd, {}};
}

Erro escreverArquivo(const std::string& caminho, std::string_view bytes, unsigned modo, bool duravel) {
  // O_TRUNC empties an existing file at once, so a failure further down leaves it empty or partly
  // written.
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(modo));
  if (fd < 0) return Erro::novo("open " + caminho + ": " + std::strerror(errno));
  const char* p = bytes.data();
  size_t resta = bytes.size();
  while (resta > 0) {
    ssize_t n = ::write(fd, p, resta);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Erro::novo("write " + caminho + ": " + std::strerror(e));
    }
    p += n;
    resta -= static_cast<size_t>(n);
  }
  // fsync needs the open descriptor, so it comes before close; without duravel, success does not
  // mean the data reached the disk.
  if (duravel && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Erro::novo("fsync " + caminho + ": " + std::strerror(e));
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) return Erro::novo("close " + caminho + ": " + std::strerror(errno));
  return {};
}

Erro criarPastas(const std::string& caminho, unsigned modo) {
  if (caminho.empty()) return {};
  std::string parcial;
  size_t i = 0;
  while (i <= caminho.size()) {
    size_t barra = caminho.find('/', i);
    if (barra == std::string::npos) barra = caminho.size();
    // Each pass makes a longer prefix: "/a/b" gives "", which is skipped, then "/a", then "/a/b".
    // Folders that already exist are passed over through EEXIST.
    parcial = caminho.substr(0, barra);
    if (!parcial.empty() && ::mkdir(parcial.c_str(), static_cast<mode_t>(modo)) != 0 && errno != EEXIST) {
      return Erro::novo("mkdir " + parcial + ": " + std::strerror(errno));
    }
    i = barra + 1;
  }
  struct stat st;
  // EEXIST also comes back when a plain file holds the name, so the final path is checked to be a
  // folder.
  if (::stat(caminho.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Erro::novo("mkdir " + caminho + ": não é uma pasta");
  return {};
}

}  // namespace os
