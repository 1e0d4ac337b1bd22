/*
 * Supplies the user-visible texts for numbered errors in the sync error domain and keeps foreign
 * errors from leaving that domain. syncErrorTexts() is handed to the shared error factory as a
 * callback, so the texts for a code are looked up when the callback runs, not when it is
 * installed. Installation happens once, either while static objects are set up or on the first
 * call that needs it. The two functions at the end work on finished errors: one moves an error
 * into the sync domain under a given code, the other tests for a domain and code together.
 */
#include "engine/QLOSyncErrors.hpp"

#include <mutex>

#include "base/ZoError_QLO.hpp"

using namespace zo;
using base::qloLocalizedErrorText;
using Kind = base::QLOSyncErrorFactory::Kind;

namespace engine {

namespace {

// Made once; the English text stands when the table has none.
struct Prepared {
    Ref<ZoString> communicationErrorA = qloLocalizedErrorText("Communication error");
    Ref<ZoString> communicationErrorB = qloLocalizedErrorText("Communication error");
    Ref<ZoString> communicationSentence =
        qloLocalizedErrorText("An communication error occurred during the synchronization.");
};

const Prepared& prepared() {
    // Built on first use, and the language makes that first use thread-safe. The object is never
    // deleted, so its texts stay valid even for code that runs while other static objects are
    // being destroyed.
    static const Prepared* p = new Prepared;  // for the process
    return *p;
}

// The English sentence is the lookup key as well as the fallback, so changing its wording here
// also changes which table entry is found.
Ref<ZoString> L(const char* english) { return qloLocalizedErrorText(english); }

// Picks one of three wordings and looks up only the chosen one. Both leaves the switch and shares
// the final return with any value outside the enumeration, so the result is always a text.
Ref<ZoString> byKind(Kind kind, const char* contacts, const char* calendars, const char* both) {
    switch (kind) {
        case Kind::Contacts: return L(contacts);
        case Kind::Calendars: return L(calendars);
        case Kind::Both: break;
    }
    return L(both);
}

// Shared by the plain refusal (5000) and by the failed deletion, addition, modification and send
// (6000 to 6002 and 7000), which keeps their long text identical.
Ref<ZoString> refusedFailure(Kind kind) {
    return byKind(kind,
                  "The phone could not store some of your contacts. The following contacts will not be synchronized:",
                  "The phone could not store some of your calendar events. The following events will not be "
                  "synchronized:",
                  "The phone could not store some of your contacts and calendar events. The following contacts "
                  "and events will not be synchronized:");
}

// The same text twice: technical and short failure description.
void both(base::QLOSyncErrorTexts& t, Ref<ZoString> text) {
    // Fills two fields only. Callers that also want failure, recovery or description set those
    // afterwards.
    t.technical = text;
    t.shortFailure = text;
}

// The framework unreachable (1001, 1002) share their other texts.
void serverTexts(base::QLOSyncErrorTexts& t) {
    t.shortFailure = L("Error while talking to the Tressel Server");
    t.failure = L("An error occurred while talk the Tressel Server on your computer.");
    t.recovery = L("If this error occurs again, you might need to restart your computer.");
}

// Initialising this constant installs the callback during static initialisation, before anyone
// calls into this code. The comma expression throws away the call and leaves true. Only a function
// pointer is stored at that point, so no text is looked up that early.
const bool kInstalled = (useSyncErrorTexts(), true);

}  // namespace

// Starts from empty texts and fills just the fields a code has wording for, so a reader of the
// result must cope with unset ones: 1006, for example, sets technical alone. The kind matters only
// for the 4001, 4003, 4005, 5000, 6000 to 6002 and 7000 cases, and original only for 3000.
base::QLOSyncErrorTexts syncErrorTexts(ZoInteger code, Kind kind, ZoError* original) {
    base::QLOSyncErrorTexts t;
    switch (code) {
        case 1000:
            t.technical = L("An exception occurred while synchronizing.");
            t.shortFailure = L("Internal error");
            break;
        case 1001:
            t.technical = L("Cannot get changes from the TresselServer, the session may have been canceled.");
            serverTexts(t);
            break;
        case 1002:
            t.technical = L("Cannot connect to the sync server");
            serverTexts(t);
            break;
        case 1003: both(t, L("No dataclass to sync")); break;
        case 1004: {
            // The %@ stays in the text as returned; this function has no list of data names to put
            // there. One string serves all four descriptive fields, so the placeholder appears in
            // each of them.
            auto text = L("Synchronization of the following data is disabled on your phone: %@. Please enable them "
                          "on your phone, or disable them in Harlo.");
            both(t, text);
            t.failure = text;
            t.description = text;
            break;
        }
        case 1005:
            both(t, L("Synchronization canceled"));
            t.failure = L("Synchronization has been canceled.");
            break;
        case 1006: t.technical = L("Cannot register the phone for synchronization."); break;
        case 1007: t.technical = L("Phone is already registered for synchronization."); break;
        case 1008: both(t, L("Phone is already synchronizing.")); break;
        case 1009:
            both(t, L("Synchronization canceled on device"));
            t.failure = L("Synchronization has been canceled on device.");
            break;
        case 1500:
            // Not localised.
            t.technical = ZoStr("The replayer is activated.  Deactivate it to perform regular sync.");
            break;
        case 3000: {
            // The original error's own description, unchanged.
            ZoString* own = original ? base::errorDescription(original) : nullptr;
            both(t, own ? Ref<ZoString>(own) : L("Could not connect to the phone"));
            t.failure = L("Connection to the phone failed.");
            t.recovery = L("Please make sure that your phone is turned on. If this error occurs again, please restart "
                           "your phone.");
            break;
        }
        case 4001:
            // For the three lost-connection cases 4001, 4003 and 4005 the technical text is the
            // same for every kind, while the short and long texts name contacts, calendars or
            // both.
            t.technical = L("Delete failed");
            t.shortFailure = byKind(kind, "Error while erasing contacts", "Error while erasing calendar events",
                                    "Error while erasing contacts and calendar events");
            t.failure = byKind(kind, "The connection to the phone was lost while erasing all the contacts on the phone.",
                               "The connection to the phone was lost while erasing all the calendar events on the phone.",
                               "The connection to the phone was lost while erasing all the contacts and calendar "
                               "events on the phone.");
            break;
        case 4003:
            t.technical = L("The connection was lost while getting some records from the phone.");
            t.shortFailure = byKind(kind, "Error while getting all contacts.", "Error while getting all calendar.",
                                    "Error while getting all contacts and calendars.");
            t.failure = byKind(kind, "The connection to the phone was lost while getting all the contacts from the phone.",
                               "The connection to the phone was lost while getting all the calendar from the phone.",
                               "The connection to the phone was lost while getting all the contacts and events from "
                               "the phone.");
            break;
        case 4005:
            t.technical = L("The connection was lost while deleting some records on the phone.");
            t.shortFailure = byKind(kind, "Error while erasing some contacts", "Error while erasing some calendar events",
                                    "Error while erasing some contacts and calendar events");
            t.failure = byKind(kind, "The connection to the phone was lost while erasing some contacts on the phone.",
                               "The connection to the phone was lost while erasing some calendar events on the phone.",
                               "The connection to the phone was lost while erasing some contacts and calendar events "
                               "on the phone.");
            break;
        case 4010:
            t.technical = L("Protocol error while talking to the phone");
            t.shortFailure = prepared().communicationSentence;
            t.failure = prepared().communicationErrorA;
            break;
        case 4019:
            t.technical = L("Negotiation with the phone failed.");
            t.shortFailure = L("Phone is busy");
            t.failure = L("Device is not available or synchronization was canceled. Close dialogs and applications on "
                          "the phone and try again.");
            break;
        case 4020:
            // Set first because technical copies it on the next statement. Case 4021 does the same
            // the other way round, so in each the two fields hold one text and the order of the
            // assignments matters.
            t.failure = L("There was an error pushing some changes to the phone. The synchronization may have been "
                          "canceled on the phone.");
            t.technical = t.failure;
            t.shortFailure = prepared().communicationErrorB;
            break;
        case 4021:
            t.technical = L("There was an error getting data from the phone. The synchronization may have been "
                            "canceled on the phone.");
            t.shortFailure = prepared().communicationErrorB;
            t.failure = t.technical;
            break;
        case 4242:
            // Sets the technical and short texts to the general communication error; the long text
            // below is what tells a lost connection apart.
            both(t, prepared().communicationErrorB);
            t.failure = L("The connection was lost while talking to the phone.");
            break;
        case 5000:
            both(t, byKind(kind, "Phone refused some contacts", "Phone refused some calendar events",
                           "Phone refused some contacts or calendar events"));
            t.failure = refusedFailure(kind);
            break;
        case 6000:
        case 6001:
        case 6002:
        case 7000:
            // Four codes share this branch and differ only in the technical and short text. With
            // code 6001 and Kind::Contacts, for instance, both say that the addition failed,
            // failure is the contacts refusal text, and the code field becomes 5000.
            both(t, L(code == 6000   ? "The phone failed to handle the deletion"
                      : code == 6001 ? "The phone failed to handle the addition"
                      : code == 6002 ? "The phone failed to handle the modification"
                                     : "Change can\\U2019t be send to the phone"));
            t.failure = refusedFailure(kind);
            t.code = 5000;  // told apart from a plain refusal only by their texts
            break;
        case 9000:
            both(t, L("Phone Memory full"));
            t.failure = L("The phone memory is full.");
            t.recovery = L("Please delete some data on your phone or change the filtering options and synchronize "
                           "again.");
            break;
        case 9001:
            both(t, L("Phone's address book full"));
            t.failure = L("The phone's address book is full.");
            t.recovery = L("Reduce the number of contacts that you're trying to sync, or delete some contacts on your "
                           "phone. Then try syncing again.");
            break;
        case 9002:
        case 9004:
            both(t, L("Phone's calendar is full"));
            t.failure = L("Your phone's calendar is full.");
            t.recovery = L("Reduce the number of events that you're trying to sync, or delete some events on your "
                           "phone. Then try syncing again.");
            break;
        case 9003:
            both(t, L("Phone's task is full"));
            t.failure = L("Your phone's task is full.");
            t.recovery = L("Reduce the number of tasks that you're trying to sync, or delete some tasks on your phone. "
                           "Then try syncing again.");
            break;
        case 9500:
            both(t, L("Forbidden modification made on the phone"));
            // As with 1004, the %@ is returned unfilled.
            t.failure = L("Changing %@ on the phone is not allowed. These changes have been ignored:");
            break;
        default:
            // An unknown code yields the empty texts from the top of the function rather than an
            // error.
            break;
    }
    return t;
}

// May be called from anywhere and as often as wanted. The flag is local to the function, so it is
// ready even when the call comes from the initialiser of kInstalled above.
void useSyncErrorTexts() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)kInstalled;
        // Runs once per process; a thread that arrives meanwhile waits until the callback is set.
        base::QLOSyncErrorFactory::setTextsForCode(&syncErrorTexts);
    });
}

// Makes sure the caller ends up with an error that is not foreign. With no error at all it still
// creates one with the given code, so call it only once a failure is known. A newly made error
// does not carry the old one along; whatever should survive has to go into additionalInfo.
Ref<ZoError> reinterpretOnSyncDomainWithCode(ZoError* error, ZoInteger code, ZoObject* additionalInfo) {
    useSyncErrorTexts();
    if (error) {
        const bool sync = error->domain() && error->domain()->isEqualToString(QLOSyncErrorDomain.get());
        // A sync error is already specific and is kept, and an abort must stay recognisable as
        // one. Code 4010, the general protocol error, is the exception and gives way to the
        // caller's code: asked for 4020, a sync error 4010 becomes 4020, while a sync error 9000
        // comes back unchanged.
        if ((sync && error->code() != 4010) || base::isAbortError(error)) return error;
    }
    return base::qloErrorWithDomain(QLOSyncErrorDomain, code, additionalInfo);
}

// The domain is compared as well because another domain may use the same number. A null error or
// one without a domain matches nothing.
bool isSyncErrorMatchingCode(const ZoError* error, ZoInteger code) {
    return error && error->code() == code && error->domain() &&
           error->domain()->isEqualToString(QLOSyncErrorDomain.get());
}

}  // namespace engine
