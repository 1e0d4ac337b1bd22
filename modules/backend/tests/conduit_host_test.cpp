// A host of the conduit library as an outside program is one: it does not
// link HarloConduit, it loads it at run time (LoadLibrary on Windows,
// dlopen elsewhere), finds the parsers' entry points by their exported
// names, and reads and writes a vCard and a vCalendar through them.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include "formats/FormatsPhone.hpp"
#include "formats/VCalParser.hpp"
#include "formats/VCardParser.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"

using namespace zo;

namespace {

// The entries as the library exports them.
constexpr const char* kVCardInit = "_ZN7formats11VCardParser13initWithPhoneEPNS_12FormatsPhoneEPN2zo12ZoDictionaryE";
// Both names follow the Itanium C++ mangling, which spells out namespace, class, method and
// parameter types but not the return type. Changing a parameter type in the library therefore
// makes the lookup fail, while changing the return type still finds the entry and breaks the call.
constexpr const char* kVCalInit = "_ZN7formats10VCalParser13initWithPhoneEPNS_12FormatsPhoneEPN2zo12ZoDictionaryE";

// Loaded once and kept: the library registers its classes with the
// runtime when it loads and does not take them back.
class Library {
public:
    Library() {
#ifdef _WIN32
        handle_ = LoadLibraryW(L"HarloConduit.dll");
#else
        // RTLD_NOW resolves undefined symbols during the load, so a missing function shows up as a
        // null handle here and not as a crash in a later call. RTLD_LOCAL keeps the library's
        // symbols out of the global scope, so lookups have to go through the handle.
        handle_ = ::dlopen(HARLOCONDUIT_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    bool loaded() const { return handle_ != nullptr; }
    // Gives null for a name that is not exported. Check loaded() first: on glibc a null handle
    // makes dlsym search the program's global scope instead of failing.
    void* entry(const char* name) const {
#ifdef _WIN32
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
        return ::dlsym(handle_, name);
#endif
    }

private:
    void* handle_ = nullptr;
};

// The host's own phone: every attribute kept, no value tables, Paris time.
class HostPhone : public formats::FormatsPhone {
public:
    Ref<formats::FormatsMapping> mapperForAttribute(const ZoString*, const ZoString*) override { return nullptr; }
    Ref<ZoArray> allKeysForEntity(const ZoString*) override { return keys(); }
    Ref<ZoArray> allAttributesForEntity(const ZoString*) override { return keys(); }
    Ref<ZoArray> allRelationsForEntity(const ZoString*) override { return ZoArray::array(); }
    Ref<ZoTimeZone> timeZone() override { return ZoTimeZone::timeZoneWithName("Europe/Paris"); }

private:
    // Builds a fresh array on each call and serves as both the key list and the attribute list,
    // whatever the entity. The spellings must match the keys the tests look up in the parsed
    // records.
    static Ref<ZoArray> keys() {
        auto a = ZoMutableArray::array();
        for (const char* k : {"first name", "last name", "start date", "end date", "summary", "location"})
            a->addObject(ZoStr(k));
        return a;
    }
};

using VCardInit = Ref<formats::VCardParser> (*)(formats::FormatsPhone*, ZoDictionary*);
using VCalInit = Ref<formats::VCalParser> (*)(formats::FormatsPhone*, ZoDictionary*);

Ref<ZoData> bytes(const std::string& s) { return ZoData::dataWithBytes(s.data(), s.size()); }
// Null data becomes an empty string, so a failed dump ends in a readable mismatch below and not in
// a crash. The length is passed because the bytes need not end in a zero.
std::string text(const ZoData* d) { return d ? std::string(reinterpret_cast<const char*>(d->bytes()), d->length()) : ""; }
std::string value(ZoDictionary* r, const char* key) {
    auto* s = r ? cast<ZoString>(r->objectForKey(key)) : nullptr;
    return s ? s->utf8() : "<none>";
}

TEST(ConduitHost, LoadsTheLibraryAndReadsAndWritesAVCardThroughIt) {
    // Each test has its own static, so either can run alone; when both run, the loader hands back
    // the module already in memory.
    static Library conduit;
    ASSERT_TRUE(conduit.loaded());
    // Nothing checks this cast: the pointer type must match the exported signature by hand,
    // including the returned Ref, and the entry must take no hidden object argument.
    auto init = reinterpret_cast<VCardInit>(conduit.entry(kVCardInit));
    ASSERT_TRUE(init) << kVCardInit << " is not exported";
    // Declared before the parser and so destroyed after it, which keeps the phone alive for the
    // parser's whole life.
    auto phone = make<HostPhone>();
    Ref<formats::VCardParser> parser = init(phone, nullptr);
    ASSERT_TRUE(parser);
    // N holds the family name first, so "Lefebvre;Ana" must come back as last name Lefebvre and
    // first name Ana.
    auto record = parser->parseData(bytes("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lefebvre;Ana\r\nEND:VCARD\r\n"));
    ASSERT_TRUE(record);
    EXPECT_EQ(value(record, "last name"), "Lefebvre");
    EXPECT_EQ(value(record, "first name"), "Ana");
    const std::string written = text(parser->dumpDataFromObject(record));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(written.rfind("BEGIN:VCARD\r\nVERSION:2.1\r\n", 0), 0u) << written;
    EXPECT_NE(written.find("N:Lefebvre;Ana"), std::string::npos) << written;
    EXPECT_NE(written.find("END:VCARD"), std::string::npos) << written;
}

TEST(ConduitHost, LoadsTheLibraryAndReadsAndWritesAVCalendarThroughIt) {
    static Library conduit;
    ASSERT_TRUE(conduit.loaded());
    auto init = reinterpret_cast<VCalInit>(conduit.entry(kVCalInit));
    ASSERT_TRUE(init) << kVCalInit << " is not exported";
    auto phone = make<HostPhone>();
    Ref<formats::VCalParser> parser = init(phone, nullptr);
    ASSERT_TRUE(parser);
    auto record = parser->parseData(bytes(
        "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nDTSTART:20240105T100000\r\nDTEND:20240105T113000\r\n"
        "SUMMARY:Weekly review\r\nLOCATION:Room 4\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
    ASSERT_TRUE(record);
    EXPECT_EQ(value(record, "summary"), "Weekly review");
    EXPECT_EQ(value(record, "location"), "Room 4");
    auto* start = cast<ZoCalendarDate>(record->objectForKey("start date"));
    ASSERT_TRUE(start);
    // DTSTART has no Z suffix and is therefore local time. Paris is one hour ahead of UTC in
    // January, so a reader that shifted the value to UTC would give 9 here.
    EXPECT_EQ(start->hourOfDay(), 10);
    const std::string written = text(parser->dumpDataFromObject(record));
    EXPECT_EQ(written.rfind("BEGIN:VCALENDAR\r\n", 0), 0u) << written;
    EXPECT_NE(written.find("SUMMARY:Weekly review"), std::string::npos) << written;
    EXPECT_NE(written.find("DTSTART:20240105T100000"), std::string::npos) << written;
    EXPECT_NE(written.find("END:VCALENDAR"), std::string::npos) << written;
}

}  // namespace
