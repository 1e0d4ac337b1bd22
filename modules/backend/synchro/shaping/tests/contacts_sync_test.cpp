// Whole syncs of an address book into two simulated phones of different
// abilities, through the real conduit: the contact manager and transformer,
// the generic assembler, the entity and field formatters, the vCard 2.1 and
// 3.0 texts, the store and the SimPhone device. The device's cards are read
// back with python3-vobject and compared with what each phone should hold.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base_teste/LogCapture.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "os/contexto.hpp"
#include "os/processo.hpp"
#include "engine/SyncConduitManager.hpp"
#include "engine/TQPhone.hpp"
#include "shaping/ContactManager.hpp"
#include "shaping/QLOSyncFilters.hpp"
#include "contacts_models.hpp"
#include "shaping_support.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;
using nlohmann::json;
using namespace contacts_teste;

namespace {


// Gives back what the command writes to its standard output; the exit status is not looked at. A
// command that cannot be started or prints nothing gives "", which json::parse in the callers
// rejects by throwing.
std::string run(const std::string& command) {
    FILE* f = popen(command.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    return out;
}

// The framework's address book, written by a client of its own.
struct Book {
    // Keyed by record id. The same ids serve as the links between contacts, details and groups,
    // and commit pushes the records in the order of this map.
    std::map<std::string, Ref<ZoMutableDictionary>> records;
    // Starts the record afresh, replacing an earlier one with the same id. It returns the slot in
    // the map so that a caller can add values that are not strings, such as a calendar date; the
    // reference stays valid while other records are added.
    Ref<ZoMutableDictionary>& contact(const std::string& id, std::initializer_list<std::pair<const char*, const char*>> values) {
        auto r = tressel::testing::record(HarloEntity_Contacts_Contact, {});
        for (auto& [k, v] : values) r->setObject(ZoStr(v), ZoStr(k));
        return records[id] = r;
    }
    void detail(const std::string& owner, const std::string& id, const std::string& entity, const char* relation,
                std::initializer_list<std::pair<const char*, const char*>> values) {
        // Both ends of the link are written: the detail names its owner under "contact", and the
        // owner lists the detail's id under the given relation.
        auto r = ZoMutableDictionary::dictionary();
        r->setObject(ZoStr(entity), HarloRecordEntityNameKey.get());
        for (auto& [k, v] : values) r->setObject(ZoStr(v), ZoStr(k));
        r->setObject(ZoArray::arrayWithObject(ZoStr(owner)), ZoStr("contact"));
        records[id] = r;
        // The owner must have been added with contact() before this, because its record is read
        // and changed here.
        auto& master = records[owner];
        auto* list = cast<ZoArray>(master->objectForKey(ZoStr(relation)));
        // The list is copied, extended and set again, so details keep the order of the calls:
        // after two calls for "lima" its "phone numbers" holds lima-w, then lima-m.
        auto grown = list ? ZoMutableArray::arrayWithArray(list) : ZoMutableArray::array();
        grown->addObject(ZoStr(id));
        master->setObject(grown, ZoStr(relation));
    }
    // Writes the group's side alone. A test that needs the contacts to know their groups has to
    // set the parent groups on them itself.
    void group(const std::string& id, const char* name, std::vector<std::string> members) {
        auto r = tressel::testing::record(HarloEntity_Contacts_Group, {{"name", name}});
        auto list = ZoMutableArray::array();
        for (auto& m : members) list->addObject(ZoStr(m));
        r->setObject(list, ZoStr("members"));
        records[id] = r;
    }
    std::vector<std::string> entities() const {
        std::set<std::string> out;
        for (auto& [_, r] : records) out.insert(text(r->objectForKey(HarloRecordEntityNameKey.get())));
        return {out.begin(), out.end()};
    }
    void commit() {
        // All six entities are registered even when the book has no record of some, so each book
        // is written by a client of the same shape.
        std::map<std::string, std::vector<std::string>> all = {
            {kContact, {}}, {kPhone, {}}, {kMail, {}}, {kAddress, {}}, {kURL, {}}, {kGroup, {}}};
        // The id differs from the "client.phone" used for syncing, so to the phone's client these
        // records come from another client.
        auto client = registerClient("client.book", all);
        ASSERT_TRUE(client);
        std::vector<std::string> names_;
        for (auto& [e, _] : all) names_.push_back(e);
        auto s = beginSession(client, names(names_));
        ASSERT_TRUE(s);
        for (const auto& [id, record] : records) s->pushChangesFromRecord(record, ZoStr(id));
        // The session is finished before this returns, so the phone's sync starts with the book
        // already written.
        s->finishSyncing();
    }
};

// The address book of the Parts' edge cases.
Book edgeCaseBook() {
    // Four contacts, each aimed at other rules. They have no URLs and no groups; tests that need
    // those add them before the commit.
    Book b;
    b.contact("acme", {{"company name", "Acme Tools"}});
    // A number that is nothing but a plus sign, the contact's single detail: once it is cleaned
    // away, the card has no number at all.
    b.detail("acme", "acme-plus", kPhone, "phone numbers", {{"type", "work"}, {"value", "+"}});
    b.contact("lima", {{"last name", "Lima"}});
    // The two numbers form a pair: this one has blanks and brackets, so phone A drops its plus,
    // while the next has digits alone after the plus and keeps it.
    b.detail("lima", "lima-w", kPhone, "phone numbers", {{"type", "work"}, {"value", "+33 (1) 45 67 89"}});
    b.detail("lima", "lima-m", kPhone, "phone numbers", {{"type", "mobile"}, {"value", "+33145678900"}});
    b.contact("zoe", {{"first name", "Zoë"}, {"last name", "Ærøskøbing"}});
    // The first address has no dot in its domain, the second has two at signs, the third is well
    // formed. The good one comes last on purpose for phone A, which takes one e-mail: the bad ones
    // must go before the limit is applied, or no address would be left.
    b.detail("zoe", "zoe-1", kMail, "email addresses", {{"type", "work"}, {"value", "bad@nodot"}});
    b.detail("zoe", "zoe-2", kMail, "email addresses", {{"type", "work"}, {"value", "two@at@example.org"}});
    b.detail("zoe", "zoe-3", kMail, "email addresses", {{"type", "other"}, {"value", "zoe@example.org"}});
    b.contact("ana", {{"first name", "Ana"}, {"last name", "Bela"}, {"notes", "line one\nline two"}});
    // The types are added as home, mobile, other, work, which is not the order expected on the
    // cards (mobile, work, home, other), so a card that merely kept this order would fail.
    b.detail("ana", "ana-h", kPhone, "phone numbers", {{"type", "home"}, {"value", "111"}});
    b.detail("ana", "ana-m", kPhone, "phone numbers", {{"type", "mobile"}, {"value", "222"}});
    b.detail("ana", "ana-o", kPhone, "phone numbers", {{"type", "other"}, {"value", "333"}});
    b.detail("ana", "ana-w", kPhone, "phone numbers", {{"type", "work"}, {"value", "444"}});
    // There is no country, so the joined address must have three lines and no blank one at the
    // end.
    b.detail("ana", "ana-a", kAddress, "street addresses",
             {{"type", "home"}, {"street", "12 Long Road"}, {"city", "Springfield"}, {"postal code", "12345"}});
    return b;
}

// Line breaks as one "\n" (vCard 2.1 quoted-printable text carries CRLF).
std::string lines(const json& value) {
    // Drops each carriage return wherever it stands. The value must be a string, since get throws
    // on another type.
    std::string out;
    for (char c : value.get<std::string>())
        if (c != '\r') out.push_back(c);
    return out;
}
// A date as digits only.
std::string day(const json& value) {
    std::string out;
    if (!value.is_string()) return "<none>";
    for (char c : value.get<std::string>().substr(0, 10))
        if (c != '-') out.push_back(c);
    return out;
}

// Holds one truth, one device folder and one client for the length of a test, so that several
// syncs in a row build on each other. Each sync overwrites calls, refusals and published, so a
// test must check them before it syncs again.
class ContactsSync : public ::testing::Test {
protected:
    // syncOnce waits for its session by spinning the run loop and lets the callback write plain
    // local variables, so the callback has to run on the waiting thread.
    void SetUp() override { HarloSession::setCallsBackFromFrameworkThread(false); }

    std::filesystem::path folder() const { return root.path() / "host"; }

    // One whole sync of the phone over the device folder; the transport's error.
    Ref<ZoError> sync(const PhoneModel& model, const simphone::Scenario& scenario = {}) {
        ContactManager::registerClass();
        std::unique_ptr<base_teste::LogCapture> log;
        ++syncs;
        // CONTACTS_DEBUG holds the number of a sync within the test: with 2, the log of the second
        // sync is captured and printed, and the others run as usual.
        if (const char* which = std::getenv("CONTACTS_DEBUG"); which && std::atoi(which) == syncs)
            log = std::make_unique<base_teste::LogCapture>();
        // Declared after the log and so destroyed before it: the lines are printed while the
        // capture still exists, on each way out of the function.
        struct Dump {
            base_teste::LogCapture* log;
            ~Dump() {
                if (log)
                    for (auto& l : log->lines()) std::fprintf(stderr, "%s\n", l.c_str());
            }
        } dump{log.get()};
        // Made at the first sync and then kept, so that a later sync is the same client coming
        // back and not a new one to be sent everything. A test that needs filters or a client of
        // its own sets it beforehand.
        if (!client) {
            std::map<std::string, std::vector<std::string>> entities;
            for (auto& e : model.entities()) entities[e] = {};
            client = registerClient("client.phone", entities);
        }
        contacts_teste::SyncOutcome out = contacts_teste::syncOnce(model, client, folder(), scenario);
        calls = out.calls;
        refusals = out.refusals;
        published = out.published;
        return out.error;
    }
    json device() {
        auto file = folder() / "device" / "Contacts.records";
        // A device that was never written to has no file and counts as one without cards.
        if (!std::filesystem::exists(file)) return json::object();
        // The script's JSON is keyed by record index, so comparing two results compares the
        // indexes along with the contents.
        return json::parse(run("/usr/bin/python3 " + std::string(SHAPING_ORACLES) + "/contact_cards.py '" + file.string() + "'"));
    }
    // The card whose N is family;given.
    json card(const json& cards, const std::string& family, const std::string& given) {
        // Cards without an N field, such as groups or a company on phone B, are passed over.
        for (auto& [index, c] : cards.items())
            if (c.contains("n") && c["n"][0] == family && c["n"][1] == given) return c;
        // This records the failure without ending the test; the caller goes on with an empty
        // object.
        ADD_FAILURE() << "no card " << family << ";" << given << " in " << cards.dump();
        return json::object();
    }
    int sent() const {
        int n = 0;
        // Searching backwards from position 0 can match at the start alone, so this tests a
        // prefix, and each match adds 1. It counts batches, not cards.
        for (auto& c : calls) n += c.rfind("sendAdditions", 0) == 0;
        return n;
    }

    // Declared before the client and therefore destroyed after it.
    TruthRoot root;
    // Null until the first sync, unless the test registers one itself.
    Ref<HarloClient> client;
    std::vector<std::string> calls;
    // Ids of the form "Contacts:2000", the data class and the phone's index; null when the conduit
    // had no such property.
    Ref<ZoSet> published;
    Ref<ZoDictionary> refusals;
    int syncs = 0;
};

}  // namespace

TEST_F(ContactsSync, PhoneAHoldsWhatItCan) {
    Book book = edgeCaseBook();
    book.commit();
    { Ref<ZoError> e = sync(phoneA()); ASSERT_FALSE(e) << text(e); }
    json cards = device();
    // One card per contact. Details are part of their contact's card and do not count as records.
    ASSERT_EQ(cards.size(), 4u) << cards.dump(1);
    for (auto& [i, c] : cards.items()) EXPECT_EQ(c["version"], "2.1");

    // The company as first name (its blanks made dashes for the one field),
    // "-" as last name.
    json acme = card(cards, "-", "Acme-Tools");
    EXPECT_FALSE(acme.contains("org"));
    EXPECT_TRUE(acme["tel"].empty()) << "a lone + never reaches the phone";

    json lima = card(cards, "Lima", "-");
    // Mobile before work; the "+" goes from the number with blanks and brackets.
    ASSERT_EQ(lima["tel"].size(), 2u) << lima.dump();
    // The script gives each number as a pair: its types at 0, the number at 1.
    EXPECT_EQ(lima["tel"][0][1], "+33145678900");
    EXPECT_EQ(lima["tel"][0][0], json::array({"CELL"}));
    EXPECT_EQ(lima["tel"][1][1], "33 (1) 45 67 89");
    EXPECT_EQ(lima["tel"][1][0], json::array({"WORK"}));

    // ASCII only: what has no ASCII form becomes "?".
    json zoe = card(cards, "?r?sk?bing", "Zoe");
    // Two of Zoë's three addresses are malformed and dropped, and the third takes the single
    // e-mail place.
    ASSERT_EQ(zoe["email"].size(), 1u) << zoe.dump();
    EXPECT_EQ(zoe["email"][0][1], "zoe@example.org");

    json ana = card(cards, "Bela", "Ana");
    std::vector<std::string> numbers;
    for (auto& t : ana["tel"]) numbers.push_back(t[1]);
    EXPECT_EQ(numbers, (std::vector<std::string>{"222", "444", "111"})) << "mobile, work, home; no other on this phone";
    ASSERT_EQ(ana["adr"].size(), 1u);
    // The joined text has 12 + 1 + 11 + 1 + 5 = 30 characters, or 32 with two-character line
    // breaks, so the street limit of 40 does not cut it.
    EXPECT_EQ(lines(ana["adr"][0][1]), "12 Long Road\nSpringfield\n12345");
    EXPECT_EQ(ana["adr"][0][2], "");
    EXPECT_EQ(lines(ana["note"]), "line one\nline two");
    // This phone has no default birthday, so a contact without one gets none.
    EXPECT_FALSE(ana.contains("bday"));

    // A second sync without changes sends nothing: the refused details are
    // not offered again.
    { Ref<ZoError> e = sync(phoneA()); ASSERT_FALSE(e) << text(e); }
    EXPECT_EQ(sent(), 0) << ::testing::PrintToString(calls);
    // Equal as a whole, indexes included: no card was rewritten with other contents or moved to a
    // new index.
    EXPECT_EQ(device(), cards);
}

TEST_F(ContactsSync, PhoneBHoldsWhatItCan) {
    Book book = edgeCaseBook();
    // The first URL has a scheme and must keep it; the second has none and must get the default
    // one.
    book.detail("ana", "ana-u1", kURL, "URLs", {{"type", "work"}, {"value", "https://work.example.org"}});
    book.detail("ana", "ana-u2", kURL, "URLs", {{"type", "home page"}, {"value", "www.example.org"}});
    // With these three URLs Zoë has six e-mails and URLs together, one more than the cap of 5.
    book.detail("zoe", "zoe-u1", kURL, "URLs", {{"type", "work"}, {"value", "a.example.org"}});
    book.detail("zoe", "zoe-u2", kURL, "URLs", {{"type", "work"}, {"value", "b.example.org"}});
    book.detail("zoe", "zoe-u3", kURL, "URLs", {{"type", "work"}, {"value", "c.example.org"}});
    // The birthday is a date and not a string, so it is set on the record that contact() returns.
    // Noon GMT keeps the day the same in a zone less than twelve hours away.
    book.contact("bo", {{"first name", "Bo"}, {"last name", "Rin"}})
        ->setObject(ZoCalendarDate::dateWithYear(1980, 5, 6, 12, 0, 0, ZoTimeZone::timeZoneWithName("GMT")),
                    HarloAttribute_Contacts_Contact_Birthday.get());
    book.commit();
    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    json cards = device();
    // The four contacts of the shared book and "bo".
    ASSERT_EQ(cards.size(), 5u) << cards.dump(1);
    for (auto& [i, c] : cards.items()) EXPECT_EQ(c["version"], "3.0");

    int companies = 0;
    // The company's card has no N field, so card() cannot find it, and the loop looks for the org
    // field instead.
    for (auto& [i, c] : cards.items())
        if (c.contains("org")) {
            ++companies;
            EXPECT_EQ(c["org"], "Acme Tools");
            EXPECT_FALSE(c.contains("n")) << "the phone has a company field: no name is made up";
        }
    EXPECT_EQ(companies, 1);
    json ana = card(cards, "Bela", "Ana");
    std::vector<std::string> numbers, urls;
    for (auto& t : ana["tel"]) numbers.push_back(t[1]);
    for (auto& u : ana["url"]) urls.push_back(u[1]);
    // The number of type "other" arrives here, after the mapped types, while phone A leaves it
    // out.
    EXPECT_EQ(numbers, (std::vector<std::string>{"222", "444", "111", "333"}));
    // The home page comes before the work URL although it was added second. Ana's four numbers and
    // two URLs are all expected, so the cap is not a plain count over numbers and URLs together.
    EXPECT_EQ(urls, (std::vector<std::string>{"http://www.example.org", "https://work.example.org"}));
    // The line break in the note becomes one blank, since this phone takes no new lines.
    EXPECT_EQ(ana["note"], "line one line two");
    // Ana has no birthday in the book, so the model's default is filled in.
    EXPECT_EQ(day(ana["bday"]), "19700101");
    EXPECT_EQ(day(card(cards, "Rin", "Bo")["bday"]), "19800506") << "an own birthday is kept";
    // No clean-up of e-mails on this phone, but the cap of 5 details: three
    // e-mails and three URLs share it in turn.
    json zoe = card(cards, "Ærøskøbing", "Zoë");
    std::vector<std::string> mails, zoeURLs;
    for (auto& m : zoe["email"]) mails.push_back(m[1]);
    for (auto& u : zoe["url"]) zoeURLs.push_back(u[1]);
    EXPECT_EQ(mails, (std::vector<std::string>{"bad@nodot", "two@at@example.org", "zoe@example.org"}));
    // Taking turns gives e-mail, URL, e-mail, URL, e-mail: that makes five, so c.example.org is
    // the one left out.
    EXPECT_EQ(zoeURLs, (std::vector<std::string>{"http://a.example.org", "http://b.example.org"}));

    // The second sync sends nothing: the details the cap took are refused.
    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    EXPECT_EQ(sent(), 0) << ::testing::PrintToString(calls);
    EXPECT_EQ(device(), cards);
}

namespace {

// The truth's contacts by "first last", as Python reads the file.
std::multiset<std::string> truthNames(const std::filesystem::path& file) {
    // A multiset, so that a contact written twice shows up as an extra entry. A missing name part
    // reads as empty, so a contact with a company alone would appear as a single blank.
    std::multiset<std::string> out;
    for (auto& [id, values] : pythonRecords(file)) {
        auto entity = values.find(HarloRecordEntityNameKey.utf8());
        if (entity == values.end() || entity->second != kContact) continue;
        out.insert(values["first name"] + " " + values["last name"]);
    }
    return out;
}

// Changes the first match and returns the text as it was if there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Edits the device folder between syncs the way a user edits the phone, and follows one change,
// one deletion and one addition into the truth and into the published list.
TEST_F(ContactsSync, ChangesOnThePhoneReachTheFrameworkAndTheListOfItsContacts) {
    Book book;
    book.contact("ana", {{"first name", "Ana"}, {"last name", "Bela"}});
    book.contact("lima", {{"first name", "Rui"}, {"last name", "Lima"}});
    book.commit();
    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    ASSERT_TRUE(published);
    EXPECT_EQ(published->count(), 0u) << "contacts the framework sent never join";

    auto classes = simphone::SimTransport::loadFolder(folder() / "device");
    auto& dc = classes["Contacts"];
    std::string anaIndex, limaIndex;
    // The test does not know which indexes the device gave the cards, so it finds them by family
    // name in the raw text.
    for (auto& [index, bytes] : dc.records) {
        if (bytes.find("Bela") != std::string::npos) anaIndex = index;
        if (bytes.find("Lima") != std::string::npos) limaIndex = index;
    }
    ASSERT_FALSE(anaIndex.empty());
    ASSERT_FALSE(limaIndex.empty());
    // An edit takes two steps throughout this test: the records themselves change, and the index
    // goes into the matching set of changes, here modified, below deleted and added.
    dc.records[anaIndex] = replaced(dc.records[anaIndex], "Ana", "Anna");
    dc.modified.insert(anaIndex);
    dc.records.erase(limaIndex);
    dc.deleted.insert(limaIndex);
    dc.records["2000"] = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Phone;Nova;;;\r\nTEL;TYPE=CELL:555\r\nEND:VCARD\r\n";
    dc.added.insert("2000");
    simphone::SimTransport::writeFolder(folder() / "device", classes);

    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    // Ana's new first name has arrived, Rui Lima is gone, and the contact made on the phone is
    // new.
    EXPECT_EQ(truthNames(root.file()), (std::multiset<std::string>{"Anna Bela", "Nova Phone"}));
    ASSERT_TRUE(published);
    // Ana is not in the list although she was edited on the phone, because she came from the
    // framework.
    EXPECT_EQ(strings(published->allObjects()), std::vector<std::string>{"Contacts:2000"});

    // Deleted on the phone, it leaves the list.
    classes = simphone::SimTransport::loadFolder(folder() / "device");
    classes["Contacts"].records.erase("2000");
    classes["Contacts"].deleted.insert("2000");
    simphone::SimTransport::writeFolder(folder() / "device", classes);
    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    EXPECT_EQ(truthNames(root.file()), (std::multiset<std::string>{"Anna Bela"}));
    ASSERT_TRUE(published);
    EXPECT_EQ(published->count(), 0u);

    // Nothing changed: nothing is sent, and the truth stays.
    const std::string before = tressel::testing::pythonTruth(root.file());
    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    EXPECT_EQ(sent(), 0) << ::testing::PrintToString(calls);
    EXPECT_EQ(tressel::testing::pythonTruth(root.file()), before);
}

// Each case breaks one demand of a model's data class. The sync must then return an error, log the
// reason and leave the device without a record.
TEST_F(ContactsSync, ADescriptionThatCannotWorkEndsTheSyncBeforeItTouchesAnything) {
    struct {
        const char* what;
        PhoneModel model;
        const char* reason;
    } cases[] = {
        {"groups for a client without Group records", phoneB(), "asks for groups"},
        {"no last-name formatter for a one-field phone", phoneA(), "there must be a fieldFormatter for the last name"},
        {"no street formatter for the whole address", phoneA(), "there must be a fieldFormatter for the street field"},
    };
    // The data class still asks for groups, but the client no longer has the Group entity.
    cases[0].model.keys.erase(kGroup);
    cases[1].model.formatting = props({{kContact.c_str(), props({{"notes", props({{"maxLength", num(20)}})}})}});
    // Keeps the last-name formatter, so that this case gets past the check of the one before it
    // and fails on the street. The address has a formatter, but for the city.
    cases[2].model.formatting = props({{kContact.c_str(), props({{"last name", props({{"maxLength", num(20)}})}})},
                                       {kAddress.c_str(), props({{"city", props({{"maxLength", num(20)}})}})}});
    Book book;
    book.contact("ana", {{"first name", "Ana"}});
    book.commit();
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        client = nullptr;
        // A client of its own per case, with the entities of the case.
        std::map<std::string, std::vector<std::string>> entities;
        for (auto& e : c.model.entities()) entities[e] = {};
        // The ids run from client.broken1 to client.broken3, so no case takes over a client from
        // another.
        client = registerClient("client.broken" + std::to_string(++n), entities);
        // The capture has to start before the sync, because the reason is looked for in the log
        // and not in the returned error.
        base_teste::LogCapture log;
        Ref<ZoError> e = sync(c.model);
        ASSERT_TRUE(e);
        EXPECT_TRUE(log.contains(c.reason)) << c.reason;
        // Other calls may still appear; what must not appear is one that begins by sending cards,
        // reading all records or asking for additions.
        for (auto& call : calls)
            EXPECT_TRUE(call.rfind("sendAdditions", 0) != 0 && call.rfind("allRecords", 0) != 0 &&
                        call.rfind("added", 0) != 0) << call;
        // The cases share one device folder, so this also shows that no earlier case wrote to it.
        EXPECT_TRUE(device().empty());
    }
}

TEST_F(ContactsSync, GroupsFollowTheContactsWithTheirPhoneIndexes) {
    Book book;
    book.contact("ana", {{"first name", "Ana"}, {"last name", "Bela"}});
    book.contact("bo", {{"first name", "Bo"}, {"last name", "Rin"}});
    book.contact("acme", {{"company name", "Acme Tools"}});  // the phone refuses it
    book.group("club", "Club", {"ana", "acme"});
    book.group("band", "Band", {"ana", "bo"});
    book.group("empty", "Empty", {});
    book.commit();
    simphone::Scenario refusing;
    // Makes the device refuse a card that contains "Acme". The scenario holds for the one sync it
    // is passed to.
    refusing.refuseContaining["Acme"] = 5000;
    { Ref<ZoError> e = sync(phoneB(), refusing); ASSERT_FALSE(e) << text(e); }
    // The contacts are written first, then the groups.
    std::vector<std::string> sends;
    for (auto& c : calls)
        if (c.rfind("sendAdditions", 0) == 0 || c == "endOfUpdate") sends.push_back(c);
    // Both batches carry the data class name Contacts: the first is the contacts, the second the
    // groups, and the update ends after both. The order matters because a group needs the indexes
    // its members got on the phone.
    EXPECT_EQ(sends, (std::vector<std::string>{"sendAdditions Contacts", "sendAdditions Contacts", "endOfUpdate"}));
    // What the store sent: members as the phone's indexes, those not on the
    // phone left out.
    json store = json::parse(run("/usr/bin/python3 " + std::string(SHAPING_ORACLES) +
                                 "/../../../engine/tests/oracles/store_dump.py '" +
                                 (folder() / "stores" / "Contacts.db").string() + "'"));
    std::map<std::string, std::string> indexOf;
    std::map<std::string, json> groups;
    for (auto& [key, value] : store.items()) {
        // Entries of other kinds, and those without a "common" part, are skipped.
        if (key.rfind("Contacts:", 0) != 0 || !value.contains("common")) continue;
        const json& common = value["common"];
        // Groups are kept by name, while contacts give the phone index that stands after
        // "Contacts:" in the key. That prefix has nine characters, hence substr(9): "Contacts:12"
        // gives "12".
        if (common[E] == kGroup) groups[common["name"]] = common["members"];
        else if (common.contains("first name")) indexOf[common["first name"]] = key.substr(9);
    }
    ASSERT_EQ(indexOf.size(), 2u) << store.dump();
    ASSERT_EQ(groups.size(), 3u) << store.dump();
    // The club has Ana and Acme in the book, but Acme was refused and has no index on the phone,
    // so Ana's is the one member left.
    EXPECT_EQ(groups["Club"], json::array({indexOf["Ana"]}));
    EXPECT_EQ(groups["Band"], json::array({indexOf["Ana"], indexOf["Bo"]}));
    // A group without members is still sent, with an empty list.
    EXPECT_EQ(groups["Empty"], json::array());
    ASSERT_TRUE(refusals);
    EXPECT_EQ(strings(refusals->objectForKey(ZoStr("Contacts"))), std::vector<std::string>{"Acme Tools"});

    // Nothing changed: nothing is sent.
    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    // This sync runs without the refusing scenario, so the phone would now take the Acme card.
    // That nothing is sent shows the refused contact is not offered again.
    EXPECT_EQ(sent(), 0) << ::testing::PrintToString(calls);
}

// Acme has no first or last name, so the report must fall back on the company name. There are no
// groups here, which shows that the report does not depend on them.
TEST_F(ContactsSync, ARefusedContactIsReportedByItsName) {
    Book book;
    book.contact("ana", {{"first name", "Ana"}, {"last name", "Bela"}});
    book.contact("acme", {{"company name", "Acme Tools"}});
    book.commit();
    simphone::Scenario refusing;
    refusing.refuseContaining["Acme"] = 5000;
    { Ref<ZoError> e = sync(phoneB(), refusing); ASSERT_FALSE(e) << text(e); }
    ASSERT_TRUE(refusals);
    EXPECT_EQ(strings(refusals->objectForKey(ZoStr("Contacts"))), std::vector<std::string>{"Acme Tools"});
}

namespace {

// The contacts host run once over the folder; 0, 137 when it was killed, else 1.
int host(const std::filesystem::path& truth, const std::filesystem::path& folder, const std::string& killAtNamed = "") {
    // Runs the sync in a process of its own, so that it can be killed halfway as a real host might
    // be. The truth and the folder on disk are what it shares with the test.
    os::Comando cmd;
    cmd.programa = CONTACTS_HOST;
    cmd.args = {"--folder", folder.string()};
    // Without a name the host runs to its end; with one it is killed the first time it reaches
    // that point.
    if (!killAtNamed.empty()) cmd.args.insert(cmd.args.end(), {"--kill-at-named", killAtNamed, "--occurrence", "1"});
    cmd.saida = os::Saida::capturar();
    // Points the host's framework at the truth of this test.
    cmd.ambienteExtra = {{"TRESSEL_ROOT", truth.string()}};
    auto [p, err] = os::Processo::iniciar(cmd);
    EXPECT_TRUE(p) << err.mensagem();
    // A process that did not start gives -1, which is neither a kill nor a failed run, and the
    // failed expectation above tells why.
    if (!p) return -1;
    std::string output;
    // A host that hangs is given up after two minutes instead of blocking the test.
    auto [ctx, cancel] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(120));
    os::Erro waited = p->esperar(ctx, [&](std::string_view piece) { output.append(piece); });
    if (std::getenv("CONTACTS_DEBUG")) std::printf("---- host run\n%s\n", output.c_str());
    if (!waited) return 0;
    // The kill is recognized by the number in the error's text. 137 is 128 + 9, the usual exit
    // code for a process ended by SIGKILL.
    return waited.mensagem().find("137") != std::string::npos ? 137 : 1;
}

}  // namespace

TEST_F(ContactsSync, AHostKilledBeforeTheGroupsCompletesThemWhenRunAgain) {
    Book book;
    book.contact("ana", {{"first name", "Ana"}, {"last name", "Bela"}});
    book.contact("bo", {{"first name", "Bo"}, {"last name", "Rin"}});
    book.group("club", "Club", {"ana", "bo"});
    book.group("band", "Band", {"bo"});
    book.commit();
    std::map<std::string, std::vector<std::string>> entities;
    for (auto& e : phoneB().entities()) entities[e] = {};
    // This test does not go through sync(), so it registers the client itself, under the id that
    // sync() would use.
    client = registerClient("client.phone", entities);
    ASSERT_TRUE(client);

    // Killed once the contacts' batch is on the phone, before the groups are pulled.
    ASSERT_EQ(host(root.path(), folder(), "applied Contacts"), 137);
    // Reads the device anew at each call, so the same check serves before and after the second
    // run. Cards without an N field, the groups among them, are left out.
    auto named = [&] {
        std::multiset<std::string> out;
        const json cards = device();
        for (auto& [i, c] : cards.items())
            if (c.contains("n")) out.insert(c["n"][1].get<std::string>() + " " + c["n"][0].get<std::string>());
        return out;
    };
    EXPECT_EQ(named(), (std::multiset<std::string>{"Ana Bela", "Bo Rin"}));
    EXPECT_EQ(device().size(), 2u) << "no group yet";

    // The second run works on the folder the killed one left behind and has to finish what is
    // missing without adding the contacts again.
    ASSERT_EQ(host(root.path(), folder()), 0);
    EXPECT_EQ(named(), (std::multiset<std::string>{"Ana Bela", "Bo Rin"})) << "no contact twice";
    // The truth must not have doubled either: the cards already on the phone are not taken for
    // contacts made there.
    EXPECT_EQ(truthNames(root.file()), (std::multiset<std::string>{"Ana Bela", "Bo Rin"}));
    json store = json::parse(run("/usr/bin/python3 " + std::string(SHAPING_ORACLES) +
                                 "/../../../engine/tests/oracles/store_dump.py '" +
                                 (folder() / "stores" / "Contacts.db").string() + "'"));
    std::map<std::string, std::string> indexOf;
    // Sets, because the order of the members does not matter here.
    std::map<std::string, std::set<std::string>> groups;
    for (auto& [key, value] : store.items()) {
        if (key.rfind("Contacts:", 0) != 0 || !value.contains("common")) continue;
        const json& common = value["common"];
        if (common[E] == kGroup) {
            for (auto& m : common["members"]) groups[common["name"]].insert(m.get<std::string>());
        } else if (common.contains("first name")) {
            indexOf[common["first name"]] = key.substr(9);
        }
    }
    ASSERT_EQ(indexOf.size(), 2u) << store.dump();
    EXPECT_EQ(groups["Club"], (std::set<std::string>{indexOf["Ana"], indexOf["Bo"]})) << store.dump();
    EXPECT_EQ(groups["Band"], std::set<std::string>{indexOf["Bo"]}) << store.dump();
    // Two contacts and two groups; the groups are records of the same device file.
    EXPECT_EQ(device().size(), 4u);
}

TEST_F(ContactsSync, TheClientsFiltersKeepWhatTheyRefuseAwayAndSpareThePhonesOwnContacts) {
    Book book;
    // Writes both sides, the group's members and each member's parent groups. The members must
    // already be in the book, and a contact ends up with the last group it was given, since its
    // list is replaced.
    auto groupWithUid = [&](const std::string& id, const char* name, const char* uid, std::vector<std::string> members) {
        book.group(id, name, members);
        book.records[id]->setObject(ZoStr(uid), HarloAttribute_Contacts_Group_GlobalIdentifier.get());
        for (auto& m : members)
            book.records[m]->setObject(ZoArray::arrayWithObject(ZoStr(id)), HarloRelationship_Contacts_Contact_ParentGroups.get());
    };
    book.contact("ana", {{"first name", "Ana"}, {"last name", "Bela"}});
    book.contact("bo", {{"first name", "Bo"}, {"last name", "Rin"}});
    // It has a number and belongs to the allowed group, so the filter for empty contacts is the
    // one that can hold it back.
    book.contact("nameless", {{"notes", "no name at all"}});
    book.detail("nameless", "nameless-m", kPhone, "phone numbers", {{"type", "mobile"}, {"value", "777"}});
    // The contact itself is fine and must stay; of its two numbers the fax is the one to go. Mia
    // below is the same case for e-mails.
    book.contact("fax", {{"first name", "Fax"}, {"last name", "Owner"}});
    book.detail("fax", "fax-h", kPhone, "phone numbers", {{"type", "home fax"}, {"value", "555"}});
    book.detail("fax", "fax-m", kPhone, "phone numbers", {{"type", "mobile"}, {"value", "666"}});
    book.contact("mia", {{"first name", "Mia"}, {"last name", "Mail"}});
    book.detail("mia", "mia-1", kMail, "email addresses", {{"type", "work"}, {"value", "bad@nodot"}});
    book.detail("mia", "mia-2", kMail, "email addresses", {{"type", "home"}, {"value", "mia@example.org"}});
    groupWithUid("friends", "Friends", "GLOBAL-FRIENDS", {"ana", "nameless", "fax", "mia"});
    // Bo is a complete contact, so being in this group alone is what keeps him off the phone.
    groupWithUid("work", "Work", "GLOBAL-WORK", {"bo"});
    book.commit();

    // The client's filters, installed as a host would.
    std::map<std::string, std::vector<std::string>> entities;
    for (auto& e : phoneB().entities()) entities[e] = {};
    // Registered here and not in sync(), because the filters have to be in place before the first
    // sync.
    client = registerClient("client.phone", entities);
    ASSERT_TRUE(client);
    // The group filter is given the group's global identifier and not its name or record id. The
    // other three look at contacts, numbers and e-mails in turn.
    client->setFilters(ZoArray::arrayWithObjects(
        {QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(
             client->clientIdentifier(), ZoSet::setWithObjects({ZoStr("GLOBAL-FRIENDS")})),
         make<QLOSyncFilterEmptyContact>(), make<QLOSyncFaxFilter>(), make<QLOSyncMalformedEmailFilter>()}));

    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    json cards = device();
    std::set<std::string> families;
    for (auto& [i, c] : cards.items())
        if (c.contains("n")) families.insert(c["n"][0].get<std::string>());
    // Rin is kept away by the group filter, and the contact without a name by the one for empty
    // contacts.
    EXPECT_EQ(families, (std::set<std::string>{"Bela", "Owner", "Mail"})) << cards.dump(1);
    std::vector<std::string> numbers, mails;
    json fax = card(cards, "Owner", "Fax"), mia = card(cards, "Mail", "Mia");
    for (auto& t : fax["tel"]) numbers.push_back(t[1]);
    for (auto& m : mia["email"]) mails.push_back(m[1]);
    EXPECT_EQ(numbers, std::vector<std::string>{"666"}) << "the fax number stays away";
    EXPECT_EQ(mails, std::vector<std::string>{"mia@example.org"}) << "the malformed address stays away";

    // A contact made on the phone, in no group.
    auto classes = simphone::SimTransport::loadFolder(folder() / "device");
    auto& dc = classes["Contacts"];
    // It belongs to no group, so the group filter would refuse it if it were treated like a
    // contact of the framework.
    dc.records["2000"] = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Phone;Nova;;;\r\nTEL;TYPE=CELL:555\r\nEND:VCARD\r\n";
    dc.added.insert("2000");
    simphone::SimTransport::writeFolder(folder() / "device", classes);
    { Ref<ZoError> e = sync(phoneB()); ASSERT_FALSE(e) << text(e); }
    ASSERT_TRUE(published);
    EXPECT_EQ(strings(published->allObjects()), std::vector<std::string>{"Contacts:2000"});
    // It survives the group filter, this sync and the next.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        cards = device();
        // Called for its check alone: it records a failure when the card is missing.
        card(cards, "Phone", "Nova");
        // Exactly one, so the contact was neither removed from the truth nor added twice.
        EXPECT_EQ(truthNames(root.file()).count("Nova Phone"), 1u);
        // The first round checks the sync made above the loop, and the second checks the one made
        // here, so no sync is needed after the last round.
        if (round == 0) {
            Ref<ZoError> e = sync(phoneB());
            ASSERT_FALSE(e) << text(e);
        }
    }
}
