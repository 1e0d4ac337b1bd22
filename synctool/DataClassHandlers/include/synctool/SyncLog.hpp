#pragma once
// The sync tool's log lines go through the device-link library's gate.
#include "wendrel/Wendrel.hpp"

#define SYNC_LOG(level, ...) ::wendrel::_WRLog(__FILE__, __func__, level, __VA_ARGS__)
