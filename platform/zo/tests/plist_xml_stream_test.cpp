// The XML reader reads plain documents in one pass and leaves the rest to
// the reader over the parser's tree: whatever the bytes, the two give the
// same values (and kinds of containers and leaves) or the same error. Held
// together over the corpora, documents written in every form the one-pass
// reader takes, and seeded damage of them.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "zo/Zo.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

namespace {

// Built from the source directory macro, so the corpora don't depend on the directory the test
// binary is started in.
const std::filesystem::path kRoot = std::filesystem::path(QUIRAL_SOURCE_DIR) / "platform/zo";

// Each document is read under all three options in turn, and a disagreement under any one of them
// fails the document.
const ZoPropertyListMutabilityOptions kOptions[] = {ZoPropertyListImmutable, ZoPropertyListMutableContainers,
                                                    ZoPropertyListMutableContainersAndLeaves};

// Equal values of the same classes, NaN equal to NaN.
std::string sameValue(const ZoObject* a, const ZoObject* b) {
    // This test has to stay first: the casts of b below are used without a null check and rest on
    // both sides having the same class. Neither argument may be null, which disagreement() makes
    // sure of before calling.
    if (a->className() != b->className()) return "class " + a->className() + " against " + b->className();
    if (auto* x = cast<const ZoArray>(a)) {
        auto* y = cast<const ZoArray>(b);
        if (x->count() != y->count()) return "array counts";
        for (ZoUInteger i = 0; i < x->count(); ++i) {
            std::string why = sameValue(x->objectAtIndex(i), y->objectAtIndex(i));
            if (!why.empty()) return why;
        }
        return "";
    }
    if (auto* x = cast<const ZoDictionary>(a)) {
        auto* y = cast<const ZoDictionary>(b);
        // Pairs are matched by their place in entries(), not looked up by key, so the same pairs
        // listed in a different order also count as a disagreement.
        auto ex = x->entries(), ey = y->entries();
        if (ex.size() != ey.size()) return "dictionary counts";
        for (std::size_t i = 0; i < ex.size(); ++i) {
            std::string why = sameValue(ex[i].key.get(), ey[i].key.get());
            if (why.empty()) why = sameValue(ex[i].value.get(), ey[i].value.get());
            if (!why.empty()) return why;
        }
        return "";
    }
    // A NaN never compares equal to itself, so it is settled here, before isEqual(). When only b
    // is NaN, this branch is skipped and isEqual() decides.
    if (auto* x = cast<const ZoNumber>(a); x && std::isnan(x->doubleValue()))
        return std::isnan(cast<const ZoNumber>(b)->doubleValue()) ? "" : "NaN";
    return a->isEqual(b) ? "" : "values " + a->description()->utf8() + " against " + b->description()->utf8();
}

// Empty when both readers agree on the bytes.
std::string disagreement(const std::string& bytes) {
    auto data = ZoData::dataWithBytes(bytes.data(), bytes.size());
    for (auto options : kOptions) {
        Ref<ZoError> e1, e2;
        auto one = plist_detail::readXML(data, options, &e1);
        auto tree = plist_detail::readXMLTree(data, options, &e2);
        // A null result means the reader refused the bytes. Both must then refuse, both must fill
        // in an error, and the errors must match in code and in text.
        if (!one || !tree) {
            if (one || tree) return one ? "only the one-pass reader read it" : "only the tree reader read it";
            if (!e1 || !e2) return "no error";
            if (e1->code() != e2->code() || !e1->localizedDescription()->isEqual(e2->localizedDescription()))
                return "errors " + e1->localizedDescription()->utf8() + " against " + e2->localizedDescription()->utf8();
            // Refusing alike is agreement, but only for this option; the remaining options still
            // have to be tried.
            continue;
        }
        std::string why = sameValue(one, tree);
        if (!why.empty()) return why;
    }
    return "";
}

// Opened as binary so that CR LF pairs reach the readers unchanged. A file that can't be opened
// gives an empty string.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds the pieces that forms() searches for: "item", "deep", "]] >", empty strings, empty
// containers, both booleans, numbers and data. Dropping one of them turns the matching form into a
// plain copy without failing the test.
Ref<ZoObject> sampleDocument() {
    auto d = ZoMutableDictionary::dictionary();
    // Covers two-byte and four-byte UTF-8, the characters that XML escapes, and "]] >", which a
    // form below closes up into "]]>".
    d->setObject(ZoStr("text \xc3\xa9 & <x> \"q\" 'a' ]] > \xf0\x9f\x98\x80"), "s");
    // An XML parser turns a literal CR or CR LF into LF, so this value shows whether both readers
    // treat line ends and trailing blanks alike.
    d->setObject(ZoStr("line\r\nend\rcr\ttab  "), "crlf");
    d->setObject(ZoStr(""), "");
    d->setObject(ZoStr("   "), "spaces");
    d->setObject(ZoNumber::numberWithLongLong(-123456789012LL), "i");
    // The largest unsigned 64-bit value doesn't fit a signed one, so it needs a different path
    // from the negative number above.
    d->setObject(ZoNumber::numberWithUnsignedLongLong(UINT64_MAX), "u");
    d->setObject(ZoNumber::numberWithDouble(0.1), "r");
    d->setObject(ZoNumber::numberWithDouble(-INFINITY), "inf");
    d->setObject(ZoNumber::numberWithDouble(std::nan("")), "nan");
    d->setObject(ZoNumber::numberWithBool(true), "b");
    d->setObject(ZoNumber::numberWithBool(false), "nb");
    // 365.25 days are 31557600 seconds; the quarter day puts the time of day off midnight.
    d->setObject(ZoDate::dateWithTimeIntervalSinceReferenceDate(86400 * 365.25), "d");
    // The length is passed because the first byte is zero. Five bytes aren't a multiple of three,
    // so their base64 form, AAECAwQ=, ends in padding.
    d->setObject(ZoData::dataWithBytes("\x00\x01\x02\x03\x04", 5), "data");
    d->setObject(ZoData::data(), "nodata");
    auto list = ZoMutableArray::array();
    // The cast gives both arms of the conditional one type. Even places hold the numbers 0 to 10,
    // odd places the string "item", six of each.
    for (int i = 0; i < 12; ++i) list->addObject(i % 2 ? static_cast<ZoObject*>(ZoStr("item")) : ZoNumber::numberWithInt(i));
    list->addObject(ZoArray::array());
    list->addObject(ZoDictionary::dictionary());
    d->setObject(list, "list");
    d->setObject(ZoDictionary::dictionaryWithPairs({{ZoStr("inner"), ZoArray::arrayWithObjects({ZoStr("deep")})}}), "nested");
    return d;
}

std::string written(const ZoObject* plist) {
    auto data = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

// The search resumes after the inserted text, because several replacements contain what they
// replace: "<key>" becomes "<!-- k --><key>" and would otherwise be found again without end. For
// the same reason `from` must not be empty. Text that isn't found leaves s as it was.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The written document in other forms that both readers take (or refuse).
std::vector<std::string> forms(const std::string& doc) {
    // Form 0 is the document as written; form n comes from the n-th call of with(), which is how a
    // failure's number leads back to its line.
    std::vector<std::string> out{doc};
    // Every change works on its own copy of doc, so changes don't add up and one form can't hide
    // another.
    auto with = [&](auto change) {
        std::string s = doc;
        change(s);
        out.push_back(s);
    };
    with([](std::string& s) { replaceAll(s, "\n", "\r\n"); });
    with([](std::string& s) { replaceAll(s, "\n", "\r"); });
    with([](std::string& s) { s = "\xEF\xBB\xBF" + s; });
    // Strips tabs and line feeds everywhere, inside string values as well as between elements.
    with([](std::string& s) { replaceAll(s, "\t", ""); replaceAll(s, "\n", ""); });
    with([](std::string& s) { replaceAll(s, "<key>", "<!-- k --><key>"); });
    // XML forbids "--" inside a comment; the next form is the well-formed counterpart.
    with([](std::string& s) { replaceAll(s, "</string>", "<!-- a -- b --></string>"); });
    with([](std::string& s) { replaceAll(s, "</string>", "<!--x--></string>"); });
    with([](std::string& s) { replaceAll(s, "<string>", "<string><![CDATA[<&]]>"); });
    // Line ends are normalised inside CDATA too, so the CR must come out the same from both
    // readers.
    with([](std::string& s) { replaceAll(s, "<string>", "<string><![CDATA[a\rb]]>"); });
    with([](std::string& s) { replaceAll(s, "<string>", "<string><?pi x?>"); });
    // Blank character data between elements, given as CDATA here and as a character reference in
    // the next form, instead of as plain white space.
    with([](std::string& s) { replaceAll(s, "<array>", "<array><![CDATA[ ]]>"); });
    with([](std::string& s) { replaceAll(s, "<dict>", "<dict> &#32; "); });
    with([](std::string& s) { replaceAll(s, "</dict>", "</dict >"); });
    with([](std::string& s) { replaceAll(s, "</dict>", "</dict\n>"); });
    with([](std::string& s) { replaceAll(s, "<true/>", "<true />"); });
    with([](std::string& s) { replaceAll(s, "<true/>", "<true></true>"); });
    with([](std::string& s) { replaceAll(s, "<true/>", "<true> </true>"); });
    with([](std::string& s) { replaceAll(s, "<false/>", "<false>x</false>"); });
    with([](std::string& s) { replaceAll(s, "<string>", "<string a=\"1\" b='&lt;'>"); });
    // A raw '>' is allowed in an attribute value, so a reader can't simply look for the next '>'
    // to end the tag. The three forms after this one break the rules for attributes: a repeated
    // name, no space between two, and a raw '<'.
    with([](std::string& s) { replaceAll(s, "<string>", "<string a=\"1\" b='>'>"); });
    with([](std::string& s) { replaceAll(s, "<string>", "<string a=\"1\" a=\"2\">"); });
    with([](std::string& s) { replaceAll(s, "<string>", "<string a=\"1\"b=\"2\">"); });
    with([](std::string& s) { replaceAll(s, "<string>", "<string a=\"<\">"); });
    with([](std::string& s) { replaceAll(s, "<string></string>", "<string/>"); });
    with([](std::string& s) { replaceAll(s, "<array/>", "<array></array>"); });
    with([](std::string& s) { replaceAll(s, "<array/>", "<array><!----></array>"); });
    // A key without a value, then a value without a key, then two keys in a row: each upsets the
    // pairing in a dict in its own way.
    with([](std::string& s) { replaceAll(s, "<dict/>", "<dict><key>k</key></dict>"); });
    with([](std::string& s) { replaceAll(s, "<dict/>", "<dict><string/></dict>"); });
    with([](std::string& s) { replaceAll(s, "<key>", "<key/><key>"); });
    with([](std::string& s) { replaceAll(s, "&amp;", "&#38;"); });
    with([](std::string& s) { replaceAll(s, "&amp;", "&#x26;"); });
    // XML takes only a lower-case x in a hexadecimal reference, so this differs from the form
    // above by more than its digits.
    with([](std::string& s) { replaceAll(s, "&lt;", "&#X3C;"); });
    with([](std::string& s) { replaceAll(s, "&lt;", "&#60"); });
    with([](std::string& s) { replaceAll(s, "&lt;", "&nbsp;"); });
    with([](std::string& s) { replaceAll(s, "&lt;", "&#0;"); });
    with([](std::string& s) { replaceAll(s, "&lt;", "&#xD800;"); });
    // One past U+10FFFF, the last code point. The references to zero, to a surrogate and to U+0001
    // around it are also outside what XML 1.0 allows.
    with([](std::string& s) { replaceAll(s, "&lt;", "&#x110000;"); });
    with([](std::string& s) { replaceAll(s, "&lt;", "&#1;"); });
    // Sits on the edges of UTF-8 lengths: U+7FF is the last code point in two bytes and U+800 the
    // first in three. U+FFFD is a legal XML character, U+FFFE is not.
    with([](std::string& s) { replaceAll(s, "&lt;", "&#x1F600;&#233;&#xe9;&#x7FF;&#x800;&#xFFFD;&#xFFFE;"); });
    with([](std::string& s) { replaceAll(s, "&gt;", "&quot;&apos;"); });
    with([](std::string& s) { replaceAll(s, "&gt;", ">"); });
    with([](std::string& s) { replaceAll(s, "]] &gt;", "]]>"); });
    with([](std::string& s) { replaceAll(s, "item", "it\x01m"); });
    // 0xC3 announces a second byte, but the 'm' that follows is no continuation byte.
    with([](std::string& s) { replaceAll(s, "item", "it\xC3m"); });
    with([](std::string& s) { replaceAll(s, "item", "it\0m"); });
    // A CR given by reference is kept, unlike a literal one, which is normalised to LF.
    with([](std::string& s) { replaceAll(s, "deep", "d&#13;p"); });
    with([](std::string& s) { replaceAll(s, "<integer>", "<integer> "); });
    with([](std::string& s) { replaceAll(s, "<integer>", "<integer><!--c-->"); });
    with([](std::string& s) { replaceAll(s, "<data>", "<data><![CDATA[AAEC]]>"); });
    with([](std::string& s) { replaceAll(s, "<plist version=\"1.0\">", "<plist>"); });
    with([](std::string& s) { replaceAll(s, "<plist version=\"1.0\">", "<plist version=\"1.0\"/><plist>"); });
    // After the root element XML allows comments, processing instructions and white space, but
    // neither text nor a second root, which the next forms try.
    with([](std::string& s) { replaceAll(s, "</plist>", "</plist><!-- end -->\n"); });
    with([](std::string& s) { replaceAll(s, "</plist>", "</plist><?pi?>"); });
    with([](std::string& s) { replaceAll(s, "</plist>", "</plist>x"); });
    with([](std::string& s) { replaceAll(s, "</plist>", "</plist><plist/>"); });
    with([](std::string& s) { replaceAll(s, "</plist>", "<string/></plist>"); });
    with([](std::string& s) { replaceAll(s, "</plist>", "x</plist>"); });
    with([](std::string& s) { replaceAll(s, "</plist>", "</plst>"); });
    with([](std::string& s) { s.resize(s.size() - 3); });
    with([](std::string& s) { replaceAll(s, "encoding=\"UTF-8\"", "encoding=\"utf-8\""); });
    with([](std::string& s) { replaceAll(s, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""); });
    with([](std::string& s) { replaceAll(s, "encoding=\"UTF-8\"", "standalone='yes'"); });
    // The XML declaration fixes the order: encoding has to come before standalone.
    with([](std::string& s) { replaceAll(s, "encoding=\"UTF-8\"", "standalone=\"no\" encoding=\"UTF-8\""); });
    with([](std::string& s) { replaceAll(s, " version=\"1.0\" encoding", " encoding"); });
    with([](std::string& s) { replaceAll(s, "<?xml ", "<?xml  "); });
    with([](std::string& s) { replaceAll(s, "?>\n", " ?>\n"); });
    with([](std::string& s) { s = " " + s; });
    // find() has to succeed here and in the next two forms: substr() throws when it is handed
    // npos.
    with([](std::string& s) { s = s.substr(s.find("<!DOCTYPE")); });
    with([](std::string& s) { s = s.substr(s.find("<plist")); });
    // Nine is the length of "</plist>" with its line break, so a dict is left as the root.
    with([](std::string& s) { s = s.substr(s.find("<dict>")); s.resize(s.size() - 9); });
    with([](std::string& s) { replaceAll(s, "<!DOCTYPE plist PUBLIC", "<!DOCTYPE plist [<!ENTITY e \"x\">] PUBLIC"); });
    with([](std::string& s) { replaceAll(s, "<!DOCTYPE plist PUBLIC", "<!DOCTYPE plist SYSTEM"); });
    with([](std::string& s) { replaceAll(s, "\"-//Ostrel//DTD PLIST 1.0//EN\" ", ""); });
    with([](std::string& s) { replaceAll(s, "<!DOCTYPE plist PUBLIC", "<!DOCTYPE plist SYSTEM \"a\">\n<!DOCTYPE plist PUBLIC"); });
    with([](std::string& s) { replaceAll(s, ".dtd\">", ".dtd\" >"); });
    with([](std::string& s) { replaceAll(s, ".dtd\">", ".dtd\"x>"); });
    with([](std::string& s) { replaceAll(s, "<!DOCTYPE", "<!-- before --><!DOCTYPE"); });
    return out;
}

}  // namespace

TEST(PropertyListXmlStream, AgreesWithTheTreeReaderOverTheCorpora) {
    for (const char* folder : {"tests/corpus/plist", "fuzz/plist_xml_corpus"}) {
        for (const auto& entry : std::filesystem::directory_iterator(kRoot / folder)) {
            std::string bytes = readFile(entry.path());
            // Asks whether the file starts with "bplist", the mark of the binary format, which
            // isn't XML.
            if (bytes.rfind("bplist", 0) == 0) continue;
            EXPECT_EQ(disagreement(bytes), "") << entry.path();
        }
    }
}

TEST(PropertyListXmlStream, AgreesWithTheTreeReaderOverWrittenForms) {
    auto all = forms(written(sampleDocument()));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(disagreement(all[i]), "") << "form " << i << ":\n" << all[i];
}

TEST(PropertyListXmlStream, AgreesWithTheTreeReaderOverDamagedDocuments) {
    // The seed is fixed, so a failing round can be run again. The two draws in the slice case
    // below are made in an order the compiler chooses, so round numbers hold for one build only.
    std::mt19937 rng(48);
    // Mostly markup characters and letters of element names, so damage tends to hit syntax; the
    // last three bytes break UTF-8.
    const std::string alphabet = "<>/&;#x!-[]?=\"' \t\r\nabkeyCDATAstringdict0123456789\x80\xc3\xff";
    auto all = forms(written(sampleDocument()));
    for (int round = 0; round < 6000; ++round) {
        std::string s = all[rng() % all.size()];
        int changes = 1 + static_cast<int>(rng() % 3);
        // A change may erase the whole text, and the modulo by s.size() needs at least one byte.
        for (int c = 0; c < changes && !s.empty(); ++c) {
            std::size_t at = rng() % s.size();
            switch (rng() % 4) {
                case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: s.erase(at, 1 + rng() % 8); break;
                case 2: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                // Copies up to 23 bytes of the text to another place, which can repeat or split
                // tags. substr() has made its copy before s is altered.
                default: s.insert(at, s.substr(rng() % s.size(), rng() % 24)); break;
            }
        }
        std::string why = disagreement(s);
        // Stops at the first disagreement, so one cause doesn't print thousands of documents.
        ASSERT_EQ(why, "") << "round " << round << ":\n" << s;
    }
}
