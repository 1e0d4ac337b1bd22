#pragma once
// What the engine's tests share: tressel's session helpers (a private truth
// root, registered clients, sessions begun synchronously, the truth file
// read back by Python) and the texts of values.

#include <string>
#include <vector>

#include "session_support.hpp"

namespace engine_teste {

using tressel::testing::beginSession;
using tressel::testing::names;
using tressel::testing::pythonMappings;
using tressel::testing::pythonRecords;
using tressel::testing::registerClient;
using tressel::testing::TruthRoot;
using tressel::testing::waitFor;

std::vector<std::string> strings(const zo::ZoArray* array);
// A value's description (a list is not joined).
std::string text(const zo::ZoObject* o);

}  // namespace engine_teste
