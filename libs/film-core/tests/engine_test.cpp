/*
 * Checks the film inversion of film_core::engine at two levels: single pixels through
 * invert_d_impl, and whole pictures through invert_image and invert_image_core. Scan values are
 * mostly built from a wanted density over a known base, so expected results can be worked out by
 * hand from the tone formulas. The last argument of invert_d_impl picks the body value (true) or
 * the finished value (false), and the picture tests tie invert_image_core to the first and
 * invert_image to the second. A plain C library version of the formulas then covers densities 0 to
 * 4, and the final tests compare the picture paths with the pixel function and with each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "film_core/engine.hpp"

namespace {

using film_core::engine::invert_d_impl;
using film_core::engine::invert_image;
using film_core::engine::invert_image_core;
using film_core::engine::InversionParams;
using film_core::engine::ToneMode;
using film_core::engine::WbMode;
using film_core::image::Image;
using film_core::image::Rgb;

// The base of 0.8 must equal the constant in at_density, or the densities the tests ask for are no
// longer the ones the inversion sees. Fields not set here keep their defaults, and the worked
// numbers below depend on those too.
InversionParams faithful_08() {
  InversionParams p;
  p.base = {0.8F, 0.8F, 0.8F};
  return p;
}

// A scan value `d` above a base of 0.8.
float at_density(float d) { return 0.8F / std::pow(10.0F, d); }

TEST(Inversion, FaithfulWorkedValues) {
  struct Case {
    float density;
    float body;
    float finalised;
  };
  // NAN marks a finished value that is not compared; that row still checks the body and the upper
  // limit of 1. Density 2.0 shows the shoulder at work: the body of 1.5035 is pressed to about
  // 0.9996 and the S-curve then gives 0.99979.
  const Case cases[] = {{0.6F, 0.4708F, 0.4617F}, {2.0F, 1.5035F, 0.99979F}, {3.0F, 2.1271F, NAN}};
  const InversionParams p = faithful_08();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.density);
    const float v = at_density(c.density);
    const Rgb body = invert_d_impl({v, v, v}, p, true);
    const Rgb fin = invert_d_impl({v, v, v}, p, false);
    EXPECT_NEAR(body[0], c.body, 1e-4);
    EXPECT_EQ(body[0], body[1]);
    EXPECT_EQ(body[0], body[2]);
    if (!std::isnan(c.finalised)) {
      EXPECT_NEAR(fin[0], c.finalised, 1e-4);
    }
    EXPECT_LE(fin[0], 1.0F);
  }
  // 0.4617 is the 8-bit level 118.
  const float v = at_density(0.6F);
  EXPECT_EQ(std::lround(invert_d_impl({v, v, v}, p, false)[0] * 255.0F), 118);
}

TEST(Inversion, FilmicWorkedValues) {
  InversionParams p = faithful_08();
  p.tone_mode = ToneMode::Filmic;
  // With d_max at 1.5, density 1.5 is 1.0 on the curve's axis and 1.575 is 1.05, the point where
  // the curve is normalised to reach exactly 1. Denser values would go past 1 and are clamped,
  // hence the exact comparison in the loop.
  p.d_max = 1.5F;
  EXPECT_NEAR(invert_d_impl({at_density(1.5F), 0.0F, 0.0F}, p, false)[0], 0.98584F, 1e-4);
  EXPECT_NEAR(invert_d_impl({at_density(1.575F), 0.0F, 0.0F}, p, false)[0], 1.0F, 1e-5);
  for (float d : {1.7F, 2.5F, 4.0F}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(invert_d_impl({at_density(d), 0.0F, 0.0F}, p, false)[0], 1.0F);
  }
  // A scan value of 0 counts as 2^-32 and ends at white; body makes no difference.
  EXPECT_EQ(invert_d_impl({0.0F, 0.0F, 0.0F}, p, false)[0], 1.0F);
  EXPECT_EQ(invert_d_impl({0.3F, 0.1F, 0.05F}, p, true), invert_d_impl({0.3F, 0.1F, 0.05F}, p, false));
}

TEST(Inversion, PositivePassthrough) {
  InversionParams p;
  p.positive = true;
  const Rgb out = invert_d_impl({0.5F, 0.25F, 1.0F}, p, false);
  EXPECT_NEAR(out[0], 0.72974F, 1e-5);
  EXPECT_NEAR(out[1], 0.53252F, 1e-5);
  EXPECT_NEAR(out[2], 1.0F, 1e-6);
  // An input above 1 keeps its value above 1 here, as 2^(1/2.2) is about 1.37.
  EXPECT_NEAR(invert_d_impl({2.0F, 0.0F, -1.0F}, p, true)[0], std::pow(2.0F, 1.0F / 2.2F), 1e-5);
  // Negative and NaN products are floored to 0.
  const Rgb low = invert_d_impl({-1.0F, NAN, 0.0F}, p, true);
  EXPECT_EQ(low, (Rgb{0.0F, 0.0F, 0.0F}));
}

TEST(Inversion, BaseOrBrighterStaysBlack) {
  for (ToneMode tone : {ToneMode::Faithful, ToneMode::Filmic}) {
    for (WbMode mode : {WbMode::Gain, WbMode::Subtractive}) {
      for (float pe : {0.25F, 1.0F, 8.0F}) {
        SCOPED_TRACE(testing::Message() << int(tone) << " " << int(mode) << " " << pe);
        InversionParams p = faithful_08();
        p.tone_mode = tone;
        p.wb_mode = mode;
        p.print_exposure = pe;
        p.wb = {1.2F, 1.0F, 0.8F};
        for (bool body : {true, false}) {
          // The first channel equals the base, so its density is 0; the other two are brighter, so
          // theirs would be negative and is floored to 0. Neither exposure nor white balance may
          // lift that zero off black.
          const Rgb out = invert_d_impl({0.8F, 0.9F, 5.0F}, p, body);
          for (float c : out) {
            EXPECT_NEAR(c, 0.0F, 1e-6);
          }
        }
      }
    }
  }
}

TEST(Inversion, ExposureFloor) {
  InversionParams p = faithful_08();
  const Rgb px{at_density(1.0F), at_density(1.5F), at_density(2.5F)};
  p.print_exposure = 1e-5F;
  const Rgb floor = invert_d_impl(px, p, true);
  // Zero and negative exposures have no usable logarithm, so they must give exactly the result of
  // the floor value 1e-5.
  for (float pe : {0.0F, -3.0F}) {
    p.print_exposure = pe;
    EXPECT_EQ(invert_d_impl(px, p, true), floor);
  }
}

TEST(Inversion, GainAboveOneClampsAfterShoulder) {
  InversionParams p = faithful_08();
  p.wb = {1.5F, 1.0F, 1.0F};
  const float v = at_density(2.5F);
  const Rgb fin = invert_d_impl({v, v, v}, p, false);
  // The shoulder brings the neutral value to just under 1, so only the gain of 1.5 applied after
  // it can push the red channel past 1 and into the clamp. A gain applied before the shoulder
  // would leave red below 1 as well.
  EXPECT_EQ(fin[0], 1.0F);
  EXPECT_LT(fin[1], 1.0F);
  // The body in gain mode is the gamma value times the gain, unclamped.
  const Rgb body = invert_d_impl({v, v, v}, p, true);
  EXPECT_NEAR(body[0], 1.5F * body[1], 1e-5);
}

TEST(Inversion, SubtractiveScalesDensity) {
  InversionParams p = faithful_08();
  p.wb_mode = WbMode::Subtractive;
  p.wb = {1.2F, 1.0F, 0.5F};
  const float v = at_density(1.0F);
  const Rgb body = invert_d_impl({v, v, v}, p, true);
  // gamma_body(te * wb^1.6) against gamma_body(te) for the neutral channel.
  const float ratio = std::pow(std::pow(1.2F, 1.6F), 1.0F / 1.59F);
  EXPECT_NEAR(body[0] / body[1], ratio, 1e-5);
  EXPECT_LT(body[2], body[1]);
}

TEST(Inversion, LookRecoveryStaysInRange) {
  // lo_recovery of 1/0.6 and more makes the look strength reach 0 somewhere.
  InversionParams p = faithful_08();
  for (float lo : {0.5F, 1.0F / 0.6F, 2.0F, 5.0F}) {
    p.lo_recovery = lo;
    p.hi_recovery = 0.5F;
    for (float d : {0.05F, 0.2F, 0.4F, 0.8F, 2.0F}) {
      SCOPED_TRACE(testing::Message() << lo << " " << d);
      const float v = at_density(d);
      const float out = invert_d_impl({v, v, v}, p, false)[0];
      EXPECT_FALSE(std::isnan(out));
      EXPECT_GE(out, 0.0F);
      EXPECT_LE(out, 1.0F);
    }
  }
}

// The vector maths against the formulas evaluated with the C library, over
// the whole range of densities, in every tone and white-balance mode.
float reference(float p, const InversionParams& s, int c, bool body) {
  // Nothing here reads positive, lo_recovery or hi_recovery, so the comparison only holds for
  // parameters that leave those at settings without effect.
  const float ev = std::log2(std::fmax(s.print_exposure, 1e-5F));
  // The floor 2.3283064e-10 is 2^-32, which keeps the logarithm finite for a scan value of 0.
  const float d = std::fmax(std::log10(std::fmax(s.base[c], 1e-5F) / std::fmax(p, 2.3283064e-10F)), 0.0F);
  const bool sub = s.wb_mode == WbMode::Subtractive;
  if (s.tone_mode == ToneMode::Faithful) {
    const float light = std::fmax(std::pow(10.0F, s.cam_balance[c] * d) - 1.0F, 0.0F);
    // For density 0.6 at exposure 1 and neutral balance, light is 2.981, te is log10(2.981 *
    // 0.2102 + 1) / 0.7 = 0.302, and the power 1/1.59 below turns that into the 0.4708 of the
    // worked values.
    const float te = std::log10(light * std::exp2(ev - 2.25F) + 1.0F) * (1.0F / 0.7F);
    const float sg = sub ? std::pow(std::fmax(s.wb[c], 1e-5F), 1.6F) : 1.0F;
    const float g = std::pow(std::fmax(te * sg, 0.0F), 1.0F / 1.59F);
    if (body) {
      return sub ? g : g * s.wb[c];
    }
    // Values up to 0.892 pass unchanged; above that the curve bends towards 0.892 + 0.108 = 1
    // without a jump in value or slope.
    float h = g <= 0.892F ? g : 0.892F + 0.108F * (1.0F - std::exp(-(g - 0.892F) / 0.108F));
    if (!sub) {
      h *= s.wb[c];
    }
    // Dividing by tanh(1) makes the S-curve pass through 0, 0.5 and 1 unchanged; a gain above 1
    // can carry h beyond that, so the clamp is needed.
    return std::clamp(0.5F + 0.5F * std::tanh(2.0F * (h - 0.5F)) / std::tanh(1.0F), 0.0F, 1.0F);
  }
  auto logistic = [](float x) { return 1.0F / (1.0F + std::exp(-5.0F * (x - 0.44F))); };
  const float l0 = logistic(0.0F);
  const float span = logistic(1.05F) - l0;
  auto raw = [&](float x) { return (logistic(x) - l0) / span; };
  const float t = d / std::fmax(s.d_max, 1e-5F);
  float a = 0.0F;
  if (sub) {
    a = t * std::pow(std::fmax(s.wb[c], 1e-5F), 1.6F);
  } else {
    // Gain acts on the curve's output, and the next line inverts the logistic to find the density
    // that would have given it. The clamp keeps b strictly between 0 and 1, where that logarithm
    // is finite. With a gain of 1, a comes back as t.
    const float b = std::clamp(raw(t) * s.wb[c] * span + l0, 1e-6F, 0.99999899F);
    a = 0.44F + std::log(b / (1.0F - b)) / 5.0F;
  }
  return std::fmin(std::clamp(raw(a * std::exp2(0.14F * ev)), 0.0F, 1.0F), 1.0F);
}

TEST(Inversion, MatchesLibmAcrossDensities) {
  for (ToneMode tone : {ToneMode::Faithful, ToneMode::Filmic}) {
    for (WbMode mode : {WbMode::Gain, WbMode::Subtractive}) {
      InversionParams p;
      p.base = {0.9F, 0.7F, 0.5F};
      p.wb = {1.3F, 1.0F, 0.7F};
      p.cam_balance = {1.1F, 1.0F, 0.9F};
      p.print_exposure = 1.7F;
      p.tone_mode = tone;
      p.wb_mode = mode;
      for (int i = 0; i <= 400; ++i) {
        const float d = static_cast<float>(i) * 0.01F;  // densities 0..4
        // Each channel is divided down from its own base, so all three have the same density and
        // differ only through wb and cam_balance.
        const Rgb px{0.9F / std::pow(10.0F, d), 0.7F / std::pow(10.0F, d), 0.5F / std::pow(10.0F, d)};
        for (bool body : {true, false}) {
          const Rgb out = invert_d_impl(px, p, body);
          for (int c = 0; c < 3; ++c) {
            const float want = reference(px[c], p, c, body);
            // The tolerance is absolute up to 1 and relative above it, since body values are not
            // limited to 1.
            ASSERT_NEAR(out[c], want, 2e-6F * std::fmax(1.0F, std::fabs(want)))
                << "tone " << int(tone) << " mode " << int(mode) << " d " << d << " c " << c << " body " << body;
          }
        }
      }
    }
  }
}

TEST(Inversion, ImageMatchesPixelsAndKeepsInfrared) {
  // 37 x 3 pixels: not a multiple of any vector width, so the tail is used.
  Image img = Image::filled(37, 3);
  std::vector<float> ir;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    const float f = static_cast<float>(i) / 111.0F;
    img.pixels[i] = {0.05F + 0.7F * f, 0.6F - 0.5F * f, 0.02F + 0.3F * f * f};
    // A different reading for each pixel makes a shifted or reordered infrared plane show up.
    ir.push_back(f);
  }
  img.ir = ir;
  const InversionParams p = faithful_08();
  for (bool body : {true, false}) {
    const Image out = body ? invert_image_core(img, p) : invert_image(img, p);
    ASSERT_EQ(out.width, 37U);
    ASSERT_EQ(out.height, 3U);
    ASSERT_TRUE(out.consistent());
    EXPECT_EQ(out.ir, img.ir);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      // Equality is exact, so the pixels in the tail must match the single-pixel function bit for
      // bit, just like those handled in full vectors.
      ASSERT_EQ(out.pixels[i], invert_d_impl(img.pixels[i], p, body)) << i;
    }
  }
  img.ir.reset();
  EXPECT_FALSE(invert_image(img, p).has_ir());
  const Image none = invert_image_core(Image{}, p);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.width, 0U);
}

}  // namespace

namespace {

// Inverting an image given away, in its own storage, gives the values of the
// copying form on every path, and keeps the infrared plane.
TEST(Inversion, InPlaceEqualsCopy) {
  Image img = Image::filled(301, 257);  // more than one chunk, and a tail
  std::uint32_t s = 3;
  for (auto& p : img.pixels) {
    for (auto& v : p) {
      s = s * 1664525U + 1013904223U;
      // The top 24 bits over 2^24 fit a float exactly and give values from 0 up to but not
      // including 1, the same on each run.
      v = static_cast<float>(s >> 8) / 16777216.0F;
    }
  }
  img.ir.emplace(img.pixel_count(), 0.5F);
  InversionParams faithful = faithful_08();
  InversionParams filmic = faithful_08();
  filmic.tone_mode = ToneMode::Filmic;
  InversionParams positive = faithful_08();
  positive.positive = true;
  for (const auto& p : {faithful, filmic, positive}) {
    const Image copied = invert_image_core(img, p);
    // The clone is a temporary, so its storage can be reused while img stays intact for the next
    // parameters and for the infrared comparison.
    const Image in_place = invert_image_core(img.clone(), p);
    EXPECT_EQ(in_place.pixels, copied.pixels);
    EXPECT_EQ(in_place.ir, img.ir);
  }
}

}  // namespace
