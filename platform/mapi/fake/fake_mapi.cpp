// The fake MAPI library: the seven functions the mail-store resolves, a
// chained buffer allocator that counts what is outstanding, a journal, and
// a list of host programs it will not load into (as a library of the other
// architecture): HKLM\Software\Ostrel\FakeMapi "RefuseHosts", file names
// separated by ";", compared without case.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal.hpp"
#include "objects.hpp"
#include "mapi/mapi.hpp"
#include "registry/registry.hpp"

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

const char* const kModule = FAKE_MAPI_NAME;

std::mutex g_lock;
// Each root buffer with the blocks chained to it.
std::map<void*, std::vector<void*>> g_roots;
std::map<void*, void*> g_children;  // block -> its root
long g_outstanding = 0;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string hostName() {
  char buf[4096];
#ifdef _WIN32
  DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return "";
  std::string p(buf, n);
  return p.substr(p.find_last_of("\\/") + 1);
#else
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(p.rfind('/') + 1);
#endif
}

std::string refuseList() {
  registry::Key key = nullptr;
  const registry::WChar sub[] = FAKE_REG("Software\\Ostrel\\FakeMapi");
  if (registry::openKey(registry::localMachine(), sub, &key) != registry::kSuccess) return "";
  std::vector<registry::WChar> buf(2048, 0);
  std::uint32_t type = 0, size = static_cast<std::uint32_t>((buf.size() - 1) * sizeof(registry::WChar));
  registry::Status s = registry::queryValue(key, FAKE_REG("RefuseHosts"), &type, buf.data(), &size);
  registry::closeKey(key);
  if (s != registry::kSuccess) return "";
  std::string out;
  for (std::size_t i = 0; i < size / sizeof(registry::WChar) && buf[i]; ++i) out += static_cast<char>(buf[i]);
  return out;
}

}  // namespace

// Refuses a listed host as the system refuses a library of the other
// architecture (Windows: its entry point fails the load).
#ifdef _WIN32
static int OsModuloAoCarregar() {
#else
FAKE_EXPORT int OsModuloAoCarregar() {
#endif
  std::string host = lower(hostName());
  std::string list = lower(refuseList());
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (list.substr(start, end - start) == host && !host.empty()) {
      fakemapi::journal(kModule, "refused " + host);
      return 8;  // ENOEXEC: not an image for this process
    }
    start = end + 1;
  }
  fakemapi::journal(kModule, "loaded");
  return 0;
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  return reason != DLL_PROCESS_ATTACH || OsModuloAoCarregar() == 0;
}
#endif

// Tells our fake from any other MAPI of the same file name.
FAKE_EXPORT int FakeMapiMarker() { return 1; }

FAKE_EXPORT SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
  if (!buffer) return E_INVALIDARG;
  void* p = std::calloc(1, size ? size : 1);
  if (!p) return E_OUTOFMEMORY;
  std::lock_guard<std::mutex> g(g_lock);
  g_roots[p];
  ++g_outstanding;
  *buffer = p;
  return S_OK;
}

FAKE_EXPORT SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer) {
  if (!buffer) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(g_lock);
  void* root = parent;
  if (auto c = g_children.find(parent); c != g_children.end()) root = c->second;
  auto r = g_roots.find(root);
  if (r == g_roots.end()) return E_INVALIDARG;
  void* p = std::calloc(1, size ? size : 1);
  if (!p) return E_OUTOFMEMORY;
  r->second.push_back(p);
  g_children[p] = root;
  ++g_outstanding;
  *buffer = p;
  return S_OK;
}

FAKE_EXPORT ULONG MAPIFreeBuffer(void* buffer) {
  if (!buffer) return S_OK;
  std::lock_guard<std::mutex> g(g_lock);
  auto r = g_roots.find(buffer);
  if (r == g_roots.end()) {
    fakemapi::journal(kModule, "MAPIFreeBuffer foreign");
    return static_cast<ULONG>(E_INVALIDARG);
  }
  for (void* c : r->second) {
    g_children.erase(c);
    std::free(c);
    --g_outstanding;
  }
  std::free(buffer);
  --g_outstanding;
  g_roots.erase(r);
  return S_OK;
}

FAKE_EXPORT void FreeProws(SRowSet* rows) {
  fakemapi::journal(kModule, "FreeProws");
  if (!rows) return;
  for (ULONG i = 0; i < rows->cRows; ++i) MAPIFreeBuffer(rows->aRow[i].lpProps);
  MAPIFreeBuffer(rows);
}

// Initialisations nest; the content is read at the first and written out
// as the dump at the last uninitialise.
int g_initialised = 0;

FAKE_EXPORT HRESULT MAPIInitialize(void* init) {
  std::string flags = "-";
  if (init) {
    auto* i = static_cast<MAPIINIT_0*>(init);
    flags = std::to_string(i->ulVersion) + "/" + std::to_string(i->ulFlags);
  }
  fakemapi::journal(kModule, "MAPIInitialize " + flags);
  if (g_initialised++ == 0) fakemapi::loadWorld();
  return S_OK;
}

FAKE_EXPORT void MAPIUninitialize() {
  fakemapi::journal(kModule, "MAPIUninitialize");
  if (g_initialised > 0 && --g_initialised == 0) fakemapi::unloadWorld();
}

FAKE_EXPORT HRESULT MAPILogonEx(ULONG_PTR, WCHAR* profile, WCHAR*, ULONG flags, IMAPISession** session) {
  fakemapi::journal(kModule, "MAPILogonEx");
  if (!session) return E_INVALIDARG;
  *session = nullptr;
  return fakemapi::logon(profile, flags, session);
}

#ifndef FAKE_MAPI_LACKING_ADMIN
FAKE_EXPORT HRESULT MAPIAdminProfiles(ULONG, IProfAdmin** admin) {
  fakemapi::journal(kModule, "MAPIAdminProfiles");
  if (!admin) return E_INVALIDARG;
  *admin = nullptr;
  return fakemapi::adminProfiles(admin);
}
#endif

// The account manager's in-process server lives in this library too, so
// it shares the content (and its dump) with MAPI.
FAKE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return fakemapi::classObject(clsid, riid, object);
}

// FAKEMAPI_HANG_RECOVERY set: the recovery never returns, as a wedged one.
FAKE_EXPORT void MAPICrashRecovery(ULONG flags) {
  fakemapi::journal(kModule, "MAPICrashRecovery " + std::to_string(flags));
  if (std::getenv("FAKEMAPI_HANG_RECOVERY"))
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// For tests: buffers allocated and not yet freed.
FAKE_EXPORT long FakeMapiOutstandingBuffers() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_outstanding;
}
