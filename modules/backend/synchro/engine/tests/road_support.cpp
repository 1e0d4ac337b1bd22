/*
 * Runs a sync against a script instead of a phone. The scripted methods pass through step(), which
 * journals the call, runs the script's callback and throws if the script names that step; what
 * survives then hands back the error or value the script holds. One RoadScript is shared by raw
 * pointer between the phone, the managers, the device manager and the negotiator, so it must
 * outlive them. scriptedManager() builds the conduit manager over the phone, and the factory
 * overrides create the device manager and the negotiator when the engine asks for them.
 */
#include "road_support.hpp"

#include <stdexcept>

#include "engine/HarloSession+QLO.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNotificationCenter.hpp"

using namespace zo;
using namespace engine;
using namespace tressel;

namespace engine_teste {

namespace {

// The name is journaled before anything can throw, so a step that fails still shows in the
// journal. The callback comes next and may block or throw on its own account. An empty throwAt
// matches no step, because the names passed in are not empty.
void step(RoadScript* s, const std::string& name) {
    s->journal.push_back(name);
    if (s->atStep) s->atStep(name);
    if (s->throwAt != name) return;
    switch (s->throwKind) {
        case Throw::Cancelled:
            ZoException::raise(HarloSessionCancelledException, "cancelled at %s", name.c_str());
        case Throw::Platform:
            ZoException::raise(ZoInvalidArgumentException, "raised at %s", name.c_str());
        case Throw::Cpp:
            throw std::runtime_error("thrown at " + name);
        case Throw::None:
            break;
    }
}

// Leaves the caller's error untouched when the script has none, so success is seen as an error
// that was not written.
void fill(Ref<ZoError>* out, const Ref<ZoError>& e) {
    if (e) *out = e;
}

class Device : public QLOSyncDeviceManager {
public:
    RoadScript* s = nullptr;
    void openConnectionWithError(Ref<ZoError>* error) override {
        step(s, "open");
        fill(error, s->openError);
    }
    void disableDeviceDataClass(const ZoString* dc) override { step(s, "disable " + dc->utf8()); }
    // Three outcomes that the road tells apart: null with an error, null without one, and a list
    // that may be empty. The error is looked at first, so it wins over noDataClasses.
    Ref<ZoArray> deviceDataClassesToSyncWithError(Ref<ZoError>* error) override {
        step(s, "classes");
        if (s->dataClassesError) {
            *error = s->dataClassesError;
            return nullptr;
        }
        if (s->noDataClasses) return nullptr;
        auto a = ZoMutableArray::array();
        for (const auto& w : s->wanted) a->addObject(ZoStr(w));
        return a;
    }
    void endOfPushPhase() override { step(s, "endOfPush"); }
    Ref<ZoError> willEnterMinglePhase() override {
        step(s, "mingle");
        return s->mingleError;
    }
    void commitOnPhoneWithError(Ref<ZoError>* error) override {
        step(s, "commit");
        fill(error, s->commitError);
    }
    void endOfUpdateWithError(Ref<ZoError>* error) override {
        step(s, "endOfUpdate");
        fill(error, s->endOfUpdateError);
    }
    void closeConnectionWithError(Ref<ZoError>* error) override {
        step(s, "close");
        *error = otherError(99);  // never the sync's error
    }
    void invalidate() override { step(s, "invalidate"); }
};

class Negociator : public QLOSyncNegociator {
public:
    RoadScript* s = nullptr;
    int rounds = 0;
    void beginNegociation() override { step(s, "begin"); }
    bool endNegociationAndDirty() override {
        step(s, "end");
        // Counts the calls made so far: with dirtyRounds 2 the answers are true, true, false; with
        // 0 the first round already ends clean. The count belongs to this object, so a new
        // negotiator starts again at 0.
        return rounds++ < s->dirtyRounds;
    }
};

class Manager : public DataClassManager {
public:
    RoadScript* s = nullptr;
    std::string name;
    bool slow = false;
    void prepareAssemblers() override {}
    Ref<ZoString> standardDataClassName() const override { return HarloDataClass_Contacts.get(); }
    Ref<ZoString> localizedDataClassName() const override { return ZoStr("Phone " + name); }
    // The entity is the contact one whatever data class name the manager was made for.
    Ref<ZoArray> entities() const override { return ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get()); }
    void setDeviceManager(QLOSyncDeviceManager*) override { step(s, "setDeviceManager " + name); }
    void preNegociateSynchronizationModeWithNegociator(QLOSyncNegociator*, bool reset, bool forceSlow) override {
        step(s, std::string("prenego") + (reset ? " reset" : "") + (forceSlow ? " slow" : ""));
    }
    bool negociateSynchronizationModeWithNegociator(QLOSyncNegociator*, bool, bool forceSlow,
                                                    Ref<ZoError>* error) override {
        step(s, "nego");
        // A failed negotiation is told by the error alone; the return value is true here as on
        // success.
        if (s->negotiationError) {
            *error = s->negotiationError;
            return true;
        }
        auto* session = SyncConduitManager::defaultManager()->currentSession();
        const bool askedAll = negociatePushAllRecordsForEntities(session, entities());
        slow = askedAll || forceSlow;
        // The session is told about a slow sync only if the wish came from forceSlow. When the
        // session itself asked for all records, it already knows.
        if (slow && !askedAll) session->clientWantsToPushAllRecordsForEntityNames(entities());
        s->slow = slow;
        return true;
    }
    bool isSlowSyncing() const override { return slow; }
    void willStartSync() override { step(s, "willStart"); }
    void processChangesFromDeviceWithError(Ref<ZoError>* error) override {
        step(s, "push");
        if (s->pushError) {
            *error = s->pushError;
            return;
        }
        auto* session = SyncConduitManager::defaultManager()->currentSession();
        for (const auto& [id, first] : s->device) {
            // A fast sync pushes just the identifiers in changedOnDevice. The loop walks the
            // device's records, so an identifier listed there but absent from the device pushes
            // nothing, and no deletion is sent.
            if (!slow && !s->changedOnDevice.count(id)) continue;
            auto r = ZoMutableDictionary::dictionary();
            r->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
            r->setObject(ZoStr(first), HarloAttribute_Contacts_Contact_FirstName.get());
            session->pushChangesFromRecord(r, ZoStr(id));
        }
    }
    void endOfChangesFromDevice() override { step(s, "endOfChanges"); }
    void setSnapShotForPullPhase(HarloRecordSnapshot* snapshot) override {
        step(s, snapshot ? "snapshot" : "no snapshot");
    }
    void processChangesFromEngineWithError(Ref<ZoError>* error) override {
        step(s, "pull");
        if (s->pullError) {
            *error = s->pullError;
            return;
        }
        auto* session = SyncConduitManager::defaultManager()->currentSession();
        auto changes = session->changeEnumeratorForEntityNames(entities());
        int next = 100;
        while (auto c = changes->nextObject()) {
            std::string id = c->recordIdentifier()->utf8();
            // A record already known to the phone keeps its "Contacts:" identifier; another one
            // gets a phone identifier, the first being "Contacts:100". Numbering restarts at 100
            // in each pull, so scripts should keep their own identifiers below that.
            std::string newId = id.rfind("Contacts:", 0) == 0 ? id : "Contacts:" + std::to_string(next++);
            if (c->type() == HarloChangeTypeDelete) {
                s->device.erase(id);
            } else {
                auto* first = cast<ZoString>(c->record()->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get()));
                s->device[newId] = first ? first->utf8() : "";
                s->received[newId] = s->device[newId];
            }
            // The new identifier is handed over only when it differs, so that later syncs can name
            // the record as the phone does.
            session->clientAcceptedChangesForRecordWithIdentifier(c->recordIdentifier(), nullptr,
                                                                  newId == id ? nullptr : ZoStr(newId).get());
        }
    }
    void endOfSync() override {
        step(s, "endOfSync");
        if (s->endOfSyncRaises) ZoException::raise(ZoGenericException, "the store cannot be committed");
    }
};

}  // namespace

// A notification without a dictionary as its user info is dropped, so indexes in the list count
// just those that carry one.
void ScriptedTransport::operation(async::QLOAYOperation*, ZoNotification* n) {
    if (auto* info = cast<ZoDictionary>(n->userInfo())) notifications.emplace_back(info);
}

Ref<QLOSyncDeviceManager> ScriptedConduitManager::deviceManagerWithTransport(SyncTransport*, ZoDictionary*) {
    auto d = make<Device>();
    d->s = script;
    return d;
}

Ref<QLOSyncNegociator> ScriptedConduitManager::negociatorWithHarloSession(HarloSession*) {
    auto n = make<Negociator>();
    n->s = script;
    return n;
}

Ref<ScriptedPhone> ScriptedPhone::phoneWithDataClasses(const std::vector<std::string>& dataClasses, RoadScript* script) {
    auto classes = ZoMutableDictionary::dictionary();
    for (const auto& dc : dataClasses) classes->setObject(ZoMutableDictionary::dictionary(), ZoStr(dc));
    // The description has the shape {"SyncDataClasses": {name: {}}}. An empty list of names still
    // writes the key, with an empty dictionary under it.
    auto description = ZoDictionary::dictionaryWithObjectForKey(classes, ZoStr("SyncDataClasses"));
    auto phone = make<ScriptedPhone>();
    phone->initBase(description);
    phone->script = script;
    return phone;
}

Ref<DataClassManager> ScriptedPhone::managerForDeviceDataClass(const ZoString* dc) {
    if (managersFail) return TQPhone::managerForDeviceDataClass(dc);
    // One manager is kept for each data class, because its slow flag is set in the negotiation and
    // read again in the push.
    if (auto* m = cast<DataClassManager>(managers_->objectForKey(dc))) return m;
    auto m = make<Manager>();
    m->s = script;
    m->name = dc->utf8();
    managers_->setObject(m, const_cast<ZoString*>(dc));
    return m;
}

Ref<ScriptedConduitManager> scriptedManager(RoadScript* script, HarloClient* client, HarloSession* session,
                                            ScriptedTransport* transport, const std::vector<std::string>& entities,
                                            ZoMutableDictionary* settings) {
    // The phone offers Contacts alone, even when the entity list names more. It gets the script
    // before the conduit manager is initialised, since managers may be asked for during that
    // initialisation.
    auto phone = ScriptedPhone::phoneWithDataClasses({"Contacts"}, script);
    auto list = ZoMutableArray::array();
    for (const auto& e : entities) list->addObject(ZoStr(e));
    auto m = SyncConduitManager::initWithServicePhone<ScriptedConduitManager>(nullptr, phone, client, settings, list);
    m->script = script;
    m->setTransport(transport);
    // Without a session the manager can still be built, but a sync over it has to stop before the
    // steps that use the current session.
    if (session) m->setCurrentSession(session);
    return m;
}

// The domain differs from the sync's own, which lets a test see whether the road wrapped an error
// or passed it on.
Ref<ZoError> otherError(ZoInteger code) { return ZoError::errorWithDomain(ZoStr("Other"), code, nullptr); }

}  // namespace engine_teste
