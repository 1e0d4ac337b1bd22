#pragma once
// The few process calls the framework makes: whose session is whose, and
// the plan's end of a process.

#include <cstdint>

namespace tressel::process {

std::int64_t currentId();
// False for a process that has ended (or never was).
bool isAlive(std::int64_t pid);
// Ends the process at once, without running exit handlers.
[[noreturn]] void endNow(int status);

}  // namespace tressel::process
