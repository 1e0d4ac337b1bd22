#pragma once
// The fake MAPI's COM objects over its world, with real reference counts.
#include "world.hpp"

namespace fakemapi {

HRESULT logon(const WCHAR* profile, ULONG flags, IMAPISession** session);
HRESULT adminProfiles(IProfAdmin** admin);
// The account manager's class object.
HRESULT classObject(REFCLSID clsid, REFIID riid, void** object);

}  // namespace fakemapi
