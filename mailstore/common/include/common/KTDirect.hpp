#pragma once
// The in-process operations behind the exports, one per procedure: the
// library runs them in direct mode and the helper's routines run the same
// ones, so the two modes cannot drift. Every object ID goes through the
// checked table: an ID it refuses gives E_INVALIDARG (or a count of 0),
// and nothing is called.
#include "mapi/mapi.hpp"

HRESULT KTCMAPIInitialize_Direct(MAPIINIT_0* init);
void KTCMAPIUninitialize_Direct();
ULONG KTUnknownAddRef_Direct(ULONG id);
ULONG KTUnknownRelease_Direct(ULONG id);
HRESULT KTOlkConcreteAccountHelperQueryAbstractInterface_Direct(ULONG id, ULONG* helperId);
