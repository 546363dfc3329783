/*
 * Measures a scan to get starting values for its edit. The frame and density range are read from
 * the scan itself, while the white balance and exposure seeds choose the pixels to meter and then
 * measure a conversion made with the film base. When a metering mask exists, the image stored
 * beside it replaces the scan, so the two must travel together. The base is both input and output,
 * and its override has to be settled before the mask is made.
 */
#include "develop/seeds.hpp"

#include <cmath>

#include "geometry/arg_records.hpp"
#include "develop/image_sizes.hpp"
#include "develop/metering.hpp"
#include "geometry/convert.hpp"
#include "film_core/autocrop.hpp"
#include "film_core/engine.hpp"
#include "film_core/wb.hpp"

namespace app_lib::develop {

namespace {

using film_core::image::Image;

void apply_override(const develop::InvertParams& params, std::array<float, 3>& base) {
  if (params.base_override) {
    base = *params.base_override;
  }
}

// The span views the mask without copying it, so `m` must outlive it; the callers keep `m` in a
// local until the measurement returns.
std::optional<std::span<const std::uint8_t>> mask_of(const std::optional<MeterMask>& m) {
  if (!m) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(m->mask);
}

}  // namespace

std::optional<film_core::autocrop::CropRect> film_area(const Image& img) {
  // Reducing in two steps gives other pixels than one direct reduction, so merging the calls could
  // shift the detected frame.
  const Image small = geometry::convert::proxy(geometry::convert::proxy(img, WORKING_EDGE), FRAME_DETECT_EDGE);
  return film_core::autocrop::detect_film_frame_crop(small);
}

float develop_dmax(const Image& img, const std::array<float, 3>& base) {
  return develop_dmax(img, base,
                      film_core::autocrop::detect_film_frame_crop(geometry::convert::proxy(img, FRAME_DETECT_EDGE)));
}

float develop_dmax(const Image& img, const std::array<float, 3>& base,
                   const std::optional<film_core::autocrop::CropRect>& frame) {
  std::optional<film_core::calibrate::SampleRect> rect;
  if (frame) {
    // The frame is in fractions, so one found on a small copy fits this image too: an x of 0.1 on
    // a 2560-pixel width lands near column 256.
    rect = geometry::crop_px({frame->x, frame->y, frame->w, frame->h}, img.width, img.height);
  }
  return film_core::calibrate::sample_dmax_spread(img, base, rect).dmax;
}

TempTint auto_seed_wb(const Image& img, const develop::InvertParams& params, std::array<float, 3>& base,
                      std::optional<std::span<const std::uint8_t>> mask, float fallback_d_max) {
  apply_override(params, base);
  auto settings = analysis_inversion(params, base, fallback_d_max);
  // Has to follow `analysis_inversion`, whose gains it replaces. With other gains left in, the
  // measurement would give only the correction still needed on top of them.
  settings.wb = {1.0F, 1.0F, 1.0F};
  const Image inverted = film_core::engine::invert_image(img, settings);
  const auto gains =
      film_core::calibrate::auto_wb_gains_strength_masked(inverted, mask.value_or(std::span<const std::uint8_t>{}), 0.7F);
  const auto cct = film_core::wb::gains_to_cct(gains);
  return {cct.kelvin, cct.tint * film_core::wb::TINT_SCALE};
}

TempTint seed_wb(const Image& img, const develop::InvertParams& params, std::array<float, 3>& base,
                 float fallback_d_max) {
  // Resolved into a local because `auto_seed_wb` writes the override into `base` itself; the mask
  // is still made with the same base as the inversion.
  const std::array<float, 3> b = params.base_override.value_or(base);
  const auto m = meter_mask(img, b, params.positive, params.meter_border);
  if (m) {
    return auto_seed_wb(m->copy, params, base, mask_of(m), fallback_d_max);
  }
  return auto_seed_wb(img, params, base, std::nullopt, fallback_d_max);
}

float seed_exposure(const Image& img, const develop::InvertParams& params, std::array<float, 3>& base,
                    float fallback_d_max) {
  // Comes first so that the mask and the brightness measurement see the same base.
  apply_override(params, base);
  const auto m = meter_mask(img, base, params.positive, params.meter_border);
  if (m) {
    return auto_brightness_value(m->copy, params, base, mask_of(m), fallback_d_max);
  }
  return auto_brightness_value(img, params, base, std::nullopt, fallback_d_max);
}

film_core::calibrate::ZoneGains seed_per_zone(const Image& img, const develop::InvertParams& params,
                                              std::array<float, 3>& base, float fallback_d_max) {
  apply_override(params, base);
  const auto m = meter_mask(img, base, params.positive, params.meter_border);
  const auto settings = analysis_inversion(params, base, fallback_d_max);
  // Image and mask are chosen by the same test, here and in the next call, because the mask
  // describes the pixels of `m->copy` and not those of the scan.
  const Image inverted = film_core::engine::invert_image(m ? m->copy : img, settings);
  return film_core::calibrate::per_zone_wb_gains(inverted, m ? std::span<const std::uint8_t>(m->mask)
                                                             : std::span<const std::uint8_t>{},
                                                 params.pz_strength);
}

}  // namespace app_lib::develop
