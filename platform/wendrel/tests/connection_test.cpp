// Connections against the simulated handset, a real process, over AF_UNIX
// and TCP (each test runs in a private network namespace as root).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "handset_process.hpp"
#include "rede_privada.hpp"
#include "zo/ZoNull.hpp"

using namespace wendrel;
using namespace wrtest;
using namespace zo;

namespace {

// Where a TCP link is dialled or listened for.
Ref<ZoMutableDictionary> tcpInfo(const char* host, int port) {
    // The stream type is set explicitly beside host and port. The result is mutable, so a test can
    // change the host and use it again.
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoStr(host), WRInfoHostnameKey.get());
    info->setObject(ZoNumber::numberWithInt(port), WRInfoPortKey.get());
    info->setObject(WRInfoStreamTypeTCP.get(), WRInfoStreamTypeKey.get());
    return info;
}

// Fixed ports need a network of the program's own; under Wine the sockets
// live in the wine server's, which every test program shares.
bool privatePorts() {
#ifdef _WIN32
    return false;
#else
    return teste::redePrivada();
#endif
}

struct Link {
    const char* name;
    bool unixSocket;
};
void PrintTo(const Link& v, std::ostream* os) { *os << v.name; }

class ConnectionOverLink : public testing::TestWithParam<Link> {
protected:
    // The same tests run over both kinds of link; only this choice differs. The Unix socket lives
    // in the test's sandbox, while TCP uses a fixed loopback address and port and therefore needs
    // the private network.
    HandsetOptions options() {
        HandsetOptions o;
        if (GetParam().unixSocket) useLocalLink(o, box, "sync.sock");
        else o.tcp = "127.0.0.2:6666";
        return o;
    }
    Sandbox box;
};

TEST_P(ConnectionOverLink, ConnectsThenReadyAndCarriesPlainMessages) {
    if (!GetParam().unixSocket && !privatePorts()) GTEST_SKIP() << "needs a private network";
    Handset handset(box, options());
    Computer computer;
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(computer.waitFor("ready"));
    // Compares the whole list, so an extra event or the reverse order fails too.
    ASSERT_EQ(computer.events, (std::vector<std::string>{"connected", "ready"}));

    auto body = ZoMutableDictionary::dictionary();
    body->setObject(ZoStr("hello there"), "Text");
    // Raised only around the call, so that a callback arriving before the call returns shows up in
    // reentered.
    computer.insideCall = true;
    ASSERT_EQ(WRProcessMessage(computer.connection, body, nullptr), 0);
    computer.insideCall = false;
    ASSERT_TRUE(computer.waitFor("message"));
    // The handset sends the dictionary back under Body. Comparing it with the original covers
    // encoding and decoding in both directions.
    ZoDictionary* echo = cast<ZoDictionary>(computer.messages.at(0)->objectForKey("Body"));
    ASSERT_NE(echo, nullptr);
    EXPECT_TRUE(echo->isEqual(body));
    EXPECT_FALSE(computer.reentered);
    EXPECT_FALSE(computer.wrongThread);
}

INSTANTIATE_TEST_SUITE_P(Links, ConnectionOverLink, testing::Values(Link{"Unix", true}, Link{"Tcp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Base for the tests that do not depend on the kind of link. They use the local socket, which
// needs no private network; the TCP tests further down check for one themselves.
class Connection : public testing::Test {
protected:
    HandsetOptions unixOptions() {
        HandsetOptions o;
        useLocalLink(o, box, "sync.sock");
        return o;
    }
    Sandbox box;
};

struct Refusal {
    const char* name;
    bool locked;
    int libraryVersion;        // the handset's
    int maxComputerVersion;    // what the handset accepts of the computer (0: its own)
    // The name that must follow "failed:" in the event.
    const char* reason;
};
void PrintTo(const Refusal& v, std::ostream* os) { *os << v.name; }

// Connection is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class HelloRefusal : public Connection, public testing::WithParamInterface<Refusal> {};

TEST_P(HelloRefusal, EndsInConnectionFailedWithTheReason) {
    HandsetOptions o = unixOptions();
    o.locked = GetParam().locked;
    o.libraryVersion = GetParam().libraryVersion;
    Handset handset(box, o);
    if (GetParam().maxComputerVersion) {
        // The limit is written into the handset's state before the computer connects, so that the
        // first exchange already meets it.
        editState(handset.statePath(), [&](ZoMutableDictionary* s) {
            script(s)->setObject(ZoNumber::numberWithInt(GetParam().maxComputerVersion), "MaxComputerLibraryVersion");
        });
    }
    Computer computer;
    // The connect itself succeeds: these refusals depend on what the two sides tell each other,
    // and are reported later as an event.
    ASSERT_EQ(computer.connectToDevice(o.udid), 0);
    ASSERT_TRUE(computer.waitFor(std::string("failed:") + GetParam().reason)) << testing::PrintToString(computer.events);
    // The condition is never true, so this just runs the loop for the given time and lets any
    // unwanted later event arrive. The same idiom is used throughout these tests.
    computer.runUntil([] { return false; }, 0.3);
    EXPECT_EQ(computer.events, (std::vector<std::string>{std::string("failed:") + GetParam().reason}));
    EXPECT_FALSE(computer.reentered);
}

// ComputerGreater has the handset accept computers only up to 200, which this library exceeds;
// HandsetGreater gives the handset version 400, more than this library accepts. The two differ in
// which side refuses, and so in the reason.
INSTANTIATE_TEST_SUITE_P(
    Reasons, HelloRefusal,
    testing::Values(Refusal{"Locked", true, 0, 0, "WRErrorConnectingLocked"},
                    Refusal{"ComputerGreater", false, 0, 200, "WRErrorConnectingWendrelGreater"},
                    Refusal{"HandsetGreater", false, 400, 0, "WRErrorAcceptingWendrelGreater"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connection, HandsetGreaterIsToldWhyTheComputerLeft) {
    HandsetOptions o = unixOptions();
    o.libraryVersion = 400;
    Handset handset(box, o);
    Computer computer;
    ASSERT_EQ(computer.connectToDevice(o.udid), 0);
    ASSERT_TRUE(computer.waitFor("failed:WRErrorAcceptingWendrelGreater"));
    // The failure event can come before the handset has logged the goodbye. Each turn runs the
    // loop a little and looks again, up to 100 times, so a missing goodbye ends in a failed check
    // and not in a hang.
    for (int i = 0; i < 100 && handset.journal().find("recv Disconnect") == std::string::npos; ++i)
        computer.runUntil([] { return false; }, 0.05);
    EXPECT_NE(handset.journal().find("recv Disconnect"), std::string::npos);
}

TEST_F(Connection, AnswersComeLaterNeverInsideTheCall) {
    Handset handset(box, unixOptions());
    Computer computer;
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    // Even a handset that answers at once must not be reported before the loop runs.
    EXPECT_TRUE(computer.events.empty());
    ASSERT_TRUE(computer.waitFor("ready"));
    // Every answer of the conversation comes from the run loop.
    computer.onEvent = [](Computer& c) {
        // Sends the next request from inside a callback, as a real client would. This must work
        // without a nested callback, which reentered would reveal at the end.
        if (c.events.back() == "protocol:SDMessageSyncDataClassWithComputer") {
            c.send("SDMessageGetAllRecordsFromDevice", {ZoStr("com.ostrel.Contacts")});
        }
    };
    ASSERT_EQ(computer.send("SDMessageSyncDataClassWithDevice",
                            {ZoStr("com.ostrel.Contacts"), ZoStr("---"), ZoStr("anchor-1"),
                             ZoNumber::numberWithInt(106), ZoMutableDictionary::dictionary()}),
              0);
    // Checked before the loop runs again: the send has returned and no answer may have been
    // delivered yet.
    EXPECT_EQ(computer.protocol.size(), 0u);
    ASSERT_TRUE(computer.waitFor("protocol:SDMessageProcessChanges"));
    EXPECT_FALSE(computer.reentered);
    EXPECT_FALSE(computer.wrongThread);
}

TEST_F(Connection, AbsentParametersTravelAsTheNullMarker) {
    Handset handset(box, unixOptions());
    Computer computer;
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(computer.waitFor("ready"));
    // No last device anchor: the handset reads none, so it cannot be fast.
    ASSERT_EQ(computer.send("SDMessageSyncDataClassWithDevice",
                            {ZoStr("com.ostrel.Contacts"), nullptr, ZoStr("anchor-1"), ZoNumber::numberWithInt(106),
                             nullptr}),
              0);
    ASSERT_TRUE(computer.waitFor("protocol:SDMessageSyncDataClassWithComputer"));
    // Index 0 of a protocol message is its name, so the parameters start at 1.
    ZoArray* answer = computer.protocol.at(0);
    // A handset that never synced has no computer anchor: the marker reads as none.
    EXPECT_EQ(_WRGetParameterAtIndex(answer, 2), nullptr);
    // The same element seen two ways: the raw array holds ZoNull, put there by decodeProtocolBody,
    // while the parameter getter turns it into a null pointer.
    EXPECT_EQ(answer->objectAtIndex(2), ZoNull::null());
    EXPECT_TRUE(cast<ZoString>(_WRGetParameterAtIndex(answer, 4))->isEqualToString("SDSyncTypeSlow"));
    EXPECT_EQ(_WRGetParameterAtIndex(answer, 7), nullptr);
    Ref<ZoNumber> no = ZoNumber::numberWithBool(false);
    // Where there is no value, the plain getter gives null and this one gives the caller's
    // default. The pointers are compared, so it must be the very same object.
    EXPECT_EQ(_WRGetParameterAtIndexWithDefaultValue(answer, 9, no), no.get());
}

TEST_F(Connection, DisconnectIsAnsweredLaterWithItsReasonAndNothingAfter) {
    Handset handset(box, unixOptions());
    Computer computer;
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(computer.waitFor("ready"));
    computer.insideCall = true;
    ASSERT_EQ(WRDisconnect(computer.connection, ZoStr("All done, thanks for the memories"), nullptr), 0);
    computer.insideCall = false;
    // Still only connected and ready; the goodbye is reported from the loop, not from inside
    // WRDisconnect.
    EXPECT_EQ(computer.events.size(), 2u);
    ASSERT_TRUE(computer.waitFor("disconnected:All done, thanks for the memories"));
    computer.runUntil([] { return false; }, 0.3);
    // Exactly one event more. A lost after the goodbye, when the link closes, would make it four.
    EXPECT_EQ(computer.events.size(), 3u);
    EXPECT_FALSE(computer.reentered);
    // A connection that said goodbye takes no more messages.
    EXPECT_NE(WRProcessMessage(computer.connection, ZoMutableDictionary::dictionary(), nullptr), 0);
    EXPECT_NE(handset.journal().find("recv Disconnect"), std::string::npos);
}

TEST_F(Connection, NothingComesAfterDelete) {
    Handset handset(box, unixOptions());
    {
        // Deleted with an answer on its way.
        Computer computer;
        ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
        ASSERT_TRUE(computer.waitFor("ready"));
        // The request is sent and the connection deleted without running the loop in between, so
        // the answer can only arrive after the delete.
        computer.send("SDMessageSyncDataClassWithDevice", {ZoStr("com.ostrel.Contacts"), ZoStr("---"),
                                                          ZoStr("a"), ZoNumber::numberWithInt(106), nullptr});
        ASSERT_EQ(WRDeleteWendrelConnection(computer.connection, nullptr), 0);
        // Cleared so that the deleted connection is not used again.
        computer.connection = nullptr;
        const auto seen = computer.events.size();
        computer.runUntil([] { return false; }, 0.5);
        EXPECT_EQ(computer.events.size(), seen);
    }
    {
        // Deleted from inside its own callback, with more queued behind it.
        Computer computer;
        // The delete happens while the library is still inside the callback it made for this
        // connection. It must neither touch the connection afterwards nor deliver the ready that
        // would normally follow.
        computer.onEvent = [](Computer& c) {
            if (c.events.back() == "connected") {
                WRDeleteWendrelConnection(c.connection, nullptr);
                c.connection = nullptr;
            }
        };
        ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
        ASSERT_TRUE(computer.waitFor("connected"));
        computer.runUntil([] { return false; }, 0.5);
        EXPECT_EQ(computer.events, (std::vector<std::string>{"connected"}));
    }
}

TEST_F(Connection, KillEndsAtOnceWithoutCallback) {
    Handset handset(box, unixOptions());
    Computer computer;
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(computer.waitFor("ready"));
    ASSERT_EQ(WRKillConnection(computer.connection, nullptr), 0);
    computer.runUntil([] { return false; }, 0.3);
    // Only connected and ready: unlike WRDisconnect, a kill reports no event of its own, and no
    // lost either.
    EXPECT_EQ(computer.events.size(), 2u);
}

TEST_F(Connection, AnotherInstanceDisconnectsWithItsReason) {
    Handset handset(box, unixOptions());
    editState(handset.statePath(), [](ZoMutableDictionary* s) {
        auto fault = ZoMutableDictionary::dictionary();
        // At 0 makes the fault strike before the link is ready, as the last check of this test
        // confirms; HostileFrame uses 1 to get past that point.
        fault->setObject(ZoNumber::numberWithInt(0), "At");
        fault->setObject(ZoStr("another-instance"), "Do");
        script(s)->setObject(ZoMutableArray::arrayWithObjects({fault}), "Faults");
    });
    Computer computer;
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(computer.waitFor("disconnected:Another instance of sync or backup/restore is currently running"))
        << testing::PrintToString(computer.events);
    EXPECT_FALSE(computer.has("ready"));
}

struct Hostile {
    const char* name;
    const char* fault;
};
void PrintTo(const Hostile& v, std::ostream* os) { *os << v.name; }

// Each row has the handset spoil a link that is already up.
class HostileFrame : public Connection, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileFrame, EndsInLostAndTheProcessGoesOn) {
    Handset handset(box, unixOptions());
    editState(handset.statePath(), [](ZoMutableDictionary* s) {
        auto fault = ZoMutableDictionary::dictionary();
        // The link gets as far as ready, and the request sent below is what meets the fault.
        fault->setObject(ZoNumber::numberWithInt(1), "At");
        fault->setObject(ZoStr(GetParam().fault), "Do");
        script(s)->setObject(ZoMutableArray::arrayWithObjects({fault}), "Faults");
    });
    Computer computer;
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(computer.waitFor("ready"));
    computer.send("SDMessageSyncDataClassWithDevice",
                  {ZoStr("com.ostrel.Contacts"), ZoStr("---"), ZoStr("a"), ZoNumber::numberWithInt(106), nullptr});
    ASSERT_TRUE(computer.waitFor("lost")) << testing::PrintToString(computer.events);
    // Lets the loop run on, so that an event after lost would be noticed.
    computer.runUntil([] { return false; }, 0.2);
    EXPECT_EQ(computer.events.back(), "lost");
    // The request stays unanswered: no part of the bad data may reach the client as a message.
    EXPECT_EQ(computer.protocol.size(), 0u);

    // The same process makes a new link to the same handset.
    editState(handset.statePath(), [](ZoMutableDictionary* s) { script(s)->removeObjectForKey("Faults"); });
    Computer again;
    ASSERT_EQ(again.connectToDevice(handset.options().udid), 0);
    EXPECT_TRUE(again.waitFor("ready"));
}

// Damaged data and a link that simply ends look the same to the client: one lost event, whatever
// the cause.
INSTANTIATE_TEST_SUITE_P(Frames, HostileFrame,
                         testing::Values(Hostile{"Garbage", "garbage"}, Hostile{"OverTheCap", "overlong"},
                                         Hostile{"CutByTheEnd", "cut"}, Hostile{"NoEnvelope", "nonenvelope"},
                                         Hostile{"Dropped", "drop"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connection, AHandlerAnswerOfMinusOneDropsTheMessage) {
    Handset handset(box, unixOptions());
    Computer computer;
    // The client's handler will return -1 for what it is given.
    computer.handlerAnswer = -1;
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(computer.waitFor("ready"));
    computer.send("SDMessageSyncDataClassWithDevice",
                  {ZoStr("com.ostrel.Contacts"), ZoStr("---"), ZoStr("a"), ZoNumber::numberWithInt(106), nullptr});
    // The handler is still called with the message; its answer matters only afterwards.
    ASSERT_TRUE(computer.waitFor("protocol:SDMessageSyncDataClassWithComputer"));
    // The link stays up: the next request is answered too.
    computer.send("SDMessageGetAllRecordsFromDevice", {ZoStr("com.ostrel.Contacts")});
    EXPECT_TRUE(computer.waitFor("protocol:SDMessageProcessChanges"));
    EXPECT_FALSE(computer.has("lost"));
}

TEST_F(Connection, ListensForAHandsetThatDials) {
    if (!privatePorts()) GTEST_SKIP() << "needs a private network";
    Computer computer;
    auto info = tcpInfo("127.0.0.3", 6666);
    // The listener has to be up before the handset starts, because the handset dials this address.
    ASSERT_EQ(WRWaitForConnection(computer.connection, info, nullptr), 0);
    HandsetOptions o;
    o.dial = "127.0.0.3:6666";
    Handset handset(box, o);
    ASSERT_TRUE(computer.waitFor("ready")) << testing::PrintToString(computer.events);
    // A listening computer sees incoming before connected; one that dials gets no such event.
    EXPECT_EQ(computer.events, (std::vector<std::string>{"incoming", "connected", "ready"}));
}

// A computer that let go of a link it took listens on that port again at
// once (its side of the old link still waits out the close there), while a
// second listener beside a live one is still refused.
TEST_F(Connection, ListensAgainOnThePortOfALinkItLetGo) {
    if (!privatePorts()) GTEST_SKIP() << "needs a private network";
    auto info = tcpInfo("127.0.0.6", 6666);
    HandsetOptions o;
    o.dial = "127.0.0.6:6666";
    {
        // Declared before the computer but filled after it listens. Locals are destroyed in
        // reverse order, so the computer goes first, although the handset could only be started
        // once the listener was up.
        std::unique_ptr<Handset> handset;
        Computer first;
        ASSERT_EQ(WRWaitForConnection(first.connection, info, nullptr), 0);
        handset = std::make_unique<Handset>(box, o);
        ASSERT_TRUE(first.waitFor("ready")) << testing::PrintToString(first.events);
        // The computer goes first, with the link up: the close starts on its side.
    }
    Computer next;
    Ref<ZoString> reason;
    ASSERT_EQ(WRWaitForConnection(next.connection, info, &reason), 0) << (reason ? reason->utf8() : "");
    Computer beside;
    // Refused while next holds the port, so listening again soon after a close must not come from
    // sharing the address. The empty event list at the end shows that the refused one took no link
    // either.
    EXPECT_NE(WRWaitForConnection(beside.connection, info, nullptr), 0);
    Handset handset(box, o);
    ASSERT_TRUE(next.waitFor("ready")) << testing::PrintToString(next.events);
    EXPECT_EQ(next.events, (std::vector<std::string>{"incoming", "connected", "ready"}));
    EXPECT_TRUE(beside.events.empty()) << testing::PrintToString(beside.events);
}

// However its link ended, a connection listens again and takes the next
// handset that dials in; a listener asked for at once after our goodbye or
// a kill, as a host that listens for one handset after another does.
struct Ending {
    const char* name;
    const char* how;  // "goodbye", "kill" or "handset" (the handset goes away)
    // Each row has its own port, so what one ending leaves behind cannot disturb the next row.
    int port;
    const char* seen;  // what the first link reported when it ended ("" none)
};
void PrintTo(const Ending& v, std::ostream* os) { *os << v.name; }

class ListeningAfterALink : public testing::TestWithParam<Ending> {
protected:
    Sandbox box;
};

// Ends the first link in the row's way, listens again on the same connection object and expects a
// complete second link. The events of both links gather in one list, which is compared as a whole.
TEST_P(ListeningAfterALink, TakesTheNextHandsetOnTheSameConnection) {
    if (!privatePorts()) GTEST_SKIP() << "needs a private network";
    const Ending& row = GetParam();
    auto info = tcpInfo("127.0.0.7", row.port);
    HandsetOptions o;
    o.dial = "127.0.0.7:" + std::to_string(row.port);
    Computer computer;
    ASSERT_EQ(WRWaitForConnection(computer.connection, info, nullptr), 0);
    auto first = std::make_unique<Handset>(box, o);
    ASSERT_TRUE(computer.waitFor("ready")) << testing::PrintToString(computer.events);
    const std::string how = row.how;
    if (how == "goodbye") {
        // The goodbye's own event is not waited for: the new listen is asked for while the goodbye
        // is still under way, and must not swallow that event.
        ASSERT_EQ(WRDisconnect(computer.connection, ZoStr("Bye"), nullptr), 0);
    }
    if (how == "kill") {
        ASSERT_EQ(WRKillConnection(computer.connection, nullptr), 0);
    }
    if (how == "handset") {
        first->stop();
        // Here the computer learns of the end only by running its loop. Without this wait the
        // connection would still count as linked when it is asked to listen.
        ASSERT_TRUE(computer.waitFor(row.seen)) << testing::PrintToString(computer.events);
    }
    Ref<ZoString> reason;
    ASSERT_EQ(WRWaitForConnection(computer.connection, info, &reason), 0) << (reason ? reason->utf8() : "");
    // One handset at a time on the port.
    first.reset();
    Handset next(box, o);
    // Waiting for ready alone would succeed at once, as the first link already reported it. After
    // a kill the second ready is event 6. In the other rows an ending event comes between, so
    // event 6 is connected and the wait goes on to event 7.
    ASSERT_TRUE(computer.runUntil([&] { return computer.events.size() >= 6 && computer.events.back() == "ready"; }))
        << testing::PrintToString(computer.events);
    std::vector<std::string> expected{"incoming", "connected", "ready"};
    // The kill row has an empty text here, since a kill reports no event.
    if (*row.seen) expected.push_back(row.seen);
    expected.insert(expected.end(), {"incoming", "connected", "ready"});
    EXPECT_EQ(computer.events, expected);
    // The new link carries messages.
    ASSERT_EQ(computer.send("SDMessageSyncDataClassWithDevice", {ZoStr("com.ostrel.Contacts"), ZoStr("---"),
                                                                ZoStr("a"), ZoNumber::numberWithInt(106), nullptr}),
              0);
    EXPECT_TRUE(computer.waitFor("protocol:SDMessageSyncDataClassWithComputer"));
}

INSTANTIATE_TEST_SUITE_P(Connection, ListeningAfterALink,
                         testing::Values(Ending{"AfterOurGoodbye", "goodbye", 6671, "disconnected:Bye"},
                                         Ending{"AfterAKill", "kill", 6672, ""},
                                         Ending{"AfterTheHandsetWent", "handset", 6673, "lost"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connection, DialsAHostOverTcp) {
    if (!privatePorts()) GTEST_SKIP() << "needs a private network";
    HandsetOptions o;
    o.tcp = "127.0.0.4:6666";
    Handset handset(box, o);
    Computer computer;
    auto info = tcpInfo("127.0.0.4", 6666);
    ASSERT_EQ(WRConnect(computer.connection, info, nullptr), 0);
    ASSERT_TRUE(computer.waitFor("ready"));
    // Nobody at another address: a failure later, not in the call.
    Computer nobody;
    // The dictionary is used again with another host; the first link is already up by now.
    info->setObject(ZoStr("127.0.0.5"), WRInfoHostnameKey.get());
    ASSERT_EQ(WRConnect(nobody.connection, info, nullptr), 0);
    EXPECT_TRUE(nobody.events.empty());
    EXPECT_TRUE(nobody.runUntil([&] { return !nobody.events.empty(); }));
    // The event must begin with "failed:"; the rest of the text is left open.
    EXPECT_EQ(nobody.events.at(0).rfind("failed:", 0), 0u);
}

TEST_F(Connection, RefusesWhatCannotStart) {
    Handset handset(box, unixOptions());
    Computer computer;
    WRDeviceRef device = WRDeviceGetWithUDID(ZoStr(handset.options().udid));
    ASSERT_NE(device, nullptr);
    Ref<ZoString> reason;
    // A service the handset does not offer is refused in the call itself, with a reason, and the
    // connection stays free for the connect below.
    EXPECT_EQ(WRConnectToServiceOnDeviceWithOptions(computer.connection, device, ZoStr("com.ostrel.nothing"), nullptr,
                                                    &reason),
              kWRErrorNoService);
    EXPECT_NE(reason, nullptr);
    // No link has been made yet at this point.
    EXPECT_EQ(WRProcessMessage(computer.connection, ZoMutableDictionary::dictionary(), nullptr), kWRErrorNotConnected);
    auto notAPlist = ZoMutableDictionary::dictionary();
    // ZoNull has no form in a property list, so this dictionary cannot be written as a frame.
    // Protocol parameters avoid the problem by travelling as the null marker.
    notAPlist->setObject(ZoNull::null(), "Nothing");
    ASSERT_EQ(computer.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(computer.waitFor("ready"));
    EXPECT_EQ(WRProcessMessage(computer.connection, notAPlist, &reason), kWRErrorInvalidArgument);
    // Busy shows that the refused message left the link up, and that one connection holds one link
    // at a time.
    EXPECT_EQ(computer.connectToDevice(handset.options().udid), kWRErrorBusy);
}

TEST_F(Connection, UnpairedDeviceIsRefused) {
    HandsetOptions o = unixOptions();
    o.unpaired = true;
    Handset handset(box, o);
    Computer computer;
    // Pairing is checked before anything is started, so the refusal is the call's result and not a
    // later event.
    EXPECT_EQ(computer.connectToDevice(o.udid), kWRErrorNotPaired);
}

}  // namespace
