#pragma once
// The few socket calls a link makes, the same on POSIX and Windows (where a
// socket handle fits the run loop's int descriptors). Errors are the
// system's codes, told by socketErrorText; "would block" is its own answer.

#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr;

namespace wendrel::detail {

enum class SocketIO { Done, WouldBlock, Failed };

// A non-blocking stream socket for the family (AF_INET, AF_INET6, AF_UNIX),
// with Nagle off for TCP; -1 with the error.
int socketOpen(int family, int* error);
void socketClose(int fd);
void socketShutdown(int fd);
// Starts a connect: Done (up now), WouldBlock (under way: wait to write,
// then ask socketPendingError) or Failed.
SocketIO socketConnect(int fd, const sockaddr* address, std::size_t length, int* error);
int socketPendingError(int fd);
// Bytes moved in *moved; Done with 0 read is the end of the stream.
SocketIO socketSend(int fd, const char* bytes, std::size_t length, std::size_t* moved, int* error);
SocketIO socketReceive(int fd, char* buffer, std::size_t length, std::size_t* moved, int* error);
// Binds an IPv4 listener (no address sharing, so a taken port fails).
int socketListen(uint32_t addressInNetworkOrder, uint16_t port, int* error);
// The accepted link, non-blocking; -1 with the error (WouldBlock when none
// is waiting).
int socketAccept(int listener, SocketIO* result, int* error);
std::string socketErrorText(int error);
// Readies the system's sockets (once; before name look-ups too).
void socketStartup();

}  // namespace wendrel::detail
