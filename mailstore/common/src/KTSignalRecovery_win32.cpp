// Crash recovery on signals, Windows: the C run time's signals, the
// recovery thread woken by an event.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "common/KTSignalRecovery.hpp"

namespace {

constexpr int kSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};
constexpr int kMaxSignal = 32;

using Handler = void (*)(int);
Handler g_kept[kMaxSignal];
bool g_has[kMaxSignal];
std::atomic<bool> g_on{false};
std::atomic<KTRecoveryCallback> g_callback{nullptr};
std::atomic<bool> g_busy{false};
// Written by the recovery thread as it starts and zeroed by stopThread; 0 is not a valid Windows
// thread ID, so it then matches no caller.
std::atomic<DWORD> g_threadId{0};
// Stored before g_request is set, so the woken thread reads this signal; a negative value tells it
// to end.
std::atomic<int> g_signal{0};
HANDLE g_request = nullptr;
HANDLE g_done = nullptr;
int g_waitMs = 30000;
// Never destroyed: a process ending with recovery on (its end runs a DLL's
// destructors) must not meet a joinable thread there.
std::thread& g_thread = *new std::thread;

// The recovery runs here, not in the handler: the callback loads
// libraries, logs and talks RPC.
void recoveryLoop() {
  g_threadId = ::GetCurrentThreadId();
  for (;;) {
    if (::WaitForSingleObject(g_request, INFINITE) != WAIT_OBJECT_0) return;
    int sig = g_signal.load();
    if (sig < 0) return;
    if (KTRecoveryCallback cb = g_callback.load()) cb(sig);
    ::SetEvent(g_done);
  }
}

void handler(int sig) {
  bool first = !g_busy.exchange(true);
  if (first && g_on && g_callback.load() && ::GetCurrentThreadId() != g_threadId) {
    g_signal = sig;
    ::SetEvent(g_request);
    ::WaitForSingleObject(g_done, static_cast<DWORD>(g_waitMs));
  }
  Handler back = (sig > 0 && sig < kMaxSignal && g_has[sig]) ? g_kept[sig] : SIG_DFL;
  std::signal(sig, back == SIG_ERR ? SIG_DFL : back);
  std::raise(sig);
  std::_Exit(1);
}

// Scales the 30000 ms wait: "0.5" gives 15000, while "2x" leaves strtod short of the end and keeps
// 1.0. A result below 1 becomes 1.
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
  // Both events reset themselves and start unset, so one SetEvent lets one wait through and the
  // next wait blocks again.
  g_request = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!g_request || !g_done) return false;
  try {
    g_thread = std::thread(recoveryLoop);
  } catch (...) {
  }
  return g_thread.joinable();
}

void stopThread() {
  if (g_thread.joinable()) {
    g_signal = -1;
    ::SetEvent(g_request);
    // The loop waits on g_request, so the thread must have ended before the handles are closed.
    g_thread.join();
  }
  for (HANDLE* h : {&g_request, &g_done})
    if (*h) {
      ::CloseHandle(*h);
      *h = nullptr;
    }
  g_threadId = 0;
}

}  // namespace

void KTSwitchSignalRecovery(bool enabled, KTRecoveryCallback callback) {
  // Without this, enabling twice would store our own handler as the kept one, and handing a signal
  // back would come round to it again.
  if (enabled == g_on) return;
  if (enabled) {
    g_waitMs = waitMs();
    g_callback = callback;
    g_busy = false;
    startThread();
    for (int sig : kSignals) {
      Handler old = std::signal(sig, handler);
      g_has[sig] = old != SIG_ERR;
      g_kept[sig] = old;
    }
  } else {
    // The old handlers go back first, so a signal arriving later no longer asks for the thread
    // that stopThread is ending.
    for (int sig : kSignals) {
      if (g_has[sig]) std::signal(sig, g_kept[sig]);
      g_has[sig] = false;
    }
    g_callback = nullptr;
    stopThread();
  }
  g_on = enabled;
}

bool KTSignalRecoveryOn() { return g_on; }
