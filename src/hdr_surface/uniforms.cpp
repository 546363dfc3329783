/*
 * Flattens finish settings, inversion values and preview geometry into one zero-filled byte block,
 * and quantises three tone curves into the lookup table. resolve_surface_uniforms first takes the
 * developed values out of the session; build_uniforms then works from its arguments alone. Fields
 * are written through the put helpers at the header's offsets, so a changed offset moves the bytes
 * the shader must read. The clip switches travel as one word that pack_clip builds and
 * build_uniforms takes apart again, so both must agree on the bits.
 */
#include "hdr_surface/uniforms.hpp"

#include <algorithm>
#include <cmath>

#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "develop/session.hpp"
#include "film_core/wb.hpp"
#include "util/try.hpp"

namespace app_lib::hdr_surface {

namespace {

// Fills a 16-byte slot: three floats and a zero in the fourth place. cg_sh_off at 48 thus covers
// bytes 48 to 63, and a field placed at offset 60 would be wiped by this call.
void put3(UniformBlock& b, std::size_t at, const std::array<float, 3>& v) {
  put_f32(b, at, v[0]);
  put_f32(b, at + 4, v[1]);
  put_f32(b, at + 8, v[2]);
  put_f32(b, at + 12, 0.0F);
}

// Packs the eight floats 4 bytes apart with no padding, so cm_hue at 140 ends just before cm_sat
// at 172.
void put8(UniformBlock& b, std::size_t at, const std::array<float, 8>& v) {
  for (std::size_t i = 0; i < 8; ++i) {
    put_f32(b, at + 4 * i, v[i]);
  }
}

// Each row or column takes a padded 16-byte slot, 48 bytes in all: m_pre at 624 runs up to m_post
// at 672.
void identity3x3(UniformBlock& b, std::size_t at) {
  put3(b, at, {1.0F, 0.0F, 0.0F});
  put3(b, at + 16, {0.0F, 1.0F, 0.0F});
  put3(b, at + 32, {0.0F, 0.0F, 1.0F});
}

}  // namespace

std::uint32_t pack_clip(const geometry::ClipArg& clip) noexcept {
  return (clip.high ? 1U : 0U) | (clip.low ? 1U << 8 : 0U) | (clip.strict ? 1U << 16 : 0U);
}

std::uint8_t lut_byte(float v) noexcept {
  // The negated test also catches NaN, which must not reach the integer cast below.
  if (!(v > 0.0F)) {
    return 0;
  }
  // Capping at 1 first keeps the product within a byte; 0.5 gives 127.5 and rounds to 128.
  return static_cast<std::uint8_t>(std::round(std::min(v, 1.0F) * 255.0F));
}

Resolved build_uniforms(const develop::InvertParams& params, const DevelopedValues& developed,
                        const geometry::ViewSpec& view, std::uint32_t clip, const geometry::GeomArg& geom) {
  const film_core::finish::FinishParams fp = develop::finish_from(params);
  Resolved r;
  UniformBlock& b = r.block;
  // Fields without a write below, such as hi_recovery and reserved1, and gaps such as bytes 36 to
  // 39 keep this zero.
  b.fill(0);
  put_f32(b, off::contrast, fp.contrast);
  put_f32(b, off::highlights, fp.highlights);
  put_f32(b, off::shadows, fp.shadows);
  put_f32(b, off::whites, fp.whites);
  put_f32(b, off::blacks, fp.blacks);
  put_f32(b, off::texture, fp.texture);
  put_f32(b, off::vibrance, fp.vibrance);
  put_f32(b, off::saturation, fp.saturation);
  put_f32(b, off::brightness, fp.brightness);
  // The size of one output pixel in 0..1 coordinates. A zero width or height counts as 1, which
  // avoids a division by zero.
  put_f32(b, off::texel, 1.0F / static_cast<float>(std::max<std::uint32_t>(view.out_w, 1)));
  put_f32(b, off::texel + 4, 1.0F / static_cast<float>(std::max<std::uint32_t>(view.out_h, 1)));
  const auto& g = fp.grade;
  put3(b, off::cg_sh_off, g.sh_off);
  put3(b, off::cg_mid_off, g.mid_off);
  put3(b, off::cg_hi_off, g.hi_off);
  put3(b, off::cg_glob_off, g.glob_off);
  put_f32(b, off::cg_sh_lum, g.sh_lum);
  put_f32(b, off::cg_mid_lum, g.mid_lum);
  put_f32(b, off::cg_hi_lum, g.hi_lum);
  put_f32(b, off::cg_glob_lum, g.glob_lum);
  put_f32(b, off::cg_sh_edge, g.sh_edge);
  put_f32(b, off::cg_hi_edge, g.hi_edge);
  put_f32(b, off::cg_soft, g.soft);
  put8(b, off::cm_hue, fp.cm_hue);
  put8(b, off::cm_sat, fp.cm_sat);
  put8(b, off::cm_lum, fp.cm_lum);
  // Each point colour array has room for eight floats. A ninth hue would land at 240 + 32 = 272,
  // the start of pc_sat, so further entries are dropped.
  const std::size_t n = std::min<std::size_t>(fp.point_colors.size(), 8);
  put_i32(b, off::pc_count, static_cast<std::int32_t>(n));
  // One array per property rather than one record per colour: the saturation of colour 2 goes to
  // 272 + 8 = 280. Slots from n upwards stay zero.
  for (std::size_t k = 0; k < n; ++k) {
    const auto& pc = fp.point_colors[k];
    put_f32(b, off::pc_hue + 4 * k, pc.hue);
    put_f32(b, off::pc_sat + 4 * k, pc.sat);
    put_f32(b, off::pc_lum + 4 * k, pc.lum);
    put_f32(b, off::pc_hue_shift + 4 * k, pc.hue_shift);
    put_f32(b, off::pc_sat_shift + 4 * k, pc.sat_shift);
    put_f32(b, off::pc_lum_shift + 4 * k, pc.lum_shift);
    put_f32(b, off::pc_variance + 4 * k, pc.variance);
    put_f32(b, off::pc_range + 4 * k, pc.range);
  }
  put_i32(b, off::pz_enabled, fp.per_zone.enabled ? 1 : 0);
  put3(b, off::pz_sh, fp.per_zone.sh);
  put3(b, off::pz_mid, fp.per_zone.mid);
  put3(b, off::pz_hi, fp.per_zone.hi);
  // Unpacks the bits set by pack_clip into floats: 65537 (bits 0 and 16) gives high 1, low 0,
  // strict 1.
  put_f32(b, off::clip_high_on, (clip & 1U) != 0 ? 1.0F : 0.0F);
  put_f32(b, off::clip_low_on, (clip & (1U << 8)) != 0 ? 1.0F : 0.0F);
  put_f32(b, off::clip_strict, (clip & (1U << 16)) != 0 ? 1.0F : 0.0F);
  put_f32(b, off::reserved0, 0.0F);
  put_i32(b, off::finish_mode, 0);
  put_f32(b, off::finalize_body, params.positive ? 0.0F : 1.0F);

  // The invert part: the values of the CPU render's inversion.
  put3(b, off::base, params.base_override.value_or(developed.base));
  // The white balance is the product, per channel, of the baseline gains and the gains for
  // temperature and tint, so a baseline of 1 leaves the latter unchanged.
  const auto kelvin = film_core::wb::wb_from_kelvin(params.temp, params.tint / film_core::wb::TINT_SCALE);
  put3(b, off::wb, {params.wb_baseline[0] * kelvin[0], params.wb_baseline[1] * kelvin[1],
                    params.wb_baseline[2] * kelvin[2]});
  // Identity matrices, an exposure of 1 and a black of 0 are neutral constants here; the exposure
  // of the edit goes into print_exposure instead.
  identity3x3(b, off::m_pre);
  identity3x3(b, off::m_post);
  put_f32(b, off::exposure, 1.0F);
  put_f32(b, off::black, 0.0F);
  put_f32(b, off::gamma, develop::DISPLAY_GAMMA);
  // An override in the edit record wins over the measured value, as it does for the base above.
  put_f32(b, off::d_max, params.d_max_override.value_or(developed.d_max));
  // Exposure is in stops: 1 doubles, 0 gives a factor of 1 and -1 halves.
  put_f32(b, off::print_exposure, std::exp2(params.exposure));
  put_i32(b, off::mode, 3);
  put_i32(b, off::raw, view.raw ? 1 : 0);
  put_i32(b, off::positive, params.positive ? 1 : 0);
  // Only the exact text "subtractive" selects 1; other values give 0.
  put_i32(b, off::wb_mode, params.wb_mode == "subtractive" ? 1 : 0);
  put_i32(b, off::tone_mode, 1);
  put3(b, off::cam_balance, developed.balance);

  // The geometry part, narrowed to singles.
  const auto f = [](double v) { return static_cast<float>(v); };
  // Pairs are packed without padding, so put3 would not fit here: crop_off takes 800 and 804, and
  // crop_scale follows at 808.
  put_f32(b, off::crop_off, f(geom.crop_off[0]));
  put_f32(b, off::crop_off + 4, f(geom.crop_off[1]));
  put_f32(b, off::crop_scale, f(geom.crop_scale[0]));
  put_f32(b, off::crop_scale + 4, f(geom.crop_scale[1]));
  put_f32(b, off::angle, f(geom.angle));
  put_f32(b, off::aspect, f(geom.aspect));
  for (std::size_t i = 0; i < 4; ++i) {
    put_f32(b, off::orient + 4 * i, f(geom.orient[i]));
  }
  put_f32(b, off::view_off, f(geom.view_off[0]));
  put_f32(b, off::view_off + 4, f(geom.view_off[1]));
  put_f32(b, off::view_scale, f(geom.view_scale[0]));
  put_f32(b, off::view_scale + 4, f(geom.view_scale[1]));

  r.lut.resize(LUT_SIZE);
  // Interleaves the three separate curves into four-byte texels with an opaque alpha: entry 10
  // fills bytes 40 to 43.
  for (std::size_t i = 0; i < 256; ++i) {
    r.lut[4 * i] = lut_byte(fp.luts[0][i]);
    r.lut[4 * i + 1] = lut_byte(fp.luts[1][i]);
    r.lut[4 * i + 2] = lut_byte(fp.luts[2][i]);
    r.lut[4 * i + 3] = 255;
  }
  return r;
}

std::expected<Resolved, std::string> resolve_surface_uniforms(develop::Session& session, const std::string& id,
                                                              const develop::InvertParams& params,
                                                              const geometry::ViewSpec& view, std::uint32_t clip,
                                                              const geometry::GeomArg& geom) {
  // The callback returns copies, so no reference to the session's image is held while the block is
  // built. A failure here returns before any block exists.
  APP_TRY(values, develop::resident_developed(session, id, [](develop::CachedImage&, develop::Developed& d) {
    return DevelopedValues{d.base, d.measured.d_max, d.measured.balance};
  }));
  return build_uniforms(params, *values, view, clip, geom);
}

}  // namespace app_lib::hdr_surface
