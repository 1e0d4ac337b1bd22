/*
 * Supplies default values for calendar and contact fields, and typed access to the settings a sync
 * client stores. The defaults come from one table, built under a lock on first request and shared
 * by later lookups. The getters for settings read through the client's objectForKey and, when
 * nothing is stored, mostly write the caller's default back so that later reads find it. The time
 * zone functions share one key, which holds a zone name rather than a zone object. Switching a
 * data class on or off works by first narrowing the client's entity names to those in that class.
 */
#include "engine/HarloClient+QLO.hpp"

#include <mutex>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace engine {

constinit const ZoConstantString QLOCleanForNextSyncKey("CleanForNextSync");
constinit const ZoConstantString QLOCurrentTimeZoneKey("CurrentTimeZone");

namespace {

// Set under the lock in defaultValues() once the table is complete, so a non-null pointer means
// that every row is in place.
ZoDictionary* sDefaultValues = nullptr;  // built once, only read after

// Returns a borrowed pointer to the shared table, which maps an entity name to a dictionary from
// attribute name to value. Callers read it after the lock is released, which works because nothing
// changes the table once it is published here.
ZoDictionary* defaultValues() {
    // Taken before the test below, so that two threads arriving together cannot both build and
    // leak a table.
    std::lock_guard<std::recursive_mutex> g(HarloClient::staticClass()->lock());
    if (sDefaultValues) return sDefaultValues;
    struct Row {
        const ZoConstantString* entity;
        const ZoConstantString* attribute;
        Ref<ZoObject> value;
    };
    const Row rows[] = {
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Classification, ZoStr("public")},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Status, ZoStr("none")},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Priority, ZoNumber::numberWithInt(0)},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_DueDateIsDateOnly, ZoNumber::no()},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Classification, ZoStr("public")},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Status, ZoStr("none")},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Priority, ZoNumber::numberWithInt(0)},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_AllDay, ZoNumber::no()},
        {&HarloEntity_Contacts_IM, &HarloAttribute_Contacts_IM_Type, HarloEnumValue_Contacts_URL_IM_Type_Other.get()},
        {&HarloEntity_Contacts_IM, &HarloAttribute_Contacts_IM_Service, ZoString::empty()},
        {&HarloEntity_Contacts_Date, &HarloAttribute_Contacts_Date_Type, ZoStr("anniversary")},
        {&HarloEntity_Contacts_RelatedName, &HarloAttribute_Contacts_RelatedName_Type,
         HarloEnumValue_Contacts_RelatedName_Type_Other.get()},
        {&HarloEntity_Contacts_URL, &HarloAttribute_Contacts_URL_Type, HarloEnumValue_Contacts_URL_Type_HomePage.get()},
        {&HarloEntity_Contacts_StreetAddress, &HarloAttribute_Contacts_StreetAddress_Type,
         HarloEnumValue_Contacts_StreetAddress_Type_Other.get()},
        {&HarloEntity_Contacts_EmailAddress, &HarloAttribute_Contacts_EmailAddress_Type,
         HarloEnumValue_Contacts_EmailAddress_Type_Other.get()},
        {&HarloEntity_Contacts_PhoneNumber, &HarloAttribute_Contacts_PhoneNumber_Type,
         HarloEnumValue_Contacts_PhoneNumber_Type_Other.get()},
    };
    auto table = ZoMutableDictionary::dictionary();
    for (const auto& row : rows) {
        // Rows of one entity share one inner dictionary: the first Task row creates it and the
        // next three find it, so Task ends up with four entries. Rows of an entity therefore need
        // not stand together.
        auto* values = cast<ZoMutableDictionary>(table->objectForKey(row.entity->get()));
        if (!values) {
            auto made = ZoMutableDictionary::dictionary();
            table->setObject(made, row.entity->get());
            // The plain pointer outlives the local reference in this block because the table now
            // holds the dictionary.
            values = made;
        }
        values->setObject(row.value, row.attribute->get());
    }
    sDefaultValues = table.leak();  // kept for the process
    return sDefaultValues;
}

// Intersects the candidates with the entities of the data class, keeping the candidates' order. A
// null candidate list or a class without entities gives an empty array, never null, so callers can
// use the result unchecked.
Ref<ZoArray> entitiesOfDataClass(const ZoArray* candidates, const ZoString* dataClass) {
    auto inClass = HarloManager::sharedManager()->entityNamesInDataClassName(dataClass);
    auto wanted = inClass ? ZoSet::setWithArray(inClass) : ZoSet::set();
    auto out = ZoMutableArray::array();
    if (candidates)
        for (const auto& e : *candidates)
            if (wanted->containsObject(e.get())) out->addObject(e.get());
    return out;
}

}  // namespace

// Hands out the shared table itself, not a copy. It must not be modified, since other readers use
// it without holding the lock.
Ref<ZoDictionary> defaultValuesTable() { return defaultValues(); }

// Looks up the entity first, then the attribute. Null means that no default is known, whether the
// names are empty, the entity has no rows or the attribute is missing, so callers need one check
// for all of these.
Ref<ZoObject> defaultValueForAttribute(const ZoString* attributeName, const ZoString* entityName) {
    ZoDictionary* table = defaultValues();
    // Field names come from the phone's formatting description too: an empty
    // one is logged and has no default rather than stopping the host.
    if (!attributeName || attributeName->length() == 0 || !entityName || entityName->length() == 0) {
        QLO_LOG("condition \"%s\" failed", !attributeName || attributeName->length() == 0 ? "attribute" : "entityName");
        return nullptr;
    }
    auto* values = cast<ZoDictionary>(table->objectForKey(entityName));
    ZoObject* value = values ? values->objectForKey(attributeName) : nullptr;
    QLO_LOG("got %@ for %@ in %@", value, attributeName, entityName);
    if (!value)
        QLO_LOG("hum, request on a property where we did not set the default values: %@ %@", attributeName, entityName);
    return value;
}

// Starts from the supported entities, so names in the class that this client does not support are
// not passed on.
void setEnabled(HarloClient* client, bool enabled, const ZoString* dataClass) {
    auto entities = entitiesOfDataClass(client->supportedEntityNames(), dataClass);
    QLO_LOG("[%@ setEnable:%s forClass:%@", client->displayName().get(), enabled ? "YES" : "NO", dataClass);
    client->setEnabled(enabled, entities);
}

// One enabled entity is enough: a class with two supported entities, of which one is enabled,
// still counts as enabled.
bool isEnabledForDataClass(HarloClient* client, const ZoString* dataClass) {
    return entitiesOfDataClass(client->enabledEntityNames(), dataClass)->count() != 0;
}

void setBool(HarloClient* client, bool value, const ZoString* key) {
    client->setObject(ZoNumber::numberWithBool(value), key);
}

// Accepts a number or a string, so a setting stored as text still reads as a boolean. A value of
// another type yields the default without being overwritten; a missing one is stored as the
// default.
bool boolForKey(HarloClient* client, const ZoString* key, bool defaultValue) {
    Ref<ZoObject> value = client->objectForKey(key);
    if (auto* n = cast<ZoNumber>(value.get())) return n->boolValue();
    if (auto* s = cast<ZoString>(value.get())) return s->boolValue();
    if (value) {
        QLO_LOG("value for key %@ is no boolean: %@", key, value.get());
        return defaultValue;
    }
    setBool(client, defaultValue, key);
    QLO_LOG("no value for key: %@, default is %@", key, defaultValue ? ZoStr("YES").get() : ZoStr("NO").get());
    return defaultValue;
}

void setInt(HarloClient* client, std::int32_t value, const ZoString* key) {
    client->setObject(ZoNumber::numberWithInt(value), key);
}

// Same pattern as boolForKey. With nothing stored, a call with default 5 writes 5 and returns it;
// a later call with default 7 then gets 5, so changing a default in the code does not reach
// clients that have already been asked.
std::int32_t intForKey(HarloClient* client, const ZoString* key, std::int32_t defaultValue) {
    Ref<ZoObject> value = client->objectForKey(key);
    if (auto* n = cast<ZoNumber>(value.get())) return n->intValue();
    if (auto* s = cast<ZoString>(value.get())) return s->intValue();
    if (value) {
        QLO_LOG("value for key %@ is no number: %@", key, value.get());
        return defaultValue;
    }
    setInt(client, defaultValue, key);
    QLO_LOG("no value for key: \"%@\", will return %@", key, ZoNumber::numberWithInt(defaultValue).get());
    return defaultValue;
}

// The untyped variant returns a stored value whatever its type, so callers must check it. With a
// null default nothing is written and null comes back for a missing key.
Ref<ZoObject> valueForKey(HarloClient* client, const ZoString* key, ZoObject* defaultValue) {
    if (Ref<ZoObject> value = client->objectForKey(key)) return value;
    if (defaultValue) client->setObject(defaultValue, key);
    return defaultValue;
}

// Does not write anything back, so while no name is stored each call follows the computer's
// current zone.
Ref<ZoTimeZone> currentTimeZone(HarloClient* client) {
    Ref<ZoObject> stored = client->objectForKey(QLOCurrentTimeZoneKey.get());
    auto* name = cast<ZoString>(stored.get());
    if (!name) return ZoTimeZone::systemTimeZone();
    if (auto zone = ZoTimeZone::timeZoneWithName(name)) return zone;
    // A name the system does not know (another machine's, or damaged) would
    // stop every later sync; the computer's zone serves instead.
    QLO_LOG("unknown time zone %@ for the device, using the system's", name);
    return ZoTimeZone::systemTimeZone();
}

void setCurrentTimeZoneName(HarloClient* client, const ZoString* name) {
    // Passes a copy, so a mutable string that the caller changes later does not alter the setting.
    client->setObject(name ? name->copy().get() : nullptr, QLOCurrentTimeZoneKey.get());
}

// Unlike currentTimeZone, this stores the system's zone name when none is set, and from then on
// that name is the one found. A stored value that is not a string makes the cast yield null.
Ref<ZoString> currentTimeZoneName(HarloClient* client) {
    auto value = valueForKey(client, QLOCurrentTimeZoneKey.get(), ZoTimeZone::systemTimeZone()->name().get());
    return cast<ZoString>(value.get());
}

}  // namespace engine
