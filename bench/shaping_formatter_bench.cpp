// Contact records formatted per second by an entity formatter built from a
// twelve-field contact description (field calls with chains, a record call,
// field formatters that strip, keep and cut, an image setting, the
// standard contact formatting, unknown keys dropped), beside the same
// shaping written as direct calls of the same operations (looked up once,
// no description, no prepared calls, no field-formatter objects), in the
// same run over the same records. Both sides start each record from a
// fresh mutable copy; the set-up checks that both give the same records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ZoString_QLO.hpp"
#include "engine/TQPhone.hpp"
#include "shaping/EntityFormatter.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/QLOSyncStringFieldFormatter.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoOperations.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

namespace {

// Runs the same contact shaping twice, once driven by this property list and once by hand-written
// calls, over 1000 shared records. setup parses the list, builds a phone and an entity formatter
// from it, and makes the records; Direct looks the operations up once and applies them in a fixed
// order. The limits and character sets stand both here and in Direct, so a change to one needs the
// same change in the other. checkSame compares the two sides over all records before the direct
// calls are timed and aborts on a difference.
const char* const kDescription = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>SyncDataClasses</key><dict/>
<key>EntityFormatters</key><dict>
  <key>com.ostrel.contacts.Contact</key><dict>
    <key>FieldFormatting</key><dict>
      <key>first name</key><array><string>replaceWhiteSpaceByHyphen:</string>
        <array><string>maxLength::</string><integer>20</integer></array></array>
      <key>middle name</key><string>removeWhiteSpace:</string>
      <key>last name</key><array><array><string>maxLength::</string><integer>24</integer></array></array>
      <key>nickname</key><array><array><string>maxLength::</string><integer>16</integer></array></array>
      <key>department</key><array><array><string>maxLength::</string><integer>20</integer></array></array>
      <key>job title</key><array><array><string>maxLength::</string><integer>20</integer></array></array>
    </dict>
    <key>RecordFormatting</key><array><array><string>maxFirstNameAndLastName:length:firstNameFirst:</string>
      <integer>30</integer><true/></array></array>
  </dict>
</dict>
<key>Formatting</key><dict>
  <key>com.ostrel.contacts.Contact</key><dict>
    <key>title</key><dict><key>charsToStrip</key><string>.</string><key>maxLength</key><integer>8</integer></dict>
    <key>suffix</key><dict><key>charsToStrip</key><string>.</string><key>maxLength</key><integer>8</integer></dict>
    <key>company name</key><dict>
      <key>charsToKeep</key><string>ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 &amp;</string>
      <key>maxLength</key><integer>24</integer></dict>
    <key>notes</key><dict><key>maxLength</key><integer>60</integer></dict>
    <key>birthday</key><dict/>
    <key>image</key><dict><key>imageThresholdSize</key><integer>4096</integer>
      <key>imageMaxWidth</key><integer>96</integer><key>imageMaxHeight</key><integer>96</integer></dict>
  </dict>
</dict>
</dict></plist>
)";

// The fields the phone knows. Both setup and Direct build their key lists from this array, so the
// two sides drop the same unknown keys; the entity name key is added separately in each.
const ZoConstantString* const kFields[] = {
    &HarloAttribute_Contacts_Contact_FirstName, &HarloAttribute_Contacts_Contact_MiddleName,
    &HarloAttribute_Contacts_Contact_LastName,  &HarloAttribute_Contacts_Contact_Nickname,
    &HarloAttribute_Contacts_Contact_Title,     &HarloAttribute_Contacts_Contact_Suffix,
    &HarloAttribute_Contacts_Contact_CompanyName, &HarloAttribute_Contacts_Contact_Department,
    &HarloAttribute_Contacts_Contact_JobTitle,  &HarloAttribute_Contacts_Contact_Birthday,
    &HarloAttribute_Contacts_Contact_Notes,     &HarloAttribute_Contacts_Contact_Image};

// The records are shared by both benchmarks and by the check. Formatting changes a record in
// place, so callers pass a mutable copy and leave these as they are.
struct Setup {
    Ref<engine::TQPhone> phone;
    Ref<shaping::EntityFormatter> formatter;
    std::vector<Ref<ZoDictionary>> records;
};

Setup& setup() {
    // Built on the first call only, so the parsing and the making of records are done once,
    // outside the timed loops.
    static Setup s = [] {
        Setup k;
        std::string_view text(kDescription);
        Ref<ZoDictionary> description = cast<ZoDictionary>(
            ZoPropertyListSerialization::propertyListWithData(ZoData::dataWithBytes(text.data(), text.size()),
                                                              ZoPropertyListImmutable).get());
        k.phone = engine::TQPhone::initWithProperties(description);
        auto keys = ZoMutableArray::array();
        keys->addObject(HarloRecordEntityNameKey.get());
        for (const auto* f : kFields) keys->addObject(f->get());
        // The phone's keys are set before the formatter is created from the phone. The records'
        // extra key is not among them.
        k.phone->_setEntitiesDescription(ZoDictionary::dictionaryWithObjectForKey(keys, HarloEntity_Contacts_Contact.get()));
        k.formatter = shaping::EntityFormatter::initWithPhone(k.phone, HarloEntity_Contacts_Contact.get());
        // At 2048 bytes the image stays under the imageThresholdSize of 4096. Direct does nothing
        // to images, so a larger one could make the two sides differ.
        std::string image(2048, '\x7f');
        for (int i = 0; i < 1000; ++i) {
            const std::string n = std::to_string(i);
            auto r = ZoMutableDictionary::dictionary();
            r->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
            auto put = [&](const ZoConstantString& key, const std::string& v) { r->setObject(ZoStr(v), key.get()); };
            // Two records in three get a first name with spaces for the hyphen step to replace;
            // the rest, such as Ann0, have none. Even Jean Pierre 999 has only 15 characters, so
            // the limit of 20 does not shorten it.
            put(HarloAttribute_Contacts_Contact_FirstName, i % 3 ? "Jean Pierre " + n : "Ann" + n);
            put(HarloAttribute_Contacts_Contact_MiddleName, "Marie Claire");
            // Odd records exceed the limit of 24: the name is 24 characters long before the space
            // and number are added. With a long first name they also pass the joint limit of 30,
            // while Li stays far below.
            put(HarloAttribute_Contacts_Contact_LastName, i % 2 ? "Dupont-Martin de la Tour " + n : "Li");
            put(HarloAttribute_Contacts_Contact_Nickname, "JP the quick brown fox " + n);
            put(HarloAttribute_Contacts_Contact_Title, "Dr.");
            put(HarloAttribute_Contacts_Contact_Suffix, "Jr.");
            // Removing the comma, full stops and brackets still leaves 33 characters for record 7,
            // so both the character filter and the limit of 24 have work to do.
            put(HarloAttribute_Contacts_Contact_CompanyName, "Acme, Inc. (Europe) Holdings & Sons " + n);
            put(HarloAttribute_Contacts_Contact_Department, "Research and Development");
            put(HarloAttribute_Contacts_Contact_JobTitle, "Principal engineer of things");
            // Birthdays are one day apart, counted in seconds from the reference date.
            r->setObject(ZoDate::dateWithTimeIntervalSinceReferenceDate(86400.0 * i), HarloAttribute_Contacts_Contact_Birthday.get());
            put(HarloAttribute_Contacts_Contact_Notes,
                "Met at the conference in spring; call after nine in the morning, never on Sundays " + n);
            r->setObject(ZoData::dataWithBytes(image.data(), image.size()), HarloAttribute_Contacts_Contact_Image.get());
            // Not in kFields, so both sides have to remove it.
            r->setObject(ZoStr("kept by nobody"), "unknown key");
            k.records.push_back(r);
        }
        return k;
    }();
    return s;
}

// The same shaping as direct calls of the operations.
class Direct {
public:
    Direct() : _methods(shaping::FormattingMethods::initWithDictionary(nullptr, HarloEntity_Contacts_Contact.get(), nullptr, nullptr)) {
        _dots = ZoCharacterSet::characterSetWithCharactersInString(ZoStr("."));
        // The description names the characters to keep, but the deletion needs those to remove,
        // hence the inverted set.
        _notKept = ZoCharacterSet::characterSetWithCharactersInString(
                       ZoStr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 &"))->invertedSet();
        _lineBreaks = ZoCharacterSet::characterSetWithCharactersInString(ZoStr("\r\n"));
        auto keys = ZoMutableArray::array();
        keys->addObject(HarloRecordEntityNameKey.get());
        for (const auto* f : kFields) keys->addObject(f->get());
        // A set, because format tests each key of each record against it.
        _kept = ZoSet::setWithArray(keys);
    }

    // Changes the given record in place and returns it. The order matters: single fields are
    // shaped first, then the two names together, then the cleaned fields, then the standard
    // formatting, and keys the phone does not know go last.
    Ref<ZoMutableDictionary> format(ZoMutableDictionary* record) const {
        // A null result removes the key, so a field that is absent or shaped away does not remain
        // in the record.
        auto field = [&](const ZoConstantString& key, const Ref<ZoObject>& value) {
            if (value) record->setObject(value, key.get());
            else record->removeObjectForKey(key.get());
        };
        // Reads the record as it stands at that moment, so later steps see the results of earlier
        // ones.
        auto value = [&](const ZoConstantString& key) { return record->objectForKey(key.get()); };
        // Field calls.
        field(HarloAttribute_Contacts_Contact_FirstName,
              call(_maxLength, call(_hyphens, value(HarloAttribute_Contacts_Contact_FirstName)), 20));
        field(HarloAttribute_Contacts_Contact_MiddleName, call(_noSpaces, value(HarloAttribute_Contacts_Contact_MiddleName)));
        field(HarloAttribute_Contacts_Contact_LastName, call(_maxLength, value(HarloAttribute_Contacts_Contact_LastName), 24));
        field(HarloAttribute_Contacts_Contact_Nickname, call(_maxLength, value(HarloAttribute_Contacts_Contact_Nickname), 16));
        field(HarloAttribute_Contacts_Contact_Department, call(_maxLength, value(HarloAttribute_Contacts_Contact_Department), 20));
        field(HarloAttribute_Contacts_Contact_JobTitle, call(_maxLength, value(HarloAttribute_Contacts_Contact_JobTitle), 20));
        // The record call.
        _names->body(_methods, {ZoArgument::of(record), ZoArgument::ofInteger(30), ZoArgument::ofBool(true)});
        // What the field formatters do.
        field(HarloAttribute_Contacts_Contact_Title, clean(value(HarloAttribute_Contacts_Contact_Title), _dots, 8));
        field(HarloAttribute_Contacts_Contact_Suffix, clean(value(HarloAttribute_Contacts_Contact_Suffix), _dots, 8));
        field(HarloAttribute_Contacts_Contact_CompanyName, clean(value(HarloAttribute_Contacts_Contact_CompanyName), _notKept, 24));
        // Notes have only a length limit in the description, so there is no character set to
        // remove.
        field(HarloAttribute_Contacts_Contact_Notes, clean(value(HarloAttribute_Contacts_Contact_Notes), nullptr, 60));
        // The standard formatting, then only the phone's keys.
        _standard->body(_methods, {ZoArgument::of(record)});
        // The keys are collected first, so entries are not removed from the dictionary while it is
        // being walked.
        auto keys = record->allKeys();
        for (const auto& key : *keys)
            if (!_kept->containsObject(key.get())) record->removeObjectForKey(key.get());
        return Ref<ZoMutableDictionary>(record);
    }

private:
    // Finds an operation by the same name the description uses, colons included. A wrong name
    // aborts while Direct is being constructed, so format can use the pointers without checks.
    static const ZoOperation* op(const char* name) {
        const ZoOperation* o = ZoOperations::find(shaping::FormattingMethods::staticClass(), name);
        if (!o) std::abort();
        return o;
    }
    Ref<ZoObject> call(const ZoOperation* o, ZoObject* value) const { return o->body(_methods, {ZoArgument::of(value)}); }
    // Takes a reference so that the result of one call can be passed straight into the next; the
    // temporary lives until the whole expression is done.
    Ref<ZoObject> call(const ZoOperation* o, const Ref<ZoObject>& value, ZoInteger n) const {
        return o->body(_methods, {ZoArgument::of(value), ZoArgument::ofInteger(n)});
    }
    // Does by hand what a field formatter does: delete unwanted characters, trim line breaks, then
    // cut. Cutting last makes the limit count only what remains, so Dr. becomes Dr and is well
    // below 8.
    Ref<ZoObject> clean(ZoObject* value, const ZoCharacterSet* junk, std::int32_t length) const {
        auto* s = cast<ZoString>(value);
        // A value that is not a string is handed back unchanged.
        if (!s) return Ref<ZoObject>(value);
        auto text = ZoMutableString::stringWithString(s);
        if (junk) base::deleteCharactersFromSet(text, junk);
        // Trimming is done only when a line break is present. The texts made in setup contain
        // none, so here this costs two searches.
        if (text->rangeOfString(std::string_view("\n")).length || text->rangeOfString(std::string_view("\r")).length)
            shaping::QLOSyncStringFieldFormatter::trimWSP(text, _lineBreaks);
        return shaping::FormattingMethods::cut(ZoString::stringWithString(text), length, nullptr);
    }

    Ref<shaping::FormattingMethods> _methods;
    // Initialised when Direct is constructed, so the timed loop does no lookup by name.
    const ZoOperation* _maxLength = op("maxLength::");
    const ZoOperation* _hyphens = op("replaceWhiteSpaceByHyphen:");
    const ZoOperation* _noSpaces = op("removeWhiteSpace:");
    const ZoOperation* _names = op("maxFirstNameAndLastName:length:firstNameFirst:");
    const ZoOperation* _standard = op("standardFormatContact:");
    Ref<ZoCharacterSet> _dots, _notKept, _lineBreaks;
    Ref<ZoSet> _kept;
};

// Both sides give the same records, or the comparison means nothing.
void checkSame(const Direct& direct) {
    for (const auto& r : setup().records) {
        // Each side gets its own copy; otherwise the second would start from a record the first
        // had already shaped.
        auto a = setup().formatter->formatRecord(ZoMutableDictionary::dictionaryWithDictionary(r));
        auto b = direct.format(ZoMutableDictionary::dictionaryWithDictionary(r));
        // A missing result on either side counts as a difference, even if both are missing.
        if (!a || !b || !a->isEqual(b)) {
            std::fprintf(stderr, "the two sides differ:\n%s\n%s\n", a ? a->description()->utf8().c_str() : "(none)",
                         b ? b->description()->utf8().c_str() : "(none)");
            std::abort();
        }
    }
}

void BM_EntityFormatter(benchmark::State& state) {
    auto& s = setup();
    std::size_t i = 0;
    for (auto _ : state) {
        // The copy is made inside the timed loop here and in the direct case, so it weighs on both
        // alike. The index wraps round, so iterations beyond 1000 start again at the first record.
        auto out = s.formatter->formatRecord(ZoMutableDictionary::dictionaryWithDictionary(s.records[i++ % s.records.size()]));
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntityFormatter)->UseRealTime();

void BM_DirectCalls(benchmark::State& state) {
    auto& s = setup();
    // Static, because the library may call this function several times while it settles the
    // iteration count; the operations are looked up only once.
    static Direct direct;
    // The comma expression runs the comparison as part of initialising a static, so it happens
    // once, before the first timed loop.
    static bool checked = (checkSame(direct), true);
    (void)checked;
    std::size_t i = 0;
    for (auto _ : state) {
        auto out = direct.format(ZoMutableDictionary::dictionaryWithDictionary(s.records[i++ % s.records.size()]));
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCalls)->UseRealTime();

}  // namespace
