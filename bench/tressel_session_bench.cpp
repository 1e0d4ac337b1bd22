// A slow session of N contacts with two numbers each (first sync of a
// client: push, mingle, commit) beside the same records written straight
// into SQLite in one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoProcessInfo.hpp"

using namespace zo;
using namespace tressel;

namespace {

// Compares a client's first full sync through HarloSession with plain SQLite inserts of the same
// records. contacts() builds the records once per benchmark call, and freshFolder() empties and
// recreates a folder so that each iteration starts without data from the last. In the session
// benchmark the new root is put in the environment and the truth closed before the client is
// registered; then a session is begun, the records are pushed and finishSyncing() ends it.
// Preparation is kept out of the measured time in both.
std::filesystem::path freshFolder(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / "tressel_session_bench" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

struct Record {
    Ref<ZoString> id;
    Ref<ZoMutableDictionary> record;
};

std::vector<Record> contacts(int n) {
    std::vector<Record> out;
    for (int i = 0; i < n; ++i) {
        auto c = ZoMutableDictionary::dictionary();
        c->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
        c->setObject(ZoString::stringWithFormat("First%d", i), ZoStr("first name"));
        c->setObject(ZoString::stringWithFormat("Last%d", i), ZoStr("last name"));
        auto list = ZoMutableArray::array();
        // Numbers are kept aside so that the contact can go into the output ahead of them.
        std::vector<Record> numbers;
        for (int k = 0; k < 2; ++k) {
            auto id = ZoString::stringWithFormat("Contacts:%d.%d", i, k);
            list->addObject(id);
            auto p = ZoMutableDictionary::dictionary();
            p->setObject(HarloEntity_Contacts_PhoneNumber.get(), HarloRecordEntityNameKey.get());
            p->setObject(ZoStr(k ? "mobile" : "home"), ZoStr("type"));
            p->setObject(ZoString::stringWithFormat("+55 11 9%07d", i * 2 + k), ZoStr("value"));
            p->setObject(ZoArray::arrayWithObject(ZoString::stringWithFormat("Contacts:%d", i)), ZoStr("contact"));
            numbers.push_back({id, p});
        }
        c->setObject(list, ZoStr("phone numbers"));
        out.push_back({ZoString::stringWithFormat("Contacts:%d", i), c});
        for (auto& p : numbers) out.push_back(std::move(p));
    }
    return out;
}

void BM_SlowSessionOfContacts(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto records = contacts(n);
    auto entities = ZoArray::arrayWithObjects({HarloEntity_Contacts_Contact.get(), HarloEntity_Contacts_PhoneNumber.get()});
    // This thread blocks on a future below and turns no run loop, so the session has to be handed
    // over from another thread.
    HarloSession::setCallsBackFromFrameworkThread(true);
    auto* manager = HarloManager::sharedManager();
    for (auto _ : state) {
        state.PauseTiming();
        auto root = freshFolder("session");
        ::setenv("TRESSEL_ROOT", root.c_str(), 1);
        // Closes the truth of the iteration before, so that the next use can open one under the
        // new root.
        manager->closeTruth();
        auto described = ZoMutableDictionary::dictionary();
        described->setObject(ZoArray::arrayWithObjects({ZoStr("first name").get(), ZoStr("last name").get(),
                                                        ZoStr("phone numbers").get()}),
                             HarloEntity_Contacts_Contact.get());
        described->setObject(ZoArray::arrayWithObjects({ZoStr("type").get(), ZoStr("value").get(), ZoStr("contact").get()}),
                             HarloEntity_Contacts_PhoneNumber.get());
        auto description = ZoMutableDictionary::dictionary();
        description->setObject(described, HarloClientEntitiesKey.get());
        auto path = ZoStr((root / "client.plist").string());
        ZoPropertyListSerialization::writePropertyListToFile(description, path, ZoPropertyListXMLFormat_v1_0, true);
        auto client = manager->registerClientWithIdentifier(ZoStr("bench.client"), path);
        state.ResumeTiming();

        // A promise can be fulfilled only once, hence a new one for each session. The callback
        // captures it by reference, and get() holds this frame until the session has been
        // delivered.
        std::promise<Ref<HarloSession>> begun;
        HarloSession::beginSessionInBackgroundWithClient(client, entities,
                                                         [&](HarloClient*, HarloSession* s) { begun.set_value(s); });
        auto session = begun.get_future().get();
        for (const auto& r : records) session->pushChangesFromRecord(r.record, r.id);
        session->finishSyncing();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
    manager->closeTruth();
}
BENCHMARK(BM_SlowSessionOfContacts)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SameRecordsStraightIntoSQLite(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto records = contacts(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto file = freshFolder("straight") / "straight.db";
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        // With a write-ahead log and synchronous FULL, SQLite syncs the log at each commit, so the
        // single COMMIT below includes the wait for the disk. The table is created while the clock
        // is stopped.
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                         "CREATE TABLE records(id TEXT PRIMARY KEY, entity TEXT NOT NULL, owner TEXT, seq INTEGER, record BLOB)",
                     nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO records(id, entity, owner, seq, record) VALUES(?, ?, ?, ?, ?)", -1, &s, nullptr);
        int seq = 0;
        for (const auto& r : records) {
            // Turning the record into a binary property list is part of the measured time, as the
            // blobs are not prepared beforehand.
            auto blob = ZoPropertyListSerialization::dataWithPropertyList(r.record, ZoPropertyListBinaryFormat_v1_0);
            std::string id = r.id->utf8();
            std::string entity = static_cast<ZoString*>(r.record->objectForKey(HarloRecordEntityNameKey.get()))->utf8();
            // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so the locals
            // may go at the end of each round.
            sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, entity.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_null(s, 3);
            sqlite3_bind_int(s, 4, ++seq);
            sqlite3_bind_blob(s, 5, blob->bytes(), static_cast<int>(blob->length()), SQLITE_TRANSIENT);
            sqlite3_step(s);
            // Reset makes the statement ready to run again; old bindings stay until the next round
            // overwrites them.
            sqlite3_reset(s);
        }
        // The statement must be finalised before sqlite3_close(), which otherwise refuses with
        // SQLITE_BUSY.
        sqlite3_finalize(s);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        // Closing the last connection also checkpoints the log into the database file, and that
        // happens with the clock stopped.
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_SameRecordsStraightIntoSQLite)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
