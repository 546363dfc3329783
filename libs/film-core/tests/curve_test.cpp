/*
 * Checks the tone curve code, where control points become a 256-entry table that is then read
 * between its entries or chained with others. The tests start with whole tables, look at the
 * prepared points and tangents behind them, and end with the per-channel tables that join tone
 * regions, a master curve and channel curves. Entry i stands for the input i / 255 throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "film_core/curve.hpp"
#include "film_core/finish.hpp"

namespace {

using film_core::curve::curve_lut;
using film_core::curve::Lut;
using film_core::curve::Point;
using film_core::curve::sample_lut;
using film_core::finish::tone_luts;

void expect_identity(const Lut& lut, float tol) {
  for (int i = 0; i < 256; ++i) {
    // A tolerance of zero demands the exact float quotient, which the empty curve has to give; the
    // two-point line is allowed 1e-6.
    ASSERT_NEAR(lut[i], static_cast<float>(i) / 255.0F, tol) << i;
  }
}

TEST(Curve, IdentityInAnyOrder) {
  expect_identity(curve_lut(std::vector<Point>{}), 0.0F);
  expect_identity(curve_lut(std::vector<Point>{{0, 0}, {1, 1}}), 1e-6F);
  EXPECT_EQ(curve_lut(std::vector<Point>{{1, 1}, {0.4F, 0.6F}, {0, 0}}),
            curve_lut(std::vector<Point>{{0, 0}, {0.4F, 0.6F}, {1, 1}}));
}

TEST(Curve, FlatOutsideTheEndPoints) {
  const Lut single = curve_lut(std::vector<Point>{{0.3F, 0.7F}});
  for (float v : single) {
    ASSERT_EQ(v, 0.7F);
  }
  const Lut lut = curve_lut(std::vector<Point>{{0.2F, 0.1F}, {0.8F, 0.9F}});
  for (int i = 0; i < 256; ++i) {
    const float x = static_cast<float>(i) / 255.0F;
    if (x <= 0.2F) {
      EXPECT_EQ(lut[i], 0.1F) << i;
    } else if (x >= 0.8F) {
      EXPECT_EQ(lut[i], 0.9F) << i;
    } else {
      EXPECT_GT(lut[i], 0.1F);
      EXPECT_LT(lut[i], 0.9F);
    }
  }
}

TEST(Curve, NearDuplicatesMerge) {
  // The two close points become one with the x of the lower and the y of the higher. The point at
  // 0 sorts to the front, so the merged one has index 1.
  const auto p = film_core::curve::prepare(std::vector<Point>{{0.5F, 0.2F}, {0.5000005F, 0.6F}, {0.0F, 0.0F}});
  ASSERT_EQ(p.xs.size(), 2U);
  EXPECT_EQ(p.xs[1], 0.5F);
  EXPECT_EQ(p.ys[1], 0.6F);
  // Of exactly equal x the last point in input order supplies y.
  const auto q = film_core::curve::prepare(std::vector<Point>{{0.5F, 0.9F}, {0.0F, 0.0F}, {0.5F, 0.3F}});
  ASSERT_EQ(q.xs.size(), 2U);
  EXPECT_EQ(q.ys[1], 0.3F);
  EXPECT_EQ(film_core::curve::prepare(std::vector<Point>{{0.4F, 0.4F}}).ms, std::vector<float>{0.0F});
}

TEST(Curve, OvershootIsLimitedAndClamped) {
  const Lut lut = curve_lut(std::vector<Point>{{0, 0}, {0.5F, 1}, {1, 0}});
  for (float v : lut) {
    ASSERT_GE(v, 0.0F);
    ASSERT_LE(v, 1.0F);
  }
  EXPECT_EQ(lut[0], 0.0F);
  EXPECT_NEAR(lut[128], 1.0F, 1e-3F);
  // A steep middle section exercises the tangent limiting: the curve stays
  // monotone between monotone points.
  const Lut steep = curve_lut(std::vector<Point>{{0, 0}, {0.45F, 0.05F}, {0.55F, 0.95F}, {1, 1}});
  for (int i = 1; i < 256; ++i) {
    ASSERT_GE(steep[i], steep[i - 1]) << i;
  }
}

TEST(Curve, Sampling) {
  Lut lut{};
  for (int i = 0; i < 256; ++i) {
    // Squares tell linear interpolation from the formula itself: the mean of 100 and 121 is 110.5,
    // while 10.5 squared is 110.25.
    lut[i] = static_cast<float>(i * i) / 65025.0F;
  }
  EXPECT_EQ(sample_lut(lut, 0.0F), 0.0F);
  EXPECT_EQ(sample_lut(lut, 1.0F), 1.0F);
  // Halfway between entries 10 and 11.
  EXPECT_NEAR(sample_lut(lut, 10.5F / 255.0F), (lut[10] + lut[11]) / 2.0F, 1e-7F);
}

TEST(ToneLuts, RegionsAndCurves) {
  const std::vector<Point> none;
  for (const auto& t : tone_luts({}, none, none, none, none)) {
    expect_identity(t, 1e-6F);
  }
  const auto s = tone_luts({1.0F, 0.0F, 0.0F, 0.0F}, none, none, none, none);
  EXPECT_NEAR(s[0][0], 0.1693F, 1e-4F);
  EXPECT_NEAR(s[1][32], 0.3755F, 1e-4F);
  for (int i = 88; i < 256; ++i) {
    ASSERT_NEAR(s[2][i], static_cast<float>(i) / 255.0F, 1e-6F) << i;
  }
  // Master first, then the channel curve: an inverting master and a flat
  // red curve.
  const std::vector<Point> invert{{0, 1}, {1, 0}};
  const std::vector<Point> flat{{0.5F, 0.25F}};
  const auto m = tone_luts({}, invert, flat, none, none);
  // The flat curve gives 0.25 for whatever the master hands it; in the other order the master
  // would turn 0.25 into 0.75.
  EXPECT_EQ(m[0][17], 0.25F);
  EXPECT_NEAR(m[1][0], 1.0F, 1e-6F);
  EXPECT_NEAR(m[2][255], 0.0F, 1e-6F);
}

}  // namespace
