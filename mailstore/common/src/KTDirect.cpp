/*
 * Runs MAPI start-up and shutdown and the IUnknown operations in-process, on objects named by
 * table ID. The ID is resolved to a pointer first, and the table's count of caller references is
 * moved along with the object's COM count. Initialization sets up the object tracking before MAPI,
 * and shutdown discards its debugging data before MAPI goes.
 */
#include "common/KTDirect.hpp"

#include "common/KTMapiLoader.hpp"
#include "common/KTObjectTable.hpp"
#include "mapi/olk.hpp"

HRESULT KTCMAPIInitialize_Direct(MAPIINIT_0* init) {
  KTZombieInitialize();
  return KTCallMAPIInitialize(init);
}

void KTCMAPIUninitialize_Direct() {
  _KTZombieDiscardDebuggingInformation();
  KTCallMAPIUninitialize();
}

ULONG KTUnknownAddRef_Direct(ULONG id) {
  IUnknown* object = KTZombieWillAccessObject(id, "KTUnknownAddRef_Direct");
  // The table is updated first; if it refuses, the COM count stays untouched and the two remain in
  // step.
  if (!object || !KTObjectTableAddCallerReference(id)) return 0;
  return object->AddRef();
}

ULONG KTUnknownRelease_Direct(ULONG id) {
  // Looked up before the caller's reference goes, which may retire the ID.
  IUnknown* object = KTZombieWillAccessObject(id, "KTUnknownRelease_Direct");
  if (!object || !KTObjectTableReleaseCallerReference(id)) return 0;
  return object->Release();
}

HRESULT KTOlkConcreteAccountHelperQueryAbstractInterface_Direct(ULONG id, ULONG* helperId) {
  static const char* const kLabel = "KTOlkConcreteAccountHelperQueryAbstractInterface_Direct";
  IUnknown* object = KTZombieWillAccessObject(id, kLabel);
  if (!object) return E_INVALIDARG;
  void* helper = nullptr;
  // A successful query brings a new reference, which passes to the caller under the registered ID.
  HRESULT hr = object->QueryInterface(IID_IOlkAccountHelper, &helper);
  if (SUCCEEDED(hr) && helper) {
    std::uint32_t got = KTRegisterObject(static_cast<IUnknown*>(helper), kLabel);
    if (helperId) *helperId = got;
  }
  return hr;
}
