// The device helper as a Windows program under Wine: OstrelParvexHelper.exe
// (the loader) beside OstrelParvexHelper_main.dll in a staged folder, driven
// by this test as its parent over a named pipe the parent makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filho.hpp"
#include "parent_pipe_win32.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo;
using namespace helpertest;

// Plays the parent of a real helper process: each case makes a pipe, starts the staged launcher
// with its name, accepts the connection, then sends requests and checks replies and exit code.
// That order matters, as the pipe must exist before the helper tries to connect. The helper runs
// until its link ends, so tests close their end before waiting for it. The fixture keeps settings,
// logs and notifications in a temporary folder, and this function reads the logs back when a test
// has failed.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Sets the environment in this process before a helper is started, so parent and child work in the
// same folders. The notification folder needs this most: the cancel test observes here what the
// helper posts there.
class Helper : public ::testing::Test {
protected:
    void SetUp() override {
        const auto put = [&](const char* name, const char* folder) {
            ::setenv(name, (tmp.caminho() / folder).string().c_str(), 1);
        };
        put("ZO_PREFERENCES_DIR", "prefs");
        put("ZO_DISTRIBUTED_NOTIFICATION_DIR", "notes");
        put("TRESSEL_ROOT", "tressel");
        put("WENDREL_LOG_DIR", "logs");
        put("WENDREL_DEVICE_DIR", "devices");
        put("WENDREL_LOCK_DIR", "locks");
        put("PARVEX_APPDATA_DIR", "appdata");
        put("RARAREDARIR_DUMP_DIR", "dumps");
        put("JORV_CAPTURE_FILE", "jorv.log");
        ::setenv("DEVICEHELPER_TIME_SCALE", "0.05", 1);
        launcher = stageHelper(tmp.caminho() / "app");
    }
    void TearDown() override {
        std::error_code ec;
        // Logs are printed for failed tests alone. The error code keeps a missing log folder from
        // throwing, so a helper that never wrote a log doesn't hide the real failure.
        if (HasFailure())
            for (auto& e : fs::directory_iterator(tmp.caminho() / "logs", ec)) std::cerr << slurp(e.path());
    }
    teste::PastaTemp tmp;
    fs::path launcher;
};

// Both command lines must behave alike. The second request on the same link shows that a reply
// doesn't end it, and its empty dictionary differs from null, which receive() gives when no
// well-formed reply came.
TEST_F(Helper, OneRequestOneReplyAndTheLinksEndEndsIt) {
    for (bool longRunning : {false, true}) {
        SCOPED_TRACE(longRunning ? "--parentPipe" : "--pipe");
        const std::string name = pipeName();
        Parent parent(name);
        std::vector<std::string> args = {"--pipe", name};
        if (longRunning) args.push_back("--parentPipe");
        teste::Filho helper(launcher, args);
        ASSERT_TRUE(parent.accept());
        Ref<ZoDictionary> reply = parent.ask(request("QVRIsSyncEnabledRequest"));
        ASSERT_TRUE(reply) << "no reply";
        auto* enabled = cast<ZoNumber>(reply->objectForKey("QVRIsSyncEnabledKey"));
        ASSERT_TRUE(enabled) << text(reply);
        EXPECT_TRUE(enabled->boolValue());
        reply = parent.ask(request("QVRCancelSyncRequest", {{"t", ZoStr("x")}}));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->count(), 0u) << text(reply);
        // Closing is the signal to exit; waiting first would leave both sides waiting for each
        // other.
        parent.close();
        EXPECT_EQ(helper.esperar(), 0);
    }
}

TEST_F(Helper, BrokenFramingEndsTheLinkWithoutAReply) {
    Ref<ZoDictionary> good = request("QVRIsSyncEnabledRequest");
    const std::string d = xml(good);
    // A well-formed property list with a correct length, so that the array at its root is the one
    // thing wrong.
    auto array = ZoMutableArray::array();
    array->addObject(ZoStr("not a dictionary"));
    const std::string notDict = xml(array);
    struct Case {
        const char* what;
        std::vector<std::string> messages;
    };
    // Each case breaks one rule of the framing. In the second, the length and the body are right
    // but come as one message of d.size() + 4 bytes where a message of 4 is due; in the fourth,
    // the length is 4194305, one above the cap.
    const Case cases[] = {
        {"body shorter than its length", {lengthOf(static_cast<std::uint32_t>(d.size() + 10)), d}},
        {"length and body in one message", {lengthOf(static_cast<std::uint32_t>(d.size())) + d}},
        {"length 0", {lengthOf(0)}},
        {"length above the cap", {lengthOf(4u * 1024 * 1024 + 1), d}},
        {"root not a dictionary", {lengthOf(static_cast<std::uint32_t>(notDict.size())), notDict}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = pipeName();
        Parent parent(name);
        teste::Filho helper(launcher, {"--pipe", name});
        ASSERT_TRUE(parent.accept());
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            // The first message always reaches the helper; the rest may
            // come after it ended the link.
            if (i == 0) parent.sendRaw(c.messages[i]);
            else if (!parent.sendRawUnlessEnded(c.messages[i])) break;
        }
        // Broken framing still counts as an ordinary end, exit code 0. Waiting before the read
        // below means the helper can no longer write, so an empty result isn't just a reply that
        // is late.
        EXPECT_EQ(helper.esperar(), 0);
        EXPECT_EQ(parent.receiveRaw(2), "");
    }
}

// Unlike broken framing, a bad request leaves the link open: the cases share one helper, so each
// reply also shows that the case before it didn't end the link.
TEST_F(Helper, BadRequestsAreAnsweredEmpty) {
    const std::string name = pipeName();
    Parent parent(name);
    teste::Filho helper(launcher, {"--pipe", name});
    ASSERT_TRUE(parent.accept());
    // Built by hand, since request() puts in both the name and the signature.
    auto noName = ZoMutableDictionary::dictionary();
    noName->setObject(ZoMutableArray::array(), "QVRMessageSignatureKey");
    auto noSignature = ZoMutableDictionary::dictionary();
    noSignature->setObject(ZoStr("QVRIsSyncEnabledRequest"), "QVRRequestKey");
    std::vector<std::pair<const char*, Ref<ZoObject>>> seven;
    for (const char* k : {"a", "b", "c", "d", "e", "f", "g"}) seven.push_back({k, ZoStr("x")});
    const std::pair<const char*, Ref<ZoDictionary>> cases[] = {
        {"no name", noName},
        {"other letter case", request("QVRisSyncEnabledRequest")},
        {"no signature", noSignature},
        {"seven keys", request("QVRCancelSyncRequest", seven)},
        {"key without entry", request("QVRCancelSyncRequest", {{"t", nullptr}})},
        {"wrong type", request("QVRCancelSyncRequest", {{"t", ZoNumber::numberWithInt(12)}})},
    };
    for (const auto& [what, req] : cases) {
        Ref<ZoDictionary> reply = parent.ask(req);
        ASSERT_TRUE(reply) << what;
        EXPECT_EQ(reply->count(), 0u) << what << ": " << text(reply);
    }
    parent.close();
    EXPECT_EQ(helper.esperar(), 0);
}

TEST_F(Helper, CancelRequestsPostTheirNotifications) {
    const char* const names[] = {"com.ostrel.Tressel.PellinSync.Cancel", "com.ostrel.dunmarch.Cancel",
                                 "com.ostrel.pxcrashcopy.Cancel"};
    std::vector<std::string> seen;
    std::mutex guard;
    // Its address identifies the observer for the three names, so a single removeObserver call
    // drops them together.
    int token = 0;
    // Observing starts before the helper does, so no notification can be posted unseen.
    for (const char* n : names)
        ZoDistributedNotificationCenter::defaultCenter()->addObserver(
            &token,
            ZoNotificationCallback([&](ZoNotification* note) {
                std::lock_guard<std::mutex> g(guard);
                // Flattens a notification to one comparable line, such as
                // "com.ostrel.dunmarch.Cancel QVRBackupCancelTarget=abc"; a "?" stands for a key
                // or value that isn't a string.
                std::string line = note->name()->utf8();
                if (ZoDictionary* info = note->userInfo()) {
                    Ref<ZoArray> keys = info->allKeys();
                    for (ZoUInteger i = 0; i < keys->count(); ++i) {
                        auto* key = cast<ZoString>(keys->objectAtIndex(i));
                        auto* value = key ? cast<ZoString>(info->objectForKey(key)) : nullptr;
                        line += " " + (key ? key->utf8() : std::string("?")) + "=" + (value ? value->utf8() : "?");
                    }
                }
                seen.push_back(line);
            }),
            ZoStr(n), nullptr);
    const std::string name = pipeName();
    Parent parent(name);
    teste::Filho helper(launcher, {"--pipe", name});
    ASSERT_TRUE(parent.accept());
    // The requests sign their argument as "target", yet two of the notifications carry it under a
    // key of their own. Awaiting each reply before the next request keeps the posting order fixed,
    // which the final comparison relies on.
    for (const char* req : {"QVRCancelSyncRequest", "QVRCancelBackupRestoreRequest", "QVRCancelCrashCopyRequest"}) {
        Ref<ZoDictionary> reply = parent.ask(request(req, {{"target", ZoStr("abc")}}));
        ASSERT_TRUE(reply) << req;
        EXPECT_EQ(reply->count(), 0u) << text(reply);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // Notifications are delivered while the run loop runs, here in slices of 0.1 seconds. The
        // lock is taken after the slice because the callback takes the same mutex, which isn't
        // recursive.
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.1, false);
        std::lock_guard<std::mutex> g(guard);
        if (seen.size() >= 3 || std::chrono::steady_clock::now() > deadline) break;
    }
    // The callbacks hold references to seen and guard, so they must be gone before these locals
    // are.
    ZoDistributedNotificationCenter::defaultCenter()->removeObserver(&token);
    parent.close();
    EXPECT_EQ(helper.esperar(), 0);
    std::lock_guard<std::mutex> g(guard);
    EXPECT_EQ(seen, (std::vector<std::string>{"com.ostrel.Tressel.PellinSync.Cancel target=abc",
                                              "com.ostrel.dunmarch.Cancel QVRBackupCancelTarget=abc",
                                              "com.ostrel.pxcrashcopy.Cancel QVRCrashCopyCancelTarget=abc"}));
}

TEST_F(Helper, OtherCommandLinesOpenNoPipe) {
    // "P" is replaced by the real pipe name. The lines cover a flag in the wrong letter case, an
    // unknown flag, a missing name and no arguments.
    const std::vector<std::string> lines[] = {{"--pipe", "P", "--parentpipe"}, {"--pipeX", "P"}, {"--pipe"}, {}};
    for (const auto& args : lines) {
        const std::string name = pipeName();
        std::vector<std::string> withName;
        for (const auto& a : args) withName.push_back(a == "P" ? name : a);
        Parent parent(name);
        teste::Filho helper(launcher, withName);
        // The parent neither accepts nor closes before this wait, so the helper has to end by
        // itself, again with 0.
        EXPECT_EQ(helper.esperar(), 0) << testing::PrintToString(withName);
    }
}

}  // namespace
