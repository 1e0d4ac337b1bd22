/*
 * Walks, filters, maps and copies arrays, sets and dictionaries through callbacks that get a
 * caller's context pointer, and turns object trees into XML property-list text and back. The
 * iterator records are filled by a start call and then drained by next calls in small batches. The
 * other helpers mostly accept a null collection and treat it as empty. For text, deepMap swaps
 * dates and URLs for tagged dictionaries before encoding, and decode turns those dictionaries back
 * into objects after parsing. Copying, encoding and decoding recurse under one shared depth limit.
 */
#include "base/ZoCollections_QLO.hpp"

#include <algorithm>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoURL.hpp"

namespace base {

using namespace zo;

namespace {
// Upper bound on how many objects one refill puts into an iterator record, so the batch arrays in
// the records must hold at least this many. An array of 45 objects is fetched as 20, 20 and 5.
constexpr ZoUInteger kBatch = 20;
bool low(bool b) { return static_cast<unsigned char>(b) != 0; }

// Membership depends on the kind of collection: a dictionary is asked about its keys, not its
// values. Null and objects of other kinds contain nothing, so a filter built on this treats them
// as an empty collection.
bool containsKey(const ZoObject* collection, const ZoObject* key) {
    if (!collection) return false;
    if (auto* a = cast<const ZoArray>(collection)) return a->containsObject(key);
    if (auto* s = cast<const ZoSet>(collection)) return s->containsObject(key);
    if (auto* d = cast<const ZoDictionary>(collection)) return d->objectForKey(key) != nullptr;
    return false;
}
}  // namespace

// Iteration records ------------------------------------------------------------

void qlcArrayIteratorStart(QLOArrayIterator* r, const ZoArray* array) {
    *r = QLOArrayIterator{};
    r->array = array;
    // The count is taken once here. Objects appended later are not visited, and the array must not
    // get shorter before the iteration ends, because refills index it up to this count.
    r->count = array ? array->count() : 0;
}

// Hands out the next object, or null once count objects have been returned. The record must have
// gone through qlcArrayIteratorStart first.
ZoObject* qlcArrayIteratorNext(QLOArrayIterator* r) {
    if (r->position >= r->count) return nullptr;
    if (r->batchPosition >= r->batchSize) {
        // The last batch may be short: with count 45 and position 40, n is min(20, 5) = 5, which
        // keeps the index below the count.
        const ZoUInteger n = std::min(kBatch, r->count - r->position);
        const auto& v = r->array->vector();
        for (ZoUInteger i = 0; i < n; ++i) r->batch[i] = v[r->position + i].get();
        r->batchSize = n;
        r->batchPosition = 0;
        ++r->fetches;
    }
    // position runs over the whole array and batchPosition only over the current batch. Both
    // advance together, so at the next refill position is the index of the first object not yet
    // fetched.
    ++r->position;
    return r->batch[r->batchPosition++];
}

// Takes the keys and values that the caller asked for as arrays up front, so later steps read
// these arrays and no longer the dictionary. An array that was not asked for stays null.
void qlcDictionaryIteratorStart(QLODictionaryIterator* r, const ZoDictionary* d, bool wantKeys, bool wantValues) {
    r->position = 0;
    r->once = false;
    r->batchPosition = r->batchSize = 0;
    r->keys = nullptr;
    r->values = nullptr;
    r->count = d ? d->count() : 0;
    if (!d) return;
    if (wantKeys) r->keys = d->allKeys();
    if (wantValues) {
        // With both wanted, the values are looked up key by key, so that index i in the two arrays
        // belongs to the same entry.
        if (r->keys) {
            auto vals = ZoMutableArray::arrayWithCapacity(r->keys->count());
            for (ZoObject* k : r->keys->vector()) {
                ZoObject* v = d->objectForKey(k);
                // A key without a value gets ZoNull as a filler. Skipping it would shift all later
                // values against their keys and leave the values array shorter than the count.
                vals->addObject(v ? v : ZoNull::null());
            }
            r->values = vals;
        } else {
            r->values = d->allValues();
        }
    }
}

// Answers true on the first call after the start and false from then on. The false answer also
// drops the key and value arrays, so it belongs after the last qlcDictionaryIteratorNext.
bool qlcIteratorOnce(QLODictionaryIterator* r) {
    if (!r->once) {
        r->once = true;
        return true;
    }
    r->keys = nullptr;
    r->values = nullptr;
    return false;
}

// Writes an output only if the caller passed a pointer for it and asked for that side at the
// start. Otherwise, and at the end of the iteration, the caller's variable keeps its old value.
bool qlcDictionaryIteratorNext(QLODictionaryIterator* r, ZoObject** key, ZoObject** value) {
    if (r->position >= r->count) return false;
    if (r->batchPosition >= r->batchSize) {
        const ZoUInteger n = std::min(kBatch, r->count - r->position);
        for (ZoUInteger i = 0; i < n; ++i) {
            r->keyBatch[i] = r->keys ? r->keys->vector()[r->position + i].get() : nullptr;
            r->valueBatch[i] = r->values ? r->values->vector()[r->position + i].get() : nullptr;
        }
        r->batchSize = n;
        r->batchPosition = 0;
    }
    if (key && r->keys) *key = r->keyBatch[r->batchPosition];
    if (value && r->values) *value = r->valueBatch[r->batchPosition];
    ++r->batchPosition;
    ++r->position;
    return true;
}

// Arrays ---------------------------------------------------------------------------

void qlo_iter(const ZoArray* array, QLOArrayVisit visit, void* context) {
    if (!array) return;
    // Holds a reference during the walk, so the array outlives a body that gives up the last other
    // reference to it.
    Ref<ZoArray> keep(const_cast<ZoArray*>(array));
    const auto items = array->vector();  // the body may change the array
    for (ZoUInteger i = 0; i < items.size(); ++i) visit(items[i].get(), i, context);
}

// Stops at the first element that fails the test. A null or empty array answers true, as no
// element failed.
bool qlo_iterWhileTrue(const ZoArray* array, QLOArrayTest test, void* context) {
    bool answer = true;
    if (!array) return answer;
    // The walk uses a copy of the element list, so the test may add or remove elements without
    // upsetting the loop.
    const auto items = array->vector();
    for (ZoUInteger i = 0; i < items.size(); ++i) {
        answer = low(test(items[i].get(), i, context));
        if (!answer) break;
    }
    return answer;
}

bool conjunction(const ZoArray* array, QLOArrayTest test, void* context) { return qlo_iterWhileTrue(array, test, context); }

// Mirror image of conjunction: it stops at the first element that passes, and a null or empty
// array answers false.
bool disjunction(const ZoArray* array, QLOArrayTest test, void* context) {
    bool answer = false;
    if (!array) return answer;
    const auto items = array->vector();
    for (ZoUInteger i = 0; i < items.size(); ++i) {
        answer = low(test(items[i].get(), i, context));
        if (answer) break;
    }
    return answer;
}

// A null result from the callback is left out, so the output can be shorter than the input and
// indexes need not match. Three elements of which the second maps to null give an array of two. A
// null input gives an empty array, not null.
Ref<ZoArray> qlo_map(const ZoArray* array, QLOArrayMap map, void* context) {
    std::vector<Ref<ZoObject>> out;
    if (array) {
        out.reserve(array->count());
        const auto items = array->vector();
        for (auto& e : items)
            if (Ref<ZoObject> r = map(e.get(), context)) out.push_back(std::move(r));
    }
    return ZoArray::arrayWithVector(std::move(out));
}

// Works like qlo_map, with the result of sending the selector to each element in place of a
// callback; null results are dropped here too.
Ref<ZoArray> qlo_mapWithSelector(const ZoArray* array, std::string_view selector) {
    std::vector<Ref<ZoObject>> out;
    if (array) {
        const auto items = array->vector();
        for (auto& e : items)
            if (Ref<ZoObject> r = e->performSelector(selector)) out.push_back(std::move(r));
    }
    return ZoArray::arrayWithVector(std::move(out));
}

// Works from the end towards the front and removes the run of trailing elements that pass. With
// five elements where the last two pass and the third fails, keep stops at 3 and the range
// starting at 3 with length 2 goes. The answer is that of the last test made, so true means that
// the array was emptied or had no elements.
bool unqueueWhileTrue(ZoMutableArray* array, QLOArrayUnqueue test, void* context) {
    bool answer = true;
    if (!array) return answer;
    ZoUInteger keep = array->count();
    while (keep > 0) {
        answer = low(test(array->objectAtIndex(keep - 1), context));
        if (!answer) break;
        --keep;
    }
    // Removal happens in one step after the tests, so the test still sees the full array, and
    // nothing is removed if it throws.
    array->removeObjectsInRange(ZoMakeRange(keep, array->count() - keep));
    return answer;
}

// Keeps the first occurrence of each element and the order of those kept: a, b, a, c, b becomes a,
// b, c.
void qlo_removeDuplicates(ZoMutableArray* array) {
    if (!array) return;
    auto seen = ZoMutableSet::set();
    std::vector<Ref<ZoObject>> kept;
    for (auto& e : array->vector()) {
        if (seen->containsObject(e)) continue;
        seen->addObject(e);
        kept.push_back(e);
    }
    // The result is built aside and set only after the loop, since the loop walks the array's own
    // vector, which must not change meanwhile.
    array->setArray(ZoArray::arrayWithVector(std::move(kept)));
}

// Sets -------------------------------------------------------------------------------

void qlo_iter(const ZoSet* set, QLOSetVisit visit, void* context) {
    // Unlike the array form, this takes no copy of the members first, so whether the body may
    // change the set rests on forEach.
    if (set) set->forEach([&](ZoObject* m) { visit(m, context); });
}

bool qlo_iterWhileTrue(const ZoSet* set, QLOSetTest test, void* context) {
    if (!set) return true;
    // Members are listed in an array first, which lets the loop return at the first failing one.
    Ref<ZoArray> members = set->allObjects();
    for (ZoObject* m : members->vector())
        if (!low(test(m, context))) return false;
    return true;
}

Ref<ZoMutableSet> choose(const ZoSet* set, QLOSetTest test, void* context) {
    auto out = ZoMutableSet::set();
    if (set) set->forEach([&](ZoObject* m) {
        if (low(test(m, context))) out->addObject(m);
    });
    return out;
}

// Dictionaries --------------------------------------------------------------------

void qlo_iter(const ZoDictionary* d, QLODictionaryVisit visit, void* context) {
    if (!d) return;
    // The keys are fixed before the first visit, so keys that the body adds are not visited, while
    // values are read fresh at each step.
    Ref<ZoArray> keys = d->allKeys();
    QLO_ASSERT(keys);
    for (ZoObject* k : keys->vector()) {
        // The body may have removed a later key: its value is then none.
        visit(k, d->objectForKey(k), context);
    }
}

bool qlo_iterWhileTrue(const ZoDictionary* d, QLODictionaryTest test, void* context) {
    if (!d) return true;
    for (auto& e : d->entries())
        if (!low(test(e.key.get(), e.value.get(), context))) return false;
    return true;
}

// Returns the first nonzero result of the callback. Zero means "go on", so a callback cannot
// report zero as a find.
std::uintptr_t qlo_find(const ZoDictionary* d, QLODictionaryFind find, void* context) {
    if (!d) return 0;
    for (auto& e : d->entries())
        if (std::uintptr_t r = find(e.key.get(), e.value.get(), context)) return r;
    return 0;
}

Ref<ZoSet> allUniqueValues(const ZoDictionary* d) {
    auto out = ZoMutableSet::set();
    if (d) out->addObjectsFromArray(d->allValues());
    return out;
}

// Values become keys and keys become values. If several keys share a value, only the one visited
// last remains: a and b both mapped to 1 leave a single entry for 1.
Ref<ZoDictionary> qlc_invertDico(const ZoDictionary* d) {
    auto out = ZoMutableDictionary::dictionary();
    if (d) d->forEach([&](ZoObject* k, ZoObject* v) { out->setObject(k, v); });
    return out;
}

// Lists the values in the order of the given keys. Missing keys are skipped without a placeholder,
// and a key given twice yields its value twice.
Ref<ZoArray> qlc_map(const ZoDictionary* d, const ZoArray* keys) {
    auto out = ZoMutableArray::array();
    if (d && keys)
        for (ZoObject* k : keys->vector())
            if (ZoObject* v = d->objectForKey(k)) out->addObject(v);
    return out;
}

// Keeps the entries whose key is in the collection, in a new dictionary. A null collection gives
// an empty result.
Ref<ZoDictionary> qlc_slice(const ZoDictionary* d, const ZoObject* collection) {
    auto out = ZoMutableDictionary::dictionary();
    if (d) d->forEach([&](ZoObject* k, ZoObject* v) {
        if (containsKey(collection, k)) out->setObject(v, k);
    });
    return out;
}

// Returns exactly the entries that qlc_slice leaves out for the same collection, so a null
// collection gives a copy of all entries.
Ref<ZoDictionary> qlc_complementSlice(const ZoDictionary* d, const ZoObject* collection) {
    auto out = ZoMutableDictionary::dictionary();
    if (d) d->forEach([&](ZoObject* k, ZoObject* v) {
        if (!containsKey(collection, k)) out->setObject(v, k);
    });
    return out;
}

// Moves each value to the key that the mapping names for its old key. Entries whose key the
// mapping lacks are dropped, and if two old keys map to the same new one, the value visited last
// stays.
Ref<ZoDictionary> qlc_remapKeys(const ZoDictionary* d, const ZoDictionary* mapping) {
    auto out = ZoMutableDictionary::dictionary();
    if (d && mapping) d->forEach([&](ZoObject* k, ZoObject* v) {
        if (ZoObject* to = mapping->objectForKey(k)) out->setObject(v, to);
    });
    return out;
}

// Compares only the listed keys. A null dictionary counts as one without entries, and no keys at
// all means equal.
bool isEqualToDictionaryForKeys(const ZoDictionary* d, const ZoDictionary* other, const ZoArray* keys) {
    if (!keys) return true;
    for (ZoObject* k : keys->vector()) {
        ZoObject* a = d ? d->objectForKey(k) : nullptr;
        ZoObject* b = other ? other->objectForKey(k) : nullptr;
        // Equal pointers cover both the same object and a key missing on both sides. After this, a
        // null on one side means that the key is missing there only, which is a difference.
        if (a == b) continue;
        if (!a || !b || !a->isEqual(b)) return false;
    }
    return true;
}

bool unqueueWhileTrue(ZoMutableDictionary* d, QLODictionaryTest test, void* context) {
    bool answer = true;
    if (!d) return answer;
    // Entries are removed while the loop runs, so this relies on entries() giving a list that
    // removals leave intact. The entry that fails the test stays in the dictionary.
    for (auto& e : d->entries()) {
        answer = low(test(e.key.get(), e.value.get(), context));
        if (!answer) break;
        d->removeObjectForKey(e.key.get());
    }
    return answer;
}

void qlo_keepKeysFromCollection(ZoMutableDictionary* d, const ZoObject* collection) {
    if (!d) return;
    for (auto& e : d->entries())
        if (!containsKey(collection, e.key.get())) d->removeObjectForKey(e.key.get());
}

// Deep copies ---------------------------------------------------------------------

namespace {
// Bounds the recursion of three functions, each with its own answer beyond it: deepCopy raises,
// deepMap returns the object unchanged, and decode returns null.
constexpr int kDepthLimit = 512;

// Rebuilds dictionaries, arrays and sets as new mutable ones and copies what they hold. Dictionary
// keys are passed on without a deep copy.
Ref<ZoObject> deepCopy(const ZoObject* o, int depth) {
    if (!o) return nullptr;
    // The outermost object has depth 0, so an object at depth 512 is still copied and one at 513
    // raises. A container that holds itself ends here too.
    if (depth > kDepthLimit) {
        ZoException::raise(ZoInvalidArgumentException, "deepMutableCopy: nested deeper than %d", kDepthLimit);
    }
    if (auto* d = cast<const ZoDictionary>(o)) {
        auto out = ZoMutableDictionary::dictionaryWithCapacity(d->count());
        d->forEach([&](ZoObject* k, ZoObject* v) { out->setObject(deepCopy(v, depth + 1), k); });
        return out;
    }
    if (auto* a = cast<const ZoArray>(o)) {
        auto out = ZoMutableArray::arrayWithCapacity(a->count());
        for (auto& e : a->vector()) out->addObject(deepCopy(e.get(), depth + 1));
        return out;
    }
    if (auto* s = cast<const ZoSet>(o)) {
        auto out = ZoMutableSet::set();
        s->forEach([&](ZoObject* m) { out->addObject(deepCopy(m, depth + 1)); });
        return out;
    }
    // Objects other than containers are asked for a mutable copy first. If that raises, a plain
    // copy is taken, and an exception from that one reaches the caller.
    try {
        return o->mutableCopy();
    } catch (const ZoRaised&) {
        return o->copy();
    }
}
}  // namespace

Ref<ZoObject> deepMutableCopy(const ZoObject* object) { return deepCopy(object, 0); }

// The nice property-list text ---------------------------------------------------

namespace {
// Marks a dictionary that stands for a date or a URL. Encoding and decoding must agree on this
// key, or typed values would come back as plain dictionaries.
constinit const ZoConstantString kTypeKey("_SLNType");
// Used for both writing and reading, so texts already stored depend on it. The day comes before
// the month, 5 March being 05/03, and fractions of a second are not kept.
constinit const ZoConstantString kDateFormat("%d/%m/%Y %H:%M:%S %Z");

// Builds new containers and leaves the caller's tree unchanged. Only dictionaries and arrays are
// entered; a set goes through as it is.
Ref<ZoObject> deepMap(const ZoObject* o, int depth) {
    if (depth > kDepthLimit) return Ref<ZoObject>(const_cast<ZoObject*>(o));
    if (auto* d = cast<const ZoDictionary>(o)) {
        auto out = ZoMutableDictionary::dictionaryWithCapacity(d->count());
        d->forEach([&](ZoObject* k, ZoObject* v) { out->setObject(deepMap(v, depth + 1), k); });
        return out;
    }
    if (auto* a = cast<const ZoArray>(o)) {
        auto out = ZoMutableArray::arrayWithCapacity(a->count());
        for (auto& e : a->vector()) out->addObject(deepMap(e.get(), depth + 1));
        return out;
    }
    return _qlc_manglePlistForEncoding(o);
}

// Gives null when the text entry is missing or not a string, or when the type is unknown; decode
// then drops the value from its container.
Ref<ZoObject> unmangle(ZoDictionary* typed, const ZoString* type) {
    if (type->isEqualToString(std::string_view("ZoCalendarDate"))) {
        auto* text = cast<ZoString>(typed->objectForKey("date"));
        return text ? Ref<ZoObject>(ZoCalendarDate::dateWithString(text, kDateFormat)) : nullptr;
    }
    if (type->isEqualToString(std::string_view("ZoURL"))) {
        auto* text = cast<ZoString>(typed->objectForKey("value"));
        return text ? Ref<ZoObject>(ZoURL::URLWithString(text)) : nullptr;
    }
    // Outside text never picks a class: only the two types above are made.
    QLO_LOG("cannot find class with name %@", type);
    return nullptr;
}

// Edits the mutable containers in place and returns the same container, unless a typed dictionary
// is replaced by the object it stands for.
Ref<ZoObject> decode(ZoObject* o, int depth) {
    if (depth > kDepthLimit) return nullptr;
    if (auto* d = cast<ZoMutableDictionary>(o)) {
        // The type key is looked at before the entries, so a typed dictionary is replaced as a
        // whole and its other entries are not decoded.
        if (auto* type = cast<ZoString>(d->objectForKey(kTypeKey.get()))) return unmangle(d, type);
        for (auto& e : d->entries()) {
            Ref<ZoObject> v = decode(e.value.get(), depth + 1);
            // A typed value that cannot be read is left out of its container.
            if (v) d->setObject(v, e.key.get());
            else d->removeObjectForKey(e.key.get());
        }
        return Ref<ZoObject>(d);
    }
    if (auto* a = cast<ZoMutableArray>(o)) {
        std::vector<Ref<ZoObject>> kept;
        for (auto& e : a->vector())
            if (Ref<ZoObject> v = decode(e.get(), depth + 1)) kept.push_back(v);
        // Dropped elements leave no gap, so later elements move to lower indexes.
        a->setArray(ZoArray::arrayWithVector(std::move(kept)));
        return Ref<ZoObject>(a);
    }
    return Ref<ZoObject>(o);
}
}  // namespace

// Handles one object without entering containers; deepMap does the walking. A URL becomes a
// dictionary with its absolute text under "value" and "ZoURL" under the type key.
Ref<ZoObject> _qlc_manglePlistForEncoding(const ZoObject* o) {
    if (auto* date = cast<const ZoCalendarDate>(o)) {
        auto d = ZoMutableDictionary::dictionary();
        d->setObject(date->descriptionWithCalendarFormat(kDateFormat), "date");
        d->setObject(ZoStr("ZoCalendarDate"), kTypeKey.get());
        return d;
    }
    if (auto* url = cast<const ZoURL>(o)) {
        auto d = ZoMutableDictionary::dictionary();
        d->setObject(url->absoluteString(), "value");
        d->setObject(ZoStr("ZoURL"), kTypeKey.get());
        return d;
    }
    return Ref<ZoObject>(const_cast<ZoObject*>(o));
}

Ref<ZoObject> _qlc_manglePlistForDecoding(ZoObject* o) { return decode(o, 0); }

// Dates and URLs are swapped for tagged dictionaries first, since a property list has no URL type
// and the date text here has its own format.
Ref<ZoString> qlc_nicePList(const ZoObject* object) {
    Ref<ZoObject> mapped = deepMap(object, 0);
    Ref<ZoError> error;
    Ref<ZoData> xml = ZoPropertyListSerialization::dataWithPropertyList(mapped, ZoPropertyListXMLFormat_v1_0, 0, &error);
    if (!xml) {
        QLO_FATAL("cannot encode (%@)\n%@", error ? error->localizedDescription().get() : nullptr, mapped);
        return nullptr;
    }
    return ZoString::stringWithData(xml, ZoUTF8StringEncoding);
}

Ref<ZoObject> qlc_dictionaryFromNiceString(const ZoString* text) {
    Ref<ZoData> data = text ? text->dataUsingEncoding(ZoUTF8StringEncoding) : nullptr;
    if (!data) {
        QLO_LOG("no data");
        return nullptr;
    }
    Ref<ZoError> error;
    // Mutable containers are needed because decode edits them in place; it would return immutable
    // ones without looking inside.
    Ref<ZoObject> plist =
        ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListMutableContainers, nullptr, &error);
    if (!plist) {
        QLO_LOG("cannot parse data: %@", error ? error->localizedDescription().get() : nullptr);
        return nullptr;
    }
    // Any other top-level object is returned as parsed, so tagged dictionaries inside a top-level
    // array are not turned back.
    if (!cast<ZoDictionary>(plist)) {
        QLO_LOG("not a dictionary");
        return plist;
    }
    // The result need not be a dictionary: a top-level typed one yields its date or URL, or null
    // if that cannot be read.
    return _qlc_manglePlistForDecoding(plist);
}

}  // namespace base
