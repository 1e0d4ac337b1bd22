// The helper tests' window on the sync framework, as another program of the
// user would have it: puts records into the truth and reads back what the
// helper left in the framework, as an XML property list on standard output.
//   devicehelper_framework_tool put RECORDS.plist      identifier -> record
//   devicehelper_framework_tool clear                  forget every record
//   devicehelper_framework_tool client ID              the client's state
//   devicehelper_framework_tool enable ID 1|0 ENTITY...
//   devicehelper_framework_tool register ID DESCRIPTION [TYPE]
//   devicehelper_framework_tool provider DATACLASS ID NAME 1|0
//   devicehelper_framework_tool plans
//   devicehelper_framework_tool hold ID ENTITY...     a session open until stdin ends
//   devicehelper_framework_tool filter ID DATACLASS CRITERIA.plist ENTITY...
//                                                       as the sync tool stores its criteria
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "synctool/DataClassFilter.hpp"
#include "synctool/DataClassHandler.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloPlans.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

namespace {

// Runs one action per start, chosen in main by the first argument, against the shared
// HarloManager. Actions that report something build a dictionary or array and end in this
// function, whose result becomes the exit code. The codes tell a calling test what went wrong: 2
// for a bad command line or no TRESSEL_ROOT, 3 for an unknown client or unreadable input, 4 for a
// refused record or session, 5 for output that can't be serialized, 6 for a raised exception.
int print(ZoObject* plist) {
    Ref<ZoError> error;
    auto data = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListXMLFormat_v1_0, 0, &error);
    if (!data) {
        std::fprintf(stderr, "not a property list\n");
        return 5;
    }
    std::fwrite(data->bytes(), 1, data->length(), stdout);
    return 0;
}

// Gives an empty array when first equals argc: "enable ID 1" has argc 4 and reads from 4, so it
// passes no entity names.
Ref<ZoArray> namesFrom(int argc, char** argv, int first) {
    auto out = ZoMutableArray::array();
    for (int i = first; i < argc; ++i) out->addObject(ZoStr(argv[i]));
    return out;
}

// Leaves a null value out of the dictionary, so in the output a missing key means the framework
// had nothing, while an empty array means it had an empty one.
void put(ZoMutableDictionary* d, const char* key, ZoObject* value) {
    if (value) d->setObject(value, key);
}

// An unknown client is an answer here, not an error: the output is Registered = false alone and
// the exit code is 0, where the actions that change a client return 3.
int clientState(const char* id) {
    auto* manager = HarloManager::sharedManager();
    auto out = ZoMutableDictionary::dictionary();
    auto client = manager->clientWithIdentifier(ZoStr(id));
    out->setObject(ZoNumber::numberWithBool(client != nullptr), "Registered");
    if (!client) return print(out);
    put(out, "DisplayName", client->displayName());
    put(out, "Supported", client->supportedEntityNames());
    put(out, "Enabled", client->enabledEntityNames());
    auto replace = ZoMutableArray::array();
    auto supported = client->supportedEntityNames();
    // The replace flag can be asked for one entity name at a time, so the list is gathered by
    // going through the supported names. It is written even when empty.
    for (const auto& e : *supported)
        if (client->shouldReplaceClientRecordsForEntityName(cast<ZoString>(e.get()))) replace->addObject(e.get());
    out->setObject(replace, "Replace");
    put(out, "ImagePath", client->imagePath());
    put(out, "AlertToolPath", client->alertToolPath());
    put(out, "Type", client->clientType());
    auto should = ZoMutableDictionary::dictionary();
    for (const auto* t : {&HarloClientTypeApplication, &HarloClientTypeDevice, &HarloClientTypeServer, &HarloClientTypePeer})
        should->setObject(ZoNumber::numberWithBool(client->shouldSynchronizeWithClientsOfType(t->get())), t->get());
    out->setObject(should, "ShouldSynchronize");
    auto values = ZoMutableDictionary::dictionary();
    // Each key serves twice, as the name to look up in the client and as the name in the output;
    // keys without a value are dropped by put().
    for (const auto* k : {&synctool::ClientDescriptionPath, &synctool::PellinSyncClientComputerAnchorKey,
                          &synctool::PellinSyncNewRecordCalendarKey, &synctool::PellinSyncNewRecordGroupKey})
        put(values, k->utf8(), client->objectForKey(k->get()));
    out->setObject(values, "Values");
    // The filters as this process decodes them, with the filter class.
    auto filters = ZoMutableArray::array();
    if (auto list = client->filters())
        for (const auto& f : *list) {
            // An entry of another class keeps its place as a string, so the count and order of the
            // output still match the client's list. No list at all gives an empty "Filters".
            auto* filter = cast<synctool::DataClassFilter>(f.get());
            if (!filter) {
                filters->addObject(ZoStr("not a DataClassFilter"));
                continue;
            }
            auto d = ZoMutableDictionary::dictionary();
            put(d, "DataClassName", filter->dataClassName());
            put(d, "EntityNames", filter->supportedEntityNames());
            put(d, "Criteria", filter->criteria());
            filters->addObject(d);
        }
    out->setObject(filters, "Filters");
    return print(out);
}

// Copies three attributes of each plan into a plain dictionary, because a plan object itself can't
// go into a property list.
int plans() {
    auto out = ZoMutableArray::array();
    auto all = HarloManager::sharedManager()->allSyncPlans();
    for (const auto& o : *all) {
        auto* plan = cast<HarloSyncPlan>(o.get());
        auto d = ZoMutableDictionary::dictionary();
        put(d, "Status", plan->status());
        put(d, "Participants", plan->participants());
        put(d, "EntityNames", plan->entityNames());
        out->addObject(d);
    }
    return print(out);
}

int hold(const char* id, Ref<ZoArray> entities) {
    // Has to come before the session is begun: this thread blocks on the future below and runs no
    // run loop, so the callback must arrive on another thread.
    HarloSession::setCallsBackFromFrameworkThread(true);
    auto client = HarloManager::sharedManager()->clientWithIdentifier(ZoStr(id));
    if (!client) return 3;
    // Holds a Ref, so the session stays alive after the callback has returned. The callback
    // captures this local by reference, which holds because get() waits for it before the function
    // can go on.
    std::promise<Ref<HarloSession>> begun;
    HarloSession::beginSessionInBackgroundWithClient(client, entities,
                                                     [&](HarloClient*, HarloSession* s) { begun.set_value(s); });
    auto session = begun.get_future().get();
    if (!session) return 4;
    std::printf("ready\n");
    // Output to a pipe is buffered in full; without the flush, a test waiting for "ready" would
    // see nothing until the session was over.
    std::fflush(stdout);
    std::string line;
    // Lines are read and dropped; end of input is what lets go of the session.
    while (std::getline(std::cin, line)) {
    }
    session->cancelSyncing();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the manager is first touched, so a start without a root set ends with 2 and
    // changes nothing.
    if (argc < 2 || !std::getenv("TRESSEL_ROOT")) return 2;
    std::string what = argv[1];
    try {
        auto* manager = HarloManager::sharedManager();
        if (what == "put" && argc == 3) {
            auto plist = ZoPropertyListSerialization::propertyListWithContentsOfFile(ZoStr(argv[2]), 0);
            auto* records = cast<ZoDictionary>(plist.get());
            if (!records) return 3;
            bool ok = true;
            records->forEach([&](ZoObject* id, ZoObject* record) {
                Ref<ZoError> error;
                // setRecord stands left of && so that it runs for the remaining records even after
                // a failure. If the first of two is refused, the second is still tried, ok stays
                // false and the exit code is 4.
                ok = manager->truth()->setRecord(cast<ZoDictionary>(record), cast<ZoString>(id), &error) && ok;
            });
            return ok ? 0 : 4;
        }
        if (what == "clear") {
            manager->truth()->removeAllRecords();
            return 0;
        }
        if (what == "client" && argc == 3) return clientState(argv[2]);
        if (what == "enable" && argc >= 4) {
            auto client = manager->clientWithIdentifier(ZoStr(argv[2]));
            if (!client) return 3;
            // Exactly "1" enables; another word, such as "true", disables the named entities.
            client->setEnabled(std::strcmp(argv[3], "1") == 0, namesFrom(argc, argv, 4));
            return 0;
        }
        if (what == "register" && (argc == 4 || argc == 5)) {
            auto client = manager->registerClientWithIdentifier(ZoStr(argv[2]), ZoStr(argv[3]));
            if (!client) return 3;
            if (argc == 5) client->setClientType(ZoStr(argv[4]));
            return 0;
        }
        if (what == "provider" && argc == 6) {
            auto description = ZoDictionary::dictionaryWithPairs(
                {{HarloProviderClientIdentifierKey.get(), ZoStr(argv[3])},
                 {HarloProviderDisplayNameKey.get(), ZoStr(argv[4])},
                 {HarloProviderHasContainersKey.get(), ZoNumber::numberWithBool(std::strcmp(argv[5], "1") == 0)}});
            manager->addApplicationProvider(description, ZoStr(argv[2]));
            return 0;
        }
        if (what == "filter" && argc >= 5) {
            auto client = manager->clientWithIdentifier(ZoStr(argv[2]));
            auto criteria = ZoPropertyListSerialization::propertyListWithContentsOfFile(ZoStr(argv[4]), 0);
            if (!client || !criteria) return 3;
            auto filter = synctool::DataClassFilter::createFilterWithDataClassName(ZoStr(argv[3]),
                                                                                  namesFrom(argc, argv, 5), criteria);
            // With filters already set, the new array is made from the existing one, not from this
            // filter alone; a client without any gets an array of one.
            auto existing = client->filters();
            client->setFilters(existing ? filter->arrayWithFilterFromExistingFiltersArray(existing)
                                        : ZoArray::arrayWithObject(filter.get()));
            return 0;
        }
        if (what == "plans") return plans();
        if (what == "hold" && argc >= 4) return hold(argv[2], namesFrom(argc, argv, 3));
    } catch (const ZoRaised& raised) {
        std::fprintf(stderr, "raised %s\n", raised.exception()->reason()->utf8().c_str());
        return 6;
    }
    // Reached by an unknown action and also by a known one with the wrong number of arguments:
    // "client" without an ID matches no branch above.
    return 2;
}
