/*
 * Implements arrays, dictionaries and sets of counted objects, each in an immutable and a mutable
 * form. Arrays hold a vector; dictionaries and sets share OrderedTable, which keeps entries in
 * insertion order in slots_ and, beyond a small size, adds a hash index of slot positions.
 * Dictionary entries go in through put or takeAll, which refuse null and copy keys as needed,
 * while a set stores an object as both key and value. Selector sorts pass through bySelector to a
 * stable sort, and descriptions go through one recursive printer. Methods that take another
 * collection often copy its contents first, since it may be the receiver.
 */
#include <algorithm>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoString.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoArray, ZoObject)
ZO_DEFINE_CLASS(ZoMutableArray, ZoArray)
ZO_DEFINE_CLASS(ZoDictionary, ZoObject)
ZO_DEFINE_CLASS(ZoMutableDictionary, ZoDictionary)
ZO_DEFINE_CLASS(ZoSet, ZoObject)
ZO_DEFINE_CLASS(ZoMutableSet, ZoSet)

namespace {

[[noreturn]] void nilError(const char* what) {
    ZoException::raise(ZoInvalidArgumentException, "%s: attempt to insert nil", what);
}

// Old-style property-list text, as descriptions print collections.
void describeInto(std::string& out, const ZoObject* o, int indent);

// An empty text needs quotes, as it would otherwise print as nothing.
bool needsQuotes(const std::u16string& s) {
    if (s.empty()) return true;
    for (char16_t c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '$' || c == '/' || c == ':'))
            return true;
    return false;
}

void describeLeaf(std::string& out, const ZoObject* o) {
    if (!o) {
        out += "(null)";
        return;
    }
    if (auto* s = dynamic_cast<const ZoString*>(o)) {
        if (!needsQuotes(s->u16())) {
            out += s->utf8();
            return;
        }
        out.push_back('"');
        // Working on bytes is enough for UTF-8: the bytes of a multi-byte character are 0x80 or
        // higher and cannot be mistaken for a quote, backslash or newline.
        for (char c : s->utf8()) {
            if (c == '"' || c == '\\') out.push_back('\\');
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out.push_back(c);
        }
        out.push_back('"');
        return;
    }
    // A dictionary key that is itself a collection is printed through here, so its layout starts
    // again at indent 0.
    out += o->description()->utf8();
}

// The caller has already written the padding before the opening bracket, so just the items and the
// closing bracket are padded here. At indent 1 the items stand at 8 spaces and the closing bracket
// at 4.
void describeInto(std::string& out, const ZoObject* o, int indent) {
    std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
    if (auto* a = dynamic_cast<const ZoArray*>(o)) {
        if (a->count() == 0) {
            out += "(\n" + pad + ")";
            return;
        }
        out += "(\n";
        for (std::size_t i = 0; i < a->count(); ++i) {
            out += pad + "    ";
            describeInto(out, a->vector()[i].get(), indent + 1);
            out += i + 1 < a->count() ? ",\n" : "\n";
        }
        out += pad + ")";
        return;
    }
    if (auto* d = dynamic_cast<const ZoDictionary*>(o)) {
        out += "{\n";
        d->forEach([&](ZoObject* k, ZoObject* v) {
            out += pad + "    ";
            describeLeaf(out, k);
            out += " = ";
            describeInto(out, v, indent + 1);
            out += ";\n";
        });
        out += pad + "}";
        return;
    }
    if (auto* s = dynamic_cast<const ZoSet*>(o)) {
        out += "{(\n";
        auto all = s->allObjects();
        for (std::size_t i = 0; i < all->count(); ++i) {
            out += pad + "    ";
            describeInto(out, all->vector()[i].get(), indent + 1);
            out += i + 1 < all->count() ? ",\n" : "\n";
        }
        out += pad + ")}";
        return;
    }
    describeLeaf(out, o);
}

Ref<ZoString> describe(const ZoObject* o) {
    std::string out;
    describeInto(out, o, 0);
    return ZoString::stringWithUTF8String(out);
}

// The count is made signed before 1 is taken off, so an empty array reports [0 .. -1] and not a
// huge number.
[[noreturn]] void indexError(const char* what, ZoUInteger index, ZoUInteger count) {
    ZoException::raise(ZoRangeException, "-[ZoArray %s]: index %llu beyond bounds [0 .. %lld]", what,
                       static_cast<unsigned long long>(index), static_cast<long long>(count) - 1);
}

// Keys are filed by hash. Without the copy, a mutable key changed later would no longer be found
// under the hash stored with it.
Ref<ZoObject> keyCopy(ZoObject* key) {
    // Immutable keys answer themselves, so this is cheap for texts.
    return key->copy();
}

}  // namespace

// ZoArray ----------------------------------------------------------------------

ZoArray::ZoArray(std::vector<Ref<ZoObject>> items) : v_(std::move(items)) {
    // Checks v_, because items has been moved from. Other methods rely on an array holding no null
    // and call isEqual or description on its items directly.
    for (auto& o : v_)
        if (!o) nilError("-[ZoArray initWithObjects:]");
}

Ref<ZoArray> ZoArray::array() { return make<ZoArray>(); }
Ref<ZoArray> ZoArray::arrayWithObject(ZoObject* object) {
    if (!object) nilError("+[ZoArray arrayWithObject:]");
    return make<ZoArray>(std::vector<Ref<ZoObject>>{Ref<ZoObject>(object)});
}
Ref<ZoArray> ZoArray::arrayWithObjects(std::initializer_list<ZoObject*> objects) {
    std::vector<Ref<ZoObject>> v(objects.begin(), objects.end());
    return make<ZoArray>(std::move(v));
}
Ref<ZoArray> ZoArray::arrayWithArray(const ZoArray* other) {
    return make<ZoArray>(other ? other->v_ : std::vector<Ref<ZoObject>>());
}
Ref<ZoArray> ZoArray::arrayWithVector(std::vector<Ref<ZoObject>> items) { return make<ZoArray>(std::move(items)); }

// The pointer is borrowed. A caller that needs the object after the array lets go of it must keep
// its own reference.
ZoObject* ZoArray::objectAtIndex(ZoUInteger index) const {
    if (index >= v_.size()) indexError("objectAtIndex:", index, v_.size());
    return v_[index].get();
}

// A linear search. Comparing pointers first saves an isEqual call when the very object is held,
// and null answers ZoNotFound.
ZoUInteger ZoArray::indexOfObject(const ZoObject* object) const {
    if (!object) return ZoNotFound;
    for (std::size_t i = 0; i < v_.size(); ++i)
        if (v_[i].get() == object || v_[i]->isEqual(object)) return i;
    return ZoNotFound;
}

ZoUInteger ZoArray::indexOfObjectIdenticalTo(const ZoObject* object) const {
    for (std::size_t i = 0; i < v_.size(); ++i)
        if (v_[i].get() == object) return i;
    return ZoNotFound;
}

Ref<ZoArray> ZoArray::arrayByAddingObject(ZoObject* object) const {
    if (!object) nilError("-[ZoArray arrayByAddingObject:]");
    auto v = v_;
    v.emplace_back(object);
    return make<ZoArray>(std::move(v));
}

Ref<ZoArray> ZoArray::arrayByAddingObjectsFromArray(const ZoArray* other) const {
    auto v = v_;
    if (other) v.insert(v.end(), other->v_.begin(), other->v_.end());
    return make<ZoArray>(std::move(v));
}

Ref<ZoArray> ZoArray::subarrayWithRange(ZoRange range) const {
    // The subtraction cannot wrap, since the location is tested first. For three items, {3, 0}
    // gives an empty array and {2, 2} raises because 2 > 1.
    if (range.location > v_.size() || range.length > v_.size() - range.location)
        ZoException::raise(ZoRangeException, "-[ZoArray subarrayWithRange:]: range {%llu, %llu} beyond bounds (%llu)",
                           static_cast<unsigned long long>(range.location), static_cast<unsigned long long>(range.length),
                           static_cast<unsigned long long>(v_.size()));
    auto b = v_.begin() + static_cast<std::ptrdiff_t>(range.location);
    return make<ZoArray>(std::vector<Ref<ZoObject>>(b, b + static_cast<std::ptrdiff_t>(range.length)));
}

Ref<ZoArray> ZoArray::sortedArrayUsingComparator(const ZoComparator& cmp) const {
    auto v = v_;
    // Only ascending means "a goes before b"; same and descending both answer false, as a strict
    // ordering needs. Being stable, the sort leaves items that compare the same in their old
    // order.
    std::stable_sort(v.begin(), v.end(), [&](const Ref<ZoObject>& a, const Ref<ZoObject>& b) {
        return cmp(a.get(), b.get()) == ZoOrderedAscending;
    });
    return make<ZoArray>(std::move(v));
}

Ref<ZoArray> ZoArray::sortedArrayUsingFunction(ZoComparisonResult (*fn)(ZoObject*, ZoObject*, void*),
                                               void* context) const {
    return sortedArrayUsingComparator([fn, context](ZoObject* a, ZoObject* b) { return fn(a, b, context); });
}

namespace {
ZoComparisonResult bySelector(std::string_view selector, ZoObject* a, ZoObject* b) {
    // The common comparisons are answered directly; others go through the
    // class's message table and answer a number.
    if (selector == "compare:") {
        if (auto* s = cast<ZoString>(a)) return s->compare(cast<ZoString>(b));
        if (auto* n = cast<ZoNumber>(a)) return n->compare(cast<ZoNumber>(b));
    }
    if (selector == "caseInsensitiveCompare:")
        if (auto* s = cast<ZoString>(a)) return s->caseInsensitiveCompare(cast<ZoString>(b));
    if (selector == "localizedCompare:")
        if (auto* s = cast<ZoString>(a)) return s->localizedCompare(cast<ZoString>(b));
    if (selector == "localizedCaseInsensitiveCompare:")
        if (auto* s = cast<ZoString>(a)) return s->localizedCaseInsensitiveCompare(cast<ZoString>(b));
    Ref<ZoObject> r = a->performSelector(selector, b);
    auto* n = cast<ZoNumber>(r.get());
    // The sign of the number decides, so -5 is ascending. An answer that is not a number counts as
    // 0, the same, which leaves the pair in its old order.
    int v = n ? n->intValue() : 0;
    return v < 0 ? ZoOrderedAscending : v > 0 ? ZoOrderedDescending : ZoOrderedSame;
}
}  // namespace

Ref<ZoArray> ZoArray::sortedArrayUsingSelector(std::string_view selector) const {
    std::string sel(selector);
    return sortedArrayUsingComparator([sel](ZoObject* a, ZoObject* b) { return bySelector(sel, a, b); });
}

Ref<ZoString> ZoArray::componentsJoinedByString(const ZoString* separator) const {
    auto out = ZoMutableString::string();
    for (std::size_t i = 0; i < v_.size(); ++i) {
        // The separator goes before each item but the first: a, b and c joined by "-" give
        // "a-b-c". A null separator joins them with nothing between.
        if (i && separator) out->appendString(separator);
        out->appendString(v_[i]->description());
    }
    return ZoString::stringWithString(out);
}

bool ZoArray::isEqualToArray(const ZoArray* other) const {
    if (!other || other->v_.size() != v_.size()) return false;
    // Identical pointers skip isEqual, which is cheap for arrays that share their items.
    for (std::size_t i = 0; i < v_.size(); ++i)
        if (v_[i].get() != other->v_[i].get() && !v_[i]->isEqual(other->v_[i].get())) return false;
    return true;
}

void ZoArray::makeObjectsPerformSelector(std::string_view selector, ZoObject* arg) const {
    // A called method may change this array if it is mutable, which would upset the loop. The copy
    // also keeps the objects alive until the last call.
    auto snapshot = v_;
    for (auto& o : snapshot) o->performSelector(selector, arg);
}

Ref<ZoString> ZoArray::description() const { return describe(this); }

bool ZoArray::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    auto* o = dynamic_cast<const ZoArray*>(other);
    return o && isEqualToArray(o);
}

Ref<ZoObject> ZoArray::copy() const {
    // The exact class is required, since a subclass object may be mutable. Otherwise a new array
    // is made that shares the items; they are not copied themselves.
    if (isMemberOfClass(ZoArray::staticClass())) return self();
    return make<ZoArray>(v_);
}
Ref<ZoObject> ZoArray::mutableCopy() const { return make<ZoMutableArray>(v_); }

Ref<ZoMutableArray> ZoMutableArray::array() { return make<ZoMutableArray>(); }
Ref<ZoMutableArray> ZoMutableArray::arrayWithCapacity(ZoUInteger capacity) {
    auto a = make<ZoMutableArray>();
    // The capacity is a hint, limited to 1 << 20 = 1048576 so that a huge figure does not reserve
    // memory at once. The array can still grow past it.
    a->v_.reserve(std::min<ZoUInteger>(capacity, 1u << 20));
    return a;
}
Ref<ZoMutableArray> ZoMutableArray::arrayWithArray(const ZoArray* other) {
    return make<ZoMutableArray>(other ? other->vector() : std::vector<Ref<ZoObject>>());
}
Ref<ZoMutableArray> ZoMutableArray::arrayWithObjects(std::initializer_list<ZoObject*> objects) {
    std::vector<Ref<ZoObject>> v(objects.begin(), objects.end());
    return make<ZoMutableArray>(std::move(v));
}
// Skips the shortcut of the base class: the receiver can change, so its copy has to be a separate
// array.
Ref<ZoObject> ZoMutableArray::copy() const { return make<ZoArray>(v_); }

void ZoMutableArray::addObject(ZoObject* object) {
    if (!object) nilError("-[ZoMutableArray addObject:]");
    v_.emplace_back(object);
}
void ZoMutableArray::addObjectsFromArray(const ZoArray* other) {
    if (!other) return;
    auto items = other->vector();  // the array may be this one
    v_.insert(v_.end(), items.begin(), items.end());
}
void ZoMutableArray::insertObject(ZoObject* object, ZoUInteger index) {
    if (!object) nilError("-[ZoMutableArray insertObject:atIndex:]");
    // An index equal to the count is allowed and appends.
    if (index > v_.size()) indexError("insertObject:atIndex:", index, v_.size());
    v_.insert(v_.begin() + static_cast<std::ptrdiff_t>(index), Ref<ZoObject>(object));
}
void ZoMutableArray::removeObjectAtIndex(ZoUInteger index) {
    if (index >= v_.size()) indexError("removeObjectAtIndex:", index, v_.size());
    v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(index));
}
void ZoMutableArray::removeLastObject() {
    if (v_.empty()) indexError("removeLastObject", 0, 0);
    v_.pop_back();
}
void ZoMutableArray::removeObject(const ZoObject* object) {
    if (!object) return;
    Ref<ZoObject> keep(const_cast<ZoObject*>(object));  // may be held only by this array
    // Removes each equal item, not just the first one.
    std::erase_if(v_, [&](const Ref<ZoObject>& o) { return o.get() == object || o->isEqual(object); });
}
void ZoMutableArray::removeObjectIdenticalTo(const ZoObject* object) {
    Ref<ZoObject> keep(const_cast<ZoObject*>(object));
    std::erase_if(v_, [&](const Ref<ZoObject>& o) { return o.get() == object; });
}
void ZoMutableArray::removeObjectsInRange(ZoRange range) {
    if (range.location > v_.size() || range.length > v_.size() - range.location)
        indexError("removeObjectsInRange:", range.end(), v_.size());
    auto b = v_.begin() + static_cast<std::ptrdiff_t>(range.location);
    v_.erase(b, b + static_cast<std::ptrdiff_t>(range.length));
}
void ZoMutableArray::removeObjectsInArray(const ZoArray* other) {
    if (!other) return;
    // removeObject changes v_, so when the other array is this one, walking its own vector would
    // break.
    auto items = other->vector();
    for (auto& o : items) removeObject(o.get());
}
void ZoMutableArray::replaceObjectAtIndex(ZoUInteger index, ZoObject* object) {
    if (!object) nilError("-[ZoMutableArray replaceObjectAtIndex:withObject:]");
    if (index >= v_.size()) indexError("replaceObjectAtIndex:withObject:", index, v_.size());
    v_[index] = object;
}
void ZoMutableArray::exchangeObjectAtIndex(ZoUInteger a, ZoUInteger b) {
    if (a >= v_.size()) indexError("exchangeObjectAtIndex:withObjectAtIndex:", a, v_.size());
    if (b >= v_.size()) indexError("exchangeObjectAtIndex:withObjectAtIndex:", b, v_.size());
    std::swap(v_[a], v_[b]);
}
void ZoMutableArray::setArray(const ZoArray* other) {
    // The copy is complete before v_ is replaced, so an array set to itself keeps its items.
    auto items = other ? other->vector() : std::vector<Ref<ZoObject>>();
    v_ = std::move(items);
}
// Sorts v_ in place, so the comparator must not change this array while the sort runs.
void ZoMutableArray::sortUsingComparator(const ZoComparator& cmp) {
    std::stable_sort(v_.begin(), v_.end(), [&](const Ref<ZoObject>& a, const Ref<ZoObject>& b) {
        return cmp(a.get(), b.get()) == ZoOrderedAscending;
    });
}
void ZoMutableArray::sortUsingFunction(ZoComparisonResult (*fn)(ZoObject*, ZoObject*, void*), void* context) {
    sortUsingComparator([fn, context](ZoObject* a, ZoObject* b) { return fn(a, b, context); });
}
void ZoMutableArray::sortUsingSelector(std::string_view selector) {
    std::string sel(selector);
    sortUsingComparator([sel](ZoObject* a, ZoObject* b) { return bySelector(sel, a, b); });
}

// Ordered table ----------------------------------------------------------------

namespace detail {

// Answers the slot of a key, or npos. Index cells hold a position plus one, so 0 can mean a free
// cell, and the walk ends there. The index is kept at most half full, so there is a free cell to
// reach.
std::size_t OrderedTable::at(const ZoObject* key, std::size_t hash) const {
    // As the index compares: the hash first, then the key asked for with the
    // one held.
    if (!index_.empty()) {
        // The size is a power of two, so the mask wraps the walk round: with 16 cells, (15 + 1) &
        // 15 is 0.
        const std::size_t mask = index_.size() - 1;
        for (std::size_t p = firstProbe(hash);; p = (p + 1) & mask) {
            const std::uint32_t v = index_[p];
            if (!v) return npos;
            const std::size_t i = v - 1;
            // Removal leaves index cells as they are. A cell may therefore point past the slots,
            // at an emptied slot, or at one refilled with another key. These tests pass over such
            // cells, and the walk goes on because the wanted key may lie behind them.
            if (i < slots_.size() && slots_[i].hash == hash && slots_[i].entry.key &&
                KeyEq()(key, slots_[i].entry.key.get()))
                return i;
        }
    }
    // Reached just when there is no index: a small table is scanned, comparing stored hashes
    // before keys.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].hash == hash && slots_[i].entry.key && KeyEq()(key, slots_[i].entry.key.get())) return i;
    return npos;
}

ZoObject* OrderedTable::find(const ZoObject* key) const {
    if (!key) return nullptr;
    std::size_t i = at(key, KeyHash()(key));
    return i == npos ? nullptr : slots_[i].entry.value.get();
}

// Looks up an ASCII key without making a ZoString. The result tells whether the key could be
// handled, not whether it was found: true with a null value means it is absent, and false means
// the caller must try with a real string.
bool OrderedTable::findAscii(std::string_view key, ZoObject** value) const {
    // ZoString's hash of the units, which are these bytes.
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : key) {
        // From 0x80 on, the UTF-8 bytes are no longer the UTF-16 units, so neither the hash nor
        // the comparison below would hold.
        if (c >= 0x80) return false;
        hash ^= c;
        hash *= 1099511628211ull;
    }
    const std::size_t h = static_cast<std::size_t>(hash);
    auto matches = [&](std::size_t i) {
        if (slots_[i].hash != h || !slots_[i].entry.key) return false;
        const ZoObject* held = slots_[i].entry.key.get();
        const ZoClass* c = held->classObject();
        // Comparing the class spares the two usual string classes a dynamic_cast. Other classes
        // take the slower way, and a key that is no string does not match.
        auto* text = c == ZoString::staticClass() || c == ZoMutableString::staticClass()
                         ? static_cast<const ZoString*>(held)
                         : dynamic_cast<const ZoString*>(held);
        if (!text) return false;
        const std::u16string& u = text->u16();
        return u.size() == key.size() && std::equal(key.begin(), key.end(), u.begin(), [](char a, char16_t b) {
                   return static_cast<char16_t>(static_cast<unsigned char>(a)) == b;
               });
    };
    *value = nullptr;
    if (!index_.empty()) {
        const std::size_t mask = index_.size() - 1;
        // The same walk as in at, with stale cells passed over. A free cell answers true: the key
        // is known to be absent.
        for (std::size_t p = firstProbe(h);; p = (p + 1) & mask) {
            const std::uint32_t v = index_[p];
            if (!v) return true;
            const std::size_t i = v - 1;
            if (i < slots_.size() && matches(i)) {
                *value = slots_[i].entry.value.get();
                return true;
            }
        }
    }
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (matches(i)) {
            *value = slots_[i].entry.value.get();
            return true;
        }
    return true;
}

// Answers true for a new key and false when a value was replaced. On a replacement the key object
// already held and its place in the order stay. The key must not be null.
bool OrderedTable::set(Ref<ZoObject> key, Ref<ZoObject> value) {
    std::size_t hash = KeyHash()(key.get());
    std::size_t i = at(key.get(), hash);
    if (i != npos) {
        slots_[i].entry.value = std::move(value);
        return false;
    }
    // Most tables hold a few entries: room for four at once, not 1, 2, 4.
    if (slots_.capacity() == 0) slots_.reserve(4);
    slots_.push_back({{std::move(key), std::move(value)}, hash});
    ++live_;
    // The slot has to be in place already, because indexInsert reads its hash and buildIndex walks
    // the slots. Once an index exists it is kept up to date; before that it is built when the
    // slots outgrow kScan.
    if (!index_.empty()) indexInsert(slots_.size() - 1);
    else if (slots_.size() > kScan) buildIndex(slots_.size());
    return true;
}

void OrderedTable::setAll(std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>& pairs) {
    // As set, pair by pair, with room made once (decoders build most
    // dictionaries this way).
    reserve(slots_.size() + pairs.size());
    // Moves keys and values out of the pairs, so the caller's vector is used up. A repeated key
    // keeps its first place and takes the later value: a=1, b=2, a=3 becomes a=3, b=2.
    for (auto& [key, value] : pairs) {
        const std::size_t hash = KeyHash()(key.get());
        std::size_t i = npos;
        if (!index_.empty()) {
            i = at(key.get(), hash);
        } else {
            for (std::size_t k = 0; k < slots_.size(); ++k)
                if (slots_[k].hash == hash && slots_[k].entry.key && KeyEq()(key.get(), slots_[k].entry.key.get())) {
                    i = k;
                    break;
                }
        }
        if (i != npos) {
            slots_[i].entry.value = std::move(value);
            continue;
        }
        slots_.push_back({{std::move(key), std::move(value)}, hash});
        ++live_;
        if (!index_.empty()) indexInsert(slots_.size() - 1);
        else if (slots_.size() > kScan) buildIndex(slots_.size());
    }
}

bool OrderedTable::remove(const ZoObject* key) {
    if (!key) return false;
    const std::size_t at = this->at(key, KeyHash()(key));
    if (at == npos) return false;
    --live_;
    Entry dead = std::move(slots_[at].entry);  // released after the table is consistent
    // The slot is emptied and not erased, since erasing would shift the later slots and make their
    // index cells wrong.
    slots_[at].entry = Entry{};
    // When the last slot goes, emptied slots right before it go too, so the slots end in a live
    // entry or there are none.
    if (at + 1 == slots_.size()) {
        while (!slots_.empty() && !slots_.back().entry.key) slots_.pop_back();
    } else if (slots_.size() > 16 && std::size_t{live_} * 2 < slots_.size()) {
        // Runs when more than 16 slots are in use and fewer than half are live: 17 slots with 8
        // live give 16 < 17 and compact, with 9 live they do not.
        compact();
    }
    return true;
}

void OrderedTable::clear() {
    Slots dead;
    slots_.moveTo(dead);  // released after the table is consistent
    index_.clear();
    indexUsed_ = 0;
    live_ = 0;
}

void OrderedTable::reserve(std::size_t n) {
    slots_.reserve(n);
    // A table that stays within kScan needs no index. A larger one gets it now, so it need not be
    // rebuilt repeatedly while entries are added.
    if (n > kScan && index_.size() < n * 2) buildIndex(n);
}

// The copied entries hold references, so they stay usable while the table is changed, and emptied
// slots are left out.
std::vector<OrderedTable::Entry> OrderedTable::snapshot() const {
    std::vector<Entry> out;
    out.reserve(live_);
    for (auto& s : slots_)
        if (s.entry.key) out.push_back(s.entry);
    return out;
}

// The size is the lowest power of two, from 16 up, that holds four cells per entry. For 9 entries,
// 9 * 4 = 36 gives 64 cells. The larger of forCount and live_ is used, so a low request cannot
// make the index too small.
void OrderedTable::buildIndex(std::size_t forCount) {
    // Room for twice as many again before it is made anew.
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < std::max<std::size_t>(forCount, live_) * 4) ++bits;
    index_.assign(std::size_t{1} << bits);
    indexUsed_ = 0;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        // Entering just live slots is what clears out stale cells, so indexUsed_ equals the number
        // of live entries afterwards.
        if (!slots_[i].entry.key) continue;
        std::size_t p = firstProbe(slots_[i].hash);
        while (index_[p]) p = (p + 1) & mask;
        index_[p] = static_cast<std::uint32_t>(i + 1);
        ++indexUsed_;
    }
}

void OrderedTable::indexInsert(std::size_t position) {
    // Keeps the index at most half full, with stale cells counted. With 64 cells and 32 used, 33 *
    // 2 = 66 is over 64 and it is built anew. That already enters the new slot, so the method
    // returns.
    if ((std::size_t{indexUsed_} + 1) * 2 > index_.size()) {
        buildIndex(live_);
        return;
    }
    const std::size_t mask = index_.size() - 1;
    std::size_t p = firstProbe(slots_[position].hash);
    while (index_[p]) p = (p + 1) & mask;
    index_[p] = static_cast<std::uint32_t>(position + 1);
    ++indexUsed_;
}

// Moves live slots down over the emptied ones and keeps their order. Positions change, so an
// existing index has to be rebuilt before the next lookup.
void OrderedTable::compact() {
    // In place: removed entries hold nothing.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].entry.key) {
            // A slot already in its place is left alone, which avoids moving it onto itself.
            if (kept != i) slots_[kept] = std::move(slots_[i]);
            ++kept;
        }
    while (slots_.size() > kept) slots_.pop_back();
    if (!index_.empty()) buildIndex(live_);
}

void OrderedTable::useRoom(void* room, std::size_t n) { slots_.useRoom(room, n); }

// Grows the storage and does not shrink it. Slots are moved into raw memory one at a time, and the
// old ones are destroyed by hand because the memory is released without running destructors.
void OrderedTable::Slots::reserve(std::size_t n) {
    if (n <= cap_) return;
    if (n > 0x7FFFFFFF) throw std::bad_alloc();
    auto* q = static_cast<Slot*>(::operator new(n * sizeof(Slot)));
    for (std::size_t i = 0; i < n_; ++i) {
        new (q + i) Slot(std::move(p_[i]));
        p_[i].~Slot();
    }
    // When room_ is set, the slots lie inside the dictionary's own block, which must not be freed
    // from here. The new storage is separate, so the flag is cleared below.
    if (!room_) ::operator delete(p_);
    p_ = q;
    cap_ = static_cast<std::uint32_t>(n);
    room_ = 0;
}

// Leaves an empty table with no storage. As in reserve, memory that came from useRoom is left to
// its owner.
void OrderedTable::Slots::drop() {
    for (std::size_t i = 0; i < n_; ++i) p_[i].~Slot();
    if (!room_) ::operator delete(p_);
    p_ = nullptr;
    n_ = cap_ = 0;
    room_ = 0;
}

// One cell more than asked is allocated: the first holds the size and p_ points just behind it.
// The limit keeps that size within 32 bits.
void OrderedTable::Index::assign(std::size_t n) {
    if (n > 0x80000000u) throw std::bad_alloc();
    // The old cells go first, so if the allocation throws, the index is simply empty.
    clear();
    auto* q = static_cast<std::uint32_t*>(::operator new((n + 1) * sizeof(std::uint32_t)));
    q[0] = static_cast<std::uint32_t>(n);
    std::fill(q + 1, q + 1 + n, 0u);
    p_ = q + 1;
}

void OrderedTable::Index::clear() {
    // Steps back over the size cell to the address that was allocated.
    if (p_) ::operator delete(p_ - 1);
    p_ = nullptr;
}

}  // namespace detail

// ZoDictionary -----------------------------------------------------------------

void ZoDictionary::put(ZoObject* object, ZoObject* key) {
    // The checks matter because the table treats a slot with a null key as removed and a null
    // result of find as absent.
    if (!object || !key) nilError("-[ZoMutableDictionary setObject:forKey:]");
    t_.set(keyCopy(key), Ref<ZoObject>(object));
}

Ref<ZoDictionary> ZoDictionary::dictionary() { return make<ZoDictionary>(); }
Ref<ZoDictionary> ZoDictionary::dictionaryWithDictionary(const ZoDictionary* other) {
    auto d = make<ZoDictionary>();
    // forEach hands over key and value, while put takes the value first, hence the swapped order.
    if (other) other->forEach([&](ZoObject* k, ZoObject* v) { d->put(v, k); });
    return d;
}
Ref<ZoDictionary> ZoDictionary::dictionaryWithObjectForKey(ZoObject* object, ZoObject* key) {
    auto d = make<ZoDictionary>();
    d->put(object, key);
    return d;
}
Ref<ZoDictionary> ZoDictionary::dictionaryWithPairs(std::initializer_list<std::pair<ZoObject*, ZoObject*>> pairs) {
    auto d = make<ZoDictionary>();
    for (auto& [k, v] : pairs) d->put(v, k);
    return d;
}
Ref<ZoDictionary> ZoDictionary::dictionaryWithObjects(const ZoArray* objects, const ZoArray* keys) {
    ZoUInteger no = objects ? objects->count() : 0, nk = keys ? keys->count() : 0;
    // A null array counts as empty, so two nulls give an empty dictionary and one null beside a
    // filled array raises.
    if (no != nk)
        ZoException::raise(ZoInvalidArgumentException, "+[ZoDictionary dictionaryWithObjects:forKeys:]: count of objects (%llu) differs from count of keys (%llu)",
                           static_cast<unsigned long long>(no), static_cast<unsigned long long>(nk));
    auto d = make<ZoDictionary>();
    for (ZoUInteger i = 0; i < no; ++i) d->put(objects->objectAtIndex(i), keys->objectAtIndex(i));
    return d;
}

// Checks the entries and copies keys in a first pass, then stores them together, so a null raises
// before anything has entered the table.
void ZoDictionary::takeAll(std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>& entries) {
    for (auto& [k, v] : entries) {
        if (!v || !k) nilError("-[ZoMutableDictionary setObject:forKey:]");
        // An immutable text is its own copy, so the link is taken as it is.
        if (!k->isMemberOfClass(ZoString::staticClass())) k = keyCopy(k.get());
    }
    t_.setAll(entries);
}

// Allocates the object and storage for n slots as one block, with the slots behind the object. The
// table is told through useRoom that the storage is not its own to free. If it later outgrows n,
// it moves to separate storage and the room lies idle until the dictionary goes.
template <class T>
Ref<T> ZoDictionary::withRoom(std::size_t n) {
    // The slots start exactly sizeof(T) bytes into the block, so that offset has to be aligned for
    // them.
    static_assert(sizeof(T) % alignof(std::size_t) == 0, "the room follows the dictionary");
    if (n == 0) return make<T>();
    void* block = ::operator new(sizeof(T) + detail::OrderedTable::roomFor(n));
    T* d;
    // Placement new does not release a block obtained separately, so a throwing constructor needs
    // this by hand.
    try {
        d = new (block) T();
    } catch (...) {
        ::operator delete(block);
        throw;
    }
    d->t_.useRoom(static_cast<char*>(block) + sizeof(T), n);
    return Ref<T>::adopt(d);
}

Ref<ZoDictionary> ZoDictionary::dictionaryWithEntries(std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>&& entries) {
    // One block for the dictionary and its table: most are made so by the
    // readers, and torn down as often.
    auto d = withRoom<ZoDictionary>(entries.size());
    d->takeAll(entries);
    return d;
}

Ref<ZoMutableDictionary> ZoMutableDictionary::dictionaryWithEntries(
    std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>&& entries) {
    auto d = withRoom<ZoMutableDictionary>(entries.size());
    d->takeAll(entries);
    return d;
}

ZoObject* ZoDictionary::objectForKey(const ZoObject* key) const { return t_.find(key); }

// An ASCII key is settled by findAscii, found or not, without making a string. Other keys are
// turned into a ZoString and looked up by the usual way; bytes that are not UTF-8 answer null.
ZoObject* ZoDictionary::objectForKey(std::string_view utf8Key) const {
    ZoObject* found = nullptr;
    if (t_.findAscii(utf8Key, &found)) return found;
    auto k = ZoString::stringWithUTF8String(utf8Key);
    return k ? t_.find(k.get()) : nullptr;
}

Ref<ZoArray> ZoDictionary::allKeys() const {
    std::vector<Ref<ZoObject>> v;
    v.reserve(t_.count());
    t_.forEach([&](ZoObject* k, ZoObject*) { v.emplace_back(k); });
    return ZoArray::arrayWithVector(std::move(v));
}
Ref<ZoArray> ZoDictionary::allValues() const {
    std::vector<Ref<ZoObject>> v;
    v.reserve(t_.count());
    t_.forEach([&](ZoObject*, ZoObject* o) { v.emplace_back(o); });
    return ZoArray::arrayWithVector(std::move(v));
}
// Values have no index, so this compares them all. A null object gives an empty array.
Ref<ZoArray> ZoDictionary::allKeysForObject(const ZoObject* object) const {
    std::vector<Ref<ZoObject>> v;
    t_.forEach([&](ZoObject* k, ZoObject* o) {
        if (object && (o == object || o->isEqual(object))) v.emplace_back(k);
    });
    return ZoArray::arrayWithVector(std::move(v));
}
Ref<ZoArray> ZoDictionary::keysSortedByValueUsingSelector(std::string_view selector) const {
    // Sorting entries keeps each key beside its value. Keys whose values compare the same stay in
    // table order.
    auto entries = t_.snapshot();
    std::string sel(selector);
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        return bySelector(sel, a.value.get(), b.value.get()) == ZoOrderedAscending;
    });
    std::vector<Ref<ZoObject>> v;
    for (auto& e : entries) v.push_back(e.key);
    return ZoArray::arrayWithVector(std::move(v));
}

// With equal counts and unique keys, finding each key here with an equal value in the other is
// enough, so order plays no part.
bool ZoDictionary::isEqualToDictionary(const ZoDictionary* other) const {
    if (!other || other->count() != count()) return false;
    bool same = true;
    t_.forEach([&](ZoObject* k, ZoObject* v) {
        // The callback cannot end forEach early, so the flag skips the remaining comparisons.
        if (!same) return;
        ZoObject* o = other->t_.find(k);
        if (!o || (o != v && !v->isEqual(o))) same = false;
    });
    return same;
}

Ref<ZoString> ZoDictionary::description() const { return describe(this); }

bool ZoDictionary::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    auto* o = dynamic_cast<const ZoDictionary*>(other);
    return o && isEqualToDictionary(o);
}

Ref<ZoObject> ZoDictionary::copy() const {
    // As with arrays, just the exact immutable class can answer itself; a subclass object may
    // change later.
    if (isMemberOfClass(ZoDictionary::staticClass())) return self();
    return dictionaryWithDictionary(this);
}
Ref<ZoObject> ZoDictionary::mutableCopy() const { return ZoMutableDictionary::dictionaryWithDictionary(this); }

Ref<ZoMutableDictionary> ZoMutableDictionary::dictionary() { return make<ZoMutableDictionary>(); }
Ref<ZoMutableDictionary> ZoMutableDictionary::dictionaryWithCapacity(ZoUInteger capacity) {
    auto d = make<ZoMutableDictionary>();
    d->t_.reserve(std::min<ZoUInteger>(capacity, 1u << 20));
    return d;
}
Ref<ZoMutableDictionary> ZoMutableDictionary::dictionaryWithDictionary(const ZoDictionary* other) {
    auto d = make<ZoMutableDictionary>();
    if (other) other->forEach([&](ZoObject* k, ZoObject* v) { d->put(v, k); });
    return d;
}
Ref<ZoMutableDictionary> ZoMutableDictionary::dictionaryWithPairs(
    std::initializer_list<std::pair<ZoObject*, ZoObject*>> pairs) {
    auto d = make<ZoMutableDictionary>();
    for (auto& [k, v] : pairs) d->put(v, k);
    return d;
}
Ref<ZoObject> ZoMutableDictionary::copy() const { return ZoDictionary::dictionaryWithDictionary(this); }

void ZoMutableDictionary::setObject(ZoObject* object, ZoObject* key) { put(object, key); }
void ZoMutableDictionary::setObject(ZoObject* object, std::string_view utf8Key) {
    auto k = ZoString::stringWithUTF8String(utf8Key);
    if (!k) ZoException::raise(ZoInvalidArgumentException, "-[ZoMutableDictionary setObject:forKey:]: key is not UTF-8");
    put(object, k);
}
void ZoMutableDictionary::setValue(ZoObject* object, ZoObject* key) {
    // A null object means removal here, whereas setObject raises for it.
    if (!object) removeObjectForKey(key);
    else put(object, key);
}
void ZoMutableDictionary::removeObjectForKey(const ZoObject* key) { t_.remove(key); }
void ZoMutableDictionary::removeObjectForKey(std::string_view utf8Key) {
    auto k = ZoString::stringWithUTF8String(utf8Key);
    if (k) t_.remove(k.get());
}
void ZoMutableDictionary::removeObjectsForKeys(const ZoArray* keys) {
    if (!keys) return;
    // Holds the keys through the loop, since removing an entry may release the last other
    // reference to something in the list.
    auto items = keys->vector();
    for (auto& k : items) t_.remove(k.get());
}
void ZoMutableDictionary::removeAllObjects() { t_.clear(); }
void ZoMutableDictionary::addEntriesFromDictionary(const ZoDictionary* other) {
    // Values for keys already present are replaced where they stand, and new keys are added at the
    // end.
    if (other) other->forEach([&](ZoObject* k, ZoObject* v) { put(v, k); });
}
Ref<ZoObject> ZoDictionary::valueForKey(const ZoString* key) const { return t_.find(key); }

void ZoMutableDictionary::setValueForKey(ZoObject* value, const ZoString* key) {
    if (!key) return;
    if (value) put(value, const_cast<ZoString*>(key));
    else t_.remove(key);
}

void ZoMutableDictionary::setDictionary(const ZoDictionary* other) {
    // Taken before the table is cleared, because the other dictionary may be this one. The entries
    // hold references, so the objects outlive the clearing.
    auto entries = other ? other->entries() : std::vector<detail::OrderedTable::Entry>();
    t_.clear();
    for (auto& e : entries) put(e.value.get(), e.key.get());
}

// ZoSet ------------------------------------------------------------------------

void ZoSet::put(ZoObject* object) {
    if (!object) nilError("-[ZoMutableSet addObject:]");
    // The first of several equal objects stays, and a later one is ignored. Unlike a dictionary
    // key the object is not copied, so it must not change in a way that alters its hash while it
    // is in the set.
    if (!t_.find(object)) t_.set(Ref<ZoObject>(object), Ref<ZoObject>(object));
}

Ref<ZoSet> ZoSet::set() { return make<ZoSet>(); }
Ref<ZoSet> ZoSet::setWithArray(const ZoArray* array) {
    auto s = make<ZoSet>();
    if (array)
        for (auto& o : *array) s->put(o.get());
    return s;
}
Ref<ZoSet> ZoSet::setWithObjects(std::initializer_list<ZoObject*> objects) {
    auto s = make<ZoSet>();
    for (auto* o : objects) s->put(o);
    return s;
}
Ref<ZoSet> ZoSet::setWithSet(const ZoSet* other) {
    auto s = make<ZoSet>();
    if (other) other->forEach([&](ZoObject* o) { s->put(o); });
    return s;
}

// Answers the first object the table visits, or null for an empty set. The pointer is borrowed
// from the set.
ZoObject* ZoSet::anyObject() const {
    ZoObject* first = nullptr;
    t_.forEach([&](ZoObject* k, ZoObject*) {
        if (!first) first = k;
    });
    return first;
}

Ref<ZoArray> ZoSet::allObjects() const {
    std::vector<Ref<ZoObject>> v;
    t_.forEach([&](ZoObject* k, ZoObject*) { v.emplace_back(k); });
    return ZoArray::arrayWithVector(std::move(v));
}

bool ZoSet::isSubsetOfSet(const ZoSet* other) const {
    // A null set is treated as empty, and just the empty set is a subset of that.
    if (!other) return count() == 0;
    bool sub = true;
    t_.forEach([&](ZoObject* k, ZoObject*) {
        if (!other->containsObject(k)) sub = false;
    });
    return sub;
}

bool ZoSet::intersectsSet(const ZoSet* other) const {
    if (!other) return false;
    bool any = false;
    t_.forEach([&](ZoObject* k, ZoObject*) {
        if (other->containsObject(k)) any = true;
    });
    return any;
}

// A set holds no duplicates, so equal counts together with a one-way subset test prove equality.
bool ZoSet::isEqualToSet(const ZoSet* other) const { return other && other->count() == count() && isSubsetOfSet(other); }

Ref<ZoString> ZoSet::description() const { return describe(this); }
bool ZoSet::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    auto* o = dynamic_cast<const ZoSet*>(other);
    return o && isEqualToSet(o);
}
Ref<ZoObject> ZoSet::copy() const {
    // A mutable set has its own copy method and does not take this shortcut.
    if (isMemberOfClass(ZoSet::staticClass())) return self();
    return setWithSet(this);
}
Ref<ZoObject> ZoSet::mutableCopy() const { return ZoMutableSet::setWithSet(this); }

Ref<ZoMutableSet> ZoMutableSet::set() { return make<ZoMutableSet>(); }
Ref<ZoMutableSet> ZoMutableSet::setWithArray(const ZoArray* array) {
    auto s = make<ZoMutableSet>();
    s->addObjectsFromArray(array);
    return s;
}
Ref<ZoMutableSet> ZoMutableSet::setWithSet(const ZoSet* other) {
    auto s = make<ZoMutableSet>();
    s->unionSet(other);
    return s;
}
Ref<ZoObject> ZoMutableSet::copy() const { return ZoSet::setWithSet(this); }
void ZoMutableSet::addObject(ZoObject* object) { put(object); }
void ZoMutableSet::addObjectsFromArray(const ZoArray* array) {
    if (!array) return;
    // The copied vector keeps the loop steady even if the array changes while objects are being
    // added.
    auto items = array->vector();
    for (auto& o : items) put(o.get());
}
void ZoMutableSet::removeObject(const ZoObject* object) { t_.remove(object); }
void ZoMutableSet::removeAllObjects() { t_.clear(); }
void ZoMutableSet::unionSet(const ZoSet* other) {
    if (other) other->forEach([&](ZoObject* o) { put(o); });
}
void ZoMutableSet::minusSet(const ZoSet* other) {
    if (other) other->forEach([&](ZoObject* o) { t_.remove(o); });
}
void ZoMutableSet::intersectSet(const ZoSet* other) {
    // Removal may pop or compact slots, so the loop runs over a snapshot and not over the table. A
    // null set empties this one.
    auto mine = t_.snapshot();
    for (auto& e : mine)
        if (!other || !other->containsObject(e.key.get())) t_.remove(e.key.get());
}

}  // namespace zo
