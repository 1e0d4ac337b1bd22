#pragma once
// The backup tool's two front ends: a process-link child ("--pipe NAME")
// serving the parent's requests, or the command line.
#include <cstdint>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace dunmarch {

std::int32_t DNMain(int argc, char** argv);
std::int32_t runProcessLinkChild(int argc, char** argv);
std::int32_t runCommandLine(int argc, char** argv);

// The child loop's request callback: the reply, or none for no reply.
zo::Ref<zo::ZoDictionary> handleProcessLinkRequest(zo::ZoDictionary* request, void* context);

std::int32_t _processBackupRequest(const zo::ZoDictionary* request, const zo::ZoArray* signature);
std::int32_t _processRestoreRequest(const zo::ZoDictionary* request, const zo::ZoArray* signature);
std::int32_t _processChangePasswordRequest(const zo::ZoDictionary* request, const zo::ZoArray* signature);
std::int32_t _processEnableCloudBackupRequest(const zo::ZoDictionary* request, const zo::ZoArray* signature);
std::int32_t _processEraseDeviceRequest(const zo::ZoDictionary* request, const zo::ZoArray* signature);

}  // namespace dunmarch
