#pragma once
// Scripted collaborators of the road: a device manager, data-class managers
// and a negotiator that do what a script says and write what they were
// asked into one journal; a phone that answers them; a transport that
// records what it is told. The session is the framework stand-in's.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/SyncConduitManager.hpp"

namespace engine_teste {

enum class Throw { None, Cancelled, Platform, Cpp };

struct RoadScript {
    // Device side.
    zo::Ref<zo::ZoError> openError;
    zo::Ref<zo::ZoError> dataClassesError;
    bool noDataClasses = false;          // no list and no error
    std::vector<std::string> wanted = {"Contacts"};
    zo::Ref<zo::ZoError> mingleError;
    zo::Ref<zo::ZoError> commitError;
    zo::Ref<zo::ZoError> endOfUpdateError;
    // Data-class managers.
    zo::Ref<zo::ZoError> negotiationError;
    zo::Ref<zo::ZoError> pushError;
    zo::Ref<zo::ZoError> pullError;
    bool endOfSyncRaises = false;
    int dirtyRounds = 0;  // negotiation rounds that end dirty
    // Thrown at a step ("open", "nego", "push", "pull", "commit"...).
    std::string throwAt;
    Throw throwKind = Throw::None;
    // Records the device holds (phone identifier -> first name) and what it
    // received from the framework.
    std::map<std::string, std::string> device;
    std::set<std::string> changedOnDevice;  // pushed in a fast sync
    std::map<std::string, std::string> received;
    // Called at a step, on the sync thread.
    std::function<void(const std::string& step)> atStep;
    std::vector<std::string> journal;
    bool slow = false;
};

class ScriptedTransport : public engine::SyncTransport, public async::AYNotificationDelegate {
public:
    ScriptedTransport() { setNotificationDelegate(this); }
    ~ScriptedTransport() override { setNotificationDelegate(nullptr); }
    void operation(async::QLOAYOperation*, zo::ZoNotification* n) override;
    std::vector<zo::Ref<zo::ZoDictionary>> notifications;

    // The scripted device manager makes no device call.
    void setDelegate(engine::SyncTransportDelegate*) override {}
    engine::SyncTransportDelegate* delegate() const override { return nullptr; }
    void openConnectionWithError(zo::Ref<zo::ZoError>*) override {}
    zo::Ref<zo::ZoArray> deviceDataClassesToSyncWithError(zo::Ref<zo::ZoError>*) override { return nullptr; }
    bool deviceWillSlowSyncForDeviceDataClass(const zo::ZoString*, zo::Ref<zo::ZoError>*) override { return false; }
    void forceDeviceToSlowSyncForDeviceDataClass(const zo::ZoString*, zo::Ref<zo::ZoError>*) override {}
    bool resetDeviceForDeviceDataClass(const zo::ZoString*, zo::Ref<zo::ZoError>*) override { return false; }
    bool deviceHasBeenResetForDeviceDataClass(const zo::ZoString*) override { return false; }
    void disableDeviceDataClass(const zo::ZoString*) override {}
    zo::Ref<zo::ZoDictionary> allRecordsForDeviceDataClass(const zo::ZoString*, zo::Ref<zo::ZoError>*) override {
        return nullptr;
    }
    zo::Ref<zo::ZoDictionary> addedForDeviceDataClass(const zo::ZoString*, zo::Ref<zo::ZoError>*) override {
        return nullptr;
    }
    zo::Ref<zo::ZoDictionary> modifiedForDeviceDataClass(const zo::ZoString*, zo::Ref<zo::ZoError>*) override {
        return nullptr;
    }
    zo::Ref<zo::ZoArray> deletedForDeviceDataClass(const zo::ZoString*, zo::Ref<zo::ZoError>*) override {
        return nullptr;
    }
    void sendAdditions(zo::ZoDictionary*, zo::ZoDictionary*, zo::ZoArray*, const zo::ZoString*,
                       zo::Ref<zo::ZoError>*) override {}
    void endOfUpdateWithError(zo::Ref<zo::ZoError>*) override {}
    void closeConnectionWithError(zo::Ref<zo::ZoError>*) override {}
};

class ScriptedConduitManager : public engine::SyncConduitManager {
public:
    ScriptedConduitManager() = default;
    RoadScript* script = nullptr;

protected:
    zo::Ref<engine::QLOSyncDeviceManager> deviceManagerWithTransport(engine::SyncTransport* transport,
                                                                      zo::ZoDictionary* parsers) override;
    zo::Ref<engine::QLOSyncNegociator> negociatorWithHarloSession(tressel::HarloSession* session) override;
};

class ScriptedPhone : public engine::TQPhone {
public:
    ScriptedPhone() = default;
    static zo::Ref<ScriptedPhone> phoneWithDataClasses(const std::vector<std::string>& dataClasses, RoadScript* script);
    zo::Ref<engine::DataClassManager> managerForDeviceDataClass(const zo::ZoString* deviceDataClass) override;
    zo::Ref<formats::CommonParser> parserForDeviceDataClass(const zo::ZoString*) override { return nullptr; }
    using engine::TQPhone::setPathForSyncPersistence;
    RoadScript* script = nullptr;
    bool managersFail = false;

private:
    zo::Ref<zo::ZoMutableDictionary> managers_ = zo::ZoMutableDictionary::dictionary();
};

// A conduit manager over the scripted collaborators for the client, with
// its transport set and the session handed over.
zo::Ref<ScriptedConduitManager> scriptedManager(RoadScript* script, tressel::HarloClient* client,
                                                tressel::HarloSession* session, ScriptedTransport* transport,
                                                const std::vector<std::string>& entities,
                                                zo::ZoMutableDictionary* settings = nullptr);

zo::Ref<zo::ZoError> otherError(zo::ZoInteger code);

}  // namespace engine_teste
