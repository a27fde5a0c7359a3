/*
 * Checks that saturating arithmetic stops at the limits of its integer type where plain arithmetic
 * would overflow or wrap. Sums, differences and products run on signed and unsigned 64-bit values,
 * and rounding goes from double to 32- and 64-bit integers. The tests share only the constants
 * below, so they can run in any order.
 */
#include "core/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

TEST(Saturating, MultiplyStopsAtTheLimitOfTheProductsSign) {
  EXPECT_EQ(core::saturating_mul<int64_t>(-3, 1000), -3000);
  // kMax / 2 + 1 is 2^62, so doubling it gives 2^63, just one past kMax.
  EXPECT_EQ(core::saturating_mul(kMax / 2 + 1, 2), kMax);
  EXPECT_EQ(core::saturating_mul(kMin, 2), kMin);
  EXPECT_EQ(core::saturating_mul(kMin, -1), kMax);
  EXPECT_EQ(core::saturating_mul(kMax, -2), kMin);
  EXPECT_EQ(core::saturating_mul(kMin, 0), 0);
  EXPECT_EQ(core::saturating_mul(uint64_t{1} << 32, uint64_t{1} << 32), kUMax);
  EXPECT_EQ(core::saturating_mul(kUMax, 1), kUMax);
  // Compiles only while the multiply stays usable in constant expressions.
  static_assert(core::saturating_mul<uint64_t>(7, 6) == 42);
}

TEST(Saturating, SumsAndDifferencesStopAtTheLimitTheyPass) {
  EXPECT_EQ(core::saturating_add(kMax, 1), kMax);
  EXPECT_EQ(core::saturating_add(kMin, -1), kMin);
  EXPECT_EQ(core::saturating_add<int64_t>(-5, 3), -2);
  EXPECT_EQ(core::saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(core::saturating_sub(kMax, -1), kMax);
  // The true difference is 2^63; negating kMin first and then adding would already overflow.
  EXPECT_EQ(core::saturating_sub(int64_t{0}, kMin), kMax);
  EXPECT_EQ(core::saturating_add(kUMax - 1, 2), kUMax);
  EXPECT_EQ(core::saturating_sub<uint64_t>(3, 5), 0u);
  EXPECT_EQ(core::saturating_sub<uint64_t>(5, 3), 2u);
}

TEST(Saturating, RoundingTakesHalvesAwayFromZeroAndNotANumberToZero) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    int32_t out;
  };
  // The last row reaches INT32_MAX by rounding up, not by clamping: 2147483646.6 becomes
  // 2147483647.
  const Case cases[] = {{2.5, 3},
                        {-2.5, -3},
                        {2.4999, 2},
                        {-0.4, 0},
                        {kNan, 0},
                        {-kNan, 0},
                        {kInf, INT32_MAX},
                        {-kInf, INT32_MIN},
                        {3e9, INT32_MAX},
                        {-3e9, INT32_MIN},
                        {2147483646.6, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(core::saturating_round<int32_t>(c.in), c.out) << c.in;
  EXPECT_EQ(core::saturating_round<uint32_t>(-7.0), 0u);
  EXPECT_EQ(core::saturating_round<uint32_t>(kNan), 0u);
  EXPECT_EQ(core::saturating_round<uint32_t>(5e9), UINT32_MAX);
  // 1e19 lies beyond 2^63, about 9.22e18, so both signs must clamp.
  EXPECT_EQ(core::saturating_round<int64_t>(1e19), kMax);
  EXPECT_EQ(core::saturating_round<int64_t>(-1e19), kMin);
}

}  // namespace
