/*
 * Starts programs with fork and execve, in a process group or session of their own, and waits for
 * them while handing captured output to a callback. Processo::iniciar prepares all data before the
 * fork and learns through a close-on-exec pipe whether exec worked. Processo::esperar reads
 * output, reaps the child and sets reaped_, after which further waits answer an error and matar
 * does nothing. Separately, Job::criar forks a watcher that is told group ids over a pipe and
 * kills those still registered when the pipe closes; Job::adicionar fails until that watcher
 * exists.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <set>
#include <thread>

#include "os/processo.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace os {

namespace {

Erro erroSistema(const std::string& onde, int err) {
  return Erro::novo(onde + ": " + std::strerror(err));
}

// Resets the descriptor to -1, so a second call cannot close a number that has since been reused.
void fecharSeAberto(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Job: a watcher process made at start that holds the read end of a pipe.
// When the pipe closes (we ended, however we ended), it kills every process
// group it was told about.
struct EstadoJob {
  std::mutex mu;
  int escrita = -1;
  bool existe = false;
};

EstadoJob& job() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static EstadoJob* j = new EstadoJob();
  return *j;
}

// Runs in the watcher and never returns. Each message is 5 bytes: '+' or '-', then the group id in
// native byte order; the inner loop gathers partial reads into one whole message.
void vigiar(int leitura) {
  std::set<pid_t> grupos;
  for (;;) {
    unsigned char msg[5];
    size_t lido = 0;
    while (lido < sizeof msg) {
      ssize_t n = ::read(leitura, msg + lido, sizeof msg - lido);
      if (n > 0) {
        lido += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error lands here. The negative id addresses the whole group, so
      // descendants that stayed in it die too.
      for (pid_t g : grupos) ::kill(-g, SIGKILL);
      _exit(0);
    }
    pid_t g;
    std::memcpy(&g, msg + 1, sizeof g);
    if (msg[0] == '+') grupos.insert(g);
    else grupos.erase(g);
  }
}

bool mandarAoJob(char op, pid_t g) {
  auto& j = job();
  std::lock_guard<std::mutex> l(j.mu);
  if (j.escrita < 0) return false;
  // Five bytes are far below the pipe's atomic write limit, so a message goes out whole or not at
  // all.
  unsigned char msg[5];
  msg[0] = static_cast<unsigned char>(op);
  std::memcpy(msg + 1, &g, sizeof g);
  ssize_t n;
  do {
    n = ::write(j.escrita, msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof msg);
}

bool executavel(const std::string& p) {
  struct stat st;
  // The regular-file test matters because a folder usually has execute permission too and would
  // pass access alone.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The process has ended; it is left to be reaped.
bool saiuSemColher(pid_t pid) {
  // Zeroed because waitid also succeeds when the child is still running, leaving si_pid at 0.
  // WNOWAIT keeps the exit status for the later waitpid.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid;
}

}  // namespace

std::string procurarNoPath(const std::string& nome) {
  if (nome.empty()) return {};
  // A name with a slash is never searched for in PATH; it is used as given or refused.
  if (nome.find('/') != std::string::npos) return executavel(nome) ? nome : std::string();
  const char* path = std::getenv("PATH");
  std::string lista = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t inicio = 0;
  for (;;) {
    size_t fim = lista.find(':', inicio);
    std::string pasta = lista.substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio);
    // An empty entry means the current folder: "/bin::/usr/bin" tries "/bin", "." and "/usr/bin".
    if (pasta.empty()) pasta = ".";
    std::string c = pasta + "/" + nome;
    if (executavel(c)) return c;
    if (fim == std::string::npos) break;
    inicio = fim + 1;
  }
  return {};
}

bool Job::criar() {
  auto& j = job();
  std::lock_guard<std::mutex> l(j.mu);
  if (j.existe) return true;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  if (pid == 0) {
    // The watcher: keeps nothing of ours but its end of the pipe.
    ::setsid();
    // Ignored so that a signal meant for the program does not end the watcher before its cleanup.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(nul, 2);
    }
    int leitura = ::fcntl(p[0], F_DUPFD_CLOEXEC, 3);
    // This also closes the watcher's copy of the write end. If it stayed open, the read would
    // never see end of file and nothing would be killed.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != leitura) ::close(fd);
    ::syscall(SYS_close_range, 1024U, ~0U, 0U);
    prctl(PR_SET_NAME, "quiral-job", 0, 0, 0);
    vigiar(leitura);
  }
  ::close(p[0]);
  // Stays open for the life of this process; its closing is the watcher's cue. Close-on-exec keeps
  // started programs from holding it open.
  j.escrita = p[1];
  j.existe = true;
  return true;
}

bool Job::existe() {
  auto& j = job();
  std::lock_guard<std::mutex> l(j.mu);
  return j.existe;
}

Erro Job::adicionar(const Processo& p) {
  // The pid doubles as the group id, since iniciar makes each child lead its own group.
  if (p.pid() <= 0) return Erro::novo("processo não iniciado");
  if (!mandarAoJob('+', p.pid())) return Erro::novo("job indisponível");
  return {};
}

void Job::esquecer(int pid) { mandarAoJob('-', pid); }

std::pair<std::unique_ptr<Processo>, Erro> Processo::iniciar(const Comando& cmd) {
  std::string caminho = procurarNoPath(cmd.programa);
  if (caminho.empty()) {
    return {nullptr, Erro::novo("exec: \"" + cmd.programa + "\": programa não encontrado")};
  }

  // Everything the child needs is made before fork: it only calls
  // async-signal-safe functions.
  std::vector<std::string> textos;
  // The child's argv[0] is the name as asked for, while execve gets the resolved path.
  textos.push_back(cmd.programa);
  for (auto& a : cmd.args) textos.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only after textos is complete, because growing the vector can move the
  // characters of short strings.
  for (auto& t : textos) argv.push_back(t.data());
  argv.push_back(nullptr);

  std::vector<std::string> amb;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    auto igual = v.find('=');
    std::string nome(v.substr(0, igual));
    // An inherited variable that is overridden is left out, so the child does not get two entries
    // for one name.
    if (cmd.ambienteExtra.count(nome)) continue;
    amb.emplace_back(v);
  }
  for (auto& [k, v] : cmd.ambienteExtra) amb.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& t : amb) envp.push_back(t.data());
  envp.push_back(nullptr);

  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul < 0) return {nullptr, erroSistema("open /dev/null", errno)};
  int tubo[2] = {-1, -1};
  if (cmd.saida.modo == Saida::Modo::Captura && ::pipe2(tubo, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(nul);
    return {nullptr, erroSistema("pipe", e)};
  }
  // Carries the child's errno back. A successful exec closes the write end and the parent reads
  // end of file; a failure sends one int first.
  int falha[2];
  if (::pipe2(falha, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(nul);
    fecharSeAberto(tubo[0]);
    fecharSeAberto(tubo[1]);
    return {nullptr, erroSistema("pipe", e)};
  }
  int saidaFd = nul;
  if (cmd.saida.modo == Saida::Modo::Captura) saidaFd = tubo[1];
  if (cmd.saida.modo == Saida::Modo::Descritor) saidaFd = cmd.saida.descritor;
  bool herdar = cmd.saida.modo == Saida::Modo::Herdar;
  const char* pasta = cmd.pasta.empty() ? nullptr : cmd.pasta.c_str();
  bool desacoplado = cmd.desacoplado;
  pid_t pai = ::getpid();

  sigset_t todos, antigo;
  sigfillset(&todos);
  // With all signals blocked across the fork, none of our handlers can run in the child before it
  // resets them.
  pthread_sigmask(SIG_SETMASK, &todos, &antigo);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto morrer = [&](int err) {
      int e = err;
      ssize_t ignorado = ::write(falha[1], &e, sizeof e);
      (void)ignorado;
      // _exit skips exit handlers and stdio flushing, which belong to the parent.
      _exit(127);
    };
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (desacoplado) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, the death signal would never come; a changed
      // parent pid reveals that.
      if (::getppid() != pai) _exit(127);
    }
    sigset_t vazio;
    sigemptyset(&vazio);
    // The signal mask survives exec, so without this the program would start with every signal
    // blocked.
    pthread_sigmask(SIG_SETMASK, &vazio, nullptr);
    if (pasta && ::chdir(pasta) != 0) morrer(errno);
    // The copies made by dup2 lose close-on-exec, which is how the standard descriptors reach the
    // program.
    if (::dup2(nul, 0) < 0) morrer(errno);
    if (!herdar) {
      if (::dup2(saidaFd, 1) < 0) morrer(errno);
      if (::dup2(saidaFd, 2) < 0) morrer(errno);
    }
    // Nothing but 0, 1 and 2 crosses exec.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(caminho.c_str(), argv.data(), envp.data());
    morrer(errno);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &antigo, nullptr);
  ::close(nul);
  ::close(falha[1]);
  // Our copy of the write end must go, or reading the output would never reach end of file.
  fecharSeAberto(tubo[1]);
  if (pid < 0) {
    ::close(falha[0]);
    fecharSeAberto(tubo[0]);
    return {nullptr, erroSistema("fork", forkErr)};
  }
  if (!desacoplado) ::setpgid(pid, pid);  // also here, so there is no window

  int errFilho = 0;
  ssize_t n;
  do {
    // Blocks until exec has succeeded (0 bytes) or the child has reported its errno.
    n = ::read(falha[0], &errFilho, sizeof errFilho);
  } while (n < 0 && errno == EINTR);
  ::close(falha[0]);
  if (n == static_cast<ssize_t>(sizeof errFilho)) {
    // No Processo exists yet to reap the failed child, so it is done here.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    fecharSeAberto(tubo[0]);
    return {nullptr, erroSistema("exec " + cmd.programa, errFilho)};
  }

  std::unique_ptr<Processo> p(new Processo());
  p->pid_ = pid;
  p->leitura_ = tubo[0];
  p->desacoplado_ = desacoplado;
  // Stays -1 where the kernel lacks pidfd_open; the waits then check for the exit at intervals.
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return {std::move(p), Erro()};
}

// A child that is not detached does not outlive its object: it is killed and reaped here, which
// may block.
Processo::~Processo() {
  if (!reaped_ && pid_ > 0) {
    if (!desacoplado_) {
      matar();
      esperar(Contexto::fundo());
    } else {
      // A detached program goes on; reap it in the background.
      pid_t pid = pid_;
      std::thread([pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  fecharSeAberto(leitura_);
  fecharSeAberto(pidfd_);
}

void Processo::matar() {
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled.
  if (reaped_ || pid_ <= 0) return;
  if (!desacoplado_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// An empty answer means the process still runs at the limit; it has been neither killed nor
// reaped. Otherwise esperar reaps it and gives its result.
std::optional<Erro> Processo::esperarPor(Duracao limite) {
  if (reaped_) return Erro::novo("processo já esperado");
  auto fim = Relogio::now() + limite;
  for (;;) {
    if (saiuSemColher(pid_)) return esperar(Contexto::fundo());
    auto agora = Relogio::now();
    if (agora >= fim) return std::nullopt;
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - agora).count();
    if (pidfd_ >= 0) {
      // Sleeps at most 1001 ms at a time, which keeps the cast in range. The added 1 stops a
      // remainder under a millisecond from becoming a busy loop.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(resta, 1000)) + 1);
    } else {
      ::usleep(20000);
    }
  }
}

Erro Processo::esperar(const Contexto& ctx, const std::function<void(std::string_view)>& aoLer) {
  if (reaped_) return Erro::novo("processo já esperado");
  int acorda = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Registro reg;
  if (acorda >= 0) {
    // Cancellation may come from another thread; writing to the eventfd wakes the poll below.
    reg = ctx.aoTerminar([acorda] {
      uint64_t um = 1;
      ssize_t ignorado = ::write(acorda, &um, sizeof um);
      (void)ignorado;
    });
  }
  char buf[16384];
  bool cancelado = false;
  bool saiu = false;
  // With true it does one read, after poll reported the pipe ready. With false it drains what is
  // there and stops when a read would wait. End of file closes leitura_.
  auto lerDisponivel = [&](bool bloqueante) {
    for (;;) {
      if (leitura_ < 0) return;
      if (!bloqueante) {
        pollfd p{leitura_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
      }
      ssize_t n = ::read(leitura_, buf, sizeof buf);
      if (n > 0) {
        if (aoLer) aoLer(std::string_view(buf, static_cast<size_t>(n)));
        if (bloqueante) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      fecharSeAberto(leitura_);
      return;
    }
  };
  while (!saiu && !cancelado) {
    pollfd fds[3];
    int nfds = 0;
    int iPid = -1, iSaida = -1, iAcorda = -1;
    if (pidfd_ >= 0) {
      iPid = nfds;
      fds[nfds++] = {pidfd_, POLLIN, 0};
    }
    if (leitura_ >= 0) {
      iSaida = nfds;
      fds[nfds++] = {leitura_, POLLIN, 0};
    }
    if (acorda >= 0) {
      iAcorda = nfds;
      fds[nfds++] = {acorda, POLLIN, 0};
    }
    // Without a pidfd the exit cannot wake poll, so it returns every 50 ms for saiuSemColher.
    int r = ::poll(fds, static_cast<nfds_t>(nfds), pidfd_ >= 0 ? -1 : 50);
    if (r < 0 && errno != EINTR) break;
    if (iAcorda >= 0 && (fds[iAcorda].revents & POLLIN)) cancelado = true;
    if (iSaida >= 0 && (fds[iSaida].revents & (POLLIN | POLLHUP | POLLERR))) lerDisponivel(true);
    if (iPid >= 0 && (fds[iPid].revents & POLLIN)) saiu = true;
    if (pidfd_ < 0) {
      if (saiuSemColher(pid_)) saiu = true;
    }
    if (ctx.terminado()) cancelado = true;
  }
  // When exit and cancellation show up in the same round, the exit wins and no kill is sent.
  if (cancelado && !saiu) matar();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // What the process wrote before it ended is in the pipe; a grandchild that
  // keeps the pipe open is not waited for.
  lerDisponivel(false);
  fecharSeAberto(leitura_);
  // The wake-up call may be running on the cancelling thread: let it finish
  // before its descriptor is closed (and its number given to someone else).
  reg.soltar();
  fecharSeAberto(acorda);
  // Once the group has no members its id can be reused, so the watcher must forget it. Surviving
  // grandchildren keep it registered.
  if (!desacoplado_ && ::kill(-pid_, 0) != 0) Job::esquecer(pid_);

  if (cancelado && !saiu) {
    Erro e = ctx.erro() ? ctx.erro() : ErrCancelado;
    return Erro::embrulhar("processo morto: ", e);
  }
  if (WIFEXITED(st)) {
    int cod = WEXITSTATUS(st);
    if (cod == 0) return {};
    return Erro::novo("código de saída " + std::to_string(cod));
  }
  if (WIFSIGNALED(st)) {
    // The process ended by a signal just as the cancellation arrived, so the cancellation is
    // reported as the cause.
    if (cancelado) return Erro::embrulhar("processo morto: ", ctx.erro() ? ctx.erro() : ErrCancelado);
    return Erro::novo("encerrado pelo sinal " + std::to_string(WTERMSIG(st)));
  }
  return Erro::novo("estado de saída desconhecido");
}

}  // namespace os
