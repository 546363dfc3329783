#pragma once
// Per-call constants of the finishing chain, computed once from FinishParams
// so that the image loops and the single-pixel entries run the same numbers.

#include <array>
#include <cstddef>
#include <cstdint>

#include "film_core/finish.hpp"

namespace film_core::finish::detail {

/// x^a on 0 <= x < 64 for the saturation step: 2^(a (e - 127)) looked up by
/// the biased exponent e of x (0 for zero and subnormals), times m^a of its
/// mantissa m in [1, 2) written 1 + (m - 1) Q(2m - 3), Q the Chebyshev
/// interpolant of degree 7 of (m^a - 1) / (m - 1): a power of two gets its
/// table entry exactly, so 1 gives 1.
struct RootTable {
  std::array<float, 256> scale{};
  std::array<float, 8> poly{};  // lowest power first
};

struct FinishPrep {
  const FinishParams* params = nullptr;
  float brightness_gain = 1.0F;  // 10^(brightness * BRIGHTNESS_DENSITY_RANGE)
  bool saturation_on = false;
  // Grading: per zone and channel the offset plus the zone's luminance shift.
  std::array<float, 3> grade_sh{};
  std::array<float, 3> grade_mid{};
  std::array<float, 3> grade_hi{};
  std::array<float, 3> grade_glob{};
  float sh_lo = 0.0F;  // sh_edge - soft
  float sh_hi = 0.0F;  // sh_edge + soft
  float hi_lo = 0.0F;
  float hi_hi = 0.0F;
  // Every grading offset +0 (not -0): the step then adds exactly zero, and
  // only the clamp is left of it.
  bool grade_zero = false;
  // Mixer bands with any non-zero setting (the others add exactly nothing).
  std::array<int, 8> bands{};
  int band_count = 0;
  // Point colours: per record the hue width and the tolerance.
  std::size_t point_count = 0;
  // The channel tables as (entry i, entry i + 1) pairs, one 64-bit word per
  // level: one gather fetches both ends of the interpolation.
  std::array<std::array<std::uint64_t, 256>, 3> lut_pairs{};
  // Per channel: the table is the identity, whose interpolation gives the
  // clamped level back within a few units in the last place.
  std::array<bool, 3> lut_identity{};
  // The saturation step's powers: the sRGB decoding's x^2.4, its encoding's
  // x^(1/2.4) and OKLab's cube root.
  const RootTable* decode_power = nullptr;
  const RootTable* encode_power = nullptr;
  const RootTable* cube_root = nullptr;
};

[[nodiscard]] FinishPrep prepare(const FinishParams& p);

// Interleaved RGB spans, `in` and `out` may be the same buffer.
void finish_span(const float* in, float* out, std::size_t n, const FinishPrep& prep);
void finish_hdr_span(const float* in, float* out, std::size_t n, const FinishPrep& prep);
void per_zone_span(const float* in, float* out, std::size_t n, const PerZoneWb& pz);
// Interleaved (h, s, l) triples to RGB.
void hsl_span(const float* in, float* out, std::size_t n);
// One value per entry.
void tone_span(const float* in, float* out, std::size_t n, const FinishParams& p);

}  // namespace film_core::finish::detail
