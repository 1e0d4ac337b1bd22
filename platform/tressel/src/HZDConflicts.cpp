/*
 * Builds and reads the objects that describe a conflict between clients over one record. An
 * HZDConflict holds a list of property conflicts, and a property conflict maps a client identifier
 * to property names and those to HZDPropertyValue objects. The factories copy the strings and
 * collections they receive, so a caller can go on changing its own. A null collection becomes an
 * empty one, which lets the readers walk it without a check. After construction, the one thing
 * changed here is the winner.
 */
#include "tressel/HZDConflicts.hpp"

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HZDPropertyValue, ZoObject)
ZO_DEFINE_CLASS(HZDPropertyConflict, ZoObject)
ZO_DEFINE_CLASS(HZDConflict, ZoObject)

Ref<HZDPropertyValue> HZDPropertyValue::valueWithValue(ZoObject* value) {
    // A null value is accepted and stays distinct from a deletion, because this path leaves
    // deleted_ untouched.
    auto v = make<HZDPropertyValue>();
    v->value_ = value;
    return v;
}

Ref<HZDPropertyValue> HZDPropertyValue::deletedValue() {
    auto v = make<HZDPropertyValue>();
    v->deleted_ = true;
    return v;
}

Ref<HZDPropertyValue> HZDPropertyValue::listWithMembers(const ZoArray* members) {
    auto v = make<HZDPropertyValue>();
    v->type_ = kListType;
    v->members_ = members ? ZoArray::arrayWithArray(members) : ZoArray::array();
    return v;
}

Ref<ZoString> HZDPropertyValue::description() const {
    // The deleted flag goes first: such a value has nothing else worth printing.
    if (deleted_) return ZoStr("<deleted>");
    if (type_ == kListType) return ZoString::stringWithFormat("<list %@>", members_.get());
    return ZoString::stringWithFormat("%@", value_.get());
}

Ref<HZDPropertyConflict> HZDPropertyConflict::conflictWithClientIdentifiers(const ZoArray* clients,
                                                                            const ZoArray* properties,
                                                                            const ZoDictionary* values) {
    auto c = make<HZDPropertyConflict>();
    c->clients_ = clients ? ZoArray::arrayWithArray(clients) : ZoArray::array();
    c->properties_ = properties ? ZoArray::arrayWithArray(properties) : ZoArray::array();
    c->values_ = values ? ZoDictionary::dictionaryWithDictionary(values) : ZoDictionary::dictionary();
    return c;
}

// Null covers a null argument, an unknown client or property, and an entry of another type, while
// a recorded deletion comes back as an object. The pointer is borrowed from values_, so it must
// not be used after this conflict is gone.
HZDPropertyValue* HZDPropertyConflict::valueForClientIdentifier(const ZoString* client, const ZoString* property) const {
    auto* byProperty = client ? cast<ZoDictionary>(values_->objectForKey(client)) : nullptr;
    return byProperty && property ? cast<HZDPropertyValue>(byProperty->objectForKey(property)) : nullptr;
}

Ref<ZoString> HZDPropertyConflict::description() const {
    return ZoString::stringWithFormat("<property conflict %@ of %@>", properties_->componentsJoinedByString(ZoStr(", ")).get(),
                                      clients_->componentsJoinedByString(ZoStr(", ")).get());
}

Ref<HZDConflict> HZDConflict::conflictWithIdentifier(const ZoString* identifier, const ZoString* recordIdentifier,
                                                     const ZoString* entityName, const ZoArray* propertyConflicts) {
    auto c = make<HZDConflict>();
    c->identifier_ = identifier ? ZoString::stringWithString(identifier) : nullptr;
    c->recordIdentifier_ = recordIdentifier ? ZoString::stringWithString(recordIdentifier) : nullptr;
    c->entityName_ = entityName ? ZoString::stringWithString(entityName) : nullptr;
    c->propertyConflicts_ = propertyConflicts ? ZoArray::arrayWithArray(propertyConflicts) : ZoArray::array();
    return c;
}

// Merges the clients of the property conflicts in order of first appearance: [A, B] and [B, C]
// give [A, B, C]. List entries that are not property conflicts are passed over.
Ref<ZoArray> HZDConflict::clientIdentifiers() const {
    auto out = ZoMutableArray::array();
    for (const auto& p : *propertyConflicts_)
        if (auto* pc = cast<HZDPropertyConflict>(p.get()))
            for (const auto& c : *pc->clientIdentifiers())
                if (!out->containsObject(c.get())) out->addObject(c.get());
    return out;
}

// Null clears an earlier choice.
void HZDConflict::setWinningClientIdentifier(const ZoString* client) {
    winner_ = client ? ZoString::stringWithString(client) : nullptr;
}

Ref<ZoString> HZDConflict::description() const {
    return ZoString::stringWithFormat("<HZDConflict %@ on %@ (%@), %llu property conflicts, winner %@>", identifier_.get(),
                                      recordIdentifier_.get(), entityName_.get(),
                                      static_cast<unsigned long long>(propertyConflicts_->count()), winner_.get());
}

}  // namespace tressel
