// Whole syncs of contacts with their phone numbers and e-mail addresses,
// shaped for the phone by the record shaping (SimShapedContacts: a
// version-2 description with both formatting sections over the vCard 2.1
// parser), each run by the SimPhone host program against the framework
// stand-in's truth (another client changes records between syncs) and the
// simulated device in a folder. The device is read back with
// python3-vobject, the truth and the client's map with Python's sqlite3.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync_support.hpp"
#include "tressel/HarloSchemaNames.hpp"

using namespace zo;
using namespace tressel;
using namespace engine_teste;
using nlohmann::json;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kMail = HarloEntity_Contacts_EmailAddress.utf8();
const std::string kHost = "com.ostrel.simphone.host";

// A contact as both sides can tell it: names, company, notes, and its
// phone numbers and e-mail addresses as "type value" (sorted).
struct Card {
    std::string first, last, company, notes;
    std::multiset<std::string> phones, mails;
    bool operator<(const Card& o) const {
        return std::tie(first, last, company, notes, phones, mails) <
               std::tie(o.first, o.last, o.company, o.notes, o.phones, o.mails);
    }
    bool operator==(const Card& o) const { return !(*this < o) && !(o < *this); }
    friend void PrintTo(const Card& c, std::ostream* os) {
        *os << "{" << c.first << "|" << c.last << "|" << c.company << "|" << c.notes << "| phones:";
        for (const auto& p : c.phones) *os << " [" << p << "]";
        *os << " mails:";
        for (const auto& m : c.mails) *os << " [" << m << "]";
        *os << "}";
    }
};

struct Sub {
    std::string type, value;
};

// A contact of the other client with its sub-records.
struct Person {
    std::string id, first, last, company, notes;
    std::vector<std::pair<std::string, Sub>> phones, mails;  // local identifier -> sub-record
};

int settle(const std::function<HostOutcome()>& run) {
    for (int i = 1; i <= 5; ++i)
        if (run().ok()) return i;
    return 0;
}

class ShapedSync : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        other = registerClient("client.other", {{kContact, {}}, {kPhone, {}}, {kMail, {}}});
        ASSERT_TRUE(other);
    }
    std::filesystem::path folder() const { return root.path() / "host"; }
    std::filesystem::path deviceFile() const { return folder() / "device" / "Contacts.records"; }
    std::filesystem::path storeFile() const { return folder() / "stores" / "Contacts.db"; }

    HostOutcome host(const std::string& scenarioPlist = "", int killAt = 0) {
        return runHost(root.path(), folder(), scenarioPlist, killAt, {"--shaped"});
    }

    // The device as python3-vobject reads it: index -> the card's parts.
    json deviceCards() {
        if (!std::filesystem::exists(deviceFile())) return json::object();
        return json::parse(run("/usr/bin/python3 " + quoted(std::string(ENGINE_ORACLES) + "/device_cards.py") + " " +
                               quoted(deviceFile().string()) + " --full"));
    }
    // Device types as the framework's: CELL mobile, WORK work, HOME home, INTERNET other.
    static std::string typeOf(const std::string& types, bool mail) {
        if (types.find("CELL") != std::string::npos) return "mobile";
        if (types.find("HOME") != std::string::npos) return "home";
        if (types.find("WORK") != std::string::npos) return "work";
        if (mail && types.find("INTERNET") != std::string::npos) return "other";
        return "?" + types;
    }
    std::map<std::string, Card> device() {
        std::map<std::string, Card> out;
        json cards = deviceCards();
        for (auto& [index, c] : cards.items()) {
            Card card;
            card.first = c["n"][0];
            card.last = c["n"][1];
            if (c["org"].is_string()) card.company = c["org"];
            if (c["note"].is_string()) card.notes = c["note"];
            for (auto& t : c["tel"]) card.phones.insert(typeOf(t[0], false) + " " + t[1].get<std::string>());
            for (auto& m : c["email"]) card.mails.insert(typeOf(m[0], true) + " " + m[1].get<std::string>());
            out[index] = card;
        }
        return out;
    }
    std::multiset<Card> deviceSet() {
        std::multiset<Card> out;
        for (auto& [i, c] : device()) out.insert(c);
        return out;
    }
    // The truth's contacts as Python reads the file.
    std::multiset<Card> truth() {
        auto records = pythonRecords(root.file());
        auto get = [](std::map<std::string, std::string>& r, const ZoConstantString& key) {
            auto it = r.find(key.utf8());
            return it == r.end() ? std::string() : it->second;
        };
        auto subs = [&](const std::string& list) {
            std::multiset<std::string> out;
            std::size_t start = 0;
            while (!list.empty() && start <= list.size()) {
                auto comma = list.find(',', start);
                auto id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                auto& sub = records[id];
                out.insert(sub["type"] + " " + sub["value"]);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            return out;
        };
        std::multiset<Card> out;
        for (auto& [id, values] : records) {
            if (values[HarloRecordEntityNameKey.utf8()] != kContact) continue;
            Card c;
            c.first = get(values, HarloAttribute_Contacts_Contact_FirstName);
            c.last = get(values, HarloAttribute_Contacts_Contact_LastName);
            c.company = get(values, HarloAttribute_Contacts_Contact_CompanyName);
            c.notes = get(values, HarloAttribute_Contacts_Contact_Notes);
            c.phones = subs(get(values, HarloRelationship_Contacts_Contact_PhoneNumbers));
            c.mails = subs(get(values, HarloRelationship_Contacts_Contact_EmailAddresses));
            out.insert(c);
        }
        return out;
    }
    // The host client's map: its local identifier -> truth identifier.
    std::map<std::string, std::string> hostMap() { return pythonMappings(root.file())[kHost]; }

    // Changes of the other client, committed to the truth.
    void otherChanges(const std::vector<Person>& people, const std::vector<std::string>& deletions = {}) {
        auto entities = names({kContact, kPhone, kMail});
        auto session = beginSession(other, entities);
        ASSERT_TRUE(session);
        for (const auto& p : people) {
            auto r = tressel::testing::record(HarloEntity_Contacts_Contact, {});
            auto put = [&](const ZoConstantString& key, const std::string& v) {
                if (!v.empty()) r->setObject(ZoStr(v), key.get());
            };
            put(HarloAttribute_Contacts_Contact_FirstName, p.first);
            put(HarloAttribute_Contacts_Contact_LastName, p.last);
            put(HarloAttribute_Contacts_Contact_CompanyName, p.company);
            put(HarloAttribute_Contacts_Contact_Notes, p.notes);
            auto relate = [&](const ZoConstantString& relation, const ZoConstantString& entity,
                              const ZoConstantString& back, const std::vector<std::pair<std::string, Sub>>& list) {
                auto ids = ZoMutableArray::array();
                for (const auto& [local, sub] : list) {
                    ids->addObject(ZoStr(local));
                    auto s = tressel::testing::record(entity, {{"type", sub.type.c_str()}, {"value", sub.value.c_str()}});
                    s->setObject(ZoArray::arrayWithObject(ZoStr(p.id)), back.get());
                    session->pushChangesFromRecord(s, ZoStr(local));
                }
                r->setObject(ids, relation.get());
            };
            relate(HarloRelationship_Contacts_Contact_PhoneNumbers, HarloEntity_Contacts_PhoneNumber,
                   HarloRelationship_Contacts_PhoneNumber_Contact, p.phones);
            relate(HarloRelationship_Contacts_Contact_EmailAddresses, HarloEntity_Contacts_EmailAddress,
                   HarloRelationship_Contacts_EmailAddress_Contact, p.mails);
            session->pushChangesFromRecord(r, ZoStr(p.id));
        }
        for (const auto& id : deletions) session->deleteRecordWithIdentifier(ZoStr(id));
        ASSERT_TRUE(tressel::testing::preparePull(session, entities));
        tressel::testing::acceptAll(session, tressel::testing::pullAll(session, entities));
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
    }
    // A card made on the device by its user.
    void deviceCard(const std::string& index, const std::string& text, bool modified = false) {
        auto classes = simphone::SimTransport::loadFolder(folder() / "device");
        auto& dc = classes["Contacts"];
        dc.records[index] = text;
        (modified ? dc.modified : dc.added).insert(index);
        simphone::SimTransport::writeFolder(folder() / "device", classes);
    }

    TruthRoot root;
    Ref<HarloClient> other;
};

// Ann's phone numbers and e-mail addresses, more than the phone takes.
Person ann() {
    Person p;
    p.id = "ann";
    p.first = "Ann*#";
    p.last = "van der Berg";
    p.company = "Acme, Inc. (EU) Holdings";
    p.notes = "call after nine in the morning";
    p.phones = {{"ann.p1", {"mobile", "+1 (555) 010-9999"}},
                {"ann.p2", {"mobile", "+1 555 0100"}},  // a second mobile: one of each type
                {"ann.p3", {"pager", "555 0101"}},       // no pager on this phone
                {"ann.p4", {"work", "555-0102"}},
                {"ann.p5", {"home", "555 0103"}}};       // two numbers in all
    p.mails = {{"ann.m1", {"work", "ann@work.example"}},
               {"ann.m2", {"work", "ann2@work.example"}},  // one work address
               {"ann.m3", {"other", "ann.van.der.berg.at.home@home.example"}},
               {"ann.m4", {"other", "ann@third.example"}}};  // at most "maxMails", 2
    return p;
}

// Ann as this phone model holds her.
Card annOnThePhone() {
    Card c;
    c.first = "Ann";              // "*#" stripped
    c.last = "van-der-Be";        // no spaces, and with the first name within 16
    c.company = "Acme Inc EU Ho";  // kept characters, 14
    c.notes = "call after n";     // "$maxNotes", 12
    c.phones = {"mobile +15550109999", "work 5550102"};
    c.mails = {"work ann@work.example", "other ann.van.der.berg.at.home"};
    return c;
}

Card asTruth(const Person& p) {
    Card c{p.first, p.last, p.company, p.notes, {}, {}};
    for (const auto& [id, s] : p.phones) c.phones.insert(s.type + " " + s.value);
    for (const auto& [id, s] : p.mails) c.mails.insert(s.type + " " + s.value);
    return c;
}

// Bea, made on the phone.
const char* const kBeaCard =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lopez;Bea\r\nTEL;CELL:+34 600 111 222\r\nTEL;HOME:912345678\r\n"
    "EMAIL;INTERNET:bea@home.example\r\nEND:VCARD\r\n";
Card bea() { return {"Bea", "Lopez", "", "", {"mobile +34 600 111 222", "home 912345678"}, {"other bea@home.example"}}; }

// A contact that this phone model takes as it is.
Person plain(const std::string& id, const std::string& first) {
    Person p;
    p.id = id;
    p.first = first;
    p.last = "Plain";
    p.phones = {{id + ".p", {"mobile", "5550000"}}};
    p.mails = {{id + ".m", {"work", id + "@work.example"}}};
    return p;
}
std::string plainCard(const std::string& first) {
    return "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Plain;" + first + "\r\nTEL;CELL:5550000\r\nEMAIL;WORK:" + first +
           "@work.example\r\nEND:VCARD\r\n";
}
Card plainOnBothSides(const std::string& first, const std::string& mail) {
    return {first, "Plain", "", "", {"mobile 5550000"}, {"work " + mail + "@work.example"}};
}

}  // namespace

TEST_F(ShapedSync, AFirstSyncShapesForThePhoneAndTakesThePhonesCards) {
    otherChanges({ann()});
    deviceCard("1", kBeaCard);
    HostOutcome first = host();
    ASSERT_TRUE(first.ok()) << first.output;
    EXPECT_TRUE(first.clean());

    // The phone holds Ann as its description shapes her, and its own Bea.
    auto cards = device();
    ASSERT_EQ(cards.size(), 2u) << deviceCards().dump();
    std::string annIndex;
    for (auto& [index, card] : cards)
        if (card.first == "Ann") annIndex = index;
    ASSERT_FALSE(annIndex.empty());
    EXPECT_EQ(cards[annIndex], annOnThePhone());
    EXPECT_EQ(cards["1"], bea());
    // In the phone's own text: the mapped types, at most "maxMails" addresses.
    json annCard = deviceCards()[annIndex];
    EXPECT_EQ(annCard["tel"], json::parse(R"([["CELL", "+15550109999"], ["WORK", "5550102"]])"));
    EXPECT_EQ(annCard["email"].size(), 2u);
    EXPECT_LE(annCard["n"][0].get<std::string>().size() + annCard["n"][1].get<std::string>().size() + 1, 16u);

    // The truth keeps Ann as she was and holds Bea with her sub-records.
    EXPECT_EQ(truth(), (std::multiset<Card>{asTruth(ann()), bea()}));

    // The phone's acknowledgement re-keyed Ann and the sub-records it took
    // under its index; those it refused have no identifier of the phone.
    auto truthOf = pythonMappings(root.file())["client.other"];
    auto map = hostMap();
    const std::string master = "Contacts:" + annIndex;
    EXPECT_EQ(map[master], truthOf["ann"]);
    EXPECT_EQ(map[master + ":" + kPhone + ":mobile"], truthOf["ann.p1"]);
    EXPECT_EQ(map[master + ":" + kPhone + ":work"], truthOf["ann.p4"]);
    EXPECT_EQ(map[master + ":" + kMail + ":work"], truthOf["ann.m1"]);
    EXPECT_EQ(map[master + ":" + kMail + ":other"], truthOf["ann.m3"]);
    std::set<std::string> mapped;
    for (auto& [local, truthId] : map) mapped.insert(truthId);
    for (const char* refused : {"ann.p2", "ann.p3", "ann.p5", "ann.m2", "ann.m4"})
        EXPECT_EQ(mapped.count(truthOf[refused]), 0u) << refused;

    // A second sync without changes sends nothing and pushes nothing: the
    // refused sub-records are not offered again.
    const std::string before = tressel::testing::pythonTruth(root.file());
    HostOutcome second = host();
    ASSERT_TRUE(second.ok()) << second.output;
    EXPECT_EQ(second.count("allRecords Contacts"), 0);
    EXPECT_EQ(second.count("sendAdditions Contacts"), 0);
    EXPECT_EQ(tressel::testing::pythonTruth(root.file()), before);
    EXPECT_EQ(device(), cards);
}

TEST_F(ShapedSync, SixContactsThePhoneRefusesAreToldInOneLineOfFive) {
    std::vector<Person> people;
    const std::set<std::string> refused = {"Ida Nope", "Jo Nope", "Kim Nope", "Lou Nope", "Max Nope", "Ned Nope"};
    for (const auto& name : refused) {
        Person p;
        p.first = name.substr(0, name.find(' '));
        p.last = "Nope";
        p.id = "r." + p.first;
        people.push_back(p);
    }
    // A sync with nothing to tell has no text.
    HostOutcome quiet = host();
    ASSERT_TRUE(quiet.ok()) << quiet.output;
    EXPECT_EQ(quiet.plist->objectForKey(ZoStr("warnings")), nullptr);

    otherChanges(people);
    HostOutcome o = host(plistOf("<key>refuseContaining</key><dict><key>Nope</key><integer>5000</integer></dict>"));
    ASSERT_TRUE(o.ok()) << o.output;
    auto* text = cast<ZoString>(o.plist->objectForKey(ZoStr("warnings")));
    ASSERT_TRUE(text) << o.output;
    const std::string head = "\n\xE2\x80\xA2 The phone could not store some of your contacts. The following contacts "
                             "will not be synchronized: ";
    const std::string tail = ", and 1 more.\n";
    const std::string got = text->utf8();
    ASSERT_EQ(got.rfind(head, 0), 0u) << got;
    ASSERT_GT(got.size(), head.size() + tail.size());
    ASSERT_EQ(got.substr(got.size() - tail.size()), tail) << got;
    // Five of the six, each once.
    std::string list = got.substr(head.size(), got.size() - head.size() - tail.size());
    std::set<std::string> shown;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(", ", at);
        if (comma == std::string::npos) comma = list.size();
        shown.insert(list.substr(at, comma - at));
        at = comma + 2;
    }
    EXPECT_EQ(shown.size(), 5u) << got;
    for (const auto& name : shown) EXPECT_EQ(refused.count(name), 1u) << name;
}

TEST_F(ShapedSync, AChangeOnEachSideTravelsOnce) {
    otherChanges({ann(), plain("cy", "Cy")});
    deviceCard("1", kBeaCard);
    ASSERT_TRUE(host().ok());

    // The framework's user changes Ann's work number and Cy's name; the
    // phone's user gives Bea a work number and drops her home one.
    Person annChanged = ann();
    annChanged.phones[3].second.value = "555 0199";
    Person cy = plain("cy", "Cyd");
    otherChanges({annChanged, cy});
    const std::string beaChanged =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lopez;Bea\r\nTEL;CELL:+34 600 111 222\r\nTEL;WORK:913000000\r\n"
        "EMAIL;INTERNET:bea@home.example\r\nEND:VCARD\r\n";
    deviceCard("1", beaChanged, true);
    HostOutcome o = host();
    ASSERT_TRUE(o.ok()) << o.output;
    EXPECT_EQ(o.count("allRecords Contacts"), 0);
    EXPECT_EQ(o.count("sendAdditions Contacts"), 1);

    Card annNow = annOnThePhone();
    annNow.phones = {"mobile +15550109999", "work 5550199"};
    Card beaNow = bea();
    beaNow.phones = {"mobile +34 600 111 222", "work 913000000"};
    EXPECT_EQ(deviceSet(), (std::multiset<Card>{annNow, beaNow, plainOnBothSides("Cyd", "cy")}));
    EXPECT_EQ(truth(), (std::multiset<Card>{asTruth(annChanged), beaNow, plainOnBothSides("Cyd", "cy")}));

    // Once: the next sync moves nothing either way.
    const std::string before = tressel::testing::pythonTruth(root.file());
    HostOutcome quiet = host();
    ASSERT_TRUE(quiet.ok()) << quiet.output;
    EXPECT_EQ(quiet.count("sendAdditions Contacts"), 0);
    EXPECT_EQ(tressel::testing::pythonTruth(root.file()), before);
}

// A kill point: the device's step by name (its n-th occurrence), or the
// framework's fault plan entry.
struct KillPoint {
    const char* what;
    std::string step;
    int occurrence = 1;
    std::string fault = "";
};

class ShapedKills : public ShapedSync {
protected:
    // Kills at each point in turn, each followed by syncs until one ends
    // without error; each round then adds records and a change on both sides.
    void killAndSettle(const std::vector<KillPoint>& points) {
        otherChanges({ann(), plain("cy", "Cy")});
        deviceCard("1", kBeaCard);
        std::multiset<Card> onPhone = {annOnThePhone(), bea(), plainOnBothSides("Cy", "cy")};
        std::multiset<Card> inTruth = {asTruth(ann()), bea(), plainOnBothSides("Cy", "cy")};
        for (std::size_t round = 0; round < points.size(); ++round) {
            const KillPoint& point = points[round];
            const std::string why = std::string("round ") + std::to_string(round) + ", killed " + point.what;
            SCOPED_TRACE(why);
            if (!point.fault.empty()) {
                FILE* f = std::fopen((root.path() / "FaultPlan.plist").string().c_str(), "wb");
                const std::string plan = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>" +
                                         point.fault + "</array></plist>\n";
                std::fwrite(plan.data(), 1, plan.size(), f);
                std::fclose(f);
            }
            const std::string scenario =
                point.step.empty() ? ""
                                   : plistOf("<key>killAtStepNamed</key><string>" + point.step +
                                             "</string><key>killAtStepOccurrence</key><integer>" +
                                             std::to_string(point.occurrence) + "</integer>");
            HostOutcome killed = host(scenario);
            EXPECT_NE(killed.status, 0) << killed.output;
            std::filesystem::remove(root.path() / "FaultPlan.plist");
            ASSERT_GT(settle([&] { return host(); }), 0);
            EXPECT_EQ(deviceSet(), onPhone);
            EXPECT_EQ(truth(), inTruth);
            // The store knows exactly the phone's records, and its file is sound.
            json dump = storeDump(storeFile());
            std::set<std::string> known, onDevice;
            for (auto& [key, value] : dump.items())
                if (key.rfind("Contacts:", 0) == 0) known.insert(key.substr(9));
            for (auto& [index, card] : device()) onDevice.insert(index);
            EXPECT_EQ(known, onDevice);
            EXPECT_EQ(integrity(storeFile()), "ok");
            HostOutcome quiet = host();
            ASSERT_TRUE(quiet.ok()) << quiet.output;
            EXPECT_EQ(quiet.count("sendAdditions Contacts"), 0);

            // New records and a change on each side for the next round.
            const std::string n = std::to_string(round);
            deviceCard("d" + n, plainCard("Dev" + n));
            otherChanges({plain("f" + n, "Fw" + n), plain("cy", "Cy" + n)});
            for (auto* side : {&onPhone, &inTruth}) {
                side->insert(plainOnBothSides("Dev" + n, "Dev" + n));
                side->insert(plainOnBothSides("Fw" + n, "f" + n));
                side->erase(side->find(plainOnBothSides(round ? "Cy" + std::to_string(round - 1) : "Cy", "cy")));
                side->insert(plainOnBothSides("Cy" + n, "cy"));
            }
        }
    }
};

const char* const kCommitFault =
    "<dict><key>operation</key><string>commit</string><key>action</key><string>exit</string></dict>";
const char* const kCommittedFault =
    "<dict><key>operation</key><string>committed</string><key>action</key><string>exit</string></dict>";

TEST_F(ShapedKills, AHostKilledThenSyncedLeavesEachRecordOnceWithItsLatestValues) {
    killAndSettle({
        {"as the connection opens", "openConnection"},
        {"as the changes are sent, before the phone takes them", "sendAdditions"},
        {"when the phone has answered, before the stores commit", "endOfUpdate"},
        {"as the framework commits", "", 1, kCommitFault},
        {"when the framework has committed, before the client is marked clean", "", 1, kCommittedFault},
        {"as the connection closes", "closeConnection"},
    });
}

// A record the phone took whose answer a kill lost comes back at the next
// (slow) sync as a record the store does not know. Shaped (names cut), the
// framework's identity keys cannot match it with the record it came from:
// only the store's kept copy of the addition as sent keeps it single.
TEST_F(ShapedKills, AKillBetweenThePhoneTakingChangesAndItsAnswersDoublesNothing) {
    killAndSettle({
        {"after the phone applied the batch, before it answered", "applied Contacts"},
        {"after the phone answered part of the batch", "answer ", 2},
    });
}
