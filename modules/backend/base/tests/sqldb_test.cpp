// The key/value store on real files, checked from outside with the sqlite3
// tool and Python's sqlite3 and plistlib.
#include <gtest/gtest.h>

#include "morte.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "base/QLOLog.hpp"
#include "base/QLOSQLDB.hpp"
#include "base_support.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

using namespace zo;
using namespace base;
using base_teste::quoted;
using base_teste::run;

namespace {

// A registered archivable class, to make archives that name it.
class SQLDBProbe : public ZoObject, public ZoCoding {
    ZO_DECLARE_CLASS(SQLDBProbe)
public:
    SQLDBProbe() = default;
    int value = 0;
    // Encoding and decoding have to agree on the key "value" and on the 32-bit type.
    // OneUnreadableRowDoesNotSpoilTheRead stores 7 through this pair and expects 7 back.
    void encodeWithCoder(ZoCoder* c) const override { c->encodeInt32(value, "value"); }
    Ref<ZoObject> initWithCoder(ZoCoder* c) override {
        value = c->decodeInt32ForKey("value");
        return self();
    }
};
ZO_DEFINE_CLASS(SQLDBProbe, ZoObject)

class SQLDBTest : public ::testing::Test {
protected:
    // The environment variable is set first, so that preferences read after the caches are dropped
    // come from this test's own folder. CacheIdentityFollowsTheUserDefault ends with
    // disableSQLDBCache set to true, and without the reset that value could reach a later test.
    // Log level 0 is the resting state: a test that captures messages raises it to 3, and if a
    // failed assertion stops it before it puts the level back, the next SetUp does.
    void SetUp() override {
        ::setenv("ZO_PREFERENCES_DIR", (dir_ / "prefs").string().c_str(), 1);
        ZoPreferences::dropCaches();
        ZoUserDefaults::resetStandardUserDefaults();
        ZVL_SetLogLevel(0);
    }
    std::string path(const char* name = "store.db") const { return (dir_ / name).string(); }
    // The store comes back unopened. Its timeout is kept well below the 1.5 seconds for which the
    // Python helpers hold their locks, so that open and endTransaction give up while the lock is
    // still held.
    Ref<QLOSQLDB> store(const std::string& p) {
        Ref<QLOSQLDB> db = QLOSQLDB::initWithFilename(ZoStr(p));
        db->setBusyTimeout(200);
        return db;
    }
    // The tool is a separate process, so it sees what has reached the file and not what a store
    // holds in memory. Both arguments are quoted because the command goes through a shell.
    static std::string sql(const std::string& file, const std::string& statement) {
        return run("sqlite3 " + quoted(file) + " " + quoted(statement));
    }
    static std::string python(const std::string& script) { return run("/usr/bin/python3 -c " + quoted(script)); }

    teste::PastaTemp dir_;
};

// The length is passed along, so a zero byte inside the string does not end the data.
Ref<ZoData> bytes(const std::string& s) { return ZoData::dataWithBytes(s.data(), s.size()); }

}  // namespace

TEST_F(SQLDBTest, NewFileHasTheTableAndValuesPersist) {
    EXPECT_FALSE(QLOSQLDB::dataBaseExistsAtPath(ZoStr(path())));
    {
        Ref<QLOSQLDB> db = store(path());
        ASSERT_TRUE(db->open());
        EXPECT_TRUE(QLOSQLDB::dataBaseExistsAtPath(ZoStr(path())));
        EXPECT_EQ(db->allKeys()->count(), 0u);
        EXPECT_TRUE(db->setData(bytes("one"), ZoStr("k")));
        // The second write to k replaces the first: the key is unique, and the query below finds a
        // single row for it.
        EXPECT_TRUE(db->setData(bytes("two"), ZoStr("k")));
        EXPECT_TRUE(db->setData(ZoData::data(), ZoStr("empty")));
        EXPECT_EQ(db->dataForKey(ZoStr("k"))->view(), "two");
        // An empty value and a missing key are different answers: the first is an object of length
        // 0, the second is null.
        Ref<ZoData> empty = db->dataForKey(ZoStr("empty"));
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->length(), 0u);
        EXPECT_FALSE(db->dataForKey(ZoStr("missing")));
        db->close();
    }
    EXPECT_EQ(sql(path(), ".schema"), "CREATE TABLE kvstore (key TEXT UNIQUE PRIMARY KEY, value BLOB);\n");
    // 74776F is "two" in hex. The type blob on the empty row shows that a zero-length value is
    // stored as such and not as SQL NULL.
    EXPECT_EQ(sql(path(), "SELECT key, hex(value), typeof(value) FROM kvstore ORDER BY key"),
              "empty||blob\nk|74776F|blob\n");
    // Opened again, the values are there.
    Ref<QLOSQLDB> again = store(path());
    ASSERT_TRUE(again->open());
    EXPECT_EQ(again->dataForKey(ZoStr("k"))->view(), "two");
    EXPECT_TRUE(again->removeObjectForKey(ZoStr("k")));
    EXPECT_FALSE(again->dataForKey(ZoStr("k")));
}

TEST_F(SQLDBTest, DictionariesAreBinaryPropertyListsAndObjectsKeyedArchives) {
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    // The three values have different property list types, so the Python check can tell whether
    // each type survives: a boolean stored as a plain number would print as 1, not True.
    auto dict = ZoDictionary::dictionaryWithPairs({{ZoStr("name"), ZoStr("Ana \xC3\xA9")},
                                                   {ZoStr("count"), ZoNumber::numberWithInt(3)},
                                                   {ZoStr("on"), ZoNumber::numberWithBool(true)}});
    ASSERT_TRUE(db->setDictionary(dict, ZoStr("d")));
    ASSERT_TRUE(db->setObject(ZoArray::arrayWithObjects({ZoStr("x"), ZoNumber::numberWithInt(1)}), ZoStr("o")));
    db->close();
    // With -c and no further arguments sys.argv has one entry, so the script takes the path
    // written into it.
    const std::string out = python(
        "import sqlite3, plistlib, sys\n"
        "c = sqlite3.connect(sys.argv[1] if len(sys.argv) > 1 else '" + path() + "')\n"
        "d = dict(c.execute('SELECT key, value FROM kvstore'))\n"
        "p = plistlib.loads(d['d'])\n"
        "print(d['d'][:8] == b'bplist00', sorted(p.items()))\n"
        "a = plistlib.loads(d['o'])\n"
        "print(d['o'][:8] == b'bplist00', type(a).__name__)\n");
    // The pairs are sorted because the order of a dictionary in the file is not part of the check.
    // The array stored with setObject comes out as a dict, since a keyed archive wraps its objects
    // in a top-level dictionary.
    EXPECT_EQ(out, "True [('count', 3), ('name', 'Ana \xC3\xA9'), ('on', True)]\nTrue dict\n");

    Ref<QLOSQLDB> again = store(path());
    ASSERT_TRUE(again->open());
    Ref<ZoDictionary> back = again->dictionaryForKey(ZoStr("d"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(dict));
    Ref<ZoDictionary> all = again->allDictionaries();
    EXPECT_EQ(all->count(), 2u);  // the archive is a property list too
}

TEST_F(SQLDBTest, AnEmptyFileGetsItsTableInPlace) {
    // A file of zero bytes is a valid empty database to SQLite, so open has nothing to move aside
    // and just adds the table.
    teste::escreverArquivo(path(), "");
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    EXPECT_EQ(db->movedAsidePath(), nullptr);
    EXPECT_TRUE(db->setData(bytes("v"), ZoStr("k")));
    db->close();
    EXPECT_EQ(sql(path(), "SELECT key FROM kvstore"), "k\n");
}

TEST_F(SQLDBTest, AValidDatabaseWithoutTheTableKeepsItsOtherTables) {
    // The tool creates the file, so the store meets a sound database that lacks kvstore. That
    // calls for adding the table, not for moving the file aside, and the row 7 has to come
    // through.
    sql(path(), "CREATE TABLE other (x); INSERT INTO other VALUES (7);");
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    EXPECT_EQ(db->movedAsidePath(), nullptr);
    db->close();
    EXPECT_EQ(sql(path(), "SELECT x FROM other"), "7\n");
    EXPECT_EQ(sql(path(), "SELECT count(*) FROM kvstore"), "0\n");
}

TEST_F(SQLDBTest, AGarbageFileIsMovedAsideNotDeleted) {
    // 5000 letters G lack the SQLite file header, so this is no database at all.
    const std::string garbage(5000, 'G');
    teste::escreverArquivo(path(), garbage);
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    // open succeeds because a fresh database takes the path; a non-null movedAsidePath tells the
    // caller that the old contents are now elsewhere.
    ASSERT_TRUE(db->movedAsidePath());
    const std::string aside = db->movedAsidePath()->utf8();
    EXPECT_EQ(aside, path() + ".damaged");
    EXPECT_EQ(teste::lerArquivo(aside), garbage);
    EXPECT_TRUE(db->setData(bytes("v"), ZoStr("k")));
    db->close();
    EXPECT_EQ(sql(path(), "PRAGMA integrity_check"), "ok\n");

    // A second damaged file does not overwrite the first one kept aside.
    teste::escreverArquivo(path(), garbage + "2");
    // The name ending in .damaged is taken by the first file, so this one gets a further .1. The
    // last check reads the first file again to show that it was left alone.
    Ref<QLOSQLDB> next = store(path());
    ASSERT_TRUE(next->open());
    EXPECT_EQ(next->movedAsidePath()->utf8(), path() + ".damaged.1");
    EXPECT_EQ(teste::lerArquivo(aside), garbage);
}

namespace {
// Writes one byte into the file at an offset, as a bad sector would.
void damageByte(const std::string& file, std::size_t offset, char byte) {
    // The file keeps its length and one byte changes. ASSERT_LT rejects an offset beyond the end,
    // but in a helper it leaves this function and not the calling test, which goes on, marked as
    // failed, with an undamaged file.
    std::string bytes = teste::lerArquivo(file);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = byte;
    teste::escreverArquivo(file, bytes);
}
}  // namespace

// A real database whose schema page is damaged, with the write-ahead log of
// a writer that died before its checkpoint beside it: the file and its log
// are kept aside together, byte for byte, and a new store takes the path.
TEST_F(SQLDBTest, ADamagedPageMovesTheFileAsideWithItsWriteAheadLog) {
    // The truncating checkpoint moves the 200 rows into the main file and empties the log, so the
    // five replacements after it are in the log alone. os._exit ends the process without closing
    // the connection; a normal close would checkpoint the log and delete it, leaving nothing
    // beside the file to keep.
    python("import sqlite3, os\n"
           "c = sqlite3.connect('" + path() + "', isolation_level=None)\n"
           "c.execute('PRAGMA journal_mode=WAL')\n"
           "c.execute('CREATE TABLE kvstore (key TEXT UNIQUE PRIMARY KEY, value BLOB)')\n"
           "for i in range(200): c.execute('INSERT INTO kvstore VALUES (?, ?)', ('k%d' % i, bytes([i % 256]) * 300))\n"
           "c.execute('PRAGMA wal_checkpoint(TRUNCATE)')\n"
           "for i in range(5): c.execute('INSERT OR REPLACE INTO kvstore VALUES (?, ?)', ('k%d' % i, b'x' * 300))\n"
           "os._exit(0)\n");
    ASSERT_TRUE(std::filesystem::exists(path() + "-wal"));
    // The b-tree header of page 1 (the schema), which the log does not hold.
    damageByte(path(), 100, '\0');
    // Both copies are taken after the damage and before another program opens the file, so they
    // are what the files kept aside have to match.
    const std::string damagedFile = teste::lerArquivo(path());
    const std::string log = teste::lerArquivo(path() + "-wal");
    int status = 0;
    // Checks the premise that SQLite itself rejects the file. 2>&1 brings the error text into the
    // captured output, where "malformed" is looked for.
    const std::string said = run("sqlite3 " + quoted(path()) + " 'SELECT count(*) FROM kvstore' 2>&1", &status);
    ASSERT_NE(status, 0);
    ASSERT_NE(said.find("malformed"), std::string::npos) << said;

    // SetUp left logging at 0; the level goes up before open so that the message about the move
    // can be captured.
    ZVL_SetLogLevel(3);
    base_teste::CapturedLog captured;
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    ZVL_SetLogLevel(0);
    ASSERT_TRUE(db->movedAsidePath());
    const std::string aside = db->movedAsidePath()->utf8();
    EXPECT_EQ(aside, path() + ".damaged");
    EXPECT_TRUE(captured.contains("was unreadable; moved to"));
    // Compared whole, not printed: they are binary.
    EXPECT_TRUE(teste::lerArquivo(aside) == damagedFile);
    // The log has to travel with its database, because the five replaced rows are in it and not in
    // the main file.
    ASSERT_TRUE(std::filesystem::exists(aside + "-wal"));
    EXPECT_TRUE(teste::lerArquivo(aside + "-wal") == log);
    EXPECT_TRUE(std::filesystem::exists(aside + "-shm"));
    EXPECT_EQ(db->allKeys()->count(), 0u);
    EXPECT_TRUE(db->setData(bytes("v"), ZoStr("k")));
    db->close();
    // A log left at the old path would sit beside a database it does not belong to.
    EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));
    EXPECT_EQ(sql(path(), "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sql(path(), "SELECT key FROM kvstore"), "k\n");
}

// A damaged page of the table itself (not the schema): the store does not
// open on it and answer part of its rows as if they were all.
TEST_F(SQLDBTest, ADamagedTablePageIsFoundAtOpen) {
    {
        Ref<QLOSQLDB> db = store(path());
        ASSERT_TRUE(db->open());
        // One transaction spares 300 separate commits. The values alone come to 300 times 200, or
        // 60000 bytes, so the table spans many pages at SQLite's usual page size of 4096.
        db->beginTransaction();
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(db->setData(ZoMutableData::dataWithLength(200), ZoString::stringWithFormat("k%03d", i)));
        ASSERT_TRUE(db->endTransaction());
        db->close();
    }
    // The page size and root page are asked of the file rather than assumed, since the offset to
    // damage is computed from them.
    const int pageSize = std::stoi(sql(path(), "PRAGMA page_size"));
    const int root = std::stoi(sql(path(), "SELECT rootpage FROM sqlite_master WHERE name = 'kvstore'"));
    // Page 1 holds the schema, and damage there is the case of the test before this one.
    ASSERT_GT(root, 1);
    // The root page's type byte: neither a leaf nor an interior page now.
    damageByte(path(), static_cast<std::size_t>(root - 1) * static_cast<std::size_t>(pageSize), '\x42');
    const std::string damagedFile = teste::lerArquivo(path());

    ZVL_SetLogLevel(3);
    base_teste::CapturedLog captured;
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    ZVL_SetLogLevel(0);
    // The schema is intact, so it takes a check of the table's own pages to find this damage. The
    // message shows that such a check ran and failed.
    EXPECT_TRUE(captured.contains("database check failed"));
    ASSERT_TRUE(db->movedAsidePath());
    EXPECT_TRUE(teste::lerArquivo(db->movedAsidePath()->utf8()) == damagedFile);
    EXPECT_EQ(db->allKeys()->count(), 0u);
    EXPECT_TRUE(db->setData(bytes("v"), ZoStr("k")));
    db->close();
    EXPECT_EQ(sql(path(), "PRAGMA integrity_check"), "ok\n");
}

TEST_F(SQLDBTest, AFileHeldInAnExclusiveTransactionSurvives) {
#ifdef _WIN32
    GTEST_SKIP() << "the other process is the host's Python, whose file locks Wine's do not see";
#endif
    {
        Ref<QLOSQLDB> db = store(path());
        ASSERT_TRUE(db->open());
        ASSERT_TRUE(db->setData(bytes("kept"), ZoStr("k")));
        db->close();
    }
    const std::string before = teste::lerArquivo(path());
    // Another process takes the file and holds it for a while.
    const std::string holder = "/usr/bin/python3 -c " +
                               quoted("import sqlite3, sys, time\n"
                                      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                      "c.execute('BEGIN EXCLUSIVE')\n"
                                      "print('held', flush=True)\n"
                                      "time.sleep(1.5)\n"
                                      "c.execute('ROLLBACK')\n") +
                               " " + quoted(path());
    FILE* p = ::popen(holder.c_str(), "r");
    ASSERT_TRUE(p);
    char line[16] = {};
    // fgets waits for the helper's line, printed once BEGIN EXCLUSIVE has succeeded, so the lock
    // is held from here on. The script has to flush: Python buffers output to a pipe, and the line
    // would otherwise arrive when the lock is already gone.
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    ASSERT_STREQ(line, "held\n");

    Ref<QLOSQLDB> db = store(path());
    Ref<ZoError> error;
    EXPECT_FALSE(db->open(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5);  // SQLITE_BUSY
    EXPECT_NE(error->localizedDescription()->utf8().find("locked"), std::string::npos)
        << error->localizedDescription()->utf8();
    // A locked file is not a damaged one: after the busy error the store stays closed and the file
    // stays in place. Moving it aside would take it away from the process that is using it.
    EXPECT_FALSE(db->isOpened());
    EXPECT_EQ(db->movedAsidePath(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path() + ".damaged"));
    // pclose waits for the helper to end, so the lock is released before the file is read again.
    EXPECT_EQ(::pclose(p), 0);

    // Once the other side lets go, everything is still there.
    EXPECT_EQ(teste::lerArquivo(path()), before);
    // The same store object is opened a second time, so a failed open has to leave it fit for
    // another try.
    ASSERT_TRUE(db->open());
    EXPECT_EQ(db->dataForKey(ZoStr("k"))->view(), "kept");
}

TEST_F(SQLDBTest, AFailedCommitIsReportedAndRolledBack) {
#ifdef _WIN32
    GTEST_SKIP() << "the other process is the host's Python, whose file locks Wine's do not see";
#endif
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    // With the cache on, the test covers both places where an uncommitted value could linger.
    db->setGlobalCacheEnabled(true);
    ASSERT_TRUE(db->setObject(ZoStr("old"), ZoStr("k")));

    // A reader in the middle of its transaction keeps the commit from happening.
    const std::string reader = "/usr/bin/python3 -c " +
                               quoted("import sqlite3, sys, time\n"
                                      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                      "c.execute('BEGIN')\n"
                                      "c.execute('SELECT count(*) FROM kvstore').fetchall()\n"
                                      "print('reading', flush=True)\n"
                                      "time.sleep(1.5)\n"
                                      "c.execute('COMMIT')\n") +
                               " " + quoted(path());
    ASSERT_TRUE(db->beginTransaction());
    FILE* p = ::popen(reader.c_str(), "r");
    ASSERT_TRUE(p);
    char line[16] = {};
    // The reader's BEGIN takes no lock by itself; its SELECT does, and that shared lock lasts
    // until its COMMIT. The line is printed after the SELECT, so the two writes below succeed and
    // the conflict shows at endTransaction.
    ASSERT_TRUE(std::fgets(line, sizeof line, p));
    ASSERT_TRUE(db->setObject(ZoStr("new"), ZoStr("k")));
    ASSERT_TRUE(db->setObject(ZoStr("v"), ZoStr("added")));
    Ref<ZoError> error;
    EXPECT_FALSE(db->endTransaction(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5);
    EXPECT_EQ(::pclose(p), 0);

    // Neither the file nor the cache holds what was not committed.
    EXPECT_TRUE(cast<ZoString>(db->objectForKey(ZoStr("k")))->isEqualToString(std::string_view("old")));
    // k had a committed value to go back to, whereas added had none and must read as missing.
    EXPECT_FALSE(db->objectForKey(ZoStr("added")));
    // And the store goes on working.
    ASSERT_TRUE(db->beginTransaction());
    // SQLite refuses a BEGIN inside an open transaction, so the begin that just succeeded shows
    // that the failed commit was not left pending.
    ASSERT_TRUE(db->setObject(ZoStr("newer"), ZoStr("k")));
    EXPECT_TRUE(db->endTransaction());
    db->close();
    Ref<QLOSQLDB> again = store(path());
    ASSERT_TRUE(again->open());
    EXPECT_TRUE(cast<ZoString>(again->objectForKey(ZoStr("k")))->isEqualToString(std::string_view("newer")));
}

TEST_F(SQLDBTest, AProcessKilledInABatchLeavesTheLastCommit) {
    // The statement in EXPECT_EXIT runs in a child process and the parent examines the file
    // afterwards, so both have to use the same path.
    const std::string file = teste::doPai("SQLDB_TEST_KILLED_FILE", path());
    // The child commits k0 to k99, then writes 4900 values of 512 bytes, about 2.5 MB, and dies
    // before their commit. Exit codes 1 and 2 tell a failed open or a failed first commit apart
    // from the death that the test is about.
    EXPECT_EXIT(
        {
            Ref<QLOSQLDB> db = QLOSQLDB::initWithFilename(ZoStr(file));
            if (!db->open()) std::_Exit(1);
            db->beginTransaction();
            for (int i = 0; i < 100; ++i) db->setObject(ZoNumber::numberWithInt(i), ZoString::stringWithFormat("k%d", i));
            if (!db->endTransaction()) std::_Exit(2);
            db->beginTransaction();
            for (int i = 100; i < 5000; ++i)
                db->setData(ZoMutableData::dataWithLength(512), ZoString::stringWithFormat("k%d", i));
            teste::morrerAgora();
        },
        teste::foiMorto(), "");
    // The tool is the first to open the file after the child's death, so any rollback still due
    // happens here, before the store sees the file.
    EXPECT_EQ(sql(file, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sql(file, "SELECT count(*) FROM kvstore"), "100\n");
    Ref<QLOSQLDB> db = store(file);
    ASSERT_TRUE(db->open());
    EXPECT_EQ(db->movedAsidePath(), nullptr);
    // k99 is the last key of the committed batch and k100 the first of the lost one, so these two
    // reads sit on either side of the boundary.
    EXPECT_EQ(cast<ZoNumber>(db->objectForKey(ZoStr("k99")))->intValue(), 99);
    EXPECT_FALSE(db->dataForKey(ZoStr("k100")));
}

TEST_F(SQLDBTest, OneUnreadableRowDoesNotSpoilTheRead) {
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    ASSERT_TRUE(db->setObject(ZoStr("a"), ZoStr("good1")));
    auto probe = make<SQLDBProbe>();
    probe->value = 7;
    ASSERT_TRUE(db->setObject(probe, ZoStr("probe")));
    ASSERT_TRUE(db->setObject(ZoStr("b"), ZoStr("good2")));
    db->close();
    // Garbage, and an archive naming a class that is not registered.
    sql(path(), "INSERT INTO kvstore VALUES ('junk', x'00ff00ff');"
                "INSERT INTO kvstore SELECT 'foreign', CAST(replace(CAST(value AS TEXT), 'SQLDBProbe', 'SQLDBProbX') AS BLOB) "
                "FROM kvstore WHERE key = 'probe';");
    // The five rows are good1, probe, good2, junk and foreign. SQLDBProbe and SQLDBProbX have ten
    // letters each, so the swap leaves the lengths and offsets inside the binary archive as they
    // were and changes just the class name.
    ASSERT_EQ(sql(path(), "SELECT count(*) FROM kvstore"), "5\n");

    ZVL_SetLogLevel(3);
    base_teste::CapturedLog log;
    Ref<QLOSQLDB> again = store(path());
    // With the cache off, the reads below have to decode what the table holds.
    again->setGlobalCacheEnabled(false);
    ASSERT_TRUE(again->open());
    Ref<ZoDictionary> all = again->allObjects();
    // The two rows that cannot be decoded are left out of the result, and the other three still
    // arrive.
    EXPECT_EQ(all->count(), 3u);
    EXPECT_TRUE(all->objectForKey("good1"));
    EXPECT_TRUE(all->objectForKey("good2"));
    EXPECT_EQ(cast<SQLDBProbe>(all->objectForKey("probe"))->value, 7);
    EXPECT_FALSE(again->objectForKey(ZoStr("junk")));
    EXPECT_FALSE(again->objectForKey(ZoStr("foreign")));
    EXPECT_TRUE(log.contains("cannot decode the value of foreign"));
    // allKeys still lists junk and foreign, so a key from it may have no object behind it.
    EXPECT_EQ(again->allKeys()->count(), 5u);
    ZVL_SetLogLevel(0);
}

TEST_F(SQLDBTest, CacheIdentityFollowsTheUserDefault) {
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "disableSQLDBCache YES" : "cache on");
        // The default is written before the store is made, because the store reports the setting
        // even before it is opened.
        ZoUserDefaults::standardUserDefaults()->setBool(disabled, "disableSQLDBCache");
        // Each pass has its own file, so no row from the first is found by the second.
        const std::string file = path(disabled ? "off.db" : "on.db");
        Ref<QLOSQLDB> db = store(file);
        EXPECT_EQ(db->globalCacheEnabled(), !disabled);
        ASSERT_TRUE(db->open());
        auto stored = ZoMutableArray::arrayWithObjects({ZoStr("x")});
        ASSERT_TRUE(db->setObject(stored, ZoStr("k")));
        Ref<ZoObject> read = db->objectForKey(ZoStr("k"));
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->isEqual(stored));
        // With the cache on, the very object that was stored comes back; with it off, an equal one
        // decoded from the table does. Callers that change a mutable object after storing it would
        // therefore see different results in the two modes.
        EXPECT_EQ(read.get() == stored.get(), !disabled);

        // The data and dictionary families leave the cache alone.
        db->setDictionary(ZoDictionary::dictionary(), ZoStr("k"));
        // setDictionary has just overwritten the row of k, yet the cached array is still what
        // objectForKey returns.
        EXPECT_EQ(db->objectForKey(ZoStr("k")).get() == stored.get(), !disabled);

        // allObjects fills the cache with what the table holds.
        sql(file, "DELETE FROM kvstore");
        // The tool emptied the table without the store knowing, so k is now in the cache alone and
        // other is the single row that allObjects can find.
        db->setObject(ZoStr("fresh"), ZoStr("other"));
        Ref<ZoDictionary> all = db->allObjects();
        EXPECT_EQ(all->count(), 1u);
        if (!disabled) {
            EXPECT_EQ(db->objectForKey(ZoStr("other")).get(), all->objectForKey("other"));
            // k is gone, so allObjects replaces the contents of the cache and does not merge into
            // them. With the cache off each read decodes anew, and the identity check above would
            // not hold.
            EXPECT_FALSE(db->objectForKey(ZoStr("k")));
        }
        EXPECT_TRUE(db->removeAllObjects());
        EXPECT_FALSE(db->objectForKey(ZoStr("other")));
        EXPECT_EQ(sql(file, "SELECT count(*) FROM kvstore"), "0\n");
    }
}

TEST_F(SQLDBTest, AFailedWriteIsNotCached) {
    Ref<QLOSQLDB> db = store(path());
    ASSERT_TRUE(db->open());
    db->setGlobalCacheEnabled(true);
    ASSERT_TRUE(db->setObject(ZoStr("v1"), ZoStr("k")));
    db->close();
    // The file turns read-only under the store's feet.
    sql(path(), "CREATE TRIGGER no_writes BEFORE INSERT ON kvstore BEGIN SELECT RAISE(ABORT, 'read only'); END;");
    ASSERT_TRUE(db->open());
    // The trigger aborts the insert although k already has a row. The next read must give v1,
    // because a cache updated in spite of the failed write would answer v2.
    EXPECT_FALSE(db->setObject(ZoStr("v2"), ZoStr("k")));
    EXPECT_TRUE(cast<ZoString>(db->objectForKey(ZoStr("k")))->isEqualToString(std::string_view("v1")));
    // The same for a key that has no earlier value: it must go on reading as missing.
    EXPECT_FALSE(db->setObject(ZoStr("x"), ZoStr("new")));
    EXPECT_FALSE(db->objectForKey(ZoStr("new")));
}

TEST_F(SQLDBTest, AClosedStoreOrAnUnopenablePathFailsCleanly) {
    // Never opened. Writes answer false, reads of a single key answer null, and allKeys and
    // allObjects answer empty collections that can be counted without a null check.
    Ref<QLOSQLDB> closed = store(path());
    EXPECT_FALSE(closed->setData(bytes("v"), ZoStr("k")));
    EXPECT_FALSE(closed->dataForKey(ZoStr("k")));
    EXPECT_FALSE(closed->objectForKey(ZoStr("k")));
    EXPECT_FALSE(closed->removeObjectForKey(ZoStr("k")));
    EXPECT_EQ(closed->allKeys()->count(), 0u);
    EXPECT_EQ(closed->allObjects()->count(), 0u);
    EXPECT_FALSE(closed->endTransaction());

    // open creates a file but not the folders leading to it, as the last check confirms.
    Ref<QLOSQLDB> nowhere = store((dir_ / "no" / "such" / "folder.db").string());
    Ref<ZoError> error;
    EXPECT_FALSE(nowhere->open(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 14);  // SQLITE_CANTOPEN
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}
