#pragma once
/// What every automatic measurement shares: the inversion an analysis renders
/// with, the metering mask that leaves the film border out, and the exposure
/// search that meets a brightness target. Pure functions; none fails.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "film_core/engine.hpp"
#include "film_core/image.hpp"
#include "develop/invert_params.hpp"

namespace app_lib::develop {

/// The inversion of an analysis: `base` as given, Dmax from the record's
/// override or `fallback_d_max`, the record's white balance, 2^exposure,
/// neutral channel balance, Faithful tone. Callers change what their
/// measurement differs in (white balance, print exposure).
[[nodiscard]] film_core::engine::InversionParams analysis_inversion(const develop::InvertParams& params,
                                                                    const std::array<float, 3>& base,
                                                                    float fallback_d_max);

/// The picture of a scan without its border, for measuring: the 512-pixel
/// analysis copy and one byte per copy pixel, 1 = picture.
struct MeterMask {
  film_core::image::Image copy;
  std::vector<std::uint8_t> mask;
};

/// The metering mask `meter_border` asks for: none for "include"; for
/// "exclude" whenever a border was found; otherwise ("auto") only a border
/// found with confidence at least 0.45 covering 2%..60% of the frame.
[[nodiscard]] std::optional<MeterMask> meter_mask(const film_core::image::Image& img, const std::array<float, 3>& base,
                                                  bool positive, std::string_view meter_border);

/// The exposure (EV, a multiple of 0.01 in -5..5.5) at which the finished
/// render of `img` meets the record's metering anchor: the median at 0.46
/// ("midgray"), or else the 90th percentile at 0.8 lifted by up to 1.5 EV
/// when the median asks for more. Pixels whose mask byte has bit 0 clear are
/// left out (pixels beyond a short mask count). A black image gives 0.
[[nodiscard]] float auto_brightness_value(const film_core::image::Image& img, const develop::InvertParams& params,
                                          const std::array<float, 3>& base,
                                          std::optional<std::span<const std::uint8_t>> mask, float fallback_d_max);

}  // namespace app_lib::develop
