// The crash-report copier's entry: the mode its arguments choose, run on
// one serial worker queue while the main thread turns its run loop (which
// is what delivers the cancel notification).
#include "CrashReportTool.hpp"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CrashReportCopierLog.hpp"
#include "os/ambiente.hpp"
#include "parvex/QVRProcessLink.hpp"
#include "workqueue/SerialQueue.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace crashcopy {

using namespace zo;

namespace {

volatile bool gWaitingForDebugger = true;  // only a debugger clears it

void cancelNotificationHandler(TQNotificationCenterRef, void*, ZoString*, const void*, ZoDictionary* userInfo) {
    auto* target = userInfo ? cast<ZoString>(userInfo->objectForKey("QVRCrashCopyCancelTarget")) : nullptr;
    CRLOG(4, "Cancel notification received for target %@", target);
    _cancelCopySubmitCrashReports({target});
}

void mainBlock(int argc, char** argv, std::atomic<int>* result, std::atomic<bool>* done) {
    if (argc == 3 && std::strcmp(argv[1], "--pipe") == 0) {
        parvex::QVRProcessLinkRunChild(argv[2], _messageCallback, nullptr);
    } else if (argc == 3 && std::strcmp(argv[1], "--submit") == 0) {
        Ref<ZoArray> arguments = ZoProcessInfo::processInfo()->arguments();
        Ref<ZoString> folder;
        if (arguments && arguments->count() >= 3) {
            folder = cast<ZoString>(arguments->objectAtIndex(2));
        } else {
            CRLOG(3, "Not enough ZoProcessInfo arguments found. Falling back to argv");
            folder = ZoStr(argv[2]);
        }
        result->store(crashReportSubmitTool(folder));
    } else {
        result->store(commandLineMain(argc, argv));
    }
    done->store(true);
}

}  // namespace

int commandLineMain(int argc, char** argv) {
    static const option kLong[] = {{"target", required_argument, nullptr, 't'}, {nullptr, 0, nullptr, 0}};
    Ref<ZoString> target;
    optind = 1;
    opterr = 0;  // other options are ignored
    int c = 0;
    while ((c = getopt_long(argc, argv, "t:", kLong, nullptr)) != -1) {
        if (c == 't' && optarg) target = ZoStr(optarg);
    }
    if (!target) {
        std::fputs("Target not specified. Exiting.\n", stdout);
        std::fflush(stdout);
        return 1;
    }
    setPipeMode(false);
    if (target->isEqualToString("RestoreLogs")) {
        // CRASHCOPY_RESTORE_LOG moves it for tests.
        const char* moved = std::getenv("CRASHCOPY_RESTORE_LOG");
        _submitRestoreLogFromPath({ZoStr(moved && *moved ? moved : "/tmp/RestoreLog").get(), nullptr});
    } else {
        const RequestArgs args = {target.get()};
        _connectToCrashReportCopyTarget(args);
        _copyCrashReports(args);
        _getNumberOfCrashReportsToSubmit(args);
        _submitCrashReports(args);
        _disconnectFromCrashReportCopyTarget(args);
    }
    return 0;
}

int crashReportSubmitTool(const ZoString* folderName) {
    if (!folderName || folderName->length() == 0) {
        CRLOG(3, "No target specified. Exiting");
        return -1;
    }
    CRLOG(6, "Submitting logs from \"%@\"", folderName);
    Ref<CrashReportCopier> copier = CrashReportCopier::CrashReportCopierWithTarget(nullptr, nullptr, nullptr);
    auto* p = cast<CrashReportCopierPrivate>(copier.get());
    if (!p) {
        CRLOG(3, "Could not create a crash report copier for %@", folderName);
        return -1;
    }
    p->_setDeviceName(folderName);
    return p->submitCrashReports();
}

int PXCrashReportToolMain(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("Error: invalid arguments to PXCrashReportTool\n", stdout);
        std::fflush(stdout);
        return 1;
    }
    // A TLS write to a handset that went away must not end the process.
#ifdef SIGPIPE
    ::signal(SIGPIPE, SIG_IGN);
#endif
    // The running launcher itself, never a name looked up on PATH.
    crashReportToolSetUp(os::caminhoExecutavel(nullptr));

    Ref<ZoObject> wait = ZoPreferences::copyAppValue(ZoStr("WaitForDebugger"), ZoStr("com.ostrel.PXCrashReportTool"));
    if (auto* n = cast<ZoNumber>(wait.get()); n && n->boolValue()) {
        ZoLog("Waiting for a debugger: attach to process %d and clear gWaitingForDebugger", static_cast<int>(::getpid()));
        while (gWaitingForDebugger) ::usleep(1000 * 1000);
    }

    static int observer;
    ZoDistributedNotificationCenter::defaultCenter()->addObserver(&observer, cancelNotificationHandler,
                                                                  ZoStr("com.ostrel.pxcrashcopy.Cancel"), nullptr);
    // The clean-up runs beside the request but not past the end: the exit's
    // teardown of the statics it uses (the lock table, the kept paths) must
    // not run under it.
    Ref<ZoThread> cleanup;
    if (CrashReportCopier::shouldDeleteOldNuskLogs()) {
        cleanup = ZoThread::threadWithBlock([] { CrashReportCopier::deleteOldNuskLogs(); });
        cleanup->start();
    }

    std::atomic<int> result{0};
    std::atomic<bool> done{false};
    auto queue = workqueue::SerialQueue::create("com.ostrel.crashcopy.workerQueue");
    queue->async([&] { mainBlock(argc, argv, &result, &done); });
    ZoRunLoop* loop = ZoRunLoop::currentRunLoop();
    while (!done.load()) {
        const auto start = std::chrono::steady_clock::now();
        loop->runUntilDate(ZoDate::dateWithTimeIntervalSinceNow(0.1));
        // A loop without sources returns at once: no spinning.
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < std::chrono::milliseconds(100)) std::this_thread::sleep_for(std::chrono::milliseconds(100) - spent);
    }
    ZoDistributedNotificationCenter::defaultCenter()->removeObserver(&observer);
    // The worker's thread (and the run loop its copiers' connections were
    // made on) stays until the copiers are gone.
    removeAllCopiers();
    queue.reset();
    if (cleanup) cleanup->waitUntilFinished();
    std::fflush(stdout);
    std::fflush(stderr);
    return result.load();
}

}  // namespace crashcopy
