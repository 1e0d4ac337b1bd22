// A process that runs one session against the truth of TRESSEL_ROOT, for
// the tests of processes sharing the truth: a fault plan in the root may end
// it at any step.
//
//   tressel_session_child <client> <round> <count>
//
// Pushes <count> contacts "Round<round> #k" (ids r<round>c<k>), each with
// one number (r<round>p<k>), deletes r<round-1>c1, accepts what it pulls
// (new ids r<round>x<n>), commits and finishes. Client values tell how far
// it got: "committed" and "finished" hold the round.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <client> <round> <count>\n", argv[0]);
        return 2;
    }
    std::string round = argv[2];
    int count = std::atoi(argv[3]);
    HarloSession::setCallsBackFromFrameworkThread(true);
    try {
        auto client = HarloManager::sharedManager()->clientWithIdentifier(ZoStr(argv[1]));
        if (!client) return 3;
        auto entities = ZoArray::arrayWithObjects({HarloEntity_Contacts_Contact.get(), HarloEntity_Contacts_PhoneNumber.get()});
        std::promise<Ref<HarloSession>> begun;
        HarloSession::beginSessionInBackgroundWithClient(client, entities,
                                                         [&](HarloClient*, HarloSession* s) { begun.set_value(s); });
        auto session = begun.get_future().get();
        if (!session) return 4;
        for (int k = 1; k <= count; ++k) {
            std::string c = "r" + round + "c" + std::to_string(k), p = "r" + round + "p" + std::to_string(k);
            auto contact = ZoMutableDictionary::dictionary();
            contact->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
            contact->setObject(ZoStr("Round" + round + " #" + std::to_string(k)), ZoStr("first name"));
            contact->setObject(ZoArray::arrayWithObject(ZoStr(p)), ZoStr("phone numbers"));
            auto number = ZoMutableDictionary::dictionary();
            number->setObject(HarloEntity_Contacts_PhoneNumber.get(), HarloRecordEntityNameKey.get());
            number->setObject(ZoStr(round + "-" + std::to_string(k)), ZoStr("value"));
            number->setObject(ZoArray::arrayWithObject(ZoStr(c)), ZoStr("contact"));
            session->pushChangesFromRecord(contact, ZoStr(c));
            session->pushChangesFromRecord(number, ZoStr(p));
        }
        session->deleteRecordWithIdentifier(ZoStr("r" + std::to_string(std::atoi(argv[2]) - 1) + "c1"));
        std::promise<Ref<HarloSession>> prepared;
        session->prepareToPullChangesInBackgroundForEntityNames(
            entities, [&](HarloClient*, HarloSession* s) { prepared.set_value(s); });
        if (!prepared.get_future().get()) return 5;
        auto changes = session->changeEnumeratorForEntityNames(entities);
        int n = 0;
        while (auto change = changes->nextObject()) {
            auto id = ZoStr("r" + round + "x" + std::to_string(++n));
            session->clientAcceptedChangesForRecordWithIdentifier(change->recordIdentifier(), nullptr,
                                                                  change->type() == HarloChangeTypeDelete ? nullptr : id.get());
        }
        session->clientCommittedAcceptedChanges();
        client->setObject(ZoStr(round), ZoStr("committed"));
        session->finishSyncing();
        client->setObject(ZoStr(round), ZoStr("finished"));
    } catch (const ZoRaised& raised) {
        std::fprintf(stderr, "raised %s: %s\n", raised.exception()->name()->utf8().c_str(),
                     raised.exception()->reason()->utf8().c_str());
        return 6;
    }
    return 0;
}
