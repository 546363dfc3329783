// The exposure, Dmax and white-balance analyses through the router, and the
// tint search and grey-point formula on their own.
#include <gtest/gtest.h>

#include <cmath>

#include "views/analysis.hpp"
#include "geometry/convert.hpp"
#include "film_core/wb.hpp"
#include "views_fixture.hpp"
#include "develop/scans.hpp"

namespace {

using app_lib::develop::InvertParams;
using namespace views_test;

class AnalysisCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.emplace(home.path()); }

  J ok(const std::string& name, J args) {
    const auto a = app->call(name, std::move(args));
    EXPECT_TRUE(a.ok()) << name << ": " << a.text;
    return a.ok() ? J::parse(a.text) : J();
  }

  test_support::TempDir home;
  std::optional<ViewsApp> app;
};

bool hundredths(double v) { return std::fabs(v * 100.0 - std::round(v * 100.0)) < 1e-3; }

TEST_F(AnalysisCommands, AutoBrightnessSteps) {
  const Image neg = develop_test::negative_scan(240, 160);
  app->add("neg", developed(neg.clone(), develop_test::NEGATIVE_BASE, 2.0F, app_lib::geometry::convert::proxy(neg, 256)));
  app->add("black", developed(develop_test::black_scan(64, 48)));

  const double first = ok("auto_brightness", {{"id", "neg"}, {"params", params_json()}})["exposure"].get<double>();
  EXPECT_TRUE(hundredths(first)) << first;
  EXPECT_GE(first, -5.0);
  EXPECT_LE(first, 5.5);
  // Without a crop the geometry does not apply: every orientation measures
  // the same pixels.
  for (const J& geom : {J{{"rot90", 1}}, J{{"flipH", true}, {"flipV", true}}, J{{"angle", 7.5}}}) {
    J args{{"id", "neg"}, {"params", params_json()}};
    args.update(geom);
    EXPECT_EQ(ok("auto_brightness", args)["exposure"].get<double>(), first) << geom.dump();
  }
  // With a crop it does: the top band of the turned picture is another part.
  J cropped{{"id", "neg"}, {"params", params_json()}, {"crop", {0.0, 0.0, 1.0, 0.3}}};
  const double top = ok("auto_brightness", cropped)["exposure"].get<double>();
  cropped["rot90"] = 2;
  EXPECT_NE(ok("auto_brightness", cropped)["exposure"].get<double>(), top);

  // A frame that renders black stays at 0; one too bright even at -5 EV (a
  // negative of no transmission at all) gets -5.
  EXPECT_EQ(app->call("auto_brightness", {{"id", "black"}, {"params", positive_params()}}).text,
            R"({"exposure":0.0})");
  EXPECT_EQ(app->call("auto_brightness", {{"id", "black"}, {"params", params_json()}}).text,
            R"({"exposure":-5.0})");
}

TEST_F(AnalysisCommands, AnalyzeFallsBackOnAFlatFrame) {
  app->add("flat", developed(develop_test::grey_scan(64, 48), {0.9F, 0.9F, 0.9F}, 2.5F));
  const Image neg = develop_test::negative_scan(240, 160);
  app->add("neg", developed(neg.clone(), develop_test::NEGATIVE_BASE, 1.0F));

  // A uniform frame has no density spread: the current Dmax is the answer.
  EXPECT_EQ(ok("analyze", {{"id", "flat"}, {"params", params_json()}}).dump(), R"({"d_max":2.5})");
  auto rec = app_lib::develop::default_invert_params();
  rec.d_max_override = 3.25F;
  EXPECT_EQ(ok("analyze", {{"id", "flat"}, {"params", params_json(rec)}}).dump(), R"({"d_max":3.25})");
  // A real scene is measured.
  const double measured = ok("analyze", {{"id", "neg"}, {"params", params_json(rec)}})["d_max"].get<double>();
  EXPECT_NE(measured, 3.25);
  EXPECT_GT(measured, 1.0);
  EXPECT_LE(measured, 4.0);
}

TEST_F(AnalysisCommands, ErrorsOfTheImageCommands) {
  app->add("fresh", std::nullopt);
  const J rect{0.1, 0.1, 0.5, 0.5};
  for (const char* name : {"analyze", "auto_brightness", "as_shot_wb", "per_zone_wb", "neutral_tint"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app->call(name, {{"id", "fresh"}, {"params", params_json()}}).text, "not developed");
    EXPECT_EQ(app->call(name, {{"id", "nope"}, {"params", params_json()}}).text, "unknown image id");
  }
  EXPECT_EQ(app->call("analyze_white_point", {{"id", "fresh"}, {"params", params_json()}, {"rect", rect}}).text,
            "not developed");
  const auto bad = app->call("analyze", {{"id", "fresh"}, {"params", params_json()}, {"rot90", -1}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.text.find("invalid args `rot90` for command `analyze`"), std::string::npos) << bad.text;
}

TEST_F(AnalysisCommands, WhiteBalanceAnswers) {
  const Image neg = develop_test::negative_scan(240, 160);
  app->add("neg", developed(neg.clone(), develop_test::NEGATIVE_BASE, 2.0F, app_lib::geometry::convert::proxy(neg, 256)));
  auto rec = app_lib::develop::default_invert_params();
  rec.wb_baseline = {1.3F, 1.0F, 0.7F};

  const auto answer = app->call("as_shot_wb", {{"id", "neg"}, {"params", params_json(rec)}});
  ASSERT_TRUE(answer.ok()) << answer.text;
  EXPECT_TRUE(answer.text.starts_with(R"({"temp":)")) << answer.text;
  const J shot = J::parse(answer.text);
  const auto gains = film_core::wb::wb_from_kelvin(shot["temp"].get<float>(), shot["tint"].get<float>() / 150.0F);
  // The gains are those of the answer's own temperature and tint, without the
  // record's baseline.
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(shot["gains"][c].get<float>(), gains[c]);
  }

  const J zones = ok("per_zone_wb", {{"id", "neg"}, {"params", params_json(rec)}});
  EXPECT_EQ(zones.size(), 3U);
  for (const char* k : {"sh", "mid", "hi"}) {
    ASSERT_TRUE(zones.contains(k));
    EXPECT_EQ(zones[k].size(), 3U);
  }

  // A positive answers its tint as it is, without rendering.
  auto pos = app_lib::develop::default_invert_params();
  pos.positive = true;
  pos.tint = 12.34F;
  EXPECT_EQ(app->call("neutral_tint", {{"id", "neg"}, {"params", params_json(pos)}}).text, "12.34");
  const J tint = ok("neutral_tint", {{"id", "neg"}, {"params", params_json(rec)}});
  EXPECT_TRUE(tint.is_number());
  EXPECT_LE(std::fabs(tint.get<double>()), 150.0);
}

TEST(GrayPoint, PickedColourOfTheCurrentGainsIsNeutral) {
  auto rec = app_lib::develop::default_invert_params();
  rec.temp = 4200.0F;
  rec.tint = 20.0F;
  const auto g = film_core::wb::wb_from_kelvin(rec.temp, rec.tint / 150.0F);
  const auto neutral = film_core::wb::gains_to_cct({1.0F, 1.0F, 1.0F});
  const auto a = app_lib::develop::gray_point_wb(rec, {0.3F * g[0], 0.3F * g[1], 0.3F * g[2]});
  EXPECT_NEAR(a.temp, neutral.kelvin, 1e-3F * neutral.kelvin);
  EXPECT_NEAR(a.tint, neutral.tint * 150.0F, 1e-3F);
  const auto back = film_core::wb::wb_from_kelvin(a.temp, a.tint / 150.0F);
  EXPECT_EQ(a.gains, back);
  // Nothing picked at all is floored, never divided by.
  const auto dark = app_lib::develop::gray_point_wb(rec, {0.0F, -1.0F, 0.0F});
  EXPECT_TRUE(std::isfinite(dark.temp) && std::isfinite(dark.tint));
}

TEST(GrayPoint, CommandNeedsNoImage) {
  test_support::TempDir home;
  ViewsApp app(home.path());
  const auto a = app.call("gray_point_wb", {{"params", params_json()}, {"rgb", {0.5, 0.5, 0.5}}});
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_TRUE(a.text.starts_with(R"({"temp":)")) << a.text;
}

// A render whose neutral pixels carry cast(t) = slope * (t - root): uniform
// grey with green and magenta moved against each other.
struct CastRender {
  float root;
  float slope = 0.0005F;
  std::size_t neutral = 100;  // of 100 pixels
  int calls = 0;

  Image operator()(const InvertParams& p) {
    ++calls;
    const float cast = slope * (p.tint - root);
    Image img = Image::filled(10, 10, {0.5F + cast / 3.0F, 0.5F - 2.0F * cast / 3.0F, 0.5F + cast / 3.0F});
    for (std::size_t i = neutral; i < img.pixels.size(); ++i) {
      img.pixels[i] = {1.0F, 0.0F, 0.0F};
    }
    return img;
  }
};

TEST(TintSearch, RootsEdgesAndGuards) {
  struct Case {
    const char* name;
    float t0;
    CastRender render;
    float want;
  };
  const Case cases[] = {
      // Magenta even 40 below: the root is t0 - 40, and 0.8 of the step is taken.
      {"magenta beyond reach", 10.0F, {-100.0F}, 10.0F - 32.0F},
      {"green beyond reach", 10.0F, {100.0F}, 10.0F + 32.0F},
      {"clamped at 150", 140.0F, {400.0F}, 150.0F},
      // Inside the reach the bisection finds the root (within 80 / 2^13).
      {"root inside", 0.0F, {25.0F}, 20.0F},
      // Fewer than 3% neutral pixels, or a cast already below 0.005: unchanged.
      {"too few neutrals", 5.0F, {50.0F, 0.0005F, 2}, 5.0F},
      {"already neutral", 5.0F, {6.0F}, 5.0F},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = app_lib::develop::default_invert_params();
    rec.tint = c.t0;
    const float got = app_lib::develop::refine_tint_on_neutrals(rec, std::ref(c.render));
    EXPECT_NEAR(got, c.want, 0.01F);
    EXPECT_LE(c.render.calls, 15);
  }
}

TEST(TintSearch, NeutralCastMeasure) {
  Image img = Image::filled(4, 1, {0.5F, 0.4F, 0.5F});  // cast +0.1
  img.pixels[1] = {0.95F, 0.95F, 0.95F};                // too bright
  img.pixels[2] = {0.5F, 0.2F, 0.5F};                   // too colourful
  const auto m = app_lib::develop::neutral_cast(img);
  EXPECT_NEAR(m.cast, 0.1, 1e-6);
  EXPECT_DOUBLE_EQ(m.fraction, 0.5);
  const auto none = app_lib::develop::neutral_cast(Image{});
  EXPECT_EQ(none.cast, 0.0);
  EXPECT_EQ(none.fraction, 0.0);
}

}  // namespace
