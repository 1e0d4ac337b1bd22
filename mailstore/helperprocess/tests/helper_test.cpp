// FeltrixHelper as a started process: its command line, stop, the ping
// time-out, an endpoint in use, and loading MAPI in its own process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mapi/olk.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/KTMapiLoader.hpp"
#include "common/KTRpcRuntime.hpp"
#include "pasta_temp.hpp"
#include "registry/registry.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

registry::WString w(const std::string& s) { return registry::WString(s.begin(), s.end()); }

void setString(const std::string& key, const std::string& name, const std::string& value) {
  registry::Key k = nullptr;
  ASSERT_EQ(registry::createKey(registry::localMachine(), w(key).c_str(), &k), 0);
  registry::WString v = w(value);
  ASSERT_EQ(registry::setValue(k, name.empty() ? nullptr : w(name).c_str(), registry::kTypeString, v.c_str(),
                               static_cast<std::uint32_t>((v.size() + 1) * sizeof(registry::WChar))),
            0);
  registry::closeKey(k);
}

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("REGISTRY_DIR", (tmp_ / "registry").c_str(), 1);
    setenv("OS_MUTEX_DIR", (tmp_ / "mutex").c_str(), 1);
    setenv("OS_RPC_DIR", (tmp_ / "rpc").c_str(), 1);
    setenv("OS_MACHINE_ROOT", (tmp_ / "machine").c_str(), 1);
    setenv("FAKEMAPI_JOURNAL", (tmp_ / "mapi").c_str(), 1);
    setenv("FELTRIX_TIME_SCALE", "1", 1);
  }
  void TearDown() override {
    for (int pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int start(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(FELTRIX_HELPER)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, FELTRIX_HELPER, nullptr, nullptr, argv.data(), environ), 0);
    pids_.push_back(pid);
    return pid;
  }
  // The exit code once the process ended within the limit.
  std::optional<int> exitOf(int pid, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < end);
    return std::nullopt;
  }
  std::unique_ptr<KTRpcBinding> connect(const std::string& endpoint) {
    KTRpcBinding* b = nullptr;
    EXPECT_EQ(KTRpcBinding::fromString(u"ncalrpc", std::u16string(endpoint.begin(), endpoint.end()), &b), 0u);
    std::unique_ptr<KTRpcBinding> binding(b);
    // The helper listens a moment after its start.
    for (int i = 0; i < 500; ++i) {
      try {
        binding->call(0, {});
        return binding;
      } catch (const KTRpcException&) {
        std::this_thread::sleep_for(5ms);
      }
    }
    ADD_FAILURE() << "the helper never listened";
    return binding;
  }
  std::string log() const {
    std::string all;
    fs::path logs = tmp_ / "data" / "Ostrel Computer" / "Logs";
    if (fs::exists(logs))
      for (auto& e : fs::directory_iterator(logs)) all += teste::lerArquivo(e.path());
    return all;
  }
  bool has(const std::string& text) const { return log().find(text) != std::string::npos; }

  teste::PastaTemp tmp_;
  std::vector<int> pids_;
};

TEST_F(HelperProcess, WithoutAnEndpointLogsTwoLinesAndExitsWith1) {
  int pid = start({});
  EXPECT_EQ(exitOf(pid, 5s), 1);
  EXPECT_TRUE(has("|Info| Starting FeltrixHelper_x64.exe...\r\n")) << log();
  EXPECT_TRUE(has("|Error| RPC portName must be specified as the first argument.\r\n")) << log();
  EXPECT_TRUE(has("|Info| Exiting.\r\n")) << log();
  EXPECT_FALSE(has("Exiting FeltrixHelper")) << log();
}

TEST_F(HelperProcess, StopEndsItWithinHalfASecond) {
  int pid = start({"Carvolet_1:2@3"});
  auto b = connect("Carvolet_1:2@3");
  b->call(1, {});
  auto sent = Clock::now();
  EXPECT_EQ(exitOf(pid, 2s), 0);
  EXPECT_LT(Clock::now() - sent, 600ms);
  EXPECT_TRUE(has("|Info| Exiting FeltrixHelper_x64.exe.\r\n")) << log();
}

TEST_F(HelperProcess, EndsOnlyWhenPingsStopForMoreThan45Seconds) {
  setenv("FELTRIX_TIME_SCALE", "0.1", 1);  // 4.5 s, polled every 50 ms
  int pid = start({"Carvolet_4:5@6"});
  auto b = connect("Carvolet_4:5@6");
  // Pinged for longer than the time-out, it serves on.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(800ms);
    b->call(0, {});
  }
  auto last = Clock::now();
  std::this_thread::sleep_until(last + 4000ms);
  EXPECT_FALSE(exitOf(pid, 0ms).has_value()) << "gone 40 s after the last ping";
  EXPECT_FALSE(has("too long since last ping"));
  EXPECT_EQ(exitOf(pid, 2500ms), 0);
  EXPECT_GE(Clock::now() - last, 4500ms);
  EXPECT_TRUE(has("|Warning| It's been too long since last ping. Shutting down...\r\n")) << log();
  EXPECT_TRUE(has("|Info| Exiting FeltrixHelper_x64.exe.\r\n")) << log();
}

TEST_F(HelperProcess, AnEndpointInUseEndsItAtOnceWith0) {
  int first = start({"Carvolet_7:8@9"});
  auto b = connect("Carvolet_7:8@9");
  auto started = Clock::now();
  int second = start({"Carvolet_7:8@9"});
  EXPECT_EQ(exitOf(second, 5s), 0);
  EXPECT_LT(Clock::now() - started, 2s);
  // The first one serves on.
  b->call(0, {});
  b->call(1, {});
  EXPECT_EQ(exitOf(first, 2s), 0);
}

TEST_F(HelperProcess, UnknownProceduresFailAndItServesOn) {
  int pid = start({"Carvolet_1:1@1"});
  auto b = connect("Carvolet_1:1@1");
  try {
    b->call(64, {});
    ADD_FAILURE() << "procedure 64 answered";
  } catch (const KTRpcException& e) {
    EXPECT_EQ(e.code(), KT_RPC_S_PROCNUM_OUT_OF_RANGE);
  }
  b->call(0, {});
  b->call(1, {});
  EXPECT_EQ(exitOf(pid, 2s), 0);
}

long loadResult(const std::vector<std::uint8_t>& reply) {
  KTWireReader r(reply.data(), reply.size());
  long v = static_cast<LONG>(r.u32());
  r.end();
  return v;
}

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> v;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// The helper loads MAPI in its own process with the library's loader: the
// same result as in this process, for a missing and a found MAPI.
TEST_F(HelperProcess, LoadsAndUnloadsMapiInItsOwnProcess) {
  fs::create_directories(tmp_ / "machine" / "Windows" / "System32");
  fs::copy_file(FAKE_MAPISTUB, tmp_ / "machine" / "Windows" / "System32" / "mapistub.dll");
  fs::create_directories(tmp_ / "machine" / "Office");
  fs::copy_file(FAKE_MAPI, tmp_ / "machine" / "Office" / "fakemapi.dll");
  setString("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIComponentID", "{C}");

  int pid = start({"Carvolet_2:2@2"});
  auto b = connect("Carvolet_2:2@2");
  int here = KTLoadMapiLibrary_Direct();
  EXPECT_EQ(here, 0);  // not found
  EXPECT_EQ(loadResult(b->call(2, {})), here);

  setString("Software\\Ostrel\\FakeMapi\\mapistub.dll\\{C}", "", (tmp_ / "machine" / "Office" / "fakemapi.dll").string());
  EXPECT_EQ(loadResult(b->call(2, {})), 1);
  b->call(3, {});
  bool loadedThere = false;
  for (auto& l : lines(tmp_ / "mapi"))
    if (l.rfind(std::to_string(pid) + " fakemapi.dll", 0) == 0) loadedThere = true;
  EXPECT_TRUE(loadedThere) << teste::lerArquivo(tmp_ / "mapi");
  b->call(1, {});
  EXPECT_EQ(exitOf(pid, 2s), 0);
}

}  // namespace

namespace {

// Stopped while it holds the account helpers it made, it releases them (an
// AddressSanitizer build of it would count them as leaks at its exit).
TEST_F(HelperProcess, RefusesGetPropsWhoseTagCountDisagreesWithItsTags) {
  int pid = start({"Carvolet_6:6@6"});
  auto b = connect("Carvolet_6:6@6");
  for (std::uint32_t tagCount : {3u, 1u}) {
    KTWireWriter in;
    in.u32(1);  // no object has this ID: the count is checked first
    ULONG tags[] = {PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x6002)};
    KTRpcPropTagArray t{2, tags};
    KTRpcWrite(in, t);
    in.u32(0);
    in.u32(tagCount);
    auto reply = b->call(20, in.data());
    KTWireReader r(reply.data(), reply.size());
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_FALSE(r.presence());
    EXPECT_EQ(static_cast<HRESULT>(r.u32()), E_INVALIDARG);
    r.end();
  }
  // It serves on.
  b->call(0, {});
  b->call(1, {});
  EXPECT_EQ(exitOf(pid, 2s), 0);
}

// An account value standing for text or bytes but carrying none (PT_ERROR
// with that type), in a request refused for its extra bytes or its unknown
// ID: nothing of it is freed that was never made, and the helper serves on.
TEST_F(HelperProcess, AnAccountValueWithoutItsDataFreesNothing) {
  int pid = start({"Carvolet_7:7@7"});
  auto b = connect("Carvolet_7:7@7");
  for (std::uint32_t carried : {static_cast<std::uint32_t>(PT_UNICODE), static_cast<std::uint32_t>(PT_BINARY)}) {
    for (bool extra : {false, true}) {
      KTWireWriter in;
      in.u32(1);
      in.u32(PROP_ACCT_NAME);
      in.u32(PT_ERROR);
      in.u32(carried);
      if (extra) in.u32(0x1E000000);
      for (std::uint32_t procedure : {53u, 60u}) {
        if (!extra) {
          auto reply = b->call(procedure, in.data());
          KTWireReader r(reply.data(), reply.size());
          if (procedure == 53) {
            EXPECT_EQ(r.u32(), 0u);  // no account
          }
          EXPECT_EQ(static_cast<HRESULT>(r.u32()), E_INVALIDARG);
          r.end();
        } else {
          EXPECT_THROW(b->call(procedure, in.data()), KTRpcException);
        }
      }
    }
  }
  b->call(0, {});
  b->call(1, {});
  EXPECT_EQ(exitOf(pid, 2s), 0);
}

TEST_F(HelperProcess, MakesAccountHelpersInItsOwnTable) {
  int pid = start({"Carvolet_3:3@3"});
  auto b = connect("Carvolet_3:3@3");
  for (std::uint32_t expected : {1u, 2u}) {
    KTWireWriter in;
    in.wstring(u"Outlook");
    in.u32(0);
    auto reply = b->call(10, in.data());
    KTWireReader r(reply.data(), reply.size());
    EXPECT_EQ(r.u32(), expected);
    EXPECT_EQ(r.u32(), 0u);  // S_OK
    r.end();
  }
  // An unterminated name is refused by the stub, and the helper serves on.
  KTWireWriter bad;
  bad.u32(1);
  bad.u16(u'x');
  bad.u32(0);
  EXPECT_THROW(b->call(10, bad.data()), KTRpcException);
  b->call(1, {});
  EXPECT_EQ(exitOf(pid, 2s), 0);
}

}  // namespace

namespace {

std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST_F(HelperProcess, ServesOnlyTheProcessThatStartedIt) {
  int pid = start({"Carvolet_5:5@5"});
  auto b = connect("Carvolet_5:5@5");
  // Another process of the same user speaking the frames: status 5, cut.
  std::string reply = teste::rodarPython(
      "import socket,sys\n"
      "path,frame=sys.stdin.read().split()\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.connect(path)\n"
      "s.sendall(bytes.fromhex(frame))\n"
      "data=b''\n"
      "while True:\n"
      "  b=s.recv(100)\n"
      "  if not b: break\n"
      "  data+=b\n"
      "print(data.hex())\n",
      (tmp_ / "rpc" / "Carvolet_5:5@5").string() + " " + hex(KTRpcRequestFrame(1, {})));
  EXPECT_EQ(reply, "4b5452500500000000000000\n");
  // Its stop was not obeyed: the parent is still served.
  EXPECT_FALSE(exitOf(pid, 300ms).has_value());
  b->call(0, {});
  b->call(1, {});
  EXPECT_EQ(exitOf(pid, 2s), 0);
}

}  // namespace
