// The half-float packing, the converters of the page's pixels, and the pixel
// feed commands on the working image and the zoom source.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

#include "views/gpu_upload_record.hpp"
#include "views/pixel_feeds.hpp"
#include "develop/scans.hpp"
#include "geometry/convert.hpp"
#include "film_core/wb.hpp"
#include "views/gpu_upload.hpp"
#include "util/half_float.hpp"
#include "record/json.hpp"
#include "views_fixture.hpp"

namespace {

using namespace views_test;
namespace gpu = app_lib::views::gpu_upload;

// Pins the float-to-half rounding first, because the packed bytes compared later are built from
// it, then the reading of 8-bit and float page buffers into images, and last the commands that
// answer sizes, pixels and resolved inversion settings. The command tests share a fixture that
// starts a fresh app in its own temporary directory. With hires false a command reads the working
// image stored under the id. With hires true it goes through one zoom source held by the session
// and decoded from the image's file.
TEST(HalfFloat, KnownValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float v;
    // The rows sit on rounding edges. 65504 is the largest finite half; 65519 rounds down to it,
    // while 65520 is the midpoint to 65536 and goes to infinity. 0x1p-25 is half the smallest
    // subnormal and ties to even, giving zero; 0x1.8p-25 is past that midpoint and gives 1.
    std::uint16_t h;
  } cases[] = {
      {0.18F, 0x31C3},   {0.5F, 0x3800},    {1.0F, 0x3C00},     {-0.25F, 0xB400},   {65520.0F, 0x7C00},
      {65519.0F, 0x7BFF}, {65504.0F, 0x7BFF}, {-0.0F, 0x8000},    {inf, 0x7C00},      {-inf, 0xFC00},
      {0x1p-24F, 0x0001}, {0x1p-25F, 0x0000}, {0x1.8p-25F, 0x0001}, {0x1p-14F, 0x0400}, {1e-10F, 0x0000},
      {1e30F, 0x7C00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_lib::util::f32_to_f16(c.v), c.h) << c.v;
  }
  // The payload of a NaN is left open: only a full exponent and a nonzero mantissa are required,
  // since a zero mantissa would mean infinity.
  const std::uint16_t nan = app_lib::util::f32_to_f16(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7C00U, 0x7C00U);
  EXPECT_NE(nan & 0x03FFU, 0U);
}

// The compiler's own _Float16 conversion (IEEE, nearest, ties to even) is
// the reference over every exponent and a spread of mantissas.
TEST(HalfFloat, AgreesWithTheCompilersConversion) {
  // The fixed seed makes a failing value come back on the next run.
  std::mt19937 rng(7);
  std::size_t checked = 0;
  for (std::uint32_t top = 0; top < 512; ++top) {  // sign and exponent
    for (int k = 0; k < 4096; ++k) {
      // A half drops the low 13 bits of a normal float's mantissa. k = 1 gives 0x0FFF, just under
      // the midpoint 0x1000, and k = 2 gives 0x1FFF, which must round up. k = 0 gives zero, which
      // also keeps both infinities in the comparison.
      const std::uint32_t mant = k < 8 ? (k == 0 ? 0U : (1U << (k + 11)) - 1U) : (rng() & 0x7FFFFFU);
      const float v = std::bit_cast<float>((top << 23) | mant);
      if (std::isnan(v)) {
        continue;
      }
      const auto want = std::bit_cast<std::uint16_t>(static_cast<_Float16>(v));
      ASSERT_EQ(app_lib::util::f32_to_f16(v), want) << std::hexfloat << v;
      ++checked;
    }
  }
  // The loops visit 512 * 4096 = 2097152 patterns and skip fewer than 8192 NaNs, so a lower count
  // means the skip swallowed real values.
  EXPECT_GT(checked, 2'000'000U);
}

TEST(PackRgba16f, LayoutAndSizeCap) {
  Image img = Image::filled(2, 1, {0.18F, 0.5F, 1.0F});
  img.pixels[1] = {-0.25F, 65520.0F, 65519.0F};
  // The infrared plane must not leak into the fourth channel, which is expected to be 1.0 for both
  // pixels.
  img.ir = std::vector<float>{0.3F, 0.4F};
  const auto p = gpu::pack_rgba16f(img, gpu::FEED_MAX_DIM);
  EXPECT_EQ(p.width, 2U);
  EXPECT_EQ(p.height, 1U);
  // Each half is stored low byte first, so 0.18 (0x31C3) becomes C3 31, and each pixel ends with
  // alpha 00 3C.
  const std::vector<std::uint8_t> want{0xC3, 0x31, 0x00, 0x38, 0x00, 0x3C, 0x00, 0x3C,
                                       0x00, 0xB4, 0x00, 0x7C, 0xFF, 0x7B, 0x00, 0x3C};
  EXPECT_EQ(p.bytes, want);

  // The long edge is capped at 8192 and the other edge is scaled and rounded: 7000 * 8192 / 10000
  // = 5734.4 gives 5734, and 100 beside 8193 stays 100.
  const struct {
    std::size_t w, h;
    std::uint32_t fw, fh;
  } sizes[] = {{2560, 1700, 2560, 1700}, {10000, 7000, 8192, 5734}, {8192, 100, 8192, 100}, {8193, 100, 8192, 100},
               {100, 8193, 100, 8192}};
  for (const auto& s : sizes) {
    EXPECT_EQ(gpu::feed_size(s.w, s.h), (gpu::FeedSize{s.fw, s.fh})) << s.w << "x" << s.h;
  }
  // A long edge above the cap is resampled to the announced size.
  const auto big = gpu::pack_rgba16f(Image::filled(300, 10, {0.5F, 0.5F, 0.5F}), 256);
  EXPECT_EQ(big.width, 256U);
  // 10 * 256 / 300 = 8.53 rounds to 9 rows; truncation would give 8.
  EXPECT_EQ(big.height, 9U);
  EXPECT_EQ(big.bytes.size(), 256U * 9U * 8U);
}

TEST(PagePixels, GroupsShortInputAndImpossibleSizes) {
  // One whole group of four and two stray bytes for a two-pixel image: the incomplete group must
  // give black, not a pixel made of 10 and 20.
  const std::vector<std::uint8_t> rgba{255, 128, 0, 7, 10, 20};
  auto img = gpu::image_from_rgba8(2, 1, rgba);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixels[0], (film_core::image::Rgb{1.0F, 128.0F / 255.0F, 0.0F}));
  EXPECT_EQ(img->pixels[1], (film_core::image::Rgb{0.0F, 0.0F, 0.0F}));
  EXPECT_FALSE(img->ir);

  std::vector<std::uint8_t> f32(16 + 16 + 3);
  const float vals[4] = {1.5F, -2.0F, std::numeric_limits<float>::infinity(), 9.0F};
  std::memcpy(f32.data(), vals, 16);  // little-endian host
  f32[16] = 1;                        // a second group: bits of a tiny float
  auto fimg = gpu::image_from_rgba_f32_le(3, 1, f32);
  ASSERT_TRUE(fimg);
  // Negative and infinite values pass through without clamping, and the fourth value, 9.0, is
  // dropped.
  EXPECT_EQ(fimg->pixels[0], (film_core::image::Rgb{1.5F, -2.0F, std::numeric_limits<float>::infinity()}));
  // Compared as bits to show that a subnormal survives exactly and is not flushed to zero.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fimg->pixels[1][0]), 1U);
  EXPECT_EQ(fimg->pixels[2], (film_core::image::Rgb{0.0F, 0.0F, 0.0F}));

  // Sizes whose pixel count overflows 32 bits, or cannot be held, are errors.
  auto huge = gpu::image_from_rgba8(65536, 65536, rgba);
  // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would pass for an empty image.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "image size 65536x65536 is too large");
  // This product still fits in 64 bits, so a check for wrapping of the pixel count alone would not
  // refuse it.
  EXPECT_FALSE(gpu::image_from_rgba_f32_le(4294967295U, 4294967295U, f32));
}

class FeedCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.emplace(home.path()); }

  // A library image with a real source file of `w` x `h`, developed from a
  // working image of at most 64 pixels.
  void add_with_file(const std::string& id, std::size_t w, std::size_t h) {
    const auto path = home.path() / (id + ".tif");
    ASSERT_TRUE(develop_test::write_tiff16(path, ramp(w, h)));
    // The stored image is far smaller than the recorded size, so a full-size hires answer can only
    // come from the file.
    app->add(id, developed(app_lib::geometry::convert::proxy(ramp(w, h), 64)), static_cast<std::uint32_t>(w),
             static_cast<std::uint32_t>(h), path.string());
  }

  std::string zoom_id() {
    // The lock ends with this function, so no command runs while a test holds it.
    auto zoom = app->session().zoom_src.lock();
    return *zoom ? (*zoom)->id : "";
  }

  // Declared before the app so that it is destroyed after it, and the directory outlives the app
  // that uses it.
  test_support::TempDir home;
  std::optional<ViewsApp> app;
};

TEST_F(FeedCommands, WorkingPixelsAndInfo) {
  Image working = ramp(40, 30);
  working.at(0, 0) = {0.18F, 0.5F, 1.0F};
  working.ir = std::vector<float>(40 * 30, 0.9F);
  app->add("img", developed(working.clone()));
  EXPECT_EQ(app->call("working_info", {{"id", "img"}, {"hires", false}}).text, R"({"w":40,"h":30})");
  const auto a = app->call("working_pixels", {{"id", "img"}, {"hires", false}});
  ASSERT_TRUE(a.ok()) << a.text;
  ASSERT_EQ(a.kind, app_lib::shell::Answer::Kind::raw);
  EXPECT_EQ(a.bytes, gpu::pack_rgba16f(working, gpu::FEED_MAX_DIM).bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(a.bytes.begin(), a.bytes.begin() + 8),
            (std::vector<std::uint8_t>{0xC3, 0x31, 0x00, 0x38, 0x00, 0x3C, 0x00, 0x3C}));

  // The path does not exist, so an attempt to decode it would show up as an io error instead of
  // the expected text.
  app->add("fresh", std::nullopt, 0, 0, "/nowhere.tif");
  for (const char* name : {"working_info", "working_pixels"}) {
    SCOPED_TRACE(name);
    // Residency comes first: nothing is decoded for an image never developed.
    EXPECT_EQ(app->call(name, {{"id", "fresh"}, {"hires", true}}).text, "not developed");
    EXPECT_EQ(app->call(name, {{"id", "nope"}, {"hires", false}}).text, "unknown image id");
  }
  // Neither the working-image answers nor the refused hires calls may leave a zoom source behind.
  EXPECT_EQ(zoom_id(), "");
}

TEST_F(FeedCommands, ZoomSourceIsBuiltPerIdAndReplaced) {
  add_with_file("a", 300, 200);
  add_with_file("b", 120, 90);
  EXPECT_EQ(app->call("working_info", {{"id", "a"}, {"hires", true}}).text, R"({"w":300,"h":200})");
  EXPECT_EQ(zoom_id(), "a");
  const auto pixels = app->call("working_pixels", {{"id", "a"}, {"hires", true}});
  ASSERT_TRUE(pixels.ok()) << pixels.text;
  EXPECT_EQ(pixels.bytes.size(), 300U * 200U * 8U);
  // Alternating ids rebuild it every time.
  EXPECT_EQ(app->call("working_info", {{"id", "b"}, {"hires", true}}).text, R"({"w":120,"h":90})");
  EXPECT_EQ(zoom_id(), "b");
  EXPECT_EQ(app->call("working_pixels", {{"id", "a"}, {"hires", true}}).bytes.size(), 300U * 200U * 8U);
  EXPECT_EQ(zoom_id(), "a");

  // A source that no longer decodes answers the decoder's text and keeps the
  // zoom source as it was.
  std::filesystem::remove(home.path() / "b.tif");
  // The zoom source holds "a" at this point, so "b" has to be decoded again from the removed file.
  const auto gone = app->call("working_pixels", {{"id", "b"}, {"hires", true}});
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(gone.text, "io error: No such file or directory");
  EXPECT_EQ(zoom_id(), "a");
}

TEST_F(FeedCommands, BakedInfoIsTheSizeOfTheBake) {
  const Image working = ramp(64, 40);
  app->add("img", developed(working.clone()));
  // The specs cover an untouched picture, a turn with flip, tilt and crop, and a turn count above
  // 3 with a crop reaching past the edge (0.9 + 0.5).
  const J specs[] = {
      {{"rot90", 0}, {"flip_h", false}, {"flip_v", false}, {"angle", 0}, {"dust", J::array()},
       {"ir_removal", {{"enabled", false}, {"sensitivity", 50}}}},
      {{"rot90", 1}, {"flip_h", true}, {"flip_v", false}, {"angle", 3.5}, {"dust", J::array()},
       {"ir_removal", {{"enabled", false}, {"sensitivity", 50}}}, {"image_crop", {0.13, 0.2, 0.51, 0.77}}},
      {{"rot90", 7}, {"flip_h", false}, {"flip_v", true}, {"angle", -1}, {"dust", J::array()},
       {"ir_removal", {{"enabled", true}, {"sensitivity", 50}}}, {"image_crop", {0.9, 0.9, 0.5, 0.5}}},
  };
  for (const J& spec : specs) {
    SCOPED_TRACE(spec.dump());
    auto parsed = app_lib::record::read<gpu::BakeSpec>(spec);
    ASSERT_TRUE(parsed) << parsed.error();
    // The expected size comes from really baking the pixels, so the info answer cannot drift from
    // the bake's rounding.
    const Image baked = gpu::bake_geometry(working, *parsed);
    const J want{{"w", baked.width}, {"h", baked.height}};
    const auto a = app->call("working_baked_info", {{"id", "img"}, {"spec", spec}, {"hires", false}});
    ASSERT_TRUE(a.ok()) << a.text;
    EXPECT_EQ(J::parse(a.text), want);
  }
}

TEST_F(FeedCommands, ResolvedInversionRecord) {
  auto d = developed(ramp(8, 8), {0.7F, 0.45F, 0.25F}, 2.25F);
  d.measured.balance = {1.1F, 1.0F, 0.9F};
  app->add("img", std::move(d));
  auto rec = app_lib::develop::default_invert_params();
  rec.exposure = 1.0F;
  // The mode name is matched by case: this spelling resolves to wb_mode 0, the lowercase one
  // further down to 1.
  rec.wb_mode = "Subtractive";
  rec.temp = 5500.0F;
  rec.tint = 0.0F;
  const auto a = app->call("resolved_inversion", {{"id", "img"}, {"params", params_json(rec)}});
  ASSERT_TRUE(a.ok()) << a.text;
  const auto wb = film_core::wb::wb_from_kelvin(5500.0F, 0.0F);
  const std::string want = R"({"base":[0.7,0.45,0.25],"wb":[)" + app_lib::record::to_text(wb[0]) + "," +
                           app_lib::record::to_text(wb[1]) + "," + app_lib::record::to_text(wb[2]) +
                           R"(],"m_pre":[1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0],"m_post":[1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0],)"
                           R"("exposure":1.0,"black":0.0,"gamma":0.45454544,"d_max":2.25,"print_exposure":2.0,"mode":3,)"
                           R"("positive":false,"wb_mode":0,"tone_mode":1,"hi_recovery":0.0,"lo_recovery":0.0,)"
                           R"("channel_balance":[1.1,1.0,0.9]})";
  // Compared as text, which also pins key order and the short form of floats such as 0.7.
  EXPECT_EQ(a.text, want);

  rec.wb_mode = "subtractive";
  // Overrides in the record win over the base and d_max stored with the developed image.
  rec.base_override = std::array<float, 3>{0.5F, 0.5F, 0.5F};
  rec.d_max_override = 3.0F;
  rec.positive = true;
  const J j = J::parse(app->call("resolved_inversion", {{"id", "img"}, {"params", params_json(rec)}}).text);
  EXPECT_EQ(j["wb_mode"], 1);
  EXPECT_EQ(j["base"], J({0.5, 0.5, 0.5}));
  EXPECT_EQ(j["d_max"], 3.0);
  EXPECT_EQ(j["positive"], true);
  EXPECT_EQ(app->call("resolved_inversion", {{"id", "nope"}, {"params", params_json(rec)}}).text,
            "unknown image id");
}

}  // namespace
