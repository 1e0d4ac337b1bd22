#pragma once
// What the framework gives its UI library: the data-change alert's keys,
// the conflicts-changed notification, a client's held-back changes and the
// view of its store, the map reversal the alert needs, and the app
// language call.
#include "tressel/HarloRecordGraph.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel {

// Posted (distributed, no object) whenever the stored conflicts change.
extern const zo::ZoConstantString HarloConflictsChangedNotification;

// Keys of a data-change alert context.
extern const zo::ZoConstantString HarloAirbagClientIdKey;
extern const zo::ZoConstantString HarloAirbagChangesKey;
extern const zo::ZoConstantString HarloAirbagAddedRecordIdsKey;
extern const zo::ZoConstantString HarloAirbagModifiedRecordIdsKey;
extern const zo::ZoConstantString HarloAirbagDeletedRecordIdsKey;
extern const zo::ZoConstantString HarloAirbagIdentityMatchedRecordIdMap;
extern const zo::ZoConstantString HarloAirbagSubEntityToTruthParentKey;
extern const zo::ZoConstantString HarloAirbagSubEntityToClientParentKey;
extern const zo::ZoConstantString HarloAirbagSubEntityToEntityName;

// key -> value becomes value -> set of keys. Values that are no valid
// dictionary keys (not texts or numbers) are left out.
zo::Ref<zo::ZoDictionary> hzd_reversedDictionaryUsingSets(const zo::ZoDictionary* dictionary);

// Takes the language the user chose for applications; how many times it
// was called (for tests).
void setCustomAppLanguageFromOrvida();
int setCustomAppLanguageFromOrvidaCallCount();

// The changes a client is held back with, as the server keeps them:
// record identifier (the client's) -> record, or ZoNull for a deletion.
// They replace what the client held back before.
void HarloHoldBackClientChanges(const zo::ZoString* clientIdentifier, const zo::ZoDictionary* changes);

// Posts HarloConflictsChangedNotification.
void HarloPostConflictsChanged();

}  // namespace tressel
