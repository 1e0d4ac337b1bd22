// com.ostrel.Ravell.isRegistered: the Ravell browser's bookmarks.
#include "common.hpp"
#include "registration/isRegistered.h"

using namespace registration;

namespace {

const bool g_registered = registerImage("com.ostrel.Ravell.isRegistered");

const char* const kOwn = "com.ostrel.Ravell";
const char* const kClasses[] = {kBookmarks, nullptr};

void log(const char* text) { logNotice("com.ostrel.Ravell.isRegistered", nullptr, text); }

bool installed() {
    registry::Key k = nullptr;
    if (registry::openKeyForQuery(registry::localMachine(), RW("SOFTWARE\\Clients\\StartMenuInternet\\Ravell.exe"), &k) !=
            registry::kSuccess &&
        registry::openKeyForQuery(registry::localMachine(), RW("SOFTWARE\\Clients\\StartMenuInternet\\Ravell_debug.exe"),
                          &k) != registry::kSuccess)
        return false;
    std::uint32_t size = 0;
    registry::Status st = registry::queryValue(k, nullptr, nullptr, nullptr, &size);
    registry::closeKey(k);
    return st == registry::kSuccess || size > 0;
}

}  // namespace

extern "C" {

int applicationForIdentifierIsDefaultApplicationForDataClassWithName(const char* clientIdentifier,
                                                                      const char* dataClassName) {
    (void)g_registered;
    if (!beginsWith(clientIdentifier, kOwn)) {
        log("applicationForIdentifierIsDefaultApplicationForDataClassWithName: client identifier unrecognized");
        return 0;
    }
    if (!beginsWith(dataClassName, kBookmarks)) {
        log("applicationForIdentifierIsDefaultApplicationForDataClassWithName: data class unrecognized");
        return 0;
    }
    if (defaultBrowserIs(RW("Ravell.exe")) || defaultBrowserIs(RW("Ravell_debug.exe"))) {
        log("applicationForIdentifierIsDefaultApplicationForDataClassWithName: returning 2");
        return 2;
    }
    log("applicationForIdentifierIsDefaultApplicationForDataClassWithName: returning 1");
    return 1;
}

int clientWithIdentifierHasContainersForDataClassWithName(const char* clientIdentifier, const char* dataClassName) {
    if (!beginsWith(clientIdentifier, kOwn)) {
        log("clientWithIdentifierHasContainersForDataClassWithName: client identifier unrecognized");
        return 0;
    }
    if (sameText(dataClassName, kBookmarks)) return 1;
    log("clientWithIdentifierHasContainersForDataClassWithName: data class unrecognized");
    return 0;
}

const char* const* dataClassNamesInstalledForClientWithIdentifier(const char* clientIdentifier) {
    if (!beginsWith(clientIdentifier, kOwn)) {
        log("dataClassNamesInstalledForClientWithIdentifier: client identifier unrecognized");
        return nullptr;
    }
    if (!installed()) {
        log("dataClassNamesInstalledForClientWithIdentifier: app not installed");
        return nullptr;
    }
    return kClasses;
}

}  // extern "C"
