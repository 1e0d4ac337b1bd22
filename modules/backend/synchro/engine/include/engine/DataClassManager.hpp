#pragma once
// One device data class's manager, as the road calls it: its names and
// entities, negotiation, the device's changes, the framework's changes and
// the end of the sync. `endOfSync` may raise when its store cannot be
// committed.

#include <string_view>

#include "tressel/HarloRecordSnapshot.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoError.hpp"

namespace engine {

class QLOSyncDeviceManager;
class QLOSyncNegociator;
class SyncConduitManager;
class DataClassManager;

// Makes a manager of one registered class from its properties (none for a
// plain class name), the device data class and the conduit manager.
using DataClassManagerMaker = zo::Ref<DataClassManager> (*)(zo::ZoDictionary* properties,
                                                            const zo::ZoString* deviceDataClass,
                                                            SyncConduitManager* conduitManager);

class DataClassManager : public zo::ZoObject {
    ZO_DECLARE_CLASS(DataClassManager)
public:
    // The manager classes a phone description may name: only these can be
    // made from it. A second registration of a name replaces the first.
    static void registerManagerClass(std::string_view className, DataClassManagerMaker maker);
    // None for a name that was not registered.
    static DataClassManagerMaker managerMakerForClassName(const zo::ZoString* className);

    // Run by the phone description on each new manager.
    virtual void prepareAssemblers() = 0;
    virtual zo::Ref<zo::ZoString> standardDataClassName() const = 0;
    virtual zo::Ref<zo::ZoString> localizedDataClassName() const = 0;
    virtual zo::Ref<zo::ZoArray> entities() const = 0;
    virtual void setDeviceManager(QLOSyncDeviceManager* deviceManager) = 0;

    virtual void preNegociateSynchronizationModeWithNegociator(QLOSyncNegociator* negociator, bool forceReset,
                                                               bool forceSlow) = 0;
    virtual bool negociateSynchronizationModeWithNegociator(QLOSyncNegociator* negociator, bool forceReset,
                                                            bool forceSlow, zo::Ref<zo::ZoError>* error) = 0;
    virtual bool isSlowSyncing() const = 0;
    virtual void willStartSync() = 0;
    virtual void processChangesFromDeviceWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual void endOfChangesFromDevice() = 0;
    virtual void setSnapShotForPullPhase(tressel::HarloRecordSnapshot* snapshot) = 0;
    virtual void processChangesFromEngineWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual void endOfSync() = 0;
};

}  // namespace engine
