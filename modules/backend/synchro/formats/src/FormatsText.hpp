#pragma once
// Text helpers shared by the parsers.

#include <string>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace formats {

// Trims the platform's white space (and, when asked, line breaks) at both ends.
void trimWhiteSpace(std::u16string& text, bool alsoNewlines);

// Index of a name in a table; `fallback` when it is not there.
int indexInTable(const zo::ZoArray* table, const zo::ZoString* name, int fallback);

// The first value of a parameter when it is a text; none when the
// parameter is not there or has no value.
zo::ZoString* firstParamValue(const zo::ZoDictionary* params, const zo::ZoString* name);

}  // namespace formats
