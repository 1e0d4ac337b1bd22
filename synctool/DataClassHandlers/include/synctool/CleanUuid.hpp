#pragma once
// A record identifier without the framework's prefix, for the device (the
// driver and the mail-accounts handler use it).
#include "zo/ZoString.hpp"

namespace synctool {

// The text after "com.ostrel.tressel:" when it starts with it and is longer;
// otherwise the text as it is.
zo::Ref<zo::ZoString> CreateCleanUuid(const zo::ZoString* text);

}  // namespace synctool
