#pragma once
// The crash-report copier as a program: its entry and modes, the copier
// table its requests share, the request table and its handlers.
#include <string>
#include <vector>

#include "CrashReportCopier.hpp"

namespace crashcopy {

// The program body's entry: the exit code.
int PXCrashReportToolMain(int argc, char** argv);
int commandLineMain(int argc, char** argv);
int crashReportSubmitTool(const ZoString* folderName);

// The process-wide state.
void crashReportToolSetUp(const std::string& ownExecutablePath);
void setPipeMode(bool on);

// The copier table.
Ref<CrashReportCopier> copierForTarget(const ZoString* target, bool create, bool withCallback, void* context);
void removeCopierForTarget(const ZoString* target);
void removeAllCopiers();
void copierStatusCallback(ZoDictionary* status, void* context);

// The link's callback and the dispatch.
Ref<ZoDictionary> _messageCallback(ZoDictionary* request, void* context);
Ref<ZoDictionary> _handleMessage(ZoDictionary* request);

// The handlers; each argument is the request's value (none when absent).
using RequestArgs = std::vector<ZoObject*>;
Ref<ZoDictionary> _connectToCrashReportCopyTarget(const RequestArgs& args);
Ref<ZoDictionary> _disconnectFromCrashReportCopyTarget(const RequestArgs& args);
Ref<ZoDictionary> _getCrashReportCopyPreferences(const RequestArgs& args);
Ref<ZoDictionary> _setCrashReportCopyPreferences(const RequestArgs& args);
Ref<ZoDictionary> _getNumberOfCrashReports(const RequestArgs& args);
Ref<ZoDictionary> _copyCrashReports(const RequestArgs& args);
Ref<ZoDictionary> _getNumberOfCrashReportsToSubmit(const RequestArgs& args);
Ref<ZoDictionary> _submitCrashReports(const RequestArgs& args);
Ref<ZoDictionary> _submitRestoreLogFromPath(const RequestArgs& args);
Ref<ZoDictionary> _cancelCopySubmitCrashReports(const RequestArgs& args);
Ref<ZoDictionary> _getCrashReportPath(const RequestArgs& args);
Ref<ZoDictionary> _copySubmitCrashReports(const RequestArgs& args);

}  // namespace crashcopy
