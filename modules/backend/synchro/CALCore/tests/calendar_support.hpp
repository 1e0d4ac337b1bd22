#pragma once
// Helpers of the calendar tests: Debian's python3 as the oracle (its
// datetime and zoneinfo), and dates as text.
#include <string>
#include <vector>

namespace calcore {
class CALDate;
}

namespace caltest {
using namespace calcore;

// Runs a script with one input text and answers what it printed.

std::string runPython(const std::string& script, const std::string& input);
std::vector<std::string> lines(const std::string& text);
// The local components as "2008-01-05 12:30:00".
std::string local(const CALDate* date);

}  // namespace caltest
