// Filters: they hold records back from a client's pull, judge again when
// they change, run on the framework's thread, and a filter this process
// cannot decode fails the prepare instead of letting records through.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "comando_host.hpp"
#include "session_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;

namespace {

// Client a pushes Ana, and Rui with the phone number 555, and client b pulls them through filters,
// so what b receives shows what the filters let through. Filters are stored with the client as
// archives and decoded again for a prepare, which is why the filter classes have coder methods and
// why registration matters. The tests either change b's filters between pulls and compare the
// changes, or store a filter that cannot be decoded and expect the prepare to fail. The two
// counters are atomic because the filter runs off the main thread.
std::atomic<int> judged{0};
std::atomic<int> judgedOnMain{0};

// Holds back the contacts with one first name.
class FirstNameFilter : public HarloFiltering {
    ZO_DECLARE_CLASS(FirstNameFilter)
public:
    FirstNameFilter() = default;
    // Null means that no name is refused and every contact passes.
    Ref<ZoString> refused;
    // Names contacts only, yet the first test expects 555 to be held back as well, through its
    // link to Rui.
    Ref<ZoArray> supportedEntityNames() const override {
        return ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get());
    }
    // True lets the record through. With "Rui" refused, "Ana" gives true and "Rui" false; a record
    // whose first name is missing or not a string passes.
    bool shouldApplyRecord(ZoDictionary* record, ZoString*) override {
        ++judged;
        if (ZoThread::isMainThread()) ++judgedOnMain;
        auto* name = cast<ZoString>(record->objectForKey("first name"));
        return !name || !refused || !name->isEqualToString(refused);
    }
    // The key must stay the same as in initWithCoder, or the refused name is lost between setting
    // the filter and judging with it.
    void encodeWithCoder(ZoCoder* c) const override { c->encodeObject(refused, "refused"); }
    Ref<ZoObject> initWithCoder(ZoCoder* c) override {
        refused = cast<ZoString>(c->decodeObjectForKey("refused"));
        return self();
    }
};
ZO_DEFINE_CLASS(FirstNameFilter, HarloFiltering)
// Its archives decode in this process's filter lists.
[[maybe_unused]] const bool kFirstNameFilterRegistered = (HarloFiltering::registerFilterClasses({FirstNameFilter::staticClass()}), true);

// A filter class this process can decode but never listed for filter archives.
class UnlistedFilter : public HarloFiltering {
    ZO_DECLARE_CLASS(UnlistedFilter)
public:
    UnlistedFilter() = default;
    Ref<ZoArray> supportedEntityNames() const override {
        return ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get());
    }
    // Refuses nothing, so when a prepare fails with this filter the cause is its class and not its
    // judgement.
    bool shouldApplyRecord(ZoDictionary*, ZoString*) override { return true; }
    void encodeWithCoder(ZoCoder*) const override {}
    Ref<ZoObject> initWithCoder(ZoCoder*) override { return self(); }
};
ZO_DEFINE_CLASS(UnlistedFilter, HarloFiltering)

const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();

Ref<ZoArray> entities() { return names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_PhoneNumber}); }

Ref<ZoArray> filterRefusing(const char* name) {
    auto f = make<FirstNameFilter>();
    f->refused = ZoStr(name);
    return ZoArray::arrayWithObject(f);
}

// Every test starts from a truth that holds a's three committed records, none of which b has
// pulled yet.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        std::map<std::string, std::vector<std::string>> held = {
            {kContact, {"first name", "phone numbers"}}, {kPhone, {"value", "contact"}}};
        a = registerClient("client.a", held);
        b = registerClient("client.b", held);
        auto session = beginSession(a, entities());
        auto ana = record(HarloEntity_Contacts_Contact, {{"first name", "Ana"}});
        auto rui = record(HarloEntity_Contacts_Contact, {{"first name", "Rui"}});
        // Names the number by its identifier before it is pushed. Both ends of the link are set,
        // Rui to a3 and the number to a2, and both go in the same session.
        setList(rui, "phone numbers", {"a3"});
        auto number = record(HarloEntity_Contacts_PhoneNumber, {{"value", "555"}});
        setList(number, "contact", {"a2"});
        session->pushChangesFromRecord(ana, ZoStr("a1"));
        session->pushChangesFromRecord(rui, ZoStr("a2"));
        session->pushChangesFromRecord(number, ZoStr("a3"));
        session->finishSyncing();
    }

    // b's pull: identifier -> (type, first name or value).
    std::map<std::string, std::pair<ZoInteger, std::string>> pullOfB(std::map<std::string, std::string> rename = {}) {
        std::map<std::string, std::pair<ZoInteger, std::string>> out;
        auto session = beginSession(b, entities());
        EXPECT_TRUE(preparePull(session, entities()));
        auto changes = pullAll(session, entities());
        for (const auto& [id, c] : changes) {
            // Stays empty for a change without a record, such as a delete, so that change keeps
            // the identifier b already knows.
            std::string what;
            if (c->record()) {
                what = text(c->record()->objectForKey("first name"));
                if (what == "<none>") what = text(c->record()->objectForKey("value"));
            }
            // The new name is looked up by content because the test cannot know the identifier the
            // pull offers. With {"Ana", "b1"}, Ana is accepted as b1; what is not listed keeps its
            // identifier.
            auto it = rename.find(what);
            std::string newId = it == rename.end() ? id : it->second;
            out[newId] = {c->type(), what};
            session->clientAcceptedChangesForRecordWithIdentifier(ZoStr(id), nullptr, ZoStr(newId));
        }
        // The next pull starts from what was accepted here; without the finish, the later pulls in
        // the first test would offer the same records again.
        session->finishSyncing();
        return out;
    }

    TruthRoot root;
    Ref<HarloClient> a, b;
};

TEST_F(FilterTest, HoldBackJudgeAgainOnChangeAndRunOffTheClientsThread) {
    b->setFilters(filterRefusing("Rui"));
    // The counters are shared by the whole process, so they are reset just before the pull they
    // should measure.
    judged = 0;
    judgedOnMain = 0;
    auto first = pullOfB({{"Ana", "b1"}});
    // Rui is held back, and his number goes with him.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first["b1"], (std::pair<ZoInteger, std::string>{HarloChangeTypeAdd, "Ana"}));
    // Guards the next check: a filter that never ran would also show zero judgements on the main
    // thread.
    EXPECT_GT(judged.load(), 0);
    EXPECT_EQ(judgedOnMain.load(), 0) << "filters run on the framework's thread";

    // Nothing new: nothing pulled.
    EXPECT_TRUE(pullOfB().empty());

    // Another filter: Ana now filtered out goes, Rui and his number come.
    b->setFilters(filterRefusing("Ana"));
    auto second = pullOfB({{"Rui", "b2"}, {"555", "b3"}});
    ASSERT_EQ(second.size(), 3u);
    // Ana is deleted for b only. The truth still has her, and she comes back as b4 once the
    // filters are gone.
    EXPECT_EQ(second["b1"].first, HarloChangeTypeDelete);
    EXPECT_EQ(second["b2"], (std::pair<ZoInteger, std::string>{HarloChangeTypeAdd, "Rui"}));
    EXPECT_EQ(second["b3"], (std::pair<ZoInteger, std::string>{HarloChangeTypeAdd, "555"}));
    auto m = pythonMappings(root.file())["client.b"];
    // The delete also removes b's mapping for Ana, while Rui's new one is kept.
    EXPECT_EQ(m.count("b1"), 0u);
    EXPECT_EQ(m.count("b2"), 1u);

    // No filters: everything the client does not hold comes.
    b->setFilters(nullptr);
    auto third = pullOfB({{"Ana", "b4"}});
    // Only Ana comes, since b already holds Rui and 555 from the second pull.
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third["b4"].second, "Ana");
}

TEST_F(FilterTest, AFilterThisProcessCannotDecodeFailsThePrepare) {
    // Stored first so that there is an archive to alter. The script unpacks two layers, the
    // client's state and the filter archive inside it, changes the class name in the inner one,
    // and packs both again in binary form.
    b->setFilters(filterRefusing("Rui"));
    // Another process stored a filter of a class this one does not know.
    teste::rodarPython(R"(
import sqlite3, plistlib, sys
c = sqlite3.connect(sys.stdin.read().strip())
(blob,) = c.execute("SELECT state FROM clients WHERE id = 'client.b'").fetchone()
state = plistlib.loads(blob)
archive = plistlib.loads(state['Filters'])
for o in archive['$objects']:
    if isinstance(o, dict) and o.get('$classname') == 'FirstNameFilter':
        o['$classname'] = 'FilterOfAnotherProcess'
state['Filters'] = plistlib.dumps(archive, fmt=plistlib.FMT_BINARY)
c.execute("UPDATE clients SET state = ? WHERE id = 'client.b'", (plistlib.dumps(state, fmt=plistlib.FMT_BINARY),))
c.commit()
)",
                       teste::caminhoNoHost(root.file()));
    // The filter set above was valid, so a null here shows that the answer comes from the altered
    // archive.
    EXPECT_FALSE(b->filters());
    auto session = beginSession(b, entities());
    EXPECT_FALSE(preparePull(session, entities())) << "the prepare fails rather than send Rui";
    // A failed prepare leaves the session open, so the caller still has to cancel it.
    EXPECT_FALSE(session->isCancelled());
    session->cancelSyncing();
    EXPECT_TRUE(pythonMappings(root.file())["client.b"].empty());
}

}  // namespace

TEST_F(FilterTest, AFilterOfAClassNotListedForFilterArchivesFailsThePrepare) {
    // This process could decode it, but it is not listed.
    auto unlisted = make<UnlistedFilter>();
    struct {
        const char* what;
        Ref<ZoArray> filters;
        // Whether the prepare should succeed. The mixed row shows that one unlisted filter fails
        // the whole prepare, even beside a listed one.
        bool prepares;
    } cases[] = {
        {"listed", filterRefusing("Rui"), true},
        {"not listed", ZoArray::arrayWithObject(unlisted), false},
        {"a listed one beside one not listed", ZoArray::arrayWithObjects({filterRefusing("Rui")->objectAtIndex(0), unlisted}),
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        b->setFilters(c.filters);
        auto session = beginSession(b, entities());
        EXPECT_EQ(preparePull(session, entities()), c.prepares);
        // Cancels after a successful prepare too, so no row accepts anything and b is free to
        // begin again in the next one.
        session->cancelSyncing();
    }
}
