// com.ostrel.IE.isRegistered: Internet Explorer's bookmarks.
#include "common.hpp"
#include "registration/isRegistered.h"

using namespace registration;

namespace {

const bool g_registered = registerImage("com.ostrel.IE.isRegistered");

const char* const kOwn = "com.ostrel.IE";
const char* const kClasses[] = {kBookmarks, nullptr};

}  // namespace

extern "C" {

int applicationForIdentifierIsDefaultApplicationForDataClassWithName(const char* clientIdentifier,
                                                                      const char* dataClassName) {
    (void)g_registered;
    if (!beginsWith(clientIdentifier, kOwn) || !beginsWith(dataClassName, kBookmarks)) return 0;
    // Never 1: installed but not the default answers 0.
    return defaultBrowserIs(RW("IEXPLORE.EXE")) ? 2 : 0;
}

int clientWithIdentifierHasContainersForDataClassWithName(const char*, const char*) { return 0; }

const char* const* dataClassNamesInstalledForClientWithIdentifier(const char* clientIdentifier) {
    if (!beginsWith(clientIdentifier, kOwn) ||
        !keyHasDefaultValue(registry::localMachine(), RW("SOFTWARE\\Clients\\StartMenuInternet\\IEXPLORE.EXE")))
        return nullptr;
    return kClasses;
}

}  // extern "C"
