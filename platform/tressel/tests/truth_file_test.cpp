// The truth file itself: what Python reads of it, and files it refuses.

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "tressel/HarloSchemaNames.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;

namespace {

TEST(TruthFile, RecordsAreBinaryPropertyListsInAWalFile) {
    TruthRoot root;
    auto truth = HarloManager::sharedManager()->truth();
    auto r = record(HarloEntity_Contacts_Contact, {{"first name", "Ana"}});
    setList(r, "phone numbers", {"p1", "p2"});
    Ref<ZoError> error;
    ASSERT_TRUE(truth->setRecord(r, ZoStr("c1"), &error));
    ASSERT_TRUE(truth->setRecord(record(HarloEntity_Contacts_Group, {{"name", "Família"}}), ZoStr("g1"), &error));
    EXPECT_FALSE(truth->setRecord(ZoDictionary::dictionary(), ZoStr("x"), &error)) << "no entity";
    auto records = pythonRecords(root.file());
    EXPECT_EQ(records["c1"]["first name"], "Ana");
    EXPECT_EQ(records["c1"]["phone numbers"], "p1,p2");
    EXPECT_EQ(records["g1"]["name"], "Família");
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(teste::rodarPython("import sqlite3,sys\nprint(sqlite3.connect(sys.stdin.read().strip())"
                                 ".execute('PRAGMA journal_mode').fetchone()[0])",
                                 root.file().string()),
              "wal\n");
    EXPECT_TRUE(truth->removeRecordWithIdentifier(ZoStr("g1"), &error));
    EXPECT_FALSE(truth->removeRecordWithIdentifier(ZoStr("g1"), &error));
    EXPECT_EQ(pythonRecords(root.file()).size(), 1u);
    // Read back as it was written, in the order first stored.
    EXPECT_EQ(text(truth->recordWithIdentifier(ZoStr("c1"))->objectForKey("phone numbers")), "p1,p2");
    EXPECT_EQ(text(truth->store()->allIdentifiers()), "c1");
}

// Files of another format, or no database at all, are refused and left as they are.
TEST(TruthFile, UnknownFormatsAreRefusedNeverEmptied) {
    struct Case {
        const char* name;
        const char* python;  // makes the file
    } cases[] = {
        {"a newer format",
         "import sqlite3,sys\nc=sqlite3.connect(sys.stdin.read().strip())\n"
         "c.execute('CREATE TABLE meta(key TEXT PRIMARY KEY, value)')\n"
         "c.execute(\"INSERT INTO meta VALUES('format', 2)\")\nc.execute('CREATE TABLE records(id TEXT)')\n"
         "c.execute(\"INSERT INTO records VALUES('keep')\")\nc.commit()\n"},
        {"a format that is no number",
         "import sqlite3,sys\nc=sqlite3.connect(sys.stdin.read().strip())\n"
         "c.execute('CREATE TABLE meta(key TEXT PRIMARY KEY, value)')\n"
         "c.execute(\"INSERT INTO meta VALUES('format', 'one')\")\nc.commit()\n"},
        {"tables without a format",
         "import sqlite3,sys\nc=sqlite3.connect(sys.stdin.read().strip())\n"
         "c.execute('CREATE TABLE other(x)')\nc.commit()\n"},
        {"no database", "import sys\nopen(sys.stdin.read().strip(),'wb').write(b'not a database at all, ' * 100)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TruthRoot root;
        teste::rodarPython(c.python, root.file().string());
        std::string before = teste::lerArquivo(root.file());
        Ref<ZoError> error;
        EXPECT_FALSE(HarloManager::sharedManager()->database(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain()->utf8(), HarloErrorDomain.utf8());
        EXPECT_FALSE(HarloManager::sharedManager()->clientWithIdentifier(ZoStr("any")));
        EXPECT_TRUE(teste::lerArquivo(root.file()) == before) << "the file was changed";
    }
}

}  // namespace
