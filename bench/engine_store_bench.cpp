// A first sync of N flat contacts from a new device (a slow sync: every
// record is parsed, compared, stored and pushed into the framework stand-in,
// which commits them), beside the bare key/value writes of the same store
// values in one transaction.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/QLOSQLDB.hpp"
#include "engine/SyncConduitManager.hpp"
#include "simphone/SimContacts.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace tressel;

namespace {

std::filesystem::path freshFolder(const char* what) {
    static std::atomic<int> n{0};
    auto p = std::filesystem::temp_directory_path() /
             ("engine_store_bench_" + std::to_string(std::rand()) + "_" + what + std::to_string(++n));
    // rand is not seeded in this file, so names can repeat from one run to the next; a leftover
    // folder is cleared before the new one is made.
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

// For i = 7 the card holds N:Person7;Given7 and the number +15551000007. In a vCard the family
// name comes first, which is why BM_BareStoreWrites stores "Person" as the last name and "Given"
// as the first. Lines end in CR LF, as the format asks.
std::string card(int i) {
    return "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Person" + std::to_string(i) + ";Given" + std::to_string(i) +
           "\r\nTEL;CELL:+1555" + std::to_string(1000000 + i) + "\r\nEND:VCARD\r\n";
}

// Turns this thread's run loop in slices of 0.01 seconds until the condition holds. There is no
// time limit, so something run meanwhile has to make it true.
void turnUntil(const std::function<bool()>& done) {
    while (!done()) ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode.get(), 0.01, true);
}

void BM_FirstSyncThroughStoreAndFramework(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    simphone::registerSimContacts();
    for (auto _ : state) {
        state.PauseTiming();
        auto root = freshFolder("truth");
        // Each iteration gets an empty root, set before the manager is used in that iteration, so
        // that every sync is a first one.
        setenv("TRESSEL_ROOT", root.c_str(), 1);
        auto entities = ZoDictionary::dictionaryWithObjectForKey(ZoArray::array(), HarloEntity_Contacts_Contact.get());
        auto description = ZoMutableDictionary::dictionary();
        description->setObject(ZoStr("Bench"), "DisplayName");
        description->setObject(entities, HarloClientEntitiesKey.get());
        auto path = ZoStr((root / "client.plist").string());
        // The description must be on disk before the registration below, which is given only its
        // path.
        ZoPropertyListSerialization::writePropertyListToFile(description, path, ZoPropertyListXMLFormat_v1_0, true);
        auto client = HarloManager::sharedManager()->registerClientWithIdentifier(ZoStr("bench.client"), path);
        simphone::Scenario scenario;
        for (int i = 0; i < n; ++i) scenario.classes["Contacts"].records[std::to_string(i)] = card(i);
        auto transport = simphone::SimTransport::transportWithScenario(scenario, "");
        // Lives on the stack and is handed to the conduit by address, so it has to outlast the
        // conduit, which is let go at the end of the iteration.
        simphone::SimService service;
        service.description = simphone::simContactsDescription();
        service.engineDescription =
            ZoDictionary::dictionaryWithObjectForKey(simphone::simContactsEntities(), HarloClientEntitiesKey.get());
        service.client = client;
        service.folder = ZoStr((root / "stores").string());
        auto names = ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get());
        Ref<HarloSession> session;
        bool begun = false;
        // The block writes to session and begun by reference. The wait below keeps both in scope
        // until it has run, and nothing further needs the session earlier.
        HarloSession::beginSessionInBackgroundWithClient(client, names, [&](HarloClient*, HarloSession* s) {
            session = s;
            begun = true;
        });
        turnUntil([&] { return begun; });
        auto conduit = engine::SyncConduitManager::initWithService<engine::SyncConduitManager>(&service, client,
                                                                                              nullptr, names);
        conduit->setTransport(transport);
        conduit->setCurrentSession(session);
        state.ResumeTiming();
        // The only timed step; folders, registration, session and scenario are all prepared while
        // the clock is stopped.
        conduit->synchronizeDevice();
        state.PauseTiming();
        if (transport->error()) state.SkipWithError("the sync failed");
        // The conduit and the session are let go before their folder is deleted, and outside the
        // timed part.
        conduit = nullptr;
        session = nullptr;
        std::filesystem::remove_all(root);
        // The clock must be running again at the end of the pass, because the next one begins with
        // PauseTiming.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FirstSyncThroughStoreAndFramework)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareStoreWrites(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = freshFolder("bare");
        state.ResumeTiming();
        auto db = base::QLOSQLDB::initWithFilename(ZoStr((folder / "Contacts.db").string()));
        db->open();
        db->beginTransaction();
        for (int i = 0; i < n; ++i) {
            // Each value has a "common" part with the entity and both names, and an empty "device"
            // part. Building these dictionaries is timed along with the writes, as are opening and
            // closing the database.
            auto common = ZoMutableDictionary::dictionary();
            common->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
            common->setObject(ZoStr("Given" + std::to_string(i)), HarloAttribute_Contacts_Contact_FirstName.get());
            common->setObject(ZoStr("Person" + std::to_string(i)), HarloAttribute_Contacts_Contact_LastName.get());
            auto value = ZoMutableDictionary::dictionary();
            value->setObject(common, "common");
            value->setObject(ZoMutableDictionary::dictionary(), "device");
            db->setObject(value, ZoStr("Contacts:" + std::to_string(i)));
        }
        // One more entry in the same transaction, so n records make n + 1 writes; the item count
        // below leaves it out.
        db->setObject(ZoStr("1"), ZoStr("version"));
        db->endTransaction();
        db->close();
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BareStoreWrites)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
