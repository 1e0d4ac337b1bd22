// The exported MAPI and account functions, one scenario run directly and
// through the helper with the same results, and bad IDs refused.
#include "feltrix_host.hpp"
#include "mapi/mapi.hpp"

namespace {

using namespace feltrix_host;
using namespace std::chrono_literals;

// Calls exported functions that work on numeric IDs, through pointers looked up by name, and
// checks that both ways of loading answer alike. bind() opens the library and fills the pointers;
// load(1) then puts MAPI in this process and load(0) puts it in the helper. scenario() records
// results and out values in call order for comparison with one expected list, and the fake MAPI's
// journal shows which process did the work. The last case kills the helper and checks what the
// calls return and leave untouched.
struct Exports {
  HRESULT (*init)(MAPIINIT_0*) = nullptr;
  void (*uninit)() = nullptr;
  HRESULT (*accountHelper)(WCHAR*, ULONG, ULONG*) = nullptr;
  ULONG (*addRef)(ULONG) = nullptr;
  ULONG (*release)(ULONG) = nullptr;
  HRESULT (*queryAbstract)(ULONG, ULONG*) = nullptr;
};

class ExportedFunctions : public FeltrixHost {
 protected:
  // Has to come before a load or scenario(): until then the pointers in f_ and e_ are null.
  void bind() {
    open();
    find(e_.init, "KTCMAPIInitialize");
    find(e_.uninit, "KTCMAPIUninitialize");
    find(e_.accountHelper, "KTCOlkGetConcreteAccountHelper");
    find(e_.addRef, "KTUnknownAddRef");
    find(e_.release, "KTUnknownRelease");
    find(e_.queryAbstract, "KTOlkConcreteAccountHelperQueryAbstractInterface");
  }
  // The results and out values, in call order.
  std::vector<long long> scenario() {
    std::vector<long long> r;
    MAPIINIT_0 init{0, 0};
    r.push_back(e_.init(&init));
    WCHAR profile[] = u"Outlook";
    ULONG id = 0, same = 0;
    r.push_back(e_.accountHelper(profile, 0, &id));
    r.push_back(id);
    // Gives back the same ID and adds a reference to it, which is why the addRef after it returns
    // 3 and not 2.
    r.push_back(e_.queryAbstract(id, &same));
    r.push_back(same);
    r.push_back(e_.addRef(id));
    for (int i = 0; i < 4; ++i) r.push_back(e_.release(id));  // the last one finds the ID retired
    r.push_back(e_.addRef(id));
    // A refused call must not write its out value, so the 77 has to survive.
    ULONG untouched = 77;
    r.push_back(e_.queryAbstract(id, &untouched));
    r.push_back(untouched);
    r.push_back(e_.queryAbstract(999, &untouched));
    r.push_back(e_.addRef(0));
    r.push_back(e_.release(12345));
    e_.uninit();
    return r;
  }
  Exports e_;
};

// Matched by position with scenario(): the ID is 1, addRef gives 3, the four releases give 2, 1, 0
// and 0, and addRef on the retired ID gives 0. Adding a call there means adding its values here at
// the same place.
const std::vector<long long> kExpected = {
    S_OK, S_OK, 1, S_OK, 1, 3, 2, 1, 0, 0, 0, static_cast<long long>(E_INVALIDARG), 77,
    static_cast<long long>(E_INVALIDARG), 0, 0};

TEST_F(ExportedFunctions, DirectAndThroughTheHelperGiveTheSameResults) {
  bind();
  ASSERT_EQ(f_.load(1), 1);
  EXPECT_EQ(scenario(), kExpected);
  EXPECT_TRUE(journalHas(getpid(), "MAPIInitialize 0/0"));
  f_.unload();

  ASSERT_EQ(f_.load(0), 1);
  EXPECT_EQ(scenario(), kExpected);
  auto helpers = helperPids();
  // Fatal on a mismatch, because the lines below dereference the first element.
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_TRUE(journalHas(*helpers.begin(), "MAPIInitialize 0/0")) << teste::lerArquivo(tmp_ / "mapi");
  EXPECT_TRUE(journalHas(*helpers.begin(), "MAPIUninitialize"));
  f_.unload();
  // Refused IDs are ordinary results and leave no error line.
  EXPECT_EQ(log().find("|Error|"), std::string::npos) << log();
}

TEST_F(ExportedFunctions, AGoneHelperGivesThePresetResultsAndAnErrorLine) {
  bind();
  ASSERT_EQ(f_.load(0), 1);
  MAPIINIT_0 init{0, 0};
  ASSERT_EQ(e_.init(&init), S_OK);
  WCHAR profile[] = u"Outlook";
  ULONG id = 0;
  ASSERT_EQ(e_.accountHelper(profile, 0, &id), S_OK);
  for (int pid : helperPids()) kill(pid, SIGKILL);
  // Gives the kill time to take effect before the calls that must find the helper gone.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(e_.addRef(id), 0u);
  EXPECT_EQ(e_.release(id), 0u);
  ULONG out = 77;
  EXPECT_EQ(e_.queryAbstract(id, &out), E_FAIL);
  EXPECT_EQ(out, 77u);
  EXPECT_EQ(e_.init(&init), E_FAIL);
  // The two stream functions preset S_OK; every other method E_FAIL.
  HRESULT (*read)(ULONG, void*, ULONG, ULONG*) = nullptr;
  HRESULT (*stat)(ULONG, STATSTG*, ULONG) = nullptr;
  HRESULT (*save)(ULONG, ULONG) = nullptr;
  HRESULT (*rows)(ULONG, LONG, ULONG, SRowSet**) = nullptr;
  find(read, "KTStreamRead");
  find(stat, "KTStreamStat");
  find(save, "KTMAPIPropSaveChanges");
  find(rows, "KTMAPITableQueryRows");
  char buffer[4] = {};
  ULONG bytes = 77;
  // S_OK here does not mean that anything was read: the count keeps its 77.
  EXPECT_EQ(read(id, buffer, sizeof buffer, &bytes), S_OK);
  EXPECT_EQ(bytes, 77u);
  STATSTG s{};
  EXPECT_EQ(stat(id, &s, 0), S_OK);
  EXPECT_EQ(s.pwcsName, nullptr);
  EXPECT_EQ(save(id, 0), E_FAIL);
  // A marker that is compared and not dereferenced; it shows that the failed call left the pointer
  // alone.
  SRowSet* set = reinterpret_cast<SRowSet*>(0x1);
  EXPECT_EQ(rows(id, 10, 0, &set), E_FAIL);
  EXPECT_EQ(set, reinterpret_cast<SRowSet*>(0x1));
  // Returns nothing, so its failure can be seen only in the log lines checked next.
  e_.uninit();
  for (const char* name : {"KTUnknownAddRef", "KTUnknownRelease", "KTOlkConcreteAccountHelperQueryAbstractInterface",
                           "KTCMAPIInitialize", "KTCMAPIUninitialize", "KTStreamRead", "KTStreamStat",
                           "KTMAPIPropSaveChanges", "KTMAPITableQueryRows"})
    EXPECT_NE(log().find(std::string("|Error| Runtime reported exception within RPC Try/Except block in function ") +
                         name + ". Exception code: 0x"),
              std::string::npos)
        << name;
  f_.unload();
}

}  // namespace
