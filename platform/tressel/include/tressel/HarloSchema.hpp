#pragma once
// The schema model: data classes, their entities, each entity's attributes
// (with the framework's default values) and relationships (with their
// targets). Built once from the table in HarloSchema.cpp; read-only after.

#include <string>
#include <unordered_map>
#include <vector>

#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel {

struct HarloAttributeDescription {
    zo::Ref<zo::ZoString> name;
    zo::Ref<zo::ZoObject> defaultValue;  // none when the framework keeps no default
};

struct HarloRelationshipDescription {
    zo::Ref<zo::ZoString> name;
    // The entities whose records it may lead to; the first is the usual one.
    std::vector<zo::Ref<zo::ZoString>> targetEntityNames;
    bool toMany = true;
};

class HarloEntityDescription : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloEntityDescription)
public:
    HarloEntityDescription() = default;

    zo::ZoString* name() const { return name_; }
    zo::ZoString* dataClassName() const { return dataClassName_; }
    const std::vector<HarloAttributeDescription>& attributes() const { return attributes_; }
    const std::vector<HarloRelationshipDescription>& relationships() const { return relationships_; }
    // New lists, in schema order.
    zo::Ref<zo::ZoArray> attributeNames() const;
    zo::Ref<zo::ZoArray> relationshipNames() const;
    const HarloAttributeDescription* attributeNamed(const zo::ZoString* name) const;
    const HarloRelationshipDescription* relationshipNamed(const zo::ZoString* name) const;
    // Attributes and relationships together, in schema order.
    zo::Ref<zo::ZoArray> propertyNames() const;

    // The attributes whose values tell that a record a client pushes is one
    // the truth already holds (slow-sync matching); empty for an entity
    // whose records are never matched.
    const std::vector<zo::Ref<zo::ZoString>>& identityKeys() const { return identityKeys_; }

    zo::Ref<zo::ZoString> description() const override;

private:
    friend class HarloSchema;
    zo::Ref<zo::ZoString> name_;
    zo::Ref<zo::ZoString> dataClassName_;
    std::vector<HarloAttributeDescription> attributes_;
    std::vector<HarloRelationshipDescription> relationships_;
    std::vector<zo::Ref<zo::ZoString>> identityKeys_;
};

// A sub-record's to-one owner relationship and the owner's list mirroring
// it: a phone number's "contact" and its contact's "phone numbers". The
// framework keeps both sides equal; a sub-record goes with its owner.
struct HarloOwnerPair {
    zo::Ref<zo::ZoString> subEntityName;
    zo::Ref<zo::ZoString> ownerRelationship;  // on the sub-record, to-one
    zo::Ref<zo::ZoString> masterEntityName;
    zo::Ref<zo::ZoString> listRelationship;  // on the owner
};

class HarloSchema : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloSchema)
public:
    HarloSchema() = default;

    // The schema of the five data classes, made on first use.
    static HarloSchema* standardSchema();

    // In schema order.
    zo::Ref<zo::ZoArray> dataClassNames() const;
    // None for an unknown data class.
    zo::Ref<zo::ZoArray> entityNamesInDataClassName(const zo::ZoString* dataClassName) const;
    // None for an unknown entity (or none given).
    HarloEntityDescription* entityNamed(const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoString> dataClassNameForEntityName(const zo::ZoString* entityName) const;
    // The framework's default of an attribute of an entity, or none.
    zo::Ref<zo::ZoObject> defaultValueForAttribute(const zo::ZoString* attributeName,
                                                   const zo::ZoString* entityName) const;
    // The text shown for a data class; none for an unknown one.
    zo::Ref<zo::ZoString> displayNameForDataClassName(const zo::ZoString* dataClassName) const;

    const std::vector<HarloOwnerPair>& ownerPairs() const { return ownerPairs_; }
    // The pairs in which the entity is the sub-record, or the owner.
    std::vector<const HarloOwnerPair*> ownerPairsOfSubEntity(const zo::ZoString* entityName) const;
    std::vector<const HarloOwnerPair*> ownerPairsOfMasterEntity(const zo::ZoString* entityName) const;
    // The pair of a sub-entity's owner relationship whose master is that
    // entity; null when there is none.
    const HarloOwnerPair* ownerPair(const zo::ZoString* subEntityName, const zo::ZoString* masterEntityName) const;

private:
    struct DataClass {
        zo::Ref<zo::ZoString> name;
        zo::Ref<zo::ZoString> displayName;
        std::vector<zo::Ref<HarloEntityDescription>> entities;
    };
    const DataClass* dataClassNamed(const zo::ZoString* name) const;
    void build();

    std::vector<DataClass> dataClasses_;
    std::unordered_map<std::u16string, zo::Ref<HarloEntityDescription>> entities_;
    std::vector<HarloOwnerPair> ownerPairs_;
};

}  // namespace tressel
