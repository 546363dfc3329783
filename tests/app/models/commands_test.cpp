// The model status, upscale and colour-match commands through the router.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "encode/encode.hpp"
#include "models_fixture.hpp"
#include "util/base64.hpp"
#include "views/views_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using views_test::J;

// A solid picture in a warm orange: red 200, green 120, blue 40 in every pixel. The colour-match
// test relies on that cast, so a neutral fill here would take away the warmth it expects to move.
// The encoder's result is dereferenced unchecked, so callers pass sizes that encode.
std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h) {
  // Widening w before the product keeps the byte count in size_t rather than 32-bit arithmetic.
  app_lib::encode::Rgb8 r{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < r.data.size(); i += 3) {
    r.data[i] = 200;
    r.data[i + 1] = 120;
    r.data[i + 2] = 40;
  }
  return *app_lib::encode::encode_png_rgb8(r);
}

// The stream is a temporary, closed at the end of the statement, so the file is complete when a
// command opens it.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

TEST(ModelStatus, DownloadSizesFollowTheFilesInPlace) {
  test_support::TempDir home;
  views_test::ViewsApp app(home.path());
  EXPECT_EQ(app.call("autodust_status").text, R"({"installed":false,"downloadBytes":215905036})");
  EXPECT_EQ(app.call("upscaler_status").text, R"({"installed":false,"downloadBytes":41949709})");
  // The trusted runtime in place, the models not the distributed files.
  const fs::path made = home.path() / "made";
  models_test::make_models(made);
  // Installed while the app is already running: the next answers differ, so the status looks at
  // the folder on each call.
  models_test::install(app.data_dir(), made);
  // Smaller by 215905036 - 178826508 = 37078528 bytes, the share of the runtime now in place. The
  // upscaler's figure stays the same with or without it.
  EXPECT_EQ(app.call("autodust_status").text, R"({"installed":false,"downloadBytes":178826508})");
  EXPECT_EQ(app.call("upscaler_status").text, R"({"installed":false,"downloadBytes":41949709})");
  // The three unavailable features keep their fixed answer.
  EXPECT_EQ(app.call("download_upscaler").text, "This feature isn't available in Vantrel yet.");
}

TEST(UpscaleCommands, EnhancedPictureWaitsForSaveAndBadInputKeepsIt) {
  test_support::TempDir home;
  views_test::ViewsApp app(home.path());
  const fs::path made = home.path() / "made";
  models_test::make_models(made);
  models_test::install(app.data_dir(), made);

  std::vector<J> progress;
  // The callback writes to a local vector by reference, so it is unlistened below before that
  // vector goes away.
  const auto listener = app.handle().events().listen(
      "upscale://progress", [&](std::string_view, const std::string& payload) { progress.push_back(J::parse(payload)); });
  const std::string b64 = app_lib::util::base64::encode(png_of(40, 20));
  // White space around the base64 text is accepted. A target of 160 asks for an input of 160 / 4 =
  // 40 on the long edge, which the 40 x 20 picture already has; four times that is 160 x 80, from
  // a single tile.
  auto reply = app.ok("upscale_enhanced", {{"imageBase64", "  \n" + b64 + "\r\n "}, {"targetLong", 160}});
  EXPECT_EQ(reply["outW"], 160);
  EXPECT_EQ(reply["outH"], 80);
  // The helper takes a command's JSON answer, so the bare string is dumped back into quoted JSON
  // first.
  const auto preview = views_test::decode_url_answer(J(reply["previewDataUrl"]).dump());
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->width, 160U);
  ASSERT_EQ(progress.size(), 1U);
  EXPECT_EQ(progress[0].dump(), R"({"done":1,"total":1})");
  app.handle().events().unlisten(listener);

  // A data URL is not base64; a failure keeps the pending picture.
  const auto bad = app.call("upscale_enhanced", {{"imageBase64", "data:image/png;base64," + b64}, {"targetLong", 64}});
  EXPECT_TRUE(bad.text.starts_with("decode base64: ")) << bad.text;
  const fs::path out = home.path() / "up.png";
  // Nothing was enlarged since the failed call, so what is saved here can only come from the first
  // one.
  app.ok("save_upscaled", {{"outPath", out.string()}, {"format", {{"kind", "png"}}}});
  const auto written = test_support::read_file(out);
  EXPECT_FALSE(written.empty());
}

TEST(ReferenceCommands, ThumbnailsFitTheBoxAndColourMatchBlendsByStrength) {
  test_support::TempDir home;
  views_test::ViewsApp app(home.path());
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // Both end 160 wide: 400 x 300 shrinks by 0.4, and 100 x 50 grows by 1.6, so small references
  // are enlarged too.
  for (const Case c : {Case{400, 300, 160, 120}, Case{100, 50, 160, 80}}) {
    const fs::path p = home.path() / ("ref" + std::to_string(c.w) + ".png");
    write_file(p, png_of(c.w, c.h));
    const auto thumb = views_test::decode_url_answer(app.call("reference_thumb", {{"path", p.string()}}).text);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width, c.tw);
    EXPECT_EQ(thumb->height, c.th);
  }
  const fs::path odd = home.path() / "ref.xyz";
  // The bytes are a valid PNG; only the extension is unknown, and that is enough for the decode to
  // fail.
  write_file(odd, png_of(4, 4));
  EXPECT_TRUE(app.call("reference_thumb", {{"path", odd.string()}}).text.starts_with("reference decode: "));

  app.add("img", views_test::developed(views_test::ramp(64, 48)));
  // Written by the first case of the loop above, which names its files by width.
  const fs::path ref = home.path() / "ref400.png";
  auto params = app_lib::develop::default_invert_params();
  params.temp = 5500.0F;
  const J args{{"id", "img"}, {"params", views_test::params_json(params)}, {"refPath", ref.string()}};
  J none = args;
  none["strength"] = 0;
  const auto same = app.ok("color_match_params", none);
  // Compared in order as well as by name, so a reordered answer fails too.
  const std::vector<std::string> keys{"temp",      "tint",      "exposure",  "contrast",  "saturation", "cg_sh_hue",
                                      "cg_sh_sat", "cg_sh_lum", "cg_hi_hue", "cg_hi_sat", "cg_hi_lum"};
  std::vector<std::string> got;
  for (const auto& [k, v] : same.items()) {
    got.push_back(k);
  }
  EXPECT_EQ(got, keys);
  EXPECT_EQ(same["temp"], 5500.0);
  J full = args;
  // Even a strength this high must leave the temperature between 2000 and 12000.
  full["strength"] = 250;
  const auto found = app.ok("color_match_params", full);
  // A warm orange reference moves the warmth, within its bounds.
  EXPECT_NE(found["temp"], 5500.0);
  EXPECT_GE(found["temp"].get<double>(), 2000.0);
  EXPECT_LE(found["temp"].get<double>(), 12000.0);
  J unknown = args;
  // The reference and parameters stay valid, so the id alone causes the error.
  unknown["id"] = "nope";
  unknown["strength"] = 50;
  EXPECT_EQ(app.call("color_match_params", unknown).text, "unknown image id");
}

}  // namespace
