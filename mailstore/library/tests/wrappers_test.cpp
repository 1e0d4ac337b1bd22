// The wrapper classes over Feltrix's exports (linked as a caller would),
// directly against the fake MAPI.
#include "feltrix_host.hpp"
#include "library/KTWrappers.hpp"

namespace {

using namespace feltrix_host;

// Casts a wrapper to the class a test expects and gives null when the object is of another class.
// The reference count is not touched, so the result shares the reference held by w and only one of
// the two pointers may be released.
template <class T>
T* as(KTUnknown* w) {
  return dynamic_cast<T*>(w);
}

// Each test starts with a logged-on session in session_. TearDown does not release it, so a test
// has to give back its references and uninitialise by itself, through finish() or with its own
// steps.
class Wrappers : public FeltrixHost {
 protected:
  void SetUp() override {
    FeltrixHost::SetUp();
    // The mode changes the counts that Release returns, so a value inherited from the caller's
    // environment has to go before KTMAPIInitialize runs.
    unsetenv("KTMIZombieMode");
    setString("Software\\Ostrel\\FakeMapi", "Fixture", FIXTURE);
    setString("Software\\Ostrel\\FakeMapi", "Dump", (tmp_ / "dump.json").string());
    registry::Key k = nullptr;
    // By COM convention the default value of InprocServer32 names the DLL of a class. Here it is
    // pointed at the fake before the library is loaded.
    ASSERT_EQ(registry::createKey(registry::classesRoot(),
                                  u"CLSID\\{ED475410-B0D6-11D2-8C3B-00104B2A6676}\\InprocServer32", &k),
              0);
    registry::WString v = w((tmp_ / "machine" / "Office" / "fakemapi.dll").string());
    // The null name selects the key's default value. The size is in bytes and counts the
    // terminator: a path of 20 characters takes 21 units, or 42 bytes at two bytes each.
    ASSERT_EQ(registry::setValue(k, nullptr, registry::kTypeString, v.c_str(),
                                 static_cast<std::uint32_t>((v.size() + 1) * sizeof(registry::WChar))),
              0);
    registry::closeKey(k);
    ASSERT_EQ(KTLoadMapiLibrary(1), 1);
    MAPIINIT_0 init{0, 0};
    ASSERT_EQ(KTMAPIInitialize(&init), S_OK);
    WCHAR profile[] = u"Outlook";
    ASSERT_EQ(KTMAPILogonEx(0, profile, nullptr, MAPI_UNICODE, &session_), S_OK);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    KTUnloadMapiLibrary();
    unsetenv("KTMIZombieMode");
    FeltrixHost::TearDown();
  }
  // Call this last, once every other wrapper and buffer is given back. The session must drop to
  // zero first, and the dump is read only after uninitialising; an object still alive or a buffer
  // not freed makes the script exit non-zero, and the dump is then printed.
  void finish() {
    EXPECT_EQ(session_->Release(), 0u);
    KTMAPIUninitialize();
    // The Python text sits in single quotes for the shell, so it uses only double quotes itself,
    // and its line breaks are real ones. The dump's path travels as argv[1].
    std::string cmd = "/usr/bin/python3 -c 'import json,sys\nd=json.load(open(sys.argv[1]))\n"
                      "assert d[\"alive\"]==[], d[\"alive\"]\nassert d[\"outstandingBuffers\"]==0\n' '" +
                      (tmp_ / "dump.json").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << teste::lerArquivo(tmp_ / "dump.json");
  }
  // Takes the first row of the stores table and returns the store with one reference, which the
  // caller must release. The checks are EXPECT because ASSERT needs a function returning void.
  KTMsgStore* defaultStore() {
    KTMAPITable* stores = nullptr;
    EXPECT_EQ(session_->GetMsgStoresTable(0, &stores), S_OK);
    SRowSet* rows = nullptr;
    EXPECT_EQ(stores->QueryRows(1, 0, &rows), S_OK);
    // This refers to memory inside rows, so the rows may be freed only after OpenMsgStore has used
    // the id.
    const SBinary& eid = rows->aRow[0].lpProps[0].Value.bin;
    KTMsgStore* store = nullptr;
    EXPECT_EQ(session_->OpenMsgStore(0, eid.cb, reinterpret_cast<ENTRYID*>(eid.lpb), nullptr, 0, &store), S_OK);
    KTFreeProws(rows);
    EXPECT_EQ(stores->Release(), 0u);
    return store;
  }
  KTMAPISession* session_ = nullptr;
};

TEST_F(Wrappers, ReleaseGivesTheObjectsCountAndEntriesGetTheirClass) {
  KTMsgStore* store = defaultStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->AddRef(), 2u);
  EXPECT_EQ(store->Release(), 1u);

  // OpenEntry: the class by the object type.
  KTUnknown* root = nullptr;
  ULONG type = 0;
  // An empty entry id asks the store for its root folder.
  ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, &root), S_OK);
  EXPECT_EQ(type, MAPI_FOLDER);
  KTMAPIFolder* folder = as<KTMAPIFolder>(root);
  ASSERT_NE(folder, nullptr);
  KTMAPITable* hierarchy = nullptr;
  ASSERT_EQ(folder->GetHierarchyTable(0, &hierarchy), S_OK);
  ULONG count = 0;
  EXPECT_EQ(hierarchy->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(hierarchy->Release(), 0u);

  ULONG cb = 0;
  ENTRYID* inboxEid = nullptr;
  WCHAR cls[] = u"IPM.Note";
  ASSERT_EQ(store->GetReceiveFolder(cls, 0, &cb, &inboxEid, nullptr), S_OK);
  KTUnknown* inbox = nullptr;
  // No type is asked for here, yet the wrapper must still come out as a folder.
  ASSERT_EQ(session_->OpenEntry(cb, inboxEid, nullptr, 0, nullptr, &inbox), S_OK);
  KTMAPIFreeBuffer(inboxEid);
  ASSERT_NE(as<KTMAPIFolder>(inbox), nullptr);
  KTMAPITable* contents = nullptr;
  ASSERT_EQ(as<KTMAPIFolder>(inbox)->GetContentsTable(0, &contents), S_OK);
  SRowSet* rows = nullptr;
  ASSERT_EQ(contents->QueryRows(1, 0, &rows), S_OK);
  const SBinary& m1 = rows->aRow[0].lpProps[0].Value.bin;
  KTUnknown* message = nullptr;
  ASSERT_EQ(as<KTMAPIFolder>(inbox)->OpenEntry(m1.cb, reinterpret_cast<ENTRYID*>(m1.lpb), nullptr, 0, &type, &message),
            S_OK);
  KTFreeProws(rows);
  EXPECT_EQ(contents->Release(), 0u);
  // The variable still held MAPI_FOLDER from opening the root, so this also shows that the call
  // wrote it.
  EXPECT_EQ(type, MAPI_MESSAGE);
  KTMessage* m = as<KTMessage>(message);
  ASSERT_NE(m, nullptr);

  // OpenProperty: a stream, an embedded message, and an interface without
  // a wrapper (the opened object is given back at once).
  KTAttach* attach = nullptr;
  ASSERT_EQ(m->OpenAttach(0, nullptr, 0, &attach), S_OK);
  KTUnknown* stream = nullptr;
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &stream), S_OK);
  ASSERT_NE(as<KTStream>(stream), nullptr);
  char buf[16] = {};
  ULONG read = 0;
  EXPECT_EQ(as<KTStream>(stream)->Read(buf, sizeof buf, &read), S_OK);
  // The text is cut by the count read, 11 bytes of the 16, and not by a terminator.
  EXPECT_EQ(std::string(buf, read), "hello world");
  EXPECT_EQ(stream->Release(), 0u);
  KTUnknown* embedded = nullptr;
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE, &embedded), S_OK);
  ASSERT_NE(as<KTMessage>(embedded), nullptr);
  EXPECT_EQ(embedded->Release(), 0u);
  // A marker that is neither null nor a real object: the call succeeds but must leave the pointer
  // alone, and even a null written there would be noticed. It must never be dereferenced or
  // released.
  KTUnknown* untouched = reinterpret_cast<KTUnknown*>(0x1);
  EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IMAPITable, 0, 0, &untouched), S_OK);
  EXPECT_EQ(untouched, reinterpret_cast<KTUnknown*>(0x1));
  EXPECT_EQ(attach->Release(), 0u);
  EXPECT_EQ(m->Release(), 0u);
  EXPECT_EQ(inbox->Release(), 0u);
  EXPECT_EQ(root->Release(), 0u);
  EXPECT_EQ(store->Release(), 0u);

  // The address book: a container, a user, a list, and a type nobody knows.
  KTAddrBook* book = nullptr;
  ASSERT_EQ(session_->OpenAddressBook(0, nullptr, 0, &book), S_OK);
  ENTRYID* pab = nullptr;
  ASSERT_EQ(book->GetPAB(&cb, &pab), S_OK);
  KTUnknown* container = nullptr;
  ASSERT_EQ(book->OpenEntry(cb, pab, nullptr, 0, &type, &container), S_OK);
  KTMAPIFreeBuffer(pab);
  EXPECT_EQ(type, MAPI_ABCONT);
  ASSERT_NE(as<KTMAPIContainer>(container), nullptr);
  EXPECT_EQ(as<KTMAPIFolder>(container), nullptr);
  KTMAPITable* people = nullptr;
  ASSERT_EQ(as<KTMAPIContainer>(container)->GetContentsTable(0, &people), S_OK);
  ASSERT_EQ(people->QueryRows(10, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 4u);
  // The classes expected for one row: prop and container say whether the casts to KTMAPIProp and
  // KTMAPIContainer succeed, plain whether the object is exactly a KTUnknown.
  struct Case {
    ULONG type;
    bool prop, container, plain;
  };
  // Matched to the rows by index, so the order must follow the table. The distribution list in row
  // 2 passes both casts; type 99 in row 3 still opens, but only as the bare base class.
  const Case cases[] = {{MAPI_MAILUSER, true, false, false},
                        {MAPI_MAILUSER, true, false, false},
                        {MAPI_DISTLIST, true, true, false},
                        {99, false, false, true}};
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SBinary& e = rows->aRow[i].lpProps[0].Value.bin;
    KTUnknown* entry = nullptr;
    ASSERT_EQ(book->OpenEntry(e.cb, reinterpret_cast<ENTRYID*>(e.lpb), nullptr, 0, &type, &entry), S_OK);
    EXPECT_EQ(type, cases[i].type) << i;
    EXPECT_EQ(as<KTMAPIProp>(entry) != nullptr, cases[i].prop) << i;
    EXPECT_EQ(as<KTMAPIContainer>(entry) != nullptr, cases[i].container) << i;
    // A cast to the base would succeed for every wrapper, so the exact dynamic type is compared.
    EXPECT_EQ(typeid(*entry) == typeid(KTUnknown), cases[i].plain) << i;
    EXPECT_EQ(entry->Release(), 0u);
  }
  KTFreeProws(rows);
  EXPECT_EQ(people->Release(), 0u);
  EXPECT_EQ(container->Release(), 0u);
  EXPECT_EQ(book->Release(), 0u);

  // Profiles and accounts.
  KTProfAdmin* admin = nullptr;
  ASSERT_EQ(KTMAPIAdminProfiles(0, &admin), S_OK);
  KTMAPITable* profiles = nullptr;
  ASSERT_EQ(admin->GetProfileTable(0, &profiles), S_OK);
  EXPECT_EQ(profiles->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(profiles->Release(), 0u);
  EXPECT_EQ(admin->Release(), 0u);
  WCHAR profile[] = u"Outlook";
  KTOlkConcreteAccountHelper* helper = nullptr;
  ASSERT_EQ(KTOlkGetConcreteAccountHelper(profile, session_, &helper), S_OK);
  KTOlkAccountHelper* abstract = nullptr;
  ASSERT_EQ(helper->QueryAbstractInterface(&abstract), S_OK);
  KTOlkAccountManager* manager = nullptr;
  ASSERT_EQ(KTOlkGetAccountManager(&manager), S_OK);
  // The manager is initialised with the helper's abstract interface before it is asked for
  // accounts.
  ASSERT_EQ(manager->Init(abstract, 0), S_OK);
  KTOlkEnum* accounts = nullptr;
  ASSERT_EQ(manager->EnumerateAccounts(nullptr, nullptr, 0, &accounts), S_OK);
  KTOlkAccount* account = nullptr;
  ASSERT_EQ(accounts->GetNext(&account), S_OK);
  ACCT_VARIANT name{};
  ASSERT_EQ(account->GetPropW(PROP_ACCT_NAME, &name), S_OK);
  EXPECT_EQ(std::u16string(name.Val.pwsz), u"Work mail");
  // The string goes back through the account that supplied it, so this comes before the account's
  // release.
  EXPECT_EQ(account->FreeMemory(reinterpret_cast<BYTE*>(name.Val.pwsz)), S_OK);
  KTOlkAccount* odd = reinterpret_cast<KTOlkAccount*>(0x1);
  // The second entry fails and must leave the caller's pointer as it was.
  EXPECT_EQ(accounts->GetNext(&odd), E_UNEXPECTED);
  EXPECT_EQ(odd, reinterpret_cast<KTOlkAccount*>(0x1));
  EXPECT_EQ(account->Release(), 0u);
  EXPECT_EQ(accounts->Release(), 0u);
  EXPECT_EQ(manager->Release(), 0u);
  EXPECT_EQ(abstract->Release(), 1u);  // the same object as the helper
  EXPECT_EQ(helper->Release(), 0u);
  finish();
}

TEST_F(Wrappers, InZombieModeAReleasedWrapperLivesUntilUninitialise) {
  // The mode is read at initialise: start again with it on.
  EXPECT_EQ(session_->Release(), 0u);
  KTMAPIUninitialize();
  setenv("KTMIZombieMode", "standard", 1);
  MAPIINIT_0 init{0, 0};
  ASSERT_EQ(KTMAPIInitialize(&init), S_OK);
  WCHAR profile[] = u"Outlook";
  session_ = nullptr;
  ASSERT_EQ(KTMAPILogonEx(0, profile, nullptr, MAPI_UNICODE, &session_), S_OK);
  KTMAPITable* stores = nullptr;
  ASSERT_EQ(session_->GetMsgStoresTable(0, &stores), S_OK);
  // The zombie table keeps one reference of its own.
  EXPECT_EQ(stores->Release(), 1u);
  ULONG count = 0;
  // The report goes to the debugger output too (the log file is set up once
  // per process).
  ::testing::internal::CaptureStderr();
  // Deliberately uses the table after its release. In this mode the call must still answer, and
  // also report the access.
  EXPECT_EQ(stores->GetRowCount(0, &count), S_OK);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count, 2u);
  EXPECT_NE(err.find("|Error| *** [KTMAPITableGetRowCount]: attempt to access deallocated object"), std::string::npos)
      << err;
  // The remaining reference belongs to the zombie, so finish(), which expects zero, cannot be used
  // here. Uninitialising has to drop it, which the empty list of living objects in the dump
  // confirms.
  EXPECT_EQ(session_->Release(), 1u);
  KTMAPIUninitialize();
  std::string cmd = "/usr/bin/python3 -c 'import json,sys\nd=json.load(open(sys.argv[1]))\n"
                    "assert d[\"alive\"]==[], d[\"alive\"]\n' '" + (tmp_ / "dump.json").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << teste::lerArquivo(tmp_ / "dump.json");
}

}  // namespace
