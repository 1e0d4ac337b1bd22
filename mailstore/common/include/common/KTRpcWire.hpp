#pragma once
// The wire types of the interface between the mail-store library and its
// helper, and our codec of them: little-endian, fields in declaration
// order, a [unique] pointer as a 32-bit presence mark before its pointee,
// conformant arrays with their count written again and checked against the
// field that sizes them. Decoded blocks are malloc'ed, as the RPC run-time's
// are, and freed with free (KTRpcFree... below).
//
// Failures throw KTRpcException with Windows' RPC status numbers.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "mapi/mapi.hpp"

inline constexpr unsigned long KT_RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr unsigned long KT_RPC_S_INVALID_BINDING = 1702;
inline constexpr unsigned long KT_RPC_S_UNKNOWN_IF = 1717;
inline constexpr unsigned long KT_RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr unsigned long KT_RPC_X_INVALID_TAG = 1733;
inline constexpr unsigned long KT_RPC_X_NULL_REF_POINTER = 1780;
inline constexpr unsigned long KT_RPC_X_BAD_STUB_DATA = 1783;
inline constexpr unsigned long KT_RPC_S_ACCESS_DENIED = 5;

class KTRpcException : public std::exception {
 public:
  explicit KTRpcException(unsigned long code) : code_(code) {}
  unsigned long code() const { return code_; }
  const char* what() const noexcept override { return "RPC exception"; }

 private:
  unsigned long code_;
};

struct KTRpcPropTagArray {
  ULONG cValues;
  ULONG* aulPropTag;
};

struct KTRpcLongPair {
  LONG first;
  LONG second;
};

union KTRpcPropValueArm {
  std::int16_t i;            // PT_I2, PT_BOOLEAN
  KTRpcLongPair l;           // PT_LONG (both hold the value), PT_SYSTIME (low, high)
  float flt;                 // PT_R4
  double dbl;                // PT_DOUBLE, PT_APPTIME
  LONGLONG cur;              // PT_CURRENCY, PT_I8
  char* lpszA;               // PT_STRING8
  SBinary bin;               // PT_BINARY
  WCHAR* lpszW;              // PT_UNICODE
  GUID* lpguid;              // PT_CLSID
  SShortArray MVi;           // PT_MV_I2
  SLongArray MVl;            // PT_MV_LONG
  SRealArray MVflt;          // PT_MV_R4
  SDoubleArray MVdbl;        // PT_MV_DOUBLE, PT_MV_APPTIME
  struct {
    ULONG cValues;
    LONGLONG* lpcur;
  } MVcur;                   // PT_MV_CURRENCY, PT_MV_I8
  struct {
    ULONG cValues;
    KTRpcLongPair* lpft;
  } MVft;                    // PT_MV_SYSTIME
  SBinaryArray MVbin;        // PT_MV_BINARY
  SLPSTRArray MVszA;         // PT_MV_STRING8
  SWStringArray MVszW;       // PT_MV_UNICODE
  SGuidArray MVguid;         // PT_MV_CLSID
  LONG x;                    // PT_ERROR, PT_NULL, PT_OBJECT
};

struct KTRpcPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  ULONG ulType;  // the arm: the low 16 bits of the tag
  KTRpcPropValueArm Value;
};

struct KTRpcRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  KTRpcPropValue* lpProps;
};

struct KTRpcRowSet {
  ULONG cRows;
  KTRpcRow* aRow;
};

struct KTRpcNameID {
  GUID* lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    WCHAR* lpwstrName;
  } Kind;
};

struct KTRpcAcctVariant {
  DWORD dwType;
  union {
    DWORD dw;
    WCHAR* pwsz;
    struct {
      DWORD cb;
      BYTE* pb;
    } bin;
    LONG err;  // PT_ERROR: the type of a value of none of the other types
  } Val;
};

struct KTRpcStatStg {
  WCHAR* pwcsName;
  ULONG type;
  ULONGLONG cbSize;
  KTRpcLongPair mtime, ctime, atime;
  ULONG grfMode;
  ULONG grfLocksSupported;
  GUID clsid;
  ULONG grfStateBits;
  ULONG reserved;
};

// Whether a property type has an arm on the wire (the 28 types).
bool KTRpcHasArm(ULONG type);

class KTWireWriter {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void f32(float v);
  void f64(double v);
  void raw(const void* p, std::size_t n);
  void presence(const void* p) { u32(p ? 1 : 0); }
  // Conformant arrays: their count, then the elements.
  void bytes(const BYTE* p, ULONG count);
  void wstring(const WCHAR* s);  // count of units with the terminator, then the units
  void string(const char* s);
  void guid(const GUID& g);
  const std::vector<std::uint8_t>& data() const { return bytes_; }
  std::vector<std::uint8_t>& data() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class KTWireReader {
 public:
  KTWireReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  float f32();
  double f64();
  bool presence();
  // A conformant count whose elements take at least minBytes each; checked
  // against what is left before anything is allocated.
  std::uint32_t count(std::size_t minBytes);
  // The count of a conformant array sized by another field: must equal it.
  void expectCount(std::uint32_t sizedBy, std::size_t minBytes);
  BYTE* bytes(ULONG expected);  // malloc'ed; null for 0 bytes
  WCHAR* wstring();
  char* string();
  GUID guid();
  std::size_t left() const { return n_ - at_; }
  void end() const;  // the message must be used up

 private:
  void need(std::size_t k) const;
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// Blocks that are all-or-nothing: a failed decode frees what it made.
void* KTRpcAlloc(std::size_t n);  // zeroed; throws KTRpcException on exhaustion

void KTRpcWrite(KTWireWriter& w, const KTRpcPropTagArray& v);
void KTRpcWrite(KTWireWriter& w, const KTRpcPropValue& v);
void KTRpcWrite(KTWireWriter& w, const KTRpcRow& v);
void KTRpcWrite(KTWireWriter& w, const KTRpcRowSet& v);
void KTRpcWrite(KTWireWriter& w, const KTRpcNameID& v);
void KTRpcWrite(KTWireWriter& w, const KTRpcAcctVariant& v);
void KTRpcWrite(KTWireWriter& w, const KTRpcStatStg& v);
void KTRpcWrite(KTWireWriter& w, const SBinaryArray& v);
void KTRpcWrite(KTWireWriter& w, const MAPIINIT_0& v);

// Decoding into a caller's value; on failure the value holds nothing to free.
void KTRpcRead(KTWireReader& r, KTRpcPropTagArray& v);
void KTRpcRead(KTWireReader& r, KTRpcPropValue& v);
void KTRpcRead(KTWireReader& r, KTRpcRow& v);
void KTRpcRead(KTWireReader& r, KTRpcRowSet& v);
void KTRpcRead(KTWireReader& r, KTRpcNameID& v);
void KTRpcRead(KTWireReader& r, KTRpcAcctVariant& v);
void KTRpcRead(KTWireReader& r, KTRpcStatStg& v);
void KTRpcRead(KTWireReader& r, SBinaryArray& v);
void KTRpcRead(KTWireReader& r, MAPIINIT_0& v);

// Arrays of values (count first, then the values).
void KTRpcWriteValues(KTWireWriter& w, const KTRpcPropValue* values, ULONG count);
KTRpcPropValue* KTRpcReadValues(KTWireReader& r, ULONG expected);
// A [unique] array of values that may be absent whatever its size.
KTRpcPropValue* KTRpcReadValuesOrNone(KTWireReader& r, ULONG expected);

// Frees what a value holds (not the value itself).
void KTRpcFreeContents(KTRpcPropTagArray& v);
void KTRpcFreeContents(KTRpcPropValue& v);
void KTRpcFreeContents(KTRpcRow& v);
void KTRpcFreeContents(KTRpcRowSet& v);
void KTRpcFreeContents(KTRpcNameID& v);
void KTRpcFreeContents(KTRpcAcctVariant& v);
void KTRpcFreeContents(KTRpcStatStg& v);
void KTRpcFreeContents(SBinaryArray& v);
void KTRpcFreeValues(KTRpcPropValue* values, ULONG count);
