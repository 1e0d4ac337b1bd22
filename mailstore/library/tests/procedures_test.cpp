// The client side of the interface's procedures against a scripted helper:
// each request body as the interface lays it out (written out here by
// hand), and each reply's outs and result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/KTRpcProcedures.hpp"
#include "os/linha_comando.hpp"
#include "pasta_temp.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes a number as the bodies carry it, four bytes with the lowest first: L(0x8030) gives
// "30800000". The buffer holds eight hex digits and the terminator.
std::string L(std::uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return b;
}
// A string goes as its number of units, the closing zero counted, then each unit low byte first:
// W(u"N") gives "02000000", "4e00", "0000".
std::string W(const std::u16string& s) {
  std::string out = L(static_cast<std::uint32_t>(s.size() + 1));
  for (char16_t c : s + u'\0') {
    char b[5];
    std::snprintf(b, sizeof b, "%02x%02x", c & 0xFF, c >> 8);
    out += b;
  }
  return out;
}
const std::string P = L(1), N = L(0);  // a [unique] pointer present / null
const GUID kGuid = {0x00020301, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// kGuid in wire order: the first three fields have their bytes reversed and the last eight stay as
// they are, so 0x00020301 becomes "01030200".
const std::string G = "01030200" "0000" "0000" "c000000000000046";

// One scripted exchange: the helper answers the procedure with reply, call runs the client
// function, and request and result are what must come of it. A null check means there are no outs
// left to look at.
struct Case {
  std::uint32_t procedure;
  std::string reply;  // the helper's reply body
  std::function<long()> call;
  std::string request;  // the body the helper must receive
  long result;
  std::function<void()> check;
};

// Outs shared by the cases. Each check reads them straight after its own call, before a later case
// writes them again.
ULONG o1, o2;
BYTE eid[] = {0xAA, 0xBB, 0xCC};
BYTE buffer[4];

// The argument objects are static because the calls run after this function has returned; static
// storage also lets the lambdas use them without a capture.
std::vector<Case> cases() {
  WCHAR profile[] = u"Outlook";
  static SBinary bins[] = {{3, eid}};
  static SBinaryArray list{1, bins};
  static KTRpcAcctVariant account{PT_UNICODE, {.pwsz = const_cast<WCHAR*>(u"a@b")}};
  static MAPIINIT_0 init{0, 8};
  (void)profile;
  // A reply holds the outs in order, then the return value: L(41) + L(0) sets o1 to 41 and returns
  // 0. In a request P or N goes before a pointer that may be null; one that may not, such as the
  // entry ID of procedure 15, has no marker.
  return {
      {5, L(0), [] { return KTRpcMAPIInitialize(&init); }, L(0) + L(8), 0, nullptr},
      {8, L(41) + L(0), [] { return KTRpcMAPILogonEx(0, u"Outlook", nullptr, 0x8030, &o1); },
       L(0) + P + W(u"Outlook") + N + L(0x8030), 0, [] { EXPECT_EQ(o1, 41u); }},
      {12, L(3), [] { return KTRpcUnknownAddRef(41); }, L(41), 3, nullptr},
      {15, L(77) + L(0), [] { return KTRpcMAPISessionOpenMsgStore(41, 0, 3, eid, &kGuid, 0x10, &o1); },
       L(41) + L(0) + L(3) + L(3) + "aabbcc" + P + G + L(0x10), 0, [] { EXPECT_EQ(o1, 77u); }},
      {17, L(3) + L(78) + L(0), [] { return KTRpcOpenEntry(17, 41, 0, nullptr, nullptr, 0, &o1, &o2); },
       L(41) + L(0) + N + N + L(0), 0, [] {
         EXPECT_EQ(o1, 3u);
         EXPECT_EQ(o2, 78u);
       }},
      {25, L(1) + L(0), [] { return KTRpcCompareEntryIDs(25, 77, 3, eid, 0, nullptr, 0, &o1); },
       L(77) + L(3) + P + L(3) + "aabbcc" + L(0) + N + L(0), 0, [] { EXPECT_EQ(o1, 1u); }},
      {30, L(2) + P + L(2) + "0102" + L(0),
       [] {
         // These outs are locals, so they are checked inside the call, before the block is freed.
         ULONG cb = 0;
         BYTE* e = nullptr;
         long hr = KTRpcAddrBookCreateOneOff(5, u"N", u"SMTP", u"a@b", 0, &cb, &e);
         EXPECT_EQ(cb, 2u);
         EXPECT_EQ(e[1], 2);
         std::free(e);
         return hr;
       },
       L(5) + W(u"N") + W(u"SMTP") + W(u"a@b") + L(0), 0, nullptr},
      {36, L(0), [] { return KTRpcMAPIFolderCopyMessages(9, &list, nullptr, 10, 0, 0, 1); },
       L(9) + L(1) + P + L(1) + L(3) + P + L(3) + "aabbcc" + N + L(10) + L(0) + L(0) + L(1), 0, nullptr},
      {38, L(90) + L(0), [] { return KTRpcMAPIFolderCreateFolder(9, 1, u"Sync", nullptr, nullptr, 0, &o1); },
       L(9) + L(1) + W(u"Sync") + N + N + L(0), 0, [] { EXPECT_EQ(o1, 90u); }},
      {43, L(4) + L(91) + L(0), [] { return KTRpcMessageCreateAttach(8, nullptr, 0, &o1, &o2); }, L(8) + N + L(0),
       0, [] {
         EXPECT_EQ(o1, 4u);
         EXPECT_EQ(o2, 91u);
       }},
      {53, L(60) + L(0), [] { return KTRpcOlkAccountManagerFindAccount(3, 0x0001001F, &account, &o1); },
       L(3) + L(0x0001001F) + L(31) + P + W(u"a@b"), 0, [] { EXPECT_EQ(o1, 60u); }},
      {55, L(61) + L(0), [] { return KTRpcOlkAccountManagerEnumerateAccounts(3, &kGuid, nullptr, 0, &o1); },
       L(3) + P + G + N + L(0), 0, [] { EXPECT_EQ(o1, 61u); }},
      {58, L(0) + L(1), [] { return KTRpcOlkEnumGetNext(61, &o1); }, L(61), 1, nullptr},
      {62, L(4) + "6869210a" + L(3) + L(0), [] { return KTRpcStreamRead(12, buffer, 4, &o1); }, L(12) + L(4), 0, [] {
         // The array in the reply has four bytes while the count read is 3: the whole array must
         // reach the buffer, whatever the count says.
         EXPECT_EQ(o1, 3u);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "hi!\n");
       }},
      {7, "", [] {
         KTRpcMAPICrashRecovery(1);
         return 0L;
       },
       L(1), 0, nullptr},
  };
}

// Gives the code of a KTRpcException raised by f, or 0 when f returns normally. Other exceptions
// pass through and fail the test.
unsigned long codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KTRpcException& e) {
    return e.code();
  }
  return 0;
}

class Procedures : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OS_RPC_DIR", (tmp_ / "rpc").c_str(), 1);
    setenv("KT_HELPER_JOURNAL", (tmp_ / "helper").c_str(), 1);
    setenv("KT_SCRIPT", (tmp_ / "script").c_str(), 1);
    setenv("FELTRIX_TIME_SCALE", "1", 1);
  }
  void TearDown() override {
    // The stop goes through the binding, so it comes before the delete. The pointer is then
    // cleared so that the next test does not find a deleted binding.
    if (KTRpcImplicitHandle) KTRpcGuard([] { KTRpcStopServer(); });
    delete KTRpcImplicitHandle;
    KTRpcImplicitHandle = nullptr;
  }
  void start(const std::string& script) {
    // The script must be in place before the helper is launched.
    teste::escreverArquivo(tmp_ / "script", script);
    std::string endpoint = "Procedures_1:2@00000000000000aa";
    std::string line = "\"" + std::string(SCRIPTED_HELPER) + "\" \"" + endpoint + "\"";
    int e = 0;
    ASSERT_TRUE(os::iniciarLinhaDeComando(std::u16string(line.begin(), line.end()), &e));
    KTRpcBinding* b = nullptr;
    ASSERT_EQ(KTRpcBinding::fromString(u"ncalrpc", std::u16string(endpoint.begin(), endpoint.end()), &b), 0u);
    KTRpcImplicitHandle = b;
    // The helper needs time to start listening, so a ping is tried up to 300 times, 10 ms apart:
    // at least three seconds before giving up.
    for (int i = 0; i < 300; ++i) {
      if (KTRpcGuard([] { KTRpcPing(); }) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the helper never listened";
  }
  // The bodies the helper received, by procedure, in order (pings left out).
  std::vector<std::pair<int, std::string>> received() const {
    std::vector<std::pair<int, std::string>> v;
    std::ifstream in(tmp_ / "helper");
    for (std::string l; std::getline(in, l);) {
      std::istringstream s(l);
      std::string word, ms, body;
      int proc;
      // A line counts only if it has all four fields and starts with "call". The third is read
      // just to get past it, and a body of "-" stands for an empty one.
      if (s >> word >> proc >> ms >> body && word == "call" && proc != 0) v.push_back({proc, body == "-" ? "" : body});
    }
    return v;
  }
  teste::PastaTemp tmp_;
};

TEST_F(Procedures, RequestsAndRepliesAsTheInterfaceLaysThemOut) {
  auto all = cases();
  std::string script;
  // All replies are scripted before the helper starts, one line a case, such as "reply 12 0
  // 03000000".
  for (auto& c : all) script += "reply " + std::to_string(c.procedure) + " 0 " + (c.reply.empty() ? "-" : c.reply) + "\n";
  start(script);
  for (auto& c : all) {
    // Starts at -1, which no case expects, so a call that raised also fails the comparison of
    // results.
    long r = -1;
    EXPECT_EQ(codeOf([&] { r = c.call(); }), 0u) << c.procedure;
    EXPECT_EQ(r, c.result) << c.procedure;
    if (c.check) c.check();
  }
  auto got = received();
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(got[i].first, static_cast<int>(all[i].procedure));
    EXPECT_EQ(got[i].second, all[i].request) << all[i].procedure;
  }
}

TEST_F(Procedures, NullRefsAndBadRepliesNeverReachTheCaller) {
  // Procedure 12 answers with two bytes where a result needs four, 48 answers with status 1783 and
  // no body, and 56 sends a count of 7, a result of 0 and one byte too many.
  start("reply 12 0 0100\nreply 48 1783 -\nreply 56 0 0700000000000000ff\n");
  // A marker value: it must still be 5 after all the failing calls.
  ULONG out = 5;
  // Refused before sending: nothing reaches the helper.
  EXPECT_EQ(codeOf([&] { KTRpcMAPIPropOpenProperty(1, 2, nullptr, 0, 0, &out); }), KT_RPC_X_NULL_REF_POINTER);
  EXPECT_EQ(codeOf([&] { KTRpcMAPISessionOpenMsgStore(1, 0, 3, nullptr, nullptr, 0, &out); }),
            KT_RPC_X_NULL_REF_POINTER);
  EXPECT_EQ(codeOf([&] { KTRpcMAPIFolderCreateFolder(1, 1, nullptr, nullptr, nullptr, 0, &out); }),
            KT_RPC_X_NULL_REF_POINTER);
  EXPECT_EQ(codeOf([&] { KTRpcMAPITableGetRowCount(1, 0, nullptr); }), KT_RPC_X_NULL_REF_POINTER);
  EXPECT_EQ(codeOf([&] { KTRpcMAPIInitialize(nullptr); }), KT_RPC_X_NULL_REF_POINTER);
  // KTRpcOpenEntry takes the procedure number from its caller, and 99 is not one it accepts.
  EXPECT_EQ(codeOf([&] { KTRpcOpenEntry(99, 1, 0, nullptr, nullptr, 0, &out, &out); }), KT_RPC_S_PROCNUM_OUT_OF_RANGE);
  EXPECT_TRUE(received().empty());
  // A short reply, a fault, a reply with bytes left over: raised, outs untouched.
  EXPECT_EQ(codeOf([&] { KTRpcUnknownAddRef(1); }), KT_RPC_X_BAD_STUB_DATA);
  EXPECT_EQ(codeOf([&] { KTRpcMAPITableGetRowCount(1, 0, &out); }), KT_RPC_X_BAD_STUB_DATA);
  // The count and result in this reply are well formed, but the extra byte condemns the whole
  // reply, so the 7 must not reach out.
  EXPECT_EQ(codeOf([&] { KTRpcOlkEnumGetCount(1, &out); }), KT_RPC_X_BAD_STUB_DATA);
  EXPECT_EQ(out, 5u);
  // A procedure the helper does not know.
  EXPECT_EQ(codeOf([&] { KTRpcOlkEnumReset(1); }), KT_RPC_S_PROCNUM_OUT_OF_RANGE);
}

}  // namespace
