#pragma once
// The local RPC run-time of the mail-store's interface: a client binding
// that sends one procedure per call (each call naming the interface UUID
// and version) over a connection of the calling thread, and a server that
// serves only its parent on a private endpoint, at most 10 connections, one
// thread each. Windows: ncalrpc, through the stubs widl makes of
// KTRpcInterface.idl (the bodies below travel as its byte arrays);
// elsewhere the transport is os::canal_local.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/KTRpcWire.hpp"

inline constexpr GUID KTRpcInterfaceUUID = {0x88f3143c, 0x4860, 0x4b79, {0xb0, 0x0d, 0x4c, 0xb6, 0x04, 0x6e, 0x63, 0x7e}};
inline constexpr std::uint16_t KTRpcVersionMajor = 1;
inline constexpr std::uint16_t KTRpcVersionMinor = 0;
inline constexpr std::uint32_t KTRpcMaxMessage = 64u << 20;

// Frames: a request is "KTRQ", the interface UUID (16 bytes), major and
// minor version (16 bits each), the procedure number and the body's length
// (32 bits each), then the body; a reply is "KTRP", a status (0 or an RPC
// status number), the body's length, then the body.
std::vector<std::uint8_t> KTRpcRequestFrame(std::uint32_t procedure, const std::vector<std::uint8_t>& body,
                                            const GUID& uuid = KTRpcInterfaceUUID,
                                            std::uint16_t major = KTRpcVersionMajor,
                                            std::uint16_t minor = KTRpcVersionMinor);

class KTRpcBinding {
 public:
  // Status 0, or an RPC status for a protocol sequence other than "ncalrpc"
  // or an empty endpoint.
  static unsigned long fromString(const std::u16string& protocolSequence, const std::u16string& endpoint,
                                  KTRpcBinding** binding);
  ~KTRpcBinding();
  KTRpcBinding(const KTRpcBinding&) = delete;
  KTRpcBinding& operator=(const KTRpcBinding&) = delete;

  // Sends one procedure and gives the reply's body; raises KTRpcException.
  std::vector<std::uint8_t> call(std::uint32_t procedure, const std::vector<std::uint8_t>& body);

 private:
  KTRpcBinding() = default;
#ifdef _WIN32
  void* handle_ = nullptr;  // the system's binding handle
#else
  int connection();
  void drop(int fd);
  std::string endpoint_;
  std::mutex lock_;
  std::map<std::thread::id, int> connections_;
#endif
};

class KTRpcServer {
 public:
  // Answers one call: reads the in parameters, writes the out ones; a
  // KTRpcException becomes the reply's status.
  using Dispatch = std::function<void(std::uint32_t procedure, KTWireReader& in, KTWireWriter& out)>;

  // Registers the endpoint (EADDRINUSE when it is taken) and serves callers
  // of our user whose process is allowedPid.
  static std::unique_ptr<KTRpcServer> listen(const std::string& endpoint, int allowedPid, unsigned maxConnections,
                                             Dispatch dispatch, int* error);
  ~KTRpcServer();  // stops: no new connections, open ones cut, threads joined

 private:
  KTRpcServer() = default;
#ifdef _WIN32
 public:
  // The routine of the interface's one procedure (the widl server stub's).
  unsigned long answer(void* binding, std::uint32_t procedure, const std::uint8_t* request, std::uint32_t length,
                       std::vector<std::uint8_t>& reply);

 private:
  int allowedPid_ = 0;
  Dispatch dispatch_;
#else
  void acceptLoop();
  void serve(int fd);
  void* point_ = nullptr;  // the os endpoint
  int allowedPid_ = 0;
  unsigned max_ = 10;
  Dispatch dispatch_;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int, std::thread> threads_;
  std::vector<int> finished_;
  std::atomic<bool> stopping_{false};
#endif
};
