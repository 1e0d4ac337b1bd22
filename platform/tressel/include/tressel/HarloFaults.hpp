#pragma once
// Fault injection for tests of the framework's callers. A plan is a list of
// entries (operation or step, which call, action), given in the process or
// as the property list "FaultPlan.plist" in the truth root, which every
// session's begin takes in (the file is removed). Each entry fires once, at
// the given call of its operation counted from when it was added.
//
// An entry is a dictionary:
//   "operation"  a framework selector ("pushChangesFromRecord:withIdentifier:",
//                "prepareToPullChangesInBackgroundForEntityNames:target:selector:"...)
//                or a step: "mingle" (on the framework's thread), "commit"
//                (inside the commit's transaction, before it is written),
//                "committed" (just after it was written)
//   "call"       1 for the first call (the default), 2 for the second...
//   "action"     "raise"     raise the exception named by "exception"
//                            (default HarloFaultException) with "reason"
//                "none"      answer none (a begin or prepare calls back with
//                            no session, a look-up answers none)
//                "cancel"    the framework cancels the session, then goes on
//                            (so the call raises HarloSessionCancelledException;
//                            a prepare calls back with none)
//                "delay"     wait "seconds", then go on
//                "late"      call back "seconds" late
//                "twice"     call back twice
//                "thread"    call back from another thread, not the run loop
//                "otherwise" answer a negotiation question the other way
//                "exit"      end the process at once with "status" (default 9)
//
// The manager's and the clients' calls outside sessions (registration,
// values, filters, switches, plans, providers...) check the plan too, under
// their selector names; for them a plan also comes from the file named by
// TRESSEL_FAULT_PLAN, taken in (and removed) at the next such call, so a
// test can aim it at one process.

#include <optional>
#include <string>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace tressel {

extern const zo::ZoConstantString HarloFaultException;

struct HarloFault {
    std::string operation;
    long call = 1;
    std::string action;
    zo::Ref<zo::ZoString> exceptionName;
    zo::Ref<zo::ZoString> reason;
    double seconds = 0;
    int status = 9;
};

class HarloFaultPlan {
public:
    // Entries as dictionaries (see above); malformed ones are logged and skipped.
    static void addEntries(const zo::ZoArray* entries);
    static void addEntry(const zo::ZoDictionary* entry);
    static void clear();
    // Takes in the plan file of the truth root, if there is one.
    static void loadFromTruthRoot();
    // Takes in the file named by TRESSEL_FAULT_PLAN, if it is there.
    static void loadFromEnvironment();

    // Counts a call of the operation; answers the entry that fires now.
    // "raise", "delay" and "exit" are carried out here; the others are the
    // caller's to carry out.
    static std::optional<HarloFault> check(const char* operation);
};

}  // namespace tressel
