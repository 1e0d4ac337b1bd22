#pragma once
// The engine for version 2 of the handset's backup service: the Hello that
// fixes the protocol, one request and its single "Response" at a time, and
// the waits on the run loop in between. The device-link library carries the
// backup's files itself, below the connection's root.
#include <chrono>
#include <cstdint>

#include "DNComputerManager.hpp"
#include "zo/ZoError.hpp"

namespace dunmarch {

class DNComputerManager2 final : public DNComputerManager {
public:
    enum State : std::int32_t {
        kWaitingForDeviceReady = 0,
        kWaitingForHelloResponse = 1,
        kIdle = 2,
        kWaitingForResponse = 3,
        kCancelling = 4,
        kClosing = 5,
        kDisconnected = 6,
    };

    DNComputerManager2() = default;
    ~DNComputerManager2() override = default;

    const wendrel::WendrelConnectionCallbacks* callbacks() const override;
    const char* className() const override { return "DNComputerManager2"; }

    std::int32_t backupWithTargetIdentifier(const zo::ZoString* target, const zo::ZoDictionary* options) override;
    std::int32_t cancelBackupWithTargetIdentifier(const zo::ZoString* target) override;
    std::int32_t restoreWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                             const zo::ZoArray* applicationIDs,
                                             const zo::ZoDictionary* options) override;
    std::int32_t changePasswordWithTargetIdentifier(const zo::ZoString* target, const zo::ZoString* oldPassword,
                                                    const zo::ZoString* newPassword) override;
    std::int32_t infoWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                          std::FILE* output) override;
    std::int32_t listWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                          std::FILE* output) override;
    std::int32_t extractWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                             const zo::ZoString* domainName, const zo::ZoString* relativePath,
                                             const zo::ZoString* password) override;
    std::int32_t removeWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                            const zo::ZoString* domainName, const zo::ZoString* relativePath) override;
    std::int32_t setCloudBackupEnabled(bool enabled) override;
    std::int32_t eraseDevice(const zo::ZoObject* unused) override;
    std::int32_t closeConnection() override;

    static zo::Ref<zo::ZoString> _stringWithState(std::int32_t state);
    std::int32_t state() const { return _state; }

    // The connection's callbacks, reached through its context.
    void _connectionFailedCallback(zo::ZoString* reason);
    void _disconnectCallback(zo::ZoString* reason);
    void _connectionLostCallback();
    void _processMessageCallback(zo::ZoDictionary* message);
    void _progressCallback(zo::ZoNumber* percent);
    void _deviceReadyCallback();

    // Seconds without a callback or frame after which a wait gives up (the
    // preference "InactivityLimit" of "com.ostrel.Dunmarch", default 600),
    // and the longest wait for the disconnect report of a close.
    static double inactivityLimit();
    static double closeLimit();

private:
    zo::Ref<zo::ZoError> _run();
    void _stop();
    void _stopWithError(zo::ZoError* error);
    zo::Ref<zo::ZoError> _waitForState(std::int32_t state);
    void _setState(std::int32_t state);
    bool _sendAsyncMessage(const zo::ZoDictionary* message, zo::Ref<zo::ZoError>* error);
    zo::Ref<zo::ZoDictionary> _sendMessage(const zo::ZoDictionary* message, zo::Ref<zo::ZoError>* error);
    std::int32_t send(const zo::ZoDictionary* message, zo::Ref<zo::ZoDictionary>* response = nullptr);
    void useRootDirectory(const zo::ZoDictionary* options);
    std::int32_t writeContent(const zo::ZoDictionary* message, std::FILE* output);

    zo::Ref<zo::ZoError> _error;
    zo::Ref<zo::ZoDictionary> _response;
    zo::Ref<zo::ZoString> _backupTargetIdentifier;
    std::int32_t _state = kWaitingForDeviceReady;
    std::int32_t _waitingForState = -1;
    double _protocolVersion = 0;
    bool stopped_ = false;
    std::uint64_t callbacksSeen_ = 0;
};

}  // namespace dunmarch
