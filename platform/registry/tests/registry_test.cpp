// The file-backed registry: values kept byte for byte, names without case,
// the registry editor's file form both ways, damaged files, and processes
// sharing one store.
#include "registry/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pasta_temp.hpp"
#include "regfile.hpp"

namespace {

using namespace registry;
namespace fs = std::filesystem;

// Writes the low byte of each code unit first, whatever the byte order of the host: U+00E9 becomes
// E9 00. A character outside the basic plane is already two units in the input and so gives four
// bytes.
std::string utf16le(const std::u16string& s) {
    std::string r;
    for (char16_t c : s) r += static_cast<char>(c & 0xFF), r += static_cast<char>(c >> 8);
    return r;
}

// Gives each test its own store by pointing REGISTRY_DIR below the test's temporary folder. The
// store folder itself is not made here; ReadsCreateNothing depends on it being absent at the
// start.
struct Registry : testing::Test {
    teste::PastaTemp tmp;
    void SetUp() override { setenv("REGISTRY_DIR", (tmp / "store").c_str(), 1); }
    void TearDown() override { unsetenv("REGISTRY_DIR"); }

    fs::path hive(const char* root) { return tmp / "store" / (std::string(root) + ".reg"); }

    // Writes the hive file directly, past the registry calls, so a test controls its exact text.
    // The leading FF FE is the byte order mark of little-endian UTF-16.
    void seed(const char* root, const std::u16string& text) {
        fs::create_directories(tmp / "store");
        teste::escreverArquivo(hive(root), "\xFF\xFE" + utf16le(text));
    }

    // Asks twice: a query without a buffer yields the size, and a second one fetches that many
    // bytes. The result holds the raw bytes, with any terminator still in them, so tests compare
    // against text that spells the terminator out.
    std::string read(Key k, const char16_t* name, std::uint32_t* type = nullptr) {
        std::uint32_t size = 0;
        EXPECT_EQ(queryValue(k, name, type, nullptr, &size), kSuccess);
        std::string b(size, '\0');
        EXPECT_EQ(queryValue(k, name, type, b.data(), &size), kSuccess);
        b.resize(size);
        return b;
    }
};

TEST_F(Registry, ValuesComeBackByteForByteWithTheirTypes) {
    Key k = nullptr;
    ASSERT_EQ(createKey(localMachine(), u"Software\\Ostrel Inc.\\Tarnwick", &k), kSuccess);
    // Many of these do not fit the plain form of their type: a string without its terminator, one
    // of 3 bytes that cannot be whole UTF-16 units, one with line breaks, and a dword of 2 bytes.
    // They must come back unchanged, neither padded nor repaired. The last case has an empty name,
    // which is the key's default value.
    struct Case {
        std::u16string name;
        std::uint32_t type;
        std::string bytes;
    } cases[] = {
        {u"InstallDir", kTypeString, utf16le(u"C:\\Program Files\\Tarnwick\\" + std::u16string(1, 0))},
        {u"Unterminated", kTypeString, utf16le(u"abc")},
        {u"OddLength", kTypeString, std::string("a\0b", 3)},
        {u"Empty", kTypeString, ""},
        {u"Lines", kTypeString, utf16le(u"one\r\ntwo" + std::u16string(1, 0))},
        {u"Count", kTypeDword, std::string("\x01\x00\x00\x00", 4)},
        {u"ShortDword", kTypeDword, std::string("\x01\x00", 2)},
        {u"Blob", kTypeBinary, std::string("\x00\xff\x10\x00", 4)},
        {u"Multi", kTypeMultiString, utf16le(u"a" + std::u16string(1, 0) + u"b" + std::u16string(2, 0))},
        {u"Big", kTypeQword, std::string(8, '\x7f')},
        {u"Quote\"and\\slash", kTypeString, utf16le(u"x\"y\\" + std::u16string(1, 0))},
        {u"Ünïcödé \U0001F600", kTypeString, utf16le(u"\U0001F600" + std::u16string(1, 0))},
        {u"", kTypeString, utf16le(u"default" + std::u16string(1, 0))},
    };
    for (const Case& c : cases)
        ASSERT_EQ(setValue(k, c.name.c_str(), c.type, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())), kSuccess);
    ASSERT_EQ(closeKey(k), kSuccess);

    // Read back through a fresh handle, so from the file.
    ASSERT_EQ(openKey(localMachine(), u"SOFTWARE\\ostrel inc.\\TARNWICK", &k), kSuccess);
    for (const Case& c : cases) {
        // Narrowing the name loses characters beyond one byte, which does no harm as it only
        // labels a failure.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        // Starts at a type none of the cases uses, so a query that left it unwritten would fail
        // the check below.
        std::uint32_t type = 99;
        EXPECT_EQ(read(k, c.name.c_str(), &type), c.bytes);
        EXPECT_EQ(type, c.type);
    }
    closeKey(k);
}

TEST_F(Registry, QueryAnswersSizesAndTooSmallBuffers) {
    Key k = nullptr;
    ASSERT_EQ(createKey(currentUser(), u"A", &k), kSuccess);
    // Five letters and a terminator are 6 units, hence the 12 bytes passed and expected below.
    std::string v = utf16le(u"hello" + std::u16string(1, 0));
    ASSERT_EQ(setValue(k, u"v", kTypeString, v.data(), 12), kSuccess);
    char buf[64];
    // Too small on purpose: 4 bytes cannot hold 12, and the query must report the size that is
    // needed.
    std::uint32_t size = 4;
    EXPECT_EQ(queryValue(k, u"v", nullptr, buf, &size), kMoreData);
    EXPECT_EQ(size, 12u);
    // A buffer without a size is refused, since the call could not know how much may be written to
    // it.
    EXPECT_EQ(queryValue(k, u"v", nullptr, buf, nullptr), kInvalidParameter);
    size = sizeof buf;
    // The size is not set again after this miss, so the next query relies on it still being at
    // least 12.
    EXPECT_EQ(queryValue(k, u"missing", nullptr, buf, &size), kFileNotFound);
    EXPECT_EQ(queryValue(k, u"V", nullptr, buf, &size), kSuccess);
    EXPECT_EQ(size, 12u);
    closeKey(k);
}

TEST_F(Registry, ReadsCreateNothing) {
    Key k = nullptr;
    EXPECT_EQ(openKey(localMachine(), u"Software\\Nothing", &k), kFileNotFound);
    EXPECT_EQ(k, nullptr);
    // A failed open must not leave even an empty store folder behind.
    EXPECT_FALSE(fs::exists(tmp / "store"));
    ASSERT_EQ(createKey(localMachine(), u"Software\\Something", &k), kSuccess);
    closeKey(k);
    EXPECT_EQ(openKey(localMachine(), u"Software\\Nothing", &k), kFileNotFound);
    EXPECT_EQ(openKey(localMachine(), u"Software\\Nothing\\Deeper", &k), kFileNotFound);
    // Parses the hive file itself, because a stray key made by one of the failed opens would show
    // there as an extra node.
    regfile::Hive h;
    ASSERT_TRUE(regfile::parse(teste::lerArquivo(hive("HKEY_LOCAL_MACHINE")), "HKEY_LOCAL_MACHINE", h));
    EXPECT_EQ(h.keys.size(), 3u);  // the root, Software, Something
}

TEST_F(Registry, HandlesOpenedForReadingCannotWrite) {
    Key k = nullptr;
    ASSERT_EQ(createKey(localMachine(), u"Software\\W", &k), kSuccess);
    closeKey(k);
    ASSERT_EQ(openKey(localMachine(), u"Software\\W", &k), kSuccess);
    EXPECT_EQ(setValue(k, u"x", kTypeBinary, "a", 1), kAccessDenied);
    // The value does not exist, as the write above was refused, yet the answer is kAccessDenied
    // and not kFileNotFound: the check of the handle's rights comes before the lookup.
    EXPECT_EQ(deleteValue(k, u"x"), kAccessDenied);
    closeKey(k);
}

TEST_F(Registry, DeletesValuesAndKeysWithoutSubKeys) {
    Key k = nullptr;
    ASSERT_EQ(createKey(localMachine(), u"Software\\P\\C", &k), kSuccess);
    ASSERT_EQ(setValue(k, u"x", kTypeBinary, "a", 1), kSuccess);
    EXPECT_EQ(deleteValue(k, u"X"), kSuccess);
    EXPECT_EQ(deleteValue(k, u"x"), kFileNotFound);
    // P still holds C, and a key with sub-keys is not deleted. The same call succeeds further
    // down, once C is gone.
    EXPECT_EQ(deleteKey(localMachine(), u"Software\\P"), kAccessDenied);
    EXPECT_EQ(deleteKey(localMachine(), u"software\\p\\c"), kSuccess);
    // The handle outlived its key.
    std::uint32_t size = 0;
    // A handle whose key was deleted answers kKeyDeleted, which a caller can tell from the
    // kFileNotFound of a missing value. The write after it must not bring the key back either.
    EXPECT_EQ(queryValue(k, u"x", nullptr, nullptr, &size), kKeyDeleted);
    EXPECT_EQ(setValue(k, u"x", kTypeBinary, "a", 1), kKeyDeleted);
    closeKey(k);
    EXPECT_EQ(deleteKey(localMachine(), u"Software\\P"), kSuccess);
    EXPECT_EQ(deleteKey(localMachine(), u"Software\\P"), kFileNotFound);
    EXPECT_EQ(deleteKey(localMachine(), u""), kInvalidParameter);
}

TEST_F(Registry, KeysKeepTheCaseTheyWereCreatedWith) {
    Key k = nullptr;
    ASSERT_EQ(createKey(localMachine(), u"Software\\Ostrel Inc.", &k), kSuccess);
    closeKey(k);
    // The parents exist already and keep their first spelling; the differently cased path only
    // adds Selvane below them.
    ASSERT_EQ(createKey(localMachine(), u"SOFTWARE\\OSTREL INC.\\Selvane", &k), kSuccess);
    // The four bytes are the UTF-16 letter a and its terminator. In the file this becomes a plain
    // quoted "a", with the terminator implied.
    ASSERT_EQ(setValue(k, u"TWKInstallDir", kTypeString, "a\0\0\0", 4), kSuccess);
    closeKey(k);
    std::string file = teste::lerArquivo(hive("HKEY_LOCAL_MACHINE"));
    // Searches the raw UTF-16 bytes, so it pins the line ends, the spelling of the path and the
    // value standing directly below its key's header.
    EXPECT_NE(file.find(utf16le(u"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Selvane]\r\n\"TWKInstallDir\"=\"a\"\r\n")),
              std::string::npos);
}

// What the registry editor exports, with the forms it uses, is read as it
// would be imported.
TEST_F(Registry, ReadsTheRegistryEditorsFileForm) {
    // Covers escaped backslashes, a hex list continued on the next line, a typed hex list and the
    // default value written as @. The minus forms delete what earlier lines made, so lines have to
    // be applied in file order: "Gone" and the key Old must both be missing afterwards.
    seed("HKEY_LOCAL_MACHINE",
         u"Windows Registry Editor Version 5.00\r\n"
         u"\r\n"
         u"; a comment\r\n"
         u"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n"
         u"\"InstallDir\"=\"C:\\\\Tarnwick\"\r\n"
         u"\"Count\"=dword:0000000a\r\n"
         u"\"Blob\"=hex:01,02,\\\r\n"
         u"  03,04\r\n"
         u"\"Expand\"=hex(2):25,00,00,00\r\n"
         u"\"Gone\"=\"x\"\r\n"
         u"\"Gone\"=-\r\n"
         u"@=\"def\"\r\n"
         u"\r\n"
         u"[HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
         u"[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n");
    Key k = nullptr;
    ASSERT_EQ(openKey(localMachine(), u"Software\\Ostrel Inc.\\Tarnwick", &k), kSuccess);
    std::uint32_t type = 0;
    // The doubled backslash of the file comes back as one, and the terminator, which quoted text
    // does not show, is added on reading.
    EXPECT_EQ(read(k, u"InstallDir", &type), utf16le(u"C:\\Tarnwick" + std::u16string(1, 0)));
    EXPECT_EQ(type, kTypeString);
    // The digits 0000000a are the number 10, kept as four bytes with the lowest first.
    EXPECT_EQ(read(k, u"Count", &type), std::string("\x0a\0\0\0", 4));
    EXPECT_EQ(type, kTypeDword);
    EXPECT_EQ(read(k, u"Blob", &type), "\x01\x02\x03\x04");
    EXPECT_EQ(type, kTypeBinary);
    EXPECT_EQ(read(k, u"Expand", &type), std::string("%\0\0\0", 4));
    EXPECT_EQ(type, kTypeExpandString);
    // A null name reads the default value, the one the file writes as @.
    EXPECT_EQ(read(k, nullptr), utf16le(u"def" + std::u16string(1, 0)));
    std::uint32_t size = 0;
    EXPECT_EQ(queryValue(k, u"Gone", nullptr, nullptr, &size), kFileNotFound);
    closeKey(k);
    EXPECT_EQ(openKey(localMachine(), u"Software\\Old", &k), kFileNotFound);
}

// The file has no byte order mark and uses bare line feeds. Its bytes C3 A9 are one UTF-8
// character, which the query returns as the UTF-16 bytes E9 00 and a terminator.
TEST_F(Registry, ReadsUtf8FilesToo) {
    fs::create_directories(tmp / "store");
    teste::escreverArquivo(hive("HKEY_CURRENT_USER"),
                           "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Caf\xc3\xa9]\n\"n\"=\"\xc3\xa9\"\n");
    Key k = nullptr;
    // Opens Café as CAFÉ, so matching without case has to work beyond ASCII letters.
    ASSERT_EQ(openKey(currentUser(), u"CAFÉ", &k), kSuccess);
    EXPECT_EQ(read(k, u"N"), utf16le(u"é" + std::u16string(1, 0)));
    closeKey(k);
}

TEST_F(Registry, ADamagedFileIsAnErrorAndIsNeverOverwritten) {
    // Each text breaks a different rule, in this order: no header line, a value before any key, an
    // unclosed key line, a key of another root, a dword of nine digits, hex that is not hex, an
    // unclosed string, a continuation with nothing after it, deletion of the root, half a UTF-16
    // unit, and a cut UTF-8 sequence.
    const char* damaged[] = {
        "not a registry file\n",
        "Windows Registry Editor Version 5.00\n\"orphan\"=\"value\"\n",
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A\n",
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n",
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n\"x\"=dword:123456789\n",
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n\"x\"=hex:zz\n",
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"open\n",
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n\"x\"=hex:01,\\",
        "Windows Registry Editor Version 5.00\n[-HKEY_CURRENT_USER]\n",
        "\xff\xfe\x41",
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\\xc3]\n",
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        fs::create_directories(tmp / "store");
        teste::escreverArquivo(hive("HKEY_CURRENT_USER"), text);
        Key k = nullptr;
        // Some of these files hold a good line for key A before the damage. The open still fails,
        // so a file is taken whole or not at all.
        EXPECT_EQ(openKey(currentUser(), u"A", &k), kBadDatabase);
        EXPECT_EQ(createKey(currentUser(), u"B", &k), kBadDatabase);
        // Compared after createKey, the call that would have rewritten the file. An error must
        // leave the damaged bytes in place for someone to rescue.
        EXPECT_EQ(teste::lerArquivo(hive("HKEY_CURRENT_USER")), text);
    }
}

TEST_F(Registry, WhatWeWriteReadsBackThroughTheFileForm) {
    regfile::Hive h;
    bool created = false;
    regfile::KeyNode& k = h.ensure(u"Software\\X", created);
    k.set(u"s", 1, utf16le(u"a\"b" + std::u16string(1, 0)));
    // A line break inside a name would split its line in a format made of lines, so the name has
    // to survive by some other written form.
    k.set(u"ctl\nname", 3, "\x01");
    k.set(u"z", 0, "");
    regfile::Hive back;
    ASSERT_TRUE(regfile::parse(regfile::serialize(h, "HKEY_CLASSES_ROOT"), "HKEY_CLASSES_ROOT", back));
    // The root, Software and X: naming X also made the key above it.
    ASSERT_EQ(back.keys.size(), 3u);
    const regfile::KeyNode* x = back.find(u"software\\x");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->values.size(), 3u);
    EXPECT_EQ(x->value(u"s")->bytes, utf16le(u"a\"b" + std::u16string(1, 0)));
    EXPECT_EQ(x->value(u"ctl\nname")->bytes, "\x01");
    EXPECT_EQ(x->value(u"z")->type, 0u);
    EXPECT_EQ(x->value(u"z")->bytes, "");
}

// Several processes write into one key at once; none loses another's values,
// and a reader never sees a half-written file.
TEST_F(Registry, ProcessesSharingAStoreLoseNothing) {
    // Together 100 values. A writer that saved an old copy of the hive over a newer one would drop
    // some of them.
    constexpr int kWriters = 4, kEach = 25;
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Failures are counted and passed on as the exit status, which has only 8 bits. A
            // writer can reach 50 and the reader 200, so neither count can wrap round to 0 and
            // look like success.
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                Key k = nullptr;
                if (createKey(currentUser(), u"Shared", &k) != kSuccess) ++bad;
                std::string n = std::to_string(w) + "-" + std::to_string(i);
                std::u16string name(n.begin(), n.end());
                // The number tells both writer and step: writer 2 at step 7 stores 2007 under
                // "2-7", so values that got mixed up would show as well as lost ones.
                std::uint32_t v = static_cast<std::uint32_t>(w * 1000 + i);
                if (setValue(k, name.c_str(), kTypeDword, &v, 4) != kSuccess) ++bad;
                closeKey(k);
            }
            // Leaves the child without unwinding, so it does not run the fixture's TearDown, its
            // destructors or the remaining tests, which belong to the parent.
            _exit(bad);
        }
        kids.push_back(pid);
    }
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        int bad = 0;
        for (int i = 0; i < 200; ++i) {
            Key k = nullptr;
            // The reader may run before a writer has made the key, so kFileNotFound is fine. Any
            // other failure, such as kBadDatabase from a partly written file, counts against it.
            Status st = openKey(currentUser(), u"Shared", &k);
            if (st == kSuccess) closeKey(k);
            else if (st != kFileNotFound) ++bad;
        }
        _exit(bad);
    }
    kids.push_back(reader);
    // All children are waited for before the final check, which needs the finished store.
    for (pid_t p : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Key k = nullptr;
    ASSERT_EQ(openKey(currentUser(), u"Shared", &k), kSuccess);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i) {
            std::string n = std::to_string(w) + "-" + std::to_string(i);
            std::u16string name(n.begin(), n.end());
            std::uint32_t v = 0, size = 4;
            ASSERT_EQ(queryValue(k, name.c_str(), nullptr, &v, &size), kSuccess) << n;
            EXPECT_EQ(v, static_cast<std::uint32_t>(w * 1000 + i));
        }
    closeKey(k);
}

// Removes one variable after another to show their order: REGISTRY_DIR is taken as it is, then
// XDG_CONFIG_HOME and last HOME, each with its own path below it.
TEST(RegistryFolder, MovesWithItsSettings) {
    setenv("REGISTRY_DIR", "/r", 1);
    EXPECT_EQ(storeFolder(), "/r");
    unsetenv("REGISTRY_DIR");
    setenv("XDG_CONFIG_HOME", "/x", 1);
    EXPECT_EQ(storeFolder(), "/x/Ostrel/Registry");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/h", 1);
    EXPECT_EQ(storeFolder(), "/h/.config/Ostrel/Registry");
}

}  // namespace

namespace {

using namespace registry;

struct Views : testing::Test {
    teste::PastaTemp tmp;
    void SetUp() override { setenv("REGISTRY_DIR", (tmp / "store").c_str(), 1); }
    // REGISTRY_WOW64 is cleared as well, because tests here set it and it would change the default
    // view for whatever runs next in this process.
    void TearDown() override {
        unsetenv("REGISTRY_DIR");
        unsetenv("REGISTRY_WOW64");
    }
    // The view defaults to Key64 so that paths are taken literally, whatever REGISTRY_WOW64 says.
    // A failed ASSERT only leaves this helper, not the test that called it.
    static void put(const char16_t* path, const char16_t* text, View view = View::Key64) {
        Key k = nullptr;
        ASSERT_EQ(createKey(localMachine(), path, &k, view), kSuccess);
        std::u16string t(text);
        // Counts the terminator: the 6 characters of "64-bit" make 14 bytes.
        ASSERT_EQ(setValue(k, nullptr, kTypeString, t.c_str(), static_cast<std::uint32_t>((t.size() + 1) * 2)),
                  kSuccess);
        closeKey(k);
    }
    static std::u16string get(Key root, const char16_t* path, View view) {
        Key k = nullptr;
        // The two marker texts keep a missing key apart from a key without a default value.
        if (openKey(root, path, &k, view) != kSuccess) return u"(none)";
        char16_t buf[64] = {};
        // Holds back one unit of the zeroed buffer, 126 of 128 bytes, so the text is terminated
        // even if the stored value is not.
        std::uint32_t size = sizeof buf - 2;
        Status st = queryValue(k, nullptr, nullptr, buf, &size);
        closeKey(k);
        return st == kSuccess ? std::u16string(buf) : u"(no value)";
    }
};

TEST_F(Views, The32BitHalfOfSoftwareIsSeenThroughItsViewAndUnderWow64) {
    put(u"Software\\Vendor\\App", u"64-bit");
    put(u"Software\\WOW6432Node\\Vendor\\App", u"32-bit");
    put(u"System\\Setup", u"shared");
    // An explicit view wins over REGISTRY_WOW64, which only decides for View::Default. Unset,
    // empty and "0" mean the 64-bit side; "1" and also "fail" mean the 32-bit side.
    struct Case {
        const char* wow64;  // null: unset
        View view;
        const char16_t* path;
        std::u16string expected;
    } cases[] = {
        {nullptr, View::Default, u"Software\\Vendor\\App", u"64-bit"},
        {nullptr, View::Key64, u"SOFTWARE\\Vendor\\App", u"64-bit"},
        {nullptr, View::Key32, u"software\\Vendor\\App", u"32-bit"},
        {"1", View::Default, u"Software\\Vendor\\App", u"32-bit"},
        {"1", View::Key64, u"Software\\Vendor\\App", u"64-bit"},
        {"1", View::Key32, u"Software\\Vendor\\App", u"32-bit"},
        {"0", View::Default, u"Software\\Vendor\\App", u"64-bit"},
        {"fail", View::Default, u"Software\\Vendor\\App", u"32-bit"},
        {"", View::Default, u"Software\\Vendor\\App", u"64-bit"},
        // Already in the 32-bit half: not moved twice.
        {"1", View::Default, u"Software\\WOW6432Node\\Vendor\\App", u"32-bit"},
        // Outside Software there is one side only.
        {"1", View::Key32, u"System\\Setup", u"shared"},
        {nullptr, View::Key32, u"System\\Setup", u"shared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wow64 ? c.wow64 : "-") + " " + std::to_string(static_cast<int>(c.view)) + " " +
                     std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        if (c.wow64) setenv("REGISTRY_WOW64", c.wow64, 1);
        else unsetenv("REGISTRY_WOW64");
        EXPECT_EQ(get(localMachine(), c.path, c.view), c.expected);
    }
    // Other roots never split.
    setenv("REGISTRY_WOW64", "1", 1);
    Key k = nullptr;
    ASSERT_EQ(createKey(currentUser(), u"Software\\Vendor\\App", &k), kSuccess);
    closeKey(k);
    EXPECT_EQ(openKey(currentUser(), u"Software\\Vendor\\App", &k, View::Key32), kSuccess);
    closeKey(k);
}

TEST_F(Views, KeysMadeUnderWow64LandInThe32BitHalf) {
    setenv("REGISTRY_WOW64", "1", 1);
    // The view must be given here: the helper's own default of Key64 would step round the variable
    // under test.
    put(u"Software\\Vendor\\Made", u"by a 32-bit program", View::Default);
    // Cleared first, so that the default view below is the 64-bit one and the key shows up only
    // under WOW6432Node.
    unsetenv("REGISTRY_WOW64");
    EXPECT_EQ(get(localMachine(), u"Software\\Vendor\\Made", View::Default), u"(none)");
    EXPECT_EQ(get(localMachine(), u"Software\\WOW6432Node\\Vendor\\Made", View::Default), u"by a 32-bit program");
    EXPECT_EQ(deleteKey(localMachine(), u"Software\\Vendor\\Made", View::Key32), kSuccess);
    EXPECT_EQ(get(localMachine(), u"Software\\Vendor\\Made", View::Key32), u"(none)");
}

}  // namespace
