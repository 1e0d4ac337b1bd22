// Text, data, dictionary and URL additions, table by table.
#include <gtest/gtest.h>

#include "morte.hpp"

#include "base/QLOAssert.hpp"
#include "base/ZoData_QLO.hpp"
#include "base/ZoString_QLO.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace base;

namespace {
// A null text becomes a visible marker, so that a null result fails a comparison with a readable
// message and cannot pass for empty text.
std::string s(const ZoString* t) { return t ? t->utf8() : std::string("<nil>"); }
Ref<ZoString> t(const char* u) { return ZoStr(u); }
}  // namespace

TEST(Hex, DigitsBytesAndTexts) {
    EXPECT_EQ(hexDigitValue(u'0'), 0);
    EXPECT_EQ(hexDigitValue(u'f'), 15);
    EXPECT_EQ(hexDigitValue(u'A'), 10);
    EXPECT_EQ(hexDigitValue(u'g'), 255);
    // U+0660 is the Arabic-Indic digit zero. It is a decimal digit in Unicode but not a hex digit
    // here, and 255 marks it as none.
    EXPECT_EQ(hexDigitValue(u'\u0660'), 255);

    // A lone last digit makes a byte of its own with the digit in the low half: 414 gives 0x41 and
    // 0x04. Empty text succeeds with no bytes, and one bad character fails the whole text.
    const struct {
        const char* hex;
        bool ok;
        std::vector<std::uint8_t> bytes;
    } rows[] = {{"", true, {}},          {"41", true, {0x41}},       {"414", true, {0x41, 0x04}},
                {"aBcD", true, {0xab, 0xcd}}, {"zz", false, {}},      {"4z", false, {}}};
    for (const auto& row : rows) {
        std::uint8_t out[8] = {};
        std::size_t n = 99;
        EXPECT_EQ(bytesFromHexString(row.hex, out, &n), row.ok) << row.hex;
        // After a failure neither the bytes nor the count are looked at, so callers should not
        // rely on them.
        if (row.ok) {
            EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), row.bytes) << row.hex;
        }
    }

    // Each UTF-16 unit gives four lowercase digits, high byte first: A is 0041 and the euro sign,
    // U+20AC, is 20ac.
    EXPECT_EQ(s(qlo_convertToUCS2Hexa(ZoStr("A\xE2\x82\xAC"))), "004120ac");
    EXPECT_EQ(s(qlo_stringFromUCS2HexaString(t("004120ac"))), "A\xE2\x82\xAC");
    EXPECT_EQ(s(qlo_stringFromUTF8HexaString(t("41c3a9"))), "A\xC3\xA9");
    // The lone 4 becomes the byte 0x04, as in the table above.
    EXPECT_EQ(s(qlo_stringFromUTF8HexaString(t("414"))), std::string("A\x04"));
    EXPECT_EQ(qlo_stringFromUTF8HexaString(t("c3")), nullptr);  // not UTF-8
    // The limit lies between 9999 and 10000 characters, and longer text gives null, not a
    // shortened result. The decoder two lines below refuses 10000 digits as well, although each is
    // valid.
    EXPECT_EQ(qlo_convertToUTF8Hexa(ZoStr(std::string(10000, 'a'))), nullptr);
    EXPECT_TRUE(qlo_convertToUTF8Hexa(ZoStr(std::string(9999, 'a'))));
    EXPECT_EQ(qlo_stringFromUTF8HexaString(ZoStr(std::string(10000, '4'))), nullptr);
    // The length is given because the data starts with a zero byte.
    EXPECT_EQ(s(hexStringRepresentation(ZoData::dataWithBytes("\x00\xab", 2))), "00ab");
    EXPECT_EQ(s(hexStringRepresentation(t("A"))), "41");
    // The range is a start and a length: from index 1, two characters, which picks 1f out of x1fz.
    EXPECT_EQ(hexValueInRange(t("x1fz"), ZoMakeRange(1, 2)), 0x1fu);
    EXPECT_TRUE(isCharacterHexAtIndex(t("xF"), 1));
    EXPECT_FALSE(isCharacterHexAtIndex(t("xF"), 0));
    // An index beyond the end answers false.
    EXPECT_FALSE(isCharacterHexAtIndex(t("xF"), 7));
    EXPECT_EQ(s(stringWithHexString(t("41c3a9"))), "A\xC3\xA9");
}

TEST(Hex, MalformedDeviceTextIsNoneNotACrash) {
    // These two functions are stricter than bytesFromHexString: a lone digit is refused, not made
    // into a byte. The last text is two accented letters, an even count, so a check of the length
    // alone would let it through.
    for (const char* bad : {"4", "zz", "4g", "\xC3\xA9\xC3\xA9"}) {
        EXPECT_EQ(dataWithHexString(ZoStr(bad)), nullptr) << bad;
        EXPECT_EQ(stringWithHexString(ZoStr(bad)), nullptr) << bad;
    }
    EXPECT_EQ(dataWithHexString(t("00FF"))->length(), 2u);
}

TEST(Texts, NumbersNamesAndComparisons) {
    // The whole text must be decimal digits and fit in 32 bits; otherwise the answer is 0. A
    // caller cannot tell such a failure from a real zero.
    const struct {
        const char* text;
        std::uint32_t value;
    } numbers[] = {{"", 0}, {"12", 12}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"12a", 0}, {"-1", 0}};
    for (const auto& row : numbers) EXPECT_EQ(unsignedIntValue(t(row.text)), row.value) << row.text;

    EXPECT_EQ(s(stringByConvertingToDottedName(t("com_x_y"))), "com.x.y");
    EXPECT_EQ(s(stringByConvertingToUnderscoredName(t("com.x.y"))), "com_x_y");
    EXPECT_EQ(s(_stringByReplacingChar(t("a-b-c"), '-', '+')), "a+b+c");
    // Runs of digits compare by value, so 9 comes before 10 although the character 1 sorts before
    // 9.
    EXPECT_EQ(qloNumericalCompare(t("item 9"), t("item 10")), ZoOrderedAscending);

    // Blanks last, the empty text after white space; case counts, accents do not.
    EXPECT_EQ(orvidaCompare(t("b"), t("  ")), ZoOrderedAscending);
    EXPECT_EQ(orvidaCompare(t("  "), t("")), ZoOrderedAscending);
    EXPECT_EQ(orvidaCompare(t(""), t("  ")), ZoOrderedDescending);
    EXPECT_EQ(orvidaCompare(t(""), t("")), ZoOrderedSame);
    EXPECT_EQ(orvidaCompare(t("  "), t("a")), ZoOrderedDescending);
    // Which of the two comes first is left open; the test fixes just that they differ.
    EXPECT_NE(orvidaCompare(t("a"), t("A")), ZoOrderedSame);
    EXPECT_EQ(orvidaCompare(t("e"), ZoStr("\xC3\xA9")), ZoOrderedSame);
    EXPECT_TRUE(isCaseInsensitiveDiacriticalEqualToString(t("e"), ZoStr("\xC3\xA9")));

    EXPECT_TRUE(containsNonDigitChar(t("12a")));
    EXPECT_FALSE(containsNonDigitChar(t("")));
    // Matches do not overlap: aa is found in aaaa at 0 and 2, not at 1. Empty or null search text
    // counts as 0.
    EXPECT_EQ(occurrenceNb(t("aaaa"), t("aa")), 2u);
    EXPECT_EQ(occurrenceNb(t("abcab"), t("ab")), 2u);
    EXPECT_EQ(occurrenceNb(t("abc"), t("")), 0u);
    EXPECT_EQ(occurrenceNb(t("abc"), nullptr), 0u);
    // The text between the first quote and the next is kept and what follows is dropped. Without a
    // closing quote the rest is taken, and unquoted text is returned as it is.
    EXPECT_EQ(s(unQuotedString(t("\"ab\"c"))), "ab");
    EXPECT_EQ(s(unQuotedString(t("\"ab"))), "ab");
    EXPECT_EQ(s(unQuotedString(t("ab"))), "ab");
    EXPECT_EQ(qlo_countOfCharactersFromSet(t("a1b22"), ZoCharacterSet::decimalDigitCharacterSet()), 3u);
    EXPECT_EQ(s(stringWithUTF8Conversion(t("plain"))), "plain");
    // Accented text gives null here, so the result needs a check before use.
    EXPECT_EQ(stringWithUTF8Conversion(ZoStr("caf\xC3\xA9")), nullptr);
    // Latin-1 has a code for the accented e but none for the euro sign.
    EXPECT_TRUE(qlo_canReallyBeEncodedLosslessInEncoding(ZoStr("caf\xC3\xA9"), ZoISOLatin1StringEncoding));
    EXPECT_FALSE(qlo_canReallyBeEncodedLosslessInEncoding(ZoStr("\xE2\x82\xAC"), ZoISOLatin1StringEncoding));
    // 36 is 32 hex digits and 4 hyphens.
    EXPECT_EQ(uuidString()->length(), 36u);
    EXPECT_FALSE(uniqueId()->isEqual(uniqueId()));
}

TEST(Texts, TruncationWithModifiers) {
    auto modifier = [](const char* text, int value) {
        return ZoDictionary::dictionaryWithPairs(
            {{ZoStr("stringModifier"), ZoStr(text)}, {ZoStr("lengthModifier"), ZoNumber::numberWithInt(value)}});
    };
    auto minusC = ZoArray::arrayWithObjects({modifier("c", -1)});
    // The first cut leaves abcde, which holds one c, so the limit drops from 5 to 4 and the result
    // is abcd.
    EXPECT_EQ(s(qlo_truncationToMaxLength(t("abcdefgh"), 5, minusC)), "abcd");
    // A limit of 0 gives null, not empty text.
    EXPECT_EQ(qlo_truncationToMaxLength(t("abcdefgh"), 0, nullptr), nullptr);
    // A negative maximum cuts nothing at first, and then answers none.
    EXPECT_EQ(qlo_truncationToMaxLength(t("abc"), -1, nullptr), nullptr);
    // The uncut text holds one b, so the limit becomes -1 + 3 = 2.
    EXPECT_EQ(s(qlo_truncationToMaxLength(t("abcdef"), -1, ZoArray::arrayWithObjects({modifier("b", 3)}))), "ab");
    EXPECT_EQ(s(qlo_truncationToMaxLength(t("abc"), 5, nullptr)), "abc");
    // Never longer than the first cut; modifiers without text or value are skipped.
    auto plus = ZoArray::arrayWithObjects({modifier("a", 5), modifier("", 3), modifier("b", 0)});
    // The a would raise the limit to 3 + 5 = 8, but the result stays at the three letters of the
    // first cut.
    EXPECT_EQ(s(qlo_truncationToMaxLength(t("abcdefgh"), 3, plus)), "abc");
    auto many = ZoArray::arrayWithObjects({modifier("a", -2)});
    // A modifier counts once per occurrence: the first cut aaa holds three, so the limit is 3 - 6
    // = -3 and the answer is null. Counted once, it would have left one letter.
    EXPECT_EQ(qlo_truncationToMaxLength(t("aaaaa"), 3, many), nullptr);
}

TEST(Texts, PrettyPrintHTMLAndSets) {
    // The break is written out as visible escapes, and a real newline follows so that the output
    // still has lines. With false, prettyPrintKeepCR leaves the real newline out.
    EXPECT_EQ(s(prettyPrint(t("a\r\nb"))), "a\\r\\n\nb");
    EXPECT_EQ(s(prettyPrintKeepCR(t("a\r\nb"), false)), "a\\r\\nb");
    EXPECT_EQ(s(prettyPrint(t("\x1b\a\b\f\t"))), "\\e\\a\\b\\f\\t");
    // A control character without a letter escape is written as a backslash and its number.
    EXPECT_EQ(s(prettyPrint(ZoString::stringWithU16(u"x\u0001y"))), "x\\1y");
    EXPECT_EQ(s(prettyPrint(t("a\nb"))), "a\\n\nb");

    // A closing p tag turns into a newline, while b tags vanish. The cases below show that none is
    // left at the start or end of the text, that case does not matter, and that a < which opens no
    // complete tag stays.
    EXPECT_EQ(s(qlo_stringByRemovingHTMLTags(t("a<b>c</p>d"))), "ac\nd");
    EXPECT_EQ(s(qlo_stringByRemovingHTMLTags(t("a < b"))), "a < b");
    EXPECT_EQ(s(qlo_stringByRemovingHTMLTags(t("x</p>"))), "x");
    EXPECT_EQ(s(qlo_stringByRemovingHTMLTags(t("<i>one</i> <b"))), "one <b");
    EXPECT_EQ(s(qlo_stringByRemovingHTMLTags(t("</P>x"))), "x");

    auto blank = ZoCharacterSet::characterSetWithCharactersInString(t(" "));
    // With true a run of matching characters gives one replacement; with false each character
    // gives its own.
    EXPECT_EQ(s(qlo_stringByReplacingCharactersFromSet(t("a  b"), blank, t("_"), true)), "a_b");
    EXPECT_EQ(s(qlo_stringByReplacingCharactersFromSet(t("a  b"), blank, t("_"), false)), "a__b");
    EXPECT_EQ(s(qlo_stringByRemovingCharactersFromSet(t(" a b "), blank)), "ab");
    // The literal holds backslashes and letters, not control characters; interpretCRLF turns them
    // into a real CR and LF in the same string object.
    auto m = ZoMutableString::stringWithString(t("x\\r\\ny"));
    interpretCRLF(m);
    EXPECT_EQ(s(m), "x\r\ny");
    appendUnsignedChar(m, 'z');
    // Appending zero leaves the string unchanged.
    appendUnsignedChar(m, 0);
    EXPECT_EQ(s(m), "x\r\nyz");
    EXPECT_EQ(s(qlo_stringWithLegalURLCharactersThatShouldBeEscapedIfYouWantToEmbedThemInAURLSafely()),
              "!$&'()*+,./:;=?@~");
    // The last argument names characters that are legal in a URL but are to be escaped all the
    // same, so / and @ become %2F and %40. The space is escaped without being in it.
    EXPECT_EQ(s(qlo_stringByAddingPercentEscapesUsingEncoding(t("a b/c@d"), ZoUTF8StringEncoding,
                                                             qlo_stringWithLegalURLCharactersThatShouldBeEscapedIfYouWantToEmbedThemInAURLSafely())),
              "a%20b%2Fc%40d");
}

TEST(Texts, GuessedNames) {
    auto used = [](std::initializer_list<const char*> v) {
        auto a = ZoMutableArray::array();
        for (auto* x : v) a->addObject(ZoStr(x));
        return a;
    };
    EXPECT_EQ(s(guessedStringForDefaultString(t("Work"), used({"Work", "Work 2"}))), "Work 3");
    EXPECT_EQ(s(guessedStringForDefaultString(t("Work"), used({"Home"}))), "Work");
    // The default already ends in a number, but it is not in use and so comes back as it is.
    EXPECT_EQ(s(guessedStringForDefaultString(t("Work 2"), used({"Work"}))), "Work 2");
    EXPECT_EQ(s(guessedStringForDefaultString(t("Work"), nullptr)), "Work");
    // Work itself is free, yet the answer counts on from Work 7 and does not fill the gap below
    // it. Workshop shares the prefix but has no number after a space, so it does not count.
    EXPECT_EQ(s(guessedStringForDefaultString(t("Work"), used({"Work 7", "Workshop"}))), "Work 8");
}

TEST(Data, PatchesAndAppends) {
    const std::string broken = "<?xml?><!DOCTYPE folder-listing SYSTEM\"obex-folder-listing.dtd\"><folder-listing/>";
    Ref<ZoData> in = ZoData::dataWithBytes(broken.data(), broken.size());
    Ref<ZoData> mended = patchedXMLData(in);
    // The one extra byte is the missing space between SYSTEM and the quote.
    EXPECT_EQ(mended->length(), in->length() + 1);
    EXPECT_NE(std::string(mended->view()).find("SYSTEM \"obex"), std::string::npos);
    std::string withZero = broken;
    withZero.push_back('\0');
    // The length is unchanged because two edits cancel out: the space adds a byte and the closing
    // zero is removed.
    EXPECT_EQ(patchedXMLData(ZoData::dataWithBytes(withZero.data(), withZero.size()))->length(), withZero.size());
    Ref<ZoData> other = ZoData::dataWithBytes("abc\0", 4);
    EXPECT_EQ(patchedXMLData(other)->view(), "abc");
    Ref<ZoData> plain = ZoData::dataWithBytes("abc", 3);
    // When nothing needs mending the same object comes back, not a copy.
    EXPECT_EQ(patchedXMLData(plain).get(), plain.get());
    // A declaration cut right at the quote.
    const std::string cut = "<!DOCTYPE folder-listing SYSTEM\"";
    // The quote is the last byte, so the patch must not count on anything following it.
    EXPECT_EQ(patchedXMLData(ZoData::dataWithBytes(cut.data(), cut.size()))->view(), "<!DOCTYPE folder-listing SYSTEM \"");

    auto d = ZoMutableData::data();
    appendUnsignedShort(d, 0x1234);
    appendUnsignedChar(d, 0xff);
    appendASCIIZ(d, "hi");
    // The short is written high byte first, and hi is appended as 68 69 without a closing zero.
    EXPECT_EQ(s(hexStringRepresentation(d.get())), "1234ff6869");
    EXPECT_EQ(s(asUTF8String(ZoData::dataWithBytes("caf\xC3\xA9", 5))), "caf\xC3\xA9");
    // 0xC3 opens a two-byte UTF-8 sequence that is cut off here, so the answer is null.
    EXPECT_EQ(asUTF8String(ZoData::dataWithBytes("\xC3", 1)), nullptr);
    EXPECT_EQ(s(prettyPrintDescription(ZoData::data())), "(empty)");
}

TEST(DataDeathTest, NullASCIIZIsABrokenInvariant) {
    // The call must end the child process; the predicate judges how it ended and the text is
    // matched against its error output.
    EXPECT_EXIT(appendASCIIZ(ZoMutableData::data(), nullptr), teste::terminouNumTrap(),
                "we are going to crash now");
}

TEST(Dictionaries, NullReadsAsNone) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoNull::null(), "n");
    d->setObject(ZoStr("v"), "v");
    // A stored ZoNull is an object, and qloObjectForKey turns it into a null pointer so that
    // callers need just one test.
    EXPECT_EQ(qloObjectForKey(d, "n"), nullptr);
    EXPECT_TRUE(qloObjectForKey(d, "v"));
    // A null value does not leave the old entry alone: it removes the key.
    setObjectIfNotNil(d, nullptr, ZoStr("v"));
    EXPECT_EQ(d->objectForKey("v"), nullptr);
    setBool(d, true, ZoStr("b"));
    setInt(d, -3, ZoStr("i"));
    // The value is kept as a boolean number, not as the integer 1.
    EXPECT_TRUE(static_cast<ZoNumber*>(d->objectForKey("b"))->isBoolean());
    EXPECT_EQ(static_cast<ZoNumber*>(d->objectForKey("i"))->intValue(), -3);
    EXPECT_FALSE(boolValue(ZoNull::null()));
    EXPECT_EQ(intValue(ZoNull::null()), 0);
}

TEST(URLs, UserNamesAreEscaped) {
    // The base has a port, a query and a fragment, and none of them appears in the expected
    // results; scheme, host and path do.
    Ref<ZoURL> base = ZoURL::URLWithString("http://example.com:8080/path/x?q=1#f");
    const struct {
        const char* user;
        const char* expected;
    } rows[] = {{"u", "http://u@example.com/path/x"},
                {"ana@home", "http://ana%40home@example.com/path/x"},
                {"evil@attacker.com/", "http://evil%40attacker.com%2F@example.com/path/x"},
                {"a:b", "http://a%3Ab@example.com/path/x"},
                {"jos\xC3\xA9 x", "http://jos%C3%A9%20x@example.com/path/x"}};
    for (const auto& row : rows) {
        Ref<ZoURL> u = URLWithURL(base, ZoStr(row.user));
        ASSERT_TRUE(u) << row.user;
        // The characters @, / and : separate the parts of a URL, so a user name has to carry them
        // escaped. A raw @ or / could move the boundary of the host, which is why the host is
        // checked too.
        EXPECT_EQ(s(u->absoluteString()), row.expected);
        EXPECT_EQ(s(u->host()), "example.com");
    }
    // With no user name to add, the base object itself is returned. The same holds below for a URL
    // that already has one: it is not replaced.
    EXPECT_EQ(URLWithURL(base, ZoStr("")).get(), base.get());
    EXPECT_EQ(URLWithURL(base, nullptr).get(), base.get());
    Ref<ZoURL> withUser = ZoURL::URLWithString("http://me@example.com/");
    EXPECT_EQ(URLWithURL(withUser, ZoStr("u")).get(), withUser.get());

    EXPECT_EQ(compare(ZoURL::URLWithString("http://a/"), ZoURL::URLWithString("http://b/")), ZoOrderedAscending);
    Ref<ZoURL> longURL = ZoURL::URLWithString("http://example.com/abcdef");
    EXPECT_EQ(qlo_truncationToMaxLength(longURL, 100, nullptr).get(), longURL.get());
    // The part up to the slash after the host has 19 characters, so a limit of 20 leaves one
    // letter of the path.
    EXPECT_EQ(s(qlo_truncationToMaxLength(longURL, 20, nullptr)->absoluteString()), "http://example.com/a");
}

TEST(Resources, NamesAndAttributes) {
    Ref<ZoDictionary> attrs;
    EXPECT_EQ(s(resourceNameAttributes(ZoStr("icon"), &attrs)), "icon");
    // A plain name has no attributes, so the output stays null. For a dictionary the name comes
    // from its Name entry and the output is that same dictionary.
    EXPECT_FALSE(attrs);
    auto d = ZoDictionary::dictionaryWithPairs({{ZoStr("Name"), ZoStr("pic")}});
    EXPECT_EQ(s(resourceNameAttributes(d, &attrs)), "pic");
    EXPECT_EQ(attrs.get(), d.get());
    // A resource that is neither text nor a dictionary raises an exception and does not return
    // null.
    EXPECT_THROW(resourceNameAttributes(ZoNumber::numberWithInt(1), nullptr), ZoRaised);
}
