// Progress and status posted through the transport, the session kept alive
// (pinged at most once a minute), the per-data-class counts of what the
// device accepted, the reports kept for the end-of-sync text, and the stack
// of timers.

#include "engine/SyncConduitManager.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace engine {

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
constinit const ZoConstantString QLOSyncStatusAdded("QLOSyncStatusAdded");
constinit const ZoConstantString QLOSyncStatusModified("QLOSyncStatusModified");
constinit const ZoConstantString QLOSyncStatusDeleted("QLOSyncStatusDeleted");

void SyncConduitManager::notifyWithDictionary(ZoDictionary* dictionary) {
    syncTransport()->notifyWithName(HarloClientSyncNotification, dictionary);
}

void SyncConduitManager::notifyUIDataClassProgressProgressTypeDoingResetDataClasses(
    const ZoString* phase, const ZoString* dataClass, float progress, const ZoString* progressType, bool doingReset,
    const ZoArray* dataClasses) {
    QLO_ASSERT_MSG(_harloClient, "condition \"%s\" failed", "_harloClient");
    QLO_ASSERT_MSG(phase, "condition \"%s\" failed", "currentPhase");
    QLO_ASSERT_MSG(!doingReset || dataClass, "condition \"%s\" failed", "!doingReset || (doingReset && dataClass != nil)");
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(const_cast<ZoString*>(phase), HarloClientCurrentPhase.get());
    info->setObject(ZoNumber::numberWithFloat(progress), const_cast<ZoString*>(progressType));
    if (dataClasses) info->setObject(const_cast<ZoArray*>(dataClasses), HarloClientDataClassSyncing.get());
    if (dataClass) info->setObject(const_cast<ZoString*>(dataClass), HarloClientDataClassProgressionPhase.get());
    if (doingReset) info->setObject(ZoNumber::yes(), HarloClientDoingResetPhase.get());
    QLO_ASSERT_MSG(_transport, "condition \"%s\" failed", "_transport");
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

void SyncConduitManager::notifyUIPercentDataClasses(const ZoString* phase, float percent, const ZoArray* dataClasses) {
    notifyUIDataClassPercentDoingResetDataClasses(phase, nullptr, percent, false, dataClasses);
}

void SyncConduitManager::notifyUIPercent(const ZoString* phase, float percent) {
    notifyUIDataClassPercentDoingResetDataClasses(phase, nullptr, percent, false, nullptr);
}

void SyncConduitManager::notifyUI(const ZoString* phase) { notifyUIPercent(phase, 0); }

void SyncConduitManager::setActivityToPushingToPhonePhase() {
    if (_pushingToPhone) return;
    _pushingToPhone = true;
    notifyUI(HarloClientUploadingPhase);
}

void SyncConduitManager::pingTressel() {
    if (_lastPingDate && -_lastPingDate->timeIntervalSinceNow() <= 60) return;
    // The framework's session answers ping; without a session there is
    // nothing to keep alive, and the next notification asks again.
    if (!_harloSession) return;
    _harloSession->ping();
    _lastPingDate = ZoDate::date();
}

void SyncConduitManager::setHarloStatus(const ZoString* status) {
    auto info = ZoDictionary::dictionaryWithPairs(
        {{HarloClientCurrentPhase.get(), QLOSyncStatusLogKey.get()}, {HarloClientStatus.get(), const_cast<ZoString*>(status)}});
    notifyWithDictionary(info);
}

void SyncConduitManager::phoneAcceptedAdditions(std::int32_t acceptedAdditions, std::int32_t sentAdditions,
                                                std::int32_t acceptedModifications, std::int32_t sentModifications,
                                                std::int32_t acceptedDeletions, std::int32_t sentDeletions,
                                                const ZoString* standardDataClass) {
    if (!_statusReport) _statusReport = ZoMutableDictionary::dictionary();
    auto entry = ZoMutableDictionary::dictionary();
    entry->setObject(ZoNumber::numberWithInt(acceptedAdditions), QLOSyncStatusAdded.get());
    entry->setObject(ZoNumber::numberWithInt(acceptedModifications), QLOSyncStatusModified.get());
    entry->setObject(ZoNumber::numberWithInt(acceptedDeletions), QLOSyncStatusDeleted.get());
    _statusReport->setObject(entry, const_cast<ZoString*>(standardDataClass));
    QLO_LOG("add = %d, mod = %d, del = %d for %@", acceptedAdditions, acceptedModifications, acceptedDeletions,
            standardDataClass);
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
void appendTitle(Ref<ZoMutableDictionary>& table, const ZoString* title, const ZoString* type) {
    if (!table) table = ZoMutableDictionary::dictionary();
    auto* list = cast<ZoMutableArray>(table->objectForKey(type));
    if (!list) {
        auto made = ZoMutableArray::array();
        table->setObject(made, const_cast<ZoString*>(type));
        list = made;
    }
    list->addObject(const_cast<ZoString*>(title));
}
}  // namespace

void SyncConduitManager::reportRefusal(const ZoString* title, const ZoString* type) {
    if (!title || !type) {
        QLO_LOG("refusal without a title or a type: %@ %@", title, type);
        return;
    }
    appendTitle(_refusals, title, type);
}

void SyncConduitManager::reportACLViolation(const ZoString* title, const ZoString* type) {
    if (!title || !type) {
        QLO_LOG("ACL violation without a title or a type: %@ %@", title, type);
        return;
    }
    appendTitle(_aclViolation, title, type);
}

void SyncConduitManager::_ping() {
    if (!_lastDates) _lastDates = ZoMutableArray::array();
    auto now = ZoDate::date();
    _lastDates->addObject(now);
    QLO_LOG("ping %@ (depth %d)", now.get(), static_cast<int>(_lastDates->count()));
}

double SyncConduitManager::_pong() {
    if (!_lastDates) {
        QLO_LOG("no ping before");
        return 0;
    }
    if (_lastDates->count() == 0) {
        QLO_LOG("too much _pong");
        return 0;
    }
    Ref<ZoDate> top(cast<ZoDate>(_lastDates->lastObject()));
    _lastDates->removeLastObject();
    const double diff = -top->timeIntervalSinceNow();
    QLO_LOG("pong at %@ (diff = %g) (depth = %d)", ZoDate::date().get(), diff, static_cast<int>(_lastDates->count()));
    return diff;
}

}  // namespace engine
