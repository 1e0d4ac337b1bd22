/*
 * Settles, entity by entity, how thoroughly the phone and the Harlo session must synchronise. Each
 * entity has a record with its current mode and the phone data classes that agreed to it; a mode
 * can only rise, and a rise marks the classes that had agreed to the lower one. A pass is framed
 * by beginNegociation() and endNegociationAndDirty(), and a true result from the latter calls for
 * another pass. Within a pass the replace-all question has to come before the push-all question,
 * which treats an entity already in replace-all mode as a fatal misuse.
 */
#include "engine/QLOSyncNegociator.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"

using namespace zo;
using namespace tressel;

namespace engine {

ZO_DEFINE_CLASS(QLOSyncEntityNegociationData, ZoObject)
ZO_DEFINE_CLASS(QLOSyncNegociator, ZoObject)

Ref<QLOSyncEntityNegociationData> QLOSyncEntityNegociationData::init() { return make<QLOSyncEntityNegociationData>(); }

// Undecided and lower modes are turned away without touching the record. An equal mode just adds
// the class to those that agreed.
void QLOSyncEntityNegociationData::setSyncMode(ZoInteger mode, const ZoString* dataClass) {
    QLO_ASSERT_MSG(mode != SyncModeUndecided, "condition \"%s\" failed", "mode != SyncModeUndecided");
    if (mode == SyncModeUndecided) return;
    if (mode < _syncMode) {
        QLO_FATAL("this is not possible to downgrade the negociation mode (oldmode=%d, newmode%d)",
                  static_cast<int>(_syncMode), static_cast<int>(mode));
        return;
    }
    auto* dc = const_cast<ZoString*>(dataClass);
    if (mode > _syncMode) {
        // The class that causes the rise is taken out first so that it does not mark itself. If A
        // and B had agreed and B now asks for a higher mode, A goes to the classes to invalidate
        // and B is left as the only agreed one.
        _deviceDataClasses->removeObject(dc);
        _deviceDataClasses->forEach([&](ZoObject* agreed) { _dataClassesToInvalidate->addObject(agreed); });
        _deviceDataClasses->removeAllObjects();
        _syncMode = mode;
    }
    _deviceDataClasses->addObject(dc);
}

// Clears only the marks of the previous pass. Mode and agreed classes stay, so a repeated pass
// starts from the modes already reached.
void QLOSyncEntityNegociationData::beginNegociation() { _dataClassesToInvalidate->removeAllObjects(); }

Ref<ZoString> QLOSyncEntityNegociationData::description() const {
    return ZoString::stringWithFormat("[Entitystate:%d]", static_cast<int>(_syncMode));
}

Ref<QLOSyncNegociator> QLOSyncNegociator::initWithHarloSession(HarloSession* session) {
    QLO_ASSERT_MSG(session, "condition \"%s\" failed", "session");
    auto n = make<QLOSyncNegociator>();
    n->_session = session;
    return n;
}

void QLOSyncNegociator::beginNegociation() {
    for (const auto& entry : _entitiesToNegociator->entries())
        cast<QLOSyncEntityNegociationData>(entry.value.get())->beginNegociation();
}

bool QLOSyncNegociator::endNegociationAndDirty() {
    bool dirty = false;
    // Goes through all entities instead of stopping at the first dirty one, so that each is
    // logged.
    for (const auto& entry : _entitiesToNegociator->entries())
        if (cast<QLOSyncEntityNegociationData>(entry.value.get())->isDirty()) {
            QLO_LOG("the negotiation of %@ was overtaken: another pass", entry.key.get());
            dirty = true;
        }
    return dirty;
}

// Creates the record on first request, so setting a mode needs no earlier registration of the
// entity. syncModeForEntity() in contrast only looks, and reports an unknown or null name as
// undecided.
QLOSyncEntityNegociationData* QLOSyncNegociator::recordForEntity(const ZoString* entityName) {
    auto* record = cast<QLOSyncEntityNegociationData>(_entitiesToNegociator->objectForKey(entityName));
    if (!record) {
        auto made = QLOSyncEntityNegociationData::init();
        _entitiesToNegociator->setObject(made, const_cast<ZoString*>(entityName));
        record = made;
    }
    return record;
}

ZoInteger QLOSyncNegociator::syncModeForEntity(const ZoString* entityName) const {
    auto* record = entityName ? cast<QLOSyncEntityNegociationData>(_entitiesToNegociator->objectForKey(entityName))
                              : nullptr;
    return record ? record->syncMode() : SyncModeUndecided;
}

void QLOSyncNegociator::setSyncMode(ZoInteger mode, const ZoString* entityName, const ZoString* dataClass) {
    recordForEntity(entityName)->setSyncMode(mode, dataClass);
}

namespace {
template <class F>
void eachName(const ZoArray* names, F&& f) {
    if (names)
        for (const auto& n : *names)
            if (auto* e = cast<ZoString>(n.get())) f(e);
}
}  // namespace

// One entity that needs replacing pulls in the whole list. If only the first of two does, the
// second is put into reset mode by phoneDidResetEntities() and then raised to replace-all by the
// last loop, so both end up alike.
bool QLOSyncNegociator::phoneShouldReplaceAllRecordsForEntities(const ZoArray* entityNames, const ZoString* dc) {
    bool any = false;
    eachName(entityNames, [&](ZoString* e) {
        if (_session->shouldReplaceAllRecordsOnClientForEntityName(e) || syncModeForEntity(e) == SyncModeReplaceAll) {
            setSyncMode(SyncModeReplaceAll, e, dc);
            any = true;
        }
    });
    if (any) {
        phoneDidResetEntities(entityNames, dc);
        eachName(entityNames, [&](ZoString* e) { setSyncMode(SyncModeReplaceAll, e, dc); });
    }
    return any;
}

void QLOSyncNegociator::phoneDidResetEntities(const ZoArray* entityNames, const ZoString* dc) {
    eachName(entityNames, [&](ZoString* e) {
        // Entities already at replace-all keep it, since setting reset there would be a downgrade.
        if (syncModeForEntity(e) < SyncModeReplaceAll) setSyncMode(SyncModeReset, e, dc);
    });
    // The session is told about the full list, including the entities whose mode was left alone.
    if (entityNames && entityNames->count() != 0) _session->clientDidResetEntityNames(entityNames);
}

// Returns true when the phone has to send everything, be it for a reset or a slow sync. A reset on
// any entity wins over a slow sync and is extended to the whole list.
bool QLOSyncNegociator::phoneShouldPushAllRecordsForEntities(const ZoArray* entityNames, const ZoString* dc) {
    bool resetSeen = false, asked = false;
    eachName(entityNames, [&](ZoString* e) {
        const ZoInteger mode = syncModeForEntity(e);
        if (mode == SyncModeReplaceAll) {
            QLO_FATAL("You negociate on reset before negociating on slow sync");
            return;
        }
        if (mode == SyncModeReset) {
            resetSeen = true;
            return;
        }
        if (_session->shouldPushAllRecordsForEntityName(e)) {
            setSyncMode(SyncModeSlow, e, dc);
            asked = true;
        } else {
            setSyncMode(SyncModeFast, e, dc);
        }
    });
    if (resetSeen)
        phoneDidResetEntities(entityNames, dc);
    else if (asked)
        phoneWantsToPushAllRecordsForEntities(entityNames, dc);
    return resetSeen || asked;
}

void QLOSyncNegociator::phoneWantsToPushAllRecordsForEntities(const ZoArray* entityNames, const ZoString* dc) {
    auto collected = ZoMutableArray::array();
    eachName(entityNames, [&](ZoString* e) {
        const ZoInteger mode = syncModeForEntity(e);
        if (mode == SyncModeReplaceAll) {
            QLO_FATAL("you should not negociate on that when you should reset");
            return;
        }
        // An entity that is already slow needs no second report to the session.
        if (mode == SyncModeSlow) return;
        collected->addObject(e);
        if (mode < SyncModeSlow) setSyncMode(SyncModeSlow, e, dc);
    });
    if (collected->count() != 0) _session->clientWantsToPushAllRecordsForEntityNames(collected);
}

}  // namespace engine
