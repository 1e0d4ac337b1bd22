// The calendar list over a real session of the framework stand-in and a
// real "CalendarsList" file, read back with Python's plistlib.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base_teste/LogCapture.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "comando_host.hpp"
#include "pasta_temp.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping/QLOSyncCalendarList.hpp"
#include "shaping_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;

namespace {

// The schema names are kept as UTF-8 strings because the helpers take C strings or std::string,
// and pythonCalendars splices kTitle and kUid into the script it runs.
const std::string kCalendar = HarloEntity_Calendars_Calendar.utf8();
const std::string kTitle = HarloAttribute_Calendars_Calendar_Title.utf8();
const std::string kUid = engine::QLOGlobalIdentifierKey.utf8();

// The read-only flag is written even when false, while the global identifier is left out when uid
// is null. A reader can therefore tell "not read-only" from "no such attribute", and the file
// shows None for the identifier of a calendar built without one.
Ref<ZoMutableDictionary> calendar(const char* title, bool readOnly, const char* uid = nullptr) {
    auto r = tressel::testing::record(HarloEntity_Calendars_Calendar, {{kTitle.c_str(), title}});
    r->setObject(readOnly ? ZoNumber::yes() : ZoNumber::no(), HarloAttribute_Calendars_Calendar_ReadOnly.get());
    if (uid) r->setObject(ZoStr(uid), engine::QLOGlobalIdentifierKey.get());
    return r;
}

// The host's store: records by key, with its lock counted.
class CopyStore : public ZoObject, public QLOSyncLocalCopyStore {
public:
    std::map<std::string, Ref<ZoDictionary>> records;
    // Two counters instead of one flag: a test can see both that the lock was given back and how
    // often it was taken.
    int locked = 0, unlocked = 0;
    bool raise = false;
    void lock() override { ++locked; }
    void unlock() override { ++unlocked; }
    // The exception leaves before the lookup, so a caller that took the lock must release it while
    // unwinding. An unknown key is no error and yields null.
    Ref<ZoDictionary> objectForKey(const ZoString* key) override {
        if (raise) ZoException::raise(ZoInternalInconsistencyException, "store broken");
        auto it = records.find(key->utf8());
        return it == records.end() ? nullptr : it->second;
    }
};

// The titles (and read-only flags) of a "CalendarsList" file by identifier,
// as plistlib reads it.
std::string pythonCalendars(const std::filesystem::path& file) {
    // The path travels on standard input, in the form the Python host sees, and strip() drops
    // surrounding white space. Keys are sorted so that two reads of equal files give equal text. A
    // missing attribute prints as None, so a framework calendar without a global identifier reads
    // "<id> = Home False None".
    return teste::rodarPython(
        "import plistlib, sys\n"
        "d = plistlib.load(open(sys.stdin.read().strip(), 'rb'))\n"
        "for k in sorted(d):\n"
        "    r = d[k]\n"
        "    print(k, '=', r.get('" + kTitle + "'), r.get('" + HarloAttribute_Calendars_Calendar_ReadOnly.utf8() + "'), r.get('" + kUid +
            "'))\n",
        teste::caminhoNoHost(file));
}

class CalendarListTest : public ::testing::Test {
protected:
    // The source client pushes Home and Work and finishes its session before the phone's client is
    // registered. The first sync of the phone therefore has exactly these two calendars to pull.
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        source = registerClient("client.source", {{kCalendar, {}}});
        ASSERT_TRUE(source);
        auto s = beginSession(source, names({kCalendar}));
        ASSERT_TRUE(s);
        s->pushChangesFromRecord(calendar("Home", false), ZoStr("home"));
        s->pushChangesFromRecord(calendar("Work", true), ZoStr("work"));
        s->finishSyncing();
        phoneClient = registerClient("client.phone", {{kCalendar, {}}});
        ASSERT_TRUE(phoneClient);
        phone = TestPhone::phoneWithKeys({{kCalendar, {HarloRecordEntityNameKey.utf8(), kTitle}}});
    }
    void TearDown() override {
        // Tests that stop in the middle of a sync leave their session open, and it is cancelled
        // here. A session that pullAndFinish has closed must not be cancelled again, hence the
        // flag.
        if (session && !finished) session->cancelSyncing();
    }
    // A sync's session and list; settings as given.
    void begin(ZoMutableDictionary* settings = nullptr) {
        // The previous session must be finished or cancelled before this call: the member is
        // overwritten, and TearDown could then no longer reach the old one.
        session = beginSession(phoneClient, names({kCalendar}));
        ASSERT_TRUE(session);
        finished = false;
        manager = TestConduitManager::managerWithPhone(phone, phoneClient, session);
        // Null settings become an empty dictionary. The temporary behind get() lives until the
        // call has returned.
        manager->setSyncSettings(settings ? settings : ZoMutableDictionary::dictionary().get());
        // Each sync gets a new list over the same path, so what one sync knows of an earlier one
        // can come only from the file or the framework.
        list = QLOSyncCalendarList::initWithPath(ZoStr(file().string()), manager);
    }
    // The list is written before the session hears that the changes were committed, so the
    // framework counts them as taken only once the write has been tried. If the pull cannot be
    // prepared, the assertion leaves early with finished still false, and TearDown cancels the
    // session.
    void pullAndFinish() {
        ASSERT_TRUE(preparePull(session, names({kCalendar})));
        list->pullCalendars();
        list->commitChanges();
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
        finished = true;
    }
    // What the source client pulls next: title -> change type.
    std::map<std::string, int> sourcePulls() {
        // Opens a session of the other client, which shows what the phone's sync really brought
        // into the framework. A change without a record is filed under its identifier instead of a
        // title. On failure the map stays empty, so a caller expecting a count of 1 fails too.
        auto s = beginSession(source, names({kCalendar}));
        EXPECT_TRUE(s);
        std::map<std::string, int> out;
        if (!s || !preparePull(s, names({kCalendar}))) return out;
        auto changes = tressel::testing::pullAll(s, names({kCalendar}));
        for (auto& [id, c] : changes) out[c->record() ? text(c->record()->objectForKey(ZoStr(kTitle))) : id] = static_cast<int>(c->type());
        // The changes are accepted and committed so that this session ends as a complete sync of
        // the source client.
        tressel::testing::acceptAll(s, changes);
        s->clientCommittedAcceptedChanges();
        s->finishSyncing();
        return out;
    }
    std::filesystem::path file() const { return folder.caminho() / "CalendarsList"; }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (auto& e : list->calendars()->entries()) out.push_back(text(cast<ZoDictionary>(e.value)->objectForKey(ZoStr(kTitle))));
        // Sorted, so that comparisons do not depend on the order in which the dictionary hands out
        // its entries.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are destroyed in reverse order: the list, manager, phone and session go first, then
    // the folder with the file, and the truth root last.
    TruthRoot root;
    teste::PastaTemp folder;
    Ref<HarloClient> source, phoneClient;
    Ref<HarloSession> session;
    Ref<TestPhone> phone;
    Ref<TestConduitManager> manager;
    Ref<QLOSyncCalendarList> list;
    bool finished = false;
};

}  // namespace

TEST_F(CalendarListTest, FirstSyncFillsTheFileAndTheNextSyncReadsIt) {
    base_teste::LogCapture log;
    begin();
    list->prepareToPushCalendar();
    EXPECT_TRUE(log.contains("first time, clientDidResetEntityNames: Calendars"));
    list->pushCalendarsIfNeeded();
    pullAndFinish();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Home", "Work"}));
    std::string read = pythonCalendars(file());
    // The trailing None is the global identifier, which the source client's records do not carry.
    EXPECT_NE(read.find("= Home False None"), std::string::npos) << read;
    EXPECT_NE(read.find("= Work True None"), std::string::npos) << read;

    // The next sync starts from the file, pushes nothing and pulls nothing.
    base_teste::LogCapture again;
    begin();
    list->prepareToPushCalendar();
    EXPECT_FALSE(again.contains("first time"));
    // The titles are there before the pull, so they came from the file and not from the framework.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Home", "Work"}));
    list->pushCalendarsIfNeeded();
    EXPECT_FALSE(again.contains("have to push all calendars"));
    pullAndFinish();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Home", "Work"}));
    // Comparing the whole text also catches changed identifiers or flags, which the titles alone
    // would hide.
    EXPECT_EQ(pythonCalendars(file()), read);
}

TEST_F(CalendarListTest, AResetSyncKeepsOnlyTheFrameworksCalendars) {
    begin();
    list->prepareToPushCalendar();
    pullAndFinish();
    // A stale calendar in the file, then the framework replaces the client's.
    auto stale = cast<ZoMutableDictionary>(list->calendars()->mutableCopy());
    // The extra calendar goes into a copy that is written to the file. The next list reads it from
    // there, while the framework has never heard of it.
    stale->setObject(calendar("Gone", false), ZoStr("gone"));
    ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(stale, ZoStr(file().string()), ZoPropertyListXMLFormat_v1_0, true));
    phoneClient->setShouldReplaceClientRecords(true, names({kCalendar}));
    base_teste::LogCapture log;
    begin();
    list->prepareToPushCalendar();
    // The framework sends the client's records again.
    session->clientDidResetEntityNames(names({kCalendar}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Gone", "Home", "Work"}));
    // Up to here the reset has only been noted, and "Gone" was still listed. The pull is what
    // drops the calendars the framework does not send again.
    pullAndFinish();
    EXPECT_TRUE(log.contains("should reset cals"));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Home", "Work"}));
    EXPECT_EQ(pythonCalendars(file()).find("Gone"), std::string::npos);
}

TEST_F(CalendarListTest, ASlowSyncPushesEveryStoredCalendar) {
    // A file from an earlier life of the device: the dummy calendar and one
    // made for a host-named calendar.
    auto stored = ZoMutableDictionary::dictionary();
    stored->setObject(calendar("Phone Calendar", false), QLODummyCalendarIdentifier.get());
    stored->setObject(calendar("Trips", false, "host-trips"), ZoStr("fatherCalID:1234"));
    ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(stored, ZoStr(file().string()), ZoPropertyListXMLFormat_v1_0, true));
    base_teste::LogCapture log;
    begin();  // the client's first sync: everything is pushed
    list->prepareToPushCalendar();
    list->pushCalendarsIfNeeded();
    EXPECT_TRUE(log.contains("have to push all calendars"));
    pullAndFinish();
    // The source client pulls after the phone's session has finished. A count of 1 for both titles
    // shows that the dummy calendar and the one with a host identifier both reached the framework.
    auto pulled = sourcePulls();
    EXPECT_EQ(pulled.count("Phone Calendar"), 1u);
    EXPECT_EQ(pulled.count("Trips"), 1u);
}

TEST_F(CalendarListTest, RefreshForgetsTheCalendarsOnce) {
    begin();
    list->prepareToPushCalendar();
    pullAndFinish();
    ASSERT_TRUE(std::filesystem::exists(file()));
    base_teste::LogCapture log;
    begin();
    list->prepareToPushCalendar();
    // The file and the calendars in memory go at once, without waiting for a commit or a pull.
    list->refresh();
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(list->calendars()->count() == 0);
    // The file written again in between is not removed by a second refresh.
    list->commitChanges();
    // The commit above has just written a file for the emptied list. A second refresh in the same
    // sync must leave that file alone, otherwise it would throw away what was saved since the
    // first.
    list->refresh();
    EXPECT_TRUE(std::filesystem::exists(file()));
    EXPECT_TRUE(log.contains("setting the refresh"));
    EXPECT_TRUE(log.contains("already set to refresh"));
    // The session was told: the client's calendars come again in full.
    pullAndFinish();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Home", "Work"}));
}

TEST_F(CalendarListTest, AFailedWriteIsAWarningAndTheOldFileStays) {
    begin();
    list->prepareToPushCalendar();
    pullAndFinish();
    // Taken after a good sync, as the content that has to survive the failed write.
    std::string before = pythonCalendars(file());
    begin();
    list->prepareToPushCalendar();
    // A framework record holding a value no property list can hold.
    auto odd = calendar("Odd", false);
    odd->setObject(GenericDataClass::init(), ZoStr("colour"));
    // The record is put straight into the list's own dictionary, not into a copy, so that
    // commitChanges meets it when it writes.
    cast<ZoMutableDictionary>(list->calendars())->setObject(odd, ZoStr("odd"));
    base_teste::LogCapture log;
    EXPECT_FALSE(list->commitChanges());
    EXPECT_TRUE(log.contains("cannot write the calendar list"));
    // The failure reaches the sync as a single warning on the manager and as a false return value,
    // not as an exception.
    ASSERT_TRUE(manager->warnings());
    EXPECT_EQ(manager->warnings()->count(), 1u);
    EXPECT_EQ(pythonCalendars(file()), before);
    // Nothing was left beside the file.
    std::vector<std::string> files;
    // The listing would show a partly written temporary file, which a look at CalendarsList alone
    // would miss.
    for (auto& f : std::filesystem::directory_iterator(folder.caminho())) files.push_back(f.path().filename().string());
    EXPECT_EQ(files, (std::vector<std::string>{"CalendarsList"}));
}

TEST_F(CalendarListTest, TheCalendarForNewEvents) {
    // The rows follow the search for a calendar. First comes the stored global identifier: host-2
    // finds "mine" at once. Then the store's title is tried: host-5 is called "Mine" there, so the
    // stored "mine" is used and gains the key. A title no stored calendar has, as with host-6,
    // makes a fresh one. Without a setting, a store or a store record the dummy calendar serves,
    // and it carries the key if there was one.
    struct Case {
        const char* what;
        const char* key;                 // "fatherCalendarKey", or none
        bool withStore;
        const char* storeTitle;          // the store's record for the key, or none
        const char* stored;              // the stored calendar: "uid" (with the key), "title" (with the store's title), or ""
        std::string wantId;              // "fatherCalID:" for a fresh one
        const char* wantTitle;
        // wantNew means that the record was written during the call, not that the calendar is new:
        // host-5 keeps the identifier "mine" but gains its global identifier, so the file changes.
        bool wantUid, wantNew;
    } cases[] = {
        // Each case names its own host calendar, so each push changes the framework.
        {"no setting", nullptr, true, nullptr, "", QLODummyCalendarIdentifier.utf8(), "Phone Calendar", false, true},
        {"stored with the global identifier", "host-2", true, nullptr, "uid", "mine", "Mine", true, false},
        {"unknown to the store", "host-3", true, nullptr, "", QLODummyCalendarIdentifier.utf8(), "Phone Calendar", true, true},
        {"no store at all", "host-4", false, nullptr, "", QLODummyCalendarIdentifier.utf8(), "Phone Calendar", true, true},
        {"stored under the store's title", "host-5", true, "Mine", "title", "mine", "Mine", true, true},
        {"unknown by title too", "host-6", true, "Travels", "title", "fatherCalID:", "Travels", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file());
        auto stored = ZoMutableDictionary::dictionary();
        // A calendar that belongs to another host calendar. No row may choose it.
        stored->setObject(calendar("Other", false, "host-other"), ZoStr("other"));
        if (std::string(c.stored) == "uid") stored->setObject(calendar("Mine", false, c.key), ZoStr("mine"));
        if (std::string(c.stored) == "title") stored->setObject(calendar("Mine", false), ZoStr("mine"));
        ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(stored, ZoStr(file().string()), ZoPropertyListXMLFormat_v1_0, true));
        auto settings = ZoMutableDictionary::dictionary();
        if (c.key) settings->setObject(ZoStr(c.key), "fatherCalendarKey");
        begin(settings);
        auto store = make<CopyStore>();
        // A row with a storeTitle needs a key as well, since records[c.key] builds a std::string
        // from it.
        if (c.storeTitle) store->records[c.key] = calendar(c.storeTitle, false);
        // The store exists in each row, so its counters can be read below even where the manager
        // never gets it.
        if (c.withStore) manager->setLocalCopyStore(store);
        list->prepareToPushCalendar();
        // Read after the preparation, so that only a write made by calendarRelationForNewEvents
        // can move the time.
        auto before = std::filesystem::last_write_time(file());

        auto relation = list->calendarRelationForNewEvents();
        ASSERT_TRUE(relation);
        ASSERT_EQ(relation->count(), 1u);
        std::string id = text(relation->objectAtIndex(0));
        if (c.wantId == "fatherCalID:") {
            // The rest of a fresh identifier differs from run to run, so only its prefix and a
            // tail of more than 30 characters are checked.
            EXPECT_EQ(id.rfind("fatherCalID:", 0), 0u) << id;
            EXPECT_GT(id.size(), std::string("fatherCalID:").size() + 30);
        } else {
            EXPECT_EQ(id, c.wantId);
        }
        auto* record = list->calendarRecordForIdentifier(ZoStr(id));
        ASSERT_TRUE(record);
        EXPECT_EQ(text(record->objectForKey(ZoStr(kTitle))), c.wantTitle);
        EXPECT_EQ(record->objectForKey(engine::QLOGlobalIdentifierKey.get()) != nullptr, c.wantUid);
        if (c.wantNew) {
            // The entries are the entity name, the title and the read-only flag, which makes
            // three; the global identifier is the fourth.
            EXPECT_EQ(record->count(), c.wantUid ? 4u : 3u);
            // The file already holds the calendar here, before commitChanges has run.
            std::string read = pythonCalendars(file());
            EXPECT_NE(read.find(id + " = " + c.wantTitle), std::string::npos) << read;
        } else {
            EXPECT_EQ(std::filesystem::last_write_time(file()), before);
        }
        EXPECT_EQ(store->locked, store->unlocked);
        // The store is asked at most once, and only after the global identifier found nothing:
        // host-3, host-5 and host-6 lock it once, while the row without a setting, host-2 and
        // host-4 never do.
        EXPECT_EQ(store->locked, c.withStore && c.key && std::string(c.stored) != "uid" ? 1 : 0);
        // Once per list.
        auto written = std::filesystem::last_write_time(file());
        // Comparing pointers shows that the second call returns the kept relation. A new search
        // could make a second "fatherCalID:" calendar in the same sync.
        EXPECT_EQ(list->calendarRelationForNewEvents().get(), relation.get());
        EXPECT_EQ(std::filesystem::last_write_time(file()), written);
        pullAndFinish();
        // The record went to the framework under its identifier, also when
        // it was known.
        begin();
        auto inTruth = engine::recordForIdentifier(manager->recordSnapShot(), ZoStr(id));
        ASSERT_TRUE(inTruth);
        EXPECT_EQ(text(inTruth->objectForKey(ZoStr(kTitle))), c.wantTitle);
        session->cancelSyncing();
        // Stops TearDown from cancelling the last row's session a second time.
        finished = true;
    }
}

TEST_F(CalendarListTest, TheStoreIsUnlockedWhenItRaises) {
    auto settings = ZoMutableDictionary::dictionary();
    settings->setObject(ZoStr("host-1"), "fatherCalendarKey");
    begin(settings);
    auto store = make<CopyStore>();
    store->raise = true;
    manager->setLocalCopyStore(store);
    list->prepareToPushCalendar();
    // The exception must still reach the caller. The two counts of 1 show that the lock was
    // released on the way out and not merely never taken.
    EXPECT_THROW(list->calendarRelationForNewEvents(), ZoRaised);
    EXPECT_EQ(store->locked, 1);
    EXPECT_EQ(store->unlocked, 1);
}

TEST_F(CalendarListTest, TheCalendarOfAnEngineRecord) {
    begin();
    list->prepareToPushCalendar();
    // The first sync gives the phone's client its calendars, so that the second one finds them
    // both in the file and in the truth snapshot.
    pullAndFinish();
    begin();
    list->prepareToPushCalendar();
    auto event = [&](std::initializer_list<const char*> calendars) {
        auto o = GenericDataClass::init();
        auto r = tressel::testing::record(HarloEntity_Calendars_Event, {});
        // With no calendars given the relation is left out altogether, which is a different case
        // from a relation to an unknown calendar.
        if (calendars.size()) tressel::testing::setList(r, HarloRelationship_Calendars_Event_Calendar.utf8(), calendars);
        o->setOriginalRecord(r);
        return o;
    };
    // The identifier is looked up by title, since the test does not assume that the phone's client
    // sees the one the source client pushed under.
    std::string homeId;
    for (auto& e : list->calendars()->entries())
        if (text(cast<ZoDictionary>(e.value)->objectForKey(ZoStr(kTitle))) == "Home") homeId = text(e.key);
    ASSERT_FALSE(homeId.empty());
    std::string workId;
    for (auto& e : list->calendars()->entries())
        if (text(cast<ZoDictionary>(e.value)->objectForKey(ZoStr(kTitle))) == "Work") workId = text(e.key);
    ASSERT_FALSE(workId.empty());
    Ref<ZoString> id;
    auto found = list->calendarForRecord(event({homeId.c_str()}), &id);
    ASSERT_TRUE(found);
    EXPECT_EQ(text(found->objectForKey(ZoStr(kTitle))), "Home");
    EXPECT_EQ(text(id), homeId);

    // Not stored: found in the truth snapshot, then kept aside.
    cast<ZoMutableDictionary>(list->calendars())->removeObjectForKey(ZoStr(workId));
    auto fromTruth = list->calendarForRecord(event({workId.c_str()}), &id);
    ASSERT_TRUE(fromTruth);
    EXPECT_EQ(text(fromTruth->objectForKey(ZoStr(kTitle))), "Work");
    // The same object comes back, so the snapshot was not searched again for a new copy. Null is
    // accepted where the caller does not want the identifier.
    EXPECT_EQ(list->calendarForRecord(event({workId.c_str()}), nullptr).get(), fromTruth.get());
    // Kept aside means outside the list: a calendar found in the snapshot must not slip into the
    // file with the next commit.
    EXPECT_FALSE(list->calendarRecordForIdentifier(ZoStr(workId)));

    // Neither stored nor in the snapshot: none, but the identifier is told.
    base_teste::LogCapture log;
    // Cleared first, so that "nowhere" below can only have been set by this call.
    id = nullptr;
    EXPECT_FALSE(list->calendarForRecord(event({"nowhere"}), &id));
    EXPECT_EQ(text(id), "nowhere");
    EXPECT_TRUE(log.contains("cannot find calendar in snapshot for id"));
    // No relation: the identifier is left alone.
    id = ZoStr("kept");
    EXPECT_FALSE(list->calendarForRecord(event({}), &id));
    EXPECT_EQ(text(id), "kept");
    EXPECT_TRUE(log.contains("cannot find calendar for"));
}
