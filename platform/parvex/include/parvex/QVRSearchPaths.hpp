#pragma once
// The maker's install folders on PATH, as its tools need them to start
// the programs they run.
#include "registry/registry.hpp"

// Adds the install folders named in the registry (each "InstallDir" under
// HKEY_LOCAL_MACHINE, else its default) to this process's PATH, only those
// PATH lacks. 0 when PATH holds them afterwards, 2 when it could not be set.
int QVRAddOstrelSearchPathsToEnvironmentFromReg();
// The key's "InstallDir" under HKEY_LOCAL_MACHINE, or the default.
registry::WString QVRCopyInstallDirFromRegistry(const registry::WChar* key, const registry::WChar* defaultFolder);
