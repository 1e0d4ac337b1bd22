// The object connection between real processes (tests/connection_peer.cpp).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filho.hpp"
#include "pasta_temp.hpp"
#include "raw_end.hpp"
#include "zo/ZoConnection.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;

namespace {

// Runs the peer program as a child process, with a mode and a name as its arguments. Its output is
// read line by line, and "ready" has to be taken first: the peer prints it once the name is
// registered, so a lookup made earlier could find nothing. wait() gives the exit status, 0 after
// "stop" and 3 when the name was taken.
class Peer : public teste::Filho {
public:
    explicit Peer(std::vector<std::string> args) : Filho(teste::programa("platform/zo/zo_connection_peer"), args) {}
    std::string line() { return linha(); }
    int wait() { return esperar(); }
    void kill() { matar(); }
};

// Points the connection code at a folder of the test's own. The peer reads the same variable, so a
// Peer has to be created in the test body, after SetUp has set it.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No code here makes the "names" subfolder, so its mode, tested further down, is the one
        // the connection code chose.
        folder_ = (dir_ / "names").string();
        ::setenv("ZO_CONNECTION_DIR", folder_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZO_CONNECTION_DIR"); }
    // Gives null when the lookup fails, without saying why; tests that go on to use the proxy
    // assert it first.
    Ref<ZoDistantObject> lookUp(const char* name) {
        return ZoConnection::rootProxyForConnectionWithRegisteredName(ZoStr(name));
    }
    teste::PastaTemp dir_;
    std::string folder_;
};

// With an error_code, a path that cannot be examined counts as missing instead of throwing.
bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

TEST_F(ConnectionTest, TwoWayCallsCarryPropertyListsBooleansIntegersAndNil) {
    Peer peer({"serve", "test.echo"});
    ASSERT_EQ(peer.line(), "ready");
    auto proxy = lookUp("test.echo");
    ASSERT_TRUE(proxy);

    auto list = ZoMutableDictionary::dictionary();
    list->setObject(ZoArray::arrayWithObjects({ZoStr("a"), ZoNumber::numberWithInt(7)}), "list");
    list->setObject(ZoNumber::yes(), "flag");
    Ref<ZoError> error;
    // echo: hands its argument back, so the dictionary is encoded and decoded in both directions.
    // The comparison is by content and reaches the nested array, its string and its integer, and
    // the flag.
    Ref<ZoObject> back = proxy->sendMessage("echo:", {list}, &error);
    ASSERT_TRUE(back) << (error ? error->localizedDescription()->utf8() : "");
    EXPECT_TRUE(back->isEqual(list));

    // The peer casts both arguments to ZoNumber and answers nil if either is something else, so 42
    // also shows that the integers arrived as numbers.
    Ref<ZoObject> sum = proxy->sendMessage("add:to:", {ZoNumber::numberWithInt(40), ZoNumber::numberWithInt(2)});
    ASSERT_TRUE(cast<ZoNumber>(sum.get()));
    EXPECT_EQ(cast<ZoNumber>(sum.get())->longLongValue(), 42);

    // The nil in the middle has to keep its place: dropping it would make the count 2, and an
    // argument that is no array would make it -1.
    Ref<ZoObject> counted =
        proxy->sendMessage("count:of:and:", {ZoStr("x"), nullptr, ZoNumber::numberWithBool(false)});
    ASSERT_TRUE(cast<ZoNumber>(counted.get()));
    EXPECT_EQ(cast<ZoNumber>(counted.get())->longLongValue(), 3);

    // The answer is a boolean number, so a nil argument can be told from a nil answer.
    Ref<ZoObject> wasNil = proxy->sendMessage("isNil:", {nullptr});
    ASSERT_TRUE(cast<ZoNumber>(wasNil.get()));
    EXPECT_TRUE(cast<ZoNumber>(wasNil.get())->boolValue());
    // A nil answer is no failure.
    error = nullptr;
    // sendMessage returns null both for a nil answer and for a failure; only the error tells them
    // apart, which is why it was cleared just before.
    EXPECT_FALSE(proxy->sendMessage("echo:", {nullptr}, &error));
    EXPECT_FALSE(error);

    // A method that raises gives the caller an error; the receiver goes on.
    EXPECT_FALSE(proxy->sendMessage("raise", {}, &error));
    // The peer's handler throws a std::runtime_error, which must come back as an error and not end
    // the peer's run loop.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ZoConnectionFailed);
    EXPECT_TRUE(proxy->sendMessage("echo:", {ZoStr("still")}));

    // "stop" sets a flag that the peer tests between run loop turns of 0.2 s, after which it exits
    // with 0.
    EXPECT_TRUE(proxy->sendOnewayMessage("stop"));
    EXPECT_EQ(peer.wait(), 0);
}

TEST_F(ConnectionTest, AOnewayCallReturnsBeforeTheReceiverHasFinished) {
    Peer peer({"serve", "test.gate"});
    ASSERT_EQ(peer.line(), "ready");
    auto proxy = lookUp("test.gate");
    ASSERT_TRUE(proxy);
    const auto gate = dir_ / "gate";
    // The receiver waits for the gate file that only this side makes after
    // the send has returned.
    ASSERT_TRUE(proxy->sendOnewayMessage("gate:", {ZoStr(gate.string())}));
    // The handler polls for the gate 6000 times at 10 ms, about a minute, before it gives up.
    // Until then ".done" cannot exist, so this check does not depend on which process is faster.
    EXPECT_FALSE(fileExists(gate.string() + ".done"));
    teste::escreverArquivo(gate, "open");
    // Messages of one conversation are handled in order.
    EXPECT_TRUE(proxy->sendMessage("echo:", {ZoStr("after")}));
    // The answer to echo: came after the gate handler had ended, so the file must be there already
    // and no polling is needed.
    EXPECT_TRUE(fileExists(gate.string() + ".done"));
    proxy->sendOnewayMessage("stop");
    EXPECT_EQ(peer.wait(), 0);
}

TEST_F(ConnectionTest, ALiveNameCannotBeTakenButADeadHoldersCan) {
    // Held by pointer so that the holder of the name can be killed and destroyed in the middle of
    // the test.
    auto peer = std::make_unique<Peer>(std::vector<std::string>{"serve", "test.name"});
    ASSERT_EQ(peer->line(), "ready");
    // Neither another process nor this one takes it.
    Peer second({"serve", "test.name"});
    EXPECT_EQ(second.line(), "taken");
    EXPECT_EQ(second.wait(), 3);
    // The same object is refused now and registers the name later, so a failed attempt must leave
    // it usable.
    Ref<ZoConnection> mine = make<ZoConnection>();
    EXPECT_FALSE(mine->registerName(ZoStr("test.name")));

    peer->kill();
    peer.reset();
#ifndef _WIN32
    // The socket stays behind its dead holder; the name is free all the same.
    EXPECT_TRUE(fileExists(folder_ + "/test.name"));
#endif
    // Has to come before the next registration, while the socket file exists but nobody listens on
    // it.
    EXPECT_FALSE(lookUp("test.name"));
    ASSERT_TRUE(mine->registerName(ZoStr("test.name")));
#ifndef _WIN32
    // Masking with 0777 leaves the permission bits alone; 0700 means that only the owner can enter
    // the folder and reach the sockets.
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    // Names are names, not paths.
    EXPECT_FALSE(make<ZoConnection>()->registerName(ZoStr("../escape")));
    // As a path this would lead back to the name just registered, so a null result comes from the
    // form of the name and not from a missing socket.
    EXPECT_FALSE(lookUp("../names/test.name"));
}

TEST_F(ConnectionTest, TheCheckerRefusesUnlistedSelectorsAndUnansweredOnesLeaveTheReceiverRunning) {
    Peer peer({"checked", "test.checked"});
    ASSERT_EQ(peer.line(), "ready");
    auto proxy = lookUp("test.checked");
    ASSERT_TRUE(proxy);
    // For oneway rows the code is not compared, since such a send returns before the receiver has
    // judged the message.
    struct Row {
        const char* selector;
        bool oneway;
        ZoConnectionError code;  // for two-way sends
    };
    const Row rows[] = {
        {"add:to:", false, ZoConnectionRefused},    // the target has it, the protocol does not
        {"raise", true, ZoConnectionRefused},       // dropped, oneway
        {"notThere", false, ZoConnectionUnanswered},
        {"notThereOneway", true, ZoConnectionUnanswered},
        {"hash", false, ZoConnectionUnanswered},    // the base protocol's, not in the class's table
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.selector);
        Ref<ZoError> error;
        if (row.oneway) {
            // True says only that the message went out; what the receiver made of it is seen
            // through the echo: below.
            EXPECT_TRUE(proxy->sendOnewayMessage(row.selector, {}, &error));
        } else {
            EXPECT_FALSE(proxy->sendMessage(row.selector, {ZoNumber::numberWithInt(1), ZoNumber::numberWithInt(2)}, &error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), row.code);
        }
        // Sent on the same proxy after each row: an answer shows that the refused or unanswered
        // message ended neither the peer nor the conversation.
        Ref<ZoObject> back = proxy->sendMessage("echo:", {ZoStr("alive")});
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(ZoStr("alive")));
    }
    proxy->sendOnewayMessage("stop");
    EXPECT_EQ(peer.wait(), 0);
}

#ifndef _WIN32
TEST_F(ConnectionTest, APeerOfAnotherUserIsRefused) {
    // The peer switches to uid and gid 65534, which an ordinary user may not do.
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    Ref<ZoConnection> server = make<ZoConnection>();
    server->setRootObject(ZoStr("root"));
    ASSERT_TRUE(server->registerName(ZoStr("test.users")));
    Peer peer({"dropped", "test.users"});
    std::atomic<bool> done{false};
    std::string lookup, raw;
    // line() blocks until the peer prints, and the peer waits on this process as its server.
    // Reading on a second thread leaves this one free to turn the run loop.
    std::thread reader([&] {
        lookup = peer.line();
        raw = peer.line();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline)
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.05, false);
    // After the join both strings can be read without a lock, as the reader no longer writes them.
    reader.join();
    EXPECT_EQ(lookup, "lookup refused");
    EXPECT_EQ(raw, "raw refused");
    EXPECT_EQ(peer.wait(), 0);
    // Neither the lookup nor the raw connection may leave a conversation behind.
    EXPECT_EQ(server->conversationCount(), 0u);
}
#endif

TEST_F(ConnectionTest, AMessageOnTheWireIsABinaryPropertyListThatPlistlibReads) {
    Peer peer({"raw", "test.raw"});
    ASSERT_EQ(peer.line(), "ready");
    auto proxy = lookUp("test.raw");
    ASSERT_TRUE(proxy);
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoNumber::numberWithInt(3), "count");
    // Oneway, because the raw peer reads a single frame and never answers; a two-way send would
    // get no reply.
    ASSERT_TRUE(proxy->sendOnewayMessage("runFirstSyncDialog:hasBeenReset:", {info, ZoNumber::yes()}));
    const std::string hex = peer.line();
    // Eight hex digits are the four length bytes, so anything longer has a body as well.
    ASSERT_GT(hex.size(), 8u);
    const std::string out = teste::rodarPython(R"(
import plistlib, sys
raw = bytes.fromhex(sys.stdin.read().strip())
n = int.from_bytes(raw[:4], 'big')
assert n == len(raw) - 4, (n, len(raw))
assert raw[4:12] == b'bplist00'
m = plistlib.loads(raw[4:])
print(m['Kind'], m['Selector'], m['Sequence'])
print(m['Arguments'][0]['V']['count'], m['Arguments'][1]['V'])
)",
                                               hex);
    // Sequence 1 in the first frame received shows that the lookup sent no message of its own.
    // "True" instead of 1 shows that the boolean kept its type.
    EXPECT_EQ(out, "Oneway runFirstSyncDialog:hasBeenReset: 1\n3 True\n");
    EXPECT_EQ(peer.wait(), 0);
}

TEST_F(ConnectionTest, BytesThatAreNoMessageAndMessagesAboveTheCapAreNotTaken) {
    Peer peer({"serve", "test.cap"});
    ASSERT_EQ(peer.line(), "ready");
    // The length is given apart from the body so that a frame can claim more than it carries. It
    // is written high byte first: a claim of 258 becomes 00 00 01 02.
    auto frameOf = [](const std::string& body, std::size_t claimed) {
        std::string bytes(4, '\0');
        bytes[0] = char(claimed >> 24), bytes[1] = char(claimed >> 16), bytes[2] = char(claimed >> 8), bytes[3] = char(claimed);
        return bytes + body;
    };
    // Not a property list, and a property list that is no message: dropped,
    // the conversation goes on (an answer follows on it).
    zotest::RawEnd s;
    ASSERT_TRUE(s.connect(ZoConnection::endpointForName(ZoStr("test.cap"))));
    for (const std::string& body : {std::string("not a property list at all"),
                                   std::string("<plist version=\"1.0\"><array><string>x</string></array></plist>")})
        ASSERT_TRUE(s.send(frameOf(body, body.size())));
    const std::string call =
        "<plist version=\"1.0\"><dict><key>Kind</key><string>Call</string><key>Sequence</key><integer>1</integer>"
        "<key>Selector</key><string>echo:</string><key>Arguments</key><array><dict><key>V</key><string>x</string>"
        "</dict></array></dict></plist>";
    ASSERT_TRUE(s.send(frameOf(call, call.size())));
    char reply[4096];
    // Any bytes will do, as the reply is not parsed. Had one of the two bad frames closed the
    // conversation, nothing would arrive here.
    EXPECT_GT(s.receive(reply, sizeof reply, 60000), 0);
    // A length above the cap ends that conversation only.
    ASSERT_TRUE(s.send(frameOf("", ZoConnection::kMaxMessage + 1)));
    char c;
    // Only the length went out, so the peer has to decide before any body arrives. A result of 0
    // is the end of the stream.
    EXPECT_EQ(s.receive(&c, 1, 60000), 0);
    s.close();
    // Others are still served.
    auto proxy = lookUp("test.cap");
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(proxy->sendMessage("echo:", {ZoStr("still")}));
    // And the sender never writes what the receiver would not take.
    Ref<ZoError> error;
    // The data alone fills the cap, so the message around it is bound to exceed it. The temporary
    // string lives until the whole call has ended.
    EXPECT_FALSE(proxy->sendMessage("echo:", {ZoData::dataWithBytes(std::string(ZoConnection::kMaxMessage, 'x').data(),
                                                                   ZoConnection::kMaxMessage)},
                                    &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ZoConnectionBadMessage);
    // The refused send must leave the conversation in step, so the same proxy is used again.
    EXPECT_TRUE(proxy->sendMessage("echo:", {ZoStr("after")}));
    proxy->sendOnewayMessage("stop");
    EXPECT_EQ(peer.wait(), 0);
}

TEST_F(ConnectionTest, ConversationsQueueWhileAHandlerTurnsTheRunLoop) {
    // This process serves; two peers' calls arrive while the first handler
    // turns the run loop, and the second waits for it.
    class Slow : public ZoObject {
    public:
        std::vector<std::string> order;
        int depth = 0;
        bool overlapped = false;
    };
    // The method below captures nothing and finds its target through this pointer, which must be
    // set before a call can arrive.
    static Slow* slow = nullptr;
    // A static initialiser registers the class once per process, even if the test is repeated.
    static ZoClass* cls = [] {
        auto* c = ZoClass::registerClass("ConnectionTestSlow", ZoObject::staticClass(), nullptr);
        c->addMethod("note:", [](ZoObject*, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
            // The old depth is tested: 0 for a handler that runs alone, 1 if a second call enters
            // while the first is still turning the run loop.
            if (slow->depth++) slow->overlapped = true;
            slow->order.push_back(cast<ZoString>(a)->utf8());
            // A handler that turns the run loop, as a dialog does.
            ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.3, false);
            --slow->depth;
            return ZoNumber::yes();
        });
        return c;
    }();
    (void)cls;
    // Reports the registered class as its own, so that note: is found in that class's method
    // table.
    struct Counted : Slow {
        ZoClass* classObject() const override { return ZoClass::classNamed("ConnectionTestSlow"); }
    };
    auto target = make<Counted>();
    slow = target.get();
    Ref<ZoConnection> server = make<ZoConnection>();
    server->setRootObject(target);
    // Set before the name is registered, so no call can come in while queueing is off.
    server->setIndependentConversationQueueing(true);
    ASSERT_TRUE(server->registerName(ZoStr("test.queue")));
    std::atomic<int> answered{0};
    // Runs on a thread of its own and looks the name up there. A failed lookup or call just leaves
    // the counter short, and the loop below then runs to its deadline.
    auto call = [&](const char* what) {
        auto proxy = ZoConnection::rootProxyForConnectionWithRegisteredName(ZoStr("test.queue"));
        if (proxy && proxy->sendMessage("note:", {ZoStr(what)})) ++answered;
    };
    std::thread a(call, "a"), b(call, "b");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both callers block until this thread, which serves them, has turned the run loop often
    // enough to answer.
    while (answered < 2 && std::chrono::steady_clock::now() < deadline)
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.05, false);
    a.join();
    b.join();
    EXPECT_EQ(answered.load(), 2);
    // Only the number is checked, since either thread may get in first.
    EXPECT_EQ(target->order.size(), 2u);
    EXPECT_FALSE(target->overlapped);
    // The target dies with this test, and the static pointer would outlive it.
    slow = nullptr;
}

}  // namespace
