#pragma once
// The shared file manager: file-system questions and changes that answer
// only success or failure.

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace zo {

// Attribute keys and file types.
extern const ZoConstantString ZoFileType;              // "ZoFileType"
extern const ZoConstantString ZoFileTypeRegular;       // "ZoFileTypeRegular"
extern const ZoConstantString ZoFileTypeDirectory;     // "ZoFileTypeDirectory"
extern const ZoConstantString ZoFileTypeSymbolicLink;  // "ZoFileTypeSymbolicLink"
extern const ZoConstantString ZoFileTypeUnknown;       // "ZoFileTypeUnknown"
extern const ZoConstantString ZoFileSize;              // "ZoFileSize" (unsigned 64-bit)
extern const ZoConstantString ZoFileCreationDate;      // "ZoFileCreationDate"
extern const ZoConstantString ZoFileModificationDate;  // "ZoFileModificationDate"
extern const ZoConstantString ZoFilePosixPermissions;  // "ZoFilePosixPermissions"

class ZoFileManager {
public:
    // One instance for the process.
    static ZoFileManager* defaultManager();

    bool fileExistsAtPath(const ZoString* path) const;
    // A file, a link (not what it names) or a whole folder tree.
    bool removeFileAtPath(const ZoString* path) const;
    // A file or folder tree; links are copied as links. Fails when the
    // destination exists.
    bool copyPath(const ZoString* source, const ZoString* destination) const;
    // Never replaces the destination: fails when it exists.
    bool movePath(const ZoString* source, const ZoString* destination) const;
    // Entry names without "." and "..", sorted; null when no folder.
    Ref<ZoArray> directoryContentsAtPath(const ZoString* path) const;
    Ref<ZoDictionary> fileAttributesAtPath(const ZoString* path, bool traverseLink) const;
    // One folder; its parent must exist. "ZoFilePosixPermissions" in
    // attributes sets the mode (default 0777 less the umask).
    bool createDirectoryAtPath(const ZoString* path, const ZoDictionary* attributes) const;

private:
    ZoFileManager() = default;
};

}  // namespace zo
