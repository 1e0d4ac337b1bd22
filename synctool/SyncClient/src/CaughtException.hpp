#pragma once
// What a catch (...) of the client caught, as an exception object.
#include <exception>

#include "zo/ZoException.hpp"

namespace synctool {

zo::Ref<zo::ZoException> caught(std::exception_ptr raised);

}  // namespace synctool
