/*
 * Checks the conversion from colour temperature and tint to channel gains, and the way back. Gains
 * are expected with green at exactly 1, and 5500 K without tint is neutral. The round trip
 * recovers the temperature but not the tint, because the tint scales red and blue alike and leaves
 * green at 1.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "film_core/wb.hpp"

namespace {

using film_core::wb::gains_to_cct;
using film_core::wb::wb_from_kelvin;

TEST(WhiteBalance, KelvinWorkedValues) {
  struct Case {
    float kelvin;
    std::array<float, 3> gains;
    float tol;
  };
  const Case cases[] = {{5500.0F, {1.0F, 1.0F, 1.0F}, 1e-5F},
                        {6500.0F, {1.1105F, 1.0F, 0.8442F}, 1e-4F},
                        {3200.0F, {0.6083F, 1.0F, 2.3626F}, 1e-4F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kelvin);
    const auto g = wb_from_kelvin(c.kelvin, 0.0F);
    EXPECT_NEAR(g[0], c.gains[0], c.tol);
    EXPECT_EQ(g[1], 1.0F);
    EXPECT_NEAR(g[2], c.gains[2], c.tol);
  }
}

TEST(WhiteBalance, KelvinClampAndTint) {
  // Temperatures below 1667 K and above 25000 K act as those limits; 1700 K must already differ
  // from the lower one.
  EXPECT_EQ(wb_from_kelvin(1000.0F, 0.0F), wb_from_kelvin(1667.0F, 0.0F));
  EXPECT_EQ(wb_from_kelvin(40000.0F, 0.3F), wb_from_kelvin(25000.0F, 0.3F));
  EXPECT_NE(wb_from_kelvin(1700.0F, 0.0F), wb_from_kelvin(1667.0F, 0.0F));
  const auto neutral = wb_from_kelvin(4800.0F, 0.0F);
  const auto magenta = wb_from_kelvin(4800.0F, 1.0F);
  const auto green = wb_from_kelvin(4800.0F, -1.0F);
  // The factor on red and blue fits 1 / (1 - tint / 2): 2 at tint 1, and 1 / 1.5 at tint -1.
  for (int c : {0, 2}) {
    EXPECT_NEAR(magenta[c], 2.0F * neutral[c], 1e-5F * neutral[c]);
    EXPECT_NEAR(green[c], neutral[c] / 1.5F, 1e-5F * neutral[c]);
  }
  EXPECT_EQ(magenta[1], 1.0F);
}

TEST(WhiteBalance, GainsToCct) {
  struct Case {
    std::array<float, 3> gains;
    float kelvin;
    float tint;
  };
  // The expected tints fit 2 * (1 - green), held to -1..1: green 0.9 gives 0.2, while green 0.2
  // would give 1.6 and ends at 1. Zero, negative and NaN red must all land on the lowest
  // temperature, 2000 K.
  const Case cases[] = {
      {{1.0F, 1.0F, 1.0F}, 5500.0F, 0.0F},   {{1.0F, 0.9F, 1.0F}, 5500.0F, 0.2F},
      {{1.0F, 0.5F, 1.0F}, 5500.0F, 1.0F},   {{1.0F, 0.2F, 1.0F}, 5500.0F, 1.0F},
      {{1.0F, 1.5F, 1.0F}, 5500.0F, -1.0F},  {{1.0F, 3.0F, 1.0F}, 5500.0F, -1.0F},
      {{0.01F, 1.0F, 1.0F}, 2000.0F, 0.0F},  {{4.0F, 1.0F, 1.0F}, 25000.0F, 0.0F},
      {{0.0F, 1.0F, 1.0F}, 2000.0F, 0.0F},   {{-1.0F, 1.0F, 1.0F}, 2000.0F, 0.0F},
      {{NAN, 1.0F, 1.0F}, 2000.0F, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gains[0] << " " << c.gains[1] << " " << c.gains[2]);
    const auto got = gains_to_cct(c.gains);
    EXPECT_NEAR(got.kelvin, c.kelvin, 0.05F);
    EXPECT_NEAR(got.tint, c.tint, 1e-5F);
  }
}

TEST(WhiteBalance, RoundTrip) {
  // These temperatures lie strictly between 2000 and 25000 K, the ends at which gains_to_cct
  // stops.
  for (float k : {2100.0F, 3200.0F, 5000.0F, 6500.0F, 9000.0F, 20000.0F}) {
    for (float t : {-0.6F, 0.0F, 0.4F}) {
      SCOPED_TRACE(testing::Message() << k << " " << t);
      const auto got = gains_to_cct(wb_from_kelvin(k, t));
      // The bisection is float-limited: about 1e-4 relative.
      EXPECT_NEAR(got.kelvin, k, k * 2e-4F);
      EXPECT_EQ(got.tint, 0.0F);
    }
  }
}

}  // namespace
