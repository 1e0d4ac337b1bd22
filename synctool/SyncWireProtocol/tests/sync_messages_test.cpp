// The message layer: each device message to its callback with its
// parameters, refusals, and the checks of parameter kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synctool/SyncWendrelConnection.hpp"
#include "handset_process.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoDate.hpp"

using namespace synctool;
using zo::ZoStr;

namespace {

// One recorded callback: a short label and its parameters as rendered by show.
struct Call {
    std::string callback;
    std::vector<std::string> params;  // "-" for none
};

// The recording callbacks capture nothing, so they write to this shared list. Tests clear it
// before the part they want to examine.
std::vector<Call> gCalls;

// Booleans print as YES or NO rather than through their description, so expected rows can tell a
// flag from a number. Null prints as "-", which a text holding just a dash would also give.
std::string show(const ZoObject* o) {
    if (!o) return "-";
    if (auto* n = zo::cast<ZoNumber>(const_cast<ZoObject*>(o)); n && n->isBoolean()) return n->boolValue() ? "YES" : "NO";
    return o->description()->utf8();
}
void note(const char* cb, std::initializer_list<const ZoObject*> ps) {
    Call c{cb, {}};
    for (auto* p : ps) c.params.push_back(show(p));
    gCalls.push_back(c);
}

// Builds a table whose entries do nothing but record. With withFinished false,
// deviceFinishedSession stays unset, the case the handler refuses separately.
SyncWendrelCallbacks makeTable(bool withFinished) {
    // The braces clear every entry, so those not assigned below are empty when the handler tests
    // them.
    SyncWendrelCallbacks t{};
    t.processChanges = [](WendrelConnectionRef, ZoString* n, ZoDictionary* c, ZoNumber* m, ZoDictionary* i) {
        note("processChanges", {n, c, m, i});
    };
    t.cancelSession = [](WendrelConnectionRef, ZoString* n, ZoString* r) { note("cancelSession", {n, r}); };
    t.syncDataClass = [](WendrelConnectionRef, ZoString* n, ZoString* a, ZoString* b, ZoString* s, ZoNumber* v,
                         ZoDictionary* i) { note("syncDataClass", {n, a, b, s, v, i}); };
    // Some labels, such as "refuse", "willClear" and "remap", are shorter than the member names.
    // The expected rows must use the labels.
    t.refuseToSyncDataClass = [](WendrelConnectionRef, ZoString* n, ZoString* r) { note("refuse", {n, r}); };
    t.deviceWillClearAllRecords = [](WendrelConnectionRef, ZoString* n) { note("willClear", {n}); };
    t.deviceReadyToReceiveChanges = [](WendrelConnectionRef, ZoString* n) { note("ready", {n}); };
    t.remapRecordIdentifiers = [](WendrelConnectionRef, ZoString* n, ZoDictionary* m) { note("remap", {n, m}); };
    if (withFinished) t.deviceFinishedSession = [](WendrelConnectionRef, ZoString* n) { note("finished", {n}); };
    // Records the message name and data class and leaves out the problem text, so a change of
    // wording there does not fail the rows.
    t.malformedMessage = [](WendrelConnectionRef, ZoString* m, ZoString* n, ZoString*) { note("malformed", {m, n}); };
    return t;
}

// The first item is the message name and the rest are its parameters, the layout the handler
// reads.
Ref<ZoArray> msg(std::initializer_list<ZoObject*> items) { return ZoArray::arrayWithObjects(items); }
Ref<ZoString> S(const char* t) { return ZoStr(t); }
Ref<ZoDictionary> dict(std::initializer_list<std::pair<const char*, ZoObject*>> kv) {
    auto d = zo::ZoMutableDictionary::dictionary();
    for (auto& [k, v] : kv) d->setObject(v, k);
    return d;
}

// Member order matters: the sandbox is built before the connection is created and destroyed after
// it is deleted. The table is a member because the connection's context keeps its address.
struct Fixture {
    wrtest::Sandbox box;
    SyncWendrelCallbacks table;
    WendrelConnectionRef connection = nullptr;
    explicit Fixture(bool withFinished = true) : table(makeTable(withFinished)) {
        Ref<ZoString> error;
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(SDCreateConnection(1, &table, this, &connection, &error), 0);
        gCalls.clear();
    }
    // The destructor body runs before the members go, so the callback table still exists while the
    // connection is being deleted.
    ~Fixture() { SDDeleteConnection(connection, nullptr); }
};

}  // namespace

TEST(SyncMessages, DeviceMessagesReachTheirCallbacks) {
    Fixture f;
    auto rec = dict({{"com.ostrel.tressel.entityname", S("com.ostrel.bookmarks.Bookmark")}});
    // One value is a dictionary and the other a text, which shows that the values of a change set
    // are not checked, only its keys.
    auto changes = dict({{"a", rec}, {"b", S("b")}});
    auto info = dict({{"k", S("v")}});
    auto mapping = dict({{"old", S("new")}});
    Ref<ZoNumber> v102 = ZoNumber::numberWithInt(102);
    // Serves as the wrong kind throughout: not a text, not a dictionary key, and not a boolean
    // although it is a ZoNumber.
    Ref<ZoNumber> one = ZoNumber::numberWithInt(1);
    struct Row {
        Ref<ZoArray> message;
        int result;
        std::string callback;  // empty: none
        std::vector<std::string> params;
    };
    // The expected texts come from the same objects that are sent, so the rows do not depend on
    // how a dictionary prints itself.
    const std::string C = changes->description()->utf8(), I = info->description()->utf8(),
                      M = mapping->description()->utf8();
    // The rows fall into three groups: accepted messages with result 0, messages that reach
    // nothing, and messages that reach just the malformed hook. Short messages show the padding: a
    // sync message with only "dc" gives one value and five "-". For processChanges a missing flag
    // shows as "NO", not "-", because the handler fills in that default, while a missing info
    // dictionary stays "-".
    std::vector<Row> rows = {
        {msg({S("SDMessageSyncDataClassWithComputer"), S("dc"), S("lc"), S("nd"), S("SDSyncTypeFast"), v102, info}),
         0, "syncDataClass", {"dc", "lc", "nd", "SDSyncTypeFast", "102", I}},
        {msg({S("SDMessageSyncDataClassWithComputer"), S("dc")}), 0, "syncDataClass", {"dc", "-", "-", "-", "-", "-"}},
        {msg({S("SDMessageRefuseToSyncDataClassWithComputer"), S("dc"), S("why")}), 0, "refuse", {"dc", "why"}},
        {msg({S("SDMessageDeviceWillClearAllRecords"), S("dc")}), 0, "willClear", {"dc"}},
        {msg({S("SDMessageProcessChanges"), S("dc"), changes, ZoNumber::yes(), info}), 0, "processChanges",
         {"dc", C, "YES", I}},
        {msg({S("SDMessageProcessChanges"), S("dc"), changes}), 0, "processChanges", {"dc", C, "NO", "-"}},
        {msg({S("SDMessageProcessChanges"), S("dc"), changes, ZoNumber::no()}), 0, "processChanges",
         {"dc", C, "NO", "-"}},
        {msg({S("SDMessageDeviceReadyToReceiveChanges"), S("dc")}), 0, "ready", {"dc"}},
        {msg({S("SDMessageDeviceReadyToReceiveChanges")}), 0, "ready", {"-"}},
        {msg({S("SDMessageRemapRecordIdentifiers"), S("dc"), mapping}), 0, "remap", {"dc", M}},
        {msg({S("SDMessageDeviceFinishedSession"), S("dc")}), 0, "finished", {"dc"}},
        {msg({S("SDMessageCancelSession"), S("dc"), S("r")}), 0, "cancelSession", {"dc", "r"}},
        // The device's own requests, unknown names and empty messages reach nothing.
        {msg({S("SDMessageSyncDataClassWithDevice"), S("dc"), S("---"), S("x"), v102, info}), -1, "", {}},
        {msg({S("SDMessageClearAllRecordsOnDevice"), S("dc")}), -1, "", {}},
        {msg({S("SDMessageGetChangesFromDevice"), S("dc")}), -1, "", {}},
        {msg({S("SDMessageGetAllRecordsFromDevice"), S("dc")}), -1, "", {}},
        {msg({S("SDMessageAcknowledgeChangesFromDevice"), S("dc")}), -1, "", {}},
        {msg({S("SDMessageFinishSessionOnDevice"), S("dc")}), -1, "", {}},
        {msg({S("sdmessagecancelsession"), S("dc"), S("r")}), -1, "", {}},
        {msg({S("SDMessageSomethingElse")}), -1, "", {}},
        {msg({}), -1, "", {}},
        {msg({one}), -1, "", {}},
        // Parameters of the wrong kind go to the malformed hook only.
        {msg({S("SDMessageSyncDataClassWithComputer"), S("dc"), one}), -1, "malformed",
         {"SDMessageSyncDataClassWithComputer", "dc"}},
        {msg({S("SDMessageSyncDataClassWithComputer"), S("dc"), S("a"), S("b"), one}), -1, "malformed",
         {"SDMessageSyncDataClassWithComputer", "dc"}},
        {msg({S("SDMessageSyncDataClassWithComputer"), S("dc"), S("a"), S("b"), S("f"), S("102")}), -1, "malformed",
         {"SDMessageSyncDataClassWithComputer", "dc"}},
        {msg({S("SDMessageSyncDataClassWithComputer"), S("dc"), S("a"), S("b"), S("f"), ZoNumber::yes()}), -1,
         "malformed", {"SDMessageSyncDataClassWithComputer", "dc"}},
        {msg({S("SDMessageSyncDataClassWithComputer"), S("dc"), S("a"), S("b"), S("f"), v102, S("i")}), -1,
         "malformed", {"SDMessageSyncDataClassWithComputer", "dc"}},
        {msg({S("SDMessageSyncDataClassWithComputer"), one}), -1, "malformed",
         {"SDMessageSyncDataClassWithComputer", "-"}},
        {msg({S("SDMessageRefuseToSyncDataClassWithComputer"), S("dc"), one}), -1, "malformed",
         {"SDMessageRefuseToSyncDataClassWithComputer", "dc"}},
        {msg({S("SDMessageProcessChanges"), S("dc"), S("changes")}), -1, "malformed", {"SDMessageProcessChanges", "dc"}},
        {msg({S("SDMessageProcessChanges"), S("dc"), changes, one}), -1, "malformed", {"SDMessageProcessChanges", "dc"}},
        {msg({S("SDMessageProcessChanges"), S("dc"), changes, ZoNumber::yes(), zo::ZoArray::array()}), -1,
         "malformed", {"SDMessageProcessChanges", "dc"}},
        {msg({S("SDMessageProcessChanges"), S("dc"),
              zo::ZoDictionary::dictionaryWithPairs({{one, rec}})}), -1, "malformed", {"SDMessageProcessChanges", "dc"}},
        {msg({S("SDMessageRemapRecordIdentifiers"), S("dc"), dict({{"old", one}})}), -1, "malformed",
         {"SDMessageRemapRecordIdentifiers", "dc"}},
        {msg({S("SDMessageRemapRecordIdentifiers"), S("dc"), S("m")}), -1, "malformed",
         {"SDMessageRemapRecordIdentifiers", "dc"}},
        {msg({S("SDMessageDeviceFinishedSession"), dict({})}), -1, "malformed", {"SDMessageDeviceFinishedSession", "-"}},
        {msg({S("SDMessageCancelSession"), S("dc"), zo::ZoArray::array()}), -1, "malformed",
         {"SDMessageCancelSession", "dc"}},
        {msg({S("SDMessageDeviceWillClearAllRecords"), one}), -1, "malformed",
         {"SDMessageDeviceWillClearAllRecords", "-"}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // Names the row and its message in failure output, since all rows share the same
        // assertions.
        SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].message->description()->utf8());
        // Clearing per row makes the count below belong to this row alone.
        gCalls.clear();
        EXPECT_EQ(_SyncHandleIncomingMessage(f.connection, rows[i].message), rows[i].result);
        if (rows[i].callback.empty()) {
            // An empty callback label means total silence: the malformed hook must not have been
            // called either.
            EXPECT_TRUE(gCalls.empty());
        } else {
            // Exactly one call shows that a malformed message does not also reach its normal
            // callback. ASSERT stops the test here, because the next lines index the first entry.
            ASSERT_EQ(gCalls.size(), 1u);
            EXPECT_EQ(gCalls[0].callback, rows[i].callback);
            EXPECT_EQ(gCalls[0].params, rows[i].params);
        }
    }
}

// Without the entry the handler must return -1, call nothing and leave its line in the log, even
// though the parameters are well formed.
TEST(SyncMessages, AFinishedSessionWithoutItsEntryIsRefusedWithItsLine) {
    Fixture f(false);
    std::string log;
    EXPECT_EQ(_SyncHandleIncomingMessage(f.connection, msg({S("SDMessageDeviceFinishedSession"), S("dc")})), -1);
    EXPECT_TRUE(gCalls.empty());
    // The line goes to the library's log at level 3.
    auto path = wendrel::WRCopyLogFilePath();
    ASSERT_TRUE(path);
    FILE* file = std::fopen(path->UTF8String(), "r");
    ASSERT_NE(file, nullptr);
    // Read in pieces of up to 4096 bytes until fread returns 0. The count is passed to append, so
    // no terminator is needed.
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) log.append(buf, n);
    std::fclose(file);
    // A substring search, since the log may hold other lines. The whole log is printed if the line
    // is missing.
    EXPECT_NE(log.find("_SyncHandleIncomingMessage called with an unexpected SDMessageDeviceFinishedSession message"),
              std::string::npos)
        << log;
}

// Covers the seven requests built on SD_REQUEST. SDCancelSession is absent because it makes no
// check of the side.
TEST(SyncMessages, ARequestOnTheDeviceSideIsRefusedUnsent) {
    Fixture f;
    // Clearing the flag on a connection made for the computer is enough to turn it into the
    // refused side. The state is set to a known value so that a change by send would show.
    f.connection->isComputer = 0;
    f.connection->state = 0;
    struct Row {
        const char* function;
        // Takes the error slot as its argument, so functions with different parameter lists can
        // share one loop.
        std::function<int32_t(Ref<ZoString>*)> call;
    };
    auto dc = S("dc");
    std::vector<Row> rows = {
        {"SDSyncDataClassWithDevice",
         [&](Ref<ZoString>* e) { return SDSyncDataClassWithDevice(f.connection, dc, nullptr, nullptr, nullptr, nullptr, e); }},
        {"SDClearAllRecordsOnDevice", [&](Ref<ZoString>* e) { return SDClearAllRecordsOnDevice(f.connection, dc, nullptr, e); }},
        {"SDGetChangesFromDevice", [&](Ref<ZoString>* e) { return SDGetChangesFromDevice(f.connection, dc, e); }},
        {"SDGetAllRecordsFromDevice", [&](Ref<ZoString>* e) { return SDGetAllRecordsFromDevice(f.connection, dc, e); }},
        {"SDProcessChanges",
         [&](Ref<ZoString>* e) { return SDProcessChanges(f.connection, dc, nullptr, ZoNumber::no(), nullptr, e); }},
        {"SDAcknowledgeChangesFromDevice",
         [&](Ref<ZoString>* e) { return SDAcknowledgeChangesFromDevice(f.connection, dc, e); }},
        {"SDFinishSessionOnDevice", [&](Ref<ZoString>* e) { return SDFinishSessionOnDevice(f.connection, dc, e); }},
    };
    for (auto& row : rows) {
        Ref<ZoString> reason;
        // Written as a number, so the test also fixes the value callers receive for
        // kWRErrorNotAllowed.
        EXPECT_EQ(row.call(&reason), -4) << row.function;
        ASSERT_TRUE(reason) << row.function;
        EXPECT_EQ(reason->utf8(), std::string(row.function) + ": Device cannot call this method");
        EXPECT_EQ(f.connection->state, 0);
    }
}

// Runs the requests over a real connection to a test handset: connect, wait until ready, send a
// sync request and await its answer, then cancel.
TEST(SyncMessages, RequestsTravelToTheHandsetAndSetTheirState) {
    wrtest::Sandbox box;
    wrtest::HandsetOptions options;
    options.unixPath = box.path("sync.sock");
    wrtest::Handset handset(box, options);
    // Passed as the connection's context, which is how the capture-free deviceReady callback
    // reaches this test's own data.
    struct Ctx {
        bool ready = false;
        std::vector<std::string> names;
    } ctx;
    SyncWendrelCallbacks table = makeTable(true);
    table.connection.deviceReady = [](WendrelConnectionRef c) {
        static_cast<Ctx*>(wendrel::WRGetWendrelConnectionContext(c))->ready = true;
    };
    WendrelConnectionRef connection = nullptr;
    ASSERT_EQ(SDCreateConnection(1, &table, &ctx, &connection, nullptr), 0);
    auto* device = wendrel::WRDeviceGetWithUDID(ZoStr(options.udid));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(wendrel::WRConnectToServiceOnDeviceWithOptions(connection, device, ZoStr("com.ostrel.sorrindel"), nullptr,
                                                              nullptr),
              0);
    // Runs the current run loop until the condition holds, for at most 1000 turns of 0.01 s, about
    // ten seconds. Without this the connection's events would not be handled, so a plain sleep
    // would not do. It returns the condition's final value.
    auto turn = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) zo::ZoRunLoop::currentRunLoop()->runUntilDate(zo::ZoDate::dateWithTimeIntervalSinceNow(0.01));
        return done();
    };
    // Requests are sent only after the device has reported ready.
    ASSERT_TRUE(turn([&] { return ctx.ready; }));
    gCalls.clear();
    auto dc = S("com.ostrel.Bookmarks");
    ASSERT_EQ(SDSyncDataClassWithDevice(connection, dc, SDNoDeviceAnchor, S("c1"), ZoNumber::numberWithInt(102),
                                        dict({{"HostVersion", S("windows.1.2.0.0")}}), nullptr),
              0);
    // The state is set when the request is accepted, so it can be checked before the answer
    // arrives.
    EXPECT_EQ(connection->state, kSDStateSyncDataClass);
    // An answer arriving as a callback shows that the request reached the handset and that the
    // read asked for by send was in place.
    ASSERT_TRUE(turn([&] { return !gCalls.empty(); }));
    EXPECT_EQ(gCalls[0].callback, "syncDataClass");
    EXPECT_EQ(gCalls[0].params[0], "com.ostrel.Bookmarks");
    ASSERT_EQ(SDCancelSession(connection, dc, S("enough"), nullptr), 0);
    EXPECT_EQ(connection->state, kSDStateCancelSession);
    // A cancellation brings no answer, so its delivery is checked in the handset's journal, once
    // the run loop has had time to send it.
    EXPECT_TRUE(turn([&] { return handset.journal().find("SDMessageCancelSession") != std::string::npos; }));
    SDDeleteConnection(connection, nullptr);
}
