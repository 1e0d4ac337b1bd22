#pragma once
// The content-line parser and generator shared by the contact and calendar
// text formats: lexer, grammar, parameters, unfolding and folding, value
// codecs, per-property callbacks found by name through explicit tables, and
// the settings a phone's context dictionary may give.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/FormatsPhone.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace formats {

// Result codes of the reading and writing steps.
enum : int {
    kParseOK = 0,
    kParseNotFound = 1,
    kParseNotSupported = 2,
    kParseEnd = 3,
    kGenNotASCII = 4,
    kGenCharsetFailed = 5,
    kGenEncodingFailed = 7,
    kGenBadEncodingSetting = 9,
    kParseMissingArgument = 10,
};

// Indexes of the encoding, charset and folding-style tables.
enum : int {
    kEncodingEmpty = 0, kEncoding7Bit = 1, kEncoding8Bit = 2, kEncodingQuotedPrintable = 3,
    kEncodingBase64 = 4, kEncodingNone = 5,
};
enum : int { kCharsetEmpty = 0, kCharsetUTF7 = 1, kCharsetUTF8 = 2, kCharsetISOLatin1 = 3, kCharsetUSASCII = 4 };
enum : int { kFoldingEmpty = 0, kFoldingOld = 1, kFoldingKeepQP = 2, kFoldingNG = 3, kFoldingNGQP = 4 };

class CommonParser : public zo::ZoObject {
    ZO_DECLARE_CLASS(CommonParser)
public:
    ~CommonParser() override;

    // The protocol the sync engine uses. parseData: the record of the text,
    // none when it cannot be read (logged). dumpDataFromObject: the text of
    // the record, none when it cannot be written (logged).
    virtual zo::Ref<zo::ZoDictionary> parseData(zo::ZoData* data);
    virtual zo::Ref<zo::ZoData> dumpDataFromObject(zo::ZoDictionary* object);
    // The internal property names the phone's name mapping knows.
    zo::Ref<zo::ZoArray> getExtraPropertiesCapabilities() const;
    // The capability description, made on first use and kept.
    zo::ZoDictionary* getCapabilities();
    zo::ZoMutableDictionary* mapFromPhonePropName() const { return _mapFromPhonePropName; }
    zo::ZoMutableDictionary* mapToPhonePropName() const { return _mapToPhonePropName; }

    // Settings reached from the context. An unknown name keeps the default.
    void setFoldingStyle(zo::ZoString* name);
    void setEncoding(zo::ZoString* name);
    void setCharset(zo::ZoString* name);
    void setIgnoreProperties(zo::ZoArray* names);
    void setPropertyNameMapping(zo::ZoDictionary* mapping);
    void setIgnoreSubTypesForThisMainTypes(zo::ZoArray* types);
    void setAddCRLFAfterBase64Folding(bool on) { _tweakAddCRLFAfterBase64Folding = on; }
    void setEscapeSemicolonInNotComponedValues(bool on) { _tweakEscapeSemicolonInNotComponedValues = on; }
    void setEscapeBackslash(bool on) { _tweakEscapeBackslash = on; }
    void setEscapeStrings(zo::ZoArray* strings);

    // An unknown context key is logged and ignored.
    void setValueForUndefinedKey(zo::ZoObject* value, const zo::ZoString* key) override;
    // A null for a flag setting is ignored: the context comes from outside.
    void setNilValueForKey(const zo::ZoString* key) override;

    int foldingStyle() const { return _foldingStyle; }
    int encoding() const { return _encoding; }
    int charset() const { return _charset; }

    // A property name through the phone's name mapping, either way; the
    // name itself when the mapping has none.
    zo::Ref<zo::ZoString> realInternalPropertyName(zo::ZoString* name) const;
    zo::Ref<zo::ZoString> realDevicePropertyName(zo::ZoString* name) const;

protected:
    // The steps of reading and writing (tests reach them through
    // src/CommonParserSteps.hpp).
    using ParseCallback = int (CommonParser::*)(zo::ZoDictionary* params, zo::ZoData* value);
    using GenCallback = int (CommonParser::*)();
    using ItemMethod = int (CommonParser::*)();

    // Messages sendable by name, per class, filled explicitly; a class's
    // table falls back to its superclass's.
    struct CallbackTable {
        const CallbackTable* super = nullptr;
        std::unordered_map<std::string, ParseCallback> parse;  // "parseClb" NAME "WithParameters:andValue:"
        std::unordered_map<std::string, GenCallback> gen;      // "genClb" NAME ["List"]
        std::unordered_map<std::string, ItemMethod> items;     // "parseItem"
        ParseCallback findParse(const std::string& sel) const;
        GenCallback findGen(const std::string& sel) const;
        ItemMethod findItem(const std::string& sel) const;
    };

    // Data.
    void setDataToParse(zo::ZoData* data);
    zo::ZoMutableDictionary* getParsedData() const { return _parsedData; }
    zo::ZoMutableData* getGenData() const { return _genData; }
    void setObjToDump(zo::ZoDictionary* obj);
    std::uint32_t dataIndex() const { return _dataIndex; }
    std::uint32_t errorIndex() const { return _errorIndex; }

    // Subclass duties.
    virtual zo::Ref<zo::ZoMutableDictionary> initCapabilities();
    virtual zo::Ref<zo::ZoString> getParamNameForWellKnownValue(const std::uint8_t* bytes, std::uint32_t length,
                                                                 bool beNice) const;

    // Lexer.
    bool isCRLF() const;
    bool isWS() const;
    bool isWordChar() const;
    int parseGivenChar(std::uint8_t c) {
        if (_dataIndex >= _dataLength) return kParseEnd;
        if (_data[_dataIndex] != c) return kParseNotFound;
        ++_dataIndex;
        return kParseOK;
    }
    int parseWS();
    int parseWSLS();
    int parseCRLF();
    int parseWord(const std::uint8_t** word, std::uint32_t* length) { return parseWord(word, length, false); }
    int parseWord(const std::uint8_t** word, std::uint32_t* length, bool beNice);
    int parseGivenWord(std::string_view word);
    int parseGroups();
    // Blanks if any: 0, or the error of a broken read.
    int parseOptionalWS();
    // Empty lines, skipped.
    void skipEmptyLines();
    // "<keyword>", blanks, ":", blanks: the head of a BEGIN or END line.
    int parseEnvelopeKeyword(std::string_view keyword);
    // A step that fails: the error noted where the read stopped, the read
    // back at `start`; answers `code`.
    int failedAt(std::uint32_t start, int code);
    // Logs a failed read of `data` (as `what`) with the text from where it stopped.
    void logFailedParse(const char* what, int code, const zo::ZoData* data) const;

    // Grammar.
    int parseItems(std::string_view itemSelector);
    int parseItem();
    virtual int parseName(zo::Ref<zo::ZoString>* name);
    int parseParams(zo::Ref<zo::ZoMutableDictionary>* params);
    int parseParamList(zo::Ref<zo::ZoMutableDictionary>* params);
    int parseParam(zo::Ref<zo::ZoString>* name, zo::Ref<zo::ZoString>* value);
    int parseValue(zo::Ref<zo::ZoMutableData>* value, int encoding);
    int parseClbProperty(zo::ZoString* name, zo::ZoDictionary* params, zo::ZoData* value);
    ParseCallback getParseSelForPropertyName(zo::ZoString* name) const;
    void keepRawProperty(zo::ZoString* name, zo::ZoDictionary* params, zo::ZoData* value);
    virtual int getEncodingFromParams(zo::ZoDictionary* params) const;
    virtual int getCharsetFromParams(zo::ZoDictionary* params) const;
    // As those two, asked once per kept parameter dictionary while a line is read.
    int lineEncoding(zo::ZoDictionary* params) const;
    int lineCharset(zo::ZoDictionary* params) const;
    // What `work` answers for the line's parameters, worked out once per
    // kept parameter dictionary and `tag` (work must answer by the
    // parameters alone).
    template <class Work>
    zo::Ref<zo::ZoString> lineAnswer(zo::ZoDictionary* params, int tag, Work&& work) const;
    zo::Ref<zo::ZoMutableString> parseStrNoSemi(zo::ZoString* str, zo::ZoUInteger* index);
    // As parseStrNoSemi, none for a part that comes out empty (no text made).
    zo::Ref<zo::ZoMutableString> nextPart(zo::ZoString* str, zo::ZoUInteger* index);
    static void keepOnlyMainTypes(zo::ZoArray* mainTypes, zo::ZoMutableArray* types);

    // Generator.
    int genItems(zo::ZoArray* names);
    int genItem(zo::ZoString* name, zo::ZoMutableDictionary* params, zo::ZoObject* value, bool escape);
    virtual int genValue(zo::ZoObject* value, zo::ZoMutableDictionary* params, bool escape,
                         zo::Ref<zo::ZoMutableData>* result);
    int genParams(zo::ZoDictionary* params);
    virtual bool _genShouldSkipParamValue(zo::ZoString* value) const;
    int genWord(const zo::ZoString* word);
    static void foldData(zo::ZoMutableData* data, int lineLen, int startLen, int encoding);
    int genRawItems(zo::ZoArray* raw);
    int genRawItem(zo::ZoString* name, zo::ZoDictionary* params, zo::ZoObject* value);
    int genEmptyItem(zo::ZoString* name, bool useSpace);
    int genValuePart(zo::ZoString* part, zo::ZoMutableString* result, bool lastPart);
    static void trimComponedPropValue(zo::ZoMutableString* value);

    // Value codecs.
    static zo::Ref<zo::ZoMutableData> decodeData(const zo::ZoData* data, int encoding);
    static zo::Ref<zo::ZoMutableData> encodeData(const zo::ZoData* data, int encoding);
    static zo::Ref<zo::ZoMutableData> decodeQuotedPrintable(const zo::ZoData* data);
    static zo::Ref<zo::ZoMutableData> encodeQuotedPrintable(const zo::ZoData* data);
    static zo::Ref<zo::ZoMutableData> decodeBase64(const zo::ZoData* data);
    static zo::Ref<zo::ZoMutableData> encodeBase64(const zo::ZoData* data);
    static bool propValueMustBeEncoded(const zo::ZoData* data);
    static zo::ZoStringEncoding getZoStringEncodingForCharset(int charset);
    zo::Ref<zo::ZoMutableString> getStringFromData(const zo::ZoData* data, int charset, bool unescape,
                                                    bool normalizeCRLF);
    zo::Ref<zo::ZoMutableData> getDataFromString(zo::ZoMutableString* str, int charset, bool escape, bool normalizeLF,
                                                  bool* usedASCII);
    // As getDataFromString with neither escaping nor line-break changes,
    // reading the text in place.
    zo::Ref<zo::ZoMutableData> textBytes(const zo::ZoString* text, int charset, bool* usedASCII);
    static zo::Ref<zo::ZoMutableData> encodeText(const zo::ZoString* text, int charset);
    virtual void escapeString(zo::ZoMutableString* str, bool isValuePart) const;
    virtual void unescapeString(zo::ZoMutableString* str, bool isValuePart) const;
    static bool replaceStr(const char* pattern, const char* replacement, char* buffer, std::size_t maxLength);
    int getVUXEncodingForCharset(int charset) const;
    zo::Ref<zo::ZoMutableString> getStringFromBuffer(const std::uint8_t* bytes, std::size_t length, int vuxEncoding) const;

    // The tables' names.
    zo::ZoArray* encodingTable() const { return _encodingTable; }
    zo::ZoArray* charsetTable() const { return _charsetTable; }
    zo::ZoArray* foldingStyleTable() const { return _foldingStyleTable; }

    static const CallbackTable& commonCallbackTable();
    virtual const CallbackTable& callbackTable() const { return commonCallbackTable(); }
    // The key table of the context settings; subclasses add theirs.
    static void registerContextKeys();

    CommonParser();
    // initWithPhone:context: of the base, run by the subclasses after their own tables.
    bool initBase(FormatsPhone* phone, zo::ZoDictionary* context);
    // A parse of a comma list of parameter values (vCard 3.0).
    virtual bool allowsParamValueLists() const { return false; }
    [[noreturn]] void notImplemented(const char* operation) const;
    // A dictionary or list kept in `kept`, emptied, when nothing else holds
    // it; else a new one, kept for the next call. The writer's per-line
    // parameters and types: made once, not once a line.
    zo::Ref<zo::ZoMutableDictionary> reusedDictionary(zo::Ref<zo::ZoMutableDictionary>& kept);
    static zo::Ref<zo::ZoMutableArray> reusedList(zo::Ref<zo::ZoMutableArray>& kept);

    zo::Ref<FormatsPhone> _phone;
    int _foldingStyle = kFoldingKeepQP;
    zo::Ref<zo::ZoMutableDictionary> _capabilities;
    zo::Ref<zo::ZoArray> _encodingTable;
    zo::Ref<zo::ZoArray> _charsetTable;
    zo::Ref<zo::ZoArray> _foldingStyleTable;
    zo::Ref<zo::ZoArray> _wellKnownEncodings;
    zo::Ref<zo::ZoData> _dataObject;  // kept while parsing, so the bytes stay valid
    const std::uint8_t* _data = nullptr;
    std::uint32_t _dataLength = 0;
    std::uint32_t _dataIndex = 0;
    std::uint32_t _errorIndex = 0;
    zo::Ref<zo::ZoMutableDictionary> _parsedData;
    zo::Ref<zo::ZoArray> _ignoreProperties;
    zo::Ref<zo::ZoMutableDictionary> _mapFromPhonePropName;
    zo::Ref<zo::ZoArray> _mainTypes;
    zo::Ref<zo::ZoDictionary> _objToDump;  // the caller's record, only read
    zo::Ref<zo::ZoMutableData> _genData;
    int _encoding = kEncodingQuotedPrintable;
    int _charset = kCharsetUTF8;
    zo::Ref<zo::ZoMutableDictionary> _mapToPhonePropName;
    bool _tweakAddCRLFAfterBase64Folding = false;
    bool _tweakEscapeSemicolonInNotComponedValues = false;
    bool _tweakEscapeBackslash = false;
    zo::Ref<zo::ZoArray> _tweakEscapeStrings;

private:
    // Callbacks found by property name, kept per parser: a peer sends few
    // names. Bounded, so odd input cannot grow them without end.
    static constexpr std::size_t kCallbackCacheLimit = 256;
    mutable std::unordered_map<std::u16string, ParseCallback> _parseCallbacks;
    std::unordered_map<std::u16string, GenCallback> _genCallbacks;
    // In front of them, by the name text itself (held, so its address is
    // not taken by another text): the names the writer walks, the words read.
    template <class Callback>
    using ByText = std::unordered_map<const zo::ZoString*, std::pair<zo::Ref<zo::ZoString>, Callback>>;
    mutable ByText<ParseCallback> _parseCallbacksByText;
    ByText<GenCallback> _genCallbacksByText;
    GenCallback genCallbackFor(const zo::ZoString* name);
    // The callbacks of the lists genItems walks, by place, for lists that
    // cannot change (held, so the address stays theirs).
    std::unordered_map<const zo::ZoArray*, std::pair<zo::Ref<zo::ZoArray>, std::vector<GenCallback>>> _genItemsCallbacks;
    // Upper-cased words (names, parameter names and values) as texts, the
    // same text each time a word comes again: texts never change, and a
    // card repeats a few words many times. Bounded as the callbacks are.
    static constexpr std::size_t kWordCacheLimit = 64;
    static constexpr std::uint32_t kWordCacheLength = 24;
    // Kept by length and first and last byte, so few words are compared.
    static constexpr std::size_t kWordBuckets = 64;
    std::vector<zo::Ref<zo::ZoString>> _words[kWordBuckets];
    std::size_t _wordCount = 0;
    zo::Ref<zo::ZoString> upperWord(const std::uint8_t* bytes, std::uint32_t length);
    // The bytes of the value being read: used again for the next value when
    // nothing kept it.
    zo::Ref<zo::ZoMutableData> _valueBuffer;
    std::vector<zo::Ref<zo::ZoString>> _paramValues;
    // A text value's bytes as encodeText makes them; ASCII goes into
    // _encodedBuffer when nothing kept it.
    // In UTF-8, `wasASCII` (when given) tells whether every unit was below 0x80.
    zo::Ref<zo::ZoMutableData> encodedText(const zo::ZoString* text, int charset, bool* wasASCII = nullptr);
    zo::Ref<zo::ZoMutableData> _encodedBuffer;
    // Where a text value is escaped before it is encoded (genValue).
    zo::Ref<zo::ZoMutableString> _escapeBuffer;
    // The parameters of the line being written, as genParams orders them.
    std::vector<std::pair<zo::ZoObject*, zo::ZoObject*>> _paramPairs;
    // The parameters of a line written without any (genItem).
    zo::Ref<zo::ZoMutableDictionary> _itemParams;
    // Where a part of a compound value is escaped before it is appended.
    zo::Ref<zo::ZoMutableString> _partBuffer;
    int parseParamValues(zo::Ref<zo::ZoString>* name, std::vector<zo::Ref<zo::ZoString>>* values);
    bool shouldSkipParamValue(zo::ZoString* value) const;
    static void quotedPrintableInto(const zo::ZoData* data, std::vector<std::uint8_t>& out);
    // The parameters read on the last line, used again when nothing kept
    // them, with their value lists when nothing kept those.
    zo::Ref<zo::ZoMutableDictionary> _readParams;
    std::vector<zo::Ref<zo::ZoMutableArray>> _spareLists;
    std::vector<std::pair<zo::ZoObject*, zo::ZoObject*>> _emptying;
    // The parameters read from a line's bytes up to its first ':', kept by
    // those bytes (they alone decide the reading): most cards repeat a few
    // parameter texts. Handed out again only while nothing else holds the
    // dictionary or its lists; one that was kept elsewhere leaves the cache.
    struct ReadParamsEntry {
        std::string bytes;
        std::uint32_t end = 0;  // where the reading stopped, from the first byte
        zo::Ref<zo::ZoMutableDictionary> dict;
        int encoding = -1, charset = -1;  // the dictionary's answers, once asked
        // Answers worked out from the dictionary by a reader, by its tag.
        std::pair<int, zo::Ref<zo::ZoString>> answers[2] = {{-1, nullptr}, {-1, nullptr}};
    };
    static constexpr std::size_t kReadParamsEntries = 16;
    static constexpr std::uint32_t kReadParamsSpan = 64;
    std::vector<ReadParamsEntry> _readParamsCache;
    std::size_t _readParamsNext = 0;
    ReadParamsEntry* _readParamsUsed = nullptr;  // the entry of the line being read
    bool _paramsLogged = false;  // the line's parameters logged a word as unknown
    int _isCalendarParser = -1;  // whether lines may begin with blanks; -1 until asked
    static bool heldOnlyByCache(const zo::ZoMutableDictionary* dict, std::size_t holders);
    void emptyKeepingRoom(zo::ZoMutableDictionary* dict, std::vector<zo::Ref<zo::ZoMutableArray>>* lists);
    // The lists of CHARSET and ENCODING a written line gets (genValue).
    zo::Ref<zo::ZoMutableArray> _charsetList, _encodingList;
    // _genShouldSkipParamValue's answers by text, for texts that cannot
    // change (held, so the address stays theirs): the writer's words.
    mutable std::vector<std::pair<zo::Ref<zo::ZoString>, bool>> _skipAnswers;
    // A quoted-printable value's bytes when nothing kept the last ones.
    zo::Ref<zo::ZoMutableData> _encodedValue;
    // The length of the last text written: room made at once for the next.
    std::size_t _lastGenLength = 0;
    // A part read by nextPart that came out empty.
    zo::Ref<zo::ZoMutableString> _emptyPart;
};

template <class Work>
zo::Ref<zo::ZoString> CommonParser::lineAnswer(zo::ZoDictionary* params, int tag, Work&& work) const {
    ReadParamsEntry* e = _readParamsUsed;
    if (!e || !params || params != e->dict.get()) return work();
    for (auto& a : e->answers)
        if (a.first == tag) return a.second;
    auto& slot = e->answers[e->answers[0].first < 0 ? 0 : 1];
    slot = {tag, work()};
    return slot.second;
}

}  // namespace formats
