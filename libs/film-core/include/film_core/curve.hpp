#pragma once
/// Tone curves: a list of control points becomes a 256-entry table through a
/// monotone cubic (Fritsch-Carlson) interpolation.

#include <array>
#include <span>
#include <vector>

namespace film_core::curve {

/// A control point: input level x and output level y, nominally 0..1.
struct Point {
  float x = 0.0F;
  float y = 0.0F;
  friend bool operator==(const Point&, const Point&) = default;
};

/// Entry i is the output level for the input level i / 255, within 0..1.
using Lut = std::array<float, 256>;

/// A curve ready for evaluation: kept points strictly ascending in x (no two
/// closer than 1e-6) and their tangents; with fewer than two points kept the
/// tangent list is the single value 0.
struct Prepared {
  std::vector<float> xs;
  std::vector<float> ys;
  std::vector<float> ms;
};

/// Sorts (stably), merges near-duplicate x (the first point of a run keeps
/// its x, the last one supplies y) and computes the limited tangents.
[[nodiscard]] Prepared prepare(std::span<const Point> points);

/// The 256-entry table of a point list. An empty list gives the identity.
[[nodiscard]] Lut curve_lut(std::span<const Point> points);

/// Linear interpolation in a table at a level already clamped to 0..1.
[[nodiscard]] float sample_lut(const Lut& lut, float x);

/// The identity table (entry i = i / 255).
[[nodiscard]] Lut identity_lut();

}  // namespace film_core::curve
