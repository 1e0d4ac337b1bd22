// Tool codes and the error tests, as tables.
#include <gtest/gtest.h>

#include "DNError.hpp"

using namespace dunmarch;
using namespace zo;

TEST(ErrorCodes, DomainCodesToToolCodes) {
    struct Row { ZoInteger domain; std::int32_t tool; };
    const Row rows[] = {{0, 0},      {22, -39},   {25, -44},   {104, -41}, {105, -36}, {106, -40},
                        {200, -10},  {201, -2},   {202, -21},  {203, -43}, {204, -32}, {205, -42},
                        {207, -31},  {208, -35},  {211, -37},  {212, -38}, {206, -1},  {209, -1},
                        {210, -1},   {1, -1},     {-5, -1},    {213, -1},  {100000, -1}};
    for (const Row& r : rows) {
        EXPECT_EQ(sorrindelCodeForBackupCode(r.domain), r.tool) << r.domain;
        EXPECT_EQ(sorrindelCodeForError(DNError::errorWithCode(r.domain, ZoStr("x").get()).get()), r.tool) << r.domain;
    }
    EXPECT_EQ(sorrindelCodeForError(nullptr), 0);
    EXPECT_EQ(sorrindelCodeForError(ZoError::errorWithDomain(ZoStr("Other").get(), 207).get()), -1);
}

TEST(ErrorCodes, FailureAndUnexpected) {
    for (std::int32_t c : {0, -31}) EXPECT_FALSE(isFailureCode(c)) << c;
    for (std::int32_t c : {-1, -2, -10, -21, -32, 1}) EXPECT_TRUE(isFailureCode(c)) << c;
    EXPECT_FALSE(DNError::isUnexpectedErrorCode(0));
    EXPECT_FALSE(DNError::isUnexpectedErrorCode(207));
    EXPECT_TRUE(DNError::isUnexpectedErrorCode(1));
    EXPECT_TRUE(DNError::isUnexpectedErrorCode(208));
}

TEST(ErrorCodes, TransientAndCancelled) {
    const ZoInteger transient[] = {17, 19, 20, 105, 106, 202, 208, 217, 218, 219, 220, 247, 300, 302, 304, 305, 308, 310, 556, 557};
    for (ZoInteger c = -1; c < 600; ++c) {
        bool t = std::find(std::begin(transient), std::end(transient), c) != std::end(transient);
        auto e = DNError::errorWithCode(c, ZoStr("x").get());
        EXPECT_EQ(DNError::isTransientError(e.get()), t) << c;
        EXPECT_EQ(DNError::isCancelledError(e.get()), c == 202 || (c >= 217 && c <= 224)) << c;
    }
    EXPECT_FALSE(DNError::isCancelledError(nullptr));
    EXPECT_FALSE(DNError::isTransientError(ZoError::errorWithDomain(ZoStr("Other").get(), 202).get()));
    EXPECT_FALSE(DNError::isCancelledError(ZoError::errorWithDomain(ZoStr("Other").get(), 202).get()));
}

TEST(ErrorCodes, DeferredUnderACancel) {
    auto deferred = DNError::errorWithCode(223, ZoStr("d").get());
    EXPECT_TRUE(DNError::isCancelledQuorvatActivityDeferredError(deferred.get()));
    EXPECT_TRUE(DNError::isCancelledQuorvatActivityDeferredError(
        DNError::errorWithCode(202, deferred.get(), ZoStr("c").get()).get()));
    EXPECT_FALSE(DNError::isCancelledQuorvatActivityDeferredError(DNError::errorWithCode(202, ZoStr("c").get()).get()));
    EXPECT_FALSE(DNError::isCancelledQuorvatActivityDeferredError(nullptr));
}

TEST(ErrorCodes, CodeListsEndAtZero) {
    auto e201 = DNError::errorWithCode(201, ZoStr("x").get());
    auto e202 = DNError::errorWithCode(202, ZoStr("x").get());
    EXPECT_TRUE(DNError::isError(e201.get(), {200, 201, 0}));
    EXPECT_FALSE(DNError::isError(e202.get(), {200, 201, 0}));
    EXPECT_FALSE(DNError::isError(e202.get(), {200, 0, 202}));
    EXPECT_TRUE(DNError::isError(e202.get(), 202));
    EXPECT_FALSE(DNError::isError(ZoError::errorWithDomain(ZoStr("Other").get(), 202).get(), 202));
}
