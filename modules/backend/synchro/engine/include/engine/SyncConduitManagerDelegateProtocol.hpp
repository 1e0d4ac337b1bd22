#pragma once
// The host's service: what the conduit manager and the phone description
// ask of the host for one sync.

#include "formats/CommonParser.hpp"
#include "services/QLOActiveService.hpp"
#include "tressel/HarloClient.hpp"
#include "zo/ZoDictionary.hpp"

namespace engine {

class TQPhone;

class SyncConduitManagerDelegateProtocol {
public:
    virtual ~SyncConduitManagerDelegateProtocol() = default;
    // None when the host has no description of the phone.
    virtual zo::Ref<zo::ZoDictionary> phoneConduitDescriptionWithVersion(zo::ZoInteger* version) = 0;
    virtual bool _migrationShouldBeCompatibility21() = 0;
    // The sync engine's description of the client; its entities entry is
    // the phone's entities description. None when the host has none.
    virtual zo::Ref<zo::ZoDictionary> syncEnginePlist() = 0;
    virtual tressel::HarloClient* syncClient() = 0;
    virtual services::QLODeviceObject* device() = 0;
    // The folder of the per-device files.
    virtual zo::Ref<zo::ZoString> pathForSyncPersistence() = 0;
    // A parser from the host's parser service of that name; none when it
    // has none.
    virtual zo::Ref<formats::CommonParser> parserWithName(const zo::ZoString* serviceName, zo::ZoDictionary* info,
                                                          TQPhone* phone) = 0;
};

}  // namespace engine
