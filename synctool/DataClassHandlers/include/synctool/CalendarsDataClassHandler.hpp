#pragma once
// The calendars handler: the calendar filter (chosen calendars, a day limit,
// the birthday calendar) and its regular refresh, the calendar that takes the
// device's new events and tasks, and the two record forms (all-day events at
// midnight GMT with an inclusive end on the device, at noon with an exclusive
// end in the framework; the device's zone key, colours as integers, URLs as
// text, and a fixed date window for devices below version 109).

#include <cstdint>

#include "synctool/DataClassHandler.hpp"
#include "zo/ZoDate.hpp"

namespace synctool {

extern const zo::ZoConstantString CalendarDefaultFilterForceDayIntervalKey;

class CalendarsDataClassHandler : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(CalendarsDataClassHandler)
public:
    CalendarsDataClassHandler() = default;

    void initWithDataClassName(const ZoString* dataClassName, tressel::HarloClient* client) override;
    Ref<ZoNumber> getVersion() override;
    bool canSyncWithVersion(const ZoNumber* version) override;
    bool refreshIfSlowSync() override { return false; }
    Ref<ZoArray> entityNamesToSync() override;
    Ref<ZoArray> entityNamesInOrderToPull() override;
    Ref<ZoSet> entityNamesToIgnorePullTruth() override;
    Ref<ZoSet> entityNamesOfRecordsToMutate() override;

    void setFilteringCriteria(ZoObject* criteria) override;
    bool shouldApplyRecord(ZoDictionary* record, const ZoString* recordIdentifier) override;
    void noteTargetPushedRecord(ZoDictionary* record, const ZoString* recordIdentifier) override;
    void clientWillStartPushingRecords(int syncType) override { syncType_ = syncType; }
    Ref<ZoDictionary> mutateRecordFromTargetForTressel(ZoDictionary* record, const ZoString* recordIdentifier) override;
    void clientFinishedPushingRecords() override;
    Ref<ZoObject> updateFilterCriteriaAfterPushing() override;
    Ref<ZoString> noteDeletedRecordFromTressel(const ZoString* recordIdentifier) override;
    Ref<ZoDictionary> mutateRecordFromTresselForTarget(ZoDictionary* record, tressel::HarloChange* change,
                                                       const ZoString* recordIdentifier, bool* sendNow) override;

    // For the tests.
    std::int64_t dayLimit() const { return dayLimit_; }
    int filterForceDayInterval() const { return filterForceDayInterval_; }
    bool supportsOldEvents() const { return supportsOldEvents_; }
    zo::ZoString* defaultCalendarName() const { return defaultCalendarName_; }
    zo::ZoSet* filterCalendarNames() const { return filterCalendarNames_; }
    // The clock of the day limit and the refresh (the tests move it).
    static void setNowForTesting(double secondsSince1970);

private:
    bool _shouldApplyCalendar(ZoDictionary* record, const ZoString* recordIdentifier);
    bool _shouldApplyEvent(ZoDictionary* record, const ZoString* recordIdentifier);
    bool _shouldApplyEventInner(ZoDictionary* record, const ZoString* recordIdentifier);
    bool _shouldApplyEventRecurrences(ZoDictionary* record, const ZoString* recordIdentifier);
    bool _shouldApplyTask(ZoDictionary* record, const ZoString* recordIdentifier);
    bool _shouldApplyRecordForCalendarFiltering(ZoDictionary* record, const ZoString* relationshipName);
    bool _addAccept(const ZoString* recordIdentifier, ZoObject* info);
    bool _addReject(const ZoString* recordIdentifier, ZoObject* info, const char* reason);
    void _setupDefaultCalendarRecordIdentifier();
    void _loseRecordsInDefaultCalendar();
    Ref<ZoDictionary> snapshotRecord(const ZoObject* identifier);
    bool ownerIsAllDay(ZoDictionary* recurrence);
    bool outsideWindow(const ZoObject* date) const;

    std::int64_t dayLimit_ = 0;
    int syncType_ = 0;
    int filterForceDayInterval_ = 30;
    bool loggedFiltering_ = false;
    bool rebuildFilterCriteria_ = false;
    bool createdDefaultCalendar_ = false;
    bool supportsAttendees_ = false, supportsTasks_ = false, supportsCalendarOrder_ = false;
    bool excludeBirthdayCalendar_ = false;
    bool supportsOldEvents_ = false;
    bool supportsCorrectUntilDates_ = false;
    Ref<zo::ZoMutableSet> detachedEvents_;
    Ref<zo::ZoMutableSet> outOfRangeEvents_;
    Ref<zo::ZoMutableSet> filterAcceptSet_, filterRejectSet_;
    Ref<ZoDictionary> filterCriteria_;
    Ref<zo::ZoMutableSet> filterCalendarNames_;
    Ref<ZoString> defaultCalendarName_;
    Ref<zo::ZoMutableArray> lostRecordsInDefaultCalendar_;
    Ref<ZoString> defaultCalendarRecordIdentifier_;
    Ref<ZoString> homeCalendarRecordIdentifier_;
    Ref<zo::ZoMutableDictionary> pushedEventsAllDayMap_;
};

}  // namespace synctool
