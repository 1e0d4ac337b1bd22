#pragma once
// Keyed collections, enumerated in insertion order so results are
// deterministic. Keys are copied (texts stay unchanged under a holder's
// feet); values are retained.

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zo/ZoObject.hpp"

namespace zo {

class ZoArray;

namespace detail {
struct KeyHash {
    std::size_t operator()(const ZoObject* k) const { return static_cast<std::size_t>(k->hash()); }
};
struct KeyEq {
    bool operator()(const ZoObject* a, const ZoObject* b) const { return a == b || a->isEqual(b); }
};
// Insertion-ordered hash table of objects to objects.
class OrderedTable {
public:
    struct Entry {
        Ref<ZoObject> key;  // null: removed
        Ref<ZoObject> value;
    };
    ZoUInteger count() const { return live_; }
    ZoObject* find(const ZoObject* key) const;
    // Looks up a text key given as ASCII bytes without making the key (the
    // same hash and equality as a text made of them). False when the table
    // cannot answer so (indexed, or a byte not ASCII): the caller makes the
    // key and asks find.
    bool findAscii(std::string_view key, ZoObject** value) const;
    // Returns true when the key was new.
    bool set(Ref<ZoObject> key, Ref<ZoObject> value);
    // Sets each pair in turn, taking the links (keys as they are).
    void setAll(std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>& pairs);
    bool remove(const ZoObject* key);
    void clear();
    void reserve(std::size_t n);
    // Gives an empty table room for n entries that its owner keeps (in the
    // same block as the owner); the table never frees it.
    void useRoom(void* room, std::size_t n);
    // Bytes of room for n entries, a multiple of the alignment it needs.
    static constexpr std::size_t roomFor(std::size_t n) { return n * sizeof(Slot); }
    template <class F>
    void forEach(F&& f) const {
        for (const auto& s : slots_)
            if (s.entry.key) f(s.entry.key.get(), s.entry.value.get());
    }
    std::vector<Entry> snapshot() const;

private:
    // An entry with its key's hash, in one allocation for the table.
    struct Slot {
        Entry entry;
        std::size_t hash;
    };
    // The entries in order, in a block of their own or in room the owner
    // gave.
    class Slots {
    public:
        Slots() = default;
        Slots(const Slots&) = delete;
        Slots& operator=(const Slots&) = delete;
        ~Slots() { drop(); }
        std::size_t size() const { return n_; }
        std::size_t capacity() const { return cap_; }
        bool empty() const { return n_ == 0; }
        Slot& operator[](std::size_t i) { return p_[i]; }
        const Slot& operator[](std::size_t i) const { return p_[i]; }
        Slot& back() { return p_[n_ - 1]; }
        Slot* begin() { return p_; }
        Slot* end() { return p_ + n_; }
        const Slot* begin() const { return p_; }
        const Slot* end() const { return p_ + n_; }
        void reserve(std::size_t n);
        void push_back(Slot&& s) {
            if (n_ == cap_) reserve(n_ ? std::size_t{n_} * 2 : 1);
            new (p_ + n_) Slot(std::move(s));
            ++n_;
        }
        void pop_back() { p_[--n_].~Slot(); }
        void useRoom(void* room, std::size_t n) {
            p_ = static_cast<Slot*>(room);
            cap_ = static_cast<std::uint32_t>(n);
            room_ = 1;
        }
        // Hands the entries over to `to` (emptied first), leaving this empty
        // and without room.
        void moveTo(Slots& to) {
            to.drop();
            to.p_ = p_;
            to.n_ = n_;
            to.cap_ = cap_;
            to.room_ = room_;
            p_ = nullptr;
            n_ = cap_ = 0;
            room_ = 0;
        }

    private:
        void drop();
        Slot* p_ = nullptr;
        std::uint32_t n_ = 0;
        std::uint32_t cap_ : 31 = 0;
        std::uint32_t room_ : 1 = 0;  // p_ is the owner's
    };
    // Open addressing over the slots (position + 1; 0 is free), a power of
    // two in size; the size is kept in front of the cells.
    class Index {
    public:
        Index() = default;
        Index(const Index&) = delete;
        Index& operator=(const Index&) = delete;
        ~Index() { clear(); }
        bool empty() const { return !p_; }
        std::size_t size() const { return p_ ? p_[-1] : 0; }
        std::uint32_t& operator[](std::size_t i) { return p_[i]; }
        std::uint32_t operator[](std::size_t i) const { return p_[i]; }
        void assign(std::size_t n);  // n free cells
        void clear();

    private:
        std::uint32_t* p_ = nullptr;
    };
    // Tables of up to kScan entries (most of them) are searched in place;
    // larger ones get an index.
    static constexpr std::size_t kScan = 8;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t at(const ZoObject* key, std::size_t hash) const;
    std::size_t firstProbe(std::size_t hash) const {
        const int bits = std::countr_zero(index_.size());
        return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    }
    void buildIndex(std::size_t forCount);
    void indexInsert(std::size_t position);
    void compact();
    // Kept small: a table read from a file lives beside its dictionary in
    // one block, which glibc keeps on its quick lists up to 128 bytes.
    Slots slots_;
    std::uint32_t live_ = 0;
    std::uint32_t indexUsed_ = 0;
    // At most half full, one allocation however many entries. A removed
    // entry's position stays until the index is made again: a look-up
    // checks what it finds.
    Index index_;
};
}  // namespace detail

class ZoDictionary : public ZoObject {
    ZO_DECLARE_CLASS(ZoDictionary)
public:
    ZoDictionary() = default;

    static Ref<ZoDictionary> dictionary();
    static Ref<ZoDictionary> dictionaryWithDictionary(const ZoDictionary* other);
    static Ref<ZoDictionary> dictionaryWithObjectForKey(ZoObject* object, ZoObject* key);
    // Pairs of {key, value}.
    static Ref<ZoDictionary> dictionaryWithPairs(std::initializer_list<std::pair<ZoObject*, ZoObject*>> pairs);
    // Raises ZoInvalidArgumentException when the counts differ.
    static Ref<ZoDictionary> dictionaryWithObjects(const ZoArray* objects, const ZoArray* keys);
    // Pairs of {key, value}; a later pair replaces an earlier one of an equal key.
    static Ref<ZoDictionary> dictionaryWithEntries(std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>&& entries);

    ZoUInteger count() const { return t_.count(); }
    ZoObject* objectForKey(const ZoObject* key) const;
    ZoObject* objectForKey(std::string_view utf8Key) const;
    Ref<ZoArray> allKeys() const;
    Ref<ZoArray> allValues() const;
    Ref<ZoArray> allKeysForObject(const ZoObject* object) const;
    Ref<ZoArray> keysSortedByValueUsingSelector(std::string_view selector) const;
    bool isEqualToDictionary(const ZoDictionary* other) const;
    // Walks the pairs in insertion order; the walk sees a snapshot.
    template <class F>
    void forEach(F&& f) const {
        for (auto& e : t_.snapshot()) f(e.key.get(), e.value.get());
    }
    // Walks the live table; the body must not change the dictionary.
    template <class F>
    void forEachUnsafe(F&& f) const { t_.forEach(f); }
    std::vector<detail::OrderedTable::Entry> entries() const { return t_.snapshot(); }

    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override { return t_.count(); }
    Ref<ZoObject> copy() const override;
    Ref<ZoObject> mutableCopy() const override;
    // Key-value coding reads entries (and a mutable dictionary stores them).
    Ref<ZoObject> valueForKey(const ZoString* key) const override;
    using ZoObject::valueForKey;

    // Dictionaries made with their table's room in the same block are
    // freed as one block.
    static void operator delete(void* p) noexcept { ::operator delete(p); }

protected:
    friend class detail::ObjectBatch;
    detail::OrderedTable t_;
    // A new empty dictionary whose table has room for n entries in the
    // dictionary's own block.
    template <class T>
    static Ref<T> withRoom(std::size_t n);
    void put(ZoObject* object, ZoObject* key);
    // As put for each pair, taking over the caller's links.
    void takeAll(std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>& entries);
};

class ZoMutableDictionary : public ZoDictionary {
    ZO_DECLARE_CLASS(ZoMutableDictionary)
public:
    ZoMutableDictionary() = default;
    static Ref<ZoMutableDictionary> dictionary();
    static Ref<ZoMutableDictionary> dictionaryWithCapacity(ZoUInteger capacity);
    static Ref<ZoMutableDictionary> dictionaryWithDictionary(const ZoDictionary* other);
    static Ref<ZoMutableDictionary> dictionaryWithPairs(std::initializer_list<std::pair<ZoObject*, ZoObject*>> pairs);
    static Ref<ZoMutableDictionary> dictionaryWithEntries(
        std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>&& entries);

    Ref<ZoObject> copy() const override;
    // Null object or key raises ZoInvalidArgumentException.
    void setObject(ZoObject* object, ZoObject* key);
    void setObject(ZoObject* object, std::string_view utf8Key);
    // Null removes the key.
    void setValue(ZoObject* object, ZoObject* key);
    void removeObjectForKey(const ZoObject* key);
    void removeObjectForKey(std::string_view utf8Key);
    void removeObjectsForKeys(const ZoArray* keys);
    void removeAllObjects();
    void addEntriesFromDictionary(const ZoDictionary* other);
    void setDictionary(const ZoDictionary* other);
    void setValueForKey(ZoObject* value, const ZoString* key) override;
    using ZoObject::setValueForKey;
};

class ZoSet : public ZoObject {
    ZO_DECLARE_CLASS(ZoSet)
public:
    ZoSet() = default;
    static Ref<ZoSet> set();
    static Ref<ZoSet> setWithArray(const ZoArray* array);
    static Ref<ZoSet> setWithObjects(std::initializer_list<ZoObject*> objects);
    static Ref<ZoSet> setWithSet(const ZoSet* other);

    ZoUInteger count() const { return t_.count(); }
    bool containsObject(const ZoObject* object) const { return t_.find(object) != nullptr; }
    ZoObject* member(const ZoObject* object) const { return t_.find(object); }
    ZoObject* anyObject() const;
    Ref<ZoArray> allObjects() const;  // in insertion order
    bool isSubsetOfSet(const ZoSet* other) const;
    bool intersectsSet(const ZoSet* other) const;
    bool isEqualToSet(const ZoSet* other) const;
    template <class F>
    void forEach(F&& f) const {
        for (auto& e : t_.snapshot()) f(e.key.get());
    }

    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override { return t_.count(); }
    Ref<ZoObject> copy() const override;
    Ref<ZoObject> mutableCopy() const override;

protected:
    detail::OrderedTable t_;
    void put(ZoObject* object);
};

class ZoMutableSet : public ZoSet {
    ZO_DECLARE_CLASS(ZoMutableSet)
public:
    ZoMutableSet() = default;
    static Ref<ZoMutableSet> set();
    static Ref<ZoMutableSet> setWithArray(const ZoArray* array);
    static Ref<ZoMutableSet> setWithSet(const ZoSet* other);
    Ref<ZoObject> copy() const override;
    void addObject(ZoObject* object);
    void addObjectsFromArray(const ZoArray* array);
    void removeObject(const ZoObject* object);
    void removeAllObjects();
    void unionSet(const ZoSet* other);
    void minusSet(const ZoSet* other);
    void intersectSet(const ZoSet* other);
};

}  // namespace zo
