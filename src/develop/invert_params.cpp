/*
 * Ties the develop parameters and their colour samples to JSON through two compile-time tables,
 * each pairing a key string with a struct member and saying whether the key is required or has a
 * fallback. The tables feed the JSON definitions near the end, and reading the parameters out of a
 * command's arguments goes through the same mapping. Small functions at the top supply the
 * fallbacks that need a particular value. A separate function builds a starting set of parameters
 * in code, without consulting the tables.
 */
#include "develop/invert_params.hpp"

#include "record/args.hpp"
#include "record/record.hpp"

namespace app_lib::develop {

// The table below takes this function and its neighbours by name and does not call them, so it can
// stay constexpr although they return strings and curves made at run time.
std::string default_meter_border() { return "auto"; }
std::string default_meter_anchor() { return "highlight"; }
// Stands in for a missing "wb_mode" key, so changing this string changes how records without that
// key are read.
std::string wb_mode_gain() { return "gain"; }
std::string tone_mode_filmic() { return "filmic"; }
// Both end points lie on the diagonal, where output equals input: 0 gives 0 and 1 gives 1. The
// overall tone curve and the red, green and blue curves all fall back to it.
Curve identity_curve() { return Curve{{0.0F, 0.0F}, {1.0F, 1.0F}}; }

namespace {

using P = InvertParams;
using S = PointColorSample;
namespace j = record;

// Ones leave a colour unchanged when it is multiplied by them, where zeros would turn it black.
constexpr Rgb unit_rgb() { return Rgb{1.0F, 1.0F, 1.0F}; }

// All eight keys are required: a sample without "variance", say, gets no fallback from this table.
constexpr auto point_color_sample_table =
    j::record<S>("PointColorSample", j::required("hue", &S::hue), j::required("sat", &S::sat),
                 j::required("lum", &S::lum), j::required("hue_shift", &S::hue_shift),
                 j::required("sat_shift", &S::sat_shift), j::required("lum_shift", &S::lum_shift),
                 j::required("variance", &S::variance), j::required("range", &S::range));

// The quoted keys are the stored format: a member can be renamed freely if its key string stays,
// but a changed key no longer matches existing records. A key added later needs j::defaulted if
// records written without it must still be read.
constexpr auto invert_params_table = j::record<P>(
    "InvertParams",
    j::required("mode", &P::mode),
    j::required("stock", &P::stock),
    j::defaulted("base_override", &P::base_override),
    j::defaulted("d_max_override", &P::d_max_override),
    j::required("exposure", &P::exposure),
    j::required("black", &P::black),
    j::required("gamma", &P::gamma),
    j::required("auto_wb", &P::auto_wb),
    j::required("temp", &P::temp),
    j::required("tint", &P::tint),
    j::defaulted("wb_baseline", &P::wb_baseline, unit_rgb),
    j::defaulted("wb_manual", &P::wb_manual),
    j::defaulted("hdr", &P::hdr),
    j::defaulted("positive", &P::positive),
    j::defaulted("monochrome", &P::monochrome),
    j::defaulted("meter_border", &P::meter_border, default_meter_border),
    j::defaulted("meter_anchor", &P::meter_anchor, default_meter_anchor),
    j::required("contrast", &P::contrast),
    j::required("highlights", &P::highlights),
    j::required("shadows", &P::shadows),
    j::required("whites", &P::whites),
    j::required("blacks", &P::blacks),
    j::required("texture", &P::texture),
    j::required("vibrance", &P::vibrance),
    j::required("saturation", &P::saturation),
    j::defaulted("brightness", &P::brightness),
    j::defaulted("tc_highlights", &P::tc_highlights),
    j::defaulted("tc_lights", &P::tc_lights),
    j::defaulted("tc_darks", &P::tc_darks),
    j::defaulted("tc_shadows", &P::tc_shadows),
    j::defaulted("tc_curve", &P::tc_curve, identity_curve),
    j::defaulted("tc_red", &P::tc_red, identity_curve),
    j::defaulted("tc_green", &P::tc_green, identity_curve),
    j::defaulted("tc_blue", &P::tc_blue, identity_curve),
    j::defaulted("cg_sh_hue", &P::cg_sh_hue),
    j::defaulted("cg_sh_sat", &P::cg_sh_sat),
    j::defaulted("cg_sh_lum", &P::cg_sh_lum),
    j::defaulted("cg_mid_hue", &P::cg_mid_hue),
    j::defaulted("cg_mid_sat", &P::cg_mid_sat),
    j::defaulted("cg_mid_lum", &P::cg_mid_lum),
    j::defaulted("cg_hi_hue", &P::cg_hi_hue),
    j::defaulted("cg_hi_sat", &P::cg_hi_sat),
    j::defaulted("cg_hi_lum", &P::cg_hi_lum),
    j::defaulted("cg_glob_hue", &P::cg_glob_hue),
    j::defaulted("cg_glob_sat", &P::cg_glob_sat),
    j::defaulted("cg_glob_lum", &P::cg_glob_lum),
    j::defaulted("cg_blending", &P::cg_blending, j::as_initialised),
    j::defaulted("cg_balance", &P::cg_balance),
    j::defaulted("cm_red_hue", &P::cm_red_hue),
    j::defaulted("cm_red_sat", &P::cm_red_sat),
    j::defaulted("cm_red_lum", &P::cm_red_lum),
    j::defaulted("cm_orange_hue", &P::cm_orange_hue),
    j::defaulted("cm_orange_sat", &P::cm_orange_sat),
    j::defaulted("cm_orange_lum", &P::cm_orange_lum),
    j::defaulted("cm_yellow_hue", &P::cm_yellow_hue),
    j::defaulted("cm_yellow_sat", &P::cm_yellow_sat),
    j::defaulted("cm_yellow_lum", &P::cm_yellow_lum),
    j::defaulted("cm_green_hue", &P::cm_green_hue),
    j::defaulted("cm_green_sat", &P::cm_green_sat),
    j::defaulted("cm_green_lum", &P::cm_green_lum),
    j::defaulted("cm_aqua_hue", &P::cm_aqua_hue),
    j::defaulted("cm_aqua_sat", &P::cm_aqua_sat),
    j::defaulted("cm_aqua_lum", &P::cm_aqua_lum),
    j::defaulted("cm_blue_hue", &P::cm_blue_hue),
    j::defaulted("cm_blue_sat", &P::cm_blue_sat),
    j::defaulted("cm_blue_lum", &P::cm_blue_lum),
    j::defaulted("cm_purple_hue", &P::cm_purple_hue),
    j::defaulted("cm_purple_sat", &P::cm_purple_sat),
    j::defaulted("cm_purple_lum", &P::cm_purple_lum),
    j::defaulted("cm_magenta_hue", &P::cm_magenta_hue),
    j::defaulted("cm_magenta_sat", &P::cm_magenta_sat),
    j::defaulted("cm_magenta_lum", &P::cm_magenta_lum),
    j::defaulted("pc_samples", &P::pc_samples),
    j::defaulted("wb_mode", &P::wb_mode, wb_mode_gain),
    j::defaulted("tone_mode", &P::tone_mode, tone_mode_filmic),
    j::defaulted("pz_enabled", &P::pz_enabled, j::as_initialised),
    j::defaulted("pz_strength", &P::pz_strength, j::as_initialised),
    j::defaulted("pz_sh", &P::pz_sh, unit_rgb),
    j::defaulted("pz_mid", &P::pz_mid, unit_rgb),
    j::defaulted("pz_hi", &P::pz_hi, unit_rgb));

// Adding or dropping a table entry stops the build until this count is changed too. It counts
// entries in the table, not members of the struct, so a new member left out of the table goes
// unnoticed here.
static_assert(decltype(invert_params_table)::size == 80);

}  // namespace

APP_LIB_JSON_DEFINE(PointColorSample, point_color_sample_table)
APP_LIB_JSON_DEFINE(InvertParams, invert_params_table)

std::expected<InvertParams, std::string> InvertParams::from_command(const record::Args& args) {
  // The parameters sit under the "params" key, and a failure comes back as the error string, with
  // no fall back to the default parameters.
  return args.required<InvertParams>("params");
}


// Sets eight members and leaves the others, contrast and the curves among them, as default
// construction of the struct leaves them. Parsing does not start from this result, so a value
// changed here does not alter what a missing key reads as.
develop::InvertParams default_invert_params() {
  develop::InvertParams p;
  p.mode = "d";
  p.stock = "none";
  p.exposure = 0.0F;
  p.black = 0.0F;
  p.gamma = 0.4545F;  // the float nearest 0.4545, not 1/2.2
  p.auto_wb = true;
  p.temp = 5500.0F;
  p.tint = 0.0F;
  return p;
}

}  // namespace app_lib::develop
