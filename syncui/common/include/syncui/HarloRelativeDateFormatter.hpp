#pragma once
// Dates of today, yesterday and tomorrow by those words ("Today at " and the
// time when the formatter has a time style); other dates as the base
// formatter writes them.
#include <functional>

#include "zo/ZoDateFormatter.hpp"

namespace syncui {

class HarloRelativeDateFormatter : public zo::ZoDateFormatter {
    ZO_DECLARE_CLASS(HarloRelativeDateFormatter)
public:
    HarloRelativeDateFormatter() = default;
    zo::Ref<zo::ZoString> stringForObjectValue(const zo::ZoObject* value) const override;

    // Tests set the clock; an empty function gives the real one back.
    static void setClockForTesting(std::function<zo::Ref<zo::ZoDate>()> now);
};

}  // namespace syncui
