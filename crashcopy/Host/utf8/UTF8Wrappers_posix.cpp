// Linux: paths are UTF-8 already; each member is the plain call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "UTF8Wrappers.hpp"

// The C library may not be given a null path: it gets the system's answer
// for one (EFAULT) instead.
#define UTF8_NEEDS(p)     \
    if (!(p)) {           \
        errno = EFAULT;   \
        return -1;        \
    }

extern "C" {

int utf8_chmod(const char* path, int mode) {
    UTF8_NEEDS(path)
    return ::chmod(path, static_cast<mode_t>(mode));
}
int utf8_stat(const char* path, utf8_stat_t* status) {
    UTF8_NEEDS(path && status)
    return ::stat(path, status);
}
int utf8_open(const char* path, int flags, int mode) {
    UTF8_NEEDS(path)
    return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}
FILE* utf8_fopen(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EFAULT;
        return nullptr;
    }
    return std::fopen(path, mode);
}
int utf8_mkdir(const char* path) {
    UTF8_NEEDS(path)
    return ::mkdir(path, 0777);
}
int utf8_rename(const char* from, const char* to) {
    UTF8_NEEDS(from && to)
    return std::rename(from, to);
}
int utf8_access(const char* path, int mode) {
    UTF8_NEEDS(path)
    return ::access(path, mode);
}
int utf8_unlink(const char* path) {
    UTF8_NEEDS(path)
    return ::unlink(path);
}

int utf8_mkstemp(char* templateText) {
    if (!templateText) return -1;
    const std::size_t length = std::strlen(templateText);
    if (length < 6 || std::strcmp(templateText + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (std::size_t i = length - 6; i < length; ++i) templateText[i] = kLetters[random() % (sizeof kLetters - 1)];
        // O_EXCL: a file or link already there is never opened, another name is tried.
        const int fd = utf8_open(templateText, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // extern "C"
