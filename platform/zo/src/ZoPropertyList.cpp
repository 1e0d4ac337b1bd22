/*
 * Front door for reading and writing property lists: it checks the arguments, picks the XML or
 * binary code by format or by the data's first bytes, and passes errors back. The file functions
 * and the two that report an error string are thin layers over dataWithPropertyList and
 * propertyListWithData. Also here are the validity check, the ZoUID basics, and the error and
 * calendar helpers in plist_detail.
 */
#include "zo/ZoPropertyList.hpp"

#include <cstdarg>
#include <cstring>

#include "zo/ZoArray.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoString.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoUID, ZoObject)

Ref<ZoString> ZoUID::description() const {
    return ZoString::stringWithFormat("<ZoUID %p [%p]>{value = %llu}", static_cast<const void*>(this),
                                      static_cast<const void*>(this), static_cast<unsigned long long>(v_));
}

bool ZoUID::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const ZoUID*>(other);
    return o && o->v_ == v_;
}

namespace plist_detail {


Ref<ZoError> error(ZoInteger code, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Ref<ZoString> text = ZoString::stringWithFormatV(format, ap);
    va_end(ap);
    return ZoError::errorWithDescription(ZoBaseErrorDomain, code, text);
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March,
// which puts the leap day at the end. For 2000-03-01: era 5, everything within the era 0, so 5 *
// 146097 - 719468 = 11017.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February belong to the year that began the March before.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1 and year 399 of it, where plain division
    // would give era 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February 11. (153 * month + 2) / 5 is the number of days before that
    // month: 31 for April. The -3 is converted to unsigned and wraps, which still yields m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same eras and March-based years.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days so that dividing by 365 gives the year. The last term is for the
    // era's final day: 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Day 30 gives month 0, so 31 March; day 31 gives 157 / 153 = 1, so 1 April.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Undoes the shift: January and February go back to the following calendar year.
    y += m <= 2;
}

}  // namespace plist_detail

namespace {

bool validFor(const ZoObject* o, ZoPropertyListFormat format, int depth) {
    // The depth limit also ends the walk down a container that holds itself.
    if (!o || depth > ZoPropertyListSerialization::kMaxDepth) return false;
    if (dynamic_cast<const ZoString*>(o) || dynamic_cast<const ZoNumber*>(o) || dynamic_cast<const ZoData*>(o) ||
        dynamic_cast<const ZoDate*>(o))
        return true;
    // A ZoUID is valid only in the binary format.
    if (dynamic_cast<const ZoUID*>(o)) return format == ZoPropertyListBinaryFormat_v1_0;
    if (auto* a = dynamic_cast<const ZoArray*>(o)) {
        for (auto& e : *a)
            if (!validFor(e.get(), format, depth + 1)) return false;
        return true;
    }
    if (auto* d = dynamic_cast<const ZoDictionary*>(o)) {
        bool ok = true;
        d->forEachUnsafe([&](ZoObject* k, ZoObject* v) {
            // The walk has no early exit here, so after the first bad entry the others are passed
            // over unchecked. Keys must be strings.
            if (ok && (!dynamic_cast<ZoString*>(k) || !validFor(v, format, depth + 1))) ok = false;
        });
        return ok;
    }
    return false;
}

}  // namespace

bool ZoPropertyListSerialization::propertyListIsValidForFormat(const ZoObject* plist, ZoPropertyListFormat format) {
    if (format != ZoPropertyListXMLFormat_v1_0 && format != ZoPropertyListBinaryFormat_v1_0) return false;
    return validFor(plist, format, 0);
}

// The unnamed options argument is ignored. propertyListIsValidForFormat is not called first:
// unsuitable objects are left to the writers to report.
Ref<ZoData> ZoPropertyListSerialization::dataWithPropertyList(const ZoObject* plist, ZoPropertyListFormat format,
                                                              ZoUInteger, Ref<ZoError>* error) {
    if (!plist) {
        ZoSetError(error, plist_detail::error(ZoPropertyListWriteInvalidError, "Property list is nil"));
        return nullptr;
    }
    switch (format) {
        case ZoPropertyListXMLFormat_v1_0: return plist_detail::writeXML(plist, error);
        case ZoPropertyListBinaryFormat_v1_0: return plist_detail::writeBinary(plist, error);
        default:
            ZoSetError(error, plist_detail::error(ZoPropertyListWriteInvalidError,
                                                  "Property list format %llu cannot be written",
                                                  static_cast<unsigned long long>(format)));
            return nullptr;
    }
}

Ref<ZoObject> ZoPropertyListSerialization::propertyListWithData(const ZoData* data,
                                                                ZoPropertyListMutabilityOptions options,
                                                                ZoPropertyListFormat* format, Ref<ZoError>* error) {
    if (!data || data->length() == 0) {
        ZoSetError(error, plist_detail::error(ZoPropertyListReadCorruptError, "Cannot parse a nil or zero-length data"));
        return nullptr;
    }
    if (data->length() > kMaxBytes) {
        ZoSetError(error, plist_detail::error(ZoPropertyListReadCorruptError, "The property list is larger than %llu bytes",
                                              static_cast<unsigned long long>(kMaxBytes)));
        return nullptr;
    }
    // Seven characters are compared, so another "bplist0" version also goes to readBinary, which
    // insists on "bplist00" and reports the header, instead of being parsed as XML. The length
    // test keeps the comparison inside the data.
    if (data->length() >= 8 && std::memcmp(data->bytes(), "bplist0", 7) == 0) {
        if (format) *format = ZoPropertyListBinaryFormat_v1_0;
        return plist_detail::readBinary(data, options, error);
    }
    // The format is stored before parsing, so the caller gets it even if the read then fails.
    if (format) *format = ZoPropertyListXMLFormat_v1_0;
    return plist_detail::readXML(data, options, error);
}

Ref<ZoData> ZoPropertyListSerialization::dataFromPropertyList(const ZoObject* plist, ZoPropertyListFormat format,
                                                              Ref<ZoString>* errorString) {
    Ref<ZoError> e;
    auto d = dataWithPropertyList(plist, format, 0, &e);
    // The string is written only on failure; after a success it keeps what the caller had in it.
    if (!d && errorString) *errorString = e ? e->localizedDescription() : nullptr;
    return d;
}

Ref<ZoObject> ZoPropertyListSerialization::propertyListFromData(const ZoData* data,
                                                                ZoPropertyListMutabilityOptions options,
                                                                ZoPropertyListFormat* format,
                                                                Ref<ZoString>* errorString) {
    Ref<ZoError> e;
    auto p = propertyListWithData(data, options, format, &e);
    if (!p && errorString) *errorString = e ? e->localizedDescription() : nullptr;
    return p;
}

Ref<ZoObject> ZoPropertyListSerialization::propertyListWithContentsOfFile(const ZoString* path,
                                                                          ZoPropertyListMutabilityOptions options,
                                                                          Ref<ZoError>* error) {
    auto data = ZoData::dataWithContentsOfFile(path, error);
    if (!data) return nullptr;
    // The caller does not learn which format the file was in.
    return propertyListWithData(data, options, nullptr, error);
}

bool ZoPropertyListSerialization::writePropertyListToFile(const ZoObject* plist, const ZoString* path,
                                                          ZoPropertyListFormat format, bool atomically,
                                                          Ref<ZoError>* error) {
    auto data = dataWithPropertyList(plist, format, 0, error);
    // When the list cannot be encoded, writeToFile is not called, so a file already at the path is
    // left alone.
    return data && data->writeToFile(path, atomically, error);
}

}  // namespace zo
