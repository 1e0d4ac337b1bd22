// The error registry, the factories' texts, friendly exceptions and the
// conversion of exceptions into sync errors.
#include <gtest/gtest.h>

#include "morte.hpp"

#include <fstream>
#include <sstream>

#include "base/QLOErrorFactory.hpp"
#include "base/QLOLog.hpp"
#include "base/QLOSyncErrorFactory.hpp"
#include "base/ZoError_QLO.hpp"
#include "base/ZoException_QLO.hpp"
#include "base_support.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace base;

namespace {

// A null string reads as an empty one here, so a missing text and an empty text compare equal.
// Where a test must see a real null, it compares the pointer with nullptr instead of going through
// this helper.
std::string text(ZoString* s) { return s ? s->utf8() : std::string(); }

// A table key spells typographic characters as backslash-U and four hex
// digits; the shipped English table gives the characters themselves.
std::string shown(std::string key) {
    // Each pass turns six characters into three bytes, all of them 0x80 or above. The replacement
    // can't form a new escape, so searching from the start again still comes to an end.
    for (std::size_t at; (at = key.find("\\U")) != std::string::npos;) {
        const unsigned cp = std::stoul(key.substr(at + 2, 4), nullptr, 16);
        std::string utf8;
        // The three-byte UTF-8 form is right for values from 0x0800 to 0xFFFF. For 201C the high
        // four bits give 0xE2, the middle six 0x80 and the low six 0x9C, the left double quotation
        // mark.
        utf8.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        utf8.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        utf8.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        key.replace(at, 6, utf8);
    }
    return key;
}

struct Expected {
    std::string domain;
    int code;
    // These are compared in turn with the error, short failure, failure, recovery and technical
    // texts. An empty E, S or F means the error has no such text of its own, and the general one
    // is expected instead.
    std::string E, S, F, R, T;
};

// The file is read anew on each call. One that can't be opened gives an empty list and no failure
// here, so a caller that only loops over the rows has to check the size itself.
std::vector<Expected> fixture() {
    std::ifstream in(std::string(BASE_FIXTURES) + "/error_texts.tsv");
    std::vector<Expected> out;
    for (std::string line; std::getline(in, line);) {
        // Blank lines have to go before the split, since std::stoi throws on an empty code cell.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
        // getline gives no cell after a trailing tab, so a row whose last texts are empty comes
        // out short. A row of three cells gets four empty ones here, which keeps f[6] within
        // bounds.
        f.resize(7);
        out.push_back({f[0], std::stoi(f[1]), f[2], f[3], f[4], f[5], f[6]});
    }
    return out;
}

}  // namespace

TEST(ErrorRegistry, WellKnownFactoriesInOrder) {
    // Asking one factory first still makes the registry in its own order.
    QLOATErrorFactory::defaultFactory();
    std::vector<std::string> domains;
    // The array is held in a Ref for as long as the loop uses the bare pointers inside it. The
    // keys are compared unsorted, so the order of the domains is part of what is checked.
    Ref<ZoArray> keys = factories()->allKeys();
    for (ZoObject* k : keys->vector()) domains.push_back(static_cast<ZoString*>(k)->utf8());
    EXPECT_EQ(domains, (std::vector<std::string>{"QLOChannelErrorDomain", "QLOAgentErrorDomain", "QLOServiceErrorDomain",
                                                 "QLOATErrorDomain", "QLOSyncErrorDomain",
                                                 "QLOFileManagerServiceErrorDomain", "QLOKerrowErrorDomain",
                                                 "QLOTelephonyErrorDomain", "QLOGenericErrorDomain"}));
    EXPECT_EQ(factoryForDomain(ZoStr("QLOKerrowErrorDomain")), QLOMiscErrorFactory::defaultFactory());
    EXPECT_EQ(factoryForDomain(ZoStr("QLOSyncErrorDomain")), QLOSyncErrorFactory::defaultFactory());
    EXPECT_EQ(factoryForDomain(ZoStr("NoSuchDomain")), nullptr);
    // The count comes after the failed lookup above: had asking for an unknown domain stored an
    // entry, there would be ten.
    EXPECT_EQ(allFactories()->count(), 9u);

    // Registering none removes a domain; registering again replaces.
    registerErrorFactory(QLOAgentErrorFactory::defaultFactory(), ZoStr("Extra"));
    EXPECT_EQ(factoryForDomain(ZoStr("Extra")), QLOAgentErrorFactory::defaultFactory());
    // The registry is shared by the whole process, so taking the extra domain out again also
    // leaves the nine for the cases that follow.
    registerErrorFactory(nullptr, ZoStr("Extra"));
    EXPECT_EQ(factoryForDomain(ZoStr("Extra")), nullptr);
}

TEST(ErrorFactories, EveryDomainAndCodeAsTheTablesGiveThem) {
    const auto rows = fixture();
    // With a missing or cut-off table the loop would pass without checking much, so the number of
    // rows is asserted first.
    ASSERT_GT(rows.size(), 60u);
    for (const Expected& row : rows) {
        SCOPED_TRACE(row.domain + " " + std::to_string(row.code));
        Ref<ZoError> e = qloErrorWithDomain(ZoStr(row.domain), row.code, nullptr);
        ASSERT_TRUE(e);
        EXPECT_EQ(text(e->domain()), row.domain);
        EXPECT_EQ(e->code(), row.code);
        // With no additional info a placeholder receives nothing.
        auto filled = [](std::string s) {
            // The expected text loses its placeholders the same way: "name: %@" becomes "name: ",
            // with the blank before it kept.
            for (std::size_t at; (at = s.find("%@")) != std::string::npos;) s.erase(at, 2);
            return shown(s);
        };
        // Technical and recovery texts have no general fallback. An empty cell therefore expects
        // nothing, while the three kinds below fall back to a fixed sentence.
        EXPECT_EQ(text(technicalDescription(e)), filled(row.T));
        EXPECT_EQ(text(recoverySuggestion(e)), filled(row.R));
        if (row.E.empty()) {
            // The fallback and the "human readable" question go together: a caller gets a text in
            // either case, and only the question tells whether the error brought its own.
            EXPECT_EQ(text(errorDescription(e)), "Internal error.");
            EXPECT_FALSE(hasHumanReadableErrorDescription(e));
        } else {
            EXPECT_EQ(text(errorDescription(e)), filled(row.E));
            EXPECT_TRUE(hasHumanReadableErrorDescription(e));
        }
        if (row.S.empty()) {
            // Only the short fallback names the error. For domain "D" and code 7 it would read
            // "Internal error (D:7).".
            EXPECT_EQ(text(shortFailureDescription(e)), "Internal error (" + row.domain + ":" + std::to_string(row.code) + ").");
            EXPECT_FALSE(hasHumanReadableShortFailureDescription(e));
        } else {
            EXPECT_EQ(text(shortFailureDescription(e)), filled(row.S));
            EXPECT_TRUE(hasHumanReadableShortFailureDescription(e));
        }
        if (row.F.empty()) {
            EXPECT_EQ(text(failureDescription(e)), "An unexpected error occurred.");
            EXPECT_FALSE(hasHumanReadableFailureDescription(e));
        } else {
            EXPECT_EQ(text(failureDescription(e)), filled(row.F));
            EXPECT_TRUE(hasHumanReadableFailureDescription(e));
        }
    }
}

TEST(ErrorFactories, RegisteredCodesMatchTheTables) {
    // Every row is registered but AT 1002; listed once each, in the tables' order.
    std::vector<std::pair<std::string, int>> expected;
    for (const Expected& row : fixture())
        if (!(row.domain == "QLOATErrorDomain" && row.code == 1002)) expected.emplace_back(row.domain, row.code);
    std::vector<std::pair<std::string, int>> listed;
    // The casts give the list one element type, the common base class, which the braces could not
    // deduce from six different pointer types.
    for (auto* f : {static_cast<QLOErrorFactory*>(QLOAgentErrorFactory::defaultFactory()),
                    static_cast<QLOErrorFactory*>(QLOATErrorFactory::defaultFactory()),
                    static_cast<QLOErrorFactory*>(QLOChannelErrorFactory::defaultFactory()),
                    static_cast<QLOErrorFactory*>(QLOFileManagerErrorFactory::defaultFactory()),
                    static_cast<QLOErrorFactory*>(QLOServiceErrorFactory::defaultFactory()),
                    static_cast<QLOErrorFactory*>(QLOMiscErrorFactory::defaultFactory())}) {
        Ref<ZoArray> all = f->allErrorsDomainsAndCodesForTesting();
        for (ZoObject* o : all->vector()) {
            auto* row = static_cast<ZoDictionary*>(o);
            listed.emplace_back(text(cast<ZoString>(row->objectForKey("domain"))),
                                static_cast<ZoNumber*>(row->objectForKey("code"))->intValue());
            // "-" where the error has no such text.
            EXPECT_TRUE(row->objectForKey("recoverySuggestion"));
        }
    }
    // The vectors are taken by value and sorted as copies. The comparison therefore ignores order
    // but still counts repeats: a code listed twice, or one missing from either side, makes it
    // fail.
    auto sorted = [](auto v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(listed), sorted(expected));
    auto agent = QLOAgentErrorFactory::defaultFactory()->allErrorsDomainsAndCodesForTesting();
    auto* first = static_cast<ZoDictionary*>(agent->objectAtIndex(0));
    // In this listing a missing text is "-" and not null, unlike what recoverySuggestion gives for
    // an error without one.
    EXPECT_EQ(text(cast<ZoString>(first->objectForKey("recoverySuggestion"))), "-");
    EXPECT_EQ(text(cast<ZoString>(first->objectForKey("technicalDescription"))), "Agent on phone sent a malformed message.");
}

TEST(ErrorFactories, EdgeCases) {
    Ref<ZoError> at311 = qloErrorWithDomain(QLOATErrorDomain, 311, nullptr);
    EXPECT_EQ(text(shortFailureDescription(at311)), "Invalid PIN");
    Ref<ZoError> at2000 = qloErrorWithDomain(QLOATErrorDomain, 2000, nullptr);
    EXPECT_EQ(text(shortFailureDescription(at2000)), "No network");
    // The kinds of text are independent of each other: this code has a short failure text of its
    // own, yet its failure description is the general one.
    EXPECT_FALSE(hasHumanReadableFailureDescription(at2000));

    // Telephony texts belong to their own domain.
    Ref<ZoError> kerrow = qloErrorWithDomain(QLOKerrowErrorDomain, 11000, nullptr);
    // Compared with nullptr on purpose, since text() would also accept an empty string.
    EXPECT_EQ(technicalDescription(kerrow), nullptr);
    EXPECT_FALSE(hasHumanReadableShortFailureDescription(kerrow));

    Ref<ZoError> service3 = qloErrorWithDomain(QLOServiceErrorDomain, 3, ZoStr("Obex"));
    EXPECT_EQ(text(technicalDescription(service3)), "Service depends on other missing service with name: Obex");

    // The additional info lands between the quotation marks. They are written as UTF-8 bytes in
    // the expected text, so an escape left undecoded in the shipped table would show up here.
    Ref<ZoError> mounted = qloErrorWithDomain(QLOKerrowErrorDomain, 9000, ZoStr("PHONE"));
    EXPECT_EQ(text(failureDescription(mounted)),
              "Phone is currently mounted as the disk \xE2\x80\x9CPHONE\xE2\x80\x9D and could not be ejected.");
}

TEST(ErrorFactories, OutsideTextsAreNeverFormats) {
    // Additional info full of conversions is put in as it is.
    Ref<ZoError> e = qloErrorWithDomain(QLOServiceErrorDomain, 3, ZoStr("%s%n%d %@ %x"));
    EXPECT_EQ(text(technicalDescription(e)), "Service depends on other missing service with name: %s%n%d %@ %x");
    // A domain holding placeholders does not feed the default short text.
    Ref<ZoError> odd = qloErrorWithDomain(ZoStr("Odd%s%@Domain"), 7, nullptr);
    EXPECT_EQ(text(shortFailureDescription(odd)), "Internal error (Odd%s%@Domain:7).");
    // Given texts with conversions other than %@ stay as written.
    Ref<ZoError> given = errorWithDomain(ZoStr("D"), 1, nullptr, ZoStr("x"), ZoStr("%d %s %@"), nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    EXPECT_EQ(text(errorDescription(given)), "%d %s x");
}

TEST(ErrorObjects, DefaultsUserInfoAndChains) {
    // No factory is registered for this domain. Three texts fall back to general ones, while the
    // recovery and technical texts are null.
    Ref<ZoError> none = qloErrorWithDomain(ZoStr("SomeDomain"), 42, nullptr);
    EXPECT_EQ(text(errorDescription(none)), "Internal error.");
    EXPECT_EQ(text(shortFailureDescription(none)), "Internal error (SomeDomain:42).");
    EXPECT_EQ(text(failureDescription(none)), "An unexpected error occurred.");
    EXPECT_EQ(recoverySuggestion(none), nullptr);
    EXPECT_EQ(technicalDescription(none), nullptr);
    // The deep lookups don't use the general texts: with no text of its own and no original error
    // to ask, the answer is null.
    EXPECT_EQ(deepHumanUnderstandableErrorDescription(none), nullptr);

    auto extra = ZoDictionary::dictionaryWithPairs({{ZoStr("k"), ZoStr("v")}});
    Ref<ZoError> inner = qloErrorWithDomain(QLOChannelErrorDomain, 12, nullptr);
    // The outer error has no texts, so the deep lookups below must go on to the channel error
    // inside it. The extra pairs go into the user info beside that original.
    Ref<ZoError> outer = qloErrorWithDomain(ZoStr("Outer"), 1, nullptr, inner, extra);
    EXPECT_EQ(originalError(outer), inner.get());
    EXPECT_EQ(text(cast<ZoString>(outer->userInfo()->objectForKey("k"))), "v");
    EXPECT_EQ(text(deepHumanUnderstandableShortFailureDescription(outer)), "Connection busy");
    // The two sentences are parted by a carriage return, not a line feed. The error further down
    // that has a single part must end without a separator.
    EXPECT_EQ(deepHumanUnderstandableFailureDescription(outer)->utf8(),
              "Could not connect to the phone. Another application is already connected to the phone.\r"
              "Try quitting other applications and try again.");
    Ref<ZoError> noRecovery = qloErrorWithDomain(QLOChannelErrorDomain, 11, nullptr);
    EXPECT_EQ(deepHumanUnderstandableFailureDescription(noRecovery)->utf8(),
              "Could not connect to the phone. Connection was denied.");

    // Abort errors, also two originals deep.
    Ref<ZoError> abort = abortErrorWithOriginalError(nullptr);
    EXPECT_EQ(text(abort->domain()), "AYErrorDomain");
    EXPECT_EQ(abort->code(), 1);
    EXPECT_EQ(text(errorDescription(abort)), "Operation canceled.");
    EXPECT_TRUE(isAbortError(abort));
    // The chain is A:2, then B:3, then the abort error, so looking only at the direct original
    // would miss it.
    Ref<ZoError> wrapped = qloErrorWithDomain(ZoStr("A"), 2, nullptr, qloErrorWithDomain(ZoStr("B"), 3, nullptr, abort));
    EXPECT_TRUE(isAbortError(wrapped));
    EXPECT_FALSE(isAbortError(inner));
    // Here the abort error is the outermost one. Its own domain and code decide, whatever kind of
    // error it wraps.
    EXPECT_TRUE(isAbortError(abortErrorWithOriginalError(inner)));

    // Without a name there is nothing to add and the same object comes back. With one a new error
    // is made, and the last check shows that the first is left unnamed.
    EXPECT_EQ(errorWithOriginalServiceName(inner, nullptr), inner.get());
    Ref<ZoError> named = errorWithOriginalServiceName(inner, ZoStr("Obex"));
    EXPECT_NE(named.get(), inner.get());
    EXPECT_EQ(text(originalServiceName(named)), "Obex");
    EXPECT_EQ(named->code(), 12);
    EXPECT_EQ(originalServiceName(inner), nullptr);
}

TEST(ErrorObjects, GeneratingIsLoggedWhenTheGateIsOpen) {
    ZVL_SetLogLevel(3);
    base_teste::CapturedLog log;
    // The result is dropped because only the log line matters. The level is set before this call
    // and put back to 0 afterwards, since it holds for the whole process.
    qloErrorWithDomain(QLOChannelErrorDomain, 9, nullptr);
    EXPECT_TRUE(log.contains("generating error {"));
    ZVL_SetLogLevel(0);
}

TEST(ErrorObjectsDeathTest, AbstractFactoryCrashes) {
    EXPECT_EXIT(
        {
            ZVL_SetLogLevel(0);
            QLOErrorFactory::defaultFactory();
        },
        teste::terminouNumTrap(), "we are going to crash now");
}

// Sync errors --------------------------------------------------------------------

TEST(SyncErrors, FromExceptions) {
    // The exception's name alone selects code 1005; the reason "stop" appears in none of the texts
    // checked below. Any other name, as in the second half, is tested to give 1000.
    Ref<ZoException> cancelled = ZoException::exceptionWithName(ZoStr("HarloSessionCancelledException"), ZoStr("stop"));
    Ref<ZoError> e1005 = qlo_syncError(cancelled);
    EXPECT_EQ(text(e1005->domain()), "QLOSyncErrorDomain");
    EXPECT_EQ(e1005->code(), 1005);
    EXPECT_EQ(text(technicalDescription(e1005)), "Synchronization canceled");
    EXPECT_EQ(text(failureDescription(e1005)), "Synchronization has been canceled.");
    EXPECT_EQ(text(errorDescription(e1005)), "Contacts and calendars synchronization failed");
    // A cancellation does not carry its exception along, whereas the general error below keeps the
    // very same object under this key.
    EXPECT_EQ(e1005->userInfo()->objectForKey("Exception"), nullptr);

    Ref<ZoException> other = ZoException::exceptionWithName(ZoInvalidArgumentException, ZoStr("bad %d thing"));
    Ref<ZoError> e1000 = qlo_syncError(other);
    EXPECT_EQ(e1000->code(), 1000);
    EXPECT_EQ(e1000->userInfo()->objectForKey("Exception"), other.get());
    EXPECT_EQ(text(technicalDescription(e1000)), "An exception occurred while synchronizing.");
    EXPECT_EQ(text(shortFailureDescription(e1000)), "Internal error");

    // The plain conversion keeps the user info and puts the reason first.
    auto info = ZoDictionary::dictionaryWithPairs({{ZoStr("a"), ZoStr("b")}});
    Ref<ZoError> plain = qloErrorWithCode(ZoException::exceptionWithName(ZoStr("N"), ZoStr("why"), info), 7, ZoStr("D"));
    EXPECT_EQ(plain->code(), 7);
    EXPECT_EQ(text(cast<ZoString>(plain->userInfo()->objectForKey(ZoLocalizedDescriptionKey.get()))), "why");
    EXPECT_EQ(text(cast<ZoString>(plain->userInfo()->objectForKey("a"))), "b");
}

TEST(SyncErrors, KindAndEngineTexts) {
    // The data class in the user info picks the wording. Without it the text speaks of contacts
    // and calendars together, as the test before this one shows.
    auto contacts = ZoDictionary::dictionaryWithPairs({{QLODataClassErrorInfoKey.get(), ZoStr("Contacts")}});
    auto calendars = ZoDictionary::dictionaryWithPairs({{QLODataClassErrorInfoKey.get(), ZoStr("Calendars")}});
    EXPECT_EQ(text(errorDescription(qloErrorWithDomain(QLOSyncErrorDomain, 1000, nullptr, nullptr, contacts))),
              "Contact synchronization failed");
    EXPECT_EQ(text(errorDescription(qloErrorWithDomain(QLOSyncErrorDomain, 1000, nullptr, nullptr, calendars))),
              "Calendar synchronization failed");

    // The callback is kept for the whole process. A field it leaves unset changes nothing, so code
    // 9000 only gains a technical text.
    QLOSyncErrorFactory::setTextsForCode([](ZoInteger code, QLOSyncErrorFactory::Kind, ZoError*) {
        QLOSyncErrorTexts t;
        if (code == 9000) t.technical = ZoStr("Phone Memory full");
        if (code == 6001) {
            t.code = 5000;
            // The description is still a template: its "%@" receives the additional info "x",
            // which gives "Refused: x".
            t.description = ZoStr("Refused: %@");
        }
        return t;
    });
    EXPECT_EQ(text(technicalDescription(qloErrorWithDomain(QLOSyncErrorDomain, 9000, nullptr))), "Phone Memory full");
    // The engine may build a code as another and give the description.
    Ref<ZoError> built = qloErrorWithDomain(QLOSyncErrorDomain, 6001, ZoStr("x"));
    EXPECT_EQ(built->code(), 5000);
    EXPECT_EQ(text(errorDescription(built)), "Refused: x");
    EXPECT_TRUE(hasHumanReadableErrorDescription(built));
    // The callback is taken out before the last check, which shows that its text is gone, and so
    // that later cases do not get it.
    QLOSyncErrorFactory::setTextsForCode(nullptr);
    EXPECT_EQ(technicalDescription(qloErrorWithDomain(QLOSyncErrorDomain, 9000, nullptr)), nullptr);
}

