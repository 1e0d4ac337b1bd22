// The base layer's error domains and the texts of their codes.
#include "base/QLOErrorFactory.hpp"

namespace base {

using namespace zo;

// constinit makes the compiler reject any initialiser that would run at startup, so these domains
// can be used from static initialisers in other source files, whatever the initialisation order.
constinit const ZoConstantString QLOAgentErrorDomain("QLOAgentErrorDomain");
constinit const ZoConstantString QLOATErrorDomain("QLOATErrorDomain");
constinit const ZoConstantString QLOChannelErrorDomain("QLOChannelErrorDomain");
constinit const ZoConstantString QLOFileManagerServiceErrorDomain("QLOFileManagerServiceErrorDomain");
constinit const ZoConstantString QLOKerrowErrorDomain("QLOKerrowErrorDomain");
constinit const ZoConstantString QLOTelephonyErrorDomain("QLOTelephonyErrorDomain");
constinit const ZoConstantString QLOGenericErrorDomain("QLOGenericErrorDomain");
constinit const ZoConstantString QLOServiceErrorDomain("QLOServiceErrorDomain");

namespace {

// English keys of one code; null where the code has no such text.
struct Texts {
    // Set only by the synchronization failures 1003 to 1005 in kService; every other row leaves it
    // null.
    const char* E = nullptr;  // error description
    // Does not imply a failure description: the network codes and service code 701 have this text
    // but no F, while 1003 to 1005 have F but not this.
    const char* S = nullptr;  // short failure description
    const char* F = nullptr;  // failure description
    const char* R = nullptr;  // recovery suggestion
    // Every row in the tables below sets this one, so a code that is found has at least a
    // technical text.
    const char* T = nullptr;  // technical description
};

// A code is unique only within its own table. Code 1, for instance, stands in kAgent, kChannel,
// kFiles and kService with four different texts, so the table must be chosen before the code is
// looked up.
struct Row {
    int code;
    Texts texts;
};

// Keeps null as null, so a text that a row leaves out is never looked up and reaches the error as
// missing. Placeholders such as %@ are not filled in here.
Ref<ZoString> loc(const char* key) { return key ? qloLocalizedErrorText(key) : nullptr; }

// Common last step of all the factories: turns the keys of one code into localized texts and
// creates the error. The domain and code go through unchanged, even when t is empty.
Ref<ZoError> build(const ZoString* domain, ZoInteger code, ZoObject* info, ZoError* original,
                   const ZoDictionary* extra, const Texts& t) {
    // Extra comes before info here, the reverse of build's own parameters, and the five texts must
    // stay in the order E, S, F, R, T. Several arguments share a type, so the compiler would not
    // notice two swapped texts.
    return errorWithDomain(domain, code, extra, info, loc(t.E), loc(t.S), loc(t.F), loc(t.R), loc(t.T), original);
}

// Takes the table by reference so that its length N is deduced and new rows need no separate
// count. The result is a copy of the row's five pointers; the strings they point to are literals
// and live as long as the program.
template <std::size_t N>
Texts find(const Row (&rows)[N], ZoInteger code) {
    // Linear search where the first match wins, so a second row with the same code would never be
    // reached.
    for (const Row& r : rows)
        if (r.code == code) return r.texts;
    // An unknown code gives five null texts rather than a failure. For example, find(kAgent, 204)
    // matches no row, and build then still returns an error with code 204 but without texts.
    return {};
}

// Agent protocol.
const Row kAgent[] = {
    {1, {.T = "Agent on phone sent a malformed message."}},
    {100, {.T = "Agent on phone sent an unexpected message body."}},
    {200, {.T = "Agent on phone sent an unexpected message type."}},
    {201, {.T = "Agent on phone sent an unexpected value for message header %@."}},
    {202, {.T = "Agent on phone sent no message while we were expecting one."}},
    {203, {.T = "Agent on phone sent a chunk with an incorrect length."}},
};
// Lists the codes to register for the domain, while kAgent supplies their texts; a new code needs
// an entry in both. The closing 0 marks the end because the array is passed without a length, so 0
// itself cannot serve as a code in such a list.
const int kAgentCodes[] = {1, 100, 200, 201, 202, 203, 0};

// AT commands: three groups share their short, failure and recovery texts.
#define PIN_GROUP .S = "Invalid PIN", .F = "The phone reports that your PIN is invalid.", \
                  .R = "Please check your phone screen and enter your PIN if necessary."
// Like the PIN group, this expands to designated initialisers, which must follow the field order
// of Texts. It therefore has to stand before .T in a row. Code 310 gets the three shared SIM texts
// plus its own technical text "Phone Error (SIM Not Inserted)".
#define SIM_GROUP .S = "SIM error", .F = "The phone reports that your SIM is not working properly.", \
                  .R = "Please check that your SIM is valid and correctly inserted."
// Sets only the short text, so the network codes 331, 332, 2000 and 2001 have no failure
// description and no recovery suggestion.
#define NET_GROUP .S = "No network"
// The strings are lookup keys as well as English text, so rewording one changes the key passed to
// qloLocalizedErrorText. In code 1500 the doubled backslash puts the characters \U2019 into the
// key itself, not an apostrophe.
const Row kAT[] = {
    {300, {.T = "Phone Error (General Failure)"}},
    {301, {.T = "Phone Error (SMS Service Reserved)"}},
    {302, {.T = "Phone Error (Operation not allowed)"}},
    {303, {.T = "Phone Error (Operation not Supported)"}},
    {304, {.T = "Phone Error (Invalid PDU Mode Parameter)"}},
    {305, {.T = "Phone Error (Invalid Text Mode Parameter)"}},
    {310, {SIM_GROUP, .T = "Phone Error (SIM Not Inserted)"}},
    {311, {PIN_GROUP, .T = "Phone Error (SIM PIN Necessary)"}},
    {312, {PIN_GROUP, .T = "Phone Error (PH-SIM PIN Necessary)"}},
    {313, {SIM_GROUP, .T = "Phone Error (SIM Failure)"}},
    {314, {SIM_GROUP, .T = "Phone Error (SIM Busy)"}},
    {315, {SIM_GROUP, .T = "Phone Error (SIM Wrong (Error sent by phone)"}},
    {320, {.T = "Phone Error (Memory failure)"}},
    {321, {.T = "Phone Error (Invalid Memory Index)"}},
    {322, {.S = "Memory Full", .F = "Your phone memory is full.",
           .R = "Please delete some data on your phone and try again.", .T = "Phone Error (Memory Full)"}},
    {330, {.S = "Invalid SMS configuration", .F = "The phone reports an invalid SMS configuration.",
           .R = "Please contact your service provider.", .T = "Phone Error (SMSC Address Unknown)"}},
    {331, {NET_GROUP, .T = "Phone Error (No Network Service)"}},
    {332, {NET_GROUP, .T = "Phone Error (Network Timeout)"}},
    {500, {.T = "Phone Error (Unknown Error)"}},
    {512, {.T = "Phone Error (Manufacturer Specific Error)"}},
    {1000, {.T = "Phone Error (AT Controller shutdown)"}},
    {1001, {.T = "Phone Error (Invalid Response)"}},
    {1002, {.T = "AT Operation to prepare channel has incorrect properties"}},
    {1500, {.T = "AT Command\\U2019s response parse error"}},
    {2000, {NET_GROUP, .T = "Phone Error (No Carrier)"}},
    {2001, {NET_GROUP, .T = "Phone Error (No Answer)"}},
};
#undef PIN_GROUP
#undef SIM_GROUP
#undef NET_GROUP
const int kATCodes[] = {300, 301, 302, 303, 304, 305, 310, 311, 312, 313, 314, 315, 320, 321, 322,
                        330, 331, 332, 500, 512, 1000, 1001, 1500, 2000, 2001, 0};

// Channel to the phone.
const Row kChannel[] = {
    {1, {.S = "Connection closed unexpectedly", .F = "Connection to the phone was closed unexpectedly.",
         .T = "Connection to the phone was closed unexpectedly."}},
    {9, {.S = "Phone not found", .F = "Could not connect to the phone. Phone not found.",
         .R = "Please make sure that your phone is turned on and try again.",
         .T = "Could not connect to the phone. Phone not found."}},
    {10, {.T = "Requested channel with properties (%@) not found"}},
    {11, {.S = "Connection denied", .F = "Could not connect to the phone. Connection was denied.",
          .T = "Could not connect to the phone. Connection was denied."}},
    {12, {.S = "Connection busy",
          .F = "Could not connect to the phone. Another application is already connected to the phone.",
          .R = "Try quitting other applications and try again.",
          .T = "Could not connect to the phone. Another application is already connected to the phone."}},
    {50, {.T = "Some operation on channel was launched while channel was not opened."}},
};
// Same codes as the rows of kChannel, closed by 0; keep the two in step when adding one.
const int kChannelCodes[] = {1, 9, 10, 11, 12, 50, 0};

// Files on the phone.
const Row kFiles[] = {
    {1, {.T = "File access denied."}},
    {2, {.T = "File or directory does not exist."}},
    {3, {.T = "Directory already exists."}},
    {4, {.T = "File or directory is locked."}},
    {5, {.S = "Phone memory full.", .F = "The phone memory or external memory is full.",
         .R = "Please delete some data on the phone and try again.", .T = "Phone memory full."}},
    {100, {.T = "Unexpected error accessing files on phone."}},
};
// Mirrors kFiles, again with 0 as the end mark.
const int kFilesCodes[] = {1, 2, 3, 4, 5, 100, 0};

// Small domains: texts only for these exact pairs.
const Row kKerrow[] = {
    {9000, {.S = "Phone busy",
            .F = "Phone is currently mounted as the disk \\U201C%@\\U201D and could not be ejected.",
            .R = "Try quitting applications and try again.",
            .T = "Phone is currently mounted as the disk \\U201C%@\\U201D and could not be ejected."}},
    {9001, {.S = "Phone busy", .F = "Phone is being updated by Orvida.", .R = "Try again later.",
            .T = "Phone is being updated by Orvida."}},
};
// Code 11001 uses one wording for three fields and has no recovery suggestion.
const Row kTelephony[] = {
    {11000, {.S = "Message send failed", .F = "Failed to send message.",
             .R = "Check the phone network or the message recipient.", .T = "Failed to send message."}},
    {11001, {.S = "Invalid phone number", .F = "Invalid phone number", .T = "Invalid phone number"}},
};
const Row kGeneric[] = {
    {12000, {.T = "Unknown exception."}},
};
// The three small domains need a list each, because every registration call ties its codes to a
// single domain.
const int kKerrowCodes[] = {9000, 9001, 0};
const int kTelephonyCodes[] = {11000, 11001, 0};
const int kGenericCodes[] = {12000, 0};

// Device services.
const Row kService[] = {
    {1, {.T = "Service can\\U2019t become functional"}},
    {2, {.T = "Service was used while it was not required to become functional"}},
    {3, {.T = "Service depends on other missing service with name: %@"}},
    {4, {.S = "Phone is malfunctioning", .F = "The phone seems to be malfunctioning.",
         .R = "Please restart the phone.", .T = "Phone is malfunctioning"}},
    {50, {.T = "Service information in plugin is missing information: %@."}},
    {51, {.T = "Phone can\\U2019t support that service."}},
    {52, {.T = "Service was shutdown."}},
    {200, {.T = "Obex service was requested while some other service was still using it."}},
    {300, {.T = "No matching Operator in database."}},
    {400, {.T = "First message from agent on phone was not the expected Version message."}},
    {401, {.T = "First message\\U2019s body from agent on phone is malformed."}},
    {402, {.S = "Incorrect agent version", .F = "The agent on the phone is too old.",
           .R = "Please update the agent on the phone.", .T = "Incorrect agent version"}},
    {403, {.S = "Agent not found", .F = "The agent could not be found on the phone.",
           .R = "Please reinstall the agent on the phone.", .T = "Agent not found"}},
    {500, {.S = "The cable between the device and computer is disconnected.",
           .F = "The cable between the device and computer is disconnected.", .R = "Please check the phone cable.",
           .T = "The cable between the device and computer is disconnected."}},
    {600, {.S = "Bluetooth not available", .F = "Bluetooth is not available on this computer.",
           .R = "If you have an external bluetooth adapter, please plug it to your computer.",
           .T = "Bluetooth not available"}},
    {601, {.S = "Bluetooth is off", .F = "Bluetooth is turned off on your computer.",
           .R = "Please turn on Bluetooth on your computer and retry.", .T = "Bluetooth is off"}},
    {602, {.T = "Can\\U2019t connect in middle of disconnection process."}},
    {700, {.S = "Memory card not found", .F = "Can\\U2019t find memory card on phone.",
           .R = "Please make sure the memory card is correctly inserted in your phone.",
           .T = "Can\\U2019t find memory card on phone."}},
    {701, {.S = "Phone memory error", .R = "Please restart your phone.", .T = "Error while accessing phone memory."}},
    {1003, {.E = "Contacts synchronization failed",
            .F = "An error occurred while synchronizing your contacts with the phone.",
            .T = "Contacts synchronization failed"}},
    {1004, {.E = "Calendars synchronization failed",
            .F = "An error occurred while synchronizing your calendars with the phone.",
            .T = "Calendars synchronization failed"}},
    {1005, {.E = "Contacts and calendars synchronization failed",
            .F = "An error occurred while synchronizing your contacts and calendars with the phone.",
            .T = "Contacts and calendars synchronization failed"}},
};
// Holds each code of kService once, in table order, before the closing 0.
const int kServiceCodes[] = {1,   2,   3,   4,   50,  51,  52,  200, 300,  400,  401,  402, 403,
                             500, 600, 601, 602, 700, 701, 1003, 1004, 1005, 0};

// Compares the contents, not the addresses, so an equal domain string created elsewhere also
// matches. A null domain matches nothing.
bool sameDomain(const ZoString* a, const ZoConstantString& b) { return a && a->isEqualToString(b.get()); }

}  // namespace

// Defines the class and its defaultFactory, which asks sharedFactory for the instance and names
// the domains it serves. The variable arguments allow more than one domain; they should be the
// same ones the constructor registers codes for.
#define QLO_DEFINE_ERROR_FACTORY(Name, ...)                                                              \
    ZO_DEFINE_CLASS(Name, QLOErrorFactory)                                                               \
    Name* Name::defaultFactory() { return sharedFactory<Name>({__VA_ARGS__}); }

// The pattern for the single-domain factories: the macro names the domain, the constructor
// registers its codes, and qloErrorWithDomain looks up the texts.
QLO_DEFINE_ERROR_FACTORY(QLOAgentErrorFactory, QLOAgentErrorDomain.get())
QLOAgentErrorFactory::QLOAgentErrorFactory() { registerErrorCodesAsNullTerminatedIntArray(kAgentCodes, QLOAgentErrorDomain); }
// The table is picked by the class, not by the domain argument, which is only passed on. A foreign
// domain would still get agent texts if its code happened to match, so callers must bring errors
// to the factory of their domain.
Ref<ZoError> QLOAgentErrorFactory::qloErrorWithDomain(const ZoString* domain, ZoInteger code, ZoObject* info,
                                                      ZoError* original, const ZoDictionary* extra) {
    return build(domain, code, info, original, extra, find(kAgent, code));
}

QLO_DEFINE_ERROR_FACTORY(QLOATErrorFactory, QLOATErrorDomain.get())
QLOATErrorFactory::QLOATErrorFactory() { registerErrorCodesAsNullTerminatedIntArray(kATCodes, QLOATErrorDomain); }
Ref<ZoError> QLOATErrorFactory::qloErrorWithDomain(const ZoString* domain, ZoInteger code, ZoObject* info,
                                                   ZoError* original, const ZoDictionary* extra) {
    // Code 322 finds a row with all texts but E, while 300 finds one with just the technical text;
    // the rest are passed on as null.
    return build(domain, code, info, original, extra, find(kAT, code));
}

QLO_DEFINE_ERROR_FACTORY(QLOChannelErrorFactory, QLOChannelErrorDomain.get())
QLOChannelErrorFactory::QLOChannelErrorFactory() {
    // Registration happens in the constructor, so these codes become known only once the factory
    // object is created.
    registerErrorCodesAsNullTerminatedIntArray(kChannelCodes, QLOChannelErrorDomain);
}
Ref<ZoError> QLOChannelErrorFactory::qloErrorWithDomain(const ZoString* domain, ZoInteger code, ZoObject* info,
                                                        ZoError* original, const ZoDictionary* extra) {
    // For code 10 the text still contains %@ at this point; info travels beside it as a separate
    // argument.
    return build(domain, code, info, original, extra, find(kChannel, code));
}

QLO_DEFINE_ERROR_FACTORY(QLOFileManagerErrorFactory, QLOFileManagerServiceErrorDomain.get())
QLOFileManagerErrorFactory::QLOFileManagerErrorFactory() {
    // The class name lacks the word Service that the domain constant has; this call and the macro
    // above must both use the same constant.
    registerErrorCodesAsNullTerminatedIntArray(kFilesCodes, QLOFileManagerServiceErrorDomain);
}
Ref<ZoError> QLOFileManagerErrorFactory::qloErrorWithDomain(const ZoString* domain, ZoInteger code, ZoObject* info,
                                                            ZoError* original, const ZoDictionary* extra) {
    return build(domain, code, info, original, extra, find(kFiles, code));
}

// One factory for three domains, so that each small table does not need a class of its own.
QLO_DEFINE_ERROR_FACTORY(QLOMiscErrorFactory, QLOKerrowErrorDomain.get(), QLOTelephonyErrorDomain.get(),
                         QLOGenericErrorDomain.get())
QLOMiscErrorFactory::QLOMiscErrorFactory() {
    // The three calls must cover the same domains as the macro arguments above and the branches in
    // qloErrorWithDomain; a fourth domain has to be added in all three places.
    registerErrorCodesAsNullTerminatedIntArray(kKerrowCodes, QLOKerrowErrorDomain);
    registerErrorCodesAsNullTerminatedIntArray(kTelephonyCodes, QLOTelephonyErrorDomain);
    registerErrorCodesAsNullTerminatedIntArray(kGenericCodes, QLOGenericErrorDomain);
}
// Unlike the other factories, this one looks at the domain first, since a code has a text only
// together with its own domain. Telephony with 11000 gives "Failed to send message.", but
// telephony with 12000 gives no texts, although kGeneric has a row for 12000.
Ref<ZoError> QLOMiscErrorFactory::qloErrorWithDomain(const ZoString* domain, ZoInteger code, ZoObject* info,
                                                     ZoError* original, const ZoDictionary* extra) {
    // Starts with all texts null and stays so if the domain is null or none of the three; the
    // error is still built with the caller's domain and code.
    Texts t;
    if (sameDomain(domain, QLOKerrowErrorDomain)) t = find(kKerrow, code);
    else if (sameDomain(domain, QLOTelephonyErrorDomain)) t = find(kTelephony, code);
    else if (sameDomain(domain, QLOGenericErrorDomain)) t = find(kGeneric, code);
    return build(domain, code, info, original, extra, t);
}

QLO_DEFINE_ERROR_FACTORY(QLOServiceErrorFactory, QLOServiceErrorDomain.get())
QLOServiceErrorFactory::QLOServiceErrorFactory() {
    // Registers the whole range of service codes, from 1 up to the synchronization failures, under
    // one domain.
    registerErrorCodesAsNullTerminatedIntArray(kServiceCodes, QLOServiceErrorDomain);
}
Ref<ZoError> QLOServiceErrorFactory::qloErrorWithDomain(const ZoString* domain, ZoInteger code, ZoObject* info,
                                                        ZoError* original, const ZoDictionary* extra) {
    // Code 1003 is one of the few that yield an error description here, with a failure and a
    // technical text but no short text or recovery suggestion.
    return build(domain, code, info, original, extra, find(kService, code));
}

}  // namespace base
