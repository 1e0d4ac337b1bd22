/*
 * Defines the string constants for plan notifications and statuses, client types and provider
 * descriptions. Each one's text equals its own name, so a value met in stored data can be traced
 * back to its constant.
 */
#include "tressel/HarloPlans.hpp"

namespace tressel {

const zo::ZoConstantString HarloPlanChangedNotification{"HarloPlanChangedNotification"};
const zo::ZoConstantString HarloPlanEndedObject{"HarloPlanEndedObject"};
const zo::ZoConstantString HarloPlanStatusKey{"HarloPlanStatusKey"};
const zo::ZoConstantString HarloPlanEntityNamesKey{"HarloPlanEntityNamesKey"};
const zo::ZoConstantString HarloPlanClientIdentifiersKey{"HarloPlanClientIdentifiersKey"};
// Status texts are written to the plans table and compared when read back, so changing one leaves
// stored rows unmatched.
const zo::ZoConstantString HarloPlanStatusPending{"HarloPlanStatusPending"};
const zo::ZoConstantString HarloPlanStatusRunning{"HarloPlanStatusRunning"};
const zo::ZoConstantString HarloPlanStatusFinished{"HarloPlanStatusFinished"};
const zo::ZoConstantString HarloPlanStatusCancelled{"HarloPlanStatusCancelled"};

}  // namespace tressel

namespace tressel {

const zo::ZoConstantString HarloClientTypeApplication{"HarloClientTypeApplication"};
const zo::ZoConstantString HarloClientTypeDevice{"HarloClientTypeDevice"};
const zo::ZoConstantString HarloClientTypeServer{"HarloClientTypeServer"};
const zo::ZoConstantString HarloClientTypePeer{"HarloClientTypePeer"};
// Required in every provider description; providers of a data class are told apart by its value.
const zo::ZoConstantString HarloProviderClientIdentifierKey{"HarloProviderClientIdentifierKey"};
const zo::ZoConstantString HarloProviderDisplayNameKey{"HarloProviderDisplayNameKey"};
const zo::ZoConstantString HarloProviderHasContainersKey{"HarloProviderHasContainersKey"};

}  // namespace tressel
