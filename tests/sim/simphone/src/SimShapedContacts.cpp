/*
 * Supplies the shaped contacts of the simulated phone: a property list with the formatting rules,
 * the entity names and record keys for contacts, phone numbers and e-mail addresses, and a device
 * service carrying two limits. The rules refer to those limits as "$maxNotes" and "$maxMails", so
 * their values travel apart from the property list: simShapedSynchroValues makes them and
 * registerSynchroService puts them on the device. The host does this before it creates the
 * conduit.
 */
#include "simphone/SimShapedContacts.hpp"

#include <mutex>

#include "base/QLOLog.hpp"
#include "services/QLOActiveService.hpp"
#include "shaping/ContactManager.hpp"
#include "shaping/EntityFormatter.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/QLOSyncMapping.hpp"
#include "shaping/QLOSyncStringFieldFormatter.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

namespace simphone {


namespace {

// The phone model's shaping. Contacts: stars and hashes leave the first
// name, the last name loses its spaces and is cut to 12, first and last
// name together fit 16, the company keeps letters, digits, spaces and "&"
// (at most 14), notes are cut to the service's "maxNotes". Phone numbers:
// digits and a leading plus, at most 12; only mobile, work and home (as
// CELL, WORK, HOME), one of each, two in all. E-mail addresses: work (WORK)
// and other (INTERNET), one work address, at most the service's
// "maxMails", each at most 24 long.
const char* const kDescription = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>SyncDataClasses</key><dict>
  <key>Contacts</key><dict>
    <key>DataClassManagerClassName</key><string>ContactManager</string>
    <key>MimeType</key><string>text/x-vcard</string>
    <key>Parser</key><string>VCardParser</string>
  </dict>
</dict>
<key>EntityFormatters</key><dict>
  <key>com.ostrel.contacts.Contact</key><dict>
    <key>FieldFormatting</key><dict>
      <key>last name</key><array><string>replaceWhiteSpaceByHyphen:</string>
        <array><string>maxLength::</string><integer>12</integer></array></array>
      <key>notes</key><array><array><string>maxLength::</string><string>$maxNotes</string></array></array>
    </dict>
    <key>RecordFormatting</key><array><array><string>maxFirstNameAndLastName:length:firstNameFirst:</string>
      <integer>16</integer><true/></array></array>
  </dict>
  <key>com.ostrel.contacts.Phone Number</key><dict>
    <key>FieldFormatting</key><dict>
      <key>value</key><string>removeAllNonDigitButFirstPlus:</string>
    </dict>
  </dict>
  <key>com.ostrel.contacts.Email Address</key><dict>
    <key>MaxNumber</key><string>$maxMails</string>
    <key>TypeKey</key><string>type</string>
    <key>MaxNumberPerType</key><dict><key>work</key><integer>1</integer><key>other</key><integer>2</integer></dict>
  </dict>
</dict>
<key>Formatting</key><dict>
  <key>com.ostrel.contacts.Contact</key><dict>
    <key>first name</key><dict><key>charsToStrip</key><string>*#</string></dict>
    <key>company name</key><dict>
      <key>charsToKeep</key><string>ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 &amp;</string>
      <key>maxLength</key><integer>14</integer></dict>
    <key>notes</key><dict><key>charsToTrimWSP</key><string>\n</string></dict>
  </dict>
  <key>com.ostrel.contacts.Phone Number</key><dict>
    <key>type</key><dict>
      <key>mappings</key><array>
        <dict><key>originalValue</key><string>mobile</string><key>mappedValue</key><string>CELL</string></dict>
        <dict><key>originalValue</key><string>work</string><key>mappedValue</key><string>WORK</string></dict>
        <dict><key>originalValue</key><string>home</string><key>mappedValue</key><string>HOME</string></dict>
      </array>
      <key>relationshipConstraint</key><string>perSubType</string></dict>
    <key>value</key><dict><key>maxLength</key><integer>12</integer>
      <key>relationshipConstraint</key><string>global</string><key>relationshipSize</key><integer>2</integer></dict>
  </dict>
  <key>com.ostrel.contacts.Email Address</key><dict>
    <key>type</key><dict>
      <key>mappings</key><array>
        <dict><key>originalValue</key><string>work</string><key>mappedValue</key><string>WORK</string></dict>
        <dict><key>originalValue</key><string>other</string><key>mappedValue</key><string>INTERNET</string></dict>
      </array></dict>
    <key>value</key><dict><key>maxLength</key><integer>24</integer></dict>
  </dict>
</dict>
</dict></plist>
)";

// Puts the entity name key ahead of the given constants, so the three for an e-mail address make
// an array of four. The unnamed namespace keeps this helper local, which lets the calendar source
// define one of the same name. Null pointers are not allowed in the list.
Ref<ZoArray> keys(std::initializer_list<const ZoConstantString*> list) {
    auto out = ZoMutableArray::array();
    out->addObject(HarloRecordEntityNameKey.get());
    for (const auto* k : list) out->addObject(k->get());
    return out;
}

}  // namespace

// Safe to repeat: after the first completed run, further calls return without doing anything.
void registerSimShapedContacts() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The property list names this class as its DataClassManagerClassName. It is registered
        // explicitly, while the classes below are only referenced.
        shaping::ContactManager::registerClass();
        // The phone makes these by name: their classes must be linked in.
        (void)shaping::EntityFormatter::staticClass();
        (void)shaping::FormattingMethods::staticClass();
        (void)shaping::QLOSyncStringFieldFormatter::staticClass();
        (void)shaping::QLOSyncMapping::staticClass();
    });
}

// Must stay in step with the keys of simShapedContactsEntities: an entity named here without a key
// list there would be synced with no record keys described for it.
Ref<ZoArray> simShapedEntityNames() {
    return ZoArray::arrayWithObjects({HarloEntity_Contacts_Contact.get(), HarloEntity_Contacts_PhoneNumber.get(),
                                      HarloEntity_Contacts_EmailAddress.get()});
}

// Maps entity names to key lists, built new on each call. Links are listed from both ends: the
// contact has its phone numbers and e-mail addresses, and each of those has its contact.
Ref<ZoDictionary> simShapedContactsEntities() {
    auto d = ZoMutableDictionary::dictionary();
    // The job title is listed although the property list has no rule of its own for it, unlike the
    // names, the company and the notes.
    d->setObject(keys({&HarloAttribute_Contacts_Contact_FirstName, &HarloAttribute_Contacts_Contact_LastName,
                       &HarloAttribute_Contacts_Contact_CompanyName, &HarloAttribute_Contacts_Contact_JobTitle,
                       &HarloAttribute_Contacts_Contact_Notes, &HarloRelationship_Contacts_Contact_PhoneNumbers,
                       &HarloRelationship_Contacts_Contact_EmailAddresses}),
                 HarloEntity_Contacts_Contact.get());
    // Type and value both matter to the shaping: the type is mapped, for example mobile to CELL,
    // and limited per subtype, while the value carries the overall limit of two numbers.
    d->setObject(keys({&HarloAttribute_Contacts_PhoneNumber_Type, &HarloAttribute_Contacts_PhoneNumber_Value,
                       &HarloRelationship_Contacts_PhoneNumber_Contact}),
                 HarloEntity_Contacts_PhoneNumber.get());
    // The type key is also the TypeKey by which the property list counts addresses, so
    // MaxNumberPerType depends on it being among the record keys.
    d->setObject(keys({&HarloAttribute_Contacts_EmailAddress_Type, &HarloAttribute_Contacts_EmailAddress_Value,
                       &HarloRelationship_Contacts_EmailAddress_Contact}),
                 HarloEntity_Contacts_EmailAddress.get());
    return d;
}

// There is a single phone model here, so no name is looked up and the text is never null. Each
// call parses it again.
Ref<ZoDictionary> simShapedContactsDescription() {
    // Takes the length without the terminating zero, which must not reach the XML parser.
    std::string_view text(kDescription);
    auto data = ZoData::dataWithBytes(text.data(), text.size());
    return cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable).get());
}

// The keys must match the names after the dollar signs in kDescription, and renaming one means
// changing both places.
Ref<ZoDictionary> simShapedSynchroValues() {
    auto d = ZoMutableDictionary::dictionary();
    // Works together with the limits per type, one work and two other: with a total of two, a work
    // address leaves room for one other, and two others fit only when there is no work address.
    d->setObject(ZoNumber::numberWithInt(2), "maxMails");
    // Notes longer than 12 are cut to 12 by the maxLength rule on the notes field.
    d->setObject(ZoNumber::numberWithInt(12), "maxNotes");
    return d;
}

// Attaches the values to the device under a fixed service name, as properties and as a registered
// service. The device is used without a check, so it must not be null. Calling this again for the
// same device replaces both entries.
void registerSynchroService(SimDeviceObject* device, ZoDictionary* values) {
    const std::string name = "com.ostrel.synchro";
    // Stored before the service is told of its registration, so the values are already on the
    // device during that call.
    device->properties[name] = values;
    auto service = make<services::QLOActiveService>();
    service->_serviceWillBeRegisteredToActiveObject(device, ZoStr(name));
    // The local handle ends with this function; the entry on the device is how the service is
    // found afterwards. It is made last, so during the call above the service is not yet listed as
    // registered.
    device->registered[name] = service;
}

}  // namespace simphone
