#include "pixel_buffer.hpp"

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

}  // namespace film_core::detail
