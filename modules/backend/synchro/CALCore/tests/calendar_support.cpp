/*
 * Gives the calendar tests a Python runner, which hands script and input to rodarPython and
 * returns its string, a line splitter, and a fixed-width text of a date's components.
 */
#include "calendar_support.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "CALCore/CALDate.hpp"
#include "pasta_temp.hpp"

using namespace calcore;

namespace caltest {

std::string runPython(const std::string& script, const std::string& input) { return teste::rodarPython(script, input); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // A closing newline adds no empty item, so five printed lines give five entries.
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

std::string local(const CALDate* d) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", d->yearOfCommonEra(), d->monthOfYear(),
                  d->dayOfMonth(), d->hourOfDay(), d->minuteOfHour(), d->secondOfMinute());
    return buffer;
}

}  // namespace caltest
