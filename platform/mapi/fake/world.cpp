/*
 * Builds an in-memory mail world from a JSON fixture and writes its final state back out as JSON,
 * with both file paths read from the registry. A property value lives in three forms here: the
 * caller's SPropValue, the owned Val and the JSON text, with fromProp, toProp, valueOf and
 * valueJson converting between them. loadWorld has to run before world() gives a usable pointer,
 * and unloadWorld writes the dump before it drops the world. Two sets, each behind its own mutex,
 * record live objects and account blocks so that the dump can show what was still held at the end.
 */
#include "world.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "journal.hpp"
#include "registry/registry.hpp"

// Blocks from this call hang off the parent buffer and are released together with it, so nothing
// here frees them one by one.
extern "C" SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);
extern "C" long FakeMapiOutstandingBuffers();

namespace fakemapi {

namespace {

using nlohmann::json;

// Null before loadWorld and again after unloadWorld.
std::unique_ptr<World> g_world;
std::mutex g_liveLock;
// Raw pointers that own nothing; the Live constructor and destructor keep the set in step with
// object lifetimes.
std::set<Live*> g_live;
std::mutex g_accountLock;
std::set<void*> g_accountBlocks;

// A request for zero bytes becomes one byte, so an empty value still gets a real pointer and null
// is left to mean that the allocation failed.
void* more(std::size_t n, void* root) {
  void* p = nullptr;
  if (MAPIAllocateMore(static_cast<ULONG>(n ? n : 1), root, &p) != S_OK) return nullptr;
  return p;
}

// Copies n elements, not n bytes, with memcpy, so T must be a plain type without owning members.
// With n of zero it returns a valid block that holds no element.
template <class T>
T* copyOut(const T* from, std::size_t n, void* root) {
  auto* p = static_cast<T*>(more(sizeof(T) * n, root));
  if (p && n) std::memcpy(p, from, sizeof(T) * n);
  return p;
}

// The extra element is the terminator, which c_str() guarantees is there to copy.
char* copyA(const std::string& s, void* root) { return copyOut(s.c_str(), s.size() + 1, root); }
// The cast relies on WCHAR being 16 bits wide, like char16_t.
WCHAR* copyW(const std::u16string& s, void* root) {
  return reinterpret_cast<WCHAR*>(copyOut(s.c_str(), s.size() + 1, root));
}

// Copies unit by unit up to the terminator, leaving surrogate pairs as they are. A null pointer
// gives an empty string.
std::u16string wideOf(const WCHAR* s) {
  std::u16string r;
  if (s)
    for (; *s; ++s) r += static_cast<char16_t>(*s);
  return r;
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Reads two digits per byte, so "0aff" gives 0x0A, 0xFF. An unpaired last digit is ignored, and
// stoi throws when a pair does not start with a hex digit.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::string guidText(const GUID& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(g.Data1), g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Reverses guidText. Text that does not yield all eleven fields gives the all-zero GUID, never a
// partly filled one.
GUID guidOf(const std::string& s) {
  GUID g{};
  // %x stores a full unsigned int, while the GUID fields are 16 and 8 bits wide, so the parts are
  // scanned here and narrowed afterwards.
  unsigned d[11] = {};
  if (std::sscanf(s.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6],
                  &d[7], &d[8], &d[9], &d[10]) == 11) {
    g.Data1 = d[0];
    g.Data2 = static_cast<std::uint16_t>(d[1]);
    g.Data3 = static_cast<std::uint16_t>(d[2]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(d[3 + i]);
  }
  return g;
}

// Fixed-width form used for the JSON keys, such as 0x0037001F. propsOf and accountOf read it back
// with stoul in base 16, which accepts the 0x prefix.
std::string tagText(ULONG tag) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(tag));
  return buf;
}

// Types whose value is carried in Val::i, or in Val::mi for the multi-valued form. Times count as
// integers because fromProp packs both FILETIME halves into 64 bits.
bool isInt(ULONG t) {
  return t == PT_I2 || t == PT_LONG || t == PT_BOOLEAN || t == PT_I8 || t == PT_CURRENCY || t == PT_SYSTIME ||
         t == PT_ERROR || t == PT_NULL || t == PT_OBJECT;
}
bool isReal(ULONG t) { return t == PT_R4 || t == PT_DOUBLE || t == PT_APPTIME; }

// Writes the bare value without its type, since the type is already in the low half of the tag
// used as the key. A type that is not recognised comes out as an empty array.
json valueJson(const Val& v) {
  ULONG t = v.type;
  if (isInt(t)) return v.i;
  if (isReal(t)) return v.d;
  switch (t) {
    case PT_STRING8: return v.a;
    case PT_UNICODE: return narrow(v.w);
    case PT_BINARY: return hex(v.b);
    case PT_CLSID: return guidText(v.g);
    default: break;
  }
  json a = json::array();
  // Removing the flag gives the element type, so the same predicates serve both forms: 0x101F
  // becomes 0x001F, and its strings are written from mw.
  ULONG base = t & ~MV_FLAG;
  if (isInt(base))
    for (auto x : v.mi) a.push_back(x);
  else if (isReal(base))
    for (auto x : v.md) a.push_back(x);
  else if (base == PT_STRING8)
    for (auto& x : v.ma) a.push_back(x);
  else if (base == PT_UNICODE)
    for (auto& x : v.mw) a.push_back(narrow(x));
  else if (base == PT_BINARY)
    for (auto& x : v.mb) a.push_back(hex(x));
  else if (base == PT_CLSID)
    for (auto& x : v.mg) a.push_back(guidText(x));
  return a;
}

// The type from the tag decides how the JSON is read, not the JSON itself. A value of the wrong
// kind, such as a number under a string tag, makes get throw; an unknown type keeps just its type.
Val valueOf(ULONG t, const json& j) {
  Val v;
  v.type = t;
  if (isInt(t)) v.i = j.get<std::int64_t>();
  else if (isReal(t)) v.d = j.get<double>();
  else if (t == PT_STRING8) v.a = j.get<std::string>();
  else if (t == PT_UNICODE) v.w = wide(j.get<std::string>());
  else if (t == PT_BINARY) v.b = unhex(j.get<std::string>());
  else if (t == PT_CLSID) v.g = guidOf(j.get<std::string>());
  else if (t & MV_FLAG) {
    ULONG base = t & ~MV_FLAG;
    for (auto& e : j) {
      if (isInt(base)) v.mi.push_back(e.get<std::int64_t>());
      else if (isReal(base)) v.md.push_back(e.get<double>());
      else if (base == PT_STRING8) v.ma.push_back(e.get<std::string>());
      else if (base == PT_UNICODE) v.mw.push_back(wide(e.get<std::string>()));
      else if (base == PT_BINARY) v.mb.push_back(unhex(e.get<std::string>()));
      else if (base == PT_CLSID) v.mg.push_back(guidOf(e.get<std::string>()));
    }
  }
  return v;
}

// v.type has to agree with the type in the tag, because the value is written by the former and
// read back by the latter.
json propsJson(const Props& p) {
  json o = json::object();
  for (auto& [tag, v] : p) o[tagText(tag)] = valueJson(v);
  return o;
}

Props propsOf(const json& j) {
  Props p;
  if (!j.is_object()) return p;
  for (auto& [k, v] : j.items()) {
    ULONG tag = static_cast<ULONG>(std::stoul(k, nullptr, 16));
    p[tag] = valueOf(PROP_TYPE(tag), v);
  }
  return p;
}

// Declared ahead because messages and attachments nest: attachJson calls messageJson for an
// embedded message, which calls attachJson again.
json messageJson(const Message& m);
std::shared_ptr<Message> messageOf(const json& j);

json attachJson(const Attach& a) {
  json o = {{"number", a.number}, {"props", propsJson(a.props)}};
  if (a.embedded) o["embedded"] = messageJson(*a.embedded);
  return o;
}

json messageJson(const Message& m) {
  json o = {{"key", m.key}, {"props", propsJson(m.props)}};
  json at = json::array();
  for (auto& a : m.attachments) at.push_back(attachJson(*a));
  o["attachments"] = at;
  json r = json::array();
  for (auto& p : m.recipients) r.push_back(propsJson(p));
  o["recipients"] = r;
  return o;
}

std::shared_ptr<Message> messageOf(const json& j) {
  auto m = std::make_shared<Message>();
  m->key = j.value("key", std::string());
  m->props = propsOf(j.value("props", json::object()));
  for (auto& a : j.value("attachments", json::array())) {
    auto at = std::make_shared<Attach>();
    // An attachment without a number takes the next free one, so a fixture may leave numbers out.
    at->number = a.value("number", m->nextAttach);
    at->props = propsOf(a.value("props", json::object()));
    if (a.contains("embedded")) at->embedded = messageOf(a["embedded"]);
    // Keeps nextAttach above the numbers seen so far. After an attachment numbered 5 it is at
    // least 6, so a later one cannot collide with it.
    m->nextAttach = std::max(m->nextAttach, at->number + 1);
    m->attachments.push_back(at);
  }
  for (auto& r : j.value("recipients", json::array())) m->recipients.push_back(propsOf(r));
  return m;
}

json folderJson(const Folder& f) {
  json o = {{"key", f.key}, {"props", propsJson(f.props)}};
  json fs = json::array();
  for (auto& c : f.folders) fs.push_back(folderJson(*c));
  o["folders"] = fs;
  json ms = json::array();
  // Messages that were created but not saved stay out of the dump.
  for (auto& m : f.savedMessages()) ms.push_back(messageJson(*m));
  o["messages"] = ms;
  return o;
}

// The parent and store links are plain pointers: a folder is owned by its parent's list, or by the
// store if it is the root, and must not outlive them while those links are used.
std::shared_ptr<Folder> folderOf(const json& j, Folder* parent, Store* store) {
  auto f = std::make_shared<Folder>();
  f->key = j.value("key", std::string());
  f->props = propsOf(j.value("props", json::object()));
  f->parent = parent;
  f->store = store;
  // f is already on the heap, so the address handed to the children stays the same when f is
  // returned and moved into its parent's list.
  for (auto& c : j.value("folders", json::array())) f->folders.push_back(folderOf(c, f.get(), store));
  for (auto& m : j.value("messages", json::array())) f->messages.push_back(messageOf(m));
  return f;
}

// Account values have three shapes: text, bytes, and a DWORD for any other type. accountOf makes
// the same choice from the tag, so v.type and the tag must agree here too.
json accountJson(const AccountProps& a) {
  json o = json::object();
  for (auto& [tag, v] : a) {
    if (v.type == PT_UNICODE) o[tagText(tag)] = narrow(v.text);
    else if (v.type == PT_BINARY) o[tagText(tag)] = hex(v.bytes);
    else o[tagText(tag)] = v.dw;
  }
  return o;
}

std::shared_ptr<AccountProps> accountOf(const json& j) {
  auto a = std::make_shared<AccountProps>();
  for (auto& [k, v] : j.items()) {
    ULONG tag = static_cast<ULONG>(std::stoul(k, nullptr, 16));
    AccountValue value;
    value.type = PROP_TYPE(tag);
    if (value.type == PT_UNICODE) value.text = wide(v.get<std::string>());
    else if (value.type == PT_BINARY) value.bytes = unhex(v.get<std::string>());
    else value.dw = v.get<DWORD>();
    (*a)[tag] = value;
  }
  return a;
}

// Returns an empty string when the key or value cannot be read, which the callers take as "not
// configured".
std::string registryText(const registry::WChar* name) {
  registry::Key key = nullptr;
  if (registry::openKey(registry::localMachine(), FAKE_REG("Software\\Ostrel\\FakeMapi"), &key) != registry::kSuccess) return "";
  std::vector<registry::WChar> buf(4098, 0);
  // The size is in bytes and covers 4096 characters, two fewer than the buffer holds.
  std::uint32_t type = 0, size = 4096 * sizeof(registry::WChar);
  registry::Status s = registry::queryValue(key, name, &type, buf.data(), &size);
  // Closed before the status is looked at, so a failed query does not leak the key.
  registry::closeKey(key);
  if (s != registry::kSuccess) return "";
  std::u16string w(buf.data(), buf.data() + size / sizeof(registry::WChar));
  // The stored size may count the terminator, so the text is cut at the first null character;
  // otherwise it would end up inside the file path.
  if (auto z = w.find(u'\0'); z != std::u16string::npos) w.resize(z);
  return narrow(w);
}

// Checks a folder before its children, depth first, so with duplicate keys the first one in that
// order wins.
Folder* findIn(Folder* f, const std::string& key) {
  if (f->key == key) return f;
  for (auto& c : f->folders)
    if (Folder* r = findIn(c.get(), key)) return r;
  return nullptr;
}

}  // namespace

// Decodes UTF-8 into UTF-16. The lead byte gives the length: for C3 A9, C3 >> 5 is 6, so two bytes
// join as (3 << 6) | 0x29 = 0xE9.
std::u16string wide(const std::string& s) {
  std::u16string r;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    int n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    // The bound on s.size() keeps a sequence cut off at the end of the string from reading past
    // it.
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Splits a code point above 0xFFFF into a surrogate pair. 0x1F600 leaves 0xF600, whose top
      // bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      r += static_cast<char16_t>(0xD800 + (cp >> 10));
      r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      r += static_cast<char16_t>(cp);
    }
  }
  return r;
}

std::string narrow(const std::u16string& w) {
  std::string r;
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::uint32_t cp = w[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The ++i consumes
    // the second half, so the loop does not encode it again.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (w[++i] - 0xDC00);
    if (cp < 0x80) r += static_cast<char>(cp);
    else if (cp < 0x800) { r += static_cast<char>(0xC0 | (cp >> 6)); r += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      // Three-byte form: 0x20AC becomes E2 82 AC.
      r += static_cast<char>(0xE0 | (cp >> 12));
      r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      r += static_cast<char>(0xF0 | (cp >> 18));
      r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return r;
}

// Makes a deep copy, so the result stays valid after the caller frees the memory behind p. Null
// strings, binaries and arrays become empty values, and an unsupported type keeps its type with no
// value.
Val fromProp(const SPropValue& p) {
  Val v;
  v.type = PROP_TYPE(p.ulPropTag);
  const _PV& m = p.Value;
  switch (v.type) {
    case PT_I2: case PT_BOOLEAN: v.i = m.i; break;
    case PT_LONG: case PT_ERROR: case PT_NULL: case PT_OBJECT: v.i = m.l; break;
    case PT_R4: v.d = m.flt; break;
    case PT_DOUBLE: case PT_APPTIME: v.d = m.dbl; break;
    case PT_CURRENCY: case PT_I8: v.i = m.li.QuadPart; break;
    case PT_SYSTIME:
      // The high half is widened before the shift, since shifting a 32-bit value by 32 is
      // undefined. High 1 and low 2 give 0x100000002.
      v.i = static_cast<std::int64_t>((static_cast<std::uint64_t>(m.ft.dwHighDateTime) << 32) | m.ft.dwLowDateTime);
      break;
    case PT_STRING8: v.a = m.lpszA ? m.lpszA : ""; break;
    case PT_UNICODE: v.w = wideOf(m.lpszW); break;
    case PT_BINARY: if (m.bin.lpb) v.b.assign(m.bin.lpb, m.bin.lpb + m.bin.cb); break;
    case PT_CLSID: if (m.lpguid) v.g = *m.lpguid; break;
    // The pointer test in the loop condition makes a null array read as empty whatever its count
    // says; the other arrays below do the same.
    case PT_MV_I2: for (ULONG i = 0; m.MVi.lpi && i < m.MVi.cValues; ++i) v.mi.push_back(m.MVi.lpi[i]); break;
    case PT_MV_LONG: for (ULONG i = 0; m.MVl.lpl && i < m.MVl.cValues; ++i) v.mi.push_back(m.MVl.lpl[i]); break;
    case PT_MV_R4: for (ULONG i = 0; m.MVflt.lpflt && i < m.MVflt.cValues; ++i) v.md.push_back(m.MVflt.lpflt[i]); break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      for (ULONG i = 0; m.MVdbl.lpdbl && i < m.MVdbl.cValues; ++i) v.md.push_back(m.MVdbl.lpdbl[i]);
      break;
    case PT_MV_CURRENCY: case PT_MV_I8:
      for (ULONG i = 0; m.MVli.lpli && i < m.MVli.cValues; ++i) v.mi.push_back(m.MVli.lpli[i].QuadPart);
      break;
    case PT_MV_SYSTIME:
      for (ULONG i = 0; m.MVft.lpft && i < m.MVft.cValues; ++i)
        v.mi.push_back(static_cast<std::int64_t>((static_cast<std::uint64_t>(m.MVft.lpft[i].dwHighDateTime) << 32) |
                                                 m.MVft.lpft[i].dwLowDateTime));
      break;
    case PT_MV_STRING8:
      for (ULONG i = 0; m.MVszA.lppszA && i < m.MVszA.cValues; ++i) v.ma.push_back(m.MVszA.lppszA[i] ? m.MVszA.lppszA[i] : "");
      break;
    case PT_MV_UNICODE:
      for (ULONG i = 0; m.MVszW.lppszW && i < m.MVszW.cValues; ++i) v.mw.push_back(wideOf(m.MVszW.lppszW[i]));
      break;
    case PT_MV_BINARY:
      for (ULONG i = 0; m.MVbin.lpbin && i < m.MVbin.cValues; ++i) {
        const SBinary& b = m.MVbin.lpbin[i];
        v.mb.push_back(b.lpb ? Bytes(b.lpb, b.lpb + b.cb) : Bytes());
      }
      break;
    case PT_MV_CLSID:
      for (ULONG i = 0; m.MVguid.lpguid && i < m.MVguid.cValues; ++i) v.mg.push_back(m.MVguid.lpguid[i]);
      break;
    default: break;
  }
  return v;
}

// Fills out with memory chained to root, so the caller frees root and not the single pointers. A
// type without a case leaves the value zeroed.
void toProp(ULONG tag, const Val& v, SPropValue& out, void* root) {
  std::memset(&out, 0, sizeof out);
  // The id comes from the requested tag but the type from the stored value. Asking for 0x0037001F
  // when the value is PT_STRING8 yields 0x0037001E, so the tag tells the reader which union member
  // was filled.
  out.ulPropTag = PROP_TAG(v.type, tag >> 16);
  _PV& m = out.Value;
  switch (v.type) {
    case PT_I2: case PT_BOOLEAN: m.i = static_cast<std::int16_t>(v.i); break;
    case PT_LONG: case PT_ERROR: case PT_NULL: case PT_OBJECT: m.l = static_cast<LONG>(v.i); break;
    case PT_R4: m.flt = static_cast<float>(v.d); break;
    case PT_DOUBLE: case PT_APPTIME: m.dbl = v.d; break;
    case PT_CURRENCY: case PT_I8: m.li.QuadPart = v.i; break;
    case PT_SYSTIME:
      m.ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v.i));
      m.ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v.i) >> 32);
      break;
    case PT_STRING8: m.lpszA = copyA(v.a, root); break;
    case PT_UNICODE: m.lpszW = copyW(v.w, root); break;
    // Empty data gives a count of zero with a non-null pointer.
    case PT_BINARY: m.bin.cb = static_cast<ULONG>(v.b.size()); m.bin.lpb = copyOut(v.b.data(), v.b.size(), root); break;
    case PT_CLSID: m.lpguid = copyOut(&v.g, 1, root); break;
    case PT_MV_I2: {
      auto* a = static_cast<std::int16_t*>(more(2 * v.mi.size(), root));
      for (std::size_t i = 0; i < v.mi.size(); ++i) a[i] = static_cast<std::int16_t>(v.mi[i]);
      m.MVi = {static_cast<ULONG>(v.mi.size()), a};
      break;
    }
    case PT_MV_LONG: {
      auto* a = static_cast<LONG*>(more(4 * v.mi.size(), root));
      for (std::size_t i = 0; i < v.mi.size(); ++i) a[i] = static_cast<LONG>(v.mi[i]);
      m.MVl = {static_cast<ULONG>(v.mi.size()), a};
      break;
    }
    case PT_MV_R4: {
      auto* a = static_cast<float*>(more(4 * v.md.size(), root));
      for (std::size_t i = 0; i < v.md.size(); ++i) a[i] = static_cast<float>(v.md[i]);
      m.MVflt = {static_cast<ULONG>(v.md.size()), a};
      break;
    }
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      m.MVdbl = {static_cast<ULONG>(v.md.size()), copyOut(v.md.data(), v.md.size(), root)};
      break;
    // Times go through the 64-bit integer array as well: FILETIME is a low and a high DWORD, which
    // matches a little-endian 64-bit integer, and both array structs are a count followed by a
    // pointer.
    case PT_MV_CURRENCY: case PT_MV_I8: case PT_MV_SYSTIME: {
      auto* a = static_cast<LARGE_INTEGER*>(more(8 * v.mi.size(), root));
      for (std::size_t i = 0; i < v.mi.size(); ++i) a[i].QuadPart = v.mi[i];
      m.MVli = {static_cast<ULONG>(v.mi.size()), a};
      break;
    }
    case PT_MV_STRING8: {
      auto** a = static_cast<char**>(more(sizeof(char*) * v.ma.size(), root));
      // Strings hang off root, not off the pointer array, because MAPIAllocateMore expects a
      // parent that came from MAPIAllocateBuffer.
      for (std::size_t i = 0; i < v.ma.size(); ++i) a[i] = copyA(v.ma[i], root);
      m.MVszA = {static_cast<ULONG>(v.ma.size()), a};
      break;
    }
    case PT_MV_UNICODE: {
      auto** a = static_cast<WCHAR**>(more(sizeof(WCHAR*) * v.mw.size(), root));
      for (std::size_t i = 0; i < v.mw.size(); ++i) a[i] = copyW(v.mw[i], root);
      m.MVszW = {static_cast<ULONG>(v.mw.size()), a};
      break;
    }
    case PT_MV_BINARY: {
      auto* a = static_cast<SBinary*>(more(sizeof(SBinary) * v.mb.size(), root));
      for (std::size_t i = 0; i < v.mb.size(); ++i)
        a[i] = {static_cast<ULONG>(v.mb[i].size()), copyOut(v.mb[i].data(), v.mb[i].size(), root)};
      m.MVbin = {static_cast<ULONG>(v.mb.size()), a};
      break;
    }
    case PT_MV_CLSID:
      m.MVguid = {static_cast<ULONG>(v.mg.size()), copyOut(v.mg.data(), v.mg.size(), root)};
      break;
    default: break;
  }
}

// Marks a property as missing the way GetProps does: the id is kept and the type becomes PT_ERROR,
// so 0x0037001F turns into 0x0037000A.
void errorProp(ULONG tag, SPropValue& out) {
  std::memset(&out, 0, sizeof out);
  out.ulPropTag = PROP_TAG(PT_ERROR, tag >> 16);
  out.Value.err = MAPI_E_NOT_FOUND;
}

// Keeps the stored order and shares ownership, so the list stays usable if the folder's own list
// changes.
std::vector<std::shared_ptr<Message>> Folder::savedMessages() const {
  std::vector<std::shared_ptr<Message>> r;
  for (auto& m : messages)
    if (m->saved) r.push_back(m);
  return r;
}

// store may be null, and is left untouched when the key is not found.
std::shared_ptr<Folder> World::findFolder(const std::string& key, Store** store) {
  for (auto& s : stores) {
    Folder* f = findIn(s->root.get(), key);
    if (!f) continue;
    if (store) *store = s.get();
    if (!f->parent) return s->root;
    // findIn gives a raw pointer, so the owning shared_ptr is looked up in the parent's list.
    // Wrapping the raw pointer in a new shared_ptr would free the folder twice.
    for (auto& c : f->parent->folders)
      if (c.get() == f) return c;
  }
  return nullptr;
}

// Walks the folders with an explicit stack, so the last store is searched first. Unsaved messages
// are found too, but those embedded in attachments are not.
std::shared_ptr<Message> World::findMessage(const std::string& key, Folder** folder) {
  std::vector<Folder*> todo;
  for (auto& s : stores) todo.push_back(s->root.get());
  while (!todo.empty()) {
    Folder* f = todo.back();
    todo.pop_back();
    for (auto& m : f->messages)
      if (m->key == key) {
        if (folder) *folder = f;
        return m;
      }
    for (auto& c : f->folders) todo.push_back(c.get());
  }
  return nullptr;
}

World* world() { return g_world.get(); }

// Starts from a fresh world each time. With no fixture path, or a fixture that does not parse, the
// world stays empty but non-null.
void loadWorld() {
  g_world = std::make_unique<World>();
  std::string path = registryText(FAKE_REG("Fixture"));
  if (path.empty()) return;
  std::ifstream in(path);
  // The false argument turns parse errors into a discarded value instead of an exception. A file
  // that cannot be opened reads as empty input and ends the same way.
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    journal(FAKE_MAPI_NAME, "fixture unreadable");
    return;
  }
  World& w = *g_world;
  for (auto& p : j.value("profiles", json::array()))
    w.profiles.push_back({wide(p.value("name", std::string())), p.value("default", false)});
  for (auto& s : j.value("stores", json::array())) {
    auto st = std::make_shared<Store>();
    st->key = s.value("key", std::string());
    st->props = propsOf(s.value("props", json::object()));
    st->isDefault = s.value("default", false);
    // The folders keep a pointer to the store. It lives on the heap, so that pointer survives
    // growth of the stores vector.
    st->root = folderOf(s.value("root", json::object()), nullptr, st.get());
    // Needs a named variable: items() refers to the object it is called on, and a temporary from
    // value() could be gone before the loop runs.
    const json receive = s.value("receive", json::object());
    for (auto& [cls, folder] : receive.items()) st->receive[wide(cls)] = folder.get<std::string>();
    w.stores.push_back(st);
  }
  for (auto& e : j.value("addressBook", json::array())) {
    auto a = std::make_shared<AddressEntry>();
    a->key = e.value("key", std::string());
    a->props = propsOf(e.value("props", json::object()));
    w.addressBook.push_back(a);
  }
  for (auto& a : j.value("accounts", json::array())) w.accounts.push_back(accountOf(a));
}

// Does nothing without a world. The dump is optional, but the world is dropped either way, so
// pointers obtained from world() must not be used afterwards.
void unloadWorld() {
  if (!g_world) return;
  std::string path = registryText(FAKE_REG("Dump"));
  if (!path.empty()) {
    World& w = *g_world;
    json j;
    json ps = json::array();
    for (auto& p : w.profiles) ps.push_back({{"name", narrow(p.name)}, {"default", p.isDefault}});
    j["profiles"] = ps;
    json ss = json::array();
    for (auto& s : w.stores) {
      json r = json::object();
      for (auto& [cls, f] : s->receive) r[narrow(cls)] = f;
      ss.push_back({{"key", s->key}, {"props", propsJson(s->props)}, {"default", s->isDefault},
                    {"root", folderJson(*s->root)}, {"receive", r}});
    }
    j["stores"] = ss;
    json ab = json::array();
    for (auto& e : w.addressBook) ab.push_back({{"key", e->key}, {"props", propsJson(e->props)}});
    j["addressBook"] = ab;
    json ac = json::array();
    for (auto& a : w.accounts) ac.push_back(accountJson(*a));
    j["accounts"] = ac;
    json nm = json::array();
    for (std::size_t i = 0; i < w.named.size(); ++i) {
      const NamedProperty& n = w.named[i];
      // Named properties get ids by position, from 0x8000 up, so the third one is 0x8002.
      // Reordering the list would change the ids.
      json e = {{"id", 0x8000 + i}, {"set", guidText(n.set)}, {"kind", n.kind}};
      if (n.kind == MNID_ID) e["lid"] = n.id;
      else e["name"] = narrow(n.name);
      nm.push_back(e);
    }
    j["named"] = nm;
    std::vector<std::string> alive;
    {
      std::lock_guard<std::mutex> g(g_liveLock);
      for (Live* l : g_live) alive.push_back(l->kind + " " + l->key + " " + std::to_string(l->count()));
    }
    // The set is ordered by address, which differs between runs; sorting the text makes dumps
    // comparable.
    std::sort(alive.begin(), alive.end());
    j["alive"] = alive;
    j["outstandingBuffers"] = FakeMapiOutstandingBuffers();
    {
      std::lock_guard<std::mutex> g(g_accountLock);
      j["outstandingAccountBlocks"] = g_accountBlocks.size();
    }
    std::ofstream out(path, std::ios::trunc);
    out << j.dump(1) << "\n";
  }
  g_world.reset();
}

// Layout is four zero flag bytes, "FAKE", the kind, a colon, then the key without a terminator. A
// two-character key gives 12 bytes.
Bytes entryId(char kind, const std::string& key) {
  static const char head[] = {0, 0, 0, 0, 'F', 'A', 'K', 'E'};
  Bytes b(sizeof head + 2 + key.size());
  std::memcpy(b.data(), head, sizeof head);
  b[sizeof head] = static_cast<std::uint8_t>(kind);
  b[sizeof head + 1] = ':';
  if (!key.empty()) std::memcpy(b.data() + sizeof head + 2, key.data(), key.size());
  return b;
}

// Reverses entryId. The first four bytes are not compared, and kind and key are written only after
// the checks pass.
bool parseEntryId(ULONG cb, const ENTRYID* entry, char* kind, std::string* key) {
  if (!entry || cb < 10) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(entry);
  if (std::memcmp(p + 4, "FAKE", 4) != 0 || p[9] != ':') return false;
  *kind = static_cast<char>(p[8]);
  // The key length comes from cb, so 12 bytes give a two-character key and exactly 10 give an
  // empty one.
  key->assign(reinterpret_cast<const char*>(p + 10), cb - 10);
  return true;
}

Live::Live(std::string k, std::string ky) : kind(std::move(k)), key(std::move(ky)) {
  std::lock_guard<std::mutex> g(g_liveLock);
  g_live.insert(this);
}

Live::~Live() {
  std::lock_guard<std::mutex> g(g_liveLock);
  g_live.erase(this);
}

// Blocks are zero-filled and recorded, so accountFree can recognise them. Zero bytes are rounded
// up to one, as in more.
void* accountAlloc(std::size_t n) {
  void* p = std::calloc(1, n ? n : 1);
  std::lock_guard<std::mutex> g(g_accountLock);
  if (p) g_accountBlocks.insert(p);
  return p;
}

// Null counts as success. A block that is not in the set, such as one already freed, returns false
// and its memory is not touched.
bool accountFree(void* block) {
  if (!block) return true;
  std::lock_guard<std::mutex> g(g_accountLock);
  if (!g_accountBlocks.erase(block)) return false;
  std::free(block);
  return true;
}

}  // namespace fakemapi
