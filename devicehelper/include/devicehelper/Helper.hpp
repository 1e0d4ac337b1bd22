#pragma once
// The device helper's entry, threads, cancel requests, the parent's callback
// pipe with the plan listener, and the PATH the sync tool is started with.
#include <string>

#include "devicehelper/RequestDispatcher.hpp"
#include "registry/registry.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoThread.hpp"

namespace devicehelper {

int HelperMain(int argc, char** argv);
[[noreturn]] void _runProcessLinkChildWithExit(const std::string& pipeName);
[[noreturn]] void _listenForServerNotifications();

// 0 when PATH holds both install folders afterwards, 2 when it could not be
// set.
int setupPathEnvironment();
// The key's "InstallDir" under HKEY_LOCAL_MACHINE, or the default.
registry::WString copyInstallDirFromRegistry(const registry::WChar* key, const registry::WChar* defaultFolder);

// Cancel requests: one distributed notification each.
zo::Ref<zo::ZoDictionary> _cancelSync(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _cancelBackupRestore(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _cancelCrashCopy(const RequestArguments& args);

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

}  // namespace devicehelper
