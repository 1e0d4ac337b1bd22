/*
 * Answers questions about one phone from its conduit description: which data classes it syncs,
 * which managers, parsers, helpers and formatters serve them, and which entity names and keys it
 * supports. A phone is built either from the service delegate or from what archiveInClient()
 * stored in a client earlier. The version kept beside the description selects between two layouts,
 * one for versions below 2 and one from 2 on. Managers, helpers and name lists are made on first
 * request and kept until invalidate(), which also cuts the links to the conduit manager, the
 * delegate and the device. Malformed required entries raise exceptions, while optional ones that
 * are absent give null.
 */
#include "engine/TQPhone.hpp"

#include "engine/DataClassManager.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "formats/VCardParser.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"
#include "zo/ZoNumber.hpp"
#include "engine/SyncConduitManagerDelegateProtocol.hpp"
#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "tressel/HarloManager.hpp"
#include "zo/ZoException.hpp"

using namespace zo;
using namespace tressel;

namespace engine {

ZO_DEFINE_CLASS(TQPhone, formats::FormatsPhone)

namespace {

const ZoConstantString kSyncDataClasses("SyncDataClasses");
// The formatting section has a different name in each layout: entityFormattingInfoWithVersion()
// reads this one below version 2 and the next one from version 2 on.
const ZoConstantString kEntityFormatters("EntityFormatters");
const ZoConstantString kFormatting("Formatting");
const ZoConstantString kMappings("mappings");
// This key and the two after it are written by archiveInClient() and read back by
// initWithClient(). Changing one makes phones already archived in clients unreadable or
// incomplete.
const ZoConstantString kPhoneConduitKey("com.ostrel.sollan.PhoneConduit");
const ZoConstantString kPCVersionKey("com.ostrel.sollan.PCVersion");
const ZoConstantString kEntitiesDescKey("com.ostrel.sollan.EntitiesDesc");
const ZoConstantString kVCardMime("text/x-vcard");
const ZoConstantString kVCalendarMime("text/x-vcalendar");

// A description entry of the wrong type is the host's fault: an exception
// the road turns into a sync error.
[[noreturn]] void badEntry(const ZoString* dataClass, const char* key, const ZoObject* value) {
    QLO_LOG("the entry %s of the data class %@ is not what it must be: %@", key, dataClass, value);
    ZoException::raise(ZoInvalidArgumentException, "the entry %s of the data class %@ is not what it must be", key,
                       dataClass);
}

// A resource: a class name, or a dictionary whose "Name" is the class name
// and whose whole content is the properties. Absent: none.
Ref<ZoString> readResource(const ZoDictionary* info, const char* key, const ZoString* dataClass,
                           Ref<ZoDictionary>* properties) {
    // Cleared first, so the caller never keeps an older value. It stays null when the resource is
    // absent or is a plain class name, and is filled only for the dictionary form.
    if (properties) *properties = nullptr;
    ZoObject* value = info->objectForKey(ZoStr(key));
    if (!value) return nullptr;
    if (auto* name = cast<ZoString>(value)) return name;
    if (auto* d = cast<ZoDictionary>(value)) {
        auto* name = cast<ZoString>(d->objectForKey(ZoStr("Name")));
        // A dictionary without a usable "Name" is treated as malformed and not as absent, so it
        // raises.
        if (!name) badEntry(dataClass, key, value);
        if (properties) *properties = d;
        return name;
    }
    badEntry(dataClass, key, value);
}

// Separates two cases the callers treat differently: an absent entry gives null and lets them try
// something else, while an entry of another type raises.
ZoString* stringEntry(const ZoDictionary* info, const char* key, const ZoString* dataClass) {
    ZoObject* value = info->objectForKey(ZoStr(key));
    if (!value) return nullptr;
    auto* text = cast<ZoString>(value);
    if (!text) badEntry(dataClass, key, value);
    return text;
}

[[noreturn]] void noManager(const ZoString* dataClass) {
    QLO_LOG("bad plist, could not find a manager for the dataclass %@", dataClass);
    ZoException::raise(ZoInvalidArgumentException, "bad plist, could not find a manager for the dataclass %@",
                       dataClass);
}

// A phone description or entities description that lacks what it must
// hold comes from the host: an exception, which the road turns into a sync
// error, instead of stopping the host.
[[noreturn]] void badDescription(const char* condition) {
    QLO_LOG("condition \"%s\" failed", condition);
    ZoException::raise(ZoInternalInconsistencyException, "condition \"%s\" failed", condition);
}

ZoDictionary* dictionaryIn(const ZoDictionary* d, const ZoObject* key) {
    // Accepts null for either argument and gives null for a value that is no dictionary, so calls
    // can be nested to walk down several levels with one test at the end.
    return d && key ? cast<ZoDictionary>(d->objectForKey(key)) : nullptr;
}

}  // namespace

Ref<TQPhone> TQPhone::initWithProperties(const ZoDictionary* description) {
    QLO_ASSERT_MSG(description, "condition \"%s\" failed", "properties");
    if (!description) return nullptr;
    auto phone = make<TQPhone>();
    phone->initBase(description);
    return phone;
}

bool TQPhone::initBase(const ZoDictionary* description) {
    QLO_ASSERT_MSG(description, "condition \"%s\" failed", "properties");
    // The description is held as passed in, not copied. The const_cast only serves the member's
    // type; code here that needs to add entries works on a copy.
    _devicePlist = const_cast<ZoDictionary*>(description);
    return description != nullptr;
}

// Builds a phone for a live sync. Version and delegate must be in place before _setup(), which
// reads everything else from the delegate. Without a description the answer is null and the caller
// gets no phone.
Ref<TQPhone> TQPhone::initWithDelegate(SyncConduitManagerDelegateProtocol* service) {
    QLO_ASSERT_MSG(service, "No data source yet");
    if (!service) return nullptr;
    ZoInteger version = 0;
    Ref<ZoDictionary> description = service->phoneConduitDescriptionWithVersion(&version);
    if (!description) {
        QLO_LOG("can't find phone conduit description");
        QLO_LOG("cannot find phoneConduit parameters");
        return nullptr;
    }
    auto phone = initWithProperties(description);
    phone->_version = version;
    phone->_delegate = service;
    phone->_setup();
    return phone;
}

void TQPhone::_setup() {
    Ref<ZoDictionary> engine = _delegate->syncEnginePlist();
    // A missing engine description is only logged. The phone is still made, but
    // entitiesDescription() and what depends on it will raise later.
    if (!engine) QLO_LOG("FIX metaclasses cannot find syncEngine description for client");
    auto* entities = engine ? cast<ZoDictionary>(engine->objectForKey(HarloClientEntitiesKey.get())) : nullptr;
    _setEntitiesDescription(entities);
    _client = _delegate->syncClient();
    _device = _delegate->device();
    Ref<ZoString> uid = _device ? _device->deviceUID() : nullptr;
    // The identifier is copied out of the device because invalidate() drops _device and leaves
    // _deviceId alone.
    _deviceId = uid ? static_ref_cast<ZoString>(uid->copy()) : nullptr;
    _pathForSyncPersistence = _delegate->pathForSyncPersistence();
}

// Rebuilds a phone from what archiveInClient() stored. No delegate, device or persistence path is
// set on this road, so what depends on them does not work: pathForSyncResourcesWithFile() raises,
// for example, and a "ParserService" entry yields no parser.
Ref<TQPhone> TQPhone::initWithClient(HarloClient* client) {
    QLO_ASSERT_MSG(client, "condition \"%s\" failed", "client");
    if (!client) return nullptr;
    Ref<ZoObject> stored = client->objectForKey(kPhoneConduitKey.get());
    auto* description = cast<ZoDictionary>(stored.get());
    if (!description) {
        QLO_LOG("the client %@ holds no phone conduit description", client->clientIdentifier());
        return nullptr;
    }
    auto phone = initWithProperties(description);
    phone->_client = client;
    // A client without a stored version counts as version 0, which selects the older layout.
    phone->_version = intForKey(client, kPCVersionKey.get(), 0);
    Ref<ZoObject> entities = client->objectForKey(kEntitiesDescKey.get());
    phone->_setEntitiesDescription(cast<ZoDictionary>(entities.get()));
    return phone;
}

void TQPhone::archiveInClient() {
    // All three parts are checked before the first write, so a phone that lacks one raises without
    // leaving a partial archive in the client.
    if (!_client || !_entities || !_devicePlist) badDescription("_client && _entities && _devicePlist");
    _client->setObject(_entities, kEntitiesDescKey.get());
    _client->setObject(_devicePlist, kPhoneConduitKey.get());
    setInt(_client, static_cast<std::int32_t>(_version), kPCVersionKey.get());
}

services::QLOActiveService* TQPhone::syncService() const {
    return _device ? _device->serviceWithName(ZoStr("com.ostrel.synchro")) : nullptr;
}

void TQPhone::eraseAllPersistentStates() {
    auto* service = _device ? _device->serviceWithName(ZoStr("com.ostrel.persistence")) : nullptr;
    // A dynamic_cast of null gives null, so a missing device, a missing service and a service of
    // another type all end in the same exception.
    auto* persistence = dynamic_cast<services::QLOPersistence*>(service);
    if (!persistence) badDescription("persistence");
    persistence->cleanupDomain(ZoStr("DeviceSyncDB"));
}

Ref<ZoString> TQPhone::pathForSyncResourcesWithFile(const ZoString* file) const {
    if (!_pathForSyncPersistence) badDescription("_pathForSyncPersistence");
    // Without a file name the answer is the persistence folder itself.
    if (!file) return _pathForSyncPersistence;
    return _pathForSyncPersistence->stringByAppendingPathComponent(file);
}

// From version 2 on the type is written in the entry, and the whole entry serves as the manager's
// properties. Below that it is derived: first from the manager's class name, then from the data
// class name. A class "Contacts" whose manager is "CalendarManager" therefore gets
// text/x-vcalendar, because the manager's name is tested first.
Ref<ZoString> TQPhone::_mimeTypeFromProperties(const ZoDictionary* info, Ref<ZoDictionary>* managerProperties,
                                               const ZoString* dc) const {
    if (_version >= 2) {
        if (managerProperties) *managerProperties = const_cast<ZoDictionary*>(info);
        return stringEntry(info, "MimeType", dc);
    }
    Ref<ZoDictionary> properties;
    Ref<ZoString> name = readResource(info, "DataClassManager", dc, &properties);
    // May be null here, when the older layout names the manager by a plain string.
    if (managerProperties) *managerProperties = properties;
    if (name && name->isEqualToString(std::string_view("ContactManager"))) return kVCardMime.get();
    if (name && name->isEqualToString(std::string_view("CalendarManager"))) return kVCalendarMime.get();
    if (dc && dc->isEqualToString(std::string_view("Calendars"))) return kVCalendarMime.get();
    if (dc && dc->isEqualToString(std::string_view("Contacts"))) return kVCardMime.get();
    QLO_LOG("could not find a mime type");
    return nullptr;
}

SyncConduitManager* TQPhone::manager() const {
    QLO_ASSERT_MSG(_conduitManager, "condition \"%s\" failed", "_conduitManager");
    return _conduitManager;
}

// Gives the manager for a data class, making it on the first request and returning the same object
// afterwards. It does not return null: an unknown class, a class name without a maker and a maker
// that fails all end in noManager(), which raises.
Ref<DataClassManager> TQPhone::managerForDeviceDataClass(const ZoString* dc) {
    if (!dc) noManager(dc);
    if (auto* cached = cast<DataClassManager>(_managers->objectForKey(dc))) return cached;
    auto* info = cast<ZoDictionary>(dictionaryIn(_devicePlist, kSyncDataClasses.get())
                                        ? dictionaryIn(_devicePlist, kSyncDataClasses.get())->objectForKey(dc)
                                        : nullptr);
    if (!info) noManager(dc);
    Ref<DataClassManager> manager;
    if (_version >= 2) {
        // Works on a copy, so the added version entry does not end up in the description that
        // archiveInClient() stores. The entry is the constant 2, also for a _version of 3.
        auto copy = ZoMutableDictionary::dictionaryWithDictionary(info);
        copy->setObject(ZoNumber::numberWithInteger(2), ZoStr("PListVersion"));
        Ref<ZoString> className = stringEntry(info, "DataClassManagerClassName", dc);
        if (!className) {
            Ref<ZoString> mime = stringEntry(info, "MimeType", dc);
            // Without an explicit class name the MIME type picks the manager: text/x-vcard leads
            // to ContactManager and text/x-vcalendar to CalendarManager. With any other type the
            // name stays null.
            if (mime && mime->isEqualToString(kVCardMime.get())) className = ZoStr("ContactManager");
            if (mime && mime->isEqualToString(kVCalendarMime.get())) className = ZoStr("CalendarManager");
            if (!className) QLO_LOG("phoneconduit v2 should have a manager name");
        }
        if (auto maker = DataClassManager::managerMakerForClassName(className)) {
            manager = maker(copy, dc, _conduitManager);
        } else if (className) {
            QLO_LOG("cannot load class %@ from the plist", className.get());
        }
    } else {
        // In the older layout the manager receives only the dictionary of its own resource, not
        // the whole data class entry, and null if the resource is a plain name.
        Ref<ZoDictionary> properties;
        Ref<ZoString> className = readResource(info, "DataClassManager", dc, &properties);
        if (auto maker = DataClassManager::managerMakerForClassName(className)) {
            manager = maker(properties, dc, _conduitManager);
        } else if (className) {
            QLO_LOG("cannot load class %@ from the plist", className.get());
        }
    }
    if (!manager) noManager(dc);
    // Comes before the manager is cached, so if the preparation raises, no half-prepared manager
    // is kept and the next request starts anew.
    manager->prepareAssemblers();
    _managers->setObject(manager, const_cast<ZoString*>(dc));
    return manager;
}

// Tries the "Parser" resource first and turns to "ParserService" only if there is none. A named
// parser that cannot be made does not fall back to the service. Null is a valid answer, which
// SyncConduitManager::setTransportParts() accepts; an unknown data class raises.
Ref<formats::CommonParser> TQPhone::parserForDeviceDataClass(const ZoString* dc) {
    ZoDictionary* info = _infoForDeviceDataClass(dc);
    Ref<formats::CommonParser> parser;
    Ref<ZoDictionary> parserProperties;
    if (Ref<ZoString> name = readResource(info, "Parser", dc, &parserProperties)) {
        QLO_LOG("Found a parserName %@", name.get());
        Ref<ZoDictionary> managerProperties;
        readResource(info, "DataClassManager", dc, &managerProperties);
        Ref<ZoDictionary> context = parserProperties;
        if (managerProperties) {
            // Merges into a new dictionary, leaving the description as it is. Both resources can
            // carry a "Name", but the parser's class name was read before the merge, so the choice
            // of class does not depend on the result.
            auto merged = parserProperties ? ZoMutableDictionary::dictionaryWithDictionary(parserProperties)
                                           : ZoMutableDictionary::dictionary();
            merged->addEntriesFromDictionary(managerProperties);
            context = merged;
        }
        parser = formats::parserWithClassName(name, this, context);
        if (parser)
            QLO_LOG("found parser %@.  will init with\n%@", name.get(), context.get());
        else
            QLO_LOG("Could not find the parser \"%@\".  Fix the metaclasses", name.get());
    } else if (ZoString* service = stringEntry(info, "ParserService", dc)) {
        // The delegate is gone after invalidate() and was never set on a phone made from a client.
        // In both cases the parser stays null.
        if (_delegate) parser = _delegate->parserWithName(service, info, this);
        QLO_LOG("got parser from service: %@", parser.get());
    }
    if (!parser) {
        QLO_LOG("no parser for %@", dc);
        QLO_LOG("info are\n%@", info);
    }
    return parser;
}

// Cuts the links to the conduit manager, delegate and device and empties the caches. The client,
// the description and the entities stay, so archiveInClient() still works afterwards.
void TQPhone::invalidate() {
    _conduitManager = nullptr;
    _delegate = nullptr;
    _managers->removeAllObjects();
    // Set to null instead of emptied, because canonicalHelperForEntity() takes a null map as the
    // sign to build it again.
    _entityToHelper = nullptr;
    _device = nullptr;
    _cacheAttributes->removeAllObjects();
    _cacheRelations->removeAllObjects();
}

// Makes a new helper on each call; canonicalHelperForEntity() is the one that keeps them. The MIME
// type selects the class, so a data class that is neither vCard nor vCalendar has no helper and
// gives null.
Ref<ZoObject> TQPhone::dataClassHelperForDataClassName(const ZoString* dc) {
    ZoDictionary* info = _infoForDeviceDataClass(dc);
    Ref<ZoDictionary> properties;
    Ref<ZoString> mime = info ? _mimeTypeFromProperties(info, &properties, dc) : nullptr;
    // The transformers live in the record shaping, above this library.
    const char* className = nullptr;
    if (mime && mime->isEqualToString(kVCardMime.get())) className = "QLOSyncContactTransformer";
    if (mime && mime->isEqualToString(kVCalendarMime.get())) className = "QLOSyncEventTransformer";
    ZoClass* cls = className ? ZoClass::classNamed(className) : nullptr;
    // The class is found by name at run time, so it is checked in three steps before use: it
    // exists, it derives from the helper base class, and it can be instantiated.
    if (!cls || !cls->isSubclassOfClass(shaping::QLOSyncDataClassHelper::staticClass()) || !cls->canCreateInstances()) {
        QLO_LOG("no class for %@", mime.get());
        return nullptr;
    }
    Ref<ZoObject> made = cls->createInstance();
    auto* helper = cast<shaping::QLOSyncDataClassHelper>(made.get());
    if (!helper) {
        QLO_LOG("no class for %@", mime.get());
        return nullptr;
    }
    // The properties are the whole data class entry from version 2 on. In the older layout they
    // are the manager's resource dictionary, which may be null.
    helper->initWithProperties(properties);
    return made;
}

// The first call builds a map from entity to helper over all data classes, and later calls only
// look up. An entity that no helper claims gives null.
ZoObject* TQPhone::canonicalHelperForEntity(const ZoString* entityName) {
    if (!_entityToHelper) {
        _entityToHelper = ZoMutableDictionary::dictionary();
        ZoDictionary* info = dictionaryIn(_devicePlist, kSyncDataClasses.get());
        Ref<ZoArray> classes = info ? info->allKeys() : ZoArray::array();
        for (const auto& e : *classes) {
            auto* dc = cast<ZoString>(e.get());
            Ref<ZoObject> made = dc ? dataClassHelperForDataClassName(dc) : nullptr;
            auto* helper = cast<shaping::QLOSyncDataClassHelper>(made.get());
            if (!helper) {
                QLO_LOG("no transformer for %@, is it normal?", dc);
                continue;
            }
            Ref<ZoArray> entities = helper->allPossibleEntities();
            // One helper is shared by all its entities: a helper that names three of them is
            // stored under three keys. If two data classes name the same entity, the one visited
            // later replaces the earlier.
            for (const auto& entity : *entities) _entityToHelper->setObject(made, entity);
        }
    }
    ZoObject* helper = entityName ? _entityToHelper->objectForKey(entityName) : nullptr;
    QLO_LOG("did compute %@ for entity %@", helper, entityName);
    return helper;
}

void TQPhone::_setEntitiesDescription(const ZoDictionary* entities) {
    // Copied, so later changes by the caller do not show here. Null is accepted and is reported
    // only when entitiesDescription() is asked.
    _entities = entities ? static_ref_cast<ZoDictionary>(entities->copy()) : nullptr;
}

ZoDictionary* TQPhone::phoneConduitDescriptionWithVersion(ZoInteger* version) const {
    if (version) *version = _version;
    return _devicePlist;
}

ZoDictionary* TQPhone::entityFormattingInfoWithVersion(ZoInteger* version) const {
    if (version) *version = _version;
    // Version 1 reads "EntityFormatters", version 2 reads "Formatting". A missing section gives
    // null.
    return dictionaryIn(_devicePlist, _version < 2 ? kEntityFormatters.get() : kFormatting.get());
}

ZoDictionary* TQPhone::formattingDescriptionForEntity(const ZoString* entityName) const {
    // Looks only in the older section, whatever the version is. The V2 method below does the same
    // for the newer one, so the caller has to pick the right method.
    return dictionaryIn(dictionaryIn(_devicePlist, kEntityFormatters.get()), entityName);
}

ZoDictionary* TQPhone::formattingDescriptionV2ForEntity(const ZoString* entityName) const {
    return dictionaryIn(dictionaryIn(_devicePlist, kFormatting.get()), entityName);
}

// Walks from the "Formatting" section to the entity, the attribute and its "mappings" list. Null
// means that there is no mapping to apply, and a list of the wrong type is logged and treated the
// same way.
Ref<formats::FormatsMapping> TQPhone::mapperForAttribute(const ZoString* attributeName, const ZoString* entityName) {
    auto* attribute = dictionaryIn(formattingDescriptionV2ForEntity(entityName), attributeName);
    if (!attribute) return nullptr;
    ZoObject* mappings = attribute->objectForKey(kMappings.get());
    if (!mappings) return nullptr;
    auto* list = cast<ZoArray>(mappings);
    if (!list) {
        QLO_LOG("mappings of %@ in %@ is no list: %@", attributeName, entityName, mappings);
        return nullptr;
    }
    // The mapping class is the shaping layer's, reached by name.
    ZoClass* cls = ZoClass::classNamed("QLOSyncMapping");
    // The selector is checked before it is performed, so a missing or unsuitable class leads to a
    // log line and null.
    if (!cls || !cls->instancesRespondToSelector("initWithArray:defaultValue:")) {
        QLO_LOG("no mapper, the class QLOSyncMapping is missing");
        return nullptr;
    }
    auto made = cls->createInstance()->performSelector("initWithArray:defaultValue:", list,
                                                       defaultValueForAttribute(attributeName, entityName));
    // The object was made through a selector and has no static mapping type, so the dynamic_cast
    // checks it and gives null for anything else.
    return Ref<formats::FormatsMapping>(dynamic_cast<formats::FormatsMapping*>(made.get()));
}

// Always returns a dictionary, which is empty without the formatter class or the entity list.
// Entries that are not strings, and entities whose formatter cannot be made, are left out.
Ref<ZoDictionary> TQPhone::entityFormattersForEntities(const ZoArray* entities, ZoObject* helper) {
    auto formatters = ZoMutableDictionary::dictionary();
    ZoClass* cls = ZoClass::classNamed("EntityFormatter");
    if (!cls || !cls->instancesRespondToSelector("initWithPhone:entityName:")) {
        QLO_LOG("no entity formatter class");
        return formatters;
    }
    if (!entities) return formatters;
    for (const auto& entity : *entities) {
        auto* name = cast<ZoString>(entity.get());
        if (!name) continue;
        auto formatter = cls->createInstance()->performSelector("initWithPhone:entityName:", this, name);
        if (!formatter) continue;
        if (formatter->respondsToSelector("setHelper:")) formatter->performSelector("setHelper:", helper);
        formatters->setObject(formatter, name);
    }
    return formatters;
}

// The names are the keys of a dictionary, so none is listed twice. A description without the
// section raises; an empty section gives an empty array, which the conduit manager turns into its
// own error.
Ref<ZoArray> TQPhone::deviceDataClasses() const {
    auto* classes = dictionaryIn(_devicePlist, kSyncDataClasses.get());
    if (!classes) badDescription("SyncDataClasses");
    auto names = classes->allKeys();
    QLO_LOG("we get %@", names.get());
    return names;
}

ZoDictionary* TQPhone::_infoForDeviceDataClass(const ZoString* deviceDataClass) const {
    auto* info = dictionaryIn(dictionaryIn(_devicePlist, kSyncDataClasses.get()), deviceDataClass);
    // Raises for an unknown data class, so callers can use the result without a null test.
    if (!info) badDescription("info");
    return info;
}

ZoDictionary* TQPhone::entitiesDescription() const {
    if (!_entities) badDescription("badly initialized");
    return _entities;
}

Ref<ZoArray> TQPhone::supportedEntityNames() const { return entitiesDescription()->allKeys(); }

// Null stands for an unknown entity and, after a log line, for a value that is no list. A phone
// without an entities description raises instead.
Ref<ZoArray> TQPhone::allKeysForEntity(const ZoString* entityName) {
    ZoObject* keys = entityName ? entitiesDescription()->objectForKey(entityName) : nullptr;
    if (!keys) return nullptr;
    auto* list = cast<ZoArray>(keys);
    if (!list) QLO_LOG("the keys of %@ are no list: %@", entityName, keys);
    return list;
}

// Keeps those names of the schema that the phone also lists, in the schema's order. With a, b, c
// known to the framework and c, a, x listed by the phone, the result is a, c. An entity the phone
// does not list gives an empty array, while one unknown to the framework raises.
Ref<ZoArray> TQPhone::namesForEntity(const ZoString* entityName, bool relationships) {
    if (!entityName || entityName->length() == 0) {
        QLO_LOG("entity is not a correct entity name");
        ZoException::raise(ZoInvalidArgumentException, "entity is not a correct entity name");
    }
    // Attributes and relationships of one entity share the same cache key, so they need separate
    // dictionaries.
    ZoMutableDictionary* cache = relationships ? _cacheRelations : _cacheAttributes;
    if (auto* cached = cast<ZoArray>(cache->objectForKey(entityName))) return cached;

    auto* manager = HarloManager::sharedManager();
    auto known = relationships ? manager->relationshipNamesOnEntityName(entityName)
                               : manager->attributeNamesOnEntityName(entityName);
    if (!known) {
        QLO_LOG("entity unknown to Tressel");
        ZoException::raise(ZoInvalidArgumentException, "entity unknown to Tressel");
    }
    auto phoneKeys = allKeysForEntity(entityName);
    auto kept = phoneKeys ? ZoSet::setWithArray(phoneKeys) : ZoSet::set();
    auto names = ZoMutableArray::array();
    for (const auto& name : *known)
        if (kept->containsObject(name.get())) names->addObject(name.get());
    // The cache keeps an immutable copy, because the same array is handed to every later caller.
    auto result = static_ref_cast<ZoArray>(names->copy());
    cache->setObject(result, const_cast<ZoString*>(entityName));
    QLO_LOG("computed %@ for %@", result.get(), entityName);
    return result;
}

Ref<ZoArray> TQPhone::allAttributesForEntity(const ZoString* entityName) { return namesForEntity(entityName, false); }

Ref<ZoArray> TQPhone::allRelationsForEntity(const ZoString* entityName) { return namesForEntity(entityName, true); }

// Finds the entity a relationship points to in a fixed table, and gives null for a pair the table
// lacks. The event recurrences relationship with the event entity as source leads to the
// recurrence entity; with the contact entity as source it leads to null. Without a source the
// first row with a matching relationship name decides.
Ref<ZoString> TQPhone::targetEntityForRelationKey(const ZoString* relationKey, const ZoString* sourceEntity) const {
    struct Row {
        const ZoConstantString* source;
        const ZoConstantString* relationship;
        const ZoConstantString* target;
    };
    // The rows hold addresses of the constants, and the strings are fetched with get() only when a
    // row is compared.
    static const Row rows[] = {
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_Recurrences, &HarloEntity_Calendars_Recurrence},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_AudioAlarms, &HarloEntity_Calendars_AudioAlarm},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_DisplayAlarms, &HarloEntity_Calendars_DisplayAlarm},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_DetachedEvents, &HarloEntity_Calendars_Event},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_PhoneNumbers, &HarloEntity_Contacts_PhoneNumber},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_EmailAddresses, &HarloEntity_Contacts_EmailAddress},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_StreetAddresses, &HarloEntity_Contacts_StreetAddress},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_Dates, &HarloEntity_Contacts_Date},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_URLs, &HarloEntity_Contacts_URL},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_IMs, &HarloEntity_Contacts_IM},
    };
    if (!relationKey) return nullptr;
    for (const auto& row : rows) {
        // Relationship names repeat across entities ("recurrences" of tasks):
        // the source decides when it is given.
        if (sourceEntity && !sourceEntity->isEqualToString(row.source->get())) continue;
        if (relationKey->isEqualToString(row.relationship->get())) return row.target->get();
    }
    return nullptr;
}

Ref<ZoTimeZone> TQPhone::timeZone() {
    if (!_timeZone) {
        QLO_LOG("timezone not set");
        // The system zone is remembered as if it had been set, so later calls give the same zone
        // until setTimeZone() replaces it.
        _timeZone = ZoTimeZone::systemTimeZone();
    }
    return _timeZone;
}

void TQPhone::setTimeZone(ZoTimeZone* timeZone) {
    QLO_ASSERT_MSG(timeZone, "condition \"%s\" failed", "tz");
    // Null is refused, so a zone once set cannot be cleared. The comparison is by object: an equal
    // zone in another object is stored and logged as a change.
    if (!timeZone || timeZone == _timeZone.get()) return;
    QLO_LOG("setting time zone to %@", timeZone);
    _timeZone = timeZone;
}

}  // namespace engine
