#pragma once
// The filter protocol: a client keeps filters (archived with it) that hold
// records back from its pulls. The framework asks them on its own thread
// while it mingles; a filter judges only the records of its entities.
//
// A client's filters are decoded with the classes this process registered
// for filter archives only: a component that brings filters registers
// their classes (and the value classes they archive), and an archive that
// names any other class does not decode, so it fails the prepare.

#include "zo/ZoArray.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoDictionary.hpp"

#include <vector>

namespace tressel {

class HarloFiltering : public zo::ZoObject, public zo::ZoCoding {
    ZO_DECLARE_CLASS(HarloFiltering)
public:
    // The entities whose records the filter judges.
    virtual zo::Ref<zo::ZoArray> supportedEntityNames() const = 0;
    // YES lets the record (in the client's identifiers) reach the client.
    virtual bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) = 0;

    // Adds classes (with their subclasses) that filter archives may name;
    // safe from any thread, and at static initialisation.
    static void registerFilterClasses(const std::vector<zo::ZoClass*>& classes);
    static std::vector<zo::ZoClass*> registeredFilterClasses();
};

}  // namespace tressel
