// Decisions of the contact global group filter, which looks the running
// conduit manager up at each decision, beside the same decision made with
// the manager held directly, in the same run: what the lookup costs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/SyncConduitManager.hpp"
#include "harlo_client_support.hpp"
#include "engine/TQPhone.hpp"
#include "shaping/QLOSyncFilters.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"

using namespace zo;
using namespace tressel;

namespace {

// Times one accept decision for one contact in two ways over a shared world. World seeds the
// groups through one client, begins a session for a second, and attaches a manager so that the
// filter, which is given only this client identifier, has a running one to find. The first
// benchmark calls the filter; the second repeats its steps by hand with the manager and the
// phone's contact set fetched once. Both must accept the contact, or they report an error.
const char* const kClient = "bench.filtered";
// The property under which the manager holds the set of contact identifiers from the phone; World
// writes it and the second benchmark reads it.
const ZoConstantString kFromPhone("ContactsListFromPhoneKey");

// Opens the thread attachment to the benchmark, so a manager can count as running without a device
// sync being performed.
class BenchManager : public engine::SyncConduitManager {
public:
    void attach() { _attachToThread(); }
    void detach() { _detachFromThread(); }
};

Ref<ZoArray> entityNames() {
    return ZoArray::arrayWithObjects({HarloEntity_Contacts_Contact.get(), HarloEntity_Contacts_Group.get()});
}

Ref<HarloClient> registerClient(const std::filesystem::path& root, const char* identifier) {
    return benchsupport::registerClient(root, identifier, entityNames());
}

Ref<HarloSession> begin(HarloClient* client) { return benchsupport::beginSession(client, entityNames()); }

// A running sync of the client over a truth of 20 groups with global
// identifiers, and a contact in three of them (none allowed but the last).
struct World {
    std::filesystem::path root;
    Ref<HarloSession> session;
    Ref<BenchManager> manager;
    Ref<ZoMutableDictionary> contact;
    Ref<ZoSet> allowed;

    World() {
        root = std::filesystem::temp_directory_path() / ("shaping_filters_bench_" + std::to_string(std::rand()));
        // The random name may repeat one from an earlier run, so leftovers are cleared before
        // seeding.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // Set before the first client is registered, as both clients are to work on this folder.
        setenv("TRESSEL_ROOT", root.c_str(), 1);
        auto seed = registerClient(root, "bench.seed");
        auto s = begin(seed);
        for (int i = 0; i < 20; ++i) {
            auto g = ZoMutableDictionary::dictionary();
            g->setObject(HarloEntity_Contacts_Group.get(), HarloRecordEntityNameKey.get());
            g->setObject(ZoStr("Group " + std::to_string(i)), HarloAttribute_Contacts_Group_Name.get());
            // This is the value that globalIDForClientIDList is expected to give back for the
            // group: g4 carries GLOBAL-4.
            g->setObject(ZoStr("GLOBAL-" + std::to_string(i)), ZoStr("com.ostrel.PhoneConduitExtension.uid"));
            s->pushChangesFromRecord(g, ZoStr("g" + std::to_string(i)));
        }
        // The seeding session ends before the second client's session begins, so that one starts
        // from a complete set of groups.
        s->finishSyncing();
        auto client = registerClient(root, kClient);
        session = begin(client);
        auto description = ZoDictionary::dictionaryWithObjectForKey(ZoDictionary::dictionary(), ZoStr("SyncDataClasses"));
        manager = engine::SyncConduitManager::initWithServicePhone<BenchManager>(
            nullptr, engine::TQPhone::initWithProperties(description), client, nullptr, nullptr);
        manager->setCurrentSession(session);
        manager->attach();
        // The contact is tested as c1, which is not in this set, so the decision goes through the
        // global identifiers instead of the short branch for phone contacts.
        manager->setProperty(ZoSet::setWithObjects({ZoStr("phone-1")}), kFromPhone.get());
        auto ids = manager->recordSnapShot()->recordIdentifiers();
        auto groups = ZoMutableArray::array();
        // Only groups were pushed, so these identifiers are groups. Their order does not matter,
        // because the allowed set is derived from whichever comes last.
        for (ZoUInteger i = 0; i < 3 && i < ids->count(); ++i) groups->addObject(ids->objectAtIndex(i));
        contact = ZoMutableDictionary::dictionary();
        contact->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
        contact->setObject(groups, HarloRelationship_Contacts_Contact_ParentGroups.get());
        // The contact's last group, by its global identifier.
        allowed = ZoSet::setWithArray(manager->globalIDForClientIDList(ZoArray::arrayWithObject(groups->lastObject())));
    }
};

World& world() {
    // Kept for the whole run; its truth folder goes at exit.
    static World* w = [] {
        // Never deleted, so no World destructor runs at exit and the folder has to be removed by
        // the handler below.
        auto* made = new World;
        // A static copy lets the handler work without captures, which atexit requires. It is
        // constructed before the handler is registered, so it is destroyed after the handler has
        // run.
        static std::filesystem::path folder = made->root;
        std::atexit([] {
            // With an error code, remove_all reports file system failures without throwing; an
            // exception leaving an exit handler would end the process.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return made;
    }();
    return *w;
}

void BM_GlobalGroupFilterLookingTheManagerUp(benchmark::State& state) {
    auto& w = world();
    // Built once outside the loop, so the samples hold the decision and its lookup but not the
    // filter's construction.
    auto filter = shaping::QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(ZoStr(kClient), w.allowed);
    auto identifier = ZoStr("c1");
    for (auto _ : state) {
        bool accepted = filter->shouldApplyRecord(w.contact, identifier);
        if (!accepted) state.SkipWithError("the contact was refused");
        benchmark::DoNotOptimize(accepted);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlobalGroupFilterLookingTheManagerUp);

// The same steps with the manager and its contact list held.
void BM_GlobalGroupDecisionWithTheManagerHeld(benchmark::State& state) {
    auto& w = world();
    engine::SyncConduitManager* manager = w.manager;
    // Read once here; leaving this and the manager lookup out of the loop is the difference being
    // measured.
    auto spared = cast<ZoSet>(manager->propertyForKey(kFromPhone.get()));
    auto identifier = ZoStr("c1");
    for (auto _ : state) {
        bool accepted;
        auto* parents = cast<ZoArray>(w.contact->objectForKey(HarloRelationship_Contacts_Contact_ParentGroups.get()));
        // A contact from the phone that has no groups is accepted at once. Here the contact has
        // groups and is not in the set, so the other branch is taken.
        if (spared->containsObject(identifier) && (!parents || parents->count() == 0)) {
            accepted = true;
        } else {
            auto groups = manager->globalIDForClientIDList(parents);
            // With three groups this builds a set of their global identifiers on each pass and
            // finds the one that is allowed.
            accepted = groups->count() > 0 && ZoSet::setWithArray(groups)->intersectsSet(w.allowed);
        }
        if (!accepted) state.SkipWithError("the contact was refused");
        benchmark::DoNotOptimize(accepted);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlobalGroupDecisionWithTheManagerHeld);

}  // namespace
