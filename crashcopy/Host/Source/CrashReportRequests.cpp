// The requests a parent sends over the process link, their handlers and
// the copier table they share.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "CrashReportCopierLog.hpp"
#include "CrashReportTool.hpp"
#include "os/processo.hpp"
#include "parvex/QVRProcessLink.hpp"
#include "parvex/QVRSearchPaths.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoUserDefaults.hpp"
#include "workqueue/SerialQueue.hpp"

namespace crashcopy {

using namespace zo;

namespace {

const ZoConstantString kCopyDomain("com.ostrel.ParvexCrashCopy");

// Guards gCopiers, and is held just for table lookups and edits. Creating or disconnecting a
// copier happens with it released, because std::mutex is not recursive: a copier that led back
// into copierForTarget with it held would deadlock.
std::mutex gTableGuard;
// Target to copier. Null until crashReportToolSetUp and again after removeAllCopiers; in that
// state copierForTarget still hands out a new copier but keeps no record of it.
Ref<ZoMutableDictionary> gCopiers;
// The program _submitCrashReports starts with "--submit". While it is empty no child is started.
std::string gOwnPath;
// Atomic because copierStatusCallback reads it without taking the table lock.
std::atomic<bool> gPipeMode{true};

// A missing argument and one of another type both give null, so the handlers need one check for
// the two cases.
ZoString* text(const RequestArgs& args, std::size_t i) {
    return i < args.size() ? cast<ZoString>(args[i]) : nullptr;
}

// Strict: a number 1 that is not marked boolean reads as false, and so does a missing argument.
bool isTrue(const RequestArgs& args, std::size_t i) {
    auto* n = i < args.size() ? cast<ZoNumber>(args[i]) : nullptr;
    return n && n->isBoolean() && n->boolValue();
}

// The parent has to look at the value, not just the key: complete(false) carries the same key for
// a request that was understood but could not be carried out.
Ref<ZoDictionary> complete(bool value = true) {
    return ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithBool(value),
                                                    ZoStr("QVRCrashReportCopyRequestComplete"));
}

// An error reply has no completion key. The code is a fixed one chosen by the handler (-22, -24 or
// 3) or the nonzero result of the copier call, passed on unchanged.
Ref<ZoDictionary> errorCode(int code) {
    return ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithInt(code), ZoStr("errorCode"));
}

// A null copier counts as disabled, so a handler that has passed this check can use the copier
// without testing it again.
bool copyingEnabled(CrashReportCopier* copier) { return copier && copier->shouldCopyCrashLogs(); }

// Null for a missing copier or one of another class; callers test the result before asking for the
// device or the folder.
CrashReportCopierPrivate* privateOf(CrashReportCopier* copier) { return cast<CrashReportCopierPrivate>(copier); }

// A device value read through the device-link library: true only for the
// boolean true; none when the device does not give it.
std::optional<bool> deviceFlag(wendrel::WRDeviceRef device, const char* key) {
    Ref<ZoObject> value;
    if (wendrel::WRDeviceCopyOMDValue(device, kCopyDomain, ZoStr(key), &value, 0) != 0 || !value) return std::nullopt;
    // A value that is present but not boolean is false, not none. The difference matters in
    // _getCrashReportCopyPreferences, where none falls back to the host's value and false
    // overrides it.
    auto* n = cast<ZoNumber>(value.get());
    return n && n->isBoolean() && n->boolValue();
}

// The two flags go as a pair, so a device that had only one of them has both afterwards.
void writeDeviceFlags(wendrel::WRDeviceRef device, bool prompt, bool submit) {
    wendrel::WRDeviceSetOMDValue(device, kCopyDomain, ZoStr("ShouldPrompt"), ZoNumber::numberWithBool(prompt));
    wendrel::WRDeviceSetOMDValue(device, kCopyDomain, ZoStr("ShouldSubmit"), ZoNumber::numberWithBool(submit));
}

// Stores a value that differs from the host's, only into a dictionary
// that is already there.
void storeHostFlag(const char* key, const ZoString* target, bool value) {
    // Each key holds a dictionary from target to boolean, not a single flag.
    Ref<ZoObject> stored = ZoPreferences::copyAppValue(ZoStr(key), kCopyDomain);
    auto* dict = cast<ZoDictionary>(stored.get());
    if (!dict) return;
    // The whole dictionary is written back under the key, so the change is made in a copy that
    // keeps the other targets' entries.
    auto copy = ZoMutableDictionary::dictionaryWithDictionary(dict);
    copy->setObject(ZoNumber::numberWithBool(value), const_cast<ZoString*>(target));
    ZoPreferences::setAppValue(ZoStr(key), copy, kCopyDomain);
}

using Handler = Ref<ZoDictionary> (*)(const RequestArgs&);

// Built on the first request and only read after that, so lookups take no lock. The strings are
// the names the parent sends and must match exactly; not all of them end in "Request".
const std::map<std::string, Handler>& requestTable() {
    static workqueue::OnceFlag once;
    static std::map<std::string, Handler> table;
    workqueue::runOnce(once, [] {
        table = {
            {"QVRConnectToCrashReportCopyTargetRequest", _connectToCrashReportCopyTarget},
            {"QVRDisconnectFromCrashReportCopyTargetRequest", _disconnectFromCrashReportCopyTarget},
            {"QVRGetCrashReportCopyPreferencesRequest", _getCrashReportCopyPreferences},
            {"QVRSetCrashReportCopyPreferencesRequest", _setCrashReportCopyPreferences},
            {"QVRGetNumberOfCrashReportsRequest", _getNumberOfCrashReports},
            {"QVRCopyCrashReportsRequest", _copyCrashReports},
            {"QVRGetNumberOfCrashReportsToSubmit", _getNumberOfCrashReportsToSubmit},
            {"QVRSubmitCrashReportsRequest", _submitCrashReports},
            {"QVRSubmitRestoreLogRequest", _submitRestoreLogFromPath},
            {"QVRCancelCopySubmitCrashReportsRequest", _cancelCopySubmitCrashReports},
            {"QVRCopyCrashReportPath", _getCrashReportPath},
            {"QVRCopySubmitCrashReportsRequest", _copySubmitCrashReports},
        };
    });
    return table;
}

}  // namespace

// Has to run before the first request. Without the table each request would get a copier of its
// own, and a cancel would find none to stop.
void crashReportToolSetUp(const std::string& ownExecutablePath) {
    std::lock_guard<std::mutex> g(gTableGuard);
    gCopiers = ZoMutableDictionary::dictionary();
    gOwnPath = ownExecutablePath;
}

void setPipeMode(bool on) { gPipeMode = on; }

// Returns the target's copier from the table, or makes and stores one when create is set. Null for
// a null target, for an unknown one without create, and when the copier cannot be made.
Ref<CrashReportCopier> copierForTarget(const ZoString* target, bool create, bool withCallback, void* context) {
    if (!target) return nullptr;
    Ref<CrashReportCopier> copier;
    {
        std::lock_guard<std::mutex> g(gTableGuard);
        if (gCopiers) copier = cast<CrashReportCopier>(gCopiers->objectForKey(target));
    }
    // The lock is released by now, so a slow construction does not hold up requests for other
    // targets.
    if (!copier && create) {
        copier = CrashReportCopier::CrashReportCopierWithTarget(target, withCallback ? copierStatusCallback : nullptr,
                                                                context);
        if (!copier) return nullptr;
        std::lock_guard<std::mutex> g(gTableGuard);
        if (gCopiers) gCopiers->setObject(copier, ZoString::stringWithString(target));
    }
    // Also done for a copier found in the table, since a connect or a count may have made it
    // without a callback. With withCallback false an existing callback stays as it is.
    if (copier && withCallback) {
        copier->setCallback(copierStatusCallback);
        copier->setContext(context);
    }
    return copier;
}

void removeCopierForTarget(const ZoString* target) {
    if (!target) return;
    Ref<CrashReportCopier> copier;
    {
        std::lock_guard<std::mutex> g(gTableGuard);
        if (!gCopiers) return;
        // The reference keeps the copier alive while it disconnects outside the lock. Its entry
        // goes only afterwards, so a lookup in the meantime still finds this copier.
        copier = cast<CrashReportCopier>(gCopiers->objectForKey(target));
    }
    if (!copier) return;
    copier->disconnect();
    std::lock_guard<std::mutex> g(gTableGuard);
    gCopiers->removeObjectForKey(target);
}

void removeAllCopiers() {
    Ref<ZoArray> targets;
    {
        std::lock_guard<std::mutex> g(gTableGuard);
        if (!gCopiers) return;
        // The keys are taken first because removeCopierForTarget locks the same mutex and edits
        // the dictionary that would otherwise be walked.
        targets = gCopiers->allKeys();
    }
    for (ZoUInteger i = 0; i < targets->count(); ++i) removeCopierForTarget(cast<ZoString>(targets->objectAtIndex(i)));
    std::lock_guard<std::mutex> g(gTableGuard);
    gCopiers = nullptr;
}

// Outside pipe mode there is no parent to tell, and the status is dropped.
void copierStatusCallback(ZoDictionary* status, void*) {
    if (gPipeMode) parvex::QVRProcessLinkSendMessageToParent(status);
}

Ref<ZoDictionary> _messageCallback(ZoDictionary* request, void*) {
    CRLOG(6, "Child handling request: %@", parvex::QVRRedactedForTrace(request));
    Ref<ZoDictionary> reply = _handleMessage(request);
    // The link gets a dictionary for every request. An unknown name, a bad message and a cancel
    // all come back as null and are answered with an empty one.
    if (!reply) reply = ZoDictionary::dictionary();
    CRLOG(6, "Child sending response: %@", reply);
    return reply;
}

// A request names its handler under "QVRRequestKey" and lists, under "QVRMessageSignatureKey", the
// keys of its arguments in order. With a signature of A, B the handler receives the values stored
// under A and B as arguments 0 and 1.
Ref<ZoDictionary> _handleMessage(ZoDictionary* request) {
    auto* name = request ? cast<ZoString>(request->objectForKey("QVRRequestKey")) : nullptr;
    if (!name) {
        CRLOG(6, "No name in message: %@", request);
        return nullptr;
    }
    const auto& table = requestTable();
    auto handler = table.find(name->utf8());
    if (handler == table.end()) {
        CRLOG(6, "No function for %@ in message: %@", name, request);
        return nullptr;
    }
    // Needed even when no argument is passed; an empty array will do.
    auto* signature = cast<ZoArray>(request->objectForKey("QVRMessageSignatureKey"));
    if (!signature) {
        CRLOG(6, "No signature for %@ in message: %@", name, request);
        return nullptr;
    }
    const ZoUInteger count = signature->count();
    // Five arguments pass and six are refused before any is looked up.
    if (count > 5) {
        std::fprintf(stderr, "Too many args: %d, message name %s\n", static_cast<int>(count), name->utf8().c_str());
        std::fflush(stderr);
        return nullptr;
    }
    RequestArgs args;
    for (ZoUInteger i = 0; i < count; ++i) {
        ZoObject* key = signature->objectAtIndex(i);
        // A key without a value still takes its place as null, so later arguments keep their
        // index.
        args.push_back(key ? request->objectForKey(key) : nullptr);
    }
    return handler->second(args);
}

// ---- handlers ----

Ref<ZoDictionary> _connectToCrashReportCopyTarget(const RequestArgs& args) {
    Ref<CrashReportCopier> copier = copierForTarget(text(args, 0), true, false, nullptr);
    // Checked before the device is contacted, so a machine with copying turned off makes no
    // connection.
    if (!copyingEnabled(copier)) {
        CRLOG(3, "Crash report copying turned off on this machine.");
        return errorCode(-22);
    }
    // The copier stays in the table after a failed connect, and a retry works with the same one.
    const int32_t r = copier->connectToCrashReportCopyTarget();
    return r == 0 ? complete() : errorCode(r);
}

// Answers complete for an unknown target too, so disconnecting twice gives the same reply.
Ref<ZoDictionary> _disconnectFromCrashReportCopyTarget(const RequestArgs& args) {
    removeCopierForTarget(text(args, 0));
    return complete();
}

// Merges the flags, the device's value winning over the host's. If the host has prompt true and
// submit false and the device gives only submit true, the reply is true and true, the device gets
// both flags, and the host's submit entry becomes true.
Ref<ZoDictionary> _getCrashReportCopyPreferences(const RequestArgs& args) {
    ZoString* target = text(args, 0);
    const bool hostPrompt = CrashReportCopier::getShouldPromptBeforeSubmittingFromTarget(target);
    const bool hostSubmit = CrashReportCopier::getShouldSubmitCrashReportsForTarget(target);
    bool prompt = hostPrompt, submit = hostSubmit;
    // A synthetic target is answered from the host's values alone.
    if (target && !CrashReportCopier::targetWithIDIsSynthetic(target)) {
        Ref<CrashReportCopier> copier = copierForTarget(target, true, false, nullptr);
        auto* p = privateOf(copier);
        // Without a copier or a device the host's values stand and nothing is written to either
        // side.
        if (wendrel::WRDeviceRef device = p ? p->device() : nullptr) {
            const std::optional<bool> onPrompt = deviceFlag(device, "ShouldPrompt");
            const std::optional<bool> onSubmit = deviceFlag(device, "ShouldSubmit");
            prompt = onPrompt.value_or(hostPrompt);
            submit = onSubmit.value_or(hostSubmit);
            if (!onPrompt || !onSubmit) writeDeviceFlags(device, prompt, submit);
        }
    }
    if (target) {
        // Compared with the value read at the start, so unchanged flags cause no write to the
        // host's preferences.
        if (prompt != hostPrompt) storeHostFlag("ShouldPrompt", target, prompt);
        if (submit != hostSubmit) storeHostFlag("ShouldSubmit", target, submit);
    }
    ZoPreferences::appSynchronize(kCopyDomain);
    auto reply = ZoMutableDictionary::dictionary();
    reply->setObject(ZoNumber::numberWithBool(true), "QVRCrashReportCopyRequestComplete");
    reply->setObject(ZoNumber::numberWithBool(prompt), "QVRCrashReportCopyShouldPromptKey");
    reply->setObject(ZoNumber::numberWithBool(submit), "QVRCrashReportCopyShouldSubmitKey");
    return reply;
}

// Writes a synthetic target's flags on the host and any other target's on the device. The host's
// copy of the latter catches up in the next _getCrashReportCopyPreferences. A flag left out of the
// request is stored as false.
Ref<ZoDictionary> _setCrashReportCopyPreferences(const RequestArgs& args) {
    ZoString* target = text(args, 0);
    const bool prompt = isTrue(args, 1), submit = isTrue(args, 2);
    if (!target) return complete(false);
    if (CrashReportCopier::targetWithIDIsSynthetic(target)) {
        CrashReportCopier::setShouldPromptBeforeSubmittingFromTarget(target, prompt);
        CrashReportCopier::setShouldSubmitCrashReportsForTarget(target, submit);
        return complete(true);
    }
    Ref<CrashReportCopier> copier = copierForTarget(target, true, false, nullptr);
    auto* p = privateOf(copier);
    wendrel::WRDeviceRef device = p ? p->device() : nullptr;
    // With no device there is nowhere to store the flags, and the parent is told by a false
    // completion value.
    if (!device) return complete(false);
    writeDeviceFlags(device, prompt, submit);
    return complete(true);
}

Ref<ZoDictionary> _getNumberOfCrashReports(const RequestArgs& args) {
    Ref<CrashReportCopier> copier = copierForTarget(text(args, 0), true, false, nullptr);
    // No copier counts as zero reports, not as an error.
    const int32_t n = copier ? copier->getNumberOfCrashReportsToCopy() : 0;
    return ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithInt(n), ZoStr("TotalCrashLogs"));
}

Ref<ZoDictionary> _copyCrashReports(const RequestArgs& args) {
    Ref<CrashReportCopier> copier = copierForTarget(text(args, 0), true, true, nullptr);
    if (!copyingEnabled(copier)) {
        CRLOG(3, "Crash report copying turned off on this machine.");
        return errorCode(-22);
    }
    // A failed copy says so, as a failed connect does.
    const int32_t r = copier->copyCrashReports();
    return r == 0 ? complete() : errorCode(r);
}

Ref<ZoDictionary> _getNumberOfCrashReportsToSubmit(const RequestArgs& args) {
    Ref<CrashReportCopier> copier = copierForTarget(text(args, 0), true, false, nullptr);
    const int32_t n = copier ? copier->getNumberOfCrashReportsToSubmit() : 0;
    return ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithInt(n), ZoStr("TotalCrashLogsToSubmit"));
}

Ref<ZoDictionary> _submitCrashReports(const RequestArgs& args) {
    ZoString* target = text(args, 0);
    Ref<CrashReportCopier> copier = copierForTarget(target, true, true, nullptr);
    // Called for its side effect, its reply unused: the device's flags reach the host's
    // preferences before the child is started.
    _getCrashReportCopyPreferences(args);
    if (!copyingEnabled(copier)) {
        CRLOG(3, "Crash report submission turned off on this machine.");
        return errorCode(-22);
    }
    auto* p = privateOf(copier);
    ZoString* folder = p ? p->localCrashLogPath() : nullptr;
    // The child gets only the folder's last component, as the argument after "--submit".
    Ref<ZoString> name = folder ? folder->lastPathComponent() : nullptr;
    if (!name) {
        CRLOG(3, "Could not launch the task at %s", gOwnPath.c_str());
        return complete();
    }
    CRLOG(6, "Spawning tool at %s to submit crash reports from \"%@\"", gOwnPath.c_str(), name);
    QVRAddOstrelSearchPathsToEnvironmentFromReg();
    // An exception from the launch is logged here so that it does not travel up through the
    // message callback.
    try {
        os::Comando child;
        child.programa = gOwnPath;
        child.args = {"--submit", name->utf8()};
        child.saida = os::Saida::herdar();
        // It outlives this process and holds nothing of the link.
        child.desacoplado = true;
        // An empty path gives a null process without trying a launch, and so ends in the same log
        // line as a failed one.
        auto [process, error] = gOwnPath.empty() ? std::pair<std::unique_ptr<os::Processo>, os::Erro>{} : os::Processo::iniciar(child);
        if (!process) CRLOG(3, "Could not launch the task at %s", gOwnPath.c_str());
    } catch (const std::exception& e) {
        CRLOG(3, "Exception encountered while trying to launch crash report submission tool: %s", e.what());
    }
    // The child is not waited for, so this says nothing about how the submission went.
    return complete();
}

Ref<ZoDictionary> _submitRestoreLogFromPath(const RequestArgs& args) {
    ZoString* path = text(args, 0);
    auto* options = args.size() > 1 ? cast<ZoDictionary>(args[1]) : nullptr;
    // Restore logs share this one fixed target; the request gives only the path and, optionally,
    // the options.
    Ref<ZoString> target = ZoStr("RestoreLogs");
    Ref<CrashReportCopier> copier = copierForTarget(target, true, true, nullptr);
    _getCrashReportCopyPreferences({target.get()});
    if (!copyingEnabled(copier)) {
        CRLOG(3, "Crash report submission turned off on this machine.");
        return errorCode(-22);
    }
    // The reply separates the two outcomes: complete is true once the request was handled, and the
    // status tells whether the log was submitted.
    const bool accepted = copier->submitRestoreLogAtPath(path, options);
    auto reply = ZoMutableDictionary::dictionary();
    reply->setObject(ZoNumber::numberWithBool(true), "QVRCrashReportCopyRequestComplete");
    reply->setObject(ZoNumber::numberWithBool(accepted), "QVRCrashReportCopyStatus");
    return reply;
}

Ref<ZoDictionary> _cancelCopySubmitCrashReports(const RequestArgs& args) {
    ZoString* target = text(args, 0);
    // Looks up without creating, since a copier made here would have nothing to cancel.
    Ref<CrashReportCopier> copier = copierForTarget(target, false, false, nullptr);
    if (copier) {
        CRLOG(4, "Cancel notification received for target %@", target);
        copier->cancelCopySubmitCrashReports();
    } else {
        CRLOG(3, "No crash report copier running for target %@", target);
    }
    // _messageCallback turns this into an empty reply, whether or not a copier was found.
    return nullptr;
}

Ref<ZoDictionary> _getCrashReportPath(const RequestArgs& args) {
    ZoString* target = text(args, 0);
    Ref<CrashReportCopier> copier = copierForTarget(target, true, false, nullptr);
    auto* p = privateOf(copier);
    ZoString* folder = p ? p->localCrashLogPath() : nullptr;
    if (!folder) {
        CRLOG(3, "No crash report copier running for target %@. Could not get the local crash log path", target);
        // Covers a missing target as well as a copier that has no local folder.
        return errorCode(-24);
    }
    return ZoDictionary::dictionaryWithObjectForKey(folder, ZoStr("CrashLogPath"));
}

Ref<ZoDictionary> _copySubmitCrashReports(const RequestArgs& args) {
    ZoString* target = text(args, 0);
    Ref<CrashReportCopier> copier = copierForTarget(target, true, true, nullptr);
    if (!copyingEnabled(copier)) {
        CRLOG(3, "Crash report copying turned off on this machine.");
        // This handler also disconnects the copier and drops it from the table, and answers 3
        // where the others answer -22.
        removeCopierForTarget(target);
        return errorCode(3);
    }
    // Copies and submits within this process, unlike _submitCrashReports, which leaves the sending
    // to a child.
    copier->copySubmitCrashReports();
    return complete();
}

}  // namespace crashcopy
