// The automatic seeds and the metering they share, on synthetic scans.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "develop/develop.hpp"
#include "develop/metering.hpp"
#include "develop/seeds.hpp"
#include "geometry/convert.hpp"
#include "film_core/calibrate.hpp"
#include "scans.hpp"

namespace {

using develop_test::Image;
using Rgb = std::array<float, 3>;

// Returns a fresh copy of the default settings, so a test can change one field and be sure the
// rest match its reference record.
app_lib::develop::InvertParams record() { return app_lib::develop::default_invert_params(); }

// True when `ev` is a multiple of 0.01: 1.23 times 100 lies next to the whole number 123. The
// slack of a thousandth of a step absorbs float rounding, since most hundredths have no exact
// binary form.
bool hundredths(float ev) { return std::fabs(ev * 100.0F - std::round(ev * 100.0F)) < 1e-3F; }

TEST(MeterMask, FollowsTheBorderSetting) {
  // The negative's rebate is a clear border (about a fifth of the frame);
  // the slide's black mount is found with little confidence.
  const Image neg = develop_test::negative_scan(600, 400);
  const Image slide = develop_test::slide_scan(600, 400);
  const Rgb base = develop_test::NEGATIVE_BASE;
  const Rgb slide_base{1.0F, 1.0F, 1.0F};
  // An empty result means that no pixel is left out of the metering.
  EXPECT_FALSE(app_lib::develop::meter_mask(neg, base, false, "include"));
  const auto auto_mask = app_lib::develop::meter_mask(neg, base, false, "auto");
  ASSERT_TRUE(auto_mask);
  // The mask belongs to a reduced copy, here 600 pixels wide brought down to 512, and has one
  // entry per pixel of that copy, not of the scan passed in.
  EXPECT_EQ(auto_mask->copy.width, 512U);
  EXPECT_EQ(auto_mask->mask.size(), auto_mask->copy.pixel_count());
  EXPECT_TRUE(app_lib::develop::meter_mask(neg, base, false, "anything else"));
  // The same slide and base give no mask under "auto" but do under "exclude": a doubtful border is
  // dropped only when the setting insists on it.
  EXPECT_FALSE(app_lib::develop::meter_mask(slide, slide_base, true, "auto"));
  EXPECT_TRUE(app_lib::develop::meter_mask(slide, slide_base, true, "exclude"));
  // A frame without border: nothing to leave out, whatever is asked.
  EXPECT_FALSE(app_lib::develop::meter_mask(develop_test::grey_scan(200, 100), {0.5F, 0.5F, 0.5F}, false, "exclude"));
}

TEST(AutoBrightness, SearchBoundsAnchorsAndSteps) {
  auto p = record();
  p.positive = true;
  // A positive that stays black under +5 EV answers 0; one brighter than the
  // target at -5 EV answers -5.
  EXPECT_EQ(app_lib::develop::auto_brightness_value(develop_test::black_scan(64, 48), p, {1, 1, 1}, std::nullopt, 1.5F), 0.0F);
  // Linear 40 is still 40 / 32 = 1.25 after five stops down, so the search runs into its lower
  // bound.
  const Image white = Image::filled(64, 48, {40.0F, 40.0F, 40.0F});
  EXPECT_EQ(app_lib::develop::auto_brightness_value(white, p, {1, 1, 1}, std::nullopt, 1.5F), -5.0F);

  const Image neg = app_lib::geometry::convert::proxy(develop_test::negative_scan(600, 400), 256);
  p = record();
  const float highlight = app_lib::develop::auto_brightness_value(neg, p, develop_test::NEGATIVE_BASE, std::nullopt, 1.8F);
  p.meter_anchor = "midgray";
  const float midgray = app_lib::develop::auto_brightness_value(neg, p, develop_test::NEGATIVE_BASE, std::nullopt, 1.8F);
  // Both anchors have to obey the same grid and range; the inequality after the loop then shows
  // that the anchor really changes the result.
  for (float ev : {highlight, midgray}) {
    SCOPED_TRACE(ev);
    EXPECT_TRUE(hundredths(ev));
    EXPECT_GE(ev, -5.0F);
    EXPECT_LE(ev, 5.5F);
  }
  EXPECT_NE(highlight, midgray);
  // Masked pixels are left out: measuring only the darkest row of a ramp
  // asks for more light than measuring the whole ramp.
  Image ramp = Image::filled(32, 32);
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      // Each row has one value, from 0.02 in row 0 up to 0.62 in row 31, so the mask below picks
      // out the darkest part of the picture.
      const float v = 0.02F + 0.6F * static_cast<float>(y) / 31.0F;
      ramp.at(x, y) = {v, v, v};
    }
  }
  p = record();
  p.positive = true;
  std::vector<std::uint8_t> first_row(32 * 32, 0);
  // A 1 marks a pixel to be measured. The mask is row-major, so its first 32 entries are exactly
  // row 0.
  std::fill(first_row.begin(), first_row.begin() + 32, 1);
  EXPECT_GT(app_lib::develop::auto_brightness_value(ramp, p, {1, 1, 1}, std::span<const std::uint8_t>(first_row), 1.5F),
            app_lib::develop::auto_brightness_value(ramp, p, {1, 1, 1}, std::nullopt, 1.5F));
}

TEST(Seeds, DmaxFrameAndWhatEachSeedIgnores) {
  const Image neg = develop_test::negative_scan(900, 600);
  const Image grey = develop_test::grey_scan(300, 200);
  const Image analysis = app_lib::geometry::convert::proxy(neg, 256);
  const Rgb base = develop_test::NEGATIVE_BASE;

  // The frame is given in fractions of the image: the rebate takes 600 / 10 = 60 rows, so the
  // picture starts at 60 / 600 = 0.1 of the height.
  const auto frame = app_lib::develop::film_area(neg);
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->y, 0.1F, 0.02F);
  EXPECT_FALSE(app_lib::develop::film_area(grey));
  // The grey frame equals the base given for it, a density of log10(0.5 / 0.5) = 0, and its Dmax
  // must still come out at 1 or more.
  for (const Image* img : {&neg, &grey}) {
    const float d = app_lib::develop::develop_dmax(*img, img == &neg ? base : Rgb{0.5F, 0.5F, 0.5F});
    EXPECT_GE(d, 1.0F);
    EXPECT_LE(d, 4.0F);
  }
  // Without a frame the whole image is measured.
  EXPECT_EQ(app_lib::develop::develop_dmax(grey, {0.9F, 0.9F, 0.9F}),
            film_core::calibrate::sample_dmax_spread(grey, {0.9F, 0.9F, 0.9F}, std::nullopt).dmax);

  auto a = record();
  auto b = record();
  b.temp = 3000.0F;
  b.tint = 40.0F;
  b.wb_baseline = {1.3F, 1.0F, 0.8F};
  // The seeds take the base by reference and can write to it, so the two runs get separate copies
  // and cannot influence one another.
  Rgb ba = base;
  Rgb bb = base;
  // The two records differ in temperature, tint and baseline alone; equal seeds show that the
  // values already set do not feed back into the measurement.
  EXPECT_EQ(app_lib::develop::auto_seed_wb(analysis, a, ba, std::nullopt, 1.8F), app_lib::develop::auto_seed_wb(analysis, b, bb, std::nullopt, 1.8F));
  const auto wb = app_lib::develop::seed_wb(analysis, a, ba, 1.8F);
  EXPECT_GE(wb.tint, -150.0F);
  EXPECT_LE(wb.tint, 150.0F);

  a = record();
  b = record();
  b.exposure = 2.5F;
  ba = base;
  bb = base;
  const float ev = app_lib::develop::seed_exposure(analysis, a, ba, 1.8F);
  EXPECT_EQ(ev, app_lib::develop::seed_exposure(analysis, b, bb, 1.8F));
  EXPECT_TRUE(hundredths(ev));

  const auto zones = app_lib::develop::seed_per_zone(analysis, a, ba, 1.8F);
  // The limits are reciprocal, 1 / 0.8 = 1.25, so a zone gain may cut as far as it may lift.
  for (const auto& zone : {zones.sh, zones.mid, zones.hi}) {
    for (float g : zone) {
      EXPECT_GE(g, 0.8F);
      EXPECT_LE(g, 1.25F);
    }
  }
}

TEST(Seeds, BaseOverrideIsWrittenIntoTheCallersBase) {
  const Image analysis = app_lib::geometry::convert::proxy(develop_test::negative_scan(600, 400), 256);
  auto p = record();
  const Rgb override_base{0.9F, 0.6F, 0.33F};
  p.base_override = override_base;
  Rgb shared = develop_test::NEGATIVE_BASE;
  // `shared` enters holding the negative's base and leaves holding the override. The white balance
  // call below then starts from the replaced value, as later calls on the same variable would.
  const float ev = app_lib::develop::seed_exposure(analysis, p, shared, 1.8F);
  EXPECT_EQ(shared, override_base);
  const auto wb = app_lib::develop::seed_wb(analysis, p, shared, 1.8F);
  // The same as measuring with the override as the base from the start.
  auto plain = record();
  Rgb direct = override_base;
  EXPECT_EQ(ev, app_lib::develop::seed_exposure(analysis, plain, direct, 1.8F));
  EXPECT_EQ(wb, app_lib::develop::seed_wb(analysis, plain, direct, 1.8F));
  // A Dmax override replaces the fallback.
  p.d_max_override = 2.0F;
  // With the override at 2.0 the fallbacks 1.1 and 3.5 must not matter, so both calls have to give
  // the same exposure.
  Rgb b1 = override_base;
  Rgb b2 = override_base;
  EXPECT_EQ(app_lib::develop::seed_exposure(analysis, p, b1, 1.1F), app_lib::develop::seed_exposure(analysis, p, b2, 3.5F));
}

TEST(DevelopBase, RebateBeatsTheCoherentSampleOnlyWhenBrightRedAndUncontradicted) {
  struct Case {
    const char* name;
    Rgb rebate;
    Rgb coherent;
    bool rebate_wins;
  };
  // Ordered comparisons with NaN are false, so a NaN on either side has to leave the rebate as the
  // loser.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"bright red rebate, sample blue equals red", {0.11F, 0.06F, 0.04F}, {0.5F, 0.4F, 0.5F}, true},
      {"sample redder than blue", {0.11F, 0.06F, 0.04F}, {0.6F, 0.4F, 0.5F}, false},
      {"rebate mean exactly 0.06", {0.1F, 0.06F, 0.02F}, {0.5F, 0.4F, 0.5F}, false},
      {"rebate not redder than blue", {0.07F, 0.07F, 0.07F}, {0.5F, 0.4F, 0.5F}, false},
      {"NaN in the rebate", {nan, 0.1F, 0.05F}, {0.5F, 0.4F, 0.5F}, false},
      {"NaN in the sample", {0.11F, 0.06F, 0.04F}, {nan, 0.4F, 0.5F}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_lib::develop::rebate_base_wins({c.rebate, 0.11F}, c.coherent), c.rebate_wins);
  }
  // Guards the table's boundary case: if the float sum did not land exactly on 0.06F, that case
  // would test one side of the limit instead of the limit itself.
  EXPECT_EQ((0.1F + 0.06F + 0.02F) / 3.0F, 0.06F);
}

TEST(DevelopBase, ConfidenceThresholdAndTheCoherentSample) {
  // Uniform frames: the coherent sample of the brightest pixels is the
  // frame's colour.
  const Image blue_as_red = Image::filled(64, 48, {0.5F, 0.4F, 0.5F});
  const Image redder = Image::filled(64, 48, {0.6F, 0.4F, 0.5F});
  const Rgb bright_red{0.11F, 0.06F, 0.04F};  // mean 0.07, red above blue
  // The first and third cases share frame and rebate and differ just in confidence, 0.12 against
  // 0.11, so the changed answer comes from the threshold. Below it the rule of the previous test
  // decides.
  const struct {
    const char* name;
    const Image* frame;
    Rgb rebate;
    float confidence;
    Rgb want;
  } cases[] = {
      {"confidence exactly 0.12: the rebate, not sampled", &redder, bright_red, 0.12F, bright_red},
      {"0.11, sample blue equal to red", &blue_as_red, bright_red, 0.11F, bright_red},
      {"0.11, sample red above blue", &redder, bright_red, 0.11F, {0.6F, 0.4F, 0.5F}},
      {"0.11, rebate mean exactly 0.06", &blue_as_red, {0.1F, 0.06F, 0.02F}, 0.11F, {0.5F, 0.4F, 0.5F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rgb got = app_lib::develop::develop_base(*c.frame, {c.rebate, c.confidence});
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(got[k], c.want[k], 1e-6F);
    }
  }
}

}  // namespace
