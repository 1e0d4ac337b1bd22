#pragma once
// One recurring framework event (a series) on one device, across syncs.
// The phone holds the series either as its rule (one phone record) or
// expanded: one phone record per occurrence inside the expansion window,
// made here with the calendar library's exploder. Occurrences may also
// live on the phone as detached events. The tracker remembers which
// occurrence dates are on the phone under which phone identifiers, turns
// the phone's deletions into exception dates and its changes into detached
// events, and is kept between syncs as a keyed archive in the manager's
// map.
//
// Occurrence dates are CALDate values (CALDateOnly for all-day series):
// set members and keys by the library's equality, so dates of different
// kinds never match.
//
// Everything runs on the host's sync thread; no lock.

#include <memory>

#include "CALCore/CALDate.hpp"
#include "engine/DataClassAcker.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping/TrackRecurrenceExploder.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoCoder.hpp"

namespace shaping {

class CalendarManager;

class TrackRecurrence : public zo::ZoObject, public engine::DataClassAcker, public zo::ZoCoding {
    ZO_DECLARE_CLASS(TrackRecurrence)
public:
    TrackRecurrence();
    ~TrackRecurrence() override;

    // ---- Made and configured ----
    // Empty sets and maps, the identifier kept, the manager unretained.
    static zo::Ref<TrackRecurrence> initWithIdentifier(const zo::ZoString* identifier, CalendarManager* exploder);
    static zo::Ref<TrackRecurrence> initWithIdentifier(const zo::ZoString* identifier, TrackRecurrenceExploder* exploder);
    // The same steps on an instance already made (for subclasses).
    virtual void _initWithIdentifier(const zo::ZoString* identifier, CalendarManager* exploder);
    virtual void _postInit();
    // The manager is not retained; it is set once per tracker: after
    // decoding, by the manager's restore.
    virtual void setCalendarManager(CalendarManager* manager);
    // A manager in the tracker's own terms (a stand-in, in tests).
    void setCalendarManager(TrackRecurrenceExploder* manager);
    // The calendar manager, when the tracker has a real one.
    CalendarManager* exploder() const { return _calendarManager; }
    TrackRecurrenceExploder* calendarManager() const { return _exploder; }

    virtual const zo::ZoString* identifier() const { return _recordIdentifier; }
    virtual void setIdentifier(const zo::ZoString* identifier);
    virtual const zo::ZoString* phoneIdentifierForRecurrent() const { return _phoneIdentifierForRecurrent; }
    virtual void setPhoneIdentifierForRecurrent(const zo::ZoString* identifier);
    virtual bool isExpanded() const { return !_phoneIdentifierForRecurrent; }
    virtual bool isDeleted() const { return _isDeleted; }
    virtual bool hasMainEvent() const { return _originalObject; }
    // The occurrences' and detached events' phone identifiers, then the rule's.
    virtual zo::Ref<zo::ZoArray> allPhonesId() const;
    virtual void setSlowSync();
    zo::Ref<zo::ZoString> description() const override;

    // ---- Engine side ----
    virtual void addOriginalObject(GenericDataClass* object);
    virtual void modifyOriginalObject(GenericDataClass* object);
    virtual void makeNonRecurrent();
    virtual void deleteAndAccept();
    virtual void computeExplodedEventsAndExpand(bool expand);
    // Occurrence date -> event record.
    virtual void setExplodedEvents(zo::ZoDictionary* events);
    virtual void commit();
    virtual void markAsDirtyIfExpanded();
    virtual void pushOnPhoneIfDirty();
    virtual void endOfSync();

    virtual void _storeRecurrentProperties();
    virtual void _addExCalDates(const zo::ZoArray* dates);
    virtual void _deleteStateForCALDate(calcore::CALDate* date);
    virtual void _deleteStateForPhoneRecord(const zo::ZoString* identifier);
    virtual void _deleteAllExpansion();
    virtual void _acceptDeletion();

    // ---- Phone side ----
    virtual bool handlePhoneRecordWithIdentifier(const zo::ZoString* identifier);
    virtual void deviceAddObject(GenericDataClass* object);
    virtual void deviceDeleteForKeyRemapSoft(const zo::ZoString* identifier, bool remap, bool soft);
    virtual void deviceDeleteForKeyRemap(const zo::ZoString* identifier, bool remap) {
        deviceDeleteForKeyRemapSoft(identifier, remap, false);
    }
    virtual void deviceDeleteForKey(const zo::ZoString* identifier) { deviceDeleteForKeyRemapSoft(identifier, false, false); }
    virtual void deviceDeleteOnSlowSyncForKey(const zo::ZoString* identifier);

    // DataClassAcker: answers for the occurrences this tracker sent.
    void phoneAcceptedAdditionForIdentifier(const zo::ZoString* identifier, const zo::ZoString* newIdentifier) override;
    void phoneAcceptedModificationForIdentifier(const zo::ZoString* identifier) override;
    void phoneAcceptedDeletionForIdentifier(const zo::ZoString* identifier) override;
    void phoneRefusedChangeForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason) override;
    virtual void phoneRefusedDeletionForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason);

    // Detached events.
    virtual void addDetachedEventOriginalCalDate(zo::ZoDictionary* record, calcore::CALDate* date,
                                                     const zo::ZoString* oldKey, const zo::ZoString* newKey);
    virtual void addDetachedEvent(zo::ZoDictionary* record, zo::ZoCalendarDate* originalDate,
                                                  const zo::ZoString* oldKey, const zo::ZoString* newKey);
    virtual void modifyDetachedEvent(zo::ZoDictionary* record, zo::ZoCalendarDate* originalDate, const zo::ZoString* key);
    virtual void engineDeletesDetachedEventForPhoneKey(const zo::ZoString* identifier);

    // Identifiers and restoring.
    virtual bool isPhoneIDDetached(const zo::ZoString* identifier);
    virtual void restoreRecordForPhoneIdentifier(const zo::ZoString* identifier);
    virtual zo::Ref<zo::ZoDictionary> phoneRecordForIdentifier(const zo::ZoString* identifier);
    virtual zo::Ref<calcore::CALDate> cdateFromZoCalendarDate(const zo::ZoCalendarDate* date) const;
    virtual void _completeDetachEvent(zo::ZoMutableDictionary* record, calcore::CALDate* date);
    virtual bool _recordMatch(zo::ZoDictionary* record, const zo::ZoString* identifier);

    // ---- Archive ----
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    // The manager's map (record identifier -> tracker) as a keyed archive,
    // and back with only the classes a map may hold; none with the error
    // filled for anything else (the manager then resets the data class).
    static zo::Ref<zo::ZoData> archivedTrackerMap(const zo::ZoDictionary* map, zo::Ref<zo::ZoError>* error = nullptr);
    static zo::Ref<zo::ZoMutableDictionary> trackerMapWithArchive(const zo::ZoObject* stored, zo::Ref<zo::ZoError>* error);

    // ---- State, for the manager's logs and for tests ----
    zo::ZoSet* onPhone() const { return _onPhone; }
    zo::ZoSet* detachedOnPhone() const { return _detachedOnPhone; }
    zo::ZoDictionary* phonesIDToCDate() const { return _phonesIDToCDate; }
    zo::ZoDictionary* calDateToPhonesId() const { return _calDateToPhonesId; }
    zo::ZoDictionary* tempIdToCDate() const { return _tempIdToCDate; }
    zo::ZoArray* newExDates() const { return _newExDates; }
    zo::ZoSet* slowAdd() const { return _slowAdd; }
    bool isDirty() const { return _dirty; }
    bool shouldPush() const { return _shouldPush; }
    GenericDataClass* originalObject() const { return _originalObject; }

protected:
    // NO (logged, warned) when the series cannot be expanded: not exactly
    // one rule, or a rule or date the exploder cannot read. Then the phone
    // is left as it is.
    bool _explodeSeries(zo::Ref<zo::ZoDictionary>* events);
    void _warnUnexpandable(const char* why);
    void _initState(const zo::ZoString* identifier);
    void _useCalendarManager(CalendarManager* manager);
    zo::ZoDictionary* _seriesRecord() const;
    zo::Ref<GenericDataClass> _occurrenceObject(zo::ZoDictionary* record, const zo::ZoString* identifier) const;
    void _deleteInSession(const zo::ZoString* identifier, bool remap, bool soft);

    zo::Ref<zo::ZoString> _recordIdentifier;
    zo::Ref<zo::ZoString> _phoneIdentifierForRecurrent;
    zo::Ref<zo::ZoMutableSet> _onPhone;
    zo::Ref<zo::ZoMutableSet> _detachedOnPhone;
    zo::Ref<zo::ZoMutableDictionary> _phonesIDToCDate;
    zo::Ref<zo::ZoMutableDictionary> _calDateToPhonesId;
    bool _isDeleted = false;
    bool _dirty = false;
    zo::Ref<GenericDataClass> _originalObject;
    TrackRecurrenceExploder* _exploder = nullptr;
    CalendarManager* _calendarManager = nullptr;
    // _exploder over _calendarManager.
    std::unique_ptr<TrackRecurrenceExploder> _managerAdapter;
    bool _shouldPush = false;
    zo::Ref<zo::ZoDictionary> _masterRecordPushed;
    zo::Ref<zo::ZoMutableDictionary> _tempIdToCDate;
    zo::Ref<zo::ZoMutableSet> _slowAdd;
    zo::Ref<zo::ZoMutableArray> _newExDates;
};

}  // namespace shaping
