#pragma once
// The crash-report copier objects: the root with its class operations and
// harmless defaults, and the state both transports share (status reports,
// device lookup, the device's local folder, the copying lock, the
// post-processing of each copied log, the machine preferences).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "wendrel/Wendrel.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace crashcopy {

using zo::Ref;
using zo::ZoArray;
using zo::ZoDictionary;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoObject;
using zo::ZoString;

using CrashReportStatusCallback = void (*)(ZoDictionary* status, void* context);

class CrashReportCopier : public ZoObject {
    ZO_DECLARE_CLASS(CrashReportCopier)
public:
    CrashReportCopier() = default;

    static bool targetWithIDIsSynthetic(const ZoString* target);
    // A copier for the target, owned by the caller (none when none can be made).
    static Ref<CrashReportCopier> CrashReportCopierWithTarget(const ZoString* target, CrashReportStatusCallback callback,
                                                              void* context);
    static bool getShouldSubmitCrashReportsForTarget(const ZoString* target);
    static bool getShouldPromptBeforeSubmittingFromTarget(const ZoString* target);
    static void setShouldSubmitCrashReportsForTarget(const ZoString* target, bool shouldSubmit);
    static void setShouldPromptBeforeSubmittingFromTarget(const ZoString* target, bool shouldPrompt);
    static bool shouldDeleteOldNuskLogs();
    // Runs on the caller's thread; callers give it a thread of its own.
    static void deleteOldNuskLogs();

    virtual void setCallback(CrashReportStatusCallback) {}
    virtual void setContext(void*) {}
    virtual void cancelCopySubmitCrashReports() {}
    virtual int32_t connectToCrashReportCopyTarget() { return 1; }
    virtual void disconnect() {}
    virtual int32_t getNumberOfCrashReportsToCopy() { return -1; }
    virtual int32_t getNumberOfCrashReportsToSubmit() { return -1; }
    virtual int32_t submitPowerlogs() { return -1; }
    virtual int32_t copyCrashReports() { return -1; }
    virtual int32_t submitCrashReports() { return -1; }
    virtual int32_t copySubmitCrashReports() { return -1; }
    virtual bool shouldCopyCrashLogs() { return false; }
    virtual bool shouldDeleteCrashReports() { return true; }
    virtual bool submitRestoreLogAtPath(const ZoString*, const ZoDictionary*) { return false; }
    virtual void setShouldSubmitPowerLogs(bool) {}
};

class CrashReportCopierPrivate : public CrashReportCopier {
    ZO_DECLARE_CLASS(CrashReportCopierPrivate)
public:
    CrashReportCopierPrivate() = default;
    ~CrashReportCopierPrivate() override;
    // Every copier is made through this; false when it cannot be used.
    virtual bool initWithTarget(const ZoString* target, CrashReportStatusCallback callback, void* context);

    wendrel::WRDeviceRef device();
    ZoString* targetId() const { return _targetId; }
    void setTargetId(const ZoString* target);
    int32_t state() const { return _curState; }
    void setState(int32_t state);
    Ref<ZoString> currentStateString() const;
    void setCallback(CrashReportStatusCallback callback) override { _statusCallback = callback; }
    void setContext(void* context) override { _statusCallbackContext = context; }
    ZoString* _deviceName() const { return _deviceNameValue; }
    void _setDeviceName(const ZoString* name);
    ZoString* localCrashLogPath();
    ZoDictionary* systemInfo() const { return _deviceSystemInfo; }
    void setDeviceSystemInfo(const ZoDictionary* info);
    int32_t totalLogs() const { return _totalLogs; }
    void setTotalLogs(int32_t total) { _totalLogs = total; }
    virtual bool supportsOTALogSubmission() { return false; }
    static bool _isSpecialLogFile(const ZoString* name);
    static Ref<ZoString> _extensionForFilename(const ZoString* name);
    void processAndAddCopiedLog(const ZoString* localPath, const ZoString* remotePath);
    void addCopiedLog(const ZoString* localPath, const ZoString* remotePath);
    void _appendSystemInfo(ZoMutableDictionary* report) const;
    static Ref<ZoString> _hostOSVersion();
    Ref<ZoString> _lockNameForCurrentDevice();
    bool _lockDevice() { return _lockDeviceWithErrorMessage(nullptr); }
    bool _lockDeviceWithErrorMessage(const ZoString* message);
    void _unlockDevice();
    bool shouldCopyCrashLogs() override;
    bool shouldSaveMIMECrashReports();
    bool shouldDeleteCrashReports() override;
    void cancelCopySubmitCrashReports() override { _copyCanceled = true; }
    virtual void _deviceDetached(wendrel::WRDeviceRef) {}

    // The submission of the local folder's reports.
    int32_t getNumberOfCrashReportsToSubmit() override;
    int32_t submitCrashReports() override;
    int32_t copySubmitCrashReports() override;
    bool submitRestoreLogAtPath(const ZoString* path, const ZoDictionary* options) override;
    void setShouldSubmitPowerLogs(bool on) override { _shouldSubmitPowerLogs = on; }
    bool shouldSubmitPowerLogs() const { return _shouldSubmitPowerLogs; }
    void _gatherCrashLogsToSubmit();
    int32_t _submitCrashLogs();
    bool _submitCrashLogAtPathIfValid(const ZoString* path);
    bool _submitCrashReportFromPath(const ZoString* path);
    static bool _isValidGeneralCrashLog(const ZoString* path);
    static bool _isValidPowerLog(const ZoString* path);
    bool _powerLogHasBeenSubmitted(const ZoString* path);
    bool _submitPowerLogFromPath(const ZoString* path);
    // The submission lock: the device folder's name as a bare lock name.
    Ref<ZoString> _submissionLockName();
    ZoArray* logsToSubmit() const { return _submitLogs; }
    int32_t submittedLogs() const { return _submittedLogs; }

    // The copied logs of this run, local path to remote path (for tests and
    // the submission).
    ZoDictionary* copiedLogs() const { return _copiedLogs; }
    bool isCopyCanceled() const { return _copyCanceled; }

protected:
    void _sendStatusCallback();
    void _updateLocalCrashLogPath(const ZoString* name);
    // The lock was taken by this copier and not yet given back.
    bool _holdsLock = false;
    Ref<ZoString> _heldLockName;

    Ref<ZoString> _targetId;
    CrashReportStatusCallback _statusCallback = nullptr;
    void* _statusCallbackContext = nullptr;
    bool _shouldSubmitPowerLogs = false;
    int32_t _totalLogs = -1;
    int32_t _submittedLogs = 0;
    Ref<ZoMutableArray> _submitLogs;
    Ref<ZoMutableDictionary> _copiedLogs;
    Ref<ZoString> _localCrashLogPath;
    Ref<ZoString> _deviceNameValue;
    Ref<ZoDictionary> _deviceSystemInfo;
    int32_t _curState = 1;
    std::atomic<bool> _copyCanceled{false};
    wendrel::WRDeviceRef _device = nullptr;
    wendrel::WRDeviceListenerRef _deviceListener = nullptr;
};

// The crash-report root: <application data>/Logs/CrashReporter/Parvex, made
// on first use and kept; none without an application-data folder.
Ref<ZoString> crashReportSavePath();
// A file-system-safe copy of the text (none for none). This build keeps "/"
// as its separator ("\" becomes "/" too).
Ref<ZoString> sanitizePath(const ZoString* text);
// The same with the Windows form ("\" separators, long-path, UNC and drive
// prefixes kept) or the Linux form.
Ref<ZoString> sanitizePathForm(const ZoString* text, bool windowsForm);
// True when the path, made plain without following links, lies below the
// folder (the folder itself does not count).
bool pathLiesUnder(const std::string& path, const std::string& folder);

// A UTF-8 path as a file-system path and back (on Windows the narrow forms
// would go through the ANSI code page).
std::filesystem::path fsPath(const std::string& utf8);
std::string utf8Path(const std::filesystem::path& path);

// The factor CRASHCOPY_TIME_SCALE sets for the copier's waits (1 when unset).
double crashCopyTimeScale();
// Seconds CRASHCOPY_NOW_OFFSET adds to "now" for the age of old logs (tests).
double crashCopyNowOffset();

}  // namespace crashcopy
