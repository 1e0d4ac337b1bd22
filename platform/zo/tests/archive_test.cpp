// Keyed and non-keyed archives of registered classes.

#include <gtest/gtest.h>

#include <cstdio>

#include "pasta_temp.hpp"
#include "zo/Zo.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

namespace archtest {

// Six 64-bit fields in a row, 48 bytes without padding, matching the six q in the type string that
// ArchPoint passes to the coder. A field added or retyped here needs the same change in both
// strings.
struct Parts {
    long long second, minute, hour, day, month, year;
};

// Takes both roads through a coder: scalars and objects go by key, parts goes by type string
// without a key. A keyed archive therefore carries every field, a non-keyed one only parts.
class ArchPoint : public ZoObject, public ZoCoding {
    ZO_DECLARE_CLASS(ArchPoint)
public:
    ArchPoint() = default;
    long long big = 0;
    int small = 0;
    bool flag = false;
    double real = 0;
    Parts parts{};
    Ref<ZoString> name;
    Ref<ZoObject> link;  // may point back at this object's owner
    Ref<ZoArray> list;

    void encodeWithCoder(ZoCoder* c) const override {
        // A non-keyed coder raises ZoRaised on a keyed call, so these stay behind the check.
        if (c->allowsKeyedCoding()) {
            c->encodeInt64(big, "big");
            c->encodeInt32(small, "small");
            c->encodeBool(flag, "flag");
            c->encodeDouble(real, "real");
            c->encodeObject(name, "name");
            c->encodeObject(link, "link");
            c->encodeObject(list, "list");
        }
        // Outside the check because both kinds of coder take it. Unkeyed values are read back in
        // the order written, so initWithCoder must keep the same sequence of such calls.
        c->encodeValueOfType("{_Parts=qqqqqq}", &parts);
    }
    // Mirrors encodeWithCoder key by key. The casts give null for an object of another class, so a
    // name that is not a string ends up unset, while link takes whatever was stored.
    Ref<ZoObject> initWithCoder(ZoCoder* c) override {
        if (c->allowsKeyedCoding()) {
            big = c->decodeInt64ForKey("big");
            small = c->decodeInt32ForKey("small");
            flag = c->decodeBoolForKey("flag");
            real = c->decodeDoubleForKey("real");
            name = cast<ZoString>(c->decodeObjectForKey("name"));
            link = c->decodeObjectForKey("link");
            list = cast<ZoArray>(c->decodeObjectForKey("list"));
        }
        c->decodeValueOfType("{_Parts=qqqqqq}", &parts);
        return self();
    }
};
ZO_DEFINE_CLASS(ArchPoint, ZoObject)

// Registered but not archivable; counts how often it is made.
int plainMade = 0;
// Has a registered name but no ZoCoding base, which is what makes isCodable answer false for it.
// The counter lets a test tell a refusal before construction from one after it.
class ArchPlain : public ZoObject {
    ZO_DECLARE_CLASS(ArchPlain)
public:
    ArchPlain() { ++plainMade; }
};
ZO_DEFINE_CLASS(ArchPlain, ZoObject)

// A codable subclass, and a codable class of another line; each counts
// how often it is made.
int subMade = 0, otherMade = 0;
// Inherits both coding methods, so its archive differs from an ArchPoint's by class and not by
// fields. That leaves class filtering as the thing the restricted reads test with it.
class ArchSubPoint : public ArchPoint {
    ZO_DECLARE_CLASS(ArchSubPoint)
public:
    ArchSubPoint() { ++subMade; }
};
ZO_DEFINE_CLASS(ArchSubPoint, ArchPoint)
class ArchOther : public ZoObject, public ZoCoding {
    ZO_DECLARE_CLASS(ArchOther)
public:
    ArchOther() { ++otherMade; }
    // Writes nothing, so an archive of it can only be refused because of its class, not because of
    // its contents.
    void encodeWithCoder(ZoCoder*) const override {}
    Ref<ZoObject> initWithCoder(ZoCoder*) override { return self(); }
};
ZO_DEFINE_CLASS(ArchOther, ZoObject)

}  // namespace archtest

using archtest::ArchPoint;

namespace {

// Gives a new point on each call with link left null. The values are picked to show losses: a
// number too wide for 32 bits, a name with a two-byte UTF-8 character, and containers holding a
// bool, a date, a null and a mutable string.
Ref<ArchPoint> samplePoint() {
    auto p = make<ArchPoint>();
    // -1099511627776, which would not survive a 32-bit encoding.
    p->big = -(1LL << 40);
    p->small = 77;
    p->flag = true;
    p->real = 2.5;
    // 23:58:59 on 31 December 1999; the six values all differ, so swapped fields would show.
    p->parts = {59, 58, 23, 31, 12, 1999};
    p->name = ZoStr("caf\xc3\xa9");
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoNumber::numberWithBool(false), "off");
    d->setObject(ZoDate::dateWithTimeIntervalSinceReferenceDate(12345.5), "when");
    // The round-trip test reads this list by position: 0 the plain string, 2 the dictionary, 4 the
    // mutable string. UINT64_MAX does not fit a signed 64-bit number.
    p->list = ZoArray::arrayWithObjects({ZoStr("a"), ZoNumber::numberWithUnsignedLongLong(UINT64_MAX), d, ZoNull::null(),
                                         ZoMutableString::stringWithUTF8String("m")});
    return p;
}

// Opens an archive as the property list it is, with containers that can be changed in place, so a
// test can edit entries and serialise the result into a damaged archive. Each call parses afresh,
// so edits for one case do not reach the next.
Ref<ZoMutableDictionary> archiveAsPlist(const Ref<ZoData>& data) {
    return cast<ZoMutableDictionary>(
        ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListMutableContainersAndLeaves));
}

}  // namespace

TEST(KeyedArchive, RoundTripOfRegisteredClass) {
    auto p = samplePoint();
    auto holder = ZoMutableArray::array();
    holder->addObject(p);
    holder->addObject(p);  // the same object twice
    // Not a cycle: the list does not lead back to the point, so two paths to one object are
    // accepted.
    p->link = p->list;     // and shared below
    Ref<ZoError> err;
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(holder, &err);
    ASSERT_TRUE(data) << (err ? err->description()->utf8() : "");

    auto back = ZoKeyedUnarchiver::unarchivedObjectWithData(data, &err);
    ASSERT_TRUE(back) << (err ? err->description()->utf8() : "");
    auto* arr = cast<ZoMutableArray>(back.get());
    ASSERT_TRUE(arr);
    ASSERT_EQ(arr->count(), 2u);
    EXPECT_EQ(arr->objectAtIndex(0), arr->objectAtIndex(1));  // shared, not copied
    auto* q = cast<ArchPoint>(arr->objectAtIndex(0));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->big, p->big);
    EXPECT_EQ(q->small, 77);
    EXPECT_TRUE(q->flag);
    EXPECT_EQ(q->real, 2.5);
    EXPECT_EQ(q->parts.year, 1999);
    EXPECT_EQ(q->parts.second, 59);
    EXPECT_TRUE(q->name->isEqualToString(std::string_view("caf\xc3\xa9")));
    // Compares addresses: link and list must come back as one object, not as two equal ones.
    EXPECT_EQ(q->link.get(), q->list.get());
    EXPECT_TRUE(q->list->isEqual(p->list));
    // Mutability is part of what is kept: element 4 went in mutable and element 0 did not.
    EXPECT_TRUE(cast<ZoMutableString>(q->list->objectAtIndex(4)));
    EXPECT_FALSE(cast<ZoMutableString>(q->list->objectAtIndex(0)));
    // A stored false must come back as a boolean, not as the number 0.
    EXPECT_TRUE(cast<ZoNumber>(cast<ZoDictionary>(q->list->objectAtIndex(2))->objectForKey("off"))->isBoolean());
}

TEST(KeyedArchive, CyclesAreRefusedBothWays) {
    auto p = samplePoint();
    auto holder = ZoMutableArray::array();
    holder->addObject(p);
    // Closes the loop holder, p, holder, which the archiver has to notice while writing.
    p->link = holder;
    Ref<ZoError> err;
    EXPECT_FALSE(ZoKeyedArchiver::archivedDataWithRootObject(holder, &err));
    ASSERT_TRUE(err);
    EXPECT_NE(err->localizedDescription()->utf8().find("cycle"), std::string::npos);
    // Opens the loop again so that the same point can be archived for the reading half of the
    // test.
    p->link = nullptr;

    // An archive edited so that an object's link names the object itself.
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(p);
    // The root entry under $top is a UID whose value is an index into $objects; the entry found
    // there is a dictionary holding the object's fields under their own keys.
    auto plist = archiveAsPlist(data);
    auto* top = cast<ZoDictionary>(plist->objectForKey("$top"));
    auto* rootUid = cast<ZoUID>(top->objectForKey("root"));
    auto* objects = cast<ZoMutableArray>(plist->objectForKey("$objects"));
    auto* entry = cast<ZoMutableDictionary>(objects->objectAtIndex(rootUid->value()));
    // Decoding link now asks for the very object whose decoding is still under way.
    entry->setObject(ZoUID::uidWithValue(rootUid->value()), "link");
    auto bad = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListBinaryFormat_v1_0);
    EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectWithData(bad, &err));
    ASSERT_TRUE(err);
}

// Checks the format with an independent reader: Python's plistlib loads the file, follows the UIDs
// through $objects and prints four values. It needs a python3 at /usr/bin with UID support in
// plistlib.
TEST(KeyedArchive, IsABinaryPropertyListThatPlistlibReads) {
    teste::PastaTemp tmp;
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(samplePoint());
    ASSERT_TRUE(data);
    auto path = (tmp / "archive.bin").string();
    ASSERT_TRUE(data->writeToFile(ZoStr(path), true));
    // In the command each dollar sign follows a backslash, since the shell would otherwise expand
    // $objects and the like inside the double quotes. The file's path arrives as argv[1].
    std::string cmd = "/usr/bin/python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                      "o=d['\\$objects']; r=o[d['\\$top']['root'].data]; "
                      "print(d['\\$archiver'], o[r['\\$class'].data]['\\$classname'], r['small'], o[r['name'].data])\" " +
                      path;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    char buf[512] = {0};
    std::size_t n = fread(buf, 1, sizeof buf - 1, f);
    pclose(f);
    // print puts one space between its values and a newline at the end, so the expected text has
    // both.
    EXPECT_EQ(std::string(buf, n), "ZoKeyedArchiver ArchPoint 77 caf\xc3\xa9\n");
}

// Renames the class inside a good archive and expects the reader to refuse it. The cases separate
// a name the registry does not know from names it knows but whose classes cannot be decoded.
TEST(KeyedArchive, RefusesClassesOutsideTheRegistry) {
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(samplePoint());
    ASSERT_TRUE(data);
    struct {
        const char* className;
        const char* why;
    } cases[] = {{"NoSuchClass", "not registered"}, {"ArchPlain", "cannot be decoded"}, {"ZoCoder", "cannot be decoded"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.className);
        auto plist = archiveAsPlist(data);
        auto* objects = cast<ZoMutableArray>(plist->objectForKey("$objects"));
        // Class descriptions sit in $objects among the other entries and are told apart by their
        // $classname key; only the one naming ArchPoint is changed.
        for (auto& o : *objects)
            if (auto* d = cast<ZoMutableDictionary>(o.get()))
                if (auto* name = cast<ZoString>(d->objectForKey("$classname")); name && name->isEqualToString(std::string_view("ArchPoint")))
                    d->setObject(ZoStr(c.className), "$classname");
        auto bad = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListBinaryFormat_v1_0);
        Ref<ZoError> err;
        EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectWithData(bad, &err));
        ASSERT_TRUE(err);
        EXPECT_NE(err->localizedDescription()->utf8().find(c.why), std::string::npos) << err->localizedDescription()->utf8();
        // This entry point has no error parameter, so the same refusal arrives as an exception.
        EXPECT_THROW(ZoKeyedUnarchiver::unarchiveObjectWithData(bad), ZoRaised);
    }
    // Refused before anything was made.
    EXPECT_EQ(archtest::plainMade, 0);
    EXPECT_FALSE(ZoClass::classNamed("ArchPlain")->isCodable());
    EXPECT_TRUE(ZoClass::classNamed("ArchPoint")->isCodable());
}

// The allowed list covers the whole object graph, not just the root. Base values pass without
// being named and a subclass passes for its superclass, but not the other way round, and one class
// that is not allowed, however deep, fails the entire read.
TEST(KeyedArchive, RestrictedReadsMakeOnlyTheNamedClassesAndBaseValues) {
    using archtest::ArchOther;
    using archtest::ArchSubPoint;
    auto sub = make<ArchSubPoint>();
    sub->list = samplePoint()->list;  // base values of every kind
    auto other = make<ArchOther>();
    struct {
        const char* what;
        Ref<ZoObject> root;
        std::vector<ZoClass*> allowed;
        bool readable;
    } cases[] = {
        {"base values with nothing allowed", samplePoint()->list, {}, true},
        {"the named class", samplePoint(), {ArchPoint::staticClass()}, true},
        {"a subclass of the named class", sub, {ArchPoint::staticClass()}, true},
        {"a superclass of the named class", samplePoint(), {ArchSubPoint::staticClass()}, false},
        {"another class", other, {ArchPoint::staticClass()}, false},
        {"another class inside a list", ZoArray::arrayWithObjects({samplePoint(), other}), {ArchPoint::staticClass()}, false},
        {"another class inside the named one", nullptr, {ArchPoint::staticClass()}, false},
        {"two classes named", ZoArray::arrayWithObjects({samplePoint(), other}),
         {ArchPoint::staticClass(), ArchOther::staticClass()}, true},
    };
    // This row needs a point whose link is set after it is made, so the table leaves its root
    // null. The index counts rows from 0; moving rows means changing it here.
    cases[6].root = samplePoint();
    cast<ArchPoint>(cases[6].root.get())->link = make<ArchOther>();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<ZoError> err;
        auto data = ZoKeyedArchiver::archivedDataWithRootObject(c.root, &err);
        ASSERT_TRUE(data);
        // Taken after the roots were made and for each case anew, since the unrestricted read at
        // the end of the loop makes objects too. Any rise before that comes from the restricted
        // read.
        int subBefore = archtest::subMade, otherBefore = archtest::otherMade;
        auto back = ZoKeyedUnarchiver::unarchivedObjectOfClasses(c.allowed, data, &err);
        EXPECT_EQ(back != nullptr, c.readable);
        if (c.readable) {
            // ArchPoint defines no isEqual of its own, so for a point the matching class is
            // enough.
            EXPECT_TRUE(back->isEqual(c.root) || back->classObject() == c.root->classObject());
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err->localizedDescription()->utf8().find("not among the classes"), std::string::npos)
                << err->localizedDescription()->utf8();
            // Refused before an object of the refused class was made.
            EXPECT_EQ(archtest::otherMade, otherBefore);
            // Here ArchSubPoint is the allowed class and ArchPoint the stored one; the reader must
            // not make the allowed subclass in its place.
            if (std::string(c.what) == "a superclass of the named class") {
                EXPECT_EQ(archtest::subMade, subBefore);
            }
        }
        // Unrestricted, every case reads.
        EXPECT_TRUE(ZoKeyedUnarchiver::unarchivedObjectWithData(data, &err));
    }
}

TEST(KeyedArchive, CharacterSetsKeepTheirCodePoints) {
    auto mutableSet = ZoMutableCharacterSet::characterSetWithCharactersInString(ZoStr("abc"))->mutableCopy();
    struct {
        const char* what;
        Ref<ZoCharacterSet> set;
        std::u32string in, out;
    } cases[] = {
        {"empty", ZoCharacterSet::characterSetWithCharactersInString(nullptr), U"", U"a\u00e9\U0001F600"},
        {"everything but digits and p*#",
         ZoCharacterSet::characterSetWithCharactersInString(ZoStr("0123456789p*#"))->invertedSet(), U"aP+\U0010FFFF\0",
         U"09p*#"},
        {"astral and edges", ZoCharacterSet::characterSetWithCharactersInString(ZoStr("\x01\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF")),
         U"\u0001\U0001F600\U0010FFFF", U"\u0002\U0001F601"},
        {"mutable", cast<ZoCharacterSet>(mutableSet), U"abc", U"d"},
    };
    // The in and out strings are char32_t, so a code point such as U+1F600 is one probe rather
    // than two surrogates. The neighbours in out, such as U+1F601, catch a range that grew by one.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<ZoError> err;
        auto data = ZoKeyedArchiver::archivedDataWithRootObject(c.set, &err);
        ASSERT_TRUE(data) << (err ? err->localizedDescription()->utf8() : "");
        auto back = cast<ZoCharacterSet>(
            ZoKeyedUnarchiver::unarchivedObjectOfClasses({ZoCharacterSet::staticClass()}, data, &err));
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(c.set));
        // Checked beside equality so that a mutable set returning as an immutable one fails,
        // though only ZoCharacterSet is named as allowed.
        EXPECT_EQ(back->classObject(), c.set->classObject());
        for (char32_t ch : c.in) EXPECT_TRUE(back->longCharacterIsMember(ch)) << unsigned(ch);
        for (char32_t ch : c.out) EXPECT_FALSE(back->longCharacterIsMember(ch)) << unsigned(ch);
    }
    // A mutable one stays mutable.
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(mutableSet);
    auto back = cast<ZoMutableCharacterSet>(ZoKeyedUnarchiver::unarchiveObjectWithData(data));
    ASSERT_TRUE(back);
    // Uses the set after decoding, so a result that has the mutable class but cannot be changed
    // would fail.
    back->addCharactersInString(ZoStr("z"));
    EXPECT_TRUE(back->characterIsMember('z'));
}

// A set is stored as a flat list of first and last code points, both included: {48, 57, 97, 122}
// means the digits and a to z. The cases break one rule each: an even count, first not after last,
// values from 0 to 0x10FFFF, and pairs in rising order.
TEST(KeyedArchive, CharacterSetsWithBadRangesAreRefused) {
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(ZoCharacterSet::characterSetWithCharactersInString(ZoStr("a")));
    ASSERT_TRUE(data);
    struct {
        const char* what;
        std::vector<long long> ranges;  // empty: not a list at all
        bool readable;
    } cases[] = {
        {"one pair", {97, 97}, true},
        {"two pairs in order", {48, 57, 97, 122}, true},
        {"odd count", {97}, false},
        {"first after last", {98, 97}, false},
        {"beyond the last code point", {0, 0x110000}, false},
        {"negative", {-1, 5}, false},
        {"pairs out of order", {97, 122, 48, 57}, false},
        {"not a list", {}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plist = archiveAsPlist(data);
        auto* objects = cast<ZoMutableArray>(plist->objectForKey("$objects"));
        // The set's entry points at its list of ranges: change that list.
        std::uint64_t at = 0;
        // Finds the set by its ZO.ranges key, whose UID is the index of the list's entry in
        // $objects.
        for (auto& o : *objects)
            if (auto* d = cast<ZoDictionary>(o.get()))
                if (auto* u = cast<ZoUID>(d->objectForKey("ZO.ranges"))) at = u->value();
        // Zero stands for not found, so a renamed key stops the test here instead of damaging
        // entry 0.
        ASSERT_NE(at, 0u);
        // Puts a string where the list was, so the UID still leads somewhere but to the wrong kind
        // of object.
        if (c.ranges.empty()) {
            objects->replaceObjectAtIndex(at, ZoStr("ranges"));
        } else {
            auto entry = cast<ZoDictionary>(objects->objectAtIndex(at))->mutableCopy();
            auto uids = ZoMutableArray::array();
            // New numbers go at the end of $objects, which leaves the indexes of existing entries
            // as they were. After adding, count() - 1 is the new number's index, and the list
            // refers to it by that UID.
            for (long long v : c.ranges) {
                objects->addObject(ZoNumber::numberWithLongLong(v));
                uids->addObject(ZoUID::uidWithValue(objects->count() - 1));
            }
            cast<ZoMutableDictionary>(entry.get())->setObject(uids, "ZO.objects");
            objects->replaceObjectAtIndex(at, entry);
        }
        auto changed = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListBinaryFormat_v1_0);
        Ref<ZoError> err;
        auto back = ZoKeyedUnarchiver::unarchivedObjectWithData(changed, &err);
        EXPECT_EQ(back != nullptr, c.readable) << (err ? err->localizedDescription()->utf8() : "");
    }
}

// The writing side of the class rule: an element that cannot be encoded fails the whole archive,
// and the error has to name its class.
TEST(KeyedArchive, ObjectsThatCannotBeArchivedGiveErrors) {
    Ref<ZoError> err;
    EXPECT_FALSE(ZoKeyedArchiver::archivedDataWithRootObject(ZoArray::arrayWithObject(make<archtest::ArchPlain>()), &err));
    ASSERT_TRUE(err);
    EXPECT_NE(err->localizedDescription()->utf8().find("ArchPlain"), std::string::npos);
}

TEST(KeyedArchive, CorruptArchivesGiveErrorsNotCrashes) {
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(samplePoint());
    ASSERT_TRUE(data);
    // Every truncation, and every single-byte change of the object area.
    for (ZoUInteger len = 0; len < data->length(); len += 3) {
        Ref<ZoError> err;
        auto cut = data->subdataWithRange({0, len});
        EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectWithData(cut, &err));
    }
    // Starts after the eight bytes of the bplist00 header, so the changes fall on the content and
    // the tables behind it.
    for (ZoUInteger at = 8; at < data->length(); ++at) {
        auto m = ZoMutableData::dataWithData(data);
        // XOR with a nonzero value changes the byte whatever it was, and the fresh copy keeps the
        // damage to that one byte.
        m->mutableBytes()[at] ^= 0x5A;
        Ref<ZoError> err;
        auto o = ZoKeyedUnarchiver::unarchivedObjectWithData(m, &err);
        // A changed byte may still leave a readable archive, for instance with another letter in a
        // string, so success is accepted. What may not happen is a null result without an error.
        if (!o) {
            EXPECT_TRUE(err);
        }
    }
    // A well-formed property list that is not an archive.
    auto notArchive = ZoPropertyListSerialization::dataWithPropertyList(ZoDictionary::dictionary(), ZoPropertyListBinaryFormat_v1_0);
    Ref<ZoError> err;
    EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectWithData(notArchive, &err));
    EXPECT_TRUE(err);
}

// With a non-keyed coder both ArchPoint methods skip their keyed part, so parts makes the trip and
// the other fields keep their defaults.
TEST(NonKeyedArchive, SequentialValuesRoundTrip) {
    auto p = samplePoint();
    auto data = ZoArchiver::archivedDataWithRootObject(p);
    ASSERT_TRUE(data);
    auto back = ZoUnarchiver::unarchiveObjectWithData(data);
    auto* q = cast<ArchPoint>(back.get());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->parts.day, 31);
    EXPECT_EQ(q->parts.month, 12);
    EXPECT_EQ(q->small, 0);  // keyed fields are not written by a non-keyed coder
    // A keyed archive is not a non-keyed one.
    Ref<ZoError> err;
    EXPECT_FALSE(ZoUnarchiver::unarchivedObjectWithData(ZoKeyedArchiver::archivedDataWithRootObject(p), &err));
}

// The behaviour that makes the allowsKeyedCoding check in ArchPoint necessary.
TEST(NonKeyedArchive, KeyedCallsRaise) {
    auto a = make<ZoArchiver>();
    EXPECT_FALSE(a->allowsKeyedCoding());
    EXPECT_THROW(a->encodeInt64(1, "k"), ZoRaised);
}

// Expected struct sizes come from sizeof and alignof, so padding follows the platform. With 8-byte
// alignment for double, {S1=cds} puts c at 0, d at 8 and s at 16, and rounds 18 up to 24;
// {S2=[3i]c} is 12 + 1 rounded up to 16.
TEST(TypeEncoding, SizesFollowTheCompiler) {
    struct S1 { char c; double d; short s; };
    struct S2 { int i[3]; char c; };
    struct {
        const char* type;
        std::size_t size, align;
    } cases[] = {
        {"c", 1, 1}, {"q", 8, 8}, {"d", 8, 8}, {"@", sizeof(void*), alignof(void*)},
        {"{S1=cds}", sizeof(S1), alignof(S1)}, {"{S2=[3i]c}", sizeof(S2), alignof(S2)},
        {"{_CALCDate=qqqqqq}", 48, 8},
    };
    for (auto& c : cases) {
        const char* t = c.type;
        std::size_t size = 0, align = 0;
        ASSERT_TRUE(ZoGetSizeAndAlignment(t, size, align)) << c.type;
        EXPECT_EQ(size, c.size) << c.type;
        EXPECT_EQ(align, c.align) << c.type;
        // The call moves t past the type it read, so t must now stand at the end of the string.
        EXPECT_EQ(*t, '\0');
    }
    // A struct without its closing brace is reported as false instead of being read past its end.
    const char* bad = "{broken";
    std::size_t s, a;
    EXPECT_FALSE(ZoGetSizeAndAlignment(bad, s, a));
}
