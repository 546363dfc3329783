#include "film_core/dust.hpp"
#include "film_core/telea.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

namespace {

using film_core::dust::Mask;
using film_core::dust::Stamp;
using film_core::image::Image;
using film_core::image::Rgb;
namespace dust = film_core::dust;

std::size_t set_count(const Mask& m) { return static_cast<std::size_t>(std::count(m.data.begin(), m.data.end(), 1)); }

bool is_set(const Mask& m, std::size_t x, std::size_t y) {
  return x >= m.x0 && y >= m.y0 && x < m.x0 + m.w && y < m.y0 + m.h && m.data[(y - m.y0) * m.w + (x - m.x0)] != 0;
}

// A picture whose red waves across and down (at `across` and `down` radians
// a pixel) and whose green and blue rise to the right and downwards, so that
// every healed pixel has distinct neighbours.
Image wavy_picture(std::size_t w, std::size_t h, float across, float down) {
  Image img = Image::filled(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const auto fx = static_cast<float>(x);
      const auto fy = static_cast<float>(y);
      img.at(x, y) = {0.5F + 0.4F * std::sin(fx * across) * std::cos(fy * down), fx / static_cast<float>(w),
                      fy / static_cast<float>(h)};
    }
  }
  return img;
}

TEST(IrDefectMask, ThresholdAtSensitivity50) {
  // P95 of the positive values is 1.0; sensitivity 50 puts the threshold at
  // 0.725 of it.
  std::vector<float> ir(20 * 20, 1.0F);
  ir[5 * 20 + 5] = 0.72F;
  ir[14 * 20 + 14] = 0.73F;
  ir[0] = 0.0F;  // no reading: never a defect
  const Mask m = dust::ir_defect_mask(20, 20, ir, 50.0F);
  ASSERT_EQ(m.w, 20U);
  ASSERT_EQ(m.h, 20U);
  EXPECT_EQ(m.x0, 0U);
  EXPECT_EQ(m.y0, 0U);
  EXPECT_EQ(set_count(m), 9U);
  for (std::size_t y = 4; y <= 6; ++y) {
    for (std::size_t x = 4; x <= 6; ++x) {
      EXPECT_TRUE(is_set(m, x, y));
    }
  }
  EXPECT_FALSE(is_set(m, 14, 14));
  EXPECT_FALSE(is_set(m, 0, 0));
}

// The 95th percentile of the readings found by counting equals the one a
// sort gives, on noisy planes with gaps (0), NaN and infinities, and so does
// the dilated mask.
TEST(IrDefectMask, MatchesTheSortedPercentileOnNoisyPlanes) {
  const std::size_t w = 513;
  const std::size_t h = 301;
  std::uint32_t r = 12345;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<float> ir(w * h);
    for (auto& v : ir) {
      r = r * 1664525U + 1013904223U;
      v = 0.2F + 0.8F * static_cast<float>(r >> 8) / 16777216.0F;
    }
    ir[7] = 0.0F;
    ir[8] = -1.0F;
    ir[9] = std::numeric_limits<float>::quiet_NaN();
    ir[10] = std::numeric_limits<float>::infinity();
    if (round == 2) {
      std::fill(ir.begin(), ir.begin() + static_cast<std::ptrdiff_t>(ir.size() / 2), 0.75F);  // many equal values
    }
    for (std::size_t k = 0; k < 40; ++k) {
      ir[(k * 7919) % ir.size()] = 0.05F;  // defects
    }
    std::vector<float> positive;
    for (float v : ir) {
      if (v > 0.0F) {
        positive.push_back(v);
      }
    }
    const auto k = std::min(static_cast<std::size_t>(std::floor(0.95F * static_cast<float>(positive.size()))),
                            positive.size() - 1);
    std::nth_element(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(k), positive.end());
    const float threshold = (50.0F / 100.0F * 0.45F + 0.5F) * positive[k];
    std::vector<std::uint8_t> want(w * h, 0);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const float v = ir[y * w + x];
        if (!(v > 0.0F && v < threshold)) {
          continue;
        }
        for (std::size_t yy = y > 0 ? y - 1 : 0; yy <= std::min(h - 1, y + 1); ++yy) {
          for (std::size_t xx = x > 0 ? x - 1 : 0; xx <= std::min(w - 1, x + 1); ++xx) {
            want[yy * w + xx] = 1;
          }
        }
      }
    }
    const Mask got = dust::ir_defect_mask(w, h, ir, 50.0F);
    EXPECT_EQ(got.data, want);
    EXPECT_GT(set_count(got), 40U);
  }
}

// The dilation on the thinnest pictures, where its neighbourhood is cut by
// every edge at once.
TEST(IrDefectMask, DilationOnPicturesOneAndTwoPixelsWide) {
  struct Case {
    std::size_t w;
    std::size_t h;
    std::size_t defect;
    std::size_t set;
  };
  for (const Case& c : std::vector<Case>{{1, 5, 0, 2}, {1, 5, 2, 3}, {5, 1, 4, 2}, {1, 1, 0, 1},
                                         {2, 2, 0, 4}, {2, 6, 11, 4}, {3, 3, 4, 9}, {6, 2, 0, 4}}) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " defect " << c.defect);
    std::vector<float> ir(c.w * c.h, 1.0F);
    ir[c.defect] = 0.05F;
    if (c.w * c.h == 1) {
      ir[0] = 0.05F;  // its own reference: 0.05 is then no defect
    }
    const Mask m = dust::ir_defect_mask(c.w, c.h, ir, 50.0F);
    EXPECT_EQ(set_count(m), c.w * c.h == 1 ? 0U : c.set);
  }
}

TEST(IrDefectMask, SensitivityIsClamped) {
  // Defect candidates at 0.49, 0.51 and 0.94 of a reference of 1.0, spread
  // so their dilations never touch, on an edge to check the clipping.
  std::vector<float> ir(30 * 10, 1.0F);
  ir[0 * 30 + 0] = 0.49F;
  ir[5 * 30 + 10] = 0.51F;
  ir[9 * 30 + 29] = 0.94F;
  struct Case {
    float sensitivity;
    std::size_t set;
  };
  // Corner dilations hold 4 pixels, an interior one 9.
  for (const Case& c : {Case{-10.0F, 4}, Case{0.0F, 4}, Case{50.0F, 13}, Case{100.0F, 17}, Case{250.0F, 17}}) {
    SCOPED_TRACE(c.sensitivity);
    EXPECT_EQ(set_count(dust::ir_defect_mask(30, 10, ir, c.sensitivity)), c.set);
  }
}

// The plane read as codes where they lie (every fourth sample, under a
// crop) gives the mask of the same plane made into floats first: a value
// table out of order, with codes of no reading (0, negative, NaN), many
// equal values and a sprinkling of defects, at both depths and several
// sensitivities.
TEST(IrDefectMask, CodesGiveTheMaskOfTheirValues) {
  struct Case {
    bool sixteen;
    std::size_t x0, y0, w, h;
    float sensitivity;
  };
  const std::size_t full_w = 61;
  const std::size_t full_h = 47;
  for (const Case& c : {Case{true, 0, 0, 61, 47, 50.0F}, Case{true, 5, 3, 40, 30, 0.0F}, Case{false, 0, 0, 61, 47, 100.0F},
                        Case{false, 7, 9, 33, 21, 50.0F}, Case{true, 60, 0, 1, 47, 0.0F}}) {
    SCOPED_TRACE(testing::Message() << c.sixteen << " " << c.x0 << "," << c.y0 << " " << c.w << "x" << c.h);
    const std::size_t bins = c.sixteen ? 65536 : 256;
    std::vector<float> values(bins);
    for (std::size_t i = 0; i < bins; ++i) {
      const std::size_t scrambled = (i * 40503U) % bins;  // out of the codes' order
      values[i] = 0.8F + 0.2F * static_cast<float>(scrambled) / static_cast<float>(bins);
    }
    values[1] = 0.0F;
    values[2] = -1.0F;
    values[3] = std::numeric_limits<float>::quiet_NaN();
    values[4] = 0.1F;  // a defect
    values[5] = 0.3F;  // a defect
    std::vector<std::uint16_t> codes16(full_w * full_h * 4);
    std::vector<std::uint8_t> codes8(codes16.size());
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < full_w * full_h; ++i) {
      seed = seed * 1664525U + 1013904223U;
      std::uint32_t code = (seed >> 8) % bins;
      if (code < 6) {
        code += 6;
      }
      if (i % 3 == 0) {
        code = 1000 % bins;  // many equal values
      }
      if (i % 37 == 0 || i % 41 == 0) {
        code = i % 37 == 0 ? 4 : 5;  // defects
      } else if (i % 43 == 0) {
        code = 1 + static_cast<std::uint32_t>(i % 3);  // no reading
      }
      for (std::size_t k = 0; k < 4; ++k) {
        codes16[4 * i + k] = static_cast<std::uint16_t>(k == 3 ? code : (code * 7 + k) % bins);
        codes8[4 * i + k] = static_cast<std::uint8_t>(codes16[4 * i + k]);
      }
    }
    std::vector<float> plane(c.w * c.h);
    for (std::size_t y = 0; y < c.h; ++y) {
      for (std::size_t x = 0; x < c.w; ++x) {
        plane[y * c.w + x] = values[codes16[((c.y0 + y) * full_w + c.x0 + x) * 4 + 3]];
      }
    }
    const std::size_t first = (c.y0 * full_w + c.x0) * 4 + 3;
    dust::CodedPlane coded;
    coded.codes = c.sixteen ? static_cast<const void*>(codes16.data() + first) : codes8.data() + first;
    coded.sixteen = c.sixteen;
    coded.pixel_stride = 4;
    coded.row_stride = full_w * 4;
    coded.values = values;
    const Mask want = dust::ir_defect_mask(c.w, c.h, plane, c.sensitivity);
    const Mask got = dust::coded_ir_defect_mask(c.w, c.h, coded, c.sensitivity);
    EXPECT_GT(set_count(want), 0U);
    EXPECT_LT(set_count(want), c.w * c.h);
    EXPECT_EQ(got, want);
  }
  // A ramp of distinct values, where a rank one place off moves the
  // threshold past a pixel.
  for (const bool sixteen : {true, false}) {
    SCOPED_TRACE(sixteen);
    std::vector<float> values(sixteen ? 65536 : 256, 0.0F);
    std::vector<std::uint16_t> codes16(20);
    std::vector<std::uint8_t> codes8(20);
    std::vector<float> plane(20);
    for (std::size_t i = 0; i < 20; ++i) {
      const std::size_t code = 19 - i + 3;
      values[code] = static_cast<float>(i + 1) / 20.0F;
      codes16[i] = static_cast<std::uint16_t>(code);
      codes8[i] = static_cast<std::uint8_t>(code);
      plane[i] = values[code];
    }
    dust::CodedPlane coded;
    coded.codes = sixteen ? static_cast<const void*>(codes16.data()) : codes8.data();
    coded.sixteen = sixteen;
    coded.row_stride = 20;
    coded.values = values;
    for (const float sensitivity : {0.0F, 50.0F, 100.0F}) {
      EXPECT_EQ(dust::coded_ir_defect_mask(20, 1, coded, sensitivity),
                dust::ir_defect_mask(20, 1, plane, sensitivity));
    }
  }
}

// Sparse defects on a wide plane, on both sides of every run of 64, 128 and
// 256 codes and at the edges, beside pixels of no reading (code 0): each
// defect grows to its own clipped 3 x 3 and nothing else is set, from codes
// as from floats, through values in no order and through values that rise
// with the codes.
TEST(IrDefectMask, SparseDefectsOnAWidePlane) {
  const std::size_t w = 700;
  const std::size_t h = 7;
  struct Table {
    const char* name;
    std::vector<float> values;
    std::uint16_t background;
    std::uint16_t defect;
  };
  std::vector<float> scattered(65536, 1.0F);
  scattered[0] = 0.0F;
  scattered[4] = 0.1F;
  std::vector<float> rising(65536);
  for (std::size_t c = 0; c < rising.size(); ++c) {
    rising[c] = static_cast<float>(c) / 65535.0F;
  }
  struct Spot {
    std::size_t x, y, set;
  };
  const std::vector<Spot> spots{{0, 0, 4}, {128, 1, 9}, {255, 3, 9}, {384, 5, 9}, {512, 6, 6}, {699, 3, 6}, {63, 4, 9}};
  for (const Table& t : {Table{"scattered", scattered, 100, 4}, Table{"rising", rising, 60000, 6000}}) {
    SCOPED_TRACE(t.name);
    std::vector<std::uint16_t> codes(w * h, t.background);
    for (std::size_t x = 300; x < 700; x += 97) {
      codes[2 * w + x] = 0;  // no reading
    }
    std::size_t total = 0;
    for (const Spot& s : spots) {
      codes[s.y * w + s.x] = t.defect;
      total += s.set;
    }
    std::vector<float> plane(w * h);
    for (std::size_t i = 0; i < plane.size(); ++i) {
      plane[i] = t.values[codes[i]];
    }
    dust::CodedPlane coded;
    coded.codes = codes.data();
    coded.row_stride = w;
    coded.values = t.values;
    const Mask got = dust::coded_ir_defect_mask(w, h, coded, 50.0F);
    EXPECT_EQ(got, dust::ir_defect_mask(w, h, plane, 50.0F));
    EXPECT_EQ(set_count(got), total);
    for (const Spot& s : spots) {
      for (std::size_t y = s.y > 0 ? s.y - 1 : 0; y <= std::min(h - 1, s.y + 1); ++y) {
        for (std::size_t x = s.x > 0 ? s.x - 1 : 0; x <= std::min(w - 1, s.x + 1); ++x) {
          EXPECT_TRUE(is_set(got, x, y)) << x << "," << y;
        }
      }
    }
  }
}

// The infrared mask cut to the rows its healing reaches: the frame's mask's
// rows from the reach above its first set row to the reach below its last,
// nothing set beyond them, and the same pixels healed; for specks in the
// middle, on the first and last rows, and none.
TEST(IrDefectMask, TheHealRowsHoldTheWholeMasksHealing) {
  const std::size_t w = 90;
  const std::size_t h = 80;
  const unsigned radius = 3;
  const std::size_t reach = dust::inpaint_reach(radius);
  std::vector<float> values(65536);
  for (std::size_t c = 0; c < values.size(); ++c) {
    values[c] = static_cast<float>(c) / 65535.0F;
  }
  Image img = Image::filled(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      img.at(x, y) = {0.3F + 0.002F * static_cast<float>(x), 0.5F + 0.4F * std::sin(0.3F * static_cast<float>(y)),
                      0.4F};
    }
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> specks;
    std::size_t y0, y1;  // the rows kept, end excluded
  };
  const std::vector<Case> cases = {
      {"middle", {{40, 30}, {10, 45}}, 30 - 1 - reach, 45 + 2 + reach},
      {"first and last rows", {{0, 0}, {89, 79}}, 0, h},
      {"near the top", {{50, 2}}, 0, 2 + 2 + reach},
      {"none", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> codes(w * h, 60000);
    for (const auto& [x, y] : c.specks) {
      codes[y * w + x] = 6000;
    }
    dust::CodedPlane coded;
    coded.codes = codes.data();
    coded.row_stride = w;
    coded.values = values;
    const Mask whole = dust::coded_ir_defect_mask(w, h, coded, 50.0F);
    const Mask rows = dust::coded_ir_heal_mask(w, h, coded, 50.0F, radius);
    if (c.specks.empty()) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.x0, 0U);
    ASSERT_EQ(rows.w, w);
    ASSERT_EQ(rows.y0, c.y0);
    ASSERT_EQ(rows.y0 + rows.h, c.y1);
    for (std::size_t y = 0; y < h; ++y) {
      const bool kept = y >= rows.y0 && y < rows.y0 + rows.h;
      for (std::size_t x = 0; x < w; ++x) {
        ASSERT_EQ(kept ? rows.data[(y - rows.y0) * w + x] : std::uint8_t{0}, whole.data[y * w + x]) << x << "," << y;
      }
    }
    Image want = img;
    dust::inpaint_masked(want, whole, radius);
    Image got = img;
    dust::inpaint_masked(got, rows, radius);
    ASSERT_NE(want.pixels, img.pixels);
    EXPECT_EQ(got.pixels, want.pixels);
  }
}

TEST(IrDefectMask, EmptyMasks) {
  const std::vector<float> zeros(100, 0.0F);
  EXPECT_TRUE(dust::ir_defect_mask(10, 10, zeros, 50.0F).empty());
  EXPECT_TRUE(dust::ir_defect_mask(10, 10, std::vector<float>(99, 1.0F), 50.0F).empty());
  EXPECT_TRUE(dust::ir_defect_mask(0, 10, {}, 50.0F).empty());
}

TEST(ProbDefectMask, ComponentsAndThreshold) {
  // A 3-pixel and a 5-pixel detection far apart, probability 0.9.
  std::vector<float> p(20 * 20, 0.0F);
  for (std::size_t x = 2; x < 5; ++x) {
    p[3 * 20 + x] = 0.9F;
  }
  for (std::size_t x = 10; x < 15; ++x) {
    p[15 * 20 + x] = 0.9F;
  }
  p[10 * 20 + 10] = 0.5F;  // below 0.85, reached from sensitivity 100 (0.25)
  struct Case {
    std::size_t max_area;
    float sensitivity;
    std::size_t set;
  };
  const Case cases[] = {
      {0, 100.0F, 0},   // every component erased
      {3, 0.0F, 15},    // a component of exactly the maximum stays (3x5 after dilation)
      {4, 0.0F, 15},
      {5, 0.0F, 36},    // both: 15 + 21
      {5, 100.0F, 45},  // and the weak single pixel
      {5, -5.0F, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max_area " << c.max_area << " sensitivity " << c.sensitivity);
    const Mask m = dust::prob_defect_mask(20, 20, p, c.max_area, c.sensitivity);
    ASSERT_EQ(m.w, 20U);
    ASSERT_EQ(m.data.size(), 400U);
    EXPECT_EQ(set_count(m), c.set);
  }
  EXPECT_TRUE(dust::prob_defect_mask(20, 19, p, 5, 50.0F).empty());
}

TEST(Rasterize, BoundingBoxAndDiscs) {
  const std::vector<Stamp> one{{10.2F, 20.7F, 2.0F}};
  const Mask m = dust::rasterize(1000, 1000, one, 5, 1.5F);
  EXPECT_EQ(m.x0, 1U);
  EXPECT_EQ(m.y0, 12U);
  EXPECT_EQ(m.w, 19U);
  EXPECT_EQ(m.h, 19U);
  // R = 3.5 around (10.2, 20.7): pixel (10, 20) has its centre 0.36 away.
  EXPECT_TRUE(is_set(m, 10, 20));
  EXPECT_TRUE(is_set(m, 13, 20));   // centre 3.3 away
  EXPECT_FALSE(is_set(m, 14, 20));  // 4.3 away
  EXPECT_FALSE(is_set(m, 1, 12));   // the pad is never set

  // Entirely left of the image, and an empty list: the empty mask.
  EXPECT_TRUE(dust::rasterize(100, 100, std::vector<Stamp>{{-10.0F, 50.0F, 2.0F}}, 5, 1.5F).empty());
  EXPECT_TRUE(dust::rasterize(100, 100, {}, 5, 1.5F).empty());
  EXPECT_TRUE(dust::rasterize(0, 100, one, 5, 1.5F).empty());

  // Partly outside: clipped to the image.
  const Mask edge = dust::rasterize(100, 50, std::vector<Stamp>{{99.0F, 1.0F, 3.0F}}, 5, 0.0F);
  EXPECT_EQ(edge.x0, 91U);
  EXPECT_EQ(edge.y0, 0U);
  EXPECT_EQ(edge.x0 + edge.w, 100U);
  EXPECT_EQ(edge.h, 10U);
  EXPECT_TRUE(is_set(edge, 99, 0));
}

TEST(InpaintMasked, OnlySetPixelsChange) {
  Image img = Image::filled(40, 30, {0.5F, 0.5F, 0.5F});
  img.ir = std::vector<float>(img.pixel_count(), 0.8F);
  // A dark speck, and a dark pixel inside the rectangle but outside the disc.
  img.at(20, 15) = {0.0F, 0.0F, 0.0F};
  img.at(16, 11) = {0.1F, 0.1F, 0.1F};
  const Image before = img;
  const Mask m = dust::rasterize(40, 30, std::vector<Stamp>{{20.5F, 15.5F, 1.0F}}, 5, 0.0F);
  ASSERT_TRUE(is_set(m, 20, 15));
  ASSERT_FALSE(is_set(m, 16, 11));
  dust::inpaint_masked(img, m, 3);
  EXPECT_FLOAT_EQ(img.at(20, 15)[0], 0.5F);
  for (std::size_t y = 0; y < 30; ++y) {
    for (std::size_t x = 0; x < 40; ++x) {
      if (!is_set(m, x, y)) {
        ASSERT_EQ(img.at(x, y), before.at(x, y)) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(*img.ir, *before.ir);

  // The empty mask, and masks that do not fit the image, change nothing.
  Image untouched = before;
  dust::inpaint_masked(untouched, Mask{}, 3);
  Mask outside = m;
  outside.x0 = 30;
  dust::inpaint_masked(untouched, outside, 3);
  Mask short_data = m;
  short_data.data.pop_back();
  dust::inpaint_masked(untouched, short_data, 3);
  EXPECT_EQ(untouched.pixels, before.pixels);
}

// A large mask with a few specks is healed on the box around them only; the
// pixels come out exactly as inpainting the whole rectangle gives them.
TEST(InpaintMasked, AFewSpecksInALargeMaskHealAsTheWholeRectangleWould) {
  const std::size_t w = 300;
  const std::size_t h = 200;
  const Image img = wavy_picture(w, h, 0.21F, 0.13F);
  for (const unsigned radius : {1U, 3U, 6U}) {
    SCOPED_TRACE(radius);
    Mask m{std::vector<std::uint8_t>(w * h, 0), 0, 0, w, h};
    // Specks in the middle, with equal arrival times side by side, and at
    // the edges and corners of the frame.
    for (const auto& [x, y] : std::vector<std::pair<std::size_t, std::size_t>>{
             {150, 100}, {151, 100}, {152, 101}, {0, 0}, {299, 5}, {40, 199}, {298, 198}, {299, 199}}) {
      m.data[y * w + x] = 1;
    }
    for (std::size_t x = 60; x < 70; ++x) {
      m.data[50 * w + x] = 1;
    }
    // Specks just within and just beyond twice each radius's reach of one
    // another, across and down, which heal together or apart.
    for (const std::size_t x : {100, 108, 117, 129, 142, 160, 179}) {
      m.data[150 * w + x] = 1;
    }
    for (const std::size_t y : {20, 28, 37, 49, 62, 80, 99}) {
      m.data[y * w + 250] = 1;
    }
    Image got = img;
    dust::inpaint_masked(got, m, radius);
    std::vector<Rgb> want(img.pixels.begin(), img.pixels.end());
    ASSERT_TRUE(film_core::telea::inpaint(want, m.data, w, h, radius));
    EXPECT_TRUE(std::ranges::equal(got.pixels, want));
  }
}

// The row ranges the healing reads and writes come in rising order, share no
// row, and each, cut out of the picture with the mask's rows in it and
// healed alone, gives the pixels that healing the whole picture gives: for
// a full-frame mask and one over part of the picture (whose reach stops at
// its rectangle), with set rows just within and just beyond twice the reach
// of one another.
TEST(InpaintMasked, EachRowRangeHealsFromItsOwnRows) {
  const std::size_t w = 240;
  const std::size_t h = 160;
  const Image img = wavy_picture(w, h, 0.19F, 0.17F);
  struct Case {
    const char* name;
    std::size_t x0, y0, mw, mh;
    std::vector<std::pair<std::size_t, std::size_t>> set;  // in the mask's rectangle
  };
  const std::vector<Case> cases = {
      {"full frame", 0, 0, w, h, {{3, 0}, {100, 13}, {50, 27}, {51, 28}, {200, 60}, {10, 73}, {120, 100}, {5, 159}}},
      {"part of the picture", 30, 20, 150, 100, {{0, 0}, {149, 40}, {70, 41}, {20, 99}}},
  };
  for (const unsigned radius : {1U, 3U}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", radius " << radius);
      Mask m{std::vector<std::uint8_t>(c.mw * c.mh, 0), c.x0, c.y0, c.mw, c.mh};
      for (const auto& [x, y] : c.set) {
        m.data[y * c.mw + x] = 1;
      }
      const auto ranges = dust::inpaint_rows(m, radius);
      ASSERT_FALSE(ranges.empty());
      Image want = img;
      dust::inpaint_masked(want, m, radius);
      ASSERT_NE(want.pixels, img.pixels);
      Image got = img;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [first, end] = ranges[i];
        ASSERT_LT(first, end);
        ASSERT_GE(first, c.y0);
        ASSERT_LE(end, c.y0 + c.mh);
        if (i > 0) {
          ASSERT_LE(ranges[i - 1].end, first);
        }
        Mask cut{{}, c.x0, 0, c.mw, end - first};
        const auto at = m.data.begin() + static_cast<std::ptrdiff_t>((first - c.y0) * c.mw);
        cut.data.assign(at, at + static_cast<std::ptrdiff_t>(cut.h * c.mw));
        dust::inpaint_masked(std::span<Rgb>(got.pixels).subspan(first * w, (end - first) * w), w, end - first, cut,
                             radius);
      }
      EXPECT_EQ(got.pixels, want.pixels);
    }
  }
}

TEST(ApplyIr, HealsDefectsOnlyWithAMatchingPlane) {
  Image img = Image::filled(30, 30, {0.4F, 0.5F, 0.6F});
  img.at(12, 12) = {0.0F, 0.0F, 0.0F};
  std::vector<float> ir(img.pixel_count(), 0.9F);
  ir[12 * 30 + 12] = 0.2F;

  Image mismatched = img;
  dust::apply_ir(mismatched, std::vector<float>(ir.begin(), ir.end() - 1), 50.0F);
  EXPECT_EQ(mismatched.pixels, img.pixels);

  dust::apply_ir(img, ir, 50.0F);
  EXPECT_FLOAT_EQ(img.at(12, 12)[0], 0.4F);
  EXPECT_FLOAT_EQ(img.at(12, 12)[2], 0.6F);
}

}  // namespace
