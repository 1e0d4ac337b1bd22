// The option scan as a table of argument lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DNCommandLine.hpp"
#include "DNUsage.hpp"
#include "pasta_temp.hpp"

using namespace dunmarch;

namespace {

// An empty exit means the scan lets the program go on; a value is the code to end with, 0 after
// help and 1 after a refusal.
struct Scan {
    std::optional<int> exit;
    DNCommandLineSettings s;
    std::string out;
};

Scan scan(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "OstrelDunmarch.exe");
    std::vector<char*> argv;
    // The pointers are taken only once the program name is in place, since the insert moves the
    // strings. The closing null is not counted in argc.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Scan r;
    std::istringstream in(input);
    std::ostringstream out;
    r.exit = DNScanCommandLine(static_cast<int>(args.size()), argv.data(), r.s, in, out);
    r.out = out.str();
    // The scan itself opens the --output file, so it is closed here. After this the tests may read
    // the other settings but not use s.output.
    if (r.s.output != stdout) std::fclose(r.s.output);
    return r;
}

}  // namespace

TEST(CommandLine, Table) {
    struct Row { std::vector<std::string> args; std::optional<int> exit; int action; };
    const Row rows[] = {
        {{}, std::nullopt, 0},
        {{"-b"}, std::nullopt, 1},
        {{"--backup", "-l"}, std::nullopt, 8},          // the last action option decides
        {{"--rest"}, std::nullopt, 2},                  // a unique prefix
        {{"--cloud", "ON"}, std::nullopt, 10},
        {{"--cloud=off"}, std::nullopt, 10},
        {{"--cloud", "maybe"}, 1, 10},
        {{"-q", "/x"}, 1, 0},
        {{"--root=/x", "-b"}, 1, 0},
        {{"-h", "-b"}, 0, 0},
        {{"-t", "x"}, std::nullopt, 0},                 // no -t: warned and ignored
        {{"stray", "-i", "words"}, std::nullopt, 7},
        {{"-E"}, std::nullopt, 11},
        {{"-e", "a", "-R", "b"}, std::nullopt, 5},
        {{"--output", "/nonexistent-dir/x"}, 1, 0},
    };
    // The action is checked on refused rows too, which shows where the scan stopped: "--cloud
    // maybe" has already set 10, while "--root=/x -b" ends before -b and leaves 0.
    for (const Row& r : rows) {
        std::string joined;
        for (const auto& a : r.args) joined += a + " ";
        Scan s = scan(r.args);
        EXPECT_EQ(s.exit, r.exit) << joined;
        EXPECT_EQ(s.s.action, r.action) << joined;
    }
}

TEST(CommandLine, Values) {
    // Both -e and -R fill relativePath, so the later "c/d" replaces "a/b".
    Scan s = scan({"-e", "a/b", "-R", "c/d", "-d", "7", "--target", "T", "-s", "S", "-D", "Dom", "-N", "x", "-I", "--cloud", "on"});
    EXPECT_EQ(s.s.relativePath.value_or(""), "c/d");
    EXPECT_EQ(s.s.deviceIdentifier, "7");
    EXPECT_EQ(s.s.targetIdentifier.value_or(""), "T");
    EXPECT_EQ(s.s.sourceIdentifier.value_or(""), "S");
    EXPECT_EQ(s.s.domainName, "Dom");
    EXPECT_TRUE(s.s.noPrompt);
    EXPECT_TRUE(s.s.createInfo);
    EXPECT_TRUE(s.s.cloudBackupState);
    Scan d = scan({"-b"});
    EXPECT_EQ(d.s.deviceIdentifier, "-1");
    EXPECT_EQ(d.s.domainName, "HomeDomain");
    EXPECT_FALSE(d.s.password);
}

TEST(CommandLine, PasswordsFromInput) {
    // Each "-" takes one line of the input in the order of the options, and the line end is
    // dropped whether it is CR LF or LF.
    Scan s = scan({"-C", "-", "-P", "-"}, "old secret\r\nnew secret\n");
    EXPECT_EQ(s.s.oldPassword.value_or("?"), "old secret");
    EXPECT_EQ(s.s.password.value_or("?"), "new secret");
    Scan plain = scan({"-P", "given"});
    EXPECT_EQ(plain.s.password.value_or("?"), "given");
    // With no input left the password is set but empty, which the fallback "?" tells apart from a
    // password never set.
    Scan none = scan({"-P", "-"}, "");
    EXPECT_EQ(none.s.password.value_or("?"), "");
}

TEST(CommandLine, HelpAndOutput) {
    Scan h = scan({"--help"});
    EXPECT_EQ(h.out, DNUsageText("OstrelDunmarch.exe"));
    teste::PastaTemp tmp;
    const std::string out = (tmp / "out.txt").string();
    // The unnamed stream closes at the end of this statement, so "old" is on disk before the scan
    // empties the file.
    std::ofstream(out, std::ios::binary) << "old";
    Scan o = scan({"--output", out, "-l"});
    EXPECT_FALSE(o.exit);
    EXPECT_EQ(std::filesystem::file_size(out), 0u);  // made empty
}
