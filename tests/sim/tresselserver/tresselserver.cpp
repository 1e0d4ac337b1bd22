// Plays the sync framework's server opposite the UI manager: keeps clients,
// records, a client's held-back changes and conflicts in the framework
// stand-in (TRESSEL_ROOT), sends the UI-handling messages over the object
// connection and records the answers.
//
//   syncui_tresselserver setup IMAGE ALERT_TOOL   clients, records, held-back changes
//   syncui_tresselserver conflicts                3 contact and 2 bookmark conflicts
//   syncui_tresselserver post N                   N conflicts-changed notifications
//   syncui_tresselserver alert SHAPE OUT          one data-change alert; the answer to OUT
//   syncui_tresselserver note                     noteNewConflictsGenerated; prints "sent"
//   syncui_tresselserver dialogs OUT              every refused dialog; answers to OUT
//   syncui_tresselserver state                    conflicts and plans, one per line
//
// SHAPE: "good", "two" (two contexts), "types" (a client identifier that is
// a number), "lists" (identifier lists of numbers), "dictionary" (no array).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tressel/HZDConflicts.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloPlans.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloUISupport.hpp"
#include "zo/ZoConnection.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

namespace {

// Setup registers all three. B is the one whose changes are held back, so the well-formed alert
// contexts name B; A, B and C appear in varying pairs as the sides of the conflicts.
const char* const kA = "com.ostrel.A";
const char* const kB = "com.example.B";
const char* const kC = "com.example.C";

// Builds a record with its entity name stored beside its properties, as strings throughout.
// Relationships are arrays, so they can't be passed here and are added afterwards with list().
Ref<ZoMutableDictionary> rec(const ZoConstantString& entity, std::initializer_list<std::pair<const char*, const char*>> values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    for (const auto& [k, v] : values) r->setObject(ZoStr(v), ZoStr(k));
    return r;
}

// Stores the identifiers as an array under the relationship's name. An empty list still sets the
// key: setup() gives c1 to c3 a "phone numbers" entry with nothing in it, which is not the same as
// leaving the key out.
void list(ZoMutableDictionary* r, const char* relationship, std::initializer_list<const char*> ids) {
    auto a = ZoMutableArray::array();
    for (const char* id : ids) a->addObject(ZoStr(id));
    r->setObject(a, ZoStr(relationship));
}

Ref<ZoArray> strings(std::initializer_list<const char*> texts) {
    auto a = ZoMutableArray::array();
    for (const char* t : texts) a->addObject(ZoStr(t));
    return a;
}

// Writes the record into the shared truth under its identifier. A refusal is named on stderr and
// returned as false, which setup() turns into exit status 3.
bool put(ZoDictionary* r, const char* id) {
    Ref<ZoError> error;
    if (!HarloManager::sharedManager()->truth()->setRecord(r, ZoStr(id), &error)) {
        std::fprintf(stderr, "cannot store %s\n", id);
        return false;
    }
    return true;
}

// Describes the client in a property list, then registers it by that file's path, so the file has
// to be written before the registration call. For kA the path is $TRESSEL_ROOT/com.ostrel.A.plist.
// The result may be null; setup() checks it.
Ref<HarloClient> client(const char* id, const char* name) {
    auto entities = ZoMutableDictionary::dictionary();
    // Every client declares the same four entities, each with an empty array as its value, so the
    // clients differ just in identifier and display name.
    for (const ZoConstantString* e : {&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_PhoneNumber,
                                      &HarloEntity_Bookmarks_Bookmark, &HarloEntity_Bookmarks_Folder})
        entities->setObject(ZoArray::array(), e->get());
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(ZoStr(name), "DisplayName");
    description->setObject(entities, HarloClientEntitiesKey.get());
    // main() has already refused to run without TRESSEL_ROOT; building a std::string from a null
    // getenv() result would be undefined.
    const std::string path = std::string(std::getenv("TRESSEL_ROOT")) + "/" + id + ".plist";
    ZoPropertyListSerialization::writePropertyListToFile(description, ZoStr(path), ZoPropertyListXMLFormat_v1_0, true);
    return HarloManager::sharedManager()->registerClientWithIdentifier(ZoStr(id), ZoStr(path));
}

// Clients come first, then the truth, then B's held-back changes. The first failure ends it with 3
// and leaves in place what was stored until then.
int setup(const char* image, const char* tool) {
    Ref<HarloClient> a = client(kA, "Alpha");
    Ref<HarloClient> b = client(kB, "Beta");
    Ref<HarloClient> c = client(kC, "Gamma");
    if (!a || !b || !c) return 3;
    // A alone gets an image path; B and C stay without one, while the alert tool below is set for
    // all three.
    a->setImagePath(ZoStr(image));
    for (auto* x : {a.get(), b.get(), c.get()}) x->setAlertToolPath(ZoStr(tool));
    // The first element spells out std::pair because the braced ones after it can't be deduced;
    // they take their type from it.
    for (auto [id, first] : {std::pair{"c1", "Ann"}, {"c2", "Bo"}, {"c3", "Cy"}}) {
        auto r = rec(HarloEntity_Contacts_Contact, {{"first name", first}, {"last name", "Smith"}});
        list(r, "phone numbers", {});
        if (!put(r, id)) return 3;
    }
    for (auto [id, name] : {std::pair{"b1", "News"}, {"b2", "Weather"}}) {
        auto r = rec(HarloEntity_Bookmarks_Bookmark, {{"name", name}, {"url", "http://example.org/"}});
        if (!put(r, id)) return 3;
    }
    // B holds back a new contact with a new number, and a change to c1.
    auto n1 = rec(HarloEntity_Contacts_Contact, {{"first name", "Nina"}, {"last name", "Novak"}});
    // The link is stored from both ends: n1 lists np1 as a phone number, and np1 lists n1 as its
    // contact. Change one end and the other has to follow.
    list(n1, "phone numbers", {"np1"});
    auto np1 = rec(HarloEntity_Contacts_PhoneNumber, {{"value", "555 0101"}, {"type", "mobile"}});
    list(np1, "contact", {"n1"});
    // The same identifier as a contact already in the truth: "Ann" there, "Anne" held back by B.
    // That makes it a modification, while n1 and np1 are in no truth record and so count as
    // additions. context() reports them in just this way.
    auto c1 = rec(HarloEntity_Contacts_Contact, {{"first name", "Anne"}, {"last name", "Smith"}});
    list(c1, "phone numbers", {});
    // Keyed by record identifier. These three records go to the hold-back call under B's
    // identifier and never through put(), so the truth keeps its old values.
    auto held = ZoMutableDictionary::dictionary();
    held->setObject(n1, "n1");
    held->setObject(np1, "np1");
    held->setObject(c1, "c1");
    HarloHoldBackClientChanges(ZoStr(kB), held);
    return 0;
}

// Builds the conflict over one property. For c1 the clients are [A, B], the properties are ["first
// name"], and the values are A -> {"first name": Ann} and B -> {"first name": Anne}. Client order
// follows the argument order.
Ref<HZDPropertyConflict> sides(const char* property, std::initializer_list<std::pair<const char*, const char*>> values) {
    auto clients = ZoMutableArray::array();
    auto byClient = ZoMutableDictionary::dictionary();
    for (auto& [id, value] : values) {
        clients->addObject(ZoStr(id));
        byClient->setObject(ZoDictionary::dictionaryWithObjectForKey(HZDPropertyValue::valueWithValue(ZoStr(value)), ZoStr(property)),
                            ZoStr(id));
    }
    return HZDPropertyConflict::conflictWithClientIdentifiers(clients, ZoArray::arrayWithObject(ZoStr(property)), byClient);
}

int conflicts() {
    struct Row {
        const char* record;
        const ZoConstantString* entity;
        const char* property;
        std::pair<const char*, const char*> one, two;
    };
    // The first side of each row repeats the value setup() put in the truth, and the second side
    // differs from it. The client pairs vary: A with B for c1, b1 and b2, A with C for c2, B with
    // C for c3.
    const Row rows[] = {
        {"c1", &HarloEntity_Contacts_Contact, "first name", {kA, "Ann"}, {kB, "Anne"}},
        {"c2", &HarloEntity_Contacts_Contact, "first name", {kA, "Bo"}, {kC, "Bob"}},
        {"c3", &HarloEntity_Contacts_Contact, "first name", {kB, "Cy"}, {kC, "Cyrus"}},
        {"b1", &HarloEntity_Bookmarks_Bookmark, "name", {kA, "News"}, {kB, "Daily News"}},
        {"b2", &HarloEntity_Bookmarks_Bookmark, "name", {kA, "Weather"}, {kB, "Forecast"}},
    };
    // Each row becomes its own conflict with a single property conflict in it, recorded in table
    // order.
    for (const auto& row : rows)
        HZDConflictManager::recordConflict(ZoStr(row.record), *row.entity,
                                           ZoArray::arrayWithObject(sides(row.property, {row.one, row.two})));
    return 0;
}

// Looks the UI manager up by its registered name. Null means nobody could be reached; the reason
// is already on stderr, so callers simply return 3.
Ref<ZoDistantObject> uiManager() {
    Ref<ZoError> error;
    auto proxy = ZoConnection::rootProxyForConnectionWithRegisteredName(ZoStr("com.ostrel.tressel.uihandler"), &error);
    if (!proxy) std::fprintf(stderr, "no UI manager: %s\n", error ? error->localizedDescription()->utf8().c_str() : "?");
    return proxy;
}

// Builds one client's change context over the identifiers setup() held back for B: n1 and np1
// added, c1 modified. "types" and "lists" each spoil one place in it; any other shape yields the
// well-formed context, which is why alert() can ask for "good" when it only varies the wrapping.
Ref<ZoDictionary> context(const std::string& shape) {
    auto contact = ZoMutableDictionary::dictionary();
    contact->setObject(strings({"n1"}), HarloAirbagAddedRecordIdsKey.get());
    contact->setObject(strings({"c1"}), HarloAirbagModifiedRecordIdsKey.get());
    auto phone = ZoMutableDictionary::dictionary();
    // For "lists" a number stands where a record identifier string belongs; the contact lists
    // above stay well formed.
    phone->setObject(shape == "lists" ? ZoArray::arrayWithObject(ZoNumber::numberWithInt(7)) : strings({"np1"}),
                     HarloAirbagAddedRecordIdsKey.get());
    auto changes = ZoMutableDictionary::dictionary();
    changes->setObject(contact, HarloEntity_Contacts_Contact.get());
    changes->setObject(phone, HarloEntity_Contacts_PhoneNumber.get());
    auto c = ZoMutableDictionary::dictionary();
    // For "types" the client identifier is a number instead of a string, and all else is
    // unchanged.
    if (shape == "types") c->setObject(ZoNumber::numberWithInt(12), HarloAirbagClientIdKey.get());
    else c->setObject(ZoStr(kB), HarloAirbagClientIdKey.get());
    c->setObject(changes, HarloAirbagChangesKey.get());
    c->setObject(ZoDictionary::dictionary(), HarloAirbagIdentityMatchedRecordIdMap.get());
    c->setObject(ZoDictionary::dictionary(), HarloAirbagSubEntityToTruthParentKey.get());
    // Maps child to parent. The parent n1 is itself a held-back addition and not in the truth, so
    // np1 is listed here and the map of truth parents above stays empty.
    c->setObject(ZoDictionary::dictionaryWithObjectForKey(ZoStr("n1"), ZoStr("np1")), HarloAirbagSubEntityToClientParentKey.get());
    c->setObject(ZoDictionary::dictionaryWithObjectForKey(HarloEntity_Contacts_PhoneNumber.get(), ZoStr("np1")),
                 HarloAirbagSubEntityToEntityName.get());
    return c;
}

// One answer as a plist value: the value, "nil", or "error N".
Ref<ZoObject> answer(ZoObject* value, ZoError* error) {
    // An error wins over any value. A property list has no null, so a missing value without an
    // error is written as the string "nil"; an error with code 5 would become "error 5".
    if (error) return ZoString::stringWithFormat("error %lld", static_cast<long long>(error->code()));
    return value ? Ref<ZoObject>(value) : Ref<ZoObject>(ZoStr("nil"));
}

// Waits for the manager's reply and writes it to the file. An error reply is a recorded answer too
// and still ends with 0; 3 means no manager or an unwritable file.
int alert(const std::string& shape, const char* out) {
    auto proxy = uiManager();
    if (!proxy) return 3;
    Ref<ZoObject> argument;
    // The receiver is meant to get an array of contexts: "dictionary" passes a bare context, "two"
    // an array of two equal ones, and the other shapes an array of one.
    if (shape == "dictionary") argument = context("good");
    else if (shape == "two") argument = ZoArray::arrayWithObjects({context("good"), context("good")});
    else argument = ZoArray::arrayWithObject(context(shape));
    Ref<ZoError> error;
    Ref<ZoObject> got = proxy->sendMessage("runAirbagForChanges:", {argument}, &error);
    Ref<ZoObject> recorded = answer(got, error);
    return ZoPropertyListSerialization::writePropertyListToFile(recorded, ZoStr(out), ZoPropertyListXMLFormat_v1_0, true) ? 0 : 3;
}

// One-way, so "sent" says that the message went out, not that the manager has acted on it. Without
// a manager or on a failed send nothing is printed and the status is 3.
int note() {
    auto proxy = uiManager();
    if (!proxy || !proxy->sendOnewayMessage("noteNewConflictsGenerated")) return 3;
    std::printf("sent\n");
    std::fflush(stdout);
    return 0;
}

int dialogs(const char* out) {
    auto proxy = uiManager();
    if (!proxy) return 3;
    struct Row {
        const char* selector;
        std::vector<Ref<ZoObject>> arguments;
        // Chooses the call in the loop below: true sends without waiting and can only record
        // "sent" or "failed"; false waits and records the reply.
        bool oneway;
    };
    Ref<ZoArray> classes = strings({"com.ostrel.Contacts"});
    // Sent from top to bottom, and the order matters for the last row: it repeats an earlier
    // selector, with client B, to show that the manager still answers after everything before it.
    const Row rows[] = {
        {"runResolvePushersDialog:", {ZoDictionary::dictionary()}, false},
        {"runDatabaseRebuildNotice:entityNames:clientIds:exceptionName:exceptionReason:",
         {ZoStr("why"), strings({"e"}), strings({kA}), ZoStr("Name"), ZoStr("Reason")}, true},
        {"runSyncAnchorMismatchDialog:forClient:", {classes, ZoStr(kA)}, false},
        {"runFirstSyncDialog:", {strings({kA})}, false},
        {"runFirstSyncDialog:hasBeenReset:", {strings({kA}), ZoNumber::yes()}, false},
        {"runAccountExpiredDialog", {}, true},
        {"runLoginFailureDialog", {}, true},
        {"runInconsistentDataDialogForDataclasses:", {classes}, false},
        {"runInternalInconsistentDataDialogForDataclasses:fennexVersion:", {classes, ZoStr("1.0")}, true},
        {"runInternalInconsistentDataDialogForDataclasses:invalidClients:osVersion:", {classes, strings({kA}), ZoStr("2")}, true},
        {"runLockFailureDialogForDataclasses:withOwner:", {classes, ZoStr(kA)}, true},
        {"runUnregisteredClientDialog", {}, false},
        {"runInvalidClientVersionDialog", {}, true},
        {"runQuotaExceededDialog", {}, true},
        {"runNetworkErrorDialog", {}, true},
        // Not in the protocol: the host's own calls.
        {"conflictInformation", {}, false},
        {"syncConflictSelections", {}, true},
        // The receiver goes on after all of them.
        {"runSyncAnchorMismatchDialog:forClient:", {classes, ZoStr(kB)}, false},
    };
    auto answers = ZoMutableArray::array();
    for (const auto& row : rows) {
        // Fresh for each row, so an error from one message can't be taken for the answer to the
        // next.
        Ref<ZoError> error;
        auto entry = ZoMutableDictionary::dictionary();
        entry->setObject(ZoStr(row.selector), "Selector");
        if (row.oneway) {
            entry->setObject(ZoStr(proxy->sendOnewayMessage(row.selector, row.arguments, &error) ? "sent" : "failed"), "Answer");
        } else {
            Ref<ZoObject> got = proxy->sendMessage(row.selector, row.arguments, &error);
            entry->setObject(answer(got, error), "Answer");
        }
        answers->addObject(entry);
    }
    // One entry per row, in table order, written once at the end. Rows answered with an error
    // don't change the exit status.
    return ZoPropertyListSerialization::writePropertyListToFile(answers, ZoStr(out), ZoPropertyListXMLFormat_v1_0, true) ? 0 : 3;
}

int state() {
    // Every conflict, resolved or not, in the order recorded.
    auto* manager = HarloManager::sharedManager()->defaultConflictManager();
    // Each command is a process of its own, so the conflicts were recorded by another run; they
    // are reloaded before being listed.
    manager->reloadAndReturnConflictsInfo();
    // The Ref in the loop's initializer keeps the array alive for the whole loop, which the
    // dereferenced range alone would not do. The plans loop below does the same.
    for (Ref<ZoArray> held1 = manager->conflicts(); const auto& o : *held1) {
        auto* c = static_cast<HZDConflict*>(o.get());
        // A conflict without a winner prints "-", for example "conflict c1 -". The utf8()
        // temporaries live until the printf call ends, so their c_str() pointers are valid in it.
        std::printf("conflict %s %s\n", c->recordIdentifier()->utf8().c_str(),
                    c->winningClientIdentifier() ? c->winningClientIdentifier()->utf8().c_str() : "-");
    }
    for (Ref<ZoArray> held2 = HarloManager::sharedManager()->allSyncPlans(); const auto& o : *held2) {
        auto* plan = static_cast<HarloSyncPlan*>(o.get());
        // Sorts a copy, leaving the plan's own participants as they are. Sorting makes the printed
        // line independent of their stored order.
        auto ids = ZoMutableArray::arrayWithArray(plan->participants());
        ids->sortUsingComparator([](ZoObject* a, ZoObject* b) {
            return static_cast<ZoString*>(a)->compare(static_cast<ZoString*>(b));
        });
        std::printf("plan %s %s\n", plan->status() ? plan->status()->utf8().c_str() : "-",
                    ids->componentsJoinedByString(ZoStr(","))->utf8().c_str());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

// Exit statuses: 2 for a missing TRESSEL_ROOT, an unknown command or too few arguments, since a
// known command short of arguments falls through to the end; 3 when the command itself fails.
int main(int argc, char** argv) {
    if (argc < 2 || !std::getenv("TRESSEL_ROOT")) return 2;
    const std::string command = argv[1];
    if (command == "setup" && argc >= 4) return setup(argv[2], argv[3]);
    if (command == "conflicts") return conflicts();
    if (command == "post" && argc >= 3) {
        // "3" posts three times. Zero, a negative number or text that is no number posts nothing
        // and still ends with 0.
        for (int i = 0; i < std::atoi(argv[2]); ++i) HarloPostConflictsChanged();
        return 0;
    }
    if (command == "alert" && argc >= 4) return alert(argv[2], argv[3]);
    if (command == "note") return note();
    if (command == "dialogs" && argc >= 3) return dialogs(argv[2]);
    if (command == "state") return state();
    return 2;
}
