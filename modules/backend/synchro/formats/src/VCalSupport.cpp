/*
 * Reads numbers and texts out of loosely typed values and brings rules, exception dates and alarms
 * into a regular shape for the calendar format. The functions share no state and can be called in
 * any order. Rules and alarms are changed in place in the caller's containers, while exception
 * dates come back as a new list. Day-only dates go through the midday conversion, which
 * normalizeRecurrences also uses for until dates.
 */
#include "VCalSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace formats::vcal {

long leadingInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool neg = false;
    // Just a leading sign is read here. The trailing minus of rule modifiers such as "2-" is left
    // to the callers.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Stops before the next digit could pass INT_MAX, so results fit an int even where long
        // has 32 bits. Once clamped, v stays above the threshold and further digits are skipped:
        // "99999999999" gives 2147483647.
        if (v > (INT_MAX - 9) / 10) { v = INT_MAX; continue; }
        v = v * 10 + (text[i] - '0');
    }
    return neg ? -v : v;
}

Ref<ZoString> textOf(ZoObject* value) {
    if (auto* s = cast<ZoString>(value)) return s;
    if (auto* d = cast<ZoData>(value)) return ZoString::stringWithData(d, ZoUTF8StringEncoding);
    return nullptr;
}

// Takes the day from the date's own zone and does not convert the instant: 5 January 23:30 in New
// York gives 5 January 12:00 in the new zone, though GMT is already on the 6th. The date must not
// be null.
Ref<ZoCalendarDate> convertToMiddayInTimeZone(const ZoCalendarDate* date, ZoTimeZone* zone) {
    return ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(), 12, 0, 0, zone);
}

Ref<ZoCalendarDate> convertToMidnightInTimeZone(const ZoCalendarDate* date, ZoTimeZone* zone) {
    return ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(), 0, 0, 0, zone);
}

// Midday leaves twelve hours on either side, so zones less than twelve hours from GMT still show
// the same day.
Ref<ZoCalendarDate> middayGMT(const ZoCalendarDate* date) {
    if (!date) return nullptr;
    return convertToMiddayInTimeZone(date, ZoTimeZone::timeZoneWithName("GMT"));
}

// Fills in just what is missing, in place. With a start on 15 March, a bare monthly rule gets
// month day 15 and a bare yearly rule gets month 3. Entries that are not mutable dictionaries are
// skipped, and without a start no day or month is derived.
void normalizeRecurrences(ZoMutableArray* rules, ZoCalendarDate* start, bool isAllDay, bool untilDateOnly) {
    static const char* const kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    for (const auto& o : *rules) {
        auto* r = cast<ZoMutableDictionary>(o.get());
        if (!r) continue;
        auto* freq = cast<ZoString>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Frequency));
        auto nonEmpty = [&](const ZoString* key) {
            auto* a = cast<ZoArray>(r->objectForKey(key));
            return a && a->count() > 0;
        };
        if (freq && start) {
            std::string f = freq->utf8();
            if (f == "weekly" && !nonEmpty(HarloAttribute_Calendars_Recurrence_Bydaydays)) {
                r->setObject(ZoArray::arrayWithObject(ZoStr(kDays[start->dayOfWeek() % 7])),
                             HarloAttribute_Calendars_Recurrence_Bydaydays);
                // The position list must match the weekday list entry for entry; 0 means no
                // position.
                r->setObject(ZoArray::arrayWithObject(ZoNumber::numberWithInt(0)),
                             HarloAttribute_Calendars_Recurrence_Bydayfreq);
            } else if (f == "monthly" && !nonEmpty(HarloAttribute_Calendars_Recurrence_Bydaydays) &&
                       !nonEmpty(HarloAttribute_Calendars_Recurrence_Bymonthday)) {
                r->setObject(ZoArray::arrayWithObject(ZoNumber::numberWithInteger(start->dayOfMonth())),
                             HarloAttribute_Calendars_Recurrence_Bymonthday);
            } else if (f == "yearly" && !nonEmpty(HarloAttribute_Calendars_Recurrence_Bymonth) &&
                       !nonEmpty(HarloAttribute_Calendars_Recurrence_Byyearday)) {
                r->setObject(ZoArray::arrayWithObject(ZoNumber::numberWithInteger(start->monthOfYear())),
                             HarloAttribute_Calendars_Recurrence_Bymonth);
            }
        }
        if (!r->objectForKey(HarloAttribute_Calendars_Recurrence_Interval))
            r->setObject(ZoNumber::numberWithInt(1), HarloAttribute_Calendars_Recurrence_Interval);
        if (isAllDay || untilDateOnly)
            if (auto* until = cast<ZoCalendarDate>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Until))) {
                // Works on a copy because the zone is changed. For a timed event the day is the
                // one seen in the start's zone: 5 January 23:00 GMT with a start in Tokyo is 6
                // January there, so the result is 6 January, midday GMT.
                Ref<ZoCalendarDate> shown = cast<ZoCalendarDate>(until->copy());
                if (!isAllDay && start) shown->setTimeZone(start->timeZone());
                r->setObject(middayGMT(shown), HarloAttribute_Calendars_Recurrence_Until);
            }
    }
}

Ref<ZoMutableArray> normalizedExDates(ZoArray* dates) {
    std::vector<Ref<ZoCalendarDate>> v;
    for (const auto& o : *dates)
        if (auto* d = cast<ZoCalendarDate>(o.get())) v.emplace_back(d);
    // Sorting puts equal instants side by side, which the comparison with the previous entry below
    // relies on. Two dates in different zones count as equal if they name the same moment, and the
    // one listed first is kept.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a->timeIntervalSinceReferenceDate() < b->timeIntervalSinceReferenceDate();
    });
    auto out = ZoMutableArray::array();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i && v[i]->timeIntervalSinceReferenceDate() == v[i - 1]->timeIntervalSinceReferenceDate()) {
            QLO_LOG("Removing duplicate exdate: %@", v[i]);
            continue;
        }
        out->addObject(v[i]);
    }
    return out;
}

void swapAlarms(ZoMutableDictionary* record, ZoString* aKey, ZoString* dKey) {
    if (!aKey || !dKey) return;
    // Both values are held before the first write, which would otherwise replace one of them. A
    // value missing on one side ends up missing on the other.
    Ref<ZoObject> a = record->objectForKey(aKey);
    Ref<ZoObject> d = record->objectForKey(dKey);
    if (d) record->setObject(d, aKey);
    else record->removeObjectForKey(aKey);
    if (a) record->setObject(a, dKey);
    else record->removeObjectForKey(dKey);
}

}  // namespace formats::vcal
