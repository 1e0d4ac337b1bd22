// Mailslots: an observer creates one under a random name, readable by its
// user only, and announces it with an empty file "<name>.slot" in the
// notification folder; a post writes one message to each announced slot.
// A slot vanishes with its process, so an entry whose slot cannot be found
// is stale and is removed.
#include "zo_notes.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "zo/ZoLog.hpp"
#include "zo_sys.hpp"

namespace zo::sys {

const char* const kNoteInboxSuffix = ".slot";

namespace {

constexpr std::size_t kLargestMessage = 193 * 1024 + 1024;
// A reader blocked on an empty slot looks at its stop flag this often, in
// case the wake-up message could not be written.
constexpr DWORD kReadTimeoutMs = 1000;

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::wstring slotPath(const std::string& name) { return L"\\\\.\\mailslot\\zo-notes\\" + wide(name); }

// A descriptor that lets only this process's user in (and the system).
struct OwnerOnly {
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{};
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<std::uint8_t> buffer(size ? size : 1);
        LPWSTR sid = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")(A;;GA;;;SY)";
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
            LocalFree(sid);
        }
        CloseHandle(token);
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = sd;
        sa.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        if (sd) LocalFree(sd);
    }
};

// How long a post waits for an observer whose slot takes no more.
constexpr DWORD kStuckWaitMs = 250;

HANDLE openForWriting(const std::wstring& slot, bool overlapped) {
    return CreateFileW(slot.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | (overlapped ? FILE_FLAG_OVERLAPPED : 0), nullptr);
}

}  // namespace

struct NoteInbox::State {
    HANDLE slot = INVALID_HANDLE_VALUE;
    std::wstring slotName;
    std::string entry;
    std::atomic<bool> stopping{false};
};

NoteInbox::NoteInbox() : s_(std::make_unique<State>()) {}
NoteInbox::~NoteInbox() { close(); }

bool NoteInbox::open(const std::string& folder, std::string& why) {
    std::uint64_t random = 0;
    randomBytes(&random, sizeof random);
    char name[64];
    std::snprintf(name, sizeof name, "%lu-%016llx", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long long>(random));
    OwnerOnly security;
    const std::wstring slot = slotPath(name);
    HANDLE h = CreateMailslotW(slot.c_str(), 0, kReadTimeoutMs, security.sd ? &security.sa : nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = "cannot make a mailslot (system error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    const std::string entry = folder + "/" + name + kNoteInboxSuffix;
    HANDLE f = CreateFileW(wide(entry).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        why = "cannot announce an inbox in " + folder + " (system error " + std::to_string(GetLastError()) + ")";
        CloseHandle(h);
        return false;
    }
    CloseHandle(f);
    s_->slot = h;
    s_->slotName = slot;
    s_->entry = entry;
    return true;
}

void NoteInbox::run(const std::function<void(const char*, std::size_t)>& deliver) {
    std::vector<char> buf(kLargestMessage);
    while (!s_->stopping.load()) {
        DWORD n = 0;
        if (ReadFile(s_->slot, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            if (s_->stopping.load()) return;
            deliver(buf.data(), n);
            continue;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_SEM_TIMEOUT) continue;
        if (error == ERROR_INSUFFICIENT_BUFFER) {
            // Larger than any post makes: read it whole and drop it.
            DWORD next = 0;
            if (GetMailslotInfo(s_->slot, nullptr, &next, nullptr, nullptr) && next != MAILSLOT_NO_MESSAGE) {
                std::vector<char> big(next);
                ReadFile(s_->slot, big.data(), next, &n, nullptr);
            }
            ZoLog("Distributed notifications: dropped a message above the size cap");
            continue;
        }
        ZoLog("Distributed notifications: the inbox cannot be read (system error %lu)", static_cast<unsigned long>(error));
        return;
    }
}

void NoteInbox::stop() {
    s_->stopping.store(true);
    if (s_->slot == INVALID_HANDLE_VALUE) return;
    // A message of our own ends the reader's wait.
    HANDLE h = openForWriting(s_->slotName, false);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, "", 1, &written, nullptr);
    CloseHandle(h);
}

void NoteInbox::close() {
    if (s_->slot != INVALID_HANDLE_VALUE) {
        DeleteFileW(wide(s_->entry).c_str());
        CloseHandle(s_->slot);
        s_->slot = INVALID_HANDLE_VALUE;
    }
}

struct NoteSender::Destination {
    HANDLE h = INVALID_HANDLE_VALUE;
    HANDLE written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool stuck = false;  // the last delivery was dropped: later ones do not wait
    ~Destination() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (written) CloseHandle(written);
    }
    // One message. A slot whose queue is full (where the system lets a
    // write wait) costs a short wait once, then its messages are dropped
    // until one goes through.
    bool write(const std::string& bytes, DWORD& error) {
        OVERLAPPED ov{};
        ov.hEvent = written;
        ResetEvent(written);
        DWORD n = 0;
        if (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov)) return true;
        error = GetLastError();
        if (error != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(written, stuck ? 0 : kStuckWaitMs) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
        if (GetOverlappedResult(h, &ov, &n, TRUE)) return true;
        error = GetLastError();
        return false;
    }
};

NoteSender::NoteSender() = default;
NoteSender::~NoteSender() { closeAll(); }
void NoteSender::closeAll() { destinations_.clear(); }

void NoteSender::post(const std::string& folder, const std::string& bytes) {
    const std::string suffix = kNoteInboxSuffix;
    std::vector<std::string> targets;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(folder + "/*" + suffix).c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const int len = WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, nullptr, 0, nullptr, nullptr);
            std::string n(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
            WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, n.data(), len, nullptr, nullptr);
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                targets.push_back(n);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    const std::set<std::string> present(targets.begin(), targets.end());
    for (auto it = destinations_.begin(); it != destinations_.end();) {
        if (!present.count(it->first)) it = destinations_.erase(it);
        else ++it;
    }
    for (const auto& entry : targets) {
        auto& d = destinations_[entry];
        if (!d) d = std::make_unique<Destination>();
        if (d->h == INVALID_HANDLE_VALUE) {
            d->h = openForWriting(slotPath(entry.substr(0, entry.size() - suffix.size())), true);
            if (d->h == INVALID_HANDLE_VALUE) {
                const DWORD error = GetLastError();
                // No such slot: its process is gone.
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                    DeleteFileW(wide(folder + "/" + entry).c_str());
                destinations_.erase(entry);
                continue;
            }
        }
        DWORD error = 0;
        if (d->write(bytes, error)) {
            d->stuck = false;
            continue;
        }
        if (!d->stuck)
            ZoLog("Distributed notifications: %s does not read (system error %lu); deliveries to it are dropped",
                  entry.c_str(), static_cast<unsigned long>(error));
        d->stuck = true;
        if (error != ERROR_OPERATION_ABORTED) {
            // The slot may be gone since it was opened: open it afresh next time.
            CloseHandle(d->h);
            d->h = INVALID_HANDLE_VALUE;
        }
    }
}

}  // namespace zo::sys
