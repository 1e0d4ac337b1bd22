/*
 * Turns each cancel request into one distributed notification, whose user info carries the target
 * under a key particular to that kind of work. All three handlers share one routine that checks
 * the target, logs and posts nothing if it is missing, and otherwise broadcasts. Nothing waits for
 * a reaction, and the handlers answer none either way.
 */
#include "devicehelper/Helper.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"

namespace devicehelper {

using namespace zo;
using wendrel::_WRLog;

namespace {

// The tool working for the target observes the name and compares the target.
Ref<ZoDictionary> post(const char* name, const char* key, const RequestArguments& args) {
    ZoString* target = args.string(0);
    if (!target) {
        _WRLog(__FILE__, __func__, 3, "No target identifier to cancel for %s", name);
        return nullptr;
    }
    auto info = ZoDictionary::dictionaryWithObjectForKey(target, ZoStr(key));
    ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(ZoStr(name), nullptr, info);
    return nullptr;
}

}  // namespace

Ref<ZoDictionary> _cancelSync(const RequestArguments& args) {
    return post("com.ostrel.Tressel.PellinSync.Cancel", "target", args);
}
Ref<ZoDictionary> _cancelBackupRestore(const RequestArguments& args) {
    return post("com.ostrel.dunmarch.Cancel", "QVRBackupCancelTarget", args);
}
Ref<ZoDictionary> _cancelCrashCopy(const RequestArguments& args) {
    return post("com.ostrel.pxcrashcopy.Cancel", "QVRCrashCopyCancelTarget", args);
}

}  // namespace devicehelper
