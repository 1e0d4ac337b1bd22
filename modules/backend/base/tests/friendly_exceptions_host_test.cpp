// In a process of the sync framework (it has a class named HarloManager)
// the friendly exceptions are never installed.
#include <gtest/gtest.h>

#include "base/ZoException_QLO.hpp"

using namespace zo;
using namespace base;

namespace {
class HarloManager : public ZoObject {
    ZO_DECLARE_CLASS(HarloManager)
public:
    HarloManager() = default;
};
ZO_DEFINE_CLASS(HarloManager, ZoObject)
}  // namespace

TEST(FriendlyExceptions, NeverInAProcessOfTheSyncFramework) {
    ASSERT_TRUE(ZoClass::classNamed("HarloManager"));
    useQLOFriendlyExceptions(true);
    EXPECT_FALSE(qloFriendlyExceptionsInstalled());
}
