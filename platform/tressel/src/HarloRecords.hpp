#pragma once
// Records as the framework keeps them, and the owner bookkeeping that every
// write goes through: a working set of records over the truth file (or over
// records loaded into memory), with the owner pairs kept equal on both
// sides and sub-records going with their owners.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "HarloDatabase.hpp"
#include "tressel/HarloSchema.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel::records {

using Key = std::u16string;

zo::ZoString* entityOf(const zo::ZoDictionary* record);
// The identifiers a relationship value holds: a list, or one identifier.
std::vector<zo::Ref<zo::ZoString>> targets(const zo::ZoObject* value);
// The owner of a sub-record (the first target of its owner relationship),
// or null.
zo::Ref<zo::ZoString> ownerOf(HarloSchema* schema, const zo::ZoDictionary* record);

// Reads and writes of the records table (inside the caller's lock).
zo::Ref<zo::ZoDictionary> read(db::Database& d, const zo::ZoString* id, std::int64_t* seq = nullptr);
void write(db::Database& d, HarloSchema* schema, const zo::ZoString* id, const zo::ZoDictionary* record,
           std::int64_t seq);
bool remove(db::Database& d, const zo::ZoString* id);

struct Loaded {
    zo::Ref<zo::ZoString> id;
    zo::Ref<zo::ZoDictionary> record;
    std::int64_t seq = 0;
};
// Every record of the entities, in the order they were first stored.
std::vector<Loaded> readEntities(db::Database& d, const std::vector<zo::Ref<zo::ZoString>>& entities);

// A change of one record: properties set or cleared. A property whose
// change only fills keeps a value the record already has.
struct Delta {
    zo::Ref<zo::ZoString> id;
    zo::Ref<zo::ZoString> entity;
    bool create = false;
    bool remove = false;
    bool attach = false;  // only: a sub-record joins its owner's list
    struct Change {
        zo::Ref<zo::ZoString> property;
        zo::Ref<zo::ZoObject> value;  // null clears
        bool fillOnly = false;
    };
    std::vector<Change> changes;
};

// Records by truth identifier with the changes made to them. Backed by the
// truth file (read on demand) or by nothing (everything put in first).
class WorkingSet {
public:
    WorkingSet(HarloSchema* schema, db::Database* database) : schema_(schema), db_(database) {}

    // Loads a record known to exist (memory-backed sets).
    void preload(const zo::ZoString* id, zo::ZoDictionary* record, std::int64_t seq);

    // The record as it now stands (a mutable dictionary owned by the set),
    // or null when there is none.
    zo::ZoMutableDictionary* get(const zo::ZoString* id);
    std::int64_t sequence(const zo::ZoString* id);
    bool contains(const zo::ZoString* id) { return get(id) != nullptr; }

    // Applies a change, then keeps the owner pairs equal.
    void apply(const Delta& delta);
    // Deletes a record and, with it, every sub-record it owns.
    void removeWithSubRecords(const zo::ZoString* id);

    // What changed: written records and deleted identifiers.
    const std::vector<Key>& order() const { return order_; }
    bool isDirty(const Key& id) const;
    bool isDeleted(const Key& id) const;
    // Every record the set holds now, in load order (memory-backed sets).
    template <class F>
    void forEach(F&& f) {
        for (const auto& k : order_) {
            auto it = entries_.find(k);
            if (it != entries_.end() && it->second.record) f(it->second.id.get(), it->second.record.get(), it->second.seq);
        }
    }
    // Writes what changed into the truth file (inside a transaction).
    void writeChanges();
    // Records changed or deleted since the last call.
    std::vector<Key> takeTouched();

private:
    struct Entry {
        zo::Ref<zo::ZoString> id;
        zo::Ref<zo::ZoMutableDictionary> record;  // null: deleted or missing
        std::int64_t seq = 0;
        bool dirty = false;
        bool deleted = false;
        Key owner;  // current owner, for the index
    };
    Entry* entry(const zo::ZoString* id);
    void put(Entry& e, zo::Ref<zo::ZoMutableDictionary> record);
    void setOwnerIndex(Entry& e, const Key& owner);
    std::vector<zo::Ref<zo::ZoString>> subRecordsOf(const zo::ZoString* id);
    void reconcileAsMaster(Entry& master, const HarloOwnerPair& pair);
    void reconcileAsSub(Entry& sub, const HarloOwnerPair& pair, const Key& oldOwner);
    void removeFromList(const Key& masterId, const zo::ZoString* listRel, const zo::ZoString* subId);

    HarloSchema* schema_;
    db::Database* db_;
    std::unordered_map<Key, Entry> entries_;
    std::vector<Key> order_;
    std::unordered_map<Key, std::unordered_set<Key>> byOwner_;
    std::unordered_set<Key> touched_;
    std::vector<Key> touchedOrder_;
};

}  // namespace tressel::records
