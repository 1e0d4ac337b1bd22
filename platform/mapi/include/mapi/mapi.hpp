/*
 * Gives C++ the memory shapes that pass through MAPI calls. A property tag packs an ID and a type,
 * and that type tells which member of a value's union holds the data; rows and row sets then
 * bundle such values. The structs hold bare pointers and counts and free nothing themselves, so
 * their data lives as long as the buffer behind it. Field order and widths are a binary contract
 * with the library: a moved or resized field would make the two sides read different bytes.
 */
#pragma once
// Our declarations of the MAPI and Outlook account shapes the mail-store
// uses (no system MAPI header is read): 32-bit ULONG, UTF-16 wide texts.
#include <cstdint>

#include "com/com.hpp"

using SCODE = LONG;

// Property types (the low 16 bits of a tag).
inline constexpr ULONG PT_UNSPECIFIED = 0x0000;
inline constexpr ULONG PT_NULL = 0x0001;
inline constexpr ULONG PT_I2 = 0x0002;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_R4 = 0x0004;
inline constexpr ULONG PT_DOUBLE = 0x0005;
inline constexpr ULONG PT_CURRENCY = 0x0006;
inline constexpr ULONG PT_APPTIME = 0x0007;
// Can replace the requested type in a returned tag when one property fails: 0x0037001F comes back
// as 0x0037000A and Value.err holds the reason. Check PROP_TYPE before reading any other union
// member.
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_OBJECT = 0x000D;
inline constexpr ULONG PT_I8 = 0x0014;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_CLSID = 0x0048;
inline constexpr ULONG PT_BINARY = 0x0102;
// Set on top of a single-value type to mean an array of it: 0x1000 | 0x001F gives PT_MV_UNICODE,
// 0x101F.
inline constexpr ULONG MV_FLAG = 0x1000;
inline constexpr ULONG PT_MV_I2 = 0x1002;
inline constexpr ULONG PT_MV_LONG = 0x1003;
inline constexpr ULONG PT_MV_R4 = 0x1004;
inline constexpr ULONG PT_MV_DOUBLE = 0x1005;
inline constexpr ULONG PT_MV_CURRENCY = 0x1006;
inline constexpr ULONG PT_MV_APPTIME = 0x1007;
inline constexpr ULONG PT_MV_I8 = 0x1014;
inline constexpr ULONG PT_MV_STRING8 = 0x101E;
inline constexpr ULONG PT_MV_UNICODE = 0x101F;
inline constexpr ULONG PT_MV_SYSTIME = 0x1040;
inline constexpr ULONG PT_MV_CLSID = 0x1048;
inline constexpr ULONG PT_MV_BINARY = 0x1102;

inline constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFF; }
// The ID must fit in 16 bits, since higher bits are shifted out, and the type must too, or it
// would spill into the ID. ID 0x0E21 with PT_LONG gives 0x0E210003.
inline constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }

inline constexpr ULONG MNID_ID = 0;
inline constexpr ULONG MNID_STRING = 1;

#ifndef _WIN32
// The system's own on Windows (the same layout).
union CURRENCY {
  struct {
    std::uint32_t Lo;
    std::int32_t Hi;
  };
  // The amount in ten-thousandths, so 1.5 is stored as 15000; Lo and Hi are its two halves.
  std::int64_t int64;
};
#endif

// The length is in bytes and there is no terminator, while cValues in the array structs below
// counts elements.
struct SBinary {
  ULONG cb;
  BYTE* lpb;
};
struct SShortArray {
  ULONG cValues;
  std::int16_t* lpi;
};
struct SLongArray {
  ULONG cValues;
  LONG* lpl;
};
struct SRealArray {
  ULONG cValues;
  float* lpflt;
};
struct SDoubleArray {
  ULONG cValues;
  double* lpdbl;
};
struct SCurrencyArray {
  ULONG cValues;
  CURRENCY* lpcur;
};
struct SAppTimeArray {
  ULONG cValues;
  double* lpat;
};
struct SDateTimeArray {
  ULONG cValues;
  FILETIME* lpft;
};
struct SBinaryArray {
  ULONG cValues;
  SBinary* lpbin;
};
struct SLPSTRArray {
  ULONG cValues;
  char** lppszA;
};
struct SWStringArray {
  ULONG cValues;
  WCHAR** lppszW;
};
struct SGuidArray {
  ULONG cValues;
  GUID* lpguid;
};
struct SLargeIntegerArray {
  ULONG cValues;
  LARGE_INTEGER* lpli;
};

// Nothing in the union records which member is live; the type half of the owning SPropValue's tag
// decides, and reading another member reinterprets the same bytes.
union _PV {
  std::int16_t i;
  LONG l;
  ULONG ul;
  float flt;
  double dbl;
  std::uint16_t b;
  CURRENCY cur;
  double at;
  FILETIME ft;
  char* lpszA;
  SBinary bin;
  WCHAR* lpszW;
  GUID* lpguid;
  LARGE_INTEGER li;
  SShortArray MVi;
  SLongArray MVl;
  SRealArray MVflt;
  SDoubleArray MVdbl;
  SCurrencyArray MVcur;
  SAppTimeArray MVat;
  SDateTimeArray MVft;
  SBinaryArray MVbin;
  SLPSTRArray MVszA;
  SWStringArray MVszW;
  SGuidArray MVguid;
  SLargeIntegerArray MVli;
  SCODE err;
  LONG x;
};

struct SPropValue {
  ULONG ulPropTag;
  // Keeps Value at offset 8, where its 8-byte members are aligned.
  ULONG dwAlignPad;
  _PV Value;
};

struct SPropTagArray {
  ULONG cValues;
  // Declared with one element but used as cValues elements, so sizeof is no guide to the
  // allocation. Three tags need 4 * (3 + 1) = 16 bytes.
  ULONG aulPropTag[1];
};
// Bytes of a tag array of n tags.
inline constexpr std::size_t CbNewSPropTagArray(ULONG n) { return sizeof(ULONG) * (n + 1); }

struct SRow {
  // Gives a row the same layout as an address list entry, so the two can be handled alike.
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};
struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
// Bytes of a row set of n rows (room for one at least).
inline constexpr std::size_t CbNewSRowSet(ULONG n) { return offsetof(SRowSet, aRow) + sizeof(SRow) * (n ? n : 1); }

struct ENTRYID {
  BYTE abFlags[4];
  // First byte of a variable-length tail. The struct has no length of its own, so the byte count
  // must travel beside the pointer.
  BYTE ab[1];
};

struct MAPINAMEID {
  GUID* lpguid;
  // Chooses the union member: MNID_ID reads lID, MNID_STRING reads lpwstrName.
  ULONG ulKind;
  union {
    LONG lID;
    WCHAR* lpwstrName;
  } Kind;
};

struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};

// An Outlook account property value.
struct ACCT_VARIANT {
  DWORD dwType;
  union {
    DWORD dw;
    WCHAR* pwsz;
    struct {
      DWORD cb;
      BYTE* pb;
    } bin;
  } Val;
};

#ifndef _WIN32
// A stream's statistics (the system's own on Windows).
struct STATSTG {
  // Stat allocates this name with the COM task allocator and the caller frees it, unless
  // STATFLAG_NONAME was passed.
  WCHAR* pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};
#endif

struct IMAPISession;
struct IProfAdmin;

#ifdef _WIN32
// On 32-bit Windows a mismatch here would unbalance the stack at each call through the pointers
// below.
#define KT_MAPI_API __stdcall
#else
#define KT_MAPI_API
#endif

// The seven functions resolved from the MAPI library, and the component
// look-up of its stub.
using MAPIINITIALIZE = HRESULT(KT_MAPI_API*)(void* init);
using MAPIUNINITIALIZE = void(KT_MAPI_API*)();
using MAPILOGONEX = HRESULT(KT_MAPI_API*)(ULONG_PTR uiParam, WCHAR* profile, WCHAR* password, ULONG flags,
                                          IMAPISession** session);
using MAPIFREEBUFFER = ULONG(KT_MAPI_API*)(void* buffer);
using FREEPROWS = void(KT_MAPI_API*)(SRowSet* rows);
using MAPIADMINPROFILES = HRESULT(KT_MAPI_API*)(ULONG flags, IProfAdmin** admin);
using MAPICRASHRECOVERY = void(KT_MAPI_API*)(ULONG flags);
using FGETCOMPONENTPATH = BOOL(KT_MAPI_API*)(const char* component, char* qualifier, char* path, DWORD cch,
                                             BOOL install);
// The fake's allocator, for tests that need MAPI buffers.
using MAPIALLOCATEBUFFER = SCODE(KT_MAPI_API*)(ULONG size, void** buffer);
using MAPIALLOCATEMORE = SCODE(KT_MAPI_API*)(ULONG size, void* parent, void** buffer);
