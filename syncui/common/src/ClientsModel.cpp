/*
 * Builds the lists of sync clients and data classes that the UI shows from what HarloManager
 * reports. ClientsModel wraps each HarloClient in a ClientObject, asks it for its data classes and
 * inverts the answer into maps from data class name to clients. DataClassObject finds its clients
 * through the shared model's maps, so its answers are as fresh as the last reload. In these
 * classes a manager lookup that throws becomes null or a default, while canSync lets the exception
 * reach its caller. Changes are announced by key, so views can observe them.
 */
#include "syncui/ClientsModel.hpp"

#include <set>
#include <string>

#include "syncui/Guard.hpp"
#include "syncui/LogCategories.hpp"
#include "syncui/Strings.hpp"
#include "tressel/HZDLog.hpp"
#include "zo/ZoKeyValue.hpp"

using namespace zo;
using namespace tressel;

namespace syncui {

ZO_DEFINE_CLASS(ClientObject, ZoObject)
ZO_DEFINE_CLASS(DataClassObject, ZoObject)
ZO_DEFINE_CLASS(ClientsModel, ZoObject)

namespace {

// Names already reported, for the life of the process (the host's thread).
std::set<std::u16string>& reportedEntities() {
    // Allocated once and never deleted, so the set stays usable even from code that runs while
    // static objects are being destroyed.
    static auto* s = new std::set<std::u16string>;
    return *s;
}
// Kept apart from the entity set, so a data class that shares its name with a reported entity
// still gets its own log line.
std::set<std::u16string>& reportedDataClasses() {
    static auto* s = new std::set<std::u16string>;
    return *s;
}

// The flag says which class the elements must have; others are skipped. Two clients shown as
// "Desk" and "Phone" give "Desk, Phone", and a null list joins to an empty string.
Ref<ZoString> joinedDisplayNames(const ZoArray* list, bool clients) {
    auto names = ZoMutableArray::array();
    if (list)
        for (const auto& o : *list) {
            Ref<ZoString> n;
            if (clients) {
                if (auto* c = cast<ClientObject>(o.get())) n = c->displayName();
            } else if (auto* d = cast<DataClassObject>(o.get())) {
                n = d->displayName();
            }
            if (n) names->addObject(n);
        }
    return names->componentsJoinedByString(ZoStr(", "));
}

}  // namespace

// ---- ClientObject ----

Ref<ClientObject> ClientObject::clientWithIdentifier(const ZoString* identifier) {
    if (!identifier)
        ZoAssertionHandler::currentHandler()->handleFailureInMethod("clientWithIdentifier:", nullptr, ZoStr(__FILE__),
                                                                    __LINE__, "Invalid parameter not satisfying: %s",
                                                                    "nil != identifier");
    Ref<HarloClient> client;
    try {
        client = HarloManager::sharedManager()->clientWithIdentifier(identifier);
    } catch (const std::exception&) {
        // A lookup that throws is treated like an unknown client: the object is then built from
        // the identifier alone.
        client = nullptr;
    }
    Ref<ClientObject> object = client ? initWithHarloClient(client) : initWithClientIdentifier(identifier);
    if (!object) HZDLog(kSharedCodeCategory, HZDLogError, "Failed to create ClientObject for client: %@", identifier);
    return object;
}

Ref<ClientObject> ClientObject::clientWithHarloClient(HarloClient* client) { return initWithHarloClient(client); }

Ref<ClientObject> ClientObject::initWithHarloClient(HarloClient* client) {
    // reloadClientsFromServer relies on this null return to skip list entries that are not a
    // HarloClient.
    if (!client) {
        HZDLog(kSharedCodeCategory, HZDLogError, "Cannot initialize ClientObject with nil HarloClient!");
        return nullptr;
    }
    auto o = make<ClientObject>();
    o->identifier_ = client->clientIdentifier();
    o->client_ = client;
    return o;
}

Ref<ClientObject> ClientObject::initWithClientIdentifier(const ZoString* identifier) {
    if (!identifier) return nullptr;
    auto o = make<ClientObject>();
    o->identifier_ = ZoString::stringWithString(identifier);
    return o;
}

Ref<ZoString> ClientObject::displayName() const {
    // An object without a HarloClient, as made by initWithClientIdentifier, shows this text and
    // not its identifier.
    if (!client_) return localized("This Computer");
    Ref<ZoString> name;
    try {
        name = client_->displayName();
    } catch (const std::exception&) {
        name = nullptr;
    }
    if (!name) {
        HZDLog(kSharedCodeCategory, HZDLogWarning, "No displayName for client \"%@\"!", identifier_.get());
        return identifier_;
    }
    return name;
}

// Works in two passes: entity names become unique data class names, then each name becomes an
// object. If Contact and Group both belong to "Contacts" and Group is disabled, the list holds
// "Contacts" once and the disabled set holds it too. Without a client both end up empty.
void ClientObject::reloadDataClasses() {
    auto used = ZoMutableArray::array();  // names, first seen first
    auto disabled = ZoMutableSet::set();
    Ref<ZoArray> entities;
    if (client_) {
        try {
            entities = client_->supportedEntityNames();
        } catch (const std::exception&) {
            entities = nullptr;
        }
    }
    HarloManager* manager = HarloManager::sharedManager();
    if (entities)
        for (const auto& o : *entities) {
            auto* entity = cast<ZoString>(o.get());
            Ref<ZoString> dataClass;
            try {
                dataClass = entity ? manager->dataClassNameForEntityName(entity) : nullptr;
            } catch (const std::exception&) {
                dataClass = nullptr;
            }
            if (dataClass) {
                if (!used->containsObject(dataClass)) used->addObject(dataClass);
                // Stays true when the check throws, so a failed query does not mark the data class
                // as disabled.
                bool enabled = true;
                try {
                    enabled = client_->isEnabledForEntityName(entity);
                } catch (const std::exception&) {
                }
                // One disabled entity is enough to put the whole data class in the disabled set,
                // even if its other entities are enabled.
                if (!enabled) disabled->addObject(dataClass);
            } else if (entity && reportedEntities().insert(entity->u16()).second) {
                // insert reports true only the first time, so an entity name is logged once per
                // process however many clients or reloads meet it.
                HZDLog(kSharedCodeCategory, HZDLogError,
                       "ClientObject reloadDataClasses -- failed to find dataclass for entityName: %@ for client: %@, "
                       "ignoring.  Please correct this error in the corresponding .syncschema file, or file a bug "
                       "against \"Tressel Schema/X\" with this message.",
                       entity, this);
            }
        }
    auto objects = ZoMutableArray::array();
    auto disabledObjects = ZoMutableSet::set();
    for (const auto& n : *used) {
        auto d = DataClassObject::dataClassWithName(n.get());
        if (!d) continue;
        objects->addObject(d);
        if (disabled->containsObject(n.get())) disabledObjects->addObject(d);
    }
    // The new collections are complete before the change is announced, so observers never see a
    // half-filled list. dataClassesString has no storage of its own and is computed from
    // dataClasses, hence the second key.
    willChangeValueForKey(ZoStr("dataClasses"));
    willChangeValueForKey(ZoStr("dataClassesString"));
    // Non-null from here on, even when empty, which keeps the lazy getters from querying again.
    dataClasses_ = objects;
    disabledDataClasses_ = disabledObjects;
    didChangeValueForKey(ZoStr("dataClasses"));
    didChangeValueForKey(ZoStr("dataClassesString"));
}

Ref<ZoArray> ClientObject::dataClasses() {
    if (!dataClasses_) reloadDataClasses();
    return dataClasses_;
}

Ref<ZoSet> ClientObject::disabledDataClasses() {
    // Tests dataClasses_ because a reload sets both members together, so one check covers both.
    if (!dataClasses_) reloadDataClasses();
    return disabledDataClasses_;
}

Ref<ZoString> ClientObject::dataClassesString() { return joinedDisplayNames(dataClasses(), false); }

Ref<ZoString> ClientObject::description() const {
    // Prints stored members only. reloadDataClasses logs this object, and calling dataClasses()
    // here could start another reload from inside that one.
    return ZoString::stringWithFormat("<ClientObject %p %@> (%@)", static_cast<const void*>(this), identifier_.get(),
                                      client_.get());
}

Ref<ZoObject> ClientObject::valueForUndefinedKey(const ZoString* key) const {
    // Unknown keys are passed on to the HarloClient, so its properties can be read through this
    // wrapper; without a client the answer is null.
    if (!client_) return nullptr;
    return client_->valueForKey(key);
}

// ---- DataClassObject ----

Ref<DataClassObject> DataClassObject::dataClassWithName(ZoObject* name) { return initWithName(name); }

Ref<DataClassObject> DataClassObject::initWithName(ZoObject* name) {
    if (!name) return nullptr;
    // A name that is not a string is logged but still kept, which is why other methods test name()
    // for null before using it.
    if (!cast<ZoString>(name))
        HZDLog(kDataClassObjectCategory, HZDLogError, "DataClassObject created with non string: (%s) %@",
               name->className().c_str(), name);
    auto d = make<DataClassObject>();
    // A copy, so later changes to the caller's object cannot alter the value that isEqual and hash
    // depend on while this object sits in a set.
    d->name_ = name->copy();
    return d;
}

Ref<ZoString> DataClassObject::displayName() {
    // Only a name that was found is cached; after a failure the next call asks the manager again.
    if (displayName_) return displayName_;
    Ref<ZoString> n;
    try {
        n = name() ? HarloManager::sharedManager()->displayNameForDataClassName(name()) : nullptr;
    } catch (const std::exception&) {
        n = nullptr;
    }
    if (!n) {
        HZDLog(kDataClassObjectCategory, HZDLogError,
               "No display name found for dataclass \"%@\", please correct this error in your syncschema or file a "
               "bug against \"Tressel Schema/X\".",
               name_.get());
        return name() ? Ref<ZoString>(name()) : name_->description();
    }
    displayName_ = n;
    return n;
}

Ref<ZoArray> DataClassObject::clients() const { return ClientsModel::sharedInstance()->clientsWithDataClass(name()); }

Ref<ZoArray> DataClassObject::clientsForDisplay() const {
    return ClientsModel::sharedInstance()->clientsForDisplayWithDataClass(name());
}

Ref<ZoString> DataClassObject::clientsString() const { return joinedDisplayNames(clientsForDisplay(), true); }

Ref<ZoArray> DataClassObject::entities() const {
    try {
        return name() ? HarloManager::sharedManager()->entityNamesInDataClassName(name()) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool DataClassObject::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const DataClassObject*>(other);
    // Compares by name, so the separate objects that two clients create for the same data class
    // count as equal; hash uses the same member to match.
    return o && (o == this || name_->isEqual(o->name_));
}

ZoUInteger DataClassObject::hash() const { return name_->hash(); }

Ref<ZoString> DataClassObject::description() const {
    return ZoString::stringWithFormat("<DataClassObject %@>", name_.get());
}

// ---- ClientsModel ----

ClientsModel* ClientsModel::sharedInstance() {
    static ClientsModel* const model = [] {
        // Registered before the instance exists, so its keys can be used from the start.
        ZoKeyTable<ClientsModel>(ClientsModel::staticClass())
            .setter("showSingletonClients", &ClientsModel::setShowSingletonClients)
            .getter("showSingletonClients", &ClientsModel::showSingletonClients)
            .getter("clients", &ClientsModel::clients)
            .getter("clientsForDisplay", &ClientsModel::clientsForDisplay)
            .getter("usedDataClasses", &ClientsModel::usedDataClasses)
            .getter("usedDataClassesForDisplay", &ClientsModel::usedDataClassesForDisplay);
        auto m = make<ClientsModel>();
        // This runs inside the initializer of the static, so nothing reached from the first reload
        // may call sharedInstance, as DataClassObject::clients does; re-entering the initializer
        // is undefined.
        m->reloadClientsFromServer();
        // Gives up the reference without releasing it, so the returned pointer stays valid for the
        // life of the process.
        return m.leak();
    }();
    return model;
}

void ClientsModel::replace(Ref<ZoArray>& field, ZoArray* value, const char* key) {
    Ref<ZoString> k = ZoStr(key);
    willChangeValueForKey(k);
    // Null is stored as an empty array, so readers can iterate the field without a null check.
    field = value ? value : ZoArray::array().get();
    didChangeValueForKey(k);
}

void ClientsModel::replace(Ref<ZoDictionary>& field, ZoDictionary* value, const char* key) {
    Ref<ZoString> k = ZoStr(key);
    willChangeValueForKey(k);
    field = value ? value : ZoDictionary::dictionary().get();
    didChangeValueForKey(k);
}

void ClientsModel::setClients(ZoArray* clients) { replace(clients_, clients, "clients"); }

void ClientsModel::setShowSingletonClients(bool show) {
    willChangeValueForKey(ZoStr("showSingletonClients"));
    showSingletonClients_ = show;
    didChangeValueForKey(ZoStr("showSingletonClients"));
    // The flag decides which data classes count as used, so the lists must be rebuilt after it is
    // set. Their own change notices follow the one for the flag.
    reloadClientsFromServer();
}

void ClientsModel::setNilValueForKey(const ZoString* key) {
    // A bool cannot hold null, so null set through this key is taken as false.
    if (key && key->isEqualToString("showSingletonClients")) return setShowSingletonClients(false);
    ZoObject::setNilValueForKey(key);
}

void ClientsModel::reloadClientsFromServer() {
    auto list = ZoMutableArray::array();
    Ref<ZoArray> all;
    try {
        all = HarloManager::sharedManager()->allClients();
    } catch (const std::exception&) {
        HZDLog(kConflictResolver, HZDLogError,
               "_clientObjectsFromServer failed to look up allClients from tressel server! (exception = %@)",
               caughtException().get());
        // The reload goes on with no clients, so the lists and maps from before are replaced by
        // empty ones.
        all = nullptr;
    }
    if (all)
        for (const auto& o : *all) {
            auto object = ClientObject::clientWithHarloClient(cast<HarloClient>(o.get()));
            if (!object) {
                HZDLog(kSharedCodeCategory, HZDLogError,
                       "ClientsModel reloadClientsFromServer -- Failed to create ClientObject from HarloClient ( "
                       "HarloClient = %@ )",
                       o.get());
                continue;
            }
            list->addObject(object);
        }

    // Turns "client has data classes" around: if A has Contacts and Notes and B has Contacts, the
    // result is Contacts: A, B and Notes: A. The static casts hold because the list is filled only
    // with ClientObjects above.
    auto associate = [](const ZoArray* clients) {
        auto byClass = ZoMutableDictionary::dictionary();
        for (const auto& o : *clients) {
            auto* client = static_cast<ClientObject*>(o.get());
            Ref<ZoArray> dataClasses = client->dataClasses();
            for (const auto& d : *dataClasses) {
                auto* name = static_cast<DataClassObject*>(d.get())->name();
                if (!name) continue;
                auto* under = cast<ZoMutableArray>(byClass->objectForKey(name));
                if (!under) {
                    auto fresh = ZoMutableArray::array();
                    // Stored before fresh goes out of scope; the dictionary's reference then keeps
                    // the array alive for the raw pointer under.
                    byClass->setObject(fresh, name);
                    under = fresh.get();
                }
                under->addObject(client);
            }
        }
        return byClass;
    };
    auto used = [this](const ZoDictionary* byClass) {
        auto out = ZoMutableArray::array();
        for (const auto& e : byClass->entries()) {
            auto* name = static_cast<ZoString*>(e.key.get());
            auto* clients = static_cast<ZoArray*>(e.value.get());
            // In the example above, Contacts with two clients is kept and Notes with one is
            // dropped, unless single-client data classes are to be shown.
            if (showSingletonClients_ || clients->count() > 1) {
                auto d = DataClassObject::dataClassWithName(name);
                if (d) out->addObject(d);
                else HZDLog(kSharedCodeCategory, HZDLogWarning, "Failed to convert dataclass (%@) to object.", name);
            } else if (reportedDataClasses().insert(name->u16()).second) {
                HZDLog(kTLUID, HZDLogWarning, "Ignoring dataclass %@, as it has fewer than 2 clients %@", name,
                       joinedDisplayNames(clients, true).get());
            }
        }
        return out;
    };

    setClients(list);
    replace(clientsForDisplay_, list, "clientsForDisplay");
    // Reads clients_, so it must come after setClients.
    auto byClass = associate(clients_);
    auto byClassForDisplay = associate(clientsForDisplay_);
    auto usedList = used(byClass);
    auto usedForDisplay = used(byClassForDisplay);
    // The maps are replaced before the used lists, so an observer of usedDataClasses that asks for
    // a data class's clients already gets the new map.
    replace(clientsWithDataClass_, byClass, "clientsWithDataClass");
    replace(clientsForDisplayWithDataClass_, byClassForDisplay, "clientsForDisplayWithDataClass");
    replace(usedDataClasses_, usedList, "usedDataClasses");
    replace(usedDataClassesForDisplay_, usedForDisplay, "usedDataClassesForDisplay");
}

Ref<ZoArray> ClientsModel::clientsWithDataClass(const ZoString* dataClassName) const {
    // Null, not an empty array, for a null or unknown name; joinedDisplayNames accepts that.
    return dataClassName ? Ref<ZoArray>(cast<ZoArray>(clientsWithDataClass_->objectForKey(dataClassName))) : nullptr;
}

Ref<ZoArray> ClientsModel::clientsForDisplayWithDataClass(const ZoString* dataClassName) const {
    return dataClassName ? Ref<ZoArray>(cast<ZoArray>(clientsForDisplayWithDataClass_->objectForKey(dataClassName)))
                         : nullptr;
}

// ---- Framework categories ----

bool isOstrelClient(const HarloClient* client) {
    // The prefix ends in a dot, so an identifier that starts with the same letters but continues
    // without one does not match.
    return client && client->clientIdentifier() && client->clientIdentifier()->hasPrefix(std::string_view("com.ostrel."));
}

bool canSync(HarloManager* manager) {
    if (!manager) return false;
    Ref<ZoArray> all = manager->allClients();
    // Syncing needs a partner, so fewer than two clients settles the answer before any sets are
    // built.
    if (!all || all->count() <= 1) return false;
    std::vector<Ref<ZoSet>> sets;
    for (const auto& o : *all)
        if (auto* c = cast<HarloClient>(o.get())) sets.push_back(ZoSet::setWithArray(c->enabledEntityNames()));
    // Compares each pair once: three clients give 0-1, 0-2 and 1-2. With {A, B}, {C} and {B} the
    // second comparison finds B and returns true. The match is on entity names, so different
    // entities of one data class do not count.
    for (std::size_t i = 0; i < sets.size(); ++i)
        for (std::size_t j = i + 1; j < sets.size(); ++j)
            if (sets[i]->intersectsSet(sets[j])) return true;
    return false;
}

}  // namespace syncui
