/*
 * Gives non-blocking stream sockets one interface over Winsock and POSIX, with an int as the
 * descriptor on both. Calls that may have to wait answer Done, WouldBlock or Failed, and error
 * codes stay in the system's own numbers, to be read by socketErrorText. A client opens, connects
 * and, after WouldBlock, waits until the socket is writable and asks socketPendingError for the
 * outcome. A server listens and accepts, and accepted sockets are set up like opened ones. Each
 * descriptor handed out must be given to socketClose.
 */
#include "WRSocket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace wendrel::detail {

#ifdef _WIN32

namespace {

// SOCKET is as wide as a pointer. Going through unsigned fills the upper half with zeros; a
// straight cast would spread the sign bit of a high value into it.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR; }

int nonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

// Runs WSAStartup once even when threads arrive together, because a static local is initialised
// under a lock. A failure is not retried and shows up as an error of the next socket call.
void socketStartup() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

int socketOpen(int family, int* error) {
    socketStartup();
    if (family != AF_INET && family != AF_INET6) {
        *error = WSAEAFNOSUPPORT;
        return -1;
    }
    // Not inherited by the programs this one starts.
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return -1;
    }
    // Winsock has no creation flag for this, so it is a second step. The error is read before
    // closesocket, which could replace it.
    if (nonBlocking(s) != 0) {
        *error = WSAGetLastError();
        closesocket(s);
        return -1;
    }
    BOOL one = TRUE;
    // Sends small writes at once instead of gathering them. The result is ignored because the
    // socket works without it, just slower.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<int>(s);
}

// A negative descriptor is ignored, so a failed open can be passed here.
void socketClose(int fd) {
    if (fd >= 0) closesocket(sock(fd));
}

// Ends both directions but keeps the descriptor, which still has to be closed.
void socketShutdown(int fd) { shutdown(sock(fd), SD_BOTH); }

SocketIO socketConnect(int fd, const sockaddr* address, std::size_t length, int* error) {
    if (connect(sock(fd), address, static_cast<int>(length)) == 0) return SocketIO::Done;
    const int e = WSAGetLastError();
    if (wouldBlock(e)) return SocketIO::WouldBlock;
    *error = e;
    return SocketIO::Failed;
}

// Zero means the connect succeeded. Reading SO_ERROR also clears it, so a caller should keep the
// first answer. If the query itself fails, that error is returned.
int socketPendingError(int fd) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return WSAGetLastError();
    return err;
}

// May send less than asked, so the caller goes on from *moved. It is set for Done alone.
SocketIO socketSend(int fd, const char* bytes, std::size_t length, std::size_t* moved, int* error) {
    // Winsock takes the length as an int. A request of 3 GiB is cut to 1 GiB (1073741824 bytes),
    // and the caller sends the rest in later calls.
    const int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
    const int n = send(sock(fd), bytes, chunk, 0);
    if (n >= 0) {
        *moved = static_cast<std::size_t>(n);
        return SocketIO::Done;
    }
    const int e = WSAGetLastError();
    if (wouldBlock(e)) return SocketIO::WouldBlock;
    *error = e;
    return SocketIO::Failed;
}

// Done with *moved at 0, for a non-zero length, means the other side has closed its end.
SocketIO socketReceive(int fd, char* buffer, std::size_t length, std::size_t* moved, int* error) {
    const int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
    const int n = recv(sock(fd), buffer, chunk, 0);
    if (n >= 0) {
        *moved = static_cast<std::size_t>(n);
        return SocketIO::Done;
    }
    const int e = WSAGetLastError();
    if (wouldBlock(e)) return SocketIO::WouldBlock;
    *error = e;
    return SocketIO::Failed;
}

// The address is expected in network byte order and is stored as given, while the port is in host
// order and converted here. Port 0 lets the system choose one.
int socketListen(uint32_t address, uint16_t port, int* error) {
    const int fd = socketOpen(AF_INET, error);
    if (fd < 0) return -1;
    // Another program may not bind the same port beside this one.
    BOOL one = TRUE;
    setsockopt(sock(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = address;
    // The option above must be set before bind to count. Up to about 4 links may queue until they
    // are accepted.
    if (bind(sock(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(sock(fd), 4) != 0) {
        *error = WSAGetLastError();
        socketClose(fd);
        return -1;
    }
    return fd;
}

// Unlike send and receive, this sets *error for WouldBlock too, so the caller must go by *result.
int socketAccept(int listener, SocketIO* result, int* error) {
    SOCKET c = accept(sock(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        const int e = WSAGetLastError();
        *result = wouldBlock(e) ? SocketIO::WouldBlock : SocketIO::Failed;
        *error = e;
        return -1;
    }
    // accept has no flag against inheritance, so it is turned off afterwards.
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    if (nonBlocking(c) != 0) {
        *error = WSAGetLastError();
        *result = SocketIO::Failed;
        closesocket(c);
        return -1;
    }
    BOOL one = TRUE;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    *result = SocketIO::Done;
    return static_cast<int>(c);
}

// The text is allocated by the system and must go back through LocalFree. Codes it does not know
// give a plain "error 12345".
std::string socketErrorText(int error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        // The first call measures and the second converts. As n leaves out the terminator, no NUL
        // ends up in the string.
        const int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    }
    if (text) LocalFree(text);
    return out.empty() ? "error " + std::to_string(error) : out;
}

#else

namespace {
// EINTR counts as "try again", since a signal broke the call off before it moved any bytes.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
}  // namespace

int socketOpen(int family, int* error) {
    // Both flags are set as the socket is made, so a program started by another thread at that
    // moment cannot inherit it.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // A local socket has no TCP layer to set this on.
    if (family != AF_UNIX) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

void socketClose(int fd) {
    if (fd >= 0) ::close(fd);
}

void socketShutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

SocketIO socketConnect(int fd, const sockaddr* address, std::size_t length, int* error) {
    // wouldBlock is not used here: just EINPROGRESS means that a connect is under way, and after
    // EAGAIN there would be nothing to wait for.
    if (::connect(fd, address, static_cast<socklen_t>(length)) == 0) return SocketIO::Done;
    // A local socket that cannot take the link at once has failed.
    if (errno == EINPROGRESS && address->sa_family != AF_UNIX) return SocketIO::WouldBlock;
    *error = errno;
    return SocketIO::Failed;
}

int socketPendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

SocketIO socketSend(int fd, const char* bytes, std::size_t length, std::size_t* moved, int* error) {
    // Without MSG_NOSIGNAL, writing to a link the other side has closed would raise SIGPIPE and by
    // default end the process; this way it is a plain EPIPE failure. MSG_DONTWAIT keeps the call
    // from blocking whatever the descriptor's own mode.
    const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
        *moved = static_cast<std::size_t>(n);
        return SocketIO::Done;
    }
    if (wouldBlock(errno)) return SocketIO::WouldBlock;
    *error = errno;
    return SocketIO::Failed;
}

// As on Windows, Done with 0 bytes marks the end of the stream.
SocketIO socketReceive(int fd, char* buffer, std::size_t length, std::size_t* moved, int* error) {
    const ssize_t n = ::recv(fd, buffer, length, MSG_DONTWAIT);
    if (n >= 0) {
        *moved = static_cast<std::size_t>(n);
        return SocketIO::Done;
    }
    if (wouldBlock(errno)) return SocketIO::WouldBlock;
    *error = errno;
    return SocketIO::Failed;
}

int socketListen(uint32_t address, uint16_t port, int* error) {
    const int fd = socketOpen(AF_INET, error);
    if (fd < 0) return -1;
    // A link this side closed still holds the port for a while; listening
    // again must not wait for it. A second live listener is still refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

int socketAccept(int listener, SocketIO* result, int* error) {
    // On Linux an accepted socket does not take these flags over from the listener, so they are
    // asked for again.
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
        *result = wouldBlock(errno) ? SocketIO::WouldBlock : SocketIO::Failed;
        *error = errno;
        return -1;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *result = SocketIO::Done;
    return c;
}

std::string socketErrorText(int error) { return std::strerror(error); }

// Sockets need no start-up here; the empty function lets callers be the same on both systems.
void socketStartup() {}

#endif

}  // namespace wendrel::detail
