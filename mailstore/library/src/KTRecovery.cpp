// Crash recovery on signals and the forced crash on RPC failures.
#include "KTLibraryState.hpp"
#include "common/KTMapiLoader.hpp"
#include "common/KTRpcProcedures.hpp"
#include "common/KTSignalRecovery.hpp"
#include "library/Feltrix.hpp"

namespace {

// Runs on the recovery thread: let MAPI recover what it can, then unload.
void KTSignalRecovery(int) {
  KTLibraryState& s = KTLibrary();
  if (s.loaded && s.helperMode && KTRpcGuard([] { KTRpcPing(); })) {
    // The helper is gone: drop its client side, so the load below starts
    // afresh instead of reusing a dead binding.
    s.loaded = false;
    s.helperMode = false;
    KTFreeClient();
  }
  if (KTLoadMapiLibrary(1)) {
    KTMAPICrashRecovery(1);
    KTReallyUnloadMapiLibrary();
  }
}

}  // namespace

extern "C" void KTSetMAPICrashRecoveryOnSignalEnabled(int enabled) {
  bool on = enabled != 0;
  if (on == KTSignalRecoveryOn()) return;
  KTSwitchSignalRecovery(on, KTSignalRecovery);
  if (KTLibrary().helperMode) {
    if (unsigned long code = KTRpcGuard([&] { KTRpcSetMAPICrashRecoveryOnSignalEnabled(enabled); }))
      KTRpcFailed("KTSetMAPICrashRecoveryOnSignalEnabled", code);
  }
}

extern "C" void KTSetForcedCrashOnInternalFailureEnabled(int enabled) { KTLibrary().forcedCrash = enabled != 0; }

extern "C" void KTMAPICrashRecovery(ULONG flags) {
  if (KTLibrary().helperMode) {
    if (unsigned long code = KTRpcGuard([&] { KTRpcMAPICrashRecovery(flags); }))
      KTRpcFailed("KTMAPICrashRecovery", code);
    return;
  }
  KTCallMAPICrashRecovery(flags);
}
