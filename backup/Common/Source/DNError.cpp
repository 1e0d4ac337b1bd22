/*
 * Makes, classifies and describes errors of DNErrorDomain, and maps their codes to the smaller set
 * the tool answers with. The classifiers share one domain test, so a null error or one from
 * another domain never matches them. The second half turns an error into text or into a plain
 * dictionary and back. It follows underlying errors recursively, so nested causes are carried
 * along.
 */
#include "DNError.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "DNLog.hpp"
#include "zo/ZoDictionary.hpp"

namespace dunmarch {

using namespace zo;

const ZoConstantString DNErrorDomain("DNErrorDomain");
const ZoConstantString kDNUnderlyingErrorsKey("kDNUnderlyingErrorsKey");
const ZoConstantString kDNErrorDateKey("kDNErrorDateKey");
const ZoConstantString kDNBuildVersionKey("BuildVersion");

// Translates a backup code into the tool's code, for example 105 into -36. A code without an entry
// is logged and becomes -1, so an unknown failure is never taken for success.
std::int32_t sorrindelCodeForBackupCode(ZoInteger code) {
    switch (code) {
    case 0: return 0;
    case 22: return -39;
    case 25: return -44;
    case 104: return -41;
    case 105: return -36;
    case 106: return -40;
    case 200: return -10;
    case 201: return -2;
    case 202: return -21;
    case 203: return -43;
    case 204: return -32;
    case 205: return -42;
    case 207: return -31;
    case 208: return -35;
    case 211: return -37;
    case 212: return -38;
    default:
        DNLog(4, "No Sorrindel error code defined for error code: %d", static_cast<int>(code));
        return -1;
    }
}

// Compares the domain by its text, and answers false for a null error or a null domain.
static bool inDomain(const ZoError* e) { return e && e->domain() && e->domain()->isEqualToString(DNErrorDomain.utf8()); }

std::int32_t sorrindelCodeForError(const ZoError* error) {
    // No error means success. An error from another domain becomes -1, because its number would
    // mean something else in the table.
    if (!error) return 0;
    if (!inDomain(error)) {
        DNLog(4, "Can't convert non-Dunmarch error to Sorrindel error code: %s", error->description()->UTF8String());
        return -1;
    }
    return sorrindelCodeForBackupCode(error->code());
}

// -31 is what code 207 maps to, so this agrees with isUnexpectedErrorCode on the backup side. A
// change to one needs the same change to the other and to the table.
bool isFailureCode(std::int32_t toolCode) { return toolCode != 0 && toolCode != -31; }

bool DNError::isUnexpectedErrorCode(ZoInteger code) { return code != 0 && code != 207; }

// Tells by a fixed list of codes; one that is not listed counts as lasting.
bool DNError::isTransientError(const ZoError* error) {
    if (!inDomain(error)) return false;
    switch (error->code()) {
    case 17: case 19: case 20: case 105: case 106: case 202: case 208: case 217: case 218: case 219:
    case 220: case 247: case 300: case 302: case 304: case 305: case 308: case 310: case 556: case 557:
        return true;
    default:
        return false;
    }
}

bool DNError::isCancelledError(const ZoError* error) {
    if (!inDomain(error)) return false;
    ZoInteger c = error->code();
    // The range is wider than the transient list: 217 to 220 are in both, while 221 to 224 are
    // cancelled but not transient.
    return c == 202 || (c >= 217 && c <= 224);
}

bool DNError::isCancelledQuorvatActivityDeferredError(const ZoError* error) {
    const ZoError* e = error;
    // Looks through one cancelled wrapper only. The cause may then be null, which isError answers
    // with false.
    if (isError(e, DNErrorCancelled)) e = e->underlyingError();
    return isError(e, DNErrorActivityDeferred);
}

bool DNError::isError(const ZoError* error, ZoInteger code) { return inDomain(error) && error->code() == code; }

bool DNError::isError(const ZoError* error, std::initializer_list<ZoInteger> codes) {
    if (!inDomain(error)) return false;
    bool first = true;
    for (ZoInteger c : codes) {
        // A 0 ends the list unless it comes first, where it is a code to compare. {0, 202} tests
        // both, while {202, 0, 208} stops before 208.
        if (c == 0 && !first) break;
        if (error->code() == c) return true;
        first = false;
    }
    return false;
}

Ref<ZoError> DNError::errorWithCode(ZoInteger code, const ZoString* description) {
    return ZoError::errorWithDescription(DNErrorDomain.get(), code, description);
}

Ref<ZoError> DNError::errorWithCodeFormat(ZoInteger code, const char* format, ...) {
    va_list a;
    va_start(a, format);
    va_list b;
    // The first vsnprintf only measures, but it uses up its argument list, so the second needs a
    // copy taken beforehand.
    va_copy(b, a);
    int n = std::vsnprintf(nullptr, 0, format, a);
    va_end(a);
    // The measured length leaves out the terminator, hence one more. If measuring fails, the
    // buffer has room for the terminator alone.
    std::vector<char> buf(n > 0 ? static_cast<std::size_t>(n) + 1 : 1);
    std::vsnprintf(buf.data(), buf.size(), format, b);
    va_end(b);
    return errorWithCode(code, ZoString::stringWithUTF8String(buf.data()).get());
}

Ref<ZoError> DNError::errorWithCode(ZoInteger code, const ZoError* underlying, const ZoString* description) {
    auto info = ZoMutableDictionary::dictionary();
    // A key is set only when there is a value, so readers can tell an absent description or cause
    // by a null lookup. The casts are needed because the dictionary takes non-const objects.
    if (description) info->setObject(const_cast<ZoString*>(description), ZoLocalizedDescriptionKey.get());
    if (underlying) info->setObject(const_cast<ZoError*>(underlying), ZoUnderlyingErrorKey.get());
    return ZoError::errorWithDomain(DNErrorDomain.get(), code, info.get());
}

// Like the overload above, but records a file path instead of a cause.
Ref<ZoError> DNError::errorWithCode(ZoInteger code, const ZoString* path, const ZoString* description) {
    auto info = ZoMutableDictionary::dictionary();
    if (description) info->setObject(const_cast<ZoString*>(description), ZoLocalizedDescriptionKey.get());
    if (path) info->setObject(const_cast<ZoString*>(path), ZoFilePathErrorKey.get());
    return ZoError::errorWithDomain(DNErrorDomain.get(), code, info.get());
}

}  // namespace dunmarch

#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoURL.hpp"

namespace dunmarch {

using namespace zo;

const ZoConstantString DNURLErrorKey("ZoURLErrorKey");

namespace {

using Describe = Ref<ZoString> (*)(const ZoError*);

// Fits the two-argument describer to the one-argument Describe type, with paths switched on.
Ref<ZoString> describeFull(const ZoError* e) { return DNErrorText::descriptionForError(e, true); }

// The first three descriptions, "..." after them when there are more.
Ref<ZoString> formatErrors(const ZoArray* errors, Describe describe) {
    // Null stands for "no list", and the callers then leave the section out; an empty list still
    // gives "[]". Five errors give three descriptions and "...". An element that is not an error
    // is described as "(null)".
    if (!errors) return nullptr;
    auto parts = ZoMutableArray::array();
    for (ZoUInteger i = 0; i < errors->count() && i < 3; ++i)
        parts->addObject(describe(dynamic_cast<ZoError*>(errors->objectAtIndex(i))).get());
    if (errors->count() > 3) parts->addObject(ZoStr("...").get());
    return DNErrorText::describeObject(parts.get());
}

}  // namespace

// Renders containers recursively and tries the types in turn, falling back on the object's own
// description. Strings are put in quotes, and data becomes lowercase hex: the bytes 0A FF give
// "0aff".
Ref<ZoString> DNErrorText::describeObject(const ZoObject* o) {
    if (!o) return ZoStr("(null)");
    std::string s;
    if (auto* a = dynamic_cast<const ZoArray*>(o)) {
        s = "[";
        for (ZoUInteger i = 0; i < a->count(); ++i) s += (i ? ", " : "") + describeObject(a->objectAtIndex(i))->utf8();
        return ZoStr(s + "]");
    }
    if (auto* d = dynamic_cast<const ZoData*>(o)) {
        static const char* h = "0123456789abcdef";
        for (ZoUInteger i = 0; i < d->length(); ++i) {
            s += h[d->bytes()[i] >> 4];
            s += h[d->bytes()[i] & 15];
        }
        return ZoStr(s);
    }
    if (auto* d = dynamic_cast<const ZoDictionary*>(o)) {
        s = "{";
        bool first = true;
        for (const auto& e : d->entries()) {
            // Entries without a key are skipped, so a flag and not an index decides about the
            // comma; otherwise a skipped first entry would leave a leading one.
            if (!e.key) continue;
            s += (first ? "" : ", ") + e.key->description()->utf8() + ": " + describeObject(e.value.get())->utf8();
            first = false;
        }
        return ZoStr(s + "}");
    }
    if (auto* set = dynamic_cast<const ZoSet*>(o)) {
        s = "{";
        Ref<ZoArray> all = set->allObjects();
        for (ZoUInteger i = 0; i < all->count(); ++i) s += (i ? ", " : "") + describeObject(all->objectAtIndex(i))->utf8();
        return ZoStr(s + "}");
    }
    if (auto* str = dynamic_cast<const ZoString*>(o)) return ZoStr("\"" + str->utf8() + "\"");
    return o->description();
}

// Gives only domains and codes, such as "DNErrorDomain(202)", and leaves out description texts,
// paths and URLs. The same holds for the nested errors, since it describes them with itself.
Ref<ZoString> DNErrorText::loggableDescriptionForError(const ZoError* e) {
    if (!e) return ZoStr("(null)");
    std::string s = (e->domain() ? e->domain()->utf8() : "(null)") + "(" + std::to_string(e->code()) + ")";
    if (const ZoError* u = e->underlyingError()) s += " Underlying error: " + loggableDescriptionForError(u)->utf8();
    if (Ref<ZoString> list = formatErrors(dynamic_cast<ZoArray*>(e->userInfo()->objectForKey(kDNUnderlyingErrorsKey.get())),
                                          &DNErrorText::loggableDescriptionForError))
        s += " Underlying Backup errors: " + list->utf8();
    return ZoStr(s);
}

// With paths on, code 202 with the text "Stopped" and the path "/a" reads: Stopped at path "/a"
// (DNErrorDomain/202).
Ref<ZoString> DNErrorText::descriptionForError(const ZoError* e, bool paths) {
    if (!e) return ZoStr("(null)");
    ZoDictionary* info = e->userInfo();
    auto* text = dynamic_cast<ZoString*>(info->objectForKey(ZoLocalizedDescriptionKey.get()));
    std::string s = text ? text->utf8() : "Unknown error";
    if (paths) {
        if (auto* p = dynamic_cast<ZoString*>(info->objectForKey(ZoFilePathErrorKey.get()))) s += " at path \"" + p->utf8() + "\"";
        if (auto* u = dynamic_cast<ZoURL*>(info->objectForKey(DNURLErrorKey.get())))
            s += " for URL \"" + u->absoluteString()->utf8() + "\"";
    }
    s += " (" + (e->domain() ? e->domain()->utf8() : "(null)") + "/" + std::to_string(e->code()) + ")";
    // The paths flag covers the outermost error only; underlying ones are described with their
    // paths.
    if (const ZoError* u = e->underlyingError()) s += ". Underlying error: " + descriptionForError(u, true)->utf8() + ".";
    if (Ref<ZoString> list = formatErrors(dynamic_cast<ZoArray*>(info->objectForKey("kQuispErrorUnderlyingErrorArrayKey")),
                                          &describeFull))
        s += ". Underlying Quisp errors: " + list->utf8() + ".";
    return ZoStr(s);
}

// Writes the error under fixed plain keys that errorWithDictionaryRepresentation reads back. A
// null error gives an empty dictionary, which reads back as null because it has no domain.
Ref<ZoDictionary> DNErrorText::dictionaryRepresentationForError(const ZoError* e, bool multi) {
    auto d = ZoMutableDictionary::dictionary();
    if (!e) return d;
    ZoDictionary* info = e->userInfo();
    d->setObject(e->domain() ? static_cast<ZoObject*>(e->domain()) : ZoStr("").get(), "domain");
    d->setObject(ZoNumber::numberWithInteger(e->code()).get(), "code");
    if (auto* t = info->objectForKey(ZoLocalizedDescriptionKey.get())) d->setObject(t, "localizedDescription");
    if (auto* p = info->objectForKey(ZoFilePathErrorKey.get())) d->setObject(p, "filePath");
    // Stored as text and parsed again when read back.
    if (auto* u = dynamic_cast<ZoURL*>(info->objectForKey(DNURLErrorKey.get()))) d->setObject(u->absoluteString().get(), "URL");
    if (const ZoError* u = e->underlyingError()) d->setObject(dictionaryRepresentationForError(u, multi).get(), "underlyingError");
    // Without multi the list is left out, though the single underlying error is still written.
    if (multi)
        if (auto* list = dynamic_cast<ZoArray*>(info->objectForKey(kDNUnderlyingErrorsKey.get()))) {
            auto out = ZoMutableArray::array();
            for (ZoUInteger i = 0; i < list->count(); ++i)
                if (auto* x = dynamic_cast<ZoError*>(list->objectAtIndex(i)))
                    out->addObject(dictionaryRepresentationForError(x, true).get());
            d->setObject(out.get(), "underlyingErrors");
        }
    if (auto* date = info->objectForKey(kDNErrorDateKey.get())) d->setObject(date, "date");
    if (auto* b = info->objectForKey(kDNBuildVersionKey.get())) d->setObject(b, "BuildVersion");
    return d;
}

// Domain and code are required, and without them the result is null. An optional value of the
// wrong type is dropped and the rest is still used.
Ref<ZoError> DNErrorText::errorWithDictionaryRepresentation(const ZoDictionary* d, bool multi) {
    if (!d) return nullptr;
    auto* domain = dynamic_cast<ZoString*>(d->objectForKey("domain"));
    if (!domain) return nullptr;
    ZoObject* c = d->objectForKey("code");
    ZoInteger code;
    if (auto* n = dynamic_cast<ZoNumber*>(c)) code = n->longLongValue();
    else if (auto* s = dynamic_cast<ZoString*>(c)) code = static_cast<ZoInteger>(std::strtoll(s->UTF8String(), nullptr, 10));
    else return nullptr;
    auto info = ZoMutableDictionary::dictionary();
    if (auto* t = dynamic_cast<ZoString*>(d->objectForKey("localizedDescription"))) info->setObject(t, ZoLocalizedDescriptionKey.get());
    if (auto* p = dynamic_cast<ZoString*>(d->objectForKey("filePath"))) info->setObject(p, ZoFilePathErrorKey.get());
    if (auto* u = dynamic_cast<ZoString*>(d->objectForKey("URL")))
        if (Ref<ZoURL> url = ZoURL::URLWithString(u)) info->setObject(url.get(), DNURLErrorKey.get());
    if (auto* u = dynamic_cast<ZoDictionary*>(d->objectForKey("underlyingError")))
        if (Ref<ZoError> ue = errorWithDictionaryRepresentation(u, multi)) info->setObject(ue.get(), ZoUnderlyingErrorKey.get());
    if (auto* date = dynamic_cast<ZoDate*>(d->objectForKey("date"))) info->setObject(date, kDNErrorDateKey.get());
    if (auto* b = dynamic_cast<ZoString*>(d->objectForKey("BuildVersion"))) info->setObject(b, kDNBuildVersionKey.get());
    ZoObject* many = d->objectForKey("underlyingErrors");
    if (!many) {
        // An absent list becomes an empty one, so loggableDescriptionForError shows "[]" for such
        // an error. A value that is not an array sets no list at all.
        info->setObject(ZoArray::array().get(), kDNUnderlyingErrorsKey.get());
    } else if (auto* list = dynamic_cast<ZoArray*>(many)) {
        auto out = ZoMutableArray::array();
        for (ZoUInteger i = 0; i < list->count(); ++i) {
            auto* x = dynamic_cast<ZoDictionary*>(list->objectAtIndex(i));
            // An element that is not a dictionary ends the reading, and the errors before it are
            // kept. A dictionary that cannot be rebuilt is only skipped.
            if (!x) break;
            if (Ref<ZoError> xe = errorWithDictionaryRepresentation(x, true)) out->addObject(xe.get());
        }
        info->setObject(out.get(), kDNUnderlyingErrorsKey.get());
    }
    return ZoError::errorWithDomain(domain, code, info.get());
}

}  // namespace dunmarch
