// The user-typed URL reader: host names against Python's IDNA codec,
// references against RFC 3986's examples (and urllib's urljoin), and the
// edge cases of typed addresses.
#include <gtest/gtest.h>

#include <sstream>

#include "pasta_temp.hpp"
#include "synctool/ZoStringExtras.hpp"
#include "synctool/ZoURLExtras.hpp"

using namespace synctool;
using zo::ZoStr;

namespace {

// Counted in the string's own units, not UTF-8 bytes: "ü" is one unit though it takes two bytes in
// the source. The string must not be null.
ZoRange whole(const ZoString* s) { return {0, s->length()}; }

std::string text(const ZoString* s) { return s ? s->utf8() : "<none>"; }
std::string text(const ZoURL* u) { return u ? u->absoluteString()->utf8() : "<none>"; }

// One line per case in, one line per answer out: the converted host, or
// "<none>" where the codec raises or changes nothing.
const char* const kIdnaOracle = R"(
import sys, encodings.idna
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    way, host = line.split("\t", 1)
    try:
        out = host.encode("idna").decode("ascii") if way == "E" else host.encode("ascii").decode("idna")
    except Exception:
        out = None
    print("<none>" if out is None or out == host else out)
)";

// The first input line is the base, the rest are references. The slice drops the empty piece after
// the last newline, so the input must end in a newline or the last reference is lost. Empty lines
// in between are kept, since "" is itself a reference to resolve.
const char* const kJoinOracle = R"(
import sys
from urllib.parse import urljoin
base, *refs = sys.stdin.read().split("\n")
for ref in refs[:-1]:
    print(urljoin(base, ref))
)";

// Keeps empty lines but adds none for the final newline, so the size of the answer equals the
// number of lines the script printed.
std::vector<std::string> lines(const std::string& all) {
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(HostNames, BothDirectionsAgainstPythonsIdnaCodec) {
    // A DNS label holds at most 63 characters. Sixty-four "a" are one too many as they stand;
    // sixty-four "ü" are too many once converted. Python raises for both, so the converter has to
    // leave both alone.
    const std::string longLabel(64, 'a'), longUnicodeLabel = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\xC3\xBC";  // ü
        return s;
    }();
    // One unit above the 2,048 that the host mapping accepts. The codec refuses it as well,
    // because it is a single label.
    std::string overLong;
    for (int i = 0; i < 2049; ++i) overLong += "\xC3\xA9";  // é, 2,049 units
    struct Row {
        char way;  // E encode, D decode
        std::string host;
    } rows[] = {
        {'E', "bücher.example"},
        {'E', "пример.испытание"},
        {'E', "例子。测试"},
        {'E', "straße.example"},
        {'E', "BÜCHER.Example"},
        {'E', "hôst.example"},
        {'E', "example.com"},
        {'E', longLabel + ".example"},
        {'E', longUnicodeLabel + ".example"},
        {'E', "ü@evil.example"},
        {'E', overLong},
        {'D', "xn--bcher-kva.example"},
        {'D', "xn--e1afmkfd.xn--80akhbyknj4f"},
        {'D', "xn--fsqu00a.xn--0zwm56d"},
        {'D', "strasse.example"},
        {'D', "example.com"},
    };
    std::string input;
    // A row becomes "E", a tab, the host and a newline. A host with a newline in it would split
    // into two cases and shift the answers after it.
    for (auto& r : rows) input += std::string(1, r.way) + "\t" + r.host + "\n";
    auto expected = lines(teste::rodarPython(kIdnaOracle, input));
    // Stops the test here when Python fails or prints too little; the loop below would otherwise
    // index past the end of the answers.
    ASSERT_EQ(expected.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto& r = rows[i];
        // Cut to 80 bytes so that a failure on the 2,049-unit host does not flood the log.
        SCOPED_TRACE(r.host.substr(0, 80));
        auto host = ZoStr(r.host);
        auto got = r.way == 'E' ? _web_encodeHostNameWithRange(host, whole(host))
                                : _web_decodeHostNameWithRange(host, whole(host));
        EXPECT_EQ(text(got), expected[i]);
        // The question and the conversion must agree: "needs" is true exactly when the conversion
        // yields a different host. An overlong label therefore answers false, although it is not
        // ASCII.
        bool needs = r.way == 'E' ? _web_hostNameNeedsEncodingWithRange(host, whole(host))
                                  : _web_hostNameNeedsDecodingWithRange(host, whole(host));
        EXPECT_EQ(needs, expected[i] != "<none>");
    }
    // The oracle agrees on the cases that matter most.
    EXPECT_EQ(expected[0], "xn--bcher-kva.example");
    // The ideographic full stop in "例子。测试" counts as a label separator and comes out as an
    // ordinary dot.
    EXPECT_EQ(expected[2], "xn--fsqu00a.xn--0zwm56d");
    // The codec folds "ß" to "ss", which leaves plain ASCII without an "xn--" label. Nothing
    // records the fold, so decoding "strasse.example" changes nothing.
    EXPECT_EQ(expected[3], "strasse.example");
    // A literal "@" inside the range goes through the conversion. Keeping user information out of
    // the range is the work of whoever finds the host.
    EXPECT_EQ(expected[9], "xn--@evil-jva.example");
}

// Percent-decoding before the conversion must not make one host into an
// authority with user information, a port or a path.
TEST(HostNames, ADecodedHostThatIsNoLongerOneHostStaysAsTyped) {
    // Each refused host decodes to a delimiter, a space, a line break or a fresh escape: "%2541"
    // becomes "%41", which a second decoding would turn into "A". The last row shows that harmless
    // escapes are decoded: "b%C3%BCcher" is read as "bücher" and then converted.
    struct Row {
        const char* host;
        const char* encoded;
    } rows[] = {
        {"ü%40evil.example", "<none>"},
        {"ü%3Aevil.example", "<none>"},
        {"ü%2Fevil.example", "<none>"},
        {"ü%3Fq.example", "<none>"},
        {"ü%23f.example", "<none>"},
        {"ü%5B1%5D.example", "<none>"},
        {"ü%5Cx.example", "<none>"},
        {"ü%2541.example", "<none>"},
        {"ü%20x.example", "<none>"},
        {"ü%0Ax.example", "<none>"},
        {"b%C3%BCcher.example", "xn--bcher-kva.example"},
    };
    for (auto& r : rows) {
        auto host = ZoStr(r.host);
        EXPECT_EQ(text(_web_encodeHostNameWithRange(host, whole(host))), r.encoded) << r.host;
    }
    // Through the whole reader the refused host is not converted but escaped: "ü" becomes its
    // UTF-8 bytes "%C3%BC", while the typed "%40" stays as it is and does not turn into "%2540".
    auto url = URLWithUserTypedString(ZoStr("http://ü%40evil.example/"));
    EXPECT_EQ(text(url), "http://%C3%BC%40evil.example/");
}

TEST(TypedAddresses, EdgeCases) {
    // The rows fix which parts may change: outer white space goes, the host is converted, other
    // non-ASCII characters and inner spaces are escaped. The scheme's case, the user name and the
    // port stay.
    struct Row {
        const char* typed;
        const char* url;
    } rows[] = {
        {"  www.example.com \t\n", "www.example.com"},
        {"http://bücher.example/ä b", "http://xn--bcher-kva.example/%C3%A4%20b"},
        {"http://user@hôst.example:8080/p", "http://user@xn--hst-kna.example:8080/p"},
        {"HTTP://BÜCHER.example", "HTTP://xn--bcher-kva.example"},
        {"http://例子。测试/", "http://xn--fsqu00a.xn--0zwm56d/"},
        {"example.com/a b", "example.com/a%20b"},
        {"ftp://x.example/\x7F", "ftp://x.example/%7F"},
        // No scheme before "://": no host is looked for.
        {"a b://bücher.example", "a%20b://b%C3%BCcher.example"},
        {"", ""},
    };
    for (auto& r : rows) EXPECT_EQ(text(URLWithUserTypedString(ZoStr(r.typed))), r.url) << r.typed;
    // Null in, null out. Empty text differs: the last row above expects a URL whose text is empty.
    EXPECT_EQ(URLWithUserTypedString(nullptr), nullptr);
    // Not a URL in UTF-8 nor in Latin-1.
    EXPECT_EQ(URLWithUserTypedString(ZoStr("http://x.example/<>")), nullptr);
}

TEST(TypedAddresses, HostRangesOfAuthoritiesAndMailAddresses) {
    auto ranges = [](const char* t) {
        std::vector<std::string> out;
        auto s = ZoStr(t);
        std::pair<ZoString*, std::vector<std::string>*> ctx{s.get(), &out};
        // The callback captures nothing, so the list travels through the void pointer. It points
        // at a local, which works because the hosts are reported before the call returns.
        forEachHostNameInURLString(
            s,
            [](const ZoString* text, ZoRange range, void* c) {
                static_cast<std::pair<ZoString*, std::vector<std::string>*>*>(c)->second->push_back(
                    text->substringWithRange(range)->utf8());
            },
            &ctx);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ranges("http://user@hôst.example:8080/p"), V{"hôst.example"});
    EXPECT_EQ(ranges("http://hôst.example"), V{"hôst.example"});
    // The authority ends at "?", so the "@" in the query does not mark the start of a host.
    EXPECT_EQ(ranges("http://hôst.example?q@x"), V{"hôst.example"});
    EXPECT_EQ(ranges("no host here"), V{});
    // A space cannot be part of a scheme, so "://" alone does not make the rest an authority.
    EXPECT_EQ(ranges("ht tp://hôst.example"), V{});
    // The scheme matches in either case, a comma starts the next address, and ">" ends a host
    // without belonging to it.
    EXPECT_EQ(ranges("MAILTO:a@ü.example,b@x.example>"), (V{"ü.example", "x.example"}));
    // The backslash keeps the inner quote from closing the string, so both "@" signs inside it are
    // passed over. The search also ends at "?", which leaves only the host between them.
    EXPECT_EQ(ranges("mailto:\"a@b\\\"@c\"@ü.example?cc=d@ü.example"), V{"ü.example"});
    EXPECT_EQ(ranges("mailto:\"never closed@ü.example"), V{});
    // Only the host after the quoted string changes; nothing after "?".
    EXPECT_EQ(text(mapHostNamesInString(ZoStr("mailto:\"a@b\"@bücher.example?subject=ü@ü.example"), true)),
              "mailto:\"a@b\"@xn--bcher-kva.example?subject=ü@ü.example");
    // The flag picks the direction: true encodes, false decodes.
    EXPECT_EQ(text(mapHostNamesInString(ZoStr("http://xn--bcher-kva.example/"), false)), "http://bücher.example/");
    // An all-ASCII text is handed back as it is, never converted.
    auto ascii = ZoStr("http://XN--BCHER-KVA.example/");
    EXPECT_EQ(mapHostNamesInString(ascii, true).get(), ascii.get());
    // A host above 2,048 units stays.
    std::string big = "http://";
    for (int i = 0; i < 2049; ++i) big += "é";
    auto mapped = mapHostNamesInString(ZoStr(big + "/"), true);
    EXPECT_EQ(text(mapped), big + "/");
}

TEST(TypedAddresses, HexDigitsAreUpperCase) {
    std::string digits;
    // Covers the valid arguments, 0 to 15. The results are ASCII, so the cast to char loses
    // nothing.
    for (int i = 0; i < 16; ++i) digits += static_cast<char>(hexDigitCharacter(i));
    EXPECT_EQ(digits, "0123456789ABCDEF");
}

namespace {
// RFC 3986, section 5.4, against "http://a/b/c/d;p?q".
const std::pair<const char*, const char*> kRfcExamples[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};
}  // namespace

TEST(References, ZoURLResolvesEveryRfcExample) {
    // The base keeps ";p?q" here, so the RFC's answers hold unchanged. The next test cuts it off
    // first.
    auto base = ZoURL::URLWithString(ZoStr("http://a/b/c/d;p?q"));
    ASSERT_TRUE(base);
    for (auto& [ref, expected] : kRfcExamples)
        EXPECT_EQ(text(ZoURL::URLWithString(ZoStr(ref), base)), expected) << ref;
}

// The reader first drops the base's resource specifier (";p?q"): only the
// references that keep the base's path, parameters or query differ.
TEST(References, TheReaderResolvesAgainstTheBaseWithoutItsResourceSpecifier) {
    auto base = ZoURL::URLWithString(ZoStr("http://a/b/c/d;p?q"));
    EXPECT_EQ(text(_webkit_URLByRemovingResourceSpecifier(base)), "http://a/b/c/d");
    // For "?y" the RFC keeps the parameters and gives "d;p?y"; with ";p?q" already gone the answer
    // is "d?y". References with a path of their own replace the last segment anyway, so they come
    // out the same.
    const std::map<std::string, std::string> differing = {
        {"", "http://a/b/c/d"}, {"?y", "http://a/b/c/d?y"}, {"#s", "http://a/b/c/d#s"}};
    // urllib gets the base already cut, so it resolves against the same address as the reader
    // does.
    std::string input = "http://a/b/c/d\n";
    for (auto& [ref, _] : kRfcExamples) input += std::string(ref) + "\n";
    auto joined = lines(teste::rodarPython(kJoinOracle, input));
    ASSERT_EQ(joined.size(), std::size(kRfcExamples));
    for (std::size_t i = 0; i < std::size(kRfcExamples); ++i) {
        auto [ref, rfc] = kRfcExamples[i];
        SCOPED_TRACE(ref);
        auto it = differing.find(ref);
        std::string expected = it == differing.end() ? rfc : it->second;
        auto data = ZoStr(ref)->dataUsingEncoding(zo::ZoUTF8StringEncoding);
        auto got = _web_URLWithData(data, base);
        EXPECT_EQ(text(got), expected);
        // The result is absolute and keeps no link to the base. A null result would pass this
        // line, but the text comparison above catches it.
        EXPECT_EQ(got ? got->baseURL() : nullptr, nullptr);
        // urllib reads "http:g" the lenient way, as "g".
        if (std::string(ref) != "http:g") {
            // Checks the expected value itself against a second implementation, not the reader.
            EXPECT_EQ(joined[i], expected);
        }
    }
    EXPECT_EQ(_web_URLWithData(nullptr, base), nullptr);
}

TEST(References, ComponentsRemovedAndOriginalBytes) {
    // A URL without "//" loses everything after the scheme, and the colon too, which is why the
    // mail address shrinks to "mailto".
    struct Row {
        const char* url;
        const char* withoutSpecifier;
    } rows[] = {
        {"http://a/b/c/d;p?q", "http://a/b/c/d"},
        {"http://a/b?q#f", "http://a/b"},
        {"http://a/b#f", "http://a/b"},
        {"http://a/b", "http://a/b"},
        {"http://a", "http://a"},
        {"mailto:someone@example.com", "mailto"},
    };
    for (auto& r : rows)
        EXPECT_EQ(text(_webkit_URLByRemovingResourceSpecifier(ZoURL::URLWithString(ZoStr(r.url)))), r.withoutSpecifier)
            << r.url;
    auto url = ZoURL::URLWithString(ZoStr("http://u@a:8/b?q"));
    // The "?" goes with the query. Removing a component the URL does not have, as in the next
    // check, leaves the text unchanged.
    EXPECT_EQ(text(_webkit_URLByRemovingComponent(url, ZoURLComponent::Query)), "http://u@a:8/b");
    EXPECT_EQ(text(_webkit_URLByRemovingComponent(url, ZoURLComponent::Fragment)), "http://u@a:8/b?q");
    // The bytes are those of the resolved address: "d" is dropped from "/b/c/d", ".." removes "c",
    // and "g?x" is appended, giving "/b/g?x".
    auto relative = ZoURL::URLWithString(ZoStr("../g?x"), ZoURL::URLWithString(ZoStr("http://a/b/c/d")));
    auto bytes = _web_originalData(relative);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->bytes()), bytes->length()), "http://a/b/g?x");
    auto plain = _web_originalData(ZoURL::URLWithString(ZoStr("http://a/%C3%A4")));
    // Escapes stay escapes; the bytes are not percent-decoded.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->bytes()), plain->length()), "http://a/%C3%A4");
}

TEST(StringExtras, PrefixAndTrimming) {
    EXPECT_TRUE(_webkit_hasCaseInsensitivePrefix(ZoStr("MailTo:x"), ZoStr("mailto:")));
    // The match has to be at the start; the same text further on does not count.
    EXPECT_FALSE(_webkit_hasCaseInsensitivePrefix(ZoStr("x mailto:"), ZoStr("mailto:")));
    // Only the ends are trimmed, so the space between "a" and "b" survives.
    EXPECT_EQ(text(_webkit_stringByTrimmingWhitespace(ZoStr(" \t a b \n"))), "a b");
}
