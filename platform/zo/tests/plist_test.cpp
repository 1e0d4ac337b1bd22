// Property lists against Python's plistlib, both ways and in both formats,
// and malformed input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pasta_temp.hpp"
#include "zo/Zo.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

namespace {

const std::string kOracle = std::string(QUIRAL_SOURCE_DIR) + "/platform/zo/tests/plist_oracle.py";

// Runs a shell command and returns what it printed. Standard error is joined to standard output,
// so a Python traceback ends up in the failure message of the test. The status is what pclose
// gives, a wait status rather than a bare exit code, which is why callers only compare it with 0.
std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

Ref<ZoString> S(const char* s) { return ZoStr(s); }

// Same document as plist_oracle.py's reference().
Ref<ZoDictionary> reference() {
    // Many entries sit where an encoding changes. In the binary form 255 fits one byte and 256
    // needs two, 65536 needs four and 4294967296 eight. 9223372036854775808 is the first integer
    // above the signed range, and 2.0 must come back as a real and not as the integer 2. An entry
    // changed here must be changed in the script too, or the comparisons with it fail.
    auto d = ZoMutableDictionary::dictionary();
    // Takes the key first, unlike setObject, so the entries below read as key and value.
    auto set = [&](const char* k, ZoObject* v) { d->setObject(v, k); };
    set("text", S("hello"));
    set("unicode", S("A\xc3\xa7\xc3\xa3o \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"));
    set("empty_text", S(""));
    set("markup", S("a&b<c>d \"q\" 'a'"));
    set("int_small", ZoNumber::numberWithInt(1));
    set("zero", ZoNumber::numberWithInt(0));
    set("int_neg", ZoNumber::numberWithInt(-1));
    set("int_255", ZoNumber::numberWithInt(255));
    set("int_256", ZoNumber::numberWithInt(256));
    set("int_65536", ZoNumber::numberWithInt(65536));
    set("int_4g", ZoNumber::numberWithLongLong(4294967296LL));
    set("int_max", ZoNumber::numberWithLongLong(INT64_MAX));
    set("int_min", ZoNumber::numberWithLongLong(INT64_MIN));
    set("uint_max", ZoNumber::numberWithUnsignedLongLong(UINT64_MAX));
    set("uint_above_int", ZoNumber::numberWithUnsignedLongLong(9223372036854775808ull));
    set("bool_true", ZoNumber::numberWithBool(true));
    set("bool_false", ZoNumber::numberWithBool(false));
    set("real", ZoNumber::numberWithDouble(3.25));
    set("real_neg", ZoNumber::numberWithDouble(-0.5));
    set("real_big", ZoNumber::numberWithDouble(1e300));
    set("real_tiny", ZoNumber::numberWithDouble(5e-324));
    set("real_third", ZoNumber::numberWithDouble(1.0 / 3.0));
    set("real_whole", ZoNumber::numberWithDouble(2.0));
    set("date_ref", ZoDate::dateWithTimeIntervalSinceReferenceDate(0));
    set("date_moon", ZoDate::dateWithTimeIntervalSince1970(-14182940));
    set("date_2038", ZoDate::dateWithTimeIntervalSince1970(2147483648.0));
    // Starts with a zero byte and ends with two bytes that are not valid UTF-8, so it survives
    // only if it is never handled as text.
    const std::uint8_t bytes[] = {0x00, 0x01, 0xfe, 0xff};
    set("data", ZoData::dataWithBytes(bytes, 4));
    // Three runs through all byte values give 768 bytes, a length that no longer fits one byte in
    // the binary form.
    auto longData = ZoMutableData::data();
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i) {
            std::uint8_t b = static_cast<std::uint8_t>(i);
            longData->appendBytes(&b, 1);
        }
    set("data_long", longData);
    set("empty_data", ZoData::data());
    set("empty_array", ZoArray::array());
    set("empty_dict", ZoDictionary::dictionary());
    // Builds [1, [2, [3, inner]]] from the inside out. It goes under "a" in a dictionary, which is
    // the first item of "nested", so containers of both kinds are found at several depths. The
    // inner dictionary also has a key outside ASCII.
    auto inner = ZoMutableDictionary::dictionary();
    inner->setObject(ZoNumber::numberWithBool(true), "deep");
    inner->setObject(S("\xc3\xa9"), "\xc3\xa9");
    auto l3 = ZoArray::arrayWithObjects({ZoNumber::numberWithInt(3), inner});
    auto l2 = ZoArray::arrayWithObjects({ZoNumber::numberWithInt(2), l3});
    auto l1 = ZoArray::arrayWithObjects({ZoNumber::numberWithInt(1), l2});
    auto range = ZoMutableArray::array();
    for (int i = 0; i < 20; ++i) range->addObject(ZoNumber::numberWithInt(i));
    set("nested", ZoArray::arrayWithObjects({ZoDictionary::dictionaryWithObjectForKey(l1, S("a")),
                                             S(std::string(100, 'x').c_str()), range}));
    // Forty characters make 80 bytes in UTF-8 but 40 units in the UTF-16 that the binary form uses
    // for such texts, so a length counted in the wrong unit shows.
    std::string e40;
    for (int i = 0; i < 40; ++i) e40 += "\xc3\xa9";
    set("long_unicode", S(e40.c_str()));
    return d;
}

// Equality that also tells booleans from integers and reals from integers.
std::string strictDiff(const ZoObject* a, const ZoObject* b, const std::string& where = "root") {
    // An empty result means equal. Otherwise the text starts with the path to the first difference
    // found, such as "root.nested[2]: lengths differ". A key that b lacks arrives here as a null
    // and is reported as missing.
    if (!a || !b) return where + ": missing";
    if (auto* na = dynamic_cast<const ZoNumber*>(a)) {
        auto* nb = dynamic_cast<const ZoNumber*>(b);
        if (!nb) return where + ": not a number";
        // The kinds are compared before the values, so true against 1, or 2.0 against 2, is
        // reported whatever isEqual says about them.
        if (na->isBoolean() != nb->isBoolean()) return where + ": boolean against integer";
        if (na->isReal() != nb->isReal()) return where + ": real against integer";
        if (!na->isEqual(nb)) return where + ": " + na->description()->utf8() + " != " + nb->description()->utf8();
        return {};
    }
    if (auto* da = dynamic_cast<const ZoDictionary*>(a)) {
        auto* db = dynamic_cast<const ZoDictionary*>(b);
        if (!db) return where + ": not a dictionary";
        // With equal counts it is enough to look up each key of a in b: a key found only in b
        // would mean that one of a's is missing there.
        if (da->count() != db->count()) return where + ": key counts differ";
        std::string diff;
        da->forEach([&](ZoObject* k, ZoObject* v) {
            // The walk goes on after a difference, so the test for an empty diff keeps the first
            // one from being overwritten. The keys of a must be texts, as they are throughout
            // reference().
            if (diff.empty()) diff = strictDiff(v, db->objectForKey(k), where + "." + static_cast<ZoString*>(k)->utf8());
        });
        return diff;
    }
    if (auto* aa = dynamic_cast<const ZoArray*>(a)) {
        auto* ab = dynamic_cast<const ZoArray*>(b);
        if (!ab) return where + ": not an array";
        if (aa->count() != ab->count()) return where + ": lengths differ";
        for (ZoUInteger i = 0; i < aa->count(); ++i) {
            auto d = strictDiff(aa->objectAtIndex(i), ab->objectAtIndex(i), where + "[" + std::to_string(i) + "]");
            if (!d.empty()) return d;
        }
        return {};
    }
    // Classes may differ only among texts and among data, because a read with mutable leaves gives
    // ZoMutableString and ZoMutableData where the reference may hold the immutable class. Numbers,
    // dictionaries and arrays have returned before this point.
    if (a->classObject() != b->classObject() && !(dynamic_cast<const ZoString*>(a) && dynamic_cast<const ZoString*>(b)) &&
        !(dynamic_cast<const ZoData*>(a) && dynamic_cast<const ZoData*>(b)))
        return where + ": classes " + a->className() + " and " + b->className();
    if (!a->isEqual(b)) return where + ": " + a->description()->utf8() + " != " + b->description()->utf8();
    return {};
}

struct FormatCase {
    // Serves as the trace text, as the file extension and as the format argument of the script's
    // write command, so it must be a word the script knows.
    const char* name;
    ZoPropertyListFormat format;
};
const FormatCase kFormats[] = {{"xml", ZoPropertyListXMLFormat_v1_0}, {"binary", ZoPropertyListBinaryFormat_v1_0}};

}  // namespace

TEST(PropertyListOracle, PlistlibReadsWhatWeWrite) {
    teste::PastaTemp tmp;
    for (auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        Ref<ZoError> err;
        // The error is asked for only to explain a failure. The message below copes with a null
        // one.
        auto data = ZoPropertyListSerialization::dataWithPropertyList(reference(), f.format, 0, &err);
        ASSERT_TRUE(data) << (err ? err->description()->utf8() : "");
        auto path = (tmp / (std::string("ours.") + f.name)).string();
        ASSERT_TRUE(data->writeToFile(ZoStr(path), true));
        int st = 0;
        std::string out = run("/usr/bin/python3 " + kOracle + " check " + path, &st);
        EXPECT_EQ(st, 0) << out;
        // The output must match exactly. As it includes standard error, a warning from Python
        // fails the test even when the status is 0.
        EXPECT_EQ(out, "OK\n");
    }
}

TEST(PropertyListOracle, WeReadWhatPlistlibWrites) {
    teste::PastaTemp tmp;
    for (auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        auto path = (tmp / (std::string("theirs.") + f.name)).string();
        int st = 0;
        std::string out = run("/usr/bin/python3 " + kOracle + " write " + f.name + " " + path, &st);
        ASSERT_EQ(st, 0) << out;
        auto data = ZoData::dataWithContentsOfFile(ZoStr(path));
        ASSERT_TRUE(data);
        // The reader gets no hint of the format: it has to tell from the bytes and report it here.
        ZoPropertyListFormat got = 0;
        Ref<ZoError> err;
        auto plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, &got, &err);
        ASSERT_TRUE(plist) << (err ? err->description()->utf8() : "");
        EXPECT_EQ(got, f.format);
        EXPECT_EQ(strictDiff(reference(), plist), "");
    }
}

TEST(PropertyList, RoundTripsKeepKindsAndMutability) {
    for (auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        auto data = ZoPropertyListSerialization::dataWithPropertyList(reference(), f.format);
        ASSERT_TRUE(data);
        // The expected mutability for each option. No option makes leaves mutable while the
        // containers stay immutable.
        struct {
            ZoPropertyListMutabilityOptions opt;
            bool mutableContainers, mutableLeaves;
        } cases[] = {{ZoPropertyListImmutable, false, false},
                     {ZoPropertyListMutableContainers, true, false},
                     {ZoPropertyListMutableContainersAndLeaves, true, true}};
        for (auto& c : cases) {
            auto plist = ZoPropertyListSerialization::propertyListWithData(data, c.opt);
            ASSERT_TRUE(plist);
            EXPECT_EQ(strictDiff(reference(), plist), "");
            // The cast gives null when the object is not of the mutable class. "nested" is checked
            // as well as the root, since the option has to reach containers further down.
            EXPECT_EQ(cast<ZoMutableDictionary>(plist.get()) != nullptr, c.mutableContainers);
            auto* d = cast<ZoDictionary>(plist.get());
            EXPECT_EQ(cast<ZoMutableArray>(d->objectForKey("nested")) != nullptr, c.mutableContainers);
            EXPECT_EQ(cast<ZoMutableString>(d->objectForKey("text")) != nullptr, c.mutableLeaves);
            EXPECT_EQ(cast<ZoMutableData>(d->objectForKey("data")) != nullptr, c.mutableLeaves);
        }
    }
}

namespace {
// Gives midnight UTC at the start of the day, as days from 1970-01-01 times 86400 seconds. For
// 1969-12-31 the day number is -1 and the interval -86400.
Ref<ZoDate> dayOf(long long y, unsigned m, unsigned d) {
    return ZoDate::dateWithTimeIntervalSince1970(static_cast<double>(plist_detail::daysFromCivil(y, m, d)) * 86400);
}
}  // namespace

TEST(PropertyList, XmlDatesOfEveryFourDigitYearComeBack) {
    // Takes both ends of the range, the years around zero, where the sign changes, and 1969, whose
    // last day lies just before the reference date and so has a negative interval.
    for (long long y : {-9999LL, -1LL, 0LL, 1LL, 1969LL, 9999LL}) {
        auto date = dayOf(y, 12, 31);
        auto data = ZoPropertyListSerialization::dataWithPropertyList(date, ZoPropertyListXMLFormat_v1_0);
        ASSERT_TRUE(data) << y;
        auto back = ZoPropertyListSerialization::propertyListWithData(data, 0);
        ASSERT_TRUE(back) << y << " " << std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
        EXPECT_TRUE(back->isEqual(date)) << y;
    }
}

TEST(PropertyList, RefusesWhatItCannotWrite) {
    auto self = ZoMutableArray::array();
    // The array now holds itself, so a writer that merely followed the items would never come to
    // an end.
    self->addObject(self);
    auto withNull = ZoArray::arrayWithObject(ZoNull::null());
    auto numberKey = ZoMutableDictionary::dictionary();
    // Keys of a property list must be texts, in both formats.
    numberKey->setObject(S("v"), ZoNumber::numberWithInt(1));
    // XML 1.0 has no way to carry this character, not even as a character reference, while the
    // binary form stores it like any other.
    auto control = ZoArray::arrayWithObject(S("bell \a"));
    struct {
        const char* what;
        Ref<ZoObject> plist;
        bool xmlFails, binaryFails;
    } cases[] = {
        {"cycle", self, true, true},
        {"null", withNull, true, true},
        {"number key", numberKey, true, true},
        {"control character", control, true, false},
        {"uid", ZoUID::uidWithValue(3), true, false},
        // XML dates have four digits and a sign; the binary form holds any.
        {"year 10000", dayOf(10000, 1, 1), true, false},
        {"year -10000", dayOf(-10000, 12, 31), true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<ZoError> err;
        auto x = ZoPropertyListSerialization::dataWithPropertyList(c.plist, ZoPropertyListXMLFormat_v1_0, 0, &err);
        // A refused write gives null, so !x is true exactly when the write failed.
        EXPECT_EQ(!x, c.xmlFails);
        if (c.xmlFails) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->code(), ZoPropertyListWriteInvalidError);
        }
        auto b = ZoPropertyListSerialization::dataWithPropertyList(c.plist, ZoPropertyListBinaryFormat_v1_0);
        EXPECT_EQ(!b, c.binaryFails);
    }
    self->removeAllObjects();  // break the cycle so the array goes
}

TEST(PropertyList, XmlCarriesCarriageReturnsAndMarkup) {
    // An XML parser turns a bare carriage return, alone or before a line feed, into a line feed.
    // These come back only if the writer puts them as character references. The "]]>" may not
    // stand unescaped in XML text either.
    auto s = S("line1\r\nline2\rend & <tag> ]]>");
    auto data = ZoPropertyListSerialization::dataWithPropertyList(s, ZoPropertyListXMLFormat_v1_0);
    ASSERT_TRUE(data);
    auto back = ZoPropertyListSerialization::propertyListWithData(data, 0);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(s)) << back->description()->utf8();
}

// White space is part of a text, also where a section, comment or
// instruction splits the text; between elements it is not.
TEST(PropertyList, XmlTextKeepsItsWhiteSpace) {
    // Each text is what all the pieces of the string element make when joined. In the fourth case
    // "a", the section's "b" and two trailing spaces give "ab  ", so the spaces after the section
    // must not be taken for layout.
    struct Case {
        const char* xml;
        const char* text;
    } cases[] = {
        {"<plist><string>   </string></plist>", "   "},
        {"<plist>\n\t<string>\n</string>\n</plist>", "\n"},
        {"<plist><string> a </string></plist>", " a "},
        {"<plist><string>a<![CDATA[b]]>  </string></plist>", "ab  "},
        {"<plist><string>  <![CDATA[x]]></string></plist>", "  x"},
        {"<plist><string>a<!-- c -->  </string></plist>", "a  "},
        {"<plist><string> <!-- c --> </string></plist>", "  "},
        {"<?xml version=\"1.0\"?><plist><string>a<?pi x?>  </string></plist>", "a  "},
        {"<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>a<!--c--> </string></plist>", "a "},
        {"\xef\xbb\xbf<?xml version=\"1.0\"?>\n<plist>\n  <array>\n    <string> </string>\n  </array>\n</plist>", " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        auto data = ZoData::dataWithBytes(c.xml, std::strlen(c.xml));
        Ref<ZoError> err;
        auto back = ZoPropertyListSerialization::propertyListWithData(data, 0, nullptr, &err);
        ASSERT_TRUE(back) << (err ? err->localizedDescription()->utf8() : "");
        auto* s = cast<ZoString>(back.get());
        // The last case has its text inside an array. The array must hold just that one item: had
        // the line breaks and indents between the elements become items, the count would differ
        // and s would be null.
        if (auto* a = cast<ZoArray>(back.get())) s = a->count() == 1 ? cast<ZoString>(a->objectAtIndex(0)) : nullptr;
        ASSERT_TRUE(s);
        EXPECT_EQ(s->utf8(), c.text);
    }
}

TEST(PropertyList, MalformedXmlGivesErrors) {
    // The two long integers lie one step outside what can be held: 18446744073709551616 is 2^64,
    // and -9223372036854775809 is one below the smallest signed 64-bit value. Others break the
    // structure, with a key that has no value, a text where a key belongs, or two values at the
    // top.
    const char* cases[] = {
        "",
        "<plist",
        "<plist version=\"1.0\"></plist>",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>a</string></dict></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><integer>18446744073709551616</integer></plist>",
        "<plist><integer>-9223372036854775809</integer></plist>",
        "<plist><real>1.2.3</real></plist>",
        "<plist><date>2001-13-01T00:00:00Z</date></plist>",
        "<plist><date>yesterday</date></plist>",
        "<plist><data>!!!!</data></plist>",
        "<plist><true>x</true></plist>",
        "<plist><unknown/></plist>",
        "<plist><string>a</string><string>b</string></plist>",
        "<plist><array><string>a</string>text</array></plist>",
        "<plist><string><b>x</b></string></plist>",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        Ref<ZoError> err;
        auto data = ZoData::dataWithBytes(c, std::strlen(c));
        EXPECT_FALSE(ZoPropertyListSerialization::propertyListWithData(data, 0, nullptr, &err));
        // A missing error is recorded without leaving the test, so the remaining cases still run.
        if (err) {
            EXPECT_EQ(err->code(), ZoPropertyListReadCorruptError);
            EXPECT_GT(err->localizedDescription()->length(), 0u);
        } else {
            ADD_FAILURE() << "no error";
        }
    }
}

TEST(PropertyList, DeepNestingIsRefusedNotOverflowed) {
    std::string deep = "<plist>";
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    // Every array is closed again, so the depth is the only reason to refuse the document. A
    // reader that recursed without a limit would run out of stack here.
    for (int i = 0; i < 100000; ++i) deep += "</array>";
    deep += "</plist>";
    Ref<ZoError> err;
    auto data = ZoData::dataWithBytes(deep.data(), deep.size());
    EXPECT_FALSE(ZoPropertyListSerialization::propertyListWithData(data, 0, nullptr, &err));
    ASSERT_TRUE(err);

    // Just within the limit reads.
    std::string ok = "<plist>";
    for (int i = 0; i < 500; ++i) ok += "<array>";
    for (int i = 0; i < 500; ++i) ok += "</array>";
    ok += "</plist>";
    EXPECT_TRUE(ZoPropertyListSerialization::propertyListWithData(ZoData::dataWithBytes(ok.data(), ok.size()), 0));
}

TEST(PropertyList, SharedObjectsInBinaryAreReadOnce) {
    // 60 levels of [x, x] would be 2^60 objects if expanded naively.
    std::string b = "bplist00";
    // Where each object starts, in order of object number. It becomes the offset table that
    // follows the objects.
    std::vector<std::uint64_t> offsets;
    offsets.push_back(b.size());
    b += "\x08";  // object 0: false
    for (int level = 1; level <= 60; ++level) {
        offsets.push_back(b.size());
        // The marker 0xA2 is an array of two items, and both one-byte references name the object
        // one level down. Level 1 is A2 00 00, and level 60 is the top.
        b.push_back('\xA2');
        b.push_back(static_cast<char>(level - 1));
        b.push_back(static_cast<char>(level - 1));
    }
    std::uint64_t table = b.size();
    // Each offset is written in two bytes, high byte first. The 8-byte header, one byte for object
    // 0 and 60 arrays of 3 bytes put the table at 189.
    for (auto o : offsets) {
        b.push_back(static_cast<char>(o >> 8));
        b.push_back(static_cast<char>(o & 0xFF));
    }
    // The trailer has the offset size in byte 6 and the reference size in byte 7. Then come three
    // big-endian 8-byte numbers: the object count, here 61, the top object, 60, and the start of
    // the table, 189. The values are small, so only their low bytes are filled in.
    std::string trailer(32, '\0');
    trailer[6] = 2;
    trailer[7] = 1;
    trailer[15] = static_cast<char>(offsets.size());
    trailer[23] = 60;
    trailer[30] = static_cast<char>(table >> 8);
    trailer[31] = static_cast<char>(table & 0xFF);
    b += trailer;
    auto plist = ZoPropertyListSerialization::propertyListWithData(ZoData::dataWithBytes(b.data(), b.size()), 0);
    ASSERT_TRUE(plist);
    // Looks at the top list only, as walking down through both items at every level would take
    // 2^60 steps even with the objects shared.
    EXPECT_EQ(cast<ZoArray>(plist.get())->count(), 2u);
}

TEST(PropertyList, LargeBinaryListsWriteEachDistinctLeafOnce) {
    // Enough distinct leaves that the writer's table outgrows the cache and
    // its look-ups are asked for ahead; equal leaves still become one object.
    const int n = 150000;
    std::vector<Ref<ZoObject>> items;
    // Each round adds a number, one of 1000 texts, and a dictionary whose value is a separate but
    // equal number. That second number must not be written again.
    for (int i = 0; i < n; ++i) {
        items.push_back(ZoNumber::numberWithInt(i));
        items.push_back(ZoString::stringWithFormat("text %d", i % 1000));
        items.push_back(ZoDictionary::dictionaryWithPairs({{ZoStr("k"), ZoNumber::numberWithInt(i)}}));
    }
    auto list = ZoArray::arrayWithVector(std::move(items));
    Ref<ZoError> err;
    auto data = ZoPropertyListSerialization::dataWithPropertyList(list, ZoPropertyListBinaryFormat_v1_0, 0, &err);
    ASSERT_TRUE(data) << (err ? err->description()->utf8() : "");
    // The trailer is the last 32 bytes and the object count begins at its byte 8, so 24 bytes
    // before the end.
    const std::uint8_t* count = data->bytes() + data->length() - 24;
    std::uint64_t objects = 0;
    // Puts the big-endian count together from the high byte down. It should come to 150000 + 1000
    // + 1 + 150000 + 1 = 301002.
    for (int k = 0; k < 8; ++k) objects = objects << 8 | count[k];
    // The numbers, the texts, the key, the dictionaries and the list.
    EXPECT_EQ(objects, std::uint64_t{n} + 1000 + 1 + n + 1);
    auto back = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, &err);
    ASSERT_TRUE(back) << (err ? err->description()->utf8() : "");
    EXPECT_TRUE(back->isEqual(list.get()));
}

TEST(PropertyList, BinaryRefusalsAreTheSameAfterManyDistinctLeaves) {
    // Behind enough distinct leaves the writer works a container's children
    // out ahead; what it refuses, and why, must not change.
    auto nested = [](int depth, Ref<ZoObject> leaf) {
        // Wraps the leaf in depth arrays: nested(2, x) gives [[x]], and nested(0, x) is x itself.
        for (int i = 0; i < depth; ++i) leaf = ZoArray::arrayWithObject(leaf);
        return leaf;
    };
    auto numberKey = ZoMutableDictionary::dictionary();
    numberKey->setObject(S("v"), S("a"));
    numberKey->setObject(S("w"), ZoNumber::numberWithInt(1));
    // Taken from the serializer, so the cases below stay at the edge if the limit is changed.
    const int limit = ZoPropertyListSerialization::kMaxDepth;
    // In nested(limit - 1, leaf) the arrays take depths 1 to limit - 1 and the leaf sits exactly
    // at the limit, which passes. One more array, or a dictionary in place of the leaf, puts the
    // text at limit + 1, which fails.
    struct {
        const char* what;
        Ref<ZoObject> item;
        bool fails;
    } cases[] = {
        {"null", ZoNull::null(), true},
        {"null in a dictionary", ZoDictionary::dictionaryWithPairs({{S("k"), ZoNull::null()}}), true},
        {"number key after a text key", numberKey, true},
        // The list adds a level: its items are at depth 1.
        {"leaf at the deepest level", nested(limit - 1, S("deep")), false},
        {"leaf one level too deep", nested(limit, S("deep")), true},
        {"leaf too deep in a dictionary",
         nested(limit - 1, ZoDictionary::dictionaryWithPairs({{S("k"), S("deep")}})), true},
    };
    // All the numbers differ, so none can be merged and each adds to the distinct leaves the
    // writer has to remember.
    std::vector<Ref<ZoObject>> prefix;
    for (int i = 0; i < 300000; ++i) prefix.push_back(ZoNumber::numberWithInt(i));
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The error text without the prefix at index 0 and behind it at index 1.
        std::string why[2];
        for (int behind = 0; behind < 2; ++behind) {
            // The items are moved into the list below, so each pass works on a copy and prefix
            // stays whole for the next case.
            auto items = behind ? prefix : std::vector<Ref<ZoObject>>{};
            items.push_back(c.item);
            // Makes sure the item under test is not the last child, so there is still something to
            // work out after it.
            items.push_back(S("after"));
            auto list = ZoArray::arrayWithVector(std::move(items));
            Ref<ZoError> err;
            auto data = ZoPropertyListSerialization::dataWithPropertyList(list, ZoPropertyListBinaryFormat_v1_0, 0, &err);
            ASSERT_EQ(!data, c.fails);
            if (!data) {
                ASSERT_TRUE(err);
                EXPECT_EQ(err->code(), ZoPropertyListWriteInvalidError);
                why[behind] = err->localizedDescription()->utf8();
                continue;
            }
            auto back = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, &err);
            ASSERT_TRUE(back) << (err ? err->description()->utf8() : "");
            EXPECT_TRUE(back->isEqual(list.get()));
        }
        // For a case that can be written both texts stay empty, so the comparison holds there as
        // well.
        EXPECT_EQ(why[0], why[1]);
    }
}

namespace {
// A binary list of the given objects (one-byte references, object 0 on top).
std::string binaryList(const std::vector<std::string>& objects) {
    // Offsets, the object count and the table's position get one byte each and are cut to that
    // size by the casts, so the header and objects together must stay below 256 bytes. The caller
    // puts the markers and references into the object bytes itself.
    std::string b = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(b.size());
        b += o;
    }
    std::size_t table = b.size();
    for (auto o : offsets) b.push_back(static_cast<char>(o));
    std::string trailer(32, '\0');
    // Bytes 6 and 7 set one-byte offsets and references. Byte 23 is left at zero, which makes
    // object 0 the top.
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = static_cast<char>(objects.size());
    trailer[31] = static_cast<char>(table);
    return b + trailer;
}
}  // namespace

TEST(PropertyList, BinaryContainersThatDropAnObjectLeaveItWholeForItsOtherHolders) {
    // A dictionary given a key twice keeps the later value, one given a
    // mutable text as a key keeps a copy, a set given an object twice keeps
    // one: the object let go is also referred to from elsewhere, and must
    // still be there.
    const std::string first = std::string("\x55") + "first", second = std::string("\x56") + "second";
    auto keyed = [](const char* value) { return ZoDictionary::dictionaryWithPairs({{ZoStr("k"), ZoStr(value)}}); };
    // The markers are 0xA for a list, 0xD for a dictionary, 0xC for a set and 0x5 for an ASCII
    // text, with the count in the low half. A dictionary gives all key references before the
    // values. In the first case object 0 is the list [1, 3] and object 1 maps key 2 to object 3
    // and then to object 4, so "second" wins. "first" is dropped by the dictionary but still held
    // by the list.
    struct Case {
        const char* what;
        // The marker of "first" is kept in a literal of its own, because a hex escape takes in
        // every hex digit that follows it and f is one.
        std::vector<std::string> objects;
        Ref<ZoObject> expected;
    } cases[] = {
        {"one key object twice",
         {std::string("\xA2\x01\x03", 3), std::string("\xD2\x02\x02\x03\x04", 5), "\x51k", first, second},
         ZoArray::arrayWithObjects({keyed("second"), ZoStr("first")})},
        {"two equal key texts",
         {std::string("\xA2\x01\x03", 3), std::string("\xD2\x02\x05\x03\x04", 5), "\x51k", first, second, "\x51k"},
         ZoArray::arrayWithObjects({keyed("second"), ZoStr("first")})},
        {"two dictionaries with one key object",
         {std::string("\xA2\x01\x04", 3), std::string("\xD1\x02\x03", 3), "\x51k", first, std::string("\xD1\x02\x05", 3), second},
         ZoArray::arrayWithObjects({keyed("first"), keyed("second")})},
        {"a set given equal texts",
         {std::string("\xA3\x01\x02\x03", 4), std::string("\xC2\x02\x03", 3), first, "\x55" "first"},
         ZoArray::arrayWithObjects({ZoSet::setWithObjects({ZoStr("first")}), ZoStr("first"), ZoStr("first")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = binaryList(c.objects);
        // The same bytes are read with each option, since mutable containers and leaves may let go
        // of an object at other points.
        for (ZoPropertyListMutabilityOptions options :
             {ZoPropertyListImmutable, ZoPropertyListMutableContainers, ZoPropertyListMutableContainersAndLeaves}) {
            SCOPED_TRACE(options);
            Ref<ZoError> err;
            auto plist = ZoPropertyListSerialization::propertyListWithData(ZoData::dataWithBytes(bytes.data(), bytes.size()),
                                                                            options, nullptr, &err);
            ASSERT_TRUE(plist) << (err ? err->localizedDescription()->utf8() : "");
            EXPECT_TRUE(plist->isEqual(c.expected)) << plist->description()->utf8();
        }
    }
}

TEST(PropertyList, ObjectsReadFromBinaryOutliveTheirListOneByOne) {
    // A read makes its objects side by side in blocks they share. Each must
    // stay whole while its neighbours go, whichever thread lets go of it and
    // in whatever order, and a mutable leaf must still change after the
    // read; blocks let go of are used again by the next read.
    auto many = [] {
        std::vector<Ref<ZoObject>> items;
        for (int i = 0; i < 6000; ++i) {
            // The filler makes lengths between 46 and about 80 bytes, so neighbouring data differ
            // in size, and it includes zero bytes when i is a multiple of 256.
            std::string blob = "bytes " + std::to_string(i) + std::string(40 + i % 30, static_cast<char>(i));
            items.push_back(ZoString::stringWithFormat("text number %d, long enough for a block of its own", i));
            items.push_back(ZoNumber::numberWithLongLong(1000003LL * i));
            items.push_back(ZoNumber::numberWithDouble(i / 3.0));
            items.push_back(ZoDate::dateWithTimeIntervalSinceReferenceDate(60.0 * i));
            items.push_back(ZoData::dataWithBytes(blob.data(), blob.size()));
            items.push_back(ZoArray::arrayWithObjects({ZoNumber::numberWithInt(i), S("x")}));
            items.push_back(ZoDictionary::dictionaryWithPairs({{S("k"), ZoNumber::numberWithInt(-i)}}));
        }
        // Too large to share a block.
        auto wide = ZoMutableDictionary::dictionary();
        for (int i = 0; i < 3000; ++i) wide->setObject(ZoNumber::numberWithInt(i), ZoString::stringWithFormat("key %d", i));
        items.push_back(wide);
        items.push_back(ZoArray::array());
        items.push_back(ZoDictionary::dictionary());
        return ZoArray::arrayWithVector(std::move(items));
    };
    struct {
        const char* what;
        Ref<ZoArray> list;
    } cases[] = {
        {"no items", ZoArray::array()},
        {"one item", ZoArray::arrayWithObject(S("only"))},
        {"many items", many()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto data = ZoPropertyListSerialization::dataWithPropertyList(c.list, ZoPropertyListBinaryFormat_v1_0);
        ASSERT_TRUE(data);
        for (ZoPropertyListMutabilityOptions options :
             {ZoPropertyListImmutable, ZoPropertyListMutableContainers, ZoPropertyListMutableContainersAndLeaves}) {
            SCOPED_TRACE(options);
            // The second round reads after the objects of the first have been let go on three
            // threads, so it can be given their blocks. Anything left over from them would show as
            // a wrong value.
            for (int round = 0; round < 2; ++round) {
                auto read = cast<ZoArray>(ZoPropertyListSerialization::propertyListWithData(data, options));
                ASSERT_TRUE(read);
                ASSERT_EQ(read->count(), c.list->count());
                // Holds a reference to each item, so the items stay when the list itself goes on
                // the next line.
                std::vector<Ref<ZoObject>> kept(read->begin(), read->end());
                read = nullptr;
                if (options == ZoPropertyListMutableContainersAndLeaves)
                    for (auto& o : kept) {
                        // Grows the leaf well beyond its first size. If that wrote over a
                        // neighbour in the same block, the comparisons below would find the
                        // neighbour changed.
                        if (auto* t = cast<ZoMutableString>(o.get())) t->appendString(" and more, grown past where it was read");
                        if (auto* d = cast<ZoMutableData>(o.get())) d->appendBytes("tail", 4);
                    }
                // Every third object goes on this thread, last first; the
                // others on two threads at once.
                std::vector<Ref<ZoObject>> mine, theirs[2];
                // Runs after all the leaves have been changed, checks each item and then deals it
                // out. Items 0, 3 and 6 go to mine, 2, 4 and 8 to theirs[0], 1, 5 and 7 to
                // theirs[1], so neighbours mostly end up on different threads.
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    Ref<ZoObject> expected(c.list->objectAtIndex(i));
                    auto* t = cast<ZoString>(kept[i].get());
                    auto* d = cast<ZoData>(kept[i].get());
                    // Only texts and data were changed, and only with this option. Everything else
                    // must still equal the item it was written from.
                    if (options == ZoPropertyListMutableContainersAndLeaves && (t || d)) {
                        if (t) EXPECT_TRUE(t->hasSuffix(" and more, grown past where it was read"));
                        else EXPECT_EQ(d->length(), cast<ZoData>(expected.get())->length() + 4);
                    } else {
                        EXPECT_TRUE(kept[i]->isEqual(expected)) << i;
                    }
                    (i % 3 == 0 ? mine : theirs[i % 2]).push_back(std::move(kept[i]));
                }
                kept.clear();
                // One thread clears its share in one call and the other pops from the back, while
                // this thread works through mine, so releases from the same blocks can overlap in
                // time.
                std::thread a([&] { theirs[0].clear(); }), b([&] {
                    while (!theirs[1].empty()) theirs[1].pop_back();
                });
                while (!mine.empty()) mine.pop_back();
                // Both threads use theirs by reference, so they must finish before the round ends
                // and the vectors go.
                a.join();
                b.join();
            }
        }
    }
}
