/*
 * Shapes single field values for the phone and holds the switches and the formatting object that a
 * subclass builds on. A description dictionary sets the switches through a key table, so a new
 * switch needs an entry there as well as a field. Questions about a whole record, such as the
 * phone's zone, go to the FormattingMethods object, which has to be set before formattingMethods()
 * is called.
 */
#include "shaping/QLOSyncDataClassHelper.hpp"

#include <mutex>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoString_QLO.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoKeyValue.hpp"

using namespace zo;

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncDataClassHelper, ZoObject)

void QLOSyncDataClassHelper::registerKeys() {
    // The key table belongs to the class, not to one helper, so it is filled a single time however
    // many helpers are initialised.
    static std::once_flag once;
    std::call_once(once, [] {
        ZoKeyTable<QLOSyncDataClassHelper>(QLOSyncDataClassHelper::staticClass())
            .field("needsLFCount2X", &QLOSyncDataClassHelper::_needsLFCount2X)
            .field("onlyAsciiCharacters", &QLOSyncDataClassHelper::_onlyAsciiCharacters)
            .field("noNewLines", &QLOSyncDataClassHelper::_noNewLines);
    });
}

void QLOSyncDataClassHelper::initWithProperties(const ZoDictionary* properties) {
    registerKeys();
    // Set before the description is applied, so that a description can still turn it off.
    _needsLFCount2X = true;
    if (properties && properties->count() != 0) {
        QLO_LOG("called setValues with %@", properties);
        setValuesForKeysWithDictionary(properties);
    }
}

// A key that matches no switch is logged and dropped, so one odd entry does not stop the rest of a
// description from being applied.
void QLOSyncDataClassHelper::setValueForUndefinedKey(ZoObject* value, const ZoString* key) {
    QLO_LOG("ignored: %@ -> %@", key, value);
}

Ref<ZoArray> QLOSyncDataClassHelper::extraFiltersForClientIdentifier(const ZoString*) { return ZoArray::array(); }

Ref<ZoArray> QLOSyncDataClassHelper::allPossibleEntities() const {
    ZoException::raise(ZoStr("NotImplementedInSubClass"),
                       "The method %s of class %s, a subClass of %s, is not implemented and it should be.",
                       "allPossibleEntities", className().c_str(), "QLOSyncDataClassHelper");
}

// An object of another class leaves _methods null, just as passing null does.
void QLOSyncDataClassHelper::setFormattingMethods(ZoObject* methods) { _methods = cast<FormattingMethods>(methods); }

FormattingMethods* QLOSyncDataClassHelper::formattingMethods() const {
    QLO_ASSERT_MSG(_methods, "no formatting operations yet");
    return _methods;
}

// For callers that have a fallback of their own, since formattingMethods() asserts when nothing is
// set.
FormattingMethods* QLOSyncDataClassHelper::formattingMethodsIfAny() const { return _methods; }

ZoTimeZone* QLOSyncDataClassHelper::phoneTimeZoneForFormatting() const { return formattingMethods()->phoneTimeZone(); }

Ref<ZoDictionary> QLOSyncDataClassHelper::mainRecordFromRelation(const ZoObject* relation) const {
    return formattingMethods()->mainRecordFromRelation(relation);
}

Ref<ZoObject> QLOSyncDataClassHelper::truncateString(ZoObject* value, std::int32_t length, const ZoString*, const ZoString*) {
    if (!_needsLFCount2X) return FormattingMethods::cut(value, length, nullptr);
    auto m = ZoMutableDictionary::dictionary();
    m->setObject(ZoStr("\n"), "stringModifier");
    m->setObject(ZoNumber::numberWithInt(-1), "lengthModifier");
    return FormattingMethods::cut(value, length, ZoArray::arrayWithObject(m));
}

// Values that are not strings pass through unchanged. The ASCII step comes first and the newline
// step works on its result; with _noNewLines set, "a\nb" becomes "a b". If the ASCII conversion
// gives null, the text is kept as it was.
Ref<ZoObject> QLOSyncDataClassHelper::preFormatField(ZoObject* value, const ZoString*, const ZoString*) {
    auto* text = cast<ZoString>(value);
    if (!text) return Ref<ZoObject>(value);
    Ref<ZoString> out(text);
    if (_onlyAsciiCharacters) {
        if (Ref<ZoString> ascii = base::stringWithLossyASCIIConversion(text)) {
            if (!ascii->isEqualToString(text)) QLO_LOG("Kept only Ascii characters in: <%@>\nResult: <%@>", text, ascii.get());
            out = ascii;
        }
    }
    if (_noNewLines) {
        auto oneLine = out->stringByReplacingOccurrencesOfString(ZoStr("\n"), ZoStr(" "));
        if (!oneLine->isEqualToString(text)) QLO_LOG("Removed new lines from: <%@>\nResult: <%@>", text, oneLine.get());
        out = oneLine;
    }
    return out;
}

}  // namespace shaping
