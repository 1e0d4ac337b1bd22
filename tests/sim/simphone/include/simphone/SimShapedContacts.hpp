#pragma once
// Contacts with phone numbers and e-mail addresses, shaped by the record
// shaping over the real vCard 2.1 parser: the contact manager and its
// transformer, the phone's key lists and a version-2 phone description with
// both formatting sections. The phone's "com.ostrel.synchro" service answers
// the "$" names of the description.
//
// `registerSimShapedContacts` registers the contact manager (again is
// harmless).

#include "simphone/SimPhone.hpp"

namespace simphone {

void registerSimShapedContacts();

// Contact, Phone Number and Email Address.
zo::Ref<zo::ZoArray> simShapedEntityNames();
// Entity -> the phone's key list (entity name key first).
zo::Ref<zo::ZoDictionary> simShapedContactsEntities();
// A phone-conduit description (version 2) of the data class "Contacts".
zo::Ref<zo::ZoDictionary> simShapedContactsDescription();
// What the phone's sync service answers ("maxMails" 2, "maxNotes" 12).
zo::Ref<zo::ZoDictionary> simShapedSynchroValues();
// Registers the "com.ostrel.synchro" service with those values.
void registerSynchroService(SimDeviceObject* device, zo::ZoDictionary* values);

}  // namespace simphone
