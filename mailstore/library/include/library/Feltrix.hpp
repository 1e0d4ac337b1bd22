/*
 * Exposes MAPI sessions, stores, folders, messages, tables, streams and accounts as flat functions
 * in which an object is a ULONG ID instead of an interface pointer. Logon and open calls write an
 * ID, the method calls take it as their first argument, and KTUnknownRelease gives a reference
 * back. The MAPI and account calls run in this process or through a helper, decided inside the
 * library, so callers use the same signatures either way. Arrays, entry IDs and strings that come
 * back belong to the caller, who passes them to the free function for their type.
 */
#pragma once
// Feltrix's exports: loading, the MAPI and account methods by object ID,
// and the free functions of their results.
#include "mapi/mapix.hpp"
#include "mapi/olk.hpp"

#if defined(_WIN32) && defined(FELTRIX_BUILDING)
// FELTRIX_BUILDING has to be defined when the library itself is compiled on Windows and left
// undefined for its users, who then get the import form.
#define KT_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define KT_EXPORT __declspec(dllimport)
#else
// Keeps the symbol visible even when the library is compiled with hidden visibility by default.
#define KT_EXPORT __attribute__((visibility("default")))
#endif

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
// Both count functions return 0 when the call to the helper raised, so a 0 alone does not prove
// that the last reference is gone.
KT_EXPORT ULONG KTUnknownAddRef(ULONG id);
KT_EXPORT ULONG KTUnknownRelease(ULONG id);
KT_EXPORT HRESULT KTOlkConcreteAccountHelperQueryAbstractInterface(ULONG id, ULONG* helperId);
// The session ID is written only when a session came back. Set it to 0 first if the value is to be
// tested afterwards.
KT_EXPORT HRESULT KTCMAPILogonEx(ULONG_PTR uiParam, WCHAR* profile, WCHAR* password, ULONG flags, ULONG* sessionId);
KT_EXPORT HRESULT KTCMAPIAdminProfiles(ULONG flags, ULONG* adminId);
KT_EXPORT HRESULT KTCOlkGetAccountManager(ULONG* managerId);
KT_EXPORT HRESULT KTMAPISessionGetMsgStoresTable(ULONG id, ULONG flags, ULONG* tableId);
KT_EXPORT HRESULT KTMAPISessionOpenMsgStore(ULONG id, ULONG_PTR uiParam, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* storeId);
KT_EXPORT HRESULT KTMAPISessionOpenAddressBook(ULONG id, ULONG_PTR uiParam, const IID* iface, ULONG flags, ULONG* addrBookId);
KT_EXPORT HRESULT KTMAPISessionOpenEntry(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType, ULONG* objectId);
KT_EXPORT HRESULT KTMAPISessionLogoff(ULONG id, ULONG_PTR uiParam, ULONG flags, ULONG reserved);
KT_EXPORT HRESULT KTMAPIPropSaveChanges(ULONG id, ULONG flags);
// Through the helper, tags must not be null, although MAPI itself takes null to mean all
// properties. The result is then E_FAIL and neither output is written.
KT_EXPORT HRESULT KTMAPIPropGetProps(ULONG id, SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values);
KT_EXPORT HRESULT KTMAPIPropOpenProperty(ULONG id, ULONG tag, const IID* iface, ULONG options, ULONG flags, ULONG* objectId);
KT_EXPORT HRESULT KTMAPIPropSetProps(ULONG id, ULONG count, SPropValue* values);
KT_EXPORT HRESULT KTMAPIPropDeleteProps(ULONG id, SPropTagArray* tags);
KT_EXPORT HRESULT KTMAPIPropGetIDsFromNames(ULONG id, ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags);
KT_EXPORT HRESULT KTMsgStoreCompareEntryIDs(ULONG id, ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2, ULONG flags, ULONG* result);
KT_EXPORT HRESULT KTMsgStoreOpenEntry(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType, ULONG* objectId);
// Through the helper, explicitClass may be null and the class text is dropped, but cbEntryID and
// entryID are required.
KT_EXPORT HRESULT KTMsgStoreGetReceiveFolder(ULONG id, WCHAR* messageClass, ULONG flags, ULONG* cbEntryID, ENTRYID** entryID, WCHAR** explicitClass);
KT_EXPORT HRESULT KTAddrBookOpenEntry(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType, ULONG* objectId);
KT_EXPORT HRESULT KTAddrBookCompareEntryIDs(ULONG id, ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2, ULONG flags, ULONG* result);
KT_EXPORT HRESULT KTAddrBookCreateOneOff(ULONG id, WCHAR* name, WCHAR* addressType, WCHAR* address, ULONG flags, ULONG* cbEntryID, ENTRYID** entryID);
KT_EXPORT HRESULT KTAddrBookGetPAB(ULONG id, ULONG* cbEntryID, ENTRYID** entryID);
KT_EXPORT HRESULT name(ULONG id, ULONG flags, ULONG* tableId);
KT_EXPORT HRESULT KTMAPIContainerOpenEntry(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType, ULONG* objectId);
KT_EXPORT HRESULT KTMAPIFolderCreateMessage(ULONG id, const IID* iface, ULONG flags, ULONG* messageId);
KT_EXPORT HRESULT KTMAPIFolderCopyMessages(ULONG id, SBinaryArray* messages, const IID* iface, ULONG destinationId, ULONG_PTR uiParam, ULONG progressId, ULONG flags);
KT_EXPORT HRESULT KTMAPIFolderDeleteMessages(ULONG id, SBinaryArray* messages, ULONG_PTR uiParam, ULONG progressId, ULONG flags);
KT_EXPORT HRESULT KTMAPIFolderCreateFolder(ULONG id, ULONG folderType, WCHAR* name, WCHAR* comment, const IID* iface, ULONG flags, ULONG* folderId);
KT_EXPORT HRESULT KTMAPIFolderCopyFolder(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG destinationId, WCHAR* newName, ULONG_PTR uiParam, ULONG progressId, ULONG flags);
KT_EXPORT HRESULT KTMAPIFolderDeleteFolder(ULONG id, ULONG cbEntryID, ENTRYID* entryID, ULONG_PTR uiParam, ULONG progressId, ULONG flags);
KT_EXPORT HRESULT KTMessageOpenAttach(ULONG id, ULONG number, const IID* iface, ULONG flags, ULONG* attachId);
KT_EXPORT HRESULT KTMessageCreateAttach(ULONG id, const IID* iface, ULONG flags, ULONG* number, ULONG* attachId);
KT_EXPORT HRESULT KTMessageDeleteAttach(ULONG id, ULONG number, ULONG_PTR uiParam, ULONG progressId, ULONG flags);
KT_EXPORT HRESULT KTMAPITableSetColumns(ULONG id, SPropTagArray* columns, ULONG flags);
KT_EXPORT HRESULT KTMAPITableQueryColumns(ULONG id, ULONG flags, SPropTagArray** columns);
KT_EXPORT HRESULT KTMAPITableGetRowCount(ULONG id, ULONG flags, ULONG* count);
// rowCount is signed because MAPI reads backwards from the current row when it is negative.
KT_EXPORT HRESULT KTMAPITableQueryRows(ULONG id, LONG rowCount, ULONG flags, SRowSet** rows);
// Comes before the other account manager calls. helperId is the ID that
// KTOlkConcreteAccountHelperQueryAbstractInterface writes.
KT_EXPORT HRESULT KTOlkAccountManagerInit(ULONG id, ULONG helperId, ULONG flags);
KT_EXPORT HRESULT KTOlkAccountManagerFindAccount(ULONG id, ULONG property, ACCT_VARIANT* value, ULONG* accountId);
KT_EXPORT HRESULT KTOlkAccountManagerDeleteAccount(ULONG id, ULONG number);
KT_EXPORT HRESULT KTOlkAccountManagerEnumerateAccounts(ULONG id, const CLSID* category, const CLSID* type, ULONG flags, ULONG* enumId);
KT_EXPORT HRESULT KTOlkEnumGetCount(ULONG id, ULONG* count);
KT_EXPORT HRESULT KTOlkEnumReset(ULONG id);
KT_EXPORT HRESULT KTOlkEnumGetNext(ULONG id, ULONG* accountId);
KT_EXPORT HRESULT KTOlkAccountGetProp(ULONG id, ULONG property, ACCT_VARIANT* value);
KT_EXPORT HRESULT KTOlkAccountSetProp(ULONG id, ULONG property, ACCT_VARIANT* value);
// For blocks that KTOlkAccountGetProp left in a value. The ID matters only in direct mode, because
// in helper mode the block is ordinary heap memory of this process.
KT_EXPORT HRESULT KTOlkAccountFreeMemory(ULONG id, BYTE* block);
KT_EXPORT HRESULT KTOlkAccountSaveChanges(ULONG id, ULONG flags);
KT_EXPORT HRESULT KTStreamRead(ULONG id, void* buffer, ULONG byteCount, ULONG* bytesRead);
KT_EXPORT HRESULT KTStreamStat(ULONG id, STATSTG* statistics, ULONG flags);
KT_EXPORT HRESULT KTMAPIContainerGetContentsTable(ULONG id, ULONG flags, ULONG* tableId);
KT_EXPORT HRESULT KTMAPIContainerGetHierarchyTable(ULONG id, ULONG flags, ULONG* tableId);
KT_EXPORT HRESULT KTMessageGetAttachmentTable(ULONG id, ULONG flags, ULONG* tableId);
KT_EXPORT HRESULT KTMessageGetRecipientTable(ULONG id, ULONG flags, ULONG* tableId);
KT_EXPORT HRESULT KTProfAdminGetProfileTable(ULONG id, ULONG flags, ULONG* tableId);

// Needs the count because a bare SPropValue array does not carry its own length. Pass the count
// that came back with the array.
KT_EXPORT ULONG KTMAPIFreeSPropValueArrayBuffer(SPropValue* values, ULONG count);
KT_EXPORT ULONG KTMAPIFreeENTRYIDBuffer(ENTRYID* entryID);
KT_EXPORT ULONG KTMAPIFreeSPropTagArrayBuffer(SPropTagArray* tags);
KT_EXPORT ULONG KTMAPIFreeWSTRBuffer(WCHAR* text);
KT_EXPORT void KTFreeProws(SRowSet* rows);
KT_EXPORT void KTCoTaskMemFree(void* block);
}

// A name can have only one function with C linkage, so these overloads stand outside the extern
// "C" block and the pointer type picks the one to call. C callers use the separately named
// functions above.
KT_EXPORT ULONG KTMAPIFreeBuffer(ENTRYID* entryID);
KT_EXPORT ULONG KTMAPIFreeBuffer(SPropTagArray* tags);
KT_EXPORT ULONG KTMAPIFreeBuffer(WCHAR* text);
KT_EXPORT ULONG KTMAPIFreeBuffer(SPropValue* values, ULONG count);
