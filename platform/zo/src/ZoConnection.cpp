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

#ifndef _WIN32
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
    return protocol_ && protocol_->methodForSelector(selector) != nullptr;
}

namespace {

Ref<ZoError> connectionError(ZoConnectionError code, const std::string& text) {
    return ZoError::errorWithDescription(ZoConnectionErrorDomain, code, ZoStr(text));
}

[[maybe_unused]] void fill(Ref<ZoError>* out, ZoConnectionError code, const std::string& text) {
    if (out) *out = connectionError(code, text);
}

// A value slot: {"V": value}, or {} for nil.
[[maybe_unused]] Ref<ZoDictionary> slot(ZoObject* value) {
    auto d = ZoMutableDictionary::dictionary();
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
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
    const std::size_t n = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
    if (n > ZoConnection::kMaxMessage) return -1;
    if (buffer.size() < 4 + n) return 0;
    Ref<ZoData> data = ZoData::dataWithBytes(buffer.data() + 4, n);
    buffer.erase(0, 4 + n);
    Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, nullptr);
    out = cast<ZoDictionary>(plist.get());
    return 1;
}

[[maybe_unused]] bool validName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 80) return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

#ifndef _WIN32
bool samePeerUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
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
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connected stream socket to the path, or -1 (errno kept).
int connectTo(const std::string& path) {
    sockaddr_un addr;
    if (!socketAddress(path, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    return s;
}
#endif

}  // namespace

// ---- The serving end ----

struct ZoConnection::Impl : std::enable_shared_from_this<ZoConnection::Impl> {
    struct Conversation {
        int fd = -1;
        std::string buffer;
        Ref<ZoFileDescriptorSource> source;
    };
    struct Pending {
        std::shared_ptr<Conversation> conversation;
        Ref<ZoDictionary> message;
    };

    mutable std::mutex m;
    Ref<ZoObject> root;
    Ref<ZoRunLoop> loop;
    bool queueing = false;
    int listenFd = -1;
    std::string path;
    Ref<ZoFileDescriptorSource> listenSource;
    std::vector<std::shared_ptr<Conversation>> conversations;
    // Handling state: only touched on the connection's thread.
    bool busy = false;
    std::deque<Pending> pending;

    ~Impl() { close(); }

    void close() {
#ifndef _WIN32
        std::vector<std::shared_ptr<Conversation>> gone;
        Ref<ZoFileDescriptorSource> ls;
        {
            std::lock_guard<std::mutex> g(m);
            gone.swap(conversations);
            ls = listenSource;
            listenSource = nullptr;
        }
        if (ls) ls->invalidate();
        for (auto& c : gone) drop(c);
        if (listenFd >= 0) {
            ::close(listenFd);
            listenFd = -1;
            ::unlink(path.c_str());
        }
#endif
    }

#ifndef _WIN32
    void drop(const std::shared_ptr<Conversation>& c) {
        if (c->source) c->source->invalidate();
        c->source = nullptr;
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }

    void forget(const std::shared_ptr<Conversation>& c) {
        {
            std::lock_guard<std::mutex> g(m);
            std::erase(conversations, c);
        }
        drop(c);
    }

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
                if (c->buffer.size() > kMaxMessage + 4 + sizeof buf) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
            break;
        }
        for (;;) {
            Ref<ZoDictionary> message;
            const int got = unframe(c->buffer, message);
            if (got == 0) break;
            if (got < 0) {
                ZoLog("Object connection: a message above the size cap on %s; conversation ended", path.c_str());
                forget(c);
                return;
            }
            pending.push_back({c, message});
        }
        if (ended) forget(c);
        drain();
    }

    void drain() {
        if (queueing && busy) return;
        while (!pending.empty()) {
            Pending p = std::move(pending.front());
            pending.pop_front();
            const bool was = busy;
            busy = true;
            handle(p.conversation, p.message);
            busy = was;
        }
    }

    void reply(const std::shared_ptr<Conversation>& c, long long sequence, ZoObject* result, ZoConnectionError code,
               const std::string& reason) {
        if (c->fd < 0) return;
        auto m2 = ZoMutableDictionary::dictionary();
        m2->setObject(ZoStr(code ? "Error" : "Reply"), "Kind");
        m2->setObject(ZoNumber::numberWithLongLong(sequence), "Sequence");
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
        if (!writeAll(c->fd, bytes)) forget(c);
    }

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
            values.push_back(s->objectForKey("V"));
        }
        Ref<ZoObject> target;
        {
            std::lock_guard<std::mutex> g(m);
            target = root;
        }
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
            if (values.size() <= 2) {
                result = target->performSelector(sel, values.size() > 0 ? values[0].get() : nullptr,
                                                 values.size() > 1 ? values[1].get() : nullptr);
            } else {
                auto all = ZoMutableArray::array();
                for (auto& v : values) all->addObject(v ? v.get() : ZoNull::null());
                result = target->performSelector(sel, all, nullptr);
            }
        } catch (const std::exception& e) {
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
        if (listenFd >= 0) {
            ZoLog("Object connection: this connection already serves %s", path.c_str());
            return false;
        }
        const std::string where = dir + "/" + name;
        sockaddr_un addr;
        if (!socketAddress(where, addr)) {
            ZoLog("Object connection: the path %s is too long for a socket", where.c_str());
            return false;
        }
        // Checking for a live holder and binding under one lock, so two
        // processes never both take a dead holder's name.
        const std::string lockPath = where + ".lock";
        const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
            ZoLog("Object connection: cannot lock %s: %s", lockPath.c_str(), std::strerror(errno));
            if (lockFd >= 0) ::close(lockFd);
            return false;
        }
        bool ok = false;
        struct stat st {};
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
        std::weak_ptr<Impl> weak = weak_from_this();
        listenSource = ZoFileDescriptorSource::sourceWithDescriptor(listenFd, ZoFileDescriptorSource::kRead,
                                                                    [weak](int, short) {
                                                                        if (auto self = weak.lock()) self->accept();
                                                                    });
        loop->addFileDescriptorSource(listenSource, ZoRunLoopCommonModes);
        return true;
    }
#endif
};

ZoConnection::ZoConnection() : impl_(std::make_shared<Impl>()) { impl_->loop = ZoRunLoop::currentRunLoop(); }

ZoConnection::~ZoConnection() { impl_->close(); }

ZoConnection* ZoConnection::defaultConnection() {
    thread_local Ref<ZoConnection> connection;
    if (!connection) connection = make<ZoConnection>();
    return connection.get();
}

ZoObject* ZoConnection::rootObject() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->root;
}

void ZoConnection::setRootObject(ZoObject* root) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->root = root;
}

bool ZoConnection::registerName(const ZoString* name) {
    if (!name) return false;
#ifdef _WIN32
    ZoLog("Object connection: not on this system; %@ not registered", name);
    return false;
#else
    return impl_->registerName(name->utf8());
#endif
}

void ZoConnection::setIndependentConversationQueueing(bool on) { impl_->queueing = on; }
bool ZoConnection::independentConversationQueueing() const { return impl_->queueing; }
void ZoConnection::invalidate() { impl_->close(); }

std::size_t ZoConnection::conversationCount() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->conversations.size();
}

std::string ZoConnection::folder(std::string* why) {
    std::string path;
    if (const char* v = std::getenv("ZO_CONNECTION_DIR"); v && *v) {
        path = v;
    } else {
        const std::string runtime = ZoUserRuntimeFolder();
        if (!ZoEnsurePrivateFolder(runtime, why)) return {};
        path = runtime + "/zo-connections";
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!ZoEnsurePrivateFolder(path, why)) return {};
    return path;
}

Ref<ZoDistantObject> ZoConnection::rootProxyForConnectionWithRegisteredName(const ZoString* name, Ref<ZoError>* error) {
#ifdef _WIN32
    fill(error, ZoConnectionNoPeer, "no object connection on this system");
    (void)name;
    return nullptr;
#else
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
    const int fd = connectTo(dir + "/" + name->utf8());
    if (fd < 0) {
        fill(error, ZoConnectionNoPeer, name->utf8() + " is not served: " + std::strerror(errno));
        return nullptr;
    }
    if (!samePeerUser(fd)) {
        ZoLog("Object connection: %@ is served by another user; refused", name);
        ::close(fd);
        fill(error, ZoConnectionNoPeer, name->utf8() + " is served by another user");
        return nullptr;
    }
    auto proxy = make<ZoDistantObject>();
    proxy->fd_ = fd;
    return proxy;
#endif
}

// ---- The sending end ----

ZoDistantObject::~ZoDistantObject() {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
}

bool ZoDistantObject::send(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments, bool oneway,
                           long long sequence, Ref<ZoError>* error) {
#ifdef _WIN32
    (void)selector, (void)arguments, (void)oneway, (void)sequence;
    fill(error, ZoConnectionNoPeer, "no object connection on this system");
    return false;
#else
    if (fd_ < 0) {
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
    if (bytes.empty() || bytes.size() > ZoConnection::kMaxMessage + 4) {
        fill(error, ZoConnectionBadMessage, "the arguments are no property list, or above the size cap");
        return false;
    }
    if (!writeAll(fd_, bytes)) {
        ::close(fd_);
        fd_ = -1;
        fill(error, ZoConnectionNoPeer, "the peer has gone");
        return false;
    }
    return true;
#endif
}

bool ZoDistantObject::sendOnewayMessage(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments,
                                        Ref<ZoError>* error) {
    return send(selector, arguments, true, ++sequence_, error);
}

Ref<ZoObject> ZoDistantObject::sendMessage(std::string_view selector, const std::vector<Ref<ZoObject>>& arguments,
                                           Ref<ZoError>* error) {
    const long long sequence = ++sequence_;
    if (!send(selector, arguments, false, sequence, error)) return nullptr;
#ifdef _WIN32
    return nullptr;
#else
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(replyTimeout_);
    for (;;) {
        Ref<ZoDictionary> message;
        const int got = unframe(buffer_, message);
        if (got < 0) {
            ::close(fd_);
            fd_ = -1;
            fill(error, ZoConnectionBadMessage, "an answer above the size cap");
            return nullptr;
        }
        if (got > 0) {
            auto* seq = message ? cast<ZoNumber>(message->objectForKey("Sequence")) : nullptr;
            if (!seq || seq->longLongValue() != sequence) continue;  // a late answer to an earlier call
            auto* kind = cast<ZoString>(message->objectForKey("Kind"));
            if (kind && kind->isEqual(ZoStr("Reply"))) {
                auto* result = cast<ZoDictionary>(message->objectForKey("Result"));
                return result ? Ref<ZoObject>(result->objectForKey("V")) : nullptr;
            }
            auto* code = cast<ZoNumber>(message->objectForKey("Code"));
            auto* reason = cast<ZoString>(message->objectForKey("Reason"));
            fill(error, code ? ZoConnectionError(code->intValue()) : ZoConnectionFailed,
                 reason ? reason->utf8() : "failed");
            return nullptr;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            fill(error, ZoConnectionTimedOut, "no answer in time");
            return nullptr;
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd_);
    fd_ = -1;
    fill(error, ZoConnectionNoPeer, "the peer has gone");
    return nullptr;
#endif
}

}  // namespace zo
