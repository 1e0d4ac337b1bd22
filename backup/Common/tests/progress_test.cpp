// Progress messages: one per rise of the rounded percentage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DNProcessLinkProgressDelegate.hpp"
#include "zo/ZoNumber.hpp"

using namespace dunmarch;
using namespace zo;

namespace {
// Feeds percentages to a delegate and collects the numbers it passes to its callback. The callback
// is a plain function, so it leaves them in this shared list, emptied before each row.
std::vector<long long> sent;
int record(const ZoDictionary* m) {
    EXPECT_EQ(m->count(), 1u);
    sent.push_back(static_cast<ZoNumber*>(m->objectForKey(QVRBackupPercentageKey.get()))->longLongValue());
    return 0;
}
}  // namespace

TEST(Progress, RoundedRisesOnly) {
    struct Row { std::vector<double> in; std::vector<long long> out; };
    // 41.49 gives 41 and 41.5 gives 42; 0.49 stays at zero; a second 50 is no rise; a NaN is
    // skipped.
    const Row rows[] = {
        {{0.2, 0.7, 0.4, 1.6, 99.5}, {1, 2, 100}},
        {{41.49, 41.5}, {41, 42}},
        {{0.0, 0.49}, {}},
        {{50, 40, 50, 51}, {50, 51}},
        {{std::numeric_limits<double>::quiet_NaN(), 3}, {3}},
    };
    for (const Row& r : rows) {
        sent.clear();
        auto d = DNProcessLinkProgressDelegate::processLinkProgressDelegate(&record);
        for (double p : r.in) d->progressUpdatedWithPercentage(p, 12345);
        EXPECT_EQ(sent, r.out);
    }
}
