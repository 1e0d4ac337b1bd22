// The whole road of a contacts sync on Windows: this test, as the parent,
// starts the real device helper (its launcher beside its body) over a
// named pipe and asks it to begin a sync; the helper starts the shipped
// sync tool, which syncs with the simulated handset on the host, and relays
// the tool's progress over the link until its end. The truth and the
// handset's store then hold what the tool's own contacts runs leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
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
    std::string helperOutput;
};

std::string field(ZoDictionary* d, const char* key) {
    auto* s = d ? zo::cast<ZoString>(d->objectForKey(key)) : nullptr;
    return s ? s->utf8() : "-";
}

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

    // One begin-sync request of contacts through a helper of its own.
    Seen sync(World& world) {
        Seen seen;
        const std::string name = helpertest::pipeName();
        Parent parent(name);
        teste::Filho helper(launcher, {"--pipe", name});
        // The helper's output, which the tool shares, is read to its end so
        // that neither ever waits on a full pipe.
        std::thread drain([&] { seen.helperOutput = helper.resto(); });
        if (parent.accept()) {
            auto names = zo::ZoMutableArray::array();
            names->addObject(ZoStr(kContacts));
            parent.send(helpertest::request("QVRBeginSyncRequest", {{"d", ZoStr("1")},
                                                                   {"t", ZoStr(world.udid())},
                                                                   {"p", ZoStr(SYNCTOOL_PROGRAM)},
                                                                   {"l", names}}));
            // A whole run of a loaded machine between two messages is
            // still an answer.
            while (Ref<ZoDictionary> m = parent.receive(300)) {
                seen.last = m;
                const std::string status = field(m, "QVRStatus");
                seen.statuses.emplace_back(status, field(m, "QVRDataClassNameKey"));
                if (status == "ProgressSyncCompleted" || m->count() == 0) break;
            }
            parent.close();
        } else {
            ADD_FAILURE() << "the helper did not connect";
            helper.matar();
        }
        EXPECT_EQ(helper.esperar(), 0);
        drain.join();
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
    const std::vector<std::pair<std::string, std::string>> wholeRun = {
        {"ProgressSyncStarting", "-"},         {"ProgressSyncPlanPending", kContacts},
        {"ProgressSyncPlanCreated", kContacts}, {"ProgressSyncPlanPushing", kContacts},
        {"ProgressSyncPlanMingling", kContacts}, {"ProgressSyncPlanPulling", kContacts},
        {"ProgressSyncPlanFinished", kContacts}, {"ProgressSyncCompleted", "-"},
    };
    int run = 0;
    contactsRuns(*world, [&] {
        SCOPED_TRACE("run " + std::to_string(++run));
        Seen seen = sync(*world);
        EXPECT_EQ(seen.statuses, wholeRun) << seen.helperOutput;
        // The tool ended normally: no exit status in the reply.
        ASSERT_TRUE(seen.last);
        EXPECT_EQ(seen.last->count(), 1u) << helpertest::text(seen.last);
    });
    compareWithExpected("contacts", dump(*world, kContacts, entities));
}

}  // namespace
