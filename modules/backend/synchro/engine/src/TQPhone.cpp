#include "engine/TQPhone.hpp"

#include "engine/DataClassManager.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/SyncConduitManagerDelegateProtocol.hpp"
#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "tressel/HarloManager.hpp"
#include "zo/ZoException.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;

namespace engine {

ZO_DEFINE_CLASS(TQPhone, formats::FormatsPhone)

namespace {

const ZoConstantString kSyncDataClasses("SyncDataClasses");
const ZoConstantString kEntityFormatters("EntityFormatters");
const ZoConstantString kFormatting("Formatting");
const ZoConstantString kMappings("mappings");

// A phone description or entities description that lacks what it must
// hold comes from the host: an exception, which the road turns into a sync
// error, instead of stopping the host.
[[noreturn]] void badDescription(const char* condition) {
    QLO_LOG("condition \"%s\" failed", condition);
    ZoException::raise(ZoInternalInconsistencyException, "condition \"%s\" failed", condition);
}

ZoDictionary* dictionaryIn(const ZoDictionary* d, const ZoObject* key) {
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
    _devicePlist = const_cast<ZoDictionary*>(description);
    return description != nullptr;
}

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
    return phone;
}

SyncConduitManager* TQPhone::manager() const {
    QLO_ASSERT_MSG(_conduitManager, "condition \"%s\" failed", "_conduitManager");
    return _conduitManager;
}

Ref<DataClassManager> TQPhone::managerForDeviceDataClass(const ZoString* deviceDataClass) {
    QLO_LOG("bad plist, could not find a manager for the dataclass %@", deviceDataClass);
    ZoException::raise(ZoInvalidArgumentException, "bad plist, could not find a manager for the dataclass %@",
                       deviceDataClass);
}

Ref<formats::CommonParser> TQPhone::parserForDeviceDataClass(const ZoString* deviceDataClass) {
    QLO_LOG("no parser for %@", deviceDataClass);
    return nullptr;
}

void TQPhone::invalidate() {
    _conduitManager = nullptr;
    _delegate = nullptr;
    _cacheAttributes->removeAllObjects();
    _cacheRelations->removeAllObjects();
}

void TQPhone::_setEntitiesDescription(const ZoDictionary* entities) {
    _entities = entities ? static_ref_cast<ZoDictionary>(entities->copy()) : nullptr;
}

ZoDictionary* TQPhone::phoneConduitDescriptionWithVersion(ZoInteger* version) const {
    if (version) *version = _version;
    return _devicePlist;
}

ZoDictionary* TQPhone::entityFormattingInfoWithVersion(ZoInteger* version) const {
    if (version) *version = _version;
    return dictionaryIn(_devicePlist, _version < 2 ? kEntityFormatters.get() : kFormatting.get());
}

ZoDictionary* TQPhone::formattingDescriptionForEntity(const ZoString* entityName) const {
    return dictionaryIn(dictionaryIn(_devicePlist, kEntityFormatters.get()), entityName);
}

ZoDictionary* TQPhone::formattingDescriptionV2ForEntity(const ZoString* entityName) const {
    return dictionaryIn(dictionaryIn(_devicePlist, kFormatting.get()), entityName);
}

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
    return QLOSyncMapping::initWithArray(list, defaultValueForAttribute(attributeName, entityName));
}

Ref<ZoArray> TQPhone::deviceDataClasses() const {
    auto* classes = dictionaryIn(_devicePlist, kSyncDataClasses.get());
    if (!classes) badDescription("SyncDataClasses");
    auto names = classes->allKeys();
    QLO_LOG("we get %@", names.get());
    return names;
}

ZoDictionary* TQPhone::_infoForDeviceDataClass(const ZoString* deviceDataClass) const {
    auto* info = dictionaryIn(dictionaryIn(_devicePlist, kSyncDataClasses.get()), deviceDataClass);
    if (!info) badDescription("info");
    return info;
}

ZoDictionary* TQPhone::entitiesDescription() const {
    if (!_entities) badDescription("badly initialized");
    return _entities;
}

Ref<ZoArray> TQPhone::supportedEntityNames() const { return entitiesDescription()->allKeys(); }

Ref<ZoArray> TQPhone::allKeysForEntity(const ZoString* entityName) {
    ZoObject* keys = entityName ? entitiesDescription()->objectForKey(entityName) : nullptr;
    if (!keys) return nullptr;
    auto* list = cast<ZoArray>(keys);
    if (!list) QLO_LOG("the keys of %@ are no list: %@", entityName, keys);
    return list;
}

Ref<ZoArray> TQPhone::namesForEntity(const ZoString* entityName, bool relationships) {
    if (!entityName || entityName->length() == 0) {
        QLO_LOG("entity is not a correct entity name");
        ZoException::raise(ZoInvalidArgumentException, "entity is not a correct entity name");
    }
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
    auto result = static_ref_cast<ZoArray>(names->copy());
    cache->setObject(result, const_cast<ZoString*>(entityName));
    QLO_LOG("computed %@ for %@", result.get(), entityName);
    return result;
}

Ref<ZoArray> TQPhone::allAttributesForEntity(const ZoString* entityName) { return namesForEntity(entityName, false); }

Ref<ZoArray> TQPhone::allRelationsForEntity(const ZoString* entityName) { return namesForEntity(entityName, true); }

Ref<ZoString> TQPhone::targetEntityForRelationKey(const ZoString* relationKey, const ZoString* sourceEntity) const {
    struct Row {
        const ZoConstantString* source;
        const ZoConstantString* relationship;
        const ZoConstantString* target;
    };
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
        _timeZone = ZoTimeZone::systemTimeZone();
    }
    return _timeZone;
}

void TQPhone::setTimeZone(ZoTimeZone* timeZone) {
    QLO_ASSERT_MSG(timeZone, "condition \"%s\" failed", "tz");
    if (!timeZone || timeZone == _timeZone.get()) return;
    QLO_LOG("setting time zone to %@", timeZone);
    _timeZone = timeZone;
}

}  // namespace engine
