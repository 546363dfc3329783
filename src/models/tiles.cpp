/*
 * Splits an image into padded tiles and blurs a float plane by averaging along its rows and then
 * its columns; the two jobs share no state.
 */
#include "models/tiles.hpp"

#include <algorithm>

namespace app_lib::models {

std::vector<Tile> plan_tiles(std::size_t width, std::size_t height, std::size_t core, std::size_t margin) {
  std::vector<Tile> tiles;
  if (width == 0 || height == 0 || core == 0) {
    return tiles;
  }
  for (std::size_t y0 = 0; y0 < height;) {
    const std::size_t ch = std::min(core, height - y0);
    for (std::size_t x0 = 0; x0 < width;) {
      const std::size_t cw = std::min(core, width - x0);
      Tile t;
      // The test keeps the unsigned subtraction from wrapping. For width 1000, core 512 and margin
      // 16, the second tile has x0 = 512 and cw = 488, so x = 496, w = 1000 - 496 = 504 and ox =
      // 16.
      t.x = x0 >= margin ? x0 - margin : 0;
      t.w = std::min(width, x0 + cw + margin) - t.x;
      t.y = y0 >= margin ? y0 - margin : 0;
      t.h = std::min(height, y0 + ch + margin) - t.y;
      t.ox = x0 - t.x;
      t.oy = y0 - t.y;
      t.cw = cw;
      t.ch = ch;
      t.cx = x0;
      t.cy = y0;
      tiles.push_back(t);
      x0 += cw;
    }
    y0 += ch;
  }
  return tiles;
}

namespace {

constexpr std::size_t BLUR_RADIUS = 4;

// Mean over a window clipped at the edges, along one line of `n` values
// `stride` apart, by a running sum.
void blur_line(const float* in, float* out, std::size_t n, std::size_t stride) {
  // A double keeps the rounding error of the repeated adding and subtracting small.
  double sum = 0.0;
  std::size_t lo = 0;
  std::size_t hi = 0;  // window [lo, hi)
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t want_lo = i >= BLUR_RADIUS ? i - BLUR_RADIUS : 0;
    const std::size_t want_hi = std::min(n, i + BLUR_RADIUS + 1);
    // The window only moves forward, so each value is added once and subtracted at most once. With
    // n = 10, i = 0 averages [0, 5) and i = 5 averages [1, 10).
    while (hi < want_hi) {
      sum += in[hi * stride];
      ++hi;
    }
    while (lo < want_lo) {
      sum -= in[lo * stride];
      ++lo;
    }
    out[i * stride] = static_cast<float>(sum / static_cast<double>(hi - lo));
  }
}

}  // namespace

std::vector<float> box_blur_pass(const std::vector<float>& plane, std::size_t width, std::size_t height) {
  std::vector<float> rows(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    blur_line(plane.data() + y * width, rows.data() + y * width, width, 1);
  }
  std::vector<float> out(width * height);
  for (std::size_t x = 0; x < width; ++x) {
    blur_line(rows.data() + x, out.data() + x, height, width);
  }
  return out;
}

}  // namespace app_lib::models
