#pragma once
// Small helpers for walking pixel grids, shared by the measurements.

#include <algorithm>
#include <cstddef>
#include <optional>

#include "film_core/rect.hpp"

namespace film_core::detail {

/// True when `count` entries fill a width x height grid exactly (and the
/// product does not overflow).
[[nodiscard]] inline bool grid_matches(std::size_t count, std::size_t width, std::size_t height) noexcept {
  std::size_t n = 0;
  if (__builtin_mul_overflow(width, height, &n)) {
    return false;
  }
  return n == count;
}

/// Calls `fn(j)` for the left, right, upper and lower neighbours of pixel i
/// that lie inside a w x h grid, in that order.
template <class Fn>
void for_each_neighbour4(std::size_t i, std::size_t w, std::size_t h, Fn&& fn) {
  const std::size_t x = i % w;
  const std::size_t y = i / w;
  if (x > 0) {
    fn(i - 1);
  }
  if (x + 1 < w) {
    fn(i + 1);
  }
  if (y > 0) {
    fn(i - w);
  }
  if (y + 1 < h) {
    fn(i + w);
  }
}

/// The edges of an optional normalised area, each clamped to 0..1; the whole
/// image when absent.
struct AreaBounds {
  float x0 = 0.0F;
  float y0 = 0.0F;
  float x1 = 1.0F;
  float y1 = 1.0F;
};

[[nodiscard]] inline AreaBounds area_bounds(const std::optional<autocrop::CropRect>& area) {
  if (!area) {
    return {};
  }
  auto c01 = [](float v) { return std::clamp(v, 0.0F, 1.0F); };
  return {c01(area->x), c01(area->y), c01(area->x + area->w), c01(area->y + area->h)};
}

}  // namespace film_core::detail
