/*
 * Stores values by string key in the kvstore table of one SQLite file, with an optional memory
 * cache of decoded objects in front. A successful open() must come first: it checks the file,
 * creates the table if needed and prepares five statements that the later calls share. Objects are
 * stored as keyed archives and dictionaries as binary property lists, both passing through setData
 * and dataForKey for single keys. Failures of opening, writing, deleting and committing are kept
 * in lastError_, while failed reads are only logged. No method here takes the lock itself, so
 * threads sharing one object must put lock() and unlock() around their calls.
 */
#include "base/QLOSQLDB.hpp"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/QLOLog.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace base {

using namespace zo;

constinit const ZoConstantString QLOSQLDBErrorDomain("QLOSQLDBErrorDomain");

namespace {

constexpr const char* kCreateTable = "CREATE TABLE kvstore (key TEXT UNIQUE PRIMARY KEY, value BLOB)";
constexpr const char* kGet = "SELECT value FROM kvstore WHERE key = ?";
constexpr const char* kSet = "INSERT OR REPLACE INTO kvstore (key, value) VALUES (?, ?)";
constexpr const char* kAllKeys = "SELECT key FROM kvstore";
constexpr const char* kAllValues = "SELECT key,value FROM kvstore";
constexpr const char* kRemove = "DELETE FROM kvstore WHERE key = ?";

// These two codes make open() move the file away and start a new one, so a code added here costs
// the user the stored values. The busy codes are kept apart because a locked file may be perfectly
// healthy.
bool damaged(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }
bool busy(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// The primary result code of a connection's last failure.
int lastCode(sqlite3* db) { return db ? (sqlite3_extended_errcode(db) & 0xff) : SQLITE_CANTOPEN; }

Ref<ZoString> columnText(sqlite3_stmt* st, int column) {
    // The text is fetched before its length, because fetching may convert the value and change the
    // byte count.
    const unsigned char* text = sqlite3_column_text(st, column);
    if (!text) return nullptr;
    return ZoString::stringWithUTF8String(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(st, column))));
}

Ref<ZoData> columnData(sqlite3_stmt* st, int column) {
    const int n = sqlite3_column_bytes(st, column);
    const void* bytes = sqlite3_column_blob(st, column);
    // The bytes are copied, since SQLite's pointer is valid only until the statement moves on or
    // is reset. A zero-length value gives empty data, not null, which keeps it distinct from a
    // missing row.
    auto data = ZoMutableData::dataWithLength(static_cast<ZoUInteger>(n));
    if (n > 0 && bytes) std::memcpy(data->mutableBytes(), bytes, static_cast<std::size_t>(n));
    return data;
}

// Decodes one stored archive; a value that is not a readable archive of
// registered classes gives null and is logged.
Ref<ZoObject> unarchive(const ZoData* data, const ZoString* key) {
    Ref<ZoError> error;
    Ref<ZoObject> object = ZoKeyedUnarchiver::unarchivedObjectWithData(data, &error);
    if (!object) {
        QLO_LOG("cannot decode the value of %@: %@", key, error ? error->localizedDescription().get() : nullptr);
    }
    return object;
}

// SQLite's quick structural check of the whole file: SQLITE_CORRUPT when it
// finds a problem, the step's own code when it cannot run.
int quickCheck(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    // The argument 1 stops the check at the first problem, which is enough to reject the file.
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            // The check reports its verdict as a row of text, so a step that succeeds may still
            // describe damage. The text belongs to the statement and must be used before the
            // finalize below.
            const unsigned char* text = sqlite3_column_text(st, 0);
            const bool ok = text && std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
            if (!ok) QLO_LOG("database check failed: %s", text ? reinterpret_cast<const char*>(text) : "");
            rc = ok ? SQLITE_OK : SQLITE_CORRUPT;
        }
    }
    if (st) sqlite3_finalize(st);
    return rc;
}

}  // namespace

ZO_DEFINE_CLASS(QLOSQLDB, ZoObject)

QLOSQLDB::~QLOSQLDB() {
    // A failed open has already closed its connection, so only an opened database needs closing
    // here.
    if (_opened) close();
}

bool QLOSQLDB::dataBaseExistsAtPath(const ZoString* path) {
    if (!path) return false;
    std::error_code ec;
    // The error_code form doesn't throw; a path that cannot be examined counts as absent. A
    // directory at the path counts as existing.
    return std::filesystem::exists(path->fileSystemRepresentation(), ec);
}

// Only prepares the object; the file is not touched until open(). The cache preference is read
// once here, so a later change of it affects new objects only.
Ref<QLOSQLDB> QLOSQLDB::initWithFilename(const ZoString* path) {
    auto db = make<QLOSQLDB>();
    db->_filename = path ? ZoString::stringWithString(path) : Ref<ZoString>(ZoString::empty());
    db->_lock = ZoLock::lockObject();
    db->setGlobalCacheEnabled(!ZoUserDefaults::standardUserDefaults()->boolForKey("disableSQLDBCache"));
    return db;
}

// Switching off drops the cached objects and switching on starts empty. A call that changes
// nothing returns early and so keeps the cache's content.
void QLOSQLDB::setGlobalCacheEnabled(bool on) {
    if (_globalCacheEnabled == on) return;
    _globalCache = on ? ZoMutableDictionary::dictionary() : nullptr;
    _globalCacheEnabled = on;
}

void QLOSQLDB::lock() { _lock->lock(); }
void QLOSQLDB::unlock() { _lock->unlock(); }

// Must run before the connection is closed, because the message may come from it. The domain, code
// and file name end up in lastError_.
void QLOSQLDB::fail(int code, const char* what) {
    // The connection's message when it tells of this failure, else the code's.
    const char* message = _db && (sqlite3_errcode(_db) & 0xff) == code ? sqlite3_errmsg(_db) : sqlite3_errstr(code);
    lastError_ = ZoError::errorWithDescription(
        QLOSQLDBErrorDomain, code,
        ZoString::stringWithFormat("%s %@: %s (%d)", what, _filename.get(), message ? message : "", code));
}

void QLOSQLDB::closeConnection() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones, and the handle would leak.
    privateFinalizePreparedStatements();
    if (_db) sqlite3_close(_db);
    _db = nullptr;
    _opened = false;
}

// Calling it on an open database succeeds without doing anything. Damage leads to one move and one
// more try, not to a loop; a busy file or another failure is returned at once with lastError_.
bool QLOSQLDB::open(Ref<ZoError>* error) {
    if (_opened) return true;
    movedAside_ = nullptr;
    OpenOutcome outcome = tryOpen();
    if (outcome == OpenOutcome::Damaged) {
        // Not a database, or corrupt: keep the old file next to the new one.
        if (moveAside()) outcome = tryOpen();
    }
    if (outcome == OpenOutcome::Opened) return true;
    ZoSetError(error, lastError_);
    return false;
}

bool QLOSQLDB::moveAside() {
    namespace fs = std::filesystem;
    const std::string path = _filename->fileSystemRepresentation();
    std::error_code ec;
    std::string aside = path + ".damaged";
    // Looks for a free name so that earlier copies survive: for "kv.db" it tries "kv.db.damaged",
    // then "kv.db.damaged.1", then "kv.db.damaged.2".
    for (int n = 1; fs::exists(aside, ec); ++n) aside = path + ".damaged." + std::to_string(n);
    fs::rename(path, aside, ec);
    if (ec) {
        lastError_ = ZoError::errorWithDescription(
            QLOSQLDBErrorDomain, SQLITE_CANTOPEN,
            ZoString::stringWithFormat("cannot move the unreadable database %@ aside: %s", _filename.get(),
                                       ec.message().c_str()));
        QLO_LOG("%@", lastError_->localizedDescription());
        return false;
    }
    // A journal left beside the old file belongs to it, not to the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        // The suffix goes after the new name, as in "kv.db.damaged-wal", because SQLite finds
        // these files by the database's name plus suffix.
        if (fs::exists(path + suffix, ec)) fs::rename(path + suffix, aside + suffix, ec);
    }
    movedAside_ = ZoStr(aside);
    QLO_LOG("database %@ was unreadable; moved to %@", _filename.get(), movedAside_.get());
    return true;
}

// Each way out but success closes the connection, which lets moveAside rename the file with no
// handle of ours on it and lets a second try start afresh.
QLOSQLDB::OpenOutcome QLOSQLDB::tryOpen() {
    const std::string path = _filename->fileSystemRepresentation();
    int rc = sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        QLO_LOG("Can't open database (1): %s", _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc));
        fail(rc, "Can't open database");
        // Needed even though opening failed, since SQLite usually hands back a handle that must
        // still be closed.
        closeConnection();
        return busy(rc) ? OpenOutcome::Busy : damaged(rc) ? OpenOutcome::Damaged : OpenOutcome::Failed;
    }
    // From here on a locked table is retried for this long before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(_db, busyTimeoutMs_);
    // Until the file has proved readable, closing must not write into it: a
    // checkpoint would merge a write-ahead log into a damaged file and delete
    // the log before the two are kept aside.
    sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    // Reading the schema is the first real read of the file: it tells a
    // locked file from one that is not a database.
    int tables = -1;
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(_db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='kvstore'", -1, &st,
                            nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            // 0 means a new or foreign file without the table, which is then created; a positive
            // count means existing data, which is checked instead.
            tables = sqlite3_column_int(st, 0);
            rc = SQLITE_OK;
        }
    }
    if (st) sqlite3_finalize(st);
    // The schema alone reads one page; a damaged page of the table would
    // otherwise open and answer part of the rows as if they were all.
    if (rc == SQLITE_OK && tables > 0) rc = quickCheck(_db);
    if (rc == SQLITE_OK && tables == 0) {
        if (!execute(ZoStr(kCreateTable))) rc = lastCode(_db);
    }
    if (rc == SQLITE_OK) {
        execute(ZoStr("PRAGMA synchronous = OFF;"));
        execute(ZoStr("PRAGMA count_changes = OFF;"));
        if (privatePrepareStatements()) {
            // The file has proved readable, so closing may again merge the write-ahead log into
            // it.
            sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
            _opened = true;
            lastError_ = nullptr;
            return OpenOutcome::Opened;
        }
        rc = lastCode(_db);
    } else {
        // The connection's own code is preferred, but a failed quick check is known only from its
        // row of text, so there rc with SQLITE_CORRUPT must stand.
        rc = lastCode(_db) != SQLITE_OK ? lastCode(_db) : rc;
    }
    QLO_LOG("Can't open database (2) : %s", sqlite3_errmsg(_db));
    // The code and message are taken before closeConnection, which clears _db. The outcome is then
    // chosen from the saved rc.
    fail(rc, busy(rc) ? "database is locked by another connection:" : "Can't open database");
    closeConnection();
    if (busy(rc)) return OpenOutcome::Busy;
    return damaged(rc) ? OpenOutcome::Damaged : OpenOutcome::Failed;
}

// A filled slot is kept, so repeated calls cost nothing. Slots belong to one connection and are
// emptied by privateFinalizePreparedStatements before it closes.
bool QLOSQLDB::prepare(sqlite3_stmt** slot, const char* sql) {
    if (*slot) return true;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(_db, sql, -1, &st, nullptr) == SQLITE_OK && st) {
        *slot = st;
        return true;
    }
    if (st) sqlite3_finalize(st);
    *slot = nullptr;
    return false;
}

bool QLOSQLDB::privatePrepareSetValueForKeyStatement() { return prepare(&_setValueForKeyStmt, kSet); }
bool QLOSQLDB::privatePrepareGetValueForKeyStatement() { return prepare(&_getValueForKeyStmt, kGet); }
bool QLOSQLDB::privatePrepareRemoveValueForKeyStatement() { return prepare(&_removeValueForKeyStmt, kRemove); }
bool QLOSQLDB::privatePrepareGetAllValuesStatement() { return prepare(&_getAllValuesStmt, kAllValues); }
bool QLOSQLDB::privatePrepareGetAllKeysStatement() { return prepare(&_getAllKeysStmt, kAllKeys); }

// Stops at the first failure; the statements already made are then released by closeConnection in
// tryOpen.
bool QLOSQLDB::privatePrepareStatements() {
    return privatePrepareSetValueForKeyStatement() && privatePrepareGetValueForKeyStatement() &&
           privatePrepareRemoveValueForKeyStatement() && privatePrepareGetAllValuesStatement() &&
           privatePrepareGetAllKeysStatement();
}

void QLOSQLDB::privateFinalizePreparedStatements() {
    for (sqlite3_stmt** slot : {&_getAllValuesStmt, &_getAllKeysStmt, &_setValueForKeyStmt, &_getValueForKeyStmt,
                                &_removeValueForKeyStmt}) {
        if (*slot) sqlite3_finalize(*slot);
        *slot = nullptr;
    }
}

void QLOSQLDB::close() {
    if (_db) {
        // An open transaction is not committed by closing: say so.
        if (!sqlite3_get_autocommit(_db)) QLO_LOG("closing %@ inside a transaction: its changes are rolled back", _filename.get());
    }
    closeConnection();
}

// Runs only the first statement of the text, for one step, and discards any row. It asks for _db
// and not for _opened, because tryOpen uses it to create the table before the database counts as
// open.
bool QLOSQLDB::execute(const ZoString* sql) {
    if (!_db || !sql) return false;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(_db, sql->UTF8String(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        if (st) sqlite3_finalize(st);
        QLO_LOG("SQL failed %d : %@", rc, sql);
        return false;
    }
    if (!st) return true;  // nothing but blanks or a comment
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        QLO_LOG("SQL failed %d : %@", rc, sql);
        return false;
    }
    return true;
}

bool QLOSQLDB::setData(const ZoData* data, const ZoString* key) {
    if (!_opened || !key || !data) return false;
    sqlite3_stmt* st = _setValueForKeyStmt;
    const std::string k = key->utf8();
    // SQLITE_STATIC means SQLite does not copy the bytes, so k and data must outlive the step.
    // Clearing the bindings below removes the pointers before k is destroyed.
    sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    // An empty value is a zero-length blob, not NULL.
    sqlite3_bind_blob(st, 2, data->length() ? data->bytes() : static_cast<const void*>(""),
                      static_cast<int>(data->length()), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        QLO_LOG("Insert fails %d", rc);
        fail(rc, "Insert fails in");
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
}

// Null stands for a missing key as well as a failed read; only the log tells them apart.
Ref<ZoData> QLOSQLDB::dataForKey(const ZoString* key) {
    if (!_opened || !key) return nullptr;
    sqlite3_stmt* st = _getValueForKeyStmt;
    const std::string k = key->utf8();
    sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    Ref<ZoData> out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) out = columnData(st, 0);
    else if (rc != SQLITE_DONE) QLO_LOG("Select failed %d", rc);
    // After a row the statement is still in the middle of its read. The reset ends it and frees
    // the statement for the next key; the value has been copied by then.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return out;
}

bool QLOSQLDB::setObject(ZoObject* object, const ZoString* key) {
    if (!key) return false;
    Ref<ZoData> data = object ? ZoKeyedArchiver::archivedDataWithRootObject(object) : nullptr;
    bool written = data && setData(data, key);
    if (cacheOn()) {
        // Cached only once it is stored: the cache never answers what the file lacks.
        if (written) _globalCache->setObject(object, const_cast<ZoString*>(key));
        else _globalCache->removeObjectForKey(key);
    }
    return written;
}

Ref<ZoObject> QLOSQLDB::objectForKey(const ZoString* key) {
    if (!key) return nullptr;
    if (cacheOn()) {
        // A cached object is handed out as it is, not decoded again, so callers share one instance
        // and changes to it are seen by later readers.
        if (ZoObject* cached = _globalCache->objectForKey(key)) return cached;
    }
    Ref<ZoData> data = dataForKey(key);
    if (!data) return nullptr;
    Ref<ZoObject> object = unarchive(data, key);
    if (object && cacheOn()) _globalCache->setObject(object, const_cast<ZoString*>(key));
    return object;
}

// Uses the property list format, which dictionaryForKey and allDictionaries decode, where
// setObject writes a keyed archive. The object cache plays no part.
bool QLOSQLDB::setDictionary(const ZoDictionary* dictionary, const ZoString* key) {
    if (!dictionary) return false;
    Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(dictionary, ZoPropertyListBinaryFormat_v1_0);
    if (!data) return false;
    return setData(data, key);
}

Ref<ZoDictionary> QLOSQLDB::dictionaryForKey(const ZoString* key) {
    Ref<ZoData> data = dataForKey(key);
    if (!data) return nullptr;
    Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable);
    return cast<ZoDictionary>(plist);
}

bool QLOSQLDB::removeObjectForKey(const ZoString* key) {
    if (!_opened || !key) return false;
    sqlite3_stmt* st = _removeValueForKeyStmt;
    const std::string k = key->utf8();
    sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // Out of the cache either way: after a failed delete the file decides.
    if (cacheOn()) _globalCache->removeObjectForKey(key);
    if (rc != SQLITE_DONE) {
        QLO_LOG("Delete failed %d", rc);
        fail(rc, "Delete failed in");
    }
    // Deleting a key that isn't there also ends in SQLITE_DONE and so returns true.
    return rc == SQLITE_DONE;
}

bool QLOSQLDB::removeAllObjects() {
    if (cacheOn()) _globalCache->removeAllObjects();
    return execute(ZoStr("DELETE FROM kvstore"));
}

// A read that fails midway returns the keys found so far, and a closed database an empty array.
Ref<ZoArray> QLOSQLDB::allKeys() {
    auto keys = ZoMutableArray::array();
    if (!_opened) return keys;
    sqlite3_stmt* st = _getAllKeysStmt;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (Ref<ZoString> k = columnText(st, 0)) keys->addObject(k);
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) QLO_LOG("Select failed %d", rc);
    return keys;
}

// Hands each row to decode and returns true only if the walk reached the end of the table. Rows
// whose value decodes to null are skipped without making the result false.
bool QLOSQLDB::walkValues(ZoMutableDictionary* out, Ref<ZoObject> (*decode)(const ZoData*, const ZoString*)) {
    if (!_opened) return false;
    sqlite3_stmt* st = _getAllValuesStmt;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Ref<ZoString> key = columnText(st, 0);
        if (!key) continue;
        // One unreadable row is left out; the others still come.
        if (Ref<ZoObject> value = decode(columnData(st, 1), key)) out->setObject(value, key.get());
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) QLO_LOG("Select failed %d", rc);
    return rc == SQLITE_DONE;
}

Ref<ZoDictionary> QLOSQLDB::allObjects() {
    auto out = ZoMutableDictionary::dictionary();
    const bool complete = walkValues(out, &unarchive);
    // Only a complete walk may stand for the whole table.
    if (cacheOn() && complete) _globalCache->setDictionary(out);
    return out;
}

Ref<ZoDictionary> QLOSQLDB::allDictionaries() {
    auto out = ZoMutableDictionary::dictionary();
    walkValues(out, [](const ZoData* data, const ZoString*) {
        return ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable);
    });
    return out;
}

bool QLOSQLDB::beginTransaction() {
    QLO_LOG("begin transaction");
    return execute(ZoStr("BEGIN"));
}

bool QLOSQLDB::endTransaction(Ref<ZoError>* error) {
    if (!_db) return false;
    bool committed = execute(ZoStr("COMMIT"));
    if (!committed) {
        // Recorded before the ROLLBACK below, which would replace the connection's error with its
        // own result.
        fail(lastCode(_db), "COMMIT failed in");
        QLO_LOG("%@", lastError_->localizedDescription());
        // Leave nothing half done: undo the transaction, and forget cached
        // values that never reached the file.
        if (!sqlite3_get_autocommit(_db)) execute(ZoStr("ROLLBACK"));
        if (cacheOn()) _globalCache->removeAllObjects();
        ZoSetError(error, lastError_);
    }
    QLO_LOG("end transaction");
    return committed;
}

}  // namespace base
