#pragma once
// Sync plans: every session is one. When a plan ends the framework posts the
// distributed HarloPlanChangedNotification with the object
// HarloPlanEndedObject and the plan's status, entity names and client
// identifiers in its user info. Each value is its own name.
#include "zo/ZoString.hpp"

namespace tressel {

extern const zo::ZoConstantString HarloPlanChangedNotification;
extern const zo::ZoConstantString HarloPlanEndedObject;
extern const zo::ZoConstantString HarloPlanStatusKey;
extern const zo::ZoConstantString HarloPlanEntityNamesKey;
extern const zo::ZoConstantString HarloPlanClientIdentifiersKey;
// Plan status values.
extern const zo::ZoConstantString HarloPlanStatusPending;
extern const zo::ZoConstantString HarloPlanStatusRunning;
extern const zo::ZoConstantString HarloPlanStatusFinished;
extern const zo::ZoConstantString HarloPlanStatusCancelled;

}  // namespace tressel
