// Each failure code of a run, from the handset's scripted faults or the
// framework's injected ones, with its notifications (seen from another
// process) and the cancel message sent to the device.
#include <gtest/gtest.h>

#include "sync_support.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloManager.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"

using namespace synctest;
using zo::ZoStr;

namespace {

// One way for a sync to fail and what must come of it. Unused texts are "" and never null, because
// the test reads their first character to see whether they are set. The three kinds of fault can
// be combined: MalformedRefusal has both a handset fault and a refusal.
struct FaultRow {
    const char* label;
    // The handset's fault: message number and what it does ("" none).
    int at;
    const char* does;
    // A framework fault: operation and action ("" none).
    const char* operation;
    const char* action;
    // A refusal by the handset ("" none).
    const char* refusal;
    // The expected "Cancelled" code and the cancel message the device gets ("" none).
    int code;
    const char* cancelReason;
    // Also expected among the notifications ("" none).
    const char* alsoPosted;
};

// Lets gtest show a failing row by its label instead of its bytes.
std::ostream& operator<<(std::ostream& o, const FaultRow& r) { return o << r.label; }

class SyncFaults : public ::testing::TestWithParam<FaultRow> {};

}  // namespace

// Sets up the row's fault, runs one sync of the bookmarks, then compares what an observer saw,
// what the talker sent and which records each side holds.
TEST_P(SyncFaults, PostItsCodeAndCancelTheDataClass) {
    const FaultRow& row = GetParam();
    World w;
    NoteObserver notes(w.box().path("notes.txt"));
    // One record on each side, so the counts at the end tell how far the exchange went. The device
    // still has 1 if nothing reached it, and 2 in the row with code -13, where only the commit
    // fails.
    w.frameworkEdit({{"o1", bookmark("b1")}});
    w.deviceEdit(kBookmarks, "d1", bookmark("device-one"));
    w.editDevice([&](zo::ZoMutableDictionary* state) {
        auto* script = wrtest::script(state);
        if (*row.does) {
            auto fault = zo::ZoMutableDictionary::dictionary();
            fault->setObject(zo::ZoNumber::numberWithInt(row.at), "At");
            fault->setObject(ZoStr(row.does), "Do");
            script->setObject(zo::ZoArray::arrayWithObject(fault), "Faults");
        }
        if (*row.refusal) {
            script->setObject(zo::ZoDictionary::dictionaryWithPairs({{ZoStr(kBookmarks), ZoStr(row.refusal)}}),
                              "Refuse");
        }
    });
    if (*row.operation) {
        // The plan belongs to the process and not to this World, so it is cleared right after the
        // run, before an assertion can leave the test early and pass the entry on to the next row.
        tressel::HarloFaultPlan::addEntry(zo::ZoDictionary::dictionaryWithPairs(
            {{ZoStr("operation"), ZoStr(row.operation)}, {ZoStr("action"), ZoStr(row.action)}}));
    }
    auto out = w.sync({kBookmarks});
    tressel::HarloFaultPlan::clear();
    EXPECT_TRUE(out.cancelled);
    // Progress lines read as state, code and data class. With code -5 this gives "Cancelled -5 ",
    // and the data class is added below for the full line.
    const std::string cancelled = "Cancelled " + std::to_string(row.code) + " ";
    // Notifications are seen in another process and may come after sync has returned, hence the
    // wait before the lines are read.
    ASSERT_TRUE(notes.waitFor("|Cancelled|")) << row.label;
    auto progress = notes.progress();
    int seen = 0;
    // rfind from position 0 matches only at the start of the line, so this counts the Cancelled
    // lines whatever their code. Exactly one is allowed, even when both sides notice the failure.
    for (auto& p : progress) seen += p.rfind("Cancelled", 0) == 0;
    EXPECT_EQ(seen, 1) << ::testing::PrintToString(progress);
    EXPECT_NE(std::find(progress.begin(), progress.end(), cancelled + kBookmarks), progress.end())
        << ::testing::PrintToString(progress);
    if (*row.alsoPosted) {
        EXPECT_TRUE(notes.waitFor(row.alsoPosted)) << ::testing::PrintToString(notes.lines());
    }
    if (*row.cancelReason) {
        // Asserted and not just expected, since the next line reads element 0.
        ASSERT_EQ(out.talker->cancels.size(), 1u);
        EXPECT_EQ(out.talker->cancels[0], std::make_pair(std::string(kBookmarks), std::string(row.cancelReason)));
        // The talker's list shows what was asked for; the handset's journal shows that it arrived.
        EXPECT_NE(w.handset().journal().find("recv Protocol SDMessageCancelSession"), std::string::npos);
    } else {
        EXPECT_TRUE(out.talker->cancels.empty());
    }
    // Nothing of the failed session reached the truth, nor the device
    // unless it had finished before the commit failed.
    EXPECT_EQ(w.deviceRecords(kBookmarks).size(), row.code == -13 ? 2u : 1u);
    EXPECT_EQ(w.truthNames().count("device-one"), 0u);
}

// Fields go by position: label, at, does, operation, action, refusal, code, cancelReason,
// alsoPosted. Labels become test names, so they must be unique and made of letters, digits or
// underscores. MalformedRefusal shows two faults at work: the refusal "No reason" alone gives -5
// in DeviceRefuses, but with wrong types in message 1 it gives -9 and a cancel message.
// NoPullSession is cancelled with code 0.
INSTANTIATE_TEST_SUITE_P(
    Codes, SyncFaults,
    ::testing::Values(
        FaultRow{"DeviceRefuses", 0, "", "", "", "No reason", -5, "", ""},
        FaultRow{"DeviceIsNewer", 0, "", "", "", "Your computer's software is out of date. Please update and try again",
                 -5, "", "syncVersionMismatchDeviceGreater|com.ostrel.Bookmarks|"},
        FaultRow{"DataClassDisabled", 0, "", "", "", "This data class is disabled for tethered syncing on the device.",
                 -34, "", ""},
        FaultRow{"DeviceCancels", 2, "cancel", "", "", "", -9, "", ""},
        FaultRow{"AnotherInstance", 2, "another-instance", "", "", "", -18, "", ""},
        FaultRow{"Dropped", 2, "drop", "", "", "", -10, "", ""},
        FaultRow{"Garbage", 3, "garbage", "", "", "", -10, "", ""},
        FaultRow{"MalformedAnnouncement", 1, "wrong-types", "", "", "", -4, "Error negotiating sync session", ""},
        FaultRow{"MalformedChanges", 2, "wrong-types", "", "", "", -7, "Error pushing changes", ""},
        FaultRow{"MalformedRemap", 4, "wrong-types", "", "", "", -8, "Failed to remap identifiers", ""},
        FaultRow{"MalformedRefusal", 1, "wrong-types", "", "", "No reason", -9,
                 "Device cancelled sync: parameter 2 of SDMessageRefuseToSyncDataClassWithComputer is not a text", ""},
        FaultRow{"SessionNotGranted", 0, "", "beginSessionInBackgroundWithClient:entityNames:target:selector:", "raise",
                 "", -2, "", ""},
        FaultRow{"PushFails", 0, "", "pushChangesFromRecord:withIdentifier:", "raise", "", -7, "Error pushing changes",
                 ""},
        FaultRow{"MingleCannotStart", 0, "", "prepareToPullChangesInBackgroundForEntityNames:target:selector:", "raise",
                 "", -6, "Error processing pushed changes or while waiting for Tressel to mingle changes", ""},
        FaultRow{"NoPullSession", 0, "", "prepareToPullChangesInBackgroundForEntityNames:target:selector:", "none", "",
                 0, "", ""},
        FaultRow{"RemapFails", 0, "", "clientChangedRecordIdentifiers:", "raise", "", -8, "Failed to remap identifiers",
                 ""},
        FaultRow{"CommitFails", 0, "", "commit", "raise", "", -13, "Failed to Commit records on computer", ""}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.label); });
