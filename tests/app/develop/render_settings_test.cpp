// The edit record turned into inversion and finishing settings, the look
// render, dust strokes mapped into a view, and the dust step of a view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "develop/render_settings.hpp"
#include "film_core/wb.hpp"
#include "scans.hpp"

namespace {

using app_lib::develop::finish_from;
using app_lib::develop::inversion_from;
using app_lib::develop::resolve_params;
using film_core::engine::ToneMode;
using film_core::engine::WbMode;

app_lib::develop::InvertParams record() { return app_lib::develop::default_invert_params(); }

TEST(InversionFrom, FixedFieldsAndRecordFields) {
  auto p = record();
  // Black, gamma and tone mode are moved off their defaults to show that the inversion ignores
  // them: the settings still come out as 0, 0.45454544 and Faithful.
  p.black = 0.3F;
  p.gamma = 2.0F;
  p.tone_mode = "filmic";
  const auto s = inversion_from(p, {0.8F, 0.5F, 0.3F}, 2.2F, {1.1F, 1.0F, 0.9F});
  EXPECT_EQ(s.exposure, 1.0F);
  EXPECT_EQ(s.black, 0.0F);
  EXPECT_EQ(s.gamma, 0.45454544F);
  EXPECT_EQ(s.tone_mode, ToneMode::Faithful);
  EXPECT_EQ(s.base, (std::array<float, 3>{0.8F, 0.5F, 0.3F}));
  EXPECT_EQ(s.d_max, 2.2F);
  EXPECT_EQ(s.cam_balance, (std::array<float, 3>{1.1F, 1.0F, 0.9F}));
  EXPECT_EQ(s.hi_recovery, 0.0F);
  EXPECT_EQ(s.lo_recovery, 0.0F);
  // 5500 K, tint 0, neutral baseline: neutral gains; the baseline scales them.
  EXPECT_EQ(s.wb, (std::array<float, 3>{1.0F, 1.0F, 1.0F}));
  p.wb_baseline = {2.0F, 1.0F, 1.0F};
  EXPECT_EQ(inversion_from(p, {}, 1.5F, {}).wb[0], 2.0F);
  p.temp = 3200.0F;
  p.tint = 30.0F;
  // The tint slider is divided by 150 before it reaches the Kelvin conversion, so 30 becomes 0.2.
  // The baseline set above is still in force, which is why red alone carries the factor 2.
  const auto g = film_core::wb::wb_from_kelvin(3200.0F, 0.2F);
  EXPECT_EQ(inversion_from(p, {}, 1.5F, {}).wb, (std::array<float, 3>{2.0F * g[0], g[1], g[2]}));

  // The record's exposure is in stops and ends up in print_exposure as a power of two: 1 gives 2,
  // -1 gives 0.5, 0 gives 1. Only the first element spells out std::pair, because the list's
  // element type is deduced from it.
  for (const auto& [ev, print] : {std::pair{1.0F, 2.0F}, {-1.0F, 0.5F}, {0.0F, 1.0F}}) {
    p.exposure = ev;
    EXPECT_EQ(inversion_from(p, {}, 1.5F, {}).print_exposure, print) << ev;
  }
  // The mode is matched as an exact string: a capital letter or a trailing space is enough to fall
  // back to Gain.
  for (const auto& [mode, want] : {std::pair{"subtractive", WbMode::Subtractive}, {"Subtractive", WbMode::Gain},
                                   {"subtractive ", WbMode::Gain}, {"gain", WbMode::Gain}}) {
    p.wb_mode = mode;
    EXPECT_EQ(inversion_from(p, {}, 1.5F, {}).wb_mode, want) << mode;
  }
  p.positive = true;
  EXPECT_TRUE(inversion_from(p, {}, 1.5F, {}).positive);
}

TEST(InversionFrom, OverridesAndTheResolvedVariant) {
  auto p = record();
  const std::array<float, 3> developed{0.7F, 0.4F, 0.2F};
  // Without an override, resolve_params supplies its own defaults: a d_max of 1.5 and a neutral
  // camera balance.
  EXPECT_EQ(resolve_params(p, developed).d_max, 1.5F);
  EXPECT_EQ(resolve_params(p, developed).cam_balance, (std::array<float, 3>{1.0F, 1.0F, 1.0F}));
  p.base_override = std::array<float, 3>{0.9F, 0.6F, 0.35F};
  p.d_max_override = 2.75F;
  // The two functions rank the base differently. inversion_from lets the record's override beat
  // the base passed in, while resolve_params keeps the developed base. The d_max override wins in
  // both, here over 1.8 and over 1.5.
  EXPECT_EQ(inversion_from(p, developed, 1.8F, {}).base, *p.base_override);
  EXPECT_EQ(resolve_params(p, developed).base, developed);
  EXPECT_EQ(inversion_from(p, developed, 1.8F, {}).d_max, 2.75F);
  EXPECT_EQ(resolve_params(p, developed).d_max, 2.75F);
}

TEST(FinishFrom, SlidersTablesAndFlags) {
  auto p = record();
  p.highlights = -50.0F;
  p.shadows = 30.0F;
  p.contrast = -100.0F;
  p.whites = 12.0F;
  p.blacks = -8.0F;
  p.texture = 100.0F;
  p.brightness = 25.0F;
  p.cm_orange_sat = 40.0F;
  p.cm_magenta_hue = -20.0F;
  p.pc_samples.push_back({10.0F, 0.5F, 0.4F, 50.0F, -30.0F, 20.0F, 5.0F, 40.0F});
  p.pz_sh = {1.1F, 1.0F, 0.9F};
  p.pz_enabled = false;
  p.monochrome = true;
  auto f = finish_from(p);
  // Sliders are divided by 100, yet highlights at -50 arrives as 0 and not -0.5. Exact comparison
  // is used where the result has an exact float form (0, -1, 0.25), and EXPECT_FLOAT_EQ where
  // division rounds, as with 0.3 or 0.12.
  EXPECT_EQ(f.highlights, 0.0F);
  EXPECT_FLOAT_EQ(f.shadows, 0.3F);
  EXPECT_EQ(f.contrast, -1.0F);
  EXPECT_FLOAT_EQ(f.whites, 0.12F);
  EXPECT_FLOAT_EQ(f.blacks, -0.08F);
  EXPECT_EQ(f.texture, 1.0F);
  EXPECT_EQ(f.brightness, 0.25F);
  // The colour mixer fields land in arrays by position: orange is index 1 and magenta is index 7.
  EXPECT_FLOAT_EQ(f.cm_sat[1], 0.4F);
  EXPECT_FLOAT_EQ(f.cm_hue[7], -0.2F);
  ASSERT_EQ(f.point_colors.size(), 1U);
  EXPECT_EQ(f.point_colors[0].hue, 10.0F);
  EXPECT_EQ(f.point_colors[0].hue_shift, 0.5F);
  // The saturation shift is scaled like a slider, -30 to -0.3, while hue, variance and range keep
  // the record's numbers.
  EXPECT_FLOAT_EQ(f.point_colors[0].sat_shift, -0.3F);
  EXPECT_EQ(f.point_colors[0].variance, 5.0F);
  EXPECT_EQ(f.point_colors[0].range, 40.0F);
  EXPECT_EQ(f.per_zone.sh, p.pz_sh);
  EXPECT_FALSE(f.per_zone.enabled);
  EXPECT_TRUE(f.finalize_body);
  EXPECT_TRUE(f.monochrome);
  // Identity curves and no region amounts: identity tables.
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_NEAR(f.luts[2][i], static_cast<float>(i) / 255.0F, 1e-6F);
  }

  // Both flags are switched on together, so the checks below hold for the pair and don't tell
  // which flag drops the texture of 100 to 0 or turns finalize_body off.
  p.hdr = true;
  p.positive = true;
  p.tc_curve = {{0.0F, 0.1F}, {1.0F, 0.9F}};
  p.tc_lights = 50.0F;
  f = finish_from(p);
  EXPECT_EQ(f.texture, 0.0F);
  EXPECT_FALSE(f.finalize_body);
  const std::vector<film_core::curve::Point> master{{0.0F, 0.1F}, {1.0F, 0.9F}};
  const std::vector<film_core::curve::Point> identity{{0.0F, 0.0F}, {1.0F, 1.0F}};
  // The lights slider of 50 becomes 0.5 in the third region slot, and tc_curve serves as the
  // master curve with the three others left at identity.
  EXPECT_EQ(f.luts, film_core::finish::tone_luts({0.0F, 0.0F, 0.5F, 0.0F}, master, identity, identity, identity));
}

TEST(RenderLook, CropOfTheWholeFrameAndTheInputLeftAlone) {
  auto img = develop_test::negative_scan(120, 80);
  const auto before = img;
  app_lib::develop::LookInputs look;
  look.params = record();
  look.base = develop_test::NEGATIVE_BASE;
  look.d_max = 1.8F;
  const auto whole = app_lib::develop::render_look(img, look);
  look.crop = std::array<float, 4>{0.0F, 0.0F, 1.0F, 1.0F};
  const auto cropped = app_lib::develop::render_look(img, look);
  ASSERT_EQ(whole.pixels.size(), img.pixels.size());
  // A pixel is three floats, hence 12 bytes. The comparison is bit for bit, so a full-frame crop
  // may not resample or round anything.
  EXPECT_EQ(std::memcmp(whole.pixels.data(), cropped.pixels.data(), whole.pixels.size() * 12), 0);
  EXPECT_EQ(std::memcmp(img.pixels.data(), before.pixels.data(), img.pixels.size() * 12), 0);
  // The crop is left, top, width and height as fractions: 0.25 of 120 gives 30 columns and 0.5 of
  // 80 gives 40 rows.
  look.crop = std::array<float, 4>{0.5F, 0.25F, 0.25F, 0.5F};
  const auto part = app_lib::develop::render_look(img, look);
  EXPECT_EQ(part.width, 30U);
  EXPECT_EQ(part.height, 40U);
}

TEST(ViewStamps, MapsPictureFractionsIntoTheView) {
  using app_lib::geometry::DustStroke;
  using app_lib::develop::view_stamps;
  const std::vector<DustStroke> strokes{{{{0.5, 0.25}, {0.75, 0.5}}, 0.01}, {{}, 0.5}, {{{0.1, 0.1}}, 0.0}};
  // A 1000 x 800 picture, the view shows (200, 100, 500, 400) in 250 x 200.
  const auto s = view_stamps(strokes, 1000, 800, 200.0, 100.0, 500.0, 400.0, 250, 200);
  // Each point becomes one stamp with its stroke's radius: two from the first stroke, none from
  // the empty one, one from the last.
  ASSERT_EQ(s.size(), 3U);
  // Points go to picture pixels, then lose the view's origin, then are scaled: (0.5 * 1000 - 200)
  // * 250 / 500 = 150, and (0.25 * 800 - 100) * 200 / 400 = 50.
  EXPECT_EQ(s[0].x, 150.0F);
  EXPECT_EQ(s[0].y, 50.0F);
  EXPECT_EQ(s[0].r, 5.0F);  // 0.01 of the width, halved
  EXPECT_EQ(s[1].x, 275.0F);
  EXPECT_EQ(s[1].y, 150.0F);
  EXPECT_EQ(s[2].r, 0.5F);  // radius 0 still paints half a pixel
  // A point left of the view keeps its negative position and is not dropped: (100 - 200) / 2 =
  // -50.
  EXPECT_EQ(s[2].x, -50.0F);
  // A view with no width or no height has no usable scale, so the result is empty.
  EXPECT_TRUE(view_stamps(strokes, 1000, 800, 0.0, 0.0, 0.0, 400.0, 250, 200).empty());
  EXPECT_TRUE(view_stamps(strokes, 1000, 800, 0.0, 0.0, 500.0, 0.0, 250, 200).empty());
}

TEST(HealDust, StrokesThenInfraredAndTheSkippedCases) {
  using app_lib::develop::heal_dust;
  using app_lib::geometry::IrRemoval;
  auto img = develop_test::grey_scan(40, 40);
  img.at(10, 10) = {1.0F, 0.0F, 0.0F};
  img.at(30, 30) = {0.0F, 1.0F, 0.0F};
  std::vector<float> ir(40 * 40, 0.9F);
  // The plane is row-major, so this is x 30, y 30, the green spot. Its low infrared value against
  // 0.9 around it marks the defect.
  ir[30 * 40 + 30] = 0.05F;
  // Pixel centres lie at half coordinates, so 10.5 is the middle of pixel 10, the red spot.
  const std::vector<film_core::dust::Stamp> stamp{{10.5F, 10.5F, 1.0F}};

  // Off, no plane, or a plane of the wrong length: only the stroke heals.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    auto copy = img;
    const std::vector<float> short_ir(10, 0.0F);
    // Round 0 has a good plane but removal off, round 1 has removal on without a plane, and round
    // 2 offers 10 values for 1600 pixels.
    const IrRemoval removal{k != 0, 50.0F};
    std::optional<std::span<const float>> plane;
    if (k == 0) {
      plane = ir;
    } else if (k == 2) {
      plane = short_ir;
    }
    heal_dust(copy, stamp, plane, removal);
    EXPECT_NEAR(copy.at(10, 10)[0], 0.5F, 1e-3);
    EXPECT_EQ(copy.at(30, 30)[1], 1.0F);
  }
  auto both = img;
  heal_dust(both, stamp, std::span<const float>(ir), IrRemoval{true, 50.0F});
  EXPECT_NEAR(both.at(30, 30)[1], 0.5F, 1e-3);
  // A plane without defects changes nothing.
  auto clean = img;
  const std::vector<float> flat(40 * 40, 0.9F);
  // With no stamps and an even plane, even full strength must leave the red and green spots as
  // they are, bit for bit.
  heal_dust(clean, {}, std::span<const float>(flat), IrRemoval{true, 100.0F});
  EXPECT_EQ(std::memcmp(clean.pixels.data(), img.pixels.data(), img.pixels.size() * 12), 0);
}

}  // namespace
