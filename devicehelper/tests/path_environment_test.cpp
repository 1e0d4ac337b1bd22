// The PATH the sync tool starts with, over the registry (the file-backed
// one on Linux, the system's on Windows).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "devicehelper/Helper.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoString.hpp"

namespace {

namespace fs = std::filesystem;
using namespace devicehelper;
using registry::WChar;
using registry::WString;

#ifdef _WIN32
// Literals take the registry's character type: wchar_t on Windows, char16_t elsewhere.
#define W(s) L##s
const std::string kSeparator = ";";
#else
#define W(s) u##s
const std::string kSeparator = ":";
#endif

// The fallbacks expected when a key gives no usable value. The closing backslash counts, as whole
// PATH strings are compared.
const std::string kTarnwick = "C:\\Program Files\\Common Files\\Ostrel\\Tarnwick\\";
const std::string kSelvane = "C:\\Program Files\\Common Files\\Ostrel\\Selvane\\";
const WChar* const kTarnwickKey = W("SOFTWARE\\Ostrel Inc.\\Tarnwick");
const WChar* const kSelvaneKey = W("SOFTWARE\\Ostrel Inc.\\Selvane");

// A separator goes in front of an entry only once out holds text, so "/bin" and "/opt/t" give
// "/bin:/opt/t" off Windows.
std::string joined(std::initializer_list<std::string> entries) {
    std::string out;
    for (const auto& e : entries) out += (out.empty() ? "" : kSeparator) + e;
    return out;
}

// The converted text stays in a local so that both iterators come from one string.
WString wide(const std::string& s) {
    auto u = zo::ZoStr(s)->u16();
    return WString(u.begin(), u.end());
}

struct PathEnv : testing::Test {
    teste::PastaTemp tmp;
    // Read while the fixture is built, before SetUp and the test body change anything, so TearDown
    // can put it back. An unset PATH reads as empty and comes back as empty.
    std::string pathBefore = path();

    void SetUp() override {
#ifndef _WIN32
        ::setenv("REGISTRY_DIR", (tmp / "registry").c_str(), 1);
#endif
        clearRegistry();
    }
    void TearDown() override {
        clearRegistry();
        ::setenv("PATH", pathBefore.c_str(), 1);
    }

    // The prefix's registry is shared: only the keys these cases make go.
    void clearRegistry() {
#ifdef _WIN32
        // Results go unchecked because a key may not exist, as when a case set only one of them.
        registry::deleteKey(registry::localMachine(), kTarnwickKey);
        registry::deleteKey(registry::localMachine(), kSelvaneKey);
#else
        // A missing directory is no error for remove_all, so this also works before anything was
        // written.
        fs::remove_all(tmp / "registry");
#endif
    }
    // The ASSERTs leave only this function, so the calling test runs on after a failed write.
    void setInstallDir(const WChar* key, const std::string& value) {
        const WString v = wide(value);
        registry::Key k = nullptr;
        ASSERT_EQ(registry::createKey(registry::localMachine(), key, &k), 0);
        // The size is in bytes and counts the closing null: "/opt/t" is 7 units, so 14 bytes with
        // a two-byte WChar.
        ASSERT_EQ(registry::setValue(k, W("InstallDir"), registry::kTypeString, v.c_str(),
                                     static_cast<std::uint32_t>((v.size() + 1) * sizeof(WChar))), 0);
        registry::closeKey(k);
    }
    // The process's own environment, which the tool inherits (on Windows
    // not the C run time's copy, which a change through the system misses).
    static std::string path() {
#ifdef _WIN32
        // Without a buffer the call returns the size needed, closing null included, or 0 when PATH
        // is not set.
        DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
        if (n == 0) return "";
        std::wstring v(n, L'\0');
        // With a buffer it returns the length without the null: for "C:\A" n is 5 and the string
        // ends up with 4 characters.
        v.resize(GetEnvironmentVariableW(L"PATH", v.data(), n));
        return zo::ZoString::stringWithU16(std::u16string(v.begin(), v.end()))->utf8();
#else
        return ::getenv("PATH") ? ::getenv("PATH") : "";
#endif
    }
};

TEST_F(PathEnv, Cases) {
    // With the null this takes at least 602 bytes in the registry, past the 520 of its case, so
    // the default folder is expected instead.
    const std::string tooLong(300, 'x');
    const std::string longPath = joined({"/usr/bin", std::string(1500, 'p')});
    struct Case {
        const char* what;
        std::string before;
        std::string tarnwick, selvane;  // empty: not in the registry
        std::string after;
    } cases[] = {
        {"both missing", "C:\\A", "", "", joined({"C:\\A", kTarnwick, kSelvane})},
        {"from the registry", "/bin", "/opt/t", "/opt/s", joined({"/bin", "/opt/t", "/opt/s"})},
        {"one over 520 bytes", "/bin", tooLong, "/opt/s", joined({"/bin", kTarnwick, "/opt/s"})},
        {"folders already there", joined({"/opt/s", "/bin", "/opt/t"}), "/opt/t", "/opt/s", joined({"/opt/s", "/bin", "/opt/t"})},
        {"one already there", "/opt/t", "/opt/t", "/opt/s", joined({"/opt/t", "/opt/s"})},
        {"over 1,024 characters", longPath, "/opt/t", "/opt/s", joined({longPath, "/opt/t", "/opt/s"})},
    };
    for (const auto& c : cases) {
        // Without this, a folder set by one case would still be there for a later case that
        // expects it missing.
        clearRegistry();
        if (!c.tarnwick.empty()) setInstallDir(kTarnwickKey, c.tarnwick);
        if (!c.selvane.empty()) setInstallDir(kSelvaneKey, c.selvane);
        ::setenv("PATH", c.before.c_str(), 1);
        EXPECT_EQ(setupPathEnvironment(), 0) << c.what;
        EXPECT_EQ(path(), c.after) << c.what;
        // A second start adds nothing.
        EXPECT_EQ(setupPathEnvironment(), 0) << c.what;
        EXPECT_EQ(path(), c.after) << c.what;
    }
}

#ifdef _WIN32
// The PATH entries differ from the registry's folders in case alone. The exact comparison shows
// that they are neither added again nor respelled.
TEST_F(PathEnv, FolderNamesHaveNoCase) {
    setInstallDir(kTarnwickKey, "C:\\Opt\\T");
    setInstallDir(kSelvaneKey, "C:\\Opt\\S");
    ::setenv("PATH", joined({"c:\\opt\\t", "C:\\OPT\\S"}).c_str(), 1);
    EXPECT_EQ(setupPathEnvironment(), 0);
    EXPECT_EQ(path(), joined({"c:\\opt\\t", "C:\\OPT\\S"}));
}
#endif

// SetUp has emptied the registry, so the read has to fall back to the default, and the key must
// still be absent afterwards.
TEST_F(PathEnv, ReadingNeverCreatesKeys) {
    EXPECT_EQ(zo::ZoString::stringWithU16(std::u16string(
                  [] {
                      const WString v = copyInstallDirFromRegistry(kTarnwickKey, W("dflt"));
                      return std::u16string(v.begin(), v.end());
                  }()))->utf8(),
              "dflt");
    registry::Key k = nullptr;
    EXPECT_NE(registry::openKey(registry::localMachine(), kTarnwickKey, &k), 0);
    if (k) registry::closeKey(k);
#ifndef _WIN32
    EXPECT_FALSE(fs::exists(tmp / "registry" / "HKEY_LOCAL_MACHINE.reg"));
#endif
}

}  // namespace
