// The process link's reader and writer over a real pipe pair: framing,
// limits, request building, and whole messages from two writing threads.
#include "parvex/QVRProcessLink.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/pipe_nomeado.hpp"
#include "os/sistema.hpp"
#include "parvex/QVRNames.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace {

using namespace zo;
using namespace parvex;

// A connected pipe pair in one process: the test plays the parent through raw messages, while the
// code under test reads and writes the child end.
struct Link : testing::Test {
    teste::PastaTemp tmp;
    os::PipeNomeado* listen = nullptr;
    os::PipeNomeado* parent = nullptr;
    QVRPipeHandle child = QVRInvalidPipeHandle;

    void SetUp() override {
        ::setenv("OS_PIPE_DIR", (tmp / "pipes").string().c_str(), 1);
        // Windows pipe names are one namespace for every program of the
        // prefix.
        static int n = 0;
        // The counter is needed besides the process id because one process makes many pipes, even
        // within one test: link-4242-1, then link-4242-2.
        const std::string name = "link-" + std::to_string(os::idProcesso()) + "-" + std::to_string(++n);
        int e = 0;
        listen = os::criarPipe(name, &e);
        ASSERT_NE(listen, nullptr) << e;
        // Client and server share this thread, so the open has to come back before the accept is
        // called; the pipe is already listening by then.
        child = QVROpenPipe(name.c_str(), &e);
        ASSERT_NE(child, nullptr) << e;
        parent = os::aceitarPipe(listen, &e);
        ASSERT_NE(parent, nullptr) << e;
    }
    void TearDown() override {
        QVRClosePipe(child);
        os::fecharPipe(parent);
        os::fecharPipe(listen);
        ::unsetenv("OS_PIPE_DIR");
    }
    // One call writes one message. The framing cases rely on this, as the split between messages
    // is part of what they test.
    void send(const std::string& bytes) {
        int e = 0;
        ASSERT_EQ(os::escreverMensagem(parent, bytes.data(), bytes.size(), &e), long(bytes.size())) << e;
    }
    // Four bytes, lowest first: 300 is 0x12C and gives 2C 01 00 00.
    static std::string lengthOf(std::uint32_t n) {
        return std::string{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
    }
    std::string receive() {
        // Has room for the longest body allowed and a little more.
        std::vector<char> buf(QVRMaxBodyLength + 16);
        int e = 0;
        long n = os::lerMensagem(parent, buf.data(), buf.size(), &e);
        // An error and an empty message both come back as an empty string, which the callers' size
        // checks then catch.
        return n > 0 ? std::string(buf.data(), n) : std::string();
    }
};

const std::string kDict =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>";

TEST_F(Link, FramingCases) {
    const std::string array = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        // Whether _readDictionary should return a dictionary; false stands for a null result.
        bool read;
    } cases[] = {
        {"length then body", {lengthOf(kDict.size()), kDict}, true},
        {"body shorter than its length", {lengthOf(kDict.size() + 1), kDict}, false},
        {"length and body in one message", {lengthOf(kDict.size()) + kDict}, false},
        {"length 0", {lengthOf(0)}, false},
        {"length above the cap", {lengthOf(QVRMaxBodyLength + 1), kDict}, false},
        {"root not a dictionary", {lengthOf(array.size()), array}, false},
        {"not a property list", {lengthOf(5), "hello"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused case may leave unread messages behind, so each case gets a new pipe pair. The
        // first round replaces the one the framework had set up.
        TearDown();
        SetUp();
        // Everything is sent before the read starts, on the same thread, so the pipe has to hold
        // the messages meanwhile.
        for (const auto& m : c.messages) send(m);
        // The length-0 case sends no body, so the reader must refuse it on the length alone
        // instead of waiting for a second message.
        Ref<ZoDictionary> d = _readDictionary(child, "Child");
        ASSERT_EQ(d != nullptr, c.read);
        if (d) {
            EXPECT_TRUE(cast<ZoString>(d->objectForKey("a"))->isEqualToString("b"));
        }
    }
}

TEST_F(Link, WriteSendsLengthThenBody) {
    auto d = ZoDictionary::dictionaryWithPairs({{ZoStr("k"), ZoNumber::numberWithInt(7)}});
    ASSERT_EQ(_writeDictionary(child, d, "Child"), 0);
    // The declarators are initialised from left to right, so head takes the first message and body
    // the second.
    std::string head = receive(), body = receive();
    ASSERT_EQ(head.size(), 4u);
    EXPECT_EQ(head, lengthOf(body.size()));
    // The body is parsed instead of compared as text, which leaves the writer free in how it lays
    // out the property list.
    auto back = cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(
        ZoData::dataWithBytes(body.data(), body.size()), ZoPropertyListImmutable));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(d));
    // An invalid handle is answered with -1.
    EXPECT_EQ(_writeDictionary(QVRInvalidPipeHandle, d, "Child"), -1);
}

TEST_F(Link, ABodyAboveTheCapIsRefusedBeforeItsLength) {
    // The string alone is as long as the cap, so the property list around it takes the body over
    // the limit.
    std::string big(QVRMaxBodyLength, 'x');
    auto d = ZoDictionary::dictionaryWithPairs({{ZoStr("k"), ZoStr(big)}});
    EXPECT_EQ(_writeDictionary(child, d, "Child"), -1);
    // Nothing went out: the next message is the next whole one.
    ASSERT_EQ(_writeDictionary(child, ZoDictionary::dictionary(), "Child"), 0);
    EXPECT_EQ(receive().size(), 4u);
}

TEST_F(Link, TwoThreadsWriteWholeMessages) {
    constexpr int kEach = 200;
    // Both threads write to the same child handle with no lock here, so keeping a length and its
    // body together is up to _writeDictionary.
    auto writer = [&](const char* who) {
        for (int i = 0; i < kEach; ++i) {
            auto d = ZoDictionary::dictionaryWithPairs({{ZoStr("who"), ZoStr(who)}, {ZoStr("i"), ZoNumber::numberWithInt(i)}});
            ASSERT_EQ(_writeDictionary(child, d, "Child"), 0);
        }
    };
    // The long name makes one thread's bodies some 3000 bytes longer than the other's, so a length
    // followed by the wrong thread's body fails the comparison.
    const std::string longName(3000, 'b');
    // The second thread keeps a pointer into longName, which stays valid because both threads are
    // joined before it goes.
    std::thread a(writer, "a"), b(writer, longName.c_str());
    // Reads 400 pairs while the writers run, so a full pipe is emptied and they can go on. The two
    // threads' messages may come in any order.
    for (int i = 0; i < 2 * kEach; ++i) {
        std::string head = receive(), body = receive();
        ASSERT_EQ(head.size(), 4u);
        ASSERT_EQ(head, lengthOf(body.size())) << i;
    }
    a.join();
    b.join();
}

TEST(Request, BuiltFromKeysAndValues) {
    // Covers both kinds of null: a key with a null value is listed in the signature but gets no
    // entry, while a value with a null key is dropped altogether.
    auto r = _createDictionaryWithRequestAndArgKeysAndValues(
        ZoStr("R"), {{ZoStr("one"), ZoStr("v")}, {ZoStr("two"), nullptr}, {nullptr, ZoStr("lost")}, {ZoStr("three"), ZoNumber::numberWithInt(3)}});
    EXPECT_TRUE(cast<ZoString>(r->objectForKey(QVRRequestKey.get()))->isEqualToString("R"));
    auto* sig = cast<ZoArray>(r->objectForKey(QVRMessageSignatureKey.get()));
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->count(), 3u);
    // The signature keeps the order of the arguments, including the place of the key without a
    // value.
    EXPECT_TRUE(cast<ZoString>(sig->objectAtIndex(1))->isEqualToString("two"));
    EXPECT_EQ(r->objectForKey("two"), nullptr);
    EXPECT_EQ(r->count(), 4u);  // name, signature, one, three
}

}  // namespace

namespace {

using namespace zo;
using namespace parvex;

// The object must be a dictionary, as the result of the cast is used unchecked.
ZoObject* at(const Ref<ZoObject>& o, const char* key) { return cast<ZoDictionary>(o.get())->objectForKey(key); }

TEST(Trace, PasswordsAreRedacted) {
    // A password change names its keys itself; any key naming a password,
    // at any depth, is hidden too.
    Ref<ZoDictionary> change = _createDictionaryWithRequestAndArgKeysAndValues(
        QVRChangeBackupPassword.get(),
        {{ZoStr("t").get(), ZoStr("UDID").get()}, {ZoStr("o").get(), ZoStr("old secret").get()},
         {ZoStr("n").get(), ZoStr("new secret").get()}});
    // The keys "o" and "n" say nothing of a password; they are hidden because of the request they
    // belong to, and "t" in the same request stays readable.
    Ref<ZoObject> shown = QVRRedactedForTrace(change.get());
    EXPECT_TRUE(cast<ZoString>(at(shown, "t"))->isEqualToString("UDID"));
    EXPECT_TRUE(cast<ZoString>(at(shown, "o"))->isEqualToString("<redacted>"));
    EXPECT_TRUE(cast<ZoString>(at(shown, "n"))->isEqualToString("<redacted>"));
    // The request still has to be sent with its real values, so the redaction must work on a copy.
    EXPECT_TRUE(cast<ZoString>(change->objectForKey("o"))->isEqualToString("old secret")) << "the request is untouched";

    // The same dictionary is used directly and inside a list, to cover both ways of nesting.
    auto options = ZoDictionary::dictionaryWithPairs({{ZoStr("Password").get(), ZoStr("pw").get()},
                                                      {ZoStr("RootDirectory").get(), ZoStr("/r").get()}});
    auto list = ZoMutableArray::array();
    list->addObject(options);
    Ref<ZoDictionary> restore = _createDictionaryWithRequestAndArgKeysAndValues(
        QVRRestoreWithApplicationsRequest.get(),
        {{ZoStr("o").get(), options.get()}, {ZoStr("l").get(), list.get()},
         {ZoStr("newPassword").get(), ZoStr("x").get()}});
    shown = QVRRedactedForTrace(restore.get());
    // In this request "o" is an ordinary argument, so it stays a dictionary and only its password
    // entry is replaced.
    auto* o = cast<ZoDictionary>(at(shown, "o"));
    EXPECT_TRUE(cast<ZoString>(o->objectForKey("Password"))->isEqualToString("<redacted>"));
    EXPECT_TRUE(cast<ZoString>(o->objectForKey("RootDirectory"))->isEqualToString("/r"));
    auto* l = cast<ZoDictionary>(cast<ZoArray>(at(shown, "l"))->objectAtIndex(0));
    EXPECT_TRUE(cast<ZoString>(l->objectForKey("Password"))->isEqualToString("<redacted>"));
    // The key only contains the word, which is enough to hide its value.
    EXPECT_TRUE(cast<ZoString>(at(shown, "newPassword"))->isEqualToString("<redacted>"));
    EXPECT_TRUE(cast<ZoString>(at(shown, "QVRRequestKey"))->isEqualToString("QVRRestoreWithApplicationsRequest"));
}

}  // namespace
