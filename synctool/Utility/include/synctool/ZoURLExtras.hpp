#pragma once
// URL additions and the user-typed URL reader: a text as a person typed it
// (blanks, non-ASCII host names, characters a URL may not hold) made a URL.

#include <vector>

#include "zo/ZoData.hpp"
#include "zo/ZoURL.hpp"

namespace synctool {

using zo::Ref;
using zo::ZoData;
using zo::ZoRange;
using zo::ZoString;
using zo::ZoURL;
using zo::ZoURLComponent;

Ref<ZoURL> _web_URLWithUserTypedString(const ZoString* text, const ZoURL* base);
Ref<ZoURL> _web_URLWithData(const ZoData* data, const ZoURL* base);
Ref<ZoURL> _webkit_URLByRemovingComponent(const ZoURL* self, ZoURLComponent component);
Ref<ZoURL> _webkit_URLByRemovingResourceSpecifier(const ZoURL* self);
Ref<ZoData> _web_originalData(const ZoURL* self);

// What the handlers call: the reader without a base URL.
Ref<ZoURL> URLWithUserTypedString(const ZoString* text);
// Every host name of a URL text that needs it, converted.
Ref<ZoString> mapHostNamesInString(const ZoString* text, bool encode);

using HostNameFunction = void (*)(const ZoString* text, ZoRange range, void* context);
void forEachHostNameInURLString(const ZoString* text, HostNameFunction function, void* context);
void applyHostNameFunctionToMailToURLString(const ZoString* text, HostNameFunction function, void* context);
// Adds the range to the list (a std::vector<ZoRange>) when the host name
// there needs encoding (or decoding).
void collectHostNameRangeIfMapped(const ZoString* text, ZoRange range, void* context, bool encode);
char16_t hexDigitCharacter(int value);

}  // namespace synctool
