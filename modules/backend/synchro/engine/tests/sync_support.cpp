/*
 * Runs contact synchronization for the tests in two ways: inside the test process through
 * SyncStack, and as a child process through runHost. In process, a recording contact manager
 * writes what it is told to a journal that its instances share through a static pointer; a test
 * sets that pointer to collect lines. A stack is built first, then given a session with
 * beginSession, and its destructor winds both down. runHost turns the child's output into a
 * HostOutcome, whose accessors read the property list found there. The remaining helpers make
 * cards and records and inspect store files through external commands.
 */
#include "sync_support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "os/contexto.hpp"
#include "os/processo.hpp"
#include "tressel/HarloClient.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;

namespace engine_teste {

ZO_DEFINE_CLASS(RecContactManager, simphone::SimContactManager)

std::vector<std::string>* RecContactManager::journal = nullptr;

namespace {
// Null gets a visible word, so a missing identifier still leaves a readable journal line.
std::string s(const ZoObject* o) {
    if (!o) return "(none)";
    if (auto* t = cast<ZoString>(const_cast<ZoObject*>(o))) return t->utf8();
    return o->description()->utf8();
}
// Joins the identifier and whichever names are present, for example "id Ana Silva". An absent name
// leaves no double space behind.
std::string names(shaping::GenericDataClass* object) {
    auto* r = object->mutableDictionary();
    std::string out = s(object->masterIdentifier());
    if (auto* first = r->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())) out += " " + s(first);
    if (auto* last = r->objectForKey(HarloAttribute_Contacts_Contact_LastName.get())) out += " " + s(last);
    return out;
}
// Without a journal the line is dropped, so the manager also works in tests that do not record.
void note(const std::string& line) {
    if (RecContactManager::journal) RecContactManager::journal->push_back(line);
}
}  // namespace

// Must run before a conduit is built, because the service description names its manager class only
// by string. Each SyncStack calls it, so it is run repeatedly.
void RecContactManager::registerClass() {
    simphone::registerSimContacts();
    DataClassManager::registerManagerClass(
        "RecContactManager", [](ZoDictionary* p, const ZoString* dc, SyncConduitManager* m) -> Ref<DataClassManager> {
            return DataClassManager::initWithProperty<RecContactManager>(p, dc, m);
        });
}

// These changes are only written down and not passed to the base class, so the journal is their
// whole effect. The accepted additions and modifications below do go on to it.
void RecContactManager::deviceAddObject(shaping::GenericDataClass* o) { note("add " + names(o)); }
void RecContactManager::deviceModifyObject(shaping::GenericDataClass* o) { note("modify " + names(o)); }
void RecContactManager::deviceDeleteForKey(const ZoString* i) { note("delete " + s(i)); }
void RecContactManager::deviceDeleteOnSlowSyncForKey(const ZoString* i) { note("informative " + s(i)); }
void RecContactManager::restoreRecordForPhoneIdentifier(const ZoString* i) { note("restore " + s(i)); }
void RecContactManager::aclViolationOnRecord(ZoDictionary* r, ZoDictionary*) {
    note("acl " + s(r ? r->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get()) : nullptr));
}
// The line is noted before the base class acts, so it comes ahead of anything that call may add to
// the journal.
void RecContactManager::phoneAcceptedAdditionForIdentifier(const ZoString* i, const ZoString* n) {
    note("accepted addition " + s(i) + " -> " + s(n));
    SimContactManager::phoneAcceptedAdditionForIdentifier(i, n);
}
void RecContactManager::phoneAcceptedModificationForIdentifier(const ZoString* i) {
    note("accepted modification " + s(i));
    SimContactManager::phoneAcceptedModificationForIdentifier(i);
}
void RecContactManager::phoneAcceptedDeletionForIdentifier(const ZoString* i) {
    note("accepted deletion " + s(i));
}
// A refusal without an error is recorded with code 0.
void RecContactManager::phoneRefusedChangeForIdentifier(const ZoString* i, ZoError* e) {
    note("refused " + s(i) + " " + std::to_string(e ? e->code() : 0));
}

// The service is filled in before the phone and the conduit are made, since both receive its
// address. The client is handed over as a plain pointer and is used again in beginSession, so it
// must still exist then.
SyncStack::SyncStack(const std::filesystem::path& folder, HarloClient* client, const simphone::Scenario& scenario,
                     const std::string& managerClass, ZoDictionary* extra, bool deviceFromFolder) {
    RecContactManager::registerClass();
    auto properties = ZoMutableDictionary::dictionary();
    properties->setObject(ZoStr(managerClass), ZoStr("DataClassManagerClassName"));
    if (extra) properties->addEntriesFromDictionary(extra);
    service.description = simphone::simContactsDescription(properties);
    service.engineDescription = ZoDictionary::dictionaryWithObjectForKey(simphone::simContactsEntities(),
                                                                         HarloClientEntitiesKey.get());
    service.client = client;
    service.folder = ZoStr((folder / "stores").string());
    phone = TQPhone::initWithDelegate(&service);
    conduit = SyncConduitManager::initWithServicePhone<SyncConduitManager>(
        &service, phone, client, nullptr, ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get()));
    conduit->setHistoryLogger(&logger);
    // Both branches use the "device" folder, beside the "stores" folder of the engine; the flag
    // decides whether the simulated phone is made from that folder or from the scenario alone.
    transport = deviceFromFolder ? simphone::SimTransport::transportFromFolder(scenario, folder / "device")
                                 : simphone::SimTransport::transportWithScenario(scenario, folder / "device");
    conduit->setTransport(transport);
    // Fails the test but does not stop the constructor; the destructor checks the same error
    // before it touches the store.
    EXPECT_EQ(conduit->setupError(), nullptr) << text(conduit->setupError());
}

// Goes from the inside out: end an unfinished session, save the open store, then invalidate the
// device manager and last the phone. Saving comes before invalidation because the store is reached
// through the device manager.
SyncStack::~SyncStack() {
    if (session && session->state() != HarloSession::Finished && session->state() != HarloSession::Cancelled)
        session->cancelSyncing();
    if (auto* store = conduit && conduit->setupError() == nullptr ? this->store() : nullptr) {
        if (store->isOpen()) store->saveInClient(nullptr);
    }
    if (conduit && !conduit->setupError()) conduit->deviceManager()->invalidate();
    if (phone) phone->invalidate();
}

QLOSyncDataClassStore* SyncStack::store() const { return conduit->deviceManager()->storeForDeviceDataClass(ZoStr("Contacts")); }
DataClassManager* SyncStack::manager() const { return conduit->managerForDeviceDataClass(ZoStr("Contacts")); }

// The ASSERT leaves only this function, so after a failure the caller runs on with no session set
// on the conduit.
void SyncStack::beginSession() {
    session = tressel::testing::beginSession(service.client, ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get()));
    ASSERT_TRUE(session);
    conduit->setCurrentSession(session);
}

// The N line puts the last name first: "Ana", "Silva" gives N:Silva;Ana. The extra text must
// consist of whole lines, each with its own CRLF, because END follows it directly.
std::string card(const std::string& first, const std::string& last, const std::string& more) {
    return "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" + last + ";" + first + "\r\n" + more + "END:VCARD\r\n";
}

Ref<ZoData> bytes(const std::string& text) { return ZoData::dataWithBytes(text.data(), text.size()); }

std::string textOf(const ZoData* data) {
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string();
}

// An empty name leaves the attribute out altogether, which is not the same record as one holding
// an empty string.
Ref<ZoMutableDictionary> contact(const std::string& first, const std::string& last) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
    if (!first.empty()) r->setObject(ZoStr(first), HarloAttribute_Contacts_Contact_FirstName.get());
    if (!last.empty()) r->setObject(ZoStr(last), HarloAttribute_Contacts_Contact_LastName.get());
    return r;
}

// A normal exit is not enough: the child must also have printed a readable property list without
// an "error" entry.
bool HostOutcome::ok() const { return status == 0 && plist && !plist->objectForKey("error"); }

// 0 covers no list, no error and an error without a code alike, so use ok() to tell success.
int HostOutcome::code() const {
    auto* e = plist ? cast<ZoDictionary>(plist->objectForKey("error")) : nullptr;
    auto* n = e ? cast<ZoNumber>(e->objectForKey("code")) : nullptr;
    return n ? static_cast<int>(n->integerValue()) : 0;
}

std::vector<std::string> HostOutcome::calls() const {
    return plist ? strings(cast<ZoArray>(plist->objectForKey("calls"))) : std::vector<std::string>{};
}

// Adds one for each exact match: for the calls a, b, a, counting "a" gives 2.
int HostOutcome::count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls()) n += c == call;
    return n;
}

// A missing "clean" entry counts as false.
bool HostOutcome::clean() const {
    auto* n = plist ? cast<ZoNumber>(plist->objectForKey("clean")) : nullptr;
    return n && n->boolValue();
}

// Blocks until the child ends or 120 seconds pass. The scenario file is written under root and
// replaced by the next run that passes one; an empty scenario or a killAt of 0 leaves its option
// out.
HostOutcome runHost(const std::filesystem::path& root, const std::filesystem::path& folder,
                    const std::string& scenarioPlist, int killAt, const std::vector<std::string>& extraArgs) {
    HostOutcome out;
    os::Comando cmd;
    cmd.programa = SIMPHONE_HOST;
    cmd.args = {"--folder", folder.string()};
    if (!scenarioPlist.empty()) {
        auto path = root / "scenario.plist";
        FILE* f = std::fopen(path.string().c_str(), "wb");
        std::fwrite(scenarioPlist.data(), 1, scenarioPlist.size(), f);
        std::fclose(f);
        cmd.args.insert(cmd.args.end(), {"--scenario", path.string()});
    }
    if (killAt > 0) cmd.args.insert(cmd.args.end(), {"--kill-at", std::to_string(killAt)});
    cmd.args.insert(cmd.args.end(), extraArgs.begin(), extraArgs.end());
    cmd.saida = os::Saida::capturar();
    cmd.ambienteExtra = {{"TRESSEL_ROOT", root.string()}};
    auto [p, err] = os::Processo::iniciar(cmd);
    EXPECT_TRUE(p) << err.mensagem();
    // A child that did not start has already failed the test; the outcome goes back without output
    // or list.
    if (!p) return out;
    auto [ctx, cancel] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(120));
    os::Erro waited = p->esperar(ctx, [&](std::string_view piece) { out.output.append(piece); });
    out.status = waited ? 1 : 0;
    // The wait reports failure only as text, so 137 is recognised in the message and kept apart
    // from other failures, which become 1.
    if (waited) out.status = waited.mensagem().find("137") != std::string::npos ? 137 : 1;
    if (std::getenv("SIMPHONE_DEBUG")) std::printf("---- host run\n%s\n", out.output.c_str());
    // The child may print other lines first, so parsing begins at the first XML declaration.
    // Without one, or when the root is not a dictionary, plist stays null.
    auto start = out.output.find("<?xml");
    if (start != std::string::npos) {
        auto data = bytes(out.output.substr(start));
        out.plist = cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable).get());
    }
    return out;
}

// The body goes in as it is, so it must already be key and value elements with XML characters
// escaped.
std::string plistOf(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is a wait status rather than a plain exit code, so a caller that takes it should decode
    // it with WEXITSTATUS. Without a status pointer, anything but 0 fails the test.
    const int rc = ::pclose(p);
    if (status)
        *status = rc;
    else
        EXPECT_EQ(rc, 0) << command;
    return out;
}

// The shell allows no escape inside single quotes, so each quote closes the string, adds an
// escaped one and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

nlohmann::json storeDump(const std::filesystem::path& file) {
    const std::string out = run("/usr/bin/python3 " + quoted(std::string(ENGINE_ORACLES) + "/store_dump.py") + " " +
                                quoted(file.string()));
    // With exceptions switched off, output that is not JSON gives a discarded value, which
    // is_discarded() reveals.
    return nlohmann::json::parse(out, nullptr, false);
}

// Trailing line ends are cut so that the answer of an intact database compares equal to plain
// "ok".
std::string integrity(const std::filesystem::path& file) {
    std::string out = run("sqlite3 " + quoted(file.string()) + " 'PRAGMA integrity_check'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace engine_teste
