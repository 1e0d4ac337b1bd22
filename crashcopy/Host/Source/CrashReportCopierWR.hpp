#pragma once
// The device-link copier: older handsets hand their logs over through the
// crash-report service of the device link, as file pieces the library
// writes into the device's folder; each finished log is confirmed.
#include "CrashReportCopier.hpp"
#include "zo/ZoRunLoop.hpp"

namespace crashcopy {

class CrashReportCopierWR : public CrashReportCopierPrivate {
    ZO_DECLARE_CLASS(CrashReportCopierWR)
public:
    CrashReportCopierWR() = default;
    ~CrashReportCopierWR() override;
    bool initWithTarget(const ZoString* target, CrashReportStatusCallback callback, void* context) override;

    int32_t connectToCrashReportCopyTarget() override;
    void disconnect() override;
    void cancelCopySubmitCrashReports() override;
    void _deviceDetached(wendrel::WRDeviceRef device) override;
    int32_t getNumberOfCrashReportsToCopy() override;
    int32_t copyCrashReports() override;
    void _disconnectWithMessage(const ZoString* reason);

    // The connection's callbacks.
    void disconnectCallback(const ZoString* reason);
    void processMessageCallback(ZoDictionary* message);
    void sendFileCallback(zo::ZoData* data, ZoDictionary* info);
    void deviceReadyCallback();

    wendrel::WendrelConnectionRef connection() const { return _connection; }

private:
    void runSlice();
    wendrel::WendrelConnectionRef _connection = nullptr;
    bool _connectionUsed = false;
    // The run loop of the thread that made the copier: its callbacks and a
    // cancel from another thread are handled there.
    zo::ZoRunLoop* _ownLoop = nullptr;
    const void* _ownThread = nullptr;
};

}  // namespace crashcopy
