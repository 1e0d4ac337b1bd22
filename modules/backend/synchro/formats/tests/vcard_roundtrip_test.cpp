// A corpus of 2.1 and 3.0 cards read, written and read again to the same
// record; every card we write is read by python3-vobject to the same values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CommonParserSteps.hpp"
#include "formats/VCardParser.hpp"
#include "formats_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace formats;
using namespace tressel;
using fmttest::dataOf;
using fmttest::str;

namespace {

// These three cards go first through the test, and it counts on their places. Card 0 has nine TEL
// and four ADR lines, which are checked as fixed numbers, and card 1 must keep its PHOTO. The
// second card mixes quoted-printable with a soft line break, raw ISO-8859-1 bytes and folded
// base64. A hex escape in a C++ literal swallows every hex digit after it, so the character that
// follows one such as \xE9 must not be a hex digit.
const char* const kCards21[] = {
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John;Quincy;Dr.;Jr.\r\nFN:John Doe\r\nORG:Acme Inc.;Research\r\n"
    "TITLE:Chief\r\nTEL;HOME:+1 555 0100\r\nTEL;WORK:+1 555 0101\r\nTEL;CELL:+1 555 0102\r\nTEL;FAX:+1 555 0103\r\n"
    "TEL;HOME;FAX:+1 555 0104\r\nTEL;WORK;FAX:+1 555 0105\r\nTEL;PAGER:+1 555 0106\r\nTEL;VOICE:+1 555 0107\r\n"
    "TEL;PREF;CELL:+1 555 0108\r\nEMAIL;INTERNET:john@example.com\r\nEMAIL;HOME:j@home.example\r\n"
    "EMAIL;WORK:j@work.example\r\nURL:http://example.com/john\r\nURL;WORK:https://work.example/~j?x=1&y=2\r\n"
    "ADR;HOME:;;1 Main St;Springfield;IL;62701;USA\r\nADR;WORK:PO Box 9;Suite 5;2 Work Rd;Shelbyville;;62565;\r\n"
    "ADR;POSTAL:;;3 Mail Ln;Town;;;\r\nADR;DOM;PARCEL:;;4 Dom Way;City;;;\r\nBDAY:1970-01-31\r\n"
    "NOTE:Plain note\r\nX-NICKNAME:Johnny\r\nEND:VCARD",
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:M=C3=BCller;J=C3=BCrgen\r\n"
    "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Zeile eins=0D=0AZeile zwei =E2=82=AC=\r\n und weiter\r\n"
    "ORG;CHARSET=ISO-8859-1:Caf\xE9 Cr\xE8me\r\nTEL;WORK;VOICE:030 1234\r\n"
    "ADR;HOME;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:;;Stra=C3=9Fe 1;K=C3=B6ln;;50667;Deutschland\r\n"
    "PHOTO;TYPE=JPEG;ENCODING=BASE64:/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\r\n"
    " AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQH/wAALCAABAAEBAREA\r\n"
    " /8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8A\r\n"
    " Kp//2Q==\r\nX-CUSTOM;X-PARAM=1:kept as it is\r\nEND:VCARD",
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Solo\r\nTEL:12345\r\nEND:VCARD",
};

// The 3.0 cards use what 2.1 has not: group prefixes (item1.), TYPE lists with commas, repeated
// type parameters, backslash escapes and ENCODING=b. In the NOTE, the four backslashes at the end
// of the literal are two in the card, and those stand for one in the value. The second card has
// raw UTF-8 without a CHARSET parameter.
const char* const kCards30[] = {
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe\\, Sr.;Jane;;Ms.;\r\nFN:Jane Doe\r\nORG:Widgets\\; Co.;R&D\r\n"
    "item1.TEL;TYPE=HOME,VOICE:+1 555 0200\r\nTEL;type=WORK;type=FAX:+1 555 0201\r\nTEL;TYPE=CELL:555\\,0202\r\n"
    "EMAIL;TYPE=INTERNET,HOME:jane@example.com\r\nitem2.URL:http://jane.example/\r\n"
    "ADR;TYPE=WORK:;;10 Downing\\, St;London;;SW1A 2AA;UK\r\nNOTE:Line one\\nLine two\\, with comma\\; and semi\\\\\r\n"
    "BDAY:19851224\r\nPHOTO;ENCODING=b;TYPE=JPEG:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKiss\r\n"
    " LS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFi\r\n Y2RlZmdoaWprbG1ub3A=\r\n"
    "END:VCARD",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:\xE5\xB1\xB1\xE7\x94\xB0;\xE5\xA4\xAA\xE9\x83\x8E\r\nTITLE:\xF0\x9F\x98\x80 lead\r\n"
    "TEL;TYPE=PAGER:999\r\nEND:VCARD",
};

// No mapper is set here, so phone, address and mail types go through the parser's default tables.
// The parsers of one test share this phone.
Ref<fmttest::TestPhone> phone() {
    auto p = make<fmttest::TestPhone>();
    p->relations = {HarloRelationship_Contacts_Contact_StreetAddresses.utf8()};
    return p;
}

// The record without what writing drops on purpose (the raw value bytes are
// compared as text).
bool sameRecord(ZoDictionary* a, ZoDictionary* b, std::string* why) {
    // The dictionaries are compared whole, so a lost, added or changed entry at any depth makes
    // them differ. The text in why is written only on a mismatch, and callers can print it in
    // every case because it stays empty otherwise.
    if (a->isEqual(b)) return true;
    *why = "first:\n" + a->description()->utf8() + "\nsecond:\n" + b->description()->utf8();
    return false;
}

// A missing value becomes an empty string, which is also what the vobject script starts its text
// fields with. That lets an absent property compare equal on both sides without a special case.
std::string s(ZoObject* o) {
    if (!o) return "";
    if (auto* t = cast<ZoString>(o)) return t->utf8();
    if (auto* u = cast<ZoURL>(o)) return u->absoluteString()->utf8();
    return o->description()->utf8();
}

// What vobject must read from our card, from the record we wrote it from.
nlohmann::json expected(ZoDictionary* r, bool v30) {
    // The keys set here must be the same as those of the dictionary in kVobjectScript, since the
    // test walks over these keys and looks each one up in the script's answer.
    nlohmann::json j;
    auto get = [&](const ZoConstantString& k) { return s(r->objectForKey(k.get())); };
    // The order is that of the N value: family, given, additional, prefix, suffix. Contact_Title
    // holds the prefix, such as Dr., while the TITLE property is found under Contact_JobTitle
    // below.
    j["n"] = {get(HarloAttribute_Contacts_Contact_LastName), get(HarloAttribute_Contacts_Contact_FirstName),
              get(HarloAttribute_Contacts_Contact_MiddleName), get(HarloAttribute_Contacts_Contact_Title),
              get(HarloAttribute_Contacts_Contact_Suffix)};
    j["org"] = nlohmann::json::array();
    // ORG is a list whose length depends on what the record holds. A company alone gives one
    // entry, a department alone gives an empty company and then the department, and neither gives
    // an empty list, as when the card has no ORG line.
    if (r->objectForKey(HarloAttribute_Contacts_Contact_CompanyName.get()) ||
        r->objectForKey(HarloAttribute_Contacts_Contact_Department.get())) {
        j["org"].push_back(get(HarloAttribute_Contacts_Contact_CompanyName));
        if (r->objectForKey(HarloAttribute_Contacts_Contact_Department.get()))
            j["org"].push_back(get(HarloAttribute_Contacts_Contact_Department));
    }
    j["title"] = get(HarloAttribute_Contacts_Contact_JobTitle);
    j["note"] = get(HarloAttribute_Contacts_Contact_Notes);
    j["nickname"] = get(HarloAttribute_Contacts_Contact_Nickname);
    // Collects one value from each member of a relation and keeps the record's order, so a card
    // written with its phones swapped would fail. A missing relation gives an empty list, but each
    // member that is there must be a dictionary, since the cast is used without a check.
    auto members = [&](const ZoConstantString& rel, const ZoConstantString& key) {
        nlohmann::json out = nlohmann::json::array();
        if (auto* list = cast<ZoArray>(r->objectForKey(rel.get())))
            for (auto& m : *list) out.push_back(s(cast<ZoDictionary>(m.get())->objectForKey(key.get())));
        return out;
    };
    j["tel"] = members(HarloRelationship_Contacts_Contact_PhoneNumbers, HarloAttribute_Contacts_PhoneNumber_Value);
    j["email"] = members(HarloRelationship_Contacts_Contact_EmailAddresses, HarloAttribute_Contacts_EmailAddress_Value);
    j["url"] = members(HarloRelationship_Contacts_Contact_URLs, HarloAttribute_Contacts_URL_Value);
    // Each address becomes a nested list of street, city, postal code and country, in the order
    // the script appends them. The other ADR components are not part of this comparison.
    j["adr"] = nlohmann::json::array();
    if (auto* list = cast<ZoArray>(r->objectForKey(HarloRelationship_Contacts_Contact_StreetAddresses.get())))
        for (auto& m : *list) {
            auto* d = cast<ZoDictionary>(m.get());
            j["adr"].push_back({s(d->objectForKey(HarloAttribute_Contacts_StreetAddress_Street.get())),
                                s(d->objectForKey(HarloAttribute_Contacts_StreetAddress_City.get())),
                                s(d->objectForKey(HarloAttribute_Contacts_StreetAddress_PostalCode.get())),
                                s(d->objectForKey(HarloAttribute_Contacts_StreetAddress_Country.get()))});
        }
    // The date is rebuilt as eight digits from its calendar fields, so 31 January 1970 gives
    // 19700131. The script hands over the BDAY text as it stands in the card, so this also pins
    // the written form, without dashes.
    auto* bday = cast<ZoCalendarDate>(r->objectForKey(HarloAttribute_Contacts_Contact_Birthday.get()));
    j["bday"] = bday ? s(ZoString::stringWithFormat("%04lld%02lld%02lld", (long long)bday->yearOfCommonEra(),
                                                     (long long)bday->monthOfYear(), (long long)bday->dayOfMonth()))
                     : "";
    // The picture is compared as hex on both sides because JSON strings cannot carry arbitrary
    // bytes. The string is built from the view with its length, so zero bytes inside the picture
    // are kept.
    auto* photo = cast<ZoData>(r->objectForKey(HarloAttribute_Contacts_Contact_Image.get()));
    j["photo"] = photo ? fmttest::hex(std::string(photo->view())) : "";
    (void)v30;
    return j;
}

// Reads cards from standard input, cut at the ===== lines, and prints one JSON object on one line
// for each. Line breaks inside values are escaped by json.dumps, so output line i belongs to card
// i. CRLF within a text is turned into a single newline, which is how the record holds it. EMAIL
// and ALIAS both land in the email list, and a name component that vobject split into a list is
// joined again with blanks.
const char* kVobjectScript = R"PY(
import sys, json, vobject
def text(v):
    if isinstance(v, bytes): return v.hex()
    return str(v).replace('\r\n', '\n')
for block in sys.stdin.read().split('\n=====\n'):
    if not block.strip(): continue
    c = vobject.readOne(block)
    out = {'n': ['', '', '', '', ''], 'org': [], 'title': '', 'note': '', 'nickname': '', 'tel': [], 'email': [],
           'url': [], 'adr': [], 'bday': '', 'photo': ''}
    for ch in c.getChildren():
        name = ch.name.upper()
        v = ch.value
        if name == 'N':
            out['n'] = [v.family, v.given, v.additional, v.prefix, v.suffix]
            out['n'] = [' '.join(x) if isinstance(x, list) else x for x in out['n']]
        elif name == 'ORG': out['org'] = v if isinstance(v, list) else [v]
        elif name == 'TITLE': out['title'] = text(v)
        elif name == 'NOTE': out['note'] = text(v)
        elif name == 'X-NICKNAME': out['nickname'] = text(v)
        elif name == 'TEL': out['tel'].append(text(v))
        elif name in ('EMAIL', 'ALIAS'): out['email'].append(text(v))
        elif name == 'URL': out['url'].append(text(v))
        elif name == 'ADR':
            street = v.street if isinstance(v.street, str) else ' '.join(v.street)
            out['adr'].append([street, v.city, v.code, v.country])
        elif name == 'BDAY': out['bday'] = text(v)
        elif name == 'PHOTO': out['photo'] = v.hex() if isinstance(v, bytes) else ''
    print(json.dumps(out))
)PY";

// Ties a written card to the record it was made from, so that vobject's answer at the same index
// can be checked against the values we meant to write.
struct Written {
    std::string text;
    Ref<ZoDictionary> record;
    bool v30;
};

}  // namespace

// Takes each card through read, write and read with the parser of its own version, then writes the
// 2.1 records as 3.0 too, and last gives all the written cards to vobject in one run. That makes 3
// + 2 + 3 = 8 cards, in the order they were added.
TEST(VCardRoundTripTest, CorpusReadWrittenAndReadAgain) {
    auto ph = phone();
    std::vector<Written> written;
    // A failed ASSERT inside this lambda leaves only the lambda, so the loops go on with the next
    // card. Such a card is not added to the written list, and the ones after it move up, which can
    // make the fixed checks on the first two answers fail as well.
    auto run = [&](VCardParser* p, const char* text, bool v30) {
        auto first = p->parseData(dataOf(text));
        ASSERT_TRUE(first) << text;
        // This record is both what the writer gets and what the second reading is measured
        // against. The same parser does all three steps, so state left over from the first reading
        // would show up here too.
        Ref<ZoDictionary> one = cast<ZoDictionary>(first->copy());
        auto bytes = p->dumpDataFromObject(one);
        ASSERT_TRUE(bytes) << text;
        std::string out(bytes->view());
        auto again = p->parseData(dataOf(out));
        ASSERT_TRUE(again) << out;
        std::string why;
        EXPECT_TRUE(sameRecord(one, again, &why)) << out << "\n" << why;
        // rfind with position 0 is a test for the start of the line. Only PHOTO lines and
        // continuation lines, which begin with a blank, are held to 69 characters here; other long
        // lines of the corpus are left out of the check.
        for (auto& line : fmttest::lines(out))
            if (line.rfind("PHOTO", 0) == 0 || line.rfind(" ", 0) == 0) {
                EXPECT_LE(line.size(), 69u) << line;
            }
        written.push_back({out, one, v30});
    };
    auto p21 = VCardParser::initWithPhone(ph, nullptr);
    auto p30 = QLOSyncVCard30Parser::initWithPhone(ph, nullptr);
    for (const char* c : kCards21) run(p21, c, false);
    for (const char* c : kCards30) run(p30, c, true);
    // The 2.1 corpus written as 3.0 and the other way round.
    for (const char* c : kCards21) {
        // The record comes from the 2.1 parser, but writing and reading back are done in 3.0.
        // Equality then shows that the record itself does not depend on the card version, even
        // though escapes, type parameters and the encoding name differ in the text.
        auto r = p21->parseData(dataOf(c));
        Ref<ZoDictionary> one = cast<ZoDictionary>(r->copy());
        auto out = p30->dumpDataFromObject(one);
        ASSERT_TRUE(out);
        written.push_back({std::string(out->view()), one, true});
        auto back = p30->parseData(out);
        ASSERT_TRUE(back);
        std::string why;
        EXPECT_TRUE(sameRecord(one, back, &why)) << why;
    }

    // Every card we wrote, read by vobject.
    std::string input;
    // The separator must be the very one the script splits at. It also follows the last card,
    // which leaves an empty block at the end that the script passes over.
    for (auto& w : written) input += w.text + "\n=====\n";
    auto lines = fmttest::lines(fmttest::runPython(kVobjectScript, input));
    // If vobject throws on a card, the script stops and prints fewer lines. The check has to be
    // fatal, because the code below uses the same index for both lists.
    ASSERT_EQ(lines.size(), written.size());
    // The first card holds every phone type and a photo comes with the second.
    EXPECT_EQ(nlohmann::json::parse(lines[0])["tel"].size(), 9u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["adr"].size(), 4u);
    EXPECT_NE(nlohmann::json::parse(lines[1])["photo"], "");
    for (std::size_t i = 0; i < written.size(); ++i) {
        auto got = nlohmann::json::parse(lines[i]);
        auto want = expected(written[i].record, written[i].v30);
        // A key that is absent from the script's answer reads as JSON null and so fails, since the
        // expected values are strings or lists.
        for (auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << key << " in\n" << written[i].text;
    }
}

namespace {

// Cards with several values of a property the record holds once (the second
// goes to the raw properties) and of properties only kept raw.
struct SeveralRow {
    const char* what;
    // Chooses the parser for the row. It has to agree with the VERSION line in the card, which is
    // written out by hand.
    bool v30;
    std::string card;
};

// Because 37 is odd, the bytes run through all 256 values before they repeat, so 300 bytes include
// zero, CR and LF. With seed 1 they begin 1, 38, 75. Different seeds give each property its own
// content, and a mix-up between two of them cannot pass.
std::string longBase64(int n, int seed) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += static_cast<char>((i * 37 + seed) & 0xFF);
    auto data = CommonSteps::encodeBase64(dataOf(bytes));
    return str(data);
}

// A base64 value folded as a phone folds it: 60 characters, then lines of
// one blank and 60 more.
std::string folded(const std::string& value) {
    std::string out;
    // The break comes before each piece but the first, so nothing is left hanging at the end. A
    // value of 130 characters gives pieces of 60, 60 and 10, and one of exactly 60 stays on a
    // single line.
    for (std::size_t i = 0; i < value.size(); i += 60) out += (i ? "\r\n " : "") + value.substr(i, 60);
    return out;
}

// Each row needs at least two PHOTO lines, as the test demands. The parameters come in differing
// order and form, such as BASE64 with or without ENCODING=, since a raw property must go out in a
// form that still decodes. In the second BDAY of the long 2.1 card, =30 is quoted-printable for 0,
// so 1980=30101 stands for 19800101.
std::vector<SeveralRow> severalRows() {
    return {
        {"two pictures (2.1)", false,
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jo\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:AAECAw==\r\n"
         "PHOTO;ENCODING=BASE64;TYPE=JPEG:AAoNAw==\r\nEND:VCARD"},
        {"two pictures (3.0)", true,
         "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jo\r\nPHOTO;ENCODING=b;TYPE=JPEG:AAECAw==\r\n"
         "PHOTO;ENCODING=b;TYPE=JPEG:AAoNAw==\r\nEND:VCARD"},
        {"pictures, sounds and keys, long and folded (2.1)", false,
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Roe;Al\r\nPHOTO;ENCODING=BASE64;TYPE=GIF:" + folded(longBase64(300, 1)) + "\r\n" +
             "PHOTO;TYPE=JPEG;BASE64:" + folded(longBase64(200, 2)) + "\r\n" + "PHOTO;ENCODING=BASE64:AA0KAP8=\r\n" +
             "SOUND;WAVE;BASE64:" + folded(longBase64(150, 3)) + "\r\n" + "SOUND;ENCODING=BASE64;TYPE=WAVE:DQoNCg==\r\n" +
             "KEY;ENCODING=BASE64;X509:" + folded(longBase64(120, 4)) + "\r\n" + "KEY;PGP;ENCODING=BASE64:AAAA\r\n" +
             "BDAY:19700131\r\nBDAY;ENCODING=QUOTED-PRINTABLE:1980=30101\r\n"
             "ALIAS;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:J=C3=B6=0D=0Arg\r\nEND:VCARD"},
        {"pictures, sounds and keys, long and folded (3.0)", true,
         "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Roe;Al\r\nPHOTO;ENCODING=b;TYPE=GIF:" + folded(longBase64(300, 5)) + "\r\n" +
             "PHOTO;TYPE=JPEG;ENCODING=B:" + folded(longBase64(200, 6)) + "\r\n" + "PHOTO;ENCODING=b:AA0KAP8=\r\n" +
             "SOUND;TYPE=WAVE;ENCODING=b:" + folded(longBase64(150, 7)) + "\r\n" + "SOUND;ENCODING=b:DQoNCg==\r\n" +
             "KEY;ENCODING=b;TYPE=X509:" + folded(longBase64(120, 8)) + "\r\n" + "KEY;ENCODING=b:AAAA\r\n" +
             "BDAY:19700131\r\nBDAY:19800101\r\nEND:VCARD"},
    };
}

// Per property name, the values vobject reads, in order (bytes as hex).
const char* kSeveralScript = R"PY(
import sys, json, vobject
for block in sys.stdin.read().split('\n=====\n'):
    if not block.strip(): continue
    c = vobject.readOne(block)
    out = {}
    for ch in c.getChildren():
        name = ch.name.upper()
        if name not in ('PHOTO', 'SOUND', 'KEY', 'BDAY', 'ALIAS'): continue
        v = ch.value
        out.setdefault(name, []).append(v.hex() if isinstance(v, bytes) else str(v))
    print(json.dumps(out, sort_keys=True))
)PY";

}  // namespace

// Checks the extra values in two ways: our own second reading must give an equal record, and
// vobject must find the same values in the same order in the incoming and the written card. The
// second check would catch an error that our reader and writer share.
TEST(VCardRoundTripTest, SeveralOfOnePropertyComeBackAsTheyWent) {
    auto ph = phone();
    auto p21 = VCardParser::initWithPhone(ph, nullptr);
    auto p30 = QLOSyncVCard30Parser::initWithPhone(ph, nullptr);
    std::string input;
    std::vector<std::string> whats;
    for (const auto& row : severalRows()) {
        VCardParser* p = row.v30 ? static_cast<VCardParser*>(p30.get()) : p21.get();
        auto first = p->parseData(dataOf(row.card));
        ASSERT_TRUE(first) << row.what;
        Ref<ZoDictionary> one = cast<ZoDictionary>(first->copy());
        auto bytes = p->dumpDataFromObject(one);
        ASSERT_TRUE(bytes) << row.what;
        std::string out(bytes->view());
        // Text only: printable ASCII and line ends.
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The byte is taken as unsigned because a plain char may be signed, and then values
            // from 0x80 up would be negative. CR counts only right before LF, and LF only right
            // after CR, so a lone one fails, as does a tab. Decoded picture bytes that slipped
            // into the output would be caught here.
            const unsigned char c = static_cast<unsigned char>(out[i]);
            const bool lineEnd = (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n') || (c == '\n' && i > 0 && out[i - 1] == '\r');
            ASSERT_TRUE(lineEnd || (c >= 0x20 && c < 0x7F)) << row.what << ": byte " << int(c) << " at " << i << " in\n" << out;
        }
        // Here the limit holds for every line, not just for pictures, since sounds and keys kept
        // as raw properties have to be folded as well.
        for (auto& line : fmttest::lines(out)) EXPECT_LE(line.size(), 69u) << row.what << ": " << line;
        auto again = p->parseData(dataOf(out));
        ASSERT_TRUE(again) << row.what << "\n" << out;
        std::string why;
        EXPECT_TRUE(sameRecord(one, again, &why)) << row.what << "\n" << out << "\n" << why;
        // What came in and what went out, both read by vobject.
        input += row.card + "\r\n\n=====\n" + out + "\r\n\n=====\n";
        whats.push_back(row.what);
    }
    auto lines = fmttest::lines(fmttest::runPython(kSeveralScript, input));
    ASSERT_EQ(lines.size(), 2 * whats.size());
    for (std::size_t i = 0; i < whats.size(); ++i) {
        auto in = nlohmann::json::parse(lines[2 * i]);
        auto out = nlohmann::json::parse(lines[2 * i + 1]);
        // Without this, a card in which vobject saw one picture or none could still compare equal
        // on both sides and prove nothing about repeated properties.
        EXPECT_GE(in["PHOTO"].size(), 2u) << whats[i];
        EXPECT_EQ(out, in) << whats[i];
    }
}
