#pragma once
// The truth file: one SQLite database shared by every process of the user.
// Records, clients, their values, mappings and sessions live here; the
// framework's classes read and write through this one connection per
// process, under its lock.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zo/ZoData.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoString.hpp"

namespace tressel {

// Raised for a truth file that fails under a call (disk full, locked for
// too long); a caller catches it like any framework exception.
extern const zo::ZoConstantString HarloTruthException;

namespace db {

// The format this build reads and writes.
inline constexpr std::int64_t kFormatVersion = 1;

class Database;

class Statement {
public:
    // A statement of its own, finalized at the end.
    Statement(sqlite3* db, const char* sql);
    // A statement of the database's cache, for SQL that is a literal (kept
    // by its address): prepared once, reset and given back at the end.
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text);
    Statement& bind(int index, const zo::ZoString* text);  // null binds NULL
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bindBlob(int index, const zo::ZoData* data);  // null binds NULL
    Statement& bindNull(int index);
    // True while a row is there; raises HarloTruthException on an error.
    bool step();
    void run() { while (step()) {} }
    void reset();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    zo::Ref<zo::ZoString> text(int column) const;
    std::string utf8(int column) const;
    zo::Ref<zo::ZoData> blob(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
    Database* cache_ = nullptr;
    const char* sql_ = nullptr;
};

class Database {
public:
    ~Database();
    // Opens (or makes) the truth file in the folder. A file of a newer or
    // unknown format, or one that is not a database, is refused: null with
    // the error filled, and the file is left as it is.
    static std::shared_ptr<Database> open(const std::string& folder, zo::Ref<zo::ZoError>* error);

    const std::string& folder() const { return folder_; }
    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_; }
    std::recursive_mutex& lock() { return lock_; }

    void exec(const char* sql);
    // The next record sequence number (inside a transaction).
    std::int64_t nextSequence();

    // BEGIN IMMEDIATE ... COMMIT, rolled back unless committed. Nested
    // transactions of one thread join the outer one.
    class Transaction {
    public:
        explicit Transaction(Database& db);
        ~Transaction();
        void commit();

    private:
        Database& db_;
        std::unique_lock<std::recursive_mutex> hold_;
        bool outer_ = false;
        bool done_ = false;
    };

    // The statement cache (Statement's cached form).
    sqlite3_stmt* takeStatement(const char* sql);
    void giveBack(const char* sql, sqlite3_stmt* s);

private:
    Database() = default;
    std::mutex cacheLock_;
    std::unordered_map<const char*, std::vector<sqlite3_stmt*>> cache_;
    std::string folder_;
    std::string path_;
    sqlite3* db_ = nullptr;
    std::recursive_mutex lock_;
    int depth_ = 0;
};

// Binary property lists of values; raise ZoInvalidArgumentException for a
// value that is no property list.
zo::Ref<zo::ZoData> encode(const zo::ZoObject* value);
// Null for bytes that are not a property list (logged).
zo::Ref<zo::ZoObject> decode(const zo::ZoData* data);
// Records: as above, but a value inside that archives itself (a URL, a
// colour) is kept as {"com.ostrel.tressel.archived": keyed archive} and read
// back as the object; one that no longer unarchives reads as absent.
zo::Ref<zo::ZoData> encodeRecord(const zo::ZoObject* record);
zo::Ref<zo::ZoObject> decodeRecord(const zo::ZoData* data);

// The folder of the truth: TRESSEL_ROOT, else the per-user data folder.
std::string truthRoot();

}  // namespace db
}  // namespace tressel
