// The clients model over the framework stand-in's registered clients.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "session_support.hpp"
#include "syncui/ClientsModel.hpp"
#include "tressel/HarloFaults.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;
using namespace syncui;
using syncui::testing::FrameworkLog;

namespace {

// The entities fall into data classes as the first case shows: contact and phone number count as
// Contacts, event and calendar as Calendars, bookmark as Bookmarks.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kEvent = HarloEntity_Calendars_Event.utf8();
const std::string kCalendar = HarloEntity_Calendars_Calendar.utf8();
const std::string kBookmark = HarloEntity_Bookmarks_Bookmark.utf8();

// Returns sorted names, so the expectations hold whatever order the model lists its data classes
// in. The string lists in the CanSync case cannot convert to this parameter and pick another
// overload.
std::vector<std::string> names(const ZoArray* dataClasses) {
    std::vector<std::string> out;
    // A null array gives an empty vector, the same as an empty array, so a test that must tell the
    // two apart has to check the pointer itself.
    if (dataClasses)
        for (const auto& d : *dataClasses) out.push_back(cast<DataClassObject>(d.get())->name()->utf8());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Contacts belongs to A and B, Calendars to A and C, Bookmarks to B alone. With the flag off the
// used list therefore has two names, and with it on three.
TEST(ClientsModel, ADataClassOfOneClientIsShownOnlyWithSingletons) {
    TruthRoot root;
    registerClient("com.ostrel.sync.A", {{kContact, {}}, {kPhone, {}}, {kEvent, {}}, {kCalendar, {}}}, "A");
    registerClient("com.example.B", {{kContact, {}}, {kPhone, {}}, {kBookmark, {}}}, "B");
    registerClient("com.example.C", {{kEvent, {}}, {kCalendar, {}}}, "C");
    // The capture has to start before the model is touched: the line about Bookmarks comes once
    // per process, so one written before the capture could not be seen again.
    FrameworkLog log;
    // Made once per process: an earlier case's model reloads this case's clients.
    ClientsModel* model = ClientsModel::sharedInstance();
    model->reloadClientsFromServer();
    ASSERT_EQ(model->clients()->count(), 3u);
    EXPECT_EQ(names(model->usedDataClasses()),
              (std::vector<std::string>{HarloDataClass_Calendars.utf8(), HarloDataClass_Contacts.utf8()}));
    EXPECT_EQ(names(model->usedDataClassesForDisplay()), names(model->usedDataClasses()));
    // The message ends with the display name of the single client, here B.
    auto ignored = log.containing("Ignoring dataclass com.ostrel.Bookmarks, as it has fewer than 2 clients B");
    ASSERT_EQ(ignored.size(), 1u) << "one list of the two reports it, once";
    EXPECT_EQ(ignored[0].category, "TLUID");
    EXPECT_EQ(ignored[0].level, 3);
    model->reloadClientsFromServer();
    // The count covers everything since the capture began, so 1 means the second reload added
    // nothing.
    EXPECT_EQ(log.count("Ignoring dataclass com.ostrel.Bookmarks"), 1u) << "logged once per process";

    // The associations, in client order.
    auto contacts = model->clientsWithDataClass(HarloDataClass_Contacts);
    ASSERT_TRUE(contacts);
    ASSERT_EQ(contacts->count(), 2u);
    EXPECT_TRUE(cast<ClientObject>((*contacts)[0])->clientIdentifier()->isEqualToString("com.ostrel.sync.A"));
    // Bookmarks still answers with its one client although the used list leaves it out. The null
    // answer is for a data class that no registered client has.
    EXPECT_TRUE(model->clientsWithDataClass(HarloDataClass_Bookmarks));
    EXPECT_FALSE(model->clientsWithDataClass(HarloDataClass_MailAccounts));
    auto contactsObject = DataClassObject::dataClassWithName(HarloDataClass_Contacts);
    // A registers two Contacts entities, contact and phone number, yet is listed once.
    EXPECT_TRUE(contactsObject->clientsString()->isEqualToString("A, B"));
    EXPECT_TRUE(contactsObject->displayName()->isEqualToString("Contacts"));
    auto* a = cast<ClientObject>((*contacts)[0]);
    // The order of a client's data classes is left open, so both joined forms are accepted.
    std::string joined = a->dataClassesString()->utf8();
    EXPECT_TRUE(joined == "Contacts, Calendars" || joined == "Calendars, Contacts") << joined;

    // Observers of the used list are told when the flag reloads the model.
    struct Watcher : ZoObject {
        int told = 0;
        void observeValueForKeyPath(const ZoString*, ZoObject*, ZoDictionary*, void*) override { ++told; }
    };
    auto watcher = make<Watcher>();
    // The shared model outlives this case, so the registration has to be undone at the end, or it
    // would stay on the model during later cases.
    model->addObserver(watcher, ZoStr("usedDataClasses"));
    model->setShowSingletonClients(true);
    // Read straight after the setter, so the notification has to arrive before the setter returns,
    // and one change of the flag must give exactly one.
    EXPECT_EQ(watcher->told, 1);
    EXPECT_EQ(names(model->usedDataClasses()),
              (std::vector<std::string>{HarloDataClass_Bookmarks.utf8(), HarloDataClass_Calendars.utf8(),
                                        HarloDataClass_Contacts.utf8()}));
    // No value for the flag is false.
    model->setValueForKey(nullptr, "showSingletonClients");
    EXPECT_FALSE(model->showSingletonClients());
    // Back from three names to two. Later cases rely on this reset too, since they get the same
    // model with whatever flag it was left with.
    EXPECT_EQ(names(model->usedDataClasses()).size(), 2u);
    model->removeObserver(watcher, ZoStr("usedDataClasses"));
}

// An identifier without a registration still gives a usable object, marked as unregistered and
// with an empty data class list, not a null one.
TEST(ClientsModel, AnUnknownIdentifierIsThisComputer) {
    TruthRoot root;
    registerClient("com.example.known", {{kContact, {}}}, "Known");
    auto unknown = ClientObject::clientWithIdentifier(ZoStr("com.example.gone"));
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->clientWasUnregistered());
    EXPECT_TRUE(unknown->displayName()->isEqualToString("This Computer"));
    EXPECT_EQ(unknown->dataClasses()->count(), 0u);
    auto known = ClientObject::clientWithIdentifier(ZoStr("com.example.known"));
    EXPECT_FALSE(known->clientWasUnregistered());
    EXPECT_TRUE(known->displayName()->isEqualToString("Known"));
    FrameworkLog log;
    // The two null inputs fail differently: a null client gives a null result and a log line,
    // while a null identifier raises.
    EXPECT_FALSE(ClientObject::initWithHarloClient(nullptr));
    EXPECT_EQ(log.count("Cannot initialize ClientObject with nil HarloClient!"), 1u);
    EXPECT_THROW(ClientObject::clientWithIdentifier(nullptr), ZoRaised);
}

TEST(ClientsModel, AnEntityWithoutADataClassIsReportedOnce) {
    TruthRoot root;
    registerClient("com.example.one", {{kContact, {}}}, "One");
    registerClient("com.example.two", {{kContact, {}}}, "Two");
    // Made once per process, here or by an earlier case: the reload below
    // is the one that meets the faults.
    ClientsModel* model = ClientsModel::sharedInstance();
    // The schema cannot be asked about the contact entity for both clients.
    auto raise = ZoDictionary::dictionaryWithPairs(
        {{ZoStr("operation"), ZoStr("dataClassNameForEntityName:")}, {ZoStr("action"), ZoStr("raise")}});
    // The entry is listed twice, one failure for each of the two clients.
    HarloFaultPlan::addEntries(ZoArray::arrayWithObjects({raise, raise}));
    FrameworkLog log;
    model->reloadClientsFromServer();
    // Cleared directly after the reload, so that no leftover entry can fail a lookup in a later
    // case.
    HarloFaultPlan::clear();
    // Both clients fail on the same entity, but the line is expected once.
    EXPECT_EQ(log.count("ClientObject reloadDataClasses -- failed to find dataclass for entityName: " + kContact), 1u);
    // The failure costs the clients their data class, not their place in the list. Without it,
    // Contacts would have two clients and be used.
    EXPECT_EQ(model->clients()->count(), 2u);
    EXPECT_EQ(model->usedDataClasses()->count(), 0u);
}

struct CanSyncCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    std::vector<std::vector<std::string>> enabled;  // per client
    bool expected;
};

class CanSync : public ::testing::TestWithParam<CanSyncCase> {};

TEST_P(CanSync, NeedsTwoClientsSharingAnEnabledEntity) {
    TruthRoot root;
    const auto& c = GetParam();
    int i = 0;
    for (const auto& entities : c.enabled) {
        auto client = registerClient("com.example.c" + std::to_string(i++),
                                     {{kContact, {}}, {kEvent, {}}, {kBookmark, {}}});
        // Everything is switched off first, so the outcome depends on the case's list and not on
        // the state a new client starts in.
        client->setEnabled(false, names({kContact, kEvent, kBookmark}));
        client->setEnabled(true, names(entities));
    }
    EXPECT_EQ(canSync(HarloManager::sharedManager()), c.expected);
}

// In LastTwoShare the first client has contact and the other two have event, so the answer is true
// although nothing matches the first client. In Shared the common entity is bookmark, second in
// one list and first in the other.
INSTANTIATE_TEST_SUITE_P(Cases, CanSync,
                         ::testing::Values(CanSyncCase{"NoClient", {}, false},
                                           CanSyncCase{"OneClient", {{kContact}}, false},
                                           CanSyncCase{"Disjoint", {{kContact}, {kEvent}}, false},
                                           CanSyncCase{"Shared", {{kContact, kBookmark}, {kBookmark}}, true},
                                           CanSyncCase{"LastTwoShare", {{kContact}, {kEvent}, {kEvent}}, true},
                                           CanSyncCase{"NothingEnabled", {{}, {}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second identifier also begins with "com.ostrel", but an "x" follows where the maker's has a
// dot, so comparing those letters alone would wrongly accept it.
TEST(ClientsModel, MakersClients) {
    TruthRoot root;
    auto ours = registerClient("com.ostrel.sync.X", {{kContact, {}}});
    auto theirs = registerClient("com.ostrelx.sync", {{kContact, {}}});
    EXPECT_TRUE(isOstrelClient(ours));
    EXPECT_FALSE(isOstrelClient(theirs));
    EXPECT_FALSE(isOstrelClient(nullptr));
}
