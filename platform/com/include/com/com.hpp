/*
 * Lets the same COM code compile on both platforms: Windows takes the system headers, and
 * elsewhere the names are declared here with matching layouts and values. A caller passes a class
 * id to CoCreateInstance, which asks the server library for a class factory and has that factory
 * make the object. From then on the object is held and given up through its IUnknown reference
 * count. Results travel as HRESULTs, whose sign tells failure from success.
 */
#pragma once
// The little of COM the mail-store uses: result codes, GUIDs, IUnknown and
// the task allocator. On Windows these are the system's own; elsewhere our
// declarations of the same shapes (32-bit ULONG, UTF-16 texts).
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <objbase.h>
#include <unknwn.h>
using WCHAR_T = wchar_t;
#else
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = int;
using ULONG_PTR = std::uintptr_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using WCHAR = char16_t;
using WCHAR_T = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
// Comparing raw bytes is valid because the fields fill the 16 bytes (4 + 2 + 2 + 8) with no
// padding between them.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// The halves overlay QuadPart in little-endian order: 0x100000002 reads as HighPart 1 and LowPart
// 2. HighPart is signed because it carries the sign of the whole.
union LARGE_INTEGER {
  struct {
    std::uint32_t LowPart;
    std::int32_t HighPart;
  };
  std::int64_t QuadPart;
};
union ULARGE_INTEGER {
  struct {
    std::uint32_t LowPart;
    std::uint32_t HighPart;
  };
  std::uint64_t QuadPart;
};
// Two 32-bit halves give this an alignment of 4, so join them by shifting; a pointer to it may not
// be aligned for a 64-bit read.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

#define STDMETHODCALLTYPE

// The declaration order fixes the vtable slots that separately built servers call through, so
// methods must not be reordered or inserted.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // Protected, so deleting through an interface pointer does not compile and Release has to end
  // the object's life. Making it virtual would add vtable slots.
  ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

inline constexpr HRESULT S_OK = 0;
// A success code despite its name: SUCCEEDED(S_FALSE) is true, while a comparison with S_OK is
// not.
inline constexpr HRESULT S_FALSE = 1;
// The cast turns the top bit into the sign: 0x80004005 becomes -2147467259, which is what FAILED
// tests for.
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// The task allocator: blocks any module may free.
void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* block);

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x8004018Du);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Its two methods take the slots right after the three inherited from IUnknown, so the base and
// this order are part of the binary contract.
struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// An in-process server's entry point.
using DLLGETCLASSOBJECT = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);

// In-process servers only: HKCR "CLSID\{...}\InprocServer32" names the
// library (loaded once and kept), whose DllGetClassObject gives the class
// factory.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
#endif

// Declared on both platforms. The _HR suffix keeps these names clear of the Windows headers' own
// macros, which would otherwise be expanded inside the declaration.
inline constexpr HRESULT RPC_E_UNEXPECTED_HR = static_cast<HRESULT>(0x8001FFFFu);
inline constexpr HRESULT RPC_E_TIMEOUT_HR = static_cast<HRESULT>(0x8001011Fu);
