// Where MAPI runs: in this process, or in the helper process started with a
// private endpoint, reached over local RPC and kept alive by pings.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "KTLibraryState.hpp"
#include "common/KTLog.hpp"
#include "common/KTMapiLoader.hpp"
#include "common/KTRpcInterface.hpp"
#include "common/KTSignalRecovery.hpp"
#include "library/Feltrix.hpp"
#include "os/ambiente.hpp"
#include "os/linha_comando.hpp"
#include "os/modulo.hpp"
#include "os/sistema.hpp"
#include "utilities/kt_format.hpp"

namespace {

// Never destroyed: a host that ends while the library is loaded (exit, or
// on Windows any end, which runs a DLL's destructors) must not meet a
// joinable ping thread there, which would abort the process.
KTLibraryState& g_state = *new KTLibraryState;

// At least 1 ms, so a small factor never makes a wait vanish: at 0.001, 50 ms gives 0.05 and
// becomes 1 ms, while 20000 ms becomes 20 ms.
std::chrono::milliseconds scaled(double ms) {
  double v = ms * KTTimeScale();
  return std::chrono::milliseconds(v < 1 ? 1 : static_cast<long long>(v));
}

std::string folderOf(const std::string& path) {
  std::size_t sep = path.rfind(os::separadorPastas());
  return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

void logRpcException(const char* text, const char* function, unsigned long code) {
  KTLOG(KTLogLevelError, "%s in function %s. Exception code: 0x%lx = %lu", text, function, code, code);
}

// The endpoint: program, process, the milliseconds of the local time and 64
// bits of the system's random source; the log line leaves the random part
// out.
bool makeEndpoint(std::string* endpoint, std::string* shown) {
  // Without random bits there is no endpoint and the load returns 0.
  std::uint64_t random = 0;
  if (!os::bytesAleatorios(&random, sizeof random)) return false;
  auto head = KTFormat("%s_%lu:%lu", KTHostExecutableBaseName().c_str(), static_cast<unsigned long>(os::idProcesso()),
                       static_cast<unsigned long>(os::milissegundosAgora()));
  auto tail = KTFormat("@%016llx", static_cast<unsigned long long>(random));
  if (!head || !tail) return false;
  *endpoint = *head + *tail;
  *shown = *head + "@";
  return true;
}

// Pings at once, then about every 20 s (scaled) until a stop, a raised ping or a busy lock ends
// it. Both pointers are borrowed, so freeClient must join this thread before deleting their
// targets.
void pingThread(std::mutex* bindingLock, KTStopEvent* stop) {
  for (;;) {
    // Held for the whole ping so the binding can't be deleted under it, and dropped before the
    // wait.
    if (!bindingLock->try_lock()) return;
    unsigned long code = KTRpcGuard([] { KTRpcPing(); });
    bindingLock->unlock();
    if (code) return;
    // The flag stays set once signalled, so a stop sent during the ping is still seen here.
    if (stop->waitFor(scaled(20000))) return;
  }
}

// Frees the client side; the unload's and a failed start's.
void freeClient() {
  // Signal before join, or the join would last as long as the pings do. Each step copes with what
  // was never made or is already gone, so a second call does nothing.
  if (g_state.stopEvent) g_state.stopEvent->signal();
  if (g_state.pingThread.joinable()) g_state.pingThread.join();
  if (g_state.bindingLock) {
    g_state.bindingLock->lock();
    delete KTRpcImplicitHandle;
    KTRpcImplicitHandle = nullptr;
    g_state.bindingLock->unlock();
  } else {
    delete KTRpcImplicitHandle;
    KTRpcImplicitHandle = nullptr;
  }
  delete g_state.bindingLock;
  g_state.bindingLock = nullptr;
  delete g_state.stopEvent;
  g_state.stopEvent = nullptr;
}

}  // namespace

KTLibraryState& KTLibrary() { return g_state; }

void KTFreeClient() { freeClient(); }

void KTRpcFailed(const char* exportName, unsigned long code) {
  logRpcException("Runtime reported exception within RPC Try/Except block", exportName, code);
  // Logged before the signal, since the default action of SIGTERM ends the process.
  if (g_state.forcedCrash) {
    KTLOG(KTLogLevelError, "Forcing crash due to RPC exception.");
    ::raise(SIGTERM);
  }
}

// Unset, empty, partly numeric, zero and negative values give 1.0: "0.5" halves the waits, "0.5x"
// leaves them alone.
double KTTimeScale() {
  if (const char* v = std::getenv("FELTRIX_TIME_SCALE"); v && *v) {
    char* end = nullptr;
    double s = std::strtod(v, &end);
    if (end && *end == 0 && s > 0) return s;
  }
  return 1.0;
}

// On either failure the client side is already freed; on S_OK the binding, lock, event and thread
// stay until freeClient.
HRESULT StartClient(const KTWString& endpoint) {
  g_state.stopEvent = new KTStopEvent;
  g_state.bindingLock = new std::mutex;
  bool connected = false;
  unsigned long code = 0;
  auto slept = std::chrono::milliseconds(0);
  const auto limit = scaled(20000);
  const auto step = scaled(50);
  // Unscaled, 400 steps of 50 ms reach the 20000 ms limit exactly. Only the requested sleeps count
  // towards it, not the time spent in pings.
  for (int attempt = 0; attempt < 400 && !connected && slept < limit; ++attempt) {
    std::this_thread::sleep_for(step);
    slept += step;
    KTRpcBinding* binding = nullptr;
    if (KTRpcBinding::fromString(u"ncalrpc", std::u16string(endpoint.begin(), endpoint.end()), &binding) != 0)
      continue;
    // KTRpcPing takes no binding, so the candidate goes into the implicit handle first; a raised
    // ping deletes it and the next attempt builds another.
    KTRpcImplicitHandle = binding;
    unsigned long raised = KTRpcGuard([] { KTRpcPing(); });
    if (!raised) {
      connected = true;
    } else {
      code = raised;
      delete KTRpcImplicitHandle;
      KTRpcImplicitHandle = nullptr;
    }
  }
  if (!connected) {
    KTLOG(KTLogLevelError, "Failed to start RPC client properly.");
    if (code) KTLOG(KTLogLevelError, "Reported RPC exception: 0x%lx = %ld", code, static_cast<long>(code));
    freeClient();
    return RPC_E_TIMEOUT_HR;
  }
  try {
    // The loop above uses the binding without the lock, which holds only because this thread
    // starts after it.
    g_state.pingThread = std::thread(pingThread, g_state.bindingLock, g_state.stopEvent);
  } catch (...) {
    KTLOG(KTLogLevelError, "Failed to launch background thread for RPC client setup.");
    freeClient();
    return RPC_E_UNEXPECTED_HR;
  }
  return S_OK;
}

// Returns nonzero when loaded and 0 on failure; once loaded, it returns 1 whichever mode is asked
// for. A failed direct load falls back to the helper through one recursion with 0.
extern "C" int KTLoadMapiLibrary(int direct) {
  if (g_state.loaded) return 1;
  if (!g_state.logFacilitySet) {
    KTWString host = KTWideFromUtf8(KTHostExecutableBaseName()), name = KTWideFromUtf8("Feltrix");
    if (auto f = KTFormat("%S:%S", host.c_str(), name.c_str())) KTLogSetFacility(*f);
    KTLogSetThreshold(KTLogLevelInfo);
    g_state.logFacilitySet = true;
  }
  if (direct) {
    KTLOG(KTLogLevelInfo, "Trying to load the Mapi library directly.");
    // A failed attempt is remembered, so later direct requests go straight on to the helper.
    if (!g_state.directTried) {
      g_state.directResult = KTLoadMapiLibrary_Direct();
      g_state.directTried = true;
    }
    if (g_state.directResult) {
      g_state.helperMode = false;
      g_state.loaded = true;
      return g_state.directResult;
    }
    KTLOG(KTLogLevelInfo, "Failed loading the Mapi library directly.");
    KTLOG(KTLogLevelInfo, "Trying with RPC...");
    return KTLoadMapiLibrary(0);
  }
  KTLOG(KTLogLevelInfo, "Trying to load the Mapi library using RPC.");
  // The direct load doubles as a probe for the helper's kind. If direct was 1 and gave 0, the
  // recursion finds directTried set, skips the probe and passes 2 to KTArchSuffix; a nonzero
  // result passes 1. The choice outlasts an unload.
  if (!g_state.architectureDecided) {
    if (!g_state.directTried) {
      g_state.directResult = KTLoadMapiLibrary_Direct();
      g_state.directTried = true;
    }
    g_state.need64BitHelper = g_state.directResult == 0;
    g_state.architectureDecided = true;
  }
  std::string file = "Feltrix";
  file += "Helper";
  KTArchSuffix(g_state.need64BitHelper ? 2 : 1, file);
  file += ".exe";
  char sep = os::separadorPastas();
  // Looks beside the module holding this function first, then beside the host's executable, as the
  // two folders can differ.
  std::string path = folderOf(os::caminhoDoModuloDe(reinterpret_cast<const void*>(&KTLoadMapiLibrary))) + sep + file;
  if (!os::arquivoExiste(path)) {
    int e = 0;
    path = folderOf(os::caminhoExecutavel(&e)) + sep + file;
    if (!os::arquivoExiste(path)) path.clear();
  }
  std::string endpoint, shown;
  if (!makeEndpoint(&endpoint, &shown)) return 0;
  KTWString wShown = KTWideFromUtf8(shown), wFile = KTWideFromUtf8(file), wEndpoint = KTWideFromUtf8(endpoint);
  KTLOG(KTLogLevelInfo, "Generated string for RPC portName: %S", wShown.c_str());
  KTWString commandLine = KTWideFromUtf8("\"" + path + "\" \"" + endpoint + "\"");
  KTLOG(KTLogLevelInfo, "Launching separate process: %S...", wFile.c_str());
  // The probe succeeded but the helper will be used, so the path is restored as in a direct
  // unload; clearing directTried makes a later direct request load again.
  if (g_state.directTried && g_state.directResult && KTMapi().module) {
    KTRestoreMapiPath();
    g_state.directTried = false;
  }
  int e = 0;
  if (!os::iniciarLinhaDeComando(std::u16string(commandLine.begin(), commandLine.end()), &e)) {
    KTLOG(KTLogLevelError, "Failed launching separate process: %S.", wFile.c_str());
    return 0;
  }
  HRESULT hr = StartClient(wEndpoint);
  long result = 0;
  if (hr == S_OK) {
    unsigned long code = KTRpcGuard([&] { result = KTRpcLoadMapiLibrary(); });
    if (code) {
      logRpcException("Reported RPC exception while trying to load the Mapi library using RPC", "KTLoadMapiLibrary",
                      code);
      hr = RPC_E_UNEXPECTED_HR;
    }
  }
  if (hr != S_OK || result == 0) {
    KTLOG(KTLogLevelError, "Failed to load the library using RPC.");
    // A timeout was already cleaned up by StartClient. RPC_E_UNEXPECTED_HR may also come from
    // there, where repeating the free is harmless, or from the load call, where the client is
    // still up.
    if (hr == S_OK || hr == RPC_E_UNEXPECTED_HR) freeClient();
    return 0;
  }
  // Set only on success, as the free functions choose their allocator by it. Unloading leaves it
  // alone, so helper-mode copies can still be freed afterwards.
  g_state.helperMode = true;
  g_state.loaded = true;
  return static_cast<int>(result);
}

extern "C" void KTReallyUnloadMapiLibrary() {
  if (!g_state.loaded) return;
  if (g_state.helperMode) {
    // Both calls need the binding, so freeClient comes after them. If the unload raises, the stop
    // is skipped, but the client side is freed all the same.
    unsigned long code = KTRpcGuard([] {
      KTRpcUnloadMapiLibrary();
      KTRpcStopServer();
    });
    if (code)
      logRpcException("Runtime reported exception within RPC Try/Except block", "KTReallyUnloadMapiLibrary", code);
    freeClient();
  } else {
    KTRestoreMapiPath();
    // Makes the next load run the direct attempt again instead of reusing the old result.
    g_state.directTried = false;
  }
  if (g_state.logFacilitySet) {
    KTLogFreeFacility();
    g_state.logFacilitySet = false;
  }
  g_state.loaded = false;
}

extern "C" void KTUnloadMapiLibrary() {
  // Cleared first, so a KTRpcFailed reached from here on only logs. KTReallyUnloadMapiLibrary by
  // itself leaves this flag and signal recovery as they were.
  g_state.forcedCrash = false;
  if (KTSignalRecoveryOn()) KTSetMAPICrashRecoveryOnSignalEnabled(0);
  KTReallyUnloadMapiLibrary();
}
