/*
 * Cleans, maps and shortens the value of one field, following a dictionary of properties.
 * initWithProperties turns the properties into character sets, a QLOSyncMapping and limits, and
 * formatField applies them in a fixed order: default, character cleaning, mapping, trimming around
 * line breaks, length. Each step works on the result of the one before, so the mapping sees
 * cleaned text and the length limit sees trimmed text. A value that the mapping does not know
 * makes formatField ask for the record to be rejected.
 */
#include "shaping/QLOSyncStringFieldFormatter.hpp"

#include "base/QLOLog.hpp"
#include "base/ZoString_QLO.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "shaping/EntityFormatter.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncStringFieldFormatter, ZoObject)

namespace {

// Takes a number or a text holding one. A missing key or another type gives 0, which formatField
// reads as no limit for maxLength.
std::int32_t integerIn(const ZoDictionary* d, const char* key) {
    ZoObject* v = d->objectForKey(std::string_view(key));
    if (auto* n = cast<ZoNumber>(v)) return static_cast<std::int32_t>(n->integerValue());
    if (auto* s = cast<ZoString>(v)) return static_cast<std::int32_t>(s->integerValue());
    return 0;
}

// The set of a key's characters, its two-character escapes read first.
Ref<ZoCharacterSet> escapedSet(const ZoDictionary* d, const char* key) {
    auto* text = cast<ZoString>(d->objectForKey(std::string_view(key)));
    if (!text) return nullptr;
    auto chars = ZoMutableString::stringWithString(text);
    base::interpretCRLF(chars);
    return ZoCharacterSet::characterSetWithCharactersInString(chars);
}

// The set of characters of either set.
Ref<ZoCharacterSet> unionOf(ZoCharacterSet* a, ZoCharacterSet* b) {
    // Null means that no set was configured, so the other one is returned as it is. The result is
    // null only if both are, and formatField tests for that to skip the cleaning.
    if (!a) return Ref<ZoCharacterSet>(b);
    if (!b) return Ref<ZoCharacterSet>(a);
    // A ∪ B = not (not A and not B), by characters of the basic plane and beyond.
    auto m = cast<ZoMutableCharacterSet>(a->mutableCopy());
    if (m) {
        m->formUnionWithCharacterSet(b);
        return m;
    }
    return Ref<ZoCharacterSet>(a);
}

[[noreturn]] void invalid(const char* reason) {
    QLO_LOG("%s", reason);
    ZoException::raise(ZoInvalidArgumentException, "%s", reason);
}

}  // namespace

Ref<QLOSyncStringFieldFormatter> QLOSyncStringFieldFormatter::initWithProperties(const ZoDictionary* properties,
                                                                                 const ZoString* entityName,
                                                                                 const ZoString* fieldName, EntityFormatter* parent) {
    auto f = make<QLOSyncStringFieldFormatter>();
    f->_entityName = entityName ? cast<ZoString>(entityName->copy()) : nullptr;
    f->_fieldName = fieldName ? cast<ZoString>(fieldName->copy()) : nullptr;
    f->_owner = parent;
    if (!properties) return f;
    // This default replaces a null input only; a text that is empty, or that the cleaning empties,
    // does not get it.
    if (ZoObject* d = properties->objectForKey(std::string_view("defaultValWhenEmpty"))) f->_defaultVal = d->copy();
    // The mapping has a default of its own, used when the value is still null after
    // defaultValWhenEmpty had its turn.
    if (auto* pairs = cast<ZoArray>(properties->objectForKey(std::string_view("mappings"))))
        f->_mapping = QLOSyncMapping::initWithArray(pairs, engine::defaultValueForAttribute(fieldName, entityName));
    Ref<ZoCharacterSet> strip = escapedSet(properties, "charsToStrip");
    // Keeping some characters is the same as deleting the inverse of their set, so both rules end
    // up in one set. With charsToKeep 0123456789- and charsToStrip -, the text 12-3a becomes 123:
    // stripping wins over keeping.
    Ref<ZoCharacterSet> notKept;
    if (auto* keep = cast<ZoString>(properties->objectForKey(std::string_view("charsToKeep"))))
        notKept = ZoCharacterSet::characterSetWithCharactersInString(keep)->invertedSet();
    f->_junk = unionOf(strip, notKept);
    f->_junkToWSP = escapedSet(properties, "charsToReplaceByWSP");
    f->_junkTrimWSP = escapedSet(properties, "charsToTrimWSP");
    f->_maxLength = integerIn(properties, "maxLength");
    if (auto* constraint = cast<ZoString>(properties->objectForKey(std::string_view("relationshipConstraint")))) {
        // Any other text leaves the filtering type as it was, and relationshipSize is read for
        // global only.
        if (constraint->isEqualToString(std::string_view("perSubType"))) {
            f->_filteringType = FilteringPerSubType;
        } else if (constraint->isEqualToString(std::string_view("global"))) {
            f->_filteringType = FilteringMaxPerRecord;
            f->_maxSubRecord = integerIn(properties, "relationshipSize");
            if (f->_maxSubRecord < 1) QLO_LOG("this is absurd, fix the plist");
        }
    }
    f->_thresold = integerIn(properties, "imageThresholdSize");
    f->_maxWidth = integerIn(properties, "imageMaxWidth");
    f->_maxHeight = integerIn(properties, "imageMaxHeight");
    // The check goes one way: dimensions without a positive threshold are accepted. Since it
    // raises, no formatter comes out of properties that fail it.
    if (f->_thresold > 0 && (f->_maxWidth <= 0 || f->_maxHeight <= 0))
        invalid("can't have a positive threshold and a non positive dimension.  Fix the client formatting description");
    return f;
}

// Deletes the spaces directly before and after each character of the set, in place, and keeps the
// character itself. With a line feed in the set, two letters, two spaces, a line feed, two spaces
// and two letters shrink from 9 characters to 5: the line feed moves from index 4 to 2, then the
// two spaces at 3 are deleted and the search resumes at 3. Tabs and other white space stay.
void QLOSyncStringFieldFormatter::trimWSP(ZoMutableString* text, const ZoCharacterSet* characters) {
    if (!text || !characters) return;
    ZoUInteger i = 0;
    auto findFrom = [&](ZoUInteger from) -> ZoUInteger {
        for (ZoUInteger k = from; k < text->length(); ++k)
            if (characters->characterIsMember(text->characterAtIndex(k))) return k;
        return ZoNotFound;
    };
    for (i = findFrom(0); i != ZoNotFound;) {
        ZoUInteger start = i;
        while (start > 0 && text->characterAtIndex(start - 1) == u' ') --start;
        if (start < i) text->deleteCharactersInRange(ZoMakeRange(start, i - start));
        // With the spaces before it gone, the set's character now sits at start.
        ZoUInteger j = start;
        if (j + 1 >= text->length()) break;
        ZoUInteger end = j + 1;
        while (end < text->length() && text->characterAtIndex(end) == u' ') ++end;
        if (end > j + 1) text->deleteCharactersInRange(ZoMakeRange(j + 1, end - j - 1));
        // The deleted spaces may have run to the end of the text.
        if (j + 1 >= text->length()) break;
        i = findFrom(j + 1);
    }
}

// rejectRecord may be null and is only ever set to true, so the caller must initialise it. A null
// result without the flag is an accepted empty value.
Ref<ZoObject> QLOSyncStringFieldFormatter::formatField(ZoObject* input, bool* rejectRecord) const {
    Ref<ZoObject> value(input);
    if (!value) {
        value = _defaultVal;
    } else if (_junk || _junkToWSP || _junkTrimWSP) {
        auto* url = cast<ZoURL>(value.get());
        ZoString* s = cast<ZoString>(value.get());
        // A URL is cleaned through its text and rebuilt as a URL afterwards, so that the field
        // keeps its type.
        Ref<ZoString> textOfUrl = url ? url->absoluteString() : nullptr;
        if (!s && !textOfUrl) {
            // Framework data of the wrong kind: kept as it is.
            QLO_LOG("field %@ of %@ holds no text: %@; not cleaned", _fieldName.get(), _entityName.get(), value.get());
        } else {
            auto text = ZoMutableString::stringWithString(s ? s : textOfUrl.get());
            // The order matters: a character in both sets is deleted, not replaced by a space, and
            // the trim comes last so that it also removes spaces the replacement put in.
            if (_junk) base::deleteCharactersFromSet(text, _junk);
            if (_junkToWSP) base::replaceCharactersFromSet(text, _junkToWSP, ZoStr(" "), true);
            trimWSP(text, _junkTrimWSP);
            if (s) value = ZoString::stringWithString(text);
            else value = ZoURL::URLWithString(text);
        }
    }
    if (_mapping) {
        bool reject = false;
        // The table is searched by the value itself, so the cleaning must be done by now.
        value = _mapping->formatValue(value, &reject);
        if (reject) {
            if (rejectRecord) *rejectRecord = true;
            return nullptr;
        }
    }
    if (auto* s = cast<ZoString>(value.get())) {
        // This trim depends on no property. It runs before the length limit, so the spaces it
        // removes do not use up maxLength.
        if (s->rangeOfString(std::string_view("\n")).length || s->rangeOfString(std::string_view("\r")).length) {
            auto text = ZoMutableString::stringWithString(s);
            trimWSP(text, ZoCharacterSet::characterSetWithCharactersInString(ZoStr("\r\n")));
            value = ZoString::stringWithString(text);
        }
    }
    if (_maxLength > 0 && value) {
        value = _owner ? _owner->truncateString(value, _maxLength, _fieldName, _entityName)
                       : FormattingMethods::cut(value, _maxLength, nullptr);
    }
    if (_thresold > 0 && value && !cast<ZoData>(value.get()))
        QLO_LOG("image field %@ of %@ holds no data: %@; kept", _fieldName.get(), _entityName.get(), value.get());
    return value;
}

}  // namespace shaping
