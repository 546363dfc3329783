#include "film_core/telea.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include "grid.hpp"
#include "order.hpp"

namespace film_core::telea {

namespace {

using image::Rgb;

// Pixel states. OUTSIDE marks the frame of padding around the image, so
// that "in the image and not inside" is one comparison: state < INSIDE.
enum : std::uint8_t { KNOWN = 0, BAND = 1, INSIDE = 2, OUTSIDE = 3 };

constexpr float FAR = 1e6F;

// An entry of the fast-marching heap.
struct Front {
  std::size_t index = 0;
  float t = 0.0F;
};

// Orders the heap so that the smallest arrival time comes out first, the
// smaller pixel index among equal times.
struct Later {
  bool operator()(const Front& a, const Front& b) const {
    const auto ka = detail::total_key(a.t);
    const auto kb = detail::total_key(b.t);
    return ka != kb ? ka > kb : a.index > b.index;
  }
};

// One pixel of the disc around the pixel being filled: its offset on the
// image and on the padded state grid.
struct Offset {
  float dx = 0.0F;
  float dy = 0.0F;
  float len = 0.0F;
  float inv_len_sq = 0.0F;
  std::ptrdiff_t pixel = 0;
  std::ptrdiff_t grid = 0;
};

// Difference along one axis: central when both sides are usable, one-sided
// when one is, zero otherwise. Used for the arrival time and the image alike.
float diff(bool has_lo, bool has_hi, float lo, float mid, float hi) {
  if (has_lo && has_hi) {
    return (hi - lo) / 2.0F;
  }
  if (has_hi) {
    return hi - mid;
  }
  if (has_lo) {
    return mid - lo;
  }
  return 0.0F;
}

class Marcher {
 public:
  Marcher(std::span<Rgb> pixels, std::span<const std::uint8_t> mask, std::size_t w, std::size_t h,
          unsigned radius)
      : m_px(pixels), m_mask(mask), m_w(w), m_t(new float[pixels.size()]) {
    // Offsets beyond the buffer's size never land inside it, so a radius
    // larger than the buffer adds nothing but cost.
    const std::size_t r = std::min<std::size_t>(std::max(radius, 1U), std::max(w, h));
    // The padding holds the disc and the gradient neighbours of its rim.
    m_pad = r + 1;
    m_gw = w + 2 * m_pad;
    m_grid.assign(m_gw * (h + 2 * m_pad), OUTSIDE);
    for (std::size_t y = 0; y < h; ++y) {
      std::uint8_t* row = m_grid.data() + grid_of(y * w);
      for (std::size_t x = 0; x < w; ++x) {
        row[x] = mask[y * w + x] != 0 ? INSIDE : KNOWN;
      }
    }
    const auto ri = static_cast<std::ptrdiff_t>(r);
    for (std::ptrdiff_t dy = -ri; dy <= ri; ++dy) {
      for (std::ptrdiff_t dx = -ri; dx <= ri; ++dx) {
        const std::ptrdiff_t d2 = dx * dx + dy * dy;
        if (d2 == 0 || d2 > ri * ri) {
          continue;
        }
        const auto fd2 = static_cast<float>(d2);
        m_disc.push_back({static_cast<float>(dx), static_cast<float>(dy), std::sqrt(fd2), 1.0F / fd2,
                          dy * static_cast<std::ptrdiff_t>(w) + dx, dy * static_cast<std::ptrdiff_t>(m_gw) + dx});
      }
    }
  }

  void run() {
    // The initial band: known pixels beside the hole, arrival time 0. They
    // are found from the hole's side; the heap orders them by index anyway.
    std::priority_queue<Front, std::vector<Front>, Later> heap;
    const auto gw = static_cast<std::ptrdiff_t>(m_gw);
    const std::ptrdiff_t side[4] = {-1, 1, -gw, gw};  // left, right, up, down on the grid
    const std::ptrdiff_t step[4] = {-1, 1, -static_cast<std::ptrdiff_t>(m_w), static_cast<std::ptrdiff_t>(m_w)};
    for (std::size_t i = 0; i < m_px.size(); ++i) {
      if (m_mask[i] == 0) {
        continue;
      }
      const std::size_t g = grid_of(i);
      for (int k = 0; k < 4; ++k) {
        std::uint8_t& st = m_grid[offset(g, side[k])];
        if (st == KNOWN) {
          st = BAND;
          heap.push({offset(i, step[k]), 0.0F});
        }
      }
    }
    while (!heap.empty()) {
      const Front p0 = heap.top();
      heap.pop();
      const std::size_t g0 = grid_of(p0.index);
      m_grid[g0] = KNOWN;
      for (int k = 0; k < 4; ++k) {
        const std::size_t gn = offset(g0, side[k]);
        if (m_grid[gn] != INSIDE) {
          continue;
        }
        const std::size_t n = offset(p0.index, step[k]);
        m_t[n] = arrival(gn, n);
        fill_pixel(gn, n);
        m_grid[gn] = BAND;
        heap.push({n, m_t[n]});
      }
    }
  }

 private:
  // Position on the padded grid of pixel index i.
  [[nodiscard]] std::size_t grid_of(std::size_t i) const { return (i / m_w + m_pad) * m_gw + i % m_w + m_pad; }

  [[nodiscard]] static std::size_t offset(std::size_t i, std::ptrdiff_t d) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + d);
  }

  // In the image and already known or filled.
  [[nodiscard]] bool present(std::size_t g) const { return m_grid[g] < INSIDE; }

  // The arrival time of a pixel that is not inside: 0 for pixels outside
  // the mask, which never change; filled pixels keep the time they were
  // given. Times of pixels still inside are never read, so their slots are
  // written before first use and need no initial value.
  [[nodiscard]] float t_of(std::size_t i) const { return m_mask[i] != 0 ? m_t[i] : 0.0F; }

  // The arrival time of the front at the inside pixel n (grid position g)
  // from the eikonal update over the four quadrants.
  [[nodiscard]] float arrival(std::size_t g, std::size_t n) const {
    const auto w = static_cast<std::ptrdiff_t>(m_w);
    const auto gw = static_cast<std::ptrdiff_t>(m_gw);
    const bool has_l = present(offset(g, -1));
    const bool has_r = present(offset(g, 1));
    const bool has_u = present(offset(g, -gw));
    const bool has_d = present(offset(g, gw));
    const float tl = has_l ? t_of(offset(n, -1)) : 0.0F;
    const float tr = has_r ? t_of(offset(n, 1)) : 0.0F;
    const float tu = has_u ? t_of(offset(n, -w)) : 0.0F;
    const float td = has_d ? t_of(offset(n, w)) : 0.0F;
    auto solve = [](bool ha, float ta, bool hb, float tb) {
      if (ha && hb) {
        const float d = ta - tb;
        if (std::fabs(d) >= 1.0F) {
          return 1.0F + std::min(ta, tb);
        }
        return (ta + tb + std::sqrt(2.0F - d * d)) / 2.0F;
      }
      if (ha) {
        return 1.0F + ta;
      }
      if (hb) {
        return 1.0F + tb;
      }
      return FAR;
    };
    float t = FAR;
    t = std::min(t, solve(has_l, tl, has_u, tu));
    t = std::min(t, solve(has_r, tr, has_u, tu));
    t = std::min(t, solve(has_l, tl, has_d, td));
    t = std::min(t, solve(has_r, tr, has_d, td));
    return t;
  }

  // The image gradient at q along one axis; `gstep` and `pstep` are the
  // distances to the next pixel on that axis on the grid and the image.
  [[nodiscard]] Rgb pixel_diff(std::size_t gq, std::size_t q, std::ptrdiff_t gstep, std::ptrdiff_t pstep) const {
    const bool has_lo = present(offset(gq, -gstep));
    const bool has_hi = present(offset(gq, gstep));
    const Rgb& mid = m_px[q];
    const Rgb& lo = has_lo ? m_px[offset(q, -pstep)] : mid;
    const Rgb& hi = has_hi ? m_px[offset(q, pstep)] : mid;
    return {diff(has_lo, has_hi, lo[0], mid[0], hi[0]), diff(has_lo, has_hi, lo[1], mid[1], hi[1]),
            diff(has_lo, has_hi, lo[2], mid[2], hi[2])};
  }

  void fill_pixel(std::size_t g, std::size_t n) {
    const auto w = static_cast<std::ptrdiff_t>(m_w);
    const auto gw = static_cast<std::ptrdiff_t>(m_gw);
    const float tn = m_t[n];

    // Direction of the front: the normalised gradient of the arrival time.
    const bool has_l = present(offset(g, -1));
    const bool has_r = present(offset(g, 1));
    const bool has_u = present(offset(g, -gw));
    const bool has_d = present(offset(g, gw));
    const float gx = diff(has_l, has_r, has_l ? t_of(offset(n, -1)) : tn, tn, has_r ? t_of(offset(n, 1)) : tn);
    const float gy = diff(has_u, has_d, has_u ? t_of(offset(n, -w)) : tn, tn, has_d ? t_of(offset(n, w)) : tn);
    float nx = 0.0F;
    float ny = 0.0F;
    const float len_sq = gx * gx + gy * gy;
    if (len_sq > 0.0F) {
      const float len = std::sqrt(len_sq);
      nx = gx / len;
      ny = gy / len;
    }

    double wsum = 0.0;
    std::array<double, 3> acc{};
    for (const Offset& o : m_disc) {
      const std::size_t gq = offset(g, o.grid);
      if (!present(gq)) {
        continue;
      }
      const std::size_t q = offset(n, o.pixel);
      const float direction = std::max(std::fabs(o.dx * nx + o.dy * ny) / o.len, 1e-6F);
      const float level = 1.0F / (1.0F + std::fabs(t_of(q) - tn));
      const float weight = direction * o.inv_len_sq * level;

      const Rgb& iq = m_px[q];
      const Rgb ix = pixel_diff(gq, q, 1, 1);
      const Rgb iy = pixel_diff(gq, q, gw, w);
      wsum += weight;
      for (std::size_t c = 0; c < 3; ++c) {
        const float estimate = iq[c] - ix[c] * o.dx - iy[c] * o.dy;
        acc[c] += static_cast<double>(weight) * static_cast<double>(estimate);
      }
    }
    if (wsum > 0.0) {
      for (std::size_t c = 0; c < 3; ++c) {
        m_px[n][c] = static_cast<float>(acc[c] / wsum);
      }
    }
  }

  std::span<Rgb> m_px;
  std::span<const std::uint8_t> m_mask;
  std::size_t m_w;
  std::size_t m_pad = 1;
  std::size_t m_gw = 0;
  std::vector<std::uint8_t> m_grid;
  std::unique_ptr<float[]> m_t;
  std::vector<Offset> m_disc;
};

}  // namespace

std::string_view to_string(InpaintError e) noexcept {
  switch (e) {
    case InpaintError::PixelsSize:
      return "pixels must be w*h";
    case InpaintError::MaskSize:
      return "mask must be w*h";
  }
  return "pixels must be w*h";
}

std::expected<void, InpaintError> inpaint(std::span<Rgb> pixels, std::span<const std::uint8_t> mask, std::size_t w,
                                          std::size_t h, unsigned radius) {
  if (!detail::grid_matches(pixels.size(), w, h)) {
    return std::unexpected(InpaintError::PixelsSize);
  }
  if (mask.size() != pixels.size()) {
    return std::unexpected(InpaintError::MaskSize);
  }
  if (pixels.empty()) {
    return {};
  }
  const auto set = static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; }));
  // Nothing to fill, or nothing to fill from.
  if (set == 0 || set == mask.size()) {
    return {};
  }
  Marcher(pixels, mask, w, h, radius).run();
  return {};
}

}  // namespace film_core::telea
