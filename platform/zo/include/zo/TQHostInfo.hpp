#pragma once
// What the base library tells about the computer and its user: the maker's
// application-data folder, the per-user temporary folder and the system's
// version.
#include "zo/ZoString.hpp"

// $PARVEX_APPDATA_DIR when set (tests move it there), else
// $XDG_DATA_HOME/Ostrel, else ~/.local/share/Ostrel (on Windows the user's
// roaming application data, then Ostrel). Not created here.
zo::Ref<zo::ZoString> _TQGetWindowsOstrelAppDataDirectory();

// The user's own temporary folder, ending with a separator: "tmp" in the
// user's runtime folder, made private on first use. None when it cannot be.
zo::Ref<zo::ZoString> TQCopyUserTemporaryDirectory();

// The running system's major and minor version and build number (the
// kernel's release numbers on Linux). False when they cannot be read.
bool TQGetOperatingSystemVersion(int* major, int* minor, int* build);
