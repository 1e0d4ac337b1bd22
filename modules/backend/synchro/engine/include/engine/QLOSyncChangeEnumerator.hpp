#pragma once
// Postponed changes. During a pull some framework changes cannot be sent
// when they come (a sub-record's addition, a sub-record whose master
// belongs to another data class); they wait in the conduit manager's bag,
// and every change enumerator it hands out later for the same entities
// replays them once, before the session's own changes.

#include "tressel/HarloSession.hpp"
#include "zo/ZoArray.hpp"

namespace engine {

class QLOSyncSkippedChangesBag : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncSkippedChangesBag)
public:
    QLOSyncSkippedChangesBag() = default;
    static zo::Ref<QLOSyncSkippedChangesBag> init();
    // Additions and modifications only (ZoInvalidArgumentException
    // otherwise); the latest change of a record replaces an earlier one.
    void addSkippedChange(tressel::HarloChange* change);
    // The entity's postponed changes, handed out once; none when it has none.
    zo::Ref<zo::ZoArray> enumeratorForEntity(const zo::ZoString* entityName);

private:
    zo::Ref<zo::ZoMutableDictionary> _entitiesToRecords = zo::ZoMutableDictionary::dictionary();
};


class QLOSyncChangeEnumerator : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncChangeEnumerator)
public:
    QLOSyncChangeEnumerator() = default;
    // The bag is not retained (its conduit manager keeps it).
    static zo::Ref<QLOSyncChangeEnumerator> initWithOriginalEnumerator(tressel::HarloChangeEnumerator* original,
                                                                       const zo::ZoArray* entityNames,
                                                                       QLOSyncSkippedChangesBag* skippedChanges);
    // Postponed changes first, then the session's.
    zo::Ref<tressel::HarloChange> nextObject();
    // Into the bag, for the next enumerator over the change's entity.
    void skipChange(tressel::HarloChange* change);

private:
    bool _processingPreviousSkipped = true;
    zo::Ref<zo::ZoArray> _currentEnumerator;
    zo::ZoUInteger _currentIndex = 0;
    zo::Ref<zo::ZoArray> _entityEnumerator;
    zo::ZoUInteger _entityIndex = 0;
    zo::Ref<tressel::HarloChangeEnumerator> _originalEnumarator;
    QLOSyncSkippedChangesBag* _skippedChanges = nullptr;
};

}  // namespace engine
