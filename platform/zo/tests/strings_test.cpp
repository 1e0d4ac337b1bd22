// Text semantics: comparison options, searching, encodings against Python's
// codecs, percent escaping against urllib.parse.quote, formatting, parsing,
// paths and character sets.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "zo/Zo.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;

namespace {

// Tables of cases run strings and URLs through comparison, search, conversion, formatting, parsing
// and path handling. Most expected values are written in place, but those for encodings and
// percent escapes come from a Python script, whose output is read once through a pipe and shared
// by the tests that need it. A line of that output splits at spaces into the fields of one case.
// Bytes and UTF-16 units travel in it as hex, with "-" for nothing so that no field is blank, and
// ERR stands for a refused conversion.
Ref<ZoString> S(const char* s) { return ZoStr(s); }

// High half of the byte first, in lower case, to match the script's text exactly: bytes C3 A9 give
// "c3a9".
std::string hexOf(const std::uint8_t* b, std::size_t n) {
    static const char h[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(h[b[i] >> 4]);
        out.push_back(h[b[i] & 15]);
    }
    return out.empty() ? "-" : out;
}

// The inverse of hexOf, two digits at a time in base 16. A leftover odd digit is dropped.
std::vector<std::uint8_t> unhex(const std::string& s) {
    std::vector<std::uint8_t> out;
    if (s == "-") return out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Two bytes make one unit, high byte first, so "20ac" becomes U+20AC. Surrogates stay separate
// units, which lets unpaired ones be expressed.
std::u16string unitsOf(const std::string& hex) {
    auto b = unhex(hex);
    std::u16string u;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) u.push_back(static_cast<char16_t>(b[i] << 8 | b[i + 1]));
    return u;
}

// Splits units by shifting, so the text is the same whatever the machine's byte order.
std::string unitsHex(const std::u16string& u) {
    std::vector<std::uint8_t> b;
    for (char16_t c : u) {
        b.push_back(static_cast<std::uint8_t>(c >> 8));
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    }
    return hexOf(b.data(), b.size());
}

// Keyed by the names the script prints. Lookup is by at(), so a name without an entry throws and
// fails the test.
const std::map<std::string, ZoStringEncoding> kEncodings = {
    {"ascii", ZoASCIIStringEncoding},          {"utf-8", ZoUTF8StringEncoding},
    {"utf-16-be", ZoUTF16BigEndianStringEncoding}, {"utf-16-le", ZoUTF16LittleEndianStringEncoding},
    {"latin-1", ZoISOLatin1StringEncoding},    {"cp1252", ZoWindowsCP1252StringEncoding},
};

std::vector<std::string> oracleLines() {
    std::string cmd = "/usr/bin/python3 " + std::string(QUIRAL_SOURCE_DIR) + "/platform/zo/tests/string_oracle.py";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    // No pipe means an empty list, which the tests catch by counting their cases.
    if (!p) return lines;
    char buf[8192];
    // A line has to fit in the buffer together with its newline to arrive as one entry.
    while (fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        // The last line may come without a newline, so it is removed only when present.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    pclose(p);
    return lines;
}

const std::vector<std::string>& oracle() {
    // Filled on first use, so the script runs at most once in a process.
    static std::vector<std::string> lines = oracleLines();
    return lines;
}

}  // namespace

TEST(StringCompare, OptionsTable) {
    // Text outside ASCII is spelled as UTF-8 bytes. A literal is split before a letter such as e,
    // which the \x escape would otherwise take as another hex digit.
    struct {
        const char* a;
        const char* b;
        // The options change what decides. By units "file2" sorts after "file10" because '2' >
        // '1', while a numeric search compares 2 with 10. In "a9b" and "a10a" the numbers settle
        // it before the last letters are looked at.
        ZoStringCompareOptions opt;
        ZoComparisonResult expected;
    } cases[] = {
        {"abc", "abc", 0, ZoOrderedSame},
        {"abc", "abd", 0, ZoOrderedAscending},
        {"b", "a", 0, ZoOrderedDescending},
        {"ab", "abc", 0, ZoOrderedAscending},
        {"a", "A", 0, ZoOrderedDescending},
        {"a", "A", ZoCaseInsensitiveSearch, ZoOrderedSame},
        {"Stra\xc3\x9f" "e", "STRASSE", ZoCaseInsensitiveSearch, ZoOrderedSame},
        {"_", "a", ZoCaseInsensitiveSearch, ZoOrderedAscending},
        {"e", "\xc3\xa9", ZoDiacriticInsensitiveSearch, ZoOrderedSame},
        {"a", "A", ZoDiacriticInsensitiveSearch, ZoOrderedDescending},
        {"E", "\xc3\xa9", ZoDiacriticInsensitiveSearch | ZoCaseInsensitiveSearch, ZoOrderedSame},
        {"r\xc3\xa9sum\xc3\xa9", "resume", ZoDiacriticInsensitiveSearch, ZoOrderedSame},
        {"e\xcc\x81", "\xc3\xa9", 0, ZoOrderedSame},               // canonical equivalence
        {"e\xcc\x81", "\xc3\xa9", ZoLiteralSearch, ZoOrderedAscending},  // 'e' < U+00E9 by units
        {"file2", "file10", 0, ZoOrderedDescending},
        {"file2", "file10", ZoNumericSearch, ZoOrderedAscending},
        {"file010", "file10", ZoNumericSearch, ZoOrderedSame},
        {"v1.9", "v1.10", ZoNumericSearch, ZoOrderedAscending},
        {"a9b", "a10a", ZoNumericSearch, ZoOrderedAscending},
        {"File10", "file9", ZoNumericSearch | ZoCaseInsensitiveSearch, ZoOrderedDescending},
        {"", "", 0, ZoOrderedSame},
        {"", "a", 0, ZoOrderedAscending},
        {"\xef\xbf\xbd", "\xf0\x9f\x98\x80", 0, ZoOrderedDescending},  // units: FFFD > D83D
    };
    for (auto& c : cases) {
        EXPECT_EQ(S(c.a)->compare(S(c.b), c.opt), c.expected) << c.a << " vs " << c.b << " options " << c.opt;
        // The reverse comparison answers the opposite.
        EXPECT_EQ(S(c.b)->compare(S(c.a), c.opt), -c.expected) << c.b << " vs " << c.a << " options " << c.opt;
    }
}

TEST(StringSearch, RangesCountUTF16Units) {
    struct {
        const char* hay;
        const char* needle;
        ZoStringCompareOptions opt;
        // Both count UTF-16 units in the searched text, not in the needle: the four-unit "café"
        // matches five units where the accent is a separate mark.
        ZoUInteger location, length;
    } cases[] = {
        {"hello world", "o", 0, 4, 1},
        {"hello world", "o", ZoBackwardsSearch, 7, 1},
        {"hello world", "O", 0, ZoNotFound, 0},
        {"hello world", "WORLD", ZoCaseInsensitiveSearch, 6, 5},
        {"hello world", "hello", ZoAnchoredSearch, 0, 5},
        {"hello world", "world", ZoAnchoredSearch, ZoNotFound, 0},
        {"hello world", "world", ZoAnchoredSearch | ZoBackwardsSearch, 6, 5},
        {"\xf0\x9f\x98\x80x", "x", 0, 2, 1},                        // the emoji is two units
        {"cafe\xcc\x81 bar", "caf\xc3\xa9", 0, 0, 5},                // matched through equivalence
        {"cafe\xcc\x81 bar", "cafe", 0, ZoNotFound, 0},              // never half a character
        {"cafe\xcc\x81 bar", "cafe", ZoLiteralSearch, 0, 4},
        {"R\xc3\xa9sum\xc3\xa9", "resume", ZoCaseInsensitiveSearch | ZoDiacriticInsensitiveSearch, 0, 6},
        {"abc", "", 0, ZoNotFound, 0},
    };
    for (auto& c : cases) {
        ZoRange r = S(c.hay)->rangeOfString(S(c.needle), c.opt);
        EXPECT_EQ(r.location, c.location) << c.hay << " / " << c.needle;
        // A failed search is judged by its location alone.
        if (c.location != ZoNotFound) {
            EXPECT_EQ(r.length, c.length) << c.hay << " / " << c.needle;
        }
    }
    // The range covers units 2 to 5, "cabc". The first b is skipped, and the answer 4 counts from
    // the start of the whole string, not of the range.
    EXPECT_EQ(S("abcabc")->rangeOfString(S("b"), 0, ZoMakeRange(2, 4)).location, 4u);
    // The same range ends at 6, beyond a string of three, so it raises and is not cut short.
    EXPECT_THROW(S("abc")->rangeOfString(S("b"), 0, ZoMakeRange(2, 4)), ZoRaised);
    EXPECT_EQ(S("\xf0\x9f\x98\x80")->length(), 2u);
    // Index 1 is the combining accent. The sequence reaches back to its letter, so it starts at 0
    // with two units.
    EXPECT_EQ(S("e\xcc\x81x")->rangeOfComposedCharacterSequenceAtIndex(1), ZoMakeRange(0, 2));
}

TEST(StringEncoding, AgreesWithPythonCodecs) {
    const auto& lines = oracle();
    // Without this a script that failed to run would leave the loop empty and the test green.
    ASSERT_GT(lines.size(), 100u) << "oracle gave no cases";
    int checked = 0;
    for (auto& l : lines) {
        std::istringstream in(l);
        std::string kind, enc, input, expected;
        in >> kind;
        // The quoting cases share the list and belong to another test.
        if (kind != "ENC" && kind != "DEC") continue;
        in >> enc >> input >> expected;
        ZoStringEncoding e = kEncodings.at(enc);
        if (kind == "ENC") {
            // Built from raw units and not from UTF-8, so the input may be text that UTF-8 cannot
            // carry.
            auto s = ZoString::stringWithU16(unitsOf(input));
            // Loss is not allowed here, so a character the encoding lacks gives no data, which is
            // matched with ERR.
            auto d = s->dataUsingEncoding(e, false);
            std::string got = d ? hexOf(d->bytes(), d->length()) : "ERR";
            EXPECT_EQ(got, expected) << l;
            // The yes-or-no question must agree with the conversion itself for the same text.
            EXPECT_EQ(s->canBeConvertedToEncoding(e), expected != "ERR") << l;
        } else {
            auto b = unhex(input);
            auto s = ZoString::stringWithBytes(b.data(), b.size(), e);
            // Compared as units, so a difference in composition between two texts that look alike
            // would count as a failure.
            std::string got = s ? unitsHex(s->u16()) : "ERR";
            EXPECT_EQ(got, expected) << l;
        }
        ++checked;
    }
    // Counts the cases really checked, as the earlier test of the list's length includes lines
    // that are skipped.
    EXPECT_GT(checked, 200);
}

TEST(StringEncoding, LossyConversions) {
    auto s = S("caf\xc3\xa9 \xe2\x82\xac");
    auto ascii = s->dataUsingEncoding(ZoASCIIStringEncoding, true);
    ASSERT_TRUE(ascii);
    // The accented letter falls back to its base letter, while the euro sign has no ASCII relative
    // and turns into a question mark.
    EXPECT_EQ(ascii->view(), "cafe ?");
    EXPECT_FALSE(s->dataUsingEncoding(ZoASCIIStringEncoding, false));
    // UTF-16 with a byte-order mark reads back either way round.
    auto bom = s->dataUsingEncoding(ZoUnicodeStringEncoding);
    ASSERT_TRUE(bom);
    EXPECT_TRUE(ZoString::stringWithData(bom, ZoUnicodeStringEncoding)->isEqual(s));
    // FF FE marks little-endian order. The mark is consumed, so only the two letters remain.
    std::uint8_t le[] = {0xFF, 0xFE, 'h', 0, 'i', 0};
    EXPECT_EQ(ZoString::stringWithBytes(le, 6, ZoUnicodeStringEncoding)->utf8(), "hi");
    // Three letters, two bytes for the accented one, a space and three for the euro sign make
    // nine.
    EXPECT_EQ(s->lengthOfBytesUsingEncoding(ZoUTF8StringEncoding), 9u);
    // Zero is the answer for text that does not fit the encoding; cStringUsingEncoding answers a
    // null pointer in the same case.
    EXPECT_EQ(s->lengthOfBytesUsingEncoding(ZoASCIIStringEncoding), 0u);
    EXPECT_STREQ(S("abc")->cStringUsingEncoding(ZoASCIIStringEncoding), "abc");
    EXPECT_EQ(s->cStringUsingEncoding(ZoASCIIStringEncoding), nullptr);
}

TEST(StringEscaping, PercentEscapesAgreeWithUrllibQuote) {
    int checked = 0;
    for (auto& l : oracle()) {
        // With position 0, rfind looks only at the start of the line, so this is a test for a
        // prefix.
        if (l.rfind("QUOTE ", 0) != 0) continue;
        std::istringstream in(l.substr(6));
        std::string safeHex, expected;
        // The character comes as a number because a space or a control character would upset the
        // splitting of the line.
        int code;
        in >> safeHex >> code >> expected;
        auto safeBytes = unhex(safeHex);
        auto safe = ZoString::stringWithBytes(safeBytes.data(), safeBytes.size(), ZoASCIIStringEncoding);
        ZoUnichar c = static_cast<ZoUnichar>(code);
        auto text = ZoString::stringWithCharacters(&c, 1);
        // The third argument would name characters to escape regardless; null adds none, so only
        // the safe set departs from the default.
        auto got = text->stringByAddingPercentEscapes(ZoUTF8StringEncoding, safe, nullptr);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->utf8(), expected) << "code " << code << " safe '" << safe->utf8() << "'";
        // And back.
        auto back = got->stringByReplacingPercentEscapesUsingEncoding(ZoUTF8StringEncoding);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(text)) << code;
        ++checked;
    }
    // An exact 384, so that a script which stops early fails the test even when the cases it gave
    // were right.
    EXPECT_EQ(checked, 3 * 128);
    // Non-ASCII goes through the encoding, and broken escapes are refused.
    EXPECT_EQ(S("\xc3\xa9 x")->stringByAddingPercentEscapesUsingEncoding(ZoUTF8StringEncoding)->utf8(), "%C3%A9%20x");
    // These fail for different reasons: z is no hex digit, the second escape is cut short, and the
    // third decodes to a byte that is not valid UTF-8.
    EXPECT_FALSE(S("%zz")->stringByReplacingPercentEscapesUsingEncoding(ZoUTF8StringEncoding));
    EXPECT_FALSE(S("%4")->stringByReplacingPercentEscapesUsingEncoding(ZoUTF8StringEncoding));
    EXPECT_FALSE(S("%ff")->stringByReplacingPercentEscapesUsingEncoding(ZoUTF8StringEncoding));
    // The byte refused as UTF-8 is a letter in Latin-1, U+00FF, which is C3 BF once written as
    // UTF-8.
    EXPECT_EQ(S("%ff")->stringByReplacingPercentEscapesUsingEncoding(ZoISOLatin1StringEncoding)->utf8(), "\xc3\xbf");
    // The fixed legal characters, escaped on request.
    auto legal = S("!$&'()*+,./:;=?@~");
    // The same string is the text and the set to escape, so characters that may normally stand in
    // a URL are escaped as well.
    EXPECT_EQ(legal->stringByAddingPercentEscapes(ZoUTF8StringEncoding, nullptr, legal)->utf8(),
              "%21%24%26%27%28%29%2A%2B%2C%2E%2F%3A%3B%3D%3F%40%7E");
}

TEST(StringFormat, PrintfConversionsAndObjects) {
    struct {
        // Formatting happens while the table is built, so these are finished strings. The short
        // conversions cut their argument to size: 300 - 256 is 44 for %hhd, and 70000 - 65536 is
        // 4464 for %hd.
        Ref<ZoString> got;
        const char* expected;
    } cases[] = {
        {ZoString::stringWithFormat("%d|%5d|%-5d|%05d", 42, 42, 42, 42), "42|   42|42   |00042"},
        {ZoString::stringWithFormat("%u %x %X %o", 4294967295u, 255, 255, 8), "4294967295 ff FF 10"},
        {ZoString::stringWithFormat("%lld %llu %qd", -9223372036854775807LL - 1, 18446744073709551615ULL, 5LL),
         "-9223372036854775808 18446744073709551615 5"},
        {ZoString::stringWithFormat("%zu %ld", static_cast<std::size_t>(7), -3L), "7 -3"},
        {ZoString::stringWithFormat("%.3f %e %g", 3.14159, 1000.0, 0.0001), "3.142 1.000000e+03 0.0001"},
        {ZoString::stringWithFormat("%s|%.2s|%5s", "abc", "abc", "ab"), "abc|ab|   ab"},
        {ZoString::stringWithFormat("%@ and %@", S("x"), ZoNumber::numberWithInt(3)), "x and 3"},
        {ZoString::stringWithFormat("%@", static_cast<ZoObject*>(nullptr)), "(null)"},
        {ZoString::stringWithFormat("%2$@-%1$d", 7, S("y")), "y-7"},
        {ZoString::stringWithFormat("100%% %c%C", 'A', 0x20AC), "100% A\xe2\x82\xac"},
        {ZoString::stringWithFormat("%*d|%.*s", 4, 1, 2, "abcdef"), "   1|ab"},
        {ZoString::stringWithFormat("%s", "caf\xc3\xa9"), "caf\xc3\xa9"},
        {ZoString::stringWithFormat("%s", "\xe9t\xe9"), "\xc3\xa9t\xc3\xa9"},  // not UTF-8: read as Latin-1
        {ZoString::stringWithFormat("trailing %"), "trailing %"},
        {ZoString::stringWithFormat("%hhd %hd", 300, 70000), "44 4464"},
        {ZoString::stringWithFormat(S("%@!"), S("fmt")), "fmt!"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got->utf8(), c.expected);
    // An argument's own percent signs stay literal.
    EXPECT_EQ(ZoString::stringWithFormat("%@", S("100%d"))->utf8(), "100%d");
}

TEST(StringParsing, NumbersAndBooleans) {
    struct {
        const char* text;
        // Reads leading digits after optional spaces and a sign, stops at the first other
        // character, and holds at the limits of int when the number is too large.
        int i;
        // Exact for eleven digits, where the int column is at its limit, and held at its own
        // maximum for twenty.
        long long ll;
        // Takes fractions and exponents that the integer readings stop at: "1e3" is 1000 here and
        // 1 there.
        double d;
        // Words and numbers both count. "0001" is true for its non-zero digit after the leading
        // zeros, while "00", "no" and "abc" are false.
        bool b;
    } cases[] = {
        {"42", 42, 42, 42, true},        {"  -17xyz", -17, -17, -17, true}, {"+5", 5, 5, 5, true},
        {"", 0, 0, 0, false},            {"abc", 0, 0, 0, false},             {"3.75", 3, 3, 3.75, true},
        {"99999999999", 2147483647, 99999999999LL, 99999999999.0, true},
        {"-99999999999", -2147483647 - 1, -99999999999LL, -99999999999.0, true},
        {"1e3", 1, 1, 1000, true},       {"YES", 0, 0, 0, true},              {"no", 0, 0, 0, false},
        {"true", 0, 0, 0, true},         {"0001", 1, 1, 1, true},             {"00", 0, 0, 0, false},
        {"99999999999999999999", 2147483647, 9223372036854775807LL, 1e20, true},
    };
    for (auto& c : cases) {
        auto s = S(c.text);
        EXPECT_EQ(s->intValue(), c.i) << c.text;
        EXPECT_EQ(s->longLongValue(), c.ll) << c.text;
        EXPECT_DOUBLE_EQ(s->doubleValue(), c.d) << c.text;
        EXPECT_EQ(s->boolValue(), c.b) << c.text;
    }
}

TEST(StringPaths, ComponentsAndExtensions) {
    struct {
        const char* path;
        const char* last;
        const char* ext;
        // A trailing slash does not count as an empty last part, so "/tmp/" has the parent "/". A
        // bare name has an empty parent, and the root is its own.
        const char* deletingLast;
        // Only a dot inside the last component matters, and not one that begins it: ".hidden" and
        // "a/b.c/d" stay whole. With two dots the last one decides.
        const char* deletingExt;
    } cases[] = {
        {"/tmp/scratch.tiff", "scratch.tiff", "tiff", "/tmp", "/tmp/scratch"},
        {"/tmp/", "tmp", "", "/", "/tmp"},
        {"scratch", "scratch", "", "", "scratch"},
        {"/", "/", "", "/", "/"},
        {"a/b.c/d", "d", "", "a/b.c", "a/b.c/d"},
        {".hidden", ".hidden", "", "", ".hidden"},
        {"/x/archive.tar.gz", "archive.tar.gz", "gz", "/x", "/x/archive.tar"},
    };
    for (auto& c : cases) {
        auto p = S(c.path);
        EXPECT_EQ(p->lastPathComponent()->utf8(), c.last) << c.path;
        EXPECT_EQ(p->pathExtension()->utf8(), c.ext) << c.path;
        EXPECT_EQ(p->stringByDeletingLastPathComponent()->utf8(), c.deletingLast) << c.path;
        EXPECT_EQ(p->stringByDeletingPathExtension()->utf8(), c.deletingExt) << c.path;
    }
    EXPECT_EQ(S("/tmp")->stringByAppendingPathComponent(S("scratch.tiff"))->utf8(), "/tmp/scratch.tiff");
    // Slashes at the join are merged into one, and a trailing one on the added part is dropped.
    EXPECT_EQ(S("/tmp/")->stringByAppendingPathComponent(S("/x/"))->utf8(), "/tmp/x");
    EXPECT_EQ(S("/")->stringByAppendingPathComponent(S("x"))->utf8(), "/x");
    // The "." goes, "b" and ".." cancel each other, and the double slash becomes single.
    EXPECT_EQ(S("/a/./b/../c//d")->stringByStandardizingPath()->utf8(), "/a/c/d");
    auto comps = S("/usr/lib/")->pathComponents();
    // The parts are "/", "usr", "lib" and a final "/" that stands for the trailing slash.
    ASSERT_EQ(comps->count(), 4u);
    EXPECT_EQ(static_cast<ZoString*>(comps->objectAtIndex(0))->utf8(), "/");
    EXPECT_EQ(static_cast<ZoString*>(comps->objectAtIndex(3))->utf8(), "/");
}

TEST(StringEditing, TrimSplitReplaceCase) {
    auto ws = ZoCharacterSet::whitespaceAndNewlineCharacterSet();
    EXPECT_EQ(S(" \t a b \n")->stringByTrimmingCharactersInSet(ws)->utf8(), "a b");
    EXPECT_EQ(S("   ")->stringByTrimmingCharactersInSet(ws)->utf8(), "");
    auto parts = S("a,b,,c")->componentsSeparatedByString(S(","));
    // Two separators in a row leave an empty part between them, so positions are kept.
    ASSERT_EQ(parts->count(), 4u);
    EXPECT_EQ(static_cast<ZoString*>(parts->objectAtIndex(2))->length(), 0u);
    EXPECT_EQ(S("aXbXc")->stringByReplacingOccurrencesOfString(S("X"), S("--"))->utf8(), "a--b--c");
    auto m = ZoMutableString::stringWithUTF8String("Hello hello HELLO");
    // The whole length is passed as the range, though the text shrinks from 17 units to 11 during
    // the work. The result is the number of replacements.
    EXPECT_EQ(m->replaceOccurrencesOfString(S("hello"), S("bye"), ZoCaseInsensitiveSearch, {0, m->length()}), 3u);
    EXPECT_EQ(m->utf8(), "bye bye bye");
    // One letter can become two: six characters in, seven out.
    EXPECT_EQ(S("stra\xc3\x9f" "e")->uppercaseString()->utf8(), "STRASSE");
    EXPECT_EQ(S("\xc3\x89T\xc3\x89")->lowercaseString()->utf8(), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(S("hello wORLD")->capitalizedString()->utf8(), "Hello World");
    EXPECT_EQ(S("e\xcc\x81")->precomposedStringWithCanonicalMapping()->utf8(), "\xc3\xa9");
    EXPECT_EQ(S("\xc3\xa9")->decomposedStringWithCanonicalMapping()->length(), 2u);
    auto digits = ZoCharacterSet::decimalDigitCharacterSet();
    EXPECT_EQ(S("abc123")->rangeOfCharacterFromSet(digits).location, 3u);
    // The search from the end for a non-digit passes over 123 and stops at c.
    EXPECT_EQ(S("abc123")->rangeOfCharacterFromSet(digits->invertedSet(), ZoBackwardsSearch).location, 2u);
    auto custom = ZoCharacterSet::characterSetWithCharactersInString(S("\xf0\x9f\x98\x80" "x"));
    // U+1F600 needs two UTF-16 units, so it cannot be asked for through the single-unit test used
    // on the next line.
    EXPECT_TRUE(custom->longCharacterIsMember(0x1F600));
    EXPECT_FALSE(custom->characterIsMember(u'y'));
    // The range would end at 7 in a string of three. An index equal to the length is out of bounds
    // too, as the next line shows.
    EXPECT_THROW(S("abc")->substringWithRange({2, 5}), ZoRaised);
    EXPECT_THROW(S("abc")->characterAtIndex(3), ZoRaised);
}

TEST(URL, PartsAndRelativeResolution) {
    auto u = ZoURL::URLWithString(S("http://user:pw@example.com:8080/a/b%20c;p?q=1#frag"));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme()->utf8(), "http");
    EXPECT_EQ(u->user()->utf8(), "user");
    EXPECT_EQ(u->password()->utf8(), "pw");
    EXPECT_EQ(u->host()->utf8(), "example.com");
    EXPECT_EQ(u->port()->intValue(), 8080);
    // The path comes without its escapes and without the ";p" parameter, which has an accessor of
    // its own.
    EXPECT_EQ(u->path()->utf8(), "/a/b c");
    EXPECT_EQ(u->parameterString()->utf8(), "p");
    EXPECT_EQ(u->query()->utf8(), "q=1");
    EXPECT_EQ(u->fragment()->utf8(), "frag");
    EXPECT_EQ(u->rangeOfComponent(ZoURLComponent::Host), ZoMakeRange(15, 11));
    // With an authority the resource specifier is what follows the path,
    // after its separator; without one, all after the scheme's colon.
    EXPECT_EQ(u->rangeOfComponent(ZoURLComponent::ResourceSpecifier), ZoMakeRange(40, 10));
    EXPECT_EQ(ZoURL::URLWithString(S("http://a/b"))->rangeOfComponent(ZoURLComponent::ResourceSpecifier).location,
              ZoNotFound);
    // The "#" stands at index 10 and is left out, so the range is the one character after it.
    EXPECT_EQ(ZoURL::URLWithString(S("http://a/b#f"))->rangeOfComponent(ZoURLComponent::ResourceSpecifier),
              ZoMakeRange(11, 1));
    EXPECT_EQ(ZoURL::URLWithString(S("mailto:x@y"))->rangeOfComponent(ZoURLComponent::ResourceSpecifier),
              ZoMakeRange(7, 3));
    // The accessor differs from the range above: it answers all that follows the scheme's colon,
    // authority included.
    EXPECT_EQ(u->resourceSpecifier()->utf8(), "//user:pw@example.com:8080/a/b%20c;p?q=1#frag");
    EXPECT_FALSE(ZoURL::URLWithString(S("http://bad host/")));
    EXPECT_FALSE(ZoURL::URLWithString(S("http://x/%zz")));
    auto ipv6 = ZoURL::URLWithString(S("http://[::1]:9/x"));
    ASSERT_TRUE(ipv6);
    // The brackets only keep the address's colons apart from the port's, and are not part of the
    // host.
    EXPECT_EQ(ipv6->host()->utf8(), "::1");
    EXPECT_EQ(ipv6->port()->intValue(), 9);

    // RFC 3986's own examples.
    auto base = ZoURL::URLWithString(S("http://a/b/c/d;p?q"));
    // The base's last segment is replaced, so "g" lands beside d. A query alone keeps "d;p", a
    // fragment alone keeps the query too, and ".." steps beyond the root are dropped. "g;x=1" is a
    // single segment, so the ".." after it removes all of it.
    struct {
        const char* ref;
        const char* expected;
    } refs[] = {{"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},     {"g/", "http://a/b/c/g/"},
                {"/g", "http://a/g"},          {"//g", "http://g"},           {"?y", "http://a/b/c/d;p?y"},
                {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q#s"}, {"..", "http://a/b/"},
                {"../g", "http://a/b/g"},      {"../../g", "http://a/g"},     {"../../../g", "http://a/g"},
                {"g;x=1/../y", "http://a/b/c/y"}, {"", "http://a/b/c/d;p?q"}};
    for (auto& r : refs) {
        auto rel = ZoURL::URLWithString(S(r.ref), base);
        ASSERT_TRUE(rel) << r.ref;
        EXPECT_EQ(rel->absoluteString()->utf8(), r.expected) << r.ref;
    }
    auto file = ZoURL::fileURLWithPath(S("/tmp/a b.txt"));
    // The authority is empty and the path begins with a slash, hence three slashes in a row. The
    // space is escaped here and comes back in path().
    EXPECT_EQ(file->absoluteString()->utf8(), "file:///tmp/a%20b.txt");
    EXPECT_TRUE(file->isFileURL());
    EXPECT_EQ(file->path()->utf8(), "/tmp/a b.txt");
}

TEST(StringEncoding, NonLossyASCII) {
    struct {
        const char* text;
        // A doubled backslash in this source is one in the data. A character beyond U+FFFF becomes
        // two escapes, one for each surrogate, and a real backslash is doubled so that it cannot
        // be taken for an escape.
        const char* bytes;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\\u00e9"},
        {"back\\slash", "back\\\\slash"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\\u20ac\\ud83d\\ude00"},
    };
    for (auto& c : cases) {
        auto d = S(c.text)->dataUsingEncoding(ZoNonLossyASCIIStringEncoding);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->view(), c.bytes);
        auto back = ZoString::stringWithData(d, ZoNonLossyASCIIStringEncoding);
        ASSERT_TRUE(back);
        // Reading back has to join the surrogate pair again and halve the doubled backslash to
        // reach the starting text.
        EXPECT_EQ(back->utf8(), c.text);
    }
    // Octal escapes read too; bytes outside ASCII and broken \u escapes do not.
    EXPECT_EQ(ZoString::stringWithCString("\\351t\\351", ZoNonLossyASCIIStringEncoding)->utf8(), "\xc3\xa9t\xc3\xa9");
    EXPECT_FALSE(ZoString::stringWithCString("\xe9", ZoNonLossyASCIIStringEncoding));
    // The escape needs four hex digits; the x in third place makes the whole string fail, not just
    // that character.
    EXPECT_FALSE(ZoString::stringWithCString("\\u12x4", ZoNonLossyASCIIStringEncoding));
}
