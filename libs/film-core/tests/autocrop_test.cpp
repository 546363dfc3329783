#include "film_core/autocrop.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using film_core::autocrop::CropRect;
using film_core::autocrop::LineProfile;
using film_core::image::Image;
namespace ac = film_core::autocrop;

Image grey(std::size_t w, std::size_t h, float v) { return Image::filled(w, h, {v, v, v}); }

void rows(Image& img, std::size_t y0, std::size_t y1, float v) {
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = 0; x < img.width; ++x) {
      img.at(x, y) = {v, v, v};
    }
  }
}

void block(Image& img, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1, float v) {
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      img.at(x, y) = {v, v, v};
    }
  }
}

// A 100x100 scan framed at top and bottom by bright rows inside the bands
// (rows 22..24 and 75..77), a picture of `pic_w` columns from column 25 and
// black everywhere else.
Image bright_framed(std::size_t pic_w) {
  Image img = grey(100, 100, 0.0F);
  rows(img, 22, 25, 0.9F);
  rows(img, 75, 78, 0.9F);
  block(img, 25, 25 + pic_w, 25, 75, 0.3F);
  return img;
}

// Dark columns at the left (the film holder), bright rows 0..2 and 97..99
// (framed rows), a picture elsewhere.
Image holder_left(std::size_t dark_cols) {
  Image img = grey(100, 100, 0.3F);
  block(img, 0, dark_cols, 0, 100, 0.0F);
  rows(img, 0, 3, 0.9F);
  rows(img, 97, 100, 0.9F);
  return img;
}

struct Case {
  const char* name;
  Image img;
  std::optional<CropRect> expect;
};

TEST(FrameCrop, Cases) {
  Image black_top = grey(320, 240, 0.3F);
  rows(black_top, 0, 5, 0.0F);
  Image top_band_only = grey(100, 100, 0.3F);
  rows(top_band_only, 0, 3, 0.9F);
  Image both_bands = top_band_only;
  rows(both_bands, 97, 100, 0.9F);

  const Case cases[] = {
      {"7x100", grey(7, 100, 0.0F), std::nullopt},
      {"100x7", grey(100, 7, 0.0F), std::nullopt},
      // Base band as long as the image on every edge: every depth is 0.
      {"uniform mid luminance", grey(320, 240, 0.3F), std::nullopt},
      // Every edge is dark all the way in: cut by floor(0.15 n) lines.
      {"uniform black", grey(320, 240, 0.0F),
       CropRect{48.0F / 320.0F, 36.0F / 240.0F, 224.0F / 320.0F, 168.0F / 240.0F}},
      // Dark rows 0..4 plus a pad of ceil(0.01 * 240) = 3.
      {"black top rows", black_top, CropRect{0.0F, 8.0F / 240.0F, 1.0F, 232.0F / 240.0F}},
      // Bright rows at one edge only do not frame the rows.
      {"bright band at the top only", top_band_only, std::nullopt},
      {"bright bands top and bottom", both_bands, CropRect{0.0F, 0.03F, 1.0F, 0.94F}},
      // The picture covers exactly a quarter of the scan.
      {"quarter of the scan", bright_framed(50), CropRect{0.25F, 0.25F, 0.5F, 0.5F}},
      {"just under a quarter", bright_framed(49), std::nullopt},
      // The unlit holder leaves a margin of 0.39 of the width; 0.4 is too much.
      {"margin 0.39", holder_left(39), CropRect{0.39F, 0.03F, 0.61F, 0.94F}},
      {"margin 0.4", holder_left(40), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ac::detect_film_frame_crop(c.img);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (got) {
      EXPECT_FLOAT_EQ(got->x, c.expect->x);
      EXPECT_FLOAT_EQ(got->y, c.expect->y);
      EXPECT_FLOAT_EQ(got->w, c.expect->w);
      EXPECT_FLOAT_EQ(got->h, c.expect->h);
    }
  }
}

TEST(FrameCrop, MismatchedPixelsGiveNothing) {
  Image img = grey(64, 48, 0.0F);
  img.pixels.resize(100);
  EXPECT_FALSE(ac::detect_film_frame_crop(img).has_value());
}

TEST(BorderDepth, BaseBands) {
  // n = 100: k = 3, limit = 15, pad = 1, longest band 4 lines.
  const LineProfile base{0.0F, 0.5F, 0.5F, 0.5F};
  const LineProfile picture{0.0F, 0.1F, 0.3F, 0.6F};
  const LineProfile dim{0.0F, 0.05F, 0.05F, 0.05F};
  const LineProfile dark{1.0F, 0.0F, 0.0F, 0.0F};
  auto edge = [&](std::vector<LineProfile> head) {
    head.resize(100, picture);
    return head;
  };
  struct Depth {
    const char* name;
    std::vector<LineProfile> p;
    std::size_t expect;
  };
  const Depth cases[] = {
      {"band stepping up from a dim line", edge({dim, base, base, base, base}), 7},
      {"band one line too long", edge({dim, base, base, base, base, base}), 0},
      {"band without a step", edge({picture, base, base}), 0},
      {"nothing at the edge", edge({}), 0},
      // Dark lines 0..1, a bright line passed over, dark again at 3: f = 4;
      // then a base band 4..5 gives 6 + 1 + pad 1.
      {"dark edge then base band", edge({dark, dark, picture, dark, base, base}), 8},
      {"dark edge, no band", edge({dark, dark}), 3},
      {"empty", {}, 0},
  };
  for (const Depth& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ac::border_depth(c.p), c.expect);
  }
}

}  // namespace
