#pragma once
// The tools' file manager: forwards to the platform's shared one and answers
// only success or failure. The device helper and the log copier use it as
// RZFileManager, which has no fileExistsAtPath.
#include "zo/ZoFileManager.hpp"

namespace dunmarch {

class RZFileManager {
public:
    static RZFileManager* defaultManager();

    bool removeFileAtPath(const zo::ZoString* path) const;
    bool copyPath(const zo::ZoString* source, const zo::ZoString* destination) const;
    bool movePath(const zo::ZoString* source, const zo::ZoString* destination) const;
    zo::Ref<zo::ZoArray> directoryContentsAtPath(const zo::ZoString* path) const;
    zo::Ref<zo::ZoDictionary> fileAttributesAtPath(const zo::ZoString* path, bool traverseLink) const;
    bool createDirectoryAtPath(const zo::ZoString* path, const zo::ZoDictionary* attributes) const;

protected:
    RZFileManager() = default;
};

class DNFileManager : public RZFileManager {
public:
    static DNFileManager* defaultManager();
    bool fileExistsAtPath(const zo::ZoString* path) const;

private:
    DNFileManager() = default;
};

}  // namespace dunmarch
