/*
 * Finds the MAPI library registered for Outlook, loads it and keeps its entry points in one shared
 * state. The search takes component values from the registry and passes them to FGetComponentPath,
 * which a library in the system folder exports; the folder of the library found then goes to the
 * front of PATH. Loading fills the function pointers, and the KTCall wrappers go through them.
 * Restoring clears the pointers, takes the folder out of PATH and unloads the module, after which
 * the wrappers fail or do nothing until the next load.
 */
#include "common/KTMapiLoader.hpp"

#include <cstring>
#include <vector>

#include "common/KTLog.hpp"
#include "os/ambiente.hpp"
#include "registry/registry.hpp"
#include "utilities/kt_format.hpp"

namespace {

KTMapiState g_mapi;

using registry::WChar;
using registry::WString;

WString regText(const char* s) {
  KTWString w = KTWideFromUtf8(s);
  return WString(w.begin(), w.end());
}

// A value of one type, or none (missing, empty or of another type). The
// bytes are read into a buffer with room for two terminators beyond the
// value's size, so a text stored without one ends within its size.
std::optional<std::string> readValue(registry::Key key, const char* name, std::uint32_t wantedType) {
  WString n = regText(name);
  std::uint32_t type = 0, size = 0;
  // With no buffer, this first query yields just the type and size.
  if (registry::queryValue(key, n.c_str(), &type, nullptr, &size) != registry::kSuccess) return std::nullopt;
  if (type != wantedType || size == 0) return std::nullopt;
  std::vector<unsigned char> buf(size + 2 * sizeof(WChar), 0);
  std::uint32_t again = size;
  // The type is checked again because the value may change between the two queries.
  if (registry::queryValue(key, n.c_str(), &type, buf.data(), &again) != registry::kSuccess || type != wantedType)
    return std::nullopt;
  const auto* p = reinterpret_cast<const WChar*>(buf.data());
  std::size_t units = again / sizeof(WChar);
  // A multi-string keeps its inner terminators; the result always ends in
  // one (two for a multi-string).
  std::string out;
  // Trailing terminators are trimmed and one is put back; the string's own terminator makes the
  // second. Stored as "1033" plus two terminators, the value has 6 units, end stops at 4, and the
  // result holds 5 characters.
  if (wantedType == registry::kTypeMultiString) {
    std::size_t end = units;
    while (end > 0 && p[end - 1] == 0) --end;
    KTWString w(p, p + end);
    out = KTUtf8FromWide(w);
    if (out.empty()) return std::nullopt;
    out.push_back('\0');
  } else {
    std::size_t n2 = 0;
    while (n2 < units && p[n2]) ++n2;
    out = KTUtf8FromWide(p, n2);
    if (out.empty()) return std::nullopt;
  }
  return out;
}

std::string folderOf(const std::string& path) {
  std::size_t sep = path.rfind(os::separadorPastas());
  if (sep == std::string::npos) return "";
  return path.substr(0, sep);
}

// Leaves a filled slot alone, so loading again looks up just the functions still missing.
void resolve(const char* name, void** slot) {
  if (*slot) return;
  *slot = os::procurarFuncao(g_mapi.module, name);
  if (*slot) KTLOG(KTLogLevelInfo, "Function %-20s loaded successfully.", name);
  else KTLOG(KTLogLevelWarning, "Failed to load function %s.", name);
}

// Lets resolve fill function pointers of different types through one untyped slot.
template <class F>
void** slotOf(F& f) {
  return reinterpret_cast<void**>(&f);
}

}  // namespace

KTMapiState& KTMapi() { return g_mapi; }

// Kind 2 forces the suffix, kind 0 follows the pointer size of this build, and other kinds leave
// the name as it is.
void KTArchSuffix(int kind, std::string& name) {
  if (kind == 2 || (kind == 0 && sizeof(void*) == 8)) name += "_x64";
}

int KTFindMapiLibraryPath() {
  // Returning early for a loaded module also keeps its folder from being put into PATH twice.
  if (g_mapi.module) return 1;
  int e = 0;
  std::string system = os::pastaSistema(&e);
  if (system.empty() || system.size() > 260) return 0;
  char sep = os::separadorPastas();
  std::string stubPath = system + sep + "mapistub.dll";
  std::string mapi32Path = system + sep + "mapi32.dll";
  os::Modulo* stub = os::carregarModulo(stubPath, &e);
  os::Modulo* mapi32 = nullptr;
  auto lookup = reinterpret_cast<FGETCOMPONENTPATH>(os::procurarFuncao(stub, "FGetComponentPath"));
  // mapi32.dll is tried just when the stub doesn't provide the function.
  if (!lookup) {
    mapi32 = os::carregarModulo(mapi32Path, &e);
    lookup = reinterpret_cast<FGETCOMPONENTPATH>(os::procurarFuncao(mapi32, "FGetComponentPath"));
  }
  std::string found;
  if (lookup) {
    std::optional<std::string> component, appLcid, officeLcid;
    registry::Key key = nullptr;
    WString sub = regText("SOFTWARE\\Clients\\Mail\\Microsoft Outlook");
    if (registry::openKeyForQuery(registry::localMachine(), sub.c_str(), &key) == registry::kSuccess) {
      component = readValue(key, "MSIComponentID", registry::kTypeString);
      appLcid = readValue(key, "MSIApplicationLCID", registry::kTypeMultiString);
      officeLcid = readValue(key, "MSIOfficeLCID", registry::kTypeMultiString);
      registry::closeKey(key);
    }
    if (component) {
      std::vector<std::optional<std::string>*> qualifiers;
      if (appLcid) qualifiers.push_back(&appLcid);
      if (officeLcid) qualifiers.push_back(&officeLcid);
      // The null entry stands for a lookup without a qualifier, the last resort after the language
      // lists.
      qualifiers.push_back(nullptr);
      for (auto* q : qualifiers) {
        char path[260] = {};
        std::vector<char> qualifier;
        if (q) qualifier.assign((*q)->begin(), (*q)->end());
        // The list already ends in one terminator, so this adds the second that closes a
        // multi-string.
        qualifier.push_back('\0');
        // A reported success with an empty path counts as a miss, and the next qualifier is tried.
        if (lookup(component->c_str(), q ? qualifier.data() : nullptr, path, 260, 1) && path[0]) {
          path[259] = 0;
          found = path;
          break;
        }
      }
    }
  }
  if (!found.empty()) {
    // When the path names a library already loaded above, its handle moves into the shared state,
    // and clearing the local keeps the cleanup below from unloading it. The paths are compared as
    // exact text.
    if (found == stubPath && stub) {
      g_mapi.module = stub;
      stub = nullptr;
    } else if (found == mapi32Path && mapi32) {
      g_mapi.module = mapi32;
      mapi32 = nullptr;
    } else {
      g_mapi.module = os::carregarModulo(found, &e);
    }
  }
  // Unloading has to wait until here because lookup points into one of these two modules.
  if (stub) os::liberarModulo(stub);
  if (mapi32) os::liberarModulo(mapi32);
  if (!g_mapi.module) return 0;
  std::string folder = folderOf(found);
  if (folder.size() > 260) folder.resize(260);
  if (!folder.empty()) {
    g_mapi.folder = folder;
    // With ";" as list separator, "C:\Office" and "C:\Windows" become "C:\Office;C:\Windows". The
    // folder is remembered so that KTRestoreMapiPath can find it again.
    std::optional<std::string> path = os::lerVariavel("PATH");
    if (!path || path->empty()) os::definirVariavel("PATH", folder);
    else os::definirVariavel("PATH", folder + os::separadorLista() + *path);
  }
  return 1;
}

// The result tells whether the library was loaded, not whether its functions were found. A missing
// function is logged and its pointer stays null.
int KTLoadMapiLibrary_Direct() {
  if (!KTFindMapiLibraryPath()) return 0;
  resolve("MAPIInitialize", slotOf(g_mapi.pMAPIInitialize));
  resolve("MAPIUninitialize", slotOf(g_mapi.pMAPIUninitialize));
  resolve("MAPILogonEx", slotOf(g_mapi.pMAPILogonEx));
  resolve("MAPIFreeBuffer", slotOf(g_mapi.pMAPIFreeBuffer));
  // The name with the 32-bit stdcall decoration is tried first, then the plain one.
  if (!g_mapi.pFreeProws) {
    g_mapi.pFreeProws = reinterpret_cast<FREEPROWS>(os::procurarFuncao(g_mapi.module, "FreeProws@4"));
    if (g_mapi.pFreeProws) {
      KTLOG(KTLogLevelInfo, "Function %-20s loaded successfully.", "FreeProws@4");
    } else {
      KTLOG(KTLogLevelWarning, "Failed to load function %s.", "FreeProws@4");
      resolve("FreeProws", slotOf(g_mapi.pFreeProws));
    }
  }
  resolve("MAPIAdminProfiles", slotOf(g_mapi.pMAPIAdminProfiles));
  resolve("MAPICrashRecovery", slotOf(g_mapi.pMAPICrashRecovery));
  return 1;
}

// Pointers are cleared before the module is unloaded, so no wrapper can call into code that is
// gone.
void KTRestoreMapiPath() {
  g_mapi.pMAPIInitialize = nullptr;
  g_mapi.pMAPIUninitialize = nullptr;
  g_mapi.pMAPILogonEx = nullptr;
  g_mapi.pMAPIFreeBuffer = nullptr;
  g_mapi.pFreeProws = nullptr;
  g_mapi.pMAPIAdminProfiles = nullptr;
  g_mapi.pMAPICrashRecovery = nullptr;
  if (!g_mapi.module) return;
  if (g_mapi.folder && !g_mapi.folder->empty()) {
    const std::string& folder = *g_mapi.folder;
    if (std::optional<std::string> path = os::lerVariavel("PATH"); path && path->size() >= folder.size()) {
      std::size_t at = path->find(folder);
      if (at != std::string::npos) {
        // The match must end at the end of PATH or at a separator. If the first match for
        // "C:\Office" lies in "C:\Office\Bin", PATH is left unchanged. Otherwise one following
        // separator goes too: "C:\Office;C:\Windows" becomes "C:\Windows".
        std::size_t end = at + folder.size();
        if (end == path->size()) {
          path->erase(at);
          os::definirVariavel("PATH", *path);
        } else if ((*path)[end] == os::separadorLista()) {
          path->erase(at, folder.size() + 1);
          os::definirVariavel("PATH", *path);
        }
      }
    }
  }
  // Reset after the block above, which works on a reference to this string.
  g_mapi.folder.reset();
  os::liberarModulo(g_mapi.module);
  g_mapi.module = nullptr;
}

HRESULT KTCallMAPIInitialize(void* init) { return g_mapi.pMAPIInitialize ? g_mapi.pMAPIInitialize(init) : E_FAIL; }
void KTCallMAPIUninitialize() {
  if (g_mapi.pMAPIUninitialize) g_mapi.pMAPIUninitialize();
}
HRESULT KTCallMAPILogonEx(ULONG_PTR uiParam, WCHAR* profile, WCHAR* password, ULONG flags, IMAPISession** session) {
  return g_mapi.pMAPILogonEx ? g_mapi.pMAPILogonEx(uiParam, profile, password, flags, session) : E_FAIL;
}
ULONG KTCallMAPIFreeBuffer(void* buffer) {
  return g_mapi.pMAPIFreeBuffer ? g_mapi.pMAPIFreeBuffer(buffer) : static_cast<ULONG>(E_FAIL);
}
void KTCallFreeProws(SRowSet* rows) {
  if (g_mapi.pFreeProws) g_mapi.pFreeProws(rows);
}
HRESULT KTCallMAPIAdminProfiles(ULONG flags, IProfAdmin** admin) {
  return g_mapi.pMAPIAdminProfiles ? g_mapi.pMAPIAdminProfiles(flags, admin) : E_FAIL;
}
void KTCallMAPICrashRecovery(ULONG flags) {
  if (g_mapi.pMAPICrashRecovery) g_mapi.pMAPICrashRecovery(flags);
}
