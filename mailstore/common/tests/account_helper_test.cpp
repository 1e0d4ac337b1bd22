// The account-helper object with a counted stand-in session, made through
// its in-process creation so it sits in the object-ID table as the
// library's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/COlkConcreteAccountHelper.hpp"
#include "common/KTDirect.hpp"
#include "common/KTObjectTable.hpp"
#include "pasta_temp.hpp"

namespace {

// Counts references without ever deleting itself, so it can live on the test's stack. The count
// starts at 1 for the test's own reference; anything above that is held by someone else.
struct Session final : IUnknown {
  ULONG count = 1;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++count; }
  ULONG Release() override { return --count; }  // owned by the test
};

// Each test works under its own temporary directory for data, registry and mutexes, and starts
// with the zombie mode variable unset. SetUp changes the environment before KTZombieInitialize,
// because the mode is read there; a test that wants another mode has to discard and initialize
// again.
class AccountHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("REGISTRY_DIR", (tmp_ / "registry").c_str(), 1);
    setenv("OS_MUTEX_DIR", (tmp_ / "mutex").c_str(), 1);
    unsetenv("KTMIZombieMode");
    KTZombieInitialize();
  }
  void TearDown() override { _KTZombieDiscardDebuggingInformation(); }
  // Creates the helper by ID, then turns the ID into a pointer through the object table. The
  // lookup adds no reference: the caller holds exactly one, so a single Release returns 0.
  IOlkAccountHelper* make(const WCHAR* name, ULONG sessionId, ULONG* id = nullptr) {
    ULONG got = 0;
    EXPECT_EQ(KTOlkGetConcreteAccountHelper_Direct(name, sessionId, &got), S_OK);
    EXPECT_NE(got, 0u);
    if (id) *id = got;
    return static_cast<IOlkAccountHelper*>(KTZombieWillAccessObject(got, "test"));
  }
  teste::PastaTemp tmp_;
};

// The length goes in as room in units and comes back as the units needed, terminator included,
// even when the buffer is too small: 7 in gives E_OUTOFMEMORY and 8 out. Without a name the call
// fails before touching the length, so 50 stays 50.
TEST_F(AccountHelper, GetIdentity) {
  struct Case {
    const char* what;
    bool name;
    bool lengthGiven;
    DWORD length;
    HRESULT result;
    DWORD lengthAfter;
  };
  // "Outlook" is 7 units, 8 with the terminator.
  const std::vector<Case> cases = {
      {"exact length", true, true, 8, S_OK, 8},
      {"more room", true, true, 50, S_OK, 8},
      {"one short", true, true, 7, E_OUTOFMEMORY, 8},
      {"no room", true, true, 0, E_OUTOFMEMORY, 8},
      {"null length", true, false, 0, E_INVALIDARG, 0},
      {"no name", false, true, 50, E_INVALIDARG, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IOlkAccountHelper* h = make(c.name ? u"Outlook" : nullptr, 0);
    ASSERT_NE(h, nullptr);
    WCHAR buffer[64];
    // The filler shows whether a failing call wrote to the start of the buffer.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    DWORD length = c.length;
    EXPECT_EQ(h->GetIdentity(buffer, c.lengthGiven ? &length : nullptr), c.result);
    if (c.lengthGiven) {
      EXPECT_EQ(length, c.lengthAfter);
    }
    if (c.result == S_OK)
      EXPECT_EQ(std::u16string(buffer, 8), std::u16string(u"Outlook\0", 8));
    else
      EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(h->Release(), 0u);
  }
}

TEST_F(AccountHelper, LendsItsSessionAndGivesItBackAtTheLastRelease) {
  Session session;
  ULONG sessionId = KTRegisterObject(&session, "KTCMAPILogonEx_Direct");
  IOlkAccountHelper* h = make(u"P", sessionId);
  ASSERT_NE(h, nullptr);
  // One reference is the test's, the second the helper's, taken at creation.
  EXPECT_EQ(session.count, 2u);
  IUnknown* lent = nullptr;
  EXPECT_EQ(h->GetMapiSession(&lent), S_OK);
  EXPECT_EQ(lent, &session);
  // The lent pointer carries a reference of its own, which the borrower must release: 3 here, 2
  // again after lent->Release().
  EXPECT_EQ(session.count, 3u);
  lent->Release();
  EXPECT_EQ(h->GetMapiSession(nullptr), E_INVALIDARG);
  EXPECT_EQ(h->PlaceHolder1(nullptr), E_NOTIMPL);
  EXPECT_EQ(h->HandsOffSession(), E_NOTIMPL);
  EXPECT_EQ(h->AddRef(), 2u);
  EXPECT_EQ(h->Release(), 1u);
  // Dropping a reference that isn't the last leaves the session held; only the Release that
  // returns 0 brings it down to 1.
  EXPECT_EQ(session.count, 2u);
  EXPECT_EQ(h->Release(), 0u);
  EXPECT_EQ(session.count, 1u);
}

TEST_F(AccountHelper, WithoutASessionGetMapiSessionIsNotImplemented) {
  // Creation succeeds in both cases, as make checks; the absent session shows only when it is
  // asked for.
  for (ULONG sessionId : {0u, 999u}) {  // none, and an ID never issued
    IOlkAccountHelper* h = make(u"P", sessionId);
    ASSERT_NE(h, nullptr);
    IUnknown* lent = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(h->GetMapiSession(&lent), E_NOTIMPL);
    h->Release();
  }
}

TEST_F(AccountHelper, QueryInterfaceGivesItselfForItsTwoInterfaces) {
  ULONG id = 0;
  IOlkAccountHelper* h = make(u"P", 0, &id);
  ASSERT_NE(h, nullptr);
  // Each successful query adds a reference that the loop gives back, which is why the final
  // Release returns 0.
  for (const IID& iid : {IID_IOlkAccountHelper, IID_IUnknown}) {
    void* out = nullptr;
    EXPECT_EQ(h->QueryInterface(iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(h));
    // Registering what came back names the same object: the same ID.
    EXPECT_EQ(KTRegisterObject(static_cast<IUnknown*>(out), "test"), id);
    static_cast<IUnknown*>(out)->Release();
  }
  // Starts non-null, so the null check below proves that a refused query clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  const IID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(h->QueryInterface(other, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(h->Release(), 0u);
}

TEST_F(AccountHelper, InZombieModeItAndItsSessionLiveUntilTheTableLetsGo) {
  _KTZombieDiscardDebuggingInformation();  // the mode is read again
  setenv("KTMIZombieMode", "standard", 1);
  KTZombieInitialize();
  Session session;
  ULONG sessionId = KTRegisterObject(&session, "KTCMAPILogonEx_Direct");
  ULONG id = 0;
  ASSERT_EQ(KTOlkGetConcreteAccountHelper_Direct(u"P", sessionId, &id), S_OK);
  // Taken as a baseline instead of a fixed number; the checks below only need to see it hold while
  // the table keeps the helper, then fall once the table lets go.
  ULONG sessionRefs = session.count;
  EXPECT_EQ(KTUnknownRelease_Direct(id), 1u);  // the table's reference remains
  EXPECT_EQ(session.count, sessionRefs);
  EXPECT_EQ(KTUnknownAddRef_Direct(id), 0u);  // the caller's are gone: refused, nothing called
  _KTZombieDiscardDebuggingInformation();
  EXPECT_LT(session.count, sessionRefs);
  // After the discard the ID no longer names an object, so releasing it gives 0.
  EXPECT_EQ(KTUnknownRelease_Direct(id), 0u);
}

}  // namespace
