// Tool codes and the error tests, as tables.
#include <gtest/gtest.h>

#include "DNError.hpp"

using namespace dunmarch;
using namespace zo;

TEST(ErrorCodes, DomainCodesToToolCodes) {
    struct Row { ZoInteger domain; std::int32_t tool; };
    // The pairs ending in -1 are codes without a tool code of their own, among them gaps such as
    // 206, a negative one and one far out of range. Only 0 maps to 0.
    const Row rows[] = {{0, 0},      {22, -39},   {25, -44},   {104, -41}, {105, -36}, {106, -40},
                        {200, -10},  {201, -2},   {202, -21},  {203, -43}, {204, -32}, {205, -42},
                        {207, -31},  {208, -35},  {211, -37},  {212, -38}, {206, -1},  {209, -1},
                        {210, -1},   {1, -1},     {-5, -1},    {213, -1},  {100000, -1}};
    for (const Row& r : rows) {
        EXPECT_EQ(sorrindelCodeForBackupCode(r.domain), r.tool) << r.domain;
        // The same row through an error object must agree with the plain number.
        EXPECT_EQ(sorrindelCodeForError(DNError::errorWithCode(r.domain, ZoStr("x").get()).get()), r.tool) << r.domain;
    }
    EXPECT_EQ(sorrindelCodeForError(nullptr), 0);
    // The domain counts as well as the number: 207 gives -31 in the backup domain but -1 in any
    // other.
    EXPECT_EQ(sorrindelCodeForError(ZoError::errorWithDomain(ZoStr("Other").get(), 207).get()), -1);
}

TEST(ErrorCodes, FailureAndUnexpected) {
    // These are tool codes, not domain codes. Besides 0, -31 is no failure; it is the tool code of
    // domain code 207, which the next checks also count as expected. A positive code is a failure.
    for (std::int32_t c : {0, -31}) EXPECT_FALSE(isFailureCode(c)) << c;
    for (std::int32_t c : {-1, -2, -10, -21, -32, 1}) EXPECT_TRUE(isFailureCode(c)) << c;
    EXPECT_FALSE(DNError::isUnexpectedErrorCode(0));
    EXPECT_FALSE(DNError::isUnexpectedErrorCode(207));
    EXPECT_TRUE(DNError::isUnexpectedErrorCode(1));
    EXPECT_TRUE(DNError::isUnexpectedErrorCode(208));
}

TEST(ErrorCodes, TransientAndCancelled) {
    const ZoInteger transient[] = {17, 19, 20, 105, 106, 202, 208, 217, 218, 219, 220, 247, 300, 302, 304, 305, 308, 310, 556, 557};
    // The sweep from -1 to 599 also covers the numbers between the listed ones, so a code wrongly
    // added to either group fails here.
    for (ZoInteger c = -1; c < 600; ++c) {
        bool t = std::find(std::begin(transient), std::end(transient), c) != std::end(transient);
        auto e = DNError::errorWithCode(c, ZoStr("x").get());
        EXPECT_EQ(DNError::isTransientError(e.get()), t) << c;
        // The two groups overlap but differ: 202 and 217 to 220 are both transient and cancelled,
        // while 221 to 224 are cancelled only.
        EXPECT_EQ(DNError::isCancelledError(e.get()), c == 202 || (c >= 217 && c <= 224)) << c;
    }
    EXPECT_FALSE(DNError::isCancelledError(nullptr));
    // 202 belongs to both groups in the backup domain, so a foreign error with that number shows
    // that the domain is checked.
    EXPECT_FALSE(DNError::isTransientError(ZoError::errorWithDomain(ZoStr("Other").get(), 202).get()));
    EXPECT_FALSE(DNError::isCancelledError(ZoError::errorWithDomain(ZoStr("Other").get(), 202).get()));
}

TEST(ErrorCodes, DeferredUnderACancel) {
    auto deferred = DNError::errorWithCode(223, ZoStr("d").get());
    EXPECT_TRUE(DNError::isCancelledQuorvatActivityDeferredError(deferred.get()));
    // The deferred error sits under a cancel as its underlying error and must still be found. A
    // cancel with nothing below it, as in the next check, does not count.
    EXPECT_TRUE(DNError::isCancelledQuorvatActivityDeferredError(
        DNError::errorWithCode(202, deferred.get(), ZoStr("c").get()).get()));
    EXPECT_FALSE(DNError::isCancelledQuorvatActivityDeferredError(DNError::errorWithCode(202, ZoStr("c").get()).get()));
    EXPECT_FALSE(DNError::isCancelledQuorvatActivityDeferredError(nullptr));
}

TEST(ErrorCodes, CodeListsEndAtZero) {
    auto e201 = DNError::errorWithCode(201, ZoStr("x").get());
    auto e202 = DNError::errorWithCode(202, ZoStr("x").get());
    EXPECT_TRUE(DNError::isError(e201.get(), {200, 201, 0}));
    EXPECT_FALSE(DNError::isError(e202.get(), {200, 201, 0}));
    // The list ends at the first 0, so the 202 behind it is never compared.
    EXPECT_FALSE(DNError::isError(e202.get(), {200, 0, 202}));
    EXPECT_TRUE(DNError::isError(e202.get(), 202));
    EXPECT_FALSE(DNError::isError(ZoError::errorWithDomain(ZoStr("Other").get(), 202).get(), 202));
}

#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoNumber.hpp"

namespace {
// Builds an error from a bare user info dictionary, so a test decides exactly which keys are
// present. The pairs hold plain pointers; the Ref temporaries behind them live until the caller's
// full expression ends, by which time the error has been built.
Ref<ZoError> withInfo(ZoInteger code, std::initializer_list<std::pair<ZoObject*, ZoObject*>> kv) {
    return ZoError::errorWithDomain(DNErrorDomain.get(), code, ZoDictionary::dictionaryWithPairs(kv).get());
}
}  // namespace

TEST(ErrorTexts, Loggable) {
    EXPECT_EQ(DNErrorText::loggableDescriptionForError(nullptr)->utf8(), "(null)");
    EXPECT_EQ(DNErrorText::loggableDescriptionForError(ZoError::errorWithDomain(DNErrorDomain.get(), 202).get())->utf8(),
              "DNErrorDomain(202)");
    auto errors = ZoMutableArray::array();
    // Five errors go in, but the text shows the first three and then "...", so a long list cannot
    // flood a log line.
    for (int i = 1; i <= 5; ++i) errors->addObject(ZoError::errorWithDomain(DNErrorDomain.get(), i).get());
    auto five = withInfo(202, {{kDNUnderlyingErrorsKey.get(), errors.get()}});
    EXPECT_EQ(DNErrorText::loggableDescriptionForError(five.get())->utf8(),
              "DNErrorDomain(202) Underlying Backup errors: [\"DNErrorDomain(1)\", \"DNErrorDomain(2)\", "
              "\"DNErrorDomain(3)\", \"...\"]");
    // An empty list is still shown, as [], which sets it apart from an error without the key.
    auto empty = withInfo(1, {{kDNUnderlyingErrorsKey.get(), ZoArray::array().get()}});
    EXPECT_EQ(DNErrorText::loggableDescriptionForError(empty.get())->utf8(), "DNErrorDomain(1) Underlying Backup errors: []");
    auto inner = ZoError::errorWithDomain(ZoStr("Other").get(), 7);
    // A single underlying error is introduced by other words than the list and is written without
    // brackets or quotes.
    auto outer = withInfo(200, {{ZoUnderlyingErrorKey.get(), inner.get()}});
    EXPECT_EQ(DNErrorText::loggableDescriptionForError(outer.get())->utf8(), "DNErrorDomain(200) Underlying error: Other(7)");
}

TEST(ErrorTexts, Full) {
    // Without a description the text falls back to "Unknown error"; domain and code are still
    // given, here with a slash instead of parentheses around the code.
    EXPECT_EQ(DNErrorText::descriptionForError(ZoError::errorWithDomain(DNErrorDomain.get(), 5).get())->utf8(),
              "Unknown error (DNErrorDomain/5)");
    auto inner = DNError::errorWithCode(1, ZoStr("inner").get());
    auto e = withInfo(201, {{ZoLocalizedDescriptionKey.get(), ZoStr("No link").get()},
                            {ZoFilePathErrorKey.get(), ZoStr("/a b").get()},
                            {ZoUnderlyingErrorKey.get(), inner.get()}});
    EXPECT_EQ(DNErrorText::descriptionForError(e.get())->utf8(),
              "No link at path \"/a b\" (DNErrorDomain/201). Underlying error: inner (DNErrorDomain/1).");
    // False leaves out the path only. The underlying error and the code stay in the text.
    EXPECT_EQ(DNErrorText::descriptionForError(e.get(), false)->utf8(),
              "No link (DNErrorDomain/201). Underlying error: inner (DNErrorDomain/1).");
}

TEST(ErrorTexts, Values) {
    // The Ref keeps each value alive for as long as the table, beyond the statement that makes it.
    struct Row { Ref<ZoObject> value; const char* text; };
    const Row rows[] = {
        {ZoStr("a"), "\"a\""},
        {ZoArray::arrayWithObjects({ZoStr("a").get(), ZoNumber::numberWithInt(2).get()}), "[\"a\", 2]"},
        {ZoData::dataWithBytes("\x01\xab", 2), "01ab"},
        {ZoDictionary::dictionaryWithPairs({{ZoStr("k").get(), ZoStr("v").get()}}), "{k: \"v\"}"},
        {ZoArray::array(), "[]"},
    };
    // Strings are quoted inside containers as well as alone, numbers and dictionary keys are not,
    // and data becomes plain hex with a leading zero kept: the byte 1 is written 01.
    for (const Row& r : rows) EXPECT_EQ(DNErrorText::describeObject(r.value.get())->utf8(), r.text);
}

TEST(ErrorDictionaries, RoundTrip) {
    auto date = ZoDate::dateWithTimeIntervalSinceReferenceDate(1000);
    auto under = ZoMutableArray::array();
    under->addObject(DNError::errorWithCode(17, ZoStr("one").get()).get());
    auto inner = DNError::errorWithCode(1, ZoStr("inner").get());
    auto e = withInfo(202, {{ZoLocalizedDescriptionKey.get(), ZoStr("Cancelled").get()},
                            {ZoFilePathErrorKey.get(), ZoStr("/p").get()},
                            {ZoUnderlyingErrorKey.get(), inner.get()},
                            {kDNUnderlyingErrorsKey.get(), under.get()},
                            {kDNErrorDateKey.get(), date.get()},
                            {kDNBuildVersionKey.get(), ZoStr("7A1").get()}});
    // By default the list of underlying errors is left out; the second argument asks for it. The
    // single underlying error is a separate entry and is checked on the way back.
    auto plain = DNErrorText::dictionaryRepresentationForError(e.get());
    EXPECT_FALSE(plain->objectForKey("underlyingErrors"));
    auto multi = DNErrorText::dictionaryRepresentationForError(e.get(), true);
    ASSERT_TRUE(multi->objectForKey("underlyingErrors"));
    struct Row { const char* key; const char* text; };
    for (const Row& r : {Row{"domain", "DNErrorDomain"}, Row{"localizedDescription", "Cancelled"}, Row{"filePath", "/p"},
                         Row{"BuildVersion", "7A1"}})
        EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(multi->objectForKey(r.key)))->isEqualToString(r.text)) << r.key;
    auto back = DNErrorText::errorWithDictionaryRepresentation(multi.get(), true);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code(), 202);
    EXPECT_EQ(back->underlyingError()->code(), 1);
    auto list = cast<ZoArray>(Ref<ZoObject>(back->userInfo()->objectForKey(kDNUnderlyingErrorsKey.get())));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1u);
    // The items must come back as error objects and not as the dictionaries they travelled in, or
    // this cast would not hold.
    EXPECT_EQ(static_cast<ZoError*>(list->objectAtIndex(0))->code(), 17);
    EXPECT_TRUE(back->userInfo()->objectForKey(kDNErrorDateKey.get()));
}

TEST(ErrorDictionaries, MalformedFormsAreDroppedEntryByEntry) {
    EXPECT_FALSE(DNErrorText::errorWithDictionaryRepresentation(nullptr));
    // Domain and code are both required, and the domain must be a string. Each of these three
    // forms lacks one of that and gives null instead of a half-filled error.
    auto noDomain = ZoDictionary::dictionaryWithPairs({{ZoStr("code").get(), ZoNumber::numberWithInt(1).get()}});
    EXPECT_FALSE(DNErrorText::errorWithDictionaryRepresentation(noDomain.get()));
    auto numDomain = ZoDictionary::dictionaryWithPairs({{ZoStr("domain").get(), ZoNumber::numberWithInt(1).get()},
                                                        {ZoStr("code").get(), ZoNumber::numberWithInt(1).get()}});
    EXPECT_FALSE(DNErrorText::errorWithDictionaryRepresentation(numDomain.get()));
    auto noCode = ZoDictionary::dictionaryWithPairs({{ZoStr("domain").get(), ZoStr("D").get()}});
    EXPECT_FALSE(DNErrorText::errorWithDictionaryRepresentation(noCode.get()));
    // The code is accepted as text, so "202" is read as 202. The path and the date have the wrong
    // type, and each is dropped by itself without losing the error.
    auto textCode = ZoDictionary::dictionaryWithPairs({{ZoStr("domain").get(), ZoStr("DNErrorDomain").get()},
                                                       {ZoStr("code").get(), ZoStr("202").get()},
                                                       {ZoStr("filePath").get(), ZoNumber::numberWithInt(3).get()},
                                                       {ZoStr("date").get(), ZoStr("yesterday").get()}});
    auto e = DNErrorText::errorWithDictionaryRepresentation(textCode.get());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 202);
    EXPECT_FALSE(e->userInfo()->objectForKey(ZoFilePathErrorKey.get()));
    EXPECT_FALSE(e->userInfo()->objectForKey(kDNErrorDateKey.get()));
    // The dictionary had no list of underlying errors, yet the result carries an empty array under
    // the key, not a missing one.
    auto list = cast<ZoArray>(Ref<ZoObject>(e->userInfo()->objectForKey(kDNUnderlyingErrorsKey.get())));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count(), 0u);
    auto stops = ZoMutableDictionary::dictionaryWithDictionary(textCode.get());
    // Two good items with a string between them. Errors made with a null description still have a
    // dictionary form and can be read back.
    auto items = ZoArray::arrayWithObjects({DNErrorText::dictionaryRepresentationForError(DNError::errorWithCode(1, nullptr).get()).get(),
                                            ZoStr("not a dictionary").get(),
                                            DNErrorText::dictionaryRepresentationForError(DNError::errorWithCode(2, nullptr).get()).get()});
    stops->setObject(items.get(), "underlyingErrors");
    auto s = DNErrorText::errorWithDictionaryRepresentation(stops.get());
    // Reading stops at the first item that is not a dictionary, so the count is 1 and not 2: the
    // good third item is never reached.
    EXPECT_EQ(cast<ZoArray>(Ref<ZoObject>(s->userInfo()->objectForKey(kDNUnderlyingErrorsKey.get())))->count(), 1u);
}
