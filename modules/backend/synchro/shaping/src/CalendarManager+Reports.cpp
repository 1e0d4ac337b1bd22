// The wording of calendar records in the end-of-sync report: titles,
// reasons for a forbidden change, refused records and the error for a
// full phone.

#include "base/QLOLog.hpp"
#include "base/ZoError_QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/SyncConduitManager.hpp"
#include "shaping/CalendarManager.hpp"
#include "shaping/ZoDictionary+QLOCalendar.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

namespace {

// The conduit's translation of an English key; the key itself when the
// table has none.
Ref<ZoString> localized(const char* key, const char* table) {
    Ref<ZoString> english = ZoStr(key);
    ZoBundle* bundle = engine::SyncConduitManager::bundle();
    return bundle ? bundle->localizedStringForKey(english, ZoString::empty(), table ? ZoStr(table).get() : nullptr)
                  : english;
}

bool flagOf(const ZoDictionary* d, std::string_view key) {
    auto* n = d ? cast<ZoNumber>(d->objectForKey(key)) : nullptr;
    return n && n->boolValue();
}

ZoString* summaryOf(const ZoDictionary* record, const ZoConstantString& key) {
    auto* s = cast<ZoString>(record->objectForKey(key.get()));
    return s && s->length() != 0 ? s : nullptr;
}

// The start date as the title shows it, in the date's own zone.
Ref<ZoString> dateText(const ZoDictionary* record, bool allDay) {
    ZoObject* value = record->objectForKey(HarloAttribute_Calendars_Event_StartDate.get());
    Ref<ZoCalendarDate> date(cast<ZoCalendarDate>(value));
    // A date without a zone of its own is shown in the default zone.
    if (!date)
        if (auto* plain = cast<ZoDate>(value)) date = ZoCalendarDate::dateWithDate(plain, nullptr);
    if (!date) return nullptr;
    return date->descriptionWithCalendarFormat(ZoStr(allDay ? "%m/%d/%Y" : "%m/%d/%Y %H:%M"));
}

}  // namespace

Ref<ZoString> CalendarManager::stringOfRecord(const ZoDictionary* record, Ref<ZoString>* type, bool allDay) {
    auto* entity = record ? cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())) : nullptr;
    Ref<ZoString> title;
    Ref<ZoString> kind;
    if (entity && entity->isEqualToString(HarloEntity_Calendars_Event.get())) {
        allDay = allDay || flagOf(record, HarloAttribute_Calendars_Event_AllDay.utf8());
        // A recurring event has no one date to show.
        Ref<ZoString> date = isRecurrent(record) ? nullptr : dateText(record, allDay);
        ZoString* summary = summaryOf(record, HarloAttribute_Calendars_Event_Summary);
        title = summary ? Ref<ZoString>(summary) : localized("<event with no summary>", "Synchro");
        if (date) title = ZoString::stringWithFormat("%@, %@", title.get(), date.get());
        kind = localized("Event(s)", "Synchro");
    } else if (entity && entity->isEqualToString(HarloEntity_Calendars_Task.get())) {
        ZoString* summary = summaryOf(record, HarloAttribute_Calendars_Task_Summary);
        title = summary ? Ref<ZoString>(summary) : localized("<task with no summary>", "Synchro");
        kind = localized("Task(s)", "Synchro");
    } else {
        // The record may come from what the phone sent: logged, never a trap.
        QLO_LOG("unknown record type: %@", entity);
        return nullptr;
    }
    if (type) *type = kind;
    return title;
}

Ref<ZoString> CalendarManager::stringOfRecord(const ZoDictionary* record, Ref<ZoString>* type) {
    return stringOfRecord(record, type, false);
}

Ref<ZoString> CalendarManager::localizedReasonFromProperties(ZoDictionary* properties) {
    if (flagOf(properties, "NoModify")) return localized("all-day events", nullptr);
    if (flagOf(properties, "ReadOnly")) return localized("events in a read only calendar", nullptr);
    return localized("read-only events", nullptr);
}

Ref<ZoError> CalendarManager::specializeErrorIfPossible(ZoError* error) {
    if (!engine::isSyncErrorMatchingCode(error, 9000)) return DataClassManager::specializeErrorIfPossible(error);
    ZoInteger code = 9000;
    if (_hasEvent && _hasTask)
        code = 9004;
    else if (_hasEvent)
        code = 9002;
    else if (_hasTask)
        code = 9003;
    else
        QLO_LOG("we must sync either contact or todo");
    if (code == 9000) return Ref<ZoError>(error);
    return base::qloErrorWithDomain(engine::QLOSyncErrorDomain, code, nullptr);
}

void CalendarManager::reportRefusalOnRecord(ZoDictionary* record, const ZoString*) {
    Ref<ZoString> type;
    Ref<ZoString> title = stringOfRecord(record, &type);
    // The error wording reads the data class from this text: not localized.
    if (type && title && _manager) _manager->reportRefusal(title, ZoStr("Calendars"));
}

void CalendarManager::aclViolationOnRecord(ZoDictionary* record, ZoDictionary* properties) {
    Ref<ZoString> type;
    Ref<ZoString> title = stringOfRecord(record, &type, flagOf(properties, "NoModify"));
    if (type && title && _manager) _manager->reportACLViolation(title, localizedReasonFromProperties(properties));
}

}  // namespace shaping
