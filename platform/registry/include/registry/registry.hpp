#pragma once
// The registry: keys under three roots, each holding typed values of raw
// bytes. Every call answers a Win32 error number (0 on success). On Windows
// it is the system's registry; elsewhere a file-backed store with one file per
// root in the registry editor's text form, shared by processes (see
// README.md beside this folder).
#include <cstdint>
#include <string>

namespace registry {

#ifdef _WIN32
using WChar = wchar_t;
#else
using WChar = char16_t;
#endif
using WString = std::basic_string<WChar>;

using Status = long;
inline constexpr Status kSuccess = 0;
inline constexpr Status kFileNotFound = 2;
inline constexpr Status kAccessDenied = 5;
inline constexpr Status kInvalidHandle = 6;
inline constexpr Status kNotEnoughMemory = 8;
inline constexpr Status kInvalidParameter = 87;
inline constexpr Status kMoreData = 234;
inline constexpr Status kBadDatabase = 1009;  // a store file that cannot be read
inline constexpr Status kKeyDeleted = 1018;    // the key went while a handle was open

// Value types.
inline constexpr std::uint32_t kTypeNone = 0;
inline constexpr std::uint32_t kTypeString = 1;
inline constexpr std::uint32_t kTypeExpandString = 2;
inline constexpr std::uint32_t kTypeBinary = 3;
inline constexpr std::uint32_t kTypeDword = 4;
inline constexpr std::uint32_t kTypeMultiString = 7;
inline constexpr std::uint32_t kTypeQword = 11;

// An open key. The three roots are always open and closing them does nothing.
struct KeyObject;
using Key = KeyObject*;

Key localMachine();
Key currentUser();
Key classesRoot();

// Which side of the 32/64-bit split a key under Software is seen from. The
// file-backed store stands for a 64-bit system: the 32-bit half of
// HKEY_LOCAL_MACHINE\Software is its sub-key WOW6432Node, seen in the 32-bit
// view, and in the default view when the process counts as 32-bit under
// WOW64 (the setting REGISTRY_WOW64 set and not "0"; os::shell.hpp tells
// how its values answer the WOW64 question). Other keys have one side only.
enum class View { Default, Key32, Key64 };

// Opens an existing key for reading; subKey null or empty opens parent again.
Status openKey(Key parent, const WChar* subKey, Key* result, View view = View::Default);
// Opens an existing key for querying its values only (no listing of
// sub-keys), the least a value read needs.
Status openKeyForQuery(Key parent, const WChar* subKey, Key* result, View view = View::Default);
// Opens a key for reading and writing, creating it and any missing parents.
Status createKey(Key parent, const WChar* subKey, Key* result, View view = View::Default);
Status closeKey(Key key);

// Reads one value (name null or empty: the key's default value). size holds
// the buffer's size in bytes and gets the value's size; data null asks only
// the size and type. A buffer too small answers kMoreData with the size
// needed. The bytes come back exactly as stored, terminator or not.
Status queryValue(Key key, const WChar* name, std::uint32_t* type, void* data, std::uint32_t* size);
// Stores the bytes exactly as given (a string need not be terminated).
Status setValue(Key key, const WChar* name, std::uint32_t type, const void* data, std::uint32_t size);
Status deleteValue(Key key, const WChar* name);
// Deletes a key that has no sub-keys (one with sub-keys answers kAccessDenied).
Status deleteKey(Key parent, const WChar* subKey, View view = View::Default);

// The root folder of the file-backed store: $REGISTRY_DIR, else
// $XDG_CONFIG_HOME/Ostrel/Registry, else ~/.config/Ostrel/Registry. Empty on
// Windows.
std::string storeFolder();

}  // namespace registry
