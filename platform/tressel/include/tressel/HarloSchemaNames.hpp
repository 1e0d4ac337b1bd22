/*
 * Defines the texts that name parts of a sync record as constants shared by every source that
 * includes the header, so that code building a record and code reading it use the same keys. There
 * is no logic here: two short-lived macros turn each name and text into one constant object, and a
 * table and a few integers follow for values that are looked up by number or compared by size.
 * Constants declared directly in tressel name the structure of records, while those in the nested
 * SyncValue namespace are contents found under such keys. Changing a text changes the data format,
 * since records holding the old text no longer match.
 */
#pragma once
// The sync schema's names, with their values, for the whole system: data
// classes, entities, attributes, relationships and enumeration values, plus
// the literal sync values that records carry (frequencies, week days,
// statuses, classifications, priorities).
//
// Attribute and relationship names are per entity, so several constants
// share one value ("type", "owner"): code that reads an alarm's trigger
// date through the audio-alarm constant finds it on every kind of alarm.

#include "zo/ZoString.hpp"

namespace tressel {

// Being inline, each constant is one object across the program although many sources include this
// header; constinit makes the compiler reject a value that needs run-time construction, so the
// constants can be used while other globals are still being initialised. Entries with equal texts
// are still separate objects: the phone number and email address constants for "type" have
// different addresses, so compare texts, not pointers. Texts follow no single pattern ("start
// date" but "triggerdate"), and an entity's text does not begin with its data class's:
// "com.ostrel.contacts.Contact" belongs to "com.ostrel.Contacts". The semicolon is in the macro,
// so entries carry none.
#define TRESSEL_NAME(name, value) inline constinit const ::zo::ZoConstantString name{value};

// Record keys.
TRESSEL_NAME(HarloRecordEntityNameKey, "com.ostrel.tressel.entityname")
// The entry of a client's engine description that lists its entities.
TRESSEL_NAME(HarloClientEntitiesKey, "Entities")
// The key of a change entry that names the changed property.
TRESSEL_NAME(HarloChangePropertyNameKey, "property")

// Data classes.
TRESSEL_NAME(HarloDataClass_Contacts, "com.ostrel.Contacts")
TRESSEL_NAME(HarloDataClass_Calendars, "com.ostrel.Calendars")
TRESSEL_NAME(HarloDataClass_Bookmarks, "com.ostrel.Bookmarks")
TRESSEL_NAME(HarloDataClass_MailAccounts, "com.ostrel.MailAccounts")
TRESSEL_NAME(HarloDataClass_Notes, "com.ostrel.Notes")

// Entities.
TRESSEL_NAME(HarloEntity_Contacts_Contact, "com.ostrel.contacts.Contact")
TRESSEL_NAME(HarloEntity_Contacts_Group, "com.ostrel.contacts.Group")
TRESSEL_NAME(HarloEntity_Contacts_PhoneNumber, "com.ostrel.contacts.Phone Number")
TRESSEL_NAME(HarloEntity_Contacts_EmailAddress, "com.ostrel.contacts.Email Address")
TRESSEL_NAME(HarloEntity_Contacts_StreetAddress, "com.ostrel.contacts.Street Address")
TRESSEL_NAME(HarloEntity_Contacts_URL, "com.ostrel.contacts.URL")
TRESSEL_NAME(HarloEntity_Contacts_IM, "com.ostrel.contacts.IM")
TRESSEL_NAME(HarloEntity_Contacts_Date, "com.ostrel.contacts.Date")
TRESSEL_NAME(HarloEntity_Contacts_RelatedName, "com.ostrel.contacts.Related Name")
TRESSEL_NAME(HarloEntity_Contacts_CustomField, "com.ostrel.contacts.Custom Field")

TRESSEL_NAME(HarloEntity_Calendars_Calendar, "com.ostrel.calendars.Calendar")
TRESSEL_NAME(HarloEntity_Calendars_CalendarOrder, "com.ostrel.calendars.CalendarOrder")
TRESSEL_NAME(HarloEntity_Calendars_Event, "com.ostrel.calendars.Event")
TRESSEL_NAME(HarloEntity_Calendars_Task, "com.ostrel.calendars.Task")
TRESSEL_NAME(HarloEntity_Calendars_Recurrence, "com.ostrel.calendars.Recurrence")
TRESSEL_NAME(HarloEntity_Calendars_AudioAlarm, "com.ostrel.calendars.AudioAlarm")
TRESSEL_NAME(HarloEntity_Calendars_DisplayAlarm, "com.ostrel.calendars.DisplayAlarm")
TRESSEL_NAME(HarloEntity_Calendars_MailAlarm, "com.ostrel.calendars.MailAlarm")
TRESSEL_NAME(HarloEntity_Calendars_Attendee, "com.ostrel.calendars.Attendee")
TRESSEL_NAME(HarloEntity_Calendars_Organizer, "com.ostrel.calendars.Organizer")

TRESSEL_NAME(HarloEntity_Bookmarks_Bookmark, "com.ostrel.bookmarks.Bookmark")
TRESSEL_NAME(HarloEntity_Bookmarks_Folder, "com.ostrel.bookmarks.Folder")

// Entities that no constant names: their records carry the texts themselves.
TRESSEL_NAME(HarloEntityName_MailAccount, "com.ostrel.mail.Account")
TRESSEL_NAME(HarloEntityName_Note, "com.ostrel.notes.Note")

// Contact attributes.
TRESSEL_NAME(HarloAttribute_Contacts_Contact_FirstName, "first name")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_MiddleName, "middle name")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_LastName, "last name")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_Nickname, "nickname")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_Title, "title")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_Suffix, "suffix")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_CompanyName, "company name")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_Department, "department")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_JobTitle, "job title")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_Birthday, "birthday")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_Notes, "notes")
TRESSEL_NAME(HarloAttribute_Contacts_Contact_Image, "image")
// The second picture of a contact, as handsets keep it.
TRESSEL_NAME(HarloAttribute_Contacts_Contact_FullImage, "fullImage")
TRESSEL_NAME(HarloAttribute_Contacts_Group_Name, "name")
// The phone conduit's extension: a group's global identifier, the same for
// every client, written by whoever makes the group.
TRESSEL_NAME(HarloAttribute_Contacts_Group_GlobalIdentifier, "com.ostrel.PhoneConduitExtension.uid")
TRESSEL_NAME(HarloAttribute_Contacts_PhoneNumber_Type, "type")
TRESSEL_NAME(HarloAttribute_Contacts_PhoneNumber_Value, "value")
TRESSEL_NAME(HarloAttribute_Contacts_EmailAddress_Type, "type")
TRESSEL_NAME(HarloAttribute_Contacts_EmailAddress_Value, "value")
TRESSEL_NAME(HarloAttribute_Contacts_StreetAddress_Type, "type")
TRESSEL_NAME(HarloAttribute_Contacts_StreetAddress_Street, "street")
TRESSEL_NAME(HarloAttribute_Contacts_StreetAddress_City, "city")
TRESSEL_NAME(HarloAttribute_Contacts_StreetAddress_State, "state")
TRESSEL_NAME(HarloAttribute_Contacts_StreetAddress_PostalCode, "postal code")
TRESSEL_NAME(HarloAttribute_Contacts_StreetAddress_Country, "country")
TRESSEL_NAME(HarloAttribute_Contacts_StreetAddress_CountryCode, "country code")
TRESSEL_NAME(HarloAttribute_Contacts_URL_Type, "type")
TRESSEL_NAME(HarloAttribute_Contacts_URL_Value, "value")
TRESSEL_NAME(HarloAttribute_Contacts_IM_Type, "type")
TRESSEL_NAME(HarloAttribute_Contacts_IM_Service, "service")
TRESSEL_NAME(HarloAttribute_Contacts_IM_Value, "value")
// The service behind "icq" for services the handset does not name itself.
TRESSEL_NAME(HarloAttribute_Contacts_IM_ExtendedServiceType, "extended service type")
TRESSEL_NAME(HarloAttribute_Contacts_Date_Type, "type")
TRESSEL_NAME(HarloAttribute_Contacts_Date_Value, "value")
TRESSEL_NAME(HarloAttribute_Contacts_RelatedName_Type, "type")
TRESSEL_NAME(HarloAttribute_Contacts_RelatedName_Value, "value")
TRESSEL_NAME(HarloAttribute_Contacts_CustomField_Label, "label")
TRESSEL_NAME(HarloAttribute_Contacts_CustomField_Value, "value")

// Contact relationships.
TRESSEL_NAME(HarloRelationship_Contacts_Contact_PhoneNumbers, "phone numbers")
TRESSEL_NAME(HarloRelationship_Contacts_Contact_EmailAddresses, "email addresses")
TRESSEL_NAME(HarloRelationship_Contacts_Contact_StreetAddresses, "street addresses")
TRESSEL_NAME(HarloRelationship_Contacts_Contact_URLs, "URLs")
TRESSEL_NAME(HarloRelationship_Contacts_Contact_IMs, "IMs")
TRESSEL_NAME(HarloRelationship_Contacts_Contact_Dates, "dates")
TRESSEL_NAME(HarloRelationship_Contacts_Contact_RelatedNames, "related names")
TRESSEL_NAME(HarloRelationship_Contacts_Contact_CustomFields, "custom fields")
TRESSEL_NAME(HarloRelationship_Contacts_Contact_ParentGroups, "parent groups")
TRESSEL_NAME(HarloRelationship_Contacts_Group_Members, "members")
TRESSEL_NAME(HarloRelationship_Contacts_PhoneNumber_Contact, "contact")
TRESSEL_NAME(HarloRelationship_Contacts_EmailAddress_Contact, "contact")
TRESSEL_NAME(HarloRelationship_Contacts_StreetAddress_Contact, "contact")
TRESSEL_NAME(HarloRelationship_Contacts_URL_Contact, "contact")
TRESSEL_NAME(HarloRelationship_Contacts_IM_Contact, "contact")
TRESSEL_NAME(HarloRelationship_Contacts_Date_Contact, "contact")
TRESSEL_NAME(HarloRelationship_Contacts_RelatedName_Contact, "contact")
TRESSEL_NAME(HarloRelationship_Contacts_CustomField_Contact, "contact")

// Contact enumeration values.
TRESSEL_NAME(HarloEnumValue_Contacts_PhoneNumber_Type_Home, "home")
TRESSEL_NAME(HarloEnumValue_Contacts_PhoneNumber_Type_Work, "work")
TRESSEL_NAME(HarloEnumValue_Contacts_PhoneNumber_Type_Mobile, "mobile")
TRESSEL_NAME(HarloEnumValue_Contacts_PhoneNumber_Type_Main, "main")
TRESSEL_NAME(HarloEnumValue_Contacts_PhoneNumber_Type_Pager, "pager")
TRESSEL_NAME(HarloEnumValue_Contacts_PhoneNumber_Type_HomeFax, "home fax")
TRESSEL_NAME(HarloEnumValue_Contacts_PhoneNumber_Type_WorkFax, "work fax")
TRESSEL_NAME(HarloEnumValue_Contacts_PhoneNumber_Type_Other, "other")
TRESSEL_NAME(HarloEnumValue_Contacts_EmailAddress_Type_Work, "work")
TRESSEL_NAME(HarloEnumValue_Contacts_EmailAddress_Type_Other, "other")
TRESSEL_NAME(HarloEnumValue_Contacts_StreetAddress_Type_Home, "home")
TRESSEL_NAME(HarloEnumValue_Contacts_StreetAddress_Type_Work, "work")
TRESSEL_NAME(HarloEnumValue_Contacts_StreetAddress_Type_Other, "other")
TRESSEL_NAME(HarloEnumValue_Contacts_URL_Type_HomePage, "home page")
TRESSEL_NAME(HarloEnumValue_Contacts_URL_IM_Type_Other, "other")
TRESSEL_NAME(HarloEnumValue_Contacts_Date_Type_Other, "other")
TRESSEL_NAME(HarloEnumValue_Contacts_RelatedName_Type_Father, "father")
TRESSEL_NAME(HarloEnumValue_Contacts_RelatedName_Type_Other, "other")

// Calendar attributes.
TRESSEL_NAME(HarloAttribute_Calendars_Calendar_Title, "title")
// A calendar's colour (calibrated RGB with alpha).
TRESSEL_NAME(HarloAttribute_Calendars_Calendar_Color, "color")
TRESSEL_NAME(HarloAttribute_Calendars_Calendar_ReadOnly, "read only")
TRESSEL_NAME(HarloAttribute_Calendars_Event_StartDate, "start date")
TRESSEL_NAME(HarloAttribute_Calendars_Event_EndDate, "end date")
TRESSEL_NAME(HarloAttribute_Calendars_Event_AllDay, "all day")
TRESSEL_NAME(HarloAttribute_Calendars_Event_Summary, "summary")
TRESSEL_NAME(HarloAttribute_Calendars_Event_Description, "description")
TRESSEL_NAME(HarloAttribute_Calendars_Event_Location, "location")
TRESSEL_NAME(HarloAttribute_Calendars_Event_Url, "url")
TRESSEL_NAME(HarloAttribute_Calendars_Event_Status, "status")
TRESSEL_NAME(HarloAttribute_Calendars_Event_Classification, "classification")
TRESSEL_NAME(HarloAttribute_Calendars_Event_Priority, "priority")
TRESSEL_NAME(HarloAttribute_Calendars_Event_OriginalDate, "original date")
TRESSEL_NAME(HarloAttribute_Calendars_Event_ExceptionDates, "exception dates")
TRESSEL_NAME(HarloAttribute_Calendars_Task_Summary, "summary")
TRESSEL_NAME(HarloAttribute_Calendars_Task_Description, "description")
TRESSEL_NAME(HarloAttribute_Calendars_Task_Url, "url")
TRESSEL_NAME(HarloAttribute_Calendars_Task_StartDate, "start date")
TRESSEL_NAME(HarloAttribute_Calendars_Task_DueDate, "due date")
TRESSEL_NAME(HarloAttribute_Calendars_Task_DueDateIsDateOnly, "due date is date only")
TRESSEL_NAME(HarloAttribute_Calendars_Task_CompletionDate, "completion date")
TRESSEL_NAME(HarloAttribute_Calendars_Task_Status, "status")
TRESSEL_NAME(HarloAttribute_Calendars_Task_Classification, "classification")
TRESSEL_NAME(HarloAttribute_Calendars_Task_Priority, "priority")
TRESSEL_NAME(HarloAttribute_Calendars_Task_ExceptionDates, "exception dates")
TRESSEL_NAME(HarloAttribute_Calendars_AudioAlarm_Triggerdate, "triggerdate")
TRESSEL_NAME(HarloAttribute_Calendars_AudioAlarm_Triggerduration, "triggerduration")
TRESSEL_NAME(HarloAttribute_Calendars_AudioAlarm_RepeatInterval, "repeat interval")
TRESSEL_NAME(HarloAttribute_Calendars_DisplayAlarm_Triggerdate, "triggerdate")
TRESSEL_NAME(HarloAttribute_Calendars_DisplayAlarm_RepeatInterval, "repeat interval")
TRESSEL_NAME(HarloAttribute_Calendars_MailAlarm_Triggerdate, "triggerdate")
TRESSEL_NAME(HarloAttribute_Calendars_MailAlarm_RepeatInterval, "repeat interval")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Frequency, "frequency")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Interval, "interval")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Count, "count")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Until, "until")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Bymonth, "bymonth")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Bymonthday, "bymonthday")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Byyearday, "byyearday")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Byweeknumber, "byweeknumber")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Bydaydays, "bydaydays")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Bydayfreq, "bydayfreq")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Bysetpos, "bysetpos")
TRESSEL_NAME(HarloAttribute_Calendars_Recurrence_Weekstartday, "weekstartday")

// Calendar relationships.
TRESSEL_NAME(HarloRelationship_Calendars_Event_Calendar, "calendar")
TRESSEL_NAME(HarloRelationship_Calendars_Event_Recurrences, "recurrences")
TRESSEL_NAME(HarloRelationship_Calendars_Event_DisplayAlarms, "display alarms")
TRESSEL_NAME(HarloRelationship_Calendars_Event_AudioAlarms, "audio alarms")
TRESSEL_NAME(HarloRelationship_Calendars_Event_MailAlarms, "mail alarms")
TRESSEL_NAME(HarloRelationship_Calendars_Event_Attendees, "attendees")
TRESSEL_NAME(HarloRelationship_Calendars_Event_Organizer, "organizer")
TRESSEL_NAME(HarloRelationship_Calendars_Event_DetachedEvents, "detached events")
TRESSEL_NAME(HarloRelationship_Calendars_Event_MainEvent, "main event")
TRESSEL_NAME(HarloRelationship_Calendars_Task_Calendar, "calendar")
TRESSEL_NAME(HarloRelationship_Calendars_Task_Recurrences, "recurrences")
TRESSEL_NAME(HarloRelationship_Calendars_Task_DisplayAlarms, "display alarms")
TRESSEL_NAME(HarloRelationship_Calendars_Task_AudioAlarms, "audio alarms")
TRESSEL_NAME(HarloRelationship_Calendars_Task_MailAlarms, "mail alarms")
TRESSEL_NAME(HarloRelationship_Calendars_Task_Attendees, "attendees")
TRESSEL_NAME(HarloRelationship_Calendars_AudioAlarm_Owner, "owner")
TRESSEL_NAME(HarloRelationship_Calendars_DisplayAlarm_Owner, "owner")
TRESSEL_NAME(HarloRelationship_Calendars_Recurrence_Owner, "owner")
TRESSEL_NAME(HarloRelationship_Calendars_Organizer_Owner, "owner")

// Bookmark attributes (texts the records use directly).
TRESSEL_NAME(HarloAttributeName_Bookmark_Name, "name")
TRESSEL_NAME(HarloAttributeName_Bookmark_URL, "url")
TRESSEL_NAME(HarloRelationshipName_Bookmark_Parent, "parent")

// Data types of attributes.
TRESSEL_NAME(HarloDataTypeString, "string")
TRESSEL_NAME(HarloDataTypeNumber, "number")
TRESSEL_NAME(HarloDataTypeBoolean, "boolean")
TRESSEL_NAME(HarloDataTypeDate, "date")
TRESSEL_NAME(HarloDataTypeData, "data")
TRESSEL_NAME(HarloDataTypeEnum, "enum")
TRESSEL_NAME(HarloDataTypeArray, "array")
TRESSEL_NAME(HarloDataTypeColor, "color")

#undef TRESSEL_NAME

// Literal sync values that records carry and that the conduit compares.
namespace SyncValue {
// Same form as the macro undefined just above, under a second name, and undefined again after the
// last value so neither leaks into including sources. The namespace keeps short names such as
// Monday or Daily from clashing with others in tressel. The seven day constants must stay declared
// before WeekdayNames, which stores their addresses in Sunday-first order: index 3 gives
// Wednesday, whose text is "wednesday". The table does no range check, so an index must be 0 to 6;
// a day counted from 1 for Sunday needs 1 subtracted first, or Saturday, 7, would read past the
// end.
#define TRESSEL_VALUE(name, value) inline constinit const ::zo::ZoConstantString name{value};
// Recurrence frequencies.
TRESSEL_VALUE(Daily, "daily")
TRESSEL_VALUE(Weekly, "weekly")
TRESSEL_VALUE(Monthly, "monthly")
TRESSEL_VALUE(Yearly, "yearly")
// Week days, for by-day lists and the week start day.
TRESSEL_VALUE(Sunday, "sunday")
TRESSEL_VALUE(Monday, "monday")
TRESSEL_VALUE(Tuesday, "tuesday")
TRESSEL_VALUE(Wednesday, "wednesday")
TRESSEL_VALUE(Thursday, "thursday")
TRESSEL_VALUE(Friday, "friday")
TRESSEL_VALUE(Saturday, "saturday")
// Statuses of events and tasks.
TRESSEL_VALUE(StatusNone, "none")
TRESSEL_VALUE(StatusTentative, "tentative")
TRESSEL_VALUE(StatusConfirmed, "confirmed")
TRESSEL_VALUE(StatusCancelled, "cancelled")
TRESSEL_VALUE(StatusNeedsAction, "needsaction")
TRESSEL_VALUE(StatusInProcess, "inprocess")
TRESSEL_VALUE(StatusCompleted, "completed")
// Classifications.
TRESSEL_VALUE(ClassificationPublic, "public")
TRESSEL_VALUE(ClassificationPrivate, "private")
TRESSEL_VALUE(ClassificationConfidential, "confidential")
// The default type of a contact date.
TRESSEL_VALUE(DateTypeAnniversary, "anniversary")
#undef TRESSEL_VALUE

// Week-day names indexed by day of the week, 0 = Sunday.
inline const ::zo::ZoConstantString* const WeekdayNames[7] = {&Sunday, &Monday, &Tuesday, &Wednesday,
                                                              &Thursday, &Friday, &Saturday};

// Priorities: 1 (highest) to 9, 0 for none.
inline constexpr int PriorityNone = 0;
// The scale runs against the numbers: a smaller value is more urgent, so 1 outranks 5.
// PriorityNone lies just below this bound, which means a plain ascending sort puts records without
// a priority ahead of the most urgent ones. Test for none before comparing two priorities. A range
// check from this constant up to PriorityLowest accepts 1 to 9 and leaves 0 out.
inline constexpr int PriorityHighest = 1;
// The numerically largest priority, and an inclusive bound, so there are nine real levels.
// Limiting a number to this range turns 12 into 9, but it would also turn 0 into 1, making a
// record without a priority one of the highest; handle PriorityNone before limiting. Unlike the
// text constants above, the three priorities are plain compile-time integers, so they can serve as
// case labels or array bounds.
inline constexpr int PriorityLowest = 9;
}  // namespace SyncValue

}  // namespace tressel
