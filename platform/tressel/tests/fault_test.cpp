// Each fault of a plan gives its caller what the caller's own failure path
// expects: the conduit's 1001 and 1005, a raising finish, cancel, commit
// and remap; the handset sync tool's -2, -6, -7, -8 and -13.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "session_support.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;

namespace {

// Each test puts an entry in the fault plan, makes the named call on a session, and checks what
// the caller gets back: a raise, a missing session, a late or repeated callback, or a changed
// answer. Several also read the truth file through pythonRecords, to see whether the push was
// kept. An entry names an operation, an action and which call it applies to, counted from when the
// plan gets the entry. The plan belongs to the process and not to a session, so the fixture clears
// it on both sides of a test.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();

Ref<ZoArray> entities() { return names({&HarloEntity_Contacts_Contact}); }

// The seconds and exception keys are left out unless given, so an entry without an exception name
// tests the plan's own default, HarloFaultException. The call number starts at 1: with 2, the
// first matching call goes through and the second is hit.
Ref<ZoDictionary> entry(const char* operation, const char* action, int call = 1, double seconds = 0,
                        const char* exception = nullptr) {
    auto e = ZoMutableDictionary::dictionary();
    e->setObject(ZoStr(operation), "operation");
    e->setObject(ZoStr(action), "action");
    e->setObject(ZoNumber::numberWithInt(call), "call");
    if (seconds > 0) e->setObject(ZoNumber::numberWithDouble(seconds), "seconds");
    if (exception) e->setObject(ZoStr(exception), "exception");
    return e;
}

// Gives an empty string when nothing was raised, so comparing with an expected name also fails for
// a call that wrongly succeeds. Exceptions other than ZoRaised pass through.
std::string raisedName(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZoRaised& raised) {
        return raised.exception()->name()->utf8();
    }
    return "";
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        HarloFaultPlan::clear();
        client = registerClient("client.a", {{kContact, {"first name"}}});
    }
    void TearDown() override { HarloFaultPlan::clear(); }
    // The contact is pushed but not committed, so the truth stays empty until the caller finishes
    // the session. The caller must finish or cancel it.
    Ref<HarloSession> pushed() {
        auto s = beginSession(client, entities());
        EXPECT_TRUE(s);
        s->pushChangesFromRecord(record(HarloEntity_Contacts_Contact, {{"first name", "Ana"}}), ZoStr("a1"));
        return s;
    }
    // Declared before the client so that it is destroyed after it: members go in reverse order.
    TruthRoot root;
    Ref<HarloClient> client;
};

// Faults that raise in the call, and what stays in the truth.
TEST_F(FaultTest, RaisingCallsOfTheTable) {
    struct Case {
        const char* name;
        const char* operation;
        const char* exception;
        std::function<void(HarloSession*)> call;  // made to raise
        bool committed;                             // the push reached the truth
    };
    const Case cases[] = {
        {"push (-7)", "pushChangesFromRecord:withIdentifier:", nullptr,
         [](HarloSession* s) { s->pushChangesFromRecord(record(HarloEntity_Contacts_Contact, {}), ZoStr("a2")); },
         false},
        {"remap (-8, the conduit's remap)", "clientChangedRecordIdentifiers:", nullptr,
         [](HarloSession* s) {
             auto m = ZoMutableDictionary::dictionary();
             m->setObject(ZoStr("b1"), ZoStr("a1"));
             s->clientChangedRecordIdentifiers(m);
         },
         false},
        {"prepare (-6)", "prepareToPullChangesInBackgroundForEntityNames:target:selector:", nullptr,
         [](HarloSession* s) { s->prepareToPullChangesInBackgroundForEntityNames(entities(), [](HarloClient*, HarloSession*) {}); },
         false},
        {"commit (-13, the conduit's commit)", "clientCommittedAcceptedChanges", nullptr,
         [](HarloSession* s) { s->clientCommittedAcceptedChanges(); }, false},
        {"finish", "finishSyncing", "HarloSessionCancelledException", [](HarloSession* s) { s->finishSyncing(); },
         false},
        {"cancel", "cancelSyncing", nullptr, [](HarloSession* s) { s->cancelSyncing(); }, false},
        {"inside the commit's transaction", "commit", nullptr, [](HarloSession* s) { s->finishSyncing(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = pushed();
        // Added only after pushed() has made its own push, so in the push row call 1 is the push
        // of a2 and not that of a1.
        HarloFaultPlan::addEntry(entry(c.operation, "raise", 1, 0, c.exception));
        // A row without an exception name expects the default one; only the finish row asks for
        // another.
        EXPECT_EQ(raisedName([&] { c.call(s); }), c.exception ? c.exception : "HarloFaultException");
        // Every row expects false. Even the row that raises inside the commit's transaction must
        // leave nothing of Ana in the truth.
        EXPECT_EQ(!pythonRecords(root.file()).empty(), c.committed);
        // The caller cancels (a cancel that raised leaves the session to its lease).
        if (!s->isCancelled()) {
            try {
                // A raise here is swallowed so that the remaining rows still run.
                s->cancelSyncing();
            } catch (const ZoRaised&) {
            }
        }
        if (!s->isCancelled()) s = nullptr;  // given back: its slot is freed
    }
}

TEST_F(FaultTest, BeginFaults) {
    // -2: the framework raises when asked for a session.
    HarloFaultPlan::addEntry(entry("beginSessionInBackgroundWithClient:entityNames:target:selector:", "raise"));
    // The raise comes out of the begin call itself and not through the callback, so an empty
    // callback is enough.
    EXPECT_EQ(raisedName([&] {
                  HarloSession::beginSessionInBackgroundWithClient(client, entities(), [](HarloClient*, HarloSession*) {});
              }),
              "HarloFaultException");
    // Answered with none.
    HarloFaultPlan::addEntry(entry("beginSessionInBackgroundWithClient:entityNames:target:selector:", "none"));
    EXPECT_FALSE(beginSession(client, entities()));
    // Entries are used once.
    auto s = beginSession(client, entities());
    ASSERT_TRUE(s);
    s->cancelSyncing();
}

TEST_F(FaultTest, PrepareAnsweredWithNone) {
    struct Case {
        const char* action;
        bool cancelled;  // the conduit tells 1005 (cancelled) from 1001 (failed) by it
    } cases[] = {{"none", false}, {"cancel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto s = pushed();
        HarloFaultPlan::addEntry(entry("prepareToPullChangesInBackgroundForEntityNames:target:selector:", c.action));
        EXPECT_FALSE(preparePull(s, entities()));
        EXPECT_EQ(s->isCancelled(), c.cancelled);
        // The cancel row is already cancelled by the fault. After this line both rows are in the
        // same state, and finishing must raise in both.
        if (!c.cancelled) s->cancelSyncing();
        EXPECT_EQ(raisedName([&] { s->finishSyncing(); }), "HarloSessionCancelledException");
        EXPECT_TRUE(pythonRecords(root.file()).empty());
    }
}

TEST_F(FaultTest, CallbacksLateTwiceOrFromAnotherThread) {
    // What each action should lead to. The last field is the least time in seconds before the
    // callback; 0 makes that check pass trivially for the rows that are not about lateness.
    struct Case {
        const char* action;
        int calls;
        bool onMain;
        double atLeast;
    } cases[] = {{"late", 1, true, 0.4}, {"twice", 2, true, 0}, {"thread", 1, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto s = pushed();
        HarloFaultPlan::addEntry(entry("prepareToPullChangesInBackgroundForEntityNames:target:selector:", c.action, 1, 0.4));
        // Atomic because the thread row runs the callback on another thread while this one polls
        // the values.
        std::atomic<int> calls{0};
        std::atomic<bool> onMain{true};
        auto start = std::chrono::steady_clock::now();
        std::atomic<double> at{0};
        s->prepareToPullChangesInBackgroundForEntityNames(entities(), [&](HarloClient*, HarloSession* answered) {
            EXPECT_TRUE(answered);
            ++calls;
            onMain = ZoThread::isMainThread();
            at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        // Waits up to 60 turns of 0.05 s, about 3 s, and stops as soon as the expected number of
        // calls is in.
        for (int i = 0; i < 60 && calls.load() < c.calls; ++i) turnMainRunLoop(0.05);
        // One more turn gives a surplus callback time to arrive. Without it the count below could
        // be read before a wrong third call of the twice row.
        turnMainRunLoop(0.2);
        EXPECT_EQ(calls.load(), c.calls);
        EXPECT_EQ(onMain.load(), c.onMain);
        EXPECT_GE(at.load(), c.atLeast);
        s->finishSyncing();
    }
    // All three rounds commit, but each pushes the same contact under a1, so one record remains
    // and not three.
    EXPECT_EQ(pythonRecords(root.file()).size(), 1u);
}

TEST_F(FaultTest, NegotiationAnsweredOtherwiseAndDelays) {
    auto s = beginSession(client, entities());
    HarloFaultPlan::addEntry(entry("shouldPushChangesForEntityName:", "otherwise"));
    // The usual answer here is true, as the next line shows. The fault turns it round for one call
    // only.
    EXPECT_FALSE(s->shouldPushChangesForEntityName(HarloEntity_Contacts_Contact.get())) << "pull only";
    EXPECT_TRUE(s->shouldPushChangesForEntityName(HarloEntity_Contacts_Contact.get()));
    HarloFaultPlan::addEntry(entry("shouldPushAllRecordsForEntityName:", "otherwise", 2));
    EXPECT_TRUE(s->shouldPushAllRecordsForEntityName(HarloEntity_Contacts_Contact.get()));
    EXPECT_FALSE(s->shouldPushAllRecordsForEntityName(HarloEntity_Contacts_Contact.get())) << "the second call";
    HarloFaultPlan::addEntry(entry("ping", "delay", 1, 0.3));
    auto start = std::chrono::steady_clock::now();
    // The delay is spent inside the call, so timing around it is enough and no run loop has to be
    // turned.
    s->ping();
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
    HarloFaultPlan::addEntry(entry("ping", "cancel"));
    EXPECT_EQ(raisedName([&] { s->ping(); }), "HarloSessionCancelledException");
    EXPECT_TRUE(s->isCancelled());
}

TEST_F(FaultTest, PlanFileOfTheTruthRootIsTakenAtBegin) {
    // Call 2 counts the push inside pushed() as the first, so a1 goes through and a2 raises. The
    // file has to be written before pushed(), since the plan is read when the session begins.
    auto plan = ZoArray::arrayWithObjects({entry("pushChangesFromRecord:withIdentifier:", "raise", 2).get(),
                                           ZoDictionary::dictionary().get()});  // the malformed one is skipped
    ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(
        plan, ZoStr((root.path() / "FaultPlan.plist").string()), ZoPropertyListXMLFormat_v1_0, true));
    auto s = pushed();
    EXPECT_FALSE(std::filesystem::exists(root.path() / "FaultPlan.plist")) << "taken";
    EXPECT_EQ(raisedName([&] { s->pushChangesFromRecord(record(HarloEntity_Contacts_Contact, {}), ZoStr("a2")); }),
              "HarloFaultException");
    // The raise neither ended the session nor lost the earlier push: a1 and a3 are committed,
    // which gives the two records below, and a2 is not.
    s->pushChangesFromRecord(record(HarloEntity_Contacts_Contact, {{"first name", "Rui"}}), ZoStr("a3"));
    s->finishSyncing();
    EXPECT_EQ(pythonRecords(root.file()).size(), 2u);
}

}  // namespace
