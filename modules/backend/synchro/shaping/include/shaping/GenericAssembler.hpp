#pragma once
// The assembler of one master entity: it builds device objects from
// framework records and splits them back. What the data-class manager's
// own steps use of it is declared here; building and splitting come with
// the assemblers themselves.

#include "tressel/HarloRecordSnapshot.hpp"

namespace shaping {

class GenericAssembler : public zo::ZoObject {
    ZO_DECLARE_CLASS(GenericAssembler)
public:
    // The truth snapshot of the pull phase.
    virtual void setSnapShotForPullPhase(tressel::HarloRecordSnapshot* snapshot) = 0;
    // At the start of every sync.
    virtual void awakeFromSynchronization() = 0;

protected:
    GenericAssembler() = default;
};

}  // namespace shaping
