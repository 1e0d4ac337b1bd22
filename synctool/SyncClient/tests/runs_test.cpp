// Runs as a whole: no client, quiet, version refusals, cancels, clearing,
// reset and pull-only syncs, a dropped link and the sync after it, and
// listening mode.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "sync_support.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace synctest;
using zo::ZoStr;

namespace {

// Compares records by name alone, since the ids are of no interest here. A multiset keeps repeats,
// so a record stored twice makes a comparison fail.
std::multiset<std::string> names(const std::map<std::string, Ref<ZoDictionary>>& records) {
    std::multiset<std::string> out;
    for (auto& [id, r] : records) out.insert(nameOf(r));
    return out;
}
// Reads the names from the truth file itself. A record without "name" is listed by its "last
// name", and one with neither is left out.
std::multiset<std::string> truthNamesAll(World& w) {
    std::multiset<std::string> out;
    for (auto& [id, props] : tressel::testing::pythonRecords(w.truthFile())) {
        auto it = props.find("name");
        if (it == props.end()) it = props.find("last name");
        if (it != props.end()) out.insert(it->second);
    }
    return out;
}
// Gives "" when the client has nothing under the key or nothing for this data class, so an empty
// result means that no anchor has been kept.
std::string anchorOf(World& w, const zo::ZoConstantString& key, const char* dc) {
    auto d = zo::cast<ZoDictionary>(w.client()->objectForKey(key));
    auto* v = d ? d->objectForKey(dc) : nullptr;
    return v ? v->description()->utf8() : "";
}
// Counts whole lines that are equal to s; a line that merely contains it doesn't count.
size_t count(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }

// Posts from this process after a while, once the run turns.
void postLater(double seconds, const char* target) {
    // Copied because the timer fires after this function has returned, when the caller's text,
    // often udid().c_str(), may be gone.
    std::string t = target;
    // Fires once, and only while the run loop turns, so a post set up before a run lands inside
    // that run.
    zo::ZoTimer::scheduledTimerWithTimeInterval(seconds, false, [t](zo::ZoTimer*) {
        zo::ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(
            SyncCancelNotification, nullptr, zo::ZoDictionary::dictionaryWithPairs({{SyncCancelTargetKey.get(), ZoStr(t)}}));
    });
}

// Makes the handset wait at one message, which leaves time for something to happen in the middle
// of a run. It replaces the script's whole list of faults, so it can't be added to another one.
void pauseAt(World& w, int at, double seconds) {
    w.editDevice([&](zo::ZoMutableDictionary* state) {
        auto fault = zo::ZoMutableDictionary::dictionary();
        fault->setObject(zo::ZoNumber::numberWithInt(at), "At");
        fault->setObject(ZoStr("pause"), "Do");
        fault->setObject(zo::ZoNumber::numberWithDouble(seconds), "Seconds");
        wrtest::script(state)->setObject(zo::ZoArray::arrayWithObject(fault), "Faults");
    });
}

}  // namespace

TEST(SyncRuns, AnUnregisteredTargetGivesOneCancelledAndNoDataClass) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    // With the client gone from the manager, the run has to fail before it gets to a data class.
    tressel::HarloManager::sharedManager()->unregisterClient(w.client());
    auto out = w.sync({kBookmarks});
    EXPECT_FALSE(out.succeeded);
    EXPECT_TRUE(out.talker->syncRequests.empty());
    ASSERT_TRUE(notes.waitFor("|Cancelled|"));
    auto lines = notes.lines();
    // The fields are notification, state, display name, client identifier, data class and code.
    // The data class is empty, hence the two bars before -2, and the display name is just
    // "device". "ready" is the observer's own first line. Comparing the whole list also proves
    // that nothing else was posted.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ready", "com.ostrel.ParvexSync.progress|Cancelled|device|com.ostrel.Sorrindel." + w.udid() +
                                      "||-2"}));
    EXPECT_TRUE(w.handset().journal().find("recv Disconnect") != std::string::npos) << w.handset().journal();
}

TEST(SyncRuns, AQuietRunPostsNothing) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    tressel::HarloManager::sharedManager()->unregisterClient(w.client());
    // The second argument asks for a quiet run. The failure is the same as in the test before,
    // which is known to post a line otherwise.
    auto out = w.sync({kBookmarks}, true);
    EXPECT_FALSE(out.succeeded);
    // A post of our own marks where the run's would have come before.
    zo::ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(SyncStatusChangedNotification,
                                                                               ZoStr("marker"), nullptr);
    ASSERT_TRUE(notes.waitFor("marker"));
    // The two lines are the observer's "ready" and the marker.
    EXPECT_EQ(notes.lines().size(), 2u) << ::testing::PrintToString(notes.lines());
}

TEST(SyncRuns, AVersionRefusalPostsTheMismatchThenCancelsAndGoesOn) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    // Puts the computer's contacts version above the handset's; bookmarks keep theirs and can
    // sync.
    PassHandler::versions[kContacts] = 110;
    w.frameworkEdit({{"o1", bookmark("b1")}});
    auto out = w.sync({kContacts, kBookmarks});
    // Bookmarks come second, so once their Finished is there, the lines about contacts have been
    // posted too.
    ASSERT_TRUE(notes.waitFor("Finished"));
    auto lines = notes.lines();
    // In a mismatch line the second field is the data class, where a progress line has the state.
    // The data class comes again near the end, with code 0; the -3 is in the Cancelled line only.
    const std::string mismatch = "com.ostrel.Tressel.PellinSync.syncVersionMismatchComputerGreater|com.ostrel.Contacts|"
                                 "Simulated Handset|com.ostrel.Sorrindel." + w.udid() + "|com.ostrel.Contacts|0";
    const std::string cancelled = "com.ostrel.ParvexSync.progress|Cancelled|Simulated Handset|com.ostrel.Sorrindel." +
                                  w.udid() + "|com.ostrel.Contacts|-3";
    auto m = std::find(lines.begin(), lines.end(), mismatch);
    auto c = std::find(lines.begin(), lines.end(), cancelled);
    ASSERT_NE(m, lines.end()) << ::testing::PrintToString(lines);
    ASSERT_NE(c, lines.end()) << ::testing::PrintToString(lines);
    // The mismatch must come first, so that a listener knows the cause by the time it sees the
    // cancel.
    EXPECT_LT(m - lines.begin(), c - lines.begin());
    ASSERT_EQ(out.talker->cancels.size(), 1u);
    EXPECT_EQ(out.talker->cancels[0].second, "Your device's software is out of date. Please update and try again");
    // The next data class still syncs.
    EXPECT_EQ(count(notes.progress(), "Finished 0 com.ostrel.Bookmarks"), 1u);
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1"}));
}

TEST(SyncRuns, TwoFailingDataClassesAreBothCancelled) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    PassHandler::versions[kContacts] = 110;
    PassHandler::versions[kBookmarks] = 110;
    auto out = w.sync({kContacts, kBookmarks});
    EXPECT_TRUE(out.cancelled);
    // Waits for the second data class; when its line is in, the first one's is as well.
    ASSERT_TRUE(notes.waitFor("com.ostrel.Bookmarks|-3"));
    auto p = notes.progress();
    EXPECT_EQ(count(p, "Cancelled -3 com.ostrel.Contacts"), 1u) << ::testing::PrintToString(p);
    EXPECT_EQ(count(p, "Cancelled -3 com.ostrel.Bookmarks"), 1u) << ::testing::PrintToString(p);
    // Not one data class may claim to have finished, so each line is tested at its start.
    for (auto& line : p) EXPECT_EQ(line.rfind("Finished", 0), std::string::npos) << line;
    EXPECT_EQ(out.talker->cancels.size(), 2u);
    // Neither session was left open: the client can begin one at once.
    EXPECT_TRUE(tressel::testing::beginSession(w.client(), World::allEntities()));
}

TEST(SyncRuns, TheCancelNotificationForThisTargetEndsTheRun) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    w.frameworkEdit({{"o1", bookmark("b1")}});
    // The handset rests for 3 seconds at message 2 and the cancel is posted after 0.3, so it falls
    // in the middle of the session.
    pauseAt(w, 2, 3.0);
    auto out = w.sync({kBookmarks}, false, [&](ConcreteSyncClient*, RecordingTalker*) { postLater(0.3, w.udid().c_str()); });
    // A cancel on request is no failure: the run is both cancelled and succeeded, and the code
    // posted is 0.
    EXPECT_TRUE(out.cancelled);
    EXPECT_TRUE(out.succeeded);
    ASSERT_TRUE(notes.waitFor("|Cancelled|"));
    EXPECT_EQ(count(notes.progress(), "Cancelled 0 com.ostrel.Bookmarks"), 1u) << ::testing::PrintToString(notes.progress());
    EXPECT_TRUE(w.deviceRecords(kBookmarks).empty());
    // A session can begin only if the cancelled run has given up its own.
    EXPECT_TRUE(tressel::testing::beginSession(w.client(), World::allEntities()));
}

// A host runs one sync after another in one process: nothing of a run
// cancelled by the notification reaches the next one of the same target.
TEST(SyncRuns, ACancelledRunThenAWholeOneInTheSameProcess) {
    World w;
    w.frameworkEdit({{"o1", bookmark("b1")}});
    pauseAt(w, 2, 3.0);
    auto first = w.sync({kBookmarks}, false, [&](ConcreteSyncClient*, RecordingTalker*) { postLater(0.3, w.udid().c_str()); });
    ASSERT_TRUE(first.cancelled);
    EXPECT_TRUE(w.deviceRecords(kBookmarks).empty());
    // The script outlives the run, so without this the second sync would pause at message 2 as
    // well.
    w.editDevice([](zo::ZoMutableDictionary* state) { wrtest::script(state)->removeObjectForKey("Faults"); });
    // Started after the first run, so that run's Cancelled is not among the lines checked at the
    // end.
    NoteObserver notes(w.box().path("notes.txt"));
    auto second = w.sync({kBookmarks});
    EXPECT_TRUE(second.succeeded);
    // A cancel flag left over from the first run would show here, as the target is the same.
    EXPECT_FALSE(second.cancelled);
    EXPECT_TRUE(second.talker->cancels.empty());
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1"}));
    ASSERT_TRUE(notes.waitFor("Finished"));
    for (auto& line : notes.progress()) EXPECT_EQ(line.rfind("Cancelled", 0), std::string::npos) << line;
}

TEST(SyncRuns, ACancelWhileTheSessionIsAskedForLeavesNoSession) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    // The framework answers the begin late; the cancel comes before.
    tressel::HarloFaultPlan::addEntry(zo::ZoDictionary::dictionaryWithPairs(
        {{ZoStr("operation"), ZoStr("beginSessionInBackgroundWithClient:entityNames:target:selector:")},
         {ZoStr("action"), ZoStr("late")},
         {ZoStr("seconds"), zo::ZoNumber::numberWithDouble(1.0)}}));
    // The cancel at 0.3 seconds comes while the session, due after 1.0, is still awaited. No sync
    // request may have gone to the device by then.
    auto out = w.sync({kBookmarks}, false, [&](ConcreteSyncClient*, RecordingTalker*) { postLater(0.3, w.udid().c_str()); });
    EXPECT_TRUE(out.cancelled);
    EXPECT_TRUE(out.talker->syncRequests.empty());
    ASSERT_TRUE(notes.waitFor("|Cancelled|"));
    EXPECT_EQ(count(notes.progress(), "Cancelled 0 com.ostrel.Bookmarks"), 1u) << ::testing::PrintToString(notes.progress());
    // The late answer comes while the loop turns on; no session stays held.
    tressel::testing::turnMainRunLoop(1.5);
    EXPECT_TRUE(tressel::testing::beginSession(w.client(), World::allEntities()));
}

TEST(SyncRuns, TheCancelNotificationForAnotherTargetIsOnlyLogged) {
    World w;
    w.frameworkEdit({{"o1", bookmark("b1")}});
    // The pause of 0.6 seconds keeps the run going when the other target's cancel arrives at 0.1.
    // Without it the run might be over first and the test would prove nothing.
    pauseAt(w, 2, 0.6);
    auto out = w.sync({kBookmarks}, false, [&](ConcreteSyncClient*, RecordingTalker*) { postLater(0.1, "another"); });
    EXPECT_FALSE(out.cancelled);
    EXPECT_TRUE(out.succeeded);
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1"}));
}

TEST(SyncRuns, AClearingRunEmptiesTheDeviceAndTheNextSyncRefreshes) {
    World w;
    w.frameworkEdit({{"o1", bookmark("b1")}});
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    // A change the computer hasn't seen. The clearing run wipes it from the device without
    // fetching it, which is why the truth has only b1 at the end.
    w.deviceEdit(kBookmarks, "d2", bookmark("device-two"));
    NoteObserver notes(w.box().path("notes.txt"));
    // Quiet, with no hook, and true as the fourth argument for a clearing run.
    auto cleared = w.sync({kBookmarks}, true, {}, true);
    EXPECT_TRUE(cleared.succeeded);
    EXPECT_TRUE(w.deviceRecords(kBookmarks).empty());
    auto journal = w.handset().journal();
    EXPECT_NE(journal.find("recv Protocol SDMessageClearAllRecordsOnDevice"), std::string::npos);
    EXPECT_NE(journal.find("send Protocol SDMessageDeviceFinishedSession"), std::string::npos);
    // The computer keeps what it had; the next sync is a refresh.
    auto again = w.sync({kBookmarks});
    EXPECT_TRUE(again.succeeded);
    // The device is empty and no record has changed since, so b1 can come back only if everything
    // is sent again.
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1"}));
    EXPECT_EQ(truthNamesAll(w), (std::multiset<std::string>{"b1"}));
}

TEST(SyncRuns, AResetPullsTheWholeTruthWithoutMingling) {
    World w;
    w.frameworkEdit({{"o1", bookmark("b1")}});
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    // Asks for the client's records to be replaced by the truth, which turns the next sync into a
    // reset.
    w.client()->setShouldReplaceClientRecords(true, World::allEntities());
    w.editDevice([&](zo::ZoMutableDictionary* state) {
        // A record the framework never saw, not in the change log.
        auto* entry = wrtest::dataClass(state, kBookmarks);
        // Written straight into the records, past the change log. The device won't report it as a
        // change, so it can vanish only by the clearing of all records.
        zo::cast<zo::ZoMutableDictionary>(entry->objectForKey("Records"))->setObject(bookmark("stray"), "stray");
    });
    NoteObserver notes(w.box().path("notes.txt"));
    EXPECT_TRUE(w.sync({kBookmarks}).succeeded);
    EXPECT_NE(w.handset().journal().find("recv Protocol SDMessageClearAllRecordsOnDevice"), std::string::npos);
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1"}));
    ASSERT_TRUE(notes.waitFor("Finished"));
    auto p = notes.progress();
    // Mingling is missing between Pushing and Pulling: nothing of the device's is taken in, so
    // there is nothing to mingle.
    EXPECT_EQ(p, (std::vector<std::string>{"PendingSync 0 com.ostrel.Bookmarks", "BeginSync 0 com.ostrel.Bookmarks",
                                           "Pushing 0 com.ostrel.Bookmarks", "Pulling 0 com.ostrel.Bookmarks",
                                           "Finished 0 com.ostrel.Bookmarks"}));
}

TEST(SyncRuns, PullOnlyAsksTheDeviceForNothing) {
    World w;
    w.frameworkEdit({{"o1", bookmark("b1")}});
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    // One new record on each side; only the computer's may travel in the next sync.
    w.frameworkEdit({{"o2", bookmark("b2")}});
    w.deviceEdit(kBookmarks, "d9", bookmark("device-nine"));
    // Both bookmark entities answer that nothing is to be pushed (one entry
    // per question, each taking the next one).
    for (int i = 0; i < 2; ++i) {
        tressel::HarloFaultPlan::addEntry(zo::ZoDictionary::dictionaryWithPairs(
            {{ZoStr("operation"), ZoStr("shouldPushChangesForEntityName:")}, {ZoStr("action"), ZoStr("otherwise")}}));
    }
    NoteObserver notes(w.box().path("notes.txt"));
    // The journal goes on from one sync to the next. Searching from this length onward leaves out
    // the first sync, which did ask the device for records.
    const auto before = w.handset().journal().size();
    EXPECT_TRUE(w.sync({kBookmarks}).succeeded);
    auto journal = w.handset().journal().substr(before);
    EXPECT_EQ(journal.find("SDMessageGetChangesFromDevice"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("SDMessageGetAllRecordsFromDevice"), std::string::npos) << journal;
    EXPECT_EQ(truthNamesAll(w).count("device-nine"), 0u);
    // The pull still works: b2 reaches the device although device-nine stayed behind.
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)).count("b2"), 1u);
    ASSERT_TRUE(notes.waitFor("Finished"));
    // Pushing is posted even though nothing is pushed, and there is no Mingling.
    EXPECT_EQ(notes.progress(), (std::vector<std::string>{"PendingSync 0 com.ostrel.Bookmarks",
                                                          "BeginSync 0 com.ostrel.Bookmarks",
                                                          "Pushing 0 com.ostrel.Bookmarks",
                                                          "Pulling 0 com.ostrel.Bookmarks",
                                                          "Finished 0 com.ostrel.Bookmarks"}));
}

TEST(SyncRuns, ALinkDroppedAtARandomMessageThenACompleteSync) {
    // A new seed for each run, so different drop points get tried over time. The trace below names
    // the seed and the message, and putting that number here repeats a failure.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    // Both ends are included, so the link drops at message 1, 2, 3, 4 or 5.
    const int at = std::uniform_int_distribution<int>(1, 5)(rng);
    SCOPED_TRACE("dropped at message " + std::to_string(at) + " (seed " + std::to_string(seed) + ")");
    World w;
    w.frameworkEdit({{"o1", bookmark("b1")}, {"o2", bookmark("b2")}});
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    w.deviceEdit(kBookmarks, "d3", bookmark("device-three"));
    // The computer adds b4 and deletes o1, which is b1, while the device has added one of its own.
    // Each kind of change must survive the drop.
    w.frameworkEdit({{"o4", bookmark("b4")}}, {"o1"});
    w.editDevice([&](zo::ZoMutableDictionary* state) {
        auto fault = zo::ZoDictionary::dictionaryWithPairs(
            {{ZoStr("At"), zo::ZoNumber::numberWithInt(at)}, {ZoStr("Do"), ZoStr("drop")}});
        wrtest::script(state)->setObject(zo::ZoArray::arrayWithObject(fault), "Faults");
    });
    auto dropped = w.sync({kBookmarks});
    EXPECT_TRUE(dropped.cancelled);
    // The fault has to go, or the second sync would be dropped at the same message.
    w.editDevice([](zo::ZoMutableDictionary* state) { wrtest::script(state)->removeObjectForKey("Faults"); });
    auto again = w.sync({kBookmarks});
    EXPECT_TRUE(again.succeeded);
    EXPECT_FALSE(again.cancelled);
    // From b1 and b2, take away b1, then add b4 and device-three. Both sides must hold just these;
    // a change applied twice would show as a repeated name.
    const std::multiset<std::string> expected{"b2", "b4", "device-three"};
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), expected);
    EXPECT_EQ(truthNamesAll(w), expected);
}

TEST(SyncRuns, AFailedSyncRequestCancelsTheHeldSession) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    // Makes the talker fail the sync request itself, at a point where the framework's session is
    // already held.
    auto out = w.sync({kBookmarks}, false, [](ConcreteSyncClient*, RecordingTalker* t) { t->failSyncDataClass = kBookmarks; });
    ASSERT_TRUE(notes.waitFor("|Cancelled|"));
    // The code is -10, the same as for a link that drops.
    EXPECT_EQ(count(notes.progress(), "Cancelled -10 com.ostrel.Bookmarks"), 1u) << ::testing::PrintToString(notes.progress());
    EXPECT_TRUE(tressel::testing::beginSession(w.client(), World::allEntities()));
}

TEST(SyncRuns, AFailedSessionKeepsTheDevicesAnchor) {
    World w;
    w.frameworkEdit({{"o1", bookmark("b1")}});
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    // Taken after a whole sync, so it stands for the last state of the device that the computer
    // has fully kept. The check for empty makes sure that the later comparison says something.
    const std::string anchor = anchorOf(w, PellinSyncClientDeviceAnchorKey, kBookmarks);
    ASSERT_FALSE(anchor.empty());
    w.deviceEdit(kBookmarks, "d5", bookmark("device-five"));
    // The remapping comes after the device's change has been received, so this failure is late
    // enough for a hasty client to have moved the anchor on.
    tressel::HarloFaultPlan::addEntry(zo::ZoDictionary::dictionaryWithPairs(
        {{ZoStr("operation"), ZoStr("clientChangedRecordIdentifiers:")}, {ZoStr("action"), ZoStr("raise")}}));
    EXPECT_TRUE(w.sync({kBookmarks}).cancelled);
    // Had the anchor moved, the device would take its change as delivered and device-five would be
    // lost to the computer.
    EXPECT_EQ(anchorOf(w, PellinSyncClientDeviceAnchorKey, kBookmarks), anchor);
    // The device's change comes again and is kept.
    EXPECT_TRUE(w.sync({kBookmarks}).succeeded);
    EXPECT_EQ(truthNamesAll(w).count("device-five"), 1u);
}

namespace {
// A client listening on that port of 127.0.0.1 for the world's target.
struct Listening {
    Ref<RecordingTalker> talker = zo::make<RecordingTalker>();
    Ref<ConcreteSyncClient> client;
    // The order matters: the connection is made first, and the delegate is set before the wait
    // begins, because events that find no delegate are dropped. A constructor can't use ASSERT,
    // which returns from the function, hence the EXPECT.
    Listening(World& w, int port) {
        EXPECT_TRUE(talker->initConnection(1));
        auto dataClasses = zo::ZoArray::arrayWithObject(ZoStr(kBookmarks));
        client = zo::cast<ConcreteSyncClient>(
            SyncClient::createSyncClientWithSyncWireTalker(talker, dataClasses, false, false));
        talker->setDelegate(client);
        auto info = zo::ZoDictionary::dictionaryWithPairs(
            {{wendrel::WRInfoHostnameKey.get(), ZoStr("127.0.0.1")},
             {wendrel::WRInfoPortKey.get(), zo::ZoNumber::numberWithInt(port)}});
        client->waitForConnectionsFromClientWithTargetIdentifier(w.target(), info);
    }
    // Members go in reverse order, the client before the talker. The delegate is taken away first,
    // so the talker isn't left pointing at a client that is gone.
    ~Listening() {
        client->stopWaitingForConnections();
        talker->setDelegate(nullptr);
    }
};

// Turns the run loop (the runs happen inside it) until done, for at most 20 seconds.
bool turnUntil(const std::function<bool()>& done) { return tressel::testing::waitFor(done, 20); }

// One run in listening mode on that port of 127.0.0.1: the world's handset dials in.
void syncByListening(int port) {
    // The port is used twice, as the address the handset dials and as the one the client listens
    // on.
    wrtest::HandsetOptions options;
    options.dial = "127.0.0.1:" + std::to_string(port);
    World w(options);
    w.frameworkEdit({{"o1", bookmark("b1")}});
    // Must come before startHandset, or the handset could dial while nobody listens. Being
    // declared after the World, it also stops listening before the World goes.
    Listening l(w, port);
    w.startHandset();
    // Waits for a batch and for the computer's anchor, since a batch alone doesn't show that the
    // run was completed. The result is not looked at; after a timeout the checks below fail.
    turnUntil(
        [&] { return !l.talker->batches.empty() && !anchorOf(w, PellinSyncClientComputerAnchorKey, kBookmarks).empty(); });
    EXPECT_EQ(l.talker->syncRequests, (std::vector<std::string>{kBookmarks}));
    EXPECT_FALSE(anchorOf(w, PellinSyncClientComputerAnchorKey, kBookmarks).empty());
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1"}));
}

// Whether anything takes a TCP connection on that port of 127.0.0.1.
bool somethingListensOn(int port) {
    // Tries a real connection. On the loopback address the system answers at once, with a refusal
    // if no socket listens there.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address go into the structure in network byte order, hence htons and htonl.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting works as soon as a socket listens, even if its owner never accepts, so false
    // means that the listening socket is gone.
    const bool taken = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return taken;
}
}  // namespace

// The listening tests each use a port of their own, from 6767 to 6772, so a link that is still
// closing in one can't disturb another.
TEST(SyncRuns, ListeningModeTakesTheHandsetThatDialsIn) { syncByListening(6767); }

// A host that listens again on the port of the link it just let go of.
TEST(SyncRuns, ListeningTwiceOnOnePortInOneProcess) {
    // The second pass opens the port just after the first has let it go, when TCP may still hold
    // the old link in its waiting state.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        syncByListening(6768);
    }
}

namespace {
// How the first handset's link ends before the next one dials in.
struct NextRow {
    const char* label;
    const char* firstFault;  // "" a whole run; else what the first handset does instead of its first answer
    int port;
};
// gtest calls this to print a row, so a failure shows the label.
void PrintTo(const NextRow& r, std::ostream* os) { *os << r.label; }
class ListeningForTheNext : public ::testing::TestWithParam<NextRow> {};
}  // namespace

// One client, one port, one handset after another: however the first link
// ended, the client waits again and serves the next handset that dials in.
TEST_P(ListeningForTheNext, ServesTheNextHandsetThatDialsIn) {
    const NextRow& row = GetParam();
    wrtest::HandsetOptions options;
    options.dial = "127.0.0.1:" + std::to_string(row.port);
    World w(options);
    w.frameworkEdit({{"o1", bookmark("b1")}});
    // The same client and talker serve both handsets, so the lists in the talker grow over both
    // runs.
    Listening l(w, row.port);
    w.startHandset();
    const std::string fault = row.firstFault;
    if (!fault.empty()) {
        // The handset reads it when the sync request comes, which the run loop has not let out yet.
        w.editDevice([&](zo::ZoMutableDictionary* state) {
            auto f = zo::ZoDictionary::dictionaryWithPairs(
                {{ZoStr("At"), zo::ZoNumber::numberWithInt(1)}, {ZoStr("Do"), ZoStr(fault)}});
            wrtest::script(state)->setObject(zo::ZoArray::arrayWithObject(f), "Faults");
        });
    }
    // The run is over once the test turns the loop again; the handset leaves with its link.
    ASSERT_TRUE(turnUntil([&] { return !l.talker->syncRequests.empty() && !w.handset().alive(); }));
    if (fault.empty()) {
        EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1"}));
    } else {
        const std::string journal = w.handset().journal();
        // The journal proves that the fault took place. If the script had been written too late,
        // the row would just repeat the whole run.
        EXPECT_NE(journal.find("fault " + fault + " at 1"), std::string::npos) << journal;
    }

    w.frameworkEdit({{"o2", bookmark("b2")}});
    // A handset of its own state dials the same port; it leaves when its link ends.
    w.startHandset();
    // Waiting makes sense only after startHandset: the first handset is gone already, and the
    // condition would hold at once.
    ASSERT_TRUE(turnUntil([&] { return !w.handset().alive(); }));
    // One request for each handset, so neither link made the client ask twice.
    EXPECT_EQ(l.talker->syncRequests, (std::vector<std::string>{kBookmarks, kBookmarks}));
    // Both records are expected in all three rows, so b1 gets through even where the first handset
    // left without it.
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1", "b2"}));
    // The second run ended with our goodbye.
    EXPECT_NE(w.handset().journal().find("recv Disconnect"), std::string::npos) << w.handset().journal();
}

// The three ends of a first link: the run completed, the link cut without a word, and a goodbye in
// place of an answer.
INSTANTIATE_TEST_SUITE_P(SyncRuns, ListeningForTheNext,
                         ::testing::Values(NextRow{"AfterAWholeRun", "", 6769},
                                           NextRow{"AfterTheHandsetDroppedTheLink", "drop", 6770},
                                           NextRow{"AfterTheHandsetSaidGoodbye", "disconnect", 6771}),
                         [](const auto& info) { return std::string(info.param.label); });

// Asked to stop during a run, the client finishes it and then listens no more.
TEST(SyncRuns, ListeningStopsAfterTheRunWhenAskedDuringIt) {
    const int port = 6772;
    wrtest::HandsetOptions options;
    options.dial = "127.0.0.1:" + std::to_string(port);
    World w(options);
    w.frameworkEdit({{"o1", bookmark("b1")}});
    Listening l(w, port);
    // Runs inside the run, as the request goes out. Stopping there must not break the sync in
    // progress, only prevent the next wait.
    l.talker->onSyncRequest = [&] { l.client->stopWaitingForConnections(); };
    w.startHandset();
    ASSERT_TRUE(turnUntil([&] { return !l.talker->syncRequests.empty() && !w.handset().alive(); }));
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::multiset<std::string>{"b1"}));
    // Checked while the client still exists, since the destructor of Listening would stop it in
    // any case.
    EXPECT_FALSE(somethingListensOn(port));
}

namespace {
// One way for a link to end before a data class is begun. The code alone doesn't tell whether the
// run failed: Locked and DroppedBeforeReady both give -11, but only the first counts as failed.
struct LinkRow {
    const char* label;
    bool locked;
    int handsetLibrary;       // 0: the usual
    int maxComputerLibrary;   // 0: no limit
    const char* faultAtReady;  // "" none
    int code;
    bool failed;
};
std::ostream& operator<<(std::ostream& o, const LinkRow& r) { return o << r.label; }
class LinkEndings : public ::testing::TestWithParam<LinkRow> {};
}  // namespace

// Sets the handset up to break the link early, then checks that a single Cancelled with the row's
// code is all the progress there is.
TEST_P(LinkEndings, PostTheirCodeBeforeAnyDataClass) {
    const LinkRow& row = GetParam();
    wrtest::HandsetOptions options;
    options.locked = row.locked;
    options.libraryVersion = row.handsetLibrary;
    World w(options);
    w.editDevice([&](zo::ZoMutableDictionary* state) {
        auto* script = wrtest::script(state);
        // Written only when there is a limit, because a 0 in the script would be a limit of 0 and
        // not the absence of one.
        if (row.maxComputerLibrary) script->setObject(zo::ZoNumber::numberWithInt(row.maxComputerLibrary), "MaxComputerLibraryVersion");
        if (*row.faultAtReady) {
            // At 0 stands before message 1, the first one that the other tests disturb.
            auto fault = zo::ZoDictionary::dictionaryWithPairs(
                {{ZoStr("At"), zo::ZoNumber::numberWithInt(0)}, {ZoStr("Do"), ZoStr(row.faultAtReady)}});
            script->setObject(zo::ZoArray::arrayWithObject(fault), "Faults");
        }
    });
    NoteObserver notes(w.box().path("notes.txt"));
    auto out = w.sync({kBookmarks});
    EXPECT_EQ(out.succeeded, !row.failed);
    // No data class was asked for, so the link ended before the sync proper.
    EXPECT_TRUE(out.talker->syncRequests.empty());
    ASSERT_TRUE(notes.waitFor("|Cancelled|"));
    // The data class is empty, so the line ends in the space after the code, as in "Cancelled -14
    // ". The whole list is compared, which also rules out a PendingSync.
    EXPECT_EQ(notes.progress(), (std::vector<std::string>{"Cancelled " + std::to_string(row.code) + " "}));
}

// The version rows work from opposite ends. In ComputerTooNew the handset accepts at most library
// 200 and the computer's is above it, giving -14; in HandsetTooNew the handset itself reports 400,
// giving -15. A 0 in either field leaves that check as it usually is.
INSTANTIATE_TEST_SUITE_P(Codes, LinkEndings,
                         ::testing::Values(LinkRow{"Locked", true, 0, 0, "", -11, true},
                                           LinkRow{"ComputerTooNew", false, 0, 200, "", -14, true},
                                           LinkRow{"HandsetTooNew", false, 400, 0, "", -15, true},
                                           LinkRow{"DroppedBeforeReady", false, 0, 0, "drop", -11, false},
                                           LinkRow{"AnotherInstanceAtOnce", false, 0, 0, "another-instance", -18, false}),
                         [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.label); });
