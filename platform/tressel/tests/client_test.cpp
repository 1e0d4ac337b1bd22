// Registered clients: descriptions, enabled entities, values written at
// once, and the filters kept archived.

#include <gtest/gtest.h>

#include "comando_host.hpp"
#include "session_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;

namespace {

// Holds records of some entities back; archived by its criteria.
class NameFilter : public HarloFiltering {
    ZO_DECLARE_CLASS(NameFilter)
public:
    NameFilter() = default;
    Ref<ZoString> refused;
    Ref<ZoArray> supportedEntityNames() const override {
        return ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get());
    }
    // Refuses a record just when its first name equals the refused one. A record without a name
    // passes, and so does everything while no refused name is set.
    bool shouldApplyRecord(ZoDictionary* record, ZoString*) override {
        auto* name = cast<ZoString>(record->objectForKey("first name"));
        return !name || !refused || !name->isEqualToString(refused);
    }
    // The refused name is the filter's whole state; the key must match the one used in decoding.
    void encodeWithCoder(ZoCoder* c) const override { c->encodeObject(refused, "refused"); }
    Ref<ZoObject> initWithCoder(ZoCoder* c) override {
        refused = cast<ZoString>(c->decodeObjectForKey("refused"));
        return self();
    }
    // Compares by the refused name, not by identity, so that a filter decoded from its archive can
    // equal the one that was stored.
    bool isEqual(const ZoObject* other) const override {
        auto* f = cast<NameFilter>(const_cast<ZoObject*>(other));
        return f && text(f->refused) == text(refused);
    }
};
// Defines the class object that the registration below hands over during static initialisation,
// before the tests run.
ZO_DEFINE_CLASS(NameFilter, HarloFiltering)
// Its archives decode in this process's filter lists.
[[maybe_unused]] const bool kNameFilterRegistered = (HarloFiltering::registerFilterClasses({NameFilter::staticClass()}), true);

TEST(HarloClient, RegistrationReadsItsDescription) {
    // Declared before the client, so it is destroyed after it.
    TruthRoot root;
    auto* manager = HarloManager::sharedManager();
    // Covers three cases in one description: an entity with a chosen property, one with an empty
    // property list, and one the schema does not have.
    auto client = registerClient("com.example.one",
                                 {{HarloEntity_Contacts_Contact.utf8(), {"first name"}},
                                  {HarloEntity_Contacts_Group.utf8(), {}},
                                  {"com.example.NoSuchEntity", {"x"}}},
                                 "One");
    ASSERT_TRUE(client);
    EXPECT_EQ(text(client->displayName()), "One");
    EXPECT_EQ(text(client->supportedEntityNames()),
              std::string(HarloEntity_Contacts_Contact.utf8()) + "," + HarloEntity_Contacts_Group.utf8())
        << "entities the schema does not know are left out";
    EXPECT_EQ(text(client->propertiesForEntityName(HarloEntity_Contacts_Contact.get())), "first name");
    EXPECT_EQ(text(client->propertiesForEntityName(HarloEntity_Contacts_Group.get())),
              "name,com.ostrel.PhoneConduitExtension.uid,members")
        << "an empty list holds every property";
    EXPECT_EQ(text(client->enabledEntityNames()), text(client->supportedEntityNames()));
    client->setEnabled(false, names({&HarloEntity_Contacts_Group}));
    // Event was not in the description, so enabling it must change nothing. With Group disabled
    // just before, Contact alone remains.
    client->setEnabled(true, names({&HarloEntity_Calendars_Event}));
    EXPECT_EQ(text(client->enabledEntityNames()), HarloEntity_Contacts_Contact.utf8()) << "only supported ones";
    client->setDisplayName(ZoStr("Um"));

    // Seen by a new look-up (and by any other process).
    auto again = manager->clientWithIdentifier(ZoStr("com.example.one"));
    ASSERT_TRUE(again);
    EXPECT_EQ(text(again->displayName()), "Um");
    // The two objects come from separate look-ups, yet must count as the same client, and the new
    // name set through the first must be visible through the second.
    EXPECT_TRUE(again->isEqual(client));
    EXPECT_FALSE(manager->clientWithIdentifier(ZoStr("com.example.two")));
    EXPECT_EQ(manager->allClients()->count(), 1u);

    // A description that does not read gives no client.
    teste::escreverArquivo(root.path() / "bad.plist", "not a property list");
    EXPECT_FALSE(manager->registerClientWithIdentifier(ZoStr("bad"), ZoStr((root.path() / "bad.plist").string())));

    // Unregisters through the second object on purpose: the first must notice as well, and the
    // write at the end of the test must raise instead of storing a value for a client that is
    // gone.
    manager->unregisterClient(again);
    EXPECT_FALSE(manager->clientWithIdentifier(ZoStr("com.example.one")));
    EXPECT_THROW(client->setObject(ZoStr("x"), ZoStr("k")), ZoRaised);
}

// Checks storage from outside the framework: a separate Python process opens the database while
// the client is still alive, so a value held only in memory would not be found.
TEST(HarloClient, ValuesAreWrittenAtOnce) {
    TruthRoot root;
    auto client = registerClient("com.example.one", {{HarloEntity_Contacts_Contact.utf8(), {}}});
    client->setObject(ZoNumber::yes(), ZoStr("CleanForNextSync"));
    auto anchors = ZoMutableDictionary::dictionary();
    anchors->setObject(ZoStr("a1"), ZoStr("com.ostrel.Contacts"));
    client->setObject(anchors, ZoStr("PellinSyncClientDeviceAnchorKey"));
    // Read straight from the file by Python.
    std::string out = teste::rodarPython(
        "import sqlite3,plistlib,sys\nc=sqlite3.connect(sys.stdin.read().strip())\n"
        "for k,v in c.execute('SELECT key, value FROM client_values ORDER BY key'):\n"
        "    print(k, plistlib.loads(v))\n",
        teste::caminhoNoHost(root.file()));
    // The query sorts by key, which puts CleanForNextSync before PellinSyncClientDeviceAnchorKey
    // whatever the order of writing. The values print as a Python bool and dict, showing that each
    // is stored as a property list with its type kept.
    EXPECT_EQ(out, "CleanForNextSync True\nPellinSyncClientDeviceAnchorKey {'com.ostrel.Contacts': 'a1'}\n");
    // Setting null removes the value; the checks that follow make sure the other key is left
    // alone.
    client->setObject(nullptr, ZoStr("CleanForNextSync"));
    EXPECT_FALSE(client->objectForKey(ZoStr("CleanForNextSync")));
    EXPECT_EQ(text(cast<ZoDictionary>(client->objectForKey(ZoStr("PellinSyncClientDeviceAnchorKey")))
                       ->objectForKey("com.ostrel.Contacts")),
              "a1");
    // The filter can be archived but is not a property list type, so as a plain value it must be
    // refused.
    EXPECT_THROW(client->setObject(make<NameFilter>(), ZoStr("k")), ZoRaised) << "no property list";
}

TEST(HarloClient, FiltersAreKeptArchived) {
    TruthRoot root;
    auto client = registerClient("com.example.one", {{HarloEntity_Contacts_Contact.utf8(), {}}});
    // A client that never had filters answers null, not an empty array, and the last check expects
    // the same after clearing.
    EXPECT_FALSE(client->filters());
    auto f = make<NameFilter>();
    f->refused = ZoStr("Rui");
    client->setFilters(ZoArray::arrayWithObject(f));
    auto back = client->filters();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->count(), 1u);
    EXPECT_TRUE(back->objectAtIndex(0)->isEqual(f));
    // Equal but not the same object: together with the check above, this shows that the filter
    // went through encoding and decoding and kept its refused name.
    EXPECT_NE(back->objectAtIndex(0), f.get()) << "decoded from the archive";
    // A list with an element that is not a filter must raise.
    EXPECT_THROW(client->setFilters(ZoArray::arrayWithObject(ZoStr("no filter"))), ZoRaised);
    client->setFilters(nullptr);
    EXPECT_FALSE(client->filters());
}

}  // namespace
