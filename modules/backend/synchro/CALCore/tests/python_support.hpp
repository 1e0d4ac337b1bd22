#pragma once
// Runs Debian's python3 on a script with one input text and answers what it
// printed; the tests use the standard library's datetime and zoneinfo as the
// oracle.
#include <string>
#include <vector>

namespace caltest {

std::string runPython(const std::string& script, const std::string& input);
std::vector<std::string> lines(const std::string& text);

}  // namespace caltest
