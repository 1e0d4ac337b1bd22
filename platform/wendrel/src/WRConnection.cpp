/*
 * Runs a link between this computer and a handset: a socket is dialled or accepted, a hello
 * exchanged, then framed dictionaries are traded and reported through callbacks. Public functions
 * and run loop handlers share ConnectionImpl, guarded by its mutex m. Incoming bytes pass from
 * onSocket through the frame reader to handleLocked, which queues events; deliverOne hands these
 * to the client one per turn with the mutex released. Outgoing frames gather in out and leave
 * through flushLocked. A connection is created, started, used while Open, may be started again
 * once Closed, and is deleted at the end.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "WRBackupFiles.hpp"
#include "WRFileIO.hpp"
#include "WRSocket.hpp"
#include "WRWire.hpp"
#include "internal.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

namespace wendrel {

using namespace zo;

const char* const kWRErrorConnectingLocked = "WRErrorConnectingLocked";
const char* const kWRErrorConnectingWendrelGreater = "WRErrorConnectingWendrelGreater";
const char* const kWRErrorAcceptingWendrelGreater = "WRErrorAcceptingWendrelGreater";
const char* const kWRFileDestKey = "WRFileDest";
const char* const kWRFileSourceKey = "WRFileSource";
// Looked up in a piece's information. The piece whose status equals kWRFileStatusComplete is the
// last of its file, and a piece without an offset counts as offset 0.
const char* const kWRFileStatusKey = "WRFileStatusKey";
const char* const kWRFileOffsetKey = "WRFileOffsetKey";

// constinit makes the compiler insist on constant initialisation, so these keys can be used from
// other static initialisers whatever the order.
constinit const ZoConstantString WRInfoHostnameKey("WRInfoHostnameKey");
constinit const ZoConstantString WRInfoPortKey("WRInfoPortKey");
constinit const ZoConstantString WRInfoStreamTypeKey("WRInfoStreamTypeKey");
constinit const ZoConstantString WRInfoStreamTypeTCP("WRInfoStreamTypeTCP");

namespace detail {

namespace {

// Covers the connect and the hello together, and is multiplied by WRTimeScale() when the timer is
// armed.
constexpr double kHelloSeconds = 30.0;
// Bytes waiting to go out before a send is refused as busy.
constexpr std::size_t kMaxQueuedOut = 256u << 20;

// A dial goes from Idle through Connecting, skipped when the connect finishes at once, to Hello
// and Open; a listen goes through Listening to Hello and Open. WRDisconnect turns Open into
// Closing while the goodbye leaves. closeSocketLocked sets Closed, and startable() turns that back
// into Idle for the next link.
enum class Phase { Idle, Connecting, Listening, Hello, Open, Closing, Closed };

// Event kinds: the callback entries 0-11, and the protocol handler.
enum : int { kProtocolEvent = 100 };

// The arguments of one callback, kept referenced from the moment they are queued until a later
// turn delivers them.
struct Event {
    int kind = 0;
    Ref<ZoObject> a;
    Ref<ZoObject> b;
};

}  // namespace

// The public record owns this object through a shared_ptr, and pub points back without owning. Run
// loop blocks hold weak pointers, so a source that fires late finds nothing instead of a freed
// object. Methods ending in Locked expect m to be held; m is not recursive, so they must not call
// the public functions or a client callback.
struct ConnectionImpl : std::enable_shared_from_this<ConnectionImpl> {
    std::mutex m;
    WendrelConnection* pub = nullptr;
    const WendrelConnectionCallbacks* callbacks = nullptr;
    void* context = nullptr;
    void* protocolContext = nullptr;
    WRProtocolMessageHandler handler = nullptr;
    int32_t protocolVersion = 0;
    int32_t flag = 1;
    // The run loop of the thread that created the connection. Sources and timers are added to this
    // one, so callbacks arrive on that thread whichever thread starts the link.
    Ref<ZoRunLoop> loop;

    Phase phase = Phase::Idle;
    bool dialledIn = false;
    bool deleted = false;
    // True while a callback runs with m released. It keeps a run loop nested in that callback from
    // delivering another event, and tells deletion that the record is still in use.
    bool delivering = false;
    bool freePending = false;
    bool timeoutConnection = true;
    int fd = -1;
    int listenFd = -1;
    Ref<ZoFileDescriptorSource> fdSource;
    Ref<ZoFileDescriptorSource> listenSource;
    Ref<TQRunLoopSource> eventSource;
    Ref<ZoTimer> helloTimer;
    wire::Reader reader;
    std::string out;
    // Bytes of out before this position are sent already; what still waits is out.size() - outPos.
    std::size_t outPos = 0;
    std::deque<Event> events;
    std::string rootDir;
    std::string service;  // what the hello names; empty for a TCP dial
    std::string peer;     // for log lines
    bool closeAfterFlush = false;
    Ref<ZoString> disconnectReason;
    // Counts plain and protocol messages after their callback has returned. It runs on over
    // several links, so WRWaitForMessage compares it with an earlier value.
    uint64_t deliveredMessages = 0;
    // Frames after a message wait until a later turn than its callback, so
    // the files we keep ourselves never run ahead of what the client does
    // about it (a client that gives up on a message must lose nothing).
    bool heldForMessage = false;
    // Set after the held message's callback has returned; the next turn of deliverOne then takes
    // up the waiting frames instead of delivering an event.
    bool resumePending = false;
    // Frames received, for callers that watch for a silent peer.
    uint64_t framesIn = 0;
    // A backup service's files when there is no file handler.
    BackupFiles files;

    // ---- with `m` held ----

    void queueLocked(int kind, ZoObject* a = nullptr, ZoObject* b = nullptr) {
        if (deleted) return;
        events.push_back(Event{kind, a, b});
        // Callers hold m, which a callback would need to call back into the API, so delivery waits
        // for a run loop turn. Signalling again while events are waiting does no harm.
        if (eventSource) eventSource->signal();
    }

    // The one way into Closed. It queues no event itself; callers that owe the client a callback
    // queue it afterwards. Events already waiting stay in the queue and are still delivered.
    void closeSocketLocked() {
        if (fdSource) {
            // The sources go before their descriptors are closed, so the run loop does not watch a
            // number the system may already have given to another file.
            fdSource->invalidate();
            fdSource.reset();
        }
        if (listenSource) {
            listenSource->invalidate();
            listenSource.reset();
        }
        if (helloTimer) {
            helloTimer->invalidate();
            helloTimer.reset();
        }
        socketClose(fd);
        socketClose(listenFd);
        fd = listenFd = -1;
        // Unsent bytes are dropped here, so a goodbye has to be flushed before this is called.
        out.clear();
        outPos = 0;
        phase = Phase::Closed;
        // A file whose last piece has not come cannot be finished on another link, so its
        // temporary file goes with this one.
        files.abandon();
    }

    // What one link left behind, before the next one starts. The events it
    // queued are still delivered, ahead of the new link's.
    void forgetLinkLocked() {
        phase = Phase::Idle;
        dialledIn = false;
        service.clear();
        // A new reader drops the start of a frame the old link may have left, which would
        // otherwise be joined to the first bytes of the new link.
        reader = wire::Reader();
        closeAfterFlush = false;
        disconnectReason.reset();
        heldForMessage = false;
        resumePending = false;
    }

    // The link failed before it was up: callback 2 (3 on a dialled-in link).
    void failLocked(const std::string& reason) {
        logf(4, "WendrelConnection", "Connecting to %s failed: %s", peer.c_str(), reason.c_str());
        closeSocketLocked();
        // dialledIn is reset only when the next link starts, so it still tells here, after the
        // close, which of the two callbacks applies.
        queueLocked(dialledIn ? 3 : 2, ZoStr(reason));
    }

    // Ends a link through a fault. If our own goodbye was under way the client asked for the end,
    // so it gets callback 4 with its own reason and not callback 5. A link already closed is left
    // alone, so the end is not reported twice.
    void lostLocked(const std::string& why) {
        if (phase == Phase::Closed) return;
        const bool wasClosing = phase == Phase::Closing;
        logf(3, "WendrelConnection", "Connection to %s lost: %s", peer.c_str(), why.c_str());
        closeSocketLocked();
        if (wasClosing) queueLocked(4, disconnectReason);
        else queueLocked(5);
    }

    // Has to follow each change of phase, of heldForMessage or of the waiting output, since the
    // run loop reports just the conditions set here.
    void updateEventsLocked() {
        if (!fdSource) return;
        short ev = 0;
        // A socket whose non-blocking connect has finished becomes writable, so that is the one
        // condition worth watching for until then.
        if (phase == Phase::Connecting) ev = ZoFileDescriptorSource::kWrite;
        else {
            // While a message is held, reading stops and further bytes stay in the socket. Writing
            // goes on, and its interest is dropped once out is empty, as an idle socket would
            // otherwise report itself writable without pause.
            ev = heldForMessage ? 0 : ZoFileDescriptorSource::kRead;
            if (outPos < out.size()) ev |= ZoFileDescriptorSource::kWrite;
        }
        fdSource->setEvents(ev);
    }

    // Sends until the socket takes no more; the rest goes when the run loop reports the socket
    // writable. It may close the link on an error or after the goodbye, so callers that go on with
    // the socket have to look at fd again.
    void flushLocked() {
        while (fd >= 0 && phase != Phase::Connecting && outPos < out.size()) {
            std::size_t n = 0;
            int err = 0;
            const SocketIO r = socketSend(fd, out.data() + outPos, out.size() - outPos, &n, &err);
            if (r == SocketIO::Done && n > 0) {
                outPos += n;
                continue;
            }
            if (r == SocketIO::WouldBlock) break;
            lostLocked("sending failed: " + (r == SocketIO::Failed ? socketErrorText(err) : std::string("nothing sent")));
            return;
        }
        if (outPos == out.size()) {
            out.clear();
            outPos = 0;
            // The whole goodbye is with the system now, so the link closes from our side without
            // waiting for the peer's answer.
            if (closeAfterFlush && phase == Phase::Closing) {
                socketShutdown(fd);
                closeSocketLocked();
                queueLocked(4, disconnectReason);
                return;
            }
        } else if (outPos > (4u << 20)) {
            // Cutting the sent part off moves the remaining bytes, so it is done once more than 4
            // MiB have been sent and not after each partial send.
            out.erase(0, outPos);
            outPos = 0;
        }
        updateEventsLocked();
    }

    // Success means that the frame was queued, not that it arrived. A send error closes the link
    // inside flushLocked and reaches the client as a callback, while this still returns
    // kWRSuccess.
    int32_t sendEnvelopeLocked(const ZoDictionary* env, Ref<ZoString>* reason) {
        std::string why;
        std::string bytes = wire::frame(env, &why);
        if (bytes.empty()) return fail(reason, kWRErrorInvalidArgument, why);
        // The unsent bytes and the new frame together may reach 256 MiB. A frame that would go
        // beyond is refused whole, so the stream does not end up with a cut frame.
        if (out.size() - outPos + bytes.size() > kMaxQueuedOut)
            return fail(reason, kWRErrorBusy, "too much is waiting to be sent on this connection");
        out += bytes;
        flushLocked();
        return kWRSuccess;
    }

    // Sent by this side first on dialled and on accepted links alike; the peer has to answer with
    // a HelloReply.
    void sendHelloLocked() {
        auto env = wire::envelope("Hello");
        env->setObject(ZoNumber::numberWithInt(kWRLibraryVersion), "LibraryVersion");
        env->setObject(ZoNumber::numberWithInt(protocolVersion), "ProtocolVersion");
        if (!service.empty()) env->setObject(ZoStr(service), "Service");
        // Changed before sending, because flushLocked sends nothing in the Connecting phase.
        phase = Phase::Hello;
        Ref<ZoString> ignored;
        sendEnvelopeLocked(env, &ignored);
    }

    // Armed before the connect starts. With the option switched off there is no limit from this
    // side, and the system's own connect errors are what ends a stuck dial.
    void armHelloTimerLocked() {
        if (!timeoutConnection) return;
        std::weak_ptr<ConnectionImpl> weak = weak_from_this();
        helloTimer = ZoTimer::timerWithTimeInterval(kHelloSeconds * WRTimeScale(), false, [weak](ZoTimer*) {
            if (auto self = weak.lock()) {
                std::lock_guard<std::mutex> g(self->m);
                // The timer may fire just as the hello completes; by then the phase is Open and
                // nothing happens.
                if (self->phase == Phase::Connecting || self->phase == Phase::Hello)
                    self->failLocked("WRErrorConnectionTimedOut");
            }
        });
        loop->addTimer(helloTimer, ZoRunLoopCommonModes);
    }

    void watchSocketLocked(short events) {
        std::weak_ptr<ConnectionImpl> weak = weak_from_this();
        // The weak pointer keeps the source, which this object owns, from owning the object in
        // turn; a cycle would keep both alive.
        fdSource = ZoFileDescriptorSource::sourceWithDescriptor(fd, events, [weak](int, short revents) {
            if (auto self = weak.lock()) self->onSocket(revents);
        });
        loop->addFileDescriptorSource(fdSource, ZoRunLoopCommonModes);
    }

    // Starts a non-blocking connect to the address; failures come later.
    void dialLocked(const sockaddr* addr, std::size_t len) {
        int err = 0;
        // The address decides the family, so IPv4, IPv6 and local sockets share this path.
        fd = socketOpen(addr->sa_family, &err);
        if (fd < 0) {
            failLocked("no socket: " + socketErrorText(err));
            return;
        }
        // Comes before the connect, so that the time limit includes it.
        armHelloTimerLocked();
        const SocketIO r = socketConnect(fd, addr, len, &err);
        // Local connects can finish at once. No writable event is needed then, and the hello goes
        // out directly.
        if (r == SocketIO::Done) {
            watchSocketLocked(ZoFileDescriptorSource::kRead);
            sendHelloLocked();
            return;
        }
        if (r == SocketIO::WouldBlock) {
            phase = Phase::Connecting;
            watchSocketLocked(ZoFileDescriptorSource::kWrite);
            return;
        }
        failLocked("cannot connect: " + socketErrorText(err));
    }

    // ---- on the owner thread, from the run loop ----

    void onSocket(short revents) {
        std::lock_guard<std::mutex> g(m);
        // The source may have fired before another thread closed the link and took the mutex
        // first; there is nothing to do then.
        if (deleted || fd < 0) return;
        if (phase == Phase::Connecting) {
            // The socket is reported ready when the connect has succeeded and also when it has
            // failed. The pending error tells the two apart, so it has to be read before the hello
            // is sent.
            if (const int err = socketPendingError(fd); err != 0) {
                failLocked("cannot connect: " + socketErrorText(err));
                return;
            }
            sendHelloLocked();
            updateEventsLocked();
            return;
        }
        if (revents & ZoFileDescriptorSource::kWrite) {
            flushLocked();
            // The flush may have ended the link, through an error or by finishing the goodbye.
            if (fd < 0) return;
        }
        readLocked();
    }

    void readLocked() {
        // flushLocked may run while a message is held, and onSocket calls this right after it, so
        // the hold is checked here as well.
        if (heldForMessage) return;
        char buf[65536];
        // At most 64 rounds of 64 KiB, 4 MiB in all, are read per turn, so a fast peer cannot keep
        // the run loop from its other sources.
        for (int rounds = 0; rounds < 64 && fd >= 0; ++rounds) {
            std::size_t n = 0;
            int err = 0;
            const SocketIO r = socketReceive(fd, buf, sizeof buf, &n, &err);
            // Done with no bytes is the end of the stream and falls through to the cases below.
            if (r == SocketIO::Done && n > 0) {
                reader.append(buf, n);
                // Stops when a frame closed the link or a message began a hold. Frames already in
                // the reader stay there until resumeLocked.
                if (!drainFramesLocked() || heldForMessage) return;
                continue;
            }
            if (r == SocketIO::WouldBlock) return;
            if (r == SocketIO::Failed) {
                lostLocked("reading failed: " + socketErrorText(err));
                return;
            }
            // End of stream.
            if (phase == Phase::Hello) failLocked(reader.empty() ? "the service closed the link" : "a cut frame");
            else lostLocked(reader.empty() ? "the other side closed the link" : "a frame cut by the end of the stream");
            return;
        }
    }

    // False once the link is closed.
    bool drainFramesLocked() {
        for (;;) {
            // Checked before each frame, since the frame just handled may have been the message
            // that starts the hold.
            if (heldForMessage) return true;
            Ref<ZoDictionary> env;
            std::string why;
            const auto r = reader.next(&env, &why);
            if (r == wire::Reader::Result::NeedMore) return true;
            if (r == wire::Reader::Result::Error) {
                // After bytes that are no valid frame there is no telling where the next one
                // begins, so the link ends. Before it was up this counts as a failed connect.
                if (phase == Phase::Hello) failLocked(why);
                else lostLocked(why);
                return false;
            }
            // Counted before its kind is looked at, so frames that are ignored or refused also
            // show that the peer is alive.
            ++framesIn;
            handleLocked(env);
            // handleLocked returns nothing; a closed descriptor is the sign that the frame ended
            // the link.
            if (fd < 0) return false;
        }
    }

    static ZoString* text(ZoDictionary* env, const char* key) { return cast<ZoString>(env->objectForKey(key)); }

    void handleLocked(ZoDictionary* env) {
        const std::string kind = text(env, "Kind")->utf8();
        // A peer's goodbye that crosses ours ends the wait early, and the client still gets the
        // reason it gave itself. Other frames that arrive now are dropped, file pieces included.
        if (phase == Phase::Closing) {
            // Waiting for our goodbye to leave; only the peer's goodbye counts.
            if (kind == "Disconnect") {
                closeSocketLocked();
                queueLocked(4, disconnectReason);
            }
            return;
        }
        // Until the peer has answered the hello no other frame is accepted. The reply is checked
        // for a refusal first, then for its version, so a refusing peer need not give one.
        if (phase == Phase::Hello) {
            if (kind != "HelloReply") {
                failLocked("the service did not answer the hello (got " + kind + ")");
                return;
            }
            auto* version = cast<ZoNumber>(env->objectForKey("LibraryVersion"));
            ZoObject* refusal = env->objectForKey("Refusal");
            if (refusal && !cast<ZoString>(refusal)) {
                failLocked("a hello reply with a refusal that is no text");
                return;
            }
            // The peer's refusal text goes unchanged to the client as the reason of callback 2 or
            // 3.
            if (auto* r = cast<ZoString>(refusal)) {
                failLocked(r->utf8());
                return;
            }
            // A boolean is a ZoNumber too, so it has to be ruled out before the value is compared.
            if (!version || version->isBoolean()) {
                failLocked("a hello reply without its library version");
                return;
            }
            // A peer with an equal or older library is accepted; one even a single version newer
            // is turned away and told why.
            if (version->longLongValue() > kWRLibraryVersion) {
                auto bye = wire::envelope("Disconnect");
                bye->setObject(ZoStr(kWRErrorAcceptingWendrelGreater), "Reason");
                Ref<ZoString> ignored;
                // This tries to send at once, as failLocked closes the socket right after and
                // drops what is still waiting.
                sendEnvelopeLocked(bye, &ignored);
                failLocked(kWRErrorAcceptingWendrelGreater);
                return;
            }
            // The link is up, so the time limit no longer applies.
            if (helloTimer) {
                helloTimer->invalidate();
                helloTimer.reset();
            }
            phase = Phase::Open;
            logf(6, "WendrelConnection", "Connected to %s", peer.c_str());
            queueLocked(1);
            return;
        }
        // Ready has to consist of its kind alone; with further entries it falls through to the
        // unknown kinds and ends the link.
        if (kind == "Ready" && env->count() == 1) {
            queueLocked(11);
        } else if (kind == "Message") {
            auto* body = cast<ZoDictionary>(env->objectForKey("Body"));
            // A known kind with a malformed content ends the link, here and in the branches below,
            // as the two sides no longer agree on the protocol.
            if (!body) return lostLocked("a message frame without a dictionary body");
            queueLocked(6, body);
            // Needed after queueing: the client may answer this message by giving up, and file
            // pieces behind it must not be written before it had that chance.
            holdLocked();
        } else if (kind == "Protocol") {
            Ref<ZoArray> body = wire::decodeProtocolBody(env->objectForKey("Body"));
            if (!body) return lostLocked("a protocol frame without a named array body");
            queueLocked(kProtocolEvent, body);
            holdLocked();
        } else if (kind == "Ping") {
            ZoObject* r = env->objectForKey("Reason");
            if (r && !cast<ZoString>(r)) return lostLocked("a ping whose reason is no text");
            queueLocked(7, r);
        } else if (kind == "FilePiece") {
            ZoObject* data = env->objectForKey("Data");
            auto* info = cast<ZoDictionary>(env->objectForKey("Info"));
            if ((data && !cast<ZoData>(data)) || !info) return lostLocked("a file piece without its information");
            // Without a filePiece callback the piece is written at once, under m; with one it
            // takes its place in the event queue.
            if (ownsFiles()) ownFilePieceLocked(cast<ZoData>(data), info);
            else queueLocked(9, data, info);
        } else if (kind == "FileRead" || kind == "FileList" || kind == "FileRemove") {
            auto* path = cast<ZoString>(env->objectForKey("Path"));
            if (!path) return lostLocked("a file request without a path");
            fileRequestLocked(kind, path->utf8());
        } else if (kind == "Progress") {
            auto* percent = cast<ZoNumber>(env->objectForKey("Percent"));
            if (!percent) return lostLocked("a progress frame without a number");
            queueLocked(10, percent);
        } else if (kind == "Disconnect") {
            ZoObject* r = env->objectForKey("Reason");
            // A reason that is missing or no text becomes the empty string, so the callback does
            // not get a null one.
            Ref<ZoString> reason = cast<ZoString>(r) ? Ref<ZoString>(cast<ZoString>(r)) : ZoStr("");
            logf(5, "WendrelConnection", "%s disconnected: %@", peer.c_str(), reason);
            // The reason is held by its own reference, so it outlives the clean-up and can be
            // queued after it.
            closeSocketLocked();
            queueLocked(4, reason);
        } else {
            lostLocked("an unknown frame kind " + kind);
        }
    }

    // ---- a backup service's files, when there is no file handler ----

    bool ownsFiles() const { return !callbacks || !callbacks->filePiece; }

    void holdLocked() {
        // A client that takes file pieces itself gets them as events, in order behind the message,
        // so it needs no hold.
        if (!ownsFiles() || deleted) return;
        heldForMessage = true;
        updateEventsLocked();
    }

    // A turn after the held message's callback: the frames behind it, in
    // the phase the client has left the link in.
    void resumeLocked() {
        resumePending = false;
        heldForMessage = false;
        if (fd < 0) return;
        // The frames may contain the next message, which starts a new hold; updateEventsLocked
        // then leaves reading off. If the callback called WRDisconnect, the phase is Closing and
        // waiting file pieces are dropped.
        if (!drainFramesLocked()) return;
        updateEventsLocked();
    }

    // Tells the peer that its request or piece was refused, and leaves the link open. If this
    // frame cannot be queued either, the refusal is just logged.
    void fileErrorLocked(const std::string& path, const std::string& reason) {
        logf(3, "WendrelConnection", "Refused the file %s of %s: %s", path.c_str(), peer.c_str(), reason.c_str());
        auto env = wire::envelope("FileError");
        env->setObject(ZoStr(path), "Path");
        env->setObject(ZoStr(reason), "Reason");
        Ref<ZoString> ignored;
        sendEnvelopeLocked(env, &ignored);
    }

    // A piece that names no destination gives an empty path, which writePiece refuses. Success
    // sends no reply; a failure is answered with a FileError.
    void ownFilePieceLocked(const ZoData* data, const ZoDictionary* info) {
        auto* dest = cast<ZoString>(info->objectForKey(kWRFileDestKey));
        const std::string path = dest ? dest->utf8() : std::string();
        if (rootDir.empty()) return fileErrorLocked(path, "no root directory is set for files");
        long long offset = 0;
        if (auto* o = cast<ZoNumber>(info->objectForKey(kWRFileOffsetKey))) offset = o->longLongValue();
        auto* status = cast<ZoNumber>(info->objectForKey(kWRFileStatusKey));
        // Without a status the piece counts as one in the middle, and the file stays temporary
        // until a complete one comes.
        const bool last = status && status->intValue() == kWRFileStatusComplete;
        std::string why;
        // A piece without data is passed on with length 0: it can finish a file, or make an empty
        // one.
        if (!files.writePiece(rootDir, path, data ? data->bytes() : nullptr, data ? data->length() : 0, offset, last,
                              &why))
            fileErrorLocked(path, why);
    }

    // Answers with a listing, a removal notice or the file's contents, and on failure with a
    // FileError. It runs under m, so the answer is queued whole before another frame is handled.
    void fileRequestLocked(const std::string& kind, const std::string& path) {
        if (!ownsFiles()) return fileErrorLocked(path, "files are not served on this connection");
        if (rootDir.empty()) return fileErrorLocked(path, "no root directory is set for files");
        std::string why;
        Ref<ZoString> ignored;
        if (kind == "FileList") {
            std::vector<std::string> names;
            if (!files.list(rootDir, path, &names, &why)) return fileErrorLocked(path, why);
            auto list = ZoMutableArray::array();
            for (const std::string& n : names) list->addObject(ZoStr(n));
            auto env = wire::envelope("FileListing");
            env->setObject(ZoStr(path), "Path");
            env->setObject(list, "Names");
            sendEnvelopeLocked(env, &ignored);
            return;
        }
        if (kind == "FileRemove") {
            if (!files.remove(rootDir, path, &why)) return fileErrorLocked(path, why);
            auto env = wire::envelope("FileRemoved");
            env->setObject(ZoStr(path), "Path");
            sendEnvelopeLocked(env, &ignored);
            return;
        }
        // What reaches this point is a FileRead, the one remaining kind that handleLocked passes
        // on. The descriptor opened here has to be closed on each way out below.
        const int file = files.openForReading(rootDir, path, &why);
        if (file < 0) return fileErrorLocked(path, why);
        // Pieces of 1 MiB, the last one flagged.
        std::string buf(1u << 20, '\0');
        long long offset = 0;
        for (;;) {
            int err = 0;
            const long long n = fileRead(file, buf.data(), buf.size(), &err);
            if (n < 0) {
                fileClose(file);
                return fileErrorLocked(path, std::string("reading failed: ") + std::strerror(err));
            }
            long long size = 0;
            // The size is asked again for each piece, as the file may change while it is read. A
            // file of 2621440 bytes goes out at offsets 0, 1048576 and 2097152; the third read
            // gives 524288 bytes, reaches the size and is flagged. An empty file gives one flagged
            // piece without data.
            const bool last = n == 0 || (fileIsRegular(file, &size) && offset + n >= size);
            auto env = wire::envelope("FileData");
            env->setObject(ZoStr(path), "Path");
            env->setObject(ZoNumber::numberWithLongLong(offset), "Offset");
            env->setObject(ZoData::dataWithBytes(buf.data(), static_cast<std::size_t>(n)), "Data");
            env->setObject(ZoNumber::numberWithBool(last), "Last");
            // The whole file is queued in one go, so a big file on a slow link can fill the 256
            // MiB allowance. The small FileError below may still fit where a piece of 1 MiB did
            // not.
            if (sendEnvelopeLocked(env, &ignored) != kWRSuccess) {
                // The rest cannot be queued: say so, so the handset does not wait for it.
                fileClose(file);
                if (this->fd >= 0) fileErrorLocked(path, "the file is too large to send now");
                return;
            }
            // A send error closes the link but sendEnvelopeLocked still reports success, so the
            // socket has to be checked here. The member is spelled out to keep it apart from the
            // file being read.
            if (this->fd < 0) break;
            offset += n;
            if (last) break;
        }
        fileClose(file);
    }

    void onListen() {
        std::lock_guard<std::mutex> g(m);
        if (deleted || listenFd < 0) return;
        SocketIO r = SocketIO::Failed;
        int err = 0;
        const int c = socketAccept(listenFd, &r, &err);
        if (c < 0) {
            // The caller may have hung up before it was accepted; the connection then goes on
            // listening.
            if (r == SocketIO::WouldBlock) return;
            failLocked("accepting failed: " + socketErrorText(err));
            return;
        }
        // A connection serves one handset at a time, so listening ends with the first one. To take
        // another, the client calls WRWaitForConnection again after this link has closed.
        listenSource->invalidate();
        listenSource.reset();
        socketClose(listenFd);
        listenFd = -1;
        fd = c;
        // Queued before the hello is sent, so incomingConnection arrives ahead of the outcome of
        // the hello.
        queueLocked(0);
        watchSocketLocked(ZoFileDescriptorSource::kRead);
        armHelloTimerLocked();
        sendHelloLocked();
    }

    // One event per turn, so deletion and other sources get their say
    // between callbacks.
    void deliverOne() {
        Event ev;
        WendrelConnection* record = nullptr;
        {
            std::lock_guard<std::mutex> g(m);
            // A callback may run the run loop itself and so come back here; that turn ends at
            // once. The outer call signals the source again if events are left.
            if (deleted || delivering) return;
            // Takes a turn of its own: message callback, then this, then what the waiting frames
            // queued. With a message followed by a file piece, the piece is written here and not
            // while the callback is still running.
            if (resumePending) {
                resumeLocked();
                if (!events.empty() && eventSource) eventSource->signal();
                return;
            }
            if (events.empty()) return;
            ev = std::move(events.front());
            events.pop_front();
            delivering = true;
            record = pub;
        }
        // Called without m, so the callback may send, disconnect or delete the connection. The
        // record is not freed meanwhile, because deletion sees delivering and waits.
        call(record, ev);
        std::lock_guard<std::mutex> g(m);
        delivering = false;
        // Counted after the callback, so WRWaitForMessage returns once the client has finished
        // with the message and not when it merely arrived.
        if (ev.kind == 6 || ev.kind == kProtocolEvent) {
            ++deliveredMessages;
            // The hold may have gone in the callback, if that started a new link on this
            // connection; there is nothing to take up again then.
            if (heldForMessage) {
                resumePending = true;
                if (eventSource) eventSource->signal();
            }
        }
        // The callback, or another thread during it, has deleted the connection, so the record is
        // freed now that it is out of use.
        if (freePending) {
            freePending = false;
            delete pub;  // drops this impl's owner; `self` in the caller keeps it alive
            pub = nullptr;
            return;
        }
        if (!events.empty() && eventSource) eventSource->signal();
    }

    // An event without a matching callback is dropped silently, and so is one on a connection
    // without a callback table. cast narrows the stored objects back to the types queued with
    // them.
    void call(WendrelConnection* c, const Event& ev) {
        const WendrelConnectionCallbacks* cb = callbacks;
        auto str = [](const Ref<ZoObject>& o) { return cast<ZoString>(o.get()); };
        switch (ev.kind) {
            case 0: if (cb && cb->incomingConnection) cb->incomingConnection(c); break;
            case 1: if (cb && cb->connected) cb->connected(c); break;
            case 2: if (cb && cb->connectionFailed) cb->connectionFailed(c, str(ev.a)); break;
            case 3: if (cb && cb->acceptFailed) cb->acceptFailed(c, str(ev.a)); break;
            case 4: if (cb && cb->disconnected) cb->disconnected(c, str(ev.a)); break;
            case 5: if (cb && cb->connectionLost) cb->connectionLost(c); break;
            case 6: if (cb && cb->processMessage) cb->processMessage(c, cast<ZoDictionary>(ev.a.get())); break;
            case 7: if (cb && cb->ping) cb->ping(c, str(ev.a)); break;
            case 9: if (cb && cb->filePiece) cb->filePiece(c, cast<ZoData>(ev.a.get()), cast<ZoDictionary>(ev.b.get())); break;
            case 10: if (cb && cb->progress) cb->progress(c, cast<ZoNumber>(ev.a.get())); break;
            case 11: if (cb && cb->deviceReady) cb->deviceReady(c); break;
            case kProtocolEvent: {
                auto* message = cast<ZoArray>(ev.a.get());
                if (!handler) {
                    logf(4, "WendrelConnection", "Dropped a protocol message on a connection without a protocol: %@",
                         message->objectAtIndex(0));
                } else if (handler(c, message) == -1) {
                    logf(4, "WendrelConnection", "Dropped protocol message %@", message->objectAtIndex(0));
                }
                break;
            }
            default: break;
        }
    }
};

}  // namespace detail

namespace {

using detail::ConnectionImpl;
using detail::fail;
using detail::Phase;

// Returns a shared reference, so the impl and its mutex last until the calling function ends, even
// if the record is deleted in the meantime. A null handle gives null.
std::shared_ptr<ConnectionImpl> implOf(WendrelConnectionRef c) { return c ? c->impl : nullptr; }

// Both public constructors end here. The record returned through out belongs to the client and is
// released with WRDeleteWendrelConnection. No socket exists yet; the phase stays Idle until a
// start function runs.
int32_t create(int32_t flag, const WendrelConnectionCallbacks* callbacks, void* context, WendrelConnectionRef* out,
               void* protocolContext, WRProtocolMessageHandler handler, int32_t protocolVersion,
               Ref<ZoString>* reason) {
    if (!out) return fail(reason, kWRErrorInvalidArgument, "no place for the connection");
    *out = nullptr;
    auto impl = std::make_shared<ConnectionImpl>();
    impl->callbacks = callbacks;
    impl->context = context;
    impl->protocolContext = protocolContext;
    impl->handler = handler;
    impl->protocolVersion = protocolVersion;
    impl->flag = flag;
    // Binds the connection to the calling thread's run loop for good. That loop has to run for
    // callbacks, timers and socket events to happen.
    impl->loop = ZoRunLoop::currentRunLoop();
    std::weak_ptr<ConnectionImpl> weak = impl;
    // The locked pointer self also keeps the impl alive when deliverOne frees the record that owns
    // it.
    impl->eventSource = TQRunLoopSource::sourceWithBlock(0, [weak]() {
        if (auto self = weak.lock()) self->deliverOne();
    });
    impl->loop->addSource(impl->eventSource, ZoRunLoopCommonModes);
    auto* record = new WendrelConnection();
    record->state = 0;
    record->isComputer = 1;
    record->impl = impl;
    impl->pub = record;
    *out = record;
    return kWRSuccess;
}

// A connection starts a link when it has none yet, or its last one has
// ended (a host listens for one handset after another on one connection).
int32_t startable(ConnectionImpl& impl, Ref<ZoString>* reason) {
    // Called with m held. On failure the start functions return its status unchanged, before they
    // touch the link's state.
    if (impl.deleted) return fail(reason, kWRErrorInvalidArgument, "the connection was deleted");
    if (impl.phase == Phase::Closed) impl.forgetLinkLocked();
    if (impl.phase != Phase::Idle) return fail(reason, kWRErrorBusy, "the connection is already in use");
    return kWRSuccess;
}

// The time limit applies unless the option is there and false; a value that is no number leaves it
// on.
bool readTimeoutOption(const ZoDictionary* options) {
    if (!options) return true;
    auto* v = cast<ZoNumber>(options->objectForKey("TimeoutConnection"));
    return !v || v->boolValue();
}

// Host and port of the connection information; empty host on failure.
std::string hostAndPort(const ZoDictionary* info, int* port, std::string* why) {
    if (!info) {
        *why = "no connection information";
        return {};
    }
    // The stream type may be left out; if given, it has to be the TCP one.
    if (ZoObject* type = info->objectForKey(WRInfoStreamTypeKey.get())) {
        auto* t = cast<ZoString>(type);
        if (!t || !t->isEqualToString(WRInfoStreamTypeTCP.get())) {
            *why = "only TCP streams are known";
            return {};
        }
    }
    auto* host = cast<ZoString>(info->objectForKey(WRInfoHostnameKey.get()));
    ZoObject* p = info->objectForKey(WRInfoPortKey.get());
    // Stays at -1 when the port is missing or of another type, so the range check refuses it. The
    // number 8080 and the text "8080" both work; 0 and 70000 do not.
    long long value = -1;
    if (auto* n = cast<ZoNumber>(p)) value = n->longLongValue();
    else if (auto* s = cast<ZoString>(p)) value = s->longLongValue();
    if (value < 1 || value > 65535) {
        *why = "no usable port";
        return {};
    }
    *port = static_cast<int>(value);
    if (!host || host->length() == 0) {
        *why = "no host name";
        return {};
    }
    return host->utf8();
}

}  // namespace

int32_t WRCreateWendrelConnectionForComputer(int32_t flag, const WendrelConnectionCallbacks* callbacks, void* context,
                                             WendrelConnectionRef* connection, Ref<ZoString>* reason) {
    return create(flag, callbacks, context, connection, nullptr, nullptr, 0, reason);
}

int32_t _WRCreateWendrelConnectionForComputer(int32_t flag, const WendrelConnectionCallbacks* callbacks, void* context,
                                              WendrelConnectionRef* connection, void* protocolContext,
                                              WRProtocolMessageHandler handler, int32_t protocolVersion,
                                              Ref<ZoString>* reason) {
    return create(flag, callbacks, context, connection, protocolContext, handler, protocolVersion, reason);
}

void* WRGetWendrelConnectionContext(WendrelConnectionRef connection) {
    auto impl = implOf(connection);
    return impl ? impl->context : nullptr;
}

void* WRGetWendrelConnectionProtocolContext(WendrelConnectionRef connection) {
    auto impl = implOf(connection);
    return impl ? impl->protocolContext : nullptr;
}

// Finds the service's endpoint in the device's entry and starts the dial. A missing device,
// pairing or service is returned at once; from the dial on, failures come through callback 2 while
// this returns success.
int32_t WRConnectToServiceOnDeviceWithOptions(WendrelConnectionRef connection, WRDeviceRef device,
                                              const ZoString* service, const ZoDictionary* options,
                                              Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl || !device || !service) return fail(reason, kWRErrorInvalidArgument, "no connection, device or service");
    Ref<ZoObject> services;
    // The endpoint is in the entry; a device that is gone has none.
    {
        Ref<ZoObject> all;
        std::string why;
        const std::string folder = detail::deviceFolder(&why);
        if (folder.empty()) return fail(reason, kWRErrorIO, why);
        // Read from the disk on each call, so the endpoint is the one currently recorded and not
        // one remembered from an earlier link.
        Ref<ZoData> data = ZoData::dataWithContentsOfFile(
            ZoStr(folder + "/" + WRDeviceGetUDID(device)->utf8() + ".plist"));
        Ref<ZoObject> plist = data ? ZoPropertyListSerialization::propertyListWithData(data, 0, nullptr, nullptr) : nullptr;
        auto* entry = cast<ZoDictionary>(plist.get());
        if (!entry) return fail(reason, kWRErrorNoDevice, "the device is not attached");
        services = entry->objectForKey("Services");
    }
    if (WRDeviceValidatePairing(device) != kWRSuccess)
        return fail(reason, kWRErrorNotPaired, "the device is not paired with this computer");
    auto* table = cast<ZoDictionary>(services.get());
    auto* endpoint = table ? cast<ZoDictionary>(table->objectForKey(service)) : nullptr;
    if (!endpoint) return fail(reason, kWRErrorNoService, "the device offers no service " + service->utf8());

    // The lock is taken after the entry has been read and the pairing checked, so that work does
    // not hold up the run loop handlers.
    std::lock_guard<std::mutex> g(impl->m);
    if (int32_t s = startable(*impl, reason)) return s;
    impl->service = service->utf8();
    impl->timeoutConnection = readTimeoutOption(options);
    if (auto* path = cast<ZoString>(endpoint->objectForKey("Path"))) {
#ifdef _WIN32
        (void)path;
        return fail(reason, kWRErrorNoService, "the service's local socket cannot be reached from this system");
#else
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path->utf8();
        // The path and its final zero have to fit: where sun_path has 108 bytes, 107 characters
        // are the most.
        if (p.empty() || p.size() >= sizeof addr.sun_path) return fail(reason, kWRErrorNoService, "unusable socket path");
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        impl->peer = p;
        impl->dialLocked(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return kWRSuccess;
#endif
    }
    auto* host = cast<ZoString>(endpoint->objectForKey("Host"));
    auto* port = cast<ZoNumber>(endpoint->objectForKey("Port"));
    if (!host || !port) return fail(reason, kWRErrorNoService, "the service's endpoint is unusable");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The wire wants the port in network byte order, hence htons.
    addr.sin_port = htons(static_cast<uint16_t>(port->intValue()));
    if (::inet_pton(AF_INET, host->utf8().c_str(), &addr.sin_addr) != 1)
        return fail(reason, kWRErrorNoService, "the service's host is no IPv4 address");
    impl->peer = host->utf8() + ":" + std::to_string(port->intValue());
    impl->dialLocked(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return kWRSuccess;
}

// Dials a host and port without naming a service, so the hello carries no "Service" entry. Bad
// arguments are returned here; a host that cannot be found or reached is reported by callback 2.
int32_t WRConnect(WendrelConnectionRef connection, const ZoDictionary* info, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl) return fail(reason, kWRErrorInvalidArgument, "no connection");
    std::string why;
    int port = 0;
    const std::string host = hostAndPort(info, &port, &why);
    if (host.empty()) return fail(reason, kWRErrorInvalidArgument, why);
    std::lock_guard<std::mutex> g(impl->m);
    if (int32_t s = startable(*impl, reason)) return s;
    impl->peer = host + ":" + std::to_string(port);
    impl->timeoutConnection = readTimeoutOption(info);
    detail::socketStartup();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // AI_NUMERICSERV keeps the port text from being looked up as a service name; AF_UNSPEC allows
    // IPv4 and IPv6 results.
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0 || !res) {
        // Reported like other dial failures, through a callback, so a client has one place to
        // handle a host that cannot be reached.
        impl->failLocked(std::string("cannot find host ") + host + ": " + ::gai_strerror(rc));
        return kWRSuccess;
    }
    // The connect is given the address before the call returns, so the list can be freed right
    // after.
    impl->dialLocked(res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    return kWRSuccess;
}

// Opens a listening socket and returns; the handset's arrival comes later as callback 0. Failing
// to listen is returned directly and leaves the phase Idle, so the client can try again at once.
int32_t WRWaitForConnection(WendrelConnectionRef connection, const ZoDictionary* info, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl) return fail(reason, kWRErrorInvalidArgument, "no connection");
    std::string why;
    int port = 0;
    std::string host = hostAndPort(info, &port, &why);
    if (host.empty()) return fail(reason, kWRErrorInvalidArgument, why);
    std::lock_guard<std::mutex> g(impl->m);
    if (int32_t s = startable(*impl, reason)) return s;
    detail::socketStartup();
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1)
        return fail(reason, kWRErrorInvalidArgument, "listening needs an IPv4 address");
    int err = 0;
    const int l = detail::socketListen(address.s_addr, static_cast<uint16_t>(port), &err);
    if (l < 0) return fail(reason, WRStatusFromOSStatus(err), "cannot listen: " + detail::socketErrorText(err));
    impl->listenFd = l;
    // Makes a later failure of this link use callback 3 instead of 2.
    impl->dialledIn = true;
    impl->phase = Phase::Listening;
    impl->timeoutConnection = readTimeoutOption(info);
    impl->peer = "a device dialling " + host + ":" + std::to_string(port);
    std::weak_ptr<ConnectionImpl> weak = impl;
    // Watched on the connection's own run loop, which need not be that of the thread calling here.
    impl->listenSource = ZoFileDescriptorSource::sourceWithDescriptor(l, ZoFileDescriptorSource::kRead, [weak](int, short) {
        if (auto self = weak.lock()) self->onListen();
    });
    impl->loop->addFileDescriptorSource(impl->listenSource, ZoRunLoopCommonModes);
    return kWRSuccess;
}

// Runs the current run loop until one more message or protocol message has been delivered, or the
// link has ended. There is no time limit of its own; other sources of the loop and other callbacks
// of this connection are served meanwhile.
int32_t WRWaitForMessage(WendrelConnectionRef connection, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl) return fail(reason, kWRErrorInvalidArgument, "no connection");
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> g(impl->m);
        // Events are delivered by the loop of the creating thread alone; running another one would
        // wait for something that cannot happen there.
        if (impl->loop.get() != ZoRunLoop::currentRunLoop())
            return fail(reason, kWRErrorNotAllowed, "wait on the thread that made the connection");
        // deliverOne returns at once while a callback is running, so no message could be delivered
        // and the wait would not end.
        if (impl->delivering) return fail(reason, kWRErrorNotAllowed, "cannot wait inside a callback of the connection");
        before = impl->deliveredMessages;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(impl->m);
            if (impl->deliveredMessages != before) return kWRSuccess;
            // An ended link counts as over once its queue is empty, so a message that came just
            // before the end is still delivered and reported as success.
            if (impl->deleted || ((impl->phase == Phase::Closed || impl->phase == Phase::Idle) && impl->events.empty()))
                return fail(reason, kWRErrorNotConnected, "the connection ended");
        }
        // m is released here, as the handlers run inside this call need it. The slices of 0.1
        // seconds let the loop notice changes made by another thread.
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.1, true);
    }
}

// The count carries on over several links, so a caller has to compare two readings; an unchanged
// value means that no frame came in between.
uint64_t WRConnectionActivityCount(WendrelConnectionRef connection) {
    auto impl = implOf(connection);
    if (!impl) return 0;
    std::lock_guard<std::mutex> g(impl->m);
    return impl->framesIn;
}

// Queues one message and returns without waiting for an answer. Replies arrive as processMessage
// callbacks.
int32_t WRProcessMessage(WendrelConnectionRef connection, const ZoDictionary* message, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl || !message) return fail(reason, kWRErrorInvalidArgument, "no connection or message");
    auto env = wire::envelope("Message");
    env->setObject(const_cast<ZoDictionary*>(message), "Body");
    std::lock_guard<std::mutex> g(impl->m);
    if (impl->phase != Phase::Open) return fail(reason, kWRErrorNotConnected, "the connection is not up");
    return impl->sendEnvelopeLocked(env, reason);
}

// The parameters have to be given when count is above 0; with a count of 0 the pointer may be
// null. Sending needs an open link, as with WRProcessMessage.
int32_t _WRRequestWrite(WendrelConnectionRef connection, const ZoString* name, int32_t count,
                        ZoObject* const* parameters, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl || !name || count < 0 || (count > 0 && !parameters))
        return fail(reason, kWRErrorInvalidArgument, "no connection, name or parameters");
    auto env = wire::envelope("Protocol");
    env->setObject(wire::encodeProtocolBody(name, count, parameters), "Body");
    std::lock_guard<std::mutex> g(impl->m);
    if (impl->phase != Phase::Open) return fail(reason, kWRErrorNotConnected, "the connection is not up");
    return impl->sendEnvelopeLocked(env, reason);
}

// Asks nothing of the peer: the run loop reads frames by itself while the link is up, so this just
// reports whether it is.
int32_t _WRRequestRead(WendrelConnectionRef connection, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl) return fail(reason, kWRErrorInvalidArgument, "no connection");
    std::lock_guard<std::mutex> g(impl->m);
    if (impl->phase != Phase::Open) return fail(reason, kWRErrorNotConnected, "the connection is not up");
    return kWRSuccess;
}

// Counts from the start of the message array, whose element 0 is the one call() logs when it drops
// a message. An index past the end and a stored ZoNull both give nullptr.
ZoObject* _WRGetParameterAtIndex(const ZoArray* message, ZoUInteger index) {
    if (!message || index >= message->count()) return nullptr;
    ZoObject* o = message->objectAtIndex(index);
    return o == ZoNull::null() ? nullptr : o;
}

// Because a ZoNull reads as nullptr, the default also replaces a parameter that was sent as null,
// not just one left out.
ZoObject* _WRGetParameterAtIndexWithDefaultValue(const ZoArray* message, ZoUInteger index, ZoObject* defaultValue) {
    ZoObject* o = _WRGetParameterAtIndex(message, index);
    return o ? o : defaultValue;
}

// The text is optional; without it the frame has no "Reason", and this side's own ping callback
// gets a null string for such a frame.
int32_t WRPing(WendrelConnectionRef connection, const ZoString* text, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl) return fail(reason, kWRErrorInvalidArgument, "no connection");
    auto env = wire::envelope("Ping");
    if (text) env->setObject(const_cast<ZoString*>(text), "Reason");
    std::lock_guard<std::mutex> g(impl->m);
    if (impl->phase != Phase::Open) return fail(reason, kWRErrorNotConnected, "the connection is not up");
    return impl->sendEnvelopeLocked(env, reason);
}

// Needed before files can be received or served. The path has to be absolute; a NUL is refused
// because the system calls would take it for the end of the path.
int32_t WRSetRootDirectory(WendrelConnectionRef connection, const ZoString* path) {
    auto impl = implOf(connection);
    if (!impl || !path) return kWRErrorInvalidArgument;
    const std::string p = path->utf8();
    if (p.empty() || !detail::pathIsAbsolute(p) || p.find('\0') != std::string::npos) return kWRErrorInvalidArgument;
    std::lock_guard<std::mutex> g(impl->m);
    // Tidied as text, without looking at the disk: "/srv/a/../b" becomes "/srv/b". Links are not
    // resolved. A file whose first piece has already come is finished in the folder opened for it
    // then.
    impl->rootDir = std::filesystem::path(p).lexically_normal().string();
    return kWRSuccess;
}

// For clients that have a filePiece callback and want a received piece stored below the root.
// Unlike BackupFiles it writes straight into the destination, opens and closes it for each piece,
// accepts an absolute destination within the root, and returns errors to the caller instead of
// telling the peer.
int32_t WRHandleSentFilePiece(WendrelConnectionRef connection, const ZoData* data, const ZoDictionary* info,
                              Ref<ZoString>* reason) {
    namespace fs = std::filesystem;
    auto impl = implOf(connection);
    if (!impl || !info) return fail(reason, kWRErrorInvalidArgument, "no connection or piece information");
    std::string root;
    {
        std::lock_guard<std::mutex> g(impl->m);
        // Copied so that the file work below runs without m and does not hold up the link.
        root = impl->rootDir;
    }
    if (root.empty()) return fail(reason, kWRErrorNotAllowed, "no root directory is set for file pieces");
    auto* dest = cast<ZoString>(info->objectForKey(kWRFileDestKey));
    if (!dest || dest->length() == 0) return fail(reason, kWRErrorInvalidArgument, "the piece names no destination");
    long long offset = 0;
    if (auto* o = cast<ZoNumber>(info->objectForKey(kWRFileOffsetKey))) offset = o->longLongValue();
    if (offset < 0) return fail(reason, kWRErrorInvalidArgument, "a negative piece offset");
    std::string text = dest->utf8();
    if (text.find('\0') != std::string::npos) return fail(reason, kWRErrorInvalidArgument, "a destination with a NUL");
    // A relative destination is placed below the root. Resolving "." and ".." first lets the
    // comparison see where the path really points as text.
    fs::path target = detail::pathIsAbsolute(text) ? fs::path(text) : fs::path(root) / text;
    target = target.lexically_normal();
    const fs::path rootPath = fs::path(root);
    // True for paths strictly below base. With base "/srv/b", "/srv/b/x" gives "x" and passes,
    // "/srv/c" gives "../c" and fails, and the base itself gives "." and fails.
    auto inside = [](const fs::path& p, const fs::path& base) {
        auto rel = p.lexically_relative(base);
        return !rel.empty() && *rel.begin() != ".." && rel != ".";
    };
    if (!inside(target, rootPath))
        return fail(reason, kWRErrorNotAllowed, "the destination " + text + " is outside the root directory");
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // Links inside the root must not lead out of it.
    const fs::path realRoot = fs::canonical(rootPath, ec);
    if (ec) return fail(reason, kWRErrorIO, "the root directory cannot be read");
    // The first check compared text; this one compares paths with their links resolved. The parent
    // has to exist for that, so it is made above. It may equal the root, which is the case for a
    // file directly in it.
    const fs::path realParent = fs::canonical(target.parent_path(), ec);
    if (ec || (realParent != realRoot && !inside(realParent, realRoot)))
        return fail(reason, kWRErrorNotAllowed, "the destination " + text + " leads outside the root directory");
    const fs::path finalPath = realParent / target.filename();
    int flags = detail::kFileWrite | detail::kFileCreate | detail::kFileNoFollow;
    // The piece at offset 0 starts the file afresh, so it has to come before the others: sent
    // later, it would wipe what they wrote.
    if (offset == 0) flags |= detail::kFileTruncate;
    int err = 0;
    const int fd = detail::fileOpen(finalPath.string(), flags, &err);
    if (fd < 0) return fail(reason, WRStatusFromOSStatus(err), "cannot open " + finalPath.string() + ": " + std::strerror(err));
    const bool written = detail::fileWriteAllAt(fd, data ? data->bytes() : nullptr, data ? data->length() : 0, offset, &err);
    detail::fileClose(fd);
    if (!written) return fail(reason, kWRErrorIO, "cannot write " + finalPath.string() + ": " + std::strerror(err));
    return kWRSuccess;
}

// Ends a link at the client's wish. The end is confirmed by callback 4 with this reason, whether
// or not the peer still answers; a null reason becomes the empty text.
int32_t WRDisconnect(WendrelConnectionRef connection, const ZoString* reason, Ref<ZoString>* outReason) {
    auto impl = implOf(connection);
    if (!impl) return fail(outReason, kWRErrorInvalidArgument, "no connection");
    std::lock_guard<std::mutex> g(impl->m);
    impl->disconnectReason = reason ? Ref<ZoString>(const_cast<ZoString*>(reason)) : ZoStr("");
    switch (impl->phase) {
        case Phase::Idle:
        case Phase::Closed:
        case Phase::Closing:
            return fail(outReason, kWRErrorNotConnected, "the connection is not up");
        case Phase::Connecting:
        case Phase::Listening:
        case Phase::Hello:
            // The hello is not finished, so no goodbye is sent; the link closes at once and the
            // callback is queued here.
            impl->closeSocketLocked();
            impl->queueLocked(4, impl->disconnectReason);
            return kWRSuccess;
        case Phase::Open: {
            auto env = wire::envelope("Disconnect");
            env->setObject(impl->disconnectReason, "Reason");
            impl->phase = Phase::Closing;
            // flushLocked closes the link once the goodbye is out. If the socket takes it all now,
            // that happens inside the call below; otherwise on a later writable event.
            impl->closeAfterFlush = true;
            std::string why;
            std::string bytes = wire::frame(env, &why);
            // Added directly and not through sendEnvelopeLocked, so a queue at its limit cannot
            // keep the goodbye out. Frames queued earlier still leave ahead of it.
            impl->out += bytes;
            impl->flushLocked();
            return kWRSuccess;
        }
    }
    return kWRSuccess;
}

// Ends the link without a goodbye and without a callback: waiting events are dropped too. The
// connection itself remains and can be started again.
int32_t WRKillConnection(WendrelConnectionRef connection, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl) return fail(reason, kWRErrorInvalidArgument, "no connection");
    std::lock_guard<std::mutex> g(impl->m);
    if (impl->phase != Phase::Idle) impl->closeSocketLocked();
    impl->events.clear();
    return kWRSuccess;
}

// Closes the link silently and frees the record; the handle must not be used afterwards. It may be
// called from inside one of the connection's own callbacks.
int32_t WRDeleteWendrelConnection(WendrelConnectionRef connection, Ref<ZoString>* reason) {
    auto impl = implOf(connection);
    if (!impl) return fail(reason, kWRErrorInvalidArgument, "no connection");
    bool freeNow = false;
    {
        std::lock_guard<std::mutex> g(impl->m);
        if (impl->deleted) return fail(reason, kWRErrorInvalidArgument, "the connection was deleted already");
        if (impl->phase != Phase::Idle) impl->closeSocketLocked();
        // From here on queueLocked adds nothing and deliverOne returns at once, so no further
        // callback starts.
        impl->deleted = true;
        impl->events.clear();
        if (impl->eventSource) {
            impl->eventSource->invalidate();
            impl->eventSource.reset();
        }
        // A callback of this connection in progress keeps the record until
        // it returns.
        if (impl->delivering) impl->freePending = true;
        else freeNow = true;
    }
    // The record owns a reference to the impl, and so to the mutex locked here. The local impl
    // keeps both alive until the guard has released it.
    if (freeNow) {
        std::lock_guard<std::mutex> g(impl->m);
        delete impl->pub;
        impl->pub = nullptr;
    }
    return kWRSuccess;
}

}  // namespace wendrel
