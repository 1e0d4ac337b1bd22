// vCard 2.1 and 3.0: reading, writing, type tables, capabilities, round
// trips over a corpus, and python3-vobject reading every card we write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pasta_temp.hpp"

#include "VCardParserSteps.hpp"
#include "formats/VCalParser.hpp"
#include "formats/VCardParser.hpp"
#include "formats_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace formats;
using namespace tressel;
using fmttest::dataOf;
using fmttest::str;

namespace {

// Builds the options dictionary that a parser takes as its context. The pairs hold bare pointers,
// so an object made in the argument list lives only to the end of the full expression, which
// covers this call.
Ref<ZoDictionary> ctx(std::initializer_list<std::pair<const char*, ZoObject*>> pairs) {
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : pairs) d->setObject(v, k);
    return d;
}

// Key for the first ADR component, as in PO 1;;;. The key below is for the second component, and
// it also receives the street when useExtendedAddrFieldInsteadOfStreetField is on.
Ref<ZoString> kPostOffice() { return ZoStr("com.ostrel.PhoneConduitExtension.post office"); }
Ref<ZoString> kExtended() { return ZoStr("com.ostrel.PhoneConduitExtension.extended address"); }

// Has no mappers, so tests that use it as it is see the parser's default type tables. Tests that
// need a mapping add it to the phone before they make their parser.
Ref<fmttest::TestPhone> plainPhone() {
    auto p = make<fmttest::TestPhone>();
    p->relations = {HarloRelationship_Contacts_Contact_StreetAddresses.utf8()};
    p->attributes = {HarloAttribute_Contacts_Contact_Birthday.utf8()};
    return p;
}

// Makes a new parser for each call, so no state passes from one test card to the next. The
// variable own is declared outside the if so that a phone made here lives until the function
// returns. A card that cannot be read gives null, which callers must check or pass on to at().
Ref<ZoDictionary> parse21(const std::string& text, ZoDictionary* context = nullptr, FormatsPhone* phone = nullptr) {
    Ref<fmttest::TestPhone> own;
    if (!phone) phone = own = plainPhone();
    auto p = VCardParserSteps::initWithPhone(phone, context);
    auto r = p->parseData(dataOf(text));
    return r ? Ref<ZoDictionary>(cast<ZoDictionary>(r->copy())) : nullptr;
}

Ref<ZoDictionary> parse30(const std::string& text) {
    auto phone = plainPhone();
    auto p = VCard30ParserSteps::initWithPhone(phone, nullptr);
    auto r = p->parseData(dataOf(text));
    return r ? Ref<ZoDictionary>(cast<ZoDictionary>(r->copy())) : nullptr;
}

std::string text(ZoObject* o) {
    if (!o) return "<none>";
    if (auto* s = cast<ZoString>(o)) return s->utf8();
    return o->description()->utf8();
}

// A null record gives its own marker, so a failed parse shows up as a readable mismatch instead of
// a crash, and is not taken for a missing key.
std::string at(ZoDictionary* r, const ZoString* key) { return r ? text(r->objectForKey(key)) : "<no record>"; }

// Gives null for a missing record, a missing relation or an index past the end. Passed on to at(),
// that becomes <no record>, so the tests can chain the two without checks in between.
ZoDictionary* member(ZoDictionary* r, const ZoString* rel, ZoUInteger i) {
    auto* list = r ? cast<ZoArray>(r->objectForKey(rel)) : nullptr;
    return list && i < list->count() ? cast<ZoDictionary>(list->objectAtIndex(i)) : nullptr;
}

std::size_t count(ZoDictionary* r, const ZoString* rel) {
    auto* list = r ? cast<ZoArray>(r->objectForKey(rel)) : nullptr;
    return list ? list->count() : 0;
}

// The body is put straight before END:VCARD, so its last line must end with CRLF. The version only
// sets the text of the VERSION line; which rules apply is decided by the parser the test picks,
// and a 2.1 parser may be given a card marked 3.0.
std::string card(const std::string& body, const char* version = "2.1") {
    return "BEGIN:VCARD\r\nVERSION:" + std::string(version) + "\r\n" + body + "END:VCARD";
}

std::string gen(VCardParser* p, ZoDictionary* record) { return str(p->dumpDataFromObject(record)); }

// Adds the entity name that marks the dictionary as a contact, which sub() leaves out for members
// of a relation. The const_cast is there because setObject takes its key as a non-const pointer.
Ref<ZoMutableDictionary> record(std::initializer_list<std::pair<const ZoString*, ZoObject*>> pairs) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(HarloEntity_Contacts_Contact, HarloRecordEntityNameKey);
    for (auto& [k, v] : pairs) d->setObject(v, const_cast<ZoString*>(k));
    return d;
}

Ref<ZoMutableDictionary> sub(std::initializer_list<std::pair<const ZoString*, ZoObject*>> pairs) {
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : pairs) d->setObject(v, const_cast<ZoString*>(k));
    return d;
}

}  // namespace

// ---- Reading ----

TEST(VCardParseTest, EnvelopeAndFailures) {
    // The capture has to exist before the first parse to catch its message. A card that stops
    // after BEGIN gives null and code 3 in the log.
    fmttest::LogCapture log;
    EXPECT_EQ(parse21("BEGIN:VCARD"), nullptr);
    EXPECT_TRUE(log.contains("Failed to parse vCard (3) near index"));
    EXPECT_EQ(parse21(""), nullptr);
    EXPECT_EQ(parse21("BEGIN:VCALENDAR\r\nEND:VCALENDAR"), nullptr);
    // Blanks around the colon of BEGIN and empty lines between properties are accepted. Reading
    // stops at END:VCARD, so what follows does no harm, not even a byte that is not ASCII.
    auto r = parse21("BEGIN : VCARD\r\n\r\n\r\nVERSION:2.1\r\nN:Doe;John\r\n\r\nEND:VCARD\r\ngarbage\xFF");
    ASSERT_TRUE(r);
    EXPECT_EQ(at(r, HarloRecordEntityNameKey), HarloEntity_Contacts_Contact.utf8());
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_LastName), "Doe");
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_FirstName), "John");
}

TEST(VCardParseTest, PropertiesOnce) {
    fmttest::LogCapture log;
    // Each property here has more than the record can hold. N has a sixth component and ORG a
    // third, TITLE, BDAY and PHOTO come twice, and FN is not read at all. None of this may make
    // the card fail; what happens to the surplus differs by property, as the checks below show.
    auto r = parse21(card(
        "FN:John Doe\r\nN:Doe;John;Q;Dr.;Jr.;Extra\r\nORG:Acme;Sales;Ignored\r\nTITLE:A\r\nTITLE:B\r\n"
        "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:caf=C3=A9=0D=0Aline\r\nX-NICKNAME:Jo\r\n"
        "BDAY:1970-01-31\r\nBDAY:19800101\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:AAEC\r\nPHOTO;ENCODING=BASE64:AwQF\r\n",
        "3.0"));
    ASSERT_TRUE(r);
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_Suffix), "Jr.");
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_Title), "Dr.");
    EXPECT_TRUE(log.contains("N value not totally parsed"));
    EXPECT_TRUE(log.contains("Parsing of property FN not implemented !"));
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_CompanyName), "Acme");
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_Department), "Sales");
    // A second TITLE is neither dropped nor kept raw but joined to the first with a dash between
    // blanks.
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_JobTitle), "A - B");
    // The =0D=0A in the encoded note is a CRLF, and the record holds it as a single newline.
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_Notes), "caf\xC3\xA9\nline");
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_Nickname), "Jo");
    auto* bday = cast<ZoCalendarDate>(r->objectForKey(HarloAttribute_Contacts_Contact_Birthday));
    ASSERT_TRUE(bday);
    // A date without a time is set to noon GMT. 31 January lies 30 days after the start of 1970,
    // so the moment is 30 * 86400 + 12 * 3600 = 2635200 seconds.
    EXPECT_EQ(bday->timeIntervalSince1970(), 30 * 86400.0 + 12 * 3600.0);
    // The length is given because the value starts with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(str(cast<ZoData>(r->objectForKey(HarloAttribute_Contacts_Contact_Image))), std::string("\0\1\2", 3));
    auto* raw = cast<ZoArray>(r->objectForKey("RawProperties"));
    ASSERT_TRUE(raw);
    // Only the second BDAY and the second PHOTO are kept raw, in the order they came. FN is
    // reported in the log but does not appear here, and neither do the surplus parts of N and ORG.
    ASSERT_EQ(raw->count(), 2u);
    EXPECT_EQ(text(cast<ZoDictionary>(raw->objectAtIndex(0))->objectForKey("Name")), "BDAY");
    EXPECT_EQ(text(cast<ZoDictionary>(raw->objectAtIndex(1))->objectForKey("Name")), "PHOTO");
    // Kept as they came: still encoded, as the parameters say.
    EXPECT_EQ(str(cast<ZoData>(cast<ZoDictionary>(raw->objectAtIndex(0))->objectForKey("Value"))), "19800101");
    EXPECT_EQ(str(cast<ZoData>(cast<ZoDictionary>(raw->objectAtIndex(1))->objectForKey("Value"))), "AwQF");
}

TEST(VCardParseTest, DatesThatDoNotReadAreSkipped) {
    // Month 13 and 30 February have the right shape but are no real dates, and the others have too
    // few digits or none. Each is left out of the record while the rest of the card still reads.
    for (const char* bad : {"1970-13-01", "19700230", "hello", "1970-1", "70"}) {
        auto r = parse21(card(std::string("BDAY:") + bad + "\r\nN:x\r\n"));
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->objectForKey(HarloAttribute_Contacts_Contact_Birthday), nullptr) << bad;
    }
    auto ok = parse21(card("BDAY:19700131\r\n"));
    EXPECT_EQ(cast<ZoCalendarDate>(ok->objectForKey(HarloAttribute_Contacts_Contact_Birthday))->timeIntervalSince1970(),
              30 * 86400.0 + 12 * 3600.0);
}

TEST(VCardParseTest, AddressesPhonesMailsUrls) {
    fmttest::LogCapture log;
    // Of the three ADR lines the middle one has only empty components and is skipped, so two
    // addresses remain. The last has more components than ADR allows, and the surplus is logged
    // and dropped while the address stays.
    const std::string body =
        "ADR;HOME:;;1 Main St;Town;;12345\r\nADR:;;;;;;\r\nADR;POSTAL;WORK:PO 1;;;;;;;more\r\n"
        "TEL;WORK;FAX:1\r\nTEL;CELL;HOME:2\r\nTEL;VOICE:3\r\nTEL:555\\,1234\r\n"
        "EMAIL;INTERNET:a@b.c\r\nALIAS:x@y.z\r\nURL:http://x.org/\r\nURL:not a url\r\n";
    auto r = parse21(card(body));
    ASSERT_TRUE(r);
    ASSERT_EQ(count(r, HarloRelationship_Contacts_Contact_StreetAddresses), 2u);
    auto* a = member(r, HarloRelationship_Contacts_Contact_StreetAddresses, 0);
    EXPECT_EQ(at(a, HarloAttribute_Contacts_StreetAddress_Street), "1 Main St");
    EXPECT_EQ(at(a, HarloAttribute_Contacts_StreetAddress_City), "Town");
    EXPECT_EQ(at(a, HarloAttribute_Contacts_StreetAddress_PostalCode), "12345");
    EXPECT_EQ(at(a, HarloAttribute_Contacts_StreetAddress_Type), "home");
    EXPECT_TRUE(log.contains("Skipping empty ADR value"));
    EXPECT_TRUE(log.contains("ADR value not totally parsed"));
    auto* b = member(r, HarloRelationship_Contacts_Contact_StreetAddresses, 1);
    EXPECT_EQ(at(b, kPostOffice()), "PO 1");
    EXPECT_EQ(at(b, HarloAttribute_Contacts_StreetAddress_Type), "work");

    // FAX joins with WORK, CELL wins over HOME, and VOICE alone says nothing about the place, so
    // it gives the same type as no parameter at all. The last number keeps its backslash, because
    // the 2.1 parser does not treat a backslash before a comma as an escape.
    const char* tels[][2] = {{"1", "work fax"}, {"2", "mobile"}, {"3", "other"}, {"555\\,1234", "other"}};
    ASSERT_EQ(count(r, HarloRelationship_Contacts_Contact_PhoneNumbers), 4u);
    for (int i = 0; i < 4; ++i) {
        auto* t = member(r, HarloRelationship_Contacts_Contact_PhoneNumbers, i);
        EXPECT_EQ(at(t, HarloAttribute_Contacts_PhoneNumber_Value), tels[i][0]);
        EXPECT_EQ(at(t, HarloAttribute_Contacts_PhoneNumber_Type), tels[i][1]);
    }
    // Without the t60x option ALIAS is not taken for a mail address. It goes to the raw properties
    // instead, so only the EMAIL line counts here.
    ASSERT_EQ(count(r, HarloRelationship_Contacts_Contact_EmailAddresses), 1u);
    // INTERNET says nothing about home or work, and the type falls back to work.
    EXPECT_EQ(at(member(r, HarloRelationship_Contacts_Contact_EmailAddresses, 0), HarloAttribute_Contacts_EmailAddress_Type),
              "work");
    EXPECT_EQ(text(cast<ZoArray>(r->objectForKey("RawProperties"))->count() ? cast<ZoDictionary>(cast<ZoArray>(r->objectForKey("RawProperties"))->objectAtIndex(0))->objectForKey("Name") : nullptr), "ALIAS");
    ASSERT_EQ(count(r, HarloRelationship_Contacts_Contact_URLs), 1u);
    EXPECT_TRUE(log.contains("Skipping bad URL : not a url"));

    // The same text is read again with two options. ALIAS now counts as a second mail address, and
    // the third ADR component is stored under the extended address key, which leaves the record
    // without a street.
    auto t60x = parse21(card(body), ctx({{"t60xWithAliasAndEmail", ZoNumber::yes()},
                                         {"useExtendedAddrFieldInsteadOfStreetField", ZoNumber::yes()}}));
    ASSERT_TRUE(t60x);
    EXPECT_EQ(count(t60x, HarloRelationship_Contacts_Contact_EmailAddresses), 2u);
    auto* ext = member(t60x, HarloRelationship_Contacts_Contact_StreetAddresses, 0);
    EXPECT_EQ(at(ext, HarloAttribute_Contacts_StreetAddress_Street), "<none>");
    EXPECT_EQ(at(ext, kExtended()), "1 Main St");

    // The counterpart of the fourth phone above: in 3.0 a backslash before a comma is an escape
    // and is removed from the value.
    auto v3 = parse30(card("TEL:555\\,1234\r\n", "3.0"));
    EXPECT_EQ(at(member(v3, HarloRelationship_Contacts_Contact_PhoneNumbers, 0), HarloAttribute_Contacts_PhoneNumber_Value),
              "555,1234");
}

TEST(VCardParseTest, CharsetsByVersion) {
    const std::string body = "N:Jos\xC3\xA9\r\n";
    // Bytes outside ASCII without a CHARSET make the 2.1 parser give up the whole card, while the
    // 3.0 parser takes the same bytes as UTF-8.
    EXPECT_EQ(parse21(card(body)), nullptr);  // no CHARSET: ASCII in 2.1
    EXPECT_EQ(at(parse30(card(body, "3.0")), HarloAttribute_Contacts_Contact_LastName), "Jos\xC3\xA9");
    EXPECT_EQ(at(parse21(card("N;CHARSET=ISO-8859-1:Jos\xE9\r\n")), HarloAttribute_Contacts_Contact_LastName),
              "Jos\xC3\xA9");
    // UTF-7: a good value reads; a bad one is lost alone.
    auto r = parse21(card("N;CHARSET=UTF-7:Jos+AOk-\r\nNOTE;CHARSET=UTF-7:+\xFF\xFF-\r\nTITLE:ok\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_LastName), "Jos\xC3\xA9");
    EXPECT_EQ(r->objectForKey(HarloAttribute_Contacts_Contact_Notes), nullptr);
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_JobTitle), "ok");
}

// A parser reads many cards: what it read before (words, bytes of values)
// must not show through in what it reads next, nor change a record it gave.
TEST(VCardParseTest, OneParserReadsCardsInTurnWithoutMixingThem) {
    auto phone = plainPhone();
    auto p = VCardParserSteps::initWithPhone(phone, nullptr);
    // The two cards are made to differ in length, parameters and charset while sharing the name
    // X-ONE. If the parser reused a buffer or a word table wrongly, parts of one would turn up in
    // the other.
    auto first = p->parseData(dataOf(card("X-ONE;CHARSET=utf-8;WORK:first value\r\nTEL;HOME:111\r\n", "2.1")));
    ASSERT_TRUE(first);
    auto second = p->parseData(dataOf(card("X-ONE;CHARSET=latin:second\r\nTEL;WORK;CELL:222\r\nX-TWO:other\r\n", "2.1")));
    ASSERT_TRUE(second);
    // Both helpers expect RawProperties to be there and long enough, since they do not check for
    // null. That holds for these cards because the X- properties are kept raw.
    auto rawValue = [](ZoDictionary* r, ZoUInteger i) {
        return str(cast<ZoData>(cast<ZoDictionary>(cast<ZoArray>(r->objectForKey("RawProperties"))->objectAtIndex(i))
                                    ->objectForKey("Value")));
    };
    auto rawParams = [](ZoDictionary* r, ZoUInteger i) {
        return text(cast<ZoDictionary>(cast<ZoArray>(r->objectForKey("RawProperties"))->objectAtIndex(i))
                        ->objectForKey("Parameters"));
    };
    // The first record is looked at only after the second card has been read, so a value that
    // merely pointed into the parser's buffer would have changed by now.
    EXPECT_EQ(rawValue(first, 0), "first value");
    EXPECT_EQ(rawValue(second, 0), "second");
    EXPECT_EQ(rawValue(second, 1), "other");
    EXPECT_EQ(text(cast<ZoDictionary>(cast<ZoArray>(second->objectForKey("RawProperties"))->objectAtIndex(1))
                       ->objectForKey("Name")),
              "X-TWO");
    // Parameters are kept in upper case, whatever the card had: utf-8 is found as UTF-8 and latin
    // as LATIN. The search for UTF-8 in the second record must fail, as it could only come from
    // the first card.
    EXPECT_NE(rawParams(first, 0).find("UTF-8"), std::string::npos);
    EXPECT_NE(rawParams(first, 0).find("WORK"), std::string::npos);
    EXPECT_NE(rawParams(second, 0).find("LATIN"), std::string::npos);
    EXPECT_EQ(rawParams(second, 0).find("UTF-8"), std::string::npos);
    EXPECT_EQ(at(member(first, HarloRelationship_Contacts_Contact_PhoneNumbers, 0), HarloAttribute_Contacts_PhoneNumber_Value),
              "111");
    EXPECT_EQ(at(member(second, HarloRelationship_Contacts_Contact_PhoneNumbers, 0), HarloAttribute_Contacts_PhoneNumber_Value),
              "222");
    EXPECT_NE(at(member(first, HarloRelationship_Contacts_Contact_PhoneNumbers, 0), HarloAttribute_Contacts_PhoneNumber_Type),
              at(member(second, HarloRelationship_Contacts_Contact_PhoneNumbers, 0), HarloAttribute_Contacts_PhoneNumber_Type));
}

TEST(VCardParseTest, Version30GroupsAndTypeLists) {
    // The group prefix before the dot is ignored, and type names match in either case. The PHOTO
    // value goes on in the next line; the line break and the one blank after it are removed before
    // the base64 is decoded, which gives six bytes.
    auto r = parse30(card("item1.TEL;type=HOME,fax:1\r\nitem2.EMAIL;TYPE=INTERNET:a@b.c\r\n"
                          "PHOTO;ENCODING=b;TYPE=JPEG:AAEC\r\n AwQF\r\nNOTE:a\\nb\\,c\\;d\\\\e\\N\r\n",
                          "3.0"));
    ASSERT_TRUE(r);
    EXPECT_EQ(at(member(r, HarloRelationship_Contacts_Contact_PhoneNumbers, 0), HarloAttribute_Contacts_PhoneNumber_Type),
              "home fax");
    EXPECT_EQ(count(r, HarloRelationship_Contacts_Contact_EmailAddresses), 1u);
    EXPECT_EQ(str(cast<ZoData>(r->objectForKey(HarloAttribute_Contacts_Contact_Image))), std::string("\0\1\2\3\4\5", 6));
    // The value is unescaped from left to right, so the double backslash becomes one and the e
    // after it is plain text. Only a small n after a backslash is a line break; with a capital N
    // the backslash is dropped and the letter stays.
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_Notes), "a\nb,c;d\\eN");
}

// ---- Writing ----

TEST(VCardGenTest, EmptyRecordAndVersions) {
    // A record without values gives the envelope alone: no empty N line is added, and no line end
    // follows END:VCARD.
    auto phone = plainPhone();
    EXPECT_EQ(gen(VCardParserSteps::initWithPhone(phone, nullptr), record({})),
              "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD");
    EXPECT_EQ(gen(VCard30ParserSteps::initWithPhone(phone, nullptr), record({})),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD");
}

TEST(VCardGenTest, ItemsOfA21Card) {
    fmttest::LogCapture log;
    auto phone = plainPhone();
    auto p = VCardParserSteps::initWithPhone(phone, ctx({{"t60xWithAliasAndEmail", ZoNumber::yes()}}));
    // The first two phones have the same type and differ in the case of their pref value; only the
    // first is written with PREF. The third has a type but no value, so it is skipped and logged.
    auto phones = ZoMutableArray::arrayWithObjects(
        {sub({{HarloAttribute_Contacts_PhoneNumber_Value, ZoStr("1")},
              {HarloAttribute_Contacts_PhoneNumber_Type, HarloEnumValue_Contacts_PhoneNumber_Type_Home},
              {ZoStr("pref"), ZoStr("YES")}}),
         sub({{HarloAttribute_Contacts_PhoneNumber_Value, ZoStr("2")},
              {HarloAttribute_Contacts_PhoneNumber_Type, HarloEnumValue_Contacts_PhoneNumber_Type_Home},
              {ZoStr("pref"), ZoStr("yes")}}),
         sub({{HarloAttribute_Contacts_PhoneNumber_Type, HarloEnumValue_Contacts_PhoneNumber_Type_Home}})});
    auto mails = ZoMutableArray::array();
    // With the t60x option the first mail goes out as EMAIL and the second as ALIAS. There is no
    // place for a third, which is dropped with a message.
    for (const char* m : {"a@x", "b@x", "c@x"}) mails->addObject(sub({{HarloAttribute_Contacts_EmailAddress_Value, ZoStr(m)}}));
    auto r = record({{HarloAttribute_Contacts_Contact_LastName, ZoStr("Doe")},
                     {HarloAttribute_Contacts_Contact_FirstName, ZoStr("John")},
                     {HarloAttribute_Contacts_Contact_Department, ZoStr("R;D")},
                     {HarloAttribute_Contacts_Contact_Birthday,
                      ZoCalendarDate::dateWithYear(1970, 1, 31, 12, 0, 0, ZoTimeZone::timeZoneWithName("GMT"))},
                     {HarloRelationship_Contacts_Contact_PhoneNumbers, phones},
                     {HarloRelationship_Contacts_Contact_EmailAddresses, mails}});
    // The lines follow the writer's own order, with ORG before N and BDAY last, and not the order
    // in which the record was filled. A department without a company still needs the leading
    // semicolon, or it would be read back as the company, and the semicolon inside R;D is escaped
    // so that it does not split the value.
    EXPECT_EQ(gen(p, r),
              "BEGIN:VCARD\r\nVERSION:2.1\r\nORG:;R\\;D\r\nN:Doe;John\r\nTEL;PREF;HOME:1\r\nTEL;HOME:2\r\n"
              "EMAIL:a@x\r\nALIAS:b@x\r\nBDAY:19700131\r\nEND:VCARD");
    EXPECT_TRUE(log.contains("Phone Number value is missing (skipping)"));
    EXPECT_TRUE(log.contains("Hey ! We should only have 2 email for this phone !"));
}

TEST(VCardGenTest, AddressesAndEmptyItems) {
    fmttest::LogCapture log;
    auto phone = plainPhone();
    // With these options empty fields are written as one blank instead of nothing. Of the seven
    // ADR components, the five without a value become blanks around 1 Main and Town, and a BDAY
    // line is written although the record has no birthday.
    auto p = VCardParserSteps::initWithPhone(phone, ctx({{"clearADRWithSpace", ZoNumber::yes()}, {"clearBDAYWithSpace", ZoNumber::yes()}}));
    auto adr = ZoMutableArray::arrayWithObjects({sub({{HarloAttribute_Contacts_StreetAddress_Street, ZoStr("1 Main")},
                                                      {HarloAttribute_Contacts_StreetAddress_City, ZoStr("Town")},
                                                      {HarloAttribute_Contacts_StreetAddress_Type,
                                                       HarloEnumValue_Contacts_StreetAddress_Type_Work}})});
    EXPECT_EQ(gen(p, record({{HarloRelationship_Contacts_Contact_StreetAddresses, adr}})),
              "BEGIN:VCARD\r\nVERSION:2.1\r\nADR;WORK: ; ;1 Main;Town; ; ; \r\nBDAY: \r\nEND:VCARD");
    // With no address in the record an ADR line is still written, with type HOME. Its first two
    // components are truly empty and the other five are blanks, unlike the line above where the
    // first two are blanks as well.
    EXPECT_EQ(gen(p, record({})), "BEGIN:VCARD\r\nVERSION:2.1\r\nADR;HOME:;; ; ; ; ; \r\nBDAY: \r\nEND:VCARD");

    auto q = VCardParserSteps::initWithPhone(phone, nullptr);
    // Without those options an address that has no fields gives a log message and no line.
    auto empty = ZoMutableArray::arrayWithObjects({sub({})});
    EXPECT_EQ(gen(q, record({{HarloRelationship_Contacts_Contact_StreetAddresses, empty}})),
              "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD");
    EXPECT_TRUE(log.contains("Empty street address provided"));
    // LABEL takes only the street, so the town is not written, and ADRtype replaces the type from
    // the record: the address is of type work but goes out as DOM.
    auto label = VCardParserSteps::initWithPhone(phone, ctx({{"useLABELStreetAddr", ZoNumber::yes()}, {"ADRtype", ZoStr("DOM")}}));
    EXPECT_EQ(gen(label, record({{HarloRelationship_Contacts_Contact_StreetAddresses, adr}})),
              "BEGIN:VCARD\r\nVERSION:2.1\r\nLABEL;DOM:1 Main\r\nEND:VCARD");
}

TEST(VCardGenTest, PhotoFoldsAndVersion30Parameters) {
    // A hundred bytes make 136 base64 characters, twice the line limit, so the picture has to be
    // folded. The bytes start with zero, which would cut the value short if it were handled as a C
    // string.
    std::string jpeg(100, '\0');
    for (int i = 0; i < 100; ++i) jpeg[i] = static_cast<char>(i);
    auto phone = make<fmttest::TestPhone>();
    // The table gives home two card types in one entry, split by a semicolon. In 2.1 they are
    // written as bare words, while in 3.0 each gets a TYPE= of its own.
    phone->mappers[HarloEntity_Contacts_PhoneNumber.utf8()] = make<fmttest::TableMapping>(
        std::vector<std::pair<std::string, std::string>>{{"home", "HOME;VOICE"}, {"work", "WORK"}}, "home");
    auto r = record({{HarloAttribute_Contacts_Contact_Image, ZoData::dataWithBytes(jpeg.data(), jpeg.size())},
                     {HarloAttribute_Contacts_Contact_Notes, ZoStr("a,b;c\\d\ne")},
                     {HarloRelationship_Contacts_Contact_PhoneNumbers,
                      ZoMutableArray::arrayWithObjects({sub({{HarloAttribute_Contacts_PhoneNumber_Value, ZoStr("5,5")},
                                                              {HarloAttribute_Contacts_PhoneNumber_Type, ZoStr("home")}})})}});
    auto v21 = gen(VCardParserSteps::initWithPhone(phone, nullptr), r);
    EXPECT_NE(v21.find("PHOTO;TYPE=JPEG;ENCODING=BASE64:AAECAwQF"), std::string::npos) << v21;
    // The comma in the number stays as it is in 2.1, and the same number is escaped in the 3.0
    // card below.
    EXPECT_NE(v21.find("TEL;HOME;VOICE:5,5\r\n"), std::string::npos) << v21;
    for (auto& line : fmttest::lines(v21)) EXPECT_LE(line.size(), 69u);

    auto p30 = VCard30ParserSteps::initWithPhone(phone, nullptr);
    auto v30 = gen(p30, r);
    // The first two lines are 13 characters each with their line ends, hence 26.
    EXPECT_EQ(v30.substr(0, 26), "BEGIN:VCARD\r\nVERSION:3.0\r\n");
    EXPECT_NE(v30.find("TEL;TYPE=HOME;TYPE=VOICE:5\\,5\r\n"), std::string::npos) << v30;
    EXPECT_NE(v30.find("NOTE:a\\,b\\;c\\\\d\\ne\r\n"), std::string::npos) << v30;
    EXPECT_NE(v30.find("PHOTO;TYPE=JPEG;ENCODING=b:"), std::string::npos) << v30;
    EXPECT_EQ(v30.find("CHARSET"), std::string::npos);
    // Reads the 3.0 card back with the parser that wrote it. Folding and base64 must undo to the
    // same hundred bytes, and the escapes to the original note.
    auto back = p30->parseData(dataOf(v30));
    ASSERT_TRUE(back);
    EXPECT_EQ(str(cast<ZoData>(back->objectForKey(HarloAttribute_Contacts_Contact_Image))), jpeg);
    EXPECT_EQ(at(back, HarloAttribute_Contacts_Contact_Notes), "a,b;c\\d\ne");
}

// A line feed directly followed by a carriage return counts as one break; any other CR or LF
// counts by itself. So CRLF gives two, and two CRLFs in a row give three: the first CR, the LF and
// CR in the middle as a pair, and the last LF. In the last row a backslash and the letter n are
// already in the note; the backslash is doubled, so it does not read back as a line break.
TEST(VCardGenTest, Version30EscapesEachSpecialOnce) {
    // {note, the NOTE value written}: line breaks of every kind become \n.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"a\\b", "a\\\\b"},
        {"x,y;z", "x\\,y\\;z"},
        {"l1\nl2", "l1\\nl2"},
        {"l1\r\nl2", "l1\\n\\nl2"},
        {"l1\n\rl2", "l1\\nl2"},
        {"l1\rl2", "l1\\nl2"},
        {"\r\n\r\n", "\\n\\n\\n"},
        {"\n\n\r\r", "\\n\\n\\n"},
        {"\\n,\n", "\\\\n\\,\\n"},
    };
    auto p30 = VCard30ParserSteps::initWithPhone(plainPhone(), nullptr);
    for (const auto& [note, written] : cases) {
        auto v30 = gen(p30, record({{HarloAttribute_Contacts_Contact_Notes, ZoStr(note)}}));
        // The search text has the line ends on both sides, so the whole value must match and not
        // just its beginning.
        EXPECT_NE(v30.find("\r\nNOTE:" + std::string(written) + "\r\n"), std::string::npos) << note << "\n" << v30;
    }
}

TEST(VCardGenTest, ARecordChangedBetweenTwoWritesIsWrittenAsItIsNow) {
    auto p = VCardParserSteps::initWithPhone(plainPhone(), nullptr);
    auto r = record({{HarloAttribute_Contacts_Contact_JobTitle, ZoStr("Chief")}});
    EXPECT_NE(gen(p, r).find("TITLE:Chief\r\n"), std::string::npos);
    // The same record object is changed in place and written again by the same parser. A writer
    // that kept its output or its values by object would still give Chief here.
    r->setObject(ZoStr("Clerk"), HarloAttribute_Contacts_Contact_JobTitle);
    const std::string again = gen(p, r);
    EXPECT_NE(again.find("TITLE:Clerk\r\n"), std::string::npos) << again;
    EXPECT_EQ(at(r, HarloAttribute_Contacts_Contact_JobTitle), "Clerk");
}

TEST(VCardGenTest, DatesAndRelatedNamesThroughMappers) {
    auto phone = plainPhone();
    // Dates and related names have no fixed vCard property, so each type needs an entry in a
    // mapper to get its property name. Without mappers the same record gives an empty card.
    auto dated = record({{HarloRelationship_Contacts_Contact_Dates,
                          ZoMutableArray::arrayWithObjects(
                              {sub({{HarloAttribute_Contacts_Date_Type, ZoStr("anniversary")},
                                    {HarloAttribute_Contacts_Date_Value,
                                     ZoCalendarDate::dateWithYear(2000, 6, 1, 12, 0, 0, ZoTimeZone::timeZoneWithName("GMT"))}})})},
                         {HarloRelationship_Contacts_Contact_RelatedNames,
                          ZoMutableArray::arrayWithObjects({sub({{HarloAttribute_Contacts_RelatedName_Type, ZoStr("father")},
                                                                 {HarloAttribute_Contacts_RelatedName_Value, ZoStr("Dad")}}),
                                                            sub({{HarloAttribute_Contacts_RelatedName_Type, ZoStr("boss")},
                                                                 {HarloAttribute_Contacts_RelatedName_Value, ZoStr("B")}})})}});
    EXPECT_EQ(gen(VCardParserSteps::initWithPhone(phone, nullptr), dated), "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD");
    phone->mappers[HarloEntity_Contacts_Date.utf8()] = make<fmttest::TableMapping>(
        std::vector<std::pair<std::string, std::string>>{{"anniversary", "X-WEDDING"}, {"other", "X-DATE"}}, "other");
    // The table knows only father. The related name of type boss has no entry and is left out of
    // the card, while the one for Dad is written as X-DAD.
    phone->mappers[HarloEntity_Contacts_RelatedName.utf8()] = make<fmttest::TableMapping>(
        std::vector<std::pair<std::string, std::string>>{{"father", "X-DAD"}}, "father");
    auto p = VCardParserSteps::initWithPhone(phone, nullptr);
    std::string out = gen(p, dated);
    EXPECT_EQ(out, "BEGIN:VCARD\r\nVERSION:2.1\r\nX-WEDDING:20000601\r\nX-DAD:Dad\r\nEND:VCARD");
    // On reading, the way is reversed: the property name is looked up in the same tables and gives
    // back the type, so the two directions have to agree.
    auto back = p->parseData(dataOf(out));
    ASSERT_TRUE(back);
    EXPECT_EQ(at(member(back, HarloRelationship_Contacts_Contact_Dates, 0), HarloAttribute_Contacts_Date_Type), "anniversary");
    EXPECT_EQ(at(member(back, HarloRelationship_Contacts_Contact_RelatedNames, 0), HarloAttribute_Contacts_RelatedName_Type),
              "father");
    EXPECT_EQ(p->getExtraPropertiesCapabilities()->count(), 3u);  // X-WEDDING, X-DATE, X-DAD
}

// ---- Types ----

TEST(VCardTypesTest, DefaultTables) {
    auto p = VCardParserSteps::initWithPhone(plainPhone(), nullptr);
    auto list = [](const std::vector<const char*>& l) {
        auto a = ZoMutableArray::array();
        for (auto* s : l) a->addObject(ZoStr(s));
        return a;
    };
    // FAX without a place is taken as a work fax, and CELL wins over HOME. VOICE alone, an empty
    // list and, below, a null list all give other.
    const std::pair<std::vector<const char*>, const char*> tel[] = {
        {{"HOME", "FAX"}, "home fax"}, {{"FAX"}, "work fax"}, {{"CELL", "HOME"}, "mobile"}, {{"VOICE"}, "other"},
        {{"WORK", "FAX"}, "work fax"}, {{"PAGER"}, "pager"},  {{"WORK"}, "work"},           {{}, "other"}};
    for (auto& [in, out] : tel) EXPECT_EQ(text(p->mapTLTypeFromTelTypes(list(in))), out);
    EXPECT_EQ(text(p->mapTLTypeFromTelTypes(nullptr)), "other");
    // POSTAL is known but names no place, so alone it gives other. An unknown word is passed over
    // when a known one stands beside it, but a list with nothing except unknown words gives null,
    // which is not the same as the empty list.
    const std::pair<std::vector<const char*>, const char*> adr[] = {
        {{"POSTAL", "HOME"}, "home"}, {{"POSTAL"}, "other"}, {{"HOME", "X-CUSTOM"}, "home"}, {{"X-CUSTOM"}, "<none>"}, {{}, "other"}};
    for (auto& [in, out] : adr) EXPECT_EQ(text(p->mapTLTypeFromAdrTypes(list(in))), out);
    // Each of these types must survive the way to card types and back. The type other is left out
    // of the loop and checked below: it has no card types, which is an empty list for phones but
    // null for addresses.
    for (const char* t : {"home", "work", "mobile", "pager", "home fax", "work fax"})
        EXPECT_EQ(text(p->mapTLTypeFromTelTypes(p->mapTelTypesFromTLType(ZoStr(t)))), t);
    EXPECT_EQ(p->mapTelTypesFromTLType(ZoStr("other"))->count(), 0u);
    EXPECT_EQ(p->mapAdrTypesFromTLType(ZoStr("other")), nullptr);
}

TEST(VCardTypesTest, MapperLookupsUseSortedUsefulTypes) {
    // The mapper is asked with one string, so the types must first be put in a fixed order and cut
    // down to those its table uses. WORK, VOICE, HOME becomes HOME;WORK, which is the entry for
    // home. VOICE is in no entry, so alone it leaves an empty string and finds the type none.
    auto phone = make<fmttest::TestPhone>();
    phone->mappers[HarloEntity_Contacts_PhoneNumber.utf8()] = make<fmttest::TableMapping>(
        std::vector<std::pair<std::string, std::string>>{{"home", "HOME;WORK"}, {"none", ""}, {"work", "WORK"}}, "work");
    auto p = VCardParserSteps::initWithPhone(phone, nullptr);
    auto types = ZoMutableArray::arrayWithObjects({ZoStr("WORK"), ZoStr("VOICE"), ZoStr("HOME")});
    EXPECT_EQ(text(p->mapTLTypeFromTelTypes(types)), "home");
    EXPECT_EQ(text(p->mapTLTypeFromTelTypes(ZoArray::arrayWithObject(ZoStr("VOICE")))), "none");
    // The result has its own order, which follows neither the types given nor the list of useful
    // ones. A table entry therefore has to be written in this order to be found, as HOME;WORK is
    // above.
    EXPECT_EQ(text(normalizeTypes(types, ZoArray::arrayWithObjects({ZoStr("VOICE"), ZoStr("WORK"), ZoStr("HOME")}))),
              "HOME;WORK;VOICE");
    // The types handed in come first, then those from the table that are not there yet, in table
    // order. HOME occurs in both and is listed once.
    auto useful = VCardParserSteps::computeUsefullTypesForMapper(
        make<fmttest::TableMapping>(std::vector<std::pair<std::string, std::string>>{{"a", "X;HOME;VOICE"}}, "a"),
        ZoArray::arrayWithObjects({ZoStr("HOME")}));
    EXPECT_EQ(useful->componentsJoinedByString(ZoStr(","))->utf8(), "HOME,X,VOICE");
}

// ---- Capabilities ----

TEST(VCardCapabilitiesTest, DescriptorsFollowKeysAndMappers) {
    // A phone without keys gets only the three envelope properties, BEGIN, END and VERSION. The
    // capabilities come as a bare pointer, so the parser is held in a variable while they are
    // read.
    auto phone = make<fmttest::TestPhone>();
    auto parser0 = VCardParserSteps::initWithPhone(phone, nullptr);
    auto* caps0 = parser0->getCapabilities();
    auto* props0 = cast<ZoArray>(caps0->objectForKey("Properties"));
    ASSERT_EQ(props0->count(), 3u);
    EXPECT_EQ(text(caps0->objectForKey("Version")), "2.1");

    phone->keys = {HarloAttribute_Contacts_Contact_FirstName.utf8(), HarloRelationship_Contacts_Contact_PhoneNumbers.utf8(),
                   HarloRelationship_Contacts_Contact_EmailAddresses.utf8(), HarloRelationship_Contacts_Contact_RelatedNames.utf8()};
    phone->mappers[HarloEntity_Contacts_PhoneNumber.utf8()] = make<fmttest::TableMapping>(
        std::vector<std::pair<std::string, std::string>>{{"home", "HOME"}, {"v", "VOICE"}}, "home");
    phone->mappers[HarloEntity_Contacts_RelatedName.utf8()] = make<fmttest::TableMapping>(
        std::vector<std::pair<std::string, std::string>>{{"father", "X-DAD"}, {"mother", "X-MOM"}}, "father");
    phone->mappers[HarloEntity_Contacts_Date.utf8()] = make<fmttest::TableMapping>(
        std::vector<std::pair<std::string, std::string>>{{"anniversary", "X-ANNIVERSARY"}}, "anniversary");
    auto parser = VCardParserSteps::initWithPhone(phone, nullptr);
    auto* caps = parser->getCapabilities();
    auto* props = cast<ZoArray>(caps->objectForKey("Properties"));
    std::vector<std::string> names;
    for (auto& d : *props) names.push_back(text(cast<ZoDictionary>(d.get())->objectForKey("PropertyName")));
    // A property is listed only when its key is among the phone's keys. The first name brings in
    // N, and the related names bring one property for each entry of their table. The date mapper
    // is set too, but the phone has no key for dates, so X-ANNIVERSARY must not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"BEGIN", "END", "VERSION", "N", "TEL", "EMAIL", "X-DAD", "X-MOM"}));
    auto* tel = cast<ZoDictionary>(props->objectAtIndex(4));
    auto* param = cast<ZoDictionary>(cast<ZoArray>(tel->objectForKey("Parameters"))->objectAtIndex(0));
    // HOME and VOICE come from the mapper's table; PREF and VIDEO are added after them although no
    // entry has them.
    EXPECT_EQ(cast<ZoArray>(param->objectForKey("ParamValues"))->componentsJoinedByString(ZoStr(","))->utf8(),
              "HOME,VOICE,PREF,VIDEO");
    // No mapper is set for mail addresses, so EMAIL has no parameter list at all rather than an
    // empty one. N is limited to one occurrence, while TEL has no limit because a contact can have
    // several phones.
    EXPECT_EQ(cast<ZoDictionary>(props->objectAtIndex(5))->objectForKey("Parameters"), nullptr);
    EXPECT_EQ(tel->objectForKey("MaxOccur"), nullptr);
    EXPECT_EQ(text(cast<ZoDictionary>(props->objectAtIndex(3))->objectForKey("MaxOccur")), "1");

    auto parser30 = VCard30ParserSteps::initWithPhone(phone, nullptr);
    auto* caps30 = parser30->getCapabilities();
    EXPECT_EQ(text(caps30->objectForKey("Version")), "3.0");
    auto* version = cast<ZoDictionary>(cast<ZoArray>(caps30->objectForKey("Properties"))->objectAtIndex(2));
    EXPECT_EQ(cast<ZoArray>(version->objectForKey("PropertyValues"))->componentsJoinedByString(ZoStr(","))->utf8(), "3.0");
}

// ---- Malformed input ----

TEST(VCardMalformedTest, CorpusGivesDocumentedCodes) {
    // The corpus is found from this environment variable, and the test fails rather than skips
    // when it is not set.
    const char* dir = std::getenv("FORMATS_TEST_DIR");
    ASSERT_TRUE(dir);
    std::filesystem::path corpus = std::filesystem::path(dir) / ".." / "fuzz" / "contentline_corpus";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::string bytes = teste::lerArquivo(entry.path());
        // An empty file must be left out, because substr(1) below throws when the position lies
        // past the end. The first byte of each file is not handed to the parser as card text.
        if (bytes.empty()) continue;
        ++files;
        for (int version : {21, 30}) {
            // A new capture for each version keeps a message from the 2.1 run from counting for
            // the 3.0 run.
            fmttest::LogCapture log;
            Ref<VCardParser> p = version == 21 ? VCardParserSteps::initWithPhone(plainPhone(), nullptr)
                                               : Ref<VCardParser>(VCard30ParserSteps::initWithPhone(plainPhone(), nullptr));
            auto r = p->parseData(dataOf(bytes.substr(1)));
            // A corpus file may well be read as a card, and that is fine. Only a null result has
            // to be explained, by one of the listed codes in the log.
            if (r) continue;
            bool documented = false;
            for (int code : {1, 2, 3, 4, 10})
                if (log.contains("Failed to parse vCard (" + std::to_string(code) + ")")) documented = true;
            EXPECT_TRUE(documented) << entry.path() << " " << version;
        }
    }
    // Guards against a corpus folder that is empty or nearly so, where the loop would pass without
    // testing anything. It counts files, not parses, so the two versions do not double it.
    EXPECT_GT(files, 20);
}

TEST(VCardParseTest, ParsersMadeByClassNameOnlyFromTheTable) {
    auto phone = plainPhone();
    // Takes a class name and gives a parser, or null when the name is not one of those allowed.
    // The match is exact: vcardparser in small letters is refused, and so are names of other
    // classes such as ZoString.
    auto v30 = parserWithClassName(ZoStr("QLOSyncVCard30Parser"), phone, nullptr);
    ASSERT_TRUE(v30);
    EXPECT_TRUE(v30->isKindOfClass(VCardParser::staticClass()));
    EXPECT_TRUE(parserWithClassName(ZoStr("VCardParser"), phone, nullptr));
    // The calendar parser is named too, and answers what the event
    // transformer checks for.
    auto vcal = parserWithClassName(ZoStr("VCalParser"), phone, nullptr);
    ASSERT_TRUE(vcal);
    EXPECT_TRUE(vcal->isKindOfClass(VCalParser::staticClass()));
    // The event transformer's check is a dynamic_cast to this interface. The calendar parser must
    // pass it and, as checked below, a card parser must not.
    auto* external = dynamic_cast<VCalParserExternal*>(vcal.get());
    ASSERT_NE(external, nullptr);
    EXPECT_FALSE(external->supportsADE());
    EXPECT_EQ(dynamic_cast<VCalParserExternal*>(v30.get()), nullptr);
    for (const char* name : {"CommonParser", "ZoString", "vcardparser", ""})
        EXPECT_EQ(parserWithClassName(ZoStr(name), phone, nullptr), nullptr) << name;
    // The class registry cannot make a parser that skipped its set-up.
    EXPECT_FALSE(VCardParser::staticClass()->canCreateInstances());
    EXPECT_FALSE(QLOSyncVCard30Parser::staticClass()->canCreateInstances());
}
