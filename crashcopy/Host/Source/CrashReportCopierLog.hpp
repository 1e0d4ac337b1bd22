#pragma once
// The copier logs through the device-link library's level-gated call.
#include "wendrel/Wendrel.hpp"

#define CRLOG(level, ...) ::wendrel::_WRLog(__FILE__, __func__, (level), __VA_ARGS__)
