// For benches over the framework stand-in: a client registered from a
// description written under a folder, and sessions begun and waited for on
// this thread's run loop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tressel/HarloManager.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

namespace benchsupport {

inline void turnUntil(const std::function<bool()>& done) {
    while (!done()) zo::ZoRunLoop::currentRunLoop()->runInMode(zo::ZoDefaultRunLoopMode.get(), 0.01, true);
}

// The client of the given entities, with no keys asked of any.
inline zo::Ref<tressel::HarloClient> registerClient(const std::filesystem::path& root, const char* identifier,
                                                    zo::ZoArray* entityNames) {
    auto entities = zo::ZoMutableDictionary::dictionary();
    for (const auto& e : *entityNames) entities->setObject(zo::ZoArray::array(), e.get());
    auto description = zo::ZoMutableDictionary::dictionary();
    description->setObject(zo::ZoStr("Bench"), "DisplayName");
    description->setObject(entities, tressel::HarloClientEntitiesKey.get());
    auto path = zo::ZoStr((root / (std::string(identifier) + ".plist")).string());
    zo::ZoPropertyListSerialization::writePropertyListToFile(description, path, zo::ZoPropertyListXMLFormat_v1_0, true);
    return tressel::HarloManager::sharedManager()->registerClientWithIdentifier(zo::ZoStr(identifier), path);
}

inline zo::Ref<tressel::HarloSession> beginSession(tressel::HarloClient* client, zo::ZoArray* entityNames) {
    zo::Ref<tressel::HarloSession> session;
    bool begun = false;
    tressel::HarloSession::beginSessionInBackgroundWithClient(client, entityNames,
                                                              [&](tressel::HarloClient*, tressel::HarloSession* s) {
                                                                  session = s;
                                                                  begun = true;
                                                              });
    turnUntil([&] { return begun; });
    return session;
}

}  // namespace benchsupport
