// The simulated handset's sync service, driven through Wendrel from the
// computer's side: one row per behaviour.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "handset_process.hpp"
#include "zo/ZoNull.hpp"

using namespace wendrel;
using namespace wrtest;
using namespace zo;

namespace {

// Keys both the messages and the handset's "DataClasses" state, so a seeded record, a script entry
// and a sync request have to use this same string to meet.
const char* const kContacts = "com.ostrel.Contacts";

// What the computer does in one data class, and what it saw.
struct Session {
    std::string dc = kContacts;
    // Not owned: the string given here must outlive run(), which is why tests keep a Ref to it in
    // a local variable.
    ZoObject* lastDeviceAnchor = nullptr;  // none: never synced
    std::string nextComputerAnchor = "computer-anchor-1";
    int version = 106;
    // Turns the session into a clear: run() then sends version -1 and the cleared anchor in place
    // of the two fields above, and react() finishes without pulling any batch.
    bool clear = false;
    // Batches the computer pulls to the device.
    std::vector<Ref<ZoDictionary>> pull;
    // Answer the device's n-th batch with a cancel instead of an ack (0: never).
    int cancelAtBatch = 0;
    // Leave without finishing once the device is ready to receive.
    bool leaveBeforeFinish = false;

    // Seen:
    Ref<ZoArray> announcement;
    std::string refusal;
    std::string deviceCancel;
    std::vector<Ref<ZoDictionary>> deviceBatches;
    std::vector<bool> moreComing;
    std::vector<Ref<ZoDictionary>> remaps;
    bool willClear = false;
    bool finished = false;
    bool done = false;
    // Index of the next batch in `pull`. It and `done` are not reset by run(), so each run needs a
    // new Session.
    std::size_t pulled = 0;

    // Parameter 4 of the announcement. In that message 2 is the computer's anchor as the device
    // kept it, 3 the device's next anchor and 5 its version. Gives an empty string when no
    // announcement came or the parameter is no string.
    std::string syncType() const {
        auto* t = announcement ? cast<ZoString>(_WRGetParameterAtIndex(announcement, 4)) : nullptr;
        return t ? t->utf8() : std::string();
    }
};

Ref<ZoString> S(const std::string& s) { return ZoStr(s); }

// Sends at most one message per call; the device's answer brings the next call. With two batches:
// ready sends batch 0 (more = true), its remap sends batch 1 (more = false), and that one's remap
// sends the finish.
void pullNextOrFinish(Computer& c, Session& s) {
    if (s.leaveBeforeFinish) {
        s.done = true;
        return;
    }
    if (s.pulled < s.pull.size()) {
        // Worked out before `pulled` moves on, so it tells whether another batch follows the one
        // being sent.
        const bool more = s.pulled + 1 < s.pull.size();
        c.send("SDMessageProcessChanges", {S(s.dc), s.pull[s.pulled], ZoNumber::numberWithBool(more), nullptr});
        ++s.pulled;
        return;
    }
    c.send("SDMessageFinishSessionOnDevice", {S(s.dc)});
}

// The computer's half of the conversation, run for each event. It looks only at the newest event
// and the newest message, so both must already be stored when onEvent fires. Every way a session
// can end has to set `done`, or run() waits until its time limit.
void react(Computer& c, Session& s) {
    const std::string& e = c.events.back();
    if (e.rfind("protocol:", 0) != 0) {
        // A dropped link ends the session too, since no finish or cancel message can follow it.
        // Other events, such as "ready", are ignored here.
        if (e == "lost" || e.rfind("disconnected:", 0) == 0) s.done = true;
        return;
    }
    ZoArray* m = c.protocol.back();
    // 9 is the length of "protocol:", leaving the bare message name.
    const std::string name = e.substr(9);
    if (name == "SDMessageSyncDataClassWithComputer") {
        s.announcement = m;
        const std::string type = s.syncType();
        // `clear` is tested first, so a clearing session asks for the clear whatever type the
        // device announced. A type that is neither reset nor fast falls through to asking for all
        // records.
        if (s.clear || type == "SDSyncTypeReset") c.send("SDMessageClearAllRecordsOnDevice", {S(s.dc), nullptr});
        else if (type == "SDSyncTypeFast") c.send("SDMessageGetChangesFromDevice", {S(s.dc)});
        else c.send("SDMessageGetAllRecordsFromDevice", {S(s.dc)});
    } else if (name == "SDMessageRefuseToSyncDataClassWithComputer") {
        s.refusal = cast<ZoString>(_WRGetParameterAtIndex(m, 2))->utf8();
        s.done = true;
    } else if (name == "SDMessageProcessChanges") {
        s.deviceBatches.push_back(cast<ZoDictionary>(_WRGetParameterAtIndex(m, 2)));
        auto* more = cast<ZoNumber>(_WRGetParameterAtIndex(m, 3));
        // A missing flag, or one that is not a number, counts as no more batches.
        s.moreComing.push_back(more && more->boolValue());
        // The batch was stored just above, so the count starts at 1: cancelAtBatch = 1 cancels in
        // answer to the first batch, and 0 can never match.
        if (s.cancelAtBatch == static_cast<int>(s.deviceBatches.size())) {
            c.send("SDMessageCancelSession", {S(s.dc), S("Cancelled by the computer")});
            s.done = true;
            return;
        }
        c.send("SDMessageAcknowledgeChangesFromDevice", {S(s.dc)});
    } else if (name == "SDMessageDeviceReadyToReceiveChanges") {
        pullNextOrFinish(c, s);
    } else if (name == "SDMessageDeviceWillClearAllRecords") {
        s.willClear = true;
        // After a clear there is nothing to pull, so the finish goes out at once; after a reset
        // the computer's records follow.
        if (s.clear) c.send("SDMessageFinishSessionOnDevice", {S(s.dc)});
        else pullNextOrFinish(c, s);
    } else if (name == "SDMessageRemapRecordIdentifiers") {
        s.remaps.push_back(cast<ZoDictionary>(_WRGetParameterAtIndex(m, 2)));
        // The remap doubles as the acknowledgement of a pulled batch, so the next batch waits for
        // it.
        pullNextOrFinish(c, s);
    } else if (name == "SDMessageDeviceFinishedSession") {
        s.finished = true;
        s.done = true;
    } else if (name == "SDMessageCancelSession") {
        s.deviceCancel = cast<ZoString>(_WRGetParameterAtIndex(m, 2))->utf8();
        s.done = true;
    }
}

// Runs one data class on a fresh link.
void run(const Handset& handset, Session& s) {
    Computer c;
    // Set before connecting, so that no event of the link goes by without react() seeing it.
    c.onEvent = [&](Computer& me) { react(me, s); };
    // A failing ASSERT leaves only this function; the calling test carries on with whatever the
    // Session holds by then.
    ASSERT_EQ(c.connectToDevice(handset.options().udid), 0);
    ASSERT_TRUE(c.waitFor("ready"));
    Ref<ZoObject> version = ZoNumber::numberWithInt(s.clear ? -1 : s.version);
    c.send("SDMessageSyncDataClassWithDevice",
           {S(s.dc), s.lastDeviceAnchor, S(s.clear ? "---DATACLASS_CLEARED---" : s.nextComputerAnchor), version,
            nullptr});
    // Waits at most 15 seconds for react() to set `done`; on a timeout the event list shows how
    // far the exchange got.
    ASSERT_TRUE(c.runUntil([&] { return s.done; }, 15)) << testing::PrintToString(c.events);
    EXPECT_FALSE(c.reentered);
}

Ref<ZoDictionary> record(const std::string& first) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(ZoStr("com.ostrel.contacts.Contact"), "com.ostrel.tressel.RecordEntityName");
    r->setObject(ZoStr(first), "first name");
    return r;
}

// Replaces the stored records with rec-1 to rec-n and sets the batch size to 10, so 25 records
// leave in batches of 10, 10 and 5.
void seedRecords(Handset& h, int n) {
    editState(h.statePath(), [&](ZoMutableDictionary* st) {
        auto records = ZoMutableDictionary::dictionary();
        for (int i = 1; i <= n; ++i) records->setObject(record("Person " + std::to_string(i)), S("rec-" + std::to_string(i)));
        dataClass(st, kContacts)->setObject(records, "Records");
        script(st)->setObject(ZoNumber::numberWithInt(10), "BatchSize");
    });
}

// Null when the state has no data classes yet or lacks this one; text() accepts that null.
Ref<ZoDictionary> stateOf(const Ref<ZoDictionary>& state, const char* dc = kContacts) {
    auto* all = cast<ZoDictionary>(state->objectForKey("DataClasses"));
    return all ? Ref<ZoDictionary>(cast<ZoDictionary>(all->objectForKey(dc))) : nullptr;
}

// Gives "(none)" alike for a null dictionary, an absent key and a value that is no string, so
// tests can check that an anchor was never kept.
std::string text(const ZoDictionary* d, const char* key) {
    auto* s = d ? cast<ZoString>(d->objectForKey(key)) : nullptr;
    return s ? s->utf8() : std::string("(none)");
}

// Sets the whole "Faults" list, so a second call replaces the first fault. In these tests step 1
// is the announcement, step 2 the first batch and step 3 what follows its acknowledgement.
void addFault(Handset& h, int at, const char* what, double seconds = 0) {
    editState(h.statePath(), [&](ZoMutableDictionary* st) {
        auto fault = ZoMutableDictionary::dictionary();
        fault->setObject(ZoNumber::numberWithInt(at), "At");
        fault->setObject(ZoStr(what), "Do");
        if (seconds > 0) fault->setObject(ZoNumber::numberWithDouble(seconds), "Seconds");
        script(st)->setObject(ZoMutableArray::arrayWithObjects({fault}), "Faults");
    });
}

class HandsetSim : public testing::Test {
protected:
    HandsetSim() {
        HandsetOptions o;
        o.unixPath = box.path("sync.sock");
        handset = std::make_unique<Handset>(box, o);
    }
    // Declared before `handset` because members are built in order and destroyed in reverse: the
    // sandbox exists before the handset is made in it and outlasts it.
    Sandbox box;
    std::unique_ptr<Handset> handset;
};

TEST_F(HandsetSim, AFirstSyncIsSlowWithAllRecordsInAcknowledgedBatches) {
    seedRecords(*handset, 25);
    Session s;
    run(*handset, s);
    EXPECT_EQ(s.syncType(), "SDSyncTypeSlow");
    ASSERT_EQ(s.deviceBatches.size(), 3u);
    EXPECT_EQ(s.deviceBatches[0]->count(), 10u);
    EXPECT_EQ(s.deviceBatches[2]->count(), 5u);
    EXPECT_EQ(s.moreComing, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(s.finished);
    auto st = stateOf(readState(handset->statePath()));
    EXPECT_EQ(text(st, "ComputerAnchor"), "computer-anchor-1");
    EXPECT_NE(text(st, "DeviceAnchor"), "");
    // The announced next anchor is the one kept.
    EXPECT_EQ(text(st, "DeviceAnchor"), cast<ZoString>(_WRGetParameterAtIndex(s.announcement, 3))->utf8());
}

TEST_F(HandsetSim, TheCurrentDeviceAnchorGivesAFastSyncOfTheChangeLog) {
    seedRecords(*handset, 3);
    Session first;
    // The first session leaves both anchors in the state; without it there would be no device
    // anchor to hand back.
    run(*handset, first);
    const std::string anchor = text(stateOf(readState(handset->statePath())), "DeviceAnchor");
    editState(handset->statePath(), [](ZoMutableDictionary* st) {
        auto* dc = dataClass(st, kContacts);
        // An entry with only an "Id" stands for a changed record, one with "Deleted" for a removed
        // one.
        auto log = ZoMutableArray::array();
        auto changed = ZoMutableDictionary::dictionary();
        changed->setObject(ZoStr("rec-2"), "Id");
        auto gone = ZoMutableDictionary::dictionary();
        gone->setObject(ZoStr("rec-3"), "Id");
        gone->setObject(ZoNumber::numberWithBool(true), "Deleted");
        log->addObject(changed);
        log->addObject(gone);
        dc->setObject(log, "ChangeLog");
    });
    Session fast;
    Ref<ZoString> last = S(anchor);
    fast.lastDeviceAnchor = last;
    fast.nextComputerAnchor = "computer-anchor-2";
    run(*handset, fast);
    EXPECT_EQ(fast.syncType(), "SDSyncTypeFast");
    EXPECT_EQ(cast<ZoString>(_WRGetParameterAtIndex(fast.announcement, 2))->utf8(), "computer-anchor-1");
    ASSERT_EQ(fast.deviceBatches.size(), 1u);
    ZoDictionary* batch = fast.deviceBatches[0];
    // rec-1 is stored but not in the log, so it stays out of the batch.
    EXPECT_EQ(batch->count(), 2u);
    EXPECT_NE(cast<ZoDictionary>(batch->objectForKey("rec-2")), nullptr);
    // A deletion travels as the identifier itself in place of a record dictionary.
    EXPECT_TRUE(cast<ZoString>(batch->objectForKey("rec-3"))->isEqualToString("rec-3"));
    auto st = stateOf(readState(handset->statePath()));
    // The finished session empties the log, so the same changes would not be sent again.
    EXPECT_EQ(cast<ZoArray>(st->objectForKey("ChangeLog"))->count(), 0u);
}

TEST_F(HandsetSim, AStaleDeviceAnchorGivesASlowSync) {
    seedRecords(*handset, 2);
    Session first;
    run(*handset, first);
    Session again;
    Ref<ZoString> stale = S("an-anchor-of-long-ago");
    again.lastDeviceAnchor = stale;
    run(*handset, again);
    EXPECT_EQ(again.syncType(), "SDSyncTypeSlow");
    ASSERT_EQ(again.deviceBatches.size(), 1u);
    // Both records come again although the first session already delivered them.
    EXPECT_EQ(again.deviceBatches[0]->count(), 2u);
}

TEST_F(HandsetSim, AScriptedResetClearsAndTakesThePulledRecords) {
    seedRecords(*handset, 4);
    editState(handset->statePath(), [](ZoMutableDictionary* st) {
        dataClass(st, kContacts)->setObject(ZoNumber::numberWithBool(true), "ProposeReset");
    });
    Session s;
    auto batch = ZoMutableDictionary::dictionary();
    batch->setObject(record("From the computer"), "computer-1");
    s.pull.push_back(batch);
    run(*handset, s);
    EXPECT_EQ(s.syncType(), "SDSyncTypeReset");
    EXPECT_TRUE(s.willClear);
    ASSERT_EQ(s.remaps.size(), 1u);
    auto st = stateOf(readState(handset->statePath()));
    auto* records = cast<ZoDictionary>(st->objectForKey("Records"));
    // The four seeded records are gone and only the pulled one is left.
    ASSERT_EQ(records->count(), 1u);
    auto* fresh = cast<ZoString>(s.remaps[0]->objectForKey("computer-1"));
    ASSERT_NE(fresh, nullptr);
    // The record is stored under the identifier the remap gave, not under "computer-1".
    EXPECT_NE(records->objectForKey(fresh), nullptr);
    // The proposal holds for one session: the key is gone after it.
    EXPECT_EQ(st->objectForKey("ProposeReset"), nullptr);
}

TEST_F(HandsetSim, EachComputerBatchIsAnsweredByARemapToFreshIdentifiers) {
    seedRecords(*handset, 1);
    Session s;
    auto one = ZoMutableDictionary::dictionary();
    one->setObject(record("New A"), "computer-a");
    one->setObject(record("Changed"), "rec-1");  // the device's own id: changed in place
    auto two = ZoMutableDictionary::dictionary();
    two->setObject(record("New B"), "computer-b");
    s.pull = {one, two};
    run(*handset, s);
    ASSERT_EQ(s.remaps.size(), 2u);
    // Only "computer-a" is remapped; rec-1 already has a device identifier and keeps it.
    EXPECT_EQ(s.remaps[0]->count(), 1u);
    auto* a = cast<ZoString>(s.remaps[0]->objectForKey("computer-a"));
    auto* b = cast<ZoString>(s.remaps[1]->objectForKey("computer-b"));
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->isEqual(b));
    auto st = stateOf(readState(handset->statePath()));
    auto* records = cast<ZoDictionary>(st->objectForKey("Records"));
    // One seeded record, changed in place, plus one new record from each batch.
    EXPECT_EQ(records->count(), 3u);
    EXPECT_EQ(text(cast<ZoDictionary>(records->objectForKey("rec-1")), "first name"), "Changed");
}

TEST_F(HandsetSim, AClearLeavesTheClearedAnchorForTheNextSync) {
    seedRecords(*handset, 3);
    Session clear;
    clear.clear = true;
    run(*handset, clear);
    EXPECT_TRUE(clear.willClear);
    EXPECT_TRUE(clear.finished);
    auto st = stateOf(readState(handset->statePath()));
    EXPECT_EQ(cast<ZoDictionary>(st->objectForKey("Records"))->count(), 0u);
    Session next;
    run(*handset, next);
    // The clearing session sent this text as its next computer anchor; the device kept it at the
    // finish and announces it back here.
    EXPECT_EQ(cast<ZoString>(_WRGetParameterAtIndex(next.announcement, 2))->utf8(), "---DATACLASS_CLEARED---");
}

struct RefusalRow {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    const char* reason;
};
void PrintTo(const RefusalRow& v, std::ostream* os) { *os << v.name; }

class HandsetSimRefusal : public HandsetSim, public testing::WithParamInterface<RefusalRow> {};

TEST_P(HandsetSimRefusal, RefusesTheDataClassWithTheReason) {
    editState(handset->statePath(), [](ZoMutableDictionary* st) {
        auto refuse = ZoMutableDictionary::dictionary();
        // The script maps a data class to its refusal reason, which must reach the computer word
        // for word.
        refuse->setObject(ZoStr(GetParam().reason), kContacts);
        script(st)->setObject(refuse, "Refuse");
    });
    Session s;
    run(*handset, s);
    EXPECT_EQ(s.refusal, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, HandsetSimRefusal,
    testing::Values(RefusalRow{"ComputerOutOfDate", "Your computer's software is out of date. Please update and try again"},
                    RefusalRow{"DisabledForTethered", "This data class is disabled for tethered syncing on the device."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandsetSim, AnnouncesTheVersionItHolds) {
    editState(handset->statePath(), [](ZoMutableDictionary* st) {
        dataClass(st, kContacts)->setObject(ZoNumber::numberWithInt(101), "Version");
    });
    Session s;
    run(*handset, s);
    // The stored 101 is announced although the computer offered 106.
    EXPECT_EQ(cast<ZoNumber>(_WRGetParameterAtIndex(s.announcement, 5))->intValue(), 101);
}

TEST_F(HandsetSim, ACancelAtAStepDropsTheSessionAndKeepsNoAnchor) {
    seedRecords(*handset, 5);
    // Step 2 comes after the announcement and before any batch, hence the empty batch list below.
    addFault(*handset, 2, "cancel");
    Session s;
    run(*handset, s);
    EXPECT_EQ(s.deviceCancel, "Cancelled on the device");
    EXPECT_TRUE(s.deviceBatches.empty());
    auto st = stateOf(readState(handset->statePath()));
    EXPECT_EQ(text(st, "ComputerAnchor"), "(none)");
}

TEST_F(HandsetSim, TheComputersCancelDropsTheSession) {
    seedRecords(*handset, 25);
    Session s;
    // With 25 records two more batches are still due when the cancel goes out, so the session is
    // cut in the middle.
    s.cancelAtBatch = 1;
    run(*handset, s);
    // The handset is idle again: a fresh session starts from its old anchors.
    Session after;
    run(*handset, after);
    EXPECT_EQ(after.syncType(), "SDSyncTypeSlow");
    // Read straight from the array because the check is for the null object itself, which stands
    // in the anchor's place when none was kept.
    EXPECT_EQ(after.announcement->objectAtIndex(2), static_cast<ZoObject*>(ZoNull::null()));
    EXPECT_TRUE(after.finished);
}

TEST_F(HandsetSim, ALostConnectionDropsTheSession) {
    seedRecords(*handset, 25);
    // The announcement and one batch get through; the link drops where the second batch was due.
    addFault(*handset, 3, "drop");
    Session s;
    run(*handset, s);
    EXPECT_EQ(s.deviceBatches.size(), 1u);
    auto st = stateOf(readState(handset->statePath()));
    EXPECT_EQ(text(st, "ComputerAnchor"), "(none)");
    // Losing the link ends the session, not the handset's process.
    EXPECT_TRUE(handset->alive());
}

TEST_F(HandsetSim, AnchorsAreKeptOnlyAtTheFinish) {
    seedRecords(*handset, 3);
    Session s;
    // All records were sent and acknowledged by then; only the finish message is withheld.
    s.leaveBeforeFinish = true;
    run(*handset, s);
    auto st = stateOf(readState(handset->statePath()));
    EXPECT_EQ(text(st, "DeviceAnchor"), "(none)");
    EXPECT_EQ(text(st, "ComputerAnchor"), "(none)");
}

TEST_F(HandsetSim, APauseAtAStepHoldsTheAnswer) {
    addFault(*handset, 1, "pause", 0.6);
    Session s;
    const auto start = std::chrono::steady_clock::now();
    run(*handset, s);
    // Only a lower bound, 50 ms under the scripted 0.6 seconds; connecting counts towards the time
    // as well.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
    EXPECT_TRUE(s.finished);
}

TEST_F(HandsetSim, MissingAndWrongTypedParametersReachTheComputerAsSent) {
    addFault(*handset, 1, "missing-parameters");
    {
        // Driven by hand without react(), so the exchange stops at the announcement, whose
        // parameters are then examined directly.
        Computer c;
        ASSERT_EQ(c.connectToDevice(handset->options().udid), 0);
        ASSERT_TRUE(c.waitFor("ready"));
        c.send("SDMessageSyncDataClassWithDevice", {S(kContacts), nullptr, S("a"), ZoNumber::numberWithInt(106), nullptr});
        ASSERT_TRUE(c.waitFor("protocol:SDMessageSyncDataClassWithComputer"));
        EXPECT_EQ(c.protocol[0]->count(), 2u);
        // With only two elements in the message, index 3 lies past its end and reads as null.
        EXPECT_EQ(_WRGetParameterAtIndex(c.protocol[0], 3), nullptr);
    }
    addFault(*handset, 1, "wrong-types");
    {
        Computer c;
        ASSERT_EQ(c.connectToDevice(handset->options().udid), 0);
        ASSERT_TRUE(c.waitFor("ready"));
        c.send("SDMessageSyncDataClassWithDevice", {S(kContacts), nullptr, S("a"), ZoNumber::numberWithInt(106), nullptr});
        ASSERT_TRUE(c.waitFor("protocol:SDMessageSyncDataClassWithComputer"));
        // The types are swapped: the device anchor, normally a string, arrives as a number, and
        // the version as a string.
        EXPECT_NE(cast<ZoNumber>(_WRGetParameterAtIndex(c.protocol[0], 3)), nullptr);
        EXPECT_NE(cast<ZoString>(_WRGetParameterAtIndex(c.protocol[0], 5)), nullptr);
    }
}

TEST_F(HandsetSim, TheEntryGoesWhenTheHandsetEnds) {
    // Taken before stop(), so the same path can be checked once the handset has ended.
    const std::string entry = handset->entryPath();
    EXPECT_EQ(::access(entry.c_str(), F_OK), 0);
    handset->stop();
    EXPECT_NE(::access(entry.c_str(), F_OK), 0);
}

}  // namespace
