/*
 * Gives COM objects numeric IDs and counts the caller references on each. An ID is the slot index
 * plus one, 0 means no object, and a slot whose count drops to zero isn't reused before the table
 * is discarded. In zombie mode a second table under the same IDs holds an extra reference to each
 * newly registered object, so that use after the last release can be noticed and logged. The mode
 * is read from the environment and has to be set before the registrations it should cover.
 * Releasing the table gives back the remaining caller references first, then the extra ones.
 */
#include "common/KTObjectTable.hpp"

#include "common/KTDirect.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "common/KTLog.hpp"
#include "os/ambiente.hpp"
#include "utilities/kt_format.hpp"

namespace {

// The pointer stays in place after the count reaches zero; a positive count is what makes the slot
// live.
struct Slot {
  IUnknown* object = nullptr;
  std::uint32_t callerReferences = 0;
};

// Owns one reference to its object. The count is kept up in strict mode and stays at -1 otherwise.
struct ZombieEntry {
  IUnknown* object = nullptr;
  std::int32_t count = 0;
  const std::string* label = nullptr;
};

// Calls come from one thread at a time in each process; the lock only keeps
// a stray second caller from corrupting the tables.
std::recursive_mutex g_lock;
std::vector<Slot> g_slots;  // capacity() is the table's capacity
// Slots handed out so far; the vector's size, set by grow, is the capacity reported to callers.
std::size_t g_used = 0;
std::vector<ZombieEntry> g_zombies;
// A deque keeps its elements in place when it grows at the end, and the zombie entries point at
// these strings.
std::deque<std::string> g_names;
std::uint32_t g_flags = 0;
bool g_setUpDone = false;

std::string shown(const char* label) {
  if (auto s = KTZombieStripLabel(label)) return *s;
  return label ? label : "";
}

void grow(std::size_t needed) {
  std::size_t cap = g_slots.size();
  // Starts at 1000 and doubles, so the 1001st object brings the size to 2000.
  if (cap == 0) cap = 1000;
  while (cap < needed) cap *= 2;
  g_slots.resize(cap);
}

void record(std::uint32_t id, IUnknown* object, const char* label) {
  std::size_t cap = g_zombies.empty() ? 1000 : g_zombies.size();
  while (cap < id) cap *= 2;
  if (cap > g_zombies.size()) g_zombies.resize(cap);
  ZombieEntry& e = g_zombies[id - 1];
  object->AddRef();
  e.object = object;
  std::string text = shown(label);
  const std::string* stored = nullptr;
  for (const std::string& n : g_names)
    if (n == text) stored = &n;
  if (!stored) {
    g_names.push_back(text);
    stored = &g_names.back();
  }
  e.label = stored;
  // Two stands for the caller's reference and the one just added here.
  e.count = (g_flags & KTZombieModeStrict) ? 2 : -1;
}

bool live(std::uint32_t id) { return id != 0 && id <= g_used && g_slots[id - 1].callerReferences > 0; }

ZombieEntry* entry(std::uint32_t id) {
  if (id == 0 || id > g_zombies.size() || !g_zombies[id - 1].object) return nullptr;
  return &g_zombies[id - 1];
}

}  // namespace

// "Open_Direct" gives "Open". No value means that the suffix is absent, which shown answers with
// the unchanged label.
std::optional<std::string> KTZombieStripLabel(const char* label) {
  if (!label) return std::nullopt;
  std::string s = label;
  static const std::string suffix = "_Direct";
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    return s.substr(0, s.size() - suffix.size());
  return std::nullopt;
}

// An object that is still live gets its existing ID and one more reference; one whose slot is dead
// gets a new ID. AddRef isn't called for the slot, since it stands for a reference the caller
// already holds and KTReleaseObjectTable may later release.
std::uint32_t KTRegisterObject(IUnknown* object, const char* creationLabel) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (!object) return 0;
  for (std::size_t i = 0; i < g_used; ++i) {
    Slot& s = g_slots[i];
    if (s.object == object && s.callerReferences > 0) {
      ++s.callerReferences;
      if ((g_flags & KTZombieModeStrict) && entry(static_cast<std::uint32_t>(i + 1)))
        ++g_zombies[i].count;
      return static_cast<std::uint32_t>(i + 1);
    }
  }
  if (g_used == g_slots.size()) grow(g_used + 1);
  Slot& s = g_slots[g_used++];
  s.object = object;
  s.callerReferences = 1;
  auto id = static_cast<std::uint32_t>(g_used);
  if (g_flags & KTZombieModeOn) record(id, object, creationLabel);
  return id;
}

IUnknown* KTZombieWillAccessObject(std::uint32_t id, const char* creationLabel) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (id == 0 || id > g_used) return nullptr;
  IUnknown* object = g_slots[id - 1].object;
  ZombieEntry* e = (g_flags & KTZombieModeOn) ? entry(id) : nullptr;
  // Without a zombie entry, a dead ID yields null.
  if (!e) return live(id) ? object : nullptr;
  std::int64_t count;
  if (g_flags & KTZombieModeStrict) {
    count = e->count;
  } else {
    // The pair changes nothing; it serves to read the current reference count from Release.
    e->object->AddRef();
    count = e->object->Release();
  }
  // One remaining reference is the zombie table's own. In strict mode the count starts at 2 and
  // one caller release brings it to 1, so the next access is reported.
  if (count <= 1) {
    std::string label = shown(creationLabel);
    KTLOG(KTLogLevelError,
          "*** [%s]: attempt to access deallocated object with pointer value 0x%p and ID value %lu; the object was "
          "created with %s.",
          label.c_str(), static_cast<void*>(e->object), static_cast<unsigned long>(id), e->label->c_str());
    if (g_flags & KTZombieModeHalt) {
      if (os::depuradorAnexado()) os::pararNoDepurador();
      std::abort();
    }
  }
  // Unless halted, the caller gets even a dead object, which the table's reference keeps alive.
  return e->object;
}

// Changes the counts alone, without calling AddRef, and can't revive an ID whose count has reached
// zero.
bool KTObjectTableAddCallerReference(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (!live(id)) return false;
  ++g_slots[id - 1].callerReferences;
  if (ZombieEntry* e = entry(id); e && (g_flags & KTZombieModeStrict)) ++e->count;
  return true;
}

// Lowers the counts alone; the object's own Release is not called here.
bool KTObjectTableReleaseCallerReference(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (!live(id)) return false;
  --g_slots[id - 1].callerReferences;
  if (ZombieEntry* e = entry(id); e && (g_flags & KTZombieModeStrict)) --e->count;
  return true;
}

// Expects a lowercase value and looks for the name anywhere in it. A component also turns on the
// mode itself, so "strict" alone is enough.
void KTZombieInitializeModeComponent(std::uint32_t bit, const char* name, const std::string& value) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (value.find(lower) == std::string::npos) return;
  if (!(g_flags & KTZombieModeOn)) {
    g_flags |= KTZombieModeOn;
    KTLOG(KTLogLevelInfo, "Enabling zombie mode.");
  }
  g_flags |= bit;
  KTWString wide = KTWideFromUtf8(name);
  KTLOG(KTLogLevelInfo, "Enabling zombie mode component %S.", wide.c_str());
}

void KTZombieInitialize() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (g_setUpDone) return;
  g_flags = 0;
  if (auto v = os::lerVariavel("KTMIZombieMode")) {
    std::string lower = *v;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    KTZombieInitializeModeComponent(KTZombieModeOn, "standard", lower);
    KTZombieInitializeModeComponent(KTZombieModeStrict, "strict", lower);
    KTZombieInitializeModeComponent(KTZombieModeHalt, "haltOnZombieAccess", lower);
    KTZombieInitializeModeComponent(KTZombieModeDetectLeaks, "detectLeaks", lower);
  }
  g_setUpDone = true;
}

void _KTZombieDiscardDebuggingInformation() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  for (std::size_t i = g_zombies.size(); i > 0; --i) {
    ZombieEntry& e = g_zombies[i - 1];
    if (!e.object) continue;
    std::int64_t count = e.object->Release();
    // In standard mode the object's real count should now be zero. Strict mode uses the entry's
    // count instead, which KTReleaseObjectTable doesn't lower: an object registered once and never
    // released goes from 2 to 1 and is reported.
    if (g_flags & KTZombieModeDetectLeaks) {
      bool strict = g_flags & KTZombieModeStrict;
      if (strict) count = --e.count;
      if (count != 0)
        KTLOG(KTLogLevelWarning,
              "*** Leak detected (%s mode): object with pointer value 0x%p and ID value %lu has a %s reference count "
              "of %lu after calling %s; the object was created with %s.",
              strict ? "strict" : "standard", static_cast<void*>(e.object), static_cast<unsigned long>(i),
              strict ? "relative" : "real", static_cast<unsigned long>(count), "KTMAPIUninitialize", e.label->c_str());
    }
  }
  g_zombies.clear();
  g_zombies.shrink_to_fit();
  // Cleared after the entries whose labels point into it.
  g_names.clear();
  if (g_setUpDone) {
    g_flags = 0;
    g_setUpDone = false;
  }
  g_slots.clear();
  g_slots.shrink_to_fit();
  g_used = 0;
}

// Leaves both tables alone, but with the flags off KTZombieWillAccessObject no longer consults the
// zombie entries.
void KTZombieClearFlags() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (!g_setUpDone) return;
  g_flags = 0;
  g_setUpDone = false;
}

std::uint32_t KTZombieFlags() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  return g_flags;
}

std::size_t KTObjectTableCapacity() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  return g_slots.size();
}

std::optional<std::int32_t> KTZombieRelativeCount(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (ZombieEntry* e = entry(id)) return e->count;
  return std::nullopt;
}

void KTReleaseObjectTable() {
  // The references are collected under the lock and released outside it, so code run by a Release
  // finds the slots already at zero.
  std::vector<IUnknown*> releases;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    // Newest first, so what was opened from an object goes before it.
    for (std::size_t i = g_used; i > 0; --i) {
      Slot& s = g_slots[i - 1];
      for (; s.callerReferences > 0; --s.callerReferences) releases.push_back(s.object);
    }
  }
  for (IUnknown* o : releases) o->Release();
  // Runs last so that the real counts it checks no longer include caller references.
  _KTZombieDiscardDebuggingInformation();
}
