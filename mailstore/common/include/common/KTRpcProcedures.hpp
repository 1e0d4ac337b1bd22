/*
 * Carries MAPI and Outlook account calls to the helper process, where the objects live. The
 * implicit binding handle must exist before the first call. The object IDs passed and returned
 * belong to the helper's table and mean nothing to the in-process operations here. Failure has two
 * channels: the operation's own result comes back as the return value, while a transport or
 * encoding failure is raised as KTRpcException. KTRpcGuard turns the second into a number, so a
 * caller must look at both.
 */
#pragma once
// The client side of the interface's remaining procedures (numbers as in
// the interface's table), in its parameter order. Same rules as
// KTRpcInterface.hpp: a null [ref] parameter or out pointer raises 1780
// before anything is sent; outs are written only when the call returned.
#include "common/KTRpcInterface.hpp"

// With no return value, a failure of this call shows only as an exception.
void KTRpcSetMAPICrashRecoveryOnSignalEnabled(LONG enabled);                                   // 4
long KTRpcMAPIInitialize(const MAPIINIT_0* init);                                              // 5
void KTRpcMAPIUninitialize();                                                                  // 6
void KTRpcMAPICrashRecovery(ULONG flags);                                                      // 7
// uiParam is 32 bits here but pointer-sized in the in-process operation, so only the low half of a
// 64-bit value travels: 0x100000005 arrives as 5. Window handles survive this because Windows
// keeps their significant part within 32 bits.
long KTRpcMAPILogonEx(ULONG uiParam, const WCHAR* profile, const WCHAR* password, ULONG flags,
                      ULONG* sessionId);                                                       // 8
long KTRpcMAPIAdminProfiles(ULONG flags, ULONG* adminId);                                      // 9
long KTRpcOlkGetAccountManager(ULONG* managerId);                                              // 11
// The result is a reference count, not an HRESULT: 0 is what a refused ID gives, so it must not be
// read as S_OK.
long KTRpcUnknownAddRef(ULONG id);                                                             // 12
long KTRpcUnknownRelease(ULONG id);                                                            // 13
long KTRpcMAPISessionGetMsgStoresTable(ULONG id, ULONG flags, ULONG* tableId);                 // 14
// The entry ID's length travels twice, once as cbEntryID and once as the array's own count. For 24
// bytes both say 24, and a reader that finds them unequal refuses the message. entryID must
// therefore really hold cbEntryID bytes.
long KTRpcMAPISessionOpenMsgStore(ULONG id, ULONG uiParam, ULONG cbEntryID, const BYTE* entryID,
                                  const GUID* iface, ULONG flags, ULONG* storeId);            // 15
long KTRpcMAPISessionOpenAddressBook(ULONG id, ULONG uiParam, const GUID* iface, ULONG flags,
                                     ULONG* addrBookId);                                       // 16
// 17, 26, 28, 34: OpenEntry of a session, store, address book or container.
long KTRpcOpenEntry(std::uint32_t procedure, ULONG id, ULONG cbEntryID, const BYTE* entryID, const GUID* iface,
                    ULONG flags, ULONG* objectType, ULONG* objectId);
long KTRpcMAPISessionLogoff(ULONG id, ULONG uiParam, ULONG flags, ULONG reserved);            // 18
long KTRpcMAPIPropSaveChanges(ULONG id, ULONG flags);                                          // 19
// The opened object stays in the helper, and only its ID returns. For a stream, that ID is the one
// to give KTRpcStreamRead and KTRpcStreamStat.
long KTRpcMAPIPropOpenProperty(ULONG id, ULONG tag, const GUID* iface, ULONG options, ULONG flags,
                               ULONG* objectId);                                               // 21
long KTRpcMAPIPropDeleteProps(ULONG id, const KTRpcPropTagArray* tags);                        // 23
// 25, 29: CompareEntryIDs of a store or an address book.
long KTRpcCompareEntryIDs(std::uint32_t procedure, ULONG id, ULONG cb1, const BYTE* entryID1, ULONG cb2,
                          const BYTE* entryID2, ULONG flags, ULONG* result);
// The entry ID comes back as a malloc'ed copy, to be released with free; MAPIFreeBuffer must not
// be used on it, unlike the buffer the in-process operation gives.
long KTRpcAddrBookCreateOneOff(ULONG id, const WCHAR* name, const WCHAR* addressType, const WCHAR* address,
                               ULONG flags, ULONG* cbEntryID, BYTE** entryID);                 // 30
// 32, 33, 41, 45, 50: a table of an object.
long KTRpcGetTable(std::uint32_t procedure, ULONG id, ULONG flags, ULONG* tableId);
long KTRpcMAPIFolderCreateMessage(ULONG id, const GUID* iface, ULONG flags, ULONG* messageId);  // 35
// id and destinationId must both be IDs from the helper, since one process resolves them together.
long KTRpcMAPIFolderCopyMessages(ULONG id, const SBinaryArray* messages, const GUID* iface, ULONG destinationId,
                                 ULONG uiParam, ULONG progressId, ULONG flags);                // 36
long KTRpcMAPIFolderDeleteMessages(ULONG id, const SBinaryArray* messages, ULONG uiParam, ULONG progressId,
                                   ULONG flags);                                               // 37
// Text is sent as its length in UTF-16 units including the terminator, then the units: "Inbox"
// goes as 6 followed by six units.
long KTRpcMAPIFolderCreateFolder(ULONG id, ULONG folderType, const WCHAR* name, const WCHAR* comment,
                                 const GUID* iface, ULONG flags, ULONG* folderId);             // 38
long KTRpcMAPIFolderCopyFolder(ULONG id, ULONG cbEntryID, const BYTE* entryID, const GUID* iface,
                               ULONG destinationId, const WCHAR* newName, ULONG uiParam, ULONG progressId,
                               ULONG flags);                                                   // 39
long KTRpcMAPIFolderDeleteFolder(ULONG id, ULONG cbEntryID, const BYTE* entryID, ULONG uiParam, ULONG progressId,
                                 ULONG flags);                                                 // 40
long KTRpcMessageOpenAttach(ULONG id, ULONG number, const GUID* iface, ULONG flags, ULONG* attachId);  // 42
// Two results return together: number identifies the attachment within its message for a later
// open or delete, while attachId names the object now open in the helper and needs its own
// release.
long KTRpcMessageCreateAttach(ULONG id, const GUID* iface, ULONG flags, ULONG* number, ULONG* attachId);  // 43
long KTRpcMessageDeleteAttach(ULONG id, ULONG number, ULONG uiParam, ULONG progressId, ULONG flags);     // 44
long KTRpcMAPITableSetColumns(ULONG id, const KTRpcPropTagArray* columns, ULONG flags);        // 46
// If the call raises, count keeps its earlier value, so it is worth reading only after a return
// with a successful result.
long KTRpcMAPITableGetRowCount(ULONG id, ULONG flags, ULONG* count);                           // 48
long KTRpcOlkConcreteAccountHelperQueryAbstractInterface(ULONG id, ULONG* helperId);           // 51
long KTRpcOlkAccountManagerInit(ULONG id, ULONG helperId, ULONG flags);                        // 52
// dwType selects which member of the value is written, so it must match the member that was
// filled. The value is only read here and stays the caller's to free.
long KTRpcOlkAccountManagerFindAccount(ULONG id, ULONG property, const KTRpcAcctVariant* value,
                                       ULONG* accountId);                                      // 53
long KTRpcOlkAccountManagerDeleteAccount(ULONG id, ULONG number);                              // 54
long KTRpcOlkAccountManagerEnumerateAccounts(ULONG id, const GUID* category, const GUID* type, ULONG flags,
                                             ULONG* enumId);                                   // 55
long KTRpcOlkEnumGetCount(ULONG id, ULONG* count);                                             // 56
// The body is just the 4-byte ID. Framed, that makes 4 + 16 + 2 + 2 + 4 + 4 = 32 header bytes plus
// 4, or 36 in all.
long KTRpcOlkEnumReset(ULONG id);                                                              // 57
long KTRpcOlkEnumGetNext(ULONG id, ULONG* accountId);                                          // 58
// Property changes are made on the helper's account object, so this must name the same ID that
// KTRpcOlkAccountSetProp was given.
long KTRpcOlkAccountSaveChanges(ULONG id, ULONG flags);                                        // 61
// 62: the buffer comes back whole (all byteCount bytes), whatever was read.
long KTRpcStreamRead(ULONG id, BYTE* buffer, ULONG byteCount, ULONG* bytesRead);
