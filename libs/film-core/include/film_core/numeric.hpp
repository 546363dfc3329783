#pragma once
/// Small numeric rules shared by every module. Values from outside (files,
/// the page, measurements) become sizes and indices only through these.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace film_core::numeric {

/// Float to integer the safe way: truncates toward zero, saturates at the
/// target's range and maps NaN to 0. A plain cast of an out-of-range float
/// is undefined behaviour; this never is.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To sat_cast(From v) noexcept {
  if (std::isnan(v)) {
    return To{0};
  }
  // Compare in long double, which holds every 64-bit integer limit exactly
  // enough for the comparisons below.
  const auto lo = static_cast<long double>(std::numeric_limits<To>::min());
  const auto hi = static_cast<long double>(std::numeric_limits<To>::max());
  const auto t = std::trunc(static_cast<long double>(v));
  if (t <= lo) {
    return std::numeric_limits<To>::min();
  }
  if (t >= hi) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(t);
}

/// Round half away from zero, then saturate into the target (NaN gives 0).
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To sat_round(From v) noexcept {
  return sat_cast<To>(std::round(v));
}

/// Maximum that ignores NaN: a NaN against a floor gives the floor.
[[nodiscard]] inline float max_ignoring_nan(float a, float b) noexcept { return std::fmax(a, b); }
[[nodiscard]] inline double max_ignoring_nan(double a, double b) noexcept { return std::fmax(a, b); }
/// Minimum that ignores NaN.
[[nodiscard]] inline float min_ignoring_nan(float a, float b) noexcept { return std::fmin(a, b); }
[[nodiscard]] inline double min_ignoring_nan(double a, double b) noexcept { return std::fmin(a, b); }

/// t*t*(3 - 2t) with t clamped to 0..1.
[[nodiscard]] inline float smoothstep01(float t) noexcept {
  t = t < 0.0F ? 0.0F : (t > 1.0F ? 1.0F : t);
  return t * t * (3.0F - 2.0F * t);
}

/// Rec.709 luminance of linear RGB.
[[nodiscard]] inline float luma709(float r, float g, float b) noexcept {
  return 0.2126F * r + 0.7152F * g + 0.0722F * b;
}

}  // namespace film_core::numeric
