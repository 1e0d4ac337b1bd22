#include "zo/ZoData.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zo/ZoError.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoString.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoData, ZoObject)
ZO_DEFINE_CLASS(ZoMutableData, ZoData)

namespace {
[[noreturn]] void rangeError(const char* what, ZoRange r, ZoUInteger len) {
    ZoException::raise(ZoRangeException, "-[ZoData %s]: range {%llu, %llu} exceeds data length %llu", what,
                       static_cast<unsigned long long>(r.location), static_cast<unsigned long long>(r.length),
                       static_cast<unsigned long long>(len));
}
bool rangeOk(ZoRange r, ZoUInteger len) { return r.location <= len && r.length <= len - r.location; }
}  // namespace

Ref<ZoData> ZoData::data() { return make<ZoData>(); }
Ref<ZoData> ZoData::dataWithBytes(const void* bytes, ZoUInteger length) {
    auto d = make<ZoData>();
    if (length) {
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        d->b_.assign(b, b + length);
    }
    return d;
}
Ref<ZoData> ZoData::dataWithData(const ZoData* other) { return make<ZoData>(other ? other->b_ : std::vector<std::uint8_t>()); }
Ref<ZoData> ZoData::dataWithVector(std::vector<std::uint8_t> bytes) { return make<ZoData>(std::move(bytes)); }

Ref<ZoData> ZoData::dataWithContentsOfFile(const ZoString* path, Ref<ZoError>* error) {
    if (!path) {
        ZoSetError(error, ZoError::errorWithDomain(ZoBaseErrorDomain, ZoFileNoSuchFileError));
        return nullptr;
    }
    std::string p = path->utf8();
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZoSetError(error, ZoError::posixError(errno, path));
        return nullptr;
    }
    std::vector<std::uint8_t> out;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ZoSetError(error, ZoError::posixError(e, path));
            return nullptr;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return make<ZoData>(std::move(out));
}

void ZoData::getBytes(void* buffer, ZoRange range) const {
    if (!rangeOk(range, b_.size())) rangeError("getBytes:range:", range, b_.size());
    if (range.length) std::memcpy(buffer, b_.data() + range.location, range.length);
}

Ref<ZoData> ZoData::subdataWithRange(ZoRange range) const {
    if (!rangeOk(range, b_.size())) rangeError("subdataWithRange:", range, b_.size());
    return dataWithBytes(b_.data() + range.location, range.length);
}

ZoRange ZoData::rangeOfData(const ZoData* target, ZoRange searchRange) const {
    if (!rangeOk(searchRange, b_.size())) rangeError("rangeOfData:options:range:", searchRange, b_.size());
    if (!target || target->b_.empty()) return {ZoNotFound, 0};
    auto first = b_.begin() + static_cast<std::ptrdiff_t>(searchRange.location);
    auto last = first + static_cast<std::ptrdiff_t>(searchRange.length);
    auto it = std::search(first, last, target->b_.begin(), target->b_.end());
    if (it == last) return {ZoNotFound, 0};
    return {static_cast<ZoUInteger>(it - b_.begin()), target->b_.size()};
}

bool ZoData::isEqualToData(const ZoData* other) const { return other && other->b_ == b_; }

bool ZoData::writeToFile(const ZoString* path, bool atomically, Ref<ZoError>* error) const {
    if (!path) {
        ZoSetError(error, ZoError::errorWithDomain(ZoBaseErrorDomain, ZoFileWriteUnknownError));
        return false;
    }
    std::string p = path->utf8();
    std::string target = p;
    if (atomically) {
        // Write beside the target, then rename over it: readers see the old
        // file or the new one, never a half-written one.
        auto slash = p.rfind('/');
        std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
        std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        std::string tmpl = dir + "/." + name + ".XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back(0);
        int fd = mkstemp(t.data());
        if (fd < 0) {
            ZoSetError(error, ZoError::posixError(errno, path));
            return false;
        }
        std::string tmp(t.data());
        fchmod(fd, 0644 & ~[] { mode_t m = umask(0); umask(m); return m; }());
        std::size_t off = 0;
        while (off < b_.size()) {
            ssize_t n = ::write(fd, b_.data() + off, b_.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                ::close(fd);
                ::unlink(tmp.c_str());
                ZoSetError(error, ZoError::posixError(e, path));
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            ZoSetError(error, ZoError::posixError(e, path));
            return false;
        }
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            ZoSetError(error, ZoError::posixError(e, path));
            return false;
        }
        return true;
    }
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ZoSetError(error, ZoError::posixError(errno, path));
        return false;
    }
    std::size_t off = 0;
    while (off < b_.size()) {
        ssize_t n = ::write(fd, b_.data() + off, b_.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ZoSetError(error, ZoError::posixError(e, path));
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        ZoSetError(error, ZoError::posixError(errno, path));
        return false;
    }
    return true;
}

Ref<ZoString> ZoData::description() const {
    static const char hex[] = "0123456789abcdef";
    std::string s = "<";
    for (std::size_t i = 0; i < b_.size(); ++i) {
        if (i && i % 4 == 0) s.push_back(' ');
        s.push_back(hex[b_[i] >> 4]);
        s.push_back(hex[b_[i] & 15]);
    }
    s.push_back('>');
    return ZoString::stringWithUTF8String(s);
}

bool ZoData::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    auto* o = dynamic_cast<const ZoData*>(other);
    return o && o->b_ == b_;
}

ZoUInteger ZoData::hash() const {
    std::uint64_t h = 1469598103934665603ull;
    std::size_t n = std::min<std::size_t>(b_.size(), 80);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= b_[i];
        h *= 1099511628211ull;
    }
    return h ^ b_.size();
}

Ref<ZoObject> ZoData::copy() const {
    if (isMemberOfClass(ZoData::staticClass())) return self();
    return make<ZoData>(b_);
}
Ref<ZoObject> ZoData::mutableCopy() const { return make<ZoMutableData>(b_); }

Ref<ZoMutableData> ZoMutableData::data() { return make<ZoMutableData>(); }
Ref<ZoMutableData> ZoMutableData::dataWithCapacity(ZoUInteger capacity) {
    auto d = make<ZoMutableData>();
    d->b_.reserve(std::min<ZoUInteger>(capacity, 1u << 24));
    return d;
}
Ref<ZoMutableData> ZoMutableData::dataWithLength(ZoUInteger length) {
    return make<ZoMutableData>(std::vector<std::uint8_t>(length, 0));
}
Ref<ZoMutableData> ZoMutableData::dataWithBytes(const void* bytes, ZoUInteger length) {
    auto d = make<ZoMutableData>();
    d->appendBytes(bytes, length);
    return d;
}
Ref<ZoMutableData> ZoMutableData::dataWithData(const ZoData* other) {
    return make<ZoMutableData>(other ? other->vector() : std::vector<std::uint8_t>());
}
Ref<ZoObject> ZoMutableData::copy() const { return make<ZoData>(b_); }

void ZoMutableData::appendBytes(const void* bytes, ZoUInteger length) {
    if (!length) return;
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    b_.insert(b_.end(), b, b + length);
}
void ZoMutableData::appendData(const ZoData* other) {
    if (other) b_.insert(b_.end(), other->vector().begin(), other->vector().end());
}
void ZoMutableData::setLength(ZoUInteger length) { b_.resize(length, 0); }
void ZoMutableData::increaseLengthBy(ZoUInteger extra) { b_.resize(b_.size() + extra, 0); }
void ZoMutableData::replaceBytesInRange(ZoRange range, const void* bytes) {
    if (range.location > b_.size()) rangeError("replaceBytesInRange:withBytes:", range, b_.size());
    if (range.end() > b_.size()) b_.resize(range.end(), 0);
    if (range.length) std::memmove(b_.data() + range.location, bytes, range.length);
}
void ZoMutableData::replaceBytesInRange(ZoRange range, const void* bytes, ZoUInteger length) {
    if (!rangeOk(range, b_.size())) rangeError("replaceBytesInRange:withBytes:length:", range, b_.size());
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    std::vector<std::uint8_t> repl(b, b + length);
    auto at = b_.begin() + static_cast<std::ptrdiff_t>(range.location);
    b_.erase(at, at + static_cast<std::ptrdiff_t>(range.length));
    b_.insert(b_.begin() + static_cast<std::ptrdiff_t>(range.location), repl.begin(), repl.end());
}
void ZoMutableData::resetBytesInRange(ZoRange range) {
    if (range.location > b_.size()) rangeError("resetBytesInRange:", range, b_.size());
    if (range.end() > b_.size()) b_.resize(range.end(), 0);
    std::fill_n(b_.begin() + static_cast<std::ptrdiff_t>(range.location), range.length, 0);
}
void ZoMutableData::setData(const ZoData* other) { b_ = other ? other->vector() : std::vector<std::uint8_t>(); }

}  // namespace zo
