// The UTF-8 wrappers on Windows (run under Wine): non-ASCII paths reach the
// same files as the wide calls, the file part and the find data, null
// texts, guard bytes around every caller buffer, and utf8_mkstemp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "UTF8Wrappers.hpp"

namespace {

// A scratch folder below the temporary folder, with a non-ASCII name.
class Scratch {
public:
    // The temporary path already ends in a backslash, so the name is appended directly. The
    // process id keeps runs side by side apart, but two Scratch objects alive in one process would
    // share a folder.
    Scratch() {
        wchar_t temp[MAX_PATH + 2];
        GetTempPathW(MAX_PATH + 2, temp);
        wide_ = std::wstring(temp) + L"utf8-test-\u00fc\u00f1\u00ef-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(wide_.c_str(), nullptr);
        char* n = utf8FromUtf16(wide_.c_str());
        narrow_ = n;
        // The converted text is a heap buffer owned by the caller: narrow_ takes a copy first,
        // then the buffer is freed.
        std::free(n);
    }
    // Deletes the files directly inside and then the folder. It does not descend, and
    // RemoveDirectoryW takes only an empty folder, so a test that makes a subfolder has to remove
    // it itself.
    ~Scratch() {
        WIN32_FIND_DATAW d;
        HANDLE h = FindFirstFileW((wide_ + L"\\*").c_str(), &d);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (std::wcscmp(d.cFileName, L".") && std::wcscmp(d.cFileName, L".."))
                    DeleteFileW((wide_ + L"\\" + d.cFileName).c_str());
            } while (FindNextFileW(h, &d));
            // The search is closed before the folder is removed, as an open search handle can keep
            // the folder in place.
            FindClose(h);
        }
        RemoveDirectoryW(wide_.c_str());
    }
    const std::string& narrow() const { return narrow_; }
    const std::wstring& wide() const { return wide_; }

private:
    std::wstring wide_;
    std::string narrow_;
};

// The narrow names go to the wrappers and the wide names, spelled out separately, go to the system
// calls. A wrapper that converted wrongly but consistently would still be caught, because the wide
// call would not find its file.
TEST(UTF8Win32, NonAsciiPathsAreTheWideCallsFiles) {
    Scratch dir;
    const std::string name = dir.narrow() + "\\Relat\xc3\xb3rio \xe5\x90\x8d\xe5\x89\x8d.plist";
    // The same name in UTF-16: the bytes c3 b3 above are U+00F3 here, and e5 90 8d are U+540D.
    const std::wstring wname = dir.wide() + L"\\Relat\u00f3rio \u540d\u524d.plist";
    HANDLE h = utf8_CreateFile(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, "abc", 3, &written, nullptr);
    // The handle was opened with share mode 0, so it must be closed before the file can be opened
    // again below.
    CloseHandle(h);
    EXPECT_NE(GetFileAttributesW(wname.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(utf8_GetFileAttributes(name.c_str()), GetFileAttributesW(wname.c_str()));
    utf8_stat_t st{};
    ASSERT_EQ(utf8_stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    const std::string moved = dir.narrow() + "\\\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.log";
    const std::wstring wmoved = dir.wide() + L"\\\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.log";
    ASSERT_TRUE(utf8_MoveFileEx(name.c_str(), moved.c_str(), 0));
    EXPECT_EQ(GetFileAttributesW(wname.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(wmoved.c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_EQ(utf8_rename(moved.c_str(), name.c_str()), 0);
    EXPECT_NE(GetFileAttributesW(wname.c_str()), INVALID_FILE_ATTRIBUTES);
    const int fd = utf8_open(name.c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_GE(fd, 0);
    // Four zeroed bytes for a read of three leave a terminator in place for the string comparison.
    char buf[4] = {};
    EXPECT_EQ(_read(fd, buf, 3), 3);
    _close(fd);
    EXPECT_STREQ(buf, "abc");
    // TRUE makes the copy fail if the target exists. The name is free again because the rename
    // above moved the file back.
    EXPECT_TRUE(utf8_CopyFile(name.c_str(), moved.c_str(), TRUE));
    EXPECT_NE(GetFileAttributesW(wmoved.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(utf8_unlink(moved.c_str()), 0);
    EXPECT_TRUE(utf8_DeleteFile(name.c_str()));
    EXPECT_EQ(GetFileAttributesW(wname.c_str()), INVALID_FILE_ATTRIBUTES);
    const std::string sub = dir.narrow() + "\\\xc3\xa9t\xc3\xa9";
    EXPECT_EQ(utf8_mkdir(sub.c_str()), 0);
    EXPECT_NE(GetFileAttributesW((dir.wide() + L"\\\u00e9t\u00e9").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_TRUE(utf8_RemoveDirectory(sub.c_str()));
}

// The returned pointer must count UTF-8 bytes, not UTF-16 units. The three accented letters in the
// scratch folder's name and the three in the subfolder take one extra byte each, so an offset
// taken from the wide result would land at least 6 bytes too early. The subfolder need not exist,
// as only the text of the path is worked on.
TEST(UTF8Win32, FilePartPointsAtTheFileName) {
    Scratch dir;
    const std::string path = dir.narrow() + "\\\xc3\xa9\xc3\xa9\xc3\xa9\\n\xc3\xa4me.txt";
    char buffer[600];
    char* part = nullptr;
    const DWORD n = utf8_GetFullPathName(path.c_str(), sizeof buffer, buffer, &part);
    EXPECT_GT(n, 0u);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, "n\xc3\xa4me.txt");
    EXPECT_EQ(part[-1], '\\');
}

// A name of more than 259 UTF-8 bytes cannot be made on the file system
// below Wine (255 bytes a name), so the longest one it holds is checked: all
// of it arrives, terminated.
TEST(UTF8Win32, LongFindNamesArriveWhole) {
    Scratch dir;
    std::wstring wname;
    std::string name;
    for (int i = 0; i < 85; ++i) {
        wname += L"\u20ac";
        name += "\xe2\x82\xac";
    }
    HANDLE h = CreateFileW((dir.wide() + L"\\" + wname).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    WIN32_FIND_DATAA found;
    // Filling the structure with a nonzero byte first means that the terminator checked below must
    // have been written by the call.
    std::memset(&found, 0x5a, sizeof found);
    // The pattern starts with the euro sign, so the first match is the long name and not the "."
    // entry.
    HANDLE f = utf8_FindFirstFile((dir.narrow() + "\\\xe2\x82\xac*").c_str(), &found);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    FindClose(f);
    EXPECT_EQ(std::memcmp(found.cFileName, name.data(), name.size()), 0);
    // 85 signs of 3 bytes put the terminator at index 255, still inside the 260 bytes of
    // cFileName.
    EXPECT_EQ(found.cFileName[name.size()], '\0');
    DeleteFileW((dir.wide() + L"\\" + wname).c_str());
}

// Both the result and the last error are compared with those of the wide call. The error is
// cleared before each call and saved at once, so that neither side sees a value left by the other.
TEST(UTF8Win32, NullTextsReachTheWideCallsAsNull) {
    SetLastError(0);
    const DWORD mine = utf8_GetFileAttributes(nullptr);
    const DWORD mineError = GetLastError();
    SetLastError(0);
    const DWORD theirs = GetFileAttributesW(nullptr);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(mineError, GetLastError());
    SetLastError(0);
    const BOOL made = utf8_CreateDirectory(nullptr, nullptr);
    const DWORD madeError = GetLastError();
    SetLastError(0);
    EXPECT_EQ(made, CreateDirectoryW(nullptr, nullptr));
    EXPECT_EQ(madeError, GetLastError());
    EXPECT_EQ(utf8_CopyFile(nullptr, "x", FALSE), 0);
    EXPECT_EQ(utf16FromUtf8(nullptr), nullptr);
    EXPECT_EQ(utf8FromUtf16(nullptr), nullptr);
    // The bytes ff and fe never occur in UTF-8, so the conversion has to give null and not a text
    // with replacement characters.
    EXPECT_EQ(utf16FromUtf8("\xff\xfe broken"), nullptr);
}

// A caller buffer of n bytes with guard bytes on both sides.
struct Guarded {
    // With n = 5 the guards are bytes 0 to 15 and 21 to 36, and the caller's part is 16 to 20.
    // That part starts with the guard value too, so a zero found there was written by the call
    // under test.
    explicit Guarded(std::size_t n) : size(n), bytes(n + 32, '\xab') {}
    char* data() { return bytes.data() + 16; }
    bool intact() const {
        for (std::size_t i = 0; i < 16; ++i)
            if (bytes[i] != '\xab' || bytes[16 + size + i] != '\xab') return false;
        return true;
    }
    // The search stops at size, so a terminator written past the caller's part does not count.
    bool terminated() const { return std::memchr(bytes.data() + 16, '\0', size) != nullptr; }
    std::size_t size;
    std::vector<char> bytes;
};

// The sizes run from 1, where only a terminator fits, to 17. Each wrapper gets a fresh Guarded in
// its own block, so one call's writes cannot hide or spoil the result of the next.
TEST(UTF8Win32, CopiesStayInsideTheCallersBuffer) {
    Scratch dir;
    for (std::size_t n : {1u, 2u, 5u, 17u}) {
        {
            Guarded g(n);
            char* part = nullptr;
            utf8_GetFullPathName((dir.narrow() + "\\\xc3\xa9\xc3\xa9.txt").c_str(), static_cast<DWORD>(n), g.data(), &part);
            EXPECT_TRUE(g.intact()) << "GetFullPathName " << n;
        }
        {
            Guarded g(n);
            utf8_GetModuleFileName(nullptr, g.data(), static_cast<DWORD>(n));
            EXPECT_TRUE(g.intact()) << "GetModuleFileName " << n;
        }
        {
            Guarded g(n);
            // The return value must be nonzero even when the path does not fit, and the buffer
            // must still hold a terminated text.
            EXPECT_GT(utf8_GetTempPath(static_cast<DWORD>(n), g.data()), 0u);
            EXPECT_TRUE(g.intact() && g.terminated()) << "GetTempPath " << n;
        }
        {
            Guarded g(n);
            EXPECT_GT(utf8_GetCurrentDirectory(static_cast<DWORD>(n), g.data()), 0u);
            EXPECT_TRUE(g.intact() && g.terminated()) << "GetCurrentDirectory " << n;
        }
        {
            Guarded g(n);
            DWORD size = static_cast<DWORD>(n);
            utf8_GetUserName(g.data(), &size);
            EXPECT_TRUE(g.intact()) << "GetUserName " << n;
            // size goes in as the capacity and comes back changed. It must end below n, so for n =
            // 1 only 0 passes.
            EXPECT_LT(size, n);
        }
    }
    // The folder-path members fill at most 260 bytes.
    Guarded folder(MAX_PATH);
    // No size is passed to this call, so an overrun shows only in the guard bytes behind the
    // buffer.
    EXPECT_TRUE(SUCCEEDED(utf8_SHGetFolderPath(nullptr, CSIDL_APPDATA, nullptr, 0, folder.data())));
    EXPECT_TRUE(folder.intact() && folder.terminated());
    Guarded sub(MAX_PATH);
    utf8_SHGetFolderPathAndSubDir(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, "Ostrel-utf8-test", sub.data());
    // The result of the call is not looked at; the buffer has to be terminated whichever way it
    // ends.
    EXPECT_TRUE(sub.intact() && sub.terminated());
    // Find data: the names inside their own fields.
    HANDLE h = CreateFileW((dir.wide() + L"\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(h);
    // The find data has no size argument either, so it sits between two guard arrays; a name
    // running past the last field would land in after.
    struct {
        char before[16];
        WIN32_FIND_DATAA data;
        char after[16];
    } found;
    std::memset(&found, 0xab, sizeof found);
    HANDLE f = utf8_FindFirstFile((dir.narrow() + "\\*").c_str(), &found.data);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Every remaining entry is written into the same structure, so the guard checks that follow
    // cover the first call and all later ones.
    while (utf8_FindNextFile(f, &found.data)) {
    }
    FindClose(f);
    for (char c : found.before) EXPECT_EQ(c, '\xab');
    for (char c : found.after) EXPECT_EQ(c, '\xab');
}

// The files are left in place until the loop is over, so that each name can be looked up again
// afterwards.
TEST(UTF8Win32, MkstempMakesItsOwnFile) {
    Scratch dir;
    std::set<std::string> names;
    for (int i = 0; i < 5; ++i) {
        std::string tpl = dir.narrow() + "\\\xc3\xbc-XXXXXX";
        std::vector<char> buf(tpl.begin(), tpl.end());
        buf.push_back('\0');
        const int fd = utf8_mkstemp(buf.data());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(_write(fd, "x", 1), 1);
        _close(fd);
        EXPECT_TRUE(names.insert(buf.data()).second) << buf.data();
    }
    // Every name made is a file of its own, with what was written to it.
    for (auto& n : names) {
        utf8_stat_t st{};
        ASSERT_EQ(utf8_stat(n.c_str(), &st), 0);
        // One byte was written through each descriptor. A size of 1 under the returned name shows
        // that the name and the descriptor belong to the same file.
        EXPECT_EQ(st.st_size, 1);
    }
    char bad[] = "no-placeholder";
    EXPECT_EQ(utf8_mkstemp(bad), -1);
}

}  // namespace
