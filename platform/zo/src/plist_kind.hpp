// What a property-list writer sees in an object, by its dynamic type.
#pragma once

#include <typeinfo>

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

enum class Kind : unsigned char { Other, String, Number, Data, Date, UID, Array, Dictionary };

// A chain of casts per object was most of a writer's time; a document holds
// few types, so the answer is kept per type. Types past the last slot are
// cast each time, which gives the same answer.
class KindCache {
public:
    Kind of(const ZoObject* o) {
        const std::type_info* t = &typeid(*o);
        for (int i = 0; i < n_; ++i)
            if (slots_[i].type == t) return slots_[i].kind;
        Kind k = classify(o);
        if (n_ < kSlots) slots_[n_++] = {t, k};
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
};

}  // namespace zo::plist_detail
