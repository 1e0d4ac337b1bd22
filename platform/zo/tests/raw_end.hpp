/*
 * Gives a test raw access to one end of a local channel, as a socket descriptor or a pipe handle
 * held in one integer. A client calls connect(); a server calls listen() and then accept(), after
 * which the same object is the connected end. Either side can then use send() and receive(), and
 * the destructor closes what is still open. Failures are returned as values, not thrown.
 */
#pragma once
// One end of the object connection's channel driven by hand, for tests that
// write bytes no proxy would: a Unix socket (POSIX) or a byte-mode named
// pipe (Windows), at ZoConnection::endpointForName.
#include <chrono>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace zotest {

// Owns its handle alone: it can be moved but not copied, since two owners would close the same
// number twice.
class RawEnd {
public:
    RawEnd() = default;
    RawEnd(const RawEnd&) = delete;
    RawEnd& operator=(const RawEnd&) = delete;
    // The source is left at kNone, so its destructor has nothing to close.
    RawEnd(RawEnd&& o) noexcept : h_(o.h_), listening_(o.listening_) { o.h_ = kNone; }
    ~RawEnd() { close(); }

    // The client end; false when nobody serves it.
    bool connect(const std::string& endpoint) {
#ifdef _WIN32
        h_ = reinterpret_cast<std::intptr_t>(CreateFileW(wide(endpoint).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                         OPEN_EXISTING, 0, nullptr));
#else
        sockaddr_un addr = address(endpoint);
        h_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // close() puts h_ back to kNone, so a failed connect leaves the object as it was before
        // the call.
        if (h_ >= 0 && ::connect(static_cast<int>(h_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
#endif
        return h_ != kNone;
    }

    // A server end waiting for one client (accept() takes it).
    bool listen(const std::string& endpoint) {
        // Tells close() that this end made the socket file and has to remove it.
        listening_ = true;
#ifdef _WIN32
        // Allows a single instance of the pipe, so a second server can't open the same name beside
        // this one.
        h_ = reinterpret_cast<std::intptr_t>(CreateNamedPipeW(wide(endpoint).c_str(), PIPE_ACCESS_DUPLEX,
                                                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                                              65536, 65536, 0, nullptr));
#else
        ::unlink(endpoint.c_str());
        path_ = endpoint;
        sockaddr_un addr = address(endpoint);
        h_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (h_ >= 0 && (::bind(static_cast<int>(h_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                        ::listen(static_cast<int>(h_), 4) != 0))
            close();
#endif
        return h_ != kNone;
    }
    bool accept() {
#ifdef _WIN32
        // A client may connect between listen() and this call; Windows reports that as an error,
        // though the pipe is ready to use.
        return ConnectNamedPipe(handle(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
#else
        const int c = ::accept(static_cast<int>(h_), nullptr, nullptr);
        if (c < 0) return false;
        ::close(static_cast<int>(h_));
        // The connected socket takes the place of the listening one, so an object serves exactly
        // one client.
        h_ = c;
        return true;
#endif
    }

    bool send(const std::string& bytes) {
#ifdef _WIN32
        DWORD n = 0;
        return WriteFile(handle(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
#else
        // MSG_NOSIGNAL makes a vanished peer a failed send instead of a SIGPIPE that ends the test
        // process. A partial send counts as failure too.
        return ::send(static_cast<int>(h_), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
#endif
    }

    // Bytes read (> 0), 0 at the peer's end, -1 when none came in the time.
    int receive(char* buffer, int size, int timeoutMs) {
#ifdef _WIN32
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            DWORD available = 0;
            // Peeking doesn't block, so it is repeated every 10 ms. It fails once the peer is gone
            // and the pipe is drained, which is reported as the end.
            if (!PeekNamedPipe(handle(), nullptr, 0, nullptr, &available, nullptr)) return 0;
            if (available) {
                DWORD n = 0;
                if (!ReadFile(handle(), buffer, static_cast<DWORD>(size), &n, nullptr)) return 0;
                return static_cast<int>(n);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
#else
        pollfd p{static_cast<int>(h_), POLLIN, 0};
        // A hang-up also wakes poll(), and recv() then answers 0. A failed poll() is reported like
        // a time-out.
        if (::poll(&p, 1, timeoutMs) <= 0) return -1;
        const ssize_t n = ::recv(static_cast<int>(h_), buffer, static_cast<std::size_t>(size), 0);
        return n < 0 ? 0 : static_cast<int>(n);
#endif
    }

    void close() {
        if (h_ == kNone) return;
#ifdef _WIN32
        CloseHandle(handle());
#else
        ::close(static_cast<int>(h_));
        if (listening_ && !path_.empty()) ::unlink(path_.c_str());
#endif
        h_ = kNone;
    }

private:
    // Equals both what a failed ::socket returns and INVALID_HANDLE_VALUE, so one comparison
    // covers both platforms.
    static constexpr std::intptr_t kNone = -1;
#ifdef _WIN32
    HANDLE handle() const { return reinterpret_cast<HANDLE>(h_); }
    static std::wstring wide(const std::string& s) {
        // The first call only measures, the second converts; an empty or unconvertible name gives
        // an empty string.
        const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
        std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
        return w;
    }
#else
    static sockaddr_un address(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies one byte less than the field holds, and the zeroed struct supplies the
        // terminator.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        return addr;
    }
    std::string path_;
#endif
    std::intptr_t h_ = kNone;
    bool listening_ = false;
};

}  // namespace zotest
