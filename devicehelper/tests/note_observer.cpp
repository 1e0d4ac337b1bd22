// Another process of the user that writes down what it observes: each
// notification of the named ones as <folder>/<n>.plist ({name, object,
// userInfo}); <folder>/ready once it observes.
//   devicehelper_note_observer FOLDER NAME...
#include <fstream>
#include <string>

#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;

namespace {
std::string gFolder;
int gCount = 0;

void seen(TQNotificationCenterRef, void*, ZoString* name, const void* object, ZoDictionary* info) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(name, "name");
    if (object) d->setObject(const_cast<ZoString*>(static_cast<const ZoString*>(object)), "object");
    if (info) d->setObject(info, "userInfo");
    std::string path = gFolder + "/" + std::to_string(++gCount) + ".plist";
    ZoPropertyListSerialization::writePropertyListToFile(d, ZoStr(path), ZoPropertyListXMLFormat_v1_0, true);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    gFolder = argv[1];
    auto* center = ZoDistributedNotificationCenter::defaultCenter();
    static int token;
    for (int i = 2; i < argc; ++i)
        if (!center->addObserver(&token, seen, ZoStr(argv[i]), nullptr)) return 3;
    std::ofstream(gFolder + "/ready") << "ready\n";
    ZoRunLoop::currentRunLoop()->run();
    return 0;
}
