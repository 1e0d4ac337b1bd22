/*
 * Looks up display texts by key, either in the library's own bundle or in the main bundle of the
 * host program. The library bundle is searched for once and then kept.
 */
#include "syncui/Strings.hpp"

#include "zo/ZoString.hpp"

#ifndef SYNCUI_RESOURCE_DIR
#define SYNCUI_RESOURCE_DIR ""
#endif

using namespace zo;

namespace syncui {

ZoBundle* libraryBundle() {
    // The first call picks the bundle for the whole process: identifier first, then name, then the
    // compiled-in directory.
    static ZoBundle* const bundle = []() -> ZoBundle* {
        Ref<ZoBundle> b = ZoBundle::bundleWithIdentifier(kTresselUIBundleIdentifier);
        if (!b) b = ZoBundle::bundleNamed("TresselUI");
        if (!b && *SYNCUI_RESOURCE_DIR) b = ZoBundle::bundleWithPath(ZoStr(SYNCUI_RESOURCE_DIR "/TresselUI.bundle"));
        // Bundles live for the process; without one every text is its key.
        return b ? b.get() : ZoBundle::mainBundle();
    }();
    return bundle;
}

Ref<ZoString> localized(const char* key, const char* table) {
    Ref<ZoString> k = ZoStr(key);
    return libraryBundle()->localizedStringForKey(k, nullptr, table ? ZoStr(table).get() : nullptr);
}

Ref<ZoString> hostLocalized(const char* key) {
    Ref<ZoString> k = ZoStr(key);
    return ZoBundle::mainBundle()->localizedStringForKey(k, nullptr, nullptr);
}

}  // namespace syncui
