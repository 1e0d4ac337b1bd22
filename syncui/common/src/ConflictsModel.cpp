/*
 * Turns the conflicts reported by the sync server into trees, one collection per top-level record,
 * and sends the chosen winners back. A reload makes one graph node per client for each unresolved
 * conflict, climbs parent relationships as far as it can, and merges branches that end at the same
 * record and client. Lists by data class, sorted lists and client views are filled on demand and
 * dropped by the next reload. To save, a winner is set on a collection, the collection is queued,
 * and saveAndReload copies winners into the nodes, commits and reloads.
 */
#include "syncui/ConflictsModel.hpp"

#include <algorithm>
#include <random>

#include "syncui/Guard.hpp"
#include "syncui/LogCategories.hpp"
#include "syncui/UIHelpers.hpp"
#include "tressel/HZDLog.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace syncui {

ZO_DEFINE_CLASS(ConflictCollection, ZoObject)
ZO_DEFINE_CLASS(ConflictsModel, ZoObject)

namespace {

// Formats two 64-bit random numbers as a version 4 UUID. The text is 36 characters long, so the
// 40-byte buffer also holds the terminator.
Ref<ZoString> newUUID() {
    static std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t a = rng(), b = rng();
    char buf[40];
    // The third group is forced to start with 4 and the fourth falls between 8000 and BFFF, which
    // are the version and variant marks of a random UUID. If the low 12 bits of a are ABC hex, for
    // example, the third group reads 4ABC. Bits 12 to 15 of a are dropped.
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(0x4000 | (a & 0x0FFF)),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return ZoStr(buf);
}

HarloManager* manager() { return HarloManager::sharedManager(); }

// One entry can stand for the whole dictionary because the dictionaries passed here hold the same
// record as seen by different clients. The pointer is borrowed from the dictionary, which must not
// be null; an empty one gives null.
HarloRecordGraphNode* firstNode(const ZoDictionary* nodes) {
    auto entries = nodes->entries();
    return entries.empty() ? nullptr : cast<HarloRecordGraphNode>(entries.front().value.get());
}

}  // namespace

// ---- Categories ----

bool isResolved(const HZDConflict* conflict) { return conflict && conflict->winningClientIdentifier(); }

// Deleted and null values both come back as null. A list is flattened by one level into the values
// of its live members, so a list whose members are all deleted gives an empty array and not null.
Ref<ZoObject> realValue(const HZDPropertyValue* value) {
    if (!value || value->isDeleted()) return nullptr;
    if (value->propertyType() == HZDPropertyValue::kListType) {
        auto out = ZoMutableArray::array();
        // The member array is dereferenced without a check, so a value of list type must have one.
        for (const auto& m : *value->members())
            if (auto* v = cast<HZDPropertyValue>(m.get()); v && !v->isDeleted() && v->value()) out->addObject(v->value());
        return out;
    }
    return value->value();
}

// Climbs from a record to its topmost reachable parent and returns that parent's identifier. For a
// record P whose parent is C, where C has no parent, ids grows from [P] to [P, C] and the result
// is C. A record without a parent returns its own identifier, and a null record returns null.
Ref<ZoString> distinguishedParentForRecord(HarloManager* m, const ZoDictionary* record, const ZoString* identifier,
                                           HarloRecordSnapshot* snapshot) {
    if (!record) return nullptr;
    // Anyone resolving many records should pass one snapshot, so that each climb reads the same
    // state; the fallback made here is used for this call alone.
    Ref<HarloRecordSnapshot> snap = snapshot;
    if (!snap) {
        HZDLog(kConflictResolver, HZDLogWarning,
               "distinguishedParentForRecord:withIdentifier:usingRecordSnapshot:  Warning, passed nil snapshot, making our own.");
        snap = m->snapshotOfRecordsInTruthWithEntityNames(nullptr);
    }
    auto records = ZoMutableArray::array();
    records->addObject(const_cast<ZoDictionary*>(record));
    auto ids = ZoMutableArray::array();
    // With a null identifier ids stays empty, so the loop below does not run at all.
    if (identifier) ids->addObject(const_cast<ZoString*>(identifier));
    ZoUInteger step = 0;
    // Both stacks hold step + 1 entries at the start of a pass, with the current record last. The
    // limit of 100 ends the climb when relationships form a loop.
    while (step < records->count() && step < ids->count() && step < 100) {
        auto* last = cast<ZoDictionary>(records->lastObject());
        Ref<ZoString> relationship = m->parentRelationshipNameForEntityName(cast<ZoString>(last->objectForKey(HarloRecordEntityNameKey.get())));
        auto* parents = relationship ? cast<ZoArray>(last->objectForKey(relationship)) : nullptr;
        if (!parents || parents->count() == 0) break;
        if (parents->count() > 1)
            HZDLog(kConflictResolver, HZDLogWarning, "Odd, %@ has more than one parent? (%@)", last, parents);
        // When a record lists several parents, the first is taken after the warning.
        auto* parentId = cast<ZoString>(parents->firstObject());
        Ref<ZoDictionary> found = parentId ? snap->recordsWithIdentifiers(ZoArray::arrayWithObject(parentId)) : nullptr;
        auto* parent = found ? cast<ZoDictionary>(found->objectForKey(parentId)) : nullptr;
        // A parent that is named but absent from the snapshot ends the climb, and the last record
        // that was found counts as the top.
        if (!parent) {
            HZDLog(kConflictResolver, HZDLogWarning, "Found parent id %@ for record %@, but no record.", parentId, last);
            break;
        }
        records->addObject(parent);
        ids->addObject(parentId);
        ++step;
    }
    // Reaching 100 means that 100 parents were followed in a row. This is only logged; the
    // identifier reached so far is still returned.
    if (step >= 100)
        HZDLog(kConflictResolver, HZDLogError, "Schema: recursive relationship loop in identity keys.\n\nRecord Stack: %@\n\nIdentifierStack: %@",
               records.get(), ids.get());
    return cast<ZoString>(ids->lastObject());
}

// Counts distinct top-level parents of unresolved conflicts, not the conflicts themselves. Two
// conflicts under record A and one under record B give 2.
ZoUInteger countOfTopLevelConflicts(HZDConflictManager* cm) {
    if (!cm) return 0;
    Ref<ZoArray> all = cm->conflicts();
    Ref<HarloRecordSnapshot> snap = manager()->snapshotOfRecordsInTruthWithEntityNames(nullptr);
    auto ids = ZoMutableArray::array();
    for (const auto& c : *all) ids->addObject(static_cast<HZDConflict*>(c.get())->recordIdentifier());
    // The conflicting records are fetched in one query; only their parents are looked up one at a
    // time during the climbs.
    Ref<ZoDictionary> records = snap->recordsWithIdentifiers(ids);
    auto parents = ZoMutableSet::set();
    // Counting down keeps the indexes still to be visited valid even if removeConflict shrinks
    // this same array. With three conflicts the loop visits 2, 1 and 0, and testing before the
    // decrement stops the unsigned index from being used after it wraps.
    for (ZoUInteger i = all->count(); i-- > 0;) {
        auto* c = static_cast<HZDConflict*>((*all)[i]);
        if (isResolved(c)) continue;
        auto* record = cast<ZoDictionary>(records->objectForKey(c->recordIdentifier()));
        Ref<ZoString> parent = distinguishedParentForRecord(manager(), record, c->recordIdentifier(), snap);
        // The parent is null when the record itself was not in the snapshot. Such a conflict is
        // removed from the manager instead of being counted.
        if (!parent) {
            HZDLog(kConflictResolver, HZDLogError,
                   "Failed to get distinguished parent for conflict: %@  record: %@ -- likely this was not in the Truth!?!  Removing conflict.",
                   c, record);
            cm->removeConflict(c);
            continue;
        }
        parents->addObject(parent);
    }
    // The commit makes the removals above take effect, so asking for this count can change what
    // the manager holds.
    cm->commit();
    return parents->count();
}

// ---- ConflictCollection ----

Ref<ConflictCollection> ConflictCollection::initWithConflictTree(const ZoDictionary* roots) {
    auto c = make<ConflictCollection>();
    // The keys are client identifiers and the values are each client's node for the same top
    // record. A null tree becomes an empty dictionary, so the loops over roots_ need no null
    // check.
    c->roots_ = roots ? ZoDictionary::dictionaryWithDictionary(roots) : ZoDictionary::dictionary();
    c->uuid_ = newUUID();
    return c;
}

// Any root will do, since the roots of one collection describe the same record. An empty tree has
// no entity name and gives null.
Ref<ZoString> ConflictCollection::entityName() const {
    auto* n = firstNode(roots_);
    return n ? n->entityName() : nullptr;
}

// Falls back to the raw entity name both when the lookup finds nothing and when it throws, so the
// result is null only if the entity name is null too.
Ref<ZoString> ConflictCollection::entityDisplayName() const {
    Ref<ZoString> entity = entityName();
    try {
        Ref<ZoString> n = manager()->displayNameForEntityName(entity);
        return n ? n : entity;
    } catch (const std::exception&) {
        HZDLog(kConflictResolver, HZDLogError, "failed to look up displayName for entityName: %@ (exception = %@)", entity.get(),
               caughtException().get());
        return entity;
    }
}

// A missing entity name is logged but the lookup is still tried. A lookup that throws gives null,
// which isSimilarTo and the grouping in ConflictsModel both handle.
Ref<ZoString> ConflictCollection::dataClassName() const {
    Ref<ZoString> entity = entityName();
    if (!entity) HZDLog(kConflictResolver, HZDLogWarning, "ConflictCollection: %@ has no entityname!", this);
    try {
        return manager()->dataClassNameForEntityName(entity);
    } catch (const std::exception&) {
        HZDLog(kConflictResolver, HZDLogError, "failed to look up dataClassName for entityName: %@ (exception = %@)", entity.get(),
               caughtException().get());
        return nullptr;
    }
}

Ref<DataClassObject> ConflictCollection::dataClass() const {
    Ref<ZoString> name = dataClassName();
    return name ? DataClassObject::dataClassWithName(name) : nullptr;
}

// Null here means that the lookup threw, which is different from an entity with an empty key list.
Ref<ZoArray> ConflictCollection::identityKeys() const {
    Ref<ZoString> entity = entityName();
    try {
        return manager()->identityKeysForEntityName(entity);
    } catch (const std::exception&) {
        HZDLog(kConflictResolver, HZDLogError, "failed to look up identity keys for entityName: %@ (exception = %@)", entity.get(),
               caughtException().get());
        return nullptr;
    }
}

// Built from the first root on first use and then kept, since no method here clears it. An empty
// tree gives an empty dictionary, so callers can look things up without a null check.
Ref<ZoDictionary> ConflictCollection::nodesByRecordIdentifier() {
    if (!nodes_) {
        auto* n = firstNode(roots_);
        nodes_ = n ? n->childNodesByRecordIdentifier() : ZoDictionary::dictionary();
    }
    return nodes_;
}

// Gives null for a null or unknown identifier, and also for a node that carries no conflict, such
// as a parent loaded only to complete the tree.
HZDConflict* ConflictCollection::conflictForRecordIdentifier(const ZoString* id) {
    auto* n = id ? cast<HarloRecordGraphNode>(nodesByRecordIdentifier()->objectForKey(id)) : nullptr;
    return n ? n->hzdConflict() : nullptr;
}

// A property conflict can cover several property names, so the search tests membership in each
// one's names and returns the first match.
HZDPropertyConflict* ConflictCollection::propertyConflictForRecordIdentifier(const ZoString* id, const ZoString* property) {
    auto* c = conflictForRecordIdentifier(id);
    if (!c || !property) return nullptr;
    for (const auto& p : *c->propertyConflicts())
        if (auto* pc = cast<HZDPropertyConflict>(p.get()); pc && pc->propertyNames()->containsObject(property)) return pc;
    return nullptr;
}

// Names appear in the order they are first met, and a name shared by two property conflicts is
// listed once. An unknown record gives an empty array, not null.
Ref<ZoArray> ConflictCollection::conflictingPropertyNamesForRecordIdentifier(const ZoString* id) {
    auto out = ZoMutableArray::array();
    if (auto* c = conflictForRecordIdentifier(id))
        for (const auto& p : *c->propertyConflicts())
            if (auto* pc = cast<HZDPropertyConflict>(p.get()))
                for (const auto& n : *pc->propertyNames())
                    if (!out->containsObject(n.get())) out->addObject(n.get());
    return out;
}

Ref<ZoString> ConflictCollection::treeDescription() const {
    auto out = ZoMutableString::string();
    for (const auto& e : roots_->entries())
        out->appendString(ZoString::stringWithFormat("Client Id: %@\nHarloRecordWithConflictGraphNode tree: %@", e.key.get(),
                                                     static_cast<HarloRecordGraphNode*>(e.value.get())->descriptionForEntireTree().get()));
    return out;
}

// Joins the client identifiers of the conflicts found in the tree. Conflicts between A and B and
// between B and C give the set A, B, C. Nodes without a conflict add nothing, and the result is
// cached like the node lookup it is built from.
Ref<ZoSet> ConflictCollection::sourceIdentifiers() {
    if (!sources_) {
        auto s = ZoMutableSet::set();
        for (const auto& e : nodesByRecordIdentifier()->entries())
            if (auto* c = static_cast<HarloRecordGraphNode*>(e.value.get())->hzdConflict()) s->addObjectsFromArray(c->clientIdentifiers());
        sources_ = s;
    }
    return sources_;
}

// Orders identifiers by client type, then puts clients accepted by isOstrelClient first within a
// type, then compares the identifiers, with text compared without regard to case. Identifiers with
// no client object go last. Clients are looked up while sorting, through the cache.
Ref<ZoArray> ConflictCollection::sortedClientIdentifiers(const ZoArray* identifiers) {
    // A fresh client cache for each sort.
    auto cache = ZoMutableDictionary::dictionary();
    // A sort compares the same identifier many times, so each lookup result is remembered. Failed
    // lookups are remembered as well, which keeps one bad identifier from causing repeated
    // requests and log lines.
    auto clientFor = [&](ZoString* id) -> HarloClient* {
        // A remembered failure is stored as ZoNull, which the cast turns back into a null pointer.
        if (ZoObject* held = cache->objectForKey(id)) return cast<HarloClient>(held);
        Ref<HarloClient> c;
        try {
            c = manager()->clientWithIdentifier(id);
        } catch (const std::exception&) {
            HZDLog(kConflictResolver, HZDLogError, "Failed to get HarloClient object for clientId: %@ from server!  Exception: %@", id,
                   caughtException().get());
        }
        // The cache must take its reference before the function returns, because the local one
        // ends there and the caller gets only a raw pointer.
        cache->setObject(c ? static_cast<ZoObject*>(c.get()) : ZoNull::null(), id);
        return c.get();
    };
    auto out = ZoMutableArray::arrayWithArray(identifiers);
    out->sortUsingComparator([&](ZoObject* x, ZoObject* y) -> ZoComparisonResult {
        auto* a = static_cast<ZoString*>(x);
        auto* b = static_cast<ZoString*>(y);
        HarloClient* ca = clientFor(a);
        HarloClient* cb = clientFor(b);
        // Two identifiers without clients compare as equal, even when their text differs, so their
        // relative order is left to the sort.
        if (!ca && !cb) return ZoOrderedSame;
        if (!ca) return ZoOrderedDescending;
        if (!cb) return ZoOrderedAscending;
        Ref<ZoString> ta = ca->clientType(), tb = cb->clientType();
        // A client with no type sorts before one that has a type. With types "desktop" and "Phone"
        // and one missing, the order is missing, desktop, Phone.
        ZoComparisonResult byType = ta && tb ? ta->caseInsensitiveCompare(tb) : ta ? ZoOrderedDescending : tb ? ZoOrderedAscending : ZoOrderedSame;
        if (byType != ZoOrderedSame) return byType;
        bool oa = isOstrelClient(ca), ob = isOstrelClient(cb);
        if (oa != ob) return oa ? ZoOrderedAscending : ZoOrderedDescending;
        return a->caseInsensitiveCompare(b);
    });
    return out;
}

// The order is worked out once per collection, so client details that change later do not reorder
// it.
Ref<ZoArray> ConflictCollection::sortedSourceIdentifiers() {
    if (!sortedSources_) sortedSources_ = sortedClientIdentifiers(sourceIdentifiers()->allObjects());
    return sortedSources_;
}

// The choice is held in the collection alone until commitWinner runs. Passing null clears it.
void ConflictCollection::setTentativeWinner(const ZoString* client) {
    winner_ = client ? ZoString::stringWithString(client) : nullptr;
}

// Copies the choice into each client's root node, because the roots are separate objects for the
// same record. A cleared choice is copied too, as null.
void ConflictCollection::commitWinner() {
    for (const auto& e : roots_->entries()) static_cast<HarloRecordGraphNode*>(e.value.get())->setWinningClientId(winner_);
}

// A missing name sorts before a present one, two missing names are equal, and a null other counts
// as a missing name.
ZoComparisonResult ConflictCollection::caseInsensitiveCompareEntityNames(const ConflictCollection* other) const {
    Ref<ZoString> a = entityName(), b = other ? other->entityName() : nullptr;
    if (!a || !b) return a ? ZoOrderedDescending : b ? ZoOrderedAscending : ZoOrderedSame;
    return a->caseInsensitiveCompare(b);
}

// Similar means the same data class and exactly the same set of clients; two missing data class
// names count as the same. The method is not const because reading the sources may fill the
// caches.
bool ConflictCollection::isSimilarTo(ConflictCollection* other) {
    if (!other) return false;
    Ref<ZoString> a = dataClassName(), b = other->dataClassName();
    bool sameClass = (!a && !b) || (a && b && a->isEqualToString(b));
    return sameClass && sourceIdentifiers()->isEqualToSet(other->sourceIdentifiers());
}

Ref<ZoAttributedString> ConflictCollection::formattedStringForClientId(const ZoString* clientIdentifier) {
    auto* root = clientIdentifier ? cast<HarloRecordGraphNode>(roots_->objectForKey(clientIdentifier)) : nullptr;
    if (!root) return nullptr;
    // The other clients' roots go along with the requested one, so the formatter can see the
    // versions this one is in conflict with.
    auto others = ZoMutableSet::set();
    for (const auto& e : roots_->entries())
        if (!e.key->isEqual(clientIdentifier)) others->addObject(e.value.get());
    return HarloUIHelperProxy::sharedProxy()->attributedStringForRecordNode(root, others);
}

Ref<ZoString> ConflictCollection::description() const {
    return ZoString::stringWithFormat("<ConflictCollection %p %@> (%@, %@)", static_cast<const void*>(this), uuid_.get(),
                                      entityName().get(), roots_.get());
}

// ---- ConflictsModel ----

ConflictsModel* ConflictsModel::sharedInstance() {
    // Giving up the reference keeps the model alive until the process exits, so it is not
    // destroyed during static teardown while other code may still use it.
    static ConflictsModel* const model = make<ConflictsModel>().leak();
    return model;
}

// A failed lookup leaves manager_ null, so the next call tries again. The reload clears this field
// on purpose, which is why the code here asks for the manager each time instead of holding it
// across a reload.
HZDConflictManager* ConflictsModel::conflictManager() {
    if (!manager_) {
        try {
            manager_ = manager()->defaultConflictManager();
        } catch (const std::exception&) {
            HZDLog(kConflictResolver, HZDLogError, "Failed to get conflict manager from tressel server!  Exception: %@",
                   caughtException().get());
            manager_ = nullptr;
        }
    }
    return manager_;
}

// Loads on first use. A failed load stores an empty array, which counts as loaded, so the server
// is not asked again until someone reloads.
Ref<ZoArray> ConflictsModel::conflicts() {
    if (!conflicts_) reloadConflictsFromServer();
    return conflicts_;
}

void ConflictsModel::setConflicts(ZoArray* conflicts) {
    willChangeValueForKey(ZoStr("conflicts"));
    conflicts_ = conflicts;
    // The sorted copy is dropped before observers are told, so one that reads sortedConflicts in
    // response gets the new order. The data class caches are cleared by the reload, not here.
    sorted_ = nullptr;
    didChangeValueForKey(ZoStr("conflicts"));
}

// Keeps one view per client until the next reload. The returned pointer is borrowed from views_,
// and failures are not cached, so a later call tries again.
HarloRecordView* ConflictsModel::recordViewForClientId(const ZoString* clientIdentifier) {
    if (!clientIdentifier) return nullptr;
    if (auto* v = cast<HarloRecordView>(views_->objectForKey(clientIdentifier))) return v;
    Ref<HarloRecordView> view;
    try {
        view = manager()->viewOfRecordsApplyingConflictsForClientWithIdentifier(clientIdentifier);
    } catch (const std::exception&) {
        view = nullptr;
    }
    if (!view) {
        HZDLog(kConflictResolver, HZDLogError, "couldn't get HarloRecordView for client with identifier %@.  Cached recordViews = %@",
               clientIdentifier, views_.get());
        return nullptr;
    }
    // Storing the view is what keeps it alive after return, since the local reference ends with
    // this call.
    views_->setObject(view, const_cast<ZoString*>(clientIdentifier));
    return view;
}

// Builds a map from client identifier to that client's node for the conflicting record, then lifts
// it to the top parent. Clients whose view or node is unavailable are left out, and if none remain
// the result is null.
Ref<ZoDictionary> ConflictsModel::nodeBranchesForConflict(HZDConflict* conflict) {
    if (!conflict) {
        HZDLog(kConflictResolver, HZDLogError, "%s passed nil conflict!", "nodeBranchesForConflict:");
        return nullptr;
    }
    auto nodes = ZoMutableDictionary::dictionary();
    Ref<ZoArray> clients = conflict->clientIdentifiers();
    for (const auto& c : *clients) {
        auto* client = static_cast<ZoString*>(c.get());
        HarloRecordView* view = sharedInstance()->recordViewForClientId(client);
        Ref<HarloRecordGraphNode> node = view ? view->recordGraphNodeForRecordIdentifier(conflict->recordIdentifier()) : nullptr;
        if (!node) continue;
        // The link back to the conflict is what conflictForRecordIdentifier and sourceIdentifiers
        // later read from the tree. Parents added during the climb do not get one here.
        node->setHZDConflict(conflict);
        nodes->setObject(node, client);
    }
    return faultInParentsForConflictNodes(nodes, 0, conflict);
}

// Climbs one level per call, replacing the map of client to node with a map of client to parent
// that has the node merged beneath it. For record P under C, {A: P, B: P} becomes {A: C, B: C},
// which is returned if C has no parent. A null result means the conflict gets no tree; getting the
// input map back means the climb ends at this level.
Ref<ZoDictionary> ConflictsModel::faultInParentsForConflictNodes(ZoDictionary* nodes, int level, HZDConflict* conflict) {
    HarloRecordGraphNode* representative = nodes ? firstNode(nodes) : nullptr;
    if (!representative) return nullptr;
    Ref<ZoString> entity = representative->entityName();
    // One level is added per parent, so this is reached only after 100 climbs and points to a loop
    // in the schema. The lookups inside serve the log message, and the conflict is then given up.
    if (level >= 100) {
        Ref<ZoString> displayName;
        try {
            Ref<ZoString> dc = manager()->dataClassNameForEntityName(entity);
            displayName = dc ? manager()->displayNameForDataClassName(dc) : nullptr;
        } catch (const std::exception&) {
            HZDLog(kConflictResolver, HZDLogError,
                   "failed to look up dataClass (%@) or dataClass displayName for entityName: %@ (exception = %@)",
                   displayName.get(), entity.get(), caughtException().get());
        }
        HZDLog(kConflictResolver, HZDLogError,
               "Schema recursive relationshiop loop in identity keys.  Please file a bug against the %@ schema (contains "
               "%@).\n\nConflictTree: %@",
               displayName.get(), entity.get(), representative);
        return nullptr;
    }
    Ref<ZoString> relationship;
    try {
        relationship = manager()->parentRelationshipNameForEntityName(entity);
    } catch (const std::exception&) {
        HZDLog(kConflictResolver, HZDLogError, "failed to look up parent relationshipName for entityName: %@ (exception = %@)",
               entity.get(), caughtException().get());
        relationship = nullptr;
    }
    if (!relationship) return nodes;
    auto parentIds = ZoMutableDictionary::dictionary();
    for (const auto& e : nodes->entries()) {
        auto* node = static_cast<HarloRecordGraphNode*>(e.value.get());
        auto* ids = cast<ZoArray>(node->record()->objectForKey(relationship));
        // If even one client's record has no parent, the climb stops for all of them. This keeps
        // every client's root at the same record: if A says the parent is C and B says none, both
        // stay where they are.
        if (!ids || ids->count() == 0) return nodes;
        if (ids->count() > 1)
            HZDLog(kConflictResolver, HZDLogError, "\"%@\" instance %@ has more than one (%@) parent?!? assuming first.",
                   entity.get(), node->recordIdentifier(), ids);
        parentIds->setObject(ids->firstObject(), e.key.get());
    }
    // The set removes repeats. Parents C1 and C1 leave one entry and the climb goes on, while C1
    // and C2 leave two and count as divergent.
    Ref<ZoArray> distinct = ZoSet::setWithArray(parentIds->allValues())->allObjects();
    if (distinct->count() > 1) {
        HZDLog(kConflictResolver, HZDLogWarning, "Divergent parents for recordId %@.  Parents = %@.", representative->recordIdentifier(),
               parentIds.get());
        // With different parents there is no common record to climb to, so the current record
        // stays on top. Each client's own parent is attached under that client's node, the reverse
        // of the usual nesting, and the climb ends.
        for (const auto& e : nodes->entries()) {
            auto* client = static_cast<ZoString*>(e.key.get());
            auto* node = static_cast<HarloRecordGraphNode*>(e.value.get());
            auto* parentId = static_cast<ZoString*>(parentIds->objectForKey(client));
            HarloRecordView* view = sharedInstance()->recordViewForClientId(client);
            Ref<HarloRecordGraphNode> parent = view ? view->recordGraphNodeForRecordIdentifier(parentId) : nullptr;
            if (!parent) {
                HZDLog(kConflictResolver, HZDLogError, "Found parent id %@ for record %@, but no record, ignoring conflict on record %@ (%@)",
                       parentId, node->recordIdentifier(), conflict ? conflict->recordIdentifier() : nullptr,
                       conflict ? conflict->entityName() : nullptr);
                return nullptr;
            }
            // The parent itself differs between clients, so its identity keys are marked both as
            // the ones to display and as the ones that changed.
            Ref<ZoArray> identity = parent->identityKeys();
            parent->setDisplayKeys(identity);
            parent->setChangedKeys(identity);
            if (!node->mergeChildrenTree(parent, relationship, parent->changeType())) {
                HZDLog(kConflictResolver, HZDLogError, "Failure merging related conflict tree: %@ at relationship: %@, ignoring conflict: %@",
                       parent.get(), relationship.get(), conflict);
                return nullptr;
            }
        }
        return nodes;
    }
    // From here on the clients agree on a single parent identifier.
    auto* parentId = cast<ZoString>(distinct->firstObject());
    auto* firstClient = static_cast<ZoString*>(nodes->entries().front().key.get());
    HarloRecordView* firstView = sharedInstance()->recordViewForClientId(firstClient);
    Ref<HarloRecordGraphNode> firstParent = firstView ? firstView->recordGraphNodeForRecordIdentifier(parentId) : nullptr;
    Ref<ZoString> inverse;
    if (firstParent) {
        try {
            // The child is attached to the parent under the parent's own name for the
            // relationship, so the inverse name is needed. One lookup through the first client's
            // parent serves the other clients too, because the parent is the same record.
            Ref<ZoArray> names = manager()->inverseRelationshipNamesForRelationshipName(relationship, entity, firstParent->entityName());
            inverse = names ? cast<ZoString>(names->firstObject()) : nullptr;
        } catch (const std::exception&) {
            inverse = nullptr;
        }
    }
    // Covers three cases alike: the first client has no such parent record, the lookup threw, or
    // no inverse is defined. Without the name the child cannot be attached, so the conflict is
    // given up.
    if (!inverse) {
        HZDLog(kConflictResolver, HZDLogError,
               "Failed to find inverseRelationshipName on record (entity): %@ (%@) for relationshipName: %@ on record (entity): "
               "%@ (%@), ignoring conflict: (%@)",
               parentId, firstParent ? firstParent->entityName().get() : nullptr, relationship.get(),
               representative->recordIdentifier(), entity.get(), conflict);
        return nullptr;
    }
    // Collected in a new map so that the clients move up together; if one lacks the parent or
    // fails to merge, no map is returned.
    auto parents = ZoMutableDictionary::dictionary();
    for (const auto& e : nodes->entries()) {
        auto* client = static_cast<ZoString*>(e.key.get());
        auto* node = static_cast<HarloRecordGraphNode*>(e.value.get());
        HarloRecordView* view = sharedInstance()->recordViewForClientId(client);
        Ref<HarloRecordGraphNode> parent = view ? view->recordGraphNodeForRecordIdentifier(parentId) : nullptr;
        if (!parent) {
            HZDLog(kConflictResolver, HZDLogError, "Found parent id %@ for record %@, but no record, ignoring conflict on record %@ (%@)",
                   parentId, node->recordIdentifier(), conflict ? conflict->recordIdentifier() : nullptr,
                   conflict ? conflict->entityName() : nullptr);
            return nullptr;
        }
        if (!parent->mergeChildrenTree(node, inverse, node->changeType())) {
            HZDLog(kConflictResolver, HZDLogError, "Failure merging related conflict tree: %@ at relationship: %@, ignoring conflict: %@",
                   node, inverse.get(), conflict);
            return nullptr;
        }
        parents->setObject(parent, client);
    }
    return faultInParentsForConflictNodes(parents, level + 1, conflict);
}

// Rebuilds the model from the server. It drops cached views and the manager, fetches conflicts,
// filters out resolved and malformed ones, merges the rest into trees by top record, and publishes
// the new collections. A failed fetch ends in an empty model and does not keep the old contents.
void ConflictsModel::reloadConflictsFromServer() {
    // Views go first, because nodes built below from old views would show record data from before
    // the reload.
    views_->removeAllObjects();
    if (HZDConflictManager* cm = conflictManager()) {
        try {
            // An error here is ignored on purpose of continuing, since the manager is fetched
            // again just below and problems there are logged.
            cm->reloadAndReturnConflictsInfo();
        } catch (const std::exception&) {
        }
    }
    // Makes the next conflictManager call ask the server for its default manager again.
    manager_ = nullptr;
    Ref<ZoArray> serverConflicts;
    try {
        Ref<ZoString> reason;
        if (!manager()->isAvailable(&reason)) {
            HZDLog(kConflictResolver, HZDLogWarning, "Failed to load conflicts from server, server unavailable.  Reason: %@", reason.get());
        } else if (HZDConflictManager* cm = conflictManager()) {
            serverConflicts = cm->conflicts();
        }
    } catch (const std::exception&) {
        HZDLog(kConflictResolver, HZDLogError, "Failed to reload conflicts from server!  Exception: %@", caughtException().get());
        serverConflicts = nullptr;
    }
    if (!serverConflicts) serverConflicts = ZoArray::array();
    HZDLog(kConflictResolver, HZDLogInfo, "Server knows of %i conflicts", static_cast<int>(serverConflicts->count()));
    // Queued collections belong to the model being replaced, so the queue is emptied with it.
    toBeCommitted_->removeAllObjects();

    int skipped = 0;
    // Malformed conflicts are gathered and removed after the loop, so the array being walked is
    // not changed under it.
    auto invalid = ZoMutableArray::array();
    auto trees = ZoMutableDictionary::dictionary();  // top record -> client -> node
    for (const auto& o : *serverConflicts) {
        auto* c = static_cast<HZDConflict*>(o.get());
        if (isResolved(c)) {
            ++skipped;
            continue;
        }
        if (c->propertyConflicts()->count() == 0) {
            HZDLog(kConflictResolver, HZDLogWarning, "Skipping INVALID conflict (%@) no property conflicts!", c);
            ++skipped;
            invalid->addObject(c);
            continue;
        }
        bool bad = false;
        for (const auto& p : *c->propertyConflicts()) {
            auto* pc = cast<HZDPropertyConflict>(p.get());
            // A conflict needs at least two clients to choose between. One faulty property
            // conflict rejects the whole conflict, not just that part.
            if (!pc || pc->clientIdentifiers()->count() < 2) {
                HZDLog(kConflictResolver, HZDLogWarning, "Skipping INVALID conflict (%@) property conflict (%@) has too few client Ids!", c, pc);
                bad = true;
                break;
            }
            if (pc->propertyNames()->count() == 0) {
                HZDLog(kConflictResolver, HZDLogWarning, "Skipping INVALID conflict (%@) property conflict (%@) has no property names!", c, pc);
                bad = true;
                break;
            }
        }
        if (bad) {
            ++skipped;
            invalid->addObject(c);
            continue;
        }
        Ref<ZoDictionary> branches;
        try {
            branches = nodeBranchesForConflict(c);
        } catch (const std::exception&) {
            HZDLog(kConflictResolver, HZDLogError, "Failed to construct nodes for %@", c);
            invalid->addObject(c);
            continue;
        }
        // Null means no tree could be built this time. The conflict is left out of the model but
        // stays with the manager, unlike one whose build threw, which is queued for removal above.
        if (!branches) continue;
        for (const auto& e : branches->entries()) {
            auto* node = static_cast<HarloRecordGraphNode*>(e.value.get());
            // After the climb, the node is the top record, so its identifier is the key that
            // brings related conflicts together.
            auto* top = cast<ZoMutableDictionary>(trees->objectForKey(node->recordIdentifier()));
            if (!top) {
                auto fresh = ZoMutableDictionary::dictionary();
                trees->setObject(fresh, node->recordIdentifier());
                top = fresh.get();
            }
            // Conflicts on two children of C, both between A and B, meet here. The first stores
            // {A: C, B: C}; the second merges its branches into those nodes, giving one collection
            // that covers both. If a merge fails, the existing node stays in place.
            if (auto* existing = cast<HarloRecordGraphNode>(top->objectForKey(e.key.get()))) {
                if (!existing->mergeChangesFromNode(node))
                    HZDLog(kConflictResolver, HZDLogError,
                           "Problem encountered while merging conflict change from node: %@ into conflicts tree: %@, ignoring conflict: %@",
                           node, existing, c);
            } else {
                top->setObject(node, e.key.get());
            }
        }
    }
    if (HZDConflictManager* cm = conflictManager()) {
        try {
            // Failures are ignored so that a removal problem does not prevent the loaded
            // collections from being published.
            cm->removeConflicts(invalid);
            cm->commit();
        } catch (const std::exception&) {
        }
    }
    auto collections = ZoMutableArray::array();
    for (const auto& e : trees->entries())
        collections->addObject(ConflictCollection::initWithConflictTree(static_cast<ZoDictionary*>(e.value.get())));
    // Cleared before setConflicts notifies observers, so that one reading the data classes in
    // response has them rebuilt from the new array.
    dataClasses_ = nullptr;
    byDataClass_ = nullptr;
    HZDLog(kConflictResolver, HZDLogInfo, "Loaded %i conflict collections, (skipped %i conflicts which were already resolved).",
           static_cast<int>(collections->count()), skipped);
    setConflicts(collections);
}

// Lists each data class once, in the order first met, and leaves out collections without a class
// name. The first read after a reload also sends change notices, because the list is filled at
// that moment.
Ref<ZoArray> ConflictsModel::dataClasses() {
    if (!dataClasses_) {
        auto names = ZoMutableArray::array();
        for (const auto& c : *conflicts())
            if (Ref<ZoString> n = static_cast<ConflictCollection*>(c.get())->dataClassName(); n && !names->containsObject(n))
                names->addObject(n);
        auto objects = ZoMutableArray::array();
        for (const auto& n : *names) objects->addObject(DataClassObject::dataClassWithName(n.get()));
        willChangeValueForKey(ZoStr("dataClasses"));
        dataClasses_ = objects;
        didChangeValueForKey(ZoStr("dataClasses"));
    }
    return dataClasses_;
}

// Groups the collections by data class name and keeps their order within each group. Collections
// without a class name are logged and left out, so the groups can hold fewer entries than
// conflicts().
Ref<ZoDictionary> ConflictsModel::conflictsForDataClass() {
    if (!byDataClass_) {
        auto by = ZoMutableDictionary::dictionary();
        for (const auto& o : *conflicts()) {
            auto* c = static_cast<ConflictCollection*>(o.get());
            Ref<ZoString> n = c->dataClassName();
            if (!n) {
                HZDLog(kConflictResolver, HZDLogError, "conflict: %@  has no dataclass name: %@", c, n.get());
                continue;
            }
            auto* list = cast<ZoMutableArray>(by->objectForKey(n));
            if (!list) {
                auto fresh = ZoMutableArray::array();
                by->setObject(fresh, n);
                list = fresh.get();
            }
            list->addObject(c);
        }
        // Stored only once complete; conflicts() above may run a reload, which resets this field.
        byDataClass_ = by;
    }
    return byDataClass_;
}

// A null or unknown name gives null, not an empty array, and the sorting and grouping methods
// below allow for that.
Ref<ZoArray> ConflictsModel::conflictsForDataClass(const ZoString* name) {
    return name ? Ref<ZoArray>(cast<ZoArray>(conflictsForDataClass()->objectForKey(name))) : nullptr;
}

namespace {
// Turns a null list into an empty array, so the sorted getters can be looped over directly.
Ref<ZoArray> sortedByEntity(const ZoArray* list) {
    if (!list) return ZoArray::array();
    return list->sortedArrayUsingComparator([](ZoObject* a, ZoObject* b) {
        return static_cast<ConflictCollection*>(a)->caseInsensitiveCompareEntityNames(static_cast<ConflictCollection*>(b));
    });
}
}  // namespace

Ref<ZoArray> ConflictsModel::sortedConflicts() {
    if (!sorted_) sorted_ = sortedByEntity(conflicts());
    return sorted_;
}

// Sorted anew on each call, unlike sortedConflicts, which keeps its result until the conflicts are
// replaced.
Ref<ZoArray> ConflictsModel::sortedConflictsForDataClass(const ZoString* name) { return sortedByEntity(conflictsForDataClass(name)); }

// The client sets must be equal, so a collection from A, B and C does not match a request for A
// and B. Null arguments give null, while an unknown class name gives an empty array.
Ref<ZoArray> ConflictsModel::similarConflictsWithSources(const ZoSet* sources, const ZoString* name) {
    if (!sources || !name) return nullptr;
    auto out = ZoMutableArray::array();
    if (Ref<ZoArray> list = conflictsForDataClass(name))
        for (const auto& c : *list)
            if (static_cast<ConflictCollection*>(c.get())->sourceIdentifiers()->isEqualToSet(sources)) out->addObject(c.get());
    return out;
}

// Places collections with equal client sets next to each other, and fills ranges with one number
// per result entry: the index of the last member of its group, or 0 if it stands alone. Source
// sets X, Y, X give the order first, third, second and the ranges 1, 1, 0.
Ref<ZoArray> ConflictsModel::sortedConflictsForDataClassSimilarConflictsRanges(const ZoString* name, Ref<ZoArray>* ranges) {
    auto result = ZoMutableArray::array();
    auto values = ZoMutableArray::array();
    Ref<ZoArray> list = conflictsForDataClass(name);
    if (list) {
        std::vector<bool> placed(list->count(), false);
        for (ZoUInteger i = 0; i < list->count(); ++i) {
            if (placed[i]) continue;
            auto* c = static_cast<ConflictCollection*>((*list)[i]);
            std::vector<ZoUInteger> group;
            // Starting at i is enough because earlier entries are already placed. The entry at i
            // matches itself, so the group is not empty and the subtraction below cannot wrap.
            for (ZoUInteger j = i; j < list->count(); ++j)
                if (!placed[j] && static_cast<ConflictCollection*>((*list)[j])->sourceIdentifiers()->isEqualToSet(c->sourceIdentifiers()))
                    group.push_back(j);
            // Must be computed before the group is added, while the result count is still the
            // index of its first member. A group of two added after three entries ends at 3 + 2 -
            // 1 = 4.
            ZoUInteger last = result->count() + group.size() - 1;
            for (ZoUInteger j : group) {
                placed[j] = true;
                result->addObject((*list)[j]);
                // Zero is free to mean a single entry, because a group of two or more ends at
                // index 1 at the earliest.
                values->addObject(ZoNumber::numberWithUnsignedLongLong(group.size() > 1 ? last : 0));
            }
        }
    }
    if (ranges) *ranges = values;
    return result;
}

// Only queues the collection. Its winner is read when saving, so it can still be changed after
// this call.
void ConflictsModel::addConflictToBeCommitted(ConflictCollection* c) {
    if (c) toBeCommitted_->addObject(c);
}
// Entries that are not collections become null in the cast and are dropped by the single-item
// method.
void ConflictsModel::addConflictsToBeCommitted(const ZoArray* list) {
    if (list)
        for (const auto& c : *list) addConflictToBeCommitted(cast<ConflictCollection>(c.get()));
}
void ConflictsModel::removeConflictToBeCommitted(ConflictCollection* c) {
    if (c) toBeCommitted_->removeObject(c);
}

// Returns client objects, not identifiers, for the queued collections that have a winner.
// Identifiers are gathered into a set first, so a client shared by several collections is looked
// up once.
Ref<ZoSet> ConflictsModel::toBeCommitedConflictsSources() {
    auto ids = ZoMutableSet::set();
    toBeCommitted_->forEach([&](ZoObject* o) {
        auto* c = static_cast<ConflictCollection*>(o);
        if (!c->tentativeWinner()) {
            HZDLog(kConflictResolver, HZDLogError, "(%s) Unresolved ConflictCollection object (%@) found in toBeCommitted list!",
                   "toBeCommitedConflictsSources", c);
            // Returns from the lambda only, so this collection is left out and the walk goes on to
            // the next.
            return;
        }
        Ref<ZoSet> sources = c->sourceIdentifiers();
        if (!sources || sources->count() == 0) {
            HZDLog(kConflictResolver, HZDLogError, "(%s) Resolved ConflictCollection object (%@) with no sources (%@)!",
                   "toBeCommitedConflictsSources", c, sources.get());
            return;
        }
        ids->unionSet(sources);
    });
    auto clients = ZoMutableSet::set();
    ids->forEach([&](ZoObject* o) {
        auto* id = static_cast<ZoString*>(o);
        Ref<HarloClient> client;
        try {
            client = manager()->clientWithIdentifier(id);
        } catch (const std::exception&) {
            HZDLog(kConflictResolver, HZDLogError, "Failed to get HarloClient object for clientId: %@ from server!  Exception: %@", id,
                   caughtException().get());
            return;
        }
        if (!client) {
            HZDLog(kConflictResolver, HZDLogWarning, "(%s) Failed to get HarloClient for clientId: %@", "toBeCommitedConflictsSources", id);
            return;
        }
        clients->addObject(client);
    });
    return clients;
}

// Winners must reach the nodes before the manager is asked to commit, and the reload comes last so
// the model shows the outcome.
void ConflictsModel::saveAndReload() {
    toBeCommitted_->forEach([](ZoObject* o) { static_cast<ConflictCollection*>(o)->commitWinner(); });
    if (HZDConflictManager* cm = conflictManager()) {
        try {
            // The returned array is not used. A failure is logged in its own block, so the commit
            // below is still tried.
            cm->conflicts();
        } catch (const std::exception&) {
            HZDLog(kConflictResolver, HZDLogError, "Failed to get conflicts from conflict manager!  Exception: %@", caughtException().get());
        }
        try {
            cm->commitNewlyResolvedConflicts();
        } catch (const std::exception&) {
            HZDLog(kConflictResolver, HZDLogError, "Failed to commit resolved conflicts to conflict manager!  Exception: %@",
                   caughtException().get());
        }
    }
    // Runs even after a failed commit, so the queue is not kept for another try and the reload
    // decides what is shown.
    toBeCommitted_->removeAllObjects();
    reloadConflictsFromServer();
}

}  // namespace syncui
