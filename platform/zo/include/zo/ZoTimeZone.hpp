#pragma once
// Time zones: named zones from the system's zone files, fixed offsets, the
// computer's zone and the local-zone stand-in that follows it.

#include <memory>
#include <string_view>
#include <vector>

#include "zo/ZoCoder.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoString.hpp"
#include "zo/TimeZoneRules.hpp"

namespace zo {

class ZoArray;

// One offset change of a zone: from `moment` (whole seconds since
// 1970-01-01 GMT) on, `offset` seconds east of GMT hold.
struct ZoTimeZoneOffsetChange {
    std::int64_t moment = 0;
    ZoInteger offset = 0;
    bool isDaylightSavingTime = false;
    std::string abbreviation;
    bool operator==(const ZoTimeZoneOffsetChange&) const = default;
};

class ZoTimeZone : public ZoObject, public ZoCoding {
    ZO_DECLARE_CLASS(ZoTimeZone)
public:
    // GMT; for decoding.
    ZoTimeZone();
    explicit ZoTimeZone(std::shared_ptr<const tz::ZoneData> data);

    // None for a name the system does not know. "GMT" and "UTC" are always
    // known, as are the fixed-offset names ("GMT+0100"). A name that is no
    // zone but a common abbreviation gives the zone of the abbreviation.
    static Ref<ZoTimeZone> timeZoneWithName(const ZoString* name);
    static Ref<ZoTimeZone> timeZoneWithName(std::string_view name);
    // By the table of common abbreviations ("GMT", "UTC", "PST", "CET"...,
    // see abbreviationDictionary) or a fixed-offset name; none for others.
    static Ref<ZoTimeZone> timeZoneWithAbbreviation(const ZoString* abbreviation);
    // Abbreviation to zone name, sorted by abbreviation.
    static Ref<ZoDictionary> abbreviationDictionary();
    // None for offsets of a day or more either way.
    static Ref<ZoTimeZone> timeZoneForSecondsFromGMT(ZoInteger seconds);

    // The computer's zone, read once (TZ, else /etc/localtime) until reset.
    static Ref<ZoTimeZone> systemTimeZone();
    static void resetSystemTimeZone();
    // The zone in which dates are shown when none is given: the system's
    // unless set (tests set it).
    static Ref<ZoTimeZone> defaultTimeZone();
    static void setDefaultTimeZone(ZoTimeZone* zone);
    // A zone that is always the default zone of the moment it is asked.
    static Ref<ZoTimeZone> localTimeZone();

    // Every zone name of the system in a stable order (sorted).
    static Ref<ZoArray> knownTimeZoneNames();

    Ref<ZoString> name() const;
    ZoInteger secondsFromGMT() const;
    ZoInteger secondsFromGMTForDate(const ZoDate* date) const;
    Ref<ZoString> abbreviation() const;
    Ref<ZoString> abbreviationForDate(const ZoDate* date) const;
    bool isDaylightSavingTime() const;
    bool isDaylightSavingTimeForDate(const ZoDate* date) const;
    // How far daylight saving moves the clock at that date (0 outside it).
    ZoTimeInterval daylightSavingTimeOffsetForDate(const ZoDate* date) const;
    // None when the zone changes no more.
    Ref<ZoDate> nextDaylightSavingTimeTransitionAfterDate(const ZoDate* date) const;

    // The zone's offset changes with from <= moment <= to, earliest first
    // (seconds since 1970). The rules of the zone file run on without end,
    // so the list is always asked for a span.
    std::vector<ZoTimeZoneOffsetChange> offsetChangesBetween(std::int64_t from, std::int64_t to) const;

    bool isEqualToTimeZone(const ZoTimeZone* other) const;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override;
    // "Europe/Paris (CET) offset 3600"
    Ref<ZoString> description() const override;
    Ref<ZoObject> copy() const override { return self(); }

    // Archived as "ZO.name" and, for a zone that its name alone would not
    // bring back (read from a file outside the zone folder), the zone file
    // as "ZO.data". Decoding a name the system does not know raises
    // ZoInvalidUnarchiveOperationException.
    void encodeWithCoder(ZoCoder* coder) const override;
    Ref<ZoObject> initWithCoder(ZoCoder* coder) override;

    // The rules behind the zone (for the local zone, those of the moment).
    virtual std::shared_ptr<const tz::ZoneData> zoneData() const { return data_; }

private:
    std::shared_ptr<const tz::ZoneData> data_;
};

// The class of localTimeZone: it has no rules of its own.
class ZoLocalTimeZone : public ZoTimeZone {
    ZO_DECLARE_CLASS(ZoLocalTimeZone)
public:
    std::shared_ptr<const tz::ZoneData> zoneData() const override;
    Ref<ZoString> description() const override;
    // Archived by class alone; decoded as the local zone itself.
    void encodeWithCoder(ZoCoder*) const override {}
    Ref<ZoObject> initWithCoder(ZoCoder*) override { return localTimeZone(); }
};

}  // namespace zo
