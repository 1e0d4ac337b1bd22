/*
 * Defines the runtime class of QLOSyncDataClassHelper, a direct subclass of ZoObject.
 */
#include "shaping/QLOSyncDataClassHelper.hpp"

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncDataClassHelper, zo::ZoObject)

}  // namespace shaping
