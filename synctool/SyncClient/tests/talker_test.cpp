// The wire talker's errors and its base class, the client's data-class
// order and the class-level poster, and what the log lines let out.
#include <gtest/gtest.h>

#include "pasta_temp.hpp"
#include "sync_support.hpp"
#include "zo/ZoUserDefaults.hpp"

using namespace synctest;
using zo::ZoStr;

namespace {
// Checks how the wire talkers report failure, what two sync messages carry, and how a sync client
// orders data classes, names itself in notifications and logs records. Tests that need a handset
// build a World and run a whole sync through it, then read the journal, the recording talker or
// the log; the others call a talker or client directly. The two helpers here read the reason and
// method name from an error's user info and return an empty string when the error, its user info
// or the value is missing, so a test fails on the comparison and not on a null pointer.
std::string reasonOf(const ZoError* e) {
    auto* r = e && e->userInfo() ? zo::cast<ZoString>(e->userInfo()->objectForKey(SyncWireTalkerErrorReason.get())) : nullptr;
    return r ? r->utf8() : "";
}
std::string methodOf(const ZoError* e) {
    auto* r = e && e->userInfo() ? zo::cast<ZoString>(e->userInfo()->objectForKey(SyncWireTalkerErrorMethodName.get()))
                                 : nullptr;
    return r ? r->utf8() : "";
}
}  // namespace

// Each row pairs a call with the method name its error must carry, and the loop makes every call
// twice, with and without an error reference.
TEST(SyncWireTalker, TheBaseClassAnswersNotImplemented) {
    auto base = zo::make<SyncWireTalker>();
    auto dc = ZoStr("dc");
    struct Row {
        const char* method;
        std::function<bool(Ref<ZoError>*)> call;
    };
    // The names are compared as exact text, colons included. The peerInfo row passes a real
    // out-reference, so its refusal cannot be the separate one for a missing info pointer. The
    // lambdas capture base and dc by reference and must not outlive them.
    std::vector<Row> rows = {
        {"peerInfo:error:", [&](Ref<ZoError>* e) { Ref<ZoDictionary> i; return base->peerInfo(&i, e); }},
        {"waitForConnectionFromDevice:error:", [&](Ref<ZoError>* e) { return base->waitForConnectionFromDevice(nullptr, e); }},
        {"waitForMessage:", [&](Ref<ZoError>* e) { return base->waitForMessage(e); }},
        {"connectToDevice:error:", [&](Ref<ZoError>* e) { return base->connectToDevice(nullptr, e); }},
        {"connectToDevice:serviceName:korrinOptions:error:",
         [&](Ref<ZoError>* e) { return base->connectToDeviceServiceNameKorrinOptions(nullptr, dc, nullptr, e); }},
        {"syncDataClass:lastDeviceAnchor:nextComputerAnchor:version:info:error:",
         [&](Ref<ZoError>* e) { return base->syncDataClass(dc, nullptr, nullptr, nullptr, nullptr, e); }},
        {"clearAllRecordsForDataClass:resetAnchor:error:",
         [&](Ref<ZoError>* e) { return base->clearAllRecordsForDataClass(dc, nullptr, e); }},
        {"getChangesForDataClass:error:", [&](Ref<ZoError>* e) { return base->getChangesForDataClass(dc, e); }},
        {"getAllRecordsForDataClass:error:", [&](Ref<ZoError>* e) { return base->getAllRecordsForDataClass(dc, e); }},
        {"acknowledgeChangesForDataClass:error:",
         [&](Ref<ZoError>* e) { return base->acknowledgeChangesForDataClass(dc, e); }},
        {"processChanges:dataClass:moreComing:info:error:",
         [&](Ref<ZoError>* e) { return base->processChanges(nullptr, dc, false, nullptr, e); }},
        {"finishSessionForDataClass:error:", [&](Ref<ZoError>* e) { return base->finishSessionForDataClass(dc, e); }},
        {"cancelSessionForDataClass:reason:error:",
         [&](Ref<ZoError>* e) { return base->cancelSessionForDataClass(dc, dc, e); }},
        {"disconnect:error:", [&](Ref<ZoError>* e) { return base->disconnect(dc, e); }},
        {"processMessage:error:", [&](Ref<ZoError>* e) { return base->processMessage(nullptr, e); }},
        {"pingDevice:error:", [&](Ref<ZoError>* e) { return base->pingDevice(dc, e); }},
        {"killConnection:", [&](Ref<ZoError>* e) { return base->killConnection(e); }},
    };
    for (auto& row : rows) {
        // Declared inside the loop, so an error left by an earlier row cannot satisfy the check on
        // this one.
        Ref<ZoError> error;
        EXPECT_FALSE(row.call(&error)) << row.method;
        ASSERT_TRUE(error) << row.method;
        EXPECT_EQ(error->domain()->utf8(), "SyncWireTalkerErrorDomain");
        // A failed call can carry code 0, so callers have to go by the returned bool and not by
        // the code.
        EXPECT_EQ(error->code(), 0);
        EXPECT_EQ(reasonOf(error), "Method is not implemented on abstract SyncWireTalker base class") << row.method;
        EXPECT_EQ(methodOf(error), row.method);
        // The error reference is optional: an implementation has to check it before writing
        // through it.
        EXPECT_FALSE(row.call(nullptr)) << row.method;
    }
    base->setDelegate(nullptr);
    EXPECT_EQ(base->delegate(), nullptr);
}

TEST(SyncWireTalker, AStreamTalkersErrorsCarryTheLibrarysStatus) {
    wrtest::Sandbox box;
    auto talker = SyncWireTalker::createStreamSyncWireTalker(1);
    ASSERT_TRUE(talker);
    // No information out-reference.
    Ref<ZoError> error;
    // The talker makes this refusal itself, hence code 0 and a fixed reason, unlike the library's
    // status further down.
    EXPECT_FALSE(talker->peerInfo(nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 0);
    EXPECT_EQ(reasonOf(error), "No info pointer passed into getPeerInfo");
    EXPECT_EQ(methodOf(error), "peerInfo:error:");
    // Starts out non-null so that the check below proves the call overwrote it. With no connection
    // made, peerInfo succeeds and hands back null, so a true result does not promise a dictionary.
    Ref<ZoDictionary> info = zo::ZoDictionary::dictionary();
    EXPECT_TRUE(talker->peerInfo(&info, nullptr));
    EXPECT_FALSE(info);
    // A request on a link that is not up: the library's status, reason and the method.
    error = nullptr;
    EXPECT_FALSE(talker->getChangesForDataClass(ZoStr("dc"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain()->utf8(), "SyncWireTalkerErrorDomain");
    // The number and the text are the library's own, so only their presence is required; nonzero
    // is what separates them from the refusal above.
    EXPECT_NE(error->code(), 0);
    EXPECT_FALSE(reasonOf(error).empty());
    EXPECT_EQ(methodOf(error), "getChangesForDataClass:error:");
    EXPECT_FALSE(talker->getChangesForDataClass(ZoStr("dc"), nullptr));
}

TEST(SyncWireTalker, MoreComingTravelsAsABoolean) {
    World w;
    // One sync yields both values of the flag: the Folder group has no records and goes out as an
    // empty batch with more coming, then the Bookmark group ends the pull with the flag false. The
    // groups are static, shared by all handlers, and must be set before the sync.
    PassHandler::pullGroups[kBookmarks] = {{"com.ostrel.bookmarks.Folder"}, {"com.ostrel.bookmarks.Bookmark"}};
    w.frameworkEdit({{"o1", bookmark("b1")}});
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    // The handset notes the flag as its plist reader got it: booleans, not numbers.
    auto journal = w.handset().journal();
    EXPECT_NE(journal.find("recv Protocol SDMessageProcessChanges more=True"), std::string::npos) << journal;
    EXPECT_NE(journal.find("recv Protocol SDMessageProcessChanges more=False"), std::string::npos) << journal;
}

TEST(SyncWireTalker, TheSyncRequestCarriesTheHostVersion) {
    World w;
    auto out = w.sync({kBookmarks});
    ASSERT_TRUE(out.succeeded);
    // Only the first two parts of the kernel release are kept: 5.15.0 gives windows.5.15.0.0.
    // Python's print ends the text with a newline, which the comparison below adds to the recorded
    // version.
    auto release = teste::rodarPython("import os\nprint('windows.%s.%s.0.0' % tuple(os.uname().release.split('.')[:2]))", "");
    ASSERT_EQ(out.talker->hostVersions.size(), 1u);
    EXPECT_EQ(out.talker->hostVersions[0] + "\n", release);
}

TEST(SyncClient, TheDataClassListIsOrderedAndCollapsed) {
    wrtest::Sandbox box;
    auto list = zo::ZoArray::arrayWithObjects({ZoStr("com.ostrel.MailAccounts"), ZoStr(kBookmarks), ZoStr("com.ostrel.Notes"),
                                               ZoStr(kContacts), ZoStr("com.ostrel.Calendars"), ZoStr(kBookmarks)});
    // No sync is started here, so a null talker will do.
    auto client = SyncClient::createSyncClientWithSyncWireTalker(nullptr, list, true, false);
    std::vector<std::string> got;
    for (auto& n : *client->dataClassNames()) got.push_back(n->description()->utf8());
    // Neither the given order nor the alphabet: Contacts, given fourth, comes first, and
    // Bookmarks, given twice, appears once, so six names become five.
    EXPECT_EQ(got, (std::vector<std::string>{kContacts, "com.ostrel.Calendars", kBookmarks, "com.ostrel.MailAccounts",
                                             "com.ostrel.Notes"}));
    // An empty list reads back as null and not as an empty array, so callers must check before
    // they iterate.
    client->setDataClassNames(zo::ZoArray::array());
    EXPECT_EQ(client->dataClassNames(), nullptr);
    EXPECT_EQ(SyncClient::clientIdForTarget(ZoStr("abc"))->utf8(), "com.ostrel.Sorrindel.abc");
    EXPECT_FALSE(SyncClient::getSyncClient(nullptr));
    EXPECT_FALSE(SyncClient::getSyncClient(ZoStr("")));
}

TEST(SyncClient, TheClassLevelPosterNamesTheTargetsClientOrUnknown) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    SyncClient::postNotificationForTargetId(w.target(), ZoStr(kBookmarks), SyncProgressNotification,
                                            SyncProgressCancelled, -16);
    SyncClient::postNotificationForTargetId(ZoStr("nobody"), ZoString::empty(), SyncProgressNotification,
                                            SyncProgressCancelled, -16);
    // The last post alone uses -17, so waiting for that code below means the two posts before it
    // have been written down too.
    SyncClient::postNotificationForTargetId(nullptr, ZoString::empty(), SyncProgressNotification, SyncProgressCancelled,
                                            -17);
    ASSERT_TRUE(notes.waitFor("|-17"));
    // The observer writes the ready line itself. A target that matches no client gets the device
    // name "device" but keeps its identifier in the client id; only a null target turns the id
    // into "unknown". An empty data class leaves two bars side by side.
    EXPECT_EQ(notes.lines(),
              (std::vector<std::string>{
                  "ready",
                  "com.ostrel.ParvexSync.progress|Cancelled|Simulated Handset|com.ostrel.Sorrindel." + w.udid() +
                      "|com.ostrel.Bookmarks|-16",
                  "com.ostrel.ParvexSync.progress|Cancelled|device|com.ostrel.Sorrindel.nobody||-16",
                  "com.ostrel.ParvexSync.progress|Cancelled|device|unknown||-17"}));
}

TEST(SyncClient, RecordContentsAreLoggedOnlyAtDebugLevel) {
    for (int level : {6, 7}) {
        SCOPED_TRACE("level " + std::to_string(level));
        // A new World for each level makes both runs a first sync; in a shared one the record
        // would already have been synced by the second turn.
        World w;
        // The preference is written and synchronised before the level is reset, and all of it
        // before the sync whose log lines are examined.
        zo::ZoPreferences::setAppValue(ZoStr("LogLevel"), zo::ZoNumber::numberWithInt(level), ZoStr("com.ostrel.Wendrel"));
        zo::ZoPreferences::appSynchronize(ZoStr("com.ostrel.Wendrel"));
        wendrel::WRResetLogLevelForTesting();
        w.deviceEdit(kBookmarks, "dev-rec-1", bookmark("private-name", "http://private.example/"));
        ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
        auto path = wendrel::WRCopyLogFilePath();
        ASSERT_TRUE(path);
        const std::string log = teste::lerArquivo(path->utf8());
        EXPECT_NE(log.find("dev-rec-1"), std::string::npos);
        // Compares two booleans, so the address must be absent at level 6 and present at level 7;
        // the record's identifier is expected at both.
        EXPECT_EQ(log.find("private.example") != std::string::npos, level == 7);
    }
}
