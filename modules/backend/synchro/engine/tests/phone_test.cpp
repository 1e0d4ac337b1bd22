/*
 * Checks how a phone answers from its description: value mappings, formatting sections, data
 * classes, entity keys, relationship targets and time zone. Most tests start from one shared phone
 * whose description mixes sound and malformed formatting entries, so a look-up can be followed to
 * the level where it fails. Entity look-ups also need an entities description, which is set
 * separately and must be there first. The tests tell three outcomes apart: null for something not
 * described, a raised exception for a bad name or an incomplete phone, and a broken invariant for
 * a null argument. Log text is checked where a result alone would not show the path taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base_teste/LogCapture.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/TQPhone.hpp"
#include "shaping/QLOSyncMapping.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace shaping;
using namespace base_teste;

namespace {

std::string text(const ZoObject* o) { return o ? o->description()->utf8() : "<none>"; }

// A null array and an empty one both give an empty vector. Tests that must tell them apart check
// the array itself.
std::vector<std::string> strings(const ZoArray* a) {
    std::vector<std::string> out;
    if (a)
        for (const auto& o : *a) out.push_back(text(o.get()));
    return out;
}

// The pairs hold bare pointers. Objects made by ZoStr in the call live until the end of the full
// expression, so the dictionary is built before they are released.
Ref<ZoDictionary> dict(std::initializer_list<std::pair<ZoObject*, ZoObject*>> pairs) {
    return ZoDictionary::dictionaryWithPairs(pairs);
}

// The array takes non-const objects while the schema constants are const, hence the cast. The
// items are added and not changed.
Ref<ZoArray> names(std::initializer_list<const ZoObject*> items) {
    auto a = ZoMutableArray::array();
    for (const auto* i : items) a->addObject(const_cast<ZoObject*>(i));
    return a;
}

// One row of a mapping table: originalValue is the value on the sync side, mappedValue the one the
// device uses.
Ref<ZoDictionary> mappingPair(const char* sync, const char* device) {
    return dict({{ZoStr("originalValue"), ZoStr(sync)}, {ZoStr("mappedValue"), ZoStr(device)}});
}

// A phone whose phone numbers' and events' status values have tables.
Ref<TQPhone> phoneWithFormatting() {
    // There is no row for "other" on purpose, so the tests can reach the path on which the default
    // itself has no device value.
    auto phoneTypes = ZoArray::arrayWithObjects({mappingPair("home", "HOME"), mappingPair("mobile", "CELL")});
    auto statuses = ZoArray::arrayWithObjects({mappingPair("tentative", "TENTATIVE")});
    // Sound entries stand next to ones that break at different depths: the phone number's Value
    // has no mappings, Location has mappings that are no list, and Url is no dictionary. Summary
    // borrows the status table because the framework has no default for it.
    auto formatting = dict({
        {HarloEntity_Contacts_PhoneNumber.get(),
         dict({{HarloAttribute_Contacts_PhoneNumber_Type.get(), dict({{ZoStr("mappings"), phoneTypes}})},
               {HarloAttribute_Contacts_PhoneNumber_Value.get(), dict({{ZoStr("maxLength"), ZoNumber::numberWithInt(20)}})}})},
        {HarloEntity_Calendars_Event.get(),
         dict({{HarloAttribute_Calendars_Event_Status.get(), dict({{ZoStr("mappings"), statuses}})},
               {HarloAttribute_Calendars_Event_Summary.get(), dict({{ZoStr("mappings"), statuses}})},
               {HarloAttribute_Calendars_Event_Location.get(), dict({{ZoStr("mappings"), ZoStr("not a list")}})},
               {HarloAttribute_Calendars_Event_Url.get(), ZoStr("not a dictionary")}})},
    });
    // No entities description is set on this phone. Tests that need one add it themselves, and
    // WithoutEntitiesDescription relies on its absence.
    auto description = dict({{ZoStr("Formatting"), formatting},
                             {ZoStr("SyncDataClasses"), dict({{ZoStr("Contacts"), ZoDictionary::dictionary()},
                                                              {ZoStr("Calendars"), ZoDictionary::dictionary()}})}});
    auto phone = TQPhone::initWithProperties(description);
    // Version 2 selects the Formatting section; a new phone has version 0, which selects
    // EntityFormatters, a section this description doesn't hold.
    phone->_setVersion(2);
    return phone;
}

TEST(HarloClientDefaults, FromTheFrameworkTable) {
    LogCapture log;
    auto allDay = defaultValueForAttribute(HarloAttribute_Calendars_Event_AllDay, HarloEntity_Calendars_Event);
    // Fatal if the default is missing or no number, since the next lines dereference the cast.
    ASSERT_TRUE(cast<ZoNumber>(allDay.get()));
    // The default must be a real boolean and not the integer 0, although the log writes it as 0.
    EXPECT_TRUE(cast<ZoNumber>(allDay.get())->isBoolean());
    EXPECT_FALSE(cast<ZoNumber>(allDay.get())->boolValue());
    EXPECT_TRUE(log.contains("got 0 for all day in "));

    // Defaults are found by attribute and entity together: all day has one for events but none for
    // tasks, so the same attribute gives null here and a message.
    EXPECT_FALSE(defaultValueForAttribute(HarloAttribute_Calendars_Event_AllDay, HarloEntity_Calendars_Task));
    EXPECT_TRUE(log.contains("hum, request on a property where we did not set the default values: all day "));
    EXPECT_EQ(text(defaultValueForAttribute(HarloAttribute_Contacts_Date_Type, HarloEntity_Contacts_Date)), "anniversary");

    // An empty name (a formatting description may hold one) is logged, not fatal.
    log.clear();
    // Returns null after logging the failed condition, so a caller can go on without a default.
    EXPECT_FALSE(defaultValueForAttribute(ZoStr(""), HarloEntity_Calendars_Event));
    EXPECT_TRUE(log.contains("condition \"attribute\" failed"));
    EXPECT_FALSE(defaultValueForAttribute(HarloAttribute_Calendars_Event_AllDay, nullptr));
    EXPECT_TRUE(log.contains("condition \"entityName\" failed"));
}

TEST(HarloClientDefaults, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    // Atomic because the threads count up at the same time. The comparison is made inside each
    // thread, but the expectation waits until they have been joined.
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // A thread counts when it sees the finished value. One that met a table still being
            // filled would get null or another text, and the total would fall short of 8.
            auto v = defaultValueForAttribute(HarloAttribute_Calendars_Task_Status, HarloEntity_Calendars_Task);
            if (v && text(v) == "none") ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
}

TEST(TQPhone, MapperForAttribute) {
    auto phone = phoneWithFormatting();
    LogCapture log;
    // Found by entity and then attribute in the Formatting section. Its rows work in both
    // directions: "mobile" goes out as "CELL" and "HOME" comes in as "home".
    auto types = phone->mapperForAttribute(HarloAttribute_Contacts_PhoneNumber_Type, HarloEntity_Contacts_PhoneNumber);
    ASSERT_TRUE(types);
    EXPECT_EQ(text(types->transportValueFromTLValue(ZoStr("mobile"))), "CELL");
    EXPECT_EQ(text(types->TLValueFomTransportValue(ZoStr("HOME"))), "home");
    // The default is the framework's: an unknown device type comes back as Other.
    EXPECT_EQ(text(types->TLValueFomTransportValue(ZoStr("PAGER"))), text(HarloEnumValue_Contacts_PhoneNumber_Type_Other));
    EXPECT_EQ(text(types->transportValueFromTLValue(nullptr)), "<none>");  // Other has no entry: logged, none

    auto status = phone->mapperForAttribute(HarloAttribute_Calendars_Event_Status, HarloEntity_Calendars_Event);
    ASSERT_TRUE(status);
    // The status table has a row for TENTATIVE alone, so "CONFIRMED" falls back to the framework's
    // default for the event status.
    EXPECT_EQ(text(status->TLValueFomTransportValue(ZoStr("CONFIRMED"))), "none");
    // An attribute without a framework default gives a table without one.
    auto summary = phone->mapperForAttribute(HarloAttribute_Calendars_Event_Summary, HarloEntity_Calendars_Event);
    // The cast reaches the concrete table, whose defaultValue tells a table without a default from
    // a missing table.
    ASSERT_TRUE(cast<QLOSyncMapping>(summary));
    EXPECT_FALSE(cast<QLOSyncMapping>(summary)->defaultValue());

    // Each row stops the search at another point: the entity, the attribute, the mappings entry,
    // or the type of what is found there. Every one must give null and no exception.
    struct Missing {
        const char* what;
        const ZoConstantString* attribute;
        const ZoConstantString* entity;
    } missing[] = {
        {"entity not formatted", &HarloAttribute_Contacts_EmailAddress_Type, &HarloEntity_Contacts_EmailAddress},
        {"attribute not formatted", &HarloAttribute_Calendars_Event_Priority, &HarloEntity_Calendars_Event},
        {"no mappings entry", &HarloAttribute_Contacts_PhoneNumber_Value, &HarloEntity_Contacts_PhoneNumber},
        {"mappings not a list", &HarloAttribute_Calendars_Event_Location, &HarloEntity_Calendars_Event},
        {"attribute entry not a dictionary", &HarloAttribute_Calendars_Event_Url, &HarloEntity_Calendars_Event},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.what);
        EXPECT_FALSE(phone->mapperForAttribute(m.attribute->get(), m.entity->get()));
    }
    // With no formatting section at all the answer is still null, and so it is for null names.
    auto bare = TQPhone::initWithProperties(ZoDictionary::dictionary());
    EXPECT_FALSE(bare->mapperForAttribute(HarloAttribute_Contacts_PhoneNumber_Type, HarloEntity_Contacts_PhoneNumber));
    EXPECT_FALSE(bare->mapperForAttribute(nullptr, nullptr));
}

TEST(TQPhone, FormattingSectionsByVersion) {
    auto v1 = dict({{ZoStr("a"), ZoStr("b")}});
    auto v2 = dict({{ZoStr("c"), ZoStr("d")}});
    auto phone = TQPhone::initWithProperties(dict({{ZoStr("EntityFormatters"), v1}, {ZoStr("Formatting"), v2}}));
    // Starts at -1 so that the 0 expected below must have been written by the call.
    ZoInteger version = -1;
    // Compares addresses, so the section is the very dictionary from the description. Both
    // sections are present, and the version decides which one is returned.
    EXPECT_EQ(phone->entityFormattingInfoWithVersion(&version), v1.get());
    EXPECT_EQ(version, 0);
    phone->_setVersion(2);
    EXPECT_EQ(phone->entityFormattingInfoWithVersion(&version), v2.get());
    EXPECT_EQ(version, 2);
    // The version output may be null. The count of 2 shows that the whole description is returned
    // and not one section.
    EXPECT_EQ(phone->phoneConduitDescriptionWithVersion(nullptr)->count(), 2u);
    // A null description is a broken invariant, not a raised ZoException. This guard must be in
    // scope so that it arrives as an exception the test can catch.
    InvariantsThrow invariants;
    EXPECT_THROW(TQPhone::initWithProperties(nullptr), BrokenInvariant);
}

TEST(TQPhone, DeviceDataClasses) {
    auto phone = phoneWithFormatting();
    // The names come in the order in which the description lists them.
    EXPECT_EQ(strings(phone->deviceDataClasses()), (std::vector<std::string>{"Contacts", "Calendars"}));
    // The info for Contacts is an empty dictionary. That counts as present, while a class missing
    // from the description raises.
    EXPECT_TRUE(phone->_infoForDeviceDataClass(ZoStr("Contacts")));
    EXPECT_THROW(phone->_infoForDeviceDataClass(ZoStr("Notes")), ZoRaised);
    // A description without a SyncDataClasses section raises rather than giving an empty list.
    EXPECT_THROW(TQPhone::initWithProperties(ZoDictionary::dictionary())->deviceDataClasses(), ZoRaised);
}

class PhoneEntities : public ::testing::Test {
protected:
    void SetUp() override {
        phone = phoneWithFormatting();
        // Six keys: three attributes, two relationships and one extension key the framework
        // doesn't know. The end date stands before the start date, so a result in the phone's
        // order would differ from one in the framework's order.
        auto eventKeys = names({HarloAttribute_Calendars_Event_EndDate.get(), HarloAttribute_Calendars_Event_StartDate.get(),
                                HarloRelationship_Calendars_Event_Recurrences.get(), ZoStr("com.ostrel.PhoneConduitExtension.uid").get(),
                                HarloRelationship_Calendars_Event_AudioAlarms.get(), HarloAttribute_Calendars_Event_Summary.get()});
        entities = ZoMutableDictionary::dictionary();
        entities->setObject(eventKeys, HarloEntity_Calendars_Event.get());
        // A malformed entry: the entity has a name in the description but its keys are no list.
        entities->setObject(ZoStr("not a list"), HarloEntity_Calendars_Task.get());
        phone->_setEntitiesDescription(entities);
    }
    Ref<TQPhone> phone;
    // Kept by the fixture so that a test can change the description and give it to the phone
    // again.
    Ref<ZoMutableDictionary> entities;
};

TEST_F(PhoneEntities, KeysAttributesAndRelations) {
    LogCapture log;
    // The raw list from the description, so the extension key is counted too.
    EXPECT_EQ(phone->allKeysForEntity(HarloEntity_Calendars_Event)->count(), 6u);
    EXPECT_FALSE(phone->allKeysForEntity(HarloEntity_Contacts_Contact));
    EXPECT_FALSE(phone->allKeysForEntity(HarloEntity_Calendars_Task));  // not a list
    // Names are taken from the description without a look at their values, so the task entity
    // counts although its entry is malformed.
    EXPECT_EQ(phone->supportedEntityNames()->count(), 2u);

    // Both sides must hold a name; the framework's order.
    EXPECT_EQ(strings(phone->allAttributesForEntity(HarloEntity_Calendars_Event)),
              (std::vector<std::string>{text(HarloAttribute_Calendars_Event_StartDate), text(HarloAttribute_Calendars_Event_EndDate),
                                        text(HarloAttribute_Calendars_Event_Summary)}));
    EXPECT_TRUE(log.contains("computed "));
    EXPECT_EQ(strings(phone->allRelationsForEntity(HarloEntity_Calendars_Event)),
              (std::vector<std::string>{text(HarloRelationship_Calendars_Event_Recurrences),
                                        text(HarloRelationship_Calendars_Event_AudioAlarms)}));
    // Known to the framework, unknown to the phone: empty, not none.
    auto contact = phone->allAttributesForEntity(HarloEntity_Contacts_Contact);
    // Fatal, because the next line dereferences the result; null here would also mean that the
    // entity was treated as unknown.
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->count(), 0u);
    EXPECT_EQ(phone->allRelationsForEntity(HarloEntity_Calendars_Task)->count(), 0u);

    // Computed once: a later change of the description does not show.
    entities->setObject(ZoArray::array(), HarloEntity_Calendars_Event.get());  // the phone holds a copy anyway
    // The changed description has to be set again, since the phone doesn't see changes made to the
    // caller's dictionary.
    phone->_setEntitiesDescription(entities);
    // The two look-ups now differ: the attributes were computed earlier and stay at 3, while
    // allKeysForEntity reads the new description and finds 0 keys. A description must therefore be
    // final before attributes or relations are first asked for.
    EXPECT_EQ(phone->allAttributesForEntity(HarloEntity_Calendars_Event)->count(), 3u);
    EXPECT_EQ(phone->allKeysForEntity(HarloEntity_Calendars_Event)->count(), 0u);
}

// An empty or null name and a well-formed name missing from the framework's schema raise the same
// exception type but with different reasons.
TEST_F(PhoneEntities, BadEntityNamesRaise) {
    struct Case {
        Ref<ZoString> name;
        const char* reason;
    } cases[] = {
        {ZoStr(""), "entity is not a correct entity name"},
        {nullptr, "entity is not a correct entity name"},
        {ZoStr("com.ostrel.calendars.Nothing"), "entity unknown to Tressel"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        // Both look-ups must check the name in the same way, so each name is tried with attributes
        // and with relations.
        for (bool relations : {false, true}) {
            SCOPED_TRACE(std::string(c.reason) + (relations ? " (relations)" : ""));
            try {
                relations ? phone->allRelationsForEntity(c.name) : phone->allAttributesForEntity(c.name);
                ADD_FAILURE() << "no exception";
            } catch (const ZoRaised& e) {
                EXPECT_TRUE(e.exception()->name()->isEqualToString(ZoInvalidArgumentException.get()));
                // The full reason is compared, as it is what tells a malformed name from an
                // unknown one.
                EXPECT_EQ(e.exception()->reason()->utf8(), c.reason);
            }
            EXPECT_TRUE(log.contains(c.reason));
        }
    }
}

// A phone made without its entities description (the host gave none) fails
// each entity look-up with an exception, never a trap.
TEST(TQPhone, WithoutEntitiesDescription) {
    auto phone = phoneWithFormatting();
    // The entity is known to the framework, so the exception comes from the missing description
    // and not from the name.
    EXPECT_THROW(phone->allKeysForEntity(HarloEntity_Calendars_Event), ZoRaised);
    EXPECT_THROW(phone->allAttributesForEntity(HarloEntity_Calendars_Event), ZoRaised);
    EXPECT_THROW(phone->supportedEntityNames(), ZoRaised);
    try {
        phone->entitiesDescription();
    } catch (const ZoRaised& e) {
        // An internal inconsistency and not an invalid argument: the phone is incomplete, and the
        // caller's entity name is not to blame.
        EXPECT_TRUE(e.exception()->name()->isEqualToString(ZoInternalInconsistencyException.get()));
        // Searches for a part of the reason, which may hold more text around it.
        EXPECT_NE(e.exception()->reason()->utf8().find("badly initialized"), std::string::npos);
    }
}

TEST(TQPhone, RelationshipTargets) {
    auto phone = phoneWithFormatting();
    struct Row {
        const ZoConstantString* source;
        const ZoConstantString* relationship;
        const char* target;
    } rows[] = {
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_Recurrences, HarloEntity_Calendars_Recurrence.utf8()},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_AudioAlarms, HarloEntity_Calendars_AudioAlarm.utf8()},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_DisplayAlarms, HarloEntity_Calendars_DisplayAlarm.utf8()},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_DetachedEvents, HarloEntity_Calendars_Event.utf8()},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_PhoneNumbers, HarloEntity_Contacts_PhoneNumber.utf8()},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_EmailAddresses, HarloEntity_Contacts_EmailAddress.utf8()},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_StreetAddresses, HarloEntity_Contacts_StreetAddress.utf8()},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_Dates, HarloEntity_Contacts_Date.utf8()},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_URLs, HarloEntity_Contacts_URL.utf8()},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_IMs, HarloEntity_Contacts_IM.utf8()},
        {&HarloEntity_Contacts_Contact, &HarloRelationship_Contacts_Contact_ParentGroups, "<none>"},
        {&HarloEntity_Calendars_Task, &HarloRelationship_Calendars_Task_Recurrences, "<none>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.relationship->utf8());
        EXPECT_EQ(text(phone->targetEntityForRelationKey(r.relationship->get(), r.source->get())), r.target);
    }
    // The source entity may be null when the relationship's name is enough to find the target.
    EXPECT_EQ(text(phone->targetEntityForRelationKey(HarloRelationship_Contacts_Contact_IMs, nullptr)),
              HarloEntity_Contacts_IM.utf8());
    EXPECT_FALSE(phone->targetEntityForRelationKey(nullptr, nullptr));
}

TEST(TQPhone, TimeZoneIsNeverNone) {
    const char* oldTz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv returned. Afterwards oldTz serves
    // only to tell whether the variable was set.
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "Asia/Tokyo", 1);
    // The system zone is remembered by ZoTimeZone, so a change of TZ has to be followed by a reset
    // before it can be seen.
    ZoTimeZone::resetSystemTimeZone();

    auto phone = phoneWithFormatting();
    LogCapture log;
    // No zone was set, so the phone takes the system's, logs that and keeps it.
    auto first = phone->timeZone();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name()->utf8(), "Asia/Tokyo");
    EXPECT_TRUE(log.contains("timezone not set"));
    // Kept: a later change of the computer's zone does not reach the phone.
    setenv("TZ", "Europe/Paris", 1);
    ZoTimeZone::resetSystemTimeZone();
    log.clear();
    // The same object comes back although the system zone is now Paris, and no message appears
    // because the phone no longer has to look for one.
    EXPECT_EQ(phone->timeZone().get(), first.get());
    EXPECT_FALSE(log.contains("timezone not set"));

    auto paris = ZoTimeZone::timeZoneWithName(std::string_view("Europe/Paris"));
    phone->setTimeZone(paris);
    EXPECT_TRUE(log.contains("setting time zone to "));
    log.clear();
    phone->setTimeZone(paris);  // the same zone: nothing
    // An empty log shows that setting the present zone again returns before the message about a
    // change.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(phone->timeZone().get(), paris.get());
    {
        // The inner block ends the guard's effect before the checks and the clean-up that follow.
        InvariantsThrow invariants;
        EXPECT_THROW(phone->setTimeZone(nullptr), BrokenInvariant);
    }
    // The refused null left the earlier zone in place.
    EXPECT_EQ(phone->timeZone().get(), paris.get());

    // An unset TZ and an empty one are different settings, so the variable is removed if it was
    // not there before. The reset after it makes later tests see the restored zone.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    ZoTimeZone::resetSystemTimeZone();
}

}  // namespace

namespace {

// The text formats reach the phone and its tables only through their own
// interfaces.
TEST(TQPhone, ServesTheTextFormats) {
    auto phone = phoneWithFormatting();
    // The entity look-ups below would raise without this description. It holds one attribute and
    // one relationship, so each list must come out with a single name.
    phone->_setEntitiesDescription(ZoDictionary::dictionaryWithObjectForKey(
        names({HarloAttribute_Contacts_PhoneNumber_Type.get(), HarloRelationship_Contacts_PhoneNumber_Contact.get()}),
        HarloEntity_Contacts_PhoneNumber));
    // The calls go through the interface the formats use, so this test stops compiling if one of
    // them is no longer reachable there.
    formats::FormatsPhone& seen = *phone;
    auto mapper = seen.mapperForAttribute(HarloAttribute_Contacts_PhoneNumber_Type, HarloEntity_Contacts_PhoneNumber);
    ASSERT_TRUE(mapper);
    EXPECT_EQ(text(mapper->transportValueFromTLValue(ZoStr("home"))), "HOME");
    // This look-up gives null for a value without a row and doesn't turn to the default.
    EXPECT_EQ(text(mapper->transportValueFromTLValue_IfExists(ZoStr("work"))), "<none>");
    EXPECT_EQ(text(mapper->TLValueFomTransportValue(ZoStr("CELL"))), "mobile");
    // One value for each row of the table, "HOME" and "CELL"; the default adds none.
    EXPECT_EQ(mapper->allTransportValues()->count(), 2u);
    EXPECT_EQ(strings(seen.allAttributesForEntity(HarloEntity_Contacts_PhoneNumber)),
              (std::vector<std::string>{text(HarloAttribute_Contacts_PhoneNumber_Type)}));
    EXPECT_EQ(strings(seen.allRelationsForEntity(HarloEntity_Contacts_PhoneNumber)),
              (std::vector<std::string>{text(HarloRelationship_Contacts_PhoneNumber_Contact)}));
    EXPECT_EQ(seen.allKeysForEntity(HarloEntity_Contacts_PhoneNumber)->count(), 2u);
    // No zone was set on this phone, yet the formats get one, taken from the system.
    EXPECT_TRUE(seen.timeZone());
}

}  // namespace
