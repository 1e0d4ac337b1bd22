/*
 * Stores records as database rows and works out changes to them in memory, keeping owner
 * relationships and the owners' lists in step. A WorkingSet loads records on demand; apply works a
 * delta into one and, through the reconcile methods, into the owners and sub-records it affects.
 * put marks each of them changed, and writeChanges then writes them out with new sequence numbers.
 * A change to a record must end in put, or the owner index, the touched list and the dirty flag
 * fall behind.
 */
#include "HarloRecords.hpp"

#include <algorithm>

#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"

using namespace zo;

namespace tressel::records {

ZoString* entityOf(const ZoDictionary* record) {
    return record ? cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())) : nullptr;
}

// Brings the forms of a relationship value to one: a list gives its strings in order, a single
// string gives one element, and other values give none.
std::vector<Ref<ZoString>> targets(const ZoObject* value) {
    std::vector<Ref<ZoString>> out;
    if (auto* list = cast<ZoArray>(const_cast<ZoObject*>(value))) {
        out.reserve(list->count());
        for (const auto& o : *list)
            if (auto* s = cast<ZoString>(o.get())) out.emplace_back(s);
    } else if (auto* one = cast<ZoString>(const_cast<ZoObject*>(value))) {
        out.emplace_back(one);
    }
    return out;
}

// Goes through the owner relationships in the schema's order and takes the first target found, so
// a record has at most one owner even if several relationships are filled.
Ref<ZoString> ownerOf(HarloSchema* schema, const ZoDictionary* record) {
    auto* entity = entityOf(record);
    if (!entity) return nullptr;
    for (const auto* pair : schema->ownerPairsOfSubEntity(entity)) {
        auto t = targets(record->objectForKey(pair->ownerRelationship.get()));
        if (!t.empty()) return t.front();
    }
    return nullptr;
}

Ref<ZoDictionary> read(db::Database& d, const ZoString* id, std::int64_t* seq) {
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    db::Statement s(d, "SELECT record, seq FROM records WHERE id = ?");
    s.bind(1, id);
    // seq stays untouched when there is no row, so the caller must set it beforehand.
    if (!s.step()) return nullptr;
    if (seq) *seq = s.integer(1);
    return cast<ZoDictionary>(db::decodeRecord(s.blob(0)));
}

// The owner column is worked out from the record at each write, because subRecordsOf looks
// sub-records up by it. ON CONFLICT updates the row in place, so it keeps its rowid and with it
// its position in readEntities.
void write(db::Database& d, HarloSchema* schema, const ZoString* id, const ZoDictionary* record, std::int64_t seq) {
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    db::Statement s(d,
                    "INSERT INTO records(id, entity, owner, seq, record) VALUES(?, ?, ?, ?, ?) "
                    "ON CONFLICT(id) DO UPDATE SET entity = excluded.entity, owner = excluded.owner, "
                    "seq = excluded.seq, record = excluded.record");
    s.bind(1, id).bind(2, entityOf(record)).bind(3, ownerOf(schema, record).get()).bind(4, seq);
    s.bindBlob(5, db::encodeRecord(record));
    s.run();
}

bool remove(db::Database& d, const ZoString* id) {
    // sqlite3_changes reports on the connection's latest change, so the lock covers both the
    // delete and the count.
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    db::Statement s(d, "DELETE FROM records WHERE id = ?");
    s.bind(1, id).run();
    return sqlite3_changes(d.handle()) > 0;
}

std::vector<Loaded> readEntities(db::Database& d, const std::vector<Ref<ZoString>>& entities) {
    std::vector<Loaded> out;
    if (entities.empty()) return out;
    std::string sql = "SELECT id, record, seq FROM records WHERE entity IN (";
    // One placeholder per entity: three entities give IN (?, ?, ?). Bind positions start at 1,
    // result columns at 0.
    for (size_t i = 0; i < entities.size(); ++i) sql += i ? ", ?" : "?";
    sql += ") ORDER BY rowid";
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    db::Statement s(d.handle(), sql.c_str());
    for (size_t i = 0; i < entities.size(); ++i) s.bind(static_cast<int>(i + 1), entities[i].get());
    while (s.step()) {
        auto record = cast<ZoDictionary>(db::decodeRecord(s.blob(1)));
        if (!record) continue;  // unreadable: logged by decode, taken as absent
        out.push_back({s.text(0), record, s.integer(2)});
    }
    return out;
}

// ---- WorkingSet ----

namespace {
// The set edits records in place, so it works on a copy and leaves the dictionary passed in alone.
Ref<ZoMutableDictionary> mutableRecord(const ZoDictionary* record) {
    return record ? static_ref_cast<ZoMutableDictionary>(record->mutableCopy()) : nullptr;
}
// An empty key stands for no identifier or no owner.
Key keyOf(const ZoString* s) { return s ? s->u16() : Key(); }
}  // namespace

// Puts an already read record into the set, which saves entry a query. A second preload of an id
// replaces record and sequence but leaves its place in order_.
void WorkingSet::preload(const ZoString* id, ZoDictionary* record, std::int64_t seq) {
    Key k = keyOf(id);
    auto [it, fresh] = entries_.try_emplace(k);
    if (fresh) order_.push_back(k);
    Entry& e = it->second;
    e.id = const_cast<ZoString*>(id);
    e.record = mutableRecord(record);
    e.seq = seq;
    setOwnerIndex(e, keyOf(ownerOf(schema_, e.record)));
}

// Finds or loads an entry and never returns null. An id without a row gets an entry without a
// record, so the database is asked once per id, and callers must test record before use. With no
// database, each entry made here starts that way.
WorkingSet::Entry* WorkingSet::entry(const ZoString* id) {
    Key k = keyOf(id);
    auto it = entries_.find(k);
    if (it != entries_.end()) return &it->second;
    Entry e;
    e.id = const_cast<ZoString*>(id);
    if (db_) {
        std::int64_t seq = 0;
        e.record = mutableRecord(read(*db_, id, &seq));
        e.seq = seq;
    }
    auto& placed = entries_.emplace(k, std::move(e)).first->second;
    order_.push_back(k);
    if (placed.record) setOwnerIndex(placed, keyOf(ownerOf(schema_, placed.record)));
    return &placed;
}

ZoMutableDictionary* WorkingSet::get(const ZoString* id) {
    if (!id) return nullptr;
    return entry(id)->record.get();
}

std::int64_t WorkingSet::sequence(const ZoString* id) { return id ? entry(id)->seq : 0; }

// Looks only at entries already in the set and, unlike get, loads nothing.
bool WorkingSet::isDirty(const Key& id) const {
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.dirty;
}

// True after put has taken the record away, until put stores one again. An id that had no row to
// begin with does not count as deleted.
bool WorkingSet::isDeleted(const Key& id) const {
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.deleted;
}

// Moves the entry from its old owner's set to the new one. e.owner must still hold the old owner
// on entry, as the old set is found through it.
void WorkingSet::setOwnerIndex(Entry& e, const Key& owner) {
    Key self = keyOf(e.id);
    if (!e.owner.empty()) {
        auto it = byOwner_.find(e.owner);
        if (it != byOwner_.end()) it->second.erase(self);
    }
    e.owner = owner;
    if (!owner.empty()) byOwner_[owner].insert(self);
}

// A null record means deletion: the entry stays, so that writeChanges can delete the row.
// touchedOrder_ lists an id once, at its first change.
void WorkingSet::put(Entry& e, Ref<ZoMutableDictionary> record) {
    e.record = std::move(record);
    e.dirty = true;
    e.deleted = !e.record;
    setOwnerIndex(e, e.record ? keyOf(ownerOf(schema_, e.record)) : Key());
    Key k = keyOf(e.id);
    if (touched_.insert(k).second) touchedOrder_.push_back(k);
}

std::vector<Ref<ZoString>> WorkingSet::subRecordsOf(const ZoString* id) {
    if (db_) {
        // Load what the file holds under this owner, so the index is whole.
        std::vector<Ref<ZoString>> stored;
        {
            std::lock_guard<std::recursive_mutex> hold(db_->lock());
            db::Statement s(*db_, "SELECT id FROM records WHERE owner = ?");
            s.bind(1, id);
            while (s.step()) stored.push_back(s.text(0));
        }
        // entry leaves a record already in the set as it is, so one that was given another owner
        // in memory is not listed again under the owner stored in the file.
        for (const auto& sid : stored) entry(sid);
    }
    std::vector<Ref<ZoString>> out;
    auto it = byOwner_.find(keyOf(id));
    if (it == byOwner_.end()) return out;
    for (const auto& k : it->second) {
        auto e = entries_.find(k);
        if (e != entries_.end() && e->second.record) out.push_back(e->second.id);
    }
    // The index is a hash set: keep the order stable.
    std::sort(out.begin(), out.end(), [](const Ref<ZoString>& a, const Ref<ZoString>& b) { return a->u16() < b->u16(); });
    return out;
}

void WorkingSet::removeFromList(const Key& masterId, const ZoString* listRel, const ZoString* subId) {
    if (masterId.empty()) return;
    auto masterName = ZoString::stringWithU16(masterId);
    Entry* m = entry(masterName);
    if (!m->record) return;
    auto list = targets(m->record->objectForKey(listRel));
    auto kept = ZoMutableArray::array();
    bool found = false;
    for (const auto& t : list) {
        if (t->isEqualToString(subId)) found = true;
        else kept->addObject(t);
    }
    // A master that did not list the sub-record is not marked changed.
    if (!found) return;
    auto rec = m->record;
    rec->setObject(kept, const_cast<ZoString*>(listRel));
    put(*m, rec);
}

// Takes the record out of its owner's list, deletes it, then does the same for each sub-record.
// The record is cleared before the descent, so a ring of owners ends at the check for a missing
// record.
void WorkingSet::removeWithSubRecords(const ZoString* id) {
    Entry* e = entry(id);
    if (!e->record) return;
    auto record = e->record;
    Ref<ZoString> self = e->id;
    if (auto owner = ownerOf(schema_, record)) {
        if (auto* m = get(owner)) {
            if (const auto* pair = schema_->ownerPair(entityOf(record), entityOf(m)))
                removeFromList(keyOf(owner), pair->listRelationship, self);
        }
    }
    // The calls above may have added entries, so the entry is looked up again.
    e = entry(self);
    put(*e, nullptr);
    for (const auto& sub : subRecordsOf(self)) removeWithSubRecords(sub);
}

// Makes the sub-records follow the master's list. Listed ones get this master as owner and leave
// the list of their former owner; owned ones that are not listed are deleted with their own
// sub-records. For [a, a, b] where b has no record, the list becomes [a].
void WorkingSet::reconcileAsMaster(Entry& masterEntry, const HarloOwnerPair& pair) {
    Ref<ZoString> masterId = masterEntry.id;
    auto listed = targets(masterEntry.record->objectForKey(pair.listRelationship.get()));
    auto kept = ZoMutableArray::array();
    std::unordered_set<Key> keptKeys;
    for (const auto& s : listed) {
        Entry* sub = entry(s);
        if (!sub->record || !entityOf(sub->record) || !entityOf(sub->record)->isEqualToString(pair.subEntityName))
            continue;  // not a record of the sub-entity: dropped from the list
        if (!keptKeys.insert(keyOf(s)).second) continue;
        kept->addObject(s);
        auto owner = ownerOf(schema_, sub->record);
        if (!owner || !owner->isEqualToString(masterId)) {
            Key oldOwner = keyOf(owner);
            auto rec = sub->record;
            rec->setObject(ZoArray::arrayWithObject(masterId), pair.ownerRelationship.get());
            put(*sub, rec);
            if (!oldOwner.empty() && oldOwner != keyOf(masterId)) {
                if (auto* old = get(ZoString::stringWithU16(oldOwner))) {
                    if (const auto* oldPair = schema_->ownerPair(pair.subEntityName, entityOf(old)))
                        removeFromList(oldOwner, oldPair->listRelationship, s);
                }
            }
        }
    }
    Entry* m = entry(masterId);
    if (!m->record) return;
    if (kept->count() != listed.size()) {
        auto rec = m->record;
        rec->setObject(kept, pair.listRelationship.get());
        put(*m, rec);
    }
    // A sub-record its owner no longer lists goes.
    for (const auto& sub : subRecordsOf(masterId)) {
        if (keptKeys.count(keyOf(sub))) continue;
        auto* r = get(sub);
        if (r && entityOf(r) && entityOf(r)->isEqualToString(pair.subEntityName)) removeWithSubRecords(sub);
    }
}

// Makes the lists follow a sub-record's owner relationship. If s moves from m1 with [s, t] to m2
// with [u], the lists become [t] and [u, s]. With no owner left, only the removal happens.
void WorkingSet::reconcileAsSub(Entry& subEntry, const HarloOwnerPair& pair, const Key& oldOwner) {
    Ref<ZoString> subId = subEntry.id;
    auto owner = ownerOf(schema_, subEntry.record);
    Key newOwner = keyOf(owner);
    if (!oldOwner.empty() && oldOwner != newOwner) {
        if (auto* old = get(ZoString::stringWithU16(oldOwner))) {
            if (const auto* oldPair = schema_->ownerPair(pair.subEntityName, entityOf(old)))
                removeFromList(oldOwner, oldPair->listRelationship, subId);
        }
    }
    if (!owner) return;
    Entry* m = entry(owner);
    if (!m->record) return;
    const auto* newPair = schema_->ownerPair(pair.subEntityName, entityOf(m->record));
    if (!newPair) return;
    auto list = targets(m->record->objectForKey(newPair->listRelationship.get()));
    for (const auto& t : list)
        if (t->isEqualToString(subId)) return;
    auto grown = ZoMutableArray::array();
    for (const auto& t : list) grown->addObject(t);
    grown->addObject(subId);
    auto rec = m->record;
    rec->setObject(grown, newPair->listRelationship.get());
    put(*m, rec);
}

void WorkingSet::apply(const Delta& delta) {
    if (delta.remove) {
        removeWithSubRecords(delta.id);
        return;
    }
    Entry* e = entry(delta.id);
    if (delta.attach) {
        if (!e->record) return;
        auto pairs = schema_->ownerPairsOfSubEntity(entityOf(e->record));
        // e->owner is the owner the record names now, so nothing is removed from a former owner;
        // the step can only add the record to its owner's list.
        if (!pairs.empty()) reconcileAsSub(*e, *pairs.front(), e->owner);
        return;
    }
    Ref<ZoMutableDictionary> rec = e->record;
    if (!rec) {
        if (!delta.create) return;  // deleted meanwhile: the deletion stands
        rec = ZoMutableDictionary::dictionary();
        rec->setObject(delta.entity, HarloRecordEntityNameKey.get());
    }
    // Taken before the loop, since rec is the entry's own record and is changed in place;
    // afterwards the former owner could no longer be read from it.
    Key oldOwner = keyOf(ownerOf(schema_, rec));
    std::unordered_set<Key> changed;
    for (const auto& c : delta.changes) {
        // fillOnly sets a value only where there is none. Equal values and removals of absent ones
        // are skipped below as well, and none of these lead to reconciling.
        if (c.fillOnly && rec->objectForKey(c.property)) continue;
        ZoObject* now = rec->objectForKey(c.property);
        if (c.value) {
            if (now && now->isEqual(c.value)) continue;
            rec->setObject(c.value, c.property);
        } else {
            if (!now) continue;
            rec->removeObjectForKey(c.property.get());
        }
        changed.insert(c.property->u16());
    }
    put(*e, rec);
    auto* entity = entityOf(rec);
    Ref<ZoString> id = e->id;
    for (const auto* pair : schema_->ownerPairsOfMasterEntity(entity)) {
        if (!changed.count(pair->listRelationship->u16())) continue;
        Entry* m = entry(id);
        // The record is tested for each pair, since reconciling can delete records.
        if (m->record) reconcileAsMaster(*m, *pair);
    }
    auto subPairs = schema_->ownerPairsOfSubEntity(entity);
    if (!subPairs.empty() && changed.count(subPairs.front()->ownerRelationship->u16())) {
        Entry* s = entry(id);
        if (s->record) reconcileAsSub(*s, *subPairs.front(), oldOwner);
    }
}

void WorkingSet::writeChanges() {
    if (!db_) return;
    std::int64_t seq = 0;
    bool any = false;
    // Entries are written in the order they came into the set. With a stored sequence of 7, two
    // changed records and one deletion, the records get 8 and 9, the deletion gets no number, and
    // 9 is stored at the end.
    for (const auto& k : order_) {
        Entry& e = entries_[k];
        if (!e.dirty) continue;
        if (!any) {
            any = true;
            db::Statement s(*db_, "SELECT value FROM meta WHERE key = 'sequence'");
            if (s.step()) seq = s.integer(0);
        }
        if (e.record) {
            e.seq = ++seq;
            write(*db_, schema_, e.id, e.record, e.seq);
        } else {
            remove(*db_, e.id);
        }
        // Only dirty is reset, so isDeleted and takeTouched still answer after the write.
        e.dirty = false;
    }
    if (any) {
        db::Statement s(*db_, "UPDATE meta SET value = ? WHERE key = 'sequence'");
        s.bind(1, seq).run();
    }
}

// Hands over the ids changed since the last call, in the order of their first change, and starts
// the list afresh.
std::vector<Key> WorkingSet::takeTouched() {
    std::vector<Key> out;
    out.swap(touchedOrder_);
    touched_.clear();
    return out;
}

}  // namespace tressel::records
