// The road of a sync when the data class's store file cannot be used: a
// file locked by another process fails the start (3000) and nothing is
// written; a commit of the store that fails at the close is the sync's
// error (1000), the client stays dirty and the next sync rebuilds the
// store. The sync runs in this process over SimPhone and the stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "os/processo.hpp"
#include "sync_support.hpp"
#include "tressel/HarloSchemaNames.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;
using nlohmann::json;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();

// Another process holding a lock on the file while it lives.
class Locker {
public:
    Locker(const std::filesystem::path& file, const char* mode, const std::filesystem::path& marker) {
        os::Comando cmd;
        cmd.programa = "/usr/bin/python3";
        cmd.args = {std::string(ENGINE_ORACLES) + "/hold_lock.py", file.string(), mode, marker.string()};
        auto started = os::Processo::iniciar(cmd);
        process_ = std::move(started.first);
        EXPECT_TRUE(process_);
        for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(std::filesystem::exists(marker)) << "the lock was never taken";
    }
    ~Locker() {
        if (process_) process_->matar();
    }

private:
    std::unique_ptr<os::Processo> process_;
};

class RoadStore : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        client = registerClient("client.roadstore", {{kContact, {}}});
        ASSERT_TRUE(client);
    }
    std::filesystem::path file() const { return root.path() / "stores" / "Contacts.db"; }
    Ref<ZoError> sync(const simphone::Scenario& scenario) {
        SyncStack stack(root.path(), client, scenario, "SimContactManager", nullptr, true);
        stack.beginSession();
        stack.conduit->synchronizeDevice();
        lastCalls = stack.transport->calls;
        return stack.transport->error();
    }
    bool clean() { return boolForKey(client, QLOCleanForNextSyncKey, false); }

    TruthRoot root;
    Ref<HarloClient> client;
    std::vector<std::string> lastCalls;
};

simphone::Scenario deviceWith(std::initializer_list<std::pair<std::string, std::string>> people) {
    simphone::Scenario s;
    for (const auto& [index, name] : people) s.classes["Contacts"].records[index] = card(name, "Doe");
    return s;
}

}  // namespace

TEST_F(RoadStore, ALockedStoreFailsTheStartAndWritesNothing) {
    ASSERT_EQ(sync(deviceWith({{"1", "Ada"}})), nullptr);
    const json before = storeDump(file());
    Locker lock(file(), "exclusive", root.path() / "locked");
    Ref<ZoError> e = sync(deviceWith({{"1", "Ada"}, {"2", "Bob"}}));
    ASSERT_TRUE(e);
    EXPECT_TRUE(isSyncErrorMatchingCode(e, 3000)) << text(e);
    // The device was opened, then closed at once: nothing was read or sent.
    EXPECT_EQ(std::count(lastCalls.begin(), lastCalls.end(), "sendAdditions Contacts"), 0);
    EXPECT_EQ(std::count(lastCalls.begin(), lastCalls.end(), "allRecords Contacts"), 0);
    EXPECT_EQ(lastCalls.back(), "closeConnection");
}

TEST_F(RoadStore, AFailedCommitAtTheCloseIsTheSyncsErrorAndTheNextSyncRebuilds) {
    ASSERT_EQ(sync(deviceWith({{"1", "Ada"}})), nullptr);
    ASSERT_TRUE(clean());
    const json before = storeDump(file());
    auto device = simphone::SimTransport::loadFolder(root.path() / "device");
    device["Contacts"].records["2"] = card("Bob", "Doe");
    device["Contacts"].added = {"2"};
    simphone::SimTransport::writeFolder(root.path() / "device", device);
    simphone::Scenario changed;
    {
        Locker lock(file(), "shared", root.path() / "reading");
        Ref<ZoError> e = sync(changed);
        ASSERT_TRUE(e);
        EXPECT_TRUE(isSyncErrorMatchingCode(e, 1000)) << text(e);
        EXPECT_FALSE(clean());
    }
    // The file is as the last good sync left it.
    EXPECT_EQ(storeDump(file()), before);
    // Dirty: the next sync is slow, and the store learns the device again.
    Ref<ZoError> again = sync(changed);
    ASSERT_EQ(again, nullptr) << text(again);
    EXPECT_EQ(std::count(lastCalls.begin(), lastCalls.end(), "allRecords Contacts"), 1);
    EXPECT_TRUE(clean());
    json after = storeDump(file());
    EXPECT_TRUE(after.contains("Contacts:1"));
    EXPECT_TRUE(after.contains("Contacts:2"));
    EXPECT_EQ(integrity(file()), "ok");
}
