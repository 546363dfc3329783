// The baked pixel feed: its dust-mask steps on their own, the cache tests,
// and "working_baked_pixels" through the router (the learned models are not
// installed here).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>

#include "models/autodust_assets.hpp"
#include "views/baked_pixels.hpp"
#include "develop/render_settings.hpp"
#include "develop/scans.hpp"
#include "views/gpu_upload.hpp"
#include "views_fixture.hpp"

namespace {

using film_core::dust::Mask;
using namespace views_test;
namespace gpu = app_lib::views::gpu_upload;

// The heal key is the sensitivity with two decimals, followed by each excluded point with four
// decimals after a bar. Sensitivities 50 and 60 therefore give different keys, as do lists with
// different points.
TEST(AutoDustSteps, HealKeyAreaAndDetectorSize) {
  const std::vector<app_lib::geometry::Point> points{{0.25, 0.5}, {1.0, 0.0}};
  EXPECT_EQ(app_lib::views::autodust_heal_key(points, 50.0F), "50.00|0.2500,0.5000|1.0000,0.0000");
  EXPECT_EQ(app_lib::views::autodust_heal_key({}, 50.0F), "50.00");
  EXPECT_EQ(app_lib::views::autodust_heal_key({}, 60.0F), "60.00");

  // The three answers fit three tenths of the longer side with a floor of 1: 2560 gives 768, 100
  // gives 30, and 3 gives 0.9, which becomes 1.
  EXPECT_EQ(app_lib::views::dust_max_area(2560, 1707), 768U);
  EXPECT_EQ(app_lib::views::dust_max_area(100, 50), 30U);
  EXPECT_EQ(app_lib::views::dust_max_area(3, 2), 1U);

  // Expected sizes are width, then height. The longer side is held to 768 with the proportions
  // kept, and each side goes to the nearest multiple of 16, at least 16: 1707 * 768 / 2560 is
  // about 512, while 100 x 50 is 6.25 x 3.125 steps and becomes 96 x 48. An empty side still gets
  // 16.
  const struct {
    std::size_t w, h;
    app_lib::views::DetectorSize want;
  } sizes[] = {{2560, 1707, {768, 512}}, {1707, 2560, {512, 768}}, {100, 50, {96, 48}},
               {3, 2, {16, 16}},         {0, 10, {16, 16}},         {512, 512, {512, 512}}};
  for (const auto& s : sizes) {
    EXPECT_EQ(app_lib::views::detector_input_size(s.w, s.h), s.want) << s.w << "x" << s.h;
  }
}

// Covers both ends of a detector run without a model: the picture turned into the input tensor,
// and the raw output turned into one probability per pixel of the requested size.
TEST(AutoDustSteps, DetectorTensorAndOutput) {
  Image positive = Image::filled(40, 20, {1.0F, 1.0F, 1.0F});
  // One black pixel on white puts both ends of the brightness range into the tensor. The last
  // value comes from the far corner, which is white, and so must be 1.
  positive.at(0, 0) = {0.0F, 0.0F, 0.0F};
  // 40 / 16 is 2.5 and rounds up to 3 steps, 20 / 16 is 1.25 and rounds down to 1, so the input is
  // 48 wide and 16 high. The shape lists the height before the width.
  const auto t = app_lib::views::detector_input(positive, app_lib::views::detector_input_size(40, 20));
  EXPECT_EQ(t.shape, (std::vector<std::int64_t>{1, 1, 16, 48}));
  ASSERT_EQ(t.values.size(), 16U * 48U);
  EXPECT_TRUE(std::all_of(t.values.begin(), t.values.end(), [](float v) { return v >= -1.0F && v <= 1.0F; }));
  EXPECT_FLOAT_EQ(t.values.back(), 1.0F);

  // Logits over 2 x 3, read from the first plane and upsampled to 6 x 4.
  app_lib::models::engine::Tensor out{{1, 2, 2, 3}, {0, 1, 2, 3, 4, 5, 9, 9, 9, 9, 9, 9}};
  // Each target pixel takes the logit of its nearest source cell, without blending: column 2 of 6
  // maps to source column 1, row 3 of 4 to source row 1, and that cell holds 4. The nines belong
  // to the second plane and must not show up.
  const auto p = app_lib::views::probs_from_output(out, 6, 4);
  ASSERT_TRUE(p) << p.error();
  auto logistic = [](float v) { return 1.0F / (1.0F + std::exp(-v)); };
  EXPECT_EQ((*p)[0], logistic(0));
  EXPECT_EQ((*p)[5], logistic(2));
  EXPECT_EQ((*p)[3 * 6 + 2], logistic(4));

  // Three refusals: a shape with fewer than two dimensions, a shape with a zero dimension, and a 2
  // x 3 shape that carries two values instead of six. The first two name the shape in the error
  // text.
  EXPECT_EQ(app_lib::views::probs_from_output({{5}, {1, 2, 3, 4, 5}}, 2, 2).error(), "unexpected detector output shape: [5]");
  EXPECT_EQ(app_lib::views::probs_from_output({{1, 0, 3}, {}}, 2, 2).error(), "unexpected detector output shape: [1, 0, 3]");
  EXPECT_EQ(app_lib::views::probs_from_output({{2, 3}, {1, 2}}, 2, 2).error(), "detector output not contiguous");
}

// Builds a row-major mask of zeros with the given (column, row) pairs set to 1. The pairs are not
// checked, so they must lie inside w x h.
Mask mask_of(std::size_t w, std::size_t h, std::initializer_list<std::pair<std::size_t, std::size_t>> set) {
  Mask m{std::vector<std::uint8_t>(w * h, 0), 0, 0, w, h};
  for (const auto& [x, y] : set) {
    m.data[y * w + x] = 1;
  }
  return m;
}

// A centroid is the mean pixel index divided by the mask size: columns 4 and 5 average 4.5, and
// 4.5 / 10 is 0.45. An excluded point removes the blob it lies on, or else the first one met on
// square rings growing around it.
TEST(AutoDustSteps, ExclusionsEraseOneBlobEach) {
  // A two-pixel blob at columns 4 and 5 of row 10 in a 10 x 20 mask.
  EXPECT_EQ(app_lib::views::blob_centroids(mask_of(10, 20, {{4, 10}, {5, 10}})), (std::vector<app_lib::views::Spot>{{0.45, 0.5}}));
  // The spots come back in row order, whatever the order in which the pixels were set: (2,0)
  // precedes (3,3). The clear column between (0,0) and (2,0) keeps these two apart.
  EXPECT_EQ(app_lib::views::blob_centroids(mask_of(4, 4, {{0, 0}, {3, 3}, {2, 0}})),
            (std::vector<app_lib::views::Spot>{{0.0, 0.0}, {0.5, 0.0}, {0.75, 0.75}}));
  EXPECT_TRUE(app_lib::views::blob_centroids(Mask{}).empty());

  struct Case {
    const char* name;
    Mask mask;
    app_lib::geometry::Point point;
    std::vector<app_lib::views::Spot> left;
  };
  // The point (0.5, 0.5) is pixel (10, 10) in these 20 x 20 masks. The blob at (16, 4) is 6
  // columns and 6 rows away, a corner of ring 6, which shows that the rings are squares and not
  // circles. The one at (17, 10) is 7 columns away and stays.
  const Case cases[] = {
      {"on a set pixel: the whole blob", mask_of(20, 20, {{10, 10}, {11, 10}, {11, 11}, {2, 2}}), {0.5, 0.5},
       {{0.1, 0.1}}},
      {"ring 6 reaches", mask_of(20, 20, {{16, 4}}), {0.5, 0.5}, {}},
      {"ring 7 does not", mask_of(20, 20, {{17, 10}}), {0.5, 0.5}, {{0.85, 0.5}}},
      // Two blobs on ring 2: the top row is searched first.
      {"top row first", mask_of(20, 20, {{10, 8}, {8, 10}}), {0.5, 0.5}, {{0.4, 0.5}}},
      // Two blobs on the left and right of one row: the left one goes.
      {"left column first", mask_of(20, 20, {{7, 11}, {13, 11}}), {0.5, 0.5}, {{0.65, 0.55}}},
      // Points round half away from zero and are kept inside the mask.
      {"clamped point", mask_of(20, 20, {{19, 19}}), {1.5, 2.0}, {}},
  };
  // Each case is copied because erase_excluded changes the mask in place.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    app_lib::views::erase_excluded(c.mask, std::vector<app_lib::geometry::Point>{c.point});
    EXPECT_EQ(app_lib::views::blob_centroids(c.mask), c.left);
  }
}

// A cached map or healed image may be used again only for the very pixels it was made from. The
// source key carries that identity, and the heal key adds the settings of the healing.
TEST(AutoDustSteps, CachesAreTiedToSourceGeometryAndSize) {
  gpu::BakeSpec spec;
  const std::string key = app_lib::views::bake_source_key(false, 640, 480, spec);
  gpu::BakeSpec flipped = spec;
  flipped.geometry.flip_h = true;
  gpu::BakeSpec turned = spec;
  turned.geometry.rot90 = 2;
  gpu::BakeSpec tiny_angle = spec;
  // So small an angle leaves the key unchanged, so bakes that differ by no more than this share
  // their cache entries.
  tiny_angle.geometry.angle = 0.00005F;
  // A flip or a half turn keeps the size but not the pixels.
  EXPECT_NE(app_lib::views::bake_source_key(false, 640, 480, flipped), key);
  EXPECT_NE(app_lib::views::bake_source_key(false, 640, 480, turned), key);
  EXPECT_NE(app_lib::views::bake_source_key(true, 640, 480, spec), key);
  EXPECT_EQ(app_lib::views::bake_source_key(false, 640, 480, tiny_angle), key);

  std::optional<app_lib::develop::DustProbs> probs = app_lib::develop::DustProbs{640, 480, {}, key};
  // The answer points at the entry inside the optional and copies nothing, so it holds only as
  // long as that optional does. The choice rests on the source key: this map has no values and is
  // still returned.
  EXPECT_EQ(app_lib::views::usable_probs(probs, key), &*probs);
  EXPECT_EQ(app_lib::views::usable_probs(probs, app_lib::views::bake_source_key(false, 640, 480, flipped)), nullptr);
  EXPECT_EQ(app_lib::views::usable_probs(std::nullopt, key), nullptr);

  const Image baked = Image::filled(640, 480);
  const app_lib::develop::HealedImage healed{"50.00", Image::filled(640, 480), key};
  // A mask with neither a fresh map nor a failure stands for one built from the cached map, the
  // only kind that lets a healed image be reused.
  const app_lib::views::DustMask from_cache;
  app_lib::views::DustMask fresh;
  // The mere presence of a fresh map rules out reuse, even when the map is empty: the healed image
  // was made from an earlier detection.
  fresh.fresh = app_lib::develop::DustProbs{};
  app_lib::views::DustMask failed;
  failed.detector_failed = true;
  EXPECT_TRUE(app_lib::views::healed_reusable(healed, "50.00", key, from_cache, baked));
  EXPECT_FALSE(app_lib::views::healed_reusable(healed, "60.00", key, from_cache, baked));
  EXPECT_FALSE(app_lib::views::healed_reusable(healed, "50.00", app_lib::views::bake_source_key(false, 640, 480, flipped), from_cache,
                                    baked));
  EXPECT_FALSE(app_lib::views::healed_reusable(healed, "50.00", key, fresh, baked));
  EXPECT_FALSE(app_lib::views::healed_reusable(healed, "50.00", key, failed, baked));
  // The swapped size has the same number of pixels, so width and height must be compared
  // separately.
  EXPECT_FALSE(app_lib::views::healed_reusable(healed, "50.00", key, from_cache, Image::filled(480, 640)));
}

// Binary mode keeps the bytes exactly as given, which the digests depend on. The temporary stream
// closes at the end of the statement, so the file is complete before anyone reads it.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A data folder with a runtime library and two small model files, and the
// digests of those files.
app_lib::models::assets::ModelDigests write_model_files(const std::filesystem::path& data) {
  // The folders must exist first, because opening an output stream does not create them.
  std::filesystem::create_directories(data / "upscaler");
  std::filesystem::create_directories(data / "autodust");
  write_text(data / "upscaler" / "libonnxruntime.so.1", "x");
  write_text(data / "autodust" / "detector.onnx", "abc");
  write_text(data / "autodust" / "migan.onnx", "");
  // The detector's digest comes first, the inpainter's second. Changing the text written to either
  // model file means changing its digest here as well.
  return {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
}

TEST(AutoDustSteps, ModelsCountAsInstalledOnlyWithTheirDigests) {
  test_support::TempDir dir;
  const auto data = dir.path();
  EXPECT_FALSE(app_lib::models::assets::installed(data));
  const auto right = write_model_files(data);
  EXPECT_TRUE(app_lib::models::assets::installed(data, right));
  // The detector's digest is right and the inpainter's is wrong here: one mismatch is enough to
  // refuse the whole set.
  EXPECT_FALSE(app_lib::models::assets::installed(data, {right.detector, right.detector}));
  // This build has chosen no model files: nothing counts as installed.
  EXPECT_FALSE(app_lib::models::assets::installed(data));
  // The runtime library has no digest in this check, but its absence alone makes the models count
  // as not installed.
  std::filesystem::remove(data / "upscaler" / "libonnxruntime.so.1");
  EXPECT_FALSE(app_lib::models::assets::installed(data, right));
}

// The model path of the bake with model files that pass the check but cannot
// run (the runtime file is not the trusted library, and the files are not models): which
// cached results are reused, and that nothing failed is kept.
TEST(BakeWithModels, CachesReusedOnlyForTheirSourceAndFailuresNeverStored) {
  test_support::TempDir dir;
  const auto data = dir.path();
  const auto models = write_model_files(data);
  // Without this the cases below would prove little: with models that do not count as installed,
  // automatic dust is skipped and the caches are never consulted.
  ASSERT_TRUE(app_lib::models::assets::installed(data, models));

  const Image source = ramp(32, 24);
  gpu::BakeSpec spec;
  spec.auto_dust.enabled = true;
  spec.auto_dust.sensitivity = 50.0F;
  gpu::BakeSpec flipped = spec;
  flipped.geometry.flip_h = true;
  const std::string key = app_lib::views::bake_source_key(false, 32, 24, spec);
  const std::string flipped_key = app_lib::views::bake_source_key(false, 32, 24, flipped);
  // One sure detection at (10, 8).
  app_lib::develop::DustProbs probs{32, 24, std::vector<float>(32 * 24, 0.0F), key};
  // Row 8, column 10 is index 8 * 32 + 10 = 266. The lone pixel is its own centroid, hence the
  // expected spot (10/32, 8/24).
  probs.probs[8 * 32 + 10] = 1.0F;
  // A flat colour that differs from the ramp, so the bytes of the answer tell whether the cached
  // healed image or the plain bake was used.
  const Image marked = Image::filled(32, 24, {0.25F, 0.5F, 0.75F});
  // The spec has no turn, crop or stroke, so the unhealed bake must equal the source packed
  // directly.
  const auto plain = gpu::pack_rgba16f(source, gpu::FEED_MAX_DIM).bytes;
  const auto healed_bytes = gpu::pack_rgba16f(marked, gpu::FEED_MAX_DIM).bytes;
  const std::vector<app_lib::views::Spot> spot{{10.0 / 32.0, 8.0 / 24.0}};

  // The probs_source and healed fields describe what the cache holds, bytes and spots what the
  // bake must answer. The bytes pointer refers to one of the two locals above.
  struct Case {
    const char* name;
    std::string probs_source;
    std::optional<app_lib::develop::HealedImage> healed;
    const std::vector<std::uint8_t>* bytes;
    std::vector<app_lib::views::Spot> spots;
  };
  const Case cases[] = {
      // The inpainter fails: the request answers the unhealed bake and the
      // next one tries again.
      {"cached map, inpainting fails", key, std::nullopt, &plain, spot},
      {"cached map and healed image of this bake", key, app_lib::develop::HealedImage{"50.00", marked.clone(), key},
       &healed_bytes, spot},
      {"healed image of another orientation", key,
       app_lib::develop::HealedImage{"50.00", marked.clone(), flipped_key}, &plain, spot},
      {"healed image of another size", key,
       app_lib::develop::HealedImage{"50.00", Image::filled(24, 32, {0.25F, 0.5F, 0.75F}), key}, &plain, spot},
      {"healed image of other settings", key, app_lib::develop::HealedImage{"60.00", marked.clone(), key}, &plain,
       spot},
      // A map of another orientation is not used: the detector runs, fails,
      // and no dust is found.
      {"map of another orientation", flipped_key, app_lib::develop::HealedImage{"50.00", marked.clone(), key},
       &plain, {}},
  };
  // A request for the working image with automatic dust, given the cache
  // entries the session holds.
  auto bake = [&](app_lib::develop::DustProbs cached, const std::optional<app_lib::develop::HealedImage>& healed) {
    app_lib::views::BakeJob job;
    // The job is moved into the bake and used up there, so each run gets its own copy of the
    // source, and below of the healed image.
    job.source = source.clone();
    job.spec = spec;
    job.inv = app_lib::develop::resolve_params(app_lib::develop::default_invert_params(), {0.8F, 0.5F, 0.3F});
    job.data_dir = data;
    // The request's own key is the same in each case; only the keys stored with the cached entries
    // vary.
    job.source_key = key;
    job.cached_probs = std::move(cached);
    if (healed) {
      job.cached_healed = app_lib::develop::HealedImage{healed->key, healed->image.clone(), healed->source};
    }
    job.auto_dust = true;
    job.use_healed = true;
    // The digests travel with the job. With the default ones these files would not count as
    // installed.
    job.models = models;
    return app_lib::views::bake_pixels(std::move(job));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_lib::develop::DustProbs cached = probs;
    cached.source = c.probs_source;
    const app_lib::views::BakeOutcome out = bake(std::move(cached), c.healed);
    EXPECT_EQ(out.bytes, *c.bytes);
    // The spots are reported even when inpainting fails, since they come from the detection. With
    // a failed detector the list is present but empty.
    ASSERT_TRUE(out.spots);
    EXPECT_EQ(*out.spots, c.spots);
    // Nothing new may be handed back for storing: the map was either taken from the cache or its
    // detection failed, and the healed image was either reused or could not be made.
    EXPECT_FALSE(out.probs);
    EXPECT_FALSE(out.healed);
  }

  // With nothing to heal the bake is complete, and kept for this source.
  const app_lib::views::BakeOutcome out = bake({32, 24, std::vector<float>(32 * 24, 0.0F), key}, std::nullopt);
  EXPECT_EQ(out.bytes, plain);
  ASSERT_TRUE(out.healed);
  EXPECT_EQ(out.healed->key, "50.00");
  EXPECT_EQ(out.healed->source, key);
  EXPECT_TRUE(out.spots && out.spots->empty());
}

// ---- through the router ----------------------------------------------------

float half(const std::vector<std::uint8_t>& b, std::size_t i) {
  // Here i is a byte offset, not a pixel or channel index, and i + 1 must lie inside b. The low
  // byte comes first: 0x00, 0x3C reads as 0x3C00, which is 1.0.
  return static_cast<float>(std::bit_cast<_Float16>(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8))));
}

// Each test gets a fresh app with one developed 96 x 64 scan and a listener that collects the
// automatic dust events in seen.
class BakedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app.emplace(home.path());
    Image working = develop_test::negative_scan(96, 64);
    // A dark speck for the brush, where the infrared plane is clean.
    for (std::size_t y = 30; y < 33; ++y) {
      // The speck covers columns 70 to 72 and rows 30 to 32, so pixel (71, 31) is its middle, the
      // one the tests read.
      for (std::size_t x = 70; x < 73; ++x) {
        working.at(x, y) = {0.0F, 0.0F, 0.0F};
      }
    }
    app->add("img", developed(std::move(working), develop_test::NEGATIVE_BASE));
    events = app->handle().events().listen("autodust://result",
                                           [this](std::string_view, const std::string& p) { seen.push_back(p); });
  }
  // The listener holds a pointer to this fixture, and seen is destroyed before app. Unlistening
  // here keeps a late event from reaching a vector that is gone.
  void TearDown() override { app->handle().events().unlisten(events); }

  J spec(J extra = J::object()) {
    J s{{"rot90", 0}, {"flip_h", false}, {"flip_v", false}, {"angle", 0}, {"dust", J::array()},
        {"ir_removal", {{"enabled", false}, {"sensitivity", 50}}}};
    // The update replaces whole top-level entries and does not merge nested ones, so an extra
    // ir_removal must bring both its enabled and sensitivity fields.
    s.update(extra);
    return s;
  }

  std::vector<std::uint8_t> baked(const J& s, bool hires = false) {
    const auto a = app->call("working_baked_pixels",
                             {{"id", "img"}, {"params", params_json()}, {"spec", s}, {"hires", hires}});
    EXPECT_TRUE(a.ok()) << a.text;
    return a.bytes;
  }

  // The green half float of pixel (x, y) of a baked body w pixels wide.
  static float green(const std::vector<std::uint8_t>& b, std::size_t w, std::size_t x, std::size_t y) {
    // A pixel is four half floats, 8 bytes, and green is the second. Pixel (71, 31) at width 96
    // starts at (31 * 96 + 71) * 8 = 24376, so its green is at 24378.
    return half(b, (y * w + x) * 8 + 2);
  }

  test_support::TempDir home;
  std::optional<ViewsApp> app;
  std::uint64_t events = 0;
  std::vector<std::string> seen;
};

TEST_F(BakedCommands, AFlipBetweenTwoRequestsMirrorsThePixels) {
  // The crop keeps columns 24 to 71 of 96. It is symmetric about the middle, so the flipped
  // request covers the same pixels, and the second answer must be the exact mirror of the first.
  const J crop{{"image_crop", {0.25, 0.0, 0.5, 1.0}}, {"auto_dust", {{"enabled", true}, {"sensitivity", 50}}}};
  const auto first = baked(spec(crop));
  J flipped = crop;
  flipped["flip_h"] = true;
  const auto second = baked(spec(flipped));
  ASSERT_EQ(first.size(), 48U * 64U * 8U);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t y = 0; y < 64; ++y) {
    for (std::size_t x = 0; x < 48; ++x) {
      const std::size_t a = (y * 48 + x) * 8;
      // Column 0 is compared with column 47, the last of the 48, across all 8 bytes of the pixel.
      // An answer reused from the first request would fail here.
      const std::size_t b = (y * 48 + (47 - x)) * 8;
      ASSERT_TRUE(std::equal(first.begin() + a, first.begin() + a + 8, second.begin() + b)) << x << "," << y;
    }
  }
  // Without installed models automatic dust does nothing and says nothing.
  EXPECT_EQ(baked(spec(J{{"image_crop", {0.25, 0.0, 0.5, 1.0}}})), first);
  EXPECT_TRUE(seen.empty());
  // A skipped detection must leave no cache entry behind, or a later request could take it for a
  // real result.
  EXPECT_TRUE(app->session().dust_probs.lock()->empty());
  EXPECT_TRUE(app->session().healed.lock()->empty());
  const auto info =
      app->call("working_baked_info", {{"id", "img"}, {"spec", spec(flipped)}, {"hires", false}});
  EXPECT_EQ(info.text, R"({"w":48,"h":64})");
}

TEST_F(BakedCommands, StrokesInfraredAndTheLearnedInpainterSwitch) {
  // The stroke is a single point at the centre of pixel (71, 31), as a fraction of the picture.
  // Its radius of three pixels takes in the whole speck, whose corner pixels lie about 1.4 away.
  const J stroke = J::array({{{"points", {{71.5 / 96.0, 31.5 / 64.0}}}, {"r", 3.0 / 96.0}}});
  const J ir_on{{"enabled", true}, {"sensitivity", 50}};
  const auto plain = baked(spec());
  const auto healed = baked(spec({{"dust", stroke}}));
  // The gap between the two limits, 0.01 and 0.02, makes sure the heal really lifted the speck and
  // the values do not differ by mere rounding.
  EXPECT_LT(green(plain, 96, 71, 31), 0.01F);
  EXPECT_GT(green(healed, 96, 71, 31), 0.02F);

  // Without installed models the learned inpainter falls back to inpainting.
  EXPECT_EQ(baked(spec({{"dust", stroke}, {"migan", true}})), healed);
  // Skipping the brush heal leaves the speck; infrared removal still runs
  // (the scan's infrared dust sits at (16, 40)).
  const auto skipped = baked(spec({{"dust", stroke}, {"skip_dust_heal", true}, {"ir_removal", ir_on}}));
  EXPECT_EQ(green(skipped, 96, 71, 31), green(plain, 96, 71, 31));
  const auto ir_only = baked(spec({{"ir_removal", ir_on}}));
  EXPECT_EQ(skipped, ir_only);
  // This guards the equality above, which would also hold if infrared removal did nothing at all.
  EXPECT_NE(ir_only, plain);
}

TEST_F(BakedCommands, HiresBakesTheZoomSourceAndErrors) {
  const auto path = home.path() / "big.tif";
  ASSERT_TRUE(develop_test::write_tiff16(path, ramp(200, 100)));
  // The working image is 64 x 32 but the file is 200 x 100, so the size of the answer shows which
  // was baked. The quarter turn swaps the sides to 100 x 200.
  app->add("big", developed(ramp(64, 32)), 200, 100, path.string());
  const auto a = app->call("working_baked_pixels",
                           {{"id", "big"}, {"params", params_json()}, {"spec", spec({{"rot90", 1}})}, {"hires", true}});
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(a.bytes.size(), 100U * 200U * 8U);
  // The info command must announce the size the pixel command delivers, since the body itself is
  // bare pixels without a header.
  EXPECT_EQ(app->call("working_baked_info", {{"id", "big"}, {"spec", spec({{"rot90", 1}})}, {"hires", true}}).text,
            R"({"w":100,"h":200})");

  app->add("fresh", std::nullopt);
  const J args{{"params", params_json()}, {"spec", spec()}, {"hires", false}};
  J fresh = args;
  fresh["id"] = "fresh";
  EXPECT_EQ(app->call("working_baked_pixels", fresh).text, "not developed");
  J nope = args;
  nope["id"] = "nope";
  EXPECT_EQ(app->call("working_baked_pixels", nope).text, "unknown image id");
  J bad = args;
  bad["id"] = "img";
  // The dust list is required even when there are no strokes; leaving it out is refused as a bad
  // request and not read as an empty list.
  bad["spec"].erase("dust");
  const auto refused = app->call("working_baked_pixels", bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.text.find("missing field `dust`"), std::string::npos) << refused.text;
}

TEST(AutoDustEvent, PayloadKeysInOrder) {
  // The spot with a NaN still counts, so count is 2, and its bad coordinate is written as null
  // because JSON has no NaN.
  const std::vector<app_lib::views::Spot> spots{{0.25, 0.5}, {std::nan(""), 1.0}};
  EXPECT_EQ(app_lib::views::autodust_event_text("abc", spots), R"({"count":2,"id":"abc","spots":[[0.25,0.5],[null,1.0]]})");
  EXPECT_EQ(app_lib::views::autodust_event_text("abc", {}), R"({"count":0,"id":"abc","spots":[]})");
}

}  // namespace
