// The sync error domain against a table transcribed from its definition:
// every registered code in every kind, the code it is built with and its
// five texts; then the two questions the road asks of an error.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/ZoError_QLO.hpp"
#include "base/ZoException_QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine_support.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace engine;
using namespace engine_teste;

namespace {

// One fixture line, its fields in column order. Three spellings are special: kind "*" stands for
// whatever kind has no row of its own, description "{kind}" for the sentence of the kind under
// test, and "-" for a text the error does not have. The built code stays a string because it is
// compared with std::to_string of the error's code.
struct Row {
    int code = 0;
    std::string kind, built, description, shortFailure, failure, recovery, technical;
};

// A malformed line fails the test but is left out, so the remaining lines are still read. A file
// that cannot be opened gives an empty list, which the caller has to catch.
std::vector<Row> fixture() {
    std::ifstream in(std::string(ENGINE_FIXTURES) + "/sync_error_texts.tsv");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, '\t')) f.push_back(field);
        // A tab at the end of a line yields no eighth field, since getline finds nothing after it.
        // An empty last column therefore counts as seven fields, and an absent text has to be
        // written as "-".
        EXPECT_EQ(f.size(), 8u) << line;
        if (f.size() != 8) continue;
        rows.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return rows;
}

// A row of the exact kind wins over a "*" row wherever the two stand in the file, which is why the
// wildcard is only remembered until the loop ends. The result points into rows, so that vector
// must outlive it; null means neither was found.
const Row* rowFor(const std::vector<Row>& rows, int code, const std::string& kind) {
    const Row* any = nullptr;
    for (const auto& r : rows) {
        if (r.code != code) continue;
        if (r.kind == kind) return &r;
        if (r.kind == "*") any = &r;
    }
    return any;
}

std::string kindDescription(const std::string& kind) {
    if (kind == "contacts") return "Contact synchronization failed";
    if (kind == "calendars") return "Calendar synchronization failed";
    return "Contacts and calendars synchronization failed";
}

// Null for "both" is deliberate input: without a data class in its info the error has to describe
// contacts and calendars together.
Ref<ZoDictionary> extraFor(const std::string& kind) {
    if (kind == "contacts") return ZoDictionary::dictionaryWithPairs({{QLODataClassErrorInfoKey.get(), ZoStr("Contacts")}});
    if (kind == "calendars")
        return ZoDictionary::dictionaryWithPairs({{QLODataClassErrorInfoKey.get(), ZoStr("Calendars")}});
    return nullptr;
}

// Gives a missing text the fixture's own mark, so null and "-" compare equal.
std::string opt(const ZoString* s) { return s ? s->utf8() : "-"; }

// The shipped "Errors" table spells the six characters \U2019 of a key as
// the apostrophe itself.
std::string localised(std::string english) {
    // The loop ends because the three UTF-8 bytes put in contain no backslash. "can\U2019t" with
    // ten characters becomes seven bytes.
    for (size_t at; (at = english.find("\\U2019")) != std::string::npos;) english.replace(at, 6, "\xe2\x80\x99");
    return english;
}

class SyncErrorDomain : public ::testing::Test {
protected:
    // Runs before each test, so the texts are in place before a description is looked up.
    void SetUp() override { useSyncErrorTexts(); }
};

TEST_F(SyncErrorDomain, EveryRegisteredCodeInEveryKindAgainstTheTable) {
    auto rows = fixture();
    // Stops at once on a missing or truncated fixture instead of reporting it later as a code
    // without a row.
    ASSERT_GT(rows.size(), 40u);
    // Every registered code has a row, and the registered list is the domain's.
    std::vector<int> registered;
    auto* codes = cast<ZoArray>(base::QLOSyncErrorFactory::defaultFactory()->registeredDomainCodes()->objectForKey(
        QLOSyncErrorDomain.get()));
    ASSERT_TRUE(codes);
    for (const auto& c : *codes) registered.push_back(cast<ZoNumber>(c.get())->intValue());
    // Vectors compare by position, so the order counts too: 4019 stands after 4021. A newly
    // registered code needs its place here as well as a fixture row.
    const std::vector<int> expected = {4001, 4002, 4003, 4004, 4005, 4020, 4021, 4019, 4010, 4011, 3000,
                                       4242, 9000, 9001, 9002, 9003, 9500, 5000, 6000, 6001, 6002, 7000,
                                       1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1500};
    EXPECT_EQ(registered, expected);

    // With the 33 codes expected above and the two added below, the loops build 35 times 3, that
    // is 105 errors.
    std::vector<int> all = registered;
    all.push_back(9004);  // known by its texts, not registered
    all.push_back(1234);  // neither
    for (int code : all) {
        for (std::string kind : {"contacts", "calendars", "both"}) {
            SCOPED_TRACE(std::to_string(code) + " " + kind);
            const Row* row = rowFor(rows, code, kind);
            // Has to be an ASSERT, since row is dereferenced below; the first missing row
            // therefore ends the whole test.
            ASSERT_TRUE(row) << "no row";
            Ref<ZoError> e = base::qloErrorWithDomain(QLOSyncErrorDomain, code, ZoStr("INFO"), nullptr, extraFor(kind));
            EXPECT_EQ(text(e->domain()), "QLOSyncErrorDomain");
            // The code asked for and the code built can differ: 6001, for one, comes out as 5000.
            EXPECT_EQ(std::to_string(e->code()), row->built);
            std::string description = row->description == "{kind}" ? kindDescription(kind) : row->description;
            EXPECT_EQ(opt(base::errorDescription(e)), localised(description));
            EXPECT_TRUE(base::hasHumanReadableErrorDescription(e));
            // Where the table has "-", the predicate must deny the text; the text itself is then
            // not compared. Recovery and technical texts have no such predicate here, so for them
            // opt turns null into "-".
            if (row->shortFailure == "-") {
                EXPECT_FALSE(base::hasHumanReadableShortFailureDescription(e));
            } else {
                EXPECT_TRUE(base::hasHumanReadableShortFailureDescription(e));
                EXPECT_EQ(opt(base::shortFailureDescription(e)), localised(row->shortFailure));
            }
            if (row->failure == "-") {
                EXPECT_FALSE(base::hasHumanReadableFailureDescription(e));
            } else {
                EXPECT_TRUE(base::hasHumanReadableFailureDescription(e));
                EXPECT_EQ(opt(base::failureDescription(e)), localised(row->failure));
            }
            EXPECT_EQ(opt(base::recoverySuggestion(e)), localised(row->recovery));
            EXPECT_EQ(opt(base::technicalDescription(e)), localised(row->technical));
            // The extra info travels on.
            if (extraFor(kind)) {
                EXPECT_TRUE(e->userInfo()->objectForKey(QLODataClassErrorInfoKey.get()));
            }
        }
    }
}

TEST_F(SyncErrorDomain, TheRefusalTextsKeyIsSpeltWithSixCharacters) {
    // The key the 7000 text is looked up by is the table's own key.
    auto key = ZoStr("Change can\\U2019t be send to the phone");
    EXPECT_EQ(text(base::canonicalBundle()->localizedStringForKey(key, nullptr, ZoStr("Errors"))),
              "Change can\xe2\x80\x99t be send to the phone");
    // The same text reached through an error: only the code is given, and the lookup has to find
    // the key by itself.
    EXPECT_EQ(text(base::shortFailureDescription(base::qloErrorWithDomain(QLOSyncErrorDomain, 7000, nullptr))),
              "Change can\xe2\x80\x99t be send to the phone");
}

TEST_F(SyncErrorDomain, ConnectionErrorTakesTheOriginalErrorsOwnDescription) {
    auto original = ZoError::errorWithDomain(ZoStr("Transport"), 7,
                                             ZoDictionary::dictionaryWithPairs(
                                                 {{ZoLocalizedDescriptionKey.get(), ZoStr("Cable unplugged")}}));
    // The underlying error goes in as its own argument, apart from the info text, which is null
    // here so that it cannot supply the description.
    Ref<ZoError> e = base::qloErrorWithDomain(QLOSyncErrorDomain, 3000, nullptr, original);
    EXPECT_EQ(opt(base::technicalDescription(e)), "Cable unplugged");
    EXPECT_EQ(opt(base::shortFailureDescription(e)), "Cable unplugged");
    // Compares pointers: the very same error object must come back, not an equal one.
    EXPECT_EQ(base::originalError(e), original.get());
    // Without a description of its own the fixed text stands.
    Ref<ZoError> bare = base::qloErrorWithDomain(QLOSyncErrorDomain, 3000, nullptr,
                                                 ZoError::errorWithDomain(ZoStr("Transport"), 7, nullptr));
    EXPECT_EQ(opt(base::technicalDescription(bare)), "Could not connect to the phone");
}

TEST_F(SyncErrorDomain, ExceptionsBecomeTheirSyncErrorsWithTheEngineTexts) {
    Ref<ZoException> cancelled =
        ZoException::exceptionWithName(ZoStr("HarloSessionCancelledException"), ZoStr("gone"));
    EXPECT_EQ(base::qlo_syncError(cancelled)->code(), 1005);
    // An exception name without a sync error of its own falls back to 1000, and its reason "bad"
    // must not show up as the technical text.
    Ref<ZoError> other = base::qlo_syncError(ZoException::exceptionWithName(ZoInvalidArgumentException, ZoStr("bad")));
    EXPECT_EQ(other->code(), 1000);
    EXPECT_EQ(opt(base::technicalDescription(other)), "An exception occurred while synchronizing.");
}

Ref<ZoError> syncError(int code) { return base::qloErrorWithDomain(QLOSyncErrorDomain, code, nullptr); }

TEST_F(SyncErrorDomain, ReinterpretTable) {
    // Two ways an abort can arrive: as the error itself, wrapping a foreign error, and one level
    // down, as the original error inside a foreign one.
    Ref<ZoError> abortOfAnotherDomain =
        base::abortErrorWithOriginalError(ZoError::errorWithDomain(ZoStr("Other"), 3, nullptr));
    Ref<ZoError> wrapsAbort = ZoError::errorWithDomain(
        ZoStr("Other"), 9, ZoDictionary::dictionaryWithPairs({{base::QLOOriginalError.get(), abortOfAnotherDomain}}));
    // kept means the same object is handed back, so code 4242 and the extra text have no effect on
    // it.
    struct Case {
        const char* name;
        Ref<ZoError> error;
        bool kept;
    };
    const Case cases[] = {
        {"sync 4010 is replaced", syncError(4010), false},
        {"sync 1005 is kept", syncError(1005), true},
        {"sync 3000 is kept", syncError(3000), true},
        {"abort of another domain is kept", abortOfAnotherDomain, true},
        {"an error carrying an abort is kept", wrapsAbort, true},
        {"another domain's error is replaced", ZoError::errorWithDomain(ZoStr("Other"), 4021, nullptr), false},
        {"no error gives a new one", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ZoError> r = reinterpretOnSyncDomainWithCode(c.error, 4242, ZoStr("more"));
        if (c.kept) {
            EXPECT_EQ(r.get(), c.error.get());
            continue;
        }
        // The replacement starts afresh: it is a different object with the new code, and carries
        // neither the replaced error as its original nor a data class.
        ASSERT_TRUE(r);
        EXPECT_NE(r.get(), c.error.get());
        EXPECT_TRUE(isSyncErrorMatchingCode(r, 4242));
        EXPECT_EQ(base::originalError(r), nullptr);
        EXPECT_EQ(r->userInfo()->objectForKey(QLODataClassErrorInfoKey.get()), nullptr);
    }
}

// A match needs both the sync domain and the code the error was built with. The 6001 case matches
// 5000 because the change of code happens on building, and no error at all matches nothing.
TEST_F(SyncErrorDomain, MatchingCodeTable) {
    struct Case {
        Ref<ZoError> error;
        int code;
        bool matches;
    };
    const Case cases[] = {
        {syncError(5000), 5000, true},
        {syncError(6001), 5000, true},  // built as a refusal
        {syncError(5000), 9000, false},
        {ZoError::errorWithDomain(ZoStr("Other"), 5000, nullptr), 5000, false},
        {nullptr, 5000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSyncErrorMatchingCode(c.error, c.code), c.matches) << c.code;
}

}  // namespace
