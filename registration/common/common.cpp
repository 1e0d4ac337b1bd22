#include "common.hpp"

#include <cstring>
#include <vector>

#include "jorv/jorv.h"
#include "os/shell.hpp"

namespace registration {

bool beginsWith(const char* text, const char* own) {
    return text && own && std::strncmp(text, own, std::strlen(own)) == 0;
}

bool sameText(const char* text, const char* own) { return text && own && std::strcmp(text, own) == 0; }

bool readDefaultText(registry::Key root, WView path, std::size_t units, WStr& text, bool plainOnly,
                     registry::View view, std::uint32_t* size) {
    text.clear();
    WStr p(path);
    registry::Key k = nullptr;
    if (registry::openKeyForQuery(root, p.c_str(), &k, view) != registry::kSuccess) return false;
    std::vector<registry::WChar> buf(units, 0);
    std::uint32_t type = 0;
    auto n = static_cast<std::uint32_t>(units * sizeof(registry::WChar));
    registry::Status st = registry::queryValue(k, nullptr, &type, buf.data(), &n);
    registry::closeKey(k);
    if (st != registry::kSuccess) return false;
    if (plainOnly ? type != registry::kTypeString
                  : type != registry::kTypeString && type != registry::kTypeExpandString)
        return false;
    if (size) *size = n;
    // Stored strings need not be terminated: one that fills the buffer with
    // no terminator cannot be read safely.
    std::size_t end = 0;
    while (end < units && buf[end] != 0) ++end;
    if (end == units) return false;
    text.assign(buf.data(), end);
    return true;
}

bool readNonEmpty(registry::Key root, WView path, std::size_t units, WStr& text) {
    return readDefaultText(root, path, units, text) && !text.empty();
}

bool keyHasDefaultValue(registry::Key root, WView path) {
    WStr p(path);
    registry::Key k = nullptr;
    if (registry::openKeyForQuery(root, p.c_str(), &k) != registry::kSuccess) return false;
    std::uint32_t size = 0;
    registry::Status st = registry::queryValue(k, nullptr, nullptr, nullptr, &size);
    registry::closeKey(k);
    return st == registry::kSuccess || size > 0;
}

bool joinBounded(WStr& out, std::initializer_list<WView> pieces, std::size_t maxUnits) {
    std::size_t total = 0;
    for (WView p : pieces) total += p.size();
    out.clear();
    if (total + 1 > maxUnits) return false;
    for (WView p : pieces) out += p;
    return true;
}

namespace {
std::size_t utf16Units(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;  // a lead byte starts a character
        if ((c & 0xF8) == 0xF0) ++n;  // four bytes: a surrogate pair
    }
    return n;
}
}  // namespace

bool joinBounded(std::string& out, std::initializer_list<std::string_view> pieces, std::size_t maxUnits) {
    std::size_t total = 0;
    for (std::string_view p : pieces) total += utf16Units(p);
    out.clear();
    if (total + 1 > maxUnits) return false;
    for (std::string_view p : pieces) out += p;
    return true;
}

bool fileTypeOpensWith(WView extension, WView exe) {
    WStr progId, key, command;
    if (!readNonEmpty(registry::classesRoot(), extension, kMaxPath, progId)) return false;
    if (!joinBounded(key, {progId, RW("\\shell\\open\\command")})) return false;
    if (!readNonEmpty(registry::classesRoot(), key, kMaxPath, command)) return false;
    return command.find(exe) != WStr::npos;
}

bool defaultMailClientIs(WView exe) {
    const WView base = RW("SOFTWARE\\Clients\\Mail");
    WStr name, key, command;
    if (!readNonEmpty(registry::localMachine(), base, kMaxPath, name)) return false;
    if (!joinBounded(key, {base, RW("\\"), name, RW("\\"), RW("shell\\open\\command")})) return false;
    if (!readNonEmpty(registry::localMachine(), key, kMaxPath, command)) return false;
    return command.find(exe) != WStr::npos;
}

bool defaultBrowserIs(WView name) {
    WStr browser;
    if (!readDefaultText(registry::currentUser(), RW("SOFTWARE\\Clients\\StartMenuInternet"), 260, browser))
        return false;
    return browser == name;
}

void logNotice(const char* sender, const char* facility, const char* text) {
    jorv_client_t client = jorv_open(sender, facility, 0);
    jorv_msg_t msg = jorv_new(JORV_TYPE_MSG);
    jorv_log(client, msg, JORV_LEVEL_NOTICE, "%s\n", text);
    jorv_free(msg);
    jorv_close(client);
}

bool registerImage(const char* imageName) {
    using RegisterFn = void (*)(const char*);
    auto f = reinterpret_cast<RegisterFn>(os::procurarFuncaoCarregada("zo", "ZoRegisterImage"));
    if (!f) return false;
    f(imageName);
    return true;
}

}  // namespace registration
