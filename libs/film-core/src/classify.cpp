/*
 * Judges from pixel statistics whether a picture looks like a positive, and measures how far its
 * colours spread from grey. The verdict averages a contrast score and a neutrality score, taken
 * from two passes over the pixels. The spread functions visit a sparse grid inside an optional
 * crop area and return a high quantile of per-pixel chroma, under gains given by the caller or
 * derived from the picture's own channel medians. Images and scanner samples run through the same
 * templates by way of small readers, so the public overloads only pick the reader and the sample
 * width.
 */
#include "film_core/classify.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "grid.hpp"
#include "order.hpp"

namespace film_core::classify {

namespace {

using image::Image;
using image::Rgb;
using numeric::sat_cast;

// A pixel whose largest channel is below this is left out of the spreads; it also keeps the chroma
// division away from zero.
constexpr float MIN_BRIGHT = 0.02F;

// The sparse sampling grid shared by both spreads: a pixel rectangle and the
// step between sampled rows and columns.
struct Grid {
  std::size_t x0 = 0;
  std::size_t x1 = 0;
  std::size_t y0 = 0;
  std::size_t y1 = 0;
  std::size_t step = 1;

  // Pixel (x, y) read as `at(x, y)`, row by row.
  template <class At, class Fn>
  void each(At&& at, Fn&& fn) const {
    for (std::size_t y = y0; y < y1; y += step) {
      for (std::size_t x = x0; x < x1; x += step) {
        fn(at(x, y));
      }
    }
  }
};

// One axis of the grid: first index and exclusive end, at least one line.
std::pair<std::size_t, std::size_t> axis(float lo, float hi, std::size_t size) {
  const auto fsize = static_cast<float>(size);
  // The cap at size - 1 keeps a start of 1.0 inside the picture: with size 10, lo = hi = 1.0 gives
  // {9, 10}, a single line. The size must not be 0, or the subtraction wraps.
  const std::size_t start = std::min(sat_cast<std::size_t>(std::floor(lo * fsize)), size - 1);
  const auto e = sat_cast<std::size_t>(std::ceil(hi * fsize));
  return {start, e > start ? std::min(e, size) : start + 1};
}

// An empty picture is turned away here, before axis() subtracts 1 from its size.
std::optional<Grid> grid_of(std::size_t width, std::size_t height, const std::optional<autocrop::CropRect>& area) {
  if (width == 0 || height == 0) {
    return std::nullopt;
  }
  const auto b = detail::area_bounds(area);
  Grid g;
  std::tie(g.x0, g.x1) = axis(b.x0, b.x1, width);
  std::tie(g.y0, g.y1) = axis(b.y0, b.y1, height);
  const auto cells = static_cast<float>((g.x1 - g.x0) * (g.y1 - g.y0));
  // The step is rounded up so that about 250000 samples or fewer are visited: a 3000 x 2000 area
  // has a ratio of 24, root 4.9, step 5, hence 600 x 400 samples. Small areas keep step 1.
  g.step = std::max<std::size_t>(1, sat_cast<std::size_t>(std::ceil(std::sqrt(cells / 250000.0F))));
  return g;
}

// A picture the spreads read: its size and pixel (x, y) as `at(x, y)`, or
// nothing when it has no usable pixels.
struct ImageReader {
  const Image& img;
  [[nodiscard]] bool usable() const { return detail::grid_matches(img.pixels.size(), img.width, img.height); }
  [[nodiscard]] std::size_t width() const { return img.width; }
  [[nodiscard]] std::size_t height() const { return img.height; }
  [[nodiscard]] const Rgb& operator()(std::size_t x, std::size_t y) const { return img.pixels[y * img.width + x]; }
};

// Samples of T read at the values the decoder gives them.
template <class T>
struct SamplesReader {
  // Held by reference, so the samples must outlive the reader.
  const decode::ScannerSamples& s;
  [[nodiscard]] bool usable() const { return s.data != nullptr; }
  [[nodiscard]] std::size_t width() const { return s.width; }
  [[nodiscard]] std::size_t height() const { return s.height; }
  [[nodiscard]] Rgb operator()(std::size_t x, std::size_t y) const {
    const float* value = s.values();
    const T* p = reinterpret_cast<const T*>(s.data.get()) + (y * s.width + x) * s.channels;
    // A single channel is repeated as grey, with zero chroma; otherwise the first three channels
    // are read and further ones are skipped. The stored integer is the index into the value table.
    return s.channels == 1 ? Rgb{value[p[0]], value[p[0]], value[p[0]]} : Rgb{value[p[0]], value[p[1]], value[p[2]]};
  }
};

// The verdict over n pixels, pixel i read as `px(i)`.
template <class Pixel>
Positive positive_of(std::size_t n, Pixel&& px) {
  if (n == 0) {
    return {false, 0.0F};
  }
  // Two passes over every pixel, on the pool: per-chunk partial sums merged
  // in chunk order, so the result repeats bit for bit.
  using Sum3 = std::array<double, 3>;
  const Sum3 sum = parallel::reduce_rows(
      n, 1, Sum3{},
      [&](std::size_t b, std::size_t e) {
        Sum3 s{};
        for (std::size_t i = b; i < e; ++i) {
          const Rgb p = px(i);
          s[0] += p[0];
          s[1] += p[1];
          s[2] += p[2];
        }
        return s;
      },
      [](Sum3 acc, const Sum3& s) {
        for (std::size_t c = 0; c < 3; ++c) {
          acc[c] += s[c];
        }
        return acc;
      });
  const auto dn = static_cast<double>(n);
  const auto mr = static_cast<float>(sum[0] / dn);
  const auto mg = static_cast<float>(sum[1] / dn);
  const auto mb = static_cast<float>(sum[2] / dn);
  const float v = (mr + mg + mb) / 3.0F;
  // The mean absolute deviation of pixel brightness needs the finished mean v, hence the second
  // pass.
  const double dev = parallel::reduce_rows(
      n, 1, 0.0,
      [&](std::size_t b, std::size_t e) {
        double d = 0.0;
        for (std::size_t i = b; i < e; ++i) {
          const Rgb p = px(i);
          d += std::fabs((p[0] + p[1] + p[2]) / 3.0F - v);
        }
        return d;
      },
      [](double acc, double d) { return acc + d; });
  const auto mad = static_cast<float>(dev / dn);
  // Contrast rises from 0 at a deviation of 0.06 to 1 at 0.20.
  const float contrast = std::clamp((mad - 0.06F) / 0.14F, 0.0F, 1.0F);
  const float hi = std::max({mr, mg, mb});
  const float lo = std::min({mr, mg, mb});
  const float cast = (hi - lo) / numeric::max_ignoring_nan(hi, 0.0001F);
  // Neutrality is 1 up to a cast of 0.1 and falls to 0 at 0.35. Channel means of 0.5, 0.45 and 0.4
  // give a cast of 0.2 and so 0.6.
  const float neutral = 1.0F - std::clamp((cast - 0.1F) * 4.0F, 0.0F, 1.0F);
  const float score = (contrast + neutral) * 0.5F;
  // The confidence is measured from 0.5 but the verdict turns at 0.6, so a score of 0.55 is a
  // negative with confidence 0.1, and a positive starts at about 0.2.
  return {score >= 0.6F, std::min(1.0F, 2.0F * std::fabs(score - 0.5F))};
}

// Samples of T, `channels` to a pixel, at the values the decoder gives them.
template <class T>
Positive positive_of_samples(const decode::ScannerSamples& s) {
  const auto* data = reinterpret_cast<const T*>(s.data.get());
  const std::size_t spp = s.channels;
  const float* value = s.values();
  return positive_of(s.pixel_count(), [=](std::size_t i) {
    const T* p = data + i * spp;
    return spp == 1 ? Rgb{value[p[0]], value[p[0]], value[p[0]]} : Rgb{value[p[0]], value[p[1]], value[p[2]]};
  });
}

}  // namespace

Positive classify_positive(const Image& img) {
  return positive_of(img.pixels.size(), [&](std::size_t i) -> const Rgb& { return img.pixels[i]; });
}

Positive classify_positive(const decode::ScannerSamples& samples) {
  if (samples.data == nullptr) {
    return {false, 0.0F};
  }
  return samples.bits == 8 ? positive_of_samples<std::uint8_t>(samples)
                           : positive_of_samples<std::uint16_t>(samples);
}

namespace {

// Chroma is (max - min) / max after the gains, so (0.5, 0.4, 0.3) under unit gains gives 0.4.
// Returns 0 when the reader is unusable or no sample is bright enough.
template <class Reader>
float spread_of(const Reader& px, const std::optional<autocrop::CropRect>& area, std::array<float, 3> gains) {
  // usable() is asked first, so nothing is read through a null buffer or a pixel vector that does
  // not fit its size.
  const auto grid = px.usable() ? grid_of(px.width(), px.height(), area) : std::nullopt;
  if (!grid) {
    return 0.0F;
  }
  std::vector<float> chroma;
  grid->each(px, [&](const Rgb& p) {
    const float r = gains[0] * p[0];
    const float g = gains[1] * p[1];
    const float b = gains[2] * p[2];
    const float hi = std::max({r, g, b});
    const float lo = std::min({r, g, b});
    // Dark samples carry no reliable colour.
    if (hi < MIN_BRIGHT) {
      return;
    }
    chroma.push_back((hi - lo) / hi);
  });
  if (chroma.empty()) {
    return 0.0F;
  }
  // Taking the 0.9 rank rather than the maximum keeps a few vivid samples from setting the result.
  return detail::select_rank(chroma, detail::floor_rank(0.9F, chroma.size()));
}

// Measures the spread after an even colour cast has been divided out: a first walk over the grid
// finds each channel's median, then spread_of() walks it again with gains that level those
// medians.
template <class Reader>
float tint_free_spread_of(const Reader& px, const std::optional<autocrop::CropRect>& area) {
  const auto grid = px.usable() ? grid_of(px.width(), px.height(), area) : std::nullopt;
  if (!grid) {
    return 0.0F;
  }
  std::array<std::vector<float>, 3> lists;
  grid->each(px, [&](const Rgb& p) {
    if (std::max({p[0], p[1], p[2]}) < MIN_BRIGHT) {
      return;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      lists[c].push_back(p[c]);
    }
  });
  if (lists[0].empty()) {
    return 0.0F;
  }
  std::array<float, 3> gains{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float median = detail::select_rank(lists[c], lists[c].size() / 2);
    // A median near zero would give a huge gain, so that channel starts from 1 instead.
    gains[c] = median > 0.0001F ? 1.0F / median : 1.0F;
  }
  const float smallest = std::min({gains[0], gains[1], gains[2]});
  for (float& g : gains) {
    // Scaling so that the smallest gain is 1 leaves the chroma ratios alone but matters for the
    // brightness floor: no channel is darkened, so samples kept above still pass it. Medians 0.5,
    // 0.25 and 0.2 give gains 1, 2 and 2.5.
    g /= smallest;
  }
  return spread_of(px, area, gains);
}

}  // namespace

float spread_with_gains(const Image& img, std::optional<autocrop::CropRect> area, std::array<float, 3> gains) {
  return spread_of(ImageReader{img}, area, gains);
}

float spread_with_gains(const decode::ScannerSamples& samples, std::optional<autocrop::CropRect> area,
                        std::array<float, 3> gains) {
  return samples.bits == 8 ? spread_of(SamplesReader<std::uint8_t>{samples}, area, gains)
                           : spread_of(SamplesReader<std::uint16_t>{samples}, area, gains);
}

float tint_free_spread(const Image& img, std::optional<autocrop::CropRect> area) {
  return tint_free_spread_of(ImageReader{img}, area);
}

float tint_free_spread(const decode::ScannerSamples& samples, std::optional<autocrop::CropRect> area) {
  return samples.bits == 8 ? tint_free_spread_of(SamplesReader<std::uint8_t>{samples}, area)
                           : tint_free_spread_of(SamplesReader<std::uint16_t>{samples}, area);
}

}  // namespace film_core::classify
