#pragma once
// The ten actions both front ends call. Each chooses the protocol version,
// makes one computer manager, runs one operation, closes and deletes the
// manager, and answers a tool error code (0 is success).
#include <cstdint>
#include <cstdio>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace dunmarch {

class DNProcessLinkProgressDelegate;

// The device identifier is a number or its text; only -1 is served.
std::int32_t _backup(const zo::ZoObject* deviceIdentifier, const zo::ZoString* target, const zo::ZoDictionary* options,
                     DNProcessLinkProgressDelegate* delegate);
std::int32_t _restore(const zo::ZoObject* deviceIdentifier, const zo::ZoString* source, const zo::ZoString* target,
                      const zo::ZoArray* applicationIDs, const zo::ZoDictionary* options,
                      DNProcessLinkProgressDelegate* delegate);
std::int32_t _changePassword(const zo::ZoString* target, const zo::ZoString* oldPassword,
                             const zo::ZoString* newPassword);
std::int32_t _setCloudBackupEnabled(const zo::ZoString* target, bool enabled);
std::int32_t _eraseDevice(const zo::ZoString* target, DNProcessLinkProgressDelegate* delegate);
// On success prints "File(s) extracted to <root>/<last component>".
std::int32_t _extract(const zo::ZoString* source, const zo::ZoString* target, const zo::ZoString* domainName,
                      const zo::ZoString* relativePath, const zo::ZoString* password);
std::int32_t _remove(const zo::ZoString* source, const zo::ZoString* target, const zo::ZoString* domainName,
                     const zo::ZoString* relativePath);
// There is no file-name table, so nothing is written.
std::int32_t _printFilename(const zo::ZoString* domainName, const zo::ZoString* relativePath, std::FILE* output);
std::int32_t _info(const zo::ZoString* source, const zo::ZoString* target, std::FILE* output);
std::int32_t _list(const zo::ZoString* source, const zo::ZoString* target, std::FILE* output);

// The attached device for a backup: the one that made it, else the newest
// activated one at least as new as the backup. None when there is none.
zo::Ref<zo::ZoString> _chooseTargetIdentifier(const zo::ZoString* source);

// The integer value of a number or a text (0 for anything else).
long long DNIntegerValue(const zo::ZoObject* value);

}  // namespace dunmarch
