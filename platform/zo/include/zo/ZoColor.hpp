#pragma once
// Colours as calibrated RGB with alpha, each component 0 to 1. Archived
// (keyed: "ZO.red", "ZO.green", "ZO.blue", "ZO.alpha"; in sequence the four
// as "d"), so that stored records can hold one.

#include "zo/ZoCoder.hpp"
#include "zo/ZoObject.hpp"

namespace zo {

class ZoColor : public ZoObject, public ZoCoding {
    ZO_DECLARE_CLASS(ZoColor)
public:
    ZoColor() = default;
    // Components outside 0 to 1 are clamped; one that is not a number is 0.
    static Ref<ZoColor> colorWithCalibratedRed(double red, double green, double blue, double alpha);

    double redComponent() const { return red_; }
    double greenComponent() const { return green_; }
    double blueComponent() const { return blue_; }
    double alphaComponent() const { return alpha_; }

    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override;
    Ref<ZoObject> copy() const override { return self(); }

    void encodeWithCoder(ZoCoder* coder) const override;
    Ref<ZoObject> initWithCoder(ZoCoder* coder) override;

private:
    double red_ = 0, green_ = 0, blue_ = 0, alpha_ = 1;
};

}  // namespace zo
