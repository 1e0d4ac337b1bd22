// vCalendar 1.0: the writing side.
#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "VCalSupport.hpp"
#include "VCalTZPeriods.hpp"
#include "formats/VCalParser.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace formats {

namespace {
// Writes one calendar record as vCalendar 1.0 text into _genData. dumpDataFromObject clears the
// state of the last record and runs genVCal, where preGeneration sorts out the kind of record, its
// reference date and the zone before anything is written. The TZ and DAYLIGHT lines come next,
// since the dates written after them depend on what they announced, then the mapped properties and
// last the raw ones. The genClb methods look up their value through keyFor and end in genItem,
// answering kParseNotFound when the record has no such value.
void append(ZoMutableData* d, const char* s) { d->appendBytes(s, std::char_traits<char>::length(s)); }
bool boolOf(ZoObject* o) {
    auto* n = cast<ZoNumber>(o);
    return n && n->boolValue();
}
}  // namespace

Ref<ZoData> VCalParser::dumpDataFromObject(ZoDictionary* object) {
    // The parser is used for more than one record, so what the last one left is cleared here; old
    // periods in _writtenDaylights would otherwise shift local times.
    _curTriggerDate = nullptr;
    _isAllDayEvent = _isRecurrent = false;
    _refDate = nullptr;
    _refTZ = nullptr;
    _writingTZ = false;
    _writtenStdOffset = 0;
    _writtenDaylights.clear();
    // This is the starting value; preGeneration can still turn it on for an all-day event.
    _genLocalDatesForCurrentVCal = !_supportsGMTDates;
    setObjToDump(object);
    QLO_LOG_RECORD("vCal to generate:\n%@", object);
    int code = genVCal();
    // Puts back the property-name maps that preGeneration exchanged for a task. It is done before
    // the code is tested, so a failed task does not leave its maps to the next record.
    if (_savedFromMap || _savedToMap) {
        _mapFromPhonePropName = _savedFromMap;
        _mapToPhonePropName = _savedToMap;
        _savedFromMap = _savedToMap = nullptr;
    }
    _refDate = nullptr;
    _refTZ = nullptr;
    if (code != kParseOK) {
        QLO_LOG("Failed to generate vCal (%d)", code);
        return nullptr;
    }
    QLO_LOG_RECORD("vCal generated:\n%@", ZoString::stringWithUTF8String(_genData->view()));
    return _genData;
}

// Has to run before any output: it sets _isTodo, _isAllDayEvent, _isRecurrent, the key map,
// _refDate and _refTZ, which the later steps read. The alarm times are applied before the alarms
// are swapped, so AALARM and DALARM still have their original meaning there.
int VCalParser::preGeneration() {
    // Two tweaks change top-level values: they work on a copy of the top
    // level, so the caller's record stays as it was.
    Ref<ZoMutableDictionary> writable;
    if (_setAllDayTimeWithAlarmTime || _swapAudioAndDisplayAlarms) {
        writable = ZoMutableDictionary::dictionaryWithDictionary(_objToDump);
        _objToDump = writable;
    }
    // Taken after the copy has replaced _objToDump, so a value set through "writable" is seen when
    // read through "rec".
    ZoDictionary* rec = _objToDump.get();
    _isAllDayEvent = boolOf(rec->objectForKey(HarloAttribute_Calendars_Event_AllDay));
    auto* entity = cast<ZoString>(rec->objectForKey(HarloRecordEntityNameKey));
    if (entity && entity->isEqual(HarloEntity_Calendars_Event)) {
        _isTodo = false;
        _vCalProp2TresselKey = _vCalProp2TresselEventKey;
        _refDate = cast<ZoCalendarDate>(rec->objectForKey(HarloAttribute_Calendars_Event_StartDate));
        // An all-day event gets no _refTZ; genDate then builds its times in the phone's zone.
        if (_refDate && !_isAllDayEvent) _refTZ = _refDate->timeZone().get();
    } else if (entity && entity->isEqual(HarloEntity_Calendars_Task)) {
        _isTodo = true;
        _vCalProp2TresselKey = _vCalProp2TresselTaskKey;
        _refDate = cast<ZoCalendarDate>(rec->objectForKey(HarloAttribute_Calendars_Task_DueDate));
        // The completion date stands in when there is no due date. A date that is meant as a day
        // only gives no zone.
        if (_refDate) {
            if (!_untilDateIsDateOnly) _refTZ = _refDate->timeZone().get();
        } else {
            _refDate = cast<ZoCalendarDate>(rec->objectForKey(HarloAttribute_Calendars_Task_CompletionDate));
            if (_refDate && !_completionDateIsDateOnly) _refTZ = _refDate->timeZone().get();
        }
        // The maps are saved only when none are saved yet; a second exchange would save the task
        // maps as the originals.
        if (_mapTodoToPhonePropName && !_savedFromMap && !_savedToMap) {
            _savedFromMap = _mapFromPhonePropName;
            _savedToMap = _mapToPhonePropName;
            _mapFromPhonePropName = _mapTodoFromPhonePropName;
            _mapToPhonePropName = _mapTodoToPhonePropName;
        }
    } else {
        QLO_LOG("Damned, unknown vCal entity type !");
        return kVCalUnknownEntity;
    }
    if (!_supportsTZ && _refTZ && !_refTZ->isEqual(phoneZone()))
        QLO_LOG("Received an event or task expressed in another TZ than device TZ, but device doesn't support TZ property: %@",
                rec);
    auto* rules = cast<ZoArray>(rec->objectForKey(HarloRelationship_Calendars_Event_Recurrences));
    _isRecurrent = rules && rules->count() > 0;
    if (_isAllDayEvent && _setAllDayTimeWithAlarmTime) {
        auto first = [&](const ZoString* key) -> ZoDictionary* {
            auto* l = cast<ZoArray>(rec->objectForKey(key));
            return l && l->count() ? cast<ZoDictionary>(l->objectAtIndex(0)) : nullptr;
        };
        // The first audio alarm decides, and the first display alarm only when there is none.
        ZoDictionary* alarm = first(keyFor("AALARM"));
        if (!alarm) alarm = first(keyFor("DALARM"));
        if (alarm) {
            auto* start = cast<ZoCalendarDate>(rec->objectForKey(HarloAttribute_Calendars_Event_StartDate));
            auto* end = cast<ZoCalendarDate>(rec->objectForKey(HarloAttribute_Calendars_Event_EndDate));
            Ref<ZoCalendarDate> trigger = cast<ZoCalendarDate>(alarm->objectForKey(HarloAttribute_Calendars_AudioAlarm_Triggerdate));
            auto* duration = cast<ZoNumber>(alarm->objectForKey(HarloAttribute_Calendars_AudioAlarm_Triggerduration));
            if (!trigger && duration && start) {
                // An alarm with only a duration gets its moment from the start date: a start at
                // 00:00 and 32400 seconds give 09:00. The start's zone is set because the hour and
                // minute are read from the trigger below.
                trigger = ZoCalendarDate::dateWithTimeIntervalSinceReferenceDate(start->timeIntervalSinceReferenceDate() +
                                                                                duration->doubleValue());
                trigger->setTimeZone(start->timeZone());
            }
            if (!trigger) {
                QLO_LOG("No alarm duration for : %@", alarm);
            } else {
                auto at = [&](ZoCalendarDate* day) {
                    // The day comes from the event and the time and zone from the alarm: 5 May
                    // with an alarm at 09:00 becomes 5 May 09:00.
                    return ZoCalendarDate::dateWithYear(day->yearOfCommonEra(), day->monthOfYear(), day->dayOfMonth(),
                                                        trigger->hourOfDay(), trigger->minuteOfHour(),
                                                        trigger->secondOfMinute(), trigger->timeZone());
                };
                if (start) {
                    QLO_LOG("Replacing StartDate time (%@) by Alarm time (%@)", start, trigger);
                    writable->setObject(at(start), HarloAttribute_Calendars_Event_StartDate);
                }
                if (end) {
                    QLO_LOG("Replacing EndDate time (%@) by Alarm time (%@)", end, trigger);
                    writable->setObject(at(end), HarloAttribute_Calendars_Event_EndDate);
                }
                // _refDate still points to the old start, so it is read again after the change.
                if (!_isTodo) _refDate = cast<ZoCalendarDate>(rec->objectForKey(HarloAttribute_Calendars_Event_StartDate));
            }
        }
    }
    if (_isAllDayEvent && _allDayInLocalDateTime) _genLocalDatesForCurrentVCal = true;
    // "writable" is not null here, because this same flag made the copy above.
    if (_swapAudioAndDisplayAlarms) vcal::swapAlarms(writable, keyFor("AALARM"), keyFor("DALARM"));
    return kParseOK;
}

// On a failure part of the text may already be in _genData; dumpDataFromObject then returns null
// and does not hand it out.
int VCalParser::genVCal() {
    int code = preGeneration();
    if (code != kParseOK) return code;
    append(_genData, "BEGIN:VCALENDAR\r\n");
    genCalProps();
    code = genCalEntity();
    if (code != kParseOK) return code;
    append(_genData, "END:VCALENDAR");
    return kParseOK;
}

int VCalParser::genCalProps() {
    append(_genData, "VERSION:1.0\r\n");
    if (supportsTZForCurrentVCal() && _refDate && _refDate->timeZone()) {
        // Set before the lines are written, since genDAYLIGHTForRefDate reads it.
        _writtenStdOffset = standardOffset(_refDate->timeZone());
        if (genTZForRefDate(_refDate) == kParseOK) {
            // Turned on only once the TZ line is written, so localZoneFor does not use an offset
            // the reader was never told.
            _writingTZ = true;
            if (_supportsDAYLIGHT) genDAYLIGHTForRefDate(_refDate);
        }
    }
    return kParseOK;
}

int VCalParser::genCalEntity() {
    append(_genData, _isTodo ? "BEGIN:VTODO\r\n" : "BEGIN:VEVENT\r\n");
    int code = genItems(_vCalPropGenerated);
    if (code != kParseOK) return code;
    // Raw properties go inside the event or task, after the generated ones and before its END
    // line.
    code = genVCalRawItems(cast<ZoArray>(_objToDump->objectForKey("RawProperties")));
    if (code != kParseOK) return code;
    append(_genData, _isTodo ? "END:VTODO\r\n" : "END:VEVENT\r\n");
    return kParseOK;
}

int VCalParser::genDateProp(const char* prop, ZoCalendarDate* date, int format) {
    if (!date) return kParseNotFound;
    auto text = genDate(date, format, false);
    return genItem(ZoStr(prop), nullptr, text, false);
}

namespace {
// A missing or empty key means the property is not mapped for this kind of record and counts as no
// date.
ZoCalendarDate* dateAt(ZoDictionary* rec, ZoString* key) {
    return key && key->length() ? cast<ZoCalendarDate>(rec->objectForKey(key)) : nullptr;
}
}  // namespace

int VCalParser::genClbDTSTART() {
    auto* d = dateAt(_objToDump, keyFor("DTSTART"));
    return genDateProp("DTSTART", d, _isAllDayEvent ? getDTSTARTTimeFormatForAllDayFormat(_allDayEventFormat) : 0);
}

int VCalParser::genClbDTEND() {
    Ref<ZoCalendarDate> d = dateAt(_objToDump, keyFor("DTEND"));
    if (!d) return kParseNotFound;
    int fmt = kTimeFormatDate;
    if (_isAllDayEvent) {
        fmt = getDTENDTimeFormatForAllDayFormat(_allDayEventFormat);
        // The two midnight formats keep the end as it is; the others name the last day itself.
        // With an end at 00:00 on 6 May, kAllDayWithoutTime writes 20240505 for 2024, while
        // kAllDayMidnight still works from 6 May.
        if (_allDayEventFormat != kAllDayMidnight && _allDayEventFormat != kAllDayCategoriesAndMidnight)
            d = d->dateByAddingYears(0, 0, -1, 0, 0, 0);
    }
    return genDateProp("DTEND", d, fmt);
}

int VCalParser::genClbCOMPLETED() { return genDateProp("COMPLETED", dateAt(_objToDump, keyFor("COMPLETED")), 0); }

int VCalParser::genClbDUE() {
    return genDateProp("DUE", dateAt(_objToDump, keyFor("DUE")), _dueDateAtMidnight ? kTimeFormatMidnight : 0);
}

int VCalParser::genClbCLASS() {
    ZoString* key = keyFor("CLASS");
    auto* v = key && key->length() ? _objToDump->objectForKey(key) : nullptr;
    if (!v) return kParseNotFound;
    // A value with no counterpart in the mapping leaves the line out and does not fail the record.
    auto text = mapClassFromTLClass(v);
    if (!text) return kParseNotFound;
    return genItem(ZoStr("CLASS"), nullptr, text, false);
}

int VCalParser::genClbSTATUS() {
    ZoString* key = keyFor("STATUS");
    auto* v = key && key->length() ? _objToDump->objectForKey(key) : nullptr;
    if (!v) return kParseNotFound;
    auto text = mapStatusFromTLStatus(v);
    if (!text) return kParseNotFound;
    return genItem(ZoStr("STATUS"), nullptr, text, false);
}

int VCalParser::genClbPRIORITY() {
    ZoString* key = keyFor("PRIORITY");
    Ref<ZoObject> v = key && key->length() ? _objToDump->objectForKey(key) : nullptr;
    if (!v) return kParseNotFound;
    // A priority held as text is made a number first, so the mapping gets the same kind of value
    // in both cases.
    if (auto* s = cast<ZoString>(v.get())) v = ZoNumber::numberWithLong(vcal::leadingInt(s->utf8()));
    auto text = mapPriorityFromTLPriority(v);
    if (!text) return kParseNotFound;
    return genItem(ZoStr("PRIORITY"), nullptr, text, false);
}

// "type" picks the list of part descriptions, and each alarm gives one line whose parts follow
// that list's order. An entry that is not a dictionary is passed over, but a part whose known
// method fails ends the whole generation with kGenEncodingFailed.
int VCalParser::genAlarmType(int type, const char* vCalProp) {
    ZoString* key = keyFor(vCalProp);
    auto* list = key && key->length() ? cast<ZoArray>(_objToDump->objectForKey(key)) : nullptr;
    if (!list) return kParseNotFound;
    auto* descs = cast<ZoArray>(_vCalAlarmPartsDesc->objectAtIndex(type));
    for (const auto& o : *list) {
        auto* alarm = cast<ZoDictionary>(o.get());
        if (!alarm) continue;
        auto value = ZoMutableString::string();
        for (ZoUInteger i = 0; i < descs->count(); ++i) {
            auto* d = cast<ZoDictionary>(descs->objectAtIndex(i));
            auto* part = alarm->objectForKey(cast<ZoString>(d->objectForKey("TresselKey")));
            Ref<ZoString> text;
            if (part) {
                auto* method = cast<ZoString>(d->objectForKey("GenMethod"));
                std::string m = method ? method->utf8() : std::string();
                // The first part is kept as the start for genDuration, which a later part may
                // call; it is cleared again after each alarm.
                if (i == 0) _curTriggerDate = part;
                bool known = m == "genDate:" || m == "genInt:" || m == "genDuration:" || m == "copyString:";
                if (known) {
                    if (m == "genDate:") text = genDate(part);
                    else if (m == "genInt:") text = genInt(part);
                    else if (m == "genDuration:") text = cast<ZoNumber>(part) ? genDuration(cast<ZoNumber>(part)) : nullptr;
                    else text = cast<ZoString>(part);
                    if (!text) {
                        QLO_LOG("Alarm Part generation method failed for : %@ !", part);
                        _curTriggerDate = nullptr;
                        return kGenEncodingFailed;
                    }
                } else {
                    // Without a known method a text is used as it is, and another object by its
                    // description.
                    text = cast<ZoString>(part);
                    if (!text) {
                        QLO_LOG("No alarm part generation method defined !");
                        text = part->description();
                    }
                }
            }
            // Called for a missing part too, with a null text, so that the described parts are
            // handled in order and the last one is still marked as last.
            genValuePart(text, value, i + 1 == descs->count());
        }
        _curTriggerDate = nullptr;
        trimComponedPropValue(value);
        // An empty alarm is left out, and the alarms after it are still written.
        if (value->length() == 0) {
            QLO_LOG("Empty alarm provided !");
            continue;
        }
        int code = genItem(ZoStr(vCalProp), nullptr, value, false);
        if (code != kParseOK) return code;
    }
    return kParseOK;
}

int VCalParser::genClbAALARMList() { return genAlarmType(0, "AALARM"); }
int VCalParser::genClbDALARMList() { return genAlarmType(1, "DALARM"); }
int VCalParser::genClbMALARMList() { return genAlarmType(2, "MALARM"); }

int VCalParser::genClbEXDATEList() {
    ZoString* key = keyFor("EXDATE");
    auto* list = key && key->length() ? cast<ZoArray>(_objToDump->objectForKey(key)) : nullptr;
    if (!list) return kParseNotFound;
    ZoCalendarDate* ref = nullptr;
    // The start wins when both tweaks are on. Without either, "ref" stays null and the exception
    // dates keep their own time.
    if (_setExDateTimeWithStartTime) ref = dateAt(_objToDump, keyFor("DTSTART"));
    else if (_setExDateTimeWithEndTime) ref = dateAt(_objToDump, keyFor("DTEND"));
    int fmt = kTimeFormatDate;
    if (_isAllDayEvent && !_isTodo)
        fmt = _setExDateTimeWithEndTime ? getDTENDTimeFormatForAllDayFormat(_allDayEventFormat)
                                        : getDTSTARTTimeFormatForAllDayFormat(_allDayEventFormat);
    auto texts = ZoMutableArray::array();
    for (const auto& o : *list) {
        Ref<ZoCalendarDate> d = cast<ZoCalendarDate>(o.get());
        if (!d) continue;
        // A date-only exception takes the time and zone of the event so that it names the
        // occurrence it removes: 10 May with a start at 14:30 becomes 10 May 14:30. All-day events
        // usually have another format and skip this.
        if (_exDatesAreDateOnly && fmt == kTimeFormatDate && ref)
            d = ZoCalendarDate::dateWithYear(d->yearOfCommonEra(), d->monthOfYear(), d->dayOfMonth(), ref->hourOfDay(),
                                             ref->minuteOfHour(), ref->secondOfMinute(), ref->timeZone());
        texts->addObject(genDate(d, fmt, _exDatesInLocal));
    }
    if (texts->count() == 0) return kParseOK;
    // All dates go on one line. Escaping is off, because the semicolons here separate the dates.
    return genItem(ZoStr("EXDATE"), nullptr, texts->componentsJoinedByString(ZoStr(";")), false);
}

// "escape" is passed on to genItem; a URL is written without it, the free texts with it.
int VCalParser::genTextProp(const char* prop, bool escape) {
    ZoString* key = keyFor(prop);
    auto* v = key && key->length() ? cast<ZoString>(_objToDump->objectForKey(key)) : nullptr;
    if (!v) return kParseNotFound;
    return genItem(ZoStr(prop), nullptr, v, escape);
}

int VCalParser::genClbSUMMARY() { return genTextProp("SUMMARY", true); }
int VCalParser::genClbDESCRIPTION() { return genTextProp("DESCRIPTION", true); }
int VCalParser::genClbLOCATION() { return genTextProp("LOCATION", true); }
int VCalParser::genClbURL() { return genTextProp("URL", false); }

// Works on a copy, so the caller's raw list stays as it was. The result is null when there was no
// list and nothing was added.
Ref<ZoMutableArray> VCalParser::changeRawItems(ZoArray* raw, const char* propName, ZoArray* removeValues, bool removeAll,
                                               ZoArray* defaults) {
    Ref<ZoMutableArray> list = raw ? ZoMutableArray::arrayWithArray(raw) : nullptr;
    bool present = false;
    if (list) {
        // The walk goes over a snapshot because entries are removed from "list" on the way.
        auto snapshot = ZoArray::arrayWithArray(list);
        for (const auto& o : *snapshot) {
            auto* d = cast<ZoDictionary>(o.get());
            auto* name = d ? cast<ZoString>(d->objectForKey("Name")) : nullptr;
            if (!name || !name->isEqualToString(std::string_view(propName))) continue;
            auto text = vcal::textOf(d->objectForKey("Value"));
            // A default value that is already there is kept, even with removeAll. Given MEETING
            // and HOLIDAY with HOLIDAY as the default, removeAll takes out MEETING and adds
            // nothing.
            if (text && defaults && defaults->containsObject(text)) {
                present = true;
                continue;
            }
            if (removeAll || (text && removeValues && removeValues->containsObject(text))) {
                QLO_LOG("Removing old %@ value: %@", ZoStr(propName), text);
                // Removes by identity, so just the entry looked at goes and not another with equal
                // content.
                list->removeObjectIdenticalTo(d);
            }
        }
    }
    // Only the first default is added, and only if none of the defaults was found.
    if (!present && defaults && defaults->count()) {
        QLO_LOG("Adding default %@ value: %@", ZoStr(propName), defaults->objectAtIndex(0));
        if (!list) list = ZoMutableArray::array();
        list->addObject(ZoDictionary::dictionaryWithPairs({{ZoStr("Name"), ZoStr("CATEGORIES")},
                                                         {ZoStr("Value"), defaults->objectAtIndex(0)}}));
    }
    return list;
}

int VCalParser::genVCalRawItems(ZoArray* raw) {
    Ref<ZoArray> list = raw;
    if (!_isTodo) {
        auto nonEmpty = [](ZoArray* a) { return a && a->count() > 0; };
        // A forced category replaces the others and skips the rules below.
        if (_forceCategories && _forceCategories->length()) {
            list = changeRawItems(list, "CATEGORIES", nullptr, true, ZoArray::arrayWithObject(_forceCategories));
        } else {
            if (nonEmpty(_allDayCategories) || nonEmpty(_timedCategories)) {
                // The categories of the opposite kind are taken out, so an event that changed
                // between all-day and timed does not keep both marks.
                if (_isAllDayEvent) list = changeRawItems(list, "CATEGORIES", _timedCategories, false, _allDayCategories);
                else list = changeRawItems(list, "CATEGORIES", _allDayCategories, false, _timedCategories);
            }
            // Works on the list left by the step above and removes nothing, so a recurrent event
            // can carry both categories.
            if (_isRecurrent && nonEmpty(_recurrentCategories))
                list = changeRawItems(list, "CATEGORIES", nullptr, false, _recurrentCategories);
        }
    }
    return genRawItems(list);
}

}  // namespace formats
