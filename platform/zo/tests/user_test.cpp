// The user name: the account's, or the test setting's.
#include "zo/ZoUser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace zo;

// Gathers everything the command prints and drops trailing newlines. If popen fails the result
// stays empty, which the test's ASSERT catches before any comparison.
std::string accountFromId() {
    std::string out;
    if (FILE* p = popen("id -un", "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(UserName, IsTheAccountNameUnlessTheSettingNamesAnother) {
    unsetenv("ZO_USER_NAME");
    std::string account = accountFromId();
    ASSERT_FALSE(account.empty());
    EXPECT_EQ(ZoUserName()->utf8(), account);

    setenv("ZO_USER_NAME", "Ännchen Other", 1);
    EXPECT_EQ(ZoUserName()->utf8(), "Ännchen Other");
    // Ä takes two bytes in UTF-8, so the text has 14 bytes but a length of 13.
    EXPECT_EQ(ZoUserName()->length(), 13u);
    // A setting that is present but empty counts as unset.
    setenv("ZO_USER_NAME", "", 1);
    EXPECT_EQ(ZoUserName()->utf8(), account);
    unsetenv("ZO_USER_NAME");
}

}  // namespace
