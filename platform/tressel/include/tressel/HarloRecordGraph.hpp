#pragma once
// Record views and record graph nodes, for showing records. A view answers
// records by identifier (fetched in batches and kept); a node is one record
// of a view with what a display needs: a change type, the keys to show and
// those changed, and child nodes by relationship and change type, so one
// tree can carry a top-level record and the sub-records that changed.
#include <map>
#include <set>
#include <vector>

#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel {

class HarloRecordGraphNode;
class HZDConflict;

// A node's change type: the session's (add 1, modify 2, delete 3), or none.
inline constexpr int HarloChangeTypeNone = 0;

class HarloRecordView : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloRecordView)
public:
    HarloRecordView() = default;
    // A view of fixed records (identifier -> record).
    static zo::Ref<HarloRecordView> viewWithRecords(const zo::ZoDictionary* records);

    // The client whose view this is; none for the truth's.
    zo::ZoString* clientIdentifier() const { return clientIdentifier_; }
    // Identifier -> record for those it has, in the order asked. Records
    // not yet kept are fetched together.
    zo::Ref<zo::ZoDictionary> recordsWithIdentifiers(const zo::ZoArray* identifiers);
    zo::Ref<zo::ZoDictionary> recordWithIdentifier(const zo::ZoString* identifier);
    // A new node for each record it has (change type modified: the record
    // exists), by identifier.
    zo::Ref<zo::ZoDictionary> recordGraphNodesForRecordIdentifiers(const zo::ZoArray* identifiers);
    zo::Ref<HarloRecordGraphNode> recordGraphNodeForRecordIdentifier(const zo::ZoString* identifier);
    // How many fetches went to the source (tests of the batching).
    std::size_t fetchCount() const { return fetches_; }

protected:
    // The records of the source for identifiers not kept yet.
    virtual zo::Ref<zo::ZoDictionary> fetchRecords(const zo::ZoArray* identifiers);
    zo::Ref<zo::ZoString> clientIdentifier_;
    zo::Ref<zo::ZoDictionary> fixed_;

private:
    zo::Ref<zo::ZoMutableDictionary> kept_ = zo::ZoMutableDictionary::dictionary();
    std::set<std::u16string> missing_;
    std::size_t fetches_ = 0;
};

class HarloRecordGraphNode : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloRecordGraphNode)
public:
    HarloRecordGraphNode() = default;
    ~HarloRecordGraphNode() override;
    static zo::Ref<HarloRecordGraphNode> nodeWithRecord(const zo::ZoDictionary* record, const zo::ZoString* identifier,
                                                        HarloRecordView* view);

    zo::ZoString* recordIdentifier() const { return identifier_; }
    zo::ZoDictionary* record() const { return record_; }
    zo::Ref<zo::ZoString> entityName() const;
    HarloRecordView* recordView() const { return view_; }

    int changeType() const { return changeType_; }
    void setChangeType(int type) { changeType_ = type; }
    // Names, in the order given.
    zo::Ref<zo::ZoArray> displayKeys() const { return displayKeys_; }
    void setDisplayKeys(const zo::ZoArray* keys);
    zo::Ref<zo::ZoArray> changedKeys() const { return changedKeys_; }
    void setChangedKeys(const zo::ZoArray* keys);

    // The node this one is a child of (not retained; cleared when it goes),
    // and the root of the tree (itself for a root).
    HarloRecordGraphNode* parentNode() const { return parent_; }
    HarloRecordGraphNode* topLevelParentNode() const;

    // From the schema.
    zo::Ref<zo::ZoArray> identityKeys() const;
    zo::Ref<zo::ZoArray> relationshipNames() const;
    // The relationships among the changed keys.
    zo::Ref<zo::ZoArray> changedRelationshipNames() const;
    // The properties less those never shown (the framework's own keys).
    zo::Ref<zo::ZoArray> propertiesByExcludingExcludedPropertiesFromProperties(const zo::ZoArray* properties) const;
    // Properties shown together with this one; none in these schemas.
    zo::Ref<zo::ZoArray> dependentPropertyNamesForPropertyName(const zo::ZoString* propertyName) const;

    // Relationship -> child nodes of that change type, in merge order.
    zo::Ref<zo::ZoDictionary> childNodesByRelationshipForChangeType(int type) const;
    zo::Ref<zo::ZoArray> childNodesForRelationship(const zo::ZoString* relationship, int type) const;
    bool hasChildNodes() const;
    // This node and every node below it, by record identifier.
    zo::Ref<zo::ZoDictionary> childNodesByRecordIdentifier() const;

    // Puts a node (and its tree) under this one at a relationship, with a
    // change type; a child of the same record already there takes its
    // changes instead. The relationship joins the display and changed
    // keys. False for a child that belongs to another node, or this one.
    bool mergeChildrenTree(HarloRecordGraphNode* child, const zo::ZoString* relationship, int childChangeType);
    // Takes in another node of the same record: its keys, its children and
    // its conflict. False (nothing changed) for another record, or for two
    // different conflicts.
    bool mergeChangesFromNode(HarloRecordGraphNode* other);

    // The attributes whose values differ from the other node's record (all
    // of this record's when there is none); the other node's own in
    // otherKeys.
    zo::Ref<zo::ZoArray> interestingAttributeKeysComparedWithNode(HarloRecordGraphNode* other,
                                                                   zo::Ref<zo::ZoArray>* otherKeys) const;
    // The sub-records among ids, by the relationship of this record that
    // leads to them (entityNames: sub-record identifier -> entity name), in
    // the order this record lists them; those it does not list follow, in
    // the default order when one is given, else sorted.
    zo::Ref<zo::ZoDictionary> orderedSubentityIdsFromIds(const zo::ZoSet* ids, const zo::ZoDictionary* entityNames) const;
    zo::Ref<zo::ZoDictionary> orderedSubentityIdsFromIds(const zo::ZoSet* ids, const zo::ZoDictionary* entityNames,
                                                         const zo::ZoDictionary* defaultOrder, bool isAdd) const;

    // The conflict this node shows, if any.
    HZDConflict* hzdConflict() const { return conflict_.get(); }
    void setHZDConflict(HZDConflict* conflict);
    // Sets the winner of every conflict in the tree below (and at) this node.
    void setWinningClientId(const zo::ZoString* clientIdentifier);

    zo::Ref<zo::ZoString> description() const override;
    zo::Ref<zo::ZoString> descriptionForEntireTree() const;

private:
    void describe(zo::ZoMutableString* out, int depth) const;
    void collect(zo::ZoMutableDictionary* out) const;
    zo::Ref<zo::ZoString> identifier_;
    zo::Ref<zo::ZoDictionary> record_;
    zo::Ref<HarloRecordView> view_;
    int changeType_ = HarloChangeTypeModify;
    zo::Ref<zo::ZoArray> displayKeys_ = zo::ZoArray::array();
    zo::Ref<zo::ZoArray> changedKeys_ = zo::ZoArray::array();
    HarloRecordGraphNode* parent_ = nullptr;
    // change type -> relationship -> children
    std::map<int, zo::Ref<zo::ZoMutableDictionary>> children_;
    zo::Ref<HZDConflict> conflict_;
};

}  // namespace tressel
