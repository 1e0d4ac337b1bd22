// Objects a reader makes, side by side in blocks of their own.
//
// A decoded document is mostly small objects made together and let go of
// together; a heap block each was most of a read and of its teardown. Here
// an object is one bump of a pointer, and a block goes when the last object
// in it does. An object finds its block by its address: a block is aligned
// to its size, whose log2 the object keeps (ZoObject::batch_).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace zo::detail {

class ObjectBatch {
public:
    // `expected`: about how many objects will be made (the first block is
    // sized by it, so that a small document does not hold a large block).
    explicit ObjectBatch(std::uint64_t expected);
    ~ObjectBatch() { retire(); }
    ObjectBatch(const ObjectBatch&) = delete;
    ObjectBatch& operator=(const ObjectBatch&) = delete;

    // A new T in the current block (or, when it is too large for one, from
    // the heap as `make` does).
    template <class T, class... A>
    Ref<T> make(A&&... a) {
        static_assert(alignof(T) <= kAlign);
        void* p = take(sizeof(T));
        if (!p) return zo::make<T>(std::forward<A>(a)...);
        T* o = new (p) T(std::forward<A>(a)...);
        return placed(o);
    }

    template <class V>
    Ref<ZoNumber> number(ZoNumber::Kind kind, V v) {
        Ref<ZoNumber> n = make<ZoNumber>();
        n->kind_ = kind;
        if constexpr (std::is_floating_point_v<V>) n->d_ = static_cast<double>(v);
        else if constexpr (std::is_unsigned_v<V>) n->u_ = static_cast<unsigned long long>(v);
        else n->i_ = static_cast<long long>(v);
        return n;
    }

    // As T::dictionaryWithEntries, the table's room in the dictionary's
    // place in the block.
    template <class T>
    Ref<T> dictionary(std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>&& entries) {
        static_assert(sizeof(T) % alignof(std::size_t) == 0, "the room follows the dictionary");
        const std::size_t n = entries.size();
        void* p = take(sizeof(T) + OrderedTable::roomFor(n));
        if (!p) return T::dictionaryWithEntries(std::move(entries));
        Ref<T> d = placed(new (p) T());
        if (n) static_cast<ZoDictionary*>(d.get())->t_.useRoom(static_cast<char*>(p) + sizeof(T), n);
        static_cast<ZoDictionary*>(d.get())->takeAll(entries);
        return d;
    }

    // For ZoObject: the block of an object in one, and leaving it once the
    // object is gone.
    static void* blockOf(const void* object, unsigned shift) {
        return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(object) & ~((std::uintptr_t{1} << shift) - 1));
    }
    static void leave(void* block, unsigned shift) noexcept {
        if (static_cast<Header*>(block)->live.fetch_sub(1, std::memory_order_acq_rel) == 1) freeBlock(block, shift);
    }

private:
    static constexpr std::size_t kAlign = 16;
    static constexpr unsigned kMinShift = 10, kMaxShift = 15;
    // A block's header: how many objects in it are alive, and while the
    // batch still fills it, kHold more.
    struct Header {
        std::atomic<std::uint32_t> live;
    };
    static constexpr std::uint32_t kHold = std::uint32_t{1} << 30;
    static constexpr std::size_t kHeader = kAlign;

    template <class T>
    Ref<T> placed(T* o) {
        static_cast<ZoObject*>(o)->batch_ = static_cast<std::uint8_t>(shift_);
        ++placed_;
        return Ref<T>::adopt(o);
    }
    void* take(std::size_t n) {
        n = (n + kAlign - 1) & ~(kAlign - 1);
        if (static_cast<std::size_t>(end_ - next_) < n && !refill(n)) return nullptr;
        void* p = next_;
        next_ += n;
        return p;
    }
    bool refill(std::size_t n);
    void retire() noexcept;
    static void freeBlock(void* block, unsigned shift) noexcept;

    char* block_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    unsigned shift_;
    std::uint32_t placed_ = 0;  // objects made in the current block
};

}  // namespace zo::detail
