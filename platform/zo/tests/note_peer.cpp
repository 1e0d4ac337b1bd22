// Another process of the user for the distributed notification tests.
//   note_peer observe NAME COUNT   prints "ready", then "<object> <seq>" per
//                                  notification, and ends after COUNT of them
//   note_peer post NAME COUNT      posts COUNT notifications, object "peer",
//                                  user info {"seq": i}
//   note_peer hang NAME            observes and never turns its run loop
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>

#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;

namespace {
long gSeen = 0;

void seen(TQNotificationCenterRef, void*, ZoString*, const void* object, ZoDictionary* userInfo) {
    auto* text = static_cast<const ZoString*>(object);
    auto* seq = userInfo ? cast<ZoNumber>(userInfo->objectForKey("seq")) : nullptr;
    std::printf("%s %lld\n", text ? text->utf8().c_str() : "(none)", seq ? seq->longLongValue() : -1LL);
    std::fflush(stdout);
    ++gSeen;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    Ref<ZoString> name = ZoStr(argv[2]);
    const long count = argc > 3 ? std::atol(argv[3]) : 0;
    auto* center = ZoDistributedNotificationCenter::defaultCenter();
    if (mode == "observe" || mode == "hang") {
        static int token;
        if (!center->addObserver(&token, seen, name, nullptr)) return 3;
        std::printf("ready\n");
        std::fflush(stdout);
        if (mode == "hang") {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        for (int i = 0; i < 600 && gSeen < count; ++i)
            ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.05, false);
        return gSeen >= count ? 0 : 1;
    }
    if (mode == "post") {
        for (long i = 0; i < count; ++i) {
            auto info = ZoMutableDictionary::dictionary();
            info->setObject(ZoNumber::numberWithLongLong(i), "seq");
            if (!center->postNotificationName(name, ZoStr("peer"), info, true)) return 4;
        }
        return 0;
    }
    return 2;
}
