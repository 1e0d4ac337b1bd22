/*
 * Sends crash reports from disk to a server and, where the settings allow it, deletes those
 * accepted. The copier gathers logs into _submitLogs and walks a copy of that list: a ".plist"
 * becomes a multipart form and is posted over HTTP, a ".powerlog" goes through rsync and leaves a
 * marker file. A restore log is first rewritten as an ".ips" file and then joins the ".plist"
 * path. A file lock keeps two submission runs apart, and _copyCanceled, cleared when a run starts,
 * stops it between logs.
 */
#include "CrashReportSubmission.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "CrashReportCopier.hpp"
#include "CrashReportCopierLog.hpp"
#include "DNFileManager.hpp"
#include "UTF8Wrappers.hpp"
#include "os/ambiente.hpp"
#include "os/processo.hpp"
#include "registry/registry.hpp"
#include "sorvath/Sorvath.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace crashcopy {

using namespace zo;
using dunmarch::RZFileManager;

namespace {

// 10 MiB, inclusive: a report of exactly 10485760 bytes is still sent.
constexpr unsigned long long kLargestReport = 10485760;
// In bytes. A power log of 1023 is marked as skipped, one of 1024 is sent.
constexpr long kSmallestPowerLog = 1024;

// A line for the debugger output, cut at 2,500 characters.
void debugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLine(const char* format, ...) {
    char line[2500];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string text = line;
    // Added after the cut, so a shortened line still ends in a newline, and a format that brings
    // its own does not get a second.
    if (text.empty() || text.back() != '\n') text += '\n';
    os::saidaDepurador(text);
}

struct ParsedURL {
    std::string scheme, host;
    long port = 0;
};

// Fills *out only when scheme, host and port are all there. A URL that names no port gets its
// scheme's default, so https without a port compares equal to https with ":443".
bool parseURL(const std::string& url, ParsedURL* out) {
    CURLU* u = curl_url();
    bool ok = false;
    // With no flags libcurl does not guess a scheme, so a bare "host/path" is refused.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out->scheme = scheme;
            out->host = host;
            out->port = std::strtol(port, nullptr, 10);
            ok = true;
        }
        // Freed on every way out, since the first parts may have been fetched before a later one
        // failed; curl_free accepts null.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return ok;
}

// Stops at the first zero unit or after n units, because a registry string may be stored with or
// without its terminator.
std::string utf8OfU16(const registry::WChar* units, std::size_t n) {
    std::u16string s;
    for (std::size_t i = 0; i < n && units[i]; ++i) s.push_back(static_cast<char16_t>(units[i]));
    return ZoString::stringWithU16(s)->utf8();
}

// Seconds since 2001 as the boundary and the header show them.
double absoluteTimeNow() { return ZoDate::timeIntervalSinceReferenceDateNow(); }

// No error is 0, a message holding the mark gives the number after it ("código de saída 23" gives
// 23), and any other error is -1. The mark has to match the wording of os::Erro's messages, or
// real exit codes are reported as -1.
int exitStatusOf(const os::Erro& e) {
    if (!e) return 0;
    const std::string& m = e.mensagem();
    const std::string mark = "código de saída ";
    const std::size_t at = m.find(mark);
    return at == std::string::npos ? -1 : std::atoi(m.c_str() + at + mark.size());
}

Ref<ZoString> nowText() { return ZoDate::date()->description(); }

}  // namespace

// Reads one text setting from the machine-wide registry. A missing key or value, another type,
// more than 65536 bytes and empty text all give null, so callers have a single case to test.
Ref<ZoString> crashReportSetting(const char* name) {
#ifdef _WIN32
    // The literal's prefix follows registry::WChar, which is wchar_t on Windows and char16_t
    // elsewhere.
    const registry::WChar* key = L"SOFTWARE\\Ostrel Inc.\\Parvex Crash Reporter";
#else
    const registry::WChar* key = u"SOFTWARE\\Ostrel Inc.\\Parvex Crash Reporter";
#endif
    registry::Key k = nullptr;
    if (registry::openKeyForQuery(registry::localMachine(), key, &k) != registry::kSuccess) return nullptr;
    const std::u16string wanted = ZoStr(name)->u16();
    const registry::WString valueName(wanted.begin(), wanted.end());
    std::uint32_t type = 0, size = 0;
    Ref<ZoString> out;
    // The first query passes no buffer and learns only the type and the size in bytes.
    if (registry::queryValue(k, valueName.c_str(), &type, nullptr, &size) == registry::kSuccess &&
        (type == registry::kTypeString || type == registry::kTypeExpandString) && size <= 65536) {
        // One unit more than the value needs, zeroed, so the text ends even when stored without a
        // terminator: 10 bytes give 6 units, and an odd 11 bytes still fit into those 12.
        std::vector<registry::WChar> buf(size / sizeof(registry::WChar) + 1, 0);
        // The second query may fill only the size found before, not the extra unit.
        std::uint32_t got = size;
        if (registry::queryValue(k, valueName.c_str(), &type, buf.data(), &got) == registry::kSuccess) {
            const std::string text = utf8OfU16(buf.data(), got / sizeof(registry::WChar));
            if (!text.empty()) out = ZoStr(text);
        }
    }
    registry::closeKey(k);
    return out;
}

// A non-empty user preference wins over the registry's "SubmissionURL". This is why
// crashReportCredentialFits compares with the registry value and not with this result.
Ref<ZoString> crashReportSubmissionURL() {
    Ref<ZoObject> chosen = ZoPreferences::copyAppValue(ZoStr("tolvicSubmissionURL"), ZoStr("com.ostrel.MirraneCrashReporter"));
    if (auto* text = cast<ZoString>(chosen.get()); text && text->length()) return ZoString::stringWithString(text);
    return crashReportSetting("SubmissionURL");
}

// True when url leads to the server set in the registry: both https, same host in any letter case,
// same port. The path is not compared. If either URL cannot be parsed, or none is configured, the
// answer is false and the form goes without the credential.
bool crashReportCredentialFits(const std::string& url) {
    Ref<ZoString> configured = crashReportSetting("SubmissionURL");
    if (!configured) return false;
    ParsedURL to, home;
    if (!parseURL(url, &to) || !parseURL(configured->utf8(), &home)) return false;
    return to.scheme == "https" && home.scheme == "https" && strcasecmp(to.host.c_str(), home.host.c_str()) == 0 &&
           to.port == home.port;
}

// For URLs that are written to the log: "user:pass@host/x" after the scheme becomes "host/x". Text
// without "://" or without userinfo comes back unchanged.
std::string urlWithoutUserinfo(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t start = scheme + 3;
    // The authority ends at the first of these characters, so an "@" in the path or query is not
    // taken for userinfo.
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    // The last "@" counts, so a password that contains one is removed whole: "u:a@b@host" leaves
    // "host". end is at least 3 here, so end - 1 cannot wrap, and an empty authority is returned
    // as it is.
    const std::size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start || end == start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

#ifdef _WIN32
namespace {

// The user the process runs as owns the file.
bool ownedByCurrentUser(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool same = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        // This call is expected to fail; it only reports the buffer size the next one needs.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size ? size : 1);
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            same = EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, owner) != 0;
        CloseHandle(token);
    }
    // owner points into this descriptor, so it is freed only after the comparison.
    LocalFree(descriptor);
    return same;
}

// Ends without the line break and spaces that system messages carry, as it is placed inside a log
// line; a code without a message becomes "error" and its number.
std::string systemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

// The checks use the open handle, not the path, so the file that was checked is the file that is
// read. A link is tested for before a directory because a junction has both attributes. *bytes is
// meant for use only when the result is true.
bool readOwnRegularFile(const std::string& path, std::string* bytes, std::string* why) {
    // The last component is opened itself, never what a link or junction
    // there leads to.
    HANDLE file = utf8_CreateFile(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = systemMessage(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(file, &info) != 0;
    if (!ok) {
        *why = systemMessage(GetLastError());
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *why = "it is a link";
        ok = false;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file) != FILE_TYPE_DISK) {
        *why = "it is not a regular file";
        ok = false;
    } else if (!ownedByCurrentUser(file)) {
        *why = "it belongs to another user";
        ok = false;
    }
    bytes->clear();
    char buf[65536];
    while (ok) {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
            *why = systemMessage(GetLastError());
            ok = false;
        }
        // A successful read of zero bytes is the end of the file.
        if (!ok || n == 0) break;
        bytes->append(buf, n);
    }
    CloseHandle(file);
    return ok;
}
#else
// Type and owner are checked on the descriptor, so a file swapped in at the path after the open is
// not what gets read. *bytes is meant for use only when the result is true.
bool readOwnRegularFile(const std::string& path, std::string* bytes, std::string* why) {
    // O_NOFOLLOW makes a link as the last component fail with ELOOP. O_NONBLOCK keeps the open
    // from waiting on a pipe that has no writer, before fstat can turn it away.
    const int fd = utf8_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a link" : std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        ok = false;
    } else if (ok && st.st_uid != ::geteuid()) {
        *why = "it belongs to another user";
        ok = false;
    }
    bytes->clear();
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came; it is tried again, not reported as
        // an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::strerror(errno);
            ok = false;
        }
        // Ends the loop at the end of the file as well as on an error; ok tells the two apart.
        if (n <= 0) break;
        bytes->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

#endif

// Returns 0 when the server answers 200, 1 when no request could be made or no response header
// came, 2 for a bad URL, a missing credential or a failed transfer, and 3 for any other status. A
// null formFilePath means that the form is not saved.
int submitCrashReportForm(const ZoString* formFilePath, const std::vector<CrashReportFormField>& fields) {
    Ref<ZoString> url = crashReportSubmissionURL();
    const std::string urlText = url ? url->utf8() : std::string();
    const std::string shown = urlWithoutUserinfo(urlText);
    debugLine("Destination URL: %s", shown.c_str());
    ParsedURL parsed;
    if (urlText.empty() || !parseURL(urlText, &parsed)) {
        debugLine("%s is not a valid URL", shown.c_str());
        return 2;
    }
    sorvath::TQHTTPMessageRef request = sorvath::TQHTTPMessageCreateRequest("POST", urlText.c_str(), "HTTP/1.1");
    if (!request) {
        debugLine("Couldn't create a TQHTTPMessageRef");
        return 1;
    }
    const double t = absoluteTimeNow();
    // The header and the body must use this same boundary, or the server cannot find the parts.
    Ref<ZoString> boundary = crashReportFormBoundary(t);
    const std::string contentType = "multipart/form-data; boundary=\"" + boundary->utf8() + "\"";
    sorvath::TQHTTPMessageSetHeaderFieldValue(request, "Content-Type", contentType.c_str());
    // The credential goes only to the configured server, and only over
    // https; any other URL gets the form without it.
    if (urlText.rfind("https", 0) == 0 && crashReportCredentialFits(urlText)) {
        Ref<ZoString> user = crashReportSetting("SubmissionUser");
        Ref<ZoString> password = crashReportSetting("SubmissionPassword");
        // When the URL is the configured server, a missing user or password ends the submission;
        // the form is not posted without them.
        if (!user || !password ||
            !sorvath::TQHTTPMessageAddAuthentication(request, user->utf8().c_str(), password->utf8().c_str(), "Basic")) {
            debugLine("Adding authentication to %s failed", shown.c_str());
            sorvath::TQHTTPMessageRelease(request);
            return 2;
        }
    }
    const std::string body = crashReportFormBody(fields, boundary);
    // Saved before the transfer, so the form is there to look at even when sending fails.
    if (formFilePath) {
        Ref<ZoData> bytes = ZoData::dataWithBytes(body.data(), body.size());
        if (bytes->writeToFile(formFilePath, true)) utf8_chmod(formFilePath->utf8().c_str(), 0600);
    }
    sorvath::TQHTTPMessageSetBody(request, body);
    sorvath::TQReadStreamRef stream = sorvath::TQReadStreamCreateForHTTPRequest(request);
    // The stream carries the transfer from here on. Each earlier exit that holds a request has to
    // release it itself.
    sorvath::TQHTTPMessageRelease(request);
    // Set before the stream is opened, as opening it starts the connection.
    if (Ref<ZoDictionary> proxies = sorvath::SorvathCopyProxiesFromIE()) sorvath::TQReadStreamSetHTTPProxy(stream, proxies);
    if (!sorvath::TQReadStreamOpen(stream)) {
        debugLine("TQReadStreamOpen() failed");
        sorvath::TQReadStreamClose(stream);
        return 2;
    }
    char block[256];
    long n = 0;
    // The response body is not used, but it is read to its end before the header is asked for, and
    // a transfer error shows up here as a negative count.
    while ((n = sorvath::TQReadStreamRead(stream, block, sizeof block)) > 0) {
    }
    if (n < 0) {
        const sorvath::TQStreamError e = sorvath::TQReadStreamGetError(stream);
        debugLine("TQReadStreamGetError() returned: %ld/%ld", e.domain, e.error);
        sorvath::TQReadStreamClose(stream);
        return 2;
    }
    // Stays 1 when the stream ended without a response header.
    int result = 1;
    if (sorvath::TQHTTPMessageRef response = sorvath::TQReadStreamCopyResponseHeader(stream)) {
        const long status = sorvath::TQHTTPMessageGetResponseStatusCode(response);
        // Only 200 counts as accepted; a 201 or a redirect gives 3, and the report is kept.
        if (status == 200) {
            debugLine("Submission accepted by server");
            result = 0;
        } else {
            debugLine("Server responded with an error: %lu %s", static_cast<unsigned long>(status),
                      sorvath::TQHTTPMessageCopyResponseStatusLine(response).c_str());
            result = 3;
        }
        sorvath::TQHTTPMessageRelease(response);
    }
    sorvath::TQReadStreamClose(stream);
    return result;
}

// Adds code 4, for a report that cannot be used, to those of submitCrashReportForm.
int submitCrashReportFile(const ZoString* path, const ZoDictionary* systemInfo, bool keepForm) {
    std::string why;
    Ref<ZoDictionary> report = crashReportFromFile(path, &why);
    if (!report) {
        // These texts must equal the reasons crashReportFromFile gives. A reason that matches none
        // is logged as an invalid plist; the result is 4 in each case.
        if (why == "the file cannot be read") ZoLog("Exception while reading data from file: %@", path);
        else if (why == "No bug type specified") ZoLog("Error: No bug type specified in the crash report at %@", path);
        else if (why == "No description specified") ZoLog("Error: No description specified in the crash report at %@", path);
        else ZoLog("Error: Crash report at %@ was not a valid plist: %s", path, why.c_str());
        return 4;
    }
    // The extension is added, not replaced: "a.plist" is saved as "a.plist.iph".
    Ref<ZoString> form = keepForm ? path->stringByAppendingPathExtension(ZoStr("iph")) : nullptr;
    return submitCrashReportForm(form, crashReportFormFields(report, systemInfo));
}

// ---- the copier's submission ----

bool CrashReportCopierPrivate::_isValidGeneralCrashLog(const ZoString* path) {
    return path && path->lastPathComponent()->hasSuffix(std::string_view(".plist"));
}

bool CrashReportCopierPrivate::_isValidPowerLog(const ZoString* path) {
    return path && path->lastPathComponent()->hasSuffix(std::string_view(".powerlog"));
}

bool CrashReportCopierPrivate::_powerLogHasBeenSubmitted(const ZoString* path) {
    // For "a.powerlog" the marker is ".a.powerlog_submitted". Its existence decides, its text is
    // not read, so a log skipped for its size counts as submitted too.
    Ref<ZoString> marker = ZoString::stringWithFormat("%@/.%@_submitted", localCrashLogPath(), path->lastPathComponent());
    utf8_stat_t st {};
    return utf8_stat(marker->utf8().c_str(), &st) == 0;
}

// Rebuilds _submitLogs from the folder each time. The walk finishes before any file is removed, so
// that deletions do not disturb the directory iterator.
void CrashReportCopierPrivate::_gatherCrashLogsToSubmit() {
    namespace fs = std::filesystem;
    _submitLogs->removeAllObjects();
    CRLOG(6, "Gathering logs to submit...");
    ZoString* folder = localCrashLogPath();
    if (!folder) return;
    const fs::path root = fsPath(folder->utf8());
    std::error_code ec;
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string relative = utf8Path(it->path().lexically_relative(root));
        // Leaves out anything in the top folder whose name starts with ".Vespel"; for a directory
        // the walk does not go below it either.
        if (relative.rfind(".Vespel", 0) == 0) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        // Only files of our own making: no links, no devices.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        found.push_back(relative);
    }
    auto* fm = RZFileManager::defaultManager();
    for (const auto& relative : found) {
        Ref<ZoString> full = ZoStr(utf8Path(root / fsPath(relative)));
        Ref<ZoString> name = full->lastPathComponent();
        if (name->hasSuffix(std::string_view(".plist"))) {
            // These are never sent. They are removed here without asking shouldDeleteCrashReports.
            if (name->hasPrefix(std::string_view("SystemLog"))) {
                CRLOG(6, "Removing system log at %@", full);
                fm->removeFileAtPath(full);
                continue;
            }
            CRLOG(6, "Crash log to submit found: %@", full);
            const auto size = fs::file_size(root / fsPath(relative), ec);
            // The file may have gone since the walk; it is passed over and the others go on.
            if (ec) continue;
            if (size <= kLargestReport) {
                _submitLogs->addObject(full);
            } else {
                CRLOG(3, "Log at %@ is too large. Removing.", full);
                // A report that is too large is left out of the list in any case; the setting
                // decides only whether the file is deleted.
                if (shouldDeleteCrashReports()) fm->removeFileAtPath(full);
            }
        } else if (_shouldSubmitPowerLogs && _isValidPowerLog(full) && !_powerLogHasBeenSubmitted(full)) {
            CRLOG(6, "Power log to submit found: %@", full);
            _submitLogs->addObject(full);
        }
    }
}

// More than a query: it gathers anew, so it replaces _submitLogs and can remove files.
int32_t CrashReportCopierPrivate::getNumberOfCrashReportsToSubmit() {
    _gatherCrashLogsToSubmit();
    CRLOG(6, "%lu crash logs to submit", static_cast<unsigned long>(_submitLogs->count()));
    return static_cast<int32_t>(_submitLogs->count());
}

// Returns the number of logs that failed. Zero can also mean that nothing was tried because
// another run holds the lock.
int32_t CrashReportCopierPrivate::submitCrashReports() {
    localCrashLogPath();
    // Clears a cancel left from an earlier run, which would otherwise stop this one before its
    // first log.
    _copyCanceled = false;
    Ref<ZoString> lock = _submissionLockName();
    if (!wendrel::WRGetFlockForFile(lock, 0)) {
        CRLOG(6, "Another instance of crash report submit tool is running for %@", _deviceNameValue);
        return 0;
    }
    CRLOG(6, "Submitting crash logs to the crash report server");
    setState(6);
    const int32_t failures = _submitCrashLogs();
    // Released only after the last log, so that a second run cannot gather and send the same files
    // meanwhile.
    wendrel::WRReleaseFlockForFile(lock);
    CRLOG(6, "Done copying and submitting crash logs. Have a nice day.");
    return failures;
}

int32_t CrashReportCopierPrivate::copySubmitCrashReports() {
    copyCrashReports();
    // The flag has to be tested here because submitCrashReports clears it, and a cancel made
    // during the copy would be lost. A copy that failed does not stop the submission: logs already
    // in the folder are still sent.
    if (!_copyCanceled) submitCrashReports();
    return 0;
}

int32_t CrashReportCopierPrivate::_submitCrashLogs() {
    _gatherCrashLogsToSubmit();
    int32_t failures = 0;
    // A count request empties and refills _submitLogs; walking a copy keeps the indexes of this
    // loop valid.
    Ref<ZoArray> paths = ZoArray::arrayWithArray(_submitLogs);
    // A cancel takes effect between logs: the one being sent is finished, and those left over are
    // not counted as failures.
    for (ZoUInteger i = 0; i < paths->count() && !_copyCanceled; ++i) {
        if (!_submitCrashLogAtPathIfValid(cast<ZoString>(paths->objectAtIndex(i)))) ++failures;
    }
    return failures;
}

// The name's ending picks the way, the HTTP form or rsync. A path that fits neither is false and
// counts as a failure.
bool CrashReportCopierPrivate::_submitCrashLogAtPathIfValid(const ZoString* path) {
    if (_isValidGeneralCrashLog(path)) {
        if (_submitCrashReportFromPath(path)) return true;
        CRLOG(3, "Error: failed to submit the crash log at %@", path);
        return false;
    }
    if (_isValidPowerLog(path) && !_powerLogHasBeenSubmitted(path)) {
        if (_submitPowerLogFromPath(path)) return true;
        CRLOG(3, "Failed to submit the power log at %@", path);
        return false;
    }
    return false;
}

bool CrashReportCopierPrivate::_submitCrashReportFromPath(const ZoString* path) {
    const int code = submitCrashReportFile(path, _deviceSystemInfo, shouldSaveMIMECrashReports());
    // Any nonzero code leaves the file where it is, so a later run finds it again.
    if (code != 0) {
        CRLOG(3, "Error %d while attempting to submit %@", code, path);
        return false;
    }
    // Counted before the callback, so the status sent includes this log.
    ++_submittedLogs;
    _sendStatusCallback();
    ZoLog("Successfully submitted the log at %@", path);
    if (shouldDeleteCrashReports()) {
        // The server already has the report, so a failed deletion is logged but the result stays
        // true.
        if (!RZFileManager::defaultManager()->removeFileAtPath(path)) CRLOG(3, "Could not delete the file at path %@", path);
    } else {
        CRLOG(3, "Skipping deletion of log at %@ because a default was set to prevent crash log deletion.", path);
    }
    return true;
}

// Marks a finished log with a hidden file beside it and leaves the log itself in place. True means
// that nothing remains to be done for the log, which includes one already marked or too small.
bool CrashReportCopierPrivate::_submitPowerLogFromPath(const ZoString* path) {
    Ref<ZoString> name = path->lastPathComponent();
    Ref<ZoString> marker =
        ZoString::stringWithFormat("%@/.%@_submitted", path->stringByDeletingLastPathComponent(), name);
    utf8_stat_t st {};
    if (utf8_stat(marker->utf8().c_str(), &st) == 0) return true;
    if (utf8_stat(path->utf8().c_str(), &st) != 0) return false;
    auto writeMarker = [&](Ref<ZoString> text) {
        const std::string bytes = text->utf8();
        ZoData::dataWithBytes(bytes.data(), bytes.size())->writeToFile(marker, true);
    };
    // The marker keeps the small log from being gathered again. It is not added to _submittedLogs,
    // since nothing was sent.
    if (st.st_size < kSmallestPowerLog) {
        writeMarker(ZoString::stringWithFormat("SKIPPED - Too small.  Date skipped: %@\n", nowText()));
        return true;
    }
    Ref<ZoString> destination = crashReportSetting("PowerLogDestination");
    // No marker is written here or after an rsync error, so the log is tried again in a later run.
    if (!destination) {
        CRLOG(3, "-> No power log destination is set; powerlog %@ not sent", name);
        return false;
    }
    os::Comando rsync;
    rsync.programa = "/usr/bin/rsync";
    rsync.args = {"-rlpgoDq", "--timeout=30", path->utf8(), destination->utf8()};
    rsync.saida = os::Saida::nula();
    auto [process, error] = os::Processo::iniciar(rsync);
    // 127, the shell's code for a command not found, stands for an rsync that could not be
    // started.
    const int status = process ? exitStatusOf(process->esperar(os::Contexto::fundo())) : 127;
    if (status != 0) {
        CRLOG(3, "-> rsync returned %d for powerlog %@", status, name);
        return false;
    }
    CRLOG(6, "-> Successfully rsync'ed %@", name);
    // Written only after rsync reported success; an earlier marker would hide a log that never
    // arrived.
    writeMarker(ZoString::stringWithFormat("Submitted on %@\n", nowText()));
    ++_submittedLogs;
    _sendStatusCallback();
    return true;
}

namespace {

nlohmann::json jsonOf(const ZoObject* value, bool* ok) {
    *ok = true;
    if (auto* s = cast<ZoString>(const_cast<ZoObject*>(value))) return s->utf8();
    if (auto* n = cast<ZoNumber>(const_cast<ZoObject*>(value))) {
        // Asked first because a boolean is a ZoNumber as well; further down it would be written as
        // a number and not as true or false.
        if (n->isBoolean()) return n->boolValue();
        if (n->isReal()) return n->doubleValue();
        return n->longLongValue();
    }
    *ok = false;
    return nullptr;
}

}  // namespace

// Writes an ".ips" file beside the log, a JSON header line followed by the text, and submits that.
// False when the log cannot be read under the checks, the file cannot be written or the submission
// fails.
bool CrashReportCopierPrivate::submitRestoreLogAtPath(const ZoString* path, const ZoDictionary* options) {
    // The log's usual place is a folder every user writes: only a regular
    // file of ours, never through a link.
    std::string bytes, why;
    if (!path || !readOwnRegularFile(path->utf8(), &bytes, &why)) {
        CRLOG(3, "Could not get the contents of the restore log at %@ (%s)", path, why.c_str());
        return false;
    }
    nlohmann::json header = nlohmann::json::object();
    // These two are defaults: the options are applied after them and may replace either one.
    header["name"] = "QuilloRestore";
    header["bug_type"] = "194";
    if (options) {
        Ref<ZoArray> keys = options->allKeys();
        for (ZoUInteger i = 0; i < keys->count(); ++i) {
            auto* key = cast<ZoString>(keys->objectAtIndex(i));
            bool ok = false;
            nlohmann::json v = key ? jsonOf(options->objectForKey(key), &ok) : nullptr;
            // A key that is not text, or a value that is not text, a number or a boolean, is left
            // out without an error; an array is one example.
            if (ok) header[key->utf8()] = v;
        }
    }
    // Set after the options, so an option of the same name cannot replace it.
    header["host_os_version"] = _hostOSVersion()->utf8();
    // The text as UTF-8, a broken sequence as U+FFFD.
    std::string log;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i past one sequence and makes c negative when that sequence is malformed. The
        // bytes 41 FF 42 come out as "A", U+FFFD and "B".
        U8_NEXT(b, i, length, c);
        if (c >= 0) log.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        else log += "\xEF\xBF\xBD";
    }
    // An indent of -1 keeps the header on one line, and JSON escapes line breaks inside strings,
    // so the first newline ends the header. With replace, bad UTF-8 in an option becomes U+FFFD
    // where dump would otherwise throw.
    const std::string out = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" + log;
    // Added to the full name, so "restore.log" gives "restore.log.ips" and the log itself is not
    // overwritten.
    Ref<ZoString> ips = path->stringByAppendingPathExtension(ZoStr("ips"));
    if (!ZoData::dataWithBytes(out.data(), out.size())->writeToFile(ips, true)) {
        CRLOG(3, "Could not write the restore log to %@", ips);
        return false;
    }
    utf8_chmod(ips->utf8().c_str(), 0600);
    // From here the file is treated like a crash report: it is counted, and deleted after success
    // if the setting allows. The original log stays.
    return _submitCrashReportFromPath(ips);
}

}  // namespace crashcopy
