/*
 * Checks the sync schema that the shared HarloManager answers: data classes, their entities,
 * attribute defaults, relationships and display names. Most tests walk a table of name constants
 * and look each one up both through the manager and through its schema, so that the two views must
 * agree. Small helpers turn framework objects into standard strings and vectors, which makes
 * comparisons exact in order and length. The tests only read, so they need no truth, no client and
 * no particular order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tressel/HarloManager.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace {

// An object of another type gives a marker instead of a null access, so a wrong type shows up as a
// readable mismatch. The const_cast only satisfies the signature of cast; nothing is changed.
std::string str(const ZoObject* o) {
    auto* s = cast<ZoString>(const_cast<ZoObject*>(o));
    return s ? s->utf8() : std::string("<not a text>");
}

// A missing array and an empty one both give an empty vector. A test that must tell them apart has
// to check the pointer itself, as the attendee check further down does.
std::vector<std::string> strings(const ZoArray* a) {
    std::vector<std::string> out;
    if (a)
        for (const auto& o : *a) out.push_back(str(o.get()));
    return out;
}

HarloManager* manager() { return HarloManager::sharedManager(); }

// Collects the entities by way of the data classes, in the manager's order. An entity that belongs
// to no data class would not be found here, so the tests using this cover only what the data
// classes list.
std::vector<HarloEntityDescription*> allEntities() {
    std::vector<HarloEntityDescription*> out;
    auto classes = manager()->allDataClassNames();
    for (const auto& dc : *classes) {
        auto names = manager()->entityNamesInDataClassName(static_cast<ZoString*>(dc.get()));
        // The casts are unchecked and rely on the manager's lists holding nothing but strings.
        for (const auto& en : *names) out.push_back(manager()->schema()->entityNamed(static_cast<ZoString*>(en.get())));
    }
    return out;
}

// The expected texts are written out instead of taken from the constants, since a constant
// compared with itself would hide a changed spelling. The list of all data classes is compared as
// a vector, so its order and its length are fixed too.
TEST(HarloSchemaNames, DataClassNamesAreTheSystemsTexts) {
    EXPECT_EQ(str(HarloDataClass_Contacts), "com.ostrel.Contacts");
    EXPECT_EQ(str(HarloDataClass_Calendars), "com.ostrel.Calendars");
    EXPECT_EQ(str(HarloDataClass_Bookmarks), "com.ostrel.Bookmarks");
    EXPECT_EQ(str(HarloDataClass_MailAccounts), "com.ostrel.MailAccounts");
    EXPECT_EQ(str(HarloDataClass_Notes), "com.ostrel.Notes");
    EXPECT_EQ(strings(manager()->allDataClassNames()),
              (std::vector<std::string>{"com.ostrel.Contacts", "com.ostrel.Calendars", "com.ostrel.Bookmarks",
                                        "com.ostrel.MailAccounts", "com.ostrel.Notes"}));
    EXPECT_EQ(str(HarloEntityName_MailAccount), "com.ostrel.mail.Account");
    EXPECT_EQ(str(HarloEntityName_Note), "com.ostrel.notes.Note");
}

// These values are stored in records as text, so a different spelling or case would be a different
// value.
TEST(HarloSchemaNames, LiteralSyncValues) {
    const char* days[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    // The table is indexed from Sunday = 0 and holds pointers to constants, hence the extra step
    // through get().
    for (int i = 0; i < 7; ++i) EXPECT_EQ(str(SyncValue::WeekdayNames[i]->get()), days[i]);
    EXPECT_EQ(str(SyncValue::Daily), "daily");
    EXPECT_EQ(str(SyncValue::Weekly), "weekly");
    EXPECT_EQ(str(SyncValue::Monthly), "monthly");
    EXPECT_EQ(str(SyncValue::Yearly), "yearly");
    EXPECT_EQ(str(SyncValue::StatusNeedsAction), "needsaction");
    EXPECT_EQ(str(SyncValue::StatusInProcess), "inprocess");
    EXPECT_EQ(str(SyncValue::ClassificationPublic), "public");
}

// Which entities each data class holds.
TEST(HarloSchema, EntitiesPerDataClass) {
    // The order of the entities in a row matters: it is compared with the manager's list position
    // by position.
    struct Row {
        const ZoConstantString* dataClass;
        std::vector<const ZoConstantString*> entities;
    } rows[] = {
        {&HarloDataClass_Contacts,
         {&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_Group, &HarloEntity_Contacts_PhoneNumber,
          &HarloEntity_Contacts_EmailAddress, &HarloEntity_Contacts_StreetAddress, &HarloEntity_Contacts_URL,
          &HarloEntity_Contacts_IM, &HarloEntity_Contacts_Date, &HarloEntity_Contacts_RelatedName,
          &HarloEntity_Contacts_CustomField}},
        {&HarloDataClass_Calendars,
         {&HarloEntity_Calendars_Calendar, &HarloEntity_Calendars_CalendarOrder, &HarloEntity_Calendars_Event,
          &HarloEntity_Calendars_Task, &HarloEntity_Calendars_Recurrence, &HarloEntity_Calendars_AudioAlarm,
          &HarloEntity_Calendars_DisplayAlarm, &HarloEntity_Calendars_MailAlarm, &HarloEntity_Calendars_Attendee,
          &HarloEntity_Calendars_Organizer}},
        {&HarloDataClass_Bookmarks, {&HarloEntity_Bookmarks_Folder, &HarloEntity_Bookmarks_Bookmark}},
        {&HarloDataClass_MailAccounts, {&HarloEntityName_MailAccount}},
        {&HarloDataClass_Notes, {&HarloEntityName_Note}},
    };
    // Shared by all rows, because an entity name has to be unique across data classes:
    // dataClassNameForEntityName gets nothing but the entity name to decide by.
    std::set<std::string> seen;
    for (const auto& row : rows) {
        std::vector<std::string> expected;
        for (const auto* e : row.entities) {
            expected.push_back(str(e->get()));
            EXPECT_TRUE(seen.insert(str(e->get())).second) << "entity name used twice: " << str(e->get());
            // The way back: each entity must name the data class whose row it stands in.
            EXPECT_EQ(str(manager()->dataClassNameForEntityName(e->get())), str(row.dataClass->get()));
        }
        // Comparing whole vectors also catches an entity the manager lists but the row lacks,
        // which the loop above cannot see.
        EXPECT_EQ(strings(manager()->entityNamesInDataClassName(row.dataClass->get())), expected);
    }
}

// The framework's defaults of the attributes the device may leave out.
TEST(HarloSchema, AttributeDefaults) {
    // Tells which of the two expected fields counts: text for Text, number for Integer and
    // Boolean. The other one is only a filler.
    enum Kind { Text, Integer, Boolean };
    struct Row {
        const ZoConstantString* entity;
        const ZoConstantString* attribute;
        Kind kind;
        std::string text;
        long long number;
    } rows[] = {
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Classification, Text, "public", 0},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Status, Text, "none", 0},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Priority, Integer, "", 0},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_DueDateIsDateOnly, Boolean, "", 0},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Classification, Text, "public", 0},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Status, Text, "none", 0},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Priority, Integer, "", 0},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_AllDay, Boolean, "", 0},
        {&HarloEntity_Contacts_IM, &HarloAttribute_Contacts_IM_Type, Text,
         str(HarloEnumValue_Contacts_URL_IM_Type_Other), 0},
        {&HarloEntity_Contacts_IM, &HarloAttribute_Contacts_IM_Service, Text, "", 0},
        {&HarloEntity_Contacts_Date, &HarloAttribute_Contacts_Date_Type, Text, "anniversary", 0},
        {&HarloEntity_Contacts_RelatedName, &HarloAttribute_Contacts_RelatedName_Type, Text,
         str(HarloEnumValue_Contacts_RelatedName_Type_Other), 0},
        {&HarloEntity_Contacts_URL, &HarloAttribute_Contacts_URL_Type, Text,
         str(HarloEnumValue_Contacts_URL_Type_HomePage), 0},
        {&HarloEntity_Contacts_StreetAddress, &HarloAttribute_Contacts_StreetAddress_Type, Text,
         str(HarloEnumValue_Contacts_StreetAddress_Type_Other), 0},
        {&HarloEntity_Contacts_EmailAddress, &HarloAttribute_Contacts_EmailAddress_Type, Text,
         str(HarloEnumValue_Contacts_EmailAddress_Type_Other), 0},
        {&HarloEntity_Contacts_PhoneNumber, &HarloAttribute_Contacts_PhoneNumber_Type, Text,
         str(HarloEnumValue_Contacts_PhoneNumber_Type_Other), 0},
    };
    // Defaults are asked of the schema directly, with the attribute name first and the entity name
    // second, the reverse of the row's order.
    auto* schema = manager()->schema();
    size_t withDefault = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(str(row.entity->get()) + " / " + str(row.attribute->get()));
        auto value = schema->defaultValueForAttribute(row.attribute->get(), row.entity->get());
        // Fatal, because the checks below read the value. A failure ends the whole test, so later
        // rows are then not looked at.
        ASSERT_TRUE(value);
        if (row.kind == Text) {
            EXPECT_EQ(str(value), row.text);
        } else {
            auto* n = cast<ZoNumber>(value.get());
            ASSERT_TRUE(n);
            // A number 0 and a false flag both read as 0, so only this check tells the priority of
            // a task from its date-only flag.
            EXPECT_EQ(n->isBoolean(), row.kind == Boolean);
            EXPECT_EQ(n->longLongValue(), row.number);
        }
    }
    // No attribute outside the table has a default.
    for (auto* e : allEntities())
        for (const auto& a : e->attributes())
            if (a.defaultValue) ++withDefault;
    // Each row was found above and no pair stands twice in the table, so equal counts mean that
    // nothing else has a default. A new default in the schema needs a new row here.
    EXPECT_EQ(withDefault, std::size(rows));
    // The all-day flag is an event attribute only.
    EXPECT_FALSE(schema->defaultValueForAttribute(HarloAttribute_Calendars_Event_AllDay, HarloEntity_Calendars_Task));
    // Without an entity there is no default either: the attribute name alone does not lead to the
    // event.
    EXPECT_FALSE(schema->defaultValueForAttribute(HarloAttribute_Calendars_Event_AllDay, nullptr));
}

// Checks each relationship by its target and by whether it holds many records. Several pairs are
// covered from both sides, such as contacts and groups, or events and recurrences.
TEST(HarloSchema, RelationshipTargets) {
    // An entity may be its own target: detached events lead from an event to many events, and the
    // main event leads back to one.
    struct Row {
        const ZoConstantString* entity;
        const ZoConstantString* relationship;
        const ZoConstantString* target;
        bool toMany;
    } rows[] = {
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_Recurrences, &HarloEntity_Calendars_Recurrence, true},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_AudioAlarms, &HarloEntity_Calendars_AudioAlarm, true},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_DisplayAlarms, &HarloEntity_Calendars_DisplayAlarm, true},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_DetachedEvents, &HarloEntity_Calendars_Event, true},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_PhoneNumbers, &HarloEntity_Contacts_PhoneNumber, true},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_EmailAddresses, &HarloEntity_Contacts_EmailAddress, true},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_StreetAddresses, &HarloEntity_Contacts_StreetAddress, true},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_Dates, &HarloEntity_Contacts_Date, true},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_URLs, &HarloEntity_Contacts_URL, true},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_IMs, &HarloEntity_Contacts_IM, true},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_ParentGroups, &HarloEntity_Contacts_Group, true},
        {&HarloEntity_Contacts_Group, &HarloRelationship_Contacts_Group_Members, &HarloEntity_Contacts_Contact, true},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_Calendar, &HarloEntity_Calendars_Calendar, false},
        {&HarloEntity_Calendars_Task, &HarloRelationship_Calendars_Task_Calendar, &HarloEntity_Calendars_Calendar, false},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_MainEvent, &HarloEntity_Calendars_Event, false},
        {&HarloEntity_Calendars_Recurrence, &HarloRelationship_Calendars_Recurrence_Owner, &HarloEntity_Calendars_Event, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(str(row.entity->get()) + " / " + str(row.relationship->get()));
        // Looked up afresh for each row, and asserted before use because an unknown name would
        // give nothing to ask for the relationship.
        auto* e = manager()->schema()->entityNamed(row.entity->get());
        ASSERT_TRUE(e);
        const auto* r = e->relationshipNamed(row.relationship->get());
        ASSERT_TRUE(r);
        // Must come before front(), which is undefined on an empty vector.
        ASSERT_FALSE(r->targetEntityNames.empty());
        // Only the first target is compared; a relationship may name more, and the next test looks
        // all of them up.
        EXPECT_EQ(str(r->targetEntityNames.front()), str(row.target->get()));
        EXPECT_EQ(r->toMany, row.toMany);
        // The manager's list of names is a second way to the same relationship and has to contain
        // it as well.
        auto names = manager()->relationshipNamesOnEntityName(row.entity->get());
        EXPECT_TRUE(names->containsObject(row.relationship->get()));
    }
}

// Attribute and relationship names must not collide inside an entity, or
// a record could not tell them apart; every target must be a known entity.
TEST(HarloSchema, NamesAreDistinctInsideEachEntityAndTargetsAreKnown) {
    auto* schema = manager()->schema();
    {
        for (auto* e : allEntities()) {
            // The set starts with the key of the entity name, because a record keeps that key in
            // the same dictionary as its properties. An attribute with that name would overwrite
            // the record's type.
            std::set<std::string> names{str(HarloRecordEntityNameKey)};
            for (const auto& a : e->attributes())
                EXPECT_TRUE(names.insert(a.name->utf8()).second) << e->name()->utf8() << ": " << a.name->utf8();
            // Goes on with the same set, so a relationship named like an attribute fails just as
            // two equal attributes do.
            for (const auto& r : e->relationships()) {
                EXPECT_TRUE(names.insert(r.name->utf8()).second) << e->name()->utf8() << ": " << r.name->utf8();
                for (const auto& t : r.targetEntityNames) EXPECT_TRUE(schema->entityNamed(t)) << t->utf8();
            }
        }
    }
}

TEST(HarloSchema, LookUpsOfEntityAttributesInSchemaOrder) {
    // The exact list: type before value, and nothing else.
    EXPECT_EQ(strings(manager()->attributeNamesOnEntityName(HarloEntity_Contacts_PhoneNumber)),
              (std::vector<std::string>{str(HarloAttribute_Contacts_PhoneNumber_Type),
                                        str(HarloAttribute_Contacts_PhoneNumber_Value)}));
    // For events only the presence of some attributes is checked, so others can be added without
    // touching this test.
    auto eventAttributes = manager()->attributeNamesOnEntityName(HarloEntity_Calendars_Event);
    for (const auto* a : {&HarloAttribute_Calendars_Event_StartDate, &HarloAttribute_Calendars_Event_EndDate,
                          &HarloAttribute_Calendars_Event_AllDay, &HarloAttribute_Calendars_Event_OriginalDate,
                          &HarloAttribute_Calendars_Event_ExceptionDates})
        EXPECT_TRUE(eventAttributes->containsObject(a->get())) << str(a->get());
    // Relationships are properties of a record too, but they must not turn up among the
    // attributes.
    EXPECT_FALSE(eventAttributes->containsObject(HarloRelationship_Calendars_Event_Recurrences));
    // A known entity without attributes answers an empty list, not none.
    auto none = manager()->attributeNamesOnEntityName(HarloEntity_Calendars_Attendee);
    // The pointer is checked first: strings() would turn a missing list into an empty one, and
    // count() needs an object.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count(), 0u);
    // The mail-account keys are the framework's texts.
    auto account = manager()->attributeNamesOnEntityName(HarloEntityName_MailAccount);
    // Fixes the number of keys without listing them, so adding or removing one means changing this
    // count.
    EXPECT_EQ(account->count(), 32u);
    EXPECT_TRUE(account->containsObject(ZoStr("shouldPreventPartialDownloads")));
}

TEST(HarloSchema, UnknownNamesAnswerNone) {
    // The empty reference is written with its type because all elements of a braced list in a
    // range-for must have the same type; a bare nullptr would not compile.
    for (Ref<ZoString> name : {ZoStr("com.ostrel.contacts.Nothing"), ZoStr(""), Ref<ZoString>()}) {
        // All four look-ups answer an unknown or missing name with nothing and do not raise, so
        // callers can test the result.
        EXPECT_FALSE(manager()->attributeNamesOnEntityName(name));
        EXPECT_FALSE(manager()->relationshipNamesOnEntityName(name));
        EXPECT_FALSE(manager()->dataClassNameForEntityName(name));
        EXPECT_FALSE(manager()->entityNamesInDataClassName(name));
    }
    // An entity name is not a data class name, nor the other way round.
    EXPECT_FALSE(manager()->entityNamesInDataClassName(HarloEntity_Contacts_Contact));
    // The two kinds of names are looked up apart, so a valid name of the wrong kind is as unknown
    // as an invented one.
    EXPECT_FALSE(manager()->attributeNamesOnEntityName(HarloDataClass_Contacts));
}

// The display name is not simply the last part of the data class name: "com.ostrel.MailAccounts"
// is shown as "Mail Accounts".
TEST(HarloSchema, DisplayNames) {
    EXPECT_EQ(str(manager()->displayNameForDataClassName(HarloDataClass_Contacts)), "Contacts");
    EXPECT_EQ(str(manager()->displayNameForDataClassName(HarloDataClass_MailAccounts)), "Mail Accounts");
    // Unlike the look-ups above, this one raises for an unknown name, so a caller has to be sure
    // of the name or catch ZoRaised.
    EXPECT_THROW(manager()->displayNameForDataClassName(ZoStr("com.ostrel.Nothing")), ZoRaised);
}

}  // namespace
