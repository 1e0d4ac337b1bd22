#pragma once
// The file-conduit copier of current handsets: a session through the
// mobile-device library, the crash-report mover's short answer, then the
// crash-report copy service walked as a file conduit; each log is copied
// into the device's folder and the remote file removed, renamed or kept
// after the handset's software generation.
#include <vector>

#include "CrashReportCopier.hpp"
#include "parvex/OMDevice.hpp"

namespace crashcopy {

class CrashReportCopierOFC : public CrashReportCopierPrivate {
    ZO_DECLARE_CLASS(CrashReportCopierOFC)
public:
    CrashReportCopierOFC() = default;
    ~CrashReportCopierOFC() override;
    bool initWithTarget(const ZoString* target, CrashReportStatusCallback callback, void* context) override;

    int32_t connectToCrashReportCopyTarget() override;
    void disconnect() override;
    int32_t getNumberOfCrashReportsToCopy() override;
    int32_t copyCrashReports() override;
    bool supportsOTALogSubmission() override;
    bool supportsOTASubmissions(const ZoString*, const ZoString*) { return supportsOTALogSubmission(); }

    void setDeviceGeneration(const ZoString* version, const ZoString* name);
    bool waitUntilCrashReportMoverFinished(parvex::OMDServiceConnectionRef service);
    void populateRemoteSysInfo();
    void populateLogPaths();
    void resetLogPaths();
    void addPathsInRemoteDirectory(const std::string& directory, std::vector<std::string>* files,
                                   std::vector<std::string>* dirs, std::vector<std::string>* links, bool recursively,
                                   parvex::OFCConnectionRef connection, int depth = 0);
    bool copyRemotePath(const std::string& remote, const ZoString* localFolder, bool preserve, Ref<ZoString>* localOut,
                        parvex::OFCConnectionRef connection);
    void copyAndProcessRemotePath(const std::string& remote, parvex::OFCConnectionRef connection);
    bool removeRemotePath(const std::string& remote, parvex::OFCConnectionRef connection);
    bool renameRemotePath(const std::string& from, const std::string& to, parvex::OFCConnectionRef connection);
    bool shouldRemoveRemotePathWithSuffix(const std::string& extension);
    bool shouldRemoveRemoteSymlinks();
    bool shouldRemoveRemoteDirectory(const std::string& lastComponent);

    uint32_t generation() const { return _generation; }
    bool isUsingOTALogSubmission() const { return _isUsingOTALogSubmission; }

private:
    bool connectedNow() const { return _curState >= 3 && _mobileLogsConnection; }
    parvex::OMDServiceConnectionRef _serviceConnection = nullptr;
    parvex::OFCConnectionRef _mobileLogsConnection = nullptr;
    bool _haveLists = false;
    std::vector<std::string> _mobileLogPaths;
    std::vector<std::string> _rootLogPaths;
    std::vector<std::string> _subdirPaths;
    std::vector<std::string> _symlinkPaths;
    std::vector<char> _fileBuf;
    bool _isUsingOTALogSubmission = false;
    std::vector<std::string> _otaSubmittedExtensions;
    uint32_t _generation = 2;
};

// Versions compared as text with digit runs compared as numbers.
int compareVersionText(const std::string& a, const std::string& b);

}  // namespace crashcopy
