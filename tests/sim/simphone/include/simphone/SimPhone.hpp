#pragma once
// SimPhone: a test host over a simulated device. It gives the conduit what
// a host gives it (the service, the device object, the transport, a
// history logger that records its entries) and keeps, per data class, the
// bytes it was sent under its own indexes, the changes made on it and a
// reset flag, written to a device folder after every applied batch.
//
// A scenario (built in code or read from a property list) scripts the
// records, which optional operations exist, the acknowledgements, the
// answers, the errors and the hostile acts.

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/SyncConduitManagerDelegateProtocol.hpp"
#include "engine/SyncTransport.hpp"
#include "engine/TQPhone.hpp"

namespace simphone {

struct DataClassScript {
    std::map<std::string, std::string> records;  // index -> text
    std::set<std::string> added, modified, deleted;  // changes made on the device
    std::map<std::string, int> refusals;  // identifier as sent -> sync code
    bool slow = false;   // the device will slow-sync
    bool reset = false;  // the device was reset since the last sync
};

struct Scenario {
    std::vector<std::string> dataClasses = {"Contacts"};
    bool noDataClassList = false;  // none and no error
    // Step ("open", "classes", "fetch", "send", "endOfUpdate", "close",
    // "reset", "forceSlow") ->
    // error code it fails with; "fetch" fails after fetchBatches batches.
    std::map<std::string, int> errors;
    int fetchBatches = 0;
    // Optional operations the transport has: "keepAlive",
    // "willEnterMinglePhase", "notices".
    std::set<std::string> optional;
    int mingleError = 0;
    // Acknowledgements: "inside" (within the send), "endOfUpdate", or
    // "thread" (from another thread while the send waits).
    std::string acks = "inside";
    bool renumber = false;           // new indexes for modified records too
    bool modificationAsNew = false;  // a modification stored as a new record
    // "ackUnsent", "ackTwice", "deleteUnknown" (answers within the send),
    // "strayCallback" (for a data class never handed over, from another
    // thread, at the close), "badUnit" (progress with no total and unit 9,
    // while the changes are fetched).
    std::set<std::string> hostile;
    std::map<std::string, DataClassScript> classes;
    // The device ends the process (as a kill would) at this step it counts
    // (every transport call, every applied batch, every answer); 0: never.
    int killAtStep = 0;
    // Or at the n-th step whose name begins so ("applied Contacts",
    // "answer "...), n = killAtStepOccurrence.
    std::string killAtStepNamed;
    int killAtStepOccurrence = 1;
    // Records whose text holds the key are refused with the code.
    std::map<std::string, int> refuseContaining;
    // The device tells how far each read got (records, halfway and done)
    // and, when not empty, a status text once the connection is open.
    bool progress = false;
    std::string status;

    // From a property list dictionary with the same names as keys.
    static Scenario fromPropertyList(const zo::ZoDictionary* plist);
};

class SimDevice;

// The history logger: one line per entry.
class SimHistoryLogger : public engine::QLOSyncHistoryLogger {
public:
    std::vector<std::string> entries;
    void openConnection() override;
    void closeConnection() override;
    void deviceSlowSyncForDataClass(const zo::ZoString* dc) override;
    void kelvSlowSyncForDataClass(const zo::ZoString* dc) override;
    void kelvResetSyncForDataClass(const zo::ZoString* dc) override;
    void deviceResetSyncForDataClass(const zo::ZoString* dc) override;
    void parseForDeviceDataClass(const zo::ZoString* dc, const zo::ZoString* identifier, zo::ZoData*,
                                 zo::ZoDictionary*, zo::ZoObject*) override;
    void phoneDeleteForDeviceDataClass(const zo::ZoString* dc, const zo::ZoString* identifier) override;
    void addedForDeviceDataClass(const zo::ZoString* dc, const zo::ZoString* identifier, zo::ZoData*,
                                 zo::ZoDictionary*, zo::ZoObject*) override;
    void modifiedForDeviceDataClass(const zo::ZoString* dc, const zo::ZoString* identifier, zo::ZoData*,
                                    zo::ZoDictionary*, zo::ZoObject*) override;
    void deletedForDeviceDataClass(const zo::ZoString* dc, const zo::ZoString* identifier) override;
    void acceptAddition(const zo::ZoString* identifier, const zo::ZoString* newIdentifier, zo::ZoDictionary*,
                        const zo::ZoString* dc) override;
    void acceptModification(const zo::ZoString* identifier, zo::ZoDictionary*, const zo::ZoString* dc) override;
    void acceptDeletion(const zo::ZoString* identifier, const zo::ZoString* dc) override;
    void refuse(const zo::ZoString* identifier, zo::ZoDictionary*, const zo::ZoString* dc) override;
};

// The host's transport over the simulated device. `calls` lists every
// operation the conduit made, in order.
class SimTransport : public engine::SyncTransport {
    ZO_DECLARE_CLASS(SimTransport)
public:
    SimTransport() = default;
    static zo::Ref<SimTransport> transportWithScenario(const Scenario& scenario, const std::filesystem::path& folder);

    std::vector<std::string> calls;
    Scenario scenario;
    // The device as it stands: data class -> index -> text.
    std::map<std::string, std::map<std::string, std::string>> records;
    std::map<std::string, bool> resetFlags;
    // Read back from the folder (what a killed host leaves).
    static std::map<std::string, std::map<std::string, std::string>> readFolder(const std::filesystem::path& folder);
    // The device as the folder keeps it: records, change log, reset flag.
    static std::map<std::string, DataClassScript> loadFolder(const std::filesystem::path& folder);
    static void writeFolder(const std::filesystem::path& folder, const std::map<std::string, DataClassScript>& classes);
    // A transport over the device the folder keeps (the scenario's own
    // records for data classes the folder does not hold yet).
    static zo::Ref<SimTransport> transportFromFolder(const Scenario& scenario, const std::filesystem::path& folder);
    // The steps counted so far.
    int steps = 0;
    int namedSteps = 0;
    // Counts a step; ends the process at the scenario's kill step.
    void step(const std::string& what);

    void setDelegate(engine::SyncTransportDelegate* delegate) override { _delegate = delegate; }
    engine::SyncTransportDelegate* delegate() const override { return _delegate; }
    void openConnectionWithError(zo::Ref<zo::ZoError>* error) override;
    zo::Ref<zo::ZoArray> deviceDataClassesToSyncWithError(zo::Ref<zo::ZoError>* error) override;
    bool deviceWillSlowSyncForDeviceDataClass(const zo::ZoString* dc, zo::Ref<zo::ZoError>* error) override;
    void forceDeviceToSlowSyncForDeviceDataClass(const zo::ZoString* dc, zo::Ref<zo::ZoError>* error) override;
    bool resetDeviceForDeviceDataClass(const zo::ZoString* dc, zo::Ref<zo::ZoError>* error) override;
    bool deviceHasBeenResetForDeviceDataClass(const zo::ZoString* dc) override;
    void disableDeviceDataClass(const zo::ZoString* dc) override;
    zo::Ref<zo::ZoDictionary> allRecordsForDeviceDataClass(const zo::ZoString* dc, zo::Ref<zo::ZoError>* error) override;
    zo::Ref<zo::ZoDictionary> addedForDeviceDataClass(const zo::ZoString* dc, zo::Ref<zo::ZoError>* error) override;
    zo::Ref<zo::ZoDictionary> modifiedForDeviceDataClass(const zo::ZoString* dc, zo::Ref<zo::ZoError>* error) override;
    zo::Ref<zo::ZoArray> deletedForDeviceDataClass(const zo::ZoString* dc, zo::Ref<zo::ZoError>* error) override;
    void sendAdditions(zo::ZoDictionary* additions, zo::ZoDictionary* modifications, zo::ZoArray* deletions,
                       const zo::ZoString* dc, zo::Ref<zo::ZoError>* error) override;
    void endOfUpdateWithError(zo::Ref<zo::ZoError>* error) override;
    void closeConnectionWithError(zo::Ref<zo::ZoError>* error) override;
    bool answers(engine::SyncTransportOptional op) const override;
    void startTransportKeepAlive() override { calls.push_back("startTransportKeepAlive"); }
    void endTransportKeepAlive() override { calls.push_back("endTransportKeepAlive"); }
    zo::Ref<zo::ZoError> willEnterMinglePhase() override;
    void deviceWillBeAskedToResetDataClass(const zo::ZoString* dc) override;
    void deviceWillBeAskedToSlowSyncDataClass(const zo::ZoString* dc) override;
    void deviceWillBeAskedToSyncDataClass(const zo::ZoString* dc) override;

private:
    void note(const std::string& call);
    bool fails(const std::string& step, zo::Ref<zo::ZoError>* error);
    void save(const std::string& dc);
    struct Ack {
        enum Kind { Addition, Modification, Deletion, Refusal } kind;
        std::string identifier, newIdentifier, dc;
        int code = 0;
    };
    void deliver(const std::vector<Ack>& acks);
    void tellProgress(const zo::ZoString* dc, zo::ZoUInteger records);
    engine::SyncTransportDelegate* _delegate = nullptr;
    std::filesystem::path _folder;
    std::vector<Ack> _pending;
    int _batches = 0;
    int _next = 1000;
    bool _failed = false;
};

// The device object: its identifier and services.
class SimDeviceObject : public services::QLODeviceObject, public services::QLOPersistence {
public:
    SimDeviceObject() = default;
    zo::Ref<zo::ZoString> uid = zo::ZoStr("simphone-1");
    std::map<std::string, zo::Ref<zo::ZoDictionary>> properties;
    std::map<std::string, zo::Ref<services::QLOActiveService>> registered;
    std::vector<std::string> cleanedDomains;

    zo::Ref<zo::ZoString> deviceUID() const override { return uid; }
    // A parser service of that name with those properties.
    void registerParserService(const std::string& name, zo::ZoDictionary* properties);

    services::QLOActiveService* serviceWithName(const zo::ZoString* name) override;
    zo::Ref<zo::ZoObject> informationForKey(const zo::ZoString*) override { return nullptr; }
    void setInformation(zo::ZoObject*, const zo::ZoString*) override {}
    zo::Ref<zo::ZoObject> objectForKey(const zo::ZoString* key, const zo::ZoString* serviceName) override;
    zo::Ref<zo::ZoString> stringForKey(const zo::ZoString* key, const zo::ZoString* serviceName) override;
    bool boolForKey(const zo::ZoString*, const zo::ZoString*) override { return false; }
    zo::Ref<zo::ZoString> resourcePathForFileWithName(const zo::ZoString*, const zo::ZoString*) override {
        return nullptr;
    }
    zo::Ref<zo::ZoString> resourcePathForKey(const zo::ZoString*, const zo::ZoString*) override { return nullptr; }
    zo::Ref<zo::ZoDictionary> allPropertiesForServiceWithName(const zo::ZoString* serviceName) override;
    bool savingIsForced() override { return false; }
    void scheduleServiceSave(services::QLOActiveService*) override {}
    void unscheduleServiceSave(services::QLOActiveService*) override {}
    void serviceWillChange(services::QLOActiveService*) override {}
    void serviceDidChange(services::QLOActiveService*) override {}
    void serviceWillChangeValueForKey(services::QLOActiveService*, const zo::ZoString*) override {}
    void serviceDidChangeValueForKey(services::QLOActiveService*, const zo::ZoString*) override {}
    void addObserverForServiceWithName(zo::ZoObject*, const zo::ZoString*, const zo::ZoString*, unsigned,
                                       void*) override {}
    void removeObserverForServiceWithName(zo::ZoObject*, const zo::ZoString*, const zo::ZoString*) override {}
    void save() override {}
    void cleanupDomain(const zo::ZoString* domain) override { cleanedDomains.push_back(domain->utf8()); }
};

// The host's service.
class SimService : public engine::SyncConduitManagerDelegateProtocol {
public:
    zo::Ref<zo::ZoDictionary> description;
    zo::ZoInteger version = 2;
    zo::Ref<zo::ZoDictionary> engineDescription;
    zo::Ref<tressel::HarloClient> client;
    zo::Ref<SimDeviceObject> deviceObject = zo::make<SimDeviceObject>();
    zo::Ref<zo::ZoString> folder;

    zo::Ref<zo::ZoDictionary> phoneConduitDescriptionWithVersion(zo::ZoInteger* v) override;
    bool _migrationShouldBeCompatibility21() override { return false; }
    zo::Ref<zo::ZoDictionary> syncEnginePlist() override { return engineDescription; }
    tressel::HarloClient* syncClient() override { return client; }
    services::QLODeviceObject* device() override { return deviceObject; }
    zo::Ref<zo::ZoString> pathForSyncPersistence() override { return folder; }
    // Through the parser service of that name registered on the device.
    zo::Ref<formats::CommonParser> parserWithName(const zo::ZoString* serviceName, zo::ZoDictionary* info,
                                                  engine::TQPhone* phone) override;
};

}  // namespace simphone
