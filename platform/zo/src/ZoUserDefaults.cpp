/*
 * Keeps per-domain preferences in memory and merges them into property list files. ZoPreferences
 * works on one process-wide Store: a domain is read on first use, changes go into its values and
 * its pending list, and they reach the disk only through appSynchronize, synchronizeAll or the
 * exit hook. ZoUserDefaults adds a domain name and a set of registered fallback values, and
 * converts types on reading. The store's lock guards all domains, while each defaults object's own
 * lock guards only its registered values.
 */
#include "zo/ZoUserDefaults.hpp"

#include "sys/zo_sys.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "zo/ZoBundle.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoPropertyList.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoUserDefaults, ZoObject)

namespace {

// values is what readers see: the file as last read or written, with pending already applied.
// pending and replaceAll describe the work still owed to the disk; the domain is clean when
// pending is empty and replaceAll is false.
struct Domain {
    bool loaded = false;
    Ref<ZoMutableDictionary> values;
    // Keys changed since the last write; a null value means removed.
    std::map<std::string, Ref<ZoObject>> pending;
    bool replaceAll = false;  // setDomain/removeDomain: the disk contents go
};

// The helpers domainFor, markChanged and writeDomain take no lock themselves; their callers must
// hold this one.
struct Store {
    std::recursive_mutex lock;
    std::map<std::string, Domain> domains;
    bool exitHook = false;
};

Store& store() {
    static Store* s = new Store;  // outlives the exit hook
    return *s;
}

// 0 or the errno value of the folder that could not be made.
int mkdirs(const std::string& path) {
    std::string cur;
    // Runs one step past the end so that the last component is made too. "/a/b" makes "/a" at the
    // second slash and "/a/b" at the end; the empty prefix before the first slash is skipped.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || sys::isSeparator(path[i])) {
            if (!cur.empty()) {
                int e = sys::makeFolder(cur);
                // An existing folder is the normal case on all but the first write, so EEXIST is
                // no failure.
                if (e && e != EEXIST) return e;
            }
        }
        if (i < path.size()) cur.push_back(path[i]);
    }
    return 0;
}

// The result is never null. A file that is missing, cannot be read or is empty gives an empty
// dictionary without an error.
Ref<ZoMutableDictionary> readFile(const std::string& path) {
    auto data = ZoData::dataWithContentsOfFile(ZoStr(path));
    if (!data || data->length() == 0) return ZoMutableDictionary::dictionary();
    Ref<ZoError> err;
    auto plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, &err);
    auto* d = cast<ZoDictionary>(plist.get());
    if (!d) {
        // Keep the damaged file aside rather than writing over it unseen.
        std::string aside = path + ".damaged";
        sys::renameFile(path, aside);
        ZoLog("preferences file %s is damaged (%@); moved to %s", path.c_str(),
              err ? err->localizedDescription().get() : nullptr, aside.c_str());
        return ZoMutableDictionary::dictionary();
    }
    return ZoMutableDictionary::dictionaryWithDictionary(d);
}

// Values are kept as immutable deep copies, so no holder can change them
// behind the store's back.
Ref<ZoObject> deepCopy(ZoObject* v) {
    // Writing to a property list and reading it back as immutable copies nested containers as
    // well, which a plain dictionary copy need not do.
    auto data = ZoPropertyListSerialization::dataWithPropertyList(v, ZoPropertyListBinaryFormat_v1_0);
    return data ? ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable) : nullptr;
}

void exitHook() { ZoPreferences::synchronizeAll(); }

// Returns the domain, reading its file if it is not loaded. The reference stays good while other
// domains are added, because std::map does not move its nodes, but dropCaches may erase a clean
// domain, so do not keep it past the lock.
Domain& domainFor(const std::string& name) {
    Store& s = store();
    Domain& d = s.domains[name];
    if (!d.loaded) {
        auto path = ZoPreferences::pathForDomain(ZoStr(name));
        // A name that pathForDomain refuses still works as a domain in memory; only writing it
        // fails.
        d.values = path ? readFile(path->utf8()) : ZoMutableDictionary::dictionary();
        // Unsaved changes go on top of what was read, so that a load cannot hide them.
        for (auto& [k, v] : d.pending) {
            if (v) d.values->setObject(v, k);
            else d.values->removeObjectForKey(k);
        }
        d.loaded = true;
    }
    return d;
}

// Registers the exit hook at the first change, and once only. A process that merely reads
// preferences never registers it.
void markChanged() {
    Store& s = store();
    if (!s.exitHook) {
        s.exitHook = true;
        std::atexit(exitHook);
    }
}

// Writes by merging, not by dumping values. Say this process cached A=1, B=1 and set A=3, while
// another has since saved B=2: the file is read again, pending {A=3} is applied, and A=3, B=2 is
// written. Writing the cached values would have put B back to 1.
bool writeDomain(const std::string& name, Domain& d, Ref<ZoError>* error) {
    auto path = ZoPreferences::pathForDomain(ZoStr(name));
    if (!path) {
        ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoFileWriteUnknownError,
                                                        ZoString::stringWithFormat("No preferences file for the domain \"%s\"", name.c_str())));
        return false;
    }
    std::string file = path->utf8();
    std::string folder = path->stringByDeletingLastPathComponent()->utf8();
    if (int e = mkdirs(folder)) {
        ZoSetError(error, ZoError::posixError(e, ZoStr(folder)));
        return false;
    }
    // One writer at a time per domain, across processes.
    std::string lockPath = file + ".lock";
    // Must be taken before the file is read below. Otherwise another process could save between
    // the read and the write, and its change would be lost.
    sys::FileLock held;
    if (int e = held.lock(lockPath)) {
        ZoSetError(error, ZoError::posixError(e, ZoStr(lockPath)));
        return false;
    }
    Ref<ZoMutableDictionary> merged = d.replaceAll ? ZoMutableDictionary::dictionary() : readFile(file);
    for (auto& [k, v] : d.pending) {
        if (v) merged->setObject(v, k);
        else merged->removeObjectForKey(k);
    }
    bool ok = true;
    // The file is deleted only if the whole domain was replaced by nothing. Removing keys one by
    // one until none are left writes an empty dictionary instead.
    if (merged->count() == 0 && d.replaceAll) {
        // ENOENT is fine here: the domain was never saved, so there is nothing to delete.
        if (int e = sys::removeFile(file); e && e != ENOENT) {
            ZoSetError(error, ZoError::posixError(e, path));
            ok = false;
        }
    } else {
        ok = ZoPropertyListSerialization::writePropertyListToFile(merged, path, ZoPropertyListBinaryFormat_v1_0, true, error);
    }
    // The bookkeeping is cleared only after success, so a failed write leaves pending and
    // replaceAll in place for the next attempt. Taking over merged also brings in what other
    // processes saved.
    if (ok) {
        d.values = merged;
        d.pending.clear();
        d.replaceAll = false;
        d.loaded = true;
    }
    return ok;
}

bool isPlist(ZoObject* v) { return ZoPropertyListSerialization::propertyListIsValidForFormat(v, ZoPropertyListBinaryFormat_v1_0); }

}  // namespace

// The environment is consulted at each call, and an empty variable counts as unset. A domain
// already loaded keeps its values if the folder changes.
Ref<ZoString> ZoPreferences::preferencesFolder() {
    if (const char* dir = std::getenv("ZO_PREFERENCES_DIR"); dir && *dir) return ZoStr(dir);
    if (std::string base = sys::applicationDataFolder(); !base.empty())
        return ZoString::stringWithFormat("%s/Ostrel/Preferences", base.c_str());
    return ZoStr("/tmp/Ostrel/Preferences");
}

// The name becomes a file name, so anything that could point outside the folder is refused:
// separators, control characters and a leading dot, which covers "..". Null also comes back for an
// empty name or one longer than 200.
Ref<ZoString> ZoPreferences::pathForDomain(const ZoString* domain) {
    if (!domain || domain->length() == 0 || domain->length() > 200) return nullptr;
    std::string name = domain->utf8();
    if (name == "." || name == ".." || name[0] == '.') return nullptr;
    // The loop variable is unsigned on purpose. As signed char the bytes of non-ASCII UTF-8 text
    // would be negative, and the test against 0x20 would refuse them.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20) return nullptr;
    return preferencesFolder()->stringByAppendingPathComponent(ZoString::stringWithFormat("%s.plist", name.c_str()));
}

// Hands out the stored object itself. That works because setAppValue and setDomain store immutable
// deep copies.
Ref<ZoObject> ZoPreferences::copyAppValue(const ZoString* key, const ZoString* domain) {
    if (!key || !domain) return nullptr;
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    Domain& d = domainFor(domain->utf8());
    return d.values->objectForKey(key);
}

// A null value removes the key. The change is visible to readers at once but stays in memory until
// a synchronize. Arguments are checked before the lock is taken, so a raise leaves the store
// unchanged.
void ZoPreferences::setAppValue(const ZoString* key, ZoObject* value, const ZoString* domain) {
    if (!key || !domain) ZoException::raise(ZoInvalidArgumentException, "preferences need a key and a domain");
    if (value && !isPlist(value))
        ZoException::raise(ZoInvalidArgumentException, "a preference value must be a property list (key %@)", key);
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    Domain& d = domainFor(domain->utf8());
    std::string k = key->utf8();
    Ref<ZoObject> copy = value ? deepCopy(value) : nullptr;
    if (copy) d.values->setObject(copy, k);
    else d.values->removeObjectForKey(k);
    // A null entry is kept as a note of the removal. Without it the merge in writeDomain would
    // find the key in the file and bring it back.
    d.pending[k] = copy;
    markChanged();
}

bool ZoPreferences::appSynchronize(const ZoString* domain, Ref<ZoError>* error) {
    if (!domain) return false;
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    std::string name = domain->utf8();
    // Looks the domain up without loading it, because writeDomain reads the file itself.
    Domain& d = s.domains[name];
    if (d.pending.empty() && !d.replaceAll) {
        // Nothing of ours to write: read again, to see other processes' changes.
        d.loaded = false;
        domainFor(name);
        return true;
    }
    return writeDomain(name, d, error);
}

Ref<ZoArray> ZoPreferences::copyKeyList(const ZoString* domain) {
    if (!domain) return ZoArray::array();
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    return domainFor(domain->utf8()).values->allKeys();
}

// The dictionary is a snapshot: later changes to the domain do not show in it.
Ref<ZoDictionary> ZoPreferences::copyDomain(const ZoString* domain) {
    if (!domain) return nullptr;
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    return ZoDictionary::dictionaryWithDictionary(domainFor(domain->utf8()).values);
}

// Replaces a whole domain, in memory only until the next synchronize. Null values empty it, and
// writeDomain then deletes the file.
void ZoPreferences::setDomain(const ZoDictionary* values, const ZoString* domain) {
    if (!domain) ZoException::raise(ZoInvalidArgumentException, "preferences need a domain");
    if (values && !isPlist(const_cast<ZoDictionary*>(values)))
        ZoException::raise(ZoInvalidArgumentException, "a preferences domain must be a property list");
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Called for its effect on loaded: with that set, no later domainFor reads the old file over
    // the new values.
    Domain& d = domainFor(domain->utf8());
    d.values = ZoMutableDictionary::dictionary();
    if (values) d.values->addEntriesFromDictionary(cast<ZoDictionary>(deepCopy(const_cast<ZoDictionary*>(values))));
    d.pending.clear();
    // Every new key goes into pending because writeDomain, seeing replaceAll, starts from an empty
    // dictionary and takes its contents from pending alone.
    d.values->forEach([&](ZoObject* k, ZoObject* v) { d.pending[static_cast<ZoString*>(k)->utf8()] = v; });
    d.replaceAll = true;
    markChanged();
}

void ZoPreferences::removeDomain(const ZoString* domain) { setDomain(nullptr, domain); }

// Errors are not reported, as the exit hook has no one to tell. A domain that fails keeps its
// pending changes and does not stop the others.
void ZoPreferences::synchronizeAll() {
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (auto& [name, d] : s.domains)
        if (!d.pending.empty() || d.replaceAll) writeDomain(name, d, nullptr);
}

// Forgets clean domains, which are then read from disk at their next use. Domains with unsaved
// changes stay, since erasing them would lose those changes.
void ZoPreferences::dropCaches() {
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (auto it = s.domains.begin(); it != s.domains.end();) {
        if (it->second.pending.empty() && !it->second.replaceAll) it = s.domains.erase(it);
        else ++it;
    }
}

// ZoUserDefaults -----------------------------------------------------------------

namespace {
std::mutex& standardLock() {
    // Allocated and never freed, so the lock still works while static objects are being destroyed
    // at exit.
    static std::mutex* m = new std::mutex;
    return *m;
}
// Gives the slot by reference so that callers can assign to it. Hold standardLock around every
// use.
ZoUserDefaults*& standardSlot() {
    static ZoUserDefaults* p = nullptr;
    return p;
}
}  // namespace

// Objects for the same domain share its stored values through ZoPreferences, but each has its own
// registered defaults.
Ref<ZoUserDefaults> ZoUserDefaults::userDefaultsForDomain(const ZoString* domain) {
    auto u = make<ZoUserDefaults>();
    u->domain_ = domain ? ZoString::stringWithString(domain) : ZoProcessInfo::processInfo()->processName();
    u->registered_ = ZoMutableDictionary::dictionary();
    return u;
}

ZoUserDefaults* ZoUserDefaults::standardUserDefaults() {
    std::lock_guard<std::mutex> g(standardLock());
    if (!standardSlot()) {
        Ref<ZoString> domain;
        if (auto* b = ZoBundle::mainBundle()) domain = b->bundleIdentifier();
        if (!domain || domain->length() == 0) domain = ZoProcessInfo::processInfo()->processName();
        // The slot keeps the reference that leak() gives up, and resetStandardUserDefaults
        // releases it. Callers get a borrowed pointer, which they must not use after a reset
        // unless they hold a reference of their own.
        standardSlot() = userDefaultsForDomain(domain).leak();
    }
    return standardSlot();
}

// Empties the slot under the lock but saves outside it, so other threads do not wait for file
// work. Registered defaults go with the old object and must be registered again on the next one.
void ZoUserDefaults::resetStandardUserDefaults() {
    ZoUserDefaults* old;
    {
        std::lock_guard<std::mutex> g(standardLock());
        old = standardSlot();
        standardSlot() = nullptr;
    }
    if (old) {
        old->synchronize();
        old->release();
    }
}

// A stored value wins over a registered one. The store's lock is released before lock_ is taken,
// so the two are not held together.
Ref<ZoObject> ZoUserDefaults::objectForKey(const ZoString* key) const {
    if (!key) return nullptr;
    if (auto v = ZoPreferences::copyAppValue(key, domain_)) return v;
    std::lock_guard<std::mutex> g(lock_);
    return registered_->objectForKey(key);
}

Ref<ZoObject> ZoUserDefaults::objectForKey(std::string_view key) const {
    auto k = ZoString::stringWithUTF8String(key);
    return objectForKey(k.get());
}

// Numbers are turned into text here. The array, dictionary and data getters convert nothing and
// give null for another type.
Ref<ZoString> ZoUserDefaults::stringForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (auto* s = cast<ZoString>(v.get())) return s;
    if (auto* n = cast<ZoNumber>(v.get())) return n->stringValue();
    return nullptr;
}
Ref<ZoArray> ZoUserDefaults::arrayForKey(std::string_view key) const { return cast<ZoArray>(objectForKey(key)); }
Ref<ZoDictionary> ZoUserDefaults::dictionaryForKey(std::string_view key) const {
    return cast<ZoDictionary>(objectForKey(key));
}
Ref<ZoData> ZoUserDefaults::dataForKey(std::string_view key) const { return cast<ZoData>(objectForKey(key)); }

// A missing key and a value of another type both give false, so use objectForKey to tell "not set"
// from "set to false". The integer and double getters do the same with 0.
bool ZoUserDefaults::boolForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (auto* n = cast<ZoNumber>(v.get())) return n->boolValue();
    if (auto* s = cast<ZoString>(v.get())) return s->boolValue();
    return false;
}
ZoInteger ZoUserDefaults::integerForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (auto* n = cast<ZoNumber>(v.get())) return n->integerValue();
    if (auto* s = cast<ZoString>(v.get())) return s->integerValue();
    return 0;
}
double ZoUserDefaults::doubleForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (auto* n = cast<ZoNumber>(v.get())) return n->doubleValue();
    if (auto* s = cast<ZoString>(v.get())) return s->doubleValue();
    return 0;
}

void ZoUserDefaults::setObject(ZoObject* value, const ZoString* key) { ZoPreferences::setAppValue(key, value, domain_); }
void ZoUserDefaults::setObject(ZoObject* value, std::string_view key) {
    auto k = ZoString::stringWithUTF8String(key);
    setObject(value, k.get());
}
void ZoUserDefaults::setBool(bool value, std::string_view key) { setObject(ZoNumber::numberWithBool(value), key); }
void ZoUserDefaults::setInteger(ZoInteger value, std::string_view key) { setObject(ZoNumber::numberWithInteger(value), key); }
void ZoUserDefaults::setDouble(double value, std::string_view key) { setObject(ZoNumber::numberWithDouble(value), key); }
// Removes only the stored value; a registered default for the key shows through again afterwards.
void ZoUserDefaults::removeObjectForKey(std::string_view key) { setObject(nullptr, key); }

// Adds to earlier registrations, and a key registered again takes the new value. Nothing here is
// written to disk.
void ZoUserDefaults::registerDefaults(const ZoDictionary* defaults) {
    std::lock_guard<std::mutex> g(lock_);
    registered_->addEntriesFromDictionary(defaults);
}

bool ZoUserDefaults::synchronize() { return ZoPreferences::appSynchronize(domain_); }

Ref<ZoDictionary> ZoUserDefaults::persistentDomainForName(const ZoString* name) const { return ZoPreferences::copyDomain(name); }
// Saves straight away, unlike setObject. A failed save is not reported, but the changes stay
// pending for a later synchronize.
void ZoUserDefaults::setPersistentDomain(const ZoDictionary* values, const ZoString* name) {
    ZoPreferences::setDomain(values, name);
    ZoPreferences::appSynchronize(name);
}
void ZoUserDefaults::removePersistentDomainForName(const ZoString* name) {
    ZoPreferences::removeDomain(name);
    ZoPreferences::appSynchronize(name);
}

// Puts the registered values in first and the stored ones over them, which gives the same
// precedence as objectForKey.
Ref<ZoDictionary> ZoUserDefaults::dictionaryRepresentation() const {
    auto d = ZoMutableDictionary::dictionary();
    {
        std::lock_guard<std::mutex> g(lock_);
        d->addEntriesFromDictionary(registered_);
    }
    d->addEntriesFromDictionary(ZoPreferences::copyDomain(domain_));
    return ZoDictionary::dictionaryWithDictionary(d);
}

}  // namespace zo
