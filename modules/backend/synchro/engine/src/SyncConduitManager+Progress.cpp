// Progress and status posted through the transport, the session kept alive
// (pinged at most once a minute), the per-data-class counts of what the
// device accepted, the reports kept for the end-of-sync text, and the stack
// of timers.

#include "engine/SyncConduitManager.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoError_QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace engine {

// The text of each constant is the same as its identifier. Some serve as keys of the posted
// dictionaries, such as HarloClientCurrentPhase, and others as values under such a key, such as
// HarloClientConnectingPhase.
constinit const ZoConstantString HarloClientSyncNotification("HarloClientSyncNotification");
constinit const ZoConstantString HarloClientCurrentPhase("HarloClientCurrentPhase");
constinit const ZoConstantString HarloClientDataClassSyncing("HarloClientDataClassSyncing");
constinit const ZoConstantString HarloClientDataClassProgressionPhase("HarloClientDataClassProgressionPhase");
constinit const ZoConstantString HarloClientDoingResetPhase("HarloClientDoingResetPhase");
constinit const ZoConstantString HarloClientPercentProgressionPhase("HarloClientPercentProgressionPhase");
constinit const ZoConstantString HarloClientByteProgressionPhase("HarloClientByteProgressionPhase");
constinit const ZoConstantString HarloClientRecordProgressionPhase("HarloClientRecordProgressionPhase");
constinit const ZoConstantString HarloClientStatus("HarloClientStatus");
constinit const ZoConstantString QLOSyncStatusLogKey("QLOSyncStatusLogKey");
constinit const ZoConstantString HarloClientConnectingPhase("HarloClientConnectingPhase");
constinit const ZoConstantString HarloClientDownloadingPhase("HarloClientDownloadingPhase");
constinit const ZoConstantString HarloClientMinglingPhase("HarloClientMinglingPhase");
constinit const ZoConstantString HarloClientUploadingPhase("HarloClientUploadingPhase");
constinit const ZoConstantString HarloClientDisconnectingPhase("HarloClientDisconnectingPhase");
// These three are the keys of the small dictionary that phoneAcceptedAdditions stores for a data
// class in _statusReport.
constinit const ZoConstantString QLOSyncStatusAdded("QLOSyncStatusAdded");
constinit const ZoConstantString QLOSyncStatusModified("QLOSyncStatusModified");
constinit const ZoConstantString QLOSyncStatusDeleted("QLOSyncStatusDeleted");
// Key in the info of error 5000, telling whether the list of titles beside it was cut.
constinit const ZoConstantString QLORecordListTooBig("QLORecordListTooBig");

void SyncConduitManager::notifyWithDictionary(ZoDictionary* dictionary) {
    syncTransport()->notifyWithName(HarloClientSyncNotification, dictionary);
}

// The notifyUI variants all end here. The phase and the progress are in each dictionary; the data
// class, the list and the reset flag are there only when given, so a receiver has to test for the
// key. A call of notifyUIPercent with the connecting phase and 0 posts two entries: the phase
// under HarloClientCurrentPhase and 0 under HarloClientPercentProgressionPhase.
void SyncConduitManager::notifyUIDataClassProgressProgressTypeDoingResetDataClasses(
    const ZoString* phase, const ZoString* dataClass, float progress, const ZoString* progressType, bool doingReset,
    const ZoArray* dataClasses) {
    QLO_ASSERT_MSG(_harloClient, "condition \"%s\" failed", "_harloClient");
    QLO_ASSERT_MSG(phase, "condition \"%s\" failed", "currentPhase");
    // A reset concerns one data class, so the flag makes no sense without its name.
    QLO_ASSERT_MSG(!doingReset || dataClass, "condition \"%s\" failed", "!doingReset || (doingReset && dataClass != nil)");
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(const_cast<ZoString*>(phase), HarloClientCurrentPhase.get());
    // The progress type is the key here, not a value: the key under which the number is found
    // tells how to read it.
    info->setObject(ZoNumber::numberWithFloat(progress), const_cast<ZoString*>(progressType));
    if (dataClasses) info->setObject(const_cast<ZoArray*>(dataClasses), HarloClientDataClassSyncing.get());
    if (dataClass) info->setObject(const_cast<ZoString*>(dataClass), HarloClientDataClassProgressionPhase.get());
    if (doingReset) info->setObject(ZoNumber::yes(), HarloClientDoingResetPhase.get());
    QLO_ASSERT_MSG(_transport, "condition \"%s\" failed", "_transport");
    // Progress is what drives the keep-alive: while nothing is posted through this method, it
    // sends no ping either. The session is pinged before the post.
    pingTressel();
    notifyWithDictionary(info);
}

void SyncConduitManager::notifyUIDataClassPercentDoingResetDataClasses(const ZoString* phase, const ZoString* dataClass,
                                                                       float percent, bool doingReset,
                                                                       const ZoArray* dataClasses) {
    notifyUIDataClassProgressProgressTypeDoingResetDataClasses(phase, dataClass, percent,
                                                               HarloClientPercentProgressionPhase, doingReset, dataClasses);
}

void SyncConduitManager::notifyUIDataClassPercentDoingReset(const ZoString* phase, const ZoString* dataClass,
                                                            float percent, bool doingReset) {
    notifyUIDataClassPercentDoingResetDataClasses(phase, dataClass, percent, doingReset, nullptr);
}

void SyncConduitManager::notifyUIDataClassPercent(const ZoString* phase, const ZoString* dataClass, float percent) {
    notifyUIDataClassPercentDoingReset(phase, dataClass, percent, false);
}

// For progress that concerns several classes at once: the list is sent and the single data class
// is left out.
void SyncConduitManager::notifyUIPercentDataClasses(const ZoString* phase, float percent, const ZoArray* dataClasses) {
    notifyUIDataClassPercentDoingResetDataClasses(phase, nullptr, percent, false, dataClasses);
}

void SyncConduitManager::notifyUIPercent(const ZoString* phase, float percent) {
    notifyUIDataClassPercentDoingResetDataClasses(phase, nullptr, percent, false, nullptr);
}

// A phase posted without a number starts at 0 percent.
void SyncConduitManager::notifyUI(const ZoString* phase) { notifyUIPercent(phase, 0); }

// Posts the start of the upload once, however many times it is called while data is written to the
// device. Without the flag each call would put the progress back to 0. The pull phase clears the
// flag when its loop over the data classes ends.
void SyncConduitManager::setActivityToPushingToPhonePhase() {
    if (_pushingToPhone) return;
    _pushingToPhone = true;
    notifyUI(HarloClientUploadingPhase);
}

void SyncConduitManager::pingTressel() {
    auto date = now();
    // With no earlier date the first call pings at once. A gap of exactly 60 seconds is still too
    // short; 60.5 passes.
    if (_lastPingDate && date->timeIntervalSinceDate(_lastPingDate) <= 60) return;
    // Without a session there is nothing to keep alive; a session that has
    // no ping is asked again at the next notification.
    if (!_harloSession || !_harloSession->respondsToSelector("ping")) return;
    _harloSession->performSelector("ping");
    // Stored after the ping has returned, so one that throws does not count and the next
    // notification tries again. The date itself was taken before the ping.
    _lastPingDate = date;
}

// Status text travels under the same notification name as progress, with QLOSyncStatusLogKey in
// the place of the phase to tell them apart. It does not go through the progress method, so it
// does not ping the session.
void SyncConduitManager::setHarloStatus(const ZoString* status) {
    auto info = ZoDictionary::dictionaryWithPairs(
        {{HarloClientCurrentPhase.get(), QLOSyncStatusLogKey.get()}, {HarloClientStatus.get(), const_cast<ZoString*>(status)}});
    notifyWithDictionary(info);
}

// Keeps the accepted counts for the report and posts the share of the sent changes that was
// accepted. The sent counts are used for that percentage only and are not stored.
void SyncConduitManager::phoneAcceptedAdditions(std::int32_t acceptedAdditions, std::int32_t sentAdditions,
                                                std::int32_t acceptedModifications, std::int32_t sentModifications,
                                                std::int32_t acceptedDeletions, std::int32_t sentDeletions,
                                                const ZoString* standardDataClass) {
    // Made at the first report, so statusReport() answers null until then.
    if (!_statusReport) _statusReport = ZoMutableDictionary::dictionary();
    auto entry = ZoMutableDictionary::dictionary();
    entry->setObject(ZoNumber::numberWithInt(acceptedAdditions), QLOSyncStatusAdded.get());
    entry->setObject(ZoNumber::numberWithInt(acceptedModifications), QLOSyncStatusModified.get());
    entry->setObject(ZoNumber::numberWithInt(acceptedDeletions), QLOSyncStatusDeleted.get());
    // A second report for the same data class replaces the first; the counts are not added up.
    _statusReport->setObject(entry, const_cast<ZoString*>(standardDataClass));
    QLO_LOG("add = %d, mod = %d, del = %d for %@", acceptedAdditions, acceptedModifications, acceptedDeletions,
            standardDataClass);
    // Each count becomes a float before the sum, which keeps large counts from overflowing an
    // int32 and the division below from being an integer one. With 10, 5 and 5 sent and 8, 4 and 3
    // accepted, 15 / 20 posts 75.
    const float sent = static_cast<float>(sentAdditions) + static_cast<float>(sentModifications) +
                       static_cast<float>(sentDeletions);
    const float accepted = static_cast<float>(acceptedAdditions) + static_cast<float>(acceptedModifications) +
                           static_cast<float>(acceptedDeletions);
    // Nothing sent is all of it accepted.
    notifyUIDataClassPercent(HarloClientUploadingPhase, standardDataClass, sent > 0 ? accepted / sent * 100.0f : 100.0f);
}

ZoDictionary* SyncConduitManager::statusReport() const {
    QLO_LOG("report = %@", _statusReport.get());
    return _statusReport;
}

// Keeps one warning for each code, the first that came: a record type that fails a hundred times
// with one code gives one line in the final text. The key is the code alone, without the domain.
void SyncConduitManager::reportWarning(ZoError* warning) {
    if (!warning) {
        QLO_LOG("ho, no warning");
        return;
    }
    if (!_warnings) _warnings = ZoMutableDictionary::dictionary();
    auto code = ZoNumber::numberWithInteger(warning->code());
    if (!_warnings->objectForKey(code)) _warnings->setObject(warning, code);
}

namespace {
// Adds the title to the list of its type, in order of arrival and with duplicates kept. The table
// comes in by reference because the first title has to create it in the caller's member.
void appendTitle(Ref<ZoMutableDictionary>& table, const ZoString* title, const ZoString* type) {
    if (!table) table = ZoMutableDictionary::dictionary();
    auto* list = cast<ZoMutableArray>(table->objectForKey(type));
    if (!list) {
        auto made = ZoMutableArray::array();
        // The table gets the array before made goes out of scope, since list is only a plain
        // pointer to it.
        table->setObject(made, const_cast<ZoString*>(type));
        list = made;
    }
    list->addObject(const_cast<ZoString*>(title));
}
}  // namespace

void SyncConduitManager::reportRefusal(const ZoString* title, const ZoString* type) {
    // The type is a key and the title an element of a list, so neither can be null.
    if (!title || !type) {
        QLO_LOG("refusal without a title or a type: %@ %@", title, type);
        return;
    }
    appendTitle(_refusals, title, type);
}

// Kept in a table apart from the refusals, because localizedWarnings() writes the two as separate
// sections with different error codes.
void SyncConduitManager::reportACLViolation(const ZoString* title, const ZoString* type) {
    if (!title || !type) {
        QLO_LOG("ACL violation without a title or a type: %@ %@", title, type);
        return;
    }
    appendTitle(_aclViolation, title, type);
}

namespace {

// Titles listed for one type before the rest is only counted.
constexpr ZoUInteger kTitlesShown = 5;

// The ", and %d more." text with the count put in. Only "%d" and "%%" are
// read: a translation is a resource, never a format.
Ref<ZoString> moreText(ZoUInteger more) {
    // The key is also the English text, used as it is when there is no bundle.
    Ref<ZoString> key = ZoStr(", and %d more.");
    ZoBundle* bundle = SyncConduitManager::bundle();
    Ref<ZoString> format = bundle ? bundle->localizedStringForKey(key, nullptr, ZoStr("Synchro")) : key;
    const std::string text = format->utf8();
    std::string out;
    // With 3 as the count, ", and %d more." becomes ", and 3 more.". Other sequences such as "%s"
    // are copied unchanged. Going byte by byte leaves UTF-8 text whole, since a percent sign is
    // never part of a longer character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound test comes before the look at the next byte, so a percent sign at the very end
        // is copied like any other character.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'd') {
            out += std::to_string(more);
            ++i;
        } else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += text[i];
        }
    }
    return ZoStr(out);
}

// Starts the section of the refusals or of the forbidden changes: a line
// feed after what is there, or the text made empty, and one more.
void beginSection(Ref<ZoMutableString>& text) {
    // Warnings end without a line feed, so the two added here leave one blank line after them.
    // When no text exists yet, the section starts with a single line feed.
    if (text)
        text->appendString("\n");
    else
        text = ZoMutableString::string();
    text->appendString("\n");
}

void appendLine(ZoMutableString* text, ZoError* error, const ZoString* titles) {
    ZoString* failure = base::failureDescription(error);
    // The titles are passed as an argument, so a percent sign in one of them is not read as a
    // format.
    text->appendFormat("%@ %@ %@\n", ZoStr("\xE2\x80\xA2").get(), failure, titles);
}

}  // namespace

// Seven titles a to g give "a, b, c, d, e, and 2 more." in English and set tooBig. Exactly five
// are listed in full with no suffix. A null or empty array gives an empty string.
Ref<ZoString> SyncConduitManager::_displayListOfTitles(const ZoArray* titles, bool* tooBig) const {
    const ZoUInteger count = titles ? titles->count() : 0;
    const bool cut = count > kTitlesShown;
    auto shown = ZoMutableArray::array();
    for (ZoUInteger i = 0; i < count && i < kTitlesShown; ++i) shown->addObject(titles->objectAtIndex(i));
    Ref<ZoString> suffix = cut ? moreText(count - kTitlesShown) : ZoStr("");
    // Written for both outcomes, so the caller need not preset it; callers that do not care pass
    // null.
    if (tooBig) *tooBig = cut;
    return ZoString::stringWithFormat("%@%@", shown->componentsJoinedByString(ZoStr(", ")).get(), suffix.get());
}

// Builds the text from the warnings, then the refusals, then the forbidden changes. It is created
// by the first part that has something to say, so a null answer means there is nothing to report.
Ref<ZoString> SyncConduitManager::localizedWarnings() const {
    Ref<ZoMutableString> text;
    if (_warnings && _warnings->count() != 0) {
        text = ZoMutableString::string();
        ZoUInteger index = 0;
        auto codes = _warnings->allKeys();
        for (const auto& code : *codes) {
            auto* warning = cast<ZoError>(_warnings->objectForKey(code.get()));
            if (index++ != 0) text->appendString("\n");
            // The readable description is preferred, then the plain failure description. A warning
            // with neither adds no text of its own.
            Ref<ZoString> description = base::deepHumanUnderstandableFailureDescription(warning);
            if (!description) {
                QLO_LOG("still bad");
                description = base::failureDescription(warning);
            }
            if (description)
                text->appendString(description);
            else
                QLO_LOG("error has incorrect description: %@", warning);
        }
    }
    if (_refusals && _refusals->count() != 0) {
        beginSection(text);
        auto types = _refusals->allKeys();
        for (const auto& type : *types) {
            bool tooBig = false;
            auto titles = _displayListOfTitles(cast<ZoArray>(_refusals->objectForKey(type.get())), &tooBig);
            // The type and the cut flag go into the info of the error, from which appendLine has
            // the wording of the line made.
            auto extra = ZoDictionary::dictionaryWithPairs(
                {{QLODataClassErrorInfoKey.get(), type.get()}, {QLORecordListTooBig.get(), ZoNumber::numberWithBool(tooBig)}});
            auto error = base::qloErrorWithDomain(QLOSyncErrorDomain, 5000, nullptr, nullptr, extra);
            appendLine(text, error, titles);
        }
    }
    if (_aclViolation && _aclViolation->count() != 0) {
        beginSection(text);
        auto types = _aclViolation->allKeys();
        for (const auto& type : *types) {
            auto titles = _displayListOfTitles(cast<ZoArray>(_aclViolation->objectForKey(type.get())));
            auto error = base::qloErrorWithDomain(QLOSyncErrorDomain, 9500, type.get());
            appendLine(text, error, titles);
        }
    }
    return text;
}

// Puts a start time on the stack and does not touch the session; pingTressel() does that. Each
// call needs its own _pong(), and pairs may nest: the timer of the whole sync stays below those of
// the phases.
void SyncConduitManager::_ping() {
    if (!_lastDates) _lastDates = ZoMutableArray::array();
    auto date = now();
    _lastDates->addObject(date);
    QLO_LOG("ping %@ (depth %d)", date.get(), static_cast<int>(_lastDates->count()));
}

// Takes the latest start time off the stack and answers the seconds since then. With pings at 0
// and 10, a pong at 25 gives 15 and the next one at 40 gives 40.
double SyncConduitManager::_pong() {
    if (!_lastDates) {
        QLO_LOG("no ping before");
        return 0;
    }
    // A pong too many answers 0 and is logged.
    if (_lastDates->count() == 0) {
        QLO_LOG("too much _pong");
        return 0;
    }
    // Held by its own reference before the removal, because the array may have had the last one.
    Ref<ZoDate> top(cast<ZoDate>(_lastDates->lastObject()));
    _lastDates->removeLastObject();
    auto date = now();
    const double diff = date->timeIntervalSinceDate(top);
    QLO_LOG("pong at %@ (diff = %g) (depth = %d)", date.get(), diff, static_cast<int>(_lastDates->count()));
    return diff;
}

}  // namespace engine
