// Registers a framework client, as the helper's registration request will,
// optionally with the tool as its alert tool:
//   synctool_register_client [--alert-tool PATH] IDENTIFIER DISPLAYNAME ENTITY...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

// The exit code tells the calling test which step failed: 2 for the arguments or the environment,
// 3 for writing the description, 4 for the registration.
int main(int argc, char** argv) {
    const char* alertTool = nullptr;
    if (argc > 2 && std::string(argv[1]) == "--alert-tool") {
        // Moving argv on by two puts the identifier at argv[1] with or without the option.
        // "--alert-tool P ID NAME E" has argc 6, which becomes 4, the least the next check lets
        // through.
        alertTool = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 4 || !std::getenv("TRESSEL_ROOT")) return 2;
    auto entities = ZoMutableDictionary::dictionary();
    for (int i = 3; i < argc; ++i) entities->setObject(ZoMutableArray::array(), ZoStr(argv[i]));
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(ZoStr(argv[2]), "DisplayName");
    description->setObject(entities, tressel::HarloClientEntitiesKey.get());
    auto path = ZoStr(std::string(std::getenv("TRESSEL_ROOT")) + "/" + argv[1] + ".plist");
    // Registration is given only the path, so the description has to be on disk before the manager
    // is asked.
    if (!ZoPropertyListSerialization::writePropertyListToFile(description, path, ZoPropertyListXMLFormat_v1_0, true))
        return 3;
    auto client = tressel::HarloManager::sharedManager()->registerClientWithIdentifier(ZoStr(argv[1]), path);
    if (!client) return 4;
    auto names = ZoMutableArray::array();
    for (int i = 3; i < argc; ++i) names->addObject(ZoStr(argv[i]));
    client->setEnabled(true, names);
    if (alertTool) client->setAlertToolPath(ZoStr(alertTool));
    std::puts("registered");
    return 0;
}
