/*
 * Turns a crash report file into the body of a multipart form. crashReportFromFile reads the
 * report into a dictionary, crashReportFormFields picks and names the values to send, and
 * crashReportFormBody writes them between boundary lines. Missing values travel as null fields and
 * are dropped only when the body is written. Text that could upset the form's line structure is
 * sent as base64, which keeps the field contents ASCII.
 */
#include "CrashReportForm.hpp"

#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace crashcopy {

using namespace zo;

namespace {

// UTF-8 with every character that cannot be converted (a lone surrogate)
// as a space.
std::string utf8Lossy(const ZoString* text) {
    std::string out;
    const ZoUInteger n = text->length();
    for (ZoUInteger i = 0; i < n; ++i) {
        uint32_t c = text->characterAtIndex(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            const uint32_t low = text->characterAtIndex(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins a surrogate pair into one character and steps over its second half: D83D
                // and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = ' ';
        uint8_t buf[4];
        int32_t at = 0;
        UBool error = false;
        U8_APPEND(buf, at, 4, static_cast<UChar32>(c), error);
        if (error) out += ' ';
        else out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(at));
    }
    return out;
}

// Text may go into the form unencoded only if it is ASCII, has no line ends and does not contain
// the boundary, which a reader would take for the end of the part. A null or empty boundary is not
// searched for.
bool plainText(const ZoString* text, const ZoString* boundary) {
    const ZoUInteger n = text->length();
    for (ZoUInteger i = 0; i < n; ++i) {
        const ZoUnichar c = text->characterAtIndex(i);
        if (c > 0x7F || c == '\r' || c == '\n') return false;
    }
    return !boundary || boundary->length() == 0 || text->rangeOfString(boundary).location == ZoNotFound;
}

// The text of a field value; numbers as their decimal text.
Ref<ZoString> textOf(const ZoObject* value) {
    // Values other than strings and numbers give null, and appendTextFormField then leaves the
    // field out.
    if (auto* s = cast<ZoString>(const_cast<ZoObject*>(value))) return ZoString::stringWithString(s);
    if (auto* n = cast<ZoNumber>(const_cast<ZoObject*>(value))) return n->stringValue();
    return nullptr;
}

}  // namespace

// Strings are encoded from their UTF-8 bytes and data from its bytes as they are. Other types,
// numbers included, give null, while an empty value gives an empty string.
Ref<ZoString> base64StringFromValue(const ZoObject* value) {
    std::string bytes;
    if (auto* s = cast<ZoString>(const_cast<ZoObject*>(value))) {
        bytes = utf8Lossy(s);
    } else if (auto* d = cast<ZoData>(const_cast<ZoObject*>(value))) {
        bytes.assign(reinterpret_cast<const char*>(d->bytes()), d->length());
    } else {
        return nullptr;
    }
    // Four characters for every started group of three bytes, plus one for the terminating zero
    // EVP_EncodeBlock writes. Five bytes make two groups, so 9 places are reserved and the resize
    // below leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return ZoStr(out);
}

// Expects boundaryLine complete with its leading dashes and line end. The empty line after the
// last header separates headers from content; a value that cannot be encoded leaves the content
// empty.
void appendBase64FormField(ZoMutableString* body, const ZoString* name, const ZoObject* value,
                           const ZoString* boundaryLine) {
    body->appendString(boundaryLine);
    body->appendFormat("Content-Disposition: form-data; name=\"%@\"\r\n", name);
    body->appendString(std::string_view("Content-Type: text/plain\r\n"));
    body->appendString(std::string_view("Content-Transfer-Encoding: base64\r\n\r\n"));
    if (Ref<ZoString> encoded = base64StringFromValue(value)) body->appendString(encoded);
    body->appendString(std::string_view("\r\n"));
}

void appendTextFormField(ZoMutableString* body, const ZoString* name, const ZoObject* value,
                         const ZoString* boundaryLine) {
    Ref<ZoString> text = textOf(value);
    if (!text) return;
    // The boundary itself, without its line end and leading dashes.
    Ref<ZoString> boundary = boundaryLine->stringByReplacingOccurrencesOfString(ZoStr("\r\n"), ZoStr(""));
    // Only the two dashes added for the line are cut, so a boundary that itself starts with dashes
    // keeps them.
    if (boundary->hasPrefix(std::string_view("--"))) boundary = boundary->substringFromIndex(2);
    if (!plainText(text, boundary)) {
        // Passes the converted text and not the value, because base64StringFromValue does not take
        // numbers.
        appendBase64FormField(body, name, text, boundaryLine);
        return;
    }
    body->appendString(boundaryLine);
    body->appendFormat("Content-Disposition: form-data; name=\"%@\"\r\n", name);
    body->appendString(std::string_view("Content-Type: text/plain\r\n\r\n"));
    body->appendString(text);
    body->appendString(std::string_view("\r\n"));
}

// Every field is listed, with a null value where nothing was found. The report comes first;
// systemInfo fills in only for the fields fetched through orInfo. Either dictionary may be null.
std::vector<CrashReportFormField> crashReportFormFields(const ZoDictionary* report, const ZoDictionary* systemInfo) {
    auto get = [&](const char* key) -> Ref<ZoObject> { return report ? report->objectForKey(key) : nullptr; };
    auto orInfo = [&](const char* key) -> Ref<ZoObject> {
        Ref<ZoObject> v = get(key);
        if (!v && systemInfo) v = systemInfo->objectForKey(key);
        return v;
    };
    std::vector<CrashReportFormField> f;
    Ref<ZoObject> os = get("os_version");
    // Remembered before the fallback fills os in, because crc_version depends on where the version
    // was found: 3.0 for os_version in the report, 2.0 in all other cases.
    const bool hadOS = static_cast<bool>(os);
    if (!os) os = get("SysInfoOSVersionKey");
    f.push_back({"os_version", os, false});
    f.push_back({"crc_version", ZoStr(hadOS ? "3.0" : "2.0"), false});
    Ref<ZoObject> host = get("host_os_version");
    f.push_back({"host_os_version", host ? host : Ref<ZoObject>(ZoStr("OS:Windows;OSBuild:Unk.;OSMajorVersion:-1;OSMinorVersion:-1;")),
                 false});
    f.push_back({"orvida_version", get("orvida_version"), false});
    f.push_back({"machine_config", orInfo("SysInfoMachineConfigKey"), false});
    f.push_back({"crashreporter_key", orInfo("SysInfoCrashReporterKey"), false});
    Ref<ZoObject> bug = get("bug_type");
    // A number becomes its decimal text here, so 109 and "109" give the same field.
    f.push_back({"bug_type", bug ? Ref<ZoObject>(textOf(bug)) : nullptr, false});
    Ref<ZoObject> app = get("name");
    f.push_back({"app_name", app ? app : Ref<ZoObject>(ZoStr("UnknownApp")), false});
    f.push_back({"restore_payload_version", get("restore_payload_version"), false});
    f.push_back({"restore_error", get("restore_error"), false});
    Ref<ZoObject> page = get("description");
    // The identifier is put on a line of its own before the description, and only when both are
    // present.
    if (page && get("system_ID"))
        page = ZoString::stringWithFormat("System ID: %@\n%@", get("system_ID"), page);
    f.push_back({"page_source", page, true});
    // Marked for base64 like the page source. That route also accepts data values, which the plain
    // text route would drop.
    f.push_back({"system_profile", orInfo("SysInfoSystemProfileKey"), true});
    return f;
}

namespace {

// A JSON value as a property-list value; none for what has no such form.
Ref<ZoObject> fromJSON(const nlohmann::json& v) {
    if (v.is_string()) return ZoStr(v.get<std::string>());
    if (v.is_boolean()) return ZoNumber::numberWithBool(v.get<bool>());
    // Integers must be tested before the general number test, which is true for them too and would
    // turn them into doubles.
    if (v.is_number_integer()) return ZoNumber::numberWithLongLong(v.get<long long>());
    if (v.is_number()) return ZoNumber::numberWithDouble(v.get<double>());
    return nullptr;
}

// The first line is a JSON object whose entries become the report's keys; everything after it
// becomes the description. Parsing is told not to throw, so a broken header arrives as a value
// that is no object. Arrays, nested objects and nulls in the header are left out.
Ref<ZoMutableDictionary> ipsReport(const std::string& bytes, std::string* why) {
    const std::size_t end = bytes.find('\n');
    const std::string header = bytes.substr(0, end);
    nlohmann::json fields = nlohmann::json::parse(header, nullptr, false);
    if (!fields.is_object()) {
        if (why) *why = "the first line is no JSON object";
        return nullptr;
    }
    auto report = ZoMutableDictionary::dictionary();
    for (auto& [key, value] : fields.items())
        if (Ref<ZoObject> v = fromJSON(value)) report->setObject(v, ZoStr(key));
    // Without a line end the whole file was the header, and the description is empty but still
    // present.
    const std::string text = end == std::string::npos ? std::string() : bytes.substr(end + 1);
    Ref<ZoString> description = ZoString::stringWithBytes(text.data(), text.size(), ZoUTF8StringEncoding);
    if (!description) {
        // Broken UTF-8: what is whole is kept.
        std::string clean;
        const auto* b = reinterpret_cast<const uint8_t*>(text.data());
        const int32_t n = static_cast<int32_t>(text.size());
        for (int32_t i = 0; i < n;) {
            const int32_t start = i;
            UChar32 c = 0;
            // Moves i past one character or one broken sequence and makes c negative for the
            // latter, so the bytes 'a', FF, 'b' leave "ab".
            U8_NEXT(b, i, n, c);
            if (c >= 0) clean.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
        description = ZoStr(clean);
    }
    // Set after the header's entries, so the text of the file replaces a description key in the
    // header.
    report->setObject(description, "description");
    return report;
}

}  // namespace

// Gives null on failure and puts the reason in why, which may itself be null. A report that is
// returned has both a bug type and a description.
Ref<ZoDictionary> crashReportFromFile(const ZoString* path, std::string* why) {
    Ref<ZoError> error;
    Ref<ZoData> data = path ? ZoData::dataWithContentsOfFile(path, &error) : nullptr;
    if (!data) {
        if (why) *why = "the file cannot be read";
        return nullptr;
    }
    const std::string bytes(reinterpret_cast<const char*>(data->bytes()), data->length());
    Ref<ZoMutableDictionary> report;
    // The file's ending alone picks the format; everything else is read as a property list.
    if (path->hasSuffix(std::string_view(".ips"))) {
        report = ipsReport(bytes, why);
    } else {
        Ref<ZoObject> plist =
            ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListMutableContainers, nullptr, &error);
        // A property list whose top level is no dictionary becomes null here and is reported as
        // not valid.
        report = cast<ZoMutableDictionary>(plist);
        if (!report && why) *why = "not a valid plist";
    }
    if (!report) return nullptr;
    if (!report->objectForKey("bug_type")) {
        if (why) *why = "No bug type specified";
        return nullptr;
    }
    if (!report->objectForKey("description")) {
        if (why) *why = "No description specified";
        return nullptr;
    }
    return report;
}

// The number is rounded to a whole one, so 1234.6 ends in 1235, and equal values of t give equal
// boundaries.
Ref<ZoString> crashReportFormBoundary(double t) {
    char text[96];
    std::snprintf(text, sizeof text, "Ostrel-Multipart-Form-Message-%.0f", t);
    return ZoStr(text);
}

std::string crashReportFormBody(const std::vector<CrashReportFormField>& fields, const ZoString* boundary) {
    Ref<ZoString> dashes = ZoString::stringWithFormat("--%@", boundary);
    Ref<ZoString> line = ZoString::stringWithFormat("%@\r\n", dashes);
    auto body = ZoMutableString::string();
    for (const auto& field : fields) {
        // A missing value leaves out the whole part instead of sending an empty one.
        if (!field.value) continue;
        if (field.base64) appendBase64FormField(body, ZoStr(field.name), field.value, line);
        else appendTextFormField(body, ZoStr(field.name), field.value, line);
    }
    // The dashes after the boundary mark the end of the form: boundary X closes with --X--.
    body->appendFormat("%@--\r\n", dashes);
    std::string out;
    const ZoUInteger n = body->length();
    out.reserve(n);
    for (ZoUInteger i = 0; i < n; ++i) {
        const ZoUnichar c = body->characterAtIndex(i);
        // Field contents are ASCII by now, so the question mark can only replace characters from a
        // field name or the boundary.
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace crashcopy
