// The 32- and 64-bit views from a 64-bit process, and under Wine from a
// 32-bit one too: here over the file-backed store, under Wine over the
// system's registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pasta_temp.hpp"
#include "registry/registry.hpp"

#ifdef _WIN32
// Makes literals of the character type the registry calls take on each platform, so one test body
// compiles for both.
#define RW(s) L##s
#else
#define RW(s) u##s
#endif

namespace {

using namespace registry;

struct Views64 : testing::Test {
    teste::PastaTemp tmp;
    void SetUp() override {
#ifndef _WIN32
        setenv("REGISTRY_DIR", (tmp / "store").c_str(), 1);
        // A value inherited from the environment would turn the default view into the 32-bit one
        // and upset the expectations below.
        unsetenv("REGISTRY_WOW64");
#endif
    }
    // Deletes App before its parent, as a key with sub-keys is refused, and does so in both views.
    // Results are ignored because a test may not have made every key. On Windows these are keys of
    // the real registry, which no temporary folder cleans up; elsewhere REGISTRY_DIR must stay set
    // until the deletes are done.
    void TearDown() override {
        for (View v : {View::Key32, View::Key64}) {
            deleteKey(localMachine(), RW("Software\\OstrelViewTest\\App"), v);
            deleteKey(localMachine(), RW("Software\\OstrelViewTest"), v);
        }
#ifndef _WIN32
        unsetenv("REGISTRY_DIR");
#endif
    }
    static void put(View view, const WString& text) {
        Key k = nullptr;
        ASSERT_EQ(createKey(localMachine(), RW("Software\\OstrelViewTest\\App"), &k, view), kSuccess);
        // Adds the terminator as a real character, so the size below includes it.
        WString t = text + WString(1, 0);
        ASSERT_EQ(setValue(k, nullptr, kTypeString, t.c_str(), static_cast<std::uint32_t>(t.size() * sizeof(WChar))),
                  kSuccess);
        closeKey(k);
    }
    static WString get(const WChar* path, View view) {
        Key k = nullptr;
        if (openKey(localMachine(), path, &k, view) != kSuccess) return RW("(none)");
        WChar buf[64] = {};
        std::uint32_t size = sizeof buf - sizeof(WChar);
        Status st = queryValue(k, nullptr, nullptr, buf, &size);
        closeKey(k);
        return st == kSuccess ? WString(buf) : WString(RW("(no value)"));
    }
};

// The view a process gets by default is the one of its own width.
constexpr bool kProcess64 = sizeof(void*) == 8;

TEST_F(Views64, EachViewSeesItsOwnHalfOfSoftware) {
    put(View::Key32, RW("32-bit"));
    EXPECT_EQ(get(RW("Software\\OstrelViewTest\\App"), View::Key32), RW("32-bit"));
    EXPECT_EQ(get(RW("Software\\OstrelViewTest\\App"), View::Default), kProcess64 ? RW("(none)") : RW("32-bit"));
    EXPECT_EQ(get(RW("Software\\OstrelViewTest\\App"), View::Key64), RW("(none)"));
    // The same key by its literal place: what the 32-bit view calls Software lies under
    // WOW6432Node in the 64-bit one.
    EXPECT_EQ(get(RW("Software\\WOW6432Node\\OstrelViewTest\\App"), View::Key64), RW("32-bit"));

    put(View::Key64, RW("64-bit"));
    EXPECT_EQ(get(RW("Software\\OstrelViewTest\\App"), View::Default), kProcess64 ? RW("64-bit") : RW("32-bit"));
    // Writing the 64-bit side must leave the 32-bit value as it was.
    EXPECT_EQ(get(RW("Software\\OstrelViewTest\\App"), View::Key32), RW("32-bit"));
}

}  // namespace
