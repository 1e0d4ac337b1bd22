// The in-process MAPI loader against the fake MAPI, placed as the real one
// is: the stubs in the system folder below a temporary machine root, the
// component paths in a temporary registry store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/KTMapiLoader.hpp"
#include "pasta_temp.hpp"
#include "registry/registry.hpp"

namespace fs = std::filesystem;

namespace {

// Plants fake MAPI libraries and registry values in a temporary tree, runs the loader on them, and
// checks which path it picks, how it changes PATH and what the function slots answer. A test sets
// up stub files, the Outlook keys and the stubs' answers, then calls KTFindMapiLibraryPath or
// KTLoadMapiLibrary_Direct. The journal the fakes write shows what was asked, loaded or called,
// and in which order. PATH and the loader's table are shared by the whole process, so
// KTRestoreMapiPath has to run between cases.
const char* const kComponent = "{FF1D0740-D227-11D1-A4B0-006008AF820E}";

registry::WString w(const std::string& s) { return registry::WString(s.begin(), s.end()); }

// Without the terminator only the characters are counted in the byte size, so a three-character
// value is stored as three units instead of four. An empty name is passed on as null, which is how
// the answer to a question without qualifier gets stored. ASSERT_EQ returns from this helper only,
// so the calling test runs on after a failure here.
void setString(const std::string& key, const std::string& name, const std::string& value, bool terminated = true) {
  registry::Key k = nullptr;
  ASSERT_EQ(registry::createKey(registry::localMachine(), w(key).c_str(), &k), 0);
  registry::WString v = w(value);
  auto bytes = static_cast<std::uint32_t>((v.size() + (terminated ? 1 : 0)) * sizeof(registry::WChar));
  ASSERT_EQ(registry::setValue(k, name.empty() ? nullptr : w(name).c_str(), registry::kTypeString, v.c_str(), bytes), 0);
  registry::closeKey(k);
}

// Each string gets its own null and one more ends the list: 1046 and 1033 become 4+1+4+1+1 = 11
// units. The explicit size is needed because the nulls lie inside the data.
void setMulti(const std::string& key, const std::string& name, const std::vector<std::string>& values) {
  registry::Key k = nullptr;
  ASSERT_EQ(registry::createKey(registry::localMachine(), w(key).c_str(), &k), 0);
  registry::WString v;
  for (auto& s : values) v += w(s) + registry::WChar(0);
  v += registry::WChar(0);
  ASSERT_EQ(registry::setValue(k, w(name).c_str(), registry::kTypeMultiString, v.data(),
                               static_cast<std::uint32_t>(v.size() * sizeof(registry::WChar))),
            0);
  registry::closeKey(k);
}

// The real libraries go into an Office folder apart from the system folder, so a test can tell a
// path taken from a stub's answer from the stub's own place.
class MapiLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any registry or loader call, so that the values and journal lines of a test stay
    // in its own temporary tree.
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("REGISTRY_DIR", (tmp_ / "registry").c_str(), 1);
    setenv("OS_MUTEX_DIR", (tmp_ / "mutex").c_str(), 1);
    setenv("OS_MACHINE_ROOT", (tmp_ / "machine").c_str(), 1);
    setenv("FAKEMAPI_JOURNAL", (tmp_ / "journal").c_str(), 1);
    system_ = tmp_ / "machine" / "Windows" / "System32";
    fs::create_directories(system_);
    office_ = tmp_ / "machine" / "Program Files" / "Office";
    fs::create_directories(office_);
    fs::copy_file(FAKE_MAPI, office_ / "fakemapi.dll");
    fs::copy_file(FAKE_MAPI_LACKING, office_ / "fakemapi_lacking.dll");
  }
  // Runs also after a failed ASSERT, so a test that stopped halfway does not leave its changed
  // PATH behind.
  void TearDown() override { KTRestoreMapiPath(); }
  // copy_file throws when the target exists; a test that loops must remove the old stub first or
  // skip the copy.
  void stub(const char* which = FAKE_MAPISTUB) { fs::copy_file(which, system_ / "mapistub.dll"); }
  void mapi32() { fs::copy_file(FAKE_MAPI32, system_ / "mapi32.dll"); }
  // 1033 stands in both lists, yet the tests expect it to be asked about only once. Without the
  // LCIDs only the component ID is written.
  void outlook(bool lcids = true) {
    setString("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIComponentID", kComponent);
    if (lcids) {
      setMulti("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIApplicationLCID", {"1033"});
      setMulti("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIOfficeLCID", {"1046", "1033"});
    }
  }
  // What a stub answers for one qualifier ("" = none).
  void answer(const std::string& module, const std::string& qualifier, const std::string& path) {
    // Module and component are part of the key, so mapistub.dll and mapi32.dll can be given
    // different answers.
    setString("Software\\Ostrel\\FakeMapi\\" + module + "\\" + kComponent, qualifier, path);
  }
  // Drops the first word of each line, up to the first space; a line without a space is kept
  // whole, since npos + 1 is 0. A journal that does not exist yet gives an empty list.
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::ifstream in(tmp_ / "journal");
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(' ') + 1));
    return lines;
  }
  std::string fake() const { return (office_ / "fakemapi.dll").string(); }

  teste::PastaTemp tmp_;
  fs::path system_, office_;
};

// Each row answers a later qualifier than the one before, so the search has to go one step
// further: one question, then two, then three. The bare answer is present in the first two rows as
// well, which shows that an earlier hit wins over it.
TEST_F(MapiLoader, QualifiersAreAskedInOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> answered;  // qualifiers that have an answer
    std::vector<std::string> asked;
  } rows[] = {
      {"application LCID", {"1033", ""}, {"1033"}},
      {"office LCID", {"1046", ""}, {"1033", "1046"}},
      {"no qualifier", {""}, {"1033", "1046", "-"}},
  };
  for (auto& r : rows) {
    // Answers left from the row before would end the search too early: with 1033 still answered,
    // the second row would never get to 1046.
    fs::remove_all(tmp_ / "registry");
    fs::remove(tmp_ / "journal");
    if (!fs::exists(system_ / "mapistub.dll")) stub();
    outlook();
    for (auto& q : r.answered) answer("mapistub.dll", q, fake());
    ASSERT_EQ(KTFindMapiLibraryPath(), 1) << r.name;
    std::vector<std::string> asked;
    // A line ends in the qualifier and " install", which is 8 characters long. Searching backwards
    // from size - 9, the qualifier's last character, finds the space before it, so what is kept
    // reads "1033 install". A question without qualifier shows as "-".
    for (auto& l : journal())
      if (l.rfind("mapistub.dll FGetComponentPath ", 0) == 0) asked.push_back(l.substr(l.rfind(' ', l.size() - 9) + 1));
    std::vector<std::string> want;
    for (auto& q : r.asked) want.push_back(q + " install");
    EXPECT_EQ(asked, want) << r.name;
    KTRestoreMapiPath();
  }
}

TEST_F(MapiLoader, WithoutLcidsOnlyTheBareQuestion) {
  stub();
  outlook(false);
  answer("mapistub.dll", "", fake());
  ASSERT_EQ(KTFindMapiLibraryPath(), 1);
  auto j = journal();
  ASSERT_GE(j.size(), 1u);
  EXPECT_EQ(j[0], std::string("mapistub.dll FGetComponentPath ") + kComponent + " - install");
}

// The answered path is the stub file itself. The load still counts as a success although no
// function is found in it, and the calls then fall back to E_FAIL.
TEST_F(MapiLoader, TheStubItselfCanBeTheMapiLibrary) {
  stub();
  outlook();
  answer("mapistub.dll", "1033", (system_ / "mapistub.dll").string());
  ASSERT_EQ(KTLoadMapiLibrary_Direct(), 1);
  for (auto& l : journal()) EXPECT_EQ(l.find("fakemapi.dll"), std::string::npos) << l;
  // The stub has none of the seven functions.
  EXPECT_EQ(KTMapi().pMAPIInitialize, nullptr);
  EXPECT_EQ(KTCallMAPIInitialize(nullptr), E_FAIL);
  EXPECT_EQ(KTMapi().folder, system_.string());
}

// Stderr is captured around the load alone, because the load logs one line for each function it
// finds or misses.
TEST_F(MapiLoader, AnotherPathIsLoadedAndTheStubLetGo) {
  stub();
  outlook();
  answer("mapistub.dll", "1033", fake());
  testing::internal::CaptureStderr();
  ASSERT_EQ(KTLoadMapiLibrary_Direct(), 1);
  std::string err = testing::internal::GetCapturedStderr();
  auto j = journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "fakemapi.dll loaded"), j.end());
  EXPECT_NE(KTMapi().pMAPIInitialize, nullptr);
  EXPECT_EQ(KTCallMAPIInitialize(nullptr), S_OK);
  // FreeProws@4 is missing, FreeProws is there.
  EXPECT_NE(err.find("|Warning| Failed to load function FreeProws@4.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("|Info| Function FreeProws            loaded successfully.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("|Info| Function MAPIInitialize       loaded successfully.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to load function FreeProws.\n"), std::string::npos);
  // The decorated name was not found, so the journal must show this call arriving at the plain
  // FreeProws.
  KTCallFreeProws(nullptr);
  j = journal();
  EXPECT_EQ(j.back(), "fakemapi.dll FreeProws");
}

// Two ways to end up at mapi32.dll: the stub is absent, or it is there but lacks the look-up
// function. That the first journal line is mapi32's shows that no stub answered before it.
TEST_F(MapiLoader, Mapi32AnswersWhenTheStubCannot) {
  struct Row {
    const char* name;
    bool bareStub;
  } rows[] = {{"no stub", false}, {"stub without the look-up", true}};
  for (auto& r : rows) {
    fs::remove(system_ / "mapistub.dll");
    fs::remove(system_ / "mapi32.dll");
    fs::remove(tmp_ / "journal");
    if (r.bareStub) stub(FAKE_MAPISTUB_BARE);
    mapi32();
    outlook();
    answer("mapi32.dll", "", fake());
    ASSERT_EQ(KTFindMapiLibraryPath(), 1) << r.name;
    auto j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j[0].rfind("mapi32.dll FGetComponentPath", 0), 0u) << r.name;
    KTRestoreMapiPath();
  }
}

// Each row breaks one step of the search or load. In the last one the path is found, but the
// library refuses this test program, whose name stands second in the semicolon list.
TEST_F(MapiLoader, FailuresLoadNothing) {
  struct Row {
    const char* name;
    bool stub, component, answered;
    std::string refuse;
  } rows[] = {
      {"no stub and no mapi32", false, true, true, ""},
      {"no component id", true, false, true, ""},
      {"no answer", true, true, false, ""},
      {"a MAPI of the other architecture", true, true, true, "Other.exe;" + fs::path(TEST_PROGRAM).filename().string()},
  };
  for (auto& r : rows) {
    fs::remove_all(tmp_ / "registry");
    fs::remove(system_ / "mapistub.dll");
    unsetenv("PATH");
    if (r.stub) stub();
    if (r.component) outlook();
    if (r.answered) answer("mapistub.dll", "", fake());
    if (!r.refuse.empty()) setString("Software\\Ostrel\\FakeMapi", "RefuseHosts", r.refuse);
    EXPECT_EQ(KTLoadMapiLibrary_Direct(), 0) << r.name;
    EXPECT_EQ(KTMapi().module, nullptr) << r.name;
    // Null, not empty: restoring a PATH that was unset leaves an empty string, as
    // PathIsSetAndRestored shows, so null tells that PATH was not touched.
    EXPECT_EQ(std::getenv("PATH"), nullptr) << r.name;
    if (!r.refuse.empty()) {
      auto j = journal();
      EXPECT_NE(std::find(j.begin(), j.end(), "fakemapi.dll refused " + fs::path(TEST_PROGRAM).filename().string()),
                j.end());
    }
  }
}

// The stored size ends at the last character, so the reader must go by the size and not look for a
// null.
TEST_F(MapiLoader, AComponentIdWithoutTerminatorStillReads) {
  stub();
  setString("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIComponentID", kComponent, false);
  answer("mapistub.dll", "", fake());
  EXPECT_EQ(KTFindMapiLibraryPath(), 1);
}

// The "@" stands for the Office folder, which goes in front of the old PATH. With nothing there
// before, no colon may follow it, as an empty entry would mean the current folder. An unset PATH
// comes back as empty, not as unset.
TEST_F(MapiLoader, PathIsSetAndRestored) {
  struct Row {
    const char* name;
    const char* before;  // null: unset
    std::string during;
    const char* after;
  } rows[] = {
      {"unset", nullptr, "@", ""},
      {"empty", "", "@", ""},
      {"others", "/usr/bin:/bin", "@:/usr/bin:/bin", "/usr/bin:/bin"},
  };
  stub();
  outlook();
  answer("mapistub.dll", "1033", fake());
  for (auto& r : rows) {
    if (r.before) setenv("PATH", r.before, 1);
    else unsetenv("PATH");
    ASSERT_EQ(KTFindMapiLibraryPath(), 1);
    std::string during = r.during;
    during.replace(during.find('@'), 1, office_.string());
    ASSERT_NE(std::getenv("PATH"), nullptr);
    EXPECT_EQ(std::string(std::getenv("PATH")), during) << r.name;
    KTRestoreMapiPath();
    ASSERT_NE(std::getenv("PATH"), nullptr);
    EXPECT_EQ(std::string(std::getenv("PATH")), r.after) << r.name;
  }
  // A folder that was taken out meanwhile is not looked for elsewhere.
  setenv("PATH", "/bin", 1);
  ASSERT_EQ(KTFindMapiLibraryPath(), 1);
  // The folder's name with an "x" added is another folder. Removal by plain text match would cut
  // it to "x:/bin"; the whole entry has to match.
  setenv("PATH", (office_.string() + "x:/bin").c_str(), 1);
  KTRestoreMapiPath();
  EXPECT_EQ(std::string(std::getenv("PATH")), office_.string() + "x:/bin");
}

TEST_F(MapiLoader, AMissingFunctionDoesNotFailTheLoadAndItsSlotAnswersEFail) {
  stub();
  outlook();
  answer("mapistub.dll", "", (office_ / "fakemapi_lacking.dll").string());
  testing::internal::CaptureStderr();
  ASSERT_EQ(KTLoadMapiLibrary_Direct(), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("|Warning| Failed to load function MAPIAdminProfiles.\n"), std::string::npos) << err;
  EXPECT_EQ(KTCallMAPIAdminProfiles(0, nullptr), E_FAIL);
  // The functions that were found still reach the library, even though its neighbour's slot is
  // empty.
  KTCallMAPICrashRecovery(1);
  EXPECT_EQ(journal().back(), "fakemapi_lacking.dll MAPICrashRecovery 1");
  // Restoring PATH also empties the function table, so calls made after it answer E_FAIL instead
  // of reaching the library.
  KTRestoreMapiPath();
  EXPECT_EQ(KTMapi().pMAPICrashRecovery, nullptr);
  EXPECT_EQ(KTCallMAPIInitialize(nullptr), E_FAIL);
  EXPECT_EQ(KTCallMAPIFreeBuffer(nullptr), static_cast<ULONG>(E_FAIL));
}

// Kind 0 follows the pointer size of this build, kind 1 adds nothing and kind 2 adds "_x64". The
// name is changed in place, so each row starts with a new string.
TEST(KTArchSuffix, Kinds) {
  struct Row {
    int kind;
    const char* name;
  } rows[] = {{0, sizeof(void*) == 8 ? "FeltrixHelper_x64" : "FeltrixHelper"},
              {1, "FeltrixHelper"},
              {2, "FeltrixHelper_x64"}};
  for (auto& r : rows) {
    std::string n = "FeltrixHelper";
    KTArchSuffix(r.kind, n);
    EXPECT_EQ(n, r.name) << r.kind;
  }
}

}  // namespace
