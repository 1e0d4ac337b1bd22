#pragma once
// The maker's per-user application-data folder.
#include "zo/ZoString.hpp"

// $PARVEX_APPDATA_DIR when set (tests move it there), else
// $XDG_DATA_HOME/Ostrel, else ~/.local/share/Ostrel. Not created here.
zo::Ref<zo::ZoString> _QVRGetWindowsOstrelAppDataDirectory();
