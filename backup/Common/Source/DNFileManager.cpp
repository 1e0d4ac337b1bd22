/*
 * Passes file operations through to the platform's shared file manager and hands back its result
 * unchanged. The two managers hold no state of their own, so the platform manager does all the
 * work.
 */
#include "DNFileManager.hpp"

namespace dunmarch {

using namespace zo;

// Created on the first call and never deleted, so the pointer stays valid until the process ends.
RZFileManager* RZFileManager::defaultManager() {
    static RZFileManager* shared = new RZFileManager();
    return shared;
}

// A separate object from RZFileManager's; this static hides the base one of the same name.
DNFileManager* DNFileManager::defaultManager() {
    static DNFileManager* shared = new DNFileManager();
    return shared;
}

static ZoFileManager* platform() { return ZoFileManager::defaultManager(); }

bool RZFileManager::removeFileAtPath(const ZoString* path) const { return platform()->removeFileAtPath(path); }
bool RZFileManager::copyPath(const ZoString* s, const ZoString* d) const { return platform()->copyPath(s, d); }
bool RZFileManager::movePath(const ZoString* s, const ZoString* d) const { return platform()->movePath(s, d); }
Ref<ZoArray> RZFileManager::directoryContentsAtPath(const ZoString* path) const {
    return platform()->directoryContentsAtPath(path);
}
Ref<ZoDictionary> RZFileManager::fileAttributesAtPath(const ZoString* path, bool traverseLink) const {
    return platform()->fileAttributesAtPath(path, traverseLink);
}
bool RZFileManager::createDirectoryAtPath(const ZoString* path, const ZoDictionary* attributes) const {
    return platform()->createDirectoryAtPath(path, attributes);
}
bool DNFileManager::fileExistsAtPath(const ZoString* path) const { return platform()->fileExistsAtPath(path); }

}  // namespace dunmarch
