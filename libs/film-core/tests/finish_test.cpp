#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "film_core/finish.hpp"

namespace {

using film_core::finish::ColorGrade;
using film_core::finish::finish_image;
using film_core::finish::finish_image_hdr;
using film_core::finish::finish_pixel;
using film_core::finish::finish_pixel_hdr;
using film_core::finish::FinishParams;
using film_core::finish::GradeZone;
using film_core::finish::PointColor;
using film_core::image::Image;
using film_core::image::Rgb;

void expect_rgb_near(const Rgb& got, const Rgb& want, float tol) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], want[c], tol) << "channel " << c;
  }
}

// Reference OKLab of a display-encoded colour, in double precision.
std::array<double, 3> oklab(const Rgb& display) {
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const double r = lin(display[0]);
  const double g = lin(display[1]);
  const double b = lin(display[2]);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}


// The display-encoded colour of an OKLab value.
Rgb from_oklab(double L, double a, double b) {
  const double l = std::pow(L + 0.3963377774 * a + 0.2158037573 * b, 3);
  const double m = std::pow(L - 0.1055613458 * a - 0.0638541728 * b, 3);
  const double s = std::pow(L - 0.0894841775 * a - 1.2914855480 * b, 3);
  auto enc = [](double v) {
    return static_cast<float>(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055);
  };
  return {enc(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
          enc(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
          enc(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)};
}

FinishParams positive_params() {
  FinishParams p;
  p.finalize_body = false;
  return p;
}

TEST(Finish, NeutralSettingsKeepGrey) {
  for (bool body : {true, false}) {
    FinishParams p;
    p.finalize_body = body;
    expect_rgb_near(finish_pixel({0.5F, 0.5F, 0.5F}, p), {0.5F, 0.5F, 0.5F}, 1e-6F);
  }
}

TEST(Finish, SuperWhite) {
  FinishParams p;
  expect_rgb_near(finish_pixel({2.0F, 2.0F, 2.0F}, p), {1.0F, 1.0F, 1.0F}, 1e-4F);
  // Without the body finalisation the input is clamped before the sliders.
  FinishParams q = positive_params();
  q.whites = -0.5F;
  expect_rgb_near(finish_pixel({2.0F, 2.0F, 2.0F}, q), {0.9F, 0.9F, 0.9F}, 1e-6F);
  EXPECT_EQ(film_core::finish::tone_curve(q, 2.0F), film_core::finish::tone_curve(q, 1.0F));
}

TEST(Finish, ToneSliders) {
  FinishParams p = positive_params();
  p.brightness = 1.0F;
  EXPECT_NEAR(finish_pixel({0.25F, 0.25F, 0.25F}, p)[0], 0.25F * std::pow(10.0F, 0.3F), 1e-5F);
  p.brightness = -1.0F;
  EXPECT_NEAR(finish_pixel({0.25F, 0.25F, 0.25F}, p)[0], 0.25F / std::pow(10.0F, 0.3F), 1e-5F);

  using film_core::finish::tone_curve;
  FinishParams h = positive_params();
  h.highlights = 1.0F;
  EXPECT_EQ(tone_curve(h, 0.4F), 0.4F);
  EXPECT_NEAR(tone_curve(h, 0.75F), 0.75F + 0.18F * 0.5F, 1e-6F);
  FinishParams s = positive_params();
  s.shadows = 1.0F;
  EXPECT_EQ(tone_curve(s, 0.6F), 0.6F);
  EXPECT_NEAR(tone_curve(s, 0.25F), 0.25F + 0.18F * 0.5F, 1e-6F);
  FinishParams c = positive_params();
  c.contrast = 0.5F;
  EXPECT_NEAR(tone_curve(c, 0.7F), 0.8F, 1e-6F);
  FinishParams w = positive_params();
  w.whites = 1.0F;
  w.blacks = 1.0F;
  EXPECT_NEAR(tone_curve(w, 0.5F), 0.5F + 0.2F * 0.125F + 0.2F * std::pow(1.0F - 0.525F, 3.0F), 1e-6F);
  // With the finalisation: shoulder above the knee, then the look curve.
  FinishParams f;
  const float sh = 0.892F + 0.108F * (1.0F - std::exp(-(0.95F - 0.892F) / 0.108F));
  EXPECT_NEAR(tone_curve(f, 0.95F), 0.5F + 0.5F * std::tanh(2.0F * (sh - 0.5F)) / std::tanh(1.0F), 1e-6F);
}

TEST(Finish, MixerAndMonochrome) {
  FinishParams p = positive_params();
  p.cm_hue[0] = 1.0F;
  expect_rgb_near(finish_pixel({1.0F, 0.0F, 0.0F}, p), {1.0F, 0.5F, 0.0F}, 1e-5F);
  // Grey pixels are gated for hue and saturation, not for lightness.
  p.cm_sat[0] = 1.0F;
  expect_rgb_near(finish_pixel({0.5F, 0.5F, 0.5F}, p), {0.5F, 0.5F, 0.5F}, 1e-6F);
  p.cm_lum[0] = 1.0F;
  expect_rgb_near(finish_pixel({0.5F, 0.5F, 0.5F}, p), {0.75F, 0.75F, 0.75F}, 1e-6F);
  // A band far from the pixel's hue does nothing.
  FinishParams b = positive_params();
  b.cm_hue[5] = 1.0F;
  b.cm_lum[5] = 1.0F;
  expect_rgb_near(finish_pixel({1.0F, 0.0F, 0.0F}, b), {1.0F, 0.0F, 0.0F}, 1e-6F);

  FinishParams m = positive_params();
  m.monochrome = true;
  expect_rgb_near(finish_pixel({1.0F, 0.0F, 0.0F}, m), {0.2126F, 0.2126F, 0.2126F}, 1e-6F);
}

TEST(Finish, Hsl) {
  using film_core::finish::hsl2rgb;
  expect_rgb_near(hsl2rgb(0.0F, 1.0F, 0.5F), {1.0F, 0.0F, 0.0F}, 1e-6F);
  expect_rgb_near(hsl2rgb(120.0F, 1.0F, 0.5F), {0.0F, 1.0F, 0.0F}, 1e-6F);
  expect_rgb_near(hsl2rgb(-120.0F, 1.0F, 0.5F), {0.0F, 0.0F, 1.0F}, 1e-6F);
  expect_rgb_near(hsl2rgb(600.0F, 1.0F, 0.25F), {0.0F, 0.0F, 0.5F}, 1e-6F);
  expect_rgb_near(hsl2rgb(77.0F, 0.0F, 0.3F), {0.3F, 0.3F, 0.3F}, 0.0F);
  expect_rgb_near(hsl2rgb(30.0F, 0.5F, 0.75F), {0.875F, 0.75F, 0.625F}, 1e-6F);
}

TEST(Finish, Saturation) {
  // A blue well away from the skin hue turns grey at its own lightness.
  FinishParams p = positive_params();
  p.saturation = -1.0F;
  const Rgb blue{0.2F, 0.3F, 0.8F};
  const Rgb grey = finish_pixel(blue, p);
  EXPECT_NEAR(grey[0], grey[1], 1e-5F);
  EXPECT_NEAR(grey[1], grey[2], 1e-5F);
  EXPECT_NEAR(oklab(grey)[0], oklab(blue)[0], 1e-5);

  // At the skin hue it keeps half its chroma.
  const Rgb skin = from_oklab(0.7, 0.1 * std::cos(0.7), 0.1 * std::sin(0.7));
  const auto before = oklab(skin);
  const auto after = oklab(finish_pixel(skin, p));
  EXPECT_NEAR(std::hypot(after[1], after[2]), 0.5 * std::hypot(before[1], before[2]), 1e-4);
  EXPECT_NEAR(after[0], before[0], 1e-5);

  // Vibrance leaves chroma of 0.2 and more alone, and lifts dull colours.
  FinishParams v = positive_params();
  v.vibrance = 1.0F;
  expect_rgb_near(finish_pixel({1.0F, 0.0F, 0.0F}, v), {1.0F, 0.0F, 0.0F}, 2e-5F);
  const Rgb dull = from_oklab(0.6, -0.03, -0.03);
  const auto lifted = oklab(finish_pixel(dull, v));
  EXPECT_GT(std::hypot(lifted[1], lifted[2]), std::hypot(0.03, 0.03) * 1.5);

  // Strong saturation is fitted into the gamut toward grey, not clipped per channel.
  FinishParams s = positive_params();
  s.saturation = 1.0F;
  const Rgb out = finish_pixel({0.9F, 0.2F, 0.1F}, s);
  for (float c : out) {
    EXPECT_GE(c, 0.0F);
    EXPECT_LE(c, 1.0F);
  }
}

// The saturation step as the chain describes it, in double precision.
Rgb reference_saturation(const Rgb& px, double sat, double vib) {
  using D = double;
  const auto lab = oklab(px);
  const D c = std::hypot(lab[1], lab[2]);
  if (c < 1e-5) {
    return px;
  }
  auto ss = [](D e0, D e1, D x) {
    const D t = std::clamp((x - e0) / (e1 - e0), D(0), D(1));
    return t * t * (3 - 2 * t);
  };
  const D h = std::atan2(lab[2], lab[1]);
  const D g = sat + vib * (1 - std::min(c / D(0.2), D(1)));
  D d = std::fabs(h - D(0.7));
  if (d > D(M_PI)) {
    d = D(2 * M_PI) - d;
  }
  const D k = D(1) - D(0.5) * ss(D(0.55), D(0), d);
  const D scale = std::max(D(1) + g * ss(0, D(0.025), c) * k, D(0));
  auto lin = [](D L, D a, D b) {
    const D l = std::pow(L + 0.3963377774 * a + 0.2158037573 * b, 3);
    const D m = std::pow(L - 0.1055613458 * a - 0.0638541728 * b, 3);
    const D s = std::pow(L - 0.0894841775 * a - 1.2914855480 * b, 3);
    return std::array<D, 3>{4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
                                 -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
                                 -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
  };
  const auto grey = lin(lab[0], D(0), D(0));
  const auto col = lin(lab[0], lab[1] * scale, lab[2] * scale);
  D tau = 1;
  for (int i = 0; i < 3; ++i) {
    if (col[i] > 1) {
      tau = std::min(tau, (1 - grey[i]) / (col[i] - grey[i]));
    } else if (col[i] < 0) {
      tau = std::min(tau, grey[i] / (grey[i] - col[i]));
    }
  }
  tau = std::clamp(tau, D(0), D(1));
  Rgb out{};
  for (int i = 0; i < 3; ++i) {
    const D v = std::clamp(grey[i] + (col[i] - grey[i]) * tau, D(0), D(1));
    out[i] = static_cast<float>(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
  }
  return out;
}

TEST(Finish, SaturationMatchesReference) {
  // Near black the sRGB encoding magnifies linear errors about tenfold, so
  // float maths (the C library's included) lands up to a few 1e-5 from the
  // double-precision result on saturated colours pushed out of gamut.
  for (float sat : {-1.0F, -0.4F, 0.5F, 1.0F}) {
    for (float vib : {0.0F, 0.7F}) {
      FinishParams p = positive_params();
      p.saturation = sat;
      p.vibrance = vib;
      for (int r = 0; r <= 8; ++r) {
        for (int g = 0; g <= 8; ++g) {
          for (int b = 0; b <= 8; ++b) {
            const Rgb px{r / 8.0F, g / 8.0F, b / 8.0F};
            const Rgb want = reference_saturation(px, sat, vib);
            const Rgb got = finish_pixel(px, p);
            for (int c = 0; c < 3; ++c) {
              ASSERT_NEAR(got[c], want[c], 5e-5F) << sat << " " << vib << " (" << r << "," << g << "," << b << ")";
            }
          }
        }
      }
    }
  }
}

TEST(Finish, PointColours) {
  // A saturated orange pixel and a record that lightens its neighbourhood.
  const Rgb px{1.0F, 0.5F, 0.0F};  // hue 30, sat 1, lightness 0.5
  struct Case {
    float target_hue;
    float range;
    bool affected;
  };
  const Case cases[] = {{34.0F, 0.0F, true},   {36.0F, 0.0F, false}, {26.0F, 0.0F, true},
                        {89.0F, 100.0F, true}, {91.0F, 100.0F, false}, {330.0F, 100.0F, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target_hue << " range " << c.range);
    FinishParams p = positive_params();
    p.point_colors.push_back(PointColor{c.target_hue, 1.0F, 0.5F, 0.0F, 0.0F, 1.0F, 0.0F, c.range});
    const Rgb out = finish_pixel(px, p);
    if (c.affected) {
      EXPECT_GT(out[2], 1e-5F);
    } else {
      expect_rgb_near(out, px, 1e-6F);
    }
  }
}

TEST(Finish, GradeAndPerZone) {
  const GradeZone none;
  const GradeZone red{0.0F, 1.0F, 0.5F};
  const ColorGrade g = ColorGrade::make(red, none, none, none, 0.0F, 0.0F);
  EXPECT_NEAR(g.sh_off[0], (1.0F - 0.2126F) * 0.5F, 1e-6F);
  EXPECT_NEAR(g.sh_off[1], -0.2126F * 0.5F, 1e-6F);
  EXPECT_NEAR(g.sh_lum, 0.15F, 1e-6F);
  const ColorGrade g360 = ColorGrade::make({360.0F, 1.0F, 0.5F}, none, none, none, 0.0F, 0.0F);
  EXPECT_EQ(g360.sh_off, g.sh_off);
  const ColorGrade gm = ColorGrade::make({-240.0F, 1.0F, 0.0F}, none, none, none, 0.0F, 0.0F);
  const ColorGrade g120 = ColorGrade::make({120.0F, 1.0F, 0.0F}, none, none, none, 0.0F, 0.0F);
  EXPECT_EQ(gm.sh_off, g120.sh_off);
  const ColorGrade edges = ColorGrade::make(none, none, none, none, 1.0F, 0.4F);
  EXPECT_NEAR(edges.sh_edge, 0.43F, 1e-6F);
  EXPECT_NEAR(edges.hi_edge, 0.76F, 1e-6F);
  EXPECT_NEAR(edges.soft, 0.4F, 1e-6F);

  // Shadow grading acts on a dark pixel, not on a bright one.
  FinishParams p = positive_params();
  p.grade = g;
  const Rgb dark = finish_pixel({0.05F, 0.05F, 0.05F}, p);
  EXPECT_NEAR(dark[0], std::min(0.05F + g.sh_off[0] + g.sh_lum, 1.0F), 1e-5F);
  expect_rgb_near(finish_pixel({0.95F, 0.95F, 0.95F}, p), {0.95F, 0.95F, 0.95F}, 1e-6F);

  using film_core::finish::apply_per_zone_wb;
  film_core::finish::PerZoneWb pz;
  pz.sh = {1.2F, 1.0F, 0.8F};
  pz.hi = {0.5F, 0.5F, 0.5F};
  expect_rgb_near(apply_per_zone_wb({0.04F, 0.04F, 0.04F}, pz), {0.04F, 0.04F, 0.04F}, 0.0F);
  pz.enabled = true;
  expect_rgb_near(apply_per_zone_wb({0.04F, 0.04F, 0.04F}, pz), {0.048F, 0.04F, 0.032F}, 1e-7F);
  expect_rgb_near(apply_per_zone_wb({0.95F, 0.95F, 0.95F}, pz), {0.475F, 0.475F, 0.475F}, 1e-7F);
  // Gains never push a channel below zero.
  pz.sh = {-1.0F, 1.0F, 1.0F};
  EXPECT_EQ(apply_per_zone_wb({0.04F, 0.04F, 0.04F}, pz)[0], 0.0F);
}

// A small picture with structure in both directions, 23 x 17 pixels.
Image test_picture() {
  Image img = Image::filled(23, 17);
  for (std::size_t y = 0; y < img.height; ++y) {
    for (std::size_t x = 0; x < img.width; ++x) {
      const auto fx = static_cast<float>(x);
      const auto fy = static_cast<float>(y);
      img.at(x, y) = {0.5F + 0.4F * std::sin(fx * 0.9F + fy * 0.3F), 0.3F + 0.2F * std::cos(fy * 1.3F),
                      ((x * 7 + y * 3) % 11) / 11.0F};
    }
  }
  img.ir = std::vector<float>(img.pixels.size(), 0.25F);
  return img;
}

// Direct two-dimensional blur with the separable Gaussian of the texture pass.
std::vector<Rgb> reference_blur(const Image& img, int r, double sigma) {
  std::vector<double> k;
  double sum = 0.0;
  for (int j = -r; j <= r; ++j) {
    k.push_back(std::exp(-(j * j) / (2.0 * sigma * sigma)));
    sum += k.back();
  }
  for (double& w : k) {
    w /= sum;
  }
  const int w = static_cast<int>(img.width);
  const int h = static_cast<int>(img.height);
  std::vector<Rgb> out(img.pixels.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        double acc = 0.0;
        for (int jy = -r; jy <= r; ++jy) {
          for (int jx = -r; jx <= r; ++jx) {
            const int sx = std::clamp(x + jx, 0, w - 1);
            const int sy = std::clamp(y + jy, 0, h - 1);
            acc += k[jx + r] * k[jy + r] * img.pixels[sy * w + sx][c];
          }
        }
        out[y * w + x][c] = static_cast<float>(acc);
      }
    }
  }
  return out;
}

TEST(FinishImage, TextureRadius) {
  using film_core::finish::texture_radius;
  EXPECT_EQ(texture_radius(0), 2);
  EXPECT_EQ(texture_radius(100), 2);
  EXPECT_EQ(texture_radius(4000), 30);
  EXPECT_EQ(texture_radius(8400), 63);
  EXPECT_EQ(texture_radius(8401), 64);
  EXPECT_EQ(texture_radius(100000), 64);
}

TEST(FinishImage, TextureAgainstDirectBlur) {
  const Image img = test_picture();
  FinishParams p = positive_params();
  const Image plain = finish_image(img, p);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    ASSERT_EQ(plain.pixels[i], finish_pixel(img.pixels[i], p));
  }
  p.texture = 1e-5F;
  EXPECT_EQ(finish_image(img, p).pixels, plain.pixels);

  // 17 rows: sigma 0.5, radius 2.
  const std::vector<Rgb> blur = reference_blur(plain, 2, 0.5);
  p.texture = -1.0F;
  const Image soft = finish_image(img, p);
  p.texture = 1.0F;
  const Image sharp = finish_image(img, p);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_NEAR(soft.pixels[i][c], blur[i][c], 1e-6F) << i;
      const float o = plain.pixels[i][c];
      ASSERT_NEAR(sharp.pixels[i][c], std::clamp(o + (o - blur[i][c]) * 2.5F, 0.0F, 1.0F), 1e-5F) << i;
    }
  }
  EXPECT_EQ(sharp.ir, img.ir);
  EXPECT_EQ(sharp.width, img.width);
  // Finishing a picture given away computes in its buffers, with the same result.
  Image moved = img.clone();
  const Image in_place = finish_image(std::move(moved), p);
  EXPECT_EQ(in_place.pixels, sharp.pixels);
  EXPECT_EQ(in_place.ir, img.ir);
}

TEST(FinishImage, TextureOnUniformAndTinyImages) {
  FinishParams p = positive_params();
  p.texture = 0.8F;
  for (std::size_t w : {1U, 3U, 300U}) {
    SCOPED_TRACE(w);
    const Image flat = Image::filled(w, w == 300 ? 250 : w, {0.3F, 0.6F, 0.9F});
    const Rgb want = finish_pixel({0.3F, 0.6F, 0.9F}, p);
    for (const Rgb& px : finish_image(flat, p).pixels) {
      ASSERT_NEAR(px[0], want[0], 1e-6F);
      ASSERT_NEAR(px[1], want[1], 1e-6F);
      ASSERT_NEAR(px[2], want[2], 1e-6F);
    }
  }
  EXPECT_TRUE(finish_image(Image{}, p).empty());
}

TEST(FinishImage, LargeImageTexture) {
  // Big enough for the parallel passes and the vector interior: a vertical
  // edge, whose blur across the edge must match the direct blur.
  Image img = Image::filled(700, 400, {0.2F, 0.2F, 0.2F});
  for (std::size_t y = 0; y < img.height; ++y) {
    for (std::size_t x = 350; x < img.width; ++x) {
      img.at(x, y) = {0.7F, 0.7F, 0.7F};
    }
  }
  FinishParams p = positive_params();
  p.texture = -1.0F;
  const Image out = finish_image(img, p);
  // 400 rows: sigma 1, radius 3.
  const int r = film_core::finish::texture_radius(400);
  ASSERT_EQ(r, 3);
  std::vector<double> k;
  double sum = 0.0;
  for (int j = -r; j <= r; ++j) {
    k.push_back(std::exp(-(j * j) / 2.0));
    sum += k.back();
  }
  const Image plain = finish_image(img, positive_params());
  for (std::size_t x = 340; x < 360; ++x) {
    double want = 0.0;
    for (int j = -r; j <= r; ++j) {
      want += k[j + r] / sum * plain.at(x + j, 0)[0];
    }
    for (std::size_t y : {0U, 200U, 399U}) {
      ASSERT_NEAR(out.at(x, y)[0], want, 1e-6) << x << "," << y;
    }
  }
}

TEST(FinishHdr, Shoulder) {
  const FinishParams p;
  // A body peak of 0.8 or less: the standard finished colour.
  for (const Rgb& px : {Rgb{0.8F, 0.3F, 0.1F}, Rgb{0.2F, 0.5F, 0.7F}}) {
    EXPECT_EQ(finish_pixel_hdr(px, p), finish_pixel(px, p));
  }
  // A peak of 1.2: fully the body scaled to the shoulder level.
  const Rgb px{1.2F, 0.6F, 0.3F};
  const float level = 0.8F + 1.7F * std::tanh(0.4F / 1.7F);
  EXPECT_NEAR(level, 1.1928F, 1e-4F);
  expect_rgb_near(finish_pixel_hdr(px, p), {1.2F * level / 1.2F, 0.6F * level / 1.2F, 0.3F * level / 1.2F}, 1e-5F);
  // Between the knee and 1.2 a blend.
  const Rgb mid = finish_pixel_hdr({1.0F, 1.0F, 1.0F}, p);
  EXPECT_GT(mid[0], finish_pixel({1.0F, 1.0F, 1.0F}, p)[0]);
  // The headroom is approached, never passed.
  float last = 0.0F;
  for (float peak : {1.5F, 2.0F, 5.0F, 50.0F, 1e4F, 1e20F, 3e38F}) {
    SCOPED_TRACE(peak);
    const Rgb out = finish_pixel_hdr({peak, peak * 0.5F, 0.0F}, p);
    EXPECT_LE(out[0], 2.5F);
    if (peak <= 50.0F) {
      EXPECT_GT(out[0], last);
    } else {
      EXPECT_NEAR(out[0], 2.5F, 1e-5F);
    }
    last = out[0];
  }

  Image img = test_picture();
  for (Rgb& px2 : img.pixels) {
    px2[0] *= 3.0F;
  }
  FinishParams t;
  t.texture = 1.0F;  // no texture pass in HDR
  const Image out = finish_image_hdr(img, t);
  EXPECT_EQ(out.ir, img.ir);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    ASSERT_EQ(out.pixels[i], finish_pixel_hdr(img.pixels[i], t));
  }
  EXPECT_EQ(finish_image_hdr(img.clone(), t).pixels, out.pixels);
}

}  // namespace

// A pixel finished inside a block of its neighbours (where whole blocks of
// hues far from a mixer band or point colour, or of values below the
// shoulder's knee, skip that work) comes out exactly as it does alone, for
// hues all round the circle, values on both sides of the knee, greys and NaN.
TEST(FinishImage, EveryPixelAsItsOwnPixel) {
  Image img = Image::filled(257, 3, {0.0F, 0.0F, 0.0F});
  for (std::size_t x = 0; x < img.width; ++x) {
    const float t = static_cast<float>(x) / static_cast<float>(img.width - 1);
    // Runs of near hues (blocks that all miss a band) then single steps.
    const float hue = x < 128 ? 40.0F * std::floor(t * 18.0F) : 360.0F * t;
    img.at(x, 0) = film_core::finish::hsl2rgb(hue, 0.6F, 0.45F);
    img.at(x, 1) = {0.5F + 0.6F * t, 0.4F + 0.5F * t, 0.3F * t};  // up through the knee
    img.at(x, 2) = x % 37 == 0 ? Rgb{NAN, 0.5F, 0.5F} : Rgb{0.1F + 0.5F * t, 0.1F + 0.5F * t, 0.1F + 0.5F * t};
  }
  FinishParams p;
  p.contrast = 0.2F;
  p.saturation = 0.15F;
  p.cm_hue[1] = 0.5F;
  p.cm_sat[4] = -0.4F;
  p.cm_lum[6] = 0.3F;
  p.point_colors.push_back({200.0F, 0.6F, 0.45F, 0.4F, -0.2F, 0.1F, 0.0F, 30.0F});
  p.point_colors.push_back({20.0F, 0.5F, 0.5F, -0.3F, 0.2F, 0.0F, 50.0F, 10.0F});
  const Image out = finish_image(img, p);
  for (std::size_t y = 0; y < img.height; ++y) {
    for (std::size_t x = 0; x < img.width; ++x) {
      const Rgb alone = finish_pixel(img.at(x, y), p);
      const Rgb in_block = out.at(x, y);
      ASSERT_EQ(std::memcmp(alone.data(), in_block.data(), sizeof(Rgb)), 0) << x << "," << y;
    }
  }
}
