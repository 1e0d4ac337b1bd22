// 500 weekly series expanded into a four-week window by their recurrence
// trackers: the first sync (every occurrence added and answered), a second
// sync without changes, and a sync after the window moved a week; beside
// them the calendar library's exploder producing the same occurrence dates.
// The trackers' manager is a small stand-in whose phone answers at once.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALEventExploder.hpp"
#include "shaping/TrackRecurrence.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;

namespace {

// Times how weekly series are turned into single occurrences, once through TrackRecurrence and
// once through CALEventExploder alone. A Fleet owns a Manager and one tracker per series; what the
// trackers add or modify is queued in the Manager until answer() acknowledges the whole queue.
// After that endOfSync() runs on the trackers, and a later round begins with commit(). The
// Manager's range is the window the trackers are given, so moving the window means replacing that
// field between syncs.
constexpr int kSeries = 500;

Ref<ZoCalendarDate> at(int y, int m, int d, int h) {
    return ZoCalendarDate::dateWithYear(y, m, d, h, 0, 0, ZoTimeZone::timeZoneWithName("America/New_York").get());
}
// The end lies 28 days after the start and is written as a day number past the month's end:
// firstDay 6 asks for January 34, which relies on the date class carrying it over to February 3.
Ref<calcore::CALTimeRange> window(int firstDay) {
    return calcore::CALTimeRange::timeRangeWithStartDate(calcore::cal::CALDateTime(at(2025, 1, firstDay, 0)).get(),
                                                         calcore::cal::CALDateTime(at(2025, 1, firstDay + 28, 0)).get());
}

// Starts fall on January 6 to 12, inside the first week of window(6), and each event lasts an
// hour. Series 13 starts on day 6 + 6 = 12 at 8 + 3 = 11 o'clock, so its weekly dates in that
// window are January 12, 19, 26 and February 2.
Ref<ZoMutableDictionary> series(int n) {
    auto e = ZoMutableDictionary::dictionary();
    e->setObject(HarloEntity_Calendars_Event.get(), HarloRecordEntityNameKey.get());
    e->setObject(ZoString::stringWithFormat("Series %d", n).get(), HarloAttribute_Calendars_Event_Summary.get());
    e->setObject(at(2025, 1, 6 + n % 7, 8 + n % 10).get(), HarloAttribute_Calendars_Event_StartDate.get());
    e->setObject(at(2025, 1, 6 + n % 7, 9 + n % 10).get(), HarloAttribute_Calendars_Event_EndDate.get());
    e->setObject(ZoNumber::numberWithBool(false).get(), HarloAttribute_Calendars_Event_AllDay.get());
    // The recurrence carries just a frequency, with no end or count set, so it is the window that
    // bounds the number of occurrences.
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Calendars_Recurrence.get(), HarloRecordEntityNameKey.get());
    r->setObject(ZoStr("weekly").get(), HarloAttribute_Calendars_Recurrence_Frequency.get());
    e->setObject(ZoArray::arrayWithObject(r.get()).get(), HarloRelationship_Calendars_Event_Recurrences.get());
    return e;
}

class Manager : public TrackRecurrenceExploder {
public:
    struct Sent {
        bool add;
        Ref<ZoString> key;
        // A plain pointer: the object behind it has to stay alive until answer() has used it,
        // while the key is held by a reference of its own.
        engine::DataClassAcker* acker;
    };
    Ref<calcore::CALTimeRange> range = window(6);
    Ref<HarloRecordSnapshot> snapshot = HarloRecordSnapshot::snapshotWithRecords(ZoDictionary::dictionary());
    std::vector<Sent> sent;
    int nextId = 1;
    // Additions and modifications are counted when answered, deletions as soon as they arrive. The
    // total is never reset.
    std::size_t sentCount = 0;

    bool deviceSupportRecurrentEvent(GenericDataClass*) override { return false; }
    calcore::CALTimeRange* defaultRange() override { return range; }
    QLOSyncDataClassHelper* calendarHelper() override { return nullptr; }
    HarloRecordSnapshot* recordSnapShot() override { return snapshot; }
    void addObjectOnPhoneForKeyDelegate(GenericDataClass* o, const ZoString* key, ZoObject* d) override {
        // The returned dictionary is dropped, but the work of producing it still counts in the
        // measured time.
        o->mutableDictionary();
        // The delegate has to be a DataClassAcker, since answer() calls straight through this
        // pointer.
        sent.push_back({true, Ref<ZoString>(const_cast<ZoString*>(key)), dynamic_cast<engine::DataClassAcker*>(d)});
    }
    void modifyObjectOnPhoneForKeyDelegate(GenericDataClass* o, const ZoString* key, ZoObject* d) override {
        o->mutableDictionary();
        sent.push_back({false, Ref<ZoString>(const_cast<ZoString*>(key)), dynamic_cast<engine::DataClassAcker*>(d)});
    }
    void deleteOnPhoneForKeyDelegate(const ZoString*, ZoObject*) override { ++sentCount; }
    void addObjectOnPhone(GenericDataClass*, const ZoString*) override {}
    void modifyObjectOnPhone(GenericDataClass*, const ZoString*) override {}
    void acceptChangeForIdentifier(const ZoString*, const ZoString*, GenericDataClass*) override {}
    void acceptInCurrentSession(GenericDataClass*) override {}
    void _remapIdentifier(const ZoString*, const ZoString*) override {}
    void addObjectToTressel(GenericDataClass*) override {}
    void deviceAddObject(GenericDataClass*) override {}
    void deleteRecordWithIdentifier(const ZoString*) override {}
    Ref<ZoString> remapInSpace(const ZoString* id) override { return Ref<ZoString>(const_cast<ZoString*>(id)); }
    void clientLostRecordAndSubRecordsWithIdentifier(const ZoString*, bool, bool) override {}
    void _setTracker(TrackRecurrence*, const ZoString*) override {}
    void _removeTrackerWithIdentifier(const ZoString*) override {}
    void reportNonFatalError(ZoError*) override {}
    void reportWarning(ZoError*) override {}
    bool phoneRecordHasBeenModified(ZoDictionary*, const ZoString*) override { return false; }

    // The phone answers everything sent.
    void answer() {
        // The loop walks the live queue, so a callback must not send anything new while it runs.
        // Additions get fresh phone identifiers: P1, P2 and so on.
        for (auto& s : sent) {
            if (s.add)
                s.acker->phoneAcceptedAdditionForIdentifier(s.key, ZoString::stringWithFormat("P%d", nextId++));
            else
                s.acker->phoneAcceptedModificationForIdentifier(s.key);
        }
        sentCount += sent.size();
        sent.clear();
    }
};

struct Fleet {
    // Declared before the trackers and therefore destroyed after them; they are given its address
    // in firstSync().
    Manager manager;
    std::vector<Ref<TrackRecurrence>> trackers;
    std::vector<Ref<ZoMutableDictionary>> records;
    Fleet() {
        for (int n = 0; n < kSeries; ++n) records.push_back(series(n));
    }
    void firstSync() {
        for (int n = 0; n < kSeries; ++n) {
            auto id = ZoString::stringWithFormat("S%d", n);
            auto t = TrackRecurrence::initWithIdentifier(id, &manager);
            auto o = GenericDataClass::initWithDictionary(records[n], id, nullptr);
            o->setOriginalRecord(records[n]);
            t->addOriginalObject(o);
            trackers.push_back(t);
        }
        endSync();
    }
    void nextSync(bool windowMoved) {
        // Every tracker commits the previous sync before any is marked or pushed. Marking has to
        // come before the push, which acts on the mark.
        for (auto& t : trackers) t->commit();
        if (windowMoved)
            for (auto& t : trackers) t->markAsDirtyIfExpanded();
        for (auto& t : trackers) t->pushOnPhoneIfDirty();
        endSync();
    }
    void endSync() {
        manager.answer();
        for (auto& t : trackers) t->endOfSync();
    }
};

void BM_TrackersFirstSync(benchmark::State& state) {
    for (auto _ : state) {
        // A new Fleet for each pass keeps it a first sync. Building the 500 records and tearing
        // everything down fall within the measured time as well.
        Fleet fleet;
        fleet.firstSync();
        benchmark::DoNotOptimize(fleet.manager.sentCount);
    }
    state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_TrackersFirstSync)->Unit(benchmark::kMillisecond);

void BM_TrackersSecondSyncWithoutChanges(benchmark::State& state) {
    // One fleet lives through all iterations, so each pass starts from the state the pass before
    // it left behind.
    Fleet fleet;
    fleet.firstSync();
    for (auto _ : state) {
        fleet.nextSync(false);
        benchmark::DoNotOptimize(fleet.manager.sentCount);
    }
    state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_TrackersSecondSyncWithoutChanges)->Unit(benchmark::kMillisecond);

void BM_TrackersWindowMoved(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Fleet fleet;
        fleet.firstSync();
        // The window of January 6 to February 3 becomes January 13 to February 10. For series 13,
        // January 12 drops out and February 9 comes in, while the three dates between stay.
        fleet.manager.range = window(13);
        state.ResumeTiming();
        fleet.nextSync(true);
        benchmark::DoNotOptimize(fleet.manager.sentCount);
    }
    state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_TrackersWindowMoved)->Unit(benchmark::kMillisecond);

// The same occurrence dates, from the exploder alone.
void BM_ExploderSameDates(benchmark::State& state) {
    std::vector<Ref<ZoMutableDictionary>> records;
    for (int n = 0; n < kSeries; ++n) records.push_back(series(n));
    auto range = window(6);
    auto snapshot = HarloRecordSnapshot::snapshotWithRecords(ZoDictionary::dictionary());
    for (auto _ : state) {
        std::size_t dates = 0;
        for (auto& r : records) {
            auto x = calcore::CALEventExploder::CALEventExploderWithAssembledEvent(r);
            auto found = x->produceDatesForTimeRange(range, snapshot, nullptr);
            dates += found->count();
            benchmark::DoNotOptimize(x->eventsForDates(found));
        }
        benchmark::DoNotOptimize(dates);
    }
    // Items are series, not occurrences: 10 iterations report 5000, counted the same way as in the
    // tracker benchmarks.
    state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_ExploderSameDates)->Unit(benchmark::kMillisecond);

}  // namespace
