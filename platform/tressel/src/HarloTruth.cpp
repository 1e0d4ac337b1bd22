/*
 * Keeps synced records, each a dictionary filed under a string identifier, either in memory or in
 * a database. The truth object checks an incoming record against its schema, copies it and hands
 * it to whichever store it was built with; look-ups and removals go straight through to that
 * store. A snapshot is built the other way round: list the identifiers, read each record, filter
 * by entity name and pass the result on with the schema. Validation sits in the truth, not in the
 * stores, so code that writes to a store directly bypasses it.
 */
#include "tressel/HarloTruth.hpp"

#include "HarloDatabase.hpp"
#include "HarloRecords.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoDictionary.hpp"

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HarloRecordStore, ZoObject)
ZO_DEFINE_CLASS(HarloMemoryRecordStore, HarloRecordStore)
ZO_DEFINE_CLASS(HarloSQLiteRecordStore, HarloRecordStore)
ZO_DEFINE_CLASS(HarloTruth, ZoObject)

Ref<HarloSQLiteRecordStore> HarloSQLiteRecordStore::storeWithDatabase(std::shared_ptr<db::Database> database) {
    // The store comes into being without a database, and its methods dereference db_ unchecked, so
    // it must be built through here with a non-null pointer.
    auto s = make<HarloSQLiteRecordStore>();
    s->db_ = std::move(database);
    return s;
}

Ref<ZoDictionary> HarloSQLiteRecordStore::recordWithIdentifier(const ZoString* identifier) const {
    if (!identifier) return nullptr;
    return records::read(*db_, identifier);
}

void HarloSQLiteRecordStore::setRecord(const ZoDictionary* record, const ZoString* identifier) {
    // The sequence number is taken and the record written inside one transaction. Commit is the
    // last step, so an exception from either call leaves before it is reached.
    db::Database::Transaction t(*db_);
    records::write(*db_, HarloSchema::standardSchema(), identifier, record, db_->nextSequence());
    t.commit();
}

bool HarloSQLiteRecordStore::removeRecordWithIdentifier(const ZoString* identifier) {
    if (!identifier) return false;
    db::Database::Transaction t(*db_);
    // A missing identifier is no error here: the transaction still commits and the caller learns
    // of it from the false result.
    bool removed = records::remove(*db_, identifier);
    t.commit();
    return removed;
}

void HarloSQLiteRecordStore::removeAllRecords() {
    db::Database::Transaction t(*db_);
    db_->exec("DELETE FROM records");
    t.commit();
}

Ref<ZoArray> HarloSQLiteRecordStore::allIdentifiers() const {
    auto ids = ZoMutableArray::array();
    // The lock is held for the whole walk over the rows, not just for preparing the statement. The
    // mutex is recursive, so a thread that already holds it may call this.
    std::lock_guard<std::recursive_mutex> hold(db_->lock());
    db::Statement s(*db_, "SELECT id FROM records ORDER BY rowid");
    while (s.step()) ids->addObject(s.text(0));
    return ids;
}

Ref<ZoDictionary> HarloMemoryRecordStore::recordWithIdentifier(const ZoString* identifier) const {
    if (!identifier) return nullptr;
    return Ref<ZoDictionary>(cast<ZoDictionary>(records_->objectForKey(identifier)));
}

void HarloMemoryRecordStore::setRecord(const ZoDictionary* record, const ZoString* identifier) {
    records_->setObject(const_cast<ZoDictionary*>(record), const_cast<ZoString*>(identifier));
}

bool HarloMemoryRecordStore::removeRecordWithIdentifier(const ZoString* identifier) {
    // Looks the key up first because the result must tell whether a record was really there.
    if (!identifier || !records_->objectForKey(identifier)) return false;
    records_->removeObjectForKey(identifier);
    return true;
}

void HarloMemoryRecordStore::removeAllRecords() { records_->removeAllObjects(); }

Ref<ZoArray> HarloMemoryRecordStore::allIdentifiers() const { return records_->allKeys(); }

Ref<HarloTruth> HarloTruth::truth() {
    return truthWithStore(make<HarloMemoryRecordStore>(), HarloSchema::standardSchema());
}

Ref<HarloTruth> HarloTruth::truthWithStore(HarloRecordStore* store, HarloSchema* schema) {
    auto t = make<HarloTruth>();
    // A null store falls back to a fresh in-memory one, so store_ is set whichever way the truth
    // is made and the other methods use it unchecked.
    t->store_ = store ? Ref<HarloRecordStore>(store) : Ref<HarloRecordStore>(make<HarloMemoryRecordStore>());
    t->schema_ = schema ? schema : HarloSchema::standardSchema();
    return t;
}

bool HarloTruth::setRecord(const ZoDictionary* record, const ZoString* identifier, Ref<ZoError>* error) {
    // An empty identifier is refused just like a null one, before the schema is consulted or the
    // store touched.
    if (!record || !identifier || identifier->length() == 0) {
        ZoSetError(error, ZoError::errorWithDescription(HarloErrorDomain, HarloErrorInvalidRecord,
                                                        ZoStr("a record needs a dictionary and an identifier")));
        return false;
    }
    // The entity name travels inside the record itself. A missing name, a value that is not a
    // string and a name the schema lacks all end in the same error, which prints the raw value
    // found.
    auto* entityName = cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get()));
    if (!entityName || !schema_->entityNamed(entityName)) {
        ZoSetError(error, ZoError::errorWithDescription(
                              HarloErrorDomain, HarloErrorUnknownEntity,
                              ZoString::stringWithFormat("record %@ names no known entity (%@)", identifier,
                                                         record->objectForKey(HarloRecordEntityNameKey.get()))));
        return false;
    }
    // A copy, so that later changes by the caller do not reach the truth.
    store_->setRecord(static_ref_cast<ZoDictionary>(record->copy()), static_ref_cast<ZoString>(identifier->copy()));
    return true;
}

bool HarloTruth::removeRecordWithIdentifier(const ZoString* identifier, Ref<ZoError>* error) {
    // Both stores answer false for a null identifier, so that case is reported as no such record
    // too.
    if (store_->removeRecordWithIdentifier(identifier)) return true;
    ZoSetError(error, ZoError::errorWithDescription(HarloErrorDomain, HarloErrorNoSuchRecord,
                                                    ZoString::stringWithFormat("no record %@", identifier)));
    return false;
}

void HarloTruth::removeAllRecords() { store_->removeAllRecords(); }

Ref<ZoDictionary> HarloTruth::recordWithIdentifier(const ZoString* identifier) const {
    return store_->recordWithIdentifier(identifier);
}

Ref<HarloRecordSnapshot> HarloTruth::snapshotWithEntityNames(const ZoArray* entityNames) const {
    // A null list means no filter, whereas an empty list gives an empty set and so an empty
    // snapshot.
    Ref<ZoSet> wanted = entityNames ? ZoSet::setWithArray(entityNames) : nullptr;
    auto records = ZoMutableDictionary::dictionary();
    auto identifiers = store_->allIdentifiers();
    for (const auto& identifier : *identifiers) {
        auto record = store_->recordWithIdentifier(static_cast<ZoString*>(identifier.get()));
        // Identifiers and records are read in separate calls, so an identifier whose record cannot
        // be read by now is left out.
        if (!record) continue;
        if (wanted && !wanted->containsObject(record->objectForKey(HarloRecordEntityNameKey.get()))) continue;
        records->setObject(record, identifier.get());
    }
    return HarloRecordSnapshot::snapshotWithRecords(records, schema_);
}

}  // namespace tressel
