/*
 * Bridges the tests and the code they check: bytes go to and from hex and ZoData, Python scripts
 * run as an oracle, and phone data comes from plain lists. A test fills the public lists of
 * TestPhone, whose methods answer from them, and its mapper lookup hands out TableMapping objects.
 * TableMapping searches its pairs in order in either direction, and the first match wins.
 */
#include "formats_support.hpp"

#include <cstdio>
#include <stdexcept>

#include "base/QLOLog.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoArray.hpp"

using namespace zo;

namespace fmttest {

std::string runPython(const std::string& script, const std::string& input) { return teste::rodarPython(script, input); }

// A CR before the line feed stays in the line, and a final line feed adds no empty line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // Must be unsigned: a negative char would index in front of the digits.
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    // An odd last digit is ignored; text that is not hex makes stoi throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

Ref<ZoData> dataOf(const std::string& bytes) { return ZoData::dataWithBytes(bytes.data(), bytes.size()); }
// The marker keeps a null result apart from empty data in comparisons.
std::string str(const ZoData* d) { return d ? std::string(d->view()) : std::string("<none>"); }

TableMapping::TableMapping(std::vector<std::pair<std::string, std::string>> pairs, std::string defaultSync)
    : pairs_(std::move(pairs)), default_(std::move(defaultSync)) {}

// Null stands for the default. A value missing from the table throws, whereas the _IfExists
// variant returns null for it.
Ref<ZoObject> TableMapping::transportValueFromTLValue(ZoObject* tlValue) const {
    std::string key = tlValue ? cast<ZoString>(tlValue)->utf8() : default_;
    for (auto& [s, t] : pairs_)
        if (s == key) return t.empty() ? nullptr : ZoStr(t);
    throw std::logic_error("record should have been filtered before that for " + key);
}

Ref<ZoObject> TableMapping::transportValueFromTLValue_IfExists(ZoObject* tlValue) const {
    if (!tlValue) return nullptr;
    std::string key = cast<ZoString>(tlValue)->utf8();
    for (auto& [s, t] : pairs_)
        if (s == key) return t.empty() ? nullptr : ZoStr(t);
    return nullptr;
}

Ref<ZoObject> TableMapping::TLValueFomTransportValue(ZoObject* transportValue) const {
    // Null becomes the empty key and so finds the null entry, if there is one; unknown device
    // values give the default.
    std::string key = transportValue ? cast<ZoString>(transportValue)->utf8() : "";
    for (auto& [s, t] : pairs_)
        if (t == key) return ZoStr(s);
    return ZoStr(default_);
}

Ref<ZoArray> TableMapping::allTransportValues() const {
    auto out = ZoMutableArray::array();
    for (auto& [s, t] : pairs_)
        if (!t.empty()) out->addObject(ZoStr(t));
    return out;
}

static Ref<ZoArray> strings(const std::vector<std::string>& v) {
    auto out = ZoMutableArray::array();
    for (auto& s : v) out->addObject(ZoStr(s));
    return out;
}

Ref<formats::FormatsMapping> TestPhone::mapperForAttribute(const ZoString*, const ZoString* entity) {
    // Looks up by entity alone; the attribute is ignored.
    auto it = mappers.find(entity->utf8());
    return it == mappers.end() ? nullptr : Ref<formats::FormatsMapping>(it->second);
}
Ref<ZoArray> TestPhone::allKeysForEntity(const ZoString*) { return strings(keys); }
Ref<ZoArray> TestPhone::allAttributesForEntity(const ZoString*) { return strings(attributes); }
Ref<ZoArray> TestPhone::allRelationsForEntity(const ZoString*) { return strings(relations); }
Ref<ZoTimeZone> TestPhone::timeZone() { return ZoTimeZone::timeZoneWithName("GMT"); }

}  // namespace fmttest
