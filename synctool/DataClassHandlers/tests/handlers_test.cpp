// The handler base, its registry and the framework filter.
#include <gtest/gtest.h>

#include <string>

#include "pasta_temp.hpp"
#include "synctool/DataClassFilter.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"

using namespace synctool;
using zo::ZoStr;

namespace synctool_test {

// Overrides nothing, so its answers are those of ConcreteDataClassHandler. The version test relies
// on this: a getVersion here would move the limit its rows expect.
class FirstHandler : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(FirstHandler)
public:
    FirstHandler() = default;
};
// Differs from FirstHandler in class name and in its version of 105, which lets the registry test
// tell which of the two classes made a handler.
class SecondHandler : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(SecondHandler)
public:
    SecondHandler() = default;
    Ref<ZoNumber> getVersion() override { return ZoNumber::numberWithInt(105); }
};
// Answers the filter by the record's "keep" value; raises for "boom".
class JudgingHandler : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(JudgingHandler)
public:
    JudgingHandler() = default;
    bool shouldApplyRecord(ZoDictionary* record, const ZoString*) override {
        // A null v gives false through the checks below, so a record needs a text value of exactly
        // "yes" to be accepted.
        auto* v = zo::cast<ZoString>(record->objectForKey("keep"));
        // The raise leaves before an answer is returned, so the filter that called has to turn it
        // into one itself.
        if (v && v->utf8() == "boom") zo::ZoException::raise(ZoStr("TestException"), "cannot judge");
        return v && v->utf8() == "yes";
    }
};
// The base named here repeats the one in the C++ declaration above, so the two have to be changed
// together.
ZO_DEFINE_CLASS(FirstHandler, ConcreteDataClassHandler)
ZO_DEFINE_CLASS(SecondHandler, ConcreteDataClassHandler)
ZO_DEFINE_CLASS(JudgingHandler, ConcreteDataClassHandler)

}  // namespace synctool_test

using namespace synctool_test;

namespace {
// Keeps the order of the list. Each call builds a new array, so two filters given the same names
// share no array and can match by content alone.
Ref<ZoArray> names(std::initializer_list<const char*> list) {
    auto a = zo::ZoMutableArray::array();
    for (auto* n : list) a->addObject(ZoStr(n));
    return a;
}
// criteria("g") gives a dictionary with one entry, ContactsFilterGroupsKey, whose value is the
// array ["g"]. Dictionary and array are new on each call, as with names.
Ref<ZoDictionary> criteria(const char* group) {
    return ZoDictionary::dictionaryWithPairs({{ContactsFilterGroupsKey.get(), names({group})}});
}
}  // namespace

TEST(DataClassHandlers, TheDefaultVersionAcceptsItselfAndLater) {
    // Handlers are set up in two steps: make constructs the object, then initWithDataClassName
    // gives it its data class.
    auto handler = zo::make<FirstHandler>();
    handler->initWithDataClassName(ZoStr("com.ostrel.Contacts"), nullptr);
    EXPECT_EQ(handler->getVersion()->intValue(), 102);
    // Compares pointers, not numbers: the handler must hand out the very object that
    // defaultDataClassVersion returns.
    EXPECT_EQ(handler->getVersion().get(), DataClassHandler::defaultDataClassVersion());
    // The rows sit on both sides of the handler's own version 102: 101 is one too old, 102 is the
    // limit itself and is accepted, 103 is newer and is accepted too.
    struct Row {
        int device;
        bool accepted;
    } rows[] = {{101, false}, {102, true}, {103, true}};
    for (auto& row : rows) {
        EXPECT_EQ(handler->canSyncWithVersion(ZoNumber::numberWithInt(row.device)), row.accepted) << row.device;
    }
    // A device that names no version is refused; null does not count as "any version".
    EXPECT_FALSE(handler->canSyncWithVersion(nullptr));
    // The abstract base refuses every version and has none.
    auto base = zo::make<DataClassHandler>();
    // 102 is the version the concrete handler has just accepted, so the refusal comes from the
    // base class and not from the number.
    EXPECT_FALSE(base->canSyncWithVersion(ZoNumber::numberWithInt(102)));
    EXPECT_FALSE(base->getVersion());
}

TEST(DataClassHandlers, TheBaseAnswersItsDefaults) {
    // The base is used without initWithDataClassName, which is why dataClassName is expected to be
    // null further down.
    auto base = zo::make<DataClassHandler>();
    auto record = ZoDictionary::dictionaryWithPairs({{ZoStr("v"), ZoStr("k")}});
    bool sendNow = false;
    // The proposed sync type comes back unchanged, even with null as the second argument.
    EXPECT_EQ(base->syncType(ZoStr("SDSyncTypeSlow"), nullptr)->utf8(), "SDSyncTypeSlow");
    // These four lists are expected to be null, not empty, so code that calls a handler has to
    // check before it counts or walks them.
    EXPECT_FALSE(base->entityNamesToSync());
    EXPECT_FALSE(base->entityNamesToIgnorePullTruth());
    EXPECT_FALSE(base->entityNamesInOrderToPull());
    EXPECT_FALSE(base->entityNamesOfRecordsToMutate());
    // The get() calls compare addresses: by default a record passes in both directions as the same
    // object, neither copied nor rebuilt.
    EXPECT_EQ(base->mutateRecordFromTargetForTressel(record, ZoStr("a")).get(), record.get());
    EXPECT_EQ(base->mutateRecordFromTresselForTarget(record, nullptr, ZoStr("a"), &sendNow).get(), record.get());
    EXPECT_FALSE(sendNow);
    // The two deletion defaults differ in kind. A deletion from the framework yields no identifier
    // here, while one from the target is answered with true.
    EXPECT_FALSE(base->noteDeletedRecordFromTressel(ZoStr("a")));
    EXPECT_TRUE(base->noteTargetDeletedRecordWithIdentifier(ZoStr("a")));
    EXPECT_TRUE(base->shouldApplyRecord(record, ZoStr("a")));
    EXPECT_FALSE(base->updateFilterCriteriaAfterPushing());
    EXPECT_FALSE(base->updateFilterCriteriaAfterMingling());
    EXPECT_FALSE(base->dataClassName());
    EXPECT_FALSE(base->refreshIfSlowSync());
}

TEST(DataClassHandlers, TheRegistryMakesTheLatestClassAndSkipsTheUnknown) {
    // Registration goes through static calls and nothing here takes it back, so the test uses a
    // name of its own to stay out of the way of other tests.
    auto dc = ZoStr("com.ostrel.Test.Registry");
    DataClassHandler::registerDataClassHandlerClass(FirstHandler::staticClass(), dc);
    auto first = DataClassHandler::createHandlerForDataClassName(dc, nullptr);
    // Stops the test here on null, since the next lines dereference the handler.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->className(), "FirstHandler");
    EXPECT_EQ(first->dataClassName()->utf8(), "com.ostrel.Test.Registry");
    // Registers a second class under the same name. The handler made next must be a SecondHandler
    // with version 105, so a later registration wins over an earlier one.
    DataClassHandler::registerDataClassHandlerClass(SecondHandler::staticClass(), dc);
    auto second = DataClassHandler::createHandlerForDataClassName(dc, nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->className(), "SecondHandler");
    EXPECT_EQ(second->getVersion()->intValue(), 105);
    EXPECT_FALSE(DataClassHandler::createHandlerForDataClassName(ZoStr("com.ostrel.Unregistered"), nullptr));
    // Looks for a fragment, which leaves the rest of the description free to change.
    EXPECT_NE(second->description()->utf8().find("data class com.ostrel.Test.Registry"), std::string::npos);
}

TEST(DataClassFilter, EqualityIgnoresTheName) {
    // a and b differ in name alone, c differs from a in its criteria, and d differs from a in its
    // entity names. e and f have no criteria and differ in name, so each check below tests one
    // difference at a time.
    auto a = DataClassFilter::createFilterWithDataClassName(ZoStr("A"), names({"e1", "e2"}), criteria("g"));
    auto b = DataClassFilter::createFilterWithDataClassName(ZoStr("B"), names({"e1", "e2"}), criteria("g"));
    auto c = DataClassFilter::createFilterWithDataClassName(ZoStr("A"), names({"e1", "e2"}), criteria("h"));
    auto d = DataClassFilter::createFilterWithDataClassName(ZoStr("A"), names({"e1"}), criteria("g"));
    auto e = DataClassFilter::createFilterWithDataClassName(ZoStr("A"), names({"e1"}), nullptr);
    auto f = DataClassFilter::createFilterWithDataClassName(ZoStr("C"), names({"e1"}), nullptr);
    EXPECT_TRUE(a->isEqual(b));
    // Equal filters must hash alike, so the hash must ignore the name too. Unequal filters are not
    // compared by hash, because collisions are allowed.
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(c));
    EXPECT_FALSE(a->isEqual(d));
    // Criteria on one side and null on the other make filters unequal, while the next line shows
    // that null on both sides counts as equal.
    EXPECT_FALSE(d->isEqual(e));
    EXPECT_TRUE(e->isEqual(f));
    // An object of another class is unequal, even a string with the same text as the filter's
    // name.
    EXPECT_FALSE(a->isEqual(ZoStr("A")));
}

TEST(DataClassFilter, AddingToAnArrayReplacesTheDataClassesOtherFilter) {
    // mine and older share name and entity names but differ in criteria, so they are not equal.
    // Replacing older therefore has to go by the data-class name, not by isEqual.
    auto mine = DataClassFilter::createFilterWithDataClassName(ZoStr("A"), names({"e"}), criteria("new"));
    auto older = DataClassFilter::createFilterWithDataClassName(ZoStr("A"), names({"e"}), criteria("old"));
    auto other = DataClassFilter::createFilterWithDataClassName(ZoStr("B"), names({"f"}), criteria("x"));
    // Already there: unchanged.
    auto holding = ZoArray::arrayWithObjects({other, mine});
    auto same = mine->arrayWithFilterFromExistingFiltersArray(holding);
    ASSERT_EQ(same->count(), 2u);
    // Addresses are compared here and below, so an equal copy in place of the filter would fail.
    EXPECT_EQ(same->objectAtIndex(0), other.get());
    EXPECT_EQ(same->objectAtIndex(1), mine.get());
    // Another filter of the data class: replaced, this one last.
    auto replaced = mine->arrayWithFilterFromExistingFiltersArray(ZoArray::arrayWithObjects({older, other}));
    ASSERT_EQ(replaced->count(), 2u);
    // older stood first, yet its place is not reused: [older, other] becomes [other, mine].
    EXPECT_EQ(replaced->objectAtIndex(0), other.get());
    EXPECT_EQ(replaced->objectAtIndex(1), mine.get());
    // None of the data class: added at the end.
    auto added = mine->arrayWithFilterFromExistingFiltersArray(ZoArray::arrayWithObjects({other}));
    ASSERT_EQ(added->count(), 2u);
    EXPECT_EQ(added->objectAtIndex(1), mine.get());
    // Null counts as an empty array, so the result holds just this filter.
    EXPECT_EQ(mine->arrayWithFilterFromExistingFiltersArray(nullptr)->count(), 1u);
    // Looking one up by data-class name.
    EXPECT_EQ(DataClassFilter::filterForDataClassName(ZoStr("B"), replaced).get(), other.get());
    EXPECT_FALSE(DataClassFilter::filterForDataClassName(ZoStr("Z"), replaced));
}

TEST(DataClassFilter, ArchivesReadBackInBothFormsAndByPlistlib) {
    auto filter =
        DataClassFilter::createFilterWithDataClassName(ZoStr("com.ostrel.Contacts"), names({"e1", "e2"}), criteria("Work"));
    auto keyed = zo::ZoKeyedArchiver::archivedDataWithRootObject(filter);
    ASSERT_TRUE(keyed);
    // Unarchiving yields a general object, and the cast gives null if it is no DataClassFilter,
    // which the assertion below catches before it is used.
    auto back = zo::cast<DataClassFilter>(zo::ZoKeyedUnarchiver::unarchiveObjectWithData(keyed));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(filter));
    // The name needs a check of its own because isEqual ignores it; a lost name would pass the
    // line above.
    EXPECT_EQ(back->dataClassName()->utf8(), "com.ostrel.Contacts");

    // The second archive form is written and read by another pair of classes, so the filter's
    // coding has to work with both.
    auto sequential = zo::ZoArchiver::archivedDataWithRootObject(filter);
    ASSERT_TRUE(sequential);
    auto back2 = zo::cast<DataClassFilter>(zo::ZoUnarchiver::unarchiveObjectWithData(sequential));
    ASSERT_TRUE(back2);
    EXPECT_TRUE(back2->isEqual(filter));
    EXPECT_EQ(back2->dataClassName()->utf8(), "com.ostrel.Contacts");

    // The length is passed explicitly because archive bytes may include zeros, which would cut a
    // string built from the pointer alone.
    std::string bytes(reinterpret_cast<const char*>(keyed->bytes()), keyed->length());
    // Reads the keyed archive without the project's own decoder, so a mistake made alike in
    // writing and reading still shows. res follows a UID into $objects, rebuilds a dictionary from
    // its parallel key and object lists, and turns an object list into a Python list. The filter
    // is found by its DataClassFilterDataClassName key, so renaming an archive key breaks this
    // test.
    auto out = teste::rodarPython(R"(
import plistlib, sys
top = plistlib.loads(sys.stdin.buffer.read())
objs = top["$objects"]
def res(v):
    if isinstance(v, plistlib.UID): v = objs[v.data]
    if isinstance(v, dict):
        if "ZO.objects" in v and "ZO.keys" in v:
            return {res(k): res(o) for k, o in zip(v["ZO.keys"], v["ZO.objects"])}
        if "ZO.objects" in v:
            return [res(o) for o in v["ZO.objects"]]
    return v
found = [o for o in objs if isinstance(o, dict) and "DataClassFilterDataClassName" in o]
f = found[0]
print(res(f["DataClassFilterDataClassName"]), res(f["DataClassFilterEntityNames"]), res(f["DataClassFilterCriteria"]))
)", bytes);
    // print puts a space between the three values and ends with a newline, which is why the
    // expected text ends in one.
    EXPECT_EQ(out, "com.ostrel.Contacts ['e1', 'e2'] {'ContactsFilterGroupsKey': ['Work']}\n");
}

TEST(DataClassFilter, TheCurrentHandlerJudgesAndARaiseRefuses) {
    auto filter = DataClassFilter::createFilterWithDataClassName(ZoStr("A"), names({"e"}), nullptr);
    auto rec = [](const char* keep) { return zo::ZoMutableDictionary::dictionaryWithPairs({{ZoStr("keep"), ZoStr(keep)}}); };
    // The current handler is set through the class, not on a filter, so it is shared between
    // tests. Clearing it first makes the next check independent of earlier ones: with no handler
    // even a "yes" record is refused.
    DataClassFilter::setDataClassHandler(nullptr);
    EXPECT_FALSE(filter->shouldApplyRecord(rec("yes"), ZoStr("r1")));
    auto handler = zo::make<JudgingHandler>();
    DataClassFilter::setDataClassHandler(handler);
    // The filter was made before this handler was set, so it has to look the handler up at the
    // time of the call.
    EXPECT_TRUE(filter->shouldApplyRecord(rec("yes"), ZoStr("r1")));
    EXPECT_FALSE(filter->shouldApplyRecord(rec("no"), ZoStr("r2")));
    // The exception raised by the handler must end inside shouldApplyRecord and come out as false;
    // if it escaped, the test would fail.
    EXPECT_FALSE(filter->shouldApplyRecord(rec("boom"), ZoStr("r3")));
    // It keeps judging after a raise.
    EXPECT_TRUE(filter->shouldApplyRecord(rec("yes"), ZoStr("r4")));
    // Clears the shared handler so that it does not stay in place for tests that run later.
    DataClassFilter::setDataClassHandler(nullptr);
    EXPECT_FALSE(DataClassFilter::currentDataClassHandler());
}
