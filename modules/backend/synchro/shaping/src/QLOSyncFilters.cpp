/*
 * Decides record by record whether something taking part in a sync is let through. A filter is
 * built by one of the init methods or read back from an archive by initWithCoder, and then answers
 * shouldApplyRecord with true to accept and false to refuse. The helpers at the top turn missing
 * or oddly typed record values into null, zero or an empty list, so a decision can read a record
 * without checking its shape first. Filters that compare global identifiers also need the running
 * sync's manager, looked up by client identifier at decision time; without it the translated list
 * is empty. Equality goes by exact class plus chosen settings, and the hashes here go by class
 * alone to stay consistent with it.
 */
#include "shaping/QLOSyncFilters.hpp"

#include <functional>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "engine/SyncConduitManager.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/ZoDictionary+QLOCalendar.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;
using namespace tressel;
using engine::SyncConduitManager;

namespace shaping {

// The classes placed under QLOSyncFilterCommon take their entity names from the caller and archive
// them through that base. Those placed directly under HarloFiltering name a fixed entity in
// supportedEntityNames. A new concrete filter must also be added to QLOSyncFilterClasses below,
// because that list is what gets registered.
ZO_DEFINE_CLASS(QLOSyncFilterCommon, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncFilterByContainer, QLOSyncFilterCommon)
ZO_DEFINE_CLASS(QLOSyncFilterHasRelation, QLOSyncFilterCommon)
ZO_DEFINE_CLASS(QLOSyncFilterByID, QLOSyncFilterCommon)
ZO_DEFINE_CLASS(QLOSyncFilterRefuseAll, QLOSyncFilterCommon)
ZO_DEFINE_CLASS(QLOSyncFilterByGlobalContainer, QLOSyncFilterCommon)
ZO_DEFINE_CLASS(QLOSyncFilterEmptyContact, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncContactGroupFilter, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncContactGlobalGroupFilter, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncFilterBrokenEvent, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncEventFilterWindow, HarloFiltering)
ZO_DEFINE_CLASS(QLOSynctFilterOldEvent, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncTaskFilterCompleted, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncEventFilterAllDay, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncMalformedEmailFilter, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncFaxFilter, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncMotorolaPhoneFilter, HarloFiltering)
ZO_DEFINE_CLASS(QLOSyncExcludeRecordValueFilter, QLOSyncFilterCommon)

std::vector<ZoClass*> QLOSyncFilterClasses() {
    // The concrete filters (a bare common filter has no decision), and the
    // dates, zones and character sets they archive.
    return {QLOSyncFilterByContainer::staticClass(),
            QLOSyncFilterHasRelation::staticClass(),
            QLOSyncFilterByID::staticClass(),
            QLOSyncFilterRefuseAll::staticClass(),
            QLOSyncFilterByGlobalContainer::staticClass(),
            QLOSyncFilterEmptyContact::staticClass(),
            QLOSyncContactGroupFilter::staticClass(),
            QLOSyncContactGlobalGroupFilter::staticClass(),
            QLOSyncFilterBrokenEvent::staticClass(),
            QLOSyncEventFilterWindow::staticClass(),
            QLOSynctFilterOldEvent::staticClass(),
            QLOSyncTaskFilterCompleted::staticClass(),
            QLOSyncEventFilterAllDay::staticClass(),
            QLOSyncMalformedEmailFilter::staticClass(),
            QLOSyncFaxFilter::staticClass(),
            QLOSyncMotorolaPhoneFilter::staticClass(),
            QLOSyncExcludeRecordValueFilter::staticClass(),
            ZoCalendarDate::staticClass(),
            ZoTimeZone::staticClass(),
            ZoCharacterSet::staticClass()};
}

namespace {

// Registration runs as a side effect of initialising this constant, and the comma expression only
// supplies a value to store. Nothing reads the constant, hence maybe_unused. It stands below the
// class definitions because initialisers within one source file run from top to bottom.
[[maybe_unused]] const bool kFilterClassesRegistered =
    (HarloFiltering::registerFilterClasses(QLOSyncFilterClasses()), true);

// Property name under which contactsFromPhone looks up the set of contact identifiers on the
// running sync's manager.
const ZoConstantString kContactsListFromPhoneKey("ContactsListFromPhoneKey");
// Characters permitted anywhere in an address; letters are ASCII only, in both cases. The dot and
// the at sign are in the list, so their number and position have to be checked separately in
// QLOSyncMalformedEmailFilter.
const char* const kEmailAllowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890_?.@!&-'%$+*/[]=";

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

// Hands the verdict back unchanged, so a decision can be logged and returned in a single
// expression. Every way out of a shouldApplyRecord in the concrete filters should pass through
// here or through logged, otherwise that decision leaves no trace.
bool logDecision(bool verdict, const ZoString* identifier, const ZoDictionary* record) {
    QLO_LOG_RECORD("%s on %@\n%@", verdict ? "accept" : "refuse", identifier, record);
    return verdict;
}

// A null record, a null key and an absent entry all give null, which is why the decisions below
// never test the record itself.
ZoObject* valueOf(const ZoDictionary* record, const ZoString* key) {
    return record && key ? record->objectForKey(key) : nullptr;
}

// A relationship's list; a missing or odd value counts as empty.
Ref<ZoArray> listOf(ZoObject* value) {
    // Relationship values may be held as an array or as a set; both come out as an array so that
    // callers can use containsObject, count and objectAtIndex alike.
    if (auto* a = cast<ZoArray>(value)) return a;
    if (auto* s = cast<ZoSet>(value)) return s->allObjects();
    return ZoArray::array();
}

// Unlike listOf, this also counts the entries of a dictionary. Anything else, such as a bare
// string or a number, counts as 0 and so reads as an absent relationship.
ZoUInteger countOf(ZoObject* value) {
    if (auto* a = cast<ZoArray>(value)) return a->count();
    if (auto* s = cast<ZoSet>(value)) return s->count();
    if (auto* d = cast<ZoDictionary>(value)) return d->count();
    return 0;
}

// With a null on either side the pointers are compared, which is true only when both are null. Two
// unset settings therefore match, while an unset one never matches a set one, and isEqual is never
// called through null.
bool sameOrBothNone(const ZoObject* a, const ZoObject* b) {
    if (!a || !b) return a == b;
    return a->isEqual(b);
}

// Goes by the order of the two dates and not by isEqual. Two null dates are the same, so an open
// bound equals only another open bound.
bool sameDate(const ZoDate* a, const ZoDate* b) {
    if (!a || !b) return a == b;
    return a->compare(b) == ZoOrderedSame;
}

// Strictly before: equal dates give false, and the callers rely on this to make their limits
// inclusive. Neither argument may be null, so callers test both beforehand.
bool earlier(const ZoDate* a, const ZoDate* b) { return a->compare(b) == ZoOrderedAscending; }

// All instances of one class share this value. That keeps the rule that equal objects have equal
// hashes, since equality here demands the same class, and it stays stable when settings change
// after construction. In a hashed collection, isEqual has to tell filters of one class apart.
ZoUInteger classHash(const ZoObject* o) { return std::hash<const void*>{}(o->classObject()); }

// Null passes through as null, so optional settings need no test at the call. The cast relies on
// copy() giving back an object of the same type as its source.
template <class T>
Ref<T> copied(const T* value) {
    return value ? static_ref_cast<T>(value->copy()) : nullptr;
}

// The running sync's global identifiers of a client's identifiers; none
// without a running sync of that client.
Ref<ZoArray> globalIdentifiers(SyncConduitManager* manager, ZoObject* clientIdentifiers) {
    // Both ways of failing, no manager and an exception during translation, end in an empty list
    // and not in an error. For the callers this means no container or group can match, so the
    // record is refused unless it was accepted beforehand.
    if (!manager) return ZoArray::array();
    try {
        return manager->globalIDForClientIDList(listOf(clientIdentifiers));
    } catch (...) {
        // A session cancelled meanwhile: nothing can be translated.
        QLO_LOG("no global identifiers from %p", manager);
        return ZoArray::array();
    }
}

Ref<ZoArray> oneEntity(const ZoConstantString& name) { return ZoArray::arrayWithObject(name.get()); }

}  // namespace

// ---- QLOSyncFilterCommon ----

Ref<QLOSyncFilterCommon> QLOSyncFilterCommon::initWithEntityNames(ZoObject* entityNames) {
    auto f = make<QLOSyncFilterCommon>();
    f->setEntityNames(entityNames);
    return f;
}

// Accepts no name, one name or a list of names and stores a list in each case. For example, a
// single string X becomes a list holding just X, and null becomes an empty list, so the field is
// never null after this call.
void QLOSyncFilterCommon::setEntityNames(ZoObject* entityNames) {
    if (!entityNames) _entities = ZoArray::array();
    else if (auto* list = cast<ZoArray>(entityNames)) _entities = list;
    else _entities = ZoArray::arrayWithObject(entityNames);
}

void QLOSyncFilterCommon::encodeWithCoder(ZoCoder* coder) const { coder->encodeObject(_entities, "entities"); }

// The key must stay the same as in encodeWithCoder, or existing archives lose their entity names.
// A missing or differently typed value leaves the field null. Subclasses call this before reading
// their own keys.
Ref<ZoObject> QLOSyncFilterCommon::initWithCoder(ZoCoder* coder) {
    _entities = cast<ZoArray>(coder->decodeObjectForKey("entities"));
    return self();
}

// The dynamic cast also turns a null argument into null, so null is simply unequal. It would let a
// subclass through, though, so the class objects are compared as well: two different filter
// classes with the same entity names are not equal. Subclasses with further settings build on this
// answer.
bool QLOSyncFilterCommon::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const QLOSyncFilterCommon*>(other);
    return o && o->classObject() == classObject() && sameOrBothNone(_entities, o->_entities);
}

ZoUInteger QLOSyncFilterCommon::hash() const { return classHash(this); }

// The common filter has no rule of its own, so a subclass that does not override this raises at
// the first record it is asked about. The message takes the class name from the object itself and
// thus names the subclass at fault.
bool QLOSyncFilterCommon::shouldApplyRecord(ZoDictionary*, ZoString*) {
    ZoException::raise(ZoStr("NotImplementedInSubClass"),
                       "The method %s of class %s, a subClass of %s, is not implemented and it should be.",
                       "shouldApplyRecord:withRecordIdentifier:", className().c_str(), "QLOSyncFilterCommon");
}

Ref<ZoString> QLOSyncFilterCommon::description() const {
    return ZoString::stringWithFormat("%@-%@", ZoObject::description().get(), _entities.get());
}

bool QLOSyncFilterCommon::logged(bool verdict, const ZoString* identifier, const ZoDictionary* record) const {
    return logDecision(verdict, identifier, record);
}

// ---- QLOSyncFilterByContainer ----

Ref<QLOSyncFilterByContainer> QLOSyncFilterByContainer::initWithEntityNamesBackRelationKeyParentId(
    ZoObject* entityNames, const ZoString* backRel, const ZoString* parentId) {
    auto f = make<QLOSyncFilterByContainer>();
    f->setEntityNames(entityNames);
    f->_backRel = copied(backRel);
    f->_parentId = copied(parentId);
    return f;
}

// The base part goes first and then the settings, under the keys that initWithCoder reads.
// Changing a key on one side only would make the setting decode as null.
void QLOSyncFilterByContainer::encodeWithCoder(ZoCoder* coder) const {
    QLOSyncFilterCommon::encodeWithCoder(coder);
    coder->encodeObject(_backRel, "backRel");
    coder->encodeObject(_parentId, "parentId");
}

// The log call prints this object through description, so it comes after the fields have been
// read; placed earlier it would show an unset parent.
Ref<ZoObject> QLOSyncFilterByContainer::initWithCoder(ZoCoder* coder) {
    QLOSyncFilterCommon::initWithCoder(coder);
    _backRel = cast<ZoString>(coder->decodeObjectForKey("backRel"));
    _parentId = cast<ZoString>(coder->decodeObjectForKey("parentId"));
    QLO_LOG("we are decoded:\n%@", this);
    return self();
}

// Accepts a record whose _backRel relationship lists _parentId. With parents c1 and c2 on the
// record and _parentId c2 the verdict is true; with only c1 it is false. Identifiers are compared
// exactly as the record holds them, without the translation QLOSyncFilterByGlobalContainer does. A
// filter lacking either setting refuses everything.
bool QLOSyncFilterByContainer::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    bool verdict = _backRel && _parentId && listOf(valueOf(record, _backRel))->containsObject(_parentId);
    return logged(verdict, identifier, record);
}

Ref<ZoString> QLOSyncFilterByContainer::description() const {
    return ZoString::stringWithFormat("%@ (%@)", baseDescription().get(), _parentId.get());
}

// ---- QLOSyncFilterHasRelation ----

Ref<QLOSyncFilterHasRelation> QLOSyncFilterHasRelation::initWithEntityNamesRelationKey(ZoObject* entityNames,
                                                                                      const ZoString* relationKey) {
    auto f = make<QLOSyncFilterHasRelation>();
    f->setEntityNames(entityNames);
    f->_relationKey = copied(relationKey);
    return f;
}

void QLOSyncFilterHasRelation::encodeWithCoder(ZoCoder* coder) const {
    QLOSyncFilterCommon::encodeWithCoder(coder);
    coder->encodeObject(_relationKey, "relationKey");
}

Ref<ZoObject> QLOSyncFilterHasRelation::initWithCoder(ZoCoder* coder) {
    QLOSyncFilterCommon::initWithCoder(coder);
    _relationKey = cast<ZoString>(coder->decodeObjectForKey("relationKey"));
    QLO_LOG("we are decoded:\n%@", this);
    return self();
}

// The base answer covers class and entity names, and the relation key is compared on top. The test
// of o has to come before o->_relationKey is read, since the cast gives null for a foreign or null
// argument.
bool QLOSyncFilterHasRelation::isEqual(const ZoObject* other) const {
    QLO_LOG("isEqual with %@ and %@", this, other);
    auto* o = dynamic_cast<const QLOSyncFilterHasRelation*>(other);
    bool answer = QLOSyncFilterCommon::isEqual(other) && o && sameOrBothNone(_relationKey, o->_relationKey);
    QLO_LOG("answer is %s", yesNo(answer));
    return answer;
}

// Only the presence of the relationship matters, not which records it points to. An empty list
// gives 0 and is refused, one entry gives 1 and is accepted. A value that is no collection counts
// as empty.
bool QLOSyncFilterHasRelation::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    bool verdict = _relationKey && countOf(valueOf(record, _relationKey)) > 0;
    return logged(verdict, identifier, record);
}

Ref<ZoString> QLOSyncFilterHasRelation::description() const {
    return ZoString::stringWithFormat("[%@ - %@]", baseDescription().get(), _relationKey.get());
}

// ---- QLOSyncFilterByID ----

Ref<QLOSyncFilterByID> QLOSyncFilterByID::initWithEntityNamesIdsToFilter(ZoObject* entityNames,
                                                                         const ZoSet* idsToFilter) {
    auto f = make<QLOSyncFilterByID>();
    f->setEntityNames(entityNames);
    f->_idsToFilter = copied(idsToFilter);
    return f;
}

void QLOSyncFilterByID::encodeWithCoder(ZoCoder* coder) const {
    QLOSyncFilterCommon::encodeWithCoder(coder);
    coder->encodeObject(_idsToFilter, "idsToFilter");
}

// If the set is missing from the archive or is of another type, _idsToFilter stays null and the
// decoded filter refuses every record.
Ref<ZoObject> QLOSyncFilterByID::initWithCoder(ZoCoder* coder) {
    QLOSyncFilterCommon::initWithCoder(coder);
    _idsToFilter = cast<ZoSet>(coder->decodeObjectForKey("idsToFilter"));
    QLO_LOG("we are decoded:\n%@", this);
    return self();
}

// Two filters are equal when their class, entity names and identifier sets agree. Two unset sets
// also agree, while an unset set differs from an empty one, although both refuse every record.
bool QLOSyncFilterByID::isEqual(const ZoObject* other) const {
    QLO_LOG("isEqual with %@ and %@", this, other);
    auto* o = dynamic_cast<const QLOSyncFilterByID*>(other);
    bool answer = QLOSyncFilterCommon::isEqual(other) && o && sameOrBothNone(_idsToFilter, o->_idsToFilter);
    QLO_LOG("answer is %s", yesNo(answer));
    return answer;
}

// Identifiers in the set are the ones let through, and everything else is refused. With the set a,
// b the record a is accepted and c is refused. The record's contents play no part and are used
// only for the log.
bool QLOSyncFilterByID::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    bool verdict = _idsToFilter && identifier && _idsToFilter->containsObject(identifier);
    return logged(verdict, identifier, record);
}

Ref<ZoString> QLOSyncFilterByID::description() const {
    return ZoString::stringWithFormat("[%@ - %@]", baseDescription().get(), _idsToFilter.get());
}

// ---- QLOSyncFilterRefuseAll ----

Ref<QLOSyncFilterRefuseAll> QLOSyncFilterRefuseAll::initWithEntityNames(ZoObject* entityNames) {
    auto f = make<QLOSyncFilterRefuseAll>();
    f->setEntityNames(entityNames);
    return f;
}

// Neither the record nor its identifier influences the answer. The entity names are this filter's
// only setting, so the archiving and the equality of the common filter serve it unchanged.
bool QLOSyncFilterRefuseAll::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    return logged(false, identifier, record);
}

// ---- QLOSyncFilterByGlobalContainer ----

Ref<QLOSyncFilterByGlobalContainer> QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(
    ZoObject* entityNames, const ZoString* backRel, const ZoString* parentId, const ZoString* clientID) {
    auto f = make<QLOSyncFilterByGlobalContainer>();
    f->setEntityNames(entityNames);
    f->_backRel = copied(backRel);
    f->_parentId = copied(parentId);
    f->_clientID = copied(clientID);
    return f;
}

void QLOSyncFilterByGlobalContainer::encodeWithCoder(ZoCoder* coder) const {
    QLOSyncFilterCommon::encodeWithCoder(coder);
    coder->encodeObject(_backRel, "backRel");
    coder->encodeObject(_parentId, "parentId");
    coder->encodeObject(_clientID, "clientID");
}

// A missing clientID is not an error: the field stays null, and the decision then compares the
// record's identifiers as they are.
Ref<ZoObject> QLOSyncFilterByGlobalContainer::initWithCoder(ZoCoder* coder) {
    QLOSyncFilterCommon::initWithCoder(coder);
    _backRel = cast<ZoString>(coder->decodeObjectForKey("backRel"));
    _parentId = cast<ZoString>(coder->decodeObjectForKey("parentId"));
    _clientID = cast<ZoString>(coder->decodeObjectForKey("clientID"));
    QLO_LOG("we are decoded:\n%@", this);
    return self();
}

// All three settings count here, because the same container identifier can mean different things
// under another relationship or client. Unset settings match only unset ones.
bool QLOSyncFilterByGlobalContainer::isEqual(const ZoObject* other) const {
    QLO_LOG("isEqual with %@ and %@", this, other);
    auto* o = dynamic_cast<const QLOSyncFilterByGlobalContainer*>(other);
    bool answer = QLOSyncFilterCommon::isEqual(other) && o && sameOrBothNone(_backRel, o->_backRel) &&
                  sameOrBothNone(_parentId, o->_parentId) && sameOrBothNone(_clientID, o->_clientID);
    QLO_LOG("answer is %s", yesNo(answer));
    return answer;
}

// The record names its containers by the client's identifiers while _parentId is global, so the
// list is translated before comparing. If the record lists 17 and the running sync maps 17 to G4,
// a filter for G4 accepts it. The unusable case is settled first to spare the manager lookup.
bool QLOSyncFilterByGlobalContainer::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    if (!_backRel || !_parentId) return logged(false, identifier, record);
    Ref<ZoArray> list = listOf(valueOf(record, _backRel));
    if (_clientID) {
        // Held for this decision: the sync may end meanwhile.
        Ref<SyncConduitManager> manager = SyncConduitManager::managerForClientIdentifier(_clientID);
        // The untranslated list is replaced, not extended, so a client's identifier that happens
        // to equal _parentId cannot match. Without a running sync the list becomes empty and the
        // record is refused.
        list = globalIdentifiers(manager, list);
    }
    return logged(list->containsObject(_parentId), identifier, record);
}

Ref<ZoString> QLOSyncFilterByGlobalContainer::description() const {
    return ZoString::stringWithFormat("%@ (%@)", baseDescription().get(), _parentId.get());
}

// ---- QLOSyncFilterEmptyContact ----

Ref<ZoObject> QLOSyncFilterEmptyContact::initWithCoder(ZoCoder*) {
    QLO_LOG("we are decoded:\n%@", this);
    return self();
}

// There are no settings to compare, so any two instances are equal as long as their class is
// exactly the same.
bool QLOSyncFilterEmptyContact::isEqual(const ZoObject* other) const {
    return other && other->classObject() == classObject();
}

ZoUInteger QLOSyncFilterEmptyContact::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncFilterEmptyContact::supportedEntityNames() const { return oneEntity(HarloEntity_Contacts_Contact); }

// One non-empty text among first name, last name and company name is enough, and the search stops
// at the first one found. Text is not trimmed, so a single space has length 1 and counts. A
// contact with only an address or a phone number is refused.
bool QLOSyncFilterEmptyContact::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    bool verdict = false;
    for (const ZoConstantString* key : {&HarloAttribute_Contacts_Contact_FirstName,
                                        &HarloAttribute_Contacts_Contact_LastName,
                                        &HarloAttribute_Contacts_Contact_CompanyName}) {
        auto* text = cast<ZoString>(valueOf(record, key->get()));
        if (text && text->length() > 0) {
            verdict = true;
            break;
        }
    }
    return logDecision(verdict, identifier, record);
}

// ---- QLOSyncContactGroupFilter ----

Ref<ZoObject> QLOSyncContactGroupFilter::initWithCoder(ZoCoder* coder) {
    // What an earlier version kept; nothing of it is used.
    (void)coder->decodeObjectForKey("clientIdentifier");
    (void)coder->decodeObjectForKey("allowedGroups");
    QLO_LOG("decode a deprectated stuff %@", this);
    return self();
}

Ref<ZoArray> QLOSyncContactGroupFilter::supportedEntityNames() const { return oneEntity(HarloEntity_Contacts_Contact); }

// Accepts every contact. The group settings read by initWithCoder are dropped there, so nothing is
// left to refuse by.
bool QLOSyncContactGroupFilter::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    return logDecision(true, identifier, record);
}

Ref<ZoString> QLOSyncContactGroupFilter::description() const {
    return ZoString::stringWithFormat("[deprecated:%@]", ZoObject::description().get());
}

// ---- QLOSyncContactGlobalGroupFilter ----

Ref<QLOSyncContactGlobalGroupFilter> QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(
    const ZoString* clientIdentifier, const ZoSet* allowedGroups) {
    auto f = make<QLOSyncContactGlobalGroupFilter>();
    f->_clientIdentifier = copied(clientIdentifier);
    f->_allowedGroups = copied(allowedGroups);
    return f;
}

// Only the two settings are archived. The contact list cached by contactsFromPhone belongs to one
// running sync and is fetched again after decoding.
void QLOSyncContactGlobalGroupFilter::encodeWithCoder(ZoCoder* coder) const {
    coder->encodeObject(_clientIdentifier, "clientIdentifier");
    coder->encodeObject(_allowedGroups, "allowedGroups");
}

Ref<ZoObject> QLOSyncContactGlobalGroupFilter::initWithCoder(ZoCoder* coder) {
    _clientIdentifier = cast<ZoString>(coder->decodeObjectForKey("clientIdentifier"));
    _allowedGroups = cast<ZoSet>(coder->decodeObjectForKey("allowedGroups"));
    QLO_LOG("decode %@", this);
    return self();
}

// Only the allowed groups are compared. The client identifier and the cached contact list do not
// affect the answer.
bool QLOSyncContactGlobalGroupFilter::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const QLOSyncContactGlobalGroupFilter*>(other);
    return o && o->classObject() == classObject() && sameOrBothNone(_allowedGroups, o->_allowedGroups);
}

ZoUInteger QLOSyncContactGlobalGroupFilter::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncContactGlobalGroupFilter::supportedEntityNames() const {
    return oneEntity(HarloEntity_Contacts_Contact);
}

// Gives the contact identifiers the running sync publishes, keeping the last list until a
// different object is published. The result is never null, as shouldApplyRecord calls
// containsObject on it directly. The lock covers the list, its source and the loaded flag
// together, because they are only meaningful as a set.
Ref<ZoSet> QLOSyncContactGlobalGroupFilter::contactsFromPhone(SyncConduitManager* manager) {
    std::lock_guard<std::mutex> hold(_notToFilerLock);
    if (!manager) {
        // The list belonged to a sync that is over.
        QLO_LOG("no manager for %@", _clientIdentifier.get());
        // All three fields are cleared together, so a later sync starts by loading its own list
        // and cannot be answered with the one from the sync before.
        _notToFiler = nullptr;
        _notToFilerSource = nullptr;
        _notToFilerLoaded = false;
        return ZoSet::set();
    }
    Ref<ZoObject> published = manager->propertyForKey(kContactsListFromPhoneKey.get());
    // The source is compared by address, which is cheap enough to do for each record. The flag is
    // needed for the first call when nothing is published: both pointers are then null and look
    // unchanged, and without the flag a null list would be returned.
    if (!_notToFilerLoaded || published.get() != _notToFilerSource.get()) {
        Ref<ZoSet> list = cast<ZoSet>(published);
        if (!list) {
            QLO_LOG("cannot find contacts list %p", manager);
            // A missing or wrongly typed property is cached as an empty set. No contact is spared
            // then, and the message is logged once for that source and not for every record.
            list = ZoSet::set();
        }
        QLO_LOG("found %@", list.get());
        _notToFiler = list;
        _notToFilerSource = published;
        _notToFilerLoaded = true;
    }
    return _notToFiler;
}

// Two rules in order. A contact on the phone's list that has no groups is accepted at once; every
// other contact needs at least one of its groups among the allowed ones. Without a client
// identifier the first rule is skipped and the group identifiers are compared untranslated.
bool QLOSyncContactGlobalGroupFilter::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    ZoObject* parents = valueOf(record, HarloRelationship_Contacts_Contact_ParentGroups.get());
    Ref<SyncConduitManager> manager;
    if (_clientIdentifier) {
        // Held for this decision: the sync may end meanwhile.
        manager = SyncConduitManager::managerForClientIdentifier(_clientIdentifier);
        // Called even when the manager is null, because that call is what discards the list of a
        // finished sync.
        Ref<ZoSet> spared = contactsFromPhone(manager);
        // The identifier is looked up as it was passed in; only the group identifiers are
        // translated.
        if (identifier && spared->containsObject(identifier)) {
            QLO_LOG("contact from phone");
            // The exception is for contacts that no group could let through. One that does have
            // groups is judged by them like any other, even though it came from the phone.
            if (countOf(parents) == 0) {
                QLO_LOG("ignore filter");
                return logDecision(true, identifier, record);
            }
            QLO_LOG("has groups, normal processing");
        }
    }
    Ref<ZoArray> groups = listOf(parents);
    if (_clientIdentifier) groups = globalIdentifiers(manager, groups);
    // One common group is enough: groups G1, G2 against allowed G2, G9 give true. No groups, a
    // failed translation or unset allowed groups all give false.
    bool verdict = groups->count() > 0 && _allowedGroups && ZoSet::setWithArray(groups)->intersectsSet(_allowedGroups);
    return logDecision(verdict, identifier, record);
}

Ref<ZoString> QLOSyncContactGlobalGroupFilter::description() const {
    return ZoString::stringWithFormat("[%@ - %@]", ZoObject::description().get(), _allowedGroups.get());
}

// ---- QLOSyncFilterBrokenEvent ----

Ref<ZoObject> QLOSyncFilterBrokenEvent::initWithCoder(ZoCoder*) {
    QLO_LOG("Decode %@", this);
    return self();
}

bool QLOSyncFilterBrokenEvent::isEqual(const ZoObject* other) const {
    QLO_LOG("call with %@ and %@", this, other);
    bool answer = other && other->classObject() == classObject();
    QLO_LOG("answer is %s", yesNo(answer));
    return answer;
}

// Matches isEqual, which also looks at nothing but the class.
ZoUInteger QLOSyncFilterBrokenEvent::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncFilterBrokenEvent::supportedEntityNames() const { return oneEntity(HarloEntity_Calendars_Event); }

// Checks that the recurrence rules, the main event and the original date fit together. A record
// with one rule must have neither of the other two; a record without rules must have both or
// neither. So a rule plus an original date is refused, and an original date without a main event
// is refused too.
bool QLOSyncFilterBrokenEvent::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    // Main event and recurrences are relationships and are judged by their count, so an empty list
    // reads as none. The original date is an attribute and is judged by presence alone, whatever
    // its type.
    const ZoUInteger rules = countOf(valueOf(record, HarloRelationship_Calendars_Event_Recurrences.get()));
    const bool hasMain = countOf(valueOf(record, HarloRelationship_Calendars_Event_MainEvent.get())) > 0;
    const bool hasOriginal = valueOf(record, HarloAttribute_Calendars_Event_OriginalDate.get()) != nullptr;
    bool verdict = true;
    // More than one rule is refused before anything else is looked at, which leaves exactly one
    // rule or none for the branches below.
    if (rules >= 2) {
        QLO_LOG("too many rules");
        verdict = false;
    } else if (rules == 1) {
        if (hasOriginal) {
            QLO_LOG("repeating with an original date!");
            verdict = false;
        } else if (hasMain) {
            QLO_LOG("repeating with a main event!");
            verdict = false;
        }
    } else if (hasMain && !hasOriginal) {
        QLO_LOG("hasMainEvent but !hasOriginalDate");
        verdict = false;
    } else if (hasOriginal && !hasMain) {
        QLO_LOG("hasOriginalDate but !hasMainEvent ");
        verdict = false;
    } else {
        // A start without end contradicts nothing.
        auto* start = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Event_StartDate.get()));
        auto* end = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Event_EndDate.get()));
        // Reached only by events without a rule. An event that starts and ends at the same moment
        // passes, since only a start strictly after the end is refused, and a missing date skips
        // the comparison.
        if (start && end && start->compare(end) == ZoOrderedDescending) {
            QLO_LOG("startDate is after endDate");
            verdict = false;
        }
    }
    return logDecision(verdict, identifier, record);
}

// ---- QLOSyncEventFilterWindow ----

Ref<QLOSyncEventFilterWindow> QLOSyncEventFilterWindow::initWithStartDateEndDate(const ZoDate* startDate,
                                                                                 const ZoDate* endDate) {
    // One bound may be left out and is then open. A window without both has no meaning, and
    // shouldApplyRecord treats such a one as refusing everything.
    QLO_ASSERT_MSG(startDate || endDate, "condition \"%s\" failed", "startDate || endDate");
    auto f = make<QLOSyncEventFilterWindow>();
    f->_startDate = copied(startDate);
    f->_endDate = copied(endDate);
    return f;
}

void QLOSyncEventFilterWindow::encodeWithCoder(ZoCoder* coder) const {
    // An open bound is left out of the archive, and its missing key decodes to null again, so open
    // stays open.
    if (_startDate) coder->encodeObject(_startDate, "startDate");
    if (_endDate) coder->encodeObject(_endDate, "endDate");
}

Ref<ZoObject> QLOSyncEventFilterWindow::initWithCoder(ZoCoder* coder) {
    _startDate = cast<ZoDate>(coder->decodeObjectForKey("startDate"));
    _endDate = cast<ZoDate>(coder->decodeObjectForKey("endDate"));
    QLO_LOG("Decode %@", this);
    return self();
}

// Bounds are compared one by one, so a window open at the start never equals one with a start
// date, even if their ends agree.
bool QLOSyncEventFilterWindow::isEqual(const ZoObject* other) const {
    QLO_LOG("call with %@ and %@", this, other);
    auto* o = dynamic_cast<const QLOSyncEventFilterWindow*>(other);
    bool answer = o && o->classObject() == classObject() && sameDate(_startDate, o->_startDate) &&
                  sameDate(_endDate, o->_endDate);
    QLO_LOG("answer is %s", yesNo(answer));
    return answer;
}

ZoUInteger QLOSyncEventFilterWindow::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncEventFilterWindow::supportedEntityNames() const { return oneEntity(HarloEntity_Calendars_Event); }

// Accepts events that overlap the window, limits included. For a window from 10 to 20 June, an
// event from 8 to 10 June is kept because its end is not before the start bound, while one
// beginning on 21 June is refused.
bool QLOSyncEventFilterWindow::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    // A window that lost both bounds in its archive keeps everything away.
    if (!_startDate && !_endDate) return logDecision(false, identifier, record);
    auto* start = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Event_StartDate.get()));
    // This stands before the recurrence test, so a repeating event without a start date is refused
    // as well.
    if (!start) {
        QLO_LOG_RECORD("event with no start date: %@", record);
        return logDecision(false, identifier, record);
    }
    auto* end = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Event_EndDate.get()));
    // An event without an end is treated as a single moment at its start, which gives the
    // comparison with the start bound a date to work on.
    if (!end) end = start;
    // The dates on the record describe the event itself, and later occurrences may still fall into
    // the window. Repeating events are therefore accepted before the bounds are tried; after them,
    // an old weekly event would be lost.
    if (countOf(valueOf(record, HarloRelationship_Calendars_Event_Recurrences.get())) > 0)
        return logDecision(true, identifier, record);
    if (_startDate && earlier(end, _startDate)) {
        QLO_LOG("event too old");
        return logDecision(false, identifier, record);
    }
    if (_endDate && earlier(_endDate, start)) {
        QLO_LOG("event too young");
        return logDecision(false, identifier, record);
    }
    return logDecision(true, identifier, record);
}

Ref<ZoString> QLOSyncEventFilterWindow::description() const {
    // Both arms are wrapped as ZoObject references because a date and a string have no common type
    // the conditional could pick by itself.
    Ref<ZoObject> from = _startDate ? Ref<ZoObject>(_startDate) : Ref<ZoObject>(ZoStr("-oo"));
    Ref<ZoObject> to = _endDate ? Ref<ZoObject>(_endDate) : Ref<ZoObject>(ZoStr("+oo"));
    return ZoString::stringWithFormat("<%@:[%@, %@]>", ZoObject::description().get(), from.get(), to.get());
}

// ---- QLOSynctFilterOldEvent ----

Ref<QLOSynctFilterOldEvent> QLOSynctFilterOldEvent::initWithDateClientId(const ZoDate* date, const ZoString* clientId) {
    // Both values are expected here. A filter read from an archive does not pass through this
    // check and may lack either, which isEqual and shouldApplyRecord allow for.
    QLO_ASSERT_MSG(date && clientId, "condition \"%s\" failed", "date && clientId");
    auto f = make<QLOSynctFilterOldEvent>();
    f->_referenceDate = copied(date);
    f->_clientId = copied(clientId);
    return f;
}

void QLOSynctFilterOldEvent::encodeWithCoder(ZoCoder* coder) const {
    coder->encodeObject(_referenceDate, "referenceDate");
    coder->encodeObject(_clientId, "clientId");
}

Ref<ZoObject> QLOSynctFilterOldEvent::initWithCoder(ZoCoder* coder) {
    _referenceDate = cast<ZoDate>(coder->decodeObjectForKey("referenceDate"));
    _clientId = cast<ZoString>(coder->decodeObjectForKey("clientId"));
    QLO_LOG("we are decoded:\n%@", this);
    return self();
}

bool QLOSynctFilterOldEvent::isEqual(const ZoObject* other) const {
    QLO_LOG("call with %@ and %@", this, other);
    bool answer;
    // A filter without a client identifier equals nothing, not even itself. Whoever compares a
    // filter decoded from such an archive with a new one thus sees a difference, even if the
    // reference dates agree. Otherwise only class and reference date count, not the client
    // identifier.
    if (!_clientId) {
        QLO_LOG("Migrating from a previous version answer is no");
        answer = false;
    } else {
        auto* o = dynamic_cast<const QLOSynctFilterOldEvent*>(other);
        answer = o && o->classObject() == classObject() && sameDate(_referenceDate, o->_referenceDate);
    }
    QLO_LOG("answer is %s", yesNo(answer));
    return answer;
}

ZoUInteger QLOSynctFilterOldEvent::hash() const { return classHash(this); }

Ref<ZoArray> QLOSynctFilterOldEvent::supportedEntityNames() const { return oneEntity(HarloEntity_Calendars_Event); }

// Keeps events starting at or after the reference date, plus older ones whose single rule is a
// simple yearly one. With a reference of 1 January 2020, an event starting on that very date is
// accepted, one from 1990 repeating simply every year is accepted too, and one from 1990 without a
// rule is refused.
bool QLOSynctFilterOldEvent::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    auto* start = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Event_StartDate.get()));
    if (!start || !_referenceDate) return logDecision(false, identifier, record);
    if (!earlier(start, _referenceDate)) return logDecision(true, identifier, record);
    Ref<ZoArray> rules = listOf(valueOf(record, HarloRelationship_Calendars_Event_Recurrences.get()));
    // An old event with no rule or with several is settled without asking the manager. Past this
    // point exactly one rule identifier is known to exist, so index 0 below is valid.
    if (rules->count() != 1 || !_clientId) return logDecision(false, identifier, record);
    // Held for this decision: the sync may end meanwhile.
    Ref<SyncConduitManager> manager = SyncConduitManager::managerForClientIdentifier(_clientId);
    if (!manager) return logDecision(false, identifier, record);
    Ref<ZoDictionary> rule;
    try {
        // The record carries only the rule's identifier, so the rule itself is read from the
        // sync's snapshot. With no snapshot, or no dictionary under that identifier, rule stays
        // null and the event is refused as old.
        if (Ref<HarloRecordSnapshot> snapshot = manager->sharedRecordSnapShot()) {
            auto* ruleId = rules->objectAtIndex(0);
            // Asking for the whole list costs nothing extra, since it holds just this one
            // identifier.
            rule = cast<ZoDictionary>(snapshot->recordsWithIdentifiers(rules)->objectForKey(ruleId));
        }
    } catch (...) {
        // A session cancelled meanwhile: no rule to read.
        rule = nullptr;
    }
    if (rule && qlo_isSimpleYearlyEvent(rule)) {
        QLO_LOG("simple yearly repeating event, we let it go before we will translate it later");
        return logDecision(true, identifier, record);
    }
    return logDecision(false, identifier, record);
}

Ref<ZoString> QLOSynctFilterOldEvent::description() const {
    return ZoString::stringWithFormat("<%@:[x >= %@]>", ZoObject::description().get(), _referenceDate.get());
}

// ---- QLOSyncTaskFilterCompleted ----

Ref<QLOSyncTaskFilterCompleted> QLOSyncTaskFilterCompleted::initWithDate(const ZoDate* date) {
    QLO_ASSERT_MSG(date, "condition \"%s\" failed", "date");
    auto f = make<QLOSyncTaskFilterCompleted>();
    f->_date = copied(date);
    return f;
}

void QLOSyncTaskFilterCompleted::encodeWithCoder(ZoCoder* coder) const { coder->encodeObject(_date, "date"); }

// A date missing from the archive leaves _date null, and the decision then refuses every task.
Ref<ZoObject> QLOSyncTaskFilterCompleted::initWithCoder(ZoCoder* coder) {
    _date = cast<ZoDate>(coder->decodeObjectForKey("date"));
    QLO_LOG("Decode %@", this);
    return self();
}

bool QLOSyncTaskFilterCompleted::isEqual(const ZoObject* other) const {
    QLO_LOG("call with %@ and %@", this, other);
    auto* o = dynamic_cast<const QLOSyncTaskFilterCompleted*>(other);
    bool answer = o && o->classObject() == classObject() && sameDate(_date, o->_date);
    QLO_LOG("answer is %s", yesNo(answer));
    return answer;
}

ZoUInteger QLOSyncTaskFilterCompleted::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncTaskFilterCompleted::supportedEntityNames() const { return oneEntity(HarloEntity_Calendars_Task); }

// Open tasks are accepted, completed ones only if completed at or after _date. With _date at 1
// March, a task completed on 28 February is refused and one completed at exactly that date is
// kept. A completion value that is not a date counts as none, so the task passes as open.
bool QLOSyncTaskFilterCompleted::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    if (!_date) return logDecision(false, identifier, record);
    auto* completion = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Task_CompletionDate.get()));
    return logDecision(!completion || !earlier(completion, _date), identifier, record);
}

Ref<ZoString> QLOSyncTaskFilterCompleted::description() const {
    return ZoString::stringWithFormat("<%@:%@>", ZoObject::description().get(), _date.get());
}

// ---- QLOSyncEventFilterAllDay ----

Ref<ZoObject> QLOSyncEventFilterAllDay::initWithCoder(ZoCoder*) {
    QLO_LOG("we are decoded:\n%@", this);
    return self();
}

bool QLOSyncEventFilterAllDay::isEqual(const ZoObject* other) const {
    bool answer = other && other->classObject() == classObject();
    QLO_LOG("answer is %s", yesNo(answer));
    return answer;
}

ZoUInteger QLOSyncEventFilterAllDay::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncEventFilterAllDay::supportedEntityNames() const { return oneEntity(HarloEntity_Calendars_Event); }

// Only a number that reads as true marks an all-day event. A missing flag or one of another type
// counts as not all-day, and the event is accepted.
bool QLOSyncEventFilterAllDay::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    auto* allDay = cast<ZoNumber>(valueOf(record, HarloAttribute_Calendars_Event_AllDay.get()));
    return logDecision(!(allDay && allDay->boolValue()), identifier, record);
}

// ---- QLOSyncMalformedEmailFilter ----

void QLOSyncMalformedEmailFilter::_setup() {
    // The permitted set is inverted so that one search answers whether any foreign character
    // occurs; finding none means every character is permitted.
    _characterSetForbidden = ZoCharacterSet::characterSetWithCharactersInString(ZoStr(kEmailAllowed))->invertedSet();
}

// The character set is derived from a constant and not read from the archive, so it has to be
// rebuilt here before the first decision uses it.
Ref<ZoObject> QLOSyncMalformedEmailFilter::initWithCoder(ZoCoder*) {
    _setup();
    return self();
}

bool QLOSyncMalformedEmailFilter::isEqual(const ZoObject* other) const {
    return other && other->classObject() == classObject();
}

ZoUInteger QLOSyncMalformedEmailFilter::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncMalformedEmailFilter::supportedEntityNames() const {
    return oneEntity(HarloEntity_Contacts_EmailAddress);
}

bool QLOSyncMalformedEmailFilter::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    auto* address = cast<ZoString>(valueOf(record, HarloAttribute_Contacts_EmailAddress_Value.get()));
    auto well = [&]() {
        // A missing or non-text value is refused here too, which makes the pointer usable in all
        // later tests. An empty text has no forbidden character and passes this line, but then
        // fails for want of an at sign.
        if (!address || address->rangeOfCharacterFromSet(_characterSetForbidden).location != ZoNotFound) return false;
        ZoRange at = address->rangeOfString("@");
        if (at.location == ZoNotFound) return false;
        // The part after the first at sign, so another one inside it means the address has two or
        // more. If the at sign is the last character, the domain is empty and fails the dot test.
        Ref<ZoString> domain = address->substringFromIndex(at.location + 1);
        if (domain->rangeOfString("@").location != ZoNotFound) return false;
        if (domain->rangeOfString("..").location != ZoNotFound) return false;
        if (domain->rangeOfString(".").location == ZoNotFound) return false;
        // Reading the first and last characters needs a non-empty text, which the at sign found
        // above guarantees. These tests must stay after that one.
        if (address->characterAtIndex(address->length() - 1) == u'.') return false;
        if (address->characterAtIndex(0) == u'@') return false;
        return true;
    };
    return logDecision(well(), identifier, record);
}

// ---- QLOSyncFaxFilter ----

Ref<ZoObject> QLOSyncFaxFilter::initWithCoder(ZoCoder*) {
    QLO_LOG("we are decoded:\n%@", this);
    return self();
}

bool QLOSyncFaxFilter::isEqual(const ZoObject* other) const { return other && other->classObject() == classObject(); }

ZoUInteger QLOSyncFaxFilter::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncFaxFilter::supportedEntityNames() const { return oneEntity(HarloEntity_Contacts_PhoneNumber); }

// Refuses the home fax and work fax types. A number with a missing or any other type is accepted,
// so an unknown type never costs the user a number.
bool QLOSyncFaxFilter::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    ZoObject* type = valueOf(record, HarloAttribute_Contacts_PhoneNumber_Type.get());
    bool fax = type && (type->isEqual(HarloEnumValue_Contacts_PhoneNumber_Type_HomeFax.get()) ||
                        type->isEqual(HarloEnumValue_Contacts_PhoneNumber_Type_WorkFax.get()));
    return logDecision(!fax, identifier, record);
}

// ---- QLOSyncMotorolaPhoneFilter ----

QLOSyncMotorolaPhoneFilter::QLOSyncMotorolaPhoneFilter()
    : _junkCharacterSet(FormattingMethods::junkCharacterSetWithString(ZoStr("p*#"))) {}

// Written without a key, unlike the settings of the other filters, so the reading side has to use
// the unkeyed decodeObject.
void QLOSyncMotorolaPhoneFilter::encodeWithCoder(ZoCoder* coder) const { coder->encodeObject(_junkCharacterSet.get()); }

Ref<ZoObject> QLOSyncMotorolaPhoneFilter::initWithCoder(ZoCoder* coder) {
    // A keyed coder keeps unkeyed values under "$0", "$1"...
    const bool hasObject = !coder->allowsKeyedCoding() || coder->containsValueForKey("$0");
    // A keyed archive without the unkeyed entry is not asked for it. The result is then null, and
    // the default set from the constructor is built again below, so the field is filled whatever
    // the archive holds.
    Ref<ZoObject> decoded = hasObject ? coder->decodeObject() : nullptr;
    if (auto set = cast<ZoCharacterSet>(decoded)) _junkCharacterSet = set;
    else _junkCharacterSet = FormattingMethods::junkCharacterSetWithString(ZoStr("p*#"));
    return self();
}

bool QLOSyncMotorolaPhoneFilter::isEqual(const ZoObject* other) const {
    return other && other->classObject() == classObject();
}

// Only the class enters, as in isEqual, so the decoded character set may differ without breaking
// the match between the two.
ZoUInteger QLOSyncMotorolaPhoneFilter::hash() const { return classHash(this); }

Ref<ZoArray> QLOSyncMotorolaPhoneFilter::supportedEntityNames() const {
    return oneEntity(HarloEntity_Contacts_PhoneNumber);
}

// Accepts a number if anything is left after it has been converted and the junk characters have
// been handled. The stripped text serves only this test; the record keeps its value. A missing or
// non-text value leaves kept null and is refused.
bool QLOSyncMotorolaPhoneFilter::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    auto* value = cast<ZoString>(valueOf(record, HarloAttribute_Contacts_PhoneNumber_Value.get()));
    Ref<ZoString> kept;
    if (value) kept = FormattingMethods::removeAllButFirstPlus(FormattingMethods::convertPhoneNameToPhoneNumber(value),
                                                                _junkCharacterSet);
    return logDecision(kept && kept->length() > 0, identifier, record);
}

// ---- QLOSyncExcludeRecordValueFilter ----

Ref<QLOSyncExcludeRecordValueFilter> QLOSyncExcludeRecordValueFilter::initWithEntityNamesValuesForKeys(
    ZoObject* entityNames, ZoDictionary* valuesForKeys) {
    auto f = make<QLOSyncExcludeRecordValueFilter>();
    f->setEntityNames(entityNames);
    f->_valuesForKeys = valuesForKeys;
    return f;
}

void QLOSyncExcludeRecordValueFilter::encodeWithCoder(ZoCoder* coder) const {
    QLOSyncFilterCommon::encodeWithCoder(coder);
    coder->encodeObject(_valuesForKeys, "valuesForKeys");
}

// A table missing from the archive stays null and makes the filter refuse everything, whereas an
// empty table accepts everything.
Ref<ZoObject> QLOSyncExcludeRecordValueFilter::initWithCoder(ZoCoder* coder) {
    QLOSyncFilterCommon::initWithCoder(coder);
    _valuesForKeys = cast<ZoDictionary>(coder->decodeObjectForKey("valuesForKeys"));
    return self();
}

// Refuses a record that matches the table. With A=1 then B=2 in the table, a record holding both
// values is refused, and one with A=1 and B=3 is accepted as soon as B differs.
bool QLOSyncExcludeRecordValueFilter::shouldApplyRecord(ZoDictionary* record, ZoString* identifier) {
    if (!_valuesForKeys) return logged(false, identifier, record);
    // The table's stored order (kept through the archive), so the verdict
    // never changes between runs.
    bool verdict = true;
    for (const auto& entry : _valuesForKeys->entries()) {
        auto* key = cast<ZoString>(entry.key.get());
        // An absent value leaves the verdict as it stands, so its place in the table matters.
        // Lacking the first key, a record is accepted at once, since the verdict starts as true;
        // lacking a later one after a match, it stays refused unless a further entry differs. A
        // table key that is not a string is treated the same way.
        if (ZoObject* value = valueOf(record, key)) verdict = !value->isEqual(entry.value.get());
        if (verdict) break;
    }
    return logged(verdict, identifier, record);
}

Ref<ZoString> QLOSyncExcludeRecordValueFilter::description() const {
    return ZoString::stringWithFormat("<%@:[%@]>", baseDescription().get(), _valuesForKeys.get());
}

}  // namespace shaping
