/*
 * Replays the changes that were skipped earlier before going on with new ones. The bag files each
 * skipped change under its entity and then its record identifier; the enumerator empties it entity
 * by entity, in the order of the names it was given, and afterwards asks the original enumerator.
 * Both work on the same bag, so a change skipped for an entity already replayed stays there for a
 * later enumerator that uses the bag. Replay only moves forward: once the names are used up, the
 * enumerator does not look in the bag again.
 */
#include "engine/QLOSyncChangeEnumerator.hpp"

#include "base/QLOAssert.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"

using namespace zo;
using namespace tressel;

namespace engine {

ZO_DEFINE_CLASS(QLOSyncSkippedChangesBag, ZoObject)
ZO_DEFINE_CLASS(QLOSyncChangeEnumerator, ZoObject)

Ref<QLOSyncSkippedChangesBag> QLOSyncSkippedChangesBag::init() { return make<QLOSyncSkippedChangesBag>(); }

// Deletions and changes without a record are refused with an exception, because the entity name
// that files the change is read from the record.
void QLOSyncSkippedChangesBag::addSkippedChange(HarloChange* change) {
    if (!change || change->type() == HarloChangeTypeDelete || !change->record())
        ZoException::raise(ZoInvalidArgumentException, "change type not supported for skipping: %@", change);
    auto* entity = cast<ZoString>(change->record()->objectForKey(HarloRecordEntityNameKey.get()));
    QLO_ASSERT_MSG(entity, "condition \"%s\" failed", "entityName");
    QLO_ASSERT_MSG(change->recordIdentifier(), "condition \"%s\" failed", "[change recordIdentifier]");
    if (!entity || !change->recordIdentifier()) return;
    auto* records = cast<ZoMutableDictionary>(_entitiesToRecords->objectForKey(entity));
    if (!records) {
        auto made = ZoMutableDictionary::dictionary();
        _entitiesToRecords->setObject(made, entity);
        records = made;
    }
    // The latest change of a record replaces the earlier one, in its place.
    records->setObject(change, change->recordIdentifier());
}

Ref<ZoArray> QLOSyncSkippedChangesBag::enumeratorForEntity(const ZoString* entityName) {
    auto* records = entityName ? cast<ZoDictionary>(_entitiesToRecords->objectForKey(entityName)) : nullptr;
    if (!records) return nullptr;
    Ref<ZoArray> changes = records->allValues();
    // The entity leaves the bag as its changes are handed over, so each is replayed once; a change
    // of it skipped afterwards starts a new dictionary.
    _entitiesToRecords->removeObjectForKey(entityName);
    return changes;
}

Ref<QLOSyncChangeEnumerator> QLOSyncChangeEnumerator::initWithOriginalEnumerator(HarloChangeEnumerator* original,
                                                                                 const ZoArray* entityNames,
                                                                                 QLOSyncSkippedChangesBag* bag) {
    auto e = make<QLOSyncChangeEnumerator>();
    e->_originalEnumarator = original;
    e->_entityEnumerator = entityNames ? static_ref_cast<ZoArray>(entityNames->copy()) : ZoArray::array();
    e->_skippedChanges = bag;
    return e;
}

Ref<HarloChange> QLOSyncChangeEnumerator::nextObject() {
    while (_processingPreviousSkipped) {
        if (_currentEnumerator && _currentIndex < _currentEnumerator->count())
            return Ref<HarloChange>(cast<HarloChange>(_currentEnumerator->objectAtIndex(_currentIndex++)));
        _currentEnumerator = nullptr;
        _currentIndex = 0;
        while (!_currentEnumerator && _entityIndex < _entityEnumerator->count()) {
            auto* entity = cast<ZoString>(_entityEnumerator->objectAtIndex(_entityIndex++));
            Ref<ZoArray> replay = _skippedChanges ? _skippedChanges->enumeratorForEntity(entity) : nullptr;
            // Names with nothing skipped are passed over here, so the outer loop ends the replay
            // only after the last name.
            if (replay && replay->count() != 0) _currentEnumerator = replay;
        }
        if (!_currentEnumerator) _processingPreviousSkipped = false;
    }
    return _originalEnumarator ? _originalEnumarator->nextObject() : nullptr;
}

void QLOSyncChangeEnumerator::skipChange(HarloChange* change) {
    if (_skippedChanges) _skippedChanges->addSkippedChange(change);
}

}  // namespace engine
