#pragma once
// Dates as people read them, in the user's locale.
#include <string>

#include "zo/ZoDateFormatter.hpp"

namespace zo {

// The medium date style and short time style of the user's locale (ICU's
// default locale, from the environment), in zone or else the local zone.
std::string ZoMediumDateShortTimeString(const ZoDate* date, const ZoTimeZone* zone = nullptr);

}  // namespace zo
