// The model runtime and the model runs on tiny stand-in models: the session
// constructor's texts, the trusted-library check, the tilings, the
// inpainter's blend and the upscaler's stitching and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "film_core/image.hpp"
#include "models/autodust_assets.hpp"
#include "models/autodust_engine.hpp"
#include "models/ort.hpp"
#include "models/tiles.hpp"
#include "models/upscale_engine.hpp"
#include "models_fixture.hpp"
#include "retouch/upscale.hpp"

namespace {

namespace fs = std::filesystem;
namespace models = app_lib::models;
using film_core::image::Image;

TEST(ModelTiles, PlansCoverEveryPixelOnceWithClippedMargins) {
  EXPECT_TRUE(models::plan_tiles(0, 10, 256, 16).empty());
  EXPECT_TRUE(models::plan_tiles(10, 0, 256, 16).empty());
  // A 1 x 1 image: one tile, no margin to clip into.
  EXPECT_EQ(models::plan_tiles(1, 1, 512, 16), (std::vector<models::Tile>{{0, 0, 1, 1, 0, 0, 1, 1, 0, 0}}));
  // The upscaler's plan of 1920 x 1280: 8 columns by 5 rows.
  EXPECT_EQ(models::plan_tiles(1920, 1280, 256, 16).size(), 40U);
  struct Case {
    std::size_t w, h, core, margin;
  };
  for (const Case c : {Case{600, 300, 256, 16}, Case{513, 1025, 512, 16}, Case{17, 5, 8, 3}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    std::vector<int> covered(c.w * c.h, 0);
    for (const auto& t : models::plan_tiles(c.w, c.h, c.core, c.margin)) {
      EXPECT_LE(t.x + t.w, c.w);
      EXPECT_LE(t.y + t.h, c.h);
      EXPECT_EQ(t.cx, t.x + t.ox);
      EXPECT_EQ(t.cy, t.y + t.oy);
      EXPECT_EQ(t.ox, std::min(t.cx, c.margin));
      EXPECT_EQ(t.x + t.w, std::min(c.w, t.cx + t.cw + c.margin));
      for (std::size_t j = 0; j < t.ch; ++j) {
        for (std::size_t i = 0; i < t.cw; ++i) {
          ++covered[(t.cy + j) * c.w + t.cx + i];
        }
      }
    }
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), static_cast<long>(covered.size()));
  }
}

TEST(ModelTiles, BoxBlurAveragesShortenedWindows) {
  // One set value in a row of 12: every output within 4 columns holds
  // 1 / (window length), nothing beyond.
  std::vector<float> row(12, 0.0F);
  row[0] = 9.0F;
  const auto out = models::box_blur_pass(row, 12, 1);
  EXPECT_FLOAT_EQ(out[0], 9.0F / 5.0F);  // window 0..4
  EXPECT_FLOAT_EQ(out[4], 9.0F / 9.0F);  // window 0..8
  EXPECT_FLOAT_EQ(out[5], 0.0F);
  // Rows then columns: a uniform plane stays uniform.
  const auto flat = models::box_blur_pass(std::vector<float>(7 * 3, 0.5F), 7, 3);
  for (const float v : flat) {
    EXPECT_FLOAT_EQ(v, 0.5F);
  }
}

TEST(ModelAssets, DigestsAndInstalledChecks) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(models::assets::sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  test_support::TempDir dir;
  const fs::path f = dir.path() / "abc";
  std::ofstream(f) << "abc";
  EXPECT_TRUE(models::assets::file_ok(f, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // The comparison is exact: an upper-case digest never matches.
  EXPECT_FALSE(models::assets::file_ok(f, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(models::assets::file_ok(dir.path() / "missing", ""));
  // A named pipe is never opened for reading (it would block).
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(models::assets::file_ok(dir.path() / "pipe", ""));

  const fs::path data = dir.path() / "data";
  EXPECT_FALSE(models::assets::runtime_present(data));
  fs::create_directories(data / "upscaler");
  std::ofstream(data / "upscaler" / models::assets::RUNTIME_FILE) << "not a library";
  // Present is only a look at the file: it may not even be a library.
  EXPECT_TRUE(models::assets::runtime_present(data));
}

TEST(ModelRuntime, SessionTextsForMissingModelsAndUntrustedLibraries) {
  if (models::ort::loaded()) {
    GTEST_SKIP() << "an earlier test of this process loaded the runtime";
  }
  test_support::TempDir dir;
  const fs::path data = dir.path() / "data";
  // A library that is not the trusted file is never loaded.
  fs::create_directories(data / "upscaler");
  std::ofstream(data / "upscaler" / models::assets::RUNTIME_FILE) << "not a library";
  auto refused = models::engine::make_session(data, data / "autodust" / "detector.onnx");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not the one this build trusts"), std::string::npos) << refused.error();
  EXPECT_FALSE(models::ort::loaded());

  const fs::path made = dir.path() / "made";
  models_test::make_models(made);
  models_test::install(data, made);
  const fs::path missing = data / "autodust" / "nothing.onnx";
  auto absent = models::engine::make_session(data, missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "load model: File at `" + missing.string() + "` does not exist");
  std::ofstream(data / "autodust" / "broken.onnx") << "garbage";
  auto broken = models::engine::make_session(data, data / "autodust" / "broken.onnx");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("load model: ")) << broken.error();
  EXPECT_TRUE(models::ort::loaded());

  // The detector stand-in: logits 10 x input, shape of the input.
  models::engine::Tensor input{{1, 1, 2, 3}, {-1.0F, 0.0F, 0.5F, 1.0F, 0.25F, -0.5F}, true};
  auto out = models::engine::run_model(data, data / "autodust" / "detector.onnx", input);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->shape, (std::vector<std::int64_t>{1, 1, 2, 3}));
  EXPECT_EQ(out->values, (std::vector<float>{-10.0F, 0.0F, 5.0F, 10.0F, 2.5F, -5.0F}));
}

float lin(float r) { return r <= 0.04045F ? r / 12.92F : std::pow((r + 0.055F) / 1.055F, 2.4F); }

TEST(MiGanInpaint, BlendsTheDilatedHoleWithinItsCoreOnly) {
  test_support::TempDir dir;
  const fs::path data = dir.path() / "data";
  // An empty mask succeeds without touching the (missing) model files.
  Image untouched = Image::filled(4, 4, {0.1F, 0.2F, 0.3F});
  EXPECT_TRUE(models::engine::inpaint(data, untouched, {}, {1.0F, 1.0F, 1.0F}));

  const fs::path made = dir.path() / "made";
  models_test::make_models(made);
  models_test::install(data, made);
  // 600 x 40: two cores side by side; one masked pixel at (100, 20).
  const std::array<float, 3> base{0.8F, 0.5F, 0.0F};
  const Image before = Image::filled(600, 40, {0.2F, 0.2F, 0.2F});
  Image img = before.clone();
  film_core::dust::Mask mask{std::vector<std::uint8_t>(600 * 40, 0), 0, 0, 600, 40};
  mask.data[20 * 600 + 100] = 1;
  ASSERT_TRUE(models::engine::inpaint(data, img, mask, base));
  const float healed = lin(200.0F / 255.0F);
  for (std::size_t y = 18; y <= 22; ++y) {
    for (std::size_t x = 98; x <= 102; ++x) {
      // Weight 1 on the 5 x 5 block: the model's colour times the normaliser;
      // a normaliser of 0 sends that channel to 0.
      EXPECT_FLOAT_EQ(img.at(x, y)[0], base[0] * healed);
      EXPECT_FLOAT_EQ(img.at(x, y)[1], base[1] * healed);
      EXPECT_FLOAT_EQ(img.at(x, y)[2], 0.0F);
    }
  }
  // A soft edge: partly blended just outside the block, untouched beyond
  // 8 pixels of it, and the other core never changes.
  EXPECT_GT(img.at(104, 20)[0], 0.2F);
  EXPECT_LT(img.at(104, 20)[0], base[0] * healed);
  EXPECT_EQ(img.at(112, 20), before.at(112, 20));
  for (std::size_t x = 512; x < 600; ++x) {
    EXPECT_EQ(img.at(x, 20), before.at(x, 20));
  }

  // A model whose result has the wrong size leaves every tile as it was.
  models_test::install(data, made, "upscaler_x4", "migan_small");
  Image same = before.clone();
  ASSERT_TRUE(models::engine::inpaint(data, same, mask, base));
  EXPECT_EQ(same.pixels, before.pixels);
}

TEST(Upscale, StitchesTilesReportsProgressAndNamesBadOutputs) {
  test_support::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path made = dir.path() / "made";
  models_test::make_models(made);
  models_test::install(data, made);

  // Sizes before enlargement: target / 4 on the long edge, clamped to 4..8192.
  EXPECT_EQ(app_lib::retouch::upscale_input_size(3000, 2000, 7680).width, 1920U);
  EXPECT_EQ(app_lib::retouch::upscale_input_size(3000, 2000, 7680).height, 1280U);
  for (const std::uint32_t t : {0U, 3U, 4U}) {
    const auto s = app_lib::retouch::upscale_input_size(30, 20, t);
    EXPECT_EQ(s.width, 1U);
    EXPECT_EQ(s.height, 1U);
  }
  EXPECT_EQ(app_lib::retouch::upscale_input_size(5000, 100, 100000).width, 2048U);

  // 600 x 300 at 1200: resampled to 300 x 150, two by one tiles, every
  // enlarged pixel the nearest source pixel.
  Image picture = Image::filled(600, 300);
  for (std::size_t y = 0; y < 300; ++y) {
    for (std::size_t x = 0; x < 600; ++x) {
      picture.at(x, y) = {x < 300 ? 0.25F : 0.75F, y < 150 ? 0.1F : 0.9F, 0.5F};
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  auto big = app_lib::retouch::upscale_picture(data, picture, 1200,
                                               [&](std::size_t d, std::size_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->width, 1200U);
  EXPECT_EQ(big->height, 600U);
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 2}}));
  EXPECT_NEAR(big->at(10, 10)[0], 0.25F, 1e-6);
  EXPECT_NEAR(big->at(1190, 590)[0], 0.75F, 1e-6);
  EXPECT_NEAR(big->at(1190, 590)[1], 0.9F, 1e-6);
  // Seams: the first pixel of the second tile's core.
  EXPECT_NEAR(big->at(1024, 300)[2], 0.5F, 1e-6);

  const Image empty;
  EXPECT_EQ(app_lib::retouch::upscale_picture(data, empty, 1200, {}).error(), "source image is empty");
  models_test::install(data, made, "upscaler_x2");
  EXPECT_EQ(app_lib::retouch::upscale_picture(data, picture, 1200, {}).error(),
            "model did not produce 4x output: tile 272x150 -> 544x300");
  models_test::install(data, made, "upscaler_grey");
  EXPECT_EQ(app_lib::retouch::upscale_picture(data, picture, 1200, {}).error(),
            "unexpected model output shape: [1, 1, 600, 1088]");
}

}  // namespace
