#pragma once
// Polynomial fits on [1, 2] for the kernels' powers and logarithms of a
// float's mantissa, worked in double once per process.

#include <array>
#include <cmath>
#include <cstddef>

namespace film_core::detail {

// The Chebyshev interpolant of degree N - 1 of f on [1, 2], as powers of
// x = 2m - 3 in [-1, 1]: the coefficients from N nodes, then summed into
// powers of x.
template <std::size_t N, class F>
std::array<float, N> chebyshev_on_one_two(F&& f) {
  constexpr double pi = 3.14159265358979323846;
  std::array<double, N> cheb{};
  for (std::size_t k = 0; k < N; ++k) {
    double sum = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
      const double theta = pi * (static_cast<double>(j) + 0.5) / N;
      sum += f(1.5 + 0.5 * std::cos(theta)) * std::cos(static_cast<double>(k) * theta);
    }
    cheb[k] = sum * 2.0 / N;
  }
  cheb[0] /= 2.0;
  std::array<std::array<double, N>, N> tk{};  // T_k as powers of x
  tk[0][0] = 1.0;
  tk[1][1] = 1.0;
  for (std::size_t k = 2; k < N; ++k) {
    for (std::size_t i = 0; i < N; ++i) {
      tk[k][i] = (i > 0 ? 2.0 * tk[k - 1][i - 1] : 0.0) - tk[k - 2][i];
    }
  }
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    double v = 0.0;
    for (std::size_t k = 0; k < N; ++k) {
      v += cheb[k] * tk[k][i];
    }
    out[i] = static_cast<float>(v);
  }
  return out;
}

}  // namespace film_core::detail
