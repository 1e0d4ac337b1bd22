// Class registry, messages by name, key-value coding and observing.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zo/Zo.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoOperations.hpp"

using namespace zo;

namespace rttest {

enum class Mode : int { Off = 0, On = 1 };

class Settings : public ZoObject {
    ZO_DECLARE_CLASS(Settings)
public:
    Settings() = default;
    Ref<ZoString> name;
    Ref<ZoArray> list;
    int count = 0;
    bool enabled = false;
    double ratio = 0;
    unsigned long long big = 0;
    Mode mode = Mode::Off;
    int setterCalls = 0;
    std::vector<std::string> undefined;
    void setLimit(int v) {
        ++setterCalls;
        count = v * 10;
    }
    void setOwner(ZoString* s) { name = s; }
    void setValueForUndefinedKey(ZoObject*, const ZoString* key) override { undefined.push_back(key->utf8()); }
};
ZO_DEFINE_CLASS(Settings, ZoObject)

std::atomic<int> initRuns{0};

class Lazy : public ZoObject {
    ZO_DECLARE_CLASS(Lazy)
public:
    Lazy() = default;
};
ZO_DEFINE_CLASS(Lazy, ZoObject)

class Watcher : public ZoObject {
    ZO_DECLARE_CLASS(Watcher)
public:
    Watcher() = default;
    std::vector<std::string> seen;
    void observeValueForKeyPath(const ZoString* keyPath, ZoObject*, ZoDictionary* change, void*) override {
        ZoObject* now = change->objectForKey("new");
        ZoObject* old = change->objectForKey("old");
        seen.push_back(keyPath->utf8() + "=" + (now ? now->description()->utf8() : "-") + "/" +
                       (old ? old->description()->utf8() : "-"));
    }
};
ZO_DEFINE_CLASS(Watcher, ZoObject)

void fillTable() {
    static bool done = [] {
        ZoKeyTable<Settings>(Settings::staticClass())
            .field("name", &Settings::name)
            .field("list", &Settings::list)
            .field("count", &Settings::count)
            .field("enabled", &Settings::enabled)
            .field("ratio", &Settings::ratio)
            .field("big", &Settings::big)
            .field("mode", &Settings::mode)
            .setter("limit", &Settings::setLimit)
            .setter("owner", &Settings::setOwner);
        Settings::staticClass()->addMethod("describeWith:", [](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
            return ZoString::stringWithFormat("%s+%@", self->className().c_str(), arg);
        });
        Settings::staticClass()->addMethod("one", [](ZoObject*, ZoObject*, ZoObject*) -> Ref<ZoObject> { return ZoStr("1"); });
        Settings::staticClass()->addMethod("two", [](ZoObject*, ZoObject*, ZoObject*) -> Ref<ZoObject> { return ZoStr("2"); });
        return true;
    }();
    (void)done;
}

}  // namespace rttest

using namespace rttest;

TEST(KeyValueCoding, TypedFieldsAndSettersFromADictionary) {
    fillTable();
    auto s = make<Settings>();
    auto config = ZoDictionary::dictionaryWithPairs({
        {ZoStr("name"), ZoStr("phone")},
        {ZoStr("count"), ZoStr("12")},            // a text read as a number
        {ZoStr("enabled"), ZoNumber::numberWithBool(true)},
        {ZoStr("ratio"), ZoNumber::numberWithInt(3)},
        {ZoStr("big"), ZoNumber::numberWithUnsignedLongLong(UINT64_MAX)},
        {ZoStr("mode"), ZoNumber::numberWithInt(1)},
        {ZoStr("list"), ZoStr("not a list")},     // wrong kind: ignored
        {ZoStr("unknownKey"), ZoStr("x")},
    });
    s->setValuesForKeysWithDictionary(config);
    EXPECT_EQ(s->name->utf8(), "phone");
    EXPECT_EQ(s->count, 12);
    EXPECT_TRUE(s->enabled);
    EXPECT_EQ(s->ratio, 3.0);
    EXPECT_EQ(s->big, UINT64_MAX);
    EXPECT_EQ(s->mode, Mode::On);
    EXPECT_FALSE(s->list);
    ASSERT_EQ(s->undefined.size(), 1u);
    EXPECT_EQ(s->undefined[0], "unknownKey");

    s->setValueForKey(ZoNumber::numberWithInt(4), "limit");
    EXPECT_EQ(s->setterCalls, 1);
    EXPECT_EQ(s->count, 40);
    s->setValueForKey(ZoStr("owner text"), "owner");
    EXPECT_EQ(s->name->utf8(), "owner text");

    auto v = cast<ZoNumber>(s->valueForKey("count"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->intValue(), 40);
    EXPECT_TRUE(cast<ZoNumber>(s->valueForKey("enabled"))->isBoolean());
    EXPECT_THROW(s->setValueForKey(nullptr, "count"), ZoRaised);  // nil for a plain value
    // ZoNull in a dictionary arrives as nil: an object field is cleared.
    s->setValuesForKeysWithDictionary(ZoDictionary::dictionaryWithPairs({{ZoStr("name"), ZoNull::null()}}));
    EXPECT_FALSE(s->name);
}

TEST(KeyValueCoding, KeyPathsThroughDictionaries) {
    auto inner = ZoMutableDictionary::dictionary();
    inner->setObject(ZoStr("deep"), "leaf");
    auto outer = ZoMutableDictionary::dictionary();
    outer->setObject(inner, "inner");
    EXPECT_EQ(cast<ZoString>(outer->valueForKeyPath(ZoStr("inner.leaf")))->utf8(), "deep");
    outer->setValueForKeyPath(ZoStr("new"), ZoStr("inner.other"));
    EXPECT_EQ(cast<ZoString>(inner->objectForKey("other"))->utf8(), "new");
    EXPECT_FALSE(outer->valueForKeyPath(ZoStr("missing.leaf")));
}

namespace {
// A list-like view over a vector of its own: counting, reading and
// removing go through it, wherever the code holds it as a list.
class EvenView : public ZoMutableArray {
public:
    std::vector<Ref<ZoObject>> items;
    std::vector<ZoUInteger> removed;
    ZoUInteger count() const override { return items.size(); }
    ZoObject* objectAtIndex(ZoUInteger index) const override {
        if (index >= items.size()) ZoException::raise(ZoRangeException, "index %llu", (unsigned long long)index);
        return items[index].get();
    }
    void removeObjectAtIndex(ZoUInteger index) override {
        removed.push_back(index);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    }
};
// What code that knows only lists does: drops every other element.
void dropOdd(ZoMutableArray* list) {
    for (ZoUInteger i = list->count(); i-- > 0;)
        if (i % 2 == 1) list->removeObjectAtIndex(i);
}
}  // namespace

TEST(Runtime, AListViewAnswersCountReadAndRemove) {
    auto view = make<EvenView>();
    for (const char* t : {"a", "b", "c", "d", "e"}) view->items.push_back(ZoStr(t));
    ZoArray* asList = view.get();
    EXPECT_EQ(asList->count(), 5u);
    EXPECT_EQ(cast<ZoString>((*asList)[2])->utf8(), "c");
    EXPECT_THROW(asList->objectAtIndex(5), ZoRaised);
    dropOdd(view.get());
    EXPECT_EQ(view->removed, (std::vector<ZoUInteger>{3, 1}));
    ASSERT_EQ(asList->count(), 3u);
    EXPECT_EQ(cast<ZoString>(asList->objectAtIndex(1))->utf8(), "c");
}

TEST(Runtime, PreparedCallsOfNamedOperations) {
    // "join::times:" on Settings: the value, a text bound once, a count.
    ZoOperations::add(rttest::Settings::staticClass(), "join::times:", {ZoParameterObject, ZoParameterObject, ZoParameterInteger},
                      [](ZoObject*, const ZoArguments& a) -> Ref<ZoObject> {
                          std::string out;
                          for (ZoInteger i = 0; i < a[2].integer; ++i)
                              out += (a[0].object ? cast<ZoString>(a[0].object.get())->utf8() : "-") +
                                     (a[1].object ? cast<ZoString>(a[1].object.get())->utf8() : "?");
                          return ZoStr(out);
                      });
    auto target = make<rttest::Settings>();
    EXPECT_FALSE(ZoPreparedCall::callWithTarget(target, "describeWith:"));  // a message, not an operation
    auto call = ZoPreparedCall::callWithTarget(target, "join::times:");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->numberOfParameters(), 3u);
    EXPECT_EQ(call->kindOfParameter(2), ZoParameterInteger);
    EXPECT_EQ(cast<ZoString>(call->invokeWith(ZoStr("a")))->utf8(), "");  // unbound count is 0
    call->bind(1, ZoArgument::of(ZoStr("+")));
    call->bind(2, ZoArgument::ofInteger(2));
    EXPECT_EQ(cast<ZoString>(call->invokeWith(ZoStr("a")))->utf8(), "a+a+");
    EXPECT_EQ(cast<ZoString>(call->invokeWith(nullptr))->utf8(), "-+-+");
    EXPECT_THROW(call->bind(3, ZoArgument{}), ZoRaised);
    // One call serves two threads: each call has arguments of its own.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const char* value : {"x", "y"})
        threads.emplace_back([&, value] {
            for (int i = 0; i < 2000; ++i)
                if (cast<ZoString>(call->invokeWith(ZoStr(value)))->utf8() != std::string(value) + "+" + value + "+") ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Runtime, MessagesByNameAndExchange) {
    fillTable();
    auto s = make<Settings>();
    EXPECT_TRUE(s->respondsToSelector("describeWith:"));
    EXPECT_FALSE(s->respondsToSelector("nothing"));
    EXPECT_EQ(cast<ZoString>(s->performSelector("describeWith:", ZoStr("x")))->utf8(), "Settings+x");
    EXPECT_THROW(s->performSelector("nothing"), ZoRaised);
    ASSERT_TRUE(Settings::staticClass()->exchangeMethods("one", "two"));
    EXPECT_EQ(cast<ZoString>(s->performSelector("one"))->utf8(), "2");
    Settings::staticClass()->exchangeMethods("one", "two");
    EXPECT_EQ(cast<ZoString>(s->performSelector("one"))->utf8(), "1");
}

TEST(Runtime, ClassInitialisationRunsOnceAcrossThreads) {
    Lazy::staticClass()->setInitializer([](ZoClass*) { ++initRuns; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int k = 0; k < 50; ++k) ZoClass::classNamed("Lazy")->createInstance();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(initRuns.load(), 1);
    // The per-class lock is recursive.
    std::lock_guard<std::recursive_mutex> a(Lazy::staticClass()->lock());
    std::lock_guard<std::recursive_mutex> b(Lazy::staticClass()->lock());
}

TEST(Runtime, ReferenceCountsAreAtomic) {
    auto s = ZoStr("shared");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([s] {
            for (int k = 0; k < 10000; ++k) {
                Ref<ZoString> copy = s;
                (void)copy;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s->retainCount(), 1u);
}

TEST(KeyValueObserving, AnnouncedChangesReachObservers) {
    fillTable();
    auto s = make<Settings>();
    auto w = make<Watcher>();
    s->addObserver(w, ZoStr("count"), ZoObject::ZoKeyValueObservingOptionNew | ZoObject::ZoKeyValueObservingOptionOld);
    s->willChangeValueForKey(ZoStr("count"));
    s->count = 5;
    s->didChangeValueForKey(ZoStr("count"));
    s->didChangeValueForKey(ZoStr("ratio"));  // nobody watches it
    s->removeObserver(w, ZoStr("count"));
    s->didChangeValueForKey(ZoStr("count"));
    ASSERT_EQ(w->seen.size(), 1u);
    EXPECT_EQ(w->seen[0], "count=5/0");
    // An observer that goes is forgotten.
    {
        auto gone = make<Watcher>();
        s->addObserver(gone, ZoStr("count"));
    }
    s->didChangeValueForKey(ZoStr("count"));
}

TEST(ZoLogTest, SinkTakesLines) {
    std::vector<std::string> lines;
    auto old = ZoLogSetSink([&](const ZoString* m) { lines.push_back(m->utf8()); });
    ZoLog("value %d of %@", 3, ZoStr("x"));
    ZoLogSetSink(old);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "value 3 of x");
}
