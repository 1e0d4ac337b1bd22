// The loader's portable core: configuration texts, splitting, the body's
// path, owned texts, UTF-16 to UTF-8 against Python's codecs, the registry
// string read against the file-backed store, banners and exception texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "loader.hpp"
#include "pasta_temp.hpp"
#include "support.hpp"

namespace {

using namespace zvloader;
namespace fs = std::filesystem;

// Checks the loader's core mostly with tables of cases, each run under SCOPED_TRACE so that a
// failure names its row. Tests of logged text reset the loader state, switch logging on through
// logZVLoader and compare the captured standard error exactly. Registry tests seed a temporary
// store named by REGISTRY_DIR and also check that reading leaves it unchanged. Narrow gives the
// UTF-8 form of wide text for traces and comparisons. The fixtures change environment variables of
// the whole process, so these tests must not run in parallel threads.
std::string Narrow(const WString& w) {
    Utf8Text t(w.c_str());
    return t.text();
}

// What LoaderLog writes before the system log is ready goes to the debugger
// output, which is standard error here.
struct Logged : testing::Test {
    // The reset keeps flags set by an earlier test out of this one; the variable turns on the
    // output the tests capture.
    void SetUp() override {
        ResetLoaderState();
        setenv("logZVLoader", "yes", 1);
    }
    // The environment outlives the test, so the switch is removed for those that follow.
    void TearDown() override { unsetenv("logZVLoader"); }
};

// One configuration text, the flags expected after it and the messages in the order they are
// logged. verbose is true in each row, whether the log key is absent, accepted or refused.
struct ConfigCase {
    const char16_t* text;
    bool verbose, debugBreak, parent, mainThread, command, environment;
    std::vector<std::string> messages;
};

using ParseLoaderConfigTest = Logged;

// A pair counts when two non-empty pieces remain around '=': "log==success" passes, while "a=b=c"
// has three and "=parent" one. Keys and values ignore case, but blanks are not trimmed, so "
// Announce" is an unknown key. An unknown action is reported without stopping those after it:
// "parent,bogus,environment" still sets two flags. DebugBreakBeforeMain=1 is the quiet case, with
// neither flag nor message.
TEST_F(ParseLoaderConfigTest, SetsFlagsAndReportsWhatItSkips) {
    const ConfigCase cases[] = {
        {u"", true, false, false, false, false, false, {}},
        {u"log=success", true, false, false, false, false, false, {}},
        {u"LOG=SUCCESS", true, false, false, false, false, false, {}},
        {u"log=failure", true, false, false, false, false, false,
         {"ZVLoader ignoring unknown/unsupported log flag: failure\n"}},
        {u"log==success", true, false, false, false, false, false, {}},
        {u"a=b=c", true, false, false, false, false, false, {"ZVLoader ignoring invalid key/value pair a=b=c\n"}},
        {u"=parent", true, false, false, false, false, false, {"ZVLoader ignoring invalid key/value pair =parent\n"}},
        {u"Announce=", true, false, false, false, false, false, {"ZVLoader ignoring invalid key/value pair Announce=\n"}},
        {u" Announce=parent", true, false, false, false, false, false,
         {"ZVLoader ignoring unknown/unsupported key/value pair  Announce=parent\n"}},
        {u"ANNOUNCE=PARENT,Main-Thread", true, false, true, true, false, false, {}},
        {u"Announce=parent,,command", true, false, true, false, true, false, {}},
        {u"Announce=parent,bogus,environment", true, false, true, false, false, true,
         {"ZVLoader ignoring unknown/unsupported Announce action: bogus\n"}},
        {u"Announce=parent;Announce=command", true, false, true, false, true, false, {}},
        {u";;Announce=main-thread;;", true, false, false, true, false, false, {}},
        {u"DebugBreakBeforeMain=YES", true, true, false, false, false, false, {}},
        {u"DebugBreakBeforeMain=true", true, true, false, false, false, false, {}},
        {u"DebugBreakBeforeMain=1", true, false, false, false, false, false, {}},
        {u"announce=parent,command,environment,main-thread", true, false, true, true, true, true, {}},
        {u"x=y;log=success", true, false, false, false, false, false,
         {"ZVLoader ignoring unknown/unsupported key/value pair x=y\n"}},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        // Needed for each row, not just each test: flags would otherwise add up from one row to
        // the next.
        ResetLoaderState();
        testing::internal::CaptureStderr();
        ParseLoaderConfig(c.text);
        // Ends the capture, which must happen before the next row starts one, as gtest allows only
        // one at a time.
        std::string err = testing::internal::GetCapturedStderr();
        std::string expected;
        // Joined into one text, so a missing, extra or reordered message fails the comparison.
        for (const std::string& m : c.messages) expected += m;
        EXPECT_EQ(err, expected);
        const LoaderState& s = State();
        EXPECT_EQ(s.verbose, c.verbose);
        EXPECT_EQ(s.debugBreakBeforeMain, c.debugBreak);
        EXPECT_EQ(s.announceParent, c.parent);
        EXPECT_EQ(s.announceMainThread, c.mainThread);
        EXPECT_EQ(s.announceCommand, c.command);
        EXPECT_EQ(s.announceEnvironment, c.environment);
    }
}

// The second argument is a set of single characters, not a separator string: "a;b,c" with ";,"
// gives three pieces. Runs of delimiters and those at the ends yield nothing, so "===" gives no
// piece, and blanks are kept.
TEST(SplitString, KeepsOnlyNonEmptyPiecesInOrder) {
    struct Case {
        const char16_t* text;
        const char16_t* delimiters;
        std::vector<std::u16string> pieces;
    } cases[] = {
        {u"key=value", u"=", {u"key", u"value"}},
        {u"=value", u"=", {u"value"}},
        {u"key=", u"=", {u"key"}},
        {u"", u"=", {}},
        {u"===", u"=", {}},
        {u"a==b", u"=", {u"a", u"b"}},
        {u"a;b,c", u";,", {u"a", u"b", u"c"}},
        {u"no delimiter", u"=", {u"no delimiter"}},
        {u" a = b ", u"=", {u" a ", u" b "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        // The vector starts with an entry to show that SplitString appends and does not clear what
        // the caller has.
        std::vector<WString> pieces{u"kept"};
        SplitString(c.text, c.delimiters, pieces);
        std::vector<std::u16string> expected{u"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected);
    }
}

// The last dot of the file name decides, and .exe is matched without regard to case. A dot in a
// folder name is no extension, so "/opt/my.tools/Backup" has none, while "Backup." has an empty
// and therefore wrong one. Only the final .exe is replaced: "Back.up.exe" becomes
// "Back.up_main.so".
TEST(MainDllPathFor, TheBodyBesideTheLauncher) {
    // A row sets either body or error and leaves the other null; body chooses the branch below.
    struct Case {
        const char16_t* path;
        const char* body;   // null: raises
        const char* error;
    } cases[] = {
        {u"/opt/Tools/Backup.exe", "/opt/Tools/Backup_main.so", nullptr},
        {u"/opt/Tools/Backup.EXE", "/opt/Tools/Backup_main.so", nullptr},
        {u"/opt/Tools/Backup.Exe", "/opt/Tools/Backup_main.so", nullptr},
        {u"/opt/my.tools/v1.2/Backup.exe", "/opt/my.tools/v1.2/Backup_main.so", nullptr},
        {u"/opt/Tools/Back.up.exe", "/opt/Tools/Back.up_main.so", nullptr},
        {u"/opt/Tools/Backup", nullptr, "pathname has no extension?! /opt/Tools/Backup"},
        {u"/opt/my.tools/Backup", nullptr, "pathname has no extension?! /opt/my.tools/Backup"},
        {u"/opt/Tools/Backup.bin", nullptr, "pathname has wrong extension?! /opt/Tools/Backup.bin"},
        {u"/opt/Tools/Backup.exe.bak", nullptr, "pathname has wrong extension?! /opt/Tools/Backup.exe.bak"},
        {u"/opt/Tools/Backup.", nullptr, "pathname has wrong extension?! /opt/Tools/Backup."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        if (c.body) {
            EXPECT_EQ(Narrow(MainDllPathFor(c.path)), c.body);
        } else {
            try {
                MainDllPathFor(c.path);
                // Without this a call that returned normally would pass the row unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

// size() counts the terminator, so it is 0 only when there is no buffer at all. An empty result
// and a failed format look the same to the caller, and text() must be checked for null before use.
TEST(FormattedText, AnEmptyResultHoldsNoBuffer) {
    FormattedText empty("%s", "");
    EXPECT_EQ(empty.text(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    FormattedText bad("%q", 1);  // a format error
    EXPECT_EQ(bad.text(), nullptr);
    EXPECT_EQ(bad.size(), 0u);
    // %S takes UTF-16 and writes UTF-8, so the accented letter becomes two bytes: the text is 22
    // bytes long and size() is 23.
    FormattedText t("%s %d %lu %08X %S", "a", -5, 7ul, 0xABCDu, u"wide\u00e9");
    EXPECT_STREQ(t.text(), "a -5 7 0000ABCD wide\xc3\xa9");
    EXPECT_EQ(t.size(), std::strlen(t.text()) + 1);
    // A copy must have a buffer of its own with the same contents, hence different pointers and
    // equal strings.
    FormattedText copy = t;
    EXPECT_NE(copy.text(), t.text());
    EXPECT_STREQ(copy.text(), t.text());
    FormattedWideText w(u"%s.zvLoaderConfig", u"Probe.exe");
    EXPECT_EQ(WString(w.text()), u"Probe.exe.zvLoaderConfig");
    // Counted in UTF-16 units, not bytes: 9 for the name, 15 for the suffix and 1 for the
    // terminator.
    EXPECT_EQ(w.size(), 25u);
    FormattedWideText wideEmpty(u"");
    EXPECT_EQ(wideEmpty.text(), nullptr);
    EXPECT_EQ(wideEmpty.size(), 0u);
}

TEST(Exception, TextsWithAndWithoutAPosition) {
    // The one-argument constructor takes its text literally, so the %d stays in it.
    EXPECT_STREQ(Exception("plain %d text").what(), "plain %d text");
    EXPECT_STREQ(Exception("failed", 12, "loader.cpp").what(), "failed on line 12 of file loader.cpp");
    EXPECT_STREQ(Exception("").what(), "");
    try {
        // The line comes first, then the file, then the error code, though the message names the
        // code first.
        ThrowWin32Error(7, "x.cpp", 122);
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Win32 error 122 occurred on line 7 of file x.cpp");
        Exception copy = e;
        EXPECT_STREQ(copy.what(), e.what());
        // The copy holds its own text, so it does not depend on the lifetime of the exception it
        // was made from.
        EXPECT_NE(copy.what(), e.what());
    }
}

// Our conversion gives what the system's converter gives: Python's codecs
// decode the UTF-16 with lone surrogates replaced, then encode UTF-8.
TEST(Utf16ToUtf8, MatchesPythonsCodecs) {
    // The rows cover sequences of one to four bytes and the edges U+FFFF and U+10FFFF, then
    // surrogates that are alone, doubled, in the wrong order or last in the text. The final row
    // has a valid pair between two lone halves, so a converter that skips one unit too many shows
    // up.
    const std::vector<std::u16string> texts = {
        u"",
        u"ascii only",
        u"caf\u00e9 \u20ac \uffff",
        u"\U0001F600 outside the BMP \U0010FFFF",
        std::u16string(1, char16_t(0xD800)),
        std::u16string(1, char16_t(0xDFFF)),
        std::u16string{char16_t(0xD800), char16_t(0xD800), u'x'},
        std::u16string{u'a', char16_t(0xDC00), char16_t(0xD83D), char16_t(0xDE00), char16_t(0xD83D)},
    };
    std::string input;
    for (const auto& t : texts) {
        for (char16_t c : t) {
            char buf[8];
            // Low byte first, as utf-16-le expects: U+20AC is sent as "ac20".
            std::snprintf(buf, sizeof buf, "%02x%02x", c & 0xFF, c >> 8);
            input += buf;
        }
        // One line for each text, so an empty text is an empty line. The script drops only the
        // piece after the last newline, which keeps that line and the order of the results.
        input += "\n";
    }
    const std::string script =
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(bytes.fromhex(line).decode('utf-16-le', 'replace').encode('utf-8').hex())\n";
    const std::string expected = teste::rodarPython(script, input);
    std::string ours;
    for (const auto& t : texts) {
        // The caller owns this buffer and frees it with delete[] once its bytes are in hex.
        char* b = Utf16ToUtf8(t.c_str());
        std::size_t n = std::strlen(b);
        char hex[4];
        for (std::size_t i = 0; i < n; ++i) {
            // The cast matters where char is signed: the byte C3 would otherwise widen to a
            // negative int, print as ffffffc3 and be cut by the small buffer.
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(b[i]));
            ours += hex;
        }
        ours += "\n";
        delete[] b;
    }
    EXPECT_EQ(ours, expected);
    // An empty text is one byte: the terminator.
    char* empty = Utf16ToUtf8(u"");
    EXPECT_EQ(empty[0], '\0');
    delete[] empty;
}

// Writes the low byte first whatever the machine's byte order and adds no byte order mark; SetUp
// puts that in front.
std::string Utf16le(const std::u16string& s) {
    std::string r;
    for (char16_t c : s) r += static_cast<char>(c & 0xFF), r += static_cast<char>(c >> 8);
    return r;
}

// The one fixture both stores are seeded with (here as the file store's own
// file; on Windows through the registry editor).
const char16_t kFixture[] =
    u"Windows Registry Editor Version 5.00\r\n\r\n"
    u"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n"
    u"\"InstallDir\"=\"/opt/Tarnwick\"\r\n"
    u"\"Count\"=dword:00000001\r\n"
    u"\"Unterminated\"=hex(1):61,00,62,00\r\n"
    u"\"Zero\"=hex(1):\r\n"
    u"\"One\"=hex(1):61\r\n"
    u"\"Long\"=\"0123456789012345678901234567890123456789\"\r\n";

// Gives each test a store of its own in a temporary folder, holding just the fixture, so the
// results do not depend on what the machine has stored.
struct RegistryRead : testing::Test {
    teste::PastaTemp tmp;
    fs::path file;
    void SetUp() override {
        setenv("REGISTRY_DIR", (tmp / "store").c_str(), 1);
        fs::create_directories(tmp / "store");
        file = tmp / "store" / "HKEY_LOCAL_MACHINE.reg";
        // FF FE is the byte order mark of little-endian UTF-16, the encoding in which registry
        // files of version 5.00 are exported.
        teste::escreverArquivo(file, "\xFF\xFE" + Utf16le(kFixture));
    }
    void TearDown() override { unsetenv("REGISTRY_DIR"); }
};

// Separates refusals made before the store is asked (87) from answers about the data. Only flags 2
// with a size pointer gets through. 234 stands for a buffer that is too small and also for string
// data without a proper end: four bytes holding "ab" without a terminator, no bytes, or a single
// byte.
TEST_F(RegistryRead, ReadRegistryStringAnswers) {
    struct Case {
        const char* what;
        const char16_t* value;
        std::uint32_t flags;
        std::uint32_t size;  // the buffer's size in bytes
        bool withSize;
        long answer;
    } cases[] = {
        {"a string", u"InstallDir", 2, 520, true, 0},
        {"flags 0", u"InstallDir", 0, 520, true, 87},
        {"flags 1", u"InstallDir", 1, 520, true, 87},
        {"flags 3", u"InstallDir", 3, 520, true, 87},
        {"no size", u"InstallDir", 2, 520, false, 87},
        {"a DWORD", u"Count", 2, 520, true, 1630},
        {"unterminated", u"Unterminated", 2, 520, true, 234},
        {"zero bytes", u"Zero", 2, 520, true, 234},
        {"one byte", u"One", 2, 520, true, 234},
        {"missing value", u"Missing", 2, 520, true, 2},
        {"small buffer", u"Long", 2, 20, true, 234},
    };
    const std::string before = teste::lerArquivo(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WChar buffer[260] = {};
        std::uint32_t size = c.size;
        // A marker no row expects as a type, so the check after a refused call can see that the
        // argument was left alone.
        std::uint32_t type = 99;
        EXPECT_EQ(ReadRegistryString(registry::localMachine(), u"Software\\Ostrel Inc.\\Tarnwick", c.value, c.flags,
                                     &type, buffer, c.withSize ? &size : nullptr),
                  c.answer);
        if (c.answer == 0) {
            EXPECT_EQ(WString(buffer), u"/opt/Tarnwick");
            // Bytes with the terminator: 13 characters and one zero make 14 units, or 28 bytes.
            EXPECT_EQ(size, 28u);
            EXPECT_EQ(type, 1u);
        }
        if (c.answer == 87) {
            EXPECT_EQ(type, 99u);  // nothing asked of the store
        }
    }
    // Compared after all rows, so a write by any of them, even a failing one, is noticed.
    EXPECT_EQ(teste::lerArquivo(file), before);
    EXPECT_EQ(fs::directory_iterator(tmp / "store") == fs::directory_iterator(), false);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "store")) ++files;
    EXPECT_EQ(files, 1u);  // not even a lock file: reads never write
}

// A missing key is an exception, whereas a missing value in an existing key is answered with 2 as
// a return value.
TEST_F(RegistryRead, AMissingKeyRaisesAndCreatesNothing) {
    const std::string before = teste::lerArquivo(file);
    WChar buffer[260];
    std::uint32_t size = sizeof buffer;
    try {
        ReadRegistryString(registry::localMachine(), u"Software\\Ostrel Inc.\\Selvane", u"TWKInstallDir", 2, nullptr,
                           buffer, &size);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Win32 error 2 opening registry key");
    }
    EXPECT_EQ(teste::lerArquivo(file), before);
    registry::Key k = nullptr;
    // Opening the key after the failed read shows that the attempt did not create it.
    EXPECT_EQ(registry::openKey(registry::localMachine(), u"Software\\Ostrel Inc.\\Selvane", &k), registry::kFileNotFound);
}

// A folder is returned only for string data; the DWORD Count raises the same code 1630 that
// ReadRegistryString answers for it.
TEST_F(RegistryRead, ReadInstallDirGivesTheFolderOrRaises) {
    EXPECT_EQ(ReadInstallDir(u"Tarnwick", u"InstallDir"), u"/opt/Tarnwick");
    try {
        ReadInstallDir(u"Tarnwick", u"Count");
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // Only the beginning is compared, since the line number in the message moves whenever the
        // loader's source is edited. rfind with position 0 can match only at the start.
        EXPECT_EQ(std::string(e.what()).rfind("Win32 error 1630 occurred on line ", 0), 0u) << e.what();
    }
}

using Announcements = Logged;

// Shows the whole banner: a blank line first, then the name and the given text on one tabbed line
// between two rules.
TEST_F(Announcements, TheBannerIsFramedByRules) {
    testing::internal::CaptureStderr();
    AnnounceProcess(u"Probe.exe", "begins");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n\t==================\n\t Probe.exe begins\n\t==================\n");
}

// A null message must be accepted and is treated like an empty one; both leave a visible line
// instead of nothing.
TEST_F(Announcements, EmptyMessagesAreNamed) {
    testing::internal::CaptureStderr();
    LoaderLog("");
    LoaderLog(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Logging an empty string\r\nLogging an empty string\r\n");
}

// The variable is changed between messages without a reset of the loader, so a value remembered
// from the first message would fail the later rows. "yes" and "t" switch logging on in either
// case; "true" and "1" do not.
TEST_F(Announcements, TheSwitchIsAskedForEveryMessage) {
    struct Case {
        // Null means the variable is removed, which is a different case from setting it to an
        // empty string.
        const char* value;
        bool on;
    } cases[] = {{"yes", true}, {"YES", true}, {"t", true}, {"T", true}, {"true", false}, {"1", false},
                 {"no", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv("logZVLoader", c.value, 1);
        else unsetenv("logZVLoader");
        EXPECT_EQ(LoaderLogEnabled(), c.on);
        testing::internal::CaptureStderr();
        LoaderLog("line");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.on ? "line\n" : "");
    }
    // 72 characters do not fit the switch's buffer.
    setenv("logZVLoader", std::string(72, 'y').c_str(), 1);
    // A value that does not fit counts as off; it is not cut and judged by its first letter.
    EXPECT_FALSE(LoaderLogEnabled());
}

// The record linked from the outer one is described first, so the text runs from the innermost
// exception outwards. A code without a name falls back to its number in eight hex digits.
TEST_F(Announcements, ExceptionTextsChainFirst) {
    const CrashRecord inner{0xC0000094, nullptr};
    const CrashRecord outer{0x0000ABCD, &inner};
    testing::internal::CaptureStderr();
    DescribeStructuredException(&outer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "EXCEPTION_INT_DIVIDE_BY_ZERO: The thread tried to divide an integer value by an integer divisor of "
              "zero.\nunknown structured exception 0x0000ABCD\n");
    EXPECT_STREQ(ExceptionDescription(0x80000003), "A breakpoint was encountered.");
    EXPECT_STREQ(ExceptionDescription(0xC00000FD), "The thread used up its stack.");
    // The list includes each code that CodeFor in sys_posix.cpp gives for the four signals it
    // handles, so a crash reported there has a name.
    for (std::uint32_t code : {0xC0000005u, 0xC000008Cu, 0x80000003u, 0x80000002u, 0xC000008Du, 0xC000008Eu,
                               0xC000008Fu, 0xC0000090u, 0xC0000091u, 0xC0000092u, 0xC0000093u, 0xC000001Du,
                               0xC0000006u, 0xC0000094u, 0xC0000095u, 0xC0000026u, 0xC0000025u, 0xC0000096u,
                               0x80000004u, 0xC00000FDu}) {
        // Stops the test on a null name, because the next line builds a std::string from it.
        ASSERT_NE(ExceptionName(code), nullptr) << code;
        EXPECT_EQ(std::string(ExceptionName(code)).rfind("EXCEPTION_", 0), 0u);
    }
}

}  // namespace
