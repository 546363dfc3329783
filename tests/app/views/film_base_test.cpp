// The film-base commands and the roll median.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "views/film_base.hpp"
#include "views_fixture.hpp"

namespace {

using namespace views_test;
using Frame = std::pair<app_lib::develop::Rgb, float>;

// Frames below a confidence limit are dropped, then each channel takes its own median. The limit
// lies above 0.11 and no higher than 0.12; a NaN confidence is dropped too.
TEST(RollBaseMedian, PerChannelMedianOfConfidentFrames) {
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::optional<app_lib::develop::Rgb> base;
    std::uint32_t used;
  };
  // With an even count the two middle values are averaged: red 0.2 and 0.4 give 0.3. In the odd
  // case the reds sort to 0.2, 0.4, 0.9 and give 0.4, and the resulting colour belongs to no
  // single frame.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, 0},
      {"only doubtful", {{{0.5F, 0.4F, 0.3F}, 0.11F}, {{0.5F, 0.4F, 0.3F}, NaN}}, std::nullopt, 0},
      {"even count", {{{0.2F, 0.5F, 0.1F}, 0.12F}, {{0.4F, 0.3F, 0.3F}, 0.9F}}, app_lib::develop::Rgb{0.3F, 0.4F, 0.2F}, 2},
      {"odd count, unsorted",
       {{{0.2F, 0.1F, 0.5F}, 0.5F}, {{0.9F, 0.2F, 0.4F}, 0.5F}, {{0.4F, 0.3F, 0.6F}, 0.5F}, {{9.0F, 9.0F, 9.0F}, 0.1F}},
       app_lib::develop::Rgb{0.4F, 0.2F, 0.5F},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = app_lib::develop::aggregate_roll_base(c.frames);
    // Stops the test when only one side has a value, so both may be dereferenced below.
    ASSERT_EQ(got.has_value(), c.base.has_value());
    if (got) {
      EXPECT_EQ(got->base, *c.base);
      EXPECT_EQ(got->frames_used, c.used);
    }
  }
}

class FilmBaseCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.emplace(home.path()); }

  // The frames share the same ramp pixels and differ only in their stored base and confidence,
  // which are what the roll median works from.
  void add_frame(const std::string& id, app_lib::develop::Rgb base, float confidence) {
    auto d = developed(ramp(8, 8), base);
    d.measured.base_confidence = confidence;
    app->add(id, std::move(d));
  }

  test_support::TempDir home;
  std::optional<ViewsApp> app;
};

TEST_F(FilmBaseCommands, RollBase) {
  add_frame("a", {0.2F, 0.2F, 0.2F}, 0.5F);
  add_frame("b", {0.4F, 0.4F, 0.4F}, 0.5F);
  add_frame("doubtful", {0.9F, 0.9F, 0.9F}, 0.05F);
  app->add("fresh", std::nullopt);
  // An empty list and a list without a usable frame are answered with null, not with an error.
  EXPECT_EQ(app->call("roll_base", {{"ids", J::array()}}).text, "null");
  EXPECT_EQ(app->call("roll_base", {{"ids", {"doubtful", "fresh"}}}).text, "null");
  // Unknown, undeveloped and doubtful frames are skipped; a frame listed
  // twice counts twice.
  EXPECT_EQ(app->call("roll_base", {{"ids", {"a", "nope", "fresh", "b", "doubtful"}}}).text,
            R"({"base":[0.3,0.3,0.3],"frames_used":2})");
  // The repeated frame shifts the median: 0.2, 0.4, 0.4 has 0.4 in the middle, where a and b alone
  // give 0.3.
  EXPECT_EQ(app->call("roll_base", {{"ids", {"a", "b", "b"}}}).text, R"({"base":[0.4,0.4,0.4],"frames_used":3})");
}

TEST_F(FilmBaseCommands, AutoBaseInfoAndPicker) {
  // Left half one colour, right half another.
  Image working = Image::filled(100, 50, {0.2F, 0.3F, 0.4F});
  for (std::size_t y = 0; y < 50; ++y) {
    for (std::size_t x = 50; x < 100; ++x) {
      working.at(x, y) = {0.8F, 0.5F, 0.25F};
    }
  }
  // The stored base matches neither half, so the info answer must come from the measurement and
  // the picker's answers from the pixels.
  auto d = developed(std::move(working), {0.75F, 0.5F, 0.25F});
  d.measured.base_confidence = 0.25F;
  app->add("img", std::move(d));

  EXPECT_EQ(app->call("auto_base_info", {{"id", "img"}}).text, R"({"base":[0.75,0.5,0.25],"confidence":0.25})");
  // A rectangle reaching past the right edge samples the part inside.
  EXPECT_EQ(app->call("sample_base_at", {{"id", "img"}, {"rect", {0.9, 0.2, 0.5, 0.5}}}).text, "[0.8,0.5,0.25]");
  EXPECT_EQ(app->call("sample_base_at", {{"id", "img"}, {"rect", {0.0, 0.0, 0.1, 1.0}}}).text, "[0.2,0.3,0.4]");
  EXPECT_EQ(app->call("auto_base_info", {{"id", "nope"}}).text, "unknown image id");
  app->add("fresh", std::nullopt);
  EXPECT_EQ(app->call("sample_base_at", {{"id", "fresh"}, {"rect", {0, 0, 1, 1}}}).text, "not developed");
}

}  // namespace
