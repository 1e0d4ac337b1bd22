/*
 * Builds the texts, error objects and resource owners that the loader's other code leans on.
 * Formatted text is the base: an Exception keeps its message in a FormattedText, and the UTF-8
 * conversion and the registry code raise such exceptions when a step fails. Owners hold one buffer
 * or handle and reset it to null or the invalid value once it is given up, so their destructors
 * can run after an explicit release or close. ReadRegistryString mixes two ways of reporting:
 * opening and closing the key raise, while the query and the checks on its result come back as a
 * status number.
 */
#include "support.hpp"

#include <cstring>
#include <new>

#include "sys.hpp"

namespace zvloader {

// ---- FormattedText ----------------------------------------------------------

FormattedText::FormattedText(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    *this = FromArgs(format, ap);
    va_end(ap);
}

FormattedText FormattedText::FromArgs(const char* format, va_list args) {
    FormattedText t;
    const int count = FormatNarrow(nullptr, 0, format, args);
    if (count == 0 || count == -1) return t;
    t.buffer_ = new char[static_cast<std::size_t>(count) + 1];
    t.length_ = static_cast<std::size_t>(count);
    FormatNarrow(t.buffer_, t.length_ + 1, format, args);
    return t;
}

FormattedText::FormattedText(const FormattedText& other) : length_(other.length_) {
    if (other.buffer_) {
        buffer_ = new char[length_ + 1];
        std::memcpy(buffer_, other.buffer_, length_ + 1);
    }
}

// The source must lose its pointer, or both destructors would delete the same buffer.
FormattedText::FormattedText(FormattedText&& other) noexcept : buffer_(other.buffer_), length_(other.length_) {
    other.buffer_ = nullptr;
    other.length_ = 0;
}

// The by-value parameter is already a finished copy or a moved-in text, so a failed allocation
// leaves this object unchanged and self-assignment works. After the swap the parameter's
// destructor frees the old buffer.
FormattedText& FormattedText::operator=(FormattedText other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(length_, other.length_);
    return *this;
}

void FormattedText::release() {
    delete[] buffer_;
    buffer_ = nullptr;
    length_ = 0;
}

FormattedWideText::FormattedWideText(const WChar* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int count = FormatWide(nullptr, 0, format, ap);
    if (count != 0 && count != -1) {
        buffer_ = new WChar[static_cast<std::size_t>(count) + 1];
        length_ = static_cast<std::size_t>(count);
        FormatWide(buffer_, length_ + 1, format, ap);
    }
    va_end(ap);
}

FormattedWideText::FormattedWideText(const FormattedWideText& other) : length_(other.length_) {
    if (other.buffer_) {
        buffer_ = new WChar[length_ + 1];
        // memcpy counts bytes, hence the factor; the extra unit carries the terminator along.
        std::memcpy(buffer_, other.buffer_, (length_ + 1) * sizeof(WChar));
    }
}

FormattedWideText::FormattedWideText(FormattedWideText&& other) noexcept
    : buffer_(other.buffer_), length_(other.length_) {
    other.buffer_ = nullptr;
    other.length_ = 0;
}

FormattedWideText& FormattedWideText::operator=(FormattedWideText other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(length_, other.length_);
    return *this;
}

void FormattedWideText::release() {
    delete[] buffer_;
    buffer_ = nullptr;
    length_ = 0;
}

// ---- Exception --------------------------------------------------------------

Exception::Exception(const char* text) : message_("%s", text ? text : "") {}

// The text is an argument and not the format, so percent signs in it stay as they are. Null
// pointers become empty texts.
Exception::Exception(const char* text, int line, const char* sourceFile)
    : message_("%s on line %d of file %s", text ? text : "", line, sourceFile ? sourceFile : "") {}

// Here the first argument is interpreted as a format, so foreign text belongs in a "%s" argument.
Exception Exception::Formatted(const char* format, ...) {
    Exception e;
    va_list ap;
    va_start(ap, format);
    e.message_ = FormattedText::FromArgs(format, ap);
    va_end(ap);
    return e;
}

void ThrowWin32Error(int line, const char* sourceFile, unsigned long error) {
    // Even a 20-digit error number gives only 41 characters, which fits in 64. The exception
    // formats its own copy, so this stack text may vanish during unwinding.
    const StackText<64> text("Win32 error %lu occurred", error);
    throw Exception(text.text, line, sourceFile);
}

// ---- Texts ------------------------------------------------------------------

char* Utf16ToUtf8(const WChar* text) {
    // Counts units, not characters: "ab" gives 3 with its terminator. An empty text still gives 1,
    // so a result of 0 bytes below means failure and not an empty input.
    int count = 0;
    while (text[count]) ++count;
    ++count;  // the terminator is converted too
    sys::ClearLastError();
    const int bytes = sys::Utf8Bytes(text, count);
    if (bytes == 0)
        throw Exception::Formatted("Win32 error %u attempting to count UTF-8 characters based on UTF-16",
                                   static_cast<unsigned>(sys::LastError()));
    char* out = new char[static_cast<std::size_t>(bytes)];
    if (sys::ToUtf8(text, count, out, bytes) != bytes) {
        // The error number is saved before delete[], which could change the system's last error.
        const unsigned error = static_cast<unsigned>(sys::LastError());
        delete[] out;
        throw Exception::Formatted("Win32 error %u attempting to convert UTF-16 string to UTF-8", error);
    }
    return out;
}

// With ";" as delimiter, "a;;b;" appends "a" and "b". Pieces already in the vector stay, and an
// empty delimiter list yields the whole text as one piece.
void SplitString(const WChar* text, const WChar* delimiters, std::vector<WString>& pieces) {
    auto isDelimiter = [&](WChar c) {
        for (const WChar* d = delimiters; *d; ++d)
            if (*d == c) return true;
        return false;
    };
    const WChar* start = text;
    const WChar* p = text;
    for (; *p; ++p) {
        if (isDelimiter(*p)) {
            if (p > start) pieces.emplace_back(start, p);
            start = p + 1;
        }
    }
    // The last piece has no delimiter after it, so the loop never adds it.
    if (p > start) pieces.emplace_back(start, p);
}

// ---- Registry ---------------------------------------------------------------

RegistryKey::RegistryKey(registry::Key parent, const WChar* subKey, Access access) {
    // Read fails on a missing key instead of creating it. When either branch raises, the
    // destructor does not run, as the object was never completed.
    if (access == Access::Read) {
        if (long st = registry::openKey(parent, subKey, &key_))
            throw Exception::Formatted("Win32 error %u opening registry key", static_cast<unsigned>(st));
    } else {
        if (long st = registry::createKey(parent, subKey, &key_))
            throw Exception::Formatted("Win32 error %u creating registry key", static_cast<unsigned>(st));
    }
}

RegistryKey::~RegistryKey() {
    if (key_) registry::closeKey(key_);
}

// The member is cleared before the call, so if closing fails and raises, the destructor does not
// close the same handle again.
void RegistryKey::close() {
    registry::Key k = key_;
    key_ = nullptr;
    if (long st = registry::closeKey(k))
        throw Exception::Formatted("Win32 error %u closing registry key", static_cast<unsigned>(st));
}

long ReadRegistryString(registry::Key parent, const WChar* subKey, const WChar* valueName, std::uint32_t flags,
                        std::uint32_t* type, WChar* buffer, std::uint32_t* size) {
    if (flags != kRegistryStringsOnly || !size) return registry::kInvalidParameter;
    RegistryKey key(parent, subKey, RegistryKey::Access::Read);
    std::uint32_t localType = 0;
    // The type check further down needs the value's type even when the caller did not ask for it.
    if (!type) type = &localType;
    const long st = registry::queryValue(key.handle(), valueName, type, buffer, size);
    // Closed before the query's status is looked at, so no return below leaves the key open; a
    // failure to close raises and hides that status.
    key.close();
    if (st != 0) return st;
    if (*type != registry::kTypeString) return 1630;  // unsupported type
    // Fewer than two bytes hold no terminator; nothing before the buffer is read.
    if (*size < 2 || buffer[*size / 2 - 1] != 0) return registry::kMoreData;
    return 0;
}

// ---- Snapshot ---------------------------------------------------------------

SnapshotHandle::SnapshotHandle(std::uint32_t flags, std::uint32_t processId)
    : handle_(sys::CreateSnapshot(flags, processId)) {}

// The constructor stores the handle unchecked, so callers must ask here before using it.
bool SnapshotHandle::valid() const { return handle_ != sys::kInvalidSnapshot; }

void SnapshotHandle::release() {
    if (valid()) sys::CloseSnapshot(handle_);
    handle_ = sys::kInvalidSnapshot;
}

}  // namespace zvloader
