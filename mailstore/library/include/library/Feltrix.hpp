#pragma once
// Feltrix's exports of loading and freeing (the MAPI calls themselves come
// with the rest of the exported functions).
#include "mapi/mapi.hpp"

#define KT_EXPORT __attribute__((visibility("default")))

extern "C" {
KT_EXPORT int KTLoadMapiLibrary(int direct);
KT_EXPORT void KTUnloadMapiLibrary();
KT_EXPORT void KTReallyUnloadMapiLibrary();
KT_EXPORT void KTSetMAPICrashRecoveryOnSignalEnabled(int enabled);
KT_EXPORT void KTSetForcedCrashOnInternalFailureEnabled(int enabled);
KT_EXPORT void KTMAPICrashRecovery(ULONG flags);

KT_EXPORT HRESULT KTCMAPIInitialize(MAPIINIT_0* init);
KT_EXPORT void KTCMAPIUninitialize();
KT_EXPORT HRESULT KTCOlkGetConcreteAccountHelper(WCHAR* profileName, ULONG sessionId, ULONG* helperId);
KT_EXPORT ULONG KTUnknownAddRef(ULONG id);
KT_EXPORT ULONG KTUnknownRelease(ULONG id);
KT_EXPORT HRESULT KTOlkConcreteAccountHelperQueryAbstractInterface(ULONG id, ULONG* helperId);

KT_EXPORT ULONG KTMAPIFreeSPropValueArrayBuffer(SPropValue* values, ULONG count);
KT_EXPORT ULONG KTMAPIFreeENTRYIDBuffer(ENTRYID* entryID);
KT_EXPORT ULONG KTMAPIFreeSPropTagArrayBuffer(SPropTagArray* tags);
KT_EXPORT ULONG KTMAPIFreeWSTRBuffer(WCHAR* text);
KT_EXPORT void KTFreeProws(SRowSet* rows);
KT_EXPORT void KTCoTaskMemFree(void* block);
}

KT_EXPORT ULONG KTMAPIFreeBuffer(ENTRYID* entryID);
KT_EXPORT ULONG KTMAPIFreeBuffer(SPropTagArray* tags);
KT_EXPORT ULONG KTMAPIFreeBuffer(WCHAR* text);
KT_EXPORT ULONG KTMAPIFreeBuffer(SPropValue* values, ULONG count);
