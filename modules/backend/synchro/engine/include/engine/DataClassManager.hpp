#pragma once
// One device data class's manager, as the road calls it: its names and
// entities, negotiation, the device's changes, the framework's changes and
// the end of the sync. `endOfSync` may raise when its store cannot be
// committed.

#include "tressel/HarloRecordSnapshot.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoError.hpp"

namespace engine {

class QLOSyncDeviceManager;
class QLOSyncNegociator;

class DataClassManager : public zo::ZoObject {
    ZO_DECLARE_CLASS(DataClassManager)
public:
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
