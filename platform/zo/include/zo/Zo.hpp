#pragma once
// The object runtime and base library values.
//
// Ownership: objects count their references atomically. `make<T>(...)`
// creates an object and hands out its first link (`Ref<T>`); `Ref<T>(p)`
// takes another link to an object found anywhere. Parameters are plain
// pointers (borrowed for the call); results that hand out an object are
// `Ref<T>`, except container reads (`objectAtIndex`, `objectForKey`), which
// answer the pointer the container holds: take a `Ref` before changing the
// container. Links that are "not retained" (delegates, parents, observers)
// are plain pointers. Never keep the pointer of a temporary `Ref`.
//
// Classes: declare with ZO_DECLARE_CLASS(Name) in the class body and define
// with ZO_DEFINE_CLASS(Name, Super) in one source file; the class is then in
// the registry (ZoClass::classNamed), and a default-constructible one can be
// created by name. Messages by name: ZoClass::addMethod / performSelector.
// Key-value coding: ZoKeyTable (ZoKeyValue.hpp). Archiving: adopt ZoCoding
// (ZoCoder.hpp). Constants usable in static initialisers: ZoConstantString.
//
// Failures: fallible calls answer null or false and fill a `Ref<ZoError>*`
// when one is given. ZoException::raise throws ZoRaised, for programming
// errors and cancellation only.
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
