#pragma once
/// Half-precision floats as the page's GPU textures and the Ultra HDR gain
/// map read them.

#include <cstddef>
#include <cstdint>

namespace app_lib::util {

/// IEEE single to half precision, rounding to nearest with ties to even:
/// subnormals kept, 65520 and above infinite, NaN stays NaN, sign kept,
/// nothing clamped.
[[nodiscard]] std::uint16_t f32_to_f16(float v) noexcept;

/// RGB triples to RGBA halves: `pixels` triples of floats from `rgb`, each
/// written to `rgba` as its three `f32_to_f16` halves (bit for bit, a
/// vector at a time on the processor's widest vectors) and then `alpha`.
void rgb_to_rgba_f16(const float* rgb, std::uint16_t* rgba, std::size_t pixels, std::uint16_t alpha) noexcept;

}  // namespace app_lib::util

namespace app_lib::util {

/// Half precision to IEEE single, exactly (subnormals, infinities and NaN kept).
[[nodiscard]] float f16_to_f32(std::uint16_t h) noexcept;

}  // namespace app_lib::util
