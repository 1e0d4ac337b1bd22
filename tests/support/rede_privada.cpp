/*
 * Puts a test process on a loopback-only network of its own and tells whether a port there is
 * free. On POSIX, entrarRedePrivada makes the namespace, brings lo up and records success in
 * g_privada and in QUIRAL_TESTE_EM_REDE_PRIVADA, which later child processes inherit. On Windows
 * that variable, set from outside, is the whole answer.
 */
#include "rede_privada.hpp"

#ifdef _WIN32
// Under Wine the network namespace is made around the whole program by the
// test emulator (cmake/wine-isolado.sh), which says so in the environment.
#include <cstdlib>
#include <cstring>

#include "os/sistema.hpp"

namespace teste {

bool entrarRedePrivada() { return redePrivada(); }

bool redePrivada() {
  const char* v = std::getenv("QUIRAL_TESTE_EM_REDE_PRIVADA");
  return v && std::strcmp(v, "1") == 0;
}

bool portaLivre(int porta) {
  auto [fd, e] = os::escutarTCP("127.0.0.1", static_cast<uint16_t>(porta));
  if (e) return false;
  os::fecharDescritor(fd);
  return true;
}

}  // namespace teste
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace teste {

static bool g_privada = false;

bool entrarRedePrivada() {
  const char* v = std::getenv("QUIRAL_TESTE_REDE_PRIVADA");
  if (v && std::strcmp(v, "0") == 0) return false;
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNET) != 0) return false;
  // The socket carries no traffic: interface ioctls merely need one to act on. It is opened after
  // unshare, so "lo" means the new namespace's, which starts down.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // The flags are read first, so the write adds to those already set instead of replacing them.
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  g_privada = ok;
  if (ok) setenv("QUIRAL_TESTE_EM_REDE_PRIVADA", "1", 1);
  return ok;
}

bool redePrivada() { return g_privada; }

bool portaLivre(int porta) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(porta));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As os::escutarTCP binds: connections left in TIME_WAIT do not count.
  int um = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  bool livre = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return livre;
}

}  // namespace teste
#endif
