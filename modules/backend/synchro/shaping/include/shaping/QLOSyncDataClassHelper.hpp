#pragma once
// The record transformer of one data-class manager: it is configured by
// key-value coding from the data class's description (the keys the manager
// does not define), names the entities it can shape, and reshapes device
// objects before they go to the device and after they come back.
//
// What the data-class manager uses of it is declared here; the formatting
// answers come with the transformers themselves.

#include "shaping/GenericDataClass.hpp"
#include "zo/ZoArray.hpp"

namespace engine {
class DataClassManager;
}

namespace shaping {

class QLOSyncDataClassHelper : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncDataClassHelper)
public:
    // Run once on a new transformer with the data class's whole
    // description properties.
    virtual void initWithProperties(const zo::ZoDictionary* properties) = 0;
    // The owning manager; not retained.
    virtual void setDataClassManager(engine::DataClassManager* manager) { _dataClassManager = manager; }
    engine::DataClassManager* dataClassManager() const { return _dataClassManager; }

    // Every entity the transformer can shape; never empty.
    virtual zo::Ref<zo::ZoArray> allPossibleEntities() const = 0;
    virtual void mangleRecordBeforePushingToDevice(GenericDataClass* record) = 0;
    virtual void unmangleRecordAfterReadingFromDevice(GenericDataClass* record) = 0;

protected:
    QLOSyncDataClassHelper() = default;

private:
    engine::DataClassManager* _dataClassManager = nullptr;
};

}  // namespace shaping
