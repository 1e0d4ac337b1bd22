// The object, its settings and the reading side of content lines.
#include "formats/CommonParser.hpp"
#include "FormatsText.hpp"

#include <cstring>
#include <mutex>

#include "base/QLOAssert.hpp"
#include "FormatsKeys.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace formats {

ZO_DEFINE_CLASS(CommonParser, ZoObject)

int indexInTable(const ZoArray* table, const ZoString* name, int fallback) {
    // The answer is the position itself, which the settings and the params lookups use as their
    // code. A null table, a null name and an unlisted name all give the fallback.
    if (!table || !name) return fallback;
    ZoUInteger i = table->indexOfObject(name);
    return i == ZoNotFound ? fallback : static_cast<int>(i);
}

static inline bool isWhite(char16_t c, bool newlines) {
    if (c > u' ' && c < 0x80) return false;  // most units: printable ASCII
    if (c == u' ' || c == u'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
        c == 0x205F || c == 0x3000)
        return true;
    return newlines && (c == u'\n' || c == 0x0B || c == 0x0C || c == u'\r' || c == 0x85 || c == 0x2028 || c == 0x2029);
}

void trimWhiteSpace(std::u16string& text, bool alsoNewlines) {
    std::size_t b = 0, e = text.size();
    while (b < e && isWhite(text[b], alsoNewlines)) ++b;
    while (e > b && isWhite(text[e - 1], alsoNewlines)) --e;
    // Text with nothing to trim is left alone, without a new string. Text of blanks alone ends
    // with b == e and becomes empty.
    if (b == 0 && e == text.size()) return;
    text = text.substr(b, e - b);
}

CommonParser::ParseCallback CommonParser::CallbackTable::findParse(const std::string& sel) const {
    // The search goes from the parser's own table up through super, so an entry in a derived class
    // hides the same selector of its base. Null means that no class in the chain has it.
    for (const CallbackTable* t = this; t; t = t->super)
        if (auto it = t->parse.find(sel); it != t->parse.end()) return it->second;
    return nullptr;
}
CommonParser::GenCallback CommonParser::CallbackTable::findGen(const std::string& sel) const {
    for (const CallbackTable* t = this; t; t = t->super)
        if (auto it = t->gen.find(sel); it != t->gen.end()) return it->second;
    return nullptr;
}
CommonParser::ItemMethod CommonParser::CallbackTable::findItem(const std::string& sel) const {
    for (const CallbackTable* t = this; t; t = t->super)
        if (auto it = t->items.find(sel); it != t->items.end()) return it->second;
    return nullptr;
}

const CommonParser::CallbackTable& CommonParser::commonCallbackTable() {
    // Built at the first call and shared by later ones. "parseItem" is the selector text a caller
    // passes to parseItems to read plain content lines.
    static const CallbackTable table = [] {
        CallbackTable t;
        t.items["parseItem"] = &CommonParser::parseItem;
        return t;
    }();
    return table;
}

void CommonParser::registerContextKeys() {
    static std::once_flag once;
    // The setters are registered on the class, not on one parser, while initBase runs for each
    // parser. The flag keeps the registration to one time, also when parsers are set up on several
    // threads.
    std::call_once(once, [] {
        ZoKeyTable<CommonParser>(CommonParser::staticClass())
            .setter("FoldingStyle", &CommonParser::setFoldingStyle)
            .setter("Encoding", &CommonParser::setEncoding)
            .setter("Charset", &CommonParser::setCharset)
            .setter("IgnoreProperties", &CommonParser::setIgnoreProperties)
            .setter("PropertyNameMapping", &CommonParser::setPropertyNameMapping)
            .setter("IgnoreSubTypesForThisMainTypes", &CommonParser::setIgnoreSubTypesForThisMainTypes)
            .setter("AddCRLFAfterBase64Folding", &CommonParser::setAddCRLFAfterBase64Folding)
            .setter("EscapeSemicolonInNotComponedValues", &CommonParser::setEscapeSemicolonInNotComponedValues)
            .setter("EscapeBackslash", &CommonParser::setEscapeBackslash)
            .setter("EscapeStrings", &CommonParser::setEscapeStrings);
    });
}

CommonParser::CommonParser() {
    // Positions in this table and the next two are stored as settings and compared with the
    // kEncoding, kCharset and kFolding constants. Reordering or inserting an entry without
    // changing the constants would select the wrong behaviour.
    _encodingTable = ZoArray::arrayWithObjects({ZoStr(""), ZoStr("7BIT"), ZoStr("8BIT"), ZoStr("QUOTED-PRINTABLE"),
                                                ZoStr("BASE64"), ZoStr("NONE")});
    _charsetTable = ZoArray::arrayWithObjects({ZoStr(""), ZoStr("UTF-7"), ZoStr("UTF-8"), ZoStr("ISO-8859-1"),
                                               ZoStr("US-ASCII")});
    _foldingStyleTable = ZoArray::arrayWithObjects({ZoStr(""), ZoStr("FoldingOld"), ZoStr("FoldingKeepQP"),
                                                    ZoStr("FoldingNG"), ZoStr("FoldingNGQP")});
    _wellKnownEncodings =
        ZoArray::arrayWithObjects({ZoStr("7BIT"), ZoStr("8BIT"), ZoStr("QUOTED-PRINTABLE"), ZoStr("BASE64")});
    _parsedData = ZoMutableDictionary::dictionary();
    _genData = ZoMutableData::data();
}

CommonParser::~CommonParser() = default;

bool CommonParser::initBase(FormatsPhone* phone, ZoDictionary* context) {
    registerContextKeys();
    _phone = phone;
    // The defaults must be in place before the context is applied below, because the context's
    // keys overwrite them. A key absent from the context leaves its default standing.
    _foldingStyle = kFoldingKeepQP;
    _encoding = kEncodingQuotedPrintable;
    _charset = kCharsetUTF8;
    _tweakAddCRLFAfterBase64Folding = false;
    _tweakEscapeSemicolonInNotComponedValues = false;
    _tweakEscapeBackslash = false;
    if (context && context->count()) {
        QLO_LOG("Called with context: %@", context);
        // Only the keys of the class tables reach a setting; the rest is logged and ignored.
        setValuesForKeysWithDictionary(context);
    }
    return true;
}

// A context key without a registered setter ends here and changes nothing, so a context may carry
// keys meant for other code.
void CommonParser::setValueForUndefinedKey(ZoObject* value, const ZoString* key) {
    QLO_LOG("KVC ignored: %@ -> %@", key, value);
}

// A null value for such a key leaves the setting as it was.
void CommonParser::setNilValueForKey(const ZoString* key) {
    QLO_LOG("KVC ignored: %@ -> %@", key, static_cast<ZoObject*>(nullptr));
}

// A name missing from the table selects the default, not the previous setting. The same holds for
// the encoding and the charset below.
void CommonParser::setFoldingStyle(ZoString* name) { _foldingStyle = indexInTable(_foldingStyleTable, name, kFoldingKeepQP); }
void CommonParser::setEncoding(ZoString* name) { _encoding = indexInTable(_encodingTable, name, kEncodingQuotedPrintable); }
void CommonParser::setCharset(ZoString* name) { _charset = indexInTable(_charsetTable, name, kCharsetUTF8); }

void CommonParser::setIgnoreProperties(ZoArray* names) {
    // A copy is kept, so later changes to the caller's list do not alter what parseClbProperty
    // ignores.
    _ignoreProperties = names ? cast<ZoArray>(names->copy()) : nullptr;
    QLO_LOG("Properties to ignore: %@", _ignoreProperties);
}

void CommonParser::setPropertyNameMapping(ZoDictionary* mapping) {
    if (!mapping) {
        _mapToPhonePropName = nullptr;
        _mapFromPhonePropName = nullptr;
        return;
    }
    // The mapping goes from our name to the phone's. With {A: B}, realDevicePropertyName turns A
    // into B, and the inverse below lets parseItem turn a B it has read back into A. Two of our
    // names with the same phone name leave just one entry in the inverse. parseName upper-cases
    // what it reads, so the phone's names must be upper case to be found.
    _mapToPhonePropName = cast<ZoMutableDictionary>(mapping->mutableCopy());
    QLO_LOG("Phone Property names mapping: %@", _mapToPhonePropName);
    _mapFromPhonePropName = cast<ZoMutableDictionary>(base::qlc_invertDico(mapping)->mutableCopy());
}

void CommonParser::setIgnoreSubTypesForThisMainTypes(ZoArray* types) {
    _mainTypes = types ? cast<ZoArray>(types->copy()) : nullptr;
    QLO_LOG("Ignore sub types for this main types: %@", _mainTypes);
}

void CommonParser::setEscapeStrings(ZoArray* strings) {
    // Copied for the same reason as the other lists: the caller may go on changing its own.
    _tweakEscapeStrings = strings ? cast<ZoArray>(strings->copy()) : nullptr;
    QLO_LOG("Strings sequences to escape: %@", _tweakEscapeStrings);
}

void CommonParser::setDataToParse(ZoData* data) {
    // _data points straight into this object's bytes, so they must neither move nor change until
    // parsing is done. The bytes have no terminator, and each rule must check _dataLength before
    // it reads. Null data gives length 0, and the rules then answer kParseEnd.
    _dataObject = data;
    _data = data ? data->bytes() : nullptr;
    // Records beyond 4 GiB are not texts a phone sends; the index is 32-bit.
    _dataLength = data ? static_cast<std::uint32_t>(std::min<ZoUInteger>(data->length(), UINT32_MAX)) : 0;
    _dataIndex = 0;
    _errorIndex = 0;
    // Room for a whole card's keys at once.
    _parsedData = ZoMutableDictionary::dictionaryWithCapacity(16);
}

void CommonParser::setObjToDump(ZoDictionary* obj) {
    QLO_ASSERT(obj);
    QLO_ASSERT(obj->isKindOfClass(ZoDictionary::staticClass()));
    // Writing only reads the record, so it is held, not copied: the text
    // always shows the record as it is at this call.
    _objToDump = obj;
    // Room for about the last text's length at once, not grown line by line.
    const std::size_t last = _genData ? _genData->length() : 0;
    // A new buffer is taken instead of clearing the old one, so a text already handed out keeps
    // its content.
    _genData = ZoMutableData::data();
    // After a text of 1000 bytes, 1000 + 250 + 64 = 1314 are reserved. The cap of 1 MiB keeps one
    // huge record from making the next small one expensive.
    if (last) _genData->mutableVector().reserve(std::min<std::size_t>(last + last / 4 + 64, 1u << 20));
}

Ref<ZoString> CommonParser::realInternalPropertyName(ZoString* name) const {
    // The name comes back unchanged when there is no mapping, no entry for it, or an entry that is
    // not a string.
    if (_mapFromPhonePropName && _mapFromPhonePropName->count() && name)
        if (auto* s = cast<ZoString>(_mapFromPhonePropName->objectForKey(name))) return s;
    return name;
}

Ref<ZoString> CommonParser::realDevicePropertyName(ZoString* name) const {
    if (_mapToPhonePropName && _mapToPhonePropName->count() && name)
        if (auto* s = cast<ZoString>(_mapToPhonePropName->objectForKey(name))) return s;
    return name;
}

Ref<ZoArray> CommonParser::getExtraPropertiesCapabilities() const {
    // The keys of the inverse are the phone's own names for the mapped properties. Without a
    // mapping the list is empty, not null.
    return _mapFromPhonePropName ? _mapFromPhonePropName->allKeys() : ZoArray::array();
}

ZoDictionary* CommonParser::getCapabilities() {
    // Built at the first request and kept, so a setting that the capabilities depend on has to be
    // applied before that request.
    if (!_capabilities) {
        _capabilities = initCapabilities();
        QLO_LOG("Capabilities: %@", _capabilities);
    }
    return _capabilities;
}

void CommonParser::notImplemented(const char* operation) const {
    // This has to raise: the four methods below return values but have no return statement, and
    // rely on control not coming back here.
    ZoException::raise(ZoStr("NotImplementedInSubClass"),
                       "The method %s of class %s, a subClass of %s, is not implemented and it should be.", operation,
                       className().c_str(), "CommonParser");
}

Ref<ZoDictionary> CommonParser::parseData(ZoData*) { notImplemented("parseData:"); }
Ref<ZoData> CommonParser::dumpDataFromObject(ZoDictionary*) { notImplemented("dumpDataFromObject:"); }
Ref<ZoMutableDictionary> CommonParser::initCapabilities() { notImplemented("initCapabilities"); }
Ref<ZoString> CommonParser::getParamNameForWellKnownValue(const std::uint8_t*, std::uint32_t, bool) const {
    notImplemented("getParamNameForWellKnownValue:length:beNice:");
}

// ---- Lexer ----

bool CommonParser::isCRLF() const {
    // Both bytes must be present; a lone CR as the last byte is not a line end.
    return _dataIndex + 1 < _dataLength && _data[_dataIndex] == '\r' && _data[_dataIndex + 1] == '\n';
}

bool CommonParser::isWS() const {
    return _dataIndex < _dataLength && (_data[_dataIndex] == ' ' || _data[_dataIndex] == '\t');
}

// The bytes a word is made of, by byte.
struct WordBytes {
    bool yes[256];
    // Only bytes below 0x80 can be part of a word, so the first byte of a UTF-8 sequence ends it.
    // The separators are taken out afterwards. '-' stays in, which lets "X-NICKNAME" be read as
    // one word, and so do the tab and other control bytes.
    constexpr WordBytes() : yes() {
        for (int c = 0; c < 0x80; ++c) yes[c] = true;
        for (unsigned char c : {'\n', '\r', ' ', ',', '.', ':', ';', '=', '[', ']'}) yes[c] = false;
    }
};
constexpr WordBytes kWordBytes;
static inline bool wordByte(std::uint8_t c) { return kWordBytes.yes[c]; }

bool CommonParser::isWordChar() const { return _dataIndex < _dataLength && wordByte(_data[_dataIndex]); }

// Three answers are possible: kParseEnd with no data left, kParseNotFound when the next byte is
// not a blank, and kParseOK once at least one was passed.
int CommonParser::parseWS() {
    if (_dataIndex >= _dataLength) return kParseEnd;
    std::uint32_t start = _dataIndex;
    while (isWS()) ++_dataIndex;
    return _dataIndex > start ? kParseOK : kParseNotFound;
}

int CommonParser::parseWSLS() {
    if (_dataIndex >= _dataLength) return kParseEnd;
    std::uint32_t start = _dataIndex;
    for (;;) {
        // Blanks and whole CR LF pairs are passed in any mixture; a lone CR or LF stops the loop.
        if (isWS()) ++_dataIndex;
        else if (isCRLF()) _dataIndex += 2;
        else break;
    }
    return _dataIndex > start ? kParseOK : kParseNotFound;
}

int CommonParser::parseCRLF() {
    if (_dataIndex >= _dataLength) return kParseEnd;
    std::uint32_t saved = _dataIndex;
    // A CR without its LF must not stay consumed. With such a CR at index 10, _errorIndex becomes
    // 11 and the read position goes back to 10.
    int code = parseGivenChar('\r');
    if (code == kParseOK) code = parseGivenChar('\n');
    if (code == kParseOK) return kParseOK;
    _errorIndex = _dataIndex;
    _dataIndex = saved;
    return code;
}

int CommonParser::parseWord(const std::uint8_t** word, std::uint32_t* length, bool beNice) {
    if (_dataIndex >= _dataLength) return kParseEnd;
    std::uint32_t start = _dataIndex;
    while (_dataIndex < _dataLength) {
        std::uint8_t c = _data[_dataIndex];
        // With beNice, a space belongs to the word, so "A B;C" gives "A B" instead of "A".
        if (wordByte(c) || (beNice && c == ' ')) ++_dataIndex;  // a tab is already a word byte
        else break;
    }
    if (_dataIndex == start) return kParseNotFound;
    // The result points into the input and is not terminated, so callers must use the length and
    // copy what outlives the data.
    if (word) *word = _data + start;
    if (length) *length = _dataIndex - start;
    return kParseOK;
}

int CommonParser::parseGivenWord(std::string_view w) {
    if (_dataIndex >= _dataLength) return kParseEnd;
    // Matching ignores ASCII case and is all or nothing: the position moves just on a full match.
    // It tests a prefix only, so what follows the word is for the caller to check, as
    // parseEnvelopeKeyword does with the ':'.
    if (_dataLength - _dataIndex < w.size()) return kParseNotFound;
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint8_t a = _data[_dataIndex + i], b = static_cast<std::uint8_t>(w[i]);
        if (a >= 'a' && a <= 'z') a -= 32;
        if (b >= 'a' && b <= 'z') b -= 32;
        if (a != b) return kParseNotFound;
    }
    _dataIndex += static_cast<std::uint32_t>(w.size());
    return kParseOK;
}

int CommonParser::parseGroups() { return _dataIndex >= _dataLength ? kParseEnd : kParseNotSupported; }

int CommonParser::parseOptionalWS() {
    int code = parseWS();
    // Missing blanks are no failure. Codes up to kParseNotFound become kParseOK and greater ones
    // are passed on, so the numeric order of the parse codes matters here.
    return code > kParseNotFound ? code : kParseOK;
}

void CommonParser::skipEmptyLines() {
    // Each success consumes two bytes and the end of the data is not kParseOK, so the loop ends.
    while (parseCRLF() == kParseOK) {
    }
}

int CommonParser::failedAt(std::uint32_t start, int code) {
    // The stopping point has to be noted before the position is rewound, or it would be lost.
    _errorIndex = _dataIndex;
    _dataIndex = start;
    return code;
}

void CommonParser::logFailedParse(const char* what, int code, const ZoData* data) const {
    QLO_LOG("Failed to parse %s (%d) near index %d", what, code, static_cast<int>(_errorIndex));
    // The record's text goes through a separate macro from the bare position above. The index is
    // limited to the data's length because substr throws for a start beyond it.
    QLO_LOG_RECORD("Failed to parse %s (%d) near index %d: %@", what, code, static_cast<int>(_errorIndex),
            ZoString::stringWithUTF8String(data->view().substr(std::min<std::size_t>(_errorIndex, data->length()))));
}

int CommonParser::parseEnvelopeKeyword(std::string_view keyword) {
    int code;
    // kParseOK is zero, so each step returns at the first failure. The position is not put back:
    // after "BEGIN" without a ':' it stands behind the word, and the caller has to rewind, for
    // example with failedAt.
    if ((code = parseGivenWord(keyword))) return code;
    if ((code = parseOptionalWS())) return code;
    if ((code = parseGivenChar(':'))) return code;
    return parseOptionalWS();
}

// ---- Grammar ----

namespace {
// Restores the read position and records where a failing rule stopped.
struct Rule {
    CommonParser& p;
    // The position and the error index are references to the parser's own members, so fail()
    // changes the parser directly. A rule that succeeds needs no call and leaves the position
    // advanced.
    std::uint32_t& index;
    std::uint32_t& errorIndex;
    std::uint32_t saved;
    Rule(CommonParser& parser, std::uint32_t& idx, std::uint32_t& err) : p(parser), index(idx), errorIndex(err), saved(idx) {}
    int fail(int code) {
        // Nested rules overwrite each other's record. If an inner rule started at 20 and stopped
        // at 30, it sets the error index to 30 and rewinds to 20; the outer rule's fail() then
        // records 20. What finally gets logged is therefore about where the failing line begins.
        errorIndex = index;
        index = saved;
        return code;
    }
};

Ref<ZoString> asciiUpper(const std::uint8_t* bytes, std::uint32_t length) {
    std::u16string s(length, u'\0');
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t c = bytes[i];
        if (c >= 'a' && c <= 'z') c -= 32;
        s[i] = c;
    }
    return ZoString::stringWithU16(std::move(s));
}
}  // namespace

Ref<ZoString> CommonParser::upperWord(const std::uint8_t* bytes, std::uint32_t length) {
    // Long words bypass the cache, since they are unlikely to come again and would occupy its
    // room.
    if (length > kWordCacheLength) return asciiUpper(bytes, length);
    auto upper = [](std::uint8_t c) -> char16_t { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    // The hash uses upper-cased bytes, so "tel" and "TEL" meet in one bucket: 3 * 31 + 84 * 7 + 76
    // = 757, modulo kWordBuckets. The middle bytes do not count, so the loop below still compares
    // the whole word.
    const std::size_t bucket =
        length ? (length * 31 + upper(bytes[0]) * 7 + upper(bytes[length - 1])) % kWordBuckets : 0;
    auto& same = _words[bucket];
    for (const auto& w : same) {
        const std::u16string& u = w->u16();
        if (u.size() != length) continue;
        std::uint32_t i = 0;
        while (i < length && u[i] == upper(bytes[i])) ++i;
        // The cached string itself is returned. Repeated names therefore share one address, which
        // getParseSelForPropertyName uses as a quick key.
        if (i == length) return w;
    }
    auto word = asciiUpper(bytes, length);
    // Nothing is evicted. Once the limit is reached, new words are still made but no longer kept,
    // which bounds memory on input with many different words.
    if (_wordCount < kWordCacheLimit) {
        same.push_back(word);
        ++_wordCount;
    }
    return word;
}

int CommonParser::parseItems(std::string_view itemSelector) {
    Rule r(*this, _dataIndex, _errorIndex);
    if (_dataIndex >= _dataLength) return kParseEnd;
    // The selector is looked up once for the whole run. An unknown one is the caller's mistake and
    // gives kParseMissingArgument before anything is read.
    ItemMethod item = callbackTable().findItem(std::string(itemSelector));
    if (!item) return kParseMissingArgument;
    // At least one item is required; the envelope words are looked for just after the first.
    int code = (this->*item)();
    if (code != kParseOK) return r.fail(code);
    for (;;) {
        // Taken before the blank lines. When END or BEGIN follows, the position returns here, so
        // the caller still finds those lines and must skip them before it reads the envelope word.
        std::uint32_t mark = _dataIndex;
        while (parseCRLF() == kParseOK) {
        }
        // Only a line that begins with E or B can be either envelope word.
        const std::uint8_t first = _dataIndex < _dataLength ? (_data[_dataIndex] | 0x20) : 0;
        if (_dataIndex < _dataLength && first != 'e' && first != 'b') {
            code = (this->*item)();
            if (code != kParseOK) return r.fail(code);
            continue;
        }
        // With no data left this answers kParseEnd, not kParseNotFound, so a text that stops
        // without an envelope word fails as a whole.
        code = parseGivenWord("END");
        if (code == kParseOK) {
            _dataIndex = mark;
            return kParseOK;
        }
        if (code != kParseNotFound) return r.fail(code);
        // BEGIN ends the run as well, which leaves a nested or following object to the caller.
        code = parseGivenWord("BEGIN");
        if (code == kParseOK) {
            _dataIndex = mark;
            return kParseOK;
        }
        if (code != kParseNotFound) return r.fail(code);
        // The line begins with E or B but is neither envelope word, as with EMAIL or BDAY.
        code = (this->*item)();
        if (code != kParseOK) return r.fail(code);
    }
}

int CommonParser::parseItem() {
    Rule r(*this, _dataIndex, _errorIndex);
    // The kept parameters' answers hold for this line only.
    struct LineEnd {
        // A reference to the member, so each way out of parseItem clears it. Left set,
        // lineEncoding and lineCharset could answer a later question from this line's entry.
        ReadParamsEntry*& used;
        ~LineEnd() { used = nullptr; }
    } lineEnd{_readParamsUsed};
    if (_dataIndex >= _dataLength) return kParseEnd;
    // Calendar lines may begin with blanks; the calendar parser registers
    // under this name. A parser's class does not change: asked once.
    static ZoClass* const vcalClass = ZoClass::classNamed("VCalParser");
    // A negative value means the class was not asked yet.
    if (_isCalendarParser < 0) _isCalendarParser = vcalClass && isKindOfClass(vcalClass) ? 1 : 0;
    if (_isCalendarParser) {
        int c = parseWS();
        if (c != kParseOK && c != kParseNotFound) return r.fail(c);
    }
    Ref<ZoString> name;
    int code = parseName(&name);
    if (code != kParseOK) return r.fail(code);
    // From here on the name is ours, not the phone's; callbacks, the ignore list and raw entries
    // all see the mapped one.
    name = realInternalPropertyName(name);
    Ref<ZoMutableDictionary> params;
    // kParseNotFound may mean no parameters or broken ones. In both cases the position is back
    // where it was, so broken ones leave it on their ';' and the test for ':' below rejects the
    // line.
    code = parseParams(&params);
    if (code != kParseOK && code != kParseNotFound) return r.fail(code);
    ReadParamsEntry* const used = code == kParseOK ? _readParamsUsed : nullptr;
    code = parseWS();
    if (code != kParseOK && code != kParseNotFound) return r.fail(code);
    code = parseGivenChar(':');
    if (code != kParseOK) return r.fail(code);
    // The encoding must be known before the value is read, because parseValue treats a trailing
    // '=' and the blanks of a folded line differently for each encoding.
    int enc = lineEncoding(params);
    Ref<ZoMutableData> value;
    code = parseValue(&value, enc);
    if (code != kParseOK) return r.fail(code);
    // parseValue stops on the CR that ends the value, not behind it. The callback runs after this
    // line end is read, so a malformed line does not reach it.
    code = parseCRLF();
    if (code != kParseOK) return r.fail(code);
    code = parseClbProperty(name, params, value);
    // Parameters something kept may change: they are not handed out again.
    if (used && used->dict == params.get() && !heldOnlyByCache(used->dict, 2)) used->dict = nullptr;
    if (code != kParseOK) return r.fail(code);
    return kParseOK;
}

bool CommonParser::heldOnlyByCache(const ZoMutableDictionary* dict, std::size_t holders) {
    // The dictionary alone is not enough: a callback may have kept one of its lists, and changing
    // that list later would alter the cached answer.
    if (!dict || dict->retainCount() != holders) return false;
    bool alone = true;
    dict->forEachUnsafe([&](ZoObject*, ZoObject* v) {
        if (v->retainCount() != 1) alone = false;
    });
    return alone;
}

int CommonParser::parseName(Ref<ZoString>* name) {
    Rule r(*this, _dataIndex, _errorIndex);
    if (_dataIndex >= _dataLength) return kParseEnd;
    const std::uint8_t* w = nullptr;
    std::uint32_t len = 0;
    int code = parseWord(&w, &len, false);
    if (code != kParseOK) return r.fail(code);
    if (name) *name = upperWord(w, len);
    return kParseOK;
}

int CommonParser::parseParams(Ref<ZoMutableDictionary>* params) {
    Rule r(*this, _dataIndex, _errorIndex);
    if (_dataIndex >= _dataLength) return kParseEnd;
    int code = parseGivenChar(';');
    if (code != kParseOK) return r.fail(code);
    parseWS();
    code = parseGivenChar(':');
    if (code == kParseOK) {
        // A lone ';' directly before the ':' counts as no parameters. The ':' is given back
        // because parseItem expects to read it, and params stays unset.
        --_dataIndex;
        return kParseOK;
    }
    if (code == kParseEnd) return r.fail(code);
    // Reading stops at the first ':' at the latest (no rule passes one), so
    // the bytes up to it, the ':' included, give the same parameters again.
    const std::uint32_t start = _dataIndex;
    std::uint32_t span = 0;
    _readParamsUsed = nullptr;
    ReadParamsEntry* same = nullptr;
    // With main types set, parseClbProperty removes entries from the lists in place, so a cached
    // dictionary would no longer match its bytes. Such parsers do not use the cache.
    if (!_mainTypes && params) {
        // Only a limited stretch is searched. When no ':' lies within it, span stays 0 and the
        // parameters are read without the cache.
        const std::uint32_t n = std::min<std::uint32_t>(_dataLength - start, kReadParamsSpan);
        if (const void* at = std::memchr(_data + start, ':', n))
            span = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(at) - (_data + start)) + 1;
    }
    if (span) {
        for (auto& e : _readParamsCache) {
            if (e.bytes.size() != span || std::memcmp(e.bytes.data(), _data + start, span) != 0) continue;
            // Remembered even when its dictionary is missing or still held elsewhere. The fresh
            // result then refills this entry instead of adding a second one for the same bytes.
            same = &e;
            if (heldOnlyByCache(e.dict, 1)) {
                _dataIndex = start + e.end;
                *params = e.dict;
                _readParamsUsed = &e;
                return kParseOK;
            }
            break;
        }
    }
    _paramsLogged = false;
    code = parseParamList(params);
    if (code != kParseOK) return r.fail(code);
    // A list with an unknown parameter is not cached, so its log line appears again whenever it is
    // read. span is nonzero only when params was given, which is what permits *params here.
    if (span && !_paramsLogged && *params && params->get() == _readParams.get()) {
        if (!same) {
            // Room for every entry at once: an entry's address stays its own.
            if (_readParamsCache.capacity() < kReadParamsEntries) _readParamsCache.reserve(kReadParamsEntries);
            if (_readParamsCache.size() < kReadParamsEntries) {
                same = &_readParamsCache.emplace_back();
            } else {
                // When the cache is full, entries are replaced in turn, whether or not they were
                // used lately.
                same = &_readParamsCache[_readParamsNext];
                _readParamsNext = (_readParamsNext + 1) % kReadParamsEntries;
            }
            same->bytes.assign(reinterpret_cast<const char*>(_data + start), span);
        }
        // For "HOME;CELL:" the span is 10 but end is 9, because the position has to stay on the
        // ':'.
        same->end = _dataIndex - start;
        // Moving it out leaves _readParams null, so the next parseParamList makes a new dictionary
        // instead of emptying the one now cached.
        same->dict = std::move(_readParams);
        // -1 stands for not asked yet. A refilled entry must lose the answers given for its former
        // bytes.
        same->encoding = same->charset = -1;
        for (auto& a : same->answers) a = {-1, nullptr};
        _readParamsUsed = same;
    }
    return kParseOK;
}

int CommonParser::parseParamList(Ref<ZoMutableDictionary>* params) {
    Rule r(*this, _dataIndex, _errorIndex);
    if (_dataIndex >= _dataLength) return kParseEnd;
    // The last line's dictionary and lists when nothing kept them: most
    // lines' parameters are read, looked at and dropped.
    Ref<ZoMutableDictionary> dict;
    // A count of 1 means that only the parser still holds it. Emptying a dictionary that a raw
    // entry kept would destroy that entry's parameters.
    if (_readParams && _readParams->retainCount() == 1) {
        emptyKeepingRoom(_readParams, &_spareLists);
        dict = _readParams;
    } else {
        dict = ZoMutableDictionary::dictionary();
        _readParams = dict;
    }
    std::vector<Ref<ZoString>>& values = _paramValues;
    for (;;) {
        Ref<ZoString> name;
        values.clear();
        int code = parseParamValues(&name, &values);
        if (code != kParseOK) return r.fail(code);
        if (name && !values.empty()) {
            // A repeated name adds to its list: "TYPE=HOME;TYPE=CELL" gives TYPE with both values,
            // in the order read. An unknown bare word arrives without name or values and is passed
            // over.
            auto* list = cast<ZoMutableArray>(dict->objectForKey(name));
            if (!list) {
                Ref<ZoMutableArray> fresh;
                if (!_spareLists.empty()) {
                    fresh = std::move(_spareLists.back());
                    _spareLists.pop_back();
                } else {
                    fresh = ZoMutableArray::array();
                }
                dict->setObject(fresh, name);
                list = fresh;
            }
            for (auto& v : values) list->addObject(v);
        }
        values.clear();
        // Blanks are consumed while looking for another ';'. Without one they are given back, and
        // parseItem skips them before the ':'.
        std::uint32_t mark = _dataIndex;
        parseWS();
        code = parseGivenChar(';');
        if (code == kParseOK) {
            parseWS();
            continue;
        }
        if (code == kParseNotFound) {
            _dataIndex = mark;
            break;
        }
        return r.fail(code);
    }
    if (params) *params = dict;
    return kParseOK;
}

void CommonParser::emptyKeepingRoom(ZoMutableDictionary* dict, std::vector<Ref<ZoMutableArray>>* lists) {
    // Removed from the last entry back, so the table keeps its room; a list
    // only the dictionary held is kept, emptied, for the next line.
    constexpr std::size_t kSpareListLimit = 16;
    auto& entries = _emptying;
    entries.clear();
    dict->forEachUnsafe([&](ZoObject* k, ZoObject* v) { entries.emplace_back(k, v); });
    // Lists from earlier calls are already empty, so the clearing at the end begins with the first
    // one added here.
    const std::size_t firstKept = lists ? lists->size() : 0;
    for (std::size_t i = entries.size(); i-- > 0;) {
        // The list has to be taken before its key is removed, because the dictionary is its last
        // holder and the removal would free it.
        if (lists && lists->size() < kSpareListLimit && entries[i].second->retainCount() == 1)
            if (auto* list = cast<ZoMutableArray>(entries[i].second)) lists->emplace_back(list);
        dict->removeObjectForKey(entries[i].first);
    }
    entries.clear();
    if (lists)
        for (std::size_t i = firstKept; i < lists->size(); ++i) (*lists)[i]->removeAllObjects();
}

Ref<ZoMutableDictionary> CommonParser::reusedDictionary(Ref<ZoMutableDictionary>& kept) {
    // Reuse depends on the caller having let go of the last result. If something still holds it,
    // that object is left untouched and a new one takes its place.
    if (kept && kept->retainCount() == 1) {
        if (kept->count()) emptyKeepingRoom(kept, nullptr);
        return kept;
    }
    kept = ZoMutableDictionary::dictionary();
    return kept;
}

Ref<ZoMutableArray> CommonParser::reusedList(Ref<ZoMutableArray>& kept) {
    // The same rule as for reusedDictionary: a list that anyone else still holds is replaced, not
    // emptied.
    if (kept && kept->retainCount() == 1) {
        kept->removeAllObjects();
        return kept;
    }
    kept = ZoMutableArray::array();
    return kept;
}

int CommonParser::parseParam(Ref<ZoString>* name, Ref<ZoString>* value) {
    std::vector<Ref<ZoString>> values;
    int code = parseParamValues(name, &values);
    // Only the first value of a list is handed over. An unknown bare word is kParseOK with a null
    // value, and name is left as the caller had it.
    if (code == kParseOK && value) *value = values.empty() ? nullptr : values.front();
    return code;
}

int CommonParser::parseParamValues(Ref<ZoString>* name, std::vector<Ref<ZoString>>* values) {
    Rule r(*this, _dataIndex, _errorIndex);
    if (_dataIndex >= _dataLength) return kParseEnd;
    const std::uint8_t* w = nullptr;
    std::uint32_t len = 0;
    // Two forms are read: NAME=VALUE, and a bare VALUE whose name getParamNameForWellKnownValue
    // supplies. The first word is the name in one and the value in the other, which is known only
    // once the '=' is found or not.
    int code = parseWord(&w, &len, false);
    if (code != kParseOK) return r.fail(code);
    std::uint32_t mark = _dataIndex;
    parseWS();
    code = parseGivenChar('=');
    if (code == kParseNotFound) {
        _dataIndex = mark;
        Ref<ZoString> known = getParamNameForWellKnownValue(w, len, true);
        if (!known) {
            // Only the word's own bytes: they are not terminated in the data.
            std::string word(reinterpret_cast<const char*>(w), len);
            QLO_LOG("Unknowm parameter value: %s", word.c_str());
            _paramsLogged = true;
            // An unknown bare word does not fail the line. With no name and no values set,
            // parseParamList drops it and goes on.
            return kParseOK;
        }
        if (name) {
            // An upper-case ASCII name (all of ours) is its own upper case.
            const std::u16string& k = known->u16();
            std::string bytes;
            // "TYPE" copies all 4 units and gets the shared word from upperWord. "Type" stops at
            // 'y' after 1 unit, the sizes differ, and the general uppercaseString is used.
            for (char16_t c : k) {
                if (c >= 0x80 || (c >= u'a' && c <= u'z')) break;
                bytes.push_back(static_cast<char>(c));
            }
            if (bytes.size() == k.size())
                *name = upperWord(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
            else
                *name = known->uppercaseString();
        }
        values->push_back(upperWord(w, len));
        return kParseOK;
    }
    if (code != kParseOK) return r.fail(code);
    parseWS();
    const std::uint8_t* v = nullptr;
    std::uint32_t vlen = 0;
    code = parseWord(&v, &vlen, true);
    if (code != kParseOK) return r.fail(code);
    values->push_back(upperWord(v, vlen));
    // Where lists are not allowed, the ',' is not consumed, and since parseItem then finds no ':'
    // the line fails. Where they are, "TYPE=HOME,CELL" gives two values under one name.
    while (allowsParamValueLists() && parseGivenChar(',') == kParseOK) {
        code = parseWord(&v, &vlen, true);
        if (code != kParseOK) return r.fail(code);
        values->push_back(upperWord(v, vlen));
    }
    if (name) *name = upperWord(w, len);
    return kParseOK;
}

int CommonParser::parseValue(Ref<ZoMutableData>* value, int e) {
    Rule r(*this, _dataIndex, _errorIndex);
    if (_dataIndex >= _dataLength) return kParseEnd;
    // The buffer is reused unless someone kept the last value, as keepRawProperty does; clearing
    // it then would wipe that property's bytes.
    if (!_valueBuffer || _valueBuffer->retainCount() != 1) _valueBuffer = ZoMutableData::data();
    Ref<ZoMutableData> buffer = _valueBuffer;
    auto& out = buffer->mutableVector();
    out.clear();
    bool first = true;
    bool softBreak = false;
    std::uint32_t endCR = _dataIndex;  // the CR of the line that ends the value so far
    for (;;) {
        // The first CR LF, unless a zero byte comes before it.
        std::uint32_t cr = _dataIndex;
        // Searching for CR and checking for LF afterwards lets a lone CR stay inside the value. A
        // zero byte before the line end makes the value malformed. The inner r is an offset and
        // hides the rule of that name.
        bool found = false;
        for (;;) {
            const void* at = cr < _dataLength ? std::memchr(_data + cr, '\r', _dataLength - cr) : nullptr;
            const std::uint32_t r = at ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(at) - _data) : _dataLength;
            if (std::memchr(_data + cr, 0, r - cr)) break;
            if (!at) break;
            cr = r;
            if (cr + 1 < _dataLength && _data[cr + 1] == '\n') {
                found = true;
                break;
            }
            ++cr;
        }
        if (!found) {
            QLO_LOG("Malformed value : missing CRLF !");
            return r.fail(kParseEnd);
        }
        // An empty line after a line that seemed to continue ends the value. The position goes
        // back to the earlier CR, so the empty line remains for the caller to skip.
        bool empty = !first && cr == _dataIndex;
        if (empty) {
            _dataIndex = endCR;
            break;
        }
        if (cr > _dataIndex) {
            const std::uint8_t* chunk = _data + _dataIndex;
            std::uint32_t n = cr - _dataIndex;
            // A trailing '=' in quoted-printable text is a soft break. It is dropped and the next
            // line joined to this one, so "ab=" followed by "cd" gives "abcd". In other encodings
            // the '=' is content, for example base64 padding.
            if (e == kEncodingQuotedPrintable && chunk[n - 1] == '=') {
                --n;
                softBreak = true;
            } else {
                softBreak = false;
            }
            out.insert(out.end(), chunk, chunk + n);
        }
        endCR = cr;
        _dataIndex = cr + 2;
        first = false;
        // The data ends right after this line. The position returns to its CR so that parseItem
        // can still read the line end.
        if (_dataIndex >= _dataLength) {
            _dataIndex = endCR;
            break;
        }
        // A value goes on when the next line begins with a blank or follows a soft break. With
        // _tweakAddCRLFAfterBase64Folding, base64 needs neither: it runs on until an empty line or
        // the end of the data.
        bool continues = isWS() || softBreak || (_tweakAddCRLFAfterBase64Folding && e == kEncodingBase64);
        if (!continues) {
            _dataIndex = endCR;
            break;
        }
        // The folding style decides which leading blanks are content. For three blanks before the
        // text and no soft break, kFoldingOld keeps one, kFoldingNG and kFoldingNGQP keep two, and
        // kFoldingKeepQP keeps all three. After a soft break kFoldingNG removes none, while
        // kFoldingNGQP still removes one. Base64 drops them all.
        if (e == kEncodingBase64) {
            while (isWS()) ++_dataIndex;
        } else if (_foldingStyle == kFoldingOld) {
            while (isWS() && _dataIndex + 1 < _dataLength &&
                   (_data[_dataIndex + 1] == ' ' || _data[_dataIndex + 1] == '\t'))
                ++_dataIndex;
        } else if (_foldingStyle == kFoldingNGQP) {
            if (isWS()) ++_dataIndex;
        } else if (_foldingStyle == kFoldingNG) {
            if (!softBreak && isWS()) ++_dataIndex;
        }
        // The blanks that began a continuation were the last bytes, so there is neither text nor a
        // line end to finish the value.
        if (_dataIndex >= _dataLength) {
            QLO_LOG("Malformed value : badly folded !");
            return r.fail(kParseEnd);
        }
    }
    if (value) *value = buffer;
    return kParseOK;
}

CommonParser::ParseCallback CommonParser::getParseSelForPropertyName(ZoString* name) const {
    if (!name) return nullptr;
    // Only a text that cannot change is known by its address.
    static ZoClass* const fixedText = ZoString::staticClass();
    // A mutable string could change its text while keeping its address, so it is looked up by text
    // alone.
    const bool fixed = name->classObject() == fixedText;
    if (fixed)
        if (auto it = _parseCallbacksByText.find(name); it != _parseCallbacksByText.end()) return it->second.second;
    auto remember = [&](ParseCallback cb) {
        // The entry holds a reference to the name as well. Otherwise the string could be freed and
        // another one at the same address would get its callback.
        if (fixed && _parseCallbacksByText.size() < kCallbackCacheLimit)
            _parseCallbacksByText.emplace(name, std::make_pair(Ref<ZoString>(name), cb));
        return cb;
    };
    if (auto it = _parseCallbacks.find(name->u16()); it != _parseCallbacks.end()) return remember(it->second);
    // "X-NICKNAME" becomes "parseClbXNICKNAMEWithParameters:andValue:". Hyphens are dropped
    // because the table's selectors have none.
    std::string sel = "parseClb";
    for (char c : name->utf8())
        if (c != '-') sel += c;
    sel += "WithParameters:andValue:";
    ParseCallback cb = callbackTable().findParse(sel);
    // A null answer is stored too, so names without a callback do not search the tables on each
    // line.
    if (_parseCallbacks.size() < kCallbackCacheLimit) _parseCallbacks.emplace(name->u16(), cb);
    return remember(cb);
}

int CommonParser::parseClbProperty(ZoString* name, ZoDictionary* params, ZoData* value) {
    if (!value || value->length() == 0) {
        QLO_LOG("Skipping empty value for property: %@", name);
        // An empty value counts as success. A failure here would end parseItems and lose the whole
        // text.
        return kParseOK;
    }
    ParseCallback cb = getParseSelForPropertyName(name);
    if (!cb) {
        if (_ignoreProperties && _ignoreProperties->containsObject(name)) {
            QLO_LOG("Ignoring raw property: <%@>", name);
            return kParseOK;
        }
        // The value is kept still encoded, together with its parameters, so the two continue to
        // match.
        keepRawProperty(name, params, value);
        return kParseOK;
    }
    Ref<ZoData> decoded = value;
    int e = lineEncoding(params);
    // When decoding fails, the callback gets the bytes as they came and the line is not rejected.
    if (e != kEncodingEmpty && e != kEncoding7Bit) {
        auto d = decodeData(value, e);
        if (d) decoded = d;
        else QLO_LOG("Failed to decode value : %@ from encoding: %d", value, e);
    }
    // The types are narrowed before the callback runs, so the type mapping works on the reduced
    // list.
    if (_mainTypes && params)
        if (auto* types = cast<ZoMutableArray>(params->objectForKey(kParamTYPE))) keepOnlyMainTypes(_mainTypes, types);
    // A callback that keeps its property raw (a second PHOTO or BDAY) hands
    // over the decoded bytes; the raw list keeps the value as it came, still
    // encoded, so the line written back from it reads as it did.
    const bool wasDecoded = decoded.get() != value;
    // The count before the callback shows whether the callback added a raw entry. The check below
    // also compares the value's identity, so an entry holding some other value is left alone.
    ZoUInteger rawBefore = 0;
    if (wasDecoded)
        if (auto* raw = cast<ZoArray>(_parsedData->objectForKey(kRawProperties))) rawBefore = raw->count();
    int code = (this->*cb)(params, decoded);
    if (wasDecoded)
        if (auto* after = cast<ZoArray>(_parsedData->objectForKey(kRawProperties)); after && after->count() > rawBefore)
            if (auto* entry = cast<ZoMutableDictionary>(after->lastObject());
                entry && entry->objectForKey(kRawValue) == static_cast<ZoObject*>(decoded.get()))
                entry->setObject(value, kRawValue);
    return code;
}

void CommonParser::keepRawProperty(ZoString* name, ZoDictionary* params, ZoData* value) {
    QLO_LOG("Not syncing, but keeping raw Property: <%@>", name);
    auto* raw = cast<ZoMutableArray>(_parsedData->objectForKey(kRawProperties));
    // The list is created with the first raw property, so a record without any has no such key.
    if (!raw) {
        auto fresh = ZoMutableArray::array();
        _parsedData->setObject(fresh, kRawProperties);
        raw = fresh;
    }
    auto entry = ZoMutableDictionary::dictionary();
    // The entry holds the same value and parameter objects that the reader works with. That is why
    // parseValue and parseItem check who else holds them before using them again.
    entry->setObject(name, kRawName);
    entry->setObject(value, kRawValue);
    if (params) entry->setObject(params, kRawParameters);
    raw->addObject(entry);
}

ZoString* firstParamValue(const ZoDictionary* params, const ZoString* name) {
    // Most lines have no parameters at all.
    if (!params || params->count() == 0) return nullptr;
    auto* list = cast<ZoArray>(params->objectForKey(name));
    // A missing name, something that is not a list and an empty list all give null, which
    // indexInTable turns into its fallback.
    if (!list || list->count() == 0) return nullptr;
    return cast<ZoString>(list->firstObject());
}

int CommonParser::getEncodingFromParams(ZoDictionary* params) const {
    // "QUOTED-PRINTABLE" gives 3; a missing or unknown encoding gives 0. parseParamValues has
    // upper-cased the value, so an exact comparison is enough.
    return indexInTable(_encodingTable, firstParamValue(params, kParamENCODING), 0);
}

int CommonParser::getCharsetFromParams(ZoDictionary* params) const {
    // "UTF-8" gives 2, and 0 means that the line named no charset in the table. The parser's own
    // default is not applied here.
    return indexInTable(_charsetTable, firstParamValue(params, kParamCHARSET), 0);
}

int CommonParser::lineEncoding(ZoDictionary* params) const {
    ReadParamsEntry* e = _readParamsUsed;
    // The cached answer holds for the entry's own dictionary and no other; different parameters
    // are asked directly.
    if (!e || !params || params != e->dict.get()) return getEncodingFromParams(params);
    // parseItem and parseClbProperty both ask for the same line, and the second answer comes from
    // the entry.
    if (e->encoding < 0) e->encoding = getEncodingFromParams(params);
    return e->encoding;
}

int CommonParser::lineCharset(ZoDictionary* params) const {
    ReadParamsEntry* e = _readParamsUsed;
    if (!e || !params || params != e->dict.get()) return getCharsetFromParams(params);
    // Kept in the same way as the encoding, with a negative value for not asked yet.
    if (e->charset < 0) e->charset = getCharsetFromParams(params);
    return e->charset;
}

// Where the compound value's part from i ends: its first ';' not escaped.
static ZoUInteger partEnd(const std::u16string& s, ZoUInteger i) {
    ZoUInteger j = i;
    while (j < s.size()) {
        // For "a\;b;c" from 0 the answer is 4, as the ';' at 2 follows a backslash. A ';' at the
        // very start of a part closes an empty part, whatever stands before it, and j == i also
        // prevents a read before index 0. Without a ';' the answer is the text's length.
        if (s[j] == u';' && (j == i || s[j - 1] != u'\\')) break;
        ++j;
    }
    return j;
}

// The part [i, j) without its white space at either end, as [b, e); false
// when there is no part at all (i past the end, or nothing before the ';').
static bool trimmedPart(const std::u16string& s, ZoUInteger i, ZoUInteger j, ZoUInteger& b, ZoUInteger& e) {
    b = e = 0;
    // A part made of blanks still counts as a part: the answer is true with b == e. That differs
    // from false, where nothing stood before the ';'.
    if (i >= s.size() || j <= i) return false;
    b = i;
    e = std::min<ZoUInteger>(j, s.size());
    while (b < e && isWhite(s[b], false)) ++b;
    while (e > b && isWhite(s[e - 1], false)) --e;
    return true;
}

Ref<ZoMutableString> CommonParser::parseStrNoSemi(ZoString* str, ZoUInteger* index) {
    if (!str || !index) return nullptr;
    const std::u16string& s = str->u16();
    ZoUInteger i = *index;
    // The index then moves one past the separator. For "a;b" it goes 0, 2, 4, and any further call
    // finds no part and gives an empty text, so missing trailing parts need no special case.
    ZoUInteger j = partEnd(s, i);
    Ref<ZoMutableString> part;
    ZoUInteger b, e;
    if (trimmedPart(s, i, j, b, e)) {
        // Trimmed before it is copied: the part's units are copied once.
        part = make<ZoMutableString>(std::u16string(s, b, e - b));
        // White space is trimmed before unescaping, so blanks that an escape sequence produces are
        // kept.
        unescapeString(part, true);
    } else {
        part = ZoMutableString::string();
    }
    *index = j + 1;
    return part;
}

Ref<ZoMutableString> CommonParser::nextPart(ZoString* str, ZoUInteger* index) {
    if (!str || !index) return nullptr;
    const std::u16string& s = str->u16();
    ZoUInteger i = *index;
    // The index moves exactly as in parseStrNoSemi, also when the answer is null, so a caller may
    // use either method for the next part.
    ZoUInteger j = partEnd(s, i);
    *index = j + 1;
    ZoUInteger b, e;
    const bool anyPart = trimmedPart(s, i, j, b, e);
    if (e > b) {
        auto part = make<ZoMutableString>(std::u16string(s, b, e - b));
        unescapeString(part, true);
        return part;
    }
    // What parseStrNoSemi would answer, an empty text, is not made: only
    // checked to stay empty once unescaped.
    if (!_emptyPart || _emptyPart->retainCount() != 1) _emptyPart = ZoMutableString::string();
    _emptyPart->mutableU16().clear();
    if (anyPart) unescapeString(_emptyPart, true);
    if (_emptyPart->length() == 0) return nullptr;
    // Moved out, so the caller owns the text and the next call makes a new scratch object.
    auto part = std::move(_emptyPart);
    return part;
}

void CommonParser::keepOnlyMainTypes(ZoArray* mainTypes, ZoMutableArray* types) {
    if (!mainTypes || !types) return;
    bool any = false;
    for (const auto& t : *types)
        if (mainTypes->containsObject(t)) any = true;
    // A line with none of the main types keeps its list, so filtering cannot leave it without
    // types. With HOME as main type, [HOME, FAX] becomes [HOME], while [FAX] stays as it is.
    if (!any) return;
    // Going from the back, a removal does not shift the entries still to be checked.
    for (ZoUInteger i = types->count(); i-- > 0;)
        if (!mainTypes->containsObject(types->objectAtIndex(i))) types->removeObjectAtIndex(i);
}

}  // namespace formats
