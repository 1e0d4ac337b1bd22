// The sync framework as a whole (syncing on or off, resetting its data) and
// the preferences of the stack's other programs that the parent reads and
// sets through the helper.
#include "Guarded.hpp"
#include "devicehelper/SyncClients.hpp"
#include "parvex/QVRNames.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloPlans.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;
using tressel::HarloClient;
using tressel::HarloManager;
using wendrel::_WRLog;

namespace {

const ZoConstantString kServerDomain{"com.ostrel.tresselserver"};
const ZoConstantString kAirbagDisabled{"AirbagDisabled"};
const ZoConstantString kAirbagThreshold{"AirbagThreshold"};
const ZoConstantString kPurvelDomain{"com.ostrel.PurvelSync"};
const ZoConstantString kUsername{"Username"};
const ZoConstantString kOutlookDomain{"Carvolet.exe"};
const ZoConstantString kDefaultCalendarName{"DefaultCalendarName"};

// Another program's preference as it is on disk now.
Ref<ZoObject> freshValue(const ZoConstantString& key, const ZoConstantString& domain) {
    // Synchronizing comes first so that the copy reflects what the other program has written. The
    // result is ignored, so a failed refresh goes unreported and the read is still tried.
    ZoPreferences::appSynchronize(domain.get());
    return ZoPreferences::copyAppValue(key.get(), domain.get());
}

// Used after a set, to get the change written out. A failure is only logged, so callers carry on
// and their replies do not show it.
void synchronize(const ZoConstantString& domain) {
    Ref<ZoError> error;
    if (!ZoPreferences::appSynchronize(domain.get(), &error))
        _WRLog(__FILE__, __func__, 3, "Could not write the preferences of %@: %@", domain, error);
}

// Picks the application clients that have at least one of the listed entities enabled and hands
// them to the manager as a one-shot sync group. There is no waiting loop here, and a raise passes
// to the caller's guard.
void _waitForSyncToResetCollections() {
    auto* manager = HarloManager::sharedManager();
    // This list serves twice: it filters the clients below and goes to the manager along with the
    // group.
    auto entities = ZoArray::arrayWithObjects({tressel::HarloEntity_Calendars_Calendar.get(),
                                               tressel::HarloEntity_Contacts_Group.get(),
                                               ZoStr("com.ostrel.mail.Account").get()});
    auto group = ZoMutableArray::array();
    auto clients = manager->allClients();
    for (const auto& o : *clients) {
        auto* client = cast<HarloClient>(o.get());
        if (!client) continue;
        auto type = client->clientType();
        // A client without a type is skipped in the same way as one of another type.
        if (!type || !type->isEqual(tressel::HarloClientTypeApplication.get())) continue;
        auto enabled = client->enabledEntityNames();
        bool meets = false;
        // One shared name is enough: a client with calendars and some unlisted entity enabled
        // joins the group, while one with nothing enabled leaves the flag false.
        for (const auto& n : *enabled) meets = meets || entities->containsObject(n.get());
        if (!meets) continue;
        _WRLog(__FILE__, __func__, 5, "Adding client to refresh group: %@", client);
        group->addObject(client);
    }
    // With no matching client the manager is not called, so an empty group is never set.
    if (group->count()) manager->setOneShotSyncGroupWithClients(group, entities);
}

}  // namespace

Ref<ZoDictionary> _getEnabled(const RequestArguments&) {
    bool enabled = false;
    bool answered = false;
    // The first attempt is not logged, so a failure cured by the second one leaves no trace.
    try {
        enabled = HarloManager::sharedManager()->isEnabled();
        answered = true;
    } catch (const std::exception&) {
        // Asked once more at once; only a second failure counts.
    }
    // The short circuit skips this second call once an answer is in. When it does run and fails,
    // the reply is null rather than a made-up "off".
    if (!answered &&
        !guarded(__func__, "Exception %@ asking whether syncing is enabled: %@",
                 [&] { enabled = HarloManager::sharedManager()->isEnabled(); }))
        return nullptr;
    return ZoDictionary::dictionaryWithPairs({{QVRIsSyncEnabledKey.get(), ZoNumber::numberWithBool(enabled)}});
}

// The reply is null on every path, so the caller cannot tell from it whether the setting took
// effect.
Ref<ZoDictionary> _enableSync(const RequestArguments& args) {
    std::optional<bool> enabled = args.boolean(0);
    // This tests whether an argument is present, not its value: false passes and turns syncing
    // off.
    if (!enabled) {
        _WRLog(__FILE__, __func__, 3, "EnableSync was called with a NULL argument. Giving up.");
        return nullptr;
    }
    guarded(__func__, "Exception %@ setting syncing enabled: %@", [&] { HarloManager::sharedManager()->setEnabled(*enabled); });
    return nullptr;
}

Ref<ZoDictionary> _resetSyncData(const RequestArguments&) {
    _WRLog(__FILE__, __func__, 5, "Resetting sync data...");
    // Both steps share one guard, and the reset goes first. If it raises, no refresh group is set
    // up for data that was not reset.
    guarded(__func__, "Exception %@ resetting sync data: %@", [&] {
        HarloManager::sharedManager()->resetSyncData();
        _waitForSyncToResetCollections();
    });
    return nullptr;
}

// With neither preference stored, the reply is enabled 1 and threshold 5.
Ref<ZoDictionary> _getDCAConfigInformation(const RequestArguments&) {
    Ref<ZoObject> disabled = freshValue(kAirbagDisabled, kServerDomain);
    // A plain copy will do, as the line above has just refreshed the same domain.
    Ref<ZoObject> threshold = ZoPreferences::copyAppValue(kAirbagThreshold.get(), kServerDomain.get());
    auto* off = cast<ZoNumber>(disabled.get());
    // A threshold that is not a number counts as none.
    auto* limit = cast<ZoNumber>(threshold.get());
    // The stored flag says "disabled" while the reply says "enabled", so it is flipped here. A
    // missing flag, or one that is not a number, counts as enabled.
    ZoInteger enabled = off && off->boolValue() ? 0 : 1;
    // A boolean is also a ZoNumber, so it is ruled out separately: a stored 12 gives 12, but a
    // stored true gives 5, not 1.
    ZoInteger value = limit && !limit->isBoolean() ? limit->integerValue() : 5;
    return ZoDictionary::dictionaryWithPairs(
        {{QVRDataChangeAlertEnabledKey.get(), ZoNumber::numberWithInteger(enabled)},
         {QVRDataChangeAlertThresholdKey.get(), ZoNumber::numberWithInteger(value)}});
}

// The two arguments are independent: leaving one out keeps its stored preference as it is.
Ref<ZoDictionary> _setDCAConfigInformation(const RequestArguments& args) {
    std::optional<bool> enabled = args.boolean(0);
    ZoNumber* threshold = args.number(1);
    _WRLog(__FILE__, __func__, 6, "Setting data change alert enabled %@, threshold %@", args.number(0), threshold);
    guarded(__func__, "Exception %@ setting the data change alert: %@", [&] {
        // Enabling passes no value instead of storing false. _getDCAConfigInformation reads a
        // missing flag as enabled, so the two methods agree.
        if (enabled) {
            if (*enabled) ZoPreferences::setAppValue(kAirbagDisabled.get(), nullptr, kServerDomain.get());
            else ZoPreferences::setAppValue(kAirbagDisabled.get(), ZoNumber::yes(), kServerDomain.get());
        }
        // Rebuilt as an integer number, because the getter would discard a stored boolean and
        // report 5 in its place.
        if (threshold)
            ZoPreferences::setAppValue(kAirbagThreshold.get(), ZoNumber::numberWithInteger(threshold->integerValue()),
                                       kServerDomain.get());
        // One write covers both preferences, and it comes last so that it includes them.
        synchronize(kServerDomain);
    });
    return nullptr;
}

Ref<ZoDictionary> _getQXSUsername(const RequestArguments&) {
    Ref<ZoObject> name = freshValue(kUsername, kPurvelDomain);
    auto* text = cast<ZoString>(name.get());
    // A missing name and one that is not a string both give a null reply.
    if (!text) return nullptr;
    return ZoDictionary::dictionaryWithPairs({{QVRQXSUsernameKey.get(), text}});
}

Ref<ZoDictionary> _getDefaultOutlookCalendarMapping(const RequestArguments&) {
    // Stays null if the read raises or the value is not a string; only the log tells the two
    // apart.
    Ref<ZoDictionary> reply;
    guarded(__func__, "Exception %@ getting the Outlook default calendar: %@", [&] {
        Ref<ZoObject> name = freshValue(kDefaultCalendarName, kOutlookDomain);
        _WRLog(__FILE__, __func__, 6, "Got Outlook Default Calendar Mapping: %@ ", name);
        if (auto* text = cast<ZoString>(name.get()))
            reply = ZoDictionary::dictionaryWithPairs({{QVRDefaultOutlookCalendarKey.get(), text}});
    });
    return reply;
}

Ref<ZoDictionary> _setDefaultOutlookCalendarMapping(const RequestArguments& args) {
    // A missing name leaves the stored calendar alone, so this request cannot be used to clear it.
    ZoString* name = args.string(0);
    if (!name) {
        _WRLog(__FILE__, __func__, 4, "No Outlook default calendar given, nothing changed");
        return nullptr;
    }
    guarded(__func__, "Exception %@ setting the Outlook default calendar: %@", [&] {
        _WRLog(__FILE__, __func__, 6, "Mapping Outlook Default Calendar to : %@ ", name);
        ZoPreferences::setAppValue(kDefaultCalendarName.get(), name, kOutlookDomain.get());
        // Written at once: the helper may be ended before any later write.
        synchronize(kOutlookDomain);
    });
    return nullptr;
}

}  // namespace devicehelper
