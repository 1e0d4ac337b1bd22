// The framework's log: categories and levels reach the sink; the assertion
// report logs and returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_support.hpp"
#include "tressel/HZDLog.hpp"
#include "tressel/HarloManager.hpp"

using namespace zo;
using namespace tressel;

namespace {
// Holds one log line as the sink received it. The first test puts in a sink that copies lines into
// a vector, makes one call of each kind, restores the old sink and then checks the copies. The
// second test puts a file that is no database where the truth should be and expects the manager to
// be unavailable, with a reason.
struct Line {
    std::string category;
    int level;
    std::string text;
};
}  // namespace

TEST(HZDLog, LinesAssertionsAndSwitches) {
    std::vector<Line> lines;
    // The sink refers to a local vector, so the old sink must be back before the test returns.
    auto old = HZDLogSetSink([&](const ZoString* c, int level, const ZoString* m) { lines.push_back({c->utf8(), level, m->utf8()}); });
    HZDLog(ZoStr("Cat"), HZDLogDebug, "value %d of %@", 7, ZoStr("x").get());
    // Both this report and the next must come back to the caller; if either ended the process, the
    // checks below would not run.
    HarloAssertFailed("nil != pDefaultUIManager", "file.cpp", 12, ZoStr("never initialized"));
    HarloThouShallNotSubclass(ZoStr("HarloUIManager"), nullptr, "conflictInformation");
    HZDLogSetSink(old);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].category, "Cat");
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].text, "value 7 of x");
    EXPECT_EQ(lines[1].level, 4);
    EXPECT_NE(lines[1].text.find("nil != pDefaultUIManager"), std::string::npos);
    EXPECT_NE(lines[1].text.find("never initialized"), std::string::npos);
    EXPECT_NE(lines[2].text.find("HarloUIManager"), std::string::npos);
    EXPECT_NE(lines[2].text.find("conflictInformation"), std::string::npos);

    HZDSetShouldDisableUIHelpers(true);
    EXPECT_TRUE(HZDShouldDisableUIHelpers());
    HZDSetShouldDisableUIHelpers(false);
    EXPECT_FALSE(HZDShouldDisableUIHelpers());
}

TEST(HZDLog, UnavailableFrameworkGivesAReason) {
    tressel::testing::TruthRoot root;
    // A truth file of a foreign format cannot be opened.
    {
        FILE* f = std::fopen((root.path() / "truth.db").string().c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("not a database at all, just text that fills the header page", f);
        std::fclose(f);
    }
    // Closes a truth that an earlier test may have left open, so that the manager has to open the
    // bad file.
    HarloManager::sharedManager()->closeTruth();
    Ref<ZoString> reason;
    EXPECT_FALSE(HarloManager::sharedManager()->isAvailable(&reason));
    EXPECT_TRUE(reason && reason->length() > 0);
}
