// Named pipes over AF_UNIX SOCK_SEQPACKET sockets in a private folder: the
// socket type keeps message bounds, as message-mode pipes do.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "os/pipe_nomeado.hpp"
#include "pasta_privada.hpp"

namespace os {

// Holds one descriptor, listening or connected. The caller owns the object and gives it back
// through fecharPipe.
struct PipeNomeado {
  int fd = -1;
};

namespace {

// Returns -1 so the message functions can return it directly; functions that answer a pointer
// discard it with the comma operator.
int falhar(int* erro, int e) {
  if (erro) *erro = e;
  return -1;
}

// The other end must belong to this user.
bool mesmoUsuario(int fd) {
  // The kernel recorded these credentials when the connection was made, so the peer cannot choose
  // them in a message.
  ucred c{};
  socklen_t n = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) return false;
  return c.uid == ::geteuid();
}

void ajustarBuffer(int fd) {
  // Room for the largest message and the socket's own overhead.
  int tamanho = static_cast<int>(kMaiorMensagemPipe + 64 * 1024);
  // The forced variant may pass the system's limit but needs privilege. Without it the plain
  // option is tried, which the kernel caps, and its result is ignored.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &tamanho, sizeof tamanho) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tamanho, sizeof tamanho);
}

bool enderecoDe(const std::string& caminho, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // Strictly shorter than sun_path: the zeroed byte after the copied path ends the string.
  if (caminho.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, caminho.data(), caminho.size());
  return true;
}

// A socket for the pipe's name, with its address (and path when asked).
int socketDoPipe(std::string_view nome, std::string* caminhoSaida, sockaddr_un* a, int* erro) {
  std::string caminho = caminhoDoPipe(nome, erro);
  if (caminho.empty()) return -1;
  if (!enderecoDe(caminho, a)) return falhar(erro, ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return falhar(erro, errno);
  // Handed over only once the socket exists; abrirPipe passes null because it never touches the
  // file itself.
  if (caminhoSaida) *caminhoSaida = std::move(caminho);
  return fd;
}

}  // namespace

std::string pastaPipes() { return pastaPrivada("OS_PIPE_DIR", "ostrel-pipes"); }

std::string caminhoDoPipe(std::string_view nome, int* erro) {
  // The parent names the pipe: it must stay one entry of the private folder.
  constexpr std::string_view prefixo = "\\\\.\\pipe\\";
  if (nome.substr(0, prefixo.size()) == prefixo) nome.remove_prefix(prefixo.size());
  // The explicit length 3 keeps the null character in the searched set. A prefixed name such as
  // "\\.\pipe\abc" has already become "abc" here.
  if (nome.empty() || nome == "." || nome == ".." || nome.find_first_of(std::string_view("/\\\0", 3)) != nome.npos ||
      nome.size() > 80) {
    falhar(erro, EINVAL);
    return "";
  }
  std::string pasta = pastaPipes();
  if (pasta.empty()) {
    falhar(erro, EACCES);
    return "";
  }
  return pasta + "/" + std::string(nome);
}

PipeNomeado* criarPipe(std::string_view nome, int* erro) {
  std::string caminho;
  sockaddr_un a;
  int fd = socketDoPipe(nome, &caminho, &a, erro);
  if (fd < 0) return nullptr;
  struct stat st {};
  // A socket file outlives its process and would make bind fail with EADDRINUSE. Something that is
  // not a socket is left in place, and bind then reports it.
  if (::lstat(caminho.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(caminho.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return falhar(erro, e), nullptr;
  }
  return new PipeNomeado{fd};
}

PipeNomeado* aceitarPipe(PipeNomeado* escuta, int* erro) {
  if (!escuta) return falhar(erro, EBADF), nullptr;
  for (;;) {
    int fd = ::accept4(escuta->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return falhar(erro, errno), nullptr;
    }
    // A peer of another user is dropped and the wait goes on, so it does not end the call with an
    // error.
    if (!mesmoUsuario(fd)) {
      ::close(fd);
      continue;
    }
    ajustarBuffer(fd);
    return new PipeNomeado{fd};
  }
}

PipeNomeado* abrirPipe(std::string_view nome, int* erro) {
  sockaddr_un a;
  int fd = socketDoPipe(nome, nullptr, &a, erro);
  if (fd < 0) return nullptr;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    return falhar(erro, e), nullptr;
  }
  if (!mesmoUsuario(fd)) {
    ::close(fd);
    return falhar(erro, EACCES), nullptr;
  }
  ajustarBuffer(fd);
  return new PipeNomeado{fd};
}

long lerMensagem(PipeNomeado* p, void* dados, std::size_t tamanho, int* erro) {
  if (!p) return falhar(erro, EBADF);
  for (;;) {
    // MSG_TRUNC makes recv answer the message's real length: a 25-byte message read into 10 bytes
    // gives 25, hence EMSGSIZE, and its remainder is lost. A closed peer gives 0.
    ssize_t n = ::recv(p->fd, dados, tamanho, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return falhar(erro, errno);
    if (static_cast<std::size_t>(n) > tamanho) return falhar(erro, EMSGSIZE);
    return static_cast<long>(n);
  }
}

long escreverMensagem(PipeNomeado* p, const void* dados, std::size_t tamanho, int* erro) {
  if (!p) return falhar(erro, EBADF);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(p->fd, dados, tamanho, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return falhar(erro, errno);
    return static_cast<long>(n);
  }
}

int esperarMensagem(PipeNomeado* p, int milissegundos, int* erro) {
  if (!p) return falhar(erro, EBADF);
  pollfd f{p->fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&f, 1, milissegundos);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return falhar(erro, errno);
    // A hang-up also counts as 1, so the caller goes on to read and learns of the close there. A
    // negative wait has no limit.
    return r > 0 ? 1 : 0;
  }
}

void fecharPipe(PipeNomeado* p) {
  if (!p) return;
  ::close(p->fd);
  delete p;
}

}  // namespace os
