#pragma once
// The user the process runs as.

#include "zo/ZoString.hpp"

namespace zo {

// The account name of the current user. The setting ZO_USER_NAME stands in
// for it (tests that play another user).
Ref<ZoString> ZoUserName();

}  // namespace zo
