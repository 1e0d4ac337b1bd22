// Walks with callbacks, iteration records, key-set operations, deep copies and
// the nice property-list text.
#include <gtest/gtest.h>

#include <cstring>

#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "base_support.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoTimeZone.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace base;

namespace {
Ref<ZoNumber> n(int v) { return ZoNumber::numberWithInt(v); }
// The cast is unchecked, so pass nothing but a ZoNumber.
int iv(ZoObject* o) { return static_cast<ZoNumber*>(o)->intValue(); }
std::vector<int> ints(const ZoArray* a) {
    std::vector<int> out;
    for (auto& e : a->vector()) out.push_back(iv(e.get()));
    return out;
}
Ref<ZoMutableArray> numbers(std::initializer_list<int> v) {
    auto a = ZoMutableArray::array();
    for (int i : v) a->addObject(n(i));
    return a;
}
// A missing object reads as "nil", so a failed lookup shows up as a mismatch and not as a crash.
std::string s(ZoObject* o) { return o ? o->description()->utf8() : "nil"; }
}  // namespace

// 45 elements make two full batches of 20 and a partial one of 5, which covers both the refill and
// the short end.
TEST(Iterators, ArraysComeInRangesOfTwenty) {
    std::vector<int> v;
    for (int i = 0; i < 45; ++i) v.push_back(i);
    auto a = ZoMutableArray::array();
    for (int i : v) a->addObject(n(i));
    QLOArrayIterator it;
    qlcArrayIteratorStart(&it, a);
    std::vector<int> seen;
    std::vector<ZoUInteger> batches;
    while (ZoObject* e = qlcArrayIteratorNext(&it)) {
        seen.push_back(iv(e));
        // batchPosition is 1 right after the first element of a batch is handed out, so each batch
        // size is noted once.
        if (it.batchPosition == 1) batches.push_back(it.batchSize);
    }
    EXPECT_EQ(seen, v);
    EXPECT_EQ(batches, (std::vector<ZoUInteger>{20, 20, 5}));
    // Read after the call that returned null, so reaching the end must not count as a further
    // fetch. The next line checks that asking again still gives null.
    EXPECT_EQ(it.fetches, 3u);
    EXPECT_EQ(qlcArrayIteratorNext(&it), nullptr);
}

// The body removes each entry it is given. Without snapshots of the keys and values the walk would
// run over a dictionary that changes under it.
TEST(Iterators, DictionarySnapshotsLetTheBodyChangeTheDictionary) {
    auto d = ZoMutableDictionary::dictionary();
    for (int i = 0; i < 25; ++i) d->setObject(n(i * 10), ZoString::stringWithFormat("k%d", i));
    QLODictionaryIterator it;
    int count = 0;
    for (qlcDictionaryIteratorStart(&it, d, true, true); qlcIteratorOnce(&it);) {
        ZoObject *k = nullptr, *v = nullptr;
        while (qlcDictionaryIteratorNext(&it, &k, &v)) {
            // Entries are expected in insertion order: the fourth one is k3 with the value 30.
            EXPECT_EQ(s(k), "k" + std::to_string(count));
            EXPECT_EQ(iv(v), count * 10);
            d->removeObjectForKey(k);
            ++count;
        }
    }
    EXPECT_EQ(count, 25);
    EXPECT_EQ(d->count(), 0u);
    // Leaving the for loop through qlcIteratorOnce must have released the key snapshot.
    EXPECT_FALSE(it.keys);

    // Values only: the keys are not taken.
    auto e = ZoDictionary::dictionaryWithPairs({{ZoStr("a"), n(1)}, {ZoStr("b"), n(2)}});
    qlcDictionaryIteratorStart(&it, e, false, true);
    EXPECT_FALSE(it.keys);
    std::vector<int> values;
    ZoObject* key = nullptr;
    ZoObject* value = nullptr;
    while (qlcDictionaryIteratorNext(&it, &key, &value)) values.push_back(iv(value));
    EXPECT_EQ(values, (std::vector<int>{1, 2}));
    // key was set to null before the loop and must not be written to when keys are not taken.
    EXPECT_EQ(key, nullptr);
}

TEST(ArrayWalks, TheirAnswers) {
    auto above2 = [](ZoObject* e, ZoUInteger, void*) -> bool { return iv(e) > 2; };
    auto empty = ZoArray::array();
    // An empty array holds no element that fails and none that passes, so the first two answers
    // are true and disjunction is false.
    EXPECT_TRUE(qlo_iterWhileTrue(empty, above2));
    EXPECT_TRUE(conjunction(empty, above2));
    EXPECT_FALSE(disjunction(empty, above2));
    auto a = numbers({1, 2, 3, 4});
    EXPECT_FALSE(conjunction(a, above2));
    EXPECT_TRUE(disjunction(a, above2));

    int calls = 0;
    qlo_iter(
        a, [](ZoObject*, ZoUInteger i, void* c) { *static_cast<int*>(c) += static_cast<int>(i); }, &calls);
    // The context pointer collects the indexes, so the sum 6 shows that the walk counts from 0 and
    // visits the four elements once.
    EXPECT_EQ(calls, 0 + 1 + 2 + 3);

    // A bool answer counts by its low byte.
    auto highBits = [](ZoObject*, ZoUInteger, void*) -> bool {
        int v = 0x100;
        bool b;
        static_assert(sizeof(bool) == 1);
        // Copies one byte of 0x100, which is 0 in either byte order. A plain conversion from int
        // would give true, since the whole value is not zero.
        std::memcpy(&b, &v, 1);
        return b;
    };
    EXPECT_FALSE(disjunction(a, highBits));

    // Maps: never nil, nils left out.
    auto none = qlo_map(a, [](ZoObject*, void*) -> Ref<ZoObject> { return nullptr; });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count(), 0u);
    // Odd numbers answer null and are left out, while 2 and 4 become 4 and 8 in their old order.
    auto doubled = qlo_map(a, [](ZoObject* e, void*) -> Ref<ZoObject> {
        return iv(e) % 2 ? nullptr : Ref<ZoObject>(n(iv(e) * 2));
    });
    EXPECT_EQ(ints(doubled), (std::vector<int>{4, 8}));
    // Adds the method to the class at run time so that qlo_mapWithSelector can find it by its
    // name. It answers null for an empty text, which tests that a null from a selector is dropped
    // as well.
    ZoString::staticClass()->addMethod("qloTestUpper", [](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        auto* text = static_cast<ZoString*>(self);
        return text->length() ? Ref<ZoObject>(text->uppercaseString()) : nullptr;
    });
    auto texts = qlo_mapWithSelector(ZoArray::arrayWithObjects({ZoStr("x"), ZoStr(""), ZoStr("y")}), "qloTestUpper");
    // The empty string in the middle leaves no gap, so "Y" moves up to index 1.
    ASSERT_EQ(texts->count(), 2u);
    EXPECT_EQ(s(texts->objectAtIndex(1)), "Y");
}

TEST(ArrayWalks, UnqueueAndDuplicates) {
    auto above2 = [](ZoObject* e, void*) -> bool { return iv(e) > 2; };
    auto a = numbers({1, 2, 3, 4});
    // Elements are taken from the end: 4 and 3 pass and are removed, then 2 fails, stays in place
    // and makes the answer false. From the front, 1 would have failed at once and nothing would be
    // gone.
    EXPECT_FALSE(unqueueWhileTrue(a, above2));
    EXPECT_EQ(ints(a), (std::vector<int>{1, 2}));
    auto b = numbers({1, 2, 3, 4});
    EXPECT_TRUE(unqueueWhileTrue(b, [](ZoObject*, void*) -> bool { return true; }));
    EXPECT_EQ(b->count(), 0u);
    // b is empty by now, and an empty array gives true whatever the predicate.
    EXPECT_TRUE(unqueueWhileTrue(b, above2));

    auto d = ZoMutableArray::arrayWithObjects({ZoStr("a"), ZoStr("b"), ZoStr("a"), ZoStr("c"), ZoStr("b")});
    qlo_removeDuplicates(d);
    // The first occurrence of each text stays in its place. The count is checked next, because
    // this line would not notice extra elements at the end.
    EXPECT_EQ(s(d->objectAtIndex(0)) + s(d->objectAtIndex(1)) + s(d->objectAtIndex(2)), "abc");
    EXPECT_EQ(d->count(), 3u);
}

TEST(SetWalks, ChooseAndWhileTrue) {
    auto set = ZoSet::setWithObjects({n(1), n(2), n(3)});
    auto odd = choose(set, [](ZoObject* m, void*) -> bool { return iv(m) % 2; });
    EXPECT_EQ(odd->count(), 2u);
    EXPECT_TRUE(odd->containsObject(n(3)));
    EXPECT_TRUE(qlo_iterWhileTrue(set, [](ZoObject* m, void*) -> bool { return iv(m) > 0; }));
    // 3 fails the predicate, so the answer is false in whatever order the set is walked.
    EXPECT_FALSE(qlo_iterWhileTrue(set, [](ZoObject* m, void*) -> bool { return iv(m) < 3; }));
}

TEST(DictionaryOperations, SlicesInversionsRemaps) {
    auto d = ZoDictionary::dictionaryWithPairs({{ZoStr("a"), n(1)}, {ZoStr("b"), n(1)}, {ZoStr("c"), n(3)}});
    // "a" and "b" share the value 1, so the inverted dictionary has two keys, 1 and 3.
    EXPECT_EQ(qlc_invertDico(d)->count(), 2u);
    EXPECT_EQ(s(qlc_invertDico(d)->objectForKey(n(1))), "b");  // the key visited last
    EXPECT_EQ(allUniqueValues(d)->count(), 2u);

    // Despite the variable's name the keys are "a" and "c", so the complement holds "b" alone.
    auto ab = ZoArray::arrayWithObjects({ZoStr("a"), ZoStr("c")});
    EXPECT_EQ(qlc_slice(d, ab)->count(), 2u);
    EXPECT_EQ(qlc_complementSlice(d, ab)->count(), 1u);
    EXPECT_TRUE(qlc_complementSlice(d, ab)->objectForKey("b"));
    EXPECT_EQ(qlc_slice(d, ZoSet::setWithObjects({ZoStr("b")}))->count(), 1u);
    // The values follow the order of the key array, not that of the dictionary.
    EXPECT_EQ(ints(qlc_map(d, ZoArray::arrayWithObjects({ZoStr("c"), ZoStr("a")}))), (std::vector<int>{3, 1}));

    auto x = ZoDictionary::dictionaryWithPairs({{ZoStr("a"), n(1)}, {ZoStr("b"), n(2)}});
    auto remapped = qlc_remapKeys(x, ZoDictionary::dictionaryWithPairs({{ZoStr("a"), ZoStr("x")}}));
    // "b" has no entry in the mapping and is dropped, not carried over under its old name.
    EXPECT_EQ(remapped->count(), 1u);
    EXPECT_EQ(iv(remapped->objectForKey("x")), 1);

    auto y = ZoDictionary::dictionaryWithPairs({{ZoStr("a"), ZoNumber::numberWithDouble(1.0)}, {ZoStr("b"), n(5)}});
    // The integer 1 equals the double 1.0, and "z", missing from both dictionaries, counts as
    // equal.
    EXPECT_TRUE(isEqualToDictionaryForKeys(x, y, ZoArray::arrayWithObjects({ZoStr("a"), ZoStr("z")})));
    EXPECT_FALSE(isEqualToDictionaryForKeys(x, y, ZoArray::arrayWithObjects({ZoStr("b")})));

    auto m = ZoMutableDictionary::dictionaryWithDictionary(d);
    qlo_keepKeysFromCollection(m, ab);
    EXPECT_EQ(m->count(), 2u);
    // A null collection means no keys to keep, so the dictionary is emptied.
    qlo_keepKeysFromCollection(m, nullptr);
    EXPECT_EQ(m->count(), 0u);

    auto u = ZoMutableDictionary::dictionaryWithDictionary(d);
    // "a" and "b" have the value 1 and are removed; "c" has 3, stops the walk and stays. The count
    // of 1 depends on "c" being visited last.
    EXPECT_FALSE(unqueueWhileTrue(u, [](ZoObject*, ZoObject* v, void*) -> bool { return iv(v) == 1; }));
    EXPECT_EQ(u->count(), 1u);
    EXPECT_TRUE(unqueueWhileTrue(ZoMutableDictionary::dictionary(), [](ZoObject*, ZoObject*, void*) -> bool { return false; }));

    // The callback answers 0 to go on, and its first other value ends the search and becomes the
    // result. Here that is the key's address, cast back to an object below.
    auto found = qlo_find(d, [](ZoObject* k, ZoObject* v, void*) -> std::uintptr_t {
        return iv(v) == 3 ? reinterpret_cast<std::uintptr_t>(k) : 0;
    }, nullptr);
    EXPECT_EQ(s(reinterpret_cast<ZoObject*>(found)), "c");

    // The snapshot walk survives the body removing entries.
    auto w = ZoMutableDictionary::dictionaryWithDictionary(d);
    // The dictionary is passed both as the one walked and as the context, so the callback empties
    // the very object being walked.
    qlo_iter(w, [](ZoObject*, ZoObject*, void* c) { static_cast<ZoMutableDictionary*>(c)->removeAllObjects(); }, w.get());
    EXPECT_EQ(w->count(), 0u);
}

TEST(DeepCopies, AreMutableAllTheWayDown) {
    auto inner = ZoArray::arrayWithObjects({ZoStr("x")});
    auto d = ZoDictionary::dictionaryWithPairs({{ZoStr("list"), inner}, {ZoStr("n"), n(1)}});
    auto copy = cast<ZoMutableDictionary>(deepMutableCopy(d));
    ASSERT_TRUE(copy);
    auto list = cast<ZoMutableArray>(copy->objectForKey("list"));
    ASSERT_TRUE(list);
    // The string inside the nested array must be mutable too, not just the containers around it.
    EXPECT_TRUE(cast<ZoMutableString>(list->objectAtIndex(0)));
    list->addObject(ZoStr("y"));
    // The original array still has one element after the copy's list was given a second, so the
    // two share no storage.
    EXPECT_EQ(inner->count(), 1u);
    EXPECT_TRUE(cast<ZoMutableSet>(deepMutableCopy(ZoSet::setWithObjects({n(1)}))));
    EXPECT_EQ(iv(deepMutableCopy(n(4))), 4);  // no mutable form: a plain copy
}

TEST(NicePList, DatesAndURLsRoundTrip) {
    auto zone = ZoTimeZone::timeZoneWithName(ZoStr("Europe/Paris"));
    // The date falls before the switch to summer time, so the zone prints as CET. It has whole
    // seconds, and the text form loses nothing in the round trip checked below.
    auto date = ZoCalendarDate::dateWithYear(2024, 3, 9, 14, 5, 7, zone);
    auto url = ZoURL::URLWithString("http://example.com/a?b=c");
    auto d = ZoDictionary::dictionaryWithPairs(
        {{ZoStr("when"), date}, {ZoStr("where"), url}, {ZoStr("list"), ZoArray::arrayWithObjects({date})}});
    const std::string xml = qlc_nicePList(d)->utf8();
    // Dates are written as a nested dictionary that names its class, which is why these lines are
    // indented by two tabs.
    EXPECT_NE(xml.find("<key>_SLNType</key>\n\t\t<string>ZoCalendarDate</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<string>09/03/2024 14:05:07 CET</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<string>ZoURL</string>"), std::string::npos);

    auto back = cast<ZoDictionary>(qlc_dictionaryFromNiceString(ZoStr(xml)));
    ASSERT_TRUE(back);
    auto when = cast<ZoCalendarDate>(back->objectForKey("when"));
    ASSERT_TRUE(when);
    EXPECT_DOUBLE_EQ(when->timeIntervalSinceReferenceDate(), date->timeIntervalSinceReferenceDate());
    EXPECT_TRUE(back->objectForKey("where")->isEqual(url));
    // The date inside the array must come back as a date too, so typed dictionaries are rebuilt at
    // depth and not just at the top level.
    EXPECT_TRUE(cast<ZoCalendarDate>(cast<ZoArray>(back->objectForKey("list"))->objectAtIndex(0)));
}

TEST(NicePList, OutsideTextChoosesNoClass) {
    // Set before the parsing so that the lines checked below are logged, and put back to 0 at the
    // end for the tests that follow.
    ZVL_SetLogLevel(3);
    base_teste::CapturedLog log;
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>keep</key><string>v</string>"
        "<key>evil</key><dict><key>_SLNType</key><string>QLOSQLDB</string></dict>"
        "<key>list</key><array><dict><key>_SLNType</key><string>ZoThread</string></dict><integer>1</integer></array>"
        "</dict></plist>";
    auto back = cast<ZoDictionary>(qlc_dictionaryFromNiceString(ZoStr(xml)));
    ASSERT_TRUE(back);
    EXPECT_EQ(s(back->objectForKey("keep")), "v");
    // A typed dictionary that names a class not accepted is left out of its container. The entry
    // is absent here, and in the array the integer alone remains.
    EXPECT_EQ(back->objectForKey("evil"), nullptr);
    EXPECT_EQ(cast<ZoArray>(back->objectForKey("list"))->count(), 1u);
    EXPECT_TRUE(log.contains("cannot find class with name QLOSQLDB"));

    // A top-level typed dictionary of another class is none.
    EXPECT_FALSE(qlc_dictionaryFromNiceString(ZoStr(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>_SLNType</key><string>ZoTask</string></dict></plist>")));
    // Clears the earlier lines so that the checks below match nothing but the messages of the next
    // calls.
    log.clear();
    auto array = qlc_dictionaryFromNiceString(ZoStr("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"));
    // A top-level array is still returned in spite of the function's name; the log line is the one
    // sign that it was not a dictionary.
    EXPECT_TRUE(cast<ZoArray>(array));
    EXPECT_TRUE(log.contains("not a dictionary"));
    EXPECT_FALSE(qlc_dictionaryFromNiceString(ZoStr("garbage <<")));
    EXPECT_TRUE(log.contains("cannot parse data: "));
    ZVL_SetLogLevel(0);
}
