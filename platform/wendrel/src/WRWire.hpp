#pragma once
// Frames and envelopes of the wire format (README.md).

#include <cstdint>
#include <string>

#include "wendrel/Wendrel.hpp"

namespace wendrel::wire {

// The length-prefixed binary property list of the envelope; empty (with the
// reason) when it cannot be written or is above the cap.
std::string frame(const ZoDictionary* envelope, std::string* why);

// A new envelope of the kind.
Ref<zo::ZoMutableDictionary> envelope(const char* kind);

// Protocol bodies: none <-> the null marker.
Ref<ZoArray> encodeProtocolBody(const ZoString* name, int32_t count, ZoObject* const* parameters);
// Null markers become ZoNull; none when the body is not an array whose first
// element is a text.
Ref<ZoArray> decodeProtocolBody(ZoObject* body);

// Cuts frames out of a byte stream.
class Reader {
public:
    enum class Result { NeedMore, Frame, Error };
    void append(const char* bytes, std::size_t n) { buf_.append(bytes, n); }
    // Frame: `envelope` holds the next envelope. Error: `why` says what was wrong.
    Result next(Ref<ZoDictionary>* envelope, std::string* why);
    bool empty() const { return buf_.size() == pos_; }

private:
    std::string buf_;
    std::size_t pos_ = 0;
};

}  // namespace wendrel::wire
