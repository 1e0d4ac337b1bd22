// A connected pair of descriptors for the fd-source tests: a pipe on POSIX,
// a loopback TCP connection on Windows (whose fd sources are sockets).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <unistd.h>
#endif
#include <cstddef>

namespace zo_test {

// p[0] reads, p[1] writes; false when the system gives none.
inline bool makeFdPair(int p[2]) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (l == INVALID_SOCKET || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    SOCKET w = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (w == INVALID_SOCKET || connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    SOCKET r = accept(l, nullptr, nullptr);
    closesocket(l);
    if (r == INVALID_SOCKET) return false;
    p[0] = static_cast<int>(r);
    p[1] = static_cast<int>(w);
    return true;
#else
    return ::pipe(p) == 0;
#endif
}

inline long fdWrite(int fd, const void* bytes, std::size_t n) {
#ifdef _WIN32
    return send(static_cast<SOCKET>(fd), static_cast<const char*>(bytes), static_cast<int>(n), 0);
#else
    return static_cast<long>(::write(fd, bytes, n));
#endif
}

inline long fdRead(int fd, void* bytes, std::size_t n) {
#ifdef _WIN32
    return recv(static_cast<SOCKET>(fd), static_cast<char*>(bytes), static_cast<int>(n), 0);
#else
    return static_cast<long>(::read(fd, bytes, n));
#endif
}

inline void fdClose(int fd) {
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

}  // namespace zo_test
