// Calls per second of GetProps (10 tags) and QueryRows (100 rows): made
// directly on the fake MAPI, through Feltrix's exports in direct mode, and
// through the helper process. Every folder the run touches is a temporary
// one.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mapi/mapix.hpp"
#include "registry/registry.hpp"

namespace {

namespace fs = std::filesystem;

// Lays out a temporary machine with libraries, registry entries and a JSON mailbox, then times the
// same two MAPI calls by three routes. Fake calls the interfaces of the fake library directly,
// while Exports works through Feltrix's C functions and numeric handles, with a flag choosing
// direct or helper mode. Both open a session, store, inbox and message in that order and release
// them in reverse. The folder path and library handles are globals, so main must finish the set-up
// before any benchmark runs. Buffers are freed inside the timed part on every route, which keeps
// the figures comparable.
fs::path g_root;
void* g_fake = nullptr;
void* g_feltrix = nullptr;

// Widens one char to one unit with no decoding, so it is meant for ASCII text such as the keys and
// paths used here.
registry::WString w(const std::string& s) { return registry::WString(s.begin(), s.end()); }

void setString(const std::string& key, const std::string& name, const std::string& value) {
  registry::Key k = nullptr;
  registry::createKey(registry::localMachine(), w(key).c_str(), &k);
  registry::WString v = w(value);
  // An empty name becomes a null pointer, which addresses the key's default value. The size is in
  // bytes and counts the terminator: "{C}" is stored as (3 + 1) * sizeof(WChar).
  registry::setValue(k, name.empty() ? nullptr : w(name).c_str(), registry::kTypeString, v.c_str(),
                     static_cast<std::uint32_t>((v.size() + 1) * sizeof(registry::WChar)));
  registry::closeKey(k);
}

// A store whose inbox holds 100 messages of 10 properties each.
void writeFixture(const fs::path& path) {
  // The keys written here, "s", "inbox" and "m1", are repeated at the end of the entry IDs that
  // the open functions build, and the profile name is used at logon. Change them together.
  std::ofstream f(path);
  f << "{\"profiles\":[{\"name\":\"Outlook\",\"default\":true}],\"stores\":[{\"key\":\"s\",\"default\":true,"
       "\"props\":{\"0x3001001F\":\"Mailbox\"},\"receive\":{\"\":\"inbox\"},\"root\":{\"key\":\"root\",\"folders\":"
       "[{\"key\":\"inbox\",\"props\":{\"0x3001001F\":\"Inbox\"},\"messages\":[";
  for (int i = 0; i < 100; ++i) {
    f << (i ? "," : "") << "{\"key\":\"m" << i << "\",\"props\":{\"0x0037001F\":\"Subject " << i
      << "\",\"0x001A001F\":\"IPM.Note\",\"0x1000001F\":\"A body of some length for message " << i << "\"";
    // Adds seven integers to the three strings above, making ten. The tag is the property number
    // followed by type 0003, so message 3 gets 0x60000003 to 0x60000009 written as 0x6000 + k in
    // front, with values 30 to 36. Hexadecimal output is switched off again before the value,
    // which JSON needs in decimal.
    for (int k = 0; k < 7; ++k) f << ",\"0x" << std::hex << (0x6000 + k) << std::dec << "0003\":" << i * 10 + k;
    f << "}}";
  }
  f << "]}]}}]}\n";
}

void setUp() {
  char tmpl[] = "/tmp/feltrix-bench-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  // The environment is set before the first registry call and before any library is loaded, so
  // that whatever reads these variables later finds the temporary folders.
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  setenv("REGISTRY_DIR", (g_root / "registry").c_str(), 1);
  setenv("OS_MUTEX_DIR", (g_root / "mutex").c_str(), 1);
  setenv("OS_RPC_DIR", (g_root / "rpc").c_str(), 1);
  setenv("OS_MACHINE_ROOT", (g_root / "machine").c_str(), 1);
  fs::create_directories(g_root / "lib");
  fs::copy_file(FELTRIX_DLL, g_root / "lib" / "Feltrix.dll");
  // Both helper names are copies of one program, placed beside the library.
  for (const char* name : {"FeltrixHelper.exe", "FeltrixHelper_x64.exe"}) fs::copy_file(FELTRIX_HELPER, g_root / "lib" / name);
  fs::create_directories(g_root / "machine" / "Windows" / "System32");
  fs::copy_file(FAKE_MAPISTUB, g_root / "machine" / "Windows" / "System32" / "mapistub.dll");
  fs::create_directories(g_root / "machine" / "Office");
  fs::copy_file(FAKE_MAPI, g_root / "machine" / "Office" / "fakemapi.dll");
  writeFixture(g_root / "fixture.json");
  // The component ID given here is the last part of the key written next, whose default value
  // holds the path of the fake library. The two must agree.
  setString("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIComponentID", "{C}");
  setString("Software\\Ostrel\\FakeMapi\\mapistub.dll\\{C}", "", (g_root / "machine" / "Office" / "fakemapi.dll").string());
  setString("Software\\Ostrel\\FakeMapi", "Fixture", (g_root / "fixture.json").string());
}

std::vector<ULONG> tenTags() {
  // Laid out like an SPropTagArray, a count followed by the tags, so that callers can cast the
  // vector's data. The leading 10 counts the three string tags and the seven added below, not
  // itself, so it must change with them. The integer tags match the numbers in the fixture.
  std::vector<ULONG> t = {10, PR_SUBJECT_W, PR_MESSAGE_CLASS_W, PR_BODY_W};
  for (int k = 0; k < 7; ++k) t.push_back(PROP_TAG(PT_LONG, 0x6000 + k));
  return t;
}

template <class F>
F find(void* h, const char* name) {
  // A symbol that is not found comes back as null; the open functions call the results without
  // testing them, so the names must match the library's exports exactly.
  return reinterpret_cast<F>(dlsym(h, name));
}

// ---- the fake on its own ----

struct Fake {
  HRESULT (*init)(void*) = nullptr;
  void (*uninit)() = nullptr;
  HRESULT (*logon)(ULONG_PTR, WCHAR*, WCHAR*, ULONG, IMAPISession**) = nullptr;
  ULONG (*freeBuffer)(void*) = nullptr;
  void (*freeRows)(SRowSet*) = nullptr;
  IMAPISession* session = nullptr;
  IMsgStore* store = nullptr;
  IMAPIFolder* inbox = nullptr;
  IMessage* message = nullptr;

  // Each step needs the object from the one before: logon gives the session, which opens the
  // store, which opens the inbox, which opens the message.
  void open() {
    g_fake = dlopen((g_root / "machine" / "Office" / "fakemapi.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    init = find<decltype(init)>(g_fake, "MAPIInitialize");
    uninit = find<decltype(uninit)>(g_fake, "MAPIUninitialize");
    logon = find<decltype(logon)>(g_fake, "MAPILogonEx");
    freeBuffer = find<decltype(freeBuffer)>(g_fake, "MAPIFreeBuffer");
    freeRows = find<decltype(freeRows)>(g_fake, "FreeProws");
    MAPIINIT_0 i{0, 0};
    init(&i);
    // An array rather than a literal, because logon takes a pointer to non-const characters.
    WCHAR profile[] = u"Outlook";
    logon(0, profile, nullptr, MAPI_UNICODE, &session);
    // An entry ID here is four zero bytes, a short marker and, after the colon, the key from the
    // fixture. This one names store "s".
    std::vector<BYTE> s = {0, 0, 0, 0, 'F', 'A', 'K', 'E', 'S', ':', 's'};
    session->OpenMsgStore(0, static_cast<ULONG>(s.size()), reinterpret_cast<ENTRYID*>(s.data()), nullptr, 0, &store);
    std::vector<BYTE> f = {0, 0, 0, 0, 'F', 'A', 'K', 'E', 'F', ':', 'i', 'n', 'b', 'o', 'x'};
    ULONG type = 0;
    IUnknown* o = nullptr;
    store->OpenEntry(static_cast<ULONG>(f.size()), reinterpret_cast<ENTRYID*>(f.data()), nullptr, 0, &type, &o);
    // OpenEntry hands back a plain IUnknown; the cast relies on the ID naming a folder. The
    // reference passes to inbox, so o can be reused for the message without a release.
    inbox = static_cast<IMAPIFolder*>(o);
    std::vector<BYTE> m = {0, 0, 0, 0, 'F', 'A', 'K', 'E', 'M', ':', 'm', '1'};
    inbox->OpenEntry(static_cast<ULONG>(m.size()), reinterpret_cast<ENTRYID*>(m.data()), nullptr, 0, &type, &o);
    message = static_cast<IMessage*>(o);
  }
  // Objects go before the ones they were opened from, and the MAPI session ends before the library
  // is uninitialised.
  void close() {
    message->Release();
    inbox->Release();
    store->Release();
    session->Release();
    uninit();
  }
};

void BM_GetProps10_Fake(benchmark::State& state) {
  Fake f;
  f.open();
  auto tags = tenTags();
  for (auto _ : state) {
    ULONG count = 0;
    SPropValue* values = nullptr;
    f.message->GetProps(reinterpret_cast<SPropTagArray*>(tags.data()), 0, &count, &values);
    benchmark::DoNotOptimize(values);
    // The call allocates the array, so each iteration has to give it back; the cost of both is in
    // the figure.
    f.freeBuffer(values);
  }
  state.SetItemsProcessed(state.iterations());
  f.close();
}
BENCHMARK(BM_GetProps10_Fake);

void BM_QueryRows100_Fake(benchmark::State& state) {
  Fake f;
  f.open();
  auto tags = tenTags();
  IMAPITable* table = nullptr;
  f.inbox->GetContentsTable(0, &table);
  // Columns are set once for the table's life, so choosing them is not measured.
  table->SetColumns(reinterpret_cast<SPropTagArray*>(tags.data()), 0);
  for (auto _ : state) {
    // QueryRows moves the cursor past the rows it returns. The inbox holds exactly 100, so without
    // going back to the start the second iteration would find none left. This seek is inside the
    // timed part.
    table->SeekRow(0, 0, nullptr);
    SRowSet* rows = nullptr;
    table->QueryRows(100, 0, &rows);
    benchmark::DoNotOptimize(rows);
    f.freeRows(rows);
  }
  // Counts calls, not rows: one query for 100 rows is one item.
  state.SetItemsProcessed(state.iterations());
  table->Release();
  f.close();
}
BENCHMARK(BM_QueryRows100_Fake);

// ---- through the exports ----

struct Exports {
  int (*load)(int) = nullptr;
  void (*unload)() = nullptr;
  HRESULT (*init)(MAPIINIT_0*) = nullptr;
  void (*uninit)() = nullptr;
  HRESULT (*logon)(ULONG_PTR, WCHAR*, WCHAR*, ULONG, ULONG*) = nullptr;
  HRESULT (*openStore)(ULONG, ULONG_PTR, ULONG, ENTRYID*, const IID*, ULONG, ULONG*) = nullptr;
  HRESULT (*openEntry)(ULONG, ULONG, ENTRYID*, const IID*, ULONG, ULONG*, ULONG*) = nullptr;
  HRESULT (*getProps)(ULONG, SPropTagArray*, ULONG, ULONG*, SPropValue**) = nullptr;
  ULONG (*freeValues)(SPropValue*, ULONG) = nullptr;
  HRESULT (*contents)(ULONG, ULONG, ULONG*) = nullptr;
  HRESULT (*setColumns)(ULONG, SPropTagArray*, ULONG) = nullptr;
  HRESULT (*queryRows)(ULONG, LONG, ULONG, SRowSet**) = nullptr;
  void (*freeRows)(SRowSet*) = nullptr;
  ULONG (*release)(ULONG) = nullptr;
  // Handles issued by the library, not pointers. Zero means not opened, which is what open() tests
  // at the end.
  ULONG session = 0, store = 0, inbox = 0, message = 0;

  bool open(int direct) {
    // The library is loaded once and shared by all the cases; only the function pointers are
    // looked up again for each object.
    if (!g_feltrix) g_feltrix = dlopen((g_root / "lib" / "Feltrix.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    void* h = g_feltrix;
    load = find<decltype(load)>(h, "KTLoadMapiLibrary");
    unload = find<decltype(unload)>(h, "KTUnloadMapiLibrary");
    init = find<decltype(init)>(h, "KTCMAPIInitialize");
    uninit = find<decltype(uninit)>(h, "KTCMAPIUninitialize");
    logon = find<decltype(logon)>(h, "KTCMAPILogonEx");
    openStore = find<decltype(openStore)>(h, "KTMAPISessionOpenMsgStore");
    openEntry = find<decltype(openEntry)>(h, "KTMsgStoreOpenEntry");
    getProps = find<decltype(getProps)>(h, "KTMAPIPropGetProps");
    freeValues = find<decltype(freeValues)>(h, "KTMAPIFreeSPropValueArrayBuffer");
    contents = find<decltype(contents)>(h, "KTMAPIContainerGetContentsTable");
    setColumns = find<decltype(setColumns)>(h, "KTMAPITableSetColumns");
    queryRows = find<decltype(queryRows)>(h, "KTMAPITableQueryRows");
    freeRows = find<decltype(freeRows)>(h, "KTFreeProws");
    release = find<decltype(release)>(h, "KTUnknownRelease");
    // The mode has to be chosen before any MAPI function is called. A result other than 1 ends
    // here, and the caller then skips its benchmark.
    if (load(direct) != 1) return false;
    MAPIINIT_0 i{0, 0};
    init(&i);
    WCHAR profile[] = u"Outlook";
    logon(0, profile, nullptr, MAPI_UNICODE, &session);
    std::vector<BYTE> s = {0, 0, 0, 0, 'F', 'A', 'K', 'E', 'S', ':', 's'};
    openStore(session, 0, static_cast<ULONG>(s.size()), reinterpret_cast<ENTRYID*>(s.data()), nullptr, 0, &store);
    ULONG type = 0;
    std::vector<BYTE> f = {0, 0, 0, 0, 'F', 'A', 'K', 'E', 'F', ':', 'i', 'n', 'b', 'o', 'x'};
    openEntry(store, static_cast<ULONG>(f.size()), reinterpret_cast<ENTRYID*>(f.data()), nullptr, 0, &type, &inbox);
    std::vector<BYTE> m = {0, 0, 0, 0, 'F', 'A', 'K', 'E', 'M', ':', 'm', '1'};
    // The message is opened from the store rather than from the inbox, since the one entry-opening
    // function used here takes a store handle.
    openEntry(store, static_cast<ULONG>(m.size()), reinterpret_cast<ENTRYID*>(m.data()), nullptr, 0, &type, &message);
    return message != 0;
  }
  void close() {
    // Releases run from the message back to the session, then uninit() and unload() undo init()
    // and load(), leaving the next case to load in its own mode.
    for (ULONG id : {message, inbox, store, session}) release(id);
    uninit();
    unload();
  }
};

void getProps(benchmark::State& state, int direct) {
  Exports e;
  if (!e.open(direct)) {
    state.SkipWithError("load failed");
    return;
  }
  auto tags = tenTags();
  for (auto _ : state) {
    ULONG count = 0;
    SPropValue* values = nullptr;
    e.getProps(e.message, reinterpret_cast<SPropTagArray*>(tags.data()), 0, &count, &values);
    benchmark::DoNotOptimize(values);
    // This release function takes the number of values as well as the array, so the count filled
    // in by the call must be kept.
    e.freeValues(values, count);
  }
  state.SetItemsProcessed(state.iterations());
  e.close();
}

void queryRows(benchmark::State& state, int direct) {
  Exports e;
  if (!e.open(direct)) {
    state.SkipWithError("load failed");
    return;
  }
  auto tags = tenTags();
  for (auto _ : state) {
    // A fresh table each time, outside the measured part (the exports have
    // no SeekRow).
    state.PauseTiming();
    ULONG table = 0;
    // A new table starts at its first row, so each query gets all 100 messages, as the seek
    // ensures in the fake's case.
    e.contents(e.inbox, 0, &table);
    e.setColumns(table, reinterpret_cast<SPropTagArray*>(tags.data()), 0);
    state.ResumeTiming();
    SRowSet* rows = nullptr;
    e.queryRows(table, 100, 0, &rows);
    benchmark::DoNotOptimize(rows);
    e.freeRows(rows);
    state.PauseTiming();
    // Done with the clock stopped, but on every iteration, or one table handle would be left open
    // per pass.
    e.release(table);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  e.close();
}

// The flag goes unchanged to the library's load function: 1 for direct mode, 0 for the helper
// process.
void BM_GetProps10_ExportsDirect(benchmark::State& state) { getProps(state, 1); }
void BM_GetProps10_ExportsHelper(benchmark::State& state) { getProps(state, 0); }
void BM_QueryRows100_ExportsDirect(benchmark::State& state) { queryRows(state, 1); }
void BM_QueryRows100_ExportsHelper(benchmark::State& state) { queryRows(state, 0); }
BENCHMARK(BM_GetProps10_ExportsDirect);
BENCHMARK(BM_GetProps10_ExportsHelper);
BENCHMARK(BM_QueryRows100_ExportsDirect);
BENCHMARK(BM_QueryRows100_ExportsHelper);

}  // namespace

int main(int argc, char** argv) {
  setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Uses the overload with an error code, so a folder that can't be removed doesn't throw after
  // the results are out.
  fs::remove_all(g_root, ec);
  return 0;
}
