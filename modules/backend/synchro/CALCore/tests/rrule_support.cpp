/*
 * Turns RRULE texts and compact date texts into the library's rule and date objects, prints dates
 * back in the compact form, and runs the same rule through libical for comparison. Both sides end
 * as text with the same fixed-width fields, so occurrences can be compared as strings. The libical
 * functions are looked up at run time on the first request. The caller must read the availability
 * flag before it takes an empty list as a result.
 */
#include "rrule_support.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#include <libical/ical.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "CALCore/CALDateKinds.hpp"
#include "zo/ZoNumber.hpp"

using zo::Ref;
using namespace calcore;

namespace caltest {

namespace {
// An empty text gives no parts and a trailing separator adds none, but "1,,2" keeps its empty
// middle part.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}
// Signs survive, so "1,-1" gives 1 and -1; an item that does not start with a number becomes 0, as
// atoi does.
Ref<zo::ZoArray> numbers(const std::string& text) {
    auto list = zo::ZoMutableArray::array();
    for (const auto& v : split(text, ',')) list->addObject(zo::ZoNumber::numberWithInt(std::atoi(v.c_str())).get());
    return list;
}
// Sunday is 0 and Saturday 6, by position in the table; any other text gives -1.
int weekday(const std::string& name) {
    static const char* names[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    for (int i = 0; i < 7; ++i)
        if (name == names[i]) return i;
    return -1;
}
}  // namespace

Ref<CALRecurrenceRule> ruleFromText(const std::string& rrule, zo::ZoTimeZone* zone) {
    Ref<CALRecurrenceRule> rule;
    // The frequency gets a pass of its own because it decides the class of the object that the
    // setters below fill. The parts may therefore come in any order, as in "COUNT=3;FREQ=DAILY".
    for (const auto& part : split(rrule, ';')) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (part.rfind("FREQ=", 0) != 0) continue;
        const std::string f = part.substr(5);
        if (f == "DAILY") rule = CALDailyRecurrence::init();
        if (f == "WEEKLY") rule = CALWeeklyRecurrence::init();
        if (f == "MONTHLY") rule = CALMonthlyRecurrence::init();
        if (f == "YEARLY") rule = CALYearlyRecurrence::init();
    }
    // A missing FREQ, or one outside the four above such as HOURLY, ends here with null.
    if (!rule) return nullptr;
    for (const auto& part : split(rrule, ';')) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        if (key == "INTERVAL") rule->setInterval(std::atoi(value.c_str()));
        if (key == "COUNT") rule->setCount(std::atoi(value.c_str()));
        if (key == "UNTIL") rule->setUntilDate(dateFromText(value, zone).get());
        if (key == "WKST") rule->setWeekStart(weekday(value));
        if (key == "BYMONTH") rule->setByMonth(numbers(value).get());
        if (key == "BYWEEKNO") rule->setByWeekno(numbers(value).get());
        if (key == "BYYEARDAY") rule->setByYearDay(numbers(value).get());
        if (key == "BYMONTHDAY") rule->setByMonthDay(numbers(value).get());
        if (key == "BYHOUR") rule->setByHour(numbers(value).get());
        if (key == "BYMINUTE") rule->setByMinute(numbers(value).get());
        if (key == "BYSECOND") rule->setBySecond(numbers(value).get());
        if (key == "BYSETPOS") rule->setBySetpos(numbers(value).get());
        if (key == "BYDAY") {
            auto list = zo::ZoMutableArray::array();
            for (const auto& v : split(value, ',')) {
                // The last two characters name the day and what precedes them is the ordinal:
                // "-1FR" gives day 5 with -1, while plain "MO" gives day 1 with 0, meaning no
                // ordinal.
                const std::string name = v.substr(v.size() - 2);
                const int n = v.size() > 2 ? std::atoi(v.substr(0, v.size() - 2).c_str()) : 0;
                list->addObject(CALWeekDayNumber::weekDayNumberWithDay(weekday(name), n).get());
            }
            rule->setByDay(list.get());
        }
    }
    return rule;
}

// Fields are read at fixed offsets, with the T at 8 stepped over. The text needs at least 13
// characters, because substr throws when it starts past the end.
Ref<CALDate> dateFromText(const std::string& t, zo::ZoTimeZone* zone) {
    auto num = [&t](std::size_t at, std::size_t n) { return static_cast<std::uint32_t>(std::atoi(t.substr(at, n).c_str())); };
    const std::int32_t y = static_cast<std::int32_t>(num(0, 4));
    if (zone) return CALDateTime::dateWithYear(y, num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), zone);
    return CALFloatingDateTime::dateWithYear(y, num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2));
}

// Zero padding keeps each field at a fixed width, so for four-digit years the order of the texts
// is the order of the local times.
std::string compact(const CALDate* d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", d->yearOfCommonEra(), d->monthOfYear(),
                  d->dayOfMonth(), d->hourOfDay(), d->minuteOfHour(), d->secondOfMinute());
    return buffer;
}

#ifdef _WIN32
// libical is a library of the host: the Windows build has no oracle here.
std::vector<std::string> libicalOccurrences(const std::string&, const std::string&, const std::string&, std::size_t,
                                            bool* available) {
    *available = false;
    return {};
}
#else
namespace {
// The function pointers are usable only while handle is not null; the constructor fills them all
// or clears handle.
struct Libical {
    void* handle = nullptr;
    struct icalrecurrencetype (*fromString)(const char*) = nullptr;
    struct icaltimetype (*timeFromString)(const char*) = nullptr;
    icalrecur_iterator* (*iteratorNew)(struct icalrecurrencetype, struct icaltimetype) = nullptr;
    struct icaltimetype (*next)(icalrecur_iterator*) = nullptr;
    void (*iteratorFree)(icalrecur_iterator*) = nullptr;
    int (*isNull)(const struct icaltimetype) = nullptr;
    Libical() {
        // RTLD_NOW makes unresolved symbols fail here, not at a later call, and RTLD_LOCAL keeps
        // libical's names out of later symbol lookups.
        handle = ::dlopen("libical.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        fromString = reinterpret_cast<decltype(fromString)>(::dlsym(handle, "icalrecurrencetype_from_string"));
        timeFromString = reinterpret_cast<decltype(timeFromString)>(::dlsym(handle, "icaltime_from_string"));
        iteratorNew = reinterpret_cast<decltype(iteratorNew)>(::dlsym(handle, "icalrecur_iterator_new"));
        next = reinterpret_cast<decltype(next)>(::dlsym(handle, "icalrecur_iterator_next"));
        iteratorFree = reinterpret_cast<decltype(iteratorFree)>(::dlsym(handle, "icalrecur_iterator_free"));
        isNull = reinterpret_cast<decltype(isNull)>(::dlsym(handle, "icaltime_is_null_time"));
        // One missing symbol makes the whole library count as absent, so callers need to test
        // handle alone.
        if (!fromString || !timeFromString || !iteratorNew || !next || !iteratorFree || !isNull) handle = nullptr;
    }
};
}  // namespace

std::vector<std::string> libicalOccurrences(const std::string& rrule, const std::string& start, const std::string& end,
                                            std::size_t limit, bool* available) {
    // Loaded once, on the first call, and shared by later ones; a failed load is not tried again.
    static Libical lib;
    std::vector<std::string> out;
    *available = lib.handle != nullptr;
    if (!lib.handle) return out;
    icalrecur_iterator* it = lib.iteratorNew(lib.fromString(rrule.c_str()), lib.timeFromString(start.c_str()));
    // The flag stays true here: the library is present but made no iterator for this rule.
    if (!it) return out;
    // The limit is what stops a rule with neither COUNT nor UNTIL when the end is far away.
    while (out.size() < limit) {
        struct icaltimetype t = lib.next(it);
        // libical marks the end of the series with a null time.
        if (lib.isNull(t)) break;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
        // The end is exclusive: an occurrence equal to it is dropped. Comparing texts works only
        // if the end has this same compact layout.
        if (std::string(buffer) >= end) break;
        out.push_back(buffer);
    }
    lib.iteratorFree(it);
    return out;
}
#endif

}  // namespace caltest
