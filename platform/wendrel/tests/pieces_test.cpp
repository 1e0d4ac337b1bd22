// Pings, progress and file pieces from the simulated handset, and where
// WRHandleSentFilePiece may write.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "handset_process.hpp"

using namespace wendrel;
using namespace wrtest;
using namespace zo;

namespace {

// Gives each test its own sandbox, handset process and root folder, with a local link between the
// two sides. The handset member is declared after the sandbox and so is destroyed before it, while
// the folder holding its files still exists.
class Pieces : public testing::Test {
protected:
    Pieces() {
        HandsetOptions o;
        useLocalLink(o, box, "sync.sock");
        handset = std::make_unique<Handset>(box, o);
        root = box.path("root");
        std::filesystem::create_directories(root);
    }
    // A zero from the connect call is only the start; the ready event arrives while waitFor turns
    // the run loop.
    void ready(Computer& c) {
        ASSERT_EQ(c.connectToDevice(handset->options().udid), 0);
        ASSERT_TRUE(c.waitFor("ready"));
    }
    // Sends the fields as one plain message; a Simulate field picks what the handset sends back.
    // insideCall is set around the send so that a callback arriving from within it can be told
    // from one delivered by the run loop.
    void ask(Computer& c, std::initializer_list<std::pair<const char*, ZoObject*>> fields) {
        auto body = ZoMutableDictionary::dictionary();
        for (auto& [k, v] : fields) body->setObject(v, k);
        c.insideCall = true;
        ASSERT_EQ(WRProcessMessage(c.connection, body, nullptr), 0);
        c.insideCall = false;
    }
    Sandbox box;
    std::unique_ptr<Handset> handset;
    std::string root;
};

TEST_F(Pieces, PingsAndProgressComeAsTheirCallbacks) {
    Computer c;
    ready(c);
    ask(c, {{"Simulate", ZoStr("Ping")}, {"Reason", ZoStr("still here")}});
    ask(c, {{"Simulate", ZoStr("Progress")}, {"Percent", ZoNumber::numberWithInt(42)}});
    ASSERT_TRUE(c.waitFor("progress:42"));
    // The whole list is compared, so an extra, missing or reordered event fails too.
    EXPECT_EQ(c.events, (std::vector<std::string>{"connected", "ready", "ping:still here", "progress:42"}));
    EXPECT_EQ(WRPing(c.connection, ZoStr("Preparing to get changes for device"), nullptr), 0);
    // The handset is another process and writes its journal in its own time, hence the polling;
    // the check below decides the result.
    c.runUntil([&] { return handset->journal().find("recv Ping") != std::string::npos; }, 5);
    EXPECT_NE(handset->journal().find("recv Ping"), std::string::npos);
    EXPECT_FALSE(c.reentered);
}

TEST_F(Pieces, PiecesAreWrittenAtTheirOffsetsInsideTheRoot) {
    Computer c;
    ready(c);
    ASSERT_EQ(WRSetRootDirectory(c.connection, ZoStr(root)), 0);
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
    ask(c, {{"Simulate", ZoStr("FilePiece")},
            {"Dest", ZoStr(root + "/Quillo/App-1.plist")},
            {"Data", ZoData::dataWithBytes(text.data(), text.size())},
            {"PieceSize", ZoNumber::numberWithInt(10)}});
    // The text has 36 bytes, so a piece size of 10 gives pieces of 10, 10, 10 and 6 bytes.
    ASSERT_TRUE(c.runUntil([&] { return c.pieces.size() == 4; }));
    // Quillo is not created by the test, so writing the pieces has to make the folder as well.
    for (auto& [data, info] : c.pieces) ASSERT_EQ(WRHandleSentFilePiece(c.connection, data, info, nullptr), 0);
    EXPECT_EQ(teste::lerArquivo(root + "/Quillo/App-1.plist"), text);
    auto* status = cast<ZoNumber>(c.pieces.back().second->objectForKey(kWRFileStatusKey));
    EXPECT_EQ(status->intValue(), kWRFileStatusComplete);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat((root + "/Quillo/App-1.plist").c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

struct Destination {
    const char* name;
    const char* dest;  // "@" stands for the root
    bool allowed;
};
// Found by GoogleTest through the argument's namespace, so it must stay beside Destination;
// failures then show the case's name.
void PrintTo(const Destination& d, std::ostream* os) { *os << d.name; }

class PieceDestination : public Pieces, public testing::WithParamInterface<Destination> {};

TEST_P(PieceDestination, OnlyTheRootIsWritten) {
    if (std::string(GetParam().name) == "ThroughALink" && linksAreHidden()) GTEST_SKIP() << "links are hidden here";
    // The folder exists so that an escaping write could succeed and be noticed by the emptiness
    // check below.
    std::filesystem::create_directories(box.path("outside"));
    makeLink(box.path("outside"), root + "/link");
    Computer c;
    ASSERT_EQ(WRSetRootDirectory(c.connection, ZoStr(root)), 0);
    std::string dest = GetParam().dest;
    // With "@/../outside/x" this gives the root followed by "/../outside/x", which leads to the
    // sandbox's outside folder. A bare "@" gives the root itself.
    if (dest.rfind("@", 0) == 0) dest = root + dest.substr(1);
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoStr(dest), kWRFileDestKey);
    info->setObject(ZoNumber::numberWithInt(0), kWRFileOffsetKey);
    Ref<ZoData> data = ZoData::dataWithBytes("x", 1);
    Ref<ZoString> reason;
    const int32_t s = WRHandleSentFilePiece(c.connection, data, info, &reason);
    EXPECT_EQ(s == 0, GetParam().allowed) << (reason ? reason->utf8() : "");
    if (!GetParam().allowed) {
        EXPECT_NE(reason, nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(box.path("outside")));
    }
}

// The names become part of the test names, so they must be unique and alphanumeric. ThroughALink
// is also compared in the test body, so renaming it there or here alone would lose the skip.
INSTANTIATE_TEST_SUITE_P(
    Paths, PieceDestination,
    testing::Values(Destination{"Inside", "@/a/b.crash", true}, Destination{"Relative", "a/c.crash", true},
                    Destination{"UpAndOut", "@/../outside/x", false}, Destination{"Elsewhere", "/tmp/x-wendrel", false},
                    Destination{"ThroughALink", "@/link/x", false}, Destination{"TheRootItself", "@", false},
                    Destination{"RelativeUp", "../outside/y", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The destination lies in an existing folder, so the refusal comes from no root having been set.
// The last check shows that a relative path is not accepted as a root.
TEST_F(Pieces, WithoutARootNothingIsWritten) {
    Computer c;
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoStr(root + "/x"), kWRFileDestKey);
    Ref<ZoString> reason;
    EXPECT_EQ(WRHandleSentFilePiece(c.connection, ZoData::dataWithBytes("x", 1), info, &reason), kWRErrorNotAllowed);
    EXPECT_FALSE(std::filesystem::exists(root + "/x"));
    EXPECT_EQ(WRSetRootDirectory(c.connection, ZoStr("relative/root")), kWRErrorInvalidArgument);
}

TEST_F(Pieces, WaitForMessageTurnsTheLoopUntilTheNextMessage) {
    Computer c;
    ready(c);
    ask(c, {{"Text", ZoStr("one")}});
    ASSERT_EQ(WRWaitForMessage(c.connection, nullptr), 0);
    EXPECT_EQ(c.messages.size(), 1u);
    // Inside one of its own callbacks it cannot wait.
    int32_t inner = 0;
    // onEvent runs after the event is recorded, so the last entry is the current one. The inner
    // wait is thus tried while the outer one is still delivering "two".
    c.onEvent = [&](Computer& me) {
        if (me.events.back() == "message") inner = WRWaitForMessage(me.connection, nullptr);
    };
    ask(c, {{"Text", ZoStr("two")}});
    ASSERT_EQ(WRWaitForMessage(c.connection, nullptr), 0);
    EXPECT_EQ(inner, kWRErrorNotAllowed);
    c.onEvent = nullptr;
    handset->kill();
    Ref<ZoString> reason;
    // With the handset killed no message can come, so the wait must end with an error instead of
    // turning the loop forever.
    EXPECT_NE(WRWaitForMessage(c.connection, &reason), 0);
    EXPECT_TRUE(c.has("lost"));
}

}  // namespace
