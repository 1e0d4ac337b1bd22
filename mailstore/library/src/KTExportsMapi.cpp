// The exported MAPI and account methods (procedures 8, 9, 11 and 14 to 63):
// through the helper with the wire conversions when MAPI runs there, else
// the in-process operation the helper runs too.
#include <cstdlib>
#include <memory>

#include "KTLibraryState.hpp"
#include "common/KTConvert.hpp"
#include "common/KTDirect.hpp"
#include "common/KTRpcProcedures.hpp"
#include "library/Feltrix.hpp"

namespace {

// Read anew on each call. An ID means something only on the side that issued it, so the mode must
// not change while IDs are still held.
bool helper() { return KTLibrary().helperMode; }

// Stands in for the check that RPC makes on [ref] pointers. It throws, so it may be used only
// inside a call run by KTRpcGuard; elsewhere the exception would leave an extern "C" function.
void ref(const void* p) {
  if (!p) throw KTRpcException(KT_RPC_X_NULL_REF_POINTER);
}

// Steps 2 and 3 of the call pattern: the preset result stays when the
// procedure raised.
template <class F>
HRESULT viaHelper(const char* exportName, HRESULT preset, F&& call) {
  // Set before the call because the lambda may throw before it assigns. With E_FAIL as preset, a
  // null [ref] pointer therefore ends as E_FAIL.
  HRESULT result = preset;
  // A code of 0 means the call completed, even if its own HRESULT is a failure. Only a non-zero
  // code is reported, under the name of the export.
  if (unsigned long code = KTRpcGuard([&] { result = static_cast<HRESULT>(call()); })) KTRpcFailed(exportName, code);
  return result;
}

// An ID out is written only when an object came back, as in direct mode.
template <class F>
long idOut(ULONG* out, F&& call) {
  // Checked before the call, so that no object is opened whose ID could not be handed over.
  ref(out);
  ULONG got = 0;
  long hr = call(&got);
  // Depends on the ID and not on hr: ID 12 is stored whatever the result, while 0 leaves the
  // caller's variable as it was.
  if (got) *out = got;
  return hr;
}

// The wire carries an entry ID as plain bytes with a separate length. Only the pointer type
// changes here; nothing is copied.
const BYTE* bytesOf(const ENTRYID* e) { return reinterpret_cast<const BYTE*>(e); }

// Owns converted tags for the length of one call. It starts empty, so leaving the scope is fine
// even when the conversion throws before anything is assigned.
struct WireTags {
  KTRpcPropTagArray tags{0, nullptr};
  ~WireTags() { KTRpcFreeContents(tags); }
};

}  // namespace

// Runs the body as a lambda under viaHelper, with E_FAIL as preset and the export's name as text.
// The body is variadic because it contains commas, which the preprocessor would otherwise take as
// argument separators. A return inside the body leaves only the lambda, so the export has to
// return the value of VIA itself.
#define VIA(name, ...) viaHelper(#name, E_FAIL, [&]() -> long { __VA_ARGS__; })

extern "C" HRESULT KTCMAPILogonEx(ULONG_PTR uiParam, WCHAR* profile, WCHAR* password, ULONG flags, ULONG* sessionId) {
  if (helper())
    return VIA(KTCMAPILogonEx, return idOut(sessionId, [&](ULONG* o) {
      // The wire field has 32 bits, so the upper half of a 64-bit uiParam is dropped: 0x100000002
      // would arrive as 2. MAPI uses this parameter for a window handle, and Windows handles have
      // only 32 significant bits. The other calls with uiParam narrow it in the same way; direct
      // mode passes it whole.
      return KTRpcMAPILogonEx(static_cast<ULONG>(uiParam), profile, password, flags, o);
    }));
  return KTCMAPILogonEx_Direct(uiParam, profile, password, flags, sessionId);
}

extern "C" HRESULT KTCMAPIAdminProfiles(ULONG flags, ULONG* adminId) {
  if (helper())
    return VIA(KTCMAPIAdminProfiles, return idOut(adminId, [&](ULONG* o) { return KTRpcMAPIAdminProfiles(flags, o); }));
  return KTCMAPIAdminProfiles_Direct(flags, adminId);
}

extern "C" HRESULT KTCOlkGetAccountManager(ULONG* managerId) {
  if (helper())
    return VIA(KTCOlkGetAccountManager, return idOut(managerId, [&](ULONG* o) { return KTRpcOlkGetAccountManager(o); }));
  return KTCOlkGetAccountManager_Direct(managerId);
}

// Uses the same table request as the exports made by TABLE_EXPORT further down, with procedure 14
// naming the session's store table.
extern "C" HRESULT KTMAPISessionGetMsgStoresTable(ULONG id, ULONG flags, ULONG* tableId) {
  if (helper())
    return VIA(KTMAPISessionGetMsgStoresTable,
               return idOut(tableId, [&](ULONG* o) { return KTRpcGetTable(14, id, flags, o); }));
  return KTMAPISessionGetMsgStoresTable_Direct(id, flags, tableId);
}

extern "C" HRESULT KTMAPISessionOpenMsgStore(ULONG id, ULONG_PTR uiParam, ULONG cbEntryID, ENTRYID* entryID,
                                             const IID* iface, ULONG flags, ULONG* storeId) {
  if (helper())
    return VIA(KTMAPISessionOpenMsgStore, return idOut(storeId, [&](ULONG* o) {
      // iface goes through as a pointer and is not checked here, nor is entryID. Only the place
      // for the store ID must be non-null.
      return KTRpcMAPISessionOpenMsgStore(id, static_cast<ULONG>(uiParam), cbEntryID, bytesOf(entryID), iface, flags,
                                          o);
    }));
  return KTMAPISessionOpenMsgStore_Direct(id, uiParam, cbEntryID, entryID, iface, flags, storeId);
}

extern "C" HRESULT KTMAPISessionOpenAddressBook(ULONG id, ULONG_PTR uiParam, const IID* iface, ULONG flags,
                                                ULONG* addrBookId) {
  if (helper())
    return VIA(KTMAPISessionOpenAddressBook, return idOut(addrBookId, [&](ULONG* o) {
      return KTRpcMAPISessionOpenAddressBook(id, static_cast<ULONG>(uiParam), iface, flags, o);
    }));
  return KTMAPISessionOpenAddressBook_Direct(id, uiParam, iface, flags, addrBookId);
}

namespace {

// Shared by the OpenEntry exports of session, store, address book and container, which differ only
// in the procedure number: 17, 26, 28 and 34. The number must fit the kind of object behind id.
long openEntryViaHelper(std::uint32_t procedure, ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface,
                        ULONG flags, ULONG* objectType, ULONG* objectId) {
  // The procedure writes the type straight into the caller's variable, while the object ID passes
  // through idOut. The type can therefore be set even when no ID is stored.
  ref(objectType);
  return idOut(objectId, [&](ULONG* o) {
    return KTRpcOpenEntry(procedure, id, cbEntryID, bytesOf(entryID), iface, flags, objectType, o);
  });
}

}  // namespace

extern "C" HRESULT KTMAPISessionOpenEntry(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                          ULONG* objectType, ULONG* objectId) {
  if (helper())
    return VIA(KTMAPISessionOpenEntry,
               return openEntryViaHelper(17, id, cbEntryID, entryID, iface, flags, objectType, objectId));
  return KTMAPISessionOpenEntry_Direct(id, cbEntryID, entryID, iface, flags, objectType, objectId);
}

// Ends the MAPI logon but does not release the ID; KTUnknownRelease remains a separate call.
extern "C" HRESULT KTMAPISessionLogoff(ULONG id, ULONG_PTR uiParam, ULONG flags, ULONG reserved) {
  if (helper())
    return VIA(KTMAPISessionLogoff, return KTRpcMAPISessionLogoff(id, static_cast<ULONG>(uiParam), flags, reserved));
  return KTMAPISessionLogoff_Direct(id, uiParam, flags, reserved);
}

extern "C" HRESULT KTMAPIPropSaveChanges(ULONG id, ULONG flags) {
  if (helper()) return VIA(KTMAPIPropSaveChanges, return KTRpcMAPIPropSaveChanges(id, flags));
  return KTMAPIPropSaveChanges_Direct(id, flags);
}

// In helper mode the number of tags is used three times: as the room offered for the reply, as the
// limit for the conversion and as the length when the wire values are freed. With 3 tags, got is
// freed as 3 values whatever replyCount says.
extern "C" HRESULT KTMAPIPropGetProps(ULONG id, SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values) {
  if (helper())
    return VIA(KTMAPIPropGetProps, {
      // All properties (no tags) cannot be sized on the wire.
      ref(tags);
      ref(count);
      ref(values);
      WireTags wire;
      wire.tags = KTToWireTags(tags);
      ULONG replyCount = 0;
      KTRpcPropValue* got = nullptr;
      long hr = KTRpcMAPIPropGetProps(id, &wire.tags, flags, wire.tags.cValues, &replyCount, &got);
      ULONG made = 0;
      SPropValue* mine = nullptr;
      try {
        // The caller gets the count that the conversion reports in made, not replyCount. Both
        // outputs are written only after this succeeded, so a throw leaves them untouched.
        mine = KTFromWireGetPropsValues(got, replyCount, wire.tags.cValues, &made);
      } catch (...) {
        // got is a bare pointer, so this path has to free it before the exception travels on to
        // KTRpcGuard.
        KTRpcFreeValues(got, wire.tags.cValues);
        throw;
      }
      KTRpcFreeValues(got, wire.tags.cValues);
      *count = made;
      *values = mine;
      return hr;
    });
  return KTMAPIPropGetProps_Direct(id, tags, flags, count, values);
}

// The object may be of several kinds, depending on tag and iface, and comes back as an ID like the
// others. For a stream, that ID is the one to pass to KTStreamRead and KTStreamStat.
extern "C" HRESULT KTMAPIPropOpenProperty(ULONG id, ULONG tag, const IID* iface, ULONG options, ULONG flags,
                                          ULONG* objectId) {
  if (helper())
    return VIA(KTMAPIPropOpenProperty, return idOut(objectId, [&](ULONG* o) {
      return KTRpcMAPIPropOpenProperty(id, tag, iface, options, flags, o);
    }));
  return KTMAPIPropOpenProperty_Direct(id, tag, iface, options, flags, objectId);
}

// values must be non-null in helper mode even for a count of 0, because the array is a [ref]
// parameter on the wire.
extern "C" HRESULT KTMAPIPropSetProps(ULONG id, ULONG count, SPropValue* values) {
  if (helper())
    return VIA(KTMAPIPropSetProps, {
      ref(values);
      KTRpcPropValue* wire = KTToWireValues(values, count);
      try {
        // If the conversion gives no array, the caller's own pointer is passed just to have
        // something non-null. The wire type does not match its contents, so this relies on count
        // being 0 in that case.
        long hr = KTRpcMAPIPropSetProps(id, count, wire ? wire : reinterpret_cast<KTRpcPropValue*>(values));
        KTRpcFreeValues(wire, count);
        return hr;
      } catch (...) {
        // Same release as on the normal path; without it a raised call would leak the converted
        // values.
        KTRpcFreeValues(wire, count);
        throw;
      }
    });
  return KTMAPIPropSetProps_Direct(id, count, values);
}

extern "C" HRESULT KTMAPIPropDeleteProps(ULONG id, SPropTagArray* tags) {
  if (helper())
    return VIA(KTMAPIPropDeleteProps, {
      ref(tags);
      WireTags wire;
      wire.tags = KTToWireTags(tags);
      return KTRpcMAPIPropDeleteProps(id, &wire.tags);
    });
  return KTMAPIPropDeleteProps_Direct(id, tags);
}

// Works in two stages in helper mode: the names are converted, sent and freed, and then the tags
// in the reply are turned into the caller's form. Each stage frees its own wire data on both its
// normal and its throwing path. *tags is assigned last, so it changes only when everything before
// it went through.
extern "C" HRESULT KTMAPIPropGetIDsFromNames(ULONG id, ULONG count, MAPINAMEID** names, ULONG flags,
                                             SPropTagArray** tags) {
  if (helper())
    return VIA(KTMAPIPropGetIDsFromNames, {
      ref(names);
      ref(tags);
      KTRpcNameID** wire = KTToWireNames(names, count);
      KTRpcPropTagArray* got = nullptr;
      long hr;
      try {
        // Zero names still send a [ref] array.
        KTRpcNameID* none = nullptr;
        // &none is a valid address of a single null entry. With a count of 0 the entry is not
        // read, but the array pointer itself is not null.
        hr = KTRpcMAPIPropGetIDsFromNames(id, count, wire ? wire : &none, flags, &got);
      } catch (...) {
        // The count is passed again because the converted name array does not record its own
        // length.
        KTFreeWireNames(wire, count);
        throw;
      }
      KTFreeWireNames(wire, count);
      SPropTagArray* mine = nullptr;
      try {
        mine = KTFromWireTags(got);
      } catch (...) {
        // The contents and the block that holds them are separate allocations, so the contents go
        // first and then the block. got can be null if the reply carried no tags.
        if (got) KTRpcFreeContents(*got);
        std::free(got);
        throw;
      }
      if (got) KTRpcFreeContents(*got);
      std::free(got);
      *tags = mine;
      return hr;
    });
  return KTMAPIPropGetIDsFromNames_Direct(id, count, names, flags, tags);
}

// The store and the address book share one compare request and differ in the procedure number, 25
// here and 29 for the address book. result goes straight to the procedure without a check in this
// function.
extern "C" HRESULT KTMsgStoreCompareEntryIDs(ULONG id, ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                             ULONG flags, ULONG* result) {
  if (helper())
    return VIA(KTMsgStoreCompareEntryIDs,
               return KTRpcCompareEntryIDs(25, id, cb1, bytesOf(entryID1), cb2, bytesOf(entryID2), flags, result));
  return KTMsgStoreCompareEntryIDs_Direct(id, cb1, entryID1, cb2, entryID2, flags, result);
}

extern "C" HRESULT KTMsgStoreOpenEntry(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                       ULONG* objectType, ULONG* objectId) {
  if (helper())
    return VIA(KTMsgStoreOpenEntry,
               return openEntryViaHelper(26, id, cbEntryID, entryID, iface, flags, objectType, objectId));
  return KTMsgStoreOpenEntry_Direct(id, cbEntryID, entryID, iface, flags, objectType, objectId);
}

// Ownership of the reply's buffers moves to the caller without a copy. *entryID is overwritten
// even when hr is a failure, with null if no entry ID came back, unlike the ID outputs. The class
// text is freed here when the caller gave no place for it, since nobody else would hold the
// pointer.
extern "C" HRESULT KTMsgStoreGetReceiveFolder(ULONG id, WCHAR* messageClass, ULONG flags, ULONG* cbEntryID,
                                              ENTRYID** entryID, WCHAR** explicitClass) {
  if (helper())
    return VIA(KTMsgStoreGetReceiveFolder, {
      ref(cbEntryID);
      ref(entryID);
      BYTE* eid = nullptr;
      WCHAR* cls = nullptr;
      long hr = KTRpcMsgStoreGetReceiveFolder(id, messageClass, flags, cbEntryID, &eid, &cls);
      *entryID = reinterpret_cast<ENTRYID*>(eid);
      if (explicitClass) *explicitClass = cls;
      else std::free(cls);
      return hr;
    });
  return KTMsgStoreGetReceiveFolder_Direct(id, messageClass, flags, cbEntryID, entryID, explicitClass);
}

extern "C" HRESULT KTAddrBookOpenEntry(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                       ULONG* objectType, ULONG* objectId) {
  if (helper())
    return VIA(KTAddrBookOpenEntry,
               return openEntryViaHelper(28, id, cbEntryID, entryID, iface, flags, objectType, objectId));
  return KTAddrBookOpenEntry_Direct(id, cbEntryID, entryID, iface, flags, objectType, objectId);
}

extern "C" HRESULT KTAddrBookCompareEntryIDs(ULONG id, ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                             ULONG flags, ULONG* result) {
  if (helper())
    return VIA(KTAddrBookCompareEntryIDs,
               return KTRpcCompareEntryIDs(29, id, cb1, bytesOf(entryID1), cb2, bytesOf(entryID2), flags, result));
  return KTAddrBookCompareEntryIDs_Direct(id, cb1, entryID1, cb2, entryID2, flags, result);
}

// The entry ID is handed over as the procedure allocated it, so the caller frees it. Its size is
// written by the procedure directly into cbEntryID, and only entryID is checked here.
extern "C" HRESULT KTAddrBookCreateOneOff(ULONG id, WCHAR* name, WCHAR* addressType, WCHAR* address, ULONG flags,
                                          ULONG* cbEntryID, ENTRYID** entryID) {
  if (helper())
    return VIA(KTAddrBookCreateOneOff, {
      ref(entryID);
      BYTE* eid = nullptr;
      long hr = KTRpcAddrBookCreateOneOff(id, name, addressType, address, flags, cbEntryID, &eid);
      *entryID = reinterpret_cast<ENTRYID*>(eid);
      return hr;
    });
  return KTAddrBookCreateOneOff_Direct(id, name, addressType, address, flags, cbEntryID, entryID);
}

// *entryID is set on each completed call, to null when none came back. If the call raises, it
// keeps the caller's value.
extern "C" HRESULT KTAddrBookGetPAB(ULONG id, ULONG* cbEntryID, ENTRYID** entryID) {
  if (helper())
    return VIA(KTAddrBookGetPAB, {
      ref(entryID);
      BYTE* eid = nullptr;
      long hr = KTRpcAddrBookGetPAB(id, cbEntryID, &eid);
      *entryID = reinterpret_cast<ENTRYID*>(eid);
      return hr;
    });
  return KTAddrBookGetPAB_Direct(id, cbEntryID, entryID);
}

// Generates an export that opens a table. The name is used three times: as the function's name, as
// the text reported on failure and, with _Direct appended, as the in-process function. That
// function must exist with the same three parameters, or the expansion does not compile.
#define TABLE_EXPORT(name, procedure)                                                                   \
  extern "C" HRESULT name(ULONG id, ULONG flags, ULONG* tableId) {                                       \
    if (helper())                                                                                        \
      return VIA(name, return idOut(tableId, [&](ULONG* o) { return KTRpcGetTable(procedure, id, flags, o); })); \
    return name##_Direct(id, flags, tableId);                                                            \
  }

// Each number must belong to the method named beside it, because the request is otherwise
// identical and a swapped number would still compile but open a different table.
TABLE_EXPORT(KTMAPIContainerGetContentsTable, 32)
TABLE_EXPORT(KTMAPIContainerGetHierarchyTable, 33)
TABLE_EXPORT(KTMessageGetAttachmentTable, 41)
TABLE_EXPORT(KTMessageGetRecipientTable, 45)
TABLE_EXPORT(KTProfAdminGetProfileTable, 50)

extern "C" HRESULT KTMAPIContainerOpenEntry(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface,
                                            ULONG flags, ULONG* objectType, ULONG* objectId) {
  if (helper())
    return VIA(KTMAPIContainerOpenEntry,
               return openEntryViaHelper(34, id, cbEntryID, entryID, iface, flags, objectType, objectId));
  return KTMAPIContainerOpenEntry_Direct(id, cbEntryID, entryID, iface, flags, objectType, objectId);
}

// The new message exists only as an open object at first; in MAPI it is stored once
// KTMAPIPropSaveChanges is called on its ID.
extern "C" HRESULT KTMAPIFolderCreateMessage(ULONG id, const IID* iface, ULONG flags, ULONG* messageId) {
  if (helper())
    return VIA(KTMAPIFolderCreateMessage,
               return idOut(messageId, [&](ULONG* o) { return KTRpcMAPIFolderCreateMessage(id, iface, flags, o); }));
  return KTMAPIFolderCreateMessage_Direct(id, iface, flags, messageId);
}

namespace {

// Owns the copied entry ID list for one call and frees it on normal and throwing exits alike.
// Being a copy, it leaves the caller's list and its memory alone.
struct CopiedList {
  SBinaryArray list{0, nullptr};
  ~CopiedList() { KTFreeBinaryArray(list); }
};

}  // namespace

// id is the source folder and destinationId the target, and both have to come from the same mode.
// The list is checked before it is copied, so a null list gives E_FAIL without reaching the
// helper.
extern "C" HRESULT KTMAPIFolderCopyMessages(ULONG id, SBinaryArray* messages, const IID* iface, ULONG destinationId,
                                            ULONG_PTR uiParam, ULONG progressId, ULONG flags) {
  if (helper())
    return VIA(KTMAPIFolderCopyMessages, {
      ref(messages);
      CopiedList copy;
      copy.list = KTCopyBinaryArray(messages);
      return KTRpcMAPIFolderCopyMessages(id, &copy.list, iface, destinationId, static_cast<ULONG>(uiParam),
                                         progressId, flags);
    });
  return KTMAPIFolderCopyMessages_Direct(id, messages, iface, destinationId, uiParam, progressId, flags);
}

// Takes the same copied list as KTMAPIFolderCopyMessages, but needs no destination and no
// interface.
extern "C" HRESULT KTMAPIFolderDeleteMessages(ULONG id, SBinaryArray* messages, ULONG_PTR uiParam, ULONG progressId,
                                              ULONG flags) {
  if (helper())
    return VIA(KTMAPIFolderDeleteMessages, {
      ref(messages);
      CopiedList copy;
      copy.list = KTCopyBinaryArray(messages);
      return KTRpcMAPIFolderDeleteMessages(id, &copy.list, static_cast<ULONG>(uiParam), progressId, flags);
    });
  return KTMAPIFolderDeleteMessages_Direct(id, messages, uiParam, progressId, flags);
}

extern "C" HRESULT KTMAPIFolderCreateFolder(ULONG id, ULONG folderType, WCHAR* name, WCHAR* comment, const IID* iface,
                                            ULONG flags, ULONG* folderId) {
  if (helper())
    return VIA(KTMAPIFolderCreateFolder, return idOut(folderId, [&](ULONG* o) {
      return KTRpcMAPIFolderCreateFolder(id, folderType, name, comment, iface, flags, o);
    }));
  return KTMAPIFolderCreateFolder_Direct(id, folderType, name, comment, iface, flags, folderId);
}

// id is the parent of the folder being copied, and the entry ID names that folder. No object comes
// back, so there is no ID to store and the procedure's result is returned as it is.
extern "C" HRESULT KTMAPIFolderCopyFolder(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface,
                                          ULONG destinationId, WCHAR* newName, ULONG_PTR uiParam, ULONG progressId,
                                          ULONG flags) {
  if (helper())
    return VIA(KTMAPIFolderCopyFolder,
               return KTRpcMAPIFolderCopyFolder(id, cbEntryID, bytesOf(entryID), iface, destinationId, newName,
                                                static_cast<ULONG>(uiParam), progressId, flags));
  return KTMAPIFolderCopyFolder_Direct(id, cbEntryID, entryID, iface, destinationId, newName, uiParam, progressId,
                                       flags);
}

extern "C" HRESULT KTMAPIFolderDeleteFolder(ULONG id, ULONG cbEntryID, ENTRYID* entryID, ULONG_PTR uiParam,
                                            ULONG progressId, ULONG flags) {
  if (helper())
    return VIA(KTMAPIFolderDeleteFolder,
               return KTRpcMAPIFolderDeleteFolder(id, cbEntryID, bytesOf(entryID), static_cast<ULONG>(uiParam),
                                                  progressId, flags));
  return KTMAPIFolderDeleteFolder_Direct(id, cbEntryID, entryID, uiParam, progressId, flags);
}

extern "C" HRESULT KTMessageOpenAttach(ULONG id, ULONG number, const IID* iface, ULONG flags, ULONG* attachId) {
  if (helper())
    return VIA(KTMessageOpenAttach,
               return idOut(attachId, [&](ULONG* o) { return KTRpcMessageOpenAttach(id, number, iface, flags, o); }));
  return KTMessageOpenAttach_Direct(id, number, iface, flags, attachId);
}

// Has two outputs that behave differently: number is filled in by the procedure itself, while the
// attachment's ID passes through idOut and is stored only when non-zero.
extern "C" HRESULT KTMessageCreateAttach(ULONG id, const IID* iface, ULONG flags, ULONG* number, ULONG* attachId) {
  if (helper())
    return VIA(KTMessageCreateAttach, return idOut(attachId, [&](ULONG* o) {
      return KTRpcMessageCreateAttach(id, iface, flags, number, o);
    }));
  return KTMessageCreateAttach_Direct(id, iface, flags, number, attachId);
}

extern "C" HRESULT KTMessageDeleteAttach(ULONG id, ULONG number, ULONG_PTR uiParam, ULONG progressId, ULONG flags) {
  if (helper())
    return VIA(KTMessageDeleteAttach,
               return KTRpcMessageDeleteAttach(id, number, static_cast<ULONG>(uiParam), progressId, flags));
  return KTMessageDeleteAttach_Direct(id, number, uiParam, progressId, flags);
}

// The columns are converted into a separate wire array that lives until the call returns, so the
// caller may free its own array afterwards.
extern "C" HRESULT KTMAPITableSetColumns(ULONG id, SPropTagArray* columns, ULONG flags) {
  if (helper())
    return VIA(KTMAPITableSetColumns, {
      ref(columns);
      WireTags wire;
      wire.tags = KTToWireTags(columns);
      return KTRpcMAPITableSetColumns(id, &wire.tags, flags);
    });
  return KTMAPITableSetColumns_Direct(id, columns, flags);
}

// The deleter runs after the conversion, and also if the conversion throws. KTFromWireTags
// therefore has to return memory of its own that does not point into got.
extern "C" HRESULT KTMAPITableQueryColumns(ULONG id, ULONG flags, SPropTagArray** columns) {
  if (helper())
    return VIA(KTMAPITableQueryColumns, {
      ref(columns);
      KTRpcPropTagArray* got = nullptr;
      long hr = KTRpcMAPITableQueryColumns(id, flags, &got);
      std::unique_ptr<KTRpcPropTagArray, void (*)(KTRpcPropTagArray*)> hold(got, [](KTRpcPropTagArray* t) {
        if (t) KTRpcFreeContents(*t);
        std::free(t);
      });
      *columns = KTFromWireTags(got);
      return hr;
    });
  return KTMAPITableQueryColumns_Direct(id, flags, columns);
}

// count is passed on unchecked and written by the procedure, so no conversion or cleanup is needed
// here.
extern "C" HRESULT KTMAPITableGetRowCount(ULONG id, ULONG flags, ULONG* count) {
  if (helper()) return VIA(KTMAPITableGetRowCount, return KTRpcMAPITableGetRowCount(id, flags, count));
  return KTMAPITableGetRowCount_Direct(id, flags, count);
}

// Follows the same path as KTMAPITableQueryColumns: fetch, hold, convert, release. *rows is
// assigned even when hr is a failure, with whatever the conversion made of the reply.
extern "C" HRESULT KTMAPITableQueryRows(ULONG id, LONG rowCount, ULONG flags, SRowSet** rows) {
  if (helper())
    return VIA(KTMAPITableQueryRows, {
      ref(rows);
      KTRpcRowSet* got = nullptr;
      long hr = KTRpcMAPITableQueryRows(id, rowCount, flags, &got);
      std::unique_ptr<KTRpcRowSet, void (*)(KTRpcRowSet*)> hold(got, [](KTRpcRowSet* r) {
        // Frees what the rows contain before the set itself, because the pointers to the contents
        // are stored inside it.
        if (r) KTRpcFreeContents(*r);
        std::free(r);
      });
      *rows = KTFromWireRows(got);
      return hr;
    });
  return KTMAPITableQueryRows_Direct(id, rowCount, flags, rows);
}

// Takes two IDs from the same side: the manager's own and that of the account helper. A call that
// raises gives E_FAIL, and the manager should then not be used for lookups.
extern "C" HRESULT KTOlkAccountManagerInit(ULONG id, ULONG helperId, ULONG flags) {
  if (helper()) return VIA(KTOlkAccountManagerInit, return KTRpcOlkAccountManagerInit(id, helperId, flags));
  return KTOlkAccountManagerInit_Direct(id, helperId, flags);
}

namespace {

// Holds a converted account value, zeroed at first so that the destructor has nothing to free if
// the conversion throws. Text and binary data in it are released together with it.
struct WireAccountValue {
  KTRpcAcctVariant value{};
  ~WireAccountValue() { KTRpcFreeContents(value); }
};

}  // namespace

// value is the one to search for and is only read. The converted copy is declared outside the
// inner lambda, so it outlives the request that points to it.
extern "C" HRESULT KTOlkAccountManagerFindAccount(ULONG id, ULONG property, ACCT_VARIANT* value, ULONG* accountId) {
  if (helper())
    return VIA(KTOlkAccountManagerFindAccount, {
      ref(value);
      WireAccountValue wire;
      wire.value = KTToWireAccountValue(value);
      return idOut(accountId,
                   [&](ULONG* o) { return KTRpcOlkAccountManagerFindAccount(id, property, &wire.value, o); });
    });
  return KTOlkAccountManagerFindAccount_Direct(id, property, value, accountId);
}

extern "C" HRESULT KTOlkAccountManagerDeleteAccount(ULONG id, ULONG number) {
  if (helper()) return VIA(KTOlkAccountManagerDeleteAccount, return KTRpcOlkAccountManagerDeleteAccount(id, number));
  return KTOlkAccountManagerDeleteAccount_Direct(id, number);
}

// category and type are passed as pointers without a check. The result is an enumeration ID, to be
// walked with KTOlkEnumGetNext and then released.
extern "C" HRESULT KTOlkAccountManagerEnumerateAccounts(ULONG id, const CLSID* category, const CLSID* type,
                                                        ULONG flags, ULONG* enumId) {
  if (helper())
    return VIA(KTOlkAccountManagerEnumerateAccounts, return idOut(enumId, [&](ULONG* o) {
      return KTRpcOlkAccountManagerEnumerateAccounts(id, category, type, flags, o);
    }));
  return KTOlkAccountManagerEnumerateAccounts_Direct(id, category, type, flags, enumId);
}

extern "C" HRESULT KTOlkEnumGetCount(ULONG id, ULONG* count) {
  if (helper()) return VIA(KTOlkEnumGetCount, return KTRpcOlkEnumGetCount(id, count));
  return KTOlkEnumGetCount_Direct(id, count);
}

extern "C" HRESULT KTOlkEnumReset(ULONG id) {
  if (helper()) return VIA(KTOlkEnumReset, return KTRpcOlkEnumReset(id));
  return KTOlkEnumReset_Direct(id);
}

// At the end no account comes back and *accountId keeps its old value, which may be the previous
// account's ID. A loop must test the result code and not the ID.
extern "C" HRESULT KTOlkEnumGetNext(ULONG id, ULONG* accountId) {
  if (helper())
    return VIA(KTOlkEnumGetNext, return idOut(accountId, [&](ULONG* o) { return KTRpcOlkEnumGetNext(id, o); }));
  return KTOlkEnumGetNext_Direct(id, accountId);
}

// Fills the caller's variant in place and then frees the reply, so pointers stored in value must
// be to separate memory. The caller later returns them through KTOlkAccountFreeMemory.
extern "C" HRESULT KTOlkAccountGetProp(ULONG id, ULONG property, ACCT_VARIANT* value) {
  if (helper())
    return VIA(KTOlkAccountGetProp, {
      ref(value);
      KTRpcAcctVariant* got = nullptr;
      long hr = KTRpcOlkAccountGetProp(id, property, &got);
      std::unique_ptr<KTRpcAcctVariant, void (*)(KTRpcAcctVariant*)> hold(got, [](KTRpcAcctVariant* v) {
        if (v) KTRpcFreeContents(*v);
        std::free(v);
      });
      KTFromWireAccountValue(got, value);
      return hr;
    });
  return KTOlkAccountGetProp_Direct(id, property, value);
}

// Converts the caller's variant into a temporary and sends that, so the caller stays the owner of
// any text or binary data in value.
extern "C" HRESULT KTOlkAccountSetProp(ULONG id, ULONG property, ACCT_VARIANT* value) {
  if (helper())
    return VIA(KTOlkAccountSetProp, {
      ref(value);
      WireAccountValue wire;
      wire.value = KTToWireAccountValue(value);
      return KTRpcOlkAccountSetProp(id, property, &wire.value);
    });
  return KTOlkAccountSetProp_Direct(id, property, value);
}

// In helper mode the block was allocated in this process and the account object lives elsewhere,
// so no call is made and id is ignored. The block must come from the malloc family; null is
// harmless to free. In direct mode the account frees its own memory.
extern "C" HRESULT KTOlkAccountFreeMemory(ULONG id, BYTE* block) {
  if (helper()) {
    std::free(block);
    return S_OK;
  }
  return KTOlkAccountFreeMemory_Direct(id, block);
}

// Property changes made with KTOlkAccountSetProp are committed by this call in the account
// interface, so a caller that omits it should not expect them to persist.
extern "C" HRESULT KTOlkAccountSaveChanges(ULONG id, ULONG flags) {
  if (helper()) return VIA(KTOlkAccountSaveChanges, return KTRpcOlkAccountSaveChanges(id, flags));
  return KTOlkAccountSaveChanges_Direct(id, flags);
}

// Does not use VIA because the preset here is S_OK: if the call raises, that is the result and
// *bytesRead keeps the caller's value. Otherwise the count is capped, so a request for 4096 bytes
// gives 4096 for a reply of 5000 and 100 for a reply of 100.
extern "C" HRESULT KTStreamRead(ULONG id, void* buffer, ULONG byteCount, ULONG* bytesRead) {
  if (helper())
    return viaHelper("KTStreamRead", S_OK, [&]() -> long {
      // A local count, so that the number in the reply can be limited before the caller sees it.
      ULONG read = 0;
      // The data goes directly into the caller's buffer, which must have room for byteCount bytes.
      long hr = KTRpcStreamRead(id, static_cast<BYTE*>(buffer), byteCount, &read);
      // Never more than was asked for, whatever the reply says.
      ref(bytesRead);
      *bytesRead = read < byteCount ? read : byteCount;
      return hr;
    });
  return KTStreamRead_Direct(id, buffer, byteCount, bytesRead);
}

// Also has S_OK as preset, so a raised call leaves *statistics unchanged with a successful result.
extern "C" HRESULT KTStreamStat(ULONG id, STATSTG* statistics, ULONG flags) {
  if (helper())
    return viaHelper("KTStreamStat", S_OK, [&]() -> long {
      ref(statistics);
      // Zeroed, because the fields are copied below whatever hr is. What the call did not set then
      // arrives as 0 or null and not as stack contents.
      KTRpcStatStg got{};
      long hr = KTRpcStreamStat(id, &got, flags);
      // The pointer is handed over and not copied, so the name belongs to the caller, who frees it
      // with KTCoTaskMemFree. It may be null, for instance when flags asks for no name.
      statistics->pwcsName = got.pwcsName;
      statistics->type = got.type;
      // The size is a single 64-bit number on the wire, so it is stored through QuadPart and not
      // as two halves.
      statistics->cbSize.QuadPart = got.cbSize;
      // first is the low half of the FILETIME and second the high half, the order in which its
      // members are declared. The casts are needed because braces do not allow narrowing: a pair
      // of 5 and 1 stands for 0x100000005 units of 100 nanoseconds.
      statistics->mtime = {static_cast<DWORD>(got.mtime.first), static_cast<DWORD>(got.mtime.second)};
      statistics->ctime = {static_cast<DWORD>(got.ctime.first), static_cast<DWORD>(got.ctime.second)};
      statistics->atime = {static_cast<DWORD>(got.atime.first), static_cast<DWORD>(got.atime.second)};
      statistics->grfMode = got.grfMode;
      statistics->grfLocksSupported = got.grfLocksSupported;
      statistics->clsid = got.clsid;
      statistics->grfStateBits = got.grfStateBits;
      statistics->reserved = got.reserved;
      return hr;
    });
  return KTStreamStat_Direct(id, statistics, flags);
}
