#pragma once
// The filter protocol: a client keeps filters (archived with it) that hold
// records back from its pulls. The framework asks them on its own thread
// while it mingles; a filter judges only the records of its entities.

#include "zo/ZoArray.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel {

class HarloFiltering : public zo::ZoObject, public zo::ZoCoding {
    ZO_DECLARE_CLASS(HarloFiltering)
public:
    // The entities whose records the filter judges.
    virtual zo::Ref<zo::ZoArray> supportedEntityNames() const = 0;
    // YES lets the record (in the client's identifiers) reach the client.
    virtual bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) = 0;
};

}  // namespace tressel
