// Device entries and listeners against the simulated handset.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "comando_host.hpp"
#include "handset_process.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace wendrel;
using namespace wrtest;
using namespace zo;

namespace {

// Handed to the listener as its context pointer, so it must outlive the listener. Entries keep
// arrival order, which lets a test compare content and order in one step.
struct Seen {
    std::vector<std::string> events;
};

void attached(WRDeviceListenerRef, WRDeviceRef d, void* ctx) {
    static_cast<Seen*>(ctx)->events.push_back("attached:" + WRDeviceGetUDID(d)->utf8());
}
void detached(WRDeviceListenerRef, WRDeviceRef d, void* ctx) {
    static_cast<Seen*>(ctx)->events.push_back("detached:" + WRDeviceGetUDID(d)->utf8());
}
void stopped(WRDeviceListenerRef, void* ctx) { static_cast<Seen*>(ctx)->events.push_back("stopped"); }

// Callbacks arrive only while the run loop turns, so this turns it in slices of up to 0.05 seconds
// instead of sleeping. The condition is tested before the deadline, so one that already holds
// returns true without turning the loop.
bool turnUntil(const std::function<bool()>& done, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.05, true);
    }
    return true;
}

class Devices : public testing::Test {
protected:
    HandsetOptions options() {
        HandsetOptions o;
        useLocalLink(o, box, "sync.sock");
        return o;
    }
    // As a fixture member it is built before the test body, so the environment already names its
    // folders when a listener is created, and it outlives the handsets and listeners local to a
    // test.
    Sandbox box;
};

TEST_F(Devices, TheHandsetsStartAndExitAreAnAttachAndADetach) {
    Seen seen;
    WRDeviceListenerRef listener = WRDeviceListenerCreateWithCallbacks(attached, detached, stopped, &seen);
    ASSERT_NE(listener, nullptr);
    auto handset = std::make_unique<Handset>(box, options());
    const std::string udid = handset->options().udid;
    ASSERT_TRUE(turnUntil([&] { return !seen.events.empty(); }));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"attached:" + udid}));
    handset->stop();
    // The attach entry is still in the list, so the detach is awaited as a count of two, not as a
    // list that is no longer empty.
    ASSERT_TRUE(turnUntil([&] { return seen.events.size() == 2; }));
    EXPECT_EQ(seen.events.back(), "detached:" + udid);
    WRDeviceListenerDestroy(listener);
}

// The handset's constructor returns once its ready file exists, so the device is there before the
// listener is created.
TEST_F(Devices, AZeroSecondWaitAnswersAtOnceForADevicePresentAtCreation) {
    Handset handset(box, options());
    Seen seen;
    WRDeviceListenerRef listener = WRDeviceListenerCreateWithCallbacks(attached, nullptr, nullptr, &seen);
    WRDeviceRef device = WRDeviceWaitForAttachedDevice(listener, ZoStr(handset.options().udid), 0.0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(WRDeviceGetName(device)->utf8(), "Simulated Handset");
    EXPECT_EQ(WRDeviceWaitForAttachedDevice(listener, ZoStr("NOSUCHDEVICE"), 0.0), nullptr);
    // Known at once, still reported from the run loop.
    EXPECT_TRUE(seen.events.empty());
    ASSERT_TRUE(turnUntil([&] { return !seen.events.empty(); }));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"attached:" + handset.options().udid}));
    WRDeviceListenerDestroy(listener);
}

// The block cannot run until the wait turns the run loop, so the handset starts inside the wait.
// Its UDID is taken from default options, because no handset exists yet to ask and options()
// leaves that field alone.
TEST_F(Devices, AWaitSeesADeviceThatAttachesMeanwhile) {
    WRDeviceListenerRef listener = WRDeviceListenerCreate();
    std::unique_ptr<Handset> handset;
    ZoRunLoop::currentRunLoop()->performBlock([&] { handset = std::make_unique<Handset>(box, options()); });
    WRDeviceRef device = WRDeviceWaitForAttachedDevice(listener, ZoStr(HandsetOptions().udid), 10.0);
    EXPECT_NE(device, nullptr);
    WRDeviceListenerDestroy(listener);
}

TEST_F(Devices, ValuesAreReadByDomainAndKey) {
    Handset handset(box, options());
    WRDeviceRef device = WRDeviceGetWithUDID(ZoStr(handset.options().udid));
    ASSERT_NE(device, nullptr);
    Ref<ZoObject> value;
    // A null domain reads the device's top-level values; below, a null key returns a whole domain
    // as a dictionary.
    ASSERT_EQ(WRDeviceCopyOMDValue(device, nullptr, ZoStr("ProductVersion"), &value, 1), 0);
    EXPECT_TRUE(cast<ZoString>(value.get())->isEqualToString("4.2"));
    ASSERT_EQ(WRDeviceCopyOMDValue(device, ZoStr("com.ostrel.mobile.sync_data_class"), nullptr, &value, 1), 0);
    auto* domain = cast<ZoDictionary>(value.get());
    ASSERT_NE(domain, nullptr);
    EXPECT_NE(domain->objectForKey("Mail Accounts"), nullptr);
    // The simulated handset's backup service announces version 2.
    ASSERT_EQ(WRDeviceCopyOMDValue(device, ZoStr("com.ostrel.mobile.backup"), ZoStr("Version"), &value, 1), 0);
    ASSERT_NE(cast<ZoNumber>(value.get()), nullptr);
    EXPECT_EQ(cast<ZoNumber>(value.get())->intValue(), 2);
    // A missing key is a success with a null value, not an error. The variable still held the
    // number 2 from the read before, so this also shows that the result is overwritten.
    ASSERT_EQ(WRDeviceCopyOMDValue(device, ZoStr("com.ostrel.mobile.backup"), ZoStr("Nothing"), &value, 1), 0);
    EXPECT_EQ(value, nullptr);
    ASSERT_EQ(WRDeviceCopyOMDValue(device, nullptr, ZoStr("Nothing"), &value, 1), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(WRDeviceValidatePairing(device), 0);
    Ref<ZoArray> all = WRCopyConnectedDeviceArray();
    ASSERT_EQ(all->count(), 1u);
    EXPECT_EQ(all->objectAtIndex(0), static_cast<const void*>(device));
    // The device reference is used again after the handset has gone, without the test turning the
    // run loop in between, and the read must answer with an error instead of an old value.
    handset.stop();
    EXPECT_EQ(WRDeviceCopyOMDValue(device, nullptr, ZoStr("ProductVersion"), &value, 1), kWRErrorNoDevice);
}

TEST_F(Devices, ASetValueIsReadBackByPlistlib) {
    Handset handset(box, options());
    WRDeviceRef device = WRDeviceGetWithUDID(ZoStr(handset.options().udid));
    ASSERT_NE(device, nullptr);
    auto submit = ZoMutableDictionary::dictionary();
    submit->setObject(ZoNumber::numberWithBool(true), "computer-1");
    ASSERT_EQ(WRDeviceSetOMDValue(device, ZoStr("com.ostrel.ParvexCrashCopy"), ZoStr("ShouldSubmit"), submit), 0);
    // Setting null removes the key: the script below reports false for 'ProductVersion' in the
    // top-level values.
    ASSERT_EQ(WRDeviceSetOMDValue(device, nullptr, ZoStr("ProductVersion"), nullptr), 0);
    // Python's own property list reader checks the file, so a mistake shared by this library's
    // writer and reader would show. The path travels on standard input and needs no quoting inside
    // the script.
    const std::string out = teste::rodarPython(
        "import plistlib, sys, json\n"
        "e = plistlib.load(open(sys.stdin.read().strip(), 'rb'))\n"
        "print(json.dumps([e['Domains']['com.ostrel.ParvexCrashCopy']['ShouldSubmit'],"
        " 'ProductVersion' in e['Values'], e['UDID']]))\n",
        teste::caminhoNoHost(handset.entryPath()));
    EXPECT_EQ(out, "[{\"computer-1\": true}, false, \"" + handset.options().udid + "\"]\n");
    Ref<ZoObject> value;
    ASSERT_EQ(WRDeviceCopyOMDValue(device, ZoStr("com.ostrel.ParvexCrashCopy"), ZoStr("ShouldSubmit"), &value, 1), 0);
    EXPECT_TRUE(value->isEqual(submit));
    // Only property lists go in.
    EXPECT_EQ(WRDeviceSetOMDValue(device, nullptr, ZoStr("Bad"), ZoRunLoop::currentRunLoop()), kWRErrorInvalidArgument);
}

// An unpaired device is still found by its UDID; the missing pairing shows up at validation.
TEST_F(Devices, AnUnpairedDeviceFailsValidation) {
    HandsetOptions o = options();
    o.unpaired = true;
    Handset handset(box, o);
    WRDeviceRef device = WRDeviceGetWithUDID(ZoStr(o.udid));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(WRDeviceValidatePairing(device), kWRErrorNotPaired);
}

TEST_F(Devices, AListenerStopsWhenItsFolderGoes) {
    Seen seen;
    WRDeviceListenerRef listener = WRDeviceListenerCreateWithCallbacks(nullptr, nullptr, stopped, &seen);
    ASSERT_NE(listener, nullptr);
    std::filesystem::remove_all(box.deviceDir());
    ASSERT_TRUE(turnUntil([&] { return !seen.events.empty(); }));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"stopped"}));
    WRDeviceListenerDestroy(listener);
}

// Two handsets attach but one call is expected: the first callback destroys the listener, and the
// second device must then go unreported. The callback's destroy is the only one, so the test ends
// without another.
TEST_F(Devices, AListenerDestroyedInItsCallbackReportsNothingMore) {
    struct Ctx {
        WRDeviceListenerRef listener = nullptr;
        int calls = 0;
    } ctx;
    ctx.listener = WRDeviceListenerCreateWithCallbacks(
        [](WRDeviceListenerRef l, WRDeviceRef, void* c) {
            auto* me = static_cast<Ctx*>(c);
            ++me->calls;
            WRDeviceListenerDestroy(l);
        },
        nullptr, nullptr, &ctx);
    HandsetOptions a = options();
    Handset first(box, a);
    HandsetOptions b;
    // The entry file is named after the UDID, so the second handset needs its own, as well as its
    // own socket name.
    b.udid = "SIM0000000000000000000000000000000000002";
    useLocalLink(b, box, "sync2.sock");
    Handset second(box, b);
    // The condition is never true, so the loop turns for the full half second and gives a wrong
    // second call time to arrive. The false result is expected and ignored.
    turnUntil([&] { return false; }, 0.5);
    EXPECT_EQ(ctx.calls, 1);
}

#ifndef _WIN32
TEST_F(Devices, AFolderOpenToOthersIsRefused) {
    // The umask can take bits away from the mode given to mkdir, so the chmod after it sets
    // exactly 0755.
    ASSERT_EQ(::mkdir(box.deviceDir().c_str(), 0755), 0);
    ::chmod(box.deviceDir().c_str(), 0755);
    EXPECT_EQ(WRDeviceListenerCreate(), nullptr);
    EXPECT_EQ(WRCopyDeviceDirectory(), nullptr);
}
#endif

}  // namespace
