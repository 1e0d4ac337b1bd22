// The begin-sync request: the handset sync tool is started for one target,
// its progress relayed to the parent while it runs, and the reply written
// once it has ended.
#include <cstdio>
#include <thread>

#include "devicehelper/Helper.hpp"
#include "os/processo.hpp"
#include "parvex/QVRNames.hpp"
#include "parvex/QVRProcessLink.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;
using wendrel::_WRLog;

ZO_DEFINE_CLASS(PellinSyncWaiter, ZoObject)

namespace {

// Applies to each single value and also to the joined data class list.
constexpr std::size_t kMaxValueBytes = 1023;

void sendToParent(ZoDictionary* status) {
    _WRLog(__FILE__, __func__, 6, "Sending message to parent: %@", status);
    QVRProcessLinkSendMessageToParent(status);
}

// Accepts 1 to 1023 bytes with no control characters. Spaces and bytes from 0x80 up pass, so UTF-8
// text is allowed.
bool plainValue(const std::string& text) {
    if (text.empty() || text.size() > kMaxValueBytes) return false;
    // Unsigned matters: as signed char, the bytes of non-ASCII letters would be negative and fail
    // the test against 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool decimalInteger(const std::string& text) {
    // On an empty string text[0] is the terminating zero, so i stays 0, equals the size and the
    // text is refused. "-12" passes; a lone "-", "+5" and "12a" do not.
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Pairs the tool's progress word with the status sent to the parent. A word not listed here is
// dropped, so a new stage of the tool needs a row.
const std::pair<const char*, const char*> kProgressTable[] = {
    {"PendingSync", "ProgressSyncPlanPending"}, {"BeginSync", "ProgressSyncPlanCreated"},
    {"Pushing", "ProgressSyncPlanPushing"},     {"Mingling", "ProgressSyncPlanMingling"},
    {"Pulling", "ProgressSyncPlanPulling"},     {"Finished", "ProgressSyncPlanFinished"},
    {"Cancelled", "ProgressSyncPlanCancelled"},
};

const char* const kProgressName = "com.ostrel.ParvexSync.progress";
const char* const kComputerGreater = "com.ostrel.Tressel.PellinSync.syncVersionMismatchComputerGreater";
const char* const kDeviceGreater = "com.ostrel.Tressel.PellinSync.syncVersionMismatchDeviceGreater";

// The observer pointer is the waiter registered in _sync, which holds a reference to it until the
// registration is removed. The word comes as the notification's object and is cast unchecked, so
// it must be a string.
void _syncProgressNotificationCallback(TQNotificationCenterRef, void* observer, ZoString*, const void* object,
                                       ZoDictionary* info) {
    auto* word = static_cast<const ZoString*>(object);
    if (!word) {
        _WRLog(__FILE__, __func__, 3, "**** ---- >>>> Error: Object in sync start notification is not a string: %@",
               ZoStr("(null)").get());
        return;
    }
    static_cast<PellinSyncWaiter*>(observer)->syncProgressNotificationCallback(word, info);
}

void _syncVersionMismatchNotificationCallback(TQNotificationCenterRef, void* observer, ZoString* name,
                                              const void* object, ZoDictionary* info) {
    // May be null; the waiter then leaves the data class out of its message.
    auto* dataClass = static_cast<const ZoString*>(object);
    _WRLog(__FILE__, __func__, 3, "**** ---- >>>> _syncVersionMismatchNotificationCallback name %@, object %@, info %@",
           name, dataClass, info);
    static_cast<PellinSyncWaiter*>(observer)->syncPlanVersionMismatchNotificationCallback(name, dataClass);
}

}  // namespace

// Call it on the thread that will later call run(): the run loop stored here is the one
// waiterThreadExited stops.
Ref<PellinSyncWaiter> PellinSyncWaiter::waiterWithClientIdentifier(const ZoString* clientIdentifier) {
    auto waiter = make<PellinSyncWaiter>();
    waiter->_clientIdentifier = ZoString::stringWithString(clientIdentifier);
    waiter->_runloop = ZoRunLoop::currentRunLoop();
    return waiter;
}

// Takes over the process handle. The exit observer is added and _thread assigned before the thread
// starts, because waiterThreadExited compares against _thread and a missed exit would leave run()
// looping.
void PellinSyncWaiter::initWithHandle(std::unique_ptr<os::Processo> handle) {
    _handle = std::move(handle);
    ZoNotificationCenter::defaultCenter()->addObserver(
        static_cast<const void*>(this), [this](ZoNotification* n) { waiterThreadExited(n); },
        ZoThreadWillExitNotification, nullptr);
    Ref<PellinSyncWaiter> self(this);
    _thread = ZoThread::threadWithBlock([self] { self->wait4OstrelSorrindelProcess(); });
    _thread->start();
}

PellinSyncWaiter::~PellinSyncWaiter() {
    ZoNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this));
}

// Body of the waiting thread. Its result goes into _endedNormally, and its return ends the thread,
// which by way of waiterThreadExited ends run(). With no handle it returns at once.
void PellinSyncWaiter::wait4OstrelSorrindelProcess() {
    // Read early, as the handle is gone by the time of the last log line.
    int pid = _handle ? _handle->pid() : -1;
    if (_handle) {
        _WRLog(__FILE__, __func__, 6, "Waiting for OstrelSorrindel process with handle %d to exit\n", pid);
        ZoThread::sleepForTimeInterval(1.0);
        auto outcome = _handle->esperar(os::Contexto::fundo());
        // The wait reports trouble through a set outcome; an empty one means a normal end.
        _endedNormally = !outcome;
        // The handles are closed here, after the wait.
        _handle.reset();
        _WRLog(__FILE__, __func__, 6, "OstrelSorrindel process with handle %d has left the building\n", pid);
        // Time for the tool's last notifications to arrive.
        ZoThread::sleepForTimeInterval(2.0);
    }
}

void PellinSyncWaiter::waiterThreadExited(ZoNotification* notification) {
    _WRLog(__FILE__, __func__, 6, "Thread Exit callback...\n");
    // The observer was registered with no object filter, so exits of other threads arrive here
    // too.
    if (notification->object() != _thread.get()) return;
    _WRLog(__FILE__, __func__, 6, "And it is our thread in Thread Exit callback...\n");
    ZoNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this));
    if (_runloop) _runloop->stop();
    _keepRunning = false;
}

void PellinSyncWaiter::run() {
    _keepRunning = true;
    std::printf("Waiter has started running...\n");
    std::fflush(stdout);
    try {
        while (_keepRunning) {
            // A pass is limited to five seconds, so _keepRunning is looked at again even when
            // nothing else ends the pass.
            ZoRunLoop::currentRunLoop()->runModeBeforeDate(ZoDefaultRunLoopMode,
                                                           ZoDate::dateWithTimeIntervalSinceNow(5.0));
            _WRLog(__FILE__, __func__, 6, "Back from runloop in Waiter");
        }
    } catch (...) {
        ZoLog("Caught an exception in the sync waiter: %@", ZoStr("exception").get());
        // Ends the whole process without destructors or exit handlers, so no reply follows.
        std::_Exit(55);
    }
    std::printf("Waiter is done running\n");
    std::fflush(stdout);
}

void PellinSyncWaiter::syncProgressNotificationCallback(const ZoString* word, ZoDictionary* info) {
    auto* client = info ? cast<ZoString>(info->objectForKey("clientIdentifier")) : nullptr;
    // Progress posted for another client identifier, or with none, is ignored.
    if (!client || !client->isEqual(_clientIdentifier)) return;
    const char* status = nullptr;
    // Compares text, not pointers: "Pushing" finds "ProgressSyncPlanPushing".
    for (auto& [w, s] : kProgressTable)
        if (word->utf8() == w) status = s;
    if (!status) return;
    auto message = ZoMutableDictionary::dictionary();
    message->setObject(ZoStr(status), QVRStatus);
    // info cannot be null here, since the client identifier was read from it.
    auto* dataClass = cast<ZoString>(info->objectForKey("dataClassName"));
    // The key is present even without a data class, with empty text; the version mismatch message
    // leaves it out instead.
    message->setObject(dataClass ? static_cast<ZoObject*>(dataClass) : ZoStr("").get(), QVRDataClassNameKey);
    if (auto* code = info->objectForKey("errorCode")) message->setObject(code, "errorCode");
    sendToParent(message);
}

void PellinSyncWaiter::syncPlanVersionMismatchNotificationCallback(const ZoString* name, const ZoString* dataClass) {
    const char* status = nullptr;
    if (name && name->utf8() == kComputerGreater) status = "ProgressVersionMismatchComputerGreater";
    if (name && name->utf8() == kDeviceGreater) status = "ProgressVersionMismatchDeviceGreater";
    if (!status) return;
    auto message = ZoMutableDictionary::dictionary();
    message->setObject(ZoStr(status), QVRStatus);
    if (dataClass) message->setObject(const_cast<ZoString*>(dataClass), QVRDataClassNameKey);
    sendToParent(message);
}

// Blocks until the tool has ended. Refused arguments return null, which _messageCallback turns
// into an empty dictionary. Otherwise the reply says ProgressSyncCompleted, and an exit status of
// -1 is added if the tool did not start or did not end normally.
Ref<ZoDictionary> _sync(const RequestArguments& args) {
    ZoString* device = args.string(0);
    ZoString* target = args.string(1);
    ZoString* toolPath = args.string(2);
    ZoArray* dataClasses = args.array(3);
    bool reset = args.boolean(4).value_or(false);
    bool clear = args.boolean(5).value_or(false);
    _WRLog(__FILE__, __func__, 6, "Called for device id %@, target id %@, with data classes %@ and reset %@ and clear %@",
           device, target, dataClasses, ZoStr(reset ? "YES" : "NO").get(), ZoStr(clear ? "YES" : "NO").get());
    if (!device || !target) return nullptr;

    auto clientIdentifier = ZoString::stringWithFormat("com.ostrel.Sorrindel.%@", target);
    _WRLog(__FILE__, __func__, 6, "targetIdentifier is %@, which gives us a clientIdentifier of %@. DeviceIdentifier is %@",
           target, clientIdentifier.get(), device);

    // Arguments go to the tool one by one; each must be a plain value so
    // that none can become an option or be cut.
    std::string deviceText = device->utf8(), targetText = target->utf8();
    // A missing path becomes empty text, which plainValue refuses, so the tool path is required.
    std::string pathText = toolPath ? toolPath->utf8() : std::string();
    if (!plainValue(deviceText) || !decimalInteger(deviceText)) {
        _WRLog(__FILE__, __func__, 3, "Refusing to sync: device identifier %@ is not a decimal integer", device);
        return nullptr;
    }
    if (!plainValue(targetText)) {
        _WRLog(__FILE__, __func__, 3, "Refusing to sync: could not use target identifier %@", target);
        return nullptr;
    }
    if (!plainValue(pathText)) {
        _WRLog(__FILE__, __func__, 3, "Refusing to sync: could not use sync tool path %@", toolPath);
        return nullptr;
    }
    std::vector<std::string> argv = {"--device", deviceText, "--target", targetText};
    std::string joined;
    for (zo::ZoUInteger i = 0; dataClasses && i < dataClasses->count(); ++i) {
        auto* name = cast<ZoString>(dataClasses->objectAtIndex(i));
        std::string text = name ? name->utf8() : std::string();
        // The comma separates names in the joined list, so a name holding one would count as two.
        // An entry that is not a string gives empty text and is refused as well.
        if (!plainValue(text) || text.find(',') != std::string::npos) {
            _WRLog(__FILE__, __func__, 3, "Refusing to sync: could not use data class identifier %@",
                   dataClasses->objectAtIndex(i));
            return nullptr;
        }
        joined += (i ? "," : "") + text;
    }
    // Names can pass singly and still be too long together: two of 600 bytes join to 1201.
    if (joined.size() > kMaxValueBytes) {
        _WRLog(__FILE__, __func__, 3, "Refusing to sync: the data class list is too long");
        return nullptr;
    }
    if (!joined.empty()) {
        std::fprintf(stderr, "Setting data classes to sync: %s %s\n", "--dataclassnames", joined.c_str());
        argv.push_back("--dataclassnames");
        argv.push_back(joined);
    }
    // Reset wins when both flags are set; the tool gets at most one of the two options.
    if (reset) {
        std::fprintf(stderr, "Setting reset for data classes in sync\n");
        argv.push_back("--reset");
    } else if (clear) {
        std::fprintf(stderr, "Setting clear for data classes in sync\n");
        argv.push_back("--clear");
    }

    setupPathEnvironment();
    os::Comando cmd;
    cmd.programa = pathText;
    cmd.args = argv;
    cmd.saida = os::Saida::herdar();
    std::string line = pathText;
    // For the log only. The tool gets its arguments as separate strings, so spaces are not quoted
    // here.
    for (auto& a : argv) line += " " + a;
    _WRLog(__FILE__, __func__, 6, "Launching %s with command line %s", pathText.c_str(), line.c_str());

    // Observe first: the tool may post at once.
    auto* center = ZoDistributedNotificationCenter::defaultCenter();
    auto reply = ZoMutableDictionary::dictionary();
    reply->setObject(ZoStr("ProgressSyncCompleted"), QVRStatus);

    auto waiter = PellinSyncWaiter::waiterWithClientIdentifier(clientIdentifier);
    // One raw pointer identifies the three registrations, so a single removeObserver drops them.
    // That must happen on both ways out below, before the waiter's reference ends, or a later
    // notification would reach a dead object.
    const void* observer = waiter.get();
    center->addObserver(observer, _syncProgressNotificationCallback, ZoStr(kProgressName), nullptr);
    center->addObserver(observer, _syncVersionMismatchNotificationCallback, ZoStr(kComputerGreater), nullptr);
    center->addObserver(observer, _syncVersionMismatchNotificationCallback, ZoStr(kDeviceGreater), nullptr);
    auto [process, error] = os::Processo::iniciar(cmd);
    if (error) {
        _WRLog(__FILE__, __func__, 3, "Could not start the sync tool %s: %s", pathText.c_str(), error.mensagem().c_str());
        center->removeObserver(observer);
        reply->setObject(ZoNumber::numberWithInt(-1), QVRSyncToolExitStatusKey);
        return reply;
    }
    waiter->initWithHandle(std::move(process));
    auto starting = ZoMutableDictionary::dictionary();
    starting->setObject(ZoStr("ProgressSyncStarting"), QVRStatus);
    sendToParent(starting);
    waiter->run();
    center->removeObserver(observer);
    if (!waiter->endedNormally()) reply->setObject(ZoNumber::numberWithInt(-1), QVRSyncToolExitStatusKey);
    return reply;
}

}  // namespace devicehelper
