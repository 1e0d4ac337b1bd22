/*
 * Implements a reference-counted COM object that hands out a copied profile name and a MAPI
 * session, and creates it under an object-table ID. The constructor copies the name and takes its
 * own reference on the session; the Release that brings the count to zero deletes the object, and
 * the destructor gives both back. KTOlkGetConcreteAccountHelper_Direct turns the session ID into a
 * pointer, builds the object and registers it.
 */
#include "common/COlkConcreteAccountHelper.hpp"

#include <cstring>
#include <new>

#include "common/KTObjectTable.hpp"

namespace {

std::size_t unitsOf(const WCHAR* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

COlkConcreteAccountHelper::COlkConcreteAccountHelper(const WCHAR* profileName, IUnknown* session) {
  if (profileName) {
    std::size_t n = unitsOf(profileName) + 1;
    profileName_ = new (std::nothrow) WCHAR[n];
    // n includes the terminator, so "abc" copies 4 units. A failed allocation skips the copy, and
    // GetIdentity then answers E_INVALIDARG.
    if (profileName_) std::memcpy(profileName_, profileName, n * sizeof(WCHAR));
  }
  if (session) {
    session_ = session;
    session_->AddRef();
  }
}

COlkConcreteAccountHelper::~COlkConcreteAccountHelper() {
  if (session_) session_->Release();
  delete[] profileName_;
}

HRESULT COlkConcreteAccountHelper::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (IsEqualGUID(riid, IID_IOlkAccountHelper) || IsEqualGUID(riid, IID_IUnknown)) {
    *object = static_cast<IOlkAccountHelper*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG COlkConcreteAccountHelper::AddRef() { return ++count_; }

ULONG COlkConcreteAccountHelper::Release() {
  // Kept in a local because count_ no longer exists once the object has deleted itself.
  ULONG left = --count_;
  if (left == 0) delete this;
  return left;
}

HRESULT COlkConcreteAccountHelper::PlaceHolder1(void*) { return E_NOTIMPL; }

HRESULT COlkConcreteAccountHelper::GetIdentity(WCHAR* buffer, DWORD* length) {
  if (!length || !profileName_) return E_INVALIDARG;
  DWORD needed = static_cast<DWORD>(unitsOf(profileName_) + 1);
  // Lengths are in units with the terminator: for "abc", a length of 3 fails and comes back as 4.
  // The buffer is not looked at before this, so a caller can pass length 0 to learn the size.
  if (*length < needed) {
    *length = needed;
    return E_OUTOFMEMORY;
  }
  if (!buffer) return E_UNEXPECTED;
  std::memcpy(buffer, profileName_, needed * sizeof(WCHAR));
  *length = needed;
  return S_OK;
}

HRESULT COlkConcreteAccountHelper::GetMapiSession(IUnknown** session) {
  if (!session) return E_INVALIDARG;
  if (!session_) return E_NOTIMPL;
  // This reference belongs to the caller, apart from the one the destructor releases.
  session_->AddRef();
  *session = session_;
  return S_OK;
}

HRESULT COlkConcreteAccountHelper::HandsOffSession() { return E_NOTIMPL; }

HRESULT KTOlkGetConcreteAccountHelper_Direct(const WCHAR* profileName, ULONG sessionId, ULONG* helperId) {
  static const char* const kLabel = "KTOlkGetConcreteAccountHelper_Direct";
  IUnknown* session = sessionId ? KTZombieWillAccessObject(sessionId, kLabel) : nullptr;
  auto* helper = new (std::nothrow) COlkConcreteAccountHelper(profileName, session);
  if (!helper) return E_OUTOFMEMORY;
  std::uint32_t id = KTRegisterObject(helper, kLabel);
  // The count of 1 is the caller's reference; zombie mode adds its own.
  if (helperId) *helperId = id;
  return S_OK;
}
