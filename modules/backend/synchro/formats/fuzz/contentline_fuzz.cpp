// Fuzz entry for the content-line parser: any bytes go through the item
// grammar (every property kept raw) and, when that holds, are written back;
// the same bytes go through the vCard 2.1 and 3.0 parsers and, when read,
// are written again and read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CommonParserSteps.hpp"
#include "formats/CommonParser.hpp"
#include "formats/VCardParser.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

namespace {

class FuzzParser : public formats::CommonParserSteps<formats::CommonParser> {
public:
    static zo::Ref<FuzzParser> create(zo::ZoDictionary* context) {
        auto p = zo::make<FuzzParser>();
        p->initBase(nullptr, context);
        return p;
    }
    zo::Ref<zo::ZoString> getParamNameForWellKnownValue(const std::uint8_t* b, std::uint32_t n, bool beNice) const override {
        std::string w(reinterpret_cast<const char*>(b), n);
        if (w == "HOME" || w == "WORK" || w == "CELL") return zo::ZoStr("TYPE");
        if (beNice && (w == "BASE64" || w == "QUOTED-PRINTABLE")) return zo::ZoStr("ENCODING");
        return nullptr;
    }
    int run() {
        int code = parseItems("parseItem");
        if (code != 0) return code;
        setObjToDump(getParsedData());
        return genRawItems(zo::cast<zo::ZoArray>(getParsedData()->objectForKey("RawProperties")));
    }
};

template <class P>
void throughCards(P* parser, zo::ZoData* bytes) {
    auto record = parser->parseData(bytes);
    if (!record) return;
    zo::Ref<zo::ZoDictionary> kept = zo::cast<zo::ZoDictionary>(record->copy());
    auto out = parser->dumpDataFromObject(kept);
    if (out) parser->parseData(zo::ZoData::dataWithData(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the folding style and the base64 tweak.
    std::uint8_t knob = data[0];
    auto context = zo::ZoMutableDictionary::dictionary();
    static const char* styles[] = {"", "FoldingOld", "FoldingKeepQP", "FoldingNG", "FoldingNGQP"};
    context->setObject(zo::ZoStr(styles[knob % 5]), "FoldingStyle");
    context->setObject(zo::ZoNumber::numberWithBool(knob & 0x80), "AddCRLFAfterBase64Folding");
    auto bytes = zo::ZoData::dataWithBytes(data + 1, size - 1);
    try {
        auto parser = FuzzParser::create(context);
        parser->setDataToParse(bytes);
        parser->run();
        for (int e = 0; e <= 5; ++e) formats::CommonSteps::decodeData(bytes, e);
        parser->getStringFromData(bytes, knob % 5, true, true);
        auto v21 = formats::VCardParser::initWithPhone(nullptr, context);
        throughCards(v21.get(), bytes);
        auto v30 = formats::QLOSyncVCard30Parser::initWithPhone(nullptr, context);
        throughCards(v30.get(), bytes);
    } catch (const zo::ZoRaised& e) {
        // Outside bytes must never raise.
        __builtin_trap();
    }
    return 0;
}
