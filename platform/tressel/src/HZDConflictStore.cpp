// The conflict manager over the truth file, and the record views.
#include "HarloCalls.hpp"
#include "HarloDatabase.hpp"
#include "tressel/HZDConflicts.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloRecordGraph.hpp"
#include "tressel/HarloUISupport.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace tressel {

// Keeps conflicts as rows of the truth file's conflicts table and lets them be listed, settled or
// dropped. recordConflict writes at once, merging into the record's unresolved row if there is
// one. The manager works on a loaded copy: winners set on those conflicts and queued removals
// reach the file through commitNewlyResolvedConflicts and commit, and a reload forgets whatever
// was not committed. The record view at the other end reads the truth and lays one client's side
// of the unresolved conflicts over copies of its records, storing nothing.
ZO_DEFINE_CLASS(HZDConflictManager, ZoObject)

namespace {

db::Database& need(const std::shared_ptr<db::Database>& d) {
    if (!d) ZoException::raise(HarloTruthException, "the truth file cannot be opened");
    return *d;
}

// The table is made on first use, so callers run this before their own statements. A NULL winner
// marks a conflict as unresolved. The lock is recursive, so a thread that already holds it may
// call this.
void ensureTable(db::Database& d) {
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    d.exec("CREATE TABLE IF NOT EXISTS conflicts(id TEXT PRIMARY KEY, record TEXT NOT NULL, entity TEXT NOT NULL,"
           " body BLOB NOT NULL, winner TEXT)");
}

// Tags the value by its key so that decodeValue can tell the three kinds apart. A list of "a" and
// a deleted member becomes {members: [{value: a}, {deleted: yes}]}. A null pointer is stored as
// deleted, while a live value with nothing in it becomes an empty dictionary.
Ref<ZoObject> encodeValue(HZDPropertyValue* v) {
    auto d = ZoMutableDictionary::dictionary();
    if (!v || v->isDeleted()) d->setObject(ZoNumber::yes(), "deleted");
    else if (v->propertyType() == HZDPropertyValue::kListType) {
        auto members = ZoMutableArray::array();
        for (const auto& m : *v->members()) members->addObject(encodeValue(cast<HZDPropertyValue>(m.get())));
        d->setObject(members, "members");
    } else if (v->value()) d->setObject(v->value(), "value");
    return d;
}

Ref<HZDPropertyValue> decodeValue(ZoObject* o) {
    auto* d = cast<ZoDictionary>(o);
    // The presence of the "deleted" key decides, whatever it holds, and anything that is not a
    // dictionary also reads as deleted. An empty dictionary passes on to the last line and comes
    // back as a value holding null.
    if (!d || d->objectForKey("deleted")) return HZDPropertyValue::deletedValue();
    if (auto* members = cast<ZoArray>(d->objectForKey("members"))) {
        auto out = ZoMutableArray::array();
        for (const auto& m : *members) out->addObject(decodeValue(m.get()));
        return HZDPropertyValue::listWithMembers(out);
    }
    return HZDPropertyValue::valueWithValue(d->objectForKey("value"));
}

// Turns the property conflicts into plain containers that db::encodeRecord can store. The values
// nest twice, by client and then by property name, with encodeValue at the leaves; decodeBody
// relies on the same three keys.
Ref<ZoArray> encodeBody(const ZoArray* propertyConflicts) {
    auto out = ZoMutableArray::array();
    for (const auto& p : *propertyConflicts) {
        auto* pc = cast<HZDPropertyConflict>(p.get());
        if (!pc) continue;
        auto values = ZoMutableDictionary::dictionary();
        for (const auto& e : pc->values()->entries()) {
            auto byProperty = ZoMutableDictionary::dictionary();
            if (auto* vs = cast<ZoDictionary>(e.value.get()))
                for (const auto& pe : vs->entries()) byProperty->setObject(encodeValue(cast<HZDPropertyValue>(pe.value.get())), pe.key.get());
            values->setObject(byProperty, e.key.get());
        }
        out->addObject(ZoDictionary::dictionaryWithPairs(
            {{ZoStr("clients"), pc->clientIdentifiers()}, {ZoStr("properties"), pc->propertyNames()}, {ZoStr("values"), values}}));
    }
    return out;
}

Ref<ZoArray> decodeBody(ZoObject* body) {
    auto out = ZoMutableArray::array();
    auto* list = cast<ZoArray>(body);
    // A body that is not an array gives a conflict without property conflicts, so its row is still
    // listed and can still be removed.
    if (!list) return out;
    for (const auto& o : *list) {
        auto* d = cast<ZoDictionary>(o.get());
        if (!d) continue;
        auto values = ZoMutableDictionary::dictionary();
        if (auto* vs = cast<ZoDictionary>(d->objectForKey("values")))
            for (const auto& e : vs->entries()) {
                auto byProperty = ZoMutableDictionary::dictionary();
                if (auto* ps = cast<ZoDictionary>(e.value.get()))
                    for (const auto& pe : ps->entries()) byProperty->setObject(decodeValue(pe.value.get()), pe.key.get());
                values->setObject(byProperty, e.key.get());
            }
        out->addObject(HZDPropertyConflict::conflictWithClientIdentifiers(cast<ZoArray>(d->objectForKey("clients")),
                                                                         cast<ZoArray>(d->objectForKey("properties")), values));
    }
    return out;
}

Ref<ZoArray> loadConflicts(db::Database& d, bool unresolvedOnly) {
    ensureTable(d);
    // Held until the last row is read, since the statement steps through the shared connection
    // while the bodies are decoded.
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    auto out = ZoMutableArray::array();
    db::Statement s(d, unresolvedOnly ? "SELECT id, record, entity, body, winner FROM conflicts WHERE winner IS NULL ORDER BY rowid"
                                      : "SELECT id, record, entity, body, winner FROM conflicts ORDER BY rowid");
    while (s.step()) {
        auto c = HZDConflict::conflictWithIdentifier(s.text(0), s.text(1), s.text(2), decodeBody(db::decodeRecord(s.blob(3))));
        // A stored winner means the choice was already applied to the truth; the flag makes
        // commitNewlyResolvedConflicts pass over it instead of applying it again over later edits.
        if (!s.isNull(4)) {
            c->setWinningClientIdentifier(s.text(4));
            c->setCommittedResolved(true);
        }
        out->addObject(c);
    }
    return out;
}

// The value a property takes from one side (null: the property goes).
Ref<ZoObject> realValueOf(HZDPropertyValue* v) {
    if (!v || v->isDeleted()) return nullptr;
    if (v->propertyType() == HZDPropertyValue::kListType) {
        // Deleted or empty members drop out, so "a" plus a deleted member gives ["a"]. If none
        // remain the result is an empty array, not null, and the property stays as an empty list.
        auto out = ZoMutableArray::array();
        for (const auto& m : *v->members())
            if (auto* mv = cast<HZDPropertyValue>(m.get()); mv && !mv->isDeleted() && mv->value()) out->addObject(mv->value());
        return out;
    }
    return v->value();
}

// Overwrites the conflicting properties in place, so callers pass a mutable copy. Property
// conflicts are taken in stored order: when two name the same property for this client, the later
// one prevails. Where the client takes no part, the record keeps the truth's value.
void applySide(ZoMutableDictionary* record, HZDConflict* conflict, const ZoString* client) {
    for (const auto& p : *conflict->propertyConflicts()) {
        auto* pc = cast<HZDPropertyConflict>(p.get());
        if (!pc || !pc->clientIdentifiers()->containsObject(client)) continue;
        for (const auto& n : *pc->propertyNames()) {
            auto* name = cast<ZoString>(n.get());
            if (!name) continue;
            record->setValue(realValueOf(pc->valueForClientIdentifier(client, name)), name);
        }
    }
}

// The truth's records, with one client's side of the unresolved conflicts.
class HarloConflictRecordView : public HarloRecordView {
public:
    HarloConflictRecordView(const ZoString* client, const ZoArray* entityNames) {
        clientIdentifier_ = client ? ZoString::stringWithString(client) : nullptr;
        entityNames_ = entityNames ? ZoSet::setWithArray(entityNames) : nullptr;
        // The conflicts are read once, here, and grouped by record; one recorded or resolved later
        // does not show in this view. The records themselves are fetched from the truth on demand.
        // Without a client the map stays empty and the view shows the plain truth.
        if (client) {
            Ref<ZoArray> all = HZDConflictManager::storedConflicts();
            for (const auto& c : *all) {
                auto* conflict = static_cast<HZDConflict*>(c.get());
                if (conflict->clientIdentifiers()->containsObject(client)) byRecord_[conflict->recordIdentifier()->u16()].push_back(conflict);
            }
        }
    }

protected:
    Ref<ZoDictionary> fetchRecords(const ZoArray* identifiers) override {
        auto out = ZoMutableDictionary::dictionary();
        Ref<HarloTruth> truth = HarloManager::sharedManager()->truth();
        for (const auto& o : *identifiers) {
            auto* id = static_cast<ZoString*>(o.get());
            Ref<ZoDictionary> r = truth->recordWithIdentifier(id);
            if (!r) continue;
            // A null entity set lets all entities through, while an empty one lets none. Filtered
            // records, like missing ones, are simply absent from the result.
            if (entityNames_ && !entityNames_->containsObject(r->objectForKey(HarloRecordEntityNameKey.get()))) continue;
            auto m = ZoMutableDictionary::dictionaryWithDictionary(r);
            auto it = byRecord_.find(id->u16());
            if (it != byRecord_.end())
                for (auto& c : it->second) applySide(m, c, clientIdentifier_);
            out->setObject(m, id);
        }
        return out;
    }

private:
    Ref<ZoSet> entityNames_;
    std::map<std::u16string, std::vector<Ref<HZDConflict>>> byRecord_;
};

}  // namespace

// Reads resolved and unresolved conflicts anew and counts both. Queued removals are dropped, and
// winners set on the previously loaded objects no longer count, because the commit walks the new
// list.
Ref<ZoDictionary> HZDConflictManager::reloadAndReturnConflictsInfo() {
    frameworkCall("reloadAndReturnConflictsInfo");
    conflicts_ = loadConflicts(need(HarloManager::sharedManager()->database()), false);
    removed_->removeAllObjects();
    return ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithUnsignedLongLong(conflicts_->count()), ZoStr("count"));
}

Ref<ZoArray> HZDConflictManager::conflicts() {
    frameworkCall("conflicts");
    // Loaded once and then kept: conflicts recorded afterwards, even through this manager, appear
    // after a reload.
    if (!conflicts_) conflicts_ = loadConflicts(need(HarloManager::sharedManager()->database()), false);
    return conflicts_;
}

// Queues the conflict; the row stays in the file and the conflict in conflicts() until commit().
// Null and already queued conflicts are ignored.
void HZDConflictManager::removeConflict(HZDConflict* conflict) {
    if (conflict && !removed_->containsObject(conflict)) removed_->addObject(conflict);
}

void HZDConflictManager::removeConflicts(const ZoArray* list) {
    if (list)
        for (const auto& c : *list) removeConflict(cast<HZDConflict>(c.get()));
}

// Deletes the queued conflicts without touching the records they concern. The in-memory lists
// change after the transaction has committed, so a raise before then leaves the queue in place for
// another call.
void HZDConflictManager::commit() {
    frameworkCall("commit");
    auto& d = need(HarloManager::sharedManager()->database());
    ensureTable(d);
    db::Database::Transaction t(d);
    for (const auto& c : *removed_) {
        db::Statement s(d, "DELETE FROM conflicts WHERE id = ?");
        s.bind(1, static_cast<HZDConflict*>(c.get())->identifier()).run();
    }
    t.commit();
    const bool changed = removed_->count() > 0;
    if (conflicts_ && removed_->count()) {
        // A new array replaces the old one, so a list handed out earlier by conflicts() does not
        // change under its holder.
        auto kept = ZoMutableArray::arrayWithArray(conflicts_);
        kept->removeObjectsInArray(removed_);
        conflicts_ = kept;
    }
    removed_->removeAllObjects();
    if (changed) HarloPostConflictsChanged();
}

// Writes the winner's side into the truth for conflicts that have a winner but are not yet marked
// as committed. If nothing was ever loaded there is no choice to store, and the call returns at
// once.
void HZDConflictManager::commitNewlyResolvedConflicts() {
    frameworkCall("commitNewlyResolvedConflicts");
    if (!conflicts_) return;
    auto& d = need(HarloManager::sharedManager()->database());
    ensureTable(d);
    Ref<HarloTruth> truth = HarloManager::sharedManager()->truth();
    bool changed = false;
    db::Database::Transaction t(d);
    for (const auto& o : *conflicts_) {
        auto* c = static_cast<HZDConflict*>(o.get());
        if (!c->winningClientIdentifier() || c->isCommittedResolved()) continue;
        // The side is laid over the record as it stands now, so properties outside the conflict
        // keep later edits. If the record is gone, nothing is written back, but the conflict is
        // still marked as resolved.
        if (Ref<ZoDictionary> r = truth->recordWithIdentifier(c->recordIdentifier())) {
            auto m = ZoMutableDictionary::dictionaryWithDictionary(r);
            applySide(m, c, c->winningClientIdentifier());
            truth->setRecord(m, c->recordIdentifier(), nullptr);
        }
        db::Statement s(d, "UPDATE conflicts SET winner = ? WHERE id = ?");
        s.bind(1, c->winningClientIdentifier()).bind(2, c->identifier()).run();
        c->setCommittedResolved(true);
        changed = true;
    }
    t.commit();
    if (changed) HarloPostConflictsChanged();
}

// Returns the identifier of the row that holds the conflict, which may be an existing one. If an
// unresolved row for the record holds [A] and B is recorded, the row becomes [A, B] under its old
// identifier and entity name. A resolved row is left alone and a new one is inserted. The lookup
// and the write share one transaction.
Ref<ZoString> HZDConflictManager::recordConflict(const ZoString* recordIdentifier, const ZoString* entityName,
                                                 const ZoArray* propertyConflicts) {
    if (!recordIdentifier || !entityName) ZoException::raise(ZoInvalidArgumentException, "a conflict needs a record and an entity");
    auto& d = need(HarloManager::sharedManager()->database());
    ensureTable(d);
    db::Database::Transaction t(d);
    Ref<ZoString> id;
    Ref<ZoArray> body = encodeBody(propertyConflicts ? propertyConflicts : ZoArray::array().get());
    {
        db::Statement s(d, "SELECT id, body FROM conflicts WHERE record = ? AND winner IS NULL");
        s.bind(1, recordIdentifier);
        if (s.step()) {
            id = s.text(0);
            // This reference keeps the decoded array alive while the raw pointer below is used.
            // Old entries go first, which gives the newer ones the last word in applySide.
            Ref<ZoObject> oldHeld = db::decodeRecord(s.blob(1));
            if (auto* old = cast<ZoArray>(oldHeld.get())) body = old->arrayByAddingObjectsFromArray(body);
        }
    }
    if (id) {
        db::Statement s(d, "UPDATE conflicts SET body = ? WHERE id = ?");
        s.bindBlob(1, db::encodeRecord(body)).bind(2, id).run();
    } else {
        id = ZoString::stringWithFormat("conflict-%lld", static_cast<long long>(d.nextSequence()));
        db::Statement s(d, "INSERT INTO conflicts(id, record, entity, body) VALUES(?, ?, ?, ?)");
        s.bind(1, id).bind(2, recordIdentifier).bind(3, entityName).bindBlob(4, db::encodeRecord(body)).run();
    }
    t.commit();
    HarloPostConflictsChanged();
    return id;
}

// Reads the unresolved conflicts afresh into new objects, apart from the manager's loaded list; a
// winner set on one of these is not seen by commitNewlyResolvedConflicts.
Ref<ZoArray> HZDConflictManager::storedConflicts() {
    return loadConflicts(need(HarloManager::sharedManager()->database()), true);
}

HZDConflictManager* HarloManager::defaultConflictManager() {
    frameworkCall("defaultConflictManager");
    // One manager for the whole process, deliberately never released, so the returned pointer
    // stays valid. Its callers share the loaded list and the queue of removals.
    static HZDConflictManager* const manager = make<HZDConflictManager>().leak();
    return manager;
}

Ref<HarloRecordView> HarloManager::viewOfTruthWithEntityNames(const ZoArray* entityNames) {
    frameworkCall("viewOfTruthWithEntityNames:");
    return make<HarloConflictRecordView>(nullptr, entityNames);
}

Ref<HarloRecordView> HarloManager::viewOfRecordsApplyingConflictsForClientWithIdentifier(const ZoString* clientIdentifier) {
    frameworkCall("viewOfRecordsApplyingConflictsForClientWithIdentifier:");
    if (!clientIdentifier) return nullptr;
    return make<HarloConflictRecordView>(clientIdentifier, nullptr);
}

}  // namespace tressel
