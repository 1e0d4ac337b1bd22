// The data-class store on real files: what it keeps, how it reads the
// device's records in each mode, what it queues for the device and what the
// device's answers do to the file. The file is read back from outside with
// Python's sqlite3 and plistlib and checked with the sqlite3 tool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/QLOLog.hpp"
#include "base/QLOSQLDB.hpp"
#include "base_teste/LogCapture.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/QLOSyncTransportProxy.hpp"
#include "sync_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;
using nlohmann::json;

namespace {

// The contact entity's name as UTF-8, which SetUp passes to registerClient as the one entity the
// test client is registered for.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();

// A delegate that keeps the answers it hears.
class Acker : public ZoObject, public DataClassAcker {
public:
    // Answers in the order they came, one string per call. The tests compare the whole vector, so
    // a doubled, missing or early answer fails them.
    std::vector<std::string> heard;
    // i is the identifier the change was queued under and n the one it has from now on, so an
    // accepted addition reads "added framework-1 -> Contacts:1000".
    void phoneAcceptedAdditionForIdentifier(const ZoString* i, const ZoString* n) override {
        heard.push_back("added " + i->utf8() + " -> " + n->utf8());
    }
    void phoneAcceptedModificationForIdentifier(const ZoString* i) override { heard.push_back("modified " + i->utf8()); }
    void phoneAcceptedDeletionForIdentifier(const ZoString* i) override { heard.push_back("deleted " + i->utf8()); }
    // The error must not be null, as its code is read. The code is all that is kept of it, for
    // example "refused framework-1 5000".
    void phoneRefusedChangeForIdentifier(const ZoString* i, ZoError* e) override {
        heard.push_back("refused " + i->utf8() + " " + std::to_string(e->code()));
    }
};

// Each test gets its own root, client and journal. A test usually runs one or more whole syncs
// through inSync over the same root, then reads the file once the store has been closed.
class Store : public ::testing::Test {
protected:
    // The journal pointer is static in RecContactManager, so it has to be aimed at this fixture's
    // vector before a stack is built. A failed registration ends the set-up, and gtest then skips
    // the test body.
    void SetUp() override {
        client = registerClient("client.store", {{kContact, {}}});
        ASSERT_TRUE(client);
        RecContactManager::journal = &journal;
    }
    // The static pointer would otherwise outlive the vector it points to, which dies with this
    // fixture.
    void TearDown() override { RecContactManager::journal = nullptr; }

    // Each call builds a new stack over the same root and client, so a second one finds the file
    // the first left behind. The scenario sets up the simulated device; extra hands over further
    // settings, as the delete-then-add test does with needsDeleteAddOnModify.
    std::unique_ptr<SyncStack> stack(const simphone::Scenario& scenario = {}, ZoDictionary* extra = nullptr) {
        auto s = std::make_unique<SyncStack>(root.path(), client, scenario, "RecContactManager", extra);
        return s;
    }
    // This has to agree with what fileNameForDataClass gives for "Contacts", which
    // FileNamesOfDataClasses pins as "Contacts.db".
    std::filesystem::path file() const { return root.path() / "stores" / "Contacts.db"; }

    // Opens a store, lets f work on it, closes it (committing).
    template <class F>
    void inSync(F&& f, const simphone::Scenario& scenario = {}, ZoDictionary* extra = nullptr) {
        // The stack owns the store and lives until inSync returns, so f must not keep the pointer.
        // A failed ASSERT in here leaves inSync but not the calling test, and one inside f leaves
        // just f, so the save below still runs.
        auto s = stack(scenario, extra);
        QLOSyncDataClassStore* store = s->store();
        ASSERT_TRUE(store);
        Ref<ZoError> e;
        ASSERT_TRUE(store->loadFromClient(client, &e)) << text(e);
        f(*s, store);
        // This save is what makes the sync's work last. Tests that need the work lost build a
        // stack themselves and call invalidate() instead.
        ASSERT_TRUE(store->saveInClient(client, &e)) << text(e);
    }
    // Device records as the store last read them: phone identifier -> first name.
    std::map<std::string, std::string> firstNames() {
        // The map sorts its keys as text, so "Contacts:1000" stands before "Contacts:2" in the
        // expected values.
        std::map<std::string, std::string> out;
        json dump = storeDump(file());
        for (auto& [key, value] : dump.items()) {
            // rfind from position 0 tests for a prefix. It passes over entries that are not
            // records, such as "version" and "keysToDelete".
            if (key.rfind("Contacts:", 0) != 0) continue;
            // An entry with no common part or no first name is listed with an empty string, so a
            // record that lost its names still shows up in a comparison.
            out[key] = value.value("common", json::object()).value(HarloAttribute_Contacts_Contact_FirstName.utf8(), "");
        }
        return out;
    }

    // Declared first and so destroyed last, after the client and the journal.
    TruthRoot root;
    Ref<HarloClient> client;
    // Lines the manager writes for what it is told, such as "add Contacts:1 Ada Lovelace". They
    // pile up over the syncs of one test, which is why tests clear the vector after the sync that
    // sets the scene.
    std::vector<std::string> journal;
};

}  // namespace

// Two records are read into a file that did not exist. The test checks the entries the store adds
// of its own accord, how a record is split between its parts, and what the manager heard.
TEST_F(Store, ANewFileIsCreatedAndHoldsTheVersionAndTheRecordsRead) {
    EXPECT_FALSE(std::filesystem::exists(file()));
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        EXPECT_TRUE(store->dataBaseCreated());
        store->forceSlowSync();
        store->deviceAddsRecord(bytes(card("Ada", "Lovelace", "TEL;CELL:123\r\n")), ZoStr("1"));
        store->deviceAddsRecord(bytes(card("Alan", "Turing")), ZoStr("2"));
    });
    json dump = storeDump(file());
    // The version is kept as a string, so a number 1 in the file would not pass here.
    EXPECT_EQ(dump["version"], "1");
    // The list of pending deletions is written even when it is empty.
    EXPECT_EQ(dump["keysToDelete"], json::array());
    EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{{"Contacts:1", "Ada"}, {"Contacts:2", "Alan"}}));
    // The number stays in the device's own part; the names are the common part.
    EXPECT_TRUE(dump["Contacts:1"]["device"].contains(HarloRelationship_Contacts_Contact_PhoneNumbers.utf8()));
    EXPECT_FALSE(dump["Contacts:1"]["common"].contains(HarloRelationship_Contacts_Contact_PhoneNumbers.utf8()));
    EXPECT_EQ(dump["Contacts:1"]["common"][HarloAttribute_Contacts_Contact_LastName.utf8()], "Lovelace");
    EXPECT_EQ(journal, (std::vector<std::string>{"add Contacts:1 Ada Lovelace", "add Contacts:2 Alan Turing"}));
    EXPECT_EQ(integrity(file()), "ok");
    // Opened again, the file is no longer new.
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) { EXPECT_FALSE(store->dataBaseCreated()); });
}

TEST_F(Store, AFileOfAnotherVersionOrNoneIsEmptiedAndTakenAsNew) {
    // The null entry stands for a file with no version key at all; "2" is a version other than the
    // "1" the store writes.
    for (const char* version : std::vector<const char*>{"2", nullptr}) {
        SCOPED_TRACE(version ? version : "missing");
        // The previous pass left a file at version "1", which would be accepted as it is, so each
        // pass starts from an empty folder.
        std::filesystem::remove_all(root.path() / "stores");
        std::filesystem::create_directories(root.path() / "stores");
        {
            // The old file is written straight through the database class, as the store itself
            // would write its own version. The block closes the database before the store opens
            // the same file.
            auto db = base::QLOSQLDB::initWithFilename(ZoStr(file().string()));
            ASSERT_TRUE(db->open());
            if (version) db->setObject(ZoStr(version), ZoStr("version"));
            db->setObject(ZoDictionary::dictionaryWithObjectForKey(contact("Old", "One"), ZoStr("common")),
                          ZoStr("Contacts:9"));
            db->close();
        }
        // Loading and saving are enough to empty the file. The store must report it as created
        // although it was already there.
        inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
            EXPECT_TRUE(store->dataBaseCreated());
            EXPECT_EQ(store->allRecordsKeysOfDevice()->count(), 0u);
        });
        json dump = storeDump(file());
        EXPECT_EQ(dump["version"], "1");
        EXPECT_FALSE(dump.contains("Contacts:9"));
    }
}

// The emptying has to belong to the same transaction as the rest of the sync. If it were committed
// on its own, a sync that broke off would leave neither the old records nor new ones.
TEST_F(Store, TheVersionWipeIsUndoneWhenTheSyncNeverCloses) {
    std::filesystem::create_directories(root.path() / "stores");
    {
        auto db = base::QLOSQLDB::initWithFilename(ZoStr(file().string()));
        ASSERT_TRUE(db->open());
        db->setObject(ZoStr("2"), ZoStr("version"));
        db->setObject(ZoDictionary::dictionaryWithObjectForKey(contact("Old", "One"), ZoStr("common")),
                      ZoStr("Contacts:9"));
        db->close();
    }
    {
        auto s = stack();
        Ref<ZoError> e;
        // Loading finds version "2" and empties the file inside the open transaction. The store
        // sees it as new from here on, while nothing is final until a save.
        ASSERT_TRUE(s->store()->loadFromClient(client, &e));
        EXPECT_TRUE(s->store()->dataBaseCreated());
        // The sync ends without a close: the store is dropped.
        s->store()->invalidate();
    }
    json dump = storeDump(file());
    // Both the old version and the old record are back, so the next sync meets the same file and
    // can take the same decision again.
    EXPECT_EQ(dump["version"], "2");
    EXPECT_TRUE(dump.contains("Contacts:9"));
}

TEST_F(Store, IdentifiersAndKeyListing) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        // The two calls undo each other: one strips the "Contacts:" prefix and the other puts it
        // on, as in "Contacts:12" and "12".
        EXPECT_EQ(store->toPhoneIndex(ZoStr("Contacts:12"))->utf8(), "12");
        EXPECT_EQ(store->fromPhoneIndex(ZoStr("12"))->utf8(), "Contacts:12");
        // In spite of its name, isPhoneIndex accepts the prefixed form. The colon is required, but
        // nothing has to follow it.
        EXPECT_FALSE(store->isPhoneIndex(ZoStr("Contacts12")));
        EXPECT_TRUE(store->isPhoneIndex(ZoStr("Contacts:")));
        store->deviceAddsRecord(bytes(card("Ada", "L")), ZoStr("1"));
        // Two properties and a pending deletion are stored next to one real record, so that the
        // key listing in the second sync has entries it must pass over.
        store->setProperty(ZoNumber::numberWithInteger(2), ZoStr("QLOSyncDBVersion"));
        store->setProperty(ZoArray::array(), ZoStr("invalidatedIDs"));
        store->scheduleDelete(ZoStr("Contacts:7"));
        // The lookup takes the bare identifier, without the prefix.
        EXPECT_TRUE(store->_recordExistWithIdentifier(ZoStr("1")));
        EXPECT_FALSE(store->_recordExistWithIdentifier(ZoStr("2")));
    });
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        // Contacts:7 is not listed either: a scheduled deletion does not make a record.
        EXPECT_EQ(strings(store->allRecordsKeysOfDevice()), std::vector<std::string>{"Contacts:1"});
        // The deletion scheduled and never made is found again.
        EXPECT_TRUE(store->scheduledDeletions()->containsObject(ZoStr("Contacts:7")));
        auto* version = cast<ZoNumber>(store->propertyForKey(ZoStr("QLOSyncDBVersion")).get());
        ASSERT_TRUE(version);
        EXPECT_EQ(version->integerValue(), 2);
    });
    json dump = storeDump(file());
    EXPECT_EQ(dump["keysToDelete"], json::array({"Contacts:7"}));
    // A property is stored under "engine" and "property" of its key's entry, even when the key
    // names no record.
    EXPECT_EQ(dump["QLOSyncDBVersion"]["engine"]["property"], 2);
}

// A record's entry has three parts: common, device and engine. A property write that replaced the
// whole entry would lose the names and the phone number, so the test looks at all three
// afterwards.
TEST_F(Store, APropertyWriteReplacesOnlyTheEnginePart) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        store->deviceAddsRecord(bytes(card("Ada", "L", "TEL:1\r\n")), ZoStr("1"));
        store->setProperty(ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithBool(true), ZoStr("ReadOnly")),
                           ZoStr("Contacts:1"));
    });
    json dump = storeDump(file());
    EXPECT_EQ(dump["Contacts:1"]["engine"]["property"]["ReadOnly"], true);
    EXPECT_EQ(dump["Contacts:1"]["common"][HarloAttribute_Contacts_Contact_FirstName.utf8()], "Ada");
    EXPECT_TRUE(dump["Contacts:1"]["device"].contains(HarloRelationship_Contacts_Contact_PhoneNumbers.utf8()));
}

TEST_F(Store, ARecordWithoutEntityKeysIsAllDevice) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        // Without an entity name the store cannot tell which keys are shared, so the engine part
        // is empty and the phone part is the whole record.
        auto r = ZoDictionary::dictionaryWithObjectForKey(ZoStr("x"), ZoStr("some key"));
        EXPECT_EQ(store->getEngineRecord(r)->count(), 0u);
        EXPECT_TRUE(store->getPhoneRecord(r)->isEqual(r));
        // An entity the phone has no keys for: all of it is the device's.
        auto other = ZoMutableDictionary::dictionaryWithDictionary(r);
        other->setObject(HarloEntity_Calendars_Event.get(), HarloRecordEntityNameKey.get());
        EXPECT_EQ(store->getEngineRecord(other)->count(), 0u);
        // The two are "some key" and the entity name itself, which stays in the device's part.
        EXPECT_EQ(store->getPhoneRecord(other)->count(), 2u);
    });
}

// The push phase against what the store knows: 1, 2, 4 known (1 as it was,
// 2 changed), the device holds 1, 2, 3.
TEST_F(Store, ThePushPhaseInEachMode) {
    // The mode is both the trace text and the switch compared in the loop, so a reworded "slow
    // sync" row would quietly run the other branch.
    struct Row {
        const char* mode;
        std::vector<std::string> expected;
    };
    // The unchanged record 1 is reported in the slow sync alone. The missing record 4 is a
    // deletion in the fast case and merely informative in the slow one.
    const std::vector<Row> rows = {
        {"fast sync over a slow-syncing device",
         {"modify Contacts:2 Bea Two", "add Contacts:3 Cid Three", "delete Contacts:4"}},
        {"slow sync",
         {"modify Contacts:1 Ada One", "modify Contacts:2 Bea Two", "add Contacts:3 Cid Three",
          "informative Contacts:4"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        // The first row leaves 1, 2 and 3 in the file, so the second has to build its starting set
        // of 1, 2 and 4 afresh.
        std::filesystem::remove_all(root.path() / "stores");
        inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
            store->forceSlowSync();
            store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1"));
            store->deviceAddsRecord(bytes(card("Bob", "Two")), ZoStr("2"));
            store->deviceAddsRecord(bytes(card("Dan", "Four")), ZoStr("4"));
        });
        // Drops the three additions of the preparing sync, so that the expected lines cover the
        // push phase alone.
        journal.clear();
        inSync([&](SyncStack& s, QLOSyncDataClassStore* store) {
            if (std::string(row.mode) == "slow sync")
                s.manager()->setSlowSync();
            else
                store->simulateFastSyncWithSlowSyncingDevice();
            store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1"));
            store->deviceAddsRecord(bytes(card("Bea", "Two")), ZoStr("2"));
            store->deviceAddsRecord(bytes(card("Cid", "Three")), ZoStr("3"));
            // What is missing can be worked out only after the device has sent everything: of the
            // known 1, 2 and 4 it sent 1 and 2, which leaves Contacts:4. Record 3 is new and plays
            // no part in that.
            store->deviceEndsPushingPhase();
            EXPECT_EQ(strings(store->deletedByOmission()), std::vector<std::string>{"Contacts:4"});
        });
        EXPECT_EQ(journal, row.expected);
        // The file ends the same in both modes, without record 4. Only what the manager is told
        // differs.
        EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{
                                    {"Contacts:1", "Ada"}, {"Contacts:2", "Bea"}, {"Contacts:3", "Cid"}}));
    }
}

// Whether a change counts as an addition or a modification is decided by what the file holds, not
// by which call the device used.
TEST_F(Store, AKnownRecordCalledNewIsAModificationAndAnUnknownOneCalledModifiedIsAnAddition) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) { store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1")); });
    journal.clear();
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        // Record 1 is known, so this becomes a modification and the stored copy turns to Ann. The
        // last call of this sync is compared with that new copy, not with Ada, and so finds
        // nothing changed.
        store->deviceAddsRecord(bytes(card("Ann", "One")), ZoStr("1"));
        store->deviceModifiesRecord(bytes(card("Cid", "Three")), ZoStr("3"));
        // Unchanged and not slow: skipped.
        store->deviceModifiesRecord(bytes(card("Ann", "One")), ZoStr("1"));
    });
    EXPECT_EQ(journal, (std::vector<std::string>{"modify Contacts:1 Ann One", "add Contacts:3 Cid Three"}));
}

TEST_F(Store, AnUnreadableRecordIsLeftOutButCountsAsSeenOnASlowDevice) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1"));
        store->deviceAddsRecord(bytes(card("Bob", "Two")), ZoStr("2"));
    });
    journal.clear();
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        store->simulateFastSyncWithSlowSyncingDevice();
        store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1"));
        // The identifier arrives with text that cannot be parsed. It still has to be marked as
        // seen, or the end of the push phase would take record 2 for missing and delete it.
        store->deviceAddsRecord(bytes("BEGIN:VCARD\r\nthis is no card"), ZoStr("2"));
        store->deviceEndsPushingPhase();
    });
    // Record 2 could not be read: not taken for deleted.
    EXPECT_EQ(journal, std::vector<std::string>{});
    // The last readable copy of record 2 stays, so Bob is not lost to one bad transfer.
    EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{{"Contacts:1", "Ada"}, {"Contacts:2", "Bob"}}));
}

TEST_F(Store, DeletionsFromTheDevice) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1"));
        store->deviceAddsRecord(bytes(card("Bob", "Two")), ZoStr("2"));
        // The read-only mark is an ordinary property of the record, kept in its engine part.
        store->setProperty(ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithBool(true), ZoStr("ReadOnly")),
                           ZoStr("Contacts:2"));
    });
    journal.clear();
    // The capture has to exist before the sync starts, as the message about the unknown record is
    // logged during it.
    base_teste::LogCapture log;
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        store->deviceDeletesRecordWithIdentifier(ZoStr("1"));
        // A record the file lacks: ignored, the file untouched.
        store->deviceDeletesRecordWithIdentifier(ZoStr("77"));
        // A read-only record: restored in the framework, gone from the file.
        store->deviceDeletesRecordWithIdentifier(ZoStr("2"));
    });
    // Identifier 77 leaves no line here. The read-only record brings a restore and an acl line
    // instead of a delete.
    EXPECT_EQ(journal, (std::vector<std::string>{"delete Contacts:1", "restore Contacts:2", "acl Bob"}));
    EXPECT_TRUE(log.contains("we have never seen this record"));
    EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{}));
}

// The device's change to a read-only record is not taken over. The manager hears a restore with
// the stored values, and the next commit removes the changed copy from the device.
TEST_F(Store, AReadOnlyRecordChangedOnTheDeviceIsRevertedAtTheNextCommit) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1"));
        store->setProperty(ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithBool(true), ZoStr("ReadOnly")),
                           ZoStr("Contacts:1"));
    });
    journal.clear();
    simphone::Scenario scenario;
    // The simulated device must hold the changed card, or the check that the commit removed it
    // would prove nothing.
    scenario.classes["Contacts"].records = {{"1", card("Eve", "One")}};
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            store->deviceModifiesRecord(bytes(card("Eve", "One")), ZoStr("1"));
            // Checked before the commit: the restore happens while the change is read, and the
            // name it carries is the stored Ada, not Eve.
            EXPECT_EQ(journal, (std::vector<std::string>{"restore Contacts:1", "acl Ada"}));
            Ref<ZoError> e;
            store->commitOnPhoneForTransport(s.conduit->deviceManager()->transportProxy(), &e);
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(s.transport->records["Contacts"].count("1"), 0u);
        },
        scenario);
    // The record is gone from the file as well, so the store no longer counts it as known to the
    // device.
    EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{}));
    // The device answered the deletion within this sync, so nothing is left to repeat in a later
    // one.
    EXPECT_EQ(storeDump(file())["keysToDelete"], json::array());
}

// What the pull phase queues and what the device's answers do.
TEST_F(Store, TheCommitAndTheAnswers) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        store->deviceAddsRecord(bytes(card("Ada", "One", "TEL;CELL:123\r\n")), ZoStr("1"));
        store->deviceAddsRecord(bytes(card("Bob", "Two")), ZoStr("2"));
        store->deviceAddsRecord(bytes(card("Cid", "Three")), ZoStr("3"));
    });
    simphone::Scenario scenario;
    // The device's own copy of Ada has no number here. A number found in it after the commit can
    // therefore only have come from the stored device part.
    scenario.classes["Contacts"].records = {{"1", card("Ada", "One")}, {"2", card("Bob", "Two")}, {"3", card("Cid", "Three")}};
    auto acker = make<Acker>();
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            auto* proxy = s.conduit->deviceManager()->transportProxy();
            Ref<ZoError> e;
            // Nothing queued: no call to the transport.
            store->commitOnPhoneForTransport(proxy, &e);
            // Every commit that reaches the transport is expected to show this call, even one that
            // carries just a deletion, so its count tells how many commits did.
            EXPECT_EQ(std::count(s.transport->calls.begin(), s.transport->calls.end(), "sendAdditions Contacts"), 0);
            // The framework's own identifier goes in here. The device picks the lasting one, 1000
            // in this run.
            store->addRecordOnDevice(contact("Dee", "New"), ZoStr("framework-1"), acker);
            store->modifyRecordOnDevice(contact("Ada", "Changed"), ZoStr("Contacts:1"), acker);
            // Nothing new for the device: acknowledged at the commit, not sent.
            store->modifyRecordOnDevice(contact("Bob", "Two"), ZoStr("Contacts:2"), acker);
            store->deleteRecordOnDeviceWithRecordIdentifier(ZoStr("Contacts:3"), acker);
            // The addition, the change to record 1 and the deletion of record 3. The change to
            // record 2 brings nothing new and is not counted.
            EXPECT_EQ(store->_numberOfChangesToCommit(), 3);
            store->commitOnPhoneForTransport(proxy, &e);
            EXPECT_EQ(e, nullptr);
            // The stored device value wins over the record's: the number stays.
            EXPECT_NE(s.transport->records["Contacts"]["1"].find("TEL;CELL:123"), std::string::npos);
            EXPECT_NE(s.transport->records["Contacts"]["1"].find("Changed"), std::string::npos);
            EXPECT_EQ(s.transport->records["Contacts"].count("3"), 0u);
        },
        scenario);
    // Record 2 comes first because its answer does not depend on the device. The others follow in
    // the order addition, modification, deletion.
    EXPECT_EQ(acker->heard, (std::vector<std::string>{"modified Contacts:2", "added framework-1 -> Contacts:1000",
                                                      "modified Contacts:1", "deleted Contacts:3"}));
    auto names = firstNames();
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"Contacts:1", "Ada"}, {"Contacts:1000", "Dee"}, {"Contacts:2", "Bob"}}));
    // The first name of record 1 did not change, so the map above cannot show that the accepted
    // change reached the file. The last name does.
    EXPECT_EQ(storeDump(file())["Contacts:1"]["common"][HarloAttribute_Contacts_Contact_LastName.utf8()], "Changed");
    EXPECT_EQ(integrity(file()), "ok");
}

// An answer may act only on a change that is still waiting for one. Stray answers come both from
// the simulated device and from direct calls, and neither kind may touch the file or the delegate.
TEST_F(Store, AnswersForWhatWasNotSentOrAnsweredAlreadyAreIgnored) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) { store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1")); });
    // Taken before the stray answers, so that the whole entry of record 1 can be compared
    // afterwards, parts and all.
    const json before = storeDump(file());
    simphone::Scenario scenario;
    scenario.hostile = {"ackUnsent", "ackTwice", "deleteUnknown"};
    auto acker = make<Acker>();
    base_teste::LogCapture log;
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            store->addRecordOnDevice(contact("Dee", "New"), ZoStr("framework-1"), acker);
            Ref<ZoError> e;
            store->commitOnPhoneForTransport(s.conduit->deviceManager()->transportProxy(), &e);
            // Answered by hand as a stray host would.
            store->acceptModification(ZoStr("1"));
            // Record 1 is in the file but has nothing pending. If this were obeyed, a known record
            // would vanish without anyone having asked for it.
            store->acceptDeletion(ZoStr("1"));
            // The addition has been accepted by now, so a late refusal must not reach the delegate
            // as a second verdict.
            store->refuseChangeForIdentifier(ZoStr("framework-1"), base::qloErrorWithDomain(QLOSyncErrorDomain, 5000, nullptr));
        },
        scenario);
    EXPECT_EQ(acker->heard, std::vector<std::string>{"added framework-1 -> Contacts:1000"});
    EXPECT_TRUE(log.contains("which was not sent (or was answered): ignored"));
    json after = storeDump(file());
    EXPECT_EQ(after["Contacts:1"], before["Contacts:1"]);
    EXPECT_FALSE(after.contains("Contacts:666"));
}

TEST_F(Store, ARefusalReachesTheDelegateAndLeavesTheFile) {
    simphone::Scenario scenario;
    // Refusals are keyed by the identifier the change is sent under, here the framework's own, as
    // an addition has no device identifier yet.
    scenario.classes["Contacts"].refusals = {{"framework-1", 5000}};
    auto acker = make<Acker>();
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            store->addRecordOnDevice(contact("Dee", "New"), ZoStr("framework-1"), acker);
            Ref<ZoError> e;
            store->commitOnPhoneForTransport(s.conduit->deviceManager()->transportProxy(), &e);
        },
        scenario);
    EXPECT_EQ(acker->heard, std::vector<std::string>{"refused framework-1 5000"});
    // A refused addition leaves no record behind, so the store does not believe the device holds
    // it.
    EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{}));
}

TEST_F(Store, AModificationSentAsDeleteThenAdd) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        store->deviceAddsRecord(bytes(card("Ada", "One", "TEL:9\r\n")), ZoStr("1"));
        // A property on the old entry, to see whether it follows the record to its new identifier.
        store->setProperty(ZoDictionary::dictionaryWithObjectForKey(ZoStr("x"), ZoStr("Mark")), ZoStr("Contacts:1"));
    });
    simphone::Scenario scenario;
    scenario.classes["Contacts"].records = {{"1", card("Ada", "One", "TEL:9\r\n")}};
    auto extra = ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithBool(true), ZoStr("needsDeleteAddOnModify"));
    auto acker = make<Acker>();
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            // Makes sure the extra setting got through to the manager. Without it the change would
            // go out as a plain modification and the checks below would fail for a less obvious
            // reason.
            ASSERT_TRUE(s.manager()->needsDeleteAddOnModify());
            store->modifyRecordOnDevice(contact("Ada", "Other"), ZoStr("Contacts:1"), acker);
            Ref<ZoError> e;
            store->commitOnPhoneForTransport(s.conduit->deviceManager()->transportProxy(), &e);
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(s.transport->records["Contacts"].count("1"), 0u);
            // The framework's record carries no number. It was merged in from the stored device
            // part before the record was sent as new, otherwise the deletion would have cost the
            // device its number.
            EXPECT_NE(s.transport->records["Contacts"]["1000"].find("TEL:9"), std::string::npos);
        },
        scenario, extra);
    // The delegate asked for a modification but hears an addition, under the old identifier, since
    // it has to learn that the record is now Contacts:1000.
    EXPECT_EQ(acker->heard, std::vector<std::string>{"added Contacts:1 -> Contacts:1000"});
    json dump = storeDump(file());
    EXPECT_FALSE(dump.contains("Contacts:1"));
    EXPECT_EQ(dump["Contacts:1000"]["common"][HarloAttribute_Contacts_Contact_LastName.utf8()], "Other");
    // The record's properties moved with it.
    EXPECT_EQ(dump["Contacts:1000"]["engine"]["property"]["Mark"], "x");
    // The deletion half was answered too, so the old identifier is not left waiting.
    EXPECT_EQ(dump["keysToDelete"], json::array());
}

TEST_F(Store, ALaterCommitSkipsAScheduledDeletionStillWaitingForItsAnswer) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) { store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1")); });
    simphone::Scenario scenario;
    // The simulated device holds its answers back until the end of the update, so the deletion is
    // still open when the second commit runs.
    scenario.acks = "endOfUpdate";
    scenario.classes["Contacts"].records = {{"1", card("Ada", "One")}};
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            auto* proxy = s.conduit->deviceManager()->transportProxy();
            // Scheduled without a delegate, unlike deleteRecordOnDeviceWithRecordIdentifier, so
            // the outcome shows only in the file.
            store->scheduleDelete(ZoStr("Contacts:1"));
            Ref<ZoError> e;
            store->commitOnPhoneForTransport(proxy, &e);
            store->commitOnPhoneForTransport(proxy, &e);
            // Two commits but one call: the second found just the deletion already on its way and
            // had nothing to send.
            EXPECT_EQ(std::count(s.transport->calls.begin(), s.transport->calls.end(), "sendAdditions Contacts"), 1);
            // Lets the answers come in. This has to happen before inSync saves, or the file would
            // still list the deletion as pending.
            proxy->endOfUpdateWithError(&e);
        },
        scenario);
    EXPECT_EQ(storeDump(file())["keysToDelete"], json::array());
    EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{}));
}

TEST_F(Store, ADelegateItsOwnerDropsIsNeverCalledAndTheFileStillLearns) {
    simphone::Scenario scenario;
    auto acker = make<Acker>();
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            store->addRecordOnDevice(contact("Dee", "New"), ZoStr("framework-1"), acker);
            // Dropped between queueing and commit, when the store still holds the delegate for the
            // waiting addition.
            store->dropDelegate(acker);
            Ref<ZoError> e;
            store->commitOnPhoneForTransport(s.conduit->deviceManager()->transportProxy(), &e);
        },
        scenario);
    EXPECT_TRUE(acker->heard.empty());
    // The device did take the record, so its new identifier has to be stored whether or not anyone
    // is listening. Otherwise the record would look new at the next sync.
    EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{{"Contacts:1000", "Dee"}}));
    // A queued delegate is held by the store until it is answered.
    Acker* raw = nullptr;
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        auto held = make<Acker>();
        raw = held.get();
        store->addRecordOnDevice(contact("Eve", "New"), ZoStr("framework-2"), held);
        // One reference is the local variable and the other the store's. The addition is not
        // committed in this sync, so it is still unanswered here.
        EXPECT_EQ(raw->retainCount(), 2u);
    });
}

// A parser that cannot write anything.
class MuteParser : public formats::CommonParser {
public:
    Ref<ZoDictionary> parseData(ZoData*) override { return nullptr; }
    // Null is how a parser says that it cannot write the record; the store turns that into a
    // refusal.
    Ref<ZoData> dumpDataFromObject(ZoDictionary*) override { return nullptr; }
};

TEST_F(Store, AParserRefusalIsAnAnswerOf5000) {
    auto acker = make<Acker>();
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        // Read before the parser is replaced, as the card could not be parsed afterwards.
        store->deviceAddsRecord(bytes(card("Ada", "One")), ZoStr("1"));
        store->setParser(make<MuteParser>());
        store->addRecordOnDevice(contact("Dee", "New"), ZoStr("framework-1"), acker);
        store->modifyRecordOnDevice(contact("Ada", "Two"), ZoStr("Contacts:1"), acker);
        // Both changes were refused while being queued, so there is nothing to commit and the
        // delegate has its answers without any call to the transport.
        EXPECT_EQ(store->_numberOfChangesToCommit(), 0);
    });
    EXPECT_EQ(acker->heard, (std::vector<std::string>{"refused framework-1 5000", "refused Contacts:1 5000"}));
}

// What the device gives back of a record it was sent: the engine part,
// through the parser both ways; none when the parser cannot write it.
TEST_F(Store, ARecordAsTheDeviceGivesItBack) {
    inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
        auto sent = contact("Ada", "One");
        sent->setObject(ZoStr("x"), ZoStr("some key"));
        // The record is cut down to its engine part, written out by the parser and read in again.
        // "some key" is not among the entity's keys, so it is lost on the way.
        Ref<ZoDictionary> back = store->engineRecordAsDeviceGivesBack(sent);
        ASSERT_TRUE(back);
        EXPECT_EQ(text(back->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())), "Ada");
        EXPECT_EQ(text(back->objectForKey(HarloAttribute_Contacts_Contact_LastName.get())), "One");
        EXPECT_FALSE(back->objectForKey(ZoStr("some key")));
        EXPECT_FALSE(store->engineRecordAsDeviceGivesBack(nullptr));
        // A reference of its own keeps the real parser alive while others take its place, so that
        // it can be put back before the store is saved.
        Ref<formats::CommonParser> parser(store->parser());
        store->setParser(make<MuteParser>());
        EXPECT_FALSE(store->engineRecordAsDeviceGivesBack(sent));
        store->setParser(nullptr);
        // With no parser at all the engine part comes back as it is, unlike with a parser that
        // fails, where the result is null.
        back = store->engineRecordAsDeviceGivesBack(sent);
        EXPECT_TRUE(back && back->isEqual(store->getEngineRecord(sent)));
        store->setParser(parser);
    });
}

TEST_F(Store, FileNamesOfDataClasses) {
    struct Row {
        const char* name;
        const char* file;
    };
    // Slashes, backslashes, colons, percent signs and control characters become % and two hex
    // digits, and so does a leading dot; later dots stay, so "../up" gives "%2E.%2Fup.db". A
    // percent sign in a name is written as "%25", which leaves the bare "%" of the empty name
    // distinct from the other rows.
    const Row rows[] = {
        {"Contacts", "Contacts.db"},       {"Calendars", "Calendars.db"},   {"../up", "%2E.%2Fup.db"},
        {"a/b", "a%2Fb.db"},               {"..", "%2E..db"},               {".hidden", "%2Ehidden.db"},
        {"tab\there", "tab%09here.db"},    {"c:\\x", "c%3A%5Cx.db"},        {"50%", "50%25.db"},
        {"", "%.db"},
    };
    for (const auto& r : rows) {
        auto name = QLOSyncDataClassStore::fileNameForDataClass(ZoStr(r.name))->utf8();
        EXPECT_EQ(name, r.file) << r.name;
        // Whatever the table says, a name must not hold a separator or start with two dots, so the
        // file cannot land outside the stores folder.
        EXPECT_EQ(name.find('/'), std::string::npos) << r.name;
        EXPECT_NE(name.rfind("..", 0), 0u) << r.name;
    }
}

TEST_F(Store, AFileThatCannotBeOpenedFailsTheOpen) {
    std::filesystem::create_directories(file());  // a folder where the file should be
    // The stack is built directly because inSync would take the failed load as a test failure.
    auto s = stack();
    Ref<ZoError> e;
    EXPECT_FALSE(s->store()->loadFromClient(client, &e));
    EXPECT_TRUE(e);
    // A failed load must not leave the store half open.
    EXPECT_FALSE(s->store()->isOpen());
}

TEST_F(Store, RecordContentsAreLoggedAtTheDebugLevelOnly) {
    // Level 3 is the one that may show contents and 2 is the one just below it.
    for (int level : {2, 3}) {
        SCOPED_TRACE(level);
        base_teste::LogCapture log;
        base::ZVL_SetLogLevel(level);
        inSync([&](SyncStack&, QLOSyncDataClassStore* store) {
            store->deviceAddsRecord(bytes(card("Zebedee", "Secret")), ZoStr("1"));
        });
        // One comparison covers both passes: the name must be missing at level 2 and present at
        // level 3. The identifier is expected at both.
        EXPECT_EQ(log.contains("Secret"), level == 3);
        EXPECT_TRUE(log.contains("Contacts:1"));
        // Otherwise the second pass would find the same record known and unchanged, and skip it
        // instead of reading it as new.
        std::filesystem::remove_all(root.path() / "stores");
    }
}

// A kill after the device took the additions but before the store's commit
// loses the answers. The additions as sent outlive it, and the device's
// copies are known by them at the next sync instead of coming back as new.
TEST_F(Store, AnAdditionWhoseAnswersAKillLostIsKnownByItsRecordAtTheNextSync) {
    // The sent additions are kept next to the store, in "Contacts.db.sent". Being a file apart, it
    // is not undone together with the store's transaction.
    const std::filesystem::path kept = file().string() + ".sent";
    auto first = make<Acker>();
    {
        auto s = stack();
        QLOSyncDataClassStore* store = s->store();
        Ref<ZoError> e;
        ASSERT_TRUE(store->loadFromClient(client, &e)) << text(e);
        store->addRecordOnDevice(contact("Dee", "New"), ZoStr("framework-1"), first);
        store->addRecordOnDevice(contact("Eve", "Two"), ZoStr("framework-2"), first);
        store->commitOnPhoneForTransport(s.get()->conduit->deviceManager()->transportProxy(), &e);
        EXPECT_EQ(e, nullptr);
        // Killed: the store's transaction, with the answers, is lost.
        store->invalidate();
    }
    // The kept records are filed under the framework's identifiers, the only ones that still mean
    // something once the answers are lost.
    json onDisk = storeDump(kept);
    EXPECT_TRUE(onDisk.contains("framework-1"));
    EXPECT_TRUE(onDisk.contains("framework-2"));

    simphone::Scenario scenario;
    // The device has both copies under identifiers the store has forgotten. Record 7 shares the
    // first name but not the last, which shows that the whole record has to match.
    scenario.classes["Contacts"].records = {
        {"1000", card("Dee", "New")}, {"1001", card("Eve", "Two")}, {"7", card("Dee", "Newer")}};
    auto second = make<Acker>();
    journal.clear();
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            ASSERT_TRUE(store->keptAdditions());
            EXPECT_EQ(store->keptAdditions()->count(), 2u);
            // The device sends everything it has, which is how the forgotten copies come past the
            // store again.
            store->forceSlowSync();
            store->deviceAddsRecord(bytes(card("Dee", "New")), ZoStr("1000"));
            store->deviceAddsRecord(bytes(card("Eve", "Two")), ZoStr("1001"));
            store->deviceAddsRecord(bytes(card("Dee", "Newer")), ZoStr("7"));
            store->deviceEndsPushingPhase();
            // The framework sends its unanswered record again (not the other: gone there).
            store->addRecordOnDevice(contact("Dee", "New"), ZoStr("framework-1"), second);
            Ref<ZoError> e;
            store->commitOnPhoneForTransport(s.conduit->deviceManager()->transportProxy(), &e);
            EXPECT_EQ(e, nullptr);
            // The device already holds this very record as 1000, so the addition is answered from
            // that match. Sending it again would leave the device with two.
            EXPECT_EQ(std::count(s.transport->calls.begin(), s.transport->calls.end(), "sendAdditions Contacts"), 0);
        },
        scenario);
    // Only the record equal to none of them is new for the framework.
    EXPECT_EQ(journal, std::vector<std::string>{"add Contacts:7 Dee Newer"});
    EXPECT_EQ(second->heard, std::vector<std::string>{"added framework-1 -> Contacts:1000"});
    // All three are known from now on, including the matched copies that the manager was not told
    // about.
    EXPECT_EQ(firstNames(), (std::map<std::string, std::string>{
                                {"Contacts:1000", "Dee"}, {"Contacts:1001", "Eve"}, {"Contacts:7", "Dee"}}));
    // The copy of what the framework no longer has goes at the next commit.
    EXPECT_EQ(storeDump(file())["keysToDelete"], json::array({"Contacts:1001"}));
    // Settled: nothing is kept any more.
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(integrity(file()), "ok");
}

// Changed in the framework since it was sent: the device's copy goes and the
// record is sent again, so the device ends with the latest values once.
TEST_F(Store, AKeptAdditionChangedSinceItWasSentReplacesTheDevicesCopy) {
    {
        auto s = stack();
        QLOSyncDataClassStore* store = s->store();
        Ref<ZoError> e;
        ASSERT_TRUE(store->loadFromClient(client, &e)) << text(e);
        // The delegate is a temporary that the store's reference keeps alive. Its answers are of
        // no interest here.
        store->addRecordOnDevice(contact("Dee", "New"), ZoStr("framework-1"), make<Acker>());
        store->commitOnPhoneForTransport(s->conduit->deviceManager()->transportProxy(), &e);
        store->invalidate();
    }
    simphone::Scenario scenario;
    scenario.classes["Contacts"].records = {{"1000", card("Dee", "New")}};
    auto acker = make<Acker>();
    journal.clear();
    inSync(
        [&](SyncStack& s, QLOSyncDataClassStore* store) {
            store->forceSlowSync();
            // Equal to the record as it was sent, so it is recognised and not reported as new,
            // which the empty journal confirms below.
            store->deviceAddsRecord(bytes(card("Dee", "New")), ZoStr("1000"));
            store->deviceEndsPushingPhase();
            // The last name differs from the kept record, so the device's copy cannot simply be
            // taken as the answer. The commit deletes 1000 and sends this version as an addition.
            store->addRecordOnDevice(contact("Dee", "Changed"), ZoStr("framework-1"), acker);
            Ref<ZoError> e;
            store->commitOnPhoneForTransport(s.conduit->deviceManager()->transportProxy(), &e);
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(s.transport->records["Contacts"].count("1000"), 0u);
        },
        scenario);
    EXPECT_TRUE(journal.empty());
    // Stops here if the count is wrong, as the lines below read the first element.
    ASSERT_EQ(acker->heard.size(), 1u);
    EXPECT_EQ(acker->heard[0].rfind("added framework-1 -> Contacts:", 0), 0u);
    // The device chooses the new identifier, so it is cut out of the answer, prefix included, and
    // used as the key into the file.
    const std::string index = acker->heard[0].substr(std::string("added framework-1 -> ").size());
    json dump = storeDump(file());
    EXPECT_FALSE(dump.contains("Contacts:1000"));
    EXPECT_EQ(dump[index]["common"][HarloAttribute_Contacts_Contact_LastName.utf8()], "Changed");
}
