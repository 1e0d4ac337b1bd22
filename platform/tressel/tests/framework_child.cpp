// Another process of the user for the framework-wide tests, against the
// truth of TRESSEL_ROOT:
//   tressel_framework_child set <client>    switches, settings, providers
//   tressel_framework_child show <client>   prints what it reads, one per line
//   tressel_framework_child hold <client>   begins a session, says "held", waits
#include <chrono>
#include <cstdio>
#include <thread>
#include <future>
#include <string>

#include "tressel/HarloManager.hpp"
#include "tressel/HarloPlans.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoException.hpp"

using namespace zo;
using namespace tressel;

// Carries out one action on the truth as a process of its own and reports through its output and
// exit code, so that a test can compare what two processes see. The client is only looked up, so
// the caller must have registered it first. The set and show actions end by themselves, while hold
// keeps its session until the process is killed. Exit codes are 2 for bad arguments, 3 for an
// unknown client, 4 for no session and 6 for a raise, whose reason goes to the error output.
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string what = argv[1];
    // Nothing here turns the main run loop, so a callback meant for it would never arrive and hold
    // would wait forever.
    HarloSession::setCallsBackFromFrameworkThread(true);
    try {
        auto* m = HarloManager::sharedManager();
        auto client = m->clientWithIdentifier(ZoStr(argv[2]));
        if (!client) return 3;
        if (what == "set") {
            m->setEnabled(false);
            client->setAlertToolPath(ZoStr("/opt/tool"));
            client->setImagePath(ZoStr("/opt/image.png"));
            client->setClientType(HarloClientTypeApplication);
            // Switches off servers only; syncing with the other client types is left as it was.
            client->setShouldSynchronize(false, HarloClientTypeServer);
            m->addApplicationProvider(
                ZoDictionary::dictionaryWithPairs({{HarloProviderClientIdentifierKey.get(), ZoStr("com.ostrel.app")},
                                                   {HarloProviderDisplayNameKey.get(), ZoStr("App")}}),
                HarloDataClass_Contacts);
            m->setDesignatedProviderName(ZoStr("com.ostrel.app"), HarloDataClass_Contacts);
        } else if (what == "show") {
            std::printf("enabled %d\n", m->isEnabled() ? 1 : 0);
            std::printf("clients %lu\n", static_cast<unsigned long>(m->allClients()->count()));
            // Unset values are printed as "-", since printf must not be given a null string.
            auto t = client->alertToolPath(), i = client->imagePath(), c = client->clientType();
            std::printf("tool %s\nimage %s\ntype %s\n", t ? t->UTF8String() : "-", i ? i->UTF8String() : "-",
                        c ? c->UTF8String() : "-");
            std::printf("with servers %d\n", client->shouldSynchronizeWithClientsOfType(HarloClientTypeServer) ? 1 : 0);
            auto all = m->availableApplicationProviders();
            auto* providers = cast<ZoArray>(all->objectForKey(HarloDataClass_Contacts.get()));
            std::printf("providers %lu\n", static_cast<unsigned long>(providers ? providers->count() : 0));
            auto d = m->designatedProviderNameForDataClassName(HarloDataClass_Contacts);
            std::printf("designated %s\n", d ? d->UTF8String() : "-");
        } else if (what == "hold") {
            // Turns the callback into a blocking wait. The promise can be set only once, and it
            // outlives the callback because get() waits for it.
            std::promise<Ref<HarloSession>> begun;
            HarloSession::beginSessionInBackgroundWithClient(
                client, ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get()),
                [&](HarloClient*, HarloSession* s) { begun.set_value(s); });
            auto session = begun.get_future().get();
            if (!session) return 4;
            std::printf("held\n");
            // Output to a pipe is buffered, and this process never exits by itself, so without the
            // flush the reader would not see "held".
            std::fflush(stdout);
            // Keeps the session referenced, so it stays open until the process is killed.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        } else {
            return 2;
        }
    } catch (const ZoRaised& raised) {
        std::fprintf(stderr, "raised %s\n", raised.exception()->reason()->utf8().c_str());
        return 6;
    }
    return 0;
}
