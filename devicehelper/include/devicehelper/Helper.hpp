#pragma once
// The device helper's entry, threads, cancel requests, the parent's callback
// pipe with the plan listener, and the PATH the sync tool is started with.
#include <atomic>
#include <memory>
#include <string>

#include "devicehelper/RequestDispatcher.hpp"
#include "parvex/QVRSearchPaths.hpp"
#include "registry/registry.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoThread.hpp"

namespace os {
class Processo;
}

namespace devicehelper {

int HelperMain(int argc, char** argv);
[[noreturn]] void _runProcessLinkChildWithExit(const std::string& pipeName);
[[noreturn]] void _listenForServerNotifications();

// The mobile-device library's rule: 0 when PATH holds both install folders
// afterwards, 2 when it could not be set.
inline int setupPathEnvironment() { return QVRAddOstrelSearchPathsToEnvironmentFromReg(); }
inline registry::WString copyInstallDirFromRegistry(const registry::WChar* key, const registry::WChar* defaultFolder) {
    return QVRCopyInstallDirFromRegistry(key, defaultFolder);
}

// Cancel requests: one distributed notification each.
zo::Ref<zo::ZoDictionary> _cancelSync(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _cancelBackupRestore(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _cancelCrashCopy(const RequestArguments& args);

// Backup information and archives (the backup tree is only read and renamed).
zo::Ref<zo::ZoDictionary> _getSourcesForRestore(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getCompatibleSourcesForRestore(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _copyApplicationsInBackup(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getBackupInfo(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _archiveBackup(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getBackupInfoForTarget(const zo::ZoString* target);
// "Not Compatible" 0, "Application Data Only Compatible" 1, "Fully Compatible" 2, else 3.
int _compatabilityOrder(const zo::ZoString* compatibility);
std::string backupVersionCompatibility(const zo::ZoString* backup, const zo::ZoString* handset);
std::string backupTypeCompatibility(const zo::ZoString* backup, const zo::ZoString* handset);

// The callback pipe. The lock exists only in the long-running form.
void CreateNotificationPipeLock();
zo::Ref<zo::ZoDictionary> _setUpNotificationPipe(const RequestArguments& args);
void __setupNotificationPipe(const zo::ZoString* name);
zo::Ref<zo::ZoDictionary> __sendNotificationMessage(zo::Ref<zo::ZoDictionary> request);
zo::Ref<zo::ZoDictionary> _sendNotificationMessageLocked(zo::Ref<zo::ZoDictionary> request);
void _syncPlanFinishedCallback(zo::ZoDictionary* planInfo);
// Seconds the parent's answer on the callback pipe is awaited (30, times
// DEVICEHELPER_TIME_SCALE).
double CallbackReplyTimeout();

// Reports ended sync plans to the parent, from the thread that made it.
class OMNoteListener : public zo::ZoObject {
    ZO_DECLARE_CLASS(OMNoteListener)
public:
    OMNoteListener() = default;
    ~OMNoteListener() override;
    static zo::Ref<OMNoteListener> listener();  // init on the current thread
    void _handleSyncPlanChangedNotification(zo::ZoNotification* notification);
    void harloPlanChangedNotification(zo::ZoNotification* notification);

private:
    zo::Ref<zo::ZoThread> _listenerThread;
};

// The begin-sync request: the sync tool started with an argument vector,
// its progress relayed while it runs, the reply once it has ended.
zo::Ref<zo::ZoDictionary> _sync(const RequestArguments& args);

// Waits on the started tool on a thread of its own while the request thread
// turns its run loop to relay the tool's notifications.
class PellinSyncWaiter : public zo::ZoObject {
    ZO_DECLARE_CLASS(PellinSyncWaiter)
public:
    PellinSyncWaiter() = default;
    ~PellinSyncWaiter() override;
    // Made before the tool starts, so that it observes from the first post.
    static zo::Ref<PellinSyncWaiter> waiterWithClientIdentifier(const zo::ZoString* clientIdentifier);
    // Takes the started tool and starts the waiter thread.
    void initWithHandle(std::unique_ptr<os::Processo> handle);
    void wait4OstrelSorrindelProcess();
    void waiterThreadExited(zo::ZoNotification* notification);
    void run();
    void syncProgressNotificationCallback(const zo::ZoString* word, zo::ZoDictionary* info);
    void syncPlanVersionMismatchNotificationCallback(const zo::ZoString* name, const zo::ZoString* dataClass);
    // The tool ended with exit code 0.
    bool endedNormally() const { return _endedNormally; }

private:
    std::unique_ptr<os::Processo> _handle;
    std::atomic<bool> _keepRunning{false};
    std::atomic<bool> _endedNormally{false};
    zo::Ref<zo::ZoString> _clientIdentifier;
    zo::Ref<zo::ZoThread> _thread;
    zo::Ref<zo::ZoRunLoop> _runloop;
};

}  // namespace devicehelper
