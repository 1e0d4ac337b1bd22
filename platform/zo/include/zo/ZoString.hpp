#pragma once
// Texts. Lengths, ranges and indexes count UTF-16 units.

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zo/ZoCoding.hpp"
#include "zo/ZoObject.hpp"

namespace zo {

class ZoArray;
class ZoData;
class ZoCharacterSet;

using ZoStringEncoding = ZoUInteger;
enum : ZoStringEncoding {
    ZoASCIIStringEncoding = 1,
    ZoUTF8StringEncoding = 4,
    ZoISOLatin1StringEncoding = 5,
    // 7-bit ASCII that loses nothing: "\\" for a backslash, "\uXXXX" for
    // every other character outside ASCII.
    ZoNonLossyASCIIStringEncoding = 7,
    ZoUnicodeStringEncoding = 10,  // UTF-16 with a byte-order mark (read: mark or big-endian)
    ZoWindowsCP1252StringEncoding = 12,
    ZoUTF16StringEncoding = ZoUnicodeStringEncoding,
    ZoUTF16BigEndianStringEncoding = 0x90000100,
    ZoUTF16LittleEndianStringEncoding = 0x94000100,
};

using ZoStringCompareOptions = ZoUInteger;
enum : ZoStringCompareOptions {
    ZoCaseInsensitiveSearch = 1,
    ZoLiteralSearch = 2,
    ZoBackwardsSearch = 4,
    ZoAnchoredSearch = 8,
    ZoNumericSearch = 64,
    ZoDiacriticInsensitiveSearch = 128,
};

class ZoString : public ZoObject {
    ZO_DECLARE_CLASS(ZoString)
public:
    ZoString() = default;
    explicit ZoString(std::u16string units) : s_(std::move(units)) {}

    static Ref<ZoString> string();
    static Ref<ZoString> stringWithString(const ZoString* other);
    // Invalid UTF-8 gives null.
    static Ref<ZoString> stringWithUTF8String(std::string_view utf8);
    static Ref<ZoString> stringWithCharacters(const ZoUnichar* chars, ZoUInteger length);
    static Ref<ZoString> stringWithU16(std::u16string units);
    // Bytes in an encoding; null when they are not valid in it.
    static Ref<ZoString> stringWithBytes(const void* bytes, ZoUInteger length, ZoStringEncoding encoding);
    static Ref<ZoString> stringWithData(const ZoData* data, ZoStringEncoding encoding);
    static Ref<ZoString> stringWithCString(const char* bytes, ZoStringEncoding encoding);
    static Ref<ZoString> stringWithContentsOfFile(const ZoString* path, ZoStringEncoding encoding,
                                                  Ref<class ZoError>* error = nullptr);

    // printf-style formatting with "%@" for an object's description ("(null)"
    // for none) and positional arguments ("%1$@"). Ref arguments are passed
    // as their pointers.
    template <class... A>
    static Ref<ZoString> stringWithFormat(const char* format, const A&... args);
    template <class... A>
    static Ref<ZoString> stringWithFormat(const ZoString* format, const A&... args);
    static Ref<ZoString> stringWithFormatC(const char* format, ...);
    static Ref<ZoString> stringWithFormatV(const char* format, va_list args);
    static Ref<ZoString> stringWithFormatV(const ZoString* format, va_list args);

    // Immortal shared empty text.
    static ZoString* empty();

    ZoUInteger length() const { return s_.size(); }
    ZoUnichar characterAtIndex(ZoUInteger index) const;  // raises ZoRangeException
    void getCharacters(ZoUnichar* buffer, ZoRange range) const;
    const std::u16string& u16() const { return s_; }
    std::string utf8() const;
    // Zero-terminated UTF-8 that lives as long as the text (not across a
    // mutation of a mutable text).
    const char* UTF8String() const;

    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override;
    Ref<ZoObject> copy() const override;
    Ref<ZoObject> mutableCopy() const override;
    bool isEqualToString(const ZoString* other) const;
    bool isEqualToString(std::u16string_view other) const { return s_ == other; }
    bool isEqualToString(std::string_view utf8) const;

    ZoComparisonResult compare(const ZoString* other) const { return compare(other, 0); }
    ZoComparisonResult compare(const ZoString* other, ZoStringCompareOptions mask) const;
    ZoComparisonResult compare(const ZoString* other, ZoStringCompareOptions mask, ZoRange range) const;
    ZoComparisonResult caseInsensitiveCompare(const ZoString* other) const;
    ZoComparisonResult localizedCompare(const ZoString* other) const;
    ZoComparisonResult localizedCaseInsensitiveCompare(const ZoString* other) const;

    bool hasPrefix(const ZoString* prefix) const;
    bool hasSuffix(const ZoString* suffix) const;
    bool hasPrefix(std::string_view prefix) const;
    bool hasSuffix(std::string_view suffix) const;

    ZoRange rangeOfString(const ZoString* target) const { return rangeOfString(target, 0); }
    ZoRange rangeOfString(const ZoString* target, ZoStringCompareOptions mask) const;
    ZoRange rangeOfString(const ZoString* target, ZoStringCompareOptions mask, ZoRange range) const;
    ZoRange rangeOfString(std::string_view target, ZoStringCompareOptions mask = 0) const;
    ZoRange rangeOfCharacterFromSet(const ZoCharacterSet* set) const { return rangeOfCharacterFromSet(set, 0); }
    ZoRange rangeOfCharacterFromSet(const ZoCharacterSet* set, ZoStringCompareOptions mask) const;
    ZoRange rangeOfCharacterFromSet(const ZoCharacterSet* set, ZoStringCompareOptions mask, ZoRange range) const;
    bool containsString(const ZoString* other) const;
    // Range of the composed character sequence (base plus marks, or a
    // surrogate pair) at an index.
    ZoRange rangeOfComposedCharacterSequenceAtIndex(ZoUInteger index) const;

    Ref<ZoString> substringFromIndex(ZoUInteger from) const;
    Ref<ZoString> substringToIndex(ZoUInteger to) const;
    Ref<ZoString> substringWithRange(ZoRange range) const;  // raises ZoRangeException

    Ref<ZoString> stringByAppendingString(const ZoString* other) const;
    template <class... A>
    Ref<ZoString> stringByAppendingFormat(const char* format, const A&... args) const;
    Ref<ZoString> stringByReplacingOccurrencesOfString(const ZoString* target, const ZoString* replacement) const;
    Ref<ZoString> stringByReplacingOccurrencesOfString(const ZoString* target, const ZoString* replacement,
                                                       ZoStringCompareOptions options, ZoRange range) const;
    Ref<ZoString> stringByReplacingCharactersInRange(ZoRange range, const ZoString* replacement) const;
    Ref<ZoString> stringByTrimmingCharactersInSet(const ZoCharacterSet* set) const;
    Ref<ZoString> stringByPaddingToLength(ZoUInteger newLength, const ZoString* pad, ZoUInteger startIndex) const;
    Ref<ZoArray> componentsSeparatedByString(const ZoString* separator) const;
    Ref<ZoArray> componentsSeparatedByCharactersInSet(const ZoCharacterSet* set) const;

    Ref<ZoString> lowercaseString() const;
    Ref<ZoString> uppercaseString() const;
    Ref<ZoString> capitalizedString() const;
    Ref<ZoString> decomposedStringWithCanonicalMapping() const;
    Ref<ZoString> precomposedStringWithCanonicalMapping() const;
    Ref<ZoString> decomposedStringWithCompatibilityMapping() const;
    Ref<ZoString> precomposedStringWithCompatibilityMapping() const;
    // Removes what the options fold away (case, diacritics).
    Ref<ZoString> stringByFoldingWithOptions(ZoStringCompareOptions options) const;

    // Leading white space, optional sign, then digits; 0 when none. Values
    // out of range clamp (as strtol).
    int intValue() const;
    ZoInteger integerValue() const;
    long long longLongValue() const;
    double doubleValue() const;
    float floatValue() const;
    // YES for a leading Y, y, T, t or a non-zero digit, after white space and zeros.
    bool boolValue() const;

    // Encodings.
    static Ref<ZoString> localizedNameOfStringEncoding(ZoStringEncoding encoding);
    static ZoStringEncoding defaultCStringEncoding() { return ZoUTF8StringEncoding; }
    bool canBeConvertedToEncoding(ZoStringEncoding encoding) const;
    Ref<ZoData> dataUsingEncoding(ZoStringEncoding encoding) const;
    // Null when a character does not convert and loss is not allowed.
    Ref<ZoData> dataUsingEncoding(ZoStringEncoding encoding, bool allowLossyConversion) const;
    // Bytes in the encoding with a terminating zero; null when not convertible.
    // The buffer lives as long as the text.
    const char* cStringUsingEncoding(ZoStringEncoding encoding) const;
    ZoUInteger lengthOfBytesUsingEncoding(ZoStringEncoding encoding) const;
    ZoUInteger maximumLengthOfBytesUsingEncoding(ZoStringEncoding encoding) const;
    bool getCString(char* buffer, ZoUInteger maxLength, ZoStringEncoding encoding) const;

    // Paths ("/" separated).
    Ref<ZoString> lastPathComponent() const;
    Ref<ZoString> pathExtension() const;
    Ref<ZoString> stringByDeletingLastPathComponent() const;
    Ref<ZoString> stringByDeletingPathExtension() const;
    Ref<ZoString> stringByAppendingPathComponent(const ZoString* component) const;
    Ref<ZoString> stringByAppendingPathExtension(const ZoString* ext) const;
    Ref<ZoString> stringByStandardizingPath() const;
    Ref<ZoString> stringByExpandingTildeInPath() const;
    Ref<ZoArray> pathComponents() const;
    static Ref<ZoString> pathWithComponents(const ZoArray* components);
    bool isAbsolutePath() const;
    // The path as the file system wants it (UTF-8).
    std::string fileSystemRepresentation() const { return utf8(); }

    // Percent escaping: every byte of the encoded text outside the characters
    // left alone (letters, digits and "-_.~" plus `allowed`) becomes %XX.
    Ref<ZoString> stringByAddingPercentEscapesUsingEncoding(ZoStringEncoding encoding) const;
    Ref<ZoString> stringByAddingPercentEscapes(ZoStringEncoding encoding, const ZoString* leaveUnescaped,
                                               const ZoString* forceEscaped) const;
    // Null when an escape is malformed or the bytes are not valid in the encoding.
    Ref<ZoString> stringByReplacingPercentEscapesUsingEncoding(ZoStringEncoding encoding) const;

    bool writeToFile(const ZoString* path, bool atomically, ZoStringEncoding encoding,
                     Ref<class ZoError>* error = nullptr) const;

protected:
    std::u16string s_;
    void dropCaches();
    // False for a mutable text: its units may change, so its hash is not kept.
    bool keepsHash_ = true;

private:
    // Set once a cache below is filled: a change to a text that never had
    // one (most of them) then takes no lock.
    mutable std::atomic<bool> cached_{false};
    mutable std::atomic<ZoUInteger> hash_{0};  // 0: not worked out yet
    mutable std::mutex cacheLock_;
    mutable std::unique_ptr<std::string> utf8Cache_;
    mutable std::vector<std::pair<ZoStringEncoding, std::unique_ptr<std::string>>> cCache_;
};

class ZoMutableString : public ZoString {
    ZO_DECLARE_CLASS(ZoMutableString)
public:
    ZoMutableString() { keepsHash_ = false; }
    explicit ZoMutableString(std::u16string units) : ZoString(std::move(units)) { keepsHash_ = false; }
    static Ref<ZoMutableString> string();
    static Ref<ZoMutableString> stringWithString(const ZoString* other);
    static Ref<ZoMutableString> stringWithCapacity(ZoUInteger capacity);
    static Ref<ZoMutableString> stringWithUTF8String(std::string_view utf8);
    template <class... A>
    static Ref<ZoMutableString> stringWithFormat(const char* format, const A&... args);

    Ref<ZoObject> copy() const override;

    void appendString(const ZoString* other);
    void appendString(std::string_view utf8);
    void appendCharacters(const ZoUnichar* chars, ZoUInteger length);
    template <class... A>
    void appendFormat(const char* format, const A&... args);
    void insertString(const ZoString* other, ZoUInteger index);
    void deleteCharactersInRange(ZoRange range);
    void replaceCharactersInRange(ZoRange range, const ZoString* replacement);
    ZoUInteger replaceOccurrencesOfString(const ZoString* target, const ZoString* replacement,
                                          ZoStringCompareOptions options, ZoRange range);
    // Every occurrence of target, unit for unit, left to right; the count replaced.
    ZoUInteger replaceOccurrencesOfString(std::u16string_view target, std::u16string_view replacement);
    void setString(const ZoString* other);
    std::u16string& mutableU16() { dropCaches(); return s_; }
};

// A set of Unicode code points. Archived as its ranges of code points.
class ZoCharacterSet : public ZoObject, public ZoCoding {
    ZO_DECLARE_CLASS(ZoCharacterSet)
public:
    ZoCharacterSet();
    ~ZoCharacterSet() override;
    static Ref<ZoCharacterSet> whitespaceCharacterSet();
    static Ref<ZoCharacterSet> whitespaceAndNewlineCharacterSet();
    static Ref<ZoCharacterSet> newlineCharacterSet();
    static Ref<ZoCharacterSet> decimalDigitCharacterSet();
    static Ref<ZoCharacterSet> letterCharacterSet();
    static Ref<ZoCharacterSet> lowercaseLetterCharacterSet();
    static Ref<ZoCharacterSet> uppercaseLetterCharacterSet();
    static Ref<ZoCharacterSet> alphanumericCharacterSet();
    static Ref<ZoCharacterSet> punctuationCharacterSet();
    static Ref<ZoCharacterSet> symbolCharacterSet();
    static Ref<ZoCharacterSet> controlCharacterSet();
    static Ref<ZoCharacterSet> illegalCharacterSet();
    static Ref<ZoCharacterSet> nonBaseCharacterSet();
    static Ref<ZoCharacterSet> characterSetWithCharactersInString(const ZoString* chars);
    static Ref<ZoCharacterSet> characterSetWithRange(ZoRange range);

    bool characterIsMember(ZoUnichar c) const { return longCharacterIsMember(c); }
    bool longCharacterIsMember(char32_t c) const;
    Ref<ZoCharacterSet> invertedSet() const;
    Ref<ZoObject> copy() const override;
    Ref<ZoObject> mutableCopy() const override;
    bool isEqual(const ZoObject* other) const override;
    void encodeWithCoder(ZoCoder* coder) const override;
    // Raises ZoInvalidUnarchiveOperationException for ranges that are not
    // ascending pairs of code points.
    Ref<ZoObject> initWithCoder(ZoCoder* coder) override;

    struct Impl;
    const Impl& impl() const { return *impl_; }

protected:
    std::unique_ptr<Impl> impl_;
};

class ZoMutableCharacterSet : public ZoCharacterSet {
    ZO_DECLARE_CLASS(ZoMutableCharacterSet)
public:
    ZoMutableCharacterSet() = default;
    Ref<ZoObject> copy() const override;
    void addCharactersInString(const ZoString* chars);
    void addCharactersInRange(ZoRange range);
    void removeCharactersInString(const ZoString* chars);
    void removeCharactersInRange(ZoRange range);
    void formUnionWithCharacterSet(const ZoCharacterSet* other);
    void formIntersectionWithCharacterSet(const ZoCharacterSet* other);
    void invert();
};

// A string constant usable before and during static initialisation: the
// text object is made on first use and never released.
class ZoConstantString {
public:
    constexpr explicit ZoConstantString(const char* utf8) : text_(utf8) {}
    // Inline once made: constants are read on hot paths.
    ZoString* get() const {
        if (ZoString* p = obj_.load(std::memory_order_acquire)) return p;
        return firstGet();
    }
    operator ZoString*() const { return get(); }
    ZoString* operator->() const { return get(); }
    const char* utf8() const { return text_; }

private:
    ZoString* firstGet() const;
    const char* text_;
    mutable std::atomic<ZoString*> obj_{nullptr};
};

// Short form for building texts from literals.
inline Ref<ZoString> ZoStr(std::string_view utf8) { return ZoString::stringWithUTF8String(utf8); }

namespace detail {
template <class T>
auto formatArg(const T& v) {
    if constexpr (std::is_same_v<T, ZoConstantString>) {
        return static_cast<ZoObject*>(v.get());
    } else if constexpr (requires { v.get(); static_cast<const ZoObject*>(v.get()); }) {
        return static_cast<ZoObject*>(const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(v.get())>>*>(v.get()));
    } else if constexpr (std::is_pointer_v<T> && std::is_base_of_v<ZoObject, std::remove_cv_t<std::remove_pointer_t<T>>>) {
        return static_cast<ZoObject*>(const_cast<std::remove_cv_t<std::remove_pointer_t<T>>*>(v));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<std::underlying_type_t<T>>(v);
    } else {
        static_assert(std::is_trivially_copyable_v<T>, "format arguments must be plain values or objects");
        return v;
    }
}
}  // namespace detail

template <class... A>
Ref<ZoString> ZoString::stringWithFormat(const char* format, const A&... args) {
    return stringWithFormatC(format, detail::formatArg(args)...);
}
template <class... A>
Ref<ZoString> ZoString::stringWithFormat(const ZoString* format, const A&... args) {
    return stringWithFormatC(format ? format->UTF8String() : "", detail::formatArg(args)...);
}
template <class... A>
Ref<ZoString> ZoString::stringByAppendingFormat(const char* format, const A&... args) const {
    return stringByAppendingString(stringWithFormat(format, args...));
}
template <class... A>
Ref<ZoMutableString> ZoMutableString::stringWithFormat(const char* format, const A&... args) {
    return stringWithString(ZoString::stringWithFormat(format, args...));
}
template <class... A>
void ZoMutableString::appendFormat(const char* format, const A&... args) {
    appendString(ZoString::stringWithFormat(format, args...));
}

}  // namespace zo
