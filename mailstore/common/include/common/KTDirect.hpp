/*
 * Runs MAPI and Outlook account operations on objects named by 32-bit IDs instead of interface
 * pointers. A logon or account-manager call yields the first ID, and calls on that ID yield
 * further IDs for stores, folders, messages, tables and streams. They all share the process's
 * object table, so an ID means something only in the process that issued it. The signatures give
 * an ID no type, so the compiler cannot notice a table's ID passed where a message's is expected.
 * Objects are to be released before MAPI is uninitialised.
 */
#pragma once
// The in-process operations behind the exports, one per procedure: the
// library runs them in direct mode and the helper's routines run the same
// ones, so the two modes cannot drift. Every object ID goes through the
// checked table: an ID it refuses gives E_INVALIDARG (or a count of 0),
// and nothing is called. Result buffers are MAPI's or Outlook's own.
#include "mapi/mapix.hpp"
#include "mapi/olk.hpp"

// MAPI counts initialisations, so each one that succeeds needs its own KTCMAPIUninitialize_Direct.
HRESULT KTCMAPIInitialize_Direct(MAPIINIT_0* init);
void KTCMAPIUninitialize_Direct();
// The returned count is not an HRESULT. For the caller's references, registration counts 1, an
// AddRef makes 2, and two Releases bring it to 0, after which the ID is never handed out again.
ULONG KTUnknownAddRef_Direct(ULONG id);
ULONG KTUnknownRelease_Direct(ULONG id);
HRESULT KTOlkConcreteAccountHelperQueryAbstractInterface_Direct(ULONG id, ULONG* helperId);

// MAPI reads the profile and password as wide text only when flags contain MAPI_UNICODE.
HRESULT KTCMAPILogonEx_Direct(ULONG_PTR uiParam, WCHAR* profile, WCHAR* password, ULONG flags, ULONG* sessionId);
HRESULT KTCMAPIAdminProfiles_Direct(ULONG flags, ULONG* adminId);
HRESULT KTCOlkGetAccountManager_Direct(ULONG* managerId);

HRESULT KTMAPISessionGetMsgStoresTable_Direct(ULONG id, ULONG flags, ULONG* tableId);
// A null iface asks MAPI for the store's standard interface. cbEntryID is the byte length of
// entryID, which has no terminator to find its end by.
HRESULT KTMAPISessionOpenMsgStore_Direct(ULONG id, ULONG_PTR uiParam, ULONG cbEntryID, ENTRYID* entryID,
                                         const IID* iface, ULONG flags, ULONG* storeId);
HRESULT KTMAPISessionOpenAddressBook_Direct(ULONG id, ULONG_PTR uiParam, const IID* iface, ULONG flags,
                                            ULONG* addrBookId);
// objectType reports what was opened, such as a folder or a message, and so tells the caller which
// operations suit the new ID.
HRESULT KTMAPISessionOpenEntry_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                      ULONG* objectType, ULONG* objectId);
HRESULT KTMAPISessionLogoff_Direct(ULONG id, ULONG_PTR uiParam, ULONG flags, ULONG reserved);
// Changes to a message or attachment last only once saved. An attachment is saved before its
// message, or the message is stored without it.
HRESULT KTMAPIPropSaveChanges_Direct(ULONG id, ULONG flags);
// With a tag list, MAPI answers one value per tag in the same order. Three tags with one property
// missing still give a count of 3, the missing one typed PT_ERROR, under a warning code that
// counts as success.
HRESULT KTMAPIPropGetProps_Direct(ULONG id, SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values);
HRESULT KTMAPIPropOpenProperty_Direct(ULONG id, ULONG tag, const IID* iface, ULONG options, ULONG flags,
                                      ULONG* objectId);
HRESULT KTMAPIPropSetProps_Direct(ULONG id, ULONG count, SPropValue* values);
HRESULT KTMAPIPropDeleteProps_Direct(ULONG id, SPropTagArray* tags);
// MAPI returns the tags without a property type, so the caller adds one before using them:
// 0x80010000 read as PT_UNICODE (0x001F) becomes 0x8001001F.
HRESULT KTMAPIPropGetIDsFromNames_Direct(ULONG id, ULONG count, MAPINAMEID** names, ULONG flags,
                                         SPropTagArray** tags);
// Two entry IDs with different bytes can name the same object, so a byte comparison cannot replace
// this call.
HRESULT KTMsgStoreCompareEntryIDs_Direct(ULONG id, ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                         ULONG flags, ULONG* result);
HRESULT KTMsgStoreOpenEntry_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                   ULONG* objectType, ULONG* objectId);
HRESULT KTMsgStoreGetReceiveFolder_Direct(ULONG id, WCHAR* messageClass, ULONG flags, ULONG* cbEntryID,
                                          ENTRYID** entryID, WCHAR** explicitClass);
HRESULT KTAddrBookOpenEntry_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                   ULONG* objectType, ULONG* objectId);
HRESULT KTAddrBookCompareEntryIDs_Direct(ULONG id, ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                         ULONG flags, ULONG* result);
HRESULT KTAddrBookCreateOneOff_Direct(ULONG id, WCHAR* name, WCHAR* addressType, WCHAR* address, ULONG flags,
                                      ULONG* cbEntryID, ENTRYID** entryID);
// This gives an entry ID, not an object ID; KTAddrBookOpenEntry_Direct turns it into an object.
HRESULT KTAddrBookGetPAB_Direct(ULONG id, ULONG* cbEntryID, ENTRYID** entryID);
HRESULT KTMAPIContainerGetContentsTable_Direct(ULONG id, ULONG flags, ULONG* tableId);
HRESULT KTMAPIContainerGetHierarchyTable_Direct(ULONG id, ULONG flags, ULONG* tableId);
HRESULT KTMAPIContainerOpenEntry_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                        ULONG* objectType, ULONG* objectId);
HRESULT KTMAPIFolderCreateMessage_Direct(ULONG id, const IID* iface, ULONG flags, ULONG* messageId);
// Both the source folder and destinationId are object IDs, while messages holds entry IDs. MAPI
// can answer with a partial-completion warning, which passes a plain success test although some
// messages were not copied.
HRESULT KTMAPIFolderCopyMessages_Direct(ULONG id, SBinaryArray* messages, const IID* iface, ULONG destinationId,
                                        ULONG_PTR uiParam, ULONG progressId, ULONG flags);
HRESULT KTMAPIFolderDeleteMessages_Direct(ULONG id, SBinaryArray* messages, ULONG_PTR uiParam, ULONG progressId,
                                          ULONG flags);
HRESULT KTMAPIFolderCreateFolder_Direct(ULONG id, ULONG folderType, WCHAR* name, WCHAR* comment, const IID* iface,
                                        ULONG flags, ULONG* folderId);
HRESULT KTMAPIFolderCopyFolder_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface,
                                      ULONG destinationId, WCHAR* newName, ULONG_PTR uiParam, ULONG progressId,
                                      ULONG flags);
HRESULT KTMAPIFolderDeleteFolder_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, ULONG_PTR uiParam,
                                        ULONG progressId, ULONG flags);
HRESULT KTMessageGetAttachmentTable_Direct(ULONG id, ULONG flags, ULONG* tableId);
// The number is the attachment's PR_ATTACH_NUM, from the attachment table or
// KTMessageCreateAttach_Direct, not its position in a list.
HRESULT KTMessageOpenAttach_Direct(ULONG id, ULONG number, const IID* iface, ULONG flags, ULONG* attachId);
HRESULT KTMessageCreateAttach_Direct(ULONG id, const IID* iface, ULONG flags, ULONG* number, ULONG* attachId);
HRESULT KTMessageDeleteAttach_Direct(ULONG id, ULONG number, ULONG_PTR uiParam, ULONG progressId, ULONG flags);
HRESULT KTMessageGetRecipientTable_Direct(ULONG id, ULONG flags, ULONG* tableId);
HRESULT KTMAPITableSetColumns_Direct(ULONG id, SPropTagArray* columns, ULONG flags);
HRESULT KTMAPITableQueryColumns_Direct(ULONG id, ULONG flags, SPropTagArray** columns);
HRESULT KTMAPITableGetRowCount_Direct(ULONG id, ULONG flags, ULONG* count);
// A negative rowCount reads backwards from the cursor, which is why it is signed. Success with
// zero rows marks the end of the table. Each row's values are a separate MAPI block, so the set is
// freed with FreeProws rather than one MAPIFreeBuffer.
HRESULT KTMAPITableQueryRows_Direct(ULONG id, LONG rowCount, ULONG flags, SRowSet** rows);
HRESULT KTProfAdminGetProfileTable_Direct(ULONG id, ULONG flags, ULONG* tableId);
HRESULT KTOlkAccountManagerInit_Direct(ULONG id, ULONG helperId, ULONG flags);
HRESULT KTOlkAccountManagerFindAccount_Direct(ULONG id, ULONG property, ACCT_VARIANT* value, ULONG* accountId);
HRESULT KTOlkAccountManagerDeleteAccount_Direct(ULONG id, ULONG number);
HRESULT KTOlkAccountManagerEnumerateAccounts_Direct(ULONG id, const CLSID* category, const CLSID* type, ULONG flags,
                                                    ULONG* enumId);
HRESULT KTOlkEnumGetCount_Direct(ULONG id, ULONG* count);
HRESULT KTOlkEnumReset_Direct(ULONG id);
HRESULT KTOlkEnumGetNext_Direct(ULONG id, ULONG* accountId);
// Text or binary data in the value belongs to Outlook and goes back through
// KTOlkAccountFreeMemory_Direct on the same account.
HRESULT KTOlkAccountGetProp_Direct(ULONG id, ULONG property, ACCT_VARIANT* value);
HRESULT KTOlkAccountSetProp_Direct(ULONG id, ULONG property, ACCT_VARIANT* value);
HRESULT KTOlkAccountFreeMemory_Direct(ULONG id, BYTE* block);
HRESULT KTOlkAccountSaveChanges_Direct(ULONG id, ULONG flags);
HRESULT KTStreamRead_Direct(ULONG id, void* buffer, ULONG byteCount, ULONG* bytesRead);
// Unless flags contain STATFLAG_NONAME, the stream may return a name that the caller must free
// with CoTaskMemFree.
HRESULT KTStreamStat_Direct(ULONG id, STATSTG* statistics, ULONG flags);

// Releases what the table still holds (the caller's references and zombie
// mode's) and empties it, for a helper whose caller is gone.
void KTReleaseObjectTable();
