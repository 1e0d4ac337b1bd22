#pragma once
// The multipart form a crash report is submitted as: its twelve fields in
// order, each a text part or a base64 part, between boundary lines.
#include <string>
#include <utility>
#include <vector>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace crashcopy {

// Text values to UTF-8 bytes (an unconvertible character a space), byte
// values as they are; standard base64 without line breaks. None for any
// other value.
zo::Ref<zo::ZoString> base64StringFromValue(const zo::ZoObject* value);

// A text part. A value that is not plain ASCII, or that holds CR, LF or the
// boundary (device text must not make parts of its own), goes as a base64
// part instead.
void appendTextFormField(zo::ZoMutableString* body, const zo::ZoString* name, const zo::ZoObject* value,
                         const zo::ZoString* boundaryLine);
void appendBase64FormField(zo::ZoMutableString* body, const zo::ZoString* name, const zo::ZoObject* value,
                           const zo::ZoString* boundaryLine);

struct CrashReportFormField {
    const char* name;
    zo::Ref<zo::ZoObject> value;  // none: left out
    bool base64;
};

// The twelve fields of a report dictionary, in the form's order.
std::vector<CrashReportFormField> crashReportFormFields(const zo::ZoDictionary* report,
                                                        const zo::ZoDictionary* systemInfo);
// The report a file holds, ready for its form: a property-list dictionary,
// or the ".ips" form a restore log becomes (a JSON header line whose
// entries are the fields, then the text, which is the "description").
// None, with the reason, when it cannot be read or parsed, or has no
// "bug_type" or no "description" (result code 4).
zo::Ref<zo::ZoDictionary> crashReportFromFile(const zo::ZoString* path, std::string* why);

// "Ostrel-Multipart-Form-Message-%.0f" with t (seconds since 2001).
zo::Ref<zo::ZoString> crashReportFormBoundary(double t);
// The body as bytes: ASCII, "?" for anything else.
std::string crashReportFormBody(const std::vector<CrashReportFormField>& fields, const zo::ZoString* boundary);

}  // namespace crashcopy
