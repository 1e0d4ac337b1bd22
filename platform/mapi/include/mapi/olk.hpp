/*
 * Declares abstract COM interfaces and their identifiers, holding no state or code of its own. A
 * manager takes a helper through Init, and gives out accounts either singly from FindAccount or
 * through the enumerator from EnumerateAccounts. Account values pass as ACCT_VARIANT, selected by
 * a property tag. Because callers and implementers meet only through the vtable, the order and
 * signatures of the virtuals are a binary contract.
 */
#pragma once
// Our declarations of the Outlook account interfaces the mail-store calls
// and implements, in their slot order.
#include "mapi/mapi.hpp"

// The account manager's source of the profile and a MAPI session.
inline constexpr IID IID_IOlkAccountHelper = {0x9240A6CB, 0xAF41, 0x11D2, {0x8C, 0x3B, 0x00, 0x10, 0x4B, 0x2A, 0x66, 0x76}};

struct IOlkAccountHelper : IUnknown {
  // Under 32-bit stdcall the callee pops its arguments, so even an unused parameter is part of the
  // slot's contract.
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder1(void* unused) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIdentity(WCHAR* buffer, DWORD* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMapiSession(IUnknown** session) = 0;
  virtual HRESULT STDMETHODCALLTYPE HandsOffSession() = 0;

 protected:
  // Protected, so nobody can delete through the interface and lifetime stays with Release;
  // non-virtual, because a virtual destructor would add vtable entries.
  ~IOlkAccountHelper() = default;
};

// The CLSID selects the class to create, the IIDs the interface to ask of an object; they are not
// interchangeable.
inline constexpr CLSID CLSID_OlkAccountManager = {0xED475410, 0xB0D6, 0x11D2, {0x8C, 0x3B, 0x00, 0x10, 0x4B, 0x2A, 0x66, 0x76}};
inline constexpr IID IID_IOlkAccountManager = {0x9240A6CD, 0xAF41, 0x11D2, {0x8C, 0x3B, 0x00, 0x10, 0x4B, 0x2A, 0x66, 0x76}};
inline constexpr IID IID_IOlkAccount = {0x9240A6D2, 0xAF41, 0x11D2, {0x8C, 0x3B, 0x00, 0x10, 0x4B, 0x2A, 0x66, 0x76}};
inline constexpr IID IID_IOlkEnum = {0x9240A6C0, 0xAF41, 0x11D2, {0x8C, 0x3B, 0x00, 0x10, 0x4B, 0x2A, 0x66, 0x76}};

// Account property tags the fake knows (PT_LONG, PT_UNICODE, PT_BINARY).
inline constexpr ULONG PROP_ACCT_ID = PROP_TAG(PT_LONG, 0x0001);
// PROP_TAG puts the id in the high word and the type in the low one: id 0x0002 with PT_UNICODE
// (0x001F) gives 0x0002001F.
inline constexpr ULONG PROP_ACCT_NAME = PROP_TAG(PT_UNICODE, 0x0002);

// Only pointers to it are passed below, so the incomplete type is enough.
struct IOlkAccountNotify;

struct IOlkErrorUnknown : IUnknown {
  // Takes slot 3, after the three of IUnknown, in both derived interfaces. Inside an implementing
  // class an unqualified GetLastError() finds this member, so the Win32 function needs the ::
  // prefix.
  virtual HRESULT STDMETHODCALLTYPE GetLastError(HRESULT result, WCHAR** message) = 0;

 protected:
  ~IOlkErrorUnknown() = default;
};

struct IOlkEnum : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  // Yields a plain IUnknown, so reaching the account's methods takes a QueryInterface for
  // IID_IOlkAccount.
  virtual HRESULT STDMETHODCALLTYPE GetNext(IUnknown** next) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(DWORD count) = 0;

 protected:
  ~IOlkEnum() = default;
};

struct IOlkAccount : IOlkErrorUnknown {
  // The placeholders hold slots 4 to 9, which puts GetAccountInfo at 10; removing one would shift
  // every later call to the wrong method.
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder1() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder2() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder3() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder4() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder5() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder6() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAccountInfo(CLSID* type, DWORD* categoryCount, CLSID** categories) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropW(DWORD property, ACCT_VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPropW(DWORD property, ACCT_VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder7() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder8() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder9() = 0;
  virtual HRESULT STDMETHODCALLTYPE FreeMemory(BYTE* block) = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder10() = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveChanges(DWORD flags) = 0;

 protected:
  ~IOlkAccount() = default;
};

struct IOlkAccountManager : IOlkErrorUnknown {
  virtual HRESULT STDMETHODCALLTYPE Init(IOlkAccountHelper* helper, DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE DisplayAccountList(void* window, DWORD flags, WCHAR* title, DWORD categoryCount,
                                                       const CLSID* categories, const CLSID* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder1() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder2() = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAccount(DWORD property, ACCT_VARIANT* value, IOlkAccount** account) = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder3() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder4() = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAccount(DWORD number) = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder5() = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveChanges(DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetOrder(const CLSID* category, DWORD* count, DWORD** numbers) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOrder(const CLSID* category, DWORD count, DWORD* numbers) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumerateAccounts(const CLSID* category, const CLSID* type, DWORD flags,
                                                      IOlkEnum** accounts) = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder6() = 0;
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder7() = 0;
  // Slot 19 here but 16 in IOlkAccount, so the two cannot be called through each other's interface
  // pointer.
  virtual HRESULT STDMETHODCALLTYPE FreeMemory(BYTE* block) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(IOlkAccountNotify* notify, DWORD* cookie) = 0;
  // Takes the cookie that Advise wrote, not the notify pointer.
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;

 protected:
  ~IOlkAccountManager() = default;
};
