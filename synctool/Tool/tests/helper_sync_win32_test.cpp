// The whole road of a contacts sync on Windows: this test, as the parent,
// starts the real device helper (its launcher beside its body) over a
// named pipe and asks it to begin a sync; the helper starts the shipped
// sync tool, which syncs with the simulated handset on the host, and relays
// the tool's progress over the link until its end. The truth and the
// handset's store then hold what the tool's own contacts runs leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataclass_runs_support.hpp"
#include "filho.hpp"
#include "parent_pipe_win32.hpp"
#include "pasta_temp.hpp"
#include "sync_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

namespace {

namespace fs = std::filesystem;
using namespace synctest;
using helpertest::Parent;
using zo::ZoStr;

// What the parent saw of one begin-sync request: each message's status and
// data class ("-" for none), and the last message whole.
struct Seen {
    std::vector<std::pair<std::string, std::string>> statuses;
    Ref<ZoDictionary> last;
    Ref<zo::ZoNumber> cancelCode;  // of the plan-cancelled status
    std::string helperOutput;
};

std::string field(ZoDictionary* d, const char* key) {
    auto* s = d ? zo::cast<ZoString>(d->objectForKey(key)) : nullptr;
    return s ? s->utf8() : "-";
}

// The statuses of a run that ends well, as the parent sees them.
const std::vector<std::pair<std::string, std::string>> kWholeRun = {
    {"ProgressSyncStarting", "-"},         {"ProgressSyncPlanPending", kContacts},
    {"ProgressSyncPlanCreated", kContacts}, {"ProgressSyncPlanPushing", kContacts},
    {"ProgressSyncPlanMingling", kContacts}, {"ProgressSyncPlanPulling", kContacts},
    {"ProgressSyncPlanFinished", kContacts}, {"ProgressSyncCompleted", "-"},
};

class HelperSync : public testing::Test {
protected:
    void SetUp() override {
        // The helper's own folders; the handset's, the framework's and the
        // notifications' are the world's.
        for (auto [name, folder] : {std::pair{"PARVEX_APPDATA_DIR", "appdata"}, {"RARAREDARIR_DUMP_DIR", "dumps"},
                                    {"JORV_CAPTURE_FILE", "jorv.log"}})
            ::setenv(name, (tmp / folder).string().c_str(), 1);
        launcher = helpertest::stageHelper(tmp / "app");
    }

    // One begin-sync request of contacts over a link, its messages read
    // until the end; onStatus sees each status but the last as it comes.
    static Seen runSync(Parent& parent, World& world,
                        const std::function<void(const std::string&)>& onStatus = {}) {
        Seen seen;
        auto names = zo::ZoMutableArray::array();
        names->addObject(ZoStr(kContacts));
        parent.send(helpertest::request("QVRBeginSyncRequest", {{"d", ZoStr("1")},
                                                               {"t", ZoStr(world.udid())},
                                                               {"p", ZoStr(SYNCTOOL_PROGRAM)},
                                                               {"l", names}}));
        // A whole run of a loaded machine between two messages is still
        // an answer.
        while (Ref<ZoDictionary> m = parent.receive(300)) {
            seen.last = m;
            const std::string status = field(m, "QVRStatus");
            seen.statuses.emplace_back(status, field(m, "QVRDataClassNameKey"));
            if (status == "ProgressSyncCompleted" || m->count() == 0) break;
            if (onStatus) onStatus(status);
            if (status == "ProgressSyncPlanCancelled") seen.cancelCode = zo::cast<zo::ZoNumber>(m->objectForKey("errorCode"));
        }
        return seen;
    }

    // A helper of its own for one begin-sync request.
    Seen sync(World& world, const std::function<void(const std::string&)>& onStatus = {}) {
        const std::string name = helpertest::pipeName();
        Parent parent(name);
        teste::Filho helper(launcher, {"--pipe", name});
        // The helper's output, which the tool shares, is read to its end so
        // that neither ever waits on a full pipe.
        std::string output;
        std::thread drain([&] { output = helper.resto(); });
        Seen seen;
        if (parent.accept()) {
            seen = runSync(parent, world, onStatus);
            parent.close();
        } else {
            ADD_FAILURE() << "the helper did not connect";
            helper.matar();
        }
        EXPECT_EQ(helper.esperar(), 0);
        drain.join();
        seen.helperOutput = output;
        return seen;
    }

    void TearDown() override {
        if (world && HasFailure()) {
            std::error_code ec;
            for (auto& e : fs::recursive_directory_iterator(world->box().path("logs"), ec))
                if (e.is_regular_file()) std::cerr << "--- " << e.path().string() << "\n" << teste::lerArquivo(e.path());
        }
        world.reset();
    }

    teste::PastaTemp tmp;
    fs::path launcher;
    std::unique_ptr<World> world;
};

TEST_F(HelperSync, ContactsFromTheHelperThroughTheToolToTheHandset) {
    auto entities = contactEntities();
    world = std::make_unique<World>(wrtest::HandsetOptions{}, entities);
    entities.push_back(tressel::HarloEntity_Contacts_Contact.utf8());
    seedContacts(*world, 106);
    int run = 0;
    contactsRuns(*world, [&] {
        SCOPED_TRACE("run " + std::to_string(++run));
        Seen seen = sync(*world);
        EXPECT_EQ(seen.statuses, kWholeRun) << seen.helperOutput;
        // The tool ended normally: no exit status in the reply.
        ASSERT_TRUE(seen.last);
        EXPECT_EQ(seen.last->count(), 1u) << helpertest::text(seen.last);
    });
    compareWithExpected("contacts", dump(*world, kContacts, entities));
}

std::set<std::string> namesOf(const std::map<std::string, std::string>& byName) {
    std::set<std::string> out;
    for (auto& [name, id] : byName) out.insert(name);
    return out;
}

std::set<std::string> deviceNames(World& world) {
    std::set<std::string> out;
    for (auto& [id, r] : world.deviceRecords(kContacts)) out.insert(nameOf(r));
    return out;
}

// A cancel request to a second helper while the first one's tool runs: the
// plan is cancelled, nothing of the run reaches the framework, and the next
// run takes it.
TEST_F(HelperSync, ACancelThroughASecondHelperChangesNothing) {
    world = std::make_unique<World>();
    world->deviceEdit(kContacts, "dc1", contact("from the handset"));
    EXPECT_EQ(sync(*world).statuses, kWholeRun);
    world->deviceEdit(kContacts, "dc2", contact("cancelled one"));
    // The framework mingles slowly, so that the cancel lands inside the run.
    auto delay = zo::ZoMutableDictionary::dictionary();
    delay->setObject(ZoStr("mingle"), "operation");
    delay->setObject(ZoStr("delay"), "action");
    delay->setObject(zo::ZoNumber::numberWithDouble(10.0), "seconds");
    teste::escreverArquivo(world->truthFile().parent_path() / "FaultPlan.plist",
                           helpertest::xml(zo::ZoArray::arrayWithObject(delay)));
    // The second helper is up and linked before the run, so the cancel
    // takes only its request's time.
    const std::string name = helpertest::pipeName("canceller");
    Parent canceller(name);
    teste::Filho second(launcher, {"--pipe", name});
    ASSERT_TRUE(canceller.accept());
    bool sent = false;
    Seen seen = sync(*world, [&](const std::string& status) {
        if (status != "ProgressSyncPlanPushing" || sent) return;
        sent = true;
        Ref<ZoDictionary> reply = canceller.ask(helpertest::request("QVRCancelSyncRequest", {{"t", ZoStr(world->udid())}}));
        EXPECT_TRUE(reply && reply->count() == 0) << helpertest::text(reply);
    });
    canceller.close();
    EXPECT_EQ(second.esperar(), 0);
    EXPECT_TRUE(sent);
    // The cancel may land while the tool pushes or while the framework
    // mingles; either way the plan ends cancelled, never finished.
    std::vector<std::pair<std::string, std::string>> ends, cancelled = {{"ProgressSyncPlanCancelled", kContacts}};
    for (auto& st : seen.statuses)
        if (st.first == "ProgressSyncPlanCancelled" || st.first == "ProgressSyncPlanPulling" ||
            st.first == "ProgressSyncPlanFinished")
            ends.push_back(st);
    EXPECT_EQ(ends, cancelled) << seen.helperOutput;
    ASSERT_FALSE(seen.statuses.empty());
    EXPECT_EQ(seen.statuses.front().first, "ProgressSyncStarting");
    EXPECT_EQ(seen.statuses.back().first, "ProgressSyncCompleted");
    ASSERT_TRUE(seen.cancelCode);
    EXPECT_EQ(seen.cancelCode->intValue(), 0);
    ASSERT_TRUE(seen.last);
    EXPECT_EQ(seen.last->count(), 1u) << helpertest::text(seen.last);
    EXPECT_EQ(namesOf(world->truthNames()), (std::set<std::string>{"from the handset"}));

    EXPECT_EQ(sync(*world).statuses, kWholeRun);
    const std::set<std::string> both = {"cancelled one", "from the handset"};
    EXPECT_EQ(namesOf(world->truthNames()), both);
    EXPECT_EQ(deviceNames(*world), both);
}

// The long-running form: the helper opens the parent's callback pipe, and
// the end of the tool's plan reaches the parent there as a request of the
// helper's, while the link goes on serving requests.
TEST_F(HelperSync, APlanEndedReportReachesTheCallbackPipe) {
    world = std::make_unique<World>();
    world->deviceEdit(kContacts, "dc1", contact("from the handset"));
    const std::string name = helpertest::pipeName(), callbackName = helpertest::pipeName("callback");
    Parent parent(name), callback(callbackName);
    teste::Filho helper(launcher, {"--pipe", name, "--parentPipe"});
    std::string output;
    std::thread drain([&] { output = helper.resto(); });
    std::vector<Ref<ZoDictionary>> reports;
    std::mutex guard;
    std::atomic<bool> stop{false};
    std::thread answerer;
    if (parent.accept()) {
        parent.send(helpertest::request("QVRSetUpNotificationPipeRequest", {{"n", ZoStr(callbackName)}}));
        if (callback.accept()) {
            // Each of the helper's requests gets its empty answer.
            answerer = std::thread([&] {
                while (!stop) {
                    Ref<ZoDictionary> r = callback.receive(1);
                    if (!r) continue;
                    {
                        std::lock_guard<std::mutex> g(guard);
                        reports.push_back(r);
                    }
                    callback.send(zo::ZoDictionary::dictionary());
                }
            });
        } else {
            ADD_FAILURE() << "the helper did not open the callback pipe";
        }
        // (No ASSERT here and below: the threads end first.)
        Ref<ZoDictionary> reply = parent.receive();
        EXPECT_TRUE(reply && reply->count() == 0) << helpertest::text(reply);

        Seen seen = runSync(parent, *world);
        EXPECT_EQ(seen.statuses, kWholeRun);
        EXPECT_EQ(world->truthNames().count("from the handset"), 1u);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(guard);
                if (!reports.empty()) break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The link goes on serving requests.
        Ref<ZoDictionary> enabled = parent.ask(helpertest::request("QVRIsSyncEnabledRequest"));
        EXPECT_TRUE(enabled && enabled->objectForKey("QVRIsSyncEnabledKey")) << helpertest::text(enabled);
        parent.close();
    } else {
        ADD_FAILURE() << "the helper did not connect";
        helper.matar();
    }
    EXPECT_EQ(helper.esperar(), 0);
    stop = true;
    if (answerer.joinable()) answerer.join();
    drain.join();

    std::lock_guard<std::mutex> g(guard);
    ASSERT_EQ(reports.size(), 1u) << output;
    EXPECT_EQ(field(reports[0], "QVRRequestKey"), "QVRNoteSyncPlanEndedCallbackRequest");
    auto* info = zo::cast<ZoDictionary>(reports[0]->objectForKey("QVRSyncPlanEndedPlanInfoKey"));
    ASSERT_TRUE(info) << helpertest::text(reports[0]);
    auto expected = zo::ZoMutableDictionary::dictionary();
    expected->setObject(zo::ZoArray::arrayWithObject(ZoStr(kContacts)), "QVRSyncPlanEndedDataClassNames");
    expected->setObject(zo::ZoArray::arrayWithObject(ZoStr("com.ostrel.Sorrindel." + world->udid())),
                        "QVRSyncPlanEndedClientIdentifiers");
    expected->setObject(zo::ZoNumber::numberWithBool(true), "QVRSyncPlanEndedDidFinish");
    EXPECT_EQ(helpertest::xml(info), helpertest::xml(expected));
}

}  // namespace
