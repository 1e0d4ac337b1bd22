// The framework across processes: switches, settings and providers set in
// one process and read in another, disabled syncing, cancelled begins,
// one-shot groups starting the alert tool, and the posted end of each plan.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "filho.hpp"
#include "session_support.hpp"
#include "tressel/HarloPlans.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoRunLoop.hpp"

namespace {

using namespace zo;
using namespace tressel;
using namespace tressel::testing;

// What the other process prints, a line feed after each line.
std::string child(const char* what, const std::string& client) {
    // Meant for set and show. An empty line ends the reading, and only then is the process waited
    // for; hold would block here, as it prints one line and never ends.
    teste::Filho other(TRESSEL_FRAMEWORK_CHILD, {what, client});
    std::string out;
    for (std::string line = other.linha(); !line.empty(); line = other.linha()) out += line + "\n";
    other.esperar();
    return out;
}

// Gives each test its own truth with one client, enabled for contacts and groups, and collects the
// user info of every ended plan that is posted, in order of arrival.
struct Plans : ::testing::Test {
    TruthRoot root;
    Ref<HarloClient> client;
    std::vector<Ref<ZoDictionary>> ended;
    // Only its address matters, as the observer's identity when adding and removing; the value is
    // not used.
    static inline int token;

    void SetUp() override {
        ::setenv("ZO_DISTRIBUTED_NOTIFICATION_DIR", teste::pastaDeNotificacoes().string().c_str(), 1);
        // The manager is shared by all tests, so a truth left open by an earlier one is closed
        // before this test's root is used.
        HarloManager::sharedManager()->closeTruth();
        client = registerClient("com.ostrel.test.plans", {{HarloEntity_Contacts_Contact.utf8(), {}},
                                                          {HarloEntity_Contacts_Group.utf8(), {}}});
        ASSERT_TRUE(client);
        client->setEnabled(true, names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_Group}));
        ASSERT_TRUE(ZoDistributedNotificationCenter::defaultCenter()->addObserver(
            &token, ZoNotificationCallback([this](ZoNotification* n) {
                auto* o = cast<ZoString>(n->object());
                // The same notification name can carry other plan changes, so only those marked as
                // ended are kept. One without user info is still counted, as an empty dictionary.
                if (o && o->isEqualToString(HarloPlanEndedObject.utf8()))
                    ended.push_back(n->userInfo() ? Ref<ZoDictionary>(n->userInfo()) : ZoDictionary::dictionary());
            }),
            HarloPlanChangedNotification.get(), nullptr));
    }
    void TearDown() override {
        // The callback holds a pointer to this fixture, so it must be removed before the fixture
        // is destroyed.
        ZoDistributedNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(&token));
        HarloManager::sharedManager()->closeTruth();
        ::unsetenv("ZO_DISTRIBUTED_NOTIFICATION_DIR");
    }
    void waitForEnds(std::size_t n) {
        // Waits up to 200 turns of 0.05 s, about 10 s, for a total of n since the test began. The
        // extra turn below lets a surplus notification show up in the exact counts the tests
        // check.
        for (int i = 0; i < 200 && ended.size() < n; ++i) turnMainRunLoop(0.05);
        turnMainRunLoop(0.2);
    }
    static std::string statusOf(ZoDictionary* info) { return text(info->objectForKey(HarloPlanStatusKey.get())); }
};

TEST_F(Plans, SettingsOfOneProcessAreReadInAnother) {
    auto* m = HarloManager::sharedManager();
    EXPECT_TRUE(m->isEnabled());
    // The set action prints nothing when it succeeds.
    ASSERT_EQ(child("set", "com.ostrel.test.plans"), "");
    EXPECT_FALSE(m->isEnabled());
    // This client object was obtained before the other process wrote, so its getters must read the
    // truth again and not answer from older values.
    EXPECT_EQ(text(client->alertToolPath()), "/opt/tool");
    EXPECT_EQ(text(client->imagePath()), "/opt/image.png");
    EXPECT_EQ(text(client->clientType()), HarloClientTypeApplication.utf8());
    EXPECT_FALSE(client->shouldSynchronizeWithClientsOfType(HarloClientTypeServer));
    EXPECT_TRUE(client->shouldSynchronizeWithClientsOfType(HarloClientTypeDevice));
    EXPECT_EQ(text(m->designatedProviderNameForDataClassName(HarloDataClass_Contacts)), "com.ostrel.app");
    EXPECT_EQ(m->allClients()->count(), 1u);
    // Now the other direction: this switch and the one for servers are changed here and must show
    // as 1 in the child, next to the values it set itself earlier.
    m->setEnabled(true);
    client->setShouldSynchronize(true, HarloClientTypeServer);
    EXPECT_EQ(child("show", "com.ostrel.test.plans"),
              "enabled 1\nclients 1\ntool /opt/tool\nimage /opt/image.png\ntype HarloClientTypeApplication\n"
              "with servers 1\nproviders 1\ndesignated com.ostrel.app\n");
}

TEST_F(Plans, DisabledSyncingRefusesSessions) {
    HarloManager::sharedManager()->setEnabled(false);
    // Refusal comes as a missing session, not as a raise.
    EXPECT_FALSE(beginSession(client, names({&HarloEntity_Contacts_Contact})));
    HarloManager::sharedManager()->setEnabled(true);
    auto s = beginSession(client, names({&HarloEntity_Contacts_Contact}));
    ASSERT_TRUE(s);
    s->cancelSyncing();
}

TEST_F(Plans, APendingBeginIsCancelled) {
    std::atomic<int> calls{0};
    // Starts as true so that the check below can pass only if the callback has set it to false.
    bool gotSession = true;
    HarloSession::beginSessionInBackgroundWithClient(client, names({&HarloEntity_Contacts_Contact}),
                                                     [&](HarloClient*, HarloSession* s) {
                                                         gotSession = s != nullptr;
                                                         ++calls;
                                                     });
    // Cancelling does not drop the callback: the caller is still answered, exactly once, with no
    // session.
    HarloSession::cancelPreviousBeginSessionWithClient(client);
    for (int i = 0; i < 200 && calls.load() == 0; ++i) turnMainRunLoop(0.05);
    ASSERT_EQ(calls.load(), 1);
    EXPECT_FALSE(gotSession);
    // The slot is free again, and a later begin is not touched by the cancel.
    auto s = beginSession(client, names({&HarloEntity_Contacts_Contact}));
    ASSERT_TRUE(s);
    s->finishSyncing();
}

TEST_F(Plans, AOneShotGroupStartsTheAlertTool) {
    // The alert tool writes its arguments to this path. It learns the path from the environment,
    // so the variable is set before the group that starts the tool is made.
    const std::string record = (root.path() / "alert-args").string();
    ::setenv("TRESSEL_TEST_ALERT_RECORD", record.c_str(), 1);
    client->setAlertToolPath(ZoStr(TRESSEL_ALERT_TOOL));
    auto* m = HarloManager::sharedManager();
    // No session has begun yet, so the plan is listed as pending, with the group entity asked for
    // and not all that the client has enabled.
    m->setOneShotSyncGroupWithClients(ZoArray::arrayWithObject(client), names({&HarloEntity_Contacts_Group}));
    auto plans = m->allSyncPlans();
    ASSERT_EQ(plans->count(), 1u);
    auto* plan = cast<HarloSyncPlan>(plans->objectAtIndex(0));
    EXPECT_EQ(text(plan->status()), HarloPlanStatusPending.utf8());
    EXPECT_EQ(text(plan->participants()), "com.ostrel.test.plans");
    EXPECT_EQ(text(plan->entityNamesForClientIdentifier(client->clientIdentifier())),
              HarloEntity_Contacts_Group.utf8());
    // Only a file is awaited, so plain sleeps do: at most 400 of 25 ms, about 10 s. If it never
    // appears, the line read below stays empty and the comparison fails.
    for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "--sync com.ostrel.test.plans");
    // Without entity names the client's enabled ones; the session serves it.
    m->setOneShotSyncGroupWithClients(ZoArray::arrayWithObject(client));
    auto s = beginSession(client, names({&HarloEntity_Contacts_Contact}));
    ASSERT_TRUE(s);
    plans = m->allSyncPlans();
    // Still one plan: the session takes up the waiting one, which turns to running, and does not
    // add its own.
    ASSERT_EQ(plans->count(), 1u);
    EXPECT_EQ(text(cast<HarloSyncPlan>(plans->objectAtIndex(0))->status()), HarloPlanStatusRunning.utf8());
    s->finishSyncing();
    // A finished plan leaves the list; its end can be seen only through the notification.
    EXPECT_EQ(m->allSyncPlans()->count(), 0u);
}

TEST_F(Plans, EachEndedPlanIsPosted) {
    // No group was asked for here, yet a plain session counts as a plan too and its end is posted.
    auto s = beginSession(client, names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_Group}));
    ASSERT_TRUE(s);
    s->finishSyncing();
    waitForEnds(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(statusOf(ended[0]), HarloPlanStatusFinished.utf8());
    EXPECT_EQ(text(ended[0]->objectForKey(HarloPlanClientIdentifiersKey.get())), "com.ostrel.test.plans");
    auto* entities = cast<ZoArray>(ended[0]->objectForKey(HarloPlanEntityNamesKey.get()));
    ASSERT_TRUE(entities);
    EXPECT_EQ(entities->count(), 2u);

    s = beginSession(client, names({&HarloEntity_Contacts_Contact}));
    ASSERT_TRUE(s);
    s->cancelSyncing();
    // The count runs on through the test, so this waits for the second end in all, and the killed
    // session below is the third.
    waitForEnds(2);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(statusOf(ended[1]), HarloPlanStatusCancelled.utf8());

    // A session whose process is killed ends when it is noticed.
    teste::Filho holder(TRESSEL_FRAMEWORK_CHILD, {"hold", "com.ostrel.test.plans"});
    // Reading this line first makes sure the other process has its session before the plans are
    // listed.
    ASSERT_EQ(holder.linha(), "held");
    auto plans = HarloManager::sharedManager()->allSyncPlans();
    ASSERT_EQ(plans->count(), 1u);
    EXPECT_EQ(text(cast<HarloSyncPlan>(plans->objectAtIndex(0))->status()), HarloPlanStatusRunning.utf8());
    holder.matar();
    // The killed process could neither finish nor cancel, yet its plan must be gone from the list
    // at once. Its end is then posted as cancelled, like that of a session cancelled by its own
    // client.
    EXPECT_EQ(HarloManager::sharedManager()->allSyncPlans()->count(), 0u);
    waitForEnds(3);
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(statusOf(ended[2]), HarloPlanStatusCancelled.utf8());
}

}  // namespace
