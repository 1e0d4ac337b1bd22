/*
 * Encodes and decodes the values the remote calls carry, in a little-endian format that doesn't
 * depend on the host. KTWireWriter appends to a buffer; KTWireReader walks one, checks each read
 * against what is left and throws on malformed input. On top of them, KTRpcWrite and KTRpcRead
 * pairs must visit the same fields in the same order. Optional pointers travel as a presence word,
 * and arrays repeat their size as a count that must agree. Decoded pointers own blocks from
 * KTRpcAlloc, which KTRpcFreeContents or KTRpcFreeValues releases.
 */
#include "common/KTRpcWire.hpp"

#include <cstdlib>
#include <limits>

namespace {

[[noreturn]] void bad() { throw KTRpcException(KT_RPC_X_BAD_STUB_DATA); }
// For a type or kind that selects no known layout, as opposed to bytes that do not parse.
[[noreturn]] void noArm() { throw KTRpcException(KT_RPC_X_INVALID_TAG); }

template <class T>
T* allocArray(std::uint32_t n) {
  // An empty array decodes to null, even when the sender marked the pointer as present.
  if (n == 0) return nullptr;
  return static_cast<T*>(KTRpcAlloc(sizeof(T) * n));
}

// A value left zeroed after a failed decode holds nothing to free.
template <class T, class F>
void guarded(T& v, F&& f) {
  // Clearing first lets KTRpcFreeContents run after a failure at any point, since pointers not yet
  // decoded are null. It also means v must own nothing on entry, or that memory is lost.
  std::memset(&v, 0, sizeof v);
  try {
    f();
  } catch (...) {
    KTRpcFreeContents(v);
    std::memset(&v, 0, sizeof v);
    throw;
  }
}

// [unique] pointer to count elements written by put.
template <class T, class Put>
void writeArray(KTWireWriter& w, ULONG count, const T* p, Put&& put) {
  // Callers write the size field themselves just before. Two tags thus go as 2, 1, 2 and the two
  // values, 20 bytes in all. A null p belongs with count 0, because the reader refuses a missing
  // array of nonzero size.
  w.presence(p);
  if (!p) return;
  w.u32(count);
  for (ULONG i = 0; i < count; ++i) put(p[i]);
}

// For elements that own no memory: a failure frees the array alone. Arrays of strings or
// structures are read in place by their own code, so that their elements can be freed too.
template <class T, class Get>
T* readArray(KTWireReader& r, ULONG count, std::size_t minBytes, Get&& get) {
  if (!r.presence()) {
    // Refusing this lets later code rely on a nonzero count having a real array behind it.
    if (count != 0) bad();
    return nullptr;
  }
  // minBytes is the least an element takes on the wire, so a huge count in a short message is
  // refused before it sizes an allocation.
  r.expectCount(count, minBytes);
  T* a = allocArray<T>(count);
  try {
    for (ULONG i = 0; i < count; ++i) a[i] = get();
  } catch (...) {
    std::free(a);
    throw;
  }
  return a;
}

void writeWStringUnique(KTWireWriter& w, const WCHAR* s) {
  w.presence(s);
  if (s) w.wstring(s);
}
// Null and empty stay distinct: null is a presence word of 0, while an empty string is 1, a count
// of 1 and the terminator.
WCHAR* readWStringUnique(KTWireReader& r) { return r.presence() ? r.wstring() : nullptr; }
void writeStringUnique(KTWireWriter& w, const char* s) {
  w.presence(s);
  if (s) w.string(s);
}
char* readStringUnique(KTWireReader& r) { return r.presence() ? r.string() : nullptr; }

// A null lpb must come with cb 0, or readBinary will refuse the result.
void writeBinary(KTWireWriter& w, const SBinary& b) {
  w.u32(b.cb);
  w.presence(b.lpb);
  if (b.lpb) w.bytes(b.lpb, b.cb);
}

SBinary readBinary(KTWireReader& r) {
  SBinary b{};
  b.cb = r.u32();
  if (r.presence()) {
    // Gives null when cb is 0, so an empty binary has no block whether or not it was marked
    // present.
    b.lpb = r.bytes(b.cb);
  } else if (b.cb != 0) {
    bad();
  }
  return b;
}

void freeBinary(SBinary& b) {
  std::free(b.lpb);
  b.lpb = nullptr;
}

void writePair(KTWireWriter& w, const KTRpcLongPair& p) {
  w.u32(static_cast<std::uint32_t>(p.first));
  w.u32(static_cast<std::uint32_t>(p.second));
}
KTRpcLongPair readPair(KTWireReader& r) {
  KTRpcLongPair p;
  p.first = static_cast<LONG>(r.u32());
  p.second = static_cast<LONG>(r.u32());
  return p;
}

}  // namespace

void* KTRpcAlloc(std::size_t n) {
  // Zeroed memory is relied on: freeing a half-decoded array walks elements that were never
  // reached. Asking for at least one byte makes null mean failure only.
  void* p = std::calloc(1, n ? n : 1);
  if (!p) throw KTRpcException(14);  // ERROR_OUTOFMEMORY
  return p;
}

// Gate for both encoding and decoding. A type listed here without its own case in KTRpcWrite,
// KTRpcRead and KTRpcFreeContents falls to their defaults, which carry 32 bits and free nothing,
// so the four lists must change together.
bool KTRpcHasArm(ULONG type) {
  switch (type) {
    case PT_I2: case PT_LONG: case PT_R4: case PT_DOUBLE: case PT_BOOLEAN: case PT_CURRENCY: case PT_APPTIME:
    case PT_SYSTIME: case PT_STRING8: case PT_BINARY: case PT_UNICODE: case PT_CLSID: case PT_I8: case PT_MV_I2:
    case PT_MV_LONG: case PT_MV_R4: case PT_MV_DOUBLE: case PT_MV_CURRENCY: case PT_MV_APPTIME: case PT_MV_SYSTIME:
    case PT_MV_BINARY: case PT_MV_STRING8: case PT_MV_UNICODE: case PT_MV_CLSID: case PT_MV_I8: case PT_ERROR:
    case PT_NULL: case PT_OBJECT:
      return true;
    default:
      return false;
  }
}

// Writer.
void KTWireWriter::u16(std::uint16_t v) {
  // Low byte first: 0x1234 becomes 34 12. The wider integers are built from this, low half first.
  u8(static_cast<std::uint8_t>(v));
  u8(static_cast<std::uint8_t>(v >> 8));
}
void KTWireWriter::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v));
  u16(static_cast<std::uint16_t>(v >> 16));
}
void KTWireWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v));
  u32(static_cast<std::uint32_t>(v >> 32));
}
void KTWireWriter::f32(float v) {
  std::uint32_t b;
  // Copies the bit pattern, so NaN payloads and negative zero are not changed by a conversion.
  std::memcpy(&b, &v, 4);
  u32(b);
}
void KTWireWriter::f64(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  u64(b);
}
// Adds no count; bytes() is the form the reader can check.
void KTWireWriter::raw(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  bytes_.insert(bytes_.end(), b, b + n);
}
void KTWireWriter::bytes(const BYTE* p, ULONG count) {
  u32(count);
  raw(p, count);
}
void KTWireWriter::wstring(const WCHAR* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  if (n + 1 > std::numeric_limits<std::uint32_t>::max()) throw KTRpcException(KT_RPC_X_BAD_STUB_DATA);
  // The count includes the terminator: "ab" is sent as 3 and then three 16-bit units, 10 bytes in
  // all.
  u32(static_cast<std::uint32_t>(n + 1));
  for (std::size_t i = 0; i <= n; ++i) u16(static_cast<std::uint16_t>(s[i]));
}
void KTWireWriter::string(const char* s) {
  std::size_t n = std::strlen(s);
  u32(static_cast<std::uint32_t>(n + 1));
  raw(s, n + 1);
}
void KTWireWriter::guid(const GUID& g) {
  // Written field by field because the first three are integers with a byte order of their own;
  // only Data4 is plain bytes. The total is 16 bytes.
  u32(g.Data1);
  u16(g.Data2);
  u16(g.Data3);
  raw(g.Data4, 8);
}

// Reader.
void KTWireReader::need(std::size_t k) const {
  // at_ never passes n_, so the subtraction cannot wrap, whereas at_ + k could for a large k.
  if (k > n_ - at_) bad();
}
std::uint8_t KTWireReader::u8() {
  need(1);
  return p_[at_++];
}
std::uint16_t KTWireReader::u16() {
  need(2);
  std::uint16_t v = static_cast<std::uint16_t>(p_[at_] | (p_[at_ + 1] << 8));
  at_ += 2;
  return v;
}
std::uint32_t KTWireReader::u32() {
  // The low half needs its own statement: the operands of | have no fixed order, and each u16()
  // moves the position. u64 does the same.
  std::uint32_t lo = u16();
  return lo | (static_cast<std::uint32_t>(u16()) << 16);
}
std::uint64_t KTWireReader::u64() {
  std::uint64_t lo = u32();
  return lo | (static_cast<std::uint64_t>(u32()) << 32);
}
float KTWireReader::f32() {
  std::uint32_t b = u32();
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}
double KTWireReader::f64() {
  std::uint64_t b = u64();
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}
bool KTWireReader::presence() {
  std::uint32_t v = u32();
  // Only 0 and 1 are valid, so a reader that has lost its place is likely to be caught here.
  if (v > 1) bad();
  return v == 1;
}
std::uint32_t KTWireReader::count(std::size_t minBytes) {
  std::uint32_t c = u32();
  // Dividing avoids an overflow that c * minBytes could have. With 10 bytes left and 4 per
  // element, 2 passes and 3 is refused.
  if (minBytes && c > left() / minBytes) bad();
  return c;
}
// The size field and the array's own count must be equal; otherwise the caller would walk the
// array with the wrong length.
void KTWireReader::expectCount(std::uint32_t sizedBy, std::size_t minBytes) {
  if (count(minBytes) != sizedBy) bad();
}
BYTE* KTWireReader::bytes(ULONG expected) {
  expectCount(expected, 1);
  BYTE* b = allocArray<BYTE>(expected);
  // expectCount has already made sure that this many bytes are left.
  if (expected) std::memcpy(b, p_ + at_, expected);
  at_ += expected;
  return b;
}
WCHAR* KTWireReader::wstring() {
  std::uint32_t c = count(2);
  // Even an empty string carries its terminator, so a count of 0 is malformed.
  if (c == 0) bad();
  auto* s = static_cast<WCHAR*>(KTRpcAlloc(sizeof(WCHAR) * c));
  // u16() cannot run out here, since count(2) checked the whole string, so s cannot leak from the
  // loop.
  for (std::uint32_t i = 0; i < c; ++i) s[i] = static_cast<WCHAR>(u16());
  // Only the last unit is checked. A zero earlier on is accepted and simply ends the string sooner
  // for code that stops at it.
  if (s[c - 1] != 0) {
    std::free(s);
    bad();
  }
  return s;
}
char* KTWireReader::string() {
  std::uint32_t c = count(1);
  if (c == 0) bad();
  auto* s = static_cast<char*>(KTRpcAlloc(c));
  std::memcpy(s, p_ + at_, c);
  at_ += c;
  // Without a final zero, later string functions would run past the block.
  if (s[c - 1] != 0) {
    std::free(s);
    bad();
  }
  return s;
}
GUID KTWireReader::guid() {
  GUID g;
  g.Data1 = u32();
  g.Data2 = u16();
  g.Data3 = u16();
  need(8);
  std::memcpy(g.Data4, p_ + at_, 8);
  at_ += 8;
  return g;
}
void KTWireReader::end() const {
  // Leftover bytes mean that the two sides disagree about the layout, so a message that was
  // decoded without error is still refused.
  if (at_ != n_) bad();
}

// Tag arrays.
void KTRpcWrite(KTWireWriter& w, const KTRpcPropTagArray& v) {
  w.u32(v.cValues);
  writeArray(w, v.cValues, v.aulPropTag, [&](ULONG t) { w.u32(t); });
}
void KTRpcRead(KTWireReader& r, KTRpcPropTagArray& v) {
  guarded(v, [&] {
    v.cValues = r.u32();
    // If this throws, readArray has released its own block and aulPropTag is still null.
    v.aulPropTag = readArray<ULONG>(r, v.cValues, 4, [&] { return r.u32(); });
  });
}
void KTRpcFreeContents(KTRpcPropTagArray& v) {
  std::free(v.aulPropTag);
  v.aulPropTag = nullptr;
}

// Property values.
void KTRpcWrite(KTWireWriter& w, const KTRpcPropValue& v) {
  // Checked before the first byte of this value is written, since the reader would refuse the type
  // as well.
  if (!KTRpcHasArm(v.ulType)) noArm();
  w.u32(v.ulPropTag);
  w.u32(v.dwAlignPad);
  w.u32(v.ulType);
  const KTRpcPropValueArm& a = v.Value;
  switch (v.ulType) {
    case PT_I2: case PT_BOOLEAN: w.u16(static_cast<std::uint16_t>(a.i)); break;
    // PT_LONG shares the pair arm, so both halves travel and the value takes 8 bytes.
    case PT_LONG: case PT_SYSTIME: writePair(w, a.l); break;
    case PT_R4: w.f32(a.flt); break;
    case PT_DOUBLE: case PT_APPTIME: w.f64(a.dbl); break;
    case PT_CURRENCY: case PT_I8: w.u64(static_cast<std::uint64_t>(a.cur)); break;
    case PT_STRING8: writeStringUnique(w, a.lpszA); break;
    case PT_UNICODE: writeWStringUnique(w, a.lpszW); break;
    case PT_BINARY: writeBinary(w, a.bin); break;
    case PT_CLSID:
      w.presence(a.lpguid);
      if (a.lpguid) w.guid(*a.lpguid);
      break;
    case PT_MV_I2:
      w.u32(a.MVi.cValues);
      writeArray(w, a.MVi.cValues, a.MVi.lpi, [&](std::int16_t x) { w.u16(static_cast<std::uint16_t>(x)); });
      break;
    case PT_MV_LONG:
      w.u32(a.MVl.cValues);
      writeArray(w, a.MVl.cValues, a.MVl.lpl, [&](LONG x) { w.u32(static_cast<std::uint32_t>(x)); });
      break;
    case PT_MV_R4:
      w.u32(a.MVflt.cValues);
      writeArray(w, a.MVflt.cValues, a.MVflt.lpflt, [&](float x) { w.f32(x); });
      break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      w.u32(a.MVdbl.cValues);
      writeArray(w, a.MVdbl.cValues, a.MVdbl.lpdbl, [&](double x) { w.f64(x); });
      break;
    case PT_MV_CURRENCY: case PT_MV_I8:
      w.u32(a.MVcur.cValues);
      writeArray(w, a.MVcur.cValues, a.MVcur.lpcur, [&](LONGLONG x) { w.u64(static_cast<std::uint64_t>(x)); });
      break;
    case PT_MV_SYSTIME:
      w.u32(a.MVft.cValues);
      writeArray(w, a.MVft.cValues, a.MVft.lpft, [&](const KTRpcLongPair& x) { writePair(w, x); });
      break;
    case PT_MV_BINARY: KTRpcWrite(w, a.MVbin); break;
    case PT_MV_STRING8:
      w.u32(a.MVszA.cValues);
      // The strings may be null one by one, as each has its own presence word.
      writeArray(w, a.MVszA.cValues, a.MVszA.lppszA, [&](const char* s) { writeStringUnique(w, s); });
      break;
    case PT_MV_UNICODE:
      w.u32(a.MVszW.cValues);
      writeArray(w, a.MVszW.cValues, a.MVszW.lppszW, [&](const WCHAR* s) { writeWStringUnique(w, s); });
      break;
    case PT_MV_CLSID:
      w.u32(a.MVguid.cValues);
      writeArray(w, a.MVguid.cValues, a.MVguid.lpguid, [&](const GUID& g) { w.guid(g); });
      break;
    default: w.u32(static_cast<std::uint32_t>(a.x)); break;  // PT_ERROR, PT_NULL, PT_OBJECT
  }
}

void KTRpcRead(KTWireReader& r, KTRpcPropValue& v) {
  guarded(v, [&] {
    v.ulPropTag = r.u32();
    v.dwAlignPad = r.u32();
    ULONG type = r.u32();
    if (!KTRpcHasArm(type)) noArm();
    // Set once the type is known to be good and before its arm is read, because KTRpcFreeContents
    // uses it to choose what to release if the arm fails halfway.
    v.ulType = type;
    KTRpcPropValueArm& a = v.Value;
    switch (type) {
      case PT_I2: case PT_BOOLEAN: a.i = static_cast<std::int16_t>(r.u16()); break;
      case PT_LONG: case PT_SYSTIME: a.l = readPair(r); break;
      case PT_R4: a.flt = r.f32(); break;
      case PT_DOUBLE: case PT_APPTIME: a.dbl = r.f64(); break;
      case PT_CURRENCY: case PT_I8: a.cur = static_cast<LONGLONG>(r.u64()); break;
      case PT_STRING8: a.lpszA = readStringUnique(r); break;
      case PT_UNICODE: a.lpszW = readWStringUnique(r); break;
      case PT_BINARY: a.bin = readBinary(r); break;
      case PT_CLSID:
        if (r.presence()) {
          GUID g = r.guid();
          a.lpguid = static_cast<GUID*>(KTRpcAlloc(sizeof(GUID)));
          *a.lpguid = g;
        }
        break;
      case PT_MV_I2:
        a.MVi.cValues = r.u32();
        a.MVi.lpi = readArray<std::int16_t>(r, a.MVi.cValues, 2, [&] { return static_cast<std::int16_t>(r.u16()); });
        break;
      case PT_MV_LONG:
        a.MVl.cValues = r.u32();
        a.MVl.lpl = readArray<LONG>(r, a.MVl.cValues, 4, [&] { return static_cast<LONG>(r.u32()); });
        break;
      case PT_MV_R4:
        a.MVflt.cValues = r.u32();
        a.MVflt.lpflt = readArray<float>(r, a.MVflt.cValues, 4, [&] { return r.f32(); });
        break;
      case PT_MV_DOUBLE: case PT_MV_APPTIME:
        a.MVdbl.cValues = r.u32();
        a.MVdbl.lpdbl = readArray<double>(r, a.MVdbl.cValues, 8, [&] { return r.f64(); });
        break;
      case PT_MV_CURRENCY: case PT_MV_I8:
        a.MVcur.cValues = r.u32();
        a.MVcur.lpcur = readArray<LONGLONG>(r, a.MVcur.cValues, 8, [&] { return static_cast<LONGLONG>(r.u64()); });
        break;
      case PT_MV_SYSTIME:
        a.MVft.cValues = r.u32();
        a.MVft.lpft = readArray<KTRpcLongPair>(r, a.MVft.cValues, 8, [&] { return readPair(r); });
        break;
      // On failure the nested read has already freed and cleared MVbin, so the outer clean-up
      // finds only a null pointer.
      case PT_MV_BINARY: KTRpcRead(r, a.MVbin); break;
      case PT_MV_STRING8: {
        a.MVszA.cValues = r.u32();
        if (!r.presence()) {
          if (a.MVszA.cValues) bad();
          break;
        }
        // Each string takes at least its four-byte presence word.
        r.expectCount(a.MVszA.cValues, 4);
        // Stored in the value before any string is read. If the third of three fails, clean-up
        // frees the first two and passes over the third, which is still null.
        a.MVszA.lppszA = allocArray<char*>(a.MVszA.cValues);
        for (ULONG i = 0; i < a.MVszA.cValues; ++i) a.MVszA.lppszA[i] = readStringUnique(r);
        break;
      }
      case PT_MV_UNICODE: {
        a.MVszW.cValues = r.u32();
        if (!r.presence()) {
          if (a.MVszW.cValues) bad();
          break;
        }
        r.expectCount(a.MVszW.cValues, 4);
        a.MVszW.lppszW = allocArray<WCHAR*>(a.MVszW.cValues);
        for (ULONG i = 0; i < a.MVszW.cValues; ++i) a.MVszW.lppszW[i] = readWStringUnique(r);
        break;
      }
      case PT_MV_CLSID:
        a.MVguid.cValues = r.u32();
        // Sixteen bytes is the exact wire size of a GUID, not just a minimum.
        a.MVguid.lpguid = readArray<GUID>(r, a.MVguid.cValues, 16, [&] { return r.guid(); });
        break;
      default: a.x = static_cast<LONG>(r.u32()); break;
    }
  });
}

// Releases the arm that ulType selects, so the type must not be changed while the value still owns
// memory.
void KTRpcFreeContents(KTRpcPropValue& v) {
  KTRpcPropValueArm& a = v.Value;
  switch (v.ulType) {
    case PT_STRING8: std::free(a.lpszA); break;
    case PT_UNICODE: std::free(a.lpszW); break;
    case PT_BINARY: freeBinary(a.bin); break;
    case PT_CLSID: std::free(a.lpguid); break;
    case PT_MV_I2: std::free(a.MVi.lpi); break;
    case PT_MV_LONG: std::free(a.MVl.lpl); break;
    case PT_MV_R4: std::free(a.MVflt.lpflt); break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME: std::free(a.MVdbl.lpdbl); break;
    case PT_MV_CURRENCY: case PT_MV_I8: std::free(a.MVcur.lpcur); break;
    case PT_MV_SYSTIME: std::free(a.MVft.lpft); break;
    case PT_MV_BINARY: KTRpcFreeContents(a.MVbin); break;
    case PT_MV_STRING8:
      // The count can be set while the array is null, after a decode that failed between the two.
      if (a.MVszA.lppszA)
        for (ULONG i = 0; i < a.MVszA.cValues; ++i) std::free(a.MVszA.lppszA[i]);
      std::free(a.MVszA.lppszA);
      break;
    case PT_MV_UNICODE:
      if (a.MVszW.lppszW)
        for (ULONG i = 0; i < a.MVszW.cValues; ++i) std::free(a.MVszW.lppszW[i]);
      std::free(a.MVszW.lppszW);
      break;
    case PT_MV_CLSID: std::free(a.MVguid.lpguid); break;
    default: break;
  }
  // Clearing the arm makes a second call harmless; the type is left as it was.
  std::memset(&a, 0, sizeof a);
}

// Writes the presence word, count and values only; the caller sends the size field that
// KTRpcReadValues is given as expected.
void KTRpcWriteValues(KTWireWriter& w, const KTRpcPropValue* values, ULONG count) {
  writeArray(w, count, values, [&](const KTRpcPropValue& v) { KTRpcWrite(w, v); });
}

KTRpcPropValue* KTRpcReadValues(KTWireReader& r, ULONG expected) {
  if (!r.presence()) {
    if (expected) bad();
    return nullptr;
  }
  // Twelve bytes are the tag, pad and type words; the arm that follows adds at least two more.
  r.expectCount(expected, 12);
  KTRpcPropValue* a = allocArray<KTRpcPropValue>(expected);
  try {
    for (ULONG i = 0; i < expected; ++i) KTRpcRead(r, a[i]);
  } catch (...) {
    // Covers all expected elements, not just those read: the failed one was cleared by its own
    // KTRpcRead and the later ones are still zero.
    KTRpcFreeValues(a, expected);
    throw;
  }
  return a;
}

// Differs from KTRpcReadValues in taking a missing array as valid for any expected count, so
// callers must test the pointer before they use that count.
KTRpcPropValue* KTRpcReadValuesOrNone(KTWireReader& r, ULONG expected) {
  if (!r.presence()) return nullptr;
  r.expectCount(expected, 12);
  KTRpcPropValue* a = allocArray<KTRpcPropValue>(expected);
  try {
    for (ULONG i = 0; i < expected; ++i) KTRpcRead(r, a[i]);
  } catch (...) {
    KTRpcFreeValues(a, expected);
    throw;
  }
  return a;
}

void KTRpcFreeValues(KTRpcPropValue* values, ULONG count) {
  if (!values) return;
  // Each value may own an arm of its own, so the contents go before the array.
  for (ULONG i = 0; i < count; ++i) KTRpcFreeContents(values[i]);
  std::free(values);
}

// Rows.
void KTRpcWrite(KTWireWriter& w, const KTRpcRow& v) {
  w.u32(v.ulAdrEntryPad);
  w.u32(v.cValues);
  KTRpcWriteValues(w, v.lpProps, v.cValues);
}
void KTRpcRead(KTWireReader& r, KTRpcRow& v) {
  guarded(v, [&] {
    v.ulAdrEntryPad = r.u32();
    ULONG n = r.u32();
    v.lpProps = KTRpcReadValues(r, n);
    // Set only after the values are in place. KTRpcReadValues cleans up after itself, so on
    // failure the row has neither a count nor a pointer.
    v.cValues = n;
  });
}
void KTRpcFreeContents(KTRpcRow& v) {
  KTRpcFreeValues(v.lpProps, v.cValues);
  v.lpProps = nullptr;
}

void KTRpcWrite(KTWireWriter& w, const KTRpcRowSet& v) {
  w.u32(v.cRows);
  writeArray(w, v.cRows, v.aRow, [&](const KTRpcRow& row) { KTRpcWrite(w, row); });
}
void KTRpcRead(KTWireReader& r, KTRpcRowSet& v) {
  guarded(v, [&] {
    ULONG n = r.u32();
    if (!r.presence()) {
      if (n) bad();
      // Leaves the cleared state: no rows and a null array.
      return;
    }
    // The smallest row is 12 bytes: pad, value count and the presence word of a null array.
    r.expectCount(n, 12);
    v.aRow = allocArray<KTRpcRow>(n);
    // The count is stored before the rows are read, unlike in KTRpcRow, because the rows are
    // decoded in place and clean-up needs it to reach those already done.
    v.cRows = n;
    for (ULONG i = 0; i < n; ++i) KTRpcRead(r, v.aRow[i]);
  });
}
void KTRpcFreeContents(KTRpcRowSet& v) {
  if (v.aRow)
    for (ULONG i = 0; i < v.cRows; ++i) KTRpcFreeContents(v.aRow[i]);
  std::free(v.aRow);
  v.aRow = nullptr;
}

// Names.
void KTRpcWrite(KTWireWriter& w, const KTRpcNameID& v) {
  // Tested before anything is written, because the kind decides whether a number or a string
  // follows.
  if (v.ulKind != MNID_ID && v.ulKind != MNID_STRING) noArm();
  w.presence(v.lpguid);
  if (v.lpguid) w.guid(*v.lpguid);
  w.u32(v.ulKind);
  if (v.ulKind == MNID_ID) w.u32(static_cast<std::uint32_t>(v.Kind.lID));
  else writeWStringUnique(w, v.Kind.lpwstrName);
}
void KTRpcRead(KTWireReader& r, KTRpcNameID& v) {
  guarded(v, [&] {
    if (r.presence()) {
      GUID g = r.guid();
      v.lpguid = static_cast<GUID*>(KTRpcAlloc(sizeof(GUID)));
      *v.lpguid = g;
    }
    ULONG kind = r.u32();
    if (kind != MNID_ID && kind != MNID_STRING) noArm();
    // Must precede the name: KTRpcFreeContents releases the string only when the kind is
    // MNID_STRING.
    v.ulKind = kind;
    if (kind == MNID_ID) v.Kind.lID = static_cast<LONG>(r.u32());
    else v.Kind.lpwstrName = readWStringUnique(r);
  });
}
void KTRpcFreeContents(KTRpcNameID& v) {
  std::free(v.lpguid);
  v.lpguid = nullptr;
  if (v.ulKind == MNID_STRING) std::free(v.Kind.lpwstrName);
  v.Kind.lpwstrName = nullptr;
}

// Account values.
void KTRpcWrite(KTWireWriter& w, const KTRpcAcctVariant& v) {
  // Each case writes the type itself, so an unsupported one throws with nothing added to the
  // buffer.
  switch (v.dwType) {
    case PT_LONG: w.u32(v.dwType); w.u32(v.Val.dw); break;
    case PT_UNICODE: w.u32(v.dwType); writeWStringUnique(w, v.Val.pwsz); break;
    case PT_BINARY:
      w.u32(v.dwType);
      w.u32(v.Val.bin.cb);
      w.presence(v.Val.bin.pb);
      if (v.Val.bin.pb) w.bytes(v.Val.bin.pb, v.Val.bin.cb);
      break;
    case PT_ERROR: w.u32(v.dwType); w.u32(static_cast<std::uint32_t>(v.Val.err)); break;
    default: noArm();
  }
}
void KTRpcRead(KTWireReader& r, KTRpcAcctVariant& v) {
  guarded(v, [&] {
    DWORD type = r.u32();
    switch (type) {
      case PT_LONG: v.Val.dw = r.u32(); break;
      case PT_UNICODE: v.Val.pwsz = readWStringUnique(r); break;
      case PT_BINARY:
        v.Val.bin.cb = r.u32();
        if (r.presence()) v.Val.bin.pb = r.bytes(v.Val.bin.cb);
        else if (v.Val.bin.cb) bad();
        break;
      case PT_ERROR: v.Val.err = static_cast<LONG>(r.u32()); break;
      default: noArm();
    }
    // Can come last because the one block an arm may allocate is the last thing it reads: no
    // failure can follow it and leave the block behind.
    v.dwType = type;
  });
}
void KTRpcFreeContents(KTRpcAcctVariant& v) {
  if (v.dwType == PT_UNICODE) std::free(v.Val.pwsz);
  if (v.dwType == PT_BINARY) std::free(v.Val.bin.pb);
  // Makes a second call harmless, since the pointers it would free are now null.
  std::memset(&v.Val, 0, sizeof v.Val);
}

// Stream statistics.
void KTRpcWrite(KTWireWriter& w, const KTRpcStatStg& v) {
  writeWStringUnique(w, v.pwcsName);
  w.u32(v.type);
  w.u64(v.cbSize);
  writePair(w, v.mtime);
  writePair(w, v.ctime);
  writePair(w, v.atime);
  w.u32(v.grfMode);
  w.u32(v.grfLocksSupported);
  w.guid(v.clsid);
  w.u32(v.grfStateBits);
  w.u32(v.reserved);
}
void KTRpcRead(KTWireReader& r, KTRpcStatStg& v) {
  guarded(v, [&] {
    // The name is the only block here, and it is read first, so a message cut short later relies
    // on guarded to free it.
    v.pwcsName = readWStringUnique(r);
    v.type = r.u32();
    v.cbSize = r.u64();
    v.mtime = readPair(r);
    v.ctime = readPair(r);
    v.atime = readPair(r);
    v.grfMode = r.u32();
    v.grfLocksSupported = r.u32();
    v.clsid = r.guid();
    v.grfStateBits = r.u32();
    v.reserved = r.u32();
  });
}
void KTRpcFreeContents(KTRpcStatStg& v) {
  std::free(v.pwcsName);
  v.pwcsName = nullptr;
}

// Binary arrays.
void KTRpcWrite(KTWireWriter& w, const SBinaryArray& v) {
  w.u32(v.cValues);
  writeArray(w, v.cValues, v.lpbin, [&](const SBinary& b) { writeBinary(w, b); });
}
void KTRpcRead(KTWireReader& r, SBinaryArray& v) {
  guarded(v, [&] {
    ULONG n = r.u32();
    if (!r.presence()) {
      if (n) bad();
      return;
    }
    // Eight bytes are the size and presence word of a null binary, the smallest element.
    r.expectCount(n, 8);
    v.lpbin = allocArray<SBinary>(n);
    // Set before the loop so that a failure partway frees the binaries already read; the rest are
    // still null.
    v.cValues = n;
    for (ULONG i = 0; i < n; ++i) v.lpbin[i] = readBinary(r);
  });
}
void KTRpcFreeContents(SBinaryArray& v) {
  if (v.lpbin)
    for (ULONG i = 0; i < v.cValues; ++i) freeBinary(v.lpbin[i]);
  std::free(v.lpbin);
  v.lpbin = nullptr;
}

void KTRpcWrite(KTWireWriter& w, const MAPIINIT_0& v) {
  w.u32(v.ulVersion);
  w.u32(v.ulFlags);
}
// Needs no guarded, as it owns no memory. If the second word is missing, the exception leaves
// ulVersion already changed.
void KTRpcRead(KTWireReader& r, MAPIINIT_0& v) {
  v.ulVersion = r.u32();
  v.ulFlags = r.u32();
}
