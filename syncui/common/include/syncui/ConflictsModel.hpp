/*
 * Declares the model that stands between the framework's conflict manager and the views that list
 * conflicts. A collection carries the root nodes of one top-level record and the winner chosen for
 * it. The shared model offers the collections as a plain list, sorted, by data class or by
 * matching sources, and holds a separate set of those to be committed. Choosing a winner and
 * adding to that set are separate calls, and saveAndReload takes no arguments, so whatever it is
 * to save must be in place before it runs.
 */
#pragma once
// The framework's conflicts as the user sees them: each conflict climbs
// from its record to the top-level record, one tree per client; conflicts
// that share a top-level record form one collection; collections group by
// data class and by the set of clients that disagree. The user's winners
// are committed back to the framework.
#include "syncui/ClientsModel.hpp"
#include "tressel/HZDConflicts.hpp"
#include "tressel/HarloRecordGraph.hpp"
#include "zo/ZoAttributedString.hpp"

namespace syncui {

// Create it through initWithConflictTree; the default constructor gives an object without a tree,
// since no field has an initial value.
class ConflictCollection : public zo::ZoObject {
    ZO_DECLARE_CLASS(ConflictCollection)
public:
    ConflictCollection() = default;
    // Client identifier -> root node.
    static zo::Ref<ConflictCollection> initWithConflictTree(const zo::ZoDictionary* rootNodesByClientId);

    // Lent from the field as a raw pointer, like the root nodes and the winner. A caller that
    // keeps one beyond the life of the collection needs a Ref of its own.
    zo::ZoString* uuid() const { return uuid_; }
    zo::ZoDictionary* rootNodesByClientId() const { return roots_; }
    zo::Ref<zo::ZoString> entityName() const;
    zo::Ref<zo::ZoString> entityDisplayName() const;
    zo::Ref<zo::ZoString> dataClassName() const;
    zo::Ref<DataClassObject> dataClass() const;
    zo::Ref<zo::ZoArray> identityKeys() const;
    // Not const, as with the source identifiers below, so neither can be called through a pointer
    // to a const collection.
    zo::Ref<zo::ZoDictionary> nodesByRecordIdentifier();
    tressel::HZDConflict* conflictForRecordIdentifier(const zo::ZoString* recordIdentifier);
    tressel::HZDPropertyConflict* propertyConflictForRecordIdentifier(const zo::ZoString* recordIdentifier,
                                                                     const zo::ZoString* propertyName);
    zo::Ref<zo::ZoArray> conflictingPropertyNamesForRecordIdentifier(const zo::ZoString* recordIdentifier);
    zo::Ref<zo::ZoString> treeDescription() const;
    zo::Ref<zo::ZoSet> sourceIdentifiers();
    zo::Ref<zo::ZoArray> sortedSourceIdentifiers();
    // Be ready for null: the field has no initial value.
    zo::ZoString* tentativeWinner() const { return winner_; }
    void setTentativeWinner(const zo::ZoString* clientIdentifier);
    void commitWinner();
    zo::ZoComparisonResult caseInsensitiveCompareEntityNames(const ConflictCollection* other) const;
    bool isSimilarTo(ConflictCollection* other);
    zo::Ref<zo::ZoAttributedString> formattedStringForClientId(const zo::ZoString* clientIdentifier);
    zo::Ref<zo::ZoString> description() const override;

    // The client order of lists: client type, the maker's first, identifier.
    static zo::Ref<zo::ZoArray> sortedClientIdentifiers(const zo::ZoArray* identifiers);

private:
    zo::Ref<zo::ZoDictionary> roots_;
    zo::Ref<zo::ZoString> uuid_;
    zo::Ref<zo::ZoString> winner_;
    // This and the two fields below follow from the tree, so code that replaces roots_ must renew
    // them as well.
    zo::Ref<zo::ZoDictionary> nodes_;
    zo::Ref<zo::ZoSet> sources_;
    zo::Ref<zo::ZoArray> sortedSources_;
};

// Use sharedInstance. The lists and the set to be committed belong to the instance, so a
// collection added to a second model would not be seen by the first.
class ConflictsModel : public zo::ZoObject {
    ZO_DECLARE_CLASS(ConflictsModel)
public:
    ConflictsModel() = default;
    static ConflictsModel* sharedInstance();

    tressel::HZDConflictManager* conflictManager();
    // Loaded on first use.
    zo::Ref<zo::ZoArray> conflicts();
    void reloadConflictsFromServer();
    zo::Ref<zo::ZoArray> dataClasses();
    // Without a name the answer is a dictionary covering the data classes; the overload with a
    // name gives the array for that one.
    zo::Ref<zo::ZoDictionary> conflictsForDataClass();
    zo::Ref<zo::ZoArray> conflictsForDataClass(const zo::ZoString* dataClassName);
    zo::Ref<zo::ZoArray> sortedConflicts();
    zo::Ref<zo::ZoArray> sortedConflictsForDataClass(const zo::ZoString* dataClassName);
    // ranges (when not null) gets one number per entry of the answer.
    zo::Ref<zo::ZoArray> sortedConflictsForDataClassSimilarConflictsRanges(const zo::ZoString* dataClassName,
                                                                          zo::Ref<zo::ZoArray>* ranges);
    zo::Ref<zo::ZoArray> similarConflictsWithSources(const zo::ZoSet* sources, const zo::ZoString* dataClassName);
    // Refers to the model's own mutable set through its immutable type. Copy it before walking it
    // if the loop adds or removes collections.
    zo::Ref<zo::ZoSet> conflictsToBeCommited() const { return toBeCommitted_; }
    void addConflictToBeCommitted(ConflictCollection* collection);
    void addConflictsToBeCommitted(const zo::ZoArray* collections);
    void removeConflictToBeCommitted(ConflictCollection* collection);
    zo::Ref<zo::ZoSet> toBeCommitedConflictsSources();
    void saveAndReload();
    // A raw pointer, not a Ref: the caller does not own the view.
    tressel::HarloRecordView* recordViewForClientId(const zo::ZoString* clientIdentifier);
    void updateConflictsWithChanges(zo::ZoObject*) {}

    // Static, as is the helper below: both work from their arguments and not from the fields of a
    // model.
    static zo::Ref<zo::ZoDictionary> nodeBranchesForConflict(tressel::HZDConflict* conflict);
    static zo::Ref<zo::ZoDictionary> faultInParentsForConflictNodes(zo::ZoDictionary* nodes, int recursionLevel,
                                                                   tressel::HZDConflict* conflict);

private:
    // Private, so outside callers renew the list through reloadConflictsFromServer and cannot put
    // in one of their own.
    void setConflicts(zo::ZoArray* conflicts);
    // Starts null, unlike the two containers at the end, so "not loaded yet" can be told from
    // "loaded, no conflicts". The next three fields are other arrangements of this list and go
    // stale when it is replaced.
    zo::Ref<zo::ZoArray> conflicts_;
    zo::Ref<zo::ZoArray> sorted_;
    zo::Ref<zo::ZoArray> dataClasses_;
    zo::Ref<zo::ZoDictionary> byDataClass_;
    zo::Ref<tressel::HZDConflictManager> manager_;
    // Starts empty and not null, so collections can be added or the set read before any conflict
    // is loaded.
    zo::Ref<zo::ZoMutableSet> toBeCommitted_ = zo::ZoMutableSet::set();
    zo::Ref<zo::ZoMutableDictionary> views_ = zo::ZoMutableDictionary::dictionary();
};

// Framework categories.
bool isResolved(const tressel::HZDConflict* conflict);
// A free function taking the framework's object first, because C++ cannot add members to a class
// from outside its definition.
zo::ZoUInteger countOfTopLevelConflicts(tressel::HZDConflictManager* manager);
zo::Ref<zo::ZoString> distinguishedParentForRecord(tressel::HarloManager* manager, const zo::ZoDictionary* record,
                                                  const zo::ZoString* identifier,
                                                  tressel::HarloRecordSnapshot* snapshot);
zo::Ref<zo::ZoObject> realValue(const tressel::HZDPropertyValue* value);

}  // namespace syncui
