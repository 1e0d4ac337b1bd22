// Friendly exceptions: the stack where an exception was made travels in its
// reason, and raising it logs both stacks.
#include <gtest/gtest.h>

#include "base/QLOLog.hpp"
#include "base/ZoException_QLO.hpp"
#include "base_support.hpp"

using namespace zo;
using namespace base;

namespace {
std::string text(ZoString* s) { return s ? s->utf8() : std::string(); }
}  // namespace

TEST(FriendlyExceptions, ReasonCarriesTheCreationStack) {
    // Made before the installation, so it shows what an untouched exception looks like; the last
    // lines of the test expect the same plain reason again.
    Ref<ZoException> before = ZoException::exceptionWithName(ZoStr("N"), ZoStr("plain"));
    EXPECT_EQ(before->description()->utf8(), "plain");

    // The gate has to be open before the switch is thrown, or the two "Using" lines would never
    // reach the capture.
    ZVL_SetLogLevel(3);
    base_teste::CapturedLog log;
    useQLOFriendlyExceptions(true);
    EXPECT_TRUE(qloFriendlyExceptionsInstalled());
    useQLOFriendlyExceptions(true);  // already so: only logged
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Using QLOFriendlyExceptions:YES", "Using QLOFriendlyExceptions:YES"}));

    // The info already holds a stack under the key, and the new stack must replace it.
    auto info = ZoDictionary::dictionaryWithPairs({{QLOFriendlyExceptionStackTraceKey.get(), ZoStr("old")}});
    Ref<ZoException> e = ZoException::exceptionWithName(ZoStr("N"), ZoStr("why"), info);
    const std::string reason = e->reason()->utf8();
    // rfind with position 0 can only match at the start, so this tests a prefix; the addresses
    // after it differ from run to run.
    EXPECT_EQ(reason.rfind("why\nWhere it all went wrong:\n    0x", 0), 0u) << reason;
    EXPECT_EQ(e->description()->utf8(), reason);
    EXPECT_NE(text(_qloFriendlyStackTrace(e)), "old");

    // For this name the heading is added without any frames, and raising it further down logs
    // nothing.
    Ref<ZoException> quiet = ZoException::exceptionWithName(ZoStr("ZoAccessibilityException"), ZoStr("q"));
    EXPECT_EQ(quiet->reason()->utf8(), "q\nWhere it all went wrong:\n");

    log.clear();
    try {
        e->raise();
    } catch (const ZoRaised&) {
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.messages()[0].find("##### RE-RAISE N: why\nWhere it all went wrong:\n"), std::string::npos);
    log.clear();
    try {
        quiet->raise();
    } catch (const ZoRaised&) {
    }
    EXPECT_TRUE(log.lines().empty());

    // The switch acts on the whole process, so it is undone here.
    useQLOFriendlyExceptions(false);
    EXPECT_FALSE(qloFriendlyExceptionsInstalled());
    EXPECT_EQ(ZoException::exceptionWithName(ZoStr("N"), ZoStr("plain"))->reason()->utf8(), "plain");
    ZVL_SetLogLevel(0);
}

