#pragma once
// MAPI in this process: finding the DLL Outlook registered (through the
// stub's FGetComponentPath), loading it with its folder put in front of
// PATH, resolving the seven functions, and undoing all of it.
#include <optional>
#include <string>

#include "mapi/mapi.hpp"
#include "os/modulo.hpp"

struct KTMapiState {
  os::Modulo* module = nullptr;       // non-null: MAPI is loaded in this process
  std::optional<std::string> folder;  // what was put in front of PATH
  MAPIINITIALIZE pMAPIInitialize = nullptr;
  MAPIUNINITIALIZE pMAPIUninitialize = nullptr;
  MAPILOGONEX pMAPILogonEx = nullptr;
  MAPIFREEBUFFER pMAPIFreeBuffer = nullptr;
  FREEPROWS pFreeProws = nullptr;
  MAPIADMINPROFILES pMAPIAdminProfiles = nullptr;
  MAPICRASHRECOVERY pMAPICrashRecovery = nullptr;
};

KTMapiState& KTMapi();

int KTFindMapiLibraryPath();
int KTLoadMapiLibrary_Direct();
void KTRestoreMapiPath();

// Appends "_x64" for kind 2, and for kind 0 in a 64-bit build.
void KTArchSuffix(int kind, std::string& name);

// Calls through the slots; an empty slot calls nothing and answers E_FAIL
// (or nothing, for the functions without a result).
HRESULT KTCallMAPIInitialize(void* init);
void KTCallMAPIUninitialize();
HRESULT KTCallMAPILogonEx(ULONG_PTR uiParam, WCHAR* profile, WCHAR* password, ULONG flags, IMAPISession** session);
ULONG KTCallMAPIFreeBuffer(void* buffer);
void KTCallFreeProws(SRowSet* rows);
HRESULT KTCallMAPIAdminProfiles(ULONG flags, IProfAdmin** admin);
void KTCallMAPICrashRecovery(ULONG flags);
