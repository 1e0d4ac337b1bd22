/*
 * Checks the value objects (texts, numbers, arrays, dictionaries, errors, exceptions) by comparing
 * their answers with something worked out separately. That is a literal, a plain vector kept in
 * step, a dictionary built another way, or the language's own dynamic_cast. Each test builds the
 * objects it needs, holds them in Ref handles and treats the pointers that lookups return as
 * borrowed from the container. Raised errors are caught as ZoRaised and read through the exception
 * inside. One test swaps the log sink and puts the former one back before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zo/Zo.hpp"
#include "zo/ZoLog.hpp"

using namespace zo;

TEST(ZoObjectTest, ReferenceCountsFollowLinks) {
    auto s = ZoStr("hello");
    EXPECT_EQ(s->retainCount(), 1u);
    {
        // The second handle shares the object instead of copying it, so the count is 2 until the
        // block ends and gives its reference back.
        Ref<ZoString> t = s;
        EXPECT_EQ(s->retainCount(), 2u);
    }
    EXPECT_EQ(s->retainCount(), 1u);
}

TEST(ZoObjectTest, ClassRegistryFindsRegisteredClassesOnly) {
    ZoClass* c = ZoClass::classNamed("ZoMutableArray");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isSubclassOfClass(ZoArray::staticClass()));
    EXPECT_EQ(ZoClass::classNamed("NoSuchClass"), nullptr);
    // The instance is made from the class object found by name, with no C++ type in sight, so the
    // kind and name checks below test what the registry entry really builds.
    auto obj = c->createInstance();
    ASSERT_TRUE(obj);
    EXPECT_TRUE(obj->isKindOfClass(ZoArray::staticClass()));
    EXPECT_EQ(obj->className(), "ZoMutableArray");
}

TEST(ZoValuesTest, DictionaryKeepsInsertionOrder) {
    auto d = ZoMutableDictionary::dictionary();
    for (const char* k : {"z", "a", "m", "b"}) d->setObject(ZoStr(k), k);
    d->removeObjectForKey("m");
    // Setting a removed key again puts it at the end, not in its old place: z, a, m, b loses m to
    // become z, a, b, and then m follows as "zabm".
    d->setObject(ZoNumber::numberWithInt(3), "m");
    std::string order;
    d->forEach([&](ZoObject* k, ZoObject*) { order += static_cast<ZoString*>(k)->utf8(); });
    EXPECT_EQ(order, "zabm");
    EXPECT_TRUE(static_cast<ZoNumber*>(d->objectForKey("m"))->isEqual(ZoNumber::numberWithDouble(3.0)));
}

TEST(ZoValuesTest, LookupsByUTF8AnswerAsLookupsByText) {
    // Tables searched in place and through their index; keys held as texts,
    // as mutable texts and as other objects.
    for (int size : {1, 4, 8, 9, 40}) {
        auto d = ZoMutableDictionary::dictionary();
        for (int i = 0; i < size; ++i) d->setObject(ZoNumber::numberWithInt(i), "key" + std::to_string(i));
        d->setObject(ZoStr("mutable"), ZoMutableString::stringWithUTF8String("held mutable"));
        // The key here is the number 7, not the text "7". The lookup of "7" below must answer for
        // bytes just what it answers for a text.
        d->setObject(ZoStr("number"), ZoNumber::numberWithInt(7));
        d->setObject(ZoStr("accent"), "K\xC3\xB6ln");
        d->setObject(ZoStr("empty"), "");
        // Mixes keys that are present with near misses: an index below the first, other letter
        // case, the accent left out, the empty text, and "k\xC3", which stops in the middle of a
        // two-byte sequence.
        for (std::string key : {std::string("key0"), "key" + std::to_string(size - 1), std::string("key-1"),
                                std::string("held mutable"), std::string("7"), std::string("K\xC3\xB6ln"),
                                std::string("Koln"), std::string(""), std::string("k\xC3"), std::string("KEY0")}) {
            auto asText = ZoString::stringWithUTF8String(key);
            // Bytes that give no text can match no key, so null is expected for them. For the
            // rest, the lookup by text sets the answer.
            ZoObject* expected = asText ? d->objectForKey(asText.get()) : nullptr;
            // Compares pointers, so both ways must reach the same stored object and not merely an
            // equal one.
            EXPECT_EQ(d->objectForKey(std::string_view(key)), expected) << size << " " << key;
        }
        // A text changed after it was a key: its present units are what it is looked up by.
        auto probe = ZoMutableString::stringWithUTF8String("key0");
        EXPECT_TRUE(d->objectForKey(probe.get()));
        // The lookup just before has already used the text's hash. After the change to "key0x",
        // which no table holds, a stale hash or comparison would show in the next two checks.
        probe->appendString(std::string_view("x"));
        EXPECT_FALSE(d->objectForKey(probe.get()));
        EXPECT_EQ(probe->hash(), ZoStr("key0x")->hash());
    }
}

TEST(ZoValuesTest, DictionaryAnswersAsAPlainModelThroughAddsAndRemoves) {
    // Keys of small number hashes (next to each other in the index), texts,
    // and the same key removed and set again; removals from the end, from
    // the middle and of nearly all, across the sizes where the index is made.
    std::mt19937 random(48);
    // The generator is seeded with a constant, so a failing round and step come up again on the
    // next run. The span of keys grows from 4 to 304, going from few keys reused constantly to
    // many used rarely.
    for (int round = 0; round < 6; ++round) {
        auto d = ZoMutableDictionary::dictionary();
        std::vector<std::pair<std::string, int>> model;  // in insertion order
        // Multiples of three become number keys and the others texts: 3 gives the number 3, 4
        // gives "k4".
        auto keyOf = [](int k) -> Ref<ZoObject> {
            if (k % 3 == 0) return ZoNumber::numberWithInt(k);
            return ZoString::stringWithFormat("k%d", k);
        };
        // The model's name for the same key. The one-character prefix tells numbers from texts
        // ("#3", "k4"), and cutting it off gives k back, which the removal of the newest entry and
        // the final lookups rely on.
        auto nameOf = [](int k) { return (k % 3 == 0 ? "#" : "k") + std::to_string(k); };
        const int span = 4 + round * 60;
        for (int step = 0; step < 3000; ++step) {
            const int k = static_cast<int>(random() % span);
            const std::string name = nameOf(k);
            // Finds the entry before the action is drawn, so each case knows whether the key
            // should exist. The iterator holds only until the model changes, and no case uses it
            // after that.
            auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == name; });
            // Out of eight draws three set, two remove a key, one removes the newest, one may
            // clear and one looks up, so tables tend to fill while removals keep leaving gaps.
            switch (random() % 8) {
                case 0:
                case 1:
                case 2: {
                    d->setObject(ZoNumber::numberWithInt(step), keyOf(k));
                    // Setting a key that is present changes its value and leaves its place in the
                    // order, so the model overwrites instead of erasing and appending.
                    if (it != model.end()) it->second = step;
                    else model.emplace_back(name, step);
                    break;
                }
                case 3:
                case 4: {
                    d->removeObjectForKey(keyOf(k).get());
                    if (it != model.end()) model.erase(it);
                    break;
                }
                case 5:
                    if (!model.empty()) {  // the newest entry
                        d->removeObjectForKey(keyOf(std::stoi(model.back().first.substr(1))).get());
                        model.pop_back();
                    }
                    break;
                case 6:
                    // Only steps 6, 506, 1006 and so on up to 2506 can clear, six in a round, so
                    // tables have time to grow in between.
                    if (step % 500 == 6) {
                        d->removeAllObjects();
                        model.clear();
                    }
                    break;
                default: {
                    auto* found = cast<ZoNumber>(d->objectForKey(keyOf(k).get()));
                    // Stops the test on a mismatch, since the value check below reads through both
                    // the found pointer and the iterator.
                    ASSERT_EQ(found != nullptr, it != model.end()) << round << " " << step;
                    if (found) {
                        EXPECT_EQ(found->intValue(), it->second);
                    }
                    // Only text keys have bytes to be looked up by; the "#" names exist in the
                    // model alone.
                    if (k % 3) {
                        auto* byBytes = cast<ZoNumber>(d->objectForKey(std::string_view(name)));
                        EXPECT_EQ(byBytes, found) << round << " " << step;
                    }
                }
            }
            ASSERT_EQ(d->count(), model.size()) << round << " " << step;
        }
        // Walking the dictionary into a vector and comparing it with the model checks keys, values
        // and order at once.
        std::vector<std::pair<std::string, int>> seen;
        d->forEach([&](ZoObject* key, ZoObject* value) {
            std::string name = cast<ZoNumber>(key) ? "#" + std::to_string(cast<ZoNumber>(key)->intValue())
                                                   : cast<ZoString>(key)->utf8();
            seen.emplace_back(name, cast<ZoNumber>(value)->intValue());
        });
        EXPECT_EQ(seen, model) << round;
        for (auto& [name, value] : model) {
            // Both branches are wrapped as Ref<ZoObject> because the conditional needs one common
            // type.
            auto* found = cast<ZoNumber>(d->objectForKey(name[0] == '#' ? Ref<ZoObject>(ZoNumber::numberWithInt(std::stoi(name.substr(1))))
                                                                        : Ref<ZoObject>(ZoStr(name))));
            ASSERT_TRUE(found) << name;
            EXPECT_EQ(found->intValue(), value);
        }
    }
}

TEST(ZoValuesTest, DictionaryMadeFromItsEntriesChangesAsOneMadeByAdding) {
    // Made from its entries, a dictionary keeps its table in its own block:
    // removing inside it, growing past it, compacting and clearing must
    // keep every entry and the order, as in a dictionary made by adding.
    auto key = [](int k) { return "k" + std::to_string(k); };
    // Flattens a dictionary to name and value pairs in walking order, so comparing two results
    // also compares order. It expects text keys and number values.
    auto pairs = [](const ZoDictionary* d) {
        std::vector<std::pair<std::string, int>> v;
        d->forEach([&](ZoObject* k, ZoObject* value) { v.emplace_back(cast<ZoString>(k)->utf8(), cast<ZoNumber>(value)->intValue()); });
        return v;
    };
    for (int n : {1, 2, 7, 8, 9, 20}) {
        std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>> entries;
        auto added = ZoMutableDictionary::dictionary();
        for (int k = 0; k < n; ++k) {
            entries.emplace_back(ZoStr(key(k)), ZoNumber::numberWithInt(k));
            added->setObject(ZoNumber::numberWithInt(k), key(k));
        }
        // The entries are moved from here on; the dictionary built by adding is the one to compare
        // with.
        auto made = ZoMutableDictionary::dictionaryWithEntries(std::move(entries));
        // Applies one change to both dictionaries and then compares them. The steps build on each
        // other, so their order matters. An ASSERT in here leaves only this lambda, so later steps
        // still run after a failure.
        auto both = [&](const char* step, auto&& change) {
            change(added.get());
            change(made.get());
            ASSERT_EQ(pairs(made.get()), pairs(added.get())) << n << " " << step;
            EXPECT_TRUE(made->isEqual(added.get())) << n << " " << step;
            // key(0) may be absent from both, as when n is 1 and the first step removes it, or
            // after clearing. The presence check comes first so that neither pointer is read when
            // null.
            auto* mine = cast<ZoNumber>(made->objectForKey(key(0)));
            auto* theirs = cast<ZoNumber>(added->objectForKey(key(0)));
            ASSERT_EQ(mine != nullptr, theirs != nullptr) << n << " " << step;
            if (mine) {
                EXPECT_EQ(mine->intValue(), theirs->intValue()) << n << " " << step;
            }
        };
        // For n = 9 this removes k8, the last, and k4, in the middle. For n = 1 and n = 2 both
        // calls name the same key, so the second one removes a key already gone.
        both("remove inside", [&](ZoMutableDictionary* d) {
            d->removeObjectForKey(key(n - 1));
            d->removeObjectForKey(key(n / 2));
        });
        both("grow", [&](ZoMutableDictionary* d) {
            for (int k = n; k < n + 30; ++k) d->setObject(ZoNumber::numberWithInt(k), key(k));
        });
        // Removes nearly all: for n = 20, k1 to k44 go and k0 with k45 to k49 stay, in that order.
        both("compact", [&](ZoMutableDictionary* d) {
            for (int k = 1; k < n + 25; ++k) d->removeObjectForKey(key(k));
        });
        // For n = 1 k0 went in the first step, so this appends it; for the larger sizes it
        // replaces the value in place.
        both("replace", [&](ZoMutableDictionary* d) { d->setObject(ZoNumber::numberWithInt(-1), key(0)); });
        both("clear", [](ZoMutableDictionary* d) { d->removeAllObjects(); });
        both("again", [&](ZoMutableDictionary* d) {
            for (int k = 0; k < 12; ++k) d->setObject(ZoNumber::numberWithInt(k), key(k));
        });
    }
    // A later entry of an equal key replaces the earlier one, in place.
    std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>> twice;
    // Each value is the entry's position in the list: k0=0, k1=1, k0=2, k2=3. The second k0 gives
    // its value 2 to the first one's place, so the order stays k0, k1, k2.
    for (int k : {0, 1, 0, 2})
        twice.emplace_back(ZoStr(key(k)), ZoNumber::numberWithInt(static_cast<int>(twice.size())));
    auto d = ZoDictionary::dictionaryWithEntries(std::move(twice));
    EXPECT_EQ(pairs(d.get()), (std::vector<std::pair<std::string, int>>{{"k0", 2}, {"k1", 1}, {"k2", 3}}));
}

namespace {
// The virtual destructors make these types polymorphic, which dynamic_cast needs to look up the
// real type. Each member starts with its own value, so a pointer to the wrong part of a Both would
// read a wrong number.
struct Left {
    virtual ~Left() = default;
    int l = 1;
};
struct Right {
    virtual ~Right() = default;
    int r = 2;
};
// Holds a Left part and a Right part at different addresses, so a cast between them has to move
// the pointer and not just relabel it.
struct Both : Left, Right {
    int b = 3;
};
}  // namespace

TEST(ZoValuesTest, KindChecksAnswerAsTheLanguageCastDoes) {
    // Kinds in turn, more of them than the answers kept, so kept answers are
    // used and replaced; objects with two bases are asked through each.
    auto text = ZoStr("t");
    auto mutableText = ZoMutableString::stringWithUTF8String("m");
    auto array = ZoMutableArray::array();
    auto dictionary = ZoDictionary::dictionary();
    auto number = ZoNumber::numberWithInt(1);
    // Plain pointers only; the handles above keep the objects alive for all rounds.
    std::vector<ZoObject*> objects = {text.get(), mutableText.get(), array.get(), dictionary.get(), number.get()};
    Both both;
    Left left;
    Right right;
    for (int round = 0; round < 4; ++round) {
        for (ZoObject* o : objects) {
            EXPECT_EQ(cast<ZoString>(o), dynamic_cast<ZoString*>(o));
            EXPECT_EQ(cast<ZoMutableString>(o), dynamic_cast<ZoMutableString*>(o));
            EXPECT_EQ(cast<ZoArray>(o), dynamic_cast<ZoArray*>(o));
            EXPECT_EQ(cast<ZoMutableArray>(o), dynamic_cast<ZoMutableArray*>(o));
            EXPECT_EQ(cast<ZoDictionary>(o), dynamic_cast<ZoDictionary*>(o));
            EXPECT_EQ(cast<ZoNumber>(o), dynamic_cast<ZoNumber*>(o));
            const ZoObject* co = o;
            EXPECT_EQ(cast<const ZoString>(co), dynamic_cast<const ZoString*>(co));
        }
        for (Left* l : {static_cast<Left*>(&both), &left}) {
            EXPECT_EQ(cast<Both>(l), dynamic_cast<Both*>(l));
            // A sideways cast: Left and Right are unrelated, so it succeeds only when the object
            // is really a Both, and gives null for the lone left.
            EXPECT_EQ(cast<Right>(l), dynamic_cast<Right*>(l));
        }
        for (Right* r : {static_cast<Right*>(&both), &right}) {
            EXPECT_EQ(cast<Both>(r), dynamic_cast<Both*>(r));
            EXPECT_EQ(cast<Left>(r), dynamic_cast<Left*>(r));
        }
        // Null goes in and null comes out, so a lookup's result can be cast before it is tested,
        // as the dictionary tests here do.
        EXPECT_EQ(cast<ZoString>(static_cast<ZoObject*>(nullptr)), nullptr);
        EXPECT_EQ(cast<ZoString>(Ref<ZoObject>(mutableText)).get(), mutableText.get());
    }
    // Reading b and l through the cast pointers shows that they point at the right part, which a
    // check for null alone would miss.
    ASSERT_TRUE(cast<Both>(static_cast<Right*>(&both)));
    EXPECT_EQ(cast<Both>(static_cast<Right*>(&both))->b, 3);
    EXPECT_EQ(cast<Left>(static_cast<Right*>(&both))->l, 1);
}

TEST(ZoValuesTest, FormatWithObjects) {
    // %@ takes an object and prints its text, and a null pointer prints as (null). Objects mix
    // freely with the plain printf conversions.
    auto t = ZoString::stringWithFormat("%@ = %d (%.2f) %@", ZoStr("x"), 42, 1.5, nullptr);
    EXPECT_EQ(t->utf8(), "x = 42 (1.50) (null)");
    // Numbered arguments are picked by position, so the second object comes first.
    auto u = ZoString::stringWithFormat("%2$@ %1$@", ZoStr("a"), ZoStr("b"));
    EXPECT_EQ(u->utf8(), "b a");
}

TEST(ZoValuesTest, ExceptionsCarryNameAndReason) {
    try {
        // The array is empty, so index 3 is out of range and must raise; FAIL is reached only if
        // the call returns.
        ZoMutableArray::array()->objectAtIndex(3);
        FAIL();
    } catch (const ZoRaised& r) {
        EXPECT_TRUE(r.exception()->name()->isEqual(ZoRangeException.get()));
    }
}

TEST(ZoValuesTest, AssertionHandlerRaisesWithTheDescription) {
    std::vector<std::string> lines;
    // The sink holds a reference to the local vector, so the former sink must be back before the
    // test ends.
    auto old = ZoLogSetSink([&](const ZoString* m) { lines.push_back(m->utf8()); });
    try {
        ZoAssertionHandler::currentHandler()->handleFailureInFunction(ZoStr("ZVL_LogNS"), ZoStr("log.cpp"), 12,
                                                                      "formattedStringBytes NULL in %s", "ZVL_LogNS");
        // ADD_FAILURE lets the test go on, where FAIL would return at once and leave the sink
        // above installed.
        ADD_FAILURE() << "no exception";
    } catch (const ZoRaised& r) {
        EXPECT_TRUE(r.exception()->name()->isEqual(ZoInternalInconsistencyException.get()));
        // The formatted description travels in the exception, while the function, file and line go
        // to the log line checked below.
        EXPECT_EQ(r.exception()->reason()->utf8(), "formattedStringBytes NULL in ZVL_LogNS");
    }
    ZoLogSetSink(old);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "*** Assertion failure in ZVL_LogNS(), log.cpp:12");
}

TEST(ZoValuesTest, ErrorsCarryDomainCodeAndTexts) {
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoStr("Reason"), ZoLocalizedFailureReasonErrorKey);
    auto e = ZoError::errorWithDomain(ZoStr("QLOSyncErrorDomain"), 1005, info);
    info->setObject(ZoStr("later"), "x");  // the error keeps its own copy
    EXPECT_EQ(e->code(), 1005);
    EXPECT_EQ(e->userInfo()->count(), 1u);
    EXPECT_EQ(e->localizedFailureReason()->utf8(), "Reason");
    // The info holds a failure reason but no description, so the text is a general sentence made
    // from the domain and code. The error made with a description below answers with that instead.
    EXPECT_EQ(e->localizedDescription()->utf8(), "The operation couldn't be completed. (QLOSyncErrorDomain error 1005.)");
    auto d = ZoError::errorWithDescription(ZoStr("D"), 1, ZoStr("Broken"));
    EXPECT_EQ(d->localizedDescription()->utf8(), "Broken");
    EXPECT_EQ(std::string(ZoLocalizedDescriptionKey.utf8()), "ZoLocalizedDescription");
    auto p = ZoError::posixError(ENOENT, ZoStr("/nope"));
    EXPECT_TRUE(p->domain()->isEqual(ZoPOSIXErrorDomain.get()));
    EXPECT_EQ(p->code(), ENOENT);
    // A foreign C++ exception becomes a generic exception.
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // std::current_exception gives the exception only while it is being handled, so the
        // conversion happens inside the handler. The what() text becomes the reason.
        auto ex = ZoException::fromCurrent(std::current_exception());
        EXPECT_TRUE(ex->name()->isEqual(ZoGenericException.get()));
        EXPECT_EQ(ex->reason()->utf8(), "boom");
    }
}

// The pairs are chosen where converting both sides to one type would lose the answer. As unsigned
// 64-bit values, -1 equals UINT64_MAX; as doubles, INT64_MAX equals 9223372036854775808, and
// 9007199254740993 rounds to 9007199254740992. The comparison must be exact across kinds.
TEST(ZoValuesTest, NumbersCompareAcrossKinds) {
    struct {
        Ref<ZoNumber> a, b;
        ZoComparisonResult expected;
    } cases[] = {
        {ZoNumber::numberWithInt(1), ZoNumber::numberWithDouble(1.0), ZoOrderedSame},
        {ZoNumber::numberWithBool(true), ZoNumber::numberWithInt(1), ZoOrderedSame},
        {ZoNumber::numberWithUnsignedLongLong(UINT64_MAX), ZoNumber::numberWithLongLong(-1), ZoOrderedDescending},
        {ZoNumber::numberWithLongLong(INT64_MAX), ZoNumber::numberWithUnsignedLongLong(9223372036854775808ull), ZoOrderedAscending},
        {ZoNumber::numberWithLongLong(9007199254740993LL), ZoNumber::numberWithDouble(9007199254740992.0), ZoOrderedDescending},
        {ZoNumber::numberWithDouble(-0.5), ZoNumber::numberWithInt(0), ZoOrderedAscending},
        {ZoNumber::numberWithFloat(0.5f), ZoNumber::numberWithDouble(0.5), ZoOrderedSame},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.a->compare(c.b), c.expected) << c.a->description()->utf8() << " vs " << c.b->description()->utf8();
        // Swapping the sides must reverse the answer, which is written as negation: the ascending
        // and descending values are opposites around zero.
        EXPECT_EQ(c.b->compare(c.a), -c.expected);
        if (c.expected == ZoOrderedSame) {
            // Numbers that compare equal must hash equally, or a dictionary could miss the key 1
            // when asked with 1.0.
            EXPECT_EQ(c.a->hash(), c.b->hash());
        }
    }
    // A boolean compares equal to 1 but still knows that it was made as a boolean.
    EXPECT_TRUE(ZoNumber::numberWithBool(true)->isBoolean());
    EXPECT_FALSE(ZoNumber::numberWithInt(1)->isBoolean());
    EXPECT_EQ(ZoNumber::numberWithUnsignedLongLong(UINT64_MAX)->description()->utf8(), "18446744073709551615");
}

TEST(ZoValuesTest, ContainersShareAndCopy) {
    auto m = ZoMutableArray::array();
    m->addObject(ZoStr("a"));
    Ref<ZoArray> alias = m;
    m->addObject(ZoStr("b"));
    EXPECT_EQ(alias->count(), 2u);  // one container, two holders
    // Copying a mutable array gives an immutable one with the two elements of that moment; the "c"
    // added next does not reach it.
    auto frozen = static_ref_cast<ZoArray>(m->copy());
    m->addObject(ZoStr("c"));
    EXPECT_EQ(frozen->count(), 2u);
    EXPECT_FALSE(cast<ZoMutableArray>(frozen.get()));
    EXPECT_EQ(frozen->copy().get(), frozen.get());  // immutable copies are the object
    EXPECT_THROW(m->addObject(nullptr), ZoRaised);
    auto key = ZoMutableString::stringWithUTF8String("k");
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr("v"), key);
    key->appendString(std::string_view("2"));  // the dictionary copied its key
    EXPECT_TRUE(d->objectForKey("k"));
    EXPECT_FALSE(d->objectForKey("k2"));
    EXPECT_EQ(d->description()->utf8(), "{\n    k = v;\n}");
    for (int i = 0; i < 100; ++i) d->setObject(ZoNumber::numberWithInt(i), ZoString::stringWithFormat("n%d", i));
    // Drops the 50 even names, which leaves "k" and 50 odd ones, 51 in all. The gaps must not
    // shift the order: "k" stays at index 0 and n1 moves up to index 1.
    for (int i = 0; i < 100; i += 2) d->removeObjectForKey(ZoString::stringWithFormat("n%d", i));
    EXPECT_EQ(d->count(), 51u);
    EXPECT_EQ(cast<ZoNumber>(d->objectForKey("n99"))->intValue(), 99);
    auto keys = d->allKeys();
    EXPECT_EQ(static_cast<ZoString*>(keys->objectAtIndex(1))->utf8(), "n1");
}
