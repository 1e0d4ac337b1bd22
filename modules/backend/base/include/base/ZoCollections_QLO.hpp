#pragma once
// What the conduit adds to arrays, sets and dictionaries: walks with plain
// callbacks taking a context, iteration records that read in batches of 20,
// deep mutable copies, key-set operations, and the "nice" property-list
// text that carries dates and URLs as typed dictionaries.

#include <cstdint>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace base {

// Callback shapes; a bool answer counts by its low byte only.
using QLOArrayVisit = void (*)(zo::ZoObject* element, zo::ZoUInteger index, void* context);
using QLOArrayTest = bool (*)(zo::ZoObject* element, zo::ZoUInteger index, void* context);
using QLOArrayMap = zo::Ref<zo::ZoObject> (*)(zo::ZoObject* element, void* context);
using QLOArrayUnqueue = bool (*)(zo::ZoObject* element, void* context);
using QLOSetVisit = void (*)(zo::ZoObject* member, void* context);
using QLOSetTest = bool (*)(zo::ZoObject* member, void* context);
using QLODictionaryVisit = void (*)(zo::ZoObject* key, zo::ZoObject* value, void* context);
using QLODictionaryTest = bool (*)(zo::ZoObject* key, zo::ZoObject* value, void* context);
using QLODictionaryFind = std::uintptr_t (*)(zo::ZoObject* key, zo::ZoObject* value, void* context);

// Iteration records.
struct QLOArrayIterator {
    zo::ZoUInteger position = 0;
    zo::ZoUInteger count = 0;
    zo::ZoUInteger batchPosition = 0;
    zo::ZoUInteger batchSize = 0;
    const zo::ZoArray* array = nullptr;  // not retained
    zo::ZoObject* batch[20] = {};
    zo::ZoUInteger fetches = 0;  // range copies made, for tests
};
struct QLODictionaryIterator {
    zo::ZoUInteger position = 0;
    bool once = false;
    zo::ZoUInteger count = 0;
    zo::ZoUInteger batchPosition = 0;
    zo::ZoUInteger batchSize = 0;
    zo::Ref<zo::ZoArray> keys;
    zo::Ref<zo::ZoArray> values;
    zo::ZoObject* keyBatch[20] = {};
    zo::ZoObject* valueBatch[20] = {};
};

void qlcArrayIteratorStart(QLOArrayIterator* record, const zo::ZoArray* array);
zo::ZoObject* qlcArrayIteratorNext(QLOArrayIterator* record);
void qlcDictionaryIteratorStart(QLODictionaryIterator* record, const zo::ZoDictionary* dictionary, bool wantKeys,
                                bool wantValues);
bool qlcIteratorOnce(QLODictionaryIterator* record);
bool qlcDictionaryIteratorNext(QLODictionaryIterator* record, zo::ZoObject** key, zo::ZoObject** value);

// ZoArray.
void qlo_iter(const zo::ZoArray* array, QLOArrayVisit visit, void* context = nullptr);
bool qlo_iterWhileTrue(const zo::ZoArray* array, QLOArrayTest test, void* context = nullptr);
bool conjunction(const zo::ZoArray* array, QLOArrayTest test, void* context = nullptr);
bool disjunction(const zo::ZoArray* array, QLOArrayTest test, void* context = nullptr);
zo::Ref<zo::ZoArray> qlo_map(const zo::ZoArray* array, QLOArrayMap map, void* context = nullptr);
zo::Ref<zo::ZoArray> qlo_mapWithSelector(const zo::ZoArray* array, std::string_view selector);

// ZoMutableArray.
bool unqueueWhileTrue(zo::ZoMutableArray* array, QLOArrayUnqueue test, void* context = nullptr);
void qlo_removeDuplicates(zo::ZoMutableArray* array);

// ZoSet.
void qlo_iter(const zo::ZoSet* set, QLOSetVisit visit, void* context = nullptr);
bool qlo_iterWhileTrue(const zo::ZoSet* set, QLOSetTest test, void* context = nullptr);
zo::Ref<zo::ZoMutableSet> choose(const zo::ZoSet* set, QLOSetTest test, void* context = nullptr);

// ZoDictionary.
void qlo_iter(const zo::ZoDictionary* dictionary, QLODictionaryVisit visit, void* context = nullptr);
bool qlo_iterWhileTrue(const zo::ZoDictionary* dictionary, QLODictionaryTest test, void* context = nullptr);
std::uintptr_t qlo_find(const zo::ZoDictionary* dictionary, QLODictionaryFind find, void* context);
zo::Ref<zo::ZoSet> allUniqueValues(const zo::ZoDictionary* dictionary);
zo::Ref<zo::ZoDictionary> qlc_invertDico(const zo::ZoDictionary* dictionary);
// Keys without a value are left out (an array cannot hold none).
zo::Ref<zo::ZoArray> qlc_map(const zo::ZoDictionary* dictionary, const zo::ZoArray* keys);
// The collection is an array, a set or a dictionary (its keys).
zo::Ref<zo::ZoDictionary> qlc_slice(const zo::ZoDictionary* dictionary, const zo::ZoObject* collection);
zo::Ref<zo::ZoDictionary> qlc_complementSlice(const zo::ZoDictionary* dictionary, const zo::ZoObject* collection);
zo::Ref<zo::ZoDictionary> qlc_remapKeys(const zo::ZoDictionary* dictionary, const zo::ZoDictionary* mapping);
bool isEqualToDictionaryForKeys(const zo::ZoDictionary* dictionary, const zo::ZoDictionary* other,
                                const zo::ZoArray* keys);

// ZoMutableDictionary.
bool unqueueWhileTrue(zo::ZoMutableDictionary* dictionary, QLODictionaryTest test, void* context = nullptr);
void qlo_keepKeysFromCollection(zo::ZoMutableDictionary* dictionary, const zo::ZoObject* collection);

// ZoObject: mutable copies all the way down; the caller owns the result.
zo::Ref<zo::ZoObject> deepMutableCopy(const zo::ZoObject* object);

// The nice property-list text: dates and URLs become dictionaries with a
// "_SLNType" entry naming their class. Decoding makes only those classes;
// any other type name is logged and read as none.
zo::Ref<zo::ZoString> qlc_nicePList(const zo::ZoObject* object);
zo::Ref<zo::ZoObject> qlc_dictionaryFromNiceString(const zo::ZoString* text);
zo::Ref<zo::ZoObject> _qlc_manglePlistForEncoding(const zo::ZoObject* object);
zo::Ref<zo::ZoObject> _qlc_manglePlistForDecoding(zo::ZoObject* object);

}  // namespace base
