#pragma once
// Conflicts: a record whose clients disagree about some of its properties.
// Each property conflict names the clients that disagree and the properties,
// with each client's values; the user picks a winning client.
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace tressel {

// One client's value of a property: a value, a deleted value, or (type 2) a
// list of member values.
class HZDPropertyValue : public zo::ZoObject {
    ZO_DECLARE_CLASS(HZDPropertyValue)
public:
    HZDPropertyValue() = default;
    static zo::Ref<HZDPropertyValue> valueWithValue(zo::ZoObject* value);
    static zo::Ref<HZDPropertyValue> deletedValue();
    // Members are HZDPropertyValues.
    static zo::Ref<HZDPropertyValue> listWithMembers(const zo::ZoArray* members);
    static constexpr int kPlainType = 1;
    static constexpr int kListType = 2;

    zo::ZoObject* value() const { return value_; }
    bool isDeleted() const { return deleted_; }
    int propertyType() const { return type_; }
    zo::ZoArray* members() const { return members_; }
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoObject> value_;
    zo::Ref<zo::ZoArray> members_;
    bool deleted_ = false;
    int type_ = kPlainType;
};

class HZDPropertyConflict : public zo::ZoObject {
    ZO_DECLARE_CLASS(HZDPropertyConflict)
public:
    HZDPropertyConflict() = default;
    // values: client identifier -> property name -> HZDPropertyValue.
    static zo::Ref<HZDPropertyConflict> conflictWithClientIdentifiers(const zo::ZoArray* clientIdentifiers,
                                                                    const zo::ZoArray* propertyNames,
                                                                    const zo::ZoDictionary* values);
    zo::ZoArray* clientIdentifiers() const { return clients_; }
    zo::ZoArray* propertyNames() const { return properties_; }
    zo::ZoDictionary* values() const { return values_; }
    HZDPropertyValue* valueForClientIdentifier(const zo::ZoString* client, const zo::ZoString* property) const;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoArray> clients_;
    zo::Ref<zo::ZoArray> properties_;
    zo::Ref<zo::ZoDictionary> values_;
};

class HZDConflict : public zo::ZoObject {
    ZO_DECLARE_CLASS(HZDConflict)
public:
    HZDConflict() = default;
    static zo::Ref<HZDConflict> conflictWithIdentifier(const zo::ZoString* identifier, const zo::ZoString* recordIdentifier,
                                                       const zo::ZoString* entityName, const zo::ZoArray* propertyConflicts);
    zo::ZoString* identifier() const { return identifier_; }
    zo::ZoString* recordIdentifier() const { return recordIdentifier_; }
    zo::ZoString* entityName() const { return entityName_; }
    zo::ZoArray* propertyConflicts() const { return propertyConflicts_; }
    // Every client any property conflict names, first seen first.
    zo::Ref<zo::ZoArray> clientIdentifiers() const;
    zo::ZoString* winningClientIdentifier() const { return winner_; }
    void setWinningClientIdentifier(const zo::ZoString* client);
    // The winner as the store holds it (set by a commit of resolved ones).
    bool isCommittedResolved() const { return committed_; }
    void setCommittedResolved(bool committed) { committed_ = committed; }
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoString> identifier_;
    zo::Ref<zo::ZoString> recordIdentifier_;
    zo::Ref<zo::ZoString> entityName_;
    zo::Ref<zo::ZoArray> propertyConflicts_;
    zo::Ref<zo::ZoString> winner_;
    bool committed_ = false;
};

}  // namespace tressel

namespace tressel {

// The conflicts the framework keeps, in the truth file (so every process
// sees them). One per process, loaded on first use.
class HZDConflictManager : public zo::ZoObject {
    ZO_DECLARE_CLASS(HZDConflictManager)
public:
    HZDConflictManager() = default;

    // Reads the conflicts afresh; answers {"count": n}.
    zo::Ref<zo::ZoDictionary> reloadAndReturnConflictsInfo();
    // Resolved ones included, in the order they were recorded.
    zo::Ref<zo::ZoArray> conflicts();
    // Removed at the next commit.
    void removeConflict(HZDConflict* conflict);
    void removeConflicts(const zo::ZoArray* conflicts);
    void commit();
    // Conflicts given a winner since they were read: the winner's values
    // go into the truth and the conflict is kept as resolved.
    void commitNewlyResolvedConflicts();

    // The server's side: records a conflict as mingling does. A record
    // with an unresolved conflict gets the new property conflicts added to
    // it. Answers the conflict's identifier.
    static zo::Ref<zo::ZoString> recordConflict(const zo::ZoString* recordIdentifier, const zo::ZoString* entityName,
                                                const zo::ZoArray* propertyConflicts);
    // The unresolved conflicts as stored now.
    static zo::Ref<zo::ZoArray> storedConflicts();

private:
    zo::Ref<zo::ZoArray> conflicts_;
    zo::Ref<zo::ZoMutableArray> removed_ = zo::ZoMutableArray::array();
};

}  // namespace tressel
