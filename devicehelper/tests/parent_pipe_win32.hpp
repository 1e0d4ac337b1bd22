#pragma once
// A test's parent end of the device helper's process link on Windows: the
// parent makes the named pipe, the helper (started with "--pipe NAME")
// connects, and the parent writes and reads the link's framing itself (a
// 4-byte little-endian length, then the XML property list, as two pipe
// messages). With the helper staged as an installation has it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/pipe_nomeado.hpp"
#include "os/sistema.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoPropertyList.hpp"

namespace helpertest {

using namespace zo;

inline std::string xml(ZoObject* plist) {
    Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListXMLFormat_v1_0, 0, nullptr);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

inline std::string text(ZoDictionary* d) { return d ? xml(d) : std::string("(none)"); }

inline std::string lengthOf(std::uint32_t n) {
    return std::string{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
}

inline Ref<ZoDictionary> request(const char* name, std::vector<std::pair<const char*, Ref<ZoObject>>> args = {}) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(name), "QVRRequestKey");
    auto keys = ZoMutableArray::array();
    for (auto& [key, value] : args) {
        keys->addObject(ZoStr(key));
        if (value) d->setObject(value, key);
    }
    d->setObject(keys, "QVRMessageSignatureKey");
    return d;
}

// Pipe names are one namespace for every program of the prefix.
inline std::string pipeName(const char* what = "helper") {
    static int n = 0;
    return std::string(what) + "-" + std::to_string(os::idProcesso()) + "-" + std::to_string(++n);
}

// The parent's end of one helper's link.
class Parent {
public:
    explicit Parent(const std::string& name) : name_(name) {
        int e = 0;
        listen_ = os::criarPipe(name, &e);
        EXPECT_NE(listen_, nullptr) << e;
    }
    ~Parent() {
        close();
        if (listen_) os::fecharPipe(listen_);
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    // The helper's connection, or false when none came within the time (a
    // client of our own then ends the wait).
    bool accept(int seconds = 60) {
        if (!listen_) return false;
        std::atomic<bool> done{false};
        os::PipeNomeado* got = nullptr;
        std::thread waiter([&] {
            int e = 0;
            got = os::aceitarPipe(listen_, &e);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        os::PipeNomeado* unblock = nullptr;
        if (!done) {
            int e = 0;
            unblock = os::abrirPipe(name_, &e);
        }
        waiter.join();
        if (unblock) {
            os::fecharPipe(unblock);
            if (got) os::fecharPipe(got);
            return false;
        }
        link_ = got;
        return link_ != nullptr;
    }
    void sendRaw(const std::string& message) {
        int e = 0;
        ASSERT_EQ(os::escreverMensagem(link_, message.data(), message.size(), &e), long(message.size())) << e;
    }
    // False when the helper had already ended the link (EPIPE): after a
    // broken frame it may close before the rest arrives.
    bool sendRawUnlessEnded(const std::string& message) {
        int e = 0;
        const long n = os::escreverMensagem(link_, message.data(), message.size(), &e);
        if (n < 0 && e == EPIPE) return false;
        EXPECT_EQ(n, long(message.size())) << e;
        return true;
    }
    void send(ZoDictionary* d) {
        const std::string body = xml(d);
        sendRaw(lengthOf(static_cast<std::uint32_t>(body.size())));
        sendRaw(body);
    }
    // The next message, "" when the helper closed the link (or nothing came
    // within the time).
    std::string receiveRaw(int seconds = 30) {
        int e = 0;
        if (os::esperarMensagem(link_, seconds * 1000, &e) != 1) return {};
        std::vector<char> buf(4u * 1024 * 1024 + 16);
        const long n = os::lerMensagem(link_, buf.data(), buf.size(), &e);
        return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
    }
    Ref<ZoDictionary> receive(int seconds = 30) {
        const std::string head = receiveRaw(seconds);
        if (head.size() != 4) return nullptr;
        const auto* b = reinterpret_cast<const unsigned char*>(head.data());
        const std::uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        const std::string body = receiveRaw(seconds);
        if (body.size() != n) return nullptr;
        Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(
            ZoData::dataWithBytes(body.data(), body.size()), ZoPropertyListImmutable, nullptr, nullptr);
        return cast<ZoDictionary>(plist);
    }
    Ref<ZoDictionary> ask(ZoDictionary* d) {
        send(d);
        return receive();
    }
    void close() {
        if (link_) os::fecharPipe(link_);
        link_ = nullptr;
    }

private:
    std::string name_;
    os::PipeNomeado* listen_ = nullptr;
    os::PipeNomeado* link_ = nullptr;
};

#if defined(HELPER_LAUNCHER) && defined(HELPER_BODY)
// The helper's launcher, its body and the DLLs they load, copied into one
// folder as an installation has them: the launcher there.
inline std::filesystem::path stageHelper(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    for (const char* built : {HELPER_LAUNCHER, HELPER_BODY, HELPER_ZO, HELPER_TRESSEL, HELPER_VERDAL, HELPER_RARAREDARIR, HELPER_JORV})
        fs::copy_file(fs::absolute(built), folder / fs::path(built).filename());
    return folder / "OstrelParvexHelper.exe";
}
#endif

}  // namespace helpertest
