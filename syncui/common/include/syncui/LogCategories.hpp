/*
 * Defines string constants used as the category argument of HZDLog calls; they are inline and
 * constant-initialized, so all including sources share one object that is ready before any dynamic
 * initializer runs.
 */
#pragma once
// The framework-log categories of the sync UI library.
#include "zo/ZoString.hpp"

namespace syncui {

inline constinit const zo::ZoConstantString kConflictResolver{"ConflictResolver"};
inline constinit const zo::ZoConstantString kTLUID{"TLUID"};
inline constinit const zo::ZoConstantString kSharedCodeCategory{"SharedCode"};
inline constinit const zo::ZoConstantString kUIHelperProxyCategory{"UI Helper Proxy"};
inline constinit const zo::ZoConstantString kUIHelperCategory{"kUIHelper"};
inline constinit const zo::ZoConstantString kDataClassObjectCategory{"DataClassObject"};

}  // namespace syncui
