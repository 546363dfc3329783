#include "film_core/dust.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "film_core/numeric.hpp"
#include "film_core/telea.hpp"
#include "grid.hpp"
#include "order.hpp"

namespace film_core::dust {

namespace {

using numeric::sat_cast;

Mask full_frame(std::vector<std::uint8_t> data, std::size_t w, std::size_t h) {
  return Mask{std::move(data), 0, 0, w, h};
}

// Every set pixel sets its 3x3 neighbourhood, clipped at the edges.
std::vector<std::uint8_t> dilate3(const std::vector<std::uint8_t>& seed, std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> out(seed.size(), 0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (seed[y * w + x] == 0) {
        continue;
      }
      const std::size_t y0 = y > 0 ? y - 1 : 0;
      const std::size_t y1 = std::min(h - 1, y + 1);
      const std::size_t x0 = x > 0 ? x - 1 : 0;
      const std::size_t x1 = std::min(w - 1, x + 1);
      for (std::size_t yy = y0; yy <= y1; ++yy) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(yy * w + x0),
                  out.begin() + static_cast<std::ptrdiff_t>(yy * w + x1 + 1), std::uint8_t{1});
      }
    }
  }
  return out;
}

float clamp_sensitivity(float s) { return std::clamp(s, 0.0F, 100.0F); }

}  // namespace

bool Mask::any() const {
  return std::any_of(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; });
}

Mask ir_defect_mask(std::size_t width, std::size_t height, std::span<const float> ir, float sensitivity) {
  if (width == 0 || height == 0 || !detail::grid_matches(ir.size(), width, height)) {
    return {};
  }
  // Values of 0 or below are no reading at all: neither reference nor defect.
  std::vector<float> positive;
  positive.reserve(ir.size());
  for (float v : ir) {
    if (v > 0.0F) {
      positive.push_back(v);
    }
  }
  if (positive.empty()) {
    return {};
  }
  const float p95 = detail::select_rank(positive, detail::floor_rank(0.95F, positive.size()));
  const float s = clamp_sensitivity(sensitivity);
  const float threshold = (s / 100.0F * 0.45F + 0.5F) * p95;
  std::vector<std::uint8_t> seed(ir.size(), 0);
  for (std::size_t i = 0; i < ir.size(); ++i) {
    seed[i] = (ir[i] > 0.0F && ir[i] < threshold) ? 1 : 0;
  }
  return full_frame(dilate3(seed, width, height), width, height);
}

Mask prob_defect_mask(std::size_t width, std::size_t height, std::span<const float> prob, std::size_t max_area,
                      float sensitivity) {
  if (width == 0 || height == 0 || !detail::grid_matches(prob.size(), width, height)) {
    return {};
  }
  const float s = clamp_sensitivity(sensitivity);
  const float threshold = 0.85F - 0.6F * s / 100.0F;
  const std::size_t n = prob.size();
  std::vector<std::uint8_t> seed(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    seed[i] = prob[i] >= threshold ? 1 : 0;
  }

  // 4-connected components; the large ones are not dust.
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::size_t> stack;
  std::vector<std::size_t> component;
  for (std::size_t start = 0; start < n; ++start) {
    if (seed[start] == 0 || seen[start] != 0) {
      continue;
    }
    component.clear();
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      component.push_back(i);
      detail::for_each_neighbour4(i, width, height, [&](std::size_t j) {
        if (seed[j] != 0 && seen[j] == 0) {
          seen[j] = 1;
          stack.push_back(j);
        }
      });
    }
    if (component.size() > max_area) {
      for (std::size_t i : component) {
        seed[i] = 0;
      }
    }
  }
  return full_frame(dilate3(seed, width, height), width, height);
}

Mask rasterize(std::size_t width, std::size_t height, std::span<const Stamp> stamps, std::size_t pad, float extra) {
  if (stamps.empty() || width == 0 || height == 0) {
    return {};
  }
  constexpr float inf = std::numeric_limits<float>::infinity();
  float min_x = inf;
  float max_x = -inf;
  float min_y = inf;
  float max_y = -inf;
  for (const Stamp& st : stamps) {
    const float r = st.r + extra;
    min_x = numeric::min_ignoring_nan(min_x, st.x - r);
    max_x = numeric::max_ignoring_nan(max_x, st.x + r);
    min_y = numeric::min_ignoring_nan(min_y, st.y - r);
    max_y = numeric::max_ignoring_nan(max_y, st.y + r);
  }
  if (max_x < 0.0F || max_y < 0.0F || min_x >= static_cast<float>(width) || min_y >= static_cast<float>(height)) {
    return {};
  }
  // Signed arithmetic with saturation: coordinates and the pad come from outside.
  const auto p = static_cast<std::int64_t>(std::min<std::size_t>(pad, std::size_t{1} << 40));
  auto lo_edge = [&](float v) {
    const std::int64_t f = sat_cast<std::int64_t>(std::floor(v));
    return std::max<std::int64_t>(0, f < std::numeric_limits<std::int64_t>::min() + p ? 0 : f - p);
  };
  auto hi_edge = [&](float v, std::size_t size) {
    const std::int64_t c = sat_cast<std::int64_t>(std::ceil(v));
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t top = c > most - p - 1 ? most : c + p + 1;
    return std::min<std::int64_t>(static_cast<std::int64_t>(size), std::max<std::int64_t>(0, top));
  };
  const std::int64_t x0 = lo_edge(min_x);
  const std::int64_t y0 = lo_edge(min_y);
  const std::int64_t x1 = hi_edge(max_x, width);
  const std::int64_t y1 = hi_edge(max_y, height);
  if (x1 <= x0 || y1 <= y0) {
    return {};
  }
  Mask m;
  m.x0 = static_cast<std::size_t>(x0);
  m.y0 = static_cast<std::size_t>(y0);
  m.w = static_cast<std::size_t>(x1 - x0);
  m.h = static_cast<std::size_t>(y1 - y0);
  m.data.assign(m.w * m.h, 0);
  for (std::size_t j = 0; j < m.h; ++j) {
    const float cy = static_cast<float>(m.y0 + j) + 0.5F;
    for (std::size_t i = 0; i < m.w; ++i) {
      const float cx = static_cast<float>(m.x0 + i) + 0.5F;
      for (const Stamp& st : stamps) {
        const float r = st.r + extra;
        const float dx = cx - st.x;
        const float dy = cy - st.y;
        if (dx * dx + dy * dy <= r * r) {
          m.data[j * m.w + i] = 1;
          break;
        }
      }
    }
  }
  return m;
}

void inpaint_masked(image::Image& img, const Mask& mask, unsigned radius) {
  if (mask.empty()) {
    return;
  }
  // Only a mask that lies inside the image and holds one byte per pixel of its
  // rectangle can be applied; the builders above always make such masks.
  const bool fits = detail::grid_matches(img.pixels.size(), img.width, img.height) &&
                    detail::grid_matches(mask.data.size(), mask.w, mask.h) && mask.x0 <= img.width &&
                    mask.w <= img.width - mask.x0 && mask.y0 <= img.height && mask.h <= img.height - mask.y0;
  if (!fits) {
    return;
  }
  std::vector<image::Rgb> buf(mask.w * mask.h);
  for (std::size_t j = 0; j < mask.h; ++j) {
    const auto* src = img.pixels.data() + (mask.y0 + j) * img.width + mask.x0;
    std::copy(src, src + mask.w, buf.begin() + static_cast<std::ptrdiff_t>(j * mask.w));
  }
  if (!telea::inpaint(buf, mask.data, mask.w, mask.h, radius)) {
    return;
  }
  for (std::size_t j = 0; j < mask.h; ++j) {
    for (std::size_t i = 0; i < mask.w; ++i) {
      if (mask.data[j * mask.w + i] != 0) {
        img.pixels[(mask.y0 + j) * img.width + mask.x0 + i] = buf[j * mask.w + i];
      }
    }
  }
}

void apply_ir(image::Image& img, std::span<const float> ir, float sensitivity) {
  if (ir.size() != img.pixels.size()) {
    return;
  }
  const Mask mask = ir_defect_mask(img.width, img.height, ir, sensitivity);
  if (mask.any()) {
    inpaint_masked(img, mask, 3);
  }
}

}  // namespace film_core::dust
