#pragma once
// The framework's process-wide manager: schema look-ups and the truth.

#include "tressel/HarloRecordSnapshot.hpp"
#include "tressel/HarloSchema.hpp"
#include "tressel/HarloTruth.hpp"

#include <mutex>

namespace tressel {

class HarloManager : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloManager)
public:
    HarloManager() = default;
    static HarloManager* sharedManager();

    HarloSchema* schema() const { return schema_; }
    zo::Ref<HarloTruth> truth() const;
    // Tests and the lasting store replace the truth.
    void setTruth(HarloTruth* truth);

    // Name lists in schema order; none for a name the schema does not know.
    zo::Ref<zo::ZoArray> allDataClassNames() const { return schema_->dataClassNames(); }
    zo::Ref<zo::ZoArray> entityNamesInDataClassName(const zo::ZoString* dataClassName) const;
    zo::Ref<zo::ZoArray> attributeNamesOnEntityName(const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoArray> relationshipNamesOnEntityName(const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoString> dataClassNameForEntityName(const zo::ZoString* entityName) const;
    // Raises ZoInvalidArgumentException for an unknown data class.
    zo::Ref<zo::ZoString> displayNameForDataClassName(const zo::ZoString* dataClassName) const;

    // The truth's records of those entities, in truth identifiers.
    zo::Ref<HarloRecordSnapshot> snapshotOfRecordsInTruthWithEntityNames(const zo::ZoArray* entityNames) const;

private:
    zo::Ref<HarloSchema> schema_;
    zo::Ref<HarloTruth> truth_;
    mutable std::mutex lock_;
};

}  // namespace tressel
