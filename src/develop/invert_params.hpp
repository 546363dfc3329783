#pragma once
/// The edit record of one image: every setting of the conversion from scan
/// to photo. The page sends it whole as the argument `params`; the roll
/// develop flow writes it into each frame sidecar.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "record/fwd.hpp"

namespace app_lib::record {
class Args;
}

namespace app_lib::develop {

/// Red, green, blue.
using Rgb = std::array<float, 3>;
/// A point curve: [x, y] points, x and y in 0..1.
using Curve = std::vector<std::array<float, 2>>;

/// Absent values of the edit record's text and curve keys.
[[nodiscard]] std::string default_meter_border();  ///< "auto"
[[nodiscard]] std::string default_meter_anchor();  ///< "highlight"
[[nodiscard]] std::string wb_mode_gain();          ///< "gain"
[[nodiscard]] std::string tone_mode_filmic();      ///< "filmic"
[[nodiscard]] Curve identity_curve();              ///< [[0, 0], [1, 1]]

/// One point colour adjustment; every key is required.
struct PointColorSample {
  float hue = 0.0F;        ///< of the sampled colour, degrees 0..360
  float sat = 0.0F;        ///< HSL saturation of the sampled colour, 0..1
  float lum = 0.0F;        ///< HSL lightness of the sampled colour, 0..1
  float hue_shift = 0.0F;  ///< percent
  float sat_shift = 0.0F;  ///< percent
  float lum_shift = 0.0F;  ///< percent
  float variance = 0.0F;   ///< spread, -100..100 on the page
  float range = 0.0F;      ///< 0..100
  friend bool operator==(const PointColorSample&, const PointColorSample&) = default;
};

/// The complete edit record. Members are in declaration order, which is the
/// order of the array form and of the written record; each member starts at
/// the value its key takes when absent (the 16 required ones at 0 or empty).
/// Slider values marked percent are divided by 100 where they are used.
struct InvertParams {
  std::string mode;                     ///< required; "d" in every record the system makes
  std::string stock;                    ///< required; film profile, "none" when none is chosen
  std::optional<Rgb> base_override;     ///< film-base colour instead of the measured one
  std::optional<float> d_max_override;  ///< Dmax instead of the developed image's
  float exposure = 0.0F;                ///< required; stops
  float black = 0.0F;                   ///< required
  float gamma = 0.0F;                   ///< required
  bool auto_wb = false;                 ///< required
  float temp = 0.0F;                    ///< required; kelvin
  float tint = 0.0F;                    ///< required; page units (-150..150)
  Rgb wb_baseline{1.0F, 1.0F, 1.0F};
  bool wb_manual = false;
  bool hdr = false;
  bool positive = false;
  bool monochrome = false;
  std::string meter_border = default_meter_border();  ///< "auto", "include" or "exclude"
  std::string meter_anchor = default_meter_anchor();  ///< "highlight" or "midgray"
  float contrast = 0.0F;    ///< required; percent
  float highlights = 0.0F;  ///< required; percent
  float shadows = 0.0F;     ///< required; percent
  float whites = 0.0F;      ///< required; percent
  float blacks = 0.0F;      ///< required; percent
  float texture = 0.0F;     ///< required; percent
  float vibrance = 0.0F;    ///< required; percent
  float saturation = 0.0F;  ///< required; percent
  float brightness = 0.0F;
  float tc_highlights = 0.0F;
  float tc_lights = 0.0F;
  float tc_darks = 0.0F;
  float tc_shadows = 0.0F;
  Curve tc_curve = identity_curve();
  Curve tc_red = identity_curve();
  Curve tc_green = identity_curve();
  Curve tc_blue = identity_curve();
  float cg_sh_hue = 0.0F;
  float cg_sh_sat = 0.0F;
  float cg_sh_lum = 0.0F;
  float cg_mid_hue = 0.0F;
  float cg_mid_sat = 0.0F;
  float cg_mid_lum = 0.0F;
  float cg_hi_hue = 0.0F;
  float cg_hi_sat = 0.0F;
  float cg_hi_lum = 0.0F;
  float cg_glob_hue = 0.0F;
  float cg_glob_sat = 0.0F;
  float cg_glob_lum = 0.0F;
  float cg_blending = 50.0F;  ///< percent, 0..100
  float cg_balance = 0.0F;
  float cm_red_hue = 0.0F;
  float cm_red_sat = 0.0F;
  float cm_red_lum = 0.0F;
  float cm_orange_hue = 0.0F;
  float cm_orange_sat = 0.0F;
  float cm_orange_lum = 0.0F;
  float cm_yellow_hue = 0.0F;
  float cm_yellow_sat = 0.0F;
  float cm_yellow_lum = 0.0F;
  float cm_green_hue = 0.0F;
  float cm_green_sat = 0.0F;
  float cm_green_lum = 0.0F;
  float cm_aqua_hue = 0.0F;
  float cm_aqua_sat = 0.0F;
  float cm_aqua_lum = 0.0F;
  float cm_blue_hue = 0.0F;
  float cm_blue_sat = 0.0F;
  float cm_blue_lum = 0.0F;
  float cm_purple_hue = 0.0F;
  float cm_purple_sat = 0.0F;
  float cm_purple_lum = 0.0F;
  float cm_magenta_hue = 0.0F;
  float cm_magenta_sat = 0.0F;
  float cm_magenta_lum = 0.0F;
  std::vector<PointColorSample> pc_samples;
  std::string wb_mode = wb_mode_gain();        ///< "gain" or "subtractive"
  std::string tone_mode = tone_mode_filmic();  ///< the page's new records carry "faithful"
  bool pz_enabled = true;
  float pz_strength = 0.7F;  ///< 0..1
  Rgb pz_sh{1.0F, 1.0F, 1.0F};
  Rgb pz_mid{1.0F, 1.0F, 1.0F};
  Rgb pz_hi{1.0F, 1.0F, 1.0F};

  /// Reads the record from the command argument `params`; the error is the
  /// complete sentence for the page.
  [[nodiscard]] static std::expected<InvertParams, std::string> from_command(const record::Args& args);

  friend bool operator==(const InvertParams&, const InvertParams&) = default;
};

APP_LIB_JSON_RECORD(PointColorSample);
APP_LIB_JSON_RECORD(InvertParams);


/// The edit record of an image that has no edits yet.
[[nodiscard]] develop::InvertParams default_invert_params();

}  // namespace app_lib::develop
