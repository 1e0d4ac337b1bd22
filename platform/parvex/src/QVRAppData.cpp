#include "parvex/QVRAppData.hpp"

#include "zo/TQHostInfo.hpp"

// The base library's folder: the backup tool and the crash-report copier
// meet in the same place.
zo::Ref<zo::ZoString> _QVRGetWindowsOstrelAppDataDirectory() { return _TQGetWindowsOstrelAppDataDirectory(); }
