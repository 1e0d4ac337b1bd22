// Entity formatters made from formatting descriptions, and the formatting
// operations they call by name.

#include <gtest/gtest.h>

#include "base_teste/LogCapture.hpp"
#include "shaping/EntityFormatter.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping/QLOSyncContactTransformer.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"
#include "shaping/QLOSyncEventTransformer.hpp"
#include "shaping/QLOSyncFormatter.hpp"
#include "shaping_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;

namespace shaping_teste {
// A formatting class of a phone model: one pre-filter more.
class ModelMethods : public FormattingMethods {
    // Pairs with the ZO_DEFINE_CLASS after the class, which names FormattingMethods as the parent.
    // A description reaches this class through the string under its "FormatterClass" key, so
    // renaming it means changing the plist strings in the tests below as well.
    ZO_DECLARE_CLASS(ModelMethods)
public:
    ModelMethods() = default;
};
ZO_DEFINE_CLASS(ModelMethods, FormattingMethods)
[[maybe_unused]] const bool kModelOperations = [] {
    // Runs during static initialisation, before main starts the tests, so both operations are in
    // the table by the time a description names them. One lambda body serves both names and
    // differs only in the captured label.
    for (const char* name : {"dropWork::", "dropHome::"}) {
        // Captured by value below, because the stored lambda outlives this loop iteration.
        std::string label = std::string(name) == "dropWork::" ? "work" : "home";
        // The two colons in the name match the two object parameters listed here. The lambda reads
        // only the second, the sub-record; answering it lets the sub-record through, answering
        // none drops it.
        ZoOperations::add(ModelMethods::staticClass(), name, {ZoParameterObject, ZoParameterObject},
                          [label](ZoObject*, const ZoArguments& a) -> Ref<ZoObject> {
                              auto* sub = cast<ZoDictionary>(a[1].object.get());
                              // A sub-record that is no dictionary, or whose "type" is missing or
                              // no string, leaves this null and so passes the filter. Only an
                              // exact match with the label drops it.
                              auto* type = sub ? cast<ZoString>(sub->objectForKey("type")) : nullptr;
                              if (type && type->utf8() == label) return nullptr;
                              return a[1].object;
                          });
    }
    return true;
}();
}  // namespace shaping_teste

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kFirst = HarloAttribute_Contacts_Contact_FirstName.utf8();
const std::string kLast = HarloAttribute_Contacts_Contact_LastName.utf8();

// Takes just the inner element, such as "<dict/>", and wraps it in the XML header and plist root.
// The result is read as immutable, so tests that need to change it take a mutableCopy first.
Ref<ZoObject> plist(const std::string& xml) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + xml + "</plist>";
    return ZoPropertyListSerialization::propertyListWithData(ZoData::dataWithBytes(text.data(), text.size()),
                                                             ZoPropertyListImmutable);
}

// An entity formatter of the entity from its "EntityFormatters" entry.
Ref<EntityFormatter> formatterFor(const std::string& entity, const std::string& descriptionXml) {
    // An empty descriptionXml leaves "EntityFormatters" present but without an entry for the
    // entity, which is how a test gets a formatter that has no description of its own.
    auto formatters = ZoMutableDictionary::dictionary();
    if (!descriptionXml.empty()) formatters->setObject(plist(descriptionXml), ZoStr(entity));
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(formatters, "EntityFormatters");
    auto keys = contactKeys();
    // formatRecord removes keys the client does not know, so without these three the steps on
    // "title", "notes" and "extra" could not be told apart from the key filter.
    for (const char* known : {"extra", "notes", "title"}) keys[kContact].push_back(known);  // known to the client
    auto phone = TestPhone::phoneWithDescription(description, keys);
    return EntityFormatter::initWithPhone(phone, ZoStr(entity));
}

// Gives the reason of the raised exception, or an empty string when the formatter was made. Only
// ZoRaised is caught; another exception type would fail the calling test.
std::string refusalOf(const std::string& entity, const std::string& xml) {
    try {
        formatterFor(entity, xml);
    } catch (const ZoRaised& r) {
        return r.exception()->reason()->utf8();
    }
    return "";
}

// Pairs are written key first, while setObject takes the value first, hence the swapped arguments.
// Values given this way are always strings; entity names and other objects are set separately by
// the tests.
Ref<ZoMutableDictionary> rec(std::initializer_list<std::pair<std::string, std::string>> values) {
    auto r = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : values) r->setObject(ZoStr(v), ZoStr(k));
    return r;
}

// A null record reads as "<rejected>", so a record refused by mistake shows up as a plain mismatch
// in the test output instead of a null dereference.
std::string field(const ZoDictionary* r, const std::string& key) { return r ? text(r->objectForKey(ZoStr(key))) : "<rejected>"; }

}  // namespace

TEST(EntityFormatterCreation, BadDescriptionsAreRefused) {
    const std::string first = "<key>" + kFirst + "</key>";
    // Each refusal is a fragment searched for in the exception's reason, not the whole text. Two
    // cases show the limit on MaxNumber: 0 is refused as written, and an unknown $ name is refused
    // with the same message because it counts as 0.
    struct {
        const char* what;
        std::string xml;
        const char* refusal;  // empty: made
    } cases[] = {
        {"no such formatting class", "<dict><key>FormatterClass</key><string>NoSuchClass</string></dict>",
         "cannot find the formatting class NoSuchClass"},
        {"a registered class that formats nothing", "<dict><key>FormatterClass</key><string>QLOPseudoDictionary</string></dict>",
         "cannot find the formatting class QLOPseudoDictionary"},
        {"a registered formatting subclass", "<dict><key>FormatterClass</key><string>ModelMethods</string></dict>", ""},
        {"an operation the table lacks", "<dict><key>FieldFormatting</key><dict>" + first + "<string>description</string></dict></dict>",
         "cannot find method signature for \"-[FormattingMethods description]\""},
        {"too few arguments", "<dict><key>FieldFormatting</key><dict>" + first +
                                  "<array><array><string>maxLength::modifiers:</string><integer>3</integer></array></array></dict></dict>",
         "not enough argument for method maxLength::modifiers:"},
        {"a flat list is a chain", "<dict><key>FieldFormatting</key><dict>" + first +
                                       "<array><string>maxLength::</string><integer>20</integer></array></dict></dict>",
         "does not describe a proper invocation"},
        {"a chain that is no list", "<dict><key>FieldFormatting</key><dict>" + first + "<integer>3</integer></dict></dict>",
         "Not implemented yet"},
        {"MaxNumber 0", "<dict><key>MaxNumber</key><integer>0</integer></dict>", "MaxNumber should be strictly positive.  Currently, it is 0"},
        {"MaxNumber of an unknown $ name", "<dict><key>MaxNumber</key><string>$nobody</string></dict>",
         "MaxNumber should be strictly positive.  Currently, it is 0"},
        {"MaxNumber 3", "<dict><key>MaxNumber</key><integer>3</integer></dict>", ""},
        {"a name length below 1", "<dict><key>RecordFormatting</key><array><array><string>maxFirstNameAndLastName:length:firstNameFirst:</string>"
                                  "<integer>0</integer><true/></array></array></dict>",
         "the length must be at least 1"},
        {"a pre-filter of no kind", "<dict><key>PreFiltering</key><integer>1</integer></dict>", ""},
    };
    // Must exist before the loop: the pre-filter of no kind is not refused, only logged, and the
    // check after the loop looks for that line.
    base_teste::LogCapture log;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string refusal = refusalOf(kContact, c.xml);
        // Tests the first character, so an empty refusal demands that the formatter was made with
        // no exception, while any other text has to occur somewhere in the reason.
        if (!*c.refusal) EXPECT_EQ(refusal, "");
        else EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
    EXPECT_TRUE(log.contains("what is it:"));
}

// Follows one record through field steps, the key filter and a rejection, then through a formatter
// without description. The formatters are built from "FieldFormatting" or "RecordFormatting",
// where a lone string is a call without further arguments and an inner array is a call followed by
// its arguments.
TEST(EntityFormatterFormatting, StepsInOrder) {
    const std::string firstKey = "<key>" + kFirst + "</key>", lastKey = "<key>" + kLast + "</key>";
    // A field call that adds a missing field, one that removes its field, a
    // chain that runs on after a none, one invocation with an argument.
    auto f = formatterFor(kContact, "<dict><key>FieldFormatting</key><dict>" + firstKey +
                                        "<array><array><string>setIfNotSet:defaultVal:</string><string>Zed</string></array></array>" +
                                        lastKey + "<array><array><string>maxLength::</string><integer>3</integer></array></array>"
                                        "<key>title</key><string>clearField:</string>"
                                        "<key>notes</key><array><string>clearField:</string>"
                                        "<array><string>setIfNotSet:defaultVal:</string><string>again</string></array></array>"
                                        "</dict></dict>");
    ASSERT_TRUE(f);
    // The record has no first name and no notes, so those steps must run for fields that are
    // absent. "extra" has no step of its own and should come out as it went in.
    auto r = f->formatRecord(rec({{kLast, "Lovelace"}, {"title", "Dr"}, {"unknown key", "x"}, {"extra", "kept"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(field(r, kFirst), "Zed");
    // maxLength:: with 3 cuts "Lovelace" to its first three characters.
    EXPECT_EQ(field(r, kLast), "Lov");
    // clearField: answers none, and a none at the end of a field's chain removes the key from the
    // record.
    EXPECT_FALSE(r->objectForKey(ZoStr("title")));
    // Here the none from clearField: is handed on to setIfNotSet:defaultVal:, which sees a missing
    // value and puts "again" in. A chain that stopped at the first none would leave the key out.
    EXPECT_EQ(field(r, "notes"), "again");
    EXPECT_FALSE(r->objectForKey(ZoStr("unknown key")));  // the client does not know it
    EXPECT_EQ(field(r, "extra"), "kept");

    // A record call that answers none rejects the record; nothing later runs.
    auto rejecting = formatterFor(kContact, "<dict><key>RecordFormatting</key><string>standardFormatURL:</string></dict>");
    // Started after the formatter is made, so the line looked for can only come from formatRecord.
    base_teste::LogCapture log;
    // The record holds only a first name and no URL, for which standardFormatURL: answers none.
    EXPECT_FALSE(rejecting->formatRecord(rec({{kFirst, "A"}})));
    EXPECT_TRUE(log.contains("Somehow, the record has been rejected"));
    // A key the client does not know that a step added goes too.
    auto adding = formatterFor(kContact, "<dict><key>FieldFormatting</key><dict><key>added</key>"
                                         "<array><array><string>setFieldToValue::</string><string>v</string></array></array></dict></dict>");
    // "added" is not among the client's keys, and the step that sets it has already run. The key
    // therefore disappears only if the filter comes after the field steps.
    EXPECT_FALSE(adding->formatRecord(rec({{kFirst, "A"}}))->objectForKey(ZoStr("added")));
    // Without a description: the standard formatting and the key filter.
    auto plain = formatterFor(kContact, "");
    // The spaces and the line end around "A" go even though no step was described.
    EXPECT_EQ(field(plain->formatRecord(rec({{kFirst, "  A \r\n"}})), kFirst), "A");
}

// Covers the two ways a sub-record is turned away before it joins its parent: the count per label,
// kept in a tally by the caller, and the pre-filters, which look at the sub-record alone.
TEST(EntityFormatterFormatting, PerTypeMaximaAndPreFilters) {
    auto f = formatterFor(kPhone, "<dict><key>TypeKey</key><string>type</string>"
                                  "<key>MaxNumberPerType</key><dict><key>x</key><integer>1</integer><key>y</key><integer>2</integer></dict></dict>");
    // The running count lives in this dictionary, not in the formatter, so the same one has to be
    // passed for all sub-records that compete for the same maxima. A fresh dictionary starts the
    // count again.
    auto tally = ZoMutableDictionary::dictionary();
    std::vector<std::string> kept;
    int n = 0;
    for (const char* label : {"y", "x", "y", "x", "y", "z"}) {
        auto sub = rec({{"type", label}, {"value", std::to_string(++n)}});
        Ref<ZoObject> type;
        // With x limited to 1 and y to 2: y1, x2 and y3 fit, x4 and y5 come when their label is
        // full, and z6 is refused because its label has no maximum in the table.
        if (f->canAppendAndFormatSubRecord(sub, nullptr, tally, &type)) kept.push_back(std::string(label) + std::to_string(n));
        // The label is handed back for refused sub-records too, so a caller can rely on it
        // whatever the answer.
        EXPECT_EQ(text(type), label);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"y1", "x2", "y3"}));
    // Without a label, refused when maxima exist.
    EXPECT_FALSE(f->canAppendAndFormatSubRecord(rec({{"value", "9"}}), nullptr, tally, nullptr));

    // "PreFiltering" may be a single operation name or a list of them; both forms go through the
    // same three checks.
    for (const char* form : {"<string>dropWork::</string>", "<array><string>dropWork::</string><string>dropHome::</string></array>"}) {
        SCOPED_TRACE(form);
        auto filtered = formatterFor(kPhone, std::string("<dict><key>FormatterClass</key><string>ModelMethods</string>"
                                                         "<key>PreFiltering</key>") + form + "</dict>");
        // No tally and no type pointer are passed, which is allowed here since this description
        // sets no maxima. The filters read "type" from the sub-record themselves.
        EXPECT_FALSE(filtered->canAppendAndFormatSubRecord(rec({{"type", "work"}, {"value", "1"}}), nullptr, nullptr, nullptr));
        EXPECT_TRUE(filtered->canAppendAndFormatSubRecord(rec({{"type", "cell"}, {"value", "1"}}), nullptr, nullptr, nullptr));
        // Only the list form names dropHome::, so a "home" sub-record is refused with the list and
        // accepted with the single string. The comparison below expresses both outcomes in one
        // line.
        bool list = std::string(form).find("array") != std::string::npos;
        EXPECT_EQ(filtered->canAppendAndFormatSubRecord(rec({{"type", "home"}, {"value", "1"}}), nullptr, nullptr, nullptr) == nullptr,
                  list);
    }
}

// Calls the operations directly by name, without an entity formatter around them, so each result
// shows the operation alone and not the standard formatting or the key filter.
TEST(FormattingOperations, TextAndContactOperations) {
    auto methods = FormattingMethods::initWithDictionary(nullptr, nullptr, nullptr, nullptr);
    // An unknown name fails the expectation and gives an empty result instead of being invoked
    // through a null call, so the remaining cases still run.
    auto call = [&](const char* name, std::initializer_list<ZoArgument> args) {
        auto c = ZoPreparedCall::callWithTarget(methods, name);
        EXPECT_TRUE(c) << name;
        return c ? c->invoke(args) : Ref<ZoObject>();
    };
    auto s = [](const char* t) { return ZoArgument::of(ZoStr(t)); };
    // The plus sign survives only in first position: "00+1" gives "001". The first digit operation
    // keeps the letter p, the S55 one drops it. Letters become keypad digits only in upper case:
    // M, Y, B, O, X give 6, 9, 2, 6, 9 and the hyphen stays. A run of white space becomes one
    // hyphen, not one for each character.
    struct {
        const char* operation;
        const char* input;
        const char* output;
    } fields[] = {
        {"removeAllNonDigitButFirstPlus:", "+1 (2) p3", "+12p3"},
        {"removeAllNonDigitButFirstPlus:", "00+1", "001"},
        {"removeAllNonDigitButFirstPlusS55:", "+1 (2) p3", "+123"},
        {"convertPhoneNameToPhoneNumber:", "MY-BOX", "69-269"},
        {"convertPhoneNameToPhoneNumber:", "my-box", "my-box"},
        {"replaceWhiteSpaceByHyphen:", "a  b\tc", "a-b-c"},
        {"removeWhiteSpace:", "a  b\tc", "abc"},
        {"ensureNotEmpty:", "", "-"},
    };
    for (auto& c : fields) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.input);
        EXPECT_EQ(text(call(c.operation, {s(c.input)})), c.output);
    }
    // An argument without an object stands for a missing field; the operation answers none rather
    // than an empty string.
    EXPECT_FALSE(call("removeWhiteSpace:", {ZoArgument{}}));
    // Each line feed counts as two here: "ab" 2, line feed 4, "cd" 6, line feed 8, "ef" 10. The
    // result has 8 characters though the limit is 10.
    EXPECT_EQ(text(call("maxLengthForVObjectPropValue::", {s("ab\ncd\nefghijkl"), ZoArgument::ofInteger(10)})), "ab\ncd\nef");
    // The second argument lists the characters to keep, so digits and the hyphen go and the order
    // of the rest is unchanged.
    EXPECT_EQ(text(call("removeBadCharactersFromString:andKeepCharactersFromList:", {s("a1-5b2"), s("ab")})), "ab");

    // The limit of 10 covers both names and one separator. "Jean" and "Dupon" give 4 + 1 + 5; the
    // short "Li" leaves room for more of the first name, so "Jean-Pi" and "Li" give 7 + 1 + 2. The
    // space in "Jean Pierre" turns into a hyphen in the second case.
    struct {
        const char* first;
        const char* last;
        const char* wantFirst;
        const char* wantLast;
    } names[] = {{"Jean Pierre", "Dupont-Martin", "Jean", "Dupon"}, {"Jean Pierre", "Li", "Jean-Pi", "Li"}};
    for (auto& n : names) {
        auto r = rec({{kFirst, n.first}, {kLast, n.last}});
        // The operation changes the record it is given, so the result is read from r and the
        // return value is ignored.
        call("maxFirstNameAndLastName:length:firstNameFirst:", {ZoArgument::of(r), ZoArgument::ofInteger(10), ZoArgument::ofBool(true)});
        EXPECT_EQ(field(r, kFirst), n.wantFirst);
        EXPECT_EQ(field(r, kLast), n.wantLast);
    }
    // A hyphen in both names counts as no name, as ensureNotEmpty: produces it. The company then
    // moves to the first name, and its own key is removed so that it does not appear twice.
    auto company = rec({{kFirst, "-"}, {kLast, "-"}, {HarloAttribute_Contacts_Contact_CompanyName.utf8(), "Acme Ltd"}});
    call("putCompanyInFirstName:", {ZoArgument::of(company)});
    EXPECT_EQ(field(company, kFirst), "Acme Ltd");
    EXPECT_FALSE(company->objectForKey(HarloAttribute_Contacts_Contact_CompanyName.get()));
    // A street made only of spaces leaves nothing worth sending, and the none answered here is
    // what rejects a record in a formatter.
    EXPECT_FALSE(call("standardFormatStreetAddresses:", {ZoArgument::of(rec({{HarloAttribute_Contacts_StreetAddress_Street.utf8(), "   "}}))}));
    // An accented character in the address rejects the e-mail record, whereas the surrounding
    // spaces in the next check do not.
    EXPECT_FALSE(call("standardFormatEMail:", {ZoArgument::of(rec({{HarloAttribute_Contacts_EmailAddress_Value.utf8(), "j\xc3\xa9@x"}}))}));
    EXPECT_TRUE(call("standardFormatEMail:", {ZoArgument::of(rec({{HarloAttribute_Contacts_EmailAddress_Value.utf8(), " j@x "}}))}));
    // Only the table's operations can be named.
    EXPECT_FALSE(ZoPreparedCall::callWithTarget(methods, "description"));
    EXPECT_FALSE(ZoPreparedCall::callWithTarget(methods, "setUp"));
}

namespace {
// Builds the formatter of a single field, the contact's first name, from its properties alone. No
// phone or client is involved, so what the tests see comes from the given properties.
Ref<QLOSyncStringFieldFormatter> fieldFormatter(const std::string& xml) {
    return QLOSyncStringFieldFormatter::initWithProperties(cast<ZoDictionary>(plist(xml)), ZoStr(kContact), ZoStr(kFirst), nullptr);
}

// An entity formatter with a "Formatting" entry of its own.
Ref<EntityFormatter> formatterWithFields(const std::string& entity, const std::string& fieldsXml) {
    // Unlike formatterFor, this fills "Formatting", whose entries are property dictionaries per
    // field, and leaves "EntityFormatters" out. It is the other route by which an EntityFormatter
    // gets its rules.
    auto formatting = ZoMutableDictionary::dictionary();
    formatting->setObject(plist(fieldsXml), ZoStr(entity));
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(formatting, "Formatting");
    auto keys = contactKeys();
    auto phone = TestPhone::phoneWithDescription(description, keys);
    return EntityFormatter::initWithPhone(phone, ZoStr(entity));
}
}  // namespace

TEST(StringFieldFormatter, CleanUpDefaultsAndLineBreaks) {
    // Worked cases: keeping digits turns "a1-5b2" into "152", and stripping 5 then leaves "12". A
    // missing value becomes "x-1" in full, although keeping digits would reduce it to "1", so
    // defaults skip the clean-up. In the escape case the plist holds a backslash and an n, which
    // the formatter reads as a line feed.
    struct {
        const char* what;
        std::string xml;
        const char* input;  // none for a missing value
        const char* output;
    } cases[] = {
        {"keep digits, strip 5", "<dict><key>charsToKeep</key><string>0123456789</string><key>charsToStrip</key><string>5</string></dict>",
         "a1-5b2", "12"},
        {"runs to one space", "<dict><key>charsToReplaceByWSP</key><string>-_</string></dict>", "a--_b", "a b"},
        {"spaces around commas", "<dict><key>charsToTrimWSP</key><string>,</string></dict>", "a , , b", "a,,b"},
        {"spaces at line feeds, no set", "<dict/>", "a  \n  b", "a\nb"},
        {"a default without clean-up", "<dict><key>defaultValWhenEmpty</key><string>x-1</string>"
                                       "<key>charsToKeep</key><string>0123456789</string></dict>", nullptr, "x-1"},
        {"an escape in a set", "<dict><key>charsToStrip</key><string>\\n</string></dict>", "a\nb", "ab"},
        {"truncation", "<dict><key>maxLength</key><integer>3</integer></dict>", "abcdef", "abc"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = fieldFormatter(c.xml);
        bool reject = false;
        // The string made by ZoStr lives until the end of this statement, long enough for the call
        // that receives its raw pointer.
        auto out = f->formatField(c.input ? ZoStr(c.input).get() : nullptr, &reject);
        // None of these cases may set the flag: cleaning, truncating and filling in a default
        // change the value but do not refuse the record.
        EXPECT_FALSE(reject);
        EXPECT_EQ(text(out), c.output);
    }
    // A value of another kind keeps its value (logged).
    auto cleaning = fieldFormatter("<dict><key>charsToStrip</key><string>5</string></dict>");
    bool reject = false;
    auto number = ZoNumber::numberWithInt(155);
    // Compares pointers: the very same number object has to come back. Its digits contain 5, the
    // character to strip, so a clean-up of its text would show.
    EXPECT_EQ(cleaning->formatField(number, &reject).get(), static_cast<ZoObject*>(number.get()));
    // Image settings that do not fit are refused.
    EXPECT_THROW(fieldFormatter("<dict><key>imageThresholdSize</key><integer>10</integer></dict>"), ZoRaised);
}

// A field's "mappings" translate its values, and its "relationshipConstraint" limits how many
// sub-records the parent may hold. The two meet in "perSubType", which depends on the mapping to
// know the sub-types.
TEST(StringFieldFormatter, MappingsRejectAndConstrainSubRecords) {
    const std::string mapping = "<key>mappings</key><array>"
                                "<dict><key>originalValue</key><string>home</string><key>mappedValue</key><string>H</string></dict>"
                                "<dict><key>originalValue</key><string>work</string><key>mappedValue</key><string>W</string></dict>"
                                "<dict><key>originalValue</key><string>mobile</string><key>mappedValue</key><string>M</string></dict>"
                                "</array>";
    // No "TypeKey" is given: the formatter takes the field carrying the perSubType constraint as
    // its type key, as the check on typeKey shows.
    auto f = formatterWithFields(kPhone, "<dict><key>type</key><dict>" + mapping +
                                             "<key>relationshipConstraint</key><string>perSubType</string></dict></dict>");
    ASSERT_TRUE(f);
    EXPECT_EQ(text(f->typeKey()), "type");
    ASSERT_TRUE(f->mapperForFieldName(ZoStr("type")));
    auto tally = ZoMutableDictionary::dictionary();
    std::vector<std::string> kept;
    int n = 0;
    for (const char* label : {"home", "work", "home", "mobile", "fax"}) {
        auto sub = rec({{"type", label}, {"value", std::to_string(++n)}});
        // Each mapped label has room for one sub-record, so the second "home" is refused while
        // "work" and "mobile" fit. The list collects the labels as given, not the mapped H, W and
        // M.
        if (f->canAppendAndFormatSubRecord(sub, nullptr, tally, nullptr)) kept.push_back(label);
    }
    // "fax" is not mapped: the record itself is rejected.
    EXPECT_EQ(kept, (std::vector<std::string>{"home", "work", "mobile"}));
    // Shows that the rejection of "fax" comes from the mapping itself: no tally or earlier
    // sub-record plays a part in this call.
    EXPECT_FALSE(f->formatRecord(rec({{"type", "fax"}, {"value", "1"}})));

    auto global = formatterWithFields(kPhone, "<dict><key>value</key><dict><key>relationshipConstraint</key><string>global</string>"
                                              "<key>relationshipSize</key><integer>2</integer></dict></dict>");
    // With "global" the size applies to the relationship as a whole and becomes the formatter's
    // maximum, whatever the labels are.
    EXPECT_EQ(global->maxRecord(), 2);
    // A per-sub-type constraint without mapping refuses every sub-record.
    base_teste::LogCapture log;
    // The missing mapper is logged while the formatter is made, so the capture has to be in place
    // before this line. The formatter is still made; the refusal comes later, for each sub-record.
    auto unmapped = formatterWithFields(kPhone, "<dict><key>type</key><dict><key>relationshipConstraint</key><string>perSubType</string></dict></dict>");
    EXPECT_TRUE(log.contains("no mapper, check the plistv2"));
    EXPECT_FALSE(unmapped->canAppendAndFormatSubRecord(rec({{"type", "home"}, {"value", "1"}}), nullptr, tally, nullptr));
}

namespace shaping_teste {
class PlainTransformer : public QLOSyncDataClassHelper {
    ZO_DECLARE_CLASS(PlainTransformer)
public:
    PlainTransformer() = default;
    // The base class raises when a subclass does not supply its entities, which is what
    // ModelHelper shows at the end of the next test.
    Ref<ZoArray> allPossibleEntities() const override { return names({kContact}); }
};
ZO_DEFINE_CLASS(PlainTransformer, QLOSyncDataClassHelper)
// One that leaves out its entities.
class ModelHelper : public QLOSyncDataClassHelper {
public:
    ModelHelper() = default;
};
}  // namespace shaping_teste

TEST(BaseTransformer, TruncationAndPreFormatting) {
    // Makes a transformer and gives it its properties in a second step, so each block can start
    // from its own property list and unknown properties are reported in that step.
    auto made = [](const std::string& xml) {
        auto t = make<PlainTransformer>();
        t->initWithProperties(cast<ZoDictionary>(plist(xml)));
        return t;
    };
    const char* twoLines = "ab\ncd\nefghijkl";
    auto vobject = made("<dict/>");
    // Holds with an empty property list, so counting a line feed as two is the default and has to
    // be switched off explicitly.
    EXPECT_TRUE(vobject->needsLFCount2X());
    // Two line feeds cost 4 of the 10, leaving 6 letters: "ab", "cd" and "ef".
    EXPECT_EQ(text(vobject->truncateString(ZoStr(twoLines), 10, nullptr, nullptr)), "ab\ncd\nef");
    auto plain = made("<dict><key>needsLFCount2X</key><false/></dict>");
    // With the property off each line feed costs 1, so 8 letters fit within the same 10.
    EXPECT_EQ(text(plain->truncateString(ZoStr(twoLines), 10, nullptr, nullptr)), "ab\ncd\nefgh");

    base_teste::LogCapture log;
    auto ascii = made("<dict><key>onlyAsciiCharacters</key><true/></dict>");
    auto accented = ascii->preFormatField(ZoStr("caf\xc3\xa9"), nullptr, nullptr);
    // Only checks that the result fits into ASCII, since how the accented letter is replaced is
    // not part of what this test fixes.
    EXPECT_TRUE(cast<ZoString>(accented.get())->canBeConvertedToEncoding(ZoASCIIStringEncoding)) << text(accented);
    EXPECT_TRUE(log.contains("Kept only Ascii characters in:"));
    // Without clearing, the line from the accented text would make the negative check below fail.
    // Text that is already ASCII must pass unchanged and unlogged.
    log.clear();
    EXPECT_EQ(text(ascii->preFormatField(ZoStr("plain"), nullptr, nullptr)), "plain");
    EXPECT_FALSE(log.contains("Kept only Ascii"));

    auto oneLine = made("<dict><key>noNewLines</key><true/></dict>");
    EXPECT_EQ(text(oneLine->preFormatField(ZoStr("two\nlines"), nullptr, nullptr)), "two lines");
    auto both = made("<dict><key>noNewLines</key><true/><key>onlyAsciiCharacters</key><true/></dict>");
    auto mixed = both->preFormatField(ZoStr("\xc3\xa9t\xc3\xa9\nhiver"), nullptr, nullptr);
    // Looks for the space that replaces the line feed, together with the word after it, because
    // the form of the accented letters before it is left open.
    EXPECT_NE(text(mixed).find(" hiver"), std::string::npos) << text(mixed);
    EXPECT_TRUE(cast<ZoString>(mixed.get())->canBeConvertedToEncoding(ZoASCIIStringEncoding));
    auto number = ZoNumber::numberWithInt(3);
    // Both properties concern text only, so a number comes back as the same object.
    EXPECT_EQ(both->preFormatField(number, nullptr, nullptr).get(), static_cast<ZoObject*>(number.get()));

    log.clear();
    // An unknown property is logged with its value and otherwise ignored; it does not keep the
    // transformer from being made.
    made("<dict><key>unheardOf</key><string>v</string></dict>");
    EXPECT_TRUE(log.contains("ignored: unheardOf -> v"));
    EXPECT_THROW(static_cast<QLOSyncDataClassHelper*>(make<ModelHelper>().get())->allPossibleEntities(), ZoRaised);
}

TEST(RecordFormatter, FromAClientHoldingItsDescription) {
    HarloSession::setCallsBackFromFrameworkThread(false);
    TruthRoot root;
    auto client = registerClient("client.formatter", {{kContact, {}}, {kPhone, {}}});
    ASSERT_TRUE(client);
    // The contact entry is valid, while the phone number entry names an operation the table lacks.
    // The pair shows that one bad description costs its own entity the formatter and no other.
    auto formatters = cast<ZoMutableDictionary>(plist(
        "<dict><key>" + kContact + "</key><dict><key>FieldFormatting</key><dict><key>" + kLast +
        "</key><array><array><string>maxLength::</string><integer>3</integer></array></array></dict></dict>"
        "<key>" + kPhone + "</key><dict><key>GlobalFormatting</key><string>noSuchOperation:</string></dict></dict>")->mutableCopy());
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(formatters, "EntityFormatters");
    auto phone = TestPhone::phoneWithDescription(description, contactKeys());
    // The order matters: the phone gets its client first, then archives its description there.
    // QLOSyncFormatter below receives only the client, so it can find the description nowhere
    // else.
    phone->_setSyncClient(client);
    phone->archiveInClient();

    // Started after archiving, so the message about missing methods is known to come from making
    // the formatters.
    base_teste::LogCapture log;
    auto f = QLOSyncFormatter::initWithClient(client, nullptr);
    ASSERT_TRUE(f);
    EXPECT_TRUE(log.contains("some methods are not in the bundle"));
    EXPECT_TRUE(f->formatterForEntity(ZoStr(kContact)));
    EXPECT_FALSE(f->formatterForEntity(ZoStr(kPhone)));
    auto contact = rec({{kFirst, " Ada "}, {kLast, "Lovelace"}, {"not known", "x"}});
    // The record's entity name decides which formatter is used, so it has to be in the record
    // before formattedRecordForRecord is called.
    contact->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
    auto formatted = f->formattedRecordForRecord(contact, ZoStr("c1"));
    ASSERT_TRUE(formatted);
    EXPECT_EQ(field(formatted, kFirst), "Ada");
    EXPECT_EQ(field(formatted, kLast), "Lov");
    EXPECT_FALSE(formatted->objectForKey(ZoStr("not known")));
    // The formatter works on a copy: the cut to "Lov" appears in the answer while the source keeps
    // its full value.
    EXPECT_EQ(field(contact, kLast), "Lovelace");  // the caller's record is untouched
    // An entity without formatter: the record as given.
    auto number = rec({{"value", "1"}});
    number->setObject(HarloEntity_Contacts_PhoneNumber.get(), HarloRecordEntityNameKey.get());
    // Compares pointers, as no copy is made when the entity has no formatter. A caller may thus
    // get its own object back and should not assume a fresh one.
    EXPECT_EQ(f->formattedRecordForRecord(number, ZoStr("p1")).get(), static_cast<ZoDictionary*>(number.get()));
    EXPECT_TRUE(log.contains("no formatter!!"));
}

// A data class's MIME type selects its transformer, and entities of one class share it. The test
// first asks the phone directly, then checks that formatters made through a client receive such
// helpers too.
TEST(RecordFormatter, HelpersAreTheTransformersOfTheDataClasses) {
    HarloSession::setCallsBackFromFrameworkThread(false);
    TruthRoot root;
    auto client = registerClient("client.helpers", {{kContact, {}}, {kPhone, {}}});
    ASSERT_TRUE(client);
    auto description = cast<ZoMutableDictionary>(plist(
        "<dict><key>SyncDataClasses</key><dict>"
        "<key>Contacts</key><dict><key>MimeType</key><string>text/x-vcard</string></dict>"
        "<key>Calendars</key><dict><key>MimeType</key><string>text/x-vcalendar</string></dict>"
        "<key>Notes</key><dict><key>MimeType</key><string>text/plain</string></dict></dict>"
        "<key>Formatting</key><dict><key>" + kContact + "</key><dict><key>" + kLast +
        "</key><dict><key>maxLength</key><integer>3</integer></dict></dict></dict></dict>")->mutableCopy());
    auto phone = TestPhone::phoneWithDescription(description, contactKeys());
    phone->_setVersion(2);
    base_teste::LogCapture log;
    // One transformer per data class, serving each of its entities.
    ZoObject* contacts = phone->canonicalHelperForEntity(ZoStr(kContact));
    EXPECT_TRUE(dynamic_cast<QLOSyncContactTransformer*>(contacts));
    EXPECT_EQ(phone->canonicalHelperForEntity(ZoStr(kPhone)), contacts);
    EXPECT_TRUE(dynamic_cast<QLOSyncEventTransformer*>(phone->canonicalHelperForEntity(HarloEntity_Calendars_Event.get())));
    // The Notes class is described, but text/plain has no transformer, so the answer is none and
    // the two log lines below explain it.
    EXPECT_FALSE(phone->canonicalHelperForEntity(ZoStr("com.ostrel.notes.Note")));
    EXPECT_TRUE(log.contains("no class for text/plain"));
    EXPECT_TRUE(log.contains("is it normal?"));
    // A new one at each ask.
    auto again = phone->dataClassHelperForDataClassName(ZoStr("Contacts"));
    EXPECT_TRUE(dynamic_cast<QLOSyncContactTransformer*>(again.get()));
    // Both objects are alive at this point, so different addresses really mean two objects. Code
    // that wants the shared transformer has to use canonicalHelperForEntity.
    EXPECT_NE(again.get(), contacts);

    // The record formatter gives its formatters those helpers.
    phone->_setSyncClient(client);
    phone->archiveInClient();
    auto f = QLOSyncFormatter::initWithClient(client, nullptr);
    ASSERT_TRUE(f);
    EntityFormatter* contact = f->formatterForEntity(ZoStr(kContact));
    ASSERT_TRUE(contact);
    EXPECT_TRUE(dynamic_cast<QLOSyncContactTransformer*>(contact->helper()));
    ASSERT_TRUE(f->formatterForEntity(ZoStr(kPhone)));
    EXPECT_EQ(f->formatterForEntity(ZoStr(kPhone))->helper(), contact->helper());
    auto record = rec({{kFirst, "Ada"}, {kLast, "Lovelace"}});
    record->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
    auto formatted = f->formattedRecordForRecord(record, ZoStr("c1"));
    ASSERT_TRUE(formatted);
    // An upper bound instead of "Lov", because the transformer may change the name beyond the cut
    // to 3.
    EXPECT_LE(field(formatted, kLast).size(), 3u);  // the transformer shapes names further
}

// Seven details plus a note compete for five places. The operation works on the whole data object,
// so the test reads both what stays in its record and what lands among the refused identifiers.
TEST(FormattingOperations, NokiaSeries40KeepsItsDetailsAndRefusesTheRest) {
    auto o = GenericDataClass::init();
    o->setMasterIdentifier(ZoStr("M"));
    auto attributes = ZoMutableDictionary::dictionary();
    attributes->setObject(ZoStr("a note"), HarloAttribute_Contacts_Contact_Notes.get());
    o->setMainAttributes(attributes);
    struct {
        const ZoConstantString* relation;
        int count;
        const char* prefix;
    } details[] = {{&HarloRelationship_Contacts_Contact_EmailAddresses, 3, "m"},
                   {&HarloRelationship_Contacts_Contact_URLs, 2, "u"},
                   {&HarloRelationship_Contacts_Contact_StreetAddresses, 2, "s"}};
    for (auto& d : details) {
        // The relation is set to the list of identifiers first, then a value is added for each of
        // them, such as "m1" under ":1". The identifiers are what the refused list reports at the
        // end.
        auto ids = ZoMutableArray::array();
        for (int i = 1; i <= d.count; ++i) ids->addObject(ZoStr(d.prefix + std::to_string(i)));
        o->setRelation(ids, d.relation->get());
        for (int i = 1; i <= d.count; ++i)
            o->addValue(rec({{"value", d.prefix + std::to_string(i)}}), d.relation->get(), ZoStr(":" + std::to_string(i)),
                        ZoStr(d.prefix + std::to_string(i)));
    }
    auto methods = FormattingMethods::initWithDictionary(nullptr, nullptr, nullptr, nullptr);
    auto call = ZoPreparedCall::callWithTarget(methods, "formatContactNokiaSeries40:withMaxDetails:streetAdrIsADetail:");
    ASSERT_TRUE(call);
    // The maximum is passed as a number object, not as a plain integer argument. The flag makes
    // street addresses count as details. The outcome is in o itself, so the answer is not used.
    call->invoke({ZoArgument::of(o), ZoArgument::of(ZoNumber::numberWithInt(5)), ZoArgument::ofBool(true)});
    auto* record = o->mutableDictionary();
    auto countOf = [&](const ZoConstantString& key) {
        auto* list = cast<ZoArray>(record->objectForKey(key.get()));
        // A relation that has gone altogether counts as 0, so the expectations below report a
        // wrong count instead of failing on a null list.
        return list ? list->count() : 0u;
    };
    // Two e-mails, one URL, one street address and the note make up the five allowed. Each kind
    // keeps at least one entry instead of the e-mails using up the places first.
    EXPECT_EQ(countOf(HarloRelationship_Contacts_Contact_EmailAddresses), 2u);
    EXPECT_EQ(countOf(HarloRelationship_Contacts_Contact_URLs), 1u);
    EXPECT_EQ(countOf(HarloRelationship_Contacts_Contact_StreetAddresses), 1u);
    EXPECT_TRUE(record->objectForKey(HarloAttribute_Contacts_Contact_Notes.get()));
    // What the phone does not get is set aside for refusal.
    EXPECT_EQ(strings(o->pseudoRecord()->refused()), (std::vector<std::string>{"m3", "u2", "s2"}));
}
