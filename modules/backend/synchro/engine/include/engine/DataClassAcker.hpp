#pragma once
// What every receiver of the device's answers for one queued change
// answers: the data-class managers, the recurrence trackers and the store
// itself. A receiver is a conduit object (ZoObject) that also answers this.

#include "zo/ZoError.hpp"

namespace engine {

class DataClassAcker {
public:
    virtual ~DataClassAcker() = default;
    // The record sent under identifier now lives on the device under the
    // phone identifier newIdentifier.
    virtual void phoneAcceptedAdditionForIdentifier(const zo::ZoString* identifier,
                                                    const zo::ZoString* newIdentifier) = 0;
    // Stored, or nothing needed storing.
    virtual void phoneAcceptedModificationForIdentifier(const zo::ZoString* identifier) = 0;
    virtual void phoneAcceptedDeletionForIdentifier(const zo::ZoString* identifier) = 0;
    virtual void phoneRefusedChangeForIdentifier(const zo::ZoString* identifier, zo::ZoError* reason) = 0;
};

}  // namespace engine
