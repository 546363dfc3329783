#pragma once
// The encoders' sample conversion, vectorised: each float clamped to 0..1
// (NaN to 0), multiplied by `scale` (255 or 65535; 255 for 8-bit output) and
// rounded half away from zero. Any range of samples; the caller splits the
// work over threads.

#include <cstddef>
#include <cstdint>

namespace app_lib::encode::detail {

void quantise_u8(const float* in, std::uint8_t* out, std::size_t n, float scale);
void quantise_u16(const float* in, std::uint16_t* out, std::size_t n, float scale);

}  // namespace app_lib::encode::detail
