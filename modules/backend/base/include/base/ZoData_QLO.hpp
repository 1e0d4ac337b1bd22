#pragma once
// What the conduit adds to data, dictionaries, the null object and URLs.

#include <cstdint>

#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoURL.hpp"

namespace base {

// ZoData and ZoMutableData.
zo::Ref<zo::ZoString> prettyPrintDescription(const zo::ZoData* data);
zo::Ref<zo::ZoString> asUTF8String(const zo::ZoData* data);
// Mends a folder listing whose declaration lacks the blank before its
// system literal, and drops a closing zero byte.
zo::Ref<zo::ZoData> patchedXMLData(const zo::ZoData* data);
// The bytes a hexadecimal text spells; none (logged) for a text of odd
// length or with a character that is not a hexadecimal digit.
zo::Ref<zo::ZoMutableData> dataWithHexString(const zo::ZoString* hex);
zo::Ref<zo::ZoString> hexStringRepresentation(const zo::ZoData* data);
void appendUnsignedChar(zo::ZoMutableData* data, std::uint8_t byte);
void appendUnsignedShort(zo::ZoMutableData* data, std::uint16_t value);
void appendASCIIZ(zo::ZoMutableData* data, const char* bytes);

// ZoDictionary and ZoMutableDictionary.
zo::ZoObject* qloObjectForKey(const zo::ZoDictionary* dictionary, const zo::ZoObject* key);
zo::ZoObject* qloObjectForKey(const zo::ZoDictionary* dictionary, std::string_view key);
void setObjectIfNotNil(zo::ZoMutableDictionary* dictionary, zo::ZoObject* object, zo::ZoObject* key);
void setBool(zo::ZoMutableDictionary* dictionary, bool value, zo::ZoObject* key);
void setInt(zo::ZoMutableDictionary* dictionary, std::int32_t value, zo::ZoObject* key);

// ZoNull reads like a zero number.
inline bool boolValue(const zo::ZoNull*) { return false; }
inline int intValue(const zo::ZoNull*) { return 0; }

// ZoURL. The user name is percent-escaped, so a name holding "@", ":" or
// "/" cannot move the host.
zo::Ref<zo::ZoURL> URLWithURL(zo::ZoURL* url, const zo::ZoString* user);
zo::ZoComparisonResult compare(const zo::ZoURL* url, const zo::ZoURL* other);
zo::Ref<zo::ZoURL> qlo_truncationToMaxLength(zo::ZoURL* url, std::int32_t maximum, const zo::ZoArray* modifiers);

// ZoObject: a resource description is a name, or a dictionary with "Name".
zo::Ref<zo::ZoString> resourceNameAttributes(zo::ZoObject* description, zo::Ref<zo::ZoDictionary>* attributes);

}  // namespace base
