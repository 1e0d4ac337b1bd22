#pragma once
// What every data-class handler shares: the handler interface with its
// defaults, the common handler state, the registry of handler classes by
// data-class name, the default data-class version, and the keys kept on
// the framework's client that the sync tool and the device helper share.

#include "tressel/HarloClient.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"

namespace synctool {

using zo::Ref;
using zo::ZoArray;
using zo::ZoDictionary;
using zo::ZoNumber;
using zo::ZoObject;
using zo::ZoSet;
using zo::ZoString;

// Client-info keys (the value of each is its own name).
extern const zo::ZoConstantString PellinSyncClientDeviceAnchorKey;
extern const zo::ZoConstantString PellinSyncClientComputerAnchorKey;
extern const zo::ZoConstantString PellinSyncClientDataClassVersionKey;
extern const zo::ZoConstantString PellinSyncNewRecordCalendarKey;
extern const zo::ZoConstantString PellinSyncNewRecordGroupKey;
extern const zo::ZoConstantString ClientDescriptionPath;
extern const zo::ZoConstantString ContactsDevicePushedContacts;
// Filter criteria keys.
extern const zo::ZoConstantString CalendarFilterDayLimitKey;
extern const zo::ZoConstantString CalendarFilterCalendarsKey;
extern const zo::ZoConstantString CalendarFilterBirthdayCalendarKey;
extern const zo::ZoConstantString CalendarFilterLastCalendarFilterDateKey;
extern const zo::ZoConstantString ContactsFilterGroupsKey;

class DataClassHandler : public zo::ZoObject {
    ZO_DECLARE_CLASS(DataClassHandler)
public:
    DataClassHandler() = default;

    // Registry: a later class for the same name replaces the earlier one.
    static void registerDataClassHandlerClass(zo::ZoClass* handlerClass, const ZoString* dataClassName);
    // None for an unregistered name.
    static Ref<DataClassHandler> createHandlerForDataClassName(const ZoString* dataClassName,
                                                               tressel::HarloClient* client);
    static ZoNumber* defaultDataClassVersion();

    // Every handler class starts its own initialiser with this.
    virtual void initWithDataClassName(const ZoString* dataClassName, tressel::HarloClient* client);

    virtual Ref<ZoNumber> getVersion();
    virtual bool canSyncWithVersion(const ZoNumber* version);
    virtual Ref<ZoString> syncType(const ZoString* syncType, const ZoNumber* previousVersion);
    virtual Ref<ZoArray> entityNamesToSync();
    virtual Ref<ZoSet> entityNamesToIgnorePullTruth();
    virtual Ref<ZoArray> entityNamesInOrderToPull();
    virtual Ref<ZoSet> entityNamesOfRecordsToMutate();
    virtual Ref<ZoDictionary> mutateRecordFromTargetForTressel(ZoDictionary* record, const ZoString* recordIdentifier);
    virtual Ref<ZoDictionary> mutateRecordFromTresselForTarget(ZoDictionary* record, tressel::HarloChange* change,
                                                               const ZoString* recordIdentifier, bool* sendNow);
    virtual Ref<ZoString> noteDeletedRecordFromTressel(const ZoString* recordIdentifier);
    virtual bool noteTargetDeletedRecordWithIdentifier(const ZoString* recordIdentifier);
    virtual void noteTargetPushedRecord(ZoDictionary* record, const ZoString* recordIdentifier);
    virtual void noteTargetPulledRecord(ZoDictionary* record, const ZoString* recordIdentifier,
                                        const ZoString* entityName);
    virtual void setFilteringCriteria(ZoObject* criteria);
    virtual bool shouldApplyRecord(ZoDictionary* record, const ZoString* recordIdentifier);
    virtual void clientWillStartPushingRecords(int syncType);
    virtual void clientFinishedPushingRecords();
    virtual void noteClientRemappedRecordIdentifiers(const ZoDictionary* mapping);
    virtual void clientFinishedPullingRecords();
    virtual Ref<ZoObject> updateFilterCriteriaAfterPushing();
    virtual Ref<ZoObject> updateFilterCriteriaAfterMingling();
    virtual void clientCommittedPulledRecords();
    virtual ZoString* dataClassName() const;
    virtual void setSession(tressel::HarloSession* session);
    virtual bool refreshIfSlowSync();
};

class ConcreteDataClassHandler : public DataClassHandler {
    ZO_DECLARE_CLASS(ConcreteDataClassHandler)
public:
    ConcreteDataClassHandler() = default;
    void initWithDataClassName(const ZoString* dataClassName, tressel::HarloClient* client) override;

    Ref<ZoNumber> getVersion() override;
    bool canSyncWithVersion(const ZoNumber* version) override;
    ZoString* dataClassName() const override { return dataClassName_; }
    void setSession(tressel::HarloSession* session) override;
    void clientFinishedPushingRecords() override;

    tressel::HarloClient* client() const { return client_; }
    tressel::HarloSession* session() const { return session_; }
    tressel::HarloRecordSnapshot* snapshot();
    // Held until the next clearSnapshot or setSession (tests give their own).
    void setSnapshot(tressel::HarloRecordSnapshot* snapshot) { snapshot_ = snapshot; }
    void clearSnapshot() { snapshot_ = nullptr; }
    Ref<ZoString> description() const override;

private:
    Ref<ZoString> dataClassName_;
    Ref<tressel::HarloClient> client_;
    Ref<tressel::HarloSession> session_;
    Ref<tressel::HarloRecordSnapshot> snapshot_;
};

}  // namespace synctool
