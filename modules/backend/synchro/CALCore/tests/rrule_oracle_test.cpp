// Occurrences of generated rules against python3-dateutil's rrule and
// libical's recurrence iterator, occurrence by occurrence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "CALCore/CALDateKinds.hpp"
#include "calendar_support.hpp"
#include "rrule_support.hpp"

using zo::Ref;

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
out = []
for freq in ["DAILY","WEEKLY","MONTHLY","YEARLY"]:
    made = 0
    while made < 80:
        p = make(freq)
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

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

struct Case {
    std::string rule, start, end;
    std::vector<std::string> expected;
};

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
        c.expected = splitList(occ);
        cases.push_back(c);
    }
    return cases;
}

std::vector<std::string> ours(const Case& c, zo::ZoTimeZone* zone) {
    auto rule = caltest::ruleFromText(c.rule, zone);
    auto start = caltest::dateFromText(c.start, zone);
    auto end = caltest::dateFromText(c.end, zone);
    auto range = CALTimeRange::timeRangeWithStartDate(start.get(), end.get());
    std::vector<std::string> out;
    auto dates = rule->occurrencesOnTimeRange(range.get(), start.get());
    for (const auto& d : *dates)
        out.push_back(caltest::compact(static_cast<CALDate*>(d.get())));
    EXPECT_EQ(rule->expansionError(), nullptr) << c.rule;
    return out;
}

TEST(RecurrenceOracle, GeneratedRulesMatchDateutilAndLibical) {
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    ASSERT_TRUE(paris);
    std::map<std::string, int> perFrequency;
    int libicalCompared = 0, oraclesDisagree = 0;
    for (const auto& c : generatedCases(20261221)) {
        perFrequency[c.rule.substr(0, c.rule.find(';'))]++;
        // Zoned in a zone with summer time and floating: the same wall clock.
        EXPECT_EQ(ours(c, paris.get()), c.expected) << c.rule << " from " << c.start;
        EXPECT_EQ(ours(c, nullptr), c.expected) << c.rule << " from " << c.start << " (floating)";
        bool available = false;
        auto ical = caltest::libicalOccurrences(c.rule, c.start, c.end, 600, &available);
        if (!available) continue;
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
    for (const auto& [freq, n] : perFrequency) EXPECT_GE(n, 50) << freq;
    EXPECT_GT(libicalCompared, 250);
    RecordProperty("libicalAgreed", libicalCompared);
    RecordProperty("oraclesDisagree", oraclesDisagree);
    std::printf("libical agreed on %d cases, the oracles disagree on %d\n", libicalCompared, oraclesDisagree);
}

}  // namespace

namespace {
// RRULE, START and END in the environment print our occurrences.
TEST(RecurrenceOracle, PrintsOneRuleWhenAsked) {
    const char* rule = std::getenv("RRULE");
    if (!rule) GTEST_SKIP();
    Case c{rule, std::getenv("START"), std::getenv("END"), {}};
    for (const auto& d : ours(c, zo::ZoTimeZone::timeZoneWithName("Europe/Paris").get())) std::printf("%s\n", d.c_str());
}
}  // namespace
