// The record filters: one decision table per class, equality, archives
// (their keys read by Python's plistlib), the framework's restricted
// decoding, and filters asked on other threads while a sync runs and after
// it ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "comando_host.hpp"
#include "pasta_temp.hpp"
#include "shaping/QLOSyncEventTransformer.hpp"
#include "shaping/QLOSyncFilters.hpp"
#include "shaping_support.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoThread.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;

namespace {

// Keys of the tests' records; constants live as long as the program.
const ZoConstantString kBack("parents");
// The one-letter keys serve the exclude tables and the container filters: a record with {&P,
// list({"P"})} stores the parent identifier "P" under the key "p". Some tests declare a local A or
// P bound to a schema constant, which hides these for the rest of that test.
const ZoConstantString A("A"), B("B"), P("p");

// The zone is fixed to GMT, so a bound such as midnight of 1 March 2008 is the same instant on
// every machine. The transformer test depends on this too, since it compares a date made here with
// one parsed from a text ending in +0000.
Ref<ZoDate> at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return ZoCalendarDate::dateWithYear(year, month, day, hour, minute, second, ZoTimeZone::timeZoneWithName("GMT"));
}

// A record from (key, value) pairs; a value of none leaves the key out.
Ref<ZoMutableDictionary> rec(std::initializer_list<std::pair<const ZoConstantString*, Ref<ZoObject>>> values) {
    // Keys come in as addresses of constants, so the schema names of the framework and the keys
    // above can be mixed in one record. The values are only put into a fresh dictionary, so no two
    // rows of a table share a record.
    auto r = ZoMutableDictionary::dictionary();
    for (const auto& [k, v] : values)
        if (v) r->setObject(v, k->get());
    return r;
}

// Order and repeated items are kept as given. The equality tests need this, because refuse-all
// filters over "a", "b" and over "b", "a" must differ. An empty initializer gives an empty list,
// which the tables treat as a case apart from a missing key.
Ref<ZoArray> list(std::initializer_list<const char*> items) {
    auto a = ZoMutableArray::array();
    for (const char* i : items) a->addObject(ZoStr(i));
    return a;
}

// Going through an array means the order of the items does not matter to the result, unlike with
// list().
Ref<ZoSet> setOf(std::initializer_list<const char*> items) { return ZoSet::setWithArray(list(items)); }

Ref<ZoObject> yes() { return ZoNumber::numberWithBool(true); }
Ref<ZoObject> no() { return ZoNumber::numberWithBool(false); }

// One row of a decision table: the record and identifier put to a filter and the answer it must
// give. A null identifier is passed on as null and not turned into an empty text, so "no
// identifier" can be tested as a case of its own.
struct Decision {
    const char* what;
    Ref<ZoMutableDictionary> record;
    const char* identifier;
    bool accepted;
};

// The same filter object answers all the rows in turn, so a filter that let one answer influence
// the next would fail in a later row. A wrong answer does not stop the loop; SCOPED_TRACE adds the
// row's label to the failure message.
void expectDecisions(HarloFiltering* filter, const std::vector<Decision>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The text made by ZoStr is a temporary whose bare pointer is handed over. It lives until
        // the end of the full expression, which covers the call; taking the pointer out into a
        // variable first would leave it dangling.
        EXPECT_EQ(filter->shouldApplyRecord(c.record, c.identifier ? ZoStr(c.identifier).get() : nullptr), c.accepted);
    }
}

// Archives a filter and decodes it again with only the classes listed by QLOSyncFilterClasses
// allowed. Failures are recorded with the error's text but do not end the calling test, and the
// result is then null, so callers check it before using it.
Ref<ZoObject> roundTrip(ZoObject* filter) {
    Ref<ZoError> error;
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(filter, &error);
    EXPECT_TRUE(data) << (error ? error->localizedDescription()->utf8() : "");
    if (!data) return nullptr;
    auto back = ZoKeyedUnarchiver::unarchivedObjectOfClasses(QLOSyncFilterClasses(), data, &error);
    EXPECT_TRUE(back) << (error ? error->localizedDescription()->utf8() : "");
    return back;
}


}  // namespace

// ---- Decisions ----

TEST(FilterDecisions, CommonFiltersMakeTheirEntityListsAndTheBaseHasNoDecision) {
    // The entity names may be given as a single text, as a list or as null. The text "a" becomes a
    // list of one, a list keeps its order, and null gives an empty list rather than a null one, so
    // count() can be called on it.
    EXPECT_EQ(strings(QLOSyncFilterCommon::initWithEntityNames(ZoStr("a"))->supportedEntityNames()),
              (std::vector<std::string>{"a"}));
    EXPECT_EQ(QLOSyncFilterCommon::initWithEntityNames(nullptr)->supportedEntityNames()->count(), 0u);
    EXPECT_EQ(strings(QLOSyncFilterCommon::initWithEntityNames(list({"a", "b"}))->supportedEntityNames()),
              (std::vector<std::string>{"a", "b"}));
    auto common = QLOSyncFilterCommon::initWithEntityNames(nullptr);
    // The common class can be built but cannot decide: asking it raises. ADD_FAILURE catches the
    // case where the call returns normally. The reason is searched for a fixed fragment only, so
    // the rest of its wording is free to change.
    try {
        common->shouldApplyRecord(rec({}), ZoStr("x"));
        ADD_FAILURE() << "no exception";
    } catch (const ZoRaised& raised) {
        EXPECT_EQ(raised.exception()->name()->utf8(), "NotImplementedInSubClass");
        EXPECT_NE(raised.exception()->reason()->utf8().find("is not implemented and it should be."), std::string::npos);
    }
}

TEST(FilterDecisions, GenericFilters) {
    auto byContainer = QLOSyncFilterByContainer::initWithEntityNamesBackRelationKeyParentId(ZoStr("e"), ZoStr("parents"),
                                                                                         ZoStr("P"));
    // The parent "P" may stand anywhere in the relationship: {"Q", "P"} passes although "Q" comes
    // first. A missing relationship is refused just as an empty one is, so a record without a
    // parent does not slip through.
    expectDecisions(byContainer, {
                                     {"listed", rec({{&kBack, list({"Q", "P"})}}), "r", true},
                                     {"not listed", rec({{&kBack, list({"Q"})}}), "r", false},
                                     {"empty list", rec({{&kBack, list({})}}), "r", false},
                                     {"no relationship", rec({}), "r", false},
                                 });
    auto hasRelation = QLOSyncFilterHasRelation::initWithEntityNamesRelationKey(ZoStr("e"), ZoStr("parents"));
    // Only the presence of an element counts, not which one: the list {"Q"} that the container
    // filter above refuses is accepted here.
    expectDecisions(hasRelation, {
                                     {"one element", rec({{&kBack, list({"Q"})}}), "r", true},
                                     {"empty list", rec({{&kBack, list({})}}), "r", false},
                                     {"missing", rec({}), "r", false},
                                 });
    auto byId = QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoStr("e"), setOf({"a", "b"}));
    // The records are empty on purpose, because the identifier alone decides. A null identifier is
    // refused and must not be looked up as if it were a member.
    expectDecisions(byId, {
                              {"in the set", rec({}), "a", true},
                              {"not in the set", rec({}), "c", false},
                              {"no identifier", rec({}), nullptr, false},
                          });
    expectDecisions(QLOSyncFilterRefuseAll::initWithEntityNames(ZoStr("e")),
                    {{"anything", rec({{&kBack, list({"P"})}}), "a", false}});
    // Without client identifier the list is compared as it is.
    auto global = QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(
        ZoStr("e"), ZoStr("parents"), ZoStr("G"), nullptr);
    // This shares its shape with the plain container filter: "G" is looked for directly in the
    // record's list. The next filter differs only in its client identifier, so the two tables
    // together show what that identifier changes.
    expectDecisions(global, {
                                {"listed untranslated", rec({{&kBack, list({"G"})}}), "r", true},
                                {"not listed", rec({{&kBack, list({"P"})}}), "r", false},
                            });
    // With one and no sync running: the list is empty.
    auto noSync = QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(
        ZoStr("e"), ZoStr("parents"), ZoStr("G"), ZoStr("client.none"));
    // The record lists the very "G" the filter was made with and is refused all the same. With a
    // client identifier the stored name is no longer compared directly, and with no running sync
    // there is nothing to translate it with.
    expectDecisions(noSync, {{"no sync of the client", rec({{&kBack, list({"G"})}}), "r", false}});
}

TEST(FilterDecisions, ContactFilters) {
    auto empty = make<QLOSyncFilterEmptyContact>();
    // One non-empty name among first name, last name and company is enough to keep the contact. An
    // empty text counts as no name, so a contact whose three fields are all present but blank is
    // refused like one without the fields.
    expectDecisions(empty, {
                               {"company only", rec({{&HarloAttribute_Contacts_Contact_CompanyName, ZoStr("Acme")}}), "c", true},
                               {"first name", rec({{&HarloAttribute_Contacts_Contact_FirstName, ZoStr("Ana")}}), "c", true},
                               {"last name", rec({{&HarloAttribute_Contacts_Contact_LastName, ZoStr("Lima")}}), "c", true},
                               {"all empty texts",
                                rec({{&HarloAttribute_Contacts_Contact_FirstName, ZoStr("")},
                                     {&HarloAttribute_Contacts_Contact_LastName, ZoStr("")},
                                     {&HarloAttribute_Contacts_Contact_CompanyName, ZoStr("")}}),
                                "c", false},
                               {"no names", rec({}), "c", false},
                           });
    // This filter accepts even a record with no fields. It is also one of the two filters in the
    // equality table that are not equal to themselves.
    expectDecisions(make<QLOSyncContactGroupFilter>(), {{"anything", rec({}), "c", true}});
    // No sync running: nothing is spared and no group translates.
    auto group = QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(ZoStr("client.none"), setOf({"G1"}));
    // "G1" is both allowed and listed, yet the record is refused, because with a client identifier
    // the groups need a running sync to be translated. The filter without a client identifier
    // accepts the same group as it stands.
    expectDecisions(group, {
                               {"a group without sync",
                                rec({{&HarloRelationship_Contacts_Contact_ParentGroups, list({"G1"})}}), "c", false},
                               {"no group", rec({}), "c", false},
                           });
    // Without client identifier the groups are compared as they are.
    auto plain = QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(nullptr, setOf({"G1"}));
    // One allowed group is enough: {"G2", "G1"} passes although "G2" is not allowed. A contact in
    // no group at all is refused.
    expectDecisions(plain, {
                               {"allowed", rec({{&HarloRelationship_Contacts_Contact_ParentGroups, list({"G2", "G1"})}}), "c", true},
                               {"not allowed", rec({{&HarloRelationship_Contacts_Contact_ParentGroups, list({"G2"})}}), "c", false},
                               {"none", rec({}), "c", false},
                           });
    // An empty set of allowed groups means that no group is allowed, not that the restriction is
    // switched off.
    auto nothingAllowed = QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(nullptr, ZoSet::set());
    expectDecisions(nothingAllowed,
                    {{"a group", rec({{&HarloRelationship_Contacts_Contact_ParentGroups, list({"G1"})}}), "c", false}});
}

TEST(FilterDecisions, BrokenEvents) {
    auto f = make<QLOSyncFilterBrokenEvent>();
    auto start = at(2008, 3, 1, 10), end = at(2008, 3, 1, 11);
    const auto& R = HarloRelationship_Calendars_Event_Recurrences;
    const auto& M = HarloRelationship_Calendars_Event_MainEvent;
    const auto& O = HarloAttribute_Calendars_Event_OriginalDate;
    const auto& S = HarloAttribute_Calendars_Event_StartDate;
    const auto& E = HarloAttribute_Calendars_Event_EndDate;
    // The rows cover three shapes of event. One with a recurrence rule may have exactly one rule
    // and neither a main event nor an original date. A detached one needs both of these, and
    // either alone is refused. The dates must then be in order: 10:00 to 11:00 passes, 11:00 to
    // 10:00 does not, and equal dates pass. A missing date cannot be out of order, so events with
    // only a start or with no dates are accepted.
    expectDecisions(f, {
                           {"two rules", rec({{&R, list({"r1", "r2"})}, {&S, start}, {&E, end}}), "e", false},
                           {"one rule", rec({{&R, list({"r1"})}, {&S, start}, {&E, end}}), "e", true},
                           {"one rule and an original date", rec({{&R, list({"r1"})}, {&O, start}}), "e", false},
                           {"one rule and a main event", rec({{&R, list({"r1"})}, {&M, list({"m"})}}), "e", false},
                           {"detached with both", rec({{&M, list({"m"})}, {&O, start}, {&S, start}, {&E, end}}), "e", true},
                           {"detached, start after end", rec({{&M, list({"m"})}, {&O, start}, {&S, end}, {&E, start}}), "e", false},
                           {"main event only", rec({{&M, list({"m"})}, {&S, start}, {&E, end}}), "e", false},
                           {"original date only", rec({{&O, start}, {&S, start}, {&E, end}}), "e", false},
                           {"single", rec({{&S, start}, {&E, end}}), "e", true},
                           {"single, start after end", rec({{&S, end}, {&E, start}}), "e", false},
                           {"single, start equal to end", rec({{&S, start}, {&E, start}}), "e", true},
                           {"no dates at all", rec({}), "e", true},
                           {"a start without end", rec({{&S, start}}), "e", true},
                       });
}

TEST(FilterDecisions, EventWindows) {
    const auto& R = HarloRelationship_Calendars_Event_Recurrences;
    const auto& S = HarloAttribute_Calendars_Event_StartDate;
    const auto& E = HarloAttribute_Calendars_Event_EndDate;
    // Both bounds are midnight GMT and both belong to the window. The upper one is the first
    // instant of 31 March, so an event that starts later on that day is already outside.
    auto from = at(2008, 3, 1), to = at(2008, 3, 31);
    auto window = QLOSyncEventFilterWindow::initWithStartDateEndDate(from, to);
    // An event passes when it touches the window. An end at exactly 1 March 00:00:00 is accepted
    // and one at 29 February 23:59:59 is refused; a start at 31 March 00:00:00 is accepted and one
    // a second later is refused. A recurring event passes even with a start in 1990, as its later
    // occurrences may fall inside. Without a start the event is refused although its end lies on
    // the bound.
    expectDecisions(window, {
                                {"ends at the start", rec({{&S, at(2008, 2, 28)}, {&E, from}}), "e", true},
                                {"starts at the end", rec({{&S, to}, {&E, at(2008, 4, 2)}}), "e", true},
                                {"ends a second before", rec({{&S, at(2008, 2, 28)}, {&E, at(2008, 2, 29, 23, 59, 59)}}), "e", false},
                                {"starts a second after", rec({{&S, at(2008, 3, 31, 0, 0, 1)}}), "e", false},
                                {"recurring and old", rec({{&S, at(1990, 1, 1)}, {&R, list({"r"})}}), "e", true},
                                {"no start", rec({{&E, from}}), "e", false},
                                {"no end, inside", rec({{&S, at(2008, 3, 5)}}), "e", true},
                            });
    // A null start leaves the window open on that side, so an event of 1990 passes while the upper
    // bound still holds. This differs from a window that has lost both bounds, which refuses its
    // event in the test of missing fields.
    auto endOnly = QLOSyncEventFilterWindow::initWithStartDateEndDate(nullptr, to);
    expectDecisions(endOnly, {
                                 {"long before", rec({{&S, at(1990, 1, 1)}, {&E, at(1990, 1, 2)}}), "e", true},
                                 {"on the bound", rec({{&S, to}}), "e", true},
                                 {"after", rec({{&S, at(2008, 4, 1)}}), "e", false},
                             });
}

TEST(FilterDecisions, CompletedTasksAndAllDayEvents) {
    const auto& C = HarloAttribute_Calendars_Task_CompletionDate;
    auto date = at(2008, 1, 1);
    auto completed = QLOSyncTaskFilterCompleted::initWithDate(date);
    // The date itself is still inside: completed at 1 January 2008 00:00:00 passes, one second
    // earlier does not. A task without a completion date is open and passes whatever the reference
    // date is.
    expectDecisions(completed, {
                                   {"completed at the date", rec({{&C, date}}), "t", true},
                                   {"a second earlier", rec({{&C, at(2007, 12, 31, 23, 59, 59)}}), "t", false},
                                   {"later", rec({{&C, at(2009, 1, 1)}}), "t", true},
                                   {"open", rec({}), "t", true},
                               });
    // This local A is the schema's all-day key and hides the exclude tables' A declared at the
    // top.
    const auto& A = HarloAttribute_Calendars_Event_AllDay;
    // The value decides and not the presence of the key: a stored false passes exactly as a
    // missing key does.
    expectDecisions(make<QLOSyncEventFilterAllDay>(), {
                                                          {"all day", rec({{&A, yes()}}), "e", false},
                                                          {"all day false", rec({{&A, no()}}), "e", true},
                                                          {"missing", rec({}), "e", true},
                                                      });
}

TEST(FilterDecisions, FieldValues) {
    const auto& V = HarloAttribute_Contacts_EmailAddress_Value;
    auto mail = make<QLOSyncMalformedEmailFilter>();
    std::vector<Decision> mails;
    for (auto [text, ok] : std::vector<std::pair<const char*, bool>>{
             {"ana@example.com", true},
             {"ana lima@example.com", false},
             {"ana,lima@example.com", false},
             {"ana#lima@example.com", false},
             {"an\xC3\xA3@example.com", false},
             {"ana..lima@example.com", true},
             {"ana.lima@example", false},
             {"ana@example.com.", false},
             {"@example.com", false},
             {"ana@exa@mple.com", false},
             {"ana@example..com", false},
             {"ana.example.com", false},
             {"o'neil+tag%1$*/[]=!&-?_@x.y", true},
         })
        mails.push_back({text, rec({{&V, ZoStr(text)}}), "m", ok});
    // A record without an address is refused like a malformed one, whereas the fax filter below
    // lets a record without its field through.
    mails.push_back({"no address", rec({}), "m", false});
    expectDecisions(mail, mails);

    const auto& T = HarloAttribute_Contacts_PhoneNumber_Type;
    auto fax = make<QLOSyncFaxFilter>();
    // The filter works by exclusion: the two fax types are refused, and another type or a missing
    // one passes.
    expectDecisions(fax, {
                             {"home fax", rec({{&T, HarloEnumValue_Contacts_PhoneNumber_Type_HomeFax.get()}}), "p", false},
                             {"work fax", rec({{&T, HarloEnumValue_Contacts_PhoneNumber_Type_WorkFax.get()}}), "p", false},
                             {"mobile", rec({{&T, HarloEnumValue_Contacts_PhoneNumber_Type_Mobile.get()}}), "p", true},
                             {"no type", rec({}), "p", true},
                         });

    // This local P is the phone number key and hides the "p" key declared at the top for the
    // remainder of this test.
    const auto& P = HarloAttribute_Contacts_PhoneNumber_Value;
    auto motorola = make<QLOSyncMotorolaPhoneFilter>();
    std::vector<Decision> numbers;
    // One usable character is enough, and the others do not spoil the number: "555-1234" passes
    // with its dash, while "---" alone fails. Case matters, as "CALLME" passes and "abc" does not.
    // An empty text has no usable character and is refused.
    for (auto [text, ok] : std::vector<std::pair<const char*, bool>>{
             {"CALLME", true}, {"abc", false}, {"p*#", true}, {"+", true}, {"555-1234", true}, {"---", false}, {"", false}})
        numbers.push_back({text, rec({{&P, ZoStr(text)}}), "p", ok});
    numbers.push_back({"no value", rec({}), "p", false});
    expectDecisions(motorola, numbers);

    auto table = ZoMutableDictionary::dictionary();
    // The order of these two insertions is part of the test, since the filter walks its table in
    // stored order: A is asked for first, then B.
    table->setObject(ZoStr("x"), "A");
    table->setObject(ZoStr("y"), "B");
    auto exclude = QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("e"), table);
    // The walk stops at the first key the record lacks and keeps the answer reached so far. With
    // only A = x, A matches and B is missing, so the record is refused. With only B = y, the walk
    // stops at A before anything has matched, so it is accepted. A differing value also accepts: A
    // = x matches, but B = z clears the record.
    expectDecisions(exclude, {
                                 {"A = x and B = y", rec({{&A, ZoStr("x")}, {&B, ZoStr("y")}}), "r", false},
                                 {"A = x and B = z", rec({{&A, ZoStr("x")}, {&B, ZoStr("z")}}), "r", true},
                                 {"only A = x, A walked first", rec({{&A, ZoStr("x")}}), "r", false},
                                 {"only B = y, A walked first", rec({{&B, ZoStr("y")}}), "r", true},
                                 {"neither", rec({}), "r", true},
                             });
    // The other stored order decides otherwise, and keeps deciding so.
    auto reversed = ZoMutableDictionary::dictionary();
    reversed->setObject(ZoStr("y"), "B");
    reversed->setObject(ZoStr("x"), "A");
    auto other = QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("e"), reversed);
    // Asking several times shows that a decision does not reorder the table. Here B is missing at
    // the first step, so the record that the A-first table refused is accepted in each round.
    for (int round = 0; round < 3; ++round)
        expectDecisions(other, {{"only A = x, B walked first", rec({{&A, ZoStr("x")}}), "r", true}});
    // An empty table has nothing to match and accepts. A table missing from the archive is another
    // matter: the filter decoded without one refuses, as the test of missing fields shows.
    expectDecisions(QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("e"), ZoDictionary::dictionary()),
                    {{"empty table", rec({{&A, ZoStr("x")}}), "r", true}});
}

// ---- Equality ----

TEST(FilterEquality, Table) {
    auto ids = setOf({"a"});
    auto container = QLOSyncFilterByContainer::initWithEntityNamesBackRelationKeyParentId(ZoStr("e"), ZoStr("p"), ZoStr("P"));
    auto deprecated = make<QLOSyncContactGroupFilter>();
    // The lambda edits a real archive instead of building the old form by hand, so everything but
    // the removed key stays as the archiver wrote it.
    auto migrated = [] {
        // An old-event filter from an archive of an earlier version.
        auto f = QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr("c"));
        auto data = ZoKeyedArchiver::archivedDataWithRootObject(f);
        Ref<ZoError> error;
        // The containers must be mutable, because the loop below removes a key in place from
        // inside the parsed tree.
        auto plist = cast<ZoDictionary>(
            ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListMutableContainers, nullptr, &error));
        // The objects of a keyed archive lie in one flat array that mixes dictionaries with texts
        // and other values. The cast gives null for the others, which are skipped; the key is
        // removed wherever a dictionary has it, so the filter's index need not be known.
        for (auto& o : *cast<ZoMutableArray>(plist->objectForKey("$objects")))
            if (auto* d = cast<ZoMutableDictionary>(o.get())) d->removeObjectForKey("clientId");
        auto changed = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListBinaryFormat_v1_0);
        return ZoKeyedUnarchiver::unarchivedObjectOfClasses(QLOSyncFilterClasses(), changed, &error);
    }();
    // The rows below call methods on this object, so a failed decoding has to end the test here.
    ASSERT_TRUE(migrated);
    // Some results differ from what the fields suggest. The container and deprecated group filters
    // are unequal even to themselves, so equality cannot be replaced by comparing pointers. Group
    // and old-event filters ignore the client identifier, while the global container filter
    // compares it. Exclude filters ignore their tables, so two with the same entities are equal
    // though they decide differently.
    struct {
        const char* what;
        Ref<ZoObject> a, b;
        bool equal;
    } cases[] = {
        {"a container filter and itself", container, container, false},
        {"the deprecated group filter and itself", deprecated, deprecated, false},
        {"refuse-all, same entities", QLOSyncFilterRefuseAll::initWithEntityNames(list({"a", "b"})),
         QLOSyncFilterRefuseAll::initWithEntityNames(list({"a", "b"})), true},
        {"refuse-all, entities in another order", QLOSyncFilterRefuseAll::initWithEntityNames(list({"a", "b"})),
         QLOSyncFilterRefuseAll::initWithEntityNames(list({"b", "a"})), false},
        {"refuse-all from one text and from a list of it", QLOSyncFilterRefuseAll::initWithEntityNames(ZoStr("a")),
         QLOSyncFilterRefuseAll::initWithEntityNames(list({"a"})), true},
        {"by identifier against refuse-all", QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoStr("a"), ids),
         QLOSyncFilterRefuseAll::initWithEntityNames(ZoStr("a")), false},
        {"by identifier, same set", QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoStr("a"), ids),
         QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoStr("a"), setOf({"a"})), true},
        {"by identifier, other set", QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoStr("a"), ids),
         QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoStr("a"), setOf({"b"})), false},
        {"has relation, same key", QLOSyncFilterHasRelation::initWithEntityNamesRelationKey(ZoStr("a"), ZoStr("k")),
         QLOSyncFilterHasRelation::initWithEntityNamesRelationKey(ZoStr("a"), ZoStr("k")), true},
        {"has relation, other key", QLOSyncFilterHasRelation::initWithEntityNamesRelationKey(ZoStr("a"), ZoStr("k")),
         QLOSyncFilterHasRelation::initWithEntityNamesRelationKey(ZoStr("a"), ZoStr("l")), false},
        {"global container, same fields",
         QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(ZoStr("a"), ZoStr("p"), ZoStr("G"), ZoStr("c")),
         QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(ZoStr("a"), ZoStr("p"), ZoStr("G"), ZoStr("c")),
         true},
        {"global container, other client",
         QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(ZoStr("a"), ZoStr("p"), ZoStr("G"), ZoStr("c")),
         QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(ZoStr("a"), ZoStr("p"), ZoStr("G"), ZoStr("d")),
         false},
        {"group filters, other clients, same groups",
         QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(ZoStr("c"), setOf({"G"})),
         QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(ZoStr("d"), setOf({"G"})), true},
        {"group filters, other groups",
         QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(ZoStr("c"), setOf({"G"})),
         QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(ZoStr("c"), setOf({"H"})), false},
        {"empty-contact filters", make<QLOSyncFilterEmptyContact>(), make<QLOSyncFilterEmptyContact>(), true},
        {"empty-contact against fax", make<QLOSyncFilterEmptyContact>(), make<QLOSyncFaxFilter>(), false},
        {"windows, same bounds", QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1), nullptr),
         QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1), nullptr), true},
        {"windows, one bound missing on one side", QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1), nullptr),
         QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1), at(2009, 1, 1)), false},
        {"old-event filters, same date", QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr("c")),
         QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr("d")), true},
        {"old-event filters, other date", QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr("c")),
         QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 2), ZoStr("c")), false},
        {"an old-event filter without client identifier and itself", migrated, migrated, false},
        {"an old-event filter without client identifier and a current one", migrated,
         QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr("c")), false},
        {"completed tasks, same date", QLOSyncTaskFilterCompleted::initWithDate(at(2008, 1, 1)),
         QLOSyncTaskFilterCompleted::initWithDate(at(2008, 1, 1)), true},
        {"completed tasks, other date", QLOSyncTaskFilterCompleted::initWithDate(at(2008, 1, 1)),
         QLOSyncTaskFilterCompleted::initWithDate(at(2008, 1, 1, 0, 0, 1)), false},
        {"broken-event filters", make<QLOSyncFilterBrokenEvent>(), make<QLOSyncFilterBrokenEvent>(), true},
        {"all-day filters", make<QLOSyncEventFilterAllDay>(), make<QLOSyncEventFilterAllDay>(), true},
        {"e-mail filters", make<QLOSyncMalformedEmailFilter>(), make<QLOSyncMalformedEmailFilter>(), true},
        {"phone filters", make<QLOSyncMotorolaPhoneFilter>(), make<QLOSyncMotorolaPhoneFilter>(), true},
        {"exclude filters with other tables",
         QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("a"), ZoDictionary::dictionary()),
         QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(
             ZoStr("a"), ZoDictionary::dictionaryWithObjectForKey(ZoStr("x"), ZoStr("k"))),
         true},
        {"exclude against refuse-all, same entities",
         QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("a"), ZoDictionary::dictionary()),
         QLOSyncFilterRefuseAll::initWithEntityNames(ZoStr("a")), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Equality is asked in one direction only, from a to b. This matters for the row with the
        // migrated filter, which is the one asked about the current filter.
        EXPECT_EQ(c.a->isEqual(c.b), c.equal);
        // Equal objects must have equal hashes, or sets and dictionaries would lose them. Unequal
        // objects may share a hash, so nothing is checked for them.
        if (c.equal) {
            EXPECT_EQ(c.a->hash(), c.b->hash());
        }
    }
}

// ---- Archives ----

namespace {

// The archive of one filter, read by plistlib: the root object's keys
// (without "$class") and its class name, as "class: key key...".
std::string plistlibKeys(ZoObject* filter, teste::PastaTemp& folder, const std::string& name) {
    // An independent reader checks the keys, so a mistake made alike by the archiver and the
    // unarchiver would still show. When there is no archive, a marker text is returned that
    // matches no expected value, and the failure appears in the caller's comparison.
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(filter);
    if (!data) return "<no archive>";
    auto path = folder / (name + ".archive");
    data->writeToFile(ZoStr(path.string()), true);
    // The script gets the file's path on its standard input. It follows the "root" reference from
    // "$top" into "$objects", and does the same for "$class" to find the class name. The keys are
    // sorted, so the order in which they were written does not matter, and print adds no line end,
    // so the text can be compared exactly.
    return teste::rodarPython(R"(
import plistlib, sys
d = plistlib.load(open(sys.stdin.read().strip(), 'rb'))
o = d['$objects']
root = o[d['$top']['root'].data]
keys = sorted(k for k in root if k != '$class')
print(o[root['$class'].data]['$classname'] + ': ' + ' '.join(keys), end='')
)",
                              teste::caminhoNoHost(path));
}

}  // namespace

TEST(FilterArchives, EveryFilterKeepsExactlyItsKeysAndComesBackEqual) {
    teste::PastaTemp folder;
    auto table = ZoMutableDictionary::dictionary();
    table->setObject(ZoStr("x"), "B");
    table->setObject(ZoStr("y"), "A");
    // The expected keys must be written in sorted order with one blank between them. A filter
    // without fields still has the blank after the colon, as in "QLOSyncFilterFaxFilter: " style
    // rows. The key "$0" belongs to an object that was encoded without a key, which only the phone
    // filter has.
    struct {
        Ref<ZoObject> filter;
        const char* keys;
        bool comparable;  // equal to itself
    } cases[] = {
        {QLOSyncFilterByContainer::initWithEntityNamesBackRelationKeyParentId(ZoStr("e"), ZoStr("p"), ZoStr("P")),
         "QLOSyncFilterByContainer: backRel entities parentId", false},
        {QLOSyncFilterHasRelation::initWithEntityNamesRelationKey(ZoStr("e"), ZoStr("k")),
         "QLOSyncFilterHasRelation: entities relationKey", true},
        {QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoStr("e"), setOf({"a"})),
         "QLOSyncFilterByID: entities idsToFilter", true},
        {QLOSyncFilterRefuseAll::initWithEntityNames(ZoStr("e")), "QLOSyncFilterRefuseAll: entities", true},
        {QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(ZoStr("e"), ZoStr("p"),
                                                                                               ZoStr("G"), ZoStr("c")),
         "QLOSyncFilterByGlobalContainer: backRel clientID entities parentId", true},
        {make<QLOSyncFilterEmptyContact>(), "QLOSyncFilterEmptyContact: ", true},
        {make<QLOSyncContactGroupFilter>(), "QLOSyncContactGroupFilter: ", false},
        {QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(ZoStr("c"), setOf({"G"})),
         "QLOSyncContactGlobalGroupFilter: allowedGroups clientIdentifier", true},
        {make<QLOSyncFilterBrokenEvent>(), "QLOSyncFilterBrokenEvent: ", true},
        {QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1), at(2008, 2, 1)),
         "QLOSyncEventFilterWindow: endDate startDate", true},
        {QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr("c")),
         "QLOSynctFilterOldEvent: clientId referenceDate", true},
        {QLOSyncTaskFilterCompleted::initWithDate(at(2008, 1, 1)), "QLOSyncTaskFilterCompleted: date", true},
        {make<QLOSyncEventFilterAllDay>(), "QLOSyncEventFilterAllDay: ", true},
        {make<QLOSyncMalformedEmailFilter>(), "QLOSyncMalformedEmailFilter: ", true},
        {make<QLOSyncFaxFilter>(), "QLOSyncFaxFilter: ", true},
        {make<QLOSyncMotorolaPhoneFilter>(), "QLOSyncMotorolaPhoneFilter: $0", true},
        {QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("e"), table),
         "QLOSyncExcludeRecordValueFilter: entities valuesForKeys", true},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // The running number gives each filter a file of its own in the shared folder, so no
        // archive is read in place of another.
        EXPECT_EQ(plistlibKeys(c.filter, folder, std::to_string(n++)), c.keys);
        auto back = roundTrip(c.filter);
        ASSERT_TRUE(back);
        // The class is compared separately because isEqual says nothing for the two filters that
        // are never equal; for those this is the main check that the right object came back.
        EXPECT_EQ(back->classObject(), c.filter->classObject());
        EXPECT_EQ(back->isEqual(c.filter), c.comparable);
        // Only the first character of the two descriptions is compared, so the remainder may
        // differ between the original and the decoded filter without failing here.
        EXPECT_EQ(back->description()->utf8().substr(0, 1), c.filter->description()->utf8().substr(0, 1));
    }
}

TEST(FilterArchives, DecodedFiltersDecideAsTheOriginals) {
    // The exclude table keeps its order through the archive.
    auto table = ZoMutableDictionary::dictionary();
    // B goes in before A, against alphabetical order. An archive that sorted its keys would turn
    // the table round, and the record with only A = x would be refused instead of accepted.
    table->setObject(ZoStr("y"), "B");
    table->setObject(ZoStr("x"), "A");
    auto exclude = cast<HarloFiltering>(
        roundTrip(QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("e"), table)));
    ASSERT_TRUE(exclude);
    expectDecisions(exclude, {{"only A = x, B walked first", rec({{&A, ZoStr("x")}}), "r", true},
                              {"only B = y", rec({{&B, ZoStr("y")}}), "r", false}});
    auto phone = cast<HarloFiltering>(roundTrip(make<QLOSyncMotorolaPhoneFilter>()));
    ASSERT_TRUE(phone);
    expectDecisions(phone, {{"letters", rec({{&HarloAttribute_Contacts_PhoneNumber_Value, ZoStr("CALL")}}), "p", true},
                            {"junk", rec({{&HarloAttribute_Contacts_PhoneNumber_Value, ZoStr("abc")}}), "p", false}});
    // The archive of this filter has no keys of its own, so whatever it needs for judging
    // addresses must be set up again when it is decoded. An accepted and a refused address
    // together show that it is.
    auto mail = cast<HarloFiltering>(roundTrip(make<QLOSyncMalformedEmailFilter>()));
    ASSERT_TRUE(mail);
    expectDecisions(mail, {{"good", rec({{&HarloAttribute_Contacts_EmailAddress_Value, ZoStr("a@b.c")}}), "m", true},
                           {"blank", rec({{&HarloAttribute_Contacts_EmailAddress_Value, ZoStr("a @b.c")}}), "m", false}});
    // The missing lower bound must come back as missing: a start in 2007 still passes, and one
    // after the upper bound is still refused.
    auto window = cast<HarloFiltering>(roundTrip(QLOSyncEventFilterWindow::initWithStartDateEndDate(nullptr, at(2008, 1, 1))));
    ASSERT_TRUE(window);
    expectDecisions(window, {{"before", rec({{&HarloAttribute_Calendars_Event_StartDate, at(2007, 1, 1)}}), "e", true},
                             {"after", rec({{&HarloAttribute_Calendars_Event_StartDate, at(2009, 1, 1)}}), "e", false}});
}

namespace {

// The archive of a filter with some keys taken out, or with the unkeyed
// object replaced by a text, decoded.
Ref<HarloFiltering> decodedWithout(ZoObject* filter, std::initializer_list<const char*> keys, bool textForUnkeyed = false) {
    // Changes the archive as a property list and decodes the result. The pointers to its array and
    // dictionaries are borrowed from the parsed tree, so they are valid only while plist is alive.
    // The result is null when decoding fails or gives something that is no filter.
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(filter);
    Ref<ZoError> error;
    auto plist = cast<ZoDictionary>(
        ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListMutableContainers, nullptr, &error));
    auto* objects = cast<ZoMutableArray>(plist->objectForKey("$objects"));
    auto* top = cast<ZoMutableDictionary>(plist->objectForKey("$top"));
    // "$top" holds a reference and not the object itself: its value is the filter's index in the
    // "$objects" array.
    auto rootUid = cast<ZoUID>(top->objectForKey("root"))->value();
    auto* root = cast<ZoMutableDictionary>(objects->objectAtIndex(rootUid));
    for (const char* k : keys) root->removeObjectForKey(k);
    if (textForUnkeyed) {
        // The text is added at the end, so the indexes already used by other references stay
        // right. With n objects before, it gets index n, which is count() - 1 after the addition,
        // and "$0" is then pointed at it.
        objects->addObject(ZoStr("not a set"));
        root->setObject(ZoUID::uidWithValue(objects->count() - 1), "$0");
    }
    // The list is written back in the binary format, which has a type of its own for the
    // references between objects.
    auto changed = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListBinaryFormat_v1_0);
    return cast<HarloFiltering>(ZoKeyedUnarchiver::unarchivedObjectOfClasses(QLOSyncFilterClasses(), changed, &error));
}

}  // namespace

TEST(FilterArchives, MissingFieldsRefuseEverythingAndAMissingSetIsBuiltAnew) {
    // The date lies inside the window of the row below, 1 January 2008 to 1 January 2009, and
    // after the old-event filter's reference date. A refusal therefore cannot be put down to an
    // event outside the range.
    auto event = rec({{&HarloAttribute_Calendars_Event_StartDate, at(2008, 3, 1)}});
    auto task = rec({});
    // The records are chosen to suit the intact filters: "P" is listed under "p", "a" is in the
    // set, an open task passes the completed-tasks filter. The refusals thus come from the missing
    // field. The phone filter is the exception: it builds its set again, and the row with "abc"
    // shows that it has not simply begun to accept everything.
    struct {
        const char* what;
        Ref<HarloFiltering> filter;
        Ref<ZoMutableDictionary> record;
        const char* identifier;
        bool accepted;
    } cases[] = {
        {"container without parent", decodedWithout(QLOSyncFilterByContainer::initWithEntityNamesBackRelationKeyParentId(ZoStr("e"), ZoStr("p"), ZoStr("P")), {"parentId"}),
         rec({{&P, list({"P"})}}), "r", false},
        {"container without relation", decodedWithout(QLOSyncFilterByContainer::initWithEntityNamesBackRelationKeyParentId(ZoStr("e"), ZoStr("p"), ZoStr("P")), {"backRel"}),
         rec({{&P, list({"P"})}}), "r", false},
        {"global container without parent",
         decodedWithout(QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(ZoStr("e"), ZoStr("p"), ZoStr("P"), nullptr), {"parentId"}),
         rec({{&P, list({"P"})}}), "r", false},
        {"by identifier without set", decodedWithout(QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoStr("e"), setOf({"a"})), {"idsToFilter"}),
         rec({}), "a", false},
        {"has relation without key", decodedWithout(QLOSyncFilterHasRelation::initWithEntityNamesRelationKey(ZoStr("e"), ZoStr("p")), {"relationKey"}),
         rec({{&P, list({"P"})}}), "r", false},
        {"window without bounds", decodedWithout(QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1), at(2009, 1, 1)), {"startDate", "endDate"}),
         event, "e", false},
        {"old events without reference date", decodedWithout(QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr("c")), {"referenceDate"}),
         event, "e", false},
        {"completed tasks without date", decodedWithout(QLOSyncTaskFilterCompleted::initWithDate(at(2008, 1, 1)), {"date"}), task, "t", false},
        {"exclude without table", decodedWithout(QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("e"), ZoDictionary::dictionary()), {"valuesForKeys"}),
         rec({}), "r", false},
        {"phone filter without its set", decodedWithout(make<QLOSyncMotorolaPhoneFilter>(), {"$0"}),
         rec({{&HarloAttribute_Contacts_PhoneNumber_Value, ZoStr("CALL")}}), "p", true},
        {"phone filter whose object is no set", decodedWithout(make<QLOSyncMotorolaPhoneFilter>(), {}, true),
         rec({{&HarloAttribute_Contacts_PhoneNumber_Value, ZoStr("CALL")}}), "p", true},
        {"phone filter whose object is no set, junk", decodedWithout(make<QLOSyncMotorolaPhoneFilter>(), {}, true),
         rec({{&HarloAttribute_Contacts_PhoneNumber_Value, ZoStr("abc")}}), "p", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The filter is called on the next line, so a row whose edited archive did not decode must
        // end the test. The identifier is turned into a text without a check for null, so each row
        // has to give one.
        ASSERT_TRUE(c.filter);
        EXPECT_EQ(c.filter->shouldApplyRecord(c.record, ZoStr(c.identifier)), c.accepted);
    }
}

// ---- The framework's decoding ----

namespace {

// The entities the test client is registered with, each with an empty list. contactEntities()
// names the same four for the session and the pull, so the two should be changed together.
const std::map<std::string, std::vector<std::string>> kContactsHeld = {
    {HarloEntity_Contacts_Contact.utf8(), {}},
    {HarloEntity_Contacts_Group.utf8(), {}},
    {HarloEntity_Contacts_PhoneNumber.utf8(), {}},
    {HarloEntity_Contacts_EmailAddress.utf8(), {}}};

Ref<ZoArray> contactEntities() {
    return names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_Group, &HarloEntity_Contacts_PhoneNumber,
                  &HarloEntity_Contacts_EmailAddress});
}

}  // namespace

TEST(FilterFramework, AnArchiveNamingAnotherClassFailsThePrepare) {
    // Declared before the client and therefore destroyed after it.
    TruthRoot root;
    auto client = registerClient("client.filters", kContactsHeld);
    ASSERT_TRUE(client);
    // An exclude table holds whatever it was given: here a device object.
    auto table = ZoMutableDictionary::dictionary();
    // The archiver takes this object, but its class is not among those allowed when the filters
    // are decoded. The fault is thus inside a filter's field, not in the class of the filter
    // itself.
    table->setObject(GenericDataClass::init(), "odd");
    struct {
        const char* what;
        Ref<ZoArray> filters;
        bool prepares;
    } cases[] = {
        {"the conduit's filters", ZoArray::arrayWithObjects({make<QLOSyncFilterEmptyContact>(), make<QLOSyncMotorolaPhoneFilter>(),
                                                            QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1), nullptr)}),
         true},
        {"a filter holding another class",
         ZoArray::arrayWithObjects({make<QLOSyncFilterEmptyContact>(),
                                    QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(ZoStr("e"), table)}),
         false},
    };
    // Both rows use the same client, so each replaces its filters before beginning a session and
    // cancels that session before the next row starts one. The accepted filters go first, which
    // shows that the failure in the second row comes from its filters and not from the setup.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        client->setFilters(c.filters);
        auto session = beginSession(client, contactEntities());
        ASSERT_TRUE(session);
        EXPECT_EQ(preparePull(session, contactEntities()), c.prepares);
        // A failed prepare also leaves the client without filters, whereas a successful one keeps
        // them. The empty-contact filter in the second row is valid by itself but goes with the
        // rest: the list is taken whole or not at all.
        EXPECT_EQ(client->filters() != nullptr, c.prepares);
        session->cancelSyncing();
    }
}

TEST(FilterFramework, TheEventTransformerOffersTheOldEventFilter) {
    auto transformer = make<QLOSyncEventTransformer>();
    // Without the date property the transformer answers with an empty list and not with null, so
    // the count can be asked directly.
    transformer->initWithProperties(ZoDictionary::dictionary());
    EXPECT_EQ(transformer->extraFiltersForClientIdentifier(ZoStr("c"))->count(), 0u);
    auto dated = make<QLOSyncEventTransformer>();
    // The property is a text, which the transformer has to parse. Its offset of +0000 makes it the
    // same instant as at(2008, 1, 1), which is made in GMT.
    dated->initWithProperties(ZoDictionary::dictionaryWithObjectForKey(ZoStr("2008-01-01 00:00:00 +0000"),
                                                                       ZoStr("dontSyncEventBeforeDate")));
    auto filters = dated->extraFiltersForClientIdentifier(ZoStr("client.x"));
    ASSERT_EQ(filters->count(), 1u);
    auto expected = QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr("client.x"));
    // Old-event filters compare their dates and ignore the client identifier, so this proves that
    // the text was parsed to the right instant but not that "client.x" was passed on.
    EXPECT_TRUE(expected->isEqual(filters->objectAtIndex(0)));
    EXPECT_NE(filters->objectAtIndex(0)->description()->utf8().find("x >= "), std::string::npos);
}
