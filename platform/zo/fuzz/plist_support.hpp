#pragma once
// What the property-list fuzz entries check after a read: a list that was
// read is written in both formats, and what is written reads back the same.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "zo/ZoArray.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace zofuzz {

// NaN is not equal to itself, so a list holding one is not compared.
inline bool holdsNaN(const zo::ZoObject* o) {
    if (auto* n = zo::cast<const zo::ZoNumber>(o)) return std::isnan(n->doubleValue());
    if (auto* d = zo::cast<const zo::ZoDate>(o)) return std::isnan(d->timeIntervalSinceReferenceDate());
    if (auto* a = zo::cast<const zo::ZoArray>(o)) {
        for (const auto& e : *a)
            if (holdsNaN(e.get())) return true;
    }
    if (auto* d = zo::cast<const zo::ZoDictionary>(o)) {
        for (const auto& e : d->entries())
            if (holdsNaN(e.value.get())) return true;
    }
    return false;
}

[[noreturn]] inline void fault(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

inline void readAndRoundTrip(const zo::ZoData* bytes, zo::ZoPropertyListMutabilityOptions options) {
    using namespace zo;
    Ref<ZoError> error;
    ZoPropertyListFormat format = 0;
    auto plist = ZoPropertyListSerialization::propertyListWithData(bytes, options, &format, &error);
    if (!plist) {
        if (!error) fault("a refused property list gave no error");
        return;
    }
    (void)plist->description();
    for (ZoPropertyListFormat out : {ZoPropertyListXMLFormat_v1_0, ZoPropertyListBinaryFormat_v1_0}) {
        Ref<ZoError> writeError;
        auto written = ZoPropertyListSerialization::dataWithPropertyList(plist, out, 0, &writeError);
        if (!written) {
            if (!writeError) fault("a property list that could not be written gave no error");
            continue;
        }
        Ref<ZoError> backError;
        auto back = ZoPropertyListSerialization::propertyListWithData(written, options, nullptr, &backError);
        if (!back) fault("a property list written by us does not read back");
        // Across formats some values narrow (XML dates keep whole seconds).
        if (out == format && !holdsNaN(plist) && !back->isEqual(plist)) fault("a property list read back differs");
    }
}

}  // namespace zofuzz
