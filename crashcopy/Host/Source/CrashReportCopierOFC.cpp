/*
 * Copies crash logs from a connected device into the device's local folder over a file connection,
 * then tidies up what stays on the device. Connecting takes the device lock, reads the product
 * name and version, waits for the log mover service and opens the file connection; disconnecting
 * closes that connection and gives the lock back. The product and version become a generation
 * number, which decides whether a copied log is deleted remotely or renamed with ".synced". A
 * listing pass fills path lists that counting and copying share, and copying clears them at the
 * end because the remote tree has changed by then.
 */
#include "CrashReportCopierOFC.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "CrashReportCopierLog.hpp"
#include "DNFileManager.hpp"
#include "UTF8Wrappers.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"

namespace crashcopy {

namespace {
#ifdef O_NOFOLLOW
// A link planted where a log goes is not followed.
constexpr int kLocalCopyFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
#else
// Without O_BINARY the Windows C runtime would turn each newline byte into two while writing, so
// the local file would differ from the remote log.
constexpr int kLocalCopyFlags = O_WRONLY | O_CREAT | O_TRUNC | O_BINARY;
#endif
}  // namespace

using namespace zo;
using namespace parvex;
using dunmarch::RZFileManager;

ZO_DEFINE_CLASS(CrashReportCopierOFC, CrashReportCopierPrivate)

int compareVersionText(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            std::string x = a.substr(i, ei - i), y = b.substr(j, ej - j);
            // Leading zeros go first, so "01" equals "1". For a run of zeros alone the search
            // gives npos, and the min turns that into erasing the whole run.
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            // With the zeros gone, the run with more digits is the larger number, and runs of
            // equal length compare correctly as text. Nothing is converted to an integer, so a
            // very long run cannot overflow.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // When one text ends first, the longer one is greater: "12.0.1" is above "12.0", and a bare
    // "12" is below "12.0".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// The base must accept the target first. Generation 2 is the cautious start, since under it no
// remote file, link or directory is deleted.
bool CrashReportCopierOFC::initWithTarget(const ZoString* target, CrashReportStatusCallback callback, void* context) {
    if (!CrashReportCopierPrivate::initWithTarget(target, callback, context)) return false;
    _fileBuf.assign(65536, 0);
    _isUsingOTALogSubmission = false;
    _otaSubmittedExtensions = {"metriclog", "anon", "plist", "ips", "beta", "session", "synced"};
    _generation = 2;
    return true;
}

// The connections belong to this class, so they must be closed here, before the base destructor
// runs.
CrashReportCopierOFC::~CrashReportCopierOFC() { disconnect(); }

// Maps product and version to the generation that the removal rules switch on. For "Quillo OS",
// "4.3" gives 0, "18.2" gives 1 and "19.0" gives 2. An unknown product or a missing value gives 2,
// which deletes nothing.
void CrashReportCopierOFC::setDeviceGeneration(const ZoString* version, const ZoString* name) {
    if (!version || !name) {
        CRLOG(4, "Could not read product name & version");
        _generation = 2;
        return;
    }
    const std::string v = version->utf8(), n = name->utf8();
    auto below = [&](const char* limit) { return compareVersionText(v, limit) < 0; };
    if (n == "Quillo OS") _generation = below("5.0") ? 0 : below("19.0") ? 1 : 2;
    else if (n == "Ostrel TarrowOS") _generation = below("19.0") ? 1 : 2;
    else if (n == "Hollet OS") _generation = below("12.0") ? 1 : 2;
    else if (n == "Zembra") _generation = below("3.0") ? 1 : 2;
    else _generation = 2;
}

bool CrashReportCopierOFC::supportsOTALogSubmission() { return _generation == 1 || _generation == 2; }

// Tells whether a remote log with this extension is deleted after copying; false means the caller
// renames it instead. In generation 1 with over-the-air submission on, "ips" is in the list and is
// kept, while "log" is not and is removed.
bool CrashReportCopierOFC::shouldRemoveRemotePathWithSuffix(const std::string& extension) {
    switch (_generation) {
        case 0: return true;
        case 1:
            return !(_isUsingOTALogSubmission && std::find(_otaSubmittedExtensions.begin(), _otaSubmittedExtensions.end(),
                                                           extension) != _otaSubmittedExtensions.end());
        case 2: return false;
        default: CRLOG(4, "Unknown device generation: %lu", static_cast<unsigned long>(_generation)); return false;
    }
}

// Generations 0 and 1 lose their links after a copy; generation 2 keeps them, and so does a value
// above 2, which is also logged.
bool CrashReportCopierOFC::shouldRemoveRemoteSymlinks() {
    if (_generation > 2) {
        CRLOG(4, "Unknown device generation: %lu", static_cast<unsigned long>(_generation));
        return false;
    }
    return _generation != 2;
}

bool CrashReportCopierOFC::shouldRemoveRemoteDirectory(const std::string& lastComponent) {
    switch (_generation) {
        case 0: return true;
        // Generation 1 gives up its subdirectories except those whose last path component is
        // exactly "Retired".
        case 1: return lastComponent != "Retired";
        case 2: return false;
        default: CRLOG(4, "Unknown device generation: %lu", static_cast<unsigned long>(_generation)); return false;
    }
}

// Returns 0 with the file connection open and the device lock held, or -24. Past the lock step, a
// failure closes whatever was opened and gives the lock back before returning.
int32_t CrashReportCopierOFC::connectToCrashReportCopyTarget() {
    if (_curState == 3 && _mobileLogsConnection) return 0;
    _copyCanceled = false;
    wendrel::WRDeviceRef dev = device();
    // The lock comes before any traffic with the device, so two copiers do not work on the same
    // logs at once. Nothing has been opened yet, so this exit has nothing to undo.
    if (!_lockDeviceWithErrorMessage(ZoStr("Another instance of crash report copying is probably running"))) return -24;
    OMDeviceRef omd = dev ? wendrel::WRDeviceGetOMDevice(dev) : nullptr;
    // This extra reference keeps the device alive through the steps below. Both ways out release
    // it, so a new early return must do so too.
    if (dev) wendrel::WRDeviceRetain(dev);
    setState(2);
    // These two flags record what still has to be undone. Each is set as soon as its step succeeds
    // and cleared once the normal path has undone it, so the failure code at the end does not
    // repeat finished work.
    bool connected = false, session = false;
    const char* failed = nullptr;
    if (!omd || OMDeviceConnect(omd) != 0) {
        // The comma expression sets the connected flag before the pairing check runs, so a failed
        // pairing still leads to OMDeviceDisconnect below.
        failed = "OMDeviceConnect";
    } else if ((connected = true), OMDeviceValidatePairing(omd) != 0) {
        failed = "OMDeviceValidatePairing";
    } else if (OMDeviceStartSession(omd) != 0) {
        failed = "OMDeviceStartSession";
    } else {
        session = true;
        Ref<ZoObject> version = OMDeviceCopyValue(omd, nullptr, ZoStr("ProductVersion"));
        Ref<ZoObject> name = OMDeviceCopyValue(omd, nullptr, ZoStr("ProductName"));
        setDeviceGeneration(cast<ZoString>(version.get()), cast<ZoString>(name.get()));
        if (supportsOTALogSubmission()) {
            Ref<ZoObject> submit = OMDeviceCopyValue(omd, ZoStr("com.ostrel.ParvexCrashCopy"), ZoStr("ShouldSubmit"));
            if (submit) {
                auto* n = cast<ZoNumber>(submit.get());
                // Over-the-air submission counts as on only for a real boolean true; a number or
                // text stored under the key gives false. When the key is absent the flag keeps its
                // earlier value, which is false after initWithTarget.
                _isUsingOTALogSubmission = n && n->isBoolean() && n->boolValue();
            }
        }
        OMDServiceConnectionRef mover = nullptr;
        if (OMDeviceSecureStartService(omd, ZoStr("com.ostrel.crashreportmover"), nullptr, &mover) != 0) {
            failed = "OMDeviceSecureStartService for root";
        } else {
            // The result is not used: a mover that stays silent costs the waiting time and a log
            // line, but the connection goes on. The mover's own connection is local to this branch
            // and is released right after.
            waitUntilCrashReportMoverFinished(mover);
            OMDServiceConnectionInvalidate(mover);
            OMDServiceConnectionRelease(mover);
            // This connection is kept in a member because the file connection runs over its
            // socket. From here on disconnect() is what releases it, on failure as well.
            if (OMDeviceSecureStartService(omd, ZoStr("com.ostrel.crashreportcopymobile"), nullptr, &_serviceConnection) !=
                0) {
                failed = "OMDeviceStartService for mobile";
            } else if (OFCConnectionCreate(nullptr, OMDServiceConnectionGetSocket(_serviceConnection), nullptr,
                                           &_mobileLogsConnection) != 0) {
                _mobileLogsConnection = nullptr;
                failed = "OFCConnectionOpen for mobile";
            } else {
                // The file connection was created from the bare socket, so when the service speaks
                // TLS it has to be given the same SSL object before any request is sent.
                if (SSL* ssl = OMDServiceConnectionGetSecureIOContext(_serviceConnection))
                    OFCConnectionSetSecureContext(_mobileLogsConnection, ssl);
                // The session is needed for reading values and starting services. The log
                // connection has its own socket by now, so session and device connection are
                // closed before copying starts.
                if (OMDeviceStopSession(omd) != 0) {
                    failed = "OMDeviceStopSession";
                } else {
                    session = false;
                    if (OMDeviceDisconnect(omd) != 0) failed = "OMDeviceDisconnect";
                    else connected = false;
                }
            }
        }
    }
    if (!failed) {
        if (dev) wendrel::WRDeviceRelease(dev);
        // This needs the open file connection, and it comes before state 3 is announced so that
        // the system info is already in place.
        populateRemoteSysInfo();
        setState(3);
        return 0;
    }
    CRLOG(3, "%s", failed);
    // The service connections are closed first, then the session, then the device connection, the
    // reverse of how they were opened. disconnect() also sets state 1 and gives the lock back.
    disconnect();
    if (session) OMDeviceStopSession(omd);
    if (connected) OMDeviceDisconnect(omd);
    if (dev) wendrel::WRDeviceRelease(dev);
    return -24;
}

// Waits for a few bytes from the mover service, about five seconds at the default time scale.
// Gives true when something was read, and false on timeout, closed connection or read error.
bool CrashReportCopierOFC::waitUntilCrashReportMoverFinished(OMDServiceConnectionRef service) {
    SSL* ssl = OMDServiceConnectionGetSecureIOContext(service);
    const int fd = ssl ? SSL_get_rfd(ssl) : OMDServiceConnectionGetSocket(service);
    if (fd < 0) return false;
    // One deadline for the whole wait, reading without blocking: a TLS
    // record without application data (a session ticket) is no answer.
#ifdef _WIN32
    // The library's sockets block: this wait alone does not.
    const SOCKET socket = static_cast<SOCKET>(fd);
    u_long on = 1;
    ::ioctlsocket(socket, FIONBIO, &on);
#else
    // The old flags are kept because they are put back after the loop. The loop leaves by break or
    // by its condition, never by return, so the restoring code is reached.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
#endif
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(5.0 * crashCopyTimeScale()));
    char buf[6] = {};
    int got = 0;
    bool failedRead = false;
    while (!failedRead && got <= 0) {
        // Bytes that OpenSSL has already taken off the socket do not wake poll, so with pending
        // data the wait is skipped and the read comes at once.
        const bool pending = ssl && SSL_pending(ssl) > 0;
        if (!pending) {
            // The remaining time is worked out anew on each wait, so interruptions and records
            // without data cannot stretch the total beyond the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
#ifdef _WIN32
            WSAPOLLFD p{socket, POLLIN, 0};
            const int r = ::WSAPoll(&p, 1, static_cast<int>(left));
#else
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
#endif
            if (r <= 0) break;
        }
        if (ssl) {
            const int n = SSL_read(ssl, buf, 5);
            if (n > 0) {
                got = n;
                break;
            }
            const int e = SSL_get_error(ssl, n);
            // No application data yet: go back to waiting for whatever time is left.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            CRLOG(3, "SSL_read returned error %d: %d", n, e);
            // OpenSSL keeps its errors in a queue per thread. Entries left there could make a
            // later SSL_get_error on this thread report a failure that is not its own.
            ERR_clear_error();
            failedRead = true;
        } else {
#ifdef _WIN32
            const int n = ::recv(socket, buf, 5, 0);
            const int error = n < 0 ? ::WSAGetLastError() : 0;
            const bool again = error == WSAEWOULDBLOCK || error == WSAEINTR;
#else
            const ssize_t n = ::recv(fd, buf, 5, 0);
            const int error = n < 0 ? errno : 0;
            const bool again = error == EAGAIN || error == EINTR;
#endif
            if (n > 0) {
                got = static_cast<int>(n);
                break;
            }
            // A read of 0 bytes means the peer closed the connection. It sets no error, so it does
            // not count as "again" and ends the wait as failed.
            if (again) continue;
            CRLOG(3, "SSL_read returned error %d: %d", static_cast<int>(n), error);
            failedRead = true;
        }
    }
#ifdef _WIN32
    u_long off = 0;
    ::ioctlsocket(socket, FIONBIO, &off);
#else
    ::fcntl(fd, F_SETFL, flags);
#endif
    if (got > 0) {
        // At most five bytes are read into six, and the terminator goes at index 4 or lower: a
        // five-byte answer is logged as its first four characters.
        buf[std::min(got, 4)] = '\0';
        CRLOG(5, "Got message from crash report mover: %s", buf);
        return true;
    }
    CRLOG(4, "Could not read response from crash_mover");
    return false;
}

// Takes the device's model from the file service's key and value list. A key matches by its first
// five letters, so "ModelX" would match as well, and the last match wins.
void CrashReportCopierOFC::populateRemoteSysInfo() {
    auto info = ZoMutableDictionary::dictionary();
    OFCKeyValueRef list = nullptr;
    if (_mobileLogsConnection && OFCDeviceInfoOpen(_mobileLogsConnection, &list) == 0) {
        const char* key = nullptr;
        const char* value = nullptr;
        while (OFCKeyValueRead(list, &key, &value) == 0 && key) {
            if (std::strncmp(key, "Model", 5) == 0 && value) info->setObject(ZoStr(value), "SysInfoMachineConfigKey");
        }
        OFCKeyValueClose(list);
    }
    // Set outside the query, so the dictionary is stored with at least this key even when the
    // device gave no information.
    info->setObject(ZoStr(""), "SysInfoSystemProfileKey");
    setDeviceSystemInfo(info);
}

// Can be called in any state and more than once, because each handle is cleared after its release.
// The file connection goes first since it uses the service connection's socket.
void CrashReportCopierOFC::disconnect() {
    if (_mobileLogsConnection) {
        OFCConnectionClose(_mobileLogsConnection);
        _mobileLogsConnection = nullptr;
    }
    if (_serviceConnection) {
        OMDServiceConnectionInvalidate(_serviceConnection);
        OMDServiceConnectionRelease(_serviceConnection);
        _serviceConnection = nullptr;
    }
    setState(1);
    _unlockDevice();
}

void CrashReportCopierOFC::resetLogPaths() {
    _haveLists = false;
    _mobileLogPaths.clear();
    _rootLogPaths.clear();
    _subdirPaths.clear();
    _symlinkPaths.clear();
}

// Lists the device once and keeps the result, so counting and then copying work on the same paths.
// The flag is set before the walk, so a root that cannot be opened also counts as listed until
// resetLogPaths.
void CrashReportCopierOFC::populateLogPaths() {
    if (_haveLists) return;
    resetLogPaths();
    _haveLists = true;
    addPathsInRemoteDirectory(".", &_mobileLogPaths, &_subdirPaths, &_symlinkPaths, true, _mobileLogsConnection);
}

// The suffix must not be longer than longerThan, or the subtraction would wrap around. Callers
// pass the suffix's own length, so a file named just ".anon" does not match.
static bool endsWith(const std::string& s, const char* suffix, std::size_t longerThan) {
    const std::size_t n = std::strlen(suffix);
    return s.size() > longerThan && s.compare(s.size() - n, n, suffix) == 0;
}

// Sorts the entries of one remote directory into files, directories and links, going into
// subdirectories if asked. An entry that cannot be examined is logged and skipped, and the rest
// are still listed.
void CrashReportCopierOFC::addPathsInRemoteDirectory(const std::string& directory, std::vector<std::string>* files,
                                                     std::vector<std::string>* dirs, std::vector<std::string>* links,
                                                     bool recursively, OFCConnectionRef connection, int depth) {
    OFCDirectoryRef dir = nullptr;
    if (!connection || OFCDirectoryOpen(connection, directory.c_str(), &dir) != 0) {
        CRLOG(3, "OFCDirectoryOpen on %s failed", directory.c_str());
        return;
    }
    const char* entry = nullptr;
    // All names are copied and the directory closed before any is handled, because the loop below
    // may remove entries and open subdirectories on the same connection.
    std::vector<std::string> names;
    while (OFCDirectoryRead(connection, dir, &entry) == 0 && entry) names.emplace_back(entry);
    OFCDirectoryClose(connection, dir);
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        // These kinds are neither copied, counted nor removed.
        if (endsWith(name, ".metriclog", 10) || endsWith(name, ".anon", 5) || endsWith(name, ".session", 8)) continue;
        const std::string full = directory + "/" + name;
        // A ".synced" name marks a log that an earlier run has copied. It never enters the lists;
        // it is deleted where the generation allows it and otherwise left.
        if (endsWith(name, ".synced", 7)) {
            if (shouldRemoveRemotePathWithSuffix("synced")) {
                CRLOG(6, "Removing .synced log: %s", full.c_str());
                if (!removeRemotePath(full, connection)) CRLOG(3, "Could not remove remote path at %s", full.c_str());
            }
            continue;
        }
        CRLOG(6, "Found a crash log: %s", full.c_str());
        OFCKeyValueRef info = nullptr;
        const int32_t status = OFCFileInfoOpen(connection, full.c_str(), &info);
        if (status != 0) {
            CRLOG(3, "Couldn't OFC open the file at %s: %d", full.c_str(), status);
            continue;
        }
        std::string type;
        const char* key = nullptr;
        const char* value = nullptr;
        while (OFCKeyValueRead(info, &key, &value) == 0 && key)
            if (std::strcmp(key, "st_ifmt") == 0 && value) type = value;
        OFCKeyValueClose(info);
        if (type.find("S_IFREG") != std::string::npos) {
            CRLOG(6, "Adding crash log %s", full.c_str());
            files->push_back(full);
        } else if (type.find("S_IFDIR") != std::string::npos) {
            // A directory is added before its contents, so parents stand ahead of children.
            // copyCrashReports relies on this order when it removes them from the back.
            dirs->push_back(full);
            // A handset tree deeper than this is not walked further.
            if (recursively && depth < 64)
                addPathsInRemoteDirectory(full, files, dirs, links, recursively, connection, depth + 1);
        } else if (type.find("S_IFLNK") != std::string::npos) {
            // Links are recorded but not entered, so a link to a parent directory cannot send the
            // walk in circles.
            links->push_back(full);
        }
    }
}

int32_t CrashReportCopierOFC::getNumberOfCrashReportsToCopy() {
    // Never over a missing or closed connection: connect first, or fail.
    if (!connectedNow() && connectToCrashReportCopyTarget() != 0) return -1;
    populateLogPaths();
    auto list = ZoMutableArray::array();
    for (auto& p : _mobileLogPaths) list->addObject(ZoStr(p));
    CRLOG(6, "Logs found: %@", list);
    // The total is kept in a member because copyCrashReports later checks it before announcing
    // that copying is finished.
    _totalLogs = static_cast<int32_t>(_mobileLogPaths.size() + _rootLogPaths.size());
    return _totalLogs;
}

// Copies one remote file into the local folder, keeping its subdirectories. True means that the
// whole file was written; localOut is filled in before the checks, so it is meaningful only
// together with true.
bool CrashReportCopierOFC::copyRemotePath(const std::string& remote, const ZoString* localFolder, bool,
                                          Ref<ZoString>* localOut, OFCConnectionRef connection) {
    OFCFileRef file = 0;
    if (OFCFileRefOpen(connection, remote.c_str(), kOFCModeRead, &file) != 0) {
        CRLOG(3, "OFCFileRefOpen on %s failed", remote.c_str());
        return false;
    }
    // The size the handset gives: a copy is whole only when it has all of it.
    long long expected = -1;
    OFCKeyValueRef info = nullptr;
    if (OFCFileInfoOpen(connection, remote.c_str(), &info) == 0) {
        const char* key = nullptr;
        const char* value = nullptr;
        while (OFCKeyValueRead(info, &key, &value) == 0 && key)
            if (std::strcmp(key, "st_size") == 0 && value) expected = std::strtoll(value, nullptr, 10);
        OFCKeyValueClose(info);
    }
    std::string relative = remote;
    // The listing starts at ".", so its paths begin with "./". Here "./A/x.ips" becomes "A/x.ips"
    // and lands in the subfolder A of the local folder.
    if (relative.rfind("./", 0) == 0 || relative.rfind(".\\", 0) == 0) relative.erase(0, 2);
    Ref<ZoString> clean = sanitizePath(ZoStr(relative));
    Ref<ZoString> local = ZoStr(localFolder->utf8() + "/" + clean->utf8());
    if (localOut) *localOut = local;
    // A name from the handset must not lead out of the device's folder.
    if (!pathLiesUnder(local->utf8(), localFolder->utf8())) {
        CRLOG(3, "Skipping %s: it would land outside %@", remote.c_str(), localFolder);
        OFCFileRefClose(connection, file);
        return false;
    }
    // The folder as the file system splits it: on Windows the cleaned name
    // holds "\" separators.
    wendrel::WREnsureDirectoryExists(ZoStr(utf8Path(fsPath(local->utf8()).parent_path())));
    // An existing copy of the same name is emptied and written anew. Mode 0600 lets only the owner
    // read a newly created log.
    const int fd = utf8_open(local->utf8().c_str(), kLocalCopyFlags, 0600);
    if (fd < 0) {
        // errno is saved at once, because the calls that follow may change it.
        const int e = errno;
        CRLOG(3, "Could not open file handle from file at \"%s\" %@ (%d/%s)", local->utf8().c_str(), local, e,
              std::strerror(e));
        OFCFileRefClose(connection, file);
        return false;
    }
    bool failed = false;
    long long written = 0;
    for (;;) {
        // The count goes in as the buffer's size and comes back as the bytes read, so it has to be
        // set again for every read.
        std::size_t n = _fileBuf.size();
        if (OFCFileRefRead(connection, file, _fileBuf.data(), &n) != 0) {
            CRLOG(3, "OFCFileRefRead on %s failed", remote.c_str());
            failed = true;
            break;
        }
        if (n == 0) break;  // the end; a short read is not
        std::size_t done = 0;
        while (done < n) {
            // write may take fewer bytes than offered, so the rest is offered again from where it
            // stopped.
            const ssize_t w = ::write(fd, _fileBuf.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                CRLOG(3, "fwrite to %@ failed: \"%s\"", local, std::strerror(errno));
                failed = true;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        if (failed) break;
        written += static_cast<long long>(n);
    }
    // Catches a stream that ends early without an error. For a size of 100000 the reads may give
    // 65536 and 34464; ending after the first leaves 65536 written and the copy fails. When the
    // device gave no size, this check is skipped.
    if (!failed && expected >= 0 && written != expected) {
        CRLOG(3, "OFCFileRefRead on %s failed", remote.c_str());
        failed = true;
    }
    CRLOG(6, "Done copying file to \"%@\"", local);
    ::close(fd);
    OFCFileRefClose(connection, file);
    if (failed) {
        // A partial file must not stay behind, where it could pass for a complete log. The false
        // result also keeps the caller from touching the remote original.
        RZFileManager::defaultManager()->removeFileAtPath(local);
        return false;
    }
    return true;
}

bool CrashReportCopierOFC::removeRemotePath(const std::string& remote, OFCConnectionRef connection) {
    return OFCRemovePath(connection, remote.c_str()) == 0;
}

bool CrashReportCopierOFC::renameRemotePath(const std::string& from, const std::string& to,
                                            OFCConnectionRef connection) {
    return OFCRenamePath(connection, from.c_str(), to.c_str()) == 0;
}

// The order matters: the log is copied whole and processed before the remote file is deleted or
// renamed. A failed copy returns early, so the original stays for a later run.
void CrashReportCopierOFC::copyAndProcessRemotePath(const std::string& remote, OFCConnectionRef connection) {
    const std::string name = remote.substr(remote.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // The listing already drops names such as "x.ips.synced"; a file named just ".synced" gets
    // past it and is stopped here.
    if (supportsOTALogSubmission() && extension == "synced") return;
    Ref<ZoString> local;
    if (!copyRemotePath(remote, localCrashLogPath(), true, &local, connection)) return;
    processAndAddCopiedLog(local, ZoStr(remote));
    if (shouldRemoveRemotePathWithSuffix(extension)) {
        if (!removeRemotePath(remote, connection)) CRLOG(3, "Could not remove remote path at %s", remote.c_str());
    } else {
        // "./x.ips" becomes "./x.ips.synced", which the next listing recognises and does not copy
        // again.
        const std::string to = remote + ".synced";
        if (!renameRemotePath(remote, to, connection))
            CRLOG(3, "Could not rename remote path '%s' to '%s'", remote.c_str(), to.c_str());
    }
}

// Returns 1 when copying is switched off, -24 when no connection can be made, and otherwise 0,
// even if single files failed or the run was cancelled.
int32_t CrashReportCopierOFC::copyCrashReports() {
    // A cancel ends only the operation it came during.
    _copyCanceled = false;
    if (!shouldCopyCrashLogs()) {
        CRLOG(3, "Crash log copying has been disabled by default. Refusing to copy crash logs.");
        return 1;
    }
    if (!connectedNow() && connectToCrashReportCopyTarget() != 0) return -24;
    setState(5);
    populateLogPaths();
    for (const std::string& path : _mobileLogPaths) {
        // Cancelling is checked between files, so a file already being copied is finished first.
        if (_copyCanceled) break;
        copyAndProcessRemotePath(path, _mobileLogsConnection);
    }
    // Links go before directories, since a link left inside would keep its directory from being
    // empty.
    for (auto it = _symlinkPaths.rbegin(); it != _symlinkPaths.rend() && !_copyCanceled; ++it) {
        if (shouldRemoveRemoteSymlinks() && !removeRemotePath(*it, _mobileLogsConnection))
            CRLOG(3, "Could not remove remote symlink at %s", it->c_str());
    }
    // Walking backwards removes children before parents: with "./A" and "./A/B" in the list,
    // "./A/B" goes first.
    for (auto it = _subdirPaths.rbegin(); it != _subdirPaths.rend() && !_copyCanceled; ++it) {
        const std::string last = it->substr(it->rfind('/') + 1);
        if (shouldRemoveRemoteDirectory(last) && !removeRemotePath(*it, _mobileLogsConnection))
            CRLOG(3, "Could not remove remote directory at %s", it->c_str());
    }
    resetLogPaths();
    // The total comes from getNumberOfCrashReportsToCopy or setTotalLogs, not from the loop above.
    // It starts at -1, so without either call nothing is posted.
    if (_totalLogs > 0) {
        Ref<ZoDictionary> info =
            _deviceNameValue ? ZoDictionary::dictionaryWithPairs({{ZoStr("deviceName").get(), _deviceNameValue.get()}})
                             : nullptr;
        ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(ZoStr("PXCrashReporterDidFinishCopying"),
                                                                               nullptr, info, true);
    }
    return 0;
}

}  // namespace crashcopy
