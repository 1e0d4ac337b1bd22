#pragma once
// The truth: every record the framework holds, by record identifier. The
// records live in a record store, so that a lasting store can take the
// place of the in-memory one without changing the truth's users.

#include "tressel/HarloRecordSnapshot.hpp"
#include "tressel/HarloSchema.hpp"
#include <memory>

#include "zo/ZoError.hpp"

namespace tressel {

namespace db {
class Database;
}

// Errors of the framework's own operations.
inline constinit const zo::ZoConstantString HarloErrorDomain{"com.ostrel.tressel.ErrorDomain"};
enum : zo::ZoInteger {
    HarloErrorInvalidRecord = 1,       // not a dictionary, or no identifier
    HarloErrorUnknownEntity = 2,       // no entity name, or one the schema does not know
    HarloErrorNoSuchRecord = 3,
    HarloErrorTruthUnavailable = 4,  // the truth file cannot be opened or read
    HarloErrorTruthFormat = 5,       // a truth file of a format this framework does not read
};

// Where the truth keeps its records.
class HarloRecordStore : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloRecordStore)
public:
    virtual zo::Ref<zo::ZoDictionary> recordWithIdentifier(const zo::ZoString* identifier) const = 0;
    virtual void setRecord(const zo::ZoDictionary* record, const zo::ZoString* identifier) = 0;
    virtual bool removeRecordWithIdentifier(const zo::ZoString* identifier) = 0;
    virtual void removeAllRecords() = 0;
    // In the order the records were first stored.
    virtual zo::Ref<zo::ZoArray> allIdentifiers() const = 0;
};

class HarloMemoryRecordStore : public HarloRecordStore {
    ZO_DECLARE_CLASS(HarloMemoryRecordStore)
public:
    HarloMemoryRecordStore() = default;
    zo::Ref<zo::ZoDictionary> recordWithIdentifier(const zo::ZoString* identifier) const override;
    void setRecord(const zo::ZoDictionary* record, const zo::ZoString* identifier) override;
    bool removeRecordWithIdentifier(const zo::ZoString* identifier) override;
    void removeAllRecords() override;
    zo::Ref<zo::ZoArray> allIdentifiers() const override;

private:
    zo::Ref<zo::ZoMutableDictionary> records_ = zo::ZoMutableDictionary::dictionary();
};

// The lasting store: the records table of the truth file, shared by every
// process. Each write is its own transaction unless one is open.
class HarloSQLiteRecordStore : public HarloRecordStore {
    ZO_DECLARE_CLASS(HarloSQLiteRecordStore)
public:
    HarloSQLiteRecordStore() = default;
    static zo::Ref<HarloSQLiteRecordStore> storeWithDatabase(std::shared_ptr<db::Database> database);
    zo::Ref<zo::ZoDictionary> recordWithIdentifier(const zo::ZoString* identifier) const override;
    void setRecord(const zo::ZoDictionary* record, const zo::ZoString* identifier) override;
    bool removeRecordWithIdentifier(const zo::ZoString* identifier) override;
    void removeAllRecords() override;
    zo::Ref<zo::ZoArray> allIdentifiers() const override;
    const std::shared_ptr<db::Database>& database() const { return db_; }

private:
    std::shared_ptr<db::Database> db_;
};

class HarloTruth : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloTruth)
public:
    HarloTruth() = default;
    // In memory, over the standard schema.
    static zo::Ref<HarloTruth> truth();
    static zo::Ref<HarloTruth> truthWithStore(HarloRecordStore* store, HarloSchema* schema);

    HarloSchema* schema() const { return schema_; }
    HarloRecordStore* store() const { return store_; }

    // Stores a copy of the record under the identifier, replacing any record
    // there. A record must name an entity of the schema; a refused record
    // changes nothing and fills the error.
    bool setRecord(const zo::ZoDictionary* record, const zo::ZoString* identifier, zo::Ref<zo::ZoError>* error);
    bool removeRecordWithIdentifier(const zo::ZoString* identifier, zo::Ref<zo::ZoError>* error);
    void removeAllRecords();
    zo::Ref<zo::ZoDictionary> recordWithIdentifier(const zo::ZoString* identifier) const;

    // The records of the given entities as they are now (every record when
    // no names are given).
    zo::Ref<HarloRecordSnapshot> snapshotWithEntityNames(const zo::ZoArray* entityNames) const;

private:
    zo::Ref<HarloRecordStore> store_;
    zo::Ref<HarloSchema> schema_;
};

}  // namespace tressel
