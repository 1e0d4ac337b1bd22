/*
 * Strips the framework's prefix from a record identifier, so "com.ostrel.tressel:AB" comes back as
 * "AB"; null gives null, and a text without the prefix comes back whole.
 */
#include "synctool/CleanUuid.hpp"

#include "synctool/SyncLog.hpp"

namespace synctool {

zo::Ref<zo::ZoString> CreateCleanUuid(const zo::ZoString* text) {
    using zo::ZoStr;
    using zo::ZoString;
    static const char* const prefix = "com.ostrel.tressel:";
    if (!text) return nullptr;
    if (!text->hasPrefix(std::string_view(prefix))) return ZoString::stringWithString(text);
    auto prefixLength = ZoStr(prefix)->length();
    // Cutting here would leave an empty identifier, so a bare prefix is returned as it stands.
    if (text->length() <= prefixLength) {
        SYNC_LOG(3, "Record identifier %@ is only the framework's prefix", text);
        return ZoString::stringWithString(text);
    }
    SYNC_LOG(5, "Cleaning record identifier %@", text);
    auto clean = text->substringFromIndex(prefixLength);
    SYNC_LOG(5, "Clean record identifier %@", clean.get());
    return clean;
}

}  // namespace synctool
