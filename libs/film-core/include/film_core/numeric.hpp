#pragma once
/// Small numeric rules shared by every module. Values from outside (files,
/// the page, measurements) become sizes and indices only through these.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace film_core::numeric {

namespace detail {
/// 2^digits of To: the first value above its maximum, and (signed) minus its
/// minimum. A power of two, exact in every floating type.
template <std::integral To, std::floating_point From>
inline constexpr From above_max = [] {
  From p = 1;
  for (int i = 0; i < std::numeric_limits<To>::digits; ++i) {
    p *= 2;
  }
  return p;
}();
}  // namespace detail

/// Float to integer the safe way: truncates toward zero, saturates at the
/// target's range and maps NaN to 0. A plain cast of an out-of-range float
/// is undefined behaviour; this never is.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To sat_cast(From v) noexcept {
  constexpr From above = detail::above_max<To, From>;
  // Exact comparisons against the limits, no library calls: this runs per
  // pixel.
  if (std::isnan(v)) {
    return To{0};
  }
  if (v >= above) {
    return std::numeric_limits<To>::max();
  }
  if constexpr (std::is_signed_v<To>) {
    if (v <= -above) {
      return std::numeric_limits<To>::min();
    }
  } else {
    if (v <= From{0}) {
      return To{0};
    }
  }
  return static_cast<To>(v);  // within range: truncates toward zero
}

/// Round half away from zero, then saturate into the target (NaN gives 0):
/// the same result as sat_cast(std::round(v)), without the library call.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To sat_round(From v) noexcept {
  constexpr From above = detail::above_max<To, From>;
  if (std::isnan(v)) {
    return To{0};
  }
  // Values within a half of a limit round onto it or beyond.
  if (v >= above - From{0.5}) {
    return std::numeric_limits<To>::max();
  }
  if constexpr (std::is_signed_v<To>) {
    if (v <= -above - From{0.5}) {
      return std::numeric_limits<To>::min();
    }
  } else {
    if (v < From{0.5}) {
      return To{0};
    }
  }
  const auto whole = static_cast<To>(v);             // toward zero, in range
  const From frac = v - static_cast<From>(whole);    // exact
  if (frac >= From{0.5}) {
    return static_cast<To>(whole + 1);
  }
  if (frac <= From{-0.5}) {
    return static_cast<To>(whole - 1);
  }
  return whole;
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
