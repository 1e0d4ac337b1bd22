/*
 * Builds the errors of the synchronization domain and registers their codes with the base class.
 * The texts come from a function installed with setTextsForCode or, without one, from a small
 * built-in set. A Contacts or Calendars entry in the extra info picks the general description,
 * which the texts may replace. The installed function is shared by all factories in the process
 * and guarded by a mutex.
 */
#include "base/QLOSyncErrorFactory.hpp"

#include <mutex>

namespace base {

using namespace zo;

constinit const ZoConstantString QLOSyncErrorDomain("QLOSyncErrorDomain");
constinit const ZoConstantString QLODataClassErrorInfoKey("QLODataClassErrorInfoKey");

namespace {

// The closing 0 ends the list for the registration in the constructor, so new codes must go before
// it.
const int kSyncCodes[] = {4001, 4002, 4003, 4004, 4005, 4020, 4021, 4019, 4010, 4011, 3000,
                          4242, 9000, 9001, 9002, 9003, 9500, 5000, 6000, 6001, 6002, 7000,
                          1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1500, 0};

std::mutex& textsLock() {
    static std::mutex m;
    return m;
}
QLOSyncErrorFactory::TextsForCode& textsSlot() {
    static auto* slot = new QLOSyncErrorFactory::TextsForCode;
    return *slot;
}

// The codes that the base layer itself makes (exceptions become 1000, a
// cancelled session 1005).
QLOSyncErrorTexts baseTexts(ZoInteger code) {
    // Codes not listed below return with no text set, and the error then keeps the description
    // chosen by kind.
    QLOSyncErrorTexts t;
    switch (code) {
        case 1000:
            t.technical = qloLocalizedErrorText("An exception occurred while synchronizing.");
            t.shortFailure = qloLocalizedErrorText("Internal error");
            break;
        case 1005:
            t.technical = qloLocalizedErrorText("Synchronization canceled");
            t.shortFailure = t.technical;
            t.failure = qloLocalizedErrorText("Synchronization has been canceled.");
            break;
        default:
            break;
    }
    return t;
}

}  // namespace

ZO_DEFINE_CLASS(QLOSyncErrorFactory, QLOErrorFactory)

QLOSyncErrorFactory::QLOSyncErrorFactory() {
    registerErrorCodesAsNullTerminatedIntArray(kSyncCodes, QLOSyncErrorDomain);
}

QLOSyncErrorFactory* QLOSyncErrorFactory::defaultFactory() {
    return sharedFactory<QLOSyncErrorFactory>({QLOSyncErrorDomain.get()});
}

// Replaces the previous function for later errors; an empty one brings the built-in texts back.
void QLOSyncErrorFactory::setTextsForCode(TextsForCode texts) {
    std::lock_guard<std::mutex> g(textsLock());
    textsSlot() = std::move(texts);
}

// Only the exact strings "Contacts" and "Calendars" narrow the kind. A null dictionary, a missing
// entry or any other value gives Both.
QLOSyncErrorFactory::Kind QLOSyncErrorFactory::kindOfExtraUserInfo(const ZoDictionary* extra) {
    auto* value = extra ? cast<ZoString>(extra->objectForKey(QLODataClassErrorInfoKey.get())) : nullptr;
    if (value && value->isEqualToString(std::string_view("Contacts"))) return Kind::Contacts;
    if (value && value->isEqualToString(std::string_view("Calendars"))) return Kind::Calendars;
    return Kind::Both;
}

Ref<ZoError> QLOSyncErrorFactory::qloErrorWithDomain(const ZoString* domain, ZoInteger code, ZoObject* info,
                                                     ZoError* original, const ZoDictionary* extra) {
    const Kind kind = kindOfExtraUserInfo(extra);
    Ref<ZoString> description;
    switch (kind) {
        case Kind::Contacts: description = qloLocalizedErrorText("Contact synchronization failed"); break;
        case Kind::Calendars: description = qloLocalizedErrorText("Calendar synchronization failed"); break;
        case Kind::Both: description = qloLocalizedErrorText("Contacts and calendars synchronization failed"); break;
    }
    // The function is copied under the lock and called after its release, so it may itself call
    // setTextsForCode without a deadlock.
    TextsForCode engineTexts;
    {
        std::lock_guard<std::mutex> g(textsLock());
        engineTexts = textsSlot();
    }
    // An installed function takes over completely: the built-in texts for 1000 and 1005 are then
    // not consulted.
    QLOSyncErrorTexts t = engineTexts ? engineTexts(code, kind, original) : baseTexts(code);
    if (t.description) description = t.description;
    // A code of 0 in the texts keeps the caller's: 4001 stays 4001 unless the function sets, say,
    // 4002. With the built-in texts, 1005 for Contacts keeps "Contact synchronization failed" as
    // its description and adds "Synchronization canceled" as technical text.
    return errorWithDomain(domain, t.code != 0 ? t.code : code, extra, info, description, t.shortFailure, t.failure,
                           t.recovery, t.technical, original);
}

}  // namespace base
