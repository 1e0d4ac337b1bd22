#pragma once
// The sync-mode negotiator over a session, as the road runs it: rounds
// opened by beginNegociation and closed by endNegociationAndDirty, which
// answers YES when a mode changed in the round (another round is needed).

#include "zo/ZoObject.hpp"

namespace engine {

class QLOSyncNegociator : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncNegociator)
public:
    virtual void beginNegociation() = 0;
    virtual bool endNegociationAndDirty() = 0;
};

}  // namespace engine
