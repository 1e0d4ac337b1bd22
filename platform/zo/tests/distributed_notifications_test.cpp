// The distributed notification centre across real processes (tests/note_peer).
// Each case runs in its own process (as ctest runs them, under Wine too):
// the centre keeps the folder it first observed in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "filho.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;

namespace {

// Target for the selector form of observing. Its seqs vector keeps the numbers in the order of
// delivery, so a test can compare a whole sequence at once.
class Listener : public ZoObject {
    ZO_DECLARE_CLASS(Listener)
public:
    std::vector<long long> seqs;
};

// The lambda runs while the file's globals are initialised, so "noticed:" is on the class before a
// test registers a Listener with it.
ZO_DEFINE_CLASS(Listener, ZoObject)
[[maybe_unused]] const bool listenerMethods = [] {
    Listener::staticClass()->addMethod("noticed:", [](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
        auto* n = cast<ZoNotification>(arg);
        // A notification without user info, or without a number under "seq", is recorded as -1
        // rather than skipped, so an unexpected delivery still shows in the vector.
        auto* seq = n && n->userInfo() ? cast<ZoNumber>(n->userInfo()->objectForKey("seq")) : nullptr;
        static_cast<Listener*>(self)->seqs.push_back(seq ? seq->longLongValue() : -1);
        return nullptr;
    });
    return true;
}();

// A note_peer process with its standard output read line by line.
class Peer : public teste::Filho {
public:
    // The arguments are those of note_peer: a mode, a notification name and, for observe and post,
    // a count.
    explicit Peer(std::vector<std::string> args) : Filho(teste::programa("platform/zo/zo_note_peer"), args) {}
    std::string line() { return linha(); }
    int wait() { return esperar(); }
    void kill() { matar(); }
};

// Turns the current thread's run loop in slices of 0.05 s until done() holds. The condition is
// tested before the deadline, so one that already holds returns true without turning the loop.
// False means the time ran out.
bool turnUntil(const std::function<bool()>& done, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.05, true);
    }
    return true;
}

// What one callback observer received, with one entry in each vector per call. Its address serves
// as the observer, so it must stay alive until it is removed from the centre.
struct Heard {
    std::vector<std::string> objects;
    std::vector<long long> seqs;
    bool insidePost = false;
    bool reentered = false;
};

// Callback form of observer: the pointer given at registration comes back as observer and is taken
// to be a Heard. The object is read as a string, so these tests post strings or null.
void heard(TQNotificationCenterRef, void* observer, ZoString*, const void* object, ZoDictionary* userInfo) {
    auto* h = static_cast<Heard*>(observer);
    // A call that arrives while the test is still inside its own post leaves a mark that outlasts
    // insidePost being cleared.
    if (h->insidePost) h->reentered = true;
    auto* text = static_cast<const ZoString*>(object);
    h->objects.push_back(text ? text->utf8() : "(none)");
    auto* seq = userInfo ? cast<ZoNumber>(userInfo->objectForKey("seq")) : nullptr;
    h->seqs.push_back(seq ? seq->longLongValue() : -1);
}

// The observers' entries in the folder.
std::vector<std::string> sockets(const std::string& dir) {
#ifdef _WIN32
    const std::string suffix = ".slot";
#else
    const std::string suffix = ".sock";
#endif
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a folder that can't be opened yields no entries instead of an
    // exception, so the result is then empty.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // The length is compared first, which keeps the unsigned subtraction from wrapping on
        // names shorter than the suffix. A name that is nothing but the suffix doesn't count.
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(n);
    }
    return out;
}

// Builds the {"seq": i} user info that heard() and Listener read back.
Ref<ZoDictionary> seqInfo(long long i) {
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoNumber::numberWithLongLong(i), "seq");
    return info;
}

// Gives each test its own notes folder. The folder itself is not created here, which lets a test
// put a file or a folder with a chosen mode in its place first.
class DistributedCenter : public testing::Test {
protected:
    // Set before a test touches the centre or starts a peer. Members are built before the
    // constructor's body, so box is ready for notes() although it is declared last.
    DistributedCenter() { ::setenv("ZO_DISTRIBUTED_NOTIFICATION_DIR", notes().c_str(), 1); }
    std::string notes() const { return (box.caminho() / "notes").string(); }
    ZoDistributedNotificationCenter* center() { return ZoDistributedNotificationCenter::defaultCenter(); }
    teste::PastaTemp box;
};

TEST_F(DistributedCenter, EveryObservingProcessGetsAPostThePosterToo) {
    Peer a({"observe", "com.ostrel.Tressel.PellinSync.Cancel", "1"});
    Peer b({"observe", "com.ostrel.Tressel.PellinSync.Cancel", "1"});
    // "ready" is printed only after addObserver succeeded, so reading it from both peers
    // guarantees that they are registered before the post below.
    ASSERT_EQ(a.line(), "ready");
    ASSERT_EQ(b.line(), "ready");
    Heard mine;
    ASSERT_TRUE(center()->addObserver(&mine, heard, ZoStr("com.ostrel.Tressel.PellinSync.Cancel"), nullptr));
    // From here until the post returns, a call to heard() would count as re-entry.
    mine.insidePost = true;
    ASSERT_TRUE(center()->postNotificationName(ZoStr("com.ostrel.Tressel.PellinSync.Cancel"), ZoStr("abc"),
                                               seqInfo(7)));
    mine.insidePost = false;
    // The poster's own copy waits for its run loop too: nothing has arrived until turnUntil turns
    // it.
    EXPECT_TRUE(mine.objects.empty());
    ASSERT_TRUE(turnUntil([&] { return !mine.objects.empty(); }));
    EXPECT_EQ(mine.objects, (std::vector<std::string>{"abc"}));
    EXPECT_EQ(mine.seqs, (std::vector<long long>{7}));
    EXPECT_FALSE(mine.reentered);
    EXPECT_EQ(a.line(), "abc 7");
    EXPECT_EQ(b.line(), "abc 7");
    // A peer started with count 1 leaves with 0 once it has seen that one notification, and with 1
    // if its turns run out first.
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    center()->removeObserver(&mine);
}

TEST_F(DistributedCenter, AThousandPostsKeepTheirOrder) {
    // The order is checked in two receivers, this process and the watcher, while a third process
    // posts. Both receivers register before the poster starts, so neither can miss number 0.
    Peer watcher({"observe", "order", "1000"});
    ASSERT_EQ(watcher.line(), "ready");
    Heard mine;
    ASSERT_TRUE(center()->addObserver(&mine, heard, ZoStr("order"), nullptr));
    Peer poster({"post", "order", "1000"});
    ASSERT_TRUE(turnUntil([&] { return mine.seqs.size() >= 1000; }, 30));
    // The poster returns 4 at the first refused post, so 0 means that all 1000 were accepted.
    EXPECT_EQ(poster.wait(), 0);
    std::vector<long long> expected(1000);
    for (int i = 0; i < 1000; ++i) expected[i] = i;
    EXPECT_EQ(mine.seqs, expected);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(watcher.line(), "peer " + std::to_string(i));
    EXPECT_EQ(watcher.wait(), 0);
    center()->removeObserver(&mine);
}

TEST_F(DistributedCenter, AKilledObserversSocketIsRemovedByTheNextPost) {
    Peer gone({"observe", "x", "1"});
    ASSERT_EQ(gone.line(), "ready");
    // The entry has to exist before the kill, or the empty folder at the end would prove nothing.
    ASSERT_EQ(sockets(notes()).size(), 1u);
    gone.kill();
    // The post succeeds although its only receiver is dead; the clean-up is a side effect of
    // posting.
    ASSERT_TRUE(center()->postNotificationName(ZoStr("x"), nullptr));
    EXPECT_TRUE(sockets(notes()).empty());
}

TEST_F(DistributedCenter, BothObserverFormsMatchByNameAndObject) {
    auto listener = make<Listener>();
    // Three filters are compared: listener takes name "n" with any object, any takes everything,
    // and onlyAbc takes "n" with "abc" only.
    Heard any, onlyAbc;
    ASSERT_TRUE(center()->addObserver(listener, "noticed:", ZoStr("n"), nullptr));
    ASSERT_TRUE(center()->addObserver(&any, heard, nullptr, nullptr));
    TQNotificationCenterAddObserver(TQNotificationCenterGetDistributedCenter(), &onlyAbc, heard, ZoStr("n"),
                                    ZoStr("abc"), TQNotificationSuspensionBehaviorDeliverImmediately);
    // Mixes the function form with the methods on purpose: what is posted through one must reach
    // observers added through the other.
    TQNotificationCenterPostNotification(TQNotificationCenterGetDistributedCenter(), ZoStr("n"), ZoStr("abc"),
                                         seqInfo(1), true);
    center()->postNotificationName(ZoStr("n"), ZoStr("other"), seqInfo(2));
    center()->postNotificationName(ZoStr("m"), nullptr, seqInfo(3));
    ASSERT_TRUE(turnUntil([&] { return any.seqs.size() == 3; }));
    // The condition never holds, so this turns the loop for the full 0.2 s and gives a wrong or
    // doubled delivery time to show up before the vectors are compared.
    turnUntil([] { return false; }, 0.2);
    // Post 1 is n/abc, 2 is n/other and 3 is m without object. The listener gets 1 and 2, onlyAbc
    // gets 1, and any gets all three.
    EXPECT_EQ(listener->seqs, (std::vector<long long>{1, 2}));
    EXPECT_EQ(onlyAbc.seqs, (std::vector<long long>{1}));
    EXPECT_EQ(any.objects, (std::vector<std::string>{"abc", "other", "(none)"}));
    center()->removeObserver(listener.get());
    center()->removeObserver(&any);
    TQNotificationCenterRemoveEveryObserver(TQNotificationCenterGetDistributedCenter(), &onlyAbc);
    EXPECT_EQ(center()->observerCount(), 0u);
}

TEST_F(DistributedCenter, RemovalStopsDelivery) {
    Heard h, other;
    ASSERT_TRUE(center()->addObserver(&h, heard, ZoStr("r"), nullptr));
    ASSERT_TRUE(center()->addObserver(&h, heard, ZoStr("s"), nullptr));
    ASSERT_TRUE(center()->addObserver(&other, heard, ZoStr("r"), nullptr));
    center()->postNotificationName(ZoStr("r"), nullptr, seqInfo(1));
    ASSERT_TRUE(turnUntil([&] { return h.seqs.size() == 1 && other.seqs.size() == 1; }));
    // Posted before the removal, delivered after it: not called either.
    center()->postNotificationName(ZoStr("r"), nullptr, seqInfo(2));
    // Takes away only the registration for "r"; the one for "s" stays, so number 3 still arrives.
    center()->removeObserver(&h, ZoStr("r"), nullptr);
    center()->postNotificationName(ZoStr("s"), nullptr, seqInfo(3));
    ASSERT_TRUE(turnUntil([&] { return h.seqs.size() == 2; }));
    // Number 2 was posted before 3, so a delivery of it would have been recorded by now, between
    // the two.
    EXPECT_EQ(h.seqs, (std::vector<long long>{1, 3}));
    center()->removeObserver(&h);
    center()->postNotificationName(ZoStr("s"), nullptr, seqInfo(4));
    center()->postNotificationName(ZoStr("r"), nullptr, seqInfo(5));
    // The other observer hears 1, 2 and 5. Number 4 was posted before 5, so by the time 5 is here,
    // h would have received 4 as well had its removal failed.
    ASSERT_TRUE(turnUntil([&] { return other.seqs.size() == 3; }));
    EXPECT_EQ(h.seqs, (std::vector<long long>{1, 3}));
    center()->removeObserver(&other);
}

TEST_F(DistributedCenter, EachRegistrationIsCalledOnTheThreadThatMadeIt) {
    std::atomic<ZoThread*> calledOn{nullptr};
    std::atomic<bool> registered{false}, stop{false};
    // A plain pointer is enough: it is written before registered is stored and read only after
    // registered was seen true, which orders the two threads.
    ZoThread* worker = nullptr;
    // Only its address matters, as the key for removing the block registration later.
    static int token;
    Ref<ZoThread> t = ZoThread::threadWithBlock([&] {
        worker = ZoThread::currentThread();
        center()->addObserver(&token, ZoNotificationCallback([&](ZoNotification*) {
                                  calledOn.store(ZoThread::currentThread());
                              }),
                              ZoStr("threaded"), nullptr);
        registered.store(true);
        while (!stop.load()) ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.05, false);
    });
    t->start();
    // The main thread turns its own loop while it waits, so a delivery on the wrong thread would
    // have its chance to happen and be caught.
    ASSERT_TRUE(turnUntil([&] { return registered.load(); }));
    center()->postNotificationName(ZoStr("threaded"), nullptr);
    ASSERT_TRUE(turnUntil([&] { return calledOn.load() != nullptr; }));
    EXPECT_EQ(calledOn.load(), worker);
    center()->removeObserver(&token);
    stop.store(true);
    // The thread's block refers to locals of this test, so the test waits for it to finish before
    // they go.
    turnUntil([&] { return t->isFinished(); });
}

TEST_F(DistributedCenter, AStuckObserverCostsThePosterAShortWaitAtMost) {
    Peer stuck({"hang", "busy"});
    ASSERT_EQ(stuck.line(), "ready");
    // Stops the whole process, on top of its run loop never being turned.
    stuck.suspender();
    // Posts that waited for the stuck inbox are counted, not the whole run's
    // time: that is mostly the posts' own work, slow under a sanitizer, Wine
    // or load. Waiting out each post would make every one last its 250 ms;
    // a loaded machine stalls only some now and then.
    int slow = 0;
    // Leaves the loop at the 101st slow post. If each post waited 250 ms, that would be after
    // about 25 s instead of 3000 x 250 ms, or 750 s.
    for (int i = 0; i < 3000 && slow <= 100; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(center()->postNotificationName(ZoStr("busy"), nullptr, seqInfo(i)));
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200)) ++slow;
    }
    EXPECT_LE(slow, 100);
    stuck.continuar();
}

TEST_F(DistributedCenter, AFileInPlaceOfTheFolderIsRefused) {
    // notes() now names an ordinary file, so the centre can neither use it as its folder nor
    // create one there.
    teste::escreverArquivo(notes(), "not a folder");
    Heard h;
    EXPECT_FALSE(center()->addObserver(&h, heard, ZoStr("x"), nullptr));
    EXPECT_FALSE(center()->postNotificationName(ZoStr("x"), nullptr));
    EXPECT_EQ(ZoDistributedNotificationCenter::folder(), "");
}

// The folder's mode and owner: Windows keeps the folder to the user through
// the profile's access list, which Wine does not enforce.
#ifndef _WIN32
struct FolderCase {
    const char* name;
    mode_t mode;
    bool otherOwner;
};
// googletest finds this by its name and prints the case's name instead of the struct's raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class DistributedFolder : public DistributedCenter, public testing::WithParamInterface<FolderCase> {};

TEST_P(DistributedFolder, IsRefusedWhenOthersCanReachIt) {
    if (GetParam().otherOwner && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    // mkdir's mode is cut by the umask, so the exact mode of the case is set by the chmod that
    // follows.
    ASSERT_EQ(::mkdir(notes().c_str(), 0700), 0);
    ::chmod(notes().c_str(), GetParam().mode);
    if (GetParam().otherOwner) {
        ASSERT_EQ(::chown(notes().c_str(), 65534, 65534), 0);
    }
    Heard h;
    EXPECT_FALSE(center()->addObserver(&h, heard, ZoStr("x"), nullptr));
    EXPECT_FALSE(center()->postNotificationName(ZoStr("x"), nullptr));
    // The refusal must come before an entry is made, so nothing may be left in the folder.
    EXPECT_TRUE(sockets(notes()).empty());
    EXPECT_EQ(ZoDistributedNotificationCenter::folder(), "");
}

INSTANTIATE_TEST_SUITE_P(Folders, DistributedFolder,
                         testing::Values(FolderCase{"GroupCanEnter", 0750, false},
                                         FolderCase{"OthersCanEnter", 0701, false},
                                         FolderCase{"AnotherOwner", 0700, true}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

TEST_F(DistributedCenter, WhatIsNoPropertyListOrTooBigIsNotPosted) {
    auto info = ZoMutableDictionary::dictionary();
    // A run loop is a live object with no property list form, so the user info can't be sent to
    // another process.
    info->setObject(ZoRunLoop::currentRunLoop(), "loop");
    EXPECT_FALSE(center()->postNotificationName(ZoStr("x"), nullptr, info));
    auto big = ZoMutableDictionary::dictionary();
    // 300 x 1024 is 307,200 characters in a single value, which is over what a post accepts.
    big->setObject(ZoStr(std::string(300 * 1024, 'a')), "text");
    EXPECT_FALSE(center()->postNotificationName(ZoStr("x"), nullptr, big));
    // The same post without user info goes through, so it was the dictionaries that were refused.
    // Having no observer is no failure.
    EXPECT_TRUE(center()->postNotificationName(ZoStr("x"), nullptr, nullptr));
}

}  // namespace
