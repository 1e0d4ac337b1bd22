#pragma once
// The protocol of archivable classes, apart from the coders themselves so
// that value classes can adopt it.

#include "zo/ZoObject.hpp"

namespace zo {

class ZoCoder;

// Adopted by classes that can be archived.
class ZoCoding {
public:
    virtual ~ZoCoding() = default;
    virtual void encodeWithCoder(ZoCoder* coder) const = 0;
    // Runs on a new instance made through the class registry; answers the
    // decoded object (normally the receiver).
    virtual Ref<ZoObject> initWithCoder(ZoCoder* coder) = 0;
};

}  // namespace zo
