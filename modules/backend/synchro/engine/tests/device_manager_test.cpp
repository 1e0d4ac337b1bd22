// The transport proxy and the device manager against a recording transport,
// history logger and stores: which device calls, keep-alive switches and
// log entries each step makes, how the device's changes reach the store,
// and how the host's callbacks are taken (or dropped when they cannot be).

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base_teste/LogCapture.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine_support.hpp"
#include "formats/VCardParser.hpp"
#include "road_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

using Journal = std::vector<std::string>;

// Drives the device manager and its transport proxy with recording doubles and compares the order
// of their calls with expected journals. Transport, history logger and stores write to one shared
// journal, with lines starting with T, H and S, so a single comparison covers the order across all
// three. A hook in the transport runs inside each noted step and plays the device calling back
// during that call. deviceManager() builds the object under test on the fixture's transport and
// empties the journal. Tests that build several managers in a loop invalidate each one before the
// next.
Ref<ZoData> bytes(const std::string& s) { return ZoData::dataWithBytes(s.data(), s.size()); }

// Plays the device: each call notes its step, puts in the error planned for that step and gives
// the answer set in the fields.
class RecTransport : public SyncTransport {
public:
    // Borrowed from the fixture and set in SetUp(); note() uses it without a check, so it must be
    // set before the first call.
    Journal* j = nullptr;
    // The single answer for every optional method that answers() is asked about, so a test has
    // either all of them or none.
    bool optional = false;
    std::map<std::string, Ref<ZoError>> errors;  // step -> error it gives
    Ref<ZoArray> dataClasses;
    Ref<ZoDictionary> all, added, modified;
    Ref<ZoArray> deleted;
    bool willSlow = false, hasBeenReset = false, resetAnswer = true;
    // Whatever was last passed to setDelegate(), not owned; the hook gets it to call back on.
    SyncTransportDelegate* d = nullptr;

    // Called at every step, as the device would call back within it.
    std::function<void(const std::string&, SyncTransportDelegate*)> hook;
    // Writes the line before running the hook, so what a callback causes appears after its step:
    // "T send", then "S Contacts acceptAddition ...".
    void note(const std::string& s) {
        j->push_back("T " + s);
        if (hook) hook(s, d);
    }
    // Leaves the caller's error as it was when no error is planned, so a test that uses the same
    // variable twice has to clear it in between. The calling method still returns its normal
    // answer along with the error.
    void give(const std::string& step, Ref<ZoError>* error) {
        auto it = errors.find(step);
        if (it != errors.end() && error) *error = it->second;
    }
    void setDelegate(SyncTransportDelegate* delegate) override { d = delegate; }
    SyncTransportDelegate* delegate() const override { return d; }
    void openConnectionWithError(Ref<ZoError>* e) override { note("open"); give("open", e); }
    Ref<ZoArray> deviceDataClassesToSyncWithError(Ref<ZoError>* e) override {
        note("classes");
        give("classes", e);
        return dataClasses;
    }
    bool deviceWillSlowSyncForDeviceDataClass(const ZoString*, Ref<ZoError>* e) override {
        note("willSlow");
        give("willSlow", e);
        return willSlow;
    }
    void forceDeviceToSlowSyncForDeviceDataClass(const ZoString*, Ref<ZoError>* e) override {
        note("forceSlow");
        give("forceSlow", e);
    }
    bool resetDeviceForDeviceDataClass(const ZoString*, Ref<ZoError>* e) override {
        note("reset");
        give("reset", e);
        return resetAnswer;
    }
    bool deviceHasBeenResetForDeviceDataClass(const ZoString*) override {
        note("hasBeenReset");
        return hasBeenReset;
    }
    void disableDeviceDataClass(const ZoString*) override { note("disable"); }
    Ref<ZoDictionary> allRecordsForDeviceDataClass(const ZoString*, Ref<ZoError>* e) override {
        note("all");
        give("all", e);
        return all;
    }
    Ref<ZoDictionary> addedForDeviceDataClass(const ZoString*, Ref<ZoError>* e) override {
        note("added");
        give("added", e);
        return added;
    }
    Ref<ZoDictionary> modifiedForDeviceDataClass(const ZoString*, Ref<ZoError>* e) override {
        note("modified");
        give("modified", e);
        return modified;
    }
    Ref<ZoArray> deletedForDeviceDataClass(const ZoString*, Ref<ZoError>* e) override {
        note("deleted");
        give("deleted", e);
        return deleted;
    }
    // Ignores the records, which is why the doubles and tests can pass null for them.
    void sendAdditions(ZoDictionary*, ZoDictionary*, ZoArray*, const ZoString*, Ref<ZoError>* e) override {
        note("send");
        give("send", e);
    }
    void endOfUpdateWithError(Ref<ZoError>* e) override { note("endOfUpdate"); give("endOfUpdate", e); }
    void closeConnectionWithError(Ref<ZoError>* e) override { note("close"); give("close", e); }
    bool answers(SyncTransportOptional) const override { return optional; }
    void startTransportKeepAlive() override { note("keepAlive on"); }
    void endTransportKeepAlive() override { note("keepAlive off"); }
    Ref<ZoError> willEnterMinglePhase() override {
        note("mingle");
        // Asks count() first, because operator[] alone would add an empty entry to the map.
        return errors.count("mingle") ? errors["mingle"] : nullptr;
    }
    void deviceWillBeAskedToSyncDataClass(const ZoString*) override { note("notice sync"); }
};

// Writes down connection, slow sync and reset entries. The entries about single records stay
// empty, so the journals of the record tests hold transport and store lines alone.
class RecLogger : public QLOSyncHistoryLogger {
public:
    Journal* j = nullptr;
    void note(const std::string& s) { j->push_back("H " + s); }
    void openConnection() override { note("openConnection"); }
    void closeConnection() override { note("closeConnection"); }
    void deviceSlowSyncForDataClass(const ZoString*) override { note("deviceSlowSync"); }
    void kelvSlowSyncForDataClass(const ZoString*) override { note("kelvSlowSync"); }
    void kelvResetSyncForDataClass(const ZoString*) override { note("kelvResetSync"); }
    void deviceResetSyncForDataClass(const ZoString*) override { note("deviceResetSync"); }
    void parseForDeviceDataClass(const ZoString*, const ZoString*, ZoData*, ZoDictionary*, ZoObject*) override {}
    void phoneDeleteForDeviceDataClass(const ZoString*, const ZoString*) override {}
    void addedForDeviceDataClass(const ZoString*, const ZoString*, ZoData*, ZoDictionary*, ZoObject*) override {}
    void modifiedForDeviceDataClass(const ZoString*, const ZoString*, ZoData*, ZoDictionary*, ZoObject*) override {}
    void deletedForDeviceDataClass(const ZoString*, const ZoString*) override {}
    void acceptAddition(const ZoString*, const ZoString*, ZoDictionary*, const ZoString*) override {}
    void acceptModification(const ZoString*, ZoDictionary*, const ZoString*) override {}
    void acceptDeletion(const ZoString*, const ZoString*) override {}
    void refuse(const ZoString*, ZoDictionary*, const ZoString*) override {}
};

// Stands in for a data class store: it notes what reaches it and answers from plain fields that
// the tests set directly.
class RecStore : public QLOSyncDataClassStore {
public:
    Journal* j = nullptr;
    HarloClient* client = nullptr;  // to read the dirty flag at each answer
    // "created" makes the store look newly made; "slow" makes the fetch ask for all records
    // instead of the changes.
    bool created = false, slow = false;
    // Given after the store has sent its additions, so "T send" appears in the journal for a
    // failing commit too.
    Ref<ZoError> commitError;
    // The store's data class name as it stands in each line, or "?" while it has none.
    std::string n() const { return dataClassName() ? dataClassName()->utf8() : "?"; }
    void note(const std::string& s) { j->push_back("S " + n() + " " + s); }
    bool loadFromClient(HarloClient*, Ref<ZoError>*) override {
        note("load");
        return true;
    }
    bool saveInClient(HarloClient*, Ref<ZoError>*) override {
        note("save");
        return true;
    }
    void resetInClient(HarloClient*) override { note("reset"); }
    bool dataBaseCreated() const override { return created; }
    void forceSlowSync() override { note("forceSlow"); slow = true; }
    // Also sets the slow flag: the device still sends its full list, although the sync counts as
    // fast.
    void simulateFastSyncWithSlowSyncingDevice() override { note("simulateFast"); slow = true; }
    bool isDeviceSlowSyncingDataClass() const override { return slow; }
    void deviceAddsRecord(ZoData* r, const ZoString* i) override {
        // Copies the record's bytes into the line, as in "adds 1=A", to show that the data arrived
        // with the right identifier. Modifications and deletions note the identifier alone.
        note("adds " + i->utf8() + "=" + std::string(reinterpret_cast<const char*>(r->bytes()), r->length()));
    }
    void deviceModifiesRecord(ZoData*, const ZoString* i) override { note("modifies " + i->utf8()); }
    void deviceDeletesRecordWithIdentifier(const ZoString* i) override { note("deletes " + i->utf8()); }
    void deviceEndsPushingPhase() override { note("endsPush"); }
    std::int32_t _numberOfChangesToCommit() const override { return 3; }
    void commitOnPhoneForTransport(QLOSyncTransportProxy* t, Ref<ZoError>* e) override {
        note("commit");
        // Goes through the proxy and not straight to the transport, so that callbacks made by the
        // hook fall within a transport call that the device manager knows of.
        t->sendAdditions(nullptr, nullptr, nullptr, dataClassName(), e);
        // Writes through the pointer unchecked: a test that sets commitError has to pass an error
        // variable to the commit.
        if (commitError) *e = commitError;
    }
    // Reads the flag at the moment the store is told, so the line shows whether the client had
    // been marked by then. The default true makes a missing flag count as clean, as does a store
    // without a client.
    std::string dirty() const {
        return client && !boolForKey(client, QLOCleanForNextSyncKey, true) ? " dirty" : " clean";
    }
    void acceptAddition(const ZoString* i, const ZoString* n2) override {
        note("acceptAddition " + i->utf8() + "->" + n2->utf8() + dirty());
    }
    void acceptModification(const ZoString* i) override { note("acceptModification " + i->utf8() + dirty()); }
    void acceptDeletion(const ZoString* i) override { note("acceptDeletion " + i->utf8() + dirty()); }
    void refuseChangeForIdentifier(const ZoString* i, ZoError* e) override {
        // Notes the error's code, or 0 when there is no error.
        note("refuse " + i->utf8() + " " + std::to_string(e ? e->code() : 0));
    }
    bool _recordExistWithIdentifier(const ZoString*) override { return true; }
    void setProperty(ZoObject*, const ZoString*) override {}
    Ref<ZoObject> propertyForKey(const ZoString*) override { return nullptr; }
    Ref<ZoArray> allRecordsKeysOfDevice() override { return ZoArray::array(); }
};

// A data class manager that does nothing and agrees to everything; its standard name is the part
// the device manager's tests need.
class StubManager : public DataClassManager {
public:
    std::string standard;
    void prepareAssemblers() override {}
    Ref<ZoString> standardDataClassName() const override { return ZoStr(standard); }
    Ref<ZoString> localizedDataClassName() const override { return ZoStr(standard); }
    Ref<ZoArray> entities() const override { return ZoArray::array(); }
    void setDeviceManager(QLOSyncDeviceManager*) override {}
    void preNegociateSynchronizationModeWithNegociator(QLOSyncNegociator*, bool, bool) override {}
    bool negociateSynchronizationModeWithNegociator(QLOSyncNegociator*, bool, bool, Ref<ZoError>*) override {
        return true;
    }
    bool isSlowSyncing() const override { return false; }
    void willStartSync() override {}
    void processChangesFromDeviceWithError(Ref<ZoError>*) override {}
    void endOfChangesFromDevice() override {}
    void setSnapShotForPullPhase(HarloRecordSnapshot*) override {}
    void processChangesFromEngineWithError(Ref<ZoError>*) override {}
    void endOfSync() override {}
};

// Replaces the real stores with RecStore objects and keeps hold of them, so that tests can set
// their fields.
class RecDeviceManager : public QLOSyncDeviceManager {
public:
    // Static so that SetUp() can fill it in before a manager exists; a store made while
    // initWithTransport() is still running would find it ready.
    static Journal* journal;
    // Not owned; the fixture's reference keeps the client alive while the stores use it.
    static HarloClient* client;
    // Keyed by device data class name; a second store for the same name replaces the first here.
    std::map<std::string, Ref<RecStore>> made;

protected:
    Ref<QLOSyncDataClassStore> newStoreForDeviceDataClass(const ZoString* dc) override {
        auto s = make<RecStore>();
        s->j = journal;
        s->client = client;
        made[dc->utf8()] = s;
        return s;
    }
};
Journal* RecDeviceManager::journal = nullptr;
HarloClient* RecDeviceManager::client = nullptr;

// Wires one journal into the transport, the history logger and, by way of RecDeviceManager's
// static members, the stores made later.
class DeviceManager : public ::testing::Test {
protected:
    void SetUp() override {
        client = registerClient("client.device", {{HarloEntity_Contacts_Contact.utf8(), {}}});
        ASSERT_TRUE(client);
        // The conduit reports progress to hostTransport, whose list of notifications percents()
        // reads. That is a different object from the device's transport below.
        conduit = scriptedManager(&script, client, nullptr, &hostTransport, {HarloEntity_Contacts_Contact.utf8()});
        ASSERT_TRUE(conduit);
        logger.j = &j;
        conduit->setHistoryLogger(&logger);
        transport = make<RecTransport>();
        transport->j = &j;
        // Pointed at this test's members every time, since those of the previous fixture are gone.
        RecDeviceManager::journal = &j;
        RecDeviceManager::client = client;
    }
    // A device manager with a store per name (parser none), each with a
    // manager whose standard name is "std.<name>".
    Ref<RecDeviceManager> deviceManager(const std::vector<std::string>& dataClasses, ZoDictionary* parsers = nullptr) {
        // Copies the given parsers into a mutable dictionary, so the caller's own is not changed.
        auto p = parsers ? ZoMutableDictionary::dictionaryWithDictionary(parsers) : ZoMutableDictionary::dictionary();
        auto dm = QLOSyncDeviceManager::initWithTransport<RecDeviceManager>(transport, p, conduit);
        for (const auto& dc : dataClasses) {
            auto m = make<StubManager>();
            m->standard = "std." + dc;
            // Holds a reference for the length of the test, so the managers live on whatever the
            // device manager itself keeps.
            managers.push_back(m);
            dm->setDataClassManager(m, ZoStr(dc));
        }
        // Drops whatever the construction noted, so that an expected journal starts with the
        // test's first step.
        j.clear();
        return dm;
    }
    // "<kind>:<value>" and ":reset" when doing a reset, per progress
    // notification; the kind is P(ercent), B(yte) or R(ecord).
    std::vector<std::string> percents() {
        std::vector<std::string> out;
        for (const auto& n : hostTransport.notifications)
            for (const char* kind : {"Percent", "Byte", "Record"})
                if (auto* v = cast<ZoNumber>(n->objectForKey(
                        ZoStr(std::string("HarloClient") + kind + "ProgressionPhase")))) {
                    char value[32];
                    // "%g" drops trailing zeros: 25 of 200 reads "12.5", and the ends read "0" and
                    // "100".
                    std::snprintf(value, sizeof value, "%g", v->doubleValue());
                    out.push_back(std::string(1, kind[0]) + ":" + value +
                                  (n->objectForKey(ZoStr("HarloClientDoingResetPhase")) ? ":reset" : ""));
                }
        return out;
    }

    // The first member, so it is destroyed last, after the client and the conduit.
    TruthRoot root;
    Ref<HarloClient> client;
    RoadScript script;
    ScriptedTransport hostTransport;
    Ref<ScriptedConduitManager> conduit;
    // Shared by the three recorders through plain pointers; declared before them, so it outlives
    // them.
    Journal j;
    RecLogger logger;
    Ref<RecTransport> transport;
    std::vector<Ref<StubManager>> managers;
};

// Builds an error from its code alone, which is enough for a journal to tell one from another.
Ref<ZoError> err(ZoInteger code) { return ZoError::errorWithDomain(ZoStr("Device"), code, nullptr); }

}  // namespace

TEST_F(DeviceManager, ProxyStepsAgainstKeepAliveAndHistory) {
    // The steps of a row are words separated by spaces and run on one manager, so a row such as
    // "mingle commitStart" shows how the keep-alive carries over from one call to the next.
    struct Row {
        std::string step;
        bool optional;
        Journal expected;
    };
    // With the optional methods, opening or entering the mingle phase switches the keep-alive on
    // and a second "mingle" does not switch it on again. The later device calls listed here switch
    // it off before they reach the device, except for the notice, which leaves it running. Without
    // the optional methods neither the switches nor the mingle and notice calls are made.
    const std::vector<Row> rows = {
        {"open", false, {"H openConnection", "T open"}},
        {"open", true, {"H openConnection", "T open", "T keepAlive on"}},
        {"open classes", true,
         {"H openConnection", "T open", "T keepAlive on", "T keepAlive off", "T classes"}},
        {"classes", true, {"T classes"}},
        {"mingle", false, {}},
        {"mingle", true, {"T keepAlive on", "T mingle"}},
        {"mingle mingle", true, {"T keepAlive on", "T mingle", "T mingle"}},
        {"mingle commitStart", true, {"T keepAlive on", "T mingle", "T keepAlive off"}},
        {"commitStart", true, {}},
        {"willSlow", false, {"T willSlow"}},
        {"willSlowYes", false, {"T willSlow", "H deviceSlowSync"}},
        {"forceSlow", false, {"H kelvSlowSync", "T forceSlow"}},
        {"reset", false, {"H kelvResetSync", "T reset"}},
        {"hasBeenReset", false, {"T hasBeenReset"}},
        {"hasBeenResetYes", false, {"T hasBeenReset", "H deviceResetSync"}},
        {"mingle close", true, {"T keepAlive on", "T mingle", "T keepAlive off", "T close", "H closeConnection"}},
        {"mingle notice", true, {"T keepAlive on", "T mingle", "T notice sync"}},
        {"notice", false, {}},
        {"mingle endOfUpdate", true, {"T keepAlive on", "T mingle", "T keepAlive off", "T endOfUpdate"}},
        {"mingle disable", true, {"T keepAlive on", "T mingle", "T keepAlive off", "T disable"}},
    };
    for (const auto& row : rows) {
        transport->optional = row.optional;
        // A new manager for each row, so that a keep-alive left on by one row cannot show up in
        // the next.
        auto dm = deviceManager({"Contacts"});
        auto* proxy = dm->transportProxy();
        auto dc = ZoStr("Contacts");
        // The added space ends the last word too, so the loop needs no special case for it.
        std::string steps = row.step + " ";
        // For "open classes " the first space is at 4 and gives "open"; the next search starts at
        // 5, finds the space at 12 and gives "classes"; the one from 13 finds nothing and ends the
        // loop.
        for (size_t at = 0, next; (next = steps.find(' ', at)) != std::string::npos; at = next + 1) {
            std::string s = steps.substr(at, next - at);
            Ref<ZoError> e;
            // Set before the call and for this step alone, so the "Yes" spelling makes the same
            // device call with a positive answer, which adds a history line.
            transport->willSlow = s == "willSlowYes";
            transport->hasBeenReset = s == "hasBeenResetYes";
            if (s == "open") proxy->openConnectionWithError(&e);
            if (s == "classes") proxy->deviceDataClassesToSyncWithError(&e);
            if (s == "mingle") {
                // The transport has no error planned here, so both a device that takes the call
                // and one without it must give null.
                EXPECT_EQ(proxy->willEnterMinglePhase(), nullptr);
            }
            if (s == "commitStart") proxy->willStartCommit();
            if (s == "willSlow" || s == "willSlowYes") proxy->deviceWillSlowSyncForDeviceDataClass(dc, &e);
            if (s == "forceSlow") proxy->forceDeviceToSlowSyncForDeviceDataClass(dc, &e);
            if (s == "reset") proxy->resetDeviceForDeviceDataClass(dc, &e);
            if (s == "hasBeenReset" || s == "hasBeenResetYes") proxy->deviceHasBeenResetForDeviceDataClass(dc);
            if (s == "close") proxy->closeConnectionWithError(&e);
            if (s == "notice") proxy->deviceWillBeAskedToSyncDataClass(dc);
            if (s == "endOfUpdate") proxy->endOfUpdateWithError(&e);
            if (s == "disable") proxy->disableDeviceDataClass(dc);
        }
        EXPECT_EQ(j, row.expected) << row.step << (row.optional ? " (optional)" : "");
        // Without the optional methods the keep-alive must not count as enabled, whatever steps
        // were run.
        if (!row.optional) {
            EXPECT_FALSE(proxy->keepAliveEnabled()) << row.step;
        }
        // Lets go of the transport before the next row builds a manager on the same one.
        dm->invalidate();
    }
}

TEST_F(DeviceManager, ChangeFetch) {
    // One record per kind with its own identifier, so a line in the journal shows which list it
    // came from.
    transport->added = ZoDictionary::dictionaryWithObjectForKey(bytes("A"), ZoStr("1"));
    transport->modified = ZoDictionary::dictionaryWithObjectForKey(bytes("M"), ZoStr("2"));
    transport->deleted = ZoArray::arrayWithObject(ZoStr("3"));
    transport->all = ZoDictionary::dictionaryWithObjectForKey(bytes("ALL"), ZoStr("9"));
    struct Row {
        std::string name;
        bool slow;
        std::string failing;
        Journal expected;
        bool error;
    };
    const std::vector<Row> rows = {
        {"fast", false, "", {"T added", "T modified", "T deleted", "S Contacts adds 1=A", "S Contacts modifies 2",
                             "S Contacts deletes 3"}, false},
        // An error from the additions asks nothing more; what came before
        // the error still reaches the store.
        {"additions fail", false, "added", {"T added", "S Contacts adds 1=A"}, true},
        {"modifications fail", false, "modified",
         {"T added", "T modified", "S Contacts adds 1=A", "S Contacts modifies 2"}, true},
        {"slow", true, "", {"T all", "S Contacts adds 9=ALL"}, false},
    };
    for (const auto& row : rows) {
        // The transport is shared by all rows, so the previous row's error has to be taken out.
        transport->errors.clear();
        if (!row.failing.empty()) transport->errors[row.failing] = err(7);
        auto dm = deviceManager({"Contacts"});
        // Set after the manager is built, as the store does not exist before. It selects between
        // the three change lists and the one full list.
        dm->made["Contacts"]->slow = row.slow;
        Ref<ZoError> e;
        dm->getChangesForDeviceDataClass(ZoStr("Contacts"), &e);
        EXPECT_EQ(j, row.expected) << row.name;
        EXPECT_EQ(e != nullptr, row.error) << row.name;
        // The phase must be back at none after a failed fetch as well as after a good one.
        EXPECT_EQ(dm->phase(), QLOSyncDMNone);
        dm->invalidate();
    }
}

TEST_F(DeviceManager, AFailedOpenLoadsNoStore) {
    auto dm = deviceManager({"Contacts", "Calendars"});
    transport->errors["open"] = err(1);
    Ref<ZoError> e;
    // The device refuses, so the journal ends at the open call and no store is loaded.
    dm->openConnectionWithError(&e);
    EXPECT_TRUE(e);
    EXPECT_EQ(j, (Journal{"H openConnection", "T open"}));
    transport->errors.clear();
    j.clear();
    // Cleared by hand, because a successful step leaves the variable alone and the old error would
    // look like a new one.
    e = nullptr;
    dm->openConnectionWithError(&e);
    EXPECT_FALSE(e);
    // The stores are loaded after the device has opened, in the order in which they were added,
    // not by name.
    EXPECT_EQ(j, (Journal{"H openConnection", "T open", "S Contacts load", "S Calendars load"}));
}

TEST_F(DeviceManager, DisablingClosesAndDropsTheStore) {
    auto dm = deviceManager({"Contacts", "Calendars"});
    dm->disableDeviceDataClass(ZoStr("Calendars"));
    // The device is told first; then the store is saved before it is dropped.
    EXPECT_EQ(j, (Journal{"T disable", "S Calendars save"}));
    EXPECT_EQ(dm->storeForDeviceDataClass(ZoStr("Calendars")), nullptr);
    EXPECT_EQ(strings(dm->deviceDataClassesWithStores()), (std::vector<std::string>{"Contacts"}));
    j.clear();
    Ref<ZoError> e;
    // Commit and close both go through the stores, so a store that was not really dropped would
    // leave a line here.
    dm->commitOnPhoneWithError(&e);
    dm->closeConnectionWithError(&e);
    for (const auto& line : j) EXPECT_EQ(line.find("Calendars"), std::string::npos) << line;
}

TEST_F(DeviceManager, ANewStoreIsResetAndSlowWithoutAskingTheDevice) {
    auto dm = deviceManager({"Contacts"});
    // Plays a store whose database did not exist before this sync.
    dm->made["Contacts"]->created = true;
    EXPECT_TRUE(dm->deviceHasBeenResetForDeviceDataClass(ZoStr("Contacts")));
    // The answer comes from the store alone: not even the device's own reset question was asked.
    EXPECT_TRUE(j.empty());
    Ref<ZoError> e;
    EXPECT_TRUE(dm->deviceWillSlowSyncForDeviceDataClass(ZoStr("Contacts"), &e));
    // The new store settles it, so the device is not asked whether it will slow sync but is told
    // to, and the store is then switched as well.
    EXPECT_EQ(j, (Journal{"H kelvSlowSync", "T forceSlow", "S Contacts forceSlow"}));
}

TEST_F(DeviceManager, ADeviceSlowSyncingAnExistingStoreGivesAFastSyncOverIt) {
    auto dm = deviceManager({"Contacts"});
    transport->willSlow = true;
    Ref<ZoError> e;
    // The device says it will slow sync, yet the answer is false: the existing store can work out
    // the changes from the full list, so the framework sees a fast sync.
    EXPECT_FALSE(dm->deviceWillSlowSyncForDeviceDataClass(ZoStr("Contacts"), &e));
    EXPECT_EQ(j, (Journal{"T willSlow", "H deviceSlowSync", "S Contacts simulateFast"}));
    // With an error the device's answer stands and the store is left alone.
    j.clear();
    // The transport still returns true together with this error, and here that true is passed on
    // unchanged.
    transport->errors["willSlow"] = err(2);
    EXPECT_TRUE(dm->deviceWillSlowSyncForDeviceDataClass(ZoStr("Contacts"), &e));
    EXPECT_TRUE(e);
    EXPECT_EQ(j, (Journal{"T willSlow", "H deviceSlowSync"}));
}

TEST_F(DeviceManager, ProgressTable) {
    struct Row {
        std::string step;  // the device call the progress comes within
        std::uint32_t current, total;
        ZoInteger unit;
        std::vector<std::string> expected;
    };
    // A reset reports 0 at its start and 100 at its end, with the device's 25 of 200 as 12.5
    // percent between them. While changes are fetched the raw count is passed on, as records for
    // unit 2 and as bytes for unit 1.
    const std::vector<Row> rows = {
        {"reset", 25, 200, 2, {"P:0:reset", "P:12.5:reset", "P:100:reset"}},
        {"added", 25, 0, 2, {"R:25"}},
        {"added", 300, 0, 1, {"B:300"}},
        {"added", 5, 0, 7, {}},  // bad unit: logged, dropped
        {"send", 25, 200, 2, {}},  // neither resetting nor getting
    };
    for (const auto& row : rows) {
        base_teste::LogCapture log;
        auto dm = deviceManager({"Contacts"});
        // Cleared after the manager is built, so that notifications from earlier rows or from the
        // construction do not count.
        hostTransport.notifications.clear();
        // Reports progress inside the device call that the row names, since progress outside a
        // transport call is dropped.
        transport->hook = [&](const std::string& step, SyncTransportDelegate* d) {
            if (step == row.step) d->currentProgress(row.current, row.total, row.unit);
        };
        Ref<ZoError> e;
        if (row.step == "reset") dm->resetDeviceForDeviceDataClass(ZoStr("Contacts"), &e);
        if (row.step == "added") dm->getChangesForDeviceDataClass(ZoStr("Contacts"), &e);
        if (row.step == "send") {
            // The mingle phase comes before the commit, as in a sync; progress during the send
            // must give no notification.
            dm->willEnterMinglePhase();
            dm->commitOnPhoneWithError(&e);
        }
        EXPECT_EQ(percents(), row.expected) << row.step << " " << row.current << "/" << row.total;
        if (row.unit == 7) {
            EXPECT_TRUE(log.contains("bad unit"));
        }
        // The hook refers to this row and must not be left behind for the next one.
        transport->hook = nullptr;
        dm->invalidate();
    }
    // A reset the device refuses notifies 0 percent only.
    auto dm = deviceManager({"Contacts"});
    hostTransport.notifications.clear();
    // The device answers no without an error, so the 100 percent notification is left out.
    transport->resetAnswer = false;
    Ref<ZoError> e;
    EXPECT_FALSE(dm->resetDeviceForDeviceDataClass(ZoStr("Contacts"), &e));
    EXPECT_EQ(percents(), (std::vector<std::string>{"P:0:reset"}));
}

TEST_F(DeviceManager, EachAcknowledgementMarksTheClientDirtyBeforeTheStoreSeesIt) {
    auto dm = deviceManager({"Contacts"});
    // Starts clean, so a "dirty" in the journal can only come from the acknowledgement itself.
    setBool(client, true, QLOCleanForNextSyncKey);
    transport->hook = [&](const std::string& step, SyncTransportDelegate* d) {
        if (step != "send") return;
        d->acceptAddition(ZoStr("new1"), ZoStr("17"), ZoStr("Contacts"));
        // Set back to clean between the callbacks; otherwise the mark left by the first one would
        // hide a later callback that did not set it.
        setBool(client, true, QLOCleanForNextSyncKey);
        d->acceptModification(ZoStr("4"), ZoStr("Contacts"));
        setBool(client, true, QLOCleanForNextSyncKey);
        d->acceptDeletion(ZoStr("5"), ZoStr("Contacts"));
        // An error on a record reaches the store as a refusal with the error's code, and its line
        // carries no dirty mark.
        d->errorOnRecord(err(4242), ZoStr("6"), ZoStr("Contacts"));
    };
    Ref<ZoError> e;
    dm->commitOnPhoneWithError(&e);
    EXPECT_EQ(j, (Journal{"S Contacts commit", "T send", "S Contacts acceptAddition new1->17 dirty",
                          "S Contacts acceptModification 4 dirty", "S Contacts acceptDeletion 5 dirty",
                          "S Contacts refuse 6 4242"}));
}

TEST_F(DeviceManager, AcknowledgementsFromAnotherThreadWhileTheSyncThreadWaits) {
    auto dm = deviceManager({"Contacts"});
    transport->hook = [&](const std::string& step, SyncTransportDelegate* d) {
        if (step != "send") return;
        // Joined within the hook, so the sync thread is still inside its send call while the other
        // thread calls back. A transport that delivers answers on its own thread behaves this way.
        std::thread other([&] { d->acceptAddition(ZoStr("new1"), ZoStr("17"), ZoStr("Contacts")); });
        other.join();
    };
    Ref<ZoError> e;
    dm->commitOnPhoneWithError(&e);
    // The callback reached the store, and the client was marked first, just as on the sync thread.
    EXPECT_EQ(j.back(), "S Contacts acceptAddition new1->17 dirty");
}

TEST_F(DeviceManager, HostileCallbacksAreLoggedAndChangeNothing) {
    auto dm = deviceManager({"Contacts"});
    SyncTransportDelegate* d = dm.get();
    // Clean at the start; both halves below end by checking that the dropped callbacks have not
    // marked it.
    setBool(client, true, QLOCleanForNextSyncKey);
    {
        // No transport call under way: after the close, or from a stray thread.
        base_teste::LogCapture log;
        Ref<ZoError> e;
        // After the close no transport call is open, so what follows comes from the outside. The
        // journal is emptied first to leave out the lines of the close.
        dm->closeConnectionWithError(&e);
        j.clear();
        d->acceptAddition(ZoStr("x"), ZoStr("1"), ZoStr("Contacts"));
        // The same rule holds for a thread that the device manager does not know, also for
        // progress and status, which touch no store.
        std::thread stray([&] {
            d->acceptDeletion(ZoStr("y"), ZoStr("Contacts"));
            d->errorOnRecord(err(1), ZoStr("y"), ZoStr("Contacts"));
            d->currentProgress(1, 2, 0);
            d->setHarloStatus(ZoStr("stray"));
        });
        stray.join();
        EXPECT_TRUE(j.empty());
        EXPECT_TRUE(log.contains("no transport call is under way"));
        // Read with the default false, so a flag that had gone missing would fail here too.
        EXPECT_TRUE(boolForKey(client, QLOCleanForNextSyncKey, false));
    }
    {
        // Within a call, for a data class without a store, or a store without
        // a manager.
        base_teste::LogCapture log;
        auto other = deviceManager({"Contacts"});
        // Takes the manager away but leaves the store, which gives the second kind of incomplete
        // data class.
        other->setDataClassManager(nullptr, ZoStr("Contacts"));
        transport->hook = [&](const std::string& step, SyncTransportDelegate* cb) {
            if (step != "send") return;
            cb->acceptAddition(ZoStr("x"), ZoStr("1"), ZoStr("Tasks"));
            cb->currentProgressForDeviceDataClass(1, 2, 0, ZoStr("Tasks"));
            cb->errorOnRecord(err(1), ZoStr("x"), ZoStr("Contacts"));
            // Questions need an answer even when they are dropped: false for a record, null for
            // capabilities.
            EXPECT_FALSE(cb->recordExistWithIdentifier(ZoStr("x"), ZoStr("Tasks")));
            EXPECT_EQ(cb->capabilitiesForDeviceDataClass(ZoStr("Tasks")), nullptr);
        };
        Ref<ZoError> e;
        // Called on the proxy directly, not through a commit, so the store writes no line of its
        // own and "T send" must stand alone.
        other->transportProxy()->sendAdditions(nullptr, nullptr, nullptr, ZoStr("Contacts"), &e);
        EXPECT_EQ(j, (Journal{"T send"}));
        EXPECT_TRUE(log.contains("which has no store"));
        EXPECT_TRUE(log.contains("has no manager"));
        EXPECT_TRUE(boolForKey(client, QLOCleanForNextSyncKey, false));
        transport->hook = nullptr;
    }
}

TEST_F(DeviceManager, CapabilitiesComeFromTheRealParsers) {
    auto phone = TQPhone::initWithProperties(ZoDictionary::dictionary());
    auto keys = HarloManager::sharedManager()->attributeNamesOnEntityName(HarloEntity_Contacts_Contact.get());
    // The phone gets its entity description before the parser is made from it.
    phone->_setEntitiesDescription(ZoDictionary::dictionaryWithObjectForKey(keys, HarloEntity_Contacts_Contact.get()));
    auto parser = formats::parserWithClassName(ZoStr("VCardParser"), phone, nullptr);
    ASSERT_TRUE(parser);
    // No stores are needed here: capabilities are found through the parser registered for the data
    // class.
    auto dm = deviceManager({}, ZoDictionary::dictionaryWithObjectForKey(parser, ZoStr("Contacts")));
    EXPECT_EQ(dm->parserForDataClass(ZoStr("Contacts")), parser.get());
    auto caps = dm->capabilitiesForDeviceDataClass(ZoStr("Contacts"));
    ASSERT_TRUE(caps);
    // Compares pointers: the device manager passes on the parser's own object, not a copy with
    // equal contents.
    EXPECT_EQ(caps.get(), parser->getCapabilities());
    EXPECT_EQ(text(caps->objectForKey(ZoStr("Version"))), "2.1");
    auto extra = dm->extraPropertiesCapabilitiesForDeviceDataClass(ZoStr("Contacts"));
    auto direct = parser->getExtraPropertiesCapabilities();
    // Compared by content and not by pointer, since two separate calls produced them.
    EXPECT_EQ(strings(extra), strings(direct));
}

TEST_F(DeviceManager, TheCommitStopsAtTheFirstFailingDataClass) {
    auto dm = deviceManager({"Contacts", "Calendars", "Tasks"});
    // Placed on the middle one of three, to show both that the commit gets this far and that it
    // goes no further.
    dm->made["Calendars"]->commitError = err(3);
    Ref<ZoError> e;
    dm->commitOnPhoneWithError(&e);
    EXPECT_TRUE(e);
    // Calendars still sends, because the recording store gives its error after the send; Tasks is
    // not asked at all.
    EXPECT_EQ(j, (Journal{"S Contacts commit", "T send", "S Calendars commit", "T send"}));
}

TEST_F(DeviceManager, CloseSavesTheStoresBeforeClosingTheDevice) {
    auto dm = deviceManager({"Contacts", "Calendars"});
    Ref<ZoError> e;
    dm->closeConnectionWithError(&e);
    // The history entry follows the device's close, the reverse of opening, where it comes before
    // the device call.
    EXPECT_EQ(j, (Journal{"S Contacts save", "S Calendars save", "T close", "H closeConnection"}));
}
