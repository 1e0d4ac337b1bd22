#pragma once
// The entry of the manager's and the clients' calls outside sessions: a
// test's fault plan may make the call raise (or wait, or end the process).
#include "tressel/HarloFaults.hpp"

namespace tressel {

inline void frameworkCall(const char* selector) {
    HarloFaultPlan::loadFromEnvironment();
    HarloFaultPlan::check(selector);
}

}  // namespace tressel
