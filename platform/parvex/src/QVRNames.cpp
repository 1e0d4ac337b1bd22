/*
 * Defines one constant string per QVR_NAMES entry, its text the identifier.
 */
#include "parvex/QVRNames.hpp"

namespace parvex {

#define QVR_DEFINE_NAME(n) const zo::ZoConstantString n{#n};
QVR_NAMES(QVR_DEFINE_NAME)
#undef QVR_DEFINE_NAME

}  // namespace parvex
