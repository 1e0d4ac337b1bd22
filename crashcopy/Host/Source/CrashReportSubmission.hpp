#pragma once
// Posting crash reports to the crash-report server, and the deployment
// settings that say where: HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel Inc.\Parvex
// Crash Reporter holds "SubmissionURL", "SubmissionUser",
// "SubmissionPassword" and "PowerLogDestination" (texts).
#include <string>

#include "CrashReportForm.hpp"

namespace crashcopy {

// A deployment setting, none when not set.
zo::Ref<zo::ZoString> crashReportSetting(const char* name);
// The preference "tolvicSubmissionURL", else the configured default.
zo::Ref<zo::ZoString> crashReportSubmissionURL();
// True when the credential may go with a request to the URL: https, to the
// configured default URL's host and port.
bool crashReportCredentialFits(const std::string& url);
// The URL without any user name or password in it (for log lines).
std::string urlWithoutUserinfo(const std::string& url);

// Result codes: 0 accepted (200), 1 no request or no answer, 2 bad URL,
// no authentication, no connection or a read error, 3 another status,
// 4 an unreadable report.
int submitCrashReportForm(const zo::ZoString* formFilePath, const std::vector<CrashReportFormField>& fields);
int submitCrashReportFile(const zo::ZoString* path, const zo::ZoDictionary* systemInfo, bool keepForm);

// The bytes of a file that is a regular file of the current user, opened
// without following a link; false (and why) otherwise.
bool readOwnRegularFile(const std::string& path, std::string* bytes, std::string* why);

}  // namespace crashcopy
