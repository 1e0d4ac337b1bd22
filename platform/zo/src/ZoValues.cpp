// ZoNull, ZoError, ZoException, ZoAssertionHandler and ZoDate.

#include "sys/zo_sys.hpp"
#include "zo/CivilTime.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "zo/ZoDate.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoNull, ZoObject)
ZO_DEFINE_CLASS(ZoError, ZoObject)
ZO_DEFINE_CLASS(ZoException, ZoObject)
ZO_DEFINE_CLASS(ZoAssertionHandler, ZoObject)
ZO_DEFINE_CLASS(ZoDate, ZoObject)

// Null -------------------------------------------------------------------------

ZoNull* ZoNull::null() {
    // Leaked on purpose: the one instance is never destroyed, so the pointer stays good through
    // exit.
    static ZoNull* n = make<ZoNull>().leak();
    return n;
}
Ref<ZoString> ZoNull::description() const { return ZoStr("<null>"); }

// Errors -----------------------------------------------------------------------

constinit const ZoConstantString ZoLocalizedDescriptionKey("ZoLocalizedDescription");
constinit const ZoConstantString ZoLocalizedFailureReasonErrorKey("ZoLocalizedFailureReasonErrorKey");
constinit const ZoConstantString ZoLocalizedRecoverySuggestionErrorKey("ZoLocalizedRecoverySuggestionErrorKey");
constinit const ZoConstantString ZoUnderlyingErrorKey("ZoUnderlyingError");
constinit const ZoConstantString ZoFilePathErrorKey("ZoFilePath");
constinit const ZoConstantString ZoPOSIXErrorDomain("ZoPOSIXErrorDomain");
constinit const ZoConstantString ZoOSStatusErrorDomain("ZoOSStatusErrorDomain");
constinit const ZoConstantString ZoBaseErrorDomain("ZoBaseErrorDomain");

// Missing arguments become an empty domain and an empty dictionary, so the other methods can use
// domain_ and userInfo_ without null checks.
Ref<ZoError> ZoError::errorWithDomain(const ZoString* domain, ZoInteger code, const ZoDictionary* userInfo) {
    auto e = make<ZoError>();
    e->domain_ = domain ? ZoString::stringWithString(domain) : ZoString::string();
    e->code_ = code;
    e->userInfo_ = userInfo ? static_ref_cast<ZoDictionary>(userInfo->copy()) : ZoDictionary::dictionary();
    return e;
}

Ref<ZoError> ZoError::errorWithDescription(const ZoString* domain, ZoInteger code, const ZoString* description) {
    auto info = ZoMutableDictionary::dictionary();
    if (description) info->setObject(const_cast<ZoString*>(description), ZoLocalizedDescriptionKey);
    return errorWithDomain(domain, code, info);
}

// Keeps the errno value as the code. The path is stored under its own key and also put into the
// message, in the form "text: path".
Ref<ZoError> ZoError::posixError(int errnoValue, const ZoString* path) {
    auto info = ZoMutableDictionary::dictionary();
    std::string text = sys::errorText(errnoValue);
    const char* msg = text.c_str();
    if (path) {
        info->setObject(const_cast<ZoString*>(path), ZoFilePathErrorKey);
        info->setObject(ZoString::stringWithFormat("%s: %@", msg, path), ZoLocalizedDescriptionKey);
    } else {
        // The text goes in as an argument and not as the format, so a '%' in it is printed as it
        // is.
        info->setObject(ZoString::stringWithFormat("%s", msg), ZoLocalizedDescriptionKey);
    }
    return errorWithDomain(ZoPOSIXErrorDomain, errnoValue, info);
}

Ref<ZoString> ZoError::localizedDescription() const {
    // An entry that is not a string counts as missing and leads to the built sentence below.
    if (auto* s = cast<ZoString>(userInfo_->objectForKey(ZoLocalizedDescriptionKey.get()))) return s;
    return ZoString::stringWithFormat("The operation couldn't be completed. (%@ error %lld.)", domain_.get(),
                                      static_cast<long long>(code_));
}

// The pointer is borrowed from userInfo_ and good only as long as this error holds it. The next
// two getters work the same way.
ZoString* ZoError::localizedFailureReason() const {
    return cast<ZoString>(userInfo_->objectForKey(ZoLocalizedFailureReasonErrorKey.get()));
}
ZoString* ZoError::localizedRecoverySuggestion() const {
    return cast<ZoString>(userInfo_->objectForKey(ZoLocalizedRecoverySuggestionErrorKey.get()));
}
ZoError* ZoError::underlyingError() const { return cast<ZoError>(userInfo_->objectForKey(ZoUnderlyingErrorKey.get())); }

Ref<ZoString> ZoError::description() const {
    return ZoString::stringWithFormat("Error Domain=%@ Code=%lld \"%@\" UserInfo=%@", domain_.get(),
                                      static_cast<long long>(code_), localizedDescription().get(), userInfo_.get());
}

bool ZoError::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    auto* o = dynamic_cast<const ZoError*>(other);
    return o && o->code_ == code_ && o->domain_->isEqual(domain_) && o->userInfo_->isEqual(userInfo_);
}

// Exceptions -------------------------------------------------------------------

constinit const ZoConstantString ZoGenericException("ZoGenericException");
constinit const ZoConstantString ZoRangeException("ZoRangeException");
constinit const ZoConstantString ZoInvalidArgumentException("ZoInvalidArgumentException");
constinit const ZoConstantString ZoInternalInconsistencyException("ZoInternalInconsistencyException");
constinit const ZoConstantString ZoMallocException("ZoMallocException");
constinit const ZoConstantString ZoInvalidSendPortException("ZoInvalidSendPortException");
constinit const ZoConstantString ZoAccessibilityException("ZoAccessibilityException");
// The text differs from the constant's name. It is the text that ends up in an exception's name
// and in logs, so compare against the constant and not a retyped string.
constinit const ZoConstantString ZoUndefinedKeyException("ZoUnknownKeyException");
constinit const ZoConstantString ZoInvalidArchiveOperationException("ZoInvalidArchiveOperationException");
constinit const ZoConstantString ZoInvalidUnarchiveOperationException("ZoInvalidUnarchiveOperationException");
constinit const ZoConstantString ZoParseErrorException("ZoParseErrorException");
constinit const ZoConstantString ZoDestinationInvalidException("ZoDestinationInvalidException");

namespace {
// Optional replacements for three steps of an exception's life; null means the built-in step runs.
// They are atomic because exceptions may be made and raised on other threads while hooks are being
// set.
std::atomic<void (*)(ZoException*, const ZoString*, const ZoString*, const ZoDictionary*)> hookInit{nullptr};
std::atomic<Ref<ZoString> (*)(const ZoException*)> hookReason{nullptr};
std::atomic<void (*)(ZoException*)> hookRaise{nullptr};
}  // namespace

// The message is built here because what() is noexcept and returns a pointer that must outlive the
// call. reason() is used, so an installed reason hook shapes the text too. A null exception leaves
// it empty.
ZoRaised::ZoRaised(Ref<ZoException> e) : e_(std::move(e)) {
    if (e_) {
        auto r = e_->reason();
        what_ = (e_->name() ? e_->name()->utf8() : std::string()) + ": " + (r ? r->utf8() : std::string());
    }
}
const char* ZoRaised::what() const noexcept { return what_.c_str(); }

// A missing name becomes ZoGenericException, while a missing reason stays null. userInfo is held,
// not copied as ZoError does, so later changes to the caller's dictionary would show here.
void ZoException::baseInit(const ZoString* name, const ZoString* reason, const ZoDictionary* userInfo) {
    name_ = name ? ZoString::stringWithString(name) : ZoString::stringWithString(ZoGenericException);
    reason_ = reason ? ZoString::stringWithString(reason) : nullptr;
    userInfo_ = userInfo ? Ref<ZoDictionary>(const_cast<ZoDictionary*>(userInfo)) : nullptr;
}

Ref<ZoException> ZoException::exceptionWithName(const ZoString* name, const ZoString* reason,
                                                const ZoDictionary* userInfo) {
    auto e = make<ZoException>();
    // An init hook takes the place of baseInit. It has to fill in the fields itself or call
    // baseInit, or the exception stays without a name.
    if (auto f = hookInit.load(std::memory_order_acquire)) f(e, name, reason, userInfo);
    else e->baseInit(name, reason, userInfo);
    return e;
}

Ref<ZoString> ZoException::reason() const {
    if (auto f = hookReason.load(std::memory_order_acquire)) return f(this);
    return reason_;
}

// Does not return: if the hook comes back, baseRaise throws. A hook that wants another outcome
// must throw something itself.
void ZoException::raise() {
    if (auto f = hookRaise.load(std::memory_order_acquire)) f(this);
    baseRaise();
}

// The thrown object holds a reference to this exception, which keeps it alive while the stack
// unwinds.
void ZoException::baseRaise() { throw ZoRaised(self<ZoException>()); }

// Release here pairs with acquire at the loads, so a thread that sees a hook also sees whatever
// was set up before it was installed. The three are stored one by one, not as a unit, so install
// them before other threads raise.
void ZoException::setHooks(const Hooks& h) {
    hookInit.store(h.init, std::memory_order_release);
    hookReason.store(h.reason, std::memory_order_release);
    hookRaise.store(h.raise, std::memory_order_release);
}

// Lets a caller save the current hooks and later hand them back to setHooks.
ZoException::Hooks ZoException::hooks() {
    Hooks h;
    h.init = hookInit.load(std::memory_order_acquire);
    h.reason = hookReason.load(std::memory_order_acquire);
    h.raise = hookRaise.load(std::memory_order_acquire);
    return h;
}

// Turns any C++ exception into a ZoException. Rethrowing is the standard way to learn the type
// behind an exception_ptr. ZoRaised comes first so that the original object is returned, with its
// name and userInfo, rather than a generic one holding only its message.
Ref<ZoException> ZoException::fromCurrent(std::exception_ptr p) {
    if (!p) return nullptr;
    try {
        std::rethrow_exception(p);
    } catch (const ZoRaised& r) {
        return r.exception();
    } catch (const std::exception& e) {
        return exceptionWithName(ZoGenericException, ZoString::stringWithFormat("%s", e.what()));
    } catch (...) {
        return exceptionWithName(ZoGenericException, ZoStr("unknown exception"));
    }
}

ZoAssertionHandler* ZoAssertionHandler::currentHandler() {
    static ZoAssertionHandler* h = make<ZoAssertionHandler>().leak();
    return h;
}

void ZoAssertionHandler::fail(const ZoString* function, const ZoString* file, ZoInteger line,
                              const ZoString* description) {
    // The line names the place; the exception carries the description.
    ZoLog("*** Assertion failure in %@(), %@:%lld", function, file, static_cast<long long>(line));
    // Goes through raise(), so the hooks apply, and control does not come back to the code that
    // asserted.
    ZoException::exceptionWithName(ZoInternalInconsistencyException, description)->raise();
}

// The method form of fail(): it logs the class and selector, with "nil" for a null object, and
// then throws in the same way.
void ZoAssertionHandler::failInMethod(std::string_view selector, const ZoObject* object, const ZoString* file,
                                      ZoInteger line, const ZoString* description) {
    std::string sel(selector);
    ZoLog("*** Assertion failure in -[%s %s], %@:%lld", object ? object->className().c_str() : "nil", sel.c_str(), file,
          static_cast<long long>(line));
    ZoException::exceptionWithName(ZoInternalInconsistencyException, description)->raise();
}

// Dates ------------------------------------------------------------------------

ZoTimeInterval ZoDate::timeIntervalSinceReferenceDateNow() {
    // The system clock counts from 1970, and the subtraction moves that to the reference date. It
    // is wall-clock time and may jump when the clock is set, so it does not suit measuring short
    // spans.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9 - ZoTimeIntervalSince1970;
}

Ref<ZoDate> ZoDate::date() { return make<ZoDate>(timeIntervalSinceReferenceDateNow()); }
Ref<ZoDate> ZoDate::dateWithTimeIntervalSinceReferenceDate(ZoTimeInterval t) { return make<ZoDate>(t); }
Ref<ZoDate> ZoDate::dateWithTimeIntervalSince1970(ZoTimeInterval t) { return make<ZoDate>(t - ZoTimeIntervalSince1970); }
Ref<ZoDate> ZoDate::dateWithTimeIntervalSinceNow(ZoTimeInterval t) {
    return make<ZoDate>(timeIntervalSinceReferenceDateNow() + t);
}
Ref<ZoDate> ZoDate::dateByAddingTimeInterval(ZoTimeInterval seconds) const { return make<ZoDate>(t_ + seconds); }

// A null date sorts before this one. If either time is NaN, both tests fail and the result is
// ZoOrderedSame, though isEqual says no for two separate objects.
ZoComparisonResult ZoDate::compare(const ZoDate* other) const {
    if (!other) return ZoOrderedDescending;
    return t_ < other->t_ ? ZoOrderedAscending : t_ > other->t_ ? ZoOrderedDescending : ZoOrderedSame;
}
// A null argument or a tie gives back this date itself; laterDate does the same.
Ref<ZoDate> ZoDate::earlierDate(const ZoDate* other) const {
    return other && other->t_ < t_ ? Ref<ZoDate>(const_cast<ZoDate*>(other)) : self<ZoDate>();
}
Ref<ZoDate> ZoDate::laterDate(const ZoDate* other) const {
    return other && other->t_ > t_ ? Ref<ZoDate>(const_cast<ZoDate*>(other)) : self<ZoDate>();
}

Ref<ZoString> ZoDate::description() const {
    // Rounds down, not towards zero, so that half a second before 1970 becomes -1 and prints as
    // 1969-12-31 23:59:59 instead of midnight.
    double secs = std::floor(t_ + ZoTimeIntervalSince1970);
    // NaN, infinities and huge values are printed as a plain number, because converting them to
    // int64_t below would be undefined or give a senseless year.
    if (!std::isfinite(secs) || std::abs(secs) > 1e15) return ZoString::stringWithFormat("%g", t_);
    // Our own calendar arithmetic: the C library's refuses years before 1970
    // on some systems.
    const civil::Fields f = civil::fieldsFromSeconds(static_cast<int64_t>(secs));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld-%02d-%02d %02d:%02d:%02d +0000", static_cast<long long>(f.year), f.month,
                  f.day, f.hour, f.minute, f.second);
    return ZoStr(buf);
}

bool ZoDate::isEqual(const ZoObject* other) const {
    // The identity test also makes a NaN date equal to itself, which comparing the values would
    // not.
    if (other == this) return true;
    auto* o = dynamic_cast<const ZoDate*>(other);
    return o && o->t_ == t_;
}

ZoUInteger ZoDate::hash() const {
    // By whole seconds; a date read from outside may be NaN, infinite or past
    // what 64 bits hold, and those all hash alike.
    if (!(std::abs(t_) < 9.2e18)) return 0;
    // Drops the fraction, so 5.2 and 5.9 both give 5. The step through a signed type is needed
    // because converting a negative double straight to an unsigned type is undefined.
    return static_cast<ZoUInteger>(static_cast<long long>(t_));
}

}  // namespace zo
