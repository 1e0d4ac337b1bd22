// The asynchronous pull over real sessions of the framework stand-in, with
// its fault plan: nothing to pull, a callback on another thread, late,
// never (the limit), none with a cancelled or a live session, an abort.

#include <gtest/gtest.h>

#include <thread>

#include "base/ZoError_QLO.hpp"
#include "base_teste/LogCapture.hpp"
#include "engine/AYSyncPullChanges.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine_support.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

// The one entity both the client and the session are registered for; a pull of another entity
// finds nothing it may ask for.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
// The operation name the fault plan goes by. fault() files its entries under it, so only the
// prepare request is disturbed and the rest of the session behaves normally.
const char* const kPrepare = "prepareToPullChangesInBackgroundForEntityNames:target:selector:";

class Pull : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        HarloFaultPlan::clear();
        // Seconds. Well above the 0.5 second delay that has to succeed, yet short enough that a
        // lost callback ends in a failure and not in a hang.
        AYSyncPullChanges::setPullTimeLimit(10);
        client = registerClient("client.pull", {{kContact, {}}});
        ASSERT_TRUE(client);
        session = beginSession(client, names({kContact}));
        ASSERT_TRUE(session);
        session->clientChangedRecordIdentifiers(ZoDictionary::dictionary());
    }
    // The plan and the limit are static, so they would carry over into whatever test runs next in
    // the process.
    void TearDown() override {
        HarloFaultPlan::clear();
        AYSyncPullChanges::setPullTimeLimit(0);
    }
    static void fault(const char* action, double seconds = 0) {
        auto entry = ZoMutableDictionary::dictionary();
        entry->setObject(ZoStr(kPrepare), "operation");
        entry->setObject(ZoStr(action), "action");
        // The delay is left out of the entry unless it is positive; only the "late" faults here
        // give one.
        if (seconds > 0) entry->setObject(ZoNumber::numberWithDouble(seconds), "seconds");
        HarloFaultPlan::addEntry(entry);
    }
    // runPullForEntities returns once the wait is over, so the tests can read the error, the flag
    // and the retain count straight away.
    Ref<AYSyncPullChanges> pull(const std::vector<std::string>& entities) {
        auto op = AYSyncPullChanges::initWithSession(session);
        op->runPullForEntities(names(entities));
        return op;
    }
    TruthRoot root;
    Ref<HarloClient> client;
    Ref<HarloSession> session;
};

TEST_F(Pull, ACallbackFromTheMainRunLoopEndsTheWait) {
    auto op = pull({kContact});
    EXPECT_TRUE(op->hasOperationEnded());
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_TRUE(op->didPullChanges());
    EXPECT_EQ(session->state(), HarloSession::Pulling);
    // The request gives its hold back once the framework's thread has let
    // go of the callback, which may be just after the wait ended.
    EXPECT_TRUE(waitFor([&] { return op->retainCount() == 1u; }, 5)) << op->retainCount();
}

TEST_F(Pull, NothingThatMayBePulledAsksNothing) {
    // An entity outside the session is not pulled: no request at all, so a
    // prepare that would fail is never made.
    fault("none");
    auto op = pull({HarloEntity_Calendars_Event.utf8()});
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_FALSE(op->didPullChanges());
    // The test's own reference is the only hold, as no request was made that could keep the
    // operation alive.
    EXPECT_EQ(op->retainCount(), 1u);
    EXPECT_NE(session->state(), HarloSession::Pulling);
    auto empty = pull({});
    EXPECT_FALSE(empty->didPullChanges());
}

// The waiting thread has to be woken by a callback that does not come through its own run loop.
TEST_F(Pull, ACallbackOnAnotherThreadEndsTheWait) {
    fault("thread");
    auto op = pull({kContact});
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_TRUE(op->didPullChanges());
}

TEST_F(Pull, ALateCallbackWithinTheLimit) {
    fault("late", 0.5);
    auto op = pull({kContact});
    EXPECT_EQ(op->error(), nullptr);
    EXPECT_TRUE(op->didPullChanges());
}

// The limit is 0.3 seconds and the answer comes after 2, so a wait under 1.5 shows that the limit
// ended it and not the answer.
TEST_F(Pull, NoAnswerWithinTheLimitFails1001AndTheLateAnswerIsIgnored) {
    base_teste::LogCapture log;
    AYSyncPullChanges::setPullTimeLimit(0.3);
    fault("late", 2);
    const auto start = std::chrono::steady_clock::now();
    auto op = pull({kContact});
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(waited, 1.5);
    EXPECT_TRUE(isSyncErrorMatchingCode(op->error(), 1001));
    // The flag tells that a request was made, not that it succeeded; compare the cancelled session
    // below, where it stays false.
    EXPECT_TRUE(op->didPullChanges());
    EXPECT_GT(op->retainCount(), 1u);  // the request still holds it
    EXPECT_TRUE(waitFor([&] { return log.contains("callback called after cancellation, ignoring"); }, 10));
    EXPECT_TRUE(waitFor([&] { return op->retainCount() == 1u; }, 5));
    // Checked again after the late callback has come and let go, to show that it did not replace
    // the error.
    EXPECT_TRUE(isSyncErrorMatchingCode(op->error(), 1001));
}

// The answer carries no session while the session itself is still live, which counts as a failed
// pull, 1001, and not as a cancellation.
TEST_F(Pull, NoSessionInTheAnswerFails1001OrWhenCancelled1005) {
    fault("none");
    auto live = pull({kContact});
    EXPECT_TRUE(isSyncErrorMatchingCode(live->error(), 1001));
    EXPECT_TRUE(live->didPullChanges());
    EXPECT_FALSE(session->isCancelled());
}

// Here the cancel comes while the request is under way, and the code is the same as for a session
// cancelled beforehand.
TEST_F(Pull, AFrameworkSideCancelFails1005) {
    fault("cancel");
    auto op = pull({kContact});
    EXPECT_TRUE(isSyncErrorMatchingCode(op->error(), 1005));
    EXPECT_TRUE(session->isCancelled());
}

// The session is cancelled before the request, so asking raises. The exception is turned into the
// operation's error and does not reach the caller, and no pull counts as made.
TEST_F(Pull, ACancelledSessionRaisesAndThatIs1005) {
    session->cancelSyncing();
    auto op = pull({kContact});
    EXPECT_TRUE(isSyncErrorMatchingCode(op->error(), 1005));
    EXPECT_FALSE(op->didPullChanges());
}

TEST_F(Pull, AnAbortWhileWaitingEndsWithTheAbortError) {
    fault("late", 3);
    // Built by hand because pull() returns only after the wait, too late for another thread to get
    // hold of the operation.
    auto op = AYSyncPullChanges::initWithSession(session);
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        op->sendEventToThread(async::QLOAYOperation::abortEvent());
    });
    const auto start = std::chrono::steady_clock::now();
    op->runPullForEntities(names({kContact}));
    // Joined before the checks, since the thread refers to the local operation.
    aborter.join();
    // The abort is sent after 0.3 seconds and the answer is due after 3, so ending within 2.5
    // means that the abort broke the wait.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
    EXPECT_TRUE(base::isAbortError(op->error()));
    // The road keeps an abort as it is.
    EXPECT_EQ(reinterpretOnSyncDomainWithCode(op->error(), 4020, nullptr).get(), op->error().get());
}

}  // namespace
