#pragma once
// Parameter names and record keys used on every line, made once.

#include "zo/ZoString.hpp"

namespace formats {

inline constinit const zo::ZoConstantString kParamTYPE{"TYPE"};
inline constinit const zo::ZoConstantString kParamENCODING{"ENCODING"};
inline constinit const zo::ZoConstantString kParamCHARSET{"CHARSET"};
inline constinit const zo::ZoConstantString kRawProperties{"RawProperties"};
inline constinit const zo::ZoConstantString kRawName{"Name"};
inline constinit const zo::ZoConstantString kRawValue{"Value"};
inline constinit const zo::ZoConstantString kRawParameters{"Parameters"};

}  // namespace formats
