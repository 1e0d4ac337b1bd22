// Runs one sync session of the framework, so its plan ends: registers the
// client for the entities, begins, then finishes or cancels.
//   devicehelper_plan_session CLIENT finish|cancel ENTITY...
#include <cstdio>
#include <future>
#include <string>

#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

// The exit code tells how far the run came: 2 for missing arguments or TRESSEL_ROOT, 3 when the
// client could not be written or registered, 4 for no session, 6 for a raised exception.
int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const char* root = std::getenv("TRESSEL_ROOT");
    if (!root) return 2;
    // main blocks on a future below and runs no loop of its own, so a callback that waited for
    // this thread would never come.
    HarloSession::setCallsBackFromFrameworkThread(true);
    try {
        auto entities = ZoMutableArray::array();
        auto described = ZoMutableDictionary::dictionary();
        for (int i = 3; i < argc; ++i) {
            entities->addObject(ZoStr(argv[i]));
            described->setObject(ZoArray::array(), ZoStr(argv[i]));
        }
        auto description = ZoDictionary::dictionaryWithPairs(
            {{ZoStr("DisplayName"), ZoStr("Plan test")}, {HarloClientEntitiesKey.get(), described}});
        auto path = ZoStr(std::string(root) + "/" + argv[1] + ".plist");
        // The description has to be on disk first, since registration is handed only its path.
        if (!ZoPropertyListSerialization::writePropertyListToFile(description, path, ZoPropertyListXMLFormat_v1_0, true))
            return 3;
        auto client = HarloManager::sharedManager()->registerClientWithIdentifier(ZoStr(argv[1]), path);
        if (!client) return 3;
        client->setEnabled(true, entities);
        // The callback holds this by reference, so it must live until the callback has run; the
        // get() below waits for that.
        std::promise<Ref<HarloSession>> begun;
        HarloSession::beginSessionInBackgroundWithClient(client, entities,
                                                         [&](HarloClient*, HarloSession* s) { begun.set_value(s); });
        auto session = begun.get_future().get();
        if (!session) return 4;
        // Any word other than "finish" cancels.
        if (std::string(argv[2]) == "finish") session->finishSyncing();
        else session->cancelSyncing();
    } catch (const ZoRaised& raised) {
        std::fprintf(stderr, "raised %s\n", raised.exception()->reason()->utf8().c_str());
        return 6;
    }
    return 0;
}
