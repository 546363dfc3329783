/*
 * Checks the positive-versus-negative verdict and the two colour spread measures on small
 * synthetic images whose statistics can be worked out by hand. The verdict tests vary brightness
 * deviation and colour cast, while the spread tests vary chroma, gains, malformed sizes and the
 * sampled area. Chroma here is (max - min) / max of a pixel, and the spread is its 90th
 * percentile.
 */
#include "film_core/classify.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using film_core::autocrop::CropRect;
using film_core::image::Image;
using film_core::image::Rgb;
namespace cls = film_core::classify;

constexpr std::array<float, 3> UNIT{1.0F, 1.0F, 1.0F};

TEST(ClassifyPositive, Verdicts) {
  // Half dark, half light grey: contrast 1 and neutral 1.
  Image contrasty = Image::filled(20, 20, {0.1F, 0.1F, 0.1F});
  for (std::size_t i = 0; i < contrasty.pixel_count() / 2; ++i) {
    contrasty.pixels[i] = {0.9F, 0.9F, 0.9F};
  }
  struct Case {
    const char* name;
    Image img;
    cls::Positive expect;
  };
  const Case cases[] = {
      {"empty", Image{}, {false, 0.0F}},
      // MAD 0 gives contrast 0, no cast gives neutral 1: score 0.5.
      {"uniform grey", Image::filled(30, 20, {0.5F, 0.5F, 0.5F}), {false, 0.0F}},
      {"contrasty neutral", contrasty, {true, 1.0F}},
      // Flat with the orange mask of a colour negative: score 0.
      {"flat orange", Image::filled(30, 20, {0.8F, 0.5F, 0.3F}), {false, 1.0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = cls::classify_positive(c.img);
    EXPECT_EQ(got.positive, c.expect.positive);
    EXPECT_NEAR(got.confidence, c.expect.confidence, 1e-6F);
  }
}

TEST(ClassifyPositive, ThresholdAndConfidence) {
  // A neutral checker of 0.5 +- d has MAD d, contrast (d - 0.06) / 0.14 and
  // neutral 1, so the score is 0.5 + contrast / 2.
  struct Case {
    float d;
    bool positive;
    float confidence;
  };
  // Deviation 0.095 gives contrast 0.035 / 0.14 = 0.25 and score 0.625; 0.081 gives 0.15 and
  // 0.575. Only the first is positive, so the cut lies between these scores, not at 0.5. The
  // expected confidence is twice the distance of the score from 0.5.
  for (const Case& c : {Case{0.095F, true, 0.25F}, Case{0.081F, false, 0.15F}, Case{0.06F, false, 0.0F}}) {
    SCOPED_TRACE(c.d);
    Image img = Image::filled(10, 10, {0.5F - c.d, 0.5F - c.d, 0.5F - c.d});
    // The split must be even: with 49 against 51 the median would land on one level and the MAD
    // would drop to 0.
    for (std::size_t i = 0; i < 50; ++i) {
      img.pixels[i] = {0.5F + c.d, 0.5F + c.d, 0.5F + c.d};
    }
    const auto got = cls::classify_positive(img);
    EXPECT_EQ(got.positive, c.positive);
    EXPECT_NEAR(got.confidence, c.confidence, 1e-4F);
  }
}

TEST(Spread, TintedGreyAndGains) {
  const Image tinted = Image::filled(40, 30, {0.6F, 0.4F, 0.2F});
  // Chroma is (0.6 - 0.2) / 0.6 = 2/3 with unit gains. A uniform tint vanishes in the tint-free
  // measure, as it does below with reciprocal gains that bring each channel to 1.
  EXPECT_NEAR(cls::spread_with_gains(tinted, std::nullopt, UNIT), 2.0F / 3.0F, 1e-6F);
  EXPECT_NEAR(cls::tint_free_spread(tinted, std::nullopt), 0.0F, 1e-6F);
  EXPECT_NEAR(cls::spread_with_gains(tinted, std::nullopt, {1.0F / 0.6F, 1.0F / 0.4F, 1.0F / 0.2F}), 0.0F, 1e-6F);
}

TEST(Spread, NeutralAnswers) {
  // Both malformed images are coloured, so a result of 0 shows that they were rejected and not
  // measured as grey.
  Image mismatched = Image::filled(10, 10, {0.6F, 0.4F, 0.2F});
  mismatched.pixels.pop_back();
  Image zero_wide = Image::filled(10, 10, {0.6F, 0.4F, 0.2F});
  zero_wide.width = 0;
  // Colourful but below 0.02 everywhere: no reliable colour.
  const Image dark = Image::filled(10, 10, {0.019F, 0.0F, 0.0F});
  for (const Image* img : std::initializer_list<const Image*>{&mismatched, &zero_wide, &dark}) {
    EXPECT_EQ(cls::spread_with_gains(*img, std::nullopt, UNIT), 0.0F);
    EXPECT_EQ(cls::tint_free_spread(*img, std::nullopt), 0.0F);
  }
  EXPECT_EQ(cls::spread_with_gains(Image::filled(10, 10), std::nullopt, UNIT), 0.0F);
  EXPECT_EQ(cls::tint_free_spread(Image{}, std::nullopt), 0.0F);
}

TEST(Spread, RankIsTheNinetiethPercentile) {
  // Ten samples with chroma 0.0 .. 0.9: rank min(9, floor(10 * 0.9)) = 9.
  Image img = Image::filled(10, 1);
  for (std::size_t x = 0; x < 10; ++x) {
    const float c = static_cast<float>(x) / 10.0F;
    // Stored in descending chroma, so reading index 9 without ranking would give 0 instead of 0.9.
    img.pixels[9 - x] = {1.0F, 1.0F - c, 1.0F - c};
  }
  EXPECT_NEAR(cls::spread_with_gains(img, std::nullopt, UNIT), 0.9F, 1e-6F);
}

TEST(Spread, AreaSamplesAtLeastOneLine) {
  // Grey everywhere except coloured columns 0, 5 and 15 of a 16x16 image.
  Image img = Image::filled(16, 16, {0.5F, 0.5F, 0.5F});
  for (std::size_t y = 0; y < 16; ++y) {
    // Columns 0, 5 and 15 have chroma 0.25, 1 and 0.5, so the result tells which column was
    // sampled.
    img.at(0, y) = {1.0F, 0.75F, 0.75F};
    img.at(5, y) = {1.0F, 0.0F, 0.0F};
    img.at(15, y) = {1.0F, 0.5F, 0.5F};
  }
  struct Case {
    const char* name;
    CropRect area;
    float expect;
  };
  // Empty or outside areas shrink to one column, the nearest edge column when outside. The last
  // case guards both bounds: taking in column 0 or 5 as a fifth column would put its 16 pixels at
  // the top ranks, past rank 72 of 80, and lift the result above 0.
  const Case cases[] = {
      {"zero width at column 5", {5.0F / 16.0F, 0.0F, 0.0F, 1.0F}, 1.0F},
      {"wholly right of the image", {2.0F, 0.0F, 0.5F, 1.0F}, 0.5F},
      {"wholly left of the image", {-1.0F, 0.0F, 0.0F, 1.0F}, 0.25F},
      {"columns 1 to 4", {1.0F / 16.0F, 0.0F, 4.0F / 16.0F, 1.0F}, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(cls::spread_with_gains(img, c.area, UNIT), c.expect);
  }
}

}  // namespace
