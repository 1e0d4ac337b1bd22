// Class registry, messages by name, key-value coding and observing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

#include "zo/Zo.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoOperations.hpp"

using namespace zo;

namespace rttest {

// Small registered classes drive an object runtime: dictionary values are coded into typed fields
// and setters, messages are sent and exchanged by name, and observers receive change records.
// fillTable registers the keys and messages of Settings once per process, so tests that rely on
// them call it first. Class data is shared by the whole program, which is why an exchange of
// methods is undone within its test. The later tests make pooled objects of several sizes on many
// threads, and judge them by a byte pattern inside the object and by a count of live ones.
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
    // The factor of ten tells a call of the setter from a plain write to count: 4 sent under
    // "limit" leaves 40, with setterCalls at 1.
    void setLimit(int v) {
        ++setterCalls;
        count = v * 10;
    }
    // There is no owner field; the text lands in name, so a write under "owner" is read back
    // there.
    void setOwner(ZoString* s) { name = s; }
    // Keeps the key and drops the value, so a test can tell which keys had no entry in the table.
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
    // Writes one record as key=new/old, with "-" for a side the change dictionary lacks. A count
    // going from 0 to 5 gives "count=5/0".
    void observeValueForKeyPath(const ZoString* keyPath, ZoObject*, ZoDictionary* change, void*) override {
        ZoObject* now = change->objectForKey("new");
        ZoObject* old = change->objectForKey("old");
        seen.push_back(keyPath->utf8() + "=" + (now ? now->description()->utf8() : "-") + "/" +
                       (old ? old->description()->utf8() : "-"));
    }
};
ZO_DEFINE_CLASS(Watcher, ZoObject)

void fillTable() {
    // The static's initialiser runs once, and C++ makes later or concurrent callers wait for it,
    // so several tests may call this without registering anything twice.
    static bool done = [] {
        // field binds a key to a member directly, while setter routes the value through a method.
        // "limit" and "owner" match no member name, so only the setters can explain their effect.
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
        // The first argument fills %@ and the receiver's class name fills %s, so the reply shows
        // that both the receiver and the argument arrived.
        Settings::staticClass()->addMethod("describeWith:", [](ZoObject* self, ZoObject* arg, ZoObject*) -> Ref<ZoObject> {
            return ZoString::stringWithFormat("%s+%@", self->className().c_str(), arg);
        });
        // "one" and "two" differ only in their fixed replies, which makes an exchange of the two
        // visible.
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
    // A single entry also shows that "list", a known key given the wrong kind of value, did not
    // come through the undefined-key path.
    ASSERT_EQ(s->undefined.size(), 1u);
    EXPECT_EQ(s->undefined[0], "unknownKey");

    s->setValueForKey(ZoNumber::numberWithInt(4), "limit");
    EXPECT_EQ(s->setterCalls, 1);
    EXPECT_EQ(s->count, 40);
    s->setValueForKey(ZoStr("owner text"), "owner");
    EXPECT_EQ(s->name->utf8(), "owner text");

    // Reading a plain int field wraps it in a number object, and a bool field comes back as a
    // number that still knows it is boolean.
    auto v = cast<ZoNumber>(s->valueForKey("count"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->intValue(), 40);
    EXPECT_TRUE(cast<ZoNumber>(s->valueForKey("enabled"))->isBoolean());
    // An int has no way to hold nil, so the call raises, whereas an object field can be emptied.
    EXPECT_THROW(s->setValueForKey(nullptr, "count"), ZoRaised);  // nil for a plain value
    // ZoNull in a dictionary arrives as nil: an object field is cleared.
    s->setValuesForKeysWithDictionary(ZoDictionary::dictionaryWithPairs({{ZoStr("name"), ZoNull::null()}}));
    EXPECT_FALSE(s->name);
}

TEST(KeyValueCoding, KeyPathsThroughDictionaries) {
    // outer refers to inner itself, so the write through the path "inner.other" shows up when
    // inner is read directly.
    auto inner = ZoMutableDictionary::dictionary();
    inner->setObject(ZoStr("deep"), "leaf");
    auto outer = ZoMutableDictionary::dictionary();
    outer->setObject(inner, "inner");
    EXPECT_EQ(cast<ZoString>(outer->valueForKeyPath(ZoStr("inner.leaf")))->utf8(), "deep");
    outer->setValueForKeyPath(ZoStr("new"), ZoStr("inner.other"));
    EXPECT_EQ(cast<ZoString>(inner->objectForKey("other"))->utf8(), "new");
    // A path whose first step finds nothing answers nil and does not raise.
    EXPECT_FALSE(outer->valueForKeyPath(ZoStr("missing.leaf")));
}

namespace {
// A list-like view over a vector of its own: counting, reading and
// removing go through it, wherever the code holds it as a list.
class EvenView : public ZoMutableArray {
public:
    std::vector<Ref<ZoObject>> items;
    // Indexes in the order they were removed, which shows both that the override was reached and
    // how the caller walked.
    std::vector<ZoUInteger> removed;
    ZoUInteger count() const override { return items.size(); }
    ZoObject* objectAtIndex(ZoUInteger index) const override {
        // The check comes before the vector is indexed, since operator[] past the end is
        // undefined. The cast matches the argument to %llu.
        if (index >= items.size()) ZoException::raise(ZoRangeException, "index %llu", (unsigned long long)index);
        return items[index].get();
    }
    // Expects an index below count(). The index is logged first, then the erase shifts later items
    // down by one.
    void removeObjectAtIndex(ZoUInteger index) override {
        removed.push_back(index);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    }
};
// What code that knows only lists does: drops every other element.
void dropOdd(ZoMutableArray* list) {
    // The test and decrement in one step let an unsigned index go from count-1 down to 0 without
    // wrapping. Going backwards also keeps the lower indexes valid after a removal: with five
    // items, 3 goes first and then 1.
    for (ZoUInteger i = list->count(); i-- > 0;)
        if (i % 2 == 1) list->removeObjectAtIndex(i);
}
}  // namespace

TEST(Runtime, AListViewAnswersCountReadAndRemove) {
    auto view = make<EvenView>();
    for (const char* t : {"a", "b", "c", "d", "e"}) view->items.push_back(ZoStr(t));
    // Held as the base type, so the calls below reach the view only through virtual dispatch.
    ZoArray* asList = view.get();
    EXPECT_EQ(asList->count(), 5u);
    EXPECT_EQ(cast<ZoString>((*asList)[2])->utf8(), "c");
    EXPECT_THROW(asList->objectAtIndex(5), ZoRaised);
    dropOdd(view.get());
    EXPECT_EQ(view->removed, (std::vector<ZoUInteger>{3, 1}));
    ASSERT_EQ(asList->count(), 3u);
    // a, c and e remain, so c has moved from index 2 to index 1.
    EXPECT_EQ(cast<ZoString>(asList->objectAtIndex(1))->utf8(), "c");
}

TEST(Runtime, PreparedCallsOfNamedOperations) {
    // "join::times:" on Settings: the value, a text bound once, a count.
    ZoOperations::add(rttest::Settings::staticClass(), "join::times:", {ZoParameterObject, ZoParameterObject, ZoParameterInteger},
                      [](ZoObject*, const ZoArguments& a) -> Ref<ZoObject> {
                          std::string out;
                          // The pair of texts is repeated as often as the count says; zero or a
                          // negative count gives an empty string.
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
    // Parameter 0 is the value given to invokeWith, so the bound ones start at 1 and stay in place
    // for later invocations.
    call->bind(1, ZoArgument::of(ZoStr("+")));
    call->bind(2, ZoArgument::ofInteger(2));
    EXPECT_EQ(cast<ZoString>(call->invokeWith(ZoStr("a")))->utf8(), "a+a+");
    // A null value shows as "-", while the bound "+" and count of 2 still apply.
    EXPECT_EQ(cast<ZoString>(call->invokeWith(nullptr))->utf8(), "-+-+");
    // With three parameters the last index is 2, so 3 raises.
    EXPECT_THROW(call->bind(3, ZoArgument{}), ZoRaised);
    // One call serves two threads: each call has arguments of its own.
    std::atomic<int> wrong{0};
    // All binding is finished before the threads start; from here on they only invoke the shared
    // call.
    std::vector<std::thread> threads;
    for (const char* value : {"x", "y"})
        threads.emplace_back([&, value] {
            // For "x" the right answer is "x+x+". A mix-up of arguments between the threads would
            // put the other letter in it.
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
    // The exchange acts on the class and not on this one object, so it would outlast the test.
    ASSERT_TRUE(Settings::staticClass()->exchangeMethods("one", "two"));
    EXPECT_EQ(cast<ZoString>(s->performSelector("one"))->utf8(), "2");
    // Puts the replies back, because fillTable will not register them again for a later test.
    Settings::staticClass()->exchangeMethods("one", "two");
    EXPECT_EQ(cast<ZoString>(s->performSelector("one"))->utf8(), "1");
}

TEST(Runtime, ClassInitialisationRunsOnceAcrossThreads) {
    // Set before the first instance is made, so that the threads below race to trigger it.
    Lazy::staticClass()->setInitializer([](ZoClass*) { ++initRuns; });
    std::vector<std::thread> threads;
    // Eight threads make 50 instances each, 400 in all, yet the initialiser may count only one
    // run.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int k = 0; k < 50; ++k) ZoClass::classNamed("Lazy")->createInstance();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(initRuns.load(), 1);
    // The per-class lock is recursive.
    std::lock_guard<std::recursive_mutex> a(Lazy::staticClass()->lock());
    // The same thread takes the lock a second time, which a plain mutex does not allow.
    std::lock_guard<std::recursive_mutex> b(Lazy::staticClass()->lock());
}

TEST(Runtime, ReferenceCountsAreAtomic) {
    auto s = ZoStr("shared");
    std::vector<std::thread> threads;
    // Each closure holds a reference of its own, and the loops add 80000 retain and release pairs
    // on one object.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([s] {
            for (int k = 0; k < 10000; ++k) {
                Ref<ZoString> copy = s;
                (void)copy;
            }
        });
    for (auto& t : threads) t.join();
    // The closures are gone once their threads are joined, leaving s alone. A lost increment or
    // decrement would show as another number, or free the string early.
    EXPECT_EQ(s->retainCount(), 1u);
}

TEST(KeyValueObserving, AnnouncedChangesReachObservers) {
    fillTable();
    auto s = make<Settings>();
    auto w = make<Watcher>();
    s->addObserver(w, ZoStr("count"), ZoObject::ZoKeyValueObservingOptionNew | ZoObject::ZoKeyValueObservingOptionOld);
    // Must come before the write, as this is where the old value 0 can still be read. Assigning
    // the field directly announces nothing by itself.
    s->willChangeValueForKey(ZoStr("count"));
    s->count = 5;
    s->didChangeValueForKey(ZoStr("count"));
    s->didChangeValueForKey(ZoStr("ratio"));  // nobody watches it
    s->removeObserver(w, ZoStr("count"));
    // The observer has been removed, so this adds no second record.
    s->didChangeValueForKey(ZoStr("count"));
    ASSERT_EQ(w->seen.size(), 1u);
    EXPECT_EQ(w->seen[0], "count=5/0");
    // An observer that goes is forgotten.
    {
        // Destroyed at the end of the block while still registered. The announcement after it has
        // no expectation of its own; it passes by not reaching the dead object.
        auto gone = make<Watcher>();
        s->addObserver(gone, ZoStr("count"));
    }
    s->didChangeValueForKey(ZoStr("count"));
}

TEST(ZoLogTest, SinkTakesLines) {
    std::vector<std::string> lines;
    // The sink captures lines by reference, so the previous one, returned here, has to be restored
    // before lines goes out of scope.
    auto old = ZoLogSetSink([&](const ZoString* m) { lines.push_back(m->utf8()); });
    ZoLog("value %d of %@", 3, ZoStr("x"));
    ZoLogSetSink(old);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "value 3 of x");
}

// Pooled allocation: objects of a few sizes made and dropped in bulk, across
// threads, and after a thread's own blocks have gone back.
namespace {

// Constructions minus destructions. It is atomic because objects are dropped on other threads than
// the ones that made them.
std::atomic<int> pooledAlive{0};

struct PooledBase : ZoObject {
    ZO_POOLED_ALLOCATION
public:
    PooledBase() { ++pooledAlive; }
    ~PooledBase() override { --pooledAlive; }
    // Lets a list that mixes sizes be checked through the base type.
    virtual bool intact() const = 0;
};

// N bytes of its own, filled from a seed so that two objects sharing memory
// or a block handed out twice show as changed bytes.
template <std::size_t N>
struct Pooled : PooledBase {
    // Each byte is the low eight bits of seed * 31 + i. Seed 7 starts at 217 and wraps to 0 at
    // index 39.
    explicit Pooled(unsigned seed) : seed(seed) {
        for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<unsigned char>(seed * 31 + i);
    }
    bool intact() const override {
        for (std::size_t i = 0; i < N; ++i)
            if (bytes[i] != static_cast<unsigned char>(seed * 31 + i)) return false;
        return true;
    }
    // Kept in the same block as the bytes. As 31 is odd, a change to the seed's low byte shifts
    // the whole expected pattern and is noticed too.
    unsigned seed;
    unsigned char bytes[N];
};

using Maker = Ref<PooledBase> (*)(unsigned);
// One signature for all sizes, so that the makers fit in a single table of function pointers.
template <std::size_t N>
Ref<PooledBase> makePooled(unsigned seed) {
    return make<Pooled<N>>(seed);
}
// The largest pooled size exactly.
constexpr std::size_t kFull = detail::kLargestPooledSize - sizeof(PooledBase) - sizeof(unsigned);
// The subtraction above assumes no padding between or after the members; if some appears,
// compilation stops here.
static_assert(sizeof(Pooled<kFull>) == detail::kLargestPooledSize);
// Sizes through the first and last pooled sizes and past the largest.
const Maker kMakers[] = {makePooled<1>,   makePooled<8>,     makePooled<40>,    makePooled<88>,
                         makePooled<200>, makePooled<kFull>, makePooled<kFull + 1>, makePooled<kFull + 300>};

// Object i takes maker i % 8 and seed + i, so 20000 objects give 2500 of each size, with
// neighbours differing in both size and pattern.
std::vector<Ref<PooledBase>> makeMany(std::size_t count, unsigned seed) {
    std::vector<Ref<PooledBase>> v;
    for (std::size_t i = 0; i < count; ++i) v.push_back(kMakers[i % std::size(kMakers)](seed + static_cast<unsigned>(i)));
    return v;
}
::testing::AssertionResult allIntact(const std::vector<Ref<PooledBase>>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i]->intact()) return ::testing::AssertionFailure() << "object " << i << " changed";
        // A pooled block must suit any ordinary type, as memory from plain new does.
        if (reinterpret_cast<std::uintptr_t>(v[i].get()) % alignof(std::max_align_t) != 0)
            return ::testing::AssertionFailure() << "object " << i << " misaligned";
    }
    return ::testing::AssertionSuccess();
}

// Made and dropped as the thread ends, after its blocks went to the depot.
struct LateHolder {
    Ref<PooledBase> kept;
    ~LateHolder() {
        // Drops the object first and then allocates, so both a release and a new request happen
        // during thread exit.
        kept = nullptr;
        Ref<PooledBase> late = makePooled<40>(7);
        // Runs inside a destructor at thread exit, so a damaged object ends the process on the
        // spot.
        if (!late->intact()) std::abort();
    }
};

}  // namespace

TEST(PooledAllocation, BulkRoundsKeepEveryObjectApart) {
    // Measured against a starting value, so objects alive elsewhere would not disturb the result.
    const int before = pooledAlive.load();
    // More than a batch of each size, several times, dropped in the order
    // made and in the reverse order.
    for (int round = 0; round < 4; ++round) {
        auto v = makeMany(20000, static_cast<unsigned>(round) * 100000);
        // These stay alive while v is dropped, so memory wrongly shared with v would show in the
        // second check of w.
        auto w = makeMany(3000, 77);
        EXPECT_TRUE(allIntact(v));
        EXPECT_TRUE(allIntact(w));
        // Only the references change places; the objects stay at their addresses. Rounds 1 and 3
        // take this path.
        if (round % 2) std::reverse(v.begin(), v.end());
        v.clear();
        EXPECT_TRUE(allIntact(w));
    }
    EXPECT_EQ(pooledAlive.load(), before);
}

TEST(PooledAllocation, ObjectsMadeOnOneThreadAreDroppedOnAnother) {
    const int before = pooledAlive.load();
    // Sized before the threads start, so each writes its own element and nothing is reallocated
    // under another.
    std::vector<std::vector<Ref<PooledBase>>> made(4);
    {
        std::vector<std::thread> makers;
        for (unsigned t = 0; t < made.size(); ++t)
            makers.emplace_back([&made, t] {
#ifndef _WIN32
                // Windows has no pool (objects come from the heap), and
                // 32-bit MinGW runs thread_local destructors after the
                // thread's storage is gone.
                thread_local LateHolder holder;
                // The holder is constructed before this thread's first pooled allocation.
                // Thread-local objects are destroyed in reverse order of construction, so it
                // outlives those set up later.
                holder.kept = makePooled<88>(t);
#endif
                made[t] = makeMany(5000, t * 10000);
            });
        for (auto& th : makers) th.join();
    }
    // Each thread drops another's objects and makes more from what it freed.
    {
        std::vector<std::thread> droppers;
        for (unsigned t = 0; t < made.size(); ++t)
            droppers.emplace_back([&made, t] {
                // Thread t takes list t + 1 and thread 3 takes list 0, so each list has exactly
                // one thread dropping it.
                auto& theirs = made[(t + 1) % made.size()];
                EXPECT_TRUE(allIntact(theirs));
                theirs.clear();
                auto mine = makeMany(6000, t);
                EXPECT_TRUE(allIntact(mine));
            });
        for (auto& th : droppers) th.join();
    }
    // The ended threads' blocks serve here.
    auto v = makeMany(30000, 5);
    EXPECT_TRUE(allIntact(v));
    v.clear();
    // Joining waits for thread-local destructors as well, so the objects held to the end of a
    // thread are already counted out.
    EXPECT_EQ(pooledAlive.load(), before);
}
