/*
 * Reads records through a caching view and wraps them in nodes that form a tree of changes. The
 * view fetches identifiers it has neither kept nor found missing, then builds nodes from the
 * result. mergeChildrenTree hangs a node under a relationship and change type, or calls
 * mergeChangesFromNode when a node of the same record is already there; that moves the other
 * node's children over through mergeChildrenTree again. Parents hold references to their children,
 * which point back with a plain pointer, so parent_ must be cleared when a child is detached or
 * its parent dies.
 */
#include "tressel/HarloRecordGraph.hpp"

#include "tressel/HZDConflicts.hpp"
#include "tressel/HarloManager.hpp"

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HarloRecordView, ZoObject)
ZO_DEFINE_CLASS(HarloRecordGraphNode, ZoObject)

// ---- HarloRecordView ----

Ref<HarloRecordView> HarloRecordView::viewWithRecords(const ZoDictionary* records) {
    auto v = make<HarloRecordView>();
    v->fixed_ = records ? ZoDictionary::dictionaryWithDictionary(records) : ZoDictionary::dictionary();
    return v;
}

Ref<ZoDictionary> HarloRecordView::fetchRecords(const ZoArray* identifiers) {
    auto out = ZoMutableDictionary::dictionary();
    // Without a fixed dictionary the result is empty, and recordsWithIdentifiers then files the
    // identifiers it asked for as missing.
    if (fixed_)
        for (const auto& id : *identifiers)
            if (auto* r = fixed_->objectForKey(id.get())) out->setObject(r, id.get());
    return out;
}

// Answers from kept_ and fetches the rest in one call. Asked for a, b, b with a kept, it fetches b
// once; if b is not found it goes into missing_ and later calls do not fetch it again. The result
// holds found records only, so an absent key means no record.
Ref<ZoDictionary> HarloRecordView::recordsWithIdentifiers(const ZoArray* identifiers) {
    auto out = ZoMutableDictionary::dictionary();
    if (!identifiers) return out;
    auto wanted = ZoMutableArray::array();
    for (const auto& o : *identifiers) {
        auto* id = cast<ZoString>(o.get());
        // Skips non-strings, identifiers already settled either way, and repeats within this
        // request.
        if (!id || kept_->objectForKey(id) || missing_.count(id->u16()) || wanted->containsObject(id)) continue;
        wanted->addObject(id);
    }
    if (wanted->count()) {
        ++fetches_;
        Ref<ZoDictionary> got = fetchRecords(wanted);
        for (const auto& o : *wanted) {
            auto* id = static_cast<ZoString*>(o.get());
            // A null answer from fetchRecords marks each wanted identifier as missing.
            if (auto* r = got ? got->objectForKey(id) : nullptr) kept_->setObject(r, id);
            else missing_.insert(id->u16());
        }
    }
    for (const auto& o : *identifiers)
        if (auto* r = kept_->objectForKey(o.get())) out->setObject(r, o.get());
    return out;
}

Ref<ZoDictionary> HarloRecordView::recordWithIdentifier(const ZoString* identifier) {
    if (!identifier) return nullptr;
    auto found = recordsWithIdentifiers(ZoArray::arrayWithObject(const_cast<ZoString*>(identifier)));
    // Null both when there is no record and when the value found is not a dictionary.
    return cast<ZoDictionary>(found->objectForKey(identifier));
}

Ref<ZoDictionary> HarloRecordView::recordGraphNodesForRecordIdentifiers(const ZoArray* identifiers) {
    auto out = ZoMutableDictionary::dictionary();
    // Each call makes new nodes, even for records the view has kept, so nodes from two calls are
    // distinct and carry separate changes.
    for (const auto& e : recordsWithIdentifiers(identifiers)->entries())
        out->setObject(HarloRecordGraphNode::nodeWithRecord(cast<ZoDictionary>(e.value.get()),
                                                            static_cast<ZoString*>(e.key.get()), this),
                       e.key.get());
    return out;
}

Ref<HarloRecordGraphNode> HarloRecordView::recordGraphNodeForRecordIdentifier(const ZoString* identifier) {
    if (!identifier) return nullptr;
    auto nodes = recordGraphNodesForRecordIdentifiers(ZoArray::arrayWithObject(const_cast<ZoString*>(identifier)));
    return cast<HarloRecordGraphNode>(nodes->objectForKey(identifier));
}

// ---- HarloRecordGraphNode ----

HarloRecordGraphNode::~HarloRecordGraphNode() {
    // A child can outlive this node when something else holds a reference to it, so its back
    // pointer is cleared before it would dangle.
    for (auto& [type, byRelationship] : children_)
        for (const auto& e : byRelationship->entries())
            for (const auto& c : *static_cast<ZoArray*>(e.value.get()))
                static_cast<HarloRecordGraphNode*>(c.get())->parent_ = nullptr;
}

Ref<HarloRecordGraphNode> HarloRecordGraphNode::nodeWithRecord(const ZoDictionary* record, const ZoString* identifier,
                                                               HarloRecordView* view) {
    auto n = make<HarloRecordGraphNode>();
    // A null record becomes an empty dictionary, so entityName can look into record_ without a
    // check.
    n->record_ = record ? ZoDictionary::dictionaryWithDictionary(record) : ZoDictionary::dictionary();
    n->identifier_ = identifier ? ZoString::stringWithString(identifier) : nullptr;
    n->view_ = view;
    return n;
}

Ref<ZoString> HarloRecordGraphNode::entityName() const {
    return cast<ZoString>(record_->objectForKey(HarloRecordEntityNameKey.get()));
}

void HarloRecordGraphNode::setDisplayKeys(const ZoArray* keys) {
    displayKeys_ = keys ? ZoArray::arrayWithArray(keys) : ZoArray::array();
}

void HarloRecordGraphNode::setChangedKeys(const ZoArray* keys) {
    changedKeys_ = keys ? ZoArray::arrayWithArray(keys) : ZoArray::array();
}

// Gives this node itself when it has no parent. The result is a plain pointer and does not keep
// the top node alive.
HarloRecordGraphNode* HarloRecordGraphNode::topLevelParentNode() const {
    auto* n = const_cast<HarloRecordGraphNode*>(this);
    while (n->parent_) n = n->parent_;
    return n;
}

Ref<ZoArray> HarloRecordGraphNode::identityKeys() const {
    Ref<ZoArray> keys = HarloManager::sharedManager()->identityKeysForEntityName(entityName());
    // Null from the manager becomes an empty array, so callers can iterate without a check.
    return keys ? keys : ZoArray::array();
}

Ref<ZoArray> HarloRecordGraphNode::relationshipNames() const {
    Ref<ZoArray> names = HarloManager::sharedManager()->displayRelationshipNamesOnEntityName(entityName());
    return names ? names : ZoArray::array();
}

Ref<ZoArray> HarloRecordGraphNode::changedRelationshipNames() const {
    auto relationships = relationshipNames();
    auto out = ZoMutableArray::array();
    // The result follows the order of changedKeys_, not that of the relationship names.
    for (const auto& k : *changedKeys_)
        if (relationships->containsObject(k.get())) out->addObject(k.get());
    return out;
}

Ref<ZoArray> HarloRecordGraphNode::propertiesByExcludingExcludedPropertiesFromProperties(const ZoArray* properties) const {
    auto out = ZoMutableArray::array();
    if (properties)
        for (const auto& p : *properties) {
            auto* name = cast<ZoString>(p.get());
            // Only strings with this prefix are dropped; an entry that is not a string passes
            // through.
            if (name && name->hasPrefix(std::string_view("com.ostrel.tressel."))) continue;
            out->addObject(p.get());
        }
    return out;
}

// Answers null, not an empty array, whatever the name, so callers must test before they iterate.
Ref<ZoArray> HarloRecordGraphNode::dependentPropertyNamesForPropertyName(const ZoString*) const { return nullptr; }

Ref<ZoDictionary> HarloRecordGraphNode::childNodesByRelationshipForChangeType(int type) const {
    // find, unlike the subscript operator, adds no entry to children_ for an unknown change type;
    // the answer is then an empty dictionary.
    auto it = children_.find(type);
    return it == children_.end() ? ZoDictionary::dictionary() : ZoDictionary::dictionaryWithDictionary(it->second);
}

Ref<ZoArray> HarloRecordGraphNode::childNodesForRelationship(const ZoString* relationship, int type) const {
    auto it = children_.find(type);
    auto* list = it == children_.end() || !relationship ? nullptr : cast<ZoArray>(it->second->objectForKey(relationship));
    return list ? ZoArray::arrayWithArray(list) : ZoArray::array();
}

bool HarloRecordGraphNode::hasChildNodes() const {
    for (const auto& [type, byRelationship] : children_)
        if (byRelationship->count()) return true;
    return false;
}

// Adds this node and then its descendants, depth first. The first node met for an identifier keeps
// the place, and a node without an identifier is not added, though its children are still visited.
void HarloRecordGraphNode::collect(ZoMutableDictionary* out) const {
    if (identifier_ && !out->objectForKey(identifier_)) out->setObject(const_cast<HarloRecordGraphNode*>(this), identifier_);
    for (const auto& [type, byRelationship] : children_)
        for (const auto& e : byRelationship->entries())
            for (const auto& c : *static_cast<ZoArray*>(e.value.get()))
                static_cast<HarloRecordGraphNode*>(c.get())->collect(out);
}

// The result includes this node under its own identifier, so setWinningClientId reaches the
// conflict of this node as well as those below it.
Ref<ZoDictionary> HarloRecordGraphNode::childNodesByRecordIdentifier() const {
    auto out = ZoMutableDictionary::dictionary();
    collect(out);
    return out;
}

// Attaches child under one relationship and change type, or merges it into the node of the same
// record already listed there. Returns true without any change when child itself is in the list.
// In the merge case child is not attached: the existing node takes over its keys, conflict and
// children, and is the one to go on with.
bool HarloRecordGraphNode::mergeChildrenTree(HarloRecordGraphNode* child, const ZoString* relationship,
                                             int childChangeType) {
    // A node has at most one parent; one that hangs elsewhere must be detached before it can be
    // added here.
    if (!child || !relationship || child == this || (child->parent_ && child->parent_ != this)) return false;
    // An ancestor added as a child would close a ring, and topLevelParentNode, collect and
    // describe would then never end.
    for (auto* up = parent_; up; up = up->parent_)
        if (up == child) return false;  // no loops
    auto& byRelationship = children_[childChangeType];
    if (!byRelationship) byRelationship = ZoMutableDictionary::dictionary();
    auto* list = cast<ZoMutableArray>(byRelationship->objectForKey(relationship));
    if (!list) {
        auto fresh = ZoMutableArray::array();
        byRelationship->setObject(fresh, const_cast<ZoString*>(relationship));
        list = fresh.get();
    }
    HarloRecordGraphNode* same = nullptr;
    for (const auto& c : *list) {
        auto* n = static_cast<HarloRecordGraphNode*>(c.get());
        if (n == child) return true;
        // The scan goes on after a match, as child itself may still come later in the list and
        // then nothing is left to do.
        if (n->identifier_ && child->identifier_ && n->identifier_->isEqualToString(child->identifier_)) same = n;
    }
    if (same) {
        if (!same->mergeChangesFromNode(child)) return false;
    } else {
        child->changeType_ = childChangeType;
        child->parent_ = this;
        list->addObject(child);
    }
    // Once something hangs under a relationship, the relationship counts as both displayed and
    // changed on the parent.
    if (!displayKeys_->containsObject(relationship)) displayKeys_ = displayKeys_->arrayByAddingObject(const_cast<ZoString*>(relationship));
    if (!changedKeys_->containsObject(relationship)) changedKeys_ = changedKeys_->arrayByAddingObject(const_cast<ZoString*>(relationship));
    return true;
}

// Takes over the keys, conflict and children of another node for the same record. Merging a node
// with itself succeeds and does nothing. A null node, a missing or different identifier, or two
// different conflicts make it fail before anything is changed.
bool HarloRecordGraphNode::mergeChangesFromNode(HarloRecordGraphNode* other) {
    if (!other || other == this) return other == this;
    if (!identifier_ || !other->identifier_ || !identifier_->isEqualToString(other->identifier_)) return false;
    // Two conflicts agree if they are the same object or have equal identifiers; if only one node
    // has a conflict, that one is kept.
    if (conflict_ && other->conflict_ && conflict_ != other->conflict_ &&
        !(conflict_->identifier() && conflict_->identifier()->isEqual(other->conflict_->identifier())))
        return false;
    if (!conflict_) conflict_ = other->conflict_;
    for (const auto& k : *other->displayKeys_)
        if (!displayKeys_->containsObject(k.get())) displayKeys_ = displayKeys_->arrayByAddingObject(k.get());
    for (const auto& k : *other->changedKeys_)
        if (!changedKeys_->containsObject(k.get())) changedKeys_ = changedKeys_->arrayByAddingObject(k.get());
    // The children are moved out first, so other no longer lists them and its destructor cannot
    // clear the parent_ set below. taken keeps them alive during the move.
    auto taken = std::move(other->children_);
    other->children_.clear();
    bool ok = true;
    for (auto& [type, byRelationship] : taken)
        for (const auto& e : byRelationship->entries())
            for (const auto& c : *static_cast<ZoArray*>(e.value.get())) {
                auto* n = static_cast<HarloRecordGraphNode*>(c.get());
                // mergeChildrenTree refuses a child that has another parent, so the link to other
                // is cut first.
                n->parent_ = nullptr;
                // The call stands left of && so that the remaining children are still merged after
                // one has failed.
                ok = mergeChildrenTree(n, static_cast<ZoString*>(e.key.get()), type) && ok;
            }
    return ok;
}

void HarloRecordGraphNode::setHZDConflict(HZDConflict* conflict) {
    conflict_ = conflict;
    // Null clears the conflict but leaves the keys that an earlier one added.
    if (!conflict) return;
    // A conflict's node shows the properties in conflict.
    auto names = ZoMutableArray::array();
    for (const auto& p : *conflict->propertyConflicts())
        if (auto* pc = cast<HZDPropertyConflict>(p.get()))
            for (const auto& n : *pc->propertyNames())
                if (!names->containsObject(n.get())) names->addObject(n.get());
    for (const auto& n : *names) {
        if (!displayKeys_->containsObject(n.get())) displayKeys_ = displayKeys_->arrayByAddingObject(n.get());
        if (!changedKeys_->containsObject(n.get())) changedKeys_ = changedKeys_->arrayByAddingObject(n.get());
    }
}

void HarloRecordGraphNode::setWinningClientId(const ZoString* clientIdentifier) {
    for (const auto& e : childNodesByRecordIdentifier()->entries())
        if (auto* c = static_cast<HarloRecordGraphNode*>(e.value.get())->hzdConflict())
            c->setWinningClientIdentifier(clientIdentifier);
}

Ref<ZoString> HarloRecordGraphNode::description() const {
    return ZoString::stringWithFormat("<HarloRecordGraphNode %@ (%@) change %d, display %@, changed %@>",
                                      identifier_.get(), entityName().get(), changeType_,
                                      displayKeys_->componentsJoinedByString(ZoStr(", ")).get(),
                                      changedKeys_->componentsJoinedByString(ZoStr(", ")).get());
}

void HarloRecordGraphNode::describe(ZoMutableString* out, int depth) const {
    // The * takes the indent from depth: the root gets 0, its relationship headings 2, and the
    // children under them, called with depth 2, get 4.
    out->appendString(ZoString::stringWithFormat("%*s%@\n", depth * 2, "", description().get()));
    for (const auto& [type, byRelationship] : children_)
        for (const auto& e : byRelationship->entries()) {
            out->appendString(ZoString::stringWithFormat("%*s%@ (change %d):\n", depth * 2 + 2, "", e.key.get(), type));
            for (const auto& c : *static_cast<ZoArray*>(e.value.get()))
                static_cast<HarloRecordGraphNode*>(c.get())->describe(out, depth + 2);
        }
}

Ref<ZoString> HarloRecordGraphNode::descriptionForEntireTree() const {
    auto out = ZoMutableString::string();
    describe(out, 0);
    return out;
}

}  // namespace tressel
