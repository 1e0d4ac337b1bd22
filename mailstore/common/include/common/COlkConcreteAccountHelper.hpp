#pragma once
// The account-helper object the library gives Outlook's account manager:
// the profile's name and a lent MAPI session.
#include <atomic>

#include "mapi/olk.hpp"

class COlkConcreteAccountHelper final : public IOlkAccountHelper {
 public:
  // Count 1; the name copied, the session (when given) AddRef'ed.
  COlkConcreteAccountHelper(const WCHAR* profileName, IUnknown* session);
  COlkConcreteAccountHelper(const COlkConcreteAccountHelper&) = delete;
  COlkConcreteAccountHelper& operator=(const COlkConcreteAccountHelper&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE PlaceHolder1(void* unused) override;
  HRESULT STDMETHODCALLTYPE GetIdentity(WCHAR* buffer, DWORD* length) override;
  HRESULT STDMETHODCALLTYPE GetMapiSession(IUnknown** session) override;
  HRESULT STDMETHODCALLTYPE HandsOffSession() override;

 private:
  ~COlkConcreteAccountHelper();
  WCHAR* profileName_ = nullptr;
  IUnknown* session_ = nullptr;
  std::atomic<ULONG> count_{1};
};

// The in-process operation of KTCOlkGetConcreteAccountHelper: the session
// looked up (ID 0 gives none), the helper made and registered. Always S_OK.
HRESULT KTOlkGetConcreteAccountHelper_Direct(const WCHAR* profileName, ULONG sessionId, ULONG* helperId);
