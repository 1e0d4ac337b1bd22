#pragma once
// The device object: one master record in the device's shape, with its
// master identifier, the framework record it came from and the per-record
// properties kept beside it in the data class's store. When the device
// answers for it, all its framework records are accepted under the
// device's identifier, or refused.
//
// What the data-class manager and store use of it is declared here; the
// record under assembly that fills it comes with the assemblers.

#include "tressel/HarloSession.hpp"
#include "zo/ZoDictionary.hpp"

namespace shaping {

class GenericDataClass : public zo::ZoObject {
    ZO_DECLARE_CLASS(GenericDataClass)
public:
    // The device record (master attributes, and a list of sub-records
    // under each relation key).
    virtual zo::ZoMutableDictionary* mutableDictionary() = 0;
    virtual const zo::ZoString* masterIdentifier() const = 0;
    virtual void setMasterIdentifier(const zo::ZoString* identifier) = 0;
    // The framework record it was built from; none for one read from the device.
    virtual zo::ZoDictionary* originalRecord() const = 0;
    // May be none.
    virtual zo::ZoDictionary* allProperties() const = 0;
    virtual void setAllProperties(const zo::ZoDictionary* properties) = 0;
    virtual zo::ZoObject* propertyForKey(const zo::ZoString* key) const = 0;
    virtual void setProperty(zo::ZoObject* value, const zo::ZoString* key) = 0;

    // The device took it under newPrefix (the device's identifier of the
    // master): its records are accepted and renamed in the session.
    virtual void acceptWithPrefix(const zo::ZoString* newPrefix, tressel::HarloSession* session,
                                  const zo::ZoString* oldPrefix) = 0;
    virtual void refuseAllChangeForSession(tressel::HarloSession* session, const zo::ZoString* oldPrefix) = 0;

protected:
    GenericDataClass() = default;
};

}  // namespace shaping
