#pragma once
/// Finds the picture area of a scanned film frame inside whatever surrounds it
/// (the dark film holder, light shining past the film, a strip of bare film
/// base). Callers hand in a small copy of the scan (long edge about 320).

#include <cstddef>
#include <optional>
#include <span>

#include "film_core/image.hpp"
#include "film_core/rect.hpp"

namespace film_core::autocrop {

/// Luminance statistics of one row or column of the picture.
struct LineProfile {
  /// Share of the line's pixels with luminance at or below 0.005.
  float dark_fraction = 0.0F;
  /// Luminance at ranks floor((len - 1) * 0.1 / 0.5 / 0.9) of the line.
  float p10 = 0.0F;
  float p50 = 0.0F;
  float p90 = 0.0F;
};

/// The picture rectangle, normalised to the image size (0 <= x, 0 <= y,
/// x + w <= 1, y + h <= 1, w and h above 0), or nothing when no sound answer
/// is found: images under 8 pixels on a side, crops that would be empty,
/// over-trimmed or too small, and images without any border.
[[nodiscard]] std::optional<CropRect> detect_film_frame_crop(const image::Image& img);

/// How many lines to cut at one edge, given the profiles of that direction
/// ordered from the edge inward: a dark edge (film holder) and the uniform
/// film-base band that may follow it, or a base band that steps up from what
/// lies outside it.
[[nodiscard]] std::size_t border_depth(std::span<const LineProfile> profiles);

}  // namespace film_core::autocrop
