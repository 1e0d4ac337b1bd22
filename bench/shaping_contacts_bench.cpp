// A first sync of an address book of N contacts (each with a phone number
// and an e-mail address) from the framework stand-in into a new SimPhone
// device through the contact manager and transformer, and a second sync
// without changes, in records per second through the conduit; beside the
// vCard 2.1 text format alone parsing and writing the same cards, in the
// same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/SyncConduitManager.hpp"
#include "harlo_client_support.hpp"
#include "engine/TQPhone.hpp"
#include "formats/VCardParser.hpp"
#include "shaping/ContactManager.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace {

// Builds a throwaway world on disk, syncs a simulated phone over it, and times either the sync or
// the card parser alone. freshWorld makes a folder, points TRESSEL_ROOT at it, seeds the book
// through one client and registers a second client for the phone; syncPhone then runs one complete
// sync with that client. State passes from one sync to the next only through the folder and the
// client, which is how a second sync finds the work of the first. The text format benchmarks share
// the cards of one cached sync. The counter in the folder name keeps worlds of one process apart
// even if rand repeats.
std::filesystem::path freshFolder(const char* what) {
    static std::atomic<int> n{0};
    auto p = std::filesystem::temp_directory_path() /
             ("shaping_contacts_bench_" + std::to_string(std::rand()) + "_" + what + std::to_string(++n));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

const std::vector<const ZoConstantString*> kEntities = {&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_PhoneNumber,
                                                        &HarloEntity_Contacts_EmailAddress};

Ref<ZoArray> entityNames() {
    auto out = ZoMutableArray::array();
    for (auto* e : kEntities) out->addObject(e->get());
    return out;
}

Ref<HarloClient> registerClient(const std::filesystem::path& root, const char* identifier) {
    return benchsupport::registerClient(root, identifier, entityNames());
}

Ref<HarloSession> begin(HarloClient* client) { return benchsupport::beginSession(client, entityNames()); }

// Builds a record whose values are all strings, with the entity name stored under its own key;
// relationships, which are arrays, are added by the caller.
Ref<ZoMutableDictionary> record(const ZoConstantString& entity, std::initializer_list<std::pair<const char*, std::string>> values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    for (auto& [k, v] : values) r->setObject(ZoStr(v), ZoStr(k));
    return r;
}

// The framework's address book, written by a client of its own.
void seedBook(const std::filesystem::path& root, int n) {
    auto book = registerClient(root, "bench.book");
    auto session = begin(book);
    for (int i = 0; i < n; ++i) {
        // Identifiers are derived from the index: contact 7 is c7, its phone number c7p and its
        // e-mail address c7m.
        const std::string id = "c" + std::to_string(i);
        auto c = record(HarloEntity_Contacts_Contact, {{"first name", "Given" + std::to_string(i)},
                                                       {"last name", "Person" + std::to_string(i)}});
        // The links run both ways: the contact lists its children here, and each child names the
        // contact below. The identifiers must match those pushed at the end of the loop body.
        c->setObject(ZoArray::arrayWithObject(ZoStr(id + "p")), ZoStr("phone numbers"));
        c->setObject(ZoArray::arrayWithObject(ZoStr(id + "m")), ZoStr("email addresses"));
        // Starting at 1000000 keeps the part after +1555 at seven digits: contact 42 gets
        // +15551000042.
        auto p = record(HarloEntity_Contacts_PhoneNumber, {{"type", "mobile"}, {"value", "+1555" + std::to_string(1000000 + i)}});
        p->setObject(ZoArray::arrayWithObject(ZoStr(id)), ZoStr("contact"));
        auto m = record(HarloEntity_Contacts_EmailAddress, {{"type", "work"}, {"value", "p" + std::to_string(i) + "@example.org"}});
        m->setObject(ZoArray::arrayWithObject(ZoStr(id)), ZoStr("contact"));
        session->pushChangesFromRecord(c, ZoStr(id));
        session->pushChangesFromRecord(p, ZoStr(id + "p"));
        session->pushChangesFromRecord(m, ZoStr(id + "m"));
    }
    // The session is finished before the function returns, so the phone's client is registered
    // only after the whole book has been pushed.
    session->finishSyncing();
}

// The values are object references, so calls can be nested to build dictionaries within
// dictionaries, as syncPhone does.
Ref<ZoDictionary> dict(std::initializer_list<std::pair<const char*, Ref<ZoObject>>> entries) {
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : entries) d->setObject(v, ZoStr(k));
    return d;
}

// One whole sync of the phone over the device folder; false when it failed.
bool syncPhone(const std::filesystem::path& root, HarloClient* client) {
    // The data class below refers to its manager only by the string ContactManager, so the class
    // is registered before the conduit is built.
    shaping::ContactManager::registerClass();
    // The phone and the conduit are given the address of this local. It is declared before them
    // and so destroyed after them; keep that order.
    simphone::SimService service;
    auto dataClass = dict({{"DataClassManagerClassName", ZoStr("ContactManager")},
                           {"MimeType", ZoStr("text/x-vcard")},
                           {"Parser", ZoStr("VCardParser")}});
    // The limit of 30 is longer than the seeded names (Person1999 has 10 characters), so the
    // formatting step runs without shortening them.
    auto formatting = dict({{HarloEntity_Contacts_Contact.utf8(),
                             dict({{"first name", dict({{"maxLength", ZoNumber::numberWithInt(30)}})},
                                   {"last name", dict({{"maxLength", ZoNumber::numberWithInt(30)}})}})}});
    service.description = dict({{"SyncDataClasses", Ref<ZoObject>(ZoDictionary::dictionaryWithObjectForKey(dataClass, ZoStr("Contacts")))},
                                {"Formatting", formatting}});
    auto keys = ZoMutableDictionary::dictionary();
    auto list = [](std::initializer_list<const char*> names) {
        auto a = ZoMutableArray::array();
        // Each entity's key list starts with the entity name key, so callers list only the fields.
        a->addObject(HarloRecordEntityNameKey.get());
        for (auto* n : names) a->addObject(ZoStr(n));
        return a;
    };
    keys->setObject(list({"first name", "last name", "phone numbers", "email addresses"}), HarloEntity_Contacts_Contact.get());
    keys->setObject(list({"type", "value", "contact"}), HarloEntity_Contacts_PhoneNumber.get());
    keys->setObject(list({"type", "value", "contact"}), HarloEntity_Contacts_EmailAddress.get());
    service.engineDescription = ZoDictionary::dictionaryWithObjectForKey(keys, HarloClientEntitiesKey.get());
    service.client = client;
    // The stores and device folders lie under root and are not cleared here. A second call with
    // the same root therefore meets what the first one left, and that makes it a sync without
    // changes.
    std::filesystem::create_directories(root / "stores");
    service.folder = ZoStr((root / "stores").string());
    auto phone = engine::TQPhone::initWithDelegate(&service);
    auto conduit = engine::SyncConduitManager::initWithServicePhone<engine::SyncConduitManager>(&service, phone, client,
                                                                                               nullptr, entityNames());
    auto transport = simphone::SimTransport::transportFromFolder(simphone::Scenario{}, root / "device");
    conduit->setTransport(transport);
    // A set-up failure ends the call before a session is begun for the client.
    if (conduit->setupError()) return false;
    // The session must be in place before synchronizeDevice runs; a new one is begun for each
    // sync.
    conduit->setCurrentSession(begin(client));
    conduit->synchronizeDevice();
    conduit->deviceManager()->invalidate();
    phone->invalidate();
    // Past the set-up, the result rests on the transport's error alone.
    return !transport->error();
}

// Has no destructor that cleans up: whoever calls freshWorld removes the root folder.
struct World {
    std::filesystem::path root;
    Ref<HarloClient> phoneClient;
};

World freshWorld(int n) {
    World w;
    w.root = freshFolder("truth");
    // The variable holds for the whole process and is overwritten by each new world, so only the
    // latest world is current. It is set before seedBook because the clients are registered after
    // it.
    setenv("TRESSEL_ROOT", w.root.c_str(), 1);
    seedBook(w.root, n);
    w.phoneClient = registerClient(w.root, "bench.phone");
    return w;
}

void BM_FirstSyncOfAnAddressBook(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Seeding the book and deleting the folder happen with the clock stopped; only syncPhone
        // is timed, including its building of the phone and conduit.
        state.PauseTiming();
        World w = freshWorld(n);
        state.ResumeTiming();
        if (!syncPhone(w.root, w.phoneClient)) state.SkipWithError("the sync failed");
        state.PauseTiming();
        // The client reference is dropped before the folder it was registered on is deleted.
        w.phoneClient = nullptr;
        std::filesystem::remove_all(w.root);
        state.ResumeTiming();
    }
    // Items are contacts: 2000 per iteration at the argument used, although the book holds 6000
    // records, three for each contact.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FirstSyncOfAnAddressBook)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondSyncWithoutChanges(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        World w = freshWorld(n);
        // The first sync is preparation and is not timed; it fills the stores and device folders
        // that the timed call reuses.
        if (!syncPhone(w.root, w.phoneClient)) state.SkipWithError("the first sync failed");
        state.ResumeTiming();
        if (!syncPhone(w.root, w.phoneClient)) state.SkipWithError("the second sync failed");
        state.PauseTiming();
        w.phoneClient = nullptr;
        std::filesystem::remove_all(w.root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SecondSyncWithoutChanges)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cards a first sync wrote, and their records as the text format reads them.
struct Cards {
    // The two vectors run in parallel: records[i] is what the parser read from bytes[i].
    std::vector<Ref<ZoData>> bytes;
    std::vector<Ref<ZoDictionary>> records;
};

const Cards& cardsOfAFirstSync(int n) {
    // Cached by contact count, so the parsing and writing benchmarks, and repeated runs of each,
    // pay for one sync. References into a std::map stay valid when other counts are added later.
    static std::map<int, Cards> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    Cards c;
    World w = freshWorld(n);
    // After a failed sync the empty result is cached too, and the callers then skip with an error.
    if (syncPhone(w.root, w.phoneClient)) {
        auto device = simphone::SimTransport::readFolder(w.root / "device");
        auto parser = formats::VCardParser::initWithPhone(nullptr, nullptr);
        // Contacts is the name given to the data class in syncPhone's SyncDataClasses.
        for (auto& [index, text] : device["Contacts"]) {
            auto data = ZoData::dataWithBytes(text.data(), text.size());
            c.bytes.push_back(data);
            c.records.push_back(parser->parseData(data));
        }
    }
    std::filesystem::remove_all(w.root);
    // The assignment yields the element in the map, so the returned reference does not point at
    // the local.
    return made[n] = c;
}

void BM_TextFormatAloneParsesTheCards(benchmark::State& state) {
    const Cards& cards = cardsOfAFirstSync(static_cast<int>(state.range(0)));
    // Once an error is set here, the loop below runs no iterations.
    if (cards.bytes.empty()) state.SkipWithError("no cards");
    auto parser = formats::VCardParser::initWithPhone(nullptr, nullptr);
    for (auto _ : state)
        for (const auto& b : cards.bytes) benchmark::DoNotOptimize(parser->parseData(b));
    // Counts the cards actually read from the device folder, not the argument.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cards.bytes.size()));
}
BENCHMARK(BM_TextFormatAloneParsesTheCards)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes back the records that were parsed from the cards, so both directions work on the same
// content.
void BM_TextFormatAloneWritesTheCards(benchmark::State& state) {
    const Cards& cards = cardsOfAFirstSync(static_cast<int>(state.range(0)));
    if (cards.records.empty()) state.SkipWithError("no cards");
    auto parser = formats::VCardParser::initWithPhone(nullptr, nullptr);
    for (auto _ : state)
        for (const auto& r : cards.records)
            benchmark::DoNotOptimize(parser->dumpDataFromObject(const_cast<ZoDictionary*>(r.get())));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cards.records.size()));
}
BENCHMARK(BM_TextFormatAloneWritesTheCards)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
