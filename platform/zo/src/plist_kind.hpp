// What a property-list writer sees in an object, by its dynamic type.
#pragma once

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "zo/ZoArray.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoString.hpp"

namespace zo::plist_detail {

// Writers walk objects spread over the heap and wait on each in turn; asking
// for a container's children ahead lets those waits overlap.
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Asks for large pages over a large block about to be written (a page
// fault per 4 KB was a large share of a large document's time).
inline void adviseHugePages(void* p, std::size_t n) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (n < kHuge) return;
    auto b = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    auto e = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

// n bytes, zero, for a writer's output: its pages come large where they can.
inline std::vector<std::uint8_t> freshBytes(std::size_t n) {
    std::vector<std::uint8_t> v;
    v.reserve(n);
    adviseHugePages(v.data(), n);
    v.resize(n);
    return v;
}

// A writer's scratch of trivial items (bytes, nodes, references, table
// slots), in one block grown by doubling. Growing a vector zero-fills the
// new part and copies the old, and a large document's blocks are tens of
// megabytes of fresh pages, a fault per page: large blocks are mapped from
// the system, where growing moves pages without copying, and ask for large
// pages.
template <class T>
class Block {
public:
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { release(p_, cap_, mapped_); }

    std::size_t size() const { return len_; }
    T* data() { return p_; }
    const T* data() const { return p_; }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    T& back() { return p_[len_ - 1]; }

    // Room for n more items at the end; write there, then `advance`.
    T* room(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        return p_ + len_;
    }
    void advance(T* end) { len_ = static_cast<std::size_t>(end - p_); }
    void push_back(const T& v) {
        if (len_ == cap_) grow(1);
        p_[len_++] = v;
    }
    // n more items at the end, not set.
    T* extend(std::size_t n) {
        T* at = room(n);
        len_ += n;
        return at;
    }
    void truncate(std::size_t n) { len_ = n; }
    void swap(Block& o) {
        std::swap(p_, o.p_);
        std::swap(cap_, o.cap_);
        std::swap(len_, o.len_);
        std::swap(mapped_, o.mapped_);
    }
    // n items, all zero bits (what was held is dropped).
    void assignZeroed(std::size_t n) {
        release(p_, cap_, mapped_);
        p_ = nullptr;
        cap_ = len_ = 0;
        mapped_ = false;
        grow(n);
        // Fresh mappings are zero already.
        if (!mapped_) std::memset(static_cast<void*>(p_), 0, n * sizeof(T));
        len_ = n;
    }

private:
    static_assert(std::is_trivially_copyable_v<T>);
    // Blocks from this size on are mapped (a smaller block is not worth a
    // system call).
    static constexpr std::size_t kMapped = std::size_t{1} << 20;
    static constexpr std::size_t kHuge = std::size_t{2} << 20;

    static std::size_t mappedBytes(std::size_t cap) { return (cap * sizeof(T) + kHuge - 1) & ~(kHuge - 1); }
    static void release(T* p, std::size_t cap, bool mapped) {
#if defined(__linux__)
        if (mapped) {
            munmap(p, mappedBytes(cap));
            return;
        }
#else
        (void)cap;
        (void)mapped;
#endif
        std::free(p);
    }
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((noinline))
#endif
    void grow(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T) / 2 - len_) throw std::bad_alloc();
        std::size_t cap = std::max({cap_ * 2, len_ + n, 256 / sizeof(T) + 1});
#if defined(__linux__)
        if (cap * sizeof(T) >= kMapped) {
            std::size_t bytes = mappedBytes(cap);
            void* p = mapped_ ? mremap(p_, mappedBytes(cap_), bytes, MREMAP_MAYMOVE) : MAP_FAILED;
            if (p == MAP_FAILED) {
                // A first mapping, or one that could not be moved (some
                // tools do not let it).
                p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) throw std::bad_alloc();
                if (len_) std::memcpy(p, static_cast<const void*>(p_), len_ * sizeof(T));
                release(p_, cap_, mapped_);
                mapped_ = true;
            }
            adviseHugePages(p, bytes);
            p_ = static_cast<T*>(p);
            cap_ = bytes / sizeof(T);
            return;
        }
#endif
        void* p = std::realloc(static_cast<void*>(p_), cap * sizeof(T));
        if (!p) throw std::bad_alloc();
        p_ = static_cast<T*>(p);
        cap_ = cap;
    }
    T* p_ = nullptr;
    std::size_t cap_ = 0, len_ = 0;
    bool mapped_ = false;
};

// A hash of bytes, eight at a time (leaves and short texts).
inline std::uint64_t hashBytes(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = n * k;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * k;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    // The last 1 to 7 bytes in at most two reads (they may overlap).
    std::uint64_t w = 0;
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        w = a | static_cast<std::uint64_t>(b) << 32;
    } else if (n) {
        w = p[0] | static_cast<std::uint64_t>(p[n / 2]) << 8 | static_cast<std::uint64_t>(p[n - 1]) << 16;
    }
    h = (h ^ w) * k;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h;
}

enum class Kind : unsigned char { Other, String, Number, Data, Date, UID, Array, Dictionary };

// A chain of casts per object was most of a writer's time; a document holds
// few types, so the answer is kept per type. Types past the last slot are
// cast each time, which gives the same answer.
class KindCache {
public:
    Kind of(const ZoObject* o) {
        const std::type_info* t = &typeid(*o);
        // A slot picked by the type first, the list after.
        Slot& hit = direct_[(reinterpret_cast<std::uintptr_t>(t) * 0x9E3779B97F4A7C15ull) >> 58];
        if (hit.type == t) return hit.kind;
        for (int i = 0; i < n_; ++i)
            if (slots_[i].type == t) {
                hit = slots_[i];
                return hit.kind;
            }
        Kind k = classify(o);
        if (n_ < kSlots) slots_[n_++] = {t, k};
        hit = {t, k};
        return k;
    }

private:
    static Kind classify(const ZoObject* o) {
        if (dynamic_cast<const ZoString*>(o)) return Kind::String;
        if (dynamic_cast<const ZoNumber*>(o)) return Kind::Number;
        if (dynamic_cast<const ZoData*>(o)) return Kind::Data;
        if (dynamic_cast<const ZoDate*>(o)) return Kind::Date;
        if (dynamic_cast<const ZoUID*>(o)) return Kind::UID;
        if (dynamic_cast<const ZoArray*>(o)) return Kind::Array;
        if (dynamic_cast<const ZoDictionary*>(o)) return Kind::Dictionary;
        return Kind::Other;
    }
    static constexpr int kSlots = 12;
    struct Slot {
        const std::type_info* type;
        Kind kind;
    };
    Slot slots_[kSlots];
    int n_ = 0;
    Slot direct_[64] = {};
};

}  // namespace zo::plist_detail
