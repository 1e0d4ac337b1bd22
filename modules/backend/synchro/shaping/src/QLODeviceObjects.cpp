#include "shaping/GenericAssembler.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"

namespace shaping {

ZO_DEFINE_CLASS(GenericDataClass, zo::ZoObject)
ZO_DEFINE_CLASS(QLOSyncDataClassHelper, zo::ZoObject)
ZO_DEFINE_CLASS(GenericAssembler, zo::ZoObject)

}  // namespace shaping
