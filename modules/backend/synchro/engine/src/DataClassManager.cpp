#include "engine/DataClassManager.hpp"

#include <map>
#include <mutex>
#include <string>

using namespace zo;

namespace engine {

namespace {
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, DataClassManagerMaker, std::less<>>& registry() {
    static std::map<std::string, DataClassManagerMaker, std::less<>> makers;
    return makers;
}
}  // namespace

void DataClassManager::registerManagerClass(std::string_view className, DataClassManagerMaker maker) {
    std::lock_guard<std::mutex> hold(registryLock());
    registry()[std::string(className)] = maker;
}

DataClassManagerMaker DataClassManager::managerMakerForClassName(const ZoString* className) {
    if (!className) return nullptr;
    std::lock_guard<std::mutex> hold(registryLock());
    auto it = registry().find(className->utf8());
    return it == registry().end() ? nullptr : it->second;
}

}  // namespace engine
