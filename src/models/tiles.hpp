#pragma once
/// Tilings for the models that see an image piece by piece, and the box blur
/// that softens the inpainter's blend edge.

#include <cstddef>
#include <vector>

namespace app_lib::models {

/// One tile: the padded rectangle (x, y, w, h) of the image, the core's
/// offset (ox, oy) inside it, the core's size (cw, ch) and its position
/// (cx, cy) in the image. The cores of one tiling cover the image exactly
/// once; the margin around a core is context only.
struct Tile {
  std::size_t x = 0, y = 0, w = 0, h = 0;
  std::size_t ox = 0, oy = 0, cw = 0, ch = 0;
  std::size_t cx = 0, cy = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};

/// Cores of `core` x `core` pixels (smaller at the right and bottom edges)
/// with a margin of `margin` pixels clipped at the image border, listed row
/// by row from the top, each row from left to right. Empty for an empty
/// image or a core size of 0.
[[nodiscard]] std::vector<Tile> plan_tiles(std::size_t width, std::size_t height, std::size_t core,
                                           std::size_t margin);

/// A radius-4 box blur of a width x height plane (row-major): the mean along
/// rows, then along columns, each window shortened at the edges.
[[nodiscard]] std::vector<float> box_blur_pass(const std::vector<float>& plane, std::size_t width,
                                               std::size_t height);

}  // namespace app_lib::models
