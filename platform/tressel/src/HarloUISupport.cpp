// The framework's side of the UI library: alert keys, the conflicts-changed
// notification, held-back client changes and the client-store view, and
// the node queries the alert's details need.
#include "tressel/HarloUISupport.hpp"

#include <atomic>
#include <map>

#include "HarloCalls.hpp"
#include "HarloDatabase.hpp"
#include "tressel/HZDLog.hpp"
#include "tressel/HarloManager.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace tressel {

const ZoConstantString HarloConflictsChangedNotification{"HarloConflictsChangedNotification"};
const ZoConstantString HarloAirbagClientIdKey{"HarloAirbagClientIdKey"};
const ZoConstantString HarloAirbagChangesKey{"HarloAirbagChangesKey"};
const ZoConstantString HarloAirbagAddedRecordIdsKey{"HarloAirbagAddedRecordIdsKey"};
const ZoConstantString HarloAirbagModifiedRecordIdsKey{"HarloAirbagModifiedRecordIdsKey"};
const ZoConstantString HarloAirbagDeletedRecordIdsKey{"HarloAirbagDeletedRecordIdsKey"};
const ZoConstantString HarloAirbagIdentityMatchedRecordIdMap{"HarloAirbagIdentityMatchedRecordIdMap"};
const ZoConstantString HarloAirbagSubEntityToTruthParentKey{"HarloAirbagSubEntityToTruthParentKey"};
const ZoConstantString HarloAirbagSubEntityToClientParentKey{"HarloAirbagSubEntityToClientParentKey"};
const ZoConstantString HarloAirbagSubEntityToEntityName{"HarloAirbagSubEntityToEntityName"};

namespace {

std::atomic<int> gLanguageCalls{0};

// Safe to repeat, so users of the table call it first instead of relying on a setup step. The
// primary key allows one row per client and record; a NULL body stands for a record the client
// should see as absent.
void ensureHeldTable(db::Database& d) {
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    d.exec("CREATE TABLE IF NOT EXISTS held_changes(client TEXT NOT NULL, id TEXT NOT NULL, body BLOB,"
           " PRIMARY KEY(client, id))");
}

db::Database& need(const std::shared_ptr<db::Database>& d) {
    // Raising here lets callers work with a plain reference and no further null checks.
    if (!d) ZoException::raise(HarloTruthException, "the truth file cannot be opened");
    return *d;
}

// The client's store: its held-back changes first, then the truth.
class HarloClientStoreView : public HarloRecordView {
public:
    HarloClientStoreView(const ZoString* client, const ZoDictionary* matched, const ZoArray* entityNames) {
        // The identifier, the map and the entity names are taken into the view's own objects,
        // because records are fetched later, when the caller may have changed its collections.
        clientIdentifier_ = ZoString::stringWithString(client);
        matched_ = matched ? ZoDictionary::dictionaryWithDictionary(matched) : ZoDictionary::dictionary();
        entityNames_ = entityNames ? ZoSet::setWithArray(entityNames) : nullptr;
    }

protected:
    // Resolves each identifier in two steps: a held row for this client wins, otherwise the truth
    // is asked, under the matched identifier if there is one. With matched {c1: t9} and no held
    // row for c1, the truth's t9 is returned under the key c1. Identifiers that yield no record
    // are missing from the result.
    Ref<ZoDictionary> fetchRecords(const ZoArray* identifiers) override {
        auto out = ZoMutableDictionary::dictionary();
        auto& d = need(HarloManager::sharedManager()->database());
        ensureHeldTable(d);
        Ref<HarloTruth> truth = HarloManager::sharedManager()->truth();
        for (const auto& o : *identifiers) {
            auto* id = cast<ZoString>(o.get());
            if (!id) continue;
            Ref<ZoDictionary> r;
            // Kept apart from r because a held row with a NULL body leaves r null and must still
            // stop the fall-through to the truth.
            bool held = false;
            {
                // The inner block ends the statement and releases the lock before the truth is
                // read.
                std::lock_guard<std::recursive_mutex> hold(d.lock());
                db::Statement s(d, "SELECT body FROM held_changes WHERE client = ? AND id = ?");
                s.bind(1, clientIdentifier_).bind(2, id);
                if (s.step()) {
                    held = true;
                    if (!s.isNull(0)) {
                        Ref<ZoObject> body = db::decodeRecord(s.blob(0));
                        r = cast<ZoDictionary>(body.get());
                    }
                }
            }
            if (!held) {
                auto* truthId = cast<ZoString>(matched_->objectForKey(id));
                r = truth->recordWithIdentifier(truthId ? truthId : id);
            }
            if (!r) continue;
            // Filtering looks at the record finally chosen, so a held-back version is judged by
            // its own entity name, not by that of the truth's record.
            if (entityNames_ && !entityNames_->containsObject(r->objectForKey(HarloRecordEntityNameKey.get()))) continue;
            out->setObject(r, id);
        }
        return out;
    }

private:
    Ref<ZoDictionary> matched_;
    Ref<ZoSet> entityNames_;
};

bool sameValue(ZoObject* a, ZoObject* b) {
    // Identity also covers two nulls, which count as the same; a null against a value falls
    // through to false.
    if (a == b) return true;
    return a && b && a->isEqual(b);
}

}  // namespace

// Turns key-to-value into value-to-set-of-keys, so keys sharing a value are not lost: {a: 1, b: 1,
// c: 2} becomes {1: {a, b}, 2: {c}}. Entries whose value is neither a string nor a number are
// skipped, and null input gives an empty dictionary.
Ref<ZoDictionary> hzd_reversedDictionaryUsingSets(const ZoDictionary* dictionary) {
    auto out = ZoMutableDictionary::dictionary();
    if (!dictionary) return out;
    for (const auto& e : dictionary->entries()) {
        ZoObject* value = e.value.get();
        if (!cast<ZoString>(value) && !cast<ZoNumber>(value)) continue;
        auto* set = cast<ZoMutableSet>(out->objectForKey(value));
        if (!set) {
            Ref<ZoMutableSet> made = ZoMutableSet::set();
            out->setObject(made, value);
            // The local reference ends with this block, so the raw pointer relies on the
            // dictionary holding this very set.
            set = made.get();
        }
        set->addObject(e.key.get());
    }
    return out;
}

void setCustomAppLanguageFromOrvida() {
    ++gLanguageCalls;
    HZDLog(ZoStr("Framework"), HZDLogDebug, "custom app language taken");
}

int setCustomAppLanguageFromOrvidaCallCount() { return gLanguageCalls.load(); }

// Replaces everything held back for the client instead of merging: the old rows go first, then one
// row is written per entry. Null or empty changes therefore just clear the client's rows, and
// other clients' rows are untouched.
void HarloHoldBackClientChanges(const ZoString* clientIdentifier, const ZoDictionary* changes) {
    if (!clientIdentifier) ZoException::raise(ZoInvalidArgumentException, "held-back changes need a client");
    auto& d = need(HarloManager::sharedManager()->database());
    ensureHeldTable(d);
    // The delete and the inserts share one transaction, so the old set is not committed away
    // without its replacement.
    db::Database::Transaction t(d);
    {
        db::Statement s(d, "DELETE FROM held_changes WHERE client = ?");
        s.bind(1, clientIdentifier).run();
    }
    if (changes)
        for (const auto& e : changes->entries()) {
            auto* id = cast<ZoString>(e.key.get());
            if (!id) continue;
            db::Statement s(d, "INSERT INTO held_changes(client, id, body) VALUES(?, ?, ?)");
            s.bind(1, clientIdentifier).bind(2, id);
            // A value that is not a dictionary is stored as NULL, which the client-store view
            // reads as a record that is gone.
            if (auto* r = cast<ZoDictionary>(e.value.get())) s.bindBlob(3, db::encodeRecord(r));
            else s.bindNull(3);
            s.run();
        }
    t.commit();
}

void HarloPostConflictsChanged() {
    ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(HarloConflictsChangedNotification.get(), nullptr);
}

Ref<HarloRecordView> HarloManager::viewOfClientStoreWithIdentifier(const ZoString* clientIdentifier,
                                                                  const ZoDictionary* identityMatchedRecordIdMap,
                                                                  const ZoArray* entityNames) {
    frameworkCall("viewOfClientStoreWithIdentifier:identityMatchedRecordIdMap:entityNames:");
    // Without a client there is no view. The database is not opened here; a missing truth file
    // shows up when records are fetched.
    if (!clientIdentifier) return nullptr;
    return make<HarloClientStoreView>(clientIdentifier, identityMatchedRecordIdMap, entityNames);
}

// Compares attributes in the manager's order and gives each side its own list. With {first: Ana,
// phone: 1} here and {first: Ana, phone: 2, city: Rome} there, this side gets phone and the other
// gets phone and city, provided the entity has those attributes.
Ref<ZoArray> HarloRecordGraphNode::interestingAttributeKeysComparedWithNode(HarloRecordGraphNode* other,
                                                                             Ref<ZoArray>* otherKeys) const {
    auto* manager = HarloManager::sharedManager();
    auto keysOf = [&](const HarloRecordGraphNode* node, const HarloRecordGraphNode* against) {
        auto out = ZoMutableArray::array();
        if (!node || !node->record()) return out;
        Ref<ZoString> entity = node->entityName();
        Ref<ZoArray> attributes = manager->attributeNamesOnEntityName(entity);
        if (!attributes) return out;
        for (const auto& a : *attributes) {
            ZoObject* mine = node->record()->objectForKey(a.get());
            ZoObject* theirs = against && against->record() ? against->record()->objectForKey(a.get()) : nullptr;
            // An attribute this side lacks is not listed for it; it turns up in the other side's
            // list when that one has a value.
            if (!mine) continue;
            if (!against || !sameValue(mine, theirs)) out->addObject(a.get());
        }
        return out;
    };
    // The same comparison with the roles swapped. A null other node gives an empty list here,
    // while this node then lists every attribute it has a value for.
    if (otherKeys) *otherKeys = keysOf(other, this);
    return keysOf(this, other);
}

Ref<ZoDictionary> HarloRecordGraphNode::orderedSubentityIdsFromIds(const ZoSet* ids, const ZoDictionary* entityNames) const {
    return orderedSubentityIdsFromIds(ids, entityNames, nullptr, false);
}

// Works in two passes: first each identifier is assigned to one relationship of this node's
// entity, then the identifiers within each relationship are put in order. The result maps
// relationship names to ordered identifier arrays; relationships that receive no identifier do not
// appear.
Ref<ZoDictionary> HarloRecordGraphNode::orderedSubentityIdsFromIds(const ZoSet* ids, const ZoDictionary* entityNames,
                                                                   const ZoDictionary* defaultOrder, bool) const {
    auto out = ZoMutableDictionary::dictionary();
    if (!ids || !ids->count()) return out;
    auto* manager = HarloManager::sharedManager();
    Ref<ZoString> entity = entityName();
    Ref<ZoArray> mine = manager->relationshipNamesOnEntityName(entity);
    // Relationship -> the identifiers in it.
    std::map<std::u16string, Ref<ZoMutableArray>> byRelationship;
    // Keeps the name objects, which the map's plain string keys do not, for use as keys of the
    // result.
    std::vector<Ref<ZoString>> relationshipOrder;
    auto bucket = [&](ZoString* relationship) {
        auto& slot = byRelationship[relationship->u16()];
        if (!slot) {
            slot = ZoMutableArray::array();
            relationshipOrder.push_back(relationship);
        }
        return slot.get();
    };
    // A set has no dependable order, so the identifiers are sorted first. Members that neither the
    // record nor the default order mentions then come out the same way each time.
    Ref<ZoMutableArray> sortedIds = ZoMutableArray::arrayWithArray(ids->allObjects());
    sortedIds->sortUsingComparator([](ZoObject* a, ZoObject* b) {
        auto* x = cast<ZoString>(a);
        auto* y = cast<ZoString>(b);
        return x && y ? x->compare(y) : ZoOrderedSame;
    });
    for (const auto& o : *sortedIds) {
        auto* id = cast<ZoString>(o.get());
        auto* childEntity = entityNames ? cast<ZoString>(entityNames->objectForKey(o.get())) : nullptr;
        Ref<ZoString> relationship;
        // The schema is tried first: take the child's relationship to its parent, then the first
        // of its inverses that this entity has.
        if (childEntity && mine) {
            Ref<ZoString> up = manager->parentRelationshipNameForEntityName(childEntity);
            Ref<ZoArray> inverse = up ? manager->inverseRelationshipNamesForRelationshipName(up, childEntity, entity) : nullptr;
            if (inverse)
                for (const auto& r : *inverse)
                    if (mine->containsObject(r.get())) {
                        relationship = cast<ZoString>(r.get());
                        break;
                    }
        }
        // When the schema gives no answer, the first relationship whose list in this node's own
        // record contains the identifier is used.
        if (!relationship && record_ && mine)
            for (const auto& r : *mine)
                if (auto* list = cast<ZoArray>(record_->objectForKey(r.get())); list && list->containsObject(id)) {
                    relationship = cast<ZoString>(r.get());
                    break;
                }
        // An identifier that neither route can place is left out of the result.
        if (!relationship) continue;
        bucket(relationship)->addObject(id);
    }
    for (auto& relationship : relationshipOrder) {
        ZoMutableArray* members = byRelationship[relationship->u16()];
        auto ordered = ZoMutableArray::array();
        // Adds the identifiers of one ordering that are members and not yet placed, so earlier
        // calls take precedence and nothing is listed twice.
        auto take = [&](const ZoArray* order) {
            if (!order) return;
            for (const auto& id : *order)
                if (members->containsObject(id.get()) && !ordered->containsObject(id.get())) ordered->addObject(id.get());
        };
        // The record's own order leads, then the default order, then the sorted rest. Members a,
        // b, c, d with record order c, x, a and default order d, c come out as c, a, d, b; x is
        // dropped because it is not a member.
        take(record_ ? cast<ZoArray>(record_->objectForKey(relationship.get())) : nullptr);
        take(defaultOrder ? cast<ZoArray>(defaultOrder->objectForKey(relationship.get())) : nullptr);
        take(members);
        out->setObject(ordered, relationship.get());
    }
    return out;
}

}  // namespace tressel
