#pragma once
// Calls into the framework or a helper may raise: a ZoException or any
// other C++ exception. Inside a catch block, the exception as an object.
#include <exception>

#include "zo/ZoException.hpp"

namespace syncui {

inline zo::Ref<zo::ZoException> caughtException() { return zo::ZoException::fromCurrent(std::current_exception()); }

}  // namespace syncui
