/*
 * Keeps a process-wide list of armed faults and fires them when an operation reaches its chosen
 * call. Entries come from dictionaries, passed in directly or read from a property list that is
 * consumed on loading, and they are checked before they join the list. An operation asks with its
 * own name. The check itself carries out exiting, delaying and raising, while other actions go
 * back to the caller to act on. One mutex guards the list and its counters.
 */
#include "tressel/HarloFaults.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "HarloDatabase.hpp"
#include "HarloProcess.hpp"
#include "tressel/HarloFiltering.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;

namespace tressel {

const ZoConstantString HarloFaultException{"HarloFaultException"};

ZO_DEFINE_CLASS(HarloFiltering, ZoObject)

namespace {

// An entry still waiting to fire. The counter starts at zero when the entry is added, so calls
// made before that do not count.
struct Armed {
    HarloFault fault;
    long seen = 0;
};

std::mutex& planLock() {
    static std::mutex m;
    return m;
}
std::vector<Armed>& plan() {
    static std::vector<Armed> p;
    return p;
}

// The accepted actions; an entry with another word is logged and dropped. A new action must be
// added here before a plan can use it.
const char* const kActions[] = {"raise", "none", "cancel", "delay", "late", "twice", "thread", "otherwise", "exit"};

}  // namespace

void HarloFaultPlan::addEntry(const ZoDictionary* entry) {
    if (!entry) return;
    HarloFault f;
    auto* op = cast<ZoString>(entry->objectForKey("operation"));
    auto* action = cast<ZoString>(entry->objectForKey("action"));
    bool known = false;
    // The action stays null when absent or not a string, so the test below also covers that case
    // before either pointer is used.
    if (action)
        for (const char* a : kActions) known = known || action->isEqualToString(std::string_view(a));
    if (!op || op->length() == 0 || !known) {
        ZoLog("tressel: fault plan entry without a usable operation or action, skipped: %@", entry);
        return;
    }
    f.operation = op->utf8();
    f.action = action->utf8();
    // Calls are counted from 1, so 0 or a negative number is raised to 1 and means the next call.
    if (auto* call = cast<ZoNumber>(entry->objectForKey("call"))) f.call = std::max<long>(1, call->longValue());
    f.exceptionName = cast<ZoString>(entry->objectForKey("exception"));
    if (!f.exceptionName) f.exceptionName = HarloFaultException.get();
    f.reason = cast<ZoString>(entry->objectForKey("reason"));
    if (!f.reason) f.reason = ZoString::stringWithFormat("fault injected in %s", f.operation.c_str());
    if (auto* s = cast<ZoNumber>(entry->objectForKey("seconds"))) f.seconds = std::max(0.0, s->doubleValue());
    if (auto* s = cast<ZoNumber>(entry->objectForKey("status"))) f.status = s->intValue();
    // The lock is taken only once the entry is complete, so reading the dictionary does not hold
    // up a check on another thread.
    std::lock_guard<std::mutex> hold(planLock());
    plan().push_back({std::move(f), 0});
}

void HarloFaultPlan::addEntries(const ZoArray* entries) {
    if (!entries) return;
    for (const auto& e : *entries) addEntry(cast<ZoDictionary>(e.get()));
}

void HarloFaultPlan::clear() {
    std::lock_guard<std::mutex> hold(planLock());
    plan().clear();
}

namespace {
void takePlanFile(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    // Taken by renaming, so that two processes never both take one plan.
    fs::path taken = file;
    // With process id 4711 the file becomes FaultPlan.plist.4711. A process that comes second
    // finds its rename failing and leaves quietly.
    taken += "." + std::to_string(process::currentId());
    fs::rename(file, taken, ec);
    if (ec) return;
    Ref<ZoError> error;
    auto plist = ZoPropertyListSerialization::propertyListWithContentsOfFile(ZoStr(taken.string()), 0, &error);
    // Removed before the content is judged, so an unreadable plan is used up as well and is
    // reported once.
    fs::remove(taken, ec);
    auto* entries = cast<ZoArray>(plist.get());
    if (!entries) {
        ZoLog("tressel: the fault plan %s is not a list of entries: %@", file.string().c_str(), error.get());
        return;
    }
    HarloFaultPlan::addEntries(entries);
}
}  // namespace

void HarloFaultPlan::loadFromTruthRoot() { takePlanFile(std::filesystem::path(db::truthRoot()) / "FaultPlan.plist"); }

void HarloFaultPlan::loadFromEnvironment() {
    const char* file = std::getenv("TRESSEL_FAULT_PLAN");
    if (file && *file) takePlanFile(file);
}

std::optional<HarloFault> HarloFaultPlan::check(const char* operation) {
    std::optional<HarloFault> fired;
    {
        std::lock_guard<std::mutex> hold(planLock());
        auto& p = plan();
        for (auto it = p.begin(); it != p.end(); ++it) {
            if (it->fault.operation != operation) continue;
            // With call 3, the first two matching calls raise the counter to 1 and 2 and pass on
            // to the next entry; the third fires.
            if (++it->seen < it->fault.call) continue;
            fired = it->fault;
            // A fired entry is copied out and erased, so it fires once. Leaving the loop here also
            // keeps the now invalid iterator from being used, and entries further back do not
            // count this call.
            p.erase(it);
            break;
        }
    }
    // From here on the lock is released, so a delay does not block checks on other threads.
    if (!fired) return fired;
    ZoLog("tressel: fault in %s: %s", operation, fired->action.c_str());
    if (fired->action == "exit") {
        process::endNow(fired->status);
    }
    if (fired->action == "delay") {
        std::this_thread::sleep_for(std::chrono::duration<double>(fired->seconds));
    } else if (fired->action == "raise") {
        ZoException::exceptionWithName(fired->exceptionName, fired->reason)->raise();
    }
    return fired;
}

}  // namespace tressel
