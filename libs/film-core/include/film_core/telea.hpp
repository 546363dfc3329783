#pragma once
/// Fast-marching inpainting: masked pixels are filled from the edge of the
/// hole inward, in order of distance from that edge, each as a weighted mean
/// of first-order extrapolations from the known pixels in a small disc.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "film_core/image.hpp"

namespace film_core::telea {

/// A buffer that does not match the stated size.
enum class InpaintError {
  /// The pixel buffer does not hold width x height triples.
  PixelsSize,
  /// The mask does not hold one byte per pixel.
  MaskSize,
};

/// "pixels must be w*h" or "mask must be w*h".
[[nodiscard]] std::string_view to_string(InpaintError e) noexcept;

/// Fills, in place, every pixel of the row-major w x h buffer whose mask byte
/// is set (non-zero), from the pixels whose byte is 0, within a disc of
/// radius max(radius, 1). A buffer that is empty, or whose mask is all clear
/// or all set, is left as it is; pixel values are never clamped. The fill
/// order of equally distant pixels follows the pixel index, so results
/// repeat exactly.
[[nodiscard]] std::expected<void, InpaintError> inpaint(std::span<image::Rgb> pixels,
                                                        std::span<const std::uint8_t> mask, std::size_t w,
                                                        std::size_t h, unsigned radius);

}  // namespace film_core::telea
