// The recurrence tracker over several syncs, driven by a small calendar
// manager of the test that keeps a simulated phone (records under phone
// identifiers, answering what it is sent), the session's calls and the
// tracker map, archived and read back between syncs. The archives are also
// read with Python's plistlib, and archives changed by Python are read
// back by the restricted reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALEventExploder.hpp"
#include "base/QLOSyncErrorFactory.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "base/ZoError_QLO.hpp"
#include "base_teste/LogCapture.hpp"
#include "pasta_temp.hpp"
#include "shaping/TrackRecurrence.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using calcore::CALDate;
using calcore::CALTimeRange;

namespace {

// A missing object prints as "(none)", so expectations can compare absent identifiers as plain
// text: a deletion accepted without a new identifier is logged as "accept S1 -> (none)".
std::string str(const ZoObject* o) { return o ? o->description()->utf8() : std::string("(none)"); }
Ref<ZoString> text(const std::string& t) { return ZoStr(t); }
Ref<ZoTimeZone> zone(const char* name) { return ZoTimeZone::timeZoneWithName(name); }
// Seconds are fixed at 0. Without a zone name the date is in New York. The all-day and zoneless
// tests pass "GMT" instead, so that their expected hours do not shift.
Ref<ZoCalendarDate> cd(int y, int m, int d, int h, int mi, const char* z = "America/New_York") {
    return ZoCalendarDate::dateWithYear(y, m, d, h, mi, 0, z ? zone(z).get() : nullptr);
}
Ref<CALTimeRange> window(ZoCalendarDate* a, ZoCalendarDate* b) {
    return CALTimeRange::timeRangeWithStartDate(calcore::cal::CALDateTime(a).get(), calcore::cal::CALDateTime(b).get());
}
// A date's wall clock in its own zone (GMT for none).
std::string wall(const ZoObject* o) {
    // The two date kinds print differently, and expectations depend on it. A date of the tracker's
    // sets gives "2025-01-13 09:00", while a date out of a record also carries its zone,
    // "2025-01-13 09:00 America/New_York". A date without a zone ends in "-".
    if (auto* d = cast<CALDate>(const_cast<ZoObject*>(o))) return d->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d %H:%M"))->utf8();
    if (auto* c = cast<ZoCalendarDate>(const_cast<ZoObject*>(o))) {
        auto z = c->timeZone();
        return calcore::cal::CALDateTime(c)->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d %H:%M"))->utf8() + " " +
               (z ? z->name()->utf8() : std::string("-"));
    }
    return str(o);
}
// A calendar date's wall clock in its own zone, without the zone's name.
std::string clock(const ZoObject* o) {
    auto w = wall(o);
    // "2025-01-06 09:00" is 16 characters long, so the cut leaves out the blank and the zone name.
    // Shorter texts such as "(none)" come back whole.
    return w.size() > 16 ? w.substr(0, 16) : w;
}
std::vector<std::string> sorted(std::vector<std::string> v) {
    // Text order is date order here, because the wall clocks start with the year and pad every
    // field with zeros.
    std::sort(v.begin(), v.end());
    return v;
}
std::vector<std::string> wallsOf(const ZoSet* set) {
    std::vector<std::string> out;
    // A set promises no order, so the texts are sorted before a test compares them with a list.
    set->forEach([&](ZoObject* d) { out.push_back(wall(d)); });
    return sorted(out);
}

Ref<ZoMutableDictionary> weeklyRecord(const char* summary, ZoCalendarDate* start, double hours = 1) {
    // The rule has a frequency only, no count and no end. How many occurrences a test gets is
    // therefore decided by the calendar's window. The recurrence sits in the event as a nested
    // record, while the calendar is given by its identifier.
    auto e = ZoMutableDictionary::dictionary();
    e->setObject(HarloEntity_Calendars_Event.get(), HarloRecordEntityNameKey.get());
    e->setObject(text(summary).get(), HarloAttribute_Calendars_Event_Summary.get());
    e->setObject(start, HarloAttribute_Calendars_Event_StartDate.get());
    // The end is counted in elapsed seconds from the start and kept in the start's zone: 09:00
    // plus 1 * 3600 seconds is 10:00. The all-day test passes 24 hours to get a full day.
    e->setObject(make<ZoCalendarDate>(start->timeIntervalSinceReferenceDate() + hours * 3600, start->timeZone().get()).get(),
                 HarloAttribute_Calendars_Event_EndDate.get());
    e->setObject(ZoNumber::numberWithBool(false).get(), HarloAttribute_Calendars_Event_AllDay.get());
    e->setObject(ZoArray::arrayWithObject(text("calendar-home").get()).get(), HarloRelationship_Calendars_Event_Calendar.get());
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Calendars_Recurrence.get(), HarloRecordEntityNameKey.get());
    r->setObject(text("weekly").get(), HarloAttribute_Calendars_Recurrence_Frequency.get());
    e->setObject(ZoArray::arrayWithObject(r.get()).get(), HarloRelationship_Calendars_Event_Recurrences.get());
    return e;
}

// The series object as the engine hands it over: device record and engine
// record alike.
Ref<GenericDataClass> seriesObject(ZoDictionary* record, const char* id) {
    // One dictionary serves as both records, which is enough while the two do not differ. The test
    // of a start without zone needs them to differ and builds its object by hand.
    auto o = GenericDataClass::initWithDictionary(record, text(id), nullptr);
    o->setOriginalRecord(record);
    return o;
}

Ref<ZoError> syncError(ZoInteger code) {
    // Only the code varies between refusals. Domain and text stay the same, so a different
    // reaction of the tracker can only come from the code.
    return ZoError::errorWithDescription(base::QLOSyncErrorDomain, code, ZoStr("refused"));
}

// The test's calendar manager with its phone.
class Calendar : public TrackRecurrenceExploder {
public:
    // One entry per call towards the phone, in call order. Calls are only noted while trackers
    // push. answer() plays them back afterwards, so no tracker gets an answer in the middle of its
    // own push.
    struct Sent {
        enum Kind { Add, Modify, Delete } kind;
        // What the key means depends on the kind. For an added occurrence it is the temporary key
        // the answer must quote, for an added rule it is the key of the series' tracker, and for
        // changes and deletions it is the phone identifier.
        std::string key;
        Ref<ZoDictionary> record;
        // A raw pointer that owns nothing. It is good until sync() replaces the trackers by those
        // read back from the archive; after that, tests may only compare it with null.
        ZoObject* delegate;  // a tracker; none for the manager's own
        // Set by the two calls that take no delegate. answer() uses it to tell an added series,
        // whose tracker has to be re-keyed, from an added occurrence, whose tracker is told the
        // new identifier.
        bool rule;
    };
    struct Options {
        bool slow = false;
        // Additions the phone never answers (by start wall clock).
        std::set<std::string> lostAdditions;
        // Additions the phone refuses with this error (by start wall clock).
        std::map<std::string, Ref<ZoError>> refusals;
    };

    // One answer for every object. False makes the tracker send single occurrences, true makes it
    // send the series with its rule. Tests flip it between syncs to force a change from one form
    // to the other.
    bool phoneHoldsRules = false;
    // Null until a test sets it, which has to happen before the first sync. Moving it between
    // syncs stands for time passing.
    Ref<CALTimeRange> range;
    Ref<HarloRecordSnapshot> snapshot = HarloRecordSnapshot::snapshotWithRecords(ZoDictionary::dictionary());
    // This map owns the trackers. During a sync one tracker may sit under two keys, its old and
    // its new identifier; sync() drops the outdated entry before it archives.
    std::map<std::string, Ref<TrackRecurrence>> trackers;
    // Phone identifier to the tracker that knows it. The pointers are borrowed from the tracker
    // map, so the index must be rebuilt whenever that map is replaced.
    std::map<std::string, TrackRecurrence*> index;
    std::map<std::string, Ref<ZoDictionary>> phone;  // phone identifier -> record
    // Numbers are not given twice, even after a deletion. An occurrence that is added again thus
    // gets a new identifier, and a test can tell it from the old record. A calendar's first
    // accepted addition is P1.
    int nextPhoneId = 1;
    std::vector<Sent> sent;
    // The calls of the tracker as text, in order. Whole vectors are compared in several tests, so
    // an extra or missing call fails them as well as a wrong one.
    std::vector<std::string> session;
    std::map<std::string, Ref<ZoDictionary>> tressel;  // pushed to the session
    std::vector<std::string> warnings, errors;
    std::vector<std::string> deviceAdds;  // pushed as records of their own
    Ref<ZoData> lastArchive;

    // ---- TrackRecurrenceExploder ----
    bool deviceSupportRecurrentEvent(GenericDataClass*) override { return phoneHoldsRules; }
    CALTimeRange* defaultRange() override { return range; }
    QLOSyncDataClassHelper* calendarHelper() override { return nullptr; }
    HarloRecordSnapshot* recordSnapShot() override { return snapshot; }
    void addObjectOnPhoneForKeyDelegate(GenericDataClass* o, const ZoString* key, ZoObject* delegate) override {
        // The record is copied, so the entry keeps the content it had at the call even if the
        // object's dictionary is changed or reused for the next occurrence.
        sent.push_back({Sent::Add, key->utf8(), cast<ZoDictionary>(o->mutableDictionary()->copy()), delegate, false});
    }
    void modifyObjectOnPhoneForKeyDelegate(GenericDataClass* o, const ZoString* key, ZoObject* delegate) override {
        sent.push_back({Sent::Modify, key->utf8(), cast<ZoDictionary>(o->mutableDictionary()->copy()), delegate, false});
    }
    void deleteOnPhoneForKeyDelegate(const ZoString* key, ZoObject* delegate) override {
        // Deletions are expected without a delegate, and answer() accordingly erases the record
        // without telling anyone.
        EXPECT_EQ(delegate, nullptr);
        sent.push_back({Sent::Delete, key->utf8(), nullptr, nullptr, false});
    }
    void addObjectOnPhone(GenericDataClass* o, const ZoString* key) override {
        // A call without delegate is how the series itself reaches the phone, hence the rule flag.
        sent.push_back({Sent::Add, key->utf8(), cast<ZoDictionary>(o->mutableDictionary()->copy()), nullptr, true});
    }
    void modifyObjectOnPhone(GenericDataClass* o, const ZoString* key) override {
        sent.push_back({Sent::Modify, key->utf8(), cast<ZoDictionary>(o->mutableDictionary()->copy()), nullptr, true});
    }
    void acceptChangeForIdentifier(const ZoString* id, const ZoString* fresh, GenericDataClass* o) override {
        session.push_back("accept " + str(id) + " -> " + str(fresh));
        // The object takes the new identifier only when both are given. An accepted deletion has
        // no new identifier and leaves the object as it is.
        if (o && fresh) o->setMasterIdentifier(fresh);
    }
    void acceptInCurrentSession(GenericDataClass* o) override { session.push_back("accept " + str(o->masterIdentifier())); }
    void _remapIdentifier(const ZoString* id, const ZoString* fresh) override {
        session.push_back("remap " + str(id) + " -> " + str(fresh));
    }
    void addObjectToTressel(GenericDataClass* o) override {
        session.push_back("push " + str(o->masterIdentifier()));
        // Keyed by master identifier, so a second push of the same record in one sync replaces the
        // first here, while the session log shows both.
        tressel[o->masterIdentifier()->utf8()] = cast<ZoDictionary>(o->mutableDictionary()->copy());
    }
    void deviceAddObject(GenericDataClass* o) override { deviceAdds.push_back(o->masterIdentifier()->utf8()); }
    void deleteRecordWithIdentifier(const ZoString* id) override { session.push_back("delete " + str(id)); }
    // The result is predictable so that tests can name it: a detached event under some identifier
    // is expected to be deleted as "fresh-" followed by that identifier.
    Ref<ZoString> remapInSpace(const ZoString* id) override { return ZoString::stringWithFormat("fresh-%@", id); }
    void clientLostRecordAndSubRecordsWithIdentifier(const ZoString* id, bool replace, bool remap) override {
        session.push_back("lost " + str(id) + (replace ? " replace" : "") + (remap ? " remap" : ""));
    }
    // Only adds an entry. The tracker's former key stays in place, which is why the map can
    // briefly hold it twice.
    void _setTracker(TrackRecurrence* t, const ZoString* id) override { trackers[id->utf8()] = Ref<TrackRecurrence>(t); }
    void _removeTrackerWithIdentifier(const ZoString* id) override {
        // Removing a tracker that is not registered is treated as an error of the caller and fails
        // the test.
        ASSERT_EQ(trackers.count(id->utf8()), 1u);
        trackers.erase(id->utf8());
    }
    void reportNonFatalError(ZoError* e) override { errors.push_back(str(e)); }
    void reportWarning(ZoError* w) override { warnings.push_back(w->localizedDescription()->utf8()); }
    bool phoneRecordHasBeenModified(ZoDictionary* record, const ZoString* phoneId) override {
        // The record is measured against what the tracker itself would send for this identifier,
        // and only by summary and start. A missing summary or start counts as modified; a
        // different end date alone would not be noticed. The identifier must be in the index,
        // otherwise at() throws, and the expected record must have a start.
        auto expected = index.at(phoneId->utf8())->phoneRecordForIdentifier(phoneId);
        auto* summary = record->objectForKey(HarloAttribute_Calendars_Event_Summary.get());
        auto* start = cast<ZoDate>(record->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()));
        auto* wantedStart = cast<ZoDate>(expected->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()));
        return !summary || !summary->isEqual(expected->objectForKey(HarloAttribute_Calendars_Event_Summary.get())) || !start ||
               start->timeIntervalSinceReferenceDate() != wantedStart->timeIntervalSinceReferenceDate();
    }

    // ---- The test's side ----
    TrackRecurrence* tracker(const std::string& key) { return trackers.count(key) ? trackers[key].get() : nullptr; }
    TrackRecurrence* trackerFor(const std::string& key) {
        // Created at the first request with this calendar as its manager, and returned as it is
        // afterwards. Tests use it for new series, and tracker() where null is a meaningful
        // result.
        if (!trackers.count(key)) trackers[key] = TrackRecurrence::initWithIdentifier(text(key), this);
        return trackers[key];
    }
    void rebuildIndex() {
        // Cleared first, so identifiers a tracker has given up are no longer routed to it.
        index.clear();
        for (auto& [key, t] : trackers) {
            auto ids = t->allPhonesId();
            for (auto& id : *ids) index[id->description()->utf8()] = t;
        }
    }
    // The phone pushes a record it holds (changed or not).
    void devicePush(const std::string& phoneId, ZoDictionary* record) {
        // A failed assertion in a void helper ends only the helper. The test goes on, so later
        // failures may just be consequences of this one.
        auto it = index.find(phoneId);
        ASSERT_NE(it, index.end()) << phoneId;
        ASSERT_TRUE(it->second->handlePhoneRecordWithIdentifier(text(phoneId)));
        // The pushed record is not written into the simulated phone. A later changed() or
        // onPhone() therefore still starts from what the phone was last sent, not from what was
        // pushed here.
        it->second->deviceAddObject(GenericDataClass::initWithDictionary(record, text(phoneId), nullptr));
    }
    void deviceDelete(const std::string& phoneId) {
        // The record goes from the simulated phone first, then the tracker is told. Erasing from
        // the phone map alone, as the slow sync test does, leaves the tracker to find out by the
        // record's absence.
        phone.erase(phoneId);
        auto it = index.find(phoneId);
        ASSERT_NE(it, index.end()) << phoneId;
        it->second->deviceDeleteForKey(text(phoneId));
    }
    // The phone's identifier of the occurrence starting at this wall clock.
    std::string phoneIdAt(const std::string& start) {
        // A match on the beginning of the text, so "2025-01-06" finds "2025-01-06 09:00". If
        // several records match, the first in the map's key order wins. No match gives an empty
        // string, with which phone.at() would throw.
        for (auto& [id, r] : phone)
            if (clock(r->objectForKey(HarloAttribute_Calendars_Event_StartDate.get())).rfind(start, 0) == 0) return id;
        return "";
    }
    std::vector<std::string> phoneStarts() {
        std::vector<std::string> out;
        for (auto& [id, r] : phone) out.push_back(clock(r->objectForKey(HarloAttribute_Calendars_Event_StartDate.get())));
        return sorted(out);
    }
    int count(Sent::Kind kind) const {
        return static_cast<int>(std::count_if(sent.begin(), sent.end(), [kind](const Sent& s) { return s.kind == kind; }));
    }

    // One sync, in the manager's order.
    void sync(const std::function<void()>& phoneSide, const std::function<void()>& engineSide, const Options& options) {
        // The logs are emptied at the start and not at the end, so after the call they describe
        // exactly this sync. The phone, the identifier counter, the warnings and the errors carry
        // over; a test that counts warnings clears them itself.
        sent.clear();
        session.clear();
        tressel.clear();
        deviceAdds.clear();
        rebuildIndex();
        // Slow mode has to be on before the phone's records arrive, since the tracker must count
        // from the first one which occurrences the phone still shows. What was not shown by the
        // commit is taken as deleted on the phone.
        if (options.slow)
            for (auto& [k, t] : trackers) t->setSlowSync();
        if (phoneSide) phoneSide();
        // Runs over a copy because a commit may register or remove trackers, which would disturb a
        // loop over the map itself. The copy's references also keep a removed tracker alive until
        // its call returns.
        for (auto& [k, t] : copyOf()) t->commit();
        // The engine's changes come after the commit, so what the phone changed has already gone
        // to the session when they are applied.
        if (engineSide) engineSide();
        // A tracker that was given a new identifier on the engine's side is listed twice here and
        // gets the call twice. The second call must send nothing more: the change from rule to
        // occurrences expects exactly four additions.
        for (auto& [k, t] : copyOf()) t->pushOnPhoneIfDirty();
        answer(options);
        std::map<std::string, Ref<TrackRecurrence>> kept;
        // Drops trackers without a series, deleted ones, and entries under an outdated key. When
        // S1's rule has been accepted as P1, the tracker calls itself P1, so its entry under "S1"
        // goes and the one under "P1" stays.
        for (auto& [key, t] : trackers)
            if (t->hasMainEvent() && !t->isDeleted() && t->identifier()->utf8() == key) kept[key] = t;
        trackers = kept;
        for (auto& [k, t] : trackers) t->endOfSync();
        // Stored and read back, as between two syncs.
        auto map = ZoMutableDictionary::dictionary();
        for (auto& [key, t] : trackers) map->setObject(t.get(), text(key).get());
        Ref<ZoError> error;
        lastArchive = TrackRecurrence::archivedTrackerMap(map, &error);
        // On failure the function returns here with the old trackers still in place.
        ASSERT_TRUE(lastArchive) << str(error);
        auto back = TrackRecurrence::trackerMapWithArchive(lastArchive, &error);
        ASSERT_TRUE(back) << str(error);
        // From here on the trackers are new objects. A pointer fetched before the sync no longer
        // belongs to the calendar, so tests call tracker() again after each sync.
        trackers.clear();
        back->forEach([this](ZoObject* key, ZoObject* value) {
            auto* t = cast<TrackRecurrence>(value);
            // The archive does not hold the manager, so each tracker read back has to be given it
            // before it can be used in the next sync.
            t->setCalendarManager(this);
            trackers[key->description()->utf8()] = Ref<TrackRecurrence>(t);
        });
        // The index still points to the trackers just released.
        rebuildIndex();
    }
    void sync(const std::function<void()>& phoneSide, const std::function<void()>& engineSide) {
        sync(phoneSide, engineSide, Options());
    }

private:
    std::map<std::string, Ref<TrackRecurrence>> copyOf() const { return trackers; }
    void answer(const Options& options) {
        for (auto& s : sent) {
            // The delegate comes as a plain object, and the answers belong to a separate
            // interface, so it is cast across. Entries of the series itself have no delegate and
            // leave this null.
            auto* acker = s.delegate ? dynamic_cast<engine::DataClassAcker*>(s.delegate) : nullptr;
            if (s.delegate) {
                ASSERT_TRUE(acker);
            }
            // Lost additions and refusals are looked up by start because the phone identifier does
            // not exist yet. Deletions carry no record and get an empty text.
            std::string start = s.record ? clock(s.record->objectForKey(HarloAttribute_Calendars_Event_StartDate.get())) : "";
            switch (s.kind) {
            case Sent::Add: {
                // No answer and nothing stored: the tracker goes on waiting, as if the connection
                // had broken off after sending.
                if (options.lostAdditions.count(start)) break;
                if (options.refusals.count(start)) {
                    // Refusals are meant for occurrences. An added rule has no delegate that could
                    // be told.
                    acker->phoneRefusedChangeForIdentifier(text(s.key), options.refusals.at(start));
                    break;
                }
                std::string id = "P" + std::to_string(nextPhoneId++);
                phone[id] = s.record;
                if (s.rule) {
                    // The manager re-keys the series' tracker under the rule.
                    auto t = trackers.at(s.key);
                    // The tracker is entered under the new key beside the old one; the filter in
                    // sync() removes the old entry. The lookup above throws if the rule was sent
                    // under a key no tracker has.
                    trackers[id] = t;
                    t->setIdentifier(text(id));
                    t->setPhoneIdentifierForRecurrent(text(id));
                    // Accepted in the session under the phone's identifier.
                    t->originalObject()->setMasterIdentifier(text(id));
                } else {
                    acker->phoneAcceptedAdditionForIdentifier(text(s.key), text(id));
                }
                break;
            }
            case Sent::Modify:
                // The whole record is replaced, not merged. Only occurrences are acknowledged; a
                // changed rule has no delegate.
                phone[s.key] = s.record;
                if (acker) acker->phoneAcceptedModificationForIdentifier(text(s.key));
                break;
            case Sent::Delete:
                phone.erase(s.key);
                break;
            }
        }
    }
};

// A weekly series from Monday 6 January 2025, 09:00 New York, in a window
// of four weeks.
struct WeeklySeries : ::testing::Test {
    Calendar calendar;
    Ref<ZoMutableDictionary> record = weeklyRecord("Stand-up", cd(2025, 1, 6, 9, 0).get());
    // The window ends on 3 February at 00:00, nine hours before that Monday's occurrence. So the
    // series falls into it on the 6th, 13th, 20th and 27th of January only.
    void SetUp() override { calendar.range = window(cd(2025, 1, 6, 0, 0).get(), cd(2025, 2, 3, 0, 0).get()); }
    void addSeries() {
        // The series arrives on the engine's side of the first sync, and is expanded, sent and
        // answered within the same call. Afterwards the tests start from a settled tracker, or
        // from a rule if the phone holds rules.
        calendar.sync(nullptr, [this] { calendar.trackerFor("S1")->addOriginalObject(seriesObject(record, "S1")); });
    }
    TrackRecurrence* tracker() { return calendar.tracker("S1"); }
    // Throws if no record starts at the given time, so a wrong date in a test shows at once.
    Ref<ZoDictionary> onPhone(const std::string& start) { return calendar.phone.at(calendar.phoneIdAt(start)); }
    Ref<ZoMutableDictionary> changed(const std::string& start, const char* summary) {
        // Works on a copy, so the phone's own record stays as it was sent. The new summary alone
        // is enough for phoneRecordHasBeenModified() to answer yes.
        auto r = cast<ZoMutableDictionary>(onPhone(start)->mutableCopy());
        r->setObject(text(summary).get(), HarloAttribute_Calendars_Event_Summary.get());
        return r;
    }
};

// Already sorted and without zone names, to match both wallsOf() and phoneStarts().
const std::vector<std::string> kJanuary = {"2025-01-06 09:00", "2025-01-13 09:00", "2025-01-20 09:00", "2025-01-27 09:00"};

TEST_F(WeeklySeries, FourOccurrencesAreSentAndTrackedOnceThePhoneAnswers) {
    addSeries();
    EXPECT_EQ(calendar.count(Calendar::Sent::Add), 4);
    for (auto& s : calendar.sent) {
        EXPECT_TRUE(s.delegate);
        EXPECT_EQ(s.key.size(), 36u) << s.key;  // a UUID text
        // An occurrence must go out without the rule, otherwise the phone would repeat each of the
        // four every week.
        EXPECT_EQ(s.record->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()), nullptr);
    }
    EXPECT_EQ(calendar.session, (std::vector<std::string>{"accept S1"}));
    auto* t = tracker();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->isExpanded());
    EXPECT_EQ(wallsOf(t->onPhone()), kJanuary);
    // The two maps are each other's reverse and must have equal counts. The temporary keys must
    // all be gone, since each has been exchanged for a phone identifier by the answers.
    EXPECT_EQ(t->phonesIDToCDate()->count(), 4u);
    EXPECT_EQ(t->calDateToPhonesId()->count(), 4u);
    EXPECT_EQ(t->tempIdToCDate()->count(), 0u);
    EXPECT_FALSE(t->isDirty());
    EXPECT_EQ(calendar.phoneStarts(), kJanuary);
    for (auto& [id, r] : calendar.phone) EXPECT_TRUE(t->phonesIDToCDate()->objectForKey(text(id)));

    // Nothing changed: nothing is sent.
    calendar.sync(nullptr, nullptr);
    EXPECT_TRUE(calendar.sent.empty());
    EXPECT_TRUE(calendar.session.empty());
}

TEST_F(WeeklySeries, AMovedWindowDeletesOneRefreshesThreeAndAddsOne) {
    addSeries();
    std::string first = calendar.phoneIdAt("2025-01-06");
    // One week later: 6 January falls out, the 13th, 20th and 27th stay, and 3 February at 09:00
    // now lies inside, before the end on the 10th.
    calendar.range = window(cd(2025, 1, 13, 0, 0).get(), cd(2025, 2, 10, 0, 0).get());
    // A settled tracker sends nothing by itself, so the new window takes effect only once the
    // tracker is marked. The three dates in both windows are sent again as changes, not skipped.
    calendar.sync(nullptr, [this] { tracker()->markAsDirtyIfExpanded(); });
    EXPECT_EQ(calendar.count(Calendar::Sent::Delete), 1);
    EXPECT_EQ(calendar.count(Calendar::Sent::Modify), 3);
    EXPECT_EQ(calendar.count(Calendar::Sent::Add), 1);
    for (auto& s : calendar.sent) {
        if (s.kind == Calendar::Sent::Delete) {
            EXPECT_EQ(s.key, first);
        }
        if (s.kind == Calendar::Sent::Modify) {
            EXPECT_EQ(s.key[0], 'P') << s.key;  // under its phone identifier
        }
    }
    EXPECT_EQ(wallsOf(tracker()->onPhone()),
              (std::vector<std::string>{"2025-01-13 09:00", "2025-01-20 09:00", "2025-01-27 09:00", "2025-02-03 09:00"}));
    EXPECT_EQ(calendar.phoneStarts(), wallsOf(tracker()->onPhone()));
    // The identifier of the deleted occurrence must go with its date, or later phone records would
    // be matched to an occurrence that is no longer there.
    EXPECT_FALSE(tracker()->phonesIDToCDate()->objectForKey(text(first)));
}

TEST_F(WeeklySeries, FromRuleToOccurrencesAndBack) {
    calendar.phoneHoldsRules = true;
    addSeries();
    // The rule went to the phone and the tracker sits under its phone identifier.
    ASSERT_EQ(calendar.count(Calendar::Sent::Add), 1);
    EXPECT_TRUE(calendar.sent[0].rule);
    auto* t = calendar.tracker("P1");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->isExpanded());
    EXPECT_EQ(str(t->phoneIdentifierForRecurrent()), "P1");
    EXPECT_FALSE(calendar.tracker("S1"));

    // The engine changes it so that the phone cannot hold it any more.
    calendar.phoneHoldsRules = false;
    // Copied while the engine's side runs, because sync() drops the outdated key before it returns
    // and the test could not see both entries afterwards.
    std::map<std::string, Ref<TrackRecurrence>> during;
    std::string fresh;
    calendar.sync(nullptr, [&] {
        auto o = seriesObject(record, "P1");
        calendar.tracker("P1")->modifyOriginalObject(o);
        during = calendar.trackers;
        fresh = str(calendar.tracker("P1")->identifier());
    });
    // The rule's phone identifier dies with the rule, so the tracker cannot keep it as its own and
    // takes a generated one with this prefix.
    EXPECT_EQ(fresh.rfind("recurrent:", 0), 0u) << fresh;
    ASSERT_EQ(during.size(), 2u);  // under both keys until the end of the sync
    EXPECT_EQ(during.at("P1"), during.at(fresh));
    // The rule's deletion goes out ahead of the additions, so the phone does not show the series
    // twice in between.
    EXPECT_EQ(calendar.sent[0].kind, Calendar::Sent::Delete);
    EXPECT_EQ(calendar.sent[0].key, "P1");
    EXPECT_EQ(calendar.count(Calendar::Sent::Add), 4);
    EXPECT_EQ(calendar.session, (std::vector<std::string>{"accept P1 -> " + fresh, "remap P1 -> " + fresh}));
    ASSERT_EQ(calendar.trackers.size(), 1u);
    t = calendar.tracker(fresh);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->isExpanded());
    EXPECT_EQ(wallsOf(t->onPhone()), kJanuary);
    EXPECT_EQ(calendar.phoneStarts(), kJanuary);

    // And back: the rule is added, every occurrence deleted.
    calendar.phoneHoldsRules = true;
    calendar.sync(nullptr, [&] { calendar.tracker(fresh)->modifyOriginalObject(seriesObject(record, fresh.c_str())); });
    EXPECT_EQ(calendar.count(Calendar::Sent::Add), 1);
    EXPECT_EQ(calendar.count(Calendar::Sent::Delete), 4);
    EXPECT_EQ(calendar.phone.size(), 1u);
    ASSERT_EQ(calendar.trackers.size(), 1u);
    // Taken from the map without a name, as the rule got a new phone identifier: P1 was the first
    // rule, P2 to P5 the occurrences, so this one is P6.
    t = calendar.trackers.begin()->second;
    EXPECT_FALSE(t->isExpanded());
    EXPECT_EQ(t->onPhone()->count(), 0u);
    EXPECT_EQ(t->phonesIDToCDate()->count(), 0u);
}

TEST_F(WeeklySeries, ASlowSyncMissingTwoOccurrencesAddsTwoExceptionDatesAheadOfTheOldOnes) {
    // An exception date from before the series starts. It removes no occurrence and is there only
    // to show that old entries survive and where the new ones go.
    record->setObject(ZoArray::arrayWithObject(cd(2024, 12, 30, 9, 0).get()).get(),
                      HarloAttribute_Calendars_Event_ExceptionDates.get());
    addSeries();
    Calendar::Options slow;
    slow.slow = true;
    calendar.sync(
        [this] {
            for (auto start : {"2025-01-06", "2025-01-27"}) {
                auto id = calendar.phoneIdAt(start);
                calendar.devicePush(id, onPhone(start));
            }
            // Erased without deviceDelete(), so no deletion is reported. Only the missing push of
            // the 13th and 20th tells the tracker, and only because the sync is slow.
            calendar.phone.erase(calendar.phoneIdAt("2025-01-13"));
            calendar.phone.erase(calendar.phoneIdAt("2025-01-20"));
        },
        nullptr, slow);
    ASSERT_EQ(calendar.tressel.count("S1"), 1u);
    auto* exDates = cast<ZoArray>(calendar.tressel["S1"]->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    ASSERT_TRUE(exDates);
    std::vector<std::string> got;
    for (auto& d : *exDates) got.push_back(wall(d.get()));
    ASSERT_EQ(got.size(), 3u);
    // The two new dates may come in either order and are sorted for the comparison. The old one
    // has to be last, so it is checked by its index.
    EXPECT_EQ(sorted({got[0], got[1]}),
              (std::vector<std::string>{"2025-01-13 09:00 America/New_York", "2025-01-20 09:00 America/New_York"}));
    EXPECT_EQ(got[2], "2024-12-30 09:00 America/New_York");
    EXPECT_EQ(wallsOf(tracker()->onPhone()), (std::vector<std::string>{"2025-01-06 09:00", "2025-01-27 09:00"}));
    EXPECT_EQ(tracker()->phonesIDToCDate()->count(), 2u);
}

TEST_F(WeeklySeries, AnUnansweredOccurrenceIsSentAgainAtTheNextSync) {
    Calendar::Options lost;
    // Looked up as a whole, unlike in phoneIdAt(), so the time of day has to be given too.
    lost.lostAdditions = {"2025-01-20 09:00"};
    calendar.sync(nullptr, [this] { calendar.trackerFor("S1")->addOriginalObject(seriesObject(record, "S1")); }, lost);
    EXPECT_TRUE(tracker()->isDirty());
    EXPECT_EQ(tracker()->onPhone()->count(), 3u);
    // Read back from the archive: still dirty, so expanded again.
    calendar.sync(nullptr, nullptr);
    // The tracker stays dirty as a whole, not per occurrence. The retry expands the series again:
    // the lost date goes out as an addition, the three the phone has as changes.
    EXPECT_EQ(calendar.count(Calendar::Sent::Add), 1);
    EXPECT_EQ(calendar.count(Calendar::Sent::Modify), 3);
    EXPECT_EQ(calendar.count(Calendar::Sent::Delete), 0);
    EXPECT_FALSE(tracker()->isDirty());
    EXPECT_EQ(wallsOf(tracker()->onPhone()), kJanuary);
    EXPECT_EQ(calendar.phoneStarts(), kJanuary);
}

TEST_F(WeeklySeries, RefusalsWithSyncError5000AreNotReportedButRetried) {
    struct Case {
        ZoInteger code;
        bool reported;
    } cases[] = {{5000, false}, {9000, true}};
    // Both codes leave the tracker dirty and the date is sent again in the next sync; they differ
    // only in whether the error is reported.
    for (const auto& c : cases) {
        // A calendar of its own for each case, since the errors are not cleared between syncs and
        // the first case's phone would already hold the series.
        Calendar fresh;
        fresh.range = calendar.range;
        Calendar::Options refuse;
        refuse.refusals["2025-01-13 09:00"] = syncError(c.code);
        fresh.sync(nullptr, [&] { fresh.trackerFor("S1")->addOriginalObject(seriesObject(record, "S1")); }, refuse);
        EXPECT_EQ(fresh.errors.size(), c.reported ? 1u : 0u) << c.code;
        auto* t = fresh.tracker("S1");
        EXPECT_TRUE(t->isDirty()) << c.code;
        EXPECT_EQ(t->onPhone()->count(), 3u);
        fresh.sync(nullptr, nullptr);
        EXPECT_EQ(fresh.count(Calendar::Sent::Add), 1) << c.code;
        EXPECT_EQ(wallsOf(fresh.tracker("S1")->onPhone()), kJanuary);
    }
}

TEST_F(WeeklySeries, PhoneChangesToOccurrencesComeBackAsDetachedEventsAndExceptionDates) {
    addSeries();
    std::string changedId = calendar.phoneIdAt("2025-01-13");
    std::string deletedId = calendar.phoneIdAt("2025-01-20");
    // The phone changes one occurrence and deletes another.
    calendar.sync(
        [&] {
            calendar.devicePush(changedId, changed("2025-01-13", "Stand-up, moved room"));
            calendar.deviceDelete(deletedId);
        },
        nullptr);
    // The changed one went to the session as a detached event.
    ASSERT_EQ(calendar.tressel.count(changedId), 1u);
    // The detached event is stored under the phone identifier of its occurrence, while the series
    // keeps its own identifier. The original date ties it to the occurrence it replaces, whatever
    // its own start is.
    auto detached = calendar.tressel[changedId];
    EXPECT_EQ(wall(detached->objectForKey(HarloAttribute_Calendars_Event_OriginalDate.get())),
              "2025-01-13 09:00 America/New_York");
    EXPECT_EQ(str(detached->objectForKey(HarloRelationship_Calendars_Event_MainEvent.get())), str(ZoArray::arrayWithObject(text("S1"))));
    EXPECT_EQ(str(detached->objectForKey(HarloRelationship_Calendars_Event_Calendar.get())),
              str(ZoArray::arrayWithObject(text("calendar-home"))));
    // The series, with the deleted date as an exception date in its start's zone.
    ASSERT_EQ(calendar.tressel.count("S1"), 1u);
    auto* exDates = cast<ZoArray>(calendar.tressel["S1"]->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    ASSERT_TRUE(exDates);
    ASSERT_EQ(exDates->count(), 1u);
    EXPECT_EQ(wall(exDates->objectAtIndex(0)), "2025-01-20 09:00 America/New_York");
    auto* t = tracker();
    // The changed date moves from one set to the other but keeps its phone identifier. The deleted
    // date leaves both sets and loses its identifier.
    EXPECT_EQ(wallsOf(t->onPhone()), (std::vector<std::string>{"2025-01-06 09:00", "2025-01-27 09:00"}));
    EXPECT_EQ(wallsOf(t->detachedOnPhone()), (std::vector<std::string>{"2025-01-13 09:00"}));
    EXPECT_EQ(wall(t->phonesIDToCDate()->objectForKey(text(changedId))), "2025-01-13 09:00");
    EXPECT_FALSE(t->phonesIDToCDate()->objectForKey(text(deletedId)));
    EXPECT_TRUE(t->isPhoneIDDetached(text(changedId)));

    // Then the phone deletes the detached event: its record is deleted in
    // the session and its date becomes an exception date.
    calendar.sync([&] { calendar.deviceDelete(changedId); }, nullptr);
    EXPECT_NE(std::find(calendar.session.begin(), calendar.session.end(), "delete " + changedId), calendar.session.end());
    exDates = cast<ZoArray>(calendar.tressel["S1"]->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    ASSERT_TRUE(exDates);
    // New exception dates stand ahead of older ones, so the date of this sync is looked for at
    // index 0.
    EXPECT_EQ(wall(exDates->objectAtIndex(0)), "2025-01-13 09:00 America/New_York");
    EXPECT_EQ(tracker()->detachedOnPhone()->count(), 0u);
    EXPECT_EQ(tracker()->phonesIDToCDate()->count(), 2u);
}

TEST_F(WeeklySeries, AnUnchangedOccurrenceInASlowSyncIsNeitherPushedNorLost) {
    addSeries();
    Calendar::Options slow;
    slow.slow = true;
    calendar.sync(
        [&] {
            // Each record is pushed exactly as the phone got it, so phoneRecordHasBeenModified()
            // answers no for all four. They count as seen, but must not become detached events.
            for (auto& start : kJanuary) calendar.devicePush(calendar.phoneIdAt(start), onPhone(start));
        },
        nullptr, slow);
    // A slow sync pushes the series even when nothing changed, so one record is expected and not
    // none.
    ASSERT_EQ(calendar.tressel.size(), 1u);  // the series only, without new exception dates
    EXPECT_FALSE(calendar.tressel["S1"]->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    EXPECT_EQ(wallsOf(tracker()->onPhone()), kJanuary);
}

TEST_F(WeeklySeries, ThePhoneDeletingTheRuleDeletesTheSeries) {
    calendar.phoneHoldsRules = true;
    addSeries();
    calendar.sync([&] { calendar.deviceDelete("P1"); }, nullptr);
    EXPECT_EQ(calendar.session, (std::vector<std::string>{"delete P1"}));
    // The tracker removes no map entry that the test would check here; the filter at the end of
    // sync() leaves it out once the series is deleted.
    EXPECT_TRUE(calendar.trackers.empty());
}

TEST_F(WeeklySeries, ARulePushedByThePhoneGoesToTheEngineAtCommit) {
    calendar.phoneHoldsRules = true;
    addSeries();
    auto pushed = cast<ZoMutableDictionary>(calendar.phone.at("P1")->mutableCopy());
    pushed->setObject(text("Stand-up (phone)").get(), HarloAttribute_Calendars_Event_Summary.get());
    calendar.sync([&] { calendar.devicePush("P1", pushed); }, nullptr);
    ASSERT_EQ(calendar.tressel.count("P1"), 1u);
    EXPECT_EQ(str(calendar.tressel["P1"]->objectForKey(HarloAttribute_Calendars_Event_Summary.get())), "Stand-up (phone)");
    // The pushed rule belongs to its sync: the same tracker object pushes
    // nothing at the next commit without a new push from the phone.
    auto* t = calendar.tracker("P1");
    calendar.rebuildIndex();
    calendar.devicePush("P1", pushed);
    // Driven by hand and not through sync(), which would replace the tracker by the one read back
    // and so hide a pushed rule still left in the object. endOfSync() is the step that must forget
    // it.
    t->commit();
    t->endOfSync();
    calendar.tressel.clear();
    t->commit();
    EXPECT_TRUE(calendar.tressel.empty());
}

TEST_F(WeeklySeries, ADetachedEventMadeRecurringBecomesASeriesOfItsOwn) {
    addSeries();
    std::string id = calendar.phoneIdAt("2025-01-13");
    calendar.sync([&] { calendar.devicePush(id, changed("2025-01-13", "Moved")); }, nullptr);
    ASSERT_TRUE(tracker()->isPhoneIDDetached(text(id)));
    // The phone gives the detached event a rule of its own.
    auto recurring = changed("2025-01-13", "Moved");
    recurring->setObject(record->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()),
                         HarloRelationship_Calendars_Event_Recurrences.get());
    calendar.sync([&] { calendar.devicePush(id, recurring); }, nullptr);
    // The detached event already has a record in the session under this identifier. It is moved to
    // a fresh one and deleted there, so the identifier is free for the new series, which arrives
    // as a record of its own.
    EXPECT_NE(std::find(calendar.session.begin(), calendar.session.end(), "delete fresh-" + id), calendar.session.end());
    EXPECT_EQ(calendar.deviceAdds, (std::vector<std::string>{id}));
    // The tracker must no longer claim the identifier, or the new series' records would be taken
    // for an occurrence of the old one.
    EXPECT_FALSE(tracker()->handlePhoneRecordWithIdentifier(text(id)));
    auto* exDates = cast<ZoArray>(calendar.tressel["S1"]->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    ASSERT_TRUE(exDates);
    EXPECT_EQ(wall(exDates->objectAtIndex(0)), "2025-01-13 09:00 America/New_York");
}

TEST_F(WeeklySeries, AnOccurrenceMadeRecurringOnThePhoneBecomesAnExceptionDateAndANewSeries) {
    addSeries();
    std::string id = calendar.phoneIdAt("2025-01-20");
    auto recurring = changed("2025-01-20", "Own series");
    recurring->setObject(record->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()),
                         HarloRelationship_Calendars_Event_Recurrences.get());
    calendar.sync([&] { calendar.devicePush(id, recurring); }, nullptr);
    EXPECT_EQ(calendar.deviceAdds, (std::vector<std::string>{id}));
    auto* exDates = cast<ZoArray>(calendar.tressel["S1"]->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    ASSERT_TRUE(exDates);
    EXPECT_EQ(wall(exDates->objectAtIndex(0)), "2025-01-20 09:00 America/New_York");
    // The occurrence leaves the old series in the same sync, so the date is not shown by both the
    // old and the new series.
    EXPECT_EQ(tracker()->onPhone()->count(), 3u);
}

TEST_F(WeeklySeries, AReadOnlyOccurrenceRestoredIsSentAgainAsANewPhoneRecord) {
    addSeries();
    std::string id = calendar.phoneIdAt("2025-01-20");
    calendar.sync(
        [&] {
            // The store undid the phone's change of a read-only record.
            EXPECT_FALSE(tracker()->isPhoneIDDetached(text(id)));
            tracker()->restoreRecordForPhoneIdentifier(text(id));
        },
        nullptr);
    // Restoring gives up the old phone identifier, so this date has none and goes out as an
    // addition, while the three others are refreshed. Nothing reaches the session, because for the
    // engine nothing has changed.
    EXPECT_EQ(calendar.count(Calendar::Sent::Add), 1);
    EXPECT_EQ(calendar.count(Calendar::Sent::Modify), 3);
    EXPECT_TRUE(calendar.tressel.empty());
    EXPECT_EQ(wallsOf(tracker()->onPhone()), kJanuary);
    EXPECT_FALSE(tracker()->phonesIDToCDate()->objectForKey(text(id)));
}

TEST_F(WeeklySeries, EngineDeletionOfAnExpandedSeriesDeletesItsOccurrences) {
    addSeries();
    calendar.sync(nullptr, [&] { tracker()->deleteAndAccept(); });
    EXPECT_EQ(calendar.count(Calendar::Sent::Delete), 4);
    // The deletion came from the engine, so it is accepted and not sent back as a deletion of the
    // series.
    EXPECT_EQ(calendar.session, (std::vector<std::string>{"accept S1 -> (none)"}));
    EXPECT_TRUE(calendar.phone.empty());
    EXPECT_TRUE(calendar.trackers.empty());
}

TEST_F(WeeklySeries, DetachedEventsFromTheEngineAreTrackedAndTheirDeletionAddsNoExceptionDate) {
    addSeries();
    auto t = Ref<TrackRecurrence>(tracker());
    // The event starts on Tuesday 11 February at 15:00 but stands for the occurrence of Monday the
    // 10th at 09:00. The tracker has to file it under the latter, the date it replaces.
    auto detached = weeklyRecord("Detached", cd(2025, 2, 11, 15, 0).get());
    // The phone accepted a detached event from the engine under P90, for an
    // occurrence beyond the window.
    t->addDetachedEvent(detached, cd(2025, 2, 10, 9, 0).get(), text("D1"), text("P90"));
    EXPECT_TRUE(t->isPhoneIDDetached(text("P90")));
    EXPECT_EQ(wallsOf(t->detachedOnPhone()), (std::vector<std::string>{"2025-02-10 09:00"}));
    // A second detached event for the same occurrence is not tracked.
    t->addDetachedEvent(detached, cd(2025, 2, 10, 9, 0).get(), text("D2"), text("P91"));
    EXPECT_FALSE(t->phonesIDToCDate()->objectForKey(text("P91")));
    // Moved to another occurrence.
    t->modifyDetachedEvent(detached, cd(2025, 2, 17, 9, 0).get(), text("P90"));
    EXPECT_EQ(wall(t->phonesIDToCDate()->objectForKey(text("P90"))), "2025-02-17 09:00");
    EXPECT_EQ(wallsOf(t->detachedOnPhone()), (std::vector<std::string>{"2025-02-17 09:00"}));
    EXPECT_EQ(wallsOf(t->onPhone()), kJanuary);
    t->engineDeletesDetachedEventForPhoneKey(text("P90"));
    EXPECT_EQ(t->detachedOnPhone()->count(), 0u);
    // The engine deleted the event itself and needs no exception date for it. When the phone
    // deletes a detached event, the date does become one.
    EXPECT_EQ(t->newExDates()->count(), 0u);
    // Asking about an identifier the tracker does not hold raises instead of answering no, so
    // callers have to check that it is known first.
    EXPECT_THROW(t->isPhoneIDDetached(text("P90")), ZoRaised);
    // Answers for what the tracker no longer holds change nothing, nor
    // does a detached event without original date.
    base_teste::LogCapture log;
    t->addDetachedEvent(detached, nullptr, text("D3"), text("P92"));
    EXPECT_TRUE(log.contains("without original date: not tracked"));
    EXPECT_FALSE(t->phonesIDToCDate()->objectForKey(text("P92")));
    t->engineDeletesDetachedEventForPhoneKey(text("P90"));
    t->restoreRecordForPhoneIdentifier(text("P90"));
    EXPECT_TRUE(log.contains("which is no detached event"));
    EXPECT_TRUE(log.contains("we don't know P90"));
    EXPECT_EQ(wallsOf(t->onPhone()), kJanuary);
    EXPECT_FALSE(t->isDirty());
}

TEST_F(WeeklySeries, PhoneRecordsForOccurrencesAreTheSeriesAtTheirDate) {
    addSeries();
    std::string id = calendar.phoneIdAt("2025-01-27");
    auto r = tracker()->phoneRecordForIdentifier(text(id));
    // Start and end both move by the same three weeks: 6 January 09:00 to 10:00 becomes 27 January
    // 09:00 to 10:00.
    EXPECT_EQ(wall(r->objectForKey(HarloAttribute_Calendars_Event_StartDate.get())), "2025-01-27 09:00 America/New_York");
    EXPECT_EQ(wall(r->objectForKey(HarloAttribute_Calendars_Event_EndDate.get())), "2025-01-27 10:00 America/New_York");
    EXPECT_FALSE(r->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()));
    EXPECT_EQ(tracker()->allPhonesId()->count(), 4u);
}

TEST(TrackRecurrenceAllDay, AllDayOccurrencesAreDaysAndComeBackUnchanged) {
    Calendar calendar;
    // A daily rule in a window from 1 March to 5 March at 00:00 gives the 1st, 2nd, 3rd and 4th.
    calendar.range = window(cd(2025, 3, 1, 0, 0, "GMT").get(), cd(2025, 3, 5, 0, 0, "GMT").get());
    auto record = weeklyRecord("Holiday", cd(2025, 3, 1, 12, 0, "GMT").get(), 24);
    record->setObject(ZoNumber::numberWithBool(true).get(), HarloAttribute_Calendars_Event_AllDay.get());
    // Changes the rule in place, which works because weeklyRecord() nests the mutable dictionary
    // itself.
    auto* rule = cast<ZoMutableDictionary>(cast<ZoArray>(record->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()))->objectAtIndex(0));
    rule->setObject(text("daily").get(), HarloAttribute_Calendars_Recurrence_Frequency.get());
    calendar.sync(nullptr, [&] { calendar.trackerFor("S1")->addOriginalObject(seriesObject(record, "S1")); });
    auto* t = calendar.tracker("S1");
    ASSERT_EQ(t->onPhone()->count(), 4u);
    t->onPhone()->forEach([](ZoObject* d) { EXPECT_TRUE(cast<calcore::CALDateOnly>(d)) << str(d); });
    // A day is never equal to a time on that day.
    EXPECT_FALSE(t->onPhone()->containsObject(calcore::cal::CALDateTime(cd(2025, 3, 2, 0, 0, "GMT").get())));
    // The time of day plays no part in a day's equality: the date made from noon is found, though
    // the set was built from the expansion.
    EXPECT_TRUE(t->onPhone()->containsObject(calcore::cal::CALDateOnly(cd(2025, 3, 2, 12, 0, "GMT").get())));
    // The phone shows them unchanged in a slow sync and deletes one.
    Calendar::Options slow;
    slow.slow = true;
    std::string gone = calendar.phoneIdAt("2025-03-03");
    calendar.sync(
        [&] {
            for (auto day : {"2025-03-01", "2025-03-02", "2025-03-04"}) {
                auto id = calendar.phoneIdAt(day);
                calendar.devicePush(id, calendar.phone.at(id));
            }
            calendar.deviceDelete(gone);
        },
        nullptr, slow);
    ASSERT_EQ(calendar.tressel.size(), 1u);  // the series only: nothing detached
    auto* exDates = cast<ZoArray>(calendar.tressel["S1"]->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    ASSERT_TRUE(exDates);
    ASSERT_EQ(exDates->count(), 1u);
    // The day becomes an exception date at midnight, although the series starts at noon.
    EXPECT_EQ(wall(exDates->objectAtIndex(0)), "2025-03-03 00:00 GMT");
    EXPECT_EQ(calendar.tracker("S1")->onPhone()->count(), 3u);
}

// ---- Mends ----

TEST_F(WeeklySeries, ASeriesThatCannotBeExpandedLeavesThePhoneAsItIs) {
    addSeries();
    struct Case {
        const char* why;
        std::function<void(ZoMutableDictionary*)> change;
    } cases[] = {
        {"no rule", [](ZoMutableDictionary* r) { r->setObject(ZoArray::array().get(), HarloRelationship_Calendars_Event_Recurrences.get()); }},
        {"two rules",
         [](ZoMutableDictionary* r) {
             // The same rule listed twice is enough: the tracker refuses by the number of rules,
             // even when they agree.
             auto* one = cast<ZoArray>(r->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()));
             r->setObject(ZoArray::arrayWithObjects({one->objectAtIndex(0), one->objectAtIndex(0)}).get(),
                          HarloRelationship_Calendars_Event_Recurrences.get());
         }},
        {"unreadable rule",
         [](ZoMutableDictionary* r) {
             auto rule = cast<ZoMutableDictionary>(
                 cast<ZoArray>(r->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get()))->objectAtIndex(0)->mutableCopy());
             rule->setObject(text("fortnightly").get(), HarloAttribute_Calendars_Recurrence_Frequency.get());
             r->setObject(ZoArray::arrayWithObject(rule.get()).get(), HarloRelationship_Calendars_Event_Recurrences.get());
         }},
        {"unreadable exception date",
         [](ZoMutableDictionary* r) {
             r->setObject(ZoArray::arrayWithObject(text("5 March").get()).get(), HarloAttribute_Calendars_Event_ExceptionDates.get());
         }},
    };
    for (const auto& c : cases) {
        // A deep copy, because the changes reach into nested records and the fixture's record is
        // needed intact to repair the series after each case.
        auto broken = cast<ZoMutableDictionary>(base::deepMutableCopy(record));
        c.change(broken);
        // Warnings pile up over syncs, so the count of one below is only right if the earlier
        // cases' warnings are gone.
        calendar.warnings.clear();
        base_teste::LogCapture log;
        calendar.sync(nullptr, [&] { tracker()->modifyOriginalObject(seriesObject(broken, "S1")); });
        EXPECT_TRUE(calendar.sent.empty()) << c.why;
        EXPECT_EQ(calendar.warnings.size(), 1u) << c.why;
        EXPECT_TRUE(log.contains("cannot be expanded")) << c.why;
        EXPECT_EQ(calendar.phoneStarts(), kJanuary) << c.why;
        EXPECT_EQ(wallsOf(tracker()->onPhone()), kJanuary) << c.why;
        // Also when a moved window asks for the expansion again.
        calendar.sync(nullptr, [&] { tracker()->markAsDirtyIfExpanded(); });
        EXPECT_TRUE(calendar.sent.empty()) << c.why;
        // Back to the readable series, so the next case starts with a settled tracker and four
        // occurrences on the phone.
        calendar.sync(nullptr, [&] { tracker()->modifyOriginalObject(seriesObject(record, "S1")); });
    }
    // An honest empty expansion (nothing inside the window) still deletes.
    calendar.range = window(cd(2024, 1, 1, 0, 0).get(), cd(2024, 2, 1, 0, 0).get());
    calendar.sync(nullptr, [&] { tracker()->markAsDirtyIfExpanded(); });
    EXPECT_EQ(calendar.count(Calendar::Sent::Delete), 4);
    EXPECT_TRUE(calendar.phone.empty());
}

TEST_F(WeeklySeries, UnexpectedAcknowledgementsAreLoggedAndIgnored) {
    addSeries();
    auto* t = tracker();
    std::string id = calendar.phoneIdAt("2025-01-06");
    base_teste::LogCapture log;
    // The first answer quotes a key that was never handed out, the second a known identifier with
    // no change under way. Neither may alter the maps; P77 in particular must not be adopted.
    t->phoneAcceptedAdditionForIdentifier(text("never-sent"), text("P77"));
    t->phoneAcceptedModificationForIdentifier(text(id));  // nothing of it is waiting
    EXPECT_TRUE(log.contains("unexpected acknowledgement"));
    EXPECT_EQ(t->phonesIDToCDate()->count(), 4u);
    EXPECT_FALSE(t->phonesIDToCDate()->objectForKey(text("P77")));
    EXPECT_EQ(wallsOf(t->onPhone()), kJanuary);
}

TEST(TrackRecurrenceExceptionDates, AStartWithoutZoneGivesExceptionDatesInGMT) {
    Calendar calendar;
    calendar.range = window(cd(2025, 1, 6, 0, 0, "GMT").get(), cd(2025, 2, 3, 0, 0, "GMT").get());
    auto record = weeklyRecord("Floating", cd(2025, 1, 6, 9, 0, "GMT").get());
    auto engine = cast<ZoMutableDictionary>(record->mutableCopy());
    // The same instant as a plain date, which carries no zone. Only the engine's record is
    // changed; the device record keeps its zoned start, so the expansion works as usual.
    engine->setObject(ZoDate::dateWithTimeIntervalSinceReferenceDate(cd(2025, 1, 6, 9, 0, "GMT")->timeIntervalSinceReferenceDate()).get(),
                      HarloAttribute_Calendars_Event_StartDate.get());
    auto o = GenericDataClass::initWithDictionary(record, text("S1"), nullptr);
    o->setOriginalRecord(engine);
    calendar.sync(nullptr, [&] { calendar.trackerFor("S1")->addOriginalObject(o); });
    base_teste::LogCapture log;
    calendar.sync([&] { calendar.deviceDelete(calendar.phoneIdAt("2025-01-13")); }, nullptr);
    EXPECT_TRUE(log.contains("has no time zone"));
    auto* exDates = cast<ZoArray>(calendar.tressel["S1"]->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    ASSERT_TRUE(exDates);
    // Exception dates take their zone from the engine's start. As that has none, GMT is used and
    // the occurrence appears as 09:00 GMT.
    EXPECT_EQ(wall(exDates->objectAtIndex(0)), "2025-01-13 09:00 GMT");
}

// ---- Archives ----

std::string hex(const ZoData* d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    auto* b = static_cast<const unsigned char*>(d->bytes());
    for (ZoUInteger i = 0; i < d->length(); ++i) {
        // High half first, so the byte 0x4a becomes "4a". Archives are binary and travel to and
        // from Python's standard streams as such text.
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}
Ref<ZoData> unhex(const std::string& h) {
    std::string bytes;
    // Reads two digits per byte and leaves out a single character left over at the end.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return ZoData::dataWithBytes(bytes.data(), bytes.size());
}

// Reads an archive of the tracker map: the tracker under "S1".
const char* kReadTracker = R"PY(
import plistlib, sys
d = plistlib.loads(bytes.fromhex(sys.stdin.read().strip()))
o = d['$objects']
def at(u): return o[u.data]
root = at(d['$top']['root'])
keys = [at(k) for k in root['ZO.keys']]
t = at(root['ZO.objects'][keys.index('S1')])
print(at(t['$class'])['$classname'])
print(','.join(k for k in t if k != '$class'))
def dates(s): return sorted('%04d-%02d-%02d %02d:%02d %s' % (x['yearKey'], x['monthKey'], x['dayKey'], x['hourKey'], x['minuteKey'], at(x['$class'])['$classname']) for x in (at(u) for u in at(s)['ZO.objects']))
print(';'.join(dates(t['onPhone'])))
print(';'.join(dates(t['detached'])))
p = at(t['phonesId'])
print(len(p['ZO.keys']), at(t['recordIdentifier']), t['dirty'], at(at(t['originalObject'])['$class'])['$classname'])
)PY";

TEST_F(WeeklySeries, TheArchiveHoldsTheSevenKeysInOrder) {
    addSeries();
    // The script prints one line per check: class, keys in stored order, dates on the phone,
    // detached dates, and last the identifier count, record identifier, dirty flag and class of
    // the original object.
    auto out = teste::rodarPython(kReadTracker, hex(calendar.lastArchive));
    // Dates are kept in their own zone's components (New York is GMT-5).
    EXPECT_EQ(out,
              "TrackRecurrence\n"
              "onPhone,detached,phonesId,recordIdentifier,dirty,originalObject\n"
              "2025-01-06 14:00 CALDateTime;2025-01-13 14:00 CALDateTime;2025-01-20 14:00 CALDateTime;2025-01-27 14:00 CALDateTime\n"
              "\n"
              "4 S1 False GenericDataClass\n");
    // With a rule identifier, it sits in its place.
    Calendar rules;
    rules.range = calendar.range;
    rules.phoneHoldsRules = true;
    rules.sync(nullptr, [&] { rules.trackerFor("S1")->addOriginalObject(seriesObject(record, "S1")); });
    auto map = ZoMutableDictionary::dictionary();
    // The tracker's own key is P1 by now, but the script looks for "S1", so the map is built by
    // hand with that key.
    map->setObject(rules.tracker("P1"), text("S1").get());
    auto lines = teste::rodarPython(kReadTracker, hex(TrackRecurrence::archivedTrackerMap(map)));
    EXPECT_NE(lines.find("onPhone,detached,phonesId,phoneIdentifierForRecurrent,recordIdentifier,dirty,originalObject\n"),
              std::string::npos)
        << lines;
}

// Rewrites the tracker of the archive: a date both on the phone and
// detached, an orphan phone identifier and one without a date.
const char* kDamageTracker = R"PY(
import plistlib, sys
d = plistlib.loads(bytes.fromhex(sys.stdin.read().strip()))
o = d['$objects']
def at(u): return o[u.data]
root = at(d['$top']['root'])
t = at(root['ZO.objects'][0])
on = at(t['onPhone']); det = at(t['detached']); p = at(t['phonesId'])
first = on['ZO.objects'][0]
det['ZO.objects'].append(first)
def add(v):
    o.append(v); return plistlib.UID(len(o) - 1)
orphan = dict(at(first)); orphan['yearKey'] = 1999
p['ZO.keys'].append(add('P-orphan')); p['ZO.objects'].append(add(orphan))
p['ZO.keys'].append(add('P-nodate')); p['ZO.objects'].append(add('no date'))
lost = dict(at(first)); lost['yearKey'] = 2030
on['ZO.objects'].append(add(lost))
sys.stdout.write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY).hex())
)PY";

TEST_F(WeeklySeries, ArchivesAreMendedWhenRead) {
    addSeries();
    // Of four dates on the phone, one is now also detached, and a fifth in 2030 has no phone
    // identifier. The identifiers gain one for 1999, which is in neither set, and one whose value
    // is no date.
    auto damaged = unhex(teste::rodarPython(kDamageTracker, hex(calendar.lastArchive)));
    base_teste::LogCapture log;
    Ref<ZoError> error;
    auto map = TrackRecurrence::trackerMapWithArchive(damaged, &error);
    ASSERT_TRUE(map) << str(error);
    auto* t = cast<TrackRecurrence>(map->objectForKey(text("S1")));
    ASSERT_TRUE(t);
    EXPECT_TRUE(log.contains("there are events both detach and exploded, cleaning up"));
    EXPECT_TRUE(log.contains("orphane phone id.  cleaning"));
    EXPECT_TRUE(log.contains("should have a date for P-nodate"));
    EXPECT_TRUE(log.contains("without phone id: dropped"));
    // Four dates plus the one of 2030 make five. The detached one leaves this set and the one
    // without identifier is dropped, so three remain. Detached wins over on the phone.
    EXPECT_EQ(t->onPhone()->count(), 3u);
    ASSERT_EQ(t->detachedOnPhone()->count(), 1u);
    auto detachedDate = wallsOf(t->detachedOnPhone());
    EXPECT_FALSE(t->onPhone()->containsObject(t->detachedOnPhone()->anyObject()));
    // Six identifiers minus the orphan and the one without a date: three for the occurrences and
    // one for the detached event.
    EXPECT_EQ(t->phonesIDToCDate()->count(), 4u);
    EXPECT_FALSE(t->phonesIDToCDate()->objectForKey(text("P-orphan")));
    EXPECT_FALSE(t->phonesIDToCDate()->objectForKey(text("P-nodate")));
    EXPECT_EQ(t->calDateToPhonesId()->count(), 4u);
    // The phone identifier of the date both on the phone and detached now
    // answers as a detached event.
    auto* id = cast<ZoString>(t->calDateToPhonesId()->objectForKey(t->detachedOnPhone()->anyObject()));
    ASSERT_TRUE(id);
    // A tracker read outside sync() has no manager yet, so the test sets it before asking.
    t->setCalendarManager(&calendar);
    EXPECT_TRUE(t->isPhoneIDDetached(id));
}

TEST(TrackRecurrenceArchive, MapsThatCannotBeReadAreRefused) {
    Calendar calendar;
    calendar.range = window(cd(2025, 1, 6, 0, 0).get(), cd(2025, 2, 3, 0, 0).get());
    auto record = weeklyRecord("Stand-up", cd(2025, 1, 6, 9, 0).get());
    calendar.sync(nullptr, [&] { calendar.trackerFor("S1")->addOriginalObject(seriesObject(record, "S1")); });
    auto good = calendar.lastArchive;
    struct Case {
        const char* why;
        Ref<ZoObject> stored;
    } cases[] = {
        {"not data", text("recIdToTracker")},
        {"junk", ZoData::dataWithBytes("junk", 4)},
        {"another class", ZoKeyedArchiver::archivedDataWithRootObject(
                              ZoDictionary::dictionaryWithObjectForKey(window(cd(2025, 1, 1, 0, 0).get(), cd(2025, 1, 2, 0, 0).get()),
                                                                       text("S1")))},
        {"not a tracker", ZoKeyedArchiver::archivedDataWithRootObject(ZoDictionary::dictionaryWithObjectForKey(text("x"), text("S1")))},
        {"not a map", ZoKeyedArchiver::archivedDataWithRootObject(ZoArray::arrayWithObject(calendar.tracker("S1")))},
    };
    for (const auto& c : cases) {
        Ref<ZoError> error;
        // Both are required, no map and an error, so a caller can rely on either to notice the
        // failure.
        EXPECT_FALSE(TrackRecurrence::trackerMapWithArchive(c.stored, &error)) << c.why;
        EXPECT_TRUE(error) << c.why;
    }
    // A tracker whose parts are of the wrong kind makes the map unreadable.
    const char* wrongKind = R"PY(
import plistlib, sys
d = plistlib.loads(bytes.fromhex(sys.stdin.read().strip()))
o = d['$objects']
t = o[o[d['$top']['root'].data]['ZO.objects'][0].data]
o.append('not a set'); t['onPhone'] = plistlib.UID(len(o) - 1)
sys.stdout.write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY).hex())
)PY";
    Ref<ZoError> error;
    // Unlike stray dates or identifiers, which are mended, a part of the wrong kind is not
    // repaired: the whole map is refused, even though only one tracker in it is affected.
    EXPECT_FALSE(TrackRecurrence::trackerMapWithArchive(unhex(teste::rodarPython(wrongKind, hex(good))), &error));
    EXPECT_TRUE(error);
    // The good one reads.
    EXPECT_TRUE(TrackRecurrence::trackerMapWithArchive(good, &error));
}

}  // namespace
