#pragma once
// The handset sync tool's entry and driver: the command line, the run's
// status notifications, the per-target lock and the connection to the
// handset (attached, or a sync service over TCP). The program body is a
// thin main over SorrindelMain.

#include <string>

#include "synctool/CleanUuid.hpp"
#include "synctool/SyncClient.hpp"

namespace synctool {

struct RunSettings {
    bool reset = false;
    bool clear = false;
    bool runRequested = false;
    bool quiet = false;
    Ref<ZoArray> dataClassNames;
    Ref<ZoNumber> deviceIdentifier;
    Ref<ZoString> targetIdentifier;
};

// The process-wide connection flag (--direct turns it off).
extern bool gConnectionFlag;

int SorrindelMain(int argc, char** argv);
// NO only after --help (the usage is printed); --sync with DisableAlertTool
// ends the process from here.
bool parseArgs(int argc, char** argv, RunSettings& settings);
void printUsage();
void registerDataClassHandlers();

bool ConnectAndSyncDevice(ZoNumber* deviceIdentifier, const ZoString* target, const ZoArray* dataClassNames, bool quiet,
                          bool clear);
bool _ConnectAndSync(ZoNumber* deviceIdentifier, const ZoString* target, const ZoArray* dataClassNames, bool quiet,
                     bool clear);
void SetupClient(const ZoArray* dataClassNames, bool connectionFlag, bool quiet, bool clear);
// The process's sync client (none before the first run).
SyncClient* processSyncClient();
Ref<zo::ZoMutableDictionary> createNetworkConnectionInfo(const ZoString* target, const ZoString* hostnameKey);
// The lock file's name: the target itself when it is a plain name, else a
// digest of it, so a target never names a path.
Ref<ZoString> lockNameForTarget(const ZoString* target);
bool lockTargetFile(const ZoString* target, double seconds);
void unlockTargetFile(const ZoString* target);
// Held for the caller (WRDeviceRelease), none when not attached.
wendrel::WRDeviceRef _getDeviceForTarget(const ZoString* target);
// The data classes a device value of "com.ostrel.mobile.sync_data_class" names.
Ref<ZoSet> supportedDataClassNamesFromDeviceValue(ZoObject* value);
bool SetShouldReplaceClientRecordsForClientAndDataClasses(const ZoString* target, const ZoArray* dataClassNames,
                                                          bool flag);

}  // namespace synctool
