/*
 * Stores, reads, lists and removes files below a root folder under paths named by a handset. Each
 * operation first passes the path through refusalOfHandsetPath, then walks the folders on the way
 * with openParent, and only then touches the last component. An incoming file grows in a temporary
 * file beside its destination; partials_ remembers it from its first piece until the last piece
 * puts it in place or abandon() deletes it. Windows works with checked path strings, POSIX with
 * folder descriptors and calls relative to them. Nothing here takes a lock, so the owner has to
 * serialise calls that change partials_.
 */
#include "WRBackupFiles.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

#include "WRFileIO.hpp"

#include "wendrel/Wendrel.hpp"

namespace wendrel::detail {

using zo::ZoStr;

namespace {

// Temporary files of pieces start with this; handset names may not.
constexpr const char* kPartPrefix = ".wrpart.";

// Splits at each "/" and keeps empty parts, so the caller can refuse them: "a//b" gives "a", "",
// "b". The result holds at least one element, even for an empty path, which is what makes
// parts.back() valid in the callers.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // The "<=" matters for a trailing slash: for "a/" the second round starts at pos 2, equal to
    // the size, and adds the empty last part.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

std::string sysError(const std::string& what, int e) { return what + ": " + std::strerror(e); }

#ifdef _WIN32
// Names Windows gives to devices, with any extension, and names it trims.
bool reservedOnWindows(const std::string& part) {
    // back() needs a part that is not empty; refusalOfHandsetPath tests for that before it calls
    // this.
    if (part.back() == '.' || part.back() == ' ') return true;
    // The device name is what stands before the first dot, without trailing spaces and in upper
    // case: "com1.txt" becomes "COM1" and is refused, while "COM10" has five characters and
    // passes.
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '0' &&
           base[3] <= '9';
}

// The folder holding the last component, each folder on the way checked to
// be a real one (no link or junction) below the root; made on the way when
// `create`. Empty otherwise. The walk checks names, so a folder swapped for
// a junction between the check and the use is not caught as on POSIX,
// where every step is opened relative to the last.
std::string openParent(const std::string& root, const std::vector<std::string>& parts, bool create, std::string* why) {
    if (create && WREnsureDirectoryExists(ZoStr(root)) != kWRSuccess) {
        *why = "the root directory " + root + " cannot be made";
        return {};
    }
    if (!folderExists(root)) {
        *why = "the root directory " + root + " cannot be opened";
        return {};
    }
    std::string dir = root;
    // Stops before the last component, which is the caller's to open: "a/b/c" walks a and b, and a
    // bare "c" returns the root itself.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string next = dir + "/" + parts[i];
        int err = 0;
        PathKind kind = pathKind(next, &err);
        if (kind == PathKind::None && create) {
            // EEXIST is accepted because something else may have made the name since the check;
            // the kind is read again below, so a link or file of that name is still refused.
            if (const int e = makeFolder(next); e != 0 && e != EEXIST) {
                *why = sysError("cannot make the folder " + parts[i], e);
                return {};
            }
            kind = pathKind(next, &err);
        }
        if (kind != PathKind::Folder) {
            *why = kind == PathKind::None ? sysError("cannot open the folder " + parts[i], err)
                                          : "the folder " + parts[i] + " is a link or no folder";
            return {};
        }
        dir = next;
    }
    return dir;
}
#else
// The folder holding the last component, opened without following a link
// anywhere below the root; made on the way when `create`. -1 otherwise.
int openParent(const std::string& root, const std::vector<std::string>& parts, bool create, std::string* why) {
    // The root is the computer's own choice; a missing one is made for writes.
    if (create && WREnsureDirectoryExists(ZoStr(root)) != kWRSuccess) {
        *why = "the root directory " + root + " cannot be made";
        return -1;
    }
    // Opened without O_NOFOLLOW, so the root itself may be a link; the ban on links starts with
    // the first component below it. The descriptor returned at the end belongs to the caller, who
    // has to close it.
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *why = sysError("the root directory " + root + " cannot be opened", errno);
        return -1;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Opening relative to the folder already held means a parent swapped for a link in the
        // meantime cannot redirect the walk.
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // New folders are open to their owner alone. EEXIST is no failure: the second openat
            // decides whether what is there now is a real folder.
            if (::mkdirat(dir, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
                *why = sysError("cannot make the folder " + parts[i], errno);
                ::close(dir);
                return -1;
            }
            next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // A link can show up as ELOOP or as ENOTDIR when O_NOFOLLOW and O_DIRECTORY are combined,
        // so both give the same text. The message is built before close(), which may change errno.
        if (next < 0) {
            *why = errno == ELOOP || errno == ENOTDIR ? "the folder " + parts[i] + " is a link or no folder"
                                                      : sysError("cannot open the folder " + parts[i], errno);
            ::close(dir);
            return -1;
        }
        ::close(dir);
        // Just one folder stays open at a time; the parent was closed above once its child was
        // open.
        dir = next;
    }
    return dir;
}
#endif

}  // namespace

// Looks at the text alone, without touching the disk. The checks on single bytes come first, then
// those on components, and the first rule broken gives the reason.
std::string refusalOfHandsetPath(const std::string& path) {
    if (path.empty()) return "an empty path";
    if (path[0] == '/') return "an absolute path";
    for (unsigned char c : path) {
        // The unsigned type lets the bytes of UTF-8 names through: as signed values they would be
        // negative and count as below 0x20.
        if (c < 0x20 || c == 0x7f) return "a path with a control character";
        if (c == '\\' || c == ':') return "a path with a \"\\\" or \":\"";
#ifdef _WIN32
        // strchr would also match a zero byte with the end of the list, but control characters
        // have been refused above.
        if (std::strchr("<>\"|?*", static_cast<char>(c))) return "a path with a character Windows refuses in names";
#endif
    }
    for (const std::string& part : components(path)) {
        if (part.empty() || part == "." || part == "..") return "a path with an empty, \".\" or \"..\" component";
        // Tested on each component, not just the last, so a request cannot reach a file that is
        // still being received.
        if (part.rfind(kPartPrefix, 0) == 0) return "a path naming a temporary file";
#ifdef _WIN32
        if (reservedOnWindows(part)) return "a path with a name Windows reserves";
#endif
    }
    return {};
}

#ifdef _WIN32

// The first piece of a destination opens its temporary file, later ones find it in partials_ by
// the same dest text. Pieces may have any offset from 0 up, since each is written at its own
// place.
bool BackupFiles::writePiece(const std::string& root, const std::string& dest, const std::uint8_t* bytes,
                             std::size_t length, long long offset, bool last, std::string* why) {
    if (std::string r = refusalOfHandsetPath(dest); !r.empty()) {
        *why = r;
        return false;
    }
    if (offset < 0) {
        *why = "a negative piece offset";
        return false;
    }
    auto it = std::find_if(partials_.begin(), partials_.end(), [&](const Partial& p) { return p.dest == dest; });
    if (it == partials_.end()) {
        const std::vector<std::string> parts = components(dest);
        Partial p;
        p.dest = dest;
        p.dirPath = openParent(root, parts, true, why);
        if (p.dirPath.empty()) return false;
        // For "docs/a.txt" the temporary file is "docs/.wrpart.a.txt". Staying in the same folder
        // keeps the final step a rename and not a copy.
        p.tempName = kPartPrefix + parts.back();
        int err = 0;
        // Truncating clears what an earlier, interrupted run may have left under the same
        // temporary name.
        p.fd = fileOpen(p.dirPath + "/" + p.tempName, kFileWrite | kFileCreate | kFileTruncate | kFileNoFollow, &err);
        if (p.fd < 0) {
            *why = sysError("cannot make a temporary file for " + dest, err);
            return false;
        }
        // Added once the file is open, so the entries in partials_ have a descriptor that
        // abandon() can close.
        partials_.push_back(std::move(p));
        it = partials_.end() - 1;
    }
    int err = 0;
    if (!fileWriteAllAt(it->fd, bytes, length, offset, &err)) {
        *why = sysError("cannot write " + dest, err);
        return false;
    }
    if (!last) return true;
    // The entry leaves partials_ before the finishing steps, so whatever their outcome, a later
    // piece for the same destination starts a new temporary file.
    Partial done = std::move(*it);
    partials_.erase(it);
    // The data is synced before the rename, so the final name is not given to contents that have
    // not reached the disk. The file is closed first as well, since Windows can refuse to rename
    // an open one.
    bool ok = fileSync(done.fd);
    fileClose(done.fd);
    const std::string temp = done.dirPath + "/" + done.tempName;
    // fileSync reports just success or failure, so EIO stands in as the error when it fails, and
    // the rename is then skipped.
    int e = ok ? renamePath(temp, done.dirPath + "/" + components(dest).back()) : EIO;
    if (e != 0) {
        *why = sysError("cannot put " + dest + " in place", e);
        removePath(temp, false);
        return false;
    }
    return true;
}

// Runs from the destructor and whenever the connection closes its socket. With no entries it does
// nothing, so calling it again is harmless.
void BackupFiles::abandon() {
    for (Partial& p : partials_) {
        fileClose(p.fd);
        removePath(p.dirPath + "/" + p.tempName, false);
    }
    partials_.clear();
}

int BackupFiles::openForReading(const std::string& root, const std::string& path, std::string* why) const {
    if (std::string r = refusalOfHandsetPath(path); !r.empty()) {
        *why = r;
        return -1;
    }
    const std::vector<std::string> parts = components(path);
    // Nothing is created on the way for a read; a missing folder is an error, and openParent has
    // already filled in why.
    const std::string dir = openParent(root, parts, false, why);
    if (dir.empty()) return -1;
    int err = 0;
    const int fd = fileOpen(dir + "/" + parts.back(), kFileRead | kFileNoFollow, &err);
    if (fd < 0) {
        *why = err == ELOOP ? path + " is a link" : err == EISDIR ? path + " is no regular file"
                                                                  : sysError("cannot open " + path, err);
        return -1;
    }
    // The open descriptor is examined and not the path, so the file checked is the file read. On
    // success the caller has to close the descriptor.
    if (!fileIsRegular(fd, nullptr)) {
        *why = path + " is no regular file";
        fileClose(fd);
        return -1;
    }
    return fd;
}

// The listed folder has to lie below the root: the empty path and "." are refused, so the root
// itself cannot be listed. The names are bare, without the path.
bool BackupFiles::list(const std::string& root, const std::string& path, std::vector<std::string>* names,
                       std::string* why) const {
    if (std::string r = refusalOfHandsetPath(path); !r.empty()) {
        *why = r;
        return false;
    }
    const std::vector<std::string> parts = components(path);
    const std::string dir = openParent(root, parts, false, why);
    if (dir.empty()) return false;
    const std::string folder = dir + "/" + parts.back();
    int err = 0;
    const PathKind kind = pathKind(folder, &err);
    if (kind != PathKind::Folder) {
        *why = kind == PathKind::None ? sysError("cannot list " + path, err) : "cannot list " + path + ": no folder";
        return false;
    }
    // Collected apart first, so the caller's vector is left alone when the listing fails.
    // Temporary files are then filtered out, as requests may not name them either.
    std::vector<std::string> all;
    if (const int e = folderNames(folder, &all); e != 0) {
        *why = sysError("cannot list " + path, e);
        return false;
    }
    names->clear();
    for (const std::string& n : all)
        if (n.rfind(kPartPrefix, 0) != 0) names->push_back(n);
    std::sort(names->begin(), names->end());
    return true;
}

bool BackupFiles::remove(const std::string& root, const std::string& path, std::string* why) const {
    if (std::string r = refusalOfHandsetPath(path); !r.empty()) {
        *why = r;
        return false;
    }
    const std::vector<std::string> parts = components(path);
    const std::string dir = openParent(root, parts, false, why);
    if (dir.empty()) return false;
    const std::string target = dir + "/" + parts.back();
    int err = 0;
    const PathKind kind = pathKind(target, &err);
    // A link goes itself; what it leads to stays.
    int e = kind == PathKind::None ? err : removePath(target, kind == PathKind::Folder);
    // Links to folders, such as junctions, are removed as folders on Windows. The kind does not
    // say which sort of link it is, so the file removal is tried first and this second.
    if (e != 0 && kind == PathKind::Link) e = removePath(target, true);
    if (e != 0) {
        *why = sysError("cannot remove " + path, e);
        return false;
    }
    return true;
}

#else

bool BackupFiles::writePiece(const std::string& root, const std::string& dest, const std::uint8_t* bytes,
                             std::size_t length, long long offset, bool last, std::string* why) {
    if (std::string r = refusalOfHandsetPath(dest); !r.empty()) {
        *why = r;
        return false;
    }
    if (offset < 0) {
        *why = "a negative piece offset";
        return false;
    }
    // A destination is recognised by its exact text, which is why later pieces have to repeat the
    // dest of the first.
    auto it = std::find_if(partials_.begin(), partials_.end(), [&](const Partial& p) { return p.dest == dest; });
    if (it == partials_.end()) {
        const std::vector<std::string> parts = components(dest);
        Partial p;
        p.dest = dest;
        // The folder descriptor stays open until the file is finished or abandoned, so the rename
        // or unlink happens in the very folder where the temporary file was made, even if that
        // folder has been moved.
        p.dirFd = openParent(root, parts, true, why);
        if (p.dirFd < 0) return false;
        p.tempName = kPartPrefix + parts.back();
        // O_TRUNC discards remains of an interrupted transfer, O_NOFOLLOW refuses a link planted
        // under the temporary name, and 0600 keeps the file to its owner.
        p.fd = ::openat(p.dirFd, p.tempName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (p.fd < 0) {
            *why = sysError("cannot make a temporary file for " + dest, errno);
            ::close(p.dirFd);
            return false;
        }
        partials_.push_back(std::move(p));
        it = partials_.end() - 1;
    }
    off_t at = static_cast<off_t>(offset);
    // pwrite may take less than asked. With 1000 bytes at offset 4096 and 600 taken, the next
    // round writes 400 at 4696. A length of 0 skips the loop, so an empty last piece can finish a
    // file and bytes may then be null.
    while (length > 0) {
        const ssize_t n = ::pwrite(it->fd, bytes, length, at);
        if (n <= 0) {
            *why = sysError("cannot write " + dest, errno);
            return false;
        }
        bytes += n;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    if (!last) return true;
    // Taken out of partials_ first: from here on this function closes both descriptors itself, and
    // abandon() must not do so a second time.
    Partial done = std::move(*it);
    partials_.erase(it);
    // Synced before the rename, so a crash does not leave the final name on data that was not yet
    // stored.
    bool ok = ::fsync(done.fd) == 0;
    ::close(done.fd);
    const std::string name = components(dest).back();
    // renameat replaces an existing file of that name in one step; a reader sees either the old
    // file or the complete new one.
    if (ok && ::renameat(done.dirFd, done.tempName.c_str(), done.dirFd, name.c_str()) != 0) ok = false;
    if (!ok) {
        *why = sysError("cannot put " + dest + " in place", errno);
        ::unlinkat(done.dirFd, done.tempName.c_str(), 0);
    }
    ::close(done.dirFd);
    return ok;
}

void BackupFiles::abandon() {
    for (Partial& p : partials_) {
        ::close(p.fd);
        ::unlinkat(p.dirFd, p.tempName.c_str(), 0);
        ::close(p.dirFd);
    }
    partials_.clear();
}

int BackupFiles::openForReading(const std::string& root, const std::string& path, std::string* why) const {
    if (std::string r = refusalOfHandsetPath(path); !r.empty()) {
        *why = r;
        return -1;
    }
    const std::vector<std::string> parts = components(path);
    const int dir = openParent(root, parts, false, why);
    if (dir < 0) return -1;
    const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Kept before close(), which may overwrite errno and with it the reason reported below.
    const int e = errno;
    ::close(dir);
    if (fd < 0) {
        *why = e == ELOOP ? path + " is a link" : sysError("cannot open " + path, e);
        return -1;
    }
    struct stat st {};
    // O_NOFOLLOW rules out links but not folders or devices, so the type is asked of the
    // descriptor that will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = path + " is no regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool BackupFiles::list(const std::string& root, const std::string& path, std::vector<std::string>* names,
                       std::string* why) const {
    if (std::string r = refusalOfHandsetPath(path); !r.empty()) {
        *why = r;
        return false;
    }
    const std::vector<std::string> parts = components(path);
    const int dir = openParent(root, parts, false, why);
    if (dir < 0) return false;
    const int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(dir);
    if (fd < 0) {
        *why = sysError("cannot list " + path, e);
        return false;
    }
    // On success the stream takes over fd and closedir() closes it; on failure fd is still ours
    // and has to be closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        *why = sysError("cannot list " + path, errno);
        ::close(fd);
        return false;
    }
    names->clear();
    while (dirent* ent = ::readdir(d)) {
        const std::string n = ent->d_name;
        if (n == "." || n == ".." || n.rfind(kPartPrefix, 0) == 0) continue;
        names->push_back(n);
    }
    ::closedir(d);
    // readdir gives names in no particular order; sorting makes the reply repeatable.
    std::sort(names->begin(), names->end());
    return true;
}

bool BackupFiles::remove(const std::string& root, const std::string& path, std::string* why) const {
    if (std::string r = refusalOfHandsetPath(path); !r.empty()) {
        *why = r;
        return false;
    }
    const std::vector<std::string> parts = components(path);
    const int dir = openParent(root, parts, false, why);
    if (dir < 0) return false;
    // Without AT_REMOVEDIR this removes a file, or a link itself and not its target.
    int rc = ::unlinkat(dir, parts.back().c_str(), 0);
    // A folder makes the first call fail with EISDIR on Linux and EPERM on other systems. The
    // second call removes it if it is empty; a folder with contents fails and stays.
    if (rc != 0 && (errno == EISDIR || errno == EPERM)) rc = ::unlinkat(dir, parts.back().c_str(), AT_REMOVEDIR);
    const int e = errno;
    ::close(dir);
    if (rc != 0) {
        *why = sysError("cannot remove " + path, e);
        return false;
    }
    return true;
}

#endif

}  // namespace wendrel::detail
