/*
 * Exercises speck detection, repair and the square min/max filter on small images built in code.
 * Detection takes an image and an optional fractional crop and returns specks, each a list of
 * row-major pixel indices; the repair takes those lists and rewrites the image in place. One test
 * chains them: detect, repair, then detect again to see that nothing is left. The filter is
 * compared with a direct search over each window, and the one-line slide is checked separately
 * with a stride.
 */
#include "film_core/specks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using film_core::autocrop::CropRect;
using film_core::image::Image;
namespace specks = film_core::specks;

constexpr float BRIGHT = 0.8F;

// The upper bounds are exclusive: columns 100 to 105 and rows 60 to 65 paint 5 x 5 pixels. Nothing
// is clipped here, so callers must stay inside the image.
void block(Image& img, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1, float v) {
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      img.at(x, y) = {v, v, v};
    }
  }
}

// A bright 200x200 picture with a dark 20x20 region 0.6 decades below it:
// more than 0.1 % of the sampled background, so specks on the bright part
// sit well above the darkest background.
Image picture() {
  Image img = Image::filled(200, 200, {BRIGHT, BRIGHT, BRIGHT});
  block(img, 20, 40, 20, 40, 0.2F);
  return img;
}

// Lists indices row by row in ascending order, with w the width of the whole image. The order
// matters, because the list is compared element by element with what find returns. For example,
// square(200, 119, 122, 119, 122) starts at 119 * 200 + 119 = 23919 and holds nine indices.
std::vector<std::size_t> square(std::size_t w, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1) {
  std::vector<std::size_t> out;
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      out.push_back(y * w + x);
    }
  }
  return out;
}

TEST(Specks, WindowSide) {
  struct Case {
    std::size_t w, h, side;
  };
  // The expected sides fit the longer side divided by 250, rounded down, raised to the next odd
  // number if even, and at least 7: 1999 gives 7, 2000 gives 8 and so 9, and the upright 2560
  // gives 10 and so 11.
  for (const Case& c : {Case{100, 80, 7}, Case{1999, 1000, 7}, Case{2000, 1500, 9}, Case{1707, 2560, 11},
                        Case{4000, 3000, 17}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(specks::window_side(c.w, c.h), c.side);
  }
}

TEST(Specks, FindCases) {
  struct Case {
    const char* name;
    Image img;
    std::optional<CropRect> area;
    specks::Specks expect;
  };
  Image lone_on_flat = Image::filled(200, 200, {BRIGHT, BRIGHT, BRIGHT});
  lone_on_flat.at(120, 120) = {0.0F, 0.0F, 0.0F};
  Image lone = picture();
  lone.at(120, 120) = {0.0F, 0.0F, 0.0F};
  Image blob = picture();
  block(blob, 100, 105, 60, 65, 0.0F);
  Image line = picture();
  // Forty black pixels in a single row must not be reported, so darkness alone does not make a
  // speck.
  block(line, 60, 100, 150, 151, 0.0F);
  Image first_row = picture();
  first_row.at(120, 7) = {0.0F, 0.0F, 0.0F};  // the interior starts one window (7) in
  // The dark pixel clears the first interior row, yet the reported square still grows back up to
  // row 7.
  Image second_row = picture();
  second_row.at(120, 8) = {0.0F, 0.0F, 0.0F};
  Image mismatched = lone;
  // One pixel short of 200 * 200, so the data no longer matches the dimensions and the result must
  // be empty.
  mismatched.pixels.pop_back();
  // For the two narrow crops. The wider one starts at column 0.45 * 320 = 144 and spans 32
  // columns, so 7 columns off each side still leave column 160 inside. Its expected indices use
  // the full width of 320, since they refer to the whole image and not to the crop.
  Image narrow = Image::filled(320, 240, {BRIGHT, BRIGHT, BRIGHT});
  narrow.at(160, 120) = {0.0F, 0.0F, 0.0F};
  block(narrow, 150, 170, 20, 40, 0.2F);

  // Each expected square is one pixel larger on every side than the dark spot: a single pixel
  // gives 3 x 3, the 5 x 5 blob 7 x 7.
  const Case cases[] = {
      {"15x100", Image::filled(15, 100, {BRIGHT, BRIGHT, BRIGHT}), std::nullopt, {}},
      {"pixel count off by one", mismatched, std::nullopt, {}},
      {"uniform", Image::filled(64, 64, {0.3F, 0.3F, 0.3F}), std::nullopt, {}},
      // Nothing in the picture is darker than its background but the speck.
      {"black pixel on a flat picture", lone_on_flat, std::nullopt, {}},
      {"black pixel with a dark background elsewhere", lone, std::nullopt, {square(200, 119, 122, 119, 122)}},
      {"5x5 blob", blob, std::nullopt, {square(200, 99, 106, 59, 66)}},
      {"40-pixel line", line, std::nullopt, {}},
      {"touching the first interior row", first_row, std::nullopt, {}},
      {"one row further in", second_row, std::nullopt, {square(200, 119, 122, 7, 10)}},
      {"outside the area", lone, CropRect{0.0F, 0.0F, 0.5F, 1.0F}, {}},
      // 16 columns leave no interior for a window of 7.
      {"area 0.05 wide", narrow, CropRect{0.5F, 0.0F, 0.05F, 1.0F}, {}},
      {"area wide enough", narrow, CropRect{0.45F, 0.0F, 0.1F, 1.0F}, {square(320, 159, 162, 119, 122)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(specks::find(c.img, c.area), c.expect);
  }
}

TEST(Specks, FillHealsFoundSpecks) {
  Image img = picture();
  block(img, 100, 103, 60, 62, 0.0F);
  img.at(150, 150) = {0.01F, 0.01F, 0.01F};
  const auto found = specks::find(img, std::nullopt);
  ASSERT_EQ(found.size(), 2U);
  // fill works in place, so this copy is what shows that pixels outside the specks keep their
  // exact values.
  const Image before = img;
  specks::fill(img, found);
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    const bool in_speck = std::any_of(found.begin(), found.end(), [&](const auto& s) {
      // Binary search relies on each speck's indices being in ascending order.
      return std::binary_search(s.begin(), s.end(), i);
    });
    if (in_speck) {
      ASSERT_NEAR(img.pixels[i][0], BRIGHT, 1e-5F) << i;
    } else {
      ASSERT_EQ(img.pixels[i], before.pixels[i]) << i;
    }
  }
  EXPECT_TRUE(specks::find(img, std::nullopt).empty());
}

TEST(Specks, FillEdgeCases) {
  // Valid indices run from 0 to 599, so a list containing 600 cannot belong to this image. Indices
  // 30 and 31 are the first two pixels of the second row.
  Image img = Image::filled(30, 20, {0.5F, 0.5F, 0.5F});
  img.at(0, 0) = {0.0F, 0.0F, 0.0F};
  img.at(1, 1) = {0.0F, 0.0F, 0.0F};
  const Image before = img;

  specks::fill(img, {});
  EXPECT_EQ(img.pixels, before.pixels);
  // A speck from a larger image is skipped whole.
  specks::fill(img, {{0, 1, 30, 31, 600}});
  EXPECT_EQ(img.pixels, before.pixels);

  // At the corner the rectangle is clipped.
  specks::fill(img, {{0, 1, 30, 31}});
  EXPECT_FLOAT_EQ(img.at(0, 0)[0], 0.5F);
  EXPECT_FLOAT_EQ(img.at(1, 1)[0], 0.5F);
}

TEST(SquareFilter, MatchesBruteForce) {
  struct Plane {
    std::size_t w, h;
    std::vector<std::size_t> radii;
  };
  // A small plane with radii up to past its size, and one large enough to
  // run on the pool in several column bands.
  for (const Plane& pl : {Plane{13, 9, {0, 1, 3, 20}}, Plane{1100, 70, {3, 8}}}) {
    const std::size_t w = pl.w;
    const std::size_t h = pl.h;
    std::vector<float> v(w * h);
    std::uint32_t s = 7;
    for (float& x : v) {
      s = s * 1664525U + 1013904223U;
      x = static_cast<float>((s >> 16) % 8);  // small range: plenty of ties
    }
    for (const std::size_t r : pl.radii) {
      for (const bool take_max : {true, false}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " radius " << r << (take_max ? " max" : " min"));
        const auto got = specks::square_filter(v, w, h, r, take_max);
        ASSERT_EQ(got.size(), v.size());
        for (std::size_t y = 0; y < h; ++y) {
          for (std::size_t x = 0; x < w; ++x) {
            float want = v[y * w + x];
            // The start is tested before subtracting because the coordinates are unsigned: y - r
            // with y = 0 and r = 3 would wrap to a huge number and skip the loop.
            for (std::size_t yy = y > r ? y - r : 0; yy <= std::min(h - 1, y + r); ++yy) {
              for (std::size_t xx = x > r ? x - r : 0; xx <= std::min(w - 1, x + r); ++xx) {
                want = take_max ? std::max(want, v[yy * w + xx]) : std::min(want, v[yy * w + xx]);
              }
            }
            ASSERT_EQ(got[y * w + x], want) << x << "," << y;
          }
        }
      }
    }
    // The plane holds w * h values, so claiming one more row must give an empty result.
    EXPECT_TRUE(specks::square_filter(v, w, h + 1, 1, true).empty());
  }
}

TEST(SquareFilter, SlideAlongAStride) {
  // Every third sample from index 1; the others are left alone.
  const std::vector<float> src{9, 5, 9, 9, 1, 9, 9, 7, 9, 9, 3, 9};
  // No source value is -1, so any entry that slide leaves alone stays recognisable.
  std::vector<float> dst(src.size(), -1.0F);
  // Start 1, stride 3, four samples, radius 1, minimum: the samples are 5, 1, 7, 3, and their
  // windows give 1, 1, 1, 3.
  specks::slide(src, dst, 1, 3, 4, 1, false);
  EXPECT_EQ(dst, (std::vector<float>{-1, 1, -1, -1, 1, -1, -1, 1, -1, -1, 3, -1}));
  // A line that would run past the buffers is refused.
  std::vector<float> untouched(src.size(), -1.0F);
  // A fifth sample would sit at index 1 + 4 * 3 = 13, past the last index 11.
  specks::slide(src, untouched, 1, 3, 5, 1, false);
  EXPECT_EQ(untouched, std::vector<float>(src.size(), -1.0F));
}

}  // namespace
