#pragma once
// Output buffers of the image loops, prepared before their first touch (see
// film_core/buffer.hpp): allocating a 24 MP picture otherwise costs tens of
// thousands of page faults, which can take longer than the maths that fills
// it.

#include <vector>

#include "film_core/buffer.hpp"
#include "film_core/image.hpp"

namespace film_core::detail {

[[nodiscard]] inline std::vector<image::Rgb> new_pixels(std::size_t n) { return buffer::new_buffer<image::Rgb>(n); }

/// A picture of the same size as `img` with fresh (zeroed) pixels and a copy
/// of its infrared plane, made in parallel: the output of a per-pixel map.
[[nodiscard]] image::Image new_image_like(const image::Image& img);

}  // namespace film_core::detail
