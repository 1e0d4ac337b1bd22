// Records converted per second by each data-class handler, both ways, beside
// the pass-through base handler; the user-typed URL reader beside the plain
// URL parser.
#include <benchmark/benchmark.h>

#include "synctool/BookmarksDataClassHandler.hpp"
#include "synctool/CalendarsDataClassHandler.hpp"
#include "synctool/ContactsDataClassHandler.hpp"
#include "synctool/MailAccountsDataClassHandler.hpp"
#include "synctool/ZoURLExtras.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoURL.hpp"

using namespace synctool;
using zo::ZoMutableDictionary;
using zo::ZoStr;
namespace t = tressel;

namespace {

template <class H>
Ref<H> makeHandler(const zo::ZoConstantString& dataClass) {
    auto h = zo::make<H>();
    h->initWithDataClassName(dataClass, nullptr);
    return h;
}

// Builds a flat record: the entity name goes in under HarloRecordEntityNameKey and each pair under
// its own text key. That entry is how a handler learns the entity, since convert passes it no
// separate entity argument.
Ref<ZoMutableDictionary> rec(const zo::ZoConstantString& entity, std::initializer_list<std::pair<const char*, Ref<ZoObject>>> v) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), t::HarloRecordEntityNameKey.get());
    for (auto& [k, x] : v) r->setObject(x, ZoStr(k));
    return r;
}
// Relationship values are lists of record ids, so even a single parent, owner or calendar is
// wrapped in an array.
Ref<ZoObject> ids(const char* id) { return ZoArray::arrayWithObject(ZoStr(id)); }

// Converts the records one after another, both ways as asked.
template <class H>
void convert(benchmark::State& state, H* h, const std::vector<Ref<ZoMutableDictionary>>& records, bool toDevice) {
    // Walks the list round and round: with 100 records, iteration 100 takes record 0 again. The
    // list must not be empty, because its size is the divisor.
    size_t i = 0;
    for (auto _ : state) {
        auto* r = records[i++ % records.size()].get();
        bool sendNow = false;
        auto out = toDevice ? h->mutateRecordFromTresselForTarget(r, nullptr, ZoStr("rec-1"), &sendNow)
                            : h->mutateRecordFromTargetForTressel(r, ZoStr("rec-1"));
        // Marks the result as used, so that the compiler cannot drop the conversion as dead work.
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Gives 100 records, a contact followed by a URL fifty times over. The flag changes only the URL
// values. Callers pass state.range(0) == 0, because argument 0 means converting from the device
// and so needs device-form input.
std::vector<Ref<ZoMutableDictionary>> contactsWithPicturesAndURLs(bool device) {
    std::vector<Ref<ZoMutableDictionary>> out;
    auto picture = zo::ZoMutableData::dataWithLength(20000);
    for (int i = 0; i < 50; ++i) {
        out.push_back(rec(t::HarloEntity_Contacts_Contact, {{"last name", ZoStr("Name " + std::to_string(i))},
                                                            {"image", picture}, {"parent groups", ids("g1")}}));
        Ref<ZoObject> value = device ? Ref<ZoObject>(ZoStr("  http://bücher" + std::to_string(i) + ".example/a b  "))
                                     : Ref<ZoObject>(zo::ZoURL::URLWithString(ZoStr("http://x" + std::to_string(i) + ".example/")));
        out.push_back(rec(t::HarloEntity_Contacts_URL, {{"value", value}, {"contact", ids("c1")}}));
    }
    return out;
}

std::vector<Ref<ZoMutableDictionary>> eventsWithAlarms() {
    std::vector<Ref<ZoMutableDictionary>> out;
    auto zone = zo::ZoTimeZone::timeZoneWithName(std::string_view("America/New_York"));
    for (int i = 0; i < 50; ++i) {
        // The remainders keep the month in 1 to 12 and the day in 1 to 28, which exist in every
        // month. For i = 49 the month is 1 + 1 = 2 and the day 1 + 21 = 22, so that event runs on
        // 22 February 2020 from 9:00 to 10:00.
        auto start = zo::ZoCalendarDate::dateWithYear(2020, 1 + i % 12, 1 + i % 28, 9, 0, 0, zone);
        auto end = zo::ZoCalendarDate::dateWithYear(2020, 1 + i % 12, 1 + i % 28, 10, 0, 0, zone);
        out.push_back(rec(t::HarloEntity_Calendars_Event, {{"start date", start}, {"end date", end},
                                                           {"summary", ZoStr("Meeting")}, {"calendar", ids("cal")},
                                                           {"start date.timezone", ZoStr("America/New_York")}}));
        // The owner id "ev" is the key of the one event that BM_Calendars puts into the handler's
        // snapshot; the two must stay equal for the owner to be found there.
        out.push_back(rec(t::HarloEntity_Calendars_DisplayAlarm, {{"triggerdate", start}, {"owner", ids("ev")}}));
    }
    return out;
}

// Takes the same records as BM_Contacts in the same order, so the gap between the two rates is
// what the contacts handler adds to the base handler.
void BM_PassThrough(benchmark::State& state) {
    auto h = makeHandler<ConcreteDataClassHandler>(t::HarloDataClass_Contacts);
    convert(state, h.get(), contactsWithPicturesAndURLs(state.range(0) == 0), state.range(0) != 0);
}
BENCHMARK(BM_PassThrough)->Arg(0)->Arg(1)->ArgNames({"toDevice"});

void BM_Contacts(benchmark::State& state) {
    auto h = makeHandler<ContactsDataClassHandler>(t::HarloDataClass_Contacts);
    h->canSyncWithVersion(ZoNumber::numberWithInt(106));
    convert(state, h.get(), contactsWithPicturesAndURLs(state.range(0) == 0), state.range(0) != 0);
}
BENCHMARK(BM_Contacts)->Arg(0)->Arg(1)->ArgNames({"toDevice"});

void BM_Calendars(benchmark::State& state) {
    auto h = makeHandler<CalendarsDataClassHandler>(t::HarloDataClass_Calendars);
    h->canSyncWithVersion(ZoNumber::numberWithInt(108));
    // The alarm records carry only their owner's id, so the event itself has to come from the
    // snapshot, which is set before convert runs. Its start, 1.6e9 seconds after 1970, falls in
    // September 2020.
    auto owner = ZoMutableDictionary::dictionary();
    owner->setObject(rec(t::HarloEntity_Calendars_Event, {{"start date", zo::ZoDate::dateWithTimeIntervalSince1970(1.6e9)}}),
                     ZoStr("ev"));
    h->setSnapshot(t::HarloRecordSnapshot::snapshotWithRecords(owner));
    convert(state, h.get(), eventsWithAlarms(), state.range(0) != 0);
}
BENCHMARK(BM_Calendars)->Arg(0)->Arg(1)->ArgNames({"toDevice"});

void BM_Bookmarks(benchmark::State& state) {
    auto h = makeHandler<BookmarksDataClassHandler>(t::HarloDataClass_Bookmarks);
    std::vector<Ref<ZoMutableDictionary>> records;
    for (int i = 0; i < 50; ++i) {
        Ref<ZoObject> url = state.range(0) ? Ref<ZoObject>(zo::ZoURL::URLWithString(ZoStr("http://b.example/" + std::to_string(i))))
                                           : Ref<ZoObject>(ZoStr(" www.b" + std::to_string(i) + ".example "));
        records.push_back(rec(t::HarloEntity_Bookmarks_Bookmark, {{"name", ZoStr("B")}, {"url", url}}));
    }
    convert(state, h.get(), records, state.range(0) != 0);
}
BENCHMARK(BM_Bookmarks)->Arg(0)->Arg(1)->ArgNames({"toDevice"});

void BM_MailAccounts(benchmark::State& state) {
    auto h = makeHandler<MailAccountsDataClassHandler>(zo::ZoConstantString{"com.ostrel.MailAccounts"});
    std::vector<Ref<ZoMutableDictionary>> records;
    // The two directions differ in more than key spelling: towards the device the record holds
    // numbers (1, 7, 993), from the device it holds text ("YES", "7") and no port. One record is
    // enough for convert, since any index modulo 1 is 0.
    if (state.range(0)) {
        records.push_back(rec(zo::ZoConstantString{"com.ostrel.mail.Account"},
                              {{"accountType", ZoStr("IMAPAccount")}, {"hostname", ZoStr("mail.example.org")},
                               {"username", ZoStr("joe")}, {"isSSLEnabled", ZoNumber::numberWithInt(1)},
                               {"numberOfDaysToKeepJunk", ZoNumber::numberWithInt(7)}, {"portNumber", ZoNumber::numberWithInt(993)}}));
    } else {
        records.push_back(rec(zo::ZoConstantString{"com.ostrel.mail.Account"},
                              {{"AccountType", ZoStr("IMAPAccount")}, {"Hostname", ZoStr("mail.example.org")},
                               {"Username", ZoStr("joe")}, {"SSLEnabled", ZoStr("YES")}, {"NumberOfDaysToKeepJunk", ZoStr("7")}}));
    }
    convert(state, h.get(), records, state.range(0) != 0);
}
BENCHMARK(BM_MailAccounts)->Arg(0)->Arg(1)->ArgNames({"toDevice"});

const char* const kTyped[] = {"http://example.com/path?q=1", "  www.example.org  ", "http://bücher.example/a b",
                              "mailto:joe@example.com", "https://user:pw@host.example:8080/x#frag"};

void BM_URLWithUserTypedString(benchmark::State& state) {
    std::vector<Ref<ZoString>> texts;
    for (auto* s : kTyped) texts.push_back(ZoStr(s));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(URLWithUserTypedString(texts[i++ % texts.size()]).get());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_URLWithUserTypedString);

void BM_URLWithString(benchmark::State& state) {
    // The plain parser on texts it can read as they are.
    std::vector<Ref<ZoString>> texts;
    // The same five addresses in the same order as kTyped, already tidied: blanks trimmed, bücher
    // written as xn--bcher-kva and the space as %20. Keep the two lists in step, or the two rates
    // no longer compare like with like.
    for (auto* s : {"http://example.com/path?q=1", "www.example.org", "http://xn--bcher-kva.example/a%20b",
                    "mailto:joe@example.com", "https://user:pw@host.example:8080/x#frag"})
        texts.push_back(ZoStr(s));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(zo::ZoURL::URLWithString(texts[i++ % texts.size()]).get());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_URLWithString);

}  // namespace
