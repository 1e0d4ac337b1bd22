/*
 * Holds byte buffers as immutable ZoData and growable ZoMutableData, both kept in the one vector
 * b_. Factories copy or move bytes in, and the readers check a caller's range through rangeOk and
 * raise through rangeError before touching memory. File reads and writes go through the sys layer
 * and report failure through a ZoError out parameter. Mutators work on b_ in place, so a pointer
 * into the buffer taken earlier can dangle once they grow it.
 */
#include "zo/ZoData.hpp"

#include "sys/zo_sys.hpp"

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
// Subtracts instead of adding, since location + length could wrap around and pass. With len 10,
// {4, 6} passes because 6 <= 10 - 4, {4, 7} fails, and {10, 0} is a valid empty range at the end.
bool rangeOk(ZoRange r, ZoUInteger len) { return r.location <= len && r.length <= len - r.location; }
}  // namespace

Ref<ZoData> ZoData::data() { return make<ZoData>(); }
Ref<ZoData> ZoData::dataWithBytes(const void* bytes, ZoUInteger length) {
    auto d = make<ZoData>();
    // With length 0 the pointer is never looked at, so null is fine then; otherwise it must cover
    // length readable bytes.
    if (length) {
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        d->b_.assign(b, b + length);
    }
    return d;
}
Ref<ZoData> ZoData::dataWithData(const ZoData* other) { return make<ZoData>(other ? other->b_ : std::vector<std::uint8_t>()); }
// Takes the vector by value and moves it on, so a caller that passes a temporary pays for no byte
// copy.
Ref<ZoData> ZoData::dataWithVector(std::vector<std::uint8_t> bytes) { return make<ZoData>(std::move(bytes)); }

Ref<ZoData> ZoData::dataWithContentsOfFile(const ZoString* path, Ref<ZoError>* error) {
    if (!path) {
        ZoSetError(error, ZoError::errorWithDomain(ZoBaseErrorDomain, ZoFileNoSuchFileError));
        return nullptr;
    }
    std::vector<std::uint8_t> out;
    // A nonzero result is an error code that is handed to posixError together with the path; zero
    // means out holds the contents.
    if (int e = sys::readFile(path->utf8(), out)) {
        ZoSetError(error, ZoError::posixError(e, path));
        return nullptr;
    }
    return make<ZoData>(std::move(out));
}

void ZoData::getBytes(void* buffer, ZoRange range) const {
    if (!rangeOk(range, b_.size())) rangeError("getBytes:range:", range, b_.size());
    // The length test lets a caller pass a null buffer for an empty range, which memcpy does not
    // allow.
    if (range.length) std::memcpy(buffer, b_.data() + range.location, range.length);
}

Ref<ZoData> ZoData::subdataWithRange(ZoRange range) const {
    if (!rangeOk(range, b_.size())) rangeError("subdataWithRange:", range, b_.size());
    // The result owns its own copy of the bytes, so later changes to this buffer do not reach it.
    return dataWithBytes(b_.data() + range.location, range.length);
}

ZoRange ZoData::rangeOfData(const ZoData* target, ZoRange searchRange) const {
    if (!rangeOk(searchRange, b_.size())) rangeError("rangeOfData:options:range:", searchRange, b_.size());
    // An empty target counts as not found. This also keeps the test below sound, because
    // std::search would report an empty pattern as a match at first.
    if (!target || target->b_.empty()) return {ZoNotFound, 0};
    auto first = b_.begin() + static_cast<std::ptrdiff_t>(searchRange.location);
    auto last = first + static_cast<std::ptrdiff_t>(searchRange.length);
    auto it = std::search(first, last, target->b_.begin(), target->b_.end());
    if (it == last) return {ZoNotFound, 0};
    // The location counts from the start of the data, not of searchRange. Searching 01 02 03 02 03
    // for 02 03 within {2, 3} starts at index 2 and returns {3, 2}.
    return {static_cast<ZoUInteger>(it - b_.begin()), target->b_.size()};
}

bool ZoData::isEqualToData(const ZoData* other) const { return other && other->b_ == b_; }

bool ZoData::writeToFile(const ZoString* path, bool atomically, Ref<ZoError>* error) const {
    if (!path) {
        ZoSetError(error, ZoError::errorWithDomain(ZoBaseErrorDomain, ZoFileWriteUnknownError));
        return false;
    }
    if (int e = sys::writeFile(path->utf8(), b_.data(), b_.size(), atomically)) {
        ZoSetError(error, ZoError::posixError(e, path));
        return false;
    }
    return true;
}

Ref<ZoString> ZoData::description() const {
    static const char hex[] = "0123456789abcdef";
    std::string s = "<";
    for (std::size_t i = 0; i < b_.size(); ++i) {
        // A space goes before every fourth byte except the first, so 01 02 03 04 ff prints as
        // <01020304 ff> and empty data as <>.
        if (i && i % 4 == 0) s.push_back(' ');
        s.push_back(hex[b_[i] >> 4]);
        s.push_back(hex[b_[i] & 15]);
    }
    s.push_back('>');
    return ZoString::stringWithUTF8String(s);
}

bool ZoData::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    // The cast accepts subclasses too, so a ZoMutableData equals a ZoData with the same bytes.
    auto* o = dynamic_cast<const ZoData*>(other);
    return o && o->b_ == b_;
}

// Mixes at most the first 80 bytes and then the full size, which bounds the cost on large buffers.
// Equal bytes give equal hashes, as isEqual needs, but two 100-byte buffers that differ only after
// byte 80 collide.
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
    // A plain ZoData can stand in for its own copy because the mutators live in ZoMutableData;
    // other classes get a fresh ZoData.
    if (isMemberOfClass(ZoData::staticClass())) return self();
    return make<ZoData>(b_);
}
Ref<ZoObject> ZoData::mutableCopy() const { return make<ZoMutableData>(b_); }

Ref<ZoMutableData> ZoMutableData::data() { return make<ZoMutableData>(); }
Ref<ZoMutableData> ZoMutableData::dataWithCapacity(ZoUInteger capacity) {
    auto d = make<ZoMutableData>();
    // Capacity is only a hint: the length stays 0, and the reservation is capped at 16777216 bytes
    // so that a huge value does not force a huge allocation. Appending past the cap still works,
    // as the vector grows.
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
// Must build a new object, since handing out self would let later edits show through the copy.
Ref<ZoObject> ZoMutableData::copy() const { return make<ZoData>(b_); }

void ZoMutableData::appendBytes(const void* bytes, ZoUInteger length) {
    if (!length) return;
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    b_.insert(b_.end(), b, b + length);
}
void ZoMutableData::appendData(const ZoData* other) {
    if (other) b_.insert(b_.end(), other->vector().begin(), other->vector().end());
}
// Shrinking cuts bytes off the end; growing fills the new tail with zeros.
void ZoMutableData::setLength(ZoUInteger length) { b_.resize(length, 0); }
void ZoMutableData::increaseLengthBy(ZoUInteger extra) { b_.resize(b_.size() + extra, 0); }
// Overwrites in place and may run past the end, but may not start past it. With 4 bytes and range
// {3, 3} the buffer grows to 6 and bytes 3 to 5 are written.
void ZoMutableData::replaceBytesInRange(ZoRange range, const void* bytes) {
    if (range.location > b_.size()) rangeError("replaceBytesInRange:withBytes:", range, b_.size());
    if (range.end() > b_.size()) b_.resize(range.end(), 0);
    if (range.length) std::memmove(b_.data() + range.location, bytes, range.length);
}
// Splices: the range must lie inside the data, and the size changes by length - range.length.
// Replacing {2, 3} in 6 bytes with 1 byte leaves 4.
void ZoMutableData::replaceBytesInRange(ZoRange range, const void* bytes, ZoUInteger length) {
    if (!rangeOk(range, b_.size())) rangeError("replaceBytesInRange:withBytes:length:", range, b_.size());
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    // Copied before the erase, so bytes may point into this same buffer.
    std::vector<std::uint8_t> repl(b, b + length);
    auto at = b_.begin() + static_cast<std::ptrdiff_t>(range.location);
    b_.erase(at, at + static_cast<std::ptrdiff_t>(range.length));
    // The position is computed again because erase invalidates iterators from the erased point on.
    b_.insert(b_.begin() + static_cast<std::ptrdiff_t>(range.location), repl.begin(), repl.end());
}
// Grows like the overwrite above: 4 bytes with range {2, 4} become 6, of which the last four are
// zero.
void ZoMutableData::resetBytesInRange(ZoRange range) {
    if (range.location > b_.size()) rangeError("resetBytesInRange:", range, b_.size());
    if (range.end() > b_.size()) b_.resize(range.end(), 0);
    std::fill_n(b_.begin() + static_cast<std::ptrdiff_t>(range.location), range.length, 0);
}
void ZoMutableData::setData(const ZoData* other) { b_ = other ? other->vector() : std::vector<std::uint8_t>(); }

}  // namespace zo
