#pragma once
// The helper's side of the interface: one routine per procedure, and the
// state the connection procedures share with the main loop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/KTRpcRuntime.hpp"

struct KTHelperStop {
  std::mutex lock;
  std::condition_variable changed;
  bool signalled = false;
  void signal() {
    std::lock_guard<std::mutex> g(lock);
    signalled = true;
    changed.notify_all();
  }
};

struct KTHelperState {
  // The 32-bit millisecond tick of the last ping; 0 while none was taken.
  std::atomic<std::uint32_t> lastPing{0};
  KTHelperStop* stop = nullptr;
};

KTHelperState& KTHelper();

// The millisecond tick (wraps after about 49.7 days).
std::uint32_t KTTickCount();

// Runs one procedure; raises KTRpcException for a procedure it has no
// routine for.
void KTHelperDispatch(std::uint32_t procedure, KTWireReader& in, KTWireWriter& out);

// The routines of the MAPI and account methods; false for a procedure that
// is none of them.
bool KTHelperMapiDispatch(std::uint32_t procedure, KTWireReader& in, KTWireWriter& out);
