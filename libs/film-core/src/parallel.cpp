#include "film_core/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace film_core::parallel {

std::size_t rows_per_chunk(std::size_t width) noexcept {
  constexpr std::size_t target_pixels = 32768;
  if (width == 0) {
    return target_pixels;
  }
  const std::size_t rows = target_pixels / width;
  return rows == 0 ? 1 : rows;
}

void run_chunks(std::size_t chunks, const std::function<void(std::size_t)>& body) {
  // simple_partitioner with grain 1: every chunk is its own task, so the
  // split is exactly the caller's and never depends on the thread count.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, chunks, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
          body(c);
        }
      },
      tbb::simple_partitioner());
}

}  // namespace film_core::parallel
