/*
 * Carries procedure calls as length-prefixed frames over a local channel; outside Windows it also
 * holds both ends of that channel. The client binding keeps one connection per calling thread and
 * sends one request at a time on it, so replies need no matching. The server runs one accepting
 * thread and one thread per connection. A connection thread that ends puts its descriptor in
 * finished_, and the accepting thread joins it and closes the descriptor. The server's lock_
 * guards threads_, finished_ and stopping_.
 */
#include "common/KTRpcRuntime.hpp"

#include "utilities/kt_format.hpp"

#ifndef _WIN32
#include "os/canal_local.hpp"

namespace {

// Low byte first on every host: 0x01020304 goes out as 04 03 02 01.
void putU32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
std::uint32_t getU32(const std::uint8_t* p) {
  // The top byte is widened before the shift, because a value of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool sendReply(int fd, std::uint32_t status, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> f = {'K', 'T', 'R', 'P'};
  putU32(f, status);
  putU32(f, static_cast<std::uint32_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return os::escreverExato(fd, f.data(), f.size());
}

}  // namespace
#endif

std::vector<std::uint8_t> KTRpcRequestFrame(std::uint32_t procedure, const std::vector<std::uint8_t>& body,
                                            const GUID& uuid, std::uint16_t major, std::uint16_t minor) {
  // The header is 4 + 16 + 2 + 2 + 4 + 4 = 32 bytes, the size serve reads in one go; a change here
  // needs the same change there.
  KTWireWriter w;
  w.raw("KTRQ", 4);
  w.guid(uuid);
  w.u16(major);
  w.u16(minor);
  w.u32(procedure);
  w.u32(static_cast<std::uint32_t>(body.size()));
  w.raw(body.data(), body.size());
  return w.data();
}

#ifndef _WIN32
// Client.
unsigned long KTRpcBinding::fromString(const std::u16string& protocolSequence, const std::u16string& endpoint,
                                       KTRpcBinding** binding) {
  if (!binding) return 87;  // RPC_S_INVALID_ARG
  *binding = nullptr;
  if (protocolSequence != u"ncalrpc") return 1703;  // RPC_S_PROTSEQ_NOT_SUPPORTED
  if (endpoint.empty()) return 1706;                // RPC_S_INVALID_ENDPOINT_FORMAT
  // No connection is made yet: each thread connects at its first call. The caller owns the
  // binding.
  auto* b = new KTRpcBinding;
  KTWString e(endpoint.begin(), endpoint.end());
  b->endpoint_ = KTUtf8FromWide(e);
  *binding = b;
  return 0;
}

KTRpcBinding::~KTRpcBinding() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [id, fd] : connections_) os::fecharCanalConexao(fd);
}

int KTRpcBinding::connection() {
  std::lock_guard<std::mutex> g(lock_);
  auto it = connections_.find(std::this_thread::get_id());
  // A connection per thread keeps one thread's request and reply from mixing with another's, so
  // call needs no lock while it waits.
  if (it != connections_.end()) return it->second;
  int e = 0;
  int fd = os::conectarCanal(endpoint_, &e);
  if (fd < 0) throw KTRpcException(KT_RPC_S_SERVER_UNAVAILABLE);
  connections_[std::this_thread::get_id()] = fd;
  return fd;
}

void KTRpcBinding::drop(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = connections_.find(std::this_thread::get_id());
  // Forgetting the descriptor makes this thread's next call connect afresh.
  if (it != connections_.end() && it->second == fd) connections_.erase(it);
  os::fecharCanalConexao(fd);
}

std::vector<std::uint8_t> KTRpcBinding::call(std::uint32_t procedure, const std::vector<std::uint8_t>& body) {
  int fd = connection();
  std::vector<std::uint8_t> frame = KTRpcRequestFrame(procedure, body);
  std::uint8_t head[12];
  // A failed call is not repeated, since the server may already have carried it out.
  if (!os::escreverExato(fd, frame.data(), frame.size()) || !os::lerExato(fd, head, sizeof head)) {
    drop(fd);
    throw KTRpcException(KT_RPC_S_SERVER_UNAVAILABLE);
  }
  std::uint32_t status = getU32(head + 4), length = getU32(head + 8);
  // After a bad header the position in the stream is unknown, so the connection cannot be used
  // again. The length is checked before it sizes a buffer.
  if (std::memcmp(head, "KTRP", 4) != 0 || length > KTRpcMaxMessage) {
    drop(fd);
    throw KTRpcException(KT_RPC_X_BAD_STUB_DATA);
  }
  std::vector<std::uint8_t> reply(length);
  if (length && !os::lerExato(fd, reply.data(), length)) {
    drop(fd);
    throw KTRpcException(KT_RPC_S_SERVER_UNAVAILABLE);
  }
  // Checked after the body is read, so that a call the server refused leaves the connection ready
  // for the next one.
  if (status != 0) throw KTRpcException(status);
  return reply;
}

// Server.
std::unique_ptr<KTRpcServer> KTRpcServer::listen(const std::string& endpoint, int allowedPid, unsigned maxConnections,
                                                 Dispatch dispatch, int* error) {
  os::PontoEscuta* p = os::escutarCanal(endpoint, error);
  if (!p) return nullptr;
  std::unique_ptr<KTRpcServer> s(new KTRpcServer);
  s->point_ = p;
  s->allowedPid_ = allowedPid;
  // Zero becomes 1, as acceptLoop would otherwise wait for ever for a free place.
  s->max_ = maxConnections ? maxConnections : 1;
  s->dispatch_ = std::move(dispatch);
  // Started last, because the thread reads the fields set above without the lock.
  s->acceptor_ = std::thread([srv = s.get()] { srv->acceptLoop(); });
  return s;
}

KTRpcServer::~KTRpcServer() {
  auto* point = static_cast<os::PontoEscuta*>(point_);
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  // The accepting thread may be in its condition wait or inside aceitarCanal, so both are woken
  // before the join.
  os::acordarCanal(point);
  if (acceptor_.joinable()) acceptor_.join();
  os::fecharCanal(point);
  std::map<int, std::thread> threads;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A call being answered (the stop itself) still gets its reply out.
    for (auto& [fd, t] : threads_) os::encerrarLeituraCanal(fd);
    threads.swap(threads_);
  }
  // Joined without the lock, which serve needs for its last step. Descriptors are closed only
  // afterwards, so no thread is left using one.
  for (auto& [fd, t] : threads) t.join();
  for (auto& [fd, t] : threads) os::fecharCanalConexao(fd);
}

void KTRpcServer::acceptLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(lock_);
      for (int fd : finished_) {
        auto it = threads_.find(fd);
        if (it != threads_.end()) {
          // Joining under the lock cannot deadlock: serve adds its descriptor as its last act with
          // the lock held, so by now it has nothing left to wait for.
          it->second.join();
          threads_.erase(it);
        }
        os::fecharCanalConexao(fd);
      }
      finished_.clear();
      // At most max_ connections at once; the others wait in the backlog.
      changed_.wait(g, [&] { return stopping_ || threads_.size() < max_ || !finished_.empty(); });
      if (stopping_) return;
      // Woken at the limit by a finished connection: go round to reap it first. With max_ 2 and
      // two threads, one ending leaves threads_ at 2 until the reaping above makes it 1.
      if (threads_.size() >= max_) continue;
    }
    int fd = os::aceitarCanal(static_cast<os::PontoEscuta*>(point_));
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    // The stop may have come while aceitarCanal was waiting without the lock.
    if (stopping_) {
      os::fecharCanalConexao(fd);
      return;
    }
    // The lock is held while the thread starts, so serve cannot report the descriptor finished
    // before the map holds it.
    threads_[fd] = std::thread([this, fd] { serve(fd); });
  }
}

void KTRpcServer::serve(int fd) {
  int pid = 0;
  unsigned uid = 0;
  // Decided once per connection. A refusal waits for the first header, so the client gets it as
  // the reply to its call.
  bool allowed = os::credenciaisDoPar(fd, &pid, &uid) && uid == os::idUsuario() && pid == allowedPid_;
  for (;;) {
    std::uint8_t head[32];
    if (!os::lerExato(fd, head, sizeof head)) break;
    if (!allowed) {
      sendReply(fd, KT_RPC_S_ACCESS_DENIED, {});
      break;
    }
    KTWireReader h(head, sizeof head);
    std::uint8_t magic[4] = {h.u8(), h.u8(), h.u8(), h.u8()};
    GUID uuid = h.guid();
    std::uint16_t major = h.u16(), minor = h.u16();
    std::uint32_t procedure = h.u32(), length = h.u32();
    if (std::memcmp(magic, "KTRQ", 4) != 0 || length > KTRpcMaxMessage) {
      // The body is left unread, so the stream cannot go on and the connection ends.
      sendReply(fd, KT_RPC_X_BAD_STUB_DATA, {});
      break;
    }
    std::vector<std::uint8_t> body(length);
    if (length && !os::lerExato(fd, body.data(), length)) break;
    // The body has been read by now, so a wrong interface costs only this call. The major version
    // must match; an older minor one is accepted.
    if (!(uuid == KTRpcInterfaceUUID) || major != KTRpcVersionMajor || minor > KTRpcVersionMinor) {
      if (!sendReply(fd, KT_RPC_S_UNKNOWN_IF, {})) break;
      continue;
    }
    KTWireReader in(body.data(), body.size());
    KTWireWriter out;
    std::uint32_t status = 0;
    try {
      dispatch_(procedure, in, out);
    } catch (const KTRpcException& e) {
      status = static_cast<std::uint32_t>(e.code());
    } catch (...) {
      status = 1726;  // RPC_S_CALL_FAILED
    }
    // With a failure status, whatever the dispatch had already written to out is dropped.
    if (!sendReply(fd, status, status ? std::vector<std::uint8_t>{} : out.data())) break;
  }
  os::interromperCanal(fd);  // the peer sees the end now; the descriptor goes when reaped
  std::lock_guard<std::mutex> g(lock_);
  finished_.push_back(fd);
  changed_.notify_all();
}
#endif
