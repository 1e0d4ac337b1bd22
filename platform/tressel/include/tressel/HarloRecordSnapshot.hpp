#pragma once
// A read-only view of records taken from the truth at one moment: later
// changes of the truth do not reach it. Records are dictionaries keyed by
// attribute and relationship names plus HarloRecordEntityNameKey; a
// relationship holds the list of its target records' identifiers.

#include "tressel/HarloSchema.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel {

class HarloRecordSnapshot : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloRecordSnapshot)
public:
    HarloRecordSnapshot() = default;
    // Identifier -> record, kept in the given order; relationships are those
    // of the schema (the standard one when none is given).
    static zo::Ref<HarloRecordSnapshot> snapshotWithRecords(const zo::ZoDictionary* recordsByIdentifier,
                                                            HarloSchema* schema = nullptr);

    // Identifier -> record for the identifiers the snapshot knows, in the
    // order asked; unknown identifiers are left out.
    zo::Ref<zo::ZoDictionary> recordsWithIdentifiers(const zo::ZoArray* identifiers) const;
    // Identifier -> record for every record whose values equal all the
    // given ones (a missing key never matches), in snapshot order.
    zo::Ref<zo::ZoDictionary> recordsWithMatchingAttributes(const zo::ZoDictionary* attributes) const;
    // The identifiers that the source record's relationship holds, in its
    // order and with its duplicates; none when the record or the
    // relationship is missing, or the name is no relationship of the
    // record's entity.
    zo::Ref<zo::ZoArray> targetIdentifiersForRelationshipName(const zo::ZoString* relationshipName,
                                                              const zo::ZoString* sourceIdentifier) const;

    zo::ZoUInteger count() const { return records_->count(); }
    zo::Ref<zo::ZoArray> recordIdentifiers() const { return records_->allKeys(); }

    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoDictionary> records_ = zo::ZoDictionary::dictionary();
    zo::Ref<HarloSchema> schema_;
};

}  // namespace tressel
