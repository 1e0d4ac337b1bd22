// The framework-wide switches, resets, providers, plans and client settings.
#include <set>

#include "HarloCalls.hpp"
#include "HarloDatabase.hpp"
#include "HarloPlanStore.hpp"
#include "HarloProcess.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloPlans.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HarloSyncPlan, ZoObject)

namespace {

// The result is a plain reference and owns nothing. Callers that use it beyond one statement keep
// the shared pointer in a local, so the database outlives a closeTruth on another thread.
db::Database& need(const std::shared_ptr<db::Database>& d) {
    if (!d) ZoException::raise(HarloTruthException, "the truth file cannot be opened");
    return *d;
}

// Starts the tool on its own: no wait, no handle, no inherited session.
bool startDetached(const std::string& path, const std::string& clientId) {
#ifdef _WIN32
    auto wide = [](const std::string& t) {
        // UTF-16 never needs more units than UTF-8 has bytes, so the byte count plus a terminator
        // is room enough. The returned count includes the terminator: three bytes for "né" give a
        // buffer of 4, a count of 3 and a final length of 2. A failed conversion gives an empty
        // string.
        std::wstring w(t.size() + 1, L'\0');
        const int n = MultiByteToWideChar(CP_UTF8, 0, t.c_str(), -1, w.data(), static_cast<int>(w.size()));
        w.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
        return w;
    };
    // One argument as the started program's command-line reader gives it back.
    auto quoted = [](const std::wstring& a) {
        std::wstring out = L"\"";
        std::size_t slashes = 0;
        for (wchar_t c : a) {
            if (c == L'\\') {
                ++slashes;
                continue;
            }
            // Backslashes are special only in front of a quote. One backslash followed by a quote
            // is written as three backslashes and the quote, while one before a letter stays
            // single.
            out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
            slashes = 0;
            out += c;
        }
        // Trailing backslashes are doubled because the closing quote follows them. A path ending
        // in one backslash gets two; otherwise that backslash would escape the closing quote.
        out.append(slashes * 2, L'\\');
        return out + L"\"";
    };
    const std::wstring program = wide(path);
    // Not const, because CreateProcessW may write into the command line buffer it is given.
    std::wstring line = quoted(program) + L" --sync " + quoted(wide(clientId));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The program's own path as the application: nothing is looked up.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
        return false;
    // Closing both handles does not stop the new process; it only gives up this side's hold on it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
#else
    // A double fork: the middle process starts a new session, forks again and exits at once. The
    // tool is thereby orphaned and reaped by the system, so it leaves no zombie here.
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        // The path is passed to execv as it stands, without a PATH search. If that fails, the
        // process ends with 127 through _exit, which skips the exit handlers copied from the
        // parent.
        const char* argv[] = {path.c_str(), "--sync", clientId.c_str(), nullptr};
        ::execv(path.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    // Reaps the middle process, which ends right away, so this wait is short. It is repeated when
    // a signal interrupts it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // True tells that the first fork worked; whether the tool itself could be executed is not
    // reported back.
    return true;
#endif
}

// Reads one value from the row for this client and key, or null if there is none. Values are
// stored encoded, so strings and arrays share the same column.
Ref<ZoObject> clientSetting(const HarloClient* c, const char* key) {
    auto& d = need(c->database());
    plans::ensureTables(d);
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    db::Statement s(d, "SELECT value FROM client_settings WHERE client = ? AND key = ?");
    s.bind(1, c->clientIdentifier()).bind(2, std::string(key));
    return s.step() ? db::decode(s.blob(0)) : nullptr;
}

void setClientSetting(const HarloClient* c, const char* key, const ZoObject* value) {
    auto& d = need(c->database());
    plans::ensureTables(d);
    std::lock_guard<std::recursive_mutex> hold(d.lock());
    // Null deletes the row, so a later read gives null again, just as for a setting that was never
    // made.
    if (!value) {
        db::Statement s(d, "DELETE FROM client_settings WHERE client = ? AND key = ?");
        s.bind(1, c->clientIdentifier()).bind(2, std::string(key)).run();
        return;
    }
    // Inserts or overwrites in one statement, so callers need not know whether the setting exists.
    db::Statement s(d, "INSERT INTO client_settings(client, key, value) VALUES(?, ?, ?) "
                       "ON CONFLICT(client, key) DO UPDATE SET value = excluded.value");
    s.bind(1, c->clientIdentifier()).bind(2, std::string(key)).bindBlob(3, db::encode(value)).run();
}

}  // namespace

// ---- HarloSyncPlan ----

Ref<HarloSyncPlan> HarloSyncPlan::plan(ZoString* status, ZoArray* participants, ZoDictionary* entities) {
    // Missing participants or entities become empty collections, which lets the methods below use
    // the entities without a null check.
    auto p = make<HarloSyncPlan>();
    p->status_ = status;
    p->participants_ = participants ? participants : ZoArray::array().get();
    p->entities_ = entities ? entities : ZoDictionary::dictionary().get();
    return p;
}

// The union of the names over all clients, each listed once in the order first met: lists [X, Y]
// and [Y, Z], visited in that order, give [X, Y, Z]. Values that are not arrays are passed over.
Ref<ZoArray> HarloSyncPlan::entityNames() const {
    auto out = ZoMutableArray::array();
    for (const auto& e : entities_->entries())
        if (auto* list = cast<ZoArray>(e.value.get()))
            for (const auto& n : *list)
                if (!out->containsObject(n.get())) out->addObject(n.get());
    return out;
}

// A client outside the plan gets an empty array, so callers can iterate without a null check.
Ref<ZoArray> HarloSyncPlan::entityNamesForClientIdentifier(const ZoString* client) const {
    auto* list = cast<ZoArray>(entities_->objectForKey(client));
    return list ? Ref<ZoArray>(list) : ZoArray::array();
}

// ---- HarloManager ----

bool HarloManager::isEnabled() {
    frameworkCall("isEnabled");
    return plans::syncEnabled(need(database()));
}

void HarloManager::setEnabled(bool enabled) {
    frameworkCall("setEnabled:");
    plans::setSetting(need(database()), "Enabled", ZoNumber::numberWithBool(enabled));
}

// Empties the truth's records, mappings and waits, and takes the last-sync and replace entries out
// of every readable client state. Clients stay registered and keep their other state. All of it
// happens in one transaction.
void HarloManager::resetSyncData() {
    frameworkCall("resetSyncData");
    auto truthFile = database();
    auto& d = need(truthFile);
    db::Database::Transaction t(d);
    d.exec("DELETE FROM records; DELETE FROM mappings; DELETE FROM waits;");
    // The states are collected first, so the SELECT on clients is finished before the same table
    // is updated.
    std::vector<std::pair<std::string, Ref<ZoDictionary>>> states;
    {
        db::Statement s(d, "SELECT id, state FROM clients");
        while (s.step()) states.emplace_back(s.utf8(0), cast<ZoDictionary>(db::decode(s.blob(1))));
    }
    for (auto& [id, st] : states) {
        // A state that does not decode to a dictionary is left as stored.
        if (!st) continue;
        auto next = ZoMutableDictionary::dictionaryWithDictionary(st);
        next->removeObjectForKey(clientstate::LastSync.get());
        next->removeObjectForKey(clientstate::Replace.get());
        db::Statement up(d, "UPDATE clients SET state = ? WHERE id = ?");
        up.bindBlob(1, db::encode(next)).bind(2, id).run();
    }
    t.commit();
}

// Lists the stored plans in row order and tidies up on the way: a plan marked running whose
// process is gone is ended as cancelled and left out of the result.
Ref<ZoArray> HarloManager::allSyncPlans() {
    frameworkCall("allSyncPlans");
    auto truthFile = database();
    auto& d = need(truthFile);
    plans::ensureTables(d);
    struct Row {
        std::string token;
        Ref<ZoString> status;
        Ref<ZoArray> clients;
        Ref<ZoDictionary> entities;
        std::int64_t pid;
    };
    // Rows are copied out under the lock, and the statement ends with it, before sessionEnded is
    // called for stale plans.
    std::vector<Row> rows;
    {
        std::lock_guard<std::recursive_mutex> hold(d.lock());
        db::Statement s(d, "SELECT token, status, clients, entities, pid FROM plans ORDER BY rowid");
        while (s.step())
            rows.push_back({s.utf8(0), s.text(1), cast<ZoArray>(db::decode(s.blob(2))),
                            cast<ZoDictionary>(db::decode(s.blob(3))), s.integer(4)});
    }
    auto out = ZoMutableArray::array();
    for (auto& r : rows) {
        bool running = r.status && r.status->isEqualToString(HarloPlanStatusRunning.utf8());
        // Only running plans are tested, since a pending one need not have a live process behind
        // it. This process's own plans skip the probe.
        if (running && r.pid != process::currentId() && !process::isAlive(r.pid)) {
            plans::sessionEnded(d, r.token, HarloPlanStatusCancelled.get());
            continue;
        }
        out->addObject(HarloSyncPlan::plan(r.status, r.clients, r.entities));
    }
    return out;
}

// Stores one pending plan covering the registered clients in the list, then starts the alert tool
// of each that has one. Null, foreign or unregistered elements are skipped.
void HarloManager::setOneShotSyncGroupWithClients(const ZoArray* clients, const ZoArray* entityNames) {
    frameworkCall("setOneShotSyncGroupWithClients:entityNames:");
    auto truthFile = database();
    auto& d = need(truthFile);
    plans::ensureTables(d);
    auto ids = ZoMutableArray::array();
    auto entities = ZoMutableDictionary::dictionary();
    std::vector<std::pair<std::string, std::string>> tools;
    if (clients) {
        for (const auto& o : *clients) {
            auto* c = cast<HarloClient>(o.get());
            if (!c || !c->isRegistered()) continue;
            ids->addObject(c->clientIdentifier());
            // Given names apply to every client alike; without them each client takes part with
            // its own enabled entities.
            Ref<ZoArray> names = entityNames ? Ref<ZoArray>(const_cast<ZoArray*>(entityNames)) : c->enabledEntityNames();
            entities->setObject(names ? names.get() : ZoArray::array().get(), c->clientIdentifier());
            if (auto tool = c->alertToolPath()) tools.emplace_back(tool->utf8(), c->clientIdentifier()->utf8());
        }
    }
    // With no usable client nothing is stored and no tool is started.
    if (ids->count() == 0) return;
    {
        std::lock_guard<std::recursive_mutex> hold(d.lock());
        db::Statement s(d, "INSERT INTO plans(token, status, clients, entities, pid) VALUES(?, ?, ?, ?, ?)");
        // The process id keeps tokens of different processes apart and the sequence number those
        // of one process, as in oneshot-4711-12.
        s.bind(1, "oneshot-" + std::to_string(process::currentId()) + "-" + std::to_string(d.nextSequence()));
        s.bind(2, HarloPlanStatusPending.get()).bindBlob(3, db::encode(ids)).bindBlob(4, db::encode(entities));
        s.bind(5, process::currentId()).run();
    }
    // Tools start after the plan row is written and the lock released. A tool that fails to start
    // is logged; the plan and the other tools go ahead.
    for (auto& [tool, id] : tools)
        if (!startDetached(tool, id)) ZoLog("tressel: the alert tool %s of %s could not be started", tool.c_str(), id.c_str());
}

Ref<ZoDictionary> HarloManager::availableApplicationProviders() {
    frameworkCall("availableApplicationProviders");
    // The cast yields a raw pointer into this object, so the reference must be held while that
    // pointer is in use. The same pattern recurs wherever a setting is read below.
    Ref<ZoObject> pHeld = plans::setting(need(database()), "Providers");
    auto* p = cast<ZoDictionary>(pHeld.get());
    return p ? Ref<ZoDictionary>(p) : ZoDictionary::dictionary();
}

// Adds a provider to the list of its data class, replacing an entry with the same client
// identifier. Arguments are checked before the truth is touched, so bad input changes nothing.
void HarloManager::addApplicationProvider(const ZoDictionary* description, const ZoString* dataClassName) {
    if (!description || !dataClassName || !cast<ZoString>(description->objectForKey(HarloProviderClientIdentifierKey.get())))
        ZoException::raise(ZoInvalidArgumentException, "a provider needs a client identifier and a data class");
    auto truthFile = database();
    auto& d = need(truthFile);
    // Reading the dictionary, changing it and writing it back belong in one transaction, because
    // the whole dictionary is stored as a single setting.
    db::Database::Transaction t(d);
    // The manager's lock is never taken under the truth's.
    Ref<ZoObject> held = plans::setting(d, "Providers");
    auto* current = cast<ZoDictionary>(held.get());
    auto all = current ? ZoMutableDictionary::dictionaryWithDictionary(current) : ZoMutableDictionary::dictionary();
    auto list = ZoMutableArray::array();
    auto* id = description->objectForKey(HarloProviderClientIdentifierKey.get());
    // Copies the entries with other identifiers. With A and B stored, adding a new B gives A
    // followed by the new B; elements that are not dictionaries are dropped.
    if (auto* old = cast<ZoArray>(all->objectForKey(dataClassName)))
        for (const auto& e : *old)
            if (auto* od = cast<ZoDictionary>(e.get()); od && !id->isEqual(od->objectForKey(HarloProviderClientIdentifierKey.get())))
                list->addObject(od);
    list->addObject(const_cast<ZoDictionary*>(description));
    all->setObject(list, const_cast<ZoString*>(dataClassName));
    plans::setSetting(d, "Providers", all);
    t.commit();
}

// Gives null when the class has no designation, and also for a null class name.
Ref<ZoString> HarloManager::designatedProviderNameForDataClassName(const ZoString* dataClassName) {
    frameworkCall("designatedProviderNameForDataClassName:");
    Ref<ZoObject> allHeld = plans::setting(need(database()), "Designated");
    auto* all = cast<ZoDictionary>(allHeld.get());
    return all && dataClassName ? Ref<ZoString>(cast<ZoString>(all->objectForKey(dataClassName))) : nullptr;
}

// Sets the provider for a data class; a null provider name removes the designation. The class name
// is required, as it is the key.
void HarloManager::setDesignatedProviderName(const ZoString* providerName, const ZoString* dataClassName) {
    frameworkCall("setDesignatedProviderName:forDataClassName:");
    if (!dataClassName) ZoException::raise(ZoInvalidArgumentException, "no data class");
    auto truthFile = database();
    // As in addApplicationProvider, the database is fetched before the transaction begins, which
    // keeps the lock order.
    auto& d = need(truthFile);
    db::Database::Transaction t(d);
    Ref<ZoObject> oldHeld = plans::setting(d, "Designated");
    auto* old = cast<ZoDictionary>(oldHeld.get());
    auto all = old ? ZoMutableDictionary::dictionaryWithDictionary(old) : ZoMutableDictionary::dictionary();
    if (providerName) all->setObject(const_cast<ZoString*>(providerName), const_cast<ZoString*>(dataClassName));
    else all->removeObjectForKey(dataClassName);
    plans::setSetting(d, "Designated", all);
    t.commit();
}

// ---- HarloClient settings ----

Ref<ZoString> HarloClient::alertToolPath() const {
    frameworkCall("alertToolPath");
    return cast<ZoString>(clientSetting(this, "AlertToolPath"));
}
void HarloClient::setAlertToolPath(const ZoString* path) {
    frameworkCall("setAlertToolPath:");
    setClientSetting(this, "AlertToolPath", path);
}
Ref<ZoString> HarloClient::imagePath() const { return cast<ZoString>(clientSetting(this, "ImagePath")); }
void HarloClient::setImagePath(const ZoString* path) {
    frameworkCall("setImagePath:");
    setClientSetting(this, "ImagePath", path);
}
Ref<ZoString> HarloClient::clientType() const {
    frameworkCall("clientType");
    return cast<ZoString>(clientSetting(this, "ClientType"));
}
void HarloClient::setClientType(const ZoString* type) { setClientSetting(this, "ClientType", type); }

// What is stored is the list of excluded types, so a client without the setting synchronizes with
// every type. A null type also gives true.
bool HarloClient::shouldSynchronizeWithClientsOfType(const ZoString* type) const {
    Ref<ZoObject> offHeld = clientSetting(this, "NotWithTypes");
    auto* off = cast<ZoArray>(offHeld.get());
    return !(off && type && off->containsObject(type));
}

void HarloClient::setShouldSynchronize(bool should, const ZoString* type) {
    frameworkCall("setShouldSynchronize:withClientsOfType:");
    if (!type) return;
    Ref<ZoObject> oldHeld = clientSetting(this, "NotWithTypes");
    auto* old = cast<ZoArray>(oldHeld.get());
    auto off = old ? ZoMutableArray::arrayWithArray(old) : ZoMutableArray::array();
    // Removed first in both cases, so excluding a type twice does not list it twice. With one type
    // stored, passing false leaves that one entry and passing true leaves an empty list.
    off->removeObject(type);
    if (!should) off->addObject(const_cast<ZoString*>(type));
    setClientSetting(this, "NotWithTypes", off);
}

// ---- HarloSession ----

void HarloSession::cancelPreviousBeginSessionWithClient(HarloClient* client) {
    // Cancelling goes by client identifier and not by a session object, so the caller needs no
    // session at hand. A null client is ignored.
    if (client) plans::cancelBegins(client->clientIdentifier());
}

}  // namespace tressel
