// Time ranges: bounds, inclusion at the edges, set operations, merging,
// in-place durations and archives.
#include <gtest/gtest.h>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALTimeRange.hpp"
#include "calendar_support.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoData.hpp"

using zo::Ref;
using namespace calcore;

namespace {

// In GMT each day lasts 86400 seconds, so expected durations are plain multiples. The day may
// exceed 31 and then runs on into February, which the minus test relies on.
Ref<CALDate> jan(int day, int hour = 0) {
    return CALDateTime::dateWithYear(2024, 1, static_cast<std::uint32_t>(day), static_cast<std::uint32_t>(hour), 0, 0,
                                     zo::ZoTimeZone::timeZoneWithName("GMT").get());
}
Ref<CALTimeRange> days(int a, int b) { return CALTimeRange::timeRangeWithStartDate(jan(a).get(), jan(b).get()); }
// A null range and an open end both get a text, so a missing result can be compared like any other
// and shows readably in a failure.
std::string show(const CALTimeRange* r) {
    if (!r) return "none";
    return caltest::local(r->startDate()) + " - " + (r->endDate() ? caltest::local(r->endDate()) : "+inf");
}

// The range starts at the midnight before 15:20 and ends at the one after. Paris changes no clock
// on that day, so the duration is exactly 86400 seconds.
TEST(TimeRange, DayEnglobingRunsToTheNextMidnightIncluded) {
    auto d = CALDateTime::dateWithYear(2024, 3, 10, 15, 20, 0, zo::ZoTimeZone::timeZoneWithName("Europe/Paris").get());
    auto r = CALTimeRange::timeRangeForDayEnglobing(d.get());
    EXPECT_EQ(show(r.get()), "2024-03-10 00:00:00 - 2024-03-11 00:00:00");
    // The end bound counts as inside, so the midnight of 11 March still belongs to the range of
    // the 10th.
    EXPECT_TRUE(r->includesDate(r->endDate()));
    EXPECT_EQ(r->duration()->rawInterval(), 86400.0);
}

// The rows take the start, an inner day, the end and a day after. The start is refused only when
// both bounds are excluded, while the end is accepted only by the plain test.
TEST(TimeRange, InclusionTestsDifferOnlyAtTheBounds) {
    auto r = days(1, 5);
    struct Row {
        Ref<CALDate> d;
        bool plain, excludingEnd, excludingBounds;
    } rows[] = {
        {jan(1), true, true, false},
        {jan(3), true, true, true},
        {jan(5), true, false, false},
        {jan(6), false, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(r->includesDate(row.d.get()), row.plain) << caltest::local(row.d.get());
        EXPECT_EQ(r->includesDateExcludingEndDate(row.d.get()), row.excludingEnd) << caltest::local(row.d.get());
        EXPECT_EQ(r->includesDateExcludingBounds(row.d.get()), row.excludingBounds) << caltest::local(row.d.get());
    }
}

TEST(TimeRange, UnboundedRangeIncludesEverythingAfterItsStart) {
    auto r = CALTimeRange::timeRangeUnboundedWithStartDate(jan(3).get());
    EXPECT_TRUE(r->isInfinite());
    EXPECT_FALSE(r->isPonctual());
    // With no end to compare against, even the farthest date is inside; only the start can exclude
    // one, as 2 January shows.
    EXPECT_TRUE(r->includesDate(CALDateTime::distantFuture().get()));
    EXPECT_FALSE(r->includesDate(jan(2).get()));
    EXPECT_NE(r->description()->UTF8String(), nullptr);
    EXPECT_NE(std::string(r->description()->UTF8String()).find(",+inf]"), std::string::npos);
    EXPECT_TRUE(CALTimeRange::timeRangeUnbounded()->includesDate(jan(1).get()));
}

TEST(TimeRange, IntersectionTests) {
    EXPECT_TRUE(days(1, 5)->intersectsTimeRange(days(1, 5).get()));
    // Equal ranges share their whole inside, so leaving out the bounds does not make them
    // disjoint.
    EXPECT_TRUE(days(1, 5)->intersectsTimeRangeExcludingBounds(days(1, 5).get()));
    EXPECT_TRUE(days(1, 5)->intersectsTimeRangeExcludingUpperBound(days(1, 5).get()));
    // Sharing one bound only.
    EXPECT_TRUE(days(1, 5)->intersectsTimeRange(days(5, 8).get()));
    // The two ranges have only the instant of 5 January in common, and here that is a bound of
    // both.
    EXPECT_FALSE(days(1, 5)->intersectsTimeRangeExcludingBounds(days(5, 8).get()));
    // The order of receiver and argument matters: the shared instant is the receiver's start and
    // the argument's end, and it still counts as an intersection.
    EXPECT_TRUE(days(5, 8)->intersectsTimeRangeExcludingUpperBound(days(1, 5).get()));
    EXPECT_FALSE(days(1, 5)->intersectsTimeRange(days(6, 8).get()));
    EXPECT_TRUE(days(1, 10)->includesOrEqualsTimeRange(days(1, 10).get()));
    // Strict inclusion refuses an equal range, which is what separates it from the test above.
    EXPECT_FALSE(days(1, 10)->strictlyIncludesTimeRange(days(1, 10).get()));
    EXPECT_TRUE(days(1, 10)->strictlyIncludesTimeRange(days(2, 9).get()));
    // A range without end cannot fit in a bounded one, even though it starts inside it.
    EXPECT_FALSE(days(1, 10)->includesOrEqualsTimeRange(CALTimeRange::timeRangeUnboundedWithStartDate(jan(2).get()).get()));
}

TEST(TimeRange, UnionIntersectionAndMinus) {
    // The union spans the gap: 1-2 with 5-6 gives 1-6, including days that neither range held.
    EXPECT_EQ(show(days(1, 2)->union_(days(5, 6).get()).get()), show(days(1, 6).get()));
    // Disjoint ranges intersect in null, not in an empty range.
    EXPECT_EQ(days(1, 2)->intersection(days(5, 6).get()), nullptr);
    EXPECT_EQ(show(days(1, 5)->intersection(days(3, 8).get()).get()), show(days(3, 5).get()));
    // Each row is cut out of 1-31 January. Cutting 10-20 leaves 1-10 and 20-31, and a cut equal to
    // the range leaves nothing. When one piece remains it comes first, even if it is the later
    // part: cutting 0-5 gives 5-31 as first and null as second.
    struct Row {
        int a, b;
        std::string first, second;
    } rows[] = {
        {10, 20, show(days(1, 10).get()), show(days(20, 31).get())},
        {1, 31, "none", "none"},
        {20, 40, show(days(1, 20).get()), "none"},  // 40 January is 9 February
        {0, 5, show(days(5, 31).get()), "none"},
    };
    for (const auto& row : rows) {
        auto [first, second] = days(1, 31)->minus(days(row.a, row.b).get());
        EXPECT_EQ(show(first.get()), row.first) << row.a << "-" << row.b;
        EXPECT_EQ(show(second.get()), row.second) << row.a << "-" << row.b;
    }
    // Disjoint: the receiver itself.
    auto r = days(1, 3);
    // Pointers are compared on purpose: with nothing to cut, minus hands back the same object and
    // makes no new range.
    EXPECT_EQ(r->minus(days(5, 6).get()).first.get(), r.get());
}

TEST(TimeRange, SimplifyMergesSortedOverlapsInOnePass) {
    // 1-5 and 3-8 grow into 1-8, which already covers 4-6; 10-12 starts after that and stays
    // apart.
    auto sorted = zo::ZoArray::arrayWithObjects({days(1, 5).get(), days(3, 8).get(), days(4, 6).get(), days(10, 12).get()});
    auto merged = CALTimeRange::simplifyOverlappingTimeRanges(sorted.get());
    ASSERT_EQ(merged->count(), 2u);
    EXPECT_EQ(show(static_cast<CALTimeRange*>(merged->objectAtIndex(0))), show(days(1, 8).get()));
    EXPECT_EQ(show(static_cast<CALTimeRange*>(merged->objectAtIndex(1))), show(days(10, 12).get()));
    // The input is not sorted for the caller: 10-12 keeps its first place, and the count of 2
    // comes from 1-5 and 3-8 merging behind it.
    auto unsorted = zo::ZoArray::arrayWithObjects({days(10, 12).get(), days(1, 5).get(), days(3, 8).get()});
    auto kept = CALTimeRange::simplifyOverlappingTimeRanges(unsorted.get());
    ASSERT_EQ(kept->count(), 2u);
    EXPECT_EQ(show(static_cast<CALTimeRange*>(kept->objectAtIndex(0))), show(days(10, 12).get()));
    // Touching ranges merge.
    auto touching = zo::ZoArray::arrayWithObjects({days(1, 5).get(), days(5, 7).get()});
    EXPECT_EQ(CALTimeRange::simplifyOverlappingTimeRanges(touching.get())->count(), 1u);
    // An empty list gives an empty list, not null.
    EXPECT_EQ(CALTimeRange::simplifyOverlappingTimeRanges(zo::ZoArray::array().get())->count(), 0u);
}

TEST(TimeRange, MutableRangeChangesItsDurationInPlace) {
    auto r = CALMutableTimeRange::initWithStartDate(jan(1).get(), jan(2).get());
    // Held from before the end moves and read afterwards: the same object then shows three days, 1
    // to 4 January. Whoever keeps a mutable range's duration sees it change.
    Ref<CALDuration> before(r->duration());
    auto end = jan(4);
    r->setEndDateNoCopy(end.get());
    EXPECT_EQ(before->rawInterval(), 3 * 86400.0);
    EXPECT_EQ(r->endDate(), end.get());  // kept, not copied
    auto open = CALMutableTimeRange::initUnboundedWithStartDate(jan(1).get());
    // An open range has no duration object at all; it appears once an end is set, so callers must
    // expect null until then.
    EXPECT_EQ(open->duration(), nullptr);
    open->setEndDateNoCopy(jan(3).get());
    ASSERT_NE(open->duration(), nullptr);
    EXPECT_EQ(open->duration()->rawInterval(), 2 * 86400.0);
    // Copies keep the class.
    EXPECT_NE(zo::cast<CALMutableTimeRange>(r->copy()), nullptr);
    // The cast gives null for another class, so this shows that copying an immutable range does
    // not make it mutable.
    EXPECT_EQ(zo::cast<CALMutableTimeRange>(days(1, 2)->copy()), nullptr);
}

TEST(TimeRange, ShiftRoundAndEquality) {
    // Both bounds move by three days, so the length stays the same: 1-2 becomes 4-5.
    auto shifted = CALTimeRange::timeRangeFromTimeRange(days(1, 2).get(), CALDuration::durationWithDays(3).get());
    EXPECT_TRUE(shifted->isEqualTo(days(4, 5).get()));
    EXPECT_FALSE(shifted->isEqualTo(days(4, 6).get()));
    // The start goes back to its midnight and the end forward to the next one: 1 January 10:00 to
    // 2 January 10:00 becomes 1 to 3 January.
    auto rounded = CALTimeRange::timeRangeFromTimeRangeRoundedToFullDays(
        CALTimeRange::timeRangeWithStartDate(jan(1, 10).get(), jan(2, 10).get()).get());
    EXPECT_EQ(show(rounded.get()), show(days(1, 3).get()));
    auto withDuration = CALTimeRange::timeRangeWithStartDate(jan(1).get(), CALDuration::durationWithDays(2).get());
    EXPECT_EQ(show(withDuration.get()), show(days(1, 3).get()));
    EXPECT_TRUE(CALTimeRange::timeRangeWithStartDate(jan(1).get(), jan(1).get())->isPonctual());
}

TEST(TimeRange, ArchivesKeepTheThreeFields) {
    for (bool keyed : {true, false}) {
        // The second range has no end, so both archive formats must also carry a missing date.
        for (auto r : {days(1, 5), CALTimeRange::timeRangeUnboundedWithStartDate(jan(2).get())}) {
            Ref<zo::ZoObject> back = keyed ? zo::ZoKeyedUnarchiver::unarchiveObjectWithData(zo::ZoKeyedArchiver::archivedDataWithRootObject(r.get()))
                                           : zo::ZoUnarchiver::unarchiveObjectWithData(zo::ZoArchiver::archivedDataWithRootObject(r.get()));
            auto range = zo::cast<CALTimeRange>(back);
            ASSERT_NE(range, nullptr);
            EXPECT_TRUE(range->isEqualTo(r.get())) << keyed;
            // Checked apart from equality, so that the loss of this property shows whatever
            // isEqualTo compares.
            EXPECT_EQ(range->isInfinite(), r->isInfinite());
        }
    }
}

}  // namespace
