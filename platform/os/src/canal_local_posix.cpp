// Local endpoints as AF_UNIX stream sockets in a private folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "os/canal_local.hpp"

namespace os {

// A listening endpoint. A descriptor of -1 is not open, which lets fecharCanal clean up a
// half-built one; pasta and nome are kept to remove the socket file at the end.
struct PontoEscuta {
  int fd = -1;
  int acordar[2] = {-1, -1};  // a pipe whose write wakes aceitarCanal
  int pasta = -1;
  std::string nome;
};

namespace {

// The name must be a single path component, so that the socket stays inside the private folder. A
// zero byte is refused because it would cut the path short in the C calls.
bool nomeValido(const std::string& nome) {
  if (nome.empty() || nome.size() > 200 || nome == "." || nome == "..") return false;
  for (char c : nome)
    if (c == '/' || c == '\0') return false;
  return true;
}

// The folder checked and opened; the socket's path goes through the
// descriptor, so the folder cannot be swapped after the check.
int abrirPasta(int* erro) {
  std::string pasta = pastaCanais(erro);
  if (pasta.empty()) return -1;
  // O_PATH is enough, as the descriptor only serves fstat, the *at calls and the /proc path. fstat
  // then checks the folder really opened, not whatever the name now stands for.
  int fd = ::open(pasta.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (erro) *erro = errno;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700) {
    ::close(fd);
    if (erro) *erro = EACCES;
    return -1;
  }
  return fd;
}

// For descriptor 7 and name "abc" the path is "/proc/self/fd/7/abc", 19 characters. The folder's
// own length does not count, but sun_path holds 108 bytes on Linux, so with a one-digit descriptor
// a name has at most 91 characters; a longer one gives false.
bool endereco(int pasta, const std::string& nome, sockaddr_un* a, socklen_t* n) {
  std::string caminho = "/proc/self/fd/" + std::to_string(pasta) + "/" + nome;
  if (caminho.size() >= sizeof a->sun_path) return false;
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, caminho.c_str(), caminho.size() + 1);
  *n = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + caminho.size() + 1);
  return true;
}

}  // namespace

std::string pastaCanais(int* erro) {
  std::string pasta;
  if (const char* d = std::getenv("OS_RPC_DIR"); d && *d) {
    pasta = d;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    pasta = std::string(x) + "/ostrel-rpc";
  } else {
    pasta = "/tmp/ostrel-rpc-" + std::to_string(::getuid());
  }
  // Only the last folder is made; its parent must exist. An existing one is accepted here and
  // judged below, where lstat does not follow a symbolic link, so a link in its place is refused.
  if (::mkdir(pasta.c_str(), 0700) != 0 && errno != EEXIST) {
    if (erro) *erro = errno;
    return "";
  }
  struct stat st{};
  if (::lstat(pasta.c_str(), &st) != 0) {
    if (erro) *erro = errno;
    return "";
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700) {
    if (erro) *erro = EACCES;
    return "";
  }
  return pasta;
}

// Opens the folder, binds a socket in it, takes over a dead listener's name if needed, and
// listens. On failure the descriptors opened so far are closed and null is returned.
PontoEscuta* escutarCanal(const std::string& nome, int* erro) {
  if (!nomeValido(nome)) {
    if (erro) *erro = EINVAL;
    return nullptr;
  }
  int pasta = abrirPasta(erro);
  if (pasta < 0) return nullptr;
  sockaddr_un a{};
  socklen_t n = 0;
  if (!endereco(pasta, nome, &a, &n)) {
    ::close(pasta);
    if (erro) *erro = ENAMETOOLONG;
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (erro) *erro = errno;
    ::close(pasta);
    return nullptr;
  }
  int ligado = ::bind(fd, reinterpret_cast<sockaddr*>(&a), n);
  if (ligado != 0 && errno != EADDRINUSE) {
    if (erro) *erro = errno;
    ::close(fd);
    ::close(pasta);
    return nullptr;
  }
  if (ligado != 0) {
    // Someone listening keeps the name; a dead listener's file is taken over.
    int teste = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool vivo = teste >= 0 && ::connect(teste, reinterpret_cast<sockaddr*>(&a), n) == 0;
    if (teste >= 0) ::close(teste);
    struct stat st{};
    // The old file is removed only when nobody answered and it really is a socket; an ordinary
    // file of that name is left alone and the name counts as in use.
    if (vivo || ::fstatat(pasta, nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
      ::close(fd);
      ::close(pasta);
      if (erro) *erro = EADDRINUSE;
      return nullptr;
    }
    ::unlinkat(pasta, nome.c_str(), 0);
    // Another process may take the name between the removal and this bind, which then fails.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0) {
      if (erro) *erro = errno;
      ::close(fd);
      ::close(pasta);
      return nullptr;
    }
  }
  if (::listen(fd, 16) != 0) {
    if (erro) *erro = errno;
    ::close(fd);
    ::close(pasta);
    return nullptr;
  }
  auto* p = new PontoEscuta;
  p->fd = fd;
  p->pasta = pasta;
  p->nome = nome;
  // From here p owns the descriptors, so fecharCanal undoes everything. The error is stored first,
  // because the closing calls may change errno.
  if (::pipe2(p->acordar, O_CLOEXEC) != 0) {
    if (erro) *erro = errno;
    fecharCanal(p);
    return nullptr;
  }
  return p;
}

// Blocks until a client connects and answers its descriptor, which the caller must close. -1
// stands both for a wake-up by acordarCanal and for a failure.
int aceitarCanal(PontoEscuta* p) {
  for (;;) {
    pollfd f[2] = {{p->fd, POLLIN, 0}, {p->acordar[0], POLLIN, 0}};
    int r = ::poll(f, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the socket, so a wake-up wins over a waiting client. Its
    // byte is not read, so later calls return -1 at once too.
    if (r < 0 || (f[1].revents & (POLLIN | POLLHUP))) return -1;
    int c = ::accept4(p->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    // The client may have gone between poll and accept4; that must not end the listening.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    return -1;
  }
}

void acordarCanal(PontoEscuta* p) {
  if (p && p->acordar[1] >= 0) {
    char b = 1;
    ssize_t w = ::write(p->acordar[1], &b, 1);
    (void)w;
  }
}

// Deletes p, so no thread may still be inside aceitarCanal: wake it and let it return first. The
// socket file is removed through the folder descriptor, which must therefore be closed later.
void fecharCanal(PontoEscuta* p) {
  if (!p) return;
  if (p->pasta >= 0) ::unlinkat(p->pasta, p->nome.c_str(), 0);
  if (p->fd >= 0) ::close(p->fd);
  if (p->pasta >= 0) ::close(p->pasta);
  for (int f : p->acordar)
    if (f >= 0) ::close(f);
  delete p;
}

int conectarCanal(const std::string& nome, int* erro) {
  if (!nomeValido(nome)) {
    if (erro) *erro = EINVAL;
    return -1;
  }
  int pasta = abrirPasta(erro);
  if (pasta < 0) return -1;
  sockaddr_un a{};
  socklen_t n = 0;
  if (!endereco(pasta, nome, &a, &n)) {
    ::close(pasta);
    if (erro) *erro = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (erro) *erro = errno;
    ::close(pasta);
    return -1;
  }
  int r;
  do r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), n);
  while (r != 0 && errno == EINTR);
  // close may change errno, so the result of connect is kept before the folder is closed. The
  // folder is needed only while the path is being resolved.
  int e = errno;
  ::close(pasta);
  if (r != 0) {
    ::close(fd);
    if (erro) *erro = e;
    return -1;
  }
  return fd;
}

bool credenciaisDoPar(int fd, int* pid, unsigned* uid) {
  ucred c{};
  socklen_t n = sizeof c;
  // The kernel supplies these values, recorded when the connection was made; the other side does
  // not send them as data.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) return false;
  if (pid) *pid = c.pid;
  if (uid) *uid = c.uid;
  return true;
}

unsigned idUsuario() { return ::getuid(); }
int idProcessoPai() { return ::getppid(); }

// A stream socket has no message borders, so one recv may bring only part of the n bytes. False
// means an error or a close before all arrived, and buf may then be partly filled.
bool lerExato(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool escreverExato(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends the
    // process by default; here it is just a false answer.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Wakes a thread blocked in lerExato on this connection, which then gets false. The descriptor
// stays open, so its number cannot be reused under that thread; fecharCanalConexao must still
// follow.
void interromperCanal(int fd) { ::shutdown(fd, SHUT_RDWR); }
// Stops only the receiving half, so an answer can still be sent with escreverExato.
void encerrarLeituraCanal(int fd) { ::shutdown(fd, SHUT_RD); }
void fecharCanalConexao(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace os
