/*
 * Builds errors whose userInfo carries several texts, and reads those texts back along the chain
 * of original errors. A request goes to the factory registered for its domain, then to the generic
 * one, and finally to errorWithDomain, which fills gaps with localized stock texts. Flags stored
 * beside the texts record which of them were supplied, and the deep lookups use these to pass over
 * stock wording. The localization bundle and the factory table are shared, created on first use
 * under one recursive lock, and kept from then on.
 */
#include "base/ZoError_QLO.hpp"

#include <atomic>

#include "base/QLOAssert.hpp"
#include "base/QLOErrorFactory.hpp"
#include "base/QLOSyncErrorFactory.hpp"
#include "zo/ZoNumber.hpp"

namespace base {

using namespace zo;

// The three Has keys hold booleans that say whether the matching text was supplied by the caller
// or is a stock text.
constinit const ZoConstantString QLOHasHumanReadableErrorDescriptionKey("QLOHasHumanReadableErrorDescriptionKey");
constinit const ZoConstantString QLOShortFailureDescription("QLOShortFailureDescription");
constinit const ZoConstantString QLOHasHumanReadableShortFailureDescriptionKey(
    "QLOHasHumanReadableShortFailureDescriptionKey");
constinit const ZoConstantString QLOHasHumanReadableFailureDescriptionKey("QLOHasHumanReadableFailureDescriptionKey");
constinit const ZoConstantString QLOTechnicalErrorDescription("QLOTechnicalErrorDescription");
constinit const ZoConstantString QLOOriginalError("QLOOriginalError");
constinit const ZoConstantString QLOOriginalServiceName("QLOOriginalServiceName");
constinit const ZoConstantString AYErrorDomain("AYErrorDomain");

namespace {

// Both pointers are set once and keep a reference that is not given up, so readers may use them
// without holding the lock.
std::atomic<ZoBundle*> gBundle{nullptr};
std::atomic<ZoMutableDictionary*> gFactories{nullptr};

// The lock has to be recursive: registerErrorFactory holds it while calling factories(), which
// takes it again on first use.
std::recursive_mutex& classLock() { return ZoError::staticClass()->lock(); }

// An entry that is missing or of another type gives null, as does a null error.
ZoString* stringEntry(const ZoError* e, const ZoString* key) {
    return e ? cast<ZoString>(e->userInfo()->objectForKey(key)) : nullptr;
}
// A missing flag counts as false, so errors built elsewhere without these keys are not taken to
// have human readable texts.
bool flagEntry(const ZoError* e, const ZoString* key) {
    auto* n = e ? cast<ZoNumber>(e->userInfo()->objectForKey(key)) : nullptr;
    return n && n->boolValue();
}

}  // namespace

// Finds the bundle once. The first check avoids the lock after setup, and the second, made under
// the lock, catches a thread that finished the work while this one waited.
void _bootstrapQLOCannonicalBundle() {
    if (gBundle.load(std::memory_order_acquire)) return;
    std::lock_guard<std::recursive_mutex> g(classLock());
    if (gBundle.load(std::memory_order_relaxed)) return;
    // The library's own bundle, anchored to the sync-driving class by name,
    // so the class finds it wherever the engine defines it.
    ZoBundle* bundle = nullptr;
    if (ZoClass* anchor = ZoClass::classNamed("SyncConduitManager")) {
        ZoBundle* found = ZoBundle::bundleForClass(anchor);
        // The main bundle is not accepted as an answer; the lookup by name below is then tried
        // instead.
        if (found && found != ZoBundle::mainBundle()) bundle = found;
    }
    if (!bundle) {
        Ref<ZoBundle> named = ZoBundle::bundleNamed("HarloConduit");
        if (named) {
            // Ties the class to the bundle found by name, so that later lookups through the class
            // can reach it too.
            ZoBundle::registerBundleForClass("SyncConduitManager", named);
            bundle = named.leak();
        }
    } else {
        // The lookup through the class gives a pointer without ownership, so a reference is added
        // here. The other branch keeps its own through leak(), and either way gBundle holds one.
        bundle->retain();
    }
    if (!bundle) {
        Ref<ZoString> text = ZoStr("cannot find our own bundle");
        QLO_LOG("%@", text);
        _QLOCrash(text);
        // Should _QLOCrash return, gBundle stays null and the next call searches again.
        return;
    }
    // Pairs with the acquire loads, so a thread that sees the pointer also sees the bundle fully
    // set up.
    gBundle.store(bundle, std::memory_order_release);
}

ZoBundle* canonicalBundle() {
    _bootstrapQLOCannonicalBundle();
    return gBundle.load(std::memory_order_acquire);
}

// The English text serves as the lookup key and is itself returned when there is no bundle, so
// changing a text here means changing the key in the Errors table.
Ref<ZoString> qloLocalizedErrorText(const char* english) {
    Ref<ZoString> key = ZoStr(english);
    ZoBundle* bundle = canonicalBundle();
    if (!bundle) return key;
    return bundle->localizedStringForKey(key, ZoString::empty(), ZoStr("Errors"));
}

// Creates the table on first use with the same double check as the bundle.
ZoMutableDictionary* factories() {
    if (auto* f = gFactories.load(std::memory_order_acquire)) return f;
    std::lock_guard<std::recursive_mutex> g(classLock());
    if (auto* f = gFactories.load(std::memory_order_relaxed)) return f;
    // The table is published before the factories are set up, so that a registerErrorFactory call
    // made during the setup finds it instead of starting the setup again.
    gFactories.store(ZoMutableDictionary::dictionary().leak(), std::memory_order_release);
    initWellKnownErrorFactories();
    return gFactories.load(std::memory_order_acquire);
}

Ref<ZoArray> allFactories() { return factories()->allValues(); }

void registerErrorFactory(QLOErrorFactory* factory, const ZoString* domain) {
    if (!domain) return;
    // Taken before factories() so that lookup of the table and the change to it happen under one
    // hold of the lock. A null domain has been ignored by now.
    std::lock_guard<std::recursive_mutex> g(classLock());
    factories()->setValue(factory, const_cast<ZoString*>(domain));
}

QLOErrorFactory* factoryForDomain(const ZoString* domain) {
    if (!domain) return nullptr;
    ZoMutableDictionary* all = factories();
    // Another thread may get the table while it is still being filled. Setup runs under this lock,
    // so waiting for it here means that the lookup sees the finished table.
    std::lock_guard<std::recursive_mutex> g(classLock());
    return cast<QLOErrorFactory>(all->objectForKey(domain));
}

// The returned factories are dropped, as the calls are made only for their effect. Within this
// code factories() calls this, with the class lock held.
void initWellKnownErrorFactories() {
    QLOChannelErrorFactory::defaultFactory();
    QLOAgentErrorFactory::defaultFactory();
    QLOServiceErrorFactory::defaultFactory();
    QLOATErrorFactory::defaultFactory();
    QLOSyncErrorFactory::defaultFactory();
    QLOFileManagerErrorFactory::defaultFactory();
    QLOMiscErrorFactory::defaultFactory();
}

// Replaces the placeholder as plain text and never treats the text as a format, so other percent
// signs stay as they are. "Cannot open %@" with "a.txt" gives "Cannot open a.txt"; a null value
// just removes the placeholder.
Ref<ZoString> qloSubstituteObjectPlaceholder(const ZoString* text, const ZoString* value) {
    if (!text) return nullptr;
    Ref<ZoString> self(const_cast<ZoString*>(text));
    if (text->rangeOfString("%@", ZoLiteralSearch).location == ZoNotFound) return self;
    return text->stringByReplacingOccurrencesOfString(ZoStr("%@"), value ? value : ZoString::empty());
}

// Puts the description of additionalInfo into each text given, uses stock texts for the three main
// ones when they are null, and stores it all in userInfo.
Ref<ZoError> errorWithDomain(const ZoString* domain, ZoInteger code, const ZoDictionary* userInfo,
                             ZoObject* additionalInfo, const ZoString* errorDescription,
                             const ZoString* shortFailureDescription, const ZoString* failureDescription,
                             const ZoString* recoverySuggestion, const ZoString* technicalDescription,
                             ZoError* originalError) {
    Ref<ZoString> info = additionalInfo ? additionalInfo->description() : nullptr;
    auto fill = [&](const ZoString* t) { return qloSubstituteObjectPlaceholder(t, info); };

    // Recorded from the arguments, before stock texts fill the gaps; afterwards the two kinds
    // could not be told apart.
    const bool hasDescription = errorDescription != nullptr;
    const bool hasShort = shortFailureDescription != nullptr;
    const bool hasFailure = failureDescription != nullptr;
    Ref<ZoString> description = hasDescription ? fill(errorDescription) : qloLocalizedErrorText("Internal error.");
    Ref<ZoString> shortText;
    if (hasShort) {
        shortText = fill(shortFailureDescription);
    } else {
        // Only our own two placeholders are filled: a translation is never a format.
        Ref<ZoString> t = qloLocalizedErrorText("Internal error (%@:%d).");
        // The domain goes in first, then the code: domain D with code 5 gives "Internal error
        // (D:5)." in English.
        t = qloSubstituteObjectPlaceholder(t, domain);
        Ref<ZoString> codeText = ZoString::stringWithFormat("%lld", static_cast<long long>(code));
        ZoRange r = t->rangeOfString("%d", ZoLiteralSearch);
        // A translation without %d is left as it is, and the code is then simply not shown.
        if (r.location != ZoNotFound) t = t->stringByReplacingCharactersInRange(r, codeText);
        shortText = t;
    }
    Ref<ZoString> failure = hasFailure ? fill(failureDescription) : qloLocalizedErrorText("An unexpected error occurred.");

    // Works on a copy, so the caller's dictionary is not changed. The entries written below
    // replace any that the caller had under the same keys.
    Ref<ZoMutableDictionary> ui = userInfo ? ZoMutableDictionary::dictionaryWithDictionary(userInfo)
                                           : ZoMutableDictionary::dictionary();
    ui->setObject(description, ZoLocalizedDescriptionKey.get());
    ui->setObject(ZoNumber::numberWithBool(hasDescription), QLOHasHumanReadableErrorDescriptionKey.get());
    ui->setObject(shortText, QLOShortFailureDescription.get());
    ui->setObject(ZoNumber::numberWithBool(hasShort), QLOHasHumanReadableShortFailureDescriptionKey.get());
    ui->setObject(failure, ZoLocalizedFailureReasonErrorKey.get());
    ui->setObject(ZoNumber::numberWithBool(hasFailure), QLOHasHumanReadableFailureDescriptionKey.get());
    // Optional entries are written only when given, so a value that the caller's userInfo already
    // has under such a key survives.
    if (recoverySuggestion) ui->setObject(fill(recoverySuggestion), ZoLocalizedRecoverySuggestionErrorKey.get());
    if (technicalDescription) ui->setObject(fill(technicalDescription), QLOTechnicalErrorDescription.get());
    if (originalError) ui->setObject(originalError, QLOOriginalError.get());
    return ZoError::errorWithDomain(domain, code, ui);
}

// Chooses who builds the error. The generic factory still receives the domain that was asked for,
// so the error need not end up in the generic domain.
Ref<ZoError> qloErrorWithDomain(const ZoString* domain, ZoInteger code, ZoObject* additionalInfo,
                                ZoError* originalError, const ZoDictionary* extraUserInfo) {
    QLOErrorFactory* factory = factoryForDomain(domain);
    if (!factory) factory = factoryForDomain(QLOGenericErrorDomain);
    Ref<ZoError> error;
    if (factory) {
        error = factory->qloErrorWithDomain(domain, code, additionalInfo, originalError, extraUserInfo);
    } else {
        // Reached only when no generic factory is registered either. All texts are null here, so
        // the error gets the stock wording and its flags are false.
        error = errorWithDomain(domain, code, extraUserInfo, additionalInfo, nullptr, nullptr, nullptr, nullptr,
                                nullptr, originalError);
    }
    QLO_LOG("generating error %@", error ? error->userInfo() : nullptr);
    return error;
}

Ref<ZoError> abortErrorWithOriginalError(ZoError* original) {
    _bootstrapQLOCannonicalBundle();
    auto ui = ZoMutableDictionary::dictionary();
    ui->setObject(qloLocalizedErrorText("Operation canceled."), ZoLocalizedDescriptionKey.get());
    if (original) ui->setObject(original, QLOOriginalError.get());
    // This pair of AYErrorDomain and code 1 is what isAbortError looks for, so the two must change
    // together.
    return ZoError::errorWithDomain(AYErrorDomain, 1, ui);
}

ZoString* errorDescription(const ZoError* e) { return stringEntry(e, ZoLocalizedDescriptionKey); }
ZoString* shortFailureDescription(const ZoError* e) { return stringEntry(e, QLOShortFailureDescription); }
ZoString* failureDescription(const ZoError* e) { return stringEntry(e, ZoLocalizedFailureReasonErrorKey); }
ZoString* recoverySuggestion(const ZoError* e) { return stringEntry(e, ZoLocalizedRecoverySuggestionErrorKey); }
ZoString* technicalDescription(const ZoError* e) { return stringEntry(e, QLOTechnicalErrorDescription); }
// The next link of the chain that the deep lookups follow; null ends it. The pointer carries no
// reference of its own, so the outer error has to stay alive while it is used.
ZoError* originalError(const ZoError* e) { return e ? cast<ZoError>(e->userInfo()->objectForKey(QLOOriginalError)) : nullptr; }
ZoString* originalServiceName(const ZoError* e) { return stringEntry(e, QLOOriginalServiceName); }
bool hasHumanReadableErrorDescription(const ZoError* e) { return flagEntry(e, QLOHasHumanReadableErrorDescriptionKey); }
bool hasHumanReadableShortFailureDescription(const ZoError* e) {
    return flagEntry(e, QLOHasHumanReadableShortFailureDescriptionKey);
}
bool hasHumanReadableFailureDescription(const ZoError* e) { return flagEntry(e, QLOHasHumanReadableFailureDescriptionKey); }

// The chains are walked iteratively with a bound, so a long chain cannot
// exhaust the stack.
namespace {
// Also ends the walk if a chain leads back to itself. Errors beyond the first 4096 are not looked
// at.
constexpr int kChainLimit = 4096;
}

// The outermost error with a supplied description wins. If the outer error has only stock text and
// the one it wraps has a supplied text, the inner text is returned; if none has one, the answer is
// null.
ZoString* deepHumanUnderstandableErrorDescription(const ZoError* e) {
    for (int i = 0; e && i < kChainLimit; ++i, e = originalError(e)) {
        if (hasHumanReadableErrorDescription(e) && errorDescription(e)) return errorDescription(e);
    }
    return nullptr;
}

ZoString* deepHumanUnderstandableShortFailureDescription(const ZoError* e) {
    for (int i = 0; e && i < kChainLimit; ++i, e = originalError(e)) {
        if (hasHumanReadableShortFailureDescription(e) && shortFailureDescription(e)) return shortFailureDescription(e);
    }
    return nullptr;
}

Ref<ZoString> deepHumanUnderstandableFailureDescription(const ZoError* e) {
    for (int i = 0; e && i < kChainLimit; ++i, e = originalError(e)) {
        if (hasHumanReadableFailureDescription(e) && failureDescription(e)) {
            // The suggestion is taken from the same error as the failure text, so advice from
            // another link is not mixed in. A carriage return separates the two.
            ZoString* recovery = recoverySuggestion(e);
            if (!recovery) return failureDescription(e);
            return ZoString::stringWithFormat("%@\r%@", failureDescription(e), recovery);
        }
    }
    return nullptr;
}

// Leaves the given error alone and builds a new one with the same domain and code and a copied
// userInfo. Without a name the same error comes back.
Ref<ZoError> errorWithOriginalServiceName(ZoError* e, const ZoString* name) {
    if (!e || !name) return e;
    auto ui = ZoMutableDictionary::dictionaryWithDictionary(e->userInfo());
    ui->setObject(const_cast<ZoString*>(name), QLOOriginalServiceName.get());
    return ZoError::errorWithDomain(e->domain(), e->code(), ui);
}

// Searches the whole chain up to the limit, so a cancellation wrapped in other errors still counts
// as one.
bool isAbortError(const ZoError* e) {
    for (int i = 0; e && i < kChainLimit; ++i, e = originalError(e)) {
        if (e->code() == 1 && e->domain() && e->domain()->isEqualToString(AYErrorDomain.get())) return true;
    }
    return false;
}

}  // namespace base
