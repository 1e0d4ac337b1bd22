#pragma once
// Per-class key tables for key-value coding. A class fills its table once
// (in its class initialiser, or at start-up) with fields or setters; plain
// values (numbers, booleans) are unboxed from numbers or read from texts,
// objects are kind-checked.
//
//     ZoKeyTable<Phone>(Phone::staticClass())
//         .field("name", &Phone::name_)        // Ref<ZoString>
//         .field("maxCount", &Phone::max_)     // int, from a number or a text
//         .setter("enabled", &Phone::setEnabled);
//
// A value of the wrong kind for an object field is logged and ignored, like
// an undefined key; null for a plain value goes to setNilValueForKey.

#include <type_traits>

#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace zo {

namespace kvc_detail {

template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<Ref<T>> : std::true_type {
    using Object = T;
};

template <class T>
bool unbox(ZoObject* v, T& out) {
    if (auto* n = dynamic_cast<ZoNumber*>(v)) {
        if constexpr (std::is_same_v<T, bool>) out = n->boolValue();
        else if constexpr (std::is_floating_point_v<T>) out = static_cast<T>(n->doubleValue());
        else if constexpr (std::is_unsigned_v<T>) out = static_cast<T>(n->unsignedLongLongValue());
        else out = static_cast<T>(n->longLongValue());
        return true;
    }
    if (auto* s = dynamic_cast<ZoString*>(v)) {
        if constexpr (std::is_same_v<T, bool>) out = s->boolValue();
        else if constexpr (std::is_floating_point_v<T>) out = static_cast<T>(s->doubleValue());
        else out = static_cast<T>(s->longLongValue());
        return true;
    }
    return false;
}

template <class T>
Ref<ZoObject> box(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return ZoNumber::numberWithBool(v);
    else if constexpr (std::is_floating_point_v<T>) return ZoNumber::numberWithDouble(static_cast<double>(v));
    else if constexpr (std::is_unsigned_v<T>) return ZoNumber::numberWithUnsignedLongLong(static_cast<unsigned long long>(v));
    else return ZoNumber::numberWithLongLong(static_cast<long long>(v));
}

inline void wrongKind(ZoObject* self, std::string_view key, ZoObject* value) {
    std::string k(key);
    ZoLog("%s: value %@ does not fit key %s; ignored", self->className().c_str(), value, k.c_str());
}

}  // namespace kvc_detail

template <class C>
class ZoKeyTable {
public:
    explicit ZoKeyTable(ZoClass* cls) : cls_(cls) {}

    // A member field: Ref<T> of an object kind, or an arithmetic or enum type.
    template <class F>
    ZoKeyTable& field(std::string_view key, F C::*member) {
        std::string k(key);
        ZoKeyAccessor a;
        if constexpr (kvc_detail::IsRef<F>::value) {
            using T = typename kvc_detail::IsRef<F>::Object;
            a.set = [member, k](ZoObject* self, ZoObject* value) {
                auto* obj = static_cast<C*>(self);
                if (!value) {
                    obj->*member = nullptr;
                    return;
                }
                T* typed = dynamic_cast<T*>(value);
                if (!typed) return kvc_detail::wrongKind(self, k, value);
                obj->*member = typed;
            };
            a.get = [member](const ZoObject* self) -> Ref<ZoObject> { return (static_cast<const C*>(self)->*member).get(); };
        } else if constexpr (std::is_enum_v<F>) {
            using U = std::underlying_type_t<F>;
            a.set = [member, k](ZoObject* self, ZoObject* value) {
                if (!value) return self->setNilValueForKey(ZoStr(k));
                U v{};
                if (!kvc_detail::unbox(value, v)) return kvc_detail::wrongKind(self, k, value);
                static_cast<C*>(self)->*member = static_cast<F>(v);
            };
            a.get = [member](const ZoObject* self) -> Ref<ZoObject> {
                return kvc_detail::box(static_cast<U>(static_cast<const C*>(self)->*member));
            };
        } else {
            static_assert(std::is_arithmetic_v<F>, "key fields are Ref<T>, numbers, booleans or enums");
            a.set = [member, k](ZoObject* self, ZoObject* value) {
                if (!value) return self->setNilValueForKey(ZoStr(k));
                F v{};
                if (!kvc_detail::unbox(value, v)) return kvc_detail::wrongKind(self, k, value);
                static_cast<C*>(self)->*member = v;
            };
            a.get = [member](const ZoObject* self) -> Ref<ZoObject> { return kvc_detail::box(static_cast<const C*>(self)->*member); };
        }
        cls_->addKey(key, std::move(a));
        return *this;
    }

    // A setter taking a plain value or an object pointer.
    template <class A>
    ZoKeyTable& setter(std::string_view key, void (C::*fn)(A)) {
        std::string k(key);
        using Arg = std::remove_cv_t<std::remove_reference_t<A>>;
        ZoKeyAccessor a;
        if constexpr (std::is_pointer_v<Arg>) {
            using T = std::remove_cv_t<std::remove_pointer_t<Arg>>;
            a.set = [fn, k](ZoObject* self, ZoObject* value) {
                T* typed = value ? dynamic_cast<T*>(value) : nullptr;
                if (value && !typed) return kvc_detail::wrongKind(self, k, value);
                (static_cast<C*>(self)->*fn)(typed);
            };
        } else {
            a.set = [fn, k](ZoObject* self, ZoObject* value) {
                if (!value) return self->setNilValueForKey(ZoStr(k));
                Arg v{};
                if (!kvc_detail::unbox(value, v)) return kvc_detail::wrongKind(self, k, value);
                (static_cast<C*>(self)->*fn)(v);
            };
        }
        if (const ZoKeyAccessor* old = cls_->accessorFor(key)) a.get = old->get;
        cls_->addKey(key, std::move(a));
        return *this;
    }

    // A getter answering an object or a plain value.
    template <class R>
    ZoKeyTable& getter(std::string_view key, R (C::*fn)() const) {
        ZoKeyAccessor a;
        if (const ZoKeyAccessor* old = cls_->accessorFor(key)) a.set = old->set;
        a.get = [fn](const ZoObject* self) -> Ref<ZoObject> {
            if constexpr (std::is_arithmetic_v<std::remove_cvref_t<R>>) return kvc_detail::box((static_cast<const C*>(self)->*fn)());
            else return Ref<ZoObject>((static_cast<const C*>(self)->*fn)());
        };
        cls_->addKey(key, std::move(a));
        return *this;
    }

private:
    ZoClass* cls_;
};

}  // namespace zo
