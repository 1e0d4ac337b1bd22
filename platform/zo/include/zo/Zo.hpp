#pragma once
// The object runtime and base library values.
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"
