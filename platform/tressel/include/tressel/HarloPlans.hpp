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

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel {

// Client types, and the keys of an application provider's description.
extern const zo::ZoConstantString HarloClientTypeApplication;
extern const zo::ZoConstantString HarloClientTypeDevice;
extern const zo::ZoConstantString HarloClientTypeServer;
extern const zo::ZoConstantString HarloClientTypePeer;
extern const zo::ZoConstantString HarloProviderClientIdentifierKey;
extern const zo::ZoConstantString HarloProviderDisplayNameKey;
extern const zo::ZoConstantString HarloProviderHasContainersKey;

// A plan as HarloManager::allSyncPlans lists it.
class HarloSyncPlan : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloSyncPlan)
public:
    HarloSyncPlan() = default;
    static zo::Ref<HarloSyncPlan> plan(zo::ZoString* status, zo::ZoArray* participants, zo::ZoDictionary* entities);
    zo::ZoString* status() const { return status_; }
    // Client identifiers.
    zo::ZoArray* participants() const { return participants_; }
    // Every entity name of the plan, each once.
    zo::Ref<zo::ZoArray> entityNames() const;
    zo::Ref<zo::ZoArray> entityNamesForClientIdentifier(const zo::ZoString* client) const;

private:
    zo::Ref<zo::ZoString> status_;
    zo::Ref<zo::ZoArray> participants_;
    zo::Ref<zo::ZoDictionary> entities_;
};

}  // namespace tressel
