#pragma once
// What a recurrence tracker asks of its calendar manager: the rule
// decision, the expansion window, the transformer, the truth snapshot, the
// device's queue, the session and the manager's tracker map. The manager
// answers through a small adapter (see TrackRecurrence.cpp), so a tracker
// can also be driven by a stand-in manager.

#include "CALCore/CALTimeRange.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "zo/ZoError.hpp"

namespace shaping {

class TrackRecurrence;

class TrackRecurrenceExploder {
public:
    virtual ~TrackRecurrenceExploder() = default;

    // YES: the phone holds the series' rule; NO: the series is expanded.
    virtual bool deviceSupportRecurrentEvent(GenericDataClass* object) = 0;
    // The expansion window of this sync.
    virtual calcore::CALTimeRange* defaultRange() = 0;
    // The record transformer (mangleRecordBeforePushingToDevice).
    virtual QLOSyncDataClassHelper* calendarHelper() = 0;
    // The conduit manager's truth snapshot; none outside the pull phase.
    virtual tressel::HarloRecordSnapshot* recordSnapShot() = 0;

    // The device's queue. A null delegate deletes without an answer; the
    // forms without delegate answer to the manager.
    virtual void addObjectOnPhoneForKeyDelegate(GenericDataClass* object, const zo::ZoString* key,
                                                zo::ZoObject* delegate) = 0;
    virtual void modifyObjectOnPhoneForKeyDelegate(GenericDataClass* object, const zo::ZoString* key,
                                                   zo::ZoObject* delegate) = 0;
    virtual void deleteOnPhoneForKeyDelegate(const zo::ZoString* key, zo::ZoObject* delegate) = 0;
    virtual void addObjectOnPhone(GenericDataClass* object, const zo::ZoString* key) = 0;
    virtual void modifyObjectOnPhone(GenericDataClass* object, const zo::ZoString* key) = 0;

    // The session.
    virtual void acceptChangeForIdentifier(const zo::ZoString* identifier, const zo::ZoString* newIdentifier,
                                           GenericDataClass* object) = 0;
    // The object accepted under its own master identifier in the conduit
    // manager's current session (acceptWithPrefix:syncsession:oldPrefix:).
    virtual void acceptInCurrentSession(GenericDataClass* object) = 0;
    virtual void _remapIdentifier(const zo::ZoString* identifier, const zo::ZoString* newIdentifier) = 0;
    virtual void addObjectToTressel(GenericDataClass* object) = 0;
    virtual void deviceAddObject(GenericDataClass* object) = 0;
    virtual void deleteRecordWithIdentifier(const zo::ZoString* identifier) = 0;
    // A fresh identifier for the record (remapInSpace:).
    virtual zo::Ref<zo::ZoString> remapInSpace(const zo::ZoString* identifier) = 0;
    virtual void clientLostRecordAndSubRecordsWithIdentifier(const zo::ZoString* identifier,
                                                             bool shouldReplaceOnNextSync, bool remapInSpace) = 0;

    // The manager's tracker map.
    virtual void _setTracker(TrackRecurrence* tracker, const zo::ZoString* identifier) = 0;
    virtual void _removeTrackerWithIdentifier(const zo::ZoString* identifier) = 0;

    // Reports and comparison.
    virtual void reportNonFatalError(zo::ZoError* error) = 0;
    virtual void reportWarning(zo::ZoError* warning) = 0;
    virtual bool phoneRecordHasBeenModified(zo::ZoDictionary* record, const zo::ZoString* phoneIdentifier) = 0;
};

}  // namespace shaping
