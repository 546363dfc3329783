// The full-resolution render of an export against the whole-image chain it
// replaced (decode, grain matching, geometry, inversion, healing, finishing,
// each over the whole picture): the same floats bit for bit, for the geometries, dust, infrared and finishing
// settings that take the render down its different roads.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "develop/decoding.hpp"
#include "develop/full_pass.hpp"
#include "develop/render_settings.hpp"
#include "encode/encode.hpp"
#include "film_core/decode.hpp"
#include "export/full_res.hpp"
#include "export_fixture.hpp"
#include "film_core/finish.hpp"
#include "geometry/convert.hpp"
#include "geometry/picture.hpp"
#include "support/whole_image_chain.hpp"

namespace {

using film_core::image::Image;
namespace dev = app_lib::develop;
namespace geo = app_lib::geometry;
namespace ex = app_lib::export_;

Image whole_image_chain(dev::Session& session, const std::string& id, const dev::InvertParams& params,
                        const geo::PictureGeometry& geometry, std::span<const geo::DustStroke> dust,
                        const geo::IrRemoval& ir_removal) {
  auto source = ex::export_source(session, id);
  EXPECT_TRUE(source);
  auto decoded = dev::decode_cached(*session.decode_cache, source->path);
  EXPECT_TRUE(decoded);
  return test_support::whole_image_render(**decoded, ex::PREVIEW_GRAIN_EDGE, geometry,
                                          ex::export_inversion(params, *source), dev::finish_from(params), dust,
                                          ir_removal, false);
}

struct Case {
  const char* name;
  geo::PictureGeometry geometry;
  std::vector<geo::DustStroke> dust;
  geo::IrRemoval ir;
  dev::InvertParams params;
};

dev::InvertParams with(auto change) {
  dev::InvertParams p = dev::default_invert_params();
  change(p);
  return p;
}

TEST(FullResPixels, TheRenderEqualsTheWholeImageChain) {
  test_support::TempDir home;
  export_test::ExportApp app(home.path());
  // Wide enough (above 1.5 times the working edge) that the grain is matched.
  const std::string id = app.developed("wide.tif", develop_test::negative_scan(4000, 130));
  const std::string wider = app.developed("wider.tif", develop_test::negative_scan(10240, 44));
  const auto base = dev::default_invert_params();
  const std::vector<geo::DustStroke> strokes{{{{0.2, 0.5}, {0.25, 0.55}}, 0.004}, {{{0.8, 0.3}}, 0.002}};
  const std::vector<Case> cases = {
      {"untouched", {}, {}, {}, base},
      {"infrared removal", {}, {}, {true, 50.0F}, base},
      {"brush strokes and infrared", {}, strokes, {true, 80.0F}, base},
      {"crop", {geo::Rect{0.1, 0.15, 0.6, 0.7}, 0, false, false, 0.0F}, {}, {true, 50.0F}, base},
      {"quarter turn, mirrors, crop", {geo::Rect{0.05, 0.1, 0.8, 0.5}, 1, true, true, 0.0F}, strokes, {}, base},
      {"straightened", {std::nullopt, 0, false, false, 1.5F}, {}, {true, 50.0F}, base},
      {"texture", {}, {}, {}, with([](dev::InvertParams& p) { p.texture = 35.0F; })},
      {"subtractive, sliders", {}, {}, {true, 50.0F}, with([](dev::InvertParams& p) {
         p.wb_mode = "subtractive";
         p.exposure = 0.4F;
         p.contrast = 20.0F;
         p.saturation = 15.0F;
       })},
  };
  for (const std::string& image : {id, wider}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (image == id ? "" : ", wider grain radius"));
      auto got = ex::finish_full_res(app.session(), image, c.params, c.geometry, c.dust, c.ir);
      ASSERT_TRUE(got) << got.error();
      const Image want = whole_image_chain(app.session(), image, c.params, c.geometry, c.dust, c.ir);
      ASSERT_EQ(got->image.width, want.width);
      ASSERT_EQ(got->image.height, want.height);
      ASSERT_EQ(got->image.pixels.size(), want.pixels.size());
      EXPECT_EQ(std::memcmp(got->image.pixels.data(), want.pixels.data(), want.pixels.size() * sizeof(want.pixels[0])),
                0);
      EXPECT_FALSE(got->image.ir.has_value());
    }
  }
}

}  // namespace

// The frame develop's use of the pass: the frame cut out before the
// inversion and the luma of black-and-white film, with and without the
// texture pass (after which the luma must come).
TEST(FullResPixels, TheFramePassEqualsTheWholeImageChain) {
  const Image scan = develop_test::negative_scan(4000, 150);
  const std::vector<dev::InvertParams> looks{dev::default_invert_params(),
                                             with([](dev::InvertParams& p) { p.texture = -40.0F; })};
  for (const bool luma : {false, true}) {
    for (const dev::InvertParams& p : looks) {
      SCOPED_TRACE(testing::Message() << "luma " << luma << ", texture " << p.texture);
      const geo::Rect frame{0.05, 0.1, 0.9, 0.75};
      const auto inversion = dev::inversion_from(p, {0.8F, 0.5F, 0.3F}, 1.6F, {1.0F, 1.02F, 0.97F});
      dev::FullPass pass;
      pass.scan = &scan;
      pass.grain_edge = ex::PREVIEW_GRAIN_EDGE;
      pass.crop = geo::crop_px(frame, scan.width, scan.height);
      pass.inversion = inversion;
      pass.finish = dev::finish_from(p);
      pass.luma = luma;
      const Image got = dev::render_full(pass);
      const Image want = test_support::whole_image_render(scan, ex::PREVIEW_GRAIN_EDGE, {frame, 0, false, false, 0.0F},
                                                          inversion, dev::finish_from(p), {}, {}, luma);
      ASSERT_EQ(got.pixels.size(), want.pixels.size());
      EXPECT_EQ(std::memcmp(got.pixels.data(), want.pixels.data(), want.pixels.size() * sizeof(want.pixels[0])), 0);
    }
  }
}

// The pass over a scanner TIFF's samples, decoded row by row in its bands,
// against the same pass over the image they decode to: 8- and 16-bit, grey,
// RGB and RGB + infrared, with and without the grain matched, cut and healed,
// as floats and as the encoders' samples.
TEST(FullResPixels, TheSamplesRenderAsTheImageTheyDecodeTo) {
  test_support::TempDir home;
  struct Layout {
    const char* name;
    develop_test::TiffLayout layout;
    bool ir;
    std::size_t width;
  };
  const std::vector<Layout> layouts = {
      {"16-bit RGB + infrared, grain matched", {}, true, 4000},
      {"16-bit RGB, not blurred", {}, false, 900},
      {"8-bit RGB + infrared, grain matched", {.bits = 8}, true, 4200},
      {"16-bit grey, grain matched", {.grey = true}, false, 4000},
  };
  const std::vector<film_core::dust::Stamp> stamps{{300.0F, 40.0F, 6.0F}, {700.0F, 100.0F, 3.0F}};
  for (const Layout& l : layouts) {
    Image scan = develop_test::negative_scan(l.width, 140);
    if (!l.ir) {
      scan.ir.reset();
    }
    const auto path = home.path() / "scan.tif";
    ASSERT_TRUE(develop_test::write_tiff(path, scan, l.layout));
    auto samples = film_core::decode::decode_tiff_samples(path);
    ASSERT_TRUE(samples);
    const Image decoded = samples->to_image();
    for (const bool cut_and_healed : {false, true}) {
      SCOPED_TRACE(std::string(l.name) + (cut_and_healed ? ", cut and healed" : ""));
      dev::FullPass pass;
      pass.grain_edge = ex::PREVIEW_GRAIN_EDGE;
      pass.inversion = dev::inversion_from(dev::default_invert_params(), {0.8F, 0.5F, 0.3F}, 1.6F, {1.0F, 1.0F, 1.0F});
      pass.finish = dev::finish_from(dev::default_invert_params());
      if (cut_and_healed) {
        pass.crop = geo::crop_px({0.05, 0.1, 0.9, 0.8}, decoded.width, decoded.height);
        pass.stamps = stamps;
        pass.ir_removal = {true, 50.0F};
      }
      pass.scan = &decoded;
      const Image want = dev::render_full(pass);
      const auto want8 = app_lib::encode::to_rgb8(want, false);
      const auto want16 = app_lib::encode::to_rgb16(want);
      pass.scan = nullptr;
      pass.samples = &*samples;
      const Image got = dev::render_full(pass);
      ASSERT_EQ(got.pixels.size(), want.pixels.size());
      EXPECT_EQ(std::memcmp(got.pixels.data(), want.pixels.data(), want.pixels.size() * sizeof(want.pixels[0])), 0);
      EXPECT_EQ(dev::render_full_rgb8(pass).data, want8.data);
      EXPECT_EQ(dev::render_full_rgb16(pass, 65535.0F).data, want16.data);
    }
  }
}

// Infrared specks all over the picture: on its first and last rows, either
// side of band edges, close enough that their healing reaches overlap (alone
// and under brush strokes) and just far enough apart to heal apart. Each
// group of them is healed as soon as its rows are in, while other bands are
// still rendered: the floats, the 16-bit samples and the TIFF's and JPEG's
// bytes are still those of the whole picture healed at once.
TEST(FullResPixels, SpecksAllOverHealAsTheWholePictureDoes) {
  Image scan = develop_test::negative_scan(1600, 260);
  for (const auto& [x, y] : std::vector<std::pair<std::size_t, std::size_t>>{{10, 0},
                                                                              {900, 1},
                                                                              {400, 31},
                                                                              {1200, 32},
                                                                              {60, 63},
                                                                              {61, 64},
                                                                              {700, 100},
                                                                              {705, 113},
                                                                              {300, 140},
                                                                              {300, 155},
                                                                              {1500, 180},
                                                                              {1000, 196},
                                                                              {1599, 230},
                                                                              {5, 258},
                                                                              {800, 259}}) {
    (*scan.ir)[y * scan.width + x] = 0.15F;
  }
  // Strokes over the pair at rows 100 and 113, and across the band edge at
  // row 32 beside a speck.
  const std::vector<geo::DustStroke> strokes{{{{0.44, 0.4}, {0.45, 0.42}}, 0.005}, {{{0.76, 0.125}}, 0.003}};
  const geo::Rect shifted{0.0, 7.0 / 260.0, 1.0, 240.0 / 260.0};
  struct Dusty {
    const char* name;
    std::optional<geo::Rect> crop;
    std::vector<geo::DustStroke> dust;
    bool luma;
  };
  const std::vector<Dusty> cases = {
      {"infrared", std::nullopt, {}, false},
      {"strokes and infrared", std::nullopt, strokes, false},
      {"band edges shifted by a crop, luma", shifted, strokes, true},
  };
  const auto p = dev::default_invert_params();
  const auto inversion = dev::inversion_from(p, {0.8F, 0.5F, 0.3F}, 1.6F, {1.0F, 1.02F, 0.97F});
  const geo::IrRemoval ir{true, 50.0F};
  for (const Dusty& c : cases) {
    SCOPED_TRACE(c.name);
    const geo::PictureGeometry geometry{c.crop, 0, false, false, 0.0F};
    const Image want = test_support::whole_image_render(scan, ex::PREVIEW_GRAIN_EDGE, geometry, inversion,
                                                        dev::finish_from(p), c.dust, ir, c.luma);
    dev::FullPass pass;
    pass.scan = &scan;
    pass.grain_edge = ex::PREVIEW_GRAIN_EDGE;
    if (c.crop) {
      pass.crop = geo::crop_px(*c.crop, scan.width, scan.height);
    }
    const auto stamps = ex::export_stamps(c.dust, want.width, want.height);
    pass.stamps = stamps;
    pass.ir_removal = ir;
    pass.inversion = inversion;
    pass.finish = dev::finish_from(p);
    pass.luma = c.luma;
    const Image got = dev::render_full(pass);
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    EXPECT_EQ(std::memcmp(got.pixels.data(), want.pixels.data(), want.pixels.size() * sizeof(want.pixels[0])), 0);
    EXPECT_EQ(dev::render_full_rgb16(pass, 65535.0F).data, app_lib::encode::to_rgb16(want).data);
    auto tiff = dev::render_full_tiff(pass, true);
    ASSERT_TRUE(tiff) << tiff.error();
    std::vector<std::uint8_t> joined;
    tiff->join_into(joined);
    EXPECT_EQ(joined, *app_lib::encode::encode_photo_tiff(want, true));
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(dev::stream_full_jpeg(pass, 92, [&](std::span<const std::uint8_t> piece) {
      jpeg.insert(jpeg.end(), piece.begin(), piece.end());
      return true;
    }));
    EXPECT_EQ(jpeg, *app_lib::encode::encode_photo_jpeg(want, 92));
  }
}
