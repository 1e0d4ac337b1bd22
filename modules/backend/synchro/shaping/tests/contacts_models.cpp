/*
 * Builds two phone descriptions as nested dictionaries and runs a whole sync of one of them
 * against a simulated device kept in a folder. The small value helpers make the entries that
 * phoneA and phoneB put into a PhoneModel, whose keys map supplies both the entity names of the
 * session and the keys listed per entity. syncOnce places a model in a SimService, builds the
 * phone and conduit over it, attaches the transport, opens a session if setup succeeded, and
 * synchronizes. Results are copied out before the objects are torn down. Calls on the same folder
 * work on the same device and stores directories.
 */
#include "contacts_models.hpp"

#include "engine/SyncConduitManager.hpp"
#include "engine/TQPhone.hpp"
#include "shaping/ContactManager.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace tressel;

namespace contacts_teste {

// Values are object references, so one result can be a value of another call: props({{"street",
// props({{"maxLength", num(40)}})}}) gives a dictionary inside a dictionary.
Ref<ZoDictionary> props(std::initializer_list<std::pair<const char*, Ref<ZoObject>>> entries) {
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : entries) d->setObject(v, ZoStr(k));
    return d;
}
Ref<ZoObject> yes() { return ZoNumber::numberWithBool(true); }
Ref<ZoObject> num(int n) { return ZoNumber::numberWithInt(n); }
Ref<ZoObject> str(const char* s) { return ZoStr(s); }

namespace {
// Each pair becomes a small dictionary, so {"mobile", "CELL"} turns into originalValue "mobile"
// and mappedValue "CELL". The array keeps the order in which the pairs are written.
Ref<ZoArray> mappings(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    auto list = ZoMutableArray::array();
    for (auto& [o, m] : pairs) list->addObject(props({{"originalValue", str(o)}, {"mappedValue", str(m)}}));
    return list;
}

}  // namespace

// The names come out sorted because keys is a std::map. An entity exists for the sync just by
// having an entry there, so erasing the entry removes it from the session as well.
std::vector<std::string> PhoneModel::entities() const {
    std::vector<std::string> out;
    for (auto& [e, _] : keys) out.push_back(e);
    return out;
}

namespace {
// The entity name key comes first, then the keys both phones share, then the extras of the one
// phone.
std::vector<std::string> contactKeysWith(std::initializer_list<const char*> more) {
    std::vector<std::string> k = {E, "first name", "last name", "company name", "birthday", "notes", "phone numbers",
                                  "email addresses", "street addresses"};
    for (auto* m : more) k.push_back(m);
    return k;
}

}  // namespace

// Phone A: vCard 2.1, one 20-character name field, no company field, a
// number per sub-type (home, work, mobile), one e-mail, the whole address
// in a 40-character street field, ASCII only, malformed e-mails dropped and
// the "+" dropped from numbers that are not all digits; no groups.
PhoneModel phoneA() {
    PhoneModel m;
    m.dataClass = props({{"DataClassManagerClassName", str("ContactManager")},
                         {"MimeType", str("text/x-vcard")},
                         {"Parser", str("VCardParser")},
                         {"onlyAsciiCharacters", yes()},
                         {"removeInvalidEmailAddresses", yes()},
                         {"noPlusCharIfAtLeastOneNonDigitChar", yes()},
                         {"needsFullAddressInStreetField", yes()}});
    // The last-name and street formatters are required by this phone's data class: without either
    // of them the sync ends with an error. The type mappings name home, work and mobile, and the
    // sync test expects a number of type "other" to stay off the card.
    m.formatting = props({
        {kContact.c_str(), props({{"last name", props({{"maxLength", num(20)}})}})},
        {kPhone.c_str(), props({{"type", props({{"relationshipConstraint", str("perSubType")},
                                                {"mappings", mappings({{"home", "HOME"}, {"work", "WORK"}, {"mobile", "CELL"}})}})}})},
        {kMail.c_str(), props({{"value", props({{"relationshipConstraint", str("global")}, {"relationshipSize", num(1)}})}})},
        {kAddress.c_str(), props({{"street", props({{"maxLength", num(40)}})}})},
    });
    m.keys[kContact] = contactKeysWith({});
    m.keys[kPhone] = {E, "type", "value", "contact"};
    m.keys[kMail] = {E, "type", "value", "contact"};
    m.keys[kAddress] = {E, "type", "street", "city", "postal code", "country", "contact"};
    return m;
}

// Phone B: vCard 3.0, groups, first, last and company fields, URLs with a
// default scheme, a default birthday, the Series 40 cap of 5 and no new lines.
PhoneModel phoneB() {
    PhoneModel m;
    m.dataClass = props({{"DataClassManagerClassName", str("ContactManager")},
                         {"MimeType", str("text/x-vcard")},
                         {"Parser", str("QLOSyncVCard30Parser")},
                         {"hasGroups", yes()},
                         {"defaultSchemaForURLs", str("http")},
                         {"defaultBirthday", str("1970-01-01")},
                         {"nokiaSeries40ContactMaxDetails", num(5)},
                         {"noNewLines", yes()}});
    // Phone numbers, e-mails and URLs have no formatter here, so no type mapping narrows them: a
    // number of type "other" does reach this phone.
    m.formatting = props({
        {kContact.c_str(), props({{"first name", props({{"maxLength", num(30)}})},
                                  {"last name", props({{"maxLength", num(30)}})},
                                  {"company name", props({{"maxLength", num(40)}})}})},
    });
    // These two extra keys lead from a contact to the URL and Group records, whose own keys are
    // listed below.
    m.keys[kContact] = contactKeysWith({"URLs", "parent groups"});
    m.keys[kPhone] = {E, "type", "value", "contact"};
    m.keys[kMail] = {E, "type", "value", "contact"};
    m.keys[kAddress] = {E, "type", "street", "city", "postal code", "country", "contact"};
    m.keys[kURL] = {E, "type", "value", "contact"};
    // This entry belongs with hasGroups above. A model that asks for groups without it ends its
    // sync with an error.
    m.keys[kGroup] = {E, "name", "members"};
    return m;
}

namespace {

// Turns the C++ map into the form the engine description takes under HarloClientEntitiesKey:
// entity name to array of key names.
Ref<ZoDictionary> entitiesOf(const std::map<std::string, std::vector<std::string>>& keys) {
    auto out = ZoMutableDictionary::dictionary();
    for (auto& [entity, names] : keys) {
        auto list = ZoMutableArray::array();
        for (auto& n : names) list->addObject(ZoStr(n));
        out->setObject(list, ZoStr(entity));
    }
    return out;
}

// Makes the background start look like a plain call: it spins the run loop of the calling thread
// until the callback has stored the session. The result is null if no session came.
Ref<HarloSession> begin(HarloClient* client, const ZoArray* entities) {
    Ref<HarloSession> session;
    bool begun = false;
    HarloSession::beginSessionInBackgroundWithClient(client, entities, [&](HarloClient*, HarloSession* s) {
        session = s;
        begun = true;
    });
    // The wait ends as soon as the callback has run, or after 6000 turns of at most 0.01 s each,
    // about a minute of waiting.
    for (int i = 0; i < 6000 && !begun; ++i)
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode.get(), 0.01, true);
    return session;
}

}  // namespace

SyncOutcome syncOnce(const PhoneModel& model, HarloClient* client, const std::filesystem::path& folder,
                     const simphone::Scenario& scenario) {
    // The model names its manager by the string "ContactManager" alone, so the class has to be
    // registered before the conduit is built from that description.
    shaping::ContactManager::registerClass();
    SyncOutcome out;
    std::filesystem::create_directories(folder / "stores");
    auto names = ZoMutableArray::array();
    for (auto& e : model.entities()) names->addObject(ZoStr(e));
    simphone::SimService service;
    // One data class, "Contacts", carries contacts and groups alike. The same name returns in the
    // transport's calls, in the device file Contacts.records and in the store Contacts.db.
    auto classes = ZoDictionary::dictionaryWithObjectForKey(model.dataClass, ZoStr("Contacts"));
    service.description = props({{"SyncDataClasses", classes}, {"Formatting", model.formatting}});
    service.engineDescription = ZoDictionary::dictionaryWithObjectForKey(entitiesOf(model.keys), HarloClientEntitiesKey.get());
    service.client = client;
    service.folder = ZoStr((folder / "stores").string());
    auto phone = engine::TQPhone::initWithDelegate(&service);
    auto conduit = engine::SyncConduitManager::initWithServicePhone<engine::SyncConduitManager>(&service, phone, client,
                                                                                               nullptr, names);
    auto transport = simphone::SimTransport::transportFromFolder(scenario, folder / "device");
    // The transport is attached before any session is opened, and it stays at hand here because
    // its calls and its error are part of the outcome.
    conduit->setTransport(transport);
    Ref<HarloSession> session;
    // A description that failed setup gets no session, yet synchronizeDevice is still called
    // below, and the error is then read from the transport.
    if (!conduit->setupError()) {
        session = begin(client, names);
        conduit->setCurrentSession(session);
    }
    conduit->synchronizeDevice();
    out.calls = transport->calls;
    // The refusals and the published set are copied while the conduit is still whole, before the
    // teardown below.
    out.refusals = conduit->refusals() ? static_ref_cast<ZoDictionary>(conduit->refusals()->copy()) : nullptr;
    if (auto list = cast<ZoSet>(conduit->propertyForKey(ZoStr("ContactsListFromPhoneKey"))))
        out.published = static_ref_cast<ZoSet>(list->copy());
    // A session that ended by itself is left alone; one still in another state is cancelled so
    // that it does not stay open into the next sync of the same client.
    if (session && session->state() != HarloSession::Finished && session->state() != HarloSession::Cancelled)
        session->cancelSyncing();
    // Teardown goes from the device manager to the phone, and the device manager is reached just
    // when setup succeeded.
    if (!conduit->setupError()) conduit->deviceManager()->invalidate();
    phone->invalidate();
    out.error = transport->error();
    return out;
}

}  // namespace contacts_teste
