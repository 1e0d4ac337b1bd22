// The object-ID table and zombie mode, with counted stand-in objects. Each
// case runs in its own process, so the tables and KTMIZombieMode start
// afresh; the log goes into a temporary tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/KTObjectTable.hpp"
#include "pasta_temp.hpp"

namespace {

// Checks how objects are given IDs and how zombie mode watches those their callers have let go.
// Tests register Counted objects and read their count and gone flag to see which references the
// table holds: none normally, one per object in a zombie mode. That extra reference keeps a
// released object alive, so a later access can be reported instead of touching freed memory.
// _KTZombieDiscardDebuggingInformation gives the references back and resets IDs, capacity and
// flags, and only then can KTZombieInitialize start a new mode from the environment.
struct Counted final : IUnknown {
  ULONG count = 1;
  bool* gone = nullptr;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++count; }
  [[gnu::noinline]] ULONG Release() override {
    if (--count > 0) return count;
    // The flag belongs to the test and outlives the object, so the end can be seen after the
    // delete. An object on the stack or in a unique_ptr must never get this far.
    if (gone) *gone = true;
    delete this;
    return 0;
  }
};

class ObjectTable : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("REGISTRY_DIR", (tmp_ / "registry").c_str(), 1);
    setenv("OS_MUTEX_DIR", (tmp_ / "mutex").c_str(), 1);
    // A mode inherited from the calling shell would otherwise change what the tests see.
    unsetenv("KTMIZombieMode");
  }
  // Gives back references still held by the zombie table when a test ends. Several tests have made
  // this call themselves, so a second one must find nothing to do.
  void TearDown() override { _KTZombieDiscardDebuggingInformation(); }
  // The variable is read by KTZombieInitialize, so it must be set first.
  void mode(const char* v) {
    setenv("KTMIZombieMode", v, 1);
    KTZombieInitialize();
  }
  teste::PastaTemp tmp_;
};

// Steps on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(ObjectTable, IdsStartAtOneAndTheTableDoubles) {
  std::vector<std::unique_ptr<Counted>> objects;
  // All 1001 objects stay alive to the end. If one were freed, its address could be used again,
  // and a known address gets its old ID instead of a new one.
  for (int i = 0; i < 1001; ++i) objects.push_back(std::make_unique<Counted>());
  EXPECT_EQ(KTRegisterObject(objects[0].get(), "A_Direct"), 1u);
  EXPECT_EQ(KTObjectTableCapacity(), 1000u);
  for (int i = 1; i < 1000; ++i) ASSERT_EQ(KTRegisterObject(objects[i].get(), "A_Direct"), unsigned(i + 1));
  EXPECT_EQ(KTObjectTableCapacity(), 1000u);
  // ID 1000 still fits the first capacity; the next one makes it 2000. The look-up below shows
  // that the entry resolves in the grown table.
  EXPECT_EQ(KTRegisterObject(objects[1000].get(), "A_Direct"), 1001u);
  EXPECT_EQ(KTObjectTableCapacity(), 2000u);
  EXPECT_EQ(KTZombieWillAccessObject(1001, "B_Direct"), objects[1000].get());
  EXPECT_EQ(objects[0]->count, 1u);  // the table holds no reference
}

// The relative count starts at 2 and grows by one when the same pointer is registered again, while
// the object's real count stays at 2: the caller's reference and the table's.
TEST_F(ObjectTable, ARepeatKeepsItsIdAndCountsInStrictMode) {
  mode("strict");
  auto* o = new Counted;
  std::uint32_t id = KTRegisterObject(o, "KTMAPISessionOpenMsgStore_Direct");
  EXPECT_EQ(KTZombieRelativeCount(id), 2);
  EXPECT_EQ(KTRegisterObject(o, "KTMsgStoreOpenEntry_Direct"), id);
  EXPECT_EQ(KTZombieRelativeCount(id), 3);
  EXPECT_EQ(o->count, 2u);  // one reference is the zombie table's
  // Gives up the caller's reference; the object goes when TearDown discards the table's.
  o->Release();
}

TEST_F(ObjectTable, ModeComponentsInAnyCaseAndSeparators) {
  testing::internal::CaptureStderr();
  mode("StRiCt,detectLeaks");
  std::string err = testing::internal::GetCapturedStderr();
  // Naming a component is enough to switch the mode on; "standard" is not needed. The log uses the
  // fixed spelling of each name, whatever the case in the variable.
  EXPECT_EQ(KTZombieFlags(), KTZombieModeOn | KTZombieModeStrict | KTZombieModeDetectLeaks);
  EXPECT_EQ(count(err, "|Info| Enabling zombie mode.\n"), 1u) << err;
  EXPECT_EQ(count(err, "|Info| Enabling zombie mode component strict.\n"), 1u) << err;
  EXPECT_EQ(count(err, "|Info| Enabling zombie mode component detectLeaks.\n"), 1u) << err;
  EXPECT_EQ(count(err, "Enabling zombie mode component"), 2u) << err;
}

// Unknown words set nothing, so a value made of them alone leaves the mode off. 15 is all four
// flags together.
TEST_F(ObjectTable, ModeTable) {
  struct Row {
    const char* value;
    std::uint32_t flags;
  } rows[] = {{"", 0},
              {"nothing", 0},
              {"standard", KTZombieModeOn},
              {"HALTONZOMBIEACCESS", KTZombieModeOn | KTZombieModeHalt},
              {"standard strict haltOnZombieAccess detectleaks", 15}};
  for (auto& r : rows) {
    mode(r.value);
    EXPECT_EQ(KTZombieFlags(), r.flags) << r.value;
    // Clears the flags, so that a row does not start with those of the row before.
    _KTZombieDiscardDebuggingInformation();
  }
}

// The same access is made twice, before and after the caller lets go, and only the second may be
// reported. Both return the pointer, since the table's reference still holds the object.
TEST_F(ObjectTable, StandardModeReportsAZombieAndRunsOn) {
  mode("standard");
  bool gone = false;
  auto* o = new Counted;
  o->gone = &gone;
  std::uint32_t id = KTRegisterObject(o, "KTMAPISessionOpenMsgStore_Direct");
  testing::internal::CaptureStderr();
  EXPECT_EQ(KTZombieWillAccessObject(id, "KTMsgStoreOpenEntry_Direct"), o);  // alive: no report
  o->Release();                                                             // the caller's own
  ASSERT_TRUE(KTObjectTableReleaseCallerReference(id));
  EXPECT_FALSE(gone);
  EXPECT_EQ(KTZombieWillAccessObject(id, "KTMsgStoreOpenEntry_Direct"), o);
  std::string err = testing::internal::GetCapturedStderr();
  // The pointer is printed as 16 upper-case hex digits, and both function labels appear without
  // their "_Direct" ending.
  std::regex line(R"(\|Error\| \*\*\* \[KTMsgStoreOpenEntry\]: attempt to access deallocated object with pointer )"
                  R"(value 0x[0-9A-F]{16} and ID value 1; the object was created with KTMAPISessionOpenMsgStore\.)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_EQ(count(err, "attempt to access"), 1u);
  _KTZombieDiscardDebuggingInformation();
  EXPECT_TRUE(gone);
}

// Each object has two references, the caller's and the table's; the report leaves out the table's
// and says 1. The two positions in the log are compared to prove that ID 2 comes before ID 1.
TEST_F(ObjectTable, LeaksAreReportedOnceFromTheHighestIdDown) {
  mode("detectLeaks");
  auto* a = new Counted;
  auto* b = new Counted;
  KTRegisterObject(a, "KTMAPILogonEx_Direct");
  KTRegisterObject(b, "KTMAPISessionGetMsgStoresTable_Direct");
  testing::internal::CaptureStderr();
  _KTZombieDiscardDebuggingInformation();
  std::string err = testing::internal::GetCapturedStderr();
  auto second = err.find("ID value 2 has a real reference count of 1 after calling KTMAPIUninitialize; the object "
                         "was created with KTMAPISessionGetMsgStoresTable.");
  auto first = err.find("ID value 1 has a real reference count of 1 after calling KTMAPIUninitialize; the object was "
                        "created with KTMAPILogonEx.");
  ASSERT_NE(second, std::string::npos) << err;
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_LT(second, first);
  EXPECT_EQ(count(err, "|Warning| *** Leak detected (standard mode)"), 2u);
  EXPECT_EQ(a->count, 1u);  // the table's reference given back, the caller's left
  a->Release();
  b->Release();
}

// Registration makes the relative count 2 and the added caller reference makes it 3; without the
// table's own one, 2 is reported. AddRef brings the real count in line, so two releases at the end
// free the object.
TEST_F(ObjectTable, StrictLeakCountsAreRelative) {
  mode("strict detectleaks");
  auto* a = new Counted;
  std::uint32_t id = KTRegisterObject(a, "KTMAPILogonEx_Direct");
  ASSERT_TRUE(KTObjectTableAddCallerReference(id));
  a->AddRef();
  testing::internal::CaptureStderr();
  _KTZombieDiscardDebuggingInformation();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Leak detected (strict mode): object with pointer value 0x"), std::string::npos) << err;
  EXPECT_NE(err.find("has a relative reference count of 2 after calling"), std::string::npos) << err;
  a->Release();
  a->Release();
}

TEST_F(ObjectTable, AfterUninitialiseIdsRestartAndTheModeIsReadAgain) {
  mode("standard");
  // Objects on the stack: their own reference is never released, so the count cannot reach zero
  // and delete them.
  Counted a, b;
  EXPECT_EQ(KTRegisterObject(&a, "X_Direct"), 1u);
  EXPECT_EQ(KTRegisterObject(&b, "X_Direct"), 2u);
  _KTZombieDiscardDebuggingInformation();
  EXPECT_EQ(KTZombieFlags(), 0u);
  EXPECT_EQ(KTObjectTableCapacity(), 0u);
  unsetenv("KTMIZombieMode");
  KTZombieInitialize();
  EXPECT_EQ(KTZombieFlags(), 0u);
  EXPECT_EQ(KTRegisterObject(&b, "X_Direct"), 1u);
  // Shows both that the discard returned the first reference and that registering with the mode
  // off takes none.
  EXPECT_EQ(b.count, 1u);  // no zombie reference now
}

// Runs with zombie mode off, where an ID whose caller references are used up gives null. In
// standard mode the same ID would still give the pointer, along with a report.
TEST_F(ObjectTable, RefusedIdsTouchNothing) {
  Counted a;
  std::uint32_t id = KTRegisterObject(&a, "X_Direct");
  EXPECT_EQ(KTZombieWillAccessObject(0, "Y_Direct"), nullptr);
  EXPECT_EQ(KTZombieWillAccessObject(id + 1, "Y_Direct"), nullptr);  // never issued
  EXPECT_EQ(KTZombieWillAccessObject(5000, "Y_Direct"), nullptr);    // past the table
  EXPECT_FALSE(KTObjectTableAddCallerReference(0));
  EXPECT_FALSE(KTObjectTableReleaseCallerReference(77));
  // Two references, then both released: the ID is refused from then on.
  EXPECT_EQ(KTRegisterObject(&a, "X_Direct"), id);
  EXPECT_TRUE(KTObjectTableReleaseCallerReference(id));
  EXPECT_EQ(KTZombieWillAccessObject(id, "Y_Direct"), &a);
  EXPECT_TRUE(KTObjectTableReleaseCallerReference(id));
  EXPECT_EQ(KTZombieWillAccessObject(id, "Y_Direct"), nullptr);
  EXPECT_FALSE(KTObjectTableReleaseCallerReference(id));
  EXPECT_FALSE(KTObjectTableAddCallerReference(id));
  // A new object at the same address gets a new ID; the old one stays refused.
  std::uint32_t again = KTRegisterObject(&a, "X_Direct");
  EXPECT_NE(again, id);
  EXPECT_EQ(KTZombieWillAccessObject(again, "Y_Direct"), &a);
  EXPECT_EQ(KTZombieWillAccessObject(id, "Y_Direct"), nullptr);
  EXPECT_EQ(a.count, 1u);
  // A null object gets ID 0, the one the look-ups above refuse.
  EXPECT_EQ(KTRegisterObject(nullptr, "X_Direct"), 0u);
}

// Only the full "_Direct" ending is cut. A label of just that ending gives an empty text, whereas
// one without it, or null, gives no value at all.
TEST_F(ObjectTable, LabelStripping) {
  EXPECT_EQ(KTZombieStripLabel("KTMAPILogonEx_Direct"), "KTMAPILogonEx");
  EXPECT_EQ(KTZombieStripLabel("_Direct"), "");
  EXPECT_EQ(KTZombieStripLabel("Direct"), std::nullopt);
  EXPECT_EQ(KTZombieStripLabel("KTMAPILogonEx"), std::nullopt);
  EXPECT_EQ(KTZombieStripLabel(nullptr), std::nullopt);
}

using ObjectTableDeathTest = ObjectTable;

// The threadsafe style runs the block in a newly started child process, so neither the mode nor
// the object reaches this one. The pattern is matched against the child's stderr, so the report
// must be out before the abort. Release alone, without KTObjectTableReleaseCallerReference, is
// enough here to make the next access one to a deallocated object.
TEST_F(ObjectTableDeathTest, HaltOnZombieAccessAbortsAfterTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mode("haltOnZombieAccess");
        auto* o = new Counted;
        std::uint32_t id = KTRegisterObject(o, "KTMAPILogonEx_Direct");
        o->Release();
        KTZombieWillAccessObject(id, "KTMAPISessionLogoff_Direct");
      },
      "\\[KTMAPISessionLogoff\\]: attempt to access deallocated object");
}

}  // namespace
