#pragma once
/// The surface's shader program on the CPU: the vertex triangle's texture
/// coordinates, the blit, the invert stage and the finish stage, reading the
/// uniform block at its offsets. The software surface runs it per pixel; the
/// window's OpenGL surface runs the same program written in GLSL
/// (shader_glsl.cpp).

#include <array>
#include <cstdint>
#include <vector>

#include "hdr_surface/uniforms.hpp"

namespace app_lib::hdr_surface {

using Float4 = std::array<float, 4>;
using Float3 = std::array<float, 3>;

/// An RGBA float texture, row-major; sampled with linear filtering and
/// clamp-to-edge addressing, texel centres at (i + 0.5) / size.
struct Texture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Four floats a texel; or, for uploaded half-float pixels, empty with the
  /// words kept as they came in `half`.
  std::vector<float> rgba;
  std::vector<std::uint16_t> half;
  [[nodiscard]] bool empty() const noexcept { return width == 0 || height == 0; }
  /// Sample `i` (texel * 4 + channel).
  [[nodiscard]] float at(std::size_t i) const noexcept;
};

[[nodiscard]] Float4 sample(const Texture& t, float u, float v);

/// The blit: the texture's colour, alpha 1.
[[nodiscard]] Float4 edr_fragment(const Texture& t, float u, float v);
/// The invert stage at texture coordinate (u, v) of the target.
[[nodiscard]] Float4 invert_frag(const Texture& source, const UniformBlock& u, float x, float y);
/// The finish stage: the invert result and the tone lookup table (256 x 1).
[[nodiscard]] Float4 finish_frag(const Texture& inverted, const Texture& lut, const UniformBlock& u, float x, float y);

/// The extended sRGB decode the finish stage ends with: 0 below 0, the sRGB
/// curve up to 1, then linear with slope 2.4 / 1.055.
[[nodiscard]] float srgb_to_linear_ext(float v);

}  // namespace app_lib::hdr_surface
