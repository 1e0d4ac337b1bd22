#pragma once
#include "zo/ZoObject.hpp"

namespace zo {

// The single null value that containers can hold.
class ZoNull : public ZoObject {
    ZO_DECLARE_CLASS(ZoNull)
public:
    static ZoNull* null();
    Ref<ZoString> description() const override;  // "<null>"
    Ref<ZoObject> copy() const override { return self(); }
    ZoNull() = default;
};

}  // namespace zo
