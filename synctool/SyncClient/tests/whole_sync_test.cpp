// Whole syncs between the framework stand-in and the simulated handset.
#include <gtest/gtest.h>

#include <algorithm>

#include "sync_support.hpp"
#include "synctool/DataClassFilter.hpp"
#include "tressel/HarloSchemaNames.hpp"

using namespace synctest;
using zo::ZoStr;

namespace {

// Runs whole syncs through a World and compares what the handset and the truth hold afterwards. A
// test seeds either side, calls sync, then reads the device records, the truth's names, the
// identifier mapping, the journal or the batches the talker recorded. The helpers reduce these to
// sets and strings; records that share a name collapse into one entry, and a missing value reads
// as an empty string. Anchors and records stay in the World between syncs, which is what lets a
// second sync be a fast one, while the handler's settings are static and must be set before the
// sync they steer.
std::set<std::string> names(const std::map<std::string, Ref<ZoDictionary>>& records) {
    std::set<std::string> out;
    for (auto& [id, r] : records) out.insert(nameOf(r));
    return out;
}
// The truth's map is keyed by record name, so its keys compare directly with what names() gives
// for the device.
std::set<std::string> keys(const std::map<std::string, std::string>& m) {
    std::set<std::string> out;
    for (auto& [k, v] : m) out.insert(k);
    return out;
}
// Each client-info entry is a dictionary keyed by data class. The description turns anchors and
// the version number alike into text, so version 102 reads as "102".
std::string anchorOf(World& w, const zo::ZoConstantString& key, const char* dc) {
    auto d = zo::cast<ZoDictionary>(w.client()->objectForKey(key));
    auto* v = d ? d->objectForKey(dc) : nullptr;
    return v ? v->description()->utf8() : "";
}
// Reads the state file anew on each call, so the answer reflects the handset's latest saved state
// and not an earlier copy.
std::string deviceValue(World& w, const char* dc, const char* key) {
    auto state = wrtest::readState(w.handset().statePath());
    auto* classes = zo::cast<ZoDictionary>(state->objectForKey("DataClasses"));
    auto* entry = classes ? zo::cast<ZoDictionary>(classes->objectForKey(dc)) : nullptr;
    auto* v = entry ? entry->objectForKey(key) : nullptr;
    return v ? v->description()->utf8() : "";
}

}  // namespace

TEST(WholeSync, AFirstRefreshThenAFastSyncCarryingOnlyTheEdits) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    // Three records on one side and one on the other, with no name in common, so the merged result
    // must be exactly four on both.
    w.frameworkEdit({{"o1", bookmark("b1")}, {"o2", bookmark("b2")}, {"o3", bookmark("b3")}});
    w.deviceEdit(kBookmarks, "d-old", bookmark("device-old"));

    auto first = w.sync({kBookmarks});
    EXPECT_TRUE(first.succeeded);
    EXPECT_FALSE(first.cancelled);
    // The forced refresh: the framework forgets what the device held, the
    // device pushes all it has, and both sides end with the same records.
    auto device = w.deviceRecords(kBookmarks);
    EXPECT_EQ(names(device), (std::set<std::string>{"b1", "b2", "b3", "device-old"}));
    EXPECT_EQ(keys(w.truthNames()), (std::set<std::string>{"b1", "b2", "b3", "device-old"}));
    EXPECT_NE(w.handset().journal().find("SDMessageGetAllRecordsFromDevice"), std::string::npos);
    // The device's identifiers are in the framework's map.
    auto map = w.mapping();
    for (auto& [id, rec] : device) {
        // Has to come before the lookup below, because map[id] would quietly insert an empty entry
        // for an unknown identifier.
        ASSERT_TRUE(map.count(id)) << id;
        EXPECT_EQ(map[id], w.truthNames()[nameOf(rec)]);
    }
    // The three client-info dictionaries.
    EXPECT_EQ(anchorOf(w, PellinSyncClientDeviceAnchorKey, kBookmarks), deviceValue(w, kBookmarks, "DeviceAnchor"));
    EXPECT_EQ(anchorOf(w, PellinSyncClientComputerAnchorKey, kBookmarks), deviceValue(w, kBookmarks, "ComputerAnchor"));
    // Both helpers return an empty string for a missing value, so the equality above would also
    // hold if neither side had stored an anchor.
    EXPECT_FALSE(anchorOf(w, PellinSyncClientComputerAnchorKey, kBookmarks).empty());
    EXPECT_EQ(anchorOf(w, PellinSyncClientDataClassVersionKey, kBookmarks), "102");
    // The observer runs in another process and may lag behind the sync; reading its lines before
    // the last one arrives would give a short list.
    ASSERT_TRUE(notes.waitFor("Finished"));
    EXPECT_EQ(notes.progress(), (std::vector<std::string>{"PendingSync 0 com.ostrel.Bookmarks",
                                                          "BeginSync 0 com.ostrel.Bookmarks",
                                                          "Pushing 0 com.ostrel.Bookmarks",
                                                          "Mingling 0 com.ostrel.Bookmarks",
                                                          "Pulling 0 com.ostrel.Bookmarks",
                                                          "Finished 0 com.ostrel.Bookmarks"}));

    // Edits on both sides, deletions both ways.
    std::string idOf1, idOf2, idOf3;
    // The records that came from the truth have device identifiers not known in advance, so they
    // are looked up by name.
    for (auto& [id, rec] : device) {
        if (nameOf(rec) == "b1") idOf1 = id;
        if (nameOf(rec) == "b2") idOf2 = id;
        if (nameOf(rec) == "b3") idOf3 = id;
    }
    // Two edits on each side. Of b1, b2, b3 and device-old, the device drops b1 and the framework
    // drops b3 and renames b2; with device-new added, three records remain on both sides.
    w.deviceDelete(kBookmarks, idOf1);
    w.deviceEdit(kBookmarks, "d-new", bookmark("device-new"));
    w.frameworkEdit({{"o2", bookmark("b2-renamed")}}, {"o3"});

    auto second = w.sync({kBookmarks});
    EXPECT_TRUE(second.succeeded);
    EXPECT_NE(w.handset().journal().find("SDMessageGetChangesFromDevice"), std::string::npos);
    // Merged over all batches, so the check does not depend on how the changes were split.
    std::map<std::string, std::string> sent;
    for (auto& b : second.talker->batches) sent.insert(b.changes.begin(), b.changes.end());
    // Only the framework's two edits go out, under the device's identifiers and not o2 and o3. The
    // device's own edits are not echoed back, and the unchanged device-old is not sent again.
    EXPECT_EQ(sent, (std::map<std::string, std::string>{{idOf2, "b2-renamed"}, {idOf3, "deleted"}}));
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::set<std::string>{"b2-renamed", "device-new", "device-old"}));
    EXPECT_EQ(keys(w.truthNames()), (std::set<std::string>{"b2-renamed", "device-new", "device-old"}));
    EXPECT_EQ(anchorOf(w, PellinSyncClientDeviceAnchorKey, kBookmarks), deviceValue(w, kBookmarks, "DeviceAnchor"));
}

TEST(WholeSync, PullGroupsBatchAsTheHandlerSays) {
    World w;
    PassHandler::pullGroups[kBookmarks] = {{"com.ostrel.bookmarks.Folder"}, {"com.ostrel.bookmarks.Bookmark"}};
    // b1 is the only record in its group, so the send-now request falls on the group's last
    // change.
    PassHandler::sendNowNames = {"b1"};
    w.frameworkEdit({{"o1", bookmark("b1")}});
    auto out = w.sync({kBookmarks});
    EXPECT_TRUE(out.succeeded);
    auto& b = out.talker->batches;
    // One batch for the empty Folder group and two for the Bookmark group. The assertion stops the
    // test before the indexing below could run past the end.
    ASSERT_EQ(b.size(), 3u);
    // An empty group: one empty batch, all sent, more coming for the next group.
    EXPECT_TRUE(b[0].changes.empty());
    EXPECT_TRUE(b[0].allSent);
    EXPECT_TRUE(b[0].moreComing);
    EXPECT_EQ(b[0].entityNames, (std::vector<std::string>{"com.ostrel.bookmarks.Folder"}));
    // Send-now on the group's last change: no all-sent flag, more coming ...
    EXPECT_EQ(b[1].changes.size(), 1u);
    EXPECT_FALSE(b[1].allSent);
    EXPECT_TRUE(b[1].moreComing);
    // ... and the group's next batch is empty and carries it.
    EXPECT_TRUE(b[2].changes.empty());
    EXPECT_TRUE(b[2].allSent);
    EXPECT_FALSE(b[2].moreComing);
    EXPECT_EQ(b[2].entityNames, (std::vector<std::string>{"com.ostrel.bookmarks.Bookmark"}));
    // Splitting the pull into batches changes nothing in the result: the device ends with the one
    // record.
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::set<std::string>{"b1"}));
}

TEST(WholeSync, ContactsGoBeforeBookmarks) {
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    w.frameworkEdit({{"o1", bookmark("b1")}, {"c1", contact("Smith")}});
    // Given in the opposite order to the one expected, so the client has to do the sorting.
    auto out = w.sync({kBookmarks, kContacts});
    EXPECT_TRUE(out.succeeded);
    EXPECT_EQ(out.talker->syncRequests, (std::vector<std::string>{kContacts, kBookmarks}));
    EXPECT_EQ(names(w.deviceRecords(kContacts)), (std::set<std::string>{"Smith"}));
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::set<std::string>{"b1"}));
    // Waits for the full Bookmarks line, because "Finished" alone would already match the Contacts
    // line that comes earlier.
    ASSERT_TRUE(notes.waitFor("Finished|Simulated Handset|com.ostrel.Sorrindel." + w.udid() + "|com.ostrel.Bookmarks|0"));
    auto p = notes.progress();
    // Counts the end of each data class instead of comparing the whole list, which leaves open how
    // the other progress lines of the two interleave.
    EXPECT_EQ(std::count(p.begin(), p.end(), "Finished 0 com.ostrel.Contacts"), 1);
    EXPECT_EQ(std::count(p.begin(), p.end(), "Finished 0 com.ostrel.Bookmarks"), 1);
}

TEST(WholeSync, BogusDeviceRecordsAreSkippedAndTheBatchAcknowledged) {
    World w;
    // Three ways to be unusable: bad1 is a text and not a dictionary, bad2 has a number as its
    // entity name, and bad3 has no entity name. The good record shows that the rest of the batch
    // still gets through.
    w.editDevice([](zo::ZoMutableDictionary* state) {
        auto records = zo::ZoMutableDictionary::dictionary();
        records->setObject(ZoStr("not-a-record"), "bad1");
        records->setObject(zo::ZoDictionary::dictionaryWithPairs(
                               {{tressel::HarloRecordEntityNameKey.get(), zo::ZoNumber::numberWithInt(5)},
                                {ZoStr("name"), ZoStr("numbered")}}),
                           "bad2");
        records->setObject(zo::ZoDictionary::dictionaryWithPairs({{ZoStr("name"), ZoStr("no-entity")}}), "bad3");
        records->setObject(bookmark("fine"), "good");
        // Replaces the whole record set without noting anything in the change log. That is enough
        // here, since a first sync asks the device for all its records.
        wrtest::dataClass(state, kBookmarks)->setObject(records, "Records");
    });
    auto out = w.sync({kBookmarks});
    EXPECT_TRUE(out.succeeded);
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(keys(w.truthNames()), (std::set<std::string>{"fine"}));
    EXPECT_NE(w.handset().journal().find("recv Protocol SDMessageAcknowledgeChangesFromDevice"), std::string::npos);
}

TEST(WholeSync, AFastProposalWithAnotherComputerAnchorBecomesSlow) {
    World w;
    w.frameworkEdit({{"o1", bookmark("b1")}});
    // Leaves both sides with matching anchors, so the changed computer anchor is what makes the
    // next sync slow, and not the lack of an earlier one.
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    w.editDevice([](zo::ZoMutableDictionary* state) {
        wrtest::dataClass(state, kBookmarks)->setObject(ZoStr("another computer's anchor"), "ComputerAnchor");
    });
    // The first sync also asked for all records, so the journal is cut at its present length and
    // only the second run's lines are searched.
    const auto before = w.handset().journal().size();
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    auto journal = w.handset().journal().substr(before);
    EXPECT_NE(journal.find("recv Protocol SDMessageGetAllRecordsFromDevice"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("SDMessageGetChangesFromDevice"), std::string::npos) << journal;
}

TEST(WholeSync, TheDataClassesFilterJudgesThroughTheHandler) {
    World w;
    // The two criteria differ in their value, "first" against "second", so the checks below can
    // tell what the handler was given from what it answered.
    auto criteria = zo::ZoDictionary::dictionaryWithPairs({{ZoStr("k"), ZoStr("first")}});
    auto filter = DataClassFilter::createFilterWithDataClassName(
        ZoStr(kBookmarks), zo::ZoArray::arrayWithObject(tressel::HarloEntity_Bookmarks_Bookmark.get()), criteria);
    // The filter and the answer for after pushing both have to be in place before the sync, which
    // reads the one and stores the other.
    w.client()->setFilters(zo::ZoArray::arrayWithObject(filter));
    PassHandler::criteriaAfterPushing = zo::ZoDictionary::dictionaryWithPairs({{ZoStr("k"), ZoStr("second")}});
    w.frameworkEdit({{"o1", bookmark("shown")}, {"o2", bookmark("hidden-one")}});
    ASSERT_TRUE(w.sync({kBookmarks}).succeeded);
    EXPECT_EQ(names(w.deviceRecords(kBookmarks)), (std::set<std::string>{"shown"}));
    ASSERT_TRUE(PassHandler::criteriaGiven);
    EXPECT_TRUE(PassHandler::criteriaGiven->isEqual(criteria));
    // The criteria after pushing are stored with the client's filter.
    auto stored = DataClassFilter::filterForDataClassName(ZoStr(kBookmarks), w.client()->filters());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->criteria()->isEqual(PassHandler::criteriaAfterPushing));
    // Once the data class ended nobody answers for the filter.
    EXPECT_FALSE(DataClassFilter::currentDataClassHandler());
}
