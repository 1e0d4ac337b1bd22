// FeltrixHelper: serves one library instance on the endpoint named by its
// first argument, and ends when told to stop or when the pings stop coming.
#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "KTHelperRoutines.hpp"
#include "utilities/kt_format.hpp"
#include "common/KTLog.hpp"
#include "common/KTDirect.hpp"
#include "common/KTMapiLoader.hpp"

namespace {

constexpr std::uint32_t kPingTimeoutMs = 45000;
constexpr unsigned kPollMs = 500;

// FELTRIX_TIME_SCALE (a factor, as the library's) shortens the waits in tests.
double timeScale() {
  if (const char* v = std::getenv("FELTRIX_TIME_SCALE"); v && *v) {
    char* end = nullptr;
    double s = std::strtod(v, &end);
    if (end && !*end && s > 0) return s;
  }
  return 1.0;
}

// The process that started us: the only one allowed to call.
int parentPid() {
#ifdef _WIN32
  DWORD self = ::GetCurrentProcessId(), parent = 0;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      break;
    }
  ::CloseHandle(snap);
  return static_cast<int>(parent);
#else
  return static_cast<int>(::getppid());
#endif
}

std::uint32_t scaled(std::uint32_t ms) {
  double v = ms * timeScale();
  return v < 1 ? 1 : static_cast<std::uint32_t>(v);
}

void serve(const std::string& endpoint) {
  std::unique_ptr<KTHelperStop> stop;
  try {
    stop = std::make_unique<KTHelperStop>();
  } catch (...) {
    KTLOG(KTLogLevelError, "Failed to create event to signal that the RPC server should stop. Aborting.");
    return;
  }
  KTHelper().stop = stop.get();
  int error = 0;
  // Only the library that started us may call.
  auto server = KTRpcServer::listen(endpoint, parentPid(), 10, KTHelperDispatch, &error);
  if (!server) {
    KTHelper().stop = nullptr;
    return;
  }
  const std::uint32_t timeout = scaled(kPingTimeoutMs);
  const auto poll = std::chrono::milliseconds(scaled(kPollMs));
  for (;;) {
    std::uint32_t now = KTTickCount();
    if (KTHelper().lastPing == 0) KTHelper().lastPing = now;
    if (static_cast<std::uint32_t>(now - KTHelper().lastPing) > timeout) {
      KTLOG(KTLogLevelWarning, "It's been too long since last ping. Shutting down...");
      stop->signal();
    }
    std::unique_lock<std::mutex> g(stop->lock);
    if (stop->changed.wait_for(g, poll, [&] { return stop->signalled; })) break;
  }
  // No new calls, the open ones cut and their threads joined before the event goes.
  server.reset();
  KTHelper().stop = nullptr;
  // Our caller is gone: nobody can reach or release what it left open.
  KTReleaseObjectTable();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The account manager is a COM object: the process joins the
  // multithreaded apartment, which the server's threads then share.
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
#endif
  std::string own = "FeltrixHelper";
  KTArchSuffix(2, own);
  own += ".exe";
  KTWString ownName = KTWideFromUtf8(own);
  KTLogSetThreshold(KTLogLevelInfo);
  KTLOG(KTLogLevelInfo, "Starting %S...", ownName.c_str());
  if (argc < 2) {
    KTLOG(KTLogLevelError, "RPC portName must be specified as the first argument.");
    KTLOG(KTLogLevelInfo, "Exiting.");
    return 1;
  }
  serve(argv[1]);
  KTLOG(KTLogLevelInfo, "Exiting %S.", ownName.c_str());
  return 0;
}
