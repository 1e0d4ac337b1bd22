#pragma once
#include "tressel/HarloRecordSnapshot.hpp"
#include "zo/ZoTimeZone.hpp"

namespace shaping {

// The original dates of a master event's detached occurrences, each a copy
// shown in the zone when one is given, in the order the snapshot hands
// them over; none when the event has none.
zo::Ref<zo::ZoArray> datesOfDetachedEventsForIdentifier(const tressel::HarloRecordSnapshot* snapshot,
                                                        const zo::ZoString* masterIdentifier, zo::ZoTimeZone* zone);

}  // namespace shaping
