// The road of one sync with scripted collaborators, a recording transport
// and the framework stand-in's real sessions: a table of every phase
// failure and each kind of exception against the final code, the state
// reached, the clean-up steps, "CleanForNextSync" and the transport's
// error; the registry seen from another thread; the set-up failures; and
// the road run for real: records pushed into a real session, mingled,
// pulled and accepted, a second run fast, a framework-side cancel.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/ZoError_QLO.hpp"
#include "base_teste/LogCapture.hpp"
#include "comando_host.hpp"
#include "engine/AYSyncPullChanges.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/ZoMutableDictionary+QLOSettings.hpp"
#include "engine_support.hpp"
#include "pasta_temp.hpp"
#include "road_support.hpp"
#include "shaping/QLOSyncCalendarList.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();

bool has(const std::vector<std::string>& journal, const std::string& step) {
    return std::find(journal.begin(), journal.end(), step) != journal.end();
}

Ref<ZoError> syncError(int code) { return base::qloErrorWithDomain(QLOSyncErrorDomain, code, nullptr); }

// The exception key is written only when a name is given, so an entry without one lacks the key
// instead of holding a null.
void addFault(const char* operation, const char* action, long call = 1, const char* exception = nullptr) {
    auto entry = ZoMutableDictionary::dictionary();
    entry->setObject(ZoStr(operation), "operation");
    entry->setObject(ZoStr(action), "action");
    entry->setObject(ZoNumber::numberWithLong(call), "call");
    if (exception) entry->setObject(ZoStr(exception), "exception");
    HarloFaultPlan::addEntry(entry);
}

class Road : public ::testing::Test {
protected:
    void SetUp() override {
        // These settings and the fault plan are static, shared by the tests of the process, so
        // each test sets them again before it registers its client.
        HarloSession::setCallsBackFromFrameworkThread(false);
        HarloFaultPlan::clear();
        AYSyncPullChanges::setPullTimeLimit(20);
        client = registerClient("client.road", {{kContact, {}}});
        ASSERT_TRUE(client);
    }
    // A fault that was planned but not reached would otherwise strike in a later test.
    void TearDown() override { HarloFaultPlan::clear(); }
    struct Outcome {
        Ref<ZoError> error;  // the transport's
        std::int32_t state = 0;
        HarloSession::State session = HarloSession::Negotiating;
        bool committedAccepted = false;
        Ref<ZoObject> clean;  // "CleanForNextSync" after the sync
        bool inCancel = false;
    };
    // Runs one whole sync on the calling thread with a new session, transport and manager, and
    // copies out what the tests check before these go away. The client is the fixture's, so its
    // "CleanForNextSync" flag and its records carry over from one run to the next within a test.
    Outcome run(RoadScript& script, Ref<ZoError> transportError = nullptr) {
        Outcome out;
        auto session = beginSession(client, names({kContact}));
        EXPECT_TRUE(session);
        auto transport = make<ScriptedTransport>();
        if (transportError) transport->setError(transportError);
        auto manager = scriptedManager(&script, client, session, transport, {kContact});
        // Capturing starts after the set-up, so the log searched below holds what was written from
        // the sync onwards.
        base_teste::LogCapture log;
        manager->synchronizeDevice();
        out.error = transport->error();
        out.state = manager->syncState();
        out.session = session->state();
        // The script does not see this call, since it goes from the engine to the framework; its
        // log line is the evidence.
        out.committedAccepted = log.contains("call clientCommittedAcceptedChanges");
        out.clean = client->objectForKey(QLOCleanForNextSyncKey.get());
        out.inCancel = manager->inCancel();
        // Checked for each run, the throwing ones included: an exception raised at a step has to
        // be turned into an error before it gets as far as this message.
        EXPECT_FALSE(log.contains("Uncatched exception"));
        return out;
    }
    // Declared before the client so that it is built before SetUp registers the client and
    // destroyed after the client's reference is released.
    TruthRoot root;
    Ref<HarloClient> client;
};

struct RoadCase {
    const char* name;
    std::function<void(RoadScript&)> script;
    std::function<void()> faults;
    int code;           // 0: no error; -1: the script's own error, unchanged
    // Compared only when an error is expected, so the rows with code 0 can leave it null.
    const char* domain;  // of the final error
    // How far the road got: 0 at the open, 1 at the data classes, 2 in the negotiation, 3 in the
    // push, 4 in the mingle, 5 from the managers' pull on. A failure leaves the number of the
    // phase it happened in.
    std::int32_t state;
    // Whether "close" and "endOfSync" are in the journal, and whether the framework was asked to
    // commit the accepted changes. They vary apart: a failure at the data classes closes the
    // connection without ending the managers' sync.
    bool closed, ended, committed;
    HarloSession::State session;
    int clean;  // 1 YES, 0 NO
    // True in the rows where a scripted step throws through throwAt. A phase that reports an
    // error, or a raise from endOfSync or from the framework's commit or finish, leaves it false.
    bool inCancel = false;
};

// Each row breaks the road at one point and states the whole outcome, so a change in the clean-up
// order shows up as a changed column. The flag starts at 1; failures before the push leave it
// there, failures in the push or the mingle leave it 0, and it is 1 again once the accepted
// changes are committed without a raise.
TEST_F(Road, EveryPhaseFailureAndEveryExceptionAgainstTheOutcome) {
    const char* sync = "QLOSyncErrorDomain";
    const auto F = HarloSession::Finished;
    const auto C = HarloSession::Cancelled;
    // Whether a phase wraps the error is part of the contract. At the open, code 7 from "Other"
    // becomes 3000 while a sync error 4019 stays 4019; codes 11 and 12, from the mingle and a
    // manager's pull, arrive unchanged in their own domain. From the managers' pull on, a reported
    // error still leaves the session Finished, because the accepted changes are kept.
    const std::vector<RoadCase> cases = {
        {"success", nullptr, nullptr, 0, nullptr, 5, true, true, true, F, 1},
        {"open fails", [](RoadScript& s) { s.openError = otherError(7); }, nullptr, 3000, sync, 0, false, false, false, C, 1},
        {"open fails with a sync error", [](RoadScript& s) { s.openError = syncError(4019); }, nullptr, 4019, sync, 0,
         false, false, false, C, 1},
        {"the data classes fail", [](RoadScript& s) { s.dataClassesError = otherError(8); }, nullptr, 3000, sync, 1, true,
         false, false, C, 1},
        {"no data classes and no error", [](RoadScript& s) { s.noDataClasses = true; }, nullptr, 3000, sync, 1, true,
         false, false, C, 1},
        {"the device lacks the data class", [](RoadScript& s) { s.wanted = {}; }, nullptr, 1004, sync, 1, true, false,
         false, C, 1},
        {"negotiation fails", [](RoadScript& s) { s.negotiationError = otherError(9); }, nullptr, 4242, sync, 2, true,
         true, false, C, 1},
        {"negotiation fails after dirty rounds", [](RoadScript& s) { s.negotiationError = otherError(9); s.dirtyRounds = 2; },
         nullptr, 4242, sync, 2, true, true, false, C, 1},
        {"push fails", [](RoadScript& s) { s.pushError = otherError(10); }, nullptr, 4021, sync, 3, true, true, false, C, 0},
        {"entering the mingle fails", [](RoadScript& s) { s.mingleError = otherError(11); }, nullptr, 11, "Other", 4,
         true, true, false, F, 0},
        {"the framework's pull fails", nullptr,
         [] { addFault("prepareToPullChangesInBackgroundForEntityNames:target:selector:", "none"); }, 1001, sync, 4,
         true, true, false, C, 0},
        {"the framework cancels while mingling", nullptr,
         [] { addFault("prepareToPullChangesInBackgroundForEntityNames:target:selector:", "cancel"); }, 1005, sync, 4,
         true, true, false, C, 0},
        {"a manager's pull fails", [](RoadScript& s) { s.pullError = otherError(12); }, nullptr, 12, "Other", 5, true,
         true, true, F, 1},
        {"the commit to the device fails", [](RoadScript& s) { s.commitError = otherError(13); }, nullptr, 4020, sync, 5,
         true, true, true, F, 1},
        {"the end of update fails", [](RoadScript& s) { s.endOfUpdateError = otherError(14); }, nullptr, 4020, sync, 5,
         true, true, true, F, 1},
        {"a store cannot be committed", [](RoadScript& s) { s.endOfSyncRaises = true; }, nullptr, 1000, sync, 5, true,
         true, false, C, 0},
        {"committing the accepted changes raises", nullptr,
         [] { addFault("clientCommittedAcceptedChanges", "raise"); }, 1000, sync, 5, true, true, true, C, 0},
        {"finishing raises", nullptr, [] { addFault("finishSyncing", "raise"); }, 1000, sync, 5, true, true, true, C, 1},
        {"push-only: finished", nullptr,
         [] {
             // With these answers the road goes no further than state 4: the managers do not pull
             // and nothing is committed as accepted, yet the session finishes and the flag is 1.
             addFault("shouldPullChangesForEntityName:", "otherwise", 1);
             addFault("shouldPullChangesForEntityName:", "otherwise", 1);
         },
         0, nullptr, 4, true, true, false, F, 1},
        {"push-only: finishing raises", nullptr,
         [] {
             // The same raise gives another flag than in the row above that pulls: here it stays
             // 0, there the flag was already 1 when finishing raised.
             addFault("shouldPullChangesForEntityName:", "otherwise", 1);
             addFault("shouldPullChangesForEntityName:", "otherwise", 1);
             addFault("finishSyncing", "raise");
         },
         1000, sync, 4, true, true, false, C, 0},
        {"session cancelled exception in the push", [](RoadScript& s) { s.throwAt = "push"; s.throwKind = Throw::Cancelled; },
         nullptr, 1005, sync, 3, true, true, false, C, 0, true},
        {"platform exception in the negotiation", [](RoadScript& s) { s.throwAt = "nego"; s.throwKind = Throw::Platform; },
         nullptr, 1000, sync, 2, true, true, false, C, 1, true},
        {"C++ exception in the pull", [](RoadScript& s) { s.throwAt = "pull"; s.throwKind = Throw::Cpp; }, nullptr, 1000,
         sync, 5, true, true, true, F, 1, true},
        {"C++ exception at the open", [](RoadScript& s) { s.throwAt = "open"; s.throwKind = Throw::Cpp; }, nullptr, 1000,
         sync, 0, false, false, false, C, 1, true},
        {"platform exception in the device's commit", [](RoadScript& s) { s.throwAt = "commit"; s.throwKind = Throw::Platform; },
         nullptr, 1000, sync, 5, true, true, true, F, 1, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan outlives a row, so an entry left unused by the row before must not reach this
        // one.
        HarloFaultPlan::clear();
        // Each sync starts clean, so the push's dirt shows.
        setBool(client, true, QLOCleanForNextSyncKey);
        RoadScript script;
        // The rows share one client, so each brings its own identifier: "Contacts:1" in the first
        // row, "Contacts:2" in the second, and so on.
        script.device = {{"Contacts:" + std::to_string(++n), "Ana"}};
        if (c.script) c.script(script);
        if (c.faults) c.faults();
        Outcome o = run(script);
        if (c.code == 0) {
            EXPECT_EQ(o.error, nullptr) << text(o.error);
        } else {
            // A fatal check leaves the whole test, so the rows after a missing error are not run;
            // the trace names the row that stopped it.
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.error->code(), c.code) << text(o.error);
            EXPECT_EQ(text(o.error->domain()), c.domain);
        }
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(has(script.journal, "close"), c.closed);
        EXPECT_EQ(has(script.journal, "endOfSync"), c.ended);
        // Not a column, because it holds for each row: the device manager is invalidated even when
        // the open itself throws.
        EXPECT_TRUE(has(script.journal, "invalidate"));
        EXPECT_EQ(o.committedAccepted, c.committed);
        EXPECT_EQ(o.session, c.session);
        auto* clean = cast<ZoNumber>(o.clean.get());
        // The flag has to be there as a number; a missing one would be a failure of its own, not a
        // NO.
        ASSERT_TRUE(clean);
        EXPECT_EQ(clean->boolValue(), c.clean == 1);
        EXPECT_EQ(o.inCancel, c.inCancel);
    }
}

TEST_F(Road, TheTransportKeepsItsOwnError) {
    RoadScript script;
    script.openError = otherError(7);
    auto own = otherError(42);
    Outcome o = run(script, own);
    // Compared by address: the very object set before the sync must remain, neither wrapped nor
    // replaced by the 3000 that a failed open gives otherwise.
    EXPECT_EQ(o.error.get(), own.get());
}

TEST_F(Road, TheDisabledDataClassesAreNamed) {
    RoadScript script;
    // An empty list, unlike a null one, says that the phone answered and has no data class
    // enabled. That gives 1004 instead of 3000.
    script.wanted = {};
    Outcome o = run(script);
    ASSERT_TRUE(isSyncErrorMatchingCode(o.error, 1004));
    // The message uses the manager's localized name, "Phone Contacts", while the user info checked
    // below carries the standard data class name for code to act on.
    EXPECT_EQ(text(base::technicalDescription(o.error)),
              "Synchronization of the following data is disabled on your phone: Phone Contacts. Please enable them on "
              "your phone, or disable them in Harlo.");
    auto* disable = cast<ZoArray>(o.error->userInfo()->objectForKey(QLODataClassesToDisableKey.get()));
    EXPECT_EQ(strings(disable), std::vector<std::string>{HarloDataClass_Contacts.utf8()});
}

// Builds its manager by hand because run() takes no settings and keeps neither the manager nor the
// transport, both of which are read after the sync.
TEST_F(Road, AFirstSyncIsSlowAndEndsWithTheSettingsOfACompletedSync) {
    RoadScript script;
    auto session = beginSession(client, names({kContact}));
    auto transport = make<ScriptedTransport>();
    auto settings = ZoMutableDictionary::dictionary();
    qlo_setModeOfFirstSync(settings, 1, HarloDataClass_Contacts);
    auto manager = scriptedManager(&script, client, session, transport, {kContact}, settings);
    manager->synchronizeDevice();
    EXPECT_EQ(transport->error(), nullptr);
    // No "CleanForNextSync" yet: slow; state 0 and mode 1: reset.
    EXPECT_TRUE(has(script.journal, "prenego reset slow"));
    EXPECT_TRUE(script.slow);
    auto* after = manager->syncSettings();
    // Calendars took no part in this sync, as the phone offers Contacts alone, yet its state and
    // mode are expected to be settled in the same way.
    for (const auto* dc : {&HarloDataClass_Contacts, &HarloDataClass_Calendars}) {
        EXPECT_EQ(qlo_dataClassState(after, dc->get()), 1);
        EXPECT_EQ(qlo_modeOfFirstSyncForDataClass(after, dc->get()), 0);
    }
    // What the host was told, in order.
    std::vector<std::string> phases;
    for (const auto& n : transport->notifications)
        phases.push_back(text(n->objectForKey(HarloClientCurrentPhase.get())) + " " +
                         text(n->objectForKey(HarloClientPercentProgressionPhase.get())));
    // The order and the gaps are both fixed here: the mingling reports just its start, the
    // uploading just its end, and the last notice stands at 50, not 100.
    EXPECT_EQ(phases, (std::vector<std::string>{"HarloClientConnectingPhase 0", "HarloClientConnectingPhase 100",
                                                 "HarloClientDownloadingPhase 0", "HarloClientDownloadingPhase 100",
                                                 "HarloClientMinglingPhase 0", "HarloClientUploadingPhase 100",
                                                 "HarloClientDisconnectingPhase 0", "HarloClientDisconnectingPhase 50"}));
    // The second notification is the end of the connecting phase, by which time the phone's data
    // classes have been read.
    EXPECT_EQ(strings(cast<ZoArray>(transport->notifications[1]->objectForKey(HarloClientDataClassSyncing.get()))),
              std::vector<std::string>{HarloDataClass_Contacts.utf8()});
}

TEST_F(Road, TheRunningManagerIsFoundFromAnotherThreadOnlyWhileItRuns) {
    // Runs both endings because the registry entry has to go on the way out by exception too. The
    // callback runs before the scripted throw, so the lookup happens in both cases.
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "ended by an exception" : "ended well");
        RoadScript script;
        Ref<SyncConduitManager> seen;
        SyncConduitManager* running = nullptr;
        script.atStep = [&](const std::string& step) {
            if (step != "push") return;
            running = SyncConduitManager::defaultManager();
            // Joined inside the step, which holds the sync in its push until the other thread has
            // looked.
            std::thread other([&] { seen = SyncConduitManager::managerForClientIdentifier(ZoStr("client.road")); });
            other.join();
        };
        if (raise) {
            script.throwAt = "push";
            script.throwKind = Throw::Platform;
        }
        run(script);
        ASSERT_TRUE(running);
        // The manager made in run() is out of scope by now; the reference in seen keeps it alive,
        // so the raw pointer still names the same object.
        EXPECT_EQ(seen.get(), running);
        std::thread after([&] { seen = SyncConduitManager::managerForClientIdentifier(ZoStr("client.road")); });
        after.join();
        EXPECT_EQ(seen, nullptr);
        // The entry by thread is separate from the one by client and has to be gone as well, since
        // this thread ran the sync.
        EXPECT_EQ(SyncConduitManager::managerForCurrentThread(), nullptr);
        EXPECT_EQ(SyncConduitManager::managerForClientIdentifier(ZoStr("nobody")), nullptr);
    }
}

TEST_F(Road, AnEndingSyncLeavesANewerSyncOfTheSameClientRegistered) {
    // B runs on its own thread and waits in its negotiation while A runs
    // and ends; B's entry must survive A's end.
    std::mutex m;
    // One condition variable serves both directions, and the mutex guards both flags. Waiting on a
    // predicate makes a notice sent early harmless.
    std::condition_variable cv;
    bool bWaiting = false, aDone = false;
    RoadScript scriptB;
    scriptB.atStep = [&](const std::string& step) {
        if (step != "begin") return;
        std::unique_lock<std::mutex> lock(m);
        bWaiting = true;
        cv.notify_all();
        // Waiting releases the mutex, which lets A's thread see bWaiting and go on while B stays
        // registered.
        cv.wait(lock, [&] { return aDone; });
        // B has no session, so it must end here, before the negotiation and the push ask for the
        // current one.
        throw std::runtime_error("B stops here");
    };
    auto transportB = make<ScriptedTransport>();
    auto managerB = scriptedManager(&scriptB, client, nullptr, transportB, {kContact});
    RoadScript scriptA;
    std::thread b;
    scriptA.atStep = [&](const std::string& step) {
        if (step != "push") return;
        b = std::thread([&] { managerB->synchronizeDevice(); });
        std::unique_lock<std::mutex> lock(m);
        // Holds A in its push until B has reached "begin", which fixes the order of the two
        // registrations. B has to get that far, or A would not go on.
        cv.wait(lock, [&] { return bWaiting; });
    };
    // A registered first, then B took the entry while A was pushing.
    Outcome a = run(scriptA);
    EXPECT_EQ(a.error, nullptr);
    // B is still blocked in its own thread, so this entry can only have been left by A's end.
    EXPECT_EQ(SyncConduitManager::managerForClientIdentifier(ZoStr("client.road")).get(), managerB.get());
    {
        // Set under the mutex so that B cannot check the flag, miss the change and then sleep
        // through the notice.
        std::lock_guard<std::mutex> lock(m);
        aDone = true;
    }
    cv.notify_all();
    // B's thread writes its transport's error, so it is joined before that error is read.
    b.join();
    EXPECT_TRUE(isSyncErrorMatchingCode(transportB->error(), 1000));
    EXPECT_EQ(SyncConduitManager::managerForClientIdentifier(ZoStr("client.road")), nullptr);
}

// A set-up failure does not prevent the manager from being created. It is kept in setupError() and
// reaches the transport when the sync is started, as 1003 or 1000.
TEST_F(Road, APhoneWithoutDataClassesOrManagersEndsAtOnceWithTheFailure) {
    struct Case {
        const char* name;
        std::vector<std::string> dataClasses;
        bool managersFail;
        int code;
    };
    for (const Case& c : {Case{"no data class", {}, false, 1003}, Case{"no manager", {"Contacts"}, true, 1000}}) {
        SCOPED_TRACE(c.name);
        RoadScript script;
        // Built directly because scriptedManager() fixes the phone's data class to Contacts and
        // leaves managersFail false.
        auto phone = ScriptedPhone::phoneWithDataClasses(c.dataClasses, &script);
        phone->managersFail = c.managersFail;
        auto session = beginSession(client, names({kContact}));
        auto m = SyncConduitManager::initWithServicePhone<ScriptedConduitManager>(nullptr, phone, client, nullptr,
                                                                                 names({kContact}));
        m->script = &script;
        auto transport = make<ScriptedTransport>();
        m->setTransport(transport);
        ASSERT_TRUE(m->setupError());
        m->setCurrentSession(session);
        m->synchronizeDevice();
        EXPECT_TRUE(isSyncErrorMatchingCode(transport->error(), c.code)) << text(transport->error());
        // Not even the open was tried, so the device hears nothing of a sync that cannot run.
        EXPECT_TRUE(script.journal.empty());
        // The session was begun before the sync, so it has to be cancelled although no phase used
        // it.
        EXPECT_TRUE(session->isCancelled());
    }
}

class NoDescription : public SyncConduitManagerDelegateProtocol {
public:
    Ref<ZoDictionary> phoneConduitDescriptionWithVersion(ZoInteger*) override { return nullptr; }
    bool _migrationShouldBeCompatibility21() override { return false; }
    Ref<ZoDictionary> syncEnginePlist() override { return nullptr; }
    tressel::HarloClient* syncClient() override { return nullptr; }
    services::QLODeviceObject* device() override { return nullptr; }
    Ref<ZoString> pathForSyncPersistence() override { return nullptr; }
    Ref<formats::CommonParser> parserWithName(const ZoString*, ZoDictionary*, TQPhone*) override { return nullptr; }
};

// The description holds an empty set of data classes, which is enough for a manager to be created;
// the version goes back through the pointer.
class WithDescription : public NoDescription {
public:
    Ref<ZoDictionary> phoneConduitDescriptionWithVersion(ZoInteger* version) override {
        *version = 2;
        return ZoDictionary::dictionaryWithObjectForKey(ZoDictionary::dictionary(), ZoStr("SyncDataClasses"));
    }
    bool _migrationShouldBeCompatibility21() override { return true; }
};

TEST_F(Road, CreationFromTheService) {
    base_teste::LogCapture log;
    NoDescription none;
    // Without a description there is no phone to build on, so creation gives null and a log line,
    // unlike the set-up failures, which still give a manager.
    EXPECT_EQ(SyncConduitManager::initWithService<ScriptedConduitManager>(&none, client, nullptr, names({kContact})),
              nullptr);
    EXPECT_TRUE(log.contains("can't find phone conduit description"));
    WithDescription with;
    auto m = SyncConduitManager::initWithService<ScriptedConduitManager>(&with, client, nullptr, names({kContact}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->phone()->version(), 2);
    EXPECT_EQ(m->phone()->delegate(), &with);
    EXPECT_TRUE(m->_migrationShouldBeCompatibility21());
    EXPECT_EQ(m->syncService(), &with);
    // Settings replaced once: the original ones are kept.
    auto first = m->syncSettings();
    auto replacement = ZoMutableDictionary::dictionary();
    m->setSyncSettings(replacement);
    EXPECT_EQ(m->syncSettings(), replacement.get());
    EXPECT_EQ(m->originalSyncSettings(), first);
}

TEST_F(Road, ResetDeviceAsksTheStandardDataClassesEntities) {
    RoadScript script;
    auto transport = make<ScriptedTransport>();
    auto manager = scriptedManager(&script, client, nullptr, transport, {kContact});
    EXPECT_FALSE(client->shouldReplaceClientRecordsForEntityName(HarloEntity_Contacts_Contact));
    // Acts on the client directly: no session exists and no sync is run, yet the contact entity
    // turns from false to true.
    manager->resetDevice(nullptr);
    EXPECT_TRUE(client->shouldReplaceClientRecordsForEntityName(HarloEntity_Contacts_Contact));
}

TEST_F(Road, GlobalIdentifiersComeFromTheSnapshotOnceAndAreCached) {
    RoadScript script;
    auto session = beginSession(client, names({kContact}));
    auto transport = make<ScriptedTransport>();
    auto manager = scriptedManager(&script, client, session, transport, {kContact});
    // No sync has run over this manager, so nothing is known about "a" or "b": the list form gives
    // an empty result and the single form null.
    EXPECT_EQ(manager->globalIDForClientIDList(names({"a", "b"}))->count(), 0u);
    EXPECT_EQ(manager->globalIDForClientID(ZoStr("a")), nullptr);
    // No road is run to end this session, so the test ends it itself.
    session->cancelSyncing();
}

// ---- The road run for real ----

std::map<std::string, std::string> firstNamesInTruth(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    for (const auto& [id, record] : pythonRecords(file)) {
        auto it = record.find(HarloAttribute_Contacts_Contact_FirstName.utf8());
        // A record without a first name is left out instead of being given an empty one.
        if (it != record.end()) out[id] = it->second;
    }
    return out;
}

std::set<std::string> values(const std::map<std::string, std::string>& m) {
    std::set<std::string> out;
    // Drops the identifiers, which the framework gives to new records, and also merges equal
    // names; where duplicates matter the map's size is checked as well.
    for (const auto& [k, v] : m) out.insert(v);
    return out;
}

TEST_F(Road, RecordsGoThroughARealSessionBothWaysAndTheSecondSyncIsFast) {
    // Another client put Bia in the truth; the device holds Ana and Caio.
    auto other = registerClient("client.other", {{kContact, {}}});
    {
        auto s = beginSession(other, names({kContact}));
        ASSERT_TRUE(s);
        s->clientChangedRecordIdentifiers(ZoDictionary::dictionary());
        auto r = ZoMutableDictionary::dictionary();
        r->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
        r->setObject(ZoStr("Bia"), HarloAttribute_Contacts_Contact_FirstName.get());
        s->pushChangesFromRecord(r, ZoStr("o1"));
        s->finishSyncing();
    }
    // The same script serves the three runs, so what the device holds after one sync is what it
    // brings to the next.
    RoadScript device;
    device.device = {{"Contacts:1", "Ana"}, {"Contacts:2", "Caio"}};
    // The client has not synced before, so the first run is slow and pushes Ana and Caio without
    // their being listed as changed.
    Outcome first = run(device);
    EXPECT_EQ(first.error, nullptr) << text(first.error);
    EXPECT_TRUE(device.slow);
    EXPECT_EQ(first.state, SyncStatePulled);
    EXPECT_EQ(values(firstNamesInTruth(root.file())), (std::set<std::string>{"Ana", "Bia", "Caio"}));
    // The device's own records must not come back to it as changes; Bia is the one it lacked.
    EXPECT_EQ(values(device.received), std::set<std::string>{"Bia"});
    EXPECT_EQ(values(device.device), (std::set<std::string>{"Ana", "Bia", "Caio"}));
    EXPECT_TRUE(cast<ZoNumber>(first.clean.get())->boolValue());

    // The second: fast, moving only what changed on the device.
    device.journal.clear();
    // The script keeps adding to its journal and its received records, so both are emptied to show
    // the second run alone.
    device.received.clear();
    device.device["Contacts:3"] = "Duda";
    device.changedOnDevice = {"Contacts:3"};
    Outcome second = run(device);
    EXPECT_EQ(second.error, nullptr) << text(second.error);
    EXPECT_FALSE(device.slow);
    EXPECT_TRUE(device.received.empty());  // nothing echoed
    EXPECT_EQ(values(firstNamesInTruth(root.file())), (std::set<std::string>{"Ana", "Bia", "Caio", "Duda"}));
    // The set above would hide a second Ana under another identifier; four records for four names
    // rules that out.
    EXPECT_EQ(firstNamesInTruth(root.file()).size(), 4u);

    // A cancel from the framework's side as it mingles: 1005, and the
    // device's new record does not reach the truth.
    device.device["Contacts:4"] = "Eva";
    // Replaces the set instead of adding to it, so Duda, already synced, is not pushed again.
    device.changedOnDevice = {"Contacts:4"};
    addFault("prepareToPullChangesInBackgroundForEntityNames:target:selector:", "cancel");
    Outcome cancelled = run(device);
    ASSERT_TRUE(cancelled.error);
    EXPECT_TRUE(isSyncErrorMatchingCode(cancelled.error, 1005)) << text(cancelled.error);
    EXPECT_EQ(cancelled.session, HarloSession::Cancelled);
    EXPECT_FALSE(cancelled.committedAccepted);
    // Eva was pushed before the mingle, but a cancelled session's pushes are dropped, so the four
    // names stand as they were.
    EXPECT_EQ(values(firstNamesInTruth(root.file())), (std::set<std::string>{"Ana", "Bia", "Caio", "Duda"}));
    EXPECT_FALSE(cast<ZoNumber>(cancelled.clean.get())->boolValue());  // the next sync is slow
}

TEST_F(Road, ASyncWithCalendarsKeepsTheFrameworksCalendarsInTheDevicesFile) {
    const std::string kCalendar = HarloEntity_Calendars_Calendar.utf8();
    auto other = registerClient("client.other.calendars", {{kCalendar, {}}});
    {
        auto s = beginSession(other, names({kCalendar}));
        ASSERT_TRUE(s);
        for (const char* title : {"Home", "Work"}) {
            auto r = ZoMutableDictionary::dictionary();
            r->setObject(HarloEntity_Calendars_Calendar.get(), HarloRecordEntityNameKey.get());
            r->setObject(ZoStr(title), HarloAttribute_Calendars_Calendar_Title.get());
            // Work is read-only and Home is not, so the file must carry each calendar's own value.
            r->setObject(ZoNumber::numberWithBool(std::string(title) == "Work"), HarloAttribute_Calendars_Calendar_ReadOnly.get());
            s->pushChangesFromRecord(r, ZoStr(title));
        }
        s->finishSyncing();
    }
    // Registered for both entities although the scripted phone offers Contacts alone, so the
    // calendars reach the file without a scripted manager handling them.
    auto both = registerClient("client.road.calendars", {{kContact, {}}, {kCalendar, {}}});
    ASSERT_TRUE(both);
    RoadScript device;
    device.device = {{"Contacts:1", "Ana"}};
    teste::PastaTemp folder;
    std::string file;
    auto sync = [&] {
        auto session = beginSession(both, names({kContact, kCalendar}));
        // A fatal check in a lambda leaves just the lambda; the file's existence is checked after
        // the first call for that reason.
        ASSERT_TRUE(session);
        auto transport = make<ScriptedTransport>();
        auto manager = scriptedManager(&device, both, session, transport, {kContact, kCalendar});
        // Set before the sync, which reads and writes the calendar file under this folder.
        static_cast<ScriptedPhone*>(manager->phone())->setPathForSyncPersistence(ZoStr(folder.caminho().string()));
        manager->synchronizeDevice();
        EXPECT_EQ(transport->error(), nullptr) << text(transport->error());
        ASSERT_TRUE(manager->calendarsList());
        file = manager->phone()->pathForSyncResourcesWithFile(ZoStr("CalendarsList"))->utf8();
    };
    // Reads the file with Python's own plist reader, so the engine is not checked by its own code.
    // The path comes on standard input, and the pairs are sorted because neither the keys nor
    // their order are part of what is tested.
    const char* reader =
        "import plistlib, sys\n"
        "d = plistlib.load(open(sys.stdin.read().strip(), 'rb'))\n"
        "print(sorted((r['title'], r['read only']) for r in d.values()))\n";
    sync();
    ASSERT_TRUE(std::filesystem::exists(file));
    std::string first = teste::rodarPython(reader, teste::caminhoNoHost(file));
    EXPECT_EQ(first, "[('Home', False), ('Work', True)]\n");
    // The next sync starts from the file and keeps it as it was.
    sync();
    // Compares titles and read-only values, not bytes, so a rewritten file with the same calendars
    // passes.
    EXPECT_EQ(teste::rodarPython(reader, teste::caminhoNoHost(file)), first);
}

}  // namespace
