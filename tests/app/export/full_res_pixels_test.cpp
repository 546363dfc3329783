// The full-resolution render of an export against the whole-image chain it
// replaced, kept here step by step (decode, grain matching, geometry,
// inversion, healing, finishing, each over the whole picture): the same
// floats bit for bit, for the geometries, dust, infrared and finishing
// settings that take the render down its different roads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "develop/decoding.hpp"
#include "develop/render_settings.hpp"
#include "export/full_res.hpp"
#include "export_fixture.hpp"
#include "film_core/finish.hpp"
#include "geometry/convert.hpp"
#include "geometry/picture.hpp"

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
  const Image matched = geo::convert::match_proxy_noise(**decoded, ex::PREVIEW_GRAIN_EDGE);
  geo::MaybeOwned picture = geo::picture_of(matched, geometry);
  Image p = picture.owned() ? std::move(picture).take() : matched.clone();
  std::optional<std::vector<float>> ir = std::move(p.ir);
  p.ir.reset();
  Image inverted = film_core::engine::invert_image_core(p, ex::export_inversion(params, *source));
  const auto stamps = ex::export_stamps(dust, inverted.width, inverted.height);
  dev::heal_dust(inverted, stamps,
                 ir ? std::optional<std::span<const float>>(std::span<const float>(*ir)) : std::nullopt, ir_removal);
  return film_core::finish::finish_image(inverted, dev::finish_from(params));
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
