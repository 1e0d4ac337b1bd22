/*
 * Starts the helper process and picks its mode from the command line. With both pipe options, a
 * second thread serves requests through _messageCallback while the main thread runs a loop for
 * notifications, and whichever of the two finishes first ends the whole process. With the pipe
 * option alone, requests are served on the main thread and the process returns afterwards. Other
 * command lines return 0 at once.
 */
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devicehelper/Helper.hpp"
#include "parvex/QVRProcessLink.hpp"
#include "tressel/HarloManager.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace devicehelper {

using namespace zo;
using wendrel::_WRLog;

namespace {

// Volatile makes the wait loop read it afresh on each pass, since no code here changes it.
volatile bool gWaitingForDebugger = true;  // a debugger clears it

// _exit does not flush stdio buffers, so pending output would be lost without the two flushes.
void endProcess(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads keep running: no static destructors under them.
    ::_exit(code);
}

}  // namespace

// Body of the request thread. Once the link is done it ends the process, and the main thread's run
// loop with it.
void _runProcessLinkChildWithExit(const std::string& pipeName) {
    // The framework connection exists before the first request.
    tressel::HarloManager::sharedManager();
    parvex::QVRProcessLinkRunChild(pipeName.c_str(), _messageCallback, nullptr);
    _WRLog(__FILE__, __func__, 5, "QVRProcessLinkRunChild Done. Exiting");
    endProcess(0);
    std::abort();
}

void _listenForServerNotifications() {
    try {
        _WRLog(__FILE__, __func__, 5, "registering for other notifications");
        // Static, so the listener stays referenced for as long as the process lives.
        static Ref<OMNoteListener> listener = OMNoteListener::listener();
        // Never fires: keeps the run loop from running out of sources.
        Ref<ZoDate> future = ZoDate::distantFuture();
        Ref<ZoTimer> keepAlive =
            ZoTimer::timerWithFireDate(future, future->timeIntervalSinceReferenceDate(), true, [](ZoTimer*) {});
        ZoRunLoop::currentRunLoop()->addTimer(keepAlive, ZoRunLoopCommonModes);
        // Only an exception leaves this loop; a run loop that returns is started again.
        for (;;) {
            _WRLog(__FILE__, __func__, 5, "running our run loop");
            ZoRunLoop::currentRunLoop()->run();
            _WRLog(__FILE__, __func__, 5, "run loop exited?!?!");
            // Limits restarts to about ten a second if the run loop keeps returning at once.
            ZoThread::sleepForTimeInterval(0.1);
        }
    } catch (const ZoRaised& r) {
        ZoLog("Caught exception while listening for server notifications: %@", r.exception());
    } catch (const std::exception& e) {
        ZoLog("Caught exception while listening for server notifications: %s", e.what());
    }
    // Code 55 sets this ending apart from the request thread's 0.
    endProcess(55);
    std::abort();
}

int HelperMain(int argc, char** argv) {
    if (ZoUserDefaults::standardUserDefaults()->boolForKey("WaitForDebugger")) {
        std::fprintf(stderr, "Waiting for a debugger: attach to process %d and clear gWaitingForDebugger\n",
                     static_cast<int>(::getpid()));
        while (gWaitingForDebugger) ::sleep(1);
    }
    _WRLog(__FILE__, __func__, 6, "Child %s starting up with main thread %p, argc is %d...", argv[0],
           static_cast<void*>(ZoThread::currentThread()), argc);
    for (int i = 0; i < argc; ++i) _WRLog(__FILE__, __func__, 6, "arg[%d] = %s", i, argv[i]);
    _WRLog(__FILE__, __func__, 6, "checking out the command line");

    // The count is tested first so that argv[3] exists. The value after the second option is never
    // read.
    if (argc >= 4 && !std::strcmp(argv[1], "--pipe") && !std::strcmp(argv[3], "--parentPipe")) {
        // Created before the thread starts, so it is there when the first request arrives.
        CreateNotificationPipeLock();
        std::string name = argv[2];
        // The name is captured by copy, so the thread has its own string.
        Ref<ZoThread> requests = ZoThread::threadWithBlock([name] { _runProcessLinkChildWithExit(name); });
        try {
            requests->start();
        } catch (const ZoRaised&) {
            _WRLog(__FILE__, __func__, 3, "Error in pthread_create %d", errno);
            return 0;
        }
        _WRLog(__FILE__, __func__, 6, "created thread, running child");
        // Does not return: it ends the process itself.
        _listenForServerNotifications();
    }
    if (argc == 3 && !std::strcmp(argv[1], "--pipe")) {
        _WRLog(__FILE__, __func__, 6, "QVR execed to run a sync");
        parvex::QVRProcessLinkRunChild(argv[2], _messageCallback, nullptr);
        return 0;
    }
    return 0;
}

}  // namespace devicehelper
