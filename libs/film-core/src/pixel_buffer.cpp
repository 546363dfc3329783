#include "pixel_buffer.hpp"

#include <algorithm>

#include "film_core/parallel.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace film_core::detail {

void populate(std::uintptr_t begin, std::size_t bytes) {
  constexpr std::size_t piece = std::size_t{8} << 20;
  const std::size_t pieces = (bytes + piece - 1) / piece;
  parallel::run_chunks(pieces, [&](std::size_t i) {
    const std::size_t off = i * piece;
    const std::size_t len = off + piece < bytes ? piece : bytes - off;
    // Kernels without this request answer EINVAL; the buffer then fills on first touch.
    ::madvise(reinterpret_cast<void*>(begin + off), len, MADV_POPULATE_WRITE);
  });
}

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
