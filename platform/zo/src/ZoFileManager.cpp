/*
 * Creates, lists, describes, copies, moves and deletes files and folders named by ZoString paths,
 * with one set of method bodies for Windows and another for POSIX systems. Path arguments pass
 * through usable before they reach the system, and failures come back as false or a null Ref. Copy
 * and move refuse a destination that exists, and a failed copy is cleared away again. On POSIX,
 * listNames, removeTree, copyFile and copyTree do the recursive work, and a move falls back on
 * them when a rename would cross file systems. The methods use no member data; results depend on
 * the file system alone.
 */
#include "zo/ZoFileManager.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <string>
#include <vector>

#include "zo/ZoDate.hpp"
#include "zo/ZoNumber.hpp"

namespace zo {

// This is a dictionary key, and the four constants after it are the values stored under it.
// ZoFileSize and those below it are further keys.
const ZoConstantString ZoFileType("ZoFileType");
const ZoConstantString ZoFileTypeRegular("ZoFileTypeRegular");
const ZoConstantString ZoFileTypeDirectory("ZoFileTypeDirectory");
const ZoConstantString ZoFileTypeSymbolicLink("ZoFileTypeSymbolicLink");
const ZoConstantString ZoFileTypeUnknown("ZoFileTypeUnknown");
const ZoConstantString ZoFileSize("ZoFileSize");
const ZoConstantString ZoFileCreationDate("ZoFileCreationDate");
const ZoConstantString ZoFileModificationDate("ZoFileModificationDate");
const ZoConstantString ZoFilePosixPermissions("ZoFilePosixPermissions");

namespace {

// Gatekeeper for path arguments. System calls take C strings that end at the first NUL, so a path
// with a NUL in the middle would silently act on the shorter name before it; such a path is
// refused, as are null and empty ones. The helpers below dereference the pointer, so this check
// has to come first.
bool usable(const ZoString* p) {
    if (!p || p->length() == 0) return false;
    return p->utf8().find('\0') == std::string::npos;
}

}  // namespace

#ifdef _WIN32
// Windows: the standard library's file system calls, and the system's own
// attribute read for the dates. No links are made or followed here.
namespace {
namespace fs = std::filesystem;

// The char8_t string tells fs::path that the bytes are UTF-8. Built from a plain char string, the
// path would be read in the system's narrow code page and non-ASCII names would change.
fs::path pathOf(const ZoString* p) {
    const std::string u = p->utf8();
    return fs::path(std::u8string(u.begin(), u.end()));
}

// Looks at the name itself rather than what it points to, so a link whose target is gone still
// counts as taken.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A FILETIME counts 100-nanosecond ticks from the start of 1601, split into two 32-bit halves.
// Dividing by 1e7 gives seconds, and the subtraction moves the origin to 1970: 134774 days of
// 86400 seconds lie between the two. For example, 116444736000000000 ticks give 0.
double unixSeconds(const FILETIME& t) {
    const unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<double>(ticks) / 1e7 - 11644473600.0;
}
}  // namespace

ZoFileManager* ZoFileManager::defaultManager() {
    // Initialized once even when several threads arrive together, and not deleted here, so the
    // pointer stays good while other static objects are torn down at exit.
    static ZoFileManager* shared = new ZoFileManager();
    return shared;
}

bool ZoFileManager::fileExistsAtPath(const ZoString* path) const {
    std::error_code ec;
    return usable(path) && fs::exists(pathOf(path), ec);
}

bool ZoFileManager::removeFileAtPath(const ZoString* path) const {
    // remove_all treats a missing path as success with nothing removed, so absence has to be
    // tested here for the method to return false.
    if (!usable(path) || !present(pathOf(path))) return false;
    std::error_code ec;
    fs::remove_all(pathOf(path), ec);
    return !ec;
}

bool ZoFileManager::copyPath(const ZoString* source, const ZoString* destination) const {
    if (!usable(source) || !usable(destination) || present(pathOf(destination))) return false;
    std::error_code ec;
    fs::copy(pathOf(source), pathOf(destination), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) return true;
    // The destination was absent at the check above, so what is cleared here is the partial copy.
    // The result is false whether or not this cleanup works.
    fs::remove_all(pathOf(destination), ec);
    return false;
}

// MOVEFILE_COPY_ALLOWED lets the system move a file to another volume by copying and deleting it.
// It does not do so for folders, so moving a folder across volumes returns false.
bool ZoFileManager::movePath(const ZoString* source, const ZoString* destination) const {
    if (!usable(source) || !usable(destination)) return false;
    const fs::path from = pathOf(source), to = pathOf(destination);
    if (!present(from) || present(to)) return false;
    // No replacing: the system's move refuses an existing name.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED)) return true;
    return false;
}

Ref<ZoArray> ZoFileManager::directoryContentsAtPath(const ZoString* path) const {
    if (!usable(path)) return nullptr;
    std::error_code ec;
    std::vector<std::string> names;
    // Both opening the folder and stepping through it report into ec. A failed step also ends the
    // loop, so the check after it is what tells an error (null) from a folder with no entries (an
    // empty array).
    for (fs::directory_iterator it(pathOf(path), ec), end; !ec && it != end; it.increment(ec)) {
        const std::u8string n = it->path().filename().u8string();
        names.emplace_back(n.begin(), n.end());
    }
    if (ec) return nullptr;
    // The system's listing order is unspecified; sorting by UTF-8 bytes makes the result
    // repeatable.
    std::sort(names.begin(), names.end());
    auto out = ZoMutableArray::array();
    for (const auto& n : names) out->addObject(ZoStr(n).get());
    return out;
}

Ref<ZoDictionary> ZoFileManager::fileAttributesAtPath(const ZoString* path, bool) const {
    if (!usable(path)) return nullptr;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesExW(pathOf(path).c_str(), GetFileExInfoStandard, &info)) return nullptr;
    const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    // The link test comes first because a link to a folder carries the directory bit as well.
    const ZoConstantString* type = link ? &ZoFileTypeSymbolicLink : folder ? &ZoFileTypeDirectory : &ZoFileTypeRegular;
    const bool readOnly = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    // Windows has no POSIX mode, so one is made up from the read-only bit: a writable file reports
    // 0666, a read-only folder 0555.
    const unsigned mode = folder ? (readOnly ? 0555 : 0777) : (readOnly ? 0444 : 0666);
    auto a = ZoMutableDictionary::dictionary();
    a->setObject(type->get(), ZoFileType.get());
    // The size arrives in two 32-bit halves. A high half of 1 with a low half of 0 is 4294967296
    // bytes.
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    a->setObject(ZoNumber::numberWithUnsignedLongLong(size).get(), ZoFileSize.get());
    a->setObject(ZoDate::dateWithTimeIntervalSince1970(unixSeconds(info.ftCreationTime)).get(), ZoFileCreationDate.get());
    a->setObject(ZoDate::dateWithTimeIntervalSince1970(unixSeconds(info.ftLastWriteTime)).get(),
                 ZoFileModificationDate.get());
    a->setObject(ZoNumber::numberWithUnsignedInt(mode).get(), ZoFilePosixPermissions.get());
    return a;
}

// Makes one level only: a missing parent or a name already in use gives false. The attributes
// argument is ignored.
bool ZoFileManager::createDirectoryAtPath(const ZoString* path, const ZoDictionary*) const {
    // The folder's access comes from its parent's list: no mode here.
    return usable(path) && CreateDirectoryW(pathOf(path).c_str(), nullptr);
}

#else
namespace {

// Collects the whole listing and closes the stream before returning. The recursive callers can
// therefore delete entries without disturbing a listing in progress, and a deep tree does not hold
// one open stream per level.
bool listNames(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Letting these two through would send removeTree and copyTree back into the same folder
        // or up into its parent.
        if (n != "." && n != "..") out.push_back(std::move(n));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return true;
}

// Deletes depth first, since rmdir accepts only an empty folder. lstat makes a link to a folder
// count as a link, so the link is unlinked and the folder it points to keeps its contents.
bool removeTree(const std::string& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (!listNames(p, names)) return false;
        bool ok = true;
        // The recursive call stands before ok so that && cannot skip it: after one failure the
        // remaining entries are still removed, and the result stays false.
        for (const auto& n : names) ok = removeTree(p + "/" + n) && ok;
        return ok && rmdir(p.c_str()) == 0;
    }
    return unlink(p.c_str()) == 0;
}

// Copies bytes and permission bits into a new file. O_EXCL makes the open fail on an existing
// name, and the early return then keeps the unlink at the end from touching a file this call did
// not create. O_NOFOLLOW covers a source replaced by a link after copyTree examined it. The mode
// given to open is still narrowed by the process umask.
bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file and a good finish; a negative count is a real error, as
        // interrupted reads were retried above.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take only part of the buffer. With n = 65536 and a first write of 40000, the
        // next pass sends the remaining 25536 bytes from offset 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    close(in);
    // Some file systems report a delayed write error only at close, so its result decides success
    // too.
    if (close(out) != 0) ok = false;
    if (!ok) unlink(to.c_str());
    return ok;
}

// Copies a link as a link, a folder with its contents and a regular file by its bytes; other
// kinds, such as sockets and devices, make the copy fail. It stops at the first failure and leaves
// what it has made, so the callers clear the destination.
bool copyTree(const std::string& from, const std::string& to) {
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        // st_size is normally the length of the target text, but some file systems report 0 for
        // links, hence the 4096 fallback. readlink adds no terminator, so the string below is
        // built from the returned count.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
        ssize_t n = readlink(from.c_str(), target.data(), target.size() - 1);
        if (n < 0) return false;
        return symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) == 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(to.c_str(), st.st_mode & 07777) != 0) return false;
        std::vector<std::string> names;
        if (!listNames(from, names)) return false;
        for (const auto& n : names)
            if (!copyTree(from + "/" + n, to + "/" + n)) return false;
        return true;
    }
    if (S_ISREG(st.st_mode)) return copyFile(from, to, st.st_mode);
    return false;
}

}  // namespace

ZoFileManager* ZoFileManager::defaultManager() {
    static ZoFileManager* shared = new ZoFileManager();
    return shared;
}

bool ZoFileManager::fileExistsAtPath(const ZoString* path) const {
    struct stat st {};
    // stat follows links, so a link whose target is missing does not exist here, although copyPath
    // and movePath, which use lstat, treat its name as taken.
    return usable(path) && stat(path->UTF8String(), &st) == 0;
}

bool ZoFileManager::removeFileAtPath(const ZoString* path) const {
    return usable(path) && removeTree(path->utf8());
}

bool ZoFileManager::copyPath(const ZoString* source, const ZoString* destination) const {
    if (!usable(source) || !usable(destination)) return false;
    struct stat st {};
    if (lstat(destination->UTF8String(), &st) == 0) return false;
    if (copyTree(source->utf8(), destination->utf8())) return true;
    // The name was free at the lstat above, so this clears the partial copy.
    removeTree(destination->utf8());
    return false;
}

// Tries the cheapest way first: an atomic rename that refuses an existing name, then link or plain
// rename where that call is unsupported, and finally copy and delete across file systems.
bool ZoFileManager::movePath(const ZoString* source, const ZoString* destination) const {
    if (!usable(source) || !usable(destination)) return false;
    const char* from = source->UTF8String();
    const char* to = destination->UTF8String();
    struct stat st {};
    if (lstat(from, &st) != 0 || lstat(to, &st) == 0) return false;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    // errno is saved at once, since later calls may overwrite it. From here on, why holds the
    // latest reason and decides whether the copy below is tried.
    int why = errno;
    // EINVAL also comes from moving a folder into its own subfolder. The plain rename then fails
    // with EINVAL again and the EXDEV test below returns false.
    if (why == EINVAL || why == ENOSYS) {
        // A file system without the no-replace rename: a file is linked in
        // place (which fails on an existing name), a folder renamed after
        // the check above.
        struct stat src {};
        if (lstat(from, &src) != 0) return false;
        if (!S_ISDIR(src.st_mode)) {
            if (link(from, to) == 0) return unlink(from) == 0;
            why = errno;
            if (why != EXDEV) return false;
        } else {
            if (rename(from, to) == 0) return true;
            why = errno;
        }
    }
    if (why != EXDEV) return false;
    // Another file system: copy, then remove the source.
    if (!copyTree(source->utf8(), destination->utf8())) {
        removeTree(destination->utf8());
        return false;
    }
    // The source is deleted only after the whole copy succeeded, so a failed copy leaves it
    // complete.
    return removeTree(source->utf8());
}

Ref<ZoArray> ZoFileManager::directoryContentsAtPath(const ZoString* path) const {
    if (!usable(path)) return nullptr;
    std::vector<std::string> names;
    if (!listNames(path->utf8(), names)) return nullptr;
    auto out = ZoMutableArray::array();
    for (const auto& n : names) out->addObject(ZoStr(n).get());
    return out;
}

Ref<ZoDictionary> ZoFileManager::fileAttributesAtPath(const ZoString* path, bool traverseLink) const {
    if (!usable(path)) return nullptr;
    struct stat st {};
    // With traverseLink the attributes are those of the link's target, and a broken link gives
    // null; without it they are those of the link itself.
    if ((traverseLink ? stat(path->UTF8String(), &st) : lstat(path->UTF8String(), &st)) != 0) return nullptr;
    const ZoConstantString* type = &ZoFileTypeUnknown;
    if (S_ISREG(st.st_mode)) type = &ZoFileTypeRegular;
    else if (S_ISDIR(st.st_mode)) type = &ZoFileTypeDirectory;
    else if (S_ISLNK(st.st_mode)) type = &ZoFileTypeSymbolicLink;
    auto a = ZoMutableDictionary::dictionary();
    a->setObject(type->get(), ZoFileType.get());
    a->setObject(ZoNumber::numberWithUnsignedLongLong(static_cast<unsigned long long>(st.st_size)).get(), ZoFileSize.get());
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // Modification time stands in for the creation date unless statx supplies a real one. The mask
    // has to be checked because statx can succeed on a file system that records no birth time.
    double btime = mtime;
#ifdef STATX_BTIME
    struct statx sx {};
    if (statx(AT_FDCWD, path->UTF8String(), traverseLink ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME))
        btime = static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9;
#endif
    a->setObject(ZoDate::dateWithTimeIntervalSince1970(btime).get(), ZoFileCreationDate.get());
    a->setObject(ZoDate::dateWithTimeIntervalSince1970(mtime).get(), ZoFileModificationDate.get());
    // The mask drops the file type bits: a regular file's 0100644 is stored as 0644.
    a->setObject(ZoNumber::numberWithUnsignedInt(st.st_mode & 07777).get(), ZoFilePosixPermissions.get());
    return a;
}

bool ZoFileManager::createDirectoryAtPath(const ZoString* path, const ZoDictionary* attributes) const {
    if (!usable(path)) return false;
    mode_t mode = 0777;
    if (attributes)
        if (auto* n = dynamic_cast<ZoNumber*>(attributes->objectForKey(ZoFilePosixPermissions.get())))
            mode = static_cast<mode_t>(n->unsignedIntValue() & 07777);
    if (mkdir(path->UTF8String(), mode) != 0) return false;
    // mkdir narrows the mode by the umask: 0775 under a umask of 022 gives 0755. When the caller
    // named permissions, chmod sets them in full; the default 0777 is left to the umask.
    if (attributes && attributes->objectForKey(ZoFilePosixPermissions.get())) chmod(path->UTF8String(), mode);
    return true;
}

#endif

}  // namespace zo
