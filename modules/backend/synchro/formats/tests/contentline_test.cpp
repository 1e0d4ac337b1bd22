// Content lines: grammar, unfolding, parameters, raw properties, settings
// from the context, and the line writer with its folding.
#include <gtest/gtest.h>

#include "CommonParserSteps.hpp"
#include "formats/CommonParser.hpp"
#include "formats_support.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoNull.hpp"

using namespace zo;
using namespace formats;
using fmttest::dataOf;
using fmttest::str;

namespace {

// A parser with two callbacks (NOTE and X-ONE) that store what they get.
class LineParser : public CommonParserSteps<CommonParser> {
public:
    static Ref<LineParser> create(ZoDictionary* context = nullptr) {
        auto p = make<LineParser>();
        p->initBase(nullptr, context);
        return p;
    }
    // Tells which parameter a bare word belongs to, as in NOTE;HOME. The bytes are not
    // NUL-terminated, hence the length, and the comparison wants capitals. Encoding words are
    // recognised only when beNice is set.
    Ref<ZoString> getParamNameForWellKnownValue(const std::uint8_t* b, std::uint32_t n, bool beNice) const override {
        std::string w(reinterpret_cast<const char*>(b), n);
        if (w == "HOME" || w == "WORK" || w == "JPEG") return ZoStr("TYPE");
        if (beNice && (w == "BASE64" || w == "QUOTED-PRINTABLE")) return ZoStr("ENCODING");
        return nullptr;
    }
    // Built once and shared by all instances. The keys are method names made from the property
    // name without its dash, so X-ONE is found under XONE. The casts turn LineParser members into
    // the common callback type, which holds as long as the table is used on a LineParser. Names
    // not found here can be looked up through `super`.
    const CallbackTable& callbackTable() const override {
        static const CallbackTable t = [] {
            CallbackTable c;
            c.super = &commonCallbackTable();
            c.parse["parseClbNOTEWithParameters:andValue:"] = static_cast<ParseCallback>(&LineParser::clbStore);
            c.parse["parseClbXONEWithParameters:andValue:"] = static_cast<ParseCallback>(&LineParser::clbStore);
            c.gen["genClbNOTE"] = static_cast<GenCallback>(&LineParser::genNote);
            return c;
        }();
        return t;
    }
    // Serves both properties, so `values` and `params` grow together in input order. Missing
    // parameters are stored as null, which lets a test tell them from an empty dictionary.
    // Returning 0 reports success.
    int clbStore(ZoDictionary* params, ZoData* value) {
        values.push_back(str(value));
        this->params.push_back(params ? Ref<ZoDictionary>(params) : nullptr);
        return 0;
    }
    int genNote() { return genItem(ZoStr("NOTE"), nullptr, ZoStr("n"), false); }
    // `keep` holds a reference to the bytes until the next call, so they outlive this function
    // while the parser still points into them. The result is the code of the item loop, 0 for
    // success.
    int lines(const std::string& text) {
        keep = dataOf(text);
        setDataToParse(keep);
        return parseItems("parseItem");
    }
    std::vector<std::string> values;
    std::vector<Ref<ZoDictionary>> params;
    Ref<ZoData> keep;
    using CommonParser::initBase;
};

// Value first, then key, as the platform's objects-and-keys lists.
Ref<ZoDictionary> ctx(std::initializer_list<std::pair<ZoObject*, ZoObject*>> pairs) {
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [v, k] : pairs) d->setObject(v, k);
    return d;
}

std::string paramsText(const ZoDictionary* d) {
    if (!d) return "<none>";
    std::string out;
    d->forEach([&](ZoObject* k, ZoObject* v) {
        out += cast<ZoString>(k)->utf8() + "=";
        for (auto& x : *cast<ZoArray>(v)) out += cast<ZoString>(x.get())->utf8() + ",";
        out += ";";
    });
    return out;
}

}  // namespace

struct UnfoldCase {
    // Name given as the FoldingStyle setting; `expected` is the value the callback receives, after
    // unfolding and decoding.
    const char* style;
    const char* input;
    const char* expected;
};

TEST(ContentLineTest, UnfoldingByFoldingStyleAndEncoding) {
    // FoldingKeepQP removes just the line break, so the blanks of the next line stay in the value.
    // FoldingNG also removes one blank, and FoldingOld turns a run of blanks into one. For
    // quoted-printable soft breaks FoldingNG keeps the following blank as part of the value, while
    // FoldingNGQP drops it. Each input closes with END because the item loop needs an END or BEGIN
    // to stop at.
    const UnfoldCase cases[] = {
        {"FoldingKeepQP", "NOTE:ab\r\n cd\r\nEND", "ab cd"},
        {"FoldingNG", "NOTE:ab\r\n cd\r\nEND", "abcd"},
        {"FoldingNGQP", "NOTE:ab\r\n cd\r\nEND", "abcd"},
        {"FoldingOld", "NOTE:ab\r\n   cd\r\nEND", "ab cd"},
        {"FoldingKeepQP", "NOTE:ab\r\n   cd\r\nEND", "ab   cd"},
        {"", "NOTE:ab\r\n\tcd\r\nEND", "ab\tcd"},
        // Soft breaks of quoted-printable values continue without a blank.
        {"FoldingKeepQP", "NOTE;ENCODING=QUOTED-PRINTABLE:a=3D=\r\nb\r\nEND", "a=b"},
        {"FoldingNG", "NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n b\r\nEND", "a b"},
        {"FoldingNGQP", "NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n b\r\nEND", "ab"},
        // A base64 value loses every leading blank of its continuations.
        {"FoldingKeepQP", "NOTE;ENCODING=BASE64:YWJj\r\n   ZGVm\r\nEND", "abcdef"},
        {"FoldingKeepQP", "NOTE;ENCODING=QUOTED-PRINTABLE:=C3=A9\r\nEND", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto p = LineParser::create(ctx({{ZoStr(c.style), ZoStr("FoldingStyle")}}));
        ASSERT_EQ(p->lines(c.input), 0) << c.input;
        ASSERT_EQ(p->values.size(), 1u) << c.input;
        EXPECT_EQ(p->values[0], c.expected) << c.style << " " << c.input;
    }
}

TEST(ContentLineTest, Base64WithEmptyLineTweak) {
    auto p = LineParser::create(ctx({{ZoNumber::yes(), ZoStr("AddCRLFAfterBase64Folding")}}));
    // With this setting the base64 value runs on over lines without a leading blank until an empty
    // line. ZGVm is thus joined to YWJj, and X-ONE after the empty line must still be read as an
    // item of its own.
    ASSERT_EQ(p->lines("NOTE;ENCODING=BASE64:YWJj\r\nZGVm\r\n\r\nX-ONE:z\r\nEND"), 0);
    ASSERT_EQ(p->values.size(), 2u);
    EXPECT_EQ(p->values[0], "abcdef");
    EXPECT_EQ(p->values[1], "z");
}

struct FailCase {
    const char* input;
    int code;
    // Text that must appear in the log, or null when the log is not checked.
    const char* log;
};

TEST(ContentLineTest, MalformedLinesGiveTheirCodes) {
    // Code 3 stands for text that ends too early: no line break, a name or parameter cut off, or
    // no END or BEGIN after the last item. Code 1 stands for a line that breaks the grammar: a
    // group prefix, a comma between parameter values, or no name at all.
    const FailCase cases[] = {
        {"NOTE:abc", 3, "Malformed value : missing CRLF !"},
        {"NOTE;ENCODING=BASE64:abc\r\n   ", 3, "Malformed value : badly folded !"},
        {"NOTE:abc\r\n   ", 3, "Malformed value : missing CRLF !"},
        {"item1.NOTE:abc\r\nEND", 1, nullptr},
        {"NOTE;TYPE=A,B:abc\r\nEND", 1, nullptr},
        {":abc\r\nEND", 1, nullptr},
        {"NOTE:abc\r\nX-ONE:z\r\n", 3, nullptr},
        {"NOTE", 3, nullptr},
        {"NOTE;", 3, nullptr},
        {"NOTE;TYPE=", 3, nullptr},
    };
    for (const auto& c : cases) {
        fmttest::LogCapture log;
        auto p = LineParser::create();
        EXPECT_EQ(p->lines(c.input), c.code) << c.input;
        // After a failure the index is back at the start, even in the case where the first line
        // was complete and only the closing END was missing.
        EXPECT_EQ(p->dataIndex(), 0u) << c.input;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.input;
        }
    }
}

TEST(ContentLineTest, NulInsideValueEndsTheSearchForTheLineEnd) {
    fmttest::LogCapture log;
    auto p = LineParser::create();
    // The length of 13 keeps the NUL inside the text. The search for the line end stops at it, so
    // the CRLF two bytes further on is not found and the value counts as unfinished.
    EXPECT_EQ(p->lines(std::string("NOTE:a\0b\r\nEND", 13)), 3);
    EXPECT_TRUE(log.contains("missing CRLF"));
}

TEST(ContentLineTest, ItemLoopEndsInFrontOfEndOrBeginAnyCase) {
    // Only the start of the line is compared, without regard to case, so "ENDING" stops the loop
    // as well.
    for (const char* tail : {"END:VCARD", "end:vcard", "ENDING", "BEGIN:VCARD"}) {
        auto p = LineParser::create();
        std::string in = std::string("NOTE:a\r\n\r\n\r\n") + tail;
        ASSERT_EQ(p->lines(in), 0) << tail;
        EXPECT_EQ(p->dataIndex(), 8u) << tail;  // after the item, before the empty lines
    }
}

TEST(ContentLineTest, EmptyValuesAreDroppedAndRawPropertiesKept) {
    fmttest::LogCapture log;
    auto p = LineParser::create(ctx({{ZoArray::arrayWithObject(ZoStr("X-DROP")), ZoStr("IgnoreProperties")}}));
    // Four fates in one input: a property with no value is logged and skipped, one without a
    // callback is kept as raw, one named in IgnoreProperties is dropped with a log line, and X-ONE
    // reaches its callback.
    ASSERT_EQ(p->lines("NOTE:\r\nX-RAW;ENCODING=QUOTED-PRINTABLE;HOME:a=3D\r\nX-DROP:z\r\nX-ONE;:v\r\nEND"), 0);
    EXPECT_TRUE(log.contains("Skipping empty value for property: NOTE"));
    EXPECT_TRUE(log.contains("Ignoring raw property: <X-DROP>"));
    ASSERT_EQ(p->values, std::vector<std::string>{"v"});
    EXPECT_EQ(p->params[0], nullptr);  // ";:" is a line without parameters
    auto* raw = cast<ZoArray>(p->getParsedData()->objectForKey("RawProperties"));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->count(), 1u);
    auto* entry = cast<ZoDictionary>(raw->objectAtIndex(0));
    EXPECT_EQ(cast<ZoString>(entry->objectForKey("Name"))->utf8(), "X-RAW");
    EXPECT_EQ(str(cast<ZoData>(entry->objectForKey("Value"))), "a=3D");  // not decoded
    // Raw properties have their parameters sorted out like the others: the bare HOME is filed
    // under TYPE.
    EXPECT_EQ(paramsText(cast<ZoDictionary>(entry->objectForKey("Parameters"))), "ENCODING=QUOTED-PRINTABLE,;TYPE=HOME,;");
}

TEST(ContentLineTest, ParametersBareNamedRepeatedAndUnknown) {
    fmttest::LogCapture log;
    auto p = LineParser::create();
    // Bare and named values of one parameter gather in a single list. Names and values are put in
    // capitals, but the blank at the end of "a b " stays. Words that belong to no parameter add
    // nothing to the result.
    ASSERT_EQ(p->lines("NOTE;HOME;WORK;X-Y ;type=a b ;FOO:v\r\nEND"), 0);
    EXPECT_EQ(paramsText(p->params[0]), "TYPE=HOME,WORK,A B ,;");
    EXPECT_TRUE(log.contains("Unknowm parameter value: FOO"));
    EXPECT_FALSE(log.contains("FOO:v"));  // only the word's bytes
}

TEST(ContentLineTest, PropertyNameMappingAndComponents) {
    // Here the key comes first, unlike in ctx: NOTE is the name the parser knows, X-PHONE-NOTE the
    // one the device uses. Reading goes from device name to callback, realDevicePropertyName the
    // other way.
    auto mapping = ZoDictionary::dictionaryWithPairs({{ZoStr("NOTE"), ZoStr("X-PHONE-NOTE")}});
    auto p = LineParser::create(ctx({{mapping, ZoStr("PropertyNameMapping")}}));
    ASSERT_EQ(p->lines("X-PHONE-NOTE:m\r\nEND"), 0);
    EXPECT_EQ(p->values, std::vector<std::string>{"m"});
    EXPECT_EQ(p->realDevicePropertyName(ZoStr("NOTE"))->utf8(), "X-PHONE-NOTE");
    EXPECT_EQ(p->getExtraPropertiesCapabilities()->count(), 1u);

    auto s = ZoStr(" a ;b\\;c;;d");
    ZoUInteger i = 0;
    std::vector<std::string> parts;
    // Each call returns one component and moves the index past it. Blanks around a component are
    // trimmed, an escaped semicolon does not split, and two semicolons in a row give an empty
    // component. The extra check leaves the loop once the index has passed the end of the text.
    while (i <= s->length() - 1 || i == 0) {
        parts.push_back(p->parseStrNoSemi(s, &i)->utf8());
        if (i > s->length()) break;
    }
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b;c", "", "d"}));
}

TEST(ContentLineTest, MainTypesSuppressSubTypes) {
    auto p = LineParser::create(ctx({{ZoArray::arrayWithObject(ZoStr("HOME")), ZoStr("IgnoreSubTypesForThisMainTypes")}}));
    // HOME is listed as a main type, so FAX is dropped beside it; on the second line, without
    // HOME, FAX is kept.
    ASSERT_EQ(p->lines("NOTE;HOME;TYPE=FAX:v\r\nX-ONE;TYPE=FAX:w\r\nEND"), 0);
    EXPECT_EQ(paramsText(p->params[0]), "TYPE=HOME,;");
    EXPECT_EQ(paramsText(p->params[1]), "TYPE=FAX,;");
}

TEST(ContentLineTest, ContextSetsOnlyNamedSettingsWithTheirTypes) {
    fmttest::LogCapture log;
    // Mixes good entries with ones that must do no harm: an encoding name that is not known falls
    // back to quoted-printable, names of internal fields are refused with a log line, and a null
    // or a value of the wrong type does not stop the parser from being set up.
    auto p = LineParser::create(ctx({
        {ZoStr("7BIT-ish"), ZoStr("Encoding")},
        {ZoStr("ISO-8859-1"), ZoStr("Charset")},
        {ZoStr("FoldingNG"), ZoStr("FoldingStyle")},
        {ZoNumber::numberWithInt(5), ZoStr("_encoding")},
        {ZoStr("x"), ZoStr("_dataLength")},
        {ZoNull::null(), ZoStr("EscapeBackslash")},
        {ZoStr("not a list"), ZoStr("EscapeStrings")},
    }));
    EXPECT_EQ(p->encoding(), kEncodingQuotedPrintable);
    EXPECT_EQ(p->charset(), kCharsetISOLatin1);
    EXPECT_EQ(p->foldingStyle(), kFoldingNG);
    EXPECT_TRUE(log.contains("KVC ignored: _encoding -> 5"));
    EXPECT_TRUE(log.contains("KVC ignored: _dataLength -> x"));
    auto q = LineParser::create(ctx({{ZoStr(""), ZoStr("Encoding")}, {ZoStr("nope"), ZoStr("FoldingStyle")}}));
    EXPECT_EQ(q->encoding(), kEncodingEmpty);
    EXPECT_EQ(q->foldingStyle(), kFoldingKeepQP);
}

// ---- Writing ----

struct GenCase {
    // Given as the Encoding setting of the context, not as a parameter of the item.
    const char* encoding;
    const char* value;
    int code;
    const char* line;
};

TEST(ContentLineTest, ItemsWrittenWithCharsetAndEncoding) {
    // The encoding is applied only where the value needs it, so plain text gets no ENCODING
    // parameter. CHARSET appears just for text beyond ASCII. A line feed becomes CRLF before
    // encoding, which is why base64 shows YQ0KYg== for "a\r\nb". NONE writes the break as it is,
    // and 7BIT cannot carry it and returns 9.
    const GenCase cases[] = {
        {"QUOTED-PRINTABLE", "plain text", 0, "NOTE;HOME:plain text\r\n"},
        {"QUOTED-PRINTABLE", "caf\xC3\xA9", 0, "NOTE;HOME;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:caf=C3=A9\r\n"},
        {"QUOTED-PRINTABLE", "a\nb", 0, "NOTE;HOME;ENCODING=QUOTED-PRINTABLE:a=0D=0Ab\r\n"},
        {"NONE", "a\nb", 0, "NOTE;HOME:a\r\nb\r\n"},
        {"BASE64", "a\nb", 0, "NOTE;HOME;ENCODING=BASE64:YQ0KYg==\r\n"},
        {"7BIT", "a\nb", 9, ""},
        {"", "a\nb", 9, ""},
        {"QUOTED-PRINTABLE", "", 0, "NOTE;HOME:\r\n"},
    };
    for (const auto& c : cases) {
        auto p = LineParser::create(ctx({{ZoStr(c.encoding), ZoStr("Encoding")}}));
        // An empty record will do, since the value is handed straight to genItem.
        p->setObjToDump(ZoDictionary::dictionary());
        auto params = ZoMutableDictionary::dictionary();
        params->setObject(ZoMutableArray::arrayWithObjects({ZoStr("HOME")}), "TYPE");
        EXPECT_EQ(p->genItem(ZoStr("NOTE"), params, ZoStr(c.value), false), c.code) << c.value;
        EXPECT_EQ(str(p->getGenData()), c.line) << c.encoding << " " << c.value;
    }
}

TEST(ContentLineTest, WellKnownParameterValuesWrittenBareExceptJpeg) {
    auto p = LineParser::create();
    p->setObjToDump(ZoDictionary::dictionary());
    auto params = ZoMutableDictionary::dictionary();
    params->setObject(ZoMutableArray::arrayWithObjects({ZoStr("HOME"), ZoStr("JPEG"), ZoStr("X-1")}), "TYPE");
    ASSERT_EQ(p->genItem(ZoStr("PHOTO"), params, ZoStr("v"), false), 0);
    // Each value becomes a parameter of its own. HOME is a known word and stands bare; X-1 is not
    // known and needs its name. JPEG is known too but is still written with TYPE=.
    EXPECT_EQ(str(p->getGenData()), "PHOTO;HOME;TYPE=JPEG;TYPE=X-1:v\r\n");
}

TEST(ContentLineTest, Base64ValuesFoldAtSixtyEightCharacters) {
    std::string bytes(100, '\x01');
    // The product wraps when cast to char, which spreads the values over the whole byte range.
    for (int i = 0; i < 100; ++i) bytes[i] = static_cast<char>(i * 7);
    for (bool tweak : {false, true}) {
        auto p = LineParser::create(ctx({{ZoNumber::numberWithBool(tweak), ZoStr("AddCRLFAfterBase64Folding")}}));
        p->setObjToDump(ZoDictionary::dictionary());
        auto params = ZoMutableDictionary::dictionary();
        // "X-PHOTO-PARAMS;TYPE=X-ABCD;ENCODING=BASE64" is 42: use a name that makes 30.
        params->setObject(ZoMutableArray::arrayWithObjects({ZoStr("JPEG")}), "TYPE");
        // A data value is written as base64 even though the context names no encoding. The 100
        // bytes become 136 characters.
        ASSERT_EQ(p->genItem(ZoStr("X-PH"), params, ZoMutableData::dataWithBytes(bytes.data(), 100), false), 0);
        auto out = fmttest::lines(str(p->getGenData()));
        // "X-PH;TYPE=JPEG;ENCODING=BASE64" is 30 characters.
        ASSERT_GE(out.size(), 3u);
        // fmttest::lines cuts at LF, so the CR is still counted. The first line has 30 characters
        // of name and parameters, the colon and 37 of the value, 68 in all. The second has its
        // blank and 67 more, and the third the remaining 32: 37 + 67 + 32 = 136.
        EXPECT_EQ(out[0].size(), 30u + 1 + 37 + 1);  // with the CR
        EXPECT_EQ(out[1].size(), 1u + 67 + 1);
        EXPECT_EQ(out[2].size(), 1u + 32 + 1);
        if (tweak) {
            EXPECT_EQ(out[3], "\r");
        }
        for (auto& l : out) EXPECT_LE(l.size(), 69u);
        // And it reads back.
        auto back = LineParser::create(ctx({{ZoNumber::numberWithBool(tweak), ZoStr("AddCRLFAfterBase64Folding")}}));
        // END is added because the item loop does not accept text that simply stops after the last
        // item.
        ASSERT_EQ(back->lines(str(p->getGenData()) + "END"), 0);
    }
}

TEST(ContentLineTest, FoldClampsWhenTheNameFillsTheFirstLine) {
    std::string value(200, 'A');
    auto d = ZoMutableData::dataWithBytes(value.data(), value.size());
    // With these two sizes no room is left for data on the first line, so the room must be clamped
    // and the data must open with a break at once.
    CommonSteps::foldData(d, 70, 90, kEncodingBase64);
    std::string out = str(d);
    EXPECT_EQ(out.substr(0, 3), "\r\n ");
    std::string unfolded;
    // Base64 uses neither CR, LF nor blank, so removing them undoes the folding exactly.
    for (char c : out)
        if (c != '\r' && c != '\n' && c != ' ') unfolded += c;
    EXPECT_EQ(unfolded, value);
}

TEST(ContentLineTest, GenerationListAndEmptyItems) {
    auto p = LineParser::create();
    p->setObjToDump(ZoDictionary::dictionary());
    EXPECT_EQ(p->genItems(ZoArray::arrayWithObjects({ZoStr("NOTE")})), 0);
    // A name without a generator callback returns 2 and ends the list there: the NOTE after it is
    // not written, and the output below holds a single NOTE line.
    EXPECT_EQ(p->genItems(ZoArray::arrayWithObjects({ZoStr("NOPE"), ZoStr("NOTE")})), 2);
    // A null value is no error but leaves no line; genEmptyItem is the call that writes a line
    // without a value.
    EXPECT_EQ(p->genItem(ZoStr("X"), nullptr, nullptr, false), 0);
    EXPECT_EQ(p->genEmptyItem(ZoStr("BDAY"), true), 0);
    EXPECT_EQ(str(p->getGenData()), "NOTE:n\r\nBDAY: \r\n");
    auto part = ZoMutableString::string();
    // The last argument marks the final component, which gets no semicolon after it. "a;b" gives
    // "a\;b;", the first null adds another ";" and the final null adds nothing.
    p->genValuePart(ZoStr("a;b"), part, false);
    p->genValuePart(nullptr, part, false);
    p->genValuePart(nullptr, part, true);
    EXPECT_EQ(part->utf8(), "a\\;b;;");
    CommonSteps::trimComponedPropValue(part);
    EXPECT_EQ(part->utf8(), "a\\;b");
    // Trimming must stop at an escaped semicolon, which belongs to the text: "x\;;;" loses two
    // semicolons, not three.
    auto esc = ZoMutableString::stringWithUTF8String("x\\;;;");
    CommonSteps::trimComponedPropValue(esc);
    EXPECT_EQ(esc->utf8(), "x\\;");
}

TEST(ContentLineTest, RawPropertiesWrittenBackUnchanged) {
    auto p = LineParser::create();
    const std::string in = "X-RAW;ENCODING=QUOTED-PRINTABLE;HOME:a=3D\r\nX-B:\xC3\xA9\r\nEND";
    ASSERT_EQ(p->lines(in), 0);
    auto record = p->getParsedData();
    p->setObjToDump(record);
    ASSERT_EQ(p->genRawItems(cast<ZoArray>(record->objectForKey("RawProperties"))), 0);
    // The value is not encoded a second time and gets no CHARSET, although it holds bytes beyond
    // ASCII. The parameters do change places: ENCODING is written after the type.
    EXPECT_EQ(str(p->getGenData()), "X-RAW;HOME;ENCODING=QUOTED-PRINTABLE:a=3D\r\nX-B:\xC3\xA9\r\n");
}

TEST(ContentLineTest, AbstractOperationsRaise) {
    auto p = LineParser::create();
    try {
        p->parseData(dataOf("x"));
        // Fails the test if parseData returns without raising.
        FAIL();
    } catch (const ZoRaised& e) {
        EXPECT_EQ(e.exception()->name()->utf8(), "NotImplementedInSubClass");
        EXPECT_NE(e.exception()->reason()->utf8().find("parseData:"), std::string::npos);
    }
}
