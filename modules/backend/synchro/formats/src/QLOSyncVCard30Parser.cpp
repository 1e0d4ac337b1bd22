// vCard 3.0: what differs from 2.1.
#include "base/QLOAssert.hpp"
#include "FormatsKeys.hpp"
#include "FormatsText.hpp"
#include "base/QLOLog.hpp"
#include "formats/VCardParser.hpp"

using namespace zo;

namespace formats {

// Adapts the base vCard reading and writing to 3.0 by overriding single steps and leaving the rest
// to VCardParser and CommonParser. Set-up fixes the escaping tweaks and the default encoding, the
// two parameter look-ups supply the 3.0 defaults while reading, and genValue renames or drops
// parameters while writing. escapeString and unescapeString are a pair: a change to what one
// writes needs the same change in what the other reads.
ZO_DEFINE_CLASS(QLOSyncVCard30Parser, VCardParser)

Ref<QLOSyncVCard30Parser> QLOSyncVCard30Parser::initWithPhone(FormatsPhone* phone, ZoDictionary* context) {
    auto p = Ref<QLOSyncVCard30Parser>::adopt(new QLOSyncVCard30Parser());
    return p->setUp(phone, context) ? p : nullptr;
}

bool QLOSyncVCard30Parser::setUp(FormatsPhone* phone, ZoDictionary* context) {
    if (!VCardParser::setUp(phone, context)) return false;
    _tweakEscapeBackslash = true;
    _tweakEscapeSemicolonInNotComponedValues = true;
    _encoding = kEncodingNone;
    return true;
}

int QLOSyncVCard30Parser::getCharsetFromParams(ZoDictionary* params) const {
    int c = CommonParser::getCharsetFromParams(params);
    return c == kCharsetEmpty ? kCharsetUTF8 : c;
}

int QLOSyncVCard30Parser::getEncodingFromParams(ZoDictionary* params) const {
    // ENCODING=b is the 3.0 name of base64.
    ZoString* first = firstParamValue(params, kParamENCODING);
    // Just the exact one-letter names are matched here; longer names such as BASE64 go to the
    // table, where an unknown name gives 0.
    if (first && (first->isEqualToString(std::u16string_view(u"B")) || first->isEqualToString(std::u16string_view(u"b"))))
        return kEncodingBase64;
    return indexInTable(encodingTable(), first, 0);
}

int QLOSyncVCard30Parser::genValue(ZoObject* value, ZoMutableDictionary* params, bool escape,
                                   Ref<ZoMutableData>* result) {
    // The base call must see CHARSET and ENCODING while they are still in the dictionary; the
    // removals come after it.
    int code = CommonParser::genValue(value, params, escape, result);
    if (code != 0 || !params || params->count() == 0) return code;
    // Most lines have neither: their parameters are looked over once, not searched three times.
    bool hasCharset = false, hasEncoding = false;
    params->forEachUnsafe([&](ZoObject* k, ZoObject*) {
        if (k == kParamCHARSET.get() || k->isEqual(kParamCHARSET.get())) hasCharset = true;
        else if (k == kParamENCODING.get() || k->isEqual(kParamENCODING.get())) hasEncoding = true;
    });
    if (!hasCharset && !hasEncoding) return code;
    bool base64 = false;
    // ENCODING is read before it is removed below, since it is put back, as "b", for base64 alone.
    // With any other encoding the line ends up without the parameter.
    if (hasEncoding)
        if (auto* list = cast<ZoArray>(params->objectForKey(kParamENCODING)))
            base64 = list->containsObject(lineWord("BASE64"));
    if (hasCharset) params->removeObjectForKey(kParamCHARSET.get());
    if (hasEncoding) params->removeObjectForKey(kParamENCODING.get());
    if (base64) params->setObject(ZoMutableArray::arrayWithObjects({lineWord("b")}), kParamENCODING);
    return code;
}

void QLOSyncVCard30Parser::escapeString(ZoMutableString* str, bool) const {
    if (!str) return;
    // One pass: backslash, comma and semicolon get a backslash before them;
    // a line break (LF CR, LF or CR) becomes a backslash and an n.
    const std::u16string& in = str->u16();
    std::size_t i = 0;
    while (i < in.size() && in[i] != u'\\' && in[i] != u',' && in[i] != u';' && in[i] != u'\n' && in[i] != u'\r') ++i;
    if (i == in.size()) return;
    // The result is built apart because "in" refers to the text's own units; the swap at the end
    // replaces them at once. Example: a,b becomes a\,b.
    std::u16string out;
    out.reserve(in.size() + 8);
    out.append(in, 0, i);
    for (; i < in.size(); ++i) {
        const char16_t c = in[i];
        switch (c) {
            case u'\\':
            case u',':
            case u';':
                out.push_back(u'\\');
                out.push_back(c);
                break;
            case u'\n':
                if (i + 1 < in.size() && in[i + 1] == u'\r') ++i;
                out.append(u"\\n");
                break;
            case u'\r':
                out.append(u"\\n");
                break;
            default:
                out.push_back(c);
        }
    }
    str->mutableU16().swap(out);
}

void QLOSyncVCard30Parser::unescapeString(ZoMutableString* str, bool) const {
    if (!str) return;
    if (!containsUnit(str->u16(), '\\')) return;
    std::u16string& s = str->mutableU16();
    std::size_t i = 0;
    for (;;) {
        std::size_t j = s.find(u'\\', i);
        if (j == std::u16string::npos || j + 1 >= s.size()) return;
        if (s[j + 1] == u'n') s.replace(j, 2, u"\n");
        else s.erase(j, 1);
        // The search goes on after the character that was kept, so a backslash that was itself
        // escaped is not used twice. Two backslashes and an n become one backslash and a plain n,
        // not a line break. A lone backslash at the end stays.
        i = j + 1;
    }
}

int QLOSyncVCard30Parser::parseName(Ref<ZoString>* name) {
    int code = VCardParser::parseName(name);
    if (code != 0) return code;
    // A group prefix ("item1.") is read over: the name follows the period.
    if (_dataIndex < _dataLength && _data[_dataIndex] == '.') {
        // For "item1.TEL" the first call stops at the period and the second puts TEL in the name.
        // When the second fails, the index returns to the period and _errorIndex keeps the place
        // of the failure.
        std::uint32_t saved = _dataIndex;
        ++_dataIndex;
        code = VCardParser::parseName(name);
        if (code != 0) {
            _errorIndex = _dataIndex;
            _dataIndex = saved;
            return code;
        }
    }
    return 0;
}

// Starts from the base capabilities and changes two places that must agree: the top-level Version
// and the values listed for the VERSION property.
Ref<ZoMutableDictionary> QLOSyncVCard30Parser::initCapabilities() {
    auto caps = VCardParser::initCapabilities();
    caps->setObject(ZoStr("3.0"), "Version");
    if (auto* props = cast<ZoArray>(caps->objectForKey("Properties")))
        for (const auto& p : *props)
            if (auto* d = cast<ZoMutableDictionary>(p.get()))
                if (auto* n = cast<ZoString>(d->objectForKey("PropertyName")); n && n->isEqualToString("VERSION"))
                    d->setObject(ZoArray::arrayWithObject(ZoStr("3.0")), "PropertyValues");
    return caps;
}

}  // namespace formats
