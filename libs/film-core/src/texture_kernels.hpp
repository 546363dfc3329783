#pragma once
// The separable blur of the texture slider.

#include <cstddef>
#include <vector>

namespace film_core::finish::detail {

/// Horizontal pass: rows [row_begin, row_end) of an interleaved RGB image of
/// `width` pixels, taps `kernel` (2r + 1 weights), edges repeated.
void blur_rows(const float* in, float* out, std::size_t width, std::size_t row_begin, std::size_t row_end,
               const std::vector<float>& kernel);

/// Vertical pass over the horizontal result `h` for the floats
/// [col_begin, col_end) of every row, combined at once with the finished
/// values in `io`: io = clamp(o + (o - blur) * amount).
void blur_cols_combine(const float* h, float* io, std::size_t width, std::size_t height, std::size_t col_begin,
                       std::size_t col_end, const std::vector<float>& kernel, float amount);

}  // namespace film_core::finish::detail
