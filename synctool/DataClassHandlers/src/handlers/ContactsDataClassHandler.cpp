/*
 * Converts contact records between a device and the sync framework, and filters what goes to the
 * device by group name. While the device pushes, new contacts that no pushed group lists collect
 * in devicePushedContactsSet_. When the push ends, they are either added to a default group or
 * saved under the client for a later sync. Records coming the other way are judged by
 * shouldApplyRecord, which resolves group names through the snapshot and remembers its verdicts,
 * and are reshaped by mutateRecordFromTresselForTarget. The commit stores what remains of the set,
 * so the push callbacks must run before the filter and the commit.
 */
#include "synctool/ContactsDataClassHandler.hpp"

#include "DeviceURL.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoProcessInfo.hpp"

namespace synctool {

using zo::cast;
using zo::ZoConstantString;
using zo::ZoData;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoMutableSet;
using zo::ZoStr;
using zo::ZoURL;
namespace t = tressel;

// Serves as both key and value in a contact record whose image data was taken out because the
// image did not change.
const ZoConstantString SDImageUnchangedMarker{"SDImageUnchangedMarker"};

ZO_DEFINE_CLASS(ContactsDataClassHandler, ConcreteDataClassHandler)

namespace {

const char* const kValue = "value";
const char* const kFullImage = "fullImage";
const char* const kExtendedServiceType = "extended service type";
const char* const kContact = "contact";
const char* const kImageChanged = "ImageChanged";

// Gives null for a null record and for an entity name that is missing or no string, so callers
// need only one check.
ZoString* entityOf(const ZoDictionary* record) {
    return record ? cast<ZoString>(record->objectForKey(t::HarloRecordEntityNameKey.get())) : nullptr;
}
bool isEntity(const ZoDictionary* record, const ZoConstantString& entity) {
    auto* e = entityOf(record);
    return e && e->isEqualToString(entity.get());
}
// Device values are unchecked: a relationship that is no list counts as none.
ZoArray* listOf(const ZoDictionary* record, const ZoObject* key) {
    return record ? cast<ZoArray>(record->objectForKey(key)) : nullptr;
}
// A missing list and a list without entries mean the same to the callers: no parent.
bool isEmpty(const ZoArray* a) { return !a || a->count() == 0; }
// A missing value, or one that is not data, counts as 0 bytes. The record itself must not be null.
std::int64_t byteLength(const ZoDictionary* record, const ZoObject* key) {
    auto* d = cast<ZoData>(record->objectForKey(key));
    return d ? static_cast<std::int64_t>(d->length()) : 0;
}
// True as soon as one change entry names either property. A null list gives false, and entries
// that are no dictionary or carry no string name are skipped.
bool namesProperty(const ZoArray* changes, const ZoString* a, const ZoString* b) {
    for (zo::ZoUInteger i = 0; changes && i < changes->count(); ++i) {
        auto* entry = cast<ZoDictionary>(changes->objectAtIndex(i));
        auto* name = entry ? cast<ZoString>(entry->objectForKey(t::HarloChangePropertyNameKey.get())) : nullptr;
        if (name && (name->isEqualToString(a) || name->isEqualToString(b))) return true;
    }
    return false;
}
Ref<ZoArray> arrayOf(std::initializer_list<const ZoConstantString*> names) {
    auto a = ZoMutableArray::array();
    for (auto* n : names) a->addObject(n->get());
    return a;
}

}  // namespace

// The base class is set up first. The sets start out empty rather than null, because a null
// devicePushedContactsSet_ later means that its contacts were handed to the default group.
// groupNames_ is not set here: while it is null, no filtering takes place.
void ContactsDataClassHandler::initWithDataClassName(const ZoString* dataClassName, t::HarloClient* client) {
    ConcreteDataClassHandler::initWithDataClassName(dataClassName, client);
    groupMemberSet_ = ZoMutableSet::set();
    devicePushedContactsSet_ = ZoMutableSet::set();
    groupNamesMap_ = ZoMutableDictionary::dictionary();
    // These entities belong to a contact. The filter judges them by their owner, and they may not
    // reach the device without a parent.
    subEntityEntityNameSet_ = ZoSet::setWithObjects(
        {t::HarloEntity_Contacts_PhoneNumber.get(), t::HarloEntity_Contacts_EmailAddress.get(),
         t::HarloEntity_Contacts_StreetAddress.get(), t::HarloEntity_Contacts_Date.get(),
         t::HarloEntity_Contacts_RelatedName.get(), t::HarloEntity_Contacts_URL.get(),
         t::HarloEntity_Contacts_IM.get(), t::HarloEntity_Contacts_CustomField.get()});
    // Without a client, or without a string under this key, there is no default group name, and
    // groupless contacts are saved under the client instead of being put in a group.
    if (client) defaultGroupName_ = zo::cast<ZoString>(client->objectForKey(PellinSyncNewRecordGroupKey.get()));
}

Ref<ZoNumber> ContactsDataClassHandler::getVersion() { return ZoNumber::numberWithInt(106); }

// Decides whether to sync at all and sets batching_ on the way. A null version counts as 0 and is
// refused, as is 103; 104 is accepted with batching off, 105 and above with batching on. batching_
// decides whether mutateRecordFromTresselForTarget may ask for an early send.
bool ContactsDataClassHandler::canSyncWithVersion(const ZoNumber* version) {
    auto v = version ? version->integerValue() : 0;
    if (v < 104) return false;
    if (v == 104) {
        SYNC_LOG(5, "Device is version 104 for contacts, we'll allow it, but turn batching off");
        batching_ = false;
    } else if (v == 105) {
        SYNC_LOG(5, "Device is version 105 or higher. Allowing sync and enabling batching, but not using the image "
                    "changed flag");
        batching_ = true;
    } else {
        SYNC_LOG(5, "Device is version 106 or higher. Allowing sync and enabling batching");
        batching_ = true;
    }
    return true;
}

Ref<ZoArray> ContactsDataClassHandler::entityNamesToSync() {
    return arrayOf({&t::HarloEntity_Contacts_Group, &t::HarloEntity_Contacts_Contact,
                    &t::HarloEntity_Contacts_EmailAddress, &t::HarloEntity_Contacts_PhoneNumber,
                    &t::HarloEntity_Contacts_StreetAddress, &t::HarloEntity_Contacts_URL,
                    &t::HarloEntity_Contacts_RelatedName, &t::HarloEntity_Contacts_IM, &t::HarloEntity_Contacts_Date});
}

Ref<ZoArray> ContactsDataClassHandler::entityNamesInOrderToPull() {
    // Each inner array is one step of the pull. Contacts and groups share the first one, ahead of
    // the entities that refer to a contact as their parent.
    return ZoArray::arrayWithObjects(
        {arrayOf({&t::HarloEntity_Contacts_Contact, &t::HarloEntity_Contacts_Group}).get(),
         arrayOf({&t::HarloEntity_Contacts_EmailAddress}).get(), arrayOf({&t::HarloEntity_Contacts_PhoneNumber}).get(),
         arrayOf({&t::HarloEntity_Contacts_StreetAddress}).get(), arrayOf({&t::HarloEntity_Contacts_URL}).get(),
         arrayOf({&t::HarloEntity_Contacts_RelatedName}).get(), arrayOf({&t::HarloEntity_Contacts_IM}).get(),
         arrayOf({&t::HarloEntity_Contacts_Date}).get()});
}

Ref<ZoSet> ContactsDataClassHandler::entityNamesOfRecordsToMutate() {
    // Everything that is synced also passes through the mutate methods, so an entity added to
    // entityNamesToSync is covered here as well.
    return ZoSet::setWithArray(entityNamesToSync());
}

// ---- Filter criteria ----

void ContactsDataClassHandler::setFilteringCriteria(ZoObject* criteria) {
    rebuildFilterCriteria_ = false;
    auto* dict = cast<ZoDictionary>(criteria);
    if (!dict) {
        SYNC_LOG(3, "Contacts filtering criteria is not dictionary: %@", criteria);
        return;
    }
    auto* names = cast<ZoArray>(dict->objectForKey(ContactsFilterGroupsKey.get()));
    groupNames_ = names ? ZoMutableSet::setWithArray(names) : ZoMutableSet::set();
}

Ref<ZoObject> ContactsDataClassHandler::updateFilterCriteriaAfterPushing() {
    // Null unless the push added a group name to the filter. Otherwise the result holds the
    // complete list of names, old and new.
    if (!rebuildFilterCriteria_ || !groupNames_) return nullptr;
    return ZoDictionary::dictionaryWithObjectForKey(groupNames_->allObjects(), ContactsFilterGroupsKey.get());
}

// ---- The device's push ----

void ContactsDataClassHandler::clientWillStartPushingRecords(int syncType) {
    if (syncType != 1 || !groupNames_) return;
    auto stored = client() ? client()->objectForKey(ContactsDevicePushedContacts.get()) : nullptr;
    if (auto* list = cast<ZoArray>(stored.get())) {
        devicePushedContactsSet_ = ZoMutableSet::setWithArray(list);
        SYNC_LOG(6, "Fast sync: device Pushed contact list: %@", list);
    } else {
        SYNC_LOG(6, "Fast sync: no Device Pushed contact list, using empty list");
    }
}

// Keeps devicePushedContactsSet_ down to new contacts without a group, whichever order the records
// come in. If contact c1 comes first, it is added, and a later group listing c1 removes it. If the
// group comes first, c1 is in groupMemberSet_ and is never added.
void ContactsDataClassHandler::noteTargetPushedRecord(ZoDictionary* record, const ZoString* recordIdentifier) {
    auto* entity = entityOf(record);
    if (!entity) {
        SYNC_LOG(3, "Bogus record with from target with id %@: record entity name is nil", recordIdentifier);
        return;
    }
    if (entity->isEqualToString(t::HarloEntity_Contacts_Group.get())) {
        auto* name = cast<ZoString>(record->objectForKey(t::HarloAttribute_Contacts_Group_Name.get()));
        if (!name) {
            SYNC_LOG(3, "Bogus group record with from target with id %@: group name is nil", recordIdentifier);
            return;
        }
        // A group that comes from the device must pass the filter from now on, or its contacts
        // would be rejected on the way back. The flag makes updateFilterCriteriaAfterPushing
        // report the longer list.
        if (groupNames_ && !groupNames_->containsObject(name)) {
            groupNames_->addObject(name);
            rebuildFilterCriteria_ = true;
        }
        if (auto* members = listOf(record, t::HarloRelationship_Contacts_Group_Members.get())) {
            for (zo::ZoUInteger i = 0; i < members->count(); ++i) {
                auto* member = members->objectAtIndex(i);
                if (devicePushedContactsSet_) devicePushedContactsSet_->removeObject(member);
                groupMemberSet_->addObject(member);
            }
        }
        return;
    }
    if (entity->isEqualToString(t::HarloEntity_Contacts_Contact.get())) {
        if (!recordIdentifier || groupMemberSet_->containsObject(recordIdentifier)) return;
        auto* snap = snapshot();
        // A contact already in the snapshot is not new, so pushing it again does not mark it as
        // groupless. Without a snapshot, every contact counts as new.
        auto known = snap ? snap->recordsWithIdentifiers(ZoArray::arrayWithObject(const_cast<ZoString*>(recordIdentifier)))
                          : nullptr;
        if ((!known || known->count() == 0) && devicePushedContactsSet_)
            devicePushedContactsSet_->addObject(const_cast<ZoString*>(recordIdentifier));
    }
}

bool ContactsDataClassHandler::noteTargetDeletedRecordWithIdentifier(const ZoString* recordIdentifier) {
    // A deleted contact must leave the set, or the end of the push would list it as a member of
    // the default group.
    if (devicePushedContactsSet_ && recordIdentifier) devicePushedContactsSet_->removeObject(recordIdentifier);
    return true;
}

// Returns the record to pass on, or null to hold it back. Changes are made on a copy, so the
// caller's record stays as the device sent it.
Ref<ZoDictionary> ContactsDataClassHandler::mutateRecordFromTargetForTressel(ZoDictionary* record,
                                                                             const ZoString* recordIdentifier) {
    if (!record) return nullptr;
    if (isEntity(record, t::HarloEntity_Contacts_Group)) {
        auto* name = cast<ZoString>(record->objectForKey(t::HarloAttribute_Contacts_Group_Name.get()));
        // The default group cannot go out yet: contacts that still follow may have to become its
        // members. clientFinishedPushingRecords uses the record and identifier kept here.
        if (defaultGroupName_ && name && name->isEqualToString(defaultGroupName_)) {
            // Pushed at the end of the push, with the groupless new contacts.
            defaultGroupRecord_ = record;
            defaultGroupRecordIdentifier_ = recordIdentifier ? cast<ZoString>(recordIdentifier->copy()) : nullptr;
            return nullptr;
        }
        return Ref<ZoDictionary>(record);
    }
    if (isEntity(record, t::HarloEntity_Contacts_URL)) {
        auto* value = record->objectForKey(ZoStr(kValue));
        if (!value) return Ref<ZoDictionary>(record);
        auto* typed = cast<ZoString>(value);
        if (!typed) {
            SYNC_LOG(4, "URL %@ from the device has a value that is no text; it goes without one", recordIdentifier);
            auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
            copy->removeObjectForKey(ZoStr(kValue));
            return copy;
        }
        // Text that cannot be turned into a URL holds back the whole record, unlike a value that
        // is no text, which only loses the value.
        auto url = deviceTextAsURL(typed);
        if (!url) return nullptr;
        auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
        copy->setObject(url, ZoStr(kValue));
        return copy;
    }
    if (isEntity(record, t::HarloEntity_Contacts_IM)) {
        auto* service = cast<ZoString>(record->objectForKey(t::HarloAttribute_Contacts_IM_Service.get()));
        static const char* const extended[] = {"qq", "googletalk", "skype", "facebook", "gadugadu"};
        // These services travel as "icq" with their real name beside it. For example, service
        // "skype" becomes service "icq" plus extended service type "skype", and
        // mutateRecordFromTresselForTarget turns it back.
        for (const char* s : extended) {
            if (service && service->isEqualToString(std::string_view(s))) {
                auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
                copy->setObject(service, ZoStr(kExtendedServiceType));
                copy->setObject(ZoStr("icq"), t::HarloAttribute_Contacts_IM_Service.get());
                return copy;
            }
        }
    }
    return Ref<ZoDictionary>(record);
}

// Returns a copy of the group with its existing members first and the groupless contacts after
// them. The group passed in is not changed.
Ref<ZoDictionary> ContactsDataClassHandler::_createGroupRecordWithPushedContacts(ZoDictionary* group) {
    auto members = ZoMutableArray::array();
    if (auto* had = listOf(group, t::HarloRelationship_Contacts_Group_Members.get())) members->addObjectsFromArray(had);
    if (devicePushedContactsSet_) members->addObjectsFromArray(devicePushedContactsSet_->allObjects());
    // The contacts now have a group, so the set is given up. From here on shouldApplyContact
    // judges them by their parent groups, and the commit stores no list.
    devicePushedContactsSet_ = nullptr;
    auto copy = ZoMutableDictionary::dictionaryWithDictionary(group);
    copy->setObject(members, t::HarloRelationship_Contacts_Group_Members.get());
    return copy;
}

// Settles what happens to groupless contacts once the push is complete. They join the default
// group if the device pushed it, else the one in the snapshot, else a newly made one. Without a
// default group name they are saved under the client.
void ContactsDataClassHandler::clientFinishedPushingRecords() {
    Ref<ZoDictionary> toPush;
    bool lost = false;
    // Read before the group record is built, since building it sets the set to null.
    bool groupless = devicePushedContactsSet_ && devicePushedContactsSet_->count() > 0;
    if (defaultGroupRecord_) {
        if (groupless) {
            toPush = _createGroupRecordWithPushedContacts(defaultGroupRecord_);
            // The device does not know the members added here, so the group must be sent back to
            // it.
            lost = true;
        } else {
            toPush = defaultGroupRecord_;
        }
    } else if (defaultGroupName_ && groupless) {
        SYNC_LOG(6, "We have groupless contacts, but our default group %@ wasn't pushed. Looking in the snapshot",
                 defaultGroupName_.get());
        lost = true;
        auto match = ZoMutableDictionary::dictionary();
        match->setObject(t::HarloEntity_Contacts_Group.get(), t::HarloRecordEntityNameKey.get());
        match->setObject(defaultGroupName_, t::HarloAttribute_Contacts_Group_Name.get());
        auto* snap = snapshot();
        auto found = snap ? snap->recordsWithMatchingAttributes(match) : nullptr;
        auto ids = found ? found->allKeys() : nullptr;
        // If several groups in the snapshot share the name, the first identifier returned is used.
        if (ids && ids->count() > 0) {
            defaultGroupRecordIdentifier_ = cast<ZoString>(ids->objectAtIndex(0));
            toPush = _createGroupRecordWithPushedContacts(cast<ZoDictionary>(found->objectForKey(ids->objectAtIndex(0))));
            SYNC_LOG(6, "Found default group %@ in the snapshot with record id %@", defaultGroupName_.get(),
                     defaultGroupRecordIdentifier_.get());
        } else {
            defaultGroupRecordIdentifier_ = zo::ZoUUID::UUID()->UUIDString();
            auto group = ZoMutableDictionary::dictionary();
            group->setObject(t::HarloEntity_Contacts_Group.get(), t::HarloRecordEntityNameKey.get());
            group->setObject(defaultGroupName_, t::HarloAttribute_Contacts_Group_Name.get());
            toPush = _createGroupRecordWithPushedContacts(group);
            SYNC_LOG(6,
                     "Created a new default group %@ with record id %@ since it wasn't found in the snapshot, nor "
                     "pushed by the device",
                     defaultGroupName_.get(), defaultGroupRecordIdentifier_.get());
        }
    }
    if (toPush && defaultGroupRecordIdentifier_) {
        // The default group's name has to be in the filter too, or the contacts just placed in it
        // would be rejected when pulled.
        if (groupNames_ && !groupNames_->containsObject(defaultGroupName_)) {
            groupNames_->addObject(defaultGroupName_);
            rebuildFilterCriteria_ = true;
        }
        SYNC_LOG(6, "Pushing default group record %@ with id %@: %@", defaultGroupName_.get(),
                 defaultGroupRecordIdentifier_.get(), toPush.get());
        if (session()) {
            // The changed group is pushed first and then reported as lost on the device, which
            // makes the following pull deliver it with its new members.
            session()->pushChangesFromRecord(toPush, defaultGroupRecordIdentifier_);
            if (lost) {
                SYNC_LOG(6, "Losing default group record %@ with id %@ so we'll pull it", defaultGroupName_.get(),
                         defaultGroupRecordIdentifier_.get());
                session()->clientLostRecordWithIdentifier(defaultGroupRecordIdentifier_, true);
            }
        }
    } else if (devicePushedContactsSet_ && devicePushedContactsSet_->count() > 0 && client()) {
        client()->setObject(devicePushedContactsSet_->allObjects(), ContactsDevicePushedContacts.get());
    }
    ConcreteDataClassHandler::clientFinishedPushingRecords();
}

// ---- The framework's changes ----

Ref<ZoString> ContactsDataClassHandler::noteDeletedRecordFromTressel(const ZoString* recordIdentifier) {
    // Keeps the identifier of a deleted contact out of the list that the commit stores. Null is
    // returned in every case.
    if (groupNames_ && devicePushedContactsSet_ && recordIdentifier) {
        SYNC_LOG(7, "Removing deleted record identifier %@ from device pushed contact list", recordIdentifier);
        devicePushedContactsSet_->removeObject(recordIdentifier);
    }
    return nullptr;
}

// Reverses the changes made for the framework and fills in what the device needs. Returns null to
// hold the record back, the record itself if nothing changed, or else a copy. sendNow may be null
// and is only ever set to true here.
Ref<ZoDictionary> ContactsDataClassHandler::mutateRecordFromTresselForTarget(ZoDictionary* record,
                                                                             t::HarloChange* change,
                                                                             const ZoString* recordIdentifier,
                                                                             bool* sendNow) {
    if (!record) return nullptr;
    Ref<ZoMutableDictionary> copy;
    // Makes the copy on the first change and reuses it afterwards, so several changes to one
    // record add up. Reads below still go to the unchanged record.
    auto ensureCopy = [&] {
        if (!copy) copy = ZoMutableDictionary::dictionaryWithDictionary(record);
        return copy.get();
    };
    auto* entity = entityOf(record);
    // A change may arrive without its parent contact, so the parent is taken from the snapshot.
    // One relationship key serves all the entities in the set. If the snapshot has no parent
    // either, the record is dropped.
    if (entity && subEntityEntityNameSet_->containsObject(entity) &&
        isEmpty(listOf(record, t::HarloRelationship_Contacts_PhoneNumber_Contact.get()))) {
        auto* snap = snapshot();
        auto found = snap && recordIdentifier
                         ? snap->recordsWithIdentifiers(ZoArray::arrayWithObject(const_cast<ZoString*>(recordIdentifier)))
                         : nullptr;
        auto* snapRecord = found ? cast<ZoDictionary>(found->objectForKey(recordIdentifier)) : nullptr;
        auto* parents = listOf(snapRecord, t::HarloRelationship_Contacts_PhoneNumber_Contact.get());
        if (isEmpty(parents)) {
            SYNC_LOG(3, "Parent array from snapshot for record with id %@ is empty. Snapshot record is %@",
                     recordIdentifier, snapRecord);
            return nullptr;
        }
        ensureCopy()->setObject(parents, t::HarloRelationship_Contacts_PhoneNumber_Contact.get());
    }
    if (isEntity(record, t::HarloEntity_Contacts_URL)) {
        if (auto* value = record->objectForKey(ZoStr(kValue))) {
            auto* url = cast<ZoURL>(value);
            // The device gets plain text, the counterpart of the URL object made from its text on
            // the way in.
            ensureCopy()->setObject(url ? url->absoluteString() : value->description(), ZoStr(kValue));
        }
    }
    if (isEntity(record, t::HarloEntity_Contacts_Contact)) {
        const auto* image = t::HarloAttribute_Contacts_Contact_Image.get();
        auto fullImage = ZoStr(kFullImage);
        // Only a modified contact gets an ImageChanged flag. If the change list names an image
        // property, the flag is true and the images stay. If not, both images give way to the
        // marker and the flag is false.
        if (change && change->type() == t::HarloChangeTypeModify) {
            if (!record->objectForKey(image) && !record->objectForKey(fullImage)) {
                SYNC_LOG(7, "Skipping image checks for record %@ without any images in it.", recordIdentifier);
                return copy ? Ref<ZoDictionary>(copy) : Ref<ZoDictionary>(record);
            }
            if (namesProperty(change->changes(), image, fullImage)) {
                ensureCopy()->setObject(ZoNumber::numberWithBool(true), ZoStr(kImageChanged));
            } else {
                SYNC_LOG(7,
                         "Change for Modify without changes to images for record %@, applying optimization for "
                         "unchanged contact image marker",
                         recordIdentifier);
                auto* c = ensureCopy();
                c->removeObjectForKey(image);
                c->removeObjectForKey(fullImage);
                c->setObject(SDImageUnchangedMarker.get(), SDImageUnchangedMarker.get());
                c->setObject(ZoNumber::numberWithBool(false), ZoStr(kImageChanged));
            }
        }
        totalImageSizes_ += byteLength(record, image) + byteLength(record, fullImage);
        // The total runs across records, not per contact. Reaching the limit exactly does not
        // trigger a send; one byte more does, and counting starts again at 0.
        if (batching_ && totalImageSizes_ > kImageBatchLimit) {
            SYNC_LOG(7, "Total image sizes (%lld) exceeds the limit of %dB. Sending contacts to the device.",
                     static_cast<long long>(totalImageSizes_), static_cast<int>(kImageBatchLimit));
            totalImageSizes_ = 0;
            if (sendNow) *sendNow = true;
        }
    }
    if (isEntity(record, t::HarloEntity_Contacts_IM)) {
        auto* service = cast<ZoString>(record->objectForKey(t::HarloAttribute_Contacts_IM_Service.get()));
        auto* extended = record->objectForKey(ZoStr(kExtendedServiceType));
        // The stored name is used only while the service is still "icq". If it has since been
        // changed to something else, the new service stands.
        if (service && extended && service->isEqualToString(std::string_view("icq")))
            ensureCopy()->setObject(extended, t::HarloAttribute_Contacts_IM_Service.get());
    }
    return copy ? Ref<ZoDictionary>(copy) : Ref<ZoDictionary>(record);
}

// Stores the set for the next sync of type 1 to load, and resets the image total so that the next
// pull starts at 0.
void ContactsDataClassHandler::clientCommittedPulledRecords() {
    SYNC_LOG(6, "Saving device pushed contact list after commit: %@", devicePushedContactsSet_.get());
    // Absent when its contacts went into the default group: nothing is kept.
    if (client())
        client()->setObject(devicePushedContactsSet_ ? devicePushedContactsSet_->allObjects().get() : nullptr,
                            ContactsDevicePushedContacts.get());
    totalImageSizes_ = 0;
}

// ---- The filter ----

bool ContactsDataClassHandler::_acceptRecordWithIdentifier(const ZoString* recordIdentifier) {
    if (!acceptedRecords_) acceptedRecords_ = ZoMutableSet::set();
    if (recordIdentifier) acceptedRecords_->addObject(const_cast<ZoString*>(recordIdentifier));
    return true;
}

bool ContactsDataClassHandler::_rejectRecordWithIdentifier(const ZoString* recordIdentifier) {
    if (!rejectedRecords_) rejectedRecords_ = ZoMutableSet::set();
    if (recordIdentifier) rejectedRecords_->addObject(const_cast<ZoString*>(recordIdentifier));
    return false;
}

// Without a filter everything passes. Otherwise a remembered verdict comes first, which spares
// snapshot lookups and keeps the answer for an identifier the same.
bool ContactsDataClassHandler::shouldApplyRecord(ZoDictionary* record, const ZoString* recordIdentifier) {
    if (!groupNames_) return true;
    if (acceptedRecords_ && acceptedRecords_->containsObject(recordIdentifier)) return true;
    if (rejectedRecords_ && rejectedRecords_->containsObject(recordIdentifier)) return false;
    auto* entity = entityOf(record);
    if (entity && entity->isEqualToString(t::HarloEntity_Contacts_Group.get()))
        return shouldApplyRecord(record, recordIdentifier,
                                 ZoArray::arrayWithObject(const_cast<ZoString*>(recordIdentifier)));
    if (entity && entity->isEqualToString(t::HarloEntity_Contacts_Contact.get()))
        return shouldApplyContact(record, recordIdentifier);
    if (entity && subEntityEntityNameSet_->containsObject(entity)) {
        auto* owners = listOf(record, ZoStr(kContact));
        // The verdict depends on one owner, so none or several means rejection. This rejection is
        // not remembered, so the record can be judged afresh later.
        if (!owners || owners->count() != 1) {
            SYNC_LOG(3, "Subentity %@ either has no contact, or has more than one contact in relationship: %@",
                     recordIdentifier, record);
            return false;
        }
        auto* owner = cast<ZoString>(owners->objectAtIndex(0));
        if (!owner) return false;
        if (acceptedRecords_ && acceptedRecords_->containsObject(owner)) return true;
        if (rejectedRecords_ && rejectedRecords_->containsObject(owner)) return false;
        auto* snap = snapshot();
        auto found = snap ? snap->recordsWithIdentifiers(ZoArray::arrayWithObject(owner)) : nullptr;
        auto* contact = found ? cast<ZoDictionary>(found->objectForKey(owner)) : nullptr;
        // The verdict is stored under the owner's identifier, so the contact's other entities find
        // it at once. If the snapshot lacks the contact, it counts as having no groups and passes
        // only if it is in the device's push list.
        return shouldApplyContact(contact, owner);
    }
    SYNC_LOG(4,
             "ContactsDataClassHandler - shouldApplyRecord called with unknown record type: record identifier = "
             "%@\nrecord = %@",
             recordIdentifier, record);
    return false;
}

bool ContactsDataClassHandler::shouldApplyContact(ZoDictionary* record, const ZoString* recordIdentifier) {
    if (acceptedRecords_ && acceptedRecords_->containsObject(recordIdentifier)) return true;
    if (rejectedRecords_ && rejectedRecords_->containsObject(recordIdentifier)) return false;
    auto* parents = listOf(record, t::HarloRelationship_Contacts_Contact_ParentGroups.get());
    // A contact pushed by the device without a group would fail a check by group name, so it is
    // let through here. Once it has a parent group, it leaves the push list for good and the group
    // decides.
    if (devicePushedContactsSet_ && recordIdentifier && devicePushedContactsSet_->containsObject(recordIdentifier)) {
        if (isEmpty(parents)) {
            SYNC_LOG(7, "Record %@ isn't in any groups, and is in device push list, so allowing", recordIdentifier);
            return _acceptRecordWithIdentifier(recordIdentifier);
        }
        SYNC_LOG(7,
                 "Record %@ from device list is in some groups, so removing from push list and continuing with filter "
                 "check",
                 recordIdentifier);
        devicePushedContactsSet_->removeObject(recordIdentifier);
    }
    return shouldApplyRecord(record, recordIdentifier, parents);
}

// Accepts on the first parent group whose name is in the filter. With parents g1 "Home" and g2
// "Work" and the filter holding "Work", g1 fails and g2 accepts. A null or empty list is rejected.
bool ContactsDataClassHandler::shouldApplyRecord(ZoDictionary*, const ZoString* recordIdentifier,
                                                 const ZoArray* groupRecordIdentifiers) {
    for (zo::ZoUInteger i = 0; groupNames_ && groupRecordIdentifiers && i < groupRecordIdentifiers->count(); ++i) {
        auto* groupId = groupRecordIdentifiers->objectAtIndex(i);
        auto* name = cast<ZoString>(groupNamesMap_->objectForKey(groupId));
        if (!name) {
            auto* snap = snapshot();
            auto found = snap ? snap->recordsWithIdentifiers(ZoArray::arrayWithObject(groupId)) : nullptr;
            auto* group = found ? cast<ZoDictionary>(found->objectForKey(groupId)) : nullptr;
            name = group ? cast<ZoString>(group->objectForKey(t::HarloAttribute_Contacts_Group_Name.get())) : nullptr;
            // Only names that were found are kept, so a group still missing from the snapshot is
            // looked up again next time.
            if (name) {
                groupNamesMap_->setObject(name, groupId);
                SYNC_LOG(7, "--- Snapshot: Group %@ has name %@", groupId, name);
            }
        }
        if (name && groupNames_->containsObject(name)) return _acceptRecordWithIdentifier(recordIdentifier);
    }
    return _rejectRecordWithIdentifier(recordIdentifier);
}

}  // namespace synctool
