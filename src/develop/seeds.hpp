#pragma once
/// The seeds of the automatic conversion: measurements of a scan that fill
/// the automatic values of a fresh edit record (frame, Dmax, white balance,
/// exposure, per-zone white balance). Pure functions that never fail.
///
/// Every seed that takes a film base writes the record's base override into
/// it before measuring, so a caller that hands one base to several seeds
/// sees the override after the first. The record's Dmax override replaces
/// the fallback Dmax in every inversion.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "film_core/calibrate.hpp"
#include "film_core/image.hpp"
#include "film_core/rect.hpp"
#include "develop/invert_params.hpp"

namespace app_lib::develop {

/// A white balance as the edit record holds it: kelvin and tint (-150..150).
struct TempTint {
  float temp = 5500.0F;
  float tint = 0.0F;
  friend bool operator==(const TempTint&, const TempTint&) = default;
};

/// The film frame of a scan, normalised, found on its 320-pixel copy (made
/// through a 2560-pixel one, as the working image would be); none when no
/// frame is found.
[[nodiscard]] std::optional<film_core::autocrop::CropRect> film_area(const film_core::image::Image& img);

/// The Dmax (1..4) inside the detected frame, or over the whole image when
/// none is found.
[[nodiscard]] float develop_dmax(const film_core::image::Image& img, const std::array<float, 3>& base);
/// `develop_dmax` given the frame already found on the image's 320-pixel
/// copy (`detect_film_frame_crop` of `proxy(img, FRAME_DETECT_EDGE)`).
[[nodiscard]] float develop_dmax(const film_core::image::Image& img, const std::array<float, 3>& base,
                                 const std::optional<film_core::autocrop::CropRect>& frame);

/// The automatic white balance of the finalised inversion with neutral gains
/// at the record's exposure, measured at strength 0.7 over the masked pixels
/// (every pixel without a mask). Ignores the record's temperature, tint and
/// baseline.
[[nodiscard]] TempTint auto_seed_wb(const film_core::image::Image& img, const develop::InvertParams& params,
                                    std::array<float, 3>& base, std::optional<std::span<const std::uint8_t>> mask,
                                    float fallback_d_max);

/// `auto_seed_wb` under the record's metering mask (on the 512-pixel copy
/// when the border is left out).
[[nodiscard]] TempTint seed_wb(const film_core::image::Image& img, const develop::InvertParams& params,
                               std::array<float, 3>& base, float fallback_d_max);

/// The automatic exposure (EV, a multiple of 0.01) under the record's
/// metering mask and white balance. Ignores the record's exposure.
[[nodiscard]] float seed_exposure(const film_core::image::Image& img, const develop::InvertParams& params,
                                  std::array<float, 3>& base, float fallback_d_max);

/// The per-zone white-balance gains of the inversion under the record's
/// white balance and exposure, at the record's strength, under its metering
/// mask.
[[nodiscard]] film_core::calibrate::ZoneGains seed_per_zone(const film_core::image::Image& img,
                                                            const develop::InvertParams& params,
                                                            std::array<float, 3>& base, float fallback_d_max);

}  // namespace app_lib::develop
