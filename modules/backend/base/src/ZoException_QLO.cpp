/*
 * Puts hooks into ZoException so that an exception carries the stack of the place where it was
 * created, and turns exceptions into ZoError objects. The init hook stores an empty mutable string
 * in the user info and then fills it with the current thread's symbols; the reason and raise hooks
 * read it back from there. The hooks are switched as one set, and a process-wide flag records
 * whether they are in place. The error conversions work with or without them.
 */
#include "base/ZoException_QLO.hpp"

#include <atomic>

#include "base/QLOLog.hpp"
#include "base/QLOSyncErrorFactory.hpp"
#include "base/ZoError_QLO.hpp"
#include "zo/ZoThread.hpp"

namespace base {

using namespace zo;

constinit const ZoConstantString QLOFriendlyExceptionStackTraceKey("QLOFriendlyException Stack Trace");
constinit const ZoConstantString QLOFriendlyExceptionGateKey("QLOFriendlyException gate");

namespace {

// The sync framework's name for a cancelled session.
constinit const ZoConstantString kHarloSessionCancelledException("HarloSessionCancelledException");
constinit const ZoConstantString kAccessibilityException("ZoAccessibilityException");

std::atomic<bool> gInstalled{false};

bool nameIs(const ZoException* e, const ZoString* name) { return e->name() && e->name()->isEqualToString(name); }

void friendlyInit(ZoException* self, const ZoString* name, const ZoString* reason, const ZoDictionary* userInfo) {
    Ref<ZoMutableDictionary> info =
        userInfo ? ZoMutableDictionary::dictionaryWithDictionary(userInfo) : ZoMutableDictionary::dictionary();
    // The empty string has to be in the info before baseInit, because the trace is later written
    // into that same entry.
    info->setObject(ZoMutableString::string(), QLOFriendlyExceptionStackTraceKey.get());
    self->baseInit(name, reason, info);
    if (!nameIs(self, kAccessibilityException)) _qloFriendlyGenerateStackTrace(self);
}

Ref<ZoString> friendlyReason(const ZoException* self) {
    ZoString* stack = _qloFriendlyStackTrace(self);
    // Asks for baseReason, since reason would lead back into this hook.
    if (!stack) return self->baseReason();
    return ZoString::stringWithFormat("%@\nWhere it all went wrong:\n%@", self->baseReason(), stack);
}

void friendlyRaise(ZoException* self) {
    if (nameIs(self, kAccessibilityException) || nameIs(self, ZoInvalidSendPortException)) return;
    Ref<ZoString> here = qloSymbolsForCurrentThreadStack();
    ZoString* made = _qloFriendlyStackTrace(self);
    const auto thread = reinterpret_cast<std::uintptr_t>(ZoThread::currentThread());
    // Equal texts mean the exception is raised where it was made, so one trace is enough.
    // Otherwise both are logged, the place of this raise first and the place of creation after it.
    if (made && here->isEqualToString(made)) {
        QLO_LOG("[%lx] ##### RAISE %@: %@\nWhere it all went wrong:\n%@", static_cast<unsigned long>(thread),
                self->name(), self->reason(), made);
    } else {
        QLO_LOG("[%lx] ##### RE-RAISE %@: %@\nWhere it all went wrong:\n%@This exception was created here:\n%@",
                static_cast<unsigned long>(thread), self->name(), self->baseReason(), here, made);
    }
}

}  // namespace

void useQLOFriendlyExceptions(bool wanted) {
    // While the hooks are off and a class named HarloManager exists, the call does nothing, not
    // even the log line. Once they are on the class no longer matters, so they can still be taken
    // out.
    if (!gInstalled.load() && ZoClass::classNamed("HarloManager")) return;
    if (gInstalled.load() != wanted) {
        gInstalled.store(wanted);
        ZoException::Hooks hooks;
        if (wanted) {
            hooks.init = &friendlyInit;
            hooks.reason = &friendlyReason;
            hooks.raise = &friendlyRaise;
        }
        ZoException::setHooks(hooks);
    }
    QLO_LOG("Using QLOFriendlyExceptions:%s", gInstalled.load() ? "YES" : "NO");
}

bool qloFriendlyExceptionsInstalled() { return gInstalled.load(); }

ZoString* _qloFriendlyStackTrace(const ZoException* exception) {
    if (!exception || !exception->userInfo()) return nullptr;
    return cast<ZoString>(exception->userInfo()->objectForKey(QLOFriendlyExceptionStackTraceKey.get()));
}

void _qloFriendlyGenerateStackTrace(ZoException* exception) {
    ZoMutableDictionary* threadInfo = ZoThread::currentThread()->threadDictionary();
    // The gate lives in the thread's own dictionary. If building the trace creates another
    // exception on this thread, its init hook comes back here and returns at once instead of
    // recursing; other threads are not held up.
    if (threadInfo->objectForKey(QLOFriendlyExceptionGateKey.get())) return;
    threadInfo->setObject(QLOFriendlyExceptionGateKey.get(), QLOFriendlyExceptionGateKey.get());
    auto* stack = cast<ZoMutableString>(_qloFriendlyStackTrace(exception));
    // Fills an empty string and nothing else, so a second call keeps the first trace.
    if (stack && stack->length() == 0) _qloAppendqloSymbolsForCurrentThreadStackToString(stack);
    threadInfo->removeObjectForKey(QLOFriendlyExceptionGateKey.get());
}

Ref<ZoError> qloErrorWithCode(const ZoException* exception, std::int32_t code, const ZoString* domain) {
    // Works on a copy, so the exception's own user info stays as it was while its entries, the
    // stack trace among them, travel with the error.
    Ref<ZoMutableDictionary> info = exception->userInfo()
                                        ? ZoMutableDictionary::dictionaryWithDictionary(exception->userInfo())
                                        : ZoMutableDictionary::dictionary();
    info->setValue(exception->reason(), ZoLocalizedDescriptionKey.get());
    return ZoError::errorWithDomain(domain, code, info);
}

Ref<ZoError> qlo_syncError(const ZoException* exception) {
    if (nameIs(exception, kHarloSessionCancelledException)) {
        return qloErrorWithDomain(QLOSyncErrorDomain, 1005, nullptr);
    }
    auto extra = ZoDictionary::dictionaryWithObjectForKey(const_cast<ZoException*>(exception), ZoStr("Exception"));
    return qloErrorWithDomain(QLOSyncErrorDomain, 1000, exception->description(), nullptr, extra);
}

}  // namespace base
