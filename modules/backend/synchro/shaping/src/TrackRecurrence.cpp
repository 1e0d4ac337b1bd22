/*
 * Keeps one recurring series in step between the sync engine and a phone that holds it as one rule
 * record or as a record per occurrence. Engine changes enter through addOriginalObject and
 * modifyOriginalObject, are expanded by _explodeSeries, and become adds, modifies and deletes in
 * setExplodedEvents. Phone changes enter through deviceAddObject and the deviceDelete methods and
 * gather as detached events, exception dates or a pushed rule record, which commit writes into the
 * series. Two sets of dates and two maps between dates and phone identifiers are the shared state.
 * Acknowledgements settle what was sent, and endOfSync comes after them and after commit.
 */
#include "shaping/TrackRecurrence.hpp"

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALEventExploder.hpp"
#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/QLOSyncErrorFactory.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "base/ZoString_QLO.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/SyncConduitManager.hpp"
#include "shaping/CalendarManager.hpp"
#include "shaping/ZoDictionary+QLOCalendar.hpp"
#include "shaping/ZoMutableDictionary+QLOCalendar.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;
using calcore::CALDate;
using calcore::CALEventExploder;
using calcore::CALTimeRange;
using namespace tressel;

namespace shaping {

ZO_DEFINE_CLASS(TrackRecurrence, ZoObject)

namespace {
// The archive stores its fields under these texts, from kOnPhoneKey to kOriginalObjectKey.
// encodeWithCoder and initWithCoder must agree on them; under a changed text the fields of
// existing archives would no longer be found.
const ZoConstantString kOnPhoneKey("onPhone");
const ZoConstantString kDetachedKey("detached");
const ZoConstantString kPhonesIdKey("phonesId");
const ZoConstantString kPhoneIdentifierForRecurrentKey("phoneIdentifierForRecurrent");
const ZoConstantString kRecordIdentifierKey("recordIdentifier");
const ZoConstantString kDirtyKey("dirty");
const ZoConstantString kOriginalObjectKey("originalObject");
// Starts the new series identifier that modifyOriginalObject makes when a series goes from a rule
// to single occurrences.
const ZoConstantString kRecurrentPrefix("recurrent:");
// Error domain for this code: 1 is a series that could not be expanded, 2 an unreadable tracker
// map.
const ZoConstantString kWarningDomain("TrackRecurrence");

// Gives a copy the caller owns, so that an identifier stays usable after the map or object it came
// from has changed. Null stays null.
Ref<ZoString> copyText(const ZoString* s) { return s ? cast<ZoString>(s->copy()) : nullptr; }

CALDate* asDate(ZoObject* o) { return cast<CALDate>(o); }

// A set's members, walked over a copy so the set may change meanwhile.
Ref<ZoArray> membersOf(const ZoSet* set) { return set ? set->allObjects() : ZoArray::array(); }

// Null matches nothing, not even null. A tracker without a rule identifier therefore does not
// mistake a missing identifier for its rule.
bool sameText(const ZoString* a, const ZoString* b) { return a && b && a->isEqual(b); }

// The calendar manager in the role the tracker needs.
class ManagerExploder final : public TrackRecurrenceExploder {
public:
    // The manager is kept as a plain pointer, so it must outlive this adapter.
    explicit ManagerExploder(CalendarManager* manager) : _manager(manager) {}
    bool deviceSupportRecurrentEvent(GenericDataClass* object) override { return _manager->deviceSupportRecurrentEvent(object); }
    CALTimeRange* defaultRange() override { return _manager->defaultRange(); }
    QLOSyncDataClassHelper* calendarHelper() override { return _manager->calendarHelper(); }
    HarloRecordSnapshot* recordSnapShot() override {
        // Without a conduit there is no snapshot, and _explodeSeries then stops at its assertion.
        return _manager->syncManager() ? _manager->syncManager()->recordSnapShot() : nullptr;
    }
    void addObjectOnPhoneForKeyDelegate(GenericDataClass* object, const ZoString* key, ZoObject* delegate) override {
        _manager->addObjectOnPhoneForKeyDelegate(object, key, delegate);
    }
    void modifyObjectOnPhoneForKeyDelegate(GenericDataClass* object, const ZoString* key, ZoObject* delegate) override {
        _manager->modifyObjectOnPhoneForKeyDelegate(object, key, delegate);
    }
    void deleteOnPhoneForKeyDelegate(const ZoString* key, ZoObject* delegate) override {
        _manager->deleteOnPhoneForKeyDelegate(key, delegate);
    }
    void addObjectOnPhone(GenericDataClass* object, const ZoString* key) override { _manager->addObjectOnPhone(object, key); }
    void modifyObjectOnPhone(GenericDataClass* object, const ZoString* key) override {
        _manager->modifyObjectOnPhone(object, key);
    }
    void acceptChangeForIdentifier(const ZoString* identifier, const ZoString* newIdentifier, GenericDataClass* object) override {
        _manager->acceptChangeForIdentifier(identifier, newIdentifier, object);
    }
    void acceptInCurrentSession(GenericDataClass* object) override {
        auto* conduit = _manager->syncManager();
        // The session is reached through the conduit here, not through session() below. Without a
        // conduit or a running session the assertion stops the call.
        HarloSession* session = conduit ? conduit->currentSession() : nullptr;
        QLO_ASSERT_MSG(session, "condition \"%s\" failed", "[_exploder syncSession]");
        object->acceptWithPrefix(object->masterIdentifier(), session, nullptr);
    }
    void _remapIdentifier(const ZoString* identifier, const ZoString* newIdentifier) override {
        _manager->_remapIdentifier(identifier, newIdentifier);
    }
    void addObjectToTressel(GenericDataClass* object) override { _manager->addObjectToTressel(object); }
    void deviceAddObject(GenericDataClass* object) override { _manager->deviceAddObject(object); }
    void deleteRecordWithIdentifier(const ZoString* identifier) override { session()->deleteRecordWithIdentifier(identifier); }
    Ref<ZoString> remapInSpace(const ZoString* identifier) override { return engine::remapInSpace(session(), identifier); }
    void clientLostRecordAndSubRecordsWithIdentifier(const ZoString* identifier, bool replace, bool remap) override {
        engine::clientLostRecordAndSubRecordsWithIdentifier(session(), identifier, replace, remap);
    }
    void _setTracker(TrackRecurrence* tracker, const ZoString* identifier) override { _manager->_setTracker(tracker, identifier); }
    void _removeTrackerWithIdentifier(const ZoString* identifier) override { _manager->_removeTrackerWithIdentifier(identifier); }
    void reportNonFatalError(ZoError* error) override { _manager->reportNonFatalError(error); }
    void reportWarning(ZoError* warning) override {
        // Without a conduit nobody can take the warning, and it is dropped.
        if (auto* conduit = _manager->syncManager()) conduit->reportWarning(warning);
    }
    bool phoneRecordHasBeenModified(ZoDictionary* record, const ZoString* phoneIdentifier) override {
        return _manager->phoneRecordHasBeenModified(record, phoneIdentifier);
    }

private:
    // Single point where the adapter gets the session for deletes, remaps and lost records. Those
    // calls need a running session, which is asserted here instead of at each of them.
    HarloSession* session() const {
        HarloSession* s = _manager->syncSession();
        QLO_ASSERT_MSG(s, "condition \"%s\" failed", "session");
        return s;
    }
    CalendarManager* _manager;
};
}  // namespace

// Makes empty containers for the archived state only. The working state of a sync comes from
// _postInit, which both _initState and initWithCoder run, so a tracker needs one of them before
// use.
TrackRecurrence::TrackRecurrence()
    : _onPhone(ZoMutableSet::set()),
      _detachedOnPhone(ZoMutableSet::set()),
      _phonesIDToCDate(ZoMutableDictionary::dictionary()),
      _calDateToPhonesId(ZoMutableDictionary::dictionary()) {}

TrackRecurrence::~TrackRecurrence() = default;

// ---- Made and configured ----

Ref<TrackRecurrence> TrackRecurrence::initWithIdentifier(const ZoString* identifier, CalendarManager* exploder) {
    auto t = make<TrackRecurrence>();
    t->_initWithIdentifier(identifier, exploder);
    return t;
}

// Takes the exploder role directly, with no CalendarManager and no adapter, so a caller can supply
// its own implementation.
Ref<TrackRecurrence> TrackRecurrence::initWithIdentifier(const ZoString* identifier, TrackRecurrenceExploder* exploder) {
    auto t = make<TrackRecurrence>();
    t->_initState(identifier);
    t->setCalendarManager(exploder);
    return t;
}

void TrackRecurrence::_initWithIdentifier(const ZoString* identifier, CalendarManager* exploder) {
    _initState(identifier);
    _useCalendarManager(exploder);
}

// Starts from an empty phone: no dates, no phone identifiers. The identifier is copied, so later
// changes to the caller's text do not reach the tracker.
void TrackRecurrence::_initState(const ZoString* identifier) {
    _onPhone = ZoMutableSet::set();
    _detachedOnPhone = ZoMutableSet::set();
    _phonesIDToCDate = ZoMutableDictionary::dictionary();
    _calDateToPhonesId = ZoMutableDictionary::dictionary();
    _recordIdentifier = copyText(identifier);
    _postInit();
}

// Working state that is not archived: sends awaiting an answer, by identifier, and exception dates
// awaiting commit.
void TrackRecurrence::_postInit() {
    _tempIdToCDate = ZoMutableDictionary::dictionary();
    _newExDates = ZoMutableArray::array();
}

// The caller's exploder replaces an adapter built for an earlier manager, so that adapter is
// released here.
void TrackRecurrence::setCalendarManager(TrackRecurrenceExploder* manager) {
    _calendarManager = nullptr;
    _managerAdapter.reset();
    _exploder = manager;
}

void TrackRecurrence::setCalendarManager(CalendarManager* manager) { _useCalendarManager(manager); }

// Wraps the manager in a new adapter owned by the tracker. Replacing the adapter frees the
// previous one, so _exploder must be pointed at the new one straight after. An unarchived tracker
// has no exploder set by initWithCoder and needs this call, or the other setter, before it can
// talk to the phone or engine.
void TrackRecurrence::_useCalendarManager(CalendarManager* manager) {
    _calendarManager = manager;
    _managerAdapter = manager ? std::make_unique<ManagerExploder>(manager) : nullptr;
    _exploder = _managerAdapter.get();
}

void TrackRecurrence::setIdentifier(const ZoString* identifier) { _recordIdentifier = copyText(identifier); }

void TrackRecurrence::setPhoneIdentifierForRecurrent(const ZoString* identifier) {
    if (identifier == _phoneIdentifierForRecurrent.get()) return;
    _phoneIdentifierForRecurrent = copyText(identifier);
}

// Covers expanded and detached occurrences, which share one map, plus the rule record if the phone
// holds one. An addition not yet acknowledged is missing, since its identifier enters the map with
// the phone's answer.
Ref<ZoArray> TrackRecurrence::allPhonesId() const {
    auto all = ZoMutableArray::arrayWithArray(_phonesIDToCDate->allKeys());
    if (_phoneIdentifierForRecurrent) all->addObject(_phoneIdentifierForRecurrent);
    return all;
}

// A non-null _slowAdd is itself the sign of a slow sync. It starts empty and collects the dates
// the phone shows; commit takes known dates that are not in it as deleted on the phone.
void TrackRecurrence::setSlowSync() { _slowAdd = ZoMutableSet::set(); }

Ref<ZoString> TrackRecurrence::description() const {
    ZoObject* summary = nullptr;
    if (_originalObject) {
        if (auto* record = _seriesRecord()) summary = record->objectForKey(HarloAttribute_Calendars_Event_Summary.get());
    }
    return ZoString::stringWithFormat("<TrackRecurrence %@ %@>", _recordIdentifier.get(), summary);
}

// Returns the live dictionary of the series, not a copy, so a write through it changes the tracked
// object. Null until a series object is set.
ZoDictionary* TrackRecurrence::_seriesRecord() const {
    return _originalObject ? static_cast<ZoDictionary*>(_originalObject->mutableDictionary()) : nullptr;
}

// ---- Engine side ----

void TrackRecurrence::addOriginalObject(GenericDataClass* object) {
    _originalObject = object;
    // A device that supports recurring events gets the rule itself; otherwise each occurrence in
    // the default range is sent as its own event.
    bool expand = !_exploder->deviceSupportRecurrentEvent(object);
    if (expand) {
        // A series that cannot be expanded is neither sent nor accepted:
        // the engine offers it again until it can be.
        Ref<ZoDictionary> events;
        // Serves only as a test. The events found here are dropped, and
        // computeExplodedEventsAndExpand explodes the series again.
        if (!_explodeSeries(&events)) return;
    }
    computeExplodedEventsAndExpand(expand);
    if (expand) {
        // The object must have its device form before the session accepts it on the next line.
        _storeRecurrentProperties();
        _exploder->acceptInCurrentSession(object);
    } else {
        // The rule travels under the series' own identifier and without a delegate, so the
        // acknowledgement methods here are not asked for it. _phoneIdentifierForRecurrent stays
        // unset until setPhoneIdentifierForRecurrent is called.
        _exploder->addObjectOnPhone(object, object->masterIdentifier());
    }
}

void TrackRecurrence::modifyOriginalObject(GenericDataClass* object) {
    _originalObject = object;
    // Taken before the change is accepted under another identifier; _remapIdentifier needs the old
    // one further down.
    Ref<ZoString> old = copyText(object->masterIdentifier());
    bool expand = !_exploder->deviceSupportRecurrentEvent(object);
    if (expand) {
        // A series that cannot be expanded leaves the phone as it is, the
        // rule included.
        Ref<ZoDictionary> events;
        if (!_explodeSeries(&events)) return;
    }
    bool switched = false;
    // What the phone holds now and what it should hold give four cases. Rule to expanded and
    // expanded to rule switch the form, rule to rule modifies the rule record, and expanded to
    // expanded is left to the comparison of dates at the end.
    bool holdsRule = _phoneIdentifierForRecurrent;
    if (holdsRule && expand) {
        QLO_LOG("we switch from not expand -> expand");
        _exploder->deleteOnPhoneForKeyDelegate(_phoneIdentifierForRecurrent, nullptr);
        // Cleared at once, so that computeExplodedEventsAndExpand does not delete the same rule
        // record a second time.
        _phoneIdentifierForRecurrent = nullptr;
        switched = true;
    } else if (!holdsRule && !expand) {
        QLO_LOG("we switch from expanded -> not expanded");
        // Only the rule is sent here. The single occurrences still on the phone go at the end of
        // the method, where an unexpanded series is compared against an empty set of events.
        _exploder->addObjectOnPhone(object, object->masterIdentifier());
    } else if (holdsRule && !expand) {
        QLO_ASSERT_MSG(sameText(object->masterIdentifier(), _phoneIdentifierForRecurrent),
                       "We disagree on what is the id of the main event");
        _exploder->modifyObjectOnPhone(object, object->masterIdentifier());
    }
    if (expand) {
        // A switched series gets an identifier of its own: a unique id of "A1" gives
        // "recurrent:A1". A series that was already expanded keeps its identifier, and the call
        // below accepts the change under the same name.
        Ref<ZoString> fresh = switched ? ZoString::stringWithFormat("%@%@", kRecurrentPrefix.get(), base::uniqueId().get())
                                       : copyText(object->masterIdentifier());
        _exploder->acceptChangeForIdentifier(object->masterIdentifier(), fresh, object);
        if (switched) {
            // Three places must follow the new name: the tracker itself, the manager's table of
            // trackers, and the manager's mapping from the old identifier. If one stayed behind,
            // later changes to the series would be looked up under a name that no longer leads
            // here.
            setIdentifier(fresh);
            _exploder->_setTracker(this, fresh);
            _exploder->_remapIdentifier(old, fresh);
        }
        _storeRecurrentProperties();
    }
    // Comes last because the expansion looks the series up by _recordIdentifier, which may just
    // have been renamed.
    computeExplodedEventsAndExpand(expand);
}

// Takes the occurrences off the phone but, unlike deleteAndAccept, does not tell the engine that
// the series' deletion is accepted.
void TrackRecurrence::makeNonRecurrent() { _deleteAllExpansion(); }

void TrackRecurrence::deleteAndAccept() {
    _deleteAllExpansion();
    _acceptDeletion();
}

void TrackRecurrence::_storeRecurrentProperties() {
    if (!_originalObject) return;
    // The helper reshapes a copy, and all its properties are then written back. The tracked object
    // stays the same instance, so other holders of it see the device form too. Without a helper
    // the properties come back as they were.
    auto copy = cast<GenericDataClass>(_originalObject->copy());
    if (auto* helper = _exploder->calendarHelper()) helper->mangleRecordBeforePushingToDevice(copy);
    _originalObject->setAllProperties(copy->allProperties());
}

// Reports the reason as a warning, not as an error. The text names the series by its summary, or
// by its record identifier if there is no summary.
void TrackRecurrence::_warnUnexpandable(const char* why) {
    QLO_LOG("the recurring event %@ cannot be expanded (%s): the phone is left as it is", _recordIdentifier.get(), why);
    ZoObject* summary = nullptr;
    if (auto* record = _seriesRecord()) summary = record->objectForKey(HarloAttribute_Calendars_Event_Summary.get());
    _exploder->reportWarning(ZoError::errorWithDescription(
        kWarningDomain, 1,
        ZoString::stringWithFormat("The recurring event \"%@\" could not be expanded (%s); the phone keeps what it has.",
                                   summary ? summary : static_cast<ZoObject*>(_recordIdentifier.get()), why)));
}

// Fills events with one record per occurrence date in the default range. True with an empty
// dictionary means the series has no occurrence there, and the caller may clear the phone; false
// means it could not be expanded, and the phone must stay as it is. Callers must not confuse the
// two.
bool TrackRecurrence::_explodeSeries(Ref<ZoDictionary>* events) {
    *events = ZoDictionary::dictionary();
    auto* record = _seriesRecord();
    auto* rules = record ? cast<ZoArray>(record->objectForKey(HarloRelationship_Calendars_Event_Recurrences.get())) : nullptr;
    // One rule exactly: a record with none is no series, and one with two or more is refused, not
    // expanded in part.
    if (!rules || rules->count() != 1) {
        QLO_LOG("there is no repeating event with id %@", _recordIdentifier.get());
        _warnUnexpandable("not exactly one recurrence rule");
        return false;
    }
    // The exploder answers an unreadable exception date with no occurrence
    // at all, which would delete every occurrence on the phone.
    if (auto* exDates = record->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get())) {
        auto* list = cast<ZoArray>(exDates);
        // A value that is not an array counts as unreadable, while an empty array is fine.
        bool readable = list;
        if (list)
            for (auto& d : *list) readable = readable && cast<ZoCalendarDate>(d.get());
        if (!readable) {
            _warnUnexpandable("unreadable exception dates");
            return false;
        }
    }
    auto expander = CALEventExploder::CALEventExploderWithAssembledEvent(const_cast<ZoDictionary*>(record));
    if (!expander || !expander->rule()) {
        _warnUnexpandable("unreadable recurrence rule");
        return false;
    }
    CALTimeRange* window = _exploder->defaultRange();
    HarloRecordSnapshot* snapshot = _exploder->recordSnapShot();
    QLO_ASSERT_MSG(snapshot, "No snapshot");
    auto dates = expander->produceDatesForTimeRange(window, snapshot, _recordIdentifier);
    // An empty list of dates is a valid answer and skips the exploder, giving zero records for
    // zero dates.
    auto records = dates && dates->count() > 0 ? expander->eventsForDates(dates) : ZoArray::array();
    // Dates and records are paired by position, so their counts must agree. With 5 dates and 4
    // records the pairing could not be trusted, and the whole series is refused.
    if (!dates || !records || records->count() != dates->count()) {
        _warnUnexpandable("unreadable dates");
        return false;
    }
    QLO_LOG("exploding dates for range %@, we got %@", window, dates.get());
    auto out = ZoMutableDictionary::dictionaryWithCapacity(dates->count());
    for (ZoUInteger i = 0; i < dates->count(); ++i) out->setObject(records->objectAtIndex(i), dates->objectAtIndex(i));
    *events = out;
    return true;
}

// With expand false the events stay empty, and setExplodedEvents then removes the occurrences that
// a former expansion left on the phone.
void TrackRecurrence::computeExplodedEventsAndExpand(bool expand) {
    Ref<ZoDictionary> events = ZoDictionary::dictionary();
    if (expand) {
        // Checked before the rule leaves the phone: a series that cannot be
        // expanded changes nothing there.
        if (!_explodeSeries(&events)) return;
        // The rule and its occurrences must not stand on the phone together, so the rule goes
        // before the occurrences are sent. After a switch in modifyOriginalObject it is already
        // gone.
        if (_phoneIdentifierForRecurrent) {
            _exploder->deleteOnPhoneForKeyDelegate(_phoneIdentifierForRecurrent, nullptr);
            _phoneIdentifierForRecurrent = nullptr;
        }
    }
    setExplodedEvents(events);
}

// Builds what is sent for one date: a copy of the series object with its contents replaced by the
// occurrence's record and with its own identifier. The series object is not touched. It must be
// set whenever there are events to send.
Ref<GenericDataClass> TrackRecurrence::_occurrenceObject(ZoDictionary* record, const ZoString* identifier) const {
    auto copy = cast<GenericDataClass>(_originalObject->copy());
    copy->mutableDictionary()->setDictionary(record);
    copy->setMasterIdentifier(identifier);
    return copy;
}

// Brings the phone to the wanted dates by comparing them with _onPhone. If the phone holds days 1,
// 8 and 15 and the wanted days are 8, 15 and 22, then 22 is added, 8 and 15 are modified, and 1 is
// deleted. Detached events are not compared.
void TrackRecurrence::setExplodedEvents(ZoDictionary* events) {
    auto wanted = ZoMutableSet::setWithArray(events ? events->allKeys() : ZoArray::array());
    auto wantedDates = membersOf(wanted);
    for (auto& item : *wantedDates) {
        auto* date = asDate(item.get());
        auto* record = cast<ZoDictionary>(events->objectForKey(date));
        if (!_onPhone->containsObject(date)) {
            // A new occurrence has no phone identifier yet, so it travels under a temporary one.
            // The date joins _onPhone only when phoneAcceptedAdditionForIdentifier brings the
            // phone's own identifier.
            auto temp = base::uniqueId();
            _exploder->addObjectOnPhoneForKeyDelegate(_occurrenceObject(record, temp), temp, this);
            _tempIdToCDate->setObject(date, temp);
        } else {
            auto* phone = cast<ZoString>(_calDateToPhonesId->objectForKey(date));
            QLO_ASSERT_MSG(phone, "condition \"%s\" failed", "phoneId");
            // Holds the identifier for the whole exchange, independently of the map it was read
            // from.
            Ref<ZoString> keep(phone);
            _exploder->modifyObjectOnPhoneForKeyDelegate(_occurrenceObject(record, keep), keep, this);
            // A modification also waits for an answer. If none comes, endOfSync finds the entry
            // and marks the series dirty.
            _tempIdToCDate->setObject(date, keep);
        }
    }
    auto present = membersOf(_onPhone);
    for (auto& item : *present) {
        // An own reference, because removing the date from the set below could release the last
        // other one.
        Ref<CALDate> date(asDate(item.get()));
        if (wanted->containsObject(date)) continue;
        Ref<ZoString> phone(cast<ZoString>(_calDateToPhonesId->objectForKey(date)));
        QLO_ASSERT_MSG(phone, "condition \"%s\" failed", "phoneId");
        // No delegate is given, so no answer to the deletion is expected, and the tracker's state
        // for the date is dropped right away.
        _exploder->deleteOnPhoneForKeyDelegate(phone, nullptr);
        _onPhone->removeObject(date);
        if (!_detachedOnPhone->containsObject(date)) _calDateToPhonesId->removeObjectForKey(date);
        _phonesIDToCDate->removeObjectForKey(phone);
    }
    // The phone has now been sent everything wanted. endOfSync sets the flag again if answers are
    // missing.
    _dirty = false;
}

void TrackRecurrence::commit() {
    if (!_originalObject) return;
    // There is something to write back only if the phone deleted an occurrence, a slow sync ran,
    // or the phone pushed the rule record.
    if (!_shouldPush && !_slowAdd && !_masterRecordPushed) return;
    QLO_LOG("pushing modifies");
    if (_slowAdd) {
        QLO_LOG("phones add %d events", static_cast<int>(_slowAdd->count()));
        // The dates that should be on the phone, expanded and detached together, less those it
        // showed. With 1, 8 and 15 known and 1 and 15 shown, day 8 is missing: it becomes an
        // exception date and is forgotten.
        auto missing = ZoMutableSet::setWithSet(_onPhone);
        missing->unionSet(_detachedOnPhone);
        // The phone's answers may name a date the tracker let go meanwhile
        // (pushed, then deleted): only known dates count.
        if (!_slowAdd->isSubsetOfSet(missing)) QLO_LOG("the phone showed dates the tracker no longer holds: %@", _slowAdd.get());
        missing->minusSet(_slowAdd);
        if (missing->count() > 0) {
            QLO_LOG("should delete %d exploded dates!", static_cast<int>(missing->count()));
            auto dates = missing->allObjects();
            _addExCalDates(dates);
            for (auto& d : *dates) _deleteStateForCALDate(asDate(d.get()));
        }
    }
    ZoMutableDictionary* record = _originalObject->mutableDictionary();
    // The pushed rule replaces the whole record, so this must come before the exception dates are
    // added, or they would be lost with the old content.
    if (_masterRecordPushed) record->setDictionary(_masterRecordPushed);
    if (_newExDates->count() > 0) {
        // New exception dates are joined with those the record already has: new day 8 and existing
        // day 1 give 8, 1. Writing the new ones alone would bring day 1 back.
        auto all = ZoMutableArray::arrayWithArray(_newExDates);
        if (auto* had = cast<ZoArray>(record->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get())))
            all->addObjectsFromArray(had);
        record->setObject(all, HarloAttribute_Calendars_Event_ExceptionDates.get());
        // Emptied once written, so the next commit does not add the same dates again.
        _newExDates = ZoMutableArray::array();
    }
    // In a slow sync, a series held as a rule goes on to the engine side only if the phone pushed
    // the rule record. Otherwise the series is left alone, though the sync state below is still
    // reset.
    bool skip = _slowAdd && _phoneIdentifierForRecurrent && !_masterRecordPushed;
    if (!skip) _exploder->addObjectToTressel(_originalObject);
    _shouldPush = false;
    _slowAdd = nullptr;
}

// Turns occurrence dates into exception dates in the time zone of the series' start and queues
// them for commit. The zone is read from the engine's original record, with GMT as the fallback.
void TrackRecurrence::_addExCalDates(const ZoArray* dates) {
    Ref<ZoTimeZone> zone;
    auto* engine = _originalObject ? _originalObject->originalRecord() : nullptr;
    auto* start = engine ? cast<ZoCalendarDate>(engine->objectForKey(HarloAttribute_Calendars_Event_StartDate.get())) : nullptr;
    if (start) zone = start->timeZone();
    if (!zone) {
        QLO_LOG("the start date of %@ has no time zone: exception dates in GMT", _recordIdentifier.get());
        zone = ZoTimeZone::timeZoneWithName("GMT");
    }
    for (auto& item : *dates) {
        auto* date = asDate(item.get());
        if (!date) continue;
        Ref<ZoCalendarDate> calendarDate;
        // Two meanings of a date. With a start zone one hour ahead of GMT, 09:00 GMT becomes 10:00
        // in that zone, the same instant. A floating 09:00 stays 09:00 on the clock there, which
        // is 08:00 GMT.
        if (date->timeZone()) {
            // The same instant, shown in the start's zone.
            calendarDate = date->ZoCalendarDate();
            calendarDate->setTimeZone(zone);
        } else {
            // A day or a floating time: its wall clock in the start's zone.
            calendarDate = ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(),
                                                        date->hourOfDay(), date->minuteOfHour(), date->secondOfMinute(), zone);
        }
        _newExDates->addObject(calendarDate);
    }
}

// Removes a date from both sets and both maps, so no half of the link is left behind. The date
// must be in at least one set.
void TrackRecurrence::_deleteStateForCALDate(CALDate* given) {
    // The caller may pass a date that only these containers own; this reference keeps it alive
    // while they let go of it.
    Ref<CALDate> date(given);
    QLO_ASSERT_MSG(_onPhone->containsObject(date) || _detachedOnPhone->containsObject(date), "condition \"%s\" failed",
                   "[_onPhone containsObject: date] || [_detachedOnPhone containsObject: date]");
    _onPhone->removeObject(date);
    _detachedOnPhone->removeObject(date);
    // Read before its entry goes, because it is the only way from the date to the key in the other
    // map.
    Ref<ZoString> phone(cast<ZoString>(_calDateToPhonesId->objectForKey(date)));
    _calDateToPhonesId->removeObjectForKey(date);
    if (phone) _phonesIDToCDate->removeObjectForKey(phone);
}

// Forgets what the phone holds under one identifier, the rule or an occurrence. Nothing is sent to
// the phone or the engine.
void TrackRecurrence::_deleteStateForPhoneRecord(const ZoString* given) {
    Ref<ZoString> identifier(const_cast<ZoString*>(given));
    if (sameText(identifier, _phoneIdentifierForRecurrent)) {
        _phoneIdentifierForRecurrent = nullptr;
        return;
    }
    Ref<CALDate> date(asDate(_phonesIDToCDate->objectForKey(identifier)));
    QLO_ASSERT_MSG(date, "date");
    // Both maps must lead to each other. Otherwise removing by date would take away another
    // record's link.
    QLO_ASSERT_MSG(sameText(cast<ZoString>(_calDateToPhonesId->objectForKey(date)), identifier), "condition \"%s\" failed",
                   "[[_calDateToPhonesId objectForKey: date] isEqualToString: identifier]");
    _deleteStateForCALDate(date);
}

// An empty set of wanted events makes setExplodedEvents delete each expanded occurrence from the
// phone. Detached events stay, since they are events in their own right.
void TrackRecurrence::_deleteAllExpansion() {
    QLO_ASSERT_MSG(isExpanded(), "we should not delete a non-expanded event this way");
    setExplodedEvents(ZoDictionary::dictionary());
    _isDeleted = true;
}

// No new identifier and no object: there is nothing left to store under the old one.
void TrackRecurrence::_acceptDeletion() { _exploder->acceptChangeForIdentifier(_recordIdentifier, nullptr, nullptr); }

void TrackRecurrence::markAsDirtyIfExpanded() {
    // Without the series object there would be nothing to expand from, so the flag would be of no
    // use.
    if (isExpanded() && _originalObject) _dirty = true;
}

void TrackRecurrence::pushOnPhoneIfDirty() {
    if (!_dirty) return;
    QLO_LOG("%@ is dirty", description().get());
    // Goes through the full comparison, so occurrences already on the phone are sent again as
    // modifications. If the series cannot be expanded, setExplodedEvents is not reached and the
    // dirty flag stays for the next attempt.
    computeExplodedEventsAndExpand(true);
}

void TrackRecurrence::endOfSync() {
    // The rule record the phone pushed belongs to this sync only.
    _masterRecordPushed = nullptr;
    // Entries still here are sends the phone did not accept. An addition left here never reached
    // _onPhone, so the next push sends it again under a fresh temporary identifier. An answer
    // arriving after this point finds no entry and is ignored.
    if (_tempIdToCDate->count() > 0) {
        QLO_LOG("some event could not be pushed to the phone, we are dirty for the next sync:\n%@", _tempIdToCDate.get());
        _dirty = true;
        _tempIdToCDate = ZoMutableDictionary::dictionary();
    }
}

// ---- Phone side ----

bool TrackRecurrence::handlePhoneRecordWithIdentifier(const ZoString* identifier) {
    // Tells whether this tracker follows the identifier, as its rule or as an occurrence.
    // deviceAddObject asserts on identifiers it does not know, so this is the question to ask
    // first.
    if (sameText(identifier, _phoneIdentifierForRecurrent) || _phonesIDToCDate->objectForKey(identifier)) return true;
    QLO_LOG("we don't know this guy: %@", identifier);
    return false;
}

// Whether the series is all-day decides which kind of date comes out. The result has to match the
// dates in the sets and maps, or lookups by it would miss. Without a series record the date counts
// as timed.
Ref<CALDate> TrackRecurrence::cdateFromZoCalendarDate(const ZoCalendarDate* date) const {
    auto* record = _seriesRecord();
    return calcore::CALDateFromZoCalendarDate(date, record && isAllDayEvent(record));
}

// Ties a detached event to its series: the original date says which occurrence it stands for, and
// the main event list holds the series' identifier.
void TrackRecurrence::_completeDetachEvent(ZoMutableDictionary* record, CALDate* date) {
    record->setObject(date->ZoCalendarDate(), HarloAttribute_Calendars_Event_OriginalDate.get());
    record->setObject(ZoArray::arrayWithObject(const_cast<ZoString*>(identifier())),
                      HarloRelationship_Calendars_Event_MainEvent.get());
}

bool TrackRecurrence::_recordMatch(ZoDictionary* record, const ZoString* identifier) {
    return !_exploder->phoneRecordHasBeenModified(record, identifier);
}

void TrackRecurrence::deviceAddObject(GenericDataClass* given) {
    Ref<GenericDataClass> object(given);
    // Copied at the start, since the object is changed and handed on further down.
    Ref<ZoString> identifier = copyText(object->masterIdentifier());
    ZoMutableDictionary* record = object->mutableDictionary();
    if (sameText(identifier, _phoneIdentifierForRecurrent)) {
        QLO_LOG("this is the master!");
        if (_masterRecordPushed) QLO_LOG("device pushes the master record twice");
        // Only kept for now; commit puts it into the series. If the phone pushes the rule twice in
        // one sync, the later record counts.
        _masterRecordPushed = cast<ZoDictionary>(record->copy());
        return;
    }
    Ref<CALDate> date(asDate(_phonesIDToCDate->objectForKey(identifier)));
    QLO_ASSERT_MSG(date, "idEvent");
    if (_detachedOnPhone->containsObject(date)) {
        QLO_LOG("this is a detached event.");
        // The phone turned a single occurrence into a series. It leaves this tracker by way of a
        // deletion, and the manager then takes the object as an event of its own.
        if (isRecurrent(record)) {
            deviceDeleteForKeyRemap(identifier, true);
            _exploder->deviceAddObject(object);
        } else {
            _completeDetachEvent(record, date);
            // Marks the date as shown by the phone. Without this, commit would take the occurrence
            // as deleted in a slow sync.
            if (_slowAdd) _slowAdd->addObject(date);
            _exploder->addObjectToTressel(object);
        }
        return;
    }
    QLO_LOG("this is one the of the expanded occurrences.");
    QLO_ASSERT_MSG(_onPhone->containsObject(date), "condition \"%s\" failed", "[_onPhone containsObject: date]");
    // An occurrence the user did not change comes back only to be counted. It has no record of its
    // own to send to the engine side.
    if (_recordMatch(record, identifier)) {
        if (_slowAdd) _slowAdd->addObject(date);
        return;
    }
    QLO_LOG("mismatch, we detach it");
    if (isRecurrent(record)) {
        deviceDeleteForKey(identifier);
        _exploder->deviceAddObject(object);
        return;
    }
    // From here on a changed occurrence becomes a detached event: it is linked to the series, gets
    // the series' calendar, moves from _onPhone to _detachedOnPhone, and is sent on as a record of
    // its own.
    _completeDetachEvent(record, date);
    // The calendar is that of the series in the engine's original record. What the phone's record
    // says is replaced, or removed if the series has none.
    auto* engine = _originalObject ? _originalObject->originalRecord() : nullptr;
    auto* calendar = engine ? engine->objectForKey(HarloRelationship_Calendars_Event_Calendar.get()) : nullptr;
    if (calendar)
        record->setObject(calendar->copy(), HarloRelationship_Calendars_Event_Calendar.get());
    else
        record->removeObjectForKey(HarloRelationship_Calendars_Event_Calendar.get());
    // Clears the date as an expanded occurrence before the next line enters it as detached under
    // the same identifier. A date in both sets would be deleted by a later expansion that no
    // longer wants it.
    _deleteStateForPhoneRecord(identifier);
    addDetachedEventOriginalCalDate(record, date, identifier, identifier);
    QLO_LOG("will add %@", object.get());
    _exploder->addObjectToTressel(object);
    if (_slowAdd) _slowAdd->addObject(date);
}

// A hard deletion remaps the identifier here before deleting; a soft one passes the remap flag on
// and reports the record and its sub-records as lost by the client.
void TrackRecurrence::_deleteInSession(const ZoString* identifier, bool remap, bool soft) {
    if (soft) {
        _exploder->clientLostRecordAndSubRecordsWithIdentifier(identifier, true, remap);
        return;
    }
    Ref<ZoString> target = remap ? _exploder->remapInSpace(identifier) : copyText(identifier);
    QLO_LOG("deleteRecordWithIdentifier: %@ (%@)", target.get(), identifier);
    _exploder->deleteRecordWithIdentifier(target);
}

void TrackRecurrence::deviceDeleteForKeyRemapSoft(const ZoString* given, bool remap, bool soft) {
    Ref<ZoString> identifier = copyText(given);
    // Deleting the rule record deletes the whole series in the session, so the tracker marks
    // itself deleted and leaves the manager's table.
    if (sameText(identifier, _phoneIdentifierForRecurrent)) {
        _deleteInSession(identifier, remap, soft);
        _isDeleted = true;
        // The manager's map may hold the last reference to this tracker.
        Ref<TrackRecurrence> keep = self<TrackRecurrence>();
        _exploder->_removeTrackerWithIdentifier(_recordIdentifier);
        return;
    }
    Ref<CALDate> date(asDate(_phonesIDToCDate->objectForKey(identifier)));
    if (!date) {
        QLO_LOG("the phone deletes a guy we never heard from: %@", identifier.get());
        return;
    }
    // A detached event has a record of its own in the session, which must go. An expanded
    // occurrence has none; the exception date below is what removes it.
    if (_detachedOnPhone->containsObject(date)) {
        _deleteInSession(identifier, remap, soft);
    } else {
        QLO_ASSERT_MSG(_onPhone->containsObject(date), "condition \"%s\" failed", "[_onPhone containsObject: date]");
        if (_phoneIdentifierForRecurrent) QLO_LOG("rare situation that can happen");
    }
    // Needed in both cases, because the rule would otherwise produce the occurrence again at the
    // next expansion.
    _addExCalDates(ZoArray::arrayWithObject(date));
    // Lets commit through even if nothing else changed in this sync.
    _shouldPush = true;
    _deleteStateForPhoneRecord(identifier);
}

// Nothing to do per record: in a slow sync commit finds the deleted occurrences itself, as the
// known dates missing from _slowAdd.
void TrackRecurrence::deviceDeleteOnSlowSyncForKey(const ZoString*) {}

// ---- Acknowledgements ----

void TrackRecurrence::phoneAcceptedAdditionForIdentifier(const ZoString* sent, const ZoString* phone) {
    // Accepts only an answer to a send still pending. One that comes late or lacks the phone's
    // identifier would otherwise put a date on the phone that cannot be followed.
    Ref<CALDate> date(asDate(_tempIdToCDate->objectForKey(sent)));
    if (!date || !phone) {
        QLO_LOG("unexpected acknowledgement of an addition %@ -> %@ for %@: ignored", sent, phone, _recordIdentifier.get());
        return;
    }
    Ref<ZoString> sentKey = copyText(sent);
    Ref<ZoString> phoneKey = copyText(phone);
    _calDateToPhonesId->setObject(phoneKey, date);
    _phonesIDToCDate->setObject(date, phoneKey);
    _onPhone->addObject(date);
    _tempIdToCDate->removeObjectForKey(sentKey);
    // If "T1" was sent and the phone answers "77", a link under "T1" must not remain. If the phone
    // keeps "T1", the link was written just above and has to stay.
    if (!sentKey->isEqual(phoneKey)) _phonesIDToCDate->removeObjectForKey(sentKey);
}

void TrackRecurrence::phoneAcceptedModificationForIdentifier(const ZoString* identifier) {
    if (!_tempIdToCDate->objectForKey(identifier)) {
        QLO_LOG("unexpected acknowledgement of a modification of %@ for %@: ignored", identifier, _recordIdentifier.get());
        return;
    }
    // Date and identifier were linked before the modification was sent, so the answer only ends
    // the wait.
    _tempIdToCDate->removeObjectForKey(identifier);
}

void TrackRecurrence::phoneAcceptedDeletionForIdentifier(const ZoString* identifier) {
    // Deletions are sent without a delegate and their state is dropped at once, so an answer
    // reaching this method is a programming error.
    QLO_FATAL("we should not ack for deletion anymore (%@)", identifier);
}

void TrackRecurrence::phoneRefusedDeletionForIdentifier(const ZoString* identifier, ZoError*) {
    QLO_FATAL("we should not ack or nack for deletion anymore (%@)", identifier);
}

void TrackRecurrence::phoneRefusedChangeForIdentifier(const ZoString* identifier, ZoError* reason) {
    QLO_LOG("the phone refuses %@ of %@: %@", identifier, _recordIdentifier.get(), reason);
    // The pending entry is left in place on a refusal, so endOfSync marks the series dirty. A
    // refusal with this code is only logged; others are also reported to the manager.
    if (engine::isSyncErrorMatchingCode(reason, 5000)) return;
    _exploder->reportNonFatalError(reason);
}

// ---- Detached events ----

void TrackRecurrence::addDetachedEventOriginalCalDate(ZoDictionary* record, CALDate* given,
                                                                  const ZoString* oldKey, const ZoString* newKey) {
    // Enters a detached event under its original date. oldKey is the identifier it was known by,
    // if any, and newKey the one to follow from now on.
    Ref<CALDate> date(given);
    QLO_LOG("oldKey:%@\nnewKey:%@\n%@", oldKey, newKey, record);
    if (!date || !newKey) {
        // Framework data without a readable original date: nothing to follow.
        QLO_LOG("detached event %@ without original date: not tracked", newKey);
        return;
    }
    // Comes before the check for a second detached event. When "a" is renamed to "b" for day 8,
    // the state of "a" goes first; otherwise day 8 would still look taken and "b" would be turned
    // away.
    if (oldKey && _phonesIDToCDate->objectForKey(oldKey)) {
        QLO_LOG("case of a remapping on a modify, probably a transmutation");
        _deleteStateForPhoneRecord(oldKey);
    }
    // One detached event per date: the first one stays tracked and a second is left out, since a
    // date can lead to only one phone identifier.
    if (_detachedOnPhone->containsObject(date)) {
        QLO_LOG("we have two detached for the same occurrence at date:%@\n%@ and %@", date.get(),
                _calDateToPhonesId->objectForKey(date), newKey);
        return;
    }
    Ref<ZoString> key = copyText(newKey);
    _phonesIDToCDate->setObject(date, key);
    _calDateToPhonesId->setObject(key, date);
    _detachedOnPhone->addObject(date);
}

void TrackRecurrence::addDetachedEvent(ZoDictionary* record, ZoCalendarDate* originalDate,
                                                               const ZoString* oldKey, const ZoString* newKey) {
    // The kind of date depends on the series, so the conversion needs the series record to be set.
    // A missing original date is passed on as null and not tracked.
    addDetachedEventOriginalCalDate(record, originalDate ? cdateFromZoCalendarDate(originalDate) : nullptr, oldKey, newKey);
}

void TrackRecurrence::modifyDetachedEvent(ZoDictionary* record, ZoCalendarDate* originalDate, const ZoString* given) {
    QLO_LOG("key:%@\n%@", given, record);
    Ref<ZoString> identifier = copyText(given);
    Ref<CALDate> date = cdateFromZoCalendarDate(originalDate);
    if (!date) {
        QLO_LOG("detached event %@ without original date: not tracked", identifier.get());
        return;
    }
    Ref<CALDate> known(asDate(_phonesIDToCDate->objectForKey(identifier)));
    // An event not seen before is treated as a new detached event under the same identifier.
    if (!known) {
        addDetachedEventOriginalCalDate(record, date, identifier, identifier);
        return;
    }
    // The tracker follows only the original date, so a change to the event's other contents needs
    // no work here.
    if (known->isEqual(date)) return;
    // The event now stands for another occurrence, say day 9 instead of day 8. Without dropping
    // the old state, day 8 would still lead to this identifier and count as detached.
    _deleteStateForPhoneRecord(identifier);
    _phonesIDToCDate->setObject(date, identifier);
    _calDateToPhonesId->setObject(identifier, date);
    _detachedOnPhone->addObject(date);
}

void TrackRecurrence::engineDeletesDetachedEventForPhoneKey(const ZoString* given) {
    Ref<ZoString> identifier = copyText(given);
    Ref<CALDate> date(asDate(_phonesIDToCDate->objectForKey(identifier)));
    // The phone's answers come in any order: one for a detached event the
    // tracker let go meanwhile changes nothing.
    if (!date || !sameText(cast<ZoString>(_calDateToPhonesId->objectForKey(date)), identifier) ||
        _onPhone->containsObject(date) || !_detachedOnPhone->containsObject(date)) {
        QLO_LOG("deletion of %@ acknowledged, which is no detached event of %@: ignored", identifier.get(), _recordIdentifier.get());
        return;
    }
    // The change comes from the engine, so no exception date is queued and no push is asked for,
    // unlike a deletion made on the phone.
    _detachedOnPhone->removeObject(date);
    _calDateToPhonesId->removeObjectForKey(date);
    _phonesIDToCDate->removeObjectForKey(identifier);
}

// ---- Identifiers and restoring ----

bool TrackRecurrence::isPhoneIDDetached(const ZoString* identifier) {
    // The rule record stands for the series and has no entry in the date map, so it must be
    // answered before the lookup, which would raise.
    if (sameText(identifier, _phoneIdentifierForRecurrent)) return false;
    auto* date = _phonesIDToCDate->objectForKey(identifier);
    if (!date) {
        QLO_LOG("Phone Id %@ looks unknown to %@", identifier, description().get());
        // Unknown identifiers raise instead of giving false, so a caller cannot take a stranger
        // for an expanded occurrence. The same holds below for a date that is in neither set.
        ZoException::raise(ZoInvalidArgumentException, "Phone Id %@ looks unknown to %@", identifier, description().get());
    }
    if (_detachedOnPhone->containsObject(date)) return true;
    if (_onPhone->containsObject(date)) return false;
    QLO_LOG("Id %@ is not known to the tracker %@", identifier, description().get());
    ZoException::raise(ZoInvalidArgumentException, "Id %@ is not known to the tracker %@", identifier, description().get());
}

// Forgets a phone record so that it can be brought back. Nothing is sent from here for an
// occurrence.
void TrackRecurrence::restoreRecordForPhoneIdentifier(const ZoString* given) {
    Ref<ZoString> identifier = copyText(given);
    if (sameText(identifier, _phoneIdentifierForRecurrent)) {
        // The rule takes the soft route with remapping: the session is told the client lost the
        // series, and the tracker is removed.
        deviceDeleteForKeyRemapSoft(identifier, true, true);
        return;
    }
    Ref<CALDate> date(asDate(_phonesIDToCDate->objectForKey(identifier)));
    if (!date) {
        QLO_LOG("we don't know %@\n%@", identifier.get(), description().get());
        return;
    }
    if (_onPhone->containsObject(date)) {
        QLO_LOG("we restore an expansion %@ %@", identifier.get(), date.get());
        // With the date gone from _onPhone and the series dirty, the next pushOnPhoneIfDirty sends
        // this occurrence as a new addition.
        markAsDirtyIfExpanded();
    } else {
        QLO_ASSERT_MSG(_detachedOnPhone->containsObject(date), "not a detached!");
    }
    _deleteStateForPhoneRecord(identifier);
}

// Works out what the phone should hold under an identifier. For the rule that is the series
// itself, for an occurrence the record the expansion would make. Both are deep copies, so the
// caller may change them without touching the series.
Ref<ZoDictionary> TrackRecurrence::phoneRecordForIdentifier(const ZoString* identifier) {
    auto* series = _seriesRecord();
    QLO_ASSERT_MSG(series, "%@ is not on the phone", identifier);
    auto record = cast<ZoMutableDictionary>(base::deepMutableCopy(series));
    if (sameText(identifier, _phoneIdentifierForRecurrent)) return record;
    auto* date = asDate(_phonesIDToCDate->objectForKey(identifier));
    QLO_ASSERT_MSG(date, "%@ is not on the phone", identifier);
    auto* start = cast<ZoDate>(record->objectForKey(HarloAttribute_Calendars_Event_StartDate.get()));
    auto* end = cast<ZoDate>(record->objectForKey(HarloAttribute_Calendars_Event_EndDate.get()));
    // Checked even when the exploder can do the work, so an incomplete series raises instead of
    // giving a record with no times.
    if (!start || !end)
        ZoException::raise(ZoInternalInconsistencyException, "event %@ does not have a start date and an end date", record.get());
    // The occurrence as the expansion made it (all-day ones at noon GMT).
    if (auto expander = CALEventExploder::CALEventExploderWithAssembledEvent(series)) {
        auto made = expander->eventsForDates(ZoArray::arrayWithObject(date));
        if (made && made->count() == 1) {
            auto occurrence = cast<ZoMutableDictionary>(base::deepMutableCopy(made->objectAtIndex(0)));
            QLO_LOG("compute %@", occurrence.get());
            return occurrence;
        }
    }
    // Fallback if the exploder gives no single record. The length is taken before the start is
    // overwritten: a series from 09:00 to 10:30 gives 5400 seconds, so an occurrence starting at
    // 09:00 on another day ends there at 10:30.
    double duration = end->timeIntervalSinceReferenceDate() - start->timeIntervalSinceReferenceDate();
    // The copy came from the series and still carries its rule; an occurrence must not repeat by
    // itself.
    cleanFromRecurrenceStuff(record);
    record->setObject(date->ZoCalendarDate(), HarloAttribute_Calendars_Event_StartDate.get());
    record->setObject(date->dateByAddingRawInterval(duration)->ZoCalendarDate(), HarloAttribute_Calendars_Event_EndDate.get());
    QLO_LOG("compute %@", record.get());
    return record;
}

// ---- Archive ----

void TrackRecurrence::encodeWithCoder(ZoCoder* coder) const {
    QLO_LOG_RECORD("archiving %@: %@ %@ %@\n%@", _recordIdentifier.get(), _onPhone.get(), _detachedOnPhone.get(),
                   _phonesIDToCDate.get(), _seriesRecord());
    // The map from dates to identifiers is left out because initWithCoder rebuilds it from its
    // inverse. Pending sends are not stored either, so they survive only as the dirty flag that
    // endOfSync sets from them.
    coder->encodeObject(_onPhone, kOnPhoneKey);
    coder->encodeObject(_detachedOnPhone, kDetachedKey);
    coder->encodeObject(_phonesIDToCDate, kPhonesIdKey);
    if (_phoneIdentifierForRecurrent) coder->encodeObject(_phoneIdentifierForRecurrent, kPhoneIdentifierForRecurrentKey);
    coder->encodeObject(_recordIdentifier, kRecordIdentifierKey);
    coder->encodeBool(_dirty, kDirtyKey);
    coder->encodeObject(_originalObject, kOriginalObjectKey);
}

// Decodes and checks all parts before the first member is set, so a refused archive gives null and
// leaves the tracker as it was. What passes is then put in order, so that each date kept has
// exactly one phone identifier.
Ref<ZoObject> TrackRecurrence::initWithCoder(ZoCoder* coder) {
    auto onPhone = coder->decodeObjectForKey(kOnPhoneKey);
    auto detached = coder->decodeObjectForKey(kDetachedKey);
    auto phonesId = coder->decodeObjectForKey(kPhonesIdKey);
    auto rule = coder->decodeObjectForKey(kPhoneIdentifierForRecurrentKey);
    auto identifier = coder->decodeObjectForKey(kRecordIdentifierKey);
    auto original = coder->decodeObjectForKey(kOriginalObjectKey);
    // Stored data: parts of the wrong kind make the tracker, and so the
    // whole map, unreadable.
    auto datesOnly = [](const ZoObject* value) {
        auto* set = cast<ZoSet>(const_cast<ZoObject*>(value));
        // A missing set is accepted and becomes an empty one below; a value of another kind is
        // not.
        if (!set) return !value;
        bool ok = true;
        set->forEach([&ok](ZoObject* d) { ok = ok && cast<CALDate>(d); });
        return ok;
    };
    // The record identifier is the one part that must be present. The others may be absent but not
    // of the wrong kind.
    bool ok = datesOnly(onPhone) && datesOnly(detached) && cast<ZoString>(identifier) &&
              (!rule || cast<ZoString>(rule)) && (!original || cast<GenericDataClass>(original)) &&
              (!phonesId || cast<ZoDictionary>(phonesId));
    if (ok && phonesId)
        cast<ZoDictionary>(phonesId)->forEach([&ok](ZoObject* k, ZoObject* v) {
            (void)v;
            // Only the keys are checked here. A value that is not a date costs that one entry
            // later on, not the whole archive.
            ok = ok && cast<ZoString>(k);
        });
    if (!ok) {
        QLO_LOG("recurrence tracker archive with parts of the wrong kind: %@", identifier.get());
        return nullptr;
    }
    _onPhone = onPhone ? ZoMutableSet::setWithSet(cast<ZoSet>(onPhone)) : ZoMutableSet::set();
    _detachedOnPhone = detached ? ZoMutableSet::setWithSet(cast<ZoSet>(detached)) : ZoMutableSet::set();
    _phonesIDToCDate = ZoMutableDictionary::dictionary();
    _phoneIdentifierForRecurrent = copyText(cast<ZoString>(rule));
    _recordIdentifier = copyText(cast<ZoString>(identifier));
    _dirty = coder->decodeBoolForKey(kDirtyKey);
    _originalObject = cast<GenericDataClass>(original);

    bool both = false;
    auto detachedDates = membersOf(_detachedOnPhone);
    for (auto& d : *detachedDates)
        if (_onPhone->containsObject(d.get())) {
            // The detached event wins, because it is a record of its own and an expansion must not
            // overwrite or delete it.
            _onPhone->removeObject(d.get());
            both = true;
        }
    if (both) QLO_LOG("there are events both detach and exploded, cleaning up");
    if (phonesId) {
        auto taken = ZoMutableSet::set();
        // Runs after the two sets are settled, since it keeps only identifiers whose date is in
        // one of them.
        cast<ZoDictionary>(phonesId)->forEach([this, &taken](ZoObject* key, ZoObject* value) {
            auto* date = cast<CALDate>(value);
            if (!date) {
                // An identifier without a date cannot be followed: dropped.
                QLO_LOG("should have a date for %@: dropped", key);
                return;
            }
            if (!_onPhone->containsObject(date) && !_detachedOnPhone->containsObject(date)) {
                QLO_LOG("orphane phone id.  cleaning");
                return;
            }
            // One phone record per date: a second identifier for a date
            // could never be followed back.
            if (taken->containsObject(date)) {
                QLO_LOG("phone id %@ repeats the date %@: dropped", key, date);
                return;
            }
            taken->addObject(date);
            _phonesIDToCDate->setObject(date, key);
        });
    }
    // The rule's identifier is never an occurrence's.
    if (_phoneIdentifierForRecurrent) _phonesIDToCDate->removeObjectForKey(_phoneIdentifierForRecurrent);
    // The filter above let each date through once, so turning the map around loses no entry.
    _calDateToPhonesId = ZoMutableDictionary::dictionaryWithDictionary(base::qlc_invertDico(_phonesIDToCDate));
    // A date on the phone without its phone identifier could never be
    // refreshed or deleted there: forgotten (sent again if still wanted).
    for (ZoMutableSet* set : {_onPhone.get(), _detachedOnPhone.get()}) {
        // Has to wait for the inverted map, which shows the dates that have an identifier.
        auto dates = membersOf(set);
        for (auto& d : *dates)
            if (!_calDateToPhonesId->objectForKey(d.get())) {
                QLO_LOG("date %@ of %@ without phone id: dropped", d.get(), _recordIdentifier.get());
                set->removeObject(d.get());
            }
    }
    _postInit();
    return self();
}

// A null map gives null without setting an error, so a null result alone does not mean a failure.
Ref<ZoData> TrackRecurrence::archivedTrackerMap(const ZoDictionary* map, Ref<ZoError>* error) {
    if (!map) return nullptr;
    return ZoKeyedArchiver::archivedDataWithRootObject(const_cast<ZoDictionary*>(map), error);
}

Ref<ZoMutableDictionary> TrackRecurrence::trackerMapWithArchive(const ZoObject* stored, Ref<ZoError>* error) {
    auto fail = [error](const char* why) -> Ref<ZoMutableDictionary> {
        // Fills in an error only if none is there yet, so a more exact one from the unarchiver is
        // kept.
        if (error && !*error)
            *error = ZoError::errorWithDescription(kWarningDomain, 2, ZoString::stringWithFormat("unreadable tracker map: %s", why));
        return nullptr;
    };
    auto* data = cast<ZoData>(const_cast<ZoObject*>(stored));
    if (!data) return fail("not an archive");
    Ref<ZoError> failure;
    // Names the classes of the tracker's own data that may be read back. A further class stored
    // inside a tracker has to be added here as well.
    auto root = ZoKeyedUnarchiver::unarchivedObjectOfClasses(
        {TrackRecurrence::staticClass(), GenericDataClass::staticClass(), CALDate::staticClass(),
         ZoCalendarDate::staticClass(), ZoTimeZone::staticClass()},
        data, &failure);
    Ref<ZoDictionary> map = cast<ZoDictionary>(root);
    if (!map) {
        // Set before fail runs, so the caller gets the unarchiver's own reason. If the archive was
        // readable but held no dictionary, failure may be empty and fail supplies the text.
        if (error) *error = failure;
        return fail("not a dictionary");
    }
    auto out = ZoMutableDictionary::dictionaryWithCapacity(map->count());
    bool ok = true;
    map->forEach([&](ZoObject* key, ZoObject* value) {
        auto* tracker = cast<TrackRecurrence>(value);
        // One bad entry rejects the whole map. A partial map would look complete to the caller,
        // and the series left out would lose their link to the phone without notice.
        if (!cast<ZoString>(key) || !tracker) ok = false;
        if (ok) out->setObject(tracker, key);
    });
    if (!ok) return fail("an entry is not a tracker under a text");
    return out;
}

}  // namespace shaping
