/*
 * Fetches crash logs from a device over a message link: connect, ask for system information and a
 * log count, ask for the logs, confirm each file. Requests go out from the calling thread, which
 * then turns the run loop in short slices while the connection's callbacks move _curState. State 1
 * means no link, 2 connecting, 3 ready, 4 waiting for system information, 5 receiving logs. The
 * file-level variables carry the progress of the current file between the callbacks and the
 * waiting loop. The device lock is taken on connecting and given up on each way back to state 1.
 */
#include "CrashReportCopierWR.hpp"

#include <chrono>

#include "CrashReportCopierLog.hpp"
#include "DNFileManager.hpp"
#include "UTF8Wrappers.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoThread.hpp"

namespace crashcopy {

using namespace zo;
using namespace wendrel;
using dunmarch::RZFileManager;

ZO_DEFINE_CLASS(CrashReportCopierWR, CrashReportCopierPrivate)

namespace {

const ZoConstantString kService("com.ostrel.crashreportcopy");

// One transfer at a time per process: the file being received (its checked
// local path, empty between files), the latest piece information and
// whether a piece of the current file could not be saved.
std::string gReceivingPath;
// Not cleared between transfers, so copyCrashReports takes whatever is here as its starting point
// and looks only for changes.
Ref<ZoDictionary> gLatestPieceInfo;
// Stays set over the remaining pieces of a file until the completing piece reports it; a
// disconnect also resets it.
bool gSaveError = false;

// The context is the raw pointer given when the connection was created, so the connection must be
// deleted before the copier's memory goes. The destructor does that.
CrashReportCopierWR* copierOf(WendrelConnectionRef c) {
    return static_cast<CrashReportCopierWR*>(WRGetWendrelConnectionContext(c));
}

// The entries are positional: moving one ties its handler to a different event.
const WendrelConnectionCallbacks kCallbacks = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](WendrelConnectionRef c, ZoString* reason) { copierOf(c)->disconnectCallback(reason); },
    nullptr,
    [](WendrelConnectionRef c, ZoDictionary* message) { copierOf(c)->processMessageCallback(message); },
    nullptr,
    nullptr,
    [](WendrelConnectionRef c, ZoData* data, ZoDictionary* info) { copierOf(c)->sendFileCallback(data, info); },
    nullptr,
    [](WendrelConnectionRef c) { copierOf(c)->deviceReadyCallback(); },
};

// A missing value equals only another missing value; two present ones are compared by content, not
// by address.
bool sameValue(ZoObject* a, ZoObject* b) {
    if (!a || !b) return a == b;
    return a->isEqual(b);
}

using Clock = std::chrono::steady_clock;
// The steady clock keeps timeouts right when the computer's time of day is changed.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void postFinishedCopying(ZoString* deviceName) {
    Ref<ZoDictionary> info =
        deviceName ? ZoDictionary::dictionaryWithPairs({{ZoStr("deviceName").get(), deviceName}}) : nullptr;
    ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(ZoStr("PXCrashReporterDidFinishCopying"),
                                                                           nullptr, info, true);
}

}  // namespace

// Must run on the thread whose run loop will serve the copier, because that loop and thread are
// remembered here for a later cancel. On failure _connection is null again, which
// _disconnectWithMessage tests for.
bool CrashReportCopierWR::initWithTarget(const ZoString* target, CrashReportStatusCallback callback, void* context) {
    if (!CrashReportCopierPrivate::initWithTarget(target, callback, context)) return false;
    _ownLoop = ZoRunLoop::currentRunLoop();
    _ownThread = ZoThread::currentThread();
    Ref<ZoString> error;
    const int32_t status = WRCreateWendrelConnectionForComputer(1, &kCallbacks, this, &_connection, &error);
    if (status != 0) {
        CRLOG(3, "Error %d creating wire connection for client: %@", status, error);
        _connection = nullptr;
        return false;
    }
    return true;
}

// The goodbye, the unlocking and the removal of a partial file need the connection, so disconnect
// comes before the deletion.
CrashReportCopierWR::~CrashReportCopierWR() {
    disconnect();
    if (_connection) WRDeleteWendrelConnection(_connection, nullptr);
    _connection = nullptr;
}

// Callbacks get their chance to run in here. A waiting loop checks its limit only between slices,
// so it can overrun by about 0.1 seconds or by the length of a callback.
void CrashReportCopierWR::runSlice() { ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.1, false); }

// Answers 0 when ready, -23 for an unpaired device and -24 for other failures. The lock is taken
// first and every later failure gives it back; on success it stays held until the link ends.
int32_t CrashReportCopierWR::connectToCrashReportCopyTarget() {
    WRDeviceRef dev = device();
    if (!_lockDeviceWithErrorMessage(ZoStr("Another instance of crash report copying is probably running"))) return -24;
    if (!dev) {
        _unlockDevice();
        return -24;
    }
    if (WRDeviceValidatePairing(dev) != 0) {
        CRLOG(3, "Device is not paired with this machine.");
        _unlockDevice();
        return -23;
    }
    // A connection serves one link: a later one gets a fresh connection.
    if (_connectionUsed) {
        // The pointer is cleared at once so that a failing creation cannot leave the deleted
        // connection in it.
        WRDeleteWendrelConnection(_connection, nullptr);
        _connection = nullptr;
        Ref<ZoString> made;
        if (WRCreateWendrelConnectionForComputer(1, &kCallbacks, this, &_connection, &made) != 0) {
            CRLOG(3, "Error %d creating wire connection for client: %@", -1, made);
            _connection = nullptr;
            _unlockDevice();
            return -24;
        }
    }
    // Set before the attempt, so an attempt that fails uses the connection up as well.
    _connectionUsed = true;
    // The library writes pieces only below the device's folder.
    if (ZoString* folder = localCrashLogPath()) {
        // The folder has to exist before it becomes the root, and the root is set on every connect
        // because the connection may be a new one.
        WREnsureDirectoryExists(folder);
        WRSetRootDirectory(_connection, folder);
    }
    Ref<ZoString> error;
    auto options = ZoDictionary::dictionaryWithPairs({{ZoStr("TimeoutConnection").get(), ZoNumber::numberWithBool(false).get()}});
    const int32_t status = WRConnectToServiceOnDeviceWithOptions(_connection, dev, kService, options, &error);
    if (status != 0) {
        CRLOG(3, "Error %d connecting to device: %@", status, error);
        setState(1);
        _unlockDevice();
        return -24;
    }
    // deviceReadyCallback moves the state to 3 and disconnectCallback to 1; either ends the wait
    // below. The limit is 10 seconds times the scale, so a scale of 2 waits 20 seconds.
    setState(2);
    const auto start = Clock::now();
    const double limit = 10.0 * crashCopyTimeScale();
    while (_curState == 2 && secondsSince(start) < limit) runSlice();
    if (_curState == 2) CRLOG(3, "Timeout while waiting to connect to target");
    if (_curState == 3) return 0;
    // A link that never became ready is not left behind.
    WRKillConnection(_connection, nullptr);
    setState(1);
    _unlockDevice();
    return -24;
}

// A count of -1 means not asked yet; any other count, 0 included, is answered from memory without
// touching the device. Connects by itself when there is no link, and answers -1 when the count
// cannot be had.
int32_t CrashReportCopierWR::getNumberOfCrashReportsToCopy() {
    if (_totalLogs != -1) return _totalLogs;
    if (_curState == 1 && connectToCrashReportCopyTarget() != 0) return -1;
    CRLOG(6, "Requesting system info from the device");
    auto request = ZoMutableDictionary::dictionary();
    request->setObject(ZoStr("GetSysInfo"), "CrashReportRequest");
    request->setObject(ZoNumber::numberWithInt(101), "VersionNumber");
    Ref<ZoString> error;
    if (WRProcessMessage(_connection, request, &error) != 0) {
        CRLOG(3, "Error sending message to device: %@", error);
        // Called directly so that a failed send gets the same cleanup as a link that dropped.
        disconnectCallback(ZoStr("Couldn't send message to device"));
        return -1;
    }
    // The system information reply sets the state back to 3, a disconnect sets it to 1, and both
    // end the wait.
    setState(4);
    const auto start = Clock::now();
    const double limit = 30.0 * crashCopyTimeScale();
    while (_curState == 4 && secondsSince(start) < limit) runSlice();
    if (_curState == 4) {
        CRLOG(3, "Timeout while waiting for system info");
        return -1;
    }
    return _totalLogs;
}

// Answers 1 when copying is disabled, 0 when the copy ended or there was no positive count, -1 on
// a timeout, and the library's status when the request could not be sent.
int32_t CrashReportCopierWR::copyCrashReports() {
    // A cancel ends only the operation it came during.
    _copyCanceled = false;
    if (!shouldCopyCrashLogs()) {
        CRLOG(3, "Crash log copying has been disabled by a default. Refusing to copy crash logs.");
        return 1;
    }
    // This call also makes the connection and exchanges the system information, so the link is up
    // once it gives a positive count.
    if (getNumberOfCrashReportsToCopy() <= 0) return 0;
    int32_t answer = 0;
    setState(5);
    CRLOG(6, "Requesting logs from the device");
    auto request = ZoMutableDictionary::dictionary();
    request->setObject(ZoStr("SendNewCrashLogs"), "CrashReportRequest");
    request->setObject(localCrashLogPath(), "FileDestPath");
    Ref<ZoString> error;
    const int32_t sent = WRProcessMessage(_connection, request, &error);
    if (sent != 0) {
        CRLOG(3, "Error sending message to device: %@", error);
        // Leaves the state at 1, so the waiting loop below is passed over and only the
        // notification remains.
        disconnectCallback(ZoStr("Couldn't send message to device"));
        answer = sent;
    }
    CRLOG(6, "log request sent");
    // The budget limits silence, not the whole copy. At a scale of 1, five seconds without a new
    // piece end it, while a long transfer that keeps moving may take as long as it needs.
    const double budgetFull = 5.0 * crashCopyTimeScale();
    double budget = budgetFull;
    Ref<ZoDictionary> seen = gLatestPieceInfo;
    auto lastTurn = Clock::now();
    while (_curState == 5 && budget > 0) {
        runSlice();
        const auto now = Clock::now();
        // Measured time is charged instead of a fixed 0.1 seconds, since a slice can end early or
        // last longer while a piece is saved. A new piece refills the budget in the same pass.
        budget -= std::chrono::duration<double>(now - lastTurn).count();
        lastTurn = now;
        Ref<ZoDictionary> latest = gLatestPieceInfo;
        // The address is a quick first test. Holding the old dictionary in seen keeps it alive, so
        // a new one cannot turn up at the same address.
        if (latest != seen) {
            ZoObject* source = latest ? latest->objectForKey(kWRFileSourceKey) : nullptr;
            ZoObject* offset = latest ? latest->objectForKey(kWRFileOffsetKey) : nullptr;
            ZoObject* oldSource = seen ? seen->objectForKey(kWRFileSourceKey) : nullptr;
            ZoObject* oldOffset = seen ? seen->objectForKey(kWRFileOffsetKey) : nullptr;
            // Only a new source or offset counts as progress: the same file going from offset 0 to
            // 4096 refills the budget, the same piece sent again does not.
            if (!sameValue(source, oldSource) || !sameValue(offset, oldOffset)) budget = budgetFull;
            seen = latest;
        }
    }
    // The state is tested too, because the last message may arrive in the very slice that uses up
    // the budget; the state is then 1 and the copy counts as finished.
    if (_curState == 5 && budget <= 0) {
        CRLOG(3, "Timeout while waiting for crash logs");
        answer = -1;
        // A silent handset keeps nothing open: the link, the lock and the
        // partial file go.
        _disconnectWithMessage(ZoStr("Timeout while waiting for crash logs"));
    }
    // Posted after a timeout or a failed send as well; the early returns above post nothing.
    postFinishedCopying(_deviceNameValue);
    return answer;
}

// Clearing the path makes a second call do nothing, which matters because _disconnectWithMessage
// and a later disconnectCallback may both come here for the same file.
static void removePartialFile() {
    if (gReceivingPath.empty()) return;
    Ref<ZoString> partial = ZoStr(gReceivingPath);
    CRLOG(3, "Crash report copying was interrupted while in the middle of copying %@. Removing the partial file",
          partial);
    if (!RZFileManager::defaultManager()->removeFileAtPath(partial)) CRLOG(3, "Could not remove the file at %@", partial);
    gReceivingPath.clear();
}

void CrashReportCopierWR::sendFileCallback(ZoData* data, ZoDictionary* info) {
    CRLOG(6, "sendFileCallback called with info: %@", info);
    // Pieces still on their way after a goodbye are not written.
    if (_curState == 1) return;
    // Recorded before the checks below, so pieces that are skipped or refused still show
    // copyCrashReports that the device is alive.
    gLatestPieceInfo = info;
    auto* dest = info ? cast<ZoString>(info->objectForKey(kWRFileDestKey)) : nullptr;
    if (!dest) return;
    // These files are neither written nor confirmed to the handset.
    if (dest->hasSuffix(std::string_view("metriclog"))) return;
    ZoString* folder = localCrashLogPath();
    Ref<ZoString> path = sanitizePath(dest);
    // The handset names the destination; it must stay in the device's folder.
    const bool inside = folder && pathLiesUnder(path->utf8(), folder->utf8());
    if (!inside) {
        CRLOG(3, "Refusing the file piece for %@: it lies outside %@", dest, folder);
        // The refusal is remembered so that the completing piece is answered with an error instead
        // of a confirmation.
        gSaveError = true;
    } else {
        // Noted before anything is written, so an interruption during the save still finds the
        // file to remove.
        gReceivingPath = path->utf8();
        WREnsureDirectoryExists(path->stringByDeletingLastPathComponent());
        if (data) {
            CRLOG(6, "Saving %ld byte file piece", static_cast<long>(data->length()));
            // The library gets a copy of the information with the checked path in it, so it writes
            // to the path that was tested and not to the name the handset sent.
            auto checked = ZoMutableDictionary::dictionaryWithDictionary(info);
            checked->setObject(path, kWRFileDestKey);
            Ref<ZoString> error;
            if (WRHandleSentFilePiece(_connection, data, checked, &error) != 0) {
                CRLOG(3, "Could not save file piece: %@", error);
                gSaveError = true;
            }
            // Readable and writable by the owner only, applied after each piece and so from the
            // first one on.
            utf8_chmod(path->utf8().c_str(), 0600);
        }
    }
    auto* status = cast<ZoNumber>(info->objectForKey(kWRFileStatusKey));
    // Earlier pieces end here; a missing status counts as not complete.
    if (!status || status->intValue() != kWRFileStatusComplete) return;
    Ref<ZoString> relative;
    if (inside) {
        CRLOG(6, "Finished receiving %@", path);
        // From here on the file is no longer partial, and a disconnect must not delete it.
        gReceivingPath.clear();
        if (!gSaveError) processAndAddCopiedLog(path, path);
        // The extra 1 skips the separator: with folder /logs/dev1 (10 characters) the path
        // /logs/dev1/a/b.ips gives a/b.ips. The minimum keeps the index within the text when the
        // path is the folder itself.
        relative = path->substringFromIndex(std::min(path->length(), folder->length() + 1));
#ifdef _WIN32
        // The handset names its logs with "/", whatever the computer's
        // separator.
        std::string handsetForm = relative->utf8();
        for (char& c : handsetForm)
            if (c == '\\') c = '/';
        relative = ZoStr(handsetForm);
#endif
    } else {
        // A refused path has no form relative to the folder, so the handset gets back the name it
        // sent.
        relative = ZoString::stringWithString(dest);
    }
    auto mark = ZoMutableDictionary::dictionary();
    mark->setObject(ZoStr("MarkCrashLogAsSent"), "CrashReportRequest");
    mark->setObject(relative, "CrashReportLogPath");
    if (gSaveError) {
        mark->setObject(ZoStr("CouldntSaveFile"), "kPTCrashReportErrorKey");
        gSaveError = false;
        CRLOG(6, "Error saving the file at %@. Telling the other side to keep the file.", path);
        // Nothing half-written stays behind.
        if (inside) RZFileManager::defaultManager()->removeFileAtPath(path);
    } else {
        CRLOG(6, "Telling other side to mark %@ as sent", path);
    }
    Ref<ZoString> error;
    if (WRProcessMessage(_connection, mark, &error) != 0) {
        CRLOG(6, "Error while trying to mark crash log as sent: %@", error);
        disconnectCallback(ZoStr("Couldn't mark crash log as sent"));
    }
}

// Only the system information reply keeps the link open. Every other message, including one
// without a readable reply, ends it.
void CrashReportCopierWR::processMessageCallback(ZoDictionary* message) {
    auto* reply = message ? cast<ZoString>(message->objectForKey("CrashReportReply")) : nullptr;
    if (reply && reply->isEqualToString("SysInfoReply")) {
        auto* info = cast<ZoDictionary>(message->objectForKey("SystemInfoDict"));
        CRLOG(6, "Device system info: %@", info);
        setDeviceSystemInfo(info);
        auto* count = cast<ZoNumber>(message->objectForKey("CrashLogCountKey"));
        // A reply without a count is taken as no logs, so the value leaves -1 and the question
        // counts as answered.
        _totalLogs = count ? count->intValue() : 0;
        CRLOG(6, "%d crash logs found on the device", _totalLogs);
        setState(3);
    } else if (reply && reply->isEqualToString("CrashReportDoneCopying")) {
        CRLOG(6, "All crash logs received. Disconnecting.");
        _disconnectWithMessage(ZoStr("Thanks for the crash logs from CrashReportCopierWR!"));
    } else if (reply && reply->isEqualToString("CrashReportError")) {
        CRLOG(3, "Crash Report Error from Device Agent: %@", message->objectForKey("kPTCrashReportErrorKey"));
        _disconnectWithMessage(ZoStr("On behalf of everyone involved, I apologize for the error"));
    } else {
        CRLOG(3, "Unknown response: %@", message);
        _disconnectWithMessage(ZoStr("What was that message about?"));
    }
}

// Serves both a link reported as lost and the send failures in this class. Stopping the run loop
// lets a waiting method see the new state without sitting out its slice.
void CrashReportCopierWR::disconnectCallback(const ZoString* reason) {
    CRLOG(5, "disconnectCallback called with reason: %@", reason);
    removePartialFile();
    gSaveError = false;
    _unlockDevice();
    ZoRunLoop::currentRunLoop()->stop();
    setState(1);
}

void CrashReportCopierWR::deviceReadyCallback() {
    CRLOG(6, "Device is ready");
    setState(3);
}

// The lock is given up even when there is no connection. State 1 is set before the goodbye so that
// sendFileCallback drops pieces that arrive while it is under way.
void CrashReportCopierWR::_disconnectWithMessage(const ZoString* reason) {
    _unlockDevice();
    if (!_connection) return;
    setState(1);
    Ref<ZoString> error;
    if (WRDisconnect(_connection, reason, &error) != 0) {
        // A link that was not up has no goodbye to wait for.
        if (gReceivingPath.empty()) return;
        CRLOG(3, "Error while disconnecting: %@", error);
        disconnectCallback(ZoStr("Couldn't disconnect"));
        return;
    }
    // The caller may not turn the run loop again before it looks: the
    // unfinished file goes now, not only when the goodbye is answered.
    removePartialFile();
}

void CrashReportCopierWR::disconnect() { _disconnectWithMessage(ZoStr("All good things must come to an end.")); }

void CrashReportCopierWR::cancelCopySubmitCrashReports() {
    _copyCanceled = true;
    if (ZoThread::currentThread() == _ownThread || !_ownLoop) {
        _disconnectWithMessage(ZoStr("Cancelled by user"));
        return;
    }
    // From another thread: the disconnect is made where the callbacks run.
    Ref<CrashReportCopierWR> keep = self<CrashReportCopierWR>();
    // The block holds a reference, so the copier lives at least until the disconnect has run.
    _ownLoop->performBlock([keep] { keep->_disconnectWithMessage(ZoStr("Cancelled by user")); });
    _ownLoop->wakeUp();
}

// Detach notices for other devices are ignored; only the target's own identifier ends this link.
void CrashReportCopierWR::_deviceDetached(WRDeviceRef dev) {
    ZoString* udid = WRDeviceGetUDID(dev);
    if (udid && _targetId && udid->isEqual(_targetId.get())) disconnect();
}

}  // namespace crashcopy
