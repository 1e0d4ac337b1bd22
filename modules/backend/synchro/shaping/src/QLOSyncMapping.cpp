/*
 * Translates field values between the sync side and the device, from a list of pairs holding an
 * originalValue and a mappedValue. Building fills two tables: one leads from each original to a
 * single device value, the other from each listed device value back to an original. The lookups
 * only read these tables, and formatValue goes through both to bring a value to its preferred
 * original. An empty device value is held in the tables as the null object, which the transport
 * lookups turn back into null.
 */
#include "shaping/QLOSyncMapping.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNull.hpp"

using namespace zo;

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncMapping, formats::FormatsMapping)

namespace {
// The phone description makes mappings by class name, through this message.
[[maybe_unused]] const bool kMessages = [] {
    // The arguments arrive untyped. A pairs argument that is not an array casts to null, and
    // initWithArray then returns null.
    QLOSyncMapping::staticClass()->addMethod("initWithArray:defaultValue:", [](ZoObject*, ZoObject* pairs, ZoObject* value) {
        return Ref<ZoObject>(QLOSyncMapping::initWithArray(cast<ZoArray>(pairs), value));
    });
    return true;
}();
}  // namespace

namespace {

ZoObject* nullMarker() { return ZoNull::null(); }

// None, the null object and the empty text all stand for an empty device value.
ZoObject* deviceKey(const ZoObject* value) {
    // All forms of empty must share one key, or a device sending an empty text would miss a pair
    // written without a mappedValue.
    if (!value || value == nullMarker()) return nullMarker();
    if (auto* s = cast<ZoString>(const_cast<ZoObject*>(value)); s && s->length() == 0) return nullMarker();
    return const_cast<ZoObject*>(value);
}

// The device value that goes to the device for a pair.
ZoObject* firstDeviceValue(ZoObject* mapped) {
    // Of several device values only the first is sent; the others are still recognised on the way
    // back.
    if (auto* list = cast<ZoArray>(mapped)) return deviceKey(list->firstObject());
    return deviceKey(mapped);
}

const ZoConstantString kOriginalValue("originalValue");
const ZoConstantString kMappedValue("mappedValue");

}  // namespace

// Returns null for null pairs. An empty list gives a mapping whose formatValue rejects every
// value. Two pairs with the same originalValue raise ZoInvalidArgumentException.
Ref<QLOSyncMapping> QLOSyncMapping::initWithArray(const ZoArray* pairs, const ZoObject* defaultValue) {
    if (!pairs) return nullptr;
    auto m = make<QLOSyncMapping>();
    if (defaultValue) m->_defaultValue = defaultValue->copy();

    std::vector<ZoDictionary*> usable;
    for (const auto& item : *pairs) {
        auto* pair = cast<ZoDictionary>(item.get());
        if (!pair || !pair->objectForKey(kOriginalValue.get())) {
            QLO_LOG("mapping pair without originalValue skipped: %@", item.get());
            continue;
        }
        usable.push_back(pair);
    }

    for (ZoDictionary* pair : usable) {
        ZoObject* tl = pair->objectForKey(kOriginalValue.get());
        // An empty device value is stored as the null object, so this test also catches the repeat
        // of an original that was mapped to nothing.
        if (m->_tlToTransport->objectForKey(tl)) {
            QLO_LOG("inconsistent mapping description.  A given Kelv Key should only occur once");
            ZoException::raise(ZoInvalidArgumentException,
                               "inconsistent mapping description.  A given Kelv Key should only occur once");
        }
        m->_tlToTransport->setObject(firstDeviceValue(pair->objectForKey(kMappedValue.get())), tl);
    }

    // From the last pair to the first, so that the first pair naming a device
    // value is the one it maps back to.
    for (auto it = usable.rbegin(); it != usable.rend(); ++it) {
        // A copy: a mutable sync value changed later must not change the table.
        Ref<ZoObject> tl = (*it)->objectForKey(kOriginalValue.get())->copy();
        ZoObject* mapped = (*it)->objectForKey(kMappedValue.get());
        if (auto* list = cast<ZoArray>(mapped)) {
            // An empty list counts as an empty device value, which the loop over its items would
            // not record.
            if (list->count() == 0) m->_transportToTL->setObject(tl, nullMarker());
            for (const auto& device : *list) m->_transportToTL->setObject(tl, deviceKey(device.get()));
        } else {
            m->_transportToTL->setObject(tl, deviceKey(mapped));
        }
    }
    return m;
}

// A null value stands for the default. A null result means either an unknown value, which is
// logged, or a value mapped to empty.
Ref<ZoObject> QLOSyncMapping::transportValueFromTLValue(ZoObject* tlValue) const {
    const ZoObject* key = tlValue ? tlValue : _defaultValue.get();
    ZoObject* device = key ? _tlToTransport->objectForKey(key) : nullptr;
    if (!device) {
        QLO_LOG("record should have been filtered before that for %@", key);
        return nullptr;
    }
    if (device == nullMarker()) return nullptr;
    return device;
}

// Unlike transportValueFromTLValue, this neither falls back to the default nor logs an unknown
// value.
Ref<ZoObject> QLOSyncMapping::transportValueFromTLValue_IfExists(ZoObject* tlValue) const {
    if (!tlValue) return nullptr;
    ZoObject* device = _tlToTransport->objectForKey(tlValue);
    if (!device || device == nullMarker()) return nullptr;
    return device;
}

// An unknown device value gives the default, which may itself be null.
Ref<ZoObject> QLOSyncMapping::TLValueFomTransportValue(ZoObject* transportValue) const {
    if (ZoObject* tl = _transportToTL->objectForKey(deviceKey(transportValue))) return tl;
    QLO_LOG("formatting description is incorrect.  Phone sends %@.  Will insert %@ in the Tressel", transportValue,
            _defaultValue.get());
    if (!_defaultValue) QLO_LOG("we should always provide a non nil attribut in that case. %@", transportValue);
    return _defaultValue;
}

// Replaces a value by the original its device value maps back to. With the pairs home to [H, h]
// and house to H, house gives H, and H belongs to the first pair, so the result is home. A null
// value uses the default as its key; an unknown value, or null without a default, is rejected. The
// flag is never set to false here, so the caller must clear it first.
Ref<ZoObject> QLOSyncMapping::formatValue(ZoObject* value, bool* shouldReject) const {
    const ZoObject* key = value ? value : _defaultValue.get();
    ZoObject* device = key ? _tlToTransport->objectForKey(key) : nullptr;
    if (!device) {
        if (shouldReject) *shouldReject = true;
        return nullptr;
    }
    if (ZoObject* tl = _transportToTL->objectForKey(device)) return tl;
    return const_cast<ZoObject*>(key);
}

Ref<ZoArray> QLOSyncMapping::allAcceptableValues() const { return _tlToTransport->allKeys(); }

Ref<ZoArray> QLOSyncMapping::allTransportValues() const {
    auto values = ZoMutableArray::array();
    _transportToTL->forEach([&](ZoObject* device, ZoObject*) {
        // The null object is only the tables' key for empty and must not leave here as a device
        // value.
        if (device != nullMarker()) values->addObject(device);
    });
    return values;
}

Ref<ZoString> QLOSyncMapping::description() const {
    return ZoString::stringWithFormat("<QLOSyncMapping %p: %@ default %@>", static_cast<const void*>(this),
                                      _tlToTransport.get(), _defaultValue.get());
}

}  // namespace shaping
