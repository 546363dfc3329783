#include "film_core/autocrop.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "film_core/numeric.hpp"
#include "grid.hpp"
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

// The bright-frame statistics of one direction (rows or columns): the bright
// lines within 35 % of each edge and the span of lines that are lit at all.
struct Axis {
  std::size_t n_near = 0;     // bright lines in the band at index 0
  std::size_t near_edge = 0;  // 1 + the innermost of them, 0 if none
  std::size_t n_far = 0;      // bright lines in the band at the far end
  std::size_t far_edge = 0;   // the innermost of them, the line count if none
  std::size_t lit_begin = 0;  // first line with mean luminance above 0.06 (count if none)
  std::size_t lit_end = 0;    // 1 + the last such line (0 if none)
  [[nodiscard]] bool framed(std::size_t need) const { return n_near >= need && n_far >= need; }
};

// `bright[i]` counts the pixels above 0.5 of line i and `sum[i]` sums its
// luminance, over `len` pixels a line.
Axis scan_axis(const std::vector<std::size_t>& bright, const std::vector<double>& sum, std::size_t len) {
  const std::size_t n = bright.size();
  const auto flen = static_cast<float>(len);
  auto is_bright = [&](std::size_t i) { return static_cast<float>(bright[i]) / flen >= BRIGHT_LINE; };
  const std::size_t band = std::min(n, std::max<std::size_t>(1, floor_of(0.35F * static_cast<float>(n))));
  Axis a;
  a.far_edge = n;
  for (std::size_t i = 0; i < band; ++i) {
    if (is_bright(i)) {
      ++a.n_near;
      a.near_edge = i + 1;
    }
  }
  for (std::size_t i = n; i-- > n - band;) {
    if (is_bright(i)) {
      ++a.n_far;
      a.far_edge = i;
    }
  }
  a.lit_begin = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<float>(sum[i] / static_cast<double>(len)) > LIT_MEAN) {
      a.lit_begin = std::min(a.lit_begin, i);
      a.lit_end = i + 1;
    }
  }
  return a;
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
  const Axis rows_axis = scan_axis(row_bright, row_sum, W);
  const Axis cols_axis = scan_axis(col_bright, col_sum, H);
  const std::size_t need = ceil_of(0.03F * static_cast<float>(std::max(W, H)));
  const bool rows_framed = rows_axis.framed(need);
  const bool cols_framed = cols_axis.framed(need);

  if (rows_framed || cols_framed) {
    std::size_t top = rows_axis.lit_begin;
    std::size_t bottom = rows_axis.lit_end;
    std::size_t left = cols_axis.lit_begin;
    std::size_t right = cols_axis.lit_end;
    if (rows_framed) {
      top = std::max(top, rows_axis.near_edge);
      bottom = std::min(bottom, rows_axis.far_edge);
    }
    if (cols_framed) {
      left = std::max(left, cols_axis.near_edge);
      right = std::min(right, cols_axis.far_edge);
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
