#pragma once
// What the sync client tests share: the simulated handset as a process,
// the framework stand-in in a temporary root with the handset's client
// registered, pass-through handlers for bookmarks and contacts, a talker
// that records what it sends (and can be made to fail), a notification
// observer in another process, and records seeded into the truth by
// another framework client.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handset_process.hpp"
#include "os/processo.hpp"
#include "session_support.hpp"
#include "synctool/SyncClient.hpp"

namespace synctest {

using namespace synctool;

// A pass-through handler: the data class's entities that the client holds,
// pull groups and send-now records as the test sets them.
class PassHandler : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(PassHandler)
public:
    PassHandler() = default;
    Ref<ZoArray> entityNamesToSync() override;
    Ref<ZoArray> entityNamesInOrderToPull() override;
    Ref<ZoSet> entityNamesOfRecordsToMutate() override;
    Ref<ZoDictionary> mutateRecordFromTresselForTarget(ZoDictionary* record, tressel::HarloChange* change,
                                                       const ZoString* recordIdentifier, bool* sendNow) override;
    Ref<ZoNumber> getVersion() override;
    void setFilteringCriteria(ZoObject* criteria) override;
    bool shouldApplyRecord(ZoDictionary* record, const ZoString* recordIdentifier) override;
    Ref<ZoObject> updateFilterCriteriaAfterPushing() override;

    // Per data class: pull groups, names of records that end their batch,
    // a version other than 102.
    static std::map<std::string, std::vector<std::vector<std::string>>> pullGroups;
    static std::set<std::string> sendNowNames;
    static std::map<std::string, int> versions;
    // Criteria the handler was given, and those it answers after pushing.
    static Ref<ZoObject> criteriaGiven;
    static Ref<ZoObject> criteriaAfterPushing;
};
class BookmarksPassHandler : public PassHandler {
    ZO_DECLARE_CLASS(BookmarksPassHandler)
public:
    BookmarksPassHandler() = default;
};
class ContactsPassHandler : public PassHandler {
    ZO_DECLARE_CLASS(ContactsPassHandler)
public:
    ContactsPassHandler() = default;
};

// Records what goes out; a named operation can be made to fail.
class RecordingTalker : public StreamSyncWireTalker {
    ZO_DECLARE_CLASS(RecordingTalker)
public:
    RecordingTalker() = default;
    bool syncDataClass(const ZoString* dataClass, const ZoString* lastDeviceAnchor, const ZoString* nextComputerAnchor,
                       const ZoNumber* version, const ZoDictionary* info, Ref<ZoError>* error) override;
    bool processChanges(const ZoDictionary* changes, const ZoString* dataClass, bool moreComing,
                        const ZoDictionary* info, Ref<ZoError>* error) override;
    bool cancelSessionForDataClass(const ZoString* dataClass, const ZoString* reason, Ref<ZoError>* error) override;

    struct Batch {
        std::string dataClass;
        std::map<std::string, std::string> changes;  // id -> "name" of the record, or "deleted"
        bool moreComing;
        std::vector<std::string> entityNames;
        bool allSent;
    };
    std::vector<Batch> batches;
    std::vector<std::pair<std::string, std::string>> cancels;  // data class, reason
    std::vector<std::string> syncRequests;                     // data classes
    std::vector<std::string> hostVersions;                     // their HostVersion
    std::string failSyncDataClass;                              // fails for this data class
    std::function<void()> onSyncRequest;                        // called as each request goes out
};

// A process that writes down the notifications it observes.
class NoteObserver {
public:
    explicit NoteObserver(const std::string& file);
    ~NoteObserver();
    std::vector<std::string> lines() const;
    // Waits until a line containing the text shows up.
    bool waitFor(const std::string& text, double seconds = 10) const;
    // Lines of the progress notification, as "word code dataClass".
    std::vector<std::string> progress() const;

private:
    std::string file_;
    std::unique_ptr<os::Processo> process_;
};

struct Outcome {
    bool succeeded = false;
    bool cancelled = false;
    Ref<RecordingTalker> talker;
};

class World {
public:
    // More entities the handset's client (and the other client) hold.
    explicit World(wrtest::HandsetOptions options = {}, const std::vector<std::string>& moreEntities = {});
    ~World();

    std::string udid() const { return options_.udid; }
    Ref<ZoString> target() const { return zo::ZoStr(options_.udid); }
    wrtest::Handset& handset() { return *handset_; }
    // Starts the handset (made at once unless it dials a listening computer);
    // one made before goes first, so their entries never overlap.
    void startHandset();
    // The framework's entity names of the two data classes.
    static Ref<ZoArray> allEntities();
    tressel::HarloClient* client() const { return client_; }
    const wrtest::Sandbox& box() const { return box_; }
    std::filesystem::path truthFile() const { return truth_.file(); }

    // One run over the handset's sync service; `before` sees the client
    // before the run starts.
    Outcome sync(const std::vector<std::string>& dataClasses, bool quiet = false,
                 const std::function<void(ConcreteSyncClient*, RecordingTalker*)>& before = {}, bool clear = false);

    // Records of the device's state: id -> record.
    std::map<std::string, Ref<ZoDictionary>> deviceRecords(const char* dataClass);
    // Adds (or changes) a device record, noting it in the change log.
    void deviceEdit(const char* dataClass, const std::string& id, ZoDictionary* record);
    void deviceDelete(const char* dataClass, const std::string& id);
    void editDevice(const std::function<void(zo::ZoMutableDictionary* state)>& change);

    // The truth's records by their "name" value: name -> truth identifier.
    std::map<std::string, std::string> truthNames();
    // The handset client's mapping: local identifier -> truth identifier.
    std::map<std::string, std::string> mapping();

    // A change made by another framework client: pushes records (id ->
    // record, none deletes) and commits.
    void frameworkEdit(const std::map<std::string, Ref<ZoDictionary>>& records,
                       const std::vector<std::string>& deletions = {});
    // Records made by the other client in the truth (id -> name).
    std::map<std::string, std::string> seeded;

private:
    wrtest::Sandbox box_;
    tressel::testing::TruthRoot truth_;
    wrtest::HandsetOptions options_;
    std::unique_ptr<wrtest::Handset> handset_;
    Ref<tressel::HarloClient> client_;
    Ref<tressel::HarloClient> other_;
    Ref<ZoArray> entities_;
};

Ref<zo::ZoMutableDictionary> bookmark(const std::string& name, const std::string& url = "http://example.com/");
Ref<zo::ZoMutableDictionary> contact(const std::string& lastName);
std::string nameOf(const ZoDictionary* record);

extern const char* const kBookmarks;  // "com.ostrel.Bookmarks"
extern const char* const kContacts;   // "com.ostrel.Contacts"

}  // namespace synctest
