// What other parts of the system do with the framework, for the tests that
// drive the tool from outside:
//   synctool_framework_edit edit ID=NAME... [-ID...]
//       another client ("com.ostrel.test.other") adds or changes bookmarks
//       (url "http://ID/") and deletes others, in one committed session;
//   synctool_framework_edit mail ID=TYPE:USER@HOST...
//       the same for mail accounts;
//   synctool_framework_edit oneshot CLIENT
//       a one-shot sync group of that registered client.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace tressel;

namespace {

// Waits for a flag that a callback sets by turning the current run loop in slices of 0.05 seconds.
// The flag is tested before the clock, so one that is already set returns true without a turn,
// even with a limit of 0.
bool turnUntil(const bool& done, double limit) {
    auto end = ZoDate::dateWithTimeIntervalSinceNow(limit);
    while (!done) {
        if (end->timeIntervalSinceNow() <= 0) return false;
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode.get(), 0.05, true);
    }
    return true;
}

// A client that is already registered comes back as it is, and `entities` is then ignored: it
// shapes only a first registration. Null means the description could not be written or the
// registration gave no client. TRESSEL_ROOT must be set, which main checks before anything gets
// here.
Ref<HarloClient> otherClient(ZoArray* entities) {
    auto* manager = HarloManager::sharedManager();
    const char* id = "com.ostrel.test.other";
    if (auto c = manager->clientWithIdentifier(ZoStr(id)); c && c->isRegistered()) return c;
    auto described = ZoMutableDictionary::dictionary();
    for (const auto& e : *entities) described->setObject(ZoMutableArray::array(), cast<ZoString>(e.get()));
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(ZoStr("Other client"), "DisplayName");
    description->setObject(described, HarloClientEntitiesKey.get());
    auto path = ZoStr(std::string(std::getenv("TRESSEL_ROOT")) + "/" + id + ".plist");
    // The description has to be on disk first, since registration is given only its path.
    if (!ZoPropertyListSerialization::writePropertyListToFile(description, path, ZoPropertyListXMLFormat_v1_0, true))
        return nullptr;
    auto client = manager->registerClientWithIdentifier(ZoStr(id), path);
    if (client) client->setEnabled(true, entities);
    return client;
}

// Runs one session from start to finish, pushing before it pulls. Exit codes tell the stages
// apart: 3 no client, 4 no session within 60 seconds, 2 a malformed argument, 5 no answer to the
// pull.
int edit(int argc, char** argv, bool mail) {
    auto entities = ZoMutableArray::array();
    if (mail) {
        entities->addObject(ZoStr("com.ostrel.mail.Account"));
    } else {
        entities->addObject(HarloEntity_Bookmarks_Folder.get());
        entities->addObject(HarloEntity_Bookmarks_Bookmark.get());
    }
    auto client = otherClient(entities);
    if (!client) return 3;
    bool called = false;
    Ref<HarloSession> session;
    // The callback keeps the session in a Ref of this frame, because everything after the wait
    // works on it. A call with a null session ends the wait too, hence the second test below.
    HarloSession::beginSessionInBackgroundWithClient(client, entities, [&](HarloClient*, HarloSession* s) {
        called = true;
        session = s;
    });
    if (!turnUntil(called, 60) || !session) return 4;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // Matches a dash at position 0 only, so "-b1" deletes b1 while "b-1=x" is still an edit.
        if (arg.rfind('-', 0) == 0) {
            session->deleteRecordWithIdentifier(ZoStr(arg.substr(1)));
            continue;
        }
        // Splits at the first equals sign: "b1=a=b" gives the ID b1 and the name "a=b".
        auto at = arg.find('=');
        if (at == std::string::npos) return 2;
        auto id = arg.substr(0, at);
        auto value = arg.substr(at + 1);
        auto record = ZoMutableDictionary::dictionary();
        if (mail) {
            auto colon = value.find(':'), sign = value.find('@');
            if (colon == std::string::npos || sign == std::string::npos || sign < colon) return 2;
            record->setObject(ZoStr("com.ostrel.mail.Account"), HarloRecordEntityNameKey.get());
            record->setObject(ZoStr(value.substr(0, colon)), "accountType");
            record->setObject(ZoStr(value.substr(colon + 1, sign - colon - 1)), "username");
            record->setObject(ZoStr(value.substr(sign + 1)), "hostname");
            record->setObject(ZoStr(id), "accountName");
        } else {
            record->setObject(HarloEntity_Bookmarks_Bookmark.get(), HarloRecordEntityNameKey.get());
            record->setObject(ZoStr(value), "name");
            record->setObject(ZoStr("http://" + id + "/"), "url");
        }
        session->pushChangesFromRecord(record, ZoStr(id));
    }
    // Still true from the session's start; unless cleared before the request, the next wait would
    // return at once.
    called = false;
    Ref<HarloSession> answered;
    session->prepareToPullChangesInBackgroundForEntityNames(entities, [&](HarloClient*, HarloSession* s) {
        called = true;
        answered = s;
    });
    if (!turnUntil(called, 60) || !answered) return 5;
    auto changes = session->changeEnumeratorForEntityNames(entities);
    // Incoming changes are accepted and not stored anywhere; the loop must run out before the
    // commit below.
    while (auto c = changes->nextObject())
        session->clientAcceptedChangesForRecordWithIdentifier(c->recordIdentifier(), nullptr, nullptr);
    session->clientCommittedAcceptedChanges();
    session->finishSyncing();
    std::puts("edited");
    return 0;
}

// Unlike edit, this registers nothing: an unknown or unregistered client gives 3.
int oneShot(const char* identifier) {
    auto client = HarloManager::sharedManager()->clientWithIdentifier(ZoStr(identifier));
    if (!client || !client->isRegistered()) return 3;
    HarloManager::sharedManager()->setOneShotSyncGroupWithClients(ZoArray::arrayWithObject(client));
    std::puts("one-shot group set");
    return 0;
}

}  // namespace

// Exit code 2 covers wrong usage and a missing TRESSEL_ROOT. An edit or mail with no further
// arguments still runs a whole session, pushing nothing.
int main(int argc, char** argv) {
    if (argc < 2 || !std::getenv("TRESSEL_ROOT")) return 2;
    if (std::strcmp(argv[1], "edit") == 0) return edit(argc - 2, argv + 2, false);
    if (std::strcmp(argv[1], "mail") == 0) return edit(argc - 2, argv + 2, true);
    if (std::strcmp(argv[1], "oneshot") == 0 && argc == 3) return oneShot(argv[2]);
    return 2;
}
