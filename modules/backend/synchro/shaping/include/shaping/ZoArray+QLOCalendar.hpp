#pragma once
#include "zo/ZoArray.hpp"

namespace shaping {

// A new list of the dates sorted ascending without repeats (each repeat is
// logged). Elements that are not dates are left out.
zo::Ref<zo::ZoMutableArray> normalizedExDates(const zo::ZoArray* exceptionDates);

}  // namespace shaping
