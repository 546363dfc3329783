#pragma once
/// The two inputs of the surface's shader program, resolved from an edit
/// record: the 864-byte little-endian uniform block, written byte by byte at
/// fixed offsets (never through a C++ struct, whose layout the compiler
/// chooses), and the 256-texel RGBA8 tone lookup table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "develop/invert_params.hpp"
#include "film_core/finish.hpp"
#include "geometry/arg_records.hpp"

namespace app_lib::develop {
class Session;
}

namespace app_lib::hdr_surface {

inline constexpr std::size_t UNIFORMS_SIZE = 864;
inline constexpr std::size_t LUT_SIZE = 1024;

using UniformBlock = std::array<std::uint8_t, UNIFORMS_SIZE>;

/// Offsets of the fields in the block.
namespace off {
inline constexpr std::size_t contrast = 0, highlights = 4, shadows = 8, whites = 12, blacks = 16, texture = 20,
                             vibrance = 24, saturation = 28, brightness = 32, texel = 40, cg_sh_off = 48,
                             cg_mid_off = 64, cg_hi_off = 80, cg_glob_off = 96, cg_sh_lum = 112, cg_mid_lum = 116,
                             cg_hi_lum = 120, cg_glob_lum = 124, cg_sh_edge = 128, cg_hi_edge = 132, cg_soft = 136,
                             cm_hue = 140, cm_sat = 172, cm_lum = 204, pc_count = 236, pc_hue = 240, pc_sat = 272,
                             pc_lum = 304, pc_hue_shift = 336, pc_sat_shift = 368, pc_lum_shift = 400,
                             pc_variance = 432, pc_range = 464, pz_enabled = 496, pz_sh = 512, pz_mid = 528,
                             pz_hi = 544, clip_high_on = 560, clip_low_on = 564, clip_strict = 568, reserved0 = 572,
                             finish_mode = 576, finalize_body = 580, base = 592, wb = 608, m_pre = 624, m_post = 672,
                             exposure = 720, black = 724, gamma = 728, d_max = 732, print_exposure = 736,
                             reserved1 = 740, reserved2 = 744, mode = 748, raw = 752, positive = 756, wb_mode = 760,
                             tone_mode = 764, hi_recovery = 768, lo_recovery = 772, cam_balance = 784,
                             crop_off = 800, crop_scale = 808, angle = 816, aspect = 820, orient = 824,
                             view_off = 840, view_scale = 848;
}  // namespace off

/// Little-endian reads and writes at an offset of the block.
inline void put_f32(UniformBlock& b, std::size_t at, float v) {
  std::uint32_t u = 0;
  std::memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
}
inline void put_i32(UniformBlock& b, std::size_t at, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
}
[[nodiscard]] inline float f32_at(const UniformBlock& b, std::size_t at) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) {
    u |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  }
  float v = 0.0F;
  std::memcpy(&v, &u, 4);
  return v;
}
[[nodiscard]] inline std::int32_t i32_at(const UniformBlock& b, std::size_t at) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) {
    u |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  }
  return static_cast<std::int32_t>(u);
}

/// The clip switches in one word: high in bit 0, low in bit 8, strict in bit 16.
[[nodiscard]] std::uint32_t pack_clip(const geometry::ClipArg& clip) noexcept;

/// What the block takes from the developed image.
struct DevelopedValues {
  std::array<float, 3> base{1.0F, 1.0F, 1.0F};
  float d_max = 1.5F;
  std::array<float, 3> balance{1.0F, 1.0F, 1.0F};
};

struct Resolved {
  UniformBlock block{};
  std::vector<std::uint8_t> lut;
};

/// The block and table for an edit record, a view's output size and raw
/// flag, the clip word and the preview geometry.
[[nodiscard]] Resolved build_uniforms(const develop::InvertParams& params, const DevelopedValues& developed,
                                      const geometry::ViewSpec& view, std::uint32_t clip,
                                      const geometry::GeomArg& geom);

/// A tone-curve value as a lookup byte: clamp to 0..1, times 255, rounded
/// half away from zero (NaN gives 0).
[[nodiscard]] std::uint8_t lut_byte(float v) noexcept;

/// `ensure_resident`, the developed values copied under the image-map lock,
/// then `build_uniforms`. Errors: the residency texts, "unknown image id",
/// "not developed".
[[nodiscard]] std::expected<Resolved, std::string> resolve_surface_uniforms(develop::Session& session,
                                                                            const std::string& id,
                                                                            const develop::InvertParams& params,
                                                                            const geometry::ViewSpec& view,
                                                                            std::uint32_t clip,
                                                                            const geometry::GeomArg& geom);

}  // namespace app_lib::hdr_surface
