#pragma once
// A whole conduit stack over SimPhone for the store, manager and sync
// tests: the service with flat contacts (the vCard parser), the phone
// description, a conduit manager with its real device manager, store and
// negotiator, the SimPhone transport, and a session of the framework
// stand-in. Also the file checks made from outside: the store read by
// Python's sqlite3 and plistlib, the sqlite3 tool's integrity check.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/SyncConduitManager.hpp"
#include "engine_support.hpp"
#include "simphone/SimContacts.hpp"
#include "simphone/SimPhone.hpp"

namespace engine_teste {

// A flat-contacts manager that writes what reaches it into a journal
// instead of the session ("add Contacts:1 Ada", "modify ...", "delete ...",
// "informative ...", "restore ...", "acl ...", "accepted ...", "refused ...").
class RecContactManager : public simphone::SimContactManager {
    ZO_DECLARE_CLASS(RecContactManager)
public:
    RecContactManager() = default;
    static std::vector<std::string>* journal;
    static void registerClass();
    void deviceAddObject(shaping::GenericDataClass* object) override;
    void deviceModifyObject(shaping::GenericDataClass* object) override;
    void deviceDeleteForKey(const zo::ZoString* identifier) override;
    void deviceDeleteOnSlowSyncForKey(const zo::ZoString* identifier) override;
    void restoreRecordForPhoneIdentifier(const zo::ZoString* identifier) override;
    void aclViolationOnRecord(zo::ZoDictionary* record, zo::ZoDictionary* properties) override;
    void phoneAcceptedAdditionForIdentifier(const zo::ZoString* identifier,
                                            const zo::ZoString* newIdentifier) override;
    void phoneAcceptedModificationForIdentifier(const zo::ZoString* identifier) override;
    void phoneAcceptedDeletionForIdentifier(const zo::ZoString* identifier) override;
    void phoneRefusedChangeForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason) override;
};

struct SyncStack {
    // managerClass: "SimContactManager" (pushes into the session) or
    // "RecContactManager" (journals).
    SyncStack(const std::filesystem::path& folder, tressel::HarloClient* client, const simphone::Scenario& scenario,
              const std::string& managerClass = "SimContactManager", zo::ZoDictionary* extraProperties = nullptr,
              bool deviceFromFolder = false);
    ~SyncStack();
    engine::QLOSyncDataClassStore* store() const;
    engine::DataClassManager* manager() const;
    // Begins a session of the client over Contact and hands it over.
    void beginSession();

    simphone::SimService service;
    simphone::SimHistoryLogger logger;
    zo::Ref<engine::TQPhone> phone;
    zo::Ref<engine::SyncConduitManager> conduit;
    zo::Ref<simphone::SimTransport> transport;
    zo::Ref<tressel::HarloSession> session;
};

// A vCard 2.1 of a flat contact.
std::string card(const std::string& first, const std::string& last, const std::string& more = "");
zo::Ref<zo::ZoData> bytes(const std::string& text);
std::string textOf(const zo::ZoData* data);
// A flat contact record as the device sends it parsed (entity and names).
zo::Ref<zo::ZoMutableDictionary> contact(const std::string& first, const std::string& last);

// One run of the SimPhone host program: its exit status (137 when it ended
// itself as a kill would), output and the property list it printed.
struct HostOutcome {
    int status = -1;
    std::string output;
    zo::Ref<zo::ZoDictionary> plist;
    bool ok() const;
    // The transport error's code (0: none).
    int code() const;
    std::vector<std::string> calls() const;
    int count(const std::string& call) const;
    bool clean() const;
};
// Runs simphone_host over the folder with TRESSEL_ROOT at the root: the
// scenario (a property list text, written beside the truth), the kill step
// and further arguments when given.
HostOutcome runHost(const std::filesystem::path& root, const std::filesystem::path& folder,
                    const std::string& scenarioPlist = "", int killAt = 0,
                    const std::vector<std::string>& extraArgs = {});
// A property list text of one dictionary with that body.
std::string plistOf(const std::string& body);

// Runs a command, its output (the status through *status, else expected 0).
std::string run(const std::string& command, int* status = nullptr);
std::string quoted(const std::string& text);
// The store file as Python reads it: key -> decoded value.
nlohmann::json storeDump(const std::filesystem::path& file);
// "ok" when the sqlite3 tool finds the file sound.
std::string integrity(const std::filesystem::path& file);

}  // namespace engine_teste
