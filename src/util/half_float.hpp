#pragma once
/// Half-precision floats as the page's GPU textures and the Ultra HDR gain
/// map read them.

#include <cstdint>

namespace app_lib::util {

/// IEEE single to half precision, rounding to nearest with ties to even:
/// subnormals kept, 65520 and above infinite, NaN stays NaN, sign kept,
/// nothing clamped.
[[nodiscard]] std::uint16_t f32_to_f16(float v) noexcept;

}  // namespace app_lib::util

namespace app_lib::util {

/// Half precision to IEEE single, exactly (subnormals, infinities and NaN kept).
[[nodiscard]] float f16_to_f32(std::uint16_t h) noexcept;

}  // namespace app_lib::util
