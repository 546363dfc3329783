#pragma once
// Orderings and rank picks shared by the measurements. Floats are ordered by
// the IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), so a
// stray NaN can never break a sort or a selection, and every pick repeats.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "film_core/numeric.hpp"

namespace film_core::detail {

/// A signed key whose integer order is the total order of the floats.
[[nodiscard]] inline std::int32_t total_key(float v) noexcept {
  auto i = std::bit_cast<std::int32_t>(v);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

[[nodiscard]] inline bool total_less(float a, float b) noexcept { return total_key(a) < total_key(b); }

/// The element of rank `k` (0 = smallest) in ascending total order, found by
/// selection; reorders `values`. Callers guarantee k < values.size().
[[nodiscard]] inline float select_rank(std::vector<float>& values, std::size_t k) {
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(values.begin(), nth, values.end(), total_less);
  return *nth;
}

/// Rank of the q-quantile among n values by the rule "min(n - 1, floor(q * n))",
/// the product taken in single precision. n must be above 0.
[[nodiscard]] inline std::size_t floor_rank(float q, std::size_t n) noexcept {
  return std::min(numeric::sat_cast<std::size_t>(std::floor(q * static_cast<float>(n))), n - 1);
}

}  // namespace film_core::detail
