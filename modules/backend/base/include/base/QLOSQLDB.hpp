#pragma once
// A key/value store in one SQLite file: text keys, blob values. Values are
// raw data, keyed archives of objects, or binary property lists; the form is
// not recorded, so a value is read back by the family that wrote it.
//
// The store holds per-device state, so it never throws a file away unless
// SQLite says the file is not a database or is corrupt; even then the old
// file is moved aside, not deleted. A file locked by someone else makes
// `open` wait (busy timeout) and then fail with an error.

#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoLock.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace base {

// Errors of the store itself; the code is SQLite's result code.
extern const zo::ZoConstantString QLOSQLDBErrorDomain;  // "QLOSQLDBErrorDomain"

class QLOSQLDB : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSQLDB)
public:
    QLOSQLDB() = default;
    ~QLOSQLDB() override;

    static bool dataBaseExistsAtPath(const zo::ZoString* path);
    // Nothing is opened yet.
    static zo::Ref<QLOSQLDB> initWithFilename(const zo::ZoString* path);

    bool open(zo::Ref<zo::ZoError>* error = nullptr);
    void close();
    void lock();
    void unlock();
    void sync() {}
    bool isOpened() const { return _opened; }
    zo::ZoString* filename() const { return _filename; }

    bool setData(const zo::ZoData* data, const zo::ZoString* key);
    zo::Ref<zo::ZoData> dataForKey(const zo::ZoString* key);
    bool setObject(zo::ZoObject* object, const zo::ZoString* key);
    zo::Ref<zo::ZoObject> objectForKey(const zo::ZoString* key);
    bool setDictionary(const zo::ZoDictionary* dictionary, const zo::ZoString* key);
    zo::Ref<zo::ZoDictionary> dictionaryForKey(const zo::ZoString* key);
    bool removeObjectForKey(const zo::ZoString* key);
    bool removeAllObjects();
    zo::Ref<zo::ZoArray> allKeys();
    zo::Ref<zo::ZoDictionary> allObjects();
    zo::Ref<zo::ZoDictionary> allDictionaries();

    bool beginTransaction();
    // A failed COMMIT is rolled back and answers NO (with the error).
    bool endTransaction(zo::Ref<zo::ZoError>* error = nullptr);

    void setGlobalCacheEnabled(bool on);
    bool globalCacheEnabled() const { return _globalCacheEnabled; }
    // Runs one statement; NO when it could not be prepared or did not finish.
    bool execute(const zo::ZoString* sql);

    // How long a locked file is waited for, in milliseconds (5000 by default).
    void setBusyTimeout(int milliseconds) { busyTimeoutMs_ = milliseconds; }
    // The last failure of open, a commit or a write.
    zo::ZoError* lastError() const { return lastError_; }
    // Where the last unreadable file was moved to (null when none was).
    zo::ZoString* movedAsidePath() const { return movedAside_; }

    // The steps of `open`.
    enum class OpenOutcome { Opened, Damaged, Busy, Failed };
    OpenOutcome tryOpen();
    bool privatePrepareStatements();
    bool privatePrepareSetValueForKeyStatement();
    bool privatePrepareGetValueForKeyStatement();
    bool privatePrepareRemoveValueForKeyStatement();
    bool privatePrepareGetAllValuesStatement();
    bool privatePrepareGetAllKeysStatement();
    void privateFinalizePreparedStatements();

private:
    bool prepare(sqlite3_stmt** slot, const char* sql);
    void fail(int code, const char* what);
    void closeConnection();
    bool moveAside();
    // Every row of the table decoded into `out`; NO when the walk stopped early.
    bool walkValues(zo::ZoMutableDictionary* out, zo::Ref<zo::ZoObject> (*decode)(const zo::ZoData*, const zo::ZoString*));
    bool cacheOn() const { return _globalCacheEnabled && _globalCache; }

    zo::Ref<zo::ZoString> _filename;
    bool _opened = false;
    sqlite3* _db = nullptr;
    zo::Ref<zo::ZoLock> _lock;
    bool _globalCacheEnabled = false;
    zo::Ref<zo::ZoMutableDictionary> _globalCache;
    sqlite3_stmt* _getValueForKeyStmt = nullptr;
    sqlite3_stmt* _setValueForKeyStmt = nullptr;
    sqlite3_stmt* _getAllKeysStmt = nullptr;
    sqlite3_stmt* _getAllValuesStmt = nullptr;
    sqlite3_stmt* _removeValueForKeyStmt = nullptr;

    int busyTimeoutMs_ = 5000;
    zo::Ref<zo::ZoError> lastError_;
    zo::Ref<zo::ZoString> movedAside_;
};

}  // namespace base
