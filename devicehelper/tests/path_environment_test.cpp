// The PATH the sync tool starts with, over the file-backed registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "devicehelper/Helper.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoString.hpp"

namespace {

namespace fs = std::filesystem;
using namespace devicehelper;

const std::string kTarnwick = "C:\\Program Files\\Common Files\\Ostrel\\Tarnwick\\";
const std::string kSelvane = "C:\\Program Files\\Common Files\\Ostrel\\Selvane\\";

struct PathEnv : testing::Test {
    teste::PastaTemp tmp;
    void SetUp() override { ::setenv("REGISTRY_DIR", (tmp / "registry").c_str(), 1); }

    void setInstallDir(const char16_t* key, const std::u16string& value) {
        registry::Key k = nullptr;
        ASSERT_EQ(registry::createKey(registry::localMachine(), key, &k), 0);
        ASSERT_EQ(registry::setValue(k, u"InstallDir", registry::kTypeString, value.c_str(),
                                     static_cast<std::uint32_t>((value.size() + 1) * 2)), 0);
        registry::closeKey(k);
    }
    static std::string path() { return ::getenv("PATH") ? ::getenv("PATH") : ""; }
};

TEST_F(PathEnv, Cases) {
    const std::u16string tooLong(300, u'x');
    const std::string longPath = "/usr/bin:" + std::string(1500, 'p');
    struct Case {
        const char* what;
        std::string before;
        std::u16string tarnwick, selvane;  // empty: not in the registry
        std::string after;
    } cases[] = {
        {"both missing", "C:\\A", u"", u"", "C:\\A:" + kTarnwick + ":" + kSelvane},
        {"from the registry", "/bin", u"/opt/t", u"/opt/s", "/bin:/opt/t:/opt/s"},
        {"one over 520 bytes", "/bin", tooLong, u"/opt/s", "/bin:" + kTarnwick + ":/opt/s"},
        {"folders already there", "/opt/s:/bin:/opt/t", u"/opt/t", u"/opt/s", "/opt/s:/bin:/opt/t"},
        {"one already there", "/opt/t", u"/opt/t", u"/opt/s", "/opt/t:/opt/s"},
        {"over 1,024 characters", longPath, u"/opt/t", u"/opt/s", longPath + ":/opt/t:/opt/s"},
    };
    for (const auto& c : cases) {
        fs::remove_all(tmp / "registry");
        if (!c.tarnwick.empty()) setInstallDir(u"SOFTWARE\\Ostrel Inc.\\Tarnwick", c.tarnwick);
        if (!c.selvane.empty()) setInstallDir(u"SOFTWARE\\Ostrel Inc.\\Selvane", c.selvane);
        ::setenv("PATH", c.before.c_str(), 1);
        EXPECT_EQ(setupPathEnvironment(), 0) << c.what;
        EXPECT_EQ(path(), c.after) << c.what;
        // A second start adds nothing.
        EXPECT_EQ(setupPathEnvironment(), 0) << c.what;
        EXPECT_EQ(path(), c.after) << c.what;
    }
}

TEST_F(PathEnv, ReadingNeverCreatesKeys) {
    EXPECT_EQ(zo::ZoString::stringWithU16(copyInstallDirFromRegistry(u"SOFTWARE\\Ostrel Inc.\\Tarnwick", u"dflt"))->utf8(),
              "dflt");
    EXPECT_FALSE(fs::exists(tmp / "registry" / "HKEY_LOCAL_MACHINE.reg"));
}

}  // namespace
