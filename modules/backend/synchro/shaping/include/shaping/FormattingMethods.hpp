#pragma once
// The object whose named operations the phone's formatting descriptions
// call: chaining and pre-filter lists, string and field operations, record
// operations and the contact operations (among them those named after
// phone models). Every operation is in the class's operation table under
// its exact name, which is the descriptions' vocabulary; nothing else of
// the object can be named by a description.
//
// Values of a kind an operation does not handle are answered unchanged
// (none for none where the operation says so): the framework's records are
// outside data.

#include "services/QLOActiveService.hpp"
#include "tressel/HarloClient.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "zo/ZoOperations.hpp"
#include "zo/ZoString.hpp"
#include "zo/ZoTimeZone.hpp"

namespace shaping {

class FormattingMethods : public zo::ZoObject {
    ZO_DECLARE_CLASS(FormattingMethods)
public:
    FormattingMethods() = default;
    // The description and the service are not used; the client gives the
    // phone time zone.
    static zo::Ref<FormattingMethods> initWithDictionary(const zo::ZoDictionary* description, const zo::ZoString* entityName,
                                                         services::QLOActiveService* service, tressel::HarloClient* client);
    // What the creation does, for subclasses made by class name.
    virtual void setUp(const zo::ZoDictionary* description, const zo::ZoString* entityName,
                       services::QLOActiveService* service, tressel::HarloClient* client);

    virtual void awakeFromSynchronization() {}
    virtual void _setSnapShot(tressel::HarloRecordSnapshot* snapshot) { _snapShot = snapshot; }
    tressel::HarloRecordSnapshot* snapShot() const { return _snapShot; }
    zo::ZoTimeZone* phoneTimeZone() const { return _phoneTimeZone; }
    void _setPhoneTimeZone(zo::ZoTimeZone* zone) { _phoneTimeZone = zone; }
    zo::Ref<zo::ZoDictionary> recordWithIdentifier(const zo::ZoString* identifier) const;
    zo::Ref<zo::ZoDictionary> mainRecordFromRelation(const zo::ZoObject* relation) const;
    zo::ZoCharacterSet* allJunk() const { return _alljunk; }
    zo::ZoCharacterSet* junkButP() const { return _junkButP; }

    // ---- Class-level operations ----
    static void removeFromString(zo::ZoMutableString* text, const zo::ZoCharacterSet* characters);
    static void replaceFromString(zo::ZoMutableString* text, const zo::ZoCharacterSet* characters,
                                  const zo::ZoString* replacement);
    static zo::Ref<zo::ZoCharacterSet> junkCharacterSetWithString(const zo::ZoString* kept);
    static zo::Ref<zo::ZoString> convertPhoneNameToPhoneNumber(const zo::ZoString* text);
    static zo::Ref<zo::ZoString> removeAllButFirstPlus(const zo::ZoString* text, const zo::ZoCharacterSet* junk);
    // The field cleaning several operations share.
    static void cleanField(zo::ZoMutableDictionary* record, const zo::ZoString* field);
    // maxLength::modifiers: on a text or a URL; anything else unchanged.
    static zo::Ref<zo::ZoObject> cut(zo::ZoObject* value, std::int32_t length, const zo::ZoArray* modifiers);

private:
    zo::Ref<tressel::HarloRecordSnapshot> _snapShot;
    zo::Ref<zo::ZoCharacterSet> _alljunk;
    zo::Ref<zo::ZoCharacterSet> _junkButP;
    zo::Ref<zo::ZoTimeZone> _phoneTimeZone;
};

}  // namespace shaping
