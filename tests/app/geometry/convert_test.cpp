#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "geometry/convert.hpp"

namespace {

using app_lib::geometry::convert::Image;
namespace cv = app_lib::geometry::convert;

// Every pixel distinct: red = index, green = x, blue = y; infrared = -index,
// so a moved pixel can be traced in both planes.
Image numbered(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  img.ir.emplace(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const auto i = static_cast<float>(y * w + x);
      img.at(x, y) = {i, static_cast<float>(x), static_cast<float>(y)};
      (*img.ir)[y * w + x] = -i;
    }
  }
  return img;
}

Image with_ir(Image img, float v) {
  img.ir.emplace(img.pixel_count(), v);
  return img;
}

void expect_same(const Image& a, const Image& b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.ir, b.ir);
}

TEST(Proxy, SizesFollowTheLongEdge) {
  struct Case {
    std::size_t w, h;
    std::uint32_t limit;
    std::size_t ew, eh;
  };
  const Case cases[] = {
      {6000, 4000, 2560, 2560, 1707}, {6000, 4000, 320, 320, 213}, {10000, 7000, 8192, 8192, 5734},
      {4000, 6000, 256, 171, 256},    {6000, 4000, 6000, 6000, 4000}, {6000, 4000, 0, 1, 1},
      {5000, 1, 100, 100, 1},  // the short side never drops below 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.limit);
    EXPECT_EQ(cv::proxy_size(c.w, c.h, c.limit), (cv::Size{c.ew, c.eh}));
  }
  const Image small = cv::proxy(Image::filled(600, 400, {0.5F, 0.5F, 0.5F}), 256);
  EXPECT_EQ(small.width, 256U);
  EXPECT_EQ(small.height, 171U);
  EXPECT_TRUE(small.consistent());
}

TEST(Proxy, CopiesWhenItFitsAndClampsWhenItResamples) {
  const Image img = with_ir(Image::filled(40, 30, {1.5F, 0.25F, -0.5F}), 2.0F);
  expect_same(cv::proxy(img, 40), img);
  expect_same(cv::proxy(img, 1000), img);

  const Image smaller = cv::proxy(img, 39);
  ASSERT_EQ(smaller.width, 39U);
  ASSERT_EQ(smaller.height, 29U);
  ASSERT_TRUE(smaller.consistent());
  for (const auto& p : smaller.pixels) {
    EXPECT_EQ(p[0], 1.0F);
    EXPECT_NEAR(p[1], 0.25F, 1e-6);
    EXPECT_EQ(p[2], 0.0F);
  }
  for (float v : *smaller.ir) {
    EXPECT_EQ(v, 1.0F);
  }

  const Image dot = cv::proxy(img, 0);
  EXPECT_EQ(dot.width, 1U);
  EXPECT_EQ(dot.height, 1U);
  EXPECT_TRUE(dot.consistent());
}

TEST(Resample, TriangleKernelWidensWithTheReduction) {
  // 4 -> 2 along one axis: support 2, taps at distances 0.5, 0.5, 1.5 from
  // the first centre give weights 3/7, 3/7, 1/7 (worked by hand).
  Image row = Image::filled(4, 1);
  row.at(1, 0) = {1.0F, 0.0F, 0.5F};
  row.ir.emplace(std::vector<float>{0.0F, 1.0F, 0.0F, 0.0F});
  const Image out = cv::resize_to(row, 2, 1);
  ASSERT_EQ(out.width, 2U);
  EXPECT_NEAR(out.at(0, 0)[0], 3.0F / 7.0F, 1e-6);
  EXPECT_NEAR(out.at(1, 0)[0], 1.0F / 7.0F, 1e-6);
  EXPECT_NEAR(out.at(0, 0)[2], 1.5F / 7.0F, 1e-6);
  EXPECT_NEAR((*out.ir)[0], 3.0F / 7.0F, 1e-6);
  EXPECT_NEAR((*out.ir)[1], 1.0F / 7.0F, 1e-6);

  // The same along the columns.
  Image col = Image::filled(1, 4);
  col.at(0, 1) = {1.0F, 1.0F, 1.0F};
  const Image down = cv::resize_to(col, 1, 2);
  EXPECT_NEAR(down.at(0, 0)[1], 3.0F / 7.0F, 1e-6);
  EXPECT_NEAR(down.at(0, 1)[1], 1.0F / 7.0F, 1e-6);
}

TEST(Resample, KeepsALinearRampLinearAwayFromTheEdges) {
  const std::size_t w = 64;
  Image img = Image::filled(w, 8);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float v = (static_cast<float>(x) + 0.5F) / static_cast<float>(w);
      img.at(x, y) = {v, v, v};
    }
  }
  for (std::uint32_t tw : {16U, 32U, 100U}) {
    SCOPED_TRACE(tw);
    const Image out = cv::resize_to(img, tw, 8);
    for (std::size_t x = 3; x + 3 < tw; ++x) {
      const float expected = (static_cast<float>(x) + 0.5F) / static_cast<float>(tw);
      EXPECT_NEAR(out.at(x, 4)[0], expected, 1e-5) << x;
    }
  }
}

TEST(ResizeTo, ZeroTargetsBecomeOneAndOwnSizeCopies) {
  const Image img = with_ir(Image::filled(5, 4, {2.0F, 2.0F, 2.0F}), 3.0F);
  expect_same(cv::resize_to(img, 5, 4), img);
  const Image one = cv::resize_to(img, 0, 3);
  EXPECT_EQ(one.width, 1U);
  EXPECT_EQ(one.height, 3U);
  ASSERT_TRUE(one.consistent());
  EXPECT_EQ(one.at(0, 0)[0], 1.0F);

  const Image empty;
  const Image zeros = cv::resize_to(empty, 3, 2);
  EXPECT_EQ(zeros.pixel_count(), 6U);
  EXPECT_EQ(zeros.at(2, 1), (film_core::image::Rgb{0.0F, 0.0F, 0.0F}));

  const std::vector<float> plane(20, 0.5F);
  EXPECT_EQ(cv::resize_ir(plane, 5, 4, 0, 0).size(), 1U);
  EXPECT_EQ(cv::resize_ir(plane, 5, 4, 10, 8).size(), 80U);
}

TEST(Crop, ClipsToTheImage) {
  const Image img = numbered(6, 4);
  struct Case {
    std::size_t x, y, w, h;
    std::size_t ew, eh;
  };
  const Case cases[] = {
      {1, 1, 3, 2, 3, 2},
      {4, 0, 10, 2, 2, 2},  // wider than what is left: stops at the right edge
      {6, 0, 2, 2, 0, 2},   // x at the width: zero width
      {9, 9, 2, 2, 0, 0},
      {2, 3, std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(), 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    const Image out = cv::crop(img, c.x, c.y, c.w, c.h);
    ASSERT_EQ(out.width, c.ew);
    ASSERT_EQ(out.height, c.eh);
    ASSERT_TRUE(out.consistent());
    for (std::size_t y = 0; y < out.height; ++y) {
      for (std::size_t x = 0; x < out.width; ++x) {
        EXPECT_EQ(out.at(x, y), img.at(c.x + x, c.y + y));
        EXPECT_EQ((*out.ir)[y * out.width + x], (*img.ir)[(c.y + y) * img.width + c.x + x]);
      }
    }
  }
}

TEST(Crop, AMissingOrShortInfraredPlaneIsNeverReadPastItsEnd) {
  // 6 x 4 pixels, cut to the 3 x 2 at (2, 1); a plane shorter than 24
  // samples breaks the image's invariant.
  const Image full = numbered(6, 4);
  struct Case {
    std::optional<std::size_t> plane;  ///< samples in the plane; none: no plane
    bool copied;                       ///< the cut's samples come from the plane, else zeros
  };
  const Case cases[] = {{std::nullopt, false}, {24, true}, {23, false}, {12, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "plane " << (c.plane ? std::to_string(*c.plane) : "none"));
    Image img = full.clone();
    if (c.plane) {
      // Without spare capacity, so that a read past the end leaves the
      // allocation (the sanitizer build reports it).
      img.ir->resize(*c.plane);
      img.ir->shrink_to_fit();
    } else {
      img.ir.reset();
    }
    const Image out = cv::crop(img, 2, 1, 3, 2);
    ASSERT_EQ(out.width, 3U);
    ASSERT_EQ(out.height, 2U);
    ASSERT_EQ(out.ir.has_value(), c.plane.has_value());
    if (!out.ir) {
      continue;
    }
    ASSERT_TRUE(out.consistent());
    for (std::size_t y = 0; y < out.height; ++y) {
      for (std::size_t x = 0; x < out.width; ++x) {
        EXPECT_EQ(out.at(x, y), full.at(2 + x, 1 + y));
        EXPECT_EQ((*out.ir)[y * out.width + x], c.copied ? (*full.ir)[(1 + y) * full.width + 2 + x] : 0.0F);
      }
    }
  }
}

TEST(Orient, AShortInfraredPlaneTurnsAsZerosAndAFullOneMoves) {
  // The turns, the mirror and a straightening each read the plane through a
  // mapping of their own; a short one must never be read past its end.
  const Image full = numbered(6, 4);
  using Move = std::function<Image(const Image&)>;
  const std::pair<const char*, Move> moves[] = {
      {"quarter turn", [](const Image& i) { return cv::orient(i, 1, false, false); }},
      {"half turn", [](const Image& i) { return cv::orient(i, 2, false, false); }},
      {"mirror", [](const Image& i) { return cv::orient(i, 0, true, false); }},
      {"straighten", [](const Image& i) { return cv::rotate(i, 5.0F); }},
  };
  for (const auto& [name, move] : moves) {
    const Image want = move(full);
    for (const std::size_t plane : {std::size_t{24}, std::size_t{23}, std::size_t{0}}) {
      SCOPED_TRACE(testing::Message() << name << ", plane " << plane);
      Image img = full.clone();
      img.ir->resize(plane);
      img.ir->shrink_to_fit();  // no spare capacity: the sanitizer build sees a stray read
      const Image out = move(img);
      ASSERT_TRUE(out.ir.has_value());
      ASSERT_TRUE(out.consistent());
      EXPECT_EQ(out.pixels, want.pixels);
      EXPECT_EQ(*out.ir, plane == 24 ? *want.ir : std::vector<float>(out.pixel_count(), 0.0F));
    }
  }
}

// The turns and mirrors applied one at a time, straight from their
// definitions, to check the composed moves against.
Image quarter_turn(const Image& in) {
  Image out = Image::filled(in.height, in.width);
  out.ir.emplace(out.pixel_count());
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < out.width; ++x) {
      out.at(x, y) = in.at(y, in.height - 1 - x);
      (*out.ir)[y * out.width + x] = (*in.ir)[(in.height - 1 - x) * in.width + y];
    }
  }
  return out;
}
Image mirror(const Image& in, bool horizontal) {
  Image out = in;
  for (std::size_t y = 0; y < in.height; ++y) {
    for (std::size_t x = 0; x < in.width; ++x) {
      const std::size_t sx = horizontal ? in.width - 1 - x : x;
      const std::size_t sy = horizontal ? y : in.height - 1 - y;
      out.at(x, y) = in.at(sx, sy);
      (*out.ir)[y * in.width + x] = (*in.ir)[sy * in.width + sx];
    }
  }
  return out;
}

TEST(Orient, QuarterTurnMovesBottomLeftToTopLeft) {
  const Image img = numbered(3, 2);
  const Image out = cv::orient(img, 1, false, false);
  ASSERT_EQ(out.width, 2U);
  ASSERT_EQ(out.height, 3U);
  EXPECT_EQ(out.at(0, 0), img.at(0, 1));
  EXPECT_EQ(out.at(1, 0), img.at(0, 0));
  EXPECT_EQ(out.at(0, 2), img.at(2, 1));
  EXPECT_EQ((*out.ir)[0], (*img.ir)[3]);
}

TEST(Orient, EveryCombinationMatchesTheStepsInOrder) {
  const Image img = numbered(5, 3);
  for (int turns : {0, 1, 2, 3, 4, 5, 7, 255}) {
    for (bool fh : {false, true}) {
      for (bool fv : {false, true}) {
        SCOPED_TRACE(testing::Message() << "turns " << turns << " flip_h " << fh << " flip_v " << fv);
        Image expected = img;
        if (fh) {
          expected = mirror(expected, true);
        }
        if (fv) {
          expected = mirror(expected, false);
        }
        for (int t = 0; t < turns % 4; ++t) {
          expected = quarter_turn(expected);
        }
        expect_same(cv::orient(img, static_cast<std::uint8_t>(turns), fh, fv), expected);
      }
    }
  }
}

TEST(Rotate, TinyAngleCopiesAndNinetyDegreesTurnsClockwise) {
  const Image bright = with_ir(Image::filled(4, 3, {1.5F, 0.0F, 0.0F}), 2.0F);
  expect_same(cv::rotate(bright, 0.00005F), bright);

  // A square turned by 90 degrees is the clockwise quarter turn. The outer
  // ring sits on the picture's edge, where cos(90 degrees) being a hair off 0
  // decides between covered and black, so only the inner pixels are compared.
  const Image sq = numbered(4, 4);
  const Image turned = cv::rotate(sq, 90.0F);
  const Image expected = cv::orient(sq, 1, false, false);
  for (std::size_t y = 1; y < 3; ++y) {
    for (std::size_t x = 1; x < 3; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_NEAR(turned.at(x, y)[c], expected.at(x, y)[c], 1e-4);
      }
      EXPECT_NEAR((*turned.ir)[y * 4 + x], (*expected.ir)[y * 4 + x], 1e-4);
    }
  }

  // A wide frame keeps its size; what the turned picture leaves is black.
  const Image wide = with_ir(Image::filled(6, 2, {0.5F, 0.5F, 0.5F}), 0.7F);
  const Image out = cv::rotate(wide, 90.0F);
  ASSERT_EQ(out.width, 6U);
  ASSERT_EQ(out.height, 2U);
  EXPECT_EQ(out.at(0, 0), (film_core::image::Rgb{0.0F, 0.0F, 0.0F}));
  EXPECT_EQ(out.at(5, 1), (film_core::image::Rgb{0.0F, 0.0F, 0.0F}));
  EXPECT_EQ((*out.ir)[0], 0.0F);
  EXPECT_NEAR(out.at(2, 1)[0], 0.5F, 1e-6);
  EXPECT_NEAR((*out.ir)[6 + 2], 0.7F, 1e-6);
}

TEST(Rotate, SmallClockwiseAngleInterpolatesBilinearly) {
  // A horizontal edge (black above row 11, white from it) turned clockwise
  // by 5 degrees rises on the left and sinks on the right.
  Image img = Image::filled(21, 21);
  for (std::size_t y = 11; y < 21; ++y) {
    for (std::size_t x = 0; x < 21; ++x) {
      img.at(x, y) = {1.0F, 1.0F, 1.0F};
    }
  }
  const Image out = cv::rotate(img, 5.0F);
  // Left of the centre, row 10 samples 10.61 rows down: 61% of the white row.
  EXPECT_NEAR(out.at(3, 10)[0], 0.61F, 0.01F);
  EXPECT_EQ(out.at(3, 11)[0], 1.0F);
  // Right of it the edge has moved down into row 11.
  EXPECT_EQ(out.at(17, 10)[0], 0.0F);
  EXPECT_NEAR(out.at(17, 11)[0], 0.386F, 0.01F);
}

TEST(MatchProxyNoise, WindowFollowsTheScale) {
  struct Case {
    std::size_t size;
    std::uint32_t proxy;
    int window;  // 0: copied
  };
  const Case cases[] = {
      {9, 8, 0},   // 1.125: copy
      {12, 8, 0},  // exactly 1.5: copy
      {9, 4, 3},   // 2.25: radius round(0.625) = 1
      {9, 2, 5},   // 4.5: radius round(1.75) = 2
      {9, 1, 9},   // 9: radius 4
      {12, 2, 7},  // 6: radius 2.5 rounds away from zero to 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " against " << c.proxy);
    Image img = Image::filled(c.size, c.size);
    const std::size_t mid = c.size / 2;
    img.at(mid, mid) = {1.0F, 2.0F, 4.0F};
    img.ir.emplace(img.pixel_count(), 0.0F);
    (*img.ir)[mid * c.size + mid] = 1.0F;
    const Image out = cv::match_proxy_noise(img, c.proxy);
    EXPECT_EQ(out.ir, img.ir);  // never blurred
    if (c.window == 0) {
      expect_same(out, img);
      continue;
    }
    const int r = (c.window - 1) / 2;
    const float cell = 1.0F / static_cast<float>(c.window * c.window);
    for (std::size_t y = 0; y < c.size; ++y) {
      for (std::size_t x = 0; x < c.size; ++x) {
        const bool inside = std::abs(static_cast<int>(x) - static_cast<int>(mid)) <= r &&
                            std::abs(static_cast<int>(y) - static_cast<int>(mid)) <= r;
        EXPECT_NEAR(out.at(x, y)[0], inside ? cell : 0.0F, 1e-6) << x << "," << y;
        EXPECT_NEAR(out.at(x, y)[2], inside ? 4.0F * cell : 0.0F, 1e-6);  // not clamped
      }
    }
  }
}

// Large enough to be blurred in many bands of rows: every pixel equals the
// plain two-pass box blur (rows, then columns) summed in the same order.
TEST(MatchProxyNoise, BandsGiveThePlainTwoPassBlur) {
  const std::size_t w = 700;
  const std::size_t h = 400;
  Image img = Image::filled(w, h);
  std::uint32_t seed = 7;
  for (auto& p : img.pixels) {
    for (auto& v : p) {
      seed = seed * 1664525U + 1013904223U;
      v = static_cast<float>(seed >> 8) / 16777216.0F * 1.5F;
    }
  }
  for (const std::uint32_t proxy : {300U, 150U, 70U}) {
    SCOPED_TRACE(proxy);
    const Image out = cv::match_proxy_noise(img, proxy);
    const float scale = 700.0F / static_cast<float>(proxy);
    const auto r = std::clamp(static_cast<std::int64_t>(std::lround((scale - 1.0F) * 0.5F)), std::int64_t{1},
                              std::int64_t{4});
    const auto n = static_cast<float>(2 * r + 1);
    auto at = [](std::int64_t v, std::size_t size) {
      return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(size) - 1));
    };
    std::vector<float> tmp(w * h * 3);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          float acc = 0.0F;
          for (std::int64_t k = -r; k <= r; ++k) {
            acc += img.at(at(static_cast<std::int64_t>(x) + k, w), y)[c];
          }
          tmp[(y * w + x) * 3 + c] = acc / n;
        }
      }
    }
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          float acc = 0.0F;
          for (std::int64_t k = -r; k <= r; ++k) {
            acc += tmp[(at(static_cast<std::int64_t>(y) + k, h) * w + x) * 3 + c];
          }
          ASSERT_EQ(out.at(x, y)[c], acc / n) << x << "," << y;
        }
      }
    }
  }
}

TEST(MatchProxyNoise, EdgePixelsRepeat) {
  Image img = Image::filled(9, 9);
  img.at(0, 0) = {1.0F, 1.0F, 1.0F};
  const Image out = cv::match_proxy_noise(img, 4);  // window 3
  EXPECT_NEAR(out.at(0, 0)[0], 4.0F / 9.0F, 1e-6);
  EXPECT_NEAR(out.at(1, 0)[0], 2.0F / 9.0F, 1e-6);
  EXPECT_NEAR(out.at(1, 1)[0], 1.0F / 9.0F, 1e-6);
  EXPECT_EQ(out.at(2, 0)[0], 0.0F);
  EXPECT_FALSE(out.has_ir());
}

TEST(Rgb32f, RoundTripDropsInfrared) {
  const Image img = numbered(3, 2);
  const cv::Rgb32f raster = cv::to_rgb32f(img);
  EXPECT_EQ(raster.width, 3U);
  EXPECT_EQ(raster.height, 2U);
  ASSERT_EQ(raster.samples.size(), 18U);
  EXPECT_EQ(raster.samples[3 * 4 + 1], 1.0F);  // green of pixel (1, 1) is its x
  const Image back = cv::from_rgb32f(raster);
  EXPECT_EQ(back.pixels, img.pixels);
  EXPECT_FALSE(back.has_ir());
}

}  // namespace
