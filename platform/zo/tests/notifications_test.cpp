/*
 * Exercises ZoNotificationCenter: which registrations a post reaches, what a removal takes away,
 * how changes made during a post count, and posting from several threads. Observers are either
 * blocks registered under an address, which record into locals captured by reference, or a
 * Listener whose method is found by name. A test registers them, posts, and compares what was
 * recorded with what was expected, in most places including the order. No center is shared between
 * tests, so a registration left behind in one can't be heard in another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace {

// An observer whose class answers "noticed:" by name.
class Listener : public ZoObject {
    ZO_DECLARE_CLASS(Listener)
public:
    // Names of the notifications received, in order of arrival.
    std::vector<std::string> heard;
};

}  // namespace

namespace {
ZO_DEFINE_CLASS(Listener, ZoObject)
[[maybe_unused]] const bool listenerMethods = [] {
    // Runs in the initializer of listenerMethods, during static initialization, so the method is
    // in place before a test registers a Listener for it.
    Listener::staticClass()->addMethod("noticed:", [](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
        // An argument that is not a notification is recorded as "?", so a wrong call shows up in
        // the comparison of heard.
        auto* n = cast<ZoNotification>(arg);
        static_cast<Listener*>(self)->heard.push_back(n ? n->name()->utf8() : "?");
        return nullptr;
    });
    return true;
}();
}  // namespace

TEST(ZoNotificationCenter, MatchingByNameAndObject) {
    auto center = make<ZoNotificationCenter>();
    auto objA = ZoStr("object A");
    auto objB = ZoStr("object B");  // equal texts would still be other objects
    auto nameX = ZoStr("X");
    auto nameY = ZoStr("Y");

    // A null name or object is a wildcard: the registration then takes whatever is posted in that
    // field.
    struct Reg {
        const char* label;
        ZoString* name;
        ZoObject* object;
    };
    const Reg regs[] = {
        {"any", nullptr, nullptr},
        {"X", nameX, nullptr},
        {"A", nullptr, objA},
        {"X+A", nameX, objA},
    };
    std::vector<std::string> got;
    // Only the addresses matter, as observer identities. The values are never read, so they stay
    // unset.
    int ids[4];
    for (int i = 0; i < 4; ++i) {
        // The block takes its own copy of the label because this string is gone when the posts are
        // made, while got outlives them and can be captured by reference.
        std::string label = regs[i].label;
        center->addObserver(&ids[i], [&got, label](ZoNotification*) { got.push_back(label); }, regs[i].name,
                            regs[i].object);
    }

    struct Post {
        ZoString* name;
        ZoObject* object;
        std::vector<std::string> expected;
    };
    auto otherX = ZoStr("X");  // names compare by value
    auto sameTextAsA = ZoStr("object A");  // objects compare by identity
    // The labels stand in registration order, since whole vectors are compared. For Y posted with
    // objA, "any" and "A" match, while "X" and "X+A" fail on the name.
    const Post posts[] = {
        {nameX, nullptr, {"any", "X"}},
        {otherX, objA, {"any", "X", "A", "X+A"}},
        {nameY, objA, {"any", "A"}},
        {nameY, objB, {"any"}},
        {nameX, sameTextAsA, {"any", "X"}},
    };
    for (const auto& p : posts) {
        got.clear();
        center->postNotificationName(p.name, p.object);
        EXPECT_EQ(got, p.expected) << p.name->utf8();
    }
}

TEST(ZoNotificationCenter, Removal) {
    auto objA = ZoStr("A");
    auto nameX = ZoStr("X");
    auto nameY = ZoStr("Y");
    struct Case {
        const char* label;
        ZoString* name;
        ZoObject* object;
        std::vector<std::string> left;  // registrations still heard
    };
    // In a removal, null means any name or any object. "object A" takes X+A and Y+A. "name Y,
    // object A" takes only Y+A: the plain Y registration stays, because it was made for no
    // particular object.
    const Case cases[] = {
        {"everything", nullptr, nullptr, {}},
        {"name X", nameX, nullptr, {"Y", "Y+A"}},
        {"object A", nullptr, objA, {"X", "Y"}},
        {"name Y, object A", nameY, objA, {"X", "Y", "X+A"}},
    };
    for (const auto& c : cases) {
        auto center = make<ZoNotificationCenter>();
        std::vector<std::string> got;
        int me = 0, other = 0;
        auto reg = [&](const void* who, const char* label, ZoString* n, ZoObject* o) {
            std::string l = label;
            center->addObserver(who, [&got, l](ZoNotification*) { got.push_back(l); }, n, o);
        };
        reg(&me, "X", nameX, nullptr);
        reg(&me, "Y", nameY, nullptr);
        reg(&me, "X+A", nameX, objA);
        reg(&me, "Y+A", nameY, objA);
        reg(&other, "other X", nameX, nullptr);
        center->removeObserver(&me, c.name, c.object);
        // Posts all four pairs of name and object, so each registration that is left is heard at
        // least once. X+A, for one, is reached only by X with objA.
        for (ZoString* n : {nameX.get(), nameY.get()})
            for (ZoObject* o : {static_cast<ZoObject*>(objA.get()), static_cast<ZoObject*>(nullptr)})
                center->postNotificationName(n, o);
        std::vector<std::string> mine;
        // "other X" hears X with objA and X with null, hence the 2 expected below, whatever was
        // removed for me.
        int others = 0;
        for (auto& g : got) {
            if (g == "other X") {
                ++others;
                continue;
            }
            // A wildcard registration is heard more than once, such as X for both objects. Only
            // which ones are left matters, so repeats are dropped and both sides sorted.
            if (std::find(mine.begin(), mine.end(), g) == mine.end()) mine.push_back(g);
        }
        std::vector<std::string> want = c.left;
        std::sort(mine.begin(), mine.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(mine, want) << c.label;
        EXPECT_EQ(others, 2) << c.label;  // another observer is never touched
    }
}

TEST(ZoNotificationCenter, SelectorObserversAndRemovalThroughAnyBase) {
    auto center = make<ZoNotificationCenter>();
    auto listener = make<Listener>();
    center->addObserver(listener.get(), "noticed:", ZoStr("ping"), nullptr);
    // These are new strings, not the one registered, so the match rests on the text.
    center->postNotificationName(ZoStr("ping"), nullptr);
    center->postNotificationName(ZoStr("pong"), nullptr);
    EXPECT_EQ(listener->heard, std::vector<std::string>{"ping"});
    // The registration was made through a Listener pointer and is removed through a ZoObject
    // pointer. Both have to count as the same observer.
    center->removeObserver(static_cast<ZoObject*>(listener.get()));
    EXPECT_EQ(center->observerCount(), 0u);
}

TEST(ZoNotificationCenter, PostingUsesASnapshot) {
    auto center = make<ZoNotificationCenter>();
    auto name = ZoStr("N");
    std::vector<std::string> got;
    int first = 0, second = 0, late = 0;
    center->addObserver(&first, [&](ZoNotification*) {
        got.push_back("first");
        // A removal counts at once, even for an observer the running post has yet to reach, so
        // second stays silent. An addition waits for the next post, so late is heard only in the
        // second one.
        center->removeObserver(&second);
        center->addObserver(&late, [&](ZoNotification*) { got.push_back("late"); }, name, nullptr);
        center->removeObserver(&first);  // itself, while being called
    }, name, nullptr);
    center->addObserver(&second, [&](ZoNotification*) { got.push_back("second"); }, name, nullptr);
    center->postNotificationName(name, nullptr);
    EXPECT_EQ(got, std::vector<std::string>{"first"});
    got.clear();
    center->postNotificationName(name, nullptr);
    EXPECT_EQ(got, std::vector<std::string>{"late"});
}

TEST(ZoNotificationCenter, BlockObserversAndNotificationContents) {
    auto center = make<ZoNotificationCenter>();
    auto obj = ZoStr("sender");
    auto info = ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithInt(7), ZoStr("k"));
    Ref<ZoNotification> seen;
    // The null name takes any notification sent by obj. The block keeps a reference in seen, so
    // the notification can be examined after the post and after the removal. The token stands for
    // the observer when removing it.
    auto token = center->addObserverForName(nullptr, obj, [&](ZoNotification* n) { seen = n; });
    center->postNotificationName(ZoStr("hello"), obj, info);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->name()->isEqualToString("hello"));
    // Pointers are compared here: the notification hands on the very objects that were posted, not
    // equal ones.
    EXPECT_EQ(seen->object(), obj.get());
    EXPECT_EQ(seen->userInfo(), info.get());
    center->removeObserver(token.get());
    EXPECT_EQ(center->observerCount(), 0u);
    auto text = seen->description()->utf8();
    EXPECT_NE(text.find("hello"), std::string::npos) << text;
    EXPECT_NE(text.find("sender"), std::string::npos) << text;
}

TEST(ZoNotificationCenter, ConcurrentPostsAndRegistrations) {
    auto center = make<ZoNotificationCenter>();
    auto name = ZoStr("busy");
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    int steady = 0;
    // Registered before the threads start and never removed, so it is the one observer left at the
    // end.
    center->addObserver(&steady, [&](ZoNotification*) { ++calls; }, name, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop) center->postNotificationName(name, nullptr);
        });
    // Sized once and never grown, so each element keeps its own address as an observer identity.
    std::vector<int> churn(200);
    for (auto& c : churn) {
        center->addObserver(&c, [](ZoNotification*) {}, name, nullptr);
        center->removeObserver(&c);
    }
    while (calls.load() < 100) std::this_thread::yield();  // the posters did run meanwhile
    stop = true;
    // The posters use center, name and stop by reference, so they must end before these locals go.
    for (auto& t : threads) t.join();
    EXPECT_EQ(center->observerCount(), 1u);
    EXPECT_GT(calls.load(), 0);
}
