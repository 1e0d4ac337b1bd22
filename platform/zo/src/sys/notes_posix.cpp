/*
 * Passes messages between processes as Unix datagrams, using a folder of socket files as the list
 * of who is listening. An inbox binds a socket file there, hands each datagram it receives to a
 * callback until told to stop, and removes the file when closed. A post lists the folder afresh,
 * so new inboxes are found without registering, and sends through a connected socket kept per file
 * from one post to the next. Stopping only signals the reading loop; the loop must have returned
 * before the inbox is closed, since it uses the same descriptors.
 */
#include "zo_notes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "zo/ZoLog.hpp"

namespace zo::sys {

const char* const kNoteInboxSuffix = ".sock";

namespace {
// 198656 bytes, the size of the read buffer; recv cuts a longer datagram to this without an error.
constexpr std::size_t kLargestDatagram = 193 * 1024 + 1024;
// How long a post waits for an observer whose queue is full.
constexpr int kStuckWaitMs = 250;
}  // namespace

struct NoteInbox::State {
    int sock = -1;
    int wakeFd = -1;
    std::string path;
    // Never set back to false, so an inbox once stopped cannot run again.
    std::atomic<bool> stopping{false};
};

NoteInbox::NoteInbox() : s_(std::make_unique<State>()) {}
NoteInbox::~NoteInbox() { close(); }

bool NoteInbox::open(const std::string& folder, std::string& why) {
    std::random_device rd;
    char name[64];
    // The ending must match kNoteInboxSuffix, or posts will pass this inbox over.
    std::snprintf(name, sizeof name, "/%d-%08x%08x.sock", static_cast<int>(::getpid()), rd(), rd());
    const std::string path = folder + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, as the closing zero needs a byte: with a 108-byte sun_path, 107
    // characters fit and 108 do not.
    if (path.size() >= sizeof addr.sun_path) {
        why = "the folder path " + folder + " is too long for a socket";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    int rcv = 4 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        why = "cannot bind " + path + ": " + std::strerror(errno);
        ::close(s);
        return false;
    }
    // State is filled in only after bind succeeds, so a failed open leaves close nothing to undo.
    s_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_->sock = s;
    s_->path = path;
    return true;
}

void NoteInbox::run(const std::function<void(const char*, std::size_t)>& deliver) {
    std::vector<char> buf(kLargestDatagram);
    while (!s_->stopping.load()) {
        pollfd fds[2] = {{s_->sock, POLLIN, 0}, {s_->wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before reading, so datagrams still queued at a stop are not delivered.
        if (s_->stopping.load() || (fds[1].revents & POLLIN)) return;
        // Empties the queue before polling again; an empty datagram gives 0 and is delivered, and
        // only a negative result ends the loop.
        for (;;) {
            const ssize_t n = ::recv(s_->sock, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) break;
            deliver(buf.data(), static_cast<std::size_t>(n));
        }
    }
}

void NoteInbox::stop() {
    s_->stopping.store(true);
    if (s_->wakeFd >= 0) {
        // An eventfd takes 8-byte writes, and nothing reads it back, so it stays readable and ends
        // even a poll that starts later.
        const std::uint64_t one = 1;
        (void)!::write(s_->wakeFd, &one, sizeof one);
    }
}

void NoteInbox::close() {
    if (s_->sock >= 0) {
        ::close(s_->sock);
        // The -1 makes a second close, such as the destructor's, do nothing.
        s_->sock = -1;
        ::unlink(s_->path.c_str());
    }
    if (s_->wakeFd >= 0) {
        ::close(s_->wakeFd);
        s_->wakeFd = -1;
    }
}

struct NoteSender::Destination {
    int fd = -1;
    bool stuck = false;  // the last delivery timed out: later ones do not wait
    ~Destination() {
        if (fd >= 0) ::close(fd);
    }
};

NoteSender::NoteSender() = default;
NoteSender::~NoteSender() { closeAll(); }
void NoteSender::closeAll() { destinations_.clear(); }

namespace {

// One datagram to one observer socket; false when the socket is to be forgotten.
template <class D>
bool sendTo(D& d, const std::string& path, const std::string& bytes) {
    if (d.fd < 0) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most all but the last byte, which stays zero from addr{}.
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
        d.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (d.fd < 0) return false;
        int snd = 1 << 20;
        ::setsockopt(d.fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
        if (::connect(d.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            // Nobody bound there: its process is gone.
            if (errno == ECONNREFUSED) ::unlink(path.c_str());
            return false;
        }
    }
    // At most two tries with one wait between them: a full queue costs 250 ms once, then a stuck
    // observer gets a single try per post until one succeeds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::send(d.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            d.stuck = false;
            return true;
        }
        if (errno == ECONNREFUSED || errno == ENOTCONN) {
            ::unlink(path.c_str());
            return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ZoLog("Distributed notifications: cannot deliver to %s: %s", path.c_str(), std::strerror(errno));
            // True means the socket is kept, not that the message arrived; this one is dropped.
            return true;
        }
        if (d.stuck || attempt == 1) break;
        pollfd p{d.fd, POLLOUT, 0};
        ::poll(&p, 1, kStuckWaitMs);
    }
    if (!d.stuck) ZoLog("Distributed notifications: %s does not read; deliveries to it are dropped", path.c_str());
    d.stuck = true;
    return true;
}

}  // namespace

void NoteSender::post(const std::string& folder, const std::string& bytes) {
    std::vector<std::string> targets;
    if (DIR* dh = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dh)) {
            const std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, kNoteInboxSuffix) == 0) targets.push_back(folder + "/" + n);
        }
        ::closedir(dh);
    }
    // If the folder cannot be opened this is empty, so every kept socket is closed and nothing is
    // sent.
    const std::set<std::string> present(targets.begin(), targets.end());
    for (auto it = destinations_.begin(); it != destinations_.end();) {
        if (!present.count(it->first)) it = destinations_.erase(it);
        else ++it;
    }
    for (const auto& path : targets) {
        auto& d = destinations_[path];
        if (!d) d = std::make_unique<Destination>();
        // Erasing destroys what d refers to, so it has to come after the last use of d.
        if (!sendTo(*d, path, bytes)) destinations_.erase(path);
    }
}

}  // namespace zo::sys
