#pragma once
// Exceptions: thrown only for programming errors and cancellation, and
// turned into errors at component boundaries.

#include <atomic>
#include <exception>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace zo {

extern const ZoConstantString ZoGenericException;
extern const ZoConstantString ZoRangeException;
extern const ZoConstantString ZoInvalidArgumentException;
extern const ZoConstantString ZoInternalInconsistencyException;
extern const ZoConstantString ZoMallocException;
extern const ZoConstantString ZoInvalidSendPortException;
extern const ZoConstantString ZoAccessibilityException;  // "ZoAccessibilityException"
extern const ZoConstantString ZoUndefinedKeyException;
extern const ZoConstantString ZoInvalidArchiveOperationException;
extern const ZoConstantString ZoInvalidUnarchiveOperationException;
extern const ZoConstantString ZoParseErrorException;
extern const ZoConstantString ZoDestinationInvalidException;

class ZoException;

// What `raise` throws; catch it (or catch (...)) at boundaries.
class ZoRaised : public std::exception {
public:
    explicit ZoRaised(Ref<ZoException> e);
    ZoException* exception() const { return e_; }
    const char* what() const noexcept override;

private:
    Ref<ZoException> e_;
    std::string what_;
};

class ZoException : public ZoObject {
    ZO_DECLARE_CLASS(ZoException)
public:
    ZoException() = default;
    static Ref<ZoException> exceptionWithName(const ZoString* name, const ZoString* reason,
                                              const ZoDictionary* userInfo = nullptr);
    // Makes and raises an exception with a formatted reason.
    template <class... A>
    [[noreturn]] static void raise(const ZoString* name, const char* format, const A&... args) {
        exceptionWithName(name, ZoString::stringWithFormat(format, args...))->raise();
    }

    ZoString* name() const { return name_; }
    Ref<ZoString> reason() const;
    ZoDictionary* userInfo() const { return userInfo_; }  // may be null
    [[noreturn]] void raise();
    Ref<ZoString> description() const override { return reason(); }
    Ref<ZoObject> copy() const override { return self(); }

    // The base implementations, for replacements installed through the hooks.
    Ref<ZoString> baseReason() const { return reason_; }
    [[noreturn]] void baseRaise();
    void baseInit(const ZoString* name, const ZoString* reason, const ZoDictionary* userInfo);

    // Replacement implementations of creation, `reason` and `raise` for every
    // exception of the process; null restores the base ones. Install only
    // while no other thread creates or raises exceptions.
    struct Hooks {
        void (*init)(ZoException* self, const ZoString* name, const ZoString* reason,
                     const ZoDictionary* userInfo) = nullptr;
        Ref<ZoString> (*reason)(const ZoException* self) = nullptr;
        void (*raise)(ZoException* self) = nullptr;  // must end by throwing
    };
    static void setHooks(const Hooks& hooks);
    static Hooks hooks();

    // The exception behind an exception_ptr: ZoRaised gives its exception, any
    // other C++ exception becomes a ZoGenericException with its what().
    static Ref<ZoException> fromCurrent(std::exception_ptr p);

private:
    Ref<ZoString> name_;
    Ref<ZoString> reason_;
    Ref<ZoDictionary> userInfo_;
};

// Assertion handler of the base library: raises ZoInternalInconsistencyException.
class ZoAssertionHandler : public ZoObject {
    ZO_DECLARE_CLASS(ZoAssertionHandler)
public:
    ZoAssertionHandler() = default;
    static ZoAssertionHandler* currentHandler();
    template <class... A>
    [[noreturn]] void handleFailureInFunction(const ZoString* function, const ZoString* file, ZoInteger line,
                                              const char* format, const A&... args) {
        fail(function, file, line, ZoString::stringWithFormat(format, args...));
    }
    template <class... A>
    [[noreturn]] void handleFailureInMethod(std::string_view selector, const ZoObject* object, const ZoString* file,
                                            ZoInteger line, const char* format, const A&... args) {
        failInMethod(selector, object, file, line, ZoString::stringWithFormat(format, args...));
    }

private:
    [[noreturn]] void fail(const ZoString* function, const ZoString* file, ZoInteger line, const ZoString* description);
    [[noreturn]] void failInMethod(std::string_view selector, const ZoObject* object, const ZoString* file,
                                   ZoInteger line, const ZoString* description);
};

}  // namespace zo
