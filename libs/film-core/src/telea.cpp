#include "film_core/telea.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <queue>
#include <vector>

#include "order.hpp"

namespace film_core::telea {

namespace {

using image::Rgb;

enum : std::uint8_t { KNOWN = 0, BAND = 1, INSIDE = 2 };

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

// One pixel of the disc around the pixel being filled.
struct Offset {
  std::ptrdiff_t dx = 0;
  std::ptrdiff_t dy = 0;
  float len = 0.0F;
  float inv_len_sq = 0.0F;
};

class Marcher {
 public:
  Marcher(std::span<Rgb> pixels, std::span<const std::uint8_t> mask, std::size_t w, std::size_t h,
          unsigned radius)
      : m_px(pixels), m_w(w), m_h(h), m_state(pixels.size()), m_t(pixels.size()) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const bool fill = mask[i] != 0;
      m_state[i] = fill ? INSIDE : KNOWN;
      m_t[i] = fill ? FAR : 0.0F;
    }
    // Offsets beyond the buffer's size never land inside it, so a radius
    // larger than the buffer adds nothing but cost.
    const auto r = static_cast<std::int64_t>(std::min<std::size_t>(std::max(radius, 1U), std::max(w, h)));
    for (std::int64_t dy = -r; dy <= r; ++dy) {
      for (std::int64_t dx = -r; dx <= r; ++dx) {
        const std::int64_t d2 = dx * dx + dy * dy;
        if (d2 == 0 || d2 > r * r) {
          continue;
        }
        const auto fd2 = static_cast<float>(d2);
        m_disc.push_back({static_cast<std::ptrdiff_t>(dx), static_cast<std::ptrdiff_t>(dy), std::sqrt(fd2), 1.0F / fd2});
      }
    }
  }

  void run() {
    std::priority_queue<Front, std::vector<Front>, Later> heap;
    for (std::size_t y = 0; y < m_h; ++y) {
      for (std::size_t x = 0; x < m_w; ++x) {
        const std::size_t i = y * m_w + x;
        if (m_state[i] == KNOWN && touches_inside(x, y)) {
          m_state[i] = BAND;
          heap.push({i, 0.0F});
        }
      }
    }
    while (!heap.empty()) {
      const Front p0 = heap.top();
      heap.pop();
      m_state[p0.index] = KNOWN;
      const std::size_t x = p0.index % m_w;
      const std::size_t y = p0.index / m_w;
      // Left, right, up, down.
      const std::ptrdiff_t nx[4] = {-1, 1, 0, 0};
      const std::ptrdiff_t ny[4] = {0, 0, -1, 1};
      for (int k = 0; k < 4; ++k) {
        const auto qx = static_cast<std::ptrdiff_t>(x) + nx[k];
        const auto qy = static_cast<std::ptrdiff_t>(y) + ny[k];
        if (!in_image(qx, qy)) {
          continue;
        }
        const auto n = static_cast<std::size_t>(qy) * m_w + static_cast<std::size_t>(qx);
        if (m_state[n] != INSIDE) {
          continue;
        }
        const auto ux = static_cast<std::size_t>(qx);
        const auto uy = static_cast<std::size_t>(qy);
        m_t[n] = arrival(ux, uy);
        fill_pixel(ux, uy);
        m_state[n] = BAND;
        heap.push({n, m_t[n]});
      }
    }
  }

 private:
  [[nodiscard]] bool in_image(std::ptrdiff_t x, std::ptrdiff_t y) const {
    return x >= 0 && y >= 0 && static_cast<std::size_t>(x) < m_w && static_cast<std::size_t>(y) < m_h;
  }

  // In the image and already known or filled.
  [[nodiscard]] bool present(std::ptrdiff_t x, std::ptrdiff_t y) const {
    return in_image(x, y) && m_state[static_cast<std::size_t>(y) * m_w + static_cast<std::size_t>(x)] != INSIDE;
  }

  [[nodiscard]] float t_at(std::ptrdiff_t x, std::ptrdiff_t y) const {
    return m_t[static_cast<std::size_t>(y) * m_w + static_cast<std::size_t>(x)];
  }

  [[nodiscard]] bool touches_inside(std::size_t x, std::size_t y) const {
    const std::size_t i = y * m_w + x;
    return (x > 0 && m_state[i - 1] == INSIDE) || (x + 1 < m_w && m_state[i + 1] == INSIDE) ||
           (y > 0 && m_state[i - m_w] == INSIDE) || (y + 1 < m_h && m_state[i + m_w] == INSIDE);
  }

  // The arrival time of the front at (x, y) from the eikonal update over the
  // four quadrants.
  [[nodiscard]] float arrival(std::size_t ux, std::size_t uy) const {
    const auto x = static_cast<std::ptrdiff_t>(ux);
    const auto y = static_cast<std::ptrdiff_t>(uy);
    const bool has_l = present(x - 1, y);
    const bool has_r = present(x + 1, y);
    const bool has_u = present(x, y - 1);
    const bool has_d = present(x, y + 1);
    const float tl = has_l ? t_at(x - 1, y) : 0.0F;
    const float tr = has_r ? t_at(x + 1, y) : 0.0F;
    const float tu = has_u ? t_at(x, y - 1) : 0.0F;
    const float td = has_d ? t_at(x, y + 1) : 0.0F;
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

  // Difference along one axis by the shared rule: central when both sides
  // are usable, one-sided when one is, zero otherwise.
  static float diff(bool has_lo, bool has_hi, float lo, float mid, float hi) {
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

  // The image gradient at q along one axis; `step` is the index distance to
  // the next pixel on that axis.
  [[nodiscard]] Rgb pixel_diff(bool has_lo, bool has_hi, std::size_t q, std::size_t step) const {
    const Rgb& mid = m_px[q];
    const Rgb& lo = has_lo ? m_px[q - step] : mid;
    const Rgb& hi = has_hi ? m_px[q + step] : mid;
    Rgb g{};
    for (std::size_t c = 0; c < 3; ++c) {
      g[c] = diff(has_lo, has_hi, lo[c], mid[c], hi[c]);
    }
    return g;
  }

  void fill_pixel(std::size_t ux, std::size_t uy) {
    const auto x = static_cast<std::ptrdiff_t>(ux);
    const auto y = static_cast<std::ptrdiff_t>(uy);
    const std::size_t n = uy * m_w + ux;
    const float tn = m_t[n];

    // Direction of the front: the normalised gradient of the arrival time.
    const bool has_l = present(x - 1, y);
    const bool has_r = present(x + 1, y);
    const bool has_u = present(x, y - 1);
    const bool has_d = present(x, y + 1);
    const float gx = diff(has_l, has_r, has_l ? t_at(x - 1, y) : tn, tn, has_r ? t_at(x + 1, y) : tn);
    const float gy = diff(has_u, has_d, has_u ? t_at(x, y - 1) : tn, tn, has_d ? t_at(x, y + 1) : tn);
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
      const std::ptrdiff_t qx = x + o.dx;
      const std::ptrdiff_t qy = y + o.dy;
      if (!present(qx, qy)) {
        continue;
      }
      const std::size_t q = static_cast<std::size_t>(qy) * m_w + static_cast<std::size_t>(qx);
      const float fdx = static_cast<float>(o.dx);
      const float fdy = static_cast<float>(o.dy);
      const float direction = std::max(std::fabs(fdx * nx + fdy * ny) / o.len, 1e-6F);
      const float level = 1.0F / (1.0F + std::fabs(m_t[q] - tn));
      const float weight = direction * o.inv_len_sq * level;

      const Rgb& iq = m_px[q];
      const Rgb ix = pixel_diff(present(qx - 1, qy), present(qx + 1, qy), q, 1);
      const Rgb iy = pixel_diff(present(qx, qy - 1), present(qx, qy + 1), q, m_w);
      wsum += weight;
      for (std::size_t c = 0; c < 3; ++c) {
        const float estimate = iq[c] - ix[c] * fdx - iy[c] * fdy;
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
  std::size_t m_w;
  std::size_t m_h;
  std::vector<std::uint8_t> m_state;
  std::vector<float> m_t;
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
