#pragma once
// Large output buffers of the image loops (see parallel::new_buffer):
// allocating a 24 MP picture on small pages, faulted in by one thread, can
// take longer than the maths that fills it.

#include <vector>

#include "film_core/image.hpp"
#include "film_core/parallel.hpp"

namespace film_core::detail {

using parallel::new_buffer;
using parallel::new_pixels;

/// A picture of the same size as `img` with fresh (zeroed) pixels and a copy
/// of its infrared plane, made in parallel: the output of a per-pixel map.
[[nodiscard]] image::Image new_image_like(const image::Image& img);

}  // namespace film_core::detail
