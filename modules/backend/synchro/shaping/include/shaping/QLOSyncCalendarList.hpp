#pragma once
// The conduit's own copy of the framework's calendars for one device, kept
// in the file "CalendarsList" of the device's folder: pushed on a slow
// sync, updated from the pulled changes, rewritten at the end of the sync.
// It gives events made on the phone a calendar and tells the calendar of
// an engine event. Used on the sync thread only.

#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace engine {
class SyncConduitManager;
}
namespace tressel {
class HarloSession;
}

namespace shaping {

class GenericDataClass;

// The host's store of calendar records by its own keys. The list asks it
// only under its lock.
class QLOSyncLocalCopyStore {
public:
    virtual ~QLOSyncLocalCopyStore() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual zo::Ref<zo::ZoDictionary> objectForKey(const zo::ZoString* key) = 0;
};

extern const zo::ZoConstantString QLODummyCalendarIdentifier;  // "ID for dummy calendar"

class QLOSyncCalendarList : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncCalendarList)
public:
    QLOSyncCalendarList() = default;
    // The manager is not retained; nothing is read yet.
    static zo::Ref<QLOSyncCalendarList> initWithPath(const zo::ZoString* path, engine::SyncConduitManager* manager);

    void prepareToPushCalendar();
    void pushCalendarsIfNeeded();
    void pullCalendars();
    // A write that fails is logged and reported to the manager as a warning;
    // the older file stays whole.
    bool commitChanges();
    void refresh();
    zo::Ref<zo::ZoArray> calendarRelationForNewEvents();
    zo::Ref<zo::ZoDictionary> calendarForRecord(const GenericDataClass* object, zo::Ref<zo::ZoString>* identifier);
    zo::ZoDictionary* calendarRecordForIdentifier(const zo::ZoString* identifier) const;
    tressel::HarloSession* syncSession() const;

    zo::ZoDictionary* calendars() const { return _calendars; }
    const zo::ZoString* pathToStorage() const { return _pathToStorage; }

private:
    engine::SyncConduitManager* _manager = nullptr;
    zo::Ref<zo::ZoString> _pathToStorage;
    zo::Ref<zo::ZoMutableDictionary> _calendars;
    zo::Ref<zo::ZoMutableDictionary> _calendarsCache;
    zo::Ref<zo::ZoArray> _fatherId;
    bool _slowSync = false;
    bool _reset = false;
    bool _refresh = false;
};

}  // namespace shaping
