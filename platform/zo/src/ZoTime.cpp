// ZoDate's sentinels, ZoTimeZone and ZoCalendarDate over the zone rules of
// TimeZoneRules and the formats of CalendarFormat.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "zo/CalendarFormat.hpp"
#include "zo/CivilTime.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoTimeZone.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoTimeZone, ZoObject)
ZO_DEFINE_CLASS(ZoLocalTimeZone, ZoTimeZone)
ZO_DEFINE_CLASS(ZoCalendarDate, ZoDate)

namespace {

constexpr ZoTimeInterval kDistant = 63113904000.0;  // 2000 years of 365.2425 days

// Whole seconds since 1970 of a date, floored; out-of-range values are held
// at the ends of what the rules can answer.
std::int64_t unixSeconds(ZoTimeInterval sinceReference) {
    // Far inside the 64-bit range, so the cast at the end is defined and there is room to add zone
    // offsets and search spans. Infinities end up at one of the limits, and NaN fails the first
    // comparison and becomes the lower one.
    constexpr double kLimit = 3.0e16;
    // Floored rather than truncated: half a second before the reference date is -0.5 and belongs
    // to second -1, not to second 0.
    double s = std::floor(sinceReference) + static_cast<double>(civil::kReferenceDateUnix);
    if (!(s > -kLimit)) s = -kLimit;  // also for NaN
    if (s > kLimit) s = kLimit;
    return static_cast<std::int64_t>(s);
}

std::shared_ptr<const tz::ZoneData> gmtData() { return tz::Database::shared().zone("GMT"); }

// One lock guards both the system and the default zone slot. It is not recursive, so code that
// holds it must not call systemTimeZone() or defaultTimeZone().
std::mutex& zoneStateLock() {
    static std::mutex m;
    return m;
}
Ref<ZoTimeZone>& systemZoneSlot() {
    static Ref<ZoTimeZone> z;
    return z;
}
Ref<ZoTimeZone>& defaultZoneSlot() {
    static Ref<ZoTimeZone> z;
    return z;
}

}  // namespace

// Dates ------------------------------------------------------------------------

Ref<ZoDate> ZoDate::distantFuture() { return make<ZoDate>(kDistant); }
Ref<ZoDate> ZoDate::distantPast() { return make<ZoDate>(-kDistant); }

// Time zones -------------------------------------------------------------------

ZoTimeZone::ZoTimeZone() : data_(gmtData()) {}
// Null data falls back to GMT.
ZoTimeZone::ZoTimeZone(std::shared_ptr<const tz::ZoneData> data) : data_(data ? std::move(data) : gmtData()) {}

// The name is looked up as a zone name first and as an abbreviation only if that fails, so a zone
// name wins where both exist. The result is null when neither is known.
Ref<ZoTimeZone> ZoTimeZone::timeZoneWithName(std::string_view name) {
    auto data = tz::Database::shared().zone(std::string(name));
    if (!data) {
        if (auto named = tz::zoneNameForAbbreviation(name)) data = tz::Database::shared().zone(*named);
    }
    if (!data) return nullptr;
    return make<ZoTimeZone>(std::move(data));
}

Ref<ZoTimeZone> ZoTimeZone::timeZoneWithName(const ZoString* name) {
    if (!name) return nullptr;
    return timeZoneWithName(name->utf8());
}

// Stricter than timeZoneWithName(): apart from fixed-offset names, only entries of the
// abbreviation table are accepted, so an ordinary zone name that is not in the table gives null.
Ref<ZoTimeZone> ZoTimeZone::timeZoneWithAbbreviation(const ZoString* abbreviation) {
    if (!abbreviation) return nullptr;
    const std::string a = abbreviation->utf8();
    if (tz::offsetOfFixedName(a)) return timeZoneWithName(a);
    const auto named = tz::zoneNameForAbbreviation(a);
    if (!named) return nullptr;
    return timeZoneWithName(*named);
}

Ref<ZoDictionary> ZoTimeZone::abbreviationDictionary() {
    auto d = ZoMutableDictionary::dictionary();
    // The abbreviation is the key and the zone name the value; setObject() takes the value first.
    for (const auto& [abbr, name] : tz::abbreviationTable()) d->setObject(ZoStr(name), ZoStr(abbr));
    return ZoDictionary::dictionaryWithDictionary(d);
}

Ref<ZoTimeZone> ZoTimeZone::timeZoneForSecondsFromGMT(ZoInteger seconds) {
    // Checked before the value is narrowed to 32 bits, so a large number gives null instead of
    // wrapping round to some other offset.
    if (seconds < -tz::kMaxFixedOffset || seconds > tz::kMaxFixedOffset) return nullptr;
    return timeZoneWithName(tz::fixedOffsetName(static_cast<std::int32_t>(seconds)));
}

// The zone is made on the first call and then shared until resetSystemTimeZone() empties the slot.
Ref<ZoTimeZone> ZoTimeZone::systemTimeZone() {
    std::lock_guard lock(zoneStateLock());
    auto& slot = systemZoneSlot();
    if (!slot) slot = make<ZoTimeZone>(tz::Database::shared().systemZone());
    return slot;
}

// Only the cached object is dropped. The next systemTimeZone() asks the database again, while
// zones already handed out keep the rules they hold.
void ZoTimeZone::resetSystemTimeZone() {
    std::lock_guard lock(zoneStateLock());
    systemZoneSlot() = nullptr;
}

Ref<ZoTimeZone> ZoTimeZone::defaultTimeZone() {
    {
        // This scope must end before systemTimeZone() is called, because that function takes the
        // same lock and would otherwise wait for itself.
        std::lock_guard lock(zoneStateLock());
        if (auto z = defaultZoneSlot()) return z;
    }
    return systemTimeZone();
}

// Null goes back to following the system zone. A ZoLocalTimeZone is treated as null because its
// zoneData() asks the default zone for its rules, and with itself as the default that call would
// never end.
void ZoTimeZone::setDefaultTimeZone(ZoTimeZone* zone) {
    // The local zone would only point back at itself.
    if (zone && zone->isMemberOfClass(ZoLocalTimeZone::staticClass())) zone = nullptr;
    std::lock_guard lock(zoneStateLock());
    defaultZoneSlot() = zone;
}

Ref<ZoTimeZone> ZoTimeZone::localTimeZone() {
    // One shared object for the whole process. It looks up the default zone each time its rules
    // are needed, so dates that hold it follow later calls of setDefaultTimeZone().
    static ZoTimeZone* const local = make<ZoLocalTimeZone>().leak();
    return local;
}

Ref<ZoArray> ZoTimeZone::knownTimeZoneNames() {
    const auto& names = tz::Database::shared().knownNames();
    std::vector<Ref<ZoObject>> items;
    items.reserve(names.size());
    for (const auto& n : names) items.push_back(ZoStr(n));
    return ZoArray::arrayWithVector(std::move(items));
}

Ref<ZoString> ZoTimeZone::name() const { return ZoStr(zoneData()->name()); }

ZoInteger ZoTimeZone::secondsFromGMT() const { return secondsFromGMTForDate(ZoDate::date()); }

ZoInteger ZoTimeZone::secondsFromGMTForDate(const ZoDate* date) const {
    // A null date counts as the reference date, not as the present moment; the other methods here
    // that take a date do the same.
    const ZoTimeInterval t = date ? date->timeIntervalSinceReferenceDate() : 0;
    return zoneData()->typeAt(unixSeconds(t)).offset;
}

Ref<ZoString> ZoTimeZone::abbreviation() const { return abbreviationForDate(ZoDate::date()); }

Ref<ZoString> ZoTimeZone::abbreviationForDate(const ZoDate* date) const {
    const ZoTimeInterval t = date ? date->timeIntervalSinceReferenceDate() : 0;
    return ZoStr(zoneData()->typeAt(unixSeconds(t)).abbreviation);
}

bool ZoTimeZone::isDaylightSavingTime() const { return isDaylightSavingTimeForDate(ZoDate::date()); }

bool ZoTimeZone::isDaylightSavingTimeForDate(const ZoDate* date) const {
    const ZoTimeInterval t = date ? date->timeIntervalSinceReferenceDate() : 0;
    return zoneData()->typeAt(unixSeconds(t)).isDst;
}

// Gives how far the clock is ahead of standard time, in seconds, and 0 outside daylight saving.
// With an offset of -14400 now and a change to standard time at -18000 ahead, the result is -14400
// - -18000 = 3600.
ZoTimeInterval ZoTimeZone::daylightSavingTimeOffsetForDate(const ZoDate* date) const {
    const auto data = zoneData();
    const std::int64_t t = unixSeconds(date ? date->timeIntervalSinceReferenceDate() : 0);
    const auto now = data->typeAt(t);
    if (!now.isDst) return 0;
    // Against the standard time that the clock goes back to when daylight
    // saving ends, unless that is no different; then the one it came from.
    constexpr std::int64_t kSpan = 5 * 366 * civil::kSecondsPerDay;
    // The search covers 1830 days each way, so a zone that stays on daylight saving does not lead
    // to an endless walk. Both loops need the changes in order of time.
    for (const auto& c : data->changesBetween(t + 1, t + kSpan)) {
        // A step between two daylight saving types is passed over. From 7200 through a daylight
        // type at 3600 to standard time at 0, the result is 7200.
        if (c.type.isDst) continue;
        if (c.type.offset != now.offset) return static_cast<ZoTimeInterval>(now.offset - c.type.offset);
        // Only the nearest standard time counts. If its offset equals the present one the
        // difference would be 0, which reads as no daylight saving, so the search turns to the
        // past.
        break;
    }
    const auto before = data->changesBetween(t - kSpan, t);
    // Walked backwards to meet the latest standard time before the date first.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (it->type.isDst) continue;
        if (it->type.offset != now.offset) return static_cast<ZoTimeInterval>(now.offset - it->type.offset);
        break;
    }
    return 3600;  // daylight saving all the time: the usual hour
}

Ref<ZoDate> ZoTimeZone::nextDaylightSavingTimeTransitionAfterDate(const ZoDate* date) const {
    const ZoTimeInterval t = date ? date->timeIntervalSinceReferenceDate() : 0;
    auto next = zoneData()->nextChangeAfter(unixSeconds(t));
    // Null means that the rules hold no later change, as in a zone with a fixed offset.
    if (!next) return nullptr;
    return ZoDate::dateWithTimeIntervalSince1970(static_cast<ZoTimeInterval>(next->at));
}

std::vector<ZoTimeZoneOffsetChange> ZoTimeZone::offsetChangesBetween(std::int64_t from, std::int64_t to) const {
    std::vector<ZoTimeZoneOffsetChange> out;
    for (auto& c : zoneData()->changesBetween(from, to)) {
        // The list belongs to this call, so the abbreviation can be moved out of it instead of
        // copied.
        out.push_back(ZoTimeZoneOffsetChange{c.at, c.type.offset, c.type.isDst, std::move(c.type.abbreviation)});
    }
    return out;
}

bool ZoTimeZone::isEqualToTimeZone(const ZoTimeZone* other) const {
    if (!other) return false;
    if (other == this) return true;
    const auto a = zoneData();
    const auto b = other->zoneData();
    // Sharing the same data settles it quickly. Otherwise both name and rules must match, so two
    // names for the same rules are different zones. The local zone equals the zone it currently
    // follows.
    return a == b || (a->name() == b->name() && a->sameRules(*b));
}

bool ZoTimeZone::isEqual(const ZoObject* other) const {
    auto* z = dynamic_cast<const ZoTimeZone*>(other);
    return z && isEqualToTimeZone(z);
}

// Equal zones have equal names, so hashing the name alone agrees with isEqual(). Zones with the
// same name but different rules merely share a hash.
ZoUInteger ZoTimeZone::hash() const { return std::hash<std::string>()(zoneData()->name()); }

Ref<ZoString> ZoTimeZone::description() const {
    const auto data = zoneData();
    const auto type = data->typeAt(unixSeconds(ZoDate::timeIntervalSinceReferenceDateNow()));
    return ZoString::stringWithFormat("%s (%s) offset %lld%s", data->name().c_str(), type.abbreviation.c_str(),
                                      static_cast<long long>(type.offset), type.isDst ? " (Daylight)" : "");
}

void ZoTimeZone::encodeWithCoder(ZoCoder* coder) const {
    const auto data = zoneData();
    const auto byName = tz::Database::shared().zone(data->name());
    // The name alone is stored when the database gives the same rules for it. Otherwise the TZif
    // bytes go along, if there are any, so that the reader gets these rules and not its own for
    // that name.
    const bool nameIsEnough = byName && byName->sameRules(*data);
    Ref<ZoData> bytes;
    if (!nameIsEnough && !data->tzif().empty()) bytes = ZoData::dataWithBytes(data->tzif().data(), data->tzif().size());
    if (coder->allowsKeyedCoding()) {
        coder->encodeObject(ZoStr(data->name()), "ZO.name");
        if (bytes) coder->encodeObject(bytes, "ZO.data");
    } else {
        coder->encodeObject(ZoStr(data->name()));
        // Written even when null, because the unkeyed reader takes two objects in a fixed order
        // and would otherwise lose its place.
        coder->encodeObject(bytes);
    }
}

// Returns another zone object instead of filling this one, so the caller must use the result.
// Stored bytes take precedence over the name, and damaged bytes raise instead of falling back to
// it.
Ref<ZoObject> ZoTimeZone::initWithCoder(ZoCoder* coder) {
    Ref<ZoObject> nameObject, bytesObject;
    if (coder->allowsKeyedCoding()) {
        nameObject = coder->decodeObjectForKey("ZO.name");
        bytesObject = coder->decodeObjectForKey("ZO.data");
    } else {
        nameObject = coder->decodeObject();
        bytesObject = coder->decodeObject();
    }
    auto* name = cast<ZoString>(nameObject.get());
    auto* bytes = cast<ZoData>(bytesObject.get());
    // Bytes may be absent, but an object of another class in their place is an error and is not
    // ignored.
    if (!name || (bytesObject && !bytes)) {
        ZoException::raise(ZoInvalidUnarchiveOperationException, "a time zone without a name in the archive");
    }
    const std::string n = name->utf8();
    if (bytes) {
        std::string why;
        auto data = tz::ZoneData::fromTzif(
            n, std::string_view(reinterpret_cast<const char*>(bytes->bytes()), bytes->length()), &why);
        if (!data) {
            ZoException::raise(ZoInvalidUnarchiveOperationException, "time zone %s in the archive: %s", n.c_str(),
                               why.c_str());
        }
        return make<ZoTimeZone>(std::move(data));
    }
    if (auto z = timeZoneWithName(n)) return z;
    // A name unknown to the database may itself be a POSIX rule, which holds all that is needed to
    // rebuild the zone.
    if (auto rule = tz::PosixRule::parse(n)) return make<ZoTimeZone>(tz::ZoneData::fromPosixRule(n, *rule));
    ZoException::raise(ZoInvalidUnarchiveOperationException, "unknown time zone %s in the archive", n.c_str());
}

std::shared_ptr<const tz::ZoneData> ZoLocalTimeZone::zoneData() const {
    // Asked anew on each call and not cached, which is what makes this zone follow the default.
    return ZoTimeZone::defaultTimeZone()->zoneData();
}

Ref<ZoString> ZoLocalTimeZone::description() const {
    return ZoString::stringWithFormat("Local Time Zone (%@)", ZoTimeZone::defaultTimeZone().get());
}

// Calendar dates -------------------------------------------------------------

struct ZoCalendarDate::Shown {
    civil::Fields fields;
    // Seconds since 1970 as the wall clock reads them, that is, with the zone's offset already
    // added.
    std::int64_t local = 0;
};

// Starts in GMT whatever the default zone is.
ZoCalendarDate::ZoCalendarDate() : ZoDate(0), zone_(ZoTimeZone::timeZoneWithName("GMT")) {}

// A null zone is replaced by the default zone of this moment, so a later change of the default
// does not move the date. A null format is kept as null and stands for the default format.
ZoCalendarDate::ZoCalendarDate(ZoTimeInterval sinceReferenceDate, ZoTimeZone* zone, const ZoString* format)
    : ZoDate(sinceReferenceDate), zone_(zone ? Ref<ZoTimeZone>(zone) : ZoTimeZone::defaultTimeZone()) {
    if (format) format_ = ZoString::stringWithString(format);
}

Ref<ZoCalendarDate> ZoCalendarDate::calendarDate() {
    return make<ZoCalendarDate>(timeIntervalSinceReferenceDateNow(), nullptr);
}

Ref<ZoCalendarDate> ZoCalendarDate::dateWithTimeIntervalSinceReferenceDate(ZoTimeInterval seconds) {
    return make<ZoCalendarDate>(seconds, nullptr);
}

Ref<ZoCalendarDate> ZoCalendarDate::dateWithTimeIntervalSince1970(ZoTimeInterval seconds) {
    return make<ZoCalendarDate>(seconds - ZoTimeIntervalSince1970, nullptr);
}

Ref<ZoCalendarDate> ZoCalendarDate::dateWithDate(const ZoDate* date, ZoTimeZone* zone) {
    if (!date) return nullptr;
    if (!zone) {
        // Without a given zone, a calendar date passes on its own; a plain date gets the default
        // zone in the constructor.
        if (auto* cd = dynamic_cast<const ZoCalendarDate*>(date)) zone = cd->timeZone();
    }
    return make<ZoCalendarDate>(date->timeIntervalSinceReferenceDate(), zone);
}

Ref<ZoCalendarDate> ZoCalendarDate::dateWithYear(ZoInteger year, ZoInteger month, ZoInteger day, ZoInteger hour,
                                                 ZoInteger minute, ZoInteger second, ZoTimeZone* zone) {
    Ref<ZoTimeZone> z = zone ? Ref<ZoTimeZone>(zone) : ZoTimeZone::defaultTimeZone();
    // Each amount is held within a million years, so that the sums cannot
    // overflow.
    auto held = [](ZoInteger v, ZoInteger perYear) {
        const ZoInteger limit = 1000000LL * perYear;
        // Seconds have the largest limit, 1000000 * 366 * 86400 = 31622400000000. Six amounts of
        // that size come to about 1.9e14 seconds, while 64 bits hold about 9.2e18.
        return std::clamp<ZoInteger>(v, -limit, limit);
    };
    const std::int64_t local =
        civil::secondsFromFields(held(year, 1), held(month, 12), held(day, 366), held(hour, 366 * 24),
                                 held(minute, 366 * 1440), held(second, 366 * 86400));
    // The fields are wall clock time in the zone, so the zone's rules must turn them into an
    // instant before the reference date is subtracted.
    const std::int64_t instant = z->zoneData()->instantOfLocal(local);
    return make<ZoCalendarDate>(static_cast<ZoTimeInterval>(instant - civil::kReferenceDateUnix), z.get());
}

Ref<ZoCalendarDate> ZoCalendarDate::dateWithString(const ZoString* text, const ZoString* calendarFormat) {
    if (!text) return nullptr;
    const std::string format = calendarFormat ? calendarFormat->utf8() : std::string(tz::kDefaultCalendarFormat);
    auto parsed = tz::parseInstant(text->utf8(), format, ZoTimeZone::defaultTimeZone()->zoneData());
    if (!parsed) return nullptr;
    // The date takes the zone that the parser reports; the default zone is only what the parser is
    // given to start with.
    auto zone = make<ZoTimeZone>(parsed->zone);
    return make<ZoCalendarDate>(static_cast<ZoTimeInterval>(parsed->instant - civil::kReferenceDateUnix),
                                zone.get(), calendarFormat);
}

Ref<ZoCalendarDate> ZoCalendarDate::dateWithString(const ZoString* text, const ZoString* calendarFormat,
                                                   const ZoObject*) {
    return dateWithString(text, calendarFormat);
}

Ref<ZoCalendarDate> ZoCalendarDate::dateWithString(const ZoString* text) { return dateWithString(text, nullptr); }

// Takes lock_ itself, so call it without holding that lock. For the local zone it goes on to take
// the zone state lock, which fixes the order: lock_ first, then the zone state lock.
std::shared_ptr<const tz::ZoneData> ZoCalendarDate::data() const {
    std::lock_guard lock(lock_);
    return zone_->zoneData();
}

ZoCalendarDate::Shown ZoCalendarDate::shown() const {
    const std::int64_t t = unixSeconds(timeIntervalSinceReferenceDate());
    Shown s;
    // The offset is the one in force at this instant. With t = -1 and an offset of 3600, local is
    // 3599 and the clock shows 00:59:59.
    s.local = t + data()->typeAt(t).offset;
    s.fields = civil::fieldsFromSeconds(s.local);
    return s;
}

// Each of these accessors works out all fields afresh, so a setTimeZone() on another thread
// between two calls can give fields from different zones.
ZoInteger ZoCalendarDate::yearOfCommonEra() const { return shown().fields.year; }
ZoInteger ZoCalendarDate::monthOfYear() const { return shown().fields.month; }
ZoInteger ZoCalendarDate::dayOfMonth() const { return shown().fields.day; }
ZoInteger ZoCalendarDate::hourOfDay() const { return shown().fields.hour; }
ZoInteger ZoCalendarDate::minuteOfHour() const { return shown().fields.minute; }
ZoInteger ZoCalendarDate::secondOfMinute() const { return shown().fields.second; }
ZoInteger ZoCalendarDate::dayOfWeek() const { return shown().fields.weekday; }
ZoInteger ZoCalendarDate::dayOfYear() const { return shown().fields.dayOfYear; }

ZoInteger ZoCalendarDate::dayOfCommonEra() const {
    const auto f = shown().fields;
    // The 1 makes the count start at one: 1 January of year 1 is day 1.
    return civil::daysFromCivil(f.year, f.month, f.day) - civil::daysFromCivil(1, 1, 1) + 1;
}

Ref<ZoCalendarDate> ZoCalendarDate::dateByAddingYears(ZoInteger years, ZoInteger months, ZoInteger days,
                                                      ZoInteger hours, ZoInteger minutes, ZoInteger seconds) const {
    const ZoTimeInterval t = timeIntervalSinceReferenceDate();
    // The calendar sum works in whole seconds, so the fraction is set aside and added back at the
    // end. For -0.25 the floor is -1 and the fraction 0.75, which matches the second that shown()
    // used.
    const ZoTimeInterval fraction = t - std::floor(t);
    const auto s = shown().fields;
    Ref<ZoTimeZone> zone = timeZone();
    Ref<ZoString> format;
    {
        std::lock_guard lock(lock_);
        format = format_;
    }
    // The amounts are added to the wall clock fields, not to the instant. One day after 12:00 is
    // 12:00 again, even if the clock change between them makes that day 23 hours long.
    auto sum = dateWithYear(s.year + years, s.month + months, s.day + days, s.hour + hours, s.minute + minutes,
                            s.second + seconds, zone.get());
    // Built a second time because dateWithYear() knows neither the fraction nor the format.
    return make<ZoCalendarDate>(sum->timeIntervalSinceReferenceDate() + fraction, zone.get(), format.get());
}

Ref<ZoTimeZone> ZoCalendarDate::timeZone() const {
    std::lock_guard lock(lock_);
    return zone_;
}

void ZoCalendarDate::setTimeZone(ZoTimeZone* zone) {
    // The default zone is fetched before lock_ is taken. Changing the zone alters only how the
    // date is shown; the instant stays the same.
    Ref<ZoTimeZone> z = zone ? Ref<ZoTimeZone>(zone) : ZoTimeZone::defaultTimeZone();
    std::lock_guard lock(lock_);
    zone_ = std::move(z);
}

Ref<ZoString> ZoCalendarDate::calendarFormat() const {
    std::lock_guard lock(lock_);
    return format_ ? format_ : ZoStr(tz::kDefaultCalendarFormat);
}

void ZoCalendarDate::setCalendarFormat(const ZoString* format) {
    // Null brings back the default format.
    Ref<ZoString> f = format ? ZoString::stringWithString(format) : nullptr;
    std::lock_guard lock(lock_);
    format_ = std::move(f);
}

Ref<ZoString> ZoCalendarDate::descriptionWithCalendarFormat(const ZoString* format) const {
    const std::string f = format ? format->utf8() : calendarFormat()->utf8();
    // The fraction of a second is floored away here, as in shown(), so text and field accessors
    // agree on the second.
    return ZoStr(tz::formatInstant(f, unixSeconds(timeIntervalSinceReferenceDate()), *data()));
}

Ref<ZoString> ZoCalendarDate::descriptionWithCalendarFormat(const ZoString* format, const ZoObject*) const {
    return descriptionWithCalendarFormat(format);
}

Ref<ZoString> ZoCalendarDate::descriptionWithLocale(const ZoObject*) const { return description(); }

Ref<ZoString> ZoCalendarDate::description() const { return descriptionWithCalendarFormat(calendarFormat()); }

Ref<ZoObject> ZoCalendarDate::copy() const {
    std::lock_guard lock(lock_);
    // A separate object, since zone and format of a calendar date can be changed later. The zone
    // object itself is shared with the copy.
    return make<ZoCalendarDate>(t_, zone_.get(), format_.get());
}

void ZoCalendarDate::encodeWithCoder(ZoCoder* coder) const {
    Ref<ZoTimeZone> zone;
    Ref<ZoString> format;
    {
        // Both are taken in one locked step, so they belong together, and the coder then runs
        // without the lock.
        std::lock_guard lock(lock_);
        zone = zone_;
        format = format_;
    }
    const double t = t_;
    if (coder->allowsKeyedCoding()) {
        coder->encodeDouble(t, "ZO.time");
        coder->encodeObject(zone, "ZO.timeZone");
        // Left out when unset, so a date with the default format still has none of its own after
        // decoding.
        if (format) coder->encodeObject(format, "ZO.calendarFormat");
    } else {
        coder->encodeValueOfType("d", &t);
        coder->encodeObject(zone);
        // Without keys the order is time, zone, format, and a null format is still written to keep
        // the reader in step.
        coder->encodeObject(format);
    }
}

Ref<ZoObject> ZoCalendarDate::initWithCoder(ZoCoder* coder) {
    double t = 0;
    Ref<ZoObject> zone, format;
    if (coder->allowsKeyedCoding()) {
        t = coder->decodeDoubleForKey("ZO.time");
        zone = coder->decodeObjectForKey("ZO.timeZone");
        format = coder->decodeObjectForKey("ZO.calendarFormat");
    } else {
        coder->decodeValueOfType("d", &t);
        zone = coder->decodeObject();
        format = coder->decodeObject();
    }
    // A missing zone or format is accepted, but an object of the wrong class raises.
    if ((zone && !cast<ZoTimeZone>(zone.get())) || (format && !cast<ZoString>(format.get()))) {
        ZoException::raise(ZoInvalidUnarchiveOperationException, "a calendar date with a bad zone or format");
    }
    // NaN and infinity are refused here because unixSeconds() would quietly turn them into a limit
    // date.
    if (!std::isfinite(t)) ZoException::raise(ZoInvalidUnarchiveOperationException, "a calendar date without a time");
    t_ = t;
    std::lock_guard lock(lock_);
    // A missing zone becomes GMT and not the default zone, so the archive reads the same whatever
    // the default is.
    zone_ = zone ? static_ref_cast<ZoTimeZone>(zone) : ZoTimeZone::timeZoneWithName("GMT");
    if (format) format_ = ZoString::stringWithString(static_cast<ZoString*>(format.get()));
    return self();
}

}  // namespace zo
