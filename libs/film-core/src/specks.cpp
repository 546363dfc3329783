#include "film_core/specks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "film_core/dust.hpp"
#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "grid.hpp"
#include "order.hpp"

namespace film_core::specks {

namespace {

using image::Image;
using numeric::sat_cast;

constexpr std::size_t MIN_SIDE = 16;
constexpr std::size_t HEAL_MARGIN = 6;
constexpr unsigned HEAL_RADIUS = 4;

// The searched part of one axis: [lo, hi), a window inside the area.
struct Span {
  std::size_t lo = 0;
  std::size_t hi = 0;
};

// The area on one axis shrunk by one window on each side, or nothing when
// too little is left to search.
std::optional<Span> interior(float f0, float f1, std::size_t size, std::size_t s) {
  const auto fsize = static_cast<float>(size);
  const auto start = sat_cast<std::size_t>(std::floor(f0 * fsize));
  const std::size_t end = std::min(size, std::max(start, sat_cast<std::size_t>(std::ceil(f1 * fsize))));
  const std::size_t end_in = end > s ? end - s : 0;
  if (start + s + 2 >= end_in) {
    return std::nullopt;
  }
  return Span{start + s, end_in};
}

float quantile(std::vector<float>& v, float q) { return detail::select_rank(v, detail::floor_rank(q, v.size())); }

template <bool TakeMax>
constexpr float NEUTRAL = TakeMax ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();

template <bool TakeMax>
float ext(float a, float b) {
  return TakeMax ? std::max(a, b) : std::min(a, b);
}

// Sliding extremum along one line (samples at src[j * stride]) with the
// window clipped at the line's ends, at three comparisons a sample whatever
// the radius: the line is padded with the neutral value, cut into blocks of
// one window, and every window is the extremum of one block's suffix and the
// next block's prefix. The line is copied before any output is written, so
// `dst` may be `src`. `scratch` is reused between calls.
template <bool TakeMax>
void slide_line(const float* src, float* dst, std::size_t count, std::size_t stride, std::size_t radius,
                std::vector<float>& scratch) {
  const std::size_t r = std::min(radius, count);
  const std::size_t side = 2 * r + 1;
  const std::size_t total = count + 2 * r;
  scratch.resize(3 * total);
  float* __restrict pad = scratch.data();
  float* __restrict g = pad + total;
  float* __restrict h = g + total;
  std::fill(pad, pad + r, NEUTRAL<TakeMax>);
  std::fill(pad + r + count, pad + total, NEUTRAL<TakeMax>);
  for (std::size_t j = 0; j < count; ++j) {
    pad[r + j] = src[j * stride];
  }
  for (std::size_t b0 = 0; b0 < total; b0 += side) {
    const std::size_t b1 = std::min(total, b0 + side);
    g[b0] = pad[b0];
    for (std::size_t p = b0 + 1; p < b1; ++p) {
      g[p] = ext<TakeMax>(g[p - 1], pad[p]);
    }
    h[b1 - 1] = pad[b1 - 1];
    for (std::size_t p = b1 - 1; p-- > b0;) {
      h[p] = ext<TakeMax>(h[p + 1], pad[p]);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    dst[i * stride] = ext<TakeMax>(h[i], g[i + side - 1]);
  }
}

// The same along every column of the columns x0..x1 of a w x h plane, in
// place, with whole row segments as the unit: the block prefixes and
// suffixes of two blocks of rows at a time are all the scratch, and every
// step is a contiguous, vectorisable pass over a row segment.
template <bool TakeMax>
void slide_columns(float* plane, std::size_t w, std::size_t h, std::size_t x0, std::size_t x1, std::size_t radius) {
  const std::size_t n = x1 - x0;
  const std::size_t r = std::min(radius, h);
  const std::size_t side = 2 * r + 1;
  const std::size_t total = h + 2 * r;
  const std::size_t blocks = (total + side - 1) / side;
  // Prefix and suffix rows of the current block (slot 0) and the next (slot 1).
  std::vector<float> g(2 * side * n);
  std::vector<float> hs(2 * side * n);
  auto padded_row = [&](std::size_t p) -> const float* {
    return p >= r && p < r + h ? plane + (p - r) * w + x0 : nullptr;
  };
  auto build = [&](std::size_t block, std::size_t slot) {
    const std::size_t b0 = block * side;
    const std::size_t b1 = std::min(total, b0 + side);
    float* gb = g.data() + slot * side * n;
    float* hb = hs.data() + slot * side * n;
    for (std::size_t p = b0; p < b1; ++p) {
      const float* row = padded_row(p);
      float* __restrict out = gb + (p - b0) * n;
      if (p == b0) {
        for (std::size_t l = 0; l < n; ++l) {
          out[l] = row ? row[l] : NEUTRAL<TakeMax>;
        }
        continue;
      }
      const float* __restrict prev = out - n;
      if (row) {
        for (std::size_t l = 0; l < n; ++l) {
          out[l] = ext<TakeMax>(prev[l], row[l]);
        }
      } else {
        std::copy(prev, prev + n, out);
      }
    }
    for (std::size_t p = b1; p-- > b0;) {
      const float* row = padded_row(p);
      float* __restrict out = hb + (p - b0) * n;
      if (p + 1 == b1) {
        for (std::size_t l = 0; l < n; ++l) {
          out[l] = row ? row[l] : NEUTRAL<TakeMax>;
        }
        continue;
      }
      const float* __restrict next = out + n;
      if (row) {
        for (std::size_t l = 0; l < n; ++l) {
          out[l] = ext<TakeMax>(next[l], row[l]);
        }
      } else {
        std::copy(next, next + n, out);
      }
    }
  };
  build(0, 0);
  for (std::size_t block = 0; block < blocks; ++block) {
    // Rows of this block read only this block and the next, and every row
    // the next blocks will read lies below the rows written here.
    if (block + 1 < blocks) {
      build(block + 1, 1);
    }
    const std::size_t i0 = block * side;
    const std::size_t i1 = std::min(h, i0 + side);
    for (std::size_t i = i0; i < i1; ++i) {
      const float* __restrict hi = hs.data() + (i - i0) * n;
      // Row i + side - 1 of the padded line: in this block's slot or the next.
      const float* __restrict gi = g.data() + (i + side - 1 - i0) * n;
      float* __restrict out = plane + i * w + x0;
      for (std::size_t l = 0; l < n; ++l) {
        out[l] = ext<TakeMax>(hi[l], gi[l]);
      }
    }
    std::swap_ranges(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(side * n), g.begin() + static_cast<std::ptrdiff_t>(side * n));
    std::swap_ranges(hs.begin(), hs.begin() + static_cast<std::ptrdiff_t>(side * n), hs.begin() + static_cast<std::ptrdiff_t>(side * n));
  }
}

// One extremum filter over the square, in place: rows first, then columns
// of the row result. Lines are independent, so they run on the data-parallel
// pool without changing a single value.
template <bool TakeMax>
void filter_square(float* plane, std::size_t w, std::size_t h, std::size_t radius) {
  parallel::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> scratch;
    for (std::size_t y = y0; y < y1; ++y) {
      slide_line<TakeMax>(plane + y * w, plane + y * w, w, 1, radius, scratch);
    }
  });
  constexpr std::size_t band = 512;
  const std::size_t bands = (w + band - 1) / band;
  parallel::for_rows(bands, band * h, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      slide_columns<TakeMax>(plane, w, h, b * band, std::min(w, (b + 1) * band), radius);
    }
  });
}

}  // namespace

void slide(std::span<const float> source, std::span<float> target, std::size_t start, std::size_t stride,
           std::size_t count, std::size_t radius, bool take_max) {
  if (count == 0) {
    return;
  }
  // The line must lie inside both planes.
  std::size_t last = 0;
  if (__builtin_mul_overflow(count - 1, stride, &last) || __builtin_add_overflow(last, start, &last) ||
      last >= source.size() || last >= target.size()) {
    return;
  }
  std::vector<float> scratch;
  if (take_max) {
    slide_line<true>(source.data() + start, target.data() + start, count, stride, radius, scratch);
  } else {
    slide_line<false>(source.data() + start, target.data() + start, count, stride, radius, scratch);
  }
}

std::vector<float> square_filter(std::span<const float> values, std::size_t width, std::size_t height,
                                 std::size_t radius, bool take_max) {
  if (!detail::grid_matches(values.size(), width, height) || values.empty()) {
    return {};
  }
  std::vector<float> out(values.begin(), values.end());
  if (take_max) {
    filter_square<true>(out.data(), width, height, radius);
  } else {
    filter_square<false>(out.data(), width, height, radius);
  }
  return out;
}

std::size_t window_side(std::size_t width, std::size_t height) noexcept {
  const std::size_t m = std::max<std::size_t>(7, (std::max(width, height) / 2) / 125);
  return 2 * (m / 2) + 1;
}

Specks find(const Image& img, std::optional<autocrop::CropRect> area) {
  const std::size_t W = img.width;
  const std::size_t H = img.height;
  if (W < MIN_SIDE || H < MIN_SIDE || !detail::grid_matches(img.pixels.size(), W, H)) {
    return {};
  }
  const std::size_t s = window_side(W, H);
  const std::size_t k = s / 2;

  const auto b = detail::area_bounds(area);
  const auto cols = interior(b.x0, b.x1, W, s);
  const auto rows = interior(b.y0, b.y1, H, s);
  if (!cols || !rows) {
    return {};
  }
  const std::size_t iw = cols->hi - cols->lo;
  const std::size_t ih = rows->hi - rows->lo;

  const std::size_t n = W * H;
  std::vector<float> lum(n);
  parallel::for_rows(H, W, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t i = y0 * W; i < y1 * W; ++i) {
      const auto& p = img.pixels[i];
      lum[i] = std::log10(numeric::max_ignoring_nan((p[0] + p[1] + p[2]) / 3.0F, 0.0001F));
    }
  });
  // Closing: dark features narrower than the window are filled from their
  // surroundings.
  std::vector<float> bg = lum;
  filter_square<true>(bg.data(), W, H, k);
  filter_square<false>(bg.data(), W, H, k);
  // How much darker a pixel is than its background.
  auto diff = [&](std::size_t i) { return bg[i] - lum[i]; };

  const std::size_t step = std::max<std::size_t>(
      1, sat_cast<std::size_t>(std::ceil(std::sqrt(static_cast<float>(iw * ih) / 200000.0F))));
  std::vector<float> d_samples;
  std::vector<float> b_samples;
  for (std::size_t y = rows->lo; y < rows->hi; y += step) {
    for (std::size_t x = cols->lo; x < cols->hi; x += step) {
      d_samples.push_back(diff(y * W + x));
      b_samples.push_back(bg[y * W + x]);
    }
  }
  const float q50 = quantile(d_samples, 0.5F);
  const float q90 = quantile(d_samples, 0.9F);
  const float b001 = quantile(b_samples, 0.001F);

  const float seed_t = numeric::max_ignoring_nan(q50 + 6.0F * (q90 - q50), 0.35F);
  const float grow_t = seed_t / 2.0F;
  const float dark_limit = b001 - 0.15F;
  const float bg_floor = b001 + 0.45F;
  const std::size_t max_area = std::max<std::size_t>(64, iw * ih / 100);
  const float max_thickness = 1.5F * static_cast<float>(s);

  Specks out;
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::size_t> stack;
  std::vector<std::size_t> comp;
  for (std::size_t sy = rows->lo; sy < rows->hi; ++sy) {
    for (std::size_t sx = cols->lo; sx < cols->hi; ++sx) {
      const std::size_t seed = sy * W + sx;
      if (visited[seed] != 0 || !(diff(seed) >= seed_t)) {
        continue;
      }
      comp.clear();
      float min_l = lum[seed];
      bool touches = false;
      std::size_t min_x = sx;
      std::size_t max_x = sx;
      std::size_t min_y = sy;
      std::size_t max_y = sy;
      visited[seed] = 1;
      stack.push_back(seed);
      while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        comp.push_back(i);
        min_l = std::min(min_l, lum[i]);
        const std::size_t x = i % W;
        const std::size_t y = i / W;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
        touches = touches || x == cols->lo || x + 1 == cols->hi || y == rows->lo || y + 1 == rows->hi;
        for (std::size_t ny = y - 1; ny != y + 2; ++ny) {
          if (ny < rows->lo || ny >= rows->hi) {
            continue;
          }
          for (std::size_t nx = x - 1; nx != x + 2; ++nx) {
            if (nx < cols->lo || nx >= cols->hi) {
              continue;
            }
            const std::size_t j = ny * W + nx;
            if (visited[j] == 0 && diff(j) >= grow_t) {
              visited[j] = 1;
              stack.push_back(j);
            }
          }
        }
      }

      if (comp.size() > max_area || touches || !(min_l < dark_limit) || !(bg[seed] > bg_floor)) {
        continue;
      }
      const auto count = static_cast<double>(comp.size());
      if (comp.size() >= 20) {
        // Lines and scratches: the ratio of the principal axes of the pixel cloud.
        double mx = 0.0;
        double my = 0.0;
        for (std::size_t i : comp) {
          mx += static_cast<double>(i % W);
          my += static_cast<double>(i / W);
        }
        mx /= count;
        my /= count;
        double sxx = 0.0;
        double syy = 0.0;
        double sxy = 0.0;
        for (std::size_t i : comp) {
          const double dx = static_cast<double>(i % W) - mx;
          const double dy = static_cast<double>(i / W) - my;
          sxx += dx * dx;
          syy += dy * dy;
          sxy += dx * dy;
        }
        sxx /= count;
        syy /= count;
        sxy /= count;
        const double half = (sxx + syy) / 2.0;
        const double root = std::sqrt(std::max(0.0, (sxx + syy) * (sxx + syy) / 4.0 - (sxx * syy - sxy * sxy)));
        const double major = half + root;
        const double minor = half - root;
        if (std::sqrt(major / std::max(minor, 0.05)) > 12.0) {
          continue;
        }
      }
      const auto longer = static_cast<float>(std::max(max_x - min_x, max_y - min_y) + 1);
      if (static_cast<float>(comp.size()) / longer > max_thickness) {
        continue;
      }

      std::vector<std::size_t> speck;
      speck.reserve(comp.size() * 9);
      for (std::size_t i : comp) {
        const std::size_t x = i % W;
        const std::size_t y = i / W;
        for (std::size_t ny = y > 0 ? y - 1 : 0; ny <= std::min(H - 1, y + 1); ++ny) {
          for (std::size_t nx = x > 0 ? x - 1 : 0; nx <= std::min(W - 1, x + 1); ++nx) {
            speck.push_back(ny * W + nx);
          }
        }
      }
      std::sort(speck.begin(), speck.end());
      speck.erase(std::unique(speck.begin(), speck.end()), speck.end());
      out.push_back(std::move(speck));
    }
  }
  return out;
}

void fill(Image& img, const Specks& specks) {
  const std::size_t W = img.width;
  const std::size_t H = img.height;
  if (!detail::grid_matches(img.pixels.size(), W, H)) {
    return;
  }
  const std::size_t n = W * H;
  for (const auto& speck : specks) {
    if (speck.empty() || std::any_of(speck.begin(), speck.end(), [n](std::size_t i) { return i >= n; })) {
      continue;
    }
    std::size_t min_x = W;
    std::size_t max_x = 0;
    std::size_t min_y = H;
    std::size_t max_y = 0;
    for (std::size_t i : speck) {
      min_x = std::min(min_x, i % W);
      max_x = std::max(max_x, i % W);
      min_y = std::min(min_y, i / W);
      max_y = std::max(max_y, i / W);
    }
    dust::Mask mask;
    mask.x0 = min_x > HEAL_MARGIN ? min_x - HEAL_MARGIN : 0;
    mask.y0 = min_y > HEAL_MARGIN ? min_y - HEAL_MARGIN : 0;
    mask.w = std::min(W, max_x + HEAL_MARGIN + 1) - mask.x0;
    mask.h = std::min(H, max_y + HEAL_MARGIN + 1) - mask.y0;
    mask.data.assign(mask.w * mask.h, 0);
    for (std::size_t i : speck) {
      mask.data[(i / W - mask.y0) * mask.w + (i % W - mask.x0)] = 1;
    }
    dust::inpaint_masked(img, mask, HEAL_RADIUS);
  }
}

}  // namespace film_core::specks
