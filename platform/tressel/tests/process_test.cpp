// Processes sharing one truth: a child ends itself at a random step of a
// fault plan; the truth is then as of its last commit, its session does not
// block the next one, and this process sees what it committed.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "filho.hpp"
#include "session_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;

namespace {

// The records read back by pythonRecords hold plain text, so the names are kept as UTF-8 strings
// that compare directly with it.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kEntity = HarloRecordEntityNameKey.utf8();
// Passed to the child and used again to build the expected truth, so both sides agree on how many
// contacts a round adds.
constexpr int kCount = 3;

// The argument order is the one the child's main reads: client, round, count. The process is
// handed back still running, so that a test can act beside it before waiting.
std::unique_ptr<teste::Filho> startChild(const std::string& client, int round) {
    return std::make_unique<teste::Filho>(TRESSEL_CHILD,
                                          std::vector<std::string>{client, std::to_string(round), std::to_string(kCount)});
}

// Waits for the child to end and gives its exit status: 0 for a full round, 9 when the plan ended
// it, other numbers for the child's own early returns.
int runChild(const std::string& client, int round) { return startChild(client, round)->esperar(); }

using Records = std::map<std::string, std::map<std::string, std::string>>;

// What the records say, without identifiers.
std::multiset<std::string> content(const Records& records) {
    // A multiset, because two records may say the same thing and losing one of them must still
    // show as a difference.
    std::multiset<std::string> out;
    for (const auto& [id, r] : records) {
        auto get = [&](const std::map<std::string, std::string>& m, const char* k) {
            auto it = m.find(k);
            return it == m.end() ? std::string() : it->second;
        };
        // A contact becomes its name and the values of its numbers. With "phone numbers" = "a,b",
        // where a has value 5-2 and b has 5-1, the line ends in "5-1;5-2;".
        if (get(r, kEntity.c_str()) == kContact) {
            std::string numbers;
            std::string list = get(r, "phone numbers");
            std::vector<std::string> values;
            size_t start = 0;
            // The list itself never changes: the test only skips an empty one, and the break after
            // the last piece ends the loop.
            while (!list.empty()) {
                size_t comma = list.find(',', start);
                std::string pid = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                auto p = records.find(pid);
                // An identifier that leads to no record gives "?", so a dangling reference differs
                // from a number whose value is missing.
                values.push_back(p == records.end() ? "?" : get(p->second, "value"));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            // Identifiers differ between the expected and the real truth, and so may their order;
            // sorting the values takes that order out of the comparison.
            std::sort(values.begin(), values.end());
            for (const auto& v : values) numbers += v + ";";
            out.insert("C|" + get(r, "first name") + "|" + numbers);
        } else {
            // Whatever is not a contact is read as a phone number. Its "contact" list has one
            // entry, which reads as the bare identifier and can be looked up directly, giving for
            // example "P|5-2|Round5 #2".
            auto owner = records.find(get(r, "contact"));
            out.insert("P|" + get(r, "value") + "|" + (owner == records.end() ? "?" : get(owner->second, "first name")));
        }
    }
    return out;
}

// Writes a plan with a single entry: which operation, at which of its calls, and what happens
// there. The status 9 is the one the tests expect from an ended child. It returns void because
// ASSERT_TRUE needs that.
void writePlan(const std::filesystem::path& root, const std::string& operation, int call,
               const char* action = "exit", double seconds = 0) {
    auto entry = ZoMutableDictionary::dictionary();
    entry->setObject(ZoStr(operation), "operation");
    entry->setObject(ZoNumber::numberWithInt(call), "call");
    entry->setObject(ZoStr(action), "action");
    entry->setObject(ZoNumber::numberWithInt(9), "status");
    entry->setObject(ZoNumber::numberWithDouble(seconds), "seconds");
    ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(
        ZoArray::arrayWithObject(entry), ZoStr((root / "FaultPlan.plist").string()), ZoPropertyListXMLFormat_v1_0,
        true));
}

// Each round takes the truth before the child, runs the child with or without a planned end, and
// compares the truth after it with one computed from the child's own "committed" value.
TEST(SessionProcesses, AChildEndedAtAnyStepLeavesItsLastCommit) {
    TruthRoot root;
    // The helpers here wait by turning this thread's run loop. The child blocks on a future
    // instead, and so sets the opposite.
    HarloSession::setCallsBackFromFrameworkThread(false);
    std::map<std::string, std::vector<std::string>> held = {{kContact, {"first name", "phone numbers"}},
                                                            {kPhone, {"value", "contact"}}};
    // Registered before any child starts, because the child only looks its client up and returns 3
    // when there is none.
    auto child = registerClient("client.child", held);
    auto parent = registerClient("client.parent", held);
    // Each step is an operation and the number of the call at which the child ends. The child
    // pushes a contact and a number per k, so 2 * kCount = 6 is its last push.
    const std::vector<std::pair<std::string, int>> steps = {
        {"", 0},  // no fault: the round completes
        {"beginSessionInBackgroundWithClient:entityNames:target:selector:", 1},
        {"pushChangesFromRecord:withIdentifier:", 1},
        {"pushChangesFromRecord:withIdentifier:", 2 * kCount},
        {"deleteRecordWithIdentifier:", 1},
        {"mingle", 1},
        {"clientAcceptedChangesForRecordWithIdentifier:formattedRecord:newRecordIdentifier:", 1},
        {"commit", 1},
        {"clientCommittedAcceptedChanges", 1},
        {"finishSyncing", 1},
        {"commit", 2},
    };
    // A fixed seed, used without a distribution, gives the same steps on every run and platform,
    // so a failing round can be repeated.
    std::mt19937 random(20261226);
    std::set<std::string> committedRounds;
    for (int round = 1; round <= 12; ++round) {
        // The first and last rounds run without a fault: one gives the child a finished sync to
        // build on, the other leaves a known end state for the checks after the loop.
        const auto& step = round == 1 || round == 12 ? steps[0] : steps[random() % steps.size()];
        SCOPED_TRACE("round " + std::to_string(round) + ", ended at " + step.first + " " + std::to_string(step.second));
        // This process changes the truth too, so the child has something to take.
        {
            // The block drops this process's session before the child asks for its own.
            auto s = beginSession(parent, names({&HarloEntity_Contacts_Contact}));
            ASSERT_TRUE(s);
            s->pushChangesFromRecord(record(HarloEntity_Contacts_Contact, {{"first name", ("Parent " + std::to_string(round)).c_str()}}),
                                     ZoStr("p" + std::to_string(round)));
            s->finishSyncing();
        }
        // Read after the parent's push, so the parent's new contact belongs to the state that an
        // uncommitted round must leave untouched.
        Records before = pythonRecords(root.file());
        // Local identifiers of the child mapped to those of the truth; empty while it has none.
        auto heldBefore = pythonMappings(root.file())["client.child"];
        bool finishedBefore = child->lastSyncDateForEntityName(HarloEntity_Contacts_Contact.get()) != nullptr;
        if (!step.first.empty()) writePlan(root.path(), step.first, step.second);

        int status = runChild("client.child", round);
        // Taken away so that the next round starts without a plan; removing a file that is not
        // there is no error.
        std::filesystem::remove(root.path() / "FaultPlan.plist");
        Records after = pythonRecords(root.file());
        // The child stores its round only after clientCommittedAcceptedChanges has returned. A
        // number left by an earlier round therefore does not count as a commit of this one.
        bool committed = text(child->objectForKey(ZoStr("committed"))) == std::to_string(round);
        if (step.first.empty()) {
            ASSERT_EQ(status, 0);
            ASSERT_TRUE(committed);
        } else {
            EXPECT_EQ(status, 9) << "the plan ends the child";
        }

        // What the commit would have made of the truth before it.
        Records expected = before;
        if (committed) {
            std::set<std::string> gone;
            // Without a finished sync the child's push stands for all it has, so everything it
            // held before goes. Later only its one deletion counts: round 5 deletes r4c1, and if
            // round 4 never committed there is no such mapping and nothing goes.
            if (!finishedBefore) {
                for (const auto& [local, truth] : heldBefore) gone.insert(truth);  // pushed in full
            } else if (auto it = heldBefore.find("r" + std::to_string(round - 1) + "c1"); it != heldBefore.end()) {
                gone.insert(it->second);
                // The numbers of the deleted contact go with it; they are found through their
                // "contact" value.
                for (const auto& [id, r] : before)
                    if (r.count("contact") && r.at("contact") == it->second) gone.insert(id);
            }
            for (const auto& g : gone) expected.erase(g);
            for (int k = 1; k <= kCount; ++k) {
                std::string r = std::to_string(round), ks = std::to_string(k);
                // The identifiers are invented, since content() leaves them out; they only have to
                // link each contact and number to each other. Round 5 with k = 2 gives "Round5 #2"
                // and the value "5-2".
                expected["new c" + ks] = {{kEntity, kContact}, {"first name", "Round" + r + " #" + ks},
                                          {"phone numbers", "new p" + ks}};
                expected["new p" + ks] = {{kEntity, kPhone}, {"value", r + "-" + ks}, {"contact", "new c" + ks}};
            }
            committedRounds.insert(std::to_string(round));
        }
        // Without a commit, expected is still the truth before the round, so pushes of an ended
        // child must leave no trace.
        EXPECT_EQ(content(after), content(expected)) << (committed ? "as of the commit" : "as before the round");
    }
    // The dead sessions never blocked the next; the last round completed.
    EXPECT_GE(committedRounds.size(), 2u);

    // This process sees what the child committed, records and values.
    auto s = beginSession(parent, names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_PhoneNumber}));
    ASSERT_TRUE(s);
    ASSERT_TRUE(preparePull(s, names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_PhoneNumber})));
    auto pulled = pullAll(s, names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_PhoneNumber}));
    std::set<std::string> names;
    for (const auto& [id, c] : pulled)
        if (c->type() == HarloChangeTypeAdd && c->record()->objectForKey("first name"))
            names.insert(text(c->record()->objectForKey("first name")));
    // Round 12 has no fault, and its first contact would only be deleted by a round 13, so the
    // name must arrive here.
    EXPECT_TRUE(names.count("Round12 #1"));
    s->cancelSyncing();
    EXPECT_EQ(text(child->objectForKey(ZoStr("finished"))), "12");
}

// While a living process holds a client's session, no other process gets one.
TEST(SessionProcesses, ALivingProcessHoldsItsSession) {
    TruthRoot root;
    HarloSession::setCallsBackFromFrameworkThread(false);
    auto child = registerClient("client.child", {{kContact, {"first name", "phone numbers"}}, {kPhone, {"value", "contact"}}});
    // The delay at the finish leaves a span in which the child has committed but still holds its
    // session.
    writePlan(root.path(), "finishSyncing", 1, "delay", 3);
    auto running = startChild("client.child", 1);
    // It has committed and now waits in its finish.
    for (int i = 0; i < 200 && text(child->objectForKey(ZoStr("committed"))) != "1"; ++i) turnMainRunLoop(0.02);
    // The polling above turns the run loop up to 200 times for 0.02 seconds, about 4 seconds in
    // all, before this check gives up on the child.
    ASSERT_EQ(text(child->objectForKey(ZoStr("committed"))), "1");
    // The refusal has to arrive as a callback without a session; beginSession reports a missing
    // callback as a failure of its own.
    EXPECT_FALSE(beginSession(child, names({&HarloEntity_Contacts_Contact})));
    EXPECT_EQ(running->esperar(), 0);
    EXPECT_EQ(text(child->objectForKey(ZoStr("finished"))), "1");
    // The same request as above, now granted because the holder has finished and ended.
    auto s = beginSession(child, names({&HarloEntity_Contacts_Contact}));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->shouldPushAllRecordsForEntityName(HarloEntity_Contacts_Contact.get())) << "its finish counted";
    s->cancelSyncing();
}

}  // namespace
