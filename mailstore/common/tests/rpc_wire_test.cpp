// The codec of the interface's types, both ways, and the copies between the
// caller's MAPI shapes and the wire's (run under the sanitizers too: every
// decoded or copied block is freed by the functions that own it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/KTConvert.hpp"
#include "common/KTRpcInterface.hpp"
#include "every_type.hpp"

namespace {

using namespace kttest;

// Checks that values survive the wire unchanged, that bad input is refused with the right code,
// and that copies between MAPI and wire shapes have memory of their own. Most tests write samples
// with KTRpcWrite, read them back through a KTWireReader and compare them by content, since
// decoded pointers always differ from the originals. Each block must go back through the function
// that matches its maker: KTRpcFreeContents for wire values, the KTFreeCopied functions for MAPI
// copies, std::free for single blocks. The sanitizers turn a wrong or forgotten one into a
// failure.
bool sameW(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (!*a) return true;
  }
}
// Null equals only null, so a null text that came back as an empty one counts as a difference.
bool sameA(const char* a, const char* b) { return (!a || !b) ? a == b : std::string(a) == b; }
template <class T>
bool sameArr(const T* a, const T* b, ULONG n) {
  if (n == 0) return true;
  if (!a || !b) return a == b;
  return std::memcmp(a, b, sizeof(T) * n) == 0;
}
bool sameBin(const SBinary& a, const SBinary& b) { return a.cb == b.cb && sameArr(a.lpb, b.lpb, a.cb); }

// The header is compared first; after that ulType picks the one union arm that holds the value.
// Reading another arm would compare unrelated bytes.
bool same(const KTRpcPropValue& x, const KTRpcPropValue& y) {
  if (x.ulPropTag != y.ulPropTag || x.dwAlignPad != y.dwAlignPad || x.ulType != y.ulType) return false;
  const auto &a = x.Value, &b = y.Value;
  switch (x.ulType) {
    case PT_I2: case PT_BOOLEAN: return a.i == b.i;
    // Both halves are compared, so a long that lost its second copy on the way is noticed.
    case PT_LONG: case PT_SYSTIME: return a.l.first == b.l.first && a.l.second == b.l.second;
    case PT_R4: return a.flt == b.flt;
    case PT_DOUBLE: case PT_APPTIME: return a.dbl == b.dbl;
    case PT_CURRENCY: case PT_I8: return a.cur == b.cur;
    case PT_STRING8: return sameA(a.lpszA, b.lpszA);
    case PT_UNICODE: return sameW(a.lpszW, b.lpszW);
    case PT_BINARY: return sameBin(a.bin, b.bin);
    case PT_CLSID: return sameArr(a.lpguid, b.lpguid, 1);
    case PT_MV_I2: return a.MVi.cValues == b.MVi.cValues && sameArr(a.MVi.lpi, b.MVi.lpi, a.MVi.cValues);
    case PT_MV_LONG: return a.MVl.cValues == b.MVl.cValues && sameArr(a.MVl.lpl, b.MVl.lpl, a.MVl.cValues);
    case PT_MV_R4: return a.MVflt.cValues == b.MVflt.cValues && sameArr(a.MVflt.lpflt, b.MVflt.lpflt, a.MVflt.cValues);
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      return a.MVdbl.cValues == b.MVdbl.cValues && sameArr(a.MVdbl.lpdbl, b.MVdbl.lpdbl, a.MVdbl.cValues);
    case PT_MV_CURRENCY: case PT_MV_I8:
      return a.MVcur.cValues == b.MVcur.cValues && sameArr(a.MVcur.lpcur, b.MVcur.lpcur, a.MVcur.cValues);
    case PT_MV_SYSTIME: return a.MVft.cValues == b.MVft.cValues && sameArr(a.MVft.lpft, b.MVft.lpft, a.MVft.cValues);
    case PT_MV_CLSID:
      return a.MVguid.cValues == b.MVguid.cValues && sameArr(a.MVguid.lpguid, b.MVguid.lpguid, a.MVguid.cValues);
    case PT_MV_BINARY:
      // The counts must agree before the loop, because it indexes both arrays by the count of the
      // first.
      if (a.MVbin.cValues != b.MVbin.cValues) return false;
      for (ULONG i = 0; i < a.MVbin.cValues; ++i)
        if (!sameBin(a.MVbin.lpbin[i], b.MVbin.lpbin[i])) return false;
      return true;
    case PT_MV_STRING8:
      if (a.MVszA.cValues != b.MVszA.cValues) return false;
      for (ULONG i = 0; i < a.MVszA.cValues; ++i)
        if (!sameA(a.MVszA.lppszA[i], b.MVszA.lppszA[i])) return false;
      return true;
    case PT_MV_UNICODE:
      if (a.MVszW.cValues != b.MVszW.cValues) return false;
      for (ULONG i = 0; i < a.MVszW.cValues; ++i)
        if (!sameW(a.MVszW.lppszW[i], b.MVszW.lppszW[i])) return false;
      return true;
    // Types without a case of their own above are compared through the x arm.
    default: return a.x == b.x;
  }
}

std::vector<std::uint8_t> encode(const KTRpcPropValue& v) {
  KTWireWriter w;
  KTRpcWrite(w, v);
  return w.data();
}

// Zero means nothing was thrown. Any other kind of exception passes through and fails the test, so
// a refusal counts only as a KTRpcException.
unsigned long codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KTRpcException& e) {
    return e.code();
  }
  return 0;
}

TEST(RpcWire, EveryValueTypeBothWays) {
  auto values = everyType();
  // Notices a sample added or lost. RowsNamesStatisticsAndLists relies on the same 28 for its
  // row's count.
  ASSERT_EQ(values.size(), 28u);
  for (auto& v : values) {
    auto bytes = encode(v);
    KTWireReader r(bytes.data(), bytes.size());
    KTRpcPropValue back{};
    KTRpcRead(r, back);
    r.end();
    EXPECT_TRUE(same(v, back)) << std::hex << v.ulType;
    // Through the caller's shape and back: the library's and the helper's
    // copies meet.
    SPropValue mapi{};
    KTCopyFromWire(back, mapi);
    // SPropValue has no type field of its own, so the low 16 bits of the tag must carry the type
    // that KTCopyToWire goes by.
    EXPECT_EQ(PROP_TYPE(mapi.ulPropTag), v.ulType);
    KTRpcPropValue again{};
    KTCopyToWire(mapi, again);
    EXPECT_TRUE(same(v, again)) << std::hex << v.ulType;
    KTFreeCopiedValue(mapi);
    KTRpcFreeContents(again);
    // Three separate sets of blocks are freed here: the MAPI copy, the wire copy made from it and
    // the decoded value.
    KTRpcFreeContents(back);
  }
}

// Fixes the exact 20 bytes, each field low byte first: tag 0x3FDE0003 as 03 00 DE 3F, the pad, the
// type 3, then the value 5 twice.
TEST(RpcWire, ALongTravelsTwice) {
  KTRpcPropValue v{};
  v.ulPropTag = PROP_TAG(PT_LONG, 0x3FDE);
  v.ulType = PT_LONG;
  v.Value.l = {5, 5};
  auto b = encode(v);
  std::vector<std::uint8_t> want = {0x03, 0x00, 0xDE, 0x3F, 0, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(b, want);
  // A MAPI long goes into both, and the first is read back.
  SPropValue m{};
  m.ulPropTag = v.ulPropTag;
  m.Value.l = 5;
  KTRpcPropValue w{};
  KTCopyToWire(m, w);
  EXPECT_EQ(w.Value.l.first, 5);
  EXPECT_EQ(w.Value.l.second, 5);
  // Makes the halves differ, so the 5 read back can only have come from the first.
  w.Value.l.second = 99;
  SPropValue back{};
  KTCopyFromWire(w, back);
  EXPECT_EQ(back.Value.l, 5);
}

// The writer and the reader must each refuse these types by themselves. As the writer will not
// produce such a message, the reader's is put together by hand: tag, pad, type and one value word.
TEST(RpcWire, TypesWithoutAnArmAreRefusedBothWays) {
  for (ULONG type : {PT_UNSPECIFIED, 0x0008u, 0x00FBu, 0x1001u, 0xFFFFu}) {
    KTRpcPropValue v{};
    v.ulPropTag = PROP_TAG(type, 1);
    v.ulType = type;
    EXPECT_EQ(codeOf([&] { encode(v); }), KT_RPC_X_INVALID_TAG) << type;
    KTWireWriter w;
    w.u32(v.ulPropTag);
    w.u32(0);
    w.u32(type);
    w.u32(0);
    KTWireReader r(w.data().data(), w.data().size());
    KTRpcPropValue back{};
    EXPECT_EQ(codeOf([&] { KTRpcRead(r, back); }), KT_RPC_X_INVALID_TAG) << type;
  }
}

// KTRpcPing has no arguments to refuse and so reports the missing binding. The other calls fail
// with an argument error instead, which shows that their arguments are checked before the binding
// is needed.
TEST(RpcWire, RefusedBeforeSending) {
  // No binding at all: a refusal proves nothing was sent.
  ASSERT_EQ(KTRpcImplicitHandle, nullptr);
  // All zero, so its type is PT_UNSPECIFIED, which has no arm on the wire.
  KTRpcPropValue unspecified{};
  ULONG helper = 0;
  EXPECT_EQ(codeOf([&] { KTRpcMAPIPropSetProps(1, 1, &unspecified); }), KT_RPC_X_INVALID_TAG);
  EXPECT_EQ(codeOf([&] { KTRpcOlkGetConcreteAccountHelper(nullptr, 1, &helper); }), KT_RPC_X_NULL_REF_POINTER);
  EXPECT_EQ(codeOf([&] { KTRpcMAPIPropSetProps(1, 0, nullptr); }), KT_RPC_X_NULL_REF_POINTER);
  KTRpcAcctVariant other{};
  other.dwType = PT_I2;
  EXPECT_EQ(codeOf([&] { KTRpcOlkAccountSetProp(1, 2, &other); }), KT_RPC_X_INVALID_TAG);
  EXPECT_EQ(codeOf([&] { KTRpcPing(); }), KT_RPC_S_INVALID_BINDING);
}

// Long, text and binary travel as they are. Other types go out as PT_ERROR, yet the receiver gets
// the original type back, so PT_I8 has to be carried inside the message.
TEST(RpcWire, AccountValues) {
  BYTE bytes[] = {1, 2, 3};
  WCHAR text[] = {'a', 'b', 0};
  struct Row {
    ACCT_VARIANT in;
    DWORD wireType;
    DWORD backType;
  } rows[] = {
      {{PT_LONG, {.dw = 77}}, PT_LONG, PT_LONG},
      {{PT_UNICODE, {.pwsz = text}}, PT_UNICODE, PT_UNICODE},
      {{PT_BINARY, {.bin = {3, bytes}}}, PT_BINARY, PT_BINARY},
      {{PT_I8, {.dw = 0}}, PT_ERROR, PT_I8},
      {{PT_BOOLEAN, {.dw = 0}}, PT_ERROR, PT_BOOLEAN},
  };
  for (auto& r : rows) {
    KTRpcAcctVariant w = KTToWireAccountValue(&r.in);
    EXPECT_EQ(w.dwType, r.wireType);
    KTWireWriter out;
    KTRpcWrite(out, w);
    KTWireReader in(out.data().data(), out.data().size());
    KTRpcAcctVariant back{};
    KTRpcRead(in, back);
    in.end();
    ACCT_VARIANT got{};
    // A marker that shows whether the conversion wrote to the value.
    got.Val.dw = 0xDEAD;
    KTFromWireAccountValue(&back, &got);
    EXPECT_EQ(got.dwType, r.backType);
    if (r.backType == PT_LONG) {
      EXPECT_EQ(got.Val.dw, 77u);
    }
    if (r.backType == PT_UNICODE) {
      // The text is a copy in its own block, which the receiver frees with std::free; the binary
      // value below works the same way.
      EXPECT_TRUE(sameW(got.Val.pwsz, text));
      std::free(got.Val.pwsz);
    }
    if (r.backType == PT_BINARY) {
      EXPECT_EQ(got.Val.bin.cb, 3u);
      EXPECT_TRUE(sameArr(got.Val.bin.pb, bytes, 3));
      std::free(got.Val.bin.pb);
    }
    if (r.wireType == PT_ERROR) {
      EXPECT_EQ(got.Val.dw, 0xDEADu);  // the value is left unset
    }
    KTRpcFreeContents(back);
    // The texts and bytes in the rows are local arrays, so this is valid only because
    // KTToWireAccountValue put copies into w.
    KTRpcFreeContents(w);
  }
}

TEST(RpcWire, RowsNamesStatisticsAndLists) {
  auto values = everyType();
  // The second row has no properties and a null array; it must come back as null and not as an
  // empty block.
  KTRpcRow rows[] = {{1, 28, values.data()}, {2, 0, nullptr}};
  KTRpcRowSet set{2, rows};
  KTRpcNameID byId{&g1, MNID_ID, {.lID = 0x8233}};
  KTRpcNameID byName{&g2, MNID_STRING, {.lpwstrName = w1}};
  KTRpcStatStg stat{w1, 2, 123456789012345ULL, {1, 2}, {3, 4}, {-5, 6}, 7, 8, g2, 9, 10};
  SBinaryArray list{2, mvbin};
  // Five kinds of value share one message, so a reader that takes one byte too many or too few
  // spoils everything after it. They must be read in the order they were written.
  KTWireWriter w;
  KTRpcWrite(w, set);
  KTRpcWrite(w, byId);
  KTRpcWrite(w, byName);
  KTRpcWrite(w, stat);
  KTRpcWrite(w, list);
  KTWireReader r(w.data().data(), w.data().size());
  KTRpcRowSet set2{};
  KTRpcNameID id2{}, name2{};
  KTRpcStatStg stat2{};
  SBinaryArray list2{};
  KTRpcRead(r, set2);
  KTRpcRead(r, id2);
  KTRpcRead(r, name2);
  KTRpcRead(r, stat2);
  KTRpcRead(r, list2);
  r.end();
  ASSERT_EQ(set2.cRows, 2u);
  EXPECT_EQ(set2.aRow[0].ulAdrEntryPad, 1u);
  for (ULONG i = 0; i < 28; ++i) EXPECT_TRUE(same(values[i], set2.aRow[0].lpProps[i])) << i;
  EXPECT_EQ(set2.aRow[1].lpProps, nullptr);
  EXPECT_TRUE(sameArr(id2.lpguid, &g1, 1));
  EXPECT_EQ(id2.Kind.lID, 0x8233);
  EXPECT_TRUE(sameW(name2.Kind.lpwstrName, w1));
  EXPECT_TRUE(sameW(stat2.pwcsName, w1));
  // Larger than 32 bits can hold, so a size cut to its low half would show here.
  EXPECT_EQ(stat2.cbSize, 123456789012345ULL);
  EXPECT_EQ(stat2.atime.first, -5);
  EXPECT_TRUE(sameArr(&stat2.clsid, &g2, 1));
  EXPECT_EQ(stat2.reserved, 10u);
  ASSERT_EQ(list2.cValues, 2u);
  EXPECT_TRUE(sameBin(list2.lpbin[0], mvbin[0]));
  // The row set as the caller gets it in helper mode.
  SRowSet* mapi = KTFromWireRows(&set2);
  ASSERT_EQ(mapi->cRows, 2u);
  EXPECT_EQ(mapi->aRow[0].cValues, 28u);
  EXPECT_EQ(mapi->aRow[1].lpProps, nullptr);
  KTFreeCopiedRows(mapi);
  // No rows still gives a real SRowSet with a count of 0, which has to be freed like any other.
  KTRpcRowSet empty{0, nullptr};
  SRowSet* none = KTFromWireRows(&empty);
  EXPECT_EQ(none->cRows, 0u);
  KTFreeCopiedRows(none);
  KTRpcFreeContents(set2);
  KTRpcFreeContents(id2);
  KTRpcFreeContents(name2);
  KTRpcFreeContents(stat2);
  KTRpcFreeContents(list2);
  // Kind 2 is neither MNID_ID (0) nor MNID_STRING (1), so there is no arm to write.
  KTRpcNameID bad{nullptr, 2, {.lID = 0}};
  EXPECT_EQ(codeOf([&] {
              KTWireWriter x;
              KTRpcWrite(x, bad);
            }),
            KT_RPC_X_INVALID_TAG);
}

// Every cut of a valid message, and random damage, gives 1783 or 1733 and
// nothing else (and leaks nothing: the sanitizer build watches).
TEST(RpcWire, DamagedMessagesAreRefused) {
  auto values = everyType();
  KTRpcRow rows[] = {{1, 28, values.data()}};
  KTRpcRowSet set{1, rows};
  KTWireWriter w;
  KTRpcWrite(w, set);
  const auto& good = w.data();
  // Tries each shorter length from 0 to one byte less than the whole. The types that can still be
  // read are valid ones, so the refusal must be for bad data and never for a tag.
  for (std::size_t n = 0; n < good.size(); ++n) {
    KTWireReader r(good.data(), n);
    // Not freed after a refusal: the read itself must release what it had made before it throws.
    KTRpcRowSet got{};
    unsigned long c = codeOf([&] { KTRpcRead(r, got); });
    EXPECT_EQ(c, KT_RPC_X_BAD_STUB_DATA) << n;
  }
  // The fixed seed gives the same damage on each run, so a failing round can be repeated.
  std::mt19937 rng(44);
  for (int i = 0; i < 3000; ++i) {
    auto bad = good;
    // One to four bytes are overwritten. A hit may land inside a value or write the byte already
    // there, so some damaged messages are still readable and a code of 0 is accepted.
    int hits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < hits; ++k) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    KTWireReader r(bad.data(), bad.size());
    KTRpcRowSet got{};
    unsigned long c = codeOf([&] {
      KTRpcRead(r, got);
      r.end();
    });
    if (c == 0) KTRpcFreeContents(got);
    EXPECT_TRUE(c == 0 || c == KT_RPC_X_BAD_STUB_DATA || c == KT_RPC_X_INVALID_TAG) << c;
  }
  // Counts far beyond the message are refused before anything is made.
  KTWireWriter huge;
  huge.u32(0xFFFFFFFFu);
  huge.u32(1);
  // Both counts are the same, so a mismatch between them cannot be the reason for the refusal.
  // Making room first would ask for billions of rows for a message of 12 bytes.
  huge.u32(0xFFFFFFFFu);
  KTWireReader r(huge.data().data(), huge.data().size());
  KTRpcRowSet got{};
  EXPECT_EQ(codeOf([&] { KTRpcRead(r, got); }), KT_RPC_X_BAD_STUB_DATA);
}

TEST(RpcWire, CopiesMadeForACall) {
  // Tag arrays, names and message lists go out as copies the library frees.
  SPropTagArray* tags = static_cast<SPropTagArray*>(std::malloc(CbNewSPropTagArray(2)));
  tags->cValues = 2;
  tags->aulPropTag[0] = 0x0037001F;
  tags->aulPropTag[1] = 0x0E080003;
  KTRpcPropTagArray wt = KTToWireTags(tags);
  EXPECT_EQ(wt.cValues, 2u);
  EXPECT_EQ(wt.aulPropTag[1], 0x0E080003u);
  SPropTagArray* back = KTFromWireTags(&wt);
  // Compares 12 bytes, the count and two tags, which shows that the way out and back rebuilt the
  // MAPI layout with the tags right behind the count.
  EXPECT_EQ(std::memcmp(back, tags, CbNewSPropTagArray(2)), 0);
  KTRpcPropTagArray none{0, nullptr};
  SPropTagArray* zero = KTFromWireTags(&none);
  EXPECT_EQ(zero->cValues, 0u);  // one 4-byte block holding the count
  std::free(zero);
  std::free(back);
  KTRpcFreeContents(wt);
  std::free(tags);
  MAPINAMEID n1{&g1, MNID_STRING, {.lpwstrName = w1}}, n2{&g2, MNID_ID, {.lID = 5}};
  MAPINAMEID* names[] = {&n1, &n2};
  KTRpcNameID** wn = KTToWireNames(names, 2);
  // Another address with the same content proves a copy, so the caller may change or free its
  // names during the call.
  EXPECT_NE(wn[0]->lpguid, &g1);
  EXPECT_TRUE(sameW(wn[0]->Kind.lpwstrName, w1));
  EXPECT_EQ(wn[1]->Kind.lID, 5);
  // The array does not carry its length, so the same 2 must be given as when it was made.
  KTFreeWireNames(wn, 2);
  // The cast gives the temporary list an address to pass. It is gone after this statement, so the
  // copy must not point into it.
  SBinaryArray copy = KTCopyBinaryArray(&static_cast<const SBinaryArray&>(SBinaryArray{2, mvbin}));
  EXPECT_NE(copy.lpbin, mvbin);
  EXPECT_TRUE(sameBin(copy.lpbin[0], mvbin[0]));
  KTFreeBinaryArray(copy);
  // A null list gives an empty one instead of a failure.
  SBinaryArray nullList = KTCopyBinaryArray(nullptr);
  EXPECT_EQ(nullList.lpbin, nullptr);
}

// One block holds the three text pointers and each text has its own. w1 is in the list twice; if
// both entries shared one copy, the free at the end would release it twice.
TEST(RpcWire, AThreeTextValueIsFourBlocksAndFreesWhole) {
  KTRpcPropValue v{};
  v.ulPropTag = PROP_TAG(PT_MV_UNICODE, 0x1234);
  v.ulType = PT_MV_UNICODE;
  WCHAR* three[] = {w1, w2, w1};
  v.Value.MVszW = {3, three};
  SPropValue* values = KTFromWireValues(&v, 1);
  ASSERT_EQ(values[0].Value.MVszW.cValues, 3u);
  // Nothing may point back into the source, whose pointer array is local to this test and must not
  // be freed.
  EXPECT_NE(values[0].Value.MVszW.lppszW, three);
  for (int i = 0; i < 3; ++i) EXPECT_NE(values[0].Value.MVszW.lppszW[i], three[i]);
  KTFreeCopiedValues(values, 1);  // LeakSanitizer would name any block left
}

}  // namespace
