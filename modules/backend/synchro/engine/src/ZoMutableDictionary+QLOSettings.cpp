/*
 * Reads and writes sync settings held in a mutable dictionary and works out from them the left and
 * right dates of the expansion window. The bool and integer getters convert a stored value, and
 * when the key is missing they return the default and also store it, so a read can change the
 * dictionary. The window functions read an enabled flag, then a code, and count weeks or months
 * from an anchor date, which is the current week's start unless a date is stored. State and
 * first-sync mode of a data class use the same integer accessors under keys chosen by class.
 */
#include "engine/ZoMutableDictionary+QLOSettings.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace engine {

constinit const ZoConstantString QLOSyncAnchorDateKey("AnchorDate");
constinit const ZoConstantString QLOSyncPriorToDateIsEnabledKey("DontSyncEventsPriorToDateIsEnabled");
constinit const ZoConstantString QLOSyncPriorToDateValueKey("DontSyncEventsPriorToDateValue");
constinit const ZoConstantString QLOSyncAfterDateIsEnabledKey("DontSyncEventsAfterDateIsEnabled");
constinit const ZoConstantString QLOSyncAfterDateValueKey("DontSyncEventsAfterDateValue");

namespace {

const ZoConstantString kContactsState("contacts.state");
const ZoConstantString kCalendarsState("calendars.state");
const ZoConstantString kContactsMode("contactsModeOfFirstSync");
const ZoConstantString kCalendarsMode("calendarsModeOfFirstSync");

// A value the host stored as a number or a text; anything else reads as
// missing (logged) and is left in place.
bool readBool(ZoObject* value, const ZoString* key, bool* out) {
    // On failure out is not written, so a caller that put its default there beforehand keeps that
    // default.
    if (auto* n = cast<ZoNumber>(value)) *out = n->boolValue();
    else if (auto* s = cast<ZoString>(value)) *out = s->boolValue();
    else {
        QLO_LOG("value for key %@ is no boolean: %@", key, value);
        return false;
    }
    return true;
}

bool readInt(ZoObject* value, const ZoString* key, std::int32_t* out) {
    if (auto* n = cast<ZoNumber>(value)) *out = n->intValue();
    else if (auto* s = cast<ZoString>(value)) *out = s->intValue();
    else {
        QLO_LOG("value for key %@ is no number: %@", key, value);
        return false;
    }
    return true;
}

// The class is compared by content and state picks one of its two keys: Contacts gives
// contacts.state for true and contactsModeOfFirstSync for false. A null or unknown class ends in
// QLO_FATAL.
const ZoString* keyFor(const ZoString* dataClass, bool state) {
    if (dataClass && dataClass->isEqualToString(tressel::HarloDataClass_Contacts.get()))
        return state ? kContactsState.get() : kContactsMode.get();
    if (dataClass && dataClass->isEqualToString(tressel::HarloDataClass_Calendars.get()))
        return state ? kCalendarsState.get() : kCalendarsMode.get();
    QLO_FATAL("unknown data class %@", dataClass);
    return nullptr;
}

// month must be 1 to 12, because month - 1 indexes the table.
ZoInteger daysInMonth(ZoInteger year, ZoInteger month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap only when divisible by 400: 2000 and 2008 have 29 February days, 1900
    // has 28.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

void qlo_setBool(ZoMutableDictionary* settings, bool value, const ZoString* key) {
    settings->setObject(ZoNumber::numberWithBool(value), const_cast<ZoString*>(key));
}

bool qlo_boolForKey(ZoMutableDictionary* settings, const ZoString* key, bool defaultValue) {
    if (ZoObject* value = settings->objectForKey(key)) {
        // Preset to the default, which survives when readBool rejects the stored value; in that
        // case nothing is written back.
        bool b = defaultValue;
        readBool(value, key, &b);
        return b;
    }
    qlo_setBool(settings, defaultValue, key);
    QLO_LOG("no value for key: %@, default is %@", key, defaultValue ? ZoStr("YES").get() : ZoStr("NO").get());
    return defaultValue;
}

void qlo_setInt(ZoMutableDictionary* settings, std::int32_t value, const ZoString* key) {
    settings->setObject(ZoNumber::numberWithInt(value), const_cast<ZoString*>(key));
}

std::int32_t qlo_intForKey(ZoMutableDictionary* settings, const ZoString* key, std::int32_t defaultValue) {
    if (ZoObject* value = settings->objectForKey(key)) {
        std::int32_t n = defaultValue;
        readInt(value, key, &n);
        return n;
    }
    // Storing the default makes later reads find a value, even if a later caller passes another
    // default.
    qlo_setInt(settings, defaultValue, key);
    QLO_LOG("no value for key: \"%@\", will return %@", key, ZoNumber::numberWithInt(defaultValue).get());
    return defaultValue;
}

// Returns the stored object whatever its type, so the caller has to check it. A null default is
// returned without storing anything.
Ref<ZoObject> qlo_valueForKey(ZoMutableDictionary* settings, const ZoString* key, ZoObject* defaultValue) {
    if (ZoObject* value = settings->objectForKey(key)) return value;
    if (defaultValue) settings->setObject(defaultValue, const_cast<ZoString*>(key));
    return defaultValue;
}

// Steps back to the Sunday of the week, with dayOfWeek counting from Sunday as 0: Wednesday 12
// March 2008 at 15:20 gives Sunday 9 March 2008 at 00:00.
Ref<ZoCalendarDate> qlo_anchorDateForDate(const ZoCalendarDate* now) {
    auto sunday = now->dateByAddingYears(0, 0, -now->dayOfWeek(), 0, 0, 0);
    auto zone = now->timeZone();
    // Building the date from its calendar fields in now's own zone puts it at local midnight,
    // whatever the time of day was.
    return ZoCalendarDate::dateWithYear(sunday->yearOfCommonEra(), sunday->monthOfYear(), sunday->dayOfMonth(), 0, 0,
                                        0, zone);
}

Ref<ZoCalendarDate> qlo_currentAnchorDate() {
    auto anchor = qlo_anchorDateForDate(ZoCalendarDate::calendarDate());
    QLO_LOG("anchor date is %@", anchor.get());
    return anchor;
}

// A stored date is returned as it is, without moving it to a Sunday. A computed anchor is not
// stored, so without a setting the window moves on when a new week begins.
Ref<ZoCalendarDate> qlo_anchorDate(ZoMutableDictionary* settings) {
    if (auto* date = cast<ZoCalendarDate>(settings->objectForKey(QLOSyncAnchorDateKey.get()))) return date;
    if (settings->objectForKey(QLOSyncAnchorDateKey.get()))
        QLO_LOG("anchor date is no date: %@", settings->objectForKey(QLOSyncAnchorDateKey.get()));
    else
        QLO_LOG("anchor date not defined yet");
    return qlo_currentAnchorDate();
}

// Counts months from year 0 so that year changes need no special case. For 31 January 2008 plus 1
// the index is 2008 * 12 + 0 + 1 = 24097, giving year 2008, month 2 and, after the day is limited,
// 29 February.
Ref<ZoCalendarDate> qlo_dateByAddingMonths(const ZoCalendarDate* date, ZoInteger months) {
    ZoInteger index = date->yearOfCommonEra() * 12 + (date->monthOfYear() - 1) + months;
    // Integer division rounds towards zero, so a negative index is lowered by 11 first to round
    // down: -1 gives year -1 and month 12.
    ZoInteger year = index >= 0 ? index / 12 : (index - 11) / 12;
    ZoInteger month = index - year * 12 + 1;
    // A day the target month lacks becomes its last day: 31 October minus one month is 30
    // September.
    ZoInteger day = std::min(date->dayOfMonth(), daysInMonth(year, month));
    auto shifted = ZoCalendarDate::dateWithYear(year, month, day, date->hourOfDay(), date->minuteOfHour(),
                                                date->secondOfMinute(), date->timeZone());
    return shifted;
}

// With the setting disabled, or enabled with code 0, both counts stay 0 and the window starts at
// the anchor itself.
Ref<ZoCalendarDate> qlo_leftExpansionWindow(ZoMutableDictionary* settings) {
    ZoInteger weeks = 0, months = 0;
    if (qlo_boolForKey(settings, QLOSyncPriorToDateIsEnabledKey, false)) {
        const std::int32_t code = qlo_intForKey(settings, QLOSyncPriorToDateValueKey, 0);
        // Codes below 10 differ between the two sides: 3 is one month here but eight weeks in
        // qlo_rightExpansionWindow. Codes from 10 up name the same number of weeks or months on
        // both.
        switch (code) {
            case 0: break;
            case 1: case 10: weeks = 1; break;
            case 2: case 20: weeks = 2; break;
            case 3: case 100: months = 1; break;
            case 40: weeks = 4; break;
            case 80: weeks = 8; break;
            case 200: months = 2; break;
            case 600: months = 6; break;
            case 1200: months = 12; break;
            default:
                QLO_LOG("invalid val= %d", code);
                weeks = 4;
        }
    }
    // At most one of the two counts is nonzero. With anchor 9 March 2008, code 20 goes back 14
    // days to 24 February.
    auto past = qlo_dateByAddingMonths(qlo_anchorDate(settings), -months)->dateByAddingYears(0, 0, -7 * weeks, 0, 0, 0);
    QLO_LOG("past = %@", past.get());
    return past;
}

Ref<ZoCalendarDate> qlo_rightExpansionWindow(ZoMutableDictionary* settings) {
    // Eight weeks apply when the setting is disabled; an enabled setting without a stored code
    // reads as 0, which is one week.
    ZoInteger weeks = 8, months = 0;
    if (qlo_boolForKey(settings, QLOSyncAfterDateIsEnabledKey, false)) {
        const std::int32_t code = qlo_intForKey(settings, QLOSyncAfterDateValueKey, 0);
        switch (code) {
            case 0: case 10: weeks = 1; break;
            case 1: case 20: weeks = 2; break;
            case 2: case 4: case 40: weeks = 4; break;
            case 3: case 80: weeks = 8; break;
            // The month codes must clear weeks, which starts at 8, or eight weeks would be added
            // to the months.
            case 100: weeks = 0; months = 1; break;
            case 200: weeks = 0; months = 2; break;
            case 600: weeks = 0; months = 6; break;
            case 1200: weeks = 0; months = 12; break;
            default:
                QLO_LOG("invalid val= %d", code);
                weeks = 4;
        }
    }
    // The anchor is the start of the week, so one more week is added to count from that week's
    // end. The default of 8 gives 63 days after the anchor; code 100 gives one month and 7 days.
    auto future =
        qlo_dateByAddingMonths(qlo_anchorDate(settings), months)->dateByAddingYears(0, 0, 7 * (weeks + 1), 0, 0, 0);
    QLO_LOG("future = %@", future.get());
    return future;
}

// A class without a stored state reads as 0, and that 0 is then stored.
std::int32_t qlo_dataClassState(ZoMutableDictionary* settings, const ZoString* dataClass) {
    return qlo_intForKey(settings, keyFor(dataClass, true), 0);
}

void qlo_setDataClass(ZoMutableDictionary* settings, const ZoString* dataClass, std::int32_t state) {
    qlo_setInt(settings, state, keyFor(dataClass, true));
}

std::int32_t qlo_modeOfFirstSyncForDataClass(ZoMutableDictionary* settings, const ZoString* dataClass) {
    return qlo_intForKey(settings, keyFor(dataClass, false), 0);
}

void qlo_setModeOfFirstSync(ZoMutableDictionary* settings, std::int32_t mode, const ZoString* dataClass) {
    qlo_setInt(settings, mode, keyFor(dataClass, false));
}

}  // namespace engine
