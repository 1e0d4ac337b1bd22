/*
 * Runs the process-wide manager, which opens the truth database on first need and shares it with
 * the truth object and the clients it creates. Schema questions are answered from memory, while
 * registration, removal and listing of clients go to the database. The manager's mutex guards the
 * open database and both truth references. It is not recursive, so database() and truth() must not
 * be called while it is held.
 */
#include "tressel/HarloManager.hpp"

#include "HarloCalls.hpp"
#include "HarloDatabase.hpp"
#include "HarloRecords.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HarloManager, ZoObject)

HarloManager* HarloManager::sharedManager() {
    // Initialized once even when several threads arrive together, and the schema is set before
    // anyone can see the manager.
    static HarloManager* const manager = [] {
        auto m = make<HarloManager>();
        m->schema_ = HarloSchema::standardSchema();
        return m.leak();  // lives as long as the process
    }();
    return manager;
}

// Opens the file on the first call and builds the file-backed truth along with it. After a failure
// nothing is kept, so the next call tries again. The returned pointer shares ownership and stays
// valid after closeTruth.
std::shared_ptr<db::Database> HarloManager::database(Ref<ZoError>* error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!db_) {
        db_ = db::Database::open(db::truthRoot(), error);
        if (db_) fileTruth_ = HarloTruth::truthWithStore(HarloSQLiteRecordStore::storeWithDatabase(db_), schema_);
    }
    return db_;
}

// Drops the manager's references only; holders of the database keep theirs, and the next
// database() call opens it anew. A truth given to setTruth is not affected.
void HarloManager::closeTruth() {
    std::lock_guard<std::mutex> hold(lock_);
    db_.reset();
    fileTruth_ = nullptr;
}

// A truth set through setTruth wins over the file-backed one, and the file is then not opened. If
// the file cannot be opened, the result is a truth without a store.
Ref<HarloTruth> HarloManager::truth() {
    {
        // This scope must end before database() is called, since that takes the same mutex and
        // would deadlock.
        std::lock_guard<std::mutex> hold(lock_);
        if (truth_) return truth_;
    }
    Ref<ZoError> error;
    if (!database(&error)) return HarloTruth::truthWithStore(nullptr, schema_);
    std::lock_guard<std::mutex> hold(lock_);
    return fileTruth_;
}

// Passing null takes the override away, and truth() returns to the file.
void HarloManager::setTruth(HarloTruth* truth) {
    std::lock_guard<std::mutex> hold(lock_);
    truth_ = truth;
}

Ref<ZoArray> HarloManager::allDataClassNames() const {
    frameworkCall("allDataClassNames");
    return schema_->dataClassNames();
}

Ref<ZoArray> HarloManager::entityNamesInDataClassName(const ZoString* dataClassName) const {
    frameworkCall("entityNamesInDataClassName:");
    return schema_->entityNamesInDataClassName(dataClassName);
}

Ref<ZoArray> HarloManager::attributeNamesOnEntityName(const ZoString* entityName) const {
    frameworkCall("attributeNamesOnEntityName:");
    auto* e = schema_->entityNamed(entityName);
    // An unknown entity gives null, which callers can tell from an entity with no attributes.
    return e ? e->attributeNames() : nullptr;
}

Ref<ZoArray> HarloManager::relationshipNamesOnEntityName(const ZoString* entityName) const {
    auto* e = schema_->entityNamed(entityName);
    return e ? e->relationshipNames() : nullptr;
}

Ref<ZoString> HarloManager::dataClassNameForEntityName(const ZoString* entityName) const {
    frameworkCall("dataClassNameForEntityName:");
    return schema_->dataClassNameForEntityName(entityName);
}

Ref<ZoString> HarloManager::displayNameForDataClassName(const ZoString* dataClassName) const {
    auto name = schema_->displayNameForDataClassName(dataClassName);
    // Unlike the entity lookups above, an unknown data class raises here.
    if (!name) ZoException::raise(ZoInvalidArgumentException, "unknown data class %@", dataClassName);
    return name;
}

Ref<HarloRecordSnapshot> HarloManager::snapshotOfRecordsInTruthWithEntityNames(const ZoArray* entityNames) {
    frameworkCall("snapshotOfRecordsInTruthWithEntityNames:");
    return truth()->snapshotWithEntityNames(entityNames);
}

// Takes the ordinary snapshot and rewrites record identifiers and relationship targets into the
// client's own. If T1 is mapped to c7, record T1 appears as c7 and relationships to T1 point to
// c7. Without a client or its database the snapshot is returned unchanged.
Ref<HarloRecordSnapshot> HarloManager::snapshotOfRecordsInTruthWithEntityNamesUsingIdentifiersForClient(
    const ZoArray* entityNames, HarloClient* client) {
    auto snapshot = snapshotOfRecordsInTruthWithEntityNames(entityNames);
    if (!client || !client->database()) return snapshot;
    auto& d = *client->database();
    // Truth identifier -> the client's.
    std::unordered_map<records::Key, Ref<ZoString>> reverse;
    {
        std::lock_guard<std::recursive_mutex> hold(d.lock());
        db::Statement s(d, "SELECT local, truth FROM mappings WHERE client = ?");
        s.bind(1, client->clientIdentifier());
        while (s.step()) reverse[s.text(1)->u16()] = s.text(0);
    }
    auto ids = snapshot->recordIdentifiers();
    auto byTruth = snapshot->recordsWithIdentifiers(ids);
    auto out = ZoMutableDictionary::dictionary();
    auto translate = [&](ZoString* t) -> Ref<ZoString> {
        // An identifier the client has no mapping for keeps its truth form.
        auto it = reverse.find(t->u16());
        return it != reverse.end() ? it->second : Ref<ZoString>(t);
    };
    byTruth->forEach([&](ZoObject* key, ZoObject* value) {
        auto* record = cast<ZoDictionary>(value);
        // Changes go into a copy, so the records of the first snapshot stay as they were.
        auto copy = static_ref_cast<ZoMutableDictionary>(record->mutableCopy());
        if (auto* e = schema_->entityNamed(records::entityOf(record))) {
            for (const auto& r : e->relationships()) {
                ZoObject* v = copy->objectForKey(r.name.get());
                if (!v) continue;
                // The targets are written back as a list, also when there is just one.
                auto list = ZoMutableArray::array();
                for (const auto& t : records::targets(v)) list->addObject(translate(t));
                copy->setObject(list, r.name);
            }
        }
        out->setObject(copy, translate(static_cast<ZoString*>(key)));
    });
    return HarloRecordSnapshot::snapshotWithRecords(out, schema_);
}

// Looks up only: an identifier that is not registered gives null and creates nothing.
Ref<HarloClient> HarloManager::clientWithIdentifier(const ZoString* identifier) {
    frameworkCall("clientWithIdentifier:");
    if (!identifier || identifier->length() == 0) return nullptr;
    Ref<ZoError> error;
    auto d = database(&error);
    if (!d) {
        ZoLog("tressel: no clients without the truth: %@", error.get());
        return nullptr;
    }
    auto client = HarloClient::clientWithIdentifier(d, identifier);
    return client->isRegistered() ? client : nullptr;
}

// Registers a client or updates a registered one from its description file. A missing identifier
// or an unavailable truth raises, while a description that cannot be used is logged and gives
// null, leaving the database untouched.
Ref<HarloClient> HarloManager::registerClientWithIdentifier(const ZoString* identifier,
                                                            const ZoString* descriptionFilePath) {
    frameworkCall("registerClientWithIdentifier:descriptionFilePath:");
    if (!identifier || identifier->length() == 0)
        ZoException::raise(ZoInvalidArgumentException, "a client needs an identifier");
    Ref<ZoError> error;
    auto d = database(&error);
    if (!d)
        ZoException::raise(HarloTruthException, "the truth cannot be opened: %@",
                           error ? error->localizedDescription().get() : nullptr);
    auto plist = descriptionFilePath
                     ? ZoPropertyListSerialization::propertyListWithContentsOfFile(descriptionFilePath, 0, &error)
                     : nullptr;
    auto* description = cast<ZoDictionary>(plist.get());
    auto* described = description ? cast<ZoDictionary>(description->objectForKey(HarloClientEntitiesKey.get())) : nullptr;
    if (!described) {
        ZoLog("tressel: the client description %@ of %@ does not read: %@", descriptionFilePath, identifier,
              error.get());
        return nullptr;
    }
    // Entity -> properties held, of the entities the schema knows.
    auto entities = ZoMutableDictionary::dictionary();
    // Entities the schema does not know are logged and skipped, so one of them does not spoil the
    // registration.
    described->forEach([&](ZoObject* k, ZoObject* v) {
        auto* name = cast<ZoString>(k);
        auto* entity = name ? schema_->entityNamed(name) : nullptr;
        if (!entity) {
            ZoLog("tressel: the client %@ describes an entity the schema does not know: %@", identifier, k);
            return;
        }
        auto props = ZoMutableArray::array();
        if (auto* list = cast<ZoArray>(v))
            for (const auto& p : *list)
                if (auto* ps = cast<ZoString>(p.get()); ps && !props->containsObject(ps)) props->addObject(ps);
        // An entity described without any usable property name stands for all of its properties.
        if (props->count() == 0) props->addObjectsFromArray(entity->propertyNames());
        entities->setObject(props, name);
    });
    auto* displayName = cast<ZoString>(description->objectForKey("DisplayName"));

    // Begins after the file has been read, and spans both the reading of the old state and the
    // writing of the new, which is built on it.
    db::Database::Transaction t(*d);
    auto client = HarloClient::clientWithIdentifier(d, identifier);
    auto old = client->state();
    // Starting from the old state keeps entries not set below when a client registers again.
    auto state = old ? static_ref_cast<ZoMutableDictionary>(old->mutableCopy()) : ZoMutableDictionary::dictionary();
    // A described name wins, then the one already stored; the identifier serves only on a first
    // registration.
    if (displayName) state->setObject(displayName, clientstate::DisplayName.get());
    else if (!old) state->setObject(identifier->copy(), clientstate::DisplayName.get());
    // The path cannot be null here, because without it there was no description and the method has
    // returned.
    state->setObject(descriptionFilePath->copy(), clientstate::DescriptionPath.get());
    state->setObject(entities, clientstate::Entities.get());
    // New entities start enabled; ones no longer described are not.
    auto enabled = ZoMutableArray::array();
    auto* wasEnabled = old ? cast<ZoArray>(old->objectForKey(clientstate::Enabled.get())) : nullptr;
    auto* wasSupported = old ? cast<ZoDictionary>(old->objectForKey(clientstate::Entities.get())) : nullptr;
    auto described_names = entities->allKeys();
    for (const auto& name : *described_names) {
        // If A and B were supported with only A enabled, and A, B and C are described now, the
        // result is A and C. B stays off as it was left.
        bool known = wasSupported && wasSupported->objectForKey(name.get());
        if (!known || (wasEnabled && wasEnabled->containsObject(name.get()))) enabled->addObject(name);
    }
    state->setObject(enabled, clientstate::Enabled.get());
    // Updating in place keeps the row's rowid, so a client that registers again holds its position
    // in allClients.
    db::Statement s(*d,
                    "INSERT INTO clients(id, state) VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET state = excluded.state");
    s.bind(1, identifier).bindBlob(2, db::encode(state)).run();
    t.commit();
    return client;
}

// Deletes the client's rows from five tables in one transaction. The records in the truth are not
// touched.
void HarloManager::unregisterClient(HarloClient* client) {
    frameworkCall("unregisterClient:");
    if (!client || !client->database()) return;
    auto& d = *client->database();
    db::Database::Transaction t(d);
    for (const char* sql : {"DELETE FROM clients WHERE id = ?", "DELETE FROM client_values WHERE client = ?",
                            "DELETE FROM mappings WHERE client = ?", "DELETE FROM waits WHERE client = ?",
                            "DELETE FROM sessions WHERE client = ?"}) {
        db::Statement s(d.handle(), sql);
        s.bind(1, client->clientIdentifier()).run();
    }
    t.commit();
}

// Lists clients in rowid order, or gives an empty array when the truth cannot be opened.
// Identifiers are gathered under the lock and the client objects made after it is released.
Ref<ZoArray> HarloManager::allClients() {
    frameworkCall("allClients");
    auto out = ZoMutableArray::array();
    auto d = database();
    if (!d) return out;
    std::vector<Ref<ZoString>> ids;
    {
        std::lock_guard<std::recursive_mutex> hold(d->lock());
        db::Statement s(*d, "SELECT id FROM clients ORDER BY rowid");
        while (s.step()) ids.push_back(s.text(0));
    }
    for (const auto& id : ids) out->addObject(HarloClient::clientWithIdentifier(d, id));
    return out;
}

}  // namespace tressel
