/*
 * Declares free functions that give the platform's string classes more operations without
 * subclassing them. Those that work on a ZoString take it as a pointer to const and hand their
 * result back, while those that take a ZoMutableString return nothing and change it in place. The
 * raw byte helpers write into buffers the caller supplies; at two characters per byte,
 * hexStringFromBytes needs room for 2 * count characters. The active services build their observer
 * key paths with the underscored form of a name and read them back through the dotted form.
 */
#pragma once
// What the conduit adds to texts: hexadecimal forms, dotted and underscored
// names, truncation, escaping of control characters, HTML tag removal, URL
// escaping and a few comparisons.

#include <cstdint>

#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoString.hpp"

namespace base {

// 0-15 for a hexadecimal digit, 255 otherwise.
std::uint8_t hexDigitValue(char16_t c);
// "%02x" per byte, no terminating zero; answers 1.
int hexStringFromBytes(const std::uint8_t* bytes, std::size_t count, char* out);
// Pair by pair; a last single digit gives a byte of its own. NO when a pair is no number.
bool bytesFromHexString(const char* hex, std::uint8_t* out, std::size_t* count);

zo::Ref<zo::ZoString> stringWithHexString(const zo::ZoString* hex);
// Shares its name with the ZoData function in ZoData_QLO.hpp and is picked by the argument's type,
// so a bare nullptr is ambiguous where both headers are included.
zo::Ref<zo::ZoString> hexStringRepresentation(const zo::ZoString* text);
zo::Ref<zo::ZoData> convertHexStringToData(const zo::ZoString* text);
// The result has 32 bits, which is room for eight hexadecimal digits; the value of a longer range
// need not fit.
std::uint32_t hexValueInRange(const zo::ZoString* text, zo::ZoRange range);
bool isCharacterHexAtIndex(const zo::ZoString* text, zo::ZoUInteger index);
zo::Ref<zo::ZoString> qlo_convertToUTF8Hexa(const zo::ZoString* text);
zo::Ref<zo::ZoString> qlo_stringFromUTF8HexaString(const zo::ZoString* hex);
zo::Ref<zo::ZoString> qlo_convertToUCS2Hexa(const zo::ZoString* text);
zo::Ref<zo::ZoString> qlo_stringFromUCS2HexaString(const zo::ZoString* hex);
zo::Ref<zo::ZoString> uuidString();
zo::Ref<zo::ZoString> uniqueId();
std::uint32_t unsignedIntValue(const zo::ZoString* text);
// Both characters are plain chars, so a character that needs more than one byte cannot be named
// here.
zo::Ref<zo::ZoString> _stringByReplacingChar(const zo::ZoString* text, char from, char to);
// QLOActiveService feeds this the part of a key path before the first dot and looks the result up
// among its dependency names. It must therefore undo the function below for service names.
zo::Ref<zo::ZoString> stringByConvertingToDottedName(const zo::ZoString* text);
// The active services put the result in front of ".key" and later split at the first dot, so a dot
// left in the result would cut the service name short.
zo::Ref<zo::ZoString> stringByConvertingToUnderscoredName(const zo::ZoString* text);
zo::ZoComparisonResult qloNumericalCompare(const zo::ZoString* text, const zo::ZoString* other);
zo::ZoComparisonResult caseInsensitiveDiacriticalCompare(const zo::ZoString* text, const zo::ZoString* other);
bool isCaseInsensitiveDiacriticalEqualToString(const zo::ZoString* text, const zo::ZoString* other);
// Blank texts sort last, the empty text after white space.
zo::ZoComparisonResult orvidaCompare(const zo::ZoString* text, const zo::ZoString* other);
zo::Ref<zo::ZoString> stringWithLossyASCIIConversion(const zo::ZoString* text);
zo::Ref<zo::ZoString> stringWithUTF8Conversion(const zo::ZoString* text);
bool qlo_canReallyBeEncodedLosslessInEncoding(const zo::ZoString* text, zo::ZoStringEncoding encoding);
bool containsNonDigitChar(const zo::ZoString* text);
zo::ZoUInteger qlo_countOfCharactersFromSet(const zo::ZoString* text, const zo::ZoCharacterSet* set);
zo::ZoUInteger occurrenceNb(const zo::ZoString* text, const zo::ZoString* part);
zo::Ref<zo::ZoString> unQuotedString(const zo::ZoString* text);
// No length is passed, so the bytes must end with a zero byte.
zo::Ref<zo::ZoString> stringWithASCIIZ(const char* bytes);
zo::Ref<zo::ZoString> qlo_truncationToMaxLength(const zo::ZoString* text, std::int32_t maximum,
                                                const zo::ZoArray* modifiers);
zo::Ref<zo::ZoString> prettyPrintKeepCR(const zo::ZoString* text, bool keep);
// Same as prettyPrintKeepCR with keep set to true.
inline zo::Ref<zo::ZoString> prettyPrint(const zo::ZoString* text) { return prettyPrintKeepCR(text, true); }
zo::Ref<zo::ZoString> qlo_stringByRemovingHTMLTags(const zo::ZoString* text);
// The result is mutable, so the caller can go on editing it without making a copy.
zo::Ref<zo::ZoMutableString> qlo_stringByRemovingCharactersFromSet(const zo::ZoString* text,
                                                                  const zo::ZoCharacterSet* set);
zo::Ref<zo::ZoMutableString> qlo_stringByReplacingCharactersFromSet(const zo::ZoString* text,
                                                                   const zo::ZoCharacterSet* set,
                                                                   const zo::ZoString* replacement, bool onePerRange);
zo::Ref<zo::ZoString> qlo_stringWithLegalURLCharactersThatShouldBeEscapedIfYouWantToEmbedThemInAURLSafely();
zo::Ref<zo::ZoString> qlo_stringByAddingPercentEscapesUsingEncoding(const zo::ZoString* text,
                                                                   zo::ZoStringEncoding encoding,
                                                                   const zo::ZoString* legalCharactersToEscape);
zo::Ref<zo::ZoString> guessedStringForDefaultString(const zo::ZoString* defaultString, const zo::ZoArray* used);

// ZoMutableString.
void deleteCharactersFromSet(zo::ZoMutableString* text, const zo::ZoCharacterSet* set);
void replaceCharactersFromSet(zo::ZoMutableString* text, const zo::ZoCharacterSet* set, const zo::ZoString* replacement,
                              bool onePerRange);
void interpretCRLF(zo::ZoMutableString* text);
// The ZoMutableData function of the same name is told apart by its first argument.
void appendUnsignedChar(zo::ZoMutableString* text, unsigned char byte);

}  // namespace base
