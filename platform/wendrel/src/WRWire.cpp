/*
 * Turns message dictionaries into length-prefixed binary property lists and cuts such frames back
 * out of a byte stream. Outgoing messages start at envelope, take a body from encodeProtocolBody
 * where they carry parameters, and become bytes in frame. Incoming bytes are appended to a Reader,
 * and next is called until it answers NeedMore. Both directions share the big-endian length, the
 * cap and the Kind key, so a change on one side needs its match on the other.
 */
#include "WRWire.hpp"

#include <cstring>

#include "zo/ZoNull.hpp"
#include "zo/ZoPropertyList.hpp"

namespace wendrel::wire {

using namespace zo;

namespace {

// The whole shape must match: a number 1 that is no boolean, or a second key beside WRNull, leaves
// the dictionary ordinary data.
bool isNullMarker(ZoObject* o) {
    auto* d = cast<ZoDictionary>(o);
    if (!d || d->count() != 1) return false;
    auto* flag = cast<ZoNumber>(d->objectForKey("WRNull"));
    return flag && flag->isBoolean() && flag->boolValue();
}

Ref<ZoDictionary> nullMarker() {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoNumber::numberWithBool(true), "WRNull");
    return d;
}

}  // namespace

std::string frame(const ZoDictionary* envelope, std::string* why) {
    Ref<ZoError> error;
    Ref<ZoData> body = ZoPropertyListSerialization::dataWithPropertyList(envelope, ZoPropertyListBinaryFormat_v1_0, 0,
                                                                        &error);
    if (!body) {
        if (why) *why = "the message is not a property list" + (error ? ": " + error->description()->utf8() : std::string());
        return {};
    }
    if (body->length() > kWRMaxFrameBytes) {
        if (why) *why = "the message is above the frame cap";
        return {};
    }
    const auto n = static_cast<uint32_t>(body->length());
    std::string out;
    out.reserve(4 + n);
    // Most significant byte first, as Reader::next reads it: a body of 300 bytes gets the prefix
    // 00 00 01 2C.
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(reinterpret_cast<const char*>(body->bytes()), n);
    return out;
}

Ref<ZoMutableDictionary> envelope(const char* kind) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(kind), "Kind");
    return d;
}

Ref<ZoArray> encodeProtocolBody(const ZoString* name, int32_t count, ZoObject* const* parameters) {
    auto body = ZoMutableArray::array();
    body->addObject(const_cast<ZoString*>(name));
    for (int32_t i = 0; i < count; ++i) {
        ZoObject* p = parameters ? parameters[i] : nullptr;
        // A null pointer and ZoNull both become the marker, so the receiver cannot tell them
        // apart.
        if (!p || p == ZoNull::null()) body->addObject(nullMarker());
        else body->addObject(p);
    }
    return body;
}

Ref<ZoArray> decodeProtocolBody(ZoObject* body) {
    auto* array = cast<ZoArray>(body);
    if (!array || array->count() == 0 || !cast<ZoString>(array->objectAtIndex(0))) return nullptr;
    auto out = ZoMutableArray::arrayWithCapacity(array->count());
    for (const auto& item : *array) out->addObject(isNullMarker(item) ? static_cast<ZoObject*>(ZoNull::null()) : item.get());
    return out;
}

Reader::Result Reader::next(Ref<ZoDictionary>* env, std::string* why) {
    const std::size_t avail = buf_.size() - pos_;
    if (avail < 4) return Result::NeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    // Checked before the body has arrived, so an oversized length fails at once instead of filling
    // the buffer. The position stays put, and a further call fails the same way.
    if (n == 0 || n > kWRMaxFrameBytes) {
        *why = "a frame of " + std::to_string(n) + " bytes (allowed: 1 to " + std::to_string(kWRMaxFrameBytes) + ")";
        return Result::Error;
    }
    // The header is not consumed yet; it is read again once more bytes are appended.
    if (avail - 4 < n) return Result::NeedMore;
    Ref<ZoData> body = ZoData::dataWithBytes(p + 4, n);
    pos_ += 4 + n;
    // With bytes left over, the consumed front is cut off only when it exceeds 1 MiB and half the
    // buffer, so small frames do not each move the rest.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > (1u << 20) && pos_ * 2 > buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    static const unsigned char kMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    // Refuses other property list formats whatever the parser would accept.
    if (n < sizeof kMagic || std::memcmp(body->bytes(), kMagic, sizeof kMagic) != 0) {
        *why = "a frame body that is no binary property list";
        return Result::Error;
    }
    Ref<ZoError> error;
    Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(body, ZoPropertyListImmutable, nullptr, &error);
    auto dict = cast<ZoDictionary>(plist);
    if (!dict || !cast<ZoString>(dict->objectForKey("Kind"))) {
        *why = plist ? "a frame body that is no envelope" : "a damaged property list in a frame";
        return Result::Error;
    }
    *env = dict;
    return Result::Frame;
}

}  // namespace wendrel::wire
