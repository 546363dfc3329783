#include "film_core/autocrop.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "film_core/numeric.hpp"
#include "order.hpp"

namespace film_core::autocrop {

namespace {

using image::Image;
using numeric::sat_cast;

constexpr std::size_t MIN_SIDE = 8;
constexpr float BRIGHT = 0.5F;
constexpr float BRIGHT_LINE = 0.45F;
constexpr float LIT_MEAN = 0.06F;
constexpr float DARK = 0.005F;

std::size_t ceil_of(float v) { return sat_cast<std::size_t>(std::ceil(v)); }
std::size_t floor_of(float v) { return sat_cast<std::size_t>(std::floor(v)); }

LineProfile profile_of(std::vector<float>& line) {
  const std::size_t len = line.size();
  std::size_t dark = 0;
  for (float v : line) {
    dark += v <= DARK ? 1 : 0;
  }
  const auto last = static_cast<float>(len - 1);
  LineProfile p;
  p.dark_fraction = static_cast<float>(dark) / static_cast<float>(len);
  p.p10 = detail::select_rank(line, floor_of(last * 0.1F));
  p.p50 = detail::select_rank(line, floor_of(last * 0.5F));
  p.p90 = detail::select_rank(line, floor_of(last * 0.9F));
  return p;
}

bool is_base_line(const LineProfile& p) { return p.p50 >= 0.1F && p.p90 - p.p10 <= 0.12F * p.p50; }

struct Band {
  std::size_t start = 0;
  std::size_t end = 0;
};

// A run of film-base lines that starts within lo..hi, is no longer than
// max_band and stops short of the far edge.
std::optional<Band> base_band(std::span<const LineProfile> p, std::size_t lo, std::size_t hi,
                              std::size_t max_band) {
  const std::size_t n = p.size();
  const std::size_t last = std::min(n - 1, hi);
  if (lo > last) {
    return std::nullopt;
  }
  std::size_t start = lo;
  while (start <= last && !is_base_line(p[start])) {
    ++start;
  }
  if (start > last) {
    return std::nullopt;
  }
  std::size_t end = start;
  while (end < n && is_base_line(p[end])) {
    ++end;
  }
  if (end - start > max_band || end >= n) {
    return std::nullopt;
  }
  return Band{start, end};
}

}  // namespace

std::size_t border_depth(std::span<const LineProfile> p) {
  const std::size_t n = p.size();
  if (n == 0) {
    return 0;
  }
  const auto fn = static_cast<float>(n);
  const std::size_t k = std::max<std::size_t>(1, ceil_of(0.03F * fn));
  const std::size_t limit = floor_of(0.15F * fn);
  const std::size_t pad = ceil_of(0.01F * fn);
  const std::size_t max_band = ceil_of(0.04F * fn);

  for (std::size_t i = 0; i < std::min(k, n); ++i) {
    if (p[i].dark_fraction < 0.9F) {
      continue;
    }
    // A dark edge: follow it inward, passing over up to three brighter lines
    // after the last dark one.
    std::size_t f = i + 1;
    for (std::size_t j = i + 1; j < limit; ++j) {
      if (p[j].p50 <= DARK) {
        f = j + 1;
      } else if (j >= f + 3) {
        break;
      }
    }
    const auto band = base_band(p, f, f + 6, max_band);
    return std::min((band ? band->end + 1 : f) + pad, limit);
  }

  const auto band = base_band(p, 1, k, max_band);
  if (!band) {
    return 0;
  }
  // Only a band that steps up from what lies outside it is a border.
  const float floor_level = 0.5F * p[band->start].p50;
  for (std::size_t j = band->start > 6 ? band->start - 6 : 0; j < band->start; ++j) {
    if (p[j].p50 < floor_level) {
      return std::min(limit, band->end + 1 + pad);
    }
  }
  return 0;
}

std::optional<CropRect> detect_film_frame_crop(const Image& img) {
  const std::size_t W = img.width;
  const std::size_t H = img.height;
  if (W < MIN_SIDE || H < MIN_SIDE || !detail::grid_matches(img.pixels.size(), W, H)) {
    return std::nullopt;
  }
  std::vector<float> lum(W * H);
  std::vector<std::size_t> row_bright(H, 0);
  std::vector<std::size_t> col_bright(W, 0);
  std::vector<double> row_sum(H, 0.0);
  std::vector<double> col_sum(W, 0.0);
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      const auto& px = img.pixels[y * W + x];
      const float l = numeric::luma709(px[0], px[1], px[2]);
      lum[y * W + x] = l;
      const std::size_t bright = l > BRIGHT ? 1 : 0;
      row_bright[y] += bright;
      col_bright[x] += bright;
      row_sum[y] += l;
      col_sum[x] += l;
    }
  }
  const auto fw = static_cast<float>(W);
  const auto fh = static_cast<float>(H);
  auto row_is_bright = [&](std::size_t y) { return static_cast<float>(row_bright[y]) / fw >= BRIGHT_LINE; };
  auto col_is_bright = [&](std::size_t x) { return static_cast<float>(col_bright[x]) / fh >= BRIGHT_LINE; };
  auto row_lit = [&](std::size_t y) { return static_cast<float>(row_sum[y] / static_cast<double>(W)) > LIT_MEAN; };
  auto col_lit = [&](std::size_t x) { return static_cast<float>(col_sum[x] / static_cast<double>(H)) > LIT_MEAN; };

  // Bright bands: light shining past the film along an edge.
  const std::size_t vr = std::min(H, std::max<std::size_t>(1, floor_of(0.35F * fh)));
  const std::size_t vc = std::min(W, std::max<std::size_t>(1, floor_of(0.35F * fw)));
  std::size_t n_top = 0;
  std::size_t top_edge = 0;
  for (std::size_t y = 0; y < vr; ++y) {
    if (row_is_bright(y)) {
      ++n_top;
      top_edge = y + 1;
    }
  }
  std::size_t n_bottom = 0;
  std::size_t bottom_edge = H;
  for (std::size_t y = H; y-- > H - vr;) {
    if (row_is_bright(y)) {
      ++n_bottom;
      bottom_edge = y;
    }
  }
  std::size_t n_left = 0;
  std::size_t left_edge = 0;
  for (std::size_t x = 0; x < vc; ++x) {
    if (col_is_bright(x)) {
      ++n_left;
      left_edge = x + 1;
    }
  }
  std::size_t n_right = 0;
  std::size_t right_edge = W;
  for (std::size_t x = W; x-- > W - vc;) {
    if (col_is_bright(x)) {
      ++n_right;
      right_edge = x;
    }
  }
  const std::size_t need = ceil_of(0.03F * static_cast<float>(std::max(W, H)));
  const bool rows_framed = n_top >= need && n_bottom >= need;
  const bool cols_framed = n_left >= need && n_right >= need;

  if (rows_framed || cols_framed) {
    std::size_t top = H;
    std::size_t bottom = 0;
    for (std::size_t y = 0; y < H; ++y) {
      if (row_lit(y)) {
        top = std::min(top, y);
        bottom = y + 1;
      }
    }
    std::size_t left = W;
    std::size_t right = 0;
    for (std::size_t x = 0; x < W; ++x) {
      if (col_lit(x)) {
        left = std::min(left, x);
        right = x + 1;
      }
    }
    if (rows_framed) {
      top = std::max(top, top_edge);
      bottom = std::min(bottom, bottom_edge);
    }
    if (cols_framed) {
      left = std::max(left, left_edge);
      right = std::min(right, right_edge);
    }
    if (top + 1 >= bottom || left + 1 >= right) {
      return std::nullopt;
    }
    const bool margins_ok = static_cast<float>(top) / fh < 0.4F && static_cast<float>(H - bottom) / fh < 0.4F &&
                            static_cast<float>(left) / fw < 0.4F && static_cast<float>(W - right) / fw < 0.4F;
    if (!margins_ok) {
      return std::nullopt;
    }
    const float cw = static_cast<float>(right - left) / fw;
    const float ch = static_cast<float>(bottom - top);
    if (cw * ch / fh < 0.25F) {
      return std::nullopt;
    }
    return CropRect{static_cast<float>(left) / fw, static_cast<float>(top) / fh, cw, ch / fh};
  }

  // Profile path: look for dark holder edges and film-base strips per edge.
  std::vector<LineProfile> rows(H);
  std::vector<LineProfile> cols(W);
  std::vector<float> line(W);
  for (std::size_t y = 0; y < H; ++y) {
    line.assign(lum.begin() + static_cast<std::ptrdiff_t>(y * W), lum.begin() + static_cast<std::ptrdiff_t>((y + 1) * W));
    rows[y] = profile_of(line);
  }
  line.resize(H);
  for (std::size_t x = 0; x < W; ++x) {
    for (std::size_t y = 0; y < H; ++y) {
      line[y] = lum[y * W + x];
    }
    cols[x] = profile_of(line);
  }
  const std::size_t top = border_depth(rows);
  const std::size_t left = border_depth(cols);
  std::reverse(rows.begin(), rows.end());
  std::reverse(cols.begin(), cols.end());
  const std::size_t bottom = border_depth(rows);
  const std::size_t right = border_depth(cols);
  if ((top == 0 && left == 0 && bottom == 0 && right == 0) || top + 1 >= H - bottom || left + 1 >= W - right) {
    return std::nullopt;
  }
  return CropRect{static_cast<float>(left) / fw, static_cast<float>(top) / fh,
                  static_cast<float>(W - right - left) / fw, static_cast<float>(H - bottom - top) / fh};
}

}  // namespace film_core::autocrop
