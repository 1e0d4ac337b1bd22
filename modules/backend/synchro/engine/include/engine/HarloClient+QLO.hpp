#pragma once
// What the conduit adds to the sync framework's client class: a class-wide
// table of attribute defaults, enabling a data class at once, typed client
// values with defaults (a missing value read stores its default), and the
// time zone kept for the device. Client values outlive a sync: the
// framework keeps them with the client.

#include "tressel/HarloClient.hpp"
#include "zo/ZoTimeZone.hpp"

namespace engine {

extern const zo::ZoConstantString QLOCleanForNextSyncKey;  // "CleanForNextSync"
extern const zo::ZoConstantString QLOCurrentTimeZoneKey;   // "CurrentTimeZone"

// The default value of that attribute for that entity, or none. Empty
// names are logged and have none. Safe to call from any thread.
zo::Ref<zo::ZoObject> defaultValueForAttribute(const zo::ZoString* attributeName, const zo::ZoString* entityName);
// The whole table: entity -> attribute -> default.
zo::Ref<zo::ZoDictionary> defaultValuesTable();

// Every entity of the data class that the client supports, in one call.
void setEnabled(tressel::HarloClient* client, bool enabled, const zo::ZoString* dataClass);
bool isEnabledForDataClass(tressel::HarloClient* client, const zo::ZoString* dataClass);

void setBool(tressel::HarloClient* client, bool value, const zo::ZoString* key);
bool boolForKey(tressel::HarloClient* client, const zo::ZoString* key, bool defaultValue);
void setInt(tressel::HarloClient* client, std::int32_t value, const zo::ZoString* key);
std::int32_t intForKey(tressel::HarloClient* client, const zo::ZoString* key, std::int32_t defaultValue);
zo::Ref<zo::ZoObject> valueForKey(tressel::HarloClient* client, const zo::ZoString* key, zo::ZoObject* defaultValue);

// The zone named by "CurrentTimeZone", else the system's. A stored name
// that names no known zone is logged and the system's zone answered.
zo::Ref<zo::ZoTimeZone> currentTimeZone(tressel::HarloClient* client);
void setCurrentTimeZoneName(tressel::HarloClient* client, const zo::ZoString* name);
// The stored name; a missing one is stored as the system zone's name.
zo::Ref<zo::ZoString> currentTimeZoneName(tressel::HarloClient* client);

}  // namespace engine
