/*
 * Tracks for each device handle whether it is connected and in a session, and reads its pairing
 * record and service endpoints from its property-list file. The order is connect, start a session,
 * then start a service, which dials the endpoint and makes the TLS handshake with the pairing's
 * certificates. The file-conduit calls borrow that socket and SSL and exchange length-prefixed
 * JSON frames over them, so they must stop before the service connection is released. The mutex
 * guards the session map alone; connections have no lock of their own.
 */
#include "parvex/OMDevice.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wendrel/Wendrel.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace parvex {

using namespace zo;
using json = nlohmann::json;

namespace {

// A session implies a connection: starting one demands it, and disconnecting removes the whole
// entry.
struct DeviceSession {
    bool connected = false;
    bool session = false;
};
// Guards sessions(). It is held for map access only, not during file reads or network calls.
std::mutex gMutex;
// Never freed, so calls made while static objects are being destroyed still find a valid map.
std::map<OMDeviceRef, DeviceSession>& sessions() {
    static auto* m = new std::map<OMDeviceRef, DeviceSession>();
    return *m;
}

// Tests make one call fail: PARVEX_FAIL_CALL names it.
bool failing(const char* call) {
    const char* named = std::getenv("PARVEX_FAIL_CALL");
    return named && std::strcmp(named, call) == 0;
}

wendrel::WRDeviceRef deviceOf(OMDeviceRef d) { return static_cast<wendrel::WRDeviceRef>(const_cast<void*>(d)); }

// Reads the device's file anew at each call, so a changed pairing or endpoint is seen the next
// time. None when the udid, the folder or the file is missing, or the root is no dictionary.
Ref<ZoDictionary> entryOf(OMDeviceRef device) {
    ZoString* udid = wendrel::WRDeviceGetUDID(deviceOf(device));
    Ref<ZoString> folder = wendrel::WRCopyDeviceDirectory();
    if (!udid || !folder) return nullptr;
    Ref<ZoData> data = ZoData::dataWithContentsOfFile(ZoStr(folder->utf8() + "/" + udid->utf8() + ".plist"));
    if (!data) return nullptr;
    return cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr,
                                                                               nullptr));
}

Ref<ZoDictionary> pairingOf(OMDeviceRef device) {
    Ref<ZoDictionary> entry = entryOf(device);
    // The record sits inside entry, which is released on return, so it needs a Ref of its own.
    return entry ? Ref<ZoDictionary>(cast<ZoDictionary>(entry->objectForKey("PairingRecord"))) : nullptr;
}

// A missing dictionary, a missing key and a value of another type all give an empty string, which
// callers treat as absent.
std::string bytesOf(ZoDictionary* d, const char* key) {
    auto* data = d ? cast<ZoData>(d->objectForKey(key)) : nullptr;
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string();
}

// A write to a handset that has gone must fail, not end the process: the
// calling thread holds SIGPIPE back for the call and drops what came.
// Windows has no such signal.
template <class F>
auto withoutSigpipe(F&& f) {
#ifdef _WIN32
    return f();
#else
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    auto result = f();
    timespec zero{0, 0};
    // With a zero time-out this only collects a SIGPIPE already pending. It must come before the
    // old mask is restored, or the signal would be delivered at that moment.
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
#endif
}

// Blocking stream sockets; a Windows socket handle fits the int the calls
// hand out, as it does for the device-link library.
void closeSocket(int fd) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

// Unlike closeSocket this keeps the descriptor allocated, so its number cannot pass to another
// socket while a borrower still holds it.
void shutdownSocket(int fd) {
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
#else
    ::shutdown(fd, SHUT_RDWR);
#endif
}

int sendSome(int fd, const char* p, std::size_t n) {
    // Winsock takes the length as an int, so one call is capped at 1 GiB; the caller's loop sends
    // the rest.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
#ifdef _WIN32
    return ::send(static_cast<SOCKET>(fd), p, chunk, 0);
#else
    // MSG_NOSIGNAL does for a plain socket what withoutSigpipe does for TLS, where OpenSSL makes
    // the write itself.
    return static_cast<int>(::send(fd, p, static_cast<std::size_t>(chunk), MSG_NOSIGNAL));
#endif
}

int receiveSome(int fd, char* p, std::size_t n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
#ifdef _WIN32
    return ::recv(static_cast<SOCKET>(fd), p, chunk, 0);
#else
    return static_cast<int>(::recv(fd, p, static_cast<std::size_t>(chunk), 0));
#endif
}

// A socket of that family not handed to child processes; -1 on failure.
int openSocket(int family) {
#ifdef _WIN32
    // The static initialiser runs WSAStartup once, even with several threads arriving together,
    // and remembers a failure.
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!ready) return -1;
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Connects to a service's endpoint, {"Path": local socket} (not on Windows,
// whose programs cannot reach the host's local sockets) or {"Host": IPv4
// address, "Port": number}; -1 when it cannot be reached.
int dial(const ZoDictionary* endpoint) {
    if (!endpoint) return -1;
    // Path wins when both forms are present, and a failed local connect does not fall back to Host
    // and Port.
    if (auto* path = cast<ZoString>(endpoint->objectForKey("Path"))) {
#ifdef _WIN32
        (void)path;
        return -1;
#else
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path->utf8();
        // The path needs room for its closing zero: Linux has 108 bytes here, so 107 is the
        // longest accepted. A shortened path would name a different socket.
        if (p.empty() || p.size() >= sizeof addr.sun_path) return -1;
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        const int fd = openSocket(AF_UNIX);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) closeSocket(fd);
        return -1;
#endif
    }
    auto* host = cast<ZoString>(endpoint->objectForKey("Host"));
    auto* port = cast<ZoNumber>(endpoint->objectForKey("Port"));
    // The range is tested before narrowing to 16 bits, where 65616 would turn into port 80.
    if (!host || !port || port->longLongValue() < 1 || port->longLongValue() > 65535) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port->intValue()));
    // Only a numeric IPv4 address is accepted; host names are not looked up.
    if (::inet_pton(AF_INET, host->utf8().c_str(), &addr.sin_addr) != 1) return -1;
    const int fd = openSocket(AF_INET);
    if (fd < 0) return -1;
    // Requests are small and each waits for its answer: no Nagle delay.
    const int on = 1;
#ifdef _WIN32
    ::setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    const int rc = ::connect(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
#else
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
#endif
    if (rc == 0) return fd;
    closeSocket(fd);
    return -1;
}

}  // namespace

// Owns all three members. The SSL goes before the socket it works on, and since SSL_set_fd does
// not hand the descriptor over, SSL_free leaves it to be closed here.
struct OMDServiceConnection {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~OMDServiceConnection() { close(); }
    void close() {
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (ctx) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
        if (fd >= 0) {
            closeSocket(fd);
            fd = -1;
        }
    }
};

int32_t OMDeviceConnect(OMDeviceRef device) {
    if (failing("OMDeviceConnect")) return kOMDErrorIO;
    if (!device || !entryOf(device)) return kOMDErrorNoDevice;
    std::lock_guard<std::mutex> g(gMutex);
    // Creates the entry at the first connect. Connecting again succeeds and leaves a running
    // session as it was.
    sessions()[device].connected = true;
    return kOMDSuccess;
}

int32_t OMDeviceValidatePairing(OMDeviceRef device) {
    if (failing("OMDeviceValidatePairing")) return kOMDErrorIO;
    if (!device) return kOMDErrorInvalidArgument;
    // The device-link library judges first, then the three parts the handshake needs must be
    // present. Whether they parse shows only when a service is started.
    if (wendrel::WRDeviceValidatePairing(deviceOf(device)) != 0) return kOMDErrorNotPaired;
    Ref<ZoDictionary> pairing = pairingOf(device);
    if (bytesOf(pairing, "HostCertificate").empty() || bytesOf(pairing, "HostPrivateKey").empty() ||
        bytesOf(pairing, "RootCertificate").empty())
        return kOMDErrorNotPaired;
    return kOMDSuccess;
}

int32_t OMDeviceStartSession(OMDeviceRef device) {
    if (failing("OMDeviceStartSession")) return kOMDErrorIO;
    std::lock_guard<std::mutex> g(gMutex);
    // find rather than [], which would add an entry for an unknown device. Starting a session
    // twice succeeds.
    auto it = sessions().find(device);
    if (it == sessions().end() || !it->second.connected) return kOMDErrorNotConnected;
    it->second.session = true;
    return kOMDSuccess;
}

int32_t OMDeviceStopSession(OMDeviceRef device) {
    if (failing("OMDeviceStopSession")) return kOMDErrorIO;
    std::lock_guard<std::mutex> g(gMutex);
    auto it = sessions().find(device);
    // A second stop is therefore an error, while the connection itself stays.
    if (it == sessions().end() || !it->second.session) return kOMDErrorNotConnected;
    it->second.session = false;
    return kOMDSuccess;
}

int32_t OMDeviceDisconnect(OMDeviceRef device) {
    if (failing("OMDeviceDisconnect")) return kOMDErrorIO;
    std::lock_guard<std::mutex> g(gMutex);
    auto it = sessions().find(device);
    if (it == sessions().end() || !it->second.connected) return kOMDErrorNotConnected;
    // This ends a running session too, but service connections already open are left alone.
    sessions().erase(it);
    return kOMDSuccess;
}

Ref<ZoObject> OMDeviceCopyValue(OMDeviceRef device, const ZoString* domain, const ZoString* key) {
    Ref<ZoObject> value;
    // Neither a connection nor a session is asked for here. Every non-zero result becomes none, so
    // a caller cannot tell an absent value from a failed call.
    if (!device || wendrel::WRDeviceCopyOMDValue(deviceOf(device), domain, key, &value, 1) != 0) return nullptr;
    return value;
}

namespace {

// The BIO reads straight from pem without copying, so pem must outlive it. Empty or malformed text
// gives null; the caller frees the certificate.
X509* certificateFrom(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
}

EVP_PKEY* keyFrom(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

}  // namespace

int32_t OMDeviceSecureStartService(OMDeviceRef device, const ZoString* service, const ZoDictionary*,
                                   OMDServiceConnectionRef* connection) {
    // Cleared before the checks, so the caller finds null after any failure.
    if (connection) *connection = nullptr;
    // PARVEX_FAIL_CALL can name this call for all services, or for one by adding a colon and the
    // service name.
    if (failing("OMDeviceSecureStartService") ||
        (service && failing(("OMDeviceSecureStartService:" + service->utf8()).c_str())))
        return kOMDErrorIO;
    if (!device || !service || !connection) return kOMDErrorInvalidArgument;
    {
        // Only the check is under the lock, as dialling and the handshake may take long and would
        // hold up calls for other devices.
        std::lock_guard<std::mutex> g(gMutex);
        auto it = sessions().find(device);
        if (it == sessions().end() || !it->second.session) return kOMDErrorNotConnected;
    }
    Ref<ZoDictionary> entry = entryOf(device);
    auto* services = entry ? cast<ZoDictionary>(entry->objectForKey("Services")) : nullptr;
    auto* endpoint = services ? cast<ZoDictionary>(services->objectForKey(service)) : nullptr;
    if (!endpoint) return kOMDErrorNoService;
    auto* pairing = entry ? cast<ZoDictionary>(entry->objectForKey("PairingRecord")) : nullptr;
    X509* hostCert = certificateFrom(bytesOf(pairing, "HostCertificate"));
    EVP_PKEY* hostKey = keyFrom(bytesOf(pairing, "HostPrivateKey"));
    X509* root = certificateFrom(bytesOf(pairing, "RootCertificate"));
    auto c = std::make_unique<OMDServiceConnection>();
    // From here on a failure sets status instead of returning, so the certificates and the key are
    // freed in one place.
    int32_t status = kOMDSuccess;
    if (!hostCert || !hostKey || !root) {
        status = kOMDErrorNotPaired;
    } else {
        c->fd = dial(endpoint);
        if (c->fd < 0) status = kOMDErrorNoService;
    }
    if (status == kOMDSuccess) {
        c->ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
        // The store takes its own reference, as the context does for the host certificate and key,
        // so all three can be freed below. No system roots are loaded.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(c->ctx), root);
        // The handset is known by the pairing's root alone; its name is not checked.
        SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_use_certificate(c->ctx, hostCert) != 1 || SSL_CTX_use_PrivateKey(c->ctx, hostKey) != 1) {
            status = kOMDErrorNotPaired;
        } else {
            c->ssl = SSL_new(c->ctx);
            SSL_set_fd(c->ssl, c->fd);
            // The verify result is also X509_V_OK when no certificate came at all, hence the
            // separate test for one.
            if (withoutSigpipe([&] { return SSL_connect(c->ssl); }) != 1 || SSL_get_verify_result(c->ssl) != X509_V_OK ||
                !SSL_get0_peer_certificate(c->ssl))
                status = kOMDErrorTLS;
        }
        // OpenSSL's error queue belongs to the thread, and entries left in it could be taken for
        // errors of a later call.
        ERR_clear_error();
    }
    X509_free(hostCert);
    EVP_PKEY_free(hostKey);
    X509_free(root);
    // On failure c still owns the socket and the context, and its destructor closes them.
    if (status != kOMDSuccess) return status;
    *connection = c.release();
    return kOMDSuccess;
}

// This and the socket below are borrowed: the service connection keeps ownership, and both end
// with its release.
SSL* OMDServiceConnectionGetSecureIOContext(OMDServiceConnectionRef c) { return c ? c->ssl : nullptr; }
int OMDServiceConnectionGetSocket(OMDServiceConnectionRef c) { return c ? c->fd : -1; }

int32_t OMDServiceConnectionInvalidate(OMDServiceConnectionRef c) {
    if (!c) return kOMDErrorInvalidArgument;
    // The TLS close notice is itself a write, so it must go out before the socket is shut down.
    // Nothing is freed here.
    if (c->ssl) withoutSigpipe([&] { return SSL_shutdown(c->ssl); });
    if (c->fd >= 0) shutdownSocket(c->fd);
    return kOMDSuccess;
}

void OMDServiceConnectionRelease(OMDServiceConnectionRef c) { delete c; }

// ---- file conduit ----

struct OFCConnection {
    // The socket and SSL are both borrowed; a null ssl means plain traffic on the socket.
    int fd = -1;
    SSL* ssl = nullptr;
    // Never cleared once set: after a failed or malformed exchange the place in the stream is
    // unknown, and a late answer could be taken for that of the next request.
    bool broken = false;
    uint64_t nextId = 1;

    // A write may accept only part of the data, so it goes on until all is sent. A failure can
    // leave half a frame on the wire.
    bool writeAll(const void* data, std::size_t n) {
        const auto* p = static_cast<const char*>(data);
        while (n > 0) {
            const int w = ssl ? withoutSigpipe([&] { return SSL_write(ssl, p, static_cast<int>(n)); })
                              : sendSome(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    bool readAll(void* data, std::size_t n) {
        auto* p = static_cast<char*>(data);
        while (n > 0) {
            // A TLS read may write too (alerts, key updates).
            const int r = ssl ? withoutSigpipe([&] { return SSL_read(ssl, p, static_cast<int>(n)); })
                              : receiveSome(fd, p, n);
            // 0 means that the other side closed; even after part of the data this is a failure.
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    bool readFrame(std::string* out) {
        unsigned char len[4];
        if (!readAll(len, 4)) return false;
        // The length is big-endian: bytes 00 00 01 02 mean 258.
        const uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
        // The limit is 64 MiB, tested before the buffer is sized so that a wild length allocates
        // nothing.
        if (n > (64u << 20)) return false;
        out->resize(n);
        return n == 0 || readAll(out->data(), n);
    }
    // One request and its answer; none when the link failed.
    bool call(const json& request, json* reply, std::string* payload = nullptr, std::size_t maxPayload = 0) {
        if (broken) return false;
        const std::string body = request.dump();
        const uint32_t n = static_cast<uint32_t>(body.size());
        const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                      static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        // One write for the frame: one TLS record, one segment.
        std::string frame(reinterpret_cast<const char*>(len), 4);
        frame += body;
        std::string text;
        if (!writeAll(frame.data(), frame.size()) || !readFrame(&text)) {
            broken = true;
            return false;
        }
        *reply = json::parse(text, nullptr, false);
        // Text that does not parse gives a discarded value, which is no object. A missing Status
        // is inserted as null by [] and fails the integer test.
        if (!reply->is_object() || !(*reply)["Status"].is_number_integer()) {
            broken = true;
            return false;
        }
        if (reply->contains("Bytes")) {
            // "Bytes" announces a second frame with raw data. Its size must match the announcement
            // and stay within maxPayload, because OFCFileRefRead copies it into a buffer of that
            // size: 120 bytes in answer to a read of 100 break the link.
            if (!(*reply)["Bytes"].is_number_unsigned() || !payload || !readFrame(payload) ||
                payload->size() != (*reply)["Bytes"].get<std::size_t>() || payload->size() > maxPayload) {
                broken = true;
                return false;
            }
        }
        return true;
    }
    // A link failure becomes kOMDErrorIO; otherwise the handset's own Status is passed on
    // unchanged. With no payload buffer given, an answer that carries "Bytes" breaks the link.
    int32_t simple(const json& request, json* reply = nullptr) {
        json r;
        if (!call(request, &r)) return kOMDErrorIO;
        if (reply) *reply = r;
        return r["Status"].get<int32_t>();
    }
};

// The pairs do not change after opening, so the text pointers handed out stay good from one read
// to the next.
struct OFCKeyValue {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t at = 0;
};

// The whole listing is fetched at opening; later changes on the handset do not show.
struct OFCDirectory {
    std::vector<std::string> names;
    std::size_t at = 0;
};

// The connection starts out plain, so for a TLS service the secure context must be set before the
// first request.
int32_t OFCConnectionCreate(void*, int socket, const void*, OFCConnectionRef* connection) {
    if (!connection || socket < 0 || failing("OFCConnectionCreate")) return kOMDErrorInvalidArgument;
    *connection = new OFCConnection();
    (*connection)->fd = socket;
    return kOMDSuccess;
}

int32_t OFCConnectionSetSecureContext(OFCConnectionRef c, SSL* ssl) {
    if (!c) return kOMDErrorInvalidArgument;
    c->ssl = ssl;
    return kOMDSuccess;
}

// Nothing is sent, so files still open on the handset are not closed by this. Null is accepted.
int32_t OFCConnectionClose(OFCConnectionRef c) {
    delete c;
    return kOMDSuccess;
}

static int32_t keyValues(OFCConnectionRef c, const json& request, OFCKeyValueRef* info) {
    if (!c || !info) return kOMDErrorInvalidArgument;
    *info = nullptr;
    json reply;
    const int32_t status = c->simple(request, &reply);
    if (status != 0) return status;
    auto kv = std::make_unique<OFCKeyValue>();
    // A missing Info gives an empty list, not an error, and values that are not strings are
    // skipped. The JSON object is sorted, so pairs come in key order.
    if (reply.contains("Info") && reply["Info"].is_object())
        for (auto& [k, v] : reply["Info"].items())
            if (v.is_string()) kv->pairs.emplace_back(k, v.get<std::string>());
    *info = kv.release();
    return kOMDSuccess;
}

int32_t OFCDeviceInfoOpen(OFCConnectionRef c, OFCKeyValueRef* info) { return keyValues(c, {{"Op", "DeviceInfo"}}, info); }

int32_t OFCFileInfoOpen(OFCConnectionRef c, const char* path, OFCKeyValueRef* info) {
    // Tested before the request is built, since a JSON string cannot be made from a null pointer.
    if (!path) return kOMDErrorInvalidArgument;
    return keyValues(c, {{"Op", "FileInfo"}, {"Path", path}}, info);
}

int32_t OFCKeyValueRead(OFCKeyValueRef info, const char** key, const char** value) {
    if (!info || !key || !value) return kOMDErrorInvalidArgument;
    // The end counts as success, and further reads repeat it.
    if (info->at >= info->pairs.size()) {
        *key = *value = nullptr;
        return kOMDSuccess;
    }
    *key = info->pairs[info->at].first.c_str();
    *value = info->pairs[info->at].second.c_str();
    ++info->at;
    return kOMDSuccess;
}

int32_t OFCKeyValueClose(OFCKeyValueRef info) {
    delete info;
    return kOMDSuccess;
}

int32_t OFCDirectoryOpen(OFCConnectionRef c, const char* path, OFCDirectoryRef* directory) {
    if (!c || !path || !directory) return kOMDErrorInvalidArgument;
    *directory = nullptr;
    json reply;
    const int32_t status = c->simple({{"Op", "ReadDir"}, {"Path", path}}, &reply);
    if (status != 0) return status;
    auto d = std::make_unique<OFCDirectory>();
    if (reply.contains("Names") && reply["Names"].is_array())
        for (auto& n : reply["Names"])
            if (n.is_string()) d->names.push_back(n.get<std::string>());
    *directory = d.release();
    return kOMDSuccess;
}

// Works on the fetched names alone, so the connection is not used.
int32_t OFCDirectoryRead(OFCConnectionRef, OFCDirectoryRef d, const char** name) {
    if (!d || !name) return kOMDErrorInvalidArgument;
    *name = d->at < d->names.size() ? d->names[d->at++].c_str() : nullptr;
    return kOMDSuccess;
}

int32_t OFCDirectoryClose(OFCConnectionRef, OFCDirectoryRef d) {
    delete d;
    return kOMDSuccess;
}

int32_t OFCFileRefOpen(OFCConnectionRef c, const char* path, int32_t mode, OFCFileRef* file) {
    if (!c || !path || !file) return kOMDErrorInvalidArgument;
    json reply;
    const int32_t status = c->simple({{"Op", "Open"}, {"Path", path}, {"Mode", mode}}, &reply);
    if (status != 0) return status;
    // A success without a usable handle counts as an I/O error, and *file is left untouched.
    if (!reply["Handle"].is_number_unsigned()) return kOMDErrorIO;
    *file = reply["Handle"].get<uint64_t>();
    return kOMDSuccess;
}

int32_t OFCFileRefRead(OFCConnectionRef c, OFCFileRef file, void* buffer, std::size_t* length) {
    if (!c || !buffer || !length) return kOMDErrorInvalidArgument;
    json reply;
    std::string payload;
    // *length is both the count asked for and the limit for the payload, which keeps the copy
    // below inside the buffer.
    if (!c->call({{"Op", "Read"}, {"Handle", file}, {"Length", *length}}, &reply, &payload, *length)) {
        *length = 0;
        return kOMDErrorIO;
    }
    const int32_t status = reply["Status"].get<int32_t>();
    // A refusal by the handset leaves the link usable, unlike a failed call. A success without
    // data gives length 0, which reads as the end of the file.
    if (status != 0) {
        *length = 0;
        return status;
    }
    std::memcpy(buffer, payload.data(), payload.size());
    *length = payload.size();
    return kOMDSuccess;
}

int32_t OFCFileRefClose(OFCConnectionRef c, OFCFileRef file) {
    if (!c) return kOMDErrorInvalidArgument;
    return c->simple({{"Op", "Close"}, {"Handle", file}});
}

int32_t OFCRemovePath(OFCConnectionRef c, const char* path) {
    if (!c || !path) return kOMDErrorInvalidArgument;
    return c->simple({{"Op", "Remove"}, {"Path", path}});
}

// Both names go in one request, so no file data crosses the link.
int32_t OFCRenamePath(OFCConnectionRef c, const char* from, const char* to) {
    if (!c || !from || !to) return kOMDErrorInvalidArgument;
    return c->simple({{"Op", "Rename"}, {"From", from}, {"To", to}});
}

}  // namespace parvex
