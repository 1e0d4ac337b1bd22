#pragma once
// Owning link to a reference-counted object (a retained link).

#include <cstddef>
#include <functional>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace zo {

template <class T>
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    // Retains. New objects come from `make`, which adopts their first reference.
    Ref(T* p) noexcept : p_(p) { if (p_) p_->retain(); }
    Ref(const Ref& o) noexcept : p_(o.p_) { if (p_) p_->retain(); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(const Ref<U>& o) noexcept : p_(o.get()) { if (p_) p_->retain(); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(Ref<U>&& o) noexcept : p_(o.leak()) {}
    ~Ref() { if (p_) p_->release(); }

    Ref& operator=(const Ref& o) noexcept { Ref(o).swap(*this); return *this; }
    Ref& operator=(Ref&& o) noexcept { Ref(std::move(o)).swap(*this); return *this; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref& operator=(const Ref<U>& o) noexcept { Ref(o).swap(*this); return *this; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref& operator=(Ref<U>&& o) noexcept { Ref(std::move(o)).swap(*this); return *this; }
    Ref& operator=(T* p) noexcept { Ref(p).swap(*this); return *this; }
    Ref& operator=(std::nullptr_t) noexcept { reset(); return *this; }

    // Takes over a reference that the caller already owns.
    static Ref adopt(T* p) noexcept { Ref r; r.p_ = p; return r; }
    // Gives up the reference without releasing it.
    T* leak() noexcept { T* p = p_; p_ = nullptr; return p; }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    operator T*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

private:
    T* p_ = nullptr;
};

template <class T, class U> bool operator==(const Ref<T>& a, const Ref<U>& b) { return a.get() == b.get(); }
template <class T> bool operator==(const Ref<T>& a, std::nullptr_t) { return a.get() == nullptr; }
template <class T, class U> bool operator==(const Ref<T>& a, U* b) { return a.get() == b; }

namespace detail {
// dynamic_cast<T*>(p), its answer kept per thread for the last few kinds of
// object seen: the object's exact type and where p sits in it fix the
// answer, so a kept one is only used for the same two.
template <class T, class U>
T* keptDynamicCast(U* p) {
    struct Seen {
        const std::type_info* type;
        std::ptrdiff_t top;
        std::ptrdiff_t offset;
        bool ok;
    };
    static thread_local Seen seen[4] = {};
    static thread_local unsigned next = 0;
    const std::type_info* type = &typeid(*p);
    const auto* at = reinterpret_cast<const volatile char*>(p);
    const std::ptrdiff_t top = at - static_cast<const volatile char*>(dynamic_cast<const volatile void*>(p));
    for (const Seen& s : seen)
        if (s.type == type && s.top == top)
            return s.ok ? reinterpret_cast<T*>(const_cast<char*>(at + s.offset)) : nullptr;
    T* r = dynamic_cast<T*>(p);
    seen[next++ % 4] = {type, top, r ? reinterpret_cast<const volatile char*>(r) - at : 0, r != nullptr};
    return r;
}
}  // namespace detail

// Kind-checked conversion: null when the object is not of that kind.
template <class T, class U>
T* cast(U* p) {
    if constexpr (std::is_base_of_v<T, U> || !std::is_polymorphic_v<U>) {
        return dynamic_cast<T*>(p);
    } else {
        return p ? detail::keptDynamicCast<T>(p) : nullptr;
    }
}
template <class T, class U>
Ref<T> cast(const Ref<U>& r) { return Ref<T>(cast<T>(r.get())); }

template <class T, class U>
Ref<T> static_ref_cast(const Ref<U>& r) { return Ref<T>(static_cast<T*>(r.get())); }

}  // namespace zo

template <class T>
struct std::hash<zo::Ref<T>> {
    std::size_t operator()(const zo::Ref<T>& r) const noexcept { return std::hash<T*>()(r.get()); }
};
