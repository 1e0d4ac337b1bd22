/*
 * Keeps sync plans and settings as rows in SQLite tables, and counts session begins in process
 * memory. A session adds a running plan under its token when it begins and takes its client off
 * the pending plans that name it. When it ends, the row is deleted and its contents go out in a
 * distributed notification. Table access goes through ensureTables and the database's recursive
 * lock, while the begin counters have a mutex of their own and are not shared with other
 * processes.
 */
#include "HarloPlanStore.hpp"

#include <map>
#include <mutex>

#include "HarloProcess.hpp"
#include "tressel/HarloPlans.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace tressel::plans {

namespace {

std::mutex gBeginsLock;
// Per-client counters: a begin takes the next value of started as its generation, and a cancel
// copies started into cancelledUpTo. With two begins in flight a cancel sets cancelledUpTo to 2,
// so generations 1 and 2 are cancelled and the next begin, 3, is not.
struct Begins {
    std::uint64_t started = 0;
    std::uint64_t cancelledUpTo = 0;
};
std::map<std::u16string, Begins> gBegins;

}  // namespace

void ensureTables(db::Database& database) {
    // The lock is recursive, so a caller that already holds it can come through here without
    // blocking itself.
    std::lock_guard<std::recursive_mutex> hold(database.lock());
    database.exec(
        "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS client_settings(client TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
        " PRIMARY KEY(client, key));"
        "CREATE TABLE IF NOT EXISTS plans(token TEXT PRIMARY KEY, status TEXT NOT NULL, clients BLOB NOT NULL,"
        " entities BLOB NOT NULL, pid INTEGER NOT NULL);");
}

Ref<ZoObject> setting(db::Database& database, const char* key) {
    ensureTables(database);
    std::lock_guard<std::recursive_mutex> hold(database.lock());
    db::Statement s(database, "SELECT value FROM settings WHERE key = ?");
    s.bind(1, std::string(key));
    return s.step() ? db::decode(s.blob(0)) : nullptr;
}

void setSetting(db::Database& database, const char* key, const ZoObject* value) {
    ensureTables(database);
    std::lock_guard<std::recursive_mutex> hold(database.lock());
    // A null value deletes the row, so a later setting() returns null and syncEnabled, for one,
    // falls back to its default.
    if (!value) {
        db::Statement s(database, "DELETE FROM settings WHERE key = ?");
        s.bind(1, std::string(key)).run();
        return;
    }
    db::Statement s(database, "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    s.bind(1, std::string(key)).bindBlob(2, db::encode(value)).run();
}

bool syncEnabled(db::Database& database) {
    Ref<ZoObject> nHeld = setting(database, "Enabled");
    auto* n = cast<ZoNumber>(nHeld.get());
    // A missing value, or one that is not a number, counts as enabled; only a stored false number
    // turns sync off.
    return !n || n->boolValue();
}

void sessionBegan(db::Database& database, const ZoString* client, const std::string& token,
                  const ZoArray* entityNames) {
    ensureTables(database);
    std::lock_guard<std::recursive_mutex> hold(database.lock());
    db::Statement s(database, "INSERT OR REPLACE INTO plans(token, status, clients, entities, pid) VALUES(?, ?, ?, ?, ?)");
    auto entities = ZoDictionary::dictionaryWithObjectForKey(
        entityNames ? const_cast<ZoArray*>(entityNames) : ZoArray::array().get(), const_cast<ZoString*>(client));
    s.bind(1, token).bind(2, HarloPlanStatusRunning.get()).bindBlob(3, db::encode(ZoArray::arrayWithObject(const_cast<ZoString*>(client))));
    s.bindBlob(4, db::encode(entities)).bind(5, process::currentId()).run();
    // Pending one-shot plans of this client are served by this session.
    std::vector<std::pair<std::string, Ref<ZoArray>>> pending;
    {
        // The rows are gathered first and changed after this statement is gone, so the table is
        // not altered under a running SELECT.
        db::Statement p(database, "SELECT token, clients FROM plans WHERE status = ?");
        p.bind(1, HarloPlanStatusPending.get());
        while (p.step()) pending.emplace_back(p.utf8(0), cast<ZoArray>(db::decode(p.blob(1))));
    }
    for (auto& [t, clients] : pending) {
        if (!clients || !clients->containsObject(client)) continue;
        auto rest = ZoMutableArray::arrayWithArray(clients);
        rest->removeObject(client);
        // For a pending plan of clients A and B, A's begin leaves B in the row and B's begin then
        // deletes it.
        if (rest->count() == 0) {
            db::Statement d(database, "DELETE FROM plans WHERE token = ?");
            d.bind(1, t).run();
        } else {
            db::Statement u(database, "UPDATE plans SET clients = ? WHERE token = ?");
            u.bindBlob(1, db::encode(rest)).bind(2, t).run();
        }
    }
}

void sessionEnded(db::Database& database, const std::string& token, const ZoString* status) {
    Ref<ZoArray> clients;
    Ref<ZoDictionary> entities;
    {
        // The row is read and deleted under one hold of the lock, which ends with this block,
        // before the notification is posted. An unknown token returns without posting, so ending
        // the same session again posts nothing.
        ensureTables(database);
        std::lock_guard<std::recursive_mutex> hold(database.lock());
        db::Statement s(database, "SELECT clients, entities FROM plans WHERE token = ?");
        s.bind(1, token);
        if (!s.step()) return;
        clients = cast<ZoArray>(db::decode(s.blob(0)));
        entities = cast<ZoDictionary>(db::decode(s.blob(1)));
        db::Statement d(database, "DELETE FROM plans WHERE token = ?");
        d.bind(1, token).run();
    }
    auto names = ZoMutableArray::array();
    if (entities) {
        // entities maps a client to its list of names; the lists are joined with duplicates
        // dropped.
        for (const auto& e : entities->entries())
            if (auto* list = cast<ZoArray>(e.value.get()))
                for (const auto& n : *list)
                    if (!names->containsObject(n.get())) names->addObject(n.get());
    }
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(const_cast<ZoString*>(status), HarloPlanStatusKey.get());
    // Empty lists are left out of the info, so a receiver must expect these keys to be absent.
    if (names->count()) info->setObject(names, HarloPlanEntityNamesKey.get());
    if (clients && clients->count()) info->setObject(clients, HarloPlanClientIdentifiersKey.get());
    ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(HarloPlanChangedNotification.get(),
                                                                          HarloPlanEndedObject.get(), info);
}

std::uint64_t beginStarted(const ZoString* client) {
    std::lock_guard<std::mutex> hold(gBeginsLock);
    return ++gBegins[client ? client->u16() : u""].started;
}

bool beginCancelled(const ZoString* client, std::uint64_t generation) {
    std::lock_guard<std::mutex> hold(gBeginsLock);
    return generation <= gBegins[client ? client->u16() : u""].cancelledUpTo;
}

void cancelBegins(const ZoString* client) {
    std::lock_guard<std::mutex> hold(gBeginsLock);
    auto& b = gBegins[client ? client->u16() : u""];
    b.cancelledUpTo = b.started;
}

}  // namespace tressel::plans
