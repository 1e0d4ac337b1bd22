/*
 * Converts mail account records between the device's keys and the framework's, and decides which
 * framework accounts the device gets. One pair table yields two lookup maps, and a shared copy
 * step renames keys, converts values by kind and drops whatever the map lacks. On the way to the
 * device, accounts that can't be used there are rejected, and those on Yahoo or Gmail hosts are
 * rewritten into their own account types. Filtering compares identity strings built from type,
 * user and host with the set given by setFilteringCriteria; until that set exists,
 * shouldApplyRecord lets everything pass.
 */
#include "synctool/MailAccountsDataClassHandler.hpp"

#include <map>
#include <string>

#include "synctool/CleanUuid.hpp"
#include "synctool/MailAccountState.hpp"
#include "synctool/SyncLog.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoProcessInfo.hpp"

namespace synctool {

using zo::cast;
using zo::ZoConstantString;
using zo::ZoMutableDictionary;
using zo::ZoStr;

const ZoConstantString MailAccountEntityName{"com.ostrel.mail.Account"};

ZO_DEFINE_CLASS(MailAccountsDataClassHandler, ConcreteDataClassHandler)

namespace {

// How a value changes while its key is renamed. The pair table uses only the first three; BoolText
// and Text are the inverses that frameworkToDevice derives from BoolFromText and Numeric.
enum class Kind { None, BoolFromText, Numeric, BoolText, Text };

struct Pair {
    const char* device;
    const char* framework;
    Kind toFramework;  // the kind in the device-to-framework direction
    // When false, the pair is used from device to framework only, and the framework's value is
    // left out of records for the device.
    bool bothWays;
};

// Device key, framework key, the kind device to framework.
const Pair kPairs[] = {
    {"AccountName", "accountName", Kind::None, true},
    {"AccountType", "accountType", Kind::None, true},
    {"EmailAddresses", "addresses", Kind::None, true},
    {"AuthenticationScheme", "authenticationScheme", Kind::None, true},
    {"BigMessageWarningSize", "bigMessageWarningSize", Kind::Numeric, true},
    {"CachePolicy", "cachePolicy", Kind::None, true},
    {"Domain", "domain", Kind::None, true},
    {"DraftsMailboxName", "draftsMailboxName", Kind::None, true},
    {"FullUserName", "fullUserName", Kind::None, true},
    {"Hostname", "hostname", Kind::None, true},
    {"SSLEnabled", "isSSLEnabled", Kind::BoolFromText, true},
    {"JunkMailboxName", "junkMailboxName", Kind::None, true},
    {"MaxMessageBytes", "maximumMessageBytes", Kind::None, true},
    {"NumberOfDaysToKeepJunk", "numberOfDaysToKeepJunk", Kind::Numeric, true},
    {"NumberOfDaysToKeepTrash", "numberOfDaysToKeepTrash", Kind::Numeric, true},
    {"NumberOfDaysToKeepSentMessages", "numberOfDaysToKeepSentMessages", Kind::Numeric, true},
    {"PortNumber", "portNumber", Kind::None, true},
    {"SentMessagesMailboxName", "sentMessagesMailboxName", Kind::None, true},
    {"ServerPathPrefix", "serverPathPrefix", Kind::None, true},
    {"StoreSentMessagesOnServer", "shouldStoreSentMessagesOnServer", Kind::BoolFromText, true},
    {"StoreTrashOnServer", "shouldStoreTrashOnServer", Kind::BoolFromText, true},
    {"CacheOveraggressively", "shouldCacheOveraggressively", Kind::BoolFromText, true},
    {"CompactWhenClosingMailboxes", "shouldCompactWhenClosingMailboxes", Kind::BoolFromText, true},
    {"MoveDeletedMessagesToTrash", "shouldMoveDeletedMessagesToTrash", Kind::BoolFromText, true},
    {"Autofetch", "shouldAutofetch", Kind::BoolFromText, true},
    {"StoreDraftsOnServer", "shouldStoreDraftsOnServer", Kind::BoolFromText, true},
    {"StoreJunkOnServer", "shouldStoreJunkOnServer", Kind::BoolFromText, true},
    {"PreventDismemberment", "shouldPreventPartialDownloads", Kind::None, false},
    {"ShouldUseAuthentication", "shouldUseAuthentication", Kind::BoolFromText, true},
    {"SMTPIdentifier", "smtpIdentifier", Kind::None, true},
    {"TrashMailboxName", "trashMailboxName", Kind::None, true},
    {"Username", "username", Kind::None, true},
};

struct Table {
    std::map<std::string, std::pair<std::string, Kind>> keys;  // old key -> new key, kind
};

// Both tables and their conversions, made once.
const Table& deviceToFramework() {
    // Built on the first call and only read afterwards, so the returned reference stays valid
    // while the program runs.
    static const Table t = [] {
        Table out;
        for (const auto& p : kPairs) out.keys[p.device] = {p.framework, p.toFramework};
        return out;
    }();
    return t;
}
const Table& frameworkToDevice() {
    static const Table t = [] {
        Table out;
        for (const auto& p : kPairs) {
            if (!p.bothWays) continue;
            // The way back needs the opposite conversion. SSLEnabled arrives as the text YES and
            // becomes a boolean number, so isSSLEnabled must go out as text again. Kinds without
            // an inverse here, such as that of PortNumber, pass unchanged both ways.
            Kind back = p.toFramework == Kind::BoolFromText ? Kind::BoolText
                        : p.toFramework == Kind::Numeric    ? Kind::Text
                                                            : Kind::None;
            out.keys[p.framework] = {p.device, back};
        }
        return out;
    }();
    return t;
}

// Serves the log line in convert only; no conversion depends on these names.
const char* kindName(Kind k) {
    switch (k) {
        case Kind::None: return "none";
        case Kind::BoolFromText: return "boolean";
        case Kind::Numeric: return "numeric";
        case Kind::BoolText: return "booleanString";
        case Kind::Text: return "string";
    }
    return "?";
}

// A whole decimal integer, sign allowed, nothing around it.
bool wholeInteger(const ZoString* s, long long* out) {
    std::string t = s->utf8();
    if (t.empty() || t.size() > 19) return false;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // A sign alone has no digits, and std::stoll would throw on it.
    if (i == t.size()) return false;
    // Every remaining character must be a digit, because std::stoll alone would skip leading
    // blanks and read "12abc" as 12.
    for (size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return false;
    *out = std::stoll(t);
    return true;
}

// Returns either the value itself or a new object of the target kind. A value that doesn't have
// the expected form is passed through by the kinds that read device text, while BoolText logs it
// and falls back to NO.
Ref<ZoObject> convert(ZoObject* value, Kind kind, const std::string& key) {
    switch (kind) {
        case Kind::None: return Ref<ZoObject>(value);
        case Kind::BoolFromText: {
            auto* s = cast<ZoString>(value);
            if (!s) return Ref<ZoObject>(value);
            // Only the exact text YES counts as true; "yes" and "1" both become false.
            return ZoNumber::numberWithBool(s->isEqualToString(std::string_view("YES")));
        }
        case Kind::Numeric: {
            // The device's numbers come as text; anything else passes as it is.
            long long n = 0;
            // The text "30" becomes the number 30, while "30 days" fails wholeInteger and stays
            // text.
            if (auto* s = cast<ZoString>(value); s && wholeInteger(s, &n)) return ZoNumber::numberWithLongLong(n);
            return Ref<ZoObject>(value);
        }
        case Kind::BoolText: {
            long long n = 0;
            // Any whole number other than zero is YES, so 2 gives YES as 1 does.
            if (auto* num = cast<ZoNumber>(value)) return ZoStr(num->longLongValue() != 0 ? "YES" : "NO");
            if (auto* s = cast<ZoString>(value); s && wholeInteger(s, &n)) return ZoStr(n != 0 ? "YES" : "NO");
            SYNC_LOG(3, "Value to be translated to BoolString doesn't respond to intValue message: %s = %@",
                     key.c_str(), value);
            return ZoStr("NO");
        }
        case Kind::Text: return value->description();
    }
    SYNC_LOG(3, "Unknown translation type %s in table for key %s", kindName(kind), key.c_str());
    return Ref<ZoObject>(value);
}

// Builds a new dictionary and leaves the source record as it was. Keys that are not text or not in
// the table are dropped, so callers must add fields such as uniqueId or the entity name
// afterwards. The record must not be null; both callers check that first.
Ref<ZoMutableDictionary> _copyRecordWithNewKeys(const ZoDictionary* record, const Table& table) {
    auto out = ZoMutableDictionary::dictionary();
    record->forEach([&](ZoObject* key, ZoObject* value) {
        auto* k = cast<ZoString>(key);
        if (!k) return;
        auto it = table.keys.find(k->utf8());
        if (it == table.keys.end()) return;
        if (auto v = convert(value, it->second.second, it->first)) out->setObject(v, ZoStr(it->second.first));
    });
    return out;
}

// Gives null both for a missing key and for a value that is not text, so callers need a single
// test. The result is a plain pointer into the record and does not keep the text alive by itself.
ZoString* textOf(const ZoDictionary* r, const char* key) { return cast<ZoString>(r->objectForKey(key)); }
bool is(const ZoString* s, const char* text) { return s && s->isEqualToString(std::string_view(text)); }

Ref<ZoString> cleanId(const ZoString* recordIdentifier) {
    auto id = CreateCleanUuid(recordIdentifier);
    SYNC_LOG(7, "Transformed (or not) uuid is %@", id.get());
    return id;
}

// The first occurrence of a Yahoo suffix ends the host name.
bool isYahooHost(const ZoString* host) {
    for (int i = 0; i < 2; ++i) {
        const ZoString* suffix = MailAccountState::yahooMailDomainSuffix(i).get();
        auto r = host->rangeOfString(suffix);
        // The match has to reach the end of the host: a suffix of ten characters found at 4 fits a
        // host of 14, but not one of 18.
        if (r.location != zo::ZoNotFound && r.location + r.length == host->length()) return true;
    }
    return false;
}

}  // namespace

Ref<ZoArray> MailAccountsDataClassHandler::entityNamesToSync() {
    return ZoArray::arrayWithObject(MailAccountEntityName.get());
}
Ref<ZoArray> MailAccountsDataClassHandler::entityNamesInOrderToPull() {
    // The pull order is a list of groups, each an array of entity names; here there is one group
    // holding the one entity.
    return ZoArray::arrayWithObject(entityNamesToSync());
}
Ref<ZoSet> MailAccountsDataClassHandler::entityNamesOfRecordsToMutate() {
    return ZoSet::setWithObjects({MailAccountEntityName.get()});
}

bool MailAccountsDataClassHandler::noteTargetDeletedRecordWithIdentifier(const ZoString*) { return false; }

Ref<ZoString> MailAccountsDataClassHandler::noteDeletedRecordFromTressel(const ZoString* recordIdentifier) {
    // The identifier is made anew on each call, so noting the same record twice gives two
    // different results.
    auto fresh = zo::ZoUUID::UUID()->UUIDString();
    SYNC_LOG(7, "Pulled a delete for record %@. Remapping it to %@", recordIdentifier, fresh.get());
    return fresh;
}

// Criteria of the wrong kind are logged and ignored, which leaves an earlier set in force, or no
// filter if there was none.
void MailAccountsDataClassHandler::setFilteringCriteria(ZoObject* criteria) {
    auto* list = cast<ZoArray>(criteria);
    if (!list) {
        SYNC_LOG(3, "Mail Accounts filtering criteria is not an array: %@", criteria);
        return;
    }
    mailAccountIdentityStrings_ = ZoSet::setWithArray(list);
    SYNC_LOG(6, "Set Mail filtering criteria to %@", list);
}

// Expects a record with the framework's keys. Delivery accounts pass without further checks, and
// the others must have an identity string that is in the configured set.
bool MailAccountsDataClassHandler::shouldApplyRecord(ZoDictionary* record, const ZoString*) {
    if (!mailAccountIdentityStrings_) {
        SYNC_LOG(4, "Odd - no filtering configured, just returning a rousing YES");
        return true;
    }
    if (!record) return false;
    // Type and host are held by reference because the code below may replace them with other
    // objects; the user name is only read.
    Ref<ZoString> type = textOf(record, "accountType");
    Ref<ZoString> host = textOf(record, "hostname");
    ZoString* user = textOf(record, "username");
    // This comes before the check for missing fields, so a delivery account without host or user
    // still passes.
    if (is(type, "SMTPAccount")) {
        SYNC_LOG(7, "Letting smtp account through filtering");
        return true;
    }
    if (is(type, "TobriskAccount")) {
        // The device helper names such an account's collection alike.
        host = MailAccountState::olderMailDomain().get();
        type = ZoStr("Purvel");
    }
    if (!type || !host || !user) {
        SYNC_LOG(6, "Account is not delivery account and has no type, hostname, or username, filtering it out: %@",
                 record);
        return false;
    }
    // The identity uses the bare type, so the seven letters of "Account" are cut: "EWSAccount" has
    // ten characters and leaves "EWS". A type without that ending is used whole.
    if (type->hasSuffix(std::string_view("Account"))) type = type->substringToIndex(type->length() - 7);
    auto identity = MailAccountState::identityStringForType(type, user, host);
    if (mailAccountIdentityStrings_->containsObject(identity)) {
        SYNC_LOG(6, "Passing record with identity through filter: %@", identity.get());
        return true;
    }
    SYNC_LOG(6, "Filtering out record because there is no good reason to let it through: %@", identity.get());
    return false;
}

Ref<ZoDictionary> MailAccountsDataClassHandler::mutateRecordFromTargetForTressel(ZoDictionary* record,
                                                                                 const ZoString*) {
    if (!record) return nullptr;
    auto out = _copyRecordWithNewKeys(record, deviceToFramework());
    // The entity name has to be set after the copy, which holds only keys from the table.
    out->setObject(MailAccountEntityName.get(), tressel::HarloRecordEntityNameKey.get());
    return out;
}

// A null result means that the account is not sent. Otherwise the record is either a small Yahoo
// account made from scratch or a renamed copy, which is adjusted further for Gmail.
Ref<ZoDictionary> MailAccountsDataClassHandler::mutateRecordFromTresselForTarget(ZoDictionary* record,
                                                                                 tressel::HarloChange*,
                                                                                 const ZoString* recordIdentifier,
                                                                                 bool*) {
    if (!record) return nullptr;
    ZoString* type = textOf(record, "accountType");
    Ref<ZoString> host = textOf(record, "hostname");
    ZoString* user = textOf(record, "username");
    bool gmail = false;
    // Delivery accounts skip this whole block, so host and user may still be null after it. The
    // code below uses the user name only when gmail is set, which happens only after the null
    // check in here.
    if (!is(type, "SMTPAccount")) {
        // The default host must be filled in before the next check, or an account of this type
        // without a hostname would be rejected. A host already in the record is kept here, unlike
        // in shouldApplyRecord.
        if (is(type, "TobriskAccount") && !host) host = MailAccountState::olderMailDomain().get();
        if (!type || !host || !user) {
            SYNC_LOG(4, "Account is not delivery account and has no type, hostname, or username, rejecting: %@",
                     record);
            return nullptr;
        }
        if (is(type, "EWSAccount")) {
            SYNC_LOG(5, "Ignoring Exchange account %@", recordIdentifier);
            return nullptr;
        }
        if (is(type, "HTTPMailAccount")) {
            SYNC_LOG(5, "Ignoring HTTPMail account %@", recordIdentifier);
            return nullptr;
        }
        if (isYahooHost(host)) {
            SYNC_LOG(6, "Found a Yahoo Pop account, transmutating it to a Yahoo Quillo account: %@", recordIdentifier);
            ZoString* full = textOf(record, "fullUserName");
            ZoString* name = textOf(record, "accountName");
            // Starts empty instead of copying, so host, port and similar settings of the old
            // account do not reach the device.
            auto out = ZoMutableDictionary::dictionary();
            out->setObject(ZoStr("YahooAccount"), "AccountType");
            // The account's own name comes first, then the full user name, then the login. For
            // user "jo" with neither of the others the name is "Yahoo! jo".
            out->setObject(name ? Ref<ZoString>(name) : ZoString::stringWithFormat("Yahoo! %@", full ? full : user),
                           "AccountName");
            out->setObject(user, "Username");
            out->setObject(full ? full : user, "FullUserName");
            out->setObject(cleanId(recordIdentifier), "uniqueId");
            SYNC_LOG(7, "Created Quillo Yahoo account: %@", out.get());
            return out;
        }
        // Gmail hosts must match as a whole, unlike the Yahoo test, which looks at the end of the
        // name.
        if (host->isEqualToString(MailAccountState::gmailPOPHostName().get()) ||
            host->isEqualToString(MailAccountState::gmailIMAPHostName().get())) {
            SYNC_LOG(6, "Found a special gmail account, transmutating it to a Gmail Quillo account: %@",
                     recordIdentifier);
            gmail = true;
        }
    }
    auto out = _copyRecordWithNewKeys(record, frameworkToDevice());
    out->setObject(cleanId(recordIdentifier), "uniqueId");
    if (is(textOf(record, "authenticationScheme"), "PLAIN")) out->setObject(ZoStr(""), "AuthenticationScheme");
    if (gmail) {
        // A login without a domain gets one, so "jo" becomes "jo@" followed by the Gmail domain; a
        // login that already has an @ is kept.
        if (!user->containsString(ZoStr("@")))
            out->setObject(ZoString::stringWithFormat("%@@%@", user, MailAccountState::gmailMailDomain().get()),
                           "Username");
        // These steps must follow the copy: they overwrite the type and SSL setting it brought
        // along and remove connection fields it may have filled.
        out->setObject(ZoStr("GmailAccount"), "AccountType");
        out->setObject(ZoStr("YES"), "SSLEnabled");
        for (const char* k : {"Hostname", "EmailAddresses", "SMTPIdentifier", "AuthenticationScheme",
                              "BigMessageWarningSize", "PortNumber"})
            out->removeObjectForKey(ZoStr(k));
    }
    return out;
}

}  // namespace synctool
