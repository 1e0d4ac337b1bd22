// Whole syncs of one data class (flat contacts), each run by the SimPhone
// host program as a real host runs it, against the framework stand-in's
// truth (another client of it changes records between syncs) and the
// simulated device in a folder. The device is read back with
// python3-vobject, the truth with Python's sqlite3, the stores with
// Python's plistlib; kills at random and chosen steps end in the same
// place after the syncs that follow.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/QLOSyncErrors.hpp"
#include "sync_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;
using nlohmann::json;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kHost = "com.ostrel.simphone.host";

using Outcome = HostOutcome;

// A contact of the other client, by its first and last name.
struct Person {
    std::string first, last;
    bool operator<(const Person& o) const { return std::tie(first, last) < std::tie(o.first, o.last); }
    bool operator==(const Person& o) const { return first == o.first && last == o.last; }
    friend void PrintTo(const Person& p, std::ostream* os) { *os << p.first << " " << p.last; }
};

// Syncs until one ends without error (at most five).
int settle(const std::function<Outcome()>& run) {
    for (int i = 1; i <= 5; ++i)
        if (run().ok()) return i;
    return 0;
}

class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        other = registerClient("client.other", {{kContact, {}}});
        ASSERT_TRUE(other);
    }
    std::filesystem::path folder() const { return root.path() / "host"; }
    std::filesystem::path deviceFile() const { return folder() / "device" / "Contacts.records"; }
    std::filesystem::path storeFile() const { return folder() / "stores" / "Contacts.db"; }

    Outcome host(const simphone::Scenario* scenario = nullptr, int killAt = 0, const std::string& scenarioPlist = "") {
        (void)scenario;
        return runHost(root.path(), folder(), scenarioPlist, killAt);
    }

    // The device as python3-vobject reads it.
    std::map<std::string, Person> device() {
        std::map<std::string, Person> out;
        if (!std::filesystem::exists(deviceFile())) return out;
        json cards = json::parse(run("/usr/bin/python3 " + quoted(std::string(ENGINE_ORACLES) + "/device_cards.py") +
                                     " " + quoted(deviceFile().string())));
        for (auto& [index, names] : cards.items()) out[index] = {names[0], names[1]};
        return out;
    }
    std::multiset<Person> devicePeople() {
        std::multiset<Person> out;
        for (auto& [i, p] : device()) out.insert(p);
        return out;
    }
    // The truth's contacts, by name, as Python reads the file.
    std::multiset<Person> truth() {
        std::multiset<Person> out;
        for (auto& [id, values] : pythonRecords(root.file())) {
            auto entity = values.find(HarloRecordEntityNameKey.utf8());
            if (entity == values.end() || entity->second != kContact) continue;
            out.insert({values[HarloAttribute_Contacts_Contact_FirstName.utf8()],
                        values[HarloAttribute_Contacts_Contact_LastName.utf8()]});
        }
        return out;
    }
    // Changes of the other client, committed to the truth.
    void otherChanges(const std::vector<std::pair<std::string, Person>>& pushes,
                      const std::vector<std::string>& deletions = {}) {
        auto session = beginSession(other, names({kContact}));
        ASSERT_TRUE(session);
        for (const auto& [id, person] : pushes)
            session->pushChangesFromRecord(contact(person.first, person.last), ZoStr(id));
        for (const auto& id : deletions) session->deleteRecordWithIdentifier(ZoStr(id));
        ASSERT_TRUE(tressel::testing::preparePull(session, names({kContact})));
        tressel::testing::acceptAll(session, tressel::testing::pullAll(session, names({kContact})));
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
    }
    // Changes made on the device by its user.
    void deviceChanges(const std::map<std::string, Person>& set, const std::vector<std::string>& deleted = {},
                       bool asNew = false) {
        auto classes = simphone::SimTransport::loadFolder(folder() / "device");
        auto& dc = classes["Contacts"];
        for (const auto& [index, p] : set) {
            const bool known = dc.records.count(index) != 0;
            dc.records[index] = card(p.first, p.last);
            if (known && !asNew)
                dc.modified.insert(index);
            else
                dc.added.insert(index);
        }
        for (const auto& index : deleted) {
            dc.records.erase(index);
            dc.deleted.insert(index);
        }
        simphone::SimTransport::writeFolder(folder() / "device", classes);
    }
    void expectEqualEverywhere(const std::multiset<Person>& expected, const std::string& why) {
        EXPECT_EQ(devicePeople(), expected) << why;
        EXPECT_EQ(truth(), expected) << why;
        // The store knows exactly the device's records.
        json dump = storeDump(storeFile());
        std::set<std::string> known;
        for (auto& [key, value] : dump.items())
            if (key.rfind("Contacts:", 0) == 0) known.insert(key.substr(9));
        std::set<std::string> onDevice;
        for (auto& [index, p] : device()) onDevice.insert(index);
        EXPECT_EQ(known, onDevice) << why;
        EXPECT_EQ(integrity(storeFile()), "ok") << why;
    }

    TruthRoot root;
    Ref<HarloClient> other;
};

}  // namespace

TEST_F(Sync, ANewDeviceWithRecordsOnBothSidesEndsWithTheUnionOnce) {
    otherChanges({{"o1", {"Cid", "Three"}}, {"o2", {"Dee", "Four"}}});
    deviceChanges({{"1", {"Ada", "One"}}, {"2", {"Bob", "Two"}}});
    Outcome first = host();
    ASSERT_TRUE(first.ok()) << first.output;
    // A new device: the store is new, so the data class is reset and slow.
    EXPECT_EQ(first.count("allRecords Contacts"), 1);
    EXPECT_TRUE(first.clean());
    const std::multiset<Person> all = {{"Ada", "One"}, {"Bob", "Two"}, {"Cid", "Three"}, {"Dee", "Four"}};
    expectEqualEverywhere(all, "after the first sync");

    // Nothing changed: a fast sync that sends nothing.
    Outcome second = host();
    ASSERT_TRUE(second.ok()) << second.output;
    EXPECT_EQ(second.count("allRecords Contacts"), 0);
    EXPECT_EQ(second.count("added Contacts"), 1);
    EXPECT_EQ(second.count("sendAdditions Contacts"), 0);
    expectEqualEverywhere(all, "after the second sync");
}

TEST_F(Sync, AFastSyncMovesOnlyTheChangesOfBothSides) {
    otherChanges({{"o1", {"Cid", "Three"}}});
    deviceChanges({{"1", {"Ada", "One"}}, {"2", {"Bob", "Two"}}});
    ASSERT_TRUE(host().ok());
    // The device's index of Cid, and the framework's identifier of Bob.
    std::string cidIndex;
    for (auto& [i, p] : device())
        if (p.first == "Cid") cidIndex = i;
    ASSERT_FALSE(cidIndex.empty());

    deviceChanges({{"1", {"Ann", "One"}}, {"3", {"Eve", "Five"}}}, {"2"});
    otherChanges({{"o1", {"Cyd", "Three"}}, {"o9", {"Fay", "Six"}}});
    Outcome o = host();
    ASSERT_TRUE(o.ok()) << o.output;
    EXPECT_EQ(o.count("allRecords Contacts"), 0);
    EXPECT_EQ(o.count("sendAdditions Contacts"), 1);
    const std::multiset<Person> all = {{"Ann", "One"}, {"Cyd", "Three"}, {"Eve", "Five"}, {"Fay", "Six"}};
    expectEqualEverywhere(all, "after the fast sync");
    // Cid was modified in place on the device.
    EXPECT_EQ(device()[cidIndex].first, "Cyd");
    Outcome quiet = host();
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet.count("sendAdditions Contacts"), 0);
}

TEST_F(Sync, ARefusedRecordIsNotSentAgainUntilItChanges) {
    ASSERT_TRUE(host().ok());  // the device is known
    otherChanges({{"o1", {"Cid", "Three"}}, {"o2", {"Dee", "Four"}}});
    const std::string refuseCid =
        plistOf("<key>refuseContaining</key><dict><key>Cid</key><integer>5000</integer></dict>");
    Outcome first = host(nullptr, 0, refuseCid);
    ASSERT_TRUE(first.ok()) << first.output;
    if (getenv("SIMPHONE_DEBUG")) std::printf("%s\n", first.output.c_str());
    EXPECT_EQ(devicePeople(), (std::multiset<Person>{{"Dee", "Four"}}));
    EXPECT_EQ(truth(), (std::multiset<Person>{{"Cid", "Three"}, {"Dee", "Four"}}));
    // Not sent again while it stays as it was.
    Outcome again = host(nullptr, 0, refuseCid);
    ASSERT_TRUE(again.ok()) << again.output;
    EXPECT_EQ(again.count("sendAdditions Contacts"), 0);
    // Changed, it is sent again (and taken this time).
    otherChanges({{"o1", {"Cid", "Thrice"}}});
    Outcome changed = host();
    ASSERT_TRUE(changed.ok()) << changed.output;
    expectEqualEverywhere({{"Cid", "Thrice"}, {"Dee", "Four"}}, "after the change");
}

TEST_F(Sync, AScenarioGivenAsAPropertyList) {
    ASSERT_TRUE(host().ok());
    otherChanges({{"o1", {"Cid", "Three"}}});
    Outcome o = host(nullptr, 0,
                     plistOf("<key>renumber</key><integer>1</integer><key>acks</key><string>thread</string>"));
    ASSERT_TRUE(o.ok()) << o.output;
    otherChanges({{"o1", {"Cyd", "Three"}}});
    Outcome renumbered = host(nullptr, 0, plistOf("<key>renumber</key><integer>1</integer>"));
    ASSERT_TRUE(renumbered.ok()) << renumbered.output;
    expectEqualEverywhere({{"Cyd", "Three"}}, "after a renumbered modification");
    otherChanges({{"o1", {"Cyx", "Three"}}});
    Outcome asNew = host(nullptr, 0, plistOf("<key>modificationAsNew</key><integer>1</integer>"));
    ASSERT_TRUE(asNew.ok()) << asNew.output;
    expectEqualEverywhere({{"Cyx", "Three"}}, "after a modification stored as new");
}

TEST_F(Sync, HostileActsOfTheDeviceChangeNothing) {
    ASSERT_TRUE(host().ok());
    otherChanges({{"o1", {"Cid", "Three"}}});
    Outcome o = host(nullptr, 0,
                     plistOf("<key>hostile</key><array><string>ackUnsent</string><string>ackTwice</string>"
                             "<string>deleteUnknown</string><string>strayCallback</string><string>badUnit</string>"
                             "</array>"));
    ASSERT_TRUE(o.ok()) << o.output;
    expectEqualEverywhere({{"Cid", "Three"}}, "after the hostile sync");
}

TEST_F(Sync, KilledAtARandomStepThenSyncedLosesAndDoublesNothing) {
    const char* seedText = std::getenv("SIMPHONE_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                   : static_cast<unsigned>(std::random_device{}());
    std::printf("SIMPHONE_SEED=%u\n", seed);
    std::mt19937 random(seed);
    std::multiset<Person> expected;
    otherChanges({{"o1", {"Cid", "Three"}}, {"o2", {"Dee", "Four"}}});
    deviceChanges({{"1", {"Ada", "One"}}, {"2", {"Bob", "Two"}}});
    expected = {{"Ada", "One"}, {"Bob", "Two"}, {"Cid", "Three"}, {"Dee", "Four"}};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        // A full run tells how many steps there are; a kill lands in them.
        int killAt = 1 + static_cast<int>(random() % 40);
        Outcome killed = host(nullptr, killAt);
        EXPECT_TRUE(killed.status == 137 || killed.ok()) << killed.output;
        ASSERT_GT(settle([&] { return host(); }), 0);
        expectEqualEverywhere(expected, "after the kill at " + std::to_string(killAt));
        // New changes on both sides for the next round.
        const std::string n = std::to_string(round);
        deviceChanges({{"d" + n, {"Dev" + n, "Device"}}});
        otherChanges({{"f" + n, {"Fw" + n, "Framework"}}});
        expected.insert({"Dev" + n, "Device"});
        expected.insert({"Fw" + n, "Framework"});
    }
    ASSERT_GT(settle([&] { return host(); }), 0);
    expectEqualEverywhere(expected, "at the end");
}

TEST_F(Sync, KilledAtThePointsThatMatterThenSyncedLosesAndDoublesNothing) {
    struct Row {
        const char* point;
        std::string scenario;  // the device's kill
        std::string faults;    // the framework's kill
    };
    const std::vector<Row> rows = {
        {"the device applied a batch without answering",
         "<key>killAtStepNamed</key><string>applied Contacts</string>", ""},
        {"the device answered part of a batch",
         "<key>killAtStepNamed</key><string>answer </string><key>killAtStepOccurrence</key><integer>2</integer>", ""},
        {"the stores are committed, the framework is not", "",
         "<dict><key>operation</key><string>commit</string><key>action</key><string>exit</string></dict>"},
        {"the framework committed, the client is not marked clean", "",
         "<dict><key>operation</key><string>committed</string><key>action</key><string>exit</string></dict>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.point);
        std::filesystem::remove_all(folder());
        // A device that syncs, then changes on both sides for the killed sync.
        otherChanges({{"k1", {"Kay", "One"}}});
        deviceChanges({{"1", {"Lee", "Two"}}});
        ASSERT_TRUE(host().ok());
        std::multiset<Person> expected = truth();
        deviceChanges({{"1", {"Lea", "Two"}}, {"7", {"Max", "Three"}}});
        otherChanges({{"k1", {"Kai", "One"}}, {"k2", {"Ned", "Four"}}});
        expected = truth();
        expected.insert({"Lea", "Two"});
        expected.insert({"Max", "Three"});
        expected.erase(expected.find({"Lee", "Two"}));
        if (!row.faults.empty()) {
            FILE* f = std::fopen((root.path() / "FaultPlan.plist").string().c_str(), "wb");
            const std::string plan = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>" +
                                     row.faults + "</array></plist>\n";
            std::fwrite(plan.data(), 1, plan.size(), f);
            std::fclose(f);
        }
        const json storeBefore = storeDump(storeFile());
        Outcome killed = host(nullptr, 0, row.scenario.empty() ? "" : plistOf(row.scenario));
        EXPECT_NE(killed.status, 0) << killed.output;
        EXPECT_EQ(integrity(storeFile()), "ok");
        // Killed before the stores' commit, the file is as its last commit left it.
        if (!row.scenario.empty()) {
            EXPECT_EQ(storeDump(storeFile()), storeBefore);
        }
        std::filesystem::remove(root.path() / "FaultPlan.plist");
        ASSERT_GT(settle([&] { return host(); }), 0);
        expectEqualEverywhere(expected, std::string("after a kill where ") + row.point);
        // And the sync after that moves nothing.
        Outcome quiet = host();
        ASSERT_TRUE(quiet.ok()) << quiet.output;
        EXPECT_EQ(quiet.count("sendAdditions Contacts"), 0);
        // The other client's records go for the next row.
        auto ids = std::vector<std::string>{"k1", "k2"};
        otherChanges({}, ids);
        ASSERT_GT(settle([&] { return host(); }), 0);
    }
}

TEST(SimPhoneScenario, ReadFromAPropertyList) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>refuseContaining</key><dict><key>Cid</key><integer>5000</integer></dict>"
        "<key>renumber</key><integer>1</integer><key>killAtStep</key><integer>7</integer>"
        "</dict></plist>\n";
    Ref<ZoDictionary> plist =
        cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(bytes(text), ZoPropertyListImmutable).get());
    ASSERT_TRUE(plist);
    auto scenario = simphone::Scenario::fromPropertyList(plist);
    EXPECT_EQ(scenario.refuseContaining, (std::map<std::string, int>{{"Cid", 5000}}));
    EXPECT_TRUE(scenario.renumber);
    EXPECT_EQ(scenario.killAtStep, 7);
}
