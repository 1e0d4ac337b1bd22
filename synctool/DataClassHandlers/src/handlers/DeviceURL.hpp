#pragma once
// The device holds addresses as people typed them; the framework as URLs.
#include "synctool/SyncLog.hpp"
#include "synctool/ZoURLExtras.hpp"
#include "zo/ZoURL.hpp"

namespace synctool {

// The typed text as a URL, read again percent-escaped when it does not read
// as it is; none (logged) when it does not read either way.
inline zo::Ref<zo::ZoURL> deviceTextAsURL(const zo::ZoString* typed) {
    auto url = URLWithUserTypedString(typed);
    if (!url) {
        auto escaped = typed->stringByAddingPercentEscapesUsingEncoding(zo::ZoUTF8StringEncoding);
        SYNC_LOG(7, "Escaped address %@ as %@", typed, escaped.get());
        if (escaped) url = URLWithUserTypedString(escaped);
    }
    if (!url) SYNC_LOG(3, "Can't convert %@ to a valid URL, skipping record from device", typed);
    return url;
}

}  // namespace synctool
