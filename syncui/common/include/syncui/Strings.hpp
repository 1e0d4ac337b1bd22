#pragma once
// The library's own texts (bundle "com.ostrel.tressel.tresselui") and the
// host's (the main bundle).
#include "zo/ZoBundle.hpp"

namespace syncui {

// The library's bundle: "TresselUI.bundle" where bundles are looked up, else
// the one shipped with the sources.
zo::ZoBundle* libraryBundle();
// A text of the library's table (the default one when table is null).
zo::Ref<zo::ZoString> localized(const char* key, const char* table = nullptr);
// A text of the host's main bundle.
zo::Ref<zo::ZoString> hostLocalized(const char* key);

inline constinit const zo::ZoConstantString kTresselUIBundleIdentifier{"com.ostrel.tressel.tresselui"};

}  // namespace syncui
