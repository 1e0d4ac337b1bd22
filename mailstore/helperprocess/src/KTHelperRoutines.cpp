/*
 * Serves the helper's side of the RPC interface: a procedure number picks a routine, which reads
 * its arguments from the request, calls the in-process implementation and writes the results to
 * the reply. Each case calls in.end() before it acts, so a request with leftover bytes is refused
 * before it changes anything. Ping and stop work through the one shared KTHelperState.
 */
#include "KTHelperRoutines.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/COlkConcreteAccountHelper.hpp"
#include "common/KTDirect.hpp"
#include "common/KTMapiLoader.hpp"
#include "common/KTRpcInterface.hpp"
#include "common/KTSignalRecovery.hpp"

KTHelperState& KTHelper() {
  static KTHelperState state;
  return state;
}

namespace {

// Runs on the recovery thread; unlike the library's it pings nobody.
void helperRecovery(int) {
  // 0 means no MAPI was found, and then there is nothing to recover.
  if (KTLoadMapiLibrary_Direct()) {
    KTCallMAPICrashRecovery(1);
    KTRestoreMapiPath();
  }
}

}  // namespace

std::uint32_t KTTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // Keeps the low 32 bits: 4294967301 ms becomes 5.
  return static_cast<std::uint32_t>(ms.count());
}

void KTHelperDispatch(std::uint32_t procedure, KTWireReader& in, KTWireWriter& out) {
  switch (procedure) {
    case KTRpcProcPing:
      in.end();
      KTHelper().lastPing = KTTickCount();
      return;
    case KTRpcProcStopServer:
      in.end();
      // Without a registered stop object the request still succeeds but ends nothing.
      if (KTHelper().stop) KTHelper().stop->signal();
      return;
    case KTRpcProcLoadMapiLibrary:
      in.end();
      out.u32(static_cast<std::uint32_t>(KTLoadMapiLibrary_Direct()));
      return;
    case KTRpcProcUnloadMapiLibrary:
      in.end();
      // What the caller left open goes while MAPI's code is still here.
      KTReleaseObjectTable();
      KTRestoreMapiPath();
      return;
    case 4: {
      bool enabled = static_cast<LONG>(in.u32()) != 0;
      in.end();
      KTSwitchSignalRecovery(enabled, helperRecovery);
      return;
    }
    case 7: {
      ULONG flags = in.u32();
      in.end();
      KTCallMAPICrashRecovery(flags);
      return;
    }
    case 5: {
      MAPIINIT_0 init{};
      KTRpcRead(in, init);
      in.end();
      out.u32(static_cast<std::uint32_t>(KTCMAPIInitialize_Direct(&init)));
      return;
    }
    case 6:
      in.end();
      KTCMAPIUninitialize_Direct();
      return;
    case 12:
    case 13: {
      ULONG id = in.u32();
      in.end();
      out.u32(procedure == 12 ? KTUnknownAddRef_Direct(id) : KTUnknownRelease_Direct(id));
      return;
    }
    case 51: {
      ULONG id = in.u32();
      in.end();
      // Starts at 0 because the ID is sent even when the call fails.
      ULONG helperId = 0;
      HRESULT hr = KTOlkConcreteAccountHelperQueryAbstractInterface_Direct(id, &helperId);
      out.u32(helperId);
      out.u32(static_cast<std::uint32_t>(hr));
      return;
    }
    case KTRpcProcOlkGetConcreteAccountHelper: {
      // Owns the name at once, so it is freed even if a later read throws.
      std::unique_ptr<WCHAR, void (*)(void*)> name(in.wstring(), std::free);
      ULONG session = in.u32();
      in.end();
      ULONG id = 0;
      HRESULT hr = KTOlkGetConcreteAccountHelper_Direct(name.get(), session, &id);
      // The caller reads the ID first, then the HRESULT.
      out.u32(id);
      out.u32(static_cast<std::uint32_t>(hr));
      return;
    }
    default:
      // Procedure 20 is served there, while 64 belongs to neither switch and raises.
      if (!KTHelperMapiDispatch(procedure, in, out)) throw KTRpcException(KT_RPC_S_PROCNUM_OUT_OF_RANGE);
  }
}
