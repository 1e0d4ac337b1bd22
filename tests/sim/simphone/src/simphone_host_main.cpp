// A host running one whole conduit sync of contacts against the
// framework stand-in (its truth under TRESSEL_ROOT) and the simulated
// device kept in a folder, as a real host does: the sync client is
// registered, a session begun, synchronizeDevice runs on a sync thread
// while the main thread turns its run loop. The outcome goes to standard
// output as an XML property list:
//
//   error    {domain, code} of the transport's final error (absent: none)
//   session  the session's state at the end (4 finished, 5 cancelled)
//   clean    the client's "CleanForNextSync"
//   calls    the transport calls, in order
//   history  the history logger's entries
//   steps    the steps the device counted
//
//   simphone_host --folder <device and store folder> [--client <id>]
//                 [--scenario <plist>] [--kill-at <step>] [--shaped]
//                 [--calendars <model>] [--zone <time zone>]
//
// Flat contacts by default; with --shaped, contacts with their phone
// numbers and e-mail addresses shaped by the record shaping (see
// SimShapedContacts.hpp); with --calendars, events and tasks for one of
// the phone models of SimShapedCalendars.hpp, the phone's zone given by
// --zone (the client's "CurrentTimeZone").
//
// With --kill-at the process ends itself at that step (the device counts
// every transport call, applied batch and answer; this program counts the
// begin of the session and the start of the sync as steps too); the
// stand-in's fault plan (FaultPlan.plist in the truth root) can end it at
// the framework's own steps.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/HarloClient+QLO.hpp"
#include "engine/SyncConduitManager.hpp"
#include "simphone/SimContacts.hpp"
#include "simphone/SimPhone.hpp"
#include "simphone/SimShapedCalendars.hpp"
#include "simphone/SimShapedContacts.hpp"
#include "tressel/HarloClient.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace tressel;

namespace {

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s --folder <folder> [--client <id>] [--scenario <plist>] [--kill-at <step>] [--shaped]\n"
                 "       [--calendars <model>] [--zone <name>]\n",
                 self);
    return 2;
}

Ref<ZoArray> strings(const std::vector<std::string>& list) {
    auto a = ZoMutableArray::array();
    for (const auto& s : list) a->addObject(ZoStr(s));
    return a;
}

// Turns the main run loop until done() or the limit (seconds) passed.
bool turnUntil(const std::function<bool()>& done, double limit) {
    auto end = ZoDate::dateWithTimeIntervalSinceNow(limit);
    while (!done()) {
        if (end->timeIntervalSinceNow() <= 0) return false;
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode.get(), 0.05, true);
    }
    return true;
}

Ref<HarloClient> registeredClient(const std::string& identifier, const std::filesystem::path& folder,
                                  const ZoArray* entityNames) {
    auto* framework = HarloManager::sharedManager();
    if (auto client = framework->clientWithIdentifier(ZoStr(identifier))) return client;
    auto entities = ZoMutableDictionary::dictionary();
    for (const auto& name : *entityNames) entities->setObject(ZoArray::array(), cast<ZoString>(name.get()));
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(ZoStr("SimPhone host"), "DisplayName");
    description->setObject(entities, HarloClientEntitiesKey.get());
    auto path = ZoStr((folder / (identifier + ".plist")).string());
    if (!ZoPropertyListSerialization::writePropertyListToFile(description, path, ZoPropertyListXMLFormat_v1_0, true))
        return nullptr;
    return framework->registerClientWithIdentifier(ZoStr(identifier), path);
}

}  // namespace

int main(int argc, char** argv) {
    std::string folderArg, client = "com.ostrel.simphone.host", scenarioFile, calendars, zone;
    int killAt = 0;
    bool shaped = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--shaped") {
            shaped = true;
            continue;
        }
        if (i + 1 >= argc) return usage(argv[0]);
        if (a == "--folder") folderArg = argv[++i];
        else if (a == "--client") client = argv[++i];
        else if (a == "--scenario") scenarioFile = argv[++i];
        else if (a == "--kill-at") killAt = std::atoi(argv[++i]);
        else if (a == "--calendars") calendars = argv[++i];
        else if (a == "--zone") zone = argv[++i];
        else return usage(argv[0]);
    }
    if (folderArg.empty()) return usage(argv[0]);
    const std::filesystem::path folder(folderArg);
    // Also when the client was registered beforehand, by whoever set its filters.
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    try {
        simphone::registerSimContacts();
        simphone::registerSimShapedContacts();
        simphone::registerSimShapedCalendars();
        Ref<ZoDictionary> calendarsDescription;
        if (!calendars.empty()) {
            calendarsDescription = simphone::simShapedCalendarsDescription(calendars);
            if (!calendarsDescription) {
                std::fprintf(stderr, "no phone model %s\n", calendars.c_str());
                return 2;
            }
        }
        simphone::Scenario scenario;
        if (!scenarioFile.empty()) {
            Ref<ZoDictionary> plist = cast<ZoDictionary>(
                ZoPropertyListSerialization::propertyListWithContentsOfFile(ZoStr(scenarioFile), ZoPropertyListImmutable).get());
            if (!plist) {
                std::fprintf(stderr, "the scenario %s is no property list\n", scenarioFile.c_str());
                return 3;
            }
            scenario = simphone::Scenario::fromPropertyList(plist);
        }
        if (killAt > 0) scenario.killAtStep = killAt;
        auto transport = simphone::SimTransport::transportFromFolder(scenario, folder / "device");

        const bool recurring = simphone::simShapedCalendarsRecurring(calendars);
        Ref<ZoArray> entityNames = recurring              ? simphone::simShapedRecurringCalendarEntityNames()
                                   : calendarsDescription ? simphone::simShapedCalendarEntityNames()
                                   : shaped             ? simphone::simShapedEntityNames()
                                                        : ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get());
        Ref<HarloClient> syncClient = registeredClient(client, folder, entityNames);
        if (!syncClient) {
            std::fprintf(stderr, "the client %s cannot be registered\n", client.c_str());
            return 4;
        }
        if (!zone.empty()) engine::setCurrentTimeZoneName(syncClient, ZoStr(zone));
        transport->step("begin");
        Ref<HarloSession> session;
        bool begun = false;
        HarloSession::beginSessionInBackgroundWithClient(syncClient, entityNames, [&](HarloClient*, HarloSession* s) {
            session = s;
            begun = true;
        });
        if (!turnUntil([&] { return begun; }, 60) || !session) {
            std::fprintf(stderr, "no session for %s\n", client.c_str());
            return 5;
        }

        simphone::SimService service;
        service.description = calendarsDescription ? calendarsDescription
                              : shaped             ? simphone::simShapedContactsDescription()
                                                   : simphone::simContactsDescription();
        service.engineDescription = ZoDictionary::dictionaryWithObjectForKey(
            recurring              ? simphone::simShapedRecurringCalendarsEntities()
            : calendarsDescription ? simphone::simShapedCalendarsEntities()
            : shaped             ? simphone::simShapedContactsEntities()
                                 : simphone::simContactsEntities(),
            HarloClientEntitiesKey.get());
        if (shaped) simphone::registerSynchroService(service.deviceObject, simphone::simShapedSynchroValues());
        service.client = syncClient;
        service.folder = ZoStr((folder / "stores").string());
        simphone::SimHistoryLogger logger;
        auto conduit = engine::SyncConduitManager::initWithService<engine::SyncConduitManager>(&service, syncClient,
                                                                                              nullptr, entityNames);
        if (!conduit) return 6;
        conduit->setHistoryLogger(&logger);
        conduit->setTransport(transport);
        conduit->setCurrentSession(session);

        transport->step("sync");
        std::atomic<bool> done{false};
        std::thread sync([&] {
            conduit->synchronizeDevice();
            done = true;
        });
        turnUntil([&] { return done.load(); }, 1e9);
        sync.join();

        auto out = ZoMutableDictionary::dictionary();
        if (ZoError* e = transport->error()) {
            auto error = ZoMutableDictionary::dictionary();
            error->setObject(e->domain(), "domain");
            error->setObject(ZoNumber::numberWithInteger(e->code()), "code");
            out->setObject(error, "error");
        }
        out->setObject(ZoNumber::numberWithInteger(session->state()), "session");
        out->setObject(ZoNumber::numberWithBool(engine::boolForKey(syncClient, engine::QLOCleanForNextSyncKey, false)),
                       "clean");
        out->setObject(strings(transport->calls), "calls");
        out->setObject(strings(logger.entries), "history");
        out->setObject(ZoNumber::numberWithInteger(transport->steps), "steps");
        // What a host shows its user after the sync.
        if (auto warnings = conduit->localizedWarnings()) out->setObject(warnings, "warnings");
        auto data = ZoPropertyListSerialization::dataWithPropertyList(out, ZoPropertyListXMLFormat_v1_0);
        if (data) std::fwrite(data->bytes(), 1, data->length(), stdout);
        std::fflush(stdout);
    } catch (const ZoRaised& raised) {
        std::fprintf(stderr, "raised %s: %s\n", raised.exception()->name()->utf8().c_str(),
                     raised.exception()->reason()->utf8().c_str());
        return 7;
    }
    return 0;
}
