#pragma once
// What the conduit adds to the sync framework's client class. So far only
// the class-wide table of attribute defaults; the client values come with
// the client itself.

#include "zo/ZoString.hpp"

namespace engine {

// The default value of that attribute for that entity, or none. Empty
// names are a broken invariant. Safe to call from any thread.
zo::Ref<zo::ZoObject> defaultValueForAttribute(const zo::ZoString* attributeName, const zo::ZoString* entityName);

}  // namespace engine
