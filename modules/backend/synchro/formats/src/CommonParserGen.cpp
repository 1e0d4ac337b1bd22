// The writing side of content lines.
#include <algorithm>
#include <cstring>

#include "base/QLOAssert.hpp"
#include "FormatsKeys.hpp"
#include "FormatsText.hpp"
#include "base/QLOLog.hpp"
#include "formats/CommonParser.hpp"

using namespace zo;

namespace formats {

namespace {
// The length comes from strlen, so the text has to end in a zero byte and cannot hold one inside;
// the callers here pass literals.
void append(ZoMutableData* d, const char* s) { d->appendBytes(s, std::strlen(s)); }
// Makes a property name fit for a callback name: "X-AB-C" becomes "XABC".
std::string withoutDashes(const ZoString* name) {
    std::string out;
    for (char c : name->utf8())
        if (c != '-') out += c;
    return out;
}
}  // namespace

// Runs one callback per name, in list order, and stops at the first error; whatever earlier names
// wrote stays in the output. A null list counts as nothing to write.
int CommonParser::genItems(ZoArray* names) {
    int result = kParseOK;
    if (!names) return result;
    static ZoClass* const fixedList = ZoArray::staticClass();
    // A callback may write its own list: each list has its own entry, and
    // entries stay where they are.
    std::vector<GenCallback>* known = nullptr;
    // Only a list of exactly this class is known by its address, since one that could change might
    // hold other names later. The entry keeps a Ref to the list, so the address cannot pass to
    // another list while the entry stands.
    if (names->classObject() == fixedList) {
        if (auto it = _genItemsCallbacks.find(names); it != _genItemsCallbacks.end())
            known = &it->second.second;
        else if (_genItemsCallbacks.size() < kCallbackCacheLimit)
            known = &_genItemsCallbacks.emplace(names, std::make_pair(Ref<ZoArray>(names), std::vector<GenCallback>(names->count())))
                         .first->second.second;
    }
    std::size_t at = 0;
    for (const auto& o : *names) {
        if (result != kParseOK) break;
        // A null slot means the name at this position was not resolved yet. Without an entry
        // (another class of list, or the cache is full) each name goes through genCallbackFor
        // again, with the same result.
        GenCallback cb = known ? (*known)[at] : nullptr;
        if (!cb) {
            auto* name = cast<ZoString>(o.get());
            if (!name) return kParseMissingArgument;
            cb = genCallbackFor(name);
            if (!cb) {
                QLO_LOG("Unknown property: %@", name);
                return kParseNotSupported;
            }
            if (known) (*known)[at] = cb;
        }
        ++at;
        result = (this->*cb)();
        // A callback that finds nothing to write for its property does not end the record; the
        // next name is tried.
        if (result == kParseNotFound) result = kParseOK;
    }
    return result;
}

// Looks in three places, cheapest first: by the text's address, by its characters, then in the
// callback table under a built name. A miss is remembered as null too, so an unknown name does not
// search the table each time; genItems turns that null into an error.
CommonParser::GenCallback CommonParser::genCallbackFor(const ZoString* name) {
    // Only a text that cannot change is known by its address.
    static ZoClass* const fixedText = ZoString::staticClass();
    const bool fixed = name->classObject() == fixedText;
    if (fixed)
        if (auto it = _genCallbacksByText.find(name); it != _genCallbacksByText.end()) return it->second.second;
    // Files the answer under the address for next time and hands it back. The Ref keeps the text
    // alive, so its address stays its own; the const_cast is needed only to hold that Ref.
    auto remember = [&](GenCallback cb) {
        if (fixed && _genCallbacksByText.size() < kCallbackCacheLimit)
            _genCallbacksByText.emplace(name, std::make_pair(Ref<ZoString>(const_cast<ZoString*>(name)), cb));
        return cb;
    };
    if (auto it = _genCallbacks.find(name->u16()); it != _genCallbacks.end()) return remember(it->second);
    std::string m = withoutDashes(name);
    // The list form wins over the plain one: for "X-AB" the table is asked for "genClbXABList"
    // first and "genClbXAB" only if that is absent.
    GenCallback cb = callbackTable().findGen("genClb" + m + "List");
    if (!cb) cb = callbackTable().findGen("genClb" + m);
    if (_genCallbacks.size() < kCallbackCacheLimit) _genCallbacks.emplace(name->u16(), cb);
    return remember(cb);
}

// Writes one whole line: name, parameters, colon, value, CRLF. The value is worked out first,
// although it is written last, because genValue adds the CHARSET and ENCODING parameters that
// genParams must then write. Parameters passed in by the caller are changed by this.
int CommonParser::genItem(ZoString* name, ZoMutableDictionary* params, ZoObject* value, bool escape) {
    if (!value) {
        QLO_LOG("Skipping empty value for item : %@", name);
        return kParseOK;
    }
    if (!name) return kParseMissingArgument;
    // A line without parameters gets the parser's own list, emptied, when
    // nothing kept the last one.
    Ref<ZoMutableDictionary> p = params;
    if (!p) p = reusedDictionary(_itemParams);
    std::size_t start = _genData->length();
    Ref<ZoMutableData> encoded;
    int code = genValue(value, p, escape, &encoded);
    if (code != kParseOK) return code;
    // No bytes with a good code means genValue dropped the value. Nothing of the line is written
    // yet at this point, so leaving here omits the item cleanly.
    if (!encoded) return kParseOK;
    code = genWord(realDevicePropertyName(name));
    if (code != kParseOK) return code;
    code = genParams(p);
    if (code != kParseOK) return code;
    // S is the length of name and parameters plus one for the colon, which is not written yet. The
    // 2 in the test below is the closing CRLF: with S = 21, a value of 47 bytes makes exactly 70
    // and stays whole, while 48 bytes are folded.
    int S = static_cast<int>(_genData->length() + 1 - start);
    // The encoding (the parameters as genValue left them) matters only to a long line.
    if (static_cast<std::size_t>(S) + encoded->length() + 2 > 70 && getEncodingFromParams(p) == kEncodingBase64) {
        foldData(encoded, 70, S, kEncodingBase64);
        // Together with the CRLF that ends each line, this leaves an empty line after the folded
        // base64 value.
        if (_tweakAddCRLFAfterBase64Folding) encoded->appendBytes("\r\n", 2);
    }
    auto& out = _genData->mutableVector();
    const auto& bytes = encoded->vector();
    out.push_back(':');
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back('\r');
    out.push_back('\n');
    return kParseOK;
}

// Turns a value into the bytes that follow the colon and records in params how that was done. Text
// goes through the charset and perhaps an encoding; raw bytes skip the charset and are always
// encoded. The result may be the parser's own buffer, which is taken for the next value once
// nobody else holds it.
int CommonParser::genValue(ZoObject* value, ZoMutableDictionary* params, bool escape, Ref<ZoMutableData>* result) {
    if (!result || !value) return kParseMissingArgument;
    Ref<ZoData> bytes;
    Ref<ZoMutableData> textData;  // made here, so handed on without a copy
    bool binary = false;
    if (auto* text = cast<ZoString>(value)) {
        bool ascii = false;
        // Text with a line feed takes the changing path even without escaping, because a bare line
        // feed would break the content line.
        if (escape || containsUnit(text->u16(), '\n')) {
            // A copy to change: the record's values are shared with the caller's record.
            // It is the parser's own text when nothing kept the last one.
            if (!_escapeBuffer || _escapeBuffer->retainCount() != 1) _escapeBuffer = ZoMutableString::string();
            _escapeBuffer->mutableU16().assign(text->u16());
            textData = getDataFromString(_escapeBuffer, _charset, escape, true, &ascii);
        } else {
            textData = textBytes(text, _charset, &ascii);
        }
        bytes = textData;
        if (!bytes) {
            QLO_LOG("Charset convertion of value failed: %@", value);
            if (_charset == kCharsetUTF7) {
                // Only this value is lost: the item is left out, the record goes on.
                *result = nullptr;
                return kParseOK;
            }
            return kGenCharsetFailed;
        }
        // Plain ASCII reads the same without a label, so CHARSET is set only when the text needed
        // more.
        if (!ascii && params) {
            auto list = reusedList(_charsetList);
            list->addObject(_charsetTable->objectAtIndex(_charset));
            params->setObject(list, kParamCHARSET);
        }
    } else {
        auto* data = cast<ZoData>(value);
        if (!data) {
            // Records come from outside; a value of another kind is an error, not a trap.
            QLO_LOG("Value of property is neither text nor bytes: %@", value);
            return kParseMissingArgument;
        }
        bytes = data;
        binary = true;
    }
    // Bytes become base64 whatever _encoding says. Text is encoded only if an encoding is set and
    // propValueMustBeEncoded asks for it; otherwise it goes out as it is, with no ENCODING
    // parameter.
    if (binary || (_encoding != kEncodingNone && propValueMustBeEncoded(bytes))) {
        int e = binary ? kEncodingBase64 : _encoding;
        // Only the parser's _encoding setting can lead here, as bytes were given base64 just
        // above.
        if (e == kEncodingEmpty || e == kEncoding7Bit) {
            QLO_LOG("Bad encoding defined to encode value : %@", value);
            return kGenBadEncodingSetting;
        }
        Ref<ZoMutableData> encoded;
        if (e == kEncodingQuotedPrintable) {
            // As encodeData, into the parser's bytes when nothing kept the last ones.
            if (!_encodedValue || _encodedValue->retainCount() != 1) _encodedValue = ZoMutableData::data();
            quotedPrintableInto(bytes, _encodedValue->mutableVector());
            encoded = _encodedValue;
        } else {
            encoded = encodeData(bytes, e);
        }
        if (!encoded) {
            QLO_LOG("Failed to encode value : %@ to encoding: %d", value, e);
            return kGenEncodingFailed;
        }
        // The parameter names the encoding really used, and genItem reads it back to decide
        // whether to fold.
        if (params) {
            auto list = reusedList(_encodingList);
            list->addObject(_encodingTable->objectAtIndex(e));
            params->setObject(list, kParamENCODING);
        }
        *result = encoded;
        return kParseOK;
    }
    *result = textData ? textData : ZoMutableData::dataWithData(bytes);
    return kParseOK;
}

// Writes each value as its own parameter, so two values under TYPE give ";TYPE=a;TYPE=b", or
// ";a;b" where the value alone tells its name. Names go out in descending order, for example TYPE,
// then ENCODING, then CHARSET.
int CommonParser::genParams(ZoDictionary* params) {
    if (!params) return kParseOK;
    if (params->count() == 0) return kParseOK;
    // By name, from the last: the pairs read in place, no arrays made.
    // Writing is not re-entered, so the parser's vector is free here.
    auto& pairs = _paramPairs;
    pairs.clear();
    static ZoClass* const fixedText = ZoString::staticClass();
    bool allText = true;
    params->forEachUnsafe([&](ZoObject* k, ZoObject* v) {
        pairs.emplace_back(k, v);
        // The exact class is compared first to spare the cast for the usual key.
        if (k->classObject() != fixedText && !cast<ZoString>(k)) allText = false;
    });
    auto before = [](const auto& a, const auto& b) {
        auto* sa = cast<ZoString>(a.first);
        auto* sb = cast<ZoString>(b.first);
        if (!sa || !sb) return false;
        return sa->compare(sb) == ZoOrderedAscending;
    };
    if (allText && pairs.size() <= 8) {
        // A line's few parameters, all named by texts (so in one order
        // however sorted): sorted in place, with no buffer made for it.
        for (std::size_t i = 1; i < pairs.size(); ++i) {
            auto v = pairs[i];
            // An element smaller than the first shifts the whole sorted run up by one. Otherwise
            // pairs[0] is known not to be greater, so it stops the inner loop below, which
            // therefore needs no test for j reaching 0.
            if (before(v, pairs[0])) {
                std::move_backward(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(i),
                                   pairs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                pairs[0] = v;
            } else {
                std::size_t j = i;
                for (; before(v, pairs[j - 1]); --j) pairs[j] = pairs[j - 1];
                pairs[j] = v;
            }
        }
    } else {
        std::stable_sort(pairs.begin(), pairs.end(), before);
    }
    // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and
    // the body never sees it wrap.
    for (std::size_t i = pairs.size(); i-- > 0;) {
        auto* name = cast<ZoString>(pairs[i].first);
        auto* values = cast<ZoArray>(pairs[i].second);
        // A pair without a text name or a list of values is passed over, whereas a value inside a
        // list that is not text fails the line.
        if (!name || !values) continue;
        for (const auto& o : *values) {
            auto* v = cast<ZoString>(o.get());
            if (!v) return kParseMissingArgument;
            _genData->mutableVector().push_back(';');
            if (!_genShouldSkipParamValue(v)) {
                int code = genWord(name);
                if (code != kParseOK) return code;
                _genData->mutableVector().push_back('=');
            }
            int code = genWord(v);
            if (code != kParseOK) return code;
        }
    }
    return kParseOK;
}

// Remembers the answers of shouldSkipParamValue for fixed texts. Beyond 32 entries nothing is
// added and the answer is worked out each time, which also bounds the linear search.
bool CommonParser::_genShouldSkipParamValue(ZoString* value) const {
    if (!value) return false;
    // Only a text that cannot change is known by its address.
    constexpr std::size_t kSkipAnswerLimit = 32;
    static ZoClass* const fixedText = ZoString::staticClass();
    const bool fixed = value->classObject() == fixedText;
    if (fixed)
        for (const auto& [text, skip] : _skipAnswers)
            if (text.get() == value) return skip;
    const bool skip = shouldSkipParamValue(value);
    if (fixed && _skipAnswers.size() < kSkipAnswerLimit) _skipAnswers.emplace_back(value, skip);
    return skip;
}

// True when the value alone tells which parameter it belongs to, so genParams may write ";value"
// without the name.
bool CommonParser::shouldSkipParamValue(ZoString* value) const {
    // An ASCII word (all parameter values written) is its own UTF-8.
    const std::u16string& u = value->u16();
    std::string w;
    if (std::all_of(u.begin(), u.end(), [](char16_t c) { return c < 0x80; })) w.assign(u.begin(), u.end());
    else w = value->utf8();
    auto name = getParamNameForWellKnownValue(reinterpret_cast<const std::uint8_t*>(w.data()),
                                              static_cast<std::uint32_t>(w.size()), false);
    // Values of ENCODING, and JPEG under whatever parameter, keep their name in the line even
    // though they are well known.
    return name && !name->isEqualToString(std::u16string_view(u"ENCODING")) &&
           !value->isEqualToString(std::u16string_view(u"JPEG"));
}

// The whole word is checked before a byte is written, so a refused word leaves the output
// untouched. Below 0x80 each UTF-16 unit fits one byte, which makes the plain insert lossless.
int CommonParser::genWord(const ZoString* word) {
    if (!word) return kParseMissingArgument;
    const std::u16string& s = word->u16();
    for (char16_t c : s)
        if (c >= 0x80) return kGenNotASCII;
    auto& out = _genData->mutableVector();
    out.insert(out.end(), s.begin(), s.end());
    return kParseOK;
}

// Breaks data in place into lines of at most L characters, CRLF included; S is what already stands
// on the first line. With L = 70, S = 21 and base64, k is 3, step is 67 and the first break falls
// after 47 bytes: 21 + 47 + 2 = 70. Later lines hold a space, 67 bytes and CRLF, again 70. A value
// of 200 bytes is cut at 47, 114 and 181.
void CommonParser::foldData(ZoMutableData* data, int L, int S, int e) {
    if (!data) return;
    long long len = static_cast<long long>(data->length());
    if (S + len + 2 <= L) return;
    QLO_LOG("Folding data: %d bytes / Line length: %d / Start length: %d", static_cast<int>(len), L, S);
    const char* brk = e == kEncodingQuotedPrintable ? "=\r\n " : "\r\n ";
    const long long k = e == kEncodingQuotedPrintable ? 4 : 3;
    QLO_LOG("Computed Line Length: %d", static_cast<int>(L - k));
    const long long step = L - k;
    // Without a positive step the loop below would never advance.
    if (step <= 0) return;
    // Name and parameters may already fill the first line: then the value starts on the next one.
    long long at = std::max<long long>(0, L - k + 1 - S);
    std::vector<std::uint8_t>& v = data->mutableVector();
    std::vector<std::uint8_t> out;
    out.reserve(v.size() + (v.size() / static_cast<std::size_t>(step) + 2) * static_cast<std::size_t>(k));
    long long taken = 0;
    // The strict comparison keeps a break from landing after the last byte.
    while (at < static_cast<long long>(v.size())) {
        out.insert(out.end(), v.begin() + taken, v.begin() + at);
        out.insert(out.end(), brk, brk + k);
        taken = at;
        at += step;
    }
    out.insert(out.end(), v.begin() + taken, v.end());
    v.swap(out);
}

// Each entry must be a dictionary; the first one that fails ends the writing, and the lines before
// it stay.
int CommonParser::genRawItems(ZoArray* raw) {
    if (!raw) return kParseOK;
    for (const auto& o : *raw) {
        auto* d = cast<ZoDictionary>(o.get());
        if (!d) return kParseMissingArgument;
        int code = genRawItem(cast<ZoString>(d->objectForKey(kRawName)), cast<ZoDictionary>(d->objectForKey(kRawParameters)),
                              d->objectForKey(kRawValue));
        if (code != kParseOK) return code;
    }
    return kParseOK;
}

// Unlike genItem, it neither escapes nor encodes the value and leaves the parameters as given, so
// they must already describe it. Text has to be ASCII, since no CHARSET would be added for it.
int CommonParser::genRawItem(ZoString* name, ZoDictionary* params, ZoObject* value) {
    if (!name || !value) return kParseMissingArgument;
    const std::size_t start = _genData->length();
    int code = genWord(realDevicePropertyName(name));
    if (code != kParseOK) return code;
    code = genParams(params);
    if (code != kParseOK) return code;
    Ref<ZoMutableData> bytes;
    if (auto* text = cast<ZoString>(value)) {
        auto ascii = text->dataUsingEncoding(ZoASCIIStringEncoding, false);
        if (!ascii) return kGenNotASCII;
        bytes = ZoMutableData::dataWithData(ascii);
    } else if (auto* data = cast<ZoData>(value)) {
        bytes = ZoMutableData::dataWithData(data);
    } else {
        return kParseMissingArgument;
    }
    // A base64 value came unfolded from the reader; it goes out folded as
    // the writer folds its own, so a second picture keeps to the line length.
    const int S = static_cast<int>(_genData->length() + 1 - start);
    if (getEncodingFromParams(params) == kEncodingBase64 &&
        static_cast<std::size_t>(S) + bytes->length() + 2 > 70) {
        foldData(bytes, 70, S, kEncodingBase64);
        if (_tweakAddCRLFAfterBase64Folding) bytes->appendBytes("\r\n", 2);
    }
    append(_genData, ":");
    _genData->appendData(bytes);
    append(_genData, "\r\n");
    return kParseOK;
}

// Writes "NAME:" or "NAME: " and CRLF, with no parameters. The name goes out as UTF-8 without the
// ASCII check of genWord.
int CommonParser::genEmptyItem(ZoString* name, bool useSpace) {
    if (!name) return kParseMissingArgument;
    std::string n = realDevicePropertyName(name)->utf8();
    _genData->appendBytes(n.data(), n.size());
    append(_genData, useSpace ? ": \r\n" : ":\r\n");
    return kParseOK;
}

// Adds one component of a structured value. A null part still gets its separator, so later parts
// keep their position: "a", null, "c" gives "a;;c". The separator is added after the escaping and
// so stays bare.
int CommonParser::genValuePart(ZoString* part, ZoMutableString* result, bool lastPart) {
    if (!result) return kParseMissingArgument;
    if (part) {
        // Escaped in a text kept for it, not a new copy per part.
        if (!_partBuffer || _partBuffer->retainCount() != 1) _partBuffer = ZoMutableString::string();
        _partBuffer->mutableU16().assign(part->u16());
        escapeString(_partBuffer, true);
        result->appendString(_partBuffer.get());
    }
    if (!lastPart) result->appendCharacters(u";", 1);
    return kParseOK;
}

// Drops empty components at the end: "a;b;;" becomes "a;b", and ";;" becomes empty. A semicolon
// right after a backslash belongs to the text and stops the trimming, so "a\;;" becomes "a\;".
void CommonParser::trimComponedPropValue(ZoMutableString* value) {
    if (!value) return;
    std::u16string& s = value->mutableU16();
    while (!s.empty() && s.back() == u';' && !(s.size() >= 2 && s[s.size() - 2] == u'\\')) s.pop_back();
}

}  // namespace formats
