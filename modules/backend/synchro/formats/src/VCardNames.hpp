#pragma once
// Names the vCard side uses beyond the sync schema's constants: the
// extension keys of address parts and the related-name types the schema
// header does not carry yet.

#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoArray.hpp"

namespace formats {

// Orders types for the type texts.
zo::ZoComparisonResult compareTypes(zo::ZoObject* a, zo::ZoObject* b);
// A type list as one ";"-joined text of the types in `keep`, in its order.
zo::Ref<zo::ZoString> normalizeTypes(zo::ZoArray* types, zo::ZoArray* keep);
// The types of a ";"-joined text.
zo::Ref<zo::ZoMutableArray> extractTypes(zo::ZoString* text);

inline constinit const zo::ZoConstantString kPostOfficeKey{"com.ostrel.PhoneConduitExtension.post office"};
inline constinit const zo::ZoConstantString kExtendedAddressKey{"com.ostrel.PhoneConduitExtension.extended address"};
inline constinit const zo::ZoConstantString kDateTypeAnniversary{"anniversary"};

struct RelatedNameEntry {
    const char* property;  // the callback's name, without "-"
    const char* internal;  // the internal property name
    const zo::ZoConstantString* type;
};

inline constinit const zo::ZoConstantString kRelatedMother{"mother"};
inline constinit const zo::ZoConstantString kRelatedParent{"parent"};
inline constinit const zo::ZoConstantString kRelatedChild{"child"};
inline constinit const zo::ZoConstantString kRelatedBrother{"brother"};
inline constinit const zo::ZoConstantString kRelatedSister{"sister"};
inline constinit const zo::ZoConstantString kRelatedFriend{"friend"};
inline constinit const zo::ZoConstantString kRelatedSpouse{"spouse"};
inline constinit const zo::ZoConstantString kRelatedPartner{"partner"};
inline constinit const zo::ZoConstantString kRelatedAssistant{"assistant"};
inline constinit const zo::ZoConstantString kRelatedManager{"manager"};

inline constexpr int kRelatedNameCount = 12;
inline const RelatedNameEntry kRelatedNames[kRelatedNameCount] = {
    {"XFATHER", "X-FATHER", &tressel::HarloEnumValue_Contacts_RelatedName_Type_Father},
    {"XMOTHER", "X-MOTHER", &kRelatedMother},
    {"XPARENT", "X-PARENT", &kRelatedParent},
    {"XCHILD", "X-CHILD", &kRelatedChild},
    {"XBROTHER", "X-BROTHER", &kRelatedBrother},
    {"XSISTER", "X-SISTER", &kRelatedSister},
    {"XFRIEND", "X-FRIEND", &kRelatedFriend},
    {"XSPOUSE", "X-SPOUSE", &kRelatedSpouse},
    {"XPARTNER", "X-PARTNER", &kRelatedPartner},
    {"XASSISTANT", "X-ASSISTANT", &kRelatedAssistant},
    {"XMANAGER", "X-MANAGER", &kRelatedManager},
    {"XNAME", "X-NAME", &tressel::HarloEnumValue_Contacts_RelatedName_Type_Other},
};

}  // namespace formats
