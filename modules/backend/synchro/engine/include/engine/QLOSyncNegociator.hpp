#pragma once
// Agrees with the sync session one sync mode per entity for the device
// data classes of one sync, and tells when a data class agreed to a mode
// that a later one raised for a shared entity, so that the pass is run
// again. Passes are opened by beginNegociation and closed by
// endNegociationAndDirty. Runs on the host's sync thread.

#include "tressel/HarloSession.hpp"
#include "zo/ZoArray.hpp"

namespace engine {

enum QLOSyncMode : zo::ZoInteger {
    SyncModeUndecided = 0,
    SyncModeFast = 1,
    SyncModeSlow = 2,
    SyncModeReset = 3,
    SyncModeReplaceAll = 4,
};

// The negotiation of one entity: its mode and the data classes that agreed.
class QLOSyncEntityNegociationData : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncEntityNegociationData)
public:
    QLOSyncEntityNegociationData() = default;
    static zo::Ref<QLOSyncEntityNegociationData> init();
    zo::ZoInteger syncMode() const { return _syncMode; }
    // Never 0, never below the current mode (broken invariants). A higher
    // mode overtakes the data classes that agreed to the lower one.
    void setSyncMode(zo::ZoInteger mode, const zo::ZoString* dataClass);
    void beginNegociation();
    bool isDirty() const { return _dataClassesToInvalidate->count() != 0; }
    zo::ZoSet* deviceDataClasses() const { return _deviceDataClasses; }
    zo::ZoSet* dataClassesToInvalidate() const { return _dataClassesToInvalidate; }
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::ZoInteger _syncMode = SyncModeUndecided;
    zo::Ref<zo::ZoMutableSet> _deviceDataClasses = zo::ZoMutableSet::set();
    zo::Ref<zo::ZoMutableSet> _dataClassesToInvalidate = zo::ZoMutableSet::set();
};

class QLOSyncNegociator : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncNegociator)
public:
    QLOSyncNegociator() = default;
    // The session is required.
    static zo::Ref<QLOSyncNegociator> initWithHarloSession(tressel::HarloSession* session);

    virtual void beginNegociation();
    // YES when a data class's agreement was overtaken in this pass.
    virtual bool endNegociationAndDirty();
    zo::ZoInteger syncModeForEntity(const zo::ZoString* entityName) const;
    void setSyncMode(zo::ZoInteger mode, const zo::ZoString* entityName, const zo::ZoString* dataClass);

    // The four steps a data class goes through (entity names, device data class).
    bool phoneShouldReplaceAllRecordsForEntities(const zo::ZoArray* entityNames, const zo::ZoString* dataClass);
    void phoneDidResetEntities(const zo::ZoArray* entityNames, const zo::ZoString* dataClass);
    bool phoneShouldPushAllRecordsForEntities(const zo::ZoArray* entityNames, const zo::ZoString* dataClass);
    void phoneWantsToPushAllRecordsForEntities(const zo::ZoArray* entityNames, const zo::ZoString* dataClass);

    tressel::HarloSession* session() const { return _session; }

private:
    QLOSyncEntityNegociationData* recordForEntity(const zo::ZoString* entityName);

    zo::Ref<tressel::HarloSession> _session;
    zo::Ref<zo::ZoMutableDictionary> _entitiesToNegociator = zo::ZoMutableDictionary::dictionary();
};

}  // namespace engine
