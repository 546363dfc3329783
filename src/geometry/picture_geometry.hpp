#pragma once
/// Where a picture stands in its scan: the quarter turns and mirrors, the
/// straightening angle and the image's own crop. One struct, carried by the
/// view, thumbnail and bake records and by the analysis, export and upscale
/// arguments, each under its own wire keys.

#include <array>
#include <cstdint>
#include <optional>

namespace app_lib::geometry {

/// [x, y, width, height].
using Rect = std::array<double, 4>;
/// [x, y].
using Point = std::array<double, 2>;

/// Angles below this many degrees in magnitude straighten nothing.
inline constexpr float MIN_ANGLE = 1e-4F;

/// Applied in this order: mirrors, quarter turns, straightening, then the
/// crop of the turned and straightened frame (`picture_of`).
struct PictureGeometry {
  std::optional<Rect> image_crop;  ///< normalised to the turned, straightened frame; none: all of it
  std::uint8_t rot90 = 0;          ///< clockwise quarter turns, taken mod 4
  bool flip_h = false;             ///< mirror left-right
  bool flip_v = false;             ///< mirror top-bottom
  float angle = 0.0F;              ///< straightening, degrees

  /// Whether the quarter turns swap the picture's width and height.
  [[nodiscard]] bool swaps_sides() const noexcept { return rot90 % 2 == 1; }

  friend bool operator==(const PictureGeometry&, const PictureGeometry&) = default;
};

}  // namespace app_lib::geometry
