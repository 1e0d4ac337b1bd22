/*
 * Lets a process call methods on an object in another process of the same user, over a Unix socket
 * or a Windows named pipe, with length-prefixed binary property lists as messages. On the serving
 * end registerName claims a name, arriving bytes are cut into messages by take, and drain hands
 * each to handle, which checks the selector, performs it on the root object and replies. On the
 * sending end a proxy owns one channel, and sendMessage blocks until the answer with its sequence
 * number comes. Serving depends on the run loop of the thread that made the connection, so that
 * loop has to run.
 */
#include "zo/ZoConnection.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPrivateFolder.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace zo {

const ZoConstantString ZoConnectionErrorDomain("ZoConnectionErrorDomain");

ZO_DEFINE_CLASS(ZoProtocol, ZoObject)
ZO_DEFINE_CLASS(ZoProtocolChecker, ZoObject)
ZO_DEFINE_CLASS(ZoConnection, ZoObject)
ZO_DEFINE_CLASS(ZoDistantObject, ZoObject)

Ref<ZoProtocol> ZoProtocol::protocolWithName(std::string_view name, std::vector<ZoProtocolMethod> methods,
                                             std::vector<Ref<ZoProtocol>> adopted) {
    auto p = make<ZoProtocol>();
    p->name_ = std::string(name);
    p->methods_ = std::move(methods);
    p->adopted_ = std::move(adopted);
    return p;
}

// Looks through the protocol's own methods first and then, depth first, through the adopted ones,
// so an own entry wins over an adopted one with the same selector. The result points into methods_
// and lasts no longer than the protocol that holds it.
const ZoProtocolMethod* ZoProtocol::methodForSelector(std::string_view selector) const {
    for (const auto& m : methods_)
        if (m.selector == selector) return &m;
    for (const auto& a : adopted_)
        if (const auto* m = a->methodForSelector(selector)) return m;
    return nullptr;
}

ZoProtocol* ZoObjectProtocol() {
    static ZoProtocol* const p = [] {
        Ref<ZoProtocol> made = ZoProtocol::protocolWithName(
            "ZoObject", {{"description", false}, {"hash", false}, {"isEqual:", false}, {"respondsToSelector:", false}});
        // The extra retain outlives the local reference, so the raw pointer kept in the static
        // stays valid for the life of the process.
        made->retain();
        return made.get();
    }();
    return p;
}

Ref<ZoProtocolChecker> ZoProtocolChecker::protocolCheckerWithTarget(ZoObject* target, ZoProtocol* protocol) {
    auto c = make<ZoProtocolChecker>();
    c->target_ = target;
    c->protocol_ = protocol;
    return c;
}

bool ZoProtocolChecker::admits(std::string_view selector) const {
    // A checker without a protocol refuses every selector.
    return protocol_ && protocol_->methodForSelector(selector) != nullptr;
}

namespace {

Ref<ZoError> connectionError(ZoConnectionError code, const std::string& text) {
    return ZoError::errorWithDescription(ZoConnectionErrorDomain, code, ZoStr(text));
}

[[maybe_unused]] void fill(Ref<ZoError>* out, ZoConnectionError code, const std::string& text) {
    // A caller that wants no error passes null, and no error object is made.
    if (out) *out = connectionError(code, text);
}

// A value slot: {"V": value}, or {} for nil.
[[maybe_unused]] Ref<ZoDictionary> slot(ZoObject* value) {
    auto d = ZoMutableDictionary::dictionary();
    // Null and ZoNull both give the empty dictionary. Wrapping each value this way lets nil stand
    // inside an argument array without shifting the arguments after it.
    if (value && value != ZoNull::null()) d->setObject(value, "V");
    return d;
}

// One message as its bytes: a 4-byte big-endian length, then a binary
// property list. Empty when the message is no property list.
[[maybe_unused]] std::string frame(const ZoDictionary* message) {
    Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(message, ZoPropertyListBinaryFormat_v1_0, 0, nullptr);
    if (!data) return {};
    const std::size_t n = data->length();
    std::string out(4, '\0');
    // The highest byte goes first: a list of 300 bytes (0x12c) gets the prefix 00 00 01 2c.
    // unframe reads it back in the same order.
    out[0] = static_cast<char>((n >> 24) & 0xff);
    out[1] = static_cast<char>((n >> 16) & 0xff);
    out[2] = static_cast<char>((n >> 8) & 0xff);
    out[3] = static_cast<char>(n & 0xff);
    out.append(reinterpret_cast<const char*>(data->bytes()), n);
    return out;
}

// Takes one whole message off the front of the buffer. 1: one taken
// (null when it is no dictionary property list); 0: not whole yet; -1: above
// the cap.
[[maybe_unused]] int unframe(std::string& buffer, Ref<ZoDictionary>& out) {
    if (buffer.size() < 4) return 0;
    // Read as unsigned, since a signed byte from 0x80 up would be sign-extended and spoil the
    // length.
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
    const std::size_t n = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
    // Tested before waiting for the body, so the buffer is never filled towards a length that will
    // be refused anyway.
    if (n > ZoConnection::kMaxMessage) return -1;
    // Nothing has been removed yet, so the caller can append more bytes and call again. With the
    // prefix 00 00 01 2c the message is whole at 304 bytes.
    if (buffer.size() < 4 + n) return 0;
    Ref<ZoData> data = ZoData::dataWithBytes(buffer.data() + 4, n);
    // The bytes go before the parse, so a message that does not parse is used up too and the next
    // call starts at the next prefix.
    buffer.erase(0, 4 + n);
    Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, nullptr);
    out = cast<ZoDictionary>(plist.get());
    return 1;
}

// The name becomes the last part of a socket path or pipe name. Refusing separators and the two
// dot names keeps it inside its folder, and registerName relies on there being no backslash in it.
// The limit of 80 counts bytes of UTF-8, not characters.
[[maybe_unused]] bool validName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 80) return false;
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative; without the cast
    // they would pass for control characters.
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

#ifndef _WIN32
// Takes the peer's user from the kernel, not from anything the peer sends, and compares it with
// our effective user. A failed query counts as another user. Both ends use this before any message
// is exchanged.
bool samePeerUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take part of the bytes, so the loop goes on from done. MSG_NOSIGNAL makes a
        // closed peer an error here; without it SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Accepted sockets are non-blocking, so a full send buffer ends up here. Waiting
                // for room with poll avoids spinning on send.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool socketAddress(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The terminating zero has to fit as well, hence >=: with a sun_path of 108 bytes the longest
    // path taken is 107. A longer one is refused, because a shortened path would name a different
    // socket.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connected stream socket to the path, or -1 (errno kept).
int connectTo(const std::string& path) {
    sockaddr_un addr;
    if (!socketAddress(path, addr)) {
        // No system call has failed at this point, so errno is set by hand; callers print
        // strerror(errno) whatever the reason was.
        errno = ENAMETOOLONG;
        return -1;
    }
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, so the reason for the failed connect is carried across it.
        const int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    return s;
}
#else
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // The first call measures and the second converts. The length is passed in, so no terminating
    // zero is counted, and a failed conversion gives an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The user of a process's token, as the bytes of its SID; empty when unread.
std::vector<unsigned char> userOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // Called without a buffer just to learn the size needed; its failure is expected.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    std::vector<unsigned char> sid;
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        PSID s = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        // The SID lies inside buffer, so its bytes are copied out before buffer goes.
        if (IsValidSid(s)) sid.assign(static_cast<unsigned char*>(s), static_cast<unsigned char*>(s) + GetLengthSid(s));
    }
    CloseHandle(token);
    return sid;
}

// Compares the two SIDs byte for byte. If our own user, the process or its token cannot be read,
// the answer is false, so an unknown peer counts as another user.
bool sameUser(ULONG pid) {
    static const std::vector<unsigned char> mine = userOf(GetCurrentProcess());
    if (mine.empty() || pid == 0) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    const bool same = userOf(process) == mine;
    CloseHandle(process);
    return same;
}

// An access list that lets this user in (and the system), nobody else.
struct OwnerOnly {
    // Allocated by the system and freed with LocalFree in the destructor. The attributes in sa
    // point to it, so this object must outlive the create call that uses them.
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{};
    OwnerOnly() {
        const std::vector<unsigned char> sid = userOf(GetCurrentProcess());
        LPWSTR text = nullptr;
        if (!sid.empty() && ConvertSidToStringSidW(const_cast<unsigned char*>(sid.data()), &text)) {
            // D:P starts a protected list, which inherits no entries. Each A entry grants GA, full
            // access, to one SID: the user's own, then SY for the system.
            const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(text) + L")(A;;GA;;;SY)";
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
            LocalFree(text);
        }
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = sd;
        sa.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        if (sd) LocalFree(sd);
    }
    // A copy would free the same descriptor twice.
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
};

constexpr DWORD kPipeBuffer = 64 * 1024;

// A name's pipe: the folder of names (moved by ZO_CONNECTION_DIR, else in
// the user's own profile) is part of it, so each folder is a namespace of
// its own, as the socket folder is on POSIX.
std::string pipePath(const std::string& folder, const std::string& name) {
    // Server and client each compute this hash on their own, so a change to the constants or to
    // the folding below keeps processes with the old and the new code from finding each other.
    std::uint64_t h = 1469598103934665603ull;
    for (char c : folder) {
        // Backslashes and ASCII capitals are folded first, so C:\Run and c:/run lead to the same
        // pipe. Letters outside ASCII are hashed as they stand.
        unsigned char u = static_cast<unsigned char>(c == '\\' ? '/' : c);
        if (u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u - 'A' + 'a');
        h = (h ^ u) * 1099511628211ull;
    }
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "\\\\.\\pipe\\zo-connection.%016llx.", static_cast<unsigned long long>(h));
    return prefix + name;
}

HANDLE newInstance(const std::wstring& pipe, bool first) {
    OwnerOnly security;
    // The first instance must be ours: a pipe of that name already served
    // (by anyone) is refused, never joined.
    const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    // The pipe is a plain byte stream, so message bounds come from the length prefix alone, as on
    // a socket. Clients from other machines are rejected by the system.
    const DWORD type = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    return CreateNamedPipeW(pipe.c_str(), mode, type, PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                            security.sd ? &security.sa : nullptr);
}

struct Event {
    // Manual reset, not set at first: once set it stays set, so a stop is also seen by a wait that
    // begins later. The handle is null when creation fails.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
        if (h) CloseHandle(h);
    }
};

// One overlapped read into the buffer, waited for until the time is up or
// `stop` is set (then 0 bytes, WAIT_TIMEOUT or ERROR_OPERATION_ABORTED).
// 0 when bytes came, else the system's error (ERROR_BROKEN_PIPE at the end).
DWORD readSome(HANDLE pipe, char* buffer, DWORD size, DWORD timeoutMs, HANDLE stop, DWORD& n) {
    Event ev;
    if (!ev.h) return GetLastError();
    // The system writes to ov and buffer until the read is over. After a pending read every path
    // therefore goes through GetOverlappedResult with TRUE, which waits for that end before this
    // frame is left.
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    n = 0;
    if (!ReadFile(pipe, buffer, size, nullptr, &ov)) {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) return e;
    }
    HANDLE both[2] = {ev.h, stop};
    // Without a stop handle only the read's event is waited for. If both are set, the lower index
    // is reported, so finished reads win over a stop.
    const DWORD w = WaitForMultipleObjects(stop ? 2 : 1, both, FALSE, timeoutMs);
    if (w != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
    // Bytes that came while the read was being cancelled are kept.
    if (GetOverlappedResult(pipe, &ov, &n, TRUE)) return n ? 0 : ERROR_BROKEN_PIPE;
    const DWORD e = GetLastError();
    if (e == ERROR_MORE_DATA) return 0;
    // A cancelled read gives the same error for a timeout and for a stop, so the result of the
    // wait tells the two apart.
    if (e == ERROR_OPERATION_ABORTED) return w == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    return e;
}

bool writeAll(HANDLE pipe, const std::string& bytes) {
    Event ev;
    if (!ev.h) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED ov{};
        ov.hEvent = ev.h;
        // At most 1 MiB goes out per write, which also keeps the size within a DWORD: 2.5 MiB
        // takes writes of 1, 1 and 0.5 MiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(pipe, bytes.data() + done, chunk, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) return false;
        // Waits for the write to finish, since ov and the bytes must stay in place until then. A
        // write of 0 bytes counts as a failure, because done would never move on.
        if (!GetOverlappedResult(pipe, &ov, &n, TRUE) || n == 0) return false;
        done += n;
    }
    return true;
}

// The client end of a served name, or INVALID_HANDLE_VALUE with the error.
HANDLE connectTo(const std::wstring& pipe, DWORD& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // SECURITY_IDENTIFICATION lets the server find out who the client is, but not act in the
        // client's name.
        HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        error = GetLastError();
        // Busy: the server is between two instances.
        if (error != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() > deadline) return INVALID_HANDLE_VALUE;
        // The result is not needed: whether an instance came free or the half second passed,
        // CreateFileW is tried again and the deadline decides.
        WaitNamedPipeW(pipe.c_str(), 500);
    }
}

std::string systemText(DWORD e) { return "system error " + std::to_string(static_cast<unsigned long>(e)); }
#endif

}  // namespace

// ---- The serving end ----

struct ZoConnection::Impl : std::enable_shared_from_this<ZoConnection::Impl> {
    // One connected peer. The list of conversations and the queue of pending messages share
    // ownership of it, while the run loop callbacks hold it weakly and do nothing once it has
    // gone.
    struct Conversation {
#ifdef _WIN32
        // A reader thread per conversation takes the bytes into the inbox
        // and has the run loop take them from there.
        HANDLE pipe = INVALID_HANDLE_VALUE;
        // Wakes a reader blocked in readSome, while drained wakes one that waits for room in the
        // inbox. end has to signal both, as it cannot know where the reader stands.
        Event stop;
        std::thread reader;
        std::mutex inboxMutex;
        std::condition_variable drained;
        // Filled by the reader thread and emptied into buffer by delivered on the run loop, both
        // under inboxMutex.
        std::string inbox;
        bool ended = false;     // the peer has gone (under inboxMutex)
        bool posted = false;    // a delivery waits on the run loop
        bool stopping = false;  // the reader is to end
        ~Conversation() { end(); }
        bool open() const { return pipe != INVALID_HANDLE_VALUE; }
        // The order matters: stopping is set under the lock, then both waits are woken, then the
        // reader is joined, and only after that is the handle closed, because the reader uses it
        // until its last read returns. A second call finds nothing left to join or close.
        void end() {
            {
                std::lock_guard<std::mutex> g(inboxMutex);
                stopping = true;
            }
            drained.notify_all();
            if (stop.h) SetEvent(stop.h);
            if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
            if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
            pipe = INVALID_HANDLE_VALUE;
        }
#else
        // -1 once dropped, which reply sees through open before it writes.
        int fd = -1;
        Ref<ZoFileDescriptorSource> source;
        bool open() const { return fd >= 0; }
#endif
        // Bytes received but not yet cut into messages; between calls of take it may hold the
        // first part of one.
        std::string buffer;
    };
    // The strong reference keeps the conversation object alive for a message that was read before
    // the peer hung up. Such a message is still handled; its reply then finds the channel closed
    // and is not written.
    struct Pending {
        std::shared_ptr<Conversation> conversation;
        Ref<ZoDictionary> message;
    };

    // Guards root and the list of conversations. It is not held while a method is performed or a
    // conversation is dropped, as both can take long.
    mutable std::mutex m;
    Ref<ZoObject> root;
    // The run loop on which arriving bytes are taken and calls are performed. It is set by the
    // constructor of ZoConnection.
    Ref<ZoRunLoop> loop;
    // When on, a call that arrives while another is being handled waits for that one to end; when
    // off, drain handles it nested inside the first.
    bool queueing = false;
    std::string path;
#ifdef _WIN32
    std::wstring pipe;
    HANDLE holder = nullptr;  // the name's mutex, held while serving
    Event stopListening;
    std::thread listener;
#else
    int listenFd = -1;
    Ref<ZoFileDescriptorSource> listenSource;
#endif
    std::vector<std::shared_ptr<Conversation>> conversations;
    // Handling state: only touched on the connection's thread.
    bool busy = false;
    std::deque<Pending> pending;

    ~Impl() { close(); }

    bool serving() const {
#ifdef _WIN32
        return listener.joinable();
#else
        return listenFd >= 0;
#endif
    }

    void close() {
        std::vector<std::shared_ptr<Conversation>> gone;
#ifdef _WIN32
        // The listener is stopped and joined before the list is swapped out, so it cannot add
        // another conversation afterwards.
        if (stopListening.h) SetEvent(stopListening.h);
        if (listener.joinable() && listener.get_id() != std::this_thread::get_id()) listener.join();
        {
            std::lock_guard<std::mutex> g(m);
            // Swapped out under the lock but dropped outside it: drop waits for the reader thread,
            // and holding m meanwhile would block everyone who needs the list.
            gone.swap(conversations);
        }
        for (auto& c : gone) drop(c);
        // The mutex goes with its last handle, and with it the claim on the name, so another
        // server can register from here on.
        if (holder) CloseHandle(holder);
        holder = nullptr;
#else
        Ref<ZoFileDescriptorSource> ls;
        {
            std::lock_guard<std::mutex> g(m);
            gone.swap(conversations);
            ls = listenSource;
            listenSource = nullptr;
        }
        if (ls) ls->invalidate();
        for (auto& c : gone) drop(c);
        // listenFd is set only after this connection has bound and listened on path itself. A
        // connection whose registration failed therefore never unlinks the socket of the server
        // that holds the name.
        if (listenFd >= 0) {
            ::close(listenFd);
            listenFd = -1;
            ::unlink(path.c_str());
        }
#endif
    }

    void drop(const std::shared_ptr<Conversation>& c) {
#ifdef _WIN32
        c->end();
#else
        // The source goes first: once the descriptor is closed its number can be given to another
        // file, which the run loop would then watch by mistake.
        if (c->source) c->source->invalidate();
        c->source = nullptr;
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
#endif
    }

    // Takes the conversation off the list and closes it. The argument must not refer to the list's
    // own element, since the erase would destroy or overwrite it; callers pass a reference they
    // hold themselves.
    void forget(const std::shared_ptr<Conversation>& c) {
        {
            std::lock_guard<std::mutex> g(m);
            std::erase(conversations, c);
        }
        drop(c);
    }

    bool write(const std::shared_ptr<Conversation>& c, const std::string& bytes) {
#ifdef _WIN32
        return writeAll(c->pipe, bytes);
#else
        return writeAll(c->fd, bytes);
#endif
    }

#ifdef _WIN32
    // On the listener thread: one pipe instance after another waits for a
    // client; each client of this user gets a conversation.
    void listen(HANDLE instance) {
        Event connected;
        for (;;) {
            // The first round uses the instance made by registerName. Later rounds make a new one
            // here, after the previous instance went to a conversation or was closed.
            if (instance == INVALID_HANDLE_VALUE) {
                instance = newInstance(pipe, false);
                if (instance == INVALID_HANDLE_VALUE) {
                    ZoLog("Object connection: %s serves no more: %s", path.c_str(), systemText(GetLastError()).c_str());
                    return;
                }
            }
            OVERLAPPED ov{};
            ov.hEvent = connected.h;
            // The event is manual reset and may still be set from the previous client.
            ResetEvent(connected.h);
            // An overlapped connect normally returns at once with ERROR_IO_PENDING.
            // ERROR_PIPE_CONNECTED means that a client came between the creation of the instance
            // and this call, which is a success.
            DWORD e = ConnectNamedPipe(instance, &ov) ? 0 : GetLastError();
            if (e == ERROR_IO_PENDING) {
                HANDLE both[2] = {connected.h, stopListening.h};
                if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    CancelIoEx(instance, &ov);
                    DWORD n = 0;
                    // Waits until the cancelled connect has really ended, because the system may
                    // write to ov until then and ov is about to leave scope.
                    GetOverlappedResult(instance, &ov, &n, TRUE);
                    CloseHandle(instance);
                    return;
                }
                DWORD n = 0;
                e = GetOverlappedResult(instance, &ov, &n, FALSE) ? 0 : GetLastError();
            } else if (e == ERROR_PIPE_CONNECTED) {
                e = 0;
            }
            // When a client and a stop come together, the wait above reports the client, so the
            // stop is asked for once more.
            if (WaitForSingleObject(stopListening.h, 0) == WAIT_OBJECT_0) {
                CloseHandle(instance);
                return;
            }
            if (e != 0) {
                // A client that came and went before it was taken.
                CloseHandle(instance);
                instance = INVALID_HANDLE_VALUE;
                continue;
            }
            ULONG pid = 0;
            if (!GetNamedPipeClientProcessId(instance, &pid) || !sameUser(pid)) {
                ZoLog("Object connection: refused a peer of another user on %s", path.c_str());
                DisconnectNamedPipe(instance);
                CloseHandle(instance);
                instance = INVALID_HANDLE_VALUE;
                continue;
            }
            auto c = std::make_shared<Conversation>();
            // From here the conversation owns the handle and closes it in end. Clearing instance
            // makes the next round create another one.
            c->pipe = instance;
            instance = INVALID_HANDLE_VALUE;
            // The one place that holds m and an inboxMutex together, m first. Code that needs both
            // elsewhere must keep this order, or two threads could wait for each other.
            std::lock_guard<std::mutex> g(m);
            conversations.push_back(c);
            // The reader starts once its thread is kept, so an end of the
            // conversation always finds it.
            std::lock_guard<std::mutex> held(c->inboxMutex);
            c->reader = std::thread([weak = weak_from_this(), wc = std::weak_ptr<Conversation>(c), raw = c.get(),
                                     target = loop] { read(weak, wc, raw, target); });
        }
    }

    // On a conversation's reader thread, until the peer goes or the
    // conversation ends. The reader owns no reference: the conversation
    // waits for it before it goes.
    static void read(std::weak_ptr<Impl> weak, std::weak_ptr<Conversation> wc, Conversation* c, Ref<ZoRunLoop> target) {
        { std::lock_guard<std::mutex> started(c->inboxMutex); }
        std::vector<char> buf(kPipeBuffer);
        for (;;) {
            DWORD n = 0;
            const DWORD e = readSome(c->pipe, buf.data(), static_cast<DWORD>(buf.size()), INFINITE, c->stop.h, n);
            bool post = false;
            {
                std::unique_lock<std::mutex> g(c->inboxMutex);
                if (c->stopping) return;
                c->inbox.append(buf.data(), n);
                if (e != 0) c->ended = true;
                // One queued delivery covers all bytes that arrive before it runs, so a fast peer
                // does not fill the run loop with blocks. delivered clears the flag under the same
                // lock that it empties the inbox with, so no bytes are left without a delivery.
                post = !c->posted;
                c->posted = true;
            }
            if (post) {
                const bool queued = target->performBlock([weak, wc] {
                    auto self = weak.lock();
                    auto conv = wc.lock();
                    if (self && conv) self->delivered(conv);
                });
                if (!queued) return;
            }
            if (e != 0) return;
            // Room for one message at the cap: a peer that sends faster than
            // the run loop takes waits.
            std::unique_lock<std::mutex> g(c->inboxMutex);
            c->drained.wait(g, [&] { return c->stopping || c->inbox.size() <= kMaxMessage + 4; });
            if (c->stopping) return;
        }
    }

    void delivered(const std::shared_ptr<Conversation>& c) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> g(c->inboxMutex);
            c->buffer.append(c->inbox);
            c->inbox.clear();
            c->posted = false;
            // Read under the same lock as the last bytes, so take sees the final messages and the
            // end together and queues the messages first.
            ended = c->ended;
        }
        // The inbox is empty now, so a reader that waits for room can go on.
        c->drained.notify_all();
        take(c, ended);
    }
#else
    // Takes every client that is waiting, not just one. The listening socket is non-blocking, so
    // accept4 fails and ends the loop when none is left.
    void accept() {
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            if (!samePeerUser(fd)) {
                ZoLog("Object connection: refused a peer of another user on %s", path.c_str());
                ::close(fd);
                continue;
            }
            auto c = std::make_shared<Conversation>();
            c->fd = fd;
            // The conversation holds the source and the source holds this callback. Strong
            // references in it would form a ring that keeps the conversation alive for good.
            std::weak_ptr<Impl> weak = weak_from_this();
            std::weak_ptr<Conversation> wc = c;
            c->source = ZoFileDescriptorSource::sourceWithDescriptor(fd, ZoFileDescriptorSource::kRead,
                                                                     [weak, wc](int, short) {
                                                                         auto self = weak.lock();
                                                                         auto conv = wc.lock();
                                                                         if (self && conv) self->readable(conv);
                                                                     });
            {
                std::lock_guard<std::mutex> g(m);
                conversations.push_back(c);
            }
            loop->addFileDescriptorSource(c->source, ZoRunLoopCommonModes);
        }
    }

    void readable(const std::shared_ptr<Conversation>& c) {
        char buf[65536];
        bool ended = false;
        for (;;) {
            const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                c->buffer.append(buf, static_cast<std::size_t>(n));
                // Stops after a little more than the largest message, so a peer that sends without
                // a pause cannot keep the loop here while the buffer grows; take then gets its
                // turn.
                if (c->buffer.size() > kMaxMessage + 4 + sizeof buf) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // 0 bytes means that the peer has closed its side. errno counts only when n is
            // negative, where the two would-block values just mean that the socket is empty for
            // now.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
            break;
        }
        take(c, ended);
    }
#endif

    // The whole messages in the conversation's buffer join the queue.
    void take(const std::shared_ptr<Conversation>& c, bool ended) {
        for (;;) {
            Ref<ZoDictionary> message;
            const int got = unframe(c->buffer, message);
            if (got == 0) break;
            if (got < 0) {
                ZoLog("Object connection: a message above the size cap on %s; conversation ended", path.c_str());
                // Without a usable length there is no telling where the next message begins, so
                // the stream cannot be picked up again.
                forget(c);
                return;
            }
            // The message is null when the bytes were no dictionary; handle logs that and drops
            // it.
            pending.push_back({c, message});
        }
        // The channel is closed before the queue is worked off. Calls that arrived just before the
        // end are still performed, but their replies are not written.
        if (ended) forget(c);
        drain();
    }

    void drain() {
        // A method that runs the run loop can bring a second delivery here while the first call is
        // still in handle. With queueing on the new message stays in pending, and the outer loop
        // picks it up when its handle returns.
        if (queueing && busy) return;
        while (!pending.empty()) {
            // Taken off the queue before it is handled, so a nested drain cannot perform the same
            // message again.
            Pending p = std::move(pending.front());
            pending.pop_front();
            const bool was = busy;
            busy = true;
            handle(p.conversation, p.message);
            // Restored, not set to false: a nested drain must leave busy on for the call that is
            // still being handled outside it.
            busy = was;
        }
    }

    void reply(const std::shared_ptr<Conversation>& c, long long sequence, ZoObject* result, ZoConnectionError code,
               const std::string& reason) {
        // The peer may have gone while the method ran.
        if (!c->open()) return;
        auto m2 = ZoMutableDictionary::dictionary();
        m2->setObject(ZoStr(code ? "Error" : "Reply"), "Kind");
        m2->setObject(ZoNumber::numberWithLongLong(sequence), "Sequence");
        // Code 0 stands for success and is what handle passes with a result. Any other code makes
        // an Error message with a reason in place of the result.
        if (code) {
            m2->setObject(ZoNumber::numberWithInt(code), "Code");
            m2->setObject(ZoStr(reason), "Reason");
        } else {
            m2->setObject(slot(result), "Result");
        }
        std::string bytes = frame(m2);
        if (bytes.empty()) {
            // The method answered something that is no property list.
            reply(c, sequence, nullptr, ZoConnectionFailed, "the answer is no property list");
            return;
        }
        // After a failed write the peer may hold part of a frame and would take the next reply for
        // the rest of it, so the conversation ends.
        if (!write(c, bytes)) forget(c);
    }

    // Checks a message in order: its shape, its arguments, the protocol, and whether the target
    // has the method. Each refusal is logged, and a Call gets an error with a code of its own,
    // while a Oneway is never answered. A message without the basic fields gets no answer either,
    // as its sequence number or kind may be missing.
    void handle(const std::shared_ptr<Conversation>& c, ZoDictionary* message) {
        auto* kind = message ? cast<ZoString>(message->objectForKey("Kind")) : nullptr;
        auto* selector = message ? cast<ZoString>(message->objectForKey("Selector")) : nullptr;
        auto* seqNumber = message ? cast<ZoNumber>(message->objectForKey("Sequence")) : nullptr;
        auto* args = message ? cast<ZoArray>(message->objectForKey("Arguments")) : nullptr;
        const bool oneway = kind && kind->isEqual(ZoStr("Oneway"));
        if (!kind || !selector || !seqNumber || !args || (!oneway && !kind->isEqual(ZoStr("Call")))) {
            ZoLog("Object connection: dropped a message of the wrong shape on %s", path.c_str());
            return;
        }
        const long long sequence = seqNumber->longLongValue();
        const std::string sel = selector->utf8();
        std::vector<Ref<ZoObject>> values;
        for (ZoUInteger i = 0; i < args->count(); ++i) {
            auto* s = cast<ZoDictionary>(args->objectAtIndex(i));
            if (!s) {
                ZoLog("Object connection: dropped %s: an argument of the wrong shape", sel.c_str());
                if (!oneway) reply(c, sequence, nullptr, ZoConnectionBadMessage, "an argument of the wrong shape");
                return;
            }
            // An empty slot gives null here and keeps its place, so the arguments after it do not
            // move up.
            values.push_back(s->objectForKey("V"));
        }
        Ref<ZoObject> target;
        {
            std::lock_guard<std::mutex> g(m);
            // Taken under the lock into a reference of its own, so setRootObject during the call
            // changes the root for later messages and not for this one.
            target = root;
        }
        // A checker as root is never called itself: it is asked about the selector and then
        // replaced by the object behind it. Any other root is open to every method its class
        // answers.
        if (auto* checker = cast<ZoProtocolChecker>(target.get())) {
            if (!checker->admits(sel)) {
                ZoLog("Object connection: refused %s, which the protocol does not list", sel.c_str());
                if (!oneway) reply(c, sequence, nullptr, ZoConnectionRefused, sel + " is not in the protocol");
                return;
            }
            target = checker->target();
        }
        if (!target || !target->classObject()->methodFor(sel)) {
            ZoLog("Object connection: nothing answers %s", sel.c_str());
            if (!oneway) reply(c, sequence, nullptr, ZoConnectionUnanswered, "nothing answers " + sel);
            return;
        }
        Ref<ZoObject> result;
        try {
            // performSelector carries two objects at most. Arguments (a, b) are passed as they
            // are, while (a, b, c) arrive as one array [a, b, c] in the first place, so a method
            // served with three or more arguments has to take an array.
            if (values.size() <= 2) {
                result = target->performSelector(sel, values.size() > 0 ? values[0].get() : nullptr,
                                                 values.size() > 1 ? values[1].get() : nullptr);
            } else {
                auto all = ZoMutableArray::array();
                // In the array nil is stood for by ZoNull, so a method that unpacks it must expect
                // that, whereas with one or two arguments nil arrives as null.
                for (auto& v : values) all->addObject(v ? v.get() : ZoNull::null());
                result = target->performSelector(sel, all, nullptr);
            }
        } catch (const std::exception& e) {
            // Caught here so that a failing method costs its caller an error and does not unwind
            // through drain and the run loop.
            ZoLog("Object connection: %s raised: %s", sel.c_str(), e.what());
            if (!oneway) reply(c, sequence, nullptr, ZoConnectionFailed, e.what());
            return;
        }
        if (!oneway) reply(c, sequence, result, ZoConnectionError(0), {});
    }

    bool registerName(const std::string& name) {
        std::string why;
        const std::string dir = folder(&why);
        if (dir.empty()) {
            ZoLog("Object connection: cannot register: %s", why.c_str());
            return false;
        }
        if (!validName(name)) {
            ZoLog("Object connection: \"%s\" is no name", name.c_str());
            return false;
        }
        // One connection serves one name at a time; close has to come before another registration.
        if (serving()) {
            ZoLog("Object connection: this connection already serves %s", path.c_str());
            return false;
        }
#ifdef _WIN32
        path = pipePath(dir, name);
        pipe = wide(path);
        // The name is held by a named mutex that goes with its process: a
        // second server of the name (this process too) finds it taken even
        // where the first-instance flag of pipes is not kept.
        const std::wstring mutexName = L"Local\\" + pipe.substr(pipe.rfind(L'\\') + 1);
        OwnerOnly security;
        holder = CreateMutexW(security.sd ? &security.sa : nullptr, FALSE, mutexName.c_str());
        // Fetched at once, before another call can change it. CreateMutexW returns a valid handle
        // for an existing mutex too, and only this value tells the two cases apart.
        const DWORD made = GetLastError();
        if (!holder || made == ERROR_ALREADY_EXISTS) {
            if (holder) CloseHandle(holder);
            holder = nullptr;
            ZoLog("Object connection: %s is held by a live process", name.c_str());
            path.clear();
            pipe.clear();
            return false;
        }
        HANDLE first = newInstance(pipe, true);
        if (first == INVALID_HANDLE_VALUE) {
            // Saved before CloseHandle and the logging can replace it.
            const DWORD e = GetLastError();
            CloseHandle(holder);
            holder = nullptr;
            if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY)
                ZoLog("Object connection: %s is held by a live process", name.c_str());
            else
                ZoLog("Object connection: cannot serve %s: %s", path.c_str(), systemText(e).c_str());
            path.clear();
            pipe.clear();
            return false;
        }
        // close leaves this event set, and without the reset a connection that registers again
        // would stop listening at once.
        ResetEvent(stopListening.h);
        // Started last, because the thread reads path and pipe. It also takes over the handle
        // first and closes it or passes it on.
        listener = std::thread([this, first] { listen(first); });
        return true;
#else
        const std::string where = dir + "/" + name;
        sockaddr_un addr;
        if (!socketAddress(where, addr)) {
            ZoLog("Object connection: the path %s is too long for a socket", where.c_str());
            return false;
        }
        // Checking for a live holder and binding under one lock, so two
        // processes never both take a dead holder's name.
        const std::string lockPath = where + ".lock";
        // O_NOFOLLOW refuses a symbolic link in place of the lock file. The file stays after use:
        // if it were unlinked, one process could hold the lock on the old file while another locks
        // a new one of the same name.
        const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
            ZoLog("Object connection: cannot lock %s: %s", lockPath.c_str(), std::strerror(errno));
            if (lockFd >= 0) ::close(lockFd);
            return false;
        }
        bool ok = false;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link counts as no socket and is left
        // alone. A socket file outlives its process, and only a connect shows whether anyone still
        // listens; if none does, the file is removed.
        if (::lstat(where.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                ZoLog("Object connection: %s is no socket; not registered", where.c_str());
            } else if (const int live = connectTo(where); live >= 0) {
                ::close(live);
                ZoLog("Object connection: %s is held by a live process", name.c_str());
            } else {
                ::unlink(where.c_str());
            }
        }
        // Asks the file system again: the path is free if nothing was there or a dead socket has
        // just been removed. A live holder or another kind of file is still in place, and ok stays
        // false.
        if (::lstat(where.c_str(), &st) != 0) {
            const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 64) == 0) {
                listenFd = s;
                path = where;
                ok = true;
            } else {
                ZoLog("Object connection: cannot serve %s: %s", where.c_str(), std::strerror(errno));
                if (s >= 0) ::close(s);
            }
        }
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
        if (!ok) return false;
        // This object holds the listening source, so a strong reference in its callback would keep
        // the object alive through itself.
        std::weak_ptr<Impl> weak = weak_from_this();
        listenSource = ZoFileDescriptorSource::sourceWithDescriptor(listenFd, ZoFileDescriptorSource::kRead,
                                                                    [weak](int, short) {
                                                                        if (auto self = weak.lock()) self->accept();
                                                                    });
        loop->addFileDescriptorSource(listenSource, ZoRunLoopCommonModes);
        return true;
#endif
    }
};

// The current thread's run loop is fixed here, so the connection has to be made on the thread that
// is to perform the calls.
ZoConnection::ZoConnection() : impl_(std::make_shared<Impl>()) { impl_->loop = ZoRunLoop::currentRunLoop(); }

// A running callback may hold the last reference to the Impl for a moment longer, so the name and
// the conversations are given up here and not left to its destructor.
ZoConnection::~ZoConnection() { impl_->close(); }

ZoConnection* ZoConnection::defaultConnection() {
    // One per thread, since a connection is tied to the run loop of the thread that made it. The
    // reference goes when the thread ends.
    thread_local Ref<ZoConnection> connection;
    if (!connection) connection = make<ZoConnection>();
    return connection.get();
}

ZoObject* ZoConnection::rootObject() const {
    std::lock_guard<std::mutex> g(impl_->m);
    // Handed out as a bare pointer: it stays valid while the connection or someone else keeps the
    // object.
    return impl_->root;
}

void ZoConnection::setRootObject(ZoObject* root) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->root = root;
}

bool ZoConnection::registerName(const ZoString* name) {
    if (!name) return false;
    return impl_->registerName(name->utf8());
}

void ZoConnection::setIndependentConversationQueueing(bool on) { impl_->queueing = on; }
bool ZoConnection::independentConversationQueueing() const { return impl_->queueing; }
void ZoConnection::invalidate() { impl_->close(); }

std::size_t ZoConnection::conversationCount() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->conversations.size();
}

// Server and client have to arrive at the same folder to meet. ZO_CONNECTION_DIR decides when it
// is set and not empty, otherwise a subfolder of the user's runtime folder is used. An empty
// result means that the folder could not be had.
std::string ZoConnection::folder(std::string* why) {
    std::string path;
    if (const char* v = std::getenv("ZO_CONNECTION_DIR"); v && *v) {
        path = v;
    } else {
        const std::string runtime = ZoUserRuntimeFolder();
        if (!ZoEnsurePrivateFolder(runtime, why)) return {};
        path = runtime + "/zo-connections";
    }
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    // Trailing slashes are gone by now, so /tmp/a/ and /tmp/a give the same endpoint.
    if (!ZoEnsurePrivateFolder(path, why)) return {};
    return path;
}

// Works out the address without opening it, in the same way as registerName builds it. Empty when
// the folder cannot be had or the name is null or not valid.
std::string ZoConnection::endpointForName(const ZoString* name) {
    const std::string dir = folder();
    if (dir.empty() || !name || !validName(name->utf8())) return {};
#ifdef _WIN32
    return pipePath(dir, name->utf8());
#else
    return dir + "/" + name->utf8();
#endif
}

namespace {

// The sending end's channel: a socket (POSIX) or a pipe handle (Windows).
void closeEnd(std::intptr_t& end) {
    // -1 marks a closed end on both systems, as it is also the value of INVALID_HANDLE_VALUE. It
    // is set again below, so a second close does nothing.
    if (end == -1) return;
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(end));
#else
    ::close(static_cast<int>(end));
#endif
    end = -1;
}

bool writeEnd(std::intptr_t end, const std::string& bytes) {
#ifdef _WIN32
    return writeAll(reinterpret_cast<HANDLE>(end), bytes);
#else
    return writeAll(static_cast<int>(end), bytes);
#endif
}

// 1: bytes appended; 0: none in the time; -1: the peer has gone.
int readEnd(std::intptr_t end, std::string& into, int timeoutMs) {
    char buf[65536];
#ifdef _WIN32
    DWORD n = 0;
    const DWORD e = readSome(reinterpret_cast<HANDLE>(end), buf, sizeof buf, static_cast<DWORD>(timeoutMs), nullptr, n);
    if (n) into.append(buf, n);
    if (e == 0) return 1;
    return e == WAIT_TIMEOUT ? 0 : -1;
#else
    const int fd = static_cast<int>(end);
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // An interrupted wait counts as no bytes, which sends sendMessage back to its deadline.
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // poll has reported the socket as ready, so 0 bytes here means that the peer has closed it.
    if (n <= 0) return -1;
    into.append(buf, static_cast<std::size_t>(n));
    return 1;
#endif
}

}  // namespace

Ref<ZoDistantObject> ZoConnection::rootProxyForConnectionWithRegisteredName(const ZoString* name, Ref<ZoError>* error) {
    std::string why;
    const std::string dir = folder(&why);
    if (dir.empty()) {
        fill(error, ZoConnectionNoPeer, why);
        return nullptr;
    }
    if (!name || !validName(name->utf8())) {
        fill(error, ZoConnectionNoPeer, "no such name");
        return nullptr;
    }
    auto proxy = make<ZoDistantObject>();
#ifdef _WIN32
    DWORD e = 0;
    HANDLE h = connectTo(wide(pipePath(dir, name->utf8())), e);
    if (h == INVALID_HANDLE_VALUE) {
        fill(error, ZoConnectionNoPeer, name->utf8() + " is not served: " + systemText(e));
        return nullptr;
    }
    ULONG pid = 0;
    // A name alone does not show who serves it, so the user at the other end is checked before the
    // first message is sent.
    if (!GetNamedPipeServerProcessId(h, &pid) || !sameUser(pid)) {
        ZoLog("Object connection: %@ is served by another user; refused", name);
        CloseHandle(h);
        fill(error, ZoConnectionNoPeer, name->utf8() + " is served by another user");
        return nullptr;
    }
    proxy->fd_ = reinterpret_cast<std::intptr_t>(h);
#else
    const int fd = connectTo(dir + "/" + name->utf8());
    if (fd < 0) {
        fill(error, ZoConnectionNoPeer, name->utf8() + " is not served: " + std::strerror(errno));
        return nullptr;
    }
    // The proxy does not own the descriptor yet, so a refusal has to close it here.
    if (!samePeerUser(fd)) {
        ZoLog("Object connection: %@ is served by another user; refused", name);
        ::close(fd);
        fill(error, ZoConnectionNoPeer, name->utf8() + " is served by another user");
        return nullptr;
    }
    // From here the proxy owns the descriptor and closes it on a failure or in its destructor.
    proxy->fd_ = fd;
#endif
    return proxy;
}

// ---- The sending end ----

ZoDistantObject::~ZoDistantObject() { closeEnd(fd_); }

bool ZoDistantObject::send(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments, bool oneway,
                           long long sequence, Ref<ZoError>* error) {
    // The end stays closed after a failed write, a lost peer or an answer above the cap. The proxy
    // does not connect again; the caller has to ask for a new one.
    if (fd_ == -1) {
        fill(error, ZoConnectionNoPeer, "the conversation has ended");
        return false;
    }
    auto message = ZoMutableDictionary::dictionary();
    message->setObject(ZoStr(oneway ? "Oneway" : "Call"), "Kind");
    message->setObject(ZoNumber::numberWithLongLong(sequence), "Sequence");
    message->setObject(ZoStr(selector), "Selector");
    auto args = ZoMutableArray::array();
    for (const auto& a : arguments) args->addObject(slot(a));
    message->setObject(args, "Arguments");
    const std::string bytes = frame(message);
    // An empty frame means that some argument is no property list. The frame includes its 4-byte
    // prefix, hence the + 4, which makes this the same limit as in unframe. Refusing here leaves
    // the channel open, whereas the server would end the conversation over such a message.
    if (bytes.empty() || bytes.size() > ZoConnection::kMaxMessage + 4) {
        fill(error, ZoConnectionBadMessage, "the arguments are no property list, or above the size cap");
        return false;
    }
    if (!writeEnd(fd_, bytes)) {
        // Part of the frame may already be out, and another message after it would be read as its
        // rest, so the channel is given up.
        closeEnd(fd_);
        fill(error, ZoConnectionNoPeer, "the peer has gone");
        return false;
    }
    return true;
}

bool ZoDistantObject::sendOnewayMessage(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments,
                                        Ref<ZoError>* error) {
    // A oneway message uses up a sequence number too, so no later call can share it.
    return send(selector, arguments, true, ++sequence_, error);
}

Ref<ZoObject> ZoDistantObject::sendMessage(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments,
                                           Ref<ZoError>* error) {
    const long long sequence = ++sequence_;
    if (!send(selector, arguments, false, sequence, error)) return nullptr;
    // Counted from after the send, so time spent writing does not shorten the wait. The steady
    // clock keeps a change of the system time from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(replyTimeout_);
    for (;;) {
        Ref<ZoDictionary> message;
        // buffer_ lasts from call to call and may already hold a late answer or part of one, so it
        // is searched before anything is read.
        const int got = unframe(buffer_, message);
        if (got < 0) {
            closeEnd(fd_);
            fill(error, ZoConnectionBadMessage, "an answer above the size cap");
            return nullptr;
        }
        if (got > 0) {
            auto* seq = message ? cast<ZoNumber>(message->objectForKey("Sequence")) : nullptr;
            // If call 4 timed out and its answer comes in during call 5, 4 does not match 5 and
            // the loop goes on to the next message. Messages without a number are passed over as
            // well.
            if (!seq || seq->longLongValue() != sequence) continue;  // a late answer to an earlier call
            auto* kind = cast<ZoString>(message->objectForKey("Kind"));
            if (kind && kind->isEqual(ZoStr("Reply"))) {
                auto* result = cast<ZoDictionary>(message->objectForKey("Result"));
                // A method that answered nil gives null here with error left untouched, so the
                // return value alone does not tell nil from a failure.
                return result ? Ref<ZoObject>(result->objectForKey("V")) : nullptr;
            }
            auto* code = cast<ZoNumber>(message->objectForKey("Code"));
            auto* reason = cast<ZoString>(message->objectForKey("Reason"));
            // An error message without a code counts as a general failure.
            fill(error, code ? ZoConnectionError(code->intValue()) : ZoConnectionFailed,
                 reason ? reason->utf8() : "failed");
            return nullptr;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The channel stays open after a timeout. The late answer is skipped by its number in a
        // later call.
        if (left.count() <= 0) {
            fill(error, ZoConnectionTimedOut, "no answer in time");
            return nullptr;
        }
        // Waits for a second at most in one go, which also keeps the value within an int: 2500 ms
        // left with a silent peer means waits of about 1000, 1000 and 500. A result of 0 just goes
        // round again, and a negative one leaves the loop to close the channel.
        if (readEnd(fd_, buffer_, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) break;
    }
    closeEnd(fd_);
    fill(error, ZoConnectionNoPeer, "the peer has gone");
    return nullptr;
}

}  // namespace zo
