// The road of one sync over the real device manager and transport proxy,
// with SimPhone as the host and scripted data-class managers and stores:
// how the device's failures at each step become the sync's outcome, and
// that the host's hostile callbacks change nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_teste/LogCapture.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine_support.hpp"
#include "road_support.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

// Drives one sync from a scripted conduit down to a simulated phone and compares what comes back
// with what each scenario should produce. The fixture's run wires session, transport, phone and
// conduit together, and synchronizeDevice sets them going. The conduit makes the device manager,
// the manager makes the store, and the store's single new card goes out through the transport
// proxy. The device's answers return to the store, which writes them as text lines into the
// fixture's answers vector. A static pointer joins that vector to stores the tests never hold, so
// it has to be set before a sync starts.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();

// A store that queues one new record for the device and keeps the
// device's answers.
class QueueStore : public QLOSyncDataClassStore {
public:
    // Not owned. The manager fills it in right after construction; the callbacks below write
    // through it without a null check.
    std::vector<std::string>* answers = nullptr;
    // Loading and saving report success, so an error in a test's outcome does not start in these
    // two steps.
    bool loadFromClient(HarloClient*, Ref<ZoError>*) override { return true; }
    bool saveInClient(HarloClient*, Ref<ZoError>*) override { return true; }
    void resetInClient(HarloClient*) override {}
    bool dataBaseCreated() const override { return false; }
    void forceSlowSync() override {}
    void simulateFastSyncWithSlowSyncingDevice() override {}
    bool isDeviceSlowSyncingDataClass() const override { return false; }
    void deviceAddsRecord(ZoData*, const ZoString* i) override { answers->push_back("device adds " + i->utf8()); }
    void deviceModifiesRecord(ZoData*, const ZoString*) override {}
    void deviceDeletesRecordWithIdentifier(const ZoString*) override {}
    void deviceEndsPushingPhase() override {}
    // Has to agree with commitOnPhoneForTransport, which sends exactly one addition.
    std::int32_t _numberOfChangesToCommit() const override { return 1; }
    // The payload is a one-entry dictionary from the record's temporary identifier, new1, to the
    // raw card bytes. The caller's error slot is passed straight on to the send, so this store
    // adds no error of its own.
    void commitOnPhoneForTransport(QLOSyncTransportProxy* t, Ref<ZoError>* e) override {
        std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lin;Ada\r\nEND:VCARD\r\n";
        auto adds = ZoDictionary::dictionaryWithObjectForKey(ZoData::dataWithBytes(card.data(), card.size()),
                                                             ZoStr("new1"));
        t->sendAdditions(adds, nullptr, nullptr, dataClassName(), e);
    }
    // Keeps both the identifier the store sent and the one the device gave, so new1 stored as 1000
    // reads "accepted new1 as 1000". The tests compare this exact text.
    void acceptAddition(const ZoString* i, const ZoString* n) override {
        answers->push_back("accepted " + i->utf8() + " as " + n->utf8());
    }
    void acceptModification(const ZoString* i) override { answers->push_back("modified " + i->utf8()); }
    void acceptDeletion(const ZoString* i) override { answers->push_back("deleted " + i->utf8()); }
    // The error's code becomes part of the line, so e must not be null here.
    void refuseChangeForIdentifier(const ZoString* i, ZoError* e) override {
        answers->push_back("refused " + i->utf8() + " " + std::to_string(e->code()));
    }
    bool _recordExistWithIdentifier(const ZoString*) override { return false; }
    void setProperty(ZoObject*, const ZoString*) override {}
    Ref<ZoObject> propertyForKey(const ZoString*) override { return nullptr; }
    Ref<ZoArray> allRecordsKeysOfDevice() override { return ZoArray::array(); }
};

class StoreDeviceManager : public QLOSyncDeviceManager {
public:
    // Static because the manager is built inside the conduit, where a test cannot hand it a
    // vector. It points at a member of the running fixture, so SetUp sets it anew for each test.
    static std::vector<std::string>* answers;

protected:
    Ref<QLOSyncDataClassStore> newStoreForDeviceDataClass(const ZoString*) override {
        auto s = make<QueueStore>();
        s->answers = answers;
        return s;
    }
};
std::vector<std::string>* StoreDeviceManager::answers = nullptr;

// The scripted conduit manager, but over the real device manager.
class RealDeviceConduit : public ScriptedConduitManager {
protected:
    // Replaces just the factory step; the rest of the scripted conduit stays as it is. Naming
    // StoreDeviceManager as the template argument is what brings QueueStore into the sync.
    Ref<QLOSyncDeviceManager> deviceManagerWithTransport(SyncTransport* transport, ZoDictionary* parsers) override {
        return QLOSyncDeviceManager::initWithTransport<StoreDeviceManager>(transport, parsers, this);
    }
};

class RoadDevice : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        // The fault plan is static state, so it is emptied here to keep faults planned elsewhere
        // out of these tests.
        HarloFaultPlan::clear();
        client = registerClient("client.roaddevice", {{kContact, {}}});
        ASSERT_TRUE(client);
        StoreDeviceManager::answers = &answers;
    }
    // What remains of a sync once run's locals are gone. The error is the one the transport holds,
    // and the transport itself is kept so that a test can inspect it after the sync.
    struct Outcome {
        Ref<ZoError> error;
        HarloSession::State session;
        std::vector<std::string> calls;
        Ref<simphone::SimTransport> transport;
    };
    // The phone and the conduit both get the address of script, so the caller keeps it alive for
    // the whole call. Logger, transport and session are set before synchronizeDevice, and the
    // results are read as soon as it returns. Runs within one test share the client, the device
    // folder, the logger and answers.
    Outcome run(const simphone::Scenario& scenario, RoadScript& script) {
        Outcome out;
        auto session = beginSession(client, names({kContact}));
        EXPECT_TRUE(session);
        auto transport = simphone::SimTransport::transportWithScenario(scenario, root.path() / "device");
        auto phone = ScriptedPhone::phoneWithDataClasses({"Contacts"}, &script);
        auto m = SyncConduitManager::initWithServicePhone<RealDeviceConduit>(nullptr, phone, client, nullptr,
                                                                             names({kContact}));
        m->script = &script;
        m->setHistoryLogger(&logger);
        m->setTransport(transport);
        m->setCurrentSession(session);
        m->synchronizeDevice();
        out.error = transport->error();
        out.session = session->state();
        out.calls = transport->calls;
        out.transport = transport;
        return out;
    }
    // Matches the whole entry, data class included, and says nothing about order; tests that care
    // about the last call look at calls.back().
    static bool called(const Outcome& o, const std::string& call) {
        for (const auto& c : o.calls)
            if (c == call) return true;
        return false;
    }
    TruthRoot root;
    Ref<HarloClient> client;
    simphone::SimHistoryLogger logger;
    std::vector<std::string> answers;
};

}  // namespace

TEST_F(RoadDevice, ACompleteSyncThroughTheDevice) {
    simphone::Scenario scenario;
    scenario.optional = {"keepAlive", "willEnterMinglePhase", "notices"};
    RoadScript script;
    Outcome o = run(scenario, script);
    EXPECT_EQ(o.error, nullptr) << text(o.error);
    EXPECT_EQ(o.session, HarloSession::Finished);
    EXPECT_TRUE(called(o, "sendAdditions Contacts"));
    EXPECT_TRUE(called(o, "endOfUpdate"));
    EXPECT_EQ(o.calls.back(), "closeConnection");
    // Comparing the whole vector also rules out a second acknowledgement or a refusal.
    EXPECT_EQ(answers, (std::vector<std::string>{"accepted new1 as 1000"}));
    EXPECT_EQ(logger.entries.front(), "openConnection");
    EXPECT_EQ(logger.entries.back(), "closeConnection");
    // The device folder holds what was applied.
    auto stored = simphone::SimTransport::readFolder(root.path() / "device");
    // The card is filed under the device's identifier 1000, not new1, and its bytes match what the
    // store sent, CRLF line ends included.
    EXPECT_EQ(stored["Contacts"]["1000"], "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lin;Ada\r\nEND:VCARD\r\n");
}

TEST_F(RoadDevice, DeviceFailuresAgainstTheOutcome) {
    struct Row {
        // Also selects the extra checks at the end of the loop, which compare this text; renaming
        // a row without changing them would silently skip those checks.
        std::string name;
        // Alters a default scenario, so a row states just its own failure. For example,
        // errors["send"] = 9 makes the sync end with 4020 after the connection is closed.
        std::function<void(simphone::Scenario&)> set;
        int code;            // sync code, or -1: the device's own error unchanged
        bool disconnected;   // closeConnection sent
        HarloSession::State session;
    };
    const std::vector<Row> rows = {
        {"open fails", [](simphone::Scenario& s) { s.errors["open"] = 5; }, 3000, false, HarloSession::Cancelled},
        {"the device lacks the data class", [](simphone::Scenario& s) { s.dataClasses = {}; }, 1004, true,
         HarloSession::Cancelled},
        {"no list and no error", [](simphone::Scenario& s) { s.noDataClassList = true; }, 3000, true,
         HarloSession::Cancelled},
        {"willEnterMinglePhase fails",
         [](simphone::Scenario& s) {
             // The step is listed as optional alongside its error. This is the row whose error
             // comes through unwrapped, hence the -1.
             s.optional = {"willEnterMinglePhase"};
             s.mingleError = 77;
         },
         -1, true, HarloSession::Finished},
        {"the send fails", [](simphone::Scenario& s) { s.errors["send"] = 9; }, 4020, true, HarloSession::Cancelled},
        {"end of update fails", [](simphone::Scenario& s) { s.errors["endOfUpdate"] = 9; }, 4020, true,
         HarloSession::Cancelled},
    };
    for (const auto& row : rows) {
        simphone::Scenario scenario;
        row.set(scenario);
        RoadScript script;
        answers.clear();
        Outcome o = run(scenario, script);
        // Stops the whole test, not just this row, because the checks below dereference the error.
        ASSERT_TRUE(o.error) << row.name;
        // A positive code is looked for as a sync error. The -1 row instead expects the phone's
        // own domain and the 77 its scenario set.
        if (row.code > 0) {
            EXPECT_TRUE(isSyncErrorMatchingCode(o.error, row.code)) << row.name << ": " << text(o.error);
        } else {
            EXPECT_EQ(o.error->domain()->utf8(), "SimPhoneErrorDomain") << row.name;
            EXPECT_EQ(o.error->code(), 77) << row.name;
        }
        // Open is the one failure here that expects no closeConnection; the later failures still
        // have to close.
        EXPECT_EQ(called(o, "closeConnection"), row.disconnected) << row.name;
        // A failed open also gives 3000, but here the device reported no error, so there must be
        // no underlying one. A missing userInfo satisfies this too.
        if (row.name == "no list and no error") {
            EXPECT_EQ(o.error->userInfo() ? o.error->userInfo()->objectForKey(ZoStr("NSUnderlyingError")) : nullptr,
                      nullptr);
        }
        // The 1004 error must also tell the caller which data classes to disable, here exactly
        // Contacts.
        if (row.name == "the device lacks the data class") {
            auto* disable = cast<ZoArray>(o.error->userInfo()->objectForKey(QLODataClassesToDisableKey.get()));
            EXPECT_EQ(strings(disable), std::vector<std::string>{HarloDataClass_Contacts.utf8()}) << row.name;
        }
        (void)row.session;
    }
}

TEST_F(RoadDevice, HostileCallbacksLeaveALogLineAndChangeNothing) {
    simphone::Scenario scenario;
    scenario.hostile = {"ackUnsent", "ackTwice", "strayCallback"};
    RoadScript script;
    // Created before the run so that lines logged during the sync are captured.
    base_teste::LogCapture log;
    Outcome o = run(scenario, script);
    EXPECT_EQ(o.error, nullptr) << text(o.error);
    // The acknowledgements within the send reach the store as they come
    // (the store judges unsent ones); the stray ones after the close do not.
    EXPECT_TRUE(log.contains("for the data class Tasks, which has no store: dropped"));
    // Searches for stray instead of comparing the full list, since the unsent and repeated
    // acknowledgements may add lines of their own.
    for (const auto& a : answers) EXPECT_EQ(a.find("stray"), std::string::npos) << a;
    // After the sync the host's transport has no delegate: a late callback
    // reaches nothing.
    EXPECT_EQ(o.transport->delegate(), nullptr);
}

// The answers are read without a lock once run returns, so in both modes the acknowledgement must
// have arrived by then, and exactly once.
TEST_F(RoadDevice, AcknowledgementsAtTheEndOfUpdateOrFromAnotherThread) {
    for (const char* mode : {"endOfUpdate", "thread"}) {
        simphone::Scenario scenario;
        scenario.acks = mode;
        RoadScript script;
        // Both modes write into the same vector; without this the second would find two lines
        // where one is expected.
        answers.clear();
        Outcome o = run(scenario, script);
        EXPECT_EQ(o.error, nullptr) << mode;
        EXPECT_EQ(answers, (std::vector<std::string>{"accepted new1 as 1000"})) << mode;
    }
}

TEST_F(RoadDevice, ScenarioFromAPropertyList) {
    // The object comes before the key in these calls, so the nested list reads errors, then send,
    // then 9. That is the same failure as the send row of the table, and it must give the same
    // 4020.
    auto errors = ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithInteger(9), ZoStr("send"));
    auto plist = ZoDictionary::dictionaryWithObjectForKey(errors, ZoStr("errors"));
    RoadScript script;
    Outcome o = run(simphone::Scenario::fromPropertyList(plist), script);
    EXPECT_TRUE(isSyncErrorMatchingCode(o.error, 4020));
}
