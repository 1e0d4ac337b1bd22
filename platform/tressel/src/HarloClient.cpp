/*
 * Gives access to one client's row in the truth file and to its key-value pairs. The object caches
 * no state: getters decode the stored dictionary afresh, so they see what other objects and
 * processes have committed. Setters for that dictionary go through changeState, which reads, edits
 * and writes it back in one transaction, while setObject writes its own table. Most public calls
 * first pass frameworkCall, where a fault plan can make them raise. A client that is not
 * registered reads as empty or null, but writing to it raises.
 */
#include "tressel/HarloClient.hpp"

#include "HarloCalls.hpp"
#include "HarloDatabase.hpp"
#include "tressel/HarloSchema.hpp"
#include "tressel/HarloTruth.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HarloClient, ZoObject)

Ref<HarloClient> HarloClient::clientWithIdentifier(std::shared_ptr<db::Database> database, const ZoString* identifier) {
    auto c = make<HarloClient>();
    c->db_ = std::move(database);
    // The copy keeps the key of the database row fixed even if the caller passed a mutable string.
    c->identifier_ = static_ref_cast<ZoString>(identifier->copy());
    return c;
}

// Null means that there is no row or that its blob does not decode to a dictionary, so
// isRegistered is false in both cases. The lock is recursive, which allows this call inside a
// transaction of the same thread.
Ref<ZoDictionary> HarloClient::state() const {
    std::lock_guard<std::recursive_mutex> hold(db_->lock());
    db::Statement s(*db_, "SELECT state FROM clients WHERE id = ?");
    s.bind(1, identifier_.get());
    if (!s.step()) return nullptr;
    return cast<ZoDictionary>(db::decode(s.blob(0)));
}

bool HarloClient::isRegistered() const { return state() != nullptr; }

// The transaction starts before the read, so no other process can write between reading the old
// state and storing the new one, and no update is lost. If the callback or the encoding raises,
// the transaction's destructor rolls everything back.
void HarloClient::changeState(const std::function<void(ZoMutableDictionary*)>& change) {
    db::Database::Transaction t(*db_);
    auto current = state();
    if (!current) ZoException::raise(ZoInvalidArgumentException, "the client %@ is not registered", identifier_.get());
    // The callback edits a mutable copy; the decoded dictionary is immutable.
    auto next = static_ref_cast<ZoMutableDictionary>(current->mutableCopy());
    change(next);
    db::Statement s(*db_, "UPDATE clients SET state = ? WHERE id = ?");
    s.bindBlob(1, db::encode(next)).bind(2, identifier_.get()).run();
    t.commit();
}

Ref<ZoString> HarloClient::displayName() const {
    frameworkCall("displayName");
    auto s = state();
    return s ? Ref<ZoString>(cast<ZoString>(s->objectForKey(clientstate::DisplayName.get()))) : nullptr;
}

void HarloClient::setDisplayName(const ZoString* name) {
    frameworkCall("setDisplayName:");
    changeState([&](ZoMutableDictionary* s) {
        // A null name removes the key, so displayName then returns null.
        if (name) s->setObject(static_ref_cast<ZoString>(name->copy()), clientstate::DisplayName.get());
        else s->removeObjectForKey(clientstate::DisplayName.get());
    });
}

Ref<ZoArray> HarloClient::supportedEntityNames() const {
    frameworkCall("supportedEntityNames");
    auto s = state();
    auto* entities = s ? cast<ZoDictionary>(s->objectForKey(clientstate::Entities.get())) : nullptr;
    return entities ? entities->allKeys() : ZoArray::array();
}

// Null means that the client or the entity is unknown, or that no name was given; an entity
// declared without properties yields its stored empty array instead.
Ref<ZoArray> HarloClient::propertiesForEntityName(const ZoString* entityName) const {
    auto s = state();
    auto* entities = s ? cast<ZoDictionary>(s->objectForKey(clientstate::Entities.get())) : nullptr;
    auto* props = entities && entityName ? cast<ZoArray>(entities->objectForKey(entityName)) : nullptr;
    return props;
}

Ref<ZoArray> HarloClient::enabledEntityNames() const {
    frameworkCall("enabledEntityNames");
    auto s = state();
    auto* enabled = s ? cast<ZoArray>(s->objectForKey(clientstate::Enabled.get())) : nullptr;
    return enabled ? Ref<ZoArray>(enabled) : ZoArray::array();
}

bool HarloClient::isEnabledForEntityName(const ZoString* entityName) const {
    // A null name is answered before the state is read.
    return entityName && enabledEntityNames()->containsObject(entityName);
}

namespace {
// The list with the names added or taken away, keeping its order.
Ref<ZoArray> changedList(ZoArray* list, const ZoArray* names, bool add, const ZoArray* allowed) {
    auto out = ZoMutableArray::array();
    if (list)
        for (const auto& n : *list)
            if (add || !names || !names->containsObject(n.get())) out->addObject(n);
    if (add && names)
        for (const auto& n : *names)
            if (!out->containsObject(n.get()) && (!allowed || allowed->containsObject(n.get()))) out->addObject(n);
    return out;
}
}  // namespace

void HarloClient::setEnabled(bool enabled, const ZoArray* entityNames) {
    frameworkCall("setEnabled:forEntityNames:");
    // Names outside this list are dropped silently when enabling; when disabling it plays no part.
    auto supported = supportedEntityNames();
    changeState([&](ZoMutableDictionary* s) {
        s->setObject(changedList(cast<ZoArray>(s->objectForKey(clientstate::Enabled.get())), entityNames, enabled,
                                 supported),
                     clientstate::Enabled.get());
    });
}

// Unlike setEnabled, this accepts names the client does not list as supported.
void HarloClient::setShouldReplaceClientRecords(bool replace, const ZoArray* entityNames) {
    frameworkCall("setShouldReplaceClientRecords:forEntityNames:");
    changeState([&](ZoMutableDictionary* s) {
        s->setObject(changedList(cast<ZoArray>(s->objectForKey(clientstate::Replace.get())), entityNames, replace,
                                 nullptr),
                     clientstate::Replace.get());
    });
}

bool HarloClient::shouldReplaceClientRecordsForEntityName(const ZoString* entityName) const {
    frameworkCall("shouldReplaceClientRecordsForEntityName:");
    auto s = state();
    auto* list = s ? cast<ZoArray>(s->objectForKey(clientstate::Replace.get())) : nullptr;
    return list && entityName && list->containsObject(entityName);
}

// Null stands for an entity with no recorded sync as well as for an unknown client.
Ref<ZoDate> HarloClient::lastSyncDateForEntityName(const ZoString* entityName) const {
    frameworkCall("lastSyncDateForEntityName:");
    auto s = state();
    auto* dates = s ? cast<ZoDictionary>(s->objectForKey(clientstate::LastSync.get())) : nullptr;
    return dates && entityName ? Ref<ZoDate>(cast<ZoDate>(dates->objectForKey(entityName))) : nullptr;
}

// Null is returned for a missing pair and also for a stored value that no longer decodes.
Ref<ZoObject> HarloClient::objectForKey(const ZoString* key) const {
    frameworkCall("objectForKey:");
    if (!key) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(db_->lock());
    db::Statement s(*db_, "SELECT value FROM client_values WHERE client = ? AND key = ?");
    s.bind(1, identifier_.get()).bind(2, key);
    if (!s.step()) return nullptr;
    return db::decode(s.blob(0));
}

void HarloClient::setObject(ZoObject* value, const ZoString* key) {
    frameworkCall("setObject:forKey:");
    if (!key) ZoException::raise(ZoInvalidArgumentException, "a client value needs a key");
    // Encoding comes before the transaction, so a bad value raises without taking the write lock.
    Ref<ZoData> encoded = value ? db::encode(value) : nullptr;  // raises for a value that is no property list
    db::Database::Transaction t(*db_);
    // Checked inside the transaction, so the client cannot be unregistered by another process
    // before the write. The table has no foreign key that would catch this.
    if (!state()) ZoException::raise(ZoInvalidArgumentException, "the client %@ is not registered", identifier_.get());
    if (encoded) {
        // The upsert relies on the primary key (client, key): a second value for the same key
        // replaces the first.
        db::Statement s(*db_,
                        "INSERT INTO client_values(client, key, value) VALUES(?, ?, ?) "
                        "ON CONFLICT(client, key) DO UPDATE SET value = excluded.value");
        s.bind(1, identifier_.get()).bind(2, key).bindBlob(3, encoded).run();
    } else {
        // A null value deletes the pair; deleting one that does not exist is no error.
        db::Statement s(*db_, "DELETE FROM client_values WHERE client = ? AND key = ?");
        s.bind(1, identifier_.get()).bind(2, key).run();
    }
    t.commit();
}

// A null result has two meanings, told apart by the error: left unset, no filters are stored;
// filled, the archive cannot be used. One element that is not a filter rejects the whole list, so
// a caller never works with part of the filters.
Ref<ZoArray> HarloClient::decodedFilters(Ref<ZoError>* error) const {
    auto s = state();
    auto* archive = s ? cast<ZoData>(s->objectForKey(clientstate::Filters.get())) : nullptr;
    if (!archive) return nullptr;
    Ref<ZoError> failure;
    auto decoded =
        ZoKeyedUnarchiver::unarchivedObjectOfClasses(HarloFiltering::registeredFilterClasses(), archive, &failure);
    auto* list = cast<ZoArray>(decoded.get());
    if (!list) {
        // The unarchiver may succeed with an object that is not a list; failure is then null and
        // an error is made here.
        ZoSetError(error, failure ? failure
                                  : ZoError::errorWithDescription(HarloErrorDomain, HarloErrorInvalidRecord,
                                                                  ZoStr("the filters are not a list")));
        return nullptr;
    }
    for (const auto& f : *list) {
        if (!cast<HarloFiltering>(f.get())) {
            ZoSetError(error, ZoError::errorWithDescription(HarloErrorDomain, HarloErrorInvalidRecord,
                                                            ZoString::stringWithFormat("%@ is no filter", f.get())));
            return nullptr;
        }
    }
    return list;
}

Ref<ZoArray> HarloClient::filters() const {
    frameworkCall("filters");
    Ref<ZoError> error;
    auto list = decodedFilters(&error);
    // A client without filters also gives null, so the error decides whether there is something to
    // log.
    if (!list && error) ZoLog("tressel: the filters of %@ do not decode here: %@", identifier_.get(), error.get());
    return list;
}

// Null and an empty array both remove the stored filters, so filters returns null afterwards, not
// an empty array. Checking and archiving finish before changeState opens its transaction, and a
// raise there leaves the old filters in place.
void HarloClient::setFilters(const ZoArray* filters) {
    frameworkCall("setFilters:");
    Ref<ZoData> archive;
    if (filters && filters->count() != 0) {
        for (const auto& f : *filters)
            if (!cast<HarloFiltering>(f.get()))
                ZoException::raise(ZoInvalidArgumentException, "%@ is no filter", f.get());
        Ref<ZoError> error;
        archive = ZoKeyedArchiver::archivedDataWithRootObject(const_cast<ZoArray*>(filters), &error);
        if (!archive) ZoException::raise(ZoInvalidArgumentException, "the filters cannot be archived: %@", error.get());
    }
    changeState([&](ZoMutableDictionary* s) {
        if (archive) s->setObject(archive, clientstate::Filters.get());
        else s->removeObjectForKey(clientstate::Filters.get());
    });
}

Ref<ZoString> HarloClient::description() const {
    return ZoString::stringWithFormat("<HarloClient %@>", identifier_.get());
}

// Two objects for the same identifier are equal even if they were made separately; hash uses the
// same string, as equal objects must hash alike.
bool HarloClient::isEqual(const ZoObject* other) const {
    auto* c = cast<HarloClient>(const_cast<ZoObject*>(other));
    return c && c->identifier_->isEqualToString(identifier_);
}

ZoUInteger HarloClient::hash() const { return identifier_->hash(); }

}  // namespace tressel
