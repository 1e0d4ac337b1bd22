#pragma once
// What the conduit adds to the framework's session, record snapshot and
// client: list-wide negotiation questions, answers that first move a record
// to a fresh identifier ("InSpace"), remappings that never make two records
// share an identifier on the way, and the enabled-record rows of calendars
// and groups.

#include <functional>
#include <map>

#include "tressel/HarloClient.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "tressel/HarloSession.hpp"

namespace engine {

extern const zo::ZoConstantString QLOSyncEnabledKey;     // "QLOSyncEnabledKey"
extern const zo::ZoConstantString QLOSyncNameKey;        // "QLOSyncNameKey"
extern const zo::ZoConstantString QLOSyncIdKey;          // "QLOSyncIdKey"
extern const zo::ZoConstantString QLOGlobalIdentifierKey;  // "com.ostrel.PhoneConduitExtension.uid"

// ---- HarloSession ----
// YES for every entity (an empty list: YES).
bool shouldPushChangesForEntitiesWithNames(tressel::HarloSession* session, const zo::ZoArray* entityNames);
bool shouldPullChangesForEntitiesWithNames(tressel::HarloSession* session, const zo::ZoArray* entityNames);
// YES for any entity; then the whole list is told to the session.
bool negociatePushAllRecordsForEntities(tressel::HarloSession* session, const zo::ZoArray* entityNames);
bool negociateReplaceAllRecordsOnClientForEntities(tressel::HarloSession* session, const zo::ZoArray* entityNames);
// Identifier -> record, each pushed with the defaulted relationships it holds.
void applyChangesFromDictionary(tressel::HarloSession* session, const zo::ZoDictionary* records);
zo::Ref<zo::ZoString> remapInSpace(tressel::HarloSession* session, const zo::ZoString* identifier);
void refuseInSpaceForIdentifier(tressel::HarloSession* session, const zo::ZoString* identifier);
void refuseOrLostInSpaceForIdentifier(tressel::HarloSession* session, const zo::ZoString* identifier,
                                      const zo::ZoString* oldPrefix);
void remapInSpaceAndDeleteForKey(tressel::HarloSession* session, const zo::ZoString* identifier);
void acceptDeletionInSpaceForKey(tressel::HarloSession* session, const zo::ZoString* identifier);
void clientLostRecordWithIdentifier(tressel::HarloSession* session, const zo::ZoString* identifier,
                                    bool shouldReplaceOnNextSync, bool remapInSpace);
void clientLostRecordAndSubRecordsWithIdentifier(tressel::HarloSession* session, const zo::ZoString* identifier,
                                                 bool shouldReplaceOnNextSync, bool remapInSpace);
void _safeClientRemapping(tressel::HarloSession* session, const zo::ZoDictionary* identifierMap);
// Old -> new identifiers where some new ones are still held by other
// records: those move out of the way first.
void safeClientRemapping(tressel::HarloSession* session, const zo::ZoDictionary* identifierMap);
void forcePushingPhase(tressel::HarloSession* session);
// Cancels when the list is none or the session wants everything pushed,
// else finishes; an exception meanwhile is logged and dropped.
void cancelSyncIfNeededForEntities(tressel::HarloSession* session, const zo::ZoArray* entityNames);

// The three maps safeClientRemapping applies, in order, with the fresh
// identifiers the generator gives.
struct QLOSafeRemapping {
    zo::Ref<zo::ZoDictionary> first, second, direct;
};
QLOSafeRemapping safeClientRemappingMaps(const zo::ZoDictionary* identifierMap,
                                         const std::function<zo::Ref<zo::ZoString>()>& freshIdentifier);

// ---- HarloRecordSnapshot ----
zo::Ref<zo::ZoDictionary> recordForIdentifier(const tressel::HarloRecordSnapshot* snapshot,
                                              const zo::ZoString* identifier);
zo::Ref<zo::ZoDictionary> recordsWithIdentifiers(const tressel::HarloRecordSnapshot* snapshot,
                                                 const zo::ZoArray* identifiers, const zo::ZoArray* keys);

// ---- HarloClient ----
zo::Ref<zo::ZoString> _statusKeyForEntity(tressel::HarloClient* client, const zo::ZoString* entityName);
zo::Ref<zo::ZoDictionary> _allGuysForEntity(tressel::HarloClient* client, const zo::ZoString* entityName,
                                            const zo::ZoString* nameKey);
zo::Ref<zo::ZoArray> _convertToArray(tressel::HarloClient* client, const zo::ZoDictionary* rows);
zo::Ref<zo::ZoDictionary> getCalendarsRecords(tressel::HarloClient* client);
zo::Ref<zo::ZoDictionary> getGroupsRecords(tressel::HarloClient* client);
// Calendar (group) identifier -> its global identifier.
zo::Ref<zo::ZoDictionary> getCalendarsMapping(tressel::HarloClient* client);
zo::Ref<zo::ZoDictionary> getGroupsMapping(tressel::HarloClient* client);

}  // namespace engine
