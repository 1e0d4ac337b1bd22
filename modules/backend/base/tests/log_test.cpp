// The level gate, the writer, the crash routine, stack listings and the hex dump.
#include <gtest/gtest.h>

#include "morte.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoException_QLO.hpp"
#include "base_support.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoUserDefaults.hpp"

using namespace zo;
using namespace base;
using base_teste::CapturedLog;

namespace {

// The main bundle is made once per process, on first use, wherever
// ZO_MAIN_BUNDLE_PATH points then: before any case runs (in whatever order),
// it is made in a folder of the program's own, whose Info.plist each case
// sets itself. A death test's child on Windows is a new run of the program:
// it takes its parent's folder.
class MainBundleFolder : public ::testing::Environment {
public:
    static const std::filesystem::path& path() { return path_; }
    void SetUp() override {
        // The path is kept if the environment is set up again in the same process, as when the
        // tests are repeated, because the main bundle made the first time still points there.
        if (path_.empty()) {
            if (const char* inherited = std::getenv("LOG_TEST_MAIN_BUNDLE"); inherited && *inherited) {
                path_ = inherited;
            } else {
                // Only the process that made the folder owns it. One that inherited the path holds
                // no such object and so doesn't remove the folder while its parent still needs it.
                static teste::PastaTemp owned;  // removed at exit
                path_ = owned / "Main.bundle";
                std::filesystem::create_directories(path_);
                ::setenv("LOG_TEST_MAIN_BUNDLE", path_.string().c_str(), 1);
            }
        }
        ::setenv("ZO_MAIN_BUNDLE_PATH", path_.string().c_str(), 1);
        // The call is made for its effect: it creates the bundle now, while the variable set just
        // above points to the right folder.
        ZoBundle::mainBundle();
    }

private:
    static inline std::filesystem::path path_;
};
// The initializer registers the environment before main starts the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kMainBundleFolder =
    ::testing::AddGlobalTestEnvironment(new MainBundleFolder);

// Preferences in a folder of the test's own, the main bundle without an
// identifier unless the case gives it one, and a fixed program name.
class LogLevelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZO_PREFERENCES_DIR", (dir_ / "prefs").string().c_str(), 1);
        // The caches are dropped after the variable has changed, so the next read comes from this
        // case's folder and not from values kept for the one before.
        ZoPreferences::dropCaches();
        ZoProcessInfo::processInfo()->setProcessName(ZoStr("qlo-log-test"));
        // 999 stands for "not decided yet": the next ZVL_LogLevel call reads the preferences
        // again. Any other number set here would stop it from doing so.
        ZVL_SetLogLevel(999);
        // equivalent asks whether both paths lead to the same folder, so a temporary directory
        // reached through a symbolic link still passes.
        ASSERT_TRUE(std::filesystem::equivalent(ZoBundle::mainBundle()->bundlePath()->utf8(), MainBundleFolder::path()))
            << ZoBundle::mainBundle()->bundlePath()->utf8();
        dropMainBundleIdentifier();
    }
    void TearDown() override {
        ZVL_SetLogLevel(999);
        dropMainBundleIdentifier();
        // Changes not yet written outlive dropCaches: written here, into this
        // case's folder, they reach no later case.
        ZoPreferences::synchronizeAll();
        ZoPreferences::dropCaches();
    }

    static void giveMainBundleIdentifier(const std::string& id) {
        teste::escreverArquivo(MainBundleFolder::path() / "Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>ZoBundleIdentifier</key><string>" + id + "</string></dict></plist>\n");
        // Without this the bundle could go on answering from the Info.plist it read earlier.
        ZoBundle::mainBundle()->invalidateCaches();
    }
    static void dropMainBundleIdentifier() {
        std::filesystem::remove(MainBundleFolder::path() / "Info.plist");
        ZoBundle::mainBundle()->invalidateCaches();
    }
    static void prefer(const char* domain, const char* value) {
        // A null value writes nothing and leaves the key absent, which is how the table rows below
        // express "not set".
        if (value) ZoPreferences::setAppValue(ZoStr("ShouldLog"), ZoStr(value), ZoStr(domain));
    }

    teste::PastaTemp dir_;
};

}  // namespace

TEST(LogTexts, TheTenTextsAndNothingElse) {
    // Case doesn't matter but the rest must match exactly: blanks are not trimmed, and "2" is no
    // level even though "warning" gives 2. 999 means that the text decides nothing.
    const struct {
        const char* text;
        int level;
    } rows[] = {{"true", 3}, {"TRUE", 3}, {"yes", 3},  {"Yes", 3},     {"1", 3},       {"debug", 3},  {"DEBUG", 3},
                {"false", 0}, {"no", 0},  {"0", 0},    {"none", 0},    {"NONE", 0},    {"error", 1},  {"Error", 1},
                {"warning", 2}, {"WARNING", 2}, {"verbose", 999}, {"2", 999}, {"", 999},  {" yes", 999}, {"yes ", 999}};
    for (const auto& row : rows) EXPECT_EQ(qloLogLevelForText(ZoStr(row.text)), row.level) << row.text;
    EXPECT_EQ(qloLogLevelForText(nullptr), 999);
}

TEST_F(LogLevelTest, PreferenceValuesGiveTheLevel) {
    // bundle domain value, program-name domain value, level, "defaults key" lines.
    const struct {
        // In the row "verbose", "1" the bundle's text decides nothing, so the program's gives 3.
        // In "0", "1" the bundle's 0 is a decision and ends the search. With "bogus" in both
        // places the level falls back to 0.
        const char* bundleValue;
        const char* programValue;
        int level;
    } rows[] = {
        {nullptr, nullptr, 0},   {"DEBUG", nullptr, 3},   {"Yes", nullptr, 3},     {"TRUE", nullptr, 3},
        {"warning", nullptr, 2}, {"error", nullptr, 1},   {"verbose", "1", 3},     {"0", "1", 0},
        {nullptr, "warning", 2}, {"none", "debug", 0},    {"bogus", "bogus", 0},   {nullptr, "no", 0},
    };
    giveMainBundleIdentifier("com.example.qlo-log-host");
    for (const auto& row : rows) {
        // All the rows share one preferences folder, so both domains are emptied first; otherwise
        // a null in this row would still find the value of an earlier one.
        ZoPreferences::removeDomain(ZoStr("com.example.qlo-log-host"));
        ZoPreferences::removeDomain(ZoStr("qlo-log-test"));
        prefer("com.example.qlo-log-host", row.bundleValue);
        prefer("qlo-log-test", row.programValue);
        // Forgets the level that the previous row settled, or the call below would read nothing.
        ZVL_SetLogLevel(999);
        CapturedLog log;
        EXPECT_EQ(ZVL_LogLevel(), row.level) << (row.bundleValue ? row.bundleValue : "-") << " / "
                                             << (row.programValue ? row.programValue : "-");
        // The bundle's domain is always asked; the program's only when the bundle's did not decide.
        const bool bundleDecides = row.bundleValue && qloLogLevelForText(ZoStr(row.bundleValue)) != 999;
        const auto lines = log.messages();
        ASSERT_EQ(lines.size(), bundleDecides ? 1u : 2u);
        // Only the start of the line is compared, because the value printed at its end changes
        // with the row.
        EXPECT_EQ(lines[0].rfind("defaults key ShouldLog in domain com.example.qlo-log-host is ", 0), 0u) << lines[0];
        if (!bundleDecides) {
            EXPECT_EQ(lines[1].rfind("defaults key ShouldLog in domain qlo-log-test is ", 0), 0u);
        }
        // Read once: a second call reads nothing.
        log.clear();
        ZVL_LogLevel();
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(LogLevelTest, WithoutBundleIdentifierOnlyTheProgramIsAsked) {
    CapturedLog log;
    EXPECT_EQ(ZVL_LogLevel(), 0);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    // An absent value is printed as "(null)", and there is no line for a bundle domain, since the
    // fixture has removed the identifier.
    EXPECT_EQ(lines[0], "defaults key ShouldLog in domain qlo-log-test is (null)");
}

TEST_F(LogLevelTest, ClosedGateEvaluatesNothing) {
    ZVL_SetLogLevel(0);
    CapturedLog log;
    int evaluated = 0;
    // The argument counts its own evaluations, which shows whether the macro skips the whole
    // expression or merely drops the finished line.
    auto argument = [&] {
        ++evaluated;
        return 1;
    };
    QLO_LOG("value %d", argument());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(log.lines().empty());
    // Any level above 0 opens the gate for QLO_LOG, so the three rounds give three evaluations and
    // three equal lines.
    for (int level : {1, 2, 3}) {
        ZVL_SetLogLevel(level);
        QLO_LOG("value %d", argument());
    }
    EXPECT_EQ(evaluated, 3);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"value 1", "value 1", "value 1"}));
}

TEST_F(LogLevelTest, LinesAreNoticesOfZARurAndPercentSignsStayLiteral) {
    ZVL_SetLogLevel(2);
    CapturedLog log;
    // The percent signs arrive inside an argument. They must come out unchanged, so the finished
    // line can't have been used as a format again.
    QLO_LOG("%@", ZoStr("100%d done %s %n"));
    QLO_LOG("%s and %@", "plain", ZoStr("caf\xC3\xA9"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "100%d done %s %n");
    EXPECT_EQ(lines[0].facility, "ZARur");
    EXPECT_EQ(lines[0].level, JORV_LEVEL_NOTICE);
    EXPECT_EQ(lines[1].message, "plain and caf\xC3\xA9");
}

TEST_F(LogLevelTest, APreferenceThatIsNoTextDecidesNothing) {
    // The number true is not the text "true", which would give 3. It leaves the level undecided,
    // and that ends as 0.
    ZoPreferences::setAppValue(ZoStr("ShouldLog"), ZoNumber::numberWithBool(true), ZoStr("qlo-log-test"));
    EXPECT_EQ(ZVL_LogLevel(), 0);
}

TEST_F(LogLevelTest, AFailedMessageBecomesAFixedLine) {
    ZVL_SetLogLevel(3);
    CapturedLog log;
    ZVL_LogNSString(nullptr);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"ZVL_LogNS failed"}));
}

TEST(LogHelpers, DomainsFileNamesAndBoundedSearch) {
    EXPECT_TRUE(qlcFormatLogDomain(ZoStr("QLO"), ZoStr(".Sync"))->isEqualToString(std::string_view("QLO.Sync")));
    EXPECT_TRUE(ZoStr("QLO")->isEqualToString(QLOLOG.get()));
    // The folder and the extension go first, then everything up to and including the first
    // "QLOSync". In the third row only "My" and one "QLOSync" are cut, so the second occurrence
    // stays.
    const struct {
        const char* path;
        const char* simple;
    } files[] = {{"/src/engine/QLOSyncDataClassStore.m", "DataClassStore"},
                 {"CALDate.m", "CALDate"},
                 {"a/b/MyQLOSyncQLOSyncThing.cpp", "QLOSyncThing"},
                 {"noext", "noext"}};
    for (const auto& f : files)
        EXPECT_TRUE(qlcSimplifyFileName(ZoStr(f.path))->isEqualToString(std::string_view(f.simple))) << f.path;

    const char* big = "abcdef";
    // The match has to fit within the length: "cd" ends at offset 4, so a limit of 3 misses it and
    // 4 finds it. An empty needle matches at the start, even with a length of 0.
    EXPECT_EQ(base::strnstr(big, "cd", 3), nullptr);
    EXPECT_EQ(base::strnstr(big, "cd", 4), big + 2);
    EXPECT_EQ(base::strnstr(big, "", 0), big);
    EXPECT_EQ(base::strnstr(big, "ef", 100), big + 4);
    EXPECT_EQ(base::strnstr(big, "fg", 100), nullptr);
    // The search also stops at a zero byte: "cd" lies within the five bytes allowed but behind the
    // terminator.
    const char stopped[] = "ab\0cd";
    EXPECT_EQ(base::strnstr(stopped, "cd", 5), nullptr);

    std::int64_t t = 0;
    std::tm tm{};
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ASSERT_EQ(base::localtime_r(&t, &tm), &tm);
    // tm_year counts from 1900, so 70 is 1970. The zone is fixed to UTC first, because west of it
    // second 0 still belongs to the last day of 1969.
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_yday, 0);
}

// The crash routine ------------------------------------------------------------

TEST(CrashDeathTest, AssertionLogsStackWarnsAndTraps) {
    teste::PastaTemp dir;
    // The child writes this file and the parent reads it once the child has died, so both must use
    // the same path.
    const std::string capture = teste::doPai("LOG_TEST_CAPTURE_ASSERT", (dir / "log.txt").string());
    EXPECT_EXIT(
        {
            ::setenv("JORV_CAPTURE_FILE", capture.c_str(), 1);
            ZVL_SetLogLevel(3);
            int ret = 0;
            QLO_ASSERT(ret);
        },
        teste::terminouNumTrap(), "we are going to crash now\\.\\.\\.\n");
    const std::string log = teste::lerArquivo(capture);
    EXPECT_NE(log.find("condition \"ret\" failed"), std::string::npos) << log;
    // The capture file writes line feeds as backslash-n.
    EXPECT_NE(log.find("will crash application.  stack is:\\n    0x"), std::string::npos) << log;
}

TEST(CrashDeathTest, LevelZeroStillWarnsAndTrapsButLogsNothing) {
    teste::PastaTemp dir;
    const std::string capture = teste::doPai("LOG_TEST_CAPTURE_SILENT", (dir / "log.txt").string());
    // Level 0 silences the log but not the crash: the warning and the trap are still expected,
    // while the capture file may be absent or empty.
    EXPECT_EXIT(
        {
            ::setenv("JORV_CAPTURE_FILE", capture.c_str(), 1);
            ZVL_SetLogLevel(0);
            QLO_FATAL("should be redefined for type %@", ZoStr("ZoThing"));
        },
        teste::terminouNumTrap(), "we are going to crash now");
    EXPECT_FALSE(std::filesystem::exists(capture) && !teste::lerArquivo(capture).empty());
}

TEST(Crash, AnInstalledHandlerSeesTheMessageAndTheCodeGoesOn) {
    Ref<ZoString> seen;
    // The handler writes to a local variable by reference, so the old handler has to be back in
    // place before this function ends. The message is copied because it is looked at only after
    // the call.
    QLOCrashHandler old = QLOSetCrashHandler([&](const ZoString* m) { seen = ZoString::stringWithString(m); });
    ZVL_SetLogLevel(0);
    bool after = false;
    // With a handler in place a failed assertion returns to the caller, which the flag set on the
    // next line proves. The message quotes the condition just as it is written here.
    QLO_ASSERT(1 + 1 == 3);
    after = true;
    QLOSetCrashHandler(old);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->utf8(), "condition \"1 + 1 == 3\" failed");
    EXPECT_TRUE(after);
}

// Stack listings -------------------------------------------------------------

TEST(Stack, FramesAreFullAddressesInnermostFirst) {
    Ref<ZoArray> frames = _qloFriendlyqloSymbolsForCurrentThreadStack();
    ASSERT_TRUE(frames);
    ASSERT_GE(frames->count(), 2u);
    const std::regex hex("^0x[0-9a-f]+$");
    bool above32 = false;
    for (ZoObject* f : frames->vector()) {
        const std::string t = static_cast<ZoString*>(f)->utf8();
        EXPECT_TRUE(std::regex_match(t, hex)) << t;
        // One address beyond 32 bits is enough to show that the frames are not cut short. The
        // check applies only where pointers have eight bytes.
        if (std::stoull(t.substr(2), nullptr, 16) > 0xffffffffull) above32 = true;
    }
    if (sizeof(void*) == 8) {
        EXPECT_TRUE(above32) << "a 64-bit code address was cut to 32 bits";
    }

    // The first frame lies in this test's function.
    const auto first = std::stoull(static_cast<ZoString*>(frames->objectAtIndex(0))->utf8().substr(2), nullptr, 16);
    const auto here = reinterpret_cast<std::uintptr_t>(&_qloFriendlyqloSymbolsForCurrentThreadStack);
    EXPECT_NE(first, here);

    const std::string listing = qloSymbolsForCurrentThreadStack()->utf8();
    // Every line needs four blanks, the address and a line feed, and there must be at least one
    // line, so an empty listing fails as well.
    EXPECT_TRUE(std::regex_match(listing, std::regex("^(    0x[0-9a-f]+\n)+$"))) << listing;
}

// The hex dump -----------------------------------------------------------------

namespace {
// hexdump -C -v of every input, each brought to the dump's own layout: a
// leading line feed, no closing offset line, and a blank shown as "." in the
// character column. One shell runs them all: one process start from the test
// instead of one per input. Empty when the oracle failed (reported).
std::vector<std::string> hexdumpOracle(const std::vector<std::vector<unsigned char>>& inputs) {
    // Parts the dumps in the shared output. It must not look like any line hexdump prints, since
    // the splitting below simply searches for it.
    static const std::string kEnd = "-- end of one dump --";
    teste::PastaTemp dir;
    std::string script = "for f in";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto file = dir / ("in" + std::to_string(i) + ".bin");
        teste::escreverArquivo(file, std::string(inputs[i].begin(), inputs[i].end()));
        // The size on disk is checked because a wrong input file would otherwise look like a fault
        // in the dump under test.
        if (std::filesystem::file_size(file) != inputs[i].size()) {
            ADD_FAILURE() << "the hexdump oracle's input could not be written: " << file;
            return {};
        }
        script += " " + base_teste::quoted(file.string());
    }
    // The loop stops at the first hexdump that fails, so the exit status is not hidden by the echo
    // or by later inputs that succeed.
    script += "; do hexdump -C -v \"$f\" || exit 1; echo '" + kEnd + "'; done";
    int status = -1;
    const std::string out = base_teste::run(script, &status);
    std::vector<std::string> dumps;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find(kEnd + "\n", at);
        if (end == std::string::npos) break;
        dumps.push_back(out.substr(at, end - at));
        // Steps over the marker and its line feed, so the next dump starts exactly at its first
        // offset.
        at = end + kEnd.size() + 1;
    }
    // Both are needed: the status reports a failed command, and the count catches output that
    // could not be split into one dump per input.
    if (status != 0 || dumps.size() != inputs.size()) {
        ADD_FAILURE() << "the hexdump oracle failed: status " << status << ", " << dumps.size() << " dumps of "
                      << inputs.size() << ", output:\n" << out;
        return {};
    }
    for (auto& dump : dumps) {
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < dump.size();) {
            std::size_t e = dump.find('\n', at);
            if (e == std::string::npos) e = dump.size();
            lines.push_back(dump.substr(at, e - at));
            at = e + 1;
        }
        if (!lines.empty()) lines.pop_back();  // the closing offset
        std::string result = "\n";
        for (auto& l : lines) {
            // The part before the character column holds only hex digits and blanks, so the first
            // bar is the opening one, even when the data contains a bar itself.
            const std::size_t bar = l.find('|');
            if (bar == std::string::npos) {
                ADD_FAILURE() << "the hexdump oracle failed: a line without its character column: " << l;
                return {};
            }
            // The bound leaves out the last character, the closing bar. Only blanks between the
            // bars change; those that separate the hex columns stay.
            for (std::size_t i = bar + 1; i + 1 < l.size(); ++i)
                if (l[i] == ' ') l[i] = '.';
            result += l + "\n";
        }
        dump = result;
    }
    return dumps;
}
}  // namespace

TEST(HexDump, MatchesHexdumpForLengthsUpTo40) {
    std::vector<unsigned char> all;
    for (int i = 0; i < 40; ++i) all.push_back(static_cast<unsigned char>((i * 37 + 0x1b) & 0xff));
    // These put the edges of the printable range into the data: 0x21 and 0x7e are shown as
    // themselves, while 0x20, 0x7f and 0x80 appear as dots.
    all[3] = 0x20;
    all[4] = 0x7f;
    all[5] = 0x80;
    all[6] = 0x21;
    all[7] = 0x7e;
    // No bytes at all give a fixed word and no rows, so this case is checked apart and the lengths
    // sent to the oracle start at 1.
    EXPECT_EQ(qlcHexDump(all.data(), 0)->utf8(), "(empty)");
    std::vector<std::vector<unsigned char>> parts;
    // The prefixes of 1 to 40 bytes cover a partly filled row, exactly full rows at 16 and 32, and
    // a third row that is begun but not finished.
    for (std::size_t n = 1; n <= all.size(); ++n) parts.emplace_back(all.begin(), all.begin() + static_cast<long>(n));
    const std::vector<std::string> oracle = hexdumpOracle(parts);
    // A failed oracle returns an empty list; stopping here keeps the loop from indexing into it.
    ASSERT_EQ(oracle.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(qlcHexDump(parts[i].data(), parts[i].size())->utf8(), oracle[i]) << "length " << parts[i].size();
}

TEST(HexDump, ThreeBytes) {
    const unsigned char b[] = {0x41, 0x42, 0x0a};
    // The thirteen missing bytes take three columns each, which makes 39. The gap in the middle of
    // the row and the one before the bar add two, giving 41 blanks.
    EXPECT_EQ(qlcHexDump(b, 3)->utf8(), "\n00000000  41 42 0a " + std::string(41, ' ') + "|AB.|\n");
}
