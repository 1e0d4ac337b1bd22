/*
 * Opens the SQLite truth file, checks its format and gives the framework statements, transactions
 * and value coding over one shared connection. Statement borrows prepared SQL from the Database's
 * cache and returns it when destroyed, so it must not outlive the Database. Transaction holds the
 * recursive lock for its whole life, and its depth counter makes nested ones join the outermost.
 * Values are stored as binary property lists; records first have other archivable objects wrapped,
 * and reading reverses that. SQLite failures in steps and exec surface as HarloTruthException,
 * which open turns into an error result.
 */
#include "HarloDatabase.hpp"

#include <cstdlib>
#include <filesystem>

#include "tressel/HarloTruth.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

namespace tressel {

const ZoConstantString HarloTruthException{"HarloTruthException"};

namespace db {

namespace {

// The message is read from the connection at once, since the next SQLite call on it may replace
// the text.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    ZoException::raise(HarloTruthException, "truth file: %s: %s", what, db ? sqlite3_errmsg(db) : "no database");
}

// Tables of format 1. Records and values are binary property lists.
const char* const kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value);
CREATE TABLE records(id TEXT PRIMARY KEY, entity TEXT NOT NULL, owner TEXT, seq INTEGER NOT NULL, record BLOB NOT NULL);
CREATE INDEX records_entity ON records(entity);
CREATE INDEX records_owner ON records(owner);
CREATE TABLE clients(id TEXT PRIMARY KEY, state BLOB NOT NULL);
CREATE TABLE client_values(client TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, PRIMARY KEY(client, key));
CREATE TABLE mappings(client TEXT NOT NULL, local TEXT NOT NULL, truth TEXT NOT NULL, last BLOB, base BLOB, info BLOB,
                      PRIMARY KEY(client, local));
CREATE INDEX mappings_truth ON mappings(client, truth);
CREATE TABLE waits(client TEXT NOT NULL, truth TEXT NOT NULL, entity TEXT NOT NULL, seq INTEGER NOT NULL,
                   PRIMARY KEY(client, truth));
CREATE TABLE sessions(client TEXT PRIMARY KEY, token TEXT NOT NULL, pid INTEGER NOT NULL, lease REAL NOT NULL);
INSERT INTO meta(key, value) VALUES('format', 1);
INSERT INTO meta(key, value) VALUES('sequence', 0);
)";

}  // namespace

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) fail(db, "prepare");
}

// The SQL pointer itself is the cache key, so it must stay valid and unchanged; text built at run
// time could leave a stale key that a later string at the same address would match.
Statement::Statement(Database& db, const char* sql) : db_(db.handle()), cache_(&db), sql_(sql) {
    s_ = db.takeStatement(sql);
}

Statement::~Statement() {
    if (cache_) {
        cache_->giveBack(sql_, s_);
    } else {
        sqlite3_finalize(s_);
    }
}

sqlite3_stmt* Database::takeStatement(const char* sql) {
    {
        std::lock_guard<std::mutex> hold(cacheLock_);
        // A statement in use is taken out of its list, so a second Statement with the same SQL,
        // alive at the same time, gets one of its own rather than resetting the first. The lists
        // thus grow to the highest number in use together.
        auto& free = cache_[sql];
        if (!free.empty()) {
            sqlite3_stmt* s = free.back();
            free.pop_back();
            return s;
        }
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail(db_, "prepare");
    return s;
}

void Database::giveBack(const char* sql, sqlite3_stmt* s) {
    if (!s) return;
    // Resetting ends a read that stopped before its last row, and clearing the bindings keeps old
    // parameters from reaching the next user. Both happen before the statement is put back,
    // because another thread may take it right after.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    std::lock_guard<std::mutex> hold(cacheLock_);
    cache_[sql].push_back(s);
}

Statement& Statement::bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so temporaries can be bound.
    // The explicit size keeps embedded NUL characters.
    sqlite3_bind_text(s_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, const ZoString* text) {
    if (!text) return bindNull(index);
    return bind(index, text->utf8());
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(s_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(s_, index, value);
    return *this;
}

Statement& Statement::bindBlob(int index, const ZoData* data) {
    if (!data) return bindNull(index);
    // SQLite binds NULL when the blob pointer is null, so empty data needs a non-null pointer to
    // be stored as a zero-length blob. Otherwise it would break the NOT NULL columns.
    sqlite3_bind_blob(s_, index, data->length() ? data->bytes() : reinterpret_cast<const std::uint8_t*>(""),
                      static_cast<int>(data->length()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindNull(int index) {
    sqlite3_bind_null(s_, index);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Locks held by others end up here too, once the busy timeout has run out.
    fail(db_, "step");
}

void Statement::reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(s_, column); }
double Statement::real(int column) const { return sqlite3_column_double(s_, column); }

std::string Statement::utf8(int column) const {
    // The text is fetched before its size, because the fetch may convert the column and change the
    // byte count. NULL gives an empty string here; text() keeps the two apart.
    const auto* t = sqlite3_column_text(s_, column);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s_, column)) : std::string();
}

Ref<ZoString> Statement::text(int column) const {
    if (isNull(column)) return nullptr;
    return ZoStr(utf8(column));
}

Ref<ZoData> Statement::blob(int column) const {
    if (isNull(column)) return nullptr;
    const void* b = sqlite3_column_blob(s_, column);
    return ZoData::dataWithBytes(b, static_cast<ZoUInteger>(sqlite3_column_bytes(s_, column)));
}

Database::~Database() {
    // Cached statements are finalized before the close, as SQLite keeps a connection alive while
    // statements remain on it.
    for (auto& [sql, list] : cache_)
        for (auto* s : list) sqlite3_finalize(s);
    if (db_) sqlite3_close_v2(db_);
}

std::shared_ptr<Database> Database::open(const std::string& folder, Ref<ZoError>* error) {
    auto refuse = [&](ZoInteger code, Ref<ZoString> text) -> std::shared_ptr<Database> {
        ZoLog("tressel: %@", text.get());
        ZoSetError(error, ZoError::errorWithDescription(HarloErrorDomain, code, text));
        return nullptr;
    };
    std::error_code ec;
    // A failure here is not reported on its own: if the folder is missing, opening the file fails
    // below and supplies the message.
    std::filesystem::create_directories(folder, ec);
    // Declared before the transaction, so on an early return the rollback runs while the
    // connection is still open.
    std::shared_ptr<Database> d(new Database());
    d->folder_ = folder;
    d->path_ = (std::filesystem::path(folder) / "truth.db").string();
    if (sqlite3_open_v2(d->path_.c_str(), &d->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        return refuse(HarloErrorTruthUnavailable,
                      ZoString::stringWithFormat("cannot open the truth file %s: %s", d->path_.c_str(),
                                                 d->db_ ? sqlite3_errmsg(d->db_) : "out of memory"));
    // In milliseconds, and set before the first transaction, which may have to wait for another
    // process that is creating the file.
    sqlite3_busy_timeout(d->db_, 10000);
    try {
        // Another process may be making the file at the same moment: the
        // check and the creation run under the write lock.
        // Nothing is written to a file before its format is known.
        Transaction t(*d);
        bool hasTables = false;
        {
            Statement s(d->db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
            if (s.step()) hasTables = s.integer(0) > 0;
        }
        // A file just created has no tables and receives the schema; one with tables must prove
        // its format. The schema is made in the open transaction, so a failure halfway leaves no
        // partial set of tables.
        if (!hasTables) {
            if (sqlite3_exec(d->db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) fail(d->db_, "create");
        } else {
            bool hasMeta = false;
            {
                Statement s(d->db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
                if (s.step()) hasMeta = s.integer(0) > 0;
            }
            std::int64_t format = -1;
            bool integer = false;
            if (hasMeta) {
                Statement s(d->db_, "SELECT value, typeof(value) FROM meta WHERE key = 'format'");
                if (s.step()) {
                    // The stored type is checked as well, because integer() converts: a text value
                    // '1' would read as 1 and pass for format 1. The meta column has no declared
                    // type, so SQLite keeps each value's type as written.
                    integer = s.utf8(1) == "integer";
                    format = s.integer(0);
                }
            }
            // Returning from here destroys the transaction, which rolls back with nothing written.
            // A meta table without a format row leaves integer false and is reported as "not a
            // number".
            if (!integer || format != kFormatVersion)
                return refuse(HarloErrorTruthFormat,
                              ZoString::stringWithFormat(
                                  "the truth file %s has a format this framework does not read (%s); it is left as it is",
                                  d->path_.c_str(),
                                  !hasMeta ? "no format" : integer ? std::to_string(format).c_str() : "not a number"));
        }
        t.commit();
        // SQLite cannot change the journal mode or the synchronous level inside a transaction, so
        // both wait for the commit.
        d->exec("PRAGMA journal_mode = WAL");
        d->exec("PRAGMA synchronous = FULL");
    } catch (const ZoRaised& raised) {
        return refuse(HarloErrorTruthUnavailable, raised.exception()->reason());
    }
    return d;
}

void Database::exec(const char* sql) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied before the message is freed, since the exception is raised
        // afterwards.
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        ZoException::raise(HarloTruthException, "truth file: %s: %s", sql, text.c_str());
    }
}

// The stored counter starts at 0, so the first call returns 1. SQLite makes the change in the
// first step and then hands back the row. Inside a transaction, a rollback takes the number back
// together with the record that used it. A missing counter row raises.
std::int64_t Database::nextSequence() {
    Statement up(*this, "UPDATE meta SET value = value + 1 WHERE key = 'sequence' RETURNING value");
    if (!up.step()) fail(db_, "sequence");
    return up.integer(0);
}

Database::Transaction::Transaction(Database& db) : db_(db), hold_(db.lock_) {
    // The lock is already held, so depth_ belongs to this thread. The first transaction moves it
    // from 0 to 1 and issues BEGIN; a nested one moves it from 1 to 2 and issues nothing.
    // IMMEDIATE takes the write lock now, not at the first write, so what is read inside cannot be
    // overtaken by another process.
    if (db_.depth_++ == 0) {
        outer_ = true;
        try {
            db_.exec("BEGIN IMMEDIATE");
        } catch (...) {
            // A constructor that raises gets no destructor call, so the count is restored by hand;
            // otherwise later transactions would take themselves for nested ones and never begin.
            // The lock member still releases itself.
            --db_.depth_;
            throw;
        }
    }
}

Database::Transaction::~Transaction() {
    if (!done_ && outer_) {
        char* message = nullptr;
        // Calls SQLite directly because exec raises on failure, and this destructor may be running
        // during another exception. A nested transaction left uncommitted rolls nothing back
        // itself; its writes share the fate of the outer one.
        sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, &message);
        sqlite3_free(message);
    }
    --db_.depth_;
}

void Database::Transaction::commit() {
    // Nothing reaches the file until the outermost commit. If COMMIT raises, done_ stays false and
    // the destructor rolls back.
    if (outer_) db_.exec("COMMIT");
    done_ = true;
}

namespace {

// Values a property list cannot hold but that archive themselves (URLs,
// colours, calendar dates: a plain date would lose the zone) are kept as a
// keyed archive under this single key.
const char* const kArchivedKey = "com.ostrel.tressel.archived";

// True for the leaf types a property list holds directly. A calendar date is also a ZoDate, so it
// is excluded explicitly and gets archived with its zone.
bool plainValue(const ZoObject* v) {
    return cast<ZoString>(const_cast<ZoObject*>(v)) || cast<ZoNumber>(const_cast<ZoObject*>(v)) ||
           cast<ZoData>(const_cast<ZoObject*>(v)) ||
           (cast<ZoDate>(const_cast<ZoObject*>(v)) && !cast<ZoCalendarDate>(const_cast<ZoObject*>(v)));
}

// Null when nothing inside needs wrapping (the value is stored as it is).
Ref<ZoObject> wrapArchived(const ZoObject* v) {
    if (!v || plainValue(v)) return nullptr;
    if (auto* d = cast<ZoDictionary>(const_cast<ZoObject*>(v))) {
        Ref<ZoMutableDictionary> out;
        auto keys = d->allKeys();
        for (const auto& key : *keys) {
            auto* value = d->objectForKey(key.get());
            auto wrapped = wrapArchived(value);
            if (!wrapped) continue;
            if (!out) out = ZoMutableDictionary::dictionaryWithDictionary(d);
            out->setObject(wrapped, key.get());
        }
        return out;
    }
    if (auto* a = cast<ZoArray>(const_cast<ZoObject*>(v))) {
        Ref<ZoMutableArray> out;
        for (ZoUInteger i = 0; i < a->count(); ++i) {
            auto wrapped = wrapArchived(a->objectAtIndex(i));
            if (!wrapped) continue;
            if (!out) out = ZoMutableArray::arrayWithArray(a);
            out->replaceObjectAtIndex(i, wrapped);
        }
        return out;
    }
    if (!dynamic_cast<const ZoCoding*>(v)) return nullptr;  // the writer refuses it below
    Ref<ZoError> error;
    auto archive = ZoKeyedArchiver::archivedDataWithRootObject(const_cast<ZoObject*>(v), &error);
    // Null leaves the object unwrapped in its container, so encode meets it and raises instead of
    // the value being lost silently.
    if (!archive) return nullptr;
    return ZoDictionary::dictionaryWithPairs({{ZoStr(kArchivedKey), archive}});
}

// Null when nothing inside was wrapped. A wrapped value that does not read
// back is left out, with a log line.
Ref<ZoObject> unwrapArchived(ZoObject* v, bool* dropped) {
    if (auto* d = cast<ZoDictionary>(v)) {
        // Just a dictionary whose single entry is the archive key with data counts as a wrapper;
        // one with further keys is treated as ordinary content.
        if (d->count() == 1) {
            if (auto* archive = cast<ZoData>(d->objectForKey(ZoStr(kArchivedKey)))) {
                Ref<ZoError> error;
                auto object = ZoKeyedUnarchiver::unarchivedObjectWithData(archive, &error);
                if (!object) {
                    ZoLog("tressel: a stored value does not unarchive (%@); it is taken as absent", error.get());
                    *dropped = true;
                }
                return object;
            }
        }
        Ref<ZoMutableDictionary> out;
        auto keys = d->allKeys();
        for (const auto& key : *keys) {
            bool gone = false;
            auto unwrapped = unwrapArchived(d->objectForKey(key.get()), &gone);
            if (!unwrapped && !gone) continue;
            if (!out) out = ZoMutableDictionary::dictionaryWithDictionary(d);
            if (unwrapped) out->setObject(unwrapped, key.get());
            else out->removeObjectForKey(key.get());
        }
        return out;
    }
    if (auto* a = cast<ZoArray>(v)) {
        Ref<ZoMutableArray> out;
        for (ZoUInteger i = 0; i < a->count(); ++i) {
            bool gone = false;
            auto unwrapped = unwrapArchived(a->objectAtIndex(i), &gone);
            if (!unwrapped && !gone) continue;
            if (!out) out = ZoMutableArray::arrayWithArray(a);
            // An array keeps its length, so the other elements keep their index: [a, unreadable,
            // b] reads as [a, null object, b]. A dictionary simply loses the key.
            out->replaceObjectAtIndex(i, unwrapped ? unwrapped.get() : ZoNull::null());
        }
        return out;
    }
    return nullptr;
}

}  // namespace

Ref<ZoData> encode(const ZoObject* value) {
    Ref<ZoError> error;
    auto data = ZoPropertyListSerialization::dataWithPropertyList(value, ZoPropertyListBinaryFormat_v1_0, 0, &error);
    if (!data)
        ZoException::raise(ZoInvalidArgumentException, "the truth keeps only property-list values: %@",
                           error ? error->localizedDescription().get() : nullptr);
    return data;
}

// Null data gives null without a log line, unlike bytes that fail to parse.
Ref<ZoObject> decode(const ZoData* data) {
    if (!data) return nullptr;
    Ref<ZoError> error;
    auto value = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, &error);
    if (!value) ZoLog("tressel: a stored value does not read (%@); it is taken as absent", error.get());
    return value;
}

// Wrapping returns null when there is nothing to wrap, and the record is then encoded directly.
Ref<ZoData> encodeRecord(const ZoObject* record) {
    auto wrapped = wrapArchived(record);
    return encode(wrapped ? wrapped.get() : record);
}

Ref<ZoObject> decodeRecord(const ZoData* data) {
    auto value = decode(data);
    if (!value) return value;
    bool dropped = false;
    auto unwrapped = unwrapArchived(value, &dropped);
    // Dropped with no object means the top-level value was an unreadable wrapper; null is returned
    // so that the raw wrapper dictionary never reaches a caller as a record.
    if (unwrapped || dropped) return unwrapped;
    return value;
}

// An empty variable counts as unset and the next one is tried. TRESSEL_ROOT is used exactly as
// given, while the other sources get subfolders appended, so a test can point it at a folder of
// its own. With none of them set, the path lies under /tmp.
std::string truthRoot() {
    if (const char* root = std::getenv("TRESSEL_ROOT"); root && *root) return root;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/Ostrel/Tressel";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/Ostrel/Tressel";
    return "/tmp/Ostrel/Tressel";
}

}  // namespace db
}  // namespace tressel
