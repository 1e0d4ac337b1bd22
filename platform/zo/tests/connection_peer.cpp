// Another process of the user for the object connection tests.
//   connection_peer serve NAME        serves an Echo root, prints "ready" (or
//                                     "taken"), turns its run loop until sent
//                                     "stop"
//   connection_peer checked NAME      the same behind a checker that lists
//                                     echo:, stop, gate: and notThere
//   connection_peer dropped NAME      as another user (uid 65534): looks the
//                                     name up ("lookup refused"/"lookup ok"),
//                                     then connects raw and sends a call
//                                     ("raw answered"/"raw refused")
//   connection_peer raw NAME          reads the first message a client sends
//                                     to a name it serves and prints its bytes
//                                     in hex
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <chrono>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "raw_end.hpp"

#include "zo/ZoConnection.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;

namespace {

bool gStop = false;

class Echo : public ZoObject {
    ZO_DECLARE_CLASS(Echo)
};
ZO_DEFINE_CLASS(Echo, ZoObject)

[[maybe_unused]] const bool echoMethods = [] {
    auto* cls = Echo::staticClass();
    cls->addMethod("echo:", [](ZoObject*, ZoObject* a, ZoObject*) -> Ref<ZoObject> { return a; });
    cls->addMethod("add:to:", [](ZoObject*, ZoObject* a, ZoObject* b) -> Ref<ZoObject> {
        auto* x = cast<ZoNumber>(a);
        auto* y = cast<ZoNumber>(b);
        if (!x || !y) return nullptr;
        return ZoNumber::numberWithLongLong(x->longLongValue() + y->longLongValue());
    });
    // Three arguments arrive as one array.
    cls->addMethod("count:of:and:", [](ZoObject*, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
        auto* all = cast<ZoArray>(a);
        return ZoNumber::numberWithLongLong(all ? static_cast<long long>(all->count()) : -1);
    });
    cls->addMethod("isNil:", [](ZoObject*, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
        return ZoNumber::numberWithBool(a == nullptr);
    });
    // Oneway: waits until the file named exists, then makes "<file>.done".
    cls->addMethod("gate:", [](ZoObject*, ZoObject* a, ZoObject*) -> Ref<ZoObject> {
        auto* path = cast<ZoString>(a);
        if (!path) return nullptr;
        std::error_code ec;
        for (int i = 0; i < 6000 && !std::filesystem::exists(path->utf8(), ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (FILE* f = std::fopen((path->utf8() + ".done").c_str(), "w")) std::fclose(f);
        return nullptr;
    });
    cls->addMethod("raise", [](ZoObject*, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        throw std::runtime_error("asked to raise");
    });
    cls->addMethod("stop", [](ZoObject*, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        gStop = true;
        return nullptr;
    });
    return true;
}();

#ifndef _WIN32
// The tests always move the folder.
std::string folderOfNames() {
    const char* v = std::getenv("ZO_CONNECTION_DIR");
    return v ? v : "";
}
#endif

void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int serve(const std::string& name, bool checked) {
    auto* connection = ZoConnection::defaultConnection();
    auto echo = make<Echo>();
    if (checked) {
        auto protocol = ZoProtocol::protocolWithName(
            "EchoProtocol", {{"echo:", false}, {"stop", true}, {"gate:", true}, {"notThere", false}, {"notThereOneway", true}},
            {ZoObjectProtocol()});
        connection->setRootObject(ZoProtocolChecker::protocolCheckerWithTarget(echo, protocol));
    } else {
        connection->setRootObject(echo);
    }
    if (!connection->registerName(ZoStr(name))) {
        say("taken");
        return 3;
    }
    connection->setIndependentConversationQueueing(true);
    say("ready");
    while (!gStop) ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.2, false);
    return 0;
}

#ifndef _WIN32
int dropped(const std::string& name) {
    // Another user for the credentials, root still for the folder's path.
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) return 4;
    ::setfsuid(0);
    Ref<ZoError> error;
    auto proxy = ZoConnection::rootProxyForConnectionWithRegisteredName(ZoStr(name), &error);
    say(proxy ? "lookup ok" : "lookup refused");
    const std::string path = folderOfNames() + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        say("raw refused");
        return 0;
    }
    // A call of echo: with "x", written by hand: length, then XML plist.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>Kind</key><string>Call</string><key>Sequence</key><integer>1</integer>"
        "<key>Selector</key><string>echo:</string><key>Arguments</key><array><dict><key>V</key>"
        "<string>x</string></dict></array></dict></plist>";
    std::string bytes(4, '\0');
    bytes[0] = char(body.size() >> 24), bytes[1] = char(body.size() >> 16), bytes[2] = char(body.size() >> 8),
    bytes[3] = char(body.size());
    bytes += body;
    (void)!::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd p{s, POLLIN, 0};
    char buf[256];
    const bool answered = ::poll(&p, 1, 30000) > 0 && ::recv(s, buf, sizeof buf, 0) > 0;
    say(answered ? "raw answered" : "raw refused");
    return 0;
}

#endif

int raw(const std::string& name) {
    zotest::RawEnd server;
    if (!server.listen(ZoConnection::endpointForName(ZoStr(name)))) return 3;
    say("ready");
    if (!server.accept()) return 3;
    std::string got;
    char buf[4096];
    for (;;) {
        if (got.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(got.data());
            const std::size_t n = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
            if (got.size() >= 4 + n) break;
        }
        const int n = server.receive(buf, sizeof buf, 60000);
        if (n <= 0) return 3;
        got.append(buf, static_cast<std::size_t>(n));
    }
    std::string hex;
    for (unsigned char ch : got) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", ch);
        hex += h;
    }
    say(hex.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string name = argv[2];
    if (mode == "serve") return serve(name, false);
    if (mode == "checked") return serve(name, true);
    // As another user the leak checker cannot read this process at its
    // end: leave without the exit handlers.
#ifndef _WIN32
    if (mode == "dropped") {
        const int rc = dropped(name);
        std::fflush(stdout);
        ::_exit(rc);
    }
#endif
    if (mode == "raw") return raw(name);
    return 2;
}
