/*
 * Builds a vector with one property value per type, for tests that need to cover them all. Scalars
 * are stored in the value itself, while strings, binaries, GUIDs and arrays point into the static
 * data here. Nothing is owned or freed, the pointers stay valid for the whole run, and copies of a
 * value share the same data, so a test that writes through one changes it for the others.
 */
#pragma once
// One wire value of each of the 28 types, over static data (tests only).
#include <vector>

#include "common/KTRpcWire.hpp"

namespace kttest {

inline GUID g1 = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
inline GUID g2 = {0x0badf00d, 0x1111, 0x2222, {9, 8, 7, 6, 5, 4, 3, 2}};
// 0xD83D and 0xDE00 are a surrogate pair, so this is three characters in four units before the
// terminator.
inline WCHAR w1[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
inline WCHAR w2[] = {0};
inline char a1[] = "narrow";
inline char a2[] = "";
// Begins with a zero byte, so its length has to come from the count of 4, not from a terminator.
inline BYTE b1[] = {0, 1, 2, 0xFF};
inline std::int16_t mvi[] = {-1, 2, 3};
inline LONG mvl[] = {7, -8};
inline float mvf[] = {1.5f, -2.25f};
inline double mvd[] = {3.125, -1e300};
inline LONGLONG mvcur[] = {1, -9000000000LL};
inline KTRpcLongPair mvft[] = {{1, 2}, {-3, 4}};
inline SBinary mvbin[] = {{4, b1}, {0, nullptr}};
// The closing null is an element too: the value below passes a count of 3.
inline char* mva[] = {a1, a2, nullptr};
inline WCHAR* mvw[] = {w1, w2, nullptr};
inline GUID mvg[] = {g1, g2};

// One value of every one of the 28 types.
inline std::vector<KTRpcPropValue> everyType() {
  std::vector<KTRpcPropValue> v;
  auto add = [&](ULONG type, auto&& set) {
    KTRpcPropValue x{};
    // The ID part grows with the vector, so tags differ: 0x8000 for the first value, 0x801B for
    // the 28th.
    x.ulPropTag = PROP_TAG(type, 0x8000 + static_cast<ULONG>(v.size()));
    x.dwAlignPad = 0xA5A5A5A5u;
    x.ulType = type;
    set(x.Value);
    v.push_back(x);
  };
  add(PT_I2, [](auto& a) { a.i = -12; });
  add(PT_LONG, [](auto& a) { a.l = {5, 5}; });
  add(PT_R4, [](auto& a) { a.flt = 0.5f; });
  add(PT_DOUBLE, [](auto& a) { a.dbl = 2.718281828; });
  add(PT_BOOLEAN, [](auto& a) { a.i = 1; });
  add(PT_CURRENCY, [](auto& a) { a.cur = 123456789012LL; });
  add(PT_APPTIME, [](auto& a) { a.dbl = 45000.25; });
  add(PT_SYSTIME, [](auto& a) { a.l = {-559038737, 30000000}; });
  add(PT_STRING8, [](auto& a) { a.lpszA = a1; });
  add(PT_BINARY, [](auto& a) { a.bin = {4, b1}; });
  add(PT_UNICODE, [](auto& a) { a.lpszW = w1; });
  add(PT_CLSID, [](auto& a) { a.lpguid = &g1; });
  add(PT_I8, [](auto& a) { a.cur = -1; });
  add(PT_MV_I2, [](auto& a) { a.MVi = {3, mvi}; });
  add(PT_MV_LONG, [](auto& a) { a.MVl = {2, mvl}; });
  add(PT_MV_R4, [](auto& a) { a.MVflt = {2, mvf}; });
  add(PT_MV_DOUBLE, [](auto& a) { a.MVdbl = {2, mvd}; });
  add(PT_MV_CURRENCY, [](auto& a) { a.MVcur = {2, mvcur}; });
  add(PT_MV_APPTIME, [](auto& a) { a.MVdbl = {1, mvd}; });
  add(PT_MV_SYSTIME, [](auto& a) { a.MVft = {2, mvft}; });
  add(PT_MV_BINARY, [](auto& a) { a.MVbin = {2, mvbin}; });
  add(PT_MV_STRING8, [](auto& a) { a.MVszA = {3, mva}; });
  add(PT_MV_UNICODE, [](auto& a) { a.MVszW = {3, mvw}; });
  add(PT_MV_CLSID, [](auto& a) { a.MVguid = {2, mvg}; });
  // The empty array: a zero count with a null pointer.
  add(PT_MV_I8, [](auto& a) { a.MVcur = {0, nullptr}; });
  add(PT_ERROR, [](auto& a) { a.x = static_cast<LONG>(0x8004010F); });
  add(PT_NULL, [](auto& a) { a.x = 0; });
  add(PT_OBJECT, [](auto& a) { a.x = 42; });
  return v;
}

}  // namespace kttest
