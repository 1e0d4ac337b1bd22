// What a target's sync client takes to the handset: the data-class filters
// (chosen calendars, groups and mail accounts, the calendar day limit), the
// calendar and group for new handset records, and the application
// providers of each data class.
#include "Guarded.hpp"
#include "devicehelper/SyncClients.hpp"
#include "parvex/QVRNames.hpp"
#include "synctool/DataClassFilter.hpp"
#include "synctool/MailAccountState.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloPlans.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "wendrel/Wendrel.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;
using synctool::DataClassFilter;
using tressel::HarloClient;
using tressel::HarloManager;
using wendrel::_WRLog;

namespace {

// This is both the data class name a request passes for mail and the name the mail filter is
// stored under, so is() and _filterForDataClass have to see the same text.
const ZoConstantString kMailAccounts{"com.ostrel.MailAccounts"};
const ZoConstantString kMailAccountEntity{"com.ostrel.mail.Account"};
const ZoConstantString kCalendarType{"com.ostrel.nodrel.type"};
const ZoConstantString kSubscriptionURL{"subscription_url"};
const ZoConstantString kOrderCalendars{"calendars"};

// A null string matches nothing, so optional record values and request arguments can be compared
// without a check first.
bool is(const ZoString* s, std::string_view text) { return s && s->isEqualToString(text); }
bool is(const ZoString* s, const ZoConstantString& text) { return is(s, text.utf8()); }

// The filter's criteria when they are a dictionary.
Ref<ZoDictionary> dictionaryCriteria(HarloClient* client, const ZoConstantString& dataClass) {
    // Without a client there are no criteria, which the callers read as nothing chosen. That lets
    // the collection lists still be built for a target that has no client.
    if (!client) return nullptr;
    auto filter = _filterForDataClass(client, dataClass.get());
    // Criteria of another shape give null as well. The mail filter keeps a plain array, so
    // mailCollections reads its filter directly and does not come through here.
    return filter ? Ref<ZoDictionary>(cast<ZoDictionary>(filter->criteria())) : nullptr;
}

// Gives an empty dictionary where there are no criteria, so callers can edit the result without a
// null check. An edit reaches the client only when the result is handed to _updateFilter. Starting
// from the present criteria is what keeps the keys a caller does not touch.
Ref<ZoMutableDictionary> mutableCriteria(HarloClient* client, const ZoConstantString& dataClass) {
    auto criteria = dictionaryCriteria(client, dataClass);
    return criteria ? ZoMutableDictionary::dictionaryWithDictionary(criteria) : ZoMutableDictionary::dictionary();
}

// The texts of a list; other elements are left out.
Ref<ZoArray> textsOf(const ZoObject* list) {
    // Anything that is not an array gives an empty array, not null. A caller that holds a result
    // can therefore tell "no criteria at all" (null on its own side) from "criteria without this
    // key" (an empty list).
    auto out = ZoMutableArray::array();
    if (auto* a = cast<ZoArray>(const_cast<ZoObject*>(list)))
        for (const auto& o : *a)
            if (cast<ZoString>(o.get())) out->addObject(o.get());
    return out;
}

// Counts the keys of a dictionary or the elements of an array; anything else counts as 0.
// _updateFilter takes 0 as the sign to remove the filter.
std::size_t criteriaCount(const ZoObject* criteria) {
    if (auto* d = cast<ZoDictionary>(const_cast<ZoObject*>(criteria))) return d->count();
    if (auto* a = cast<ZoArray>(const_cast<ZoObject*>(criteria))) return a->count();
    return 0;
}

// Each element must be a dictionary, since the comparator uses the cast result directly. A record
// whose key is missing or not a string compares as the empty text, so it sorts ahead of the named
// ones instead of failing.
Ref<ZoArray> sortedBy(const ZoArray* list, const ZoString* key) {
    return list->sortedArrayUsingComparator([key](ZoObject* a, ZoObject* b) {
        auto* x = cast<ZoString>(cast<ZoDictionary>(a)->objectForKey(key));
        auto* y = cast<ZoString>(cast<ZoDictionary>(b)->objectForKey(key));
        return (x ? x : ZoString::empty())->localizedCaseInsensitiveCompare(y ? y : ZoString::empty());
    });
}

// Identifier -> record of every record of those entities.
Ref<ZoDictionary> truthRecords(std::initializer_list<const ZoConstantString*> entities) {
    auto names = ZoMutableArray::array();
    for (const auto* e : entities) names->addObject(e->get());
    // All the entities asked for are read from one snapshot, so records that refer to each other,
    // such as calendars and their order, belong to the same state of the truth.
    auto snapshot = HarloManager::sharedManager()->snapshotOfRecordsInTruthWithEntityNames(names);
    return snapshot->recordsWithIdentifiers(snapshot->recordIdentifiers());
}

// The entity name is read from the record itself, which is how a snapshot of several entities is
// split again. A record that is not a dictionary or carries no entity name belongs to none.
bool ofEntity(ZoObject* record, const ZoConstantString& entity) {
    auto* r = cast<ZoDictionary>(record);
    return r && is(cast<ZoString>(r->objectForKey(tressel::HarloRecordEntityNameKey.get())), entity);
}

// A missing value or one that is not a number counts as false, so an absent flag means "not set".
bool nonZero(ZoObject* value) {
    auto* n = cast<ZoNumber>(value);
    return n && n->boolValue();
}

// Builds the calendar list in one of two ways: in the order of the CalendarOrder record when there
// is one, otherwise sorted by title. Both ways pass each record through offer, which decides
// whether it is listed. Null comes back only when there is no order record and no calendar was
// found or made up from the filter; with an order record the list may be empty but is still
// returned.
Ref<ZoDictionary> calendarCollections(HarloClient* client, const ZoString* target) {
    auto records = truthRecords({&tressel::HarloEntity_Calendars_Calendar, &tressel::HarloEntity_Calendars_CalendarOrder});
    auto calendars = ZoMutableDictionary::dictionary();
    Ref<ZoDictionary> order;
    // The snapshot mixes calendars with order records. Calendars are keyed by identifier because
    // the order record lists identifiers; only the first order record met is used.
    records->forEach([&](ZoObject* id, ZoObject* record) {
        if (ofEntity(record, tressel::HarloEntity_Calendars_Calendar)) calendars->setObject(record, id);
        else if (!order && ofEntity(record, tressel::HarloEntity_Calendars_CalendarOrder)) order = cast<ZoDictionary>(record);
    });
    auto criteria = dictionaryCriteria(client, tressel::HarloDataClass_Calendars);
    // Null here means the client has no dictionary criteria for calendars, hence the check of
    // chosen before each use below.
    auto chosen = criteria ? textsOf(criteria->objectForKey(synctool::CalendarFilterCalendarsKey.get())) : nullptr;
    double version = _getProductVersionForTarget(target);

    auto out = ZoMutableArray::array();
    // Turns one record into a reply entry or drops it with a log line. The id serves only the log
    // and is null when the caller works from a sorted list of records, which no longer carries
    // identifiers.
    auto offer = [&](ZoObject* id, ZoDictionary* record) {
        auto* title = cast<ZoString>(record->objectForKey(tressel::HarloAttribute_Calendars_Calendar_Title.get()));
        if (!title) {
            _WRLog(__FILE__, __func__, 6, "Calendar %@ doesn't have title, skipping: %@", id, record);
            return;
        }
        auto* type = cast<ZoString>(record->objectForKey(kCalendarType.get()));
        // For a target below version 4 the birthday calendar is listed like any other calendar.
        if (version >= 4 && is(type, "birthday")) {
            _WRLog(__FILE__, __func__, 6, "Skipping the birthday calendar");
            return;
        }
        if (record->objectForKey(kSubscriptionURL.get())) {
            _WRLog(__FILE__, __func__, 6, "Skipping subscribed calendar \"%@\" because you are running Windows. So sorry.",
                   title);
            return;
        }
        // A caldav calendar is reported as read-only even when its own flag is absent or false.
        bool readOnly = nonZero(record->objectForKey(tressel::HarloAttribute_Calendars_Calendar_ReadOnly.get())) ||
                        is(type, "caldav");
        // The filter stores titles, not identifiers, so the title is both the name sent out and
        // the text looked up in chosen. With chosen holding Work, a calendar titled Work is marked
        // as filtered and one titled Home is not; two calendars with the same title get the same
        // mark.
        out->addObject(ZoDictionary::dictionaryWithPairs(
            {{QVRCollectionName.get(), title},
             {QVRCollectionDisplayName.get(), title},
             {QVRCollectionFiltered.get(), ZoNumber::numberWithBool(chosen && chosen->containsObject(title))},
             {QVRCollectionReadOnly.get(), ZoNumber::numberWithBool(readOnly)}}));
    };

    if (order) {
        auto list = ZoMutableArray::arrayWithArray(textsOf(order->objectForKey(kOrderCalendars.get())));
        // When the counts differ, calendars the order does not mention are added at its end, so
        // they are still offered. With order A, B and calendars A, B, C, the counts are 2 and 3
        // and the list becomes A, B, C. With order A, B, X and calendars A, B nothing is added,
        // and X is dropped in the loop below.
        if (list->count() != calendars->count()) {
            _WRLog(__FILE__, __func__, 5,
                   "Count of calendar order entries (%d) doesn't match the number of calendars (%d): order = %@",
                   static_cast<int>(list->count()), static_cast<int>(calendars->count()), list);
            auto ids = calendars->allKeys();
            for (const auto& id : *ids)
                if (!list->containsObject(id.get())) list->addObject(id.get());
            _WRLog(__FILE__, __func__, 5, "Updated Calendar Order to %@", list);
        }
        for (const auto& id : *list) {
            auto* record = cast<ZoDictionary>(calendars->objectForKey(id.get()));
            if (!record) {
                _WRLog(__FILE__, __func__, 4,
                       "CalendarOrder refers to calendar with identifier %@, but calendar record not found in snapshot",
                       id);
                continue;
            }
            offer(id.get(), record);
        }
    } else {
        Ref<ZoArray> list = calendars->allValues();
        // An empty snapshot together with a non-empty choice may mean that the truth was cleared
        // and not that the user has no calendars. Only if the events are gone too are the chosen
        // titles used as calendars, so that the choice stays visible.
        if (list->count() == 0 && chosen && chosen->count() != 0) {
            _WRLog(__FILE__, __func__, 5,
                   "No calendars in snapshot and we have filtering set, perhaps the truth was cleared, checking for "
                   "events");
            if (truthRecords({&tressel::HarloEntity_Calendars_Event})->count() == 0) {
                _WRLog(__FILE__, __func__, 5,
                       "No calendar events in snapshot and we have filtering set, it appears the truth was cleared. "
                       "Using CalendarNames: %@",
                       chosen);
                // Each dummy record holds a title and nothing else, so it passes the birthday and
                // subscription checks in offer and comes out as filtered and not read-only. Chosen
                // titles Work and Home are listed as Home, Work after the sort.
                auto dummies = ZoMutableArray::array();
                for (const auto& name : *chosen)
                    dummies->addObject(ZoDictionary::dictionaryWithPairs(
                        {{tressel::HarloAttribute_Calendars_Calendar_Title.get(), name.get()}}));
                _WRLog(__FILE__, __func__, 5, "Dummied up calendars from filter since the truth is empty: %@", dummies);
                list = dummies;
            }
        }
        // This has to follow the step above, which can still fill an empty list from the filter.
        if (list->count() == 0) return nullptr;
        list = sortedBy(list, tressel::HarloAttribute_Calendars_Calendar_Title.get());
        for (const auto& record : *list) offer(nullptr, cast<ZoDictionary>(record.get()));
    }
    return ZoDictionary::dictionaryWithPairs({{QVRDataClassCollectionsKey.get(), out}});
}

// Works like the branch of calendarCollections that has no order record: groups are sorted by
// name, and chosen names are matched as text. Groups carry no read-only mark in the reply.
Ref<ZoDictionary> groupCollections(HarloClient* client) {
    auto records = truthRecords({&tressel::HarloEntity_Contacts_Group});
    const ZoString* nameKey = tressel::HarloAttribute_Contacts_Group_Name.get();
    Ref<ZoArray> groups = records->allValues();
    auto criteria = dictionaryCriteria(client, tressel::HarloDataClass_Contacts);
    auto chosen = criteria ? textsOf(criteria->objectForKey(synctool::ContactsFilterGroupsKey.get())) : nullptr;
    // An empty group list alone does not show that the truth was cleared, because a user may have
    // contacts but no groups. The contacts are therefore checked before the names in the filter
    // are turned into groups.
    if (groups->count() == 0 && chosen && chosen->count() != 0) {
        _WRLog(__FILE__, __func__, 5, "No groups in snapshot and we have filtering set, checking for contacts");
        if (truthRecords({&tressel::HarloEntity_Contacts_Contact})->count() == 0) {
            _WRLog(__FILE__, __func__, 5, "Snapshot is empty, using filter group names: %@", chosen);
            auto dummies = ZoMutableArray::array();
            for (const auto& name : *chosen)
                dummies->addObject(ZoDictionary::dictionaryWithPairs({{const_cast<ZoString*>(nameKey), name.get()}}));
            _WRLog(__FILE__, __func__, 5, "Dummied up contacts groups from filter since the truth is empty: %@", dummies);
            groups = dummies;
        }
    }
    if (groups->count() == 0) return nullptr;
    auto out = ZoMutableArray::array();
    auto sorted = sortedBy(groups, nameKey);
    for (const auto& o : *sorted) {
        auto* name = cast<ZoString>(cast<ZoDictionary>(o.get())->objectForKey(nameKey));
        // A group without a name is left out because the name is its only handle in the filter. If
        // no group has a name, the reply holds an empty list, unlike the null given above when
        // there are no groups.
        if (!name) continue;
        out->addObject(ZoDictionary::dictionaryWithPairs(
            {{QVRCollectionName.get(), name},
             {QVRCollectionDisplayName.get(), name},
             {QVRCollectionFiltered.get(), ZoNumber::numberWithBool(chosen && chosen->containsObject(name))}}));
    }
    return ZoDictionary::dictionaryWithPairs({{QVRDataClassCollectionsKey.get(), out}});
}

Ref<ZoString> withoutAccountSuffix(const ZoString* type) {
    // The 7 is the length of "Account": "IMAPAccount" has 11 characters, so the first 4, "IMAP",
    // are kept. A type without the suffix is returned as it is.
    if (type->hasSuffix(std::string_view("Account"))) return type->substringToIndex(type->length() - 7);
    return Ref<ZoString>(const_cast<ZoString*>(type));
}

// Each account gets two texts: an identity, which the filter stores and matches, and a display
// text for the user. They are built from separate type and host values because they differ for one
// account type.
Ref<ZoDictionary> mailCollections(HarloClient* client) {
    auto filter = client ? _filterForDataClass(client, kMailAccounts.get()) : nullptr;
    // Mail criteria are an array of identity strings. With no client or no filter the set is
    // empty, not null, so the lookup below needs no check and each account is marked as not
    // filtered.
    auto chosen = ZoSet::setWithArray(textsOf(filter ? filter->criteria() : nullptr));
    auto records = truthRecords({&kMailAccountEntity});
    // Null means there are no account records at all. If there are records but each is skipped
    // below, the reply is an empty list instead.
    if (records->count() == 0) return nullptr;
    auto text = [](ZoDictionary* r, const char* key) { return cast<ZoString>(r->objectForKey(key)); };
    const ZoString* current = synctool::MailAccountState::currentMailDomain().get();
    const ZoString* older = synctool::MailAccountState::olderMailDomain().get();
    auto out = ZoMutableArray::array();
    records->forEach([&](ZoObject*, ZoObject* value) {
        auto* record = cast<ZoDictionary>(value);
        if (!record) return;
        Ref<ZoString> type = text(record, "accountType");
        if (is(type, "EWSAccount")) {
            _WRLog(__FILE__, __func__, 6, "Skipping Exchange account:\n%@", record);
            return;
        }
        if (is(type, "HTTPMailAccount")) {
            _WRLog(__FILE__, __func__, 6, "Skipping HTTPMail account:\n%@", record);
            return;
        }
        // type and host go into the display text, type2 and host2 into the identity. They are
        // equal except for the account type handled next.
        Ref<ZoString> type2 = type, host = text(record, "hostname"), host2 = host;
        // The display host follows the first address: the current domain if the address ends with
        // it, otherwise the older one, also when there is no address. The identity uses the older
        // domain and "Purvel" in either case, so it does not change with the domain of the address
        // and a stored choice keeps matching.
        if (is(type, "TobriskAccount")) {
            auto* addresses = cast<ZoArray>(record->objectForKey("addresses"));
            auto* first = addresses && addresses->count() ? cast<ZoString>(addresses->objectAtIndex(0)) : nullptr;
            host = const_cast<ZoString*>(first && first->hasSuffix(current) ? current : older);
            type = ZoStr("Brumet");
            host2 = const_cast<ZoString*>(older);
            type2 = ZoStr("Purvel");
        }
        ZoString* username = text(record, "username");
        ZoString* accountName = text(record, "accountName");
        // This check must stay after the block above, which supplies a host to accounts whose
        // record has no hostname. It must also stay ahead of the text building, because
        // withoutAccountSuffix uses its argument without a null check.
        if (!type || is(type, "SMTPAccount") || !host || !username || !accountName) return;
        auto name = synctool::MailAccountState::identityStringForType(withoutAccountSuffix(type2), username, host2);
        // A username that already contains an at sign is taken as the whole address; otherwise the
        // host is appended. An account named Work of type IMAPAccount with username ann and host
        // mail is displayed as "Work (IMAP:ann@mail)".
        Ref<ZoString> email = username->containsString(ZoStr("@")) ? Ref<ZoString>(username)
                                                                    : ZoString::stringWithFormat("%@@%@", username, host);
        auto display = ZoString::stringWithFormat("%@ (%@:%@)", accountName, withoutAccountSuffix(type), email);
        // A client sends the name, not the display text, back to
        // _setFilteredCollectionNamesForDataClassName, which stores it unchanged. Changing how the
        // identity is built would leave names already stored in filters without a match.
        out->addObject(ZoDictionary::dictionaryWithPairs(
            {{QVRCollectionName.get(), name},
             {QVRCollectionDisplayName.get(), display},
             {QVRCollectionFiltered.get(), ZoNumber::numberWithBool(chosen->containsObject(name))}}));
    });
    return ZoDictionary::dictionaryWithPairs(
        {{QVRDataClassCollectionsKey.get(), sortedBy(out, QVRCollectionDisplayName.get())}});
}

}  // namespace

// Each place here that writes the calendar filter passes this same list, whether it changes the
// calendars, the day limit or the birthday flag, so the filter covers the same entities whichever
// request wrote it last.
Ref<ZoArray> calendarFilterEntityNames() {
    using namespace tressel;
    return ZoArray::arrayWithObjects({HarloEntity_Calendars_Calendar.get(), HarloEntity_Calendars_Event.get(),
                                      HarloEntity_Calendars_Task.get(), HarloEntity_Calendars_AudioAlarm.get(),
                                      HarloEntity_Calendars_DisplayAlarm.get(), HarloEntity_Calendars_Recurrence.get()});
}

Ref<ZoArray> contactsFilterEntityNames() {
    using namespace tressel;
    return ZoArray::arrayWithObjects({HarloEntity_Contacts_Group.get(), HarloEntity_Contacts_Contact.get(),
                                      HarloEntity_Contacts_EmailAddress.get(), HarloEntity_Contacts_PhoneNumber.get(),
                                      HarloEntity_Contacts_StreetAddress.get(), HarloEntity_Contacts_URL.get(),
                                      HarloEntity_Contacts_RelatedName.get(), HarloEntity_Contacts_IM.get(),
                                      HarloEntity_Contacts_Date.get()});
}

Ref<DataClassFilter> _filterForDataClass(HarloClient* client, const ZoString* dataClassName) {
    if (!client) return nullptr;
    auto filters = client->filters();
    return DataClassFilter::filterForDataClassName(dataClassName, filters);
}

// The criteria replace those of the data class as a whole, so a caller that changes one key must
// pass the others along too. Empty criteria remove the filter instead of storing an empty one. The
// client must not be null.
void _updateFilter(HarloClient* client, const ZoString* dataClassName, const ZoArray* entityNames, ZoObject* criteria) {
    auto existing = client->filters();
    if (criteriaCount(criteria) != 0) {
        _WRLog(__FILE__, __func__, 5, "Updating filter for dataclass %@", dataClassName);
        auto filter = DataClassFilter::createFilterWithDataClassName(dataClassName, entityNames, criteria);
        auto filters = existing ? filter->arrayWithFilterFromExistingFiltersArray(existing)
                                : ZoArray::arrayWithObject(filter.get());
        client->setFilters(filters);
        return;
    }
    _WRLog(__FILE__, __func__, 5, "Removing filter for dataclass %@", dataClassName);
    auto old = DataClassFilter::filterForDataClassName(dataClassName, existing);
    // With no filter for this data class there is nothing to take out, and the client's filters
    // are not set again.
    if (!old) return;
    auto others = ZoMutableArray::array();
    // The filter is recognised by pointer, which works because old was looked up in this same
    // array.
    for (const auto& f : *existing)
        if (f.get() != old.get()) others->addObject(f.get());
    // When the last filter goes, the client is given null and not an empty array. Removing
    // contacts from calendars and contacts leaves calendars; removing calendars after that leaves
    // null.
    client->setFilters(others->count() ? others.get() : nullptr);
}

void _excludeBirthdayCalendarInFilter(HarloClient* client) {
    auto criteria = dictionaryCriteria(client, tressel::HarloDataClass_Calendars);
    auto* current = criteria ? cast<ZoNumber>(criteria->objectForKey(synctool::CalendarFilterBirthdayCalendarKey.get()))
                             : nullptr;
    // The flag is already set, so the filter is not written again. Past this point the client must
    // not be null, because _updateFilter uses it directly.
    if (current && current->boolValue()) return;
    auto next = mutableCriteria(client, tressel::HarloDataClass_Calendars);
    next->setObject(ZoNumber::yes(), synctool::CalendarFilterBirthdayCalendarKey.get());
    _updateFilter(client, tressel::HarloDataClass_Calendars.get(), calendarFilterEntityNames(), next);
}

// The number must not be null; _setCalendarDayLimit checks that before calling. A target without a
// client is left alone without an error.
void setCalendarDayLimitForTarget(const ZoString* target, const ZoNumber* days) {
    auto client = _getClientForTargetIdentifier(target);
    if (!client) return;
    auto criteria = mutableCriteria(client, tressel::HarloDataClass_Calendars);
    // Anything below 1 means no limit and is stored by dropping the key, which
    // _getCalendarDayLimit then reports as 0.
    if (days->integerValue() < 1) criteria->removeObjectForKey(synctool::CalendarFilterDayLimitKey.get());
    else criteria->setObject(ZoNumber::numberWithInteger(days->integerValue()), synctool::CalendarFilterDayLimitKey.get());
    _WRLog(__FILE__, __func__, 5, "OK, actually really setting calendar day limit for %@ to %@ days", target, days);
    // The last filter date alone is no reason to keep a filter. If the criteria hold a day limit
    // of 30 and that date, and the limit is set to 0, only the date is left; dropping it brings
    // the count to 0, and _updateFilter then removes the filter.
    if (criteria->count() == 1 && criteria->objectForKey(synctool::CalendarFilterLastCalendarFilterDateKey.get())) {
        _WRLog(__FILE__, __func__, 5, "Cleared out all calendar filter criteria except the %@, removing filter",
               synctool::CalendarFilterLastCalendarFilterDateKey);
        criteria->removeObjectForKey(synctool::CalendarFilterLastCalendarFilterDateKey.get());
    }
    _updateFilter(client, tressel::HarloDataClass_Calendars.get(), calendarFilterEntityNames(), criteria);
}

// ---- Requests ----

Ref<ZoDictionary> _getCalendarDayLimit(const RequestArguments& args) {
    ZoString* target = args.string(0);
    if (!target) return nullptr;
    Ref<ZoDictionary> reply;
    guarded(__func__, "Exception %@ getting the calendar day limit: %@", [&] {
        // The 30 is reported only when the target has no client. A client without a stored limit
        // gives 0, meaning no limit, so the two cases must be kept apart.
        ZoInteger days = 30;
        if (auto client = _getClientForTargetIdentifier(target)) {
            auto criteria = dictionaryCriteria(client, tressel::HarloDataClass_Calendars);
            auto* limit = criteria ? cast<ZoNumber>(criteria->objectForKey(synctool::CalendarFilterDayLimitKey.get()))
                                   : nullptr;
            days = limit ? limit->integerValue() : 0;
        }
        reply = ZoDictionary::dictionaryWithPairs({{QVRCalendarDayLimitKey.get(), ZoNumber::numberWithInteger(days)}});
    });
    return reply;
}

Ref<ZoDictionary> _setCalendarDayLimit(const RequestArguments& args) {
    ZoString* target = args.string(0);
    ZoNumber* days = args.number(1);
    if (!days) {
        // Absent, or not a number: the limit stays as it is.
        _WRLog(__FILE__, __func__, 4, "No day limit given for %@, nothing changed", target);
        return nullptr;
    }
    guarded(__func__, "Exception %@ setting the calendar day limit: %@", [&] { setCalendarDayLimitForTarget(target, days); });
    return nullptr;
}

namespace {

// The reply is a dictionary even when there is nothing to report: without a text and without a
// fallback it stays empty. A missing client and a stored value that is not a string are treated
// the same as a missing value.
Ref<ZoDictionary> getClientText(const ZoString* target, const ZoConstantString& key, const ZoConstantString& replyKey,
                                const char* fallback) {
    Ref<ZoDictionary> reply = ZoDictionary::dictionary();
    guarded(__func__, "Exception %@ reading a client value: %@", [&] {
        Ref<ZoObject> value;
        if (auto client = _getClientForTargetIdentifier(target)) value = client->objectForKey(key.get());
        Ref<ZoString> text = cast<ZoString>(value.get());
        if (!text && fallback) text = ZoStr(fallback);
        if (text) reply = ZoDictionary::dictionaryWithPairs({{replyKey.get(), text}});
    });
    return reply;
}

void setClientText(const ZoString* target, const ZoString* text, const ZoConstantString& key) {
    // Only an absent name is refused here. An empty string is not null, so it goes on to be
    // stored.
    if (!text) {
        _WRLog(__FILE__, __func__, 4, "No name given for %@ of %@, nothing changed", key, target);
        return;
    }
    guarded(__func__, "Exception %@ setting a client value: %@", [&] {
        // The value is set on the client under its own key and does not pass through the filters.
        // Without a client nothing is stored.
        if (auto client = _getClientForTargetIdentifier(target)) client->setObject(const_cast<ZoString*>(text), key.get());
    });
}

}  // namespace

Ref<ZoDictionary> _getNewRecordCalendarName(const RequestArguments& args) {
    // "Home" is only put into the reply when no name is stored; reading does not write it to the
    // client.
    return getClientText(args.string(0), synctool::PellinSyncNewRecordCalendarKey, QVRNewRecordCalendarNameKey, "Home");
}

Ref<ZoDictionary> _setNewRecordCalendarName(const RequestArguments& args) {
    setClientText(args.string(0), args.string(1), synctool::PellinSyncNewRecordCalendarKey);
    return nullptr;
}

Ref<ZoDictionary> _getNewRecordGroupName(const RequestArguments& args) {
    // There is no fallback for the group, so an unset group gives an empty dictionary.
    return getClientText(args.string(0), synctool::PellinSyncNewRecordGroupKey, QVRNewRecordGroupNameKey, nullptr);
}

Ref<ZoDictionary> _setNewRecordGroupName(const RequestArguments& args) {
    setClientText(args.string(0), args.string(1), synctool::PellinSyncNewRecordGroupKey);
    return nullptr;
}

Ref<ZoDictionary> _getCollectionsForDataClassName(const RequestArguments& args) {
    ZoString* target = args.string(0);
    ZoString* dataClass = args.string(1);
    Ref<ZoDictionary> reply;
    guarded(
        __func__, "Exception %@ getting the collections of %@: %@",
        [&] {
            // The client may be null here. The lists come from the truth, so they are still built,
            // with no real collection marked as filtered. A data class other than these three
            // leaves the reply null.
            auto client = _getClientForTargetIdentifier(target);
            if (is(dataClass, tressel::HarloDataClass_Calendars)) reply = calendarCollections(client, target);
            else if (is(dataClass, tressel::HarloDataClass_Contacts)) reply = groupCollections(client);
            else if (is(dataClass, kMailAccounts)) reply = mailCollections(client);
        },
        dataClass);
    return reply;
}

Ref<ZoDictionary> _setFilteredCollectionNamesForDataClassName(const RequestArguments& args) {
    ZoString* target = args.string(0);
    ZoString* dataClass = args.string(1);
    ZoArray* given = args.array(2);
    // A missing list and an empty one mean different things: missing changes nothing, while empty
    // clears the choice.
    if (!given) {
        _WRLog(__FILE__, __func__, 4, "No collection names given for %@, nothing changed", dataClass);
        return nullptr;
    }
    // Elements that are not strings are dropped first, so a list without a single string acts like
    // an empty one and clears the choice.
    auto names = textsOf(given);
    guarded(
        __func__, "Exception %@ setting the collections of %@: %@",
        [&] {
            auto client = _getClientForTargetIdentifier(target);
            if (!client) return;
            // Only the key for the chosen names is changed; other criteria of the data class stay.
            // Clearing the names of a calendar filter that also holds a day limit of 30 leaves the
            // limit and the filter in place. If the names were its only key, the count falls to 0
            // and _updateFilter removes the filter.
            auto dictionaryFilter = [&](const ZoConstantString& dc, const ZoConstantString& key, Ref<ZoArray> entities) {
                auto criteria = mutableCriteria(client, dc);
                if (names->count()) criteria->setObject(names, key.get());
                else criteria->removeObjectForKey(key.get());
                _WRLog(__FILE__, __func__, 5, "Setting %@ filtering criteria: %@", dc, criteria);
                _updateFilter(client, dc.get(), entities, criteria);
            };
            // Calendars and contacts keep their names under a key of a dictionary. For mail the
            // list of names is itself the criteria, so it replaces the old list directly and an
            // empty list removes the filter.
            if (is(dataClass, tressel::HarloDataClass_Calendars))
                dictionaryFilter(tressel::HarloDataClass_Calendars, synctool::CalendarFilterCalendarsKey,
                                 calendarFilterEntityNames());
            else if (is(dataClass, tressel::HarloDataClass_Contacts))
                dictionaryFilter(tressel::HarloDataClass_Contacts, synctool::ContactsFilterGroupsKey,
                                 contactsFilterEntityNames());
            else if (is(dataClass, kMailAccounts))
                _updateFilter(client, kMailAccounts.get(), ZoArray::arrayWithObject(kMailAccountEntity.get()), names);
        },
        dataClass);
    return nullptr;
}

Ref<ZoDictionary> _getAppProviderInfo(const RequestArguments&) {
    Ref<ZoDictionary> reply;
    guarded(__func__, "Exception %@ obtaining application provider info: %@", [&] {
        auto* manager = HarloManager::sharedManager();
        auto providers = manager->availableApplicationProviders();
        // With no providers the reply stays null and is not an empty info dictionary.
        if (!providers || providers->count() == 0) return;
        auto info = ZoMutableDictionary::dictionary();
        providers->forEach([&](ZoObject* key, ZoObject* value) {
            auto* dataClass = cast<ZoString>(key);
            auto* list = cast<ZoArray>(value);
            if (!dataClass || !list) return;
            // There may be no designated provider; each entry of this data class is then marked as
            // not designated.
            auto designated = manager->designatedProviderNameForDataClassName(dataClass);
            auto entries = ZoMutableDictionary::dictionary();
            for (const auto& o : *list) {
                auto* description = cast<ZoDictionary>(o.get());
                auto* id = description ? cast<ZoString>(description->objectForKey(
                                             tressel::HarloProviderClientIdentifierKey.get()))
                                       : nullptr;
                // The identifier is the key of the entry, so a description without one cannot be
                // listed. A missing display name only leaves that one field out.
                if (!id) continue;
                auto entry = ZoMutableDictionary::dictionary();
                if (auto* name = cast<ZoString>(description->objectForKey(tressel::HarloProviderDisplayNameKey.get())))
                    entry->setObject(name, kQVRDataClassAvailableDataSourceDisplayName.get());
                entry->setObject(ZoNumber::numberWithBool(designated && designated->isEqual(id)),
                                 kQVRDataClassDataSourceIsDesignated.get());
                entry->setObject(
                    ZoNumber::numberWithBool(nonZero(description->objectForKey(tressel::HarloProviderHasContainersKey.get()))),
                    kQVRDataClassDataSourceHasContainers.get());
                entries->setObject(entry, id);
            }
            // A data class whose list has no usable description is still reported, with an empty
            // dictionary.
            info->setObject(entries, dataClass);
        });
        reply = ZoDictionary::dictionaryWithPairs({{QVRAppProviderInfoKey.get(), info}});
    });
    return reply;
}

Ref<ZoDictionary> _setAppProviderForDataClassName(const RequestArguments& args) {
    // The provider comes first and the data class second, and no target is given: the designation
    // is made on the shared manager and not on one target's client.
    ZoString* provider = args.string(0);
    ZoString* dataClass = args.string(1);
    _WRLog(__FILE__, __func__, 6, "setting app %@ for dc %@", provider, dataClass);
    guarded(__func__, "Exception %@ designating the provider %@: %@",
            [&] { HarloManager::sharedManager()->setDesignatedProviderName(provider, dataClass); }, provider);
    return nullptr;
}

namespace {

// Tells whether a plan the client takes part in covers at least one of the wanted entities; one in
// common is enough. The client must not be null.
bool _clientIsSyncingEntityNames(HarloClient* client, const ZoArray* wanted) {
    auto plans = HarloManager::sharedManager()->allSyncPlans();
    for (const auto& o : *plans) {
        auto* plan = cast<tressel::HarloSyncPlan>(o.get());
        if (!plan || !plan->participants()->containsObject(client->clientIdentifier())) continue;
        auto names = plan->entityNamesForClientIdentifier(client->clientIdentifier());
        // A plan without entity names of its own for this client is judged by the names of the
        // whole plan.
        if (!names || names->count() == 0) names = plan->entityNames();
        for (const auto& n : *names)
            if (wanted->containsObject(n.get())) return true;
    }
    return false;
}

}  // namespace

// Starts a sync of the data class's designated application provider alone, so that its collections
// can reach the truth that the collection lists are read from. Each check that fails ends the
// request without a sync, and the reply is null in every case.
Ref<ZoDictionary> _refreshCollectionsForDataClassName(const RequestArguments& args) {
    ZoString* dataClass = args.string(0);
    guarded(
        __func__, "Exception %@ trying to refresh collection info for data class %@: %@",
        [&] {
            _WRLog(__FILE__, __func__, 5, "Asked to refresh collection info for dataclass %@", dataClass);
            if (!dataClass || is(dataClass, tressel::HarloDataClass_Bookmarks)) return;
            auto* manager = HarloManager::sharedManager();
            auto entities = manager->entityNamesInDataClassName(dataClass);
            auto designated = manager->designatedProviderNameForDataClassName(dataClass);
            if (!entities || !designated) return;
            // This is the client of the application provider, not that of a handset target.
            auto client = manager->clientWithIdentifier(designated);
            auto providers = manager->availableApplicationProviders();
            // The provider's description is needed besides its client, because the flag for
            // containers is found only in the description.
            auto* list = providers ? cast<ZoArray>(providers->objectForKey(dataClass)) : nullptr;
            ZoDictionary* provider = nullptr;
            if (list)
                for (const auto& o : *list) {
                    auto* d = cast<ZoDictionary>(o.get());
                    if (d && designated->isEqual(d->objectForKey(tressel::HarloProviderClientIdentifierKey.get()))) {
                        provider = d;
                        break;
                    }
                }
            if (!client || !provider) return;
            if (!nonZero(provider->objectForKey(tressel::HarloProviderHasContainersKey.get()))) {
                _WRLog(__FILE__, __func__, 5,
                       "client %@ doesn't support collections for dataclass %@, so not going to refresh it", designated,
                       dataClass);
                return;
            }
            // Only entities that are both enabled on the client and part of the data class are
            // synced. With Calendar, Event and Contact enabled and a data class of Calendar, Event
            // and Task, wanted is Calendar and Event. If nothing is in common there is nothing to
            // sync.
            auto wanted = ZoMutableArray::array();
            auto enabled = client->enabledEntityNames();
            for (const auto& n : *enabled)
                if (entities->containsObject(n.get())) wanted->addObject(n.get());
            if (wanted->count() == 0) return;
            // This check must come before the group is set, so that a refresh does not add a
            // second plan for entities the client is already syncing.
            if (_clientIsSyncingEntityNames(client, wanted)) {
                _WRLog(__FILE__, __func__, 5, "client %@ is already syncing entity names %@, so no new sync plan",
                       designated, wanted);
                return;
            }
            manager->setOneShotSyncGroupWithClients(ZoArray::arrayWithObject(client.get()), wanted);
        },
        dataClass);
    return nullptr;
}

}  // namespace devicehelper
