// The usage text, line by line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "DNUsage.hpp"

using namespace dunmarch;

// Compares the whole usage text for one program name with a literal copy, then walks through that
// copy to check its columns. The second part looks at the expected text, so it guards against a
// misaligned entry being copied into both places.
TEST(Usage, Text) {
    const std::string expected =
        "Usage: OstrelDunmarch.exe\n"
        "\n"
        "Action (one required):\n"
        "  -b, --backup             perform a backup\n"
        "  -r, --restore            perform a restore\n"
        "  -E, --erase              erase target device\n"
        "  -C, --change password    change backup password from the given old password\n"
        "  -e, --extract path       extracts a relative path to the current directory\n"
        "  -R, --remove path        removes a relative path from the backup\n"
        "  -f, --filename path      prints the filename in a backup of a relative path\n"
        "  -i, --info               display info about a backup\n"
        "  -I, --create-info        create a placeholder Info.plist file\n"
        "  -l, --list               list the contents of the backup\n"
        "\n"
        "Options:\n"
        "  -d, --device deviceid    device identifier (defaults to korrin)\n"
        "  -t, --target deviceid    target device identifier\n"
        "  -s, --source deviceid    source device identifier\n"
        "  -P, --password password  optional password when changing password or extracting files\n"
        "  -N, --no-pass-prompt     ignore terminal prompt for password\n"
        "  -D, --domain name        domain name for --extract (default \"HomeDomain\")\n"
        "  -o, --output path        output file for action (not logging)\n"
        "  -h, --help               print this message and exit\n";
    EXPECT_EQ(DNUsageText("OstrelDunmarch.exe"), expected);
    // Every entry line: two blanks, a 25-character column, the text.
    std::istringstream in(expected);
    // Entries are the lines starting with two blanks and a hyphen; headings and empty lines are
    // passed over.
    std::string line;
    int rows = 0;
    while (std::getline(in, line))
        if (line.rfind("  -", 0) == 0) {
            ++rows;
            // The text starts at index 27, so the line must reach past it before the two
            // characters are looked at. The longest option, "-P, --password password", has 23
            // characters and still leaves two blanks.
            ASSERT_GT(line.size(), 27u) << line;
            EXPECT_EQ(line[26], ' ') << line;
            EXPECT_NE(line[27], ' ') << line;
        }
    // Ten actions and eight options; without the count, a loop that matched no line would pass.
    EXPECT_EQ(rows, 18);
}
