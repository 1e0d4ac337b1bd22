/*
 * Deep-copies MAPI property values, tags, names, rows and account values into their RPC wire forms
 * and back. The property type selects the union arm to copy, and each nested string or array gets
 * a block of its own from KTRpcAlloc, so a copy shares no memory with its source. The freeing
 * functions walk the same structure with std::free, which means the tags and counts of a copy must
 * stay unchanged until it is freed. Null or empty arrays mostly become a null pointer with count
 * 0.
 */
#include "common/KTConvert.hpp"

#include <cstdlib>

namespace {

// Copies n elements bytewise into a new block. Null or n == 0 gives null without allocating, which
// the callers rely on for absent arrays. T must be plain data, since pointers inside the elements
// would still point into the source.
template <class T>
T* copyArray(const T* p, ULONG n) {
  if (!p || n == 0) return nullptr;
  auto* c = static_cast<T*>(KTRpcAlloc(sizeof(T) * n));
  std::memcpy(c, p, sizeof(T) * n);
  return c;
}

WCHAR* copyW(const WCHAR* s) {
  if (!s) return nullptr;
  std::size_t n = 0;
  while (s[n]) ++n;
  // The count includes the terminator, so an empty string still gets a one-unit block and stays
  // distinct from a null string.
  return copyArray(s, static_cast<ULONG>(n + 1));
}

char* copyA(const char* s) {
  if (!s) return nullptr;
  return copyArray(s, static_cast<ULONG>(std::strlen(s) + 1));
}

// Keeps count and pointer in step: a cb of 5 with a null lpb becomes {0, null}, so no reader walks
// 5 bytes from null.
SBinary copyBinary(const SBinary& b) { return SBinary{b.lpb ? b.cb : 0, copyArray(b.lpb, b.cb)}; }

// Copies an array of string pointers in two levels: one block for the pointers, then one for each
// string through the given copier. Null entries stay null because copyA and copyW pass null
// through.
template <class S, class D>
void copyStrings(ULONG n, S* const* from, D**& to, D* (*one)(const D*)) {
  to = nullptr;
  if (!from || n == 0) return;
  to = static_cast<D**>(KTRpcAlloc(sizeof(D*) * n));
  for (ULONG i = 0; i < n; ++i) to[i] = one(from[i]);
}

// The arms share their layout with MAPI's union where both have a count and
// a pointer; the rest are copied field by field.
void copyArm(ULONG type, const _PV& m, KTRpcPropValueArm& w) {
  switch (type) {
    case PT_I2: case PT_BOOLEAN: w.i = m.i; break;
    // Both halves get the value, but copyArmBack reads only the first.
    case PT_LONG: w.l.first = w.l.second = m.l; break;
    case PT_SYSTIME:
      // The 64-bit time is split by halves: 0x01D0000000000005 travels as first = 5 and second =
      // 0x01D00000. The casts change only the signedness, and copyArmBack reverses them.
      w.l.first = static_cast<LONG>(m.ft.dwLowDateTime);
      w.l.second = static_cast<LONG>(m.ft.dwHighDateTime);
      break;
    case PT_R4: w.flt = m.flt; break;
    case PT_DOUBLE: case PT_APPTIME: w.dbl = m.dbl; break;
    case PT_CURRENCY: case PT_I8: w.cur = m.li.QuadPart; break;
    case PT_STRING8: w.lpszA = copyA(m.lpszA); break;
    case PT_UNICODE: w.lpszW = copyW(m.lpszW); break;
    case PT_CLSID: w.lpguid = copyArray(m.lpguid, 1); break;
    case PT_BINARY: w.bin = copyBinary(m.bin); break;
    case PT_MV_I2: w.MVi = {m.MVi.lpi ? m.MVi.cValues : 0, copyArray(m.MVi.lpi, m.MVi.cValues)}; break;
    case PT_MV_LONG: w.MVl = {m.MVl.lpl ? m.MVl.cValues : 0, copyArray(m.MVl.lpl, m.MVl.cValues)}; break;
    case PT_MV_R4: w.MVflt = {m.MVflt.lpflt ? m.MVflt.cValues : 0, copyArray(m.MVflt.lpflt, m.MVflt.cValues)}; break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      w.MVdbl = {m.MVdbl.lpdbl ? m.MVdbl.cValues : 0, copyArray(m.MVdbl.lpdbl, m.MVdbl.cValues)};
      break;
    case PT_MV_CURRENCY: case PT_MV_I8:
      w.MVcur.cValues = m.MVli.lpli ? m.MVli.cValues : 0;
      // The copy is sized by the source's LARGE_INTEGER elements and then viewed as LONGLONG; both
      // are 8 bytes, so only the pointer type changes.
      w.MVcur.lpcur = reinterpret_cast<LONGLONG*>(copyArray(m.MVli.lpli, m.MVli.cValues));
      break;
    case PT_MV_SYSTIME:
      w.MVft.cValues = m.MVft.lpft ? m.MVft.cValues : 0;
      // Works because a FILETIME is two 32-bit halves, low first, the same order as the pair used
      // for a single PT_SYSTIME.
      w.MVft.lpft = reinterpret_cast<KTRpcLongPair*>(copyArray(m.MVft.lpft, m.MVft.cValues));
      break;
    case PT_MV_CLSID:
      w.MVguid = {m.MVguid.lpguid ? m.MVguid.cValues : 0, copyArray(m.MVguid.lpguid, m.MVguid.cValues)};
      break;
    case PT_MV_BINARY: w.MVbin = KTCopyBinaryArray(&m.MVbin); break;
    case PT_MV_STRING8:
      // The count is settled before the strings are copied, because copyStrings takes it from the
      // destination; a null source array thus gives 0 and null.
      w.MVszA.cValues = m.MVszA.lppszA ? m.MVszA.cValues : 0;
      copyStrings<char, char>(w.MVszA.cValues, m.MVszA.lppszA, w.MVszA.lppszA, copyA);
      break;
    case PT_MV_UNICODE:
      w.MVszW.cValues = m.MVszW.lppszW ? m.MVszW.cValues : 0;
      copyStrings<WCHAR, WCHAR>(w.MVszW.cValues, m.MVszW.lppszW, w.MVszW.lppszW, copyW);
      break;
    case PT_ERROR: case PT_NULL: case PT_OBJECT: w.x = m.l; break;
    // A type not listed here sends its tag with a zeroed value, since KTCopyToWire cleared the
    // whole structure beforehand.
    default: break;
  }
}

// The mirror of copyArm, with the type taken from the wire's ulType. A type handled in one switch
// needs its case in the other and, if it owns memory, in KTFreeCopiedValue.
void copyArmBack(ULONG type, const KTRpcPropValueArm& w, _PV& m) {
  switch (type) {
    case PT_I2: case PT_BOOLEAN: m.i = w.i; break;
    case PT_LONG: m.l = w.l.first; break;
    case PT_SYSTIME:
      m.ft.dwLowDateTime = static_cast<DWORD>(w.l.first);
      m.ft.dwHighDateTime = static_cast<DWORD>(w.l.second);
      break;
    case PT_R4: m.flt = w.flt; break;
    case PT_DOUBLE: case PT_APPTIME: m.dbl = w.dbl; break;
    case PT_CURRENCY: case PT_I8: m.li.QuadPart = w.cur; break;
    case PT_STRING8: m.lpszA = copyA(w.lpszA); break;
    case PT_UNICODE: m.lpszW = copyW(w.lpszW); break;
    case PT_CLSID: m.lpguid = copyArray(w.lpguid, 1); break;
    case PT_BINARY: m.bin = copyBinary(w.bin); break;
    case PT_MV_I2: m.MVi = {w.MVi.lpi ? w.MVi.cValues : 0, copyArray(w.MVi.lpi, w.MVi.cValues)}; break;
    case PT_MV_LONG: m.MVl = {w.MVl.lpl ? w.MVl.cValues : 0, copyArray(w.MVl.lpl, w.MVl.cValues)}; break;
    case PT_MV_R4: m.MVflt = {w.MVflt.lpflt ? w.MVflt.cValues : 0, copyArray(w.MVflt.lpflt, w.MVflt.cValues)}; break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      m.MVdbl = {w.MVdbl.lpdbl ? w.MVdbl.cValues : 0, copyArray(w.MVdbl.lpdbl, w.MVdbl.cValues)};
      break;
    case PT_MV_CURRENCY: case PT_MV_I8:
      m.MVli.cValues = w.MVcur.lpcur ? w.MVcur.cValues : 0;
      m.MVli.lpli = reinterpret_cast<LARGE_INTEGER*>(copyArray(w.MVcur.lpcur, w.MVcur.cValues));
      break;
    case PT_MV_SYSTIME:
      m.MVft.cValues = w.MVft.lpft ? w.MVft.cValues : 0;
      m.MVft.lpft = reinterpret_cast<FILETIME*>(copyArray(w.MVft.lpft, w.MVft.cValues));
      break;
    case PT_MV_CLSID:
      m.MVguid = {w.MVguid.lpguid ? w.MVguid.cValues : 0, copyArray(w.MVguid.lpguid, w.MVguid.cValues)};
      break;
    case PT_MV_BINARY: m.MVbin = KTCopyBinaryArray(&w.MVbin); break;
    case PT_MV_STRING8:
      m.MVszA.cValues = w.MVszA.lppszA ? w.MVszA.cValues : 0;
      copyStrings<char, char>(m.MVszA.cValues, w.MVszA.lppszA, m.MVszA.lppszA, copyA);
      break;
    case PT_MV_UNICODE:
      m.MVszW.cValues = w.MVszW.lppszW ? w.MVszW.cValues : 0;
      copyStrings<WCHAR, WCHAR>(m.MVszW.cValues, w.MVszW.lppszW, m.MVszW.lppszW, copyW);
      break;
    case PT_ERROR: case PT_NULL: case PT_OBJECT: m.l = w.x; break;
    default: break;
  }
}

}  // namespace

void KTCopyToWire(const SPropValue& from, KTRpcPropValue& to) {
  // copyArm writes only the arm in use, so clearing first keeps stale bytes out of the rest of the
  // union.
  std::memset(&to, 0, sizeof to);
  to.ulPropTag = from.ulPropTag;
  to.dwAlignPad = from.dwAlignPad;
  // The type is the low 16 bits of the tag: 0x0037001F gives 0x001F, PT_UNICODE.
  to.ulType = PROP_TYPE(from.ulPropTag);
  copyArm(to.ulType, from.Value, to.Value);
}

void KTCopyFromWire(const KTRpcPropValue& from, SPropValue& to) {
  std::memset(&to, 0, sizeof to);
  to.ulPropTag = from.ulPropTag;
  to.dwAlignPad = from.dwAlignPad;
  // By the wire's discriminant; a tag saying otherwise keeps its own type
  // and its value reads as that discriminant's.
  if (PROP_TYPE(from.ulPropTag) != from.ulType) to.ulPropTag = (from.ulPropTag & 0xFFFF0000u) | from.ulType;
  // A tag of 0x0037001E arriving with ulType 0x001F has become 0x0037001F by now.
  // KTFreeCopiedValue goes by the tag, so tag and copied arm have to agree.
  copyArmBack(from.ulType, from.Value, to.Value);
}

KTRpcPropTagArray KTToWireTags(const SPropTagArray* tags) {
  if (!tags) return {0, nullptr};
  return {tags->cValues, copyArray(tags->aulPropTag, tags->cValues)};
}

// Null or empty input gives null, unlike KTFromWireValues, which returns a block even for a count
// of 0.
KTRpcPropValue* KTToWireValues(const SPropValue* values, ULONG count) {
  if (!values || count == 0) return nullptr;
  auto* w = static_cast<KTRpcPropValue*>(KTRpcAlloc(sizeof(KTRpcPropValue) * count));
  for (ULONG i = 0; i < count; ++i) KTCopyToWire(values[i], w[i]);
  return w;
}

KTRpcNameID** KTToWireNames(MAPINAMEID* const* names, ULONG count) {
  if (!names || count == 0) return nullptr;
  auto** w = static_cast<KTRpcNameID**>(KTRpcAlloc(sizeof(KTRpcNameID*) * count));
  for (ULONG i = 0; i < count; ++i) {
    // The slot is not written for a null name, so it reads as null only if KTRpcAlloc hands out
    // zeroed memory; KTFreeWireNames tests for that null.
    if (!names[i]) continue;
    auto* n = static_cast<KTRpcNameID*>(KTRpcAlloc(sizeof(KTRpcNameID)));
    n->lpguid = copyArray(names[i]->lpguid, 1);
    n->ulKind = names[i]->ulKind;
    // ulKind decides which member of the union is filled, and only the string kind owns a further
    // block.
    if (n->ulKind == MNID_ID) n->Kind.lID = names[i]->Kind.lID;
    else if (n->ulKind == MNID_STRING) n->Kind.lpwstrName = copyW(names[i]->Kind.lpwstrName);
    w[i] = n;
  }
  return w;
}

void KTFreeWireNames(KTRpcNameID** names, ULONG count) {
  if (!names) return;
  for (ULONG i = 0; i < count; ++i) {
    if (!names[i]) continue;
    // Contents go first, while the pointers to them can still be read, then the name and at the
    // end the array.
    KTRpcFreeContents(*names[i]);
    std::free(names[i]);
  }
  std::free(names);
}

SBinaryArray KTCopyBinaryArray(const SBinaryArray* list) {
  if (!list || !list->lpbin || list->cValues == 0) return {0, nullptr};
  SBinaryArray c{list->cValues, static_cast<SBinary*>(KTRpcAlloc(sizeof(SBinary) * list->cValues))};
  for (ULONG i = 0; i < list->cValues; ++i) c.lpbin[i] = copyBinary(list->lpbin[i]);
  return c;
}

void KTFreeBinaryArray(SBinaryArray& list) {
  if (list.lpbin)
    for (ULONG i = 0; i < list.cValues; ++i) std::free(list.lpbin[i].lpb);
  std::free(list.lpbin);
  // Resetting the list makes a second call harmless, as std::free ignores null.
  list = {0, nullptr};
}

// Only PT_LONG, PT_UNICODE and PT_BINARY carry a value across. Any other type travels as PT_ERROR
// with the original type number in Val.err, and KTFromWireAccountValue puts it back: type 11 goes
// out as PT_ERROR with err 11 and returns as dwType 11. A null value has err 0.
KTRpcAcctVariant KTToWireAccountValue(const ACCT_VARIANT* value) {
  KTRpcAcctVariant w{};
  if (!value) {
    w.dwType = PT_ERROR;
    return w;
  }
  switch (value->dwType) {
    case PT_LONG: w.dwType = PT_LONG; w.Val.dw = value->Val.dw; break;
    case PT_UNICODE: w.dwType = PT_UNICODE; w.Val.pwsz = copyW(value->Val.pwsz); break;
    case PT_BINARY:
      w.dwType = PT_BINARY;
      w.Val.bin.cb = value->Val.bin.pb ? value->Val.bin.cb : 0;
      w.Val.bin.pb = copyArray(value->Val.bin.pb, value->Val.bin.cb);
      break;
    default: w.dwType = PT_ERROR; w.Val.err = static_cast<LONG>(value->dwType); break;
  }
  return w;
}

// Strings and binaries are fresh copies that the receiver owns. For the types without a payload
// only dwType is set and Val keeps its previous contents.
void KTFromWireAccountValue(const KTRpcAcctVariant* wire, ACCT_VARIANT* value) {
  if (!wire || !value) return;
  switch (wire->dwType) {
    case PT_LONG: value->dwType = PT_LONG; value->Val.dw = wire->Val.dw; break;
    case PT_UNICODE: value->dwType = PT_UNICODE; value->Val.pwsz = copyW(wire->Val.pwsz); break;
    case PT_BINARY:
      value->dwType = PT_BINARY;
      value->Val.bin.cb = wire->Val.bin.pb ? wire->Val.bin.cb : 0;
      value->Val.bin.pb = copyArray(wire->Val.bin.pb, wire->Val.bin.cb);
      break;
    case PT_ERROR: value->dwType = static_cast<DWORD>(wire->Val.err); break;
    default: value->dwType = wire->dwType; break;
  }
}

SPropValue* KTFromWireValues(const KTRpcPropValue* values, ULONG count) {
  if (!values) return nullptr;
  // Room for at least one element, so that a present but empty array comes back non-null and
  // differs from an absent one.
  auto* v = static_cast<SPropValue*>(KTRpcAlloc(sizeof(SPropValue) * (count ? count : 1)));
  for (ULONG i = 0; i < count; ++i) KTCopyFromWire(values[i], v[i]);
  return v;
}

SPropValue* KTFromWireGetPropsValues(const KTRpcPropValue* values, ULONG replyCount, ULONG tagCount, ULONG* count) {
  // The smaller count wins: a reply of 7 values to 5 tags yields 5, and a reply of 3 yields 3.
  // This keeps the result within what was asked for and the read within what was received.
  ULONG n = replyCount < tagCount ? replyCount : tagCount;
  if (count) *count = values ? n : 0;
  return KTFromWireValues(values, n);
}

SPropTagArray* KTFromWireTags(const KTRpcPropTagArray* tags) {
  if (!tags) return nullptr;
  ULONG n = tags->aulPropTag ? tags->cValues : 0;
  // One block holds the header and the tags, so a single std::free releases it. A null tag pointer
  // gives a valid array with count 0.
  auto* t = static_cast<SPropTagArray*>(KTRpcAlloc(CbNewSPropTagArray(n)));
  t->cValues = n;
  if (n) std::memcpy(t->aulPropTag, tags->aulPropTag, sizeof(ULONG) * n);
  return t;
}

SRowSet* KTFromWireRows(const KTRpcRowSet* rows) {
  if (!rows) return nullptr;
  ULONG n = rows->aRow ? rows->cRows : 0;
  // The rows lie inline in this block, while the values of each row are separate; KTFreeCopiedRows
  // follows that split.
  auto* s = static_cast<SRowSet*>(KTRpcAlloc(CbNewSRowSet(n)));
  s->cRows = n;
  for (ULONG i = 0; i < n; ++i) {
    const KTRpcRow& w = rows->aRow[i];
    s->aRow[i].ulAdrEntryPad = w.ulAdrEntryPad;
    s->aRow[i].cValues = w.lpProps ? w.cValues : 0;
    // An empty row gets null here rather than the one-element block KTFromWireValues would
    // allocate.
    s->aRow[i].lpProps = w.lpProps && w.cValues ? KTFromWireValues(w.lpProps, w.cValues) : nullptr;
  }
  return s;
}

// Frees what the value points to but not the SPropValue itself. The pointer is chosen by the tag's
// type, so the tag must still be the one the copy was made with.
void KTFreeCopiedValue(SPropValue& v) {
  _PV& a = v.Value;
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8: std::free(a.lpszA); break;
    case PT_UNICODE: std::free(a.lpszW); break;
    case PT_CLSID: std::free(a.lpguid); break;
    case PT_BINARY: std::free(a.bin.lpb); break;
    case PT_MV_I2: std::free(a.MVi.lpi); break;
    case PT_MV_LONG: std::free(a.MVl.lpl); break;
    case PT_MV_R4: std::free(a.MVflt.lpflt); break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME: std::free(a.MVdbl.lpdbl); break;
    case PT_MV_CURRENCY: case PT_MV_I8: std::free(a.MVli.lpli); break;
    case PT_MV_SYSTIME: std::free(a.MVft.lpft); break;
    case PT_MV_CLSID: std::free(a.MVguid.lpguid); break;
    case PT_MV_BINARY: KTFreeBinaryArray(a.MVbin); break;
    case PT_MV_STRING8:
      if (a.MVszA.lppszA)
        for (ULONG i = 0; i < a.MVszA.cValues; ++i) std::free(a.MVszA.lppszA[i]);
      std::free(a.MVszA.lppszA);
      break;
    case PT_MV_UNICODE:
      if (a.MVszW.lppszW)
        for (ULONG i = 0; i < a.MVszW.cValues; ++i) std::free(a.MVszW.lppszW[i]);
      std::free(a.MVszW.lppszW);
      break;
    default: break;
  }
  // With the pointers cleared, freeing the same value again does nothing.
  std::memset(&a, 0, sizeof a);
}

void KTFreeCopiedValues(SPropValue* values, ULONG count) {
  if (!values) return;
  for (ULONG i = 0; i < count; ++i) KTFreeCopiedValue(values[i]);
  std::free(values);
}

void KTFreeCopiedRows(SRowSet* rows) {
  if (!rows) return;
  for (ULONG i = 0; i < rows->cRows; ++i)
    if (rows->aRow[i].lpProps) KTFreeCopiedValues(rows->aRow[i].lpProps, rows->aRow[i].cValues);
  std::free(rows);
}
