// The full-resolution pass into a kept buffer: it is used as it is, not
// cleared, so the pass must write every pixel of it. A buffer full of NaNs
// and stray values gives the same picture as a fresh one, down each road of
// the pass (plain, cut with brush and infrared healing, the texture pass,
// black-and-white luma).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "develop/full_pass.hpp"
#include "develop/render_settings.hpp"
#include "geometry/convert.hpp"
#include "scans.hpp"

namespace {

namespace dev = app_lib::develop;
using film_core::image::Image;
using film_core::image::Rgb;

TEST(FullPassKeptBuffer, AKeptBufferGivesThePictureAFreshOneGives) {
  // Wide enough (above 1.5 times the grain edge) that the grain is matched.
  const Image scan = develop_test::negative_scan(4000, 150);
  const std::vector<film_core::dust::Stamp> stamps{{300.0F, 40.0F, 6.0F}, {1700.0F, 90.0F, 4.0F}};
  struct Case {
    const char* name;
    bool cut_and_healed;
    float texture;
    bool luma;
  };
  const std::vector<Case> cases = {
      {"whole scan", false, 0.0F, false},
      {"cut, brush and infrared healing", true, 0.0F, false},
      {"texture pass", false, -40.0F, false},
      {"cut and healed, black-and-white luma", true, 0.0F, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev::InvertParams params = dev::default_invert_params();
    params.texture = c.texture;
    dev::FullPass pass;
    pass.scan = &scan;
    pass.grain_edge = 1280;
    pass.inversion = dev::inversion_from(params, {0.8F, 0.5F, 0.3F}, 1.6F, {1.0F, 1.02F, 0.97F});
    pass.finish = dev::finish_from(params);
    pass.luma = c.luma;
    if (c.cut_and_healed) {
      pass.crop = app_lib::geometry::crop_px({0.05, 0.1, 0.9, 0.8}, scan.width, scan.height);
      pass.stamps = stamps;
      pass.ir_removal = {true, 50.0F};
    }
    const Image fresh = dev::render_full(pass);

    // A buffer larger than the picture, left by some other picture.
    film_core::parallel::BufferPool<Rgb> kept(std::size_t{64} << 20, 1);
    std::vector<Rgb> stale(scan.pixel_count(), Rgb{std::nanf(""), 7.0F, -3.0F});
    kept.give_back(std::move(stale));
    pass.picture_buffers = &kept;
    const Image got = dev::render_full(pass);

    ASSERT_EQ(got.width, fresh.width);
    ASSERT_EQ(got.height, fresh.height);
    ASSERT_EQ(got.pixels.size(), fresh.pixels.size());
    EXPECT_EQ(std::memcmp(got.pixels.data(), fresh.pixels.data(), fresh.pixels.size() * sizeof(Rgb)), 0);
    EXPECT_EQ(kept.kept_bytes(), 0U) << "the picture is made in the kept buffer";
  }
}

}  // namespace
