#pragma once
// What the conduit knows, between syncs, of one device data class on one
// device: every record on the device (its device-only attributes, the
// attributes the framework also knows, its properties), the deletions
// still to make on the device and the named properties the managers keep.
// One key/value file "<data class>.db" in the device's sync folder; one
// transaction spans open to close, so a sync that never closes leaves the
// file as it was.
//
// In the push phase the transport proxy hands it what the device reports;
// it parses, compares with what it stored and passes real changes to its
// data-class manager. In the pull phase the manager queues additions,
// modifications and deletions with a delegate each (a DataClassAcker); the
// commit hands them to the transport in one call, and the device's answers
// update the file and reach each delegate.
//
// Runs on the host's sync thread and takes no lock; the device's answers
// come through the device manager, which takes them only while a
// transport call is under way.

#include <cstdint>

#include "base/QLOSQLDB.hpp"
#include "engine/DataClassAcker.hpp"
#include "formats/CommonParser.hpp"
#include "tressel/HarloClient.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoError.hpp"

namespace engine {

class DataClassManager;
class QLOSyncTransportProxy;

extern const zo::ZoConstantString QLOSyncDataClassStoreVersion;  // "1"

class QLOSyncDataClassStore : public zo::ZoObject, public DataClassAcker {
    ZO_DECLARE_CLASS(QLOSyncDataClassStore)
public:
    QLOSyncDataClassStore() = default;
    ~QLOSyncDataClassStore() override;
    static zo::Ref<QLOSyncDataClassStore> initWithDataClassName(const zo::ZoString* name);

    const zo::ZoString* dataClassName() const { return _dataClassName; }
    void setDataClassName(const zo::ZoString* name);
    formats::CommonParser* parser() const { return _parser; }
    void setParser(formats::CommonParser* parser) { _parser = parser; }
    // Held until `invalidate`; asking without one is a broken invariant.
    DataClassManager* dataClassManager() const;
    DataClassManager* dataClassManagerIfAny() const { return _manager; }
    void setDataClassManager(DataClassManager* manager);
    zo::Ref<zo::ZoString> standardDataClassName() const;
    // Drops the delegates, the pending changes, the parser and the manager.
    virtual void invalidate();

    // ---- The file (the client is not used: all state is in the file) ----
    // Opens the file and begins the sync's transaction; answers NO (with
    // the error) when the file cannot be opened.
    virtual bool loadFromClient(tressel::HarloClient* client, zo::Ref<zo::ZoError>* error = nullptr);
    // Commits and closes; NO (with the error) when the commit failed.
    virtual bool saveInClient(tressel::HarloClient* client, zo::Ref<zo::ZoError>* error = nullptr);
    virtual void resetInClient(tressel::HarloClient* client);
    // Whether this open found no usable file.
    virtual bool dataBaseCreated() const { return _databaseCreated; }
    bool _dataBaseCreated() const { return _databaseCreated; }
    bool isOpen() const { return _deviceSyncDB != nullptr; }
    const zo::ZoString* deviceSyncDBPath() const { return _deviceSyncDBPath; }
    // The file name of a device data class: the name with ".db", encoded
    // when it is not a plain file name.
    static zo::Ref<zo::ZoString> fileNameForDataClass(const zo::ZoString* name);

    // ---- Modes ----
    virtual void forceSlowSync();
    virtual void simulateFastSyncWithSlowSyncingDevice();
    virtual bool isDeviceSlowSyncingDataClass() const { return _isDeviceSlowSyncingDataClass; }
    bool _isPhoneConduitSlowSyncingDataClass() const;

    // ---- The device's changes (push phase) ----
    virtual void deviceAddsRecord(zo::ZoData* record, const zo::ZoString* identifier);
    virtual void deviceModifiesRecord(zo::ZoData* record, const zo::ZoString* identifier);
    void deviceAddsRecordIsModify(zo::ZoObject* record, const zo::ZoString* identifier, bool isModify);
    virtual void deviceDeletesRecordWithIdentifier(const zo::ZoString* identifier);
    virtual void deviceEndsPushingPhase();
    zo::ZoArray* deletedByOmission() const { return _deletedByOmission; }

    // ---- Changes for the device (pull phase) ----
    // The delegate answers DataClassAcker; it is held until answered.
    void addRecordOnDevice(zo::ZoDictionary* record, const zo::ZoString* recordIdentifier, zo::ZoObject* delegate);
    void modifyRecordOnDevice(zo::ZoDictionary* record, const zo::ZoString* recordIdentifier, zo::ZoObject* delegate);
    void deleteRecordOnDeviceWithRecordIdentifier(const zo::ZoString* recordIdentifier, zo::ZoObject* delegate);
    void deleteAddRecordOnDevice(zo::ZoDictionary* record, const zo::ZoString* recordIdentifier,
                                 zo::ZoObject* delegate);
    // No effect while closed.
    void scheduleDelete(const zo::ZoString* recordIdentifier);
    // Every queued change it holds is forgotten: it is never called.
    void dropDelegate(zo::ZoObject* delegate);
    virtual std::int32_t _numberOfChangesToCommit() const;
    // The error out-parameter is required and must hold none.
    virtual void commitOnPhoneForTransport(QLOSyncTransportProxy* transport, zo::Ref<zo::ZoError>* error);

    // ---- The device's answers ----
    virtual void acceptAddition(const zo::ZoString* identifier, const zo::ZoString* newIdentifier);
    virtual void acceptModification(const zo::ZoString* identifier);
    virtual void acceptDeletion(const zo::ZoString* identifier);
    virtual void refuseChangeForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason);
    // The store's own queued changes (scheduled deletions, delete-then-add).
    void phoneAcceptedAdditionForIdentifier(const zo::ZoString* identifier,
                                            const zo::ZoString* newIdentifier) override;
    void phoneAcceptedModificationForIdentifier(const zo::ZoString* identifier) override;
    void phoneAcceptedDeletionForIdentifier(const zo::ZoString* identifier) override;
    void phoneRefusedChangeForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason) override;

    // ---- Properties and identifiers ----
    virtual void setProperty(zo::ZoObject* value, const zo::ZoString* key);
    virtual zo::Ref<zo::ZoObject> propertyForKey(const zo::ZoString* key);
    bool isPhoneIndex(const zo::ZoString* identifier) const;
    zo::Ref<zo::ZoString> fromPhoneIndex(const zo::ZoString* index) const;
    zo::Ref<zo::ZoString> toPhoneIndex(const zo::ZoString* identifier) const;
    virtual zo::Ref<zo::ZoArray> allRecordsKeysOfDevice();
    // Whether the file holds the phone identifier of that index.
    virtual bool _recordExistWithIdentifier(const zo::ZoString* index);
    zo::Ref<zo::ZoDictionary> getPrivateStorageDeviceRecordForKey(const zo::ZoString* key);
    zo::Ref<zo::ZoArray> engineKeysForRecord(const zo::ZoDictionary* record) const;
    zo::Ref<zo::ZoDictionary> getPhoneRecord(const zo::ZoDictionary* record) const;
    zo::Ref<zo::ZoDictionary> getEngineRecord(const zo::ZoDictionary* record) const;
    // The engine part of a record as the device gives it back once written
    // through the parser (its mappings, e.g. of priorities, may lose
    // detail); none when the parser cannot write or read it. Without a
    // parser, the record itself.
    zo::Ref<zo::ZoDictionary> engineRecordAsDeviceGivesBack(zo::ZoDictionary* record);
    zo::ZoSet* scheduledDeletions() const { return _scheduledDelete; }
    // Additions sent to the device whose answers may have been lost, by
    // framework identifier (the record as sent); kept beside the file.
    zo::ZoDictionary* keptAdditions() const { return _keptAdditions; }
    static zo::Ref<zo::ZoString> keptAdditionsPathForStorePath(const zo::ZoString* storePath);

    // ---- Stored records: each write rewrites the whole value ----
    void privateStorageAddOrModify(zo::ZoDictionary* value, const zo::ZoString* key);
    void privateStorageDelete(const zo::ZoString* key);
    zo::Ref<zo::ZoDictionary> privateStorageRecordForKey(const zo::ZoString* key);
    zo::Ref<zo::ZoArray> privateStorageAllKeys();
    void privateStorageDeviceAddOrModify(zo::ZoDictionary* part, const zo::ZoString* key);
    void privateStorageCommonAddOrModify(zo::ZoDictionary* part, const zo::ZoString* key);
    void privateStorageEngineAddOrModify(zo::ZoDictionary* part, const zo::ZoString* key);
    zo::Ref<zo::ZoDictionary> privateStorageDeviceRecordForKey(const zo::ZoString* key);
    zo::Ref<zo::ZoDictionary> privateStorageCommonRecordForKey(const zo::ZoString* key);
    zo::Ref<zo::ZoDictionary> privateStorageEngineRecordForKey(const zo::ZoString* key);
    void privateStorageDeviceSetProperty(zo::ZoObject* value, const zo::ZoString* key, const zo::ZoString* recordKey);
    void privateStorageCommonSetProperty(zo::ZoObject* value, const zo::ZoString* key, const zo::ZoString* recordKey);
    void privateStorageEngineSetProperty(zo::ZoObject* value, const zo::ZoString* key, const zo::ZoString* recordKey);

protected:
    // For subclasses that stand in for the store in tests.
    void markUnopened() { _deviceSyncDB = nullptr; }

private:
    // Pending acknowledgement bookkeeping.
    void privateStorageNotifyAdded(zo::ZoDictionary* record, const zo::ZoString* identifier);
    void privateStorageNotifyDeletedForKey(const zo::ZoString* identifier);
    void privateStorageAckAdditionOldIdentifier(const zo::ZoString* oldIdentifier, const zo::ZoString* newIdentifier);
    void privateStorageAckModificationForIdentifier(const zo::ZoString* identifier);
    void privateStorageAckDeletionForIdentifier(const zo::ZoString* identifier);

    bool privateOpenDatabase(zo::Ref<zo::ZoError>* error);
    bool privateCloseDatabase(zo::Ref<zo::ZoError>* error);
    void privateClearDatabase();
    void _setupDBPath();
    void _setupScheduledDelete();
    void _unsetupScheduledDelete();
    void _resetScheduledDelete();
    void privateSetupDeleteAdd();
    void privateUnsetupDeleteAdd();

    void setPart(const char* part, zo::ZoDictionary* value, const zo::ZoString* key);
    zo::Ref<zo::ZoDictionary> partOf(const char* part, const zo::ZoString* key);
    void setPartProperty(const char* part, zo::ZoObject* value, const zo::ZoString* key, const zo::ZoString* recordKey);

    bool openKeptAdditions(bool create);
    void keepSentAddition(zo::ZoDictionary* record, const zo::ZoString* identifier);
    void settleKeptAdditions();
    bool takeDeviceRecordAsKeptAddition(zo::ZoDictionary* device, zo::ZoDictionary* common, const zo::ZoString* phoneId);

    void _deviceDeletesRecordWithPCIdentifier(const zo::ZoString* identifier, bool onlyInformative);
    void _parserRefuseRecordWithIdentifier(const zo::ZoString* identifier, zo::ZoDictionary* originalRecord,
                                           zo::ZoObject* delegate);
    zo::Ref<zo::ZoDictionary> normalizedCommonPart(const zo::ZoString* phoneIdentifier);
    // The delegate of a queued change, or none.
    zo::ZoObject* delegateFor(const zo::ZoString* identifier) const;
    void rememberDelegate(zo::ZoObject* delegate, const zo::ZoString* identifier);
    void forgetDelegate(const zo::ZoString* identifier);
    bool propertyIsTrue(zo::ZoObject* properties, const char* key) const;
    void _notify();
    class QLOSyncHistoryLogger* logger() const;

    zo::Ref<zo::ZoString> _dataClassName;
    zo::Ref<formats::CommonParser> _parser;
    zo::Ref<DataClassManager> _manager;
    zo::Ref<base::QLOSQLDB> _deviceSyncDB;
    zo::Ref<zo::ZoString> _deviceSyncDBPath;
    zo::Ref<zo::ZoMutableDictionary> _prestoreAddOrModified;
    zo::Ref<zo::ZoMutableSet> _prestoreDeleted;
    bool _databaseCreated = false;
    zo::Ref<zo::ZoMutableSet> _scheduledDelete;
    zo::Ref<zo::ZoMutableDictionary> _deleteAddUIDMapping;
    zo::Ref<zo::ZoMutableDictionary> _deleteAddDelegateMapping;
    zo::Ref<zo::ZoString> _dataClassNamePrefix;

    zo::Ref<zo::ZoMutableDictionary> _perRecordDelegate = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> _added = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> _modified = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableArray> _irrelevantChanges;
    zo::Ref<zo::ZoMutableArray> _deleted = zo::ZoMutableArray::array();
    zo::Ref<zo::ZoMutableSet> _sendIDs = zo::ZoMutableSet::set();
    std::int32_t _nbrAdded = 0, _nbrModified = 0, _nbrDeleted = 0;
    std::int32_t _toAdd = 0, _toModify = 0, _toDelete = 0;
    bool _isDeviceSlowSyncingDataClass = false;
    zo::Ref<zo::ZoMutableSet> _seenIdentifers;
    zo::Ref<zo::ZoMutableArray> _deletedByOmission;
    // Scheduled deletions queued in this sync and not yet answered.
    zo::Ref<zo::ZoMutableSet> _scheduledInFlight = zo::ZoMutableSet::set();
    // Sent additions outlive a killed sync in a file of their own: the
    // store's file is one transaction per sync, lost with it.
    zo::Ref<base::QLOSQLDB> _keptAdditionsDB;
    zo::Ref<zo::ZoMutableDictionary> _keptAdditions = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> _sentThisSync = zo::ZoMutableDictionary::dictionary();
    // Framework identifier -> phone identifier of the device record taken for it.
    zo::Ref<zo::ZoMutableDictionary> _takenAdditions = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> _takenToAnswer = zo::ZoMutableDictionary::dictionary();
};

}  // namespace engine
