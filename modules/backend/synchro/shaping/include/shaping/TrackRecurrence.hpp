#pragma once
// Follows one recurring framework event (a series) for one device across
// syncs. The phone holds the series either as its rule (one recurring
// phone record) or expanded (one phone record per occurrence inside the
// expansion window); some occurrences may also live on the phone as
// detached events. The calendar manager makes one tracker per recurring
// record, routes to it what concerns the series and keeps the trackers
// between syncs as keyed archives (class name "TrackRecurrence").
//
// The manager's operations are virtual, so a test can stand a recording
// subclass in for the tracker (see CalendarManager::newTrackerWithIdentifier).
//
// Host sync thread only; no lock. The manager owns its trackers; a tracker
// keeps its manager unretained.

#include "CALCore/CALDate.hpp"
#include "engine/DataClassAcker.hpp"
#include "shaping/GenericDataClass.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoDictionary.hpp"

namespace shaping {

class CalendarManager;

class TrackRecurrence : public zo::ZoObject, public engine::DataClassAcker, public zo::ZoCoding {
    ZO_DECLARE_CLASS(TrackRecurrence)
public:
    TrackRecurrence() = default;
    ~TrackRecurrence() override = default;

    // ---- Made and configured ----
    // Empty sets and maps, the identifier kept, the manager unretained.
    static zo::Ref<TrackRecurrence> initWithIdentifier(const zo::ZoString* identifier, CalendarManager* exploder);
    // The same steps on an instance already made (for subclasses).
    virtual void _initWithIdentifier(const zo::ZoString* identifier, CalendarManager* exploder);
    virtual void _postInit();
    // Set once per tracker: after decoding, by the manager's restore.
    virtual void setCalendarManager(CalendarManager* manager);
    CalendarManager* exploder() const { return _exploder; }

    virtual const zo::ZoString* identifier() const { return _recordIdentifier; }
    virtual void setIdentifier(const zo::ZoString* identifier);
    virtual const zo::ZoString* phoneIdentifierForRecurrent() const { return _phoneIdentifierForRecurrent; }
    virtual void setPhoneIdentifierForRecurrent(const zo::ZoString* identifier);
    // YES while the phone holds no rule (also before anything is decided).
    virtual bool isExpanded() const;
    virtual bool isDeleted() const { return _isDeleted; }
    virtual bool hasMainEvent() const { return _originalObject != nullptr; }
    // The phone identifiers of occurrences and detached events, then the
    // rule's identifier when the phone holds the rule.
    virtual zo::Ref<zo::ZoArray> allPhonesId() const;
    virtual void setSlowSync();
    zo::Ref<zo::ZoString> description() const override;

    // ---- Engine side ----
    virtual void addOriginalObject(GenericDataClass* object);
    virtual void modifyOriginalObject(GenericDataClass* object);
    virtual void makeNonRecurrent();
    virtual void deleteAndAccept();
    virtual void computeExplodedEventsAndExpand(bool expand);
    // Occurrence date (CALDate) -> event record.
    virtual void setExplodedEvents(zo::ZoDictionary* events);
    virtual void commit();
    virtual void markAsDirtyIfExpanded();
    virtual void pushOnPhoneIfDirty();
    virtual void endOfSync();

    // ---- Phone side ----
    virtual bool handlePhoneRecordWithIdentifier(const zo::ZoString* identifier);
    virtual void deviceAddObject(GenericDataClass* object);
    virtual void deviceDeleteForKey(const zo::ZoString* identifier);
    virtual void deviceDeleteForKeyRemap(const zo::ZoString* identifier, bool remap);
    virtual void deviceDeleteForKeyRemapSoft(const zo::ZoString* identifier, bool remap, bool soft);
    virtual void deviceDeleteOnSlowSyncForKey(const zo::ZoString* identifier);

    // Answers for the occurrences the tracker sent with itself as delegate.
    void phoneAcceptedAdditionForIdentifier(const zo::ZoString* identifier, const zo::ZoString* newIdentifier) override;
    void phoneAcceptedModificationForIdentifier(const zo::ZoString* identifier) override;
    void phoneAcceptedDeletionForIdentifier(const zo::ZoString* identifier) override;
    void phoneRefusedChangeForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason) override;
    virtual void phoneRefusedDeletionForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason);

    // Detached events the engine sent and the phone accepted.
    virtual void addDetachedEvent(zo::ZoDictionary* record, zo::ZoCalendarDate* originalDate,
                                  const zo::ZoString* oldKey, const zo::ZoString* newKey);
    virtual void addDetachedEventOriginalCalDate(zo::ZoDictionary* record, calcore::CALDate* originalDate,
                                                 const zo::ZoString* oldKey, const zo::ZoString* newKey);
    virtual void modifyDetachedEvent(zo::ZoDictionary* record, zo::ZoCalendarDate* originalDate,
                                     const zo::ZoString* key);
    virtual void engineDeletesDetachedEventForPhoneKey(const zo::ZoString* identifier);

    // ---- Identifiers ----
    virtual bool isPhoneIDDetached(const zo::ZoString* identifier);
    virtual void restoreRecordForPhoneIdentifier(const zo::ZoString* identifier);
    // The record the phone should hold under the identifier.
    virtual zo::Ref<zo::ZoDictionary> phoneRecordForIdentifier(const zo::ZoString* identifier);

    // ---- Archiving ----
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;

protected:
    zo::Ref<zo::ZoString> _recordIdentifier;
    zo::Ref<zo::ZoString> _phoneIdentifierForRecurrent;
    zo::Ref<zo::ZoMutableSet> _onPhone;
    zo::Ref<zo::ZoMutableSet> _detachedOnPhone;
    zo::Ref<zo::ZoMutableDictionary> _phonesIDToCDate;
    zo::Ref<zo::ZoMutableDictionary> _calDateToPhonesId;
    bool _isDeleted = false;
    bool _dirty = false;
    zo::Ref<GenericDataClass> _originalObject;
    CalendarManager* _exploder = nullptr;
    bool _shouldPush = false;
    zo::Ref<zo::ZoDictionary> _masterRecordPushed;
    zo::Ref<zo::ZoMutableDictionary> _tempIdToCDate;
    zo::Ref<zo::ZoMutableSet> _slowAdd;
    zo::Ref<zo::ZoMutableArray> _newExDates;
};

}  // namespace shaping
