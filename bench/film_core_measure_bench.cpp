// The scan measurements of a develop, the speck finder and the inpainter on
// inputs of realistic size: a 24 MP negative scan with infrared and a
// 2560-pixel working image.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "film_core/autocrop.hpp"
#include "film_core/calibrate.hpp"
#include "film_core/classify.hpp"
#include "film_core/image.hpp"
#include "film_core/specks.hpp"
#include "film_core/telea.hpp"

namespace {

using film_core::image::Image;
using film_core::image::Rgb;

// A linear congruential generator whose state wraps modulo 2^32. A fixed seed gives the same
// sequence every time, so the images and masks below are identical from run to run and their
// timings can be compared.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : m_s(seed) {}
  // Drops the low 8 bits of the state and divides the remaining 24 by 2^24. A float holds 24 bits
  // exactly, so the result stays in [0, 1) and never rounds up to 1.
  float next() {
    m_s = m_s * 1664525U + 1013904223U;
    return static_cast<float>(m_s >> 8) / 16777216.0F;
  }
  // Scales next() to an index: with n = 3, a draw of 0.5 gives 1.5 and so 1. The remainder keeps
  // the result below n whatever the float conversion rounds to. n must not be zero, since it is
  // the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() * static_cast<float>(n)) % n; }

 private:
  std::uint32_t m_s;
};

// A colour negative: bright orange rebate strips along the long edges, a
// darker, textured picture inside, and an infrared plane.
Image negative_scan(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  img.ir = std::vector<float>(w * h, 0.9F);
  Lcg rng(1);
  // Integer division: 4000 rows give strips of 333, rows 0..332 and 3667..3999. Below 12 rows the
  // strips vanish.
  const std::size_t rebate = h / 12;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      Rgb& p = img.at(x, y);
      if (y < rebate || y >= h - rebate) {
        p = {0.82F, 0.55F, 0.33F};
      } else {
        // t runs from 0.2 to 0.8, so with the noise red stays at or below 0.51, green 0.31 and
        // blue 0.19. Each channel is therefore darker than the rebate's 0.82, 0.55 and 0.33.
        const float t = 0.5F + 0.3F * std::sin(static_cast<float>(x) * 0.01F) * std::cos(static_cast<float>(y) * 0.013F);
        const float n = 0.03F * rng.next();
        p = {0.6F * t + n, 0.35F * t + n, 0.2F * t + n};
      }
    }
  }
  return img;
}

// A nearest-neighbour copy with a 320-pixel long edge, as callers hand the
// frame crop.
Image proxy320(const Image& img) {
  const std::size_t long_edge = std::max(img.width, img.height);
  // A 6000 x 4000 scan becomes 320 x 213. The lower bound of 1 keeps a very narrow image from
  // losing a whole dimension.
  const std::size_t w = std::max<std::size_t>(1, img.width * 320 / long_edge);
  const std::size_t h = std::max<std::size_t>(1, img.height * 320 / long_edge);
  Image out = Image::filled(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Multiplying before dividing keeps the index in range: x = 319 reads column 319 * 6000 /
      // 320 = 5981. Only the colour pixels are copied, not the infrared plane.
      out.at(x, y) = img.at(x * img.width / w, y * img.height / h);
    }
  }
  return out;
}

// A positive working image: smooth gradients with some texture.
Image working_image(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  Lcg rng(2);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(w);
      const float fy = static_cast<float>(y) / static_cast<float>(h);
      const float n = 0.02F * rng.next();
      img.at(x, y) = {0.2F + 0.6F * fx + n, 0.3F + 0.4F * fy + n, 0.5F + 0.2F * fx * fy + n};
    }
  }
  return img;
}

// Small discs (radius 1..3) at random places until `fraction` of the pixels
// are covered.
std::vector<std::uint8_t> speck_mask(std::size_t w, std::size_t h, double fraction) {
  std::vector<std::uint8_t> mask(w * h, 0);
  Lcg rng(3);
  const auto target = static_cast<std::size_t>(fraction * static_cast<double>(w * h));
  std::size_t set = 0;
  // For 2560 x 1707 at 0.01 the target is 43699 pixels. The last disc may overshoot it slightly,
  // and a fraction above 1 could never be reached, so the loop would not end.
  while (set < target) {
    const std::size_t cx = rng.below(w);
    const std::size_t cy = rng.below(h);
    const auto r = static_cast<std::ptrdiff_t>(1 + rng.below(3));
    // Signed offsets let a disc hang over the image edge, where the test below clips it. Unclipped
    // discs cover 5, 13 or 29 pixels for radius 1, 2 or 3.
    for (std::ptrdiff_t dy = -r; dy <= r; ++dy) {
      for (std::ptrdiff_t dx = -r; dx <= r; ++dx) {
        const auto x = static_cast<std::ptrdiff_t>(cx) + dx;
        const auto y = static_cast<std::ptrdiff_t>(cy) + dy;
        if (dx * dx + dy * dy > r * r || x < 0 || y < 0 || x >= static_cast<std::ptrdiff_t>(w) ||
            y >= static_cast<std::ptrdiff_t>(h)) {
          continue;
        }
        auto& m = mask[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
        // Counts a pixel only the first time it is set, so overlapping discs do not inflate the
        // coverage. This has to come before the write to m.
        set += m == 0 ? 1 : 0;
        m = 1;
      }
    }
  }
  return mask;
}

// Rebate base, picture mask, classification and frame crop of a 24 MP scan,
// the measurements of a first develop.
void BM_measure_scan_24mp(benchmark::State& state) {
  const Image scan = negative_scan(6000, 4000);
  for (auto _ : state) {
    const auto rebate = film_core::calibrate::detect_rebate_base(scan);
    // Uses the base found by the previous call, so the rebate detection must run first.
    const auto mask = film_core::calibrate::detect_photo_mask(scan, rebate.base, false);
    const auto positive = film_core::classify::classify_positive(scan);
    // The proxy is built inside the timed loop, so its copying is part of the figure.
    const auto crop = film_core::autocrop::detect_film_frame_crop(proxy320(scan));
    benchmark::DoNotOptimize(rebate);
    benchmark::DoNotOptimize(mask.mask.data());
    benchmark::DoNotOptimize(positive);
    benchmark::DoNotOptimize(crop);
  }
  // Counts the scan once per iteration, colour pixels only, although several measurements read it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(scan.pixel_count() * sizeof(Rgb)));
}
BENCHMARK(BM_measure_scan_24mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_telea_2560x1707_1pct_one_core(benchmark::State& state) {
  // The limit holds for as long as this object lives, so it has to stay in scope around the loop.
  const tbb::global_control one_core(tbb::global_control::max_allowed_parallelism, 1);
  const Image src = working_image(2560, 1707);
  const auto mask = speck_mask(src.width, src.height, 0.01);
  std::vector<Rgb> px;
  for (auto _ : state) {
    state.PauseTiming();
    // px is the inpainter's working buffer, so every iteration refills it from the source with the
    // clock stopped.
    px.assign(src.pixels.begin(), src.pixels.end());
    state.ResumeTiming();
    auto done = film_core::telea::inpaint(px, mask, src.width, src.height, 3);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(px.data());
  }
}
BENCHMARK(BM_telea_2560x1707_1pct_one_core)->Unit(benchmark::kMillisecond)->UseRealTime();

// A working image with a dark corner (the darkest background) and 200 dark
// specks of 1..3 pixels radius.
Image dusty_frame() {
  Image img = working_image(2560, 1707);
  for (std::size_t y = 0; y < 300; ++y) {
    for (std::size_t x = 0; x < 300; ++x) {
      img.at(x, y) = {0.05F, 0.05F, 0.05F};
    }
  }
  Lcg rng(4);
  for (int i = 0; i < 200; ++i) {
    // Centres fall in 400..2399 by 400..1599. With a radius of at most 3 the unsigned subtractions
    // below cannot wrap, no pixel leaves the image, and the specks stay clear of the 300-pixel
    // dark corner.
    const std::size_t cx = 400 + rng.below(2000);
    const std::size_t cy = 400 + rng.below(1200);
    const std::size_t r = 1 + rng.below(3);
    // Fills a square of side 2r + 1, so 3, 5 or 7 pixels. Squares may overlap, which means 200
    // draws need not give 200 separate specks.
    for (std::size_t y = cy - r; y <= cy + r; ++y) {
      for (std::size_t x = cx - r; x <= cx + r; ++x) {
        img.at(x, y) = {0.002F, 0.002F, 0.002F};
      }
    }
  }
  return img;
}

void BM_specks_find_2560x1707(benchmark::State& state) {
  const Image img = dusty_frame();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto list = film_core::specks::find(img, std::nullopt);
    found = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["specks"] = static_cast<double>(found);
}
BENCHMARK(BM_specks_find_2560x1707)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_specks_find_and_fill_2560x1707(benchmark::State& state) {
  const Image src = dusty_frame();
  Image img;
  for (auto _ : state) {
    state.PauseTiming();
    // The fill works on img itself, so a fresh copy is made off the clock. Otherwise later
    // iterations would search a picture that had already been filled.
    img = src;
    state.ResumeTiming();
    const auto list = film_core::specks::find(img, std::nullopt);
    film_core::specks::fill(img, list);
    benchmark::DoNotOptimize(img.pixels.data());
  }
}
BENCHMARK(BM_specks_find_and_fill_2560x1707)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
