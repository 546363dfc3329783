#include "film_core/calibrate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using film_core::calibrate::SampleRect;
using film_core::image::Image;
using film_core::image::Rgb;
namespace cal = film_core::calibrate;

constexpr Rgb ORANGE{0.8F, 0.5F, 0.3F};
constexpr Rgb GREY{0.4F, 0.4F, 0.4F};

// Paints the rectangle [x0, x0 + w) x [y0, y0 + h) of `img`.
void paint(Image& img, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, Rgb c) {
  for (std::size_t y = y0; y < y0 + h; ++y) {
    for (std::size_t x = x0; x < x0 + w; ++x) {
      img.at(x, y) = c;
    }
  }
}

float orange_score(Rgb c) {
  // Uniformity 1: brightness times orange-ness.
  const double b = (double{c[0]} + c[1] + c[2]) / 3.0;
  const double o = (double{c[0]} - c[2]) / c[0];
  return static_cast<float>(b * o);
}

TEST(DownscaleForDetect, Sizes) {
  struct Case {
    std::size_t w, h, ew, eh;
  };
  for (const Case& c : {Case{400, 300, 400, 300}, Case{4000, 3000, 512, 384}, Case{3000, 10, 512, 1},
                        Case{512, 512, 512, 512}, Case{513, 2, 512, 1}, Case{0, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Image out = cal::downscale_for_detect(Image::filled(c.w, c.h, GREY));
    EXPECT_EQ(out.width, c.ew);
    EXPECT_EQ(out.height, c.eh);
    EXPECT_EQ(out.pixels.size(), c.ew * c.eh);
  }
}

TEST(DownscaleForDetect, NearestNeighbourAndInfrared) {
  Image big = Image::filled(4000, 3000);
  for (std::size_t x = 0; x < big.width; ++x) {
    big.at(x, 0) = {static_cast<float>(x), 0.0F, 0.0F};
  }
  big.ir = std::vector<float>(big.pixel_count(), 0.5F);
  const Image out = cal::downscale_for_detect(big);
  // s = 0.128: copy column 1 reads source column floor(1 / 0.128) = 7.
  EXPECT_EQ(out.at(1, 0)[0], 7.0F);
  EXPECT_EQ(out.at(511, 0)[0], 3992.0F);
  EXPECT_FALSE(out.has_ir());

  Image small = Image::filled(40, 30, GREY);
  small.ir = std::vector<float>(small.pixel_count(), 0.5F);
  const Image copy = cal::downscale_for_detect(small);
  ASSERT_TRUE(copy.has_ir());
  EXPECT_EQ(*copy.ir, *small.ir);

  Image broken = Image::filled(600, 10, GREY);
  broken.pixels.pop_back();
  EXPECT_TRUE(cal::downscale_for_detect(broken).empty());
}

TEST(RebateBase, UniformFrames) {
  const auto orange = cal::detect_rebate_base(Image::filled(300, 200, ORANGE));
  EXPECT_FLOAT_EQ(orange.score, orange_score(ORANGE));
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(orange.base[c], ORANGE[c]);
  }
  // No orange mask: the callers fall back to the coherent sampler.
  EXPECT_EQ(cal::detect_rebate_base(Image::filled(300, 200, GREY)).score, 0.0F);
  const auto empty = cal::detect_rebate_base(Image{});
  EXPECT_EQ(empty.score, 0.0F);
  EXPECT_EQ(empty.base, (Rgb{0.0F, 0.0F, 0.0F}));
  EXPECT_EQ(cal::detect_rebate_base(Image::filled(7, 100, GREY)).score, 0.0F);
}

TEST(RebateBase, NoisyOrangeScoresZero) {
  // A checkerboard of orange at 0.7x and 1.3x: relative deviation 0.3 in
  // every channel, so uniformity clamps to 0.
  Image img = Image::filled(140, 140);
  for (std::size_t y = 0; y < img.height; ++y) {
    for (std::size_t x = 0; x < img.width; ++x) {
      const float f = (x + y) % 2 == 0 ? 0.7F : 1.3F;
      img.at(x, y) = {ORANGE[0] * f * 0.7F, ORANGE[1] * f * 0.7F, ORANGE[2] * f * 0.7F};
    }
  }
  EXPECT_EQ(cal::detect_rebate_base(img).score, 0.0F);
}

TEST(RebateBase, BandHeights) {
  // An orange 14x14 patch on grey, away from the side bands: found exactly
  // when its corner is a window corner inside the top band.
  struct Case {
    std::size_t h, patch_y;
    bool exact;
  };
  // Height 100: band of 14 rows (0.12 * 100 = 12 is below the minimum), corners 0 and 7.
  // Height 384: band of 46 rows, corners up to 42.
  for (const Case& c : {Case{100, 7, true}, Case{100, 14, false}, Case{384, 42, true}, Case{384, 49, false}}) {
    SCOPED_TRACE(testing::Message() << "height " << c.h << " patch at " << c.patch_y);
    Image img = Image::filled(512, c.h, GREY);
    paint(img, 210, c.patch_y, 14, 14, ORANGE);
    const auto r = cal::detect_rebate_base(img);
    if (c.exact) {
      EXPECT_FLOAT_EQ(r.score, orange_score(ORANGE));
    } else {
      EXPECT_LT(r.score, orange_score(ORANGE) * 0.99F);
    }
  }
}

TEST(RebateBase, EarlierWindowWinsTies) {
  // Two patches with the same score (brightness x orange-ness = 1/3 exactly):
  // whichever window comes first stays.
  const Rgb a{0.75F, 0.5F, 0.25F};
  const Rgb b{1.0F, 0.5F, 0.5F};
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first);
    Image img = Image::filled(100, 100, GREY);
    paint(img, 0, 0, 14, 14, a_first ? a : b);
    paint(img, 70, 0, 14, 14, a_first ? b : a);
    cal::RebateBase best;
    cal::scan_region(img, 0, 0, 100, 14, best);
    EXPECT_FLOAT_EQ(best.score, 1.0F / 3.0F);
    EXPECT_EQ(best.base[0], a_first ? 0.75F : 1.0F);
  }
}

TEST(CoherentBandAvg, Ranks) {
  // Brightness i / 100 for pixel i, stored in reverse so the ranking matters.
  std::vector<Rgb> px;
  for (int i = 99; i >= 0; --i) {
    const float v = static_cast<float>(i) / 100.0F;
    px.push_back({v, v, v});
  }
  const Rgb band = cal::coherent_band_avg(px, 0.9F, 0.99F);
  EXPECT_NEAR(band[0], 0.94F, 1e-6F);  // ranks 90..98
  EXPECT_FLOAT_EQ(cal::coherent_band_avg(px, 0.5F, 0.5F)[0], 0.5F);
  EXPECT_FLOAT_EQ(cal::coherent_band_avg(px, 0.7F, 0.2F)[0], 0.7F);  // hi below lo: one pixel
  EXPECT_FLOAT_EQ(cal::coherent_band_avg(px, 2.0F, 3.0F)[0], 0.99F);  // clamped to the brightest
  EXPECT_FLOAT_EQ(cal::coherent_band_avg(px, -1.0F, 0.0F)[0], 0.0F);
  EXPECT_EQ(cal::coherent_band_avg({}, 0.1F, 0.9F), (Rgb{0.0F, 0.0F, 0.0F}));

  // Equal brightness keeps input order.
  const std::vector<Rgb> ties{{0.25F, 0.25F, 0.25F}, {0.5F, 0.125F, 0.125F}, {0.0F, 0.5F, 0.25F}};
  EXPECT_EQ(cal::coherent_band_avg(ties, 0.0F, 0.0F)[0], 0.25F);
  EXPECT_EQ(cal::coherent_band_avg(ties, 0.34F, 0.34F)[0], 0.5F);
  EXPECT_EQ(cal::coherent_band_avg(ties, 0.67F, 0.67F)[0], 0.0F);
}

TEST(SampleBaseCoherent, RectanglesMapOntoTheCopy) {
  // 1024x768: the copy is 512x384 and the right half is bright.
  Image img = Image::filled(1024, 768, {0.1F, 0.1F, 0.1F});
  paint(img, 512, 0, 512, 768, {0.9F, 0.6F, 0.4F});
  const Rgb right = cal::sample_base_coherent(img, SampleRect{512, 0, 512, 768}, 0.0F, 1.0F);
  EXPECT_FLOAT_EQ(right[0], 0.9F);
  const Rgb left = cal::sample_base_coherent(img, SampleRect{0, 0, 400, 768}, 0.0F, 1.0F);
  EXPECT_FLOAT_EQ(left[0], 0.1F);
  EXPECT_FLOAT_EQ(cal::sample_base_coherent(img, std::nullopt, 0.9F, 0.99F)[1], 0.6F);
  EXPECT_EQ(cal::sample_base_coherent(img, SampleRect{5000, 0, 10, 10}, 0.0F, 1.0F), (Rgb{0.0F, 0.0F, 0.0F}));
  // A zero-sized rectangle still covers one pixel of the copy.
  EXPECT_FLOAT_EQ(cal::sample_base_coherent(img, SampleRect{1000, 10, 0, 0}, 0.0F, 1.0F)[0], 0.9F);

  EXPECT_FLOAT_EQ(cal::sample_base_coherent_fullres(img, SampleRect{1000, 0, 100, 5}, 0.1F, 0.9F)[2], 0.4F);
  EXPECT_EQ(cal::sample_base_coherent_fullres(img, SampleRect{1024, 0, 4, 4}, 0.1F, 0.9F), (Rgb{0.0F, 0.0F, 0.0F}));
}

TEST(SampleDmaxSpread, PercentilesAndNeutralCases) {
  // 100 pixels: red runs 0.001 .. 0.1; green and blue stay at 0.5.
  Image img = Image::filled(100, 1);
  for (std::size_t x = 0; x < 100; ++x) {
    img.at(x, 0) = {static_cast<float>(x + 1) / 1000.0F, 0.5F, 0.5F};
  }
  const auto r = cal::sample_dmax_spread(img, {1.0F, 1.0F, 1.0F}, std::nullopt);
  // p1 = rank 1 = 0.002, p99 = rank 99 = 0.1.
  EXPECT_NEAR(r.dmax, std::log10(1.0F / 0.002F), 1e-5F);
  EXPECT_NEAR(r.spread, std::log10(0.1F / 0.002F), 1e-5F);

  // A base of 0 in red takes red out: green and blue have density 0.3 < 1.
  const auto no_red = cal::sample_dmax_spread(img, {0.0F, 1.0F, 1.0F}, std::nullopt);
  EXPECT_EQ(no_red.dmax, 1.0F);
  EXPECT_EQ(no_red.spread, 0.0F);
  const auto none = cal::sample_dmax_spread(img, {0.0F, 0.0F, 0.0F}, std::nullopt);
  EXPECT_EQ(none.dmax, 1.0F);
  EXPECT_EQ(none.spread, 0.0F);

  // Masked out entirely, or an empty image: neutral.
  const std::vector<std::uint8_t> zeros(100, 0);
  const auto masked = cal::sample_dmax_spread(img, {1.0F, 1.0F, 1.0F}, std::nullopt, zeros);
  EXPECT_EQ(masked.dmax, 1.0F);
  EXPECT_EQ(masked.spread, 0.0F);
  EXPECT_EQ(cal::sample_dmax_spread(Image{}, {1.0F, 1.0F, 1.0F}, std::nullopt).dmax, 1.0F);

  // A short mask: pixels past its end are used. Only the last 10 remain.
  const std::vector<std::uint8_t> short_mask(90, 0);
  const auto tail = cal::sample_dmax_spread(img, {1.0F, 1.0F, 1.0F}, std::nullopt, short_mask);
  EXPECT_NEAR(tail.dmax, std::log10(1.0F / 0.091F), 1e-5F);

  // Dmax is clamped to 4 however dense the film.
  const auto dense = cal::sample_dmax_spread(Image::filled(10, 10, {1e-7F, 1e-7F, 1e-7F}), {1.0F, 1.0F, 1.0F},
                                             std::nullopt);
  EXPECT_EQ(dense.dmax, 4.0F);
}

TEST(DmaxFromWhitePoint, StaysWithinOneToFour) {
  struct Case {
    float value;
    float expect;
  };
  for (const Case& c : {Case{1e-9F, 4.0F}, Case{0.9F, 1.0F}, Case{2.0F, 1.0F}, Case{0.01F, 2.0F}}) {
    SCOPED_TRACE(c.value);
    const Image img = Image::filled(20, 20, {c.value, c.value, c.value});
    EXPECT_NEAR(cal::dmax_from_white_point(img, {1.0F, 1.0F, 1.0F}, std::nullopt), c.expect, 1e-6F);
  }
  EXPECT_EQ(cal::dmax_from_white_point(Image{}, {1.0F, 1.0F, 1.0F}, std::nullopt), 1.0F);
}

TEST(ChannelBalance, ClampsAndNeutralCases) {
  const Rgb base{0.8F, 0.6F, 0.4F};
  EXPECT_EQ(cal::sample_channel_balance(Image::filled(50, 50, base), base), (Rgb{1.0F, 1.0F, 1.0F}));
  // Lighter than the base counts as density 0.
  EXPECT_EQ(cal::sample_channel_balance(Image::filled(50, 50, {0.9F, 0.9F, 0.9F}), base), (Rgb{1.0F, 1.0F, 1.0F}));
  EXPECT_EQ(cal::sample_channel_balance(Image{}, base), (Rgb{1.0F, 1.0F, 1.0F}));

  // Densities 0.4, 0.1, 0.1: average 0.2, so red wants 0.5 (clamped to 0.6)
  // and green and blue 2 (clamped to 1.7).
  const Image img = Image::filled(50, 50, {std::pow(10.0F, -0.4F), std::pow(10.0F, -0.1F), std::pow(10.0F, -0.1F)});
  const Rgb b = cal::sample_channel_balance(img, {1.0F, 1.0F, 1.0F});
  EXPECT_EQ(b[0], 0.6F);
  EXPECT_EQ(b[1], 1.7F);
  EXPECT_EQ(b[2], 1.7F);

  const Image mild = Image::filled(50, 50, {std::pow(10.0F, -0.3F), std::pow(10.0F, -0.2F), std::pow(10.0F, -0.25F)});
  const Rgb m = cal::sample_channel_balance(mild, {1.0F, 1.0F, 1.0F});
  EXPECT_NEAR(m[0], 0.25F / 0.3F, 1e-5F);
  EXPECT_NEAR(m[1], 0.25F / 0.2F, 1e-5F);
  EXPECT_NEAR(m[2], 1.0F, 1e-5F);
}

}  // namespace

namespace {

TEST(Calibrate, MalformedImagesGiveNeutralAnswers) {
  // Pixel lists that do not fill the stated size, on both sides of the
  // 512-pixel copy limit.
  for (const std::size_t w : {300U, 2000U}) {
    SCOPED_TRACE(w);
    Image img = Image::filled(w, 100, ORANGE);
    img.pixels.resize(img.pixels.size() / 2);
    const Rgb one{1.0F, 1.0F, 1.0F};
    EXPECT_TRUE(cal::downscale_for_detect(img).empty());
    EXPECT_EQ(cal::detect_rebate_base(img).score, 0.0F);
    EXPECT_EQ(cal::sample_base_coherent(img, std::nullopt, 0.9F, 0.99F), (Rgb{0.0F, 0.0F, 0.0F}));
    EXPECT_EQ(cal::sample_base_coherent_fullres(img, SampleRect{0, 0, 10, 10}, 0.1F, 0.9F), (Rgb{0.0F, 0.0F, 0.0F}));
    EXPECT_EQ(cal::sample_dmax_spread(img, one, std::nullopt).dmax, 1.0F);
    EXPECT_EQ(cal::dmax_from_white_point(img, one, std::nullopt), 1.0F);
    EXPECT_EQ(cal::sample_channel_balance(img, one), one);
    EXPECT_TRUE(cal::detect_photo_mask(img, one, false).mask.empty());
  }
}

}  // namespace
