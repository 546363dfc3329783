#include "util/half_float.hpp"

#include <bit>

namespace app_lib::util {

std::uint16_t f32_to_f16(float v) noexcept {
  // Rebias the exponent and round the dropped 13 mantissa bits to nearest,
  // ties to even; subnormal halves come from one float addition that lines
  // the value up with the half's last mantissa bit.
  constexpr std::uint32_t F32_INF = 255U << 23;
  constexpr std::uint32_t F16_OVERFLOW = (127U + 16U) << 23;  // 65536
  constexpr std::uint32_t F16_MIN_NORMAL = 113U << 23;        // 2^-14
  constexpr std::uint32_t DENORM_MAGIC = ((127U - 15U) + (23U - 10U) + 1U) << 23;
  std::uint32_t x = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t sign = x & 0x80000000U;
  x ^= sign;
  std::uint32_t out = 0;
  if (x >= F16_OVERFLOW) {
    out = x > F32_INF ? 0x7E00U : 0x7C00U;
  } else if (x < F16_MIN_NORMAL) {
    const float aligned = std::bit_cast<float>(x) + std::bit_cast<float>(DENORM_MAGIC);
    out = std::bit_cast<std::uint32_t>(aligned) - DENORM_MAGIC;
  } else {
    const std::uint32_t odd = (x >> 13) & 1U;
    x += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xFFFU + odd;  // wraps: unsigned rebias
    out = x >> 13;
  }
  return static_cast<std::uint16_t>(out | (sign >> 16));
}

}  // namespace app_lib::util

namespace app_lib::util {

float f16_to_f32(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000U) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1FU;
  std::uint32_t mant = h & 0x3FFU;
  std::uint32_t bits = 0;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // A subnormal: normalise it.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400U) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFU) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000U | (mant << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace app_lib::util
