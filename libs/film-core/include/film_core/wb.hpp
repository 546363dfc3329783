#pragma once
/// White balance as a colour temperature and tint, and the per-channel gains
/// the inversion wants. Gains are relative to a 5500 K white.

#include <array>

namespace film_core::wb {

/// The edit record's tint runs over -TINT_SCALE..TINT_SCALE; the functions
/// here take and give it divided by TINT_SCALE.
inline constexpr float TINT_SCALE = 150.0F;

/// A temperature in kelvin (2000..25000) and a tint (-1..1, positive
/// towards magenta) as gains_to_cct finds them.
struct Cct {
  float kelvin = 5500.0F;
  float tint = 0.0F;
};

/// RGB gains for a temperature (clamped to 1667..25000 K) and a tint
/// (nominally -1..1; the edit record's tint divided by TINT_SCALE). The green
/// gain is always exactly 1.
[[nodiscard]] std::array<float, 3> wb_from_kelvin(float kelvin, float tint);

/// The temperature whose gains have the same red-to-blue ratio as `gains`
/// (bisection over 2000..25000 K) and the tint that explains their green.
[[nodiscard]] Cct gains_to_cct(const std::array<float, 3>& gains);

}  // namespace film_core::wb
