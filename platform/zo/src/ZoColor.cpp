/*
 * Holds a colour as red, green, blue and alpha and lets it be printed, compared, hashed and
 * archived. Both the factory and the decoder pass each component through the same clamp, so
 * equality, hash and encoding work on values from 0 to 1 that are never NaN. The encoder and
 * decoder must agree on the keys and, without keys, on the order.
 */
#include "zo/ZoColor.hpp"

#include <cmath>
#include <functional>

#include "zo/ZoException.hpp"
#include "zo/ZoString.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoColor, ZoObject)

namespace {
double clamped(double v) {
    // NaN fails both comparisons below and would pass through unchanged, so it is caught first.
    // 1.7 gives 1, -0.2 gives 0.
    if (std::isnan(v)) return 0;
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}
}  // namespace

Ref<ZoColor> ZoColor::colorWithCalibratedRed(double red, double green, double blue, double alpha) {
    auto c = make<ZoColor>();
    c->red_ = clamped(red);
    c->green_ = clamped(green);
    c->blue_ = clamped(blue);
    c->alpha_ = clamped(alpha);
    return c;
}

Ref<ZoString> ZoColor::description() const {
    return ZoString::stringWithFormat("calibrated RGB %g %g %g %g", red_, green_, blue_, alpha_);
}

bool ZoColor::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const ZoColor*>(other);
    return o && o->red_ == red_ && o->green_ == green_ && o->blue_ == blue_ && o->alpha_ == alpha_;
}

ZoUInteger ZoColor::hash() const {
    auto h = std::hash<double>{};
    return static_cast<ZoUInteger>(h(red_) ^ (h(green_) << 1) ^ (h(blue_) << 2) ^ (h(alpha_) << 3));
}

void ZoColor::encodeWithCoder(ZoCoder* coder) const {
    if (coder->allowsKeyedCoding()) {
        coder->encodeDouble(red_, "ZO.red");
        coder->encodeDouble(green_, "ZO.green");
        coder->encodeDouble(blue_, "ZO.blue");
        coder->encodeDouble(alpha_, "ZO.alpha");
    } else {
        // Without keys the position is the only label, so this order must match the read loop in
        // initWithCoder.
        for (double v : {red_, green_, blue_, alpha_}) coder->encodeValueOfType("d", &v);
    }
}

Ref<ZoObject> ZoColor::initWithCoder(ZoCoder* coder) {
    double v[4] = {0, 0, 0, 1};
    if (coder->allowsKeyedCoding()) {
        const char* keys[4] = {"ZO.red", "ZO.green", "ZO.blue", "ZO.alpha"};
        for (int i = 0; i < 4; ++i) {
            if (!coder->containsValueForKey(keys[i]))
                ZoException::raise(ZoInvalidUnarchiveOperationException, "a colour without %s in the archive", keys[i]);
            v[i] = coder->decodeDoubleForKey(keys[i]);
        }
    } else {
        for (double& x : v) coder->decodeValueOfType("d", &x);
    }
    red_ = clamped(v[0]);
    green_ = clamped(v[1]);
    blue_ = clamped(v[2]);
    alpha_ = clamped(v[3]);
    return self();
}

}  // namespace zo
