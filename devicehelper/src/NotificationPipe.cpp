/*
 * Keeps one pipe to the parent process and reports ended sync plans over it, each report being a
 * request dictionary that is answered by a reply dictionary. A setup request opens the pipe by
 * name; without an open pipe a send logs and returns null. Plan notifications enter through the
 * listener object, are handed to the thread that created it, turned into a plan info dictionary
 * there and written to the pipe. The pipe handle is shared state: setup and send both reach it
 * through underLock, which takes a mutex only if one was created beforehand.
 */
#include <cstdlib>
#include <memory>
#include <mutex>

#include "devicehelper/Helper.hpp"
#include "parvex/QVRNames.hpp"
#include "parvex/QVRProcessLink.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloPlans.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoRunLoop.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;
using wendrel::_WRLog;

ZO_DEFINE_CLASS(OMNoteListener, ZoObject)

namespace {

std::unique_ptr<std::mutex> gPipeLock;  // the long-running form only
QVRPipeHandle gCallbackPipe = QVRInvalidPipeHandle;

// Runs f with the mutex held, or bare when CreateNotificationPipeLock was not called. The mutex is
// not recursive, so f must not come back here; the inner functions it runs therefore take no lock
// themselves.
template <class F>
auto underLock(F&& f) {
    if (!gPipeLock) return f();
    std::lock_guard<std::mutex> g(*gPipeLock);
    return f();
}

}  // namespace

// Gives 30 times the factor in the environment: "0.5" makes 15. Text without a leading number,
// zero and negative values leave the factor at 1, and trailing text is ignored, so "2x" makes 60.
double CallbackReplyTimeout() {
    double scale = 1;
    if (const char* s = std::getenv("DEVICEHELPER_TIME_SCALE"); s && *s) {
        char* end = nullptr;
        double v = std::strtod(s, &end);
        if (end != s && v > 0) scale = v;
    }
    return 30 * scale;
}

void CreateNotificationPipeLock() { gPipeLock = std::make_unique<std::mutex>(); }

void __setupNotificationPipe(const ZoString* name) {
    _WRLog(__FILE__, __func__, 6, "Listener thread %p Creating file for parent callback pipe",
           static_cast<void*>(ZoThread::currentThread()));
    // The old pipe goes before the new one is opened, so a failed open leaves no pipe at all.
    if (gCallbackPipe) {
        QVRClosePipe(gCallbackPipe);
        gCallbackPipe = QVRInvalidPipeHandle;
    }
    int error = 0;
    gCallbackPipe = QVROpenPipe(name ? name->UTF8String() : "", &error);
    if (!gCallbackPipe) {
        _WRLog(__FILE__, __func__, 6, "Wasn't able to connect to the parent pipe %d", error);
        return;
    }
    // Message read mode is the only mode of these pipes.
    _WRLog(__FILE__, __func__, 6, "setting handle state for parent pipe");
}

Ref<ZoDictionary> _setUpNotificationPipe(const RequestArguments& args) {
    ZoString* name = args.string(0);
    underLock([&] {
        __setupNotificationPipe(name);
        return 0;
    });
    return nullptr;
}

Ref<ZoDictionary> __sendNotificationMessage(Ref<ZoDictionary> request) {
    if (!gCallbackPipe) {
        _WRLog(__FILE__, __func__, 6, "Parent Pipe has not been set up yet");
        return nullptr;
    }
    _WRLog(__FILE__, __func__, 6, "writing dictionary");
    int written = _writeDictionary(gCallbackPipe, request, "");
    _WRLog(__FILE__, __func__, 6, "wrote");
    // Drops this function's reference before the read, which may block for the whole timeout.
    request = nullptr;
    // Zero means success here; the value is not a byte count.
    if (written != 0) {
        _WRLog(__FILE__, __func__, 3, "failed to write dict");
        return nullptr;
    }
    bool timedOut = false;
    Ref<ZoDictionary> reply = _readDictionary(gCallbackPipe, "", CallbackReplyTimeout(), &timedOut);
    if (!reply) {
        _WRLog(__FILE__, __func__, 3, "failed to read a dictionary response");
        if (timedOut) {
            // A late answer must not pass for the next request's.
            QVRClosePipe(gCallbackPipe);
            // From here on sends return null until a new setup request opens a pipe.
            gCallbackPipe = QVRInvalidPipeHandle;
        }
    }
    return reply;
}

// Write and read share one hold of the lock, so two callers cannot take each other's replies and a
// setup cannot swap the pipe in between. Others may wait here for the full reply timeout.
Ref<ZoDictionary> _sendNotificationMessageLocked(Ref<ZoDictionary> request) {
    return underLock([&] { return __sendNotificationMessage(std::move(request)); });
}

void _syncPlanFinishedCallback(ZoDictionary* planInfo) {
    _WRLog(__FILE__, __func__, 6, "got _syncPlanFinishedCallback");
    Ref<ZoDictionary> request = _createDictionaryWithRequestAndArgKeysAndValues(
        ZoStr("QVRNoteSyncPlanEndedCallbackRequest"), {{QVRSyncPlanEndedPlanInfoKey.get(), planInfo}});
    _sendNotificationMessageLocked(std::move(request));
}

Ref<OMNoteListener> OMNoteListener::listener() {
    Ref<OMNoteListener> l = make<OMNoteListener>();
    l->_listenerThread = ZoThread::currentThread();
    // Captured as a bare pointer: a counted reference held by the registration would keep the
    // object alive, and the destructor that removes the registration would not run.
    OMNoteListener* self = l.get();
    ZoDistributedNotificationCenter::defaultCenter()->addObserver(
        static_cast<const void*>(self), ZoNotificationCallback([self](ZoNotification* n) { self->harloPlanChangedNotification(n); }),
        tressel::HarloPlanChangedNotification.get(), nullptr);
    return l;
}

OMNoteListener::~OMNoteListener() {
    _WRLog(__FILE__, __func__, 6, "OMNoteListener Going Away");
    ZoDistributedNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this));
}

void OMNoteListener::harloPlanChangedNotification(ZoNotification* notification) {
    auto* object = cast<ZoString>(notification->object());
    if (!object || !object->isEqualToString(tressel::HarloPlanEndedObject.utf8())) return;
    // Both references are captured by the block, so listener and notification last until it has
    // run.
    Ref<OMNoteListener> self(this);
    Ref<ZoNotification> n(notification);
    performBlockOnThread(
        _listenerThread,
        [self, n]() -> Ref<ZoObject> {
            self->_handleSyncPlanChangedNotification(n);
            return nullptr;
        },
        false);
}

void OMNoteListener::_handleSyncPlanChangedNotification(ZoNotification* notification) {
    try {
        ZoDictionary* info = notification->userInfo();
        _WRLog(__FILE__, __func__, 6, "OMNoteListener %p Got HarloPlanEndedNotification with userInfo: %@",
               static_cast<void*>(ZoThread::currentThread()), info);
        Ref<ZoMutableDictionary> planInfo = ZoMutableDictionary::dictionary();
        auto* status = info ? cast<ZoString>(info->objectForKey(tressel::HarloPlanStatusKey.get())) : nullptr;
        // A missing or non-string status counts as not finished.
        bool finished = status && status->isEqualToString(tressel::HarloPlanStatusFinished.utf8());
        // Several entities can map to one data class, which is then listed once. Entities without
        // a class are skipped; a list with no matches still gives an empty array, while a missing
        // list leaves the key out.
        if (auto* entities = info ? cast<ZoArray>(info->objectForKey(tressel::HarloPlanEntityNamesKey.get())) : nullptr) {
            Ref<ZoMutableArray> classes = ZoMutableArray::array();
            auto* manager = tressel::HarloManager::sharedManager();
            for (ZoUInteger i = 0; i < entities->count(); ++i) {
                auto* entity = cast<ZoString>(entities->objectAtIndex(i));
                Ref<ZoString> dataClass = entity ? manager->dataClassNameForEntityName(entity) : nullptr;
                if (dataClass && !classes->containsObject(dataClass)) classes->addObject(dataClass);
            }
            planInfo->setObject(classes, QVRSyncPlanEndedDataClassNames.get());
        }
        if (auto* clients = info ? cast<ZoArray>(info->objectForKey(tressel::HarloPlanClientIdentifiersKey.get())) : nullptr)
            planInfo->setObject(clients, QVRSyncPlanEndedClientIdentifiers.get());
        planInfo->setObject(ZoNumber::numberWithBool(finished), QVRSyncPlanEndedDidFinish.get());
        _syncPlanFinishedCallback(planInfo);
    } catch (const ZoRaised& r) {
        ZoException* e = r.exception();
        _WRLog(__FILE__, __func__, 3, "Exception %@ handling sync plan changed notification: %@",
               e ? e->name() : nullptr, notification);
    }
}

}  // namespace devicehelper
