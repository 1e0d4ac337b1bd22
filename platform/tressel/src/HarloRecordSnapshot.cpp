/*
 * Answers lookups on a set of records held in memory, by identifier, by attribute values or by
 * following a relationship. The records are taken once in snapshotWithRecords and the lookups only
 * read them. The schema serves to check that a relationship exists on the record's entity before
 * its value is used.
 */
#include "tressel/HarloRecordSnapshot.hpp"

#include "tressel/HarloSchemaNames.hpp"

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HarloRecordSnapshot, ZoObject)

Ref<HarloRecordSnapshot> HarloRecordSnapshot::snapshotWithRecords(const ZoDictionary* recordsByIdentifier,
                                                                   HarloSchema* schema) {
    auto s = make<HarloRecordSnapshot>();
    // Relationship lookups need a schema, so the standard one steps in when none is given.
    s->schema_ = schema ? schema : HarloSchema::standardSchema();
    if (recordsByIdentifier) s->records_ = ZoDictionary::dictionaryWithDictionary(recordsByIdentifier);
    return s;
}

Ref<ZoDictionary> HarloRecordSnapshot::recordsWithIdentifiers(const ZoArray* identifiers) const {
    auto found = ZoMutableDictionary::dictionary();
    if (!identifiers) return found;
    for (const auto& identifier : *identifiers) {
        // Identifiers without a record are left out, so the result can be smaller than the
        // request.
        if (ZoObject* record = records_->objectForKey(identifier.get())) found->setObject(record, identifier.get());
    }
    return found;
}

// A record matches when it has each wanted attribute with an equal value, so one missing key rules
// it out. Null or empty attributes match each record that is a dictionary.
Ref<ZoDictionary> HarloRecordSnapshot::recordsWithMatchingAttributes(const ZoDictionary* attributes) const {
    auto found = ZoMutableDictionary::dictionary();
    auto wanted = attributes ? attributes->entries() : std::vector<detail::OrderedTable::Entry>{};
    records_->forEach([&](ZoObject* identifier, ZoObject* value) {
        auto* record = cast<ZoDictionary>(value);
        if (!record) return;
        for (const auto& w : wanted) {
            ZoObject* v = record->objectForKey(w.key.get());
            // Leaves the callback for this record only; the remaining records are still looked at.
            if (!v || !v->isEqual(w.value.get())) return;
        }
        found->setObject(record, identifier);
    });
    return found;
}

// Null stands for an unknown record or entity, a relationship the schema lacks, or a value that is
// neither list nor string. A stored empty list gives an empty array instead.
Ref<ZoArray> HarloRecordSnapshot::targetIdentifiersForRelationshipName(const ZoString* relationshipName,
                                                                       const ZoString* sourceIdentifier) const {
    if (!relationshipName || !sourceIdentifier) return nullptr;
    auto* record = cast<ZoDictionary>(records_->objectForKey(sourceIdentifier));
    if (!record) return nullptr;
    auto* entity = schema_->entityNamed(cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())));
    if (!entity || !entity->relationshipNamed(relationshipName)) return nullptr;
    ZoObject* value = record->objectForKey(relationshipName);
    if (auto* list = cast<ZoArray>(value)) return ZoArray::arrayWithArray(list);
    // A to-one relationship may hold its one identifier as such.
    if (auto* one = cast<ZoString>(value)) return ZoArray::arrayWithObject(one);
    return nullptr;
}

Ref<ZoString> HarloRecordSnapshot::description() const {
    return ZoString::stringWithFormat("<HarloRecordSnapshot %p: %llu records>", static_cast<const void*>(this),
                                      static_cast<unsigned long long>(records_->count()));
}

}  // namespace tressel
