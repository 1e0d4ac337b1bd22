#pragma once
// Whether the tests run in CI. CI installs every tool the tests use (the page
// tests' node, chromium and playwright-core), so there a missing tool is a
// fault of the set-up and its test fails instead of skipping. The rule: the
// environment variable CI is set (CI services set it, and .ci/run sets it
// when they do not) to anything but "0" or "false".
#include <string>

#include "os/sistema.hpp"

namespace teste {

inline bool emCI() {
  std::string ci = os::variavel("CI");
  return !ci.empty() && ci != "0" && ci != "false";
}

}  // namespace teste
