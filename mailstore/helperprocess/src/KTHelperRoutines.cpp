#include "KTHelperRoutines.hpp"

#include <chrono>

#include "common/KTMapiLoader.hpp"
#include "common/KTRpcInterface.hpp"

KTHelperState& KTHelper() {
  static KTHelperState state;
  return state;
}

std::uint32_t KTTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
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
      if (KTHelper().stop) KTHelper().stop->signal();
      return;
    case KTRpcProcLoadMapiLibrary:
      in.end();
      out.u32(static_cast<std::uint32_t>(KTLoadMapiLibrary_Direct()));
      return;
    case KTRpcProcUnloadMapiLibrary:
      in.end();
      KTRestoreMapiPath();
      return;
    default:
      throw KTRpcException(KT_RPC_S_PROCNUM_OUT_OF_RANGE);
  }
}
