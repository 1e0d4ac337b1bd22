// The dispatcher over a probe table: names, signatures, the compatibility
// appends, argument order, absent and wrong-typed arguments, raised
// exceptions, and the helper's own table.
#include "devicehelper/RequestDispatcher.hpp"

#include <gtest/gtest.h>

#include "parvex/QVRNames.hpp"
#include "zo/ZoException.hpp"

namespace {

using namespace zo;
using namespace devicehelper;
using namespace parvex;

// Sends hand-built request dictionaries through _messageCallback with a small static table whose
// handlers note what reached them. gSeen and gCalled carry that note from handler to test, and
// call() resets both before dispatching, so a case never reads the previous one's result. One test
// wants an empty reply for refused or raising requests, the next checks which argument slots
// arrive filled. The last leaves the probe table aside and looks names up in the helper's real
// one.
std::vector<Ref<ZoObject>> gSeen;
bool gCalled = false;

// A slot without a usable value is stored as null instead of being skipped, so index i in gSeen
// stays argument i. The "probe" entry tells a handler's reply from the dispatcher's empty one.
Ref<ZoDictionary> probe(const RequestArguments& a) {
    gCalled = true;
    gSeen.clear();
    for (std::size_t i = 0; i < a.count(); ++i) gSeen.push_back(a.object(i));
    return ZoDictionary::dictionaryWithObjectForKey(ZoStr("yes"), ZoStr("probe"));
}
Ref<ZoDictionary> raises(const RequestArguments&) {
    ZoException::raise(ZoInvalidArgumentException, "probe %s", "raised");
}

const RequestTable& probeTable() {
    using A = ArgType;
    // Static, because call() hands out its address. The two entries under real request names are
    // there for the shorter signatures of older callers, which the dispatcher treats by name.
    static const RequestTable t = {
        {"Probe", {probe, {A::String, A::Boolean, A::Number}}},
        {"NoArgs", {probe, {}}},
        {"Raises", {raises, {}}},
        {QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest.utf8(), {probe, {A::String, A::String, A::String}}},
        {QVRBeginSyncRequest.utf8(), {probe, {A::String, A::String, A::String, A::Array, A::Boolean, A::Boolean}}},
    };
    return t;
}

// Keys and values are separate so that a test can sign a key without an entry or add an entry it
// doesn't sign. A null name leaves the name out; signature = false leaves the array out
// altogether, which is not the same as an empty one.
Ref<ZoDictionary> request(const char* name, std::vector<const char*> keys,
                          std::vector<std::pair<const char*, Ref<ZoObject>>> values, bool signature = true) {
    auto r = ZoMutableDictionary::dictionary();
    if (name) r->setObject(ZoStr(name), QVRRequestKey.get());
    if (signature) {
        auto sig = ZoMutableArray::array();
        for (auto* k : keys) sig->addObject(ZoStr(k));
        r->setObject(sig, QVRMessageSignatureKey.get());
    }
    for (auto& [k, v] : values) r->setObject(v, k);
    return r;
}

Ref<ZoDictionary> call(const Ref<ZoDictionary>& r) {
    gCalled = false;
    gSeen.clear();
    return _messageCallback(r, const_cast<RequestTable*>(&probeTable()));
}

// A refusal is still a dictionary, just with no entries, never null. Seven keys are refused for
// their number alone: four keys for the same three-argument "Probe" do reach the handler in the
// next test.
TEST(Dispatch, RepliesEmptyWithoutAHandlerCall) {
    struct Case {
        const char* what;
        Ref<ZoDictionary> req;
    } cases[] = {
        {"no name", request(nullptr, {}, {})},
        {"unknown name", request("Nope", {}, {})},
        {"other letter case", request("probe", {}, {})},
        {"no signature", request("NoArgs", {}, {}, false)},
        {"seven keys", request("Probe", {"a", "b", "c", "d", "e", "f", "g"}, {})},
        {"raises", request("Raises", {}, {})},
    };
    for (auto& c : cases) {
        Ref<ZoDictionary> reply = call(c.req);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->count(), 0u) << c.what;
        if (std::string(c.what) != "raises") {
            EXPECT_FALSE(gCalled) << c.what;
        }
    }
}

// present has one flag for each argument type in the table, whatever the signature's length. With
// "more keys", w has a value but no fourth slot, so the result is {true, false, false}. A wrong
// type empties its own slot and the handler still runs.
TEST(Dispatch, ArgumentsFollowTheSignatureAndTypes) {
    struct Case {
        const char* what;
        Ref<ZoDictionary> req;
        std::vector<bool> present;
    } cases[] = {
        {"in order", request("Probe", {"x", "y", "z"}, {{"x", ZoStr("s")}, {"y", ZoNumber::numberWithBool(true)}, {"z", ZoNumber::numberWithInt(4)}}), {true, true, true}},
        {"key without entry", request("Probe", {"x", "y", "z"}, {{"x", ZoStr("s")}, {"z", ZoNumber::numberWithInt(4)}}), {true, false, true}},
        {"wrong type", request("Probe", {"x", "y", "z"}, {{"x", ZoNumber::numberWithInt(1)}, {"y", ZoStr("true")}, {"z", ZoNumber::numberWithInt(4)}}), {false, false, true}},
        {"a boolean where a number belongs", request("Probe", {"x", "y", "z"}, {{"x", ZoStr("s")}, {"y", ZoNumber::numberWithBool(false)}, {"z", ZoNumber::numberWithBool(true)}}), {true, true, false}},
        {"fewer keys", request("Probe", {"x"}, {{"x", ZoStr("s")}}), {true, false, false}},
        {"more keys", request("Probe", {"x", "y", "z", "w"}, {{"x", ZoStr("s")}, {"w", ZoStr("extra")}}), {true, false, false}},
        {"old register", request(QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest.utf8(), {"t", "n"}, {{"t", ZoStr("t")}, {"n", ZoStr("n")}}), {true, true, false}},
        {"old register carrying the path", request(QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest.utf8(), {"t", "n"}, {{"t", ZoStr("t")}, {"n", ZoStr("n")}, {"QVRSyncToolPathKey", ZoStr("/p")}}), {true, true, true}},
        {"old begin sync", request(QVRBeginSyncRequest.utf8(), {"d", "t", "p"}, {{"d", ZoStr("d")}, {"t", ZoStr("t")}, {"p", ZoStr("p")}}), {true, true, true, false, false, false}},
    };
    for (auto& c : cases) {
        Ref<ZoDictionary> reply = call(c.req);
        ASSERT_TRUE(gCalled) << c.what;
        EXPECT_TRUE(reply->objectForKey("probe")) << c.what;
        // Must stop the test on a mismatch, since the loop below indexes present by gSeen's size.
        ASSERT_EQ(gSeen.size(), c.present.size()) << c.what;
        for (std::size_t i = 0; i < gSeen.size(); ++i) EXPECT_EQ(gSeen[i] != nullptr, c.present[i]) << c.what << " " << i;
    }
    // The flags above show presence alone; this checks that the value itself arrives in its slot.
    call(request("Probe", {"x", "y", "z"}, {{"x", ZoStr("s")}, {"y", ZoNumber::numberWithBool(true)}}));
    EXPECT_TRUE(cast<ZoString>(gSeen[0].get())->isEqualToString("s"));
}

TEST(Dispatch, TheHelperTableHasEveryRequest) {
    const RequestTable& t = HelperRequestTable();
    EXPECT_EQ(t.size(), 37u);
    for (const auto* name : {&QVRIsSyncEnabledRequest, &QVRBeginSyncRequest, &QVBArchiveBackupRequest,
                             &QVRSetUpNotificationPipeRequest, &QVRCancelCrashCopyRequest, &QVRGetBackupInfo})
        EXPECT_TRUE(LookUpRequest(t, name->get())) << name->utf8();
    EXPECT_EQ(LookUpRequest(t, QVRBeginSyncRequest.get())->arguments.size(), 6u);
    // Differs from a real name just in the small "i" after QVR: lookup heeds letter case.
    EXPECT_FALSE(LookUpRequest(t, ZoStr("QVRisSyncEnabledRequest")));
}

}  // namespace
