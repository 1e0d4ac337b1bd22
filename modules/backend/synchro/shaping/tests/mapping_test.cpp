#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base_teste/LogCapture.hpp"
#include "shaping/QLOSyncMapping.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace shaping;
using namespace base_teste;

namespace {

Ref<ZoObject> S(const char* s) { return ZoStr(s); }

// A null argument leaves its key out of the pair instead of storing an empty value. The tests use
// this to make pairs with no originalValue or no mappedValue.
Ref<ZoDictionary> pair(ZoObject* original, ZoObject* mapped) {
    auto p = ZoMutableDictionary::dictionary();
    if (original) p->setObject(original, "originalValue");
    if (mapped) p->setObject(mapped, "mappedValue");
    return p;
}

Ref<ZoArray> list(std::initializer_list<const char*> items) {
    auto a = ZoMutableArray::array();
    for (const char* i : items) a->addObject(ZoStr(i));
    return a;
}

std::string text(const Ref<ZoObject>& o) {
    if (!o) return "<none>";
    return o->description()->utf8();
}

// Sorting keeps the expectations independent of the order in which the mapping lists its values.
// The array must not be null, since it is dereferenced at once.
std::vector<std::string> sorted(const ZoArray* a) {
    std::vector<std::string> out;
    for (const auto& o : *a) out.push_back(o->description()->utf8());
    std::sort(out.begin(), out.end());
    return out;
}

// a -> x (and y); b -> y: both device values come back as a.
Ref<QLOSyncMapping> sharedDeviceValue() {
    // Here "y" stands in both pairs, and "x" is the first entry of the list for "a".
    auto pairs = ZoArray::arrayWithObjects({pair(S("a"), list({"x", "y"})), pair(S("b"), S("y"))});
    return QLOSyncMapping::initWithArray(pairs, nullptr);
}

TEST(QLOSyncMapping, BothWaysWhenPairsShareADeviceValue) {
    auto m = sharedDeviceValue();
    ASSERT_TRUE(m);
    struct Case {
        const char* in;
        const char* toDevice;
        const char* fromDevice;
    } cases[] = {
        {"a", "x", "<none>"},
        {"b", "y", "<none>"},
        {"x", "<none>", "a"},
        {"y", "<none>", "a"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        if (std::string(c.toDevice) != "<none>") {
            EXPECT_EQ(text(m->transportValueFromTLValue(S(c.in))), c.toDevice);
            EXPECT_EQ(text(m->transportValueFromTLValue_IfExists(S(c.in))), c.toDevice);
        } else {
            EXPECT_EQ(text(m->TLValueFomTransportValue(S(c.in))), c.fromDevice);
        }
    }
    bool reject = false;
    // The result matches a trip to the device and back: "b" goes out as "y", and "y" comes back as
    // "a". For "a" the trip is "a", "x", "a", so it stays itself.
    EXPECT_EQ(text(m->formatValue(S("b"), &reject)), "a");
    EXPECT_EQ(text(m->formatValue(S("a"), &reject)), "a");
    EXPECT_FALSE(reject);
    // "y" is expected once, although two pairs name it.
    EXPECT_EQ(sorted(m->allTransportValues()), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(sorted(m->allAcceptableValues()), (std::vector<std::string>{"a", "b"}));
}

TEST(QLOSyncMapping, EmptyDeviceValuesAreTheNullEntry) {
    // Three forms of an empty device value: the empty string, an empty array, and a null for which
    // pair() writes no mappedValue key at all.
    for (Ref<ZoObject> empty : {S(""), Ref<ZoObject>(ZoArray::array()), Ref<ZoObject>()}) {
        SCOPED_TRACE(text(empty));
        auto pairs = ZoArray::arrayWithObjects({pair(S("a"), empty), pair(S("b"), S("B"))});
        // The default is "b" on purpose: an empty device value must find the entry of "a", and an
        // answer of "b" would show that the lookup had fallen back to the default.
        auto m = QLOSyncMapping::initWithArray(pairs, S("b"));
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->transportValueFromTLValue(S("a")));
        EXPECT_FALSE(m->transportValueFromTLValue_IfExists(S("a")));
        EXPECT_EQ(text(m->TLValueFomTransportValue(nullptr)), "a");
        EXPECT_EQ(text(m->TLValueFomTransportValue(S(""))), "a");
        bool reject = false;
        EXPECT_EQ(text(m->formatValue(S("a"), &reject)), "a");
        EXPECT_FALSE(reject);
        // The null entry is never handed out as a device value.
        EXPECT_EQ(sorted(m->allTransportValues()), (std::vector<std::string>{"B"}));
    }
}

TEST(QLOSyncMapping, DefaultSyncValue) {
    auto pairs = ZoArray::arrayWithObjects({pair(S("home"), S("HOME")), pair(S("other"), S("OTHER"))});
    auto mutableDefault = ZoMutableString::stringWithString(ZoStr("other"));
    auto m = QLOSyncMapping::initWithArray(pairs, mutableDefault);
    mutableDefault->setString(ZoStr("home"));  // the mapping keeps its own copy
    EXPECT_EQ(text(m->defaultValue()), "other");

    LogCapture log;
    // No sync value: the default goes to the device.
    EXPECT_EQ(text(m->transportValueFromTLValue(nullptr)), "OTHER");
    // The _IfExists variant does not use the default: the same null input gives "OTHER" above and
    // nothing here.
    EXPECT_FALSE(m->transportValueFromTLValue_IfExists(nullptr));
    bool reject = false;
    // With a default, a null sync value is replaced and not rejected;
    // UnmappedValuesAreLoggedAndAnswerNone covers the same call without a default.
    EXPECT_EQ(text(m->formatValue(nullptr, &reject)), "other");
    EXPECT_FALSE(reject);
    // A device value without an entry comes back as the default, logged.
    EXPECT_EQ(text(m->TLValueFomTransportValue(S("CELL"))), "other");
    // The text is matched literally, so rewording the message in the mapping breaks this
    // expectation.
    EXPECT_TRUE(log.contains("formatting description is incorrect.  Phone sends CELL.  Will insert other in the Tressel"));
    // No null entry: an empty device value is unknown too.
    EXPECT_EQ(text(m->TLValueFomTransportValue(nullptr)), "other");
}

// Values the table cannot map are logged and answered with none; nothing
// traps, whichever side sent them.
TEST(QLOSyncMapping, UnmappedValuesAreLoggedAndAnswerNone) {
    auto pairs = ZoArray::arrayWithObjects({pair(S("home"), S("HOME"))});
    // There is no default here, so a failed lookup has nothing to fall back on in either
    // direction.
    auto m = QLOSyncMapping::initWithArray(pairs, nullptr);
    LogCapture log;
    EXPECT_FALSE(m->transportValueFromTLValue(S("pager")));
    EXPECT_TRUE(log.contains("record should have been filtered before that for pager"));
    EXPECT_FALSE(m->transportValueFromTLValue(nullptr));  // no value and no default
    EXPECT_FALSE(m->transportValueFromTLValue_IfExists(S("pager")));
    EXPECT_FALSE(m->TLValueFomTransportValue(S("PAGER")));
    EXPECT_TRUE(log.contains("we should always provide a non nil attribut in that case. PAGER"));
    bool reject = false;
    EXPECT_FALSE(m->formatValue(S("pager"), &reject));
    EXPECT_TRUE(reject);
    // The call before left the flag true; without this reset the next check would pass even if
    // formatValue never wrote it.
    reject = false;
    EXPECT_FALSE(m->formatValue(nullptr, &reject));
    EXPECT_TRUE(reject);
    // The reject pointer is optional; the answer alone then tells that the value was refused.
    EXPECT_FALSE(m->formatValue(S("pager"), nullptr));
}

TEST(QLOSyncMapping, NumbersAsSyncValues) {
    auto pairs = ZoArray::arrayWithObjects({pair(ZoNumber::numberWithInt(1), S("1")),
                                            pair(ZoNumber::numberWithInt(5), list({"2", "3"}))});
    auto m = QLOSyncMapping::initWithArray(pairs, ZoNumber::numberWithInt(0));
    // The key was stored as an int and is asked for as a long long, so keys must match by numeric
    // value and not by storage type. The list for 5 starts with "2", which is the one sent out.
    EXPECT_EQ(text(m->transportValueFromTLValue(ZoNumber::numberWithLongLong(5))), "2");
    EXPECT_EQ(text(m->transportValueFromTLValue(ZoNumber::numberWithDouble(1.0))), "1");
    // "3" is never sent out, being second in its list, but it must still come back as 5 and not as
    // the default 0.
    auto back = m->TLValueFomTransportValue(S("3"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(ZoNumber::numberWithInt(5)));
}

TEST(QLOSyncMapping, Creation) {
    EXPECT_FALSE(QLOSyncMapping::initWithArray(nullptr, S("x")));

    // A sync value may appear in one pair only.
    auto twice = ZoArray::arrayWithObjects({pair(S("a"), S("A")), pair(S("a"), S("B"))});
    // A try block instead of EXPECT_THROW, because the name and the reason of the exception are
    // checked too. ADD_FAILURE covers the case where nothing is thrown.
    try {
        QLOSyncMapping::initWithArray(twice, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const ZoRaised& e) {
        EXPECT_TRUE(e.exception()->name()->isEqualToString(ZoInvalidArgumentException.get()));
        EXPECT_EQ(e.exception()->reason()->utf8(),
                  "inconsistent mapping description.  A given Kelv Key should only occur once");
    }

    // Pairs without a sync value, and elements that are no pairs, are skipped.
    LogCapture log;
    // Of the three elements only the pair "a"/"A" can be used, so "X" must be missing from the
    // device values and from the reverse lookup.
    auto odd = ZoArray::arrayWithObjects({pair(nullptr, S("X")), S("not a pair"), pair(S("a"), S("A"))});
    auto m = QLOSyncMapping::initWithArray(odd, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(sorted(m->allTransportValues()), (std::vector<std::string>{"A"}));
    EXPECT_FALSE(m->TLValueFomTransportValue(S("X")));
    EXPECT_TRUE(log.contains("without originalValue"));
}

}  // namespace
