// What the conduit manager tells the host during and after a sync: the
// progress and status dictionaries of a whole sync over SimPhone and the
// framework stand-in, in order; the session pinged at most once a minute
// (by a clock the test sets); the counts of what the phone accepted and the
// uploading percentage; the end-of-sync text of warnings, refused records
// and forbidden changes, exactly; the timers and the timing line.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "base/ZoError_QLO.hpp"
#include "base_teste/LogCapture.hpp"
#include "engine/AYSyncPullChanges.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/ZoMutableDictionary+QLOSettings.hpp"
#include "road_support.hpp"
#include "sync_support.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();

// A session that counts its pings (not a live one: only pinged here).
class CountingSession : public HarloSession {
    ZO_DECLARE_CLASS(CountingSession)
public:
    CountingSession() = default;
    // Raised by the "ping" method installed on the class below, and read directly by the tests.
    int pings = 0;
};
ZO_DEFINE_CLASS(CountingSession, HarloSession)

[[maybe_unused]] const bool gCountingPing = [] {
    // The method is added to the runtime class and is not a C++ override, since the class is where
    // a session's ping is found. The cast holds because only CountingSession and its subclass
    // answer this class object.
    CountingSession::staticClass()->addMethod("ping", [](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        ++static_cast<CountingSession*>(self)->pings;
        return nullptr;
    });
    return true;
}();

// A session of a framework whose sessions have no ping, until told to have it.
class SometimesPinglessSession : public CountingSession {
public:
    // Can be turned on in the middle of a test, which changes what the same session object answers
    // from then on.
    bool answersPing = false;
    // Presents the session under a class derived straight from ZoObject, which has no "ping",
    // until the flag is set. The pingless class is registered once, on the first call, and then
    // reused.
    ZoClass* classObject() const override {
        static ZoClass* const pingless = ZoClass::registerClass("PinglessTestSession", ZoObject::staticClass(), nullptr);
        return answersPing ? CountingSession::staticClass() : pingless;
    }
};

// Counts the pings every session of the stand-in gets while it lives.
class StandInPings {
public:
    StandInPings() : original_(*HarloSession::staticClass()->methodFor("ping")) {
        // Counts and then forwards, so the sessions behave as before. The wrapper refers to this
        // object, which is why the destructor puts the original back.
        HarloSession::staticClass()->addMethod("ping", [this](ZoObject* self, ZoObject* a, ZoObject* b) {
            ++count;
            return original_(self, a, b);
        });
    }
    ~StandInPings() { HarloSession::staticClass()->addMethod("ping", original_); }
    // Atomic, so a ping may come from a thread other than the one that reads the count.
    std::atomic<int> count{0};

private:
    ZoMethod original_;
};

// A clock the test moves.
struct TestClock {
    double t = 1000;
    // At 0 the clock stands still between the test's own moves; at 61 each read lands more than a
    // minute after the one before.
    double stepPerRead = 0;
    SyncConduitManager::Clock clock() {
        // Gives the current time and then steps, so the first read returns t itself. The function
        // refers to this object: changing t later changes what the manager reads.
        return [this] {
            auto d = ZoDate::dateWithTimeIntervalSinceReferenceDate(t);
            t += stepPerRead;
            return d;
        };
    }
};

// Records what the transport delivers.
class Recorder : public async::AYNotificationDelegate {
public:
    // Checks the name of each notification as it comes and keeps its dictionary; one without a
    // dictionary is left out of the list.
    void operation(async::QLOAYOperation*, ZoNotification* n) override {
        EXPECT_EQ(text(n->name()), "HarloClientSyncNotification");
        if (auto* info = cast<ZoDictionary>(n->userInfo())) dictionaries.emplace_back(info);
    }
    std::vector<Ref<ZoDictionary>> dictionaries;
};

// One dictionary as a line: the phase, then each other entry in the
// order of the progress dictionary's table.
std::string line(const ZoDictionary* d) {
    std::string out = text(d->objectForKey(HarloClientCurrentPhase.get()));
    // Progress is told as a percentage, as bytes or as records, and the kind is known by which key
    // is present. The common prefix is cut, so 25 percent reads "PercentProgressionPhase=25".
    for (const auto* kind : {&HarloClientPercentProgressionPhase, &HarloClientByteProgressionPhase,
                             &HarloClientRecordProgressionPhase})
        if (auto* v = d->objectForKey(kind->get()))
            out += " " + std::string(kind->utf8()).substr(std::string("HarloClient").size()) + "=" + text(v);
    // Each data class is followed by a semicolon, the last one too: A and B give "syncing=A;B;".
    if (auto* list = cast<ZoArray>(d->objectForKey(HarloClientDataClassSyncing.get()))) {
        out += " syncing=";
        for (const auto& s : strings(list)) out += s + ";";
    }
    if (auto* dc = d->objectForKey(HarloClientDataClassProgressionPhase.get())) out += " about=" + text(dc);
    // Goes by the presence of the key; when no reset is under way the dictionary has no such entry
    // and the line says nothing of it.
    if (d->objectForKey(HarloClientDoingResetPhase.get()))
        out += " reset=" + text(d->objectForKey(HarloClientDoingResetPhase.get()));
    if (auto* status = d->objectForKey(HarloClientStatus.get())) out += " status=" + text(status);
    return out;
}

Ref<ZoError> syncError(int code, ZoObject* info = nullptr) {
    return base::qloErrorWithDomain(QLOSyncErrorDomain, code, info);
}

// Written as UTF-8 bytes, so the comparison does not depend on how the compiler reads the source
// file.
const std::string kBullet = "\xE2\x80\xA2";
// This sentence and the next are compared character by character, so a change in the engine's
// wording has to be made here too.
const std::string kRefusedContacts =
    "The phone could not store some of your contacts. The following contacts will not be synchronized:";
const std::string kRefusedEvents =
    "The phone could not store some of your calendar events. The following events will not be synchronized:";

class Reports : public ::testing::Test {
protected:
    // The callback setting, the fault plan and the time limit are static, so they are set afresh
    // for each test.
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        HarloFaultPlan::clear();
        AYSyncPullChanges::setPullTimeLimit(20);
        client = registerClient("client.reports", {{kContact, {}}});
        ASSERT_TRUE(client);
        other = registerClient("client.reports.other", {{kContact, {}}});
        ASSERT_TRUE(other);
    }
    void TearDown() override { HarloFaultPlan::clear(); }

    // A manager over scripted parts, for the operations called one by one.
    Ref<ScriptedConduitManager> manager(HarloSession* session = nullptr) {
        // Kept in the fixture so that lines() can read what was told. A second call to manager()
        // replaces it, and the earlier notifications are no longer seen.
        transport = make<ScriptedTransport>();
        auto m = scriptedManager(&script, client, session, transport, {kContact});
        // With the fixture's clock in place, pings and timers depend only on what the test does to
        // clock.t and not on how fast it runs.
        m->setClock(clock.clock());
        return m;
    }
    // Reads the transport of the last manager(), which must have been called first.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& d : transport->notifications) out.push_back(line(d));
        return out;
    }
    // Contacts of the other client, committed to the truth.
    void otherContacts(const std::vector<std::pair<std::string, std::string>>& people) {
        // The same complete round as a real client: push, prepare, accept, commit and finish. The
        // records get the identifiers o1, o2 and so on, in the order of the list.
        auto session = beginSession(other, names({kContact}));
        ASSERT_TRUE(session);
        int n = 0;
        for (const auto& [first, last] : people)
            session->pushChangesFromRecord(contact(first, last), ZoStr("o" + std::to_string(++n)));
        ASSERT_TRUE(tressel::testing::preparePull(session, names({kContact})));
        tressel::testing::acceptAll(session, tressel::testing::pullAll(session, names({kContact})));
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
    }

    TruthRoot root;
    Ref<HarloClient> client, other;
    RoadScript script;
    Ref<ScriptedTransport> transport;
    TestClock clock;
};

Ref<ZoArray> titles(const std::vector<std::string>& list) {
    auto out = ZoMutableArray::array();
    for (const auto& t : list) out->addObject(ZoStr(t));
    return out;
}

}  // namespace

// ---- Progress over a whole sync ----

TEST_F(Reports, AWholeSyncTellsTheHostEveryPhaseInOrder) {
    // Four contacts go to the phone, which refuses two of them; the phone
    // holds two of its own, tells how far each read got and a status.
    otherContacts({{"Ann", "Keep"}, {"Bea", "Refuse"}, {"Cy", "Keep"}, {"Di", "Refuse"}});
    simphone::Scenario scenario;
    scenario.classes["Contacts"].records = {{"1", card("Eve", "Own")}, {"2", card("Fay", "Own")}};
    // Works on the text of a record: the two contacts whose last name is "Refuse" are turned down
    // with code 5000, the other two are taken.
    scenario.refuseContaining = {{"Refuse", 5000}};
    scenario.progress = true;
    scenario.status = "Talking to the phone";
    SyncStack stack(root.path(), client, scenario);
    // The user chose to replace the phone's records at the first sync.
    qlo_setModeOfFirstSync(stack.conduit->syncSettings(), 1, HarloDataClass_Contacts);
    stack.beginSession();
    Recorder recorder;
    // Set once the session has begun, so the recorded list starts with the sync itself.
    stack.transport->setNotificationDelegate(&recorder);
    TestClock frozen;  // every notification within the same second
    stack.conduit->setClock(frozen.clock());
    StandInPings pings;
    stack.conduit->synchronizeDevice();
    // The recorder is a local object, so the transport must stop referring to it before it goes
    // out of scope.
    stack.transport->setNotificationDelegate(nullptr);
    ASSERT_EQ(stack.transport->error(), nullptr) << text(stack.transport->error());

    // Turned into text so that the whole sequence is compared at once and a failure shows the
    // order. Of four contacts sent, the first accepted gives 1 of 4, 25, and the second 2 of 4,
    // 50; the refused ones move nothing, and the closing 100 ends the phase.
    std::vector<std::string> got;
    for (const auto& d : recorder.dictionaries) got.push_back(line(d));
    const std::string contacts = HarloDataClass_Contacts.utf8();
    // The status as the transport told it at the open; the reset told with
    // the data class and the flag; the erased phone read whole (no records:
    // counts, not percents); the four sent answered one by one, the two
    // accepted announced.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "HarloClientConnectingPhase PercentProgressionPhase=0",
                       "QLOSyncStatusLogKey status=Talking to the phone",
                       "HarloClientConnectingPhase PercentProgressionPhase=100 syncing=" + contacts + ";",
                       "HarloClientDownloadingPhase PercentProgressionPhase=0",
                       "HarloClientDownloadingPhase PercentProgressionPhase=0 about=" + contacts + " reset=1",
                       "HarloClientDownloadingPhase PercentProgressionPhase=100 about=" + contacts + " reset=1",
                       "HarloClientDownloadingPhase RecordProgressionPhase=0 about=" + contacts,
                       "HarloClientDownloadingPhase RecordProgressionPhase=0 about=" + contacts,
                       "HarloClientDownloadingPhase PercentProgressionPhase=100",
                       "HarloClientMinglingPhase PercentProgressionPhase=0",
                       "HarloClientUploadingPhase PercentProgressionPhase=0",
                       "HarloClientUploadingPhase PercentProgressionPhase=25 about=" + contacts,
                       "HarloClientUploadingPhase PercentProgressionPhase=50 about=" + contacts,
                       "HarloClientUploadingPhase PercentProgressionPhase=100",
                       "HarloClientDisconnectingPhase PercentProgressionPhase=0",
                       "HarloClientDisconnectingPhase PercentProgressionPhase=50",
                   }));
    // The status dictionary holds exactly its two entries.
    ASSERT_EQ(recorder.dictionaries.size(), got.size());
    // Position 1 is the status told at the open: its phase key and its text, with no progress
    // entry.
    EXPECT_EQ(recorder.dictionaries[1]->count(), 2u);
    // The progress travels as single-precision numbers.
    auto* percent = cast<ZoNumber>(recorder.dictionaries[11]->objectForKey(HarloClientPercentProgressionPhase.get()));
    ASSERT_TRUE(percent);
    // Position 11 is the first accepted contact, told as 25 percent.
    EXPECT_EQ(percent->kind(), ZoNumber::Kind::Float);
    // Within the same minute the session is pinged once.
    EXPECT_EQ(pings.count.load(), 1);
    // The report holds what the phone accepted, not what was sent.
    auto* report = cast<ZoDictionary>(stack.conduit->statusReport()->objectForKey(HarloDataClass_Contacts.get()));
    ASSERT_TRUE(report);
    // Four contacts were sent and two refused, so the count is 2 and not 4.
    EXPECT_EQ(text(report->objectForKey(QLOSyncStatusAdded.get())), "2");
    EXPECT_EQ(text(report->objectForKey(QLOSyncStatusModified.get())), "0");
    EXPECT_EQ(text(report->objectForKey(QLOSyncStatusDeleted.get())), "0");
}

TEST_F(Reports, AFastSyncTellsHowFarTheReadOfThePhonesChangesGot) {
    {
        // A first complete sync with nothing on either side, so that the next one can ask the
        // phone for its changes alone. The scope ends this stack before the second is built over
        // the same folder.
        SyncStack first(root.path(), client, simphone::Scenario{});
        first.beginSession();
        first.conduit->synchronizeDevice();
        ASSERT_EQ(first.transport->error(), nullptr) << text(first.transport->error());
    }
    auto device = simphone::SimTransport::loadFolder(root.path() / "device");
    device["Contacts"].records = {{"1", card("Gus", "New")}, {"2", card("Hal", "New")}};
    // The records alone are not enough: the phone also has to list the two identifiers as added
    // since the last sync.
    device["Contacts"].added = {"1", "2"};
    // The changed state goes back to the folder the second stack is built over.
    simphone::SimTransport::writeFolder(root.path() / "device", device);
    simphone::Scenario scenario;
    scenario.progress = true;
    SyncStack stack(root.path(), client, scenario, "SimContactManager", nullptr, true);
    stack.beginSession();
    Recorder recorder;
    stack.transport->setNotificationDelegate(&recorder);
    stack.conduit->synchronizeDevice();
    stack.transport->setNotificationDelegate(nullptr);
    ASSERT_EQ(stack.transport->error(), nullptr) << text(stack.transport->error());
    std::vector<std::string> reads;
    // Keeps just the notifications about one data class; the general ones that open and close the
    // phases are dropped.
    for (const auto& d : recorder.dictionaries)
        if (d->objectForKey(HarloClientDataClassProgressionPhase.get())) reads.push_back(line(d));
    const std::string contacts = HarloDataClass_Contacts.utf8();
    // Nothing goes to the phone: only the read of its two additions.
    EXPECT_EQ(reads, (std::vector<std::string>{
                         "HarloClientDownloadingPhase PercentProgressionPhase=50 about=" + contacts,
                         "HarloClientDownloadingPhase PercentProgressionPhase=100 about=" + contacts,
                     }));
}

// The counterpart of the frozen clock above: with time jumping at each read, every notification is
// due for a ping.
TEST_F(Reports, AWholeSyncPingsAtEveryNotificationMoreThanAMinuteApartAndLogsItsTimes) {
    otherContacts({{"Ann", "Keep"}, {"Bea", "Keep"}});
    simphone::Scenario scenario;
    scenario.classes["Contacts"].records = {{"1", card("Eve", "Own")}};
    SyncStack stack(root.path(), client, scenario);
    qlo_setModeOfFirstSync(stack.conduit->syncSettings(), 1, HarloDataClass_Contacts);
    stack.beginSession();
    Recorder recorder;
    stack.transport->setNotificationDelegate(&recorder);
    TestClock slow;
    slow.stepPerRead = 61;  // each read of the clock a minute and a second later
    stack.conduit->setClock(slow.clock());
    StandInPings pings;
    // Opened before the sync, as the timing line is logged in the course of it.
    base_teste::LogCapture log;
    stack.conduit->synchronizeDevice();
    stack.transport->setNotificationDelegate(nullptr);
    ASSERT_EQ(stack.transport->error(), nullptr) << text(stack.transport->error());
    ASSERT_FALSE(recorder.dictionaries.empty());
    // Holds because no status text is set in this scenario: a status is delivered to the same
    // recorder but does not ping.
    EXPECT_EQ(pings.count.load(), static_cast<int>(recorder.dictionaries.size()));

    // The timing line: every figure a count of clock steps; the records
    // written are the two sent to the phone; nothing adds records read or
    // assembly time.
    const std::regex stat(
        "stat:\ntotal sync time: ([0-9]+)\nreset time:([0-9]+)\npush phase: ([0-9]+)\n    read time:([0-9]+) \\(0 "
        "records\\)\nmingle time:([0-9]+)\npull phase: ([0-9]+)\n   write time:([0-9]+) \\(2\\)\n assemblage:0");
    std::smatch m;
    // The whole report is one log entry of several lines, found by its first word. Were there more
    // than one, the last would be taken.
    std::string found;
    for (const auto& l : log.lines())
        if (l.rfind("stat:", 0) == 0) found = l;
    ASSERT_TRUE(std::regex_match(found, m, stat)) << found;
    std::vector<long> v;
    for (int i = 1; i <= 7; ++i) v.push_back(std::stol(m[i].str()));
    // Each figure is the difference of two reads, and reads lie 61 apart, so a remainder would
    // mean that a time came from elsewhere than the test's clock. The starting value cancels out.
    for (long x : v) EXPECT_EQ(x % 61, 0) << found;
    const long total = v[0], reset = v[1], push = v[2], read = v[3], mingle = v[4], pull = v[5], write = v[6];
    EXPECT_GT(reset, 0);
    EXPECT_GT(read, 0);
    EXPECT_GT(write, 0);
    // The reading lies inside the push phase, and the writing inside the pull phase below, so
    // neither can be longer than the phase around it.
    EXPECT_GE(push, read);
    EXPECT_GT(mingle, 0);
    EXPECT_GE(pull, write);
    // Strictly greater, because the total also covers time outside the three phases, such as
    // opening and closing.
    EXPECT_GT(total, push + mingle + pull);
}

// ---- Pinging ----

TEST_F(Reports, NotificationsWithinAMinutePingTheSessionOnce) {
    auto session = make<CountingSession>();
    auto m = manager(session);
    // (seconds from the first notification, pings so far)
    const std::vector<std::pair<double, int>> steps = {{0, 1}, {30, 1}, {59, 1}, {60, 1}, {60.5, 2}, {120, 2}, {121, 3}};
    // The minute is counted from the last ping and must be exceeded: nothing at 60, a ping at
    // 60.5. That ping restarts the count, so 120 is only 59.5 later and stays silent, while 121 is
    // 60.5 later and pings.
    const double start = clock.t;
    for (const auto& [at, pings] : steps) {
        // Set from the start and not added up, so the offsets in the table are absolute.
        clock.t = start + at;
        m->notifyUIPercent(HarloClientDownloadingPhase, 10);
        EXPECT_EQ(session->pings, pings) << "at " << at;
    }
    // A status is told without a ping.
    clock.t = start + 500;
    m->setHarloStatus(ZoStr("busy"));
    // More than six minutes after the last ping, a progress notification would have pinged here;
    // the count staying at 3 shows that the status does not.
    EXPECT_EQ(session->pings, 3);
    // The status is still delivered, as one notification more than the steps.
    EXPECT_EQ(transport->notifications.size(), steps.size() + 1);
}

TEST_F(Reports, ASessionWithoutPingIsNeverPingedAndAskedAgainAtEachNotification) {
    auto session = make<SometimesPinglessSession>();
    auto m = manager(session);
    const double start = clock.t;
    // The three notifications go out as usual; a session that cannot be pinged does not stop the
    // host from being told.
    for (double at : {0.0, 10.0, 20.0}) {
        clock.t = start + at;
        m->notifyUI(HarloClientMinglingPhase);
    }
    EXPECT_EQ(session->pings, 0);
    EXPECT_EQ(transport->notifications.size(), 3u);
    // Nothing counted as a ping: the next notification, well within the
    // minute, asks again and pings.
    session->answersPing = true;
    clock.t = start + 30;
    // Only 10 seconds after the last attempt. Had an attempt without a ping set the time of the
    // last ping, this one would be held back.
    m->notifyUI(HarloClientMinglingPhase);
    EXPECT_EQ(session->pings, 1);
}

// ---- The forms and the status report ----

TEST_F(Reports, TheShortFormsFillTheProgressDictionary) {
    // Without a session: these forms need only the transport to deliver their dictionaries.
    auto m = manager();
    auto list = titles({"A", "B"});
    Ref<ZoString> dc = ZoStr("D");
    // The shortest form gives a phase and nothing else, and the percentage is filled in as 0.
    m->notifyUI(HarloClientMinglingPhase);
    m->notifyUIPercent(HarloClientMinglingPhase, 12.5);
    m->notifyUIPercentDataClasses(HarloClientConnectingPhase, 100, list);
    m->notifyUIDataClassPercent(HarloClientUploadingPhase, dc, 30);
    m->notifyUIDataClassPercentDoingReset(HarloClientDownloadingPhase, dc, 40, true);
    // A false reset flag leaves the entry out altogether, so this line has no "reset=" part,
    // unlike the one before it.
    m->notifyUIDataClassPercentDoingResetDataClasses(HarloClientDownloadingPhase, dc, 45, false, list);
    // The one form that names the kind of progress: 7 is told as a number of records, not as a
    // percentage. The null list leaves out the "syncing" entry.
    m->notifyUIDataClassProgressProgressTypeDoingResetDataClasses(HarloClientDownloadingPhase, dc, 7,
                                                                  HarloClientRecordProgressionPhase, false, nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "HarloClientMinglingPhase PercentProgressionPhase=0",
                           "HarloClientMinglingPhase PercentProgressionPhase=12.5",
                           "HarloClientConnectingPhase PercentProgressionPhase=100 syncing=A;B;",
                           "HarloClientUploadingPhase PercentProgressionPhase=30 about=D",
                           "HarloClientDownloadingPhase PercentProgressionPhase=40 about=D reset=1",
                           "HarloClientDownloadingPhase PercentProgressionPhase=45 syncing=A;B; about=D",
                           "HarloClientDownloadingPhase RecordProgressionPhase=7 about=D",
                       }));
}

// Two calls in a row give one notification, so callers may announce the phase without checking
// whether it was already told.
TEST_F(Reports, TheUploadingPhaseIsAnnouncedOncePerClearing) {
    auto m = manager();
    m->setActivityToPushingToPhonePhase();
    m->setActivityToPushingToPhonePhase();
    EXPECT_EQ(lines(), std::vector<std::string>{"HarloClientUploadingPhase PercentProgressionPhase=0"});
}

TEST_F(Reports, TheAcceptedCountsAndTheUploadingPercentage) {
    auto m = manager();
    // The report does not exist until the first counts come in, so a reader has to expect null.
    EXPECT_EQ(m->statusReport(), nullptr);
    const ZoString* contacts = HarloDataClass_Contacts.get();
    const ZoString* calendars = HarloDataClass_Calendars.get();
    struct Row {
        int acceptedAdds, sentAdds, acceptedMods, sentMods, acceptedDels, sentDels;
        const ZoString* dataClass;
        std::string percent;
    };
    // The percentage is everything accepted over everything sent, with the three kinds added
    // together: the first row is 1+1+0 of 2+1+1, 2 of 4, 50. With nothing sent there is nothing to
    // divide by, and the answer is 100.
    const std::vector<Row> rows = {
        {1, 2, 1, 1, 0, 1, contacts, "50"},   // 2 of 4
        {2, 2, 1, 1, 1, 1, contacts, "100"},  // replaces the counts above
        {0, 3, 0, 0, 0, 0, calendars, "0"},
        {1, 3, 0, 0, 0, 0, calendars, "33.33334"},  // in single precision
        {0, 0, 0, 0, 0, 0, calendars, "100"},  // nothing sent: all of it accepted
    };
    // All rows go to one manager, one after the other, so the later rows of a data class also show
    // what becomes of its earlier counts.
    for (const auto& r : rows) {
        m->phoneAcceptedAdditions(r.acceptedAdds, r.sentAdds, r.acceptedMods, r.sentMods, r.acceptedDels, r.sentDels,
                                  r.dataClass);
        // Each call sends its notification before it returns, so the last one belongs to this row.
        const auto& last = transport->notifications.back();
        EXPECT_EQ(text(last->objectForKey(HarloClientPercentProgressionPhase.get())), r.percent);
        EXPECT_EQ(text(last->objectForKey(HarloClientDataClassProgressionPhase.get())), r.dataClass->utf8());
        EXPECT_EQ(text(last->objectForKey(HarloClientCurrentPhase.get())), "HarloClientUploadingPhase");
    }
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value,
    // hence the separate test for null.
    auto counts = [&](const ZoString* dc) {
        auto* entry = cast<ZoDictionary>(m->statusReport()->objectForKey(dc));
        EXPECT_TRUE(entry);
        if (!entry) return std::string();
        return text(entry->objectForKey(QLOSyncStatusAdded.get())) + "/" +
               text(entry->objectForKey(QLOSyncStatusModified.get())) + "/" +
               text(entry->objectForKey(QLOSyncStatusDeleted.get()));
    };
    // The second row's figures, not the sum of both, which would be 3/2/1.
    EXPECT_EQ(counts(contacts), "2/1/1");
    // The last row for calendars is all zeros and replaces the one addition accepted before it.
    EXPECT_EQ(counts(calendars), "0/0/0");
    EXPECT_EQ(m->statusReport()->count(), 2u);
}

// ---- The end-of-sync text ----

TEST_F(Reports, TheTitleListShowsFiveAndCountsTheRest) {
    auto m = make<SyncConduitManager>();
    struct Row {
        std::vector<std::string> titles;
        std::string text;
        bool tooBig;
    };
    // Up to five titles are listed in full. From the sixth on, the first five are shown and the
    // rest counted: six titles give "and 1 more.", eight give "and 3 more.".
    const std::vector<Row> rows = {
        {{}, "", false},
        {{"Ada"}, "Ada", false},
        {{"A", "B", "C", "D", "E"}, "A, B, C, D, E", false},
        {{"A", "B", "C", "D", "E", "F"}, "A, B, C, D, E, and 1 more.", true},
        {{"A", "B", "C", "D", "E", "F", "G", "H"}, "A, B, C, D, E, and 3 more.", true},
        {{"100%d", "%@", "C"}, "100%d, %@, C", false},  // titles are never formats
    };
    for (const auto& r : rows) {
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails, also where false is expected.
        bool tooBig = !r.tooBig;
        EXPECT_EQ(text(m->_displayListOfTitles(titles(r.titles), &tooBig)), r.text);
        EXPECT_EQ(tooBig, r.tooBig) << r.text;
        // The flag is optional, and leaving it out must not change the text.
        EXPECT_EQ(text(m->_displayListOfTitles(titles(r.titles))), r.text);
    }
}

TEST_F(Reports, TheEndOfSyncTextIsExact) {
    auto unknown = base::qloErrorWithDomain(QLOSyncErrorDomain, 4002, nullptr);  // only generic texts
    struct Row {
        std::string name;
        std::vector<Ref<ZoError>> warnings;
        std::vector<std::pair<std::string, std::string>> refusals;  // (type, title)
        std::vector<std::pair<std::string, std::string>> violations;
        std::string expected;
    };
    // Makes n reports of one type with the titles C1 to Cn, enough to fall on either side of the
    // limit of five.
    auto many = [](const char* type, int n) {
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 1; i <= n; ++i) out.emplace_back(type, "C" + std::to_string(i));
        return out;
    };
    const std::string canceled = "Synchronization has been canceled.";
    const std::string pushing =
        "There was an error pushing some changes to the phone. The synchronization may have been canceled on the phone.";
    // Warnings are joined by a line break, one for each code, the first reported winning. Refusals
    // are gathered by type, in the order in which the types first appear. The refusal and
    // violation parts each open with a line break and end every entry with one, and one more break
    // separates the parts, which is why three stand between the refusals and the violations in the
    // last row.
    const std::vector<Row> rows = {
        {"six refused contacts", {}, many("Contacts", 6), {},
         "\n" + kBullet + " " + kRefusedContacts + " C1, C2, C3, C4, C5, and 1 more.\n"},
        {"five refused contacts", {}, many("Contacts", 5), {},
         "\n" + kBullet + " " + kRefusedContacts + " C1, C2, C3, C4, C5\n"},
        {"one warning", {syncError(1005)}, {}, {}, canceled},
        {"two warnings of one code keep the first",
         {syncError(1005), base::errorWithDomain(ZoStr("Other"), 1005, nullptr, nullptr, nullptr, nullptr,
                                                 ZoStr("another text"), nullptr, nullptr, nullptr)},
         {}, {}, canceled},
        {"warnings in the order reported", {syncError(4020), syncError(1005)}, {}, {}, pushing + "\n" + canceled},
        {"a warning without a readable failure gives its generic one", {unknown}, {}, {},
         text(base::failureDescription(unknown))},
        {"a warning without any failure adds nothing", {ZoError::errorWithDomain(ZoStr("Other"), 7, nullptr)}, {}, {},
         ""},
        {"warnings and refusals: a blank line between", {syncError(1005)}, many("Contacts", 1), {},
         canceled + "\n\n" + kBullet + " " + kRefusedContacts + " C1\n"},
        {"refusals of two types, in the order reported", {}, {{"Calendars", "Lunch"}, {"Contacts", "Ada"}, {"Calendars", "Tea"}}, {},
         "\n" + kBullet + " " + kRefusedEvents + " Lunch, Tea\n" + kBullet + " " + kRefusedContacts + " Ada\n"},
        {"a forbidden change", {}, {}, {{"events of a shared calendar", "Lunch"}},
         "\n" + kBullet +
             " Changing events of a shared calendar on the phone is not allowed. These changes have been ignored: Lunch\n"},
        {"all three", {syncError(1005)}, {{"Contacts", "Ada"}}, {{"the title", "Tea"}},
         canceled + "\n\n" + kBullet + " " + kRefusedContacts + " Ada\n\n\n" + kBullet +
             " Changing the title on the phone is not allowed. These changes have been ignored: Tea\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Reports pile up in the manager, so each row needs a new one.
        auto m = make<SyncConduitManager>();
        for (const auto& w : r.warnings) m->reportWarning(w);
        // The arguments are the title and then the type, the reverse of the pairs in the table;
        // both are strings, so the compiler would not notice a swap.
        for (const auto& [type, title] : r.refusals) m->reportRefusal(ZoStr(title), ZoStr(type));
        for (const auto& [type, title] : r.violations) m->reportACLViolation(ZoStr(title), ZoStr(type));
        Ref<ZoString> got = m->localizedWarnings();
        // Once something has been reported there is a text, even an empty one, as in the row of
        // the warning without any failure. Null is kept for the case where nothing was reported.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->utf8(), r.expected);
    }
}

TEST_F(Reports, NothingReportedGivesNoText) {
    auto m = make<SyncConduitManager>();
    EXPECT_EQ(m->localizedWarnings(), nullptr);
    base_teste::LogCapture log;
    m->reportWarning(nullptr);
    // Either part missing is enough for a report to be dropped: here the title is null, in the
    // next call the type.
    m->reportRefusal(nullptr, ZoStr("Contacts"));
    m->reportACLViolation(ZoStr("Tea"), nullptr);
    EXPECT_TRUE(log.contains("ho, no warning"));
    EXPECT_EQ(m->localizedWarnings(), nullptr);
    // The lists are still null and not merely empty, so the dropped reports left no trace.
    EXPECT_EQ(m->warnings(), nullptr);
    EXPECT_EQ(m->refusals(), nullptr);
    EXPECT_EQ(m->ACLViolations(), nullptr);
}

// Goes through a complete sync, so it shows that the steps themselves report nothing when all goes
// well.
TEST_F(Reports, AfterASyncWithoutReportsThereIsNoText) {
    auto session = beginSession(client, names({kContact}));
    ASSERT_TRUE(session);
    auto m = manager(session);
    m->synchronizeDevice();
    EXPECT_EQ(transport->error(), nullptr) << text(transport->error());
    EXPECT_EQ(m->localizedWarnings(), nullptr);
}

// ---- Timers ----

TEST_F(Reports, UnbalancedPongsAnswerZero) {
    auto m = make<SyncConduitManager>();
    m->setClock(clock.clock());
    base_teste::LogCapture log;
    // Nothing has been started yet, which gives 0 and its own log message, different from the one
    // for a surplus pong after timers have been used.
    EXPECT_EQ(m->_pong(), 0);
    EXPECT_TRUE(log.contains("no ping before"));
    // The timers nest: a pong closes the latest ping still open. This one starts at 1000 and the
    // next at 1002.5; the first pong, at 1003.5, closes the inner one and gives 1, the second, at
    // 1004.5, closes the outer one and gives 4.5.
    m->_ping();
    clock.t += 2.5;
    m->_ping();
    clock.t += 1;
    EXPECT_EQ(m->_pong(), 1);
    clock.t += 1;
    EXPECT_EQ(m->_pong(), 4.5);
    // Both timers are closed by now, so this pong is one too many; it gives 0 and does not raise.
    EXPECT_EQ(m->_pong(), 0);
    EXPECT_TRUE(log.contains("too much _pong"));
}

// The steps take 1, 2, 4, 8 and 16 seconds, so each sum shows which steps went into it: the total
// of 31 is all five, the push phase of 2 is the push alone, and the pull phase of 12 is the pull
// and the commit.
TEST_F(Reports, TheTimingLineOfASync) {
    // The clock moves only at the scripted steps: each figure is known.
    const std::map<std::string, double> advance = {{"open", 1}, {"push", 2}, {"pull", 4}, {"commit", 8}, {"close", 16}};
    // Called by the scripted parts as they reach each step. A step that is not in the table takes
    // no time.
    script.atStep = [&](const std::string& step) {
        auto it = advance.find(step);
        if (it != advance.end()) clock.t += it->second;
    };
    auto session = beginSession(client, names({kContact}));
    ASSERT_TRUE(session);
    auto m = manager(session);
    base_teste::LogCapture log;
    m->synchronizeDevice();
    EXPECT_EQ(transport->error(), nullptr) << text(transport->error());
    // Reset, read, mingle, write and assembly stay at 0, because none of the steps that move the
    // clock falls within them.
    EXPECT_TRUE(log.contains("stat:\ntotal sync time: 31\nreset time:0\npush phase: 2\n    read time:0 (0 records)\n"
                             "mingle time:0\npull phase: 12\n   write time:0 (0)\n assemblage:0"));
}
