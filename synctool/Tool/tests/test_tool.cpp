// The sync tool's entry for the tests. The link wraps the driver's entry: with
// SORRINDEL_TEST_RAISE_AFTER_RUN set, an exception leaves it after the run,
// so the tool's own guard sees a run that ended in an exception.
#include <cstdlib>

#include "synctool/SyncTool.hpp"
#include "zo/ZoException.hpp"

#define REAL_ENTRY __real__ZN8synctool20ConnectAndSyncDeviceEPN2zo8ZoNumberEPKNS0_8ZoStringEPKNS0_7ZoArrayEbb
#define WRAPPED_ENTRY __wrap__ZN8synctool20ConnectAndSyncDeviceEPN2zo8ZoNumberEPKNS0_8ZoStringEPKNS0_7ZoArrayEbb

extern "C" bool REAL_ENTRY(zo::ZoNumber*, const zo::ZoString*, const zo::ZoArray*, bool, bool);

extern "C" bool WRAPPED_ENTRY(zo::ZoNumber* device, const zo::ZoString* target, const zo::ZoArray* names, bool quiet,
                              bool clear) {
    bool ok = REAL_ENTRY(device, target, names, quiet, clear);
    if (std::getenv("SORRINDEL_TEST_RAISE_AFTER_RUN"))
        zo::ZoException::raise(zo::ZoGenericException, "injected after the run of %@", target);
    return ok;
}

int main(int argc, char** argv) {
    return synctool::SorrindelMain(argc, argv);
}
