#pragma once
// Helpers of the text-format tests: Debian's python3 as the oracle, a phone
// description and value tables made from plain lists, and captured log lines.

#include <map>
#include <string>
#include <vector>

#include "formats/FormatsPhone.hpp"
#include "base_teste/LogCapture.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"

namespace fmttest {

std::string runPython(const std::string& script, const std::string& input);
std::vector<std::string> lines(const std::string& text);
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);
zo::Ref<zo::ZoData> dataOf(const std::string& bytes);
std::string str(const zo::ZoData* d);

// A value table: pairs of sync value and device value; a device value of ""
// is the null entry.
class TableMapping : public formats::FormatsMapping {
public:
    TableMapping(std::vector<std::pair<std::string, std::string>> pairs, std::string defaultSync);
    zo::Ref<zo::ZoObject> transportValueFromTLValue(zo::ZoObject* tlValue) const override;
    zo::Ref<zo::ZoObject> transportValueFromTLValue_IfExists(zo::ZoObject* tlValue) const override;
    zo::Ref<zo::ZoObject> TLValueFomTransportValue(zo::ZoObject* transportValue) const override;
    zo::Ref<zo::ZoArray> allTransportValues() const override;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::string default_;
};

class TestPhone : public formats::FormatsPhone {
public:
    // Keys kept for the contact entity; the type mappers by entity name.
    std::vector<std::string> keys;
    std::vector<std::string> attributes;
    std::vector<std::string> relations;
    std::map<std::string, zo::Ref<TableMapping>> mappers;

    zo::Ref<formats::FormatsMapping> mapperForAttribute(const zo::ZoString* attribute, const zo::ZoString* entity) override;
    zo::Ref<zo::ZoArray> allKeysForEntity(const zo::ZoString* entity) override;
    zo::Ref<zo::ZoArray> allAttributesForEntity(const zo::ZoString* entity) override;
    zo::Ref<zo::ZoArray> allRelationsForEntity(const zo::ZoString* entity) override;
    zo::Ref<zo::ZoTimeZone> timeZone() override;
};

// Log lines while alive (logging switched on).
using base_teste::LogCapture;

}  // namespace fmttest
