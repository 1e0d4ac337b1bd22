// KTLoadMapiLibrary and the unloads, in a process that hosts a copy of
// Feltrix as a caller does (loaded by path, its exports found by name),
// against the fake MAPI and a scripted helper process.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pasta_temp.hpp"
#include "registry/registry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drives the library through its load and unload exports and judges the outcome from files: the
// scripted helper's journal of starts, calls and exits, the fake MAPI's journal, and the library's
// own log. SetUp points the library's folders into a temporary one and installs one helper with an
// empty script. A case then changes the helper, script or MAPI as it needs, calls open(), and
// after that load and unload through f_. Times are scaled by 0.01, so 20 seconds pass in 200 ms.
struct Feltrix {
  int (*load)(int) = nullptr;
  void (*unload)() = nullptr;
};

// Widens byte by byte, so the text has to be ASCII.
registry::WString w(const std::string& s) { return registry::WString(s.begin(), s.end()); }

// Creates the key if needed. An empty name is passed as null, which stands for the key's unnamed
// value, and the size is in bytes with the terminating null: "{C}" takes 4 * sizeof(WChar).
void setString(const std::string& key, const std::string& name, const std::string& value) {
  registry::Key k = nullptr;
  ASSERT_EQ(registry::createKey(registry::localMachine(), w(key).c_str(), &k), 0);
  registry::WString v = w(value);
  ASSERT_EQ(registry::setValue(k, name.empty() ? nullptr : w(name).c_str(), registry::kTypeString, v.c_str(),
                               static_cast<std::uint32_t>((v.size() + 1) * sizeof(registry::WChar))),
            0);
  registry::closeKey(k);
}

class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("REGISTRY_DIR", (tmp_ / "registry").c_str(), 1);
    setenv("OS_MUTEX_DIR", (tmp_ / "mutex").c_str(), 1);
    setenv("OS_RPC_DIR", (tmp_ / "rpc").c_str(), 1);
    setenv("OS_MACHINE_ROOT", (tmp_ / "machine").c_str(), 1);
    setenv("FELTRIX_TIME_SCALE", "0.01", 1);
    // The scripted helper is a separate process, so its orders and its journal travel through
    // files named in the environment.
    setenv("KT_SCRIPT", (tmp_ / "script").c_str(), 1);
    setenv("KT_HELPER_JOURNAL", (tmp_ / "helper").c_str(), 1);
    setenv("FAKEMAPI_JOURNAL", (tmp_ / "mapi").c_str(), 1);
    // Gives the cases that look at PATH a known start, with no folder in it.
    unsetenv("PATH");
    fs::create_directories(tmp_ / "lib");
    fs::copy_file(FELTRIX_DLL, tmp_ / "lib" / "Feltrix.dll");
    helper("FeltrixHelper_x64.exe");
    // With an empty script the helper answers a load with 1, the result most cases expect.
    script("");
  }
  void TearDown() override {
    // Null when a case ended before open() filled it. This also runs after cases that have already
    // unloaded.
    if (f_.unload) f_.unload();
    // Helpers end by themselves; none should outlive the case for long.
    for (int pid : helperPids()) ::kill(pid, SIGKILL);
  }
  void helper(const std::string& name) { fs::copy_file(SCRIPTED_HELPER, tmp_ / "lib" / name, fs::copy_options::overwrite_existing); }
  void script(const std::string& text) { teste::escreverArquivo(tmp_ / "script", text); }
  void open() {
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call; RTLD_LOCAL keeps
    // the exports out of the global scope, so they are looked up through the handle.
    void* h = dlopen((tmp_ / "lib" / "Feltrix.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    f_.load = reinterpret_cast<int (*)(int)>(dlsym(h, "KTLoadMapiLibrary"));
    f_.unload = reinterpret_cast<void (*)()>(dlsym(h, "KTUnloadMapiLibrary"));
    ASSERT_NE(f_.load, nullptr);
    ASSERT_NE(f_.unload, nullptr);
  }
  // MAPI loads in this process: the stub names the fake.
  void mapi(bool answers) {
    fs::create_directories(tmp_ / "machine" / "Windows" / "System32");
    fs::copy_file(FAKE_MAPISTUB, tmp_ / "machine" / "Windows" / "System32" / "mapistub.dll");
    fs::create_directories(tmp_ / "machine" / "Office");
    fs::copy_file(FAKE_MAPI, tmp_ / "machine" / "Office" / "fakemapi.dll");
    setString("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIComponentID", "{C}");
    // Without this value the stub is in place but has no fake to name, so loading MAPI in this
    // process fails.
    if (answers) setString("Software\\Ostrel\\FakeMapi\\mapistub.dll\\{C}", "", (tmp_ / "machine" / "Office" / "fakemapi.dll").string());
  }
  // A file that does not exist yet gives an empty list, so this can be asked before a helper has
  // started.
  std::vector<std::string> journal(const std::string& which = "helper") const {
    std::vector<std::string> lines;
    std::ifstream in(tmp_ / which);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<int> helperPids() const {
    std::vector<int> pids;
    // In a "start" line the process ID follows the first space, and stoi stops at the end of its
    // digits.
    for (auto& l : journal())
      if (l.rfind("start ", 0) == 0) pids.push_back(std::stoi(l.substr(6)));
    return pids;
  }
  std::vector<std::string> endpoints() const {
    std::vector<std::string> e;
    // The endpoint is whatever follows the last space of a "start" line.
    for (auto& l : journal())
      if (l.rfind("start ", 0) == 0) e.push_back(l.substr(l.rfind(' ') + 1));
    return e;
  }
  // The procedures the helper was sent, in order.
  std::vector<int> calls() const {
    std::vector<int> c;
    for (auto& l : journal())
      if (l.rfind("call ", 0) == 0) c.push_back(std::stoi(l.substr(5)));
    return c;
  }
  std::string log() const {
    std::string all;
    fs::path logs = tmp_ / "data" / "Ostrel Computer" / "Logs";
    if (fs::exists(logs))
      for (auto& e : fs::directory_iterator(logs)) all += teste::lerArquivo(e.path());
    return all;
  }
  bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline, so a condition that came true during the last sleep still
    // counts.
    return f();
  }

  teste::PastaTemp tmp_;
  Feltrix f_;
};

std::string program() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating null, so the length it returns sets the string's end; a failure
  // gives an empty string.
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // With no slash, npos + 1 wraps to 0 and the whole string comes back.
  return p.substr(p.rfind('/') + 1);
}

TEST_F(Loading, DirectFailsIntoTheSixtyFourBitHelper) {
  mapi(false);
  open();
  ASSERT_EQ(f_.load(1), 1);
  std::string text = log();
  const char* lines[] = {"[" , "|Info| Trying to load the Mapi library directly.",
                         "|Info| Failed loading the Mapi library directly.", "|Info| Trying with RPC...",
                         "|Info| Trying to load the Mapi library using RPC.",
                         "|Info| Launching separate process: FeltrixHelper_x64.exe..."};
  std::size_t at = 0;
  for (const char* l : lines) {
    // Each search starts at the previous match, so the lines must appear in this order, though
    // others may stand between them.
    at = text.find(l, at);
    ASSERT_NE(at, std::string::npos) << l << "\n" << text;
  }
  EXPECT_NE(text.find("[" + program() + ":Feltrix KTLog] |Info| Trying"), std::string::npos) << text;
  // The endpoint: program, pid, milliseconds, 64 random bits; the log shows
  // it without the random part.
  auto e = endpoints();
  ASSERT_EQ(e.size(), 1u);
  std::string head = program() + "_" + std::to_string(getpid()) + ":";
  // Dots in the program's name are escaped so that they match only themselves. For a program "t"
  // with pid 42, "t_42:7@0123456789abcdef" would match: one to three digits, then 16 hex digits
  // for the 64 bits.
  EXPECT_TRUE(std::regex_match(e[0], std::regex(std::regex_replace(head, std::regex("[.]"), "\\.") + R"(\d{1,3}@[0-9a-f]{16})")))
      << e[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\|Info\| Generated string for RPC portName: (\S*)\r\n)")));
  // The logged name runs up to and including the "@".
  EXPECT_EQ(m[1].str(), e[0].substr(0, e[0].find('@') + 1));
  EXPECT_EQ(text.find(e[0].substr(e[0].find('@') + 1)), std::string::npos);
  // The start's ping comes first; the ping thread's first one can come
  // before the load (the order of the others is checked below).
  auto c = calls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0], 0);
  // The size of the fake MAPI's journal before the unload; if it is unchanged after the second
  // load, MAPI was not asked again in this process.
  size_t asked = journal("mapi").size();
  f_.unload();
  // Besides the pings, which run on their own thread.
  std::vector<int> sent;
  for (int p : calls())
    if (p != 0) sent.push_back(p);
  // 2 is the load and 3 the unload; 1 goes last, and the helper then ends with "exit stopped".
  EXPECT_EQ(sent, (std::vector<int>{2, 3, 1}));
  // The helper ends in its own time, so its last journal line is polled for.
  EXPECT_TRUE(waitFor([&] { return journal().back() == "exit stopped"; }));
  // A second load goes to the helper without trying MAPI in process again.
  ASSERT_EQ(f_.load(1), 1);
  EXPECT_EQ(journal("mapi").size(), asked);
  e = endpoints();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_NE(e[0], e[1]);
}

TEST_F(Loading, AHelperOfTheSameKindWhenMapiLoadsHere) {
  mapi(true);
  helper("FeltrixHelper.exe");
  // With this helper gone, choosing it by mistake would make the load fail.
  fs::remove(tmp_ / "lib" / "FeltrixHelper_x64.exe");
  open();
  ASSERT_EQ(f_.load(0), 1);
  EXPECT_NE(log().find("|Info| Launching separate process: FeltrixHelper.exe..."), std::string::npos) << log();
  // The fallback text tells an unset PATH from an empty one. It began unset, yet is expected to be
  // set and empty after the trial load.
  EXPECT_EQ(endpoints().size(), 1u);
  // The MAPI loaded to decide was unloaded again, PATH with it.
  EXPECT_EQ(std::string(getenv("PATH") ? getenv("PATH") : "(unset)"), "");
}

TEST_F(Loading, DirectLoadStaysInProcessAndASecondLoadChangesNothing) {
  mapi(true);
  open();
  ASSERT_EQ(f_.load(1), 1);
  // PATH was unset before, so the folder stands alone with no separator.
  EXPECT_EQ(std::string(getenv("PATH")), (tmp_ / "machine" / "Office").string());
  // Asking for the helper while MAPI is loaded here still gives 1 and launches nothing. The single
  // unload below is enough for both loads.
  ASSERT_EQ(f_.load(0), 1);
  EXPECT_TRUE(endpoints().empty());
  f_.unload();
  EXPECT_EQ(std::string(getenv("PATH")), "");
}

TEST_F(Loading, AMissingHelperFailsToStart) {
  fs::remove(tmp_ / "lib" / "FeltrixHelper_x64.exe");
  open();
  // No MAPI was set up, so the library looks for the x64 helper, the one just removed.
  EXPECT_EQ(f_.load(0), 0);
  EXPECT_NE(log().find("|Error| Failed launching separate process: FeltrixHelper_x64.exe.\r\n"), std::string::npos)
      << log();
}

TEST_F(Loading, ALateListenerIsWaitedFor) {
  // The delay is shorter than the time after which the library gives up, so the load succeeds, and
  // the first call to arrive is still the ping.
  script("listen-delay 120\n");
  open();
  ASSERT_EQ(f_.load(0), 1);
  auto c = calls();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0], 0);
}

TEST_F(Loading, GivingUpAfterTwentySeconds) {
  script("no-listen\n");
  open();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f_.load(0), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 190ms);  // 20 s scaled by 0.01
  // A loose upper bound, leaving room for a slow machine.
  EXPECT_LT(took, 3s);
  std::string text = log();
  auto a = text.find("|Error| Failed to start RPC client properly.\r\n");
  auto b = text.find("|Error| Reported RPC exception: 0x6ba = 1722\r\n");
  auto c = text.find("|Error| Failed to load the library using RPC.\r\n");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  // The failed start is logged first, then the exception behind it, and the load's own failure
  // last.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(Loading, TheHelpersLoadResult) {
  // A script line names the procedure, a status and the reply's bytes in hex, lowest byte first:
  // "reply 2 0 07000000" makes the load return 7. A status other than 0 is raised as an exception,
  // and a reply of two bytes, too short for an int, ends in the same exception 1783. Both make the
  // load return 0.
  struct Row {
    const char* name;
    std::string script;
    int result;
    std::string line;
  } rows[] = {
      {"zero", "reply 2 0 00000000\n", 0, "|Error| Failed to load the library using RPC.\r\n"},
      {"seven", "reply 2 0 07000000\n", 7, ""},
      {"raised",
       "reply 2 1783 -\n",
       0,
       "|Error| Reported RPC exception while trying to load the Mapi library using RPC in function KTLoadMapiLibrary. "
       "Exception code: 0x6f7 = 1783\r\n"},
      {"malformed", "reply 2 0 0100\n", 0, "Exception code: 0x6f7 = 1783\r\n"},
  };
  open();
  for (auto& r : rows) {
    script(r.script);
    EXPECT_EQ(f_.load(0), r.result) << r.name;
    if (!r.line.empty()) {
      EXPECT_NE(log().find(r.line), std::string::npos) << r.name << "\n" << log();
    }
    // Lets the next row's load begin unloaded, with a new helper and the script just written.
    f_.unload();
  }
}

TEST_F(Loading, PingsEveryTwentySeconds) {
  open();
  ASSERT_EQ(f_.load(0), 1);
  std::this_thread::sleep_for(1100ms);  // 110 s scaled
  std::vector<long> at;
  for (auto& l : journal()) {
    std::istringstream s(l);
    std::string word;
    int proc;
    long ms;
    // Lines that lack a word followed by two numbers fail to parse and are passed over; "call 0
    // 1234" adds 1234.
    if (s >> word >> proc >> ms && word == "call" && proc == 0) at.push_back(ms);
  }
  ASSERT_GE(at.size(), 5u);
  // Starts at 2 because the first ping belongs to the start and the second to the ping thread, so
  // the gap between those two is not the interval. Later gaps should be near 200 ms, with more
  // room above than below for a busy machine.
  for (size_t i = 2; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 180) << i;
    EXPECT_LE(at[i] - at[i - 1], 400) << i;
  }
}

TEST_F(Loading, UnloadAfterTheHelperWasKilled) {
  open();
  ASSERT_EQ(f_.load(0), 1);
  auto pids = helperPids();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  // Gives the kill time to take effect, so that the unload meets a helper already gone.
  std::this_thread::sleep_for(50ms);
  f_.unload();
  // The line names KTReallyUnloadMapiLibrary although the case called KTUnloadMapiLibrary.
  EXPECT_NE(log().find("|Error| Runtime reported exception within RPC Try/Except block in function "
                       "KTReallyUnloadMapiLibrary. Exception code: 0x6ba = 1722\r\n"),
            std::string::npos)
      << log();
  // The client side went with it: a new load starts afresh.
  ASSERT_EQ(f_.load(0), 1);
  EXPECT_EQ(endpoints().size(), 2u);
}

TEST_F(Loading, UnloadWhenTheHelperDiesMidCall) {
  // The helper leaves on receiving the unload call, so the connection breaks while the library
  // waits for the answer.
  script("exit-on 3\n");
  open();
  ASSERT_EQ(f_.load(0), 1);
  f_.unload();
  std::vector<int> sent;
  for (int p : calls())
    if (p != 0) sent.push_back(p);
  // The unload arrived, but the 1 that ends an ordinary unload is not in the journal.
  EXPECT_EQ(sent, (std::vector<int>{2, 3}));
  EXPECT_NE(log().find("in function KTReallyUnloadMapiLibrary. Exception code: 0x6ba = 1722"), std::string::npos);
}

TEST_F(Loading, LoadAndUnloadRepeatedly) {
  open();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(f_.load(0), 1) << i;
    f_.unload();
  }
  auto e = endpoints();
  EXPECT_EQ(e.size(), 5u);
  // std::unique drops only neighbouring duplicates, hence the sort. Getting end() back means that
  // no two loads shared an endpoint.
  std::sort(e.begin(), e.end());
  EXPECT_EQ(std::unique(e.begin(), e.end()), e.end());
}

}  // namespace
