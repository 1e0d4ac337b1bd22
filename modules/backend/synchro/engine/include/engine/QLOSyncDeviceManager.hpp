#pragma once
// The device side of one sync, as the road drives it: open, agree the data
// classes, end the push, enter the mingle, commit, close. Error
// out-parameters carry the outcome: a step failed when it filled one.

#include "zo/ZoArray.hpp"
#include "zo/ZoError.hpp"

namespace engine {

class QLOSyncDeviceManager : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncDeviceManager)
public:
    virtual void openConnectionWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual void disableDeviceDataClass(const zo::ZoString* deviceDataClass) = 0;
    // The device data classes the device will sync; none on failure.
    virtual zo::Ref<zo::ZoArray> deviceDataClassesToSyncWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual void endOfPushPhase() = 0;
    // An error or none.
    virtual zo::Ref<zo::ZoError> willEnterMinglePhase() = 0;
    virtual void commitOnPhoneWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual void endOfUpdateWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual void closeConnectionWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual void invalidate() = 0;
};

}  // namespace engine
