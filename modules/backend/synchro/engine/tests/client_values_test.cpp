// What the conduit adds to the framework's client, over the stand-in's
// clients in a real truth file: the attribute defaults table, data classes
// enabled at once, typed values that keep their defaults and persist
// through a reloaded truth, and the device's time zone.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base_teste/LogCapture.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

// Checks the helper functions that read and write typed values, attribute defaults, time zones and
// enabled data classes on a framework client. The ClientDefaults tests need no client and look at
// the defaults table alone, first against a full list of rows and then from several threads. The
// ClientValues tests register a client in a truth of their own and follow what the helpers store
// there. Several steps depend on earlier ones, because reading a value with a default also stores
// that default.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kEvent = HarloEntity_Calendars_Event.utf8();
const std::string kTask = HarloEntity_Calendars_Task.utf8();

TEST(ClientDefaults, TheTableHoldsExactlyTheDefaultsOfTheSyncClientClass) {
    struct Row {
        const ZoConstantString* entity;
        const ZoConstantString* attribute;
        std::string value;  // description; booleans and numbers as their kind
        // Needed beside the value because the number 0 and the boolean NO both have the
        // description "0".
        const char* kind;
    };
    const Row rows[] = {
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Classification, "public", "text"},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Status, "none", "text"},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_Priority, "0", "int"},
        {&HarloEntity_Calendars_Task, &HarloAttribute_Calendars_Task_DueDateIsDateOnly, "0", "bool"},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Classification, "public", "text"},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Status, "none", "text"},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_Priority, "0", "int"},
        {&HarloEntity_Calendars_Event, &HarloAttribute_Calendars_Event_AllDay, "0", "bool"},
        {&HarloEntity_Contacts_IM, &HarloAttribute_Contacts_IM_Type, HarloEnumValue_Contacts_URL_IM_Type_Other.utf8(), "text"},
        {&HarloEntity_Contacts_IM, &HarloAttribute_Contacts_IM_Service, "", "text"},
        {&HarloEntity_Contacts_Date, &HarloAttribute_Contacts_Date_Type, "anniversary", "text"},
        {&HarloEntity_Contacts_RelatedName, &HarloAttribute_Contacts_RelatedName_Type,
         HarloEnumValue_Contacts_RelatedName_Type_Other.utf8(), "text"},
        {&HarloEntity_Contacts_URL, &HarloAttribute_Contacts_URL_Type, HarloEnumValue_Contacts_URL_Type_HomePage.utf8(), "text"},
        {&HarloEntity_Contacts_StreetAddress, &HarloAttribute_Contacts_StreetAddress_Type,
         HarloEnumValue_Contacts_StreetAddress_Type_Other.utf8(), "text"},
        {&HarloEntity_Contacts_EmailAddress, &HarloAttribute_Contacts_EmailAddress_Type,
         HarloEnumValue_Contacts_EmailAddress_Type_Other.utf8(), "text"},
        {&HarloEntity_Contacts_PhoneNumber, &HarloAttribute_Contacts_PhoneNumber_Type,
         HarloEnumValue_Contacts_PhoneNumber_Type_Other.utf8(), "text"},
    };
    size_t count = 0;
    auto table = defaultValuesTable();
    auto entities = table->allKeys();
    // Adds up the attributes of each entity. With the rows all different and each found in the
    // loop below, equal totals leave no room for a table entry without a row.
    for (const auto& e : *entities) count += cast<ZoDictionary>(table->objectForKey(e.get()))->count();
    EXPECT_EQ(count, std::size(rows));
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.entity->utf8()) + " " + r.attribute->utf8());
        Ref<ZoObject> v = defaultValueForAttribute(r.attribute->get(), r.entity->get());
        ASSERT_TRUE(v);
        EXPECT_EQ(text(v), r.value);
        // The casts serve as type tests: a text row must give a ZoString, the other kinds a
        // ZoNumber.
        auto* n = cast<ZoNumber>(v.get());
        const std::string kind = r.kind;
        if (kind == "text") {
            EXPECT_TRUE(cast<ZoString>(v.get()));
        } else {
            ASSERT_TRUE(n);
            // Tells an integer 0 such as Priority from a boolean NO such as AllDay.
            EXPECT_EQ(n->isBoolean(), kind == "bool");
        }
    }
    // Opened after the loop, so the message looked for belongs to the request below and not to one
    // of the rows.
    base_teste::LogCapture log;
    // AllDay has a default on events but not on tasks, so the pair of attribute and entity
    // decides: the answer is null and a line in the log.
    EXPECT_EQ(defaultValueForAttribute(HarloAttribute_Calendars_Event_AllDay, HarloEntity_Calendars_Task), nullptr);
    EXPECT_TRUE(log.contains("hum, request on a property where we did not set the default values"));
}

TEST(ClientDefaults, ThreadsAskingAtOnceGetTheSameTable) {
    std::vector<std::thread> threads;
    // Atomic because the eight workers add to it at once. They just count matches; the check waits
    // until every thread has been joined.
    std::atomic<int> seen{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (text(defaultValueForAttribute(HarloAttribute_Contacts_Date_Type, HarloEntity_Contacts_Date)) ==
                "anniversary")
                ++seen;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.load(), 8);
}

class ClientValues : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so values stored by one test do not reach the next
    // through this member.
    TruthRoot root;
};

TEST_F(ClientValues, TypedValuesKeepTheirDefaultsAndOutliveTheTruthsProcessState) {
    auto client = registerClient("client.values", {{kContact, {}}, {kPhone, {}}});
    ASSERT_TRUE(client);
    {
        base_teste::LogCapture log;
        // The first read finds nothing, logs that and stores the default NO.
        EXPECT_FALSE(boolForKey(client, QLOCleanForNextSyncKey, false));
        EXPECT_TRUE(log.contains("no value for key: CleanForNextSync, default is NO"));
        log.clear();
        // Asking again with the opposite default tells the two cases apart: a true here would mean
        // that NO had been returned but not stored.
        EXPECT_FALSE(boolForKey(client, QLOCleanForNextSyncKey, true));  // the stored NO
        EXPECT_FALSE(log.contains("no value for key"));
    }
    // Stores 2 as a side effect; after the reopening the same key is read with the default 0 and
    // must still give 2.
    EXPECT_EQ(intForKey(client, ZoStr("com.ostrel.sollan.PCVersion"), 2), 2);
    setInt(client, 7, ZoStr("count"));
    setBool(client, true, QLOCleanForNextSyncKey);
    EXPECT_EQ(text(valueForKey(client, ZoStr("name"), ZoStr("first"))), "first");
    // The first default given wins, so "second" is ignored.
    EXPECT_EQ(text(valueForKey(client, ZoStr("name"), ZoStr("second"))), "first");
    setCurrentTimeZoneName(client, ZoStr("America/Recife"));

    // The truth closed and opened again, as another process would see it.
    HarloManager::sharedManager()->closeTruth();
    // Looked up by identifier and not registered anew, so what it holds can only come from the
    // saved truth.
    auto again = HarloManager::sharedManager()->clientWithIdentifier(ZoStr("client.values"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(boolForKey(again, QLOCleanForNextSyncKey, false));
    // Reads the raw object, because boolForKey() would not show whether the value came back as a
    // boolean or as a plain number.
    auto* stored = cast<ZoNumber>(again->objectForKey(QLOCleanForNextSyncKey.get()).get());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isBoolean());
    EXPECT_EQ(intForKey(again, ZoStr("count"), 0), 7);
    EXPECT_EQ(intForKey(again, ZoStr("com.ostrel.sollan.PCVersion"), 0), 2);
    // A null default will do here, since the stored "first" is found before a default is needed.
    EXPECT_EQ(text(valueForKey(again, ZoStr("name"), nullptr)), "first");
    EXPECT_EQ(text(currentTimeZone(again)->name()), "America/Recife");
    EXPECT_EQ(text(currentTimeZoneName(again)), "America/Recife");
}

TEST_F(ClientValues, TheDevicesTimeZone) {
    // The default zone is process-wide, so it is cleared before the client is made; the
    // expectations below all compare with the system's zone.
    ZoTimeZone::setDefaultTimeZone(nullptr);
    auto client = registerClient("client.zone", {{kEvent, {}}});
    ASSERT_TRUE(client);
    auto system = ZoTimeZone::systemTimeZone();
    EXPECT_EQ(text(currentTimeZone(client)->name()), text(system->name()));
    // Asking for the zone object stores nothing, whereas asking for the name below does. This
    // check has to stand between the two calls.
    EXPECT_EQ(client->objectForKey(QLOCurrentTimeZoneKey.get()), nullptr);
    EXPECT_EQ(text(currentTimeZoneName(client)), text(system->name()));
    EXPECT_EQ(text(client->objectForKey(QLOCurrentTimeZoneKey.get())), text(system->name()));
    // A name no longer known to the system: logged, the system's zone serves.
    base_teste::LogCapture log;
    // An unknown name can be set without complaint; it comes to light when the zone is read, which
    // logs it and falls back.
    setCurrentTimeZoneName(client, ZoStr("Mars/Olympus_Mons"));
    EXPECT_EQ(text(currentTimeZone(client)->name()), text(system->name()));
    EXPECT_TRUE(log.contains("unknown time zone Mars/Olympus_Mons"));
}

TEST_F(ClientValues, DataClassesEnabledAtOnce) {
    auto client = registerClient("client.classes", {{kContact, {}}, {kPhone, {}}, {kEvent, {}}});
    ASSERT_TRUE(client);
    // Starts with everything off, so that the names found enabled later are due to the calls
    // below.
    client->setEnabled(false, client->supportedEntityNames());
    EXPECT_FALSE(isEnabledForDataClass(client, HarloDataClass_Contacts));

    setEnabled(client, true, HarloDataClass_Contacts);
    std::vector<std::string> enabled = strings(client->enabledEntityNames());
    // Compared as sets, because the order of the names is not part of the rule. The event entity
    // stays off, as it belongs to another data class.
    EXPECT_EQ(std::set<std::string>(enabled.begin(), enabled.end()), (std::set<std::string>{kContact, kPhone}));
    EXPECT_TRUE(isEnabledForDataClass(client, HarloDataClass_Contacts));
    EXPECT_FALSE(isEnabledForDataClass(client, HarloDataClass_Calendars));

    // One of several entities enabled is enough.
    client->setEnabled(false, names({kPhone}));
    EXPECT_TRUE(isEnabledForDataClass(client, HarloDataClass_Contacts));
    setEnabled(client, true, HarloDataClass_Calendars);
    EXPECT_TRUE(isEnabledForDataClass(client, HarloDataClass_Calendars));
    // A data class the client supports nothing of enables nothing.
    base_teste::LogCapture log;
    setEnabled(client, true, HarloDataClass_Bookmarks);
    EXPECT_FALSE(isEnabledForDataClass(client, HarloDataClass_Bookmarks));
    EXPECT_TRUE(log.contains("setEnable:YES forClass:"));
    enabled = strings(client->enabledEntityNames());
    // The phone number entity is still off from above: enabling other data classes does not bring
    // it back.
    EXPECT_EQ(std::set<std::string>(enabled.begin(), enabled.end()), (std::set<std::string>{kContact, kEvent}));
}

}  // namespace
