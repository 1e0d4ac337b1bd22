// The system's registry.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

#include "registry/registry.hpp"

namespace registry {

namespace {
HKEY h(Key k) { return reinterpret_cast<HKEY>(k); }
// The flag is combined with the access mask of an open or create call. Any other view adds
// nothing, which leaves the system to pick the side that matches the width of the process.
REGSAM viewFlag(View v) {
    switch (v) {
        case View::Key32: return KEY_WOW64_32KEY;
        case View::Key64: return KEY_WOW64_64KEY;
        default: return 0;
    }
}
}  // namespace

Key localMachine() { return reinterpret_cast<Key>(HKEY_LOCAL_MACHINE); }
Key currentUser() { return reinterpret_cast<Key>(HKEY_CURRENT_USER); }
Key classesRoot() { return reinterpret_cast<Key>(HKEY_CLASSES_ROOT); }

std::string storeFolder() { return std::string(); }

Status openKey(Key parent, const WChar* subKey, Key* result, View view) {
    if (!result) return kInvalidParameter;
    HKEY out = nullptr;
    LONG st = RegOpenKeyExW(h(parent), subKey, 0, KEY_READ | viewFlag(view), &out);
    *result = st == ERROR_SUCCESS ? reinterpret_cast<Key>(out) : nullptr;
    return st;
}

// Asks for KEY_QUERY_VALUE alone, so it can succeed on a key whose permissions refuse the
// enumeration and notification rights that KEY_READ in openKey also demands.
Status openKeyForQuery(Key parent, const WChar* subKey, Key* result, View view) {
    if (!result) return kInvalidParameter;
    HKEY out = nullptr;
    LONG st = RegOpenKeyExW(h(parent), subKey, 0, KEY_QUERY_VALUE | viewFlag(view), &out);
    *result = st == ERROR_SUCCESS ? reinterpret_cast<Key>(out) : nullptr;
    return st;
}

// Opens the key when it already exists, and the caller is not told which of the two happened. The
// handle can both read and write, unlike one from openKey.
Status createKey(Key parent, const WChar* subKey, Key* result, View view) {
    if (!result) return kInvalidParameter;
    HKEY out = nullptr;
    LONG st = RegCreateKeyExW(h(parent), subKey ? subKey : L"", 0, nullptr, 0, KEY_READ | KEY_WRITE | viewFlag(view),
                              nullptr, &out, nullptr);
    *result = st == ERROR_SUCCESS ? reinterpret_cast<Key>(out) : nullptr;
    return st;
}

Status closeKey(Key key) { return RegCloseKey(h(key)); }

Status queryValue(Key key, const WChar* name, std::uint32_t* type, void* data, std::uint32_t* size) {
    DWORD t = 0;
    DWORD n = size ? *size : 0;
    LONG st = RegQueryValueExW(h(key), name, nullptr, &t, static_cast<BYTE*>(data), size ? &n : nullptr);
    // ERROR_MORE_DATA fills in the outputs too: a caller with a 4-byte buffer for a 12-byte value
    // gets 12 back in size. After other errors both outputs keep what the caller put there.
    if (type && (st == ERROR_SUCCESS || st == ERROR_MORE_DATA)) *type = t;
    if (size && (st == ERROR_SUCCESS || st == ERROR_MORE_DATA)) *size = n;
    return st;
}

Status setValue(Key key, const WChar* name, std::uint32_t type, const void* data, std::uint32_t size) {
    if (data && size >= 2 && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        // The system adds a terminator to a string whose next character in
        // memory happens to be zero; a non-zero guard keeps the bytes exact.
        std::vector<BYTE> copy(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
        copy.push_back(0xFF);
        copy.push_back(0xFF);
        // Passes the original size, not that of the copy: 4 bytes of text make a 6-byte copy, and
        // the guard at offsets 4 and 5 is never stored.
        return RegSetValueExW(h(key), name, 0, type, copy.data(), size);
    }
    return RegSetValueExW(h(key), name, 0, type, static_cast<const BYTE*>(data), size);
}

Status deleteValue(Key key, const WChar* name) { return RegDeleteValueW(h(key), name); }

Status deleteKey(Key parent, const WChar* subKey, View view) {
    // An empty name would mean the parent itself, so a delete has to name a key below it.
    if (!subKey || !*subKey) return kInvalidParameter;
    return RegDeleteKeyExW(h(parent), subKey, viewFlag(view), 0);
}

}  // namespace registry
