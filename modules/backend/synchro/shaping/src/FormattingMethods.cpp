/*
 * Reshapes contacts and single field values to fit what a phone can hold, through a table of
 * operations looked up by name. The table is filled while the program loads; an entry unpacks its
 * arguments and hands them to a local helper or to a static method of the class. Record operations
 * edit the mutable record in place and return it, and some return null to drop it. Instances add
 * what depends on the connection: setUp prepares the phone number character sets and the phone's
 * zone, while the record lookups also need a snapshot. Length limits mostly go through cut, which
 * treats texts and URLs differently.
 */
#include "shaping/FormattingMethods.hpp"

#include "FormattingMethodsCalendar.hpp"

#include "base/QLOLog.hpp"
#include "base/ZoString_QLO.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "shaping/GenericDataClass.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

ZO_DEFINE_CLASS(FormattingMethods, ZoObject)

namespace {

// The two keys of a modifier entry, as handed to qlo_truncationToMaxLength by way of cut.
const ZoConstantString kStringModifier("stringModifier");
const ZoConstantString kLengthModifier("lengthModifier");

ZoString* textOf(ZoObject* o) { return cast<ZoString>(o); }
bool nonEmptyText(ZoObject* o) { return textOf(o) && textOf(o)->length() > 0; }

// A list with one modifier, which pairs the line feed with -1 so that it uses up two characters of
// the limit instead of one.
Ref<ZoArray> lineFeedModifier() {
    auto m = ZoMutableDictionary::dictionary();
    m->setObject(ZoStr("\n"), kStringModifier.get());
    m->setObject(ZoNumber::numberWithInt(-1), kLengthModifier.get());
    return ZoArray::arrayWithObject(m);
}

Ref<ZoString> trimmed(const ZoString* s) {
    return s->stringByTrimmingCharactersInSet(ZoCharacterSet::whitespaceAndNewlineCharacterSet());
}

// Each run of white space (spaces and tabs) becomes the replacement.
Ref<ZoString> replaceWhiteSpace(const ZoString* s, const char* replacement) {
    // Line feeds are not in this set, so a text of several lines keeps its breaks.
    return base::qlo_stringByReplacingCharactersFromSet(s, ZoCharacterSet::whitespaceCharacterSet(), ZoStr(replacement), true);
}

ZoMutableDictionary* recordOf(ZoObject* o) { return cast<ZoMutableDictionary>(o); }

// A record value as a text, or none.
ZoString* valueIn(ZoMutableDictionary* record, const ZoConstantString& key) { return textOf(record->objectForKey(key.get())); }

// Callers pass null for an empty result, which keeps empty texts out of the record.
void storeOrRemove(ZoMutableDictionary* record, const ZoConstantString& key, ZoObject* value) {
    if (value) record->setObject(value, key.get());
    else record->removeObjectForKey(key.get());
}

// Cuts a text to n characters: its first n, or (line feeds costing twice)
// by maxLengthForVObjectPropValue::.
Ref<ZoString> cutName(const ZoString* s, ZoInteger n, bool lineFeedsTwice) {
    if (!s) return nullptr;
    // A negative length is read as 0 before the casts; turned into an unsigned number it would
    // become huge and nothing would be cut.
    if (n < 0) n = 0;
    if (lineFeedsTwice) return cast<ZoString>(FormattingMethods::cut(const_cast<ZoString*>(s), static_cast<std::int32_t>(n), lineFeedModifier()));
    // A text that fits is returned as the same object, not as a copy.
    if (s->length() <= static_cast<ZoUInteger>(n)) return Ref<ZoString>(const_cast<ZoString*>(s));
    return s->substringToIndex(static_cast<ZoUInteger>(n));
}

// Gives a contact without a name its company as first name. "Big Shop" becomes "Big-Shop" with
// removeSpace, and a maxLength of 0 or less means no limit. A contact that has a name keeps it.
Ref<ZoObject> putCompanyInFirstName(ZoMutableDictionary* record, bool removeSpace, bool clearItAfter, ZoInteger maxLength) {
    if (!record) return nullptr;
    ZoString* first = valueIn(record, HarloAttribute_Contacts_Contact_FirstName);
    ZoString* last = valueIn(record, HarloAttribute_Contacts_Contact_LastName);
    auto empty = [](ZoString* s) { return !s || s->length() == 0; };
    auto dash = [](ZoString* s) { return s && s->isEqualToString(std::string_view("-")); };
    // Both names must be missing or empty, or both must be "-", the filler that the Sony Ericsson
    // operation writes. A "-" beside an empty name does not match, and nothing is moved.
    if ((empty(first) && empty(last)) || (dash(first) && dash(last))) {
        if (ZoString* company = valueIn(record, HarloAttribute_Contacts_Contact_CompanyName)) {
            Ref<ZoString> moved(company);
            if (removeSpace) moved = replaceWhiteSpace(moved, "-");
            if (maxLength > 0) moved = cast<ZoString>(FormattingMethods::cut(moved, static_cast<std::int32_t>(maxLength), lineFeedModifier()));
            // Trimming comes after the cut, since a cut can end right behind a space. If nothing
            // is left, the first name is removed and not stored empty.
            if (moved) moved = trimmed(moved);
            storeOrRemove(record, HarloAttribute_Contacts_Contact_FirstName, moved && moved->length() ? moved.get() : nullptr);
        }
    }
    // This stands outside the test above on purpose of the flag alone: the company is cleared even
    // when the contact had a name and nothing was moved.
    if (clearItAfter) record->removeObjectForKey(HarloAttribute_Contacts_Contact_CompanyName.get());
    return Ref<ZoObject>(record);
}

// The Sony Ericsson rule: commas (and semicolons) go; with dash, an empty
// result becomes "-".
Ref<ZoString> sonyEricssonClean(ZoString* value, bool removeSemiColon, bool dash) {
    Ref<ZoString> out;
    // With removeSemiColon, "a,b;c" becomes "abc". A text made up of such characters ends up empty
    // and, like a missing one, gives "-" or null; null makes storeOrRemove take the field away.
    if (value && value->length() > 0) {
        out = value->stringByReplacingOccurrencesOfString(ZoStr(","), ZoStr(""));
        if (removeSemiColon) out = out->stringByReplacingOccurrencesOfString(ZoStr(";"), ZoStr(""));
    }
    if (!out || out->length() == 0) return dash ? ZoStr("-") : nullptr;
    return out;
}

// Shortens both names so that together, with one character between them, they take at most L
// characters. White space in the first name becomes hyphens even when nothing is cut. Names that
// end up empty are removed from the record.
Ref<ZoObject> maxFirstNameAndLastName(ZoMutableDictionary* record, ZoInteger L, bool firstNameFirst, bool twice) {
    if (!record) return nullptr;
    Ref<ZoString> first;
    if (ZoString* f = valueIn(record, HarloAttribute_Contacts_Contact_FirstName)) first = replaceWhiteSpace(f, "-");
    Ref<ZoString> last(valueIn(record, HarloAttribute_Contacts_Contact_LastName));
    auto len = [](const Ref<ZoString>& s) -> ZoInteger { return s ? static_cast<ZoInteger>(s->length()) : 0; };
    // A lone name gets the full L only if it is the one shown first. Otherwise the separator is
    // still counted: with L = 10, no last name and firstNameFirst off, a first name of 10 is cut
    // to 9.
    if (len(last) == 0 && firstNameFirst) {
        if (len(first) > L) first = cutName(first, L, twice);
    } else if (len(first) == 0 && !firstNameFirst) {
        if (len(last) > L) last = cutName(last, L, twice);
    } else if (len(first) + len(last) + 1 > L) {
        // The room is split into c and d, with the odd character going to the last name: L = 10
        // gives 4 and 5. As c + d + 1 equals L, at least one name is longer than its share here,
        // so one of the three cases below applies.
        ZoInteger c = (L - 1) / 2, d = L - 1 - c;
        bool firstLong = len(first) > c, lastLong = len(last) > d;
        if (firstLong && lastLong) {
            first = cutName(first, c, twice);
            last = cutName(last, d, twice);
        } else if (firstLong) {
            // A name shorter than its share leaves the rest to the other one. With L = 10, a first
            // name of 8 and a last name of 2, the first may keep 10 - 2 - 1 = 7.
            first = cutName(first, L - len(last) - 1, twice);
        } else if (lastLong) {
            last = cutName(last, L - len(first) - 1, twice);
        }
    }
    auto put = [&](const ZoConstantString& key, Ref<ZoString> value) {
        if (value) value = trimmed(value);
        storeOrRemove(record, key, value && value->length() ? value.get() : nullptr);
    };
    // A key the record did not hold is not touched. One that holds something other than a text is
    // removed, since its text is null.
    if (first || record->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())) put(HarloAttribute_Contacts_Contact_FirstName, first);
    if (last || record->objectForKey(HarloAttribute_Contacts_Contact_LastName.get())) put(HarloAttribute_Contacts_Contact_LastName, last);
    return Ref<ZoObject>(record);
}

// Round robin over the details of a Nokia Series 40 contact.
void nokiaSeries40(GenericDataClass* object, ZoInteger M, bool streetIsDetail) {
    // Only an editable object is trimmed, because the lists are changed in place below.
    if (!object || !object->isEditable()) return;
    auto listOf = [&](const ZoConstantString& key) { return cast<ZoMutableArray>(object->valueForKey(key.get())); };
    // When streets do not count as details their list is null, so it is neither counted nor
    // shortened.
    Ref<ZoMutableArray> lists[3] = {listOf(HarloRelationship_Contacts_Contact_EmailAddresses),
                                    listOf(HarloRelationship_Contacts_Contact_URLs),
                                    streetIsDetail ? listOf(HarloRelationship_Contacts_Contact_StreetAddresses) : nullptr};
    bool notes = object->valueForKey(HarloAttribute_Contacts_Contact_Notes.get()) != nullptr;
    ZoInteger counts[3];
    ZoInteger total = notes ? 1 : 0;
    for (int k = 0; k < 3; ++k) total += counts[k] = lists[k] ? static_cast<ZoInteger>(lists[k]->count()) : 0;
    if (M >= total) return;
    // Notes take one place before the lists get theirs and are themselves never removed here. With
    // M = 0 this is -1, the loop below does nothing and the lists are emptied.
    ZoInteger slots = M - (notes ? 1 : 0);
    ZoInteger given[3] = {0, 0, 0};
    // Hands out places one at a time in the order email, URL, street, so that no kind uses them
    // all while another still waits. With M = 5, notes, 3 emails, 4 URLs and 1 street, 4 places
    // are left: one goes to each kind and the last to email, giving 2, 1 and 1.
    for (bool progress = true; slots > 0 && progress;) {
        progress = false;
        for (int k = 0; k < 3 && slots > 0; ++k)
            if (given[k] < counts[k]) {
                ++given[k];
                --slots;
                progress = true;
            }
    }
    for (int k = 0; k < 3; ++k)
        if (lists[k])
            while (static_cast<ZoInteger>(lists[k]->count()) > given[k]) lists[k]->removeObjectAtIndex(lists[k]->count() - 1);
}

ZoArgument arg(const ZoArguments& a, std::size_t i) { return i < a.size() ? a[i] : ZoArgument{}; }

// Fills the class's table. The kinds listed for an entry must cover the indexes its body reads, as
// the bodies do not check the number of arguments.
void registerOperations() {
    ZoClass* cls = FormattingMethods::staticClass();
    const auto O = ZoParameterObject, B = ZoParameterBoolean, I = ZoParameterInteger;
    auto add = [cls](std::string_view name, std::vector<ZoParameterKind> kinds,
                     std::function<Ref<ZoObject>(FormattingMethods*, const ZoArguments&)> body) {
        // The instance may be null, as in the line feed operation below, which calls another body
        // directly. Such a body must not use f.
        ZoOperations::add(cls, name, std::move(kinds), [body](ZoObject* self, const ZoArguments& a) {
            return body(static_cast<FormattingMethods*>(self), a);
        });
    };
    // Object, snapshot and chaining.
    add("recordWithIdentifier:", {O}, [](FormattingMethods* f, const ZoArguments& a) -> Ref<ZoObject> {
        return f->recordWithIdentifier(textOf(a[0].object));
    });
    add("mainRecordFromRelation:", {O}, [](FormattingMethods* f, const ZoArguments& a) -> Ref<ZoObject> {
        return f->mainRecordFromRelation(a[0].object);
    });
    // Feeds the result of each call into the next one. A null does not end the chain, so a later
    // call can still supply a default; list entries that are not prepared calls are skipped.
    add("_catenateInvocation:invocations:", {O, O}, [](FormattingMethods*, const ZoArguments& a) {
        Ref<ZoObject> value = a[0].object;
        if (auto* calls = cast<ZoArray>(a[1].object.get()))
            for (ZoUInteger i = 0; i < calls->count(); ++i)
                if (auto* call = cast<ZoPreparedCall>(calls->objectAtIndex(i))) value = call->invokeWith(value);
        return value;
    });
    add("onObject:subRecord:doInvocations:", {O, O, O}, [](FormattingMethods*, const ZoArguments& a) {
        QLO_LOG("here");
        Ref<ZoObject> sub = a[1].object;
        // Here the object is passed along with the sub-record, and the chain stops at the first
        // null: once a sub-record is dropped, later calls do not see it.
        if (auto* calls = cast<ZoArray>(a[2].object.get()))
            for (ZoUInteger i = 0; i < calls->count() && sub; ++i)
                if (auto* call = cast<ZoPreparedCall>(calls->objectAtIndex(i))) sub = call->invokeWith(a[0].object, sub);
        return sub;
    });
    // Class-level operations.
    add("removeFromString:characters:", {O, O}, [](FormattingMethods*, const ZoArguments& a) {
        FormattingMethods::removeFromString(cast<ZoMutableString>(a[0].object.get()), cast<ZoCharacterSet>(a[1].object.get()));
        return a[0].object;
    });
    add("replaceFromString:characters:byString:", {O, O, O}, [](FormattingMethods*, const ZoArguments& a) {
        FormattingMethods::replaceFromString(cast<ZoMutableString>(a[0].object.get()), cast<ZoCharacterSet>(a[1].object.get()),
                                             textOf(a[2].object));
        return a[0].object;
    });
    for (const char* name : {"_newJunkCharacterSetWithString:", "junkCharacterSetWithString:"})
        add(name, {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
            return FormattingMethods::junkCharacterSetWithString(textOf(a[0].object));
        });
    add("convertPhoneNameToPhoneNumber:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        // The conversion reads its text without a null test, so values that are not texts must be
        // turned away here.
        if (!textOf(a[0].object)) return a[0].object;
        return FormattingMethods::convertPhoneNameToPhoneNumber(textOf(a[0].object));
    });
    add("removeAllButFirstPlus:junkCharacterSet:", {O, O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        if (!textOf(a[0].object)) return a[0].object;
        return FormattingMethods::removeAllButFirstPlus(textOf(a[0].object), cast<ZoCharacterSet>(a[1].object.get()));
    });
    // Field operations.
    add("clearField:", {O}, [](FormattingMethods*, const ZoArguments&) { return Ref<ZoObject>(); });
    add("setFieldToValue::", {O, O}, [](FormattingMethods*, const ZoArguments& a) { return a[1].object; });
    // Only null counts as not set here, so an empty text is kept; setStringIfNotSet: below
    // replaces empty texts and values of other types as well.
    add("setIfNotSet:defaultVal:", {O, O}, [](FormattingMethods*, const ZoArguments& a) {
        return a[0].object ? a[0].object : a[1].object;
    });
    add("setStringIfNotSet:defaultVal:", {O, O}, [](FormattingMethods*, const ZoArguments& a) {
        return nonEmptyText(a[0].object) ? a[0].object : a[1].object;
    });
    add("ensureNotEmpty:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        return nonEmptyText(a[0].object) ? a[0].object : Ref<ZoObject>(ZoStr("-"));
    });
    // A value without an entry in the table is kept, as it is when no table is given.
    add("mapString::", {O, O}, [](FormattingMethods*, const ZoArguments& a) {
        auto* table = cast<ZoDictionary>(a[1].object.get());
        ZoObject* mapped = table && a[0].object ? table->objectForKey(a[0].object) : nullptr;
        return mapped ? Ref<ZoObject>(mapped) : a[0].object;
    });
    add("maxLength::modifiers:", {O, I, O}, [](FormattingMethods*, const ZoArguments& a) {
        return FormattingMethods::cut(a[0].object, static_cast<std::int32_t>(a[1].integer), cast<ZoArray>(a[2].object.get()));
    });
    add("maxLength::", {O, I}, [](FormattingMethods*, const ZoArguments& a) {
        return FormattingMethods::cut(a[0].object, static_cast<std::int32_t>(a[1].integer), nullptr);
    });
    // Same cut as maxLength::, but with line feeds costing two characters.
    add("maxLengthForVObjectPropValue::", {O, I}, [](FormattingMethods*, const ZoArguments& a) {
        return FormattingMethods::cut(a[0].object, static_cast<std::int32_t>(a[1].integer), lineFeedModifier());
    });
    add("maxURLLength::", {O, I}, [](FormattingMethods*, const ZoArguments& a) {
        return FormattingMethods::cut(a[0].object, static_cast<std::int32_t>(a[1].integer), nullptr);
    });
    add("removeBadCharactersFromString:andKeepCharactersFromList:", {O, O},
        [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
            ZoString* s = textOf(a[0].object);
            ZoString* kept = textOf(a[1].object);
            if (!s || !kept) return a[0].object;
            // The list names what may stay, so its inverse is what gets removed. An empty result
            // is still a text, not null.
            return base::qlo_stringByRemovingCharactersFromSet(s, ZoCharacterSet::characterSetWithCharactersInString(kept)->invertedSet());
        });
    add("replaceWhiteSpaceByHyphen:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        if (!textOf(a[0].object)) return a[0].object;
        return replaceWhiteSpace(textOf(a[0].object), "-");
    });
    add("removeWhiteSpace:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        if (!textOf(a[0].object)) return a[0].object;
        return base::qlo_stringByRemovingCharactersFromSet(textOf(a[0].object), ZoCharacterSet::whitespaceCharacterSet());
    });
    // The letter p is kept here and removed by the S55 form below: "+49 30p12" becomes "+4930p12"
    // here and "+493012" there. Both need an instance on which setUp has run.
    add("removeAllNonDigitButFirstPlus:", {O}, [](FormattingMethods* f, const ZoArguments& a) -> Ref<ZoObject> {
        if (!textOf(a[0].object)) return a[0].object;
        return FormattingMethods::removeAllButFirstPlus(textOf(a[0].object), f->junkButP());
    });
    add("removeAllNonDigitButFirstPlusS55:", {O}, [](FormattingMethods* f, const ZoArguments& a) -> Ref<ZoObject> {
        if (!textOf(a[0].object)) return a[0].object;
        return FormattingMethods::removeAllButFirstPlus(textOf(a[0].object), f->allJunk());
    });
    // Record operations.
    add("replaceFromStringValuesOfRecord:string:withString:", {O, O, O}, [](FormattingMethods*, const ZoArguments& a) {
        auto* record = recordOf(a[0].object);
        ZoString *from = textOf(a[1].object), *to = textOf(a[2].object);
        // An empty search text is refused up front, since it marks no place to replace.
        if (!record || !from || !to || from->length() == 0) return a[0].object;
        for (auto& e : record->entries()) {
            auto* key = textOf(e.key);
            auto* value = textOf(e.value);
            // The entity name is also stored as a text of the record, but it says what kind of
            // record this is, so it must not be altered by a replacement.
            if (!value || (key && key->isEqualToString(HarloRecordEntityNameKey.get()))) continue;
            auto changed = value->stringByReplacingOccurrencesOfString(from, to);
            if (!changed->isEqualToString(value)) record->setObject(changed, e.key);
        }
        return a[0].object;
    });
    add("replaceLineFeedFromStringValuesOfRecord:withString:", {O, O}, [](FormattingMethods*, const ZoArguments& a) {
        // Reuses the entry above by its name, which must therefore stay the same in both places:
        // the result of find is used without a test. The null instance is fine because that body
        // does not use one.
        auto* call = ZoOperations::find(FormattingMethods::staticClass(), "replaceFromStringValuesOfRecord:string:withString:");
        return call->body(nullptr, {a[0], ZoArgument::of(ZoStr("\n")), a[1]});
    });
    add("standardFormatContact:", {O}, [](FormattingMethods*, const ZoArguments& a) {
        // cleanField evens out line breaks, trims, and removes the fields that turn out empty.
        if (auto* r = recordOf(a[0].object))
            for (const ZoConstantString* k :
                 {&HarloAttribute_Contacts_Contact_FirstName, &HarloAttribute_Contacts_Contact_LastName,
                  &HarloAttribute_Contacts_Contact_MiddleName, &HarloAttribute_Contacts_Contact_Suffix,
                  &HarloAttribute_Contacts_Contact_Title, &HarloAttribute_Contacts_Contact_CompanyName,
                  &HarloAttribute_Contacts_Contact_Department, &HarloAttribute_Contacts_Contact_JobTitle,
                  &HarloAttribute_Contacts_Contact_Notes})
                FormattingMethods::cleanField(r, k->get());
        return a[0].object;
    });
    add("standardFormatStreetAddresses:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        auto* r = recordOf(a[0].object);
        if (!r) return a[0].object;
        // An address is kept if at least one of these six fields is left after cleaning. Whatever
        // else the record holds does not save it.
        bool any = false;
        for (const ZoConstantString* k :
             {&HarloAttribute_Contacts_StreetAddress_Street, &HarloAttribute_Contacts_StreetAddress_City,
              &HarloAttribute_Contacts_StreetAddress_State, &HarloAttribute_Contacts_StreetAddress_PostalCode,
              &HarloAttribute_Contacts_StreetAddress_Country, &HarloAttribute_Contacts_StreetAddress_CountryCode}) {
            FormattingMethods::cleanField(r, k->get());
            if (r->objectForKey(k->get())) any = true;
        }
        return any ? a[0].object : nullptr;
    });
    add("standardFormatURL:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        auto* r = recordOf(a[0].object);
        return r && !r->objectForKey(HarloAttribute_Contacts_URL_Value.get()) ? nullptr : a[0].object;
    });
    add("standardFormatEMail:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        auto* r = recordOf(a[0].object);
        if (!r) return a[0].object;
        // Cleaning comes first so that blanks around an address do not matter. An address that is
        // then missing, empty or not plain ASCII drops the whole record.
        FormattingMethods::cleanField(r, HarloAttribute_Contacts_EmailAddress_Value.get());
        ZoString* mail = valueIn(r, HarloAttribute_Contacts_EmailAddress_Value);
        if (!mail || mail->length() == 0 || !mail->canBeConvertedToEncoding(ZoASCIIStringEncoding)) {
            QLO_LOG("Dropping illegal email address: %@", r->objectForKey(HarloAttribute_Contacts_EmailAddress_Value.get()));
            return nullptr;
        }
        return a[0].object;
    });
    add("standardFormatPhoneNumber:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        auto* r = recordOf(a[0].object);
        if (!r) return a[0].object;
        // The number is not cleaned here, so a text of blanks still counts as a number.
        return nonEmptyText(r->objectForKey(HarloAttribute_Contacts_PhoneNumber_Value.get())) ? a[0].object : nullptr;
    });
    // Joins the parts of an address into the street field. Missing parts add no separator: street
    // "Elm 4" and postal code "1000" with separator ", " give "Elm 4, 1000".
    add("putFullAddressInStreetField:separator:maxLength:clearItAfter:", {O, O, I, B},
        [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
            auto* r = recordOf(a[0].object);
            if (!r) return a[0].object;
            const ZoConstantString* parts[] = {&HarloAttribute_Contacts_StreetAddress_Street, &HarloAttribute_Contacts_StreetAddress_City,
                                               &HarloAttribute_Contacts_StreetAddress_State, &HarloAttribute_Contacts_StreetAddress_PostalCode,
                                               &HarloAttribute_Contacts_StreetAddress_Country};
            auto joined = ZoMutableString::string();
            ZoString* separator = textOf(a[1].object);
            bool first = true;
            for (auto* k : parts) {
                FormattingMethods::cleanField(r, k->get());
                if (ZoString* v = valueIn(r, *k)) {
                    if (!first && separator) joined->appendString(separator);
                    joined->appendString(v);
                    first = false;
                }
            }
            // The limit must be positive. Zero or less leaves full null and the street is removed,
            // unlike in putCompanyInFirstName, where it means no limit.
            Ref<ZoString> full = a[2].integer > 0 ? cast<ZoString>(FormattingMethods::cut(joined, static_cast<std::int32_t>(a[2].integer), lineFeedModifier())) : nullptr;
            if (full) full = trimmed(full);
            QLO_LOG("[putFullAddressInStreetField] Formatted address: %@", full.get());
            storeOrRemove(r, HarloAttribute_Contacts_StreetAddress_Street, full && full->length() ? full.get() : nullptr);
            // Counting starts at 1 because part 0 is the street that was just written. The country
            // code is not among the parts and stays.
            if (a[3].boolean)
                for (std::size_t i = 1; i < 5; ++i) r->removeObjectForKey(parts[i]->get());
            return a[0].object;
        });
    add("putCompanyInFirstName:removeSpace:clearItAfter:maxLength:", {O, B, B, I}, [](FormattingMethods*, const ZoArguments& a) {
        return putCompanyInFirstName(recordOf(a[0].object), a[1].boolean, a[2].boolean, a[3].integer);
    });
    // The shorter forms fill in what they leave out: no length limit, spaces kept and, in the
    // shortest one, the company cleared.
    add("putCompanyInFirstName:removeSpace:clearItAfter:", {O, B, B}, [](FormattingMethods*, const ZoArguments& a) {
        return putCompanyInFirstName(recordOf(a[0].object), a[1].boolean, a[2].boolean, 0);
    });
    add("putCompanyInFirstName:clearItAfter:", {O, B}, [](FormattingMethods*, const ZoArguments& a) {
        return putCompanyInFirstName(recordOf(a[0].object), false, a[1].boolean, 0);
    });
    add("putCompanyInFirstName:", {O}, [](FormattingMethods*, const ZoArguments& a) {
        return putCompanyInFirstName(recordOf(a[0].object), false, true, 0);
    });
    add("formatContactSonyEricsson:clearCompanyName:removeSemiColon:", {O, B, B},
        [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
            auto* r = recordOf(a[0].object);
            if (!r) return a[0].object;
            // The company is moved before the cleaning, so that a company used as first name loses
            // its commas too.
            putCompanyInFirstName(r, true, a[1].boolean, 0);
            bool semi = a[2].boolean;
            // Both names are written even if the contact had none, as "-"; an empty company is
            // removed instead.
            for (const ZoConstantString* k : {&HarloAttribute_Contacts_Contact_FirstName, &HarloAttribute_Contacts_Contact_LastName})
                storeOrRemove(r, *k, sonyEricssonClean(valueIn(r, *k), semi, true));
            storeOrRemove(r, HarloAttribute_Contacts_Contact_CompanyName,
                          sonyEricssonClean(valueIn(r, HarloAttribute_Contacts_Contact_CompanyName), semi, false));
            return a[0].object;
        });
    add("maxFirstNameAndLastName:length:firstNameFirst:needsLFCount2X:", {O, I, B, B}, [](FormattingMethods*, const ZoArguments& a) {
        return maxFirstNameAndLastName(recordOf(a[0].object), a[1].integer, a[2].boolean, a[3].boolean);
    });
    add("maxFirstNameAndLastName:length:firstNameFirst:", {O, I, B}, [](FormattingMethods*, const ZoArguments& a) {
        return maxFirstNameAndLastName(recordOf(a[0].object), a[1].integer, a[2].boolean, false);
    });
    // A length below 1 would cut below nothing: refused when read.
    for (const char* name : {"maxFirstNameAndLastName:length:firstNameFirst:needsLFCount2X:", "maxFirstNameAndLastName:length:firstNameFirst:"})
        ZoOperations::setCheck(cls, name, [](const ZoArguments& bound) -> const char* {
            return bound.size() > 1 && bound[1].integer < 1 ? "the length must be at least 1" : nullptr;
        });
    // Global operations.
    add("formatContactNokiaSeries40:withMaxDetails:streetAdrIsADetail:", {O, O, B}, [](FormattingMethods*, const ZoArguments& a) {
        auto* n = cast<ZoNumber>(a[1].object.get());
        // The maximum is declared as an object, so it may arrive as a number or as a text.
        // Anything else counts as 0, which empties the counted lists.
        ZoInteger M = n ? n->integerValue() : (textOf(a[1].object) ? textOf(a[1].object)->longLongValue() : 0);
        nokiaSeries40(cast<GenericDataClass>(a[0].object.get()), M, a[2].boolean);
        // The object's lists have been changed in place, so there is no value to hand back.
        return Ref<ZoObject>();
    });
    add("formatContactNokiaSeries40SecondEd:", {O}, [](FormattingMethods*, const ZoArguments& a) {
        // A fixed form of the operation above: five details, with streets among them.
        nokiaSeries40(cast<GenericDataClass>(a[0].object.get()), 5, true);
        return Ref<ZoObject>();
    });
    registerCalendarOperations();
    (void)arg;
}

// Runs the registration during static initialization, so the entries exist before main. The record
// keys are read inside the bodies and not while registering, so the order in which other files set
// up their constants does not matter for them.
[[maybe_unused]] const bool kRegistered = (registerOperations(), true);

}  // namespace

Ref<FormattingMethods> FormattingMethods::initWithDictionary(const ZoDictionary* description, const ZoString* entityName,
                                                             services::QLOActiveService* service, HarloClient* client) {
    // Instances should come from here: one made without setUp has no character sets for the phone
    // number operations.
    auto f = make<FormattingMethods>();
    f->setUp(description, entityName, service, client);
    return f;
}

// Only the client is used. Without one the zone stays null, and the calendar operations fall back
// on the default zone.
void FormattingMethods::setUp(const ZoDictionary*, const ZoString*, services::QLOActiveService*, HarloClient* client) {
    _alljunk = junkCharacterSetWithString(ZoStr("*#"));
    _junkButP = junkCharacterSetWithString(ZoStr("p*#"));
    _phoneTimeZone = client ? engine::currentTimeZone(client) : nullptr;
}

Ref<ZoDictionary> FormattingMethods::recordWithIdentifier(const ZoString* identifier) const {
    // Having no snapshot is treated like an unknown identifier. The answer is a dictionary of
    // records by identifier, not the record itself.
    if (!_snapShot || !identifier) return nullptr;
    return _snapShot->recordsWithIdentifiers(ZoArray::arrayWithObject(const_cast<ZoString*>(identifier)));
}

Ref<ZoDictionary> FormattingMethods::mainRecordFromRelation(const ZoObject* relation) const {
    auto* ids = cast<ZoArray>(const_cast<ZoObject*>(relation));
    // The relation must name exactly one record. An empty or longer list is logged and answered
    // with null, as is a call made before there is a snapshot.
    if (!ids || ids->count() != 1 || !_snapShot) {
        QLO_LOG("strange relation");
        return nullptr;
    }
    auto found = _snapShot->recordsWithIdentifiers(ids);
    // Here the record itself is taken out of the result, so callers can read its fields at once.
    return found ? Ref<ZoDictionary>(cast<ZoDictionary>(found->objectForKey(ids->objectAtIndex(0)))) : nullptr;
}

void FormattingMethods::removeFromString(ZoMutableString* text, const ZoCharacterSet* characters) {
    if (text && characters) base::deleteCharactersFromSet(text, characters);
}

void FormattingMethods::replaceFromString(ZoMutableString* text, const ZoCharacterSet* characters, const ZoString* replacement) {
    // With the last argument true, a run of such characters gives one replacement, not one for
    // each character.
    if (text && characters && replacement) base::replaceCharactersFromSet(text, characters, replacement, true);
}

Ref<ZoCharacterSet> FormattingMethods::junkCharacterSetWithString(const ZoString* kept) {
    // The digits are part of the kept characters in any case. Inverting the set turns it into the
    // characters to remove, so with "*#" the plus sign counts as junk and needs the care taken in
    // removeAllButFirstPlus.
    auto chars = ZoMutableString::stringWithString(ZoStr("0123456789"));
    if (kept) chars->appendString(kept);
    return ZoCharacterSet::characterSetWithCharactersInString(chars)->invertedSet();
}

Ref<ZoString> FormattingMethods::convertPhoneNameToPhoneNumber(const ZoString* text) {
    // One digit for each letter from A to Z, indexed by the distance from A. "1-800-CALL" becomes
    // "1-800-2255"; lower case letters and other characters are copied as they are.
    static const char keypad[] = "22233344455566677778889999";
    std::u16string out;
    for (ZoUInteger i = 0; i < text->length(); ++i) {
        char16_t c = text->characterAtIndex(i);
        out.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(keypad[c - u'A']) : c);
    }
    return ZoString::stringWithCharacters(out.data(), out.size());
}

Ref<ZoString> FormattingMethods::removeAllButFirstPlus(const ZoString* text, const ZoCharacterSet* junk) {
    if (!text) return nullptr;
    auto out = base::qlo_stringByRemovingCharactersFromSet(text, junk);
    // The plus is usually in the junk set and has just been removed, so a leading one is put back:
    // "+49 (30) 1+2" becomes "+493012". Only a plus at the very start counts, so a blank before it
    // loses it.
    if (text->hasPrefix(std::string_view("+")) && !out->hasPrefix(std::string_view("+"))) {
        auto plus = ZoMutableString::stringWithString(ZoStr("+"));
        plus->appendString(out);
        return plus;
    }
    return out;
}

void FormattingMethods::cleanField(ZoMutableDictionary* record, const ZoString* field) {
    auto* value = record ? textOf(record->objectForKey(field)) : nullptr;
    if (!value) return;
    // The pair must be replaced before the single carriage return; the other way round, "\r\n"
    // would turn into two line feeds.
    auto copy = value->stringByReplacingOccurrencesOfString(ZoStr("\r\n"), ZoStr("\n"))
                    ->stringByReplacingOccurrencesOfString(ZoStr("\r"), ZoStr("\n"));
    copy = trimmed(copy);
    // A field with nothing but white space is removed, so after cleaning a text field is either
    // absent or has content.
    if (copy->length() == 0) record->removeObjectForKey(field);
    else record->setObject(copy, const_cast<ZoString*>(field));
}

Ref<ZoObject> FormattingMethods::cut(ZoObject* value, std::int32_t length, const ZoArray* modifiers) {
    // Texts are cut with the modifiers; the URL branch below counts plain characters and ignores
    // them.
    if (auto* s = textOf(value)) return base::qlo_truncationToMaxLength(s, length, modifiers);
    if (auto* url = cast<ZoURL>(value)) {
        Ref<ZoString> absolute = url->absoluteString();
        if (!absolute) return nullptr;
        // A URL is measured by its absolute form, and one that fits comes back as the same object.
        // A negative length counts as 0.
        if (absolute->length() <= static_cast<ZoUInteger>(length < 0 ? 0 : length)) return Ref<ZoObject>(value);
        return ZoURL::URLWithString(absolute->substringToIndex(static_cast<ZoUInteger>(length < 0 ? 0 : length)));
    }
    // Values that are neither text nor URL have no length to limit and pass through, null
    // included.
    return Ref<ZoObject>(value);
}

}  // namespace shaping
