/*
 * Runs one client's sync with the truth: it claims a row in the sessions table, collects pushes,
 * mingles them with the stored records, offers the differences as changes and commits records,
 * mappings and waits in one transaction. The state goes from Negotiating through Pushing and
 * Mingling to Pulling and ends as Finished or Cancelled. Pushes must come before the mingle, which
 * runs on a framework thread when a pull is prepared or, failing that, at the first commit. The
 * calls share HarloSessionImpl, and a lease in the row tells other processes that the session is
 * still in use.
 */
#include "tressel/HarloSession.hpp"

#include "HarloPlanStore.hpp"
#include "tressel/HarloPlans.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "HarloDatabase.hpp"
#include "HarloProcess.hpp"
#include "HarloRecords.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;

namespace tressel {

// Raised under a name of its own, so a client can tell a session that was taken away from a call
// made at the wrong time, which raises ZoInternalInconsistencyException.
const ZoConstantString HarloSessionCancelledException{"HarloSessionCancelledException"};

ZO_DEFINE_CLASS(HarloChange, ZoObject)
ZO_DEFINE_CLASS(HarloChangeEnumerator, ZoObject)
ZO_DEFINE_CLASS(HarloSession, ZoObject)

using records::Key;

namespace {

// Clients ask whether a session answers ping before they send it.
[[maybe_unused]] const bool gSessionMessages = [] {
    // The lambda runs during static initialization, and the bool exists only to give it a place to
    // run. ping has no result, so the message answers null.
    HarloSession::staticClass()->addMethod("ping", [](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        static_cast<HarloSession*>(self)->ping();
        return nullptr;
    });
    return true;
}();

// Set for the whole process: when true, deliver calls back on the thread it runs on and does not
// go through the main run loop.
std::atomic<bool> gDirectCallbacks{false};
// Lease length in seconds. renewLease and ping read it afresh each time, so a new value also
// reaches sessions that are already running.
std::atomic<double> gLease{120.0};

double now() { return ZoDate::timeIntervalSinceReferenceDateNow(); }
// Null becomes the empty key, so an identifier can be looked up without a null test first.
Key keyOf(const ZoString* s) { return s ? s->u16() : Key(); }
Ref<ZoString> str(const Key& k) { return ZoString::stringWithU16(k); }

// Two missing values are equal and a missing one differs from a present one, so a property that
// was added or removed counts as a change just like an edited one.
bool sameValue(const ZoObject* a, const ZoObject* b) {
    if (!a || !b) return !a && !b;
    return a->isEqual(b);
}

// Tokens of the sessions that live in this process. Never destroyed: a
// framework thread may still let a session go while the process exits.
std::mutex& gTokensLock = *new std::mutex;
// takeSession looks here when a session row carries this process's own number: the process is
// plainly alive, so only the token tells whether the row belongs to a session that still exists.
std::set<std::string>& gTokens = *new std::set<std::string>;

// Identifiers the framework makes: no ":", so none looks like a phone's.
Ref<ZoString> freshIdentifier() { return ZoUUID::UUID()->UUIDString(); }

[[noreturn]] void raiseCancelled(const char* why) {
    ZoException::raise(HarloSessionCancelledException, "the sync session was cancelled (%s)", why);
}

// The common modes let a callback run in whichever of them the main loop is in, not just in the
// default one.
Ref<ZoArray> modesForCallbacks() { return ZoArray::arrayWithObject(ZoRunLoopCommonModes.get()); }

// Sends a callback the way a fault entry (if any) says.
void deliver(std::function<void()> call, const std::optional<HarloFault>& fault) {
    // Nothing the client's callback throws gets past this wrapper. On the detached thread below,
    // an exception that escaped would end the whole process through std::terminate.
    auto guarded = [call] {
        try {
            call();
        } catch (const ZoRaised& raised) {
            ZoLog("tressel: a session callback raised %@: %@", raised.exception()->name(),
                  raised.exception()->reason().get());
        } catch (...) {
            ZoLog("tressel: a session callback threw");
        }
    };
    // Blocks the calling thread, which is the background thread of the begin or the prepare. A
    // fault without a positive time waits half a second.
    if (fault && fault->action == "late")
        std::this_thread::sleep_for(std::chrono::duration<double>(fault->seconds > 0 ? fault->seconds : 0.5));
    // Only "twice" sends the callback again; both sends then go the usual way, directly or through
    // the main run loop.
    int times = fault && fault->action == "twice" ? 2 : 1;
    for (int i = 0; i < times; ++i) {
        if (fault && fault->action == "thread") {
            std::thread(guarded).detach();
        } else if (gDirectCallbacks.load()) {
            guarded();
        } else {
            // Without a main run loop, or if it turns the block down, the callback is logged and
            // dropped. It is not moved to another thread, because the client expects it on the
            // main one.
            ZoRunLoop* main = ZoRunLoop::mainRunLoop();
            if (!main || !main->performInModes(modesForCallbacks(), guarded))
                ZoLog("tressel: the main run loop is gone; a session callback is dropped");
        }
    }
}

// Background mingles in flight. A program that ends while one still runs
// would tear its objects down under that thread; at exit it waits for them
// (a cancelled mingle ends within its current step). On Windows the system
// ends the other threads before exit handlers run, so there is nothing to
// wait for there.
std::mutex gBackgroundLock;
// Never destroyed: on Windows a thread the end killed inside the threads
// library's condition code leaves its spin lock held, and the DLL's unload
// destroying the condition would spin on it.
std::condition_variable& gBackgroundDone = *new std::condition_variable;
// Guarded by gBackgroundLock; the exit handler waits for it to reach zero.
int gBackground = 0;

// Counts one background mingle for as long as the object lives. The prepare call creates it before
// its thread starts, so an exit that begins in between already sees the work.
class BackgroundWork {
public:
    BackgroundWork() {
#ifndef _WIN32
        static std::once_flag once;
        // Registered with the first piece of background work and only once, however many sessions
        // follow.
        std::call_once(once, [] { std::atexit(waitForBackgroundWork); });
#endif
        std::lock_guard<std::mutex> l(gBackgroundLock);
        ++gBackground;
    }
    ~BackgroundWork() {
        std::lock_guard<std::mutex> l(gBackgroundLock);
        // The count changes under the same lock the waiter holds while it tests the count, so the
        // wake-up for the last piece of work cannot be missed.
        if (--gBackground == 0) gBackgroundDone.notify_all();
    }
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

private:
    static void waitForBackgroundWork() {
        std::unique_lock<std::mutex> l(gBackgroundLock);
        // Bounded, so a mingle that hangs delays the end of the program by at most 30 seconds.
        gBackgroundDone.wait_for(l, std::chrono::seconds(30), [] { return gBackground == 0; });
    }
};

}  // namespace

// One record the client holds, stored in mapping under the client's identifier. last and base part
// ways when the client keeps a formatted form: the truth gave "Road" and the client stored "Rd",
// so last says "Rd" and base says "Road". A push is compared with last and the truth with base, so
// neither side takes the formatting for an edit.
struct MapEntry {
    Ref<ZoString> truth;
    Ref<ZoString> entity;
    Ref<ZoDictionary> last;  // what the client has, in truth identifiers
    Ref<ZoDictionary> base;  // the truth's values the client last took or gave
    // The client's own value for the record, set through setClientInfo. Code that rebuilds an
    // entry has to carry it over.
    Ref<ZoObject> info;
};

// Holds a truth record back from the pull while its sequence number stays the same. With seq 7 the
// record is skipped as long as the working set also says 7; once it says 8, computePull drops the
// wait and the record can be offered again.
struct Wait {
    std::int64_t seq = 0;  // -1: a refused deletion, for good
    Ref<ZoString> entity;
};

struct Push {
    Ref<ZoString> id;
    Ref<ZoDictionary> record;  // null: a deletion
    // Names of the properties the client marked as defaulted. mingle passes the mark along with
    // each changed property in the delta.
    std::unordered_set<Key> defaulted;
};

// lock guards the collections and is recursive because methods that hold it call others that take
// it. A mingle holds it from start to end, so state is atomic: checkLive and isCancelled can read
// it without waiting. leaseLock has a narrower job and guards the renewal times.
struct HarloSessionImpl {
    HarloSession* self = nullptr;
    std::shared_ptr<db::Database> db;
    HarloSchema* schema = HarloSchema::standardSchema();
    Ref<HarloClient> client;
    Key clientId;
    std::string token;
    // The session's entities in the order the client gave them, without repeats; entities holds
    // the same names as a set for quick tests.
    Ref<ZoArray> entityNames;
    std::unordered_set<Key> entities;
    std::unordered_map<Key, std::vector<Ref<ZoString>>> held;  // entity -> properties the client holds
    // enabled and replace come from the stored client state, and firstSync holds the session's
    // entities without a date of a last sync. wantsPushAll and reset are filled by the client's
    // calls during this session.
    std::unordered_set<Key> enabled, replace, firstSync, wantsPushAll, reset;

    std::atomic<int> state{HarloSession::Negotiating};
    mutable std::recursive_mutex lock;
    std::atomic<double> leaseEnd{0};
    double renewedAt = 0;
    std::mutex leaseLock;

    std::map<Key, MapEntry> mapping;
    std::unordered_map<Key, Wait> waits;
    std::unordered_map<Key, Ref<ZoObject>> pendingInfo;  // for offered records not accepted yet
    // In order of arrival, with pushIndex giving the place of each identifier. A repeated push
    // overwrites its slot and nothing is taken out before the mingle clears both, so the indices
    // stay right.
    std::vector<Push> pushes;
    std::unordered_map<Key, size_t> pushIndex;
    // Records pushed in this session and then lost: applied once the mingle
    // has mapped the push (true: offered again in this pull).
    std::unordered_map<Key, bool> lostAfterPush;
    // Tells a client that pushed, even if it had nothing to say, from one that skipped the push.
    // mingle deletes unpushed records only in the first case.
    bool pushOpened = false;

    bool mingled = false;
    // Set when a pull is prepared and not reset, so a second prepare in the same session raises.
    bool preparing = false;
    // The truth as it was loaded for the mingle, with the pushes applied on top. Snapshots and the
    // pull read it; it is not what gets written.
    std::unique_ptr<records::WorkingSet> working;
    // The edits already applied to working, kept so that commit can apply them again to the
    // database.
    std::vector<records::Delta> deltas;
    std::vector<Ref<HarloChange>> changes;
    // Index into changes by the identifier the client knows. Once the pull is computed, changes
    // only grows, so an index stays valid while the client answers.
    std::unordered_map<Key, size_t> offered;
    std::unordered_set<Key> pullEntities;
    std::vector<Ref<HarloFiltering>> filters;
    // Truth records the filters keep from the client in the prepared pull:
    // its snapshots leave them out, also from relationship lists.
    std::unordered_set<Key> filteredOut;

    // ---- life ----

    void checkLive() {
        // The gate in front of the client's calls: an ended session raises, and a live one has its
        // lease renewed. The renewal can itself cancel the session and raise.
        int s = state.load();
        if (s == HarloSession::Cancelled) raiseCancelled("it was cancelled");
        if (s == HarloSession::Finished)
            ZoException::raise(ZoInternalInconsistencyException, "the sync session of %@ has finished",
                               client->clientIdentifier());
        renewLease();
    }

    // A call of the client's: the fault plan may cancel the session first.
    void enter(const char* op) {
        auto fault = HarloFaultPlan::check(op);
        // The cancellation comes before checkLive, so the very call that the plan names raises and
        // not the one after it.
        if (fault && fault->action == "cancel") cancelFromFramework("a fault of the plan");
        checkLive();
    }

    // Keeps the session's row fresh as a side effect of the client's calls. With a lease of 120
    // seconds taken at time 0, a call at 10 writes nothing, one at 20 moves the end to 140, and
    // one at 121 with no call before it cancels the session.
    void renewLease() {
        double t = now();
        std::lock_guard<std::mutex> hold(leaseLock);
        // An overdue lease is not revived: another process may already have counted the session as
        // dead and taken the row.
        if (t > leaseEnd.load()) {
            cancelFromFramework("its lease expired");
            raiseCancelled("its lease expired");
        }
        double duration = gLease.load();
        // Writes at most once per eighth of the lease, 15 seconds for one of 120, so a long run of
        // pushes does not cost a database write each.
        if (t - renewedAt < duration / 8) return;
        std::lock_guard<std::recursive_mutex> dbHold(db->lock());
        db::Statement s(*db, "UPDATE sessions SET lease = ? WHERE client = ? AND token = ?");
        s.bind(1, t + duration).bind(2, client->clientIdentifier()).bind(3, token).run();
        // The update names the token as well as the client. No changed row means that the row is
        // gone or carries another session's token, so this session must stop.
        if (sqlite3_changes(db->handle()) == 0) {
            cancelFromFramework("another process took it over");
            raiseCancelled("another process took it over");
        }
        // Moved only after the row was written, so the times in memory do not run ahead of what
        // other processes can read.
        renewedAt = t;
        leaseEnd = t + duration;
    }

    // Gives the client's slot back. The token in the condition protects a session that has taken
    // the row over in the meantime. The destructor calls this too, so a raised database error is
    // logged and goes no further.
    void dropRow() {
        try {
            std::lock_guard<std::recursive_mutex> hold(db->lock());
            db::Statement s(*db, "DELETE FROM sessions WHERE client = ? AND token = ?");
            s.bind(1, client->clientIdentifier()).bind(2, token).run();
            plans::sessionEnded(*db, token, HarloPlanStatusCancelled.get());
        } catch (const ZoRaised& raised) {
            ZoLog("tressel: the session of %@ could not be given back: %@", client->clientIdentifier(),
                  raised.exception()->reason().get());
        }
        // Done even if the database work failed: without the token, a row left behind under this
        // process's number counts as dead and the next begin can replace it.
        std::lock_guard<std::mutex> hold(gTokensLock);
        gTokens.erase(token);
    }

    // Ends the session from the framework's side and does nothing if it has already ended. It does
    // not raise; a caller that must stop the client's call raises afterwards.
    void cancelFromFramework(const char* why) {
        int s = state.load();
        if (s == HarloSession::Cancelled || s == HarloSession::Finished) return;
        // Set before the row is dropped and the lock is waited for, so a background mingle finds
        // the cancellation when it next looks at the state.
        state = HarloSession::Cancelled;
        ZoLog("tressel: the session of %@ is cancelled: %s", client->clientIdentifier(), why);
        dropRow();
        discard();
    }

    // Frees the pending work. It waits for lock, so a mingle in progress finishes with its working
    // set before that is taken away.
    void discard() {
        std::lock_guard<std::recursive_mutex> hold(lock);
        pushes.clear();
        pushIndex.clear();
        deltas.clear();
        working.reset();
    }

    // ---- helpers ----

    const std::vector<Ref<ZoString>>& heldOf(const ZoString* entity) {
        // One shared empty list, so the reference returned for an entity the client does not hold
        // stays valid after the call.
        static const std::vector<Ref<ZoString>> none;
        auto it = held.find(keyOf(entity));
        return it == held.end() ? none : it->second;
    }

    bool isHeldProperty(const ZoString* entity, const ZoString* property) {
        for (const auto& p : heldOf(entity))
            if (p->isEqualToString(property)) return true;
        return false;
    }

    bool isRelationship(const ZoString* entity, const ZoString* property) {
        auto* e = schema->entityNamed(entity);
        return e && e->relationshipNamed(property);
    }

    // The record restricted to what the client holds, with its entity name.
    Ref<ZoMutableDictionary> restrictToHeld(const ZoDictionary* record) {
        // A property the record lacks is left out, not stored as an empty value. A record without
        // an entity name gives an empty dictionary.
        auto out = ZoMutableDictionary::dictionary();
        auto* entity = records::entityOf(record);
        if (!entity) return out;
        out->setObject(entity, HarloRecordEntityNameKey.get());
        for (const auto& p : heldOf(entity))
            if (ZoObject* v = record->objectForKey(p.get())) out->setObject(v, p);
        return out;
    }

    // From truth identifier to client identifier. It is a copy, so a caller that changes mapping
    // has to build it again.
    std::unordered_map<Key, Key> reverseMapping() {
        std::unordered_map<Key, Key> r;
        r.reserve(mapping.size());
        for (const auto& [local, entry] : mapping) r.emplace(keyOf(entry.truth), local);
        return r;
    }

    bool supportsEntity(const ZoString* entity) { return entity && held.count(entity->u16()); }

    // A truth record in the client's identifiers.
    Ref<ZoMutableDictionary> toClient(const ZoDictionary* record, const std::unordered_map<Key, Key>& reverse,
                                      records::WorkingSet* view, bool heldOnly, bool hideFiltered = false) {
        // Without heldOnly the record keeps the properties the client does not hold, which filters
        // and snapshots want to see. mutableCopy leaves the stored record untouched when the lists
        // below are replaced.
        Ref<ZoMutableDictionary> out = heldOnly ? restrictToHeld(record)
                                                : static_ref_cast<ZoMutableDictionary>(record->mutableCopy());
        auto* entity = records::entityOf(record);
        auto* e = schema->entityNamed(entity);
        if (!e) return out;
        for (const auto& r : e->relationships()) {
            ZoObject* value = out->objectForKey(r.name.get());
            if (!value) continue;
            auto translated = ZoMutableArray::array();
            // Each target takes one of three ways: a mapped one gets the client's identifier, an
            // unmapped one of an entity the client holds keeps its truth identifier, and the rest
            // are dropped. The middle case fits the pull, which offers a new record under its
            // truth identifier. Without a view, unmapped targets are dropped too.
            for (const auto& t : records::targets(value)) {
                if (hideFiltered && filteredOut.count(t->u16())) continue;
                auto it = reverse.find(t->u16());
                if (it != reverse.end()) {
                    translated->addObject(str(it->second));
                } else if (view) {
                    auto* target = view->get(t);
                    if (target && supportsEntity(records::entityOf(target))) translated->addObject(t);
                }
            }
            out->setObject(translated, r.name);
        }
        return out;
    }

    // ---- pushes ----

    void addPush(Push p) {
        // A deletion goes through here as well, so pushing a record and then deleting it leaves
        // just the deletion, in the place of the first push.
        Key k = keyOf(p.id);
        auto it = pushIndex.find(k);
        if (it != pushIndex.end()) {
            pushes[it->second] = std::move(p);  // a later push wins
        } else {
            pushIndex.emplace(k, pushes.size());
            pushes.push_back(std::move(p));
        }
    }

    // Moves the session to Pushing. Once the mingle has begun the pushes have been read or are
    // being read, so a later one would be lost; it raises instead.
    void openPush() {
        int s = state.load();
        if (s >= HarloSession::Mingling)
            ZoException::raise(ZoInternalInconsistencyException, "a push after mingling (session of %@)",
                               client->clientIdentifier());
        state = HarloSession::Pushing;
        pushOpened = true;
    }

    // ---- mingle ----

    std::vector<Ref<ZoString>> loadedEntities() {
        std::vector<Ref<ZoString>> out;
        std::unordered_set<Key> seen;
        // Widens the session's entities to whole data classes. Owners and sub-records can belong
        // to entities the client did not name, and the mingle has to find them to match and attach
        // records.
        for (const auto& e : entities) {
            auto dc = schema->dataClassNameForEntityName(str(e));
            auto names = dc ? schema->entityNamesInDataClassName(dc) : nullptr;
            if (!names) continue;
            for (const auto& n : *names)
                if (seen.insert(static_cast<ZoString*>(n.get())->u16()).second)
                    out.emplace_back(static_cast<ZoString*>(n.get()));
        }
        return out;
    }

    // Builds one comparable text from the identity keys. A missing value leaves a mark of its own
    // and a separator ends each part, so "ab" and "c" do not read like "a" and "bc". anyValue is
    // only ever raised to true, so the caller has to start it at false.
    static std::string identityText(const std::vector<Ref<ZoString>>& keys, const ZoDictionary* record,
                                     bool* anyValue) {
        std::string text;
        for (const auto& k : keys) {
            ZoObject* v = record->objectForKey(k.get());
            if (v) *anyValue = true;
            text += v ? v->description()->utf8() : std::string("\x01");
            text += '\x1f';
        }
        return text;
    }

    // Turns the pushes into deltas in steps that build on each other: load the truth, give each
    // pushed record a truth identifier, apply the pushes, attach sub-records, and delete what a
    // full push left out. The caller holds lock. Nothing is written here; commit does that with
    // the deltas.
    void mingle() {
        HarloFaultPlan::check("mingle");
        auto loaded = records::readEntities(*db, loadedEntities());
        working = std::make_unique<records::WorkingSet>(schema, nullptr);
        for (const auto& l : loaded) working->preload(l.id, l.record, l.seq);
        records::WorkingSet& w = *working;

        // Stale mappings: records deleted by others are gone from the client's view too.
        std::unordered_set<Key> heldTruth;
        for (const auto& [local, entry] : mapping) heldTruth.insert(keyOf(entry.truth));

        // Identity index of what the client does not hold.
        std::unordered_map<Key, std::unordered_map<std::string, std::vector<Key>>> byIdentity;
        // Lets a client's first push of a record find the same record already in the truth.
        // Records the client holds are left out, since they are known by their mapping and must
        // not be matched a second time.
        for (const auto& l : loaded) {
            if (heldTruth.count(keyOf(l.id))) continue;
            auto* entity = records::entityOf(l.record);
            auto* e = schema->entityNamed(entity);
            if (!e || e->identityKeys().empty()) continue;
            bool any = false;
            std::string text = identityText(e->identityKeys(), l.record, &any);
            // A sub-record's text starts with its owner's identifier, so equal phone numbers of
            // two people stay apart. That makes it usable without any value of its own, while a
            // top-level record without one is skipped: otherwise all blank records would match
            // each other.
            if (!schema->ownerPairsOfSubEntity(entity).empty()) {
                auto owner = records::ownerOf(schema, l.record);
                text = (owner ? owner->utf8() : std::string()) + '\x1e' + text;
            } else if (!any) {
                continue;
            }
            byIdentity[entity->u16()][text].push_back(keyOf(l.id));
        }

        // Sub-records a pushed owner lists.
        std::unordered_map<Key, Key> listedBy;
        // Covers sub-records that do not name their owner themselves. If two pushed owners list
        // the same sub-record, the first one counts, because emplace does not overwrite.
        for (const auto& p : pushes) {
            if (!p.record) continue;
            auto* entity = records::entityOf(p.record);
            for (const auto* pair : schema->ownerPairsOfMasterEntity(entity))
                for (const auto& t : records::targets(p.record->objectForKey(pair->listRelationship.get())))
                    listedBy.emplace(t->u16(), keyOf(p.id));
        }

        std::unordered_map<Key, Ref<ZoString>> assigned;
        std::unordered_set<Key> fresh, claimed;
        // Resolves an identifier as the client uses it. What this mingle assigned comes first,
        // then the mapping if its record still exists, and last the identifier itself, for a
        // record the client knows by its truth identifier. Null means that the target is unknown.
        auto truthFor = [&](const ZoString* clientId) -> Ref<ZoString> {
            Key k = keyOf(clientId);
            if (auto it = assigned.find(k); it != assigned.end()) return it->second;
            if (auto it = mapping.find(k); it != mapping.end() && w.contains(it->second.truth)) return it->second.truth;
            if (w.contains(clientId)) return const_cast<ZoString*>(clientId);
            return nullptr;
        };
        // The owner a pushed sub-record names wins over one that merely lists it. The answer is in
        // the client's identifiers; null means that neither was found.
        auto ownerClientId = [&](const Push& p) -> Ref<ZoString> {
            for (const auto* pair : schema->ownerPairsOfSubEntity(records::entityOf(p.record))) {
                auto t = records::targets(p.record->objectForKey(pair->ownerRelationship.get()));
                if (!t.empty()) return t.front();
            }
            if (auto it = listedBy.find(keyOf(p.id)); it != listedBy.end()) return str(it->second);
            return nullptr;
        };
        // Picks the truth identifier of one pushed record: the one it is mapped to, else that of
        // an unclaimed record with the same identity, else a new one.
        auto assign = [&](const Push& p) {
            Key k = keyOf(p.id);
            if (auto it = mapping.find(k); it != mapping.end()) {
                if (w.contains(it->second.truth)) {
                    assigned[k] = it->second.truth;
                    return;
                }
                mapping.erase(it);  // deleted meanwhile: pushed again as new
            }
            auto* entity = records::entityOf(p.record);
            auto* e = schema->entityNamed(entity);
            bool sub = !schema->ownerPairsOfSubEntity(entity).empty();
            Ref<ZoString> owner = sub ? ownerClientId(p) : nullptr;
            // A sub-record whose owner cannot be found is treated like a top-level record, so it
            // needs an identity value of its own before a match is tried.
            sub = sub && owner;
            if (e && !e->identityKeys().empty()) {
                bool any = false;
                std::string text = identityText(e->identityKeys(), p.record, &any);
                if (sub) {
                    // An owner without a truth identifier puts a marker into the text, which keeps
                    // the sub-record from matching those of some other owner.
                    auto ownerTruth = truthFor(owner);
                    text = (ownerTruth ? ownerTruth->utf8() : std::string("\x02")) + '\x1e' + text;
                }
                if (sub || any) {
                    auto& found = byIdentity[entity->u16()][text];
                    for (const auto& candidate : found) {
                        // Each stored record is given out once. If the client pushes two records
                        // with the same identity and the truth has one, the first push takes it
                        // and the second becomes a new record.
                        if (claimed.count(candidate)) continue;
                        claimed.insert(candidate);
                        assigned[k] = str(candidate);
                        return;
                    }
                }
            }
            auto t = freshIdentifier();
            // fresh marks the identifiers that need a new record; the deltas below read their
            // create flag from it.
            fresh.insert(t->u16());
            assigned[k] = t;
        };
        // Owners first, so sub-records match within them.
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& p : pushes) {
                if (!p.record) continue;
                bool sub = !schema->ownerPairsOfSubEntity(records::entityOf(p.record)).empty() && ownerClientId(p);
                // The first pass takes records without an owner and the second those with one,
                // whose identity text needs the owner's truth identifier.
                if ((pass == 0) == !sub) assign(p);
            }

        // Sub-records first, so a new owner finds them; deletions last.
        std::vector<const Push*> ordered;
        // Holds pointers into pushes, so pushes must not change before both loops over ordered are
        // done.
        ordered.reserve(pushes.size());
        for (int pass = 0; pass < 3; ++pass)
            for (const auto& p : pushes) {
                int kind = !p.record ? 2 : schema->ownerPairsOfSubEntity(records::entityOf(p.record)).empty() ? 1 : 0;
                if (kind == pass) ordered.push_back(&p);
            }
        std::unordered_set<Key> pushedLocals;
        for (const Push* pp : ordered) {
            const Push& p = *pp;
            Key k = keyOf(p.id);
            if (!p.record) {
                auto it = mapping.find(k);
                // Deleting something the client does not hold has no truth record to remove, so it
                // is passed over.
                if (it == mapping.end()) continue;
                records::Delta d;
                d.id = it->second.truth;
                d.remove = true;
                w.apply(d);
                deltas.push_back(std::move(d));
                mapping.erase(it);
                continue;
            }
            auto* entity = records::entityOf(p.record);
            Ref<ZoString> t = assigned[k];
            // Translated into truth identifiers; unknown targets are dropped.
            auto translated = ZoMutableDictionary::dictionary();
            translated->setObject(entity, HarloRecordEntityNameKey.get());
            // Properties outside the client's held set are ignored even if it pushed them, so they
            // produce no change in the truth.
            for (const auto& prop : heldOf(entity)) {
                ZoObject* v = p.record->objectForKey(prop.get());
                if (!v) continue;
                if (isRelationship(entity, prop)) {
                    auto list = ZoMutableArray::array();
                    for (const auto& target : records::targets(v))
                        if (auto tt = truthFor(target)) list->addObject(tt);
                    translated->setObject(list, prop);
                } else {
                    translated->setObject(v, prop);
                }
            }
            MapEntry* previous = nullptr;
            if (auto it = mapping.find(k); it != mapping.end()) previous = &it->second;
            records::Delta d;
            d.id = t;
            d.entity = entity;
            d.create = fresh.count(t->u16()) > 0;
            for (const auto& prop : heldOf(entity)) {
                ZoObject* v = translated->objectForKey(prop.get());
                // Only what differs from the client's last copy becomes a change. If the client
                // pushes a whole record in which just the phone differs, the delta carries the
                // phone alone, and another client's edit of the address is not overwritten by the
                // old one.
                if (previous && previous->last && sameValue(v, previous->last->objectForKey(prop.get()))) continue;
                // A new record has nothing to clear, so absent properties are left out. For an
                // existing record an absent property goes into the delta with a null value.
                if (!v && d.create) continue;
                d.changes.push_back({prop, v, p.defaulted.count(prop->u16()) > 0});
            }
            MapEntry entry;
            entry.truth = t;
            entry.entity = entity;
            entry.last = translated;
            entry.base = translated;
            // With last "Rd" and base "Road", pushing "Rd" again is no change, so base stays
            // "Road" and the pull does not offer the truth's "Road" once more. Had the client
            // pushed "Lane", base would become "Lane" as well.
            if (previous && previous->base && previous->base != previous->last) {
                // What the push left as the client had it stays as the truth last gave it.
                auto base = ZoMutableDictionary::dictionaryWithDictionary(translated);
                std::unordered_set<Key> changedProps;
                for (const auto& c : d.changes) changedProps.insert(c.property->u16());
                for (const auto& prop : heldOf(entity)) {
                    if (changedProps.count(prop->u16())) continue;
                    if (ZoObject* v = previous->base->objectForKey(prop.get())) base->setObject(v, prop);
                    else base->removeObjectForKey(prop.get());
                }
                entry.base = base;
            }
            if (previous) entry.info = previous->info;
            // The delta goes to the working set, for the pull and the snapshots, and also to
            // deltas, for the commit. The two must receive the same edits in the same order.
            w.apply(d);
            deltas.push_back(std::move(d));
            // Info set while the record had no mapping yet moves into the new entry and wins over
            // the older value.
            if (auto pi = pendingInfo.find(k); pi != pendingInfo.end()) {
                entry.info = pi->second;
                pendingInfo.erase(pi);
            }
            // previous points into mapping at this same key, so everything needed from the old
            // entry has to be read before this assignment.
            mapping[k] = std::move(entry);
            pushedLocals.insert(k);
        }

        // A pushed sub-record its new owner does not list yet joins the list.
        for (const Push* pp : ordered) {
            // Runs after all pushed records exist in the working set. An owner pushed later in the
            // list is therefore already there when its sub-record is attached.
            if (!pp->record || schema->ownerPairsOfSubEntity(records::entityOf(pp->record)).empty()) continue;
            auto it = assigned.find(keyOf(pp->id));
            if (it == assigned.end()) continue;
            records::Delta d;
            d.id = it->second;
            d.attach = true;
            w.apply(d);
            deltas.push_back(std::move(d));
        }

        // Of an entity pushed in full, what the client held and did not push goes.
        if (pushOpened) {
            // Example: the client holds A, B and C of an entity it pushes in full and sends only A
            // and B, so C is deleted from the truth. Without an opened push the loop does not run,
            // and a client that went straight to the pull loses nothing.
            for (auto it = mapping.begin(); it != mapping.end();) {
                Key entity = keyOf(it->second.entity);
                // The same test as in shouldPushAllRecordsForEntityName. The two must agree: a
                // client that was not asked for all its records would have the unpushed ones
                // deleted.
                bool full = enabled.count(entity) && entities.count(entity) &&
                            (firstSync.count(entity) || wantsPushAll.count(entity) || reset.count(entity));
                if (full && !pushedLocals.count(it->first)) {
                    records::Delta d;
                    d.id = it->second.truth;
                    d.remove = true;
                    w.apply(d);
                    deltas.push_back(std::move(d));
                    it = mapping.erase(it);
                } else {
                    ++it;
                }
            }
        }
        pushes.clear();
        pushIndex.clear();
        w.takeTouched();

        mingled = true;
    }

    // The mingle of a session whose pull nobody prepared, on a framework thread.
    void mingleIfNobodyAsked() {
        {
            // The caller must not hold lock: the thread below takes it, and joining that thread
            // while holding it would wait forever. Here it is held just long enough to test and
            // set the state.
            std::lock_guard<std::recursive_mutex> hold(lock);
            if (mingled) return;
            if (state.load() == HarloSession::Mingling)
                ZoException::raise(ZoInternalInconsistencyException, "the session of %@ is still mingling",
                                   client->clientIdentifier());
            state = HarloSession::Mingling;
        }
        std::exception_ptr failure;
        // An exception cannot leave a std::thread, so it is carried over in failure and raised
        // again on the caller's thread after the join.
        std::thread t([&] {
            try {
                std::lock_guard<std::recursive_mutex> hold(lock);
                mingle();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        t.join();
        if (failure) {
            int expected = HarloSession::Mingling;
            // Goes back to Pushing only if the state is still Mingling. A cancellation that
            // arrived during the mingle must not be overwritten.
            state.compare_exchange_strong(expected, HarloSession::Pushing);
            std::rethrow_exception(failure);
        }
    }

    // Tells whether the client's filters let a record through. memo keeps the answer for each
    // truth identifier during one pull, since an owner is asked about again for each of its
    // sub-records.
    bool passes(const ZoDictionary* truthRecord, const ZoString* truthId, const std::unordered_map<Key, Key>& reverse,
                std::unordered_map<Key, bool>& memo, int depth = 0) {
        if (filters.empty()) return true;
        Key k = keyOf(truthId);
        if (auto it = memo.find(k); it != memo.end()) return it->second;
        bool ok = true;
        auto* entity = records::entityOf(truthRecord);
        // Filters see the record as the client would, in its identifiers, but with all its
        // properties and not just the held ones.
        auto clientView = toClient(truthRecord, reverse, working.get(), false);
        Ref<ZoString> clientId = truthId ? Ref<ZoString>(const_cast<ZoString*>(truthId)) : nullptr;
        if (auto it = reverse.find(k); it != reverse.end()) clientId = str(it->second);
        for (const auto& f : filters) {
            auto supported = f->supportedEntityNames();
            // A filter that does not name the entity has no say. The record passes if every filter
            // that does name it agrees, and the first refusal ends the search.
            if (!supported || !supported->containsObject(entity)) continue;
            if (!f->shouldApplyRecord(clientView, clientId)) {
                ok = false;
                break;
            }
        }
        // A sub-record goes with its owner.
        if (ok && depth < 64) {
            // The depth limit ends the climb if owners form a circle. memo would not do that,
            // because an answer is stored only after the owner has been asked.
            if (auto owner = records::ownerOf(schema, truthRecord)) {
                if (auto* o = working->get(owner)) ok = passes(o, owner, reverse, memo, depth + 1);
            }
        }
        memo[k] = ok;
        return ok;
    }

    // record is what the client sees, in its own identifiers. pulled holds the same values in
    // truth identifiers and becomes the mapping's base if the client accepts. seq is what a
    // refusal waits on.
    Ref<HarloChange> makeChange(ZoInteger type, const ZoString* id, const ZoString* truthId, const ZoString* entity,
                                Ref<ZoDictionary> clientRecord, Ref<ZoDictionary> pulled, std::int64_t seq,
                                const std::vector<Ref<ZoString>>& changed) {
        auto c = make<HarloChange>();
        c->type_ = type;
        c->recordIdentifier_ = const_cast<ZoString*>(id);
        c->truthIdentifier_ = const_cast<ZoString*>(truthId);
        c->entityName_ = const_cast<ZoString*>(entity);
        c->record_ = clientRecord;
        c->pulled_ = pulled;
        c->sequence_ = seq;
        auto list = ZoMutableArray::array();
        for (const auto& p : changed)
            list->addObject(ZoDictionary::dictionaryWithObjectForKey(p, HarloChangePropertyNameKey.get()));
        c->changes_ = list;
        return c;
    }

    void addChange(Ref<HarloChange> c) {
        // If the identifier was offered before, it now leads to the new change, and the client's
        // answer goes to that one.
        offered[keyOf(c->recordIdentifier_)] = changes.size();
        changes.push_back(std::move(c));
    }

    // A record pushed and then lost in this session: with replace the whole
    // record is offered again under the client's identifier, without it the
    // client is not offered it until it changes.
    void applyLostAfterPush() {
        for (const auto& [k, replaceIt] : lostAfterPush) {
            auto it = mapping.find(k);
            if (it == mapping.end()) continue;
            if (replaceIt) {
                // Without a base, computePull finds that every held property with a value differs,
                // so the whole record is offered.
                it->second.base = nullptr;
                waits.erase(keyOf(it->second.truth));
            } else {
                // Waits on the sequence the record has after the mingle, so the client's own push
                // does not count as the change that ends the wait.
                std::int64_t seq = working && working->contains(it->second.truth) ? working->sequence(it->second.truth) : 0;
                waits[keyOf(it->second.truth)] = Wait{seq, it->second.entity};
            }
        }
        lostAfterPush.clear();
    }

    // Compares the mingled truth with what the client was last given and fills changes: edits and
    // additions as the records come, then deletions. It needs the working set and the mappings
    // that mingle leaves behind, and the caller holds lock.
    void computePull() {
        applyLostAfterPush();
        records::WorkingSet& w = *working;
        auto reverse = reverseMapping();
        std::unordered_map<Key, bool> memo;
        changes.clear();
        offered.clear();
        filteredOut.clear();
        for (auto it = waits.begin(); it != waits.end();) {
            // A wait ends when its record changed.
            auto* r = w.get(str(it->first));
            // A wait with seq -1 is not touched here and stays in force even after its record is
            // gone.
            if (it->second.seq >= 0 && (!r || w.sequence(str(it->first)) != it->second.seq)) it = waits.erase(it);
            else ++it;
        }
        // Deletions caused by filters are collected and added at the end, after the additions and
        // edits.
        std::vector<Ref<HarloChange>> deletions;
        w.forEach([&](ZoString* truthId, ZoMutableDictionary* record, std::int64_t seq) {
            auto* entity = records::entityOf(record);
            if (!entity || !pullEntities.count(entity->u16())) return;
            Key tk = truthId->u16();
            bool waiting = waits.count(tk) > 0;
            auto local = reverse.find(tk);
            if (local != reverse.end()) {
                auto& entry = mapping[local->second];
                Ref<ZoString> localId = str(local->second);
                // The client holds a record that its filters no longer let through. To the client
                // that is a deletion, while the truth keeps the record.
                if (!passes(record, truthId, reverse, memo)) {
                    filteredOut.insert(tk);
                    deletions.push_back(makeChange(HarloChangeTypeDelete, localId, truthId, entity, nullptr, nullptr,
                                                   seq, {}));
                    return;
                }
                if (waiting) return;
                std::vector<Ref<ZoString>> changed;
                // Compared with base, the truth as the client last knew it, and not with last. A
                // value that the client reformatted is therefore not offered again by itself.
                for (const auto& p : heldOf(entity))
                    if (!sameValue(record->objectForKey(p.get()), entry.base ? entry.base->objectForKey(p.get()) : nullptr))
                        changed.push_back(p);
                if (changed.empty()) return;
                addChange(makeChange(HarloChangeTypeModify, localId, truthId, entity,
                                     toClient(record, reverse, &w, true), restrictToHeld(record), seq, changed));
                return;
            }
            if (waiting) return;
            if (!passes(record, truthId, reverse, memo)) {
                filteredOut.insert(tk);
                return;
            }
            std::vector<Ref<ZoString>> changed;
            for (const auto& p : heldOf(entity))
                if (record->objectForKey(p.get())) changed.push_back(p);
            // The client has no identifier for the record yet, so it is offered under its truth
            // identifier. The client can name another one when it accepts.
            addChange(makeChange(HarloChangeTypeAdd, truthId, truthId, entity, toClient(record, reverse, &w, true),
                                 restrictToHeld(record), seq, changed));
        });
        // Held records that are gone from the truth become deletions, unless the client has
        // refused that deletion for good.
        for (const auto& [local, entry] : mapping) {
            if (!pullEntities.count(keyOf(entry.entity))) continue;
            if (w.contains(entry.truth)) continue;
            if (auto wt = waits.find(keyOf(entry.truth)); wt != waits.end() && wt->second.seq < 0) continue;
            addChange(makeChange(HarloChangeTypeDelete, str(local), entry.truth, entry.entity, nullptr, nullptr, -1, {}));
        }
        for (auto& d : deletions) addChange(std::move(d));
    }

    // ---- answers ----

    HarloChange* offeredChange(const ZoString* id) {
        auto it = offered.find(keyOf(id));
        return it == offered.end() ? nullptr : changes[it->second].get();
    }

    // ---- commit ----

    void commit(bool finishing) {
        // Writes everything in one transaction, so mappings cannot be stored without the records
        // they describe. The caller holds lock and has made sure that the mingle is done.
        db::Database::Transaction t(*db);
        {
            db::Statement s(*db, "SELECT token FROM sessions WHERE client = ?");
            s.bind(1, client->clientIdentifier());
            // Checked again inside the transaction: another process could have taken the slot
            // since the last renewal, and this session must then not write.
            if (!s.step() || s.utf8(0) != token) {
                cancelFromFramework("another process took it over");
                raiseCancelled("another process took it over");
            }
        }
        // The deltas are applied again to a working set on the database. The one from the mingle
        // is not written, because it holds the truth as it was loaded then.
        records::WorkingSet ws(schema, db.get());
        for (const auto& d : deltas) ws.apply(d);
        ws.writeChanges();
        {
            // The client's mappings are replaced as a whole, which also covers those that were
            // erased or renamed in memory.
            db::Statement del(*db, "DELETE FROM mappings WHERE client = ?");
            del.bind(1, client->clientIdentifier()).run();
            db::Statement ins(*db,
                              "INSERT INTO mappings(client, local, truth, last, base, info) VALUES(?, ?, ?, ?, ?, ?)");
            for (const auto& [local, entry] : mapping) {
                ins.reset();
                ins.bind(1, client->clientIdentifier()).bind(2, str(local).get()).bind(3, entry.truth.get());
                ins.bindBlob(4, entry.last ? db::encodeRecord(entry.last).get() : nullptr);
                // A base that is the same object as last is stored as null, and loadClientState
                // reads null as equal to last. Most records then need one copy only.
                ins.bindBlob(5, entry.base && entry.base != entry.last ? db::encodeRecord(entry.base).get() : nullptr);
                ins.bindBlob(6, entry.info ? db::encode(entry.info).get() : nullptr);
                ins.run();
            }
            db::Statement delw(*db, "DELETE FROM waits WHERE client = ?");
            delw.bind(1, client->clientIdentifier()).run();
            db::Statement insw(*db, "INSERT INTO waits(client, truth, entity, seq) VALUES(?, ?, ?, ?)");
            for (const auto& [truth, wait] : waits) {
                insw.reset();
                insw.bind(1, client->clientIdentifier()).bind(2, str(truth).get()).bind(3, wait.entity.get());
                insw.bind(4, wait.seq).run();
            }
        }
        // Only the end of a session records the sync. A commit in the middle keeps the session's
        // row and leaves the dates alone, so an entity on its first sync still counts as such if
        // the session breaks off.
        if (finishing) {
            auto stateNow = client->state();
            if (stateNow) {
                auto next = static_ref_cast<ZoMutableDictionary>(stateNow->mutableCopy());
                auto dates = ZoMutableDictionary::dictionary();
                if (auto* old = cast<ZoDictionary>(next->objectForKey(clientstate::LastSync.get())))
                    dates->addEntriesFromDictionary(old);
                auto date = ZoDate::date();
                auto replaceList = ZoMutableArray::array();
                // The request to replace all records is fulfilled for the entities of this
                // session. Those of other entities stay for a later one.
                if (auto* old = cast<ZoArray>(next->objectForKey(clientstate::Replace.get())))
                    for (const auto& e : *old)
                        if (!entities.count(static_cast<ZoString*>(e.get())->u16())) replaceList->addObject(e);
                for (const auto& e : entities)
                    if (enabled.count(e)) dates->setObject(date, str(e));
                next->setObject(dates, clientstate::LastSync.get());
                next->setObject(replaceList, clientstate::Replace.get());
                db::Statement up(*db, "UPDATE clients SET state = ? WHERE id = ?");
                up.bindBlob(1, db::encode(next)).bind(2, client->clientIdentifier()).run();
            }
            db::Statement s(*db, "DELETE FROM sessions WHERE client = ? AND token = ?");
            s.bind(1, client->clientIdentifier()).bind(2, token).run();
        }
        // Stands between the last write and the commit, where a fault tests what an interruption
        // leaves behind; "committed" does the same once the data is stored.
        HarloFaultPlan::check("commit");
        t.commit();
        // Cleared only after the commit. If something raises before that, the deltas are still
        // there for another try, and after it a second commit does not apply them twice.
        deltas.clear();
        HarloFaultPlan::check("committed");
    }

    // Reads what earlier sessions left for this client. entities, client and db must be set first,
    // since firstSync is worked out from the session's entities.
    void loadClientState() {
        auto st = client->state();
        auto* described = st ? cast<ZoDictionary>(st->objectForKey(clientstate::Entities.get())) : nullptr;
        if (described)
            described->forEach([&](ZoObject* k, ZoObject* v) {
                auto* name = cast<ZoString>(k);
                if (!name) return;
                // The entry is made before the list is read, so an entity described without
                // properties still counts as one the client holds.
                auto& props = held[name->u16()];
                if (auto* list = cast<ZoArray>(v))
                    for (const auto& p : *list)
                        if (auto* ps = cast<ZoString>(p.get())) props.emplace_back(ps);
            });
        if (auto* list = st ? cast<ZoArray>(st->objectForKey(clientstate::Enabled.get())) : nullptr)
            for (const auto& e : *list) enabled.insert(static_cast<ZoString*>(e.get())->u16());
        if (auto* list = st ? cast<ZoArray>(st->objectForKey(clientstate::Replace.get())) : nullptr)
            for (const auto& e : *list) replace.insert(static_cast<ZoString*>(e.get())->u16());
        auto* dates = st ? cast<ZoDictionary>(st->objectForKey(clientstate::LastSync.get())) : nullptr;
        for (const auto& e : entities)
            if (!dates || !dates->objectForKey(str(e).get())) firstSync.insert(e);

        std::lock_guard<std::recursive_mutex> hold(db->lock());
        db::Statement s(*db, "SELECT local, truth, last, base, info FROM mappings WHERE client = ?");
        s.bind(1, client->clientIdentifier());
        while (s.step()) {
            MapEntry e;
            e.truth = s.text(1);
            e.last = cast<ZoDictionary>(db::decodeRecord(s.blob(2)));
            e.base = s.isNull(3) ? e.last : Ref<ZoDictionary>(cast<ZoDictionary>(db::decodeRecord(s.blob(3))));
            e.info = db::decode(s.blob(4));
            e.entity = records::entityOf(e.last);
            // A mapping whose last copy names no entity takes it from the stored record. If that
            // is gone as well, the entity stays null.
            if (!e.entity) {
                if (auto r = records::read(*db, e.truth)) e.entity = records::entityOf(r);
            }
            mapping[s.text(0)->u16()] = std::move(e);
        }
        db::Statement w(*db, "SELECT truth, entity, seq FROM waits WHERE client = ?");
        w.bind(1, client->clientIdentifier());
        while (w.step()) waits[w.text(0)->u16()] = Wait{w.integer(2), w.text(1)};
    }
};

// ---- HarloChange, enumerator ----

Ref<ZoString> HarloChange::description() const {
    return ZoString::stringWithFormat("<HarloChange type %lld %@: %@ changes %@>", static_cast<long long>(type_),
                                      recordIdentifier_.get(), record_.get(), changes_.get());
}

// Walks changes by index and not by iterator. The list can grow between calls, as when the client
// loses a record that is to be replaced, and such a late change is still reached.
Ref<HarloChange> HarloChangeEnumerator::nextObject() {
    if (!session_) return nullptr;
    auto& d = *session_->d_;
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    while (next_ < d.changes.size()) {
        auto& c = d.changes[next_++];
        if (!entities_ || entities_->containsObject(c->entityName_)) return c;
    }
    return nullptr;
}

// Shares the position with nextObject, so it gives what is left, not everything from the start.
Ref<ZoArray> HarloChangeEnumerator::allObjects() {
    auto out = ZoMutableArray::array();
    while (auto c = nextObject()) out->addObject(c);
    return out;
}

// ---- HarloSession ----

HarloSession::HarloSession() : d_(std::make_unique<HarloSessionImpl>()) { d_->self = this; }

// A session let go without an ending gives its slot back, so the client need not wait for the
// lease to run out. A session that takeSession turned down has no db yet and skips this.
HarloSession::~HarloSession() {
    int s = d_->state.load();
    if (d_->db && s != Finished && s != Cancelled) d_->dropRow();
}

void HarloSession::setCallsBackFromFrameworkThread(bool direct) { gDirectCallbacks = direct; }
bool HarloSession::callsBackFromFrameworkThread() { return gDirectCallbacks.load(); }
// Zero or a negative number restores 120 seconds.
void HarloSession::setLeaseDuration(double seconds) { gLease = seconds > 0 ? seconds : 120.0; }
double HarloSession::leaseDuration() { return gLease.load(); }

HarloClient* HarloSession::client() const { return d_->client; }
ZoArray* HarloSession::entityNames() const { return d_->entityNames; }
HarloSession::State HarloSession::state() const { return static_cast<State>(d_->state.load()); }
bool HarloSession::isCancelled() const { return d_->state.load() == Cancelled; }

Ref<ZoString> HarloSession::description() const {
    return ZoString::stringWithFormat("<HarloSession %p of %@, state %d>", static_cast<const void*>(this),
                                      d_->client ? d_->client->clientIdentifier() : nullptr, d_->state.load());
}

namespace {

// Takes the client's session slot, or answers none.
Ref<HarloSession> takeSession(HarloClient* client, const ZoArray* entityNames) {
    // Returns null for each reason not to begin and logs the ones a user may want to know. The
    // check of the old row and the claim of the slot share one transaction, so two processes
    // cannot both see the slot as free.
    auto database = client ? client->database() : nullptr;
    if (!database) return nullptr;
    auto token = freshIdentifier()->utf8();
    auto session = make<HarloSession>();
    {
        db::Database::Transaction t(*database);
        if (!client->state()) {
            ZoLog("tressel: no session for %@: it is not registered", client->clientIdentifier());
            return nullptr;
        }
        if (!plans::syncEnabled(*database)) {
            ZoLog("tressel: no session for %@: syncing is disabled", client->clientIdentifier());
            return nullptr;
        }
        db::Statement s(*database, "SELECT token, pid, lease FROM sessions WHERE client = ?");
        s.bind(1, client->clientIdentifier());
        if (s.step()) {
            std::string held = s.utf8(0);
            std::int64_t pid = s.integer(1);
            double lease = s.real(2);
            bool mine;
            {
                std::lock_guard<std::mutex> hold(gTokensLock);
                mine = gTokens.count(held) > 0;
            }
            // A row with this process's number but an unknown token comes from a session that no
            // longer exists, perhaps of an earlier process with the same number. For other
            // processes the system is asked whether they still run.
            bool alive = pid == process::currentId() ? mine : process::isAlive(pid);
            // Both conditions must hold to turn the client away. A process that runs but let its
            // lease pass loses the slot, and its session notices at its next renewal because the
            // token no longer matches.
            if (alive && lease > now()) {
                ZoLog("tressel: no session for %@: process %lld holds one", client->clientIdentifier(),
                      static_cast<long long>(pid));
                return nullptr;
            }
            ZoLog("tressel: the session of %@ held by process %lld is dropped (%s)", client->clientIdentifier(),
                  static_cast<long long>(pid), alive ? "its lease expired" : "the process is gone");
            plans::sessionEnded(*database, held, HarloPlanStatusCancelled.get());
        }
        // A client has one row at most: a conflict on client overwrites the dropped session's
        // token, process and lease in place.
        db::Statement up(*database,
                         "INSERT INTO sessions(client, token, pid, lease) VALUES(?, ?, ?, ?) "
                         "ON CONFLICT(client) DO UPDATE SET token = excluded.token, pid = excluded.pid, "
                         "lease = excluded.lease");
        double t0 = now();
        up.bind(1, client->clientIdentifier()).bind(2, token).bind(3, process::currentId());
        up.bind(4, t0 + gLease.load()).run();
        auto& d = *session->impl();
        d.db = database;
        d.client = client;
        d.clientId = keyOf(client->clientIdentifier());
        d.token = token;
        d.renewedAt = t0;
        d.leaseEnd = t0 + gLease.load();
        auto names = ZoMutableArray::array();
        // insert reports whether the name is new, so repeats and objects that are not strings are
        // left out of both collections.
        if (entityNames)
            for (const auto& n : *entityNames)
                if (auto* s2 = cast<ZoString>(n.get()); s2 && d.entities.insert(s2->u16()).second) names->addObject(s2);
        d.entityNames = names;
        plans::sessionBegan(*database, client->clientIdentifier(), token, names);
        d.loadClientState();
        t.commit();
    }
    std::lock_guard<std::mutex> hold(gTokensLock);
    // Added once the transaction has gone through, so a begin that was turned down or failed
    // leaves no token behind.
    gTokens.insert(token);
    return session;
}

}  // namespace

// Takes the slot on a new thread, because the database may make it wait, and reports through the
// callback. A null session in the callback means that none was begun.
void HarloSession::beginSessionInBackgroundWithClient(HarloClient* client, const ZoArray* entityNames,
                                                      BeginCallback callback) {
    HarloFaultPlan::loadFromTruthRoot();
    auto fault = HarloFaultPlan::check("beginSessionInBackgroundWithClient:entityNames:target:selector:");
    Ref<HarloClient> c(client);
    // Copied before the thread starts, so the caller may change its array right after this call.
    Ref<ZoArray> names = entityNames ? ZoArray::arrayWithArray(entityNames) : ZoArray::array();
    // Taken on the caller's thread. A cancel request that arrives while the new thread is still at
    // work can then be matched to this begin.
    const std::uint64_t generation = plans::beginStarted(c ? c->clientIdentifier() : nullptr);
    ZoThread::detachNewThreadWithBlock([c, names, callback, fault, generation] {
        Ref<HarloSession> session;
        // The fault "none" skips the claim but not the callback, which then comes without a
        // session.
        if (!(fault && fault->action == "none")) {
            try {
                session = takeSession(c, names);
            } catch (const ZoRaised& raised) {
                ZoLog("tressel: no session for %@: %@", c ? c->clientIdentifier() : nullptr,
                      raised.exception()->reason().get());
            }
        }
        // Asked after the slot was taken, so a request that came in during takeSession also
        // counts. The session then gives its row back at once.
        if (session && plans::beginCancelled(c->clientIdentifier(), generation)) {
            session->impl()->cancelFromFramework("its begin was cancelled");
            session = nullptr;
        }
        if (session && fault && fault->action == "cancel") session->impl()->cancelFromFramework("a fault of the plan");
        deliver([c, session, callback] { callback(c, session); }, fault);
    });
}

void HarloSession::beginSessionInBackgroundWithClient(HarloClient* client, const ZoArray* entityNames,
                                                      ZoObject* target, std::string_view selector) {
    // The reference keeps the target alive until the callback has run, and the selector is copied
    // because a string_view does not own its text.
    Ref<ZoObject> t(target);
    std::string sel(selector);
    beginSessionInBackgroundWithClient(client, entityNames, [t, sel](HarloClient* c, HarloSession* s) {
        if (t) t->performSelector(sel, c, s);
    });
}

namespace {
// Negotiation answers, turned the other way by a fault of the plan.
bool answer(const char* op, bool value) {
    // The fault "otherwise" turns the reply around and changes nothing in the session's own sets.
    auto fault = HarloFaultPlan::check(op);
    return fault && fault->action == "otherwise" ? !value : value;
}
}  // namespace

// An entity has to be both part of this session and enabled for the client. The pull question
// below uses the same test.
bool HarloSession::shouldPushChangesForEntityName(const ZoString* entityName) {
    d_->checkLive();
    Key e = keyOf(entityName);
    return answer("shouldPushChangesForEntityName:", d_->entities.count(e) && d_->enabled.count(e));
}

bool HarloSession::shouldPullChangesForEntityName(const ZoString* entityName) {
    d_->checkLive();
    Key e = keyOf(entityName);
    return answer("shouldPullChangesForEntityName:", d_->entities.count(e) && d_->enabled.count(e));
}

// True on a first sync, after a reset and when the client asked for it. The answer binds the
// client: once it opens a push, what it held of the entity and does not send is deleted by the
// mingle.
bool HarloSession::shouldPushAllRecordsForEntityName(const ZoString* entityName) {
    d_->checkLive();
    Key e = keyOf(entityName);
    std::lock_guard<std::recursive_mutex> hold(d_->lock);
    bool all = d_->entities.count(e) && d_->enabled.count(e) &&
               (d_->firstSync.count(e) || d_->wantsPushAll.count(e) || d_->reset.count(e));
    return answer("shouldPushAllRecordsForEntityName:", all);
}

bool HarloSession::shouldReplaceAllRecordsOnClientForEntityName(const ZoString* entityName) {
    d_->checkLive();
    Key e = keyOf(entityName);
    return answer("shouldReplaceAllRecordsOnClientForEntityName:",
                  d_->entities.count(e) && d_->enabled.count(e) && d_->replace.count(e));
}

// Has an effect only before the mingle, which reads the set. Names outside the session do no harm,
// because the readers also test entities and enabled.
void HarloSession::clientWantsToPushAllRecordsForEntityNames(const ZoArray* entityNames) {
    HarloFaultPlan::check("clientWantsToPushAllRecordsForEntityNames:");
    d_->checkLive();
    std::lock_guard<std::recursive_mutex> hold(d_->lock);
    if (entityNames)
        for (const auto& n : *entityNames)
            if (auto* s = cast<ZoString>(n.get())) d_->wantsPushAll.insert(s->u16());
}

// The client has forgotten its records of these entities, so their mappings and waits go too.
// Records it pushes afterwards are matched by identity, and the others are offered to it as
// additions.
void HarloSession::clientDidResetEntityNames(const ZoArray* entityNames) {
    HarloFaultPlan::check("clientDidResetEntityNames:");
    d_->checkLive();
    std::lock_guard<std::recursive_mutex> hold(d_->lock);
    if (!entityNames) return;
    std::unordered_set<Key> names;
    for (const auto& n : *entityNames)
        if (auto* s = cast<ZoString>(n.get())) names.insert(s->u16());
    for (const auto& n : names) d_->reset.insert(n);
    for (auto it = d_->mapping.begin(); it != d_->mapping.end();) {
        if (names.count(keyOf(it->second.entity))) it = d_->mapping.erase(it);
        else ++it;
    }
    for (auto it = d_->waits.begin(); it != d_->waits.end();) {
        if (names.count(keyOf(it->second.entity))) it = d_->waits.erase(it);
        else ++it;
    }
}

void HarloSession::pushChangesFromRecord(const ZoDictionary* record, const ZoString* recordIdentifier) {
    pushChangesFromRecordWithIdentifierWithDefaultedPropertyValues(record, recordIdentifier, nullptr);
}

// Checks and stores one push; nothing reaches the truth before the mingle and the commit. All
// refusals come before openPush, so a bad record leaves the session's state and its earlier pushes
// as they were.
void HarloSession::pushChangesFromRecordWithIdentifierWithDefaultedPropertyValues(const ZoDictionary* record,
                                                                                  const ZoString* recordIdentifier,
                                                                                  const ZoArray* defaultedProperties) {
    HarloFaultPlan::check("pushChangesFromRecord:withIdentifier:");
    d_->enter("pushChangesFromRecord:withIdentifier:withDefaultedPropertyValues:");
    std::lock_guard<std::recursive_mutex> hold(d_->lock);
    if (!record || !recordIdentifier || recordIdentifier->length() == 0)
        ZoException::raise(ZoInvalidArgumentException, "a pushed record needs a dictionary and an identifier");
    auto* entity = records::entityOf(record);
    if (!entity || !d_->entities.count(entity->u16()))
        ZoException::raise(ZoInvalidArgumentException, "the record %@ is of no entity of this session (%@)",
                           recordIdentifier, record->objectForKey(HarloRecordEntityNameKey.get()));
    if (!d_->supportsEntity(entity))
        ZoException::raise(ZoInvalidArgumentException, "the client does not hold records of %@", entity);
    db::encodeRecord(record);  // a record the truth cannot keep is refused here
    d_->openPush();
    Push p;
    // Record and identifier are copied because the mingle may read them much later, when the
    // client has already changed its own objects.
    p.id = static_ref_cast<ZoString>(recordIdentifier->copy());
    p.record = static_ref_cast<ZoDictionary>(record->copy());
    if (defaultedProperties)
        for (const auto& o : *defaultedProperties)
            if (auto* s = cast<ZoString>(o.get())) p.defaulted.insert(s->u16());
    d_->addPush(std::move(p));
}

// A Push without a record stands for a deletion. It replaces an earlier push of the same
// identifier, and the mingle ignores it if the client holds no such record.
void HarloSession::deleteRecordWithIdentifier(const ZoString* recordIdentifier) {
    d_->enter("deleteRecordWithIdentifier:");
    std::lock_guard<std::recursive_mutex> hold(d_->lock);
    if (!recordIdentifier) ZoException::raise(ZoInvalidArgumentException, "a deletion needs an identifier");
    d_->openPush();
    Push p;
    p.id = static_ref_cast<ZoString>(recordIdentifier->copy());
    d_->addPush(std::move(p));
}

// Renames records in every table keyed by the client's identifier: mappings, offers, pushes and
// waiting info. The whole map is checked before anything moves, so a clash raises with nothing
// renamed.
void HarloSession::clientChangedRecordIdentifiers(const ZoDictionary* identifierMap) {
    d_->enter("clientChangedRecordIdentifiers:");
    auto& d = *d_;
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    if (!identifierMap || identifierMap->count() == 0) {
        // An empty map before the mingle counts as a push with nothing to say, which makes a full
        // push of no records possible.
        if (d.state.load() < Mingling) d.openPush();
        return;
    }
    struct Move {
        Key from, to;
    };
    std::vector<Move> moves;
    std::unordered_set<Key> leaving, arriving;
    auto known = [&](const Key& k) {
        return d.mapping.count(k) || d.offered.count(k) || d.pushIndex.count(k) || d.pendingInfo.count(k);
    };
    identifierMap->forEach([&](ZoObject* k, ZoObject* v) {
        auto* from = cast<ZoString>(k);
        auto* to = cast<ZoString>(v);
        if (!from || !to || from->isEqualToString(to)) return;
        if (!known(from->u16())) return;  // unknown: ignored
        moves.push_back({from->u16(), to->u16()});
        leaving.insert(from->u16());
    });
    for (const auto& m : moves) {
        // A target may be in use if its holder is leaving too. A to B together with B to A is a
        // plain swap, while A to C and B to C, or A to a B that stays, is a clash.
        if (!arriving.insert(m.to).second || (known(m.to) && !leaving.count(m.to)))
            ZoException::raise(ZoInvalidArgumentException, "renaming %@ to %@ clashes with a record the client holds",
                               str(m.from).get(), str(m.to).get());
    }
    // All at once: take every moved entry out, then put them back renamed.
    std::vector<std::pair<Key, MapEntry>> maps;
    // The entries wait in these lists under their new names. Renaming in place would let A to B
    // overwrite B's entry before B had moved.
    std::vector<std::pair<Key, size_t>> offers, pushes;
    std::vector<std::pair<Key, Ref<ZoObject>>> infos;
    for (const auto& m : moves) {
        if (auto it = d.mapping.find(m.from); it != d.mapping.end()) {
            maps.emplace_back(m.to, std::move(it->second));
            d.mapping.erase(it);
        }
        if (auto it = d.offered.find(m.from); it != d.offered.end()) {
            offers.emplace_back(m.to, it->second);
            d.offered.erase(it);
        }
        if (auto it = d.pushIndex.find(m.from); it != d.pushIndex.end()) {
            pushes.emplace_back(m.to, it->second);
            d.pushIndex.erase(it);
        }
        if (auto it = d.pendingInfo.find(m.from); it != d.pendingInfo.end()) {
            infos.emplace_back(m.to, it->second);
            d.pendingInfo.erase(it);
        }
    }
    for (auto& [to, entry] : maps) d.mapping[to] = std::move(entry);
    for (auto& [to, index] : offers) {
        d.offered[to] = index;
        // The change carries the identifier as well as the index, and the client reads it from
        // there, so the two are renamed together.
        d.changes[index]->recordIdentifier_ = str(to);
    }
    for (auto& [to, index] : pushes) {
        d.pushIndex[to] = index;
        d.pushes[index].id = str(to);
    }
    for (auto& [to, info] : infos) d.pendingInfo[to] = info;
}

// Starts the mingle on its own thread and returns at once. The callback gets the session when the
// pull is ready, or null if it failed or was cancelled.
void HarloSession::prepareToPullChangesInBackgroundForEntityNames(const ZoArray* entityNames,
                                                                  PrepareCallback callback) {
    auto fault = HarloFaultPlan::check("prepareToPullChangesInBackgroundForEntityNames:target:selector:");
    d_->checkLive();
    Ref<HarloSession> self(this);
    {
        std::lock_guard<std::recursive_mutex> hold(d_->lock);
        // One prepared pull per session. preparing covers the time while the thread is at work,
        // before the state reaches Pulling.
        if (d_->preparing || d_->state.load() >= Pulling)
            ZoException::raise(ZoInternalInconsistencyException, "the pull of this session is already prepared");
        d_->preparing = true;
        // Set here and not on the thread, so a push made right after this call is already refused.
        d_->state = Mingling;
        // Entities that are not in the session or not enabled are dropped without an error, and
        // computePull then offers nothing of them.
        if (entityNames)
            for (const auto& n : *entityNames)
                if (auto* s = cast<ZoString>(n.get());
                    s && d_->entities.count(s->u16()) && d_->enabled.count(s->u16()))
                    d_->pullEntities.insert(s->u16());
    }
    auto work = std::make_shared<BackgroundWork>();
    // The captured reference keeps the session alive until the thread is done, even if the client
    // lets go of it. work keeps the program's end waiting for the same time.
    ZoThread::detachNewThreadWithBlock([self, callback, fault, work]() mutable {
        auto& d = *self->d_;
        bool ok = false;
        if (fault && fault->action == "cancel") d.cancelFromFramework("a fault of the plan");
        if (!(fault && fault->action == "none") && d.state.load() == Mingling) {
            try {
                std::lock_guard<std::recursive_mutex> hold(d.lock);
                Ref<ZoError> error;
                auto filters = d.client->decodedFilters(&error);
                // No filters and no error means that the client has none. If they do not decode,
                // the pull fails: without them the client could be given records it asked to be
                // kept out.
                if (!filters && error) {
                    ZoLog("tressel: the pull of %@ is not prepared: its filters do not decode here: %@",
                          d.client->clientIdentifier(), error.get());
                } else {
                    d.filters.clear();
                    if (filters)
                        for (const auto& f : *filters) d.filters.emplace_back(cast<HarloFiltering>(f.get()));
                    d.mingle();
                    // Under the same hold of lock as the mingle, so no call of the client's can
                    // change the mappings in between.
                    d.computePull();
                    // A long mingle counts as a call: the lease starts again.
                    {
                        std::lock_guard<std::mutex> lease(d.leaseLock);
                        // With the last renewal set to zero the test for an eighth of the lease
                        // cannot hold back the write, so renewLease goes to the database now.
                        d.renewedAt = 0;
                    }
                    d.renewLease();
                    ok = d.state.load() == Mingling;
                }
            } catch (const ZoRaised& raised) {
                ZoLog("tressel: the mingle of %@ failed: %@: %@", d.client->clientIdentifier(),
                      raised.exception()->name(), raised.exception()->reason().get());
            } catch (...) {
                ZoLog("tressel: the mingle of %@ failed", d.client->clientIdentifier());
            }
        }
        if (ok) {
            int expected = Mingling;
            // The state moves to Pulling only from Mingling. If the session was cancelled during
            // the mingle, the exchange fails, Cancelled stays and the callback gets null.
            ok = d.state.compare_exchange_strong(expected, Pulling);
        }
        Ref<HarloClient> client = d.client;
        Ref<HarloSession> answered = ok ? self : nullptr;
        deliver([client, answered, callback] { callback(client, answered); }, fault);
        // Released after deliver. A callback meant for the main run loop has been queued by then,
        // though it may not have run yet.
        work.reset();
    });
}

void HarloSession::prepareToPullChangesInBackgroundForEntityNames(const ZoArray* entityNames, ZoObject* target,
                                                                  std::string_view selector) {
    // Holds the target and its own copy of the selector for the length of the mingle, as the begin
    // call does.
    Ref<ZoObject> t(target);
    std::string sel(selector);
    prepareToPullChangesInBackgroundForEntityNames(entityNames, [t, sel](HarloClient* c, HarloSession* s) {
        if (t) t->performSelector(sel, c, s);
    });
}

// Gives whole records, also with properties the client does not hold, under the client's
// identifiers where it has them. After the mingle the snapshot includes the client's pushes, even
// though they are not committed yet.
Ref<HarloRecordSnapshot> HarloSession::snapshotOfRecordsInTruth() {
    auto fault = HarloFaultPlan::check("snapshotOfRecordsInTruth");
    d_->checkLive();
    if (fault && fault->action == "none") return nullptr;
    auto& d = *d_;
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    std::unique_ptr<records::WorkingSet> loadedNow;
    records::WorkingSet* view = d.working.get();
    // Before the mingle there is no working set, so the session's entities are read into a
    // temporary one. It is not kept, and each early snapshot reads the database again.
    if (!view) {
        loadedNow = std::make_unique<records::WorkingSet>(d.schema, nullptr);
        std::vector<Ref<ZoString>> names;
        for (const auto& e : d.entities) names.push_back(str(e));
        for (const auto& l : records::readEntities(*d.db, names)) loadedNow->preload(l.id, l.record, l.seq);
        view = loadedNow.get();
    }
    auto reverse = d.reverseMapping();
    auto out = ZoMutableDictionary::dictionary();
    // Once the pull is prepared, what the filters keep away is not there.
    const bool hide = d.state.load() == Pulling && !d.filteredOut.empty();
    view->forEach([&](ZoString* truthId, ZoMutableDictionary* record, std::int64_t) {
        auto* entity = records::entityOf(record);
        if (!entity || !d.entities.count(entity->u16())) return;
        if (hide && d.filteredOut.count(truthId->u16())) return;
        auto it = reverse.find(truthId->u16());
        Ref<ZoString> id = it != reverse.end() ? str(it->second) : Ref<ZoString>(truthId);
        // hide also removes filtered records from relationship lists, so a record in the snapshot
        // does not point to one that is missing from it.
        out->setObject(d.toClient(record, reverse, view, false, hide), id);
    });
    return HarloRecordSnapshot::snapshotWithRecords(out, d.schema);
}

Ref<HarloChangeEnumerator> HarloSession::changeEnumeratorForEntityNames(const ZoArray* entityNames) {
    auto fault = HarloFaultPlan::check("changeEnumeratorForEntityNames:");
    d_->checkLive();
    if (fault && fault->action == "none") return nullptr;
    // Only the prepare callback's success leads to Pulling. Before that changes is empty, and an
    // enumerator would wrongly look like a pull with nothing new.
    if (d_->state.load() != Pulling)
        ZoException::raise(ZoInternalInconsistencyException, "no pull is prepared in this session");
    auto e = make<HarloChangeEnumerator>();
    e->session_ = Ref<HarloSession>(this);
    // A null array means changes of all entities, while an empty one lets none through.
    e->entities_ = entityNames ? ZoSet::setWithArray(entityNames) : nullptr;
    return e;
}

// Records that the client now has the offered values. This changes the mapping and no truth
// record, and it is stored by the next commit. A record the client was not offered is logged and
// ignored.
void HarloSession::clientAcceptedChangesForRecordWithIdentifier(const ZoString* recordIdentifier,
                                                                const ZoDictionary* formattedRecord,
                                                                const ZoString* newRecordIdentifier) {
    d_->enter("clientAcceptedChangesForRecordWithIdentifier:formattedRecord:newRecordIdentifier:");
    auto& d = *d_;
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    auto* change = d.offeredChange(recordIdentifier);
    if (!change) {
        ZoLog("tressel: %@ accepted a change it was not offered: %@", d.client->clientIdentifier(), recordIdentifier);
        return;
    }
    Key id = keyOf(recordIdentifier);
    // The client has removed its copy, so there is nothing left to map or to wait for.
    if (change->type_ == HarloChangeTypeDelete) {
        d.mapping.erase(id);
        d.waits.erase(keyOf(change->truthIdentifier_));
        change->answered_ = true;
        return;
    }
    // Without a new identifier the offered one stays, which for an added record is its truth
    // identifier.
    Key target = newRecordIdentifier && newRecordIdentifier->length() ? newRecordIdentifier->u16() : id;
    if (target != id) {
        auto clash = d.mapping.find(target);
        // Raised before anything is changed, so the client can answer again with another
        // identifier. A mapping to this same truth record is no clash.
        if (clash != d.mapping.end() && !clash->second.truth->isEqualToString(change->truthIdentifier_))
            ZoException::raise(ZoInvalidArgumentException, "the new identifier %@ is held by another record",
                               newRecordIdentifier);
    }
    MapEntry entry;
    if (auto it = d.mapping.find(id); it != d.mapping.end()) {
        entry.info = it->second.info;
        d.mapping.erase(it);
    }
    if (auto pi = d.pendingInfo.find(id); pi != d.pendingInfo.end()) {
        // Info set after the offer and before this answer is newer than the mapping's, so it takes
        // its place.
        entry.info = pi->second;
        d.pendingInfo.erase(pi);
    }
    entry.truth = change->truthIdentifier_;
    entry.entity = change->entityName_;
    // base is what the truth gave, whatever the client made of it. last starts out the same and is
    // replaced below if the client formatted the record.
    entry.base = change->pulled_;
    entry.last = change->pulled_;
    if (formattedRecord) {
        // What the client keeps, in truth identifiers.
        auto reverse = d.reverseMapping();
        auto translated = ZoMutableDictionary::dictionary();
        translated->setObject(change->entityName_, HarloRecordEntityNameKey.get());
        for (const auto& p : d.heldOf(change->entityName_)) {
            ZoObject* v = formattedRecord->objectForKey(p.get());
            if (!v) continue;
            if (d.isRelationship(change->entityName_, p)) {
                auto list = ZoMutableArray::array();
                for (const auto& t : records::targets(v)) {
                    // Targets come in the client's identifiers and are mapped back. One that has
                    // been offered and not accepted still goes by its truth identifier and is kept
                    // as it is; unknown ones are dropped.
                    if (auto m = d.mapping.find(t->u16()); m != d.mapping.end()) list->addObject(m->second.truth);
                    else if (d.working && d.working->contains(t)) list->addObject(t);
                }
                translated->setObject(list, p);
            } else {
                translated->setObject(v, p);
            }
        }
        entry.last = translated;
    }
    d.mapping[target] = std::move(entry);
    d.waits.erase(keyOf(change->truthIdentifier_));
    // The offer moves to the new identifier too, so a later call about this record finds its
    // change under the name the client now uses.
    if (target != id) {
        size_t index = d.offered[id];
        d.offered.erase(id);
        d.offered[target] = index;
        change->recordIdentifier_ = str(target);
    }
    change->answered_ = true;
}

// Leaves the mapping as it is and sets a wait on the offered sequence. If the record was offered
// at 7, it stays away until it has another number.
void HarloSession::clientRefusedChangesForRecordWithIdentifier(const ZoString* recordIdentifier) {
    d_->enter("clientRefusedChangesForRecordWithIdentifier:");
    auto& d = *d_;
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    auto* change = d.offeredChange(recordIdentifier);
    if (!change) {
        ZoLog("tressel: %@ refused a change it was not offered: %@", d.client->clientIdentifier(), recordIdentifier);
        return;
    }
    // Not offered again until it changes (a refused deletion: never).
    d.waits[keyOf(change->truthIdentifier_)] =
        Wait{change->type_ == HarloChangeTypeDelete ? -1 : change->sequence_, change->entityName_};
    change->answered_ = true;
}

// The client no longer has the record, though the truth keeps it. The mapping goes in any case;
// the flag decides whether the record comes back by itself or waits until it changes.
void HarloSession::clientLostRecordWithIdentifier(const ZoString* recordIdentifier, bool shouldReplaceOnNextSync) {
    d_->enter("clientLostRecordWithIdentifier:shouldReplaceOnNextSync:");
    auto& d = *d_;
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    Key id = keyOf(recordIdentifier);
    Ref<ZoString> truth;
    Ref<ZoString> entity;
    if (auto it = d.mapping.find(id); it != d.mapping.end()) {
        truth = it->second.truth;
        entity = it->second.entity;
        d.mapping.erase(it);
    } else if (auto* change = d.offeredChange(recordIdentifier)) {
        truth = change->truthIdentifier_;
        entity = change->entityName_;
        change->answered_ = true;
    } else if (auto pushed = d.pushIndex.find(id);
               pushed != d.pushIndex.end() && d.pushes[pushed->second].record && d.state.load() < Mingling) {
        // A pushed record has no truth identifier before the mingle, so the wish is noted here and
        // applied once the mapping exists.
        d.lostAfterPush[id] = shouldReplaceOnNextSync;
        return;
    } else {
        ZoLog("tressel: %@ lost a record it does not hold: %@", d.client->clientIdentifier(), recordIdentifier);
        return;
    }
    d.pendingInfo.erase(id);
    if (!shouldReplaceOnNextSync) {
        std::int64_t seq = d.working && d.working->contains(truth) ? d.working->sequence(truth) : 0;
        // Before the mingle the sequence is read from the database, so that the wait starts from
        // the record as it is stored now.
        if (!d.working) {
            std::int64_t stored = 0;
            if (records::read(*d.db, truth, &stored)) seq = stored;
        }
        d.waits[keyOf(truth)] = Wait{seq, entity};
        return;
    }
    d.waits.erase(keyOf(truth));
    // Prepared already: it comes back in this pull.
    if (d.state.load() == Pulling && d.working) {
        auto* record = d.working->get(truth);
        // A record that is gone, or whose entity is not part of this pull, cannot come back now.
        // With its mapping and wait removed, a later pull offers it as an addition if it still
        // exists.
        if (!record || !d.pullEntities.count(keyOf(entity))) return;
        auto reverse = d.reverseMapping();
        std::vector<Ref<ZoString>> changed;
        for (const auto& p : d.heldOf(entity))
            if (record->objectForKey(p.get())) changed.push_back(p);
        if (auto it = d.offered.find(keyOf(truth)); it != d.offered.end()) d.offered.erase(it);
        // Appended to the running pull as an addition under the truth identifier, because the
        // client's own identifier went with the mapping. Open enumerators still reach it.
        d.addChange(d.makeChange(HarloChangeTypeAdd, truth, truth, entity, d.toClient(record, reverse, d.working.get(), true),
                                 d.restrictToHeld(record), d.working->sequence(truth), changed));
    }
}

// Looks in the mapping first and then among the info set for records that are not mapped yet. Null
// can mean an unknown record or one without info.
Ref<ZoObject> HarloSession::clientInfoForRecordWithIdentifier(const ZoString* recordIdentifier) {
    d_->checkLive();
    std::lock_guard<std::recursive_mutex> hold(d_->lock);
    Key id = keyOf(recordIdentifier);
    if (auto it = d_->mapping.find(id); it != d_->mapping.end()) return it->second.info;
    if (auto it = d_->pendingInfo.find(id); it != d_->pendingInfo.end()) return it->second;
    return nullptr;
}

void HarloSession::setClientInfo(ZoObject* info, const ZoString* recordIdentifier) {
    d_->checkLive();
    if (info) db::encode(info);  // a value the truth cannot keep is refused here
    std::lock_guard<std::recursive_mutex> hold(d_->lock);
    Key id = keyOf(recordIdentifier);
    // Copied, so later changes to the client's object do not reach the stored value.
    Ref<ZoObject> copy = info ? info->copy() : nullptr;
    // A mapped record takes the info directly, and null clears it. For an unmapped one it waits in
    // pendingInfo until a push or an acceptance makes the mapping.
    if (auto it = d_->mapping.find(id); it != d_->mapping.end()) it->second.info = copy;
    else if (copy) d_->pendingInfo[id] = copy;
    else d_->pendingInfo.erase(id);
}

// Stores the answers given so far and keeps the session open. If it breaks off later, what was
// committed here remains.
void HarloSession::clientCommittedAcceptedChanges() {
    d_->enter("clientCommittedAcceptedChanges");
    // Must come before lock is taken, because the mingle runs on another thread that needs the
    // same lock.
    d_->mingleIfNobodyAsked();
    std::lock_guard<std::recursive_mutex> hold(d_->lock);
    d_->commit(false);
}

// Commits for the last time, together with the dates of the sync and the removal of the session's
// row, and then closes the session. If the commit raises, the state is not set to Finished.
void HarloSession::finishSyncing() {
    d_->enter("finishSyncing");
    auto& d = *d_;
    d.mingleIfNobodyAsked();
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    d.commit(true);
    d.state = Finished;
    try {
        // Comes after the commit, so a failure here is only logged: the records are stored, and
        // raising would make a finished sync look like a failed one.
        plans::sessionEnded(*d.db, d.token, HarloPlanStatusFinished.get());
    } catch (const ZoRaised& raised) {
        ZoLog("tressel: the end of the plan of %@ could not be told: %@", d.client->clientIdentifier(),
              raised.exception()->reason().get());
    }
    std::lock_guard<std::mutex> tokens(gTokensLock);
    gTokens.erase(d.token);
}

// Does not go through checkLive, so it renews no lease and a session whose lease has run out can
// still be cancelled. Pushes and answers since the last commit are dropped; what was committed
// before stays.
void HarloSession::cancelSyncing() {
    HarloFaultPlan::check("cancelSyncing");
    if (d_->state.load() == Cancelled) raiseCancelled("it was cancelled");
    if (d_->state.load() == Finished)
        ZoException::raise(ZoInternalInconsistencyException, "the sync session of %@ has finished",
                           d_->client->clientIdentifier());
    d_->state = Cancelled;
    d_->dropRow();
    d_->discard();
}

// For a client that is busy with its own work between calls. enter renews the lease only when an
// eighth of it has passed, while this writes it each time: a ping at time t with a lease of 120
// seconds keeps the slot until t + 120.
void HarloSession::ping() {
    d_->enter("ping");
    std::lock_guard<std::mutex> hold(d_->leaseLock);
    double t = now();
    std::lock_guard<std::recursive_mutex> dbHold(d_->db->lock());
    db::Statement s(*d_->db, "UPDATE sessions SET lease = ? WHERE client = ? AND token = ?");
    s.bind(1, t + gLease.load()).bind(2, d_->client->clientIdentifier()).bind(3, d_->token).run();
    d_->renewedAt = t;
    d_->leaseEnd = t + gLease.load();
}

}  // namespace tressel
