// vCalendar 1.0: creation, settings, value mappings, capabilities and the
// reading side.
#include "formats/VCalParser.hpp"
#include "FormatsText.hpp"

#include <climits>
#include <cmath>
#include <mutex>
#include <string>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "VCalSupport.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace formats {

// Reads vCalendar 1.0 text into a dictionary of record keys, and holds the settings, value
// mappings and capability list that go with it. setUp has to run first: it builds the lookup
// tables, calls the base set-up with the context, then makes dependent settings agree. parseData
// clears the state of the former document and runs parseVCal, which has parseCalEntity read a
// VEVENT or VTODO. That method selects the key table for the entity, the parseClb callbacks fill
// _parsedData property by property, and postParsing settles what depends on several properties
// together, such as all-day dates.
ZO_DEFINE_CLASS(VCalParser, CommonParser)

using vcal::K;
using vcal::leadingInt;

namespace {
// Keeps the order of the list. That matters to callers such as setUp, where the place of a name in
// _allDayEventFormats is the number that gets stored.
Ref<ZoArray> strings(std::initializer_list<const char*> list) {
    auto out = ZoMutableArray::array();
    for (const char* s : list) out->addObject(ZoStr(s));
    return out;
}
Ref<ZoDictionary> dict(std::initializer_list<std::pair<const char*, ZoObject*>> pairs) {
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : pairs) d->setObject(v, k);
    return d;
}
// Null stays null, so a setter given null clears its list. Anything else is copied, which keeps a
// later change to the caller's array out of the parser's settings.
Ref<ZoArray> copyList(ZoArray* v) { return v ? cast<ZoArray>(v->copy()) : nullptr; }
}  // namespace

// Built once, on first use, and shared by all parsers; the language makes that first
// initialisation thread-safe. The table holds member pointers and no object, so nothing in it
// depends on one parser's settings.
const CommonParser::CallbackTable& VCalParser::vcalCallbackTable() {
    static const CallbackTable table = [] {
        CallbackTable t;
        // Links to the base's table, so this one lists just what vCalendar adds or replaces.
        t.super = &commonCallbackTable();
        auto P = [&](const char* name, int (VCalParser::*fn)(ZoDictionary*, ZoData*)) {
            // The key is spelled from the property name: "DUE" becomes
            // "parseClbDUEWithParameters:andValue:". A new property needs a line here as well as
            // its method. The cast turns a VCalParser member pointer into the base's callback
            // type, which is valid only while the callback is called on a VCalParser.
            t.parse[std::string("parseClb") + name + "WithParameters:andValue:"] = static_cast<ParseCallback>(fn);
        };
        P("SUMMARY", &VCalParser::parseClbSUMMARYWithParameters);
        P("DESCRIPTION", &VCalParser::parseClbDESCRIPTIONWithParameters);
        P("LOCATION", &VCalParser::parseClbLOCATIONWithParameters);
        P("URL", &VCalParser::parseClbURLWithParameters);
        P("STATUS", &VCalParser::parseClbSTATUSWithParameters);
        P("CLASS", &VCalParser::parseClbCLASSWithParameters);
        P("PRIORITY", &VCalParser::parseClbPRIORITYWithParameters);
        P("DTSTART", &VCalParser::parseClbDTSTARTWithParameters);
        P("DTEND", &VCalParser::parseClbDTENDWithParameters);
        P("DUE", &VCalParser::parseClbDUEWithParameters);
        P("COMPLETED", &VCalParser::parseClbCOMPLETEDWithParameters);
        P("EXDATE", &VCalParser::parseClbEXDATEWithParameters);
        P("RRULE", &VCalParser::parseClbRRULEWithParameters);
        P("AALARM", &VCalParser::parseClbAALARMWithParameters);
        P("DALARM", &VCalParser::parseClbDALARMWithParameters);
        P("MALARM", &VCalParser::parseClbMALARMWithParameters);
        P("TZ", &VCalParser::parseClbTZWithParameters);
        P("DAYLIGHT", &VCalParser::parseClbDAYLIGHTWithParameters);
        P("EXRULE", &VCalParser::parseClbEXRULEWithParameters);
        P("RDATE", &VCalParser::parseClbRDATEWithParameters);
        P("VERSION", &VCalParser::parseClbVERSIONWithParameters);
        P("PRODID", &VCalParser::parseClbPRODIDWithParameters);
        // Writing callbacks are registered under their full name, unlike the reading ones, whose
        // key is put together from the property name.
        auto G = [&](const char* name, int (VCalParser::*fn)()) { t.gen[name] = static_cast<GenCallback>(fn); };
        G("genClbDTSTART", &VCalParser::genClbDTSTART);
        G("genClbDTEND", &VCalParser::genClbDTEND);
        G("genClbCOMPLETED", &VCalParser::genClbCOMPLETED);
        G("genClbDUE", &VCalParser::genClbDUE);
        G("genClbCLASS", &VCalParser::genClbCLASS);
        G("genClbSTATUS", &VCalParser::genClbSTATUS);
        G("genClbPRIORITY", &VCalParser::genClbPRIORITY);
        G("genClbAALARMList", &VCalParser::genClbAALARMList);
        G("genClbDALARMList", &VCalParser::genClbDALARMList);
        G("genClbMALARMList", &VCalParser::genClbMALARMList);
        G("genClbRRULEList", &VCalParser::genClbRRULEList);
        G("genClbEXDATEList", &VCalParser::genClbEXDATEList);
        G("genClbSUMMARY", &VCalParser::genClbSUMMARY);
        G("genClbDESCRIPTION", &VCalParser::genClbDESCRIPTION);
        G("genClbLOCATION", &VCalParser::genClbLOCATION);
        G("genClbURL", &VCalParser::genClbURL);
        // The string has to equal the one parseVCal passes to parseItems, as the compiler cannot
        // check that the two agree.
        t.items["parseCalEntity"] = static_cast<ItemMethod>(&VCalParser::parseCalEntity);
        return t;
    }();
    return table;
}

// Binds context key names to members, once per process however many parsers are made. Keys bound
// with setter go through a method because the value is converted, copied, checked or ignored
// there, as with priorityMax; keys bound with field name the member itself, so no code of this
// class sees the value arrive. The same names serve flagNamed.
void VCalParser::registerVCalContextKeys() {
    static std::once_flag once;
    std::call_once(once, [] {
        ZoKeyTable<VCalParser>(VCalParser::staticClass())
            .setter("allDayEventFormat", &VCalParser::setAllDayEventFormat)
            .setter("allDayEventWithEndDateAt235959", &VCalParser::setAllDayEventWithEndDateAt235959)
            .field("allDayInLocalDateTime", &VCalParser::_allDayInLocalDateTime)
            .field("setAllDayTimeWithAlarmTime", &VCalParser::_setAllDayTimeWithAlarmTime)
            .field("dueDateIsDateOnly", &VCalParser::_dueDateIsDateOnly)
            .field("completionDateIsDateOnly", &VCalParser::_completionDateIsDateOnly)
            .field("untilDateIsDateOnly", &VCalParser::_untilDateIsDateOnly)
            .field("exDatesAreDateOnly", &VCalParser::_exDatesAreDateOnly)
            .setter("dueDateAtMidnight", &VCalParser::setDueDateAtMidnight)
            .setter("setUntilTimeWithStartTime", &VCalParser::setSetUntilTimeWithStartTime)
            .setter("setUntilTimeWithEndTime", &VCalParser::setSetUntilTimeWithEndTime)
            .setter("untilDateInLocal", &VCalParser::setUntilDateInLocal)
            .setter("setExDateTimeWithStartTime", &VCalParser::setSetExDateTimeWithStartTime)
            .setter("setExDateTimeWithEndTime", &VCalParser::setSetExDateTimeWithEndTime)
            .setter("exDatesInLocal", &VCalParser::setExDatesInLocal)
            .field("supportsGMTDates", &VCalParser::_supportsGMTDates)
            .setter("hasTimeZone", &VCalParser::setHasTimeZone)
            .field("supportsTZ", &VCalParser::_supportsTZ)
            .field("supportsTZInRecurrentEvents", &VCalParser::_supportsTZInRecurrentEvents)
            .field("supportsTZInRegularEvents", &VCalParser::_supportsTZInRegularEvents)
            .field("supportsTZInTodo", &VCalParser::_supportsTZInTodo)
            .field("supportsDAYLIGHT", &VCalParser::_supportsDAYLIGHT)
            .field("maxDAYLIGHTNumber", &VCalParser::_maxDAYLIGHTNumber)
            .setter("allDayCategories", &VCalParser::setAllDayCategories)
            .setter("timedCategories", &VCalParser::setTimedCategories)
            .setter("birthdayCategories", &VCalParser::setBirthdayCategories)
            .setter("recurrentCategories", &VCalParser::setRecurrentCategories)
            .setter("forceCategories", &VCalParser::setForceCategories)
            .setter("priorityMax", &VCalParser::setPriorityMax)
            .setter("swapAudioAndDisplayAlarms", &VCalParser::setSwapAudioAndDisplayAlarms)
            .field("hasEvent", &VCalParser::_hasEvent)
            .field("hasTask", &VCalParser::_hasTask)
            .setter("todoPropertyNameMapping", &VCalParser::setTodoPropertyNameMapping)
            .setter("birthdayEventAtMidnight", &VCalParser::setBirthdayEventAtMidnight)
            .field("vCalExDatesSupport", &VCalParser::_vCalExDatesSupport)
            .field("vCalRecMaxExDatesNb", &VCalParser::_vCalRecMaxExDatesNb)
            .field("vCalRecWeekStartDay", &VCalParser::_vCalRecWeekStartDay)
            .field("vCalRecOnlyForever", &VCalParser::_vCalRecOnlyForever)
            .field("vCalRecDropIfUseless", &VCalParser::_vCalRecDropIfUseless)
            .field("vCalRecDaily", &VCalParser::_vCalRecDaily)
            .field("vCalRecDailyInterval", &VCalParser::_vCalRecDailyInterval)
            .field("vCalRecWeekly", &VCalParser::_vCalRecWeekly)
            .field("vCalRecWeeklyInterval", &VCalParser::_vCalRecWeeklyInterval)
            .field("vCalRecWeeklyWithWeekDay", &VCalParser::_vCalRecWeeklyWithWeekDay)
            .field("vCalRecWeeklyOnlyOneWeekDay", &VCalParser::_vCalRecWeeklyOnlyOneWeekDay)
            .field("vCalRecWeeklyOnlyOnStartDateWeekDay", &VCalParser::_vCalRecWeeklyOnlyOnStartDateWeekDay)
            .field("vCalRecMonthlyInterval", &VCalParser::_vCalRecMonthlyInterval)
            .field("vCalRecMonthlyByPos", &VCalParser::_vCalRecMonthlyByPos)
            .field("vCalRecMonthlyByPosOnlyOneWeekDay", &VCalParser::_vCalRecMonthlyByPosOnlyOneWeekDay)
            .field("vCalRecMonthlyByPosOnlyOnStartDateWeekDay", &VCalParser::_vCalRecMonthlyByPosOnlyOnStartDateWeekDay)
            .field("vCalRecMonthlyByDay", &VCalParser::_vCalRecMonthlyByDay)
            .field("vCalRecMonthlyByDayWithMonthDay", &VCalParser::_vCalRecMonthlyByDayWithMonthDay)
            .field("vCalRecMonthlyByDayOnlyOneMonthDay", &VCalParser::_vCalRecMonthlyByDayOnlyOneMonthDay)
            .field("vCalRecMonthlyByDayOnlyOnStartDateMonthDay",
                   &VCalParser::_vCalRecMonthlyByDayOnlyOnStartDateMonthDay)
            .field("vCalRecYearlyByMonth", &VCalParser::_vCalRecYearlyByMonth)
            .field("vCalRecYearlyByMonthInterval", &VCalParser::_vCalRecYearlyByMonthInterval)
            .field("vCalRecYearlyByMonthWithMonthNumber", &VCalParser::_vCalRecYearlyByMonthWithMonthNumber)
            .field("vCalRecYearlyByMonthOnlyOneMonthNumber", &VCalParser::_vCalRecYearlyByMonthOnlyOneMonthNumber)
            .field("vCalRecYearlyByMonthOnlyOnStartDateMonthNumber",
                   &VCalParser::_vCalRecYearlyByMonthOnlyOnStartDateMonthNumber);
    });
}

// A parser whose set-up fails is dropped and null returned, so callers get either a fully
// configured parser or nothing.
Ref<VCalParser> VCalParser::initWithPhone(FormatsPhone* phone, ZoDictionary* context) {
    auto p = make<VCalParser>();
    return p->setUp(phone, context) ? p : nullptr;
}

// The order matters here. Key names are registered and lookup tables filled before initBase
// receives the context, because setters such as setAllDayEventFormat read those tables. The rules
// that tie one setting to another come after it, as they need the final values.
bool VCalParser::setUp(FormatsPhone* phone, ZoDictionary* context) {
    registerVCalContextKeys();
    // Without a phone the mappers stay null and the mapping methods use the built-in tables or
    // formulas instead. The same happens for one attribute when the phone has no mapper for it.
    if (phone) {
        _mapperEventStatus = phone->mapperForAttribute(HarloAttribute_Calendars_Event_Status, HarloEntity_Calendars_Event);
        _mapperTaskStatus = phone->mapperForAttribute(HarloAttribute_Calendars_Task_Status, HarloEntity_Calendars_Task);
        _mapperEventClassification =
            phone->mapperForAttribute(HarloAttribute_Calendars_Event_Classification, HarloEntity_Calendars_Event);
        _mapperTaskClassification =
            phone->mapperForAttribute(HarloAttribute_Calendars_Task_Classification, HarloEntity_Calendars_Task);
        _mapperEventPriority =
            phone->mapperForAttribute(HarloAttribute_Calendars_Event_Priority, HarloEntity_Calendars_Event);
        _mapperTaskPriority = phone->mapperForAttribute(HarloAttribute_Calendars_Task_Priority, HarloEntity_Calendars_Task);
    }
    static const char* const kDays[][2] = {{"SU", "sunday"},   {"MO", "monday"}, {"TU", "tuesday"}, {"WE", "wednesday"},
                                           {"TH", "thursday"}, {"FR", "friday"}, {"SA", "saturday"}};
    auto w2t = ZoMutableDictionary::dictionary();
    for (auto& d : kDays) w2t->setObject(ZoStr(d[1]), d[0]);
    _vCalWeekDay2Tressel = w2t;
    // Derived from the reading table rather than typed again, so the two directions cannot drift
    // apart: "MO" gives "monday" and "monday" gives "MO".
    _tresselWeekDay2vCal = base::qlc_invertDico(w2t);

    // One pair of context tables serves events and to-dos alike. Each takes effect only where the
    // phone gave no status mapper, since the mapper is asked first.
    auto* fromCtx = context ? cast<ZoDictionary>(context->objectForKey("StatusFromVCal")) : nullptr;
    auto* toCtx = context ? cast<ZoDictionary>(context->objectForKey("StatusToVCal")) : nullptr;
    if (!_mapperEventStatus) {
        Ref<ZoDictionary> from = fromCtx ? Ref<ZoDictionary>(fromCtx)
                                         : dict({{"TENTATIVE", ZoStr("tentative")},
                                                 {"CONFIRMED", ZoStr("confirmed")},
                                                 {"DECLINED", ZoStr("cancelled")}});
        _vCalStatus2TresselEvent = from;
        // With no StatusToVCal, writing uses the inverse of whatever table reading uses, including
        // one taken from the context. If two vCalendar words share one value, the inverse can keep
        // just one of them, so such a table needs its own StatusToVCal.
        _tresselEventStatus2vCal = toCtx ? Ref<ZoDictionary>(toCtx) : Ref<ZoDictionary>(base::qlc_invertDico(from));
    }
    if (!_mapperTaskStatus) {
        Ref<ZoDictionary> from = fromCtx ? Ref<ZoDictionary>(fromCtx)
                                         : dict({{"DECLINED", ZoStr("cancelled")},
                                                 {"NEEDS ACTION", ZoStr("needsaction")},
                                                 {"COMPLETED", ZoStr("completed")},
                                                 {"ACCEPTED", ZoStr("inprocess")}});
        _vCalStatus2TresselTask = from;
        _tresselTaskStatus2vCal = toCtx ? Ref<ZoDictionary>(toCtx) : Ref<ZoDictionary>(base::qlc_invertDico(from));
    }

    // One row gives the record key of a property for an event and for a to-do. A null pointer
    // marks a property the entity does not have: DUE has no event key, and DTEND and LOCATION have
    // no to-do key.
    struct Row { const char* prop; const ZoConstantString* event; const ZoConstantString* task; };
    const Row rows[] = {
        {"ATTENDEE", &HarloRelationship_Calendars_Event_Attendees, &HarloRelationship_Calendars_Task_Attendees},
        {"AALARM", &HarloRelationship_Calendars_Event_AudioAlarms, &HarloRelationship_Calendars_Task_AudioAlarms},
        {"CLASS", &HarloAttribute_Calendars_Event_Classification, &HarloAttribute_Calendars_Task_Classification},
        {"COMPLETED", nullptr, &HarloAttribute_Calendars_Task_CompletionDate},
        {"DESCRIPTION", &HarloAttribute_Calendars_Event_Description, &HarloAttribute_Calendars_Task_Description},
        {"DALARM", &HarloRelationship_Calendars_Event_DisplayAlarms, &HarloRelationship_Calendars_Task_DisplayAlarms},
        {"DUE", nullptr, &HarloAttribute_Calendars_Task_DueDate},
        {"DTEND", &HarloAttribute_Calendars_Event_EndDate, nullptr},
        {"EXDATE", &HarloAttribute_Calendars_Event_ExceptionDates, &HarloAttribute_Calendars_Task_ExceptionDates},
        {"EXRULE", nullptr, nullptr},
        {"LOCATION", &HarloAttribute_Calendars_Event_Location, nullptr},
        {"MALARM", &HarloRelationship_Calendars_Event_MailAlarms, &HarloRelationship_Calendars_Task_MailAlarms},
        {"PRIORITY", &HarloAttribute_Calendars_Event_Priority, &HarloAttribute_Calendars_Task_Priority},
        {"RDATE", &HarloRelationship_Calendars_Event_Recurrences, &HarloRelationship_Calendars_Task_Recurrences},
        {"RRULE", &HarloRelationship_Calendars_Event_Recurrences, &HarloRelationship_Calendars_Task_Recurrences},
        {"DTSTART", &HarloAttribute_Calendars_Event_StartDate, &HarloAttribute_Calendars_Task_StartDate},
        {"STATUS", &HarloAttribute_Calendars_Event_Status, &HarloAttribute_Calendars_Task_Status},
        {"SUMMARY", &HarloAttribute_Calendars_Event_Summary, &HarloAttribute_Calendars_Task_Summary},
        {"URL", &HarloAttribute_Calendars_Event_Url, &HarloAttribute_Calendars_Task_Url},
    };
    auto ev = ZoMutableDictionary::dictionary();
    auto td = ZoMutableDictionary::dictionary();
    // Both tables get an entry for every row, with a placeholder where the row has a null pointer.
    // The parse methods recognise such an entry by its zero length and pass over the property.
    for (const auto& r : rows) {
        ev->setObject(r.event ? static_cast<ZoString*>(*r.event) : ZoStr("").get(), r.prop);
        td->setObject(r.task ? static_cast<ZoString*>(*r.task) : ZoStr("").get(), r.prop);
    }
    _vCalProp2TresselEventKey = ev;
    _vCalProp2TresselTaskKey = td;
    // Events are the starting choice, so keyFor has a table to read before an entity is met;
    // parseCalEntity then selects the one that fits.
    _vCalProp2TresselKey = _vCalProp2TresselEventKey;
    // Describes one semicolon-separated field of an alarm: the key to store it under and the names
    // of the methods that read and write it. parseAlarmParts compares the ParseMethod text with
    // the names it knows, so the spelling, colon included, has to match.
    auto desc = [](const ZoConstantString& key) {
        return ZoArray::arrayWithObject(dict({{"TresselKey", static_cast<ZoString*>(key)},
                                              {"ParseMethod", ZoStr("parseDate:")},
                                              {"GenMethod", ZoStr("genDate:")}}));
    };
    // Indexed by alarm type: 0 is audio, 1 display and 2 mail, the numbering used by the
    // getTresselAlarm methods and parseAlarmValue. Each type has a single field described, the
    // trigger date, so that is all parseAlarmParts extracts.
    _vCalAlarmPartsDesc = ZoArray::arrayWithObjects({desc(HarloAttribute_Calendars_AudioAlarm_Triggerdate),
                                                     desc(HarloAttribute_Calendars_DisplayAlarm_Triggerdate),
                                                     desc(HarloAttribute_Calendars_MailAlarm_Triggerdate)});
    // vCalendar 1.0 lets a parameter value stand without its name, as in "AALARM;WAVE:". These
    // sets let getParamNameForWellKnownValue find the name again.
    _wellKnownTypes = {"WAVE", "PCM", "VCARD"};
    _wellKnownValues = {"INLINE", "URL", "CONTENT-ID", "CID"};
    // The place of a name in this list is what setAllDayEventFormat stores and what is compared
    // with the kAllDay constants. Entries must therefore keep the order of those constants; moving
    // one would silently change the meaning of existing settings.
    _allDayEventFormats = strings({"", "AllDayEventWithoutTime", "AllDayEventOMA", "AllDayEventMidnight",
                                   "AllDayEventCategories", "AllDayEventFromMidnightTo235900",
                                   "AllDayEventCategoriesAndMidnight"});
    // A list that cannot change: the writer keeps its callbacks by place.
    _vCalPropGenerated = ZoArray::arrayWithArray(strings({"DTSTART", "DTEND", "COMPLETED", "DUE", "CLASS", "STATUS", "PRIORITY",
                                                          "AALARM", "DALARM", "MALARM", "RRULE", "EXDATE", "SUMMARY",
                                                          "DESCRIPTION", "LOCATION", "URL"}));

    if (!initBase(phone, context)) return false;
    _settingsApplied = true;

    // These lines make the recurrence limits imply one another, and each pair runs from cause to
    // effect. If the phone cannot take a weekday in a weekly rule, the rule can only fall on the
    // weekday of the start date, and the next line turns that into "only one weekday". Swapped,
    // the second limit would be missed.
    if (!_vCalRecWeeklyWithWeekDay) _vCalRecWeeklyOnlyOnStartDateWeekDay = true;
    if (_vCalRecWeeklyOnlyOnStartDateWeekDay) _vCalRecWeeklyOnlyOneWeekDay = true;
    if (_vCalRecMonthlyByPosOnlyOnStartDateWeekDay) _vCalRecMonthlyByPosOnlyOneWeekDay = true;
    // The same chain for month days: no month day in the rule means the start date's day, which in
    // turn means a single day. The yearly lines below do this for month numbers.
    if (!_vCalRecMonthlyByDayWithMonthDay) _vCalRecMonthlyByDayOnlyOnStartDateMonthDay = true;
    if (_vCalRecMonthlyByDayOnlyOnStartDateMonthDay) _vCalRecMonthlyByDayOnlyOneMonthDay = true;
    if (!_vCalRecYearlyByMonthWithMonthNumber) _vCalRecYearlyByMonthOnlyOnStartDateMonthNumber = true;
    if (_vCalRecYearlyByMonthOnlyOnStartDateMonthNumber) _vCalRecYearlyByMonthOnlyOneMonthNumber = true;
    // Category lists have a meaning only in the two category formats. Dropping them otherwise lets
    // postParsing test _allDayCategories alone, without looking at the format, and keeps these
    // lists out of the CATEGORIES values in initCapabilities.
    if (_allDayEventFormat != kAllDayCategories && _allDayEventFormat != kAllDayCategoriesAndMidnight) {
        _allDayCategories = nullptr;
        _timedCategories = nullptr;
    }
    // _supportsTZ is the master switch: with it off, the narrower time zone flags and DAYLIGHT are
    // forced off even if the context turned them on.
    if (!_supportsTZ) {
        _supportsTZInRecurrentEvents = _supportsTZInRegularEvents = _supportsTZInTodo = _supportsDAYLIGHT = false;
    }
    return true;
}

// Stores the position of the name in _allDayEventFormats, with 0 given as the fallback. The table
// must be filled before this setter runs, which setUp sees to.
void VCalParser::setAllDayEventFormat(ZoString* name) { _allDayEventFormat = indexInTable(_allDayEventFormats, name, 0); }
void VCalParser::setAllDayCategories(ZoArray* v) { _allDayCategories = copyList(v); }
void VCalParser::setTimedCategories(ZoArray* v) { _timedCategories = copyList(v); }
void VCalParser::setBirthdayCategories(ZoArray* v) { _birthdayCategories = copyList(v); }
void VCalParser::setRecurrentCategories(ZoArray* v) { _recurrentCategories = copyList(v); }
void VCalParser::setForceCategories(ZoString* v) { _forceCategories = v ? cast<ZoString>(v->copy()) : nullptr; }

// A null or refused value leaves the former maximum in place. Both priority formulas use this
// number, so it sets the phone's end of the scale for reading and for writing.
void VCalParser::setPriorityMax(ZoNumber* v) {
    if (!v) return;
    int max = v->intValue();
    // The reading scale divides by max - 1.
    if (max < 2) {
        QLO_LOG("Refusing priorityMax %d (at least 2), keeping %d", max, _priorityMax);
        return;
    }
    _priorityMax = max;
}

// Keeps the mapping and its inverse together, so one can't be changed without the other; null
// clears both. parseCalEntity puts the pair in place of the base's maps while it reads a to-do.
// Device names should be unique in the mapping, since an inverse holds one entry per name.
void VCalParser::setTodoPropertyNameMapping(ZoDictionary* mapping) {
    if (!mapping) {
        _mapTodoToPhonePropName = _mapTodoFromPhonePropName = nullptr;
        return;
    }
    _mapTodoToPhonePropName = cast<ZoMutableDictionary>(mapping->mutableCopy());
    _mapTodoFromPhonePropName = cast<ZoMutableDictionary>(base::qlc_invertDico(mapping)->mutableCopy());
}

// The key stays registered, so a context that still has it is accepted, but the value changes
// nothing.
void VCalParser::setBirthdayEventAtMidnight(ZoObject*) {
    QLO_LOG("birthdayEventAtMidnight is deprecated on Vallow, ignoring");
}

// True for the formats that mark an all-day event by something other than its hours alone: a date
// without time, the OMA end time, or a category. The two plain midnight formats give false,
// because there the hours are the only sign.
bool VCalParser::supportsADE() const {
    return _allDayEventFormat == kAllDayWithoutTime || _allDayEventFormat == kAllDayOMA ||
           _allDayEventFormat == kAllDayCategories || _allDayEventFormat == kAllDayCategoriesAndMidnight;
}

// Reads a setting by its context key name, through the names bound in registerVCalContextKeys. An
// absent value or one that is not a number counts as false. The const_cast is there for the
// key-value lookup; no setting is changed.
bool VCalParser::flagNamed(const char* key) const {
    auto* self = const_cast<VCalParser*>(this);
    auto v = self->valueForKey(ZoStr(key));
    auto* n = cast<ZoNumber>(v.get());
    return n && n->boolValue();
}

// Tries types, then values, then encodings, and the first hit wins: "PCM" gives "TYPE" and "CID"
// gives "VALUE". The comparison is exact, case included. The bytes are not taken to be
// zero-terminated, hence the length. Null means the word is not known here.
Ref<ZoString> VCalParser::getParamNameForWellKnownValue(const std::uint8_t* bytes, std::uint32_t length, bool) const {
    if (!bytes) return nullptr;
    std::string w(reinterpret_cast<const char*>(bytes), length);
    if (_wellKnownTypes.count(w)) return ZoStr("TYPE");
    if (_wellKnownValues.count(w)) return ZoStr("VALUE");
    for (const auto& e : *_wellKnownEncodings)
        if (cast<ZoString>(e.get())->isEqualToString(std::string_view(w))) return ZoStr("ENCODING");
    return nullptr;
}

// ---- Value mappings ----

Ref<ZoObject> VCalParser::mapTLStatusFromStatus(ZoString* text) {
    // A bare "ACTION" is read as "NEEDS ACTION" before any lookup, so the phone's mapper sees the
    // full form too.
    Ref<ZoString> t = text;
    if (t && t->isEqualToString(std::string_view("ACTION"))) t = ZoStr("NEEDS ACTION");
    FormatsMapping* m = _isTodo ? _mapperTaskStatus.get() : _mapperEventStatus.get();
    // When there is a mapper its answer is final, even a null one, which parseSimpleValue then
    // drops. The default at the end applies just to the built-in tables: an unknown word there
    // becomes "needsaction" for a to-do and "tentative" for an event.
    if (m) return m->TLValueFomTransportValue(t);
    ZoDictionary* table = _isTodo ? _vCalStatus2TresselTask.get() : _vCalStatus2TresselEvent.get();
    if (table && t)
        if (auto* v = table->objectForKey(t.get())) return v;
    return ZoStr(_isTodo ? "needsaction" : "tentative");
}

// Without a mapper the word is merely lowercased, so "PRIVATE" becomes "private" and unknown words
// are kept. mapClassFromTLClass uppercases it again on the way out.
Ref<ZoObject> VCalParser::mapTLClassFromClass(ZoString* text) {
    FormatsMapping* m = _isTodo ? _mapperTaskClassification.get() : _mapperEventClassification.get();
    if (m) return m->TLValueFomTransportValue(text);
    return text ? text->lowercaseString() : nullptr;
}

namespace {
// A scaled priority that an int cannot hold (a PRIORITY near the integer
// limit) is skipped like any value that does not convert.
bool fitsInt(double v) { return v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX); }
}  // namespace

// Rescales 1.._priorityMax to 1..9. With a maximum of 3, priority 2 gives (2 - 1) * 8 / 2 + 1 = 5,
// and 3 gives 9. Values beyond the maximum are not clamped, so they land above 9.
Ref<ZoObject> VCalParser::mapTLPriorityFromPriority(ZoString* text) {
    if (!text) return nullptr;
    long p = leadingInt(text->utf8());
    FormatsMapping* m = _isTodo ? _mapperTaskPriority.get() : _mapperEventPriority.get();
    // The mapper is given the parsed number as text, so extra characters after the digits do not
    // reach it.
    if (m) return m->TLValueFomTransportValue(ZoString::stringWithFormat("%d", static_cast<int>(p)));
    // Zero stands outside the scale and is kept as it is. The formula would make it negative: with
    // a maximum of 3, (0 - 1) * 8 / 2 + 1 is -3.
    if (p == 0) return ZoNumber::numberWithInt(0);
    double v = std::rint((static_cast<double>(p) - 1) * 8.0 / (_priorityMax - 1)) + 1;
    if (!fitsInt(v)) return nullptr;
    return ZoNumber::numberWithInt(static_cast<int>(v));
}

// Unlike the reading side there is no default: a status missing from the table gives null, and the
// caller has to cope with having no word to write.
Ref<ZoString> VCalParser::mapStatusFromTLStatus(ZoObject* value) {
    FormatsMapping* m = _isTodo ? _mapperTaskStatus.get() : _mapperEventStatus.get();
    if (m) return cast<ZoString>(m->transportValueFromTLValue(value));
    ZoDictionary* table = _isTodo ? _tresselTaskStatus2vCal.get() : _tresselEventStatus2vCal.get();
    if (!table || !value) return nullptr;
    return cast<ZoString>(table->objectForKey(value));
}

Ref<ZoString> VCalParser::mapClassFromTLClass(ZoObject* value) {
    FormatsMapping* m = _isTodo ? _mapperTaskClassification.get() : _mapperEventClassification.get();
    if (m) return cast<ZoString>(m->transportValueFromTLValue(value));
    auto* s = cast<ZoString>(value);
    return s ? s->uppercaseString() : nullptr;
}

// The reverse of mapTLPriorityFromPriority, from 1..9 to 1.._priorityMax. It takes a number or
// text; null or another kind of object leaves zero and is written as "0".
Ref<ZoString> VCalParser::mapPriorityFromTLPriority(ZoObject* value) {
    FormatsMapping* m = _isTodo ? _mapperTaskPriority.get() : _mapperEventPriority.get();
    if (m) return cast<ZoString>(m->transportValueFromTLValue(value));
    // 64 bits on every system: a long is 32 bits on Windows.
    long long p = 0;
    if (auto* n = cast<ZoNumber>(value)) p = n->longLongValue();
    else if (auto* s = cast<ZoString>(value)) p = leadingInt(s->utf8());
    if (p == 0) return ZoStr("0");
    // Ties follow rint, which by default rounds halves to the even number. With a maximum of 5,
    // priority 2 gives 0.5, rounded to 0, so 1 is written; priority 4 gives 1.5, rounded to 2, so
    // 3 is written.
    double v = std::rint((static_cast<double>(p) - 1) * (_priorityMax - 1) / 8.0) + 1;
    if (!fitsInt(v)) return nullptr;
    return ZoStr(std::to_string(static_cast<int>(v)));
}

// The type number is the index into _vCalAlarmPartsDesc, and the key returned here has to be the
// one described there. parseAlarmValue uses it to find the trigger that parseAlarmParts stored.
const ZoString* VCalParser::getTresselAlarmTriggerKeyForType(int type) {
    switch (type) {
    case 0: return HarloAttribute_Calendars_AudioAlarm_Triggerdate;
    case 1: return HarloAttribute_Calendars_DisplayAlarm_Triggerdate;
    case 2: return HarloAttribute_Calendars_MailAlarm_Triggerdate;
    default: return nullptr;
    }
}

const ZoString* VCalParser::getTresselAlarmIntervalKeyForType(int type) {
    switch (type) {
    case 0: return HarloAttribute_Calendars_AudioAlarm_RepeatInterval;
    case 1: return HarloAttribute_Calendars_DisplayAlarm_RepeatInterval;
    case 2: return HarloAttribute_Calendars_MailAlarm_RepeatInterval;
    default: return nullptr;
    }
}

// ---- Capabilities ----

Ref<ZoMutableDictionary> VCalParser::initCapabilities() {
    auto keys = ZoMutableArray::array();
    Ref<ZoArray> eventKeys, taskKeys;
    if (_hasEvent && _phone) eventKeys = _phone->allKeysForEntity(HarloEntity_Calendars_Event);
    if (_hasTask && _phone) taskKeys = _phone->allKeysForEntity(HarloEntity_Calendars_Task);
    if (eventKeys) keys->addObjectsFromArray(eventKeys);
    if (taskKeys) keys->addObjectsFromArray(taskKeys);
    if (keys->count() == 0) return nullptr;
    auto has = [](ZoArray* list, const ZoString* key) { return list && list->containsObject(key); };
    // An entity that is switched off counts as having no keys, so the tests below need not check
    // _hasEvent or _hasTask again.
    auto ev = [&](const ZoString* key) { return _hasEvent && has(eventKeys, key); };
    auto td = [&](const ZoString* key) { return _hasTask && has(taskKeys, key); };
    auto words = ZoMutableArray::arrayWithObjects({ZoStr("VCALENDAR")});
    if (_hasEvent) words->addObject(ZoStr("VEVENT"));
    if (_hasTask) words->addObject(ZoStr("VTODO"));
    auto props = ZoMutableArray::array();
    // Announces a property under the name the device uses for it. Leaving out values means no list
    // of allowed values is stated, and maxOne says that it may occur once.
    auto add = [&](const char* name, ZoArray* values, bool maxOne) {
        auto d = ZoMutableDictionary::dictionary();
        d->setObject(realDevicePropertyName(ZoStr(name)), "PropertyName");
        if (values) d->setObject(values, "PropertyValues");
        if (maxOne) d->setObject(ZoStr("1"), "MaxOccur");
        props->addObject(d);
    };
    add("BEGIN", words, false);
    add("END", words, false);
    add("VERSION", strings({"1.0"}), false);
    // A parser that handles just to-dos announces TZ only if to-dos may carry it; one with events
    // announces it whenever _supportsTZ is set. DAYLIGHT depends on TZ and is therefore nested.
    if (_supportsTZ && (!_hasTask || _hasEvent || _supportsTZInTodo)) {
        add("TZ", nullptr, false);
        if (_supportsDAYLIGHT) add("DAYLIGHT", nullptr, false);
    }
    if (ev(HarloAttribute_Calendars_Event_StartDate)) add("DTSTART", nullptr, true);
    if (ev(HarloAttribute_Calendars_Event_EndDate)) add("DTEND", nullptr, true);
    if (ev(HarloAttribute_Calendars_Event_Location)) add("LOCATION", nullptr, true);
    if (td(HarloAttribute_Calendars_Task_DueDate)) add("DUE", nullptr, true);
    if (td(HarloAttribute_Calendars_Task_CompletionDate)) add("COMPLETED", nullptr, true);
    if (ev(HarloAttribute_Calendars_Event_Summary) || td(HarloAttribute_Calendars_Task_Summary)) add("SUMMARY", nullptr, true);
    if (ev(HarloAttribute_Calendars_Event_Description) || td(HarloAttribute_Calendars_Task_Description))
        add("DESCRIPTION", nullptr, true);
    if (ev(HarloAttribute_Calendars_Event_Url) || td(HarloAttribute_Calendars_Task_Url)) add("URL", nullptr, true);
    if (ev(HarloAttribute_Calendars_Event_ExceptionDates)) add("EXDATE", nullptr, true);
    // Exception dates or detached events imply a repeating event, so either is enough to announce
    // RRULE, even when the recurrence key is not listed. The merged list can be searched directly,
    // since event keys were added to it only with _hasEvent set.
    if (has(keys, HarloAttribute_Calendars_Event_ExceptionDates) || has(keys, HarloRelationship_Calendars_Event_Recurrences) ||
        has(keys, HarloRelationship_Calendars_Event_DetachedEvents))
        add("RRULE", nullptr, true);
    // For properties with a fixed set of words. Event values come first, then to-do values not
    // seen yet, so a shared word appears once. If no mapper supplies any, the property is
    // announced without a value list rather than with an empty one, which could be read as
    // "nothing allowed".
    auto valued = [&](const char* name, const ZoString* evKey, const ZoString* tdKey, FormatsMapping* evMap,
                      FormatsMapping* tdMap) {
        bool e = ev(evKey), t = td(tdKey);
        if (!e && !t) return;
        auto values = ZoMutableArray::array();
        if (e && evMap)
            if (auto v = evMap->allTransportValues()) values->addObjectsFromArray(v);
        if (t && tdMap)
            if (auto v = tdMap->allTransportValues())
                for (const auto& o : *v)
                    if (!values->containsObject(o.get())) values->addObject(o.get());
        add(name, values->count() ? values.get() : nullptr, false);
    };
    valued("PRIORITY", HarloAttribute_Calendars_Event_Priority, HarloAttribute_Calendars_Task_Priority,
           _mapperEventPriority, _mapperTaskPriority);
    valued("CLASS", HarloAttribute_Calendars_Event_Classification, HarloAttribute_Calendars_Task_Classification,
           _mapperEventClassification, _mapperTaskClassification);
    valued("STATUS", HarloAttribute_Calendars_Event_Status, HarloAttribute_Calendars_Task_Status, _mapperEventStatus,
           _mapperTaskStatus);
    if (ev(HarloRelationship_Calendars_Event_AudioAlarms) || td(HarloRelationship_Calendars_Task_AudioAlarms))
        add("AALARM", nullptr, true);
    if (ev(HarloRelationship_Calendars_Event_DisplayAlarms) || td(HarloRelationship_Calendars_Task_DisplayAlarms))
        add("DALARM", nullptr, true);
    if (ev(HarloRelationship_Calendars_Event_MailAlarms) || td(HarloRelationship_Calendars_Task_MailAlarms))
        add("MALARM", nullptr, true);
    auto nonEmpty = [](ZoArray* a) { return a && a->count() > 0; };
    bool forced = _forceCategories && _forceCategories->length() > 0;
    // CATEGORIES is announced only for events, and only when some category is configured. setUp
    // has by now cleared the all-day and timed lists for formats that do not use them.
    if (_hasEvent && (nonEmpty(_allDayCategories) || nonEmpty(_timedCategories) || nonEmpty(_birthdayCategories) ||
                      nonEmpty(_recurrentCategories) || forced)) {
        auto values = ZoMutableArray::array();
        // Lists may overlap, for instance one word used for birthdays and for recurrent events;
        // the first occurrence is kept and the order of the lists preserved.
        auto addUnique = [&](ZoArray* from) {
            if (from)
                for (const auto& o : *from)
                    if (!values->containsObject(o.get())) values->addObject(o.get());
        };
        addUnique(_allDayCategories);
        addUnique(_timedCategories);
        addUnique(_birthdayCategories);
        addUnique(_recurrentCategories);
        if (forced && !values->containsObject(_forceCategories)) values->addObject(_forceCategories);
        add("CATEGORIES", values, false);
    }
    return ZoMutableDictionary::dictionaryWithPairs({{ZoStr("MimeType"), ZoStr("text/x-vcalendar")},
                                                    {ZoStr("Version"), ZoStr("1.0")},
                                                    {ZoStr("DisplayName"), ZoStr("Nodrel")},
                                                    {ZoStr("Properties"), props}});
}

// ---- Reading ----

Ref<ZoTimeZone> VCalParser::phoneZone() const {
    // Falls back to the system's zone when there is no phone or the phone has none set, so callers
    // get a zone even in a parser made without a phone.
    Ref<ZoTimeZone> z = _phone ? _phone->timeZone() : nullptr;
    return z ? z : ZoTimeZone::systemTimeZone();
}

// The answer depends on the entity being read: "DUE" has a usable key in a to-do and a zero-length
// one in an event. Callers that store a value have to check for null and for zero length.
ZoString* VCalParser::keyFor(const char* prop) const {
    return _vCalProp2TresselKey ? cast<ZoString>(_vCalProp2TresselKey->objectForKey(std::string_view(prop))) : nullptr;
}

// Entry point for reading. A parser can be used for several documents, so whatever the last one
// left behind, such as its time zone or all-day flag, is cleared first. Returns null for null data
// or a failed parse.
Ref<ZoDictionary> VCalParser::parseData(ZoData* data) {
    if (!data) return nullptr;
    _tz = nullptr;
    _daylights = nullptr;
    _parsedDateHadNoTime = _parsedDateTimeIs240000 = _isAllDayEvent = _isRecurrent = false;
    QLO_LOG_RECORD("vCal to parse:\n%@", ZoString::stringWithUTF8String(data->view()));
    setDataToParse(data);
    int code = parseVCal();
    // parseCalEntity may have put the to-do names in place of the base's maps. Saved maps go back
    // before the result code is looked at, because a parse that failed inside the to-do leaves
    // through here as well.
    if (_savedFromMap || _savedToMap) {
        _mapFromPhonePropName = _savedFromMap;
        _mapToPhonePropName = _savedToMap;
        _savedFromMap = _savedToMap = nullptr;
    }
    if (code != kParseOK) {
        logFailedParse("vCal", code, data);
        return nullptr;
    }
    QLO_LOG_RECORD("vCal parsed:\n%@", _parsedData);
    return _parsedData;
}

// Reads the outer frame: BEGIN, the calendar's own properties, the entities, END. Each step
// returns a code, and the tests rely on kParseOK being zero, so any other value ends the parse
// with the position where the calendar started.
int VCalParser::parseVCal() {
    std::uint32_t start = _dataIndex;
    auto fail = [&](int code) { return failedAt(start, code); };
    if (_dataIndex >= _dataLength) return kParseEnd;
    int code;
    if ((code = parseEnvelopeKeyword("BEGIN"))) return fail(code);
    if ((code = parseGivenWord("VCALENDAR"))) return fail(code);
    if ((code = parseOptionalWS())) return fail(code);
    if ((code = parseCRLF())) return fail(code);
    skipEmptyLines();
    // A calendar may have no properties of its own before the entity: its
    // BEGIN line is not taken for one.
    std::uint32_t mark = _dataIndex;
    bool entityFirst = parseGivenWord("BEGIN") == kParseOK;
    // Rewound whether or not BEGIN was found. This was just a look ahead, and parseCalEntity needs
    // to read the BEGIN line itself.
    _dataIndex = mark;
    if (!entityFirst && (code = parseItems("parseItem"))) return fail(code);
    if ((code = parseItems("parseCalEntity"))) return fail(code);
    if ((code = parseOptionalWS())) return fail(code);
    skipEmptyLines();
    if ((code = parseEnvelopeKeyword("END"))) return fail(code);
    if ((code = parseGivenWord("VCALENDAR"))) return fail(code);
    return kParseOK;  // whatever follows is ignored
}

// Reads one entity from its BEGIN to its END. The entity type is settled before any property is
// read, because the callbacks choose their keys and mappings by it. An error anywhere returns
// before postParsing, so that step works on complete entities.
int VCalParser::parseCalEntity() {
    std::uint32_t start = _dataIndex;
    auto fail = [&](int code) { return failedAt(start, code); };
    if (_dataIndex >= _dataLength) return kParseEnd;
    int code;
    if ((code = parseEnvelopeKeyword("BEGIN"))) return fail(code);
    const std::uint8_t* w = nullptr;
    std::uint32_t len = 0;
    if ((code = parseWord(&w, &len))) return fail(code);
    std::string word(reinterpret_cast<const char*>(w), len);
    // The entity name is accepted in any case, so "vevent" is taken as "VEVENT". The uppercased
    // word is kept for the check against the END line.
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word != "VEVENT" && word != "VTODO") {
        QLO_LOG("Damned, unknown vCal entity type !");
        return fail(kVCalUnknownEntity);
    }
    _isTodo = word == "VTODO";
    _parsedData->setObject(_isTodo ? static_cast<ZoString*>(HarloEntity_Calendars_Task)
                                   : static_cast<ZoString*>(HarloEntity_Calendars_Event),
                           HarloRecordEntityNameKey);
    // From here keyFor answers for this entity. The table has to be switched before parseItems, or
    // a DUE line in a to-do would be looked up among the event keys and skipped.
    _vCalProp2TresselKey = _isTodo ? _vCalProp2TresselTaskKey.get() : _vCalProp2TresselEventKey.get();
    // A to-do's own property names stand in for the base's while it is read.
    if (_isTodo && _mapTodoFromPhonePropName && !_savedFromMap && !_savedToMap) {
        _savedFromMap = _mapFromPhonePropName;
        _savedToMap = _mapToPhonePropName;
        _mapFromPhonePropName = _mapTodoFromPhonePropName;
        _mapToPhonePropName = _mapTodoToPhonePropName;
    }
    if ((code = parseOptionalWS())) return fail(code);
    if ((code = parseCRLF())) return fail(code);
    skipEmptyLines();
    if ((code = parseItems("parseItem"))) return fail(code);
    if ((code = parseOptionalWS())) return fail(code);
    skipEmptyLines();
    if ((code = parseEnvelopeKeyword("END"))) return fail(code);
    // END has to name the entity that BEGIN opened, so a VEVENT closed by END:VTODO is an error.
    if ((code = parseGivenWord(word))) return fail(code);
    parseOptionalWS();
    skipEmptyLines();
    // Runs after the last property because its corrections compare several of them, and DTSTART,
    // DTEND and EXDATE may come in any order.
    postParsing();
    return kParseOK;
}

// Decodes and trims a raw value. A null result has two meanings, told apart by code: kGenNotASCII
// if the text could not be decoded, kParseOK if it was blank. Callers return the code as it is, so
// a blank property is passed over without an error. Those that split on semicolons pass false for
// unescape and work on the raw text.
Ref<ZoMutableString> VCalParser::valueText(ZoDictionary* params, ZoData* value, bool unescape, int* code) {
    *code = kParseOK;
    auto s = getStringFromData(value, lineCharset(params), unescape, true);
    if (!s) {
        *code = kGenNotASCII;
        return nullptr;
    }
    auto trimmed = s->stringByTrimmingCharactersInSet(ZoCharacterSet::whitespaceAndNewlineCharacterSet());
    if (trimmed->length() == 0) return nullptr;
    return ZoMutableString::stringWithString(trimmed);
}

// Shared path for properties with one value: find the key, decode, convert, store. Later lines
// replace earlier ones, so with two SUMMARY lines the second stays. A value that the filter cannot
// convert is logged and left out, and the rest of the entity is still read.
int VCalParser::parseSimpleValue(ZoData* value, ZoDictionary* params, const char* vCalProp,
                                 Ref<ZoObject> (VCalParser::*filter)(ZoString*)) {
    ZoString* key = keyFor(vCalProp);
    // A missing or zero-length key means the property does not belong to this entity, such as DUE
    // in an event. It is skipped with success, since one odd line should not lose the whole
    // record.
    if (!key || key->length() == 0) {
        QLO_LOG("vCal property (%@) not allowed for entity type", ZoStr(vCalProp));
        return kParseOK;
    }
    int code;
    auto text = valueText(params, value, true, &code);
    if (!text) return code;
    // With no filter the text itself is stored, as a copy, because valueText hands back a mutable
    // string.
    Ref<ZoObject> result = filter ? (this->*filter)(text) : Ref<ZoObject>(text->copy());
    if (!result) {
        QLO_LOG("Filtering method returned nil for value : %@", text);
        return kParseOK;
    }
    _parsedData->setObject(result, key);
    return kParseOK;
}

int VCalParser::parseClbSUMMARYWithParameters(ZoDictionary* p, ZoData* v) { return parseSimpleValue(v, p, "SUMMARY", nullptr); }
int VCalParser::parseClbDESCRIPTIONWithParameters(ZoDictionary* p, ZoData* v) { return parseSimpleValue(v, p, "DESCRIPTION", nullptr); }
int VCalParser::parseClbLOCATIONWithParameters(ZoDictionary* p, ZoData* v) { return parseSimpleValue(v, p, "LOCATION", nullptr); }
int VCalParser::parseClbURLWithParameters(ZoDictionary* p, ZoData* v) { return parseSimpleValue(v, p, "URL", nullptr); }
// The filter decides by _isTodo which table or mapper applies, so the same method serves both
// entities; CLASS and PRIORITY work alike.
int VCalParser::parseClbSTATUSWithParameters(ZoDictionary* p, ZoData* v) {
    return parseSimpleValue(v, p, "STATUS", &VCalParser::mapTLStatusFromStatus);
}
int VCalParser::parseClbCLASSWithParameters(ZoDictionary* p, ZoData* v) {
    return parseSimpleValue(v, p, "CLASS", &VCalParser::mapTLClassFromClass);
}
int VCalParser::parseClbPRIORITYWithParameters(ZoDictionary* p, ZoData* v) {
    return parseSimpleValue(v, p, "PRIORITY", &VCalParser::mapTLPriorityFromPriority);
}

int VCalParser::parseClbDTSTARTWithParameters(ZoDictionary* p, ZoData* v) {
    // Cleared first so that the test below speaks of this date and not of one read earlier.
    _parsedDateHadNoTime = false;
    // parseDate is overloaded; the cast selects the form that takes just the text, as
    // parseSimpleValue requires of a filter.
    int code = parseSimpleValue(v, p, "DTSTART", static_cast<Ref<ZoObject> (VCalParser::*)(ZoString*)>(&VCalParser::parseDate));
    if (code == kParseOK && _parsedDateHadNoTime) {
        // A date without time marks an all-day event only if the phone is set to that format.
        // Otherwise it is logged and the date kept as read, and the event stays timed unless
        // another sign says otherwise.
        if (_allDayEventFormat == kAllDayWithoutTime) {
            QLO_LOG("This is an AllDay event");
            _isAllDayEvent = true;
        } else {
            QLO_LOG("Received a start date without time: <%@>", _parsedData->objectForKey(keyFor("DTSTART")));
        }
    }
    return code;
}

// Reads the end and looks for two all-day signs: a date with no time, and a time of 24:00:00. Each
// counts only in its own format; in another format it is logged and the date left alone.
int VCalParser::parseClbDTENDWithParameters(ZoDictionary* p, ZoData* v) {
    _parsedDateHadNoTime = _parsedDateTimeIs240000 = false;
    int code = parseSimpleValue(v, p, "DTEND", static_cast<Ref<ZoObject> (VCalParser::*)(ZoString*)>(&VCalParser::parseDate));
    if (code != kParseOK) return code;
    ZoString* key = keyFor("DTEND");
    // Null in a to-do, where DTEND has no key, and when the date was blank or could not be read;
    // the adjustment below is skipped then.
    auto* end = key && key->length() ? cast<ZoCalendarDate>(_parsedData->objectForKey(key)) : nullptr;
    if (_parsedDateHadNoTime) {
        if (_allDayEventFormat == kAllDayWithoutTime) _isAllDayEvent = true;
        else QLO_LOG("Received an end date without time (maybe allDayEventFormat flag is not correctly set): <%@>", end);
    }
    if (_parsedDateTimeIs240000) {
        if (_allDayEventFormat == kAllDayOMA) {
            _isAllDayEvent = true;
            // An end of 24:00 on the 10th is the start of the 11th, so one day is taken off to get
            // the last day of the event. postParsing counts on end being that last day and adds
            // the day again when it stores the result.
            if (end) _parsedData->setObject(end->dateByAddingYears(0, 0, -1, 0, 0, 0), key);
        } else {
            QLO_LOG("Received an end date with strange time (maybe allDayEventFormat flag is not correctly set): <%@>", end);
        }
    }
    return kParseOK;
}

int VCalParser::parseClbDUEWithParameters(ZoDictionary* p, ZoData* v) {
    // With _dueDateIsDateOnly the time of day is dropped through parseAllDayDate. The flag stored
    // below comes from the setting and not from the text, so it tells readers of the record how
    // the date was treated.
    int code = parseSimpleValue(v, p, "DUE",
                                _dueDateIsDateOnly ? &VCalParser::parseAllDayDate
                                                   : static_cast<Ref<ZoObject> (VCalParser::*)(ZoString*)>(&VCalParser::parseDate));
    _parsedData->setObject(ZoNumber::numberWithBool(_dueDateIsDateOnly), HarloAttribute_Calendars_Task_DueDateIsDateOnly);
    return code;
}

int VCalParser::parseClbCOMPLETEDWithParameters(ZoDictionary* p, ZoData* v) {
    return parseSimpleValue(v, p, "COMPLETED",
                            _completionDateIsDateOnly
                                ? &VCalParser::parseAllDayDate
                                : static_cast<Ref<ZoObject> (VCalParser::*)(ZoString*)>(&VCalParser::parseDate));
}

// One line may hold several dates split by semicolons, and several lines add to the same list. A
// piece that is not a date is skipped alone: "A;bad;C" still gives A and C.
int VCalParser::parseClbEXDATEWithParameters(ZoDictionary* p, ZoData* v) {
    int code;
    auto text = valueText(p, v, false, &code);
    if (!text) return code;
    auto pieces = text->componentsSeparatedByString(ZoStr(";"));
    for (const auto& o : *pieces) {
        auto* piece = cast<ZoString>(o.get());
        auto date = parseDate(piece, false, false);
        if (!date) {
            QLO_LOG("Failed to parse exception date: %@", piece);
            continue;
        }
        auto* list = cast<ZoMutableArray>(_parsedData->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates));
        // The list is made on the first good date, so a line with none leaves no empty list in the
        // record.
        if (!list) {
            auto fresh = ZoMutableArray::array();
            _parsedData->setObject(fresh, HarloAttribute_Calendars_Event_ExceptionDates);
            list = fresh;
        }
        list->addObject(date);
    }
    return kParseOK;
}

// Several RRULE lines gather in one list, which postParsing puts in final form once the start date
// is known. A rule that can't be read returns an error code, unlike a bad exception date, which is
// skipped.
int VCalParser::parseClbRRULEWithParameters(ZoDictionary* p, ZoData* v) {
    int code;
    auto text = valueText(p, v, false, &code);
    if (!text) return code;
    auto rule = parseRRule(text);
    if (!rule) return kVCalBadRRule;
    ZoString* key = keyFor("RRULE");
    auto* list = cast<ZoMutableArray>(_parsedData->objectForKey(key));
    if (!list) {
        auto fresh = ZoMutableArray::array();
        _parsedData->setObject(fresh, key);
        list = fresh;
    }
    list->addObject(rule);
    return kParseOK;
}

// Walks the semicolon-separated fields in step with the descriptions for this alarm type. An empty
// or unreadable field is left out without shifting the ones after it. The result may be empty;
// null is kept for missing text or a type outside 0 to 2.
Ref<ZoMutableDictionary> VCalParser::parseAlarmParts(ZoString* text, int type) {
    if (!text || type < 0 || type > 2) return nullptr;
    auto* descs = cast<ZoArray>(_vCalAlarmPartsDesc->objectAtIndex(type));
    auto out = ZoMutableDictionary::dictionary();
    ZoUInteger i = 0;
    // Stops when descriptions or text run out, whichever is first. With one description per type,
    // "T;X;2" yields T as the trigger, and the remainder is merely noted in the log.
    for (ZoUInteger k = 0; k < descs->count() && i < text->length(); ++k) {
        auto part = parseStrNoSemi(text, &i);
        if (!part || part->length() == 0) continue;
        auto* d = cast<ZoDictionary>(descs->objectAtIndex(k));
        auto* key = cast<ZoString>(d->objectForKey("TresselKey"));
        auto* method = cast<ZoString>(d->objectForKey("ParseMethod"));
        // The text itself is the value unless a named method replaces it, so a description without
        // ParseMethod, or with a name not listed below, stores the raw field.
        Ref<ZoObject> value = part;
        if (method) {
            std::string m = method->utf8();
            if (m == "parseDate:") value = parseDate(part, false, false);
            else if (m == "parseAllDayDate:") value = parseDate(part, true, false);
            else if (m == "parseDuration:") value = parseDuration(part);
            else if (m == "parseInt:") value = parseInt(part);
            else if (m == "copyString:") value = part->copy();
            if (!value) {
                QLO_LOG("Alarm Part parsing method failed for : %@", part);
                continue;
            }
        }
        out->setObject(value, key);
    }
    if (i < text->length()) QLO_LOG("Alarm value not totally parsed : %@", text);
    return out;
}

// Adds one alarm to the list of its kind. An audio alarm wins over a display alarm with the same
// trigger, whichever comes first: a later audio alarm removes the display alarm, and a later
// display alarm is ignored. Mail alarms are not compared with the others.
int VCalParser::parseAlarmValue(ZoData* value, int type, ZoDictionary* params, const char* vCalProp) {
    int code;
    auto text = valueText(params, value, false, &code);
    if (!text) return code;
    auto alarm = parseAlarmParts(text, type);
    if (!alarm) return kVCalBadAlarm;
    if (alarm->count() == 0) {
        QLO_LOG("Skipping empty alarm (%@)", text);
        return kParseOK;
    }
    ZoString* dalarmKey = keyFor("DALARM");
    ZoString* aalarmKey = keyFor("AALARM");
    auto* trigger = alarm->objectForKey(getTresselAlarmTriggerKeyForType(type));
    if (type == 0) {
        if (auto* displays = cast<ZoMutableArray>(_parsedData->objectForKey(dalarmKey))) {
            // Goes from the end to the start, so removing an entry does not shift those still to
            // be checked. The decrement sits in the test because the index is unsigned and a check
            // for i >= 0 would hold forever.
            for (ZoUInteger i = displays->count(); i-- > 0;) {
                auto* d = cast<ZoDictionary>(displays->objectAtIndex(i));
                auto* t = d ? d->objectForKey(HarloAttribute_Calendars_DisplayAlarm_Triggerdate) : nullptr;
                if (t && trigger && t->isEqual(trigger)) {
                    QLO_LOG("Removing already parsed Display Alarm: %@\nDuplicate audio alarm: %@", d, alarm);
                    displays->removeObjectAtIndex(i);
                }
            }
            // An empty list is removed, so the key's presence keeps meaning that there is at least
            // one display alarm.
            if (displays->count() == 0) _parsedData->removeObjectForKey(dalarmKey);
        }
    } else if (type == 1) {
        if (auto* audios = cast<ZoArray>(_parsedData->objectForKey(aalarmKey)))
            for (const auto& o : *audios) {
                auto* a = cast<ZoDictionary>(o.get());
                auto* t = a ? a->objectForKey(HarloAttribute_Calendars_AudioAlarm_Triggerdate) : nullptr;
                // Returning here leaves the display alarm out altogether; the audio alarm already
                // stored stands for both.
                if (t && trigger && t->isEqual(trigger)) {
                    QLO_LOG("Ignoring Display Alarm: %@\nDuplicate audio alarm: %@", alarm, a);
                    return kParseOK;
                }
            }
    }
    ZoString* key = keyFor(vCalProp);
    if (!key || key->length() == 0) return kParseOK;
    auto* list = cast<ZoMutableArray>(_parsedData->objectForKey(key));
    if (!list) {
        auto fresh = ZoMutableArray::array();
        _parsedData->setObject(fresh, key);
        list = fresh;
    }
    list->addObject(alarm);
    return kParseOK;
}

int VCalParser::parseClbAALARMWithParameters(ZoDictionary* p, ZoData* v) { return parseAlarmValue(v, 0, p, "AALARM"); }
int VCalParser::parseClbDALARMWithParameters(ZoDictionary* p, ZoData* v) { return parseAlarmValue(v, 1, p, "DALARM"); }
int VCalParser::parseClbMALARMWithParameters(ZoDictionary* p, ZoData* v) { return parseAlarmValue(v, 2, p, "MALARM"); }

// The zone lasts for one document, since parseData clears it. GMT takes over if no zone can be
// made from the parsed offset, so after a TZ line with a value _tz is meant to hold a zone.
int VCalParser::parseClbTZWithParameters(ZoDictionary* p, ZoData* v) {
    int code;
    auto text = valueText(p, v, false, &code);
    if (!text) return code;
    _tz = ZoTimeZone::timeZoneForSecondsFromGMT(parseTimeZone(text));
    if (!_tz) _tz = ZoTimeZone::timeZoneWithName("GMT");
    return kParseOK;
}

// Periods are collected in the order of their lines, and the list is made with the first good one,
// so null means that no usable DAYLIGHT was seen. A value that does not parse is passed over
// without an error.
int VCalParser::parseClbDAYLIGHTWithParameters(ZoDictionary* p, ZoData* v) {
    int code;
    auto text = valueText(p, v, false, &code);
    if (!text) return code;
    if (auto period = parseDaylight(text)) {
        if (!_daylights) _daylights = ZoMutableArray::array();
        _daylights->addObject(period);
    }
    return kParseOK;
}

int VCalParser::parseClbEXRULEWithParameters(ZoDictionary*, ZoData*) {
    QLO_LOG("Parsing of property EXRULE not implemented !");
    return kParseOK;
}
int VCalParser::parseClbRDATEWithParameters(ZoDictionary*, ZoData*) {
    QLO_LOG("Parsing of property RDATE not implemented !");
    return kParseOK;
}
// VERSION and PRODID are accepted with nothing stored, as no record key exists for them.
int VCalParser::parseClbVERSIONWithParameters(ZoDictionary*, ZoData*) { return kParseOK; }
int VCalParser::parseClbPRODIDWithParameters(ZoDictionary*, ZoData*) { return kParseOK; }

// Final corrections that need the whole entity. For events the order is fixed: decide whether it
// is all day, repair the end, store the all-day dates, and only then adjust recurrences and
// exception dates, which depend on the stored start.
void VCalParser::postParsing() {
    if (_isTodo) {
        // A to-do without a status is marked "none", which keeps it apart from one that stated
        // "NEEDS ACTION".
        if (!_parsedData->objectForKey(HarloAttribute_Calendars_Task_Status))
            _parsedData->setObject(ZoStr("none"), HarloAttribute_Calendars_Task_Status);
    } else {
        // The list is still set only in the category formats, as setUp clears it for the others.
        // CATEGORIES has no callback in this class's table, so its value is looked for among the
        // raw properties.
        if (_allDayCategories)
            if (auto* raw = cast<ZoArray>(_parsedData->objectForKey("RawProperties")))
                for (const auto& o : *raw) {
                    auto* d = cast<ZoDictionary>(o.get());
                    auto* name = d ? cast<ZoString>(d->objectForKey("Name")) : nullptr;
                    if (!name || !name->isEqualToString(std::string_view("CATEGORIES"))) continue;
                    auto text = vcal::textOf(d->objectForKey("Value"));
                    // The whole value is compared with the configured entries; it is not split at
                    // separators. One match is enough.
                    if (text && _allDayCategories->containsObject(text)) {
                        _isAllDayEvent = true;
                        QLO_LOG("Setting AllDay to event (CATEGORIES value is %@)", text);
                        break;
                    }
                }
        // Held by counted references, because the entries in _parsedData are replaced further down
        // while start and end are still in use.
        Ref<ZoCalendarDate> start = cast<ZoCalendarDate>(_parsedData->objectForKey(HarloAttribute_Calendars_Event_StartDate));
        Ref<ZoCalendarDate> end = cast<ZoCalendarDate>(_parsedData->objectForKey(HarloAttribute_Calendars_Event_EndDate));
        // In these formats the hours are the only sign to go by, so the start has to be exactly
        // midnight and an end has to exist.
        if ((_allDayEventFormat == kAllDayMidnight || _allDayEventFormat == kAllDayFromMidnightTo235900 ||
             _allDayEventFormat == kAllDayCategoriesAndMidnight) &&
            start && end && start->hourOfDay() == 0 && start->minuteOfHour() == 0 && start->secondOfMinute() == 0) {
            if (end->hourOfDay() == 0 && end->minuteOfHour() == 0 && end->secondOfMinute() == 0) {
                _isAllDayEvent = true;
                // An end at midnight belongs to the following day. From the 10th at 0:00 to the
                // 12th at 0:00 means the 10th and 11th, so end becomes the 11th, the last day, as
                // the all-day step below expects.
                end = end->dateByAddingYears(0, 0, -1, 0, 0, 0);
            } else if (end->hourOfDay() == 23 && end->minuteOfHour() == 59) {
                _isAllDayEvent = true;
            }
        }
        // Written for timed events as well, so readers of the record find an explicit false.
        _parsedData->setObject(ZoNumber::numberWithBool(_isAllDayEvent), HarloAttribute_Calendars_Event_AllDay);
        // An end before the start is raised to it. This also covers an all-day event whose start
        // and end are the same midnight: for the 10th, the step above made end the 9th, it returns
        // to the 10th here, and the 11th is stored below, giving one full day.
        if (start && end && start->compare(end) == ZoOrderedDescending) {
            _parsedData->setObject(start->copy(), HarloAttribute_Calendars_Event_EndDate);
            end = start;
        }
        auto* exdates = cast<ZoArray>(_parsedData->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates));
        // All-day dates go through middayGMT, and the stored end is the day after the last one: an
        // event on the 10th and 11th gets the 12th. Until this point end has meant the last day
        // itself, so the added day must not come earlier.
        if (_isAllDayEvent) {
            if (start) _parsedData->setObject(vcal::middayGMT(start), HarloAttribute_Calendars_Event_StartDate);
            if (end)
                _parsedData->setObject(vcal::middayGMT(end->dateByAddingYears(0, 0, 1, 0, 0, 0)),
                                       HarloAttribute_Calendars_Event_EndDate);
            if (exdates && _allDayEventFormat != kAllDayNone) {
                // Exception dates get the same conversion as the start, so that they can still be
                // matched with the days of the recurrence.
                auto moved = ZoMutableArray::array();
                for (const auto& o : *exdates) moved->addObject(vcal::middayGMT(cast<ZoCalendarDate>(o.get())));
                _parsedData->setObject(moved, HarloAttribute_Calendars_Event_ExceptionDates);
            }
        }
        auto* rules = cast<ZoMutableArray>(_parsedData->objectForKey(HarloRelationship_Calendars_Event_Recurrences));
        // Read again rather than reusing start, because an all-day event has a converted date in
        // the record by now and the rules must be fitted to that one.
        auto* storedStart = cast<ZoCalendarDate>(_parsedData->objectForKey(HarloAttribute_Calendars_Event_StartDate));
        if (rules) vcal::normalizeRecurrences(rules, storedStart, _isAllDayEvent, _untilDateIsDateOnly);
        // Also read again, since the all-day step may have put a new list in the record.
        exdates = cast<ZoArray>(_parsedData->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates));
        if (exdates) {
            auto normal = vcal::normalizedExDates(exdates);
            // All-day events had their exception dates converted above; this does the same for
            // timed events when the phone sends exception dates without a meaningful time.
            if (_exDatesAreDateOnly && !_isAllDayEvent) {
                auto moved = ZoMutableArray::array();
                for (const auto& o : *normal) moved->addObject(vcal::middayGMT(cast<ZoCalendarDate>(o.get())));
                normal = moved;
            }
            _parsedData->setObject(normal, HarloAttribute_Calendars_Event_ExceptionDates);
        }
    }
    // Done last and for both entities. parseAlarmValue compares alarms under the names they
    // arrived with, so swapping earlier would make the wrong kind win when two share a trigger.
    if (_swapAudioAndDisplayAlarms) vcal::swapAlarms(_parsedData, keyFor("AALARM"), keyFor("DALARM"));
}

}  // namespace formats
