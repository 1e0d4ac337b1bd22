/*
 * Finds and creates the handler for a data class, and supplies the behaviour a handler has when it
 * overrides nothing. Registration stores a class name per data-class name; creation looks it up,
 * makes an instance and runs its initialiser before handing it out. The base class passes records
 * through unchanged, accepts them in the filter and refuses to sync with any version. The concrete
 * class adds the client, the session and a snapshot of the framework's records that is fetched on
 * first use and dropped when the session changes or the push ends.
 */
#include "synctool/DataClassHandler.hpp"

#include <mutex>

#include "synctool/SyncLog.hpp"

namespace synctool {

using zo::ZoConstantString;

const ZoConstantString PellinSyncClientDeviceAnchorKey{"PellinSyncClientDeviceAnchorKey"};
const ZoConstantString PellinSyncClientComputerAnchorKey{"PellinSyncClientComputerAnchorKey"};
const ZoConstantString PellinSyncClientDataClassVersionKey{"PellinSyncClientDataClassVersionKey"};
const ZoConstantString PellinSyncNewRecordCalendarKey{"PellinSyncNewRecordCalendarKey"};
const ZoConstantString PellinSyncNewRecordGroupKey{"PellinSyncNewRecordGroupKey"};
const ZoConstantString ClientDescriptionPath{"ClientDescriptionPath"};
const ZoConstantString ContactsDevicePushedContacts{"ContactsDevicePushedContacts"};
const ZoConstantString CalendarFilterDayLimitKey{"CalendarFilterDayLimitKey"};
const ZoConstantString CalendarFilterCalendarsKey{"CalendarFilterCalendarsKey"};
const ZoConstantString CalendarFilterBirthdayCalendarKey{"CalendarFilterBirthdayCalendarKey"};
const ZoConstantString CalendarFilterLastCalendarFilterDateKey{"CalendarFilterLastCalendarFilterDateKey"};
const ZoConstantString ContactsFilterGroupsKey{"ContactsFilterGroupsKey"};

ZO_DEFINE_CLASS(DataClassHandler, zo::ZoObject)
ZO_DEFINE_CLASS(ConcreteDataClassHandler, DataClassHandler)

namespace {
std::mutex gRegistryLock;
// Made on first use, so handler classes can register while static objects are still being
// constructed. Callers hold gRegistryLock around each access.
Ref<zo::ZoMutableDictionary>& registry() {
    static Ref<zo::ZoMutableDictionary> r;
    return r;
}
}  // namespace

void DataClassHandler::registerDataClassHandlerClass(zo::ZoClass* handlerClass, const ZoString* dataClassName) {
    if (!handlerClass || !dataClassName) return;
    std::lock_guard<std::mutex> hold(gRegistryLock);
    if (!registry()) registry() = zo::ZoMutableDictionary::dictionary();
    // Keeps the class's name and not its pointer; createHandlerForDataClassName turns the name
    // back into a class.
    registry()->setObject(ZoString::stringWithUTF8String(handlerClass->name()), const_cast<ZoString*>(dataClassName));
}

Ref<DataClassHandler> DataClassHandler::createHandlerForDataClassName(const ZoString* dataClassName,
                                                                      tressel::HarloClient* client) {
    zo::ZoClass* cls = nullptr;
    {
        // The lock covers just the lookup. The instance is created and initialised outside it, so
        // a handler's initialiser may use the registry without deadlock.
        std::lock_guard<std::mutex> hold(gRegistryLock);
        if (registry() && dataClassName) {
            if (auto* name = zo::cast<ZoString>(registry()->objectForKey(dataClassName)))
                cls = zo::ZoClass::classNamed(name->utf8());
        }
    }
    // An unregistered name and a registered class that is no handler both end here with null,
    // before an instance is made.
    if (!cls || !cls->isSubclassOfClass(DataClassHandler::staticClass())) return nullptr;
    auto handler = zo::cast<DataClassHandler>(cls->createInstance());
    if (!handler) return nullptr;
    handler->initWithDataClassName(dataClassName, client);
    SYNC_LOG(7, "Allocated data class handler %@", handler.get());
    return handler;
}

ZoNumber* DataClassHandler::defaultDataClassVersion() {
    // The extra retain keeps the number alive for the whole process, so callers get a plain
    // pointer and must not release it.
    static ZoNumber* const version = [] {
        auto n = ZoNumber::numberWithInt(102);
        n->retain();  // shared for the process
        return n.get();
    }();
    return version;
}

void DataClassHandler::initWithDataClassName(const ZoString*, tressel::HarloClient*) {}
Ref<ZoNumber> DataClassHandler::getVersion() { return nullptr; }
bool DataClassHandler::canSyncWithVersion(const ZoNumber*) { return false; }
// The default accepts the proposed sync type whatever the previous version was.
Ref<ZoString> DataClassHandler::syncType(const ZoString* syncType, const ZoNumber*) {
    SYNC_LOG(7, "DataClassHandler returning %@ for sync type", syncType);
    return Ref<ZoString>(const_cast<ZoString*>(syncType));
}
Ref<ZoArray> DataClassHandler::entityNamesToSync() { return nullptr; }
Ref<ZoSet> DataClassHandler::entityNamesToIgnorePullTruth() { return nullptr; }
Ref<ZoArray> DataClassHandler::entityNamesInOrderToPull() { return nullptr; }
Ref<ZoSet> DataClassHandler::entityNamesOfRecordsToMutate() { return nullptr; }
Ref<ZoDictionary> DataClassHandler::mutateRecordFromTargetForTressel(ZoDictionary* record, const ZoString*) {
    return Ref<ZoDictionary>(record);
}
Ref<ZoDictionary> DataClassHandler::mutateRecordFromTresselForTarget(ZoDictionary* record, tressel::HarloChange*,
                                                                     const ZoString*, bool*) {
    return Ref<ZoDictionary>(record);
}
Ref<ZoString> DataClassHandler::noteDeletedRecordFromTressel(const ZoString*) { return nullptr; }
// The default agrees to the deletion; a handler that must keep the framework's record overrides
// this, as the mail-accounts handler does.
bool DataClassHandler::noteTargetDeletedRecordWithIdentifier(const ZoString*) { return true; }
void DataClassHandler::noteTargetPushedRecord(ZoDictionary*, const ZoString*) {}
void DataClassHandler::noteTargetPulledRecord(ZoDictionary*, const ZoString*, const ZoString*) {}
void DataClassHandler::setFilteringCriteria(ZoObject*) {}
bool DataClassHandler::shouldApplyRecord(ZoDictionary*, const ZoString*) { return true; }
void DataClassHandler::clientWillStartPushingRecords(int) {}
void DataClassHandler::clientFinishedPushingRecords() {}
void DataClassHandler::noteClientRemappedRecordIdentifiers(const ZoDictionary*) {}
void DataClassHandler::clientFinishedPullingRecords() {}
Ref<ZoObject> DataClassHandler::updateFilterCriteriaAfterPushing() { return nullptr; }
Ref<ZoObject> DataClassHandler::updateFilterCriteriaAfterMingling() { return nullptr; }
void DataClassHandler::clientCommittedPulledRecords() {}
ZoString* DataClassHandler::dataClassName() const { return nullptr; }
void DataClassHandler::setSession(tressel::HarloSession*) {}
bool DataClassHandler::refreshIfSlowSync() { return false; }

// ---- Common state ----

void ConcreteDataClassHandler::initWithDataClassName(const ZoString* dataClassName, tressel::HarloClient* client) {
    dataClassName_ = dataClassName ? zo::cast<ZoString>(dataClassName->copy()) : nullptr;
    client_ = client;
}

Ref<ZoNumber> ConcreteDataClassHandler::getVersion() { return Ref<ZoNumber>(defaultDataClassVersion()); }

// The other side must be at least as new as this handler: against the default 102, version 102
// passes while 101 and null are refused. getVersion is virtual, so a subclass that raises its
// version raises this bar too unless it overrides this method as well.
bool ConcreteDataClassHandler::canSyncWithVersion(const ZoNumber* version) {
    auto mine = getVersion();
    return version && mine && version->integerValue() >= mine->integerValue();
}

void ConcreteDataClassHandler::setSession(tressel::HarloSession* session) {
    session_ = session;
    // A snapshot belongs to the session it was taken from, so it must not outlive a change of
    // session.
    snapshot_ = nullptr;
}

void ConcreteDataClassHandler::clientFinishedPushingRecords() {
    SYNC_LOG(7,
             "Finished pushing: Clearing snapshot for data class %@ to force refresh of snapshot if used for "
             "pulling/filtering",
             dataClassName_.get());
    // The next call to snapshot() fetches anew and so sees the records as they are after the push.
    // An override of this method has to call it, or filtering would go on with the old records.
    snapshot_ = nullptr;
}

// Fetched once and then reused until it is cleared. Without a session the result is null, which
// callers must expect, unless setSnapshot supplied one.
tressel::HarloRecordSnapshot* ConcreteDataClassHandler::snapshot() {
    if (!snapshot_ && session_) snapshot_ = session_->snapshotOfRecordsInTruth();
    return snapshot_;
}

Ref<ZoString> ConcreteDataClassHandler::description() const {
    return ZoString::stringWithFormat("<%s:%p> data class %@", className().c_str(), static_cast<const void*>(this),
                                      dataClassName_.get());
}

}  // namespace synctool
