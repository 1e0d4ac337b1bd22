#pragma once
// Our declarations of the Outlook account interfaces the mail-store calls
// and implements, in their slot order.
#include "mapi/mapi.hpp"

// The account manager's source of the profile and a MAPI session.
inline constexpr IID IID_IOlkAccountHelper = {0x9240A6CB, 0xAF41, 0x11D2, {0x8C, 0x3B, 0x00, 0x10, 0x4B, 0x2A, 0x66, 0x76}};

struct IOlkAccountHelper : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE PlaceHolder1(void* unused) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIdentity(WCHAR* buffer, DWORD* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMapiSession(IUnknown** session) = 0;
  virtual HRESULT STDMETHODCALLTYPE HandsOffSession() = 0;

 protected:
  ~IOlkAccountHelper() = default;
};
