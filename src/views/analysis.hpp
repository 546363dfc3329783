#pragma once
/// The measurements the page asks of the image being edited: its density
/// range (Dmax), an automatic exposure, and the white-balance analyses
/// (automatic temperature and tint, per-zone gains, a tint refined on the
/// neutral pixels of the finished render, and a picked grey point).
/// Synchronous commands; they read one resident developed image and store
/// nothing.

#include <array>

#include "film_core/image.hpp"
#include "develop/invert_params.hpp"
#include "record/fwd.hpp"
#include "develop/white_balance.hpp"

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

/// Answer of "per_zone_wb": shadow, mid-tone and highlight gains.
struct PerZoneWbResult {
  std::array<float, 3> sh{1.0F, 1.0F, 1.0F};
  std::array<float, 3> mid{1.0F, 1.0F, 1.0F};
  std::array<float, 3> hi{1.0F, 1.0F, 1.0F};
};

APP_LIB_JSON_RECORD(Analysis);
APP_LIB_JSON_RECORD(AutoBrightness);
APP_LIB_JSON_RECORD(PerZoneWbResult);

/// "analyze", "auto_brightness", "analyze_white_point", "as_shot_wb",
/// "per_zone_wb", "neutral_tint" and "gray_point_wb".
void register_analysis_commands(shell::Router& router);

}  // namespace app_lib::views
