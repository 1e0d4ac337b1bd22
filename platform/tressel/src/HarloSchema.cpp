/*
 * Builds the process-wide table of data classes, entities, attributes, relationships, identity
 * keys and owner pairs, and answers lookups by name over it. The tables are filled once by
 * build(), which runs the first time the standard schema is asked for; the lookups then scan those
 * lists or search the entity map. Each entity description is shared between the map and the list
 * of its data class, so the steps of build() that add attributes or identity keys later are seen
 * through both. Many lookups hand out plain pointers into these tables, which stay good only while
 * the tables are not changed. An unknown or null name gives null or an empty list, not an error.
 */
#include "tressel/HarloSchema.hpp"

#include <initializer_list>

#include "zo/ZoNumber.hpp"

using namespace zo;

namespace tressel {

ZO_DEFINE_CLASS(HarloEntityDescription, ZoObject)
ZO_DEFINE_CLASS(HarloSchema, ZoObject)

Ref<ZoArray> HarloEntityDescription::attributeNames() const {
    // A fresh array is made for every call, so a caller that changes the result's list does not
    // change the schema. The order is the order in which build() added the attributes.
    auto names = ZoMutableArray::arrayWithCapacity(attributes_.size());
    for (const auto& a : attributes_) names->addObject(a.name);
    return names;
}

Ref<ZoArray> HarloEntityDescription::relationshipNames() const {
    auto names = ZoMutableArray::arrayWithCapacity(relationships_.size());
    for (const auto& r : relationships_) names->addObject(r.name);
    return names;
}

// Compares by text, so any string with equal characters finds the attribute, not just the constant
// itself. The result points into the attributes_ vector: the caller does not own it, and adding an
// attribute later could leave it dangling.
const HarloAttributeDescription* HarloEntityDescription::attributeNamed(const ZoString* name) const {
    if (!name) return nullptr;
    for (const auto& a : attributes_)
        if (a.name->isEqualToString(name)) return &a;
    return nullptr;
}

// Works as attributeNamed does, over the relationships. The two lists are searched apart, so a
// relationship name passed to attributeNamed is not found there.
const HarloRelationshipDescription* HarloEntityDescription::relationshipNamed(const ZoString* name) const {
    if (!name) return nullptr;
    for (const auto& r : relationships_)
        if (r.name->isEqualToString(name)) return &r;
    return nullptr;
}

// Attributes come first, then relationships, each in table order. The contact group, with two
// attributes and one relationship, gives three names with its members relationship last. Nothing
// removes duplicates, so a name used in both lists would appear twice.
Ref<ZoArray> HarloEntityDescription::propertyNames() const {
    auto names = ZoMutableArray::arrayWithCapacity(attributes_.size() + relationships_.size());
    for (const auto& a : attributes_) names->addObject(a.name);
    for (const auto& r : relationships_) names->addObject(r.name);
    return names;
}

// The name arrays are temporaries that live until the whole return expression is done, so the bare
// pointers passed to the formatter stay valid while it runs.
Ref<ZoString> HarloEntityDescription::description() const {
    return ZoString::stringWithFormat("<entity %@ of %@: attributes %@, relationships %@>", name_.get(),
                                      dataClassName_.get(), attributeNames().get(), relationshipNames().get());
}

namespace {

// The three row types below only give the tables in build() a short written form. They are filled
// by position, so the order of their fields is part of the notation, and build() turns them into
// the lasting descriptions.
struct Attr {
    const ZoConstantString* name;
    // Left out in a row, it stays null, which means that the attribute has no default;
    // defaultValueForAttribute then returns null for it.
    Ref<ZoObject> defaultValue = nullptr;
};

// One relationship as written in a table row, with the entities its identifiers may refer to. More
// than one target means that the other side may be of any of those entities, as with a recurrence
// that belongs to an event or a task.
struct Rel {
    const ZoConstantString* name;
    // An initializer list does not own its elements. The arrays behind it last only for the
    // addClass call it is written in, so a row must not be kept; its contents are copied out.
    std::initializer_list<const ZoConstantString*> targets;
    // A row that says nothing is to-many. Links to one record, such as a phone number's contact or
    // an event's calendar, must write false.
    bool toMany = true;
};

// One entity with its attributes and relationships. Both braces must be there even when empty, so
// {&X, {}, {}} is an entity known by name with neither.
struct EntityRow {
    const ZoConstantString* name;
    std::initializer_list<Attr> attributes;
    std::initializer_list<Rel> relationships;
};

// Keys of a mail-account record, as the framework names them.
constexpr const char* kMailAccountKeys[] = {
    "accountName", "accountType", "addresses", "authenticationScheme", "bigMessageWarningSize", "cachePolicy",
    "domain", "draftsMailboxName", "fullUserName", "hostname", "isSSLEnabled", "junkMailboxName",
    "maximumMessageBytes", "numberOfDaysToKeepJunk", "numberOfDaysToKeepTrash", "numberOfDaysToKeepSentMessages",
    "portNumber", "sentMessagesMailboxName", "serverPathPrefix", "shouldStoreSentMessagesOnServer",
    "shouldStoreTrashOnServer", "shouldCacheOveraggressively", "shouldCompactWhenClosingMailboxes",
    "shouldMoveDeletedMessagesToTrash", "shouldAutofetch", "shouldStoreDraftsOnServer", "shouldStoreJunkOnServer",
    "shouldPreventPartialDownloads", "shouldUseAuthentication", "smtpIdentifier", "trashMailboxName", "username",
};

}  // namespace

// Returns the same object on every call. The caller borrows it and must not release it.
HarloSchema* HarloSchema::standardSchema() {
    // The language runs this initializer once, and threads that arrive during the first call wait
    // until it is finished, so nobody gets a half-built schema. For the same reason build() must
    // not call standardSchema() itself, since it would re-enter its own initialization.
    static HarloSchema* const schema = [] {
        auto s = make<HarloSchema>();
        s->build();
        return s.leak();  // lives as long as the process
    }();
    return schema;
}

// The order of the steps matters: the data classes register the entities first, and the mail
// account keys and identity keys are then added to entities that must already exist. Running it
// twice on one schema would add the data classes and owner pairs a second time.
void HarloSchema::build() {
    // The default for the two flags, an event's all-day and a task's due-date-is-date-only. Both
    // share this one number object, as the two priorities share the zero below.
    Ref<ZoObject> no = ZoNumber::no();
    Ref<ZoObject> zero = ZoNumber::numberWithInt(0);

    // Turns one table of rows into entity descriptions and files them twice: in the map by name,
    // and in the data class in row order. It captures by reference and is used only inside
    // build().
    auto addClass = [&](const ZoConstantString& name, const char* displayName,
                        std::initializer_list<EntityRow> rows) {
        DataClass dc{name.get(), ZoStr(displayName), {}};
        for (const auto& row : rows) {
            auto e = make<HarloEntityDescription>();
            e->name_ = row.name->get();
            e->dataClassName_ = dc.name;
            // The name and the default are taken out of the row here, because the row is gone once
            // the call returns.
            for (const auto& a : row.attributes) e->attributes_.push_back({a.name->get(), a.defaultValue});
            for (const auto& r : row.relationships) {
                HarloRelationshipDescription d{r.name->get(), {}, r.toMany};
                // Targets are stored as names and not as pointers to descriptions, so a row may
                // refer to an entity that is registered further down. The contact row names phone
                // numbers before the phone number row has been read.
                for (const auto* t : r.targets) d.targetEntityNames.push_back(t->get());
                e->relationships_.push_back(std::move(d));
            }
            // The map is keyed by the name's text alone, without the data class, so entity names
            // must be unique across all classes. A repeated name would replace the map entry while
            // the earlier class still listed the older description.
            entities_[e->name_->u16()] = e;
            dc.entities.push_back(e);
        }
        // The class is moved into the list only after its entities are gathered, since dc must not
        // be read after the move.
        dataClasses_.push_back(std::move(dc));
    };

    // A reference to the constant, not a copy, so &contact is the same pointer as the full name
    // would give.
    const auto& contact = HarloEntity_Contacts_Contact;
    // The detail entities from phone numbers to custom fields each have a to-one link back to the
    // contact, matched by a to-many list on the contact; both sides must be present here for their
    // owner pairs below to make sense. Contacts and groups refer to each other with to-many links
    // on both sides and have no owner pair, so neither owns the other.
    addClass(HarloDataClass_Contacts, "Contacts", {
        {&HarloEntity_Contacts_Contact,
         {{&HarloAttribute_Contacts_Contact_FirstName}, {&HarloAttribute_Contacts_Contact_MiddleName},
          {&HarloAttribute_Contacts_Contact_LastName}, {&HarloAttribute_Contacts_Contact_Nickname},
          {&HarloAttribute_Contacts_Contact_Title}, {&HarloAttribute_Contacts_Contact_Suffix},
          {&HarloAttribute_Contacts_Contact_CompanyName}, {&HarloAttribute_Contacts_Contact_Department},
          {&HarloAttribute_Contacts_Contact_JobTitle}, {&HarloAttribute_Contacts_Contact_Birthday},
          {&HarloAttribute_Contacts_Contact_Notes}, {&HarloAttribute_Contacts_Contact_Image},
          {&HarloAttribute_Contacts_Contact_FullImage}},
         {{&HarloRelationship_Contacts_Contact_PhoneNumbers, {&HarloEntity_Contacts_PhoneNumber}},
          {&HarloRelationship_Contacts_Contact_EmailAddresses, {&HarloEntity_Contacts_EmailAddress}},
          {&HarloRelationship_Contacts_Contact_StreetAddresses, {&HarloEntity_Contacts_StreetAddress}},
          {&HarloRelationship_Contacts_Contact_URLs, {&HarloEntity_Contacts_URL}},
          {&HarloRelationship_Contacts_Contact_IMs, {&HarloEntity_Contacts_IM}},
          {&HarloRelationship_Contacts_Contact_Dates, {&HarloEntity_Contacts_Date}},
          {&HarloRelationship_Contacts_Contact_RelatedNames, {&HarloEntity_Contacts_RelatedName}},
          {&HarloRelationship_Contacts_Contact_CustomFields, {&HarloEntity_Contacts_CustomField}},
          {&HarloRelationship_Contacts_Contact_ParentGroups, {&HarloEntity_Contacts_Group}}}},
        {&HarloEntity_Contacts_Group,
         {{&HarloAttribute_Contacts_Group_Name}, {&HarloAttribute_Contacts_Group_GlobalIdentifier}},
         {{&HarloRelationship_Contacts_Group_Members, {&contact}}}},
        {&HarloEntity_Contacts_PhoneNumber,
         {{&HarloAttribute_Contacts_PhoneNumber_Type, HarloEnumValue_Contacts_PhoneNumber_Type_Other.get()},
          {&HarloAttribute_Contacts_PhoneNumber_Value}},
         {{&HarloRelationship_Contacts_PhoneNumber_Contact, {&contact}, false}}},
        {&HarloEntity_Contacts_EmailAddress,
         {{&HarloAttribute_Contacts_EmailAddress_Type, HarloEnumValue_Contacts_EmailAddress_Type_Other.get()},
          {&HarloAttribute_Contacts_EmailAddress_Value}},
         {{&HarloRelationship_Contacts_EmailAddress_Contact, {&contact}, false}}},
        {&HarloEntity_Contacts_StreetAddress,
         {{&HarloAttribute_Contacts_StreetAddress_Type, HarloEnumValue_Contacts_StreetAddress_Type_Other.get()},
          {&HarloAttribute_Contacts_StreetAddress_Street}, {&HarloAttribute_Contacts_StreetAddress_City},
          {&HarloAttribute_Contacts_StreetAddress_State}, {&HarloAttribute_Contacts_StreetAddress_PostalCode},
          {&HarloAttribute_Contacts_StreetAddress_Country}, {&HarloAttribute_Contacts_StreetAddress_CountryCode}},
         {{&HarloRelationship_Contacts_StreetAddress_Contact, {&contact}, false}}},
        {&HarloEntity_Contacts_URL,
         {{&HarloAttribute_Contacts_URL_Type, HarloEnumValue_Contacts_URL_Type_HomePage.get()},
          {&HarloAttribute_Contacts_URL_Value}},
         {{&HarloRelationship_Contacts_URL_Contact, {&contact}, false}}},
        {&HarloEntity_Contacts_IM,
         {{&HarloAttribute_Contacts_IM_Type, HarloEnumValue_Contacts_URL_IM_Type_Other.get()},
          {&HarloAttribute_Contacts_IM_Service, ZoString::empty()},
          {&HarloAttribute_Contacts_IM_Value}, {&HarloAttribute_Contacts_IM_ExtendedServiceType}},
         {{&HarloRelationship_Contacts_IM_Contact, {&contact}, false}}},
        {&HarloEntity_Contacts_Date,
         {{&HarloAttribute_Contacts_Date_Type, SyncValue::DateTypeAnniversary.get()},
          {&HarloAttribute_Contacts_Date_Value}},
         {{&HarloRelationship_Contacts_Date_Contact, {&contact}, false}}},
        {&HarloEntity_Contacts_RelatedName,
         {{&HarloAttribute_Contacts_RelatedName_Type, HarloEnumValue_Contacts_RelatedName_Type_Other.get()},
          {&HarloAttribute_Contacts_RelatedName_Value}},
         {{&HarloRelationship_Contacts_RelatedName_Contact, {&contact}, false}}},
        {&HarloEntity_Contacts_CustomField,
         {{&HarloAttribute_Contacts_CustomField_Label}, {&HarloAttribute_Contacts_CustomField_Value}},
         {{&HarloRelationship_Contacts_CustomField_Contact, {&contact}, false}}},
    });

    // The event is also a target of itself: an event lists its detached events, and each of those
    // names one main event.
    const auto& event = HarloEntity_Calendars_Event;
    const auto& task = HarloEntity_Calendars_Task;
    // Recurrences, alarms and organizers name {&event, &task} as targets of a to-one owner: one
    // owner at a time, which may be of either entity. Status, classification, priority and the
    // flags carry defaults; dates and texts do not, so a lookup of their default gives null.
    addClass(HarloDataClass_Calendars, "Calendars", {
        {&HarloEntity_Calendars_Calendar,
         {{&HarloAttribute_Calendars_Calendar_Title}, {&HarloAttribute_Calendars_Calendar_ReadOnly},
          {&HarloAttribute_Calendars_Calendar_Color}},
         {}},
        {&HarloEntity_Calendars_CalendarOrder, {}, {}},
        {&HarloEntity_Calendars_Event,
         {{&HarloAttribute_Calendars_Event_StartDate}, {&HarloAttribute_Calendars_Event_EndDate},
          {&HarloAttribute_Calendars_Event_AllDay, no}, {&HarloAttribute_Calendars_Event_Summary},
          {&HarloAttribute_Calendars_Event_Description}, {&HarloAttribute_Calendars_Event_Location},
          {&HarloAttribute_Calendars_Event_Url},
          {&HarloAttribute_Calendars_Event_Status, SyncValue::StatusNone.get()},
          {&HarloAttribute_Calendars_Event_Classification, SyncValue::ClassificationPublic.get()},
          {&HarloAttribute_Calendars_Event_Priority, zero}, {&HarloAttribute_Calendars_Event_OriginalDate},
          {&HarloAttribute_Calendars_Event_ExceptionDates}},
         {{&HarloRelationship_Calendars_Event_Calendar, {&HarloEntity_Calendars_Calendar}, false},
          {&HarloRelationship_Calendars_Event_Recurrences, {&HarloEntity_Calendars_Recurrence}},
          {&HarloRelationship_Calendars_Event_DisplayAlarms, {&HarloEntity_Calendars_DisplayAlarm}},
          {&HarloRelationship_Calendars_Event_AudioAlarms, {&HarloEntity_Calendars_AudioAlarm}},
          {&HarloRelationship_Calendars_Event_MailAlarms, {&HarloEntity_Calendars_MailAlarm}},
          {&HarloRelationship_Calendars_Event_Attendees, {&HarloEntity_Calendars_Attendee}},
          {&HarloRelationship_Calendars_Event_Organizer, {&HarloEntity_Calendars_Organizer}, false},
          {&HarloRelationship_Calendars_Event_DetachedEvents, {&event}},
          {&HarloRelationship_Calendars_Event_MainEvent, {&event}, false}}},
        {&HarloEntity_Calendars_Task,
         {{&HarloAttribute_Calendars_Task_Summary}, {&HarloAttribute_Calendars_Task_Description},
          {&HarloAttribute_Calendars_Task_Url}, {&HarloAttribute_Calendars_Task_StartDate},
          {&HarloAttribute_Calendars_Task_DueDate}, {&HarloAttribute_Calendars_Task_DueDateIsDateOnly, no},
          {&HarloAttribute_Calendars_Task_CompletionDate},
          {&HarloAttribute_Calendars_Task_Status, SyncValue::StatusNone.get()},
          {&HarloAttribute_Calendars_Task_Classification, SyncValue::ClassificationPublic.get()},
          {&HarloAttribute_Calendars_Task_Priority, zero}, {&HarloAttribute_Calendars_Task_ExceptionDates}},
         {{&HarloRelationship_Calendars_Task_Calendar, {&HarloEntity_Calendars_Calendar}, false},
          {&HarloRelationship_Calendars_Task_Recurrences, {&HarloEntity_Calendars_Recurrence}},
          {&HarloRelationship_Calendars_Task_DisplayAlarms, {&HarloEntity_Calendars_DisplayAlarm}},
          {&HarloRelationship_Calendars_Task_AudioAlarms, {&HarloEntity_Calendars_AudioAlarm}},
          {&HarloRelationship_Calendars_Task_MailAlarms, {&HarloEntity_Calendars_MailAlarm}},
          {&HarloRelationship_Calendars_Task_Attendees, {&HarloEntity_Calendars_Attendee}}}},
        {&HarloEntity_Calendars_Recurrence,
         {{&HarloAttribute_Calendars_Recurrence_Frequency}, {&HarloAttribute_Calendars_Recurrence_Interval},
          {&HarloAttribute_Calendars_Recurrence_Count}, {&HarloAttribute_Calendars_Recurrence_Until},
          {&HarloAttribute_Calendars_Recurrence_Bymonth}, {&HarloAttribute_Calendars_Recurrence_Bymonthday},
          {&HarloAttribute_Calendars_Recurrence_Byyearday}, {&HarloAttribute_Calendars_Recurrence_Byweeknumber},
          {&HarloAttribute_Calendars_Recurrence_Bydaydays}, {&HarloAttribute_Calendars_Recurrence_Bydayfreq},
          {&HarloAttribute_Calendars_Recurrence_Bysetpos}, {&HarloAttribute_Calendars_Recurrence_Weekstartday}},
         {{&HarloRelationship_Calendars_Recurrence_Owner, {&event, &task}, false}}},
        {&HarloEntity_Calendars_AudioAlarm,
         {{&HarloAttribute_Calendars_AudioAlarm_Triggerdate}, {&HarloAttribute_Calendars_AudioAlarm_Triggerduration},
          {&HarloAttribute_Calendars_AudioAlarm_RepeatInterval}},
         {{&HarloRelationship_Calendars_AudioAlarm_Owner, {&event, &task}, false}}},
        {&HarloEntity_Calendars_DisplayAlarm,
         {{&HarloAttribute_Calendars_DisplayAlarm_Triggerdate}, {&HarloAttribute_Calendars_AudioAlarm_Triggerduration},
          {&HarloAttribute_Calendars_DisplayAlarm_RepeatInterval}},
         {{&HarloRelationship_Calendars_DisplayAlarm_Owner, {&event, &task}, false}}},
        {&HarloEntity_Calendars_MailAlarm,
         {{&HarloAttribute_Calendars_MailAlarm_Triggerdate}, {&HarloAttribute_Calendars_AudioAlarm_Triggerduration},
          {&HarloAttribute_Calendars_MailAlarm_RepeatInterval}},
         {{&HarloRelationship_Calendars_DisplayAlarm_Owner, {&event, &task}, false}}},
        {&HarloEntity_Calendars_Attendee, {}, {}},
        {&HarloEntity_Calendars_Organizer, {},
         {{&HarloRelationship_Calendars_Organizer_Owner, {&event, &task}, false}}},
    });

    // Folders and bookmarks share one parent relationship that leads to a single folder, which
    // makes a tree. There is no list on the folder's side and no owner pair, so a folder is not
    // the master of its contents in the sense of the pairs below.
    addClass(HarloDataClass_Bookmarks, "Bookmarks", {
        {&HarloEntity_Bookmarks_Folder, {{&HarloAttributeName_Bookmark_Name}},
         {{&HarloRelationshipName_Bookmark_Parent, {&HarloEntity_Bookmarks_Folder}, false}}},
        {&HarloEntity_Bookmarks_Bookmark, {{&HarloAttributeName_Bookmark_Name}, {&HarloAttributeName_Bookmark_URL}},
         {{&HarloRelationshipName_Bookmark_Parent, {&HarloEntity_Bookmarks_Folder}, false}}},
    });

    // Registered without attributes, which are filled in just below. This call must come first,
    // because the lookup that follows would otherwise insert an empty entry and then use it as a
    // description.
    addClass(HarloDataClass_MailAccounts, "Mail Accounts", {{&HarloEntityName_MailAccount, {}, {}}});
    {
        // The account keys are plain texts, not constants.
        auto& account = entities_[HarloEntityName_MailAccount->u16()];
        // The keys are added in array order without defaults. The description is the one already
        // listed in the data class, so both ways of reaching it see them.
        for (const char* key : kMailAccountKeys) account->attributes_.push_back({ZoStr(key), nullptr});
    }

    // Notes are known by name only: attributeNames() and relationshipNames() give empty arrays for
    // them, and no identity keys are set below.
    addClass(HarloDataClass_Notes, "Notes", {{&HarloEntityName_Note, {}, {}}});

    // Identity keys: what makes two records of an entity the same one.
    struct Identity {
        const ZoConstantString* entity;
        // Plain property names, which must match the attribute names by text. Nothing here checks
        // them against the entity, so a misspelt key would go unnoticed.
        std::initializer_list<const char*> keys;
    };
    // Properties left out of a row do not count towards identity: two phone numbers with the same
    // value are the same even if their types differ. An event includes its original date, so two
    // events with equal summary, start and end but different original dates stay apart. Calendar
    // orders, attendees, organizers and notes have no row and keep an empty key list.
    const Identity identities[] = {
        {&HarloEntity_Contacts_Contact, {"first name", "middle name", "last name", "company name"}},
        {&HarloEntity_Contacts_Group, {"name"}},
        {&HarloEntity_Contacts_PhoneNumber, {"value"}},
        {&HarloEntity_Contacts_EmailAddress, {"value"}},
        {&HarloEntity_Contacts_StreetAddress, {"street", "city", "postal code", "country"}},
        {&HarloEntity_Contacts_URL, {"value"}},
        {&HarloEntity_Contacts_IM, {"service", "value"}},
        {&HarloEntity_Contacts_Date, {"value"}},
        {&HarloEntity_Contacts_RelatedName, {"value"}},
        {&HarloEntity_Contacts_CustomField, {"label", "value"}},
        {&HarloEntity_Calendars_Calendar, {"title"}},
        {&HarloEntity_Calendars_Event, {"summary", "start date", "end date", "original date"}},
        {&HarloEntity_Calendars_Task, {"summary", "due date"}},
        {&HarloEntity_Calendars_Recurrence,
         {"frequency", "interval", "count", "until", "bymonth", "bymonthday", "byyearday", "byweeknumber",
          "bydaydays", "bydayfreq", "bysetpos", "weekstartday"}},
        {&HarloEntity_Calendars_AudioAlarm, {"triggerdate", "triggerduration"}},
        {&HarloEntity_Calendars_DisplayAlarm, {"triggerdate", "triggerduration"}},
        {&HarloEntity_Calendars_MailAlarm, {"triggerdate", "triggerduration"}},
        {&HarloEntity_Bookmarks_Folder, {"name"}},
        {&HarloEntity_Bookmarks_Bookmark, {"name", "url"}},
        {&HarloEntityName_MailAccount, {"accountType", "username", "hostname"}},
    };
    for (const auto& id : identities) {
        // Indexing the map inserts an empty reference when the name is not there, and the next
        // line would then go through null. Each entity in the table above must therefore have been
        // registered by an addClass call.
        auto& e = entities_[id.entity->get()->u16()];
        for (const char* k : id.keys) e->identityKeys_.push_back(ZoStr(k));
    }

    // Owner pairs.
    struct Pair {
        const ZoConstantString* sub;
        // The relationship on the sub-record that names its owner.
        const ZoConstantString* ownerRel;
        const ZoConstantString* master;
        // The relationship on the owner that names its sub-records. It is usually a list, but an
        // event's organizer is a to-one relationship, so code that uses a pair must accept a
        // single identifier too.
        const ZoConstantString* listRel;
    };
    // One row for each combination of sub-entity and master, so an entity with two possible owners
    // has two rows; a recurrence has one for events and one for tasks. The event is on both sides,
    // as the master of its recurrences, alarms, organizer and detached events and as the
    // sub-entity of a main event, so code that follows the pairs downwards can meet the same
    // entity again. A relationship without a row here, such as group members or an event's
    // calendar, is not ownership.
    const Pair pairs[] = {
        {&HarloEntity_Contacts_PhoneNumber, &HarloRelationship_Contacts_PhoneNumber_Contact, &contact,
         &HarloRelationship_Contacts_Contact_PhoneNumbers},
        {&HarloEntity_Contacts_EmailAddress, &HarloRelationship_Contacts_EmailAddress_Contact, &contact,
         &HarloRelationship_Contacts_Contact_EmailAddresses},
        {&HarloEntity_Contacts_StreetAddress, &HarloRelationship_Contacts_StreetAddress_Contact, &contact,
         &HarloRelationship_Contacts_Contact_StreetAddresses},
        {&HarloEntity_Contacts_URL, &HarloRelationship_Contacts_URL_Contact, &contact,
         &HarloRelationship_Contacts_Contact_URLs},
        {&HarloEntity_Contacts_IM, &HarloRelationship_Contacts_IM_Contact, &contact,
         &HarloRelationship_Contacts_Contact_IMs},
        {&HarloEntity_Contacts_Date, &HarloRelationship_Contacts_Date_Contact, &contact,
         &HarloRelationship_Contacts_Contact_Dates},
        {&HarloEntity_Contacts_RelatedName, &HarloRelationship_Contacts_RelatedName_Contact, &contact,
         &HarloRelationship_Contacts_Contact_RelatedNames},
        {&HarloEntity_Contacts_CustomField, &HarloRelationship_Contacts_CustomField_Contact, &contact,
         &HarloRelationship_Contacts_Contact_CustomFields},
        {&HarloEntity_Calendars_Recurrence, &HarloRelationship_Calendars_Recurrence_Owner, &event,
         &HarloRelationship_Calendars_Event_Recurrences},
        {&HarloEntity_Calendars_Recurrence, &HarloRelationship_Calendars_Recurrence_Owner, &task,
         &HarloRelationship_Calendars_Task_Recurrences},
        {&HarloEntity_Calendars_AudioAlarm, &HarloRelationship_Calendars_AudioAlarm_Owner, &event,
         &HarloRelationship_Calendars_Event_AudioAlarms},
        {&HarloEntity_Calendars_AudioAlarm, &HarloRelationship_Calendars_AudioAlarm_Owner, &task,
         &HarloRelationship_Calendars_Task_AudioAlarms},
        {&HarloEntity_Calendars_DisplayAlarm, &HarloRelationship_Calendars_DisplayAlarm_Owner, &event,
         &HarloRelationship_Calendars_Event_DisplayAlarms},
        {&HarloEntity_Calendars_DisplayAlarm, &HarloRelationship_Calendars_DisplayAlarm_Owner, &task,
         &HarloRelationship_Calendars_Task_DisplayAlarms},
        {&HarloEntity_Calendars_MailAlarm, &HarloRelationship_Calendars_DisplayAlarm_Owner, &event,
         &HarloRelationship_Calendars_Event_MailAlarms},
        {&HarloEntity_Calendars_MailAlarm, &HarloRelationship_Calendars_DisplayAlarm_Owner, &task,
         &HarloRelationship_Calendars_Task_MailAlarms},
        {&HarloEntity_Calendars_Organizer, &HarloRelationship_Calendars_Organizer_Owner, &event,
         &HarloRelationship_Calendars_Event_Organizer},
        {&HarloEntity_Calendars_Event, &HarloRelationship_Calendars_Event_MainEvent, &event,
         &HarloRelationship_Calendars_Event_DetachedEvents},
    };
    // The four names go in by position and are all strings, so a swapped pair would still compile;
    // keep the order sub-entity, owner relationship, master, list relationship.
    for (const auto& p : pairs)
        ownerPairs_.push_back({p.sub->get(), p.ownerRel->get(), p.master->get(), p.listRel->get()});
}

// Gives the pairs in table order: a recurrence yields the event pair and then the task pair, a
// phone number just one. An entity that is owned by nothing, or a null name, yields an empty
// vector. The pointers lead into ownerPairs_ and are not owned by the caller.
std::vector<const HarloOwnerPair*> HarloSchema::ownerPairsOfSubEntity(const ZoString* entityName) const {
    std::vector<const HarloOwnerPair*> out;
    if (entityName)
        for (const auto& p : ownerPairs_)
            if (p.subEntityName->isEqualToString(entityName)) out.push_back(&p);
    return out;
}

// The same search from the owner's side. An event yields six pairs, a task four, and a phone
// number none.
std::vector<const HarloOwnerPair*> HarloSchema::ownerPairsOfMasterEntity(const ZoString* entityName) const {
    std::vector<const HarloOwnerPair*> out;
    if (entityName)
        for (const auto& p : ownerPairs_)
            if (p.masterEntityName->isEqualToString(entityName)) out.push_back(&p);
    return out;
}

// Needed where a sub-entity has several possible masters, to pick the one that fits the owner at
// hand. The direction counts: phone number and contact gives a pair, contact and phone number
// gives null.
const HarloOwnerPair* HarloSchema::ownerPair(const ZoString* subEntityName, const ZoString* masterEntityName) const {
    if (!subEntityName || !masterEntityName) return nullptr;
    for (const auto& p : ownerPairs_)
        if (p.subEntityName->isEqualToString(subEntityName) && p.masterEntityName->isEqualToString(masterEntityName))
            return &p;
    return nullptr;
}

// The result points into dataClasses_ and belongs to the schema. The name compared is the data
// class constant, not the display name.
const HarloSchema::DataClass* HarloSchema::dataClassNamed(const ZoString* name) const {
    if (!name) return nullptr;
    for (const auto& dc : dataClasses_)
        if (dc.name->isEqualToString(name)) return &dc;
    return nullptr;
}

// The order is that of the addClass calls: contacts, calendars, bookmarks, mail accounts, notes.
Ref<ZoArray> HarloSchema::dataClassNames() const {
    auto names = ZoMutableArray::array();
    for (const auto& dc : dataClasses_) names->addObject(dc.name);
    return names;
}

// Null means that the data class is unknown, which callers must tell apart from an array. The
// names come in row order, not in the order of the map.
Ref<ZoArray> HarloSchema::entityNamesInDataClassName(const ZoString* dataClassName) const {
    const DataClass* dc = dataClassNamed(dataClassName);
    if (!dc) return nullptr;
    auto names = ZoMutableArray::array();
    for (const auto& e : dc->entities) names->addObject(e->name());
    return names;
}

// The one lookup that uses the map, by the exact text of the name. It uses find and not indexing,
// so asking for an unknown entity does not add an empty entry. The description stays owned by the
// schema.
HarloEntityDescription* HarloSchema::entityNamed(const ZoString* entityName) const {
    if (!entityName) return nullptr;
    auto it = entities_.find(entityName->u16());
    return it == entities_.end() ? nullptr : it->second.get();
}

// Goes through the entity description, which took the name from its data class in build(). An
// unknown or null entity name gives null.
Ref<ZoString> HarloSchema::dataClassNameForEntityName(const ZoString* entityName) const {
    auto* e = entityNamed(entityName);
    return e ? Ref<ZoString>(e->dataClassName()) : nullptr;
}

// Null has three causes that the caller cannot tell apart: an unknown entity, an unknown
// attribute, or an attribute without a default. An event's priority gives the number zero, while
// its summary gives null.
Ref<ZoObject> HarloSchema::defaultValueForAttribute(const ZoString* attributeName, const ZoString* entityName) const {
    auto* e = entityNamed(entityName);
    if (!e) return nullptr;
    const auto* a = e->attributeNamed(attributeName);
    return a ? a->defaultValue : nullptr;
}

// Takes the data class constant and gives the readable text set in build(), such as "Mail
// Accounts"; null if the class is unknown. The text is the fixed English one from the table, with
// no translation done here.
Ref<ZoString> HarloSchema::displayNameForDataClassName(const ZoString* dataClassName) const {
    const DataClass* dc = dataClassNamed(dataClassName);
    return dc ? dc->displayName : nullptr;
}

}  // namespace tressel
