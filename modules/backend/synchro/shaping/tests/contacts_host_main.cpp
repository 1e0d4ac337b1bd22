// A host running one whole contacts sync of phone B (vCard 3.0 with groups)
// through the contact manager and transformer, over the SimPhone device in
// <folder>/device and the framework stand-in under TRESSEL_ROOT. It can end
// itself as a kill at the n-th device step whose name begins so. Exit 0
// when the sync ended without error.
//
//   shaping_contacts_host --folder <folder> [--kill-at-named <step> [--occurrence <n>]]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "contacts_models.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

int main(int argc, char** argv) {
    std::string folder, named;
    int occurrence = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--folder") folder = argv[i + 1];
        else if (a == "--kill-at-named") named = argv[i + 1];
        else if (a == "--occurrence") occurrence = std::atoi(argv[i + 1]);
    }
    if (folder.empty()) {
        std::fprintf(stderr, "usage: %s --folder <folder> [--kill-at-named <step> [--occurrence <n>]]\n", argv[0]);
        return 2;
    }
    try {
        HarloSession::setCallsBackFromFrameworkThread(false);
        contacts_teste::PhoneModel model = contacts_teste::phoneB();
        auto* framework = HarloManager::sharedManager();
        Ref<HarloClient> client = framework->clientWithIdentifier(ZoStr("client.phone"));
        if (!client) {
            auto entities = ZoMutableDictionary::dictionary();
            for (auto& e : model.entities()) entities->setObject(ZoArray::array(), ZoStr(e));
            auto description = ZoMutableDictionary::dictionary();
            description->setObject(ZoStr("Contacts host"), "DisplayName");
            description->setObject(entities, HarloClientEntitiesKey.get());
            std::filesystem::create_directories(folder);
            auto path = ZoStr((std::filesystem::path(folder) / "client.phone.plist").string());
            ZoPropertyListSerialization::writePropertyListToFile(description, path, ZoPropertyListXMLFormat_v1_0, true);
            client = framework->registerClientWithIdentifier(ZoStr("client.phone"), path);
        }
        if (!client) return 4;
        simphone::Scenario scenario;
        scenario.killAtStepNamed = named;
        scenario.killAtStepOccurrence = occurrence;
        contacts_teste::SyncOutcome out = contacts_teste::syncOnce(model, client, folder, scenario);
        for (auto& c : out.calls) std::printf("%s\n", c.c_str());
        if (out.error) {
            std::fprintf(stderr, "the sync failed: %s\n", out.error->description()->utf8().c_str());
            return 1;
        }
    } catch (const ZoRaised& raised) {
        std::fprintf(stderr, "raised %s: %s\n", raised.exception()->name()->utf8().c_str(),
                     raised.exception()->reason()->utf8().c_str());
        return 7;
    }
    return 0;
}
