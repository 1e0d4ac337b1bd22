// Time-zone rules read from the system's TZif files (RFC 8536, versions 1 to
// 4) by our own reader, including the POSIX TZ footer, which keeps offsets
// changing after the last transition stored in the file (after 2037 in the
// slim files). No object model here: ZoTimeZone wraps these.
//
// Instants are whole seconds since 1970-01-01 00:00:00 GMT; offsets are
// seconds east of GMT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zo::tz {

struct LocalType {
  int32_t offset = 0;
  bool isDst = false;
  std::string abbreviation;
  bool operator==(const LocalType&) const = default;
};

// One offset change: from `at` on, `type` holds.
struct Change {
  int64_t at = 0;
  LocalType type;
  bool operator==(const Change&) const = default;
};

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
class PosixRule {
 public:
  // None for a text that is not a valid rule.
  static std::optional<PosixRule> parse(std::string_view text);

  const LocalType& standard() const { return std_; }
  bool hasDst() const { return hasDst_; }
  const LocalType& daylight() const { return dst_; }
  const std::string& text() const { return text_; }

  LocalType typeAt(int64_t t) const;
  // Moments at which the rule may change the type in the years
  // [fromYear, toYear] (the start and end of daylight saving), unordered.
  void candidates(int64_t fromYear, int64_t toYear, std::vector<int64_t>& out) const;

  bool operator==(const PosixRule& o) const { return text_ == o.text_; }

 private:
  friend class ZoneData;
  // The type typeAt answers, as one of the rule's own.
  const LocalType& typeRefAt(int64_t t) const;

  struct Date {
    enum Kind { Julian1, Julian0, MonthWeekDay } kind = MonthWeekDay;
    int n = 0, month = 0, week = 0, weekday = 0;
    int32_t time = 7200;  // seconds after local midnight, may be negative or past 24h
  };
  // UTC instants at which daylight saving starts and ends in a year.
  int64_t startOf(int64_t year) const;
  int64_t endOf(int64_t year) const;
  static int64_t localSecondsOf(const Date& d, int64_t year);
  void tabulate();

  std::string text_;
  LocalType std_;
  LocalType dst_;
  bool hasDst_ = false;
  Date start_, end_;
  // startOf and endOf of the years [kFirstTabulated, +kTabulatedYears), two
  // a year, worked out once: past a zone's table every offset asks them.
  static constexpr int64_t kFirstTabulated = 1900;
  static constexpr int64_t kTabulatedYears = 600;
  std::shared_ptr<const std::vector<int64_t>> edges_;
};

class ZoneData {
 public:
  // Reads TZif bytes; none with a reason in `error` for anything malformed.
  static std::shared_ptr<const ZoneData> fromTzif(std::string name, std::string_view bytes,
                                                  std::string* error = nullptr);
  static std::shared_ptr<const ZoneData> fixed(std::string name, int32_t offset,
                                               std::string abbreviation);
  // A zone made from a POSIX rule alone (a TZ variable that names no file).
  static std::shared_ptr<const ZoneData> fromPosixRule(std::string name, const PosixRule& rule);

  const std::string& name() const { return name_; }
  bool isFixed() const { return transitions_.empty() && !footer_; }

  LocalType typeAt(int64_t t) const;
  // Every change with from <= at <= to, in time order. A change is a moment at
  // which the offset, the daylight-saving flag or the abbreviation differs
  // from what held the second before. The rules after the table are followed
  // for at most 20000 years from the start of the span.
  std::vector<Change> changesBetween(int64_t from, int64_t to) const;
  // The first change strictly after t.
  std::optional<Change> nextChangeAfter(int64_t t) const;

  // The instant of a wall-clock time (local seconds since 1970). A time that
  // occurs twice (an overlap, when the clock is set back) gives its first
  // occurrence; a time that the clock skips (a gap) is read with the offset in
  // force before the gap, so it lands as far after the change as it lay after
  // the start of the gap (02:30 in a one-hour spring-forward gap is shown as
  // 03:30). This is the reading of Python's datetime with fold=0.
  int64_t instantOfLocal(int64_t localSeconds) const;
  // Wall-clock times [from, to] that all read with one offset (instant =
  // local - offset); none when from > to.
  struct LocalStretch {
    int64_t from = 1, to = 0;
    int32_t offset = 0;
  };
  // instantOfLocal, telling also the times from `localSeconds` on that read
  // the same way, so a caller reading times in order can skip the look-ups.
  int64_t instantOfLocal(int64_t localSeconds, LocalStretch* stretch) const;

  bool sameRules(const ZoneData& o) const;
  // The file the zone was read from; empty for zones made in code.
  const std::string& tzif() const { return tzif_; }

 private:
  ZoneData() = default;
  void candidates(int64_t from, int64_t to, std::vector<int64_t>& out) const;
  // typeAt(t).offset, without copying the type.
  int32_t offsetAt(int64_t t) const;
  // instantOfLocal over changesBetween: the way for spans with more
  // changes than the quick way keeps.
  int64_t instantOfLocalFromChanges(int64_t local) const;

  std::string name_;
  std::vector<int64_t> transitions_;  // ascending
  std::vector<uint16_t> typeIndex_;   // per transition
  std::vector<LocalType> types_;      // types_[0] holds before the first transition
  std::optional<PosixRule> footer_;   // after the last transition
  std::string tzif_;
};

// Name of the fixed-offset zone for an offset: "GMT" for 0, else "GMT+0100",
// "GMT-0530" (with the seconds, "GMT+013045", when there are any).
std::string fixedOffsetName(int32_t offset);
// The offset of such a name; none for any other text.
std::optional<int32_t> offsetOfFixedName(std::string_view name);
// The zone an abbreviation stands for ("PST" is America/Los_Angeles), from a
// fixed table of the common ones, sorted by abbreviation; none for others.
std::optional<std::string> zoneNameForAbbreviation(std::string_view abbreviation);
const std::vector<std::pair<std::string_view, std::string_view>>& abbreviationTable();
// Fixed offsets are kept within a day either way.
constexpr int32_t kMaxFixedOffset = 86399;

// The zones of one zoneinfo folder, read on demand and kept.
class Database {
 public:
  // The shared database: $TZDIR, else /usr/share/zoneinfo.
  static Database& shared();
  explicit Database(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }
  // None for an unknown or unreadable name. "GMT", "UTC" and the fixed-offset
  // names of fixedOffsetName always exist.
  std::shared_ptr<const ZoneData> zone(const std::string& name);
  // Every zone name of the folder, sorted by byte value: the same order on
  // every call and in every process on the same data.
  const std::vector<std::string>& knownNames();
  // The computer's zone: TZ, else /etc/localtime, else /etc/timezone, else GMT.
  std::shared_ptr<const ZoneData> systemZone();

  // Names that may be looked up as files: relative, no "." or ".." parts.
  static bool isSafeName(std::string_view name);

 private:
  std::shared_ptr<const ZoneData> load(const std::string& name);

  std::filesystem::path directory_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ZoneData>> zones_;
  std::optional<std::vector<std::string>> names_;
};

}  // namespace zo::tz
