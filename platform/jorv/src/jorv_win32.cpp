// Lines go to the capture file when one is named, else to the debugger
// output.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "backend.hpp"

namespace jorv_backend {

namespace {

std::string clean(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n";
        else if (c < 0x20 && c != '\t') out += '?';
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

std::wstring capturePath() {
    wchar_t buf[32768];
    // A result of 0 means unset or empty, and one of at least the buffer's size means the value
    // did not fit. Both give an empty path, which sends the line to the debugger output.
    DWORD n = GetEnvironmentVariableW(L"JORV_CAPTURE_FILE", buf, 32768);
    if (n == 0 || n >= 32768) return std::wstring();
    return std::wstring(buf, n);
}

}  // namespace

std::uint32_t processId() { return GetCurrentProcessId(); }

std::string programName() {
    wchar_t buf[32768];
    // A path too long for the buffer is cut and reported as the full buffer size, so that value is
    // refused too.
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    if (n == 0 || n >= 32768) return "jorv";
    std::wstring path(buf, n);
    std::size_t cut = path.find_last_of(L"\\/");
    std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
    // The length -1 makes the count include the terminator: "app.exe" gives 8, and the string is
    // later cut to 7. A failed conversion gives 0 and ends as an empty name.
    int len = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, out.data(), len, nullptr, nullptr);
    out.resize(len > 0 ? static_cast<std::size_t>(len - 1) : 0);
    return out;
}

void deliver(jorv_client_s&, const jorv_record& r) {
    const std::string line = std::to_string(r.level) + "|" + r.facility + "|" + r.sender + "|" + clean(r.message) + "\n";
    const std::wstring path = capturePath();
    if (path.empty()) {
        OutputDebugStringA(line.c_str());
        return;
    }
    // Append access without general write access makes each write land at the end of the file. The
    // sharing flags let other processes hold it open meanwhile.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    // The zeroed offset and maximum length cover the whole file, and the unlock must name the same
    // range. If locking fails the line is still written.
    const bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at);
    DWORD written = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (locked) UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
    CloseHandle(h);
}

// The file handle is closed after each line, so a client holds nothing to release.
void closeClient(jorv_client_s&) {}

// No signal handlers here: the crash path runs in an exception filter.
int deliverAsyncSafe(jorv_client_s* c, int level, const char* message) {
    jorv_record r{c->sender.c_str(), c->facility.c_str(), level, message, processId()};
    // deliver does not drop the final line feed, so it is removed here. The record points into
    // this copy, which must live until deliver returns.
    std::string text = message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    r.message = text.c_str();
    deliver(*c, r);
    return 0;
}

}  // namespace jorv_backend
