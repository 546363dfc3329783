#pragma once
// Large output buffers of the image loops. Big buffers ask the kernel for
// huge pages before their first touch: allocating a 24 MP picture otherwise
// costs tens of thousands of page faults, which can take longer than the
// maths that fills it.

#include <sys/mman.h>

#include <cstdint>
#include <vector>

#include "film_core/image.hpp"

namespace film_core::detail {

/// Asks the kernel to back [begin, begin + bytes) with memory now, from
/// several threads at once, so the page faults (and the kernel's zeroing of
/// fresh pages) are not all taken by the one thread that fills the buffer.
void populate(std::uintptr_t begin, std::size_t bytes);

template <class T>
[[nodiscard]] std::vector<T> new_buffer(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  const std::size_t bytes = n * sizeof(T);
  constexpr std::size_t huge = std::size_t{2} << 20;
  if (bytes >= 2 * huge) {
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
    if (last > first) {
      // A hint only: where it is refused the buffer simply uses small pages.
      ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
      populate(first, last - first);
    }
  }
  v.resize(n);
  return v;
}

[[nodiscard]] inline std::vector<image::Rgb> new_pixels(std::size_t n) { return new_buffer<image::Rgb>(n); }

/// A picture of the same size as `img` with fresh (zeroed) pixels and a copy
/// of its infrared plane, made in parallel: the output of a per-pixel map.
[[nodiscard]] image::Image new_image_like(const image::Image& img);

}  // namespace film_core::detail
