#include "common/KTSignalRecovery.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};

struct Kept {
  bool has = false;
  struct sigaction action {};
};

Kept g_kept[NSIG];
std::atomic<bool> g_on{false};
std::atomic<KTRecoveryCallback> g_callback{nullptr};
std::atomic<bool> g_busy{false};
std::atomic<long> g_threadTid{0};
int g_request[2] = {-1, -1};
int g_done[2] = {-1, -1};
int g_waitMs = 30000;
std::thread g_thread;

long tid() { return static_cast<long>(::syscall(SYS_gettid)); }

long long monotonicMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The signal's recovery runs here, not in the handler: the callback loads
// libraries, logs and talks RPC, none of which a handler may do.
void recoveryLoop() {
  g_threadTid = tid();
  for (;;) {
    int sig = 0;
    ssize_t n;
    do n = ::read(g_request[0], &sig, sizeof sig);
    while (n < 0 && errno == EINTR);
    if (n != sizeof sig || sig < 0) return;
    if (KTRecoveryCallback cb = g_callback.load()) cb(sig);
    char c = 1;
    do n = ::write(g_done[1], &c, 1);
    while (n < 0 && errno == EINTR);
  }
}

void handler(int sig) {
  // The first signal is recovered; one during the recovery (or on its
  // thread) goes straight on to the kept handler.
  bool first = !g_busy.exchange(true);
  if (first && g_on && g_callback.load() && tid() != g_threadTid) {
    ssize_t n;
    do n = ::write(g_request[1], &sig, sizeof sig);
    while (n < 0 && errno == EINTR);
    if (n == sizeof sig) {
      long long end = monotonicMs() + g_waitMs;
      for (;;) {
        long long left = end - monotonicMs();
        if (left <= 0) break;
        pollfd p{g_done[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0 || (r < 0 && errno != EINTR)) break;
      }
    }
  }
  struct sigaction back {};
  if (sig > 0 && sig < NSIG && g_kept[sig].has) {
    back = g_kept[sig].action;
  } else {
    back.sa_handler = SIG_DFL;
    sigemptyset(&back.sa_mask);
  }
  ::sigaction(sig, &back, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(1);
}

int waitMs() {
  double scale = 1.0;
  if (const char* v = std::getenv("FELTRIX_TIME_SCALE"); v && *v) {
    char* end = nullptr;
    double s = std::strtod(v, &end);
    if (end && !*end && s > 0) scale = s;
  }
  double ms = 30000 * scale;
  return ms < 1 ? 1 : static_cast<int>(ms);
}

bool startThread() {
  if (::pipe2(g_request, O_CLOEXEC) != 0) return false;
  if (::pipe2(g_done, O_CLOEXEC) != 0) {
    ::close(g_request[0]);
    ::close(g_request[1]);
    g_request[0] = g_request[1] = -1;
    return false;
  }
  // The thread takes none of the handled signals sent to the process (a
  // kill of any of them, SIGSEGV too), so they reach a thread that can wait
  // for it; one it raises itself by a fault still ends the process.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kSignals) sigaddset(&block, sig);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  try {
    g_thread = std::thread(recoveryLoop);
  } catch (...) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return g_thread.joinable();
}

void stopThread() {
  if (g_thread.joinable()) {
    int end = -1;
    ssize_t n = ::write(g_request[1], &end, sizeof end);
    (void)n;
    g_thread.join();
  }
  for (int* fd : {&g_request[0], &g_request[1], &g_done[0], &g_done[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  g_threadTid = 0;
}

}  // namespace

void KTSwitchSignalRecovery(bool enabled, KTRecoveryCallback callback) {
  if (enabled == g_on) return;
  if (enabled) {
    g_waitMs = waitMs();
    g_callback = callback;
    g_busy = false;
    startThread();
    for (int sig : kSignals) {
      struct sigaction ours {};
      ours.sa_handler = handler;
      sigemptyset(&ours.sa_mask);
      g_kept[sig].has = ::sigaction(sig, &ours, &g_kept[sig].action) == 0;
    }
  } else {
    for (int sig : kSignals) {
      if (g_kept[sig].has) ::sigaction(sig, &g_kept[sig].action, nullptr);
      g_kept[sig] = Kept{};
    }
    g_callback = nullptr;
    stopThread();
  }
  g_on = enabled;
}

bool KTSignalRecoveryOn() { return g_on; }
