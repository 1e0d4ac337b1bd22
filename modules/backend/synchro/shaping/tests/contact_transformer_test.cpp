// The contact transformer: its tables for the assembler, the device order
// of details, what it does to contacts and details per description key,
// and what it learns from the field formatters of the phone description.

#include <gtest/gtest.h>

#include "shaping/EntityFormatter.hpp"
#include "shaping/QLOSyncContactTransformer.hpp"
#include "shaping_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// The given pairs become the transformer's whole property dictionary. Called with no argument it
// passes an empty one, so such a transformer shows the behaviour without any description key. Note
// that setObject takes the value first and the key second.
Ref<QLOSyncContactTransformer> transformer(std::initializer_list<std::pair<const char*, ZoObject*>> keys = {}) {
    auto properties = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : keys) properties->setObject(v, ZoStr(k));
    auto t = make<QLOSyncContactTransformer>();
    t->initWithProperties(properties);
    return t;
}

Ref<ZoObject> yes() { return ZoNumber::numberWithBool(true); }
Ref<ZoObject> no() { return ZoNumber::numberWithBool(false); }
Ref<ZoObject> num(int n) { return ZoNumber::numberWithInt(n); }

// The entity name is stored inside the record, under HarloRecordEntityNameKey, because
// formatRecord receives the record alone and has to tell contacts, phone numbers and addresses
// apart from it. The values go in as strings; a test needing another type, such as a date, sets it
// afterwards.
Ref<ZoMutableDictionary> rec(const ZoConstantString& entity, const Values& values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    for (auto& [k, v] : values) r->setObject(ZoStr(v), ZoStr(k));
    return r;
}

// Gives one comparable string for three different outcomes: a null record, meaning formatRecord
// dropped it, a record without the key, and a present value. The two markers differ so that a lost
// record cannot pass for a removed field.
std::string field(const ZoDictionary* r, const ZoConstantString& key) {
    if (!r) return "<rejected>";
    ZoObject* v = r->objectForKey(key.get());
    return v ? text(v) : "<none>";
}

// Held as std::string because Values and the field map of fieldFormatters are keyed that way,
// while the schema names are ZoConstantString objects.
const std::string F = HarloAttribute_Contacts_Contact_FirstName.utf8();
const std::string L = HarloAttribute_Contacts_Contact_LastName.utf8();
const std::string C = HarloAttribute_Contacts_Contact_CompanyName.utf8();

}  // namespace

TEST(ContactTransformer, TablesForTheAssembler) {
    auto t = transformer();
    // The comparison is of whole vectors, so the order of the relation keys is fixed here as well
    // as their names.
    const std::vector<std::string> keys = strings(t->masterRelationKeysForMasterEntity(HarloEntity_Contacts_Contact.get()));
    EXPECT_EQ(keys, (std::vector<std::string>{"phone numbers", "email addresses", "street addresses", "URLs", "IMs",
                                              "custom fields", "dates", "related names"}));
    // The group entity is passed, yet the contact's URL relation is expected in the answer.
    // Together with the null arguments further down, this fixes that these tables can be read
    // without naming the contact entity.
    auto subs = t->relationKeysToSubEntitiesForMasterEntity(HarloEntity_Contacts_Group.get());
    EXPECT_EQ(text(subs->objectForKey(HarloRelationship_Contacts_Contact_URLs.get())), HarloEntity_Contacts_URL.utf8());
    auto backs = t->entityToBackRelationShipForMasterEntity(nullptr);
    // Eight back relations match the eight relation keys listed above; a new detail relation has
    // to be added to both tables.
    EXPECT_EQ(backs->count(), 8u);
    EXPECT_EQ(text(backs->objectForKey(HarloEntity_Contacts_RelatedName.get())), "contact");
    EXPECT_EQ(t->extraKeysForMasterEntity(nullptr)->count(), 0u);
    EXPECT_EQ(strings(t->allPossibleEntities()).size(), 10u);
    // Position 1 is checked, not mere membership, so the group has to stay second in the list.
    EXPECT_EQ(strings(t->allPossibleEntities()).at(1), HarloEntity_Contacts_Group.utf8());
}

// The expected orders depend on the entity: mobile comes before work and home for phones, work
// before home for street addresses, home page before work for URLs. Sorting must be stable: w2
// stays ahead of w1 because it came first, which a tie-break on identifiers would reverse. Types
// the order does not know, such as car and boat, follow the known ones in their incoming order.
TEST(ContactTransformer, DetailsAreSortedIntoTheDeviceOrder) {
    struct {
        const char* what;
        const ZoConstantString* entity;
        std::vector<std::pair<std::string, std::string>> details;  // identifier, type
        std::vector<std::string> expected;
        bool extraRecord = false;
    } cases[] = {
        {"phones home, mobile, other", &HarloEntity_Contacts_PhoneNumber,
         {{"h", "home"}, {"m", "mobile"}, {"o", "other"}}, {"m", "h", "o"}},
        {"two of a type keep their order", &HarloEntity_Contacts_PhoneNumber,
         {{"w2", "work"}, {"m", "mobile"}, {"w1", "work"}, {"f", "home fax"}}, {"m", "w2", "w1", "f"}},
        {"a type outside the list goes last", &HarloEntity_Contacts_PhoneNumber,
         {{"x", "car"}, {"p", "pager"}, {"y", "boat"}}, {"p", "x", "y"}},
        {"e-mails other and work", &HarloEntity_Contacts_EmailAddress, {{"o", "other"}, {"w", "work"}}, {"w", "o"}},
        {"home page first", &HarloEntity_Contacts_URL,
         {{"o", "other"}, {"w", "work"}, {"hp", "home page"}}, {"hp", "w", "o"}},
        {"street addresses", &HarloEntity_Contacts_StreetAddress, {{"h", "home"}, {"w", "work"}}, {"w", "h"}},
        {"other entities are left alone", &HarloEntity_Contacts_IM, {{"o", "other"}, {"w", "work"}}, {"o", "w"}},
        {"a map that does not match the list", &HarloEntity_Contacts_PhoneNumber,
         {{"h", "home"}, {"m", "mobile"}}, {"h", "m"}, true},
    };
    // No description key is set, so the device order is built in and not something a phone
    // description has to supply.
    auto t = transformer();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The array holds the identifiers in their relation order and is sorted in place; the
        // dictionary maps each identifier to its record, which is where the type is found.
        auto ids = ZoMutableArray::array();
        auto records = ZoMutableDictionary::dictionary();
        for (auto& [id, type] : c.details) {
            ids->addObject(ZoStr(id));
            records->setObject(rec(*c.entity, {{"type", type}, {"value", id}}), ZoStr(id));
        }
        // The stray record makes three records for two identifiers. With such a mismatch the list
        // must stay as it came: h, m is expected, although the same two types in matching
        // collections would give m, h.
        if (c.extraRecord) records->setObject(rec(*c.entity, {{"type", "work"}}), ZoStr("stray"));
        t->sortRelation(ids, records, c.entity->get());
        EXPECT_EQ(strings(ids), c.expected);
    }
}

// A bare plus is refused whatever the option says. With the option on, "+33 (1) 45 67" loses its
// plus because it also holds blanks and brackets, while "+33145" has digits only and keeps it. An
// e-mail address needs exactly one at sign with a dot somewhere after it, so "a.b@example" fails
// in spite of its dot.
TEST(ContactTransformer, DetailsAreCleanedUpPerDescription) {
    const auto& PN = HarloEntity_Contacts_PhoneNumber;
    const auto& EM = HarloEntity_Contacts_EmailAddress;
    const auto& PV = HarloAttribute_Contacts_PhoneNumber_Value;
    const auto& EV = HarloAttribute_Contacts_EmailAddress_Value;
    struct {
        const char* what;
        bool option;
        const ZoConstantString* entity;
        const ZoConstantString* valueKey;
        const char* value;
        const char* expected;
    } cases[] = {
        {"a lone plus is rejected", false, &PN, &PV, "+", "<rejected>"},
        {"a lone plus is rejected with the option too", true, &PN, &PV, "+", "<rejected>"},
        {"plus with blanks and brackets loses it", true, &PN, &PV, "+33 (1) 45 67", "33 (1) 45 67"},
        {"plus with digits only keeps it", true, &PN, &PV, "+33145", "+33145"},
        {"without the option the plus stays", false, &PN, &PV, "+33 (1) 45", "+33 (1) 45"},
        {"no dot after the at", true, &EM, &EV, "ana@example", "<rejected>"},
        {"two ats", true, &EM, &EV, "ana@b@example.org", "<rejected>"},
        {"no at", true, &EM, &EV, "ana.example.org", "<rejected>"},
        {"a dot before the at only", true, &EM, &EV, "a.b@example", "<rejected>"},
        {"a sound address", true, &EM, &EV, "ana@example.org", "ana@example.org"},
        {"without the option everything stays", false, &EM, &EV, "ana@example", "ana@example"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One flag drives both keys. When off they are stored as false, not left out, so the rows
        // without the option test an explicit false and say nothing about the defaults.
        auto t = transformer({{"noPlusCharIfAtLeastOneNonDigitChar", c.option ? yes() : no()},
                              {"removeInvalidEmailAddresses", c.option ? yes() : no()}});
        auto r = rec(*c.entity, {{c.valueKey->utf8(), c.value}, {"type", "work"}});
        // A rejected detail comes back as a null record, which field turns into the "<rejected>"
        // marker used in the table.
        EXPECT_EQ(field(t->formatRecord(r), *c.valueKey), c.expected);
    }
}

TEST(ContactTransformer, NamesBirthdayAddressAndURLs) {
    using K = std::initializer_list<std::pair<const char*, ZoObject*>>;
    auto oneField = K{{"firstAndLastNameIsJustOneField", yes().get()}};
    auto noCompany = K{{"needsCompanyNameInFirstName", yes().get()}, {"supportsCompanyName", no().get()}};
    {
        SCOPED_TRACE("last name only on a one-field phone");
        // With a single name field, an empty first name is filled with a dash while the last name
        // stays as it was.
        auto r = transformer(oneField)->formatRecord(rec(HarloEntity_Contacts_Contact, {{L, "Lima"}}));
        EXPECT_EQ(field(r, HarloAttribute_Contacts_Contact_FirstName), "-");
        EXPECT_EQ(field(r, HarloAttribute_Contacts_Contact_LastName), "Lima");
    }
    {
        SCOPED_TRACE("company only on a phone without a company field");
        // The company moves into the empty first name and its own key is then removed, because the
        // phone has no field to hold it.
        auto r = transformer(noCompany)->formatRecord(rec(HarloEntity_Contacts_Contact, {{C, "Acme"}}));
        EXPECT_EQ(field(r, HarloAttribute_Contacts_Contact_FirstName), "Acme");
        EXPECT_EQ(field(r, HarloAttribute_Contacts_Contact_CompanyName), "<none>");
    }
    {
        SCOPED_TRACE("a named contact keeps its names; the company still goes");
        // Filling in the company and removing it are separate steps: an existing first name blocks
        // the first, but the company key goes either way.
        auto r = transformer(noCompany)->formatRecord(rec(HarloEntity_Contacts_Contact, {{F, "Ana"}, {C, "Acme"}}));
        EXPECT_EQ(field(r, HarloAttribute_Contacts_Contact_FirstName), "Ana");
        EXPECT_EQ(field(r, HarloAttribute_Contacts_Contact_CompanyName), "<none>");
    }
    {
        SCOPED_TRACE("one short field: both names cut to fit");
        // Unshortened, the names take 9 + 1 + 12 = 22 characters, twice the limit of 11, so
        // cutting cannot be avoided.
        auto t = transformer({{"firstAndLastNameIsJustOneField", yes().get()}, {"sizeNameField", num(11).get()}});
        auto r = t->formatRecord(rec(HarloEntity_Contacts_Contact, {{F, "Alexandra"}, {L, "Konstantinou"}}));
        // The blank between the names counts towards the limit, so the two shortened names may
        // hold 10 characters between them.
        const std::string joined = field(r, HarloAttribute_Contacts_Contact_FirstName) + " " +
                                   field(r, HarloAttribute_Contacts_Contact_LastName);
        EXPECT_LE(joined.size(), 11u) << joined;
        // Just the first two letters are fixed; how the remaining room is shared between the two
        // names is left open.
        EXPECT_EQ(joined.substr(0, 2), "Al");
    }
    {
        SCOPED_TRACE("default birthday");
        auto t = transformer({{"defaultBirthday", ZoStr("1970-01-01").get()}});
        auto r = t->formatRecord(rec(HarloEntity_Contacts_Contact, {{F, "Ana"}}));
        auto* day = cast<ZoCalendarDate>(r->objectForKey(HarloAttribute_Contacts_Contact_Birthday.get()));
        ASSERT_TRUE(day);
        // The date text must be read as noon GMT. Noon keeps the same calendar day in zones up to
        // almost twelve hours either side, where midnight would slip to the day before in zones
        // west of GMT.
        auto gmt = ZoCalendarDate::dateWithYear(1970, 1, 1, 12, 0, 0, ZoTimeZone::timeZoneWithName("GMT"));
        // Comparing intervals checks the moment itself, whatever time zone the resulting date
        // object carries.
        EXPECT_DOUBLE_EQ(day->timeIntervalSinceReferenceDate(), gmt->timeIntervalSinceReferenceDate());
        auto kept = rec(HarloEntity_Contacts_Contact, {{F, "Bo"}});
        auto own = ZoCalendarDate::dateWithYear(1980, 5, 6, 12, 0, 0, ZoTimeZone::timeZoneWithName("GMT"));
        kept->setObject(own, HarloAttribute_Contacts_Contact_Birthday.get());
        // This compares pointers: a contact's own birthday must come through as the very same
        // object, neither replaced by the default nor rebuilt.
        EXPECT_EQ(t->formatRecord(kept)->objectForKey(HarloAttribute_Contacts_Contact_Birthday.get()), own.get());
        // A default that cannot be read as a date is not an error. The transformer still
        // initialises and the contact is still returned, just without a birthday.
        auto unreadable = transformer({{"defaultBirthday", ZoStr("first of May").get()}});
        EXPECT_FALSE(unreadable->formatRecord(rec(HarloEntity_Contacts_Contact, {{F, "Cy"}}))
                         ->objectForKey(HarloAttribute_Contacts_Contact_Birthday.get()));
    }
    {
        SCOPED_TRACE("the whole address in the street field");
        auto t = transformer({{"needsFullAddressInStreetField", yes().get()}, {"sizeStreetField", num(40).get()},
                              {"noNewLines", yes().get()}});
        auto r = t->formatRecord(rec(HarloEntity_Contacts_StreetAddress, {{"street", "1 Main St"}, {"city", "Springfield"},
                                                                           {"postal code", "12345"}, {"type", "home"}}));
        // With noNewLines the parts are joined by blanks: 9 + 1 + 11 + 1 + 5 = 27 characters,
        // which fits into 40 uncut. The city key is removed once its text is in the street field,
        // so it is not sent twice.
        EXPECT_EQ(field(r, HarloAttribute_Contacts_StreetAddress_Street), "1 Main St Springfield 12345");
        EXPECT_EQ(field(r, HarloAttribute_Contacts_StreetAddress_City), "<none>");
        // Without noNewLines the parts are joined by a line break. "1 Main St" and the break use
        // 10 of the 12 characters, leaving at most two for the city.
        auto twoLines = transformer({{"needsFullAddressInStreetField", yes().get()}, {"sizeStreetField", num(12).get()}});
        r = twoLines->formatRecord(rec(HarloEntity_Contacts_StreetAddress, {{"street", "1 Main St"}, {"city", "Springfield"}}));
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(field(r, HarloAttribute_Contacts_StreetAddress_Street).rfind("1 Main St\n", 0), 0u);
        EXPECT_LE(field(r, HarloAttribute_Contacts_StreetAddress_Street).size(), 12u);
    }
    {
        SCOPED_TRACE("URL scheme and keypad letters");
        auto t = transformer({{"defaultSchemaForURLs", ZoStr("http").get()}});
        const auto& UV = HarloAttribute_Contacts_URL_Value;
        EXPECT_EQ(text(t->preFormatField(ZoStr("www.example.org"), UV.get(), HarloEntity_Contacts_URL.get())),
                  "http://www.example.org");
        EXPECT_EQ(text(t->preFormatField(ZoStr("ftp://files.example.org"), UV.get(), HarloEntity_Contacts_URL.get())),
                  "ftp://files.example.org");
        // A URL object must come back as a URL object, not as text, with the scheme added all the
        // same. The cast is asserted first because the next check dereferences it.
        auto asURL = t->preFormatField(ZoURL::URLWithString(std::string_view("example.org/a")), UV.get(),
                                       HarloEntity_Contacts_URL.get());
        ASSERT_TRUE(cast<ZoURL>(asURL.get()));
        EXPECT_EQ(text(cast<ZoURL>(asURL.get())->absoluteString()), "http://example.org/a");
        // With no default scheme in the description there is nothing to add, and the address stays
        // bare.
        EXPECT_EQ(text(transformer()->preFormatField(ZoStr("www.example.org"), UV.get(), HarloEntity_Contacts_URL.get())),
                  "www.example.org");
        const auto& PV = HarloAttribute_Contacts_PhoneNumber_Value;
        // The letters follow the telephone keypad: F 3, L 5, O 6, W 9, E 3, R 7, S 7. This
        // transformer was not given the replacement key, so replacing is the default and takes an
        // explicit false to turn off.
        EXPECT_EQ(text(t->preFormatField(ZoStr("1-800-FLOWERS"), PV.get(), HarloEntity_Contacts_PhoneNumber.get())),
                  "1-800-3569377");
        auto asIs = transformer({{"shouldReplaceCapitalLettersInPhoneNumbers", no().get()}});
        EXPECT_EQ(text(asIs->preFormatField(ZoStr("1-800-FLOWERS"), PV.get(), HarloEntity_Contacts_PhoneNumber.get())),
                  "1-800-FLOWERS");
        // Other fields of the same names are not touched.
        EXPECT_EQ(text(t->preFormatField(ZoStr("ABC"), PV.get(), HarloEntity_Contacts_EmailAddress.get())), "ABC");
    }
    {
        SCOPED_TRACE("Nokia cap of 0 and other entities");
        auto t = transformer({{"nokiaSeries40ContactMaxDetails", num(0).get()}});
        // A cap of 0 must remain distinguishable from no cap at all, so what is tested is that the
        // value is present, not its amount.
        ASSERT_TRUE(t->nokiaSeries40ContactMaxDetails());
        // There may be no assembled record; the call has to return without raising, which would
        // fail the test.
        t->formatAssembledRecord(nullptr);
        auto im = rec(HarloEntity_Contacts_IM, {{"value", "x"}});
        // An entity without rules here passes straight through: the same object is returned, not a
        // copy.
        EXPECT_EQ(t->formatRecord(im).get(), im.get());
    }
}

namespace {

// An entity formatter of the entity over a "Formatting" section: field ->
// maximum length.
Ref<EntityFormatter> fieldFormatters(const ZoConstantString& entity, const std::map<std::string, int>& fields) {
    // The nesting is "Formatting", then entity, then field, then "maxLength", built from the
    // inside out.
    auto entityFields = ZoMutableDictionary::dictionary();
    for (auto& [name, length] : fields) {
        auto properties = ZoMutableDictionary::dictionary();
        properties->setObject(ZoNumber::numberWithInt(length), "maxLength");
        entityFields->setObject(properties, ZoStr(name));
    }
    auto formatting = ZoMutableDictionary::dictionary();
    formatting->setObject(entityFields, entity.get());
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(formatting, "Formatting");
    // The phone also needs the keys of the entity. The entity name key is listed next to the
    // fields although it has no length of its own.
    std::map<std::string, std::vector<std::string>> keys;
    keys[entity.utf8()] = {HarloRecordEntityNameKey.utf8()};
    for (auto& [name, _] : fields) keys[entity.utf8()].push_back(name);
    // The formatter is returned without a helper, so a test can attach the transformer itself and
    // observe what that changes.
    return EntityFormatter::initWithPhone(TestPhone::phoneWithDescription(description, keys), entity.get());
}

// setHelper is the moment the transformer inspects the field formatters, so this has to run before
// learned values are checked. It returns the reason of a raised exception, or an empty string when
// the formatter was accepted; other exception types pass through.
std::string refusal(QLOSyncContactTransformer* t, EntityFormatter* f) {
    try {
        f->setHelper(t);
    } catch (const ZoRaised& r) {
        return r.exception()->reason()->utf8();
    }
    return "";
}

}  // namespace

TEST(ContactTransformer, LearnsFromTheFieldFormatters) {
    {
        SCOPED_TRACE("one 20-character name field, no company field");
        auto t = transformer();
        // The last name is the only field described. From that alone the transformer must conclude
        // that both names share it, that its 20 characters are the name size, and that the company
        // has to go into the first name.
        auto f = fieldFormatters(HarloEntity_Contacts_Contact, {{L, 20}});
        EXPECT_EQ(refusal(t, f), "");
        EXPECT_TRUE(t->firstAndLastNameIsJustOneField());
        EXPECT_EQ(t->sizeNameField(), 20);
        EXPECT_FALSE(t->supportsCompanyName());
        EXPECT_TRUE(t->needsCompanyNameInFirstName());
        // Pointers are compared: the first name, and the company below, must resolve to the last
        // name's own formatter, so that all three obey the same limit.
        EXPECT_EQ(f->fieldFormatterForFieldName(HarloAttribute_Contacts_Contact_FirstName.get()),
                  f->fieldFormatterForFieldName(HarloAttribute_Contacts_Contact_LastName.get()));
        EXPECT_EQ(f->fieldFormatterForFieldName(HarloAttribute_Contacts_Contact_CompanyName.get()),
                  f->fieldFormatterForFieldName(HarloAttribute_Contacts_Contact_LastName.get()));
    }
    {
        SCOPED_TRACE("first, last and company fields");
        auto t = transformer({{"needsCompanyNameInFirstName", yes().get()}});
        // The three lengths differ so that the size found shows its source: 15 can only be the
        // first name's, not 25 or 30.
        auto f = fieldFormatters(HarloEntity_Contacts_Contact, {{F, 15}, {L, 25}, {C, 30}});
        EXPECT_EQ(refusal(t, f), "");
        EXPECT_FALSE(t->firstAndLastNameIsJustOneField());
        EXPECT_TRUE(t->supportsCompanyName());
        // Asked for by the description: the first name's size bounds it.
        EXPECT_EQ(t->sizeNameField(), 15);
    }
    {
        SCOPED_TRACE("no first-name field and no last-name formatter");
        // A company formatter does not stand in for the last name. With neither name described
        // there is nothing to share, and attaching the helper raises.
        EXPECT_EQ(refusal(transformer(), fieldFormatters(HarloEntity_Contacts_Contact, {{C, 30}})),
                  "there must be a fieldFormatter for the last name");
    }
    {
        SCOPED_TRACE("the street field");
        auto t = transformer({{"needsFullAddressInStreetField", yes().get()}});
        EXPECT_EQ(refusal(t, fieldFormatters(HarloEntity_Contacts_StreetAddress, {{"street", 40}})), "");
        // No sizeStreetField was given, so the 40 comes from the street formatter's maximum
        // length.
        EXPECT_EQ(t->sizeStreetField(), 40);
        // Once the full address must go into the street field, a city formatter cannot replace the
        // street's, and the helper is refused.
        EXPECT_EQ(refusal(transformer({{"needsFullAddressInStreetField", yes().get()}}),
                          fieldFormatters(HarloEntity_Contacts_StreetAddress, {{"city", 40}})),
                  "there must be a fieldFormatter for the street field");
        // Without the option no street formatter is needed.
        auto plain = transformer();
        EXPECT_EQ(refusal(plain, fieldFormatters(HarloEntity_Contacts_StreetAddress, {{"city", 40}})), "");
        // The city's 40 is not taken over; without a street formatter the size stays 0.
        EXPECT_EQ(plain->sizeStreetField(), 0);
    }
}
