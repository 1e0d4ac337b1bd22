#pragma once
// The calendars data class's manager: events, tasks or both. Beside the
// base road it keeps one recurrence tracker per recurring framework event
// (indexed by record identifier and by every phone identifier the tracker
// answers for) and routes the phone's changes, the framework's changes and
// the phone's answers that concern a series to its tracker; gives events
// made on the phone a calendar; and remembers between syncs the trackers,
// the phone's time zone, the expansion window and the alarm setting.
//
// What it offers a tracker: its expansion window (`defaultRange`), the
// transformer's rule decision (`deviceSupportRecurrentEvent`), the
// transformer itself (`calendarHelper`), the phone's zone of this sync,
// the calendar list, and the base's pushing to the phone and to the
// session.
//
// Host sync thread only; the class takes no lock.

#include "CALCore/CALTimeRange.hpp"
#include "engine/DataClassManager.hpp"
#include "shaping/QLOSyncEventTransformer.hpp"
#include "shaping/TrackRecurrence.hpp"
#include "zo/ZoTimeZone.hpp"

namespace shaping {

class QLOSyncCalendarList;

// Device-manager properties the manager keeps in its data class's store.
extern const zo::ZoConstantString QLOCalendarRecIdToTrackerKey;     // "recIdToTracker"
extern const zo::ZoConstantString QLOCalendarTrackerDictKey;        // "trackerDict"
extern const zo::ZoConstantString QLOCalendarPreviousTimeZoneKey;   // "previousTimeZone"
extern const zo::ZoConstantString QLOCalendarPreviousRangeKey;      // "previousRange"
extern const zo::ZoConstantString QLOCalendarShouldSyncAlarmKey;    // "shouldSyncAlarm"

class CalendarManager : public engine::DataClassManager, public QLOSyncEventTransformerOwner {
    ZO_DECLARE_CLASS(CalendarManager)
public:
    CalendarManager() = default;
    // Registers the class under "CalendarManager" for phone descriptions
    // (again is harmless).
    static void registerClass();
    // Raises ZoInvalidArgumentException (a configuration error) when the
    // description turns both events and tasks off, or asks the vCalendar or
    // the agent parser about rules while the phone has no parser for the
    // data class.
    static zo::Ref<CalendarManager> initWithProperty(zo::ZoDictionary* properties, const zo::ZoString* deviceDataClass,
                                                     engine::SyncConduitManager* conduitManager) {
        return initWithPropertyOfClass<CalendarManager>(properties, deviceDataClass, conduitManager);
    }
    // The same for a subclass (tests stand recording trackers in this way).
    template <class M>
    static zo::Ref<M> initWithPropertyOfClass(zo::ZoDictionary* properties, const zo::ZoString* deviceDataClass,
                                              engine::SyncConduitManager* conduitManager) {
        registerKeys();
        auto m = zo::make<M>();
        m->_initCalendarManager(properties, deviceDataClass, conduitManager);
        return m;
    }

    // ---- Configuration (data-class keys) ----
    void setOnlyEvents(bool flag);
    void setOnlyTasks(bool flag);
    bool hasEvent() const { return _hasEvent; }
    bool hasTask() const { return _hasTask; }

    // ---- What trackers ask ----
    QLOSyncEventTransformer* calendarHelper() const;
    virtual bool deviceSupportRecurrentEvent(GenericDataClass* object);
    calcore::CALTimeRange* defaultRange() const { return _range; }
    zo::ZoTimeZone* _nextTimeZone() const { return _nextZone; }
    bool shouldSyncAlarm() const override { return _previousShouldSyncAlarm; }
    void setShouldSyncAlarm(bool flag) { _previousShouldSyncAlarm = flag; }
    QLOSyncCalendarList* calendarList() const { return _calendarList; }

    // ---- Trackers ----
    // The tracker under the key; a new one (newTrackerWithIdentifier) is put
    // under it when there is none.
    TrackRecurrence* trackerForIdentifier(const zo::ZoString* identifier);
    void _setTracker(TrackRecurrence* tracker, const zo::ZoString* identifier);
    void _removeTrackerWithIdentifier(const zo::ZoString* identifier);
    void _restorePhoneIDToTracker();
    // Makes the tracker of a new series; a test subclass answers its own.
    virtual zo::Ref<TrackRecurrence> newTrackerWithIdentifier(const zo::ZoString* identifier);
    zo::ZoDictionary* recIdToTracker() const { return _recIdToTracker; }
    zo::ZoDictionary* phonesIdToTracker() const { return _phonesIdToTracker; }
    zo::ZoTimeZone* previousTimeZone() const { return _previousTimeZone; }
    calcore::CALTimeRange* previousRange() const { return _previousRange; }

    // ---- Hooks of the base ----
    zo::Ref<zo::ZoArray> masterEntities() const override;
    zo::Ref<zo::ZoArray> backRelations() const override;
    zo::Ref<zo::ZoString> standardDataClassName() const override;
    zo::Ref<zo::ZoString> localizedDataClassName() const override;
    void postInitWithDictionary(zo::ZoDictionary* unused) override;
    void archiveInDictionary(zo::ZoDictionary* unused) override;
    // An unreadable tracker map (see postInitWithDictionary) forces a reset.
    void preNegociateSynchronizationModeWithNegociator(engine::QLOSyncNegociator* negociator, bool forceReset,
                                                       bool forceSlow) override;
    bool negociateSynchronizationModeWithNegociator(engine::QLOSyncNegociator* negociator, bool forceReset, bool forceSlow,
                                                    zo::Ref<zo::ZoError>* error) override;
    // The stored trackers could not be read at the restore of this sync.
    bool trackerMapUnreadable() const { return _trackerMapUnreadable; }
    void setDeviceManager(engine::QLOSyncDeviceManager* deviceManager) override;
    void willStartSync() override;
    void reset() override;
    void setSlowSync() override;
    void addObjectToTressel(GenericDataClass* object) override;
    void deviceAddObject(GenericDataClass* object) override;
    void deviceDeleteForKey(const zo::ZoString* identifier) override;
    void deviceDeleteOnSlowSyncForKey(const zo::ZoString* identifier) override;
    void engineAddObject(GenericDataClass* object, const zo::ZoString* key) override;
    void engineModifyObject(GenericDataClass* object, const zo::ZoString* key) override;
    void engineDeleteForKey(const zo::ZoString* key) override;
    void phoneAcceptedAdditionForIdentifier(const zo::ZoString* identifier, const zo::ZoString* newIdentifier) override;
    void phoneAcceptedModificationForIdentifier(const zo::ZoString* identifier) override;
    void phoneAcceptedDeletionForIdentifier(const zo::ZoString* identifier) override;
    void restoreRecordForPhoneIdentifier(const zo::ZoString* identifier) override;
    zo::Ref<zo::ZoString> engineKeyForPhoneKey(const zo::ZoString* key) override;
    zo::Ref<zo::ZoDictionary> phoneRecordForIdentifier(const zo::ZoString* identifier) override;
    void endOfChangesFromDevice() override;
    void endOfChangesFromEngine() override;
    void endOfSync() override;

    // ---- Reports (the end-of-sync text) ----
    // The record's title (its summary, with the start date when it is a
    // plain event) and, through type, its kind ("Event(s)" or "Task(s)").
    // None and no kind for a record of another entity. allDay shows the
    // date without its time.
    zo::Ref<zo::ZoString> stringOfRecord(const zo::ZoDictionary* record, zo::Ref<zo::ZoString>* type, bool allDay);
    zo::Ref<zo::ZoString> stringOfRecord(const zo::ZoDictionary* record, zo::Ref<zo::ZoString>* type);
    // Why a change made on the phone was undone, from the record's
    // properties ("NoModify", "ReadOnly").
    zo::Ref<zo::ZoString> localizedReasonFromProperties(zo::ZoDictionary* properties) override;
    // A full phone (9000) becomes 9004, 9002 or 9003 by what is synced.
    zo::Ref<zo::ZoError> specializeErrorIfPossible(zo::ZoError* error) override;
    void reportRefusalOnRecord(zo::ZoDictionary* record, const zo::ZoString* identifier) override;
    void aclViolationOnRecord(zo::ZoDictionary* record, zo::ZoDictionary* properties) override;

protected:
    zo::ZoClass* recordTransformerClassFromDataClassProperties(zo::ZoDictionary* properties) override;
    static void registerKeys();
    void _initCalendarManager(zo::ZoDictionary* properties, const zo::ZoString* deviceDataClass,
                              engine::SyncConduitManager* conduitManager);

private:
    TrackRecurrence* trackerOfPhoneIdentifier(const zo::ZoString* identifier) const;

    zo::Ref<zo::ZoArray> _backRel;
    zo::Ref<zo::ZoArray> _masterEntities;
    zo::Ref<zo::ZoMutableDictionary> _recIdToTracker;
    zo::Ref<zo::ZoTimeZone> _previousTimeZone;
    zo::Ref<calcore::CALTimeRange> _previousRange;
    bool _previousShouldSyncAlarm = true;
    zo::Ref<zo::ZoMutableDictionary> _phonesIdToTracker;
    zo::Ref<zo::ZoTimeZone> _nextZone;
    QLOSyncCalendarList* _calendarList = nullptr;
    zo::Ref<calcore::CALTimeRange> _range;
    bool _hasEvent = true;
    bool _hasTask = true;
    bool _trackerMapUnreadable = false;
};

}  // namespace shaping
