/*
 * Checks the decimal text and the ordering of StagingSuffix, a 128-bit value held as a high and a
 * low 64-bit half.
 */
#include "engine/pipeline/staging_suffix.hpp"

#include <gtest/gtest.h>

namespace orvex::engine {
namespace {

TEST(StagingSuffixTest, DecimalCoversBothHalves) {
  const struct {
    StagingSuffix value;
    const char* digits;
  } cases[] = {
      {{0, 0}, "0"},
      {{0, 7}, "7"},
      {{0, 1734567890123ULL}, "1734567890123"},
      {{0, UINT64_MAX}, "18446744073709551615"},
      {{1, 0}, "18446744073709551616"},
      {{UINT64_MAX, UINT64_MAX}, "340282366920938463463374607431768211455"},
  };
  // {1, 0} is 2^64, one more than {0, UINT64_MAX}, so a carry lost between the halves shows up
  // here.
  for (const auto& c : cases) EXPECT_EQ(c.value.decimal(), c.digits);
}

TEST(StagingSuffixTest, OrdersByHighHalfFirst) {
  EXPECT_LT((StagingSuffix{0, UINT64_MAX}), (StagingSuffix{1, 0}));
  EXPECT_LT((StagingSuffix{0, 1}), (StagingSuffix{0, 2}));
}

}  // namespace
}  // namespace orvex::engine
