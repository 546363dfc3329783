#include "film_core/telea.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using film_core::image::Rgb;
namespace telea = film_core::telea;

// A w x h buffer whose pixel (x, y) is (x / 16, y / 8, 0.25 + x / 32): exact
// in binary, so first-order extrapolation reproduces it bit for bit.
std::vector<Rgb> ramp(std::size_t w, std::size_t h, bool vertical_too) {
  std::vector<Rgb> px(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const auto fx = static_cast<float>(x);
      const auto fy = vertical_too ? static_cast<float>(y) : 0.0F;
      px[y * w + x] = {fx / 16.0F, fy / 8.0F, 0.25F + fx / 32.0F};
    }
  }
  return px;
}

// Pseudo-random pixels, the same every run.
std::vector<Rgb> noise(std::size_t n) {
  std::vector<Rgb> px(n);
  std::uint32_t s = 12345;
  auto next = [&] {
    s = s * 1664525U + 1013904223U;
    return static_cast<float>(s >> 8) / 16777216.0F;
  };
  for (Rgb& p : px) {
    p = {next(), next(), next()};
  }
  return px;
}

TEST(Telea, SizeErrorsAreValues) {
  std::vector<Rgb> px(12);
  std::vector<std::uint8_t> mask(12, 0);
  const auto bad_pixels = telea::inpaint(px, mask, 5, 2, 3);
  ASSERT_FALSE(bad_pixels);
  EXPECT_EQ(telea::to_string(bad_pixels.error()), "pixels must be w*h");
  mask.pop_back();
  const auto bad_mask = telea::inpaint(px, mask, 4, 3, 3);
  ASSERT_FALSE(bad_mask);
  EXPECT_EQ(telea::to_string(bad_mask.error()), "mask must be w*h");
}

TEST(Telea, NothingToDoLeavesPixels) {
  const auto before = noise(20);
  struct Case {
    const char* name;
    std::size_t w, h;
    std::uint8_t fill;
  };
  for (const Case& c : {Case{"empty", 0, 0, 1}, Case{"no byte set", 5, 4, 0}, Case{"every byte set", 5, 4, 1}}) {
    SCOPED_TRACE(c.name);
    std::vector<Rgb> px(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(c.w * c.h));
    const std::vector<std::uint8_t> mask(c.w * c.h, c.fill);
    ASSERT_TRUE(telea::inpaint(px, mask, c.w, c.h, 3));
    EXPECT_TRUE(std::equal(px.begin(), px.end(), before.begin()));
  }
}

TEST(Telea, OnePixelHoles) {
  struct Case {
    const char* name;
    std::size_t x, y;
    bool vertical_too;
    unsigned radius;
  };
  const Case cases[] = {
      {"inside a horizontal ramp", 7, 5, false, 3},
      {"inside a diagonal ramp", 7, 5, true, 4},
      {"radius 0 acts as 1", 7, 5, true, 0},
      // Filled from the interior side only, still exactly.
      {"on the left border", 0, 5, false, 3},
      {"in the corner", 15, 11, true, 2},
  };
  const std::size_t w = 16;
  const std::size_t h = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto px = ramp(w, h, c.vertical_too);
    const Rgb want = px[c.y * w + c.x];
    px[c.y * w + c.x] = {9.0F, -9.0F, 9.0F};
    std::vector<std::uint8_t> mask(w * h, 0);
    mask[c.y * w + c.x] = 1;
    ASSERT_TRUE(telea::inpaint(px, mask, w, h, c.radius));
    EXPECT_EQ(px[c.y * w + c.x], want);
    EXPECT_EQ(px, ramp(w, h, c.vertical_too));
  }

  // A uniform image fills with its value.
  std::vector<Rgb> flat(64, Rgb{0.3F, 0.6F, 0.9F});
  flat[27] = {0.0F, 0.0F, 0.0F};
  std::vector<std::uint8_t> mask(64, 0);
  mask[27] = 1;
  ASSERT_TRUE(telea::inpaint(flat, mask, 8, 8, 3));
  EXPECT_FLOAT_EQ(flat[27][0], 0.3F);
  EXPECT_FLOAT_EQ(flat[27][1], 0.6F);
  EXPECT_FLOAT_EQ(flat[27][2], 0.9F);
}

TEST(Telea, RadiusZeroEqualsOneOnAWiderHole) {
  const std::size_t w = 24;
  const std::size_t h = 20;
  std::vector<std::uint8_t> mask(w * h, 0);
  for (std::size_t y = 6; y < 13; ++y) {
    for (std::size_t x = 5; x < 15; ++x) {
      mask[y * w + x] = 1;
    }
  }
  auto r0 = noise(w * h);
  auto r1 = r0;
  auto r3 = r0;
  const auto before = r0;
  ASSERT_TRUE(telea::inpaint(r0, mask, w, h, 0));
  ASSERT_TRUE(telea::inpaint(r1, mask, w, h, 1));
  ASSERT_TRUE(telea::inpaint(r3, mask, w, h, 3));
  EXPECT_EQ(r0, r1);
  EXPECT_NE(r1, r3);
  for (std::size_t i = 0; i < w * h; ++i) {
    if (mask[i] == 0) {
      ASSERT_EQ(r3[i], before[i]) << "known pixel " << i << " changed";
    } else {
      ASSERT_NE(r3[i], before[i]) << "hole pixel " << i << " not filled";
    }
  }
}

TEST(Telea, FillOrderFollowsTheIndex) {
  // Known 0 and 0.75 at both ends of a row, two holes between. Both ends
  // start at arrival time 0, so the left one (smaller index) goes first and
  // copies 0 into its hole; the right hole then mixes that (weight 1) with
  // 0.75 (weight 0.5, one step further along the front): 0.25.
  std::vector<Rgb> px{{0.0F, 0.0F, 0.0F}, {9.0F, 9.0F, 9.0F}, {9.0F, 9.0F, 9.0F}, {0.75F, 0.75F, 0.75F}};
  const std::vector<std::uint8_t> mask{0, 1, 1, 0};
  ASSERT_TRUE(telea::inpaint(px, mask, 4, 1, 1));
  EXPECT_EQ(px[1], (Rgb{0.0F, 0.0F, 0.0F}));
  EXPECT_EQ(px[2], (Rgb{0.25F, 0.25F, 0.25F}));
}

}  // namespace
