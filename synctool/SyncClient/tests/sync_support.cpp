/*
 * Drives whole sync sessions against a simulated handset and lets a test case inspect both ends.
 * World registers the handlers and two framework clients and starts the handset; its sync() then
 * joins a recording talker to a client and runs one session. The talker notes requests, batches
 * and cancels on their way to its base class, while the handlers answer from static settings the
 * case fills in beforehand. Device contents are read and changed through the handset's state file,
 * framework contents through the second client. Notifications come back through a file that a
 * separate observer process appends to.
 */
#include "sync_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pasta_temp.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoRunLoop.hpp"

namespace synctest {

using namespace tressel;
using zo::cast;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoStr;

const char* const kBookmarks = "com.ostrel.Bookmarks";
const char* const kContacts = "com.ostrel.Contacts";

ZO_DEFINE_CLASS(PassHandler, ConcreteDataClassHandler)
ZO_DEFINE_CLASS(BookmarksPassHandler, PassHandler)
ZO_DEFINE_CLASS(ContactsPassHandler, PassHandler)
ZO_DEFINE_CLASS(RecordingTalker, StreamSyncWireTalker)

std::map<std::string, std::vector<std::vector<std::string>>> PassHandler::pullGroups;
// Holds record names as nameOf() gives them, not record identifiers.
std::set<std::string> PassHandler::sendNowNames;
// Keyed by data class name; a class without an entry reports the base handler's version.
std::map<std::string, int> PassHandler::versions;
Ref<ZoObject> PassHandler::criteriaGiven;
Ref<ZoObject> PassHandler::criteriaAfterPushing;

// The setting is static, so both handler classes write to the same slot and the latest call wins.
void PassHandler::setFilteringCriteria(ZoObject* criteria) { criteriaGiven = criteria; }

// Asked on the framework's thread while it mingles: names starting with
// "hidden" stay off the device.
bool PassHandler::shouldApplyRecord(ZoDictionary* record, const ZoString*) {
    // A search that may only start at position 0 is a prefix test: "hidden-a" gives 0 and is
    // refused, "my hidden" gives npos and is applied. A record without a name yields "" and is
    // applied too.
    return nameOf(record).rfind("hidden", 0) != 0;
}

Ref<ZoObject> PassHandler::updateFilterCriteriaAfterPushing() { return criteriaAfterPushing; }

// Narrows the client's supported entities to those the manager assigns to this handler's data
// class, keeping their order. Without a client the result is an empty array, not null, so the
// methods below can wrap it unchecked.
Ref<ZoArray> PassHandler::entityNamesToSync() {
    auto out = ZoMutableArray::array();
    auto supported = client() ? client()->supportedEntityNames() : nullptr;
    if (!supported) return out;
    for (auto& e : *supported) {
        auto dc = HarloManager::sharedManager()->dataClassNameForEntityName(cast<ZoString>(e.get()));
        if (dc && dc->isEqual(dataClassName())) out->addObject(e.get());
    }
    return out;
}

// The result is an array of groups, each an array of entity names. With no setting for the data
// class there is one group holding all its entities; a setting of {{A}, {B, C}} gives two groups
// in that order.
Ref<ZoArray> PassHandler::entityNamesInOrderToPull() {
    auto it = pullGroups.find(dataClassName()->utf8());
    if (it == pullGroups.end()) return ZoArray::arrayWithObject(entityNamesToSync());
    auto out = ZoMutableArray::array();
    for (auto& group : it->second) out->addObject(tressel::testing::names(group));
    return out;
}

Ref<ZoSet> PassHandler::entityNamesOfRecordsToMutate() { return ZoSet::setWithArray(entityNamesToSync()); }

// Writes sendNow only to raise it; for other names the caller's value stands. The record itself
// goes back unchanged.
Ref<ZoDictionary> PassHandler::mutateRecordFromTresselForTarget(ZoDictionary* record, HarloChange*, const ZoString*,
                                                                bool* sendNow) {
    if (sendNowNames.count(nameOf(record))) *sendNow = true;
    return Ref<ZoDictionary>(record);
}

Ref<ZoNumber> PassHandler::getVersion() {
    auto it = versions.find(dataClassName()->utf8());
    return it == versions.end() ? ConcreteDataClassHandler::getVersion() : ZoNumber::numberWithInt(it->second);
}

// ---- Recording talker ----

bool RecordingTalker::syncDataClass(const ZoString* dataClass, const ZoString* lastDeviceAnchor,
                                    const ZoString* nextComputerAnchor, const ZoNumber* version,
                                    const ZoDictionary* info, Ref<ZoError>* error) {
    // Noted before the simulated failure below, so a refused request is still listed. This list
    // and hostVersions grow together, which lets a case match them by index, with "-" for a
    // missing value.
    syncRequests.push_back(dataClass ? dataClass->utf8() : "-");
    auto* host = info ? info->objectForKey(HostVersion.get()) : nullptr;
    hostVersions.push_back(host ? host->description()->utf8() : "-");
    if (onSyncRequest) onSyncRequest();
    // The refusal returns before the base class is called, so nothing is sent on for this data
    // class. The hook above has already run by then.
    if (dataClass && dataClass->utf8() == failSyncDataClass)
        return _setError(error, -3, ZoStr("Not connected"), "syncDataClass:lastDeviceAnchor:nextComputerAnchor:version:info:error:");
    return StreamSyncWireTalker::syncDataClass(dataClass, lastDeviceAnchor, nextComputerAnchor, version, info, error);
}

bool RecordingTalker::processChanges(const ZoDictionary* changes, const ZoString* dataClass, bool moreComing,
                                     const ZoDictionary* info, Ref<ZoError>* error) {
    Batch b{dataClass ? dataClass->utf8() : "-", {}, moreComing, {}, false};
    if (changes) {
        changes->forEach([&](ZoObject* k, ZoObject* v) {
            auto* rec = cast<ZoDictionary>(v);
            // A value that is not a dictionary is noted as a deletion. Changes of {id1: record
            // named "A", id2: a string} become {"id1": "A", "id2": "deleted"}.
            b.changes[k->description()->utf8()] = rec ? nameOf(rec) : "deleted";
        });
    }
    if (info) {
        if (auto* names = cast<ZoArray>(info->objectForKey(SyncWendrelEntityNamesKey.get())))
            for (auto& n : *names) b.entityNames.push_back(n->description()->utf8());
        auto* all = cast<ZoNumber>(info->objectForKey(SyncWendrelAllRecordsOfPulledEntityTypeSentKey.get()));
        // A missing flag counts as false, as does a missing info dictionary.
        b.allSent = all && all->boolValue();
    }
    // Stored before forwarding, so the batch is kept even when the base class reports an error.
    batches.push_back(b);
    return StreamSyncWireTalker::processChanges(changes, dataClass, moreComing, info, error);
}

bool RecordingTalker::cancelSessionForDataClass(const ZoString* dataClass, const ZoString* reason,
                                                Ref<ZoError>* error) {
    cancels.emplace_back(dataClass ? dataClass->utf8() : "-", reason ? reason->utf8() : "-");
    return StreamSyncWireTalker::cancelSessionForDataClass(dataClass, reason, error);
}

// ---- Notification observer ----

NoteObserver::NoteObserver(const std::string& file) : file_(file) {
    os::Comando cmd;
    cmd.programa = teste::programa("synctool/SyncClient/syncclient_note_observer").string();
    cmd.args = {file};
    auto [process, error] = os::Processo::iniciar(cmd);
    if (error) throw std::runtime_error("cannot start the observer");
    process_ = std::move(process);
    if (!waitFor("ready")) throw std::runtime_error("the observer did not start");
}

NoteObserver::~NoteObserver() {
    // The observer stays in its run loop after start-up, so it is ended from here.
    if (process_) process_->matar();
}

std::vector<std::string> NoteObserver::lines() const {
    std::vector<std::string> out;
    std::string all;
    try {
        all = teste::lerArquivo(file_);
    } catch (...) {
        // A file that cannot be read counts as having no lines, which lets waitFor() start polling
        // before the observer has created it.
        return out;
    }
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // Text after the last newline is still being written and is left out: "ready\nab" yields
        // just "ready".
        if (end == std::string::npos) break;
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Looks for the text anywhere in a line and rereads the whole file on each round, so lines written
// before the call match as well. With zero or negative seconds it returns false without reading.
bool NoteObserver::waitFor(const std::string& text, double seconds) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> NoteObserver::progress() const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
        std::vector<std::string> f;
        size_t s = 0;
        for (;;) {
            size_t e = l.find('|', s);
            f.push_back(l.substr(s, e == std::string::npos ? e : e - s));
            if (e == std::string::npos) break;
            s = e + 1;
        }
        // Progress lines have exactly six fields; the State field makes a seventh and rules a line
        // out. The parts are reordered to object, error code, data class, so
        // name|obj|Phone|id|com.ostrel.Contacts|0 becomes "obj 0 com.ostrel.Contacts".
        if (f.size() == 6 && f[0] == SyncProgressNotification.utf8()) out.push_back(f[1] + " " + f[5] + " " + f[4]);
    }
    return out;
}

// ---- World ----

World::World(wrtest::HandsetOptions options, const std::vector<std::string>& moreEntities)
    : options_(std::move(options)) {
    // The second of rest after a run, and the library's waits, run faster.
    ::setenv("WENDREL_TIME_SCALE", "0.05", 1);
    // The local socket is chosen only if the case named no way of connecting itself.
    if (options_.unixPath.empty() && options_.tcp.empty() && options_.dial.empty())
        wrtest::useLocalLink(options_, box_, "sync.sock");
    DataClassHandler::registerDataClassHandlerClass(BookmarksPassHandler::staticClass(), ZoStr(kBookmarks));
    DataClassHandler::registerDataClassHandlerClass(ContactsPassHandler::staticClass(), ZoStr(kContacts));
    std::map<std::string, std::vector<std::string>> entities = {
        {HarloEntity_Bookmarks_Folder.utf8(), {}},
        {HarloEntity_Bookmarks_Bookmark.utf8(), {}},
        {HarloEntity_Contacts_Contact.utf8(), {}},
    };
    std::vector<std::string> all = {HarloEntity_Bookmarks_Folder.utf8(), HarloEntity_Bookmarks_Bookmark.utf8(),
                                    HarloEntity_Contacts_Contact.utf8()};
    for (auto& e : moreEntities) {
        entities[e] = {};
        all.push_back(e);
    }
    entities_ = tressel::testing::names(all);
    // mapping() builds this same identifier from the udid to find the client's entries, so the two
    // must change together.
    client_ = tressel::testing::registerClient("com.ostrel.Sorrindel." + options_.udid, entities, "Simulated Handset");
    other_ = tressel::testing::registerClient("com.ostrel.test.other", entities, "Other client");
    // With a dial address the case has to call startHandset() itself, and must do so before using
    // the device helpers, which dereference handset_.
    if (options_.dial.empty()) startHandset();
}

void World::startHandset() {
    // The old handset is destroyed first; assignment alone would build the new one while the old
    // still held the same box and link options.
    handset_.reset();
    handset_ = std::make_unique<wrtest::Handset>(box_, options_);
}

Ref<ZoArray> World::allEntities() {
    return tressel::testing::names({HarloEntity_Bookmarks_Folder.utf8(), HarloEntity_Bookmarks_Bookmark.utf8(),
                                    HarloEntity_Contacts_Contact.utf8()});
}

// What a case set for the handlers and the framework's faults is process-wide:
// the next case in this process must not inherit it.
World::~World() {
    PassHandler::pullGroups.clear();
    PassHandler::sendNowNames.clear();
    PassHandler::versions.clear();
    PassHandler::criteriaGiven = nullptr;
    PassHandler::criteriaAfterPushing = nullptr;
    HarloFaultPlan::clear();
}

Outcome World::sync(const std::vector<std::string>& dataClasses, bool quiet,
                    const std::function<void(ConcreteSyncClient*, RecordingTalker*)>& before, bool clear) {
    Outcome out;
    auto talker = zo::make<RecordingTalker>();
    // The checks here are EXPECT, since ASSERT needs a function returning void. A failed one is
    // reported but the run goes on.
    EXPECT_TRUE(talker->initConnection(1));
    auto names = ZoMutableArray::array();
    for (auto& n : dataClasses) names->addObject(ZoStr(n));
    auto client = cast<ConcreteSyncClient>(SyncClient::createSyncClientWithSyncWireTalker(talker, names, quiet, clear));
    talker->setDelegate(client);
    auto* device = wendrel::WRDeviceGetWithUDID(target());
    EXPECT_NE(device, nullptr);
    Ref<ZoError> error;
    EXPECT_TRUE(talker->connectToDeviceServiceNameKorrinOptions(device, ZoStr("com.ostrel.sorrindel"), nullptr, &error))
        << (error ? error->description()->utf8() : "");
    // Runs once the talker is connected but before the session starts, the moment for a case to
    // set hooks or a failure on either object.
    if (before) before(client, talker);
    client->runSyncSessionWithTargetIdentifier(target(), false, ZoStr("Simulated Handset"));
    out.succeeded = client->succeeded();
    out.cancelled = client->cancelled();
    // The talker leaves in the outcome and outlives this function's reference to the client, so
    // the link between them is cut first.
    talker->setDelegate(nullptr);
    out.talker = talker;
    return out;
}

// A missing level in the state gives an empty map. The returned references keep the records alive
// after the state is released.
std::map<std::string, Ref<ZoDictionary>> World::deviceRecords(const char* dc) {
    std::map<std::string, Ref<ZoDictionary>> out;
    auto state = wrtest::readState(handset_->statePath());
    auto* classes = cast<ZoDictionary>(state->objectForKey("DataClasses"));
    auto* entry = classes ? cast<ZoDictionary>(classes->objectForKey(dc)) : nullptr;
    auto* records = entry ? cast<ZoDictionary>(entry->objectForKey("Records")) : nullptr;
    if (records)
        records->forEach([&](ZoObject* k, ZoObject* v) { out[k->description()->utf8()] = cast<ZoDictionary>(v); });
    return out;
}

void World::editDevice(const std::function<void(ZoMutableDictionary*)>& change) {
    wrtest::editState(handset_->statePath(), change);
}

namespace {
zo::ZoMutableArray* logOf(ZoMutableDictionary* entry) {
    auto* a = cast<zo::ZoMutableArray>(entry->objectForKey("ChangeLog"));
    if (!a) {
        auto fresh = ZoMutableArray::array();
        // Stored in the entry before the raw pointer is handed out, because fresh drops its own
        // reference at the end of this block.
        entry->setObject(fresh, "ChangeLog");
        a = fresh.get();
    }
    return a;
}
}  // namespace

// Changes the record and appends to the change log in one edit of the state, so the handset does
// not see one without the other.
void World::deviceEdit(const char* dc, const std::string& id, ZoDictionary* record) {
    editDevice([&](ZoMutableDictionary* state) {
        auto* entry = wrtest::dataClass(state, dc);
        wrtest::child(entry, "Records")->setObject(record, ZoStr(id));
        logOf(entry)->addObject(ZoDictionary::dictionaryWithPairs({{ZoStr("Id"), ZoStr(id)}}));
    });
}

void World::deviceDelete(const char* dc, const std::string& id) {
    editDevice([&](ZoMutableDictionary* state) {
        auto* entry = wrtest::dataClass(state, dc);
        wrtest::child(entry, "Records")->removeObjectForKey(ZoStr(id));
        // The log entry is what remains of the record once it is removed; it is added even if the
        // identifier had no record.
        logOf(entry)->addObject(
            ZoDictionary::dictionaryWithPairs({{ZoStr("Id"), ZoStr(id)}, {ZoStr("Deleted"), ZoNumber::yes()}}));
    });
}

// Maps name to identifier, the reverse of seeded. Contacts have no "name" and are found by "last
// name"; records with neither are skipped, and of two with equal names the later one stays.
std::map<std::string, std::string> World::truthNames() {
    std::map<std::string, std::string> out;
    for (auto& [id, props] : tressel::testing::pythonRecords(truthFile())) {
        auto it = props.find("name");
        if (it == props.end()) it = props.find("last name");
        if (it != props.end()) out[it->second] = id;
    }
    return out;
}

std::map<std::string, std::string> World::mapping() {
    auto all = tressel::testing::pythonMappings(truthFile());
    // Indexing a local copy means an unknown client simply gives an empty map.
    return all["com.ostrel.Sorrindel." + options_.udid];
}

// Plays a full session as the second client: push, pull, accept, commit, finish. seeded follows
// the pushes and deletions as they are made, so an assertion failing at the pull leaves it already
// changed.
void World::frameworkEdit(const std::map<std::string, Ref<ZoDictionary>>& records,
                          const std::vector<std::string>& deletions) {
    auto entities = entities_;
    auto session = tressel::testing::beginSession(other_, entities);
    ASSERT_TRUE(session);
    for (auto& [id, rec] : records) {
        session->pushChangesFromRecord(rec, ZoStr(id));
        seeded[id] = nameOf(rec);
    }
    for (auto& id : deletions) {
        session->deleteRecordWithIdentifier(ZoStr(id));
        seeded.erase(id);
    }
    ASSERT_TRUE(tressel::testing::preparePull(session, entities));
    tressel::testing::acceptAll(session, tressel::testing::pullAll(session, entities));
    session->clientCommittedAcceptedChanges();
    session->finishSyncing();
}

Ref<ZoMutableDictionary> bookmark(const std::string& name, const std::string& url) {
    return ZoMutableDictionary::dictionaryWithPairs({{HarloRecordEntityNameKey.get(), HarloEntity_Bookmarks_Bookmark.get()},
                                                     {ZoStr("name"), ZoStr(name)},
                                                     {ZoStr("url"), ZoStr(url)}});
}

Ref<ZoMutableDictionary> contact(const std::string& lastName) {
    return ZoMutableDictionary::dictionaryWithPairs(
        {{HarloRecordEntityNameKey.get(), HarloEntity_Contacts_Contact.get()}, {ZoStr("last name"), ZoStr(lastName)}});
}

// Prefers "name" and falls back to "last name", which covers bookmarks and contacts alike. A null
// record, a missing name and a name that is not a string all give "".
std::string nameOf(const ZoDictionary* record) {
    if (!record) return "";
    auto* n = cast<ZoString>(record->objectForKey("name"));
    if (!n) n = cast<ZoString>(record->objectForKey("last name"));
    return n ? n->utf8() : "";
}

}  // namespace synctest
