#pragma once
// A backup service's files, kept by the library below a connection's root
// when the connection has no file handler of its own. Every path comes from
// the handset, so each is checked before it is used: relative, no empty,
// "." or ".." component, no "\", ":" or control character (on Windows also
// none of its reserved names or characters), and no link is followed on the
// way down.

#include <cstdint>
#include <string>
#include <vector>

namespace wendrel::detail {

// Why a handset-named path is refused; empty when it may be used.
std::string refusalOfHandsetPath(const std::string& path);

class BackupFiles {
public:
    BackupFiles() = default;
    BackupFiles(const BackupFiles&) = delete;
    BackupFiles& operator=(const BackupFiles&) = delete;
    ~BackupFiles() { abandon(); }

    // Writes a piece into a temporary file beside its destination; the
    // last piece renames it into place. False with the reason otherwise.
    bool writePiece(const std::string& root, const std::string& dest, const std::uint8_t* bytes, std::size_t length,
                    long long offset, bool last, std::string* why);
    // Removes the files whose last piece never came.
    void abandon();

    // An open descriptor of a regular file below the root, or -1.
    int openForReading(const std::string& root, const std::string& path, std::string* why) const;
    bool list(const std::string& root, const std::string& path, std::vector<std::string>* names,
              std::string* why) const;
    // A file, or an empty folder.
    bool remove(const std::string& root, const std::string& path, std::string* why) const;

private:
    struct Partial {
        std::string dest;
        int dirFd = -1;       // POSIX: the folder, held open
        std::string dirPath;  // Windows: the folder, checked on the way down
        std::string tempName;
        int fd = -1;
    };
    std::vector<Partial> partials_;
};

}  // namespace wendrel::detail
