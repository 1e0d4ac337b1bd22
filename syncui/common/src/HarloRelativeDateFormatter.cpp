/*
 * Turns a date into text such as Today, Yesterday or Tomorrow where one fits, and otherwise leaves
 * it to the base formatter. A second, short-style formatter writes the date and the three
 * reference days, and equal text counts as the same day. The current time comes from a replaceable
 * clock guarded by a mutex.
 */
#include "syncui/HarloRelativeDateFormatter.hpp"

#include <mutex>

#include "syncui/Strings.hpp"

using namespace zo;

namespace syncui {

ZO_DEFINE_CLASS(HarloRelativeDateFormatter, ZoDateFormatter)

namespace {
std::mutex gClockLock;
std::function<Ref<ZoDate>()> gClock;

// The clock runs with the lock held, so a test clock must not call setClockForTesting itself:
// std::mutex is not recursive.
Ref<ZoDate> now() {
    std::lock_guard<std::mutex> g(gClockLock);
    return gClock ? gClock() : ZoDate::date();
}
}  // namespace

void HarloRelativeDateFormatter::setClockForTesting(std::function<Ref<ZoDate>()> clock) {
    std::lock_guard<std::mutex> g(gClockLock);
    gClock = std::move(clock);
}

Ref<ZoString> HarloRelativeDateFormatter::stringForObjectValue(const ZoObject* value) const {
    auto* date = dynamic_cast<const ZoDate*>(value);
    if (!date) return ZoDateFormatter::stringForObjectValue(value);
    auto days = ZoDateFormatter::formatter(ZoDateFormatterShortStyle, ZoDateFormatterNoStyle);
    // The day texts must use the caller's zone and locale, or a date near midnight could match the
    // wrong day.
    days->setTimeZone(timeZone());
    days->setLocaleIdentifier(localeIdentifier());
    Ref<ZoDate> today = now();
    // The calendar days either side of today, not today ± 86,400 s: around a
    // daylight-saving change a day is 23 or 25 hours long.
    Ref<ZoDate> yesterday = days->dateByAddingCalendarDays(today, -1);
    Ref<ZoDate> tomorrow = days->dateByAddingCalendarDays(today, 1);
    Ref<ZoString> dateText = days->stringFromDate(date);
    struct Rule {
        Ref<ZoString> day;
        const char* word;
        const char* wordAt;
    };
    const Rule rules[] = {{days->stringFromDate(today), "Today", "Today at "},
                          {days->stringFromDate(yesterday), "Yesterday", "Yesterday at "},
                          {days->stringFromDate(tomorrow), "Tomorrow", "Tomorrow at "}};
    if (timeStyle() != ZoDateFormatterNoStyle) {
        // The texts in rules are already made, so the same formatter can now be switched to write
        // the time alone.
        days->setDateStyle(ZoDateFormatterNoStyle);
        days->setTimeStyle(timeStyle());
        for (const auto& r : rules)
            if (dateText->isEqualToString(r.day))
                return localized(r.wordAt, "DateTime")->stringByAppendingString(days->stringFromDate(date));
    } else {
        for (const auto& r : rules)
            if (dateText->isEqualToString(r.day)) return localized(r.word, "DateTime");
    }
    return ZoDateFormatter::stringForObjectValue(value);
}

}  // namespace syncui
