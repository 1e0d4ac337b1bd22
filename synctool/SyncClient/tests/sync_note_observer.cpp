// Another process of the user that writes down the sync tool's
// notifications: "ready", then one line per notification,
// "name|object|clientDisplayName|clientIdentifier|dataClassName|errorCode",
// and "|State" for a status notification.
//   sync_note_observer FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "synctool/SyncNotifications.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;

namespace {
std::ofstream gOut;

std::string text(ZoDictionary* info, const char* key) {
    if (!info) return "-";
    auto* v = info->objectForKey(key);
    if (!v) return "-";
    if (auto* n = cast<ZoNumber>(v)) return std::to_string(n->longLongValue());
    return v->description()->utf8();
}

void seen(TQNotificationCenterRef, void*, ZoString* name, const void* object, ZoDictionary* info) {
    auto* o = static_cast<const ZoString*>(object);
    gOut << name->utf8() << "|" << (o ? o->utf8() : "-") << "|" << text(info, "clientDisplayName") << "|"
         << text(info, "clientIdentifier") << "|" << text(info, "dataClassName") << "|" << text(info, "errorCode");
    // The status notification carries its state as a seventh field.
    if (info && info->objectForKey("State")) gOut << "|" << text(info, "State");
    gOut << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    gOut.open(argv[1], std::ios::app);
    auto* center = ZoDistributedNotificationCenter::defaultCenter();
    static int token;
    for (const ZoConstantString* name :
         {&synctool::SyncProgressNotification, &synctool::SyncVersionMismatchComputerGreaterNotification,
          &synctool::SyncVersionMismatchDeviceGreaterNotification, &synctool::SyncStatusChangedNotification}) {
        if (!center->addObserver(&token, seen, name->get(), nullptr)) return 3;
    }
    gOut << "ready" << std::endl;
    ZoRunLoop::currentRunLoop()->run();
    return 0;
}
