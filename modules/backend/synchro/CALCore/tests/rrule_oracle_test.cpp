// Occurrences of generated rules against python3-dateutil's rrule and
// libical's recurrence iterator, occurrence by occurrence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "CALCore/CALDateKinds.hpp"
#include "calendar_support.hpp"
#include "rrule_support.hpp"

using zo::Ref;
using namespace calcore;

namespace {

// Prints "rule<TAB>start<TAB>end<TAB>occurrences" for generated rules whose
// start is their own first occurrence (dateutil leaves out a start that
// does not match; ours always lists it, tested apart).
const char* kGenerator = R"PY(
import random, sys, datetime, signal
class Slow(Exception): pass
def on_alarm(*_): raise Slow()
signal.signal(signal.SIGALRM, on_alarm)
from dateutil.rrule import rrulestr
rnd = random.Random(int(sys.stdin.read().strip()))
DAYS = ["MO","TU","WE","TH","FR","SA","SU"]
def subset(pool, lo, hi):
    return sorted(rnd.sample(pool, rnd.randint(lo, hi)), key=pool.index)
def days(positional):
    chosen = subset(DAYS, 1, 3)
    if not positional:
        return ",".join(chosen)
    return ",".join("%d%s" % (rnd.choice([1,2,3,4,5,-1,-2]), d) for d in chosen)
def hours():
    return ",".join(str(h) for h in sorted(rnd.sample([0,1,9,10,12,17,23], rnd.randint(1,3))))
def make(freq):
    p = ["FREQ=" + freq]
    if rnd.random() < 0.6: p.append("INTERVAL=%d" % rnd.randint(1, 3))
    setpos_ok = False
    if freq == "DAILY":
        if rnd.random() < 0.4: p.append("BYMONTH=" + ",".join(map(str, sorted(rnd.sample(range(1,13), rnd.randint(1,4))))))
        if rnd.random() < 0.4: p.append("BYDAY=" + days(False))
        if rnd.random() < 0.3: p.append("BYMONTHDAY=" + ",".join(map(str, sorted(rnd.sample([1,5,13,15,28,31,-1], rnd.randint(1,3))))))
        if rnd.random() < 0.3:
            p.append("BYHOUR=" + hours()); setpos_ok = True
    elif freq == "WEEKLY":
        if rnd.random() < 0.8: p.append("BYDAY=" + days(False)); setpos_ok = True
        if rnd.random() < 0.5: p.append("WKST=" + rnd.choice(["MO","SU","WE"]))
        if rnd.random() < 0.3: p.append("BYMONTH=" + ",".join(map(str, sorted(rnd.sample(range(1,13), rnd.randint(1,5))))))
        if rnd.random() < 0.2: p.append("BYHOUR=" + hours()); setpos_ok = True
    elif freq == "MONTHLY":
        k = rnd.random()
        if k < 0.35: p.append("BYMONTHDAY=" + ",".join(map(str, sorted(rnd.sample([1,2,10,15,28,29,30,31,-1,-2,-10], rnd.randint(1,3))))))
        elif k < 0.8: p.append("BYDAY=" + days(rnd.random() < 0.5))
        else:
            p.append("BYDAY=" + days(False)); p.append("BYMONTHDAY=" + ",".join(map(str, sorted(rnd.sample(range(1,29), rnd.randint(2,8))))))
        setpos_ok = True
        if rnd.random() < 0.3: p.append("BYMONTH=" + ",".join(map(str, sorted(rnd.sample(range(1,13), rnd.randint(2,6))))))
    else:
        k = rnd.random()
        if k < 0.5:
            p.append("BYMONTH=" + ",".join(map(str, sorted(rnd.sample(range(1,13), rnd.randint(1,3))))))
            j = rnd.random()
            if j < 0.35: p.append("BYDAY=" + days(rnd.random() < 0.5)); setpos_ok = True
            elif j < 0.7: p.append("BYMONTHDAY=" + ",".join(map(str, sorted(rnd.sample([1,13,29,30,31,-1], rnd.randint(1,2)))))); setpos_ok = True
        elif k < 0.7:
            p.append("BYYEARDAY=" + ",".join(map(str, sorted(rnd.sample([1,32,60,100,200,365,366,-1,-100], rnd.randint(1,3))))))
        elif k < 0.85:
            p.append("BYWEEKNO=" + ",".join(map(str, sorted(rnd.sample([1,2,10,20,52,53,-1], rnd.randint(1,2))))))
            # Without BYDAY dateutil takes the whole week, ours the start's
            # weekday (tested apart).
            p.append("BYDAY=" + days(False))
    if setpos_ok and rnd.random() < 0.3:
        p.append("BYSETPOS=" + ",".join(map(str, sorted(rnd.sample([1,2,-1,-2,3], rnd.randint(1,2))))))
    e = rnd.random()
    if e < 0.35: p.append("COUNT=%d" % rnd.randint(1, 40))
    return p
# After those: daily, weekly and monthly rules with year days, and daily
# and weekly ones with numbered weekdays (a day or a week has no n-th
# weekday: every such weekday). Weekly positions are left out there:
# dateutil counts them in a first week cut at the start.
def extra(freq):
    p = [x for x in make(freq) if not (freq == "WEEKLY" and x.startswith("BYSETPOS"))]
    byday = [i for i, x in enumerate(p) if x.startswith("BYDAY=")]
    if freq != "MONTHLY" and byday and rnd.random() < 0.6:
        p[byday[0]] = "BYDAY=" + days(True)
    else:
        p.insert(1, "BYYEARDAY=" + ",".join(map(str, sorted(rnd.sample([1,2,3,32,59,60,61,100,200,365,366,-1,-2,-306], rnd.randint(2, 6))))))
    return p
# Then weekly rules with month days (with and without weekdays), and
# yearly ones with year days and numbered weekdays, counted in the year or
# in the listed month, some in listed weeks.
def further(freq):
    if freq == "WEEKLY":
        p = [x for x in make(freq) if not x.startswith("BYSETPOS")]
        if rnd.random() < 0.4: p = [x for x in p if not x.startswith("BYDAY=")]
        p.insert(1, "BYMONTHDAY=" + ",".join(map(str, sorted(rnd.sample([1,2,13,15,28,29,30,31,-1,-2,-7,-31], rnd.randint(1, 4))))))
        return p
    p = ["FREQ=YEARLY"]
    if rnd.random() < 0.4: p.append("INTERVAL=%d" % rnd.randint(1, 3))
    k = rnd.randint(7, 30)
    if rnd.random() < 0.4:
        m = rnd.randint(1, 12)
        p.append("BYMONTH=%d" % m)
        a = max(1, (m - 1) * 30 + rnd.randint(-3, 25))
        number = lambda: rnd.choice([1, 2, 3, 4, 5, -1, -2])
    else:
        a = rnd.randint(1, 365 - k)
        def number():
            if rnd.random() < 0.7: return rnd.randint(max(1, a // 7), min(53, (a + k) // 7 + 1))
            return -rnd.randint(max(1, (365 - a - k) // 7), min(53, (365 - a) // 7 + 1))
    yd = [v for v in range(a, min(a + k, 366))]
    if rnd.random() < 0.3: yd = [v - 366 for v in yd]
    p.append("BYYEARDAY=" + ",".join(map(str, sorted(v for v in yd if v != 0))))
    p.append("BYDAY=" + ",".join("%d%s" % (number(), d) for d in subset(DAYS, 1, 3)))
    if rnd.random() < 0.3: p.append("BYHOUR=" + hours())
    # Now and then a week number among those of the year days.
    if rnd.random() < 0.5: p.append("BYWEEKNO=%d" % min(52, (a + rnd.randint(0, k)) // 7 + 1))
    if rnd.random() < 0.15: p.append("BYSETPOS=" + rnd.choice(["1", "-1", "1,-1"]))
    if rnd.random() < 0.35: p.append("COUNT=%d" % rnd.randint(1, 12))
    return p
out = []
for freq, n, maker in ([(f, 80, make) for f in ["DAILY","WEEKLY","MONTHLY","YEARLY"]] + [(f, 30, extra) for f in ["DAILY","WEEKLY","MONTHLY"]]
                       + [(f, 30, further) for f in ["WEEKLY","YEARLY"]]):
    made = 0
    while made < n:
        p = maker(freq)
        base = datetime.datetime(rnd.randint(2019, 2027), rnd.randint(1,12), rnd.randint(1,28), rnd.choice([0,1,9,10,12,17,23]), rnd.choice([0,15,30]), 0)
        text = ";".join(p)
        if rnd.random() < 0.25 and "COUNT" not in text:
            until = base + datetime.timedelta(days=rnd.randint(20, 900), hours=rnd.randint(0, 23))
            text += ";UNTIL=" + until.strftime("%Y%m%dT%H%M%S")
        try:
            first = None
            # A rule that never matches sends dateutil to year 9999.
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            first = next(iter(rrulestr(text, dtstart=base)), None)
            signal.setitimer(signal.ITIMER_REAL, 0)
        except Exception:
            signal.setitimer(signal.ITIMER_REAL, 0)
            continue
        if first is not None and first > base + datetime.timedelta(days=3660): continue
        if first is None: continue
        r = rrulestr(text, dtstart=first)
        if next(iter(r), None) != first: continue
        end = first + datetime.timedelta(days=(3*366 if freq != "YEARLY" else 12*366), seconds=30)
        occ = []
        for d in r.replace(until=min(end, r._until) if r._until else end) if r._count is None else r:
            if d >= end: break
            occ.append(d.strftime("%Y%m%dT%H%M%S"))
            if len(occ) == 400:
                end = d + datetime.timedelta(seconds=1)
                break
        out.append("\t".join([text, first.strftime("%Y%m%dT%H%M%S"), end.strftime("%Y%m%dT%H%M%S"), ",".join(occ)]))
        made += 1
print("\n".join(out))
)PY";

// Splits at commas and keeps the order. Empty text gives an empty vector rather than one empty
// item, because getline() reads nothing from it, so a case without occurrences compares equal to
// an empty expansion.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

// One expansion to check. The tests fill it from a tab-separated line of a script's output, field
// by field, so the order of the getline() calls has to follow the order in which that script joins
// its columns.
struct Case {
    // Both dates are wall-clock text such as 20240131T090000 without any zone. The test that reads
    // the case decides whether they are taken in a zone, as floating, or as plain days.
    std::string rule, start, end;
    // In the order the oracle gave them. An item is either the bare wall clock or, for zoned cases
    // of some tests, the wall clock, "@" and the seconds since 1970. The got list must be built in
    // the same form, since the two are compared as strings.
    std::vector<std::string> expected;
};

// Runs the generator with the seed as its standard input, which is where the script reads it, and
// turns each printed line into a Case. The seed fixes the sequence of random draws, so changing it
// replaces the whole set of rules and with it the counts that the test expects.
std::vector<Case> generatedCases(int seed) {
    std::vector<Case> cases;
    for (const auto& line : caltest::lines(caltest::runPython(kGenerator, std::to_string(seed)))) {
        std::istringstream in(line);
        Case c;
        std::string occ;
        std::getline(in, c.rule, '\t');
        std::getline(in, c.start, '\t');
        std::getline(in, c.end, '\t');
        std::getline(in, occ, '\t');
        // The fourth column packs all occurrences, joined by commas. Rule texts contain commas and
        // semicolons too, which is why the columns themselves are separated by tabs.
        c.expected = splitList(occ);
        cases.push_back(c);
    }
    return cases;
}

// Expands the rule with our own code and gives the dates in the text form of the expected list. A
// null zone makes the rule and both dates floating. The expected list of the case is not read
// here, so a caller may leave it empty.
std::vector<std::string> ours(const Case& c, zo::ZoTimeZone* zone) {
    auto rule = caltest::ruleFromText(c.rule, zone);
    auto start = caltest::dateFromText(c.start, zone);
    auto end = caltest::dateFromText(c.end, zone);
    // The range begins at the start, so the first occurrence belongs to it. The generator puts the
    // end 30 seconds, or one second after a 400th occurrence, past a time it could produce: a
    // weekly rule from 20240101T090000 ends at 20270103T090030. Its occurrences all have zero
    // seconds, so none can fall exactly on the end.
    auto range = CALTimeRange::timeRangeWithStartDate(start.get(), end.get());
    std::vector<std::string> out;
    // Kept in a variable for the length of the loop. A range-for that dereferenced the returned
    // pointer directly would, before C++23, let that temporary go before the first pass.
    auto dates = rule->occurrencesOnTimeRange(range.get(), start.get());
    for (const auto& d : *dates)
        out.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
    // Asked after the expansion and apart from the dates, so a rule that reports an error fails
    // even if its list happens to match. The expectation does not stop the helper: the list is
    // still returned and compared, and the rule text names the case.
    EXPECT_EQ(rule->expansionError(), nullptr) << c.rule;
    return out;
}

// Takes each generated case through three comparisons: zoned and floating against dateutil, where
// a difference fails the test, and against libical, where a difference is merely counted. The
// counts at the end make sure that the random rules still reach the shapes the test is meant for.
TEST(RecurrenceOracle, GeneratedRulesMatchDateutilAndLibical) {
    // Paris skips and repeats the hour from 02:00 to 03:00. The generator draws its hours from 0,
    // 1, 9, 10, 12, 17 and 23, so no occurrence lands in that hour and dateutil's zoneless wall
    // clocks hold for the zoned run as well. Adding hour 2 to the script would break this.
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    // Stops the test at once, because a null zone means floating to ours(): the zoned comparison
    // would then repeat the floating one and pass without having tested a zone.
    ASSERT_TRUE(paris);
    std::map<std::string, int> perFrequency;
    // These count cases by shape, several of them by adding a bool to an int. One case can raise
    // more than one counter.
    int libicalCompared = 0, oraclesDisagree = 0, yearDays = 0, numbered = 0, weeklyMonthDays = 0, yearlyNumbered = 0,
        yearDaysInWeeks = 0;
    for (const auto& c : generatedCases(20261221)) {
        // The key is the text before the first semicolon, such as FREQ=DAILY. A rule that consists
        // of its frequency alone has no semicolon; find() then gives npos and substr() takes the
        // whole text.
        perFrequency[c.rule.substr(0, c.rule.find(';'))]++;
        // rfind() with position 0 can match at the very beginning alone, so comparing with 0 is a
        // test for a prefix that does not search the rest of the text.
        const bool shortPeriod = c.rule.rfind("FREQ=DAILY", 0) == 0 || c.rule.rfind("FREQ=WEEKLY", 0) == 0;
        // Year days outside yearly rules come from the generator's extra() alone. It gives them to
        // all 30 of its monthly rules, so the count passes the limit of 30 below when daily or
        // weekly rules have them too.
        yearDays += c.rule.find("BYYEARDAY") != std::string::npos && c.rule.rfind("FREQ=YEARLY", 0) != 0;
        // True if a digit follows BYDAY= directly, six characters on. In BYDAY=2MO the first digit
        // is there; in BYDAY=MO;COUNT=3 it comes later. A list opening with a minus is not
        // counted. Without BYDAY both searches give npos, and npos + 6 wraps round to 5, so the
        // comparison is false.
        numbered += shortPeriod && c.rule.find_first_of("0123456789", c.rule.find("BYDAY=")) == c.rule.find("BYDAY=") + 6;
        // Only further() gives weekly rules month days, and it does so in all of its 30 weekly
        // cases. The limit of 30 below therefore needs every one of them.
        weeklyMonthDays += c.rule.rfind("FREQ=WEEKLY", 0) == 0 && c.rule.find("BYMONTHDAY") != std::string::npos;
        // The same position test as for the short periods, with the minus among the characters, so
        // BYDAY=-3MO counts as well. These rules also come from further(): its 30 yearly cases all
        // carry year days and numbered weekdays, exactly as many as the limit asks for.
        yearlyNumbered += c.rule.rfind("FREQ=YEARLY", 0) == 0 && c.rule.find("BYYEARDAY") != std::string::npos &&
                          c.rule.find_first_of("-0123456789", c.rule.find("BYDAY=")) == c.rule.find("BYDAY=") + 6;
        // Week numbers are added to about half of the yearly rules of further(), and many of those
        // combinations match nothing and are thrown away by the script. That is why the limit for
        // this count is as low as 5.
        yearDaysInWeeks += c.rule.find("BYYEARDAY") != std::string::npos && c.rule.find("BYWEEKNO") != std::string::npos;
        // Zoned in a zone with summer time and floating: the same wall clock.
        EXPECT_EQ(ours(c, paris.get()), c.expected) << c.rule << " from " << c.start;
        // Run separately from the zoned comparison, so a failure tells whether the calendar
        // arithmetic is wrong, in which case both fail, or just the handling of the zone.
        EXPECT_EQ(ours(c, nullptr), c.expected) << c.rule << " from " << c.start << " (floating)";
        bool available = false;
        auto ical = caltest::libicalOccurrences(c.rule, c.start, c.end, 600, &available);
        // Skips the libical part alone. Both comparisons with dateutil have already run at this
        // point and must stay above this line, or a host without libical would check nothing.
        if (!available) continue;
        // dateutil's list is the reference here as well. Agreement is counted so that the limit at
        // the end can show that libical really took part; a difference does not fail the case.
        if (ical == c.expected) {
            ++libicalCompared;
        } else {
            // libical 3.0 differs from dateutil on three shapes: daily rules
            // with negative month days, weekly rules with BYSETPOS, and week
            // numbers at year ends. dateutil decides those (SHOW_DISAGREEMENTS
            // lists them).
            ++oraclesDisagree;
            if (std::getenv("SHOW_DISAGREEMENTS")) std::printf("libical differs: %s from %s\n", c.rule.c_str(), c.start.c_str());
        }
    }
    // The script makes 110 daily, 140 weekly, 110 monthly and 110 yearly rules, 470 in all. The
    // limit lies well below that and catches a script that broke off or a frequency that nearly
    // vanished, not a small change in the mix.
    for (const auto& [freq, n] : perFrequency) EXPECT_GE(n, 50) << freq;
    // Limits on the shapes guard against a change in the script that leaves the test passing with
    // nothing special left in it. When the script or the seed changes, these are the numbers to
    // look at again.
    EXPECT_GT(yearDays, 30);
    EXPECT_GT(numbered, 15);
    EXPECT_GE(weeklyMonthDays, 30);
    EXPECT_GE(yearlyNumbered, 30);
    EXPECT_GE(yearDaysInWeeks, 5) << "yearDaysInWeeks";
#ifndef _WIN32
    // libical is a library of the host's: the Windows build checks against dateutil alone.
    EXPECT_GT(libicalCompared, 250);
#endif
    // Goes into the XML or JSON report of the test, so that the share of agreement can be followed
    // there without failing anything when it moves.
    RecordProperty("libicalAgreed", libicalCompared);
    RecordProperty("oraclesDisagree", oraclesDisagree);
    RecordProperty("yearDaysInWeeks", yearDaysInWeeks);
    std::printf("libical agreed on %d cases, the oracles disagree on %d\n", libicalCompared, oraclesDisagree);
}

// Rules around the changes of zones whose clocks skip or repeat local
// midnight, with the zone's rules in dateutil's hands (zoneinfo): one
// "zone<TAB>rule<TAB>start<TAB>end<TAB>occurrences" line per case, each
// occurrence as its wall clock "@" its instant.
const char* kMidnightZones = R"PY(
import sys
from datetime import datetime, timedelta, date, timezone
from zoneinfo import ZoneInfo
from dateutil.rrule import rrulestr
DAYS = ["MO","TU","WE","TH","FR","SA","SU"]
# Each zone's changes at local midnight: the clocks go forward (the day
# begins at 01:00) and back (an hour before midnight comes twice).
CHANGES = [
    ("Asia/Beirut", [date(2026,3,29), date(2026,10,25), date(2025,3,30)]),
    ("America/Havana", [date(2026,3,8), date(2026,11,1), date(2025,3,9)]),
    ("America/Sao_Paulo", [date(2018,11,4), date(2018,2,18), date(2017,10,15)]),
    ("America/Santiago", [date(2026,9,6), date(2026,4,5), date(2025,9,7)]),
]
TIMES = [(0,0), (0,30), (9,0), (23,0), (23,30)]
def nth(d):
    k = (d.day - 1) // 7 + 1
    last = (d + timedelta(days=7)).month != d.month
    return ("%d%s" % (k, DAYS[d.weekday()])), ("-1%s" % DAYS[d.weekday()]) if last else None
def shift_months(d, n):
    m = d.month - 1 + n
    return date(d.year + m // 12, m % 12 + 1, d.day)
def month_before(d, n):
    # The same day of month n or more months earlier (one that has it).
    while True:
        try: return shift_months(d, -n)
        except ValueError: n += 1
def same_nth(d, n_months, code):
    # The day that the weekday code names n months away.
    m = shift_months(date(d.year, d.month, 1), n_months)
    k, wd = int(code[:-2]), DAYS.index(code[-2:])
    if k > 0:
        first = m + timedelta(days=(wd - m.weekday()) % 7)
        return first + timedelta(days=7 * (k - 1))
    nxt = shift_months(m, 1) - timedelta(days=1)
    return nxt - timedelta(days=(nxt.weekday() - wd) % 7)
def nth_before(d, n_months, code, step=1):
    # The day the code names n months earlier, or further back by steps, in
    # a month that has it.
    while True:
        day = same_nth(d, -n_months, code)
        if day.month == shift_months(date(d.year, d.month, 1), -n_months).month: return day
        n_months += step
def cases(d):
    wd = DAYS[d.weekday()]
    code, last = nth(d)
    near = ",".join(DAYS[(d.weekday() + i) % 7] for i in (-1, 0, 1))
    out = []
    for h, mi in TIMES:
        t = lambda day: datetime(day.year, day.month, day.day, h, mi)
        out += [
            ("FREQ=DAILY;COUNT=8", t(d - timedelta(days=4)), 30),
            ("FREQ=DAILY;INTERVAL=2", t(d - timedelta(days=6)), 13),
            ("FREQ=DAILY;INTERVAL=3;COUNT=4", t(d - timedelta(days=6)), 30),
            ("FREQ=WEEKLY;COUNT=4", t(d - timedelta(days=14)), 60),
            ("FREQ=WEEKLY;BYDAY=" + near, t(d - timedelta(days=14)), 22),
            ("FREQ=WEEKLY;INTERVAL=2;BYDAY=%s;WKST=SU" % wd, t(d - timedelta(days=28)), 60),
            ("FREQ=MONTHLY;COUNT=4", t(month_before(d, 2)), 200),
            ("FREQ=MONTHLY;BYMONTHDAY=%d,%d" % (d.day, min(d.day + 1, 28)), t(month_before(d, 1)), 100),
            ("FREQ=MONTHLY;BYDAY=%s;COUNT=4" % code, t(nth_before(d, 2, code)), 200),
            ("FREQ=YEARLY;COUNT=3", t(date(d.year - 1, d.month, d.day)), 1200),
            ("FREQ=YEARLY;BYMONTH=%d;BYDAY=%s;COUNT=3" % (d.month, code), t(nth_before(d, 12, code, 12)), 1200),
        ]
        if last:
            out.append(("FREQ=MONTHLY;BYDAY=%s;COUNT=3" % last, t(nth_before(d, 1, last)), 120))
    # Times of day given by the rule, the skipped one among them.
    out.append(("FREQ=DAILY;BYHOUR=0,9;COUNT=10", datetime(d.year, d.month, d.day, 0, 0) - timedelta(days=3), 30))
    out.append(("FREQ=WEEKLY;BYHOUR=0,23;BYMINUTE=30;COUNT=6", datetime(d.year, d.month, d.day, 0, 30) - timedelta(days=14), 60))
    return out
def fmt(x): return x.strftime("%Y%m%dT%H%M%S")
lines = []
for name, days in CHANGES:
    z = ZoneInfo(name)
    for d in days:
        for rule, start, span in cases(d):
            s = start.replace(tzinfo=z)
            # Starts are real wall-clock times, neither skipped nor repeated.
            if s.astimezone(z).replace(tzinfo=None) != start: continue
            if s.replace(fold=1).utcoffset() != s.utcoffset(): continue
            e = datetime.combine(start.date() + timedelta(days=span), datetime.min.time()).replace(hour=12, tzinfo=z)
            occ = []
            for o in rrulestr(rule, dtstart=s):
                if o.timestamp() >= e.timestamp(): break
                occ.append("%s@%d" % (fmt(o.astimezone(timezone.utc).astimezone(z)), o.timestamp()))
            lines.append("\t".join([name, rule, fmt(start), fmt(e), ",".join(occ)]))
print("\n".join(lines))
)PY";

// Compares wall clock and instant of each occurrence around a change of the clocks. A daily rule
// at 00:00 from 25 March 2026 in Beirut reaches the 29th, which has no midnight: the expected item
// there reads 01:00, with the instant at which the old offset would have put midnight.
TEST(RecurrenceOracle, ZonesWhoseClocksSkipMidnightMatchDateutil) {
    std::map<std::string, int> perZone, perFrequency;
    int onTheChange = 0;
    for (const auto& line : caltest::lines(caltest::runPython(kMidnightZones, ""))) {
        std::istringstream in(line);
        std::string zoneName, occ;
        Case c;
        // Here the zone comes first, then the four columns that the generated cases have as well.
        // Case has no field for the zone, so it is read into a variable of its own.
        std::getline(in, zoneName, '\t');
        std::getline(in, c.rule, '\t');
        std::getline(in, c.start, '\t');
        std::getline(in, c.end, '\t');
        std::getline(in, occ, '\t');
        c.expected = splitList(occ);
        auto zone = zo::ZoTimeZone::timeZoneWithName(zoneName.c_str());
        // A fatal check, since the zone is what this test is about: with a null one, all dates of
        // the line would be read as floating and the failure would point at the rule instead of
        // the missing zone.
        ASSERT_TRUE(zone) << zoneName;
        auto rule = caltest::ruleFromText(c.rule, zone.get());
        auto start = caltest::dateFromText(c.start, zone.get());
        // The end is noon some days after the start. The rules produce times in the hours 0, 9 and
        // 23, so an occurrence cannot coincide with the end, and the case does not depend on
        // whether the end itself belongs to the range.
        auto range = CALTimeRange::timeRangeWithStartDate(start.get(), caltest::dateFromText(c.end, zone.get()).get());
        std::vector<std::string> got;
        auto found = rule->occurrencesOnTimeRange(range.get(), start.get());
        for (const auto& d : *found) {
            auto* date = static_cast<CALDate*>(d.get());
            // The wall clock alone cannot tell the two passes of a repeated hour apart. On 24
            // October 2026 in Beirut 23:30 comes twice, 3600 seconds apart, and dateutil means the
            // first. The cast drops fractions of a second just as the script's %d does.
            got.push_back(caltest::compact(date) + "@" + std::to_string(static_cast<long long>(date->timeIntervalSince1970())));
        }
        EXPECT_EQ(got, c.expected) << zoneName << ": " << c.rule << " from " << c.start;
        EXPECT_EQ(rule->expansionError(), nullptr) << c.rule;
        perZone[zoneName]++;
        perFrequency[c.rule.substr(0, c.rule.find(';'))]++;
        // The rules ask for the hours 0, 9 and 23, so an hour of 01 can only come from a skipped
        // midnight or half past it that moved on by an hour. "T" appears in front of the hour and
        // nowhere else in an item. A case counts once, however many such occurrences it has.
        if (occ.find("T01") != std::string::npos) ++onTheChange;
    }
    EXPECT_EQ(perZone.size(), 4u);
    // A change day yields 57 cases, or 62 when it is also the last such weekday of its month, so
    // three days give at least 171 for a zone. The script leaves out starts that fall into a
    // skipped or repeated hour, and the limit leaves room for those.
    for (const auto& [zone, n] : perZone) EXPECT_GE(n, 150) << zone;
    EXPECT_EQ(perFrequency.size(), 4u);
    // Days that begin at 01:00 are among the occurrences.
    EXPECT_GT(onTheChange, 100);
}

}  // namespace

namespace {
// RRULE, START and END in the environment print our occurrences.
TEST(RecurrenceOracle, PrintsOneRuleWhenAsked) {
    // A tool for looking at one rule by hand. Without RRULE it counts as skipped, so ordinary runs
    // are not affected.
    const char* rule = std::getenv("RRULE");
    if (!rule) GTEST_SKIP();
    // START and END have to be set together with RRULE, both in the form 20240131T090000, because
    // the strings of the case are built straight from them. The expected list stays empty, as
    // nothing is compared.
    Case c{rule, std::getenv("START"), std::getenv("END"), {}};
    // Expands in Paris. The temporary zone need not outlive the call, because ours() returns plain
    // strings, and the loop keeps that vector alive. The run still fails if the rule reports an
    // expansion error.
    for (const auto& d : ours(c, zo::ZoTimeZone::timeZoneWithName("Europe/Paris").get())) std::printf("%s\n", d.c_str());
}
}  // namespace

namespace {

// Daily rules that keep months, month days or weekdays, with hours,
// positions, intervals, counts and until dates, against dateutil: zoned in
// Paris and in São Paulo while it still changed its clocks (at midnight),
// floating, and as days. One "kind<TAB>rule<TAB>until<TAB>start<TAB>end<TAB>
// offsets<TAB>occurrences" line per case; a zoned occurrence is its wall
// clock "@" its instant, until ("-": none) is a wall clock in the kind, and
// offsets counts the zone's offsets among the occurrences.
const char* kDailyFilters = R"PY(
import random, sys, signal
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
from dateutil.rrule import rrulestr
class Slow(Exception): pass
def on_alarm(*_): raise Slow()
signal.signal(signal.SIGALRM, on_alarm)
rnd = random.Random(int(sys.stdin.read().strip()))
DAYS = ["MO","TU","WE","TH","FR","SA","SU"]
KINDS = [("Europe/Paris", 2019, 2026), ("America/Sao_Paulo", 2014, 2017), ("floating", 2019, 2026), ("day", 2019, 2026)]
def fmt(x): return x.strftime("%Y%m%dT%H%M%S")
def make(day, numbers):
    p = ["FREQ=DAILY"]
    if rnd.random() < 0.35: p.append("INTERVAL=%d" % rnd.choice([2, 3, 5, 7, 10, 40]))
    parts = rnd.randint(1, 7)
    if parts & 1: p.append("BYMONTH=" + ",".join(map(str, sorted(rnd.sample([1,2,3,4,6,7,10,11,12], rnd.randint(1, 4))))))
    if parts & 2: p.append("BYMONTHDAY=" + ",".join(map(str, sorted(rnd.sample([1,2,5,13,15,28,29,30,31,-1,-2,-7], rnd.randint(1, 4))))))
    if parts & 4:
        chosen = sorted(rnd.sample(DAYS, rnd.randint(1, 5)), key=DAYS.index)
        # The extra cases: now and then a number, which a day has no
        # period to count in (every such weekday).
        if numbers and rnd.random() < 0.5: chosen[0] = rnd.choice(["1", "2", "-1"]) + chosen[0]
        p.append("BYDAY=" + ",".join(chosen))
    if numbers and rnd.random() < 0.5: p.insert(1, "BYYEARDAY=" + ",".join(map(str, sorted(rnd.sample([1,2,59,60,61,100,182,365,366,-1,-2,-306], rnd.randint(2, 6))))))
    if not day and rnd.random() < 0.35: p.append("BYHOUR=" + ",".join(map(str, sorted(rnd.sample([0,1,2,3,9,12,23], rnd.randint(1, 3))))))
    if rnd.random() < 0.1: p.append("BYSETPOS=" + rnd.choice(["1", "-1", "1,-1"]))
    if rnd.random() < 0.3: p.append("COUNT=%d" % rnd.randint(1, 300))
    return ";".join(p)
out = []
# Then, as many again per kind, with year days and numbered weekdays.
for kind, y0, y1, numbers in [k + (False,) for k in KINDS] + [k + (True,) for k in KINDS]:
    zone = ZoneInfo(kind) if "/" in kind else None
    day = kind == "day"
    made = 0
    while made < (60 if not numbers else 20):
        text = make(day, numbers)
        base = datetime(rnd.randint(y0, y1), rnd.randint(1, 12), rnd.randint(1, 28), 0 if day else rnd.choice([0,1,2,9,12,23]), 0 if day else rnd.choice([0, 30]))
        def real(t):
            if zone is None: return True
            s = t.replace(tzinfo=zone)
            return s.astimezone(timezone.utc).astimezone(zone).replace(tzinfo=None) == t and s.replace(fold=1).utcoffset() == s.utcoffset()
        if not real(base): continue
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            first = next(iter(rrulestr(text, dtstart=base.replace(tzinfo=zone))), None)
            signal.setitimer(signal.ITIMER_REAL, 0)
        except Exception:
            signal.setitimer(signal.ITIMER_REAL, 0)
            continue
        if first is None or first > base.replace(tzinfo=zone) + timedelta(days=3660): continue
        first = first.replace(tzinfo=None)
        # The start is a real wall-clock time and its own first occurrence.
        if not real(first): continue
        rule = rrulestr(text, dtstart=first.replace(tzinfo=zone))
        until = "-"
        if "COUNT" not in text and rnd.random() < 0.3:
            u = datetime.combine(first.date() + timedelta(days=rnd.randint(20, 1200)), datetime.min.time()).replace(hour=0 if day else 12)
            until = fmt(u)
            rule = rule.replace(until=u.replace(tzinfo=zone))
        if next(iter(rule), None) != first.replace(tzinfo=zone): continue
        end = datetime.combine(first.date() + timedelta(days=rnd.randint(366, 3 * 366)), datetime.min.time())
        occ, instants, offsets = [], [], set()
        e = end.replace(tzinfo=zone)
        for o in rule:
            if (o.timestamp() >= e.timestamp()) if zone else o >= e: break
            if zone:
                instants.append(o.timestamp())
                offsets.add(o.utcoffset())
                occ.append("%s@%d" % (fmt(o.astimezone(timezone.utc).astimezone(zone)), o.timestamp()))
            else:
                occ.append(fmt(o))
            if len(occ) == 600:
                # Just past it (a day has no time of day: the next day).
                end = o.replace(tzinfo=None) + (timedelta(days=1) if day else timedelta(seconds=1))
                break
        # A skipped hour and the one it is read as are one occurrence here,
        # two in dateutil's count: left out.
        if len(set(instants)) != len(instants): continue
        out.append("\t".join([kind, text, until, fmt(first), fmt(end), str(len(offsets)), ",".join(occ)]))
        made += 1
print("\n".join(out))
)PY";

// Reads each line according to its kind: a name with a slash is a zone, "floating" has none, and
// "day" uses dates without a time. Rule, until date, start and range are all built in that same
// kind before the expansion is compared.
TEST(RecurrenceOracle, DailyRulesKeepingDaysMatchDateutil) {
    std::map<std::string, int> perKind;
    // Counted from the rule text and the extra columns, to show at the end that the random rules
    // still cover hours, counts, until dates, year days, numbered weekdays and changes of the
    // clocks.
    int withHours = 0, counted = 0, untilDated = 0, acrossChanges = 0, yearDays = 0, numbered = 0;
    for (const auto& line : caltest::lines(caltest::runPython(kDailyFilters, "20261227"))) {
        std::istringstream in(line);
        std::string kind, until, offsets, occ;
        Case c;
        std::getline(in, kind, '\t');
        std::getline(in, c.rule, '\t');
        // The until date has a column of its own instead of an UNTIL part in the rule, so it can
        // be built as the kind of date that the rule works with.
        std::getline(in, until, '\t');
        std::getline(in, c.start, '\t');
        std::getline(in, c.end, '\t');
        std::getline(in, offsets, '\t');
        std::getline(in, occ, '\t');
        c.expected = splitList(occ);
        const bool day = kind == "day";
        // A zone that cannot be found does not slip through although it is not asserted: the items
        // would then lack the "@" and instant that the expected ones of a zoned kind have, and the
        // comparison fails.
        Ref<zo::ZoTimeZone> zone = kind.find('/') != std::string::npos ? zo::ZoTimeZone::timeZoneWithName(kind.c_str()) : nullptr;
        // Builds a date in the kind of the current line. For days it cuts year, month and day out
        // of the fixed positions of the text and ignores the time: 20240229T000000 becomes 2024, 2
        // and 29. For the other kinds the zone, possibly null, decides between zoned and floating.
        const auto at = [&](const std::string& text) -> Ref<CALDate> {
            if (day) {
                return CALDateOnly::dateOnlyWithYear(std::atoi(text.substr(0, 4).c_str()), static_cast<std::uint32_t>(std::atoi(text.substr(4, 2).c_str())),
                                                     static_cast<std::uint32_t>(std::atoi(text.substr(6, 2).c_str())));
            }
            return caltest::dateFromText(text, zone.get());
        };
        auto rule = caltest::ruleFromText(c.rule, zone.get());
        ASSERT_TRUE(rule) << c.rule;
        // Has to happen before the expansion. The date is inclusive in dateutil: a rule at 12:00
        // with an until of 20240310T120000 still has its occurrence on the 10th, and ours must
        // keep it too. The script never gives a rule both a count and an until date.
        if (until != "-") rule->setUntilDate(at(until).get());
        auto start = at(c.start);
        // The end can fall exactly on an occurrence here and has to be exclusive. A daily rule at
        // midnight from 20240101T000000 with the end 20250101T000000 is expected to stop at
        // 20241231T000000; for days, likewise, the end day itself is left out.
        auto range = CALTimeRange::timeRangeWithStartDate(start.get(), at(c.end).get());
        std::vector<std::string> got;
        auto found = rule->occurrencesOnTimeRange(range.get(), start.get());
        for (const auto& d : *found) {
            auto* date = static_cast<CALDate*>(d.get());
            std::string text = caltest::compact(date);
            // Floating times and days have no instant in the expected list, so the suffix is added
            // for zoned kinds alone.
            if (zone) text += "@" + std::to_string(static_cast<long long>(date->timeIntervalSince1970()));
            got.push_back(text);
        }
        EXPECT_EQ(got, c.expected) << kind << ": " << c.rule << " until " << until << " from " << c.start;
        EXPECT_EQ(rule->expansionError(), nullptr) << c.rule;
        perKind[kind]++;
        withHours += c.rule.find("BYHOUR") != std::string::npos;
        counted += c.rule.find("COUNT") != std::string::npos;
        untilDated += until != "-";
        // The column holds the number of different UTC offsets among the occurrences. A Paris rule
        // with dates in winter and summer has 2 and counts; floating rules and days have 0, since
        // the script collects offsets only for a zone.
        acrossChanges += std::atoi(offsets.c_str()) > 1;
        yearDays += c.rule.find("BYYEARDAY") != std::string::npos;
        const auto byDay = c.rule.find("BYDAY=");
        // The script puts the number on the first weekday of the list, so looking right behind
        // BYDAY= is enough: BYDAY=-1MO,FR counts. In BYDAY=MO,FR;COUNT=12 the first digit belongs
        // to the count and sits further on. The check for npos keeps rules without weekdays out.
        numbered += byDay != std::string::npos && c.rule.find_first_of("-0123456789", byDay) == byDay + 6;
    }
    // Year days and numbered weekdays occur just in the second round of the script, 20 cases for
    // each of the four kinds. Out of these 80, each feature is drawn by chance, hence limits far
    // below 80.
    EXPECT_GT(yearDays, 15);
    EXPECT_GT(numbered, 10);
    EXPECT_EQ(perKind.size(), 4u);
    // Exact, unlike the other limits: the script goes on drawing until it has 60 plain cases and
    // 20 with numbers for each kind. Another figure means that lines were lost or that the
    // script's quotas were changed without this one.
    for (const auto& [kind, n] : perKind) EXPECT_EQ(n, 80) << kind;
    EXPECT_GT(withHours, 25);
    EXPECT_GT(counted, 30);
    EXPECT_GT(untilDated, 20);
    // Most zoned cases run across a change of the clocks.
    EXPECT_GT(acrossChanges, 80);
}

}  // namespace

namespace {

// Daily, weekly and monthly rules with year days, and daily and weekly
// rules with numbered weekdays (a day or a week has no n-th weekday: every
// such weekday), against dateutil, floating and zoned, over windows of a
// month to twelve years, each asked of a fresh rule and of one rule in
// turn: the dates never depend on the window. One "rule<TAB>start<TAB>from
// <TAB>to<TAB>occurrences" line per window.
const char* kYearDaysAndNumbers = R"PY(
import sys
from datetime import datetime, timedelta
from dateutil.rrule import rrulestr
ROWS = [
    ("FREQ=DAILY;BYYEARDAY=1,100", "20240101T090000"),
    ("FREQ=DAILY;BYYEARDAY=-1,1;BYHOUR=9,18", "20240101T090000"),
    ("FREQ=DAILY;BYYEARDAY=60,-306", "20240229T090000"),
    ("FREQ=DAILY;BYYEARDAY=366,-366", "20240101T090000"),
    ("FREQ=DAILY;INTERVAL=2;BYYEARDAY=1,2,3,100;BYDAY=MO,TU,WE,TH,FR", "20240101T090000"),
    ("FREQ=DAILY;BYMONTH=4;BYYEARDAY=100,-266;COUNT=5", "20240409T090000"),
    ("FREQ=DAILY;BYYEARDAY=1,100;BYMONTHDAY=1", "20240101T090000"),
    ("FREQ=WEEKLY;BYYEARDAY=1,100", "20240101T090000"),
    ("FREQ=WEEKLY;BYDAY=MO,TU;BYYEARDAY=1,2,100", "20240101T090000"),
    ("FREQ=WEEKLY;INTERVAL=3;BYYEARDAY=-1,1,200;BYHOUR=9,18", "20240101T090000"),
    ("FREQ=MONTHLY;BYYEARDAY=1,100,-1", "20240101T090000"),
    ("FREQ=MONTHLY;BYMONTHDAY=1,9,10;BYYEARDAY=1,100", "20240101T090000"),
    ("FREQ=MONTHLY;BYDAY=MO,TU;BYYEARDAY=1,100,101", "20240101T090000"),
    ("FREQ=MONTHLY;BYDAY=1MO;BYYEARDAY=1,6,7,8,9,10,11,12", "20240101T090000"),
    ("FREQ=DAILY;BYDAY=1MO", "20240101T090000"),
    ("FREQ=DAILY;BYDAY=-1FR,2TU", "20240102T090000"),
    ("FREQ=DAILY;BYDAY=1MO;COUNT=10", "20240101T090000"),
    ("FREQ=DAILY;INTERVAL=3;BYDAY=1MO,FR;BYHOUR=9,18", "20240101T090000"),
    ("FREQ=DAILY;BYMONTH=1,7;BYDAY=1MO", "20240101T090000"),
    ("FREQ=DAILY;BYMONTH=1;BYDAY=-1MO,1FR;BYMONTHDAY=1,5,29", "20240105T090000"),
    ("FREQ=DAILY;BYWEEKNO=1,20;BYDAY=1MO", "20240101T090000"),
    ("FREQ=WEEKLY;BYDAY=1MO", "20240101T090000"),
    ("FREQ=WEEKLY;INTERVAL=2;BYDAY=1MO,-1WE;BYMONTH=1,2", "20240101T090000"),
    ("FREQ=WEEKLY;BYDAY=1MO,FR;COUNT=7", "20240101T090000"),
    ("FREQ=WEEKLY;BYDAY=2MO,3TU;BYSETPOS=-1", "20240102T090000"),
    ("FREQ=WEEKLY;BYMONTHDAY=1", "20240101T090000"),
    ("FREQ=WEEKLY;BYMONTHDAY=-1,15", "20240115T090000"),
    ("FREQ=WEEKLY;BYMONTHDAY=31;COUNT=6", "20240131T090000"),
    ("FREQ=WEEKLY;BYDAY=MO,FR;BYMONTHDAY=1,13,-1", "20240101T090000"),
    ("FREQ=WEEKLY;INTERVAL=2;BYMONTHDAY=29,30,31;BYHOUR=9,18", "20240129T090000"),
    ("FREQ=WEEKLY;BYDAY=MO;BYMONTHDAY=31;COUNT=3", "20250331T090000"),
    ("FREQ=WEEKLY;BYMONTH=2;BYMONTHDAY=29,-1", "20240229T090000"),
    ("FREQ=WEEKLY;BYMONTHDAY=-31,30;BYYEARDAY=-1,1,100,-306", "20240101T090000"),
    ("FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7;BYDAY=1MO", "20240101T090000"),
    ("FREQ=YEARLY;BYYEARDAY=-7,-6,-5,-4,-3,-2,-1;BYDAY=-1FR", "20241227T090000"),
    ("FREQ=YEARLY;BYYEARDAY=8,9,10,11,12,13,14;BYDAY=2TU,2SA;BYHOUR=9,18", "20240109T090000"),
    ("FREQ=YEARLY;BYMONTH=3;BYYEARDAY=60,61,62,63,64,65,66,67,68,69,70;BYDAY=1MO", "20240304T090000"),
    ("FREQ=YEARLY;BYYEARDAY=64,65,66,67,68,69,70,71;BYDAY=10MO,-43SU;COUNT=5", "20240304T090000"),
    ("FREQ=YEARLY;INTERVAL=2;BYMONTH=2,12;BYYEARDAY=-1,-2,-3,-4,-5,-6,-7,50,51,52,53,54,55,56;BYDAY=-1MO", "20241230T090000"),
    ("FREQ=YEARLY;BYYEARDAY=1,100;BYDAY=1MO", "20240101T090000"),
    ("FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7,8,9,10;BYWEEKNO=2", "20240108T090000"),
    ("FREQ=YEARLY;BYYEARDAY=-4,-3,-2,-1,1,2,3;BYWEEKNO=1", "20240101T090000"),
    ("FREQ=YEARLY;BYYEARDAY=-7,-6,-5,-4,-3,-2,-1,1,2,3,4,5,6,7;BYWEEKNO=1;WKST=SU", "20240101T090000"),
    ("FREQ=YEARLY;BYYEARDAY=-7,-6,-5,-4,-3,-2,-1,1,2,3,4,5,6,7;BYWEEKNO=-1,53;BYDAY=SA,SU", "20241228T090000"),
    ("FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14;BYWEEKNO=2;BYDAY=MO,TU", "20240108T090000"),
    ("FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14;BYWEEKNO=2;BYDAY=1MO", "20250106T090000"),
    ("FREQ=YEARLY;BYMONTH=1;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14;BYWEEKNO=-52,2", "20240101T090000"),
    ("FREQ=YEARLY;BYYEARDAY=100,200;BYWEEKNO=15,29;BYHOUR=9,18;COUNT=7", "20240409T090000"),
    ("FREQ=MONTHLY;BYDAY=MO;BYMONTHDAY=31;COUNT=3", "20250331T090000"),
]
def fmt(x): return x.strftime("%Y%m%dT%H%M%S")
out = []
for rule, start in ROWS:
    s = datetime.strptime(start, "%Y%m%dT%H%M%S")
    r = rrulestr(rule, dtstart=s)
    assert next(iter(r)) == s, rule
    windows = [(s, s + timedelta(days=3 * 366)), (s + timedelta(days=400), s + timedelta(days=5 * 366)),
               (s - timedelta(days=366), s + timedelta(days=2 * 366)), (s + timedelta(days=95), s + timedelta(days=130)),
               (s + timedelta(days=5), s + timedelta(days=12 * 366))]
    for a, b in windows:
        occ = [fmt(d) for d in r.between(a, b, inc=True) if a <= d < b]
        out.append("\t".join([rule, start, fmt(a), fmt(b), ",".join(occ)]))
print("\n".join(out))
)PY";

// Asks each rule for five windows, floating and in Paris, once of a new rule object and once of an
// object that has answered the earlier windows. Anything a rule remembers from one expansion and
// wrongly uses in the next shows up as a difference in the second list alone.
TEST(RecurrenceOracle, YearDaysAndNumberedWeekdaysMatchDateutilWhateverTheWindow) {
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    // A null zone would make the second pass of the loop below share the floating rules and test
    // nothing new.
    ASSERT_TRUE(paris);
    // The rules that are asked in turn, by rule text: index 0 holds the floating ones, index 1
    // those in Paris. They live as long as the test, so that each meets all windows of its row,
    // among them one that begins a year before the start and comes after later ones.
    std::map<std::string, Ref<CALRecurrenceRule>> inTurn[2];
    std::map<std::string, int> perFrequency;
    for (const auto& line : caltest::lines(caltest::runPython(kYearDaysAndNumbers, ""))) {
        std::istringstream in(line);
        std::string start, from, to, occ;
        Case c;
        std::getline(in, c.rule, '\t');
        std::getline(in, start, '\t');
        std::getline(in, from, '\t');
        std::getline(in, to, '\t');
        std::getline(in, occ, '\t');
        c.expected = splitList(occ);
        // The cast gives both elements the same type; a bare nullptr next to a ZoTimeZone pointer
        // would leave the type of the list undeducible.
        for (zo::ZoTimeZone* zone : {static_cast<zo::ZoTimeZone*>(nullptr), paris.get()}) {
            // The window is read in the zone of the rule and covers from up to but not including
            // to. For year days 1 and 100 from 20240101T090000, the window from 5 April to 10 May
            // 2024 holds one date, 20240409T090000, the 100th day of a leap year.
            auto range = CALTimeRange::timeRangeWithStartDate(caltest::dateFromText(from, zone).get(),
                                                             caltest::dateFromText(to, zone).get());
            auto s = caltest::dateFromText(start, zone);
            // A reference into the map: the first visit finds an empty slot and fills it, later
            // windows get the same object back. A copy here would leave the map empty and build a
            // new rule for each window.
            auto& kept = inTurn[zone != nullptr][c.rule];
            if (!kept) kept = caltest::ruleFromText(c.rule, zone);
            auto fresh = caltest::ruleFromText(c.rule, zone);
            for (auto* rule : {fresh.get(), kept.get()}) {
                std::vector<std::string> got;
                // The start is passed apart from the window because intervals and counts run from
                // it. Ten Mondays from 1 January 2024 end on 4 March, so a window that opens on 5
                // April must be empty, and one that opens on 6 January holds nine dates, not ten.
                auto found = rule->occurrencesOnTimeRange(range.get(), s.get());
                for (const auto& d : *found) got.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
                // The order in which the dates are delivered is not tested here. The texts have a
                // fixed width with the year first, so sorting them as strings puts them in order
                // of time, as dateutil lists them. A date delivered twice stays twice and still
                // fails.
                std::sort(got.begin(), got.end());
                // Tells the four variants of a window apart. If just the one asked in turn fails,
                // the rule has carried something over from an earlier window; if both fail, the
                // expansion itself is wrong.
                EXPECT_EQ(got, c.expected) << c.rule << " from " << from << " to " << to << (zone ? " (Paris)" : "")
                                           << (rule == kept.get() ? " (asked in turn)" : "");
                EXPECT_EQ(rule->expansionError(), nullptr) << c.rule;
            }
        }
        // Outside the loop over the zones, so a line counts once although it is compared four
        // times.
        perFrequency[c.rule.substr(0, c.rule.find(';'))]++;
    }
    EXPECT_EQ(perFrequency.size(), 4u);
    // A row of the script gives five lines, so the limit asks for at least four rows of each
    // frequency. Monthly rules, with five rows and 25 lines, come closest to it.
    for (const auto& [freq, n] : perFrequency) EXPECT_GE(n, 20) << freq;
}

}  // namespace
