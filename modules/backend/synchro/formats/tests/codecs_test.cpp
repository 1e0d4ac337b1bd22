// Value codecs: quoted-printable, base64, charsets (UTF-7 included),
// escaping; case tables, and Python's quopri, base64 and utf_7 as oracles.
#include <gtest/gtest.h>

#include <random>

#include "CommonParserSteps.hpp"
#include "formats/CommonParser.hpp"
#include "formats_support.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace formats;
using fmttest::dataOf;
using fmttest::hex;
using fmttest::str;
using fmttest::unhex;

namespace {

// Parser with no words of its own: the lookup returns null for any bare parameter word. The tests
// use it to reach the charset and escaping methods, which depend on settings held by an instance.
class CodecParser : public CommonParserSteps<CommonParser> {
public:
    // Two steps: make builds the object, then initBase takes the settings from the context.
    // Without a context the default settings hold, and EscapingBySettings checks those first.
    static Ref<CodecParser> create(ZoDictionary* context = nullptr) {
        auto p = make<CodecParser>();
        p->initBase(nullptr, context);
        return p;
    }
    Ref<ZoString> getParamNameForWellKnownValue(const std::uint8_t*, std::uint32_t, bool) const override { return nullptr; }
};

// Both parser calls edit the string in place, so the text is copied into a mutable string and read
// back from it afterwards. With `part` set the text counts as one component of a structured value,
// where a semicolon is escaped even under default settings.
std::string esc(CodecParser* p, const std::string& text, bool part, bool undo = false) {
    auto s = ZoMutableString::stringWithUTF8String(text);
    if (undo) p->unescapeString(s, part);
    else p->escapeString(s, part);
    return s->utf8();
}

std::string utf8Of(const std::u16string& s) { return ZoString::stringWithU16(s)->utf8(); }

}  // namespace

TEST(CodecsTest, QuotedPrintableCases) {
    // The two characters after "=" are read the way C's strtol reads a number: a leading blank or
    // sign is accepted and reading stops at the first character that is no hex digit. So "=4G"
    // gives 0x04 and "=-1" gives 0xFF. With no digit at all, as in "=GZ", or fewer than two
    // characters left, as in "ab=4", the text stays as it is. A "=" before a line break joins the
    // lines.
    const std::pair<std::string, std::string> decode[] = {
        {"a=3Db", "a=b"},        {"=e9", "\xE9"},       {"ab=4", "ab=4"},  {"x=\r\ny", "xy"},
        {"x=\ny", "xy"},         {"=GZ", "=GZ"},        {"= 9z", "\x09z"}, {"=", "="},
        {"=4G", "\x04"},        {"=-1", "\xFF"},       {"", ""},
    };
    for (auto& [in, out] : decode) EXPECT_EQ(str(CommonSteps::decodeQuotedPrintable(dataOf(in))), out) << in;
    // Blank, tab, CR and LF are coded as well as "=", 0x7F and 0x80, so the coded text holds no
    // raw line break and can stand in a single content line.
    EXPECT_EQ(str(CommonSteps::encodeQuotedPrintable(dataOf(std::string(" \r\n=\t\x7F\x80~!<>", 11)))),
              "=20=0D=0A=3D=09=7F=80~!<>");
    EXPECT_EQ(CommonSteps::decodeQuotedPrintable(nullptr), nullptr);
    EXPECT_EQ(CommonSteps::encodeQuotedPrintable(nullptr), nullptr);
}

TEST(CodecsTest, Base64Cases) {
    // Padding is optional. A leftover single character carries just 6 bits and yields no byte, so
    // "YWJjZ" gives "abc". Decoding ends at the first character outside the alphabet: from
    // "YW\r\nJj" the 12 bits of "YW" give one whole byte, "a". Folded values must therefore be
    // joined before they come here.
    const std::pair<std::string, std::string> decode[] = {
        {"YWJj", "abc"}, {"YWJjZA==", "abcd"}, {"YWJjZGU=", "abcde"}, {"YWJjZA", "abcd"},
        {"YWJjZ", "abc"}, {"YW\r\nJj", "a"},   {"", ""},              {"*YWJj", ""},
    };
    for (auto& [in, out] : decode) EXPECT_EQ(str(CommonSteps::decodeBase64(dataOf(in))), out) << in;
    EXPECT_EQ(str(CommonSteps::encodeBase64(dataOf("abcd"))), "YWJjZA==");
    EXPECT_EQ(CommonSteps::encodeBase64(dataOf("")), nullptr);
    // With the 8-bit encoding the bytes pass through, so "=3D" is not taken for a coded equals
    // sign.
    EXPECT_EQ(str(CommonSteps::decodeData(dataOf("a=3D"), kEncoding8Bit)), "a=3D");
    // The length is given because a plain literal would end at the NUL. NUL and bytes from 0x80 up
    // force an encoding, while a tab and "~" do not.
    EXPECT_TRUE(CommonSteps::propValueMustBeEncoded(dataOf(std::string("a\0", 2))));
    EXPECT_TRUE(CommonSteps::propValueMustBeEncoded(dataOf("\x80")));
    EXPECT_FALSE(CommonSteps::propValueMustBeEncoded(dataOf("plain; text\t~")));
}

// Checks both directions: Python must read what the encoders here write, and the decoders here
// must read what Python writes. The fixed seed makes a failing sample number repeatable.
TEST(CodecsTest, QuotedPrintableAndBase64AgainstPython) {
    std::mt19937 rng(1234);
    std::string input;
    std::vector<std::string> samples;
    for (int i = 0; i < 300; ++i) {
        std::string s(rng() % 200, '\0');
        for (auto& c : s) c = static_cast<char>(rng() % 256);
        // The literal has 13 characters, so the modulus keeps its closing NUL out of the draw.
        if (i % 3 == 0)  // mostly text, with line breaks and equals signs
            for (auto& c : s) c = " =\r\nabcXYZ\t.\xE9"[rng() % 13];
        samples.push_back(s);
        // One line per sample with three hex fields; hex keeps line breaks and blanks in the
        // sample from upsetting that layout.
        input += hex(s) + " " + hex(str(CommonSteps::encodeQuotedPrintable(dataOf(s)))) + " " +
                 hex(str(CommonSteps::encodeBase64(dataOf(s)))) + "\n";
    }
    // Splitting at a single blank keeps an empty first field in its place. With istext=False
    // Python codes CR and LF as data, so the decoder has to return them unchanged. The printed
    // line is two one-digit flags followed by two hex fields.
    const std::string script = R"(
import sys, quopri, base64, binascii
for line in sys.stdin:
    parts = line.split(' ')
    raw = binascii.unhexlify(parts[0]); ours_qp = binascii.unhexlify(parts[1]); ours_b64 = binascii.unhexlify(parts[2].strip())
    ok_qp = quopri.decodestring(ours_qp) == raw
    ok_b64 = (base64.b64decode(ours_b64) == raw) and (ours_b64 == base64.b64encode(raw) or not raw)
    print(int(ok_qp), int(ok_b64), binascii.b2a_qp(raw, quotetabs=True, istext=False).hex(), base64.encodebytes(raw).hex())
)";
    auto out = fmttest::lines(fmttest::runPython(script, input));
    // An assertion, not an expectation: the loop below indexes the output by sample number.
    ASSERT_EQ(out.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Fixed columns: the flags stand at 0 and 2, and the hex fields start at 4.
        std::string qpFlag = out[i].substr(0, 1), b64Flag = out[i].substr(2, 1);
        auto rest = out[i].substr(4);
        auto sp = rest.find(' ');
        std::string pyQP = unhex(rest.substr(0, sp)), pyB64 = unhex(rest.substr(sp + 1));
        EXPECT_EQ(qpFlag, "1") << "python cannot read our quoted-printable of sample " << i;
        EXPECT_EQ(b64Flag, "1") << "python disagrees with our base64 of sample " << i;
        // Python wraps long quoted-printable lines with soft breaks, so this covers joining as
        // well as the =XX codes.
        EXPECT_EQ(str(CommonSteps::decodeQuotedPrintable(dataOf(pyQP))), samples[i]) << "sample " << i;
        // Python's base64 has line breaks: decode line by line, as unfolded values are.
        std::string joined;
        for (char c : pyB64)
            if (c != '\n') joined += c;
        EXPECT_EQ(str(CommonSteps::decodeBase64(dataOf(joined))), samples[i]) << "sample " << i;
    }
}

TEST(CodecsTest, Utf7AgainstPython) {
    std::mt19937 rng(99);
    auto p = CodecParser::create();
    std::vector<std::u16string> texts;
    std::string input;
    for (int i = 0; i < 200; ++i) {
        std::u16string t;
        int n = static_cast<int>(rng() % 30);
        for (int k = 0; k < n; ++k) {
            unsigned r = rng() % 10;
            // Four draws in ten are printable ASCII, four lie in 0xA0 to 0xD79F, just below the
            // surrogates, and two in 0x10000 to 0x10FFF, which need a surrogate pair. A lone
            // surrogate is never drawn, as Python could not decode it from UTF-8.
            char32_t c = r < 4 ? U' ' + rng() % 95 : r < 8 ? 0xA0 + rng() % 0xD700 : 0x10000 + rng() % 0x1000;
            if (c < 0x10000) t += static_cast<char16_t>(c);
            else {
                // Splits the code point into a surrogate pair: 0x10437 leaves 0x437, which gives
                // 0xD801 and 0xDC37.
                c -= 0x10000;
                t += static_cast<char16_t>(0xD800 + (c >> 10));
                t += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
            }
        }
        // An empty text gets a character here, because the script's split() must find two fields
        // on each line.
        if (t.find(u'\x80') != std::u16string::npos || t.empty()) t += u"\u00e9";  // never plain ASCII
        texts.push_back(t);
        auto s = make<ZoMutableString>(t);
        // The last argument may be null when the caller has no use for the ASCII flag.
        auto ours = p->getDataFromString(s, kCharsetUTF7, false, false, nullptr);
        ASSERT_TRUE(ours) << i;
        input += hex(utf8Of(t)) + " " + hex(str(ours)) + "\n";
    }
    const std::string script = R"(
import sys, binascii
for line in sys.stdin:
    a, b = line.split()
    text = binascii.unhexlify(a).decode('utf-8')
    print(int(binascii.unhexlify(b).decode('utf-7') == text), text.encode('utf-7').hex())
)";
    auto out = fmttest::lines(fmttest::runPython(script, input));
    ASSERT_EQ(out.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(out[i].substr(0, 1), "1") << "python cannot read our UTF-7 of text " << i;
        // Column 2 is where Python's own UTF-7 starts, after the flag and a blank. Comparing
        // UTF-16 units afterwards also checks that surrogate pairs survive.
        auto back = p->getStringFromData(dataOf(unhex(out[i].substr(2))), kCharsetUTF7, false, false);
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(back->u16(), texts[i]) << i;
    }
}

TEST(CodecsTest, CharsetConversions) {
    auto p = CodecParser::create();
    bool ascii = false;
    auto s = ZoMutableString::stringWithUTF8String("a\nb");
    // The fourth argument turns LF into CRLF on the way out, and its counterpart in
    // getStringFromData turns CRLF back into LF. The flag reports whether the text was plain
    // ASCII, which the line writer needs to know before it names a charset.
    EXPECT_EQ(str(p->getDataFromString(s, kCharsetUTF8, false, true, &ascii)), "a\r\nb");
    EXPECT_TRUE(ascii);
    s = ZoMutableString::stringWithUTF8String("\xC3\xA9");
    EXPECT_EQ(str(p->getDataFromString(s, kCharsetISOLatin1, false, false, &ascii)), "\xE9");
    EXPECT_FALSE(ascii);
    s = ZoMutableString::stringWithUTF8String("\xE2\x82\xAC");  // not in Latin-1
    // A character the charset cannot hold makes the whole conversion return null; nothing is
    // replaced or dropped.
    EXPECT_EQ(p->getDataFromString(s, kCharsetISOLatin1, false, false, &ascii), nullptr);
    EXPECT_EQ(p->getDataFromString(s, kCharsetUSASCII, false, false, &ascii), nullptr);
    // U+20AC is 0010 0000 1010 1100; padded to 18 bits it makes the sextets 8, 10 and 48, written
    // I, K and w.
    EXPECT_EQ(str(p->getDataFromString(s, kCharsetUTF7, false, false, &ascii)), "+IKw-");

    EXPECT_EQ(p->getStringFromData(dataOf("caf\xE9"), kCharsetISOLatin1, false, false)->utf8(), "caf\xC3\xA9");
    EXPECT_EQ(p->getStringFromData(dataOf("a\r\nb"), kCharsetUTF8, false, true)->utf8(), "a\nb");
    // 0xE9 opens a three-byte UTF-8 sequence that never comes, so the result is null, not a text
    // cut short.
    EXPECT_EQ(p->getStringFromData(dataOf("caf\xE9"), kCharsetUTF8, false, false), nullptr);
    EXPECT_EQ(p->getStringFromData(dataOf("caf\xE9"), kCharsetEmpty, false, false), nullptr);  // ASCII
    EXPECT_EQ(p->getStringFromData(dataOf("+IKw-"), kCharsetUTF7, false, false)->utf8(), "\xE2\x82\xAC");
    EXPECT_EQ(p->getStringFromData(dataOf("+\xFF-"), kCharsetUTF7, false, false), nullptr);
}

TEST(CodecsTest, EscapingBySettings) {
    auto plain = CodecParser::create();
    EXPECT_EQ(esc(plain, "a;b\\c", false), "a;b\\c");
    // By default a component has its semicolon escaped but its backslash left alone.
    EXPECT_EQ(esc(plain, "a;b\\c", true), "a\\;b\\c");
    EXPECT_EQ(esc(plain, "a\\;b", true, true), "a;b");

    // The backslash is asked for twice, by EscapeBackslash and by the list, to check that it is
    // still doubled just once.
    auto list = ZoArray::arrayWithObjects({ZoStr("\\"), ZoStr(","), ZoStr(";")});
    auto all = CodecParser::create(ZoDictionary::dictionaryWithPairs(
        {{ZoStr("EscapeBackslash"), ZoNumber::yes()}, {ZoStr("EscapeStrings"), list},
         {ZoStr("EscapeSemicolonInNotComponedValues"), ZoNumber::yes()}}));
    EXPECT_EQ(esc(all, "a\\b,c;d", false), "a\\\\b\\,c\\;d");  // the backslash once, not twice
    EXPECT_EQ(esc(all, "a\\\\b\\,c\\;d", false, true), "a\\b,c;d");
    // Escaping and then unescaping must give back the text, also when it already holds backslashes
    // in front of characters from the list.
    for (const char* t : {"", "x", "\\\\;,", "a,b;c\\d"}) EXPECT_EQ(esc(all, esc(all, t, false), false, true), t) << t;
}

TEST(CodecsTest, ReplaceInBuffer) {
    char buf[16] = "aXbXc";
    EXPECT_TRUE(CommonSteps::replaceStr("X", "--", buf, sizeof buf));
    EXPECT_STREQ(buf, "a--b--c");
    EXPECT_TRUE(CommonSteps::replaceStr("--", "", buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");
    // Six bytes hold "aYYbX" and its NUL exactly. The second replacement would need a seventh, so
    // the call returns false and leaves the first one in place.
    char small[6] = "aXbX";
    EXPECT_FALSE(CommonSteps::replaceStr("X", "YY", small, sizeof small));
    EXPECT_STREQ(small, "aYYbX");
    EXPECT_FALSE(CommonSteps::replaceStr(nullptr, "a", buf, sizeof buf));
}
