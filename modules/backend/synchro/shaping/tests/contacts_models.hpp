#pragma once
// The two phone models of the contacts syncs and one whole sync of a model
// over a SimPhone device folder, shared by the contacts sync test and its
// host program (no test framework here).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "simphone/SimPhone.hpp"
#include "tressel/HarloClient.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoError.hpp"

namespace contacts_teste {

inline const std::string kContact = tressel::HarloEntity_Contacts_Contact.utf8();
inline const std::string kPhone = tressel::HarloEntity_Contacts_PhoneNumber.utf8();
inline const std::string kMail = tressel::HarloEntity_Contacts_EmailAddress.utf8();
inline const std::string kAddress = tressel::HarloEntity_Contacts_StreetAddress.utf8();
inline const std::string kURL = tressel::HarloEntity_Contacts_URL.utf8();
inline const std::string kGroup = tressel::HarloEntity_Contacts_Group.utf8();
inline const std::string E = tressel::HarloRecordEntityNameKey.utf8();

zo::Ref<zo::ZoDictionary> props(std::initializer_list<std::pair<const char*, zo::Ref<zo::ZoObject>>> entries);
zo::Ref<zo::ZoObject> yes();
zo::Ref<zo::ZoObject> num(int n);
zo::Ref<zo::ZoObject> str(const char* s);

// A phone model: its data-class entry, its formatting and the keys it keeps.
struct PhoneModel {
    zo::Ref<zo::ZoDictionary> dataClass;
    zo::Ref<zo::ZoDictionary> formatting;
    std::map<std::string, std::vector<std::string>> keys;
    std::vector<std::string> entities() const;
};

PhoneModel phoneA();
PhoneModel phoneB();

struct SyncOutcome {
    zo::Ref<zo::ZoError> error;
    std::vector<std::string> calls;
    zo::Ref<zo::ZoSet> published;      // "ContactsListFromPhoneKey" at the end
    zo::Ref<zo::ZoDictionary> refusals;  // the conduit's refusals
};

// One whole sync of the model's phone over <folder>/device and
// <folder>/stores, in the framework stand-in under TRESSEL_ROOT.
SyncOutcome syncOnce(const PhoneModel& model, tressel::HarloClient* client, const std::filesystem::path& folder,
                     const simphone::Scenario& scenario);

}  // namespace contacts_teste
