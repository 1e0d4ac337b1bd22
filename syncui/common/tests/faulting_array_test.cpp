// The sliding window of the faulting array, with a data source that counts
// what it is asked.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "syncui/MutableFaultingArray.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace syncui;

namespace {

struct Counting : MutableFaultingArrayDataSource {
    std::map<int, int> asked;
    std::set<int> none;  // positions that have no entry
    Ref<ZoObject> objectAtIndex(std::int32_t i, MutableFaultingArray*) override {
        ++asked[i];
        if (none.count(i)) return nullptr;
        return ZoNumber::numberWithInt(i * 10);
    }
};

}  // namespace

struct WindowCase {
    const char* name;
    int capacity, spread;
    bool faultInSpread;
    int from, to;                 // index before and after the move
    std::set<int> noEntry;        // the source has nothing there
    std::set<int> askedOnMove;    // positions fetched by the move
    std::set<int> emptiedOnMove;  // filled before, empty after
};

class FaultingWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FaultingWindow, MovesAsThePartSays) {
    const auto& c = GetParam();
    Counting source;
    source.none = c.noEntry;
    auto a = MutableFaultingArray::initWithCapacity(c.capacity, c.spread, c.faultInSpread);
    a->setDataSource(&source);
    EXPECT_TRUE(source.asked.empty()) << "nothing is fetched at creation";
    a->setIndex(c.from);
    // The slots that hold entries before the move, as the source saw it.
    std::set<int> before;
    for (auto& [i, n] : source.asked)
        if (!c.noEntry.count(i)) before.insert(i);
    source.asked.clear();
    a->setIndex(c.to);
    std::set<int> asked;
    for (auto& [i, n] : source.asked) asked.insert(i);
    EXPECT_EQ(asked, c.askedOnMove);
    EXPECT_EQ(a->index(), c.to);
    // No-purge reads do not move the window: a slot still filled answers
    // without asking, an emptied one asks again.
    for (int i : before) {
        source.asked.clear();
        ZoObject* got = a->objectAtIndexNoPurge(i);
        bool emptied = c.emptiedOnMove.count(i) > 0;
        EXPECT_EQ(source.asked.count(i) > 0, emptied) << "slot " << i;
        EXPECT_TRUE(cast<ZoNumber>(got)) << "slot " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultingWindow,
    ::testing::Values(
        // Spread 2: 10 -> 11 empties 8 and fetches 13.
        WindowCase{"StepRight", 20, 2, true, 10, 11, {}, {13}, {8}},
        WindowCase{"StepLeft", 20, 2, true, 11, 10, {}, {8}, {13}},
        // Near the ends the window is clipped, when emptying and when fetching.
        WindowCase{"ClippedBelowZero", 20, 2, true, 1, 0, {}, {}, {3}},
        WindowCase{"ClippedAtTheEnd", 20, 2, true, 18, 19, {}, {}, {16}},
        // A jump empties the whole old window and fills the new one.
        WindowCase{"Jump", 20, 1, true, 2, 10, {}, {9, 10, 11}, {1, 2, 3}},
        // Without fault-in-spread only the position itself is fetched.
        WindowCase{"OnlyThePosition", 20, 2, false, 10, 11, {}, {11}, {}},
        // A source without an entry leaves the null marker; the next move
        // into the window asks again.
        WindowCase{"NilAskedAgain", 20, 1, true, 5, 6, {6}, {6, 7}, {4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultingArray, NoPurgePurgeAndReplace) {
    Counting source;
    auto a = MutableFaultingArray::initWithCapacity(10, 1, true);
    a->setDataSource(&source);
    EXPECT_EQ(a->capacity(), 10);
    EXPECT_EQ(a->index(), 0);
    EXPECT_TRUE(cast<ZoNumber>(a->objectAtIndex(5))->isEqual(ZoNumber::numberWithInt(50)));
    EXPECT_EQ(source.asked.size(), 3u);  // 4, 5, 6
    // No purge: 5's window stays, 9 alone is fetched.
    source.asked.clear();
    a->objectAtIndexNoPurge(9);
    EXPECT_EQ(source.asked.size(), 1u);
    EXPECT_EQ(a->index(), 9);
    source.asked.clear();
    a->objectAtIndexNoPurge(4);
    EXPECT_TRUE(source.asked.empty()) << "4 was kept";
    a->purge();
    a->objectAtIndexNoPurge(4);
    EXPECT_EQ(source.asked[4], 1) << "purged slots are fetched again";
    // Replace moves the window too, then takes the object.
    a->replaceObjectAtIndex(2, ZoStr("two"));
    EXPECT_TRUE(cast<ZoString>(a->objectAtIndexNoPurge(2)));
    a->replaceObjectAtIndex(3, nullptr);
    EXPECT_EQ(a->objectAtIndexNoPurge(3) == ZoNull::null(), false) << "an emptied slot is fetched again";
    // Without a source every slot stays the null marker.
    auto bare = MutableFaultingArray::initWithCapacity(3, 1, true);
    EXPECT_EQ(bare->objectAtIndex(1), ZoNull::null());
}
