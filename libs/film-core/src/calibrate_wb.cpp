// Automatic white balance of an inverted image and the picture mask of a raw
// scan.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "film_core/calibrate.hpp"
#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "grid.hpp"
#include "order.hpp"

namespace film_core::calibrate {

namespace {

using numeric::luma709;

constexpr float INF = std::numeric_limits<float>::infinity();

bool used(std::span<const std::uint8_t> mask, std::size_t i) { return i >= mask.size() || mask[i] != 0; }

float max3(const Rgb& p) { return std::max({p[0], p[1], p[2]}); }
float min3(const Rgb& p) { return std::min({p[0], p[1], p[2]}); }
float mean3(const Rgb& p) { return (p[0] + p[1] + p[2]) / 3.0F; }

// The q-quantile of the used pixels' values by the rule "round(q * (m - 1))",
// halves away from zero; with no value, +inf above the median and 0 below.
template <class Value>
float used_percentile(const Image& img, std::span<const std::uint8_t> mask, float q, Value&& value) {
  std::vector<float> v;
  v.reserve(img.pixels.size());
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    if (used(mask, i)) {
      v.push_back(value(img.pixels[i]));
    }
  }
  if (v.empty()) {
    return q > 0.5F ? INF : 0.0F;
  }
  const std::size_t last = v.size() - 1;
  const auto k = numeric::sat_round<std::size_t>(q * static_cast<float>(last));
  return detail::select_rank(v, std::min(k, last));
}

// Mean of the middle 80 % of the values (a tenth cut at each end).
float trimmed_mean(std::vector<float>& v) {
  std::sort(v.begin(), v.end(), detail::total_less);
  const std::size_t k = v.size();
  const std::size_t c = k / 10;
  const std::size_t end = std::max(k - c, c + 1);
  double sum = 0.0;
  for (std::size_t i = c; i < end; ++i) {
    sum += v[i];
  }
  return static_cast<float>(sum / static_cast<double>(end - c));
}

// Shadow, midtone and highlight weights of a luma, as the per-zone white
// balance of the finishing chain blends its gains.
std::array<float, 3> zone_weights(float y) {
  const float w_sh = 1.0F - numeric::smoothstep01((y - 0.08F) / (0.58F - 0.08F));
  const float w_hi = numeric::smoothstep01((y - 0.41F) / (0.91F - 0.41F));
  const float w_mid = std::clamp(1.0F - w_sh - w_hi, 0.0F, 1.0F);
  return {w_sh, w_mid, w_hi};
}

float clamp_strength(float s) { return std::clamp(s, 0.0F, 1.0F); }

}  // namespace

Rgb auto_wb_gains_strength_masked(const Image& img, std::span<const std::uint8_t> mask, float strength) {
  const std::size_t n = img.pixels.size();
  if (n == 0) {
    return {1.0F, 1.0F, 1.0F};
  }
  // Brightness window: below the brightest highlights, above the deepest
  // shadows.
  // The two are independent: found side by side.
  float win_hi = 0.0F;
  float win_lo = 0.0F;
  parallel::run_chunks(2, [&](std::size_t k) {
    if (k == 0) {
      win_hi = used_percentile(img, mask, 0.95F, max3);
    } else {
      win_lo = used_percentile(img, mask, 0.05F, mean3);
    }
  });

  std::size_t in_use = 0;
  for (std::size_t i = 0; i < n; ++i) {
    in_use += used(mask, i) ? 1 : 0;
  }
  const std::size_t needed = std::max<std::size_t>(in_use / 20, 1);

  std::array<std::vector<float>, 3> lists;
  auto gather = [&](float tolerance, float hi, float lo) {
    for (auto& l : lists) {
      l.clear();
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!used(mask, i)) {
        continue;
      }
      const Rgb& p = img.pixels[i];
      const float mx = max3(p);
      const float chroma = mx > 1e-6F ? (mx - min3(p)) / mx : 0.0F;
      if (mx <= hi && mean3(p) >= lo && chroma <= tolerance) {
        for (std::size_t c = 0; c < 3; ++c) {
          lists[c].push_back(p[c]);
        }
      }
    }
    return lists[0].size();
  };
  // Near-neutral first; then a wider tolerance (used even when short of
  // the needed count); then anything at all, whatever its brightness.
  std::size_t found = gather(0.25F, win_hi, win_lo);
  if (found < needed) {
    found = gather(0.6F, win_hi, win_lo);
  }
  if (found == 0) {
    found = gather(1.0F, INF, 0.0F);
  }
  if (found == 0) {
    return {1.0F, 1.0F, 1.0F};
  }

  // Each channel's list is sorted on its own task.
  Rgb m{};
  parallel::run_chunks(3, [&](std::size_t c) { m[c] = trimmed_mean(lists[c]); });
  const float avg = (m[0] + m[1] + m[2]) / 3.0F;
  const float s = clamp_strength(strength);
  Rgb out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float g = avg / numeric::max_ignoring_nan(m[c], 1e-6F);
    out[c] = 1.0F + s * (g - 1.0F);
  }
  return out;
}

ZoneGains per_zone_wb_gains(const Image& img, std::span<const std::uint8_t> mask, float strength) {
  const std::size_t n = img.pixels.size();
  if (n == 0) {
    return {};
  }
  std::array<double, 3> weight{};
  std::array<std::array<double, 3>, 3> sum{};
  for (std::size_t i = 0; i < n; ++i) {
    if (!used(mask, i)) {
      continue;
    }
    const Rgb& p = img.pixels[i];
    const float mx = max3(p);
    if (!(mx <= 1e-6F || (mx - min3(p)) / mx <= 0.25F)) {
      continue;
    }
    const auto w = zone_weights(luma709(p[0], p[1], p[2]));
    for (std::size_t z = 0; z < 3; ++z) {
      weight[z] += w[z];
      for (std::size_t c = 0; c < 3; ++c) {
        sum[z][c] += static_cast<double>(w[z]) * static_cast<double>(p[c]);
      }
    }
  }
  const double min_weight = std::max(static_cast<double>(n) / 50.0, 8.0);
  const float s = clamp_strength(strength);
  std::array<Rgb, 3> gains{Rgb{1.0F, 1.0F, 1.0F}, Rgb{1.0F, 1.0F, 1.0F}, Rgb{1.0F, 1.0F, 1.0F}};
  for (std::size_t z = 0; z < 3; ++z) {
    if (!(weight[z] >= min_weight)) {
      continue;
    }
    Rgb m{};
    for (std::size_t c = 0; c < 3; ++c) {
      m[c] = static_cast<float>(sum[z][c] / weight[z]);
    }
    const float avg = (m[0] + m[1] + m[2]) / 3.0F;
    for (std::size_t c = 0; c < 3; ++c) {
      const float g = 1.0F + s * (avg / numeric::max_ignoring_nan(m[c], 1e-6F) - 1.0F);
      gains[z][c] = std::clamp(g, 0.8F, 1.25F);
    }
  }
  return {gains[0], gains[1], gains[2]};
}

PhotoMask detect_photo_mask(const Image& img, Rgb base, bool positive) {
  const Image copy = downscale_for_detect(img);
  const std::size_t e = copy.pixels.size();
  if (e == 0) {
    return {};
  }
  const std::size_t W = copy.width;
  const std::size_t H = copy.height;
  std::vector<float> lum(e);
  for (std::size_t i = 0; i < e; ++i) {
    const Rgb& p = copy.pixels[i];
    lum[i] = luma709(p[0], p[1], p[2]);
  }
  // Border-like pixels: near black or white around a slide, as bright as the
  // bare film (within a quarter) around a negative.
  const float base_floor = 0.75F * numeric::max_ignoring_nan(luma709(base[0], base[1], base[2]), 1e-4F);
  std::vector<std::uint8_t> candidate(e);
  std::size_t g = 0;
  for (std::size_t i = 0; i < e; ++i) {
    const float y = lum[i];
    const bool c = positive ? (y <= 0.06F || y >= 0.94F) : y >= base_floor;
    candidate[i] = c ? 1 : 0;
    g += c ? 1 : 0;
  }

  // The border: candidates 4-connected to the image edge, grown from the
  // edge with an explicit stack.
  std::vector<std::uint8_t> border(e, 0);
  std::vector<std::size_t> stack;
  auto mark = [&](std::size_t i) {
    if (candidate[i] != 0 && border[i] == 0) {
      border[i] = 1;
      stack.push_back(i);
    }
  };
  for (std::size_t x = 0; x < W; ++x) {
    mark(x);
    mark((H - 1) * W + x);
  }
  for (std::size_t y = 0; y < H; ++y) {
    mark(y * W);
    mark(y * W + W - 1);
  }
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    detail::for_each_neighbour4(i, W, H, mark);
  }

  PhotoMask out;
  out.mask.resize(e);
  std::size_t b = 0;
  double sum = 0.0;
  double sq = 0.0;
  for (std::size_t i = 0; i < e; ++i) {
    out.mask[i] = border[i] != 0 ? 0 : 1;
    if (border[i] != 0) {
      ++b;
      sum += lum[i];
      sq += static_cast<double>(lum[i]) * lum[i];
    }
  }
  out.border_fraction = static_cast<float>(b) / static_cast<float>(e);
  if (b == 0) {
    return out;
  }
  const float share = static_cast<float>(b) / static_cast<float>(g);
  const double mean = sum / static_cast<double>(b);
  const double var = sq / static_cast<double>(b) - mean * mean;
  const double cv = std::sqrt(numeric::max_ignoring_nan(var, 0.0)) / numeric::max_ignoring_nan(mean, 1e-4);
  const auto evenness = static_cast<float>(std::clamp(1.0 - 3.0 * cv, 0.0, 1.0));
  out.confidence = share * evenness;
  return out;
}

}  // namespace film_core::calibrate
