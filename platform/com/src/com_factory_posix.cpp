// CoCreateInstance for in-process servers, through the registry stand-in.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "com/com.hpp"
#include "os/modulo.hpp"
#include "registry/registry.hpp"

namespace {

// Gives the braced, upper-case form used in key names; IID_IUnknown would come out as
// {00000000-0000-0000-C000-000000000046}. The text is 38 characters, so it fits the buffer.
registry::WString clsidText(const GUID& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return registry::WString(buf, buf + std::char_traits<char>::length(buf));
}

bool serverPath(const GUID& clsid, std::string& path) {
  registry::WString sub = u"CLSID\\" + clsidText(clsid) + u"\\InprocServer32";
  registry::Key key = nullptr;
  if (registry::openKeyForQuery(registry::classesRoot(), sub.c_str(), &key) != registry::kSuccess) return false;
  std::vector<registry::WChar> buf(4096 + 2, 0);
  // The size counts bytes, not characters, both going in and coming back, hence the division when
  // the text is built.
  std::uint32_t type = 0, size = 4096 * sizeof(registry::WChar);
  registry::Status s = registry::queryValue(key, nullptr, &type, buf.data(), &size);
  // Closed before the result is examined, so the early return below cannot leak the key.
  registry::closeKey(key);
  if (s != registry::kSuccess || (type != registry::kTypeString && type != registry::kTypeExpandString)) return false;
  // The text ends within its size, whether or not it carries a terminator.
  std::u16string text(buf.data(), buf.data() + size / sizeof(registry::WChar));
  if (auto z = text.find(u'\0'); z != std::u16string::npos) text.resize(z);
  path.clear();
  for (char16_t c : text) {
    if (c < 0x80) {
      path += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two-byte UTF-8: U+00E9 gives 0xC3 from its upper bits and 0xA9 from its lower six.
      path += static_cast<char>(0xC0 | (c >> 6));
      path += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three-byte UTF-8: U+20AC becomes E2 82 AC.
      path += static_cast<char>(0xE0 | (c >> 12));
      path += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      path += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return !path.empty();
}

// Servers stay loaded for the process's life, as COM keeps them until
// CoUninitialize and the objects they made may still be alive; the list is
// never destroyed, so an object still alive at exit keeps its code.
std::mutex g_lock;
// Callers must hold g_lock while they use the returned map.
std::map<std::string, os::Modulo*>& servers() {
  static auto* loaded = new std::map<std::string, os::Modulo*>;
  return *loaded;
}

}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  if (!serverPath(clsid, path)) return REGDB_E_CLASSNOTREG;
  os::Modulo* module = nullptr;
  {
    // Held across both lookup and load, so two threads asking for the same path cannot load it
    // twice. It is released before the server's code is called, so a factory may itself call
    // CoCreateInstance without deadlocking.
    std::lock_guard<std::mutex> g(g_lock);
    auto it = servers().find(path);
    if (it != servers().end()) {
      module = it->second;
    } else {
      int error = 0;
      module = os::carregarModulo(path, &error);
      // A failed load is not recorded, so a later call tries again.
      if (!module) return CO_E_DLLNOTFOUND;
      servers()[path] = module;
    }
  }
  auto entry = reinterpret_cast<DLLGETCLASSOBJECT>(os::procurarFuncao(module, "DllGetClassObject"));
  if (!entry) return CO_E_ERRORINDLL;
  void* factory = nullptr;
  HRESULT hr = entry(clsid, IID_IClassFactory, &factory);
  if (FAILED(hr)) return hr;
  // Covers a server that reports success yet hands back no factory.
  if (!factory) return CO_E_ERRORINDLL;
  auto* f = static_cast<IClassFactory*>(factory);
  hr = f->CreateInstance(outer, riid, object);
  // The factory's reference is dropped whether or not creation succeeded; a created object lives
  // on its own reference, and its code stays loaded through the server list.
  f->Release();
  return hr;
}
