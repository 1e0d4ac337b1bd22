// The wrapper classes over the plain exported functions.
#include "library/KTWrappers.hpp"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "KTLibraryState.hpp"
#include "common/KTObjectTable.hpp"

namespace {

// Wrappers kept alive until uninitialise while zombie mode is on.
std::vector<KTUnknown*> g_wrappers;

bool zombieMode() { return KTZombieFlags() & KTZombieModeOn; }

}  // namespace

struct KTWrap {
  template <class T>
  static T* make(ULONG id) {
    return new T(id);
  }
  static void keep(KTUnknown* w) {
    w->InternalAddRef();
    if (g_wrappers.empty()) g_wrappers.assign(1000, nullptr);
    for (auto& slot : g_wrappers)
      if (!slot) {
        slot = w;
        return;
      }
    std::size_t at = g_wrappers.size();
    g_wrappers.resize(at * 2, nullptr);
    g_wrappers[at] = w;
  }
  static void drop(KTUnknown* w) { w->InternalRelease(); }

  // An object result: a new wrapper when an ID came back, else the caller's
  // pointer as it was.
  template <class T, class F>
  static HRESULT result(T** out, F&& call) {
    ULONG id = 0;
    HRESULT hr = call(&id);
    if (id && out) *out = make<T>(id);
    else if (id) KTUnknownRelease(id);  // nobody could ever release it
    return hr;
  }

  static KTUnknown* byType(ULONG type, ULONG id) {
    switch (type) {
      case MAPI_STORE: return make<KTMsgStore>(id);
      case MAPI_ADDRBOOK: return make<KTAddrBook>(id);
      case MAPI_FOLDER: return make<KTMAPIFolder>(id);
      case MAPI_ABCONT: case MAPI_DISTLIST: return make<KTMAPIContainer>(id);
      case MAPI_MESSAGE: return make<KTMessage>(id);
      case MAPI_MAILUSER: case MAPI_PROFSECT: case MAPI_STATUS: case MAPI_FORMINFO: return make<KTMAPIProp>(id);
      case MAPI_ATTACH: return make<KTAttach>(id);
      case MAPI_SESSION: return make<KTMAPISession>(id);
      default: return make<KTUnknown>(id);
    }
  }

  template <class F>
  static HRESULT openEntry(ULONG* objectType, KTUnknown** object, F&& call) {
    ULONG type = 0, id = 0;
    HRESULT hr = call(&type, &id);
    if (objectType) *objectType = type;
    if (id && object) *object = byType(type, id);
    else if (id) KTUnknownRelease(id);
    return hr;
  }

  static HRESULT concreteHelper(WCHAR* name, KTMAPISession* session, KTOlkConcreteAccountHelper** helper) {
    return KTOlkConcreteAccountHelper::GetConcreteAccountHelper(name, session, helper);
  }
};

// ---- KTUnknown ----

KTUnknown::KTUnknown(ULONG objectId) : m_objectID(objectId), m_refCount(1) {
  if (zombieMode()) KTWrap::keep(this);
}
KTUnknown::KTUnknown(const KTUnknown& other) : m_objectID(other.m_objectID), m_refCount(other.m_refCount) {}
KTUnknown& KTUnknown::operator=(const KTUnknown& other) {
  m_objectID = other.m_objectID;
  m_refCount = other.m_refCount;
  return *this;
}
KTUnknown::~KTUnknown() = default;

void KTUnknown::InternalAddRef() { __atomic_add_fetch(&m_refCount, 1, __ATOMIC_SEQ_CST); }
void KTUnknown::InternalRelease() {
  if (__atomic_sub_fetch(&m_refCount, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

ULONG KTUnknown::AddRef() {
  InternalAddRef();
  return KTUnknownAddRef(m_objectID);
}

ULONG KTUnknown::Release() {
  ULONG count = KTUnknownRelease(m_objectID);
  InternalRelease();
  return count;
}

KTMAPISession::~KTMAPISession() = default;
KTMAPIProp::~KTMAPIProp() = default;
KTMsgStore::~KTMsgStore() = default;
KTAddrBook::~KTAddrBook() = default;
KTMAPIContainer::~KTMAPIContainer() = default;
KTMAPIFolder::~KTMAPIFolder() = default;
KTMessage::~KTMessage() = default;
KTAttach::~KTAttach() = default;
KTMAPITable::~KTMAPITable() = default;
KTProfAdmin::~KTProfAdmin() = default;
KTMAPIProgress::~KTMAPIProgress() = default;
KTOlkAccountHelper::~KTOlkAccountHelper() = default;
KTOlkConcreteAccountHelper::~KTOlkConcreteAccountHelper() = default;
KTOlkAccountManager::~KTOlkAccountManager() = default;
KTOlkEnum::~KTOlkEnum() = default;
KTOlkAccount::~KTOlkAccount() = default;
KTStream::~KTStream() = default;

// ---- session ----

HRESULT KTMAPISession::GetMsgStoresTable(ULONG flags, KTMAPITable** table) {
  return KTWrap::result(table, [&](ULONG* id) { return KTMAPISessionGetMsgStoresTable(m_objectID, flags, id); });
}
HRESULT KTMAPISession::OpenMsgStore(ULONG_PTR uiParam, ULONG cbEntryID, ENTRYID* entryID, const IID* iface,
                                    ULONG flags, KTMsgStore** store) {
  return KTWrap::result(store, [&](ULONG* id) {
    return KTMAPISessionOpenMsgStore(m_objectID, uiParam, cbEntryID, entryID, iface, flags, id);
  });
}
HRESULT KTMAPISession::OpenAddressBook(ULONG_PTR uiParam, const IID* iface, ULONG flags, KTAddrBook** book) {
  return KTWrap::result(book,
                        [&](ULONG* id) { return KTMAPISessionOpenAddressBook(m_objectID, uiParam, iface, flags, id); });
}
HRESULT KTMAPISession::OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType,
                                 KTUnknown** object) {
  return KTWrap::openEntry(objectType, object, [&](ULONG* type, ULONG* id) {
    return KTMAPISessionOpenEntry(m_objectID, cbEntryID, entryID, iface, flags, type, id);
  });
}
HRESULT KTMAPISession::Logoff(ULONG_PTR uiParam, ULONG flags, ULONG reserved) {
  return KTMAPISessionLogoff(m_objectID, uiParam, flags, reserved);
}

// ---- properties ----

HRESULT KTMAPIProp::SaveChanges(ULONG flags) { return KTMAPIPropSaveChanges(m_objectID, flags); }
HRESULT KTMAPIProp::GetProps(SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values) {
  return KTMAPIPropGetProps(m_objectID, tags, flags, count, values);
}
HRESULT KTMAPIProp::OpenProperty(ULONG tag, const IID* iface, ULONG options, ULONG flags, KTUnknown** object) {
  ULONG id = 0;
  HRESULT hr = KTMAPIPropOpenProperty(m_objectID, tag, iface, options, flags, &id);
  if (!id) return hr;
  if (iface && (*iface == IID_IStream || *iface == IID_IStorage_Stream)) {
    if (object) *object = KTWrap::make<KTStream>(id);
    else KTUnknownRelease(id);
  } else if (iface && *iface == IID_IMessage) {
    if (object) *object = KTWrap::make<KTMessage>(id);
    else KTUnknownRelease(id);
  } else {
    // No wrapper fits: the caller could never release the opened object.
    KTUnknownRelease(id);
  }
  return hr;
}
HRESULT KTMAPIProp::SetProps(ULONG count, SPropValue* values) { return KTMAPIPropSetProps(m_objectID, count, values); }
HRESULT KTMAPIProp::DeleteProps(SPropTagArray* tags) { return KTMAPIPropDeleteProps(m_objectID, tags); }
HRESULT KTMAPIProp::GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags) {
  return KTMAPIPropGetIDsFromNames(m_objectID, count, names, flags, tags);
}

HRESULT KTMsgStore::CompareEntryIDs(ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2, ULONG flags,
                                    ULONG* result) {
  return KTMsgStoreCompareEntryIDs(m_objectID, cb1, entryID1, cb2, entryID2, flags, result);
}
HRESULT KTMsgStore::OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType,
                              KTUnknown** object) {
  return KTWrap::openEntry(objectType, object, [&](ULONG* type, ULONG* id) {
    return KTMsgStoreOpenEntry(m_objectID, cbEntryID, entryID, iface, flags, type, id);
  });
}
HRESULT KTMsgStore::GetReceiveFolder(WCHAR* messageClass, ULONG flags, ULONG* cbEntryID, ENTRYID** entryID,
                                     WCHAR** explicitClass) {
  return KTMsgStoreGetReceiveFolder(m_objectID, messageClass, flags, cbEntryID, entryID, explicitClass);
}

HRESULT KTAddrBook::OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags, ULONG* objectType,
                              KTUnknown** object) {
  return KTWrap::openEntry(objectType, object, [&](ULONG* type, ULONG* id) {
    return KTAddrBookOpenEntry(m_objectID, cbEntryID, entryID, iface, flags, type, id);
  });
}
HRESULT KTAddrBook::CompareEntryIDs(ULONG cb1, ENTRYID* entryID1, ULONG cb2, ENTRYID* entryID2, ULONG flags,
                                    ULONG* result) {
  return KTAddrBookCompareEntryIDs(m_objectID, cb1, entryID1, cb2, entryID2, flags, result);
}
HRESULT KTAddrBook::CreateOneOff(WCHAR* name, WCHAR* addressType, WCHAR* address, ULONG flags, ULONG* cbEntryID,
                                 ENTRYID** entryID) {
  return KTAddrBookCreateOneOff(m_objectID, name, addressType, address, flags, cbEntryID, entryID);
}
HRESULT KTAddrBook::GetPAB(ULONG* cbEntryID, ENTRYID** entryID) { return KTAddrBookGetPAB(m_objectID, cbEntryID, entryID); }

HRESULT KTMAPIContainer::GetContentsTable(ULONG flags, KTMAPITable** table) {
  return KTWrap::result(table, [&](ULONG* id) { return KTMAPIContainerGetContentsTable(m_objectID, flags, id); });
}
HRESULT KTMAPIContainer::GetHierarchyTable(ULONG flags, KTMAPITable** table) {
  return KTWrap::result(table, [&](ULONG* id) { return KTMAPIContainerGetHierarchyTable(m_objectID, flags, id); });
}
HRESULT KTMAPIContainer::OpenEntry(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, ULONG flags,
                                   ULONG* objectType, KTUnknown** object) {
  return KTWrap::openEntry(objectType, object, [&](ULONG* type, ULONG* id) {
    return KTMAPIContainerOpenEntry(m_objectID, cbEntryID, entryID, iface, flags, type, id);
  });
}

HRESULT KTMAPIFolder::CreateMessage(const IID* iface, ULONG flags, KTMessage** message) {
  return KTWrap::result(message, [&](ULONG* id) { return KTMAPIFolderCreateMessage(m_objectID, iface, flags, id); });
}
HRESULT KTMAPIFolder::CopyMessages(SBinaryArray* messages, const IID* iface, KTMAPIFolder* destination,
                                   ULONG_PTR uiParam, KTMAPIProgress* progress, ULONG flags) {
  return KTMAPIFolderCopyMessages(m_objectID, messages, iface, IDOf(destination), uiParam, IDOf(progress), flags);
}
HRESULT KTMAPIFolder::DeleteMessages(SBinaryArray* messages, ULONG_PTR uiParam, KTMAPIProgress* progress,
                                     ULONG flags) {
  return KTMAPIFolderDeleteMessages(m_objectID, messages, uiParam, IDOf(progress), flags);
}
HRESULT KTMAPIFolder::CreateFolder(ULONG folderType, WCHAR* name, WCHAR* comment, const IID* iface, ULONG flags,
                                   KTMAPIFolder** folder) {
  return KTWrap::result(folder, [&](ULONG* id) {
    return KTMAPIFolderCreateFolder(m_objectID, folderType, name, comment, iface, flags, id);
  });
}
HRESULT KTMAPIFolder::CopyFolder(ULONG cbEntryID, ENTRYID* entryID, const IID* iface, KTMAPIFolder* destination,
                                 WCHAR* newName, ULONG_PTR uiParam, KTMAPIProgress* progress, ULONG flags) {
  return KTMAPIFolderCopyFolder(m_objectID, cbEntryID, entryID, iface, IDOf(destination), newName, uiParam,
                                IDOf(progress), flags);
}
HRESULT KTMAPIFolder::DeleteFolder(ULONG cbEntryID, ENTRYID* entryID, ULONG_PTR uiParam, KTMAPIProgress* progress,
                                   ULONG flags) {
  return KTMAPIFolderDeleteFolder(m_objectID, cbEntryID, entryID, uiParam, IDOf(progress), flags);
}

HRESULT KTMessage::GetAttachmentTable(ULONG flags, KTMAPITable** table) {
  return KTWrap::result(table, [&](ULONG* id) { return KTMessageGetAttachmentTable(m_objectID, flags, id); });
}
HRESULT KTMessage::OpenAttach(ULONG number, const IID* iface, ULONG flags, KTAttach** attach) {
  return KTWrap::result(attach, [&](ULONG* id) { return KTMessageOpenAttach(m_objectID, number, iface, flags, id); });
}
HRESULT KTMessage::CreateAttach(const IID* iface, ULONG flags, ULONG* number, KTAttach** attach) {
  return KTWrap::result(attach, [&](ULONG* id) { return KTMessageCreateAttach(m_objectID, iface, flags, number, id); });
}
HRESULT KTMessage::DeleteAttach(ULONG number, ULONG_PTR uiParam, KTMAPIProgress* progress, ULONG flags) {
  return KTMessageDeleteAttach(m_objectID, number, uiParam, IDOf(progress), flags);
}
HRESULT KTMessage::GetRecipientTable(ULONG flags, KTMAPITable** table) {
  return KTWrap::result(table, [&](ULONG* id) { return KTMessageGetRecipientTable(m_objectID, flags, id); });
}

// ---- tables and profiles ----

HRESULT KTMAPITable::SetColumns(SPropTagArray* columns, ULONG flags) {
  return KTMAPITableSetColumns(m_objectID, columns, flags);
}
HRESULT KTMAPITable::QueryColumns(ULONG flags, SPropTagArray** columns) {
  return KTMAPITableQueryColumns(m_objectID, flags, columns);
}
HRESULT KTMAPITable::GetRowCount(ULONG flags, ULONG* count) { return KTMAPITableGetRowCount(m_objectID, flags, count); }
HRESULT KTMAPITable::QueryRows(LONG rowCount, ULONG flags, SRowSet** rows) {
  return KTMAPITableQueryRows(m_objectID, rowCount, flags, rows);
}

HRESULT KTProfAdmin::GetProfileTable(ULONG flags, KTMAPITable** table) {
  return KTWrap::result(table, [&](ULONG* id) { return KTProfAdminGetProfileTable(m_objectID, flags, id); });
}

// ---- accounts ----

HRESULT KTOlkConcreteAccountHelper::QueryAbstractInterface(KTOlkAccountHelper** helper) {
  return KTWrap::result(helper,
                        [&](ULONG* id) { return KTOlkConcreteAccountHelperQueryAbstractInterface(m_objectID, id); });
}

HRESULT KTOlkConcreteAccountHelper::GetConcreteAccountHelper(WCHAR* profileName, KTMAPISession* session,
                                                             KTOlkConcreteAccountHelper** helper) {
  return KTWrap::result(helper,
                        [&](ULONG* id) { return KTCOlkGetConcreteAccountHelper(profileName, IDOf(session), id); });
}

HRESULT KTOlkAccountManager::Init(KTOlkAccountHelper* helper, ULONG flags) {
  return KTOlkAccountManagerInit(m_objectID, IDOf(helper), flags);
}
HRESULT KTOlkAccountManager::FindAccount(ULONG property, ACCT_VARIANT* value, KTOlkAccount** account) {
  return KTWrap::result(account,
                        [&](ULONG* id) { return KTOlkAccountManagerFindAccount(m_objectID, property, value, id); });
}
HRESULT KTOlkAccountManager::DeleteAccount(ULONG number) { return KTOlkAccountManagerDeleteAccount(m_objectID, number); }
HRESULT KTOlkAccountManager::EnumerateAccounts(const CLSID* category, const CLSID* type, ULONG flags,
                                               KTOlkEnum** accounts) {
  return KTWrap::result(accounts, [&](ULONG* id) {
    return KTOlkAccountManagerEnumerateAccounts(m_objectID, category, type, flags, id);
  });
}

HRESULT KTOlkEnum::GetCount(ULONG* count) { return KTOlkEnumGetCount(m_objectID, count); }
HRESULT KTOlkEnum::Reset() { return KTOlkEnumReset(m_objectID); }
HRESULT KTOlkEnum::GetNext(KTOlkAccount** account) {
  return KTWrap::result(account, [&](ULONG* id) { return KTOlkEnumGetNext(m_objectID, id); });
}

HRESULT KTOlkAccount::GetPropW(ULONG property, ACCT_VARIANT* value) {
  return KTOlkAccountGetProp(m_objectID, property, value);
}
HRESULT KTOlkAccount::SetPropW(ULONG property, ACCT_VARIANT* value) {
  return KTOlkAccountSetProp(m_objectID, property, value);
}
HRESULT KTOlkAccount::FreeMemory(BYTE* block) { return KTOlkAccountFreeMemory(m_objectID, block); }
HRESULT KTOlkAccount::SaveChanges(ULONG flags) { return KTOlkAccountSaveChanges(m_objectID, flags); }

HRESULT KTStream::Read(void* buffer, ULONG byteCount, ULONG* bytesRead) {
  return KTStreamRead(m_objectID, buffer, byteCount, bytesRead);
}
HRESULT KTStream::Stat(STATSTG* statistics, ULONG flags) { return KTStreamStat(m_objectID, statistics, flags); }

// ---- entry points ----

extern "C" HRESULT KTMAPIInitialize(MAPIINIT_0* init) {
  KTZombieInitialize();
  return KTCMAPIInitialize(init);
}

extern "C" void KTMAPIUninitialize() {
  std::vector<KTUnknown*> kept;
  kept.swap(g_wrappers);
  for (std::size_t i = kept.size(); i > 0; --i)
    if (kept[i - 1]) KTWrap::drop(kept[i - 1]);
  KTZombieClearFlags();
  KTCMAPIUninitialize();
}

HRESULT KTMAPILogonEx(ULONG_PTR uiParam, WCHAR* profileName, WCHAR* password, ULONG flags, KTMAPISession** session) {
  return KTWrap::result(session,
                        [&](ULONG* id) { return KTCMAPILogonEx(uiParam, profileName, password, flags, id); });
}

HRESULT KTMAPIAdminProfiles(ULONG flags, KTProfAdmin** admin) {
  return KTWrap::result(admin, [&](ULONG* id) { return KTCMAPIAdminProfiles(flags, id); });
}

HRESULT KTOlkGetConcreteAccountHelper(WCHAR* profileName, KTMAPISession* session, KTOlkConcreteAccountHelper** helper) {
  return KTWrap::concreteHelper(profileName, session, helper);
}

HRESULT KTOlkGetAccountManager(KTOlkAccountManager** manager) {
  return KTWrap::result(manager, [&](ULONG* id) { return KTCOlkGetAccountManager(id); });
}
