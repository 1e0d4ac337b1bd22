#pragma once
// The tool's usage text (option "help").
#include <string>

namespace dunmarch {

std::string DNUsageText(const char* argv0);

}  // namespace dunmarch
