#pragma once
// Scans made in code for the film core's tests and benches: colour negatives
// over the orange base that the reference inversion expects, a busy random
// scan, and pixel lists as images.

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "film_core/engine.hpp"
#include "film_core/image.hpp"

namespace scan_fixtures {

using film_core::image::Image;
using film_core::image::Rgb;

/// The orange base of the colour negatives: what each channel lets through
/// where the film holds no density (0..1).
inline constexpr Rgb ORANGE_BASE = {0.85F, 0.55F, 0.35F};

/// The inversion of a colour negative over ORANGE_BASE: a warm white
/// balance, the camera's balance a little cool, printed at 1.2.
inline film_core::engine::InversionParams colour_negative() {
  film_core::engine::InversionParams p;
  p.base = ORANGE_BASE;
  p.wb = {1.08F, 1.0F, 0.93F};
  p.cam_balance = {1.0F, 0.97F, 0.94F};
  p.print_exposure = 1.2F;
  return p;
}

/// A w x h colour negative over ORANGE_BASE whose density varies smoothly
/// between 0.1 and 1.7 across the frame, with grain (the same every run);
/// the green and blue layers are 1.05 and 1.1 times as dense as the red.
inline Image smooth_negative(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  std::mt19937 rng(1);
  std::normal_distribution<float> grain(0.0F, 0.02F);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float d = 0.1F + 1.6F * (0.5F + 0.5F * std::sin(static_cast<float>(x) * 0.003F) *
                                                std::cos(static_cast<float>(y) * 0.004F)) + grain(rng);
      img.at(x, y) = {ORANGE_BASE[0] * std::pow(10.0F, -d), ORANGE_BASE[1] * std::pow(10.0F, -d * 1.05F),
                      ORANGE_BASE[2] * std::pow(10.0F, -d * 1.1F)};
    }
  }
  return img;
}

/// A 203 x 341 scan of uniform random values (the same every run) under
/// 0.9, 0.8 and 0.6, whose first pixel lies outside 0..1.
inline Image busy_scan() {
  Image img = Image::filled(203, 341);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0F, 1.0F);
  for (auto& px : img.pixels) {
    px = {u(rng) * 0.9F, u(rng) * 0.8F, u(rng) * 0.6F};
  }
  img.pixels[0] = {0.0F, -0.1F, 2.0F};
  return img;
}

/// The pixels as one row of an image.
inline Image row_of(const std::vector<Rgb>& px) {
  Image img = Image::filled(px.size(), 1);
  for (std::size_t i = 0; i < px.size(); ++i) {
    img.pixels[i] = px[i];
  }
  return img;
}

}  // namespace scan_fixtures
