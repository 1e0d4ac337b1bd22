// The UI manager: the server's messages over the object connection, the
// data-change alert, and the conflict information and winners for the host.
#include "syncui/HarloConcreteUIManager.hpp"

#include <exception>

#include "syncui/Strings.hpp"
#include "syncui/UIHelpers.hpp"
#include "tressel/HZDLog.hpp"
#include "tressel/HarloUISupport.hpp"
#include "zo/ZoAttributedString.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace syncui {

// Takes the sync server's messages on one manager object, asks the host through callbacks and
// hands the host dictionaries to draw. Messages enter through a method table behind a protocol
// checker, while the host calls the same object directly. An alert stores views and child maps in
// the manager, and later detail requests read them. For conflicts, a flag under a mutex defers the
// model's reload to the next conflictInformation call. The host should therefore call that first,
// then ask for details or set winners by the identifiers it got, and finish with
// syncConflictSelections.
const ZoConstantString HarloDCAShowingNotification{"com.ostrel.tressel.HarloDCAShowingNotification"};
const ZoConstantString HarloDCAClearedNotification{"com.ostrel.tressel.HarloDCAClearedNotification"};
const ZoConstantString kHarloUIHandlerConnectionName{"com.ostrel.tressel.uihandler"};

// The facade and the concrete manager are unrelated in the class table: one descends from
// ZoObject, the other from HarloManager. They share just the C++ interface HarloUIManaging, so a
// pointer from sharedUIManager() cannot be treated as a HarloUIManager.
ZO_DEFINE_CLASS(HarloUIManager, ZoObject)
ZO_DEFINE_CLASS(HarloConcreteUIManager, HarloManager)
ZO_DEFINE_CLASS(AirbagDetailModel, ZoObject)

namespace {

const ZoConstantString kManagerCategory{"HarloUIManager"};
const ZoConstantString kConflictsCategory{"UIManager"};
const char* const kRefusingStatus = "TresselUI framework cowardly refusing to sync status Dialog";

// Written by the facade's class initializer and read by sharedUIManager(). It is a raw pointer
// holding the reference given up by leak(), so nothing here releases the manager once it is made.
// It stays null when create() fails.
HarloConcreteUIManager* gDefaultUIManager = nullptr;

HarloManager* framework() { return HarloManager::sharedManager(); }

// ---- Shapes of what the server sends ----

bool isStringArray(ZoObject* o) {
    // A null or non-array object fails the cast and gives false. An empty array passes, because
    // the loop finds nothing to object to.
    auto* a = cast<ZoArray>(o);
    if (!a) return false;
    for (const auto& e : *a)
        if (!cast<ZoString>(e.get())) return false;
    return true;
}

// The flag decides only the null case: an absent map passes when optional is true. A map that is
// present must have strings for both keys and values, and an empty one passes.
bool isStringMap(ZoObject* o, bool optional) {
    if (!o) return optional;
    auto* d = cast<ZoDictionary>(o);
    if (!d) return false;
    for (const auto& e : d->entries())
        if (!cast<ZoString>(e.key.get()) || !cast<ZoString>(e.value.get())) return false;
    return true;
}

// The one alert context, or the reason it is of the wrong shape.
const char* wrongShape(ZoDictionary* context) {
    // The checks run from the outside in, and each relies on the one before it, so the first
    // failure names the reason. Null means the shape is good. runAirbagForChanges uses the client
    // identifier, the changes and the lists without testing them again, so a check dropped here
    // has to be added there.
    if (!context) return "the context is no dictionary";
    if (!cast<ZoString>(context->objectForKey(HarloAirbagClientIdKey.get()))) return "no client identifier";
    auto* changes = cast<ZoDictionary>(context->objectForKey(HarloAirbagChangesKey.get()));
    if (!changes) return "no changes dictionary";
    for (const auto& e : changes->entries()) {
        auto* lists = cast<ZoDictionary>(e.value.get());
        if (!cast<ZoString>(e.key.get()) || !lists) return "changes of the wrong shape";
        for (const ZoConstantString* key : {&HarloAirbagAddedRecordIdsKey, &HarloAirbagModifiedRecordIdsKey,
                                            &HarloAirbagDeletedRecordIdsKey}) {
            // An absent list is accepted, since an entity may have, say, additions and no
            // deletions. What is rejected is a list that is there but holds something other than
            // strings.
            ZoObject* list = lists->objectForKey(key->get());
            if (list && !isStringArray(list)) return "identifier lists of the wrong shape";
        }
    }
    for (const ZoConstantString* key : {&HarloAirbagIdentityMatchedRecordIdMap, &HarloAirbagSubEntityToTruthParentKey,
                                        &HarloAirbagSubEntityToClientParentKey, &HarloAirbagSubEntityToEntityName})
        if (!isStringMap(context->objectForKey(key->get()), true)) return "identifier maps of the wrong shape";
    return nullptr;
}

// Unpacks one argument of a message whose arguments arrive together in an array. A missing array,
// an index past its end and an element of another type all give nullptr, so the method called sees
// a null argument.
template <class T>
T* argumentAt(ZoObject* all, ZoUInteger index) {
    auto* a = cast<ZoArray>(all);
    return a && index < a->count() ? cast<T>(a->objectAtIndex(index)) : nullptr;
}

// Turns an absent set into an empty array, so that a node without children can still be passed to
// a record lookup.
Ref<ZoArray> arrayOf(const ZoSet* set) { return set ? set->allObjects() : ZoArray::array(); }

// The server's messages by name, for the connection.
[[maybe_unused]] const bool gServerMethods = [] {
    auto* cls = HarloConcreteUIManager::staticClass();
    auto me = [](ZoObject* self) { return static_cast<HarloConcreteUIManager*>(self); };
    cls->addMethod("runAirbagForChanges:", [me](ZoObject* self, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
        // A wrong type is caught here because the cast below would turn it into null, and the log
        // would then speak of a count of 0. A null argument is let through and is declined by the
        // method's own count check.
        if (a && !cast<ZoArray>(a)) {
            HZDLog(kManagerCategory, HZDLogError, "an airbag request of the wrong shape; declined");
            return nullptr;
        }
        return me(self)->runAirbagForChanges(cast<ZoArray>(a));
    });
    cls->addMethod("noteNewConflictsGenerated", [me](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        me(self)->noteNewConflictsGenerated();
        return nullptr;
    });
    cls->addMethod("runResolvePushersDialog:", [me](ZoObject* self, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
        return me(self)->runResolvePushersDialog(cast<ZoDictionary>(a));
    });
    cls->addMethod("runDatabaseRebuildNotice:entityNames:clientIds:exceptionName:exceptionReason:",
                   [me](ZoObject* self, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
                       me(self)->runDatabaseRebuildNotice(argumentAt<ZoString>(a, 0), argumentAt<ZoArray>(a, 1),
                                                          argumentAt<ZoArray>(a, 2), argumentAt<ZoString>(a, 3),
                                                          argumentAt<ZoString>(a, 4));
                       return nullptr;
                   });
    cls->addMethod("runSyncAnchorMismatchDialog:forClient:", [me](ZoObject* self, ZoObject* a, ZoObject* b) -> Ref<ZoObject> {
        // Handlers return objects, so integer and bool answers are boxed in a ZoNumber. Messages
        // without an answer return nullptr.
        return ZoNumber::numberWithInteger(me(self)->runSyncAnchorMismatchDialog(cast<ZoArray>(a), cast<ZoString>(b)));
    });
    cls->addMethod("runFirstSyncDialog:", [me](ZoObject* self, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
        return me(self)->runFirstSyncDialog(cast<ZoArray>(a));
    });
    cls->addMethod("runFirstSyncDialog:hasBeenReset:", [me](ZoObject* self, ZoObject* a, ZoObject* b) -> Ref<ZoObject> {
        // The flag arrives boxed. A missing or non-number argument counts as false.
        auto* reset = cast<ZoNumber>(b);
        return me(self)->runFirstSyncDialog(cast<ZoArray>(a), reset && reset->boolValue());
    });
    cls->addMethod("runAccountExpiredDialog", [me](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        me(self)->runAccountExpiredDialog();
        return nullptr;
    });
    cls->addMethod("runLoginFailureDialog", [me](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        me(self)->runLoginFailureDialog();
        return nullptr;
    });
    cls->addMethod("runInconsistentDataDialogForDataclasses:", [me](ZoObject* self, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
        return ZoNumber::numberWithBool(me(self)->runInconsistentDataDialogForDataclasses(cast<ZoArray>(a)));
    });
    cls->addMethod("runLockFailureDialogForDataclasses:withOwner:", [me](ZoObject* self, ZoObject* a, ZoObject* b) -> Ref<ZoObject> {
        me(self)->runLockFailureDialogForDataclasses(cast<ZoArray>(a), cast<ZoString>(b));
        return nullptr;
    });
    cls->addMethod("runUnregisteredClientDialog", [me](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        return ZoNumber::numberWithBool(me(self)->runUnregisteredClientDialog());
    });
    cls->addMethod("runInvalidClientVersionDialog", [me](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        me(self)->runInvalidClientVersionDialog();
        return nullptr;
    });
    cls->addMethod("runQuotaExceededDialog", [me](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        me(self)->runQuotaExceededDialog();
        return nullptr;
    });
    return true;
}();

// The facade's class initialisation makes the one UI manager.
[[maybe_unused]] const bool gFacadeInitializer = [] {
    // This only installs the initializer; nothing is created until ensureInitialized() runs in
    // sharedUIManager(). That matters because create() registers on the default connection of the
    // thread that is running, so the first caller's thread becomes the one that serves the server.
    HarloUIManager::staticClass()->setInitializer([](ZoClass* cls) {
        // The class test keeps the initializer from acting on behalf of a class other than the
        // facade, and the pointer test keeps a second manager from being made.
        if (cls != HarloUIManager::staticClass() || gDefaultUIManager) return;
        Ref<HarloConcreteUIManager> made = HarloConcreteUIManager::create();
        // leak() hands the reference over to the global pointer. Without it the manager would lose
        // this reference as soon as the local Ref goes out of scope.
        gDefaultUIManager = made.leak();
    });
    return true;
}();

// A null or empty path gives null without touching the file system, so a client without an image
// simply has no image entry.
Ref<ZoData> fileBytes(const ZoString* path) {
    if (!path || !path->length()) return nullptr;
    return ZoData::dataWithContentsOfFile(path);
}

}  // namespace

// Built on the first call and kept for the life of the process; a function-local static makes that
// first build happen once even with several threads. The bool beside a selector is true exactly
// where the matching C++ method returns nothing, so a new entry must follow its method's return
// type.
ZoProtocol* HarloServerUIHandling() {
    static ZoProtocol* const protocol = [] {
        Ref<ZoProtocol> p = ZoProtocol::protocolWithName(
            "HarloServerUIHandling",
            {
                {"runAirbagForChanges:", false},
                {"noteNewConflictsGenerated", true},
                {"runResolvePushersDialog:", false},
                {"runDatabaseRebuildNotice:entityNames:clientIds:exceptionName:exceptionReason:", true},
                {"runSyncAnchorMismatchDialog:forClient:", false},
                {"runFirstSyncDialog:", false},
                {"runFirstSyncDialog:hasBeenReset:", false},
                {"runAccountExpiredDialog", true},
                {"runLoginFailureDialog", true},
                {"runInconsistentDataDialogForDataclasses:", false},
                {"runInternalInconsistentDataDialogForDataclasses:fennexVersion:", true},
                {"runInternalInconsistentDataDialogForDataclasses:invalidClients:osVersion:", true},
                {"runLockFailureDialogForDataclasses:withOwner:", true},
                {"runUnregisteredClientDialog", false},
                {"runInvalidClientVersionDialog", true},
                {"runQuotaExceededDialog", true},
                {"runNetworkErrorDialog", true},
            },
            {ZoObjectProtocol()});
        return p.leak();
    }();
    return protocol;
}

// ---- The facade ----

HarloUIManaging* HarloUIManager::sharedUIManager() {
    // The initializer must have run before the pointer is read. If registration failed, the
    // assertion is reported, and should it return, the caller receives null and has to cope with
    // it.
    staticClass()->ensureInitialized();
    if (!gDefaultUIManager)
        HarloAssertFailed("nil != pDefaultUIManager", __FILE__, __LINE__,
                          ZoStr("The UI manager was never initialized: its connection name could not be registered"));
    return gDefaultUIManager;
}

// The facade's methods share this body: report the receiver and the selector, then return the
// empty value of the method's type. The selector text serves the report only and does not dispatch
// anything.
#define SYNCUI_FACADE(selector) HarloThouShallNotSubclass(ZoStr("HarloUIManager"), this, selector)
Ref<ZoArray> HarloUIManager::runAirbagForChanges(ZoArray*) { SYNCUI_FACADE("runAirbagForChanges:"); return nullptr; }
void HarloUIManager::noteNewConflictsGenerated() { SYNCUI_FACADE("noteNewConflictsGenerated"); }
Ref<ZoDictionary> HarloUIManager::runResolvePushersDialog(ZoDictionary*) { SYNCUI_FACADE("runResolvePushersDialog:"); return nullptr; }
void HarloUIManager::runDatabaseRebuildNotice(ZoString*, ZoArray*, ZoArray*, ZoString*, ZoString*) {
    SYNCUI_FACADE("runDatabaseRebuildNotice:entityNames:clientIds:exceptionName:exceptionReason:");
}
ZoInteger HarloUIManager::runSyncAnchorMismatchDialog(ZoArray*, ZoString*) { SYNCUI_FACADE("runSyncAnchorMismatchDialog:forClient:"); return 0; }
Ref<ZoDictionary> HarloUIManager::runFirstSyncDialog(ZoArray*) { SYNCUI_FACADE("runFirstSyncDialog:"); return nullptr; }
Ref<ZoDictionary> HarloUIManager::runFirstSyncDialog(ZoArray*, bool) { SYNCUI_FACADE("runFirstSyncDialog:hasBeenReset:"); return nullptr; }
void HarloUIManager::runAccountExpiredDialog() { SYNCUI_FACADE("runAccountExpiredDialog"); }
void HarloUIManager::runLoginFailureDialog() { SYNCUI_FACADE("runLoginFailureDialog"); }
bool HarloUIManager::runInconsistentDataDialogForDataclasses(ZoArray*) { SYNCUI_FACADE("runInconsistentDataDialogForDataclasses:"); return false; }
void HarloUIManager::runInternalInconsistentDataDialogForDataclasses(ZoArray*, ZoString*) {
    SYNCUI_FACADE("runInternalInconsistentDataDialogForDataclasses:fennexVersion:");
}
void HarloUIManager::runInternalInconsistentDataDialogForDataclasses(ZoArray*, ZoArray*, ZoString*) {
    SYNCUI_FACADE("runInternalInconsistentDataDialogForDataclasses:invalidClients:osVersion:");
}
void HarloUIManager::runLockFailureDialogForDataclasses(ZoArray*, ZoString*) { SYNCUI_FACADE("runLockFailureDialogForDataclasses:withOwner:"); }
bool HarloUIManager::runUnregisteredClientDialog() { SYNCUI_FACADE("runUnregisteredClientDialog"); return false; }
void HarloUIManager::runInvalidClientVersionDialog() { SYNCUI_FACADE("runInvalidClientVersionDialog"); }
void HarloUIManager::runQuotaExceededDialog() { SYNCUI_FACADE("runQuotaExceededDialog"); }
void HarloUIManager::runNetworkErrorDialog() { SYNCUI_FACADE("runNetworkErrorDialog"); }
void HarloUIManager::runAirbagForFirstTimeSyncers(ZoArray*, ZoSet*) { SYNCUI_FACADE("runAirbagForFirstTimeSyncers:entityNamesSet:"); }
void HarloUIManager::runSyncStatusDialog(ZoDictionary*) { SYNCUI_FACADE("runSyncStatusDialog:"); }
void HarloUIManager::registerDCACallback(HarloDCACallback, HarloConflictsCallback) { SYNCUI_FACADE("registerDCACallback:conflictsCallback:"); }
Ref<ZoArray> HarloUIManager::dcaChangeInformationForIdentifiers(ZoArray*) { SYNCUI_FACADE("dcaChangeInformationForIdentifiers:"); return nullptr; }
Ref<ZoDictionary> HarloUIManager::conflictInformation() { SYNCUI_FACADE("conflictInformation"); return nullptr; }
Ref<ZoArray> HarloUIManager::conflictInformationForIdentifiers(ZoArray*) { SYNCUI_FACADE("conflictInformationForIdentifiers:"); return nullptr; }
void HarloUIManager::setConflictWinners(ZoArray*, ZoArray*) { SYNCUI_FACADE("setConflictWinners:forConflictsWithIdentifiers:"); }
void HarloUIManager::setConflictWinner(ZoString*, ZoString*) { SYNCUI_FACADE("setConflictWinner:forConflictWithIdentifier:"); }
void HarloUIManager::syncConflictSelections() { SYNCUI_FACADE("syncConflictSelections"); }
#undef SYNCUI_FACADE

// ---- Making the UI manager ----

Ref<HarloConcreteUIManager> HarloConcreteUIManager::create() {
    // Registers the name first and sets up the rest only on success. On failure the local Ref is
    // dropped with observing_ still false, so the destructor has no observer to remove.
    auto manager = make<HarloConcreteUIManager>();
    auto* connection = ZoConnection::defaultConnection();
    // Registering before the root is set: a failed registration leaves the
    // connection's root as it was. Nothing is handled before the run loop
    // turns, so the order is not seen by the server.
    if (!connection->registerName(kHarloUIHandlerConnectionName)) {
        HZDLog(kManagerCategory, HZDLogError, "could not register %@ on the object connection",
               kHarloUIHandlerConnectionName.get());
        return nullptr;
    }
    // The root is a checker built from the protocol, not the manager itself. The host's calls,
    // such as registerDCACallback, are not listed in that protocol and so are not part of what the
    // server is offered.
    connection->setRootObject(ZoProtocolChecker::protocolCheckerWithTarget(manager, HarloServerUIHandling()));
    connection->setIndependentConversationQueueing(true);
    manager->conflictsModel_ = ConflictsModel::sharedInstance();
    // Starts out set so that the first conflictInformation() loads the model even if no
    // notification has come yet.
    manager->reloadFlag_ = true;
    setCustomAppLanguageFromOrvida();
    // The observer captures a plain pointer, since a Ref in the callback would keep the manager
    // alive and its destructor, which removes the observer, could not run. The pointer stays valid
    // because the observer is removed before the object goes.
    HarloConcreteUIManager* raw = manager.get();
    manager->observing_ = ZoDistributedNotificationCenter::defaultCenter()->addObserver(
        static_cast<const void*>(raw), ZoNotificationCallback([raw](ZoNotification*) { raw->conflictsHaveChanged(); }),
        HarloConflictsChangedNotification.get(), nullptr);
    return manager;
}

// The observer key is the address seen as HarloConcreteUIManager, the same as in create(). The
// class has several bases, so a pointer to another base could be a different address and would not
// match.
HarloConcreteUIManager::~HarloConcreteUIManager() {
    if (observing_) ZoDistributedNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this));
}

// ---- Server messages ----

Ref<ZoArray> HarloConcreteUIManager::runAirbagForChanges(ZoArray* contexts) {
    // Answers one alert: an array holding the client identifier lets the changes go ahead, and
    // null declines them. The steps are to validate, store views and child maps, sum up the
    // changes by data class, then ask the host. Early returns come before any field is touched, so
    // a refused request leaves the details of the previous alert in place.
    HZDLog(kManagerCategory, HZDLogInfo, "running airbag for changes %@", contexts);
    const long long count = contexts ? static_cast<long long>(contexts->count()) : 0;
    if (count != 1) {
        HZDLog(kManagerCategory, HZDLogError, "Can't handle an airbag context with non-1 count of %d", count);
        return nullptr;
    }
    auto* context = cast<ZoDictionary>(contexts->objectAtIndex(0));
    if (const char* why = wrongShape(context)) {
        HZDLog(kManagerCategory, HZDLogError, "an airbag context of the wrong shape (%s); declined", why);
        return nullptr;
    }
    Ref<ZoString> clientId = cast<ZoString>(context->objectForKey(HarloAirbagClientIdKey.get()));
    Ref<ZoDictionary> changes = cast<ZoDictionary>(context->objectForKey(HarloAirbagChangesKey.get()));
    // An empty changes dictionary is well formed but leaves nothing to ask about, so it gives null
    // without calling the host.
    if (!changes->count()) return nullptr;
    if (!dcaCallback_) {
        HZDLog(kManagerCategory, HZDLogError, "an airbag for %@ came before the host registered its callback; declined",
               clientId.get());
        return nullptr;
    }
    Ref<ZoArray> entityNames = changes->allKeys();
    auto* fw = framework();
    // The views and maps are stored before the callback runs, so the host can call
    // dcaChangeInformationForIdentifiers from inside it. They are kept afterwards too, until the
    // next accepted request replaces them.
    truthView_ = fw->viewOfTruthWithEntityNames(entityNames);
    clientView_ = fw->viewOfClientStoreWithIdentifier(
        clientId, cast<ZoDictionary>(context->objectForKey(HarloAirbagIdentityMatchedRecordIdMap.get())), entityNames);
    // The server sends child to parent, while addChildrenToTruthNode needs parent to children.
    // Reversing {a: p, b: p} gives {p: {a, b}}. Truth and client have separate maps because a
    // child may hang under different parents in the two.
    truthParentToChildren_ =
        hzd_reversedDictionaryUsingSets(cast<ZoDictionary>(context->objectForKey(HarloAirbagSubEntityToTruthParentKey.get())));
    clientParentToChildren_ =
        hzd_reversedDictionaryUsingSets(cast<ZoDictionary>(context->objectForKey(HarloAirbagSubEntityToClientParentKey.get())));
    auto* childNames = cast<ZoDictionary>(context->objectForKey(HarloAirbagSubEntityToEntityName.get()));
    childEntityNames_ = childNames ? Ref<ZoDictionary>(childNames) : ZoDictionary::dictionary();

    auto alert = ZoMutableDictionary::dictionary();
    alert->setObject(clientId, "QVRClientIdentifier");
    Ref<HarloClient> client = fw->clientWithIdentifier(clientId);
    Ref<ZoString> displayName = client ? client->displayName() : nullptr;
    // Falls back to the identifier when the client is unknown or has no display name, so the host
    // finds this key filled in either way.
    alert->setObject(displayName ? displayName.get() : clientId.get(), "QVRClientLocalizedDisplayName");
    auto summaries = ZoMutableDictionary::dictionary();
    alert->setObject(summaries, "QVRChanges");
    for (const auto& e : *entityNames) {
        auto* entity = static_cast<ZoString*>(e.get());
        Ref<ZoString> dataClass = fw->dataClassNameForEntityName(entity);
        // An entity that belongs to no data class is left out of the summary altogether: its
        // identifiers are not listed and its changes are not counted.
        if (!dataClass) continue;
        // Several entities can share a data class, so the summary is looked up first and made only
        // for the first of them. Later entities add to its identifiers and counts.
        auto* summary = cast<ZoMutableDictionary>(summaries->objectForKey(dataClass));
        if (!summary) {
            Ref<ZoMutableDictionary> made = ZoMutableDictionary::dictionary();
            // The name lookup may throw. The exception is swallowed because a name is optional:
            // the entry is then built without that key and the alert still goes out.
            try {
                if (Ref<ZoString> name = fw->displayNameForDataClassName(dataClass)) made->setObject(name, "QVRLocalizedDataClassName");
            } catch (const std::exception&) {
            }
            if (Ref<ZoString> provider = fw->designatedProviderNameForDataClassName(dataClass)) {
                if (Ref<HarloClient> p = fw->clientWithIdentifier(provider)) {
                    if (Ref<ZoString> n = p->displayName()) made->setObject(n, "QVRDesignatedAppProviderDisplayName");
                    if (Ref<ZoString> t = p->clientType()) made->setObject(t, "QVRDesignatedAppProviderType");
                }
            }
            if (Ref<ZoData> image = fw->imageForDataClassName(dataClass)) made->setObject(image, "QVRDataClassImage");
            // The identifier array must be in the summary before the code below fetches it and
            // appends. The summary pointer is raw and outlives the local Ref, which works because
            // summaries now holds the object.
            made->setObject(ZoMutableArray::array(), "QVRChangeIdentifiers");
            summaries->setObject(made, dataClass);
            summary = made.get();
        }
        auto* ids = cast<ZoMutableArray>(summary->objectForKey("QVRChangeIdentifiers"));
        auto* lists = cast<ZoDictionary>(changes->objectForKey(entity));
        const std::pair<const ZoConstantString*, const char*> kinds[] = {
            {&HarloAirbagAddedRecordIdsKey, "QVRDCAAddCount"},
            {&HarloAirbagModifiedRecordIdsKey, "QVRDCAModifyCount"},
            {&HarloAirbagDeletedRecordIdsKey, "QVRDCADeleteCount"},
        };
        for (const auto& [key, countKey] : kinds) {
            auto* list = cast<ZoArray>(lists->objectForKey(key->get()));
            // An empty or absent list adds no key, so the host has to read a missing count as
            // zero.
            if (!list || !list->count()) continue;
            ids->addObjectsFromArray(list);
            auto* old = cast<ZoNumber>(summary->objectForKey(countKey));
            // Adds to the count already there. If two entities of one data class bring 2 and 3
            // added records, the first pass stores 2 and the second replaces it with 5, while the
            // identifier array grows to all 5.
            summary->setObject(ZoNumber::numberWithLongLong((old ? old->longLongValue() : 0) + static_cast<long long>(list->count())),
                               countKey);
        }
    }
    HZDLog(kManagerCategory, HZDLogDebug, "attempting dca callback with %@", alert.get());
    // The call is synchronous: the server's message is not answered until the host returns from
    // its callback.
    const bool yes = dcaCallback_(alert);
    HZDLog(kManagerCategory, HZDLogDebug, "attempted dca callback");
    return yes ? ZoArray::arrayWithObject(clientId) : nullptr;
}

void HarloConcreteUIManager::noteNewConflictsGenerated() {
    // With no callback registered the assertion is reported and the method leaves before setting
    // the reload flag. The distributed notification sets that flag by its own route, in
    // conflictsHaveChanged().
    if (!conflictsCallback_) {
        HarloAssertFailed("_conflictsCallback != nil", __FILE__, __LINE__, ZoStr("_conflictsCallback hasn't been set"));
        return;
    }
    HZDLog(kManagerCategory, HZDLogInfo, "reloading conflicts");
    {
        // The inner block releases the lock before the callback is called. The host may well call
        // conflictInformation() from there, which takes the same lock on the same thread, and a
        // std::mutex locked twice by one thread would hang. The flag is set first so that such a
        // call reloads.
        std::lock_guard<std::mutex> hold(conflictsLock_);
        reloadFlag_ = true;
    }
    HZDLog(kManagerCategory, HZDLogDebug, "noteNewConflictsGenerated, _conflictsCallback = %x",
           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(conflictsCallback_)));
    conflictsCallback_();
}

// The dialog methods from here on show nothing. Most just log, and those with an answer return a
// fixed one: null, false, or a constant.
Ref<ZoDictionary> HarloConcreteUIManager::runResolvePushersDialog(ZoDictionary*) {
    ZoLog("TresselUI framework cowardly refusing to run resolve pushers dialog");
    return nullptr;
}

void HarloConcreteUIManager::runDatabaseRebuildNotice(ZoString*, ZoArray*, ZoArray*, ZoString*, ZoString*) {
    ZoLog("TresselUI framework cowardly refusing to run rebuild database notice");
}

// The answer is the same constant whatever entities and client are named, and unlike its
// neighbours this method does not log.
ZoInteger HarloConcreteUIManager::runSyncAnchorMismatchDialog(ZoArray*, ZoString*) { return 3; }

Ref<ZoDictionary> HarloConcreteUIManager::runFirstSyncDialog(ZoArray*) {
    ZoLog("TresselUI framework cowardly refusing to run first sync Dialog");
    return nullptr;
}

Ref<ZoDictionary> HarloConcreteUIManager::runFirstSyncDialog(ZoArray*, bool) {
    ZoLog("TresselUI framework cowardly refusing to run first sync Dialog");
    return nullptr;
}

void HarloConcreteUIManager::runAccountExpiredDialog() { ZoLog(kRefusingStatus); }
void HarloConcreteUIManager::runLoginFailureDialog() { ZoLog(kRefusingStatus); }

bool HarloConcreteUIManager::runInconsistentDataDialogForDataclasses(ZoArray*) {
    ZoLog(kRefusingStatus);
    return false;
}

void HarloConcreteUIManager::runLockFailureDialogForDataclasses(ZoArray*, ZoString*) { ZoLog(kRefusingStatus); }

bool HarloConcreteUIManager::runUnregisteredClientDialog() {
    ZoLog(kRefusingStatus);
    return false;
}

void HarloConcreteUIManager::runInvalidClientVersionDialog() { ZoLog(kRefusingStatus); }
void HarloConcreteUIManager::runQuotaExceededDialog() { ZoLog(kRefusingStatus); }

void HarloConcreteUIManager::runAirbagForFirstTimeSyncers(ZoArray*, ZoSet*) {
    ZoLog("TresselUI framework cowardly refusing to run first time airbag");
}

void HarloConcreteUIManager::runSyncStatusDialog(ZoDictionary*) { ZoLog(kRefusingStatus); }

// ---- Host calls ----

void HarloConcreteUIManager::registerDCACallback(HarloDCACallback dca, HarloConflictsCallback conflicts) {
    // Replaces both callbacks at once, with no merging. Passing null for the first makes later
    // alerts be declined; passing null for the second makes noteNewConflictsGenerated() report an
    // assertion.
    dcaCallback_ = dca;
    conflictsCallback_ = conflicts;
}

// Only marks the model as stale. It does not reload or call the host, so several notifications in
// a row cost a single reload at the next conflictInformation().
void HarloConcreteUIManager::conflictsHaveChanged() {
    HZDLog(kManagerCategory, HZDLogInfo, "received HarloConflictsChangedNotification");
    std::lock_guard<std::mutex> hold(conflictsLock_);
    reloadFlag_ = true;
}

// Reads and clears the flag in one locked step, then reloads with the lock free. A notification
// that arrives during the reload sets the flag again and the next call reloads once more; clearing
// the flag after the reload would lose it.
void HarloConcreteUIManager::loadConflictInformationIfNeeded() {
    bool was = false;
    {
        std::lock_guard<std::mutex> hold(conflictsLock_);
        was = reloadFlag_;
        reloadFlag_ = false;
    }
    if (!was) return;
    conflictsModel_->reloadConflictsFromServer();
    ++reloads_;
    HZDLog(kConflictsCategory, HZDLogDebug, "conflicts model reloaded");
}

// The result follows the order of the request but can be shorter: non-strings and records found in
// neither view are dropped. The host therefore cannot pair answers with its identifiers by
// position.
Ref<ZoArray> HarloConcreteUIManager::dcaChangeInformationForIdentifiers(ZoArray* identifiers) {
    auto out = ZoMutableArray::array();
    if (!identifiers) return out;
    if (!truthView_ || !clientView_) {
        HZDLog(kManagerCategory, HZDLogWarning, "change details asked for before any airbag; none given");
        return out;
    }
    auto ids = ZoMutableArray::array();
    for (const auto& o : *identifiers)
        if (cast<ZoString>(o.get())) ids->addObject(o.get());
    Ref<ZoDictionary> truthNodes = truthView_->recordGraphNodesForRecordIdentifiers(ids);
    Ref<ZoDictionary> clientNodes = clientView_->recordGraphNodesForRecordIdentifiers(ids);
    for (const auto& o : *ids) {
        auto* t = cast<HarloRecordGraphNode>(truthNodes->objectForKey(o.get()));
        auto* c = cast<HarloRecordGraphNode>(clientNodes->objectForKey(o.get()));
        if (!t && !c) {
            HZDLog(kManagerCategory, HZDLogWarning, "no record %@ in this airbag; skipped", o.get());
            continue;
        }
        // The order matters. setupTruthNode writes the keys and change type,
        // addChildrenToTruthNode hangs the set-up children under the nodes, and the dictionary is
        // then built by reading both.
        setupTruthNode(t, c);
        addChildrenToTruthNode(t, c);
        if (Ref<ZoDictionary> d = dictionaryForQVRWithTruthNode(t, c)) out->addObject(d);
    }
    return out;
}

// Decides which keys of a record are shown and how it changed, judging by which sides exist. It
// writes into the nodes themselves, and does nothing when both are null.
void HarloConcreteUIManager::setupTruthNode(HarloRecordGraphNode* truth, HarloRecordGraphNode* client) {
    // Collects a lone record's keys, minus the entity name, which is no property, and the
    // relationships, whose records are shown as children instead.
    auto recordKeys = [](HarloRecordGraphNode* node) {
        auto keys = ZoMutableArray::array();
        Ref<ZoArray> relationships = node->relationshipNames();
        for (const auto& e : node->record()->entries()) {
            auto* key = cast<ZoString>(e.key.get());
            if (!key || key->isEqual(HarloRecordEntityNameKey.get())) continue;
            if (relationships && relationships->containsObject(key)) continue;
            keys->addObject(key);
        }
        return keys;
    };
    // With both sides present, each side gets only the keys found interesting in the comparison,
    // and its own list of them, since a key may exist on one side only. The change type is left as
    // the node has it.
    if (truth && client) {
        Ref<ZoArray> clientKeys;
        Ref<ZoArray> truthKeys = truth->interestingAttributeKeysComparedWithNode(client, &clientKeys);
        truth->setDisplayKeys(truthKeys);
        truth->setChangedKeys(truthKeys);
        client->setDisplayKeys(clientKeys);
        client->setChangedKeys(clientKeys);
    } else if (truth) {
        // A record in the truth but not with the client is one the client would delete. There is
        // nothing to compare it with, so all its plain keys are both shown and marked as changed.
        truth->setChangeType(HarloChangeTypeDelete);
        Ref<ZoArray> keys = recordKeys(truth);
        truth->setDisplayKeys(keys);
        truth->setChangedKeys(keys);
    } else if (client) {
        // The mirror case: a record only the client has is an addition, again with all its plain
        // keys marked as changed.
        client->setChangeType(HarloChangeTypeAdd);
        Ref<ZoArray> keys = recordKeys(client);
        client->setDisplayKeys(keys);
        client->setChangedKeys(keys);
    }
}

// Builds the trees below a pair of nodes. Take truth children {a, b} and client children {b, c}:
// the union is a, b, c; a is set up as a deletion, b is compared, c is an addition. The truth tree
// then receives a and b, the client tree b and c, plus a as a deletion where the client's ordering
// lists it.
void HarloConcreteUIManager::addChildrenToTruthNode(HarloRecordGraphNode* truth, HarloRecordGraphNode* client) {
    const bool adding = !truth && client;
    auto* truthSet = truth ? cast<ZoSet>(truthParentToChildren_->objectForKey(truth->recordIdentifier())) : nullptr;
    auto* clientSet = client ? cast<ZoSet>(clientParentToChildren_->objectForKey(client->recordIdentifier())) : nullptr;
    // Ends the recursion: a record with no children on either side needs no ordering and no
    // lookups.
    if ((!truthSet || !truthSet->count()) && (!clientSet || !clientSet->count())) return;
    // The truth's order is worked out first because the client's order takes it as input. A
    // missing side gets an empty dictionary, which is also what keeps the merge loops below from
    // using a null truth or client.
    Ref<ZoDictionary> truthOrder = truth ? truth->orderedSubentityIdsFromIds(truthSet, childEntityNames_) : ZoDictionary::dictionary();
    Ref<ZoDictionary> clientOrder =
        client ? client->orderedSubentityIdsFromIds(clientSet, childEntityNames_, truthOrder, adding) : ZoDictionary::dictionary();
    Ref<ZoDictionary> truthChildren = truthView_->recordGraphNodesForRecordIdentifiers(arrayOf(truthSet));
    Ref<ZoDictionary> clientChildren = clientView_->recordGraphNodesForRecordIdentifiers(arrayOf(clientSet));
    // A set, so that a child both sides have is set up once, as a pair, rather than once for each
    // side.
    auto all = ZoMutableSet::set();
    if (truthSet)
        for (Ref<ZoArray> held1 = truthSet->allObjects(); const auto& o : *held1) all->addObject(o.get());
    if (clientSet)
        for (Ref<ZoArray> held2 = clientSet->allObjects(); const auto& o : *held2) all->addObject(o.get());
    // Children are set up and given their own children before any merge. The merges below pass on
    // changeType(), which setupTruthNode has to have written by then.
    for (Ref<ZoArray> held3 = all->allObjects(); const auto& o : *held3) {
        auto* tc = cast<HarloRecordGraphNode>(truthChildren->objectForKey(o.get()));
        auto* cc = cast<HarloRecordGraphNode>(clientChildren->objectForKey(o.get()));
        setupTruthNode(tc, cc);
        addChildrenToTruthNode(tc, cc);
    }
    for (const auto& e : truthOrder->entries()) {
        auto* relationship = cast<ZoString>(e.key.get());
        for (const auto& id : *cast<ZoArray>(e.value.get()))
            if (auto* tc = cast<HarloRecordGraphNode>(truthChildren->objectForKey(id.get())))
                truth->mergeChildrenTree(tc, relationship, tc->changeType());
    }
    for (const auto& e : clientOrder->entries()) {
        auto* relationship = cast<ZoString>(e.key.get());
        // The client's order can name children that only the truth has. Those are taken from the
        // truth's nodes and merged as deletions, so the client tree also shows what would
        // disappear.
        for (const auto& id : *cast<ZoArray>(e.value.get())) {
            if (auto* cc = cast<HarloRecordGraphNode>(clientChildren->objectForKey(id.get())))
                client->mergeChildrenTree(cc, relationship, cc->changeType());
            else if (auto* tc = cast<HarloRecordGraphNode>(truthChildren->objectForKey(id.get())))
                client->mergeChildrenTree(tc, relationship, HarloChangeTypeDelete);
        }
    }
}

// The truth becomes the old value and the client the new one, each rendered against the other. An
// added record therefore has only QVRChangeNewValue and a deleted one only QVRChangeOldValue. Two
// null nodes give null, which the caller skips.
Ref<ZoDictionary> HarloConcreteUIManager::dictionaryForQVRWithTruthNode(HarloRecordGraphNode* truth,
                                                                       HarloRecordGraphNode* client) {
    if (!truth && !client) return nullptr;
    auto* present = truth ? truth : client;
    auto out = ZoMutableDictionary::dictionary();
    auto* fw = framework();
    if (Ref<ZoString> dataClass = fw->dataClassNameForEntityName(present->entityName())) {
        try {
            if (Ref<ZoString> name = fw->displayNameForDataClassName(dataClass)) out->setObject(name, "QVRDataClassName");
        } catch (const std::exception&) {
        }
    }
    if (truth) {
        // The set of nodes to compare with is empty, not null, when the other side is missing.
        Ref<ZoSet> against = client ? ZoSet::setWithObjects({client}) : ZoSet::set();
        if (Ref<ZoDictionary> d = dictionaryForRecordNode(truth, const_cast<ZoSet*>(against.get()))) out->setObject(d, "QVRChangeOldValue");
    }
    if (client) {
        Ref<ZoSet> against = truth ? ZoSet::setWithObjects({truth}) : ZoSet::set();
        if (Ref<ZoDictionary> d = dictionaryForRecordNode(client, const_cast<ZoSet*>(against.get()))) out->setObject(d, "QVRChangeNewValue");
    }
    return out;
}

// Turns a node and its subtree into plain dictionaries, for alert details and conflicts alike. A
// null node gives an empty dictionary, so the result can be stored without a test. It reads the
// keys and change types as they stand and sets none itself.
Ref<ZoDictionary> HarloConcreteUIManager::dictionaryForRecordNode(HarloRecordGraphNode* node, ZoSet* comparisonNodes) {
    auto out = ZoMutableDictionary::dictionary();
    if (!node) return out;
    auto* proxy = HarloUIHelperProxy::sharedProxy();
    // Only a node without a parent gets identity lines. The text is cut at its first newline:
    // "A\nB\nC" gives "A" as the first entry and "B\nC" as the second, and a text of one line has
    // no second entry.
    if (!node->parentNode()) {
        if (Ref<ZoAttributedString> identity = proxy->identityStringForRecordNode(node, comparisonNodes)) {
            Ref<ZoArray> pieces = identity->string()->componentsSeparatedByString(ZoStr("\n"));
            if (pieces->count() >= 1) out->setObject(pieces->objectAtIndex(0), "QVRChangeIdentityStringFirstLine");
            if (pieces->count() >= 2) {
                auto rest = ZoMutableArray::arrayWithArray(pieces);
                rest->removeObjectAtIndex(0);
                out->setObject(rest->componentsJoinedByString(ZoStr("\n")), "QVRChangeIdentityStringSecondLine");
            }
        }
    }
    if (Ref<ZoString> entityName = framework()->displayNameForEntityName(node->entityName()))
        out->setObject(entityName, "QVREntityName");
    Ref<ZoArray> displayKeys = node->displayKeys();
    // Without display keys both property entries are left out. With them both are written, though
    // either may be an empty array.
    if (displayKeys && displayKeys->count()) {
        auto keys = ZoMutableArray::arrayWithArray(displayKeys);
        // A relationship that has child nodes is shown in the subentity lists further down, so its
        // name is removed here to avoid showing it a second time as a property. The copy made
        // above leaves the node's own key list untouched.
        for (int type : {HarloChangeTypeAdd, HarloChangeTypeModify, HarloChangeTypeDelete}) {
            Ref<ZoDictionary> byRelationship = node->childNodesByRelationshipForChangeType(type);
            for (const auto& e : byRelationship->entries())
                if (auto* list = cast<ZoArray>(e.value.get()); list && list->count()) keys->removeObject(e.key.get());
        }
        Ref<ZoArray> ordered = proxy->orderedPropertyNamesForPropertyNames(keys, node, comparisonNodes);
        auto changed = ZoMutableArray::array();
        auto shown = ZoMutableArray::array();
        Ref<ZoArray> changedKeys = node->changedKeys();
        // When the helper gives no ordering, the keys are shown in the order they have.
        for (const auto& o : ordered ? *ordered : *keys) {
            auto* name = cast<ZoString>(o.get());
            if (!name) continue;
            Ref<ZoAttributedString> label = proxy->attributedStringLabelForRecordNode(node, name, comparisonNodes);
            Ref<ZoAttributedString> value = proxy->attributedStringForRecordNodePropertyName(node, name, comparisonNodes);
            // A property needs both a label and a value; lacking one, it is dropped rather than
            // shown half empty.
            if (!label || !value) continue;
            auto property = ZoMutableDictionary::dictionary();
            property->setObject(label->string(), "QVRChangePropertyLabel");
            // The length is tested first because an empty string has no character 0 to ask for an
            // attribute. An attachment on the first character makes the value that attachment,
            // with type 0; otherwise the value is the plain text, with type 2.
            ZoObject* attachment = value->length() ? value->attributeAtIndex(ZoAttachmentAttributeName.get(), 0) : nullptr;
            if (attachment) {
                property->setObject(attachment, "QVRChangePropertyValue");
                property->setObject(ZoNumber::numberWithInt(0), "QVRChangePropertyType");
            } else {
                property->setObject(value->string(), "QVRChangePropertyValue");
                property->setObject(ZoNumber::numberWithInt(2), "QVRChangePropertyType");
            }
            (changedKeys && changedKeys->containsObject(name) ? changed : shown)->addObject(property);
        }
        out->setObject(changed, "QVRChangeChangedProperties");
        out->setObject(shown, "QVRChangeDisplayProperties");
    }
    const std::pair<int, const char*> kinds[] = {
        {HarloChangeTypeAdd, "QVRChangeAddedSubentities"},
        {HarloChangeTypeModify, "QVRChangeModifiedSubentities"},
        {HarloChangeTypeDelete, "QVRChangeDeletedSubentities"},
    };
    // Children are grouped by change type, and the relationship names are dropped: children of
    // different relationships end up in one list. A kind with no children gets no key.
    for (const auto& [type, key] : kinds) {
        Ref<ZoDictionary> byRelationship = node->childNodesByRelationshipForChangeType(type);
        if (!byRelationship || !byRelationship->count()) continue;
        auto list = ZoMutableArray::array();
        for (const auto& e : byRelationship->entries()) {
            auto* children = cast<ZoArray>(e.value.get());
            if (!children) continue;
            for (const auto& c : *children) {
                auto* child = cast<HarloRecordGraphNode>(c.get());
                if (!child) continue;
                // Narrows the comparison for the next level: from each node compared with, it
                // takes the child that has the same record identifier. A child without a
                // counterpart is rendered against an empty set.
                auto against = ZoMutableSet::set();
                if (comparisonNodes)
                    for (Ref<ZoArray> held4 = comparisonNodes->allObjects(); const auto& cmp : *held4) {
                        Ref<ZoDictionary> below = static_cast<HarloRecordGraphNode*>(cmp.get())->childNodesByRecordIdentifier();
                        if (ZoObject* same = below->objectForKey(child->recordIdentifier())) against->addObject(same);
                    }
                list->addObject(dictionaryForRecordNode(child, against));
            }
        }
        if (list->count()) out->setObject(list, key);
    }
    return out;
}

// Describes all conflicts in three parts. Identifiers and ranges run in parallel, one entry per
// conflict, and the data class entries say where each class begins. With 2 conflicts in one class
// and 3 in the next, the starts are 0 and 2 and both arrays hold 5 entries.
Ref<ZoDictionary> HarloConcreteUIManager::conflictInformation() {
    loadConflictInformationIfNeeded();
    auto identifiers = ZoMutableArray::array();
    auto classes = ZoMutableDictionary::dictionary();
    auto ranges = ZoMutableArray::array();
    for (Ref<ZoArray> held5 = conflictsModel_->dataClasses(); const auto& o : *held5) {
        auto* dataClass = cast<DataClassObject>(o.get());
        if (!dataClass) continue;
        HZDLog(kConflictsCategory, HZDLogDebug, "building conflicts for dataclass %@", dataClass->name());
        Ref<ZoArray> rangesPerDC;
        Ref<ZoArray> sorted = conflictsModel_->sortedConflictsForDataClassSimilarConflictsRanges(dataClass->name(), &rangesPerDC);
        HZDLog(kConflictsCategory, HZDLogDebug, "_conflictsModel gave sorted conflicts of %@\n\nrangesPerDC is %@", sorted.get(),
               rangesPerDC.get());
        // A data class without conflicts gets no entry, so no two entries share a start index.
        if (!sorted || !sorted->count()) continue;
        // Has to be read before the loop appends, as it is the position of this class's first
        // conflict in the joint list.
        const ZoUInteger start = identifiers->count();
        for (ZoUInteger i = 0; i < sorted->count(); ++i) {
            identifiers->addObject(static_cast<ConflictCollection*>(sorted->objectAtIndex(i))->uuid());
            auto* range = rangesPerDC && i < rangesPerDC->count() ? cast<ZoNumber>(rangesPerDC->objectAtIndex(i)) : nullptr;
            const ZoUInteger value = range ? range->unsignedLongLongValue() : 0;
            // The model's values count within one data class, so the class's start is added to fit
            // the joint list: with start 2, a value of 1 becomes 3. Zero is kept as 0 whatever the
            // start, and a missing range is treated as 0 too, which keeps the arrays equally long.
            ranges->addObject(ZoNumber::numberWithUnsignedLongLong(value ? value + start : 0));
        }
        auto entry = ZoMutableDictionary::dictionary();
        if (Ref<ZoString> name = dataClass->displayName()) entry->setObject(name, "QVRLocalizedDataClassName");
        entry->setObject(ZoNumber::numberWithUnsignedLongLong(start), "QVRConflictDataClassIndex");
        classes->setObject(entry, dataClass->name());
    }
    auto out = ZoMutableDictionary::dictionary();
    out->setObject(identifiers, "QVRChangeIdentifiers");
    out->setObject(classes, "QVRConflictDataClassIndicies");
    out->setObject(ranges, "QVRConflictSimilarConflictRanges");
    HZDLog(kConflictsCategory, HZDLogDebug, "conflict information returning %@", out.get());
    return out;
}

// Returns one array of versions for each matching conflict, and adds nothing for an unknown
// identifier. It works on the model as it stands and does not reload, so that identifiers obtained
// from conflictInformation() are not swapped out between the two calls.
Ref<ZoArray> HarloConcreteUIManager::conflictInformationForIdentifiers(ZoArray* identifiers) {
    auto out = ZoMutableArray::array();
    if (!identifiers) return out;
    Ref<ZoArray> collections = conflictsModel_->conflicts();
    auto* fw = framework();
    for (const auto& id : *identifiers) {
        for (const auto& o : *collections) {
            auto* collection = static_cast<ConflictCollection*>(o.get());
            if (!collection->uuid() || !collection->uuid()->isEqual(id.get())) continue;
            auto versions = ZoMutableArray::array();
            // A copy of the entries, which stays valid however long the dictionary itself lives.
            // Both the outer loop and the loop over the other versions walk it.
            auto entries = collection->rootNodesByClientId()->entries();
            for (const auto& e : entries) {
                auto* clientId = cast<ZoString>(e.key.get());
                auto* root = cast<HarloRecordGraphNode>(e.value.get());
                if (!clientId || !root) continue;
                // Each version is rendered against all the others. With versions x, y and z, x is
                // compared with {y, z}. The test below is on the node's address, so two versions
                // with equal content still count as different.
                auto others = ZoMutableSet::set();
                for (const auto& other : entries)
                    if (other.value.get() != root) others->addObject(other.value.get());
                Ref<HarloClient> client = fw->clientWithIdentifier(clientId);
                Ref<ZoDictionary> value = dictionaryForRecordNode(root, others);
                Ref<ZoData> image = client ? fileBytes(client->imagePath()) : nullptr;
                Ref<ZoString> name = client ? client->displayName() : nullptr;
                // A client that is unknown or nameless is shown as this computer, so the name
                // stored below is filled in for such versions as well.
                if (!name) {
                    HZDLog(kConflictsCategory, HZDLogDebug, "Display Dame is nil for clientId: %@. Using 'This Computer' instead",
                           clientId);
                    name = localized("This Computer");
                }
                auto version = ZoMutableDictionary::dictionary();
                version->setObject(name, "QVRClientLocalizedDisplayName");
                version->setObject(clientId, "QVRClientIdentifier");
                version->setObject(value, "QVRConflictValue");
                if (image) version->setObject(image, "QVRClientImage");
                versions->addObject(version);
            }
            out->addObject(versions);
        }
    }
    HZDLog(kConflictsCategory, HZDLogDebug, "conflictInformationForIdentifiers %@ returning %@", identifiers, out.get());
    return out;
}

// Winners and conflicts are paired by position. A null list counts as length 0, and lists of
// different length, such as 2 winners for 1 conflict, change nothing at all, because a guess at
// the pairing could pick the wrong version.
void HarloConcreteUIManager::setConflictWinners(ZoArray* winners, ZoArray* identifiers) {
    const ZoUInteger nw = winners ? winners->count() : 0;
    const ZoUInteger ni = identifiers ? identifiers->count() : 0;
    if (nw != ni) {
        HZDLog(kConflictsCategory, HZDLogError,
               "%llu winners for %llu conflicts: the two lists must pair up; no winner set", static_cast<unsigned long long>(nw),
               static_cast<unsigned long long>(ni));
        return;
    }
    // An empty request returns before the save, which also leaves the clients noted by an earlier
    // call as they were.
    if (!ni) return;
    Ref<ZoArray> collections = conflictsModel_->conflicts();
    // A set, because one client is often the source of several conflicts and should be synced
    // once.
    auto sources = ZoMutableSet::set();
    for (ZoUInteger i = 0; i < ni; ++i) {
        auto* winner = cast<ZoString>(winners->objectAtIndex(i));
        ZoObject* id = identifiers->objectAtIndex(i);
        // A winner that is not a string skips just its own pair; the remaining pairs are still
        // applied.
        if (!winner) continue;
        for (const auto& o : *collections) {
            auto* collection = static_cast<ConflictCollection*>(o.get());
            if (!collection->uuid() || !collection->uuid()->isEqual(id)) continue;
            HZDLog(kConflictsCategory, HZDLogInfo, "Setting winner %@ on conflict collection %@", winner, collection);
            // The winner is set before the collection is queued, and nothing is saved until the
            // loop is done, so one saveAndReload() covers all the pairs.
            collection->setTentativeWinner(winner);
            conflictsModel_->addConflictToBeCommitted(collection);
            if (Ref<ZoSet> s = collection->sourceIdentifiers())
                for (Ref<ZoArray> held6 = s->allObjects(); const auto& c : *held6) sources->addObject(c.get());
        }
    }
    HZDLog(kConflictsCategory, HZDLogDebug, "Pre-Save Conflicts now look like %@", conflictsModel_->conflicts().get());
    conflictsModel_->saveAndReload();
    HZDLog(kConflictsCategory, HZDLogDebug, "Post-Save Conflicts now look like %@", conflictsModel_->conflicts().get());
    // Kept for syncConflictSelections(). The list is replaced, not extended, so it holds the
    // sources of the latest call that saved.
    clientsToSync_ = sources->allObjects();
}

void HarloConcreteUIManager::setConflictWinner(ZoString*, ZoString*) {
    HarloThouShallNotSubclass(ZoStr("HarloUIManager"), this, "setConflictWinner:forConflictWithIdentifier:");
}

// Starts a sync for the clients whose conflicts were just settled. Identifiers that no longer lead
// to a client are dropped, and with none left no sync group is set.
void HarloConcreteUIManager::syncConflictSelections() {
    HZDLog(kConflictsCategory, HZDLogInfo, "Syncing conflict selections");
    auto clients = ZoMutableArray::array();
    if (clientsToSync_)
        for (const auto& id : *clientsToSync_)
            if (Ref<HarloClient> c = framework()->clientWithIdentifier(cast<ZoString>(id.get()))) clients->addObject(c);
    if (clients->count()) framework()->setOneShotSyncGroupWithClients(clients);
    // Cleared after use, so calling this again without new winners starts no sync.
    clientsToSync_ = nullptr;
}

// ---- AirbagDetailModel ----

Ref<AirbagDetailModel> AirbagDetailModel::initWithTruthRecordNode(HarloRecordGraphNode* truth, HarloRecordGraphNode* client) {
    // Both nodes are held by reference, and either may be null: no truth means an addition, no
    // client a deletion. The texts are not made here but on first request.
    auto m = make<AirbagDetailModel>();
    m->truth_ = truth;
    m->client_ = client;
    return m;
}

Ref<ZoAttributedString> AirbagDetailModel::displayStringForClient() {
    // A separate flag marks the work as done, since the text itself may be null and would
    // otherwise be asked for again at each call. It also means the text stays as first made, even
    // if the node changes later.
    if (!clientDone_) {
        clientDone_ = true;
        // The comparison set is a temporary that lives until the end of the statement, which
        // covers the call. It is null when there is no truth node to compare with.
        if (client_)
            clientString_ = HarloUIHelperProxy::sharedProxy()->attributedStringForRecordNode(
                client_, truth_ ? ZoSet::setWithObjects({truth_.get()}).get() : nullptr);
    }
    return clientString_;
}

Ref<ZoAttributedString> AirbagDetailModel::displayStringForTruth() {
    // The same as for the client with the sides exchanged: cached by flag, null without a truth
    // node, and compared with the client when there is one.
    if (!truthDone_) {
        truthDone_ = true;
        if (truth_)
            truthString_ = HarloUIHelperProxy::sharedProxy()->attributedStringForRecordNode(
                truth_, client_ ? ZoSet::setWithObjects({client_.get()}).get() : nullptr);
    }
    return truthString_;
}

Ref<ZoString> AirbagDetailModel::identityString() {
    // Cached like the display strings. The result is a single line made from an identity text that
    // may have several.
    if (identityDone_) return identity_;
    identityDone_ = true;
    auto* proxy = HarloUIHelperProxy::sharedProxy();
    Ref<ZoAttributedString> text;
    // The client's node is preferred when both exist, so the identity shown is the one after the
    // change.
    if (client_ && truth_) text = proxy->identityStringForRecordNode(client_, ZoSet::setWithObjects({truth_.get()}));
    else if (truth_) text = proxy->identityStringForRecordNode(truth_, nullptr);
    else if (client_) text = proxy->identityStringForRecordNode(client_, nullptr);
    // With neither node, or no identity from the helper, four dashes stand in. They contain no
    // newline and pass unchanged through the last branch.
    Ref<ZoString> plain = text ? text->string() : ZoStr("----");
    Ref<ZoArray> lines = plain->componentsSeparatedByString(ZoStr("\n"));
    auto* second = lines->count() >= 2 ? cast<ZoString>(lines->objectAtIndex(1)) : nullptr;
    // Three or more lines with text in the second are joined with commas: "A\nB\nC" becomes "A, B,
    // C".
    if (lines->count() > 2 && second && second->length()) {
        identity_ = lines->componentsJoinedByString(ZoStr(", "));
    } else if (lines->count() == 2 && second && second->length()) {
        // Exactly two lines go through the host's localized format, so a translation can change
        // the order or the punctuation. The numbered placeholders are filled by text replacement,
        // and "A\nB" gives "A, B" with the format as written here.
        Ref<ZoString> format = hostLocalized("%1$@, %2$@");
        identity_ = format->stringByReplacingOccurrencesOfString(ZoStr("%1$@"), cast<ZoString>(lines->objectAtIndex(0)))
                        ->stringByReplacingOccurrencesOfString(ZoStr("%2$@"), second);
    } else {
        // Reached with one line or with an empty second line. Newlines are removed with nothing in
        // their place: "A\n" becomes "A" without a trailing comma, and "A\n\nB" becomes "AB".
        identity_ = plain->stringByReplacingOccurrencesOfString(ZoStr("\n"), ZoStr(""));
    }
    return identity_;
}

}  // namespace syncui
