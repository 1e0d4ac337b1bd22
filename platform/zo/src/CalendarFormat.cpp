/*
 * Turns an instant into text by a strftime-like pattern, and such text back into an instant with a
 * zone. Both directions go through local seconds: a civil date and time counted as if it were GMT,
 * which is the instant plus the zone's offset. Writing looks up the offset at the instant and adds
 * it; reading gathers the fields first and subtracts an offset at the end, once it is settled
 * which one applies. No state is kept between calls, and text that doesn't fit gives an empty
 * result.
 */
#include "zo/CalendarFormat.hpp"

#include <cstdio>

#include "zo/CivilTime.hpp"

namespace zo::tz {

namespace {

void appendNumber(std::string& out, int64_t v, int width) {
  char buf[32];
  // The sign counts towards printf's width, so a negative number gets one more column: -5 at width
  // 4 gives "-0005". A longer number is not cut.
  std::snprintf(buf, sizeof buf, "%0*lld", v < 0 ? width + 1 : width, static_cast<long long>(v));
  out += buf;
}

void appendOffset(std::string& out, int32_t offset) {
  out += offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  appendNumber(out, a / 3600, 2);
  appendNumber(out, a / 60 % 60, 2);
  // An offset of 561 seconds gives "+000921", while 3600 gives just "+0100".
  if (a % 60 != 0) appendNumber(out, a % 60, 2);  // local mean times
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t'; }
// Takes in names such as "America/New_York" and "GMT+0100" whole.
bool isZoneChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '/' ||
         c == '+' || c == '-';
}

}  // namespace

std::string formatInstant(std::string_view format, int64_t instant, const ZoneData& zone) {
  const LocalType type = zone.typeAt(instant);
  const civil::Fields f = civil::fieldsFromSeconds(instant + type.offset);
  std::string out;
  out.reserve(format.size() + 16);
  for (size_t i = 0; i < format.size(); ++i) {
    // A lone percent sign at the end of the format is ordinary text, here and in parseInstant.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'Y': appendNumber(out, f.year, 4); break;
      case 'm': appendNumber(out, f.month, 2); break;
      case 'd': appendNumber(out, f.day, 2); break;
      case 'H': appendNumber(out, f.hour, 2); break;
      case 'M': appendNumber(out, f.minute, 2); break;
      case 'S': appendNumber(out, f.second, 2); break;
      case 'z': appendOffset(out, type.offset); break;
      case 'Z': out += type.abbreviation; break;
      case '%': out += '%'; break;
      // An unknown letter is copied with its percent sign, whereas parseInstant refuses it.
      default:
        out += '%';
        out += format[i];
    }
  }
  return out;
}

std::optional<ParsedInstant> parseInstant(std::string_view text, std::string_view format,
                                          std::shared_ptr<const ZoneData> zone, Database& db) {
  if (!zone) return std::nullopt;
  // Fields that the format lacks keep these values, so a bare "%H:%M" is a time on 1 January 2001.
  int64_t year = 2001, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  // Kept optional so that a written "+0000" differs from no offset at all.
  std::optional<int32_t> offset;
  std::string zoneText;
  size_t p = 0;

  // Reads up to maxDigits digits at p, without a sign; fewer will do, but none fails and leaves v
  // as it was.
  auto number = [&](int maxDigits, int64_t& v) {
    int n = 0;
    int64_t r = 0;
    while (p < text.size() && isDigit(text[p]) && n < maxDigits) {
      r = r * 10 + (text[p++] - '0');
      ++n;
    }
    if (n == 0) return false;
    v = r;
    return true;
  };

  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      bool ok = true;
      switch (format[++i]) {
        case 'Y': ok = number(4, year); break;
        case 'm': ok = number(2, month); break;
        case 'd': ok = number(2, day); break;
        case 'H': ok = number(2, hour); break;
        case 'M': ok = number(2, minute); break;
        case 'S': ok = number(2, second); break;
        case 'z': {
          if (p >= text.size() || (text[p] != '+' && text[p] != '-')) return std::nullopt;
          const int sign = text[p++] == '-' ? -1 : 1;
          const size_t start = p;
          int64_t h = 0, m = 0;
          if (!number(2, h) || p - start != 2) return std::nullopt;
          const bool colon = p < text.size() && text[p] == ':';
          if (colon) ++p;
          const size_t mstart = p;
          if (!number(2, m) || p - mstart != 2 || h > 23 || m > 59) return std::nullopt;
          int64_t sec = 0;
          // +hhmmss (local mean times), unless digits are what comes next.
          const std::string_view after = format.substr(i + 1);
          // With "%z%Y", the text "+01002024" is the offset +0100 and the year 2024; without this
          // test the 20 would be taken as seconds.
          const bool digitsNext = (!after.empty() && isDigit(after[0])) ||
                                  (after.size() >= 2 && after[0] == '%' &&
                                   std::string_view("YmdHMS").find(after[1]) != std::string_view::npos);
          if (!colon && !digitsNext && p + 1 < text.size() && isDigit(text[p]) && isDigit(text[p + 1])) {
            number(2, sec);
            if (sec > 59) return std::nullopt;
          }
          offset = static_cast<int32_t>(sign * (h * 3600 + m * 60 + sec));
          break;
        }
        case 'Z': {
          const size_t start = p;
          while (p < text.size() && isZoneChar(text[p])) ++p;
          if (p == start) return std::nullopt;
          zoneText = std::string(text.substr(start, p - start));
          break;
        }
        case '%':
          ok = p < text.size() && text[p++] == '%';
          break;
        default:
          return std::nullopt;  // a letter we cannot read
      }
      if (!ok) return std::nullopt;
    } else if (isSpace(c)) {
      // One blank in the format stands for a run of one or more spaces or tabs in the text.
      if (p >= text.size() || !isSpace(text[p])) return std::nullopt;
      while (p < text.size() && isSpace(text[p])) ++p;
    } else {
      if (p >= text.size() || text[p] != c) return std::nullopt;
      ++p;
    }
  }
  if (p != text.size()) return std::nullopt;
  // The month is tested before daysInMonth is called with it. A leap second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > civil::daysInMonth(year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t local = civil::secondsFromFields(year, month, day, hour, minute, second);

  ParsedInstant r;
  if (!zoneText.empty()) {
    // First an abbreviation of the given zone: it also tells the two
    // readings of an overlap apart ("CEST" is the first 02:30, "CET" the
    // second). Then a zone name, then a common abbreviation.
    const int64_t guess = zone->instantOfLocal(local);
    bool known = false;
    // The probes half a year away find the abbreviation of the other season, those a day away the
    // one across a nearby change.
    for (int64_t probe : {guess - 86400 * 183, guess - 86400, guess, guess + 86400,
                          guess + 86400 * 183}) {
      const LocalType t = zone->typeAt(probe);
      if (t.abbreviation != zoneText) continue;
      known = true;
      const int64_t u = local - t.offset;
      // The type must really hold at the instant it yields. In the Paris overlap, 02:30 CEST gives
      // 00:30 GMT and 02:30 CET gives 01:30 GMT. With an explicit offset the loop merely finds out
      // whether the zone knows the abbreviation.
      if (!offset && zone->typeAt(u) == t) {
        r.instant = u;
        r.zone = zone;
        return r;
      }
    }
    // An abbreviation found above keeps the given zone, even if no probe settled the instant. An
    // unknown name fails the parse, even beside an explicit offset.
    if (!known) {
      zone = db.zone(zoneText);
      if (!zone) {
        const auto named = zoneNameForAbbreviation(zoneText);
        if (named) zone = db.zone(*named);
      }
      if (!zone) return std::nullopt;
    }
  }
  if (offset) {
    // An explicit offset fixes the instant; a zone named beside it only shows it.
    r.instant = local - *offset;
    // Without a zone text the result carries a fixed-offset zone, not the caller's: "12:00 +0200"
    // is 10:00 GMT in the zone for 7200 seconds.
    r.zone = zoneText.empty() ? db.zone(fixedOffsetName(*offset)) : zone;
    return r;
  }
  r.instant = zone->instantOfLocal(local);
  r.zone = zone;
  return r;
}

}  // namespace zo::tz
