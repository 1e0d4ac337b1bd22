#pragma once
// The loader's small support classes: its exception with an optional source
// position, owned formatted texts, UTF-16 to UTF-8, splitting configuration
// texts, owned registry keys with a string-value read, and an owned
// process-list snapshot. Every failed system call becomes an Exception
// naming the step and the system's error number.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "format.hpp"
#include "registry/registry.hpp"

#ifdef _WIN32
#define ZVW(text) L##text
#else
#define ZVW(text) u##text
#endif

namespace zvloader {

using WString = registry::WString;

// An owned narrow text made from a printf-style format. An empty result or a
// format error leaves it empty: no buffer, text() null, size() 0.
class FormattedText {
public:
    FormattedText() = default;
    explicit FormattedText(const char* format, ...);
    static FormattedText FromArgs(const char* format, va_list args);
    FormattedText(const FormattedText& other);
    FormattedText(FormattedText&& other) noexcept;
    FormattedText& operator=(FormattedText other) noexcept;
    ~FormattedText() { release(); }

    const char* text() const { return buffer_; }
    // Including the terminator; 0 when empty.
    std::size_t size() const { return buffer_ ? length_ + 1 : 0; }
    void release();

private:
    char* buffer_ = nullptr;
    std::size_t length_ = 0;
};

class FormattedWideText {
public:
    FormattedWideText() = default;
    explicit FormattedWideText(const WChar* format, ...);
    FormattedWideText(const FormattedWideText& other);
    FormattedWideText(FormattedWideText&& other) noexcept;
    FormattedWideText& operator=(FormattedWideText other) noexcept;
    ~FormattedWideText() { release(); }

    const WChar* text() const { return buffer_; }
    // In wide characters, including the terminator; 0 when empty.
    std::size_t size() const { return buffer_ ? length_ + 1 : 0; }
    void release();

private:
    WChar* buffer_ = nullptr;
    std::size_t length_ = 0;
};

class Exception : public std::exception {
public:
    // The text unchanged.
    explicit Exception(const char* text);
    // "<text> on line <line> of file <file>".
    Exception(const char* text, int line, const char* sourceFile);
    // A message formatted from format and its arguments.
    static Exception Formatted(const char* format, ...);
    Exception(const Exception& other) = default;
    ~Exception() override = default;
    const char* what() const noexcept override { return message_.text() ? message_.text() : ""; }

private:
    Exception() = default;
    FormattedText message_;
};

// Raises "Win32 error <error> occurred on line <line> of file <file>". Not
// marked noreturn: the Windows cross compiler's unwind tables lose a throw
// from a noreturn call that ends its caller.
void ThrowWin32Error(int line, const char* sourceFile, unsigned long error);
#define ZV_THROW_WIN32_ERROR(error) ::zvloader::ThrowWin32Error(__LINE__, ::zvloader::SourceName(__FILE__), (error))
constexpr const char* SourceName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// A new UTF-8 buffer of a zero-terminated UTF-16 text, terminator included,
// owned by the caller (delete[]). Raises when the system cannot convert.
char* Utf16ToUtf8(const WChar* text);

class Utf8Text {
public:
    explicit Utf8Text(const WChar* text) : buffer_(Utf16ToUtf8(text)) {}
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;
    ~Utf8Text() { release(); }
    const char* text() const { return buffer_; }
    void release() {
        delete[] buffer_;
        buffer_ = nullptr;
    }

private:
    char* buffer_;
};

// Appends the non-empty pieces of text between delimiters, in order.
void SplitString(const WChar* text, const WChar* delimiters, std::vector<WString>& pieces);

// Owner of one open registry key.
class RegistryKey {
public:
    enum class Access { Read, CreateOrOpen };
    // Raises "Win32 error <n> creating registry key" (or "opening" for Read).
    RegistryKey(registry::Key parent, const WChar* subKey, Access access = Access::CreateOrOpen);
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    // A key still open when its owner goes is closed without a report.
    ~RegistryKey();
    // Raises "Win32 error <n> closing registry key".
    void close();
    registry::Key handle() const { return key_; }

private:
    registry::Key key_ = nullptr;
};

inline constexpr std::uint32_t kRegistryStringsOnly = 2;

// Reads one string value of parent\subKey (opened for reading only) into
// buffer; size holds the buffer's size in bytes and gets the value's size.
// Answers 0, or 87 (flags other than 2, or no size), the query's own error,
// 1630 (not a plain string) or 234 (no terminator, or fewer than 2 bytes).
// A key that cannot be opened raises.
long ReadRegistryString(registry::Key parent, const WChar* subKey, const WChar* valueName, std::uint32_t flags,
                        std::uint32_t* type, WChar* buffer, std::uint32_t* size);

// Owner of one process-list snapshot.
class SnapshotHandle {
public:
    SnapshotHandle(std::uint32_t flags, std::uint32_t processId);
    SnapshotHandle(const SnapshotHandle&) = delete;
    SnapshotHandle& operator=(const SnapshotHandle&) = delete;
    ~SnapshotHandle() { release(); }
    bool valid() const;
    std::intptr_t handle() const { return handle_; }
    void release();

private:
    std::intptr_t handle_;
};

}  // namespace zvloader
