// The truth file itself: what Python reads of it, and files it refuses.

#include <gtest/gtest.h>

#include "comando_host.hpp"
#include "session_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoColor.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;

namespace {

// Writes through the manager's truth, then has Python open the same file, so the checks cover what
// is on disk and not only what the C++ side answers. In the Python view a list shows as its
// elements joined by commas: p1 and p2 become "p1,p2".
TEST(TruthFile, RecordsAreBinaryPropertyListsInAWalFile) {
    TruthRoot root;
    auto truth = HarloManager::sharedManager()->truth();
    auto r = record(HarloEntity_Contacts_Contact, {{"first name", "Ana"}});
    setList(r, "phone numbers", {"p1", "p2"});
    Ref<ZoError> error;
    ASSERT_TRUE(truth->setRecord(r, ZoStr("c1"), &error));
    ASSERT_TRUE(truth->setRecord(record(HarloEntity_Contacts_Group, {{"name", "Família"}}), ZoStr("g1"), &error));
    // A record without an entity name must be turned away before anything is stored; the count of
    // 2 further down would be 3 if "x" had slipped in.
    EXPECT_FALSE(truth->setRecord(ZoDictionary::dictionary(), ZoStr("x"), &error)) << "no entity";
    auto records = pythonRecords(root.file());
    EXPECT_EQ(records["c1"]["first name"], "Ana");
    EXPECT_EQ(records["c1"]["phone numbers"], "p1,p2");
    EXPECT_EQ(records["g1"]["name"], "Família");
    EXPECT_EQ(records.size(), 2u);
    // SQLite keeps WAL mode in the database file, so a new connection reports it without having
    // set it. The newline in the expected text comes from Python's print.
    EXPECT_EQ(teste::rodarPython("import sqlite3,sys\nprint(sqlite3.connect(sys.stdin.read().strip())"
                                 ".execute('PRAGMA journal_mode').fetchone()[0])",
                                 teste::caminhoNoHost(root.file())),
              "wal\n");
    // The first removal takes the count from 2 to 1; the second finds nothing under "g1" and has
    // to say so instead of succeeding quietly.
    EXPECT_TRUE(truth->removeRecordWithIdentifier(ZoStr("g1"), &error));
    EXPECT_FALSE(truth->removeRecordWithIdentifier(ZoStr("g1"), &error));
    EXPECT_EQ(pythonRecords(root.file()).size(), 1u);
    // Read back as it was written, in the order first stored.
    EXPECT_EQ(text(truth->recordWithIdentifier(ZoStr("c1"))->objectForKey("phone numbers")), "p1,p2");
    EXPECT_EQ(text(truth->store()->allIdentifiers()), "c1");
}

// URLs and colours are no property-list values: the truth keeps them as
// keyed archives and gives the objects back.
TEST(TruthFile, ValuesThatArchiveThemselvesReadBackAsObjects) {
    TruthRoot root;
    auto truth = HarloManager::sharedManager()->truth();
    auto r = record(HarloEntity_Bookmarks_Bookmark, {{"name", "Home"}});
    // A relative URL with a base: the base's folder is /a/, ".." climbs to the root, so the
    // absolute form is /g?x on the same host.
    auto url = ZoURL::URLWithString(ZoStr("../g?x"), ZoURL::URLWithString(ZoStr("http://xn--bcher-kva.example/a/b")));
    r->setObject(url, "url");
    // One list holds an object that needs archiving next to a plain string, so the conversion has
    // to work element by element inside containers too.
    auto colours = ZoMutableArray::array();
    // 128/255 has no exact binary form, so the comparison after reading back also exercises an
    // awkward alpha value.
    colours->addObject(ZoColor::colorWithCalibratedRed(1, 0, 0, 128.0 / 255));
    colours->addObject(ZoStr("plain"));
    r->setObject(colours, "colours");
    Ref<ZoError> error;
    ASSERT_TRUE(truth->setRecord(r, ZoStr("b1"), &error)) << (error ? error->description()->utf8() : "");
    auto back = truth->recordWithIdentifier(ZoStr("b1"));
    ASSERT_TRUE(back);
    auto* backURL = cast<ZoURL>(back->objectForKey("url"));
    ASSERT_TRUE(backURL);
    EXPECT_TRUE(backURL->isEqual(url));
    EXPECT_EQ(backURL->absoluteString()->utf8(), "http://xn--bcher-kva.example/g?x");
    auto* backColours = cast<ZoArray>(back->objectForKey("colours"));
    ASSERT_TRUE(backColours && backColours->count() == 2);
    EXPECT_TRUE(backColours->objectAtIndex(0)->isEqual(ZoColor::colorWithCalibratedRed(1, 0, 0, 128.0 / 255)));
    EXPECT_EQ(text(backColours->objectAtIndex(1)), "plain");
    EXPECT_TRUE(back->isEqual(r));
    // Python sees the archive under its one key, and the plain values as they are.
    auto out = teste::rodarPython(R"(
import sqlite3, plistlib, sys
con = sqlite3.connect(sys.stdin.read().strip())
rec = plistlib.loads(con.execute("SELECT record FROM records WHERE id = 'b1'").fetchone()[0])
print(rec["name"], sorted(rec["url"]), plistlib.loads(rec["url"]["com.ostrel.tressel.archived"])["$archiver"])
)", teste::caminhoNoHost(root.file()));
    // "Home " takes up five characters, so the search from index 5 skips the first space and stops
    // at the one after the bracketed key list. The cut drops the archiver's name, which is printed
    // only when the check fails.
    EXPECT_EQ(out.substr(0, out.find(' ', 5)), "Home ['com.ostrel.tressel.archived']") << out;
    // An archive spoiled on disk is taken as absent; the rest of the record stays.
    teste::rodarPython(R"(
import sqlite3, plistlib, sys
con = sqlite3.connect(sys.stdin.read().strip())
rec = plistlib.loads(con.execute("SELECT record FROM records WHERE id = 'b1'").fetchone()[0])
rec["url"]["com.ostrel.tressel.archived"] = b"not an archive"
con.execute("UPDATE records SET record = ? WHERE id = 'b1'", (plistlib.dumps(rec, fmt=plistlib.FMT_BINARY),))
con.commit()
)", teste::caminhoNoHost(root.file()));
    // Python changed the row behind the truth's back, so the missing URL can show up only if the
    // record is read from the file again.
    auto spoiled = truth->recordWithIdentifier(ZoStr("b1"));
    ASSERT_TRUE(spoiled);
    EXPECT_EQ(spoiled->objectForKey("url"), nullptr);
    EXPECT_EQ(text(spoiled->objectForKey("name")), "Home");
}

// Files of another format, or no database at all, are refused and left as they are.
TEST(TruthFile, UnknownFormatsAreRefusedNeverEmptied) {
    // Each script reads the path from its standard input and leaves a file there before the
    // manager first touches it.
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
        teste::rodarPython(c.python, teste::caminhoNoHost(root.file()));
        // The whole file is compared, not just its rows: switching a database to WAL rewrites
        // bytes in its header, so even that must not happen before the format is accepted.
        std::string before = teste::lerArquivo(root.file());
        Ref<ZoError> error;
        EXPECT_FALSE(HarloManager::sharedManager()->database(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain()->utf8(), HarloErrorDomain.utf8());
        // Asks once more after the refusal, before the bytes are compared, so a later request may
        // neither succeed nor alter the file.
        EXPECT_FALSE(HarloManager::sharedManager()->clientWithIdentifier(ZoStr("any")));
        // Comparing inside EXPECT_TRUE keeps a failure from printing the binary contents.
        EXPECT_TRUE(teste::lerArquivo(root.file()) == before) << "the file was changed";
    }
}

}  // namespace
