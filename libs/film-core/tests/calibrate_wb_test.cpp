#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "film_core/calibrate.hpp"

namespace {

using film_core::image::Image;
using film_core::image::Rgb;
namespace cal = film_core::calibrate;

constexpr Rgb ONES{1.0F, 1.0F, 1.0F};

void expect_rgb_near(const Rgb& got, const Rgb& want, float tol = 1e-5F) {
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], want[c], tol) << "channel " << c;
  }
}

void paint(Image& img, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1, Rgb c) {
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      img.at(x, y) = c;
    }
  }
}

TEST(AutoWb, GainsAndStrength) {
  const Image grey = Image::filled(20, 20, {0.45F, 0.45F, 0.45F});
  // Chroma 0.4: rejected by the first pass, accepted by the second.
  const Image warm = Image::filled(20, 20, {0.5F, 0.4F, 0.3F});
  // Chroma 0.9: only the last pass, without a brightness window, takes it.
  const Image red = Image::filled(20, 20, {1.0F, 0.2F, 0.1F});
  const float red_avg = (1.0F + 0.2F + 0.1F) / 3.0F;
  struct Case {
    const char* name;
    const Image* img;
    float strength;
    Rgb want;
  };
  const Case cases[] = {
      {"grey at full strength", &grey, 1.0F, ONES},
      {"grey at half strength", &grey, 0.5F, ONES},
      {"warm at full strength", &warm, 1.0F, {0.8F, 1.0F, 0.4F / 0.3F}},
      {"warm at half strength", &warm, 0.5F, {0.9F, 1.0F, 1.0F + 0.5F * (0.4F / 0.3F - 1.0F)}},
      {"strength below 0", &warm, -0.5F, ONES},
      {"strength above 1", &warm, 3.0F, {0.8F, 1.0F, 0.4F / 0.3F}},
      {"strongly tinted", &red, 1.0F, {red_avg, red_avg / 0.2F, red_avg / 0.1F}},
      {"empty", nullptr, 1.0F, ONES},
  };
  const Image empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_rgb_near(cal::auto_wb_gains_strength_masked(c.img ? *c.img : empty, {}, c.strength), c.want);
  }
}

TEST(AutoWb, Mask) {
  // Top half grey, bottom half warm.
  Image img = Image::filled(20, 10, {0.45F, 0.45F, 0.45F});
  paint(img, 0, 20, 5, 10, {0.5F, 0.4F, 0.3F});
  std::vector<std::uint8_t> bottom(200, 0);
  std::fill(bottom.begin() + 100, bottom.end(), std::uint8_t{1});
  std::vector<std::uint8_t> top(200, 0);
  std::fill(top.begin(), top.begin() + 100, std::uint8_t{1});
  const Rgb warm_gains{0.8F, 1.0F, 0.4F / 0.3F};
  expect_rgb_near(cal::auto_wb_gains_strength_masked(img, bottom, 1.0F), warm_gains);
  expect_rgb_near(cal::auto_wb_gains_strength_masked(img, top, 1.0F), ONES);
  // Unmasked, the grey half holds enough near-neutral pixels for the first pass.
  expect_rgb_near(cal::auto_wb_gains_strength_masked(img, {}, 1.0F), ONES);
  // All zeros: window (+inf, 0), needed count 1, and nothing is used.
  expect_rgb_near(cal::auto_wb_gains_strength_masked(img, std::vector<std::uint8_t>(200, 0), 1.0F), ONES);
  // A short mask uses every pixel past its end: here the warm bottom half.
  expect_rgb_near(cal::auto_wb_gains_strength_masked(img, std::vector<std::uint8_t>(100, 0), 1.0F), warm_gains);
}

TEST(PerZoneWb, MinimumWeightAndClamps) {
  // Dark near-neutral pixels weigh fully in the shadows; saturated red ones
  // take no part.
  const Rgb shadow{0.06F, 0.05F, 0.05F};
  const Rgb red{1.0F, 0.0F, 0.0F};
  const float a = (0.06F + 0.05F + 0.05F) / 3.0F;
  const Rgb shadow_gain{a / 0.06F, a / 0.05F, a / 0.05F};
  struct Case {
    std::size_t pixels, shadows;
    bool balanced;
  };
  // 1000 pixels need a weight of 20; below 400 pixels, 8.
  for (const Case& c : {Case{1000, 19, false}, Case{1000, 20, true}, Case{100, 7, false}, Case{100, 8, true}}) {
    SCOPED_TRACE(testing::Message() << c.shadows << " of " << c.pixels);
    Image img = Image::filled(c.pixels, 1, red);
    for (std::size_t i = 0; i < c.shadows; ++i) {
      img.pixels[i] = shadow;
    }
    const auto z = cal::per_zone_wb_gains(img, {}, 1.0F);
    expect_rgb_near(z.sh, c.balanced ? shadow_gain : ONES);
    EXPECT_EQ(z.mid, ONES);
    EXPECT_EQ(z.hi, ONES);
  }

  // Half strength moves halfway.
  const auto half = cal::per_zone_wb_gains(Image::filled(50, 1, shadow), {}, 0.5F);
  expect_rgb_near(half.sh, {1.0F + 0.5F * (shadow_gain[0] - 1.0F), 1.0F + 0.5F * (shadow_gain[1] - 1.0F),
                            1.0F + 0.5F * (shadow_gain[2] - 1.0F)});
  // Near-black pixels count whatever their colour; the red one wants far
  // less than 0.8 and gets the clamp.
  const auto clamped = cal::per_zone_wb_gains(Image::filled(50, 1, {1e-7F, 0.0F, 0.0F}), {}, 1.0F);
  EXPECT_EQ(clamped.sh[0], 0.8F);
  // A mask of zeros, and an empty image: nothing measured.
  EXPECT_EQ(cal::per_zone_wb_gains(Image::filled(50, 1, shadow), std::vector<std::uint8_t>(50, 0), 1.0F),
            cal::ZoneGains{});
  EXPECT_EQ(cal::per_zone_wb_gains(Image{}, {}, 1.0F), cal::ZoneGains{});
}

TEST(PhotoMask, NegativeWithBrightRebateRing) {
  const Rgb base{0.9F, 0.8F, 0.7F};
  Image img = Image::filled(100, 80, base);
  paint(img, 8, 92, 8, 72, {0.3F, 0.2F, 0.1F});
  paint(img, 40, 50, 30, 40, {0.95F, 0.9F, 0.85F});  // bright but not touching the edge
  const auto m = cal::detect_photo_mask(img, base, false);
  ASSERT_EQ(m.mask.size(), 8000U);
  auto at = [&](std::size_t x, std::size_t y) { return m.mask[y * 100 + x]; };
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(7, 40), 0);
  EXPECT_EQ(at(99, 79), 0);
  EXPECT_EQ(at(8, 8), 1);
  EXPECT_EQ(at(45, 35), 1);
  const std::size_t ring = 8000 - 84 * 64;
  EXPECT_FLOAT_EQ(m.border_fraction, static_cast<float>(ring) / 8000.0F);
  // An even border; the patch is a candidate outside it.
  EXPECT_NEAR(m.confidence, static_cast<float>(ring) / static_cast<float>(ring + 100), 1e-5F);
}

TEST(PhotoMask, PositiveWithBlackFrame) {
  Image img = Image::filled(60, 40, {0.0F, 0.0F, 0.0F});
  paint(img, 4, 56, 4, 36, {0.5F, 0.5F, 0.5F});
  paint(img, 4, 10, 20, 22, {0.0F, 0.0F, 0.0F});   // black area joined to the frame
  paint(img, 30, 33, 15, 18, {0.0F, 0.0F, 0.0F});  // black area inside the picture
  const auto m = cal::detect_photo_mask(img, {0.0F, 0.0F, 0.0F}, true);
  auto at = [&](std::size_t x, std::size_t y) { return m.mask[y * 60 + x]; };
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(9, 21), 0);
  EXPECT_EQ(at(31, 16), 1);
  EXPECT_EQ(at(20, 10), 1);
  const std::size_t border = 2400 - 52 * 32 + 12;
  EXPECT_FLOAT_EQ(m.border_fraction, static_cast<float>(border) / 2400.0F);
  // An even border holding all candidates but the 9 inside.
  EXPECT_NEAR(m.confidence, static_cast<float>(border) / static_cast<float>(border + 9), 1e-6F);
}

TEST(PhotoMask, NeutralCases) {
  // No candidate on the edges: all picture.
  const auto none = cal::detect_photo_mask(Image::filled(30, 20, {0.3F, 0.3F, 0.3F}), {0.9F, 0.8F, 0.7F}, false);
  EXPECT_EQ(none.mask, std::vector<std::uint8_t>(600, 1));
  EXPECT_EQ(none.border_fraction, 0.0F);
  EXPECT_EQ(none.confidence, 0.0F);
  const auto empty = cal::detect_photo_mask(Image{}, {0.9F, 0.8F, 0.7F}, false);
  EXPECT_TRUE(empty.mask.empty());
  EXPECT_EQ(empty.confidence, 0.0F);
  // The mask lies on the analysis copy.
  EXPECT_EQ(cal::detect_photo_mask(Image::filled(1024, 768), {0.5F, 0.5F, 0.5F}, true).mask.size(), 512U * 384U);
}

}  // namespace
