// The TZif reader, the POSIX rule footer and wall-clock conversion, checked
// against Python's zoneinfo and zdump on the system's zone files.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "comando_host.hpp"
#include "python_oracle.hpp"
#include "zo/CivilTime.hpp"
#include "zo/TimeZoneRules.hpp"

using zo::tz::Change;
using zo::tz::Database;
using zo::tz::LocalType;
using zo::tz::PosixRule;
using zo::tz::ZoneData;
namespace civil = zo::civil;

namespace {

const std::vector<std::string> kZones = {
    "Europe/Paris",      "America/New_York", "Australia/Sydney", "Europe/Dublin",
    "Asia/Kolkata",      "America/Sao_Paulo", "Pacific/Chatham", "Etc/GMT+5",
    "Africa/Casablanca", "Antarctica/Troll", "Australia/Lord_Howe", "Pacific/Apia",
    "America/St_Johns",  "Asia/Tehran",       "America/Nuuk",    "Europe/London",
};

int64_t unixOf(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  return civil::secondsFromFields(y, m, d, hh, mm, ss);
}
const int64_t k1900 = unixOf(1900, 1, 1);
const int64_t k2101 = unixOf(2101, 1, 1);

std::shared_ptr<const ZoneData> zone(const std::string& name) {
  auto z = Database::shared().zone(name);
  EXPECT_TRUE(z) << name;
  return z;
}

// Python's view of each "zone instant" line: offset, dst flag, abbreviation.
const char* kOffsetsScript = R"PY(
import sys, datetime, zoneinfo
zones = {}
for line in open(sys.argv[1]):
    name, t = line.split()
    t = int(t)
    if name not in zones:
        zones[name] = zoneinfo.ZoneInfo(name)
    d = datetime.datetime.fromtimestamp(t, tz=zones[name])
    print(int(d.utcoffset().total_seconds()), 1 if d.dst() else 0, d.tzname())
)PY";

}  // namespace

TEST(TimeZoneRules, OffsetsAgreeWithPythonFrom1900To2100) {
  std::mt19937_64 rng(20261221);
  std::ostringstream req;
  std::vector<std::pair<std::string, int64_t>> asked;
  for (const auto& name : kZones) {
    auto z = zone(name);
    ASSERT_TRUE(z);
    std::vector<int64_t> ts;
    // A spread over the two centuries, and both sides of every change.
    std::uniform_int_distribution<int64_t> any(k1900, k2101);
    for (int i = 0; i < 1500; ++i) ts.push_back(any(rng));
    for (const Change& c : z->changesBetween(k1900, k2101)) {
      ts.push_back(c.at - 1);
      ts.push_back(c.at);
    }
    for (int64_t t : ts) {
      req << name << ' ' << t << '\n';
      asked.emplace_back(name, t);
    }
  }
  const auto answers = zo_teste::lines(zo_teste::runPython(kOffsetsScript, req.str()));
  ASSERT_EQ(answers.size(), asked.size());
  int bad = 0;
  for (size_t i = 0; i < asked.size() && bad < 20; ++i) {
    const auto& [name, t] = asked[i];
    const LocalType ours = Database::shared().zone(name)->typeAt(t);
    std::istringstream a(answers[i]);
    int32_t offset;
    int dst;
    std::string abbr;
    a >> offset >> dst >> abbr;
    if (ours.offset != offset || ours.isDst != (dst != 0) || ours.abbreviation != abbr) {
      ++bad;
      ADD_FAILURE() << name << " at " << t << ": ours " << ours.offset << ' ' << ours.isDst << ' '
                    << ours.abbreviation << ", python " << answers[i];
    }
  }
}

namespace {

// zdump -v prints each change as two lines, the second before and the second
// of the change: "Zone  Sun Mar 30 01:00:00 2008 UT = ... isdst=0 gmtoff=7200".
std::vector<Change> zdumpChanges(const std::string& name, const std::string& years = "1900,2101") {
  const auto out = zo_teste::runCommand("zdump -v -c " + years + " " + name);
  std::vector<Change> changes;
  static const std::map<std::string, int> months = {
      {"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4}, {"May", 5},  {"Jun", 6},
      {"Jul", 7}, {"Aug", 8}, {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
  std::vector<Change> seconds;
  for (const auto& line : zo_teste::lines(out)) {
    if (line.find(" UT = ") == std::string::npos) continue;
    std::istringstream in(line);
    std::string zn, wd, mon, hms, ut, eq, lwd, lmon, lday, lhms, lyear, abbr, isdst, gmtoff;
    int day, year;
    in >> zn >> wd >> mon >> day >> hms >> year >> ut >> eq >> lwd >> lmon >> lday >> lhms >>
        lyear >> abbr >> isdst >> gmtoff;
    int h, m, s;
    std::sscanf(hms.c_str(), "%d:%d:%d", &h, &m, &s);
    Change c;
    c.at = unixOf(year, months.at(mon), day, h, m, s);
    c.type.abbreviation = abbr;
    c.type.isDst = isdst == "isdst=1";
    c.type.offset = std::stoi(gmtoff.substr(7));
    seconds.push_back(c);
  }
  for (size_t i = 1; i < seconds.size(); i += 2) changes.push_back(seconds[i]);
  return changes;
}

}  // namespace

TEST(TimeZoneRules, ChangesAgreeWithZdumpIncludingAfter2037) {
  for (const auto& name : kZones) {
    SCOPED_TRACE(name);
    auto z = zone(name);
    ASSERT_TRUE(z);
    const auto expected = zdumpChanges(name);
    const auto ours = z->changesBetween(k1900, k2101 - 1);
    EXPECT_EQ(ours.size(), expected.size());
    for (size_t i = 0; i < std::min(ours.size(), expected.size()); ++i) {
      ASSERT_EQ(ours[i], expected[i]) << "change " << i << " at " << expected[i].at;
    }
    const bool hasDstNow = z->typeAt(unixOf(2100, 1, 1)).isDst != z->typeAt(unixOf(2100, 7, 1)).isDst;
    if (hasDstNow) {
      const auto late = z->changesBetween(unixOf(2090, 1, 1), k2101);
      EXPECT_GE(late.size(), 20u) << "the rules must go on past the table";
    }
  }
}

namespace {

// Python's instant of each "zone y m d H M S" wall-clock time, read with fold=0.
const char* kLocalScript = R"PY(
import sys, datetime, zoneinfo
zones = {}
for line in open(sys.argv[1]):
    name, *f = line.split()
    if name not in zones:
        zones[name] = zoneinfo.ZoneInfo(name)
    d = datetime.datetime(*map(int, f), tzinfo=zones[name])
    print(int(d.timestamp()))
)PY";

}  // namespace

TEST(TimeZoneRules, WallClockToInstantAgreesWithPythonAcrossGapsAndOverlaps) {
  std::ostringstream req;
  std::vector<std::pair<std::string, int64_t>> asked;  // zone, local seconds
  for (const auto& name : kZones) {
    auto z = zone(name);
    ASSERT_TRUE(z);
    // Every 15 minutes around each change from 1950 on, and a sweep of noons.
    std::set<int64_t> locals;
    for (const Change& c : z->changesBetween(unixOf(1950, 1, 1), unixOf(2100, 1, 1))) {
      const int64_t wall = c.at + c.type.offset;
      const int64_t q = civil::floorDiv(wall, 900) * 900;
      for (int64_t d = -4 * 3600; d <= 4 * 3600; d += 900) locals.insert(q + d);
    }
    for (int64_t day = unixOf(1901, 1, 1); day < unixOf(2100, 1, 1); day += 86400 * 97) {
      locals.insert(day + 12 * 3600);
    }
    for (int64_t l : locals) {
      const auto f = civil::fieldsFromSeconds(l);
      req << name << ' ' << f.year << ' ' << f.month << ' ' << f.day << ' ' << f.hour << ' '
          << f.minute << ' ' << f.second << '\n';
      asked.emplace_back(name, l);
    }
  }
  const auto answers = zo_teste::lines(zo_teste::runPython(kLocalScript, req.str()));
  ASSERT_EQ(answers.size(), asked.size());
  int bad = 0;
  for (size_t i = 0; i < asked.size() && bad < 20; ++i) {
    const auto& [name, local] = asked[i];
    const int64_t ours = Database::shared().zone(name)->instantOfLocal(local);
    if (ours != std::stoll(answers[i])) {
      ++bad;
      const auto f = civil::fieldsFromSeconds(local);
      ADD_FAILURE() << name << ' ' << f.year << '-' << f.month << '-' << f.day << ' ' << f.hour
                    << ':' << f.minute << ": ours " << ours << ", python " << answers[i];
    }
  }
}

namespace {
// The wall-clock reading spelled out on the changes: the earliest instant
// that shows the time, else (a gap) the time read with the offset before.
int64_t readingFromChanges(const ZoneData& z, int64_t local) {
  const int64_t reach = 27 * 3600;
  std::vector<std::pair<int64_t, int32_t>> segs{{INT64_MIN, z.typeAt(local - reach).offset}};
  for (const Change& c : z.changesBetween(local - reach + 1, local + reach)) segs.emplace_back(c.at, c.type.offset);
  for (size_t i = 0; i < segs.size(); ++i) {
    const int64_t u = local - segs[i].second;
    const int64_t end = i + 1 < segs.size() ? segs[i + 1].first : INT64_MAX;
    if (u >= segs[i].first && u < end) return u;
  }
  for (size_t i = 1; i < segs.size(); ++i)
    if (local >= segs[i].first + segs[i - 1].second && local < segs[i].first + segs[i].second)
      return local - segs[i - 1].second;
  return local - z.typeAt(local).offset;
}
}  // namespace

TEST(TimeZoneRules, WallClockToInstantIsTheReadingOfTheChangesInEveryZone) {
  // Every zone of the database, around each of its changes from 1800 to
  // 2550 (the table, the rule after it, the rule's worked-out years and
  // past them) and at noon every 97 days. Unoptimised and sanitized builds
  // take every fifth zone: all of them there cost minutes.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const size_t stride = 1;
#else
  const size_t stride = 5;
#endif
  int asked = 0, stretches = 0;
  size_t index = 0;
  for (const auto& name : Database::shared().knownNames()) {
    if (index++ % stride != 0) continue;
    auto z = zone(name);
    if (!z) continue;
    std::set<int64_t> locals;
    for (const Change& c : z->changesBetween(unixOf(1800, 1, 1), unixOf(2550, 1, 1))) {
      const int64_t wall = c.at + c.type.offset;
      for (int64_t d : {-90000, -3601, -3600, -1, 0, 1800, 3599, 3600, 7200}) locals.insert(wall + d);
    }
    for (int64_t day = unixOf(1800, 1, 1); day < unixOf(2550, 1, 1); day += 86400 * 97) locals.insert(day + 12 * 3600);
    int n = 0;
    for (int64_t l : locals) {
      ++asked;
      const int64_t want = readingFromChanges(*z, l);
      const int64_t got = z->instantOfLocal(l);
      if (got != want) {
        const auto f = civil::fieldsFromSeconds(l);
        FAIL() << name << ' ' << f.year << '-' << f.month << '-' << f.day << ' ' << f.hour << ':' << f.minute << ':'
               << f.second << ": " << got << " instead of " << want;
      }
      // Now and then the stretch read on one offset: each time in it,
      // ends and middle, reads as the changes say.
      if (++n % 40 != 0) continue;
      ZoneData::LocalStretch stretch;
      ASSERT_EQ(z->instantOfLocal(l, &stretch), want) << name;
      if (stretch.from > stretch.to) continue;
      ++stretches;
      ASSERT_EQ(stretch.from, l) << name;
      for (int64_t t : {stretch.from, stretch.from + 1, (stretch.from + stretch.to) / 2, stretch.to - 1, stretch.to})
        ASSERT_EQ(t - stretch.offset, readingFromChanges(*z, t)) << name << " at " << t << " of " << l;
    }
  }
  EXPECT_GT(asked, static_cast<int>(500000 / stride));
  EXPECT_GT(stretches, static_cast<int>(5000 / stride));
}

TEST(TimeZoneRules, GapAndOverlapRule) {
  auto paris = zone("Europe/Paris");
  ASSERT_TRUE(paris);
  // 2008-03-30: 02:00 CET became 03:00 CEST. 02:30 is read at +01:00.
  EXPECT_EQ(paris->instantOfLocal(unixOf(2008, 3, 30, 2, 30)), unixOf(2008, 3, 30, 1, 30));
  EXPECT_EQ(paris->instantOfLocal(unixOf(2008, 3, 30, 3, 0)), unixOf(2008, 3, 30, 1, 0));
  EXPECT_EQ(paris->instantOfLocal(unixOf(2008, 3, 30, 1, 59, 59)), unixOf(2008, 3, 30, 0, 59, 59));
  // 2008-10-26: 03:00 CEST became 02:00 CET. 02:30 happens twice; the first counts.
  EXPECT_EQ(paris->instantOfLocal(unixOf(2008, 10, 26, 2, 30)), unixOf(2008, 10, 26, 0, 30));
  EXPECT_EQ(paris->instantOfLocal(unixOf(2008, 10, 26, 3, 0)), unixOf(2008, 10, 26, 2, 0));
  // Apia skipped 2011-12-30 entirely.
  auto apia = zone("Pacific/Apia");
  ASSERT_TRUE(apia);
  EXPECT_EQ(apia->instantOfLocal(unixOf(2011, 12, 30, 12, 0)),
            unixOf(2011, 12, 30, 12, 0) - apia->typeAt(unixOf(2011, 12, 29, 0, 0)).offset);
}

namespace {

// Builds a TZif version 2 file: a few table entries and a footer.
std::string tzif(const std::vector<std::pair<int64_t, int>>& transitions,
                 const std::vector<LocalType>& types, const std::string& footer) {
  std::string chars;
  std::vector<int> idx;
  for (const auto& t : types) {
    idx.push_back(static_cast<int>(chars.size()));
    chars += t.abbreviation;
    chars += '\0';
  }
  auto be = [](std::string& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto header = [&](std::string& out, uint32_t timecnt) {
    out += "TZif2";
    out += std::string(15, '\0');
    for (uint32_t c : {0u, 0u, 0u, timecnt, static_cast<uint32_t>(types.size()),
                       static_cast<uint32_t>(chars.size())}) {
      be(out, c, 4);
    }
  };
  std::string out;
  header(out, 0);  // an empty version 1 block with the types only
  for (size_t i = 0; i < types.size(); ++i) {
    be(out, static_cast<uint32_t>(types[i].offset), 4);
    out += static_cast<char>(types[i].isDst);
    out += static_cast<char>(idx[i]);
  }
  out += chars;
  header(out, static_cast<uint32_t>(transitions.size()));
  for (const auto& t : transitions) be(out, static_cast<uint64_t>(t.first), 8);
  for (const auto& t : transitions) out += static_cast<char>(t.second);
  for (size_t i = 0; i < types.size(); ++i) {
    be(out, static_cast<uint32_t>(types[i].offset), 4);
    out += static_cast<char>(types[i].isDst);
    out += static_cast<char>(idx[i]);
  }
  out += chars;
  out += '\n' + footer + '\n';
  return out;
}

const char* kFileOffsetsScript = R"PY(
import sys, datetime, zoneinfo
lines = open(sys.argv[1]).read().split('\n')
z = zoneinfo.ZoneInfo.from_file(open(lines[0], 'rb'))
for t in lines[1:]:
    if not t: continue
    d = datetime.datetime.fromtimestamp(int(t), tz=z)
    print(int(d.utcoffset().total_seconds()), 1 if d.dst() else 0, d.tzname())
)PY";

}  // namespace

// Odd footers that no shipped zone may use today: Julian days with and
// without February 29, negative and past-midnight times, southern
// hemisphere, quoted names, offsets with seconds, daylight saving all year.
TEST(TimeZoneRules, FooterRulesAgreeWithPythonAndZdumpOnHandMadeFiles) {
  struct Case {
    const char* footer;
    bool askPython;
    bool askZdump = true;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", true},
      {"XST5XDT,J60/26,J300", true},
      // Python's zoneinfo puts zero-based days one day early (glibc and zdump
      // agree with us), so only zdump is asked.
      {"XST5XDT,59/0,299/25", false},
      {"<+0530>-5:30<+0630>-6:30:15,M4.5.6/23:59:59,M9.1.1/0", true},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", true},
      // Daylight saving all year: glibc (under zdump) drops it for an hour at
      // each new year; Python and we keep it.
      {"WART4WARST,J1/0,J365/25", true, false},
      {"<+04>-4", true},
  };
  teste::PastaTemp dir;
  const int64_t last = unixOf(1990, 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.footer);
    // The table ends in the type that the footer gives at that moment, as
    // real files do.
    auto rule = PosixRule::parse(c.footer);
    ASSERT_TRUE(rule);
    const std::vector<LocalType> types = {{-17762, false, "LMT"}, {3600, false, "OLD"},
                                          rule->typeAt(last)};
    const std::string bytes = tzif({{-2000000000, 1}, {last, 2}}, types, c.footer);
    std::string why;
    auto z = ZoneData::fromTzif("Test/Zone", bytes, &why);
    ASSERT_TRUE(z) << why;
    const auto path = (dir / "zone.tzif").string();
    teste::escreverArquivo(path, bytes);

    const auto ours = z->changesBetween(unixOf(1980, 1, 1), unixOf(2200, 1, 1) - 1);
    const auto expected = c.askZdump ? zdumpChanges(path, "1980,2200") : ours;
    EXPECT_EQ(ours.size(), expected.size());
    for (size_t i = 0; i < std::min(ours.size(), expected.size()); ++i) {
      ASSERT_EQ(ours[i], expected[i]) << "change " << i << " at " << expected[i].at;
    }
    if (!c.askPython) continue;

    std::ostringstream req;
    req << teste::caminhoNoHost(path) << '\n';
    std::vector<int64_t> ts;
    for (const Change& ch : ours) {
      ts.push_back(ch.at - 1);
      ts.push_back(ch.at);
    }
    for (int64_t t = unixOf(1989, 1, 1); t < unixOf(2200, 1, 1); t += 86400 * 13 + 3607) {
      ts.push_back(t);
    }
    for (int64_t t : ts) req << t << '\n';
    const auto answers = zo_teste::lines(zo_teste::runPython(kFileOffsetsScript, req.str()));
    ASSERT_EQ(answers.size(), ts.size());
    int bad = 0;
    for (size_t i = 0; i < ts.size() && bad < 10; ++i) {
      const LocalType t = z->typeAt(ts[i]);
      std::ostringstream mine;
      mine << t.offset << ' ' << (t.isDst ? 1 : 0) << ' ' << t.abbreviation;
      if (mine.str() != answers[i]) {
        ++bad;
        ADD_FAILURE() << "at " << ts[i] << ": ours " << mine.str() << ", python " << answers[i];
      }
    }
  }
}

TEST(TimeZoneRules, FooterRulesAgreeWithZdumpAtTheEdgesOfTheirWorkedOutYears) {
  // A rule's starts and ends are worked out once for a span of years and
  // computed past it: the years on both sides of its end agree with zdump.
  const char* const footers[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3",
                                 "XST5XDT,J60/26,J300", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1"};
  const char* const spans[][2] = {{"2490", "2510"}};
  teste::PastaTemp dir;
  const int64_t last = unixOf(1850, 1, 1);
  for (const char* footer : footers) {
    SCOPED_TRACE(footer);
    auto rule = PosixRule::parse(footer);
    ASSERT_TRUE(rule);
    const std::vector<LocalType> types = {{-17762, false, "LMT"}, rule->typeAt(last)};
    const std::string bytes = tzif({{last, 1}}, types, footer);
    std::string why;
    auto z = ZoneData::fromTzif("Test/Zone", bytes, &why);
    ASSERT_TRUE(z) << why;
    const auto path = (dir / "zone.tzif").string();
    teste::escreverArquivo(path, bytes);
    for (const auto& span : spans) {
      const auto ours = z->changesBetween(unixOf(std::stoi(span[0]), 1, 1), unixOf(std::stoi(span[1]), 1, 1) - 1);
      const auto expected = zdumpChanges(path, std::string(span[0]) + "," + span[1]);
      EXPECT_EQ(ours.size(), 40u) << span[0];
      ASSERT_EQ(ours.size(), expected.size()) << span[0];
      for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << span[0] << " change " << i;
    }
  }
}

TEST(TimeZoneRules, PosixRuleTexts) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", true}, {"<+0330>-3:30", true}, {"UTC0", true},
      {"EST5EDT", true},                {"AB5", false},         {"EST", false},
      {"EST5EDT,M13.1.0,M11.1.0", false}, {"EST5EDT,M3.6.0,M11.1.0", false},
      {"EST5EDT,M3.2.7,M11.1.0", false},  {"EST5EDT,J0,J100", false},
      {"EST5EDT,366,100", false},         {"EST5EDT,M3.2.0/168,M11.1.0", false},
      {"EST25", false},                   {"<A>5", false},      {"<+05", false},
      {"EST5EDT,M3.2.0", false},          {"EST5EDT,M3.2.0,M11.1.0,", false},
      {"EST5:60", false},                 {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosixRule::parse(c.text).has_value(), c.valid) << c.text;
  }
  auto r = PosixRule::parse("<+0330>-3:30<+0430>,J79/24,J263/24");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard().offset, 12600);
  EXPECT_EQ(r->standard().abbreviation, "+0330");
  EXPECT_EQ(r->daylight().offset, 16200);
}

TEST(TimeZoneRules, MalformedFilesAreRefusedNeverTrusted) {
  const auto good = teste::lerArquivo("/usr/share/zoneinfo/Europe/Paris");
  ASSERT_TRUE(ZoneData::fromTzif("Europe/Paris", good));
  // Every truncation is refused with a reason.
  for (size_t n = 0; n + 1 < good.size(); n += (n < 200 ? 1 : 37)) {
    std::string why;
    EXPECT_FALSE(ZoneData::fromTzif("x", std::string_view(good).substr(0, n), &why)) << n;
    EXPECT_FALSE(why.empty());
  }
  // Random damage either reads or is refused; what reads answers queries.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    if (auto z = ZoneData::fromTzif("x", bad)) {
      (void)z->typeAt(0);
      (void)z->changesBetween(k1900, k2101);
      (void)z->instantOfLocal(1234567890);
    }
  }
  std::string why;
  EXPECT_FALSE(ZoneData::fromTzif("x", "TZif2", &why));
  EXPECT_FALSE(ZoneData::fromTzif("x", std::string(100, 'x'), &why));
  EXPECT_EQ(why, "not a TZif file");
  // A file with leap seconds would shift every instant: refused.
  EXPECT_FALSE(ZoneData::fromTzif("x", teste::lerArquivo("/usr/share/zoneinfo/right/UTC"), &why));
}

TEST(TimeZoneRules, NamesAreCheckedBeforeTheyReachTheFileSystem) {
  for (const char* bad : {"../etc/passwd", "/etc/localtime", "Europe/../../etc/passwd", "Europe//Paris",
                          "Europe/Paris/", ".", "a\\b", "Europe/Paris\n", ""}) {
    EXPECT_FALSE(Database::isSafeName(bad)) << bad;
    EXPECT_FALSE(Database::shared().zone(bad)) << bad;
  }
  EXPECT_TRUE(Database::isSafeName("America/Argentina/Buenos_Aires"));
  EXPECT_TRUE(Database::isSafeName("Etc/GMT-14"));
  EXPECT_FALSE(Database::shared().zone("Europe/Atlantis"));
  EXPECT_FALSE(Database::shared().zone("zone.tab"));  // a file, but not a zone
}

TEST(TimeZoneRules, KnownNamesAreSortedCompleteAndStable) {
  const auto& names = Database::shared().knownNames();
  ASSERT_GT(names.size(), 300u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  std::set<std::string> set(names.begin(), names.end());
  for (const auto& z : kZones) EXPECT_TRUE(set.count(z)) << z;
  for (const auto& n : names) {
    EXPECT_NE(n.rfind("posix/", 0), 0u) << n;
    EXPECT_NE(n.rfind("right/", 0), 0u) << n;
    EXPECT_NE(n, "posixrules");
    EXPECT_NE(n, "localtime");
  }
  // The same list from a fresh reader of the same folder.
  Database again(Database::shared().directory());
  EXPECT_EQ(again.knownNames(), names);
  // And the names that Python's zoneinfo knows are all there.
  const auto py = zo_teste::lines(zo_teste::runPython(
      "import zoneinfo\nfor n in sorted(zoneinfo.available_timezones()): print(n)\n", ""));
  // ("localtime" only points at the computer's zone, so it is no zone name.)
  for (const auto& n : py) {
    if (n != "localtime") {
      EXPECT_TRUE(set.count(n)) << n;
    }
  }
}

TEST(TimeZoneRules, FixedOffsetNames) {
  EXPECT_EQ(zo::tz::fixedOffsetName(0), "GMT");
  EXPECT_EQ(zo::tz::fixedOffsetName(3600), "GMT+0100");
  EXPECT_EQ(zo::tz::fixedOffsetName(-19800), "GMT-0530");
  EXPECT_EQ(zo::tz::fixedOffsetName(3661), "GMT+010101");
  for (int32_t off : {0, 3600, -19800, 3661, -86399, 86399, 45 * 60}) {
    EXPECT_EQ(zo::tz::offsetOfFixedName(zo::tz::fixedOffsetName(off)), off);
    auto z = Database::shared().zone(zo::tz::fixedOffsetName(off));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->typeAt(0).offset, off);
    EXPECT_TRUE(z->isFixed());
    EXPECT_TRUE(z->changesBetween(k1900, k2101).empty());
  }
  for (const char* bad : {"GMT+1", "GMT+01", "GMT+2400", "GMT+0160", "GMT+010100", "GMT-0000",
                          "GMT+0000", "GMT*0100", "GMT+01a0"}) {
    EXPECT_FALSE(zo::tz::offsetOfFixedName(bad)) << bad;
  }
}

#ifdef _WIN32
// Without TZ the computer's zone is the one Windows names, mapped to its IANA
// name. Wine takes its zone from the TZ it was started with (the test sets
// America/New_York for this program); several Windows zones share those
// rules, so the offsets are what must agree.
TEST(TimeZoneRules, WindowsZoneNameIsMappedToTheZoneFiles) {
  const char* old = std::getenv("TZ");
  ASSERT_TRUE(old) << "the test program runs with TZ set";
  const std::string saved = old;
  ::unsetenv("TZ");
  auto z = Database::shared().systemZone();
  ::setenv("TZ", saved.c_str(), 1);
  ASSERT_TRUE(z);
  EXPECT_NE(z->name(), "GMT");
  EXPECT_EQ(z->typeAt(unixOf(2024, 1, 15)).offset, -18000) << z->name();
  EXPECT_EQ(z->typeAt(unixOf(2024, 7, 15)).offset, -14400) << z->name();
}
#endif

TEST(TimeZoneRules, SystemZoneFollowsTheEnvironment) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* name;
    int32_t januaryOffset;
  };
  // A path into the zone folder in use (the system's, or the one shipped
  // beside the runtime on Windows).
  const std::string kolkata = (Database::shared().directory() / "Asia" / "Kolkata").generic_string();
  const Case cases[] = {
      {"Europe/Paris", "Europe/Paris", 3600},
      {":America/New_York", "America/New_York", -18000},
      {kolkata.c_str(), "Asia/Kolkata", 19800},
      {"EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M3.2.0,M11.1.0", -18000},  // a rule, no file
      {"<+0330>-3:30", "<+0330>-3:30", 12600},
#ifndef _WIN32
      {"", "UTC", 0},  // Windows' run time cannot hold an empty variable
#endif
      {"No/Such/Zone!", "GMT", 0},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    auto z = Database::shared().systemZone();
    ASSERT_TRUE(z) << c.tz;
    EXPECT_EQ(z->name(), c.name) << c.tz;
    EXPECT_EQ(z->typeAt(unixOf(2020, 1, 15)).offset, c.januaryOffset) << c.tz;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST(TimeZoneRules, NextChangeAndCivilFields) {
  auto ny = zone("America/New_York");
  ASSERT_TRUE(ny);
  auto next = ny->nextChangeAfter(unixOf(2050, 1, 1));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at, unixOf(2050, 3, 13, 7, 0));  // second Sunday of March, 02:00 EST
  EXPECT_TRUE(next->type.isDst);
  EXPECT_FALSE(zone("Asia/Kolkata")->nextChangeAfter(unixOf(2000, 1, 1)));
  EXPECT_FALSE(Database::shared().zone("GMT+0100")->nextChangeAfter(0));

  // Civil fields against the C library, over a wide range.
  std::mt19937_64 rng(3);
#ifdef _WIN32
  // Windows' C library knows the years 1970 to 3000 only.
  std::uniform_int_distribution<int64_t> any(0, 32503680000LL - 1);
#else
  std::uniform_int_distribution<int64_t> any(-62135596800LL, 253402300799LL);
#endif
  for (int i = 0; i < 20000; ++i) {
    const int64_t t = any(rng);
    std::tm tm{};
#ifdef _WIN32
    // time_t is 32 bits wide in 32-bit programs.
    const __time64_t tt = t;
    ASSERT_EQ(_gmtime64_s(&tm, &tt), 0) << t;
#else
    std::time_t tt = static_cast<std::time_t>(t);
    gmtime_r(&tt, &tm);
#endif
    const auto f = civil::fieldsFromSeconds(t);
    ASSERT_EQ(f.year, tm.tm_year + 1900) << t;
    ASSERT_EQ(f.month, tm.tm_mon + 1) << t;
    ASSERT_EQ(f.day, tm.tm_mday) << t;
    ASSERT_EQ(f.hour, tm.tm_hour);
    ASSERT_EQ(f.minute, tm.tm_min);
    ASSERT_EQ(f.second, tm.tm_sec);
    ASSERT_EQ(f.weekday, tm.tm_wday);
    ASSERT_EQ(f.dayOfYear, tm.tm_yday + 1);
    ASSERT_EQ(civil::secondsFromFields(f.year, f.month, f.day, f.hour, f.minute, f.second), t);
  }
  // Out-of-range fields run on into the next units.
  EXPECT_EQ(civil::secondsFromFields(2008, 13, 1, 0, 0, 0), unixOf(2009, 1, 1));
  EXPECT_EQ(civil::secondsFromFields(2008, 3, 0, 0, 0, 0), unixOf(2008, 2, 29));
  EXPECT_EQ(civil::secondsFromFields(2008, 0, 1, 0, 0, 0), unixOf(2007, 12, 1));
  EXPECT_EQ(civil::secondsFromFields(2007, 1, 31 + 31, 25, 61, 61), unixOf(2007, 3, 4, 2, 2, 1));
  EXPECT_EQ(civil::secondsFromFields(2008, -12, 1, 0, 0, 0), unixOf(2006, 12, 1));
}

TEST(TimeZoneRules, AbbreviationTableIsSortedAndNamesRealZones) {
  const auto& table = zo::tz::abbreviationTable();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  for (const auto& [abbr, name] : table) {
    EXPECT_TRUE(Database::shared().zone(std::string(name))) << abbr << " -> " << name;
    EXPECT_EQ(zo::tz::zoneNameForAbbreviation(abbr), std::string(name));
  }
  EXPECT_FALSE(zo::tz::zoneNameForAbbreviation("AAA"));
  EXPECT_FALSE(zo::tz::zoneNameForAbbreviation("ZZZZ"));
  EXPECT_FALSE(zo::tz::zoneNameForAbbreviation(""));
}
