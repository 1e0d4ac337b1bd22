// Records turned into text by the default helper, and the shared proxy's
// guard around the schemas' helpers.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "syncui/UIHelpers.hpp"
#include "tressel/HZDLog.hpp"
#include "tressel/HarloManager.hpp"
#include "zo/ZoColor.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace syncui;
using syncui::testing::FrameworkLog;

namespace {

// The entity name goes in before the values, so a value listed under HarloRecordEntityNameKey
// would replace it. Values arrive as raw pointers, so whatever made them must keep them alive
// through the call.
Ref<ZoMutableDictionary> rec(const ZoConstantString& entity, std::initializer_list<std::pair<const char*, ZoObject*>> values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    for (auto& [k, v] : values) r->setObject(v, ZoStr(k).get());
    return r;
}

// Both key lists are set even when the caller gives none, so the texts depend on what the case
// names and not on keys the node may have been created with.
Ref<HarloRecordGraphNode> node(const ZoDictionary* record, const char* id, std::initializer_list<const char*> display = {},
                               std::initializer_list<const char*> changed = {}) {
    auto n = HarloRecordGraphNode::nodeWithRecord(record, ZoStr(id), nullptr);
    auto d = ZoMutableArray::array(), c = ZoMutableArray::array();
    for (auto* k : display) d->addObject(ZoStr(k));
    for (auto* k : changed) c->addObject(ZoStr(k));
    n->setDisplayKeys(d);
    n->setChangedKeys(c);
    return n;
}

// Null turns into "(nil)", which keeps it apart from an empty text and lets a failed expectation
// print instead of crash. Only the characters are compared; the attributes of the string are
// dropped here.
std::string plain(const ZoAttributedString* s) { return s ? s->string()->utf8() : "(nil)"; }

HarloConcreteUIHelperProxy* proxy() { return HarloUIHelperProxy::sharedProxy(); }

// Values for the tables, kept for the life of the program.
template <class T>
ZoObject* keep(Ref<T> value) {
    // Suite tables are built during static initialization, so the pool is made on first use, and
    // it is never deleted, so no destructor at exit can release values the tables still point to.
    // The static belongs to the template instance: each T has its own pool.
    static auto* pool = new std::vector<Ref<ZoObject>>;
    pool->push_back(value);
    return value.get();
}
ZoObject* S(const char* s) { return keep(ZoStr(s)); }

}  // namespace

// Holds the record by Ref, so the copies gtest makes of a case share one dictionary. Nothing in
// the tests should change it.
struct IdentityCase {
    const char* name;
    Ref<ZoDictionary> record;
    const char* expected;
};

class DefaultIdentity : public ::testing::TestWithParam<IdentityCase> {};

// The node has no display or changed keys, so the text can come only from the record and what the
// schema says of its entity.
TEST_P(DefaultIdentity, IdentityText) {
    const auto& c = GetParam();
    EXPECT_EQ(plain(proxy()->identityStringForRecordNode(node(c.record, "r1"), nullptr)), c.expected);
}

// Cases are named by the lambda at the end; gtest wants those names unique and made of letters,
// digits and underscores. In the first case "notes" is absent from the expected text because it is
// not an identity key, and the missing middle name leaves no stray comma. With "notes" alone,
// nothing is left to identify the record and the text is "<empty>".
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultIdentity,
    ::testing::Values(
        // The identity keys, sorted by name: company, first, last, middle.
        IdentityCase{"SortedIdentityKeys",
                     rec(HarloEntity_Contacts_Contact,
                         {{"last name", S("Lee")}, {"first name", S("Ann")}, {"company name", S("Acme")}, {"notes", S("x")}}),
                     "Acme, Ann, Lee"},
        // No identity keys in the schema: every plain attribute, sorted.
        IdentityCase{"AllPlainAttributes", rec(HarloEntityName_Note, {{"title", S("T")}, {"body", S("B")}}), "B, T"},
        IdentityCase{"Empty", rec(HarloEntity_Contacts_Contact, {{"notes", S("only notes")}}), "<empty>"},
        // Relationship lists are no identity.
        IdentityCase{"RelationshipsLeftOut",
                     rec(HarloEntity_Calendars_Attendee, {{"email", S("a@b")}}), "a@b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValueCase {
    const char* name;
    Ref<ZoDictionary> record;
    const char* property;
    const char* expected;
};

class DefaultValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DefaultValues, PropertyText) {
    const auto& c = GetParam();
    // The property is listed both as shown and as changed, so the node is in the state of a record
    // whose change is being displayed.
    auto n = node(c.record, "r1", {c.property}, {c.property});
    EXPECT_EQ(plain(proxy()->attributedStringForRecordNodePropertyName(n, ZoStr(c.property), nullptr)), c.expected);
}

// Three kinds of nothing are told apart: a missing value reads "<empty>", a colour gives a real
// but empty string, and a null result would show as "(nil)". The enum case stores "mobile" and
// expects the schema's display name "Mobile"; the data case has the 3 bytes of "abc" and shows
// only their length.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultValues,
    ::testing::Values(
        ValueCase{"BooleanYes", rec(HarloEntity_Calendars_Event, {{"all day", ZoNumber::yes()}}), "all day", "YES"},
        ValueCase{"BooleanNo", rec(HarloEntity_Calendars_Event, {{"all day", ZoNumber::no()}}), "all day", "NO"},
        ValueCase{"EnumDisplayName", rec(HarloEntity_Contacts_PhoneNumber, {{"type", S("mobile")}}), "type", "Mobile"},
        ValueCase{"Missing", rec(HarloEntity_Contacts_PhoneNumber, {}), "value", "<empty>"},
        ValueCase{"ColourHidden",
                  rec(HarloEntity_Calendars_Calendar, {{"color", keep(ZoColor::colorWithCalibratedRed(1, 0, 0, 1))}}),
                  "color", ""},
        ValueCase{"Data", rec(HarloEntity_Contacts_Contact, {{"image", keep(ZoData::dataWithBytes("abc", 3))}}), "image",
                  "Data with length 3"},
        ValueCase{"Plain", rec(HarloEntity_Contacts_PhoneNumber, {{"value", S("555")}}), "value", "555"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultHelper, LabelsAndRecordText) {
    // "first name" is not a display key, yet "Ann" opens the record text below because it is the
    // identity; the display key "notes" then adds its value on the next line, without the label
    // "Notes: ".
    auto contact = node(rec(HarloEntity_Contacts_Contact, {{"first name", S("Ann")}, {"notes", S("hi")}}), "c1",
                        {"notes"}, {"notes"});
    EXPECT_EQ(plain(proxy()->attributedStringLabelForRecordNode(contact, ZoStr("notes"), nullptr)), "Notes: ");
    // A key the schema does not know is labelled by its name.
    EXPECT_EQ(plain(proxy()->attributedStringLabelForRecordNode(contact, ZoStr("zz"), nullptr)), "zz: ");
    EXPECT_EQ(plain(proxy()->attributedStringForRecordNode(contact, nullptr)), "Ann\nhi");
}

TEST(DefaultHelper, RelationshipTextsByChangeType) {
    auto contact = node(rec(HarloEntity_Contacts_Contact, {{"first name", S("Ann")}}), "c1");
    // Lists the parent's identifier under "contact" and names that relationship as a display key,
    // so there is something to leave out once the node hangs below the contact.
    auto added = node(rec(HarloEntity_Contacts_PhoneNumber, {{"value", S("111")}, {"contact", keep(ZoArray::arrayWithObject(ZoStr("c1")))}}),
                      "p1", {"value", "contact"}, {"value"});
    auto changed = node(rec(HarloEntity_Contacts_PhoneNumber, {{"value", S("222")}}), "p2", {"value"}, {"value"});
    auto gone = node(rec(HarloEntity_Contacts_EmailAddress, {{"value", S("a@b")}}), "e1", {"value"}, {"value"});
    // The added number is merged before the modified one, while the expected text has them the
    // other way round: the order follows the change type, not the merges. A merge that fails ends
    // the case, since the texts below would then mean nothing.
    ASSERT_TRUE(contact->mergeChildrenTree(added, ZoStr("phone numbers"), HarloChangeTypeAdd));
    ASSERT_TRUE(contact->mergeChildrenTree(changed, ZoStr("phone numbers"), HarloChangeTypeModify));
    ASSERT_TRUE(contact->mergeChildrenTree(gone, ZoStr("email addresses"), HarloChangeTypeDelete));
    // Modified first, then added; the child's parent relationship is not shown.
    EXPECT_EQ(plain(proxy()->attributedStringForRecordNodePropertyName(contact, ZoStr("phone numbers"), nullptr)),
              "\nModified Phone Numbers: \n\n222\n\nAdded Phone Numbers: \n\n111");
    // A relationship's text covers only the children merged under that name, so the deleted
    // address is missing from the phone numbers above and stands alone here.
    EXPECT_EQ(plain(proxy()->attributedStringForRecordNodePropertyName(contact, ZoStr("email addresses"), nullptr)),
              "\nDeleted Email Addresses: \n\na@b");
    EXPECT_FALSE(added->displayKeys()->containsObject(ZoStr("contact")));
    // Three children were merged; the fourth entry is the contact itself.
    EXPECT_EQ(contact->childNodesByRecordIdentifier()->count(), 4u);
    EXPECT_EQ(added->topLevelParentNode(), contact.get());
}

namespace {

// A helper that identifies numbers by their value.
class NumberIdentity : public HarloUIHelper {
    ZO_DECLARE_CLASS(NumberIdentity)
public:
    // Has to match the overrides: this class claims IdentityOld because it implements
    // identityString, and leaves property and label texts to the default helper.
    bool answers(HelperMessage m) const override { return m == HelperMessage::IdentityOld; }
    // The result travels through out as a bare ZoObject, so its class is not checked by the
    // compiler, and true means a result was given. The text has a second line so that the cases
    // can tell a shortened identity from a full one.
    bool identityString(Ref<ZoObject>* out, HarloRecordGraphNode* n, ZoSet*) override {
        *out = ZoAttributedString::attributedStringWithString(
            ZoString::stringWithFormat("Number %@\nsecond line", n->record()->objectForKey("value")));
        return true;
    }
};
// Makes the class known to the runtime by name, which the cases need because they pass helper
// classes as strings.
ZO_DEFINE_CLASS(NumberIdentity, HarloUIHelper)

struct Throwing : HarloUIHelper {
    ZO_DECLARE_CLASS(Throwing)
public:
    int calls = 0;
    bool answers(HelperMessage m) const override { return m == HelperMessage::PropertyOld || m == HelperMessage::LabelOld; }
    bool attributedStringForRecordNodePropertyNameWithComparisonNodes(Ref<ZoObject>*, HarloRecordGraphNode*, ZoString*,
                                                                      ZoSet*) override {
        ++calls;
        // An ordinary C++ exception and not a raised ZoException, so the proxy's guard has to stop
        // this kind as well.
        throw std::runtime_error("helper broke");
    }
    // Gives the marker as a plain ZoString where a label is otherwise an attributed string. The
    // proxy must recognise it before judging the class, or the default label would appear in place
    // of an empty one.
    bool attributedStringLabel(Ref<ZoObject>* out, HarloRecordGraphNode*, ZoString*, ZoSet*) override {
        *out = ZoStr("REMOVE_LABEL_ONLY_USE_THIS_IN_SPECIAL_CASES_APPROVED_BY_HI");
        return true;
    }
};
ZO_DEFINE_CLASS(Throwing, HarloUIHelper)

struct WrongClass : HarloUIHelper {
    ZO_DECLARE_CLASS(WrongClass)
public:
    bool answers(HelperMessage m) const override { return m == HelperMessage::PropertyOld; }
    bool attributedStringForRecordNodePropertyNameWithComparisonNodes(Ref<ZoObject>* out, HarloRecordGraphNode*, ZoString*,
                                                                      ZoSet*) override {
        *out = ZoNumber::numberWithInt(7);
        // Claims success with a ZoNumber in out, so only a check of the result's class can turn it
        // away.
        return true;
    }
};
ZO_DEFINE_CLASS(WrongClass, HarloUIHelper)

// Registered, but no helper.
struct NotAHelper : ZoObject {
    // Can be found by name like the helpers above, so it is refused for its superclass and not for
    // being unknown.
    ZO_DECLARE_CLASS(NotAHelper)
};
ZO_DEFINE_CLASS(NotAHelper, ZoObject)

// The shared manager outlives a case: what a case names, it takes back.
class HelperFaults : public ::testing::Test {
protected:
    // Without a property the helper is set for the whole entity, with one for that property alone.
    // The same pair is remembered because the entry can only be taken back under the key it was
    // set with.
    void nameHelper(const char* cls, const ZoConstantString& entity, const char* property = nullptr) {
        HarloManager::sharedManager()->setUIHelperClassName(ZoStr(cls), entity, property ? ZoStr(property).get() : nullptr);
        named_.emplace_back(entity.get(), property ? ZoStr(property) : nullptr);
    }
    // gtest calls this after a failed ASSERT too, so an aborted case leaves no names behind. It
    // clears the manager only; a helper the shared proxy has already found stays in use there.
    void TearDown() override {
        for (auto& [entity, property] : named_) HarloManager::sharedManager()->setUIHelperClassName(nullptr, entity, property);
    }

private:
    std::vector<std::pair<Ref<ZoString>, Ref<ZoString>>> named_;
};

}  // namespace

TEST_F(HelperFaults, AChildIsIdentifiedThroughItsHelper) {
    // An entity no other case shows: the shared proxy keeps the helper it
    // found for an entity for the life of the program.
    nameHelper("NumberIdentity", HarloEntity_Contacts_URL);
    auto contact = node(rec(HarloEntity_Contacts_Contact, {{"first name", S("Ann")}}), "c1");
    auto url = node(rec(HarloEntity_Contacts_URL, {{"value", S("555")}}), "p1");
    ASSERT_TRUE(contact->mergeChildrenTree(url, ZoStr("urls"), HarloChangeTypeModify));
    // Its first line only.
    EXPECT_EQ(plain(proxy()->relationshipIdentityStringForRecordNode(url, nullptr)), "Number 555");
    // The identity is cut to its first line here too, as url is a child of the contact. The
    // newline after it remains although url has no display keys to follow.
    EXPECT_EQ(plain(proxy()->attributedStringForRecordNode(url, nullptr)), "Number 555\n");
}

TEST_F(HelperFaults, ThrowingAndWrongClassGiveWayToTheDefault) {
    nameHelper("Throwing", HarloEntity_Contacts_PhoneNumber, "value");
    nameHelper("WrongClass", HarloEntity_Contacts_EmailAddress, "value");
    // The counts below add up from here, as the log is not cleared between calls.
    FrameworkLog log;
    auto phone = node(rec(HarloEntity_Contacts_PhoneNumber, {{"value", S("555")}}), "p1", {"value"});
    EXPECT_EQ(plain(proxy()->attributedStringForRecordNodePropertyName(phone, ZoStr("value"), nullptr)), "555");
    EXPECT_EQ(log.count("threw an exception using default ui helper instead!"), 1u);
    // A second call logs a second line, which shows that a throwing helper is asked again and not
    // dropped after its first failure.
    EXPECT_EQ(plain(proxy()->attributedStringForRecordNodePropertyName(phone, ZoStr("value"), nullptr)), "555");
    EXPECT_EQ(log.count("threw an exception using default ui helper instead!"), 2u) << "once per call";
    // The marker gives an empty label.
    EXPECT_EQ(plain(proxy()->attributedStringLabelForRecordNode(phone, ZoStr("value"), nullptr)), "");
    auto mail = node(rec(HarloEntity_Contacts_EmailAddress, {{"value", S("a@b")}}), "e1", {"value"});
    EXPECT_EQ(plain(proxy()->attributedStringForRecordNodePropertyName(mail, ZoStr("value"), nullptr)), "a@b");
    EXPECT_EQ(log.count("(expected class: ZoAttributedString), using default ui helper instead!"), 1u);
}

TEST_F(HelperFaults, AClassThatCannotBeMadeIsTriedOnce) {
    FrameworkLog log;
    // One name is unknown and two belong to classes that are no helpers. The second request must
    // fail without a new log line, so the proxy remembers failures; since it is the shared proxy,
    // a name used here must not have been requested earlier in the program.
    for (const char* name : {"NoSuchHelperClass", "NotAHelper", "ZoString"}) {
        log.clear();
        EXPECT_FALSE(proxy()->uiHelperForClassName(ZoStr(name)));
        EXPECT_FALSE(proxy()->uiHelperForClassName(ZoStr(name)));
        EXPECT_EQ(log.count("Failed to alloc/init instance of UIHelper object of class: " + std::string(name)), 1u) << name;
    }
    EXPECT_TRUE(proxy()->uiHelperForClassName(ZoStr("NumberIdentity")));
    // Repeated requests return the same instance, so a helper serves many records and should keep
    // no state of a single one.
    EXPECT_EQ(proxy()->uiHelperForClassName(ZoStr("NumberIdentity")), proxy()->uiHelperForClassName(ZoStr("NumberIdentity")));
}

TEST_F(HelperFaults, TestModeAndDisabledHelpers) {
    auto helper = make<NumberIdentity>();
    auto test = HarloConcreteUIHelperProxy::initWithTestUIHelper(helper);
    FrameworkLog log;
    // No class is called "Anything": in test mode the name is not looked up, and the given helper
    // answers for names and entities alike.
    EXPECT_EQ(test->uiHelperForClassName(ZoStr("Anything")), helper.get());
    EXPECT_EQ(log.count("Using HarloUIHelperProxy in test mode, returning UIHelper"), 1u);
    EXPECT_EQ(test->uiHelperForEntityName(HarloEntity_Contacts_Contact), helper.get());
    // The switch is global. Up to the line that turns it back, use EXPECT and not ASSERT: an early
    // return would leave helpers disabled for the cases that follow.
    HZDSetShouldDisableUIHelpers(true);
    EXPECT_FALSE(make<HarloConcreteUIHelperProxy>()->uiHelperForEntityName(HarloEntity_Contacts_Contact));
    nameHelper("NumberIdentity", HarloEntity_Contacts_PhoneNumber);
    auto phone = node(rec(HarloEntity_Contacts_PhoneNumber, {{"value", S("555")}}), "p1");
    // New proxies are used so that neither answer comes from memory, and so that the shared proxy
    // does not learn NumberIdentity for phone numbers, which other cases expect in the default
    // text. The name set while helpers are disabled takes effect once they are enabled.
    EXPECT_EQ(plain(make<HarloConcreteUIHelperProxy>()->identityStringForRecordNode(phone, nullptr)), "555");
    HZDSetShouldDisableUIHelpers(false);
    EXPECT_EQ(plain(make<HarloConcreteUIHelperProxy>()->identityStringForRecordNode(phone, nullptr)), "Number 555\nsecond line");
}

TEST(HelperProxy, TheAbstractProxyOnlyLogs) {
    std::vector<std::string> lines;
    auto old = ZoLogSetSink([&](const ZoString* m) { lines.push_back(m->utf8()); });
    auto abstract = make<HarloUIHelperProxy>();
    EXPECT_FALSE(abstract->uiHelperForClassName(ZoStr("X")));
    // The sink writes to a local vector, so it is taken out right after the one call, ahead of the
    // ASSERT that could leave the function with it still installed.
    ZoLogSetSink(old);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "HarloUIHelperProxy uiHelperForClassName - This should not be called on HarloUIHelperProxy, but "
                        "rather on its concrete subclass, HarloConcreteUIHelperProxy");
    // Calling alloc on the abstract class yields the concrete one, whereas make above builds the
    // abstract class itself; that is how the case gets at its logging stub.
    EXPECT_TRUE(cast<HarloConcreteUIHelperProxy>(HarloUIHelperProxy::alloc()));
    EXPECT_TRUE(proxy()->removeLabelObject()->isEqualToString("REMOVE_LABEL_ONLY_USE_THIS_IN_SPECIAL_CASES_APPROVED_BY_HI"));
}

TEST(Categories, JoinedListsAndDescriptions) {
    auto names = [](std::initializer_list<const char*> n) {
        auto a = ZoMutableArray::array();
        for (auto* s : n) a->addObject(ZoStr(s));
        return a;
    };
    EXPECT_EQ(displayStringsWithDefaultString(names({}), ZoStr("nobody"))->utf8(), "nobody");
    // The default is needed only for an empty list, so null will do here. Commas separate the
    // names except before the last, which takes " and ".
    EXPECT_EQ(displayStringsWithDefaultString(names({"Ann"}), nullptr)->utf8(), "Ann");
    EXPECT_EQ(displayStringsWithDefaultString(names({"Ann", "Bo"}), nullptr)->utf8(), "Ann and Bo");
    EXPECT_EQ(displayStringsWithDefaultString(names({"Ann", "Bo", "Cy"}), nullptr)->utf8(), "Ann, Bo and Cy");
    auto mixed = ZoMutableArray::array();
    mixed->addObject(ZoStr("a"));
    mixed->addObject(ZoAttributedString::attributedStringWithString(ZoStr("b")));
    EXPECT_EQ(plain(componentsJoinedByAttributedString(mixed, ZoAttributedString::attributedStringWithString(ZoStr("+")))), "a+b");
    // An empty list gives an empty string, not null, and does so even with no separator.
    EXPECT_EQ(componentsJoinedByAttributedString(ZoArray::array(), nullptr)->length(), 0u);
    // The array now holds "a", "b" and a number; one wrong element makes the whole join raise,
    // though the first two are valid.
    mixed->addObject(ZoNumber::numberWithInt(1));
    try {
        componentsJoinedByAttributedString(mixed, nullptr);
        // Without this line a join that accepted the number would pass unnoticed, as the checks
        // sit in the handler.
        ADD_FAILURE() << "no raise";
    } catch (const ZoRaised& e) {
        EXPECT_TRUE(e.exception()->name()->isEqualToString(ZoInvalidArgumentException));
        EXPECT_EQ(e.exception()->reason()->utf8(),
                  "componentsJoinedByAttributedString: only works with arrays of ZoString or ZoAttributedString values.");
    }
    EXPECT_FALSE(firstObject(ZoArray::array()));
    EXPECT_EQ(hzd_description(ZoStr("x"))->utf8(), "x");
}
