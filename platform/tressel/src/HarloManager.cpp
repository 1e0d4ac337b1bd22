#include "tressel/HarloManager.hpp"

#include "zo/ZoException.hpp"

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HarloManager, ZoObject)

HarloManager* HarloManager::sharedManager() {
    static HarloManager* const manager = [] {
        auto m = make<HarloManager>();
        m->schema_ = HarloSchema::standardSchema();
        m->truth_ = HarloTruth::truthWithStore(nullptr, m->schema_);
        return m.leak();  // lives as long as the process
    }();
    return manager;
}

Ref<HarloTruth> HarloManager::truth() const {
    std::lock_guard<std::mutex> hold(lock_);
    return truth_;
}

void HarloManager::setTruth(HarloTruth* truth) {
    Ref<HarloTruth> next = truth ? Ref<HarloTruth>(truth) : HarloTruth::truthWithStore(nullptr, schema_);
    std::lock_guard<std::mutex> hold(lock_);
    truth_ = std::move(next);
}

Ref<ZoArray> HarloManager::entityNamesInDataClassName(const ZoString* dataClassName) const {
    return schema_->entityNamesInDataClassName(dataClassName);
}

Ref<ZoArray> HarloManager::attributeNamesOnEntityName(const ZoString* entityName) const {
    auto* e = schema_->entityNamed(entityName);
    return e ? e->attributeNames() : nullptr;
}

Ref<ZoArray> HarloManager::relationshipNamesOnEntityName(const ZoString* entityName) const {
    auto* e = schema_->entityNamed(entityName);
    return e ? e->relationshipNames() : nullptr;
}

Ref<ZoString> HarloManager::dataClassNameForEntityName(const ZoString* entityName) const {
    return schema_->dataClassNameForEntityName(entityName);
}

Ref<ZoString> HarloManager::displayNameForDataClassName(const ZoString* dataClassName) const {
    auto name = schema_->displayNameForDataClassName(dataClassName);
    if (!name) ZoException::raise(ZoInvalidArgumentException, "unknown data class %@", dataClassName);
    return name;
}

Ref<HarloRecordSnapshot> HarloManager::snapshotOfRecordsInTruthWithEntityNames(const ZoArray* entityNames) const {
    return truth()->snapshotWithEntityNames(entityNames);
}

}  // namespace tressel
