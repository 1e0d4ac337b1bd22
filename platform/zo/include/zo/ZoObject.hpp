#pragma once
// Root of the object runtime: intrusive atomic reference count, class
// registry, messages sendable by name.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zo/Ref.hpp"

namespace zo {

using ZoInteger = std::int64_t;
using ZoUInteger = std::uint64_t;
using ZoTimeInterval = double;
using ZoUnichar = char16_t;

enum ZoComparisonResult : int {
    ZoOrderedAscending = -1,
    ZoOrderedSame = 0,
    ZoOrderedDescending = 1,
};

inline constexpr ZoUInteger ZoNotFound = static_cast<ZoUInteger>(INT64_MAX);

struct ZoRange {
    ZoUInteger location = 0;
    ZoUInteger length = 0;
    ZoUInteger end() const { return location + length; }
    bool operator==(const ZoRange&) const = default;
};
inline ZoRange ZoMakeRange(ZoUInteger location, ZoUInteger length) { return {location, length}; }

class ZoObject;
class ZoString;
namespace detail {
struct Unshared;
class ObjectBatch;
}
class ZoClass;
class ZoDictionary;
class ZoCoding;

// A message sendable by name: receiver and up to two object arguments.
using ZoMethod = std::function<Ref<ZoObject>(ZoObject* self, ZoObject* arg1, ZoObject* arg2)>;

// One key of a class's key-value coding table.
struct ZoKeyAccessor {
    std::function<void(ZoObject* self, ZoObject* value)> set;
    std::function<Ref<ZoObject>(const ZoObject* self)> get;
};

class ZoClass {
public:
    using Factory = Ref<ZoObject> (*)();

    // Registers a class once; registering a second class under a taken name is
    // a programming error and raises.
    // `codable`: instances adopt ZoCoding, so archives may name the class.
    static ZoClass* registerClass(std::string_view name, ZoClass* superclass, Factory factory, bool codable = false);
    // Lookup by name; only registered classes are found.
    static ZoClass* classNamed(std::string_view name);
    static std::vector<ZoClass*> allClasses();

    const std::string& name() const { return name_; }
    ZoClass* superclass() const { return super_; }
    bool isSubclassOfClass(const ZoClass* other) const;
    bool canCreateInstances() const { return factory_ != nullptr; }
    bool isCodable() const { return codable_; }
    // New instance of a registered, creatable class; null otherwise.
    Ref<ZoObject> createInstance();

    // One-time class initialisation, run before the first instance is made by
    // name (or when ensureInitialized is called).
    void setInitializer(std::function<void(ZoClass*)> fn);
    void ensureInitialized();

    // The per-class lock.
    std::recursive_mutex& lock() { return lock_; }

    void addMethod(std::string_view selector, ZoMethod method);
    // Looks up the selector along the superclass chain.
    const ZoMethod* methodFor(std::string_view selector) const;
    bool instancesRespondToSelector(std::string_view selector) const { return methodFor(selector) != nullptr; }

    // Swaps what two selectors of this class's own table run.
    bool exchangeMethods(std::string_view selector1, std::string_view selector2);

    void addKey(std::string_view key, ZoKeyAccessor accessor);
    const ZoKeyAccessor* accessorFor(std::string_view key) const;

private:
    ZoClass(std::string_view name, ZoClass* super, Factory f, bool codable);
    std::string name_;
    ZoClass* super_;
    Factory factory_;
    bool codable_;
    std::function<void(ZoClass*)> initializer_;
    std::once_flag initOnce_;
    std::recursive_mutex lock_;
    mutable std::mutex tableLock_;
    std::vector<std::pair<std::string, ZoMethod>> methods_;
    std::vector<std::pair<std::string, ZoKeyAccessor>> keys_;
};

class ZoObject {
public:
    ZoObject() = default;
    ZoObject(const ZoObject&) = delete;
    ZoObject& operator=(const ZoObject&) = delete;
    virtual ~ZoObject();

    void retain() const noexcept { rc_.fetch_add(1, std::memory_order_relaxed); }
    void release() const noexcept {
        if (rc_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (batch_) destroyInBatch();
            else delete this;
        }
    }
    std::uint32_t retainCount() const noexcept { return rc_.load(std::memory_order_relaxed); }

    static ZoClass* staticClass();
    virtual ZoClass* classObject() const;
    const std::string& className() const;
    bool isKindOfClass(const ZoClass* cls) const;
    bool isMemberOfClass(const ZoClass* cls) const { return classObject() == cls; }

    // Text form used by "%@".
    virtual Ref<ZoString> description() const;
    virtual Ref<ZoString> debugDescription() const { return description(); }
    virtual bool isEqual(const ZoObject* other) const { return other == this; }
    virtual ZoUInteger hash() const { return reinterpret_cast<std::uintptr_t>(this) >> 4; }

    // Immutable values answer themselves; objects that cannot be copied raise
    // ZoInvalidArgumentException.
    virtual Ref<ZoObject> copy() const;
    virtual Ref<ZoObject> mutableCopy() const;

    bool respondsToSelector(std::string_view selector) const;
    // Sends a message by name; raises ZoInvalidArgumentException for a
    // selector that the class's table does not hold.
    Ref<ZoObject> performSelector(std::string_view selector, ZoObject* arg1 = nullptr, ZoObject* arg2 = nullptr);

    // Key-value coding through the class's key table (see ZoKeyValue.hpp).
    // Dictionaries answer their entries.
    virtual void setValueForKey(ZoObject* value, const ZoString* key);
    virtual Ref<ZoObject> valueForKey(const ZoString* key) const;
    void setValueForKey(ZoObject* value, std::string_view key);
    Ref<ZoObject> valueForKey(std::string_view key) const;
    // Dotted paths: each component is a key of the previous value.
    void setValueForKeyPath(ZoObject* value, const ZoString* keyPath);
    Ref<ZoObject> valueForKeyPath(const ZoString* keyPath) const;
    // ZoNull values arrive as null.
    void setValuesForKeysWithDictionary(const ZoDictionary* keyedValues);
    // Hooks for keys the table does not hold: logged and ignored by default.
    virtual void setValueForUndefinedKey(ZoObject* value, const ZoString* key);
    virtual Ref<ZoObject> valueForUndefinedKey(const ZoString* key) const;
    // Null given for a key of a plain value (number, boolean): raises
    // ZoInvalidArgumentException by default.
    virtual void setNilValueForKey(const ZoString* key);

    // Key-value observing, as far as changes are announced explicitly:
    // observers are not retained and must remove themselves before they go
    // (an object that goes forgets its observers and its observations).
    enum : unsigned { ZoKeyValueObservingOptionNew = 1, ZoKeyValueObservingOptionOld = 2 };
    void addObserver(ZoObject* observer, const ZoString* keyPath, unsigned options = 0, void* context = nullptr);
    void removeObserver(ZoObject* observer, const ZoString* keyPath);
    void willChangeValueForKey(const ZoString* key);
    // Calls each observer of the key, outside any lock, with a change
    // dictionary: "kind" 1, and "new" / "old" when asked for.
    void didChangeValueForKey(const ZoString* key);
    virtual void observeValueForKeyPath(const ZoString* keyPath, ZoObject* object, ZoDictionary* change, void* context);

    // A self link, for methods that hand the receiver out.
    template <class T = ZoObject>
    Ref<T> self() const { return Ref<T>(static_cast<T*>(const_cast<ZoObject*>(this))); }

private:
    friend struct ZoObservation;
    friend struct detail::Unshared;
    friend class detail::ObjectBatch;
    // Ends an object made in a block shared with others (by a reader).
    void destroyInBatch() const noexcept;
    // Starts at 1: `make` adopts this first reference.
    mutable std::atomic<std::uint32_t> rc_{1};
    // Set once the object observes or is observed, so that going away
    // cleans the observation table.
    mutable std::atomic<bool> observed_{false};
    // 0, or for an object in a shared block the log2 of the block's size
    // (the block is aligned to it, its header first). Set before the object
    // is handed out.
    std::uint8_t batch_ = 0;
};

// Creates an object and hands out the first link to it.
template <class T, class... A>
Ref<T> make(A&&... a) { return Ref<T>::adopt(new T(std::forward<A>(a)...)); }

namespace detail {
// For code that has just made an object no other thread can reach yet (a
// reader building its result): a link without the atomic read-modify-write,
// whose lock also holds back the loads that follow it.
struct Unshared {
    static void retain(const ZoObject* o) noexcept {
        o->rc_.store(o->rc_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
};

// Blocks for the objects made and dropped by the thousand (dates, ranges):
// each thread keeps the blocks it frees in batches for its next objects, so
// that a large result neither goes back to the system when it is dropped
// nor comes from fresh pages when it is made again. A block may be freed on
// any thread. Blocks past the largest size come from operator new.
void* pooledAllocate(std::size_t size);
void pooledFree(void* p, std::size_t size) noexcept;
inline constexpr std::size_t kLargestPooledSize = 256;

template <class T>
ZoClass::Factory factoryFor() {
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
        return +[]() -> Ref<ZoObject> { return Ref<ZoObject>::adopt(new T()); };
    } else {
        return nullptr;
    }
}
template <class T>
constexpr bool codable() {
    return std::is_base_of_v<ZoCoding, T>;
}
}  // namespace detail

}  // namespace zo

// In a class body: the class's registry entry.
#define ZO_DECLARE_CLASS(Name)                        \
public:                                               \
    static ::zo::ZoClass* staticClass();              \
    ::zo::ZoClass* classObject() const override;      \
                                                      \
private:

// In a class body: instances of the class and of its subclasses made with
// new take their memory from the runtime's pooled blocks (see
// detail::pooledAllocate); those put in place elsewhere stay where they are.
#define ZO_POOLED_ALLOCATION                                                                            \
public:                                                                                                 \
    static void* operator new(std::size_t size) { return ::zo::detail::pooledAllocate(size); }          \
    static void operator delete(void* p, std::size_t size) noexcept { ::zo::detail::pooledFree(p, size); } \
    static void* operator new(std::size_t size, std::align_val_t a) { return ::operator new(size, a); }  \
    static void* operator new(std::size_t, void* place) noexcept { return place; }                       \
    static void operator delete(void*, void*) noexcept {}                                                \
    static void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {                     \
        ::operator delete(p, a);                                                                        \
    }                                                                                                   \
                                                                                                        \
private:

// In one source file, inside the class's namespace. The class is registered
// when the program starts, so it can be found by name.
#define ZO_DEFINE_CLASS(Name, Super)                                                              \
    ::zo::ZoClass* Name::staticClass() {                                                          \
        static ::zo::ZoClass* const cls =                                                         \
            ::zo::ZoClass::registerClass(#Name, Super::staticClass(), ::zo::detail::factoryFor<Name>(), \
                                         ::zo::detail::codable<Name>());                          \
        return cls;                                                                               \
    }                                                                                             \
    ::zo::ZoClass* Name::classObject() const { return staticClass(); }                            \
    namespace {                                                                                   \
    [[maybe_unused]] ::zo::ZoClass* const zoClassRegistration_##Name = Name::staticClass();       \
    }
