/*
 * Turns control points into a 256-entry tone table and reads that table with linear interpolation.
 * The points are sorted, merged and given limited tangents, then joined by cubic Hermite pieces
 * sampled at i / 255.
 */
#include "film_core/curve.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "film_core/numeric.hpp"

namespace film_core::curve {

Prepared prepare(std::span<const Point> points) {
  std::vector<Point> sorted(points.begin(), points.end());
  // A comparison involving NaN is "not less", so NaN points keep their place
  // relative to their neighbours, as with equal keys.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Point& a, const Point& b) { return a.x < b.x; });

  Prepared p;
  for (const Point& pt : sorted) {
    // Points closer than 1e-6 in x become one, keeping the first x and the last y. This also keeps
    // the slope divisions below away from zero.
    if (!p.xs.empty() && std::fabs(pt.x - p.xs.back()) < 1e-6F) {
      p.ys.back() = pt.y;
      continue;
    }
    p.xs.push_back(pt.x);
    p.ys.push_back(pt.y);
  }

  const std::size_t n = p.xs.size();
  if (n < 2) {
    // With a single point the curve is constant, and curve_lut() returns its y without reading
    // this tangent.
    p.ms.assign(1, 0.0F);
    return p;
  }
  std::vector<float> d(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    d[i] = (p.ys[i + 1] - p.ys[i]) / (p.xs[i + 1] - p.xs[i]);
  }
  p.ms.resize(n);
  p.ms[0] = d[0];
  p.ms[n - 1] = d[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    p.ms[i] = (d[i - 1] + d[i]) / 2.0F;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // A flat segment gets zero tangents at both ends, so it stays flat; it also avoids dividing by
    // d[i].
    if (d[i] == 0.0F) {
      p.ms[i] = 0.0F;
      p.ms[i + 1] = 0.0F;
      continue;
    }
    const float a = p.ms[i] / d[i];
    const float b = p.ms[i + 1] / d[i];
    const float s = a * a + b * b;
    // Tangents that are too steep for their segment are shrunk until a and b lie on a circle of
    // radius 3, which stops overshoot where both are positive. For (0, 0), (0.5, 0.1), (1, 1) the
    // first segment has a = 1, b = 5, and its end tangents drop from 0.2 and 1.0 to about 0.12 and
    // 0.59. Later segments see the reduced value.
    if (s > 9.0F) {
      const float tau = 3.0F / std::sqrt(s);
      p.ms[i] = d[i] * (a * tau);
      p.ms[i + 1] = d[i] * (b * tau);
    }
  }
  return p;
}

Lut identity_lut() {
  Lut lut{};
  for (std::size_t i = 0; i < lut.size(); ++i) {
    lut[i] = static_cast<float>(i) / 255.0F;
  }
  return lut;
}

Lut curve_lut(std::span<const Point> points) {
  if (points.empty()) {
    return identity_lut();
  }
  const Prepared p = prepare(points);
  const std::size_t n = p.xs.size();
  Lut lut{};
  for (std::size_t i = 0; i < lut.size(); ++i) {
    const float x = static_cast<float>(i) / 255.0F;
    float v = 0.0F;
    if (x <= p.xs.front()) {
      v = p.ys.front();
    } else if (x >= p.xs.back()) {
      v = p.ys.back();
    } else {
      std::size_t j = 1;
      while (j < n && !(x <= p.xs[j])) {
        ++j;
      }
      if (j == n) {
        // Only reachable with NaN points, which break the ordering.
        lut[i] = p.ys.back();
        continue;
      }
      const std::size_t kk = j - 1;
      const float h = p.xs[j] - p.xs[kk];
      const float t = (x - p.xs[kk]) / h;
      const float t2 = t * t;
      const float t3 = t2 * t;
      v = (2.0F * t3 - 3.0F * t2 + 1.0F) * p.ys[kk] + (t3 - 2.0F * t2 + t) * h * p.ms[kk] +
          (-2.0F * t3 + 3.0F * t2) * p.ys[j] + (t3 - t2) * h * p.ms[j];
    }
    // Both comparisons fail for NaN, so it passes through unclamped.
    lut[i] = v < 0.0F ? 0.0F : (v > 1.0F ? 1.0F : v);
  }
  return lut;
}

float sample_lut(const Lut& lut, float x) {
  const float pos = x * 255.0F;
  const float f = std::floor(pos);
  if (f >= 255.0F) {
    return lut[255];
  }
  // f is 0..254 for a clamped level; a NaN level lands on entry 0 and stays NaN.
  const auto i = numeric::sat_cast<std::size_t>(f);
  // The cap leaves room for entry i0 + 1. A level of 0.5 sits at 127.5 and blends entries 127 and
  // 128 equally.
  const std::size_t i0 = i < 254 ? i : 254;
  const float frac = pos - f;
  return lut[i0] * (1.0F - frac) + lut[i0 + 1] * frac;
}

}  // namespace film_core::curve
