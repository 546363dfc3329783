#pragma once
/// The measurements the page asks of the image being edited: its density
/// range (Dmax), an automatic exposure, and the white-balance analyses
/// (automatic temperature and tint, per-zone gains, a tint refined on the
/// neutral pixels of the finished render, and a picked grey point).
/// Synchronous commands; they read one resident developed image and store
/// nothing.

#include <array>
#include <functional>

#include "film_core/image.hpp"
#include "develop/invert_params.hpp"
#include "record/fwd.hpp"

namespace app_lib::shell {
class Router;
}

namespace app_lib::views {

using film_core::image::Image;

/// Answer of "analyze" and "analyze_white_point".
struct Analysis {
  float d_max = 1.0F;
};

/// Answer of "auto_brightness": EV, a multiple of 0.01.
struct AutoBrightness {
  float exposure = 0.0F;
};

/// Answer of "as_shot_wb" and "gray_point_wb": kelvin, tint (-150..150) and
/// the gains of that white balance (without the record's baseline).
struct AsShotWb {
  float temp = 5500.0F;
  float tint = 0.0F;
  std::array<float, 3> gains{1.0F, 1.0F, 1.0F};
};

/// Answer of "per_zone_wb": shadow, mid-tone and highlight gains.
struct PerZoneWbResult {
  std::array<float, 3> sh{1.0F, 1.0F, 1.0F};
  std::array<float, 3> mid{1.0F, 1.0F, 1.0F};
  std::array<float, 3> hi{1.0F, 1.0F, 1.0F};
};

APP_LIB_JSON_RECORD(Analysis);
APP_LIB_JSON_RECORD(AutoBrightness);
APP_LIB_JSON_RECORD(AsShotWb);
APP_LIB_JSON_RECORD(PerZoneWbResult);

/// The green-magenta cast of a finished render's near-neutral pixels (spread
/// below 0.15, mean 0.3..0.92): mean of (R + B) / 2 - G over them (positive
/// is magenta), and their share of all pixels; (0, 0) without any.
struct NeutralCast {
  double cast = 0.0;
  double fraction = 0.0;
};
[[nodiscard]] NeutralCast neutral_cast(const Image& finished);

/// Renders the record with its tint replaced by a candidate, finished.
using TintRenderer = std::function<Image(const develop::InvertParams&)>;

/// The tint (-150..150) that brings the neutral cast of the render to zero,
/// searched within 40 of the record's tint and moved 0.8 of the way there;
/// the record's tint when too few pixels are neutral or the cast is already
/// below 0.005. At most 15 renders.
[[nodiscard]] float refine_tint_on_neutrals(const develop::InvertParams& params, const TintRenderer& render);

/// The white balance that makes the picked colour `rgb` neutral, replacing
/// the record's current one.
[[nodiscard]] AsShotWb gray_point_wb(const develop::InvertParams& params, const std::array<float, 3>& rgb);

/// "analyze", "auto_brightness", "analyze_white_point", "as_shot_wb",
/// "per_zone_wb", "neutral_tint" and "gray_point_wb".
void register_analysis_commands(shell::Router& router);

}  // namespace app_lib::views
