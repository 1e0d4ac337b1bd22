// The in-process operations of the MAPI and account methods: look the
// objects up, call, register what came back.
#include "com/com.hpp"
#include "common/KTDirect.hpp"
#include "common/KTMapiLoader.hpp"
#include "common/KTObjectTable.hpp"

// Declares the function's label from its name: LABEL(KTMAPILogonEx) gives "KTMAPILogonEx_Direct".
// The string has static storage, so the pointer stays valid after the function returns.
#define LABEL(name) static const char* const kLabel = #name "_Direct"

namespace {

template <class I>
I* look(ULONG id, const char* label) {
  return static_cast<I*>(KTZombieWillAccessObject(id, label));
}

// A further object argument: ID 0 gives none; any other ID must be known.
template <class I>
bool optional(ULONG id, const char* label, I** out) {
  *out = nullptr;
  // 0 succeeds with a null pointer, so callers can tell an argument left out from an ID that was
  // not found.
  if (id == 0) return true;
  *out = look<I>(id, label);
  return *out != nullptr;
}

// Gives a returned object its ID. The reference that came with the object is not released here; it
// stays with the caller, who drops it through KTUnknownRelease_Direct. Without an object, *idOut
// keeps its old value, so a caller must check the result before using the ID.
template <class I>
void registerOut(I* object, const char* label, ULONG* idOut) {
  if (!object) return;
  std::uint32_t id = KTRegisterObject(static_cast<IUnknown*>(object), label);
  *idOut = id;
}

// The method of an object with a new object as its result.
template <class I, class R, class F>
HRESULT withResult(ULONG id, const char* label, ULONG* idOut, F&& call) {
  I* self = look<I>(id, label);
  // Checked before the call, so that no object is created whose ID could not be reported.
  if (!self || !idOut) return E_INVALIDARG;
  // Starts as null because a failing method may leave its output alone, and registerOut would
  // otherwise register garbage.
  R* got = nullptr;
  HRESULT hr = call(self, &got);
  // Goes by the pointer and not by hr: an object that comes with a warning code still gets an ID,
  // and its reference is not lost.
  registerOut(got, label, idOut);
  return hr;
}

// For methods that return no object: resolves the ID, makes the call and passes its HRESULT on
// unchanged. Other output pointers reach the method as given.
template <class I, class F>
HRESULT plain(ULONG id, const char* label, F&& call) {
  I* self = look<I>(id, label);
  if (!self) return E_INVALIDARG;
  return call(self);
}

// Shared by the four OpenEntry operations. The kind of object is known only after the call, so the
// result is held as IUnknown, and objectType tells the caller which operations the new ID may be
// used with.
template <class I>
HRESULT openEntry(ULONG id, const char* label, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                  ULONG* objectType, ULONG* objectId) {
  I* self = look<I>(id, label);
  if (!self || !objectType || !objectId) return E_INVALIDARG;
  IUnknown* got = nullptr;
  HRESULT hr = self->OpenEntry(cbEntryID, entryID, iface, flags, objectType, &got);
  registerOut(got, label, objectId);
  return hr;
}

}  // namespace

HRESULT KTCMAPILogonEx_Direct(ULONG_PTR uiParam, WCHAR* profile, WCHAR* password, ULONG flags, ULONG* sessionId) {
  LABEL(KTMAPILogonEx);
  // There is no object to look up yet, so withResult does not fit; the output check is made here,
  // before any logon takes place.
  if (!sessionId) return E_INVALIDARG;
  IMAPISession* session = nullptr;
  HRESULT hr = KTCallMAPILogonEx(uiParam, profile, password, flags, &session);
  registerOut(session, kLabel, sessionId);
  return hr;
}

HRESULT KTCMAPIAdminProfiles_Direct(ULONG flags, ULONG* adminId) {
  LABEL(KTMAPIAdminProfiles);
  if (!adminId) return E_INVALIDARG;
  // The object is registered as IProfAdmin, which is what KTProfAdminGetProfileTable_Direct casts
  // its ID back to.
  IProfAdmin* admin = nullptr;
  HRESULT hr = KTCallMAPIAdminProfiles(flags, &admin);
  registerOut(admin, kLabel, adminId);
  return hr;
}

HRESULT KTCOlkGetAccountManager_Direct(ULONG* managerId) {
  LABEL(KTOlkGetAccountManager);
  if (!managerId) return E_INVALIDARG;
  void* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_OlkAccountManager, nullptr, CLSCTX_INPROC_SERVER, IID_IOlkAccountManager,
                                &manager);
  // The void pointer holds an IOlkAccountManager, so it is cast to that type before registerOut
  // converts it to IUnknown. CoCreateInstance sets the pointer to null on failure, and then
  // nothing is registered.
  registerOut(static_cast<IOlkAccountManager*>(manager), kLabel, managerId);
  return hr;
}

HRESULT KTMAPISessionGetMsgStoresTable_Direct(ULONG id, ULONG flags, ULONG* tableId) {
  LABEL(KTMAPISessionGetMsgStoresTable);
  // The table is a separate object with its own ID and reference, to be released apart from the
  // session.
  return withResult<IMAPISession, IMAPITable>(id, kLabel, tableId,
                                              [&](IMAPISession* s, IMAPITable** t) { return s->GetMsgStoresTable(flags, t); });
}

HRESULT KTMAPISessionOpenMsgStore_Direct(ULONG id, ULONG_PTR uiParam, ULONG cbEntryID, ENTRYID* entryID,
                                         const IID* iface, ULONG flags, ULONG* storeId) {
  LABEL(KTMAPISessionOpenMsgStore);
  // The store is registered as IMsgStore whatever iface asks for, so iface has to name that
  // interface or a compatible one.
  return withResult<IMAPISession, IMsgStore>(id, kLabel, storeId, [&](IMAPISession* s, IMsgStore** m) {
    return s->OpenMsgStore(uiParam, cbEntryID, entryID, iface, flags, m);
  });
}

HRESULT KTMAPISessionOpenAddressBook_Direct(ULONG id, ULONG_PTR uiParam, const IID* iface, ULONG flags,
                                            ULONG* addrBookId) {
  LABEL(KTMAPISessionOpenAddressBook);
  // MAPI can return a usable address book together with a warning when some providers failed to
  // load; the warning reaches the caller and the book still gets its ID.
  return withResult<IMAPISession, IAddrBook>(id, kLabel, addrBookId, [&](IMAPISession* s, IAddrBook** a) {
    return s->OpenAddressBook(uiParam, iface, flags, a);
  });
}

HRESULT KTMAPISessionOpenEntry_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                      ULONG* objectType, ULONG* objectId) {
  LABEL(KTMAPISessionOpenEntry);
  // The session can open entries of any of its providers, whereas the store version below works
  // within one store.
  return openEntry<IMAPISession>(id, kLabel, cbEntryID, entryID, iface, flags, objectType, objectId);
}

HRESULT KTMAPISessionLogoff_Direct(ULONG id, ULONG_PTR uiParam, ULONG flags, ULONG reserved) {
  LABEL(KTMAPISessionLogoff);
  // Logging off does not touch the object table: the session's ID and reference remain until
  // KTUnknownRelease_Direct is called for them.
  return plain<IMAPISession>(id, kLabel, [&](IMAPISession* s) { return s->Logoff(uiParam, flags, reserved); });
}

HRESULT KTMAPIPropSaveChanges_Direct(ULONG id, ULONG flags) {
  LABEL(KTMAPIPropSaveChanges);
  // IMAPIProp is a base of the store, folder, message and attachment interfaces, so IDs of all
  // these kinds are accepted here.
  return plain<IMAPIProp>(id, kLabel, [&](IMAPIProp* p) { return p->SaveChanges(flags); });
}

HRESULT KTMAPIPropGetProps_Direct(ULONG id, SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values) {
  LABEL(KTMAPIPropGetProps);
  // MAPI allocates the value array, which passes to the caller to free. A warning result can still
  // carry values, with the properties that could not be read marked PT_ERROR, so count and values
  // matter beyond plain S_OK.
  return plain<IMAPIProp>(id, kLabel, [&](IMAPIProp* p) { return p->GetProps(tags, flags, count, values); });
}

HRESULT KTMAPIPropOpenProperty_Direct(ULONG id, ULONG tag, const IID* iface, ULONG options, ULONG flags,
                                      ULONG* objectId) {
  LABEL(KTMAPIPropOpenProperty);
  // iface decides what comes back. Opened as IStream, for example, the ID can go to
  // KTStreamRead_Direct and KTStreamStat_Direct.
  return withResult<IMAPIProp, IUnknown>(id, kLabel, objectId, [&](IMAPIProp* p, IUnknown** o) {
    return p->OpenProperty(tag, iface, options, flags, o);
  });
}

HRESULT KTMAPIPropSetProps_Direct(ULONG id, ULONG count, SPropValue* values) {
  LABEL(KTMAPIPropSetProps);
  // With null for the problem array, failures of single properties are not reported; the caller
  // sees just the overall HRESULT.
  return plain<IMAPIProp>(id, kLabel, [&](IMAPIProp* p) { return p->SetProps(count, values, nullptr); });
}

HRESULT KTMAPIPropDeleteProps_Direct(ULONG id, SPropTagArray* tags) {
  LABEL(KTMAPIPropDeleteProps);
  // As with SetProps, problems with single tags are not collected.
  return plain<IMAPIProp>(id, kLabel, [&](IMAPIProp* p) { return p->DeleteProps(tags, nullptr); });
}

HRESULT KTMAPIPropGetIDsFromNames_Direct(ULONG id, ULONG count, MAPINAMEID** names, ULONG flags,
                                         SPropTagArray** tags) {
  LABEL(KTMAPIPropGetIDsFromNames);
  // A name without its property set, or a string name without its text,
  // would send MAPI through a null pointer.
  if (count && !names) return E_INVALIDARG;
  // Names are checked before the object is looked up. A numeric name needs only its lpguid, while
  // a string name needs its text as well. A count of 0 skips the loop, so it reaches MAPI even
  // with null names.
  for (ULONG i = 0; i < count; ++i)
    if (!names[i] || !names[i]->lpguid || (names[i]->ulKind == MNID_STRING && !names[i]->Kind.lpwstrName))
      return E_INVALIDARG;
  return plain<IMAPIProp>(id, kLabel, [&](IMAPIProp* p) { return p->GetIDsFromNames(count, names, flags, tags); });
}

HRESULT KTMsgStoreCompareEntryIDs_Direct(ULONG id, ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                         ULONG flags, ULONG* result) {
  LABEL(KTMsgStoreCompareEntryIDs);
  return plain<IMsgStore>(id, kLabel,
                          [&](IMsgStore* s) { return s->CompareEntryIDs(cb1, entryID1, cb2, entryID2, flags, result); });
}

HRESULT KTMsgStoreOpenEntry_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                   ULONG* objectType, ULONG* objectId) {
  LABEL(KTMsgStoreOpenEntry);
  // The entry ID must be one this store understands, since no other provider is asked.
  return openEntry<IMsgStore>(id, kLabel, cbEntryID, entryID, iface, flags, objectType, objectId);
}

HRESULT KTMsgStoreGetReceiveFolder_Direct(ULONG id, WCHAR* messageClass, ULONG flags, ULONG* cbEntryID,
                                          ENTRYID** entryID, WCHAR** explicitClass) {
  LABEL(KTMsgStoreGetReceiveFolder);
  return plain<IMsgStore>(id, kLabel, [&](IMsgStore* s) {
    // The entry ID and the class string are both allocated by MAPI and become the caller's to
    // free.
    return s->GetReceiveFolder(messageClass, flags, cbEntryID, entryID, explicitClass);
  });
}

HRESULT KTAddrBookOpenEntry_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                   ULONG* objectType, ULONG* objectId) {
  LABEL(KTAddrBookOpenEntry);
  // Opens address book entries such as users and distribution lists, whose IDs a message store
  // would not recognize.
  return openEntry<IAddrBook>(id, kLabel, cbEntryID, entryID, iface, flags, objectType, objectId);
}

HRESULT KTAddrBookCompareEntryIDs_Direct(ULONG id, ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2,
                                         ULONG flags, ULONG* result) {
  LABEL(KTAddrBookCompareEntryIDs);
  return plain<IAddrBook>(id, kLabel,
                          [&](IAddrBook* a) { return a->CompareEntryIDs(cb1, entryID1, cb2, entryID2, flags, result); });
}

HRESULT KTAddrBookCreateOneOff_Direct(ULONG id, WCHAR* name, WCHAR* addressType, WCHAR* address, ULONG flags,
                                      ULONG* cbEntryID, ENTRYID** entryID) {
  LABEL(KTAddrBookCreateOneOff);
  return plain<IAddrBook>(id, kLabel, [&](IAddrBook* a) {
    // Builds an entry ID for a recipient who is in no address book. No object is opened, so the
    // result is a MAPI-allocated ID for the caller to free, not a table ID.
    return a->CreateOneOff(name, addressType, address, flags, cbEntryID, entryID);
  });
}

HRESULT KTAddrBookGetPAB_Direct(ULONG id, ULONG* cbEntryID, ENTRYID** entryID) {
  LABEL(KTAddrBookGetPAB);
  // Yields an entry ID only; opening the container takes a further KTAddrBookOpenEntry_Direct.
  return plain<IAddrBook>(id, kLabel, [&](IAddrBook* a) { return a->GetPAB(cbEntryID, entryID); });
}

HRESULT KTMAPIContainerGetContentsTable_Direct(ULONG id, ULONG flags, ULONG* tableId) {
  LABEL(KTMAPIContainerGetContentsTable);
  // IMAPIFolder derives from IMAPIContainer, so folder IDs work here too. The contents table lists
  // the items in the container.
  return withResult<IMAPIContainer, IMAPITable>(
      id, kLabel, tableId, [&](IMAPIContainer* c, IMAPITable** t) { return c->GetContentsTable(flags, t); });
}

HRESULT KTMAPIContainerGetHierarchyTable_Direct(ULONG id, ULONG flags, ULONG* tableId) {
  LABEL(KTMAPIContainerGetHierarchyTable);
  // The counterpart for child containers, such as the subfolders of a folder.
  return withResult<IMAPIContainer, IMAPITable>(
      id, kLabel, tableId, [&](IMAPIContainer* c, IMAPITable** t) { return c->GetHierarchyTable(flags, t); });
}

HRESULT KTMAPIContainerOpenEntry_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                        ULONG* objectType, ULONG* objectId) {
  LABEL(KTMAPIContainerOpenEntry);
  // Entries opened this way get a reference of their own and outlive the release of the
  // container's ID.
  return openEntry<IMAPIContainer>(id, kLabel, cbEntryID, entryID, iface, flags, objectType, objectId);
}

HRESULT KTMAPIFolderCreateMessage_Direct(ULONG id, const IID* iface, ULONG flags, ULONG* messageId) {
  LABEL(KTMAPIFolderCreateMessage);
  // The new message is not stored until KTMAPIPropSaveChanges_Direct is called on its ID;
  // releasing it before that discards it.
  return withResult<IMAPIFolder, IMessage>(
      id, kLabel, messageId, [&](IMAPIFolder* f, IMessage** m) { return f->CreateMessage(iface, flags, m); });
}

HRESULT KTMAPIFolderCopyMessages_Direct(ULONG id, SBinaryArray* messages, const IID* iface, ULONG destinationId,
                                        ULONG_PTR uiParam, ULONG progressId, ULONG flags) {
  LABEL(KTMAPIFolderCopyMessages);
  IMAPIFolder* self = look<IMAPIFolder>(id, kLabel);
  // Held as IUnknown because the destination's interface is named by iface, not fixed by this
  // function.
  IUnknown* destination = nullptr;
  IMAPIProgress* progress = nullptr;
  // The tests run left to right and stop at the first failure. A progressId of 0 passes with a
  // null progress object, while an unknown destinationId ends in E_INVALIDARG before MAPI has
  // moved or copied a single message.
  if (!self || !optional(destinationId, kLabel, &destination) || !optional(progressId, kLabel, &progress))
    return E_INVALIDARG;
  return self->CopyMessages(messages, iface, destination, uiParam, progress, flags);
}

HRESULT KTMAPIFolderDeleteMessages_Direct(ULONG id, SBinaryArray* messages, ULONG_PTR uiParam, ULONG progressId,
                                          ULONG flags) {
  LABEL(KTMAPIFolderDeleteMessages);
  IMAPIFolder* self = look<IMAPIFolder>(id, kLabel);
  IMAPIProgress* progress = nullptr;
  // Only a progress ID other than 0 can fail the second test; leaving progress out is normal.
  if (!self || !optional(progressId, kLabel, &progress)) return E_INVALIDARG;
  return self->DeleteMessages(messages, uiParam, progress, flags);
}

HRESULT KTMAPIFolderCreateFolder_Direct(ULONG id, ULONG folderType, WCHAR* name, WCHAR* comment, const IID* iface,
                                        ULONG flags, ULONG* folderId) {
  LABEL(KTMAPIFolderCreateFolder);
  // Both type arguments are IMAPIFolder because parent and child have the same type; the ID stored
  // in folderId is the child's.
  return withResult<IMAPIFolder, IMAPIFolder>(id, kLabel, folderId, [&](IMAPIFolder* f, IMAPIFolder** n) {
    return f->CreateFolder(folderType, name, comment, iface, flags, n);
  });
}

HRESULT KTMAPIFolderCopyFolder_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, const IID* iface,
                                      ULONG destinationId, WCHAR* newName, ULONG_PTR uiParam, ULONG progressId,
                                      ULONG flags) {
  LABEL(KTMAPIFolderCopyFolder);
  IMAPIFolder* self = look<IMAPIFolder>(id, kLabel);
  IUnknown* destination = nullptr;
  IMAPIProgress* progress = nullptr;
  if (!self || !optional(destinationId, kLabel, &destination) || !optional(progressId, kLabel, &progress))
    return E_INVALIDARG;
  // self is the parent and entryID names the child to copy. A null newName lets the copy keep the
  // folder's name.
  return self->CopyFolder(cbEntryID, entryID, iface, destination, newName, uiParam, progress, flags);
}

HRESULT KTMAPIFolderDeleteFolder_Direct(ULONG id, ULONG cbEntryID, ENTRYID* entryID, ULONG_PTR uiParam,
                                        ULONG progressId, ULONG flags) {
  LABEL(KTMAPIFolderDeleteFolder);
  IMAPIFolder* self = look<IMAPIFolder>(id, kLabel);
  IMAPIProgress* progress = nullptr;
  if (!self || !optional(progressId, kLabel, &progress)) return E_INVALIDARG;
  // The folder to delete is given by entry ID, relative to its parent self, so it needs no table
  // ID of its own.
  return self->DeleteFolder(cbEntryID, entryID, uiParam, progress, flags);
}

HRESULT KTMessageGetAttachmentTable_Direct(ULONG id, ULONG flags, ULONG* tableId) {
  LABEL(KTMessageGetAttachmentTable);
  // Rows of this table carry the attachment numbers that opening and deleting an attachment
  // expect.
  return withResult<IMessage, IMAPITable>(id, kLabel, tableId,
                                          [&](IMessage* m, IMAPITable** t) { return m->GetAttachmentTable(flags, t); });
}

HRESULT KTMessageOpenAttach_Direct(ULONG id, ULONG number, const IID* iface, ULONG flags, ULONG* attachId) {
  LABEL(KTMessageOpenAttach);
  // number is the attachment's own number, not its row position, so gaps left by deleted
  // attachments do not shift it.
  return withResult<IMessage, IAttach>(id, kLabel, attachId,
                                       [&](IMessage* m, IAttach** a) { return m->OpenAttach(number, iface, flags, a); });
}

HRESULT KTMessageCreateAttach_Direct(ULONG id, const IID* iface, ULONG flags, ULONG* number, ULONG* attachId) {
  LABEL(KTMessageCreateAttach);
  // withResult checks only the ID output. Without this test the attachment could be created with
  // nowhere to put its number.
  if (!number) return E_INVALIDARG;
  return withResult<IMessage, IAttach>(
      id, kLabel, attachId, [&](IMessage* m, IAttach** a) { return m->CreateAttach(iface, flags, number, a); });
}

HRESULT KTMessageDeleteAttach_Direct(ULONG id, ULONG number, ULONG_PTR uiParam, ULONG progressId, ULONG flags) {
  LABEL(KTMessageDeleteAttach);
  IMessage* self = look<IMessage>(id, kLabel);
  IMAPIProgress* progress = nullptr;
  if (!self || !optional(progressId, kLabel, &progress)) return E_INVALIDARG;
  // The removal becomes permanent once the message itself is saved through
  // KTMAPIPropSaveChanges_Direct.
  return self->DeleteAttach(number, uiParam, progress, flags);
}

HRESULT KTMessageGetRecipientTable_Direct(ULONG id, ULONG flags, ULONG* tableId) {
  LABEL(KTMessageGetRecipientTable);
  // The table is registered as IMAPITable like those of containers, so the same column and row
  // operations serve it.
  return withResult<IMessage, IMAPITable>(id, kLabel, tableId,
                                          [&](IMessage* m, IMAPITable** t) { return m->GetRecipientTable(flags, t); });
}

HRESULT KTMAPITableSetColumns_Direct(ULONG id, SPropTagArray* columns, ULONG flags) {
  LABEL(KTMAPITableSetColumns);
  // The column set is state of the table object: it shapes what later KTMAPITableQueryRows_Direct
  // calls on the same ID return.
  return plain<IMAPITable>(id, kLabel, [&](IMAPITable* t) { return t->SetColumns(columns, flags); });
}

HRESULT KTMAPITableQueryColumns_Direct(ULONG id, ULONG flags, SPropTagArray** columns) {
  LABEL(KTMAPITableQueryColumns);
  // The tag array comes from MAPI's allocator and is the caller's to free.
  return plain<IMAPITable>(id, kLabel, [&](IMAPITable* t) { return t->QueryColumns(flags, columns); });
}

HRESULT KTMAPITableGetRowCount_Direct(ULONG id, ULONG flags, ULONG* count) {
  LABEL(KTMAPITableGetRowCount);
  // MAPI may report an approximate count with a warning code, so the caller should look at the
  // HRESULT along with *count.
  return plain<IMAPITable>(id, kLabel, [&](IMAPITable* t) { return t->GetRowCount(flags, count); });
}

HRESULT KTMAPITableQueryRows_Direct(ULONG id, LONG rowCount, ULONG flags, SRowSet** rows) {
  LABEL(KTMAPITableQueryRows);
  // rowCount is signed because a negative value reads backwards from the cursor. The cursor
  // normally moves past the rows read, so repeated calls walk the table until a set with no rows
  // comes back. Rows and their values are the caller's to free.
  return plain<IMAPITable>(id, kLabel, [&](IMAPITable* t) { return t->QueryRows(rowCount, flags, rows); });
}

HRESULT KTProfAdminGetProfileTable_Direct(ULONG id, ULONG flags, ULONG* tableId) {
  LABEL(KTProfAdminGetProfileTable);
  // id here is the one from KTCMAPIAdminProfiles_Direct, not a session, so profiles can be listed
  // without logging on.
  return withResult<IProfAdmin, IMAPITable>(id, kLabel, tableId,
                                            [&](IProfAdmin* a, IMAPITable** t) { return a->GetProfileTable(flags, t); });
}

HRESULT KTOlkAccountManagerInit_Direct(ULONG id, ULONG helperId, ULONG flags) {
  LABEL(KTOlkAccountManagerInit);
  IOlkAccountManager* self = look<IOlkAccountManager>(id, kLabel);
  IOlkAccountHelper* helper = nullptr;
  // A helperId of 0 passes a null helper to Init, while an unknown one is refused here. The ID may
  // come from KTOlkGetConcreteAccountHelper_Direct.
  if (!self || !optional(helperId, kLabel, &helper)) return E_INVALIDARG;
  return self->Init(helper, flags);
}

HRESULT KTOlkAccountManagerFindAccount_Direct(ULONG id, ULONG property, ACCT_VARIANT* value, ULONG* accountId) {
  LABEL(KTOlkAccountManagerFindAccount);
  return withResult<IOlkAccountManager, IOlkAccount>(id, kLabel, accountId,
                                                     [&](IOlkAccountManager* m, IOlkAccount** a) {
                                                       // property and value form the search key; the
                                                       // account found gets its own ID.
                                                       return m->FindAccount(property, value, a);
                                                     });
}

HRESULT KTOlkAccountManagerDeleteAccount_Direct(ULONG id, ULONG number) {
  LABEL(KTOlkAccountManagerDeleteAccount);
  // number identifies the account to the manager; an account ID from the object table would not be
  // understood.
  return plain<IOlkAccountManager>(id, kLabel, [&](IOlkAccountManager* m) { return m->DeleteAccount(number); });
}

HRESULT KTOlkAccountManagerEnumerateAccounts_Direct(ULONG id, const CLSID* category, const CLSID* type, ULONG flags,
                                                    ULONG* enumId) {
  LABEL(KTOlkAccountManagerEnumerateAccounts);
  // The result is an enumerator with a position of its own, read with KTOlkEnumGetNext_Direct.
  return withResult<IOlkAccountManager, IOlkEnum>(id, kLabel, enumId, [&](IOlkAccountManager* m, IOlkEnum** e) {
    return m->EnumerateAccounts(category, type, flags, e);
  });
}

HRESULT KTOlkEnumGetCount_Direct(ULONG id, ULONG* count) {
  LABEL(KTOlkEnumGetCount);
  return plain<IOlkEnum>(id, kLabel, [&](IOlkEnum* e) { return e->GetCount(count); });
}

HRESULT KTOlkEnumReset_Direct(ULONG id) {
  LABEL(KTOlkEnumReset);
  // Moves the enumerator back to its start, so the next GetNext yields the first account again.
  return plain<IOlkEnum>(id, kLabel, [&](IOlkEnum* e) { return e->Reset(); });
}

HRESULT KTOlkEnumGetNext_Direct(ULONG id, ULONG* accountId) {
  LABEL(KTOlkEnumGetNext);
  IOlkEnum* self = look<IOlkEnum>(id, kLabel);
  if (!self || !accountId) return E_INVALIDARG;
  IUnknown* next = nullptr;
  HRESULT hr = self->GetNext(&next);
  // S_FALSE marks the end of the enumeration but counts as success for FAILED, so it needs its own
  // test. The code goes back unchanged and accountId keeps its old value.
  if (FAILED(hr) || hr == S_FALSE || !next) {
    if (next) next->Release();
    return hr;
  }
  void* account = nullptr;
  // GetNext yields a plain IUnknown, but the account operations cast the registered pointer
  // straight to IOlkAccount, so the right interface has to be obtained before registering.
  HRESULT q = next->QueryInterface(IID_IOlkAccount, &account);
  // The query took its own reference, so the enumerator's is dropped here on success and failure
  // alike; from now on only account may be used.
  next->Release();
  if (FAILED(q) || !account) return E_UNEXPECTED;
  registerOut(static_cast<IOlkAccount*>(account), kLabel, accountId);
  return hr;
}

HRESULT KTOlkAccountGetProp_Direct(ULONG id, ULONG property, ACCT_VARIANT* value) {
  LABEL(KTOlkAccountGetProp);
  // For strings and binaries the account allocates the data in value, and it goes back through
  // KTOlkAccountFreeMemory_Direct.
  return plain<IOlkAccount>(id, kLabel, [&](IOlkAccount* a) { return a->GetPropW(property, value); });
}

HRESULT KTOlkAccountSetProp_Direct(ULONG id, ULONG property, ACCT_VARIANT* value) {
  LABEL(KTOlkAccountSetProp);
  // The change stays with the account object until KTOlkAccountSaveChanges_Direct is called on the
  // same ID.
  return plain<IOlkAccount>(id, kLabel, [&](IOlkAccount* a) { return a->SetPropW(property, value); });
}

HRESULT KTOlkAccountFreeMemory_Direct(ULONG id, BYTE* block) {
  LABEL(KTOlkAccountFreeMemory);
  // block must be memory the account handed out, such as a string from GetProp; copies made by
  // KTConvert are freed with std::free instead.
  return plain<IOlkAccount>(id, kLabel, [&](IOlkAccount* a) { return a->FreeMemory(block); });
}

HRESULT KTOlkAccountSaveChanges_Direct(ULONG id, ULONG flags) {
  LABEL(KTOlkAccountSaveChanges);
  // Writes what SetProp changed on this account object; changes made under another account's ID
  // are not included.
  return plain<IOlkAccount>(id, kLabel, [&](IOlkAccount* a) { return a->SaveChanges(flags); });
}

HRESULT KTStreamRead_Direct(ULONG id, void* buffer, ULONG byteCount, ULONG* bytesRead) {
  LABEL(KTStreamRead);
  // Reading moves the stream's position. Near the end fewer bytes than asked for may arrive, so
  // *bytesRead, not byteCount, tells how much of the buffer is valid.
  return plain<IStream>(id, kLabel, [&](IStream* s) { return s->Read(buffer, byteCount, bytesRead); });
}

HRESULT KTStreamStat_Direct(ULONG id, STATSTG* statistics, ULONG flags) {
  LABEL(KTStreamStat);
  // Unless flags asks to leave the name out, the stream may return a name allocated with the COM
  // task allocator, which the caller then frees.
  return plain<IStream>(id, kLabel, [&](IStream* s) { return s->Stat(statistics, flags); });
}
