// Posts one distributed notification: NAME, OBJECT ("-": none) and the user
// info read from an XML property-list file ("-": none).
//   devicehelper_note_poster NAME OBJECT USERINFO
#include <string>

#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    Ref<ZoDictionary> info;
    if (std::string(argv[3]) != "-") {
        info = cast<ZoDictionary>(
            ZoPropertyListSerialization::propertyListWithContentsOfFile(ZoStr(argv[3]), ZoPropertyListImmutable));
        if (!info) return 3;
    }
    Ref<ZoString> object = std::string(argv[2]) == "-" ? nullptr : ZoStr(argv[2]);
    return ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(ZoStr(argv[1]), object, info) ? 0 : 4;
}
