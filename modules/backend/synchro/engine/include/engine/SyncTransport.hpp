#pragma once
// The host's transport: an asynchronous operation that reaches the device.
// The conduit manager itself only uses what every operation has (its
// error, its notifications and its private values); the device side of a
// sync makes the device calls through it.

#include "async/QLOAYOperation.hpp"

namespace engine {

class SyncTransport : public async::QLOAYOperation {
    ZO_DECLARE_CLASS(SyncTransport)
public:
    SyncTransport() = default;
};

}  // namespace engine
