/*
 * Makes an output image shaped like its source. The infrared plane gets its full size first, then
 * each range is copied to the same offsets, so tasks write into it without resizing.
 */
#include "pixel_buffer.hpp"

#include <algorithm>

#include "film_core/parallel.hpp"

namespace film_core::detail {

image::Image new_image_like(const image::Image& img) {
  image::Image out;
  out.width = img.width;
  out.height = img.height;
  out.pixels = new_pixels(img.pixels.size());
  if (img.ir) {
    const std::vector<float>& from = *img.ir;
    std::vector<float>& to = out.ir.emplace(new_buffer<float>(from.size()));
    parallel::for_items(from.size(), [&](std::size_t b, std::size_t e) {
      std::copy(from.begin() + static_cast<std::ptrdiff_t>(b), from.begin() + static_cast<std::ptrdiff_t>(e),
                to.begin() + static_cast<std::ptrdiff_t>(b));
    });
  }
  return out;
}

}  // namespace film_core::detail
