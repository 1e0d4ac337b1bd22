#pragma once
// The sync error domain: the texts of each code, given to the base layer's
// one sync factory, and the two questions the road asks of an error.

#include "base/QLOSyncErrorFactory.hpp"
#include "zo/ZoError.hpp"

namespace engine {

using base::QLODataClassErrorInfoKey;
using base::QLOSyncErrorDomain;

// Gives the domain's texts to the factory; done once, when the engine is
// loaded (again is harmless).
void useSyncErrorTexts();

// What an error of the code is built with, for the wording of the kind.
base::QLOSyncErrorTexts syncErrorTexts(zo::ZoInteger code, base::QLOSyncErrorFactory::Kind kind,
                                       zo::ZoError* originalError);

// The error itself when it is a sync error other than 4010, or an abort;
// else a new sync error of the code (no original error, no extra info).
zo::Ref<zo::ZoError> reinterpretOnSyncDomainWithCode(zo::ZoError* error, zo::ZoInteger code,
                                                     zo::ZoObject* additionalInfo);
bool isSyncErrorMatchingCode(const zo::ZoError* error, zo::ZoInteger code);

}  // namespace engine
