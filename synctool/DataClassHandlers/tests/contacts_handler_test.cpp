// The contacts handler: versions, its conversions both ways, the picture
// budget, the group filter, and the new-record group through a real session.
#include <gtest/gtest.h>

#include "session_support.hpp"
#include "synctool/ContactsDataClassHandler.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoURL.hpp"

using namespace synctool;
using zo::cast;
using zo::ZoData;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoStr;
using zo::ZoURL;
namespace t = tressel;

namespace {

// The client may be left out: the tests that convert or filter single records need none, while the
// session tests pass the device client, on which the new-record group name and the kept contact
// list are stored.
Ref<ContactsDataClassHandler> handler(t::HarloClient* client = nullptr) {
    auto h = zo::make<ContactsDataClassHandler>();
    h->initWithDataClassName(t::HarloDataClass_Contacts, client);
    return h;
}

// The values are raw pointers, so a temporary such as ZoStr("Work") lives just to the end of the
// full expression that calls this. Build the list inside the call and don't keep it in a variable.
Ref<ZoMutableDictionary> rec(const zo::ZoConstantString& entity,
                             std::initializer_list<std::pair<const char*, ZoObject*>> values = {}) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), t::HarloRecordEntityNameKey.get());
    // A null value leaves its key absent instead of storing something under it.
    for (auto& [k, v] : values)
        if (v) r->setObject(v, ZoStr(k));
    return r;
}

Ref<ZoArray> ids(std::initializer_list<const char*> list) {
    auto a = ZoMutableArray::array();
    for (auto* s : list) a->addObject(ZoStr(s));
    return a;
}

Ref<ZoData> bytes(size_t n) { return zo::ZoMutableData::dataWithLength(n); }

std::string show(const ZoObject* o) {
    if (!o) return "<none>";
    // The "URL " prefix tells a real URL object from a string with the same characters. The tests
    // of both directions rely on it: towards the framework the prefix must be there, towards the
    // device it must not.
    if (auto* u = cast<ZoURL>(const_cast<ZoObject*>(o))) return "URL " + u->absoluteString()->utf8();
    if (auto* a = cast<ZoArray>(const_cast<ZoObject*>(o))) {
        std::string out;
        for (zo::ZoUInteger i = 0; i < a->count(); ++i) out += (i ? "," : "") + show(a->objectAtIndex(i));
        return out;
    }
    return o->description()->utf8();
}

// Keys the records by identifier, which is how the handler can find the owner of a phone number or
// the name of a group that the record at hand doesn't carry.
Ref<t::HarloRecordSnapshot> snapshotOf(std::initializer_list<std::pair<const char*, Ref<ZoMutableDictionary>>> records) {
    auto all = ZoMutableDictionary::dictionary();
    for (auto& [id, r] : records) all->setObject(r, ZoStr(id));
    auto s = t::HarloRecordSnapshot::snapshotWithRecords(all);
    return s;
}

}  // namespace

// Version 103 is refused and leaves batching on, 104 is the one accepted version here that turns
// it off, and 105 to 107 keep it on.
TEST(ContactsHandler, VersionsAndEntities) {
    struct Row {
        int version;
        bool syncs, batching;
    } rows[] = {{103, false, true}, {104, true, false}, {105, true, true}, {106, true, true}, {107, true, true}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.version);
        // A new handler for each row, because asking about a version also settles batching; a
        // shared one would carry the answer for 104 into the next row.
        auto h = handler();
        EXPECT_EQ(h->canSyncWithVersion(ZoNumber::numberWithInt(r.version)), r.syncs);
        EXPECT_EQ(h->batching(), r.batching);
    }
    auto h = handler();
    // A handler that hasn't been asked about any version reports 106, although 107 is accepted
    // too.
    EXPECT_EQ(h->getVersion()->intValue(), 106);
    EXPECT_FALSE(h->refreshIfSlowSync());
    EXPECT_EQ(h->entityNamesToSync()->count(), 9u);
    EXPECT_EQ(h->entityNamesOfRecordsToMutate()->count(), 9u);
    // Eight steps for nine entities: the first step is itself a list of two names, contacts
    // together with groups, so show() joins them with a comma.
    auto pull = h->entityNamesInOrderToPull();
    ASSERT_EQ(pull->count(), 8u);
    EXPECT_EQ(show(pull->objectAtIndex(0)), "com.ostrel.contacts.Contact,com.ostrel.contacts.Group");
    EXPECT_FALSE(h->entityNamesToSync()->containsObject(t::HarloEntity_Contacts_CustomField.get()));
}

TEST(ContactsHandler, DeviceRecordsToTheFramework) {
    struct Row {
        const char* what;
        Ref<ZoMutableDictionary> record;
        const char* key;       // the value looked at in the answer
        const char* expected;  // its text, or "<dropped>"
        const char* service;   // the IM service afterwards (nullptr: not checked)
    } rows[] = {
        {"plain URL", rec(t::HarloEntity_Contacts_URL, {{"value", ZoStr("http://example.com/")}}), "value",
         "URL http://example.com/", nullptr},
        {"non-ASCII host, blanks", rec(t::HarloEntity_Contacts_URL, {{"value", ZoStr(" http://bücher.example/ ")}}),
         "value", "URL http://xn--bcher-kva.example/", nullptr},
        {"needs escaping", rec(t::HarloEntity_Contacts_URL, {{"value", ZoStr("http://x.example/<a>")}}), "value",
         "URL http://x.example/%3Ca%3E", nullptr},
        {"unreadable", rec(t::HarloEntity_Contacts_URL, {{"value", ZoStr("http://x.example/a#b#c")}}), "value",
         "<dropped>", nullptr},
        {"value no text", rec(t::HarloEntity_Contacts_URL, {{"value", ZoNumber::numberWithInt(4)}}), "value", "<none>",
         nullptr},
        {"no value", rec(t::HarloEntity_Contacts_URL, {{"type", ZoStr("home page")}}), "type", "home page", nullptr},
        {"skype", rec(t::HarloEntity_Contacts_IM, {{"service", ZoStr("skype")}, {"value", ZoStr("ana")}}),
         "extended service type", "skype", "icq"},
        {"qq", rec(t::HarloEntity_Contacts_IM, {{"service", ZoStr("qq")}}), "extended service type", "qq", "icq"},
        {"aim", rec(t::HarloEntity_Contacts_IM, {{"service", ZoStr("aim")}}), "extended service type", "<none>",
         "aim"},
        {"group", rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Work")}}), "name", "Work", nullptr},
        {"contact", rec(t::HarloEntity_Contacts_Contact, {{"first name", ZoStr("Ana")}}), "first name", "Ana", nullptr},
    };
    auto h = handler();
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto out = h->mutateRecordFromTargetForTressel(r.record, ZoStr("d1"));
        // Compared as std::string, since == on two const char pointers would compare addresses and
        // not text.
        if (std::string(r.expected) == "<dropped>") {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(show(out->objectForKey(r.key)), r.expected);
        // Looked at for the IM rows, where one device field is split over two framework fields and
        // both halves must be right.
        if (r.service) {
            EXPECT_EQ(show(out->objectForKey("service")), r.service);
        }
    }
}

// The reverse direction: URL objects become plain text again, and an "icq" service with an
// extended type folds back into that one name, so "icq" plus "skype" is sent as "skype". An "icq"
// without an extended type stays "icq".
TEST(ContactsHandler, FrameworkRecordsToTheDevice) {
    auto h = handler();
    // The snapshot knows p9 with its owner c1. The row for p9 passes a phone number without an
    // owner and must get c1 back from here; p8 isn't in the snapshot, so its record has no owner
    // anywhere and is refused.
    h->setSnapshot(snapshotOf({{"p9", [] {
                                    auto r = rec(t::HarloEntity_Contacts_PhoneNumber);
                                    r->setObject(ids({"c1"}), "contact");
                                    return r;
                                }()}}));
    struct Row {
        const char* what;
        const char* id;
        Ref<ZoMutableDictionary> record;
        const char* key;
        const char* expected;  // "<refused>": nil
    } rows[] = {
        {"URL", "u1", rec(t::HarloEntity_Contacts_URL, {{"value", ZoURL::URLWithString(ZoStr("http://a.example/b"))},
                                                        {"contact", ids({"c1"})}}),
         "value", "http://a.example/b"},
        {"phone without owner, from the snapshot", "p9", rec(t::HarloEntity_Contacts_PhoneNumber), "contact",
         "c1"},
        {"phone without owner anywhere", "p8", rec(t::HarloEntity_Contacts_PhoneNumber), "contact", "<refused>"},
        {"icq with extended type", "i1",
         rec(t::HarloEntity_Contacts_IM, {{"service", ZoStr("icq")}, {"extended service type", ZoStr("skype")},
                                          {"contact", ids({"c1"})}}),
         "service", "skype"},
        {"icq alone", "i2", rec(t::HarloEntity_Contacts_IM, {{"service", ZoStr("icq")}, {"contact", ids({"c1"})}}),
         "service", "icq"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        bool sendNow = false;
        // No change object is given, so the handler has just the record, its identifier and the
        // snapshot to go by. With no pictures in any row the batch is never asked to be cut.
        auto out = h->mutateRecordFromTresselForTarget(r.record, nullptr, ZoStr(r.id), &sendNow);
        EXPECT_FALSE(sendNow);
        if (std::string(r.expected) == "<refused>") {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(show(out->objectForKey(r.key)), r.expected);
    }
}

// The sum covers both pictures of a contact and runs across contacts. In the first budget
// 2,000,000 + 0 and 1,000,000 + 1,000,000 make exactly 4,000,000, so contact 1 passes and the
// single byte of contact 2 cuts. A cut starts the sum again: in the second budget the 10 bytes
// after the cut at index 2 don't cut, and in the third each contact is over the limit by itself,
// giving cuts at 0 and 1.
TEST(ContactsHandler, TheBatchBudget) {
    // 4,000,000 bytes do not cut the batch, one more does; without batching
    // (104) the count runs on past 2^31 without a cut.
    static std::map<size_t, Ref<ZoData>> pictures;
    // Makes one data object per size and keeps it in the static map, so the 600 contacts of the
    // last budget share a single 4,000,001 byte picture instead of allocating one each. The map
    // owns the object; the returned pointer is borrowed from it.
    auto picture = [](size_t n) -> ZoData* {
        auto& p = pictures[n];
        if (!p) p = bytes(n);
        return p;
    };
    struct Budget {
        int version;
        std::vector<std::pair<size_t, size_t>> sizes;  // image, fullImage
        std::vector<int> cutsAt;
    } budgets[] = {
        {106, {{2000000, 0}, {1000000, 1000000}, {0, 1}}, {2}},
        {106, {{3999999, 0}, {1, 0}, {4000001, 0}, {10, 0}}, {2}},
        {107, {{4000001, 0}, {4000001, 0}}, {0, 1}},
        {105, {{4000001, 0}}, {0}},
        {104, std::vector<std::pair<size_t, size_t>>(600, {4000001, 0}), {}},
    };
    for (auto& b : budgets) {
        SCOPED_TRACE(b.version);
        auto h = handler();
        // Has to come before the records, since this call is what switches batching off for 104.
        ASSERT_TRUE(h->canSyncWithVersion(ZoNumber::numberWithInt(b.version)));
        std::vector<int> cuts;
        for (size_t i = 0; i < b.sizes.size(); ++i) {
            auto contact = rec(t::HarloEntity_Contacts_Contact);
            if (b.sizes[i].first) contact->setObject(picture(b.sizes[i].first), "image");
            if (b.sizes[i].second) contact->setObject(picture(b.sizes[i].second), "fullImage");
            // Reset for each contact, so that a cut is recorded at the index that caused it and
            // not again for those that follow.
            bool sendNow = false;
            h->mutateRecordFromTresselForTarget(contact, nullptr, ZoStr("c"), &sendNow);
            if (sendNow) cuts.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(cuts, b.cutsAt);
        if (b.version == 104) {
            // 600 x 4,000,001 is 2,400,000,600, beyond the 2,147,483,647 that a 32-bit signed int
            // can hold. The LL suffix keeps the expected product itself from overflowing.
            EXPECT_EQ(h->totalImageSizes(), 600LL * 4000001);
        }
        // A commit clears the sum whether or not a cut came before it, so the next batch starts
        // from zero.
        h->clientCommittedPulledRecords();
        EXPECT_EQ(h->totalImageSizes(), 0);
    }
}

TEST(ContactsHandler, TheGroupFilter) {
    auto h = handler();
    // A contact names its groups by identifier, whereas the filter criteria hold group names; the
    // group records in the snapshot carry the link between the two.
    auto contactIn = [](std::initializer_list<const char*> groups) {
        auto c = rec(t::HarloEntity_Contacts_Contact);
        c->setObject(ids(groups), t::HarloRelationship_Contacts_Contact_ParentGroups.get());
        return c;
    };
    // An email address stands for the records that belong to a contact: it has no groups of its
    // own and is judged by its owner.
    auto sub = [](std::initializer_list<const char*> owners) {
        auto p = rec(t::HarloEntity_Contacts_EmailAddress);
        p->setObject(ids(owners), "contact");
        return p;
    };
    // Off: everything passes.
    EXPECT_TRUE(h->shouldApplyRecord(contactIn({}), ZoStr("x")));
    // Criteria of the wrong kind leave it off.
    h->setFilteringCriteria(ZoStr("Work"));
    // A groupless contact is the telling case here, as it would be refused if the filter were on.
    EXPECT_TRUE(h->shouldApplyRecord(contactIn({}), ZoStr("x")));
    EXPECT_FALSE(h->groupNames());

    h->setSnapshot(snapshotOf({{"gW", rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Work")}})},
                               {"gH", rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Home")}})},
                               {"cW", contactIn({"gH", "gW"})},
                               {"cH", contactIn({"gH"})}}));
    h->setFilteringCriteria(ZoDictionary::dictionaryWithObjectForKey(ids({"Work"}), ContactsFilterGroupsKey.get()));
    // The rows share one handler and their order matters. cW is judged by its groups in the third
    // row, and the last row offers the same identifier without any group and still expects it to
    // pass, because the first verdict is remembered. An address needs exactly one owner: with cW
    // and cH together it is refused even though cW is chosen, and with none it is refused too.
    struct Row {
        const char* what;
        Ref<ZoMutableDictionary> record;
        const char* id;
        bool applies;
    } rows[] = {
        {"group chosen", rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Work")}}), "gW", true},
        {"group not chosen", rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Home")}}), "gH", false},
        {"contact in a chosen group", contactIn({"gH", "gW"}), "cW", true},
        {"contact in another group", contactIn({"gH"}), "cH", false},
        {"contact in no group", contactIn({}), "c0", false},
        {"address of a chosen contact", sub({"cW"}), "e1", true},
        {"address of another contact", sub({"cH"}), "e2", false},
        {"address of a contact judged only through the snapshot", sub({"cW"}), "e3", true},
        {"address of two contacts", sub({"cW", "cH"}), "e4", false},
        {"address of none", sub({}), "e5", false},
        {"unknown entity", rec(t::HarloEntity_Calendars_Event), "v1", false},
        {"judged once: the verdict holds", contactIn({}), "cW", true},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(h->shouldApplyRecord(r.record, ZoStr(r.id)), r.applies);
    }
}

TEST(ContactsHandler, ADeviceMadeGrouplessContactPassesUntilItJoinsAGroup) {
    auto h = handler();
    h->setSnapshot(snapshotOf({{"gW", rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Work")}})}}));
    // An empty dictionary is a valid filter that chooses no group, unlike criteria of the wrong
    // kind, which leave the filter off.
    h->setFilteringCriteria(ZoDictionary::dictionary());
    // A group of the device that the filter does not hold joins it, its
    // members stay out of the device-made list; a new contact joins it.
    auto group = rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Club")}});
    // The group is noted before its member, so that m1 is already known to belong somewhere when
    // the contact itself arrives and isn't taken for a groupless one.
    group->setObject(ids({"m1"}), "members");
    h->noteTargetPushedRecord(group, ZoStr("gC"));
    h->noteTargetPushedRecord(rec(t::HarloEntity_Contacts_Contact), ZoStr("m1"));
    h->noteTargetPushedRecord(rec(t::HarloEntity_Contacts_Contact), ZoStr("new1"));
    h->noteTargetPushedRecord(rec(t::HarloEntity_Contacts_Contact), ZoStr("new2"));
    // The identifier is what counts: gW is in the snapshot, so this record isn't new and stays off
    // the list although it is a contact without a group.
    h->noteTargetPushedRecord(rec(t::HarloEntity_Contacts_Contact), ZoStr("gW"));  // known to the framework
    auto odd = rec(t::HarloEntity_Contacts_Group);
    odd->setObject(ZoStr("not a list"), "members");
    h->noteTargetPushedRecord(odd, ZoStr("gX"));  // no name: bogus, nothing happens
    auto noEntity = ZoMutableDictionary::dictionary();
    // A record without an entity name is passed over and leaves both the list and the filter as
    // they were.
    h->noteTargetPushedRecord(noEntity, ZoStr("gY"));
    // A deletion takes the contact off the list again, so of new1, new2, m1 and gW just new1 is
    // left.
    EXPECT_TRUE(h->noteTargetDeletedRecordWithIdentifier(ZoStr("new2")));
    EXPECT_EQ(show(h->devicePushedContactsSet()->allObjects()), "new1");
    auto criteria = cast<ZoDictionary>(h->updateFilterCriteriaAfterPushing());
    ASSERT_TRUE(criteria);
    EXPECT_EQ(show(criteria->objectForKey(ContactsFilterGroupsKey.get())), "Club");

    auto c = rec(t::HarloEntity_Contacts_Contact);
    EXPECT_TRUE(h->shouldApplyRecord(c, ZoStr("new1")));
    // A second handler is needed because the first has already judged new1 and would repeat its
    // verdict whatever groups the contact has now.
    auto h2 = handler();
    h2->setSnapshot(snapshotOf({{"gW", rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Work")}})}}));
    h2->setFilteringCriteria(ZoDictionary::dictionary());
    h2->noteTargetPushedRecord(rec(t::HarloEntity_Contacts_Contact), ZoStr("new1"));
    c->setObject(ids({"gW"}), t::HarloRelationship_Contacts_Contact_ParentGroups.get());
    EXPECT_FALSE(h2->shouldApplyRecord(c, ZoStr("new1")));  // in a group not chosen: judged by the groups
    // Joining a group also ends the contact's special standing: it leaves the list, so it isn't
    // treated as groupless later.
    EXPECT_EQ(h2->devicePushedContactsSet()->count(), 0u);
}

// ---- Through a real session of the framework ----

namespace {

using namespace tressel::testing;

// Two clients share the contact and group entities: the other one plays a different program that
// changes records, the device one stands for the side the handler serves. What one pushes in a
// finished session is what the other pulls in its next.
class ContactsSession : public ::testing::Test {
protected:
    // Also called directly by a test that needs newly registered clients for each of its rows, so
    // it must stay fit to run more than once on the same fixture.
    void SetUp() override {
        t::HarloSession::setCallsBackFromFrameworkThread(false);
        std::map<std::string, std::vector<std::string>> all = {{t::HarloEntity_Contacts_Contact.utf8(), {}},
                                                                {t::HarloEntity_Contacts_Group.utf8(), {}}};
        other = registerClient("com.ostrel.test.other", all);
        device = registerClient("com.ostrel.Sorrindel.test", all);
    }
    Ref<ZoArray> entities() { return names({&t::HarloEntity_Contacts_Contact, &t::HarloEntity_Contacts_Group}); }
    // One committed session of the other client.
    void otherPushes(const std::function<void(t::HarloSession*)>& push) {
        auto s = beginSession(other, entities());
        // ASSERT leaves just this helper, not the test that called it; the test goes on with its
        // next line after a failure.
        ASSERT_TRUE(s);
        push(s);
        s->finishSyncing();
    }
    // The device client's pull, every change accepted.
    std::map<std::string, Ref<t::HarloChange>> devicePull(t::HarloSession* s) {
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // The changes are accepted here but not committed; the caller does that by finishing the
        // session.
        EXPECT_TRUE(preparePull(s, entities()));
        auto changes = pullAll(s, entities());
        acceptAll(s, changes);
        return changes;
    }
    // Declared ahead of the clients, so it is constructed before them and destroyed after them.
    TruthRoot root;
    Ref<t::HarloClient> other, device;
};

}  // namespace

TEST_F(ContactsSession, AModifiedContactWithoutPictureChangesGoesWithTheMarker) {
    // Data of the same length made by bytes() is equal, so pushing a contact again with the same
    // sizes changes no picture, and another length is enough to make a new one.
    auto contact = [](const char* name) {
        auto c = rec(t::HarloEntity_Contacts_Contact, {{"first name", ZoStr(name)}});
        c->setObject(bytes(100), "image");
        c->setObject(bytes(200), "fullImage");
        return c;
    };
    otherPushes([&](t::HarloSession* s) {
        s->pushChangesFromRecord(contact("Ana"), ZoStr("o1"));
        s->pushChangesFromRecord(contact("Rui"), ZoStr("o2"));
    });
    {
        // The device takes both contacts in a full session first. Without that the later pushes
        // would reach it as additions, and the marker is about modifications.
        auto s = beginSession(device, entities());
        ASSERT_TRUE(s);
        devicePull(s);
        s->finishSyncing();
    }
    otherPushes([&](t::HarloSession* s) {
        s->pushChangesFromRecord(contact("Ana B."), ZoStr("o1"));  // the name only
        auto rui = contact("Rui");
        rui->setObject(bytes(150), "image");
        s->pushChangesFromRecord(rui, ZoStr("o2"));  // a new picture
    });
    auto s = beginSession(device, entities());
    ASSERT_TRUE(s);
    EXPECT_TRUE(preparePull(s, entities()));
    auto changes = pullAll(s, entities());
    ASSERT_EQ(changes.size(), 2u);
    auto h = handler();
    std::map<std::string, Ref<ZoDictionary>> sent;
    for (auto& [id, c] : changes) {
        ASSERT_EQ(c->type(), t::HarloChangeTypeModify);
        bool sendNow = false;
        // The change is passed along with the record here, which lets the handler see which
        // properties differ. The record alone holds both pictures either way and couldn't tell.
        sent[c->record()->objectForKey("first name")->description()->utf8()] =
            h->mutateRecordFromTresselForTarget(c->record(), c, c->recordIdentifier(), &sendNow);
    }
    auto& ana = sent["Ana B."];
    ASSERT_TRUE(ana);
    // For Ana just the name changed, so both pictures are taken out and the marker goes in their
    // place, with ImageChanged at 0. Rui's new picture is sent with ImageChanged at 1 and no
    // marker.
    EXPECT_EQ(show(ana->objectForKey("SDImageUnchangedMarker")), "SDImageUnchangedMarker");
    EXPECT_EQ(show(ana->objectForKey("ImageChanged")), "0");
    EXPECT_FALSE(ana->objectForKey("image"));
    EXPECT_FALSE(ana->objectForKey("fullImage"));
    auto& rui = sent["Rui"];
    ASSERT_TRUE(rui);
    EXPECT_EQ(show(rui->objectForKey("ImageChanged")), "1");
    EXPECT_FALSE(rui->objectForKey("SDImageUnchangedMarker"));
    EXPECT_TRUE(rui->objectForKey("image"));
    // Both pictures of both records count, as the framework gave them.
    EXPECT_EQ(h->totalImageSizes(), 300 + 350);
    s->cancelSyncing();
}

// The three rows differ in where the "Family" group comes from, and must end alike: one group
// holding the new contact, its name added to the filter, and nothing kept on the client.
TEST_F(ContactsSession, TheNewRecordGroupIsMadeWithTheGrouplessNewContactsAndSentBack) {
    struct Row {
        const char* what;
        bool inFramework;   // the other client made a "Family" group
        bool devicePushes;  // the device pushes its own "Family" group
    } rows[] = {{"made anew", false, false}, {"found in the snapshot", true, false}, {"pushed by the device", false, true}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own root and registers the clients again, so that a "Family" group
        // from one row can't be found by the next.
        TruthRoot fresh;
        SetUp();
        // Set on the client before the handler is made; this name is what tells the handler to put
        // groupless new contacts into a group.
        device->setObject(ZoStr("Family"), PellinSyncNewRecordGroupKey.get());
        if (r.inFramework) {
            otherPushes([&](t::HarloSession* s) {
                auto g = rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Family")}});
                g->setObject(ids({}), "members");
                s->pushChangesFromRecord(g, ZoStr("oG"));
            });
        }
        auto s = beginSession(device, entities());
        ASSERT_TRUE(s);
        auto h = handler(device);
        h->setSession(s);
        h->setFilteringCriteria(ZoDictionary::dictionaryWithObjectForKey(ids({"Work"}), ContactsFilterGroupsKey.get()));
        s->clientWantsToPushAllRecordsForEntityNames(entities());
        h->clientWillStartPushingRecords(2);
        std::vector<std::pair<const char*, Ref<ZoMutableDictionary>>> pushed = {
            {"d1", rec(t::HarloEntity_Contacts_Contact, {{"first name", ZoStr("Ana")}})}};
        if (r.devicePushes) {
            auto g = rec(t::HarloEntity_Contacts_Group, {{"name", ZoStr("Family")}});
            // Starts with no members, so a d1 found in the group later was put there by the
            // handler.
            g->setObject(ids({}), "members");
            pushed.push_back({"dG", g});
        }
        for (auto& [id, record] : pushed) {
            // Noted first and as the device gave it, then converted and pushed. The noting is what
            // puts d1 on the list of groupless contacts.
            h->noteTargetPushedRecord(record, ZoStr(id));
            if (auto out = h->mutateRecordFromTargetForTressel(record, ZoStr(id))) s->pushChangesFromRecord(out, ZoStr(id));
        }
        // The group can be settled only now, when it is known whether the device pushed one of
        // that name itself. The filter is read after this call and the pull comes later still,
        // since both depend on the result.
        h->clientFinishedPushingRecords();
        auto criteria = cast<ZoDictionary>(h->updateFilterCriteriaAfterPushing());
        ASSERT_TRUE(criteria);
        EXPECT_EQ(show(criteria->objectForKey(ContactsFilterGroupsKey.get())), "Work,Family");
        // The list is gone once its contacts have a group.
        EXPECT_FALSE(h->devicePushedContactsSet());
        // The group comes back in this sync's pull with the contact as a member.
        auto changes = devicePull(s);
        // Guards against a loop that finds no "Family" group and so checks nothing.
        bool found = false;
        for (auto& [id, c] : changes) {
            if (!c->record() || show(c->record()->objectForKey("name")) != "Family") continue;
            found = true;
            EXPECT_EQ(show(c->record()->objectForKey("members")), "d1");
            if (r.devicePushes) {
                // The device's own group keeps its identifier, which shows that it was used and no
                // second one was made beside it.
                EXPECT_EQ(id, "dG");
            }
        }
        EXPECT_TRUE(found);
        s->clientCommittedAcceptedChanges();
        h->clientCommittedPulledRecords();
        s->finishSyncing();
        EXPECT_FALSE(device->objectForKey(ContactsDevicePushedContacts.get()));
    }
}

// The counterpart of the test above: no group name is set on the client, so the new contact can't
// be placed and its identifier has to outlive the session.
TEST_F(ContactsSession, WithoutANewRecordGroupTheGrouplessContactsAreKeptForTheNextSync) {
    auto s = beginSession(device, entities());
    ASSERT_TRUE(s);
    auto h = handler(device);
    h->setSession(s);
    h->setFilteringCriteria(ZoDictionary::dictionaryWithObjectForKey(ids({"Work"}), ContactsFilterGroupsKey.get()));
    s->clientWantsToPushAllRecordsForEntityNames(entities());
    h->clientWillStartPushingRecords(2);
    auto ana = rec(t::HarloEntity_Contacts_Contact, {{"first name", ZoStr("Ana")}});
    h->noteTargetPushedRecord(ana, ZoStr("d1"));
    s->pushChangesFromRecord(h->mutateRecordFromTargetForTressel(ana, ZoStr("d1")), ZoStr("d1"));
    h->clientFinishedPushingRecords();
    // The list is written to the client as soon as pushing ends, before the pull and the commit. A
    // later handler finds it there, as the one that wrote it is gone by then.
    EXPECT_EQ(show(device->objectForKey(ContactsDevicePushedContacts.get())), "d1");
    devicePull(s);
    s->clientCommittedAcceptedChanges();
    h->clientCommittedPulledRecords();
    s->finishSyncing();

    // The next fast sync reads the list back: the contact passes the filter.
    auto s2 = beginSession(device, entities());
    ASSERT_TRUE(s2);
    // A new handler with no memory of d1: what it knows of the contact it must have read from the
    // client.
    auto h2 = handler(device);
    h2->setSession(s2);
    h2->setFilteringCriteria(ZoDictionary::dictionaryWithObjectForKey(ids({"Work"}), ContactsFilterGroupsKey.get()));
    h2->clientWillStartPushingRecords(1);
    EXPECT_TRUE(h2->shouldApplyRecord(ana, ZoStr("d1")));
    // The same groupless record under an identifier that isn't on the list is refused, so d1
    // passed because of the list and not because the filter was off.
    EXPECT_FALSE(h2->shouldApplyRecord(ana, ZoStr("d2")));
    s2->cancelSyncing();
}
