// The exported MAPI and account functions: through the helper when MAPI
// runs there, else the in-process operation the helper runs too.
#include "KTLibraryState.hpp"
#include "common/COlkConcreteAccountHelper.hpp"
#include "common/KTDirect.hpp"
#include "common/KTRpcProcedures.hpp"
#include "library/Feltrix.hpp"

namespace {

bool helper() { return KTLibrary().helperMode; }

// An ID out is written only when an object came back, as in direct mode
// (the wire carries a 0 otherwise).
template <class F>
long idOut(ULONG* out, F&& call) {
  if (!out) throw KTRpcException(KT_RPC_X_NULL_REF_POINTER);
  ULONG got = 0;
  long hr = call(&got);
  if (got) *out = got;
  return hr;
}

// Steps 2 and 3 of every call through the helper: the preset result stays
// when the procedure raised.
template <class R, class F>
R viaHelper(const char* exportName, R preset, F&& call) {
  R result = preset;
  if (unsigned long code = KTRpcGuard([&] { result = static_cast<R>(call()); })) KTRpcFailed(exportName, code);
  return result;
}

}  // namespace

extern "C" HRESULT KTCMAPIInitialize(MAPIINIT_0* init) {
  if (helper()) return viaHelper<HRESULT>("KTCMAPIInitialize", E_FAIL, [&] { return KTRpcMAPIInitialize(init); });
  return KTCMAPIInitialize_Direct(init);
}

extern "C" void KTCMAPIUninitialize() {
  if (helper()) {
    if (unsigned long code = KTRpcGuard([] { KTRpcMAPIUninitialize(); })) KTRpcFailed("KTCMAPIUninitialize", code);
    return;
  }
  KTCMAPIUninitialize_Direct();
}

extern "C" HRESULT KTCOlkGetConcreteAccountHelper(WCHAR* profileName, ULONG sessionId, ULONG* helperId) {
  if (helper())
    return viaHelper<HRESULT>("KTCOlkGetConcreteAccountHelper", E_FAIL,
                              [&] {
                                return idOut(helperId, [&](ULONG* out) {
                                  return KTRpcOlkGetConcreteAccountHelper(profileName, sessionId, out);
                                });
                              });
  return KTOlkGetConcreteAccountHelper_Direct(profileName, sessionId, helperId);
}

extern "C" ULONG KTUnknownAddRef(ULONG id) {
  if (helper()) return viaHelper<ULONG>("KTUnknownAddRef", 0, [&] { return KTRpcUnknownAddRef(id); });
  return KTUnknownAddRef_Direct(id);
}

extern "C" ULONG KTUnknownRelease(ULONG id) {
  if (helper()) return viaHelper<ULONG>("KTUnknownRelease", 0, [&] { return KTRpcUnknownRelease(id); });
  return KTUnknownRelease_Direct(id);
}

extern "C" HRESULT KTOlkConcreteAccountHelperQueryAbstractInterface(ULONG id, ULONG* helperId) {
  if (helper())
    return viaHelper<HRESULT>("KTOlkConcreteAccountHelperQueryAbstractInterface", E_FAIL,
                              [&] {
                              return idOut(helperId, [&](ULONG* out) {
                                return KTRpcOlkConcreteAccountHelperQueryAbstractInterface(id, out);
                              });
                            });
  return KTOlkConcreteAccountHelperQueryAbstractInterface_Direct(id, helperId);
}
