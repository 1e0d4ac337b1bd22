// Malformed property lists: the corpus in corpus/plist (made by
// corpus/make_plist_corpus.py) and seeded random damage of valid documents.
// Every input gives a value or an error, never a crash (the sanitizer build
// runs this too).

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "pasta_temp.hpp"
#include "zo/Zo.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

namespace {

const std::filesystem::path kCorpus = std::filesystem::path(QUIRAL_SOURCE_DIR) / "platform/zo/tests/corpus/plist";

// Holds texts, integers, a real, a boolean, a date, data and containers, so the damage can land in
// the encoding of each of these kinds.
Ref<ZoObject> sampleDocument() {
    auto d = ZoMutableDictionary::dictionary();
    // Has a two-byte UTF-8 character and the signs that XML must escape.
    d->setObject(ZoStr("text \xc3\xa9 & <x>"), "s");
    d->setObject(ZoNumber::numberWithLongLong(-123456789012LL), "i");
    d->setObject(ZoNumber::numberWithUnsignedLongLong(UINT64_MAX), "u");
    d->setObject(ZoNumber::numberWithDouble(0.1), "r");
    d->setObject(ZoNumber::numberWithBool(true), "b");
    d->setObject(ZoDate::dateWithTimeIntervalSinceReferenceDate(86400 * 365.25), "d");
    // The length is given because the bytes begin with a zero, where a C string would end.
    d->setObject(ZoData::dataWithBytes("\x00\x01\x02\x03\x04", 5), "data");
    auto list = ZoMutableArray::array();
    // Twenty items are more than the 14 a binary marker byte can count, so the binary form writes
    // the count as an integer of its own.
    for (int i = 0; i < 20; ++i) list->addObject(i % 2 ? static_cast<ZoObject*>(ZoStr("item")) : ZoNumber::numberWithInt(i));
    d->setObject(list, "list");
    d->setObject(ZoDictionary::dictionaryWithPairs({{ZoStr("inner"), ZoArray::array()}}), "nested");
    return d;
}

// A value read from damaged input must itself be a sound property list.
void checkSound(const ZoObject* plist) {
    // Tries both formats, whichever one the value was read from.
    for (ZoPropertyListFormat f : {ZoPropertyListBinaryFormat_v1_0, ZoPropertyListXMLFormat_v1_0}) {
        Ref<ZoError> err;
        auto again = ZoPropertyListSerialization::dataWithPropertyList(plist, f, 0, &err);
        if (!again) {
            // XML cannot carry every text a binary list can; that is an error, not a fault.
            ASSERT_TRUE(err);
            continue;
        }
        // What the writer accepts, the reader must accept too. The values themselves are not
        // compared.
        auto back = ZoPropertyListSerialization::propertyListWithData(again, 0);
        ASSERT_TRUE(back);
    }
}

}  // namespace

TEST(PropertyListCorpus, EveryFileGivesAValueOrAnError) {
    // Without this check a missing directory would make the iterator throw.
    ASSERT_TRUE(std::filesystem::is_directory(kCorpus)) << kCorpus;
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        auto data = ZoData::dataWithContentsOfFile(ZoStr(entry.path().string()));
        ASSERT_TRUE(data);
        Ref<ZoError> err;
        auto plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListMutableContainersAndLeaves,
                                                                      nullptr, &err);
        // The start of the file name gives the expected outcome. A file with neither prefix may
        // give a value or an error, and still goes through the checks below.
        if (name.rfind("ok-", 0) == 0) {
            EXPECT_TRUE(plist) << (err ? err->localizedDescription()->utf8() : "");
        } else if (name.rfind("bad-", 0) == 0) {
            // The message is evaluated only when the expectation fails, that is when plist is set,
            // so a null plist is not dereferenced.
            EXPECT_FALSE(plist) << plist->description()->utf8();
            ASSERT_TRUE(err);
            EXPECT_EQ(err->domain()->utf8(), "ZoBaseErrorDomain");
            EXPECT_GT(err->localizedDescription()->length(), 0u);
        }
        if (plist) {
            checkSound(plist);
            // Outside files are never read through entities.
            EXPECT_EQ(plist->description()->utf8().find("root:"), std::string::npos);
        }
        // The same bytes as an archive: refused cleanly.
        EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectWithData(data, &err));
        ++files;
    }
    // Guards against a corpus that is nearly empty, with which the loop would pass having tested
    // next to nothing.
    EXPECT_GT(files, 50);
}

TEST(PropertyListCorpus, SeededDamageOfValidDocuments) {
    // A fixed seed gives the same random numbers on every run, so a failure can be repeated.
    std::mt19937 rng(20261221);
    int values = 0, errors = 0;
    for (ZoPropertyListFormat f : {ZoPropertyListBinaryFormat_v1_0, ZoPropertyListXMLFormat_v1_0}) {
        auto good = ZoPropertyListSerialization::dataWithPropertyList(sampleDocument(), f);
        ASSERT_TRUE(good);
        for (int round = 0; round < 3000; ++round) {
            auto m = ZoMutableData::dataWithData(good);
            auto& v = m->mutableVector();
            int edits = 1 + static_cast<int>(rng() % 4);
            // A cut at position 0 leaves no bytes. The edits must stop there, since rng() %
            // v.size() would divide by zero.
            for (int e = 0; e < edits && !v.empty(); ++e) {
                std::size_t at = rng() % v.size();
                // Overwrites a byte, flips a single bit, cuts off everything from at onwards, or
                // inserts a byte before at. The last one shifts what follows, so in the binary
                // form later offsets point to the wrong places.
                switch (rng() % 4) {
                    case 0: v[at] = static_cast<std::uint8_t>(rng()); break;
                    case 1: v[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                    case 2: v.resize(at); break;
                    case 3: v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
                }
            }
            Ref<ZoError> err;
            auto plist = ZoPropertyListSerialization::propertyListWithData(m, ZoPropertyListImmutable, nullptr, &err);
            if (plist) {
                ++values;
                checkSound(plist);
            } else {
                ++errors;
                ASSERT_TRUE(err);
            }
        }
    }
    // Of the 6000 inputs more than 1000 must be refused and at least one must still be read, which
    // shows that both branches above have run.
    EXPECT_GT(errors, 1000);
    EXPECT_GT(values, 0);
}
