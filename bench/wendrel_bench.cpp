// Batches of 100 records (about 500 bytes each) per second through Wendrel
// between two processes, beside the same bytes over a bare AF_UNIX socket.
// The other process answers every frame with a small remap frame, as a
// handset's sync service does.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "wendrel/Wendrel.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace wendrel;
using namespace zo;

namespace {

// Measures round trips of one batch of records to another process and back, through the Wendrel
// library and over a plain socket. main() forks two peers running servePeer(), each listening on
// its own socket under gFolder, and writes a device entry that points to the first of them. A
// frame is a length followed by a property list: frameOf() makes it and readFrame() takes it in.
// Each iteration sends one batch and waits for an answer before the next.
std::string gFolder;
std::vector<pid_t> gPeers;

// The length goes first as four bytes, highest first, and doesn't count itself: a body of 500
// bytes (0x1F4) starts with 00 00 01 F4.
std::string frameOf(const ZoObject* plist) {
    Ref<ZoData> body = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListBinaryFormat_v1_0, 0, nullptr);
    const uint32_t n = static_cast<uint32_t>(body->length());
    std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(reinterpret_cast<const char*>(body->bytes()), n);
    return out;
}

// The result is a mutable dictionary behind an immutable type; servePeer() counts on that when it
// casts a reply back to add fields.
Ref<ZoDictionary> envelope(const char* kind, ZoObject* body = nullptr) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(kind), "Kind");
    if (body) d->setObject(body, "Body");
    return d;
}

// A stream socket may deliver fewer bytes than asked for, so the loop goes on until all n have
// come. End of stream and errors both give false, and n = 0 succeeds without reading.
bool readExact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool readFrame(int fd, std::string& buf) {
    // Unsigned bytes keep values above 127 from being sign-extended when the length is put
    // together.
    unsigned char h[4];
    if (!readExact(fd, reinterpret_cast<char*>(h), 4)) return false;
    const uint32_t n = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    buf.resize(n);
    return readExact(fd, buf.data(), n);
}

// Partial writes are continued from where they stopped. A failed write just ends the function
// without telling the caller.
void writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The other process: with a hello for Wendrel, without for the bare socket.
void servePeer(const std::string& path, bool hello) {
    auto remap = ZoMutableArray::arrayWithObjects(
        {ZoStr("SDMessageRemapRecordIdentifiers"), ZoStr("com.ostrel.Contacts"), ZoMutableDictionary::dictionary()});
    const std::string answer = frameOf(envelope("Protocol", remap));
    auto reply = envelope("HelloReply");
    cast<ZoMutableDictionary>(reply.get())->setObject(ZoNumber::numberWithInt(kWRLibraryVersion), "LibraryVersion");
    cast<ZoMutableDictionary>(reply.get())->setObject(ZoNumber::numberWithInt(100), "ProtocolVersion");
    // Both handshake frames go out in a single write, and the benchmark holds back its first batch
    // until its ready callback has run.
    const std::string helloReply = frameOf(reply) + frameOf(envelope("Ready"));
    const int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    // The child leaves through _exit() and never returns, so it can't fall into main()'s code
    // after the fork or run exit handlers inherited from the parent.
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0) ::_exit(1);
    for (;;) {
        // One connection is served at a time, until reading from it fails or ends; further clients
        // wait in the listen queue.
        const int c = ::accept(l, nullptr, nullptr);
        if (c < 0) ::_exit(0);
        std::string buf;
        if (hello) {
            if (!readFrame(c, buf)) {
                ::close(c);
                continue;
            }
            writeAll(c, helloReply);
        }
        while (readFrame(c, buf)) writeAll(c, answer);
        ::close(c);
    }
}

Ref<ZoDictionary> batchOf100() {
    auto changes = ZoMutableDictionary::dictionary();
    for (int i = 0; i < 100; ++i) {
        auto r = ZoMutableDictionary::dictionary();
        r->setObject(ZoStr("com.ostrel.contacts.Contact"), "com.ostrel.tressel.RecordEntityName");
        r->setObject(ZoStr("Firstname" + std::to_string(i)), "first name");
        r->setObject(ZoStr("Lastname-of-the-person-" + std::to_string(i)), "last name");
        r->setObject(ZoStr("Some Company With A Long Name Incorporated"), "company name");
        // Filler text that makes up about half of the record: with the index it has 241 characters
        // for record 7 and 242 for record 42.
        r->setObject(ZoStr(std::string(240, 'n') + std::to_string(i)), "notes");
        r->setObject(ZoStr("person" + std::to_string(i) + "@example.invalid"), "email");
        r->setObject(ZoNumber::numberWithInt(i), "order");
        changes->setObject(r, ZoStr("computer-record-" + std::to_string(i)));
    }
    return changes;
}

// Lives on the benchmark's stack and reaches the callbacks as the connection's context, so it must
// outlast the connection.
struct Bench {
    int answers = 0;
    bool ready = false;
};

// The place in the list decides which event the callback gets, so the empty entries ahead of it
// must stay.
const WendrelConnectionCallbacks kCallbacks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](WendrelConnectionRef c) { static_cast<Bench*>(WRGetWendrelConnectionContext(c))->ready = true; },
};

// Any protocol message counts as an answer; its content isn't looked at.
int32_t onProtocol(WendrelConnectionRef c, ZoArray*) {
    ++static_cast<Bench*>(WRGetWendrelConnectionContext(c))->answers;
    return 0;
}

// Checks done() between turns of this thread's run loop, where the callbacks get their chance to
// run. There is no overall limit, so it returns only once done() holds.
void turnUntil(const std::function<bool()>& done) {
    while (!done()) ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 1.0, true);
}

void BM_BatchesThroughWendrel(benchmark::State& state) {
    Bench b;
    WendrelConnectionRef c = nullptr;
    _WRCreateWendrelConnectionForComputer(1, &kCallbacks, &b, &c, nullptr, onProtocol, 100, nullptr);
    WRDeviceRef device = WRDeviceGetWithUDID(ZoStr("BENCH0001"));
    if (!device || WRConnectToServiceOnDeviceWithOptions(c, device, ZoStr("com.ostrel.sorrindel"), nullptr, nullptr) != 0) {
        state.SkipWithError("no bench peer");
        return;
    }
    turnUntil([&] { return b.ready; });
    Ref<ZoDictionary> changes = batchOf100();
    Ref<ZoString> name = ZoStr("SDMessageProcessChanges");
    Ref<ZoObject> params[] = {ZoStr("com.ostrel.Contacts"), changes, ZoNumber::numberWithBool(true),
                              ZoMutableDictionary::dictionary()};
    // Plain pointers borrowed from params, whose references keep the objects alive through all
    // iterations. The 4 passed to the write must match this list.
    ZoObject* raw[] = {params[0], params[1], params[2], params[3]};
    for (auto _ : state) {
        // Taken before the write, so that an answer is noticed even if it is counted during the
        // call.
        const int before = b.answers;
        _WRRequestWrite(c, name, 4, raw, nullptr);
        turnUntil([&] { return b.answers > before; });
    }
    state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    WRDeleteWendrelConnection(c, nullptr);
}
// Real time is used because much of a round trip is spent waiting for the other process, which
// this process's CPU time would leave out.
BENCHMARK(BM_BatchesThroughWendrel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameBytesOverABareSocket(benchmark::State& state) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (gFolder + "/bare.sock").c_str(), sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no bench peer");
        return;
    }
    auto body = ZoMutableArray::arrayWithObjects({ZoStr("SDMessageProcessChanges"), ZoStr("com.ostrel.Contacts"),
                                                  batchOf100(), ZoNumber::numberWithBool(true),
                                                  ZoMutableDictionary::dictionary()});
    // Serialised once, ahead of the loop, so what is timed here is the transfer and the peer's
    // answer.
    const std::string bytes = frameOf(envelope("Protocol", body));
    std::string answer;
    for (auto _ : state) {
        writeAll(s, bytes);
        readFrame(s, answer);
    }
    state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes/batch"] = static_cast<double>(bytes.size());
    ::close(s);
}
BENCHMARK(BM_SameBytesOverABareSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/wendrel-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    gFolder = tmpl;
    ::setenv("WENDREL_DEVICE_DIR", (gFolder + "/devices").c_str(), 1);
    ::setenv("WENDREL_LOG_DIR", (gFolder + "/logs").c_str(), 1);
    // The peers start before any thread of this process.
    for (bool hello : {true, false}) {
        const pid_t pid = ::fork();
        if (pid == 0) servePeer(gFolder + (hello ? "/wendrel.sock" : "/bare.sock"), hello);
        gPeers.push_back(pid);
    }
    ::usleep(200000);
    auto entry = ZoMutableDictionary::dictionary();
    // The identifier and the service name must be the ones BM_BatchesThroughWendrel asks for, and
    // the path must be the socket of the peer that answers hellos.
    entry->setObject(ZoStr("BENCH0001"), "UDID");
    entry->setObject(ZoStr("Bench handset"), "Name");
    entry->setObject(ZoNumber::numberWithBool(true), "Paired");
    auto endpoint = ZoMutableDictionary::dictionary();
    endpoint->setObject(ZoStr(gFolder + "/wendrel.sock"), "Path");
    auto services = ZoMutableDictionary::dictionary();
    services->setObject(endpoint, "com.ostrel.sorrindel");
    entry->setObject(services, "Services");
    Ref<ZoString> folder = WRCopyDeviceDirectory();
    ZoPropertyListSerialization::writePropertyListToFile(entry, ZoStr(folder->utf8() + "/BENCH0001.plist"),
                                                         ZoPropertyListBinaryFormat_v1_0, true, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The peers go on accepting connections until killed; waiting for each one clears its process
    // entry before the folder is removed.
    for (pid_t p : gPeers) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    // With an error_code, a failed removal is ignored instead of thrown.
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
    return 0;
}
