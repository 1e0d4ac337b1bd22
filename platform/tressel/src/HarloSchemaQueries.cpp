// What the schema tells about showing records: display names, data types,
// identity keys, parents and their lists, UI helpers, data-class images.
#include <set>
#include <string>

#include "HarloCalls.hpp"
#include "HarloDatabase.hpp"
#include "tressel/HarloManager.hpp"

using namespace zo;

namespace tressel {

namespace {

// Changes only a to z at the start of the name or right after a space, so "due date" becomes "Due
// Date" and "isSSLEnabled" becomes "IsSSLEnabled". Letters outside that range, digits and letters
// that are already capitals pass through unchanged.
Ref<ZoString> capitalizedWords(const ZoString* name) {
    std::u16string s = name->u16();
    bool start = true;
    for (auto& c : s) {
        if (start && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        start = (c == u' ');
    }
    return ZoString::stringWithU16(std::move(s));
}

// Tries the names in turn and stops at the first match. It dereferences s without a test, so a
// caller has to rule out null first, as dataTypeForPropertyName does.
bool named(const ZoString* s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s->isEqualToString(std::string_view(n))) return true;
    return false;
}

// Lists of an entity that lead to sub-records whose parent relationship
// is no owner pair (calendars hold no list of their events).
struct DerivedList {
    const ZoConstantString* master;
    const char* list;
    const ZoConstantString* sub;
    const char* parentRelationship;
};
// A row is read by the display names, the parent lookup and the inverse lookup below, so one added
// here shows up in all of them. The rows hold addresses and call get() when they are used, so
// building the table does not depend on the name constants being ready.
const DerivedList kDerivedLists[] = {
    {&HarloEntity_Calendars_Calendar, "events", &HarloEntity_Calendars_Event, "calendar"},
    {&HarloEntity_Calendars_Calendar, "tasks", &HarloEntity_Calendars_Task, "calendar"},
};

}  // namespace

// An entity's display name is the part after its last dot: a name like "a.b.Event" shows as
// "Event". A name the schema does not know gives null.
Ref<ZoString> HarloManager::displayNameForEntityName(const ZoString* entityName) const {
    frameworkCall("displayNameForEntityName:");
    if (!schema_->entityNamed(entityName)) return nullptr;
    auto parts = entityName->componentsSeparatedByString(ZoStr("."));
    return cast<ZoString>(parts->lastObject());
}

// Works on a new array, so the derived lists can be appended without touching the schema's own.
// For a calendar the answer is the schema's relationships followed by "events" and "tasks".
Ref<ZoArray> HarloManager::displayRelationshipNamesOnEntityName(const ZoString* entityName) const {
    auto* e = schema_->entityNamed(entityName);
    if (!e) return nullptr;
    auto names = ZoMutableArray::arrayWithArray(e->relationshipNames());
    for (const auto& d : kDerivedLists)
        if (d.master->get()->isEqualToString(entityName)) names->addObject(ZoStr(d.list));
    return names;
}

// Accepts an attribute or any name from displayRelationshipNamesOnEntityName, so "events" on a
// calendar gives "Events" although it comes from the derived table. The entity is tested first,
// which is why the list can be used here without a null test.
Ref<ZoString> HarloManager::displayNameForPropertyName(const ZoString* propertyName, const ZoString* entityName) const {
    frameworkCall("displayNameForPropertyName:onEntityName:");
    auto* e = schema_->entityNamed(entityName);
    if (!e || !propertyName) return nullptr;
    if (e->attributeNamed(propertyName) || displayRelationshipNamesOnEntityName(entityName)->containsObject(propertyName))
        return capitalizedWords(propertyName);
    return nullptr;
}

// The value is shown only if dataTypeForPropertyName calls the attribute an enumeration. Text
// values, unknown attributes and unknown entities give null, not a capitalized guess.
Ref<ZoString> HarloManager::displayNameForEnumValue(const ZoString* value, const ZoString* attributeName,
                                                    const ZoString* entityName) const {
    frameworkCall("displayNameForEnumValue:forAttributeName:onEntityName:");
    if (!value) return nullptr;
    auto type = dataTypeForPropertyName(attributeName, entityName);
    if (!type || !type->isEqualToString(HarloDataTypeEnum)) return nullptr;
    return capitalizedWords(value);
}

// Derives the type from the property's name. The tests run from top to bottom and the first match
// wins, so their order matters; an attribute that matches none of them is a string. Relationships
// give null, because only attributes get past the first test.
Ref<ZoString> HarloManager::dataTypeForPropertyName(const ZoString* p, const ZoString* entityName) const {
    frameworkCall("dataTypeForPropertyName:onEntityName:");
    auto* e = schema_->entityNamed(entityName);
    if (!e || !p || !e->attributeNamed(p)) return nullptr;
    // "type" counts as an enumeration only on contacts entities that have an owner. On other
    // entities the same name falls through the later tests and comes out as a string.
    bool subRecord = !schema_->ownerPairsOfSubEntity(entityName).empty() &&
                     entityName->hasPrefix(std::string_view("com.ostrel.contacts."));
    if ((subRecord && p->isEqualToString("type")) ||
        named(p, {"status", "classification", "frequency", "weekstartday", "accountType"}))
        return HarloDataTypeEnum.get();
    if (named(p, {"all day", "read only", "due date is date only", "isSSLEnabled"}) || p->hasPrefix(std::string_view("should")))
        return HarloDataTypeBoolean.get();
    // "value" is a date on the contacts date entity alone; on other entities it runs on to the
    // string at the end.
    if (named(p, {"birthday", "start date", "end date", "original date", "due date", "completion date", "until",
                  "triggerdate"}) ||
        (entityName->isEqualToString(HarloEntity_Contacts_Date) && p->isEqualToString("value")))
        return HarloDataTypeDate.get();
    if (named(p, {"image"})) return HarloDataTypeData.get();
    if (named(p, {"priority", "interval", "count", "triggerduration", "repeat interval", "portNumber",
                  "bigMessageWarningSize", "maximumMessageBytes", "cachePolicy"}) ||
        p->hasPrefix(std::string_view("numberOf")))
        return HarloDataTypeNumber.get();
    // The prefix covers a whole family of names, so a new attribute starting with "by" becomes an
    // array unless an earlier test claims it.
    if (named(p, {"exception dates", "addresses"}) || p->hasPrefix(std::string_view("by"))) return HarloDataTypeArray.get();
    return HarloDataTypeString.get();
}

// Null means the entity is unknown, while an empty array means it is known but has no identity
// keys. Callers can tell the two apart.
Ref<ZoArray> HarloManager::identityKeysForEntityName(const ZoString* entityName) const {
    frameworkCall("identityKeysForEntityName:");
    auto* e = schema_->entityNamed(entityName);
    if (!e) return nullptr;
    auto keys = ZoMutableArray::array();
    for (const auto& k : e->identityKeys()) keys->addObject(k);
    return keys;
}

// The derived table goes first, so an event answers "calendar" before its owner pairs are looked
// at. An entity with neither a row nor an owner other than itself gives null, which marks the top
// of a climb.
Ref<ZoString> HarloManager::parentRelationshipNameForEntityName(const ZoString* entityName) const {
    frameworkCall("parentRelationshipNameForEntityName:");
    if (!schema_->entityNamed(entityName)) return nullptr;
    for (const auto& d : kDerivedLists)
        if (d.sub->get()->isEqualToString(entityName)) return ZoStr(d.parentRelationship);
    // The first owner pair of a sub-record; a detached event's main event
    // is no parent to climb to.
    for (const auto* p : schema_->ownerPairsOfSubEntity(entityName))
        if (!p->masterEntityName->isEqualToString(entityName)) return p->ownerRelationship;
    return nullptr;
}

// Answers an array in all cases: null arguments or no match leave it empty. "calendar" on an
// event, asked toward the calendar entity, gives "events" from the derived table; owner pairs are
// searched from the sub-record's side and from the owner's side.
Ref<ZoArray> HarloManager::inverseRelationshipNamesForRelationshipName(const ZoString* relationshipName,
                                                                        const ZoString* entityName,
                                                                        const ZoString* targetEntityName) const {
    frameworkCall("inverseRelationshipNamesForRelationshipName:onEntityName:toEntityName:");
    auto out = ZoMutableArray::array();
    if (!relationshipName || !entityName || !targetEntityName) return out;
    for (const auto& d : kDerivedLists)
        if (d.sub->get()->isEqualToString(entityName) && d.master->get()->isEqualToString(targetEntityName) &&
            relationshipName->isEqualToString(std::string_view(d.parentRelationship)))
            out->addObject(ZoStr(d.list));
    for (const auto* p : schema_->ownerPairsOfSubEntity(entityName))
        if (p->ownerRelationship->isEqualToString(relationshipName) && p->masterEntityName->isEqualToString(targetEntityName))
            out->addObject(p->listRelationship);
    // And the other way: from an owner's list to the sub-record's relationship.
    for (const auto* p : schema_->ownerPairsOfMasterEntity(entityName))
        if (p->listRelationship->isEqualToString(relationshipName) && p->subEntityName->isEqualToString(targetEntityName))
            out->addObject(p->ownerRelationship);
    return out;
}

// False covers an unknown entity and an unknown relationship as well as a to-many one, so it does
// not prove that the relationship holds a list.
bool HarloManager::isToOneRelationshipName(const ZoString* relationshipName, const ZoString* entityName) const {
    auto* e = schema_->entityNamed(entityName);
    const auto* r = e ? e->relationshipNamed(relationshipName) : nullptr;
    return r && !r->toMany;
}

// A null property selects the helper registered for the entity as a whole.
Ref<ZoString> HarloManager::uiHelperClassNameForEntityName(const ZoString* entityName) const {
    return uiHelperClassNameForPropertyName(nullptr, entityName);
}

Ref<ZoString> HarloManager::uiHelperClassNameForPropertyName(const ZoString* propertyName,
                                                             const ZoString* entityName) const {
    frameworkCall(propertyName ? "uiHelperClassNameForPropertyName:onEntityName:" : "uiHelperClassNameForEntityName:");
    if (!entityName) return nullptr;
    // Entity and property are joined by a newline into one key. setUIHelperClassName builds its
    // key the same way, and the two formats must change together or lookups miss.
    auto key = ZoString::stringWithFormat("%@\n%@", entityName, propertyName ? propertyName : ZoString::empty());
    std::lock_guard<std::mutex> hold(lock_);
    return cast<ZoString>(uiHelpers_->objectForKey(key));
}

void HarloManager::setUIHelperClassName(const ZoString* className, const ZoString* entityName,
                                        const ZoString* propertyName) {
    if (!entityName) return;
    auto key = ZoString::stringWithFormat("%@\n%@", entityName, propertyName ? propertyName : ZoString::empty());
    std::lock_guard<std::mutex> hold(lock_);
    // The class name is copied into a new string, so the table does not hold on to the caller's
    // object.
    uiHelpers_->setValue(className ? ZoString::stringWithString(className).get() : nullptr, key);
}

Ref<ZoData> HarloManager::imageForDataClassName(const ZoString* dataClassName) const {
    frameworkCall("imageForDataClassName:");
    if (!dataClassName) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    return cast<ZoData>(images_->objectForKey(dataClassName));
}

void HarloManager::setImageForDataClassName(ZoData* image, const ZoString* dataClassName) {
    if (!dataClassName) return;
    std::lock_guard<std::mutex> hold(lock_);
    images_->setValue(image, const_cast<ZoString*>(dataClassName));
}

// Opening the database is the test itself. On failure the reason is the error's description, or a
// fixed text if there is no error object; on success *reason is left as it was, and a caller may
// pass null if it does not want one.
bool HarloManager::isAvailable(Ref<ZoString>* reason) {
    frameworkCall("isAvailable:");
    Ref<ZoError> error;
    if (database(&error)) return true;
    if (reason) *reason = error ? error->localizedDescription() : ZoStr("the truth file cannot be opened");
    return false;
}

}  // namespace tressel
