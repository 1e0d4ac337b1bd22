// Result buffers in both modes: helper-mode copies made from a scripted
// helper's replies and freed through Feltrix's free functions, and
// direct-mode buffers of the fake MAPI freed through the same functions
// until none is outstanding. Run under AddressSanitizer/LeakSanitizer too.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/KTConvert.hpp"
#include "common/KTRpcInterface.hpp"
#include "every_type.hpp"
#include "pasta_temp.hpp"
#include "registry/registry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Frees {
  int (*load)(int);
  void (*unload)();
  ULONG (*values)(SPropValue*, ULONG);
  ULONG (*entryID)(ENTRYID*);
  ULONG (*tags)(SPropTagArray*);
  ULONG (*text)(WCHAR*);
  void (*rows)(SRowSet*);
  void (*task)(void*);
};

template <class F>
void bind(void* h, const char* name, F*& f) {
  f = reinterpret_cast<F*>(dlsym(h, name));
  ASSERT_NE(f, nullptr) << name;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto c : b) {
    char x[3];
    std::snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s.empty() ? "-" : s;
}

class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("REGISTRY_DIR", (tmp_ / "registry").c_str(), 1);
    setenv("OS_MUTEX_DIR", (tmp_ / "mutex").c_str(), 1);
    setenv("OS_RPC_DIR", (tmp_ / "rpc").c_str(), 1);
    setenv("OS_MACHINE_ROOT", (tmp_ / "machine").c_str(), 1);
    setenv("FELTRIX_TIME_SCALE", "0.05", 1);
    setenv("KT_SCRIPT", (tmp_ / "script").c_str(), 1);
    setenv("KT_HELPER_JOURNAL", (tmp_ / "helper").c_str(), 1);
    fs::create_directories(tmp_ / "lib");
    fs::copy_file(FELTRIX_DLL, tmp_ / "lib" / "Feltrix.dll");
    fs::copy_file(SCRIPTED_HELPER, tmp_ / "lib" / "FeltrixHelper_x64.exe");
    void* h = dlopen((tmp_ / "lib" / "Feltrix.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    bind(h, "KTLoadMapiLibrary", f_.load);
    bind(h, "KTUnloadMapiLibrary", f_.unload);
    bind(h, "KTMAPIFreeSPropValueArrayBuffer", f_.values);
    bind(h, "KTMAPIFreeENTRYIDBuffer", f_.entryID);
    bind(h, "KTMAPIFreeSPropTagArrayBuffer", f_.tags);
    bind(h, "KTMAPIFreeWSTRBuffer", f_.text);
    bind(h, "KTFreeProws", f_.rows);
    bind(h, "KTCoTaskMemFree", f_.task);
  }
  void TearDown() override {
    delete KTRpcImplicitHandle;
    KTRpcImplicitHandle = nullptr;
    if (f_.unload) f_.unload();
  }
  // Feltrix in helper mode, and a binding of ours to the same helper (it
  // serves its parent: this process).
  void helperMode(const std::string& script) {
    teste::escreverArquivo(tmp_ / "script", script);
    ASSERT_EQ(f_.load(0), 1);
    std::ifstream in(tmp_ / "helper");
    std::string line;
    std::getline(in, line);
    std::string endpoint = line.substr(line.rfind(' ') + 1);
    KTRpcBinding* b = nullptr;
    ASSERT_EQ(KTRpcBinding::fromString(u"ncalrpc", std::u16string(endpoint.begin(), endpoint.end()), &b), 0u);
    KTRpcImplicitHandle = b;
  }
  teste::PastaTemp tmp_;
  Frees f_{};
};

using kttest::everyType;

TEST_F(Copies, EveryTypeThroughHelperModeCopiesAndFrees) {
  auto values = everyType();
  KTWireWriter reply;
  reply.u32(static_cast<ULONG>(values.size()));
  KTRpcWriteValues(reply, values.data(), static_cast<ULONG>(values.size()));
  reply.u32(0);
  helperMode("reply 20 0 " + hex(reply.data()) + "\n");
  std::vector<ULONG> tagList;
  for (auto& v : values) tagList.push_back(v.ulPropTag);
  KTRpcPropTagArray tags{static_cast<ULONG>(tagList.size()), tagList.data()};
  ULONG count = 0;
  KTRpcPropValue* wire = nullptr;
  ASSERT_EQ(KTRpcMAPIPropGetProps(7, &tags, 0, tags.cValues, &count, &wire), 0);
  ASSERT_EQ(count, 28u);
  ULONG made = 0;
  SPropValue* mine = KTFromWireGetPropsValues(wire, count, tags.cValues, &made);
  KTRpcFreeValues(wire, tags.cValues);
  ASSERT_EQ(made, 28u);
  for (ULONG i = 0; i < made; ++i) EXPECT_EQ(mine[i].ulPropTag, tagList[i]);
  EXPECT_EQ(mine[1].Value.l, 5);
  EXPECT_EQ(f_.values(mine, made), 0u);
  EXPECT_EQ(f_.values(nullptr, 3), 0u);
}

TEST_F(Copies, AReplyCountAboveTheTagCountIsCut) {
  auto values = everyType();
  KTWireWriter reply;
  reply.u32(5000);  // the value count says more than the array holds
  KTRpcWriteValues(reply, values.data(), 2);
  reply.u32(0);
  helperMode("reply 20 0 " + hex(reply.data()) + "\n");
  ULONG two[] = {values[0].ulPropTag, values[1].ulPropTag};
  KTRpcPropTagArray tags{2, two};
  ULONG count = 0;
  KTRpcPropValue* wire = nullptr;
  ASSERT_EQ(KTRpcMAPIPropGetProps(7, &tags, 0, 2, &count, &wire), 0);
  EXPECT_EQ(count, 5000u);
  ULONG made = 0;
  SPropValue* mine = KTFromWireGetPropsValues(wire, count, 2, &made);
  KTRpcFreeValues(wire, 2);
  EXPECT_EQ(made, 2u);
  EXPECT_EQ(f_.values(mine, made), 0u);
}

TEST_F(Copies, RowsTagsEntryIdsTextsAndStatistics) {
  auto values = everyType();
  KTRpcRow rows[] = {{0, 28, values.data()}, {9, 0, nullptr}};
  KTRpcRowSet set{2, rows}, none{0, nullptr};
  ULONG tagList[] = {0x0037001F, 0x0E080003};
  KTRpcPropTagArray tags{2, tagList};
  WCHAR name[] = {'s', 't', 0};
  BYTE eid[] = {0, 0, 0, 0, 0x42, 0x43};
  KTWireWriter r49, r49none, r47, r27, r63, r59;
  KTRpcWriteUniqueRows(r49, &set);
  r49.u32(0);
  KTRpcWriteUniqueRows(r49none, &none);
  r49none.u32(0);
  KTRpcWriteUniqueTags(r47, &tags);
  r47.u32(0);
  r27.u32(6);
  r27.presence(eid);
  r27.bytes(eid, 6);
  r27.presence(name);
  r27.wstring(name);
  r27.u32(0);
  KTRpcStatStg stat{name, 2, 10, {}, {}, {}, 0, 0, {}, 0, 0};
  KTRpcWrite(r63, stat);
  r63.u32(0);
  KTRpcAcctVariant other{PT_ERROR, {.err = PT_I8}};
  KTRpcWriteUniqueAccountValue(r59, &other);
  r59.u32(0);
  helperMode("reply 49 0 " + hex(r49.data()) + "\nreply 49 0 " + hex(r49none.data()) + "\nreply 47 0 " +
             hex(r47.data()) + "\nreply 27 0 " + hex(r27.data()) + "\nreply 63 0 " + hex(r63.data()) +
             "\nreply 59 0 " + hex(r59.data()) + "\n");
  KTRpcRowSet* wireRows = nullptr;
  ASSERT_EQ(KTRpcMAPITableQueryRows(3, 10, 0, &wireRows), 0);
  SRowSet* mine = KTFromWireRows(wireRows);
  KTRpcFreeContents(*wireRows);
  std::free(wireRows);
  ASSERT_EQ(mine->cRows, 2u);
  EXPECT_EQ(mine->aRow[1].ulAdrEntryPad, 9u);
  f_.rows(mine);
  // At the end of a table: no rows, one block with room for one.
  ASSERT_EQ(KTRpcMAPITableQueryRows(3, 10, 0, &wireRows), 0);
  mine = KTFromWireRows(wireRows);
  KTRpcFreeContents(*wireRows);
  std::free(wireRows);
  EXPECT_EQ(mine->cRows, 0u);
  f_.rows(mine);
  f_.rows(nullptr);
  KTRpcPropTagArray* wireTags = nullptr;
  ASSERT_EQ(KTRpcMAPITableQueryColumns(3, 0, &wireTags), 0);
  SPropTagArray* myTags = KTFromWireTags(wireTags);
  KTRpcFreeContents(*wireTags);
  std::free(wireTags);
  EXPECT_EQ(myTags->aulPropTag[1], 0x0E080003u);
  EXPECT_EQ(f_.tags(myTags), 0u);
  ULONG cb = 0;
  BYTE* entry = nullptr;
  WCHAR* cls = nullptr;
  ASSERT_EQ(KTRpcMsgStoreGetReceiveFolder(4, nullptr, 0, &cb, &entry, &cls), 0);
  EXPECT_EQ(cb, 6u);
  EXPECT_EQ(f_.entryID(reinterpret_cast<ENTRYID*>(entry)), 0u);
  EXPECT_EQ(f_.text(cls), 0u);
  KTRpcStatStg got{};
  ASSERT_EQ(KTRpcStreamStat(5, &got, 0), 0);
  f_.task(got.pwcsName);
  KTRpcAcctVariant* acct = nullptr;
  ASSERT_EQ(KTRpcOlkAccountGetProp(6, 0x00010014, &acct), 0);
  ACCT_VARIANT value{};
  value.Val.dw = 0xDEAD;
  KTFromWireAccountValue(acct, &value);
  KTRpcFreeContents(*acct);
  std::free(acct);
  EXPECT_EQ(value.dwType, PT_I8);  // the property's own type, no value
  EXPECT_EQ(value.Val.dw, 0xDEADu);
}

TEST_F(Copies, DirectModeFreesReachTheFakeUntilNoneIsOutstanding) {
  fs::create_directories(tmp_ / "machine" / "Windows" / "System32");
  fs::copy_file(FAKE_MAPISTUB, tmp_ / "machine" / "Windows" / "System32" / "mapistub.dll");
  fs::create_directories(tmp_ / "machine" / "Office");
  fs::path fake = tmp_ / "machine" / "Office" / "fakemapi.dll";
  fs::copy_file(FAKE_MAPI, fake);
  registry::Key k = nullptr;
  registry::WString key = u"SOFTWARE\\Clients\\Mail\\Microsoft Outlook";
  ASSERT_EQ(registry::createKey(registry::localMachine(), key.c_str(), &k), 0);
  ASSERT_EQ(registry::setValue(k, u"MSIComponentID", registry::kTypeString, u"{C}", 8), 0);
  registry::closeKey(k);
  ASSERT_EQ(registry::createKey(registry::localMachine(), u"Software\\Ostrel\\FakeMapi\\mapistub.dll\\{C}", &k), 0);
  std::string f = fake.string();
  registry::WString wf(f.begin(), f.end());
  ASSERT_EQ(registry::setValue(k, nullptr, registry::kTypeString, wf.c_str(),
                               static_cast<std::uint32_t>((wf.size() + 1) * 2)),
            0);
  registry::closeKey(k);
  ASSERT_EQ(f_.load(1), 1);
  void* m = dlopen(fake.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(m, nullptr);
  auto alloc = reinterpret_cast<MAPIALLOCATEBUFFER>(dlsym(m, "MAPIAllocateBuffer"));
  auto more = reinterpret_cast<MAPIALLOCATEMORE>(dlsym(m, "MAPIAllocateMore"));
  auto outstanding = reinterpret_cast<long (*)()>(dlsym(m, "FakeMapiOutstandingBuffers"));
  ASSERT_TRUE(alloc && more && outstanding);
  // A value array with chained texts, a row set with a buffer per row, a
  // tag array, an entry ID and a text.
  void* p = nullptr;
  ASSERT_EQ(alloc(sizeof(SPropValue) * 2, &p), 0);
  auto* values = static_cast<SPropValue*>(p);
  values[0].ulPropTag = PROP_TAG(PT_UNICODE, 0x37);
  ASSERT_EQ(more(8, values, reinterpret_cast<void**>(&values[0].Value.lpszW)), 0);
  ASSERT_EQ(alloc(CbNewSRowSet(2), &p), 0);
  auto* rows = static_cast<SRowSet*>(p);
  rows->cRows = 2;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(alloc(sizeof(SPropValue), &p), 0);
    rows->aRow[i].lpProps = static_cast<SPropValue*>(p);
    rows->aRow[i].cValues = 1;
  }
  void *tags = nullptr, *entry = nullptr, *text = nullptr;
  ASSERT_EQ(alloc(CbNewSPropTagArray(3), &tags), 0);
  ASSERT_EQ(alloc(20, &entry), 0);
  ASSERT_EQ(alloc(16, &text), 0);
  EXPECT_EQ(outstanding(), 8);
  EXPECT_EQ(f_.values(values, 2), 0u);
  f_.rows(rows);
  EXPECT_EQ(f_.tags(static_cast<SPropTagArray*>(tags)), 0u);
  EXPECT_EQ(f_.entryID(static_cast<ENTRYID*>(entry)), 0u);
  EXPECT_EQ(f_.text(static_cast<WCHAR*>(text)), 0u);
  EXPECT_EQ(outstanding(), 0);
  // Null frees nothing, in MAPI's allocator too.
  EXPECT_EQ(f_.values(nullptr, 0), 0u);
  f_.rows(nullptr);
  void* task = CoTaskMemAlloc(12);
  f_.task(task);
  f_.task(nullptr);
  dlclose(m);
}

}  // namespace

namespace {

// Counts in a helper's reply never exceed what the caller asked for.
TEST_F(Copies, TheExportsNeverTakeMoreThanTheyAskedFor) {
  auto values = everyType();
  KTWireWriter props;
  props.u32(5000);
  KTRpcWriteValues(props, values.data(), 2);
  props.u32(0);
  KTWireWriter read;
  const BYTE four[] = {1, 2, 3, 4};
  read.bytes(four, 4);
  read.u32(5000);  // bytes read, more than the buffer
  read.u32(0);
  helperMode("reply 20 0 " + hex(props.data()) + "\nreply 62 0 " + hex(read.data()) + "\n");
  void* h = dlopen((tmp_ / "lib" / "Feltrix.dll").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  HRESULT (*getProps)(ULONG, SPropTagArray*, ULONG, ULONG*, SPropValue**) = nullptr;
  HRESULT (*streamRead)(ULONG, void*, ULONG, ULONG*) = nullptr;
  bind(h, "KTMAPIPropGetProps", getProps);
  bind(h, "KTStreamRead", streamRead);
  ULONG block[] = {2, values[0].ulPropTag, values[1].ulPropTag};
  ULONG count = 0;
  SPropValue* got = nullptr;
  EXPECT_EQ(getProps(7, reinterpret_cast<SPropTagArray*>(block), 0, &count, &got), S_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got[1].ulPropTag, values[1].ulPropTag);
  EXPECT_EQ(f_.values(got, count), 0u);
  BYTE buffer[6] = {9, 9, 9, 9, 9, 9};
  ULONG bytes = 0;
  EXPECT_EQ(streamRead(8, buffer, 4, &bytes), S_OK);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(buffer[3], 4);
  EXPECT_EQ(buffer[4], 9);
  dlclose(h);
}

}  // namespace
