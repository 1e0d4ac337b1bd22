#include "zo/TimeZoneRules.hpp"

#include "sys/zo_sys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "zo/CivilTime.hpp"

namespace zo::tz {

namespace {

// Instants beyond about a billion years are taken at that bound, so that no
// year or day computation can overflow.
constexpr int64_t kMaxInstant = int64_t{1} << 55;
int64_t clampInstant(int64_t t) { return std::clamp(t, -kMaxInstant, kMaxInstant); }

// At most this many years of rule changes are made for one query.
constexpr int64_t kMaxRuleYears = 20000;
// Largest offset a file may give (RFC 8536 keeps them within -25h..26h).
constexpr int32_t kMaxOffset = 26 * 3600;
constexpr size_t kMaxFileSize = 1 << 20;

int64_t yearOf(int64_t t) { return civil::fieldsFromSeconds(clampInstant(t)).year; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

class RuleText {
 public:
  explicit RuleText(std::string_view s) : s_(s) {}
  bool atEnd() const { return p_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[p_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }

  // "EST" or "<+0330>".
  std::optional<std::string> name() {
    std::string out;
    if (eat('<')) {
      while (!atEnd() && s_[p_] != '>') {
        char c = s_[p_];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-') return std::nullopt;
        out += c;
        ++p_;
      }
      if (!eat('>')) return std::nullopt;
    } else {
      while (!atEnd() && isAlpha(s_[p_])) out += s_[p_++];
    }
    if (out.size() < 3) return std::nullopt;
    return out;
  }

  std::optional<int64_t> number(int maxDigits) {
    int64_t v = 0;
    int n = 0;
    while (!atEnd() && isDigit(s_[p_]) && n < maxDigits) {
      v = v * 10 + (s_[p_++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int64_t> clock(int64_t maxHours) {
    int sign = 1;
    if (eat('-')) sign = -1;
    else eat('+');
    auto h = number(3);
    if (!h || *h > maxHours) return std::nullopt;
    int64_t v = *h * 3600;
    if (eat(':')) {
      auto m = number(2);
      if (!m || *m > 59) return std::nullopt;
      v += *m * 60;
      if (eat(':')) {
        auto s = number(2);
        if (!s || *s > 59) return std::nullopt;
        v += *s;
      }
    }
    return sign * v;
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- PosixRule

std::optional<PosixRule> PosixRule::parse(std::string_view text) {
  PosixRule r;
  r.text_ = std::string(text);
  RuleText in(text);

  auto stdName = in.name();
  if (!stdName) return std::nullopt;
  auto stdOff = in.clock(24);
  if (!stdOff) return std::nullopt;
  r.std_ = LocalType{static_cast<int32_t>(-*stdOff), false, *stdName};
  if (in.atEnd()) return r;

  auto dstName = in.name();
  if (!dstName) return std::nullopt;
  int64_t dstOff = r.std_.offset + 3600;
  if (!in.atEnd() && in.peek() != ',') {
    auto o = in.clock(24);
    if (!o) return std::nullopt;
    dstOff = -*o;
  }
  r.dst_ = LocalType{static_cast<int32_t>(dstOff), true, *dstName};
  r.hasDst_ = true;

  auto date = [&in](Date& d) -> bool {
    if (in.eat('J')) {
      auto n = in.number(3);
      if (!n || *n < 1 || *n > 365) return false;
      d.kind = Date::Julian1;
      d.n = static_cast<int>(*n);
    } else if (in.eat('M')) {
      auto m = in.number(2);
      if (!m || *m < 1 || *m > 12 || !in.eat('.')) return false;
      auto w = in.number(1);
      if (!w || *w < 1 || *w > 5 || !in.eat('.')) return false;
      auto wd = in.number(1);
      if (!wd || *wd > 6) return false;
      d.kind = Date::MonthWeekDay;
      d.month = static_cast<int>(*m);
      d.week = static_cast<int>(*w);
      d.weekday = static_cast<int>(*wd);
    } else {
      auto n = in.number(3);
      if (!n || *n > 365) return false;
      d.kind = Date::Julian0;
      d.n = static_cast<int>(*n);
    }
    d.time = 7200;
    if (in.eat('/')) {
      auto t = in.clock(167);
      if (!t) return false;
      d.time = static_cast<int32_t>(*t);
    }
    return true;
  };

  if (in.atEnd()) {
    // No rule given: the United States rule that POSIX takes as the default.
    r.start_ = Date{Date::MonthWeekDay, 0, 3, 2, 0, 7200};
    r.end_ = Date{Date::MonthWeekDay, 0, 11, 1, 0, 7200};
    r.tabulate();
    return r;
  }
  if (!in.eat(',') || !date(r.start_) || !in.eat(',') || !date(r.end_) || !in.atEnd()) {
    return std::nullopt;
  }
  r.tabulate();
  return r;
}

void PosixRule::tabulate() {
  edges_.reset();
  auto edges = std::make_shared<std::vector<int64_t>>();
  edges->reserve(2 * kTabulatedYears);
  for (int64_t y = kFirstTabulated; y < kFirstTabulated + kTabulatedYears; ++y) {
    edges->push_back(startOf(y));
    edges->push_back(endOf(y));
  }
  edges_ = std::move(edges);
}

int64_t PosixRule::localSecondsOf(const Date& d, int64_t year) {
  int64_t days = 0;
  switch (d.kind) {
    case Date::Julian1: {
      int doy = d.n;  // February 29 is never counted
      if (civil::isLeapYear(year) && doy >= 60) ++doy;
      days = civil::daysFromCivil(year, 1, 1) + doy - 1;
      break;
    }
    case Date::Julian0:
      days = civil::daysFromCivil(year, 1, 1) + d.n;
      break;
    case Date::MonthWeekDay: {
      const int64_t first = civil::daysFromCivil(year, d.month, 1);
      const int firstWeekday = static_cast<int>(civil::floorMod(first + 4, 7));
      int day = (d.weekday - firstWeekday + 7) % 7 + (d.week - 1) * 7;
      while (day >= civil::daysInMonth(year, d.month)) day -= 7;
      days = first + day;
      break;
    }
  }
  return days * civil::kSecondsPerDay + d.time;
}

// The start is given in standard time, the end in daylight-saving time.
int64_t PosixRule::startOf(int64_t year) const {
  if (edges_ && year >= kFirstTabulated && year < kFirstTabulated + kTabulatedYears)
    return (*edges_)[static_cast<size_t>(2 * (year - kFirstTabulated))];
  return localSecondsOf(start_, year) - std_.offset;
}
int64_t PosixRule::endOf(int64_t year) const {
  if (edges_ && year >= kFirstTabulated && year < kFirstTabulated + kTabulatedYears)
    return (*edges_)[static_cast<size_t>(2 * (year - kFirstTabulated) + 1)];
  return localSecondsOf(end_, year) - dst_.offset;
}

LocalType PosixRule::typeAt(int64_t t) const { return typeRefAt(t); }

const LocalType& PosixRule::typeRefAt(int64_t t) const {
  if (!hasDst_) return std_;
  t = clampInstant(t);
  const int64_t y = yearOf(t);
  // The last start or end at or before t decides; a start and an end at the
  // same moment (daylight saving all year) leave the later year's word.
  bool found = false;
  int64_t best = 0;
  bool bestDst = false;
  for (int64_t yy = y - 2; yy <= y + 1; ++yy) {
    const int64_t e = endOf(yy);
    const int64_t s = startOf(yy);
    // Within a year the earlier event comes first; a tie keeps year order.
    const std::pair<int64_t, bool> ev[2] = {e <= s ? std::pair{e, false} : std::pair{s, true},
                                            e <= s ? std::pair{s, true} : std::pair{e, false}};
    for (const auto& [at, dst] : ev) {
      if (at <= t && (!found || at >= best)) {
        found = true;
        best = at;
        bestDst = dst;
      }
    }
  }
  if (!found) return std_;
  return bestDst ? dst_ : std_;
}

void PosixRule::candidates(int64_t fromYear, int64_t toYear, std::vector<int64_t>& out) const {
  if (!hasDst_) return;
  for (int64_t y = fromYear; y <= toYear; ++y) {
    out.push_back(startOf(y));
    out.push_back(endOf(y));
  }
}

// ---------------------------------------------------------------- ZoneData

namespace {

class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  bool has(size_t n) const { return n <= b_.size() - p_; }
  size_t pos() const { return p_; }
  void skip(size_t n) { p_ += n; }
  uint8_t u8() { return static_cast<uint8_t>(b_[p_++]); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  int64_t i64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
    return static_cast<int64_t>(v);
  }
  std::string_view rest() const { return b_.substr(p_); }
  std::string_view view(size_t n) const { return b_.substr(p_, n); }

 private:
  std::string_view b_;
  size_t p_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
  size_t blockSize(size_t timeSize) const {
    return size_t{timecnt} * timeSize + timecnt + size_t{typecnt} * 6 + charcnt +
           size_t{leapcnt} * (timeSize + 4) + isstdcnt + isutcnt;
  }
};

bool readHeader(Bytes& in, Header& h, std::string& why) {
  if (!in.has(44) || in.view(4) != "TZif") {
    why = "not a TZif file";
    return false;
  }
  in.skip(4);
  h.version = static_cast<char>(in.u8());
  in.skip(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  if (h.typecnt == 0 || h.typecnt > 256 || h.charcnt == 0 || h.timecnt > 1000000 ||
      h.charcnt > 65536 || h.leapcnt > 100000 || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    why = "bad counts in TZif header";
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const ZoneData> ZoneData::fromTzif(std::string name, std::string_view bytes,
                                                   std::string* error) {
  std::string why;
  auto fail = [&](const char* reason) -> std::shared_ptr<const ZoneData> {
    if (error) *error = reason;
    return nullptr;
  };

  Bytes in(bytes);
  Header h;
  if (!readHeader(in, h, why)) return fail(why.c_str());
  size_t timeSize = 4;
  if (h.version >= '2') {
    if (!in.has(h.blockSize(4))) return fail("truncated TZif file");
    in.skip(h.blockSize(4));
    if (!readHeader(in, h, why)) return fail(why.c_str());
    timeSize = 8;
  } else if (h.version != 0) {
    return fail("unknown TZif version");
  }
  if (!in.has(h.blockSize(timeSize))) return fail("truncated TZif file");
  if (h.leapcnt != 0) return fail("zone files with leap seconds are not supported");

  auto z = std::shared_ptr<ZoneData>(new ZoneData());
  z->name_ = std::move(name);
  z->tzif_ = std::string(bytes);
  z->transitions_.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    const int64_t t = timeSize == 8 ? in.i64() : static_cast<int32_t>(in.u32());
    if (!z->transitions_.empty() && t <= z->transitions_.back()) {
      return fail("transition times out of order");
    }
    z->transitions_.push_back(t);
  }
  z->typeIndex_.reserve(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    const uint8_t idx = in.u8();
    if (idx >= h.typecnt) return fail("transition names an unknown local time type");
    z->typeIndex_.push_back(idx);
  }
  struct RawType {
    int32_t offset;
    uint8_t isDst;
    uint8_t abbr;
  };
  std::vector<RawType> raw(h.typecnt);
  for (auto& t : raw) {
    t.offset = static_cast<int32_t>(in.u32());
    t.isDst = in.u8();
    t.abbr = in.u8();
    if (t.offset < -kMaxOffset || t.offset > kMaxOffset || t.isDst > 1 || t.abbr >= h.charcnt) {
      return fail("bad local time type");
    }
  }
  const std::string_view chars = in.view(h.charcnt);
  in.skip(h.charcnt);
  for (const auto& t : raw) {
    const size_t end = chars.find('\0', t.abbr);
    if (end == std::string_view::npos) return fail("unterminated abbreviation");
    z->types_.push_back(
        LocalType{t.offset, t.isDst != 0, std::string(chars.substr(t.abbr, end - t.abbr))});
  }
  in.skip(size_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt);

  if (timeSize == 8) {
    const std::string_view rest = in.rest();
    if (rest.empty() || rest[0] != '\n') return fail("missing TZ footer");
    const size_t end = rest.find('\n', 1);
    if (end == std::string_view::npos) return fail("unterminated TZ footer");
    const std::string_view footer = rest.substr(1, end - 1);
    if (!footer.empty()) {
      z->footer_ = PosixRule::parse(footer);
      if (!z->footer_) return fail("bad TZ footer");
    }
  }
  return z;
}

std::shared_ptr<const ZoneData> ZoneData::fixed(std::string name, int32_t offset,
                                                std::string abbreviation) {
  auto z = std::shared_ptr<ZoneData>(new ZoneData());
  z->name_ = std::move(name);
  z->types_.push_back(LocalType{offset, false, std::move(abbreviation)});
  return z;
}

std::shared_ptr<const ZoneData> ZoneData::fromPosixRule(std::string name, const PosixRule& rule) {
  auto z = std::shared_ptr<ZoneData>(new ZoneData());
  z->name_ = std::move(name);
  z->types_.push_back(rule.standard());
  if (rule.hasDst()) z->footer_ = rule;
  return z;
}

LocalType ZoneData::typeAt(int64_t t) const {
  if (transitions_.empty()) return footer_ ? footer_->typeAt(t) : types_[0];
  if (t < transitions_.front()) return types_[0];
  if (t > transitions_.back() && footer_) return footer_->typeAt(t);
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  return types_[typeIndex_[static_cast<size_t>(it - transitions_.begin()) - 1]];
}

void ZoneData::candidates(int64_t from, int64_t to, std::vector<int64_t>& out) const {
  const auto lo = std::lower_bound(transitions_.begin(), transitions_.end(), from);
  const auto hi = std::upper_bound(transitions_.begin(), transitions_.end(), to);
  out.insert(out.end(), lo, hi);
  if (!footer_ || !footer_->hasDst()) return;
  const int64_t last = transitions_.empty() ? INT64_MIN : transitions_.back();
  if (to <= last) return;
  int64_t y0 = yearOf(std::max(from, last)) - 1;
  int64_t y1 = yearOf(to) + 1;
  y1 = std::min(y1, y0 + kMaxRuleYears);
  std::vector<int64_t> rule;
  footer_->candidates(y0, y1, rule);
  for (int64_t t : rule) {
    if (t > last && t >= from && t <= to) out.push_back(t);
  }
}

std::vector<Change> ZoneData::changesBetween(int64_t from, int64_t to) const {
  from = clampInstant(from);
  to = clampInstant(to);
  std::vector<Change> out;
  if (from > to) return out;
  std::vector<int64_t> ts;
  candidates(from, to, ts);
  std::sort(ts.begin(), ts.end());
  ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
  for (int64_t t : ts) {
    LocalType now = typeAt(t);
    if (!(typeAt(t - 1) == now)) out.push_back(Change{t, std::move(now)});
  }
  return out;
}

std::optional<Change> ZoneData::nextChangeAfter(int64_t t) const {
  t = clampInstant(t);
  // Look ahead in growing steps: changes are at most a few years apart in
  // the tables, and the rules make two a year.
  for (int64_t span = 400 * civil::kSecondsPerDay; t < kMaxInstant; span *= 8) {
    const int64_t to = t > kMaxInstant - span ? kMaxInstant : t + span;
    auto changes = changesBetween(t + 1, to);
    if (!changes.empty()) return changes.front();
    const bool nothingLater = (transitions_.empty() || to >= transitions_.back()) &&
                              (!footer_ || !footer_->hasDst());
    if (nothingLater) return std::nullopt;
    t = to;
  }
  return std::nullopt;
}

int32_t ZoneData::offsetAt(int64_t t) const {
  if (transitions_.empty()) return footer_ ? footer_->typeRefAt(t).offset : types_[0].offset;
  if (t < transitions_.front()) return types_[0].offset;
  if (t > transitions_.back() && footer_) return footer_->typeRefAt(t).offset;
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  return types_[typeIndex_[static_cast<size_t>(it - transitions_.begin()) - 1]].offset;
}

int64_t ZoneData::instantOfLocal(int64_t local, LocalStretch* stretch) const {
  const int64_t u = instantOfLocal(local);
  if (!stretch) return u;
  *stretch = LocalStretch{};
  // No change from the earliest instant the time may show on to the first
  // change after it: every later time whose reach ends before that change
  // reads on the one offset, as this one does.
  constexpr int64_t kReach = kMaxOffset + 3600;
  constexpr int64_t kFar = 400LL * 366 * civil::kSecondsPerDay * 100;
  if (local < -kFar || local > kFar) return u;
  const int64_t base = local - kReach;
  const auto next = nextChangeAfter(base);
  const int64_t last = next ? next->at - kReach - 1 : kFar;
  if (last < local) return u;
  stretch->from = local;
  stretch->to = std::min(last, kFar);
  stretch->offset = offsetAt(base);
  return u;
}

int64_t ZoneData::instantOfLocal(int64_t local) const {
  // As instantOfLocalFromChanges, on the offsets alone and without a
  // vector: a change of abbreviation or flag alone moves no instant, and
  // the span holds few candidates (a day and some hours either side).
  local = clampInstant(local);
  constexpr int64_t kReach = kMaxOffset + 3600;
  const int64_t start = local - kReach;
  const int64_t from = clampInstant(start + 1);
  const int64_t to = clampInstant(local + kReach);
  constexpr size_t kKept = 32;
  int64_t ts[kKept];
  size_t n = 0;
  const auto lo = std::lower_bound(transitions_.begin(), transitions_.end(), from);
  const auto hi = std::upper_bound(transitions_.begin(), transitions_.end(), to);
  if (hi - lo > static_cast<std::ptrdiff_t>(kKept)) return instantOfLocalFromChanges(local);
  for (auto it = lo; it != hi; ++it) ts[n++] = *it;
  if (footer_ && footer_->hasDst()) {
    const int64_t last = transitions_.empty() ? INT64_MIN : transitions_.back();
    if (to > last) {
      const int64_t y0 = yearOf(std::max(from, last)) - 1;
      const int64_t y1 = std::min(yearOf(to) + 1, y0 + kMaxRuleYears);
      for (int64_t y = y0; y <= y1; ++y) {
        for (const int64_t t : {footer_->startOf(y), footer_->endOf(y)}) {
          if (t <= last || t < from || t > to) continue;
          if (n == kKept) return instantOfLocalFromChanges(local);
          ts[n++] = t;
        }
      }
    }
  }
  std::sort(ts, ts + n);
  n = static_cast<size_t>(std::unique(ts, ts + n) - ts);
  // Segments of constant offset, in time order: segment i begins at
  // begins[i] (the first at the beginning of time) and holds offsets[i].
  int64_t begins[kKept + 1];
  int32_t offsets[kKept + 1];
  size_t segments = 1;
  begins[0] = INT64_MIN;
  offsets[0] = offsetAt(start);
  for (size_t i = 0; i < n; ++i) {
    const int32_t now = offsetAt(ts[i]);
    if (now == offsetAt(ts[i] - 1)) continue;
    begins[segments] = ts[i];
    offsets[segments] = now;
    ++segments;
  }
  if (segments == 1) return local - offsets[0];
  for (size_t i = 0; i < segments; ++i) {
    const int64_t u = local - offsets[i];
    const int64_t end = i + 1 < segments ? begins[i + 1] : INT64_MAX;
    if (u >= begins[i] && u < end) return u;  // the earliest instant showing it
  }
  // A gap: read with the offset in force before the change that skips it.
  for (size_t i = 1; i < segments; ++i) {
    const int64_t at = begins[i];
    if (local >= at + offsets[i - 1] && local < at + offsets[i]) return local - offsets[i - 1];
  }
  return local - offsetAt(local);
}

int64_t ZoneData::instantOfLocalFromChanges(int64_t local) const {
  local = clampInstant(local);
  // Every instant that shows `local` lies within the largest offset of it.
  constexpr int64_t kReach = kMaxOffset + 3600;
  const int64_t start = local - kReach;
  const auto changes = changesBetween(start + 1, local + kReach);
  const LocalType first = typeAt(start);
  if (changes.empty()) return local - first.offset;

  // Segments of constant offset, in time order: [begin, end) with offset.
  struct Segment {
    int64_t begin, end;
    int32_t offset;
  };
  std::vector<Segment> segs;
  segs.push_back(Segment{INT64_MIN, changes.front().at, first.offset});
  for (size_t i = 0; i < changes.size(); ++i) {
    const int64_t end = i + 1 < changes.size() ? changes[i + 1].at : INT64_MAX;
    segs.push_back(Segment{changes[i].at, end, changes[i].type.offset});
  }
  for (const auto& s : segs) {
    const int64_t u = local - s.offset;
    if (u >= s.begin && u < s.end) return u;  // the earliest instant showing it
  }
  // A gap: read with the offset in force before the change that skips it.
  for (size_t i = 1; i < segs.size(); ++i) {
    const int64_t at = segs[i].begin;
    if (local >= at + segs[i - 1].offset && local < at + segs[i].offset) {
      return local - segs[i - 1].offset;
    }
  }
  return local - typeAt(local).offset;
}

bool ZoneData::sameRules(const ZoneData& o) const {
  if (transitions_ != o.transitions_ || !(types_[0] == o.types_[0])) return false;
  for (size_t i = 0; i < typeIndex_.size(); ++i) {
    if (!(types_[typeIndex_[i]] == o.types_[o.typeIndex_[i]])) return false;
  }
  return footer_ == o.footer_;
}

// ---------------------------------------------------------------- Database

namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec || size > kMaxFileSize) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return s;
}

std::shared_ptr<const ZoneData> gmtZone(const std::string& name) {
  return ZoneData::fixed(name, 0, name);
}

}  // namespace

Database& Database::shared() {
  static Database db([] {
    const char* dir = std::getenv("TZDIR");
    return std::filesystem::path(dir && *dir ? std::string(dir) : sys::defaultZoneFolder());
  }());
  return db;
}

Database::Database(std::filesystem::path directory) : directory_(std::move(directory)) {}

bool Database::isSafeName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  size_t partStart = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view part = name.substr(partStart, i - partStart);
      if (part.empty() || part == "." || part == "..") return false;
      partStart = i + 1;
      continue;
    }
    const char c = name[i];
    if (!isAlpha(c) && !isDigit(c) && c != '_' && c != '-' && c != '+' && c != '.') return false;
  }
  return true;
}

std::shared_ptr<const ZoneData> Database::load(const std::string& name) {
  if (!isSafeName(name)) return nullptr;
  auto bytes = readSmallFile(directory_ / name);
  if (!bytes) return nullptr;
  return ZoneData::fromTzif(name, *bytes);
}

std::string fixedOffsetName(int32_t offset) {
  if (offset == 0) return "GMT";
  const int32_t a = offset < 0 ? -offset : offset;
  char buf[32];
  if (a % 60 != 0) {
    std::snprintf(buf, sizeof buf, "GMT%c%02d%02d%02d", offset < 0 ? '-' : '+', a / 3600,
                  a / 60 % 60, a % 60);
  } else {
    std::snprintf(buf, sizeof buf, "GMT%c%02d%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return buf;
}

std::optional<int32_t> offsetOfFixedName(std::string_view name) {
  if (name == "GMT") return 0;
  if (name.size() != 8 && name.size() != 10) return std::nullopt;
  if (name.substr(0, 3) != "GMT" || (name[3] != '+' && name[3] != '-')) return std::nullopt;
  int v[3] = {0, 0, 0};
  for (size_t i = 4, k = 0; i < name.size(); i += 2, ++k) {
    if (!isDigit(name[i]) || !isDigit(name[i + 1])) return std::nullopt;
    v[k] = (name[i] - '0') * 10 + (name[i + 1] - '0');
  }
  if (v[1] > 59 || v[2] > 59 || (name.size() == 10 && v[2] == 0)) return std::nullopt;
  const int32_t a = v[0] * 3600 + v[1] * 60 + v[2];
  if (a == 0 || a > kMaxFixedOffset) return std::nullopt;
  // Only the spelling that fixedOffsetName makes, so that names stay unique.
  return name[3] == '-' ? -a : a;
}

const std::vector<std::pair<std::string_view, std::string_view>>& abbreviationTable() {
  // One zone for each abbreviation, the one most people mean by it.
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"ADT", "America/Halifax"},      {"AKDT", "America/Juneau"},
      {"AKST", "America/Juneau"},      {"ART", "America/Argentina/Buenos_Aires"},
      {"AST", "America/Halifax"},      {"BDT", "Asia/Dhaka"},
      {"BRST", "America/Sao_Paulo"},   {"BRT", "America/Sao_Paulo"},
      {"BST", "Europe/London"},        {"CAT", "Africa/Harare"},
      {"CDT", "America/Chicago"},      {"CEST", "Europe/Paris"},
      {"CET", "Europe/Paris"},         {"CLST", "America/Santiago"},
      {"CLT", "America/Santiago"},     {"COT", "America/Bogota"},
      {"CST", "America/Chicago"},      {"EAT", "Africa/Addis_Ababa"},
      {"EDT", "America/New_York"},     {"EEST", "Europe/Athens"},
      {"EET", "Europe/Athens"},        {"EST", "America/New_York"},
      {"GMT", "GMT"},                  {"GST", "Asia/Dubai"},
      {"HKT", "Asia/Hong_Kong"},       {"HST", "Pacific/Honolulu"},
      {"ICT", "Asia/Bangkok"},         {"IRST", "Asia/Tehran"},
      {"IST", "Asia/Kolkata"},         {"JST", "Asia/Tokyo"},
      {"KST", "Asia/Seoul"},           {"MDT", "America/Denver"},
      {"MSD", "Europe/Moscow"},        {"MSK", "Europe/Moscow"},
      {"MST", "America/Denver"},       {"NZDT", "Pacific/Auckland"},
      {"NZST", "Pacific/Auckland"},    {"PDT", "America/Los_Angeles"},
      {"PET", "America/Lima"},         {"PHT", "Asia/Manila"},
      {"PKT", "Asia/Karachi"},         {"PST", "America/Los_Angeles"},
      {"SGT", "Asia/Singapore"},       {"UTC", "UTC"},
      {"WAT", "Africa/Lagos"},         {"WEST", "Europe/Lisbon"},
      {"WET", "Europe/Lisbon"},        {"WIB", "Asia/Jakarta"},
  };
  return table;
}

std::optional<std::string> zoneNameForAbbreviation(std::string_view abbreviation) {
  const auto& table = abbreviationTable();
  const auto it = std::lower_bound(table.begin(), table.end(), abbreviation,
                                   [](const auto& e, std::string_view a) { return e.first < a; });
  if (it == table.end() || it->first != abbreviation) return std::nullopt;
  return std::string(it->second);
}

std::shared_ptr<const ZoneData> Database::zone(const std::string& name) {
  if (name == "GMT" || name == "UTC") {
    static const auto gmt = gmtZone("GMT");
    static const auto utc = gmtZone("UTC");
    return name == "GMT" ? gmt : utc;
  }
  if (auto offset = offsetOfFixedName(name)) return ZoneData::fixed(name, *offset, name);
  std::lock_guard lock(mutex_);
  if (auto it = zones_.find(name); it != zones_.end()) return it->second;
  auto z = load(name);
  if (z) zones_.emplace(name, z);
  return z;
}

const std::vector<std::string>& Database::knownNames() {
  std::lock_guard lock(mutex_);
  if (names_) return *names_;
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(directory_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(directory_).generic_string();
    if (it->is_directory(ec)) {
      if (rel == "posix" || rel == "right") it.disable_recursion_pending();
      continue;
    }
    if (rel == "posixrules" || rel == "localtime" || !isSafeName(rel)) continue;
    std::ifstream f(it->path(), std::ios::binary);
    char magic[4] = {};
    if (f.read(magic, 4) && std::string_view(magic, 4) == "TZif") names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  names_ = std::move(names);
  return *names_;
}

std::shared_ptr<const ZoneData> Database::systemZone() {
  const char* tzEnv = std::getenv("TZ");
  if (tzEnv) {
    std::string tz = tzEnv;
    if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
    if (tz.empty()) return zone("UTC");
    if (tz[0] == '/' || std::filesystem::path(tz).is_absolute()) {
      const std::filesystem::path p(tz);
      const auto rel = p.lexically_normal().lexically_relative(directory_).generic_string();
      if (isSafeName(rel)) {
        if (auto z = zone(rel)) return z;
      }
      if (auto bytes = readSmallFile(p)) {
        if (auto z = ZoneData::fromTzif(tz, *bytes)) return z;
      }
    } else {
      if (auto z = zone(tz)) return z;
      if (auto rule = PosixRule::parse(tz)) return ZoneData::fromPosixRule(tz, *rule);
    }
    return zone("GMT");
  }

  if (const std::string name = sys::systemZoneName(); !name.empty()) {
    if (auto z = zone(name)) return z;
  }
#ifndef _WIN32
  std::error_code ec;
  const std::filesystem::path localtime = "/etc/localtime";
  if (std::filesystem::is_symlink(localtime, ec)) {
    const std::string target = std::filesystem::read_symlink(localtime, ec).generic_string();
    const auto at = target.rfind("zoneinfo/");
    if (!ec && at != std::string::npos) {
      if (auto z = zone(target.substr(at + 9))) return z;
    }
  }
  if (auto text = readSmallFile("/etc/timezone")) {
    std::string name = *text;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (auto z = zone(name)) return z;
  }
  if (auto bytes = readSmallFile(localtime)) {
    if (auto z = ZoneData::fromTzif("localtime", *bytes)) return z;
  }
#endif
  return zone("GMT");
}

}  // namespace zo::tz
