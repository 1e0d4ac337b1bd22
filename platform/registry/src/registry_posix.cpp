// File-backed registry: one file per root in the registry editor's text form
// (UTF-16LE with a byte-order mark, "Windows Registry Editor Version 5.00"),
// so a fixture written for the real registry seeds this one too. Every change
// re-reads the file and replaces it atomically under a lock, so processes
// sharing a store never lose each other's writes.
#include "registry/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "regfile.hpp"

namespace registry {

// What a non-root Key points to. It holds a path and no file or lock, so another caller can delete
// the key while the handle is open; operations look the path up again each time. Root keys are
// plain numbers cast to Key and must not be dereferenced, hence the rootIndex tests before a
// member is used.
struct KeyObject {
    int root;
    std::u16string path;
    bool writable;
};

namespace {

// The cast to a signed 32-bit value makes this negative, so on a 64-bit system it sign-extends to
// 0xFFFFFFFF80000000. The roots are this value plus 0, 1 and 2.
constexpr std::intptr_t kRootBase = static_cast<std::int32_t>(0x80000000);
// The position here is the root's index throughout: rootKey counts by it, inView tests for 2, and
// the names serve as both file names and section prefixes.
const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

Key rootKey(int index) { return reinterpret_cast<Key>(kRootBase + index); }

// Compares the pointer's value without following it. -1 means a KeyObject, or null, which callers
// must rule out themselves.
int rootIndex(Key k) {
    for (int i = 0; i < 3; ++i)
        if (k == rootKey(i)) return i;
    return -1;
}

std::string hiveFile(int root) { return storeFolder() + "/" + kRootNames[root] + ".reg"; }

// Calls mkdir on each prefix in turn, "/a" and then "/a/b" for "/a/b", and accepts those already
// there. The i > 0 test skips the empty prefix before a leading slash.
bool makeFolders(const std::string& path) {
    std::string sofar;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            sofar = path.substr(0, i);
            if (mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Takes no lock of its own: modifyHive replaces the file by rename, so a reader that opened it
// sees the old or the new contents whole. A missing file is an empty root and a success, so a
// fresh store needs no setup; other read or parse errors give kBadDatabase.
Status readHive(int root, regfile::Hive& hive) {
    hive = regfile::Hive{};
    std::string bytes;
    int fd = open(hiveFile(root).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kSuccess : kBadDatabase;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return kBadDatabase;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return regfile::parse(bytes, kRootNames[root], hive) ? kSuccess : kBadDatabase;
}

// write may take only part of the data or be interrupted by a signal, so it continues from the
// offset reached.
bool writeAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Runs change on the current contents of one root under its lock and stores
// the result when change succeeded and reported a change.
Status modifyHive(int root, const std::function<Status(regfile::Hive&, bool& changed)>& change) {
    const std::string folder = storeFolder();
    if (!makeFolders(folder)) return kAccessDenied;
    const std::string file = hiveFile(root);
    // The lock sits on a separate file because the rename below puts a new file in the hive's
    // place; a process waiting on the old one would then hold a lock that newcomers do not see.
    int lock = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return kAccessDenied;
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    regfile::Hive hive;
    // Read after the lock is taken, so change works on the latest stored contents and not on
    // something the caller saw earlier.
    Status st = readHive(root, hive);
    bool changed = false;
    if (st == kSuccess) st = change(hive, changed);
    if (st == kSuccess && changed) {
        // In the same folder as the target, since rename cannot cross file systems. The process id
        // separates writers, and O_TRUNC clears what an interrupted run may have left under this
        // name.
        std::string tmp = file + ".new." + std::to_string(getpid());
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            st = kAccessDenied;
        } else {
            // The data is flushed before the rename, so the new name does not come to stand for
            // contents that have not reached the disk.
            bool ok = writeAll(fd, regfile::serialize(hive, kRootNames[root])) && fsync(fd) == 0;
            // close comes first in the condition so that it runs even when writing failed.
            ok = close(fd) == 0 && ok;
            // On failure the previous file is left as it was and only the temporary one is
            // removed.
            if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
                unlink(tmp.c_str());
                st = kAccessDenied;
            }
        }
    }
    flock(lock, LOCK_UN);
    close(lock);
    return st;
}

bool sameText(std::u16string_view a, std::u16string_view b) {
    return regfile::sameName(std::u16string(a), std::u16string(b));
}

// The 32-bit programs' half of HKEY_LOCAL_MACHINE\Software on a 64-bit
// system: seen in the 32-bit view, and in the default view of a process that
// counts as 32-bit under WOW64 ($REGISTRY_WOW64 set, and not "0").
std::u16string inView(int root, const std::u16string& path, View view) {
    bool wow64 = false;
    if (const char* v = std::getenv("REGISTRY_WOW64")) wow64 = *v && std::strcmp(v, "0") != 0;
    bool half32 = view == View::Key32 || (view == View::Default && wow64);
    // Only HKEY_LOCAL_MACHINE is split into views; paths under the other roots are the same in
    // each.
    if (!half32 || root != 2) return path;
    std::u16string_view p = path;
    std::size_t a = p.find(u'\\');
    if (!sameText(p.substr(0, a), u"Software")) return path;
    // A path already inside the node is left alone, so a path that has been redirected once does
    // not gain a second WOW6432Node.
    if (a != std::u16string_view::npos) {
        std::size_t b = p.find(u'\\', a + 1);
        if (sameText(p.substr(a + 1, b == std::u16string_view::npos ? std::u16string_view::npos : b - a - 1),
                     u"WOW6432Node"))
            return path;
    }
    // "Software\A" becomes "Software\WOW6432Node\A", and "Software" alone becomes
    // "Software\WOW6432Node". The first component keeps the caller's spelling.
    std::u16string r(p.substr(0, a));
    r += u"\\WOW6432Node";
    if (a != std::u16string_view::npos) r += p.substr(a);
    return r;
}

// The root and full path that parent + subKey name, in a view.
Status resolve(Key parent, const WChar* subKey, int& root, std::u16string& path, View view = View::Key64) {
    if (!parent) return kInvalidHandle;
    std::u16string base;
    root = rootIndex(parent);
    if (root < 0) {
        root = parent->root;
        base = parent->path;
    }
    // The view is applied to the joined path, so it works the same whether the parent is the root
    // or an open "Software" key. Calls that pass no view get Key64, which leaves a handle's stored
    // path as it is.
    path = inView(root, regfile::joinPath(base, subKey ? std::u16string(subKey) : std::u16string()), view);
    return kSuccess;
}

Status openOrCreate(Key parent, const WChar* subKey, Key* result, bool create, View view) {
    if (!result) return kInvalidParameter;
    *result = nullptr;
    int root;
    std::u16string path;
    // These tests treat a nonzero Status as failure, so they depend on kSuccess being zero.
    if (Status st = resolve(parent, subKey, root, path, view)) return st;
    std::u16string stored;
    Status st;
    if (create) {
        st = modifyHive(root, [&](regfile::Hive& hive, bool& changed) {
            // Without this check ensure would quietly bring back a parent that was deleted while
            // its handle was open. Roots are exempt, as they always exist.
            if (rootIndex(parent) < 0 && !hive.find(parent->path)) return kKeyDeleted;
            // Takes the spelling found in the store, not the caller's. If the key was already
            // there, changed stays false and the file is not rewritten.
            stored = hive.ensure(path, changed).path;
            return kSuccess;
        });
    } else {
        regfile::Hive hive;
        st = readHive(root, hive);
        if (st == kSuccess) {
            if (rootIndex(parent) < 0 && !hive.find(parent->path)) {
                st = kKeyDeleted;
            } else if (const regfile::KeyNode* k = hive.find(path)) {
                stored = k->path;
            } else {
                st = kFileNotFound;
            }
        }
    }
    // A handle is allocated only on success, and the caller must release it with closeKey. It is
    // writable only if it came through the create path, even when the key already existed.
    if (st != kSuccess) return st;
    *result = new KeyObject{root, stored, create};
    return kSuccess;
}

}  // namespace

Key localMachine() { return rootKey(2); }
Key currentUser() { return rootKey(1); }
Key classesRoot() { return rootKey(0); }

// The first variable that is set and not empty wins; the last fallback is relative to the working
// directory. It is evaluated anew on each call, so a changed environment affects handles that are
// already open.
std::string storeFolder() {
    if (const char* d = std::getenv("REGISTRY_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/Ostrel/Registry";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/Ostrel/Registry";
    return ".config/Ostrel/Registry";
}

// The handle is for reading: setValue and deleteValue refuse it with kAccessDenied.
Status openKey(Key parent, const WChar* subKey, Key* result, View view) {
    return openOrCreate(parent, subKey, result, false, view);
}

Status openKeyForQuery(Key parent, const WChar* subKey, Key* result, View view) {
    return openOrCreate(parent, subKey, result, false, view);
}

// Opens the key if it exists and otherwise creates it with its missing parents.
Status createKey(Key parent, const WChar* subKey, Key* result, View view) {
    return openOrCreate(parent, subKey, result, true, view);
}

// Root keys were not allocated, so closing one does nothing and it stays usable. Any other handle
// is freed and must not be used again.
Status closeKey(Key key) {
    if (!key) return kInvalidHandle;
    if (rootIndex(key) >= 0) return kSuccess;
    delete key;
    return kSuccess;
}

// With data null it only reports the length. Otherwise *size is the buffer's capacity on entry and
// the value's length on return: 4 for a value of 10 bytes gives kMoreData, sets *size to 10 and
// leaves data untouched. A null or empty name means the default value.
Status queryValue(Key key, const WChar* name, std::uint32_t* type, void* data, std::uint32_t* size) {
    if (!key) return kInvalidHandle;
    if (data && !size) return kInvalidParameter;
    int root;
    std::u16string path;
    if (Status st = resolve(key, nullptr, root, path)) return st;
    regfile::Hive hive;
    if (Status st = readHive(root, hive)) return st;
    const regfile::KeyNode* k = hive.find(path);
    if (!k) return rootIndex(key) >= 0 ? kFileNotFound : kKeyDeleted;
    const regfile::Value* v = k->value(name ? std::u16string(name) : std::u16string());
    if (!v) return kFileNotFound;
    // Set before the size checks, so the type is known even when the answer is kMoreData.
    if (type) *type = v->type;
    const auto n = static_cast<std::uint32_t>(v->bytes.size());
    if (!data) {
        if (size) *size = n;
        return kSuccess;
    }
    if (*size < n) {
        *size = n;
        return kMoreData;
    }
    if (n) std::memcpy(data, v->bytes.data(), n);
    *size = n;
    return kSuccess;
}

// Stores the bytes exactly as given, without adding a terminator to strings. Root keys may be
// written directly; other handles must come from createKey.
Status setValue(Key key, const WChar* name, std::uint32_t type, const void* data, std::uint32_t size) {
    if (!key) return kInvalidHandle;
    if (rootIndex(key) < 0 && !key->writable) return kAccessDenied;
    if (!data && size) return kInvalidParameter;
    int root;
    std::u16string path;
    if (Status st = resolve(key, nullptr, root, path)) return st;
    std::string bytes(static_cast<const char*>(data), size);
    std::u16string valueName = name ? std::u16string(name) : std::u16string();
    return modifyHive(root, [&](regfile::Hive& hive, bool& changed) {
        // Looked up under the lock, since the key may have been deleted after the handle was
        // opened.
        regfile::KeyNode* k = hive.find(path);
        if (!k) return rootIndex(key) >= 0 ? kFileNotFound : kKeyDeleted;
        k->set(valueName, type, bytes);
        changed = true;
        return kSuccess;
    });
}

Status deleteValue(Key key, const WChar* name) {
    if (!key) return kInvalidHandle;
    if (rootIndex(key) < 0 && !key->writable) return kAccessDenied;
    int root;
    std::u16string path;
    if (Status st = resolve(key, nullptr, root, path)) return st;
    std::u16string valueName = name ? std::u16string(name) : std::u16string();
    return modifyHive(root, [&](regfile::Hive& hive, bool& changed) {
        regfile::KeyNode* k = hive.find(path);
        if (!k) return rootIndex(key) >= 0 ? kFileNotFound : kKeyDeleted;
        // A missing value returns before changed is set, so the file stays untouched.
        if (!k->remove(valueName)) return kFileNotFound;
        changed = true;
        return kSuccess;
    });
}

Status deleteKey(Key parent, const WChar* subKey, View view) {
    if (!subKey || !*subKey) return kInvalidParameter;
    int root;
    std::u16string path;
    if (Status st = resolve(parent, subKey, root, path, view)) return st;
    // A subKey of just backslashes under a root joins to an empty path, which Hive::erase must not
    // be given.
    if (path.empty()) return kInvalidParameter;
    return modifyHive(root, [&](regfile::Hive& hive, bool& changed) {
        if (!hive.find(path)) return kFileNotFound;
        // Only keys without subkeys can go, so a tree must be deleted from the bottom up. The
        // key's values vanish with it, and handles still open on it get kKeyDeleted from then on.
        if (hive.hasChildren(path)) return kAccessDenied;
        hive.erase(path);
        changed = true;
        return kSuccess;
    });
}

}  // namespace registry
