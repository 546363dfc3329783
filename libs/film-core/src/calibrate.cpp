/*
 * Measures the film base colour, the density range and the channel balance of a scanned negative.
 * Except for the full-resolution base sample, the public measurements first shrink the image with
 * `downscale_for_detect`, map an optional rectangle onto that copy and work on the pixels gathered
 * there, so their cost stays bounded for huge scans. Base colours come either from a window search
 * along the four edges or from averaging a brightness band of a given area; the density functions
 * then take such a base as input. Nothing is kept between calls, apart from the running best that
 * the caller passes through successive `scan_region` calls.
 */
#include "film_core/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "grid.hpp"
#include "order.hpp"

namespace film_core::calibrate {

namespace {

using numeric::max_ignoring_nan;
using numeric::sat_cast;

// The step is half the side, so neighbouring windows overlap by 7 pixels and a uniform patch lying
// across one window's border is still mostly covered by the next.
constexpr std::size_t WINDOW = 14;
constexpr std::size_t WINDOW_STEP = 7;

// NaN passes through, as both comparisons fail. In `scan_region` a NaN brightness thus makes the
// score NaN, which never beats the best so far.
float clamp01(float v) { return std::clamp(v, 0.0F, 1.0F); }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::size_t floor_to_size(float v) { return sat_cast<std::size_t>(std::floor(v)); }

// Saturates instead of wrapping, so a rectangle with a huge offset or size is still cut at the
// image edge by the later `min` and does not turn into a small, wrong end coordinate.
std::size_t add_sat(std::size_t a, std::size_t b) {
  std::size_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? SIZE_MAX : s;
}

// A half-open pixel area [x0, x1) x [y0, y1) of the analysis copy.
struct Area {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
  // Reversed corners count as empty too. This must be tested before sizes are computed, because x1
  // - x0 is unsigned and would wrap.
  [[nodiscard]] bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Scales a rectangle of the full image onto the copy's grid; every side keeps
// at least one pixel, and what falls outside the copy is cut away.
Area map_rect(const Image& full, const Image& copy, const std::optional<SampleRect>& rect) {
  if (!rect) {
    return {0, 0, copy.width, copy.height};
  }
  // Position and size are scaled and rounded down separately. At a scale of 0.25, x = 10 and w = 3
  // give column 2 and width max(0, 1) = 1. The divisor is at least 1, so an image without columns
  // does not divide by zero.
  const float sx = static_cast<float>(copy.width) / static_cast<float>(std::max<std::size_t>(full.width, 1));
  const float sy = static_cast<float>(copy.height) / static_cast<float>(std::max<std::size_t>(full.height, 1));
  const std::size_t x = floor_to_size(sx * static_cast<float>(rect->x));
  const std::size_t y = floor_to_size(sy * static_cast<float>(rect->y));
  const std::size_t w = std::max<std::size_t>(floor_to_size(sx * static_cast<float>(rect->w)), 1);
  const std::size_t h = std::max<std::size_t>(floor_to_size(sy * static_cast<float>(rect->h)), 1);
  // Only the far corner is clipped. A rectangle starting beyond the copy keeps its x or y and
  // comes out with x0 >= x1 or y0 >= y1, which `Area::empty` reports.
  return {x, y, std::min(copy.width, add_sat(x, w)), std::min(copy.height, add_sat(y, h))};
}

std::vector<Rgb> collect(const Image& img, const Area& a) {
  std::vector<Rgb> out;
  if (a.empty()) {
    return out;
  }
  out.reserve((a.x1 - a.x0) * (a.y1 - a.y0));
  for (std::size_t y = a.y0; y < a.y1; ++y) {
    const Rgb* row = img.pixels.data() + y * img.width;
    out.insert(out.end(), row + a.x0, row + a.x1);
  }
  return out;
}

// Dmax from one low percentile per channel (and, when asked, the spread up
// to a high one). Lists are consumed.
DmaxSpread dmax_from_lists(std::array<std::vector<float>, 3>& lists, const Rgb& base, float q_lo,
                           std::optional<float> q_hi) {
  // The ranks of each channel are found on the pool, a channel to a task
  // (each selection reads only its own list), and merged in channel order.
  struct Ends {
    // Stays false for a channel without samples or with a base too small to divide by, so the
    // merge below leaves that channel out.
    bool used = false;
    float lo = 0.0F;
    float hi = 0.0F;
  };
  std::array<Ends, 3> ends{};
  parallel::run_chunks(3, [&](std::size_t c) {
    auto& v = lists[c];
    // Written as a negated comparison so that a NaN base is rejected as well.
    if (v.empty() || !(base[c] > 1e-6F)) {
      return;
    }
    ends[c].used = true;
    // The floor of 1e-5 keeps the divisor above zero and the logarithm finite when the darkest
    // samples are zero or negative.
    ends[c].lo = max_ignoring_nan(detail::select_rank(v, detail::floor_rank(q_lo, v.size())), 1e-5F);
    if (q_hi) {
      ends[c].hi = max_ignoring_nan(detail::select_rank(v, detail::floor_rank(*q_hi, v.size())), 1e-5F);
    }
  });
  // These starting values are also the result when no channel is usable: density 1 and spread 0.
  // Otherwise the largest value among the channels wins; a base of 0.5 over a low sample of 0.005
  // gives log10(100) = 2.
  float d = 1.0F;
  float p = 0.0F;
  for (std::size_t c = 0; c < 3; ++c) {
    if (!ends[c].used) {
      continue;
    }
    d = max_ignoring_nan(d, std::log10(base[c] / ends[c].lo));
    if (q_hi) {
      p = max_ignoring_nan(p, std::log10(ends[c].hi / ends[c].lo));
    }
  }
  return {std::clamp(d, 1.0F, 4.0F), p};
}

}  // namespace

// Picks the nearest source pixel rather than averaging, so every value in the copy is one that
// occurs in the scan. A pixel buffer that does not fit the stated size gives a default image.
Image downscale_for_detect(const Image& img) {
  if (!detail::grid_matches(img.pixels.size(), img.width, img.height)) {
    return Image{};
  }
  const std::size_t long_edge = std::max(img.width, img.height);
  if (long_edge <= DETECT_LONG_EDGE) {
    return img.clone();
  }
  const float s = static_cast<float>(DETECT_LONG_EDGE) / static_cast<float>(long_edge);
  Image out;
  out.width = std::max<std::size_t>(floor_to_size(s * static_cast<float>(img.width)), 1);
  out.height = std::max<std::size_t>(floor_to_size(s * static_cast<float>(img.height)), 1);
  std::vector<std::size_t> src_x(out.width);
  for (std::size_t x = 0; x < out.width; ++x) {
    // Dividing by the scale leads back to the source column: at 0.25, column 3 reads source column
    // 12. The `min` guards against float rounding past the last column. The table is built once
    // and serves all rows.
    src_x[x] = std::min(floor_to_size(static_cast<float>(x) / s), img.width - 1);
  }
  out.pixels.resize(out.width * out.height);
  for (std::size_t y = 0; y < out.height; ++y) {
    const std::size_t sy = std::min(floor_to_size(static_cast<float>(y) / s), img.height - 1);
    const Rgb* src = img.pixels.data() + sy * img.width;
    Rgb* dst = out.pixels.data() + y * out.width;
    for (std::size_t x = 0; x < out.width; ++x) {
      dst[x] = src[src_x[x]];
    }
  }
  return out;
}

// Slides a window over the region and replaces `best` only when a window scores higher, so several
// regions can be searched in turn with the same `best`.
void scan_region(const Image& img, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h,
                 RebateBase& best) {
  if (!detail::grid_matches(img.pixels.size(), img.width, img.height)) {
    return;
  }
  // Corners past the image give windows without pixels, which never score;
  // stopping at the image keeps huge regions cheap.
  const std::size_t y_end = std::min(add_sat(y0, h), img.height);
  const std::size_t x_end = std::min(add_sat(x0, w), img.width);
  for (std::size_t cy = y0; cy < y_end; cy += WINDOW_STEP) {
    // Windows are cut at the image edge, not at the region's, so the last ones may reach beyond
    // the region. As cy and cx lie inside the image, each window holds at least one pixel and n
    // below is never 0.
    const std::size_t wy1 = std::min(cy + WINDOW, img.height);
    for (std::size_t cx = x0; cx < x_end; cx += WINDOW_STEP) {
      const std::size_t wx1 = std::min(cx + WINDOW, img.width);
      std::array<double, 3> sum{};
      std::array<double, 3> sq{};
      for (std::size_t y = cy; y < wy1; ++y) {
        const Rgb* row = img.pixels.data() + y * img.width;
        for (std::size_t x = cx; x < wx1; ++x) {
          for (std::size_t c = 0; c < 3; ++c) {
            const double v = row[x][c];
            sum[c] += v;
            sq[c] += v * v;
          }
        }
      }
      const auto n = static_cast<double>((wy1 - cy) * (wx1 - cx));
      std::array<double, 3> mean{};
      double rel_dev = 0.0;
      for (std::size_t c = 0; c < 3; ++c) {
        mean[c] = sum[c] / n;
        // The mean of squares minus the squared mean can round to slightly below zero on a flat
        // window; the floor keeps the square root defined.
        const double var = max_ignoring_nan(sq[c] / n - mean[c] * mean[c], 0.0);
        rel_dev += std::sqrt(var) / max_ignoring_nan(mean[c], 1e-4);
      }
      rel_dev /= 3.0;
      // The relative deviation is averaged over the channels: 0.05 gives a uniformity of 0.8, and
      // 0.25 or more gives 0.
      const double uniformity = clamp01(1.0 - 4.0 * rel_dev);
      const double brightness = clamp01((mean[0] + mean[1] + mean[2]) / 3.0);
      // Only the orange mask of colour negative film qualifies.
      const double orange = (mean[0] >= mean[1] && mean[1] >= mean[2])
                                ? clamp01((mean[0] - mean[2]) / max_ignoring_nan(mean[0], 1e-5))
                                : 0.0;
      // A product, so a window failing any one test scores 0. A flat window with means 0.6, 0.4,
      // 0.3 has uniformity 1, brightness 0.433 and orange 0.3 / 0.6 = 0.5, hence about 0.217; a
      // neutral grey one scores 0.
      const auto score = static_cast<float>(uniformity * brightness * orange);
      // Strictly greater, so of equal windows the first one scanned stays. Corners covered by two
      // edge bands therefore do no harm.
      if (score > best.score) {
        best.base = {static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2])};
        best.score = score;
      }
    }
  }
}

RebateBase detect_rebate_base(const Image& img) {
  const Image copy = downscale_for_detect(img);
  RebateBase best;
  const std::size_t W = copy.width;
  const std::size_t H = copy.height;
  if (W == 0 || H == 0) {
    return best;
  }
  // Each band is 12 % of the side but at least one window deep. With H = 100 it is 14 rows and the
  // bottom band starts at row 86; where the image is no deeper than the band, the start is 0
  // instead of an unsigned wrap.
  const std::size_t bh = std::max<std::size_t>(floor_to_size(0.12F * static_cast<float>(H)), WINDOW);
  const std::size_t bw = std::max<std::size_t>(floor_to_size(0.12F * static_cast<float>(W)), WINDOW);
  scan_region(copy, 0, 0, W, bh, best);
  scan_region(copy, 0, H > bh ? H - bh : 0, W, bh, best);
  scan_region(copy, 0, 0, bw, H, best);
  scan_region(copy, W > bw ? W - bw : 0, 0, bw, H, best);
  return best;
}

Rgb coherent_band_avg(std::span<const Rgb> pixels, float lo, float hi) {
  const std::size_t n = pixels.size();
  if (n == 0) {
    return {0.0F, 0.0F, 0.0F};
  }
  // `lo` and `hi` are fractions of the brightness ranking. For 8 pixels, 0.25 and 0.5 give ranks 2
  // and 3. The band holds at least one pixel even when `hi` is not above `lo`, so the division by
  // the count below is sound.
  const std::size_t start = std::min(floor_to_size(clamp01(lo) * static_cast<float>(n)), n - 1);
  const std::size_t f = floor_to_size(clamp01(hi) * static_cast<float>(n));
  const std::size_t end = f > start ? std::min(f, n) : start + 1;

  // Rank by brightness with the index as tie-break: the same order a stable
  // sort gives. Only the band itself needs to be in order, so partition at
  // both ends and sort the band alone.
  std::vector<std::pair<std::int32_t, std::size_t>> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb& p = pixels[i];
    // Integer keys compare consistently even where the brightness is NaN, which the partitioning
    // and sorting below depend on.
    keys[i] = {detail::total_key((p[0] + p[1] + p[2]) / 3.0F), i};
  }
  const auto first = keys.begin() + static_cast<std::ptrdiff_t>(start);
  const auto last = keys.begin() + static_cast<std::ptrdiff_t>(end);
  std::nth_element(keys.begin(), first, keys.end());
  if (last != keys.end()) {
    // Starts at `first`, leaving the darker pixels already split off untouched.
    std::nth_element(first, last, keys.end());
  }
  // Fixes the order in which the band is summed, so the rounding of the sums repeats from run to
  // run.
  std::sort(first, last);

  std::array<double, 3> sum{};
  for (auto it = first; it != last; ++it) {
    const Rgb& p = pixels[it->second];
    for (std::size_t c = 0; c < 3; ++c) {
      sum[c] += p[c];
    }
  }
  const auto count = static_cast<double>(end - start);
  return {static_cast<float>(sum[0] / count), static_cast<float>(sum[1] / count),
          static_cast<float>(sum[2] / count)};
}

Rgb sample_base_coherent(const Image& img, std::optional<SampleRect> rect, float lo, float hi) {
  const Image copy = downscale_for_detect(img);
  return coherent_band_avg(collect(copy, map_rect(img, copy, rect)), lo, hi);
}

// Reads the rectangle at its own coordinates, without scaling. Unlike the version on the copy, a
// rectangle of zero width or height is not widened to one pixel: it yields no pixels and the
// result is black.
Rgb sample_base_coherent_fullres(const Image& img, SampleRect rect, float lo, float hi) {
  if (!detail::grid_matches(img.pixels.size(), img.width, img.height)) {
    return {0.0F, 0.0F, 0.0F};
  }
  const Area a{rect.x, rect.y, std::min(img.width, add_sat(rect.x, rect.w)),
               std::min(img.height, add_sat(rect.y, rect.h))};
  return coherent_band_avg(collect(img, a), lo, hi);
}

DmaxSpread sample_dmax_spread(const Image& img, Rgb base, std::optional<SampleRect> rect,
                              std::span<const std::uint8_t> mask) {
  const Image copy = downscale_for_detect(img);
  const Area a = map_rect(img, copy, rect);
  std::array<std::vector<float>, 3> lists;
  if (!a.empty()) {
    for (std::size_t y = a.y0; y < a.y1; ++y) {
      for (std::size_t x = a.x0; x < a.x1; ++x) {
        const std::size_t i = y * copy.width + x;
        // The mask is indexed on the grid of the shrunken copy, not of `img`. A zero byte drops
        // the pixel; pixels beyond the end of the mask are kept, so an empty mask keeps all of
        // them.
        if (i < mask.size() && mask[i] == 0) {
          continue;
        }
        for (std::size_t c = 0; c < 3; ++c) {
          lists[c].push_back(copy.pixels[i][c]);
        }
      }
    }
  }
  return dmax_from_lists(lists, base, 0.01F, 0.99F);
}

float dmax_from_white_point(const Image& img, Rgb base, std::optional<SampleRect> rect) {
  const Image copy = downscale_for_detect(img);
  std::array<std::vector<float>, 3> lists;
  for (const Rgb& p : collect(copy, map_rect(img, copy, rect))) {
    for (std::size_t c = 0; c < 3; ++c) {
      lists[c].push_back(p[c]);
    }
  }
  // Without a high percentile the spread stays 0, so only the density is returned.
  return dmax_from_lists(lists, base, 0.05F, std::nullopt).dmax;
}

Rgb sample_channel_balance(const Image& img, Rgb base) {
  const Image copy = downscale_for_detect(img);
  if (copy.pixels.empty()) {
    return {1.0F, 1.0F, 1.0F};
  }
  Rgb b{};
  for (std::size_t c = 0; c < 3; ++c) {
    b[c] = max_ignoring_nan(base[c], 1e-5F);
  }
  // Pixels lighter than the base count as density 0. The densities are
  // found on the pool and summed in pixel order, as one loop would.
  std::vector<Rgb> density(copy.pixels.size());
  parallel::for_items(copy.pixels.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const Rgb& p = copy.pixels[i];
      for (std::size_t c = 0; c < 3; ++c) {
        // A base of 0.5 over a pixel of 0.05 gives density 1; a pixel of 1.0 would give -0.3 and
        // counts as 0.
        density[i][c] = max_ignoring_nan(std::log10(b[c] / max_ignoring_nan(p[c], 1e-5F)), 0.0F);
      }
    }
  });
  std::array<double, 3> sum{};
  for (const Rgb& d : density) {
    for (std::size_t c = 0; c < 3; ++c) {
      sum[c] += d[c];
    }
  }
  const auto n = static_cast<double>(copy.pixels.size());
  Rgb m{};
  for (std::size_t c = 0; c < 3; ++c) {
    m[c] = static_cast<float>(sum[c] / n);
  }
  const float avg = (m[0] + m[1] + m[2]) / 3.0F;
  // With almost no density above the base the ratios would be mostly noise, so neutral factors are
  // returned.
  if (avg <= 1e-4F) {
    return {1.0F, 1.0F, 1.0F};
  }
  Rgb out{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Each factor pulls its channel's mean density towards the average: means of 0.8, 1.0 and 1.2
    // give 1.25, 1.0 and 0.83. The clamp limits a nearly empty channel, where 0.1 against an
    // average of 1.0 would ask for 10 and gets 1.7.
    out[c] = std::clamp(avg / max_ignoring_nan(m[c], 1e-4F), 0.6F, 1.7F);
  }
  return out;
}

}  // namespace film_core::calibrate
