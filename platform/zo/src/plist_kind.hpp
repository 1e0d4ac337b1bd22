// What a property-list writer sees in an object, by its dynamic type.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// The writers' output: room is made once per item, then bytes go through a
// cursor (appending byte by byte to a string was a large share of the time).
// The vector is handed to the data object as it is, not copied.
class ByteSink {
public:
    // Room for n more bytes at the end; write there, then `advance`.
    std::uint8_t* room(std::size_t n) {
        if (v_.size() - len_ < n) grow(n);
        return v_.data() + len_;
    }
    void advance(std::uint8_t* end) { len_ = static_cast<std::size_t>(end - v_.data()); }
    void put(const void* bytes, std::size_t n) {
        std::memcpy(room(n), bytes, n);
        len_ += n;
    }
    void put(std::uint8_t c) {
        *room(1) = c;
        ++len_;
    }
    template <std::size_t N>
    void literal(const char (&s)[N]) {
        std::memcpy(room(N - 1), s, N - 1);
        len_ += N - 1;
    }
    void reserve(std::size_t n) {
        if (v_.size() < n) v_.resize(n);
    }
    std::size_t size() const { return len_; }
    const std::uint8_t* data() const { return v_.data(); }
    void truncate(std::size_t n) { len_ = n; }
    std::vector<std::uint8_t> take() {
        v_.resize(len_);
        len_ = 0;
        return std::move(v_);
    }

private:
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((noinline))
#endif
    void grow(std::size_t n) { v_.resize(std::max(v_.size() + v_.size() / 2, len_ + n + 256)); }
    std::vector<std::uint8_t> v_;
    std::size_t len_ = 0;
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
        Slot& hit = direct_[(reinterpret_cast<std::uintptr_t>(t) * 0x9E3779B97F4A7C15ull) >> 60];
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
    Slot direct_[16] = {};
};

}  // namespace zo::plist_detail
