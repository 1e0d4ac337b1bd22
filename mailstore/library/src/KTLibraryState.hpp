#pragma once
// The library's process-wide state (no lock: the caller makes one call at a
// time; the ping thread touches only the binding under its lock).
#include <condition_variable>
#include <mutex>
#include <thread>

struct KTStopEvent {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;
  void signal() {
    std::lock_guard<std::mutex> g(lock);
    signalled = true;
    changed.notify_all();
  }
  // True when signalled within the wait.
  template <class D>
  bool waitFor(D d) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, d, [&] { return signalled; });
  }
};

struct KTLibraryState {
  bool loaded = false;
  bool helperMode = false;
  bool forcedCrash = false;
  bool directTried = false;
  int directResult = 0;
  bool architectureDecided = false;
  bool need64BitHelper = false;
  bool logFacilitySet = false;
  // Helper mode: owned by the unload, which signals, joins, then frees.
  std::mutex* bindingLock = nullptr;
  KTStopEvent* stopEvent = nullptr;
  std::thread pingThread;
};

KTLibraryState& KTLibrary();

// Waits of the Part scaled for tests (FELTRIX_TIME_SCALE, a factor).
double KTTimeScale();

// Frees the helper-mode client side (binding, lock, ping thread).
void KTFreeClient();

// A method's procedure raised: the Error line naming the export, then
// SIGTERM when the forced-crash flag is set.
void KTRpcFailed(const char* exportName, unsigned long code);
