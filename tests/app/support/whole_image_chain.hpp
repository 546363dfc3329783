#pragma once
// The full-resolution render as it ran before it became one pass over bands
// of rows: every step over the whole picture, one after another, in the
// picture's own storage where the step allows it. The reference the band pass is held to, in the tests
// (bit for bit) and in the benchmarks (time and memory, in the same run).

#include <optional>
#include <span>
#include <vector>

#include "develop/render_settings.hpp"
#include "export/full_res.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "geometry/convert.hpp"
#include "geometry/picture.hpp"

namespace test_support {

/// Grain of the `grain_edge` preview, geometry, inversion, brush strokes
/// (as the export places them) and infrared defects healed, finishing, and
/// the luma of black-and-white film.
inline film_core::image::Image whole_image_render(const film_core::image::Image& scan, std::uint32_t grain_edge,
                                                  const app_lib::geometry::PictureGeometry& geometry,
                                                  const film_core::engine::InversionParams& inversion,
                                                  const film_core::finish::FinishParams& finish,
                                                  std::span<const app_lib::geometry::DustStroke> dust,
                                                  const app_lib::geometry::IrRemoval& ir_removal, bool luma) {
  namespace geo = app_lib::geometry;
  film_core::image::Image matched = geo::convert::match_proxy_noise(scan, grain_edge);
  geo::MaybeOwned picture = geo::picture_of(matched, geometry);
  film_core::image::Image p = picture.owned() ? std::move(picture).take() : std::move(matched);
  std::optional<std::vector<float>> ir = std::move(p.ir);
  p.ir.reset();
  film_core::image::Image inverted = film_core::engine::invert_image_core(std::move(p), inversion);
  const auto stamps = app_lib::export_::export_stamps(dust, inverted.width, inverted.height);
  app_lib::develop::heal_dust(inverted, stamps,
                              ir ? std::optional<std::span<const float>>(std::span<const float>(*ir)) : std::nullopt,
                              ir_removal);
  film_core::image::Image out = film_core::finish::finish_image(std::move(inverted), finish);
  if (luma) {
    for (auto& px : out.pixels) {
      const float y = 0.2126F * px[0] + 0.7152F * px[1] + 0.0722F * px[2];
      px = {y, y, y};
    }
  }
  return out;
}

}  // namespace test_support
