/*
 * Adds the calendar side to the line reader and writer of CommonParser. The base reads or writes
 * content lines and finds the handler of each property by name in callbackTable(), which here
 * answers with this class's own table. Reading handlers turn a line's bytes into record values,
 * and writing handlers work from the record handed to the base. Handlers take no context of their
 * own, so zone, kind of item and reference date pass between them as members, next to the phone's
 * settings. A parser therefore works on one item at a time, and comes from initWithPhone, which
 * sets it up first.
 */
#pragma once
// vCalendar 1.0 text of one event or to-do to a sync record and back: dates,
// TZ and DAYLIGHT, alarms, exception dates, RRULE texts, the phone's
// settings and capability description.

#include <string>
#include <unordered_set>
#include <vector>

#include "formats/CommonParser.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoTimeZone.hpp"

namespace formats {

// Result codes of the calendar steps, beside the base's.
enum : int {
    // The numbers go on after the base's highest code, 10. Both sets travel through the same int
    // results, so a number used twice would make two failures look alike.
    kVCalUnknownEntity = 11,
    kVCalBadAlarm = 12,
    kVCalBadRRule = 13,
    kVCalRRuleNotWritable = 14,
};

// All-day formats (index of the name table) and date time formats.
enum : int {
    // Since these values are positions in a list of names, a new format has to be added to the
    // list and here at the same place, or a name from the context would select another format.
    kAllDayNone = 0, kAllDayWithoutTime = 1, kAllDayOMA = 2, kAllDayMidnight = 3, kAllDayCategories = 4,
    kAllDayFromMidnightTo235900 = 5, kAllDayCategoriesAndMidnight = 6,
};
enum : int {
    kTimeFormatDate = 0, kTimeFormatDateOnly = 1, kTimeFormatMidnight = 2, kTimeFormatMidnightLocal = 3,
    kTimeFormat240000 = 4, kTimeFormat235900 = 5, kTimeFormat235959 = 6,
};

// What the event transformer asks of a vCalendar parser before it writes
// all-day events and recurrences; it checks a parser answers this first.
class VCalParserExternal {
public:
    // This interface is not a ZoObject and carries no reference count, so a pointer of this type
    // does not keep the parser alive. Whoever holds one also needs a Ref to the parser.
    virtual ~VCalParserExternal() = default;
    // Whether the phone keeps all-day events as such.
    virtual bool supportsADE() const = 0;
    // Whether the phone's recurrence settings can express the rule; changes
    // none of its arguments.
    virtual bool deviceHandleRule(zo::ZoDictionary* rule, zo::ZoDictionary* event, zo::ZoArray* extraProperties,
                                  zo::ZoDictionary* originalEvent) = 0;
};

class VCalParser : public CommonParser, public VCalParserExternal {
    ZO_DECLARE_CLASS(VCalParser)
public:
    // A parser for the phone and its context's settings; none when the
    // settings cannot be applied or the base set-up fails (logged).
    static zo::Ref<VCalParser> initWithPhone(FormatsPhone* phone, zo::ZoDictionary* context);

    // The record of the one event or to-do in the text; none for text that
    // is not vCalendar 1.0 or holds neither (logged). Bad values are
    // skipped, never a failure of the whole item.
    zo::Ref<zo::ZoDictionary> parseData(zo::ZoData* data) override;
    // The record as vCalendar 1.0 text; none when the record cannot be
    // written for this phone (logged).
    zo::Ref<zo::ZoData> dumpDataFromObject(zo::ZoDictionary* object) override;
    // Whether the phone takes all-day events.
    bool supportsADE() const override;

    // Settings; the context's keys reach them by name.
    void setAllDayEventFormat(zo::ZoString* name);
    void setAllDayEventWithEndDateAt235959(bool on) { _allDayEventWithEndDateAt235959 = on; }
    void setAllDayCategories(zo::ZoArray* v);
    void setTimedCategories(zo::ZoArray* v);
    void setBirthdayCategories(zo::ZoArray* v);
    void setRecurrentCategories(zo::ZoArray* v);
    void setForceCategories(zo::ZoString* v);
    void setPriorityMax(zo::ZoNumber* v);
    // This flag and the next are stored independently: turning one on does not turn the other off.
    // The two exception date flags below work the same way.
    void setSetUntilTimeWithStartTime(bool on) { _setUntilTimeWithStartTime = on; }
    void setSetUntilTimeWithEndTime(bool on) { _setUntilTimeWithEndTime = on; }
    void setUntilDateInLocal(bool on) { _untilDateInLocal = on; }
    void setSetExDateTimeWithStartTime(bool on) { _setExDateTimeWithStartTime = on; }
    void setSetExDateTimeWithEndTime(bool on) { _setExDateTimeWithEndTime = on; }
    void setExDatesInLocal(bool on) { _exDatesInLocal = on; }
    void setSwapAudioAndDisplayAlarms(bool on) { _swapAudioAndDisplayAlarms = on; }
    void setDueDateAtMidnight(bool on) { _dueDateAtMidnight = on; }
    // The context's word for this setting differs from the field's: it sets what
    // supportsGMTDates() answers and leaves _supportsTZ, which concerns TZ lines, as it was.
    void setHasTimeZone(bool on) { _supportsGMTDates = on; }
    void setTodoPropertyNameMapping(zo::ZoDictionary* mapping);
    void setBirthdayEventAtMidnight(zo::ZoObject* ignored);

    // What the phone and the settings made of the parser.
    int allDayEventFormat() const { return _allDayEventFormat; }
    int priorityMax() const { return _priorityMax; }
    bool supportsTZ() const { return _supportsTZ; }
    bool supportsDAYLIGHT() const { return _supportsDAYLIGHT; }
    bool supportsGMTDates() const { return _supportsGMTDates; }
    // A boolean setting by its context key; false for an unknown key.
    bool flagNamed(const char* key) const;

    // Leaves the tables as null references and _vCalProp2TresselKey null, so a parser made
    // directly is not ready to read or write. Use initWithPhone to get one that is.
    VCalParser() = default;

protected:
    // The steps of reading and writing (tests reach them through
    // src/VCalParserSteps.hpp).
    zo::Ref<zo::ZoMutableDictionary> initCapabilities() override;
    // vCalendar 1.0 lets a parameter appear as a bare value, as in "SUMMARY;QUOTED-PRINTABLE:",
    // where the name ENCODING is left out. The word is given as pointer and length and need not
    // end in a zero byte.
    zo::Ref<zo::ZoString> getParamNameForWellKnownValue(const std::uint8_t* bytes, std::uint32_t length,
                                                         bool beNice) const override;
    // Handlers are found by text, such as "parseClbDTSTARTWithParameters:andValue:", so a new
    // handler has no effect until it is entered under its key. The table stores pointers to
    // members of CommonParser; methods of this class need a static_cast to fit, which holds only
    // while the table is used on a VCalParser.
    static const CallbackTable& vcalCallbackTable();
    const CallbackTable& callbackTable() const override { return vcalCallbackTable(); }
    bool parsedDateHadNoTime() const { return _parsedDateHadNoTime; }
    bool parsedDateTimeIs240000() const { return _parsedDateTimeIs240000; }

    // Reading.
    int parseVCal();
    int parseCalEntity();
    // The filter turns the line's text into the value to store. It must match this exact
    // signature, which is why several mappings and date readers below return a plain ZoObject.
    int parseSimpleValue(zo::ZoData* value, zo::ZoDictionary* params, const char* vCalProp,
                         zo::Ref<zo::ZoObject> (VCalParser::*filter)(zo::ZoString*));
    int parseAlarmValue(zo::ZoData* value, int type, zo::ZoDictionary* params, const char* vCalProp);
    zo::Ref<zo::ZoMutableDictionary> parseAlarmParts(zo::ZoString* text, int type);
    void postParsing();

    // The handlers share this shape because the table stores them as one pointer type. The value
    // comes as bytes, since the charset needed to read it as text is named in the parameters.
    int parseClbSUMMARYWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbDESCRIPTIONWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbLOCATIONWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbURLWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbSTATUSWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbCLASSWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbPRIORITYWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbDTSTARTWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbDTENDWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbDUEWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbCOMPLETEDWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbEXDATEWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbRRULEWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbAALARMWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbDALARMWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbMALARMWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbTZWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbDAYLIGHTWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbEXRULEWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbRDATEWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbVERSIONWithParameters(zo::ZoDictionary* p, zo::ZoData* v);
    int parseClbPRODIDWithParameters(zo::ZoDictionary* p, zo::ZoData* v);

    // Value mappings.
    zo::Ref<zo::ZoObject> mapTLStatusFromStatus(zo::ZoString* text);
    zo::Ref<zo::ZoObject> mapTLClassFromClass(zo::ZoString* text);
    zo::Ref<zo::ZoObject> mapTLPriorityFromPriority(zo::ZoString* text);
    zo::Ref<zo::ZoString> mapStatusFromTLStatus(zo::ZoObject* value);
    zo::Ref<zo::ZoString> mapClassFromTLClass(zo::ZoObject* value);
    zo::Ref<zo::ZoString> mapPriorityFromTLPriority(zo::ZoObject* value);
    static const zo::ZoString* getTresselAlarmTriggerKeyForType(int type);
    static const zo::ZoString* getTresselAlarmIntervalKeyForType(int type);

    // Dates and zones.
    zo::Ref<zo::ZoCalendarDate> parseDate(zo::ZoString* text, bool setMiddayGMT, bool ignoreTZ);
    // Returns ZoObject instead of ZoCalendarDate so that its address fits the filter of
    // parseSimpleValue; the compiler picks this overload by the filter's type.
    zo::Ref<zo::ZoObject> parseDate(zo::ZoString* text) { return parseDate(text, false, false); }
    // Asks for midday GMT because noon stays on the same calendar day in nearly every zone: 12:00
    // GMT is 01:00 at eleven hours west and 23:00 at eleven hours east. Midnight GMT would fall on
    // the day before anywhere west.
    zo::Ref<zo::ZoObject> parseAllDayDate(zo::ZoString* text) { return parseDate(text, true, false); }
    // A zone with daylight rules has no single offset, so the date decides. With a TZ one hour
    // east and a DAYLIGHT period two hours east over the summer, a July date belongs at two hours
    // and a January date at one.
    zo::Ref<zo::ZoTimeZone> computeFixedTimeZoneForDate(const zo::ZoCalendarDate* date, zo::ZoTimeZone* tz,
                                                        zo::ZoArray* daylights) const;
    zo::Ref<zo::ZoString> genDate(zo::ZoCalendarDate* date, int timeFormat, bool forceInLocal);
    zo::Ref<zo::ZoString> genDate(zo::ZoCalendarDate* date, int timeFormat) { return genDate(date, timeFormat, false); }
    zo::Ref<zo::ZoString> genDate(zo::ZoObject* date);
    static int getDTSTARTTimeFormatForAllDayFormat(int format);
    // Unlike its DTSTART counterpart this is not static: the end of an all-day event can depend on
    // the parser's settings as well as on the format.
    int getDTENDTimeFormatForAllDayFormat(int format) const;
    // `ok` (when given) is false for a malformed or out-of-range text.
    static int parseTimeZone(const zo::ZoString* text, bool* ok = nullptr);
    // Offsets count seconds: five and a half hours east is 5 * 3600 + 30 * 60 = 19800. Zero is a
    // real offset, GMT, so parseTimeZone needs its `ok` flag to report a bad text.
    static zo::Ref<zo::ZoString> genTZValueForOffset(int seconds);
    zo::Ref<zo::ZoDictionary> parseDaylight(zo::ZoString* text);
    bool supportsTZForCurrentVCal() const;
    // A zone's offset and daylight periods change over the years, so both this and the DAYLIGHT
    // writer need a date to say which ones apply.
    int genTZForRefDate(zo::ZoCalendarDate* date);
    int genDAYLIGHTForRefDate(zo::ZoCalendarDate* date);
    static zo::Ref<zo::ZoArray> parseDuration(const zo::ZoString* text);
    zo::Ref<zo::ZoString> genDuration(zo::ZoNumber* seconds);
    static zo::Ref<zo::ZoArray> getDurationArrayFromNumber(zo::ZoNumber* seconds, zo::ZoCalendarDate* date);
    // The date is needed because months and years differ in length: one month counted from 1
    // January is 31 days, 2678400 seconds, but from 1 February of a common year 28 days, 2419200
    // seconds.
    static zo::Ref<zo::ZoNumber> getDurationNumberFromArray(zo::ZoArray* amounts, zo::ZoCalendarDate* date);
    zo::Ref<zo::ZoObject> parseInt(zo::ZoString* text);
    zo::Ref<zo::ZoString> genInt(zo::ZoObject* number);

    // Recurrence rule text.
    zo::Ref<zo::ZoMutableDictionary> parseRRule(zo::ZoString* text);
    // The two overloads read different tokens of a rule. In "W2 TU TH #10" the first form fits
    // "W2", frequency weekly and interval 2, and the second fits "#10", a count of 10. In
    // vCalendar 1.0 a count of 0 means without end.
    static bool parseRRulePart(const zo::ZoString* token, int* frequency, int* interval);
    static bool parseRRulePart(const zo::ZoString* token, int* count);
    zo::Ref<zo::ZoMutableDictionary> getRecurrenceForFrequency(int code, int interval, zo::ZoArray* modifiers,
                                                               zo::ZoCalendarDate* endDate, int count);
    int genClbRRULEList();
    zo::Ref<zo::ZoString> genRRULEWithFrequency(int code, int interval, zo::ZoArray* modifiers,
                                                zo::ZoCalendarDate* endDate, int count);
    // Protected here but public in VCalParserExternal, so outside callers reach it through a
    // pointer to that interface.
    bool deviceHandleRule(zo::ZoDictionary* rule, zo::ZoDictionary* event, zo::ZoArray* extraProperties,
                          zo::ZoDictionary* originalEvent) override;
    bool isBirthdayEvent(zo::ZoDictionary* event, zo::ZoArray* rawProperties) const;

    // Writing.
    int preGeneration();
    // The calendar's own lines, TZ and DAYLIGHT among them, stand before the entity in the text,
    // so what they depend on must be settled before the first line is written.
    int genVCal();
    int genCalProps();
    int genCalEntity();
    // The writing handlers take no arguments because GenCallback allows none: the record is the
    // base's _objToDump and the text gathers in _genData.
    int genClbDTSTART();
    int genClbDTEND();
    int genClbCOMPLETED();
    int genClbDUE();
    int genClbCLASS();
    int genClbSTATUS();
    int genClbPRIORITY();
    // The List ending is part of the key a writing handler may be found by, so renaming such a
    // method means changing its table entry too.
    int genClbAALARMList();
    int genClbDALARMList();
    int genClbMALARMList();
    int genClbEXDATEList();
    int genClbSUMMARY();
    int genClbDESCRIPTION();
    int genClbLOCATION();
    int genClbURL();
    int genAlarmType(int type, const char* vCalProp);
    int genVCalRawItems(zo::ZoArray* raw);
    zo::Ref<zo::ZoMutableArray> changeRawItems(zo::ZoArray* raw, const char* propName, zo::ZoArray* removeValues,
                                               bool removeAll, zo::ZoArray* defaults);

    // Set-up is separate from the constructor so that it can report failure. This class's tables
    // have to exist before initBase runs, as the context's settings may be names to look up in
    // them.
    bool setUp(FormatsPhone* phone, zo::ZoDictionary* context);
    static void registerVCalContextKeys();
    zo::Ref<zo::ZoMutableString> valueText(zo::ZoDictionary* params, zo::ZoData* value, bool unescape, int* code);
    zo::Ref<zo::ZoTimeZone> phoneZone() const;
    zo::ZoString* keyFor(const char* prop) const;
    int genDateProp(const char* prop, zo::ZoCalendarDate* date, int format);
    int genTextProp(const char* prop, bool escape);
    zo::Ref<zo::ZoArray> rawCategoryValues(zo::ZoArray* raw) const;

    // Events and to-dos have separate mappers, since the phone hands them out by attribute and
    // entity name together.
    zo::Ref<FormatsMapping> _mapperEventStatus, _mapperTaskStatus, _mapperEventClassification,
        _mapperTaskClassification, _mapperEventPriority, _mapperTaskPriority;
    zo::Ref<zo::ZoDictionary> _vCalWeekDay2Tressel, _tresselWeekDay2vCal;
    zo::Ref<zo::ZoDictionary> _vCalStatus2TresselEvent, _tresselEventStatus2vCal, _vCalStatus2TresselTask,
        _tresselTaskStatus2vCal;
    zo::Ref<zo::ZoDictionary> _vCalProp2TresselEventKey, _vCalProp2TresselTaskKey;
    // Does not own its dictionary; it can follow the kind of item by pointing at the event table
    // or the to-do table above, which hold the references.
    zo::ZoDictionary* _vCalProp2TresselKey = nullptr;
    zo::Ref<zo::ZoArray> _vCalAlarmPartsDesc;
    // Lookups compare exact bytes, so a word has to be in the same letter case as the entries
    // before it is looked up.
    std::unordered_set<std::string> _wellKnownTypes, _wellKnownValues;
    zo::Ref<zo::ZoArray> _allDayEventFormats;
    zo::Ref<zo::ZoArray> _vCalPropGenerated;
    zo::Ref<zo::ZoObject> _curTriggerDate;
    bool _isTodo = false;
    bool _isRecurrent = false;
    // This and _refTZ are plain pointers that keep nothing alive. They may be used only while the
    // date and zone they point at are held elsewhere.
    zo::ZoCalendarDate* _refDate = nullptr;
    zo::ZoTimeZone* _refTZ = nullptr;
    zo::Ref<zo::ZoTimeZone> _tz;
    zo::Ref<zo::ZoMutableArray> _daylights;
    // What a parsed date cannot tell by itself: 24:00:00 and 00:00:00 of the next day are the same
    // moment. A later parse can change both flags, so read them right after the date they concern.
    bool _parsedDateHadNoTime = false;
    bool _parsedDateTimeIs240000 = false;
    bool _isAllDayEvent = false;
    bool _dueDateIsDateOnly = true;
    bool _untilDateIsDateOnly = true;
    bool _exDatesAreDateOnly = true;
    bool _completionDateIsDateOnly = false;
    bool _allDayInLocalDateTime = false;
    bool _genLocalDatesForCurrentVCal = false;
    bool _hasEvent = false;
    bool _hasTask = false;
    // The recurrence settings start out permissive: the flags for what is supported are true and
    // the "Only" flags are false. A phone that gives no settings is thus not restricted by these
    // flags.
    bool _vCalExDatesSupport = true;
    // A null reference can stand for no limit given, which a plain number could not tell apart
    // from a limit of 0.
    zo::Ref<zo::ZoNumber> _vCalRecMaxExDatesNb;
    zo::Ref<zo::ZoString> _vCalRecWeekStartDay;
    bool _vCalRecOnlyForever = false;
    bool _vCalRecDropIfUseless = false;
    bool _vCalRecDaily = true;
    zo::Ref<zo::ZoArray> _vCalRecDailyInterval;
    bool _vCalRecWeekly = true;
    zo::Ref<zo::ZoArray> _vCalRecWeeklyInterval;
    bool _vCalRecWeeklyWithWeekDay = true;
    bool _vCalRecWeeklyOnlyOneWeekDay = false;
    // Stricter than allowing one weekday. For an event starting on a Tuesday, a weekly rule on
    // Thursday names one weekday but not the start's.
    bool _vCalRecWeeklyOnlyOnStartDateWeekDay = false;
    zo::Ref<zo::ZoArray> _vCalRecMonthlyInterval;
    // By position means a weekday's place in the month, such as the first Tuesday; by day, further
    // down, means a day number such as the 15th.
    bool _vCalRecMonthlyByPos = true;
    bool _vCalRecMonthlyByPosOnlyOneWeekDay = false;
    bool _vCalRecMonthlyByPosOnlyOnStartDateWeekDay = false;
    bool _vCalRecMonthlyByDay = true;
    bool _vCalRecMonthlyByDayWithMonthDay = true;
    bool _vCalRecMonthlyByDayOnlyOneMonthDay = false;
    bool _vCalRecMonthlyByDayOnlyOnStartDateMonthDay = false;
    bool _vCalRecYearlyByMonth = true;
    zo::Ref<zo::ZoArray> _vCalRecYearlyByMonthInterval;
    bool _vCalRecYearlyByMonthWithMonthNumber = true;
    bool _vCalRecYearlyByMonthOnlyOneMonthNumber = false;
    bool _vCalRecYearlyByMonthOnlyOnStartDateMonthNumber = false;
    int _allDayEventFormat = 0;
    bool _allDayEventWithEndDateAt235959 = false;
    zo::Ref<zo::ZoArray> _allDayCategories, _timedCategories, _birthdayCategories, _recurrentCategories;
    zo::Ref<zo::ZoString> _forceCategories;
    int _priorityMax = 3;
    bool _supportsGMTDates = false;
    // Off at first, while the three flags after it are on: they narrow TZ support by kind of item
    // and do not grant it.
    bool _supportsTZ = false;
    bool _supportsTZInRecurrentEvents = true;
    bool _supportsTZInRegularEvents = true;
    bool _supportsTZInTodo = true;
    bool _supportsDAYLIGHT = true;
    int _maxDAYLIGHTNumber = 0;
    bool _setAllDayTimeWithAlarmTime = false;
    bool _setUntilTimeWithStartTime = false;
    bool _setUntilTimeWithEndTime = false;
    bool _untilDateInLocal = false;
    bool _setExDateTimeWithStartTime = false;
    bool _setExDateTimeWithEndTime = false;
    bool _exDatesInLocal = false;
    bool _swapAudioAndDisplayAlarms = false;
    bool _dueDateAtMidnight = false;
    // The base has room for one pair of name maps, so a to-do's pair has to take its place for a
    // while. The saved pair must be put back afterwards, or the next event would get to-do names.
    zo::Ref<zo::ZoMutableDictionary> _mapTodoFromPhonePropName, _mapTodoToPhonePropName;
    // The base's maps while a to-do's maps stand in for them.
    zo::Ref<zo::ZoMutableDictionary> _savedFromMap, _savedToMap;
    bool _settingsApplied = false;
    // What the TZ and DAYLIGHT lines of the item being written say, so that
    // its local times are written at the offsets they are read back with.
    struct WrittenPeriod { double start, end; int offset; };
    bool _writingTZ = false;
    int _writtenStdOffset = 0;
    // A reader knows just the periods written, not the zone's full rules. If the last one ends in
    // 2025, a time in summer 2026 must be written at _writtenStdOffset, or it would come back an
    // hour off where daylight time adds an hour.
    std::vector<WrittenPeriod> _writtenDaylights;
    zo::Ref<zo::ZoTimeZone> localZoneFor(double moment1970) const;
};

}  // namespace formats
