#pragma once
// What the five registration plug-ins share: identifier matching, bounded
// registry reads and path joins, the file-type and mail-client command tests,
// the per-user default browser, the system-log line and the image
// registration at load.
#include <cstddef>
#include <string>
#include <string_view>

#include "registry/registry.hpp"

#ifdef _WIN32
#define RW(s) L##s
#else
#define RW(s) u##s
#endif

namespace registration {

using WStr = registry::WString;
using WView = std::basic_string_view<registry::WChar>;

inline constexpr const char* kContacts = "com.ostrel.Contacts";
inline constexpr const char* kCalendars = "com.ostrel.Calendars";
inline constexpr const char* kMailAccounts = "com.ostrel.MailAccounts";
inline constexpr const char* kNotes = "com.ostrel.Notes";
inline constexpr const char* kBookmarks = "com.ostrel.Bookmarks";

// Windows' path limit, in UTF-16 units with the terminator.
inline constexpr std::size_t kMaxPath = 260;

// text begins with own (null texts never match).
bool beginsWith(const char* text, const char* own);
bool sameText(const char* text, const char* own);

// The default value of root\path read as text into a zero-filled buffer of
// `units` UTF-16 units. False when the key or value is missing, the value is
// not a string (plainOnly: not REG_SZ), is larger than the buffer, or fills
// it with no terminator. The text ends at the first terminator; *size gets
// the value's size in bytes.
bool readDefaultText(registry::Key root, WView path, std::size_t units, WStr& text, bool plainOnly = false,
                     registry::View view = registry::View::Default, std::uint32_t* size = nullptr);

// As readDefaultText, and an empty text also counts as unreadable.
bool readNonEmpty(registry::Key root, WView path, std::size_t units, WStr& text);

// root\path opens for query and asking its default value's size succeeds or
// reports a size above 0.
bool keyHasDefaultValue(registry::Key root, WView path);

// Joins pieces when the result and its terminator fit in maxUnits units.
bool joinBounded(WStr& out, std::initializer_list<WView> pieces, std::size_t maxUnits = kMaxPath);
bool joinBounded(std::string& out, std::initializer_list<std::string_view> pieces, std::size_t maxUnits = kMaxPath);

// The command that opens files of this extension (".vcf") contains exe.
bool fileTypeOpensWith(WView extension, WView exe);
// The default mail client's open command contains exe.
bool defaultMailClientIs(WView exe);
// The per-user default browser's registration name, whole.
bool defaultBrowserIs(WView name);

// One notice line through the system log: open, new message, "%s\n", free,
// close.
void logNotice(const char* sender, const char* facility, const char* text);

// Registers the loaded image with the object runtime when one is in the
// process; nothing otherwise.
bool registerImage(const char* imageName);

}  // namespace registration
