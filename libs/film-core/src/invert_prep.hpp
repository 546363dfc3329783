#pragma once
// Per-call constants of the inversion, computed once from InversionParams so
// the vector kernel and the single-pixel entry see the same numbers.

#include <array>

#include "film_core/engine.hpp"

namespace film_core::engine::detail {

/// x^a for the vector kernels on 0 <= x < 64: 2^(a (e - 127)) looked up by
/// the biased exponent e of x, times m^a of its mantissa m in [1, 2) as a
/// polynomial in 2m - 3 (the Chebyshev interpolant of degree 6, within
/// 3e-7 of the power relative to it). Exponent 0 (zero and subnormals)
/// gives 0.
struct PowerTable {
  std::array<float, 256> scale{};
  std::array<float, 7> poly{};  // lowest power first
};

/// ln x for 1 <= x < 2^127: (e - 127) ln 2 for the biased exponent e of x,
/// plus (m - 1) Q(2m - 3) for its mantissa m in [1, 2), Q the Chebyshev
/// interpolant of degree 7 of ln(m) / (m - 1) (within 3e-7 of the
/// logarithm relative to it, also right above 1).
struct LogPoly {
  std::array<float, 8> poly{};  // lowest power first
};

struct InvertPrep {
  bool positive = false;
  bool faithful = true;
  bool subtractive = false;
  bool body = false;
  float print_exposure = 1.0F;
  std::array<float, 3> wb{};
  std::array<float, 3> base{};         // max(base, INV_EPS)
  std::array<float, 3> cam_balance{};
  std::array<float, 3> sub_gain{};     // max(wb, INV_EPS)^CMY_STRENGTH
  float lit_gain = 1.0F;               // 2^(ev + FAITHFUL_BASELINE_EV)
  float shoulder_w = 0.108F;           // (1 - knee)(1 + REC_H_GAIN hi_recovery)
  float lo_recovery = 0.0F;
  float d_max = 1.5F;                  // max(d_max, INV_EPS)
  float expo_gain = 1.0F;              // 2^(EXPO_K ev)
  float l0 = 0.0F;                     // logistic at 0
  float span = 1.0F;                   // logistic at FILMIC_WHITE_T minus l0
  const PowerTable* faithful_power = nullptr;  // x^(1 / FAITHFUL_GAMMA)
  const PowerTable* positive_power = nullptr;  // x^POSITIVE_EXPONENT
  const LogPoly* log_from_one = nullptr;
};

[[nodiscard]] InvertPrep prepare(const InversionParams& p, bool body);

/// Inverts `n` interleaved RGB pixels from `in` into `out`.
void invert_span(const float* in, float* out, std::size_t n, const InvertPrep& prep);

}  // namespace film_core::engine::detail
