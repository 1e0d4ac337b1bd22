// The library's parts in one process: the facade that only declares, the
// one UI manager per process, the detail model, and the framework's map
// reversal the alert uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../../common/tests/log_capture.hpp"
#include "pasta_temp.hpp"
#include "session_support.hpp"
#include "syncui/HarloConcreteUIManager.hpp"
#include "tressel/HarloUISupport.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace syncui;
using syncui::testing::FrameworkLog;

namespace {

// A set has no order of its own, so its members are copied into an array, sorted and joined with
// commas to give one comparable string: a set of p2 and p1 reads "p1,p2". When the cast finds no
// set the answer is "(none)", which makes a wrong result show up as a readable mismatch.
std::string sortedMembers(ZoObject* o) {
    auto* set = cast<ZoSet>(o);
    if (!set) return "(none)";
    auto all = ZoMutableArray::arrayWithArray(set->allObjects());
    // The casts are unchecked, so this helper may only be given sets whose members are all
    // strings.
    all->sortUsingComparator([](ZoObject* a, ZoObject* b) {
        return static_cast<ZoString*>(a)->compare(static_cast<ZoString*>(b));
    });
    return all->componentsJoinedByString(ZoStr(","))->utf8();
}

}  // namespace

// Each method is called once through the interface pointer. Those that return something must give
// false, zero or null, and the log then shows that every call was reported.
TEST(TresselUIParts, TheFacadesMethodsOnlyReportAndAnswerNothing) {
    FrameworkLog log;
    auto facade = make<HarloUIManager>();
    HarloUIManaging* f = facade.get();
    auto a = ZoArray::array();
    auto d = ZoDictionary::dictionary();
    auto s = ZoStr("x");
    EXPECT_FALSE(f->runAirbagForChanges(a));
    f->noteNewConflictsGenerated();
    EXPECT_FALSE(f->runResolvePushersDialog(d));
    f->runDatabaseRebuildNotice(s, a, a, s, s);
    EXPECT_EQ(f->runSyncAnchorMismatchDialog(a, s), 0);
    EXPECT_FALSE(f->runFirstSyncDialog(a));
    EXPECT_FALSE(f->runFirstSyncDialog(a, true));
    f->runAccountExpiredDialog();
    f->runLoginFailureDialog();
    EXPECT_FALSE(f->runInconsistentDataDialogForDataclasses(a));
    f->runInternalInconsistentDataDialogForDataclasses(a, s);
    f->runInternalInconsistentDataDialogForDataclasses(a, a, s);
    f->runLockFailureDialogForDataclasses(a, s);
    EXPECT_FALSE(f->runUnregisteredClientDialog());
    f->runInvalidClientVersionDialog();
    f->runQuotaExceededDialog();
    f->runNetworkErrorDialog();
    f->runAirbagForFirstTimeSyncers(a, ZoSet::set());
    f->runSyncStatusDialog(d);
    f->registerDCACallback(nullptr, nullptr);
    EXPECT_FALSE(f->dcaChangeInformationForIdentifiers(a));
    EXPECT_FALSE(f->conflictInformation());
    EXPECT_FALSE(f->conflictInformationForIdentifiers(a));
    f->setConflictWinners(a, a);
    f->setConflictWinner(s, s);
    f->syncConflictSelections();
    // One report for each of the 26 calls above, with both overloads of runFirstSyncDialog counted
    // separately. A call added to the list must raise this number too.
    EXPECT_EQ(log.count("HarloUIManager only declares an interface"), 26u);
    // The report names the selector. The colon after "Winner" keeps the plural setConflictWinners
    // call from being counted here as well.
    EXPECT_EQ(log.count("-setConflictWinner:forConflictWithIdentifier: was sent"), 1u);
}

TEST(TresselUIParts, OneUIManagerPerProcessAndASecondIsNotMade) {
    tressel::testing::TruthRoot root;
    teste::PastaTemp names;
    ::setenv("ZO_CONNECTION_DIR", (names / "names").string().c_str(), 1);
    ::setenv("ZO_DISTRIBUTED_NOTIFICATION_DIR", (names / "notes").string().c_str(), 1);
    // The counter is read before the manager is first asked for, and only the difference is
    // compared. The two requests below may add just one, so nothing earlier in the process may
    // already have made the shared manager.
    const int languageCalls = tressel::setCustomAppLanguageFromOrvidaCallCount();
    HarloUIManaging* first = HarloUIManager::sharedUIManager();
    ASSERT_TRUE(first);
    EXPECT_EQ(HarloUIManager::sharedUIManager(), first);
    EXPECT_EQ(tressel::setCustomAppLanguageFromOrvidaCallCount(), languageCalls + 1);
    // The root the server reaches lets through only the protocol.
    auto* checker = cast<ZoProtocolChecker>(ZoConnection::defaultConnection()->rootObject());
    ASSERT_TRUE(checker);
    // The interface pointer is cast to the concrete class first, because the two may point at
    // different addresses within the same object.
    EXPECT_EQ(checker->target(), dynamic_cast<HarloConcreteUIManager*>(first));
    EXPECT_EQ(checker->protocol()->methods().size(), 17u);
    EXPECT_TRUE(checker->admits("runNetworkErrorDialog"));
    EXPECT_TRUE(checker->admits("isEqual:"));
    // conflictInformation belongs to the interface and works in this process, as the calls below
    // show, yet it is refused to a caller that comes over the connection.
    EXPECT_FALSE(checker->admits("conflictInformation"));
    // The name is held by a live process (this one): no second manager, and
    // the first one's root stays.
    EXPECT_FALSE(HarloConcreteUIManager::create());
    EXPECT_EQ(ZoConnection::defaultConnection()->rootObject(), checker);
    // The first conflict information reloads though nothing was announced.
    auto* manager = dynamic_cast<HarloConcreteUIManager*>(first);
    EXPECT_EQ(manager->reloadCount(), 0);
    Ref<ZoDictionary> info = first->conflictInformation();
    EXPECT_EQ(manager->reloadCount(), 1);
    first->conflictInformation();
    EXPECT_EQ(manager->reloadCount(), 1);
    // A change only marks the model as out of date, and the reload waits for the next request. Two
    // changes followed by one request therefore take the count from 1 to 2, not to 3.
    manager->conflictsHaveChanged();
    manager->conflictsHaveChanged();
    first->conflictInformation();
    EXPECT_EQ(manager->reloadCount(), 2);
    ::unsetenv("ZO_CONNECTION_DIR");
    ::unsetenv("ZO_DISTRIBUTED_NOTIFICATION_DIR");
}

TEST(TresselUIParts, TheDetailModelOfNoRecordIsFourDashesAndKeepsWhatItFound) {
    tressel::testing::TruthRoot root;
    auto none = AirbagDetailModel::initWithTruthRecordNode(nullptr, nullptr);
    EXPECT_EQ(none->identityString()->utf8(), "----");
    EXPECT_FALSE(none->displayStringForClient());
    EXPECT_FALSE(none->displayStringForTruth());

    auto record = tressel::testing::record(tressel::HarloEntity_Contacts_Contact, {{"first name", "Ann"}, {"last name", "Lee"}});
    auto view = tressel::HarloRecordView::viewWithRecords(ZoDictionary::dictionaryWithObjectForKey(record, ZoStr("c1")));
    Ref<tressel::HarloRecordGraphNode> node = view->recordGraphNodeForRecordIdentifier(ZoStr("c1"));
    ASSERT_TRUE(node);
    // Only the second node is given, so the client side has something to display and the truth
    // side stays null.
    auto model = AirbagDetailModel::initWithTruthRecordNode(nullptr, node);
    Ref<ZoString> identity = model->identityString();
    EXPECT_EQ(identity->utf8().find('\n'), std::string::npos);
    EXPECT_NE(identity->utf8().find("Ann"), std::string::npos) << identity->utf8();
    // Comparing pointers shows that the model hands back the string it already built. Holding the
    // first one in a Ref keeps its address from being reused by a new string.
    EXPECT_EQ(model->identityString().get(), identity.get());
    Ref<ZoAttributedString> shown = model->displayStringForClient();
    ASSERT_TRUE(shown);
    EXPECT_EQ(model->displayStringForClient().get(), shown.get());
    EXPECT_FALSE(model->displayStringForTruth());
}

TEST(TresselUIParts, AMapReversesIntoSetsOfKeys) {
    auto map = ZoMutableDictionary::dictionary();
    map->setObject(ZoStr("c1"), "p1");
    map->setObject(ZoStr("c1"), "p2");
    map->setObject(ZoStr("c2"), "e1");
    map->setObject(ZoNumber::numberWithInt(7), "n1");
    // setObject takes the value first and then the key, so the reversal turns first arguments into
    // keys. Five entries become three: p1 and p2 share c1, e1 goes under c2, n1 under 7, and the
    // array is dropped.
    map->setObject(ZoArray::array(), "odd");  // no valid key: left out
    Ref<ZoDictionary> reversed = tressel::hzd_reversedDictionaryUsingSets(map);
    EXPECT_EQ(reversed->count(), 3u);
    EXPECT_EQ(sortedMembers(reversed->objectForKey(ZoStr("c1"))), "p1,p2");
    EXPECT_EQ(sortedMembers(reversed->objectForKey(ZoStr("c2"))), "e1");
    EXPECT_EQ(sortedMembers(reversed->objectForKey(ZoNumber::numberWithInt(7))), "n1");
    // A null map reverses to an empty dictionary rather than to null, so the result can be used
    // without a check.
    EXPECT_EQ(tressel::hzd_reversedDictionaryUsingSets(nullptr)->count(), 0u);
}
