#pragma once
// The host's service, as the conduit manager and the phone description ask
// it: the phone-conduit description (with its version) and the migration
// question.

#include "zo/ZoDictionary.hpp"

namespace engine {

class SyncConduitManagerDelegateProtocol {
public:
    virtual ~SyncConduitManagerDelegateProtocol() = default;
    // None when the host has no description of the phone.
    virtual zo::Ref<zo::ZoDictionary> phoneConduitDescriptionWithVersion(zo::ZoInteger* version) = 0;
    virtual bool _migrationShouldBeCompatibility21() = 0;
};

}  // namespace engine
