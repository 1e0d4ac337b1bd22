#pragma once
// The recurrence rules' expansion steps, opened for tests: a rule of the
// frequency made as CALOpenRule<CALWeeklyRecurrence>::init() answers its
// protected steps.

#include "CALCore/CALFrequencyRules.hpp"
#include "CALRuleSupport.hpp"

namespace calcore {

template <class Rule>
class CALOpenRule : public Rule {
public:
    static zo::Ref<CALOpenRule> init() { return zo::make<CALOpenRule>(); }
    using Rule::realOccurrencesOnTimeRange;
    using Rule::cachedEndDates;
    using Rule::applyRulePart;
    using Rule::generateByMonthOnTimeRange;
    using Rule::generateByWeeknoOnTimeRange;
    using Rule::generateByYearDayOnTimeRange;
    using Rule::generateByMonthDayOnTimeRange;
    using Rule::generatePeriodicByDayOnTimeRange;
    using Rule::generatePositionalByDayOnTimeRange;
    using Rule::generateByDayOnTimeRange;
    using Rule::generateByHourOnTimeRange;
    using Rule::generateByMinuteOnTimeRange;
    using Rule::generateBySecondOnTimeRange;
    using Rule::generateSimpleTimeRuleOnTimeRange;
    using Rule::generateTimeRulePartOnArray;
    using Rule::filterBySetpos;
    using Rule::realEndDateOnTimeRange;
    using Rule::computeAndCacheEndDateForRecurrenceStart;
    using Rule::week;
    using Rule::addPeriodicDay;
    using Rule::invalidateCache;
    using Rule::addCachedDates;
    using Rule::setCachedDates;
    using Rule::isTimeRangeCached;
    using Rule::cachedDatesOnTimeRange;
    using Rule::addDatesOnTimeRange;
    // Off: every expansion takes the general path (to compare against).
    void setShortcuts(bool on) { this->_shortcuts = on; }
};

}  // namespace calcore
