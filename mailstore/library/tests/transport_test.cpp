// The private endpoints: only the helper's parent is served, and the folder
// they live in must be ours alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/KTRpcInterface.hpp"
#include "os/canal_local.hpp"
#include "os/linha_comando.hpp"
#include "pasta_temp.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the private channel in two ways: through a real helper process answering RPC frames, and by
// calling the folder, listen and connect functions directly. SetUp has to set the environment
// before a helper starts, as the helper reads its script and journal paths from what it inherits.
// startHelper puts the binding in the global KTRpcImplicitHandle, which the pings and the stop
// call then use, and TearDown frees it.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OS_RPC_DIR", (tmp_ / "rpc").c_str(), 1);
    setenv("KT_HELPER_JOURNAL", (tmp_ / "helper").c_str(), 1);
    // No such file is made, so the helper reads no script lines and keeps its defaults: a ping
    // gets status 0 and an empty body.
    setenv("KT_SCRIPT", (tmp_ / "none").c_str(), 1);
    setenv("FELTRIX_TIME_SCALE", "1", 1);  // the Python client takes its time
  }
  void TearDown() override {
    delete KTRpcImplicitHandle;
    KTRpcImplicitHandle = nullptr;
  }
  std::string journal() const { return fs::exists(tmp_ / "helper") ? teste::lerArquivo(tmp_ / "helper") : ""; }
  // Pings until one succeeds, for about 3 s at most (300 tries, 10 ms apart), because the helper
  // needs time to start listening. The ping that succeeds is also the first call in the journal.
  void startHelper(const std::string& endpoint) {
    std::string line = "\"" + std::string(SCRIPTED_HELPER) + "\" \"" + endpoint + "\"";
    int e = 0;
    // Each byte is widened to one UTF-16 unit, so the helper's path and the endpoint must be
    // ASCII.
    ASSERT_TRUE(os::iniciarLinhaDeComando(std::u16string(line.begin(), line.end()), &e)) << e;
    KTRpcBinding* b = nullptr;
    std::u16string ep(endpoint.begin(), endpoint.end());
    ASSERT_EQ(KTRpcBinding::fromString(u"ncalrpc", ep, &b), 0u);
    KTRpcImplicitHandle = b;
    for (int i = 0; i < 300; ++i) {
      if (KTRpcGuard([] { KTRpcPing(); }) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the helper never listened";
  }
  teste::PastaTemp tmp_;
};

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto c : b) {
    char x[3];
    std::snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

TEST_F(Transport, AClientThatIsNotTheParentIsRefused) {
  startHelper("Refusal_1:2@0123456789abcdef");
  // The parent is served...
  EXPECT_EQ(KTRpcGuard([] { KTRpcPing(); }), 0u);
  // ...another process of the same user is not, though it speaks the frames.
  std::string frame = hex(KTRpcRequestFrame(0, {}));
  // Python runs as a process of its own, so its pid is not the parent pid the helper took from
  // getppid. Reading until recv returns nothing also proves that the server closes the connection
  // after refusing.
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
      (tmp_ / "rpc" / "Refusal_1:2@0123456789abcdef").string() + " " + frame);
  // "KTRP", status 5 (access denied), no body, then the end.
  EXPECT_EQ(reply, "4b5452500500000000000000\n");
  // The handler journals a call before its reply goes out, so both pings are written by now. The
  // refused client adds no line.
  std::string j = journal();
  EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 3) << j;  // start and our two pings
  KTRpcStopServer();
}

TEST_F(Transport, AWrongInterfaceOrVersionIsNotServed) {
  startHelper("Versions_1:2@0123456789abcdef");
  int e = 0;
  int fd = os::conectarCanal("Versions_1:2@0123456789abcdef", &e);
  ASSERT_GE(fd, 0);
  struct Row {
    GUID uuid;
    std::uint16_t major, minor;
    std::uint32_t status;
  } rows[] = {{KTRpcInterfaceUUID, 1, 0, 0},
              {KTRpcInterfaceUUID, 2, 0, KT_RPC_S_UNKNOWN_IF},
              {KTRpcInterfaceUUID, 1, 1, KT_RPC_S_UNKNOWN_IF},
              {GUID{1, 2, 3, {4}}, 1, 0, KT_RPC_S_UNKNOWN_IF}};
  // All four frames use one connection, so a refused interface must leave it open for the next
  // row. Ping replies have no body, so 12 bytes are the whole reply.
  for (auto& r : rows) {
    auto f = KTRpcRequestFrame(0, {}, r.uuid, r.major, r.minor);
    ASSERT_TRUE(os::escreverExato(fd, f.data(), f.size()));
    std::uint8_t head[12];
    ASSERT_TRUE(os::lerExato(fd, head, sizeof head));
    // The status starts at byte 4, lowest byte first; only its low 16 bits are compared.
    EXPECT_EQ(head[4] | (head[5] << 8), static_cast<int>(r.status));
  }
  os::fecharCanalConexao(fd);
  KTRpcStopServer();
}

TEST_F(Transport, TheFolderMustBeOursAloneAndNoLink) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool root;  // needs root to stage
  } rows[] = {
      {"open to others", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); }, false},
      {"a link to a good folder",
       [this](const fs::path& p) {
         fs::create_directory(tmp_ / "real");
         ::chmod((tmp_ / "real").c_str(), 0700);
         // The target is ours and 0700, so only the link itself can be the reason for refusal.
         fs::create_directory_symlink(tmp_ / "real", p);
       },
       false},
      {"a file", [](const fs::path& p) { teste::escreverArquivo(p, ""); }, false},
      {"another user's",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         // If the owner could not be changed, the folder would be a good one and the row would
         // prove nothing.
         if (::chown(p.c_str(), 65534, 65534) != 0) std::abort();
       },
       true},
  };
  int n = 0;
  for (auto& r : rows) {
    if (r.root && ::getuid() != 0) continue;
    // Each row run gets a new path, so nothing staged earlier is in its way.
    fs::path p = tmp_ / ("f" + std::to_string(n++));
    r.make(p);
    setenv("OS_RPC_DIR", p.c_str(), 1);
    int e = 0;
    EXPECT_EQ(os::pastaCanais(&e), "") << r.name;
    EXPECT_EQ(e, EACCES) << r.name;
    e = 0;
    EXPECT_EQ(os::escutarCanal("x", &e), nullptr) << r.name;
    e = 0;
    EXPECT_LT(os::conectarCanal("x", &e), 0) << r.name;
  }
  // A fresh one is made 0700.
  setenv("OS_RPC_DIR", (tmp_ / "fresh").c_str(), 1);
  int e = 0;
  ASSERT_EQ(os::pastaCanais(&e), (tmp_ / "fresh").string());
  struct stat st{};
  ASSERT_EQ(::stat((tmp_ / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Transport, AnEndpointInUseIsRefusedAndADeadOnesNameTakenOver) {
  int e = 0;
  os::PontoEscuta* a = os::escutarCanal("Taken", &e);
  ASSERT_NE(a, nullptr) << e;
  EXPECT_EQ(os::escutarCanal("Taken", &e), nullptr);
  EXPECT_EQ(e, EADDRINUSE);
  // A listener that died leaves its socket file behind.
  int fd = os::conectarCanal("Taken", &e);
  // Nothing here accepts; a Unix stream connect completes once it is queued at the listener.
  EXPECT_GE(fd, 0);
  os::fecharCanalConexao(fd);
  os::fecharCanal(a);
  EXPECT_LT(os::conectarCanal("Taken", &e), 0);
  os::PontoEscuta* b = os::escutarCanal("Taken", &e);
  ASSERT_NE(b, nullptr);
  os::fecharCanal(b);
  // The endpoint becomes a file name in the folder, so these would name the folder itself, its
  // parent or a path below it.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(os::escutarCanal(bad, &e), nullptr) << bad;
}

// Backslashes count as escapes only before a quote. Three and a quote give one backslash and a
// literal quote; four and a quote give two, and the quote opens a quoted part. Inside quotes, a
// doubled quote gives one.
TEST(CommandLine, SplitAsTheWindowsRunTimeDoes) {
  struct Row {
    std::u16string line;
    std::vector<std::string> pieces;
  } rows[] = {
      {u"\"/a b/FeltrixHelper.exe\" \"Carvolet_1:2@3\"", {"/a b/FeltrixHelper.exe", "Carvolet_1:2@3"}},
      {u"\"\" \"x\"", {"", "x"}},
      {u"p a\\\\\\\"b \"c d\"e", {"p", "a\\\"b", "c de"}},
      {u"p \"a\"\"b\" \\\\\\\\\"c\"", {"p", "a\"b", "\\\\c"}},
  };
  for (auto& r : rows) EXPECT_EQ(os::dividirLinhaDeComando(r.line), r.pieces);
  int e = 0;
  EXPECT_FALSE(os::iniciarLinhaDeComando(u"\"\" \"x\"", &e));
  EXPECT_FALSE(os::iniciarLinhaDeComando(u"\"/no/such/program\" \"x\"", &e));
  EXPECT_EQ(e, ENOENT);
}

}  // namespace
