// The host's pause before its conflict list: the conflicts model's reload
// of 2,000 conflicts on sub-records of 500 contacts across three clients,
// beside the bare fetch of the same conflicts and their nodes from the
// framework stand-in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "syncui/ConflictsModel.hpp"
#include "tressel/HZDConflicts.hpp"
#include "tressel/HarloRecordGraph.hpp"
#include "tressel/HarloManager.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

namespace {

// Measures how long the conflicts model takes to reload, next to fetching the same data by hand.
// setUp() fills a temporary store once: three registered clients, contacts with four phone numbers
// each, and one conflict on the value of each number. Both benchmarks call it first and share that
// store, so they can run in either order or alone. The second one asks each client's view for the
// numbers in conflict and then for the contacts they belong to.
const char* kClients[3] = {"com.ostrel.A", "com.example.B", "com.example.C"};

void setUp() {
    // The benchmark library may call a benchmark function several times while it settles the
    // iteration count, and two functions come through here, so the flag keeps the store from being
    // built again.
    static bool done = false;
    if (done) return;
    done = true;
    std::string root = (std::filesystem::temp_directory_path() / ("syncui_bench_" + std::to_string(std::random_device{}()))).string();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // The root is set before sharedManager() is asked for below, so that the manager can pick up
    // the temporary folder.
    setenv("TRESSEL_ROOT", root.c_str(), 1);
    // The exit handler captures nothing and needs a static to reach the path. This one is
    // initialised before atexit() is called, so it is destroyed only after the handler has run.
    static std::string made = root;
    std::atexit([] { std::filesystem::remove_all(made); });
    auto* m = HarloManager::sharedManager();
    for (const char* id : kClients) {
        auto entities = ZoMutableDictionary::dictionary();
        for (const auto* e : {&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_PhoneNumber})
            entities->setObject(ZoArray::array(), e->get());
        auto description = ZoDictionary::dictionaryWithPairs(
            {{ZoStr("DisplayName"), ZoStr(id)}, {HarloClientEntitiesKey.get(), entities}});
        std::string path = root + "/" + id + ".plist";
        // The file has to be written before registration, which is given just its path.
        ZoPropertyListSerialization::dataWithPropertyList(description, ZoPropertyListXMLFormat_v1_0)->writeToFile(ZoStr(path), true);
        m->registerClientWithIdentifier(ZoStr(id), ZoStr(path));
    }
    Ref<HarloTruth> truth = m->truth();
    for (int c = 0; c < 500; ++c) {
        auto contact = ZoMutableDictionary::dictionary();
        contact->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
        contact->setObject(ZoString::stringWithFormat("Name %d", c), "first name");
        auto phones = ZoMutableArray::array();
        // The contact names its numbers before their records exist; the loop below writes them
        // under the same identifiers, such as p7-2 for contact 7.
        for (int p = 0; p < 4; ++p) phones->addObject(ZoString::stringWithFormat("p%d-%d", c, p));
        contact->setObject(phones, "phone numbers");
        auto contactId = ZoString::stringWithFormat("c%d", c);
        truth->setRecord(contact, contactId, nullptr);
        for (int p = 0; p < 4; ++p) {
            auto phone = ZoMutableDictionary::dictionary();
            phone->setObject(HarloEntity_Contacts_PhoneNumber.get(), HarloRecordEntityNameKey.get());
            phone->setObject(ZoString::stringWithFormat("555-%04d", c * 4 + p), "value");
            phone->setObject(ZoArray::arrayWithObject(contactId), "contact");
            auto phoneId = ZoString::stringWithFormat("p%d-%d", c, p);
            truth->setRecord(phone, phoneId, nullptr);
            // Two of the three clients disagree, in turn.
            int a = (c * 4 + p) % 3, b = (a + 1) % 3;
            // For number 1 of contact 1 the index is 5, so a is 2 and b wraps round to 0: the
            // third client says v2 and the first says v0. The values are keyed by client first and
            // by property second.
            auto values = ZoMutableDictionary::dictionary();
            for (int side : {a, b})
                values->setObject(ZoDictionary::dictionaryWithObjectForKey(
                                      HZDPropertyValue::valueWithValue(ZoString::stringWithFormat("v%d", side)), ZoStr("value")),
                                  ZoStr(kClients[side]));
            auto pc = HZDPropertyConflict::conflictWithClientIdentifiers(
                ZoArray::arrayWithObjects({ZoStr(kClients[a]), ZoStr(kClients[b])}), ZoArray::arrayWithObject(ZoStr("value")), values);
            HZDConflictManager::recordConflict(phoneId, HarloEntity_Contacts_PhoneNumber, ZoArray::arrayWithObject(pc));
        }
    }
}

void ReloadConflictsFromServer(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        syncui::ConflictsModel::sharedInstance()->reloadConflictsFromServer();
        benchmark::DoNotOptimize(syncui::ConflictsModel::sharedInstance()->conflicts()->count());
    }
}
BENCHMARK(ReloadConflictsFromServer)->Unit(benchmark::kMillisecond);

void BareFetchOfConflictsAndNodes(benchmark::State& state) {
    setUp();
    auto* m = HarloManager::sharedManager();
    for (auto _ : state) {
        auto* cm = m->defaultConflictManager();
        cm->reloadAndReturnConflictsInfo();
        Ref<ZoArray> all = cm->conflicts();
        std::size_t nodes = 0;
        // Each client's nodes of the records its conflicts name, and their parents.
        for (const char* client : kClients) {
            Ref<ZoString> id = ZoStr(client);
            Ref<HarloRecordView> view = m->viewOfRecordsApplyingConflictsForClientWithIdentifier(id);
            auto ids = ZoMutableArray::array();
            // A conflict counts for a client only if that client is one of its two sides, so each
            // client asks for about two thirds of the 2,000 numbers.
            for (const auto& c : *all)
                if (static_cast<HZDConflict*>(c.get())->clientIdentifiers()->containsObject(id))
                    ids->addObject(static_cast<HZDConflict*>(c.get())->recordIdentifier());
            Ref<ZoDictionary> got = view->recordGraphNodesForRecordIdentifiers(ids);
            auto parents = ZoMutableArray::array();
            // A number's parent is the first entry of its contact array; nodes without such an
            // array are passed over. Identifiers can repeat in the list: the first client is a
            // side in numbers 0, 2 and 3 of contact 0, so it asks for c0 three times.
            for (const auto& e : got->entries())
                if (auto* p = cast<ZoArray>(static_cast<HarloRecordGraphNode*>(e.value.get())->record()->objectForKey("contact")))
                    parents->addObject(p->firstObject());
            nodes += got->count() + view->recordGraphNodesForRecordIdentifiers(parents)->count();
        }
        benchmark::DoNotOptimize(nodes);
    }
}
BENCHMARK(BareFetchOfConflictsAndNodes)->Unit(benchmark::kMillisecond);

}  // namespace
